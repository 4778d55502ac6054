/* Server side: PVs published by a PVXS server, and Python callables that
 * answer the PUT and RPC requests made on them.
 *
 * PVXS calls the operation handlers on its server worker thread.  The
 * handler takes the interpreter lock for as long as it touches Python
 * objects; every call that may wait for that worker, directly or through a
 * PVXS lock the worker holds (all of Server, and the SharedPV calls that
 * take the PV's lock), gives the lock up first.
 *
 * Each request reaches Python as an AnsweringExecOp (answering_op.h), so
 * that none is left unanswered, and every source a Server serves goes
 * through the guard of guarded_source.h.
 */
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <pvxs/data.h>
#include <pvxs/server.h>
#include <pvxs/sharedpv.h>
#include <pvxs/source.h>

#include <pybind11/stl.h>

#include "answering_op.h"
#include "bridge.h"
#include "initialised.h"
#include "guarded_source.h"
#include "op_handler.h"
#include "server_handle.h"
#include "server_units.h"
#include "shared_pv_handle.h"

namespace kelvane {

using pvxs::Value;
using pvxs::server::ExecOp;
using pvxs::server::Server;
using pvxs::server::SharedPV;
using pvxs::server::StaticSource;

using op_handler_t = std::function<void(SharedPV &, std::unique_ptr<ExecOp> &&, Value &&)>;

namespace {

// Sent to a client whose request arrives while Python is shutting down, when
// the callable that would have answered it can no longer be called.
constexpr const char *finalizing_reply = "Python interpreter is shutting down";

/* "TypeName: message" for a Python exception raised by a handler callable.
 * The class name is given without its module, as a client sees it.
 */
std::string error_reply_text(py::error_already_set &err)
{
    std::ostringstream text;
    if (err.type())
        text << py::str(err.type().attr("__name__")).cast<std::string>();
    else
        text << "Exception";
    text << ": ";
    if (err.value())
        text << py::str(err.value()).cast<std::string>();
    else
        text << err.what();
    return text.str();
}

} // namespace

void answer_with_exception(py::handle op, py::error_already_set &err, const std::string &name)
{
    // The callable's exception becomes the error reply; when even that
    // fails, it goes to the unraisable hook instead.
    try {
        auto text = error_reply_text(err);
        op.cast<ExecOp &>().error(text);
    } catch (...) {
        err.discard_as_unraisable(name.c_str());
    }
}

void note_handler_returned(py::handle op)
{
    // With only the caller's reference left, no other thread can take one:
    // the count is exact here.
    if (Py_REFCNT(op.ptr()) == 1)
        static_cast<AnsweringExecOp &>(op.cast<ExecOp &>()).handler_returned();
}

namespace {

/* The operation handler installed by SharedPV.onPut and SharedPV.onRPC.
 *
 * Copies share one holder of the callable (and of the event loop a
 * coroutine it returns runs on), so PVXS may copy the handler freely
 * without touching a Python reference count.
 */
struct python_op_handler_fn {
    std::shared_ptr<py::function> callable;
    std::shared_ptr<py::object> loop; // None when no loop ran at installation
    std::string name;                 // labels a failure that cannot reach the client
    std::shared_ptr<PVSettings> settings; // of the PV it was installed on, for `pv`

