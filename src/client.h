/* The client's operation machinery, shared by the units that start client
 * operations (the core Context methods, channels).
 *
 * Every operation a Context starts is a member of that context until it
 * ends, so that closing (or dropping) the context ends them all: pending
 * futures fail with Disconnected("Context closed"), streams end after the
 * items they already hold.  Results and updates reach the event loop through
 * the loop's inbox (loop_inbox.h), never by a PVXS thread touching Python.
 */
#ifndef KELVANE_CLIENT_H
#define KELVANE_CLIENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pvxs/client.h>

#include "bridge.h"

namespace kelvane {

class async_queue;
class loop_inbox;

/* Something a context started that must end when the context closes. */
struct context_member {
    virtual ~context_member() = default;
    // Any thread, without the interpreter lock.
    virtual void context_closed() = 0;
};

/* The members of one context still running. */
class context_members {
public:
    // False (and nothing added) when the context is closed already.
    bool add(const std::shared_ptr<context_member> &member);
    // Ends every member, once; later adds are refused.  Without the lock.
    void close_all();
    bool closed() const;

private:
    mutable std::mutex mutex_;
    bool closed_ = false;                               // guarded
    std::vector<std::weak_ptr<context_member>> members_; // guarded
    std::size_t prune_at_ = 64;                         // guarded
};

/* What Python's Context holds: the PVXS client and its running members. */
struct client_context {
    explicit client_context(pvxs::client::Context ctx);
    client_context(client_context &&) = default;
    client_context &operator=(client_context &&) = default;
    // Ends the members and lets PVXS go, without the interpreter lock.
    ~client_context();

    // Closes PVXS, then ends the members.  Without the interpreter lock.
    void close();

    // Shared so that a start deferred to the loop (loop_inbox::start_soon)
    // can refer to it weakly: the Python Context alone keeps it.
    std::shared_ptr<pvxs::client::Context> pvxs;
    std::shared_ptr<context_members> members;
};

// The result callback a one-shot builder is given.
using result_callback = std::function<void(pvxs::client::Result &&)>;
/* Builds and starts one PVXS one-shot operation on the context with that
 * callback.  Runs later, on the loop: it owns what it needs (by value).
 */
using one_shot_starter =
    std::function<std::shared_ptr<pvxs::client::Operation>(pvxs::client::Context &, result_callback)>;

/* Starts a one-shot operation on PV `name` and returns its asyncio.Future
 * (on the current event loop), which the outcome completes.  Cancelling the
 * future cancels the operation.  A name PVXS would refuse, or a closed
 * context, fails the future at once.  With the interpreter lock, on the
 * loop's thread.  `start` runs soon after, in a batch with other starts; an
 * error it raises fails the future.
 */
py::object start_one_shot(client_context &ctx, const std::string &name, one_shot_starter start);

struct subscription_state;

/* What Python's Subscription wraps.  Copies (each __aiter__()) share the
 * subscription and its queue.
 */
struct AsyncSubscription {
    std::shared_ptr<subscription_state> state;
};

// Sets the caller's options on a monitor builder (masks, pvRequest, server).
using monitor_options = std::function<void(pvxs::client::MonitorBuilder &)>;

/* Starts a subscription to PV `name`, with the builder options `options`
 * sets, for Python's Subscription.  The event and onInit callbacks are
 * ours; `options` must not set them.  The PVXS start comes soon after, in a
 * batch with other starts; a cancel() before it means it never starts.
 */
AsyncSubscription start_subscription(client_context &ctx, const std::string &name, monitor_options options);

/* A Python exception raised by Python code that PVXS ran for an operation
 * (a put's value builder), on its way through PVXS: the operation's future
 * raises that very exception.  PVXS keeps it in the operation's result and
 * frees it on its worker, possibly at exit: so the exception instance is
 * held through the shared holder, whose release passes the exit gate.
 * Made with the interpreter lock held.
 */
struct python_error : std::runtime_error {
    held_object exc;
    explicit python_error(const py::error_already_set &err);
};

// What a pending operation of a closed (or dropped) context fails with.
struct closed_context_error : std::runtime_error {
    closed_context_error() : std::runtime_error("Context closed") {}
};

/* One keyword argument of rpc(), converted when rpc() is called and added
 * to the request when it starts.
 */
struct rpc_argument {
    std::string key;
    pvxs::StoreType type;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;

    void add_to(pvxs::client::RPCBuilder &builder) const;
};

/* The keyword arguments of rpc(), typed by their Python type: int (bool
 * included), then float, then text.  A value that does not convert raises
 * pybind11's cast error, before anything is started.
 */
std::vector<rpc_argument> rpc_arguments(const py::kwargs &kwargs);

// The client exception classes, through which code of the module makes instances.
extern ExceptionClassHandle PVXSExc_RemoteError;
extern ExceptionClassHandle PVXSExc_Connected;
extern ExceptionClassHandle PVXSExc_Disconnected;
extern ExceptionClassHandle PVXSExc_Finished;

/* The message PVXS gives for a PV name it can never serve (empty, or too
 * long to search for), or nullptr for a name it takes.
 */
const char *refused_pv_name(const std::string &name);

/* The Python exception instance for an error PVXS reported for an operation
 * (or that an operation's own Python code raised).  With the lock.
 */
py::object client_error_instance(const std::exception_ptr &error, const char *unexpected_label);

/* Registration of the client's additions to the core API
 * (client_config.cpp, channel.cpp), after the core registrations.
 */
void register_client_config(py::module_ &m);
void register_channels(py::module_ &m);

} // namespace kelvane

#endif // KELVANE_CLIENT_H
