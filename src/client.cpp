/* Client side: the cached lookups shared by the whole module, then the
 * client submodule.
 *
 * PVXS runs every client operation on its own worker threads and calls our
 * callbacks there.  None of those callbacks completes a future or fills a
 * queue itself: each takes the interpreter lock just long enough to schedule
 * a small call on the caller's event loop (loop.call_soon_threadsafe), and
 * that call does the work on the loop's thread.  Calls that may wait for a
 * PVXS worker (cancel, close, destruction) give the interpreter lock up
 * first, because the worker may be waiting for it inside one of our
 * callbacks.
 */
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <pvxs/client.h>
#include <pvxs/data.h>

#include "bridge.h"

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
using held_object = std::shared_ptr<py::object>;

/* Hands `call` to the event loop from any thread.  The interpreter lock must
 * be held.  Raises (error_already_set) when the loop is closed.
 */
void call_soon_threadsafe(const py::object &loop, const py::object &call)
{
    loop.attr("call_soon_threadsafe")(call);
}

/* The one diagnostic line of the client callbacks, on sys.stdout.  Writing it
 * must not cost the outcome it describes: a stdout that fails (closed, or a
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

// ---------------------------------------------------------------------------
// Future bridge: one-shot operations (get, put, rpc, list)

// Completion of a future with a value, run by the event loop on its thread.
py::cpp_function value_completion(py::object future, pvxs::Value value)
{
    return py::cpp_function([future = std::move(future), value = std::move(value)]() {
        // Loop's thread, with the interpreter lock (an asyncio callback).
        if (future.attr("done")().cast<bool>())
            return; // cancelled or completed meanwhile: drop the value
        future.attr("set_result")(py::cast(value));
    });
}

// Completion of a future with an exception instance, on the loop's thread.
py::cpp_function error_completion(py::object future, py::object exc)
{
    return py::cpp_function([future = std::move(future), exc = std::move(exc)]() {
        // Loop's thread, with the interpreter lock (an asyncio callback).
        if (future.attr("done")().cast<bool>())
            return;
        future.attr("set_exception")(exc);
    });
}

/* A Python exception on its way through PVXS.  PVXS keeps the exception
 * of a failed value builder in the operation's result and frees it on its
 * worker, possibly at exit: so the exception instance is held through the
 * shared holder, whose release passes the exit gate.
 */
struct python_error : std::runtime_error {
    held_object exc;
    explicit python_error(const py::error_already_set &err)
        : std::runtime_error(err.what()), exc(pvxs_call_cpp_dtor_with_gil(err.value()))
    {
    }
};

/* PVXS result callback of a one-shot operation.  PVXS calls it once, on a
 * worker thread, and owns it from exec() on; the holders release loop and
 * future under the interpreter lock wherever PVXS drops the last copy.
 */
struct result_handler {
    held_object loop;
    held_object future;

    void operator()(pvxs::client::Result &&result) const
    {
        // PVXS worker thread.  At exit no thread may take the interpreter
        // lock any more, and nobody is left to await the future.
        python_scope python;
        if (!python)
            return;
        try {
            deliver(result);
        } catch (std::exception &) {
            // Scheduling failed twice (the loop is closed): nobody can be
            // told any more, so the outcome is dropped.
        }
    }

private:
    void deliver(pvxs::client::Result &result) const
    {
        py::object ev_loop = *loop;
        py::object fut = *future;
        try {
            pvxs::Value value = result();
            call_soon_threadsafe(ev_loop, value_completion(fut, std::move(value)));
        } catch (pvxs::client::RemoteError &e) {
            call_soon_threadsafe(ev_loop, error_completion(fut, PVXSExc_RemoteError.get()(e.what())));
        } catch (python_error &e) {
            // Raised by Python code that PVXS ran for this operation (the put
            // value builder): the future raises that very exception.
            call_soon_threadsafe(ev_loop, error_completion(fut, *e.exc));
        } catch (py::error_already_set &e) {
            // The scheduling attempt above failed (a closed loop): try once
            // more with that error.
            call_soon_threadsafe(ev_loop, error_completion(fut, e.value()));
        } catch (std::exception &e) {
            py::object exc = get_builtins_RuntimeError()(e.what());
            print_unexpected("Unexpected C++ exception thrown in result handler:", e.what());
            call_soon_threadsafe(ev_loop, error_completion(fut, exc));
        }
    }
};

result_handler pvxs_result_handler(py::object loop, py::object future)
{
    return result_handler{pvxs_call_cpp_dtor_with_gil(std::move(loop)),
                          pvxs_call_cpp_dtor_with_gil(std::move(future))};
}

/* The done callback attached to an operation's future: cancelling the future
 * cancels the PVXS operation.  Runs on the loop's thread.
 */
