/* Client side: the cached lookups shared by the whole module, then the
 * client submodule.
 *
 * PVXS runs every client operation on its own worker threads and calls our
 * callbacks there.  None of those callbacks completes a future or fills a
 * queue itself, and none takes the interpreter lock to deliver: each posts
 * a task to the event loop's inbox (loop_inbox.h), and the task does the
 * work on the loop's thread.  Calls that may wait for a PVXS worker
 * (cancel, close, destruction) give the interpreter lock up first, because
 * the worker may be waiting for it (to drop a Python reference, or in the
 * put value builder).
 */
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <pvxs/client.h>
#include <pvxs/data.h>

#include "async_queue.h"
#include "bridge.h"
#include "client.h"
#include "loop_inbox.h"

#include <pybind11/native_enum.h>

namespace kelvane {

namespace {
// Import `module_name` and, when `attr` is given, return that attribute of it
// (dropping the module reference); runs once per interpreter.
py::object import_and_fetch(const char *module_name, const char *attr)
{
    py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule(module_name));
    if (!mod)
        throw py::error_already_set();
    if (!attr)
        return mod;
    return mod.attr(attr);
}
} // namespace

py::object &get_asyncio_module()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return import_and_fetch("asyncio", nullptr); })
        .get_stored();
}

py::object &get_builtins_RuntimeError()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return import_and_fetch("builtins", "RuntimeError"); })
        .get_stored();
}

py::object &get_deepcopy_module()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return import_and_fetch("copy", "deepcopy"); })
        .get_stored();
}

// The client exception classes, through which the callbacks make instances.
ExceptionClassHandle PVXSExc_RemoteError;
ExceptionClassHandle PVXSExc_Connected;
ExceptionClassHandle PVXSExc_Disconnected;
ExceptionClassHandle PVXSExc_Finished;


namespace {
using pvxs::client::Subscription;
using PVXSOperation = pvxs::client::Operation;

/* The one diagnostic line of the client, on sys.stdout.  Writing it must
 * not cost the outcome it describes: a stdout that fails (closed, or a
 * broken pipe) is reported to the unraisable hook instead.  With the
 * interpreter lock held.
 */
void print_unexpected(const char *where, const char *message)
{
    try {
        py::print(where, message);
    } catch (py::error_already_set &err) {
        err.discard_as_unraisable(where);
    }
}

// A PV name PVXS can never serve: reported as PVXS words it.
struct name_refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace

python_error::python_error(const py::error_already_set &err)
    : std::runtime_error(err.what()), exc(pvxs_call_cpp_dtor_with_gil(err.value()))
{
}

py::object client_error_instance(const std::exception_ptr &error, const char *unexpected_label)
{
    try {
        std::rethrow_exception(error);
    } catch (pvxs::client::Finished &e) { // before Disconnect, of which it is a kind
        return PVXSExc_Finished.get()(e.what());
    } catch (pvxs::client::Connected &e) {
        return PVXSExc_Connected.get()(e.what());
    } catch (pvxs::client::Disconnect &e) {
        return PVXSExc_Disconnected.get()(e.what());
    } catch (pvxs::client::RemoteError &e) {
        return PVXSExc_RemoteError.get()(e.what());
    } catch (python_error &e) {
        // Raised by Python code that PVXS ran for this operation (the put
        // value builder): the caller gets that very exception.
        return *e.exc;
    } catch (closed_context_error &e) {
        return PVXSExc_Disconnected.get()(e.what());
    } catch (name_refused &e) {
        return get_builtins_RuntimeError()(e.what());
    } catch (std::exception &e) {
        print_unexpected(unexpected_label, e.what());
        return get_builtins_RuntimeError()(e.what());
    }
}

const char *refused_pv_name(const std::string &name)
{
    // PVXS drops a search whose name does not fit one search message of
    // 64 KiB (its header and the name's own length take 50 bytes), with
    // only a log line: such a get or monitor would wait for ever.
    constexpr std::size_t longest_searchable = 0x10000 - 50;
    if (name.empty())
        return "Empty channel name";
    if (name.size() > longest_searchable)
        return "PV name exceeds search buffer";
    return nullptr;
}

// ---------------------------------------------------------------------------
// Contexts and their members

bool context_members::add(const std::shared_ptr<context_member> &member)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_)
        return false;
    if (members_.size() >= prune_at_) {
        // Forget the members that have ended, now and then.
        members_.erase(std::remove_if(members_.begin(), members_.end(),
                                      [](const std::weak_ptr<context_member> &m) { return m.expired(); }),
                       members_.end());
        prune_at_ = std::max<std::size_t>(64, 2 * members_.size());
    }
    members_.push_back(member);
    return true;
}