    void operator()(SharedPV &pv, std::unique_ptr<ExecOp> &&op, Value &&value) const
    {
        // PVXS worker thread.  Admission through the exit gate holds
        // interpreter shutdown back until we are out of Python again.
        python_scope python;
        if (!python) {
            // Interpreter shutting down: the lock must not be taken now, so
            // the callable cannot run.  Answering needs no Python, so the
            // client is not left waiting.
            op->error(finalizing_reply);
            return;
        }

        // From here the request belongs to the Python object; it is dropped
        // last of our references (after the callable), and destroyed with it
        // if the callable kept no reference: unanswered, it answers with an
        // error then.
        py::object pyop = py::cast(std::unique_ptr<ExecOp>(std::make_unique<AnsweringExecOp>(std::move(op))));
        py::function fn = *callable;

        try {
            py::object pyvalue = py::cast(std::move(value));
            py::object pypv = py::cast(SharedPVHandle(pv, settings));
            py::object result = fn(pypv, pyop, pyvalue);
            schedule_coroutine_result(result, pyop, *loop, name);
        } catch (py::error_already_set &err) {
            answer_with_exception(pyop, err, name);
        }
        note_handler_returned(pyop);
    }
};

/* Wrap a Python callable as a PVXS PUT/RPC handler; `method` is the
 * installing method, for the error of a coroutine function that cannot run.
 * The interpreter lock must be held (the callable moves into the shared
 * holder).
 */
op_handler_t python_op_handler(const SharedPVHandle &pv, py::function callable, std::string name,
                               const char *method)
{
    py::object loop = running_event_loop();
    check_coroutine_handler(callable, loop, method);
    return python_op_handler_fn{pvxs_call_cpp_dtor_with_gil(std::move(callable)),
                                pvxs_call_cpp_dtor_with_gil(std::move(loop)), std::move(name), pv.settings};
}

void define_execop(py::class_<ExecOp> &cls)
{
    cls.def("reply", py::overload_cast<>(&ExecOp::reply), "Issue a reply without data")
        .def("reply", [](ExecOp &op, ValueRef value) { op.reply(*value); }, "Issue a reply with data")
        .def("error", &ExecOp::error, "Indicate the request has resulted in an error");
}

void define_static_source(py::class_<StaticSource> &cls)
{
    cls.def(py::init([]() { return StaticSource::build(); }), "Initialise empty StaticSource")
        .def(py::init(&static_source_from),
             "Initialise StaticSource with a dictionary of {'name': SharedPV}")
        .def(
            "add",
            [](StaticSource &self, const std::string &name, const SharedPVHandle &pv) -> StaticSource & {
                return self.add(name, pv.pv);
            },
            "Add SharedPV by name")
        // PVXS closes the removed PV, which waits for the worker of every
        // server that serves it (a worker that may wait for the interpreter
        // lock in a handler): without the lock.
        .def("remove", &StaticSource::remove, "Remove SharedPV by name", release_gil())
        .def(
            "list",
            [](const StaticSource &self) {
                std::map<std::string, SharedPVHandle> pvs;
                for (auto &entry : self.list())
                    pvs.emplace(entry.first, SharedPVHandle(entry.second));
                return pvs;
            },
            "Returns dictionary of {'name': SharedPV}");
}

} // namespace

StaticSource static_source_from(const std::map<std::string, SharedPVHandle> &pvs)
{
    auto source = StaticSource::build();
    for (const auto &entry : pvs)
        source.add(entry.first, entry.second.pv);
    return source;
}

SharedPV opened_from_value(SharedPV pv, const pvxs::TypeDef &nt, const Value &initial)
{
    // The PV gets the definition's type, with the content copied from
    // `initial` (which stays the caller's own).
    auto value = nt.create();
    value.assign(initial);
    pv.open(value);
    return pv;
}

SharedPV opened_from_dict(SharedPV pv, const pvxs::TypeDef &nt, const py::dict &initial)
{
    // Filled through Value.assign, so a dictionary sets fields exactly as it
    // does anywhere else; its errors propagate before the PV is opened.
    py::object value = py::cast(nt.create());
    value.attr("assign")(initial);
    pv.open(value.cast<const Value &>());
    return pv;
}

namespace {

void define_shared_pv(py::class_<SharedPVHandle> &cls)
{
    cls.def(py::init([]() { return SharedPVHandle(SharedPV::buildMailbox()); }), "Initialise writable SharedPV")
        .def(py::init([](TypeDefRef nt, ValueRef initial) {
                 return SharedPVHandle(opened_from_value(SharedPV::buildMailbox(), *nt, *initial));
             }),
             py::arg("nt"), py::arg("initial"), "Provide data type and initialise SharedPV from Value")
        .def(py::init([](TypeDefRef nt, const py::dict &initial) {
                 return SharedPVHandle(opened_from_dict(SharedPV::buildMailbox(), *nt, initial));
             }),
             py::arg("nt"), py::arg("initial"),
             "Provide data type and initialise SharedPV from python dictionary")
        // PVXS takes the PV's lock on the server worker, and while holding it
        // may need the interpreter lock (to drop the last copy of a replaced
        // handler); open() and close() also wait for the worker itself.  So
        // no call that takes the PV's lock holds the interpreter lock.
        .def(
            "open", [](SharedPVHandle &self, ValueRef initial) { self.pv.open(*initial); },
            "Infer data type from initial value to SharedPV", release_gil())
        .def(
            "close", [](SharedPVHandle &self) { self.pv.close(); }, "Disconnects any active clients of SharedPV",
            release_gil())
        .def(
            "post", [](SharedPVHandle &self, ValueRef value) { self.post(*value); },
            "Update the cached value of SharedPV", release_gil())
        .def(
            "onPut",
            [](SharedPVHandle &self, py::function callable) {
                auto handler =
                    python_op_handler(self, std::move(callable), "kelvane SharedPV onPut callback", "onPut");
                released_gil unlocked; // Python thread: see above
                self.pv.onPut(std::move(handler));
            },
            "Install a custom callback function for PUT operations on this PV.")
        .def(
            "onRPC",
            [](SharedPVHandle &self, py::function callable) {
                auto handler =
                    python_op_handler(self, std::move(callable), "kelvane SharedPV onRPC callback", "onRPC");
                released_gil unlocked; // Python thread: see above
                self.pv.onRPC(std::move(handler));
            },
            "Install a custom callback function for RPC operations on this PV.");
}

// The calls that would stop or block a server's worker from itself.
constexpr const char *stop_call = "Server.stop()";
constexpr const char *run_call = "Server.run()";

void define_server(py::class_<ServerHandle> &cls)
{
    // Every call below runs with the interpreter lock released: starting,
    // stopping and destroying a server wait for its worker threads, which
    // take the lock in the PUT/RPC handlers.  Arguments and results are
    // converted with the lock held.
    cls.def(py::init([]() { return ServerHandle(Server::fromEnv()); }),
             "Initialise a Server with settings from Config::fromEnv()", release_gil())
        .def(py::init([](const std::map<std::string, SharedPVHandle> &provider) {
                 // Only PVXS handles are used here: the mapping was converted
                 // before the lock was given up.
                 auto source = static_source_from(provider);
                 ServerHandle server(Server::fromEnv());
                 server.add_source("StaticSource", source.source(), 0);
                 return server;
             }),
             py::arg("provider"), "Initialize a Server with dictionary of SharedPVs", release_gil())
        .def(
            "listSource", [](ServerHandle &self) { return self.server().listSource(); },
            "Return list[tuple] with source names and priority ranking", release_gil())
        .def(
            "start",
            [](ServerHandle &self) -> ServerHandle & {
                self.server().start();
                return self;
            },
            "Start the Server", release_gil())
        .def(
            "stop",
            [](ServerHandle &self) -> ServerHandle & {
                self.refuse_on_own_worker(stop_call);
                self.server().stop();
                return self;
            },
            "Stop the Server", release_gil())
        .def(
            "run",
            [](ServerHandle &self) -> ServerHandle & {
                self.refuse_on_own_worker(run_call);
                self.server().run();
                return self;
            },
            "Start the Server and block the calling thread until interrupt(), or until SIGINT is "
            "received (handled by pvxs installed SIGINT handler)",
            release_gil())
        .def(
            "interrupt",
            [](ServerHandle &self) -> ServerHandle & {
                self.server().interrupt();
                return self;
            },
            "Queue a request to unblock run()", release_gil())
        .def(
            "__enter__",
            [](ServerHandle &self) -> ServerHandle {
                self.server().start();
                return self;
            },
            release_gil())
        // The arguments are taken by reference so that no Python reference
        // is copied or dropped while the lock is released.
        .def(
            "__exit__",
            [](ServerHandle &self, const py::object &, const py::object &, const py::object &) {
                self.refuse_on_own_worker(stop_call);
                self.server().stop();
            },
            release_gil());
}

} // namespace

/* PVXS runs every handler of a server on the server's one worker.  Stopping
 * the server there tears down, on that worker, the connection whose request
 * is running (its client is never answered), and run() there blocks the
 * worker for good: both are refused.
 */
void ServerHandle::refuse_on_own_worker(const char *call) const
{
    if (worker_->is_this_thread())
        throw std::runtime_error(std::string(call) +
                                 " called from a handler of this server: it would stop or block the "
                                 "worker that runs the handler; answer the request, then stop the "
                                 "server from another thread");
}

/* The last handle on a server destroys it, which waits for its worker:
 * without the interpreter lock, since the worker takes it in handlers.  On
 * the server's own worker (a handler dropped the last handle) PVXS would
 * join the worker from itself, so the handle goes to a thread of its own,
 * which waits for the handler to return.
 */
ServerHandle::~ServerHandle()
{
    if (worker_ && worker_->is_this_thread()) {
        std::thread([server = std::move(server_)]() mutable { server = Server(); }).detach();
        return;
    }
    released_gil unlocked;
    server_ = Server();
}

void create_submodule_server(py::module_ &m)
{
    m.doc() = "PVAccess Server API";

    // The classes are registered in this order; their members are defined
    // once all four exist, so that signatures name SharedPV rather than its
    // C++ type.
    py::class_<ExecOp> execop(m, "ExecOp", "Handle for server-side operation on a PV.");
    py::class_<StaticSource> static_source(m, "StaticSource", "Associate SharedPV instances with a name");
    py::class_<SharedPVHandle> shared_pv(m, "SharedPV",
                                         "Process variable (PV) data that can be accessed via Server");
    // Destroying a server waits for its workers: ServerHandle gives the
    // interpreter lock up for it.
    py::class_<ServerHandle> server(m, "Server", "PVAccess protocol server");

    define_execop(execop);
    define_static_source(static_source);
    define_shared_pv(shared_pv);
    define_server(server);

    // Additions to the core API, each in a unit of its own.
    register_peer(m);
    register_pv_lifecycle(m);
    register_server_sources(m);
    register_server_config(m);
}

} // namespace kelvane
