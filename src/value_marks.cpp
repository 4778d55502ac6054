/* Which fields of a Value changed: PVXS marks every field that an update
 * carries (a monitor update, a put's request) or that code assigns, and a
 * put sends only marked fields.  These methods read and set those marks.
 *
 * A structure can be marked as a whole (every field inside it changed,
 * without marks of their own): changed_fields() names it once, and
 * is_changed() of a field inside it is true.
 */
#include <string>
#include <vector>

#include <pvxs/data.h>

#include <pybind11/stl.h>

#include "bridge.h"
#include "initialised.h"

namespace kelvane {

namespace {

using pvxs::Value;

/* The names of the marked fields under `field` (its top being `top`), in
 * field order; a marked structure is named and not entered.
 */
void collect_marked(const Value &top, const Value &field, std::vector<std::string> &names)
{
    for (auto child : field.ichildren()) {
        if (child.isMarked(false, false))
            names.push_back(top.nameOf(child));
        else if (child.type() == pvxs::TypeCode::Struct)
            collect_marked(top, child, names);
    }
}

std::vector<std::string> changed_fields(const Value &self)
{
    std::vector<std::string> names;
    if (!self.valid())
        return names;
    if (self.isMarked(true, false)) {
        // Marked as a whole (itself or a structure around it): every field.
        for (auto child : self.ichildren())
            names.push_back(self.nameOf(child));
        return names;
    }
    collect_marked(self, self, names);
    return names;
}

Value field_or_self(const Value &self, const std::string &field)
{
    return field.empty() ? self : self[field]; // PVXS's NoField / LookupError when absent
}

Value checked_field(const Value &self, const std::string &field)
{
    Value found = field_or_self(self, field);
    if (!found.valid())
        throw pvxs::NoField();
    return found;
}

} // namespace

void register_value_marks(py::module_ &m)
{
    py::class_<Value>(m.attr("Value"))
        .def(
            "changed_fields", [](ValueRef self) { return changed_fields(*self); },
             "Names of the fields marked as changed (e.g. by the update this Value came with), in field order, as "
             "value[name] takes them. A "
             "structure marked as a whole is named once, without its fields; for a Value marked as a whole, "
             "every field is named.")
        .def(
            "is_changed",
            [](ValueRef self, const std::string &field) {
                // The field itself, a structure around it, or a field inside it.
                return checked_field(*self, field).isMarked(true, true);
            },
            py::arg("field") = "",
            "Whether the field (a name such as \"alarm.severity\", or this Value when omitted) changed: it is "
            "marked, lies in a marked structure, or has a marked field inside it")
        .def(
            "mark_changed",
            [](MutableValueRef self, const std::string &field, bool changed) {
                Value target = checked_field(*self, field);
                if (changed)
                    target.mark();
                else
                    target.unmark(false, true);
            },
            py::arg("field") = "", py::arg("changed") = true,
            "Marks the field (this Value when omitted) as changed, so that a put sends it; with changed=False "
            "removes the marks of the field and of every field inside it")
        .def(
            "clear_changed", [](MutableValueRef self) { self->unmark(false, true); },
            "Removes every change mark of this Value (a put of it then sends nothing until fields are assigned)");
}

} // namespace kelvane
