/* Registration of the server submodule's additions, each in a unit of its
 * own, called by create_submodule_server after the core classes.
 */
#ifndef KELVANE_SERVER_UNITS_H
#define KELVANE_SERVER_UNITS_H

#include "bridge.h"

namespace kelvane {

void register_peer(py::module_ &m);           // peer.cpp: who is asking
void register_pv_lifecycle(py::module_ &m);   // pv_lifecycle.cpp: read-only PVs, state, connect events
void register_server_config(py::module_ &m);  // server_config.cpp: settings in code, isolated servers
void register_server_sources(py::module_ &m); // server_sources.cpp: sources and PVs added while running

} // namespace kelvane

#endif // KELVANE_SERVER_UNITS_H
