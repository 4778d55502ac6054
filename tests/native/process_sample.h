/* What a native measuring program reports of itself over its window: CPU
 * time of the whole process (every thread) and its context switches.
 */
#ifndef KELVANE_NATIVE_PROCESS_SAMPLE_H
#define KELVANE_NATIVE_PROCESS_SAMPLE_H

#include <chrono>
#include <ctime>

#include <sys/resource.h>

struct ProcessSample {
    std::chrono::steady_clock::time_point when;
    double cpu;
    long vcsw, ivcsw;

    static ProcessSample now()
    {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return {std::chrono::steady_clock::now(), double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec),
                ru.ru_nvcsw, ru.ru_nivcsw};
    }
};

#endif // KELVANE_NATIVE_PROCESS_SAMPLE_H
