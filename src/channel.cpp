/* Channels: one PV reached through one Context, with the request options
 * that every operation made through it carries (a pvRequest, a server to
 * ask), and the PV's connection state.
 *
 * The operations themselves are the client's one-shot operations and
 * subscriptions (client.h): a channel only chooses how their PVXS builders
 * are set.  What is the channel's own is the connection: a PVXS Connect,
 * made when the channel is, keeps the PV's channel open (searching until a
 * server answers, and again after it goes) and calls us on its worker each
 * time the channel connects or disconnects.  Those calls touch no Python:
 * the connection hub below records the state and posts the change to the
 * inbox of every loop that waits for one (a connect() future, a stream of
 * connection changes), where it is handled with the interpreter lock.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include <pvxs/client.h>
#include <pvxs/data.h>

#include <pybind11/stl.h>

#include "async_queue.h"
#include "bridge.h"
#include "initialised.h"
#include "client.h"
#include "loop_inbox.h"

namespace kelvane {

extern ExceptionClassHandle PVXSExc_NoFieldError;
extern ExceptionClassHandle PVXSExc_NoConvertError;

namespace {

bool future_done(const py::object &future) { return future.attr("done")().cast<bool>(); }

// ---------------------------------------------------------------------------
// Connection state

/* Someone on an event loop who wants to hear of connection changes: a
 * connect() future, or a stream of changes.  Holds Python objects, so it
 * is made with make_held; the hub refers to it weakly.
 */
struct connection_listener {
    explicit connection_listener(std::shared_ptr<loop_inbox> to_loop) : inbox(std::move(to_loop)) {}
    virtual ~connection_listener() = default;
    connection_listener(const connection_listener &) = delete;
    connection_listener &operator=(const connection_listener &) = delete;

    // Both on the loop's thread, with the interpreter lock.
    virtual void changed(bool connected) = 0;
    virtual void context_closed() = 0;

    const std::shared_ptr<loop_inbox> inbox;
};

enum class link_state { disconnected, connected, closed };

/* The connection state of one channel and who is listening.  Plain C++
 * (no Python object), shared by the channel and the PVXS Connect callbacks;
 * a member of the context, which closes it.
 */
class connection_hub final : public context_member {
public:
    /* Loop's thread: adds a listener, unless the context is closed, and
     * returns the state at that moment.  Changes after it are posted to
     * the listener's loop.
     */
    link_state listen(const std::shared_ptr<connection_listener> &listener)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != link_state::closed) {
            forget_gone();
            listeners_.push_back(entry{listener, listener->inbox});
        }
        return state_;
    }

    link_state state() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }

    // PVXS worker (Connect callbacks).  A repeated state is not a change.
    void set_connected(bool connected)
    {
        std::vector<entry> listening;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const link_state now = connected ? link_state::connected : link_state::disconnected;
            if (state_ == link_state::closed || state_ == now)
                return;
            state_ = now;
            forget_gone();
            listening = listeners_;
        }
        for (const auto &e : listening) {
            e.inbox->post([listener = e.listener, connected]() {
                if (auto alive = listener.lock())
                    alive->changed(connected);
            });
        }
    }

    // Any thread, without the interpreter lock.
    void context_closed() override
    {
        std::vector<entry> listening;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = link_state::closed;
            listening.swap(listeners_);
        }
        for (const auto &e : listening) {
            e.inbox->post([listener = e.listener]() {
                if (auto alive = listener.lock())
                    alive->context_closed();
            });
        }
    }

private:
    struct entry {
        std::weak_ptr<connection_listener> listener; // never locked off the loop
        std::shared_ptr<loop_inbox> inbox;
    };

    void forget_gone() // with mutex_
    {
        listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                        [](const entry &e) { return e.listener.expired(); }),
                         listeners_.end());
    }

    mutable std::mutex mutex_;
    link_state state_ = link_state::disconnected; // guarded
    std::vector<entry> listeners_;                // guarded
};

