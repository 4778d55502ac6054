/* kelvane-native-server PREFIX
 *
 * A pvAccess server written directly against PVXS, serving:
 *   PREFIX:double   NTScalar Float64, writable (a put is posted as is)
 *   PREFIX:array    NTScalar Int32A holding 1, 2, 3, writable
 *   PREFIX:enum     NTEnum with choices zero, one, two; writable
 *   PREFIX:rpc      RPC only: replies with the request value unchanged
 *   PREFIX:counter  NTScalar Int64 posted COUNT times (env NATIVE_COUNTER_N,
 *                   default 0) every NATIVE_COUNTER_MS milliseconds
 *                   (default 10), starting when the first client connects
 *   PREFIX:nomonitor  a channel that takes RPC only: every other request,
 *                   a subscription included, is refused by the server
 *   PREFIX:finite   subscription only: sends 1 and 2, then ends the
 *                   subscription from the server side
 *   PREFIX:empty    a structure of empty arrays, one of each element type:
 *                   b (bool), i8 ... u64, f32, f64, s (string); writable
 *   PREFIX:text     NTScalar String holding bytes that are not UTF-8
 *                   ("caf\xe9 \xff\xfe"), writable
 *   PREFIX:million  NTScalar Float64A of 1,000,000 elements (0, 1, 2, ...),
 *                   with a timeStamp (1700000000 s, 123456789 ns) and a
 *                   MINOR alarm "high"; writable
 * (nomonitor, finite, empty, text and million are not in the server's
 * channel list)
 *   PREFIX:nt:scalar  NTScalar Float64 with every optional part PVXS has
 *                   (display, control, valueAlarm, form): value 1.5,
 *                   display limits -10 .. 10, units "V", description
 *                   "volts", precision 3, control limits -5 .. 5 step 0.5,
 *                   alarm limits -8 / 8, warning limits -6 / 6
 *   PREFIX:nt:table NTTable with columns a (Int32, label "A") and b
 *                   (String, label "b") holding the rows (1, "x"), (2, "y")
 *   PREFIX:nt:image NTNDArray of a 3 x 2 UInt16 image holding 0 .. 5,
 *                   uniqueId 7, with its two dimensions and sizes
 * (the nt: PVs, the types built by PVXS itself, are not in the channel list)
 *
 * Network settings come from the environment (EPICS_PVAS_*).  Prints
 * "READY <tcp port>" once serving and stops when its standard input closes,
 * so it never outlives the test that started it.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <pvxs/nt.h>
#include <pvxs/server.h>
#include <pvxs/sharedpv.h>
#include <pvxs/source.h>

using namespace pvxs;

namespace {
long env_long(const char *name, long def)
{
    const char *text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : def;
}

// A put replaces the PV's value with what the client sent and is answered.
void post_on_put(server::SharedPV &pv, std::unique_ptr<server::ExecOp> &&op, Value &&top)
{
    pv.post(top);
    op->reply();
}

// A writable PV holding `initial`.
server::SharedPV mailbox(const Value &initial)
{
    auto pv = server::SharedPV::buildMailbox();
    pv.open(initial);
    pv.onPut(post_on_put);
    return pv;
}

// Channels that a SharedPV cannot make: PREFIX:nomonitor takes RPC only, so
// PVXS refuses a get or a subscription with a server-side error; each
// subscription to PREFIX:finite receives the values 1 and 2 and is then
// finished by the server.  PREFIX:empty and PREFIX:text are SharedPVs served
// from here so that the channel list stays as it was.
struct SpecialSource : public server::Source {
    const std::string nomonitor, finite, empty_name, text_name;
    server::SharedPV empty, text;
    explicit SpecialSource(const std::string &prefix)
        : nomonitor(prefix + ":nomonitor"), finite(prefix + ":finite"), empty_name(prefix + ":empty"),
          text_name(prefix + ":text")
    {
        empty = mailbox(TypeDef(TypeCode::Struct, {
                                                      members::BoolA("b"),
                                                      members::Int8A("i8"),
                                                      members::Int16A("i16"),
                                                      members::Int32A("i32"),
                                                      members::Int64A("i64"),
                                                      members::UInt8A("u8"),
                                                      members::UInt16A("u16"),
                                                      members::UInt32A("u32"),
                                                      members::UInt64A("u64"),
                                                      members::Float32A("f32"),
                                                      members::Float64A("f64"),
                                                      members::StringA("s"),
                                                  })
                            .create());
        auto v = nt::NTScalar{TypeCode::String}.create();
        v["value"] = std::string("caf\xe9 \xff\xfe");
        text = mailbox(v);
    }

    void onSearch(Search &search) override
    {
        for (auto &pv : search)
            if (nomonitor == pv.name() || finite == pv.name() || empty_name == pv.name()
                || text_name == pv.name())
                pv.claim();
    }

    void onCreate(std::unique_ptr<server::ChannelControl> &&op) override
    {
        if (op->name() == empty_name) {
            empty.attach(std::move(op));
        } else if (op->name() == text_name) {
            text.attach(std::move(op));
        } else if (op->name() == nomonitor) {
            auto chan = std::move(op); // claim
            chan->onRPC([](std::unique_ptr<server::ExecOp> &&eop, Value &&) { eop->reply(); });
        } else if (op->name() == finite) {
            auto chan = std::move(op);
            chan->onSubscribe([](std::unique_ptr<server::MonitorSetupOp> &&setup) {
                auto proto = nt::NTScalar{TypeCode::Int32}.create();
                auto sub = setup->connect(proto);
                for (int32_t i = 1; i <= 2; i++) {
                    auto v = proto.cloneEmpty();
                    v["value"] = i;
                    sub->forcePost(v);
                }
                sub->finish();
            });
        }
    }
};

// PREFIX:million, for the channel tests: a large array with a timestamp and
// an alarm, served from a source of its own so that the channel list stays
// as it was.
struct MillionSource : public server::Source {
    const std::string name;
    server::SharedPV pv;
    explicit MillionSource(const std::string &prefix) : name(prefix + ":million")
    {
        auto v = nt::NTScalar{TypeCode::Float64A}.create();
        shared_array<double> elems(1000000);
        for (size_t i = 0; i < elems.size(); i++)
            elems[i] = double(i);
        v["value"] = elems.freeze();
        v["timeStamp.secondsPastEpoch"] = int64_t(1700000000);
        v["timeStamp.nanoseconds"] = int32_t(123456789);
        v["alarm.severity"] = int32_t(1);
        v["alarm.message"] = "high";
        pv = mailbox(v);
    }

    void onSearch(Search &search) override
    {
        for (auto &op : search)
            if (name == op.name())
                op.claim();
    }

    void onCreate(std::unique_ptr<server::ChannelControl> &&op) override
    {
        if (op->name() == name)
            pv.attach(std::move(op));
    }
};

// Values of each normative type as PVXS builds it, served from a source of
// their own so that the channel list stays as it was.
struct NormativeSource : public server::Source {
    std::map<std::string, server::SharedPV> pvs;

    explicit NormativeSource(const std::string &prefix)
    {
        auto scalar = nt::NTScalar{TypeCode::Float64, true, true, true, true}.create();
        scalar["value"] = 1.5;
        scalar["display.limitLow"] = -10.0;
        scalar["display.limitHigh"] = 10.0;
        scalar["display.units"] = "V";
        scalar["display.description"] = "volts";
        scalar["display.precision"] = 3;
        scalar["control.limitLow"] = -5.0;
        scalar["control.limitHigh"] = 5.0;
        scalar["control.minStep"] = 0.5;
        scalar["valueAlarm.lowAlarmLimit"] = -8.0;
        scalar["valueAlarm.highAlarmLimit"] = 8.0;
        scalar["valueAlarm.lowWarningLimit"] = -6.0;
        scalar["valueAlarm.highWarningLimit"] = 6.0;
        add(prefix + ":nt:scalar", scalar);

        auto table = nt::NTTable{}.add_column(TypeCode::Int32, "a", "A").add_column(TypeCode::String, "b").create();
        table["value.a"] = shared_array<const int32_t>({1, 2});
        table["value.b"] = shared_array<const std::string>({"x", "y"});
        add(prefix + ":nt:table", table);

        auto image = nt::NTNDArray{}.create();
        image["value->ushortValue"] = shared_array<const uint16_t>({0, 1, 2, 3, 4, 5});
        auto dimension = [&image](int32_t size) {
            auto dim = image["dimension"].allocMember();
            dim["size"] = size;
            dim["fullSize"] = size;
            dim["binning"] = 1;
            return dim;
        };
        image["dimension"] = shared_array<const Value>({dimension(3), dimension(2)});
        image["uniqueId"] = 7;
        image["compressedSize"] = int64_t(12);
        image["uncompressedSize"] = int64_t(12);
        add(prefix + ":nt:image", image);
    }

    void add(const std::string &name, const Value &initial)
    {
        auto pv = server::SharedPV::buildReadonly();
        pv.open(initial);
        pvs[name] = pv;
    }

    void onSearch(Search &search) override
    {
        for (auto &pv : search)
            if (pvs.count(pv.name()))
                pv.claim();
    }

    void onCreate(std::unique_ptr<server::ChannelControl> &&op) override
    {
        auto it = pvs.find(op->name());
        if (it != pvs.end())
            it->second.attach(std::move(op));
    }
};
} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " PREFIX\n";
        return 2;
    }
    const std::string prefix(argv[1]);

    auto dbl = server::SharedPV::buildMailbox();
    {
        auto v = nt::NTScalar{TypeCode::Float64}.create();
        v["value"] = 0.0;
        dbl.open(v);
    }
    dbl.onPut(post_on_put);

    auto arr = server::SharedPV::buildMailbox();
    {
        auto v = nt::NTScalar{TypeCode::Int32A}.create();
        shared_array<int32_t> elems({1, 2, 3});
        v["value"] = elems.freeze();
        arr.open(v);
    }
    arr.onPut(post_on_put);

    auto enm = server::SharedPV::buildMailbox();
    {
        auto v = nt::NTEnum{}.create();
        v["value.index"] = 0;
        shared_array<std::string> choices({"zero", "one", "two"});
        v["value.choices"] = choices.freeze();
        enm.open(v);
    }
    enm.onPut(post_on_put);

    auto rpc = server::SharedPV::buildReadonly();
    rpc.onRPC([](server::SharedPV &, std::unique_ptr<server::ExecOp> &&op, Value &&request) {
        op->reply(request);
    });

    const long counter_n = env_long("NATIVE_COUNTER_N", 0);
    const long counter_ms = env_long("NATIVE_COUNTER_MS", 10);
    auto counter = server::SharedPV::buildReadonly();
    auto counter_value = nt::NTScalar{TypeCode::Int64}.create();
    counter_value["value"] = int64_t(0);
    counter.open(counter_value);
    std::atomic<bool> counting{false}, quit{false};
    std::thread ticker;
    counter.onFirstConnect([&](server::SharedPV &) {
        if (counting.exchange(true))
            return;
        ticker = std::thread([&] {
            for (long i = 1; i <= counter_n && !quit; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(counter_ms));
                auto v = counter_value.cloneEmpty();
                v["value"] = int64_t(i);
                counter.post(v);
            }
        });
    });

    auto srv = server::Server::fromEnv()
                   .addPV(prefix + ":double", dbl)
                   .addPV(prefix + ":array", arr)
                   .addPV(prefix + ":enum", enm)
                   .addPV(prefix + ":rpc", rpc)
                   .addPV(prefix + ":counter", counter)
                   .addSource("special", std::make_shared<SpecialSource>(prefix))
                   .addSource("million", std::make_shared<MillionSource>(prefix))
                   .addSource("normative", std::make_shared<NormativeSource>(prefix));
    srv.start();
    std::cout << "READY " << srv.config().tcp_port << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    quit = true;
    if (ticker.joinable())
        ticker.join();
    srv.stop();
    return 0;
}