template <typename Op>
py::cpp_function py_future_done_handler(std::shared_ptr<Op> op)
{
    py::object py_op = py::cast(std::move(op));
    return py::cpp_function([py_op = std::move(py_op)](py::object future) {
        // Through the Python method, so that the cancel runs without the
        // interpreter lock.
        if (future.attr("cancelled")().cast<bool>())
            py_op.attr("cancel")();
    });
}

/* The frame every one-shot operation shares: a future on the current event
 * loop, the operation started by `start` with a result callback that
 * completes that future, and the done callback that cancels it.  On the
 * calling thread, with the interpreter lock held throughout.
 *
 * `start` builds its operation with syncCancel(false): an explicit cancel()
 * still waits for the PVXS worker, but dropping an operation no longer
 * does.  Nothing needs that wait (the result handler owns what it touches
 * and the completion call checks the future), and it cost every operation a
 * blocking round trip to the worker on the loop's thread: about 4x the CPU
 * per get under load.
 */
template <typename Start>
py::object run_with_future(Start &&start)
{
    py::object loop = get_asyncio_module().attr("get_event_loop")();
    py::object future = loop.attr("create_future")();
    std::shared_ptr<PVXSOperation> op = start(pvxs_result_handler(loop, future));
    future.attr("add_done_callback")(py_future_done_handler(std::move(op)));
    return future;
}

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

/* Adds the keyword arguments of rpc() to the request, typed by their Python
 * type: int (bool included), then float, then text.  A value that does not
 * convert raises pybind11's cast error before anything is sent.
 */
void add_rpc_arguments(pvxs::client::RPCBuilder &builder, const py::kwargs &kwargs)
{
    for (auto item : kwargs) {
        const std::string key = item.first.cast<std::string>();
        py::handle value = item.second;
        if (py::isinstance<py::int_>(value)) {
            const int64_t number = value.cast<int64_t>();
            builder.arg(key, &number, pvxs::StoreType::Integer);
        } else if (py::isinstance<py::float_>(value)) {
            const double number = value.cast<double>();
            builder.arg(key, &number, pvxs::StoreType::Real);
        } else {
            const std::string text = value.cast<std::string>();
            builder.arg(key, &text, pvxs::StoreType::String);
        }
    }
}

// ---------------------------------------------------------------------------
// Subscriptions

/* The queue item for an error or state change that PVXS reports through a
 * subscription: an instance of the matching exception class, made with the
 * PVXS message.  The interpreter lock must be held.
 */
py::object subscription_event_item(const std::exception_ptr &error)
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
    } catch (std::exception &e) {
        print_unexpected("Unexpected C++ exception thrown in monitor callback:", e.what());
        return get_builtins_RuntimeError()(e.what());
    }
}

/* Takes one entry out of the PVXS subscription queue and turns it into a
 * Python queue item; a null object when PVXS's queue is empty.  With the
 * interpreter lock held.
 */
py::object take_one_entry(Subscription &sub)
{
    pvxs::Value value;
    std::exception_ptr error;
    try {
        value = sub.pop(); // only PVXS's queue mutex: never waits for a worker
    } catch (std::exception &) {
        error = std::current_exception();
    }
    if (error)
        return subscription_event_item(error);
    if (!value.valid())
        return py::object();
    return py::cast(std::move(value));
}

/* Where the pull calls find the PVXS subscription: a weak reference to the
 * one that exec() returned, filled once right after exec().  Weak, so that
 * a pull still waiting in the loop keeps nothing alive.
 */
struct subscription_link {
    std::weak_ptr<Subscription> sub;
    std::atomic<bool> ready{false};

    void set(const std::shared_ptr<Subscription> &s)
    {
        sub = s;
        ready.store(true, std::memory_order_release);
    }
    std::weak_ptr<Subscription> get() const
    {
        if (!ready.load(std::memory_order_acquire))
            return {};
        return sub;
    }
};

/* A strong reference that is released without the interpreter lock, on
 * every path out of its scope.  For references that may turn out to be the
 * last one: releasing the last reference to a PVXS subscription cancels it
 * synchronously, waiting for a worker that may be waiting for the lock.
 */
template <typename T>
struct released_without_gil {
    std::shared_ptr<T> ptr;
    ~released_without_gil()
    {
        released_gil nogil; // Python thread: let a waiting worker finish
        ptr.reset();
    }
};

/* The call the event callback schedules on the loop: take one entry out of
 * PVXS and put it into the asyncio queue, both on the loop's thread.
 *
 * Every PVXS pop() of a subscription thus happens on the loop's thread,
 * each immediately followed by its put_nowait, whether it comes from here
 * or from Subscription.pop(): the asyncio queue receives the entries in
 * the order PVXS produced them.  When PVXS's queue is already empty (a
 * pop() emptied it first) nothing is queued.
 */
