/* Client settings given in code: ClientConfig wraps PVXS's client::Config
 * (addresses to search, interfaces, name servers, ports, timeout), a
 * Context can be made from one, and a Context tells the settings it
 * actually uses.  The core Context() still reads the environment.
 */
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <pvxs/client.h>

#include <pybind11/stl.h>

#include "bridge.h"
#include "settings.h"
#include "client.h"

namespace kelvane {

namespace {

using pvxs::client::Config;

// Builds text that reads like the constructor call: lists go through python_list_text, the flag is
// written as True or False, and the timeout goes through Python's own float repr, so a timeout of
// 5 shows as 5.0 rather than C++ stream output.
std::string repr_of(const Config &config)
{
    const auto list = python_list_text;
    std::ostringstream text;
    text << "ClientConfig(address_list=" << list(config.addressList) << ", interfaces=" << list(config.interfaces)
         << ", name_servers=" << list(config.nameServers) << ", udp_port=" << config.udp_port
         << ", tcp_port=" << config.tcp_port << ", auto_address_list=" << (config.autoAddrList ? "True" : "False")
         << ", tcp_timeout=" << py::repr(py::float_(config.tcpTimeout)).cast<std::string>() << ")";
    return text.str();
}

// Each argument arrives as an empty optional when Python passes None (the default), and only the
// settings given overwrite the fresh Config. Ports are unsigned short, so pybind11 refuses an int
// outside 0..65535 (for example 70000) before this body runs.
Config make_config(std::optional<std::vector<std::string>> address_list,
                   std::optional<std::vector<std::string>> interfaces,
                   std::optional<std::vector<std::string>> name_servers, std::optional<unsigned short> udp_port,
                   std::optional<unsigned short> tcp_port, std::optional<bool> auto_address_list,
                   std::optional<double> tcp_timeout)
{
    Config config; // PVXS's defaults, not the environment
    // Lists are moved out of the optionals, which this function owns by value, so no second copy
    // is made.
    if (address_list)
        config.addressList = std::move(*address_list);
    if (interfaces)
        config.interfaces = std::move(*interfaces);
    if (name_servers)
        config.nameServers = std::move(*name_servers);
    if (udp_port)
        config.udp_port = *udp_port;
    if (tcp_port)
        config.tcp_port = *tcp_port;
    if (auto_address_list)
        config.autoAddrList = *auto_address_list;
    if (tcp_timeout)
        config.tcpTimeout = *tcp_timeout;
    return config;
}

// Binds PVXS's Config type itself rather than a wrapper, so a Context can take it and give it back
// directly. Through pybind11/stl.h, reading a vector field converts it to a new Python list.
// Appending to that list leaves the Config unchanged, which is why the docstring asks for a whole
// list to be assigned.
void register_config_class(py::module_ &m)
{
    py::class_<Config> cls(m, "ClientConfig",
                       "Network settings of a client Context: where it searches for PVs and how it connects. "
                       "Made in code (unset settings keep PVXS's defaults), from the environment with from_env(), "
                       "or read from a Context with Context.config(). Lists read from a setting are copies: "
                       "assign a new list to change one.");
    // kw_only() makes every setting keyword-only, so a positional call cannot mix up the two ports
    // or the three lists.
    cls.def(py::init(&make_config), py::kw_only(), py::arg("address_list") = py::none(),
             py::arg("interfaces") = py::none(), py::arg("name_servers") = py::none(),
             py::arg("udp_port") = py::none(), py::arg("tcp_port") = py::none(),
             py::arg("auto_address_list") = py::none(), py::arg("tcp_timeout") = py::none(),
             "Settings given in code; those not given keep PVXS's defaults (the environment is not read)")
        .def_readwrite("address_list", &Config::addressList,
                       "Addresses to which searches are sent (EPICS_PVA_ADDR_LIST): \"host[:port]\", or a "
                       "multicast address")
        .def_readwrite("interfaces", &Config::interfaces,
                       "Local interfaces on which beacons are received (EPICS_PVA_INTF_ADDR_LIST); empty: all")
        .def_readwrite("name_servers", &Config::nameServers,
                       "TCP name servers, asked by searches over a connection (EPICS_PVA_NAME_SERVERS)")
        .def_readwrite("udp_port", &Config::udp_port, "UDP port of searches and beacons (EPICS_PVA_BROADCAST_PORT)")
        .def_readwrite("tcp_port", &Config::tcp_port,
                       "Default TCP port of name servers and of servers given without a port (EPICS_PVA_SERVER_PORT)")
        .def_readwrite("auto_address_list", &Config::autoAddrList,
                       "Whether the broadcast addresses of the local interfaces are added to the address list "
                       "(EPICS_PVA_AUTO_ADDR_LIST)")
        .def_readwrite("tcp_timeout", &Config::tcpTimeout,
                       "Inactivity timeout of TCP connections in seconds (EPICS_PVA_CONN_TMO)")
        .def("__repr__", &repr_of);
    // The three strings are the docstrings handed to define_settings_io for this class, in the
    // order it takes them.
    define_settings_io(cls, {"Settings from the EPICS_PVA_* variables of the process environment, or of the mapping "
                             "`env` (the process environment is then not read)",
                             "These settings as a Context would use them: the automatic address list resolved into "
                             "addresses, duplicates removed, the timeout bounded",
                             "These settings as EPICS_PVA_* environment variables (a dict of str)"});
}

} // namespace

// Must run after the core module has registered Context, since m.attr("Context") looks that class
// up and fails if it is absent.
void register_client_config(py::module_ &m)
{
    register_config_class(m);
    // Passing the existing Python class reopens it and adds methods to it, instead of registering
    // a second type for client_context.
    py::class_<client_context>(m.attr("Context"))
        .def_static(
            "from_config", [](const Config &config) { return client_context(config.build()); }, py::arg("config"),
            "A Context with the settings `config` (a kelvane.client.ClientConfig) instead of the environment's",
            release_gil())
        .def(
            "config", [](const client_context &self) { return self.pvxs->config(); },
            "The settings this Context uses (a kelvane.client.ClientConfig), as expanded when it was made");
}

} // namespace kelvane
