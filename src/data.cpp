/* The data submodule: type codes, type definitions, the data exceptions and
 * the generic container Value, with both directions of conversion between
 * field content and Python objects.
 *
 * Everything here runs on a Python thread with the interpreter lock held:
 * no call waits for a PVXS thread, so none gives the lock up.
 */
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pvxs/data.h>
#include <pvxs/sharedArray.h>

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "bridge.h"

namespace kelvane {

ExceptionClassHandle PVXSExc_NoFieldError;
ExceptionClassHandle PVXSExc_NoConvertError;
ExceptionClassHandle PVXSExc_FieldLookupError;

pybind11::object array_to_python(const pvxs::shared_array<const void> &array);
bool load_from_python_array(py::handle buffer, pvxs::shared_array<const void> &out);
template <typename T>
bool load_from_python_seq(py::handle sequence, pvxs::shared_array<const void> &out);

} // namespace kelvane

namespace pybind11 {
namespace detail {

/* A PVXS untyped array as a Python argument or result.  Python hands in a
 * buffer or a sequence, which is always copied into new storage; the result
 * is an array.array (or a list of str for string arrays).
 */
template <>
struct type_caster<pvxs::shared_array<const void>> {
    PYBIND11_TYPE_CASTER(pvxs::shared_array<const void>,
                         io_name("collections.abc.Buffer | collections.abc.Sequence",
                                 "kelvane.data.Value"));

    bool load(handle src, bool /*convert*/)
    {
        if (PyObject_CheckBuffer(src.ptr()))
            return kelvane::load_from_python_array(src, value);
        if (!PySequence_Check(src.ptr()))
            return false;

        // A failing length or item query ends overload resolution with that
        // Python error: the object claims to be a sequence and is not one.
        const Py_ssize_t length = PySequence_Size(src.ptr());
        if (length < 0)
            throw error_already_set();
        if (length == 0)
            return kelvane::load_from_python_seq<int64_t>(src, value);

        // Element 0 alone decides the element type; the rest must follow it.
        auto first = [src]() {
            PyObject *item = PySequence_GetItem(src.ptr(), 0);
            if (!item)
                throw error_already_set();
            return reinterpret_steal<object>(item);
        };
        if (PyLong_Check(first().ptr()))
            return kelvane::load_from_python_seq<int64_t>(src, value);
        if (PyFloat_Check(first().ptr()))
            return kelvane::load_from_python_seq<double>(src, value);
        if (PyUnicode_Check(first().ptr()))
            return kelvane::load_from_python_seq<std::string>(src, value);
        return false;
    }

    static handle cast(const pvxs::shared_array<const void> &src, return_value_policy /*policy*/,
                       handle /*parent*/)
    {
        return kelvane::array_to_python(src).release();
    }
};

} // namespace detail
} // namespace pybind11