void context_members::close_all()
{
    std::vector<std::weak_ptr<context_member>> ending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        ending.swap(members_);
    }
    for (auto &weak : ending)
        if (auto member = weak.lock())
            member->context_closed();
}

bool context_members::closed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

client_context::client_context(pvxs::client::Context ctx)
    : pvxs(std::make_shared<pvxs::client::Context>(std::move(ctx))), members(std::make_shared<context_members>())
{
}

client_context::~client_context()
{
    if (!members)
        return; // moved from
    // Dropping the last handle closes PVXS, which waits for its workers.
    released_gil nogil;
    members->close_all();
    pvxs.reset();
}

void client_context::close()
{
    pvxs->close();
    members->close_all();
}

namespace {

/* A start deferred to the loop holds the PVXS context only while it starts.
 * Should the Python Context have gone meanwhile, its reference is the last
 * one, whose release closes PVXS and waits for its workers: without the
 * interpreter lock.
 */
struct context_for_start {
    std::shared_ptr<pvxs::client::Context> ctx;

    explicit context_for_start(const std::weak_ptr<pvxs::client::Context> &weak) : ctx(weak.lock()) {}
    ~context_for_start()
    {
        if (ctx.use_count() == 1) {
            released_gil nogil;
            ctx.reset();
        }
    }
    explicit operator bool() const { return bool(ctx); }
};

} // namespace

namespace {

bool future_done(const py::object &future) { return future.attr("done")().cast<bool>(); }

// ---------------------------------------------------------------------------
// One-shot operations (get, put, rpc, list)

/* The outcome of a one-shot operation, carried to the loop, where it
 * completes the future (unless that is done already: cancelled, say).
 */
struct completion {
    held_object future;
    held_object on_done; // the future's done callback, which has no more to do
    pvxs::Value value;
    std::exception_ptr error;

    void operator()() const
    {
        // Loop's thread, with the interpreter lock.
        py::object fut = *future;
        if (future_done(fut))
            return; // cancelled or completed meanwhile: dropped
        // Only a cancelled future needs its done callback: taken off first,
        // the loop does not have to schedule and run it after the result.
        if (on_done)
            fut.attr("remove_done_callback")(*on_done);
        if (!error) {
            fut.attr("set_result")(py::cast(value));
            return;
        }
        fut.attr("set_exception")(client_error_instance(error, "Unexpected C++ exception thrown in result handler:"));
        if (closed_by_owner(error))
            quiet_if_unread(fut);
    }

private:
    static bool closed_by_owner(const std::exception_ptr &error)
    {
        try {
            std::rethrow_exception(error);
        } catch (closed_context_error &) {
            return true;
        } catch (...) {
            return false;
        }
    }

    /* The program closed (or dropped) the context itself: a future of it
     * that nobody reads any more is no news, so asyncio is asked not to
     * report it as an exception never retrieved.
     */
    static void quiet_if_unread(const py::object &fut)
    {
        if (PyObject_SetAttrString(fut.ptr(), "_log_traceback", Py_False) != 0)
            PyErr_Clear();
    }
};

/* One one-shot operation from exec() until it is over: its result arrived,
 * its future was cancelled, or its context closed, whichever comes first.
 *
 * The future and the operation keep each other alive until then (the
 * future's done callback holds this record, which holds both): dropping the
 * future does not end the operation, closing the context does.
 */
struct one_shot final : context_member {
    one_shot(held_object fut, std::shared_ptr<loop_inbox> to_loop) : future(std::move(fut)), inbox(std::move(to_loop)) {}

    // PVXS worker: hand the outcome to the loop.
    void result_arrived(pvxs::client::Result &&result)
    {
        pvxs::Value value;
        std::exception_ptr error;
        try {
            value = result();
        } catch (...) {
            error = std::current_exception();
        }
        finish(std::move(value), std::move(error));
    }

