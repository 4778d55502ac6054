/* The per-loop inbox: the one crossing from PVXS threads to event loops.
 * See loop_inbox.h for the why.
 */
#include "loop_inbox.h"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kelvane {

namespace {

/* The inboxes of all loops that have had a client operation, by loop.  An
 * entry goes when its loop dies (a weak reference callback), so a new loop
 * at the same address never finds an old inbox.  Guarded by its own mutex:
 * the map is the module's state, not the interpreter's.
 */
struct registry_entry {
    held_object loop_ref; // weak reference whose callback removes the entry
    std::shared_ptr<loop_inbox> inbox;
};

std::mutex &registry_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unordered_map<PyObject *, registry_entry> &registry()
{
    // Left to process exit: the holders abandon their references then.
    static std::unordered_map<PyObject *, registry_entry> entries;
    return entries;
}

// Loop's death (weak reference callback, with the interpreter lock).
void forget_loop(PyObject *loop)
{
    registry_entry gone;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto it = registry().find(loop);
        if (it == registry().end())
            return;
        gone = std::move(it->second);
        registry().erase(it);
    }
    // `gone` goes here, outside the mutex: its release may run Python code.
}

/* A failure inside a task goes where asyncio sends a failing callback's:
 * the loop's exception handler.  With the interpreter lock, on the loop.
 */
void report_task_failure(py::error_already_set &err)
{
    try {
        py::object loop = get_asyncio_module().attr("get_running_loop")();
        py::dict context;
        context["message"] = "Exception in a kelvane delivery to the event loop";
        context["exception"] = err.value();
        loop.attr("call_exception_handler")(context);
    } catch (py::error_already_set &again) {
        again.discard_as_unraisable("kelvane delivery to the event loop");
    }
}

void run_task(const loop_inbox::task &work)
{
    try {
        work();
    } catch (py::error_already_set &err) {
        report_task_failure(err);
    } catch (std::exception &e) {
        py::error_already_set err = [&] {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return py::error_already_set();
        }();
        report_task_failure(err);
    }
}

} // namespace

/* The loop's callback on our eventfd.  The loop keeps it until it is
 * closed; it is freed then, and the inbox drops what still waits.
 */
struct loop_inbox::reader {
    std::weak_ptr<loop_inbox> inbox;

    ~reader()
    {
        if (auto alive = inbox.lock())
            alive->loop_gone();
    }
    void operator()() const
    {
        if (auto alive = inbox.lock())
            alive->drain();
    }
};

loop_inbox::~loop_inbox()
{
    if (eventfd_ >= 0)
        ::close(eventfd_);
}

std::shared_ptr<loop_inbox> loop_inbox::of(py::handle loop)
{
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        auto it = registry().find(loop.ptr());
        if (it != registry().end())
            return it->second.inbox;
    }

    auto inbox = std::make_shared<loop_inbox>();
    inbox->eventfd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inbox->eventfd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    auto on_ready = std::make_shared<reader>();
    on_ready->inbox = inbox;
    try {
        loop.attr("add_reader")(inbox->eventfd_, py::cpp_function([on_ready]() { (*on_ready)(); }));
    } catch (py::error_already_set &) {
        // A loop that cannot watch a descriptor (or is closed): fall back
        // to call_soon_threadsafe, which reports a closed loop by itself.
        on_ready->inbox.reset();
        ::close(inbox->eventfd_);
        inbox->eventfd_ = -1;
    }

    // Weak, so that the registry keeps no loop alive; its callback removes
    // the entry when the loop dies.  A loop without weak references keeps
    // its (small) entry until exit.
    PyObject *key = loop.ptr();
    py::cpp_function on_death([key](py::handle) { forget_loop(key); });
    py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(loop.ptr(), on_death.ptr()));
    if (!ref)
        PyErr_Clear();
    if (inbox->eventfd_ < 0) {
        if (!ref)
            throw std::runtime_error("kelvane needs an event loop that supports weak references or add_reader()");
        inbox->loop_ref_ = pvxs_call_cpp_dtor_with_gil(ref);
    }

    std::lock_guard<std::mutex> lock(registry_mutex());
    auto inserted = registry().emplace(key, registry_entry{ref ? pvxs_call_cpp_dtor_with_gil(ref) : held_object(),
                                                           inbox});
    return inserted.first->second.inbox;
}

void loop_inbox::post(task work)
{
    bool was_empty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!gone_) {
            was_empty = tasks_.empty();
            tasks_.push_back(std::move(work));
            work = nullptr;
        }
    }
    if (work)
        return; // nobody will run it: dropped here, outside the mutex
    if (was_empty)
        wake();
}

void loop_inbox::wake()
{
    if (eventfd_ >= 0) {
        // No interpreter lock: the loop wakes on the descriptor.
        const uint64_t one = 1;
        while (::write(eventfd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        return;
    }

    // Fallback: the loop's own thread-safe scheduling, under the lock.
    python_scope python;
    if (!python)
        return; // interpreter shutting down: nobody is left to wake
    try {
        py::object loop = (*loop_ref_)();
        if (loop.is_none())
            throw py::value_error("event loop is gone");
        std::weak_ptr<loop_inbox> self = weak_from_this();
        loop.attr("call_soon_threadsafe")(py::cpp_function([self]() {
            if (auto alive = self.lock())
                alive->drain();
        }));
    } catch (std::exception &) {
        loop_gone();
    }
}

void loop_inbox::drain()
{
    if (eventfd_ >= 0) {
        uint64_t count;
        (void)!::read(eventfd_, &count, sizeof count); // rearm; EAGAIN is fine
    }
    std::vector<task> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(tasks_);
    }
    for (const auto &work : batch)
        run_task(work);
    batch.clear(); // the tasks' references go here, with the lock
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty() && tasks_.capacity() < batch.capacity())
        tasks_.swap(batch); // keep the allocation for the next batch
}

void loop_inbox::start_soon(const py::handle &loop, task start)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = starts_.empty();
        starts_.push_back(std::move(start));
    }
    if (!first)
        return; // the batch is scheduled already
    if (!run_starts_) {
        std::weak_ptr<loop_inbox> self = weak_from_this();
        run_starts_ = pvxs_call_cpp_dtor_with_gil(py::object(py::cpp_function([self]() {
            if (auto alive = self.lock())
                alive->start_batch();
        })));
    }
    try {
        loop.attr("call_soon")(*run_starts_);
    } catch (py::error_already_set &) {
        start_batch(); // a closed loop: start now, as nothing else will
    }
}

void loop_inbox::start_batch()
{
    std::vector<task> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(starts_);
    }
    for (const auto &start : batch)
        run_task(start);
}

void loop_inbox::loop_gone()
{
    std::vector<task> dropped, unstarted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        dropped.swap(tasks_);
        unstarted.swap(starts_);
    }
    // `dropped` and `unstarted` go here, outside the mutex.
}

} // namespace kelvane
