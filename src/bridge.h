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

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

namespace kelvane {
namespace py = pybind11;

/* Exit gate for PVXS threads.
 *
 * A thread that waits for the interpreter lock when the interpreter starts
 * finalizing never gets it: CPython ends the thread (3.13: it exits,
 * unwinding through PVXS, which aborts the process; 3.14: it hangs, and
 * PVXS waits for it for ever).  Checking Py_IsFinalizing() first is not
 * enough, since finalization may begin while the thread waits.  So code on a
 * PVXS thread enters Python work through a python_entry, and at exit, before
 * finalization begins, close_exit_gate() shuts the gate and lets the threads
 * already inside leave.
 */
namespace exit_gate {
inline std::atomic<bool> closed{false};
inline std::atomic<unsigned> inside{0};
// The thread that shut the gate: the one that finalizes the interpreter.
inline std::atomic<std::thread::id> closer{};
} // namespace exit_gate

/* Admission of one thread to Python work; test it before taking the lock,
 * and keep it until the lock has been given back.
 */
class python_entry {
public:
    python_entry() noexcept
    {
        // Count ourselves in before looking at the gate: close_exit_gate()
        // then either sees us inside, or we see it closed.
        exit_gate::inside.fetch_add(1);
        admitted_ = !exit_gate::closed.load() && !Py_IsFinalizing();
        if (!admitted_)
            exit_gate::inside.fetch_sub(1);
    }
    ~python_entry()
    {
        if (admitted_)
            exit_gate::inside.fetch_sub(1);
    }
    python_entry(const python_entry &) = delete;
    python_entry &operator=(const python_entry &) = delete;

