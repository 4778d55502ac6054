/* Normative types beyond the core NTScalar(code) and NTEnum: NTScalar
 * with PVXS's optional parts (display, control, valueAlarm, form), NTTable,
 * NTNDArray and NTURI.  Each gives a TypeDef (build) and an empty Value
 * (create) as the core builders do; the structures are PVXS's own.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pvxs/data.h>
#include <pvxs/nt.h>

#include <pybind11/stl.h>

#include "initialised.h"
#include "ntypes.h"

namespace kelvane {

namespace {

using pvxs::Member;
using pvxs::TypeCode;
using pvxs::TypeDef;
using pvxs::Value;
using code_t = TypeCode::code_t;

// Adds to the NTScalar class that create_submodule_nt has already bound, so it only works once
// that class exists on `m`; register_ntypes is called after the core NTScalar binding for this
// reason.
void define_ntscalar_parts(py::module_ &m)
{
    using pvxs::nt::NTScalar;
    // Building py::class_ from the existing class object extends that class: the members below
    // join the constructor, build and create already defined on it.
    py::class_<NTScalar>(m.attr("NTScalar"))
        .def_static(
            "with_metadata",
            [](code_t code, bool display, bool control, bool value_alarm, bool form) {
                // The keyword arguments reach the PVXS constructor in its positional order. For
                // example, with_metadata(code, form=True) passes display, control and valueAlarm
                // as false and form as true.
                return NTScalar(code, display, control, value_alarm, form);
            },
            py::arg("code"), py::kw_only(), py::arg("display") = false, py::arg("control") = false,
            py::arg("valueAlarm") = false, py::arg("form") = false,
            "An NTScalar (or, for an array code, NTScalarArray) with the optional parts asked for: `display` "
            "(limitLow, limitHigh, description, units; for a string value only description and units), "
            "`control` (limitLow, limitHigh, minStep), `valueAlarm` (alarm and warning limits, their "
            "severities, hysteresis) and `form` (display.precision and display.form; needs `display`). "
            "Numeric limits have the value's type")
        .def_property_readonly(
            "code", [](const NTScalar &self) { return self.value.code; }, "The value's type code")
        .def_readonly("display", &NTScalar::display, "Whether the type has a display part")
        .def_readonly("control", &NTScalar::control, "Whether the type has a control part")
        .def_readonly("valueAlarm", &NTScalar::valueAlarm, "Whether the type has a valueAlarm part")
        .def_readonly("form", &NTScalar::form, "Whether the display part has precision and form");
}

void define_nttable(py::module_ &m)
{
    using pvxs::nt::NTTable;
    // In add_column, a None label is passed to PVXS as a null pointer, and the docstring says the
    // column is then labelled with its name; a given label's c_str() only needs to live for the
    // call.
    py::class_<NTTable>(m, "NTTable",
                        "EPICS V4 Normative Type that describes a table: named columns of scalar types, each "
                        "held as an array in `value`, with display labels")
        .def(py::init<>(), "A table with no columns yet")
        .def(
            "add_column",
            [](NTTable &self, code_t code, const std::string &name, const std::optional<std::string> &label)
                -> NTTable & { return self.add_column(code, name.c_str(), label ? label->c_str() : nullptr); },
            py::arg("code"), py::arg("name"), py::arg("label") = py::none(),
            "Add a column of the scalar type `code` (held as an array of it) as value.<name>, labelled "
            "`label` (default: the name); returns this NTTable")
        .def("build", &NTTable::build, "Turn the columns into TypeDef")
        .def("create", &NTTable::create, "An empty Value of this type, with `labels` filled");
}

/* The `dimension` of an NTNDArray value: one dimension_t per size, fastest
 * varying first (PVXS's and areaDetector's order), unbinned, whole.
 */
void set_dimension(Value &value, const std::vector<int32_t> &sizes)
{
    // Indexing a missing member yields an empty Value, so a value without `dimension`, and one
    // whose `dimension` is not an array of structures, both raise TypeError.
    auto field = value["dimension"];
    if (!field || field.type() != TypeCode::StructA)
        throw py::type_error("set_dimension() needs a value with a `dimension` array of structures (an NTNDArray)");
    // The new array is filled in full before anything is written back to `value`.
    pvxs::shared_array<Value> dims(sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
        // A negative size raises before the assignment below, so a failed call leaves the old
        // `dimension` as it was.
        if (sizes[i] < 0)
            throw py::value_error("a dimension size cannot be negative");
        // allocMember gives an element of the array's own structure type. For example, sizes [640,
        // 480] make two elements: size and fullSize of 640 with binning 1, then size and fullSize
        // of 480 with binning 1.
        dims[i] = field.allocMember();
        dims[i]["size"] = sizes[i];
        dims[i]["fullSize"] = sizes[i];
        dims[i]["binning"] = 1;
    }
    // freeze turns the mutable array into the const array that the field holds, and the assignment
    // replaces the whole `dimension` array at once.
    field = dims.freeze();
}

