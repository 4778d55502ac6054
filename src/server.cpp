/* Server side: PVs published by a PVXS server, and Python callables that
 * answer the PUT and RPC requests made on them.
 *
 * PVXS calls the operation handlers on its server worker thread.  The
 * handler takes the interpreter lock for as long as it touches Python
 * objects; every call that may wait for that worker, directly or through a
 * PVXS lock the worker holds (all of Server, and the SharedPV calls that
 * take the PV's lock), gives the lock up first.
 */
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <pvxs/data.h>
#include <pvxs/server.h>
#include <pvxs/sharedpv.h>
#include <pvxs/source.h>

#include <pybind11/stl.h>

#include "bridge.h"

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

/* The operation handler installed by SharedPV.onPut and SharedPV.onRPC.
 *
 * Copies share one holder of the callable, so PVXS may copy the handler
 * freely without touching a Python reference count.
 */
struct python_op_handler_fn {
    std::shared_ptr<py::function> callable;
    std::string name; // labels a failure that cannot reach the client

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
        // if the callable kept no reference.
        py::object pyop = py::cast(std::move(op));
        py::function fn = *callable;

        try {
            py::object pyvalue = py::cast(std::move(value));
            py::object pypv = py::cast(pv, py::return_value_policy::copy);
            fn(pypv, pyop, pyvalue);
        } catch (py::error_already_set &err) {
            // The callable's exception becomes the error reply; when even that
            // fails, it goes to the unraisable hook instead.
            try {
                auto text = error_reply_text(err);
                pyop.cast<ExecOp &>().error(text);
            } catch (...) {
                err.discard_as_unraisable(name.c_str());
            }
        }
    }
};

/* Wrap a Python callable as a PVXS PUT/RPC handler.  The interpreter lock
 * must be held (the callable moves into the shared holder).
 */
op_handler_t python_op_handler(py::function callable, std::string name)
{
    return python_op_handler_fn{pvxs_call_cpp_dtor_with_gil(std::move(callable)), std::move(name)};
}

StaticSource static_source_from(const std::map<std::string, SharedPV> &pvs)
{
    auto source = StaticSource::build();
    for (const auto &entry : pvs)
        source.add(entry.first, entry.second);
    return source;
}

void define_execop(py::class_<ExecOp> &cls)
{
    cls.def("reply", py::overload_cast<>(&ExecOp::reply), "Issue a reply without data")
        .def("reply", py::overload_cast<const Value &>(&ExecOp::reply), "Issue a reply with data")
        .def("error", &ExecOp::error, "Indicate the request has resulted in an error");
}

void define_static_source(py::class_<StaticSource> &cls)
{
    cls.def(py::init([]() { return StaticSource::build(); }), "Initialise empty StaticSource")
        .def(py::init(&static_source_from),
             "Initialise StaticSource with a dictionary of {'name': SharedPV}")
        .def("add", &StaticSource::add, "Add SharedPV by name")
        .def("remove", &StaticSource::remove, "Remove SharedPV by name")
        .def("list", &StaticSource::list, "Returns dictionary of {'name': SharedPV}");
}

