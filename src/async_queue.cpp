/* The queue behind a stream, and the awaitable of its next item.  See
 * async_queue.h for the why.
 */
#include "async_queue.h"

#include <utility>

namespace kelvane {

namespace {

// Ends a step of the awaitable with `value` as the result of the await.
[[noreturn]] void return_from_await(const py::object &value)
{
    // StopIteration(value) made explicitly: a tuple or an exception as the
    // value must arrive as itself.
    py::object stop = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
    if (!stop)
        throw py::error_already_set();
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_end_of_stream()
{
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
}

bool future_done(const py::object &future) { return future.attr("done")().cast<bool>(); }

} // namespace

void async_queue::push(py::object item)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_)
            return; // the item goes after the mutex, at the end of the call
        items_.push_back(std::move(item));
    }
    wake(false);
}

void async_queue::end(bool keep_items)
{
    std::vector<py::object> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        if (!keep_items) {
            dropped.swap(items_);
            head_ = 0;
        }
    }
    wake(true);
}

bool async_queue::ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

py::object async_queue::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (head_ == items_.size())
        return py::object();
    py::object item = std::move(items_[head_++]);
    if (head_ == items_.size()) {
        items_.clear(); // moved-from (null) objects only
        head_ = 0;
    }
    return item;
}

py::object async_queue::wait_for_item()
{
    py::object waiter = loop_.attr("create_future")();
    // As Future.__await__ does before it yields: the task then waits for
    // this future instead of refusing a bare yield.
    waiter.attr("_asyncio_future_blocking") = true;
    std::lock_guard<std::mutex> lock(mutex_);
    waiters_.push_back(waiter);
    return waiter;
}

void async_queue::forget(const py::object &waiter, bool pass_on_wakeup)
{
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->is(waiter)) {
                waiters_.erase(it);
                registered = true;
                break;
            }
        }
    }
    if (registered) {
        waiter.attr("cancel")();
        return;
    }
    // Already woken, but its await was cancelled before it took the item:
    // the item stays queued, so the wake-up goes to the next waiter.
    if (pass_on_wakeup)
        wake(false);
}

void async_queue::wake(bool all)
{
    for (;;) {
        py::object waiter;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const bool something = ended_ || head_ != items_.size();
            if (waiters_.empty() || !something)
                return;
            waiter = std::move(waiters_.front());
            waiters_.erase(waiters_.begin());
        }
        if (!future_done(waiter)) {
            waiter.attr("set_result")(py::none());
            if (!all)
                return;
        }
    }
}

/* One await of the next item: the state of the awaitable that pop(),
 * get() and __anext__() return.  It is its own iterator, stepped by the
 * awaiting coroutine; between steps it may wait on one future of the loop.
 */
struct async_queue::awaiter {
    std::shared_ptr<async_queue> queue;
    py::object waiter; // the future being waited on, or null
    bool finished = false;

    ~awaiter() { abandon(); }

    py::object step()
    {
        if (finished)
            throw std::runtime_error("cannot reuse already awaited coroutine");
        if (waiter) {
            if (!future_done(waiter))
                return waiter; // stepped early: keep waiting
            waiter = py::object();
        }
        if (py::object item = queue->take()) {
            finished = true;
            return_from_await(item);
        }
        if (queue->ended()) {
            finished = true;
            raise_end_of_stream();
        }
        waiter = queue->wait_for_item();
        return waiter;
    }

    // The await was cancelled or dropped while it waited.
    void abandon()
    {
        if (!waiter)
            return;
        py::object w = std::move(waiter);
        queue->forget(w, true);
    }

    void raise_thrown(const py::object &type, const py::object &value)
    {
        abandon();
        finished = true;
        py::object exc = type;
        if (!PyExceptionInstance_Check(exc.ptr()))
            exc = PyExceptionInstance_Check(value.ptr()) ? value : value.is_none() ? type() : type(value);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
        throw py::error_already_set();
    }
};

py::object async_queue::next(const std::shared_ptr<async_queue> &queue)
{
    auto await_next = std::make_unique<awaiter>();
    await_next->queue = queue;
    return py::cast(std::move(await_next));
}

void register_async_queue()
{
    using awaiter = async_queue::awaiter;
    // Scope-less and local to the module: the objects are only ever handed
    // out, never made or named by users.
    py::class_<awaiter>(py::handle(), "AsyncQueueNext", py::module_local())
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &awaiter::step)
        .def("send", [](awaiter &self, const py::object &) { return self.step(); })
        .def(
            "throw",
            [](awaiter &self, const py::object &type, const py::object &value, const py::object &) {
                self.raise_thrown(type, value);
            },
            py::arg("type"), py::arg("value") = py::none(), py::arg("traceback") = py::none())
        .def("close", [](awaiter &self) {
            self.abandon();
            self.finished = true;
        });
}

} // namespace kelvane
