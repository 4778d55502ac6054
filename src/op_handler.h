/* Pieces of the Python PUT/RPC handlers shared by the plain handler
 * (server.cpp) and the coroutine handler (coroutine_handler.cpp).  The
 * interpreter lock must be held for all of them.
 */
#ifndef KELVANE_OP_HANDLER_H
#define KELVANE_OP_HANDLER_H

#include <string>

#include "bridge.h"

namespace kelvane {

/* The error reply of a request whose handler raised `err` ("TypeName:
 * message"); when even that fails, `err` goes to the unraisable hook under
 * `name` and nothing is sent.  `op` is the Python ExecOp.
 */
void answer_with_exception(py::handle op, py::error_already_set &err, const std::string &name);

/* Called when a handler is done with the Python ExecOp `op` and is about to
 * drop its reference: if that reference is the last, an unanswered request
 * is reported to the client as one whose handler returned without a reply.
 */
void note_handler_returned(py::handle op);

/* The event loop running on this thread, or None. */
py::object running_event_loop();

/* The coroutine function check of installers (onPut, onRPC, ...): a coroutine function can only
 * be run on an event loop, so it is refused with TypeError when none runs.
 */
void check_coroutine_handler(const py::function &callable, const py::object &loop, const char *method);

/* When `result`, returned by the handler of the request `op`, is a
 * coroutine: schedule it on `loop` (the loop that ran when the handler was
 * installed, or None) and return true.  Its exception, if any, becomes the
 * error reply as a plain handler's does.  Returns false for any other
 * result.  Raises when the coroutine cannot be scheduled (no loop, or the
 * loop is closed); the coroutine is closed then.
 */
bool schedule_coroutine_result(const py::object &result, const py::object &op, const py::object &loop,
                               const std::string &name);

/* The same for a callable with no request to answer (a connect callback):
 * the coroutine's exception goes to the unraisable hook under `name`.
 */
bool schedule_coroutine_callback(const py::object &result, const py::object &loop, const std::string &name);

} // namespace kelvane

#endif // KELVANE_OP_HANDLER_H