    // Any thread, without the lock.
    void context_closed() override { finish(pvxs::Value(), std::make_exception_ptr(closed_context_error())); }

    // Loop's thread, from the done callback of a cancelled future.
    void cancelled()
    {
        auto ending = end();
        if (!ending.first)
            return;
        released_gil nogil; // cancel() waits for the PVXS worker
        if (ending.operation) {
            ending.operation->cancel();
            ending.operation.reset();
        }
    }

    // Loop's thread: the done callback attached to the future.  Until the
    // operation is over, the two hold each other (the cycle that keeps a
    // pending operation alive with its future).
    void attach(held_object callback)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!over)
            on_done = std::move(callback);
    }

    // Loop's thread, right after exec().
    void started(std::shared_ptr<PVXSOperation> op)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!over)
                operation = std::move(op);
        }
        // Over already (a result before exec() returned): `op` goes here.
    }

    // The start failed: the future raises what it raised.
    void start_failed(std::exception_ptr error) { finish(pvxs::Value(), std::move(error)); }

    // Cancelled or closed before it could start.
    bool is_over()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return over;
    }

private:
    // What the first of result, cancel and close takes over; `first` is
    // false (and the rest empty) for those that come after.
    struct ending_parts {
        bool first = false;
        std::shared_ptr<PVXSOperation> operation;
        held_object future, on_done;
    };

    ending_parts end()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (over)
            return {};
        over = true;
        return {true, std::move(operation), std::move(future), std::move(on_done)};
    }

    void finish(pvxs::Value value, std::exception_ptr error)
    {
        auto ending = end();
        if (!ending.first)
            return;
        inbox->post(completion{std::move(ending.future), std::move(ending.on_done), std::move(value),
                               std::move(error)});
        // The operation is released here.  On a PVXS worker that costs
        // nothing: its clean-up is queued to this very worker, where a
        // release on the loop's thread would have to wake it.
    }

    std::mutex mutex;
    bool over = false;                        // guarded
    held_object future;                       // guarded; until over
    held_object on_done;                      // guarded; until over
    std::shared_ptr<PVXSOperation> operation; // guarded; until over
    const std::shared_ptr<loop_inbox> inbox;
};

/* The done callback attached to a one-shot operation's future: cancelling
 * the future cancels the PVXS operation.  asyncio calls it on the loop's
 * thread once the future is done.
 */
struct one_shot_done {
    std::shared_ptr<one_shot> op;

    void operator()(const py::object &future) const
    {
        if (future.attr("cancelled")().cast<bool>())
            op->cancelled();
    }
};

// The PVXS result callback of a one-shot operation.
struct one_shot_result {
    std::shared_ptr<one_shot> op;

    void operator()(pvxs::client::Result &&result) const { op->result_arrived(std::move(result)); }
};

} // namespace

py::object start_one_shot(client_context &ctx, const std::string &name, one_shot_starter start)
{
    py::object loop = get_asyncio_module().attr("get_event_loop")();
    py::object future = loop.attr("create_future")();

    std::exception_ptr refused;
    if (const char *reason = refused_pv_name(name))
        refused = std::make_exception_ptr(name_refused(reason));
    else if (ctx.members->closed())
        refused = std::make_exception_ptr(closed_context_error());
    if (refused) {
        future.attr("set_exception")(client_error_instance(refused, ""));
        return future;
    }

    auto inbox = loop_inbox::of(loop);
    auto record = std::make_shared<one_shot>(pvxs_call_cpp_dtor_with_gil(future), inbox);
    if (!ctx.members->add(record)) {
        future.attr("set_exception")(client_error_instance(std::make_exception_ptr(closed_context_error()), ""));
        return future;
    }
    std::weak_ptr<pvxs::client::Context> weak_ctx = ctx.pvxs;
    inbox->start_soon(loop, [record, weak_ctx, start = std::move(start)]() {
        if (record->is_over())
            return; // cancelled, or its context closed, before it started
        context_for_start pvxs(weak_ctx);
        if (!pvxs)
            return;
        try {
            record->started(start(*pvxs.ctx, one_shot_result{record}));
        } catch (std::exception &) {
            record->start_failed(std::current_exception());
        }
    });
    py::object on_done = py::cast(one_shot_done{record});
    future.attr("add_done_callback")(on_done);
    record->attach(pvxs_call_cpp_dtor_with_gil(std::move(on_done)));
    return future;
}