py::cpp_function subscription_pull(py::object queue, std::shared_ptr<subscription_link> link)
{
    return py::cpp_function([queue = std::move(queue), link = std::move(link)]() {
        // Loop's thread, with the interpreter lock (an asyncio callback).
        py::object item;
        {
            released_without_gil<Subscription> sub{link->get().lock()};
            if (!sub.ptr)
                return; // every Subscription object is gone: nobody reads the queue
            item = take_one_entry(*sub.ptr);
        }
        if (item)
            queue.attr("put_nowait")(item);
    });
}

/* PVXS event callback of a subscription: PVXS calls it on a worker thread
 * each time its subscription queue becomes non-empty.  It only schedules a
 * pull on the event loop.  The holders release loop and queue under the
 * interpreter lock when PVXS drops the callback.
 */
struct monitor_event {
    held_object loop;
    held_object queue;
    std::shared_ptr<subscription_link> link;

    void operator()(Subscription &) const
    {
        // PVXS worker thread.  Nothing to schedule at exit, and the lock may
        // not be taken then.
        python_scope python;
        if (!python)
            return;
        try {
            call_soon_threadsafe(*loop, subscription_pull(*queue, link));
        } catch (std::exception &) {
            // The loop is closed: nobody will read the queue.  The entry stays
            // in PVXS and the worker carries on.
        }
    }
};

/* What Python's Subscription wraps: the running PVXS subscription and the
 * asyncio queue that receives its updates.  Copies share both.
 */
struct AsyncSubscription {
    std::shared_ptr<Subscription> sub;
    held_object queue;

    // Loop's thread: moves one more entry from PVXS into the queue, then
    // returns the awaitable of the queue's oldest item.
    py::object pop()
    {
        py::object q = *queue;
        py::object item = take_one_entry(*sub);
        if (item)
            q.attr("put_nowait")(item);
        return q.attr("get")();
    }
};

// ---------------------------------------------------------------------------
// Discovery

/* PVXS discovery callback, called on a worker thread for every server that
 * appears or times out: schedules the queueing of a copy of the record on
 * the loop.
 */
struct discovery_event {
    held_object loop;
    held_object queue;

    void operator()(const pvxs::client::Discovered &event) const
    {
        // PVXS worker thread; skipped at exit.
        python_scope python;
        if (!python)
            return;
        try {
            py::object q = *queue;
            call_soon_threadsafe(*loop, py::cpp_function([q, record = event]() {
                                     // Loop's thread, with the interpreter lock.
                                     q.attr("put_nowait")(py::cast(record));
                                 }));
        } catch (std::exception &) {
            // The loop is closed: the record is dropped, the worker carries on.
        }
    }
};

/* What Python's Discover wraps: the running discover operation and the queue
 * that receives its records.  Copies share both.
 */
struct AsyncDiscover {
    std::shared_ptr<PVXSOperation> op;
    held_object queue;

    py::object pop() const { return (*queue).attr("get")(); }
};

} // namespace

