/* Sources and PVs added to and removed from a Server, running or not: the
 * PVXS calls take effect at once for new clients.  Every source goes
 * through the guard of guarded_source.h, like the core constructor's.
 *
 * PVXS takes its sources lock for these calls, which a search holds on its
 * UDP worker: without the interpreter lock.
 */
#include <string>

#include <pvxs/server.h>
#include <pvxs/sharedpv.h>

#include "bridge.h"
#include "server_handle.h"
#include "server_units.h"
#include "shared_pv_handle.h"

namespace kelvane {

using pvxs::server::StaticSource;

void register_server_sources(py::module_ &m)
{
    py::class_<ServerHandle>(m.attr("Server"))
        .def(
            "addSource",
            [](ServerHandle &self, const std::string &name, const StaticSource &source, int order) -> ServerHandle & {
                self.add_source(name, source.source(), order);
                return self;
            },
            py::arg("name"), py::arg("source"), py::arg("order") = 0,
            "Serve the PVs of `source` (a StaticSource) under the source name `name`; sources are asked in "
            "ascending `order`. StaticSource.add() and remove() on it take effect at once. RuntimeError if "
            "(name, order) is taken",
            release_gil())
        .def(
            "removeSource",
            [](ServerHandle &self, const std::string &name, int order) -> ServerHandle & {
                self.server().removeSource(name, order);
                return self;
            },
            py::arg("name"), py::arg("order") = 0,
            "Stop serving the source added as (name, order), for new clients; nothing if there is none",
            release_gil())
        .def(
            "addPV",
            [](ServerHandle &self, const std::string &name, const SharedPVHandle &pv) -> ServerHandle & {
                self.server().addPV(name, pv.pv);
                return self;
            },
            py::arg("name"), py::arg("pv"),
            "Serve `pv` under `name` (in the server's own source, \"__builtin\"); RuntimeError if the name is "
            "taken there",
            release_gil())
        .def(
            "removePV",
            [](ServerHandle &self, const std::string &name) -> ServerHandle & {
                self.server().removePV(name);
                return self;
            },
            py::arg("name"),
            "Stop serving the PV added as `name` with addPV(); PVXS closes it, which disconnects its clients. "
            "Nothing if there is none",
            release_gil());
}

} // namespace kelvane