namespace {

/* Builds the value a put sends, on a PVXS worker thread, from the snapshot
 * taken when put() was called.
 */
struct put_value_builder {
    held_object snapshot;

    pvxs::Value operator()(pvxs::Value &&prototype) const
    {
        pvxs::Value value = prototype.cloneEmpty();
        // PVXS worker thread.  At exit the lock may not be taken any more:
        // the put fails, and its result is skipped as well.
        python_scope python; // Value.assign is Python code
        if (!python)
            throw std::runtime_error("Python interpreter is finalizing");
        try {
            py::cast(value).attr("assign")(*snapshot);
        } catch (py::error_already_set &err) {
            throw python_error(err);
        }
        return value;
    }
};

} // namespace

void rpc_argument::add_to(pvxs::client::RPCBuilder &builder) const
{
    const void *value = type == pvxs::StoreType::Integer ? static_cast<const void *>(&integer)
                        : type == pvxs::StoreType::Real  ? static_cast<const void *>(&real)
                                                          : static_cast<const void *>(&text);
    builder.arg(key, value, type);
}

std::vector<rpc_argument> rpc_arguments(const py::kwargs &kwargs)
{
    std::vector<rpc_argument> arguments;
    for (auto item : kwargs) {
        rpc_argument argument;
        argument.key = item.first.cast<std::string>();
        py::handle value = item.second;
        if (py::isinstance<py::int_>(value)) {
            argument.type = pvxs::StoreType::Integer;
            argument.integer = value.cast<int64_t>();
        } else if (py::isinstance<py::float_>(value)) {
            argument.type = pvxs::StoreType::Real;
            argument.real = value.cast<double>();
        } else {
            argument.type = pvxs::StoreType::String;
            argument.text = value.cast<std::string>();
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// ---------------------------------------------------------------------------
// Subscriptions

namespace {

/* Takes one entry out of the PVXS subscription queue and turns it into a
 * Python queue item; a null object when PVXS's queue is empty.  `final`
 * tells whether the entry ends the subscription (Finished, RemoteError).
 * With the interpreter lock held.
 */
py::object take_one_entry(Subscription &sub, bool &final)
{
    pvxs::Value value;
    std::exception_ptr error;
    try {
        value = sub.pop(); // only PVXS's queue mutex: never waits for a worker
    } catch (std::exception &) {
        error = std::current_exception();
    }
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (pvxs::client::Finished &) {
            final = true;
        } catch (pvxs::client::RemoteError &) {
            final = true;
        } catch (...) {
        }
        return client_error_instance(error, "Unexpected C++ exception thrown in monitor callback:");
    }
    if (!value.valid())
        return py::object();
    return py::cast(std::move(value));
}

} // namespace

/* PVXS event callback of a subscription: called on a worker thread each
 * time the PVXS queue becomes non-empty.  It only asks the loop to pull.
 */
struct monitor_event {
    std::shared_ptr<loop_inbox> inbox;
    std::weak_ptr<subscription_state> state;

    void operator()(Subscription &) const;
};

/* One subscription as Python sees it: the PVXS subscription and the queue
 * its entries go to.  Shared by every Subscription object made for it
 * (monitor() and each __aiter__()); PVXS callbacks only refer to it weakly,
 * so it goes with the last of those objects, which cancels the
 * subscription.
 *
 * Every PVXS pop() happens on the loop's thread, each immediately followed
 * by the push of its item: the queue receives the entries in the order
 * PVXS produced them.  Each event callback and each pop() moves at most one
 * entry, so PVXS's flow control is kept.
 */
struct subscription_state final : context_member {
    subscription_state(std::string pv, py::object loop)
        : name(std::move(pv)), queue(std::make_shared<async_queue>(loop)), inbox(loop_inbox::of(loop))
    {
    }

    ~subscription_state() override
    {
        // The last reference to a PVXS subscription cancels it and waits for
        // its worker: without the lock.  The queue goes afterwards, with it.
        released_gil nogil;
        std::shared_ptr<Subscription> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = std::move(sub);
        }
        last.reset();
    }

    /* Loop's thread, in a batch of starts: the PVXS subscription, with the
     * caller's options and our callbacks.  Not when cancelled before; a
     * pause asked before is applied now.  A failure ends the stream with it.
     */
    void start(pvxs::client::Context &pvxs, const monitor_options &options)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelled)
                return;
        }
        if (queue->ended())
            return; // its context closed before it started
        std::shared_ptr<Subscription> s;
        try {
            auto builder = pvxs.monitor(name);
            options(builder);
            auto created = running;
            s = builder.event(monitor_event{inbox, self})
                    .onInit([created](Subscription &, const pvxs::Value &) { created->store(true); })
                    .exec();
        } catch (std::exception &) {
            queue->push(client_error_instance(std::current_exception(), ""));
            queue->end(true);
            return;
        }
        bool pause_now = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            sub = s;
            started = true;
            pause_now = paused_before_start;
        }
        if (pause_now) {
            released_gil nogil; // pause() waits for the PVXS worker
            s->pause(true);
        }
    }

    // Loop's thread: one entry from PVXS into the queue.
    void pull()
    {
        if (queue->ended())
            return;
        std::shared_ptr<Subscription> s = current();
        if (!s)
            return;
        bool final = false;
        py::object item = take_one_entry(*s, final);
        if (final) {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        if (item)
            queue->push(std::move(item));
    }

    // Loop's thread: the core pop(), one more entry, then the awaitable.
    py::object pop()
    {
        pull();
        return async_queue::next(queue);
    }

    /* Loop's thread.  The stream ends at once: a waiting await and every
     * later one raise StopAsyncIteration, and what was queued is dropped.
     *
     * A subscription that PVXS is still creating is not cancelled through
     * PVXS: PVXS 1.5 would then take the server's reply to the creation for
     * a protocol violation and drop the whole connection, with every other
     * channel on it.  It is released instead, as dropping it would, which
     * PVXS handles in every state.
     */
    bool cancel()
    {
        queue->end(false);
        std::shared_ptr<Subscription> s;
        bool created = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (cancelled)
                return false;
            cancelled = true;
            if (!started)
                return true; // it will never start
            created = running->load();
            if (created)
                s = sub;
            else
                s = std::move(sub);
            if (finished)
                created = true; // PVXS's answer: nothing left to cancel
        }
        released_gil nogil;
        if (!s)
            return false;
        if (created)
            return s->cancel();
        s.reset(); // the last reference: PVXS cancels on its worker
        return true;
    }

    void pause(bool paused)
    {
        std::shared_ptr<Subscription> s;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!started) {
                paused_before_start = paused;
                return;
            }
            s = sub;
        }
        released_gil nogil; // pause() waits for the PVXS worker
        if (s)
            s->pause(paused);
    }

    // Any thread, without the lock: the loop drains what PVXS still holds
    // (the Disconnected of the close), then ends the stream after it.
    void context_closed() override
    {
        std::weak_ptr<subscription_state> weak = self;
        inbox->post([weak]() {
            if (auto state = weak.lock())
                state->drain_then_end();
        });
    }

    const std::string name;
    const std::shared_ptr<async_queue> queue;
    const std::shared_ptr<loop_inbox> inbox;
    // Set by PVXS (onInit) once the server has created the subscription.
    const std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<subscription_state> self;