// ---------------------------------------------------------------------------
// The channel

/* Where the options of a channel are checked, once, when it is made: every
 * operation made through it can then be started without a surprise.
 */
void check_request(const std::string &request)
{
    try {
        pvxs::client::RequestBuilder().pvRequest(request).build();
    } catch (std::exception &e) {
        throw py::value_error(std::string("Invalid pvRequest '") + request + "': " + e.what());
    }
}

/* The server forms PVXS takes: "host", "host:port", "[ipv6]", "[ipv6]:port"
 * or a bare IPv6 address; the host is a literal address or a name that
 * resolves.  PVXS would find a bad one only on its worker, where an
 * operation could not report it.  A name is looked up without the
 * interpreter lock.
 */
void check_server(const std::string &server)
{
    auto refuse = [&server](const std::string &why) {
        throw py::value_error("Invalid server address '" + server + "': " + why);
    };
    std::string host = server, port;
    const auto open = server.find('['), close = server.rfind(']');
    const auto first_colon = server.find(':'), last_colon = server.rfind(':');
    if ((open == std::string::npos) != (close == std::string::npos))
        refuse("IPv6 with mismatched brackets");
    if (open != std::string::npos) {
        if (open != 0 || close < open)
            refuse("unexpected text around the brackets");
        host = server.substr(1, close - 1);
        const std::string rest = server.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                refuse("unexpected text after ']'");
            port = rest.substr(1);
        }
    } else if (first_colon != std::string::npos && first_colon == last_colon) {
        host = server.substr(0, first_colon);
        port = server.substr(first_colon + 1);
        if (port.empty())
            refuse("no port after ':'");
    }
    if (host.empty())
        refuse("no host");
    if (!port.empty()) {
        if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
            std::stoul(port) == 0 || std::stoul(port) > 65535)
            refuse("port must be a number from 1 to 65535");
    }
    int found = 0;
    {
        released_gil nogil; // a name may take a DNS lookup
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *result = nullptr;
        found = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
        if (result)
            ::freeaddrinfo(result);
    }
    if (found != 0)
        refuse(::gai_strerror(found));
}

/* The PVXS connection of one channel and its state: what connect() and the
 * streams of connection changes need, and all they keep (not the Context:
 * a channel's Context goes when the channel does, whatever still waits).
 */
struct channel_connection {
    channel_connection() = default;
    channel_connection(const channel_connection &) = delete;
    channel_connection &operator=(const channel_connection &) = delete;

    ~channel_connection()
    {
        // Made with syncCancel(false), the Connect does not wait for its
        // worker when it goes; the lock is given up all the same, as for
        // every release of a PVXS handle.
        released_gil nogil;
        connect.reset();
    }

    const std::shared_ptr<connection_hub> hub = std::make_shared<connection_hub>();
    std::shared_ptr<pvxs::client::Connect> connect; // set once, when made
};

/* One channel: its name and options, the Context it belongs to (kept
 * alive by it) and its connection.  Shared by the Python Channel objects
 * and the operations starting.
 */
struct channel_state {
    channel_state(py::object ctx, std::string pv, std::optional<std::string> req, std::optional<std::string> srv)
        : context(pvxs_call_cpp_dtor_with_gil(std::move(ctx))), name(std::move(pv)), request(std::move(req)),
          server(std::move(srv)), connection(std::make_shared<channel_connection>())
    {
    }

    client_context &client() const { return py::cast<client_context &>(*context); }

    // Sets the channel's options on any PVXS builder.
    template <typename Builder>
    Builder &options(Builder &builder) const
    {
        if (server)
            builder.server(*server);
        if (request)
            builder.pvRequest(*request);
        return builder;
    }

    const held_object context; // the Python Context
    const std::string name;
    const std::optional<std::string> request;
    const std::optional<std::string> server;
    const std::shared_ptr<channel_connection> connection;
};

