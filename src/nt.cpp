#include "bridge.h"

namespace kelvane {

void create_submodule_nt(py::module_ &m)
{
    m.doc() = "Normative Type definitions";
}

} // namespace kelvane
