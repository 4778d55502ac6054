/* The ExecOp handed to Python handlers: see answering_op.h.  (ExecOp::timerOneShot,
 * forwarded below, is of PVXS's expert API, enabled for the whole module.) */
#include "answering_op.h"

#include <pvxs/log.h>

#include <pybind11/pybind11.h>

namespace kelvane {

using pvxs::server::ExecOp;

AnsweringExecOp::AnsweringExecOp(std::unique_ptr<ExecOp> &&op)
    : ExecOp(op->name(), op->credentials(), op->op(), op->pvRequest()), op_(std::move(op))
{
}

AnsweringExecOp::~AnsweringExecOp()
{
    if (answered_.load())
        return;
    try {
        // Queued to the server's worker: no wait, on any thread.
        op_->error(unanswered_message());
    } catch (...) {
        // the server is gone: there is no client left to answer
    }
}

std::string AnsweringExecOp::unanswered_message() const
{
    const char *kind = op() == Put ? "PUT" : op() == RPC ? "RPC" : "request";
    if (handler_returned_.load())
        return std::string(kind) + " handler returned without a reply";
    return std::string(kind) + " request dropped without a reply";
}

void AnsweringExecOp::reply()
{
    op_->reply();
    answered_.store(true);
}

void AnsweringExecOp::reply(const pvxs::Value &value)
{
    // PVXS would accept the call and then fail on its worker, with the
    // client left waiting; a PUT is answered without data.
    if (op() == Put && value)
        throw pybind11::type_error("a PUT reply carries no value: answer a PUT with reply() or error(message)");
    op_->reply(value);
    answered_.store(true);
}

void AnsweringExecOp::error(const std::string &msg)
{
    op_->error(msg);
    answered_.store(true);
}

void AnsweringExecOp::onCancel(std::function<void()> &&fn)
{
    op_->onCancel(std::move(fn));
}

void AnsweringExecOp::logRemote(pvxs::Level lvl, const std::string &msg)
{
    op_->logRemote(lvl, msg);
}

pvxs::Timer AnsweringExecOp::_timerOneShot(double delay, std::function<void()> &&fn)
{
    return op_->timerOneShot(delay, std::move(fn));
}

} // namespace kelvane