std::shared_ptr<channel_state> open_channel(py::object context, const std::string &name,
                                            std::optional<std::string> request, std::optional<std::string> server)
{
    if (const char *reason = refused_pv_name(name))
        throw py::value_error(reason);
    if (request)
        check_request(*request);
    if (server)
        check_server(*server);

    auto state = std::make_shared<channel_state>(context, name, std::move(request), std::move(server));
    client_context &ctx = state->client();
    std::shared_ptr<connection_hub> hub = state->connection->hub;
    if (!ctx.members->add(hub)) {
        hub->context_closed(); // closed already: nothing will connect
        return state;
    }
    // exec() hands the connection to the PVXS worker and returns at once.
    // The callbacks hold the hub alone: no Python, nothing to release.
    auto builder = ctx.pvxs->connect(name)
                       .syncCancel(false)
                       .onConnect([hub]() { hub->set_connected(true); })
                       .onDisconnect([hub]() { hub->set_connected(false); });
    if (state->server)
        builder.server(*state->server);
    state->connection->connect = builder.exec();
    return state;
}

// ---------------------------------------------------------------------------
// connect() and the stream of connection changes

/* Fails a connect() future because its context was closed.  The program
 * closed (or dropped) the context itself: a future that nobody reads any
 * more is no news, so asyncio is asked not to report it as an exception
 * never retrieved (as for the context's one-shot operations).
 */
void fail_closed(const py::object &future)
{
    future.attr("set_exception")(PVXSExc_Disconnected.get()(closed_context_error().what()));
    if (PyObject_SetAttrString(future.ptr(), "_log_traceback", Py_False) != 0)
        PyErr_Clear();
}

/* A connect() future waiting for the channel to connect.  It keeps the
 * channel's PVXS connection alive while it waits, and its future keeps it:
 * `await ctx.channel(name).connect()` works without a name for the
 * channel.  Once the future is done asyncio drops its callbacks, and with
 * them this waiter.
 */
struct connect_waiter final : connection_listener {
    connect_waiter(std::shared_ptr<loop_inbox> to_loop, py::object fut, std::shared_ptr<channel_connection> of)
        : connection_listener(std::move(to_loop)), future(std::move(fut)), connection(std::move(of))
    {
    }

    void changed(bool connected) override
    {
        if (connected && !future_done(future))
            future.attr("set_result")(py::none());
    }
    void context_closed() override
    {
        if (!future_done(future))
            fail_closed(future);
    }

    const py::object future;
    const std::shared_ptr<channel_connection> connection;
};

py::object await_connection(const std::shared_ptr<channel_state> &channel)
{
    py::object loop = get_asyncio_module().attr("get_event_loop")();
    py::object future = loop.attr("create_future")();
    auto waiter = make_held<connect_waiter>(loop_inbox::of(loop), future, channel->connection);
    switch (channel->connection->hub->listen(waiter)) {
    case link_state::connected:
        future.attr("set_result")(py::none());
        break;
    case link_state::closed:
        fail_closed(future);
        break;
    case link_state::disconnected:
        // The future's callback holds the waiter until the future is done.
        future.attr("add_done_callback")(py::cpp_function([waiter](const py::object &) {}));
        break;
    }
    return future;
}

/* The stream of one channel's connection changes: Connected and
 * Disconnected instances, alternating, the first a Connected.  It ends when
 * cancelled (at once, dropping what is queued) or when the context closes
 * (after what is queued).  It keeps the channel's connection alive.
 */
struct connection_stream final : connection_listener {
    connection_stream(py::object loop, std::string pv, std::shared_ptr<channel_connection> of)
        : connection_listener(loop_inbox::of(loop)), queue(std::make_shared<async_queue>(loop)), name(std::move(pv)),
          connection(std::move(of))
    {
    }

    void changed(bool connected) override
    {
        queue->push(connected ? PVXSExc_Connected.get()("Connected") : PVXSExc_Disconnected.get()("Disconnected"));
    }
    void context_closed() override { queue->end(true); }