std::vector<int32_t> get_dimension(const Value &value)
{
    auto field = value["dimension"];
    if (!field || field.type() != TypeCode::StructA)
        throw py::type_error("get_dimension() needs a value with a `dimension` array of structures (an NTNDArray)");
    std::vector<int32_t> sizes;
    // An array of structures can hold empty elements; each of those is reported as size 0, so the
    // result has one entry per element.
    for (auto &dim : field.as<pvxs::shared_array<const Value>>())
        sizes.push_back(dim ? dim["size"].as<int32_t>() : 0);
    return sizes;
}

void define_ntndarray(py::module_ &m)
{
    using pvxs::nt::NTNDArray;
    py::class_<NTNDArray>(m, "NTNDArray",
                          "EPICS V4 Normative Type that describes an N-dimensional array (an image): `value` is "
                          "a union of arrays of each element type, with `codec`, `dimension`, sizes, "
                          "timestamps and attributes")
        .def(py::init<>(), "The NTNDArray type")
        .def("build", &NTNDArray::build, "Turn NTNDArray into TypeDef")
        .def(
            "create", [](const NTNDArray &self) { return self.create(); }, "An empty Value of this type");
    // MutableValueRef refuses a Value made by __new__ without __init__; the list of sizes is
    // converted through pybind11/stl.h.
    m.def(
        "set_dimension", [](MutableValueRef value, const std::vector<int32_t> &sizes) { set_dimension(*value, sizes); },
        py::arg("value"), py::arg("sizes"),
          "Fill the `dimension` of an NTNDArray value from a list of sizes, fastest varying first (an image "
          "of width w and height h is [w, h]): each whole and unbinned");
    m.def(
        "get_dimension", [](ValueRef value) { return get_dimension(*value); }, py::arg("value"),
          "The sizes of the `dimension` of an NTNDArray value, fastest varying first");
}

/* NTURI, the standard request of an RPC: scheme, authority, path and the
 * query arguments given as members.  PVXS's NTURI takes its members at
 * compile time only; this is the same structure built from a list.
 */
struct nturi {
    // Built once by the constructor; build() returns it and create() and call() make values from
    // it.
    TypeDef def;

    explicit nturi(const std::vector<Member> &query)
    {
        using namespace pvxs::members;
        // The given members become the fields of the nested `query` structure; an empty list gives
        // an empty `query`.
        def = TypeDef(TypeCode::Struct, "epics:nt/NTURI:1.0",
                      {String("scheme"), String("authority"), String("path"), Struct("query", query)});
    }

    // A request with the query filled from `kwargs`, by name, through
    // Value.assign (which refuses a name that is no member).
    Value call(const py::kwargs &kwargs) const
    {
        // The round trip through Python lets the keyword arguments go through Value.assign and its
        // conversions; the result is cast back to a C++ Value.
        py::object value = py::cast(def.create());
        py::dict fields;
        // Nesting the keyword arguments under "query" lets them set only query members, so scheme,
        // authority and path keep their defaults.
        fields["query"] = kwargs;
        value.attr("assign")(fields);
        return value.cast<Value>();
    }
};

void define_nturi(py::module_ &m)
{
    py::class_<nturi>(m, "NTURI",
                      "EPICS V4 Normative Type of an RPC request: scheme, authority, path and `query`, a "
                      "structure of the arguments")
        .def(py::init([](const std::vector<MemberRef> &query) {
                 // Each MemberRef has already been checked as initialised by its conversion; its
                 // Member is copied into the list that nturi takes.
                 std::vector<Member> members;
                 for (const auto &member : query)
                     members.push_back(*member);
                 return nturi(members);
             }),
             py::arg("query"),
             "An NTURI whose query has the members `query` (a list of Member)")
        .def(
            "build", [](const nturi &self) { return self.def; }, "Turn NTURI into TypeDef")
        .def(
            "create", [](const nturi &self) { return self.def.create(); }, "An empty Value of this type")
        .def("call", &nturi::call,
             "A Value of this type with the query members named by the keyword arguments set to their values "
             "(converted as Value.assign converts a dictionary); the others keep their defaults");
}

} // namespace

void register_ntypes(py::module_ &m)
{
    // Must come first among these calls and after the core NTScalar binding, because it extends
    // that class rather than creating it.
    define_ntscalar_parts(m);
    define_nttable(m);
    define_ntndarray(m);
    define_nturi(m);
}

} // namespace kelvane
