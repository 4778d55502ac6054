/* The source guard of every kelvane Server: see guarded_source.h.
 *
 * Each class below forwards every call to the PVXS object it wraps; only
 * GuardedSource::onCreate, WholePostsChannel::onSubscribe,
 * WholePostsSetup::connect and WholePostsControl::doPost add anything.
 */
#include "guarded_source.h"

#include <pvxs/log.h>

namespace kelvane {

namespace {

using pvxs::Value;
using pvxs::server::ChannelControl;
using pvxs::server::ConnectOp;
using pvxs::server::ExecOp;
using pvxs::server::MonitorControlOp;
using pvxs::server::MonitorSetupOp;
using pvxs::server::MonitorStat;
using pvxs::server::Source;

// An active subscription whose every update is a copy of its own.
class WholePostsControl final : public MonitorControlOp {
public:
    explicit WholePostsControl(std::unique_ptr<MonitorControlOp> &&control)
        : MonitorControlOp(control->name(), control->credentials(), control->op()), control_(std::move(control))
    {
    }

    void stats(MonitorStat &stat, bool reset) const override { control_->stats(stat, reset); }
    void setWatermarks(size_t low, size_t high) override { control_->setWatermarks(low, high); }
    void onStart(std::function<void(bool)> &&fn) override { control_->onStart(std::move(fn)); }
    void onHighMark(std::function<void()> &&fn) override { control_->onHighMark(std::move(fn)); }
    void onLowMark(std::function<void()> &&fn) override { control_->onLowMark(std::move(fn)); }
    void logRemote(pvxs::Level lvl, const std::string &msg) override { control_->logRemote(lvl, msg); }

protected:
    bool doPost(const Value &val, bool maybe, bool force) override
    {
        // The queued entry is this subscriber's own: a squash into it
        // changes nothing another subscriber holds.  (An empty value is
        // finish().)
        Value own = val ? val.clone() : val;
        if (force)
            return control_->forcePost(own);
        if (maybe)
            return control_->tryPost(own);
        return control_->post(own);
    }

private:
    std::unique_ptr<MonitorControlOp> control_;
};

// A subscription being set up; connecting it yields a WholePostsControl.
class WholePostsSetup final : public MonitorSetupOp {
public:
    explicit WholePostsSetup(std::unique_ptr<MonitorSetupOp> &&setup)
        : MonitorSetupOp(setup->name(), setup->credentials(), setup->op(), setup->pvRequest()),
          setup_(std::move(setup))
    {
    }

    std::unique_ptr<MonitorControlOp> connect(const Value &prototype) override
    {
        return std::make_unique<WholePostsControl>(setup_->connect(prototype));
    }
    void error(const std::string &msg) override { setup_->error(msg); }
    void onClose(std::function<void(const std::string &)> &&fn) override { setup_->onClose(std::move(fn)); }
    void logRemote(pvxs::Level lvl, const std::string &msg) override { setup_->logRemote(lvl, msg); }

private:
    std::unique_ptr<MonitorSetupOp> setup_;
};

// A channel whose subscriptions are set up as WholePostsSetup.
class WholePostsChannel final : public ChannelControl {
public:
    explicit WholePostsChannel(std::unique_ptr<ChannelControl> &&channel)
        : ChannelControl(channel->name(), channel->credentials(), channel->op()), channel_(std::move(channel))
    {
    }

    void onOp(std::function<void(std::unique_ptr<ConnectOp> &&)> &&fn) override { channel_->onOp(std::move(fn)); }
    void onRPC(std::function<void(std::unique_ptr<ExecOp> &&, Value &&)> &&fn) override
    {
        channel_->onRPC(std::move(fn));
    }
    void onSubscribe(std::function<void(std::unique_ptr<MonitorSetupOp> &&)> &&fn) override
    {
        channel_->onSubscribe([fn = std::move(fn)](std::unique_ptr<MonitorSetupOp> &&setup) {
            fn(std::make_unique<WholePostsSetup>(std::move(setup)));
        });
    }
    void onClose(std::function<void(const std::string &)> &&fn) override { channel_->onClose(std::move(fn)); }
    void close() override { channel_->close(); }

    // The channel as PVXS made it, for a source that did not take the wrapper.
    std::unique_ptr<ChannelControl> unwrap() { return std::move(channel_); }

private:
    void _updateInfo(const std::shared_ptr<const pvxs::server::ReportInfo> &info) override
    {
        channel_->updateInfo(info);
    }

    std::unique_ptr<ChannelControl> channel_;
};

class GuardedSource final : public Source {
public:
    GuardedSource(std::shared_ptr<Source> source, std::shared_ptr<ServerWorker> worker)
        : source_(std::move(source)), worker_(std::move(worker))
    {
    }

    void onSearch(Search &search) override { source_->onSearch(search); }
    List onList() override { return source_->onList(); }
    void show(std::ostream &strm) override { source_->show(strm); }

    void onCreate(std::unique_ptr<ChannelControl> &&op) override
    {
        // On the server's worker.
        worker_->seen_on_this_thread();

        auto wrapper = std::make_unique<WholePostsChannel>(std::move(op));
        auto &channel = *wrapper;
        std::unique_ptr<ChannelControl> offered(std::move(wrapper));
        source_->onCreate(std::move(offered));
        // A source that leaves the channel where it is has not claimed it
        // (or has, through its handlers only): PVXS reads that from `op`,
        // which must hold the channel as it came.
        if (offered)
            op = channel.unwrap();
    }

private:
    std::shared_ptr<Source> source_;
    std::shared_ptr<ServerWorker> worker_;
};

} // namespace

std::shared_ptr<Source> guarded_source(std::shared_ptr<Source> source, std::shared_ptr<ServerWorker> worker)
{
    return std::make_shared<GuardedSource>(std::move(source), std::move(worker));
}

} // namespace kelvane
