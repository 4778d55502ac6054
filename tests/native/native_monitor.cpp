/* kelvane-native-monitor: monitor consumers written directly against PVXS.
 *
 *   kelvane-native-monitor rate NAME SECONDS [WARMUP]
 *       Subscribes to NAME and, WARMUP seconds (default 0) after its first
 *       update, counts for SECONDS the updates taken out of the
 *       subscription.  The consumer does nothing but count: the bytes are
 *       the count times the size of the "value" field of the first update
 *       (elements times element size for an array), and the counter the
 *       server puts in each update (an Int64 "value", else
 *       timeStamp.userTag) is read only from the first update after each
 *       edge of the window.  Prints, flushed as it happens:
 *         WINDOW start / WINDOW end   when the window opens and closes
 *         RATE <updates/s> <bytes/s>
 *         COUNT <updates> <bytes> <seconds> <counter span>
 *         CPU <seconds>               CPU time of the whole process over
 *                                     the window
 *         RESULT ops=N bytes=B secs=S cpu=C vcsw=V ivcsw=I span=P
 *       where V and I are the process's voluntary and involuntary context
 *       switches over the window and P the counter span (how many updates
 *       the server posted meanwhile; 0 if unknown).
 *
 *   kelvane-native-monitor many PREFIX N
 *       Subscribes to PREFIX:pv0 .. PREFIX:pv<N-1>, waits until each has
 *       delivered its first update, then prints "RSS <kB>" (VmRSS of
 *       /proc/self/status) and exits.  N = 0 gives the figure of a process
 *       holding an idle context.
 *
 * Updates are taken in the event callback, on the PVXS worker, until the
 * subscription queue is empty: the usual PVXS consumer.  Network settings
 * come from the environment (EPICS_PVA_*).  Every wait is bounded; failures
 * print "ERROR <message>" and exit with 1.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <vector>

#include <epicsEvent.h>
#include <pvxs/client.h>

#include "process_sample.h"

using namespace pvxs;

namespace {
constexpr double connect_timeout = 60.0;

// Bytes carried by the "value" field of one update.
size_t payload_bytes(const Value &update)
{
    auto field = update["value"];
    if (field.type().isarray()) {
        auto elements = field.as<shared_array<const void>>();
        return elements.size() * elementSize(elements.original_type());
    }
    return field.type().size();
}

// The counter a bench server puts into each update.
int64_t update_counter(const Value &update)
{
    auto field = update["value"];
    if (field.type() == TypeCode::Int64)
        return field.as<int64_t>();
    auto tag = update["timeStamp.userTag"];
    return tag ? tag.as<int64_t>() : 0;
}

long resident_kb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

/* The counter of the first update taken after arm(): so the consumer reads
 * it twice per measure, not once per update. */
class CounterSample {
public:
    void arm() { taken_ = false; armed_ = true; }
    void offer(const Value &update)
    {
        if (armed_.load(std::memory_order_relaxed) && armed_.exchange(false)) {
            value_ = update_counter(update);
            taken_ = true;
        }
    }
    // The sampled counter, waiting up to `timeout` seconds for an update.
    bool wait(double timeout, int64_t &value) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (!taken_) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        value = value_;
        return true;
    }

private:
    std::atomic<bool> armed_{false}, taken_{false};
    std::atomic<int64_t> value_{0};
};