void create_submodule_client(py::module_ &m)
{
    using pvxs::client::Context;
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

    // Cancelling, pausing, closing and destroying the objects below wait for
    // a PVXS worker to finish any callback in progress, and those callbacks
    // take the interpreter lock: on the calling Python thread these run with
    // the lock released (call guards, and release before the destructor).
    py::class_<PVXSOperation, py::smart_holder>(m, "Operation", "Represents the in-progress network transaction",
                                                py::release_gil_before_calling_cpp_dtor())
        .def("name", [](PVXSOperation &op) { return op.name(); }, "Operation name")
        .def("cancel", [](PVXSOperation &op) { return op.cancel(); }, "Cancels a in-progress network transaction",
             release_gil());

    py::class_<AsyncSubscription, py::smart_holder>(m, "Subscription", "Represents the active event subscription",
                                                    py::release_gil_before_calling_cpp_dtor())
        .def("name", [](AsyncSubscription &s) { return std::string(s.sub->name()); }, "Operation name")
        .def("cancel", [](AsyncSubscription &s) { return s.sub->cancel(); }, "Cancels an active event subscription",
             release_gil())
        .def("pause", [](AsyncSubscription &s) { s.sub->pause(true); }, "Pauses an active event subscription",
             release_gil())
        .def("resume", [](AsyncSubscription &s) { s.sub->pause(false); }, "Resumes an active event subscription",
             release_gil())
        .def("pop", &AsyncSubscription::pop, "Get updated Value from subscription queue")
        .def("get", &AsyncSubscription::pop, "Get updated Value from subscription queue (alias for pop())")
        .def("__aiter__", [](const AsyncSubscription &s) { return AsyncSubscription(s); })
        .def("__anext__", &AsyncSubscription::pop);

    py::class_<AsyncDiscover, py::smart_holder>(m, "Discover", "Represents the active discover operation",
                                                py::release_gil_before_calling_cpp_dtor())
        .def("name", [](AsyncDiscover &d) { return std::string(d.op->name()); }, "Operation name")
        .def("cancel", [](AsyncDiscover &d) { return d.op->cancel(); }, "Cancels an active event subscription",
             release_gil())
        .def("pop", &AsyncDiscover::pop, "Get updated Value from subscription queue")
        .def("get", &AsyncDiscover::pop, "Get updated Value from subscription queue (alias for pop())")
        .def("__aiter__", [](const AsyncDiscover &d) { return AsyncDiscover(d); })
        .def("__anext__", &AsyncDiscover::pop);

    py::class_<Context>(m, "Context", "PVAccess protocol client", py::release_gil_before_calling_cpp_dtor())
        .def(py::init([]() { return Context::fromEnv(); }),
             "Initialise a Context with settings from Config::fromEnv()",
             release_gil())
        .def("close", &Context::close, "Disconnects any active clients and closes network connection",
             release_gil())
        .def(
            "get",
            [](Context &ctx, const std::string &name) {
                return run_with_future([&](result_handler done) {
                    return ctx.get(name).syncCancel(false).result(std::move(done)).exec();
                });
            },
            "Constructs a GetBuilder for the operation and executes it, returning an asyncio.Future "
            "representing the future result of the operation")
        .def(
            "put",
            [](Context &ctx, const std::string &name, py::object value) {
                return run_with_future([&](result_handler done) {
                    // The value as it is now: later changes by the caller
                    // do not reach the server.
                    auto snapshot = pvxs_call_cpp_dtor_with_gil(get_deepcopy_module()(value));
                    return ctx.put(name)
                        .syncCancel(false)
                        .build(put_value_builder{std::move(snapshot)})
                        .result(std::move(done))
                        .exec();
                });
            },
            "Constructs a PutBuilder for the operation and executes it, returning an asyncio.Future "
            "representing the future result of the operation")
        .def(
            "rpc",
            [](Context &ctx, const std::string &name, py::kwargs kwargs) {
                return run_with_future([&](result_handler done) {
                    auto builder = ctx.rpc(name);
                    add_rpc_arguments(builder, kwargs);
                    return builder.syncCancel(false).result(std::move(done)).exec();
                });
            },
            "Constructs an RPCBuilder for the operation and executes it, returning an asyncio.Future "
            "representing the future result of the operation")
        .def(
            "list",
            [](Context &ctx, const std::string &server) {
                return run_with_future([&](result_handler done) {
                    const std::string op("channels");
                    return ctx.rpc("server")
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
            "discover",
            [](Context &ctx, bool do_ping) {
                py::object loop = get_asyncio_module().attr("get_event_loop")();
                py::object queue = get_asyncio_module().attr("Queue")();
                discovery_event callback{pvxs_call_cpp_dtor_with_gil(loop), pvxs_call_cpp_dtor_with_gil(queue)};
                auto op = ctx.discover(std::move(callback)).pingAll(do_ping).exec();
                return AsyncDiscover{std::move(op), pvxs_call_cpp_dtor_with_gil(queue)};
            },
            py::arg("do_ping") = true,
            "Constructs a DiscoverBuilder for the operation and executes it, returning an asyncio.Future that "
            "can be awaited (with a timeout) or cancelled. It will never return a result, rather the discover "
            "results will arrive via the provided callback function.")
        .def(
            "monitor",
            [](Context &ctx, const std::string &pv_name, bool mask_connected, bool mask_disconnected) {
                py::object loop = get_asyncio_module().attr("get_event_loop")();
                py::object queue = get_asyncio_module().attr("Queue")();
                auto link = std::make_shared<subscription_link>();
                monitor_event callback{pvxs_call_cpp_dtor_with_gil(loop), pvxs_call_cpp_dtor_with_gil(queue), link};
                auto sub = ctx.monitor(pv_name)
                               .maskConnected(mask_connected)
                               .maskDisconnected(mask_disconnected)
                               .event(std::move(callback))
                               .exec();
                link->set(sub);
                return AsyncSubscription{std::move(sub), pvxs_call_cpp_dtor_with_gil(queue)};
            },
            py::arg("pv_name"), py::arg("mask_connected") = true, py::arg("mask_disconnected") = false,
            "Constructs a MonitorBuilder for the operation and executes it, returning an "
            "kelvane.client.Subscription object that can be iterated with an async for loop or cancelled.");

}

} // namespace kelvane
