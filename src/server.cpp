#include "bridge.h"

namespace kelvane {

void create_submodule_server(py::module_ &m)
{
    m.doc() = "PVAccess Server API";
}

} // namespace kelvane