    bool cancel()
    {
        const bool running = !queue->ended();
        queue->end(false);
        return running;
    }

    const std::shared_ptr<async_queue> queue;
    const std::string name;
    const std::shared_ptr<channel_connection> connection;
};

/* What Python's ConnectionChanges wraps.  Copies (each __aiter__()) share
 * the stream.
 */
struct AsyncConnectionChanges {
    std::shared_ptr<connection_stream> stream;

    py::object pop() const { return async_queue::next(stream->queue); }
};

AsyncConnectionChanges follow_connection(const std::shared_ptr<channel_state> &channel)
{
    py::object loop = get_asyncio_module().attr("get_event_loop")();
    auto stream = make_held<connection_stream>(loop, channel->name, channel->connection);
    switch (channel->connection->hub->listen(stream)) {
    case link_state::connected:
        stream->changed(true);
        break;
    case link_state::closed:
        stream->context_closed();
        break;
    case link_state::disconnected:
        break;
    }
    return AsyncConnectionChanges{stream};
}

// ---------------------------------------------------------------------------
// put through a channel

/* An exact copy of a Value, made when put() is called: the content of
 * every field that is marked changed or lies inside a marked structure,
 * and the marks themselves, as they are.  (PVXS's clone() copies what
 * lies inside marked structures, but not the fields of a top structure
 * marked as a whole.)
 */
void copy_marked(pvxs::Value &dst, const pvxs::Value &src, bool inside_marked)
{
    const bool marked = src.isMarked(false, false);
    if (src.type() == pvxs::TypeCode::Struct) {
        auto d = dst.ichildren().begin();
        for (auto s : src.ichildren()) {
            auto child = *d;
            copy_marked(child, s, inside_marked || marked);
            ++d;
        }
    } else if (inside_marked || marked) {
        if (src.type() == pvxs::TypeCode::Union || src.type() == pvxs::TypeCode::Any) {
            if (auto selected = src.as<pvxs::Value>())
                dst.from(selected);
        } else {
            dst.assign(src);
        }
    }
    if (marked)
        dst.mark();
    else
        dst.unmark(false, false);
}

pvxs::Value exact_copy(const pvxs::Value &src)
{
    pvxs::Value copy = src.cloneEmpty();
    if (src.valid())
        copy_marked(copy, src, false);
    return copy;
}

/* Raises `cls(message)` out of a put value builder, as the exception the
 * put's future raises.  PVXS worker, with the interpreter lock.
 */
[[noreturn]] void fail_put(py::handle cls, const std::string &message)
{
    PyErr_SetString(cls.ptr(), message.c_str());
    throw python_error(py::error_already_set());
}

bool id_starts_with(const pvxs::Value &value, const char *prefix)
{
    return value.id().compare(0, std::strlen(prefix), prefix) == 0;
}

/* What a channel's put sends, given when put() is called: a Value (copied
 * exactly), a dict of fields or a plain value for the `value` field of an
 * NTScalar or NTEnum PV (both deep-copied).  The value builder, on a PVXS
 * worker, turns it into a value of the PV's own type.
 */
struct put_payload {
    enum class kind { value, fields, plain } what;
    pvxs::Value value; // kind::value
    held_object python; // kind::fields and kind::plain
    std::string pv;

