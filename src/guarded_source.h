/* Every source a kelvane Server serves goes through a GuardedSource, which
 * stands between PVXS and the source for two reasons.
 *
 * Whole posts.  SharedPV::post() queues one copy of the value for all of a
 * PV's subscribers, and PVXS squashes a new update into the last queued
 * entry of a subscriber whose queue is full, in place: that entry is the
 * very copy other subscribers still have queued, so one slow subscriber
 * changes (and reorders) what fast subscribers receive.  The guard gives
 * each subscriber a copy of its own of every post, so a squash changes only
 * the slow subscriber's queue.  The copy shares array storage (PVXS arrays
 * are immutable and reference counted): it costs the structure, not the
 * data.
 *
 * The server's worker.  PVXS runs all of a server's connections, and so all
 * of its PUT and RPC handlers, on one worker thread.  Stopping or destroying
 * the server from that thread makes PVXS tear down the connection whose
 * request is running, or join the worker from itself.  Channels are created
 * on that worker, so the guard records it when it creates one; a handler of
 * the server can only run after that.
 */
#ifndef KELVANE_GUARDED_SOURCE_H
#define KELVANE_GUARDED_SOURCE_H

#include <atomic>
#include <memory>
#include <thread>

#include <pvxs/source.h>

namespace kelvane {

/* The worker thread of one server, once seen; shared by the server's
 * guarded sources and by every Python handle on the server.
 */
class ServerWorker {
public:
    void seen_on_this_thread() noexcept { thread_.store(std::this_thread::get_id()); }
    bool is_this_thread() const noexcept { return thread_.load() == std::this_thread::get_id(); }

private:
    std::atomic<std::thread::id> thread_{};
};

std::shared_ptr<pvxs::server::Source> guarded_source(std::shared_ptr<pvxs::server::Source> source,
                                                     std::shared_ptr<ServerWorker> worker);

} // namespace kelvane

#endif // KELVANE_GUARDED_SOURCE_H
