/* Coroutine functions as PUT/RPC handlers.
 *
 * A handler runs on the server's worker, where no event loop runs; a
 * coroutine it returns is run on the event loop that was running when the
 * handler was installed (asyncio.run_coroutine_threadsafe), and answers
 * through `op` like a plain handler.  Where no loop ran at installation, a
 * coroutine function is refused there, so that no request ever waits for a
 * coroutine that nothing runs.
 */
#include "op_handler.h"

namespace kelvane {

py::object running_event_loop()
{
    try {
        return get_asyncio_module().attr("get_running_loop")();
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_RuntimeError))
            throw;
        return py::none();
    }
}

void check_coroutine_handler(const py::function &callable, const py::object &loop, const char *method)
{
    if (!loop.is_none())
        return;
    if (!py::module_::import("inspect").attr("iscoroutinefunction")(callable).cast<bool>())
        return;
    throw py::type_error(std::string(method) +
                         ": a coroutine function is run on the event loop running when it is "
                         "installed, and no event loop is running");
}

namespace {
// Done callback of the coroutine's future, on the loop's thread.
void answer_when_failed(const py::object &future, const py::object &op, const std::string &name)
{
    py::object exception;
    if (future.attr("cancelled")().cast<bool>())
        exception = get_asyncio_module().attr("CancelledError")("the handler's coroutine was cancelled");
    else
        exception = future.attr("exception")();
    if (!exception.is_none()) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
        py::error_already_set err;
        answer_with_exception(op, err, name);
    }
    note_handler_returned(op);
}
} // namespace

namespace {
/* The concurrent future of `result` run on `loop` when it is a coroutine;
 * None for any other result.  Raises when it cannot be scheduled (no loop,
 * or the loop is closed), after closing the coroutine.
 */
py::object schedule_if_coroutine(const py::object &result, const py::object &loop)
{
    if (result.is_none())
        return py::none(); // the common result of a plain callable: no lookup
    auto &asyncio = get_asyncio_module();
    if (!asyncio.attr("iscoroutine")(result).cast<bool>())
        return py::none();
    try {
        if (loop.is_none()) {
            // raised as a Python error: the caller reports it as the callable's
            PyErr_SetString(PyExc_TypeError, "the handler returned a coroutine, and no event loop was "
                                             "running when it was installed to run it on");
            throw py::error_already_set();
        }
        return asyncio.attr("run_coroutine_threadsafe")(result, loop);
    } catch (...) {
        result.attr("close")(); // never run: no "never awaited" warning
        throw;
    }
}
} // namespace

bool schedule_coroutine_result(const py::object &result, const py::object &op, const py::object &loop,
                               const std::string &name)
{
    py::object future = schedule_if_coroutine(result, loop);
    if (future.is_none())
        return false;
    future.attr("add_done_callback")(
        py::cpp_function([op, name](const py::object &done) { answer_when_failed(done, op, name); }));
    return true;
}

bool schedule_coroutine_callback(const py::object &result, const py::object &loop, const std::string &name)
{
    py::object future = schedule_if_coroutine(result, loop);
    if (future.is_none())
        return false;
    future.attr("add_done_callback")(py::cpp_function([name](const py::object &done) {
        if (done.attr("cancelled")().cast<bool>())
            return;
        py::object exception = done.attr("exception")();
        if (exception.is_none())
            return;
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
        py::error_already_set().discard_as_unraisable(name.c_str());
    }));
    return true;
}

} // namespace kelvane
