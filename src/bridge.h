/* The one place that knows how Python references survive on PVXS threads.
 *
 * PVXS runs the network and calls our callbacks on threads of its own.  Any
 * Python object such a callback keeps (an event loop, a future, a queue, a
 * user's callable) is owned through the shared holder below, whose last
 * release drops the reference under the interpreter lock on whatever thread
 * that happens.  The rule that holds everything together: no thread waits
 * for a PVXS thread while it holds the interpreter lock, because PVXS threads
 * take that lock inside our callbacks.
 */
#ifndef KELVANE_BRIDGE_H
#define KELVANE_BRIDGE_H

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

namespace kelvane {
namespace py = pybind11;

/* Shared holder of one Python reference.
 *
 * Copies of the returned pointer share one heap cell, so copying or dropping
 * copies never touches a Python reference count (one atomic count change, no
 * interpreter lock).  The deleter runs once, when the last copy goes: it takes
 * the interpreter lock (any thread, nests on a thread that has it) to drop the
 * reference, or abandons cell and reference while the interpreter is
 * finalizing, when no Python call may be made.
 */
template <typename T>
struct release_with_gil {
    void operator()(T *held) const
    {
        if (!held || Py_IsFinalizing())
            return; // abandoned on purpose: no Python call during shutdown
        py::gil_scoped_acquire gil; // any thread; nests if this thread has the lock
        delete held;
    }
};

template <typename T>
std::shared_ptr<T> pvxs_call_cpp_dtor_with_gil(T obj)
{
    // The reference moves into the cell (no count change).  Should the
    // control block allocation fail, the unique_ptr still owns the cell and
    // its deleter runs at once.
    std::unique_ptr<T, release_with_gil<T>> cell(new T(std::move(obj)));
    return std::shared_ptr<T>(std::move(cell));
}

/* True when Python work must be skipped: a PVXS callback that fires while
 * the interpreter is finalizing must not try to take the interpreter lock.
 */
inline bool interpreter_finalizing() { return Py_IsFinalizing() != 0; }

/* Cached lookups: one import per interpreter, thread-safe; after the first
 * call a flag test and a load.  The interpreter lock must be held.
 */
py::object &get_asyncio_module();
py::object &get_builtins_RuntimeError();
py::object &get_deepcopy_module();

/* Registration of the four submodules, in this order, by the module entry. */
void create_submodule_client(py::module_ &m);
void create_submodule_data(py::module_ &m);
void create_submodule_nt(py::module_ &m);
void create_submodule_server(py::module_ &m);

} // namespace kelvane

#endif // KELVANE_BRIDGE_H
