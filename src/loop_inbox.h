/* Where PVXS threads hand work to an asyncio event loop, and where the loop
 * hands new operations to PVXS.
 *
 * Every result, update notice and discovery record that a PVXS worker has
 * for Python crosses to the event loop here, and nowhere else.  There is one
 * inbox per event loop.  A worker posts a task without the interpreter lock:
 * it appends to a list guarded by a mutex and, only when the list was empty,
 * writes an eventfd that the loop watches (loop.add_reader).  The loop then
 * runs every task posted so far in one call, on its own thread, with the
 * interpreter lock, in the order they were posted.  So a burst of results
 * costs one wake-up of the loop, and a worker never waits for the lock to
 * deliver anything.
 *
 * Loops that cannot watch a file descriptor (no add_reader) are woken with
 * loop.call_soon_threadsafe instead, which does take the lock on the worker.
 *
 * Tasks own whatever they carry (PVXS values, holders of Python objects), so
 * a task that never runs (its loop was closed) is simply dropped.
 *
 * The other way, the operations that code on the loop starts are started
 * in batches too: each start is deferred to a callback that runs soon on the
 * loop (call_soon) together with every start deferred meanwhile.  Starting
 * an operation hands it to the PVXS worker, and the worker is woken when its
 * queue of work goes from empty to not empty; started one by one between
 * the steps of many tasks, each start would wake it (a thread switch per
 * operation), started back to back, a whole batch wakes it once.
 */
#ifndef KELVANE_LOOP_INBOX_H
#define KELVANE_LOOP_INBOX_H

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge.h"

namespace kelvane {

class loop_inbox : public std::enable_shared_from_this<loop_inbox> {
public:
    // Runs on the loop's thread with the interpreter lock.
    using task = std::function<void()>;

    /* The inbox of `loop`, made on first use.  With the interpreter lock,
     * normally on the loop's own thread.
     */
    static std::shared_ptr<loop_inbox> of(py::handle loop);

    /* Queue `work` for the loop; any thread, with or without the
     * interpreter lock.  Work for a loop that is closed or gone is dropped.
     */
    void post(task work);

    /* Run `start` on `loop` soon, in one batch with the other starts
     * deferred meanwhile, in the order they were deferred.  On the loop's
     * thread, with the interpreter lock.  A loop that cannot schedule it
     * (closed) has it run at once.
     */
    void start_soon(const py::handle &loop, task start);

    loop_inbox() = default; // made by of()
    loop_inbox(const loop_inbox &) = delete;
    loop_inbox &operator=(const loop_inbox &) = delete;
    ~loop_inbox();

    struct reader; // the loop's callback on our descriptor

private:

    void wake();
    void drain();        // loop's thread, with the interpreter lock
    void start_batch();  // likewise
    void loop_gone();    // the loop closed or died: drop what waits

    std::mutex mutex_;
    std::vector<task> tasks_;  // guarded by mutex_
    std::vector<task> starts_; // guarded by mutex_
    bool gone_ = false;        // guarded by mutex_
    int eventfd_ = -1;         // -1: woken through call_soon_threadsafe
    held_object loop_ref_;     // weak reference to the loop, for that fallback
    held_object run_starts_;   // the callable that start_soon schedules
};

} // namespace kelvane

#endif // KELVANE_LOOP_INBOX_H
