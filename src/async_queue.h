/* The queue behind a stream (Subscription, Discover): items in the order
 * they were pushed, awaited one at a time on the loop, and an end.
 *
 * pop() hands out an awaitable that yields the oldest item, waiting for one
 * if there is none, and raises StopAsyncIteration once the stream has
 * ended, so that `async for` stops by itself.  The awaitable is a
 * coroutine-shaped object (send/throw/close), so it also goes into
 * asyncio.create_task(), wait_for() and TaskGroup like Queue.get()'s
 * coroutine does.
 *
 * Everything here runs on the loop's thread with the interpreter lock.  The
 * queue still guards its state with its own mutex: it is the module's
 * state, and the interpreter lock is not ours to rely on.  No Python code
 * runs while the mutex is held.
 */
#ifndef KELVANE_ASYNC_QUEUE_H
#define KELVANE_ASYNC_QUEUE_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge.h"

namespace kelvane {

class async_queue {
public:
    explicit async_queue(py::object loop) : loop_(std::move(loop)) {}
    async_queue(const async_queue &) = delete;
    async_queue &operator=(const async_queue &) = delete;

    // Appends an item (dropped once the stream has ended) and wakes a waiter.
    void push(py::object item);

    /* Ends the stream: a waiting and every later await raises
     * StopAsyncIteration; with `keep_items`, only after the items already
     * queued have been taken.  Ending twice changes nothing more.
     */
    void end(bool keep_items);
    bool ended() const;

    // The awaitable of the next item (pop(), get(), __anext__()).
    static py::object next(const std::shared_ptr<async_queue> &queue);

    struct awaiter; // the state of one such awaitable

private:
    py::object take();            // oldest item, or a null object
    py::object wait_for_item();   // a new waiter future, registered
    void forget(const py::object &waiter, bool pass_on_wakeup);
    void wake(bool all);

    const py::object loop_;
    mutable std::mutex mutex_;
    std::vector<py::object> items_; // guarded; items_[head_...] are queued
    std::size_t head_ = 0;
    std::vector<py::object> waiters_; // guarded; futures of waiting awaits
    bool ended_ = false;              // guarded
};

// Registers the awaitable's Python type (scope-less, like other helpers).
void register_async_queue();

} // namespace kelvane

#endif // KELVANE_ASYNC_QUEUE_H