private:
    std::shared_ptr<Subscription> current()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sub;
    }

    void drain_then_end()
    {
        while (!queue->ended()) {
            std::shared_ptr<Subscription> s = current();
            if (!s)
                break;
            bool final = false;
            py::object item = take_one_entry(*s, final);
            if (!item)
                break;
            queue->push(std::move(item));
        }
        queue->end(true);
    }

    std::mutex mutex;
    std::shared_ptr<Subscription> sub;  // guarded; null once released
    bool started = false;               // guarded
    bool paused_before_start = false;   // guarded
    bool cancelled = false;             // guarded
    bool finished = false;                 // guarded; PVXS ended it
};

void monitor_event::operator()(Subscription &) const
{
    // PVXS worker thread: no Python code runs here.
    //
    // Paced to the interpreter first: the worker takes the interpreter lock
    // and gives it back at once, so it goes on only once the loop's thread
    // lets the lock go (it does while it waits for events, and at every
    // switch interval).  Without that, a worker faster than the consumer
    // wakes for every update the server sends, and so does the loop: with
    // it, the updates that arrive meanwhile are read in one go, as they are
    // when the consumer runs on the worker itself.  Measured on a stream of
    // scalar updates: the process's CPU per update halves (about 30 to 15
    // µs) and the rate rises by a quarter.  Nothing is delivered under the
    // lock, and at exit (or on an interpreter without a global lock) the
    // pacing just does not happen.
    {
        python_scope pace;
    }
    std::weak_ptr<subscription_state> target = state;
    inbox->post([target]() {
        if (auto alive = target.lock())
            alive->pull();
    });
}