void define_shared_pv(py::class_<SharedPV> &cls)
{
    cls.def(py::init([]() { return SharedPV::buildMailbox(); }), "Initialise writable SharedPV")
        .def(py::init([](const pvxs::TypeDef &nt, const Value &initial) {
                 // The PV gets the definition's type, with the content copied
                 // from `initial` (which stays the caller's own).
                 auto value = nt.create();
                 value.assign(initial);
                 auto pv = SharedPV::buildMailbox();
                 pv.open(value);
                 return pv;
             }),
             py::arg("nt"), py::arg("initial"), "Provide data type and initialise SharedPV from Value")
        .def(py::init([](const pvxs::TypeDef &nt, const py::dict &initial) {
                 // Filled through Value.assign, so a dictionary sets fields
                 // exactly as it does anywhere else; its errors propagate
                 // before any PV exists.
                 py::object value = py::cast(nt.create());
                 value.attr("assign")(initial);
                 auto pv = SharedPV::buildMailbox();
                 pv.open(value.cast<const Value &>());
                 return pv;
             }),
             py::arg("nt"), py::arg("initial"),
             "Provide data type and initialise SharedPV from python dictionary")
        // PVXS takes the PV's lock on the server worker, and while holding it
        // may need the interpreter lock (to drop the last copy of a replaced
        // handler); open() and close() also wait for the worker itself.  So
        // no call that takes the PV's lock holds the interpreter lock.
        .def("open", &SharedPV::open, "Infer data type from initial value to SharedPV",
             release_gil())
        .def("close", &SharedPV::close, "Disconnects any active clients of SharedPV",
             release_gil())
        .def("post", &SharedPV::post, "Update the cached value of SharedPV",
             release_gil())
        .def(
            "onPut",
            [](SharedPV &self, py::function callable) {
                auto handler = python_op_handler(std::move(callable), "kelvane SharedPV onPut callback");
                released_gil unlocked; // Python thread: see above
                self.onPut(std::move(handler));
            },
            "Install a custom callback function for PUT operations on this PV.")
        .def(
            "onRPC",
            [](SharedPV &self, py::function callable) {
                auto handler = python_op_handler(std::move(callable), "kelvane SharedPV onRPC callback");
                released_gil unlocked; // Python thread: see above
                self.onRPC(std::move(handler));
            },
            "Install a custom callback function for RPC operations on this PV.");
}

void define_server(py::class_<Server> &cls)
{
    // Every call below runs with the interpreter lock released: starting,
    // stopping and destroying a server wait for its worker threads, which
    // take the lock in the PUT/RPC handlers.  Arguments and results are
    // converted with the lock held.
    cls.def(py::init([]() { return Server::fromEnv(); }),
             "Initialise a Server with settings from Config::fromEnv()", release_gil())
        .def(py::init([](const std::map<std::string, SharedPV> &provider) {
                 // Only PVXS handles are used here: the mapping was converted
                 // before the lock was given up.
                 auto source = static_source_from(provider);
                 auto server = Server::fromEnv();
                 server.addSource("StaticSource", source.source(), 0);
                 return server;
             }),
             py::arg("provider"), "Initialize a Server with dictionary of SharedPVs", release_gil())
        .def("listSource", &Server::listSource,
             "Return list[tuple] with source names and priority ranking", release_gil())
        .def("start", &Server::start, "Start the Server", release_gil())
        .def("stop", &Server::stop, "Stop the Server", release_gil())
        .def("run", &Server::run,
             "Start the Server and block the calling thread until interrupt(), or until SIGINT is "
             "received (handled by pvxs installed SIGINT handler)",
             release_gil())
        .def("interrupt", &Server::interrupt, "Queue a request to unblock run()", release_gil())
        .def(
            "__enter__",
            [](Server &self) -> Server {
                self.start();
                return self;
            },
            release_gil())
        // The arguments are taken by reference so that no Python reference
        // is copied or dropped while the lock is released.
        .def(
            "__exit__",
            [](Server &self, const py::object &, const py::object &, const py::object &) { self.stop(); },
            release_gil());
}

} // namespace

void create_submodule_server(py::module_ &m)
{
    m.doc() = "PVAccess Server API";

    // The classes are registered in this order; their members are defined
    // once all four exist, so that signatures name SharedPV rather than its
    // C++ type.
    py::class_<ExecOp> execop(m, "ExecOp", "Handle for server-side operation on a PV.");
    py::class_<StaticSource> static_source(m, "StaticSource", "Associate SharedPV instances with a name");
    py::class_<SharedPV> shared_pv(m, "SharedPV", "Process variable (PV) data that can be accessed via Server");
    // Destroying a server waits for its workers: without the interpreter lock.
    py::class_<Server> server(m, "Server", "PVAccess protocol server", py::release_gil_before_calling_cpp_dtor());

    define_execop(execop);
    define_static_source(static_source);
    define_shared_pv(shared_pv);
    define_server(server);
}

} // namespace kelvane
