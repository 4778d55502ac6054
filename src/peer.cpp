/* Who is asking: the peer of a PUT or RPC request and the credentials PVXS
 * reports for it, so that a handler can refuse requests from hosts or
 * accounts it does not trust.
 *
 * PVXS takes the credentials from the client's connection: the method is
 * "ca" when the client named an account (PVXS clients send the account
 * they run under) and "anonymous" otherwise; nothing is authenticated, so
 * an account is what the client claims, from the host `peer` names.
 */
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <pvxs/source.h>

#include <pybind11/stl.h>

#include "bridge.h"
#include "server_units.h"

namespace kelvane {

namespace {

using pvxs::server::ClientCredentials;
using pvxs::server::ExecOp;

// The credentials of one connection, shared with PVXS (read-only).
struct client_credentials {
    std::shared_ptr<const ClientCredentials> cred;

    std::string repr() const
    {
        std::ostringstream text;
        text << "ClientCredentials(peer=" << py::repr(py::str(cred->peer)).cast<std::string>()
             << ", method=" << py::repr(py::str(cred->method)).cast<std::string>()
             << ", account=" << py::repr(py::str(cred->account)).cast<std::string>() << ")";
        return text.str();
    }
};

void define_credentials(py::module_ &m)
{
    py::class_<client_credentials>(m, "ClientCredentials",
                                   "Credentials a client presented with its connection, as PVXS reports them "
                                   "(claimed by the client, not authenticated)")
        .def_property_readonly(
            "peer", [](const client_credentials &self) { return self.cred->peer; },
            "The client's address, \"host:port\" (numeric)")
        .def_property_readonly(
            "iface", [](const client_credentials &self) { return self.cred->iface; },
            "The local interface address through which the client is connected")
        .def_property_readonly(
            "method", [](const client_credentials &self) { return self.cred->method; },
            "The authentication method: \"ca\" (the client named an account) or \"anonymous\"")
        .def_property_readonly(
            "account", [](const client_credentials &self) { return self.cred->account; },
            "The account the client named (\"anonymous\" for the anonymous method)")
        .def(
            "roles",
            [](const client_credentials &self) {
                std::set<std::string> roles;
                {
                    // a lookup in the host's group database: may take a while
                    released_gil unlocked;
                    roles = self.cred->roles();
                }
                return roles;
            },
            "The groups of `account` on this host (looked up locally at each call), as a set of str")
        .def("__repr__", &client_credentials::repr);
}

void define_execop_peer(py::module_ &m)
{
    py::class_<ExecOp>(m.attr("ExecOp"))
        .def(
            "peerName", [](const ExecOp &self) { return self.peerName(); },
            "The address of the client that sent the request, \"host:port\"")
        .def(
            "name", [](const ExecOp &self) { return self.name(); }, "The name of the PV (channel) of the request")
        .def(
            "credentials", [](const ExecOp &self) { return client_credentials{self.credentials()}; },
            "The credentials the client presented (a ClientCredentials)");
}

} // namespace

void register_peer(py::module_ &m)
{
    define_credentials(m);
    define_execop_peer(m);
}

} // namespace kelvane
