/* The ExecOp that a Python handler receives: PVXS's own operation, wrapped so
 * that every request gets an answer.
 *
 * PVXS destroys an unanswered operation silently, and its client then waits
 * for ever; it also takes reply(value) on a PUT without complaint and throws
 * later, on its own worker, without answering.  A Python handler that
 * forgets op.reply(), drops `op`, or passes a value to a PUT reply is an
 * ordinary mistake, so the wrapper turns each into an error the client sees.
 */
#ifndef KELVANE_ANSWERING_OP_H
#define KELVANE_ANSWERING_OP_H

#include <atomic>
#include <memory>
#include <string>

#include <pvxs/data.h>
#include <pvxs/source.h>

namespace kelvane {

class AnsweringExecOp final : public pvxs::server::ExecOp {
public:
    explicit AnsweringExecOp(std::unique_ptr<pvxs::server::ExecOp> &&op);
    // Answers with an error when nothing else did.
    ~AnsweringExecOp() override;

    void reply() override;
    // Refused on a PUT (a PUT reply carries no value), with TypeError.
    void reply(const pvxs::Value &value) override;
    void error(const std::string &msg) override;
    void onCancel(std::function<void()> &&fn) override;
    void logRemote(pvxs::Level lvl, const std::string &msg) override;

    // The handler returned and nothing else holds the request: if it is
    // destroyed unanswered now, the message says the handler returned.
    void handler_returned() noexcept { handler_returned_.store(true); }

private:
    pvxs::Timer _timerOneShot(double delay, std::function<void()> &&fn) override;
    std::string unanswered_message() const;

    std::unique_ptr<pvxs::server::ExecOp> op_;
    std::atomic<bool> answered_{false};
    std::atomic<bool> handler_returned_{false};
};

} // namespace kelvane

#endif // KELVANE_ANSWERING_OP_H
