/* kelvane-native-load: a load client written directly against PVXS, at its
 * best, for the benchmarks.
 *
 *   kelvane-native-load get NAME INFLIGHT SECONDS WARMUP
 *   kelvane-native-load put NAME INFLIGHT SECONDS WARMUP
 *
 * Keeps INFLIGHT gets (or puts of a number to the "value" field) in flight:
 * each result callback starts the next operation itself, on the PVXS worker
 * that delivered the result, so no other thread is woken per operation.
 * INFLIGHT = 1 gives sequential operations.  After WARMUP seconds the
 * measuring window opens for SECONDS seconds; then no new operation is
 * started and the ones in flight are waited for.
 *
 * Output, one item a line, flushed as it happens:
 *   WINDOW start               when the window opens
 *   WINDOW end                 when it closes
 *   RESULT ops=N secs=S cpu=C vcsw=V ivcsw=I failed=F
 *       N operations completed inside the window of S seconds; C is the CPU
 *       time of the whole process (every thread) over the window, V and I
 *       its voluntary and involuntary context switches; F operations failed.
 * On failure "ERROR <message>" and exit status 1.  Network settings come from
 * the environment (EPICS_PVA_*).  Every wait is bounded.
 */
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <sys/resource.h>

#include <epicsEvent.h>
#include <pvxs/client.h>

#include "process_sample.h"

using namespace pvxs;

namespace {
constexpr double connect_timeout = 20.0;
constexpr double drain_timeout = 20.0;

class Load {
public:
    Load(client::Context &ctx, std::string name, bool put)
        : ctx_(ctx), name_(std::move(name)), put_(put)
    {
    }

    void start(long inflight)
    {
        for (long i = 0; i < inflight; i++)
            start_one();
    }

    // No new operation after this; true once the last one in flight is done.
    bool stop_and_drain(double timeout)
    {
        stopping_ = true;
        if (inflight_.load() == 0)
            return true;
        return drained_.wait(timeout);
    }

    long completed() const { return completed_.load(std::memory_order_relaxed); }
    long failed() const { return failed_.load(); }

private:
    void start_one()
    {
        inflight_++;
        // The operation keeps itself alive until its result has arrived; it
        // is released from inside its own callback, on the PVXS worker, so
        // without a synchronous cancel.
        auto holder = std::make_shared<std::shared_ptr<client::Operation>>();
        auto done = [this, holder](client::Result &&r) {
            try {
                r();
            } catch (std::exception &) {
                failed_++;
            }
            completed_.fetch_add(1, std::memory_order_relaxed);
            if (!stopping_.load(std::memory_order_relaxed))
                start_one();
            holder->reset();
            if (inflight_.fetch_sub(1) == 1 && stopping_)
                drained_.signal();
        };
        if (put_) {
            *holder = ctx_.put(name_)
                          .fetchPresent(false)
                          .set("value", double(++counter_))
                          .syncCancel(false)
                          .result(std::move(done))
                          .exec();
        } else {
            *holder = ctx_.get(name_).syncCancel(false).result(std::move(done)).exec();
        }
    }

    client::Context &ctx_;
    const std::string name_;
    const bool put_;
    std::atomic<long> inflight_{0}, completed_{0}, failed_{0}, counter_{0};
    std::atomic<bool> stopping_{false};
    epicsEvent drained_;
};

void sleep_for(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 6) {
        std::cerr << "usage: " << argv[0] << " get|put NAME INFLIGHT SECONDS WARMUP\n";
        return 2;
    }
    const std::string verb(argv[1]), name(argv[2]);
    if (verb != "get" && verb != "put") {
        std::cerr << "unknown verb " << verb << "\n";
        return 2;
    }
    try {
        const long inflight = std::stol(argv[3]);
        const double seconds = std::stod(argv[4]), warmup = std::stod(argv[5]);
        auto ctx = client::Context::fromEnv();
        // One get connects the channel before anything is counted.
        ctx.get(name).exec()->wait(connect_timeout);

        Load load(ctx, name, verb == "put");
        load.start(inflight);
        sleep_for(warmup);
        const long ops0 = load.completed();
        const auto s0 = ProcessSample::now();
        std::cout << "WINDOW start" << std::endl;
        sleep_for(seconds);
        const long ops1 = load.completed();
        const auto s1 = ProcessSample::now();
        std::cout << "WINDOW end" << std::endl;
        if (!load.stop_and_drain(drain_timeout))
            throw std::runtime_error("operations still in flight after the window");

        std::cout << "RESULT ops=" << (ops1 - ops0)
                  << " secs=" << std::chrono::duration<double>(s1.when - s0.when).count()
                  << " cpu=" << (s1.cpu - s0.cpu) << " vcsw=" << (s1.vcsw - s0.vcsw)
                  << " ivcsw=" << (s1.ivcsw - s0.ivcsw) << " failed=" << load.failed() << std::endl;
        return 0;
    } catch (std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
        return 1;
    }
}