AsyncSubscription start_subscription(client_context &ctx, const std::string &name, monitor_options options)
{
    py::object loop = get_asyncio_module().attr("get_event_loop")();
    auto state = make_held<subscription_state>(name, loop);
    state->self = state;
    AsyncSubscription result{state};

    std::exception_ptr refused;
    if (const char *reason = refused_pv_name(name))
        refused = std::make_exception_ptr(name_refused(reason));
    else if (!ctx.members->add(state))
        refused = std::make_exception_ptr(closed_context_error());
    if (refused) {
        // The stream holds the reason, then ends.
        state->queue->push(client_error_instance(refused, ""));
        state->queue->end(true);
        return result;
    }

    std::weak_ptr<subscription_state> weak_state = state;
    std::weak_ptr<pvxs::client::Context> weak_ctx = ctx.pvxs;
    state->inbox->start_soon(loop, [weak_state, weak_ctx, options = std::move(options)]() {
        auto alive = weak_state.lock();
        if (!alive)
            return; // every Subscription object went before it started
        context_for_start pvxs(weak_ctx);
        if (pvxs)
            alive->start(*pvxs.ctx, options);
    });
    return result;
}

namespace {

// ---------------------------------------------------------------------------
// Discovery

/* One discover operation as Python sees it: the PVXS operation and the
 * queue its records go to, shared by every Discover object made for it.
 */
struct discover_state final : context_member {
    explicit discover_state(py::object loop)
        : queue(std::make_shared<async_queue>(loop)), inbox(loop_inbox::of(loop))
    {
    }

    ~discover_state() override
    {
        released_gil nogil; // the last reference cancels and waits for the worker
        std::shared_ptr<PVXSOperation> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = std::move(op);
        }
        last.reset();
    }

    // Loop's thread: the stream ends at once, then PVXS stops.
    bool cancel()
    {
        queue->end(false);
        std::shared_ptr<PVXSOperation> o = current();
        released_gil nogil;
        return o ? o->cancel() : false;
    }

    void context_closed() override
    {
        std::weak_ptr<discover_state> weak = self;
        inbox->post([weak]() {
            if (auto state = weak.lock())
                state->queue->end(true);
        });
    }

    std::shared_ptr<PVXSOperation> current()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return op;
    }

    void started(std::shared_ptr<PVXSOperation> running)
    {
        std::lock_guard<std::mutex> lock(mutex);
        op = std::move(running);
    }

    const std::shared_ptr<async_queue> queue;
    const std::shared_ptr<loop_inbox> inbox;
    std::weak_ptr<discover_state> self;

private:
    std::mutex mutex;
    std::shared_ptr<PVXSOperation> op; // guarded
};

/* PVXS discovery callback, called on a worker thread for every server that
 * appears or times out: hands a copy of the record to the loop.
 */
struct discovery_event {
    std::shared_ptr<loop_inbox> inbox;
    std::weak_ptr<discover_state> state;

    void operator()(const pvxs::client::Discovered &event) const
    {
        std::weak_ptr<discover_state> target = state;
        inbox->post([target, record = event]() {
            if (auto alive = target.lock())
                alive->queue->push(py::cast(record));
        });
    }
};

/* What Python's Discover wraps.  Copies (each __aiter__()) share the
 * operation and its queue.
 */
struct AsyncDiscover {
    std::shared_ptr<discover_state> state;

    py::object pop() const { return async_queue::next(state->queue); }
};