    pvxs::Value operator()(pvxs::Value &&present) const
    {
        if (what == kind::value && value.equalType(present))
            return value; // sent as it is, marks and all
        // PVXS worker thread.  At exit the lock may not be taken any more:
        // the put fails, and its result is skipped as well.
        python_scope python_work;
        if (!python_work)
            throw std::runtime_error("Python interpreter is finalizing");
        try {
            pvxs::Value out = present.cloneEmpty();
            if (what == kind::value)
                assign_other_type(out);
            else if (what == kind::fields)
                py::cast(out).attr("assign")(*python);
            else
                assign_plain(out, present);
            return out;
        } catch (py::error_already_set &err) {
            throw python_error(err);
        }
    }

private:
    // A Value of another type: its marked fields go to the fields of the same names.
    void assign_other_type(pvxs::Value &out) const
    {
        try {
            out.assign(value);
        } catch (pvxs::NoField &e) {
            fail_put(PVXSExc_NoFieldError.get(),
                     "A changed field of the Value is not a field of PV '" + pv + "' (" + e.what() + ")");
        } catch (pvxs::NoConvert &e) {
            fail_put(PVXSExc_NoConvertError.get(), "The Value does not fit PV '" + pv + "': " + e.what());
        }
    }

    // A plain value: the `value` of an NTScalar, the index of an NTEnum.
    void assign_plain(pvxs::Value &out, const pvxs::Value &present) const
    {
        py::object given = *python;
        if (id_starts_with(present, "epics:nt/NTScalar:") || id_starts_with(present, "epics:nt/NTScalarArray:")) {
            py::cast(out).attr("__setattr__")("value", given);
        } else if (id_starts_with(present, "epics:nt/NTEnum:")) {
            py::object index = py::isinstance<py::str>(given) ? choice_index(present, given.cast<std::string>()) : given;
            if (!py::isinstance<py::int_>(index))
                fail_put(PyExc_TypeError, "An NTEnum PV takes a choice by its index (int) or its name (str), not " +
                                              py::str(py::type::of(given).attr("__name__")).cast<std::string>());
            py::cast(out["value"]).attr("__setattr__")("index", index);
        } else {
            const std::string id = present.id().empty() ? "a structure without type id" : present.id();
            fail_put(PyExc_TypeError, "A plain value is put to the value field of an NTScalar, NTScalarArray or "
                                      "NTEnum PV; PV '" + pv + "' is " + id + ": give a dict or a Value");
        }
    }

    // The present choices come with the present value (fetchPresent).
    py::object choice_index(const pvxs::Value &present, const std::string &choice) const
    {
        auto choices = present["value.choices"].as<pvxs::shared_array<const std::string>>();
        for (size_t i = 0; i < choices.size(); i++)
            if (choices[i] == choice)
                return py::int_(i);
        std::ostringstream known;
        for (size_t i = 0; i < choices.size(); i++)
            known << (i ? ", '" : "'") << choices[i] << "'";
        fail_put(PyExc_ValueError, "'" + choice + "' is not a choice of PV '" + pv + "' (choices: " + known.str() + ")");
    }
};

put_payload put_payload_of(const std::string &pv, const py::object &given)
{
    put_payload payload{put_payload::kind::plain, pvxs::Value(), held_object(), pv};
    if (py::isinstance<pvxs::Value>(given)) {
        payload.what = put_payload::kind::value;
        payload.value = exact_copy(*given.cast<ValueRef>());
        return payload;
    }
    if (py::isinstance<py::dict>(given))
        payload.what = put_payload::kind::fields;
    // The value as it is now: later changes by the caller do not reach the server.
    payload.python = pvxs_call_cpp_dtor_with_gil(get_deepcopy_module()(given));
    return payload;
}

// ---------------------------------------------------------------------------
// Operations through a channel

/* What Python's Channel wraps.  Operations are started as the core
 * ones are (start_one_shot, start_subscription), with the channel's
 * options set on their builders.
 */
struct Channel {
    std::shared_ptr<channel_state> state;

    py::object get() const
    {
        auto s = state;
        return start_one_shot(s->client(), s->name, [s](pvxs::client::Context &pvxs, result_callback done) {
            auto builder = pvxs.get(s->name);
            return s->options(builder).syncCancel(false).result(std::move(done)).exec();
        });
    }

