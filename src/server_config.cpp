/* Server settings given in code (ServerConfig, wrapping PVXS's
 * server::Config), servers made from them, the settings a server actually
 * uses read back, and isolated servers: loopback only, on free ports, with
 * the client settings that reach them, so that a program's own tests can
 * run a server and a client in one process without environment variables.
 */
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pvxs/client.h>
#include <pvxs/server.h>

#include <pybind11/stl.h>

#include "bridge.h"
#include "settings.h"
#include "server_handle.h"
#include "server_units.h"
#include "shared_pv_handle.h"

namespace kelvane {

namespace {

using pvxs::server::Config;
using pvxs::server::Server;

// Builds the repr in constructor-keyword form, so the text reads like a ServerConfig(...) call;
// auto_beacon is spelled True or False as Python writes it.
std::string repr_of(const Config &config)
{
    const auto list = python_list_text;
    std::ostringstream text;
    text << "ServerConfig(interfaces=" << list(config.interfaces)
         << ", beacon_destinations=" << list(config.beaconDestinations)
         << ", ignore_addresses=" << list(config.ignoreAddrs) << ", tcp_port=" << config.tcp_port
         << ", udp_port=" << config.udp_port << ", auto_beacon=" << (config.auto_beacon ? "True" : "False")
         << ", tcp_timeout=" << py::repr(py::float_(config.tcpTimeout)).cast<std::string>() << ")";
    return text.str();
}

// Every keyword arrives as an optional, so None from Python becomes an empty optional. Ports are
// unsigned short: a value above 65535 does not convert, and the call fails before any Config is
// made.
Config make_config(std::optional<std::vector<std::string>> interfaces,
                   std::optional<std::vector<std::string>> beacon_destinations,
                   std::optional<std::vector<std::string>> ignore_addresses, std::optional<unsigned short> tcp_port,
                   std::optional<unsigned short> udp_port, std::optional<bool> auto_beacon,
                   std::optional<double> tcp_timeout)
{
    // A default-constructed Config, so nothing here reads EPICS_* variables. from_env() is the way
    // to get the environment's settings.
    Config config; // PVXS's defaults, not the environment
    // Only the settings that were given replace a default. For example, ServerConfig(tcp_port=0)
    // changes tcp_port alone and keeps PVXS's defaults for the other six.
    if (interfaces)
        config.interfaces = std::move(*interfaces);
    if (beacon_destinations)
        config.beaconDestinations = std::move(*beacon_destinations);
    if (ignore_addresses)
        config.ignoreAddrs = std::move(*ignore_addresses);
    if (tcp_port)
        config.tcp_port = *tcp_port;
    if (udp_port)
        config.udp_port = *udp_port;
    if (auto_beacon)
        config.auto_beacon = *auto_beacon;
    if (tcp_timeout)
        config.tcpTimeout = *tcp_timeout;
    return config;
}

// The guid is written with its own stream operator, so the property gives the same text PVXS
// prints for it.
std::string guid_text(const Config &config)
{
    std::ostringstream text;
    text << config.guid;
    return text.str();
}

void define_config(py::module_ &m)
{
    // Config is exposed directly rather than through a handle, so Server.config() hands back a
    // plain copy that can be edited and passed to from_config without touching the running server.
    py::class_<Config> cls(m, "ServerConfig",
                       "Network settings of a Server: the interfaces and ports it binds and where it sends "
                       "beacons. Made in code (unset settings keep PVXS's defaults), from the environment with "
                       "from_env(), isolated() for a loopback-only server on free ports, or read from a Server "
                       "with Server.config(). Lists read from a setting are copies: assign a new list to change "
                       "one.");
    // py::kw_only() makes every setting keyword-only. A positional call is refused, so a list
    // cannot be taken for the wrong setting by its position.
    cls.def(py::init(&make_config), py::kw_only(), py::arg("interfaces") = py::none(),
             py::arg("beacon_destinations") = py::none(), py::arg("ignore_addresses") = py::none(),
             py::arg("tcp_port") = py::none(), py::arg("udp_port") = py::none(), py::arg("auto_beacon") = py::none(),
             py::arg("tcp_timeout") = py::none(),
             "Settings given in code; those not given keep PVXS's defaults (the environment is not read)")
        .def_static(
            "isolated", []() { return Config::isolated(); },
            "Settings of an isolated server: the loopback interface only, TCP and UDP ports chosen free when "
            "the server is made, beacons to loopback only")
        .def_readwrite("interfaces", &Config::interfaces,
                       "Addresses of the local interfaces to bind (EPICS_PVAS_INTF_ADDR_LIST); empty: all")
        .def_readwrite("beacon_destinations", &Config::beaconDestinations,
                       "Addresses beacons are sent to (EPICS_PVAS_BEACON_ADDR_LIST)")
        .def_readwrite("ignore_addresses", &Config::ignoreAddrs,
                       "Client addresses whose searches are ignored (EPICS_PVAS_IGNORE_ADDR_LIST), \"host[:port]\"")
        .def_readwrite("tcp_port", &Config::tcp_port,
                       "TCP port to bind (EPICS_PVAS_SERVER_PORT); 0: any free port. Read back from "
                       "Server.config(): the port bound")
        .def_readwrite("udp_port", &Config::udp_port,
                       "UDP port of searches (EPICS_PVAS_BROADCAST_PORT); 0: any free port. Read back from "
                       "Server.config(): the port bound")
        .def_readwrite("auto_beacon", &Config::auto_beacon,
                       "Whether the broadcast addresses of the local interfaces are added to the beacon "
                       "destinations (EPICS_PVAS_AUTO_BEACON_ADDR_LIST)")
        .def_readwrite("tcp_timeout", &Config::tcpTimeout,
                       "Inactivity timeout of TCP connections in seconds (EPICS_PVA_CONN_TMO)")
        .def_property_readonly("guid", &guid_text,
                               "The server's unique id, as hex text (\"0x\" and 24 digits): meaningful when read from "
                               "Server.config()")
        .def("__repr__", &repr_of);
    // The three texts, in order, document reading the settings from an environment, the settings
    // expanded as a server would use them, and their export as variables.
    define_settings_io(cls, {"Settings from the EPICS_PVAS_* (and EPICS_PVA_*) variables of the process environment, "
                             "or of the mapping `env` (the process environment is then not read)",
                             "These settings as a Server would use them: automatic beacon destinations resolved, "
                             "duplicates removed",
                             "These settings as EPICS_PVA* environment variables (a dict of str)"});
}

// A server made from settings, serving `provider` as the core
// constructor does.
ServerHandle server_from(const Config &config, const std::optional<std::map<std::string, SharedPVHandle>> &provider)
{
    // The handle is made before the source is added, so the server is destroyed through
    // ServerHandle, without the interpreter lock, if adding fails.
    ServerHandle server(config.build());
    // The same source name and priority 0 as the core Server(provider) constructor, so
    // listSource() reports both kinds of server alike.
    if (provider)
        server.add_source("StaticSource", static_source_from(*provider).source(), 0);
    return server;
}

void define_server_config(py::module_ &m)
{
    // Making a server starts its workers; reading its settings
    // synchronizes with nothing, but is cheap either way.
    py::class_<ServerHandle>(m.attr("Server"))
        .def_static("from_config", &server_from, py::arg("config"), py::arg("provider") = py::none(),
                    "A Server with the settings `config` (a ServerConfig) instead of the environment's, serving "
                    "the PVs of the mapping `provider` if given (as Server(provider) does). Not started",
                    release_gil())
        .def_static(
            "isolated",
            [](const std::optional<std::map<std::string, SharedPVHandle>> &provider) {
                // A fresh isolated Config on each call: each server made this way picks its own
                // free ports when it is built, so two isolated servers do not collide.
                return server_from(Config::isolated(), provider);
            },
            py::arg("provider") = py::none(),
            "A Server with ServerConfig.isolated() settings: loopback only, on free ports, invisible to "
            "clients that are not given its clientConfig(). Not started",
            release_gil())
        .def(
            "config", [](ServerHandle &self) { return self.server().config(); },
            "The settings this Server uses (a ServerConfig), with the ports it bound")
        .def(
            "clientConfig", [](ServerHandle &self) { return self.server().clientConfig(); },
            "Client settings (a kelvane.client.ClientConfig) that reach this server and, when it is "
            "isolated, no other: give them to Context.from_config()");
}

} // namespace

// ServerConfig is registered before the Server members that take or return it, so their signatures
// name ServerConfig rather than the C++ type.
void register_server_config(py::module_ &m)
{
    define_config(m);
    define_server_config(m);
}

} // namespace kelvane