AsyncDiscover start_discover(client_context &ctx, bool do_ping)
{
    py::object loop = get_asyncio_module().attr("get_event_loop")();
    auto state = make_held<discover_state>(loop);
    state->self = state;
    if (!ctx.members->add(state)) {
        state->queue->end(true);
        return AsyncDiscover{state};
    }
    auto op = ctx.pvxs->discover(discovery_event{state->inbox, state}).pingAll(do_ping).exec();
    state->started(std::move(op));
    return AsyncDiscover{state};
}

} // namespace

namespace {

void register_context(py::module_ &m)
{
    py::class_<client_context>(m, "Context", "PVAccess protocol client")
        .def(py::init([]() { return client_context(pvxs::client::Context::fromEnv()); }),
             "Initialise a Context with settings from Config::fromEnv()", release_gil())
        .def("close", &client_context::close, "Disconnects any active clients and closes network connection",
             release_gil())
        .def(
            "get",
            [](client_context &ctx, const std::string &name) {
                // syncCancel(false) on every one-shot operation: an explicit
                // cancel still waits for the worker, but releasing a finished
                // operation does not (nothing needs that wait: the result
                // callback owns what it touches).
                return start_one_shot(ctx, name, [name](pvxs::client::Context &pvxs, result_callback done) {
                    return pvxs.get(name).syncCancel(false).result(std::move(done)).exec();
                });
            },
            "Constructs a GetBuilder for the operation and executes it, returning an asyncio.Future "
            "representing the future result of the operation")
        .def(
            "put",
            [](client_context &ctx, const std::string &name, py::object value) {
                // The value as it is now: later changes by the caller do not
                // reach the server.
                auto snapshot = pvxs_call_cpp_dtor_with_gil(get_deepcopy_module()(value));
                return start_one_shot(ctx, name, [name, snapshot](pvxs::client::Context &pvxs, result_callback done) {
                    return pvxs.put(name)
                        .syncCancel(false)
                        .build(put_value_builder{snapshot})
                        .result(std::move(done))
                        .exec();
                });
            },
            "Constructs a PutBuilder for the operation and executes it, returning an asyncio.Future "
            "representing the future result of the operation")
        .def(
            "rpc",
            [](client_context &ctx, const std::string &name, py::kwargs kwargs) {
                auto arguments = rpc_arguments(kwargs);
                return start_one_shot(ctx, name, [name, arguments](pvxs::client::Context &pvxs, result_callback done) {
                    auto builder = pvxs.rpc(name);
                    for (const auto &argument : arguments)
                        argument.add_to(builder);
                    return builder.syncCancel(false).result(std::move(done)).exec();
                });
            },
            "Constructs an RPCBuilder for the operation and executes it, returning an asyncio.Future "
            "representing the future result of the operation")
        .def(
            "list",
            [](client_context &ctx, const std::string &server) {
                return start_one_shot(ctx, "server", [server](pvxs::client::Context &pvxs, result_callback done) {
                    const std::string op("channels");
                    return pvxs.rpc("server")
                        .syncCancel(false)
                        .server(server)
                        .arg("op", &op, pvxs::StoreType::String)
                        .result(std::move(done))
                        .exec();
                });
            },
            "Constructs an RPCBuilder for the list channels operation and executes it, returning an "
            "asyncio.Future representing the future result of the operation")
        .def(
            "discover", [](client_context &ctx, bool do_ping) { return start_discover(ctx, do_ping); },
            py::arg("do_ping") = true,
            "Constructs a DiscoverBuilder for the operation and executes it, returning an asyncio.Future that "
            "can be awaited (with a timeout) or cancelled. It will never return a result, rather the discover "
            "results will arrive via the provided callback function.")
        .def(
            "monitor",
            [](client_context &ctx, const std::string &pv_name, bool mask_connected, bool mask_disconnected) {
                return start_subscription(ctx, pv_name, [=](pvxs::client::MonitorBuilder &builder) {
                    builder.maskConnected(mask_connected).maskDisconnected(mask_disconnected);
                });
            },
            py::arg("pv_name"), py::arg("mask_connected") = true, py::arg("mask_disconnected") = false,
            "Constructs a MonitorBuilder for the operation and executes it, returning an "
            "kelvane.client.Subscription object that can be iterated with an async for loop or cancelled.");
}

} // namespace

