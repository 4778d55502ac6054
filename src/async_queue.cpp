/* The queue behind a stream, and the awaitable of its next item.  See
 * async_queue.h for the why.
 */
#include "async_queue.h"

#include <utility>

namespace kelvane {

namespace {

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

/* One await of the next item: the awaitable that pop(), get() and
 * __anext__() return.  It is its own iterator, stepped by the awaiting
 * coroutine; between steps it may wait on one future of the loop.
 *
 * Its type is made with the C API rather than bound with pybind11: a step
 * runs for every update of every stream, and the only way a bound function
 * ends an iteration is a C++ exception, which costs more than all the rest
 * of the step.  Here a step that has the item returns it as StopIteration's
 * value (tp_iternext) or as the result of am_send, with no C++ exception.
 */
struct async_queue::awaiter {
    std::shared_ptr<async_queue> queue;
    py::object waiter; // the future being waited on, or null
    bool finished = false;

    enum class step_result { waiting, item, failed };

    // One step: `out` is the future to wait on, or the item; failed means
    // a Python error is set (StopAsyncIteration at the end of the stream).
    step_result step(py::object &out) noexcept
    {
        try {
            if (finished) {
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
                return step_result::failed;
            }
            if (waiter) {
                if (!future_done(waiter)) {
                    out = waiter; // stepped early: keep waiting
                    return step_result::waiting;
                }
                waiter = py::object();
            }
            if (py::object item = queue->take()) {
                finished = true;
                out = std::move(item);
                return step_result::item;
            }
            if (queue->ended()) {
                finished = true;
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return step_result::failed;
            }
            waiter = queue->wait_for_item();
            out = waiter;
            return step_result::waiting;
        } catch (py::error_already_set &err) {
            err.restore();
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        return step_result::failed;
    }

    // The await was cancelled or dropped while it waited.
    void abandon() noexcept
    {
        if (!waiter)
            return;
        py::object w = std::move(waiter);
        try {
            queue->forget(w, true);
        } catch (py::error_already_set &err) {
            err.discard_as_unraisable("kelvane stream await");
        } catch (std::exception &) {
        }
    }
};

namespace {

using awaiter = async_queue::awaiter;

struct awaiter_object {
    PyObject_HEAD
    awaiter state; // made in place by async_queue::next(), ended by dealloc
};

PyTypeObject *awaiter_type = nullptr; // made once, by register_async_queue()

awaiter &state_of(PyObject *self) { return reinterpret_cast<awaiter_object *>(self)->state; }

PyObject *awaiter_iternext(PyObject *self)
{
    py::object out;
    switch (state_of(self).step(out)) {
    case awaiter::step_result::waiting:
        return out.release().ptr();
    case awaiter::step_result::item: {
        // StopIteration(item), made explicitly: a tuple or an exception as
        // the item must arrive as itself.
        PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, out.ptr());
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
        return nullptr;
    }
    case awaiter::step_result::failed:
    default:
        return nullptr;
    }
}

PySendResult awaiter_send(PyObject *self, PyObject *, PyObject **result)
{
    py::object out;
    switch (state_of(self).step(out)) {
    case awaiter::step_result::waiting:
        *result = out.release().ptr();
        return PYGEN_NEXT;
    case awaiter::step_result::item:
        *result = out.release().ptr();
        return PYGEN_RETURN;
    case awaiter::step_result::failed:
    default:
        *result = nullptr;
        return PYGEN_ERROR;
    }
}

PyObject *awaiter_await(PyObject *self) { return Py_NewRef(self); }

PyObject *awaiter_send_method(PyObject *self, PyObject *) { return awaiter_iternext(self); }

// throw(exception) or throw(type, value=None, traceback=None): the await
// ends by raising it, the item (if any came) left for the next await.
PyObject *awaiter_throw(PyObject *self, PyObject *args)
{
    PyObject *type = nullptr, *value = Py_None, *traceback = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback))
        return nullptr;
    awaiter &state = state_of(self);
    state.abandon();
    state.finished = true;
    if (PyExceptionInstance_Check(type)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(type)), type);
    } else if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value == Py_None ? nullptr : value);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
    }
    return nullptr;
}

PyObject *awaiter_close(PyObject *self, PyObject *)
{
    awaiter &state = state_of(self);
    state.abandon();
    state.finished = true;
    Py_RETURN_NONE;
}

int awaiter_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(state_of(self).waiter.ptr());
    return 0;
}

int awaiter_clear(PyObject *self)
{
    state_of(self).waiter = py::object();
    return 0;
}

void awaiter_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    state_of(self).abandon();
    state_of(self).~awaiter();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef awaiter_methods[] = {
    {"send", awaiter_send_method, METH_O, nullptr},
    {"throw", awaiter_throw, METH_VARARGS, nullptr},
    {"close", awaiter_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot awaiter_slots[] = {
    {Py_am_await, reinterpret_cast<void *>(awaiter_await)},
    {Py_am_send, reinterpret_cast<void *>(awaiter_send)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(awaiter_iternext)},
    {Py_tp_methods, awaiter_methods},
    {Py_tp_traverse, reinterpret_cast<void *>(awaiter_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(awaiter_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(awaiter_dealloc)},
    {0, nullptr},
};

PyType_Spec awaiter_spec = {
    "_kelvane.client.NextItem",
    sizeof(awaiter_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    awaiter_slots,
};

} // namespace

py::object async_queue::next(const std::shared_ptr<async_queue> &queue)
{
    auto *object = PyObject_GC_New(awaiter_object, awaiter_type);
    if (!object)
        throw py::error_already_set();
    new (&object->state) awaiter{queue, py::object(), false};
    PyObject_GC_Track(object);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(object));
}

void register_async_queue()
{
    // Not an attribute of any module: the objects are only ever handed out,
    // never made or named by users.  Made once per process (the module
    // loads in the main interpreter only) and kept to the end.
    if (awaiter_type)
        return;
    awaiter_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&awaiter_spec));
    if (!awaiter_type)
        throw py::error_already_set();
}

} // namespace kelvane
