/* kelvane-native-image-server PREFIX
 *
 * A pvAccess server written directly against PVXS, the native side of the
 * image benchmark (bench/bench_ndarray.py):
 *   PREFIX:image    NTNDArray of a NATIVE_IMAGE_WIDTH x NATIVE_IMAGE_HEIGHT
 *                   (default 1024 x 1024) UInt16 image, posted as fast as
 *                   one thread can post while at least one client is
 *                   connected; every post shares one pixel buffer (no copy)
 *                   and carries a counter in uniqueId and the time in
 *                   timeStamp
 *
 * The posting thread runs at the lowest priority, so that it takes only the
 * CPU the server's own worker and the clients leave over.  Network settings
 * come from the environment (EPICS_PVAS_*).  Prints "READY <tcp port>" once
 * serving and stops when its standard input closes; then prints "POSTED
 * <count> CPU <seconds of process CPU time>".
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pvxs/nt.h>
#include <pvxs/server.h>
#include <pvxs/sharedpv.h>

using namespace pvxs;

namespace {
long env_long(const char *name, long def)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : def;
}

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " PREFIX\n";
        return 2;
    }
    const std::string prefix(argv[1]);
    const auto width = int32_t(env_long("NATIVE_IMAGE_WIDTH", 1024));
    const auto height = int32_t(env_long("NATIVE_IMAGE_HEIGHT", 1024));

    // The prototype: dimensions and codec set once, shared by every post.
    Value proto = nt::NTNDArray{}.create();
    shared_array<uint16_t> pixels(size_t(width) * size_t(height));
    for (size_t i = 0; i < pixels.size(); i++)
        pixels[i] = uint16_t(i);
    const shared_array<const uint16_t> frame(pixels.freeze());
    auto dimension = [&proto](int32_t size) {
        auto dim = proto["dimension"].allocMember();
        dim["size"] = size;
        dim["fullSize"] = size;
        dim["binning"] = 1;
        return dim;
    };
    const shared_array<const Value> dims({dimension(width), dimension(height)});
    proto["value->ushortValue"] = frame;
    proto["dimension"] = dims;
    proto["compressedSize"] = int64_t(frame.size() * 2);
    proto["uncompressedSize"] = int64_t(frame.size() * 2);

    auto pv = server::SharedPV::buildReadonly();
    pv.open(proto);

    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> active{false}, quit{false};
    std::atomic<long> posted{0};
    auto set_active = [&](bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            active = on;
        }
        wake.notify_all();
    };
    pv.onFirstConnect([&](server::SharedPV &) { set_active(true); });
    pv.onLastDisconnect([&](server::SharedPV &) { set_active(false); });

    std::thread poster([&] {
        setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
        int32_t counter = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return active || quit; });
                if (quit)
                    return;
            }
            while (active.load(std::memory_order_relaxed) && !quit.load(std::memory_order_relaxed)) {
                auto v = proto.cloneEmpty();
                v["value->ushortValue"] = frame; // shared, not copied
                v["dimension"] = dims;
                v["uniqueId"] = ++counter;
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                v["timeStamp.secondsPastEpoch"] = int64_t(now.tv_sec);
                v["timeStamp.nanoseconds"] = int32_t(now.tv_nsec);
                pv.post(v);
                posted++;
            }
        }
    });

    auto srv = server::Server::fromEnv().addPV(prefix + ":image", pv);
    srv.start();
    std::cout << "READY " << srv.config().tcp_port << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    quit = true;
    wake.notify_all();
    poster.join();
    srv.stop();
    std::cout << "POSTED " << posted.load() << " CPU " << process_cpu_seconds() << std::endl;
    return 0;
}