namespace kelvane {
namespace {

using pvxs::ArrayType;
using pvxs::shared_array;
using pvxs::Value;
using code_t = pvxs::TypeCode::code_t;

/* ---- Element types ----------------------------------------------------- */

// The array.array type code (and memoryview format) of each element type.
template <typename T> struct element_code;
template <> struct element_code<uint8_t> { static constexpr char value = 'B'; };
template <> struct element_code<int8_t> { static constexpr char value = 'b'; };
template <> struct element_code<uint16_t> { static constexpr char value = 'H'; };
template <> struct element_code<int16_t> { static constexpr char value = 'h'; };
template <> struct element_code<uint32_t> { static constexpr char value = 'I'; };
template <> struct element_code<int32_t> { static constexpr char value = 'i'; };
template <> struct element_code<uint64_t> { static constexpr char value = 'Q'; };
template <> struct element_code<int64_t> { static constexpr char value = 'q'; };
template <> struct element_code<float> { static constexpr char value = 'f'; };
template <> struct element_code<double> { static constexpr char value = 'd'; };

/* Call fn(T{}) with T the element type that Python sees for a PVXS array
 * code; false for codes without one (strings, values, untyped).  Booleans
 * are one byte each and show as unsigned 8-bit numbers.
 */
template <typename Fn>
bool visit_element_type(ArrayType code, Fn &&fn)
{
    switch (code) {
    case ArrayType::Bool:
    case ArrayType::UInt8: fn(uint8_t{}); return true;
    case ArrayType::Int8: fn(int8_t{}); return true;
    case ArrayType::Int16: fn(int16_t{}); return true;
    case ArrayType::Int32: fn(int32_t{}); return true;
    case ArrayType::Int64: fn(int64_t{}); return true;
    case ArrayType::UInt16: fn(uint16_t{}); return true;
    case ArrayType::UInt32: fn(uint32_t{}); return true;
    case ArrayType::UInt64: fn(uint64_t{}); return true;
    case ArrayType::Float32: fn(float{}); return true;
    case ArrayType::Float64: fn(double{}); return true;
    default: return false;
    }
}

[[noreturn]] void throw_cast_not_implemented()
{
    throw std::runtime_error("Cast not yet implemented.");
}

// Stands in for the data pointer of an empty array, which may be null.
const char empty_storage[1] = {0};

/* ---- Arrays to Python -------------------------------------------------- */

// The class array.array; import errors propagate as Python errors.
py::object python_array_type() { return py::module_::import("array").attr("array"); }

/* One copy of the elements into a new array.array of the matching type code.
 * The copy goes through frombytes() over a byte view of the elements: one
 * block copy, where array.array(code, typed_view) would iterate the view and
 * box every element on the way.
 */
template <typename T>
py::object make_python_array(const shared_array<const void> &array)
{
    py::object array_type = python_array_type();
    const char code[2] = {element_code<T>::value, '\0'};
    py::object result = array_type(code);
    if (!array.empty()) {
        auto bytes = py::memoryview::from_memory(array.data(),
                                                 py::ssize_t(array.size() * sizeof(T)));
        result.attr("frombytes")(bytes);
    }
    return result;
}

py::list string_array_to_list(const shared_array<const void> &array)
{
    auto strings = array.castTo<const std::string>();
    py::list result(strings.size());
    for (size_t i = 0; i < strings.size(); ++i)
        result[i] = py::str(strings[i]); // strict UTF-8
    return result;
}

} // namespace

py::object cast_to_python_array(const shared_array<const void> &array)
{
    py::object result;
    if (!visit_element_type(array.original_type(), [&](auto element) {
            result = make_python_array<decltype(element)>(array);
        }))
        throw_cast_not_implemented();
    return result;
}

py::object array_to_python(const shared_array<const void> &array)
{
    if (array.original_type() == ArrayType::String)
        return string_array_to_list(array);
    return cast_to_python_array(array);
}

/* ---- Python to arrays -------------------------------------------------- */

namespace {

/* New storage holding the elements of a one-dimensional buffer.  A
 * contiguous buffer is one block copy; any other stride (a slice with a
 * step, a negative step) is followed element by element, so that only the
 * exporter's own elements are read.
 */
template <typename T>
shared_array<const void> copy_buffer(const py::buffer_info &info)
{
    const size_t count = size_t(info.shape[0]);
    const py::ssize_t stride = info.strides[0];
    shared_array<T> elements(count);
    const char *first = static_cast<const char *>(info.ptr);
    if (count == 0) {
        // nothing to copy
    } else if (stride == py::ssize_t(sizeof(T))) {
        std::memcpy(elements.data(), first, count * sizeof(T));
    } else {
        for (size_t i = 0; i < count; ++i)
            std::memcpy(elements.data() + i, first + py::ssize_t(i) * stride, sizeof(T));
    }
    return elements.freeze().template castTo<const void>();
}

// The element code for a buffer's item size and exact format string.
ArrayType buffer_element_type(py::ssize_t itemsize, const std::string &format)
{
    switch (itemsize) {
    case 1:
        if (format == "B") return ArrayType::UInt8;
        if (format == "b") return ArrayType::Int8;
        break;
    case 2:
        if (format == "H") return ArrayType::UInt16;
        if (format == "h") return ArrayType::Int16;
        break;
    case 4:
        if (format == "I") return ArrayType::UInt32;
        if (format == "i") return ArrayType::Int32;
        break;
    case 8:
        if (format == "Q" || format == "L" || format == "N") return ArrayType::UInt64;
        if (format == "q" || format == "l" || format == "n") return ArrayType::Int64;
        break;
    default:
        break;
    }
    if (itemsize == 4 && format == "f") return ArrayType::Float32;
    if (itemsize == 8 && format == "d") return ArrayType::Float64;
    throw std::runtime_error("Conversion not yet implemented.");
}

} // namespace

bool load_from_python_array(py::handle buffer, shared_array<const void> &out)
{
    // Read-only request with strides and format; the buffer stays held (and
    // so cannot be resized by its exporter) until the copy is done.
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(buffer).request();
    if (info.ndim != 1)
        return false;
    const ArrayType code = buffer_element_type(info.itemsize, info.format);
    visit_element_type(code, [&](auto element) { out = copy_buffer<decltype(element)>(info); });
    return true;
}

template <typename T>
bool load_from_python_seq(py::handle sequence, shared_array<const void> &out)
{
    std::vector<T> items;
    try {
        py::detail::make_caster<std::vector<T>> caster;
        if (!caster.load(sequence, true))
            return false;
        items = py::detail::cast_op<std::vector<T> &&>(std::move(caster));
    } catch (py::error_already_set &) {
        return false; // the Python error was taken into the discarded exception
    } catch (...) {
        PyErr_Clear();
        return false;
    }
    shared_array<T> elements(std::make_move_iterator(items.begin()),
                             std::make_move_iterator(items.end()));
    out = elements.freeze().template castTo<const void>();
    return true;
}

template bool load_from_python_seq<int64_t>(py::handle, shared_array<const void> &);
template bool load_from_python_seq<double>(py::handle, shared_array<const void> &);
template bool load_from_python_seq<std::string>(py::handle, shared_array<const void> &);

namespace {

/* ---- Views onto array storage ------------------------------------------ */

/* The exporter behind as_view(): owns one handle on the array storage, so
 * the storage lives as long as any memoryview on it, whatever happens to the
 * Value it came from.
 */
struct ArrayStorage {
    shared_array<const void> array;
    char format;
    py::ssize_t itemsize;
};

py::buffer_info export_array_storage(ArrayStorage &storage)
{
    // Writable on purpose: writes through the view change the elements in
    // place for every handle sharing them.
    void *data = const_cast<void *>(storage.array.data());
    if (!data)
        data = const_cast<char *>(empty_storage);
    return py::buffer_info(data, storage.itemsize, std::string(1, storage.format), 1,
                           {py::ssize_t(storage.array.size())}, {storage.itemsize},
                           /*readonly=*/false);
}

py::memoryview array_view(const Value &self)
{
    auto array = self.as<shared_array<const void>>();
    ArrayStorage storage{};
    if (!visit_element_type(array.original_type(), [&](auto element) {
            using T = decltype(element);
            storage.format = element_code<T>::value;
            storage.itemsize = sizeof(T);
        }))
        throw_cast_not_implemented();
    storage.array = std::move(array);
    return py::memoryview(py::cast(std::move(storage)));
}

/* ---- Value to Python --------------------------------------------------- */

py::object wrap(const Value &value) { return py::cast(value); }

/* An integer field as a Python int.  Unsigned fields are read as unsigned:
 * a UInt64 at or above 2**63 read as signed would come out negative.
 * Everything else goes through PVXS's signed 64-bit conversion.
 */
py::int_ value_as_int(const Value &field)
{
    if (field.storageType() == pvxs::StoreType::UInteger)
        return py::int_(field.as<uint64_t>());
    return py::int_(field.as<int64_t>());
}

// The Python form of a field without children, by storage class.
py::object leaf_to_python(const Value &field)
{
    switch (field.storageType()) {
    case pvxs::StoreType::Bool: return py::bool_(field.as<bool>());
    case pvxs::StoreType::UInteger:
    case pvxs::StoreType::Integer: return value_as_int(field);
    case pvxs::StoreType::Real: return py::float_(field.as<double>());
    case pvxs::StoreType::String: return py::str(field.as<std::string>());
    case pvxs::StoreType::Array: return wrap(field).attr("as_list")();
    case pvxs::StoreType::Null:
    case pvxs::StoreType::Compound:
    default: return wrap(field);
    }
}

py::dict value_as_dict(const Value &self)
{
    py::dict result;
    for (auto child : self.ichildren()) {
        py::str key(self.nameOf(child));
        if (child.nmembers() != 0)
            result[key] = wrap(child).attr("as_dict")();
        else
            result[key] = leaf_to_python(child);
    }
    return result;
}

py::object value_as_py(const Value &self)
{
    if (self.nmembers() != 0)
        return wrap(self).attr("as_dict")();
    return leaf_to_python(self);
}

py::object value_as_list(const Value &self)
{
    auto array = self.as<shared_array<const void>>();
    switch (array.original_type()) {
    case ArrayType::String: return string_array_to_list(array);
    case ArrayType::Null: return py::list();
    default: return cast_to_python_array(array).attr("tolist")();
    }
}

// array.array(code, A).tolist() with A the Python form of the field's array.
py::object value_as_typed_list(const Value &self, const char *code)
{
    py::object array_type = python_array_type();
    auto array = self.as<shared_array<const void>>();
    return array_type(code, array_to_python(array)).attr("tolist")();
}

py::object value_as_string_list(const Value &self)
{
    auto array = self.as<shared_array<const void>>();
    if (array.original_type() == ArrayType::String)
        return string_array_to_list(array);
    py::object array_type = python_array_type();
    return array_type("u", array_to_python(array)).attr("tolist")();
}

bool value_truth(const Value &self)
{
    const auto code = self.type().code;
    if (code == pvxs::TypeCode::Null)
        return false;
    if (code == pvxs::TypeCode::Struct)
        return true;
    return self.as<bool>();
}

std::string value_tree_text(const Value &self)
{
    std::ostringstream strm;
    strm << self.format();
    return strm.str();
}

std::string value_str(const Value &self)
{
    try {
        std::string text;
        self.copyOut(&text, pvxs::StoreType::String);
        return text;
    } catch (...) {
        // Whatever PVXS cannot turn into a string shows as its tree text.
        return value_tree_text(self);
    }
}

/* Value comparison: `op` ("__eq__" or "__ne__") of the left dictionary form,
 * called with the right one, so that the dictionary conversion decides.
 */
py::object compare_dict_forms(const Value &left, const char *op, const Value &right)
{
    py::object compare = wrap(left).attr("as_dict")().attr(op);
    return compare(wrap(right).attr("as_dict")());
}

/* ---- Python to Value --------------------------------------------------- */

// Nested dictionary assignment: the named sub-structure takes the entries.
void assign_field_dict(Value &self, const std::string &name, const py::dict &entries)
{
    Value field = self.lookup(name);
    wrap(field).attr("assign")(entries);
}

/* Dictionary assignment: each entry goes through the field assignment
 * overloads of __setattr__, in the dictionary's order, and a failure names
 * the field and the value at every level, chaining the inner error as cause.
 */
void assign_dict(Value &self, const py::dict &entries)
{
    for (auto entry : entries) {
        const auto name = entry.first.cast<std::string>();
        try {
            wrap(self).attr("__setattr__")(entry.first, entry.second);
        } catch (py::error_already_set &err) {
            if (err.matches(PVXSExc_NoFieldError.get())) {
                const std::string message = "No such field '" + name + "'";
                py::raise_from(err, PVXSExc_NoFieldError.get().ptr(), message.c_str());
                throw py::error_already_set();
            }
            if (err.matches(PVXSExc_NoConvertError.get())) {
                std::ostringstream type_text;
                type_text << self.lookup(name).type();
                py::handle value = entry.second;
                const std::string message = "Unable to assign " + type_text.str() + " field '"
                    + name + "' " + "with "
                    + py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>() + " '"
                    + py::str(value).cast<std::string>() + "'";
                py::raise_from(err, PVXSExc_NoConvertError.get().ptr(), message.c_str());
                throw py::error_already_set();
            }
            throw;
        }
    }
}

/* ---- Registration ------------------------------------------------------ */

void register_exceptions(py::module_ &m)
{
    PVXSExc_NoFieldError.store(
        py::register_local_exception<pvxs::NoField>(m, "NoFieldError", PyExc_KeyError));
    PVXSExc_NoConvertError.store(
        py::register_local_exception<pvxs::NoConvert>(m, "NoConvertError", PyExc_TypeError));
    PVXSExc_FieldLookupError.store(py::register_local_exception<pvxs::LookupError>(
        m, "FieldLookupError", PyExc_LookupError));
}

void register_enums(py::module_ &m)
{
    py::native_enum<code_t>(m, "TypeCodeEnum", "enum.IntEnum")
        .value("Bool", pvxs::TypeCode::Bool)
        .value("UInt8", pvxs::TypeCode::UInt8)
        .value("UInt8A", pvxs::TypeCode::UInt8A)
        .value("UInt16", pvxs::TypeCode::UInt16)
        .value("UInt16A", pvxs::TypeCode::UInt16A)
        .value("UInt32", pvxs::TypeCode::UInt32)
        .value("UInt32A", pvxs::TypeCode::UInt32A)
        .value("UInt64", pvxs::TypeCode::UInt64)
        .value("UInt64A", pvxs::TypeCode::UInt64A)
        .value("Int8", pvxs::TypeCode::Int8)
        .value("Int8A", pvxs::TypeCode::Int8A)
        .value("Int16", pvxs::TypeCode::Int16)
        .value("Int16A", pvxs::TypeCode::Int16A)
        .value("Int32", pvxs::TypeCode::Int32)
        .value("Int32A", pvxs::TypeCode::Int32A)
        .value("Int64", pvxs::TypeCode::Int64)
        .value("Int64A", pvxs::TypeCode::Int64A)
        .value("Float32", pvxs::TypeCode::Float32)
        .value("Float32A", pvxs::TypeCode::Float32A)
        .value("Float64", pvxs::TypeCode::Float64)
        .value("Float64A", pvxs::TypeCode::Float64A)
        .value("String", pvxs::TypeCode::String)
        .value("StringA", pvxs::TypeCode::StringA)
        .value("Struct", pvxs::TypeCode::Struct)
        .value("Null", pvxs::TypeCode::Null)
        .finalize();

    py::native_enum<pvxs::StoreType>(m, "StoreTypeEnum", "enum.IntEnum")
        .value("Null", pvxs::StoreType::Null)
        .value("Bool", pvxs::StoreType::Bool)
        .value("UInteger", pvxs::StoreType::UInteger)
        .value("Integer", pvxs::StoreType::Integer)
        .value("Real", pvxs::StoreType::Real)
        .value("String", pvxs::StoreType::String)
        .value("Compound", pvxs::StoreType::Compound)
        .value("Array", pvxs::StoreType::Array)
        .finalize();
}

void register_type_definitions(py::module_ &m)
{
    py::class_<pvxs::Member>(m, "Member")
        .def(py::init<code_t, const std::string &>())
        .def(py::init([](code_t code, const std::string &name,
                         const std::vector<pvxs::Member> &children) {
            return pvxs::Member(code, name, std::string(), children);
        }));

    py::class_<pvxs::TypeCode>(m, "TypeCode")
        .def(py::init<code_t>())
        .def_property_readonly("code", [](const pvxs::TypeCode &self) { return self.code; })
        .def("name", [](const pvxs::TypeCode &self) { return std::string(self.name()); })
        .def("is_unsigned", &pvxs::TypeCode::isunsigned)
        .def("is_array", &pvxs::TypeCode::isarray);

    py::class_<pvxs::TypeDef>(m, "TypeDef")
        .def(py::init<code_t>())
        .def(py::init([](code_t code, const std::vector<pvxs::Member> &children) {
            return pvxs::TypeDef(code, std::string(), children);
        }))
        .def("create", &pvxs::TypeDef::create)
        .def("__repr__", [](const pvxs::TypeDef &self) {
            std::ostringstream strm;
            strm << self;
            return strm.str();
        });
}

void register_value(py::module_ &m)
{
    py::class_<Value> cls(m, "Value", "Generic data container");

    cls.def(py::init<const Value &>())
        .def("type", [](const Value &self) { return self.type(); })
        .def("storageType", [](const Value &self) { return self.storageType(); })
        .def("id", [](const Value &self) { return self.id(); })
        .def("cloneEmpty", [](const Value &self) { return self.cloneEmpty(); },
             "Return empty-initialised Value with same TypeDef")
        .def("equalInst", [](const Value &self, const Value &other) { return self.equalInst(other); },
             "Test for instance equality (ie: this==this)")
        .def("equalType", [](const Value &self, const Value &other) { return self.equalType(other); },
             "Test for type and field name equality");

    // Value equality is equality of the dictionary forms.
    cls.def(
           "__eq__",
           [](const Value &self, const Value &other) { return compare_dict_forms(self, "__eq__", other); },
           "Test for value equality (dictionary representation is equal)")
        .def(
            "__ne__",
            [](const Value &self, const Value &other) { return compare_dict_forms(self, "__ne__", other); },
            "Test for value inequality (dictionary representation is not equal)")
        .def(
            "__iter__",
            [](const Value &self) {
                auto children = self.ichildren();
                return py::make_iterator(children.begin(), children.end());
            },
            py::keep_alive<0, 1>(), "Iterate through outer-most fields in Value")
        .def(
            "__getattr__",
            [](const Value &self, const std::string &name) -> Value {
                // Only reached when ordinary attribute lookup fails: a missing
                // field is a missing attribute, so hasattr() and getattr()
                // with a default work with field names.
                try {
                    return self.lookup(name);
                } catch (pvxs::NoField &e) {
                    throw py::attribute_error(e.what());
                } catch (pvxs::LookupError &e) {
                    throw py::attribute_error(e.what());
                }
            },
            "Lookup and return field in Value (no casting)")
        .def(
            "__getitem__", [](Value &self, const std::string &name) { return self.lookup(name); },
            "Lookup and return field in Value (no casting)")
        .def(
            "assign",
            [](Value &self, const Value &other) {
                self.assign(other);
                return self;
            },
            "Assign new Value to Value (no casting)")
        .def("assign", &assign_dict,
             "Iterate through python dictionary and cast values to Value fields");

    // Field assignment: attribute and item syntax share the same overloads,
    // tried in this order (integer, float, string, array, dictionary).
    for (const char *method : {"__setattr__", "__setitem__"}) {
        cls.def(
               method,
               [](Value &self, const std::string &name, int64_t number) -> Value {
                   return self.update(name, number);
               },
               "Lookup field in Value and cast python int to Value")
            .def(
                method,
                [](Value &self, const std::string &name, double number) -> Value {
                    return self.update(name, number);
                },
                "Lookup field in Value and cast python float to Value")
            .def(
                method,
                [](Value &self, const std::string &name, const std::string &text) -> Value {
                    return self.update(name, text);
                },
                "Lookup field in Value and cast python string to Value")
            .def(
                method,
                [](Value &self, const std::string &name,
                   const shared_array<const void> &array) -> Value {
                    return self.update(name, array);
                },
                "Lookup field in Value and cast python list or array to Value")
            .def(method, &assign_field_dict,
                 "Lookup field in Value and cast python dictionary to Value");
    }

    cls.def(
           "get",
           [](const Value &self, const std::string &name, py::object def_value) -> py::object {
               try {
                   return wrap(self.lookup(name));
               } catch (pvxs::NoField &) {
                   return def_value;
               } catch (pvxs::LookupError &) {
                   return def_value;
               }
           },
           py::arg("name"), py::arg("def_value") = py::none(),
           "Lookup field from Value and cast to python value if found, otherwise return python None")
        .def("as_bool", [](const Value &self) { return self.as<bool>(); },
             "Returns a python bool representation of Value")
        .def("__bool__", &value_truth, "Cast Value to python bool")
        .def("as_int", &value_as_int, "Returns a python int representation of Value")
        .def("__int__", &value_as_int, "Cast Value to python int")
        .def("as_list", &value_as_list, "Returns a python list representation of Value")
        .def("as_py", &value_as_py, "Returns the equivalent python type representation of Value")
        .def("as_dict", &value_as_dict, "Returns a python dictionary representation of Value")
        .def(
            "as_array",
            [](const Value &self) { return self.as<shared_array<const void>>(); },
            "Returns a python array.array() representation of Value")
        .def("as_view", &array_view, "Returns a python memoryview into the Value data")
        .def(
            "as_int_list", [](const Value &self) { return value_as_typed_list(self, "q"); },
            "Returns a python list[int] representation of Value")
        .def(
            "as_float_list", [](const Value &self) { return value_as_typed_list(self, "d"); },
            "Returns a python list[float] representation of Value")
        .def("as_string_list", &value_as_string_list,
             "Returns a python list[str] representation of Value")
        .def("as_float", [](const Value &self) { return self.as<double>(); },
             "Returns a python float representation of Value")
        .def("__float__", [](const Value &self) { return self.as<double>(); },
             "Cast Value to python float")
        .def("as_string", [](const Value &self) { return self.as<std::string>(); },
             "Returns a python string representation of Value")
        .def("__str__", &value_str, "Cast Value to python string")
        .def("__repr__", &value_tree_text, "Returns a string representation of Value");
}

/* The exporter type of as_view() is kept out of every namespace: pybind11
 * keeps a scope-less type alive for the life of the process.
 */
void register_array_storage()
{
    py::class_<ArrayStorage>(py::handle(), "ArrayStorage", py::buffer_protocol(),
                             py::module_local())
        .def_buffer(&export_array_storage);
}

} // namespace

void register_value_marks(py::module_ &m); // value_marks.cpp

void create_submodule_data(py::module_ &m)
{
    m.doc() = "Data Type and Value classes";
    register_exceptions(m);
    register_enums(m);
    register_type_definitions(m);
    register_value(m);
    register_array_storage();
    // Beyond the designed surface: the change marks of a Value.
    register_value_marks(m);
}

} // namespace kelvane
