/* kelvane-native-monitor: monitor consumers written directly against PVXS.
 *
 *   kelvane-native-monitor rate NAME SECONDS
 *       Subscribes to NAME and, from its first update on, counts for SECONDS
 *       the updates taken out of the subscription and the bytes of their
 *       "value" field (elements times element size for an array).  Prints
 *       "RATE <updates/s> <bytes/s>" and "COUNT <updates> <bytes> <seconds>
 *       <counter span>", the last being how far an Int64 "value" counter
 *       advanced over the window (0 for other types), and "CPU <seconds>",
 *       the CPU time of the whole process over the window.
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
#include <vector>

#include <epicsEvent.h>
#include <pvxs/client.h>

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

double process_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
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

void measure_rate(client::Context &ctx, const std::string &name, double seconds)
{
    // Written by the PVXS worker, read by this thread.
    std::atomic<uint64_t> updates{0}, bytes{0};
    std::atomic<int64_t> counter{0};
    std::atomic<bool> failed{false};
    epicsEvent first;

    auto sub = ctx.monitor(name)
                   .event([&](client::Subscription &s) {
                       // PVXS worker: drain the queue, as a PVXS consumer does.
                       try {
                           while (auto update = s.pop()) {
                               bytes.fetch_add(payload_bytes(update), std::memory_order_relaxed);
                               if (update["value"].type() == TypeCode::Int64)
                                   counter.store(update["value"].as<int64_t>(), std::memory_order_relaxed);
                               if (updates.fetch_add(1, std::memory_order_relaxed) == 0)
                                   first.signal();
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
    const uint64_t updates0 = updates, bytes0 = bytes;
    const int64_t counter0 = counter;
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t updates1 = updates, bytes1 = bytes;
    const int64_t counter1 = counter;
    const double cpu = process_cpu_seconds() - cpu0;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sub->cancel();
    if (failed)
        throw std::runtime_error("subscription to " + name + " failed");

    std::cout << "RATE " << (updates1 - updates0) / secs << " " << (bytes1 - bytes0) / secs << "\n"
              << "COUNT " << (updates1 - updates0) << " " << (bytes1 - bytes0) << " " << secs << " "
              << (counter1 - counter0) << "\n"
              << "CPU " << cpu << std::endl;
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
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " rate NAME SECONDS | many PREFIX N\n";
        return 2;
    }
    const std::string verb(argv[1]), name(argv[2]);
    try {
        auto ctx = client::Context::fromEnv();
        if (verb == "rate") {
            measure_rate(ctx, name, std::stod(argv[3]));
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