    explicit operator bool() const noexcept { return admitted_; }

private:
    bool admitted_;
};

/* Shuts the gate; called at exit (atexit) with the interpreter lock held.
 * The threads inside may be waiting for the lock: it is given up until they
 * have left, for 10 seconds at most.
 */
inline void close_exit_gate()
{
    exit_gate::closer.store(std::this_thread::get_id());
    exit_gate::closed.store(true);
    py::gil_scoped_release nogil; // main thread at exit: let the threads inside finish
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (exit_gate::inside.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* The interpreter lock given up by a Python thread around a call that may
 * wait for PVXS (cancel, close, start, stop, post, destruction ...): the one
 * place where the module releases the lock, as a call guard
 * (`release_gil`) or a scope.  Does nothing on a thread that does not hold
 * the lock.
 *
 * The way back is where exit bites.  A daemon thread that takes the lock
 * back after the interpreter began shutting down is ended by CPython while
 * it waits (3.13 unwinds the thread through our C++ frames, which aborts
 * the process; 3.14 leaves it hanging in the lock).  So the way back passes
 * the exit gate like a PVXS thread does: counted in before it looks at the
 * gate, it is waited for by close_exit_gate(); finding the gate shut, it
 * parks instead, sleeping until the process is gone, holding no lock, with
 * no frame unwound.  A thread that finds the gate shut on the way in parks
 * before it calls into PVXS.  The thread that shuts the gate finalizes the
 * interpreter and passes freely.
 */
class released_gil {
public:
    released_gil()
    {
        if (!PyGILState_Check())
            return;
        release_.emplace();
        if (exit_gate::closed.load() && !finalizing_thread())
            park();
    }
    ~released_gil()
    {
        if (!release_ || finalizing_thread())
            return; // release_ takes the lock back as it goes
        python_entry entry;
        if (!entry)
            park();
        release_.reset(); // counted in until the lock is ours again
    }
    released_gil(const released_gil &) = delete;
    released_gil &operator=(const released_gil &) = delete;

private:
    static bool finalizing_thread() noexcept { return exit_gate::closer.load() == std::this_thread::get_id(); }
    [[noreturn]] static void park() noexcept
    {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }

    std::optional<py::gil_scoped_release> release_;
};

// Call guard of every binding that may wait for a PVXS thread.
using release_gil = py::call_guard<released_gil>;

/* The interpreter lock, taken on a PVXS thread (or any thread).
 *
 * A PVXS worker is not a Python thread: pybind11's gil_scoped_acquire gives
 * it a Python thread state for the duration, creating and destroying one
 * (with its frame stack) on every entry.  A worker enters Python for every
 * result and every update, so the first entry keeps its thread state for
 * the life of the thread instead; it is disposed of when the thread ends,
 * or with the interpreter at exit.  On a Python thread this is a plain
 * gil_scoped_acquire.  Use it inside an admitted python_entry.
 */
class pvxs_thread_gil {
public:
    pvxs_thread_gil() : keep_(first_entry_of_foreign_thread())
    {
        if (keep_)
            acquire_.inc_ref(); // the extra count keeps the thread state
    }
    pvxs_thread_gil(const pvxs_thread_gil &) = delete;
    pvxs_thread_gil &operator=(const pvxs_thread_gil &) = delete;

private:
    struct kept_thread_state {
        bool held = false;
        ~kept_thread_state()
        {
            // The thread is ending.  Drop the extra count under the lock, so
            // that the thread state goes with it; not at exit, when the
            // interpreter disposes of every thread state itself.
            if (!held)
                return;
            python_entry entry;
            if (!entry)
                return;
            py::gil_scoped_acquire gil;
            gil.dec_ref();
        }
    };

    // Asked before the lock is taken: a thread that has no Python thread
    // state yet is a foreign (PVXS) thread entering for the first time.
    static bool first_entry_of_foreign_thread()
    {
        thread_local kept_thread_state kept;
        if (kept.held || PyGILState_GetThisThreadState() != nullptr)
            return false;
        kept.held = true;
        return true;
    }

    bool keep_;
    py::gil_scoped_acquire acquire_;
};

/* Python work on a PVXS thread (or any thread): admission through the exit
 * gate, then the interpreter lock, both given back in reverse order when
 * the scope ends.  Test it: when not admitted (at exit) the lock was not
 * taken and no Python object may be touched.
 *
 *     python_scope python;
 *     if (!python)
 *         return; // interpreter shutting down
 */
class python_scope {
public:
    python_scope()
    {
        if (entry_)
            gil_.emplace();
    }
    explicit operator bool() const noexcept { return bool(entry_); }

private:
    python_entry entry_;
    std::optional<pvxs_thread_gil> gil_;
};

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
        if (!held)
            return;
        if (!exit_gate::closed.load() && PyGILState_Check()) {
            delete held; // a Python thread with the lock: nothing to take
            return;
        }
        python_scope python; // any thread; nests if this thread has the lock
        if (!python)
            return; // abandoned on purpose: no Python call during shutdown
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

// A Python object owned through the shared holder.
using held_object = std::shared_ptr<py::object>;

/* An object of ours that holds Python references and may lose its last
 * owner on any thread: made here, it is destroyed under the interpreter
 * lock wherever that happens (and abandoned at exit, like a holder cell).
 */
template <typename T, typename... Args>
std::shared_ptr<T> make_held(Args &&...args)
{
    std::unique_ptr<T, release_with_gil<T>> cell(new T(std::forward<Args>(args)...));
    return std::shared_ptr<T>(std::move(cell));
}

/* Process-wide handle on one Python exception class, through which code of
 * this module raises or tests exceptions.  Storing a class takes a reference to
 * it and drops the one held before; storing the same class again changes
 * nothing.
 */
class ExceptionClassHandle {
public:
    ExceptionClassHandle() = default;
    ExceptionClassHandle(const ExceptionClassHandle &) = delete;
    ExceptionClassHandle &operator=(const ExceptionClassHandle &) = delete;

    void store(py::handle cls)
    {
        if (cls.ptr() != cls_.ptr())
            cls_ = py::reinterpret_borrow<py::object>(cls);
    }
    py::handle get() const noexcept { return cls_; }

    ~ExceptionClassHandle()
    {
        // Runs at process exit.  The reference is dropped only while the
        // interpreter is alive and this thread holds its lock; otherwise it
        // goes with the interpreter.
        if (!Py_IsInitialized() || Py_IsFinalizing() || !PyGILState_Check())
            (void)cls_.release();
    }

private:
    py::object cls_;
};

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
