/* kelvane-native-client: a pvAccess client written directly against PVXS.
 *
 *   kelvane-native-client get NAME
 *   kelvane-native-client put NAME FIELD=TEXT...
 *   kelvane-native-client rpc NAME KEY=TEXT...
 *   kelvane-native-client gets NAME COUNT INFLIGHT   (rate of COUNT gets)
 *
 * Network settings come from the environment (EPICS_PVA_*).  On success
 * prints "OK" and the PVXS text of the result; on failure prints
 * "ERROR <message>" and exits with 1.  An RPC argument whose text parses
 * fully as an integer or a number is sent as one, otherwise as a string.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <epicsEvent.h>
#include <pvxs/client.h>

using namespace pvxs;

namespace {
constexpr double timeout = 10.0;

std::pair<std::string, std::string> split_assignment(const std::string &arg)
{
    auto eq = arg.find('=');
    if (eq == std::string::npos)
        throw std::runtime_error("expected KEY=VALUE, got " + arg);
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Run COUNT gets with at most INFLIGHT outstanding; report the rate.
void timed_gets(client::Context &ctx, const std::string &name, long count, long inflight)
{
    epicsEvent done;
    std::atomic<long> started{0}, finished{0}, failed{0};
    std::function<void()> start_one = [&]() {
        if (started.fetch_add(1) >= count)
            return;
        // keep the operation alive until its result arrives
        auto holder = std::make_shared<std::shared_ptr<client::Operation>>();
        // Released from inside its own callback, on a PVXS worker: so no
        // synchronous cancel on destruction.
        *holder = ctx.get(name)
                      .syncCancel(false)
                      .result([&, holder](client::Result &&r) {
                          try {
                              r();
                          } catch (std::exception &) {
                              failed++;
                          }
                          if (finished.fetch_add(1) + 1 == count)
                              done.signal();
                          else
                              start_one();
                          holder->reset();
                      })
                      .exec();
    };
    // one warm-up get connects the channel
    ctx.get(name).exec()->wait(timeout);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < inflight; i++)
        start_one();
    if (!done.wait(60.0))
        throw std::runtime_error("timed out");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "OK\nRATE " << (count / secs) << " FAILED " << failed << "\n";
}
} // namespace

int main(int argc, char *argv[])
{
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " get|put|rpc|gets NAME [ARGS...]\n";
        return 2;
    }
    const std::string verb(argv[1]), name(argv[2]);
    std::vector<std::string> args(argv + 3, argv + argc);
    try {
        auto ctx = client::Context::fromEnv();
        Value result;
        if (verb == "get") {
            result = ctx.get(name).exec()->wait(timeout);
        } else if (verb == "put") {
            auto builder = ctx.put(name);
            for (auto &arg : args) {
                auto kv = split_assignment(arg);
                builder.set(kv.first, kv.second);
            }
            result = builder.exec()->wait(timeout);
        } else if (verb == "rpc") {
            auto builder = ctx.rpc(name);
            for (auto &arg : args) {
                auto kv = split_assignment(arg);
                char *end = nullptr;
                long long i = std::strtoll(kv.second.c_str(), &end, 10);
                if (!kv.second.empty() && *end == '\0') {
                    builder.arg(kv.first, int64_t(i));
                    continue;
                }
                double d = std::strtod(kv.second.c_str(), &end);
                if (!kv.second.empty() && *end == '\0')
                    builder.arg(kv.first, d);
                else
                    builder.arg(kv.first, kv.second);
            }
            result = builder.exec()->wait(timeout);
        } else if (verb == "gets" && args.size() == 2) {
            timed_gets(ctx, name, std::stol(args[0]), std::stol(args[1]));
            return 0;
        } else {
            std::cerr << "unknown verb " << verb << "\n";
            return 2;
        }
        std::cout << "OK\n";
        if (result)
            std::cout << result;
        std::cout.flush();
        return 0;
    } catch (std::exception &e) {
        std::cout << "ERROR " << e.what() << std::endl;
        return 1;
    }
}
