/* The payload of a Python Server: a handle on a PVXS server, and the record
 * of that server's worker thread, shared by every handle the module makes
 * on the same server.
 */
#ifndef KELVANE_SERVER_HANDLE_H
#define KELVANE_SERVER_HANDLE_H

#include <memory>
#include <string>

#include <pvxs/server.h>
#include <pvxs/source.h>

#include "guarded_source.h"

namespace kelvane {

class ServerHandle {
public:
    explicit ServerHandle(pvxs::server::Server server)
        : server_(std::move(server)), worker_(std::make_shared<ServerWorker>())
    {
        // The source of Server.addPV(), which PVXS adds itself, is served
        // through the guard too.
        if (auto builtin = server_.removeSource(builtin_source, builtin_order))
            add_source(builtin_source, std::move(builtin), builtin_order);
    }
    ServerHandle(const ServerHandle &) = default;
    ServerHandle &operator=(const ServerHandle &) = delete;
    // Drops the handle without the interpreter lock; see server.cpp.
    ~ServerHandle();

    pvxs::server::Server &server() noexcept { return server_; }

    // Serve `source` under (name, order), through the guard every source of
    // a kelvane server goes through.
    void add_source(const std::string &name, std::shared_ptr<pvxs::server::Source> source, int order)
    {
        server_.addSource(name, guarded_source(std::move(source), worker_), order);
    }

    // RuntimeError when called on the server's own worker, that is from one
    // of its handlers, for the calls that would stop or block that worker.
    void refuse_on_own_worker(const char *call) const;

private:
    static constexpr const char *builtin_source = "__builtin";
    static constexpr int builtin_order = -1;

    pvxs::server::Server server_;
    std::shared_ptr<ServerWorker> worker_;
};

} // namespace kelvane

#endif // KELVANE_SERVER_HANDLE_H