void create_submodule_client(py::module_ &m)
{
    using pvxs::client::Discovered;

    m.doc() = "PVAccess Client API";

    // Local translators are tried newest first: Finished (a kind of
    // Disconnect in PVXS) is registered after Disconnected so that it wins.
    PVXSExc_RemoteError.store(
        py::register_local_exception<pvxs::client::RemoteError>(m, "RemoteError", PyExc_RuntimeError));
    PVXSExc_Connected.store(
        py::register_local_exception<pvxs::client::Connected>(m, "Connected", PyExc_RuntimeError));
    PVXSExc_Disconnected.store(
        py::register_local_exception<pvxs::client::Disconnect>(m, "Disconnected", PyExc_RuntimeError));
    PVXSExc_Finished.store(
        py::register_local_exception<pvxs::client::Finished>(m, "Finished", PVXSExc_Disconnected.get()));

    py::native_enum<Discovered::event_t>(m, "EventTypeEnum", "enum.IntEnum", "")
        .value("Online", Discovered::Online)
        .value("Timeout", Discovered::Timeout)
        .finalize();

    py::class_<Discovered>(m, "Discovered", "")
        .def_readonly("event", &Discovered::event)
        .def_readonly("peerVersion", &Discovered::peerVersion)
        .def_readonly("peer", &Discovered::peer)
        .def_readonly("proto", &Discovered::proto)
        .def_readonly("server", &Discovered::server);

    // Cancelling, pausing, closing and destroying wait for a PVXS worker to
    // finish what it is doing, which may need the interpreter lock: those
    // calls run with the lock released (release_gil, or released_gil in the
    // destructors of the objects behind Subscription, Discover and Context).

    py::class_<PVXSOperation, py::smart_holder>(m, "Operation", "Represents the in-progress network transaction",
                                                py::release_gil_before_calling_cpp_dtor())
        .def("name", [](PVXSOperation &op) { return op.name(); }, "Operation name")
        .def("cancel", [](PVXSOperation &op) { return op.cancel(); }, "Cancels a in-progress network transaction",
             release_gil());

    py::class_<AsyncSubscription, py::smart_holder>(m, "Subscription", "Represents the active event subscription")
        .def("name", [](AsyncSubscription &s) { return s.state->name; }, "Operation name")
        .def("cancel", [](AsyncSubscription &s) { return s.state->cancel(); }, "Cancels an active event subscription")
        .def("pause", [](AsyncSubscription &s) { s.state->pause(true); }, "Pauses an active event subscription")
        .def("resume", [](AsyncSubscription &s) { s.state->pause(false); }, "Resumes an active event subscription")
        .def("pop", [](AsyncSubscription &s) { return s.state->pop(); }, "Get updated Value from subscription queue")
        .def("get", [](AsyncSubscription &s) { return s.state->pop(); },
             "Get updated Value from subscription queue (alias for pop())")
        .def("__aiter__", [](const AsyncSubscription &s) { return AsyncSubscription(s); })
        .def("__anext__", [](AsyncSubscription &s) { return s.state->pop(); });

    py::class_<AsyncDiscover, py::smart_holder>(m, "Discover", "Represents the active discover operation")
        .def("name", [](AsyncDiscover &d) { return std::string(d.state->current() ? d.state->current()->name() : std::string()); }, "Operation name")
        .def("cancel", [](AsyncDiscover &d) { return d.state->cancel(); }, "Cancels an active event subscription")
        .def("pop", &AsyncDiscover::pop, "Get updated Value from subscription queue")
        .def("get", &AsyncDiscover::pop, "Get updated Value from subscription queue (alias for pop())")
        .def("__aiter__", [](const AsyncDiscover &d) { return AsyncDiscover(d); })
        .def("__anext__", &AsyncDiscover::pop);

    register_context(m);
    register_async_queue();
    // The done callback of one-shot futures: scope-less and local, only ever
    // handed to asyncio (a class instance is cheaper to make than a function).
    py::class_<one_shot_done>(py::handle(), "OneShotDone", py::module_local())
        .def("__call__", &one_shot_done::operator());

    // Additions to the core client: settings given in code, then channels.
    register_client_config(m);
    register_channels(m);
}

} // namespace kelvane