    py::object info() const
    {
        auto s = state;
        return start_one_shot(s->client(), s->name, [s](pvxs::client::Context &pvxs, result_callback done) {
            auto builder = pvxs.info(s->name);
            if (s->server)
                builder.server(*s->server);
            return builder.syncCancel(false).result(std::move(done)).exec();
        });
    }

    py::object put(const py::object &given) const
    {
        auto s = state;
        put_payload payload = put_payload_of(s->name, given);
        // Only a choice given by name needs the PV's present value.
        const bool fetch = payload.what == put_payload::kind::plain && py::isinstance<py::str>(given);
        return start_one_shot(s->client(), s->name,
                              [s, payload, fetch](pvxs::client::Context &pvxs, result_callback done) {
                                  auto builder = pvxs.put(s->name);
                                  return s->options(builder)
                                      .syncCancel(false)
                                      .fetchPresent(fetch)
                                      .build(put_payload(payload))
                                      .result(std::move(done))
                                      .exec();
                              });
    }

    py::object rpc(const py::object &argument, const py::kwargs &kwargs) const
    {
        pvxs::Value value;
        if (!argument.is_none()) {
            if (!py::isinstance<pvxs::Value>(argument))
                throw py::type_error("The argument of rpc() is a kelvane.data.Value (or give keyword arguments)");
            if (kwargs.size())
                throw py::type_error("rpc() takes a Value or keyword arguments, not both");
            value = exact_copy(*argument.cast<ValueRef>());
        }
        auto arguments = rpc_arguments(kwargs);
        auto s = state;
        return start_one_shot(s->client(), s->name,
                              [s, value, arguments](pvxs::client::Context &pvxs, result_callback done) {
                                  auto builder = value.valid() ? pvxs.rpc(s->name, value) : pvxs.rpc(s->name);
                                  for (const auto &argument : arguments)
                                      argument.add_to(builder);
                                  return s->options(builder).syncCancel(false).result(std::move(done)).exec();
                              });
    }

    AsyncSubscription monitor(bool mask_connected, bool mask_disconnected, std::optional<long long> queue_size,
                              bool pipeline) const
    {
        if (queue_size && *queue_size < 2)
            throw py::value_error("queue_size must be at least 2 (the smallest monitor queue PVXS takes)");
        if (queue_size && *queue_size > 0xffffffffLL)
            throw py::value_error("queue_size must fit in 32 bits");
        auto s = state;
        return start_subscription(s->client(), s->name, [=](pvxs::client::MonitorBuilder &builder) {
            s->options(builder).maskConnected(mask_connected).maskDisconnected(mask_disconnected);
            if (queue_size)
                builder.record("queueSize", uint32_t(*queue_size));
            if (pipeline)
                builder.record("pipeline", true);
        });
    }

    bool connected() const { return state->connection->hub->state() == link_state::connected; }

    std::string repr() const
    {
        std::ostringstream text;
        text << "<Channel '" << state->name << "'";
        if (state->request)
            text << " request='" << *state->request << "'";
        if (state->server)
            text << " server='" << *state->server << "'";
        switch (state->connection->hub->state()) {
        case link_state::connected: text << " connected>"; break;
        case link_state::disconnected: text << " disconnected>"; break;
        case link_state::closed: text << " closed>"; break;
        }
        return text.str();
    }
};

void register_connection_changes(py::module_ &m)
{
    py::class_<AsyncConnectionChanges>(
        m, "ConnectionChanges",
        "The connection changes of a channel, as an async iterator: Connected and Disconnected instances, "
        "alternating, the first a Connected (at once when the channel is connected already). It ends when "
        "cancelled, or when its context closes.")
        .def("name", [](const AsyncConnectionChanges &c) { return c.stream->name; }, "PV name")
        .def("cancel", [](const AsyncConnectionChanges &c) { return c.stream->cancel(); },
             "Ends the stream at once (what is queued is dropped); True if it was running")
        .def("pop", &AsyncConnectionChanges::pop,
             "Awaitable of the next change; raises StopAsyncIteration once the stream has ended")
        .def("get", &AsyncConnectionChanges::pop, "Alias for pop()")
        .def("__aiter__", [](const AsyncConnectionChanges &c) { return AsyncConnectionChanges(c); })
        .def("__anext__", &AsyncConnectionChanges::pop);
}

