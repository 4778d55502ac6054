/* The nt submodule: the two PVXS builders of EPICS V4 Normative Types that
 * the system needs.  The structures themselves are PVXS's own.
 */
#include <pvxs/data.h>
#include <pvxs/nt.h>

#include "bridge.h"
#include "ntypes.h"

namespace kelvane {

void register_alarm_time(py::module_ &m); // alarm_time.cpp

void create_submodule_nt(py::module_ &m)
{
    m.doc() = "Normative Type definitions";

    py::class_<pvxs::nt::NTScalar>(m, "NTScalar",
                                   "EPICS V4 Normative Type that describes a single scalar value")
        .def(py::init([](pvxs::TypeCode::code_t code) { return pvxs::nt::NTScalar(code); }),
             "Initialise with TypeCodeEnum")
        .def("build", &pvxs::nt::NTScalar::build, "Turn TypeCode into TypeDef")
        .def(
            "create", [](const pvxs::nt::NTScalar &self) { return self.build().create(); },
            "Turn TypeCode into empty Value");

    py::class_<pvxs::nt::NTEnum>(m, "NTEnum", "EPICS V4 Normative Type that describes an enumeration")
        .def(py::init<>(), "Default contructor")
        .def("build", &pvxs::nt::NTEnum::build, "Turn TypeCode into TypeDef")
        .def(
            "create", [](const pvxs::nt::NTEnum &self) { return self.build().create(); },
            "Turn TypeCode into empty Value");

    // Additions to the core API: timestamps and alarms.
    register_alarm_time(m);

    // Additions to the core API: more normative types (ntypes.cpp).
    register_ntypes(m);
}

} // namespace kelvane
