/* Registration of the normative types beyond NTScalar and NTEnum, called
 * by create_submodule_nt after the core builders.
 */
#ifndef KELVANE_NTYPES_H
#define KELVANE_NTYPES_H

#include "bridge.h"

namespace kelvane {

void register_ntypes(py::module_ &m);

} // namespace kelvane

#endif // KELVANE_NTYPES_H