void measure_rate(client::Context &ctx, const std::string &name, double seconds, double warmup)
{
    // Written by the PVXS worker, read by this thread.
    std::atomic<uint64_t> updates{0};
    std::atomic<size_t> update_bytes{0};
    std::atomic<bool> failed{false};
    CounterSample counter;
    epicsEvent first;

    auto sub = ctx.monitor(name)
                   .event([&](client::Subscription &s) {
                       // PVXS worker: drain the queue, as a PVXS consumer does.
                       try {
                           while (auto update = s.pop()) {
                               if (updates.fetch_add(1, std::memory_order_relaxed) == 0) {
                                   update_bytes = payload_bytes(update);
                                   first.signal();
                               }
                               counter.offer(update);
                           }
                       } catch (std::exception &e) {
                           std::cerr << name << ": " << e.what() << "\n";
                           failed = true;
                           first.signal();
                       }
                   })
                   .exec();

    if (!first.wait(connect_timeout) || failed)
        throw std::runtime_error("no update from " + name);
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    counter.arm();
    const uint64_t updates0 = updates;
    const auto s0 = ProcessSample::now();
    std::cout << "WINDOW start" << std::endl;
    int64_t counter0 = 0, counter1 = 0;
    bool spanned = counter.wait(seconds, counter0);
    std::this_thread::sleep_until(s0.when + std::chrono::duration<double>(seconds));
    counter.arm();
    const uint64_t updates1 = updates;
    const auto s1 = ProcessSample::now();
    std::cout << "WINDOW end" << std::endl;
    spanned = counter.wait(1.0, counter1) && spanned;
    sub->cancel();
    if (failed)
        throw std::runtime_error("subscription to " + name + " failed");

    const double secs = std::chrono::duration<double>(s1.when - s0.when).count();
    const uint64_t count = updates1 - updates0, bytes = count * update_bytes;
    const int64_t span = spanned ? counter1 - counter0 : 0;
    std::cout << "RATE " << count / secs << " " << bytes / secs << "\n"
              << "COUNT " << count << " " << bytes << " " << secs << " " << span << "\n"
              << "CPU " << (s1.cpu - s0.cpu) << "\n"
              << "RESULT ops=" << count << " bytes=" << bytes << " secs=" << secs
              << " cpu=" << (s1.cpu - s0.cpu) << " vcsw=" << (s1.vcsw - s0.vcsw)
              << " ivcsw=" << (s1.ivcsw - s0.ivcsw) << " span=" << span << std::endl;
}

void hold_many(client::Context &ctx, const std::string &prefix, long count)
{
    std::atomic<long> waiting{count};
    epicsEvent all_in;
    std::vector<std::shared_ptr<client::Subscription>> subs;
    subs.reserve(size_t(count));
    for (long i = 0; i < count; i++) {
        auto seen = std::make_shared<std::atomic<bool>>(false);
        subs.push_back(ctx.monitor(prefix + ":pv" + std::to_string(i))
                           .event([&waiting, &all_in, seen](client::Subscription &s) {
                               // PVXS worker: drop the updates, note the first.
                               try {
                                   while (s.pop()) {
                                       if (!seen->exchange(true) && waiting.fetch_sub(1) == 1)
                                           all_in.signal();
                                   }
                               } catch (std::exception &e) {
                                   std::cerr << s.name() << ": " << e.what() << "\n";
                               }
                           })
                           .exec());
    }
    if (count <= 0)
        all_in.signal(); // nothing to wait for: the figure of an idle context
    if (!all_in.wait(connect_timeout))
        throw std::runtime_error(std::to_string(waiting.load()) + " subscriptions without an update");
    std::cout << "RSS " << resident_kb() << std::endl;
    for (auto &sub : subs)
        sub->cancel();
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4 && !(argc == 5 && std::string(argv[1]) == "rate")) {
        std::cerr << "usage: " << argv[0] << " rate NAME SECONDS [WARMUP] | many PREFIX N\n";
        return 2;
    }
    const std::string verb(argv[1]), name(argv[2]);
    try {
        auto ctx = client::Context::fromEnv();
        if (verb == "rate") {
            measure_rate(ctx, name, std::stod(argv[3]), argc == 5 ? std::stod(argv[4]) : 0.0);
        } else if (verb == "many") {
            hold_many(ctx, name, std::stol(argv[3]));
        } else {
            std::cerr << "unknown verb " << verb << "\n";
            return 2;
        }
        return 0;
    } catch (std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
        return 1;
    }
}
