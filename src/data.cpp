#include "bridge.h"

namespace kelvane {

void create_submodule_data(py::module_ &m)
{
    m.doc() = "Data Type and Value classes";
}

} // namespace kelvane