void register_channel_class(py::module_ &m)
{
    py::class_<Channel>(m, "Channel",
                        "One PV reached through a Context, with the pvRequest and the server that every operation "
                        "made through it uses, and its connection state. Made by Context.channel().")
        .def_property_readonly("name", [](const Channel &c) { return c.state->name; }, "PV name")
        .def_property_readonly("request", [](const Channel &c) { return c.state->request; },
                               "The pvRequest of every operation, or None")
        .def_property_readonly("server", [](const Channel &c) { return c.state->server; },
                               "The one server asked (\"host:port\"), or None for any server that answers a search")
        .def_property_readonly("connected", &Channel::connected, "Whether the channel is connected now")
        .def("get", &Channel::get,
             "Gets the PV's value with the channel's pvRequest and server, returning an asyncio.Future of a "
             "kelvane.data.Value")
        .def("put", &Channel::put, py::arg("value"),
             "Puts to the PV with the channel's pvRequest and server, returning an asyncio.Future. The value is "
             "a kelvane.data.Value (its changed fields are sent), a dict of fields, or for an NTScalar or NTEnum "
             "PV a plain value for its value field (an enum choice by index or by name). It is copied when put() "
             "is called.")
        .def("rpc", &Channel::rpc, py::arg("argument") = py::none(), py::pos_only(),
             "Calls the PV with the channel's pvRequest and server, returning an asyncio.Future of the reply. The "
             "argument is a kelvane.data.Value, or keyword arguments as for Context.rpc().")
        .def("info", &Channel::info,
             "Asks the server for the PV's type, returning an asyncio.Future of an empty kelvane.data.Value of "
             "that type (no data is fetched)")
        .def("monitor", &Channel::monitor, py::kw_only(), py::arg("mask_connected") = true,
             py::arg("mask_disconnected") = false, py::arg("queue_size") = py::none(), py::arg("pipeline") = false,
             "Subscribes to the PV with the channel's pvRequest and server, returning a "
             "kelvane.client.Subscription as Context.monitor() does. queue_size (at least 2) and pipeline are "
             "PVXS record options: the depth of the update queue on both ends, and flow control by "
             "acknowledgement.")
        .def(
            "connect", [](const Channel &c) { return await_connection(c.state); },
            "Returns an asyncio.Future that completes (with None) once the channel is connected, at once if it "
            "is; it fails with Disconnected when the context closes first. Compose it with asyncio.timeout().")
        .def(
            "connection_changes", [](const Channel &c) { return follow_connection(c.state); },
            "Returns a kelvane.client.ConnectionChanges: the channel's connection changes as an async iterator")
        .def("__repr__", &Channel::repr);
}

} // namespace

void register_channels(py::module_ &m)
{
    register_connection_changes(m);
    register_channel_class(m);
    py::class_<client_context>(m.attr("Context"))
        .def(
            "channel",
            [](py::object self, const std::string &name, std::optional<std::string> request,
               std::optional<std::string> server) {
                return Channel{open_channel(std::move(self), name, std::move(request), std::move(server))};
            },
            py::arg("name"), py::kw_only(), py::arg("request") = py::none(), py::arg("server") = py::none(),
            "Returns a kelvane.client.Channel to the PV `name`: every operation made through it uses the "
            "pvRequest `request` (e.g. \"field(value,alarm)\", checked at once: a malformed one raises "
            "ValueError with PVXS's message) and asks only the server `server` (\"host:port\") if given. The "
            "channel starts connecting at once. It keeps this Context alive; what it starts does not keep the "
            "channel, and ends, as the Context's own operations do, when the Context closes or goes.");
}

} // namespace kelvane
