/* kelvane-native-bench-server PREFIX
 *
 * A pvAccess server written directly against PVXS, feeding the monitor
 * benchmarks:
 *   PREFIX:scalar   NTScalar Int64 whose value is a counter, posted as fast
 *                   as one thread can post while at least one client is
 *                   connected to it
 *   PREFIX:big      NTScalar Float64A of NATIVE_BENCH_BIG_N elements
 *                   (default 1000000), posted the same way; each post shares
 *                   one array and carries the counter in timeStamp.userTag
 *   PREFIX:get      NTScalar Float64 holding 1.0, never posted: the target
 *                   of the get benchmarks
 *   PREFIX:put      NTScalar Float64 mailbox: PVXS's own put handler stores
 *                   and posts each value put (the same as a kelvane SharedPV
 *                   without an onPut handler)
 *   PREFIX:pv0 .. PREFIX:pv<N-1>
 *                   small NTScalar Float64 PVs holding their index, never
 *                   posted again; N is NATIVE_BENCH_PVS (default 10000)
 *
 * The posting threads run only while their PV has a connected client, so the
 * server idles between measurements (a client that closes its connection
 * stops the stream).
 *
 * Network settings come from the environment (EPICS_PVAS_*).  Prints
 * "READY <tcp port>" once serving and stops when its standard input closes.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

/* Posts a fresh update of one PV in a tight loop, from its own thread, for
 * as long as the PV has connected clients.  The counter keeps increasing
 * across connections.
 */
class Streamer {
public:
    using Maker = std::function<Value(int64_t counter)>;

    Streamer(server::SharedPV pv, Maker make)
        : pv_(std::move(pv)), make_(std::move(make))
    {
        pv_.open(make_(0));
        // PVXS calls these on its own threads: they only flip the switch,
        // the posting thread does the work.
        pv_.onFirstConnect([this](server::SharedPV &) { set_active(true); });
        pv_.onLastDisconnect([this](server::SharedPV &) { set_active(false); });
        thread_ = std::thread([this] { run(); });
    }

    ~Streamer()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    const server::SharedPV &pv() const { return pv_; }

private:
    void set_active(bool active)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_ = active;
        }
        wake_.notify_all();
    }

    void run()
    {
        // Lowest priority for this thread alone: it posts as fast as the CPU
        // left over by the server's and the clients' own threads allows, and
        // never takes a core from the consumers being measured.
        setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
        int64_t counter = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return active_ || quit_; });
                if (quit_)
                    return;
            }
            // No lock of ours is held while posting: PVXS may call
            // set_active() from inside post() when a client goes away.
            while (active_.load(std::memory_order_relaxed) && !quit_.load(std::memory_order_relaxed))
                pv_.post(make_(++counter));
        }
    }

    server::SharedPV pv_;
    Maker make_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> active_{false}, quit_{false};
    std::thread thread_;
};
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " PREFIX\n";
        return 2;
    }
    const std::string prefix(argv[1]);
    const long big_n = env_long("NATIVE_BENCH_BIG_N", 1000000);
    const long pv_count = env_long("NATIVE_BENCH_PVS", 10000);

    const Value scalar_proto = nt::NTScalar{TypeCode::Int64}.create();
    Streamer scalar(server::SharedPV::buildReadonly(), [&scalar_proto](int64_t counter) {
        auto v = scalar_proto.cloneEmpty();
        v["value"] = counter;
        return v;
    });

    const Value big_proto = nt::NTScalar{TypeCode::Float64A}.create();
    shared_array<double> elements(size_t(big_n > 0 ? big_n : 0));
    for (size_t i = 0; i < elements.size(); i++)
        elements[i] = double(i);
    const shared_array<const double> big_array(elements.freeze());
    Streamer big(server::SharedPV::buildReadonly(), [&big_proto, &big_array](int64_t counter) {
        auto v = big_proto.cloneEmpty();
        v["value"] = big_array; // shared, not copied: a post costs no 8 MB copy
        v["timeStamp.userTag"] = int32_t(counter);
        return v;
    });

    auto srv = server::Server::fromEnv();
    srv.addPV(prefix + ":scalar", scalar.pv()).addPV(prefix + ":big", big.pv());
    const Value small_proto = nt::NTScalar{TypeCode::Float64}.create();
    auto get_pv(server::SharedPV::buildReadonly()), put_pv(server::SharedPV::buildMailbox());
    {
        auto v = small_proto.cloneEmpty();
        v["value"] = 1.0;
        get_pv.open(v);
        put_pv.open(small_proto.cloneEmpty());
    }
    srv.addPV(prefix + ":get", get_pv).addPV(prefix + ":put", put_pv);

    std::vector<server::SharedPV> many;
    many.reserve(size_t(pv_count > 0 ? pv_count : 0));
    for (long i = 0; i < pv_count; i++) {
        auto v = small_proto.cloneEmpty();
        v["value"] = double(i);
        many.push_back(server::SharedPV::buildReadonly());
        many.back().open(v);
        srv.addPV(prefix + ":pv" + std::to_string(i), many.back());
    }

    srv.start();
    std::cout << "READY " << srv.config().tcp_port << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    srv.stop();
    return 0;
}
