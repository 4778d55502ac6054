/* The data submodule: type codes, type definitions, the data exceptions and
 * the generic container Value, with both directions of conversion between
 * field content and Python objects.
 *
 * Everything here runs on a Python thread with the interpreter lock held:
 * no call waits for a PVXS thread, so none gives the lock up.
 *
 * Numbers from Python are stored exactly or refused: we convert every number
 * to the field's own type here, with range checks, and hand PVXS only values
 * that it stores without narrowing.  PVXS's own conversions wrap integers
 * that do not fit, and turn NaN or out-of-range doubles into integers in ways
 * that C++ leaves undefined.
 */
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pvxs/data.h>
#include <pvxs/sharedArray.h>

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "bridge.h"
#include "initialised.h"

namespace kelvane {

ExceptionClassHandle PVXSExc_NoFieldError;
ExceptionClassHandle PVXSExc_NoConvertError;
ExceptionClassHandle PVXSExc_FieldLookupError;

namespace {

/* The integer parameter of field assignment: any Python int (kept exactly),
 * an object with __index__, or in the conversion pass any other number that
 * int() accepts.  `number` keeps such a number when it is a floating one
 * (it has __float__ and no working __index__: Decimal, Fraction,
 * numpy.float32), so that floating and text fields can keep its fraction.
 */
struct IntegerArgument {
    py::object exact;  // int(x); none for a floating NaN or infinity
    py::object number; // x itself, for a floating number that is not a float
};

/* Text: a str as UTF-8, its lone surrogates U+DC80..U+DCFF turned back into
 * the bytes 0x80..0xFF they stand for (Python's "surrogateescape"); a bytes
 * or bytearray as its raw bytes.
 */
struct TextArgument {
    std::string bytes;
};

/* The array parameter of field assignment: a one-dimensional buffer, held
 * until the assignment is done (so its exporter cannot resize it meanwhile),
 * or the elements of a sequence, each accepted by the rule of element 0.
 * The elements are converted to the field's own element type only once the
 * field is known.
 */
struct ArrayArgument {
    enum class Elements { Integers, Reals, Texts };

    py::buffer_info buffer;
    pvxs::ArrayType buffer_type = pvxs::ArrayType::Null; // Null: a sequence

    Elements kind = Elements::Integers;
    std::vector<py::object> numbers; // Integers, Reals: see load_from_python_seq
    std::vector<std::string> texts;  // Texts

    bool is_buffer() const { return buffer_type != pvxs::ArrayType::Null; }
    size_t size() const
    {
        if (is_buffer())
            return size_t(buffer.shape[0]);
        return kind == Elements::Texts ? texts.size() : numbers.size();
    }
};

bool load_integer(py::handle src, bool convert, IntegerArgument &out);
bool load_text(py::handle src, std::string &out);
bool load_from_python_array(py::handle buffer, ArrayArgument &out);
bool load_from_python_seq(py::handle sequence, ArrayArgument &out);

} // namespace

pybind11::object array_to_python(const pvxs::shared_array<const void> &array);

} // namespace kelvane

namespace pybind11 {
namespace detail {

template <>
struct type_caster<kelvane::IntegerArgument> {
    PYBIND11_TYPE_CASTER(kelvane::IntegerArgument,
                         io_name("typing.SupportsInt | typing.SupportsIndex", "int"));
    bool load(handle src, bool convert) { return kelvane::load_integer(src, convert, value); }
};

template <>
struct type_caster<kelvane::TextArgument> {
    PYBIND11_TYPE_CASTER(kelvane::TextArgument, const_name("str"));
    bool load(handle src, bool /*convert*/) { return kelvane::load_text(src, value.bytes); }
};

/* The array parameter: a buffer or a sequence (see ArrayArgument). */
template <>
struct type_caster<kelvane::ArrayArgument> {
    PYBIND11_TYPE_CASTER(kelvane::ArrayArgument,
                         io_name("collections.abc.Buffer | collections.abc.Sequence",
                                 "kelvane.data.Value"));

    bool load(handle src, bool /*convert*/)
    {
        if (PyObject_CheckBuffer(src.ptr()))
            return kelvane::load_from_python_array(src, value);
        if (!PySequence_Check(src.ptr()))
            return false;
        return kelvane::load_from_python_seq(src, value);
    }
};

/* A PVXS untyped array as a Python result: an array.array, or a list of str
 * for string arrays.
 */
template <>
struct type_caster<pvxs::shared_array<const void>> {
    PYBIND11_TYPE_CASTER(pvxs::shared_array<const void>,
                         io_name("collections.abc.Buffer | collections.abc.Sequence",
                                 "kelvane.data.Value"));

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
using pvxs::StoreType;
using pvxs::TypeCode;
using pvxs::Value;
using code_t = TypeCode::code_t;


/* ---- Type codes -------------------------------------------------------- */

struct TypeCodeName {
    const char *name;
    code_t code;
};

// The members of TypeCodeEnum, in their registration order.
constexpr TypeCodeName type_code_names[] = {
    {"Bool", TypeCode::Bool},        {"UInt8", TypeCode::UInt8},      {"UInt8A", TypeCode::UInt8A},
    {"UInt16", TypeCode::UInt16},    {"UInt16A", TypeCode::UInt16A},  {"UInt32", TypeCode::UInt32},
    {"UInt32A", TypeCode::UInt32A},  {"UInt64", TypeCode::UInt64},    {"UInt64A", TypeCode::UInt64A},
    {"Int8", TypeCode::Int8},        {"Int8A", TypeCode::Int8A},      {"Int16", TypeCode::Int16},
    {"Int16A", TypeCode::Int16A},    {"Int32", TypeCode::Int32},      {"Int32A", TypeCode::Int32A},
    {"Int64", TypeCode::Int64},      {"Int64A", TypeCode::Int64A},    {"Float32", TypeCode::Float32},
    {"Float32A", TypeCode::Float32A}, {"Float64", TypeCode::Float64},  {"Float64A", TypeCode::Float64A},
    {"String", TypeCode::String},    {"StringA", TypeCode::StringA},  {"Struct", TypeCode::Struct},
    {"Null", TypeCode::Null},
};

// The name a Python program knows a type code by (PVXS's for the others).
std::string python_code_name(TypeCode code)
{
    for (const auto &entry : type_code_names)
        if (entry.code == code.code)
            return entry.name;
    return code.name();
}

/* ---- Text -------------------------------------------------------------- */

/* Bytes to str: UTF-8, each byte that is not part of valid UTF-8 becoming a
 * lone surrogate U+DC80..U+DCFF ("surrogateescape"), so that any text a peer
 * sends reads without error and goes back as the same bytes.
 */
py::str text_to_python(const std::string &bytes)
{
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), py::ssize_t(bytes.size()), "surrogateescape");
    if (!text)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A str to bytes, the other direction of text_to_python.
bool str_to_bytes(py::handle str, std::string &out)
{
    py::ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) {
        out.assign(utf8, size_t(size));
        return true;
    }
    PyErr_Clear(); // lone surrogates: escaped bytes, or text that has no bytes
    PyObject *encoded = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogateescape");
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    auto bytes = py::reinterpret_steal<py::bytes>(encoded);
    out.assign(PyBytes_AS_STRING(bytes.ptr()), size_t(PyBytes_GET_SIZE(bytes.ptr())));
    return true;
}

bool load_text(py::handle src, std::string &out)
{
    if (PyUnicode_Check(src.ptr()))
        return str_to_bytes(src, out);
    if (PyBytes_Check(src.ptr())) {
        out.assign(PyBytes_AS_STRING(src.ptr()), size_t(PyBytes_GET_SIZE(src.ptr())));
        return true;
    }
    if (PyByteArray_Check(src.ptr())) {
        out.assign(PyByteArray_AS_STRING(src.ptr()), size_t(PyByteArray_GET_SIZE(src.ptr())));
        return true;
    }
    return false;
}

// str(obj) as bytes for a message; never fails.
std::string message_text(py::handle obj)
{
    std::string text;
    PyObject *str = PyObject_Str(obj.ptr());
    if (str && str_to_bytes(str, text)) {
        Py_DECREF(str);
        return text;
    }
    Py_XDECREF(str);
    PyErr_Clear();
    return "<" + std::string(Py_TYPE(obj.ptr())->tp_name) + " object>";
}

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

/* Call fn(T{}) with T the C++ type of a numeric scalar type code (integer
 * or floating); false for every other code, Bool included.
 */
template <typename Fn>
bool visit_number_type(TypeCode code, Fn &&fn)
{
    switch (code.code) {
    case TypeCode::Int8: fn(int8_t{}); return true;
    case TypeCode::Int16: fn(int16_t{}); return true;
    case TypeCode::Int32: fn(int32_t{}); return true;
    case TypeCode::Int64: fn(int64_t{}); return true;
    case TypeCode::UInt8: fn(uint8_t{}); return true;
    case TypeCode::UInt16: fn(uint16_t{}); return true;
    case TypeCode::UInt32: fn(uint32_t{}); return true;
    case TypeCode::UInt64: fn(uint64_t{}); return true;
    case TypeCode::Float32: fn(float{}); return true;
    case TypeCode::Float64: fn(double{}); return true;
    default: return false;
    }
}

template <typename T>
constexpr bool is_real = std::is_floating_point<T>::value;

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
        result[i] = text_to_python(strings[i]);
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

namespace {

/* ---- Refused numbers --------------------------------------------------- */

// The field a number is stored into, for the messages of refused ones.
struct Destination {
    const std::string &name; // as given
    TypeCode code;           // of the field
};

// "UInt8 field 'value'", or "element 3 of UInt8A field 'value'".
std::string place_text(const Destination &to, py::ssize_t index)
{
    std::ostringstream text;
    if (index >= 0)
        text << "element " << index << " of ";
    text << python_code_name(to.code) << " field '" << to.name << "'";
    return text.str();
}

// "uint8_t: 0 to 255"
template <typename D>
std::string range_text()
{
    std::ostringstream text;
    text << TypeCode(pvxs::impl::ScalarMap<D>::code).name() << ": ";
    if constexpr (is_real<D>)
        text << "finite";
    else
        text << +std::numeric_limits<D>::min() << " to " << +std::numeric_limits<D>::max();
    return text.str();
}

[[noreturn]] void raise_python(PyObject *type, const std::string &message)
{
    PyErr_SetObject(type, text_to_python(message).ptr());
    throw py::error_already_set();
}

template <typename D>
[[noreturn]] void refuse_out_of_range(const Destination &to, py::ssize_t index, const std::string &value)
{
    raise_python(PyExc_OverflowError, value + " is out of range for " + place_text(to, index) + " ("
                                          + range_text<D>() + ")");
}

[[noreturn]] void refuse_not_finite(const Destination &to, py::ssize_t index, double x)
{
    raise_python(PyExc_ValueError, message_text(py::float_(x)) + " cannot be stored in "
                                       + place_text(to, index) + ": not a finite number");
}

// An int for a message: its digits, the middle of a long run left out.
std::string int_text(py::handle integer)
{
    auto digits = py::reinterpret_steal<py::object>(PyObject_Str(integer.ptr()));
    std::string text;
    if (digits && str_to_bytes(digits, text)) {
        if (text.size() <= 48)
            return text;
        return text.substr(0, 20) + "..." + text.substr(text.size() - 20) + " ("
            + std::to_string(text.size() - (text[0] == '-')) + " digits)";
    }
    PyErr_Clear();
    return "an int of " + message_text(py::reinterpret_borrow<py::object>(integer).attr("bit_length")())
        + " bits";
}

/* ---- Numbers into field types ------------------------------------------ */

// round_to_float() of what is not within the range of float.
__attribute__((noinline)) float round_to_float_beyond(double x)
{
    if (!std::isfinite(x))
        return static_cast<float>(x); // NaN and the infinities are floats too
    // Up to half a unit in the last place above FLT_MAX rounds down to it.
    const double overflow = double(FLT_MAX) + std::ldexp(1.0, FLT_MAX_EXP - FLT_MANT_DIG - 1);
    const float magnitude = std::fabs(x) < overflow ? FLT_MAX : std::numeric_limits<float>::infinity();
    return std::signbit(x) ? -magnitude : magnitude;
}

/* A double to float: the nearest float, as IEEE 754 rounds; beyond the
 * largest float, infinity.  (A plain conversion is undefined there in C++.)
 */
float round_to_float(double x)
{
    if (std::fabs(x) <= double(FLT_MAX))
        return static_cast<float>(x);
    return round_to_float_beyond(x);
}

// An integer value fits an integer type D (signed and unsigned compared by value).
template <typename D, typename S>
bool integer_fits(S v)
{
    static_assert(std::is_integral<D>::value && std::is_integral<S>::value, "integers only");
    if constexpr (std::is_signed<S>::value) {
        if (v < 0)
            return std::is_signed<D>::value && int64_t(v) >= int64_t(std::numeric_limits<D>::min());
    }
    return uint64_t(v) <= uint64_t(std::numeric_limits<D>::max());
}

// Every value of S is a value of D (integer types).
template <typename S, typename D>
constexpr bool integer_type_fits()
{
    if (std::is_signed<S>::value && !std::is_signed<D>::value)
        return false;
    return std::numeric_limits<S>::digits <= std::numeric_limits<D>::digits;
}

constexpr double two_to(int exponent)
{
    double result = 1.0;
    for (int i = 0; i < exponent; ++i)
        result *= 2.0;
    return result;
}

/* The doubles whose integer part an integer type D holds; NaN fails every
 * comparison.  The bounds are exact doubles, except -2**63 - 1, which is
 * none: for 64-bit types the lower bound -2**63 is taken inclusive.
 */
template <typename D>
bool holds_integer_part(double x)
{
    constexpr int digits = std::numeric_limits<D>::digits;
    constexpr double upper = two_to(digits);
    if constexpr (std::is_unsigned<D>::value)
        return x > -1.0 && x < upper;
    else if constexpr (digits < std::numeric_limits<double>::digits)
        return x > -upper - 1.0 && x < upper;
    else
        return x >= -upper && x < upper;
}

// Out of line: the element loops keep only the comparisons.
template <typename D>
[[noreturn]] __attribute__((noinline, cold)) void refuse_real(double x, const Destination &to,
                                                              py::ssize_t index)
{
    if (!std::isfinite(x))
        refuse_not_finite(to, index, x);
    refuse_out_of_range<D>(to, index, message_text(py::float_(x)));
}

/* A double into D: a floating type takes it as it is (float rounds); an
 * integer type takes its integer part when that is within range.
 */
template <typename D>
D real_to(double x, const Destination &to, py::ssize_t index)
{
    if constexpr (std::is_same<D, double>::value) {
        return x;
    } else if constexpr (std::is_same<D, float>::value) {
        return round_to_float(x);
    } else {
        if (!holds_integer_part<D>(x))
            refuse_real<D>(x, to, index);
        return static_cast<D>(x); // truncates toward zero, into range
    }
}

// A Python int into D: exactly, or the nearest value for floating types.
template <typename D>
D int_to(py::handle integer, const Destination &to, py::ssize_t index)
{
    if constexpr (is_real<D>) {
        const double x = PyLong_AsDouble(integer.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            raise_python(PyExc_OverflowError, int_text(integer) + " is out of range for "
                                                  + place_text(to, index)
                                                  + ": int too large to convert to float");
        }
        return real_to<D>(x, to, index);
    } else {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (overflow == 0 && integer_fits<D>(value))
            return static_cast<D>(value);
        if (overflow > 0 && std::is_unsigned<D>::value) {
            const unsigned long long big = PyLong_AsUnsignedLongLong(integer.ptr());
            if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred())
                PyErr_Clear();
            else if (integer_fits<D>(big))
                return static_cast<D>(big);
        }
        refuse_out_of_range<D>(to, index, int_text(integer));
    }
}

bool has_int_slot(py::handle number)
{
    auto *slots = Py_TYPE(number.ptr())->tp_as_number;
    return slots && slots->nb_int;
}

/* A number that is neither int nor float (Decimal, Fraction, a floating
 * scalar of an array library) into D: its float value for floating types;
 * for integer types int() of it, exact, when it has __int__, else the
 * integer part of its float value.
 */
template <typename D>
D number_to(py::handle number, const Destination &to, py::ssize_t index)
{
    if constexpr (!is_real<D>) {
        if (has_int_slot(number)) {
            auto exact = py::reinterpret_steal<py::object>(PyNumber_Long(number.ptr()));
            if (exact)
                return int_to<D>(exact, to, index);
            py::error_already_set refused; // NaN and infinity are refused as floats are
            const double x = PyFloat_AsDouble(number.ptr());
            if (x == -1.0 && PyErr_Occurred())
                PyErr_Clear();
            else if (!std::isfinite(x))
                refuse_not_finite(to, index, x);
            throw refused;
        }
    }
    const double x = PyFloat_AsDouble(number.ptr());
    if (x == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return real_to<D>(x, to, index);
}

// One element of a sequence: a float, an int, or another number.
template <typename D>
D element_to(py::handle item, const Destination &to, py::ssize_t index)
{
    if (PyFloat_Check(item.ptr()))
        return real_to<D>(PyFloat_AS_DOUBLE(item.ptr()), to, index);
    if (PyLong_Check(item.ptr()))
        return int_to<D>(item, to, index);
    return number_to<D>(item, to, index);
}

// D holds an element of a buffer of element type S (after truncation).
template <typename S, typename D>
bool buffer_element_held(S value)
{
    if constexpr (is_real<D>)
        return true; // floats round, as IEEE says
    else if constexpr (is_real<S>)
        return holds_integer_part<D>(double(value));
    else if constexpr (integer_type_fits<S, D>())
        return true;
    else
        return integer_fits<D>(value);
}

// An element that D holds, as D.
template <typename S, typename D>
D buffer_element_as(S value)
{
    if constexpr (std::is_same<S, double>::value && std::is_same<D, float>::value)
        return round_to_float(value);
    else
        return static_cast<D>(value);
}

// An element of a buffer of element type S into D, or its refusal.
template <typename S, typename D>
D buffer_element_to(S value, const Destination &to, py::ssize_t index)
{
    if constexpr (is_real<S>) {
        return real_to<D>(double(value), to, index);
    } else if constexpr (is_real<D> || integer_type_fits<S, D>()) {
        return static_cast<D>(value);
    } else {
        if (!integer_fits<D>(value))
            refuse_out_of_range<D>(to, index, std::to_string(value));
        return static_cast<D>(value);
    }
}

/* ---- Text into numbers ------------------------------------------------- */

/* Text into numeric types, with PVXS's syntax: integers as C's strtoll and
 * strtoull read them (base 0: decimal, 0x hexadecimal, 0 octal), doubles as
 * strtod does, blanks allowed after the number.  Syntax errors are worded by
 * PVXS itself, by a parse into a scratch field of the widest type.
 */
class TextParser {
public:
    template <typename D>
    D parse(const std::string &text, const Destination &to, py::ssize_t index)
    {
        if constexpr (is_real<D>)
            return real_to<D>(parse_real(text), to, index);
        else
            return parse_integer<D>(text, to, index);
    }

    double parse_real(const std::string &text)
    {
        if (!real_)
            real_ = pvxs::TypeDef(TypeCode::Float64).create();
        real_.from(text);
        return real_.as<double>();
    }

private:
    template <typename D>
    D parse_integer(const std::string &text, const Destination &to, py::ssize_t index)
    {
        const char *begin = text.c_str();
        size_t sign_at = 0;
        while (sign_at < text.size() && std::isspace(static_cast<unsigned char>(text[sign_at])))
            ++sign_at;
        // strtoull takes "-1" for the largest unsigned number: a negative
        // text is read as signed whatever the field.
        const bool read_signed = std::is_signed<D>::value || (sign_at < text.size() && text[sign_at] == '-');
        char *end = nullptr;
        errno = 0;
        long long signed_value = 0;
        unsigned long long unsigned_value = 0;
        if (read_signed)
            signed_value = std::strtoll(begin, &end, 0);
        else
            unsigned_value = std::strtoull(begin, &end, 0);
        const bool beyond_64_bits = errno == ERANGE;

        size_t rest = size_t(end - begin);
        while (rest < text.size() && std::isspace(static_cast<unsigned char>(text[rest])))
            ++rest;
        if (end == begin || rest < text.size())
            refuse_syntax(read_signed ? TypeCode::Int64 : TypeCode::UInt64, text);

        if (!beyond_64_bits) {
            if (read_signed && integer_fits<D>(signed_value))
                return static_cast<D>(signed_value);
            if (!read_signed && integer_fits<D>(unsigned_value))
                return static_cast<D>(unsigned_value);
        }
        refuse_out_of_range<D>(to, index, "'" + text + "'");
    }

    [[noreturn]] static void refuse_syntax(code_t parse_as, const std::string &text)
    {
        pvxs::TypeDef(parse_as).create().from(text); // throws PVXS's NoConvert
        throw pvxs::NoConvert("Invalid input : \"" + text + "\"");
    }

    Value real_;
};

/* ---- Python to arrays -------------------------------------------------- */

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

bool load_from_python_array(py::handle buffer, ArrayArgument &out)
{
    // Read-only request with strides and format, held by `out` until the
    // elements have been copied.
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(buffer).request();
    if (info.ndim != 1)
        return false;
    out.buffer_type = buffer_element_type(info.itemsize, info.format);
    out.buffer = std::move(info);
    return true;
}

bool has_float_slot(py::handle number)
{
    auto *slots = Py_TYPE(number.ptr())->tp_as_number;
    return slots && slots->nb_float;
}

/* The integer rule.  Without conversion: an int (bool included) or an object
 * with __index__.  With conversion also any other number that int() accepts,
 * except a float, and a floating number that is NaN or infinite.  Python
 * errors on the way mean "no match".
 */
bool load_integer(py::handle src, bool convert, IntegerArgument &out)
{
    if (PyFloat_Check(src.ptr()))
        return false;
    if (PyLong_Check(src.ptr())) {
        out.exact = py::reinterpret_borrow<py::object>(src);
        return true;
    }
    if (PyIndex_Check(src.ptr())) {
        if (PyObject *index = PyNumber_Index(src.ptr())) {
            out.exact = py::reinterpret_steal<py::object>(index);
            return true;
        }
        PyErr_Clear();
    }
    if (!convert || !PyNumber_Check(src.ptr()))
        return false;
    // A floating number: __float__, and no __index__ that works (a numpy
    // floating array of one element has one, which refuses).
    const bool floating = has_float_slot(src);
    if (floating)
        out.number = py::reinterpret_borrow<py::object>(src);
    if (PyObject *integer = PyNumber_Long(src.ptr())) {
        out.exact = py::reinterpret_steal<py::object>(integer);
        return true;
    }
    PyErr_Clear();
    // A floating NaN or infinity has no int: kept as the number alone, for
    // floating fields to take and integer fields to refuse as not finite.
    if (!floating)
        return false;
    const double x = PyFloat_AsDouble(src.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return !std::isfinite(x);
}

/* The float rule, with conversion: a float, an int, an object with
 * __index__ (as its int), or anything else that float() accepts (as the
 * float it gives).  Ints stay exact: each one is converted to the field's
 * element type directly.  A null result means "no match".
 */
py::object real_element(py::handle item)
{
    if (PyFloat_Check(item.ptr()) || PyLong_Check(item.ptr()))
        return py::reinterpret_borrow<py::object>(item);
    if (PyIndex_Check(item.ptr())) {
        if (PyObject *index = PyNumber_Index(item.ptr()))
            return py::reinterpret_steal<py::object>(index);
        PyErr_Clear();
    }
    const double x = PyFloat_AsDouble(item.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return py::object();
    }
    return py::float_(x);
}

/* Elements by the rule that element 0 chose: each an exact int (or a
 * floating number kept as itself) for Integers, an int or float for Reals,
 * bytes for Texts.  Any element that fails, or any error on the way, means
 * "no match".
 */
bool collect_elements(py::handle sequence, py::ssize_t length, ArrayArgument &out)
{
    if (out.kind == ArrayArgument::Elements::Texts)
        out.texts.reserve(size_t(length));
    else
        out.numbers.reserve(size_t(length));
    for (py::ssize_t i = 0; i < length; ++i) {
        auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(sequence.ptr(), i));
        if (!item) {
            PyErr_Clear();
            return false;
        }
        const bool plain_number = out.kind != ArrayArgument::Elements::Texts
            && (PyLong_Check(item.ptr())
                || (out.kind == ArrayArgument::Elements::Reals && PyFloat_Check(item.ptr())));
        if (plain_number) { // kept as it is, the common case
            out.numbers.push_back(std::move(item));
            continue;
        }
        switch (out.kind) {
        case ArrayArgument::Elements::Integers: {
            IntegerArgument integer;
            if (!load_integer(item, true, integer))
                return false;
            out.numbers.push_back(integer.number ? std::move(integer.number) : std::move(integer.exact));
            break;
        }
        case ArrayArgument::Elements::Reals: {
            py::object number = real_element(item);
            if (!number)
                return false;
            out.numbers.push_back(std::move(number));
            break;
        }
        case ArrayArgument::Elements::Texts: {
            std::string text;
            if (!load_text(item, text))
                return false;
            out.texts.push_back(std::move(text));
            break;
        }
        }
    }
    return true;
}

/* A sequence: element 0 alone decides the rule (int, float or str); the
 * others must follow it.  A failing length or element 0 ends overload
 * resolution with that Python error: the object claims to be a sequence
 * and is not one.
 */
bool load_from_python_seq(py::handle sequence, ArrayArgument &out)
{
    const py::ssize_t length = PySequence_Size(sequence.ptr());
    if (length < 0)
        throw py::error_already_set();
    if (length == 0) {
        out.kind = ArrayArgument::Elements::Integers;
        return true;
    }
    auto first = [sequence]() {
        PyObject *item = PySequence_GetItem(sequence.ptr(), 0);
        if (!item)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(item);
    };
    if (PyLong_Check(first().ptr()))
        out.kind = ArrayArgument::Elements::Integers;
    else if (PyFloat_Check(first().ptr()))
        out.kind = ArrayArgument::Elements::Reals;
    else if (PyUnicode_Check(first().ptr()))
        out.kind = ArrayArgument::Elements::Texts;
    else
        return false;
    return collect_elements(sequence, length, out);
}

/* ---- Arrays of the field's element type -------------------------------- */

template <typename T>
shared_array<const void> frozen(shared_array<T> &&elements)
{
    return elements.freeze().template castTo<const void>();
}

/* New storage holding the elements of a one-dimensional buffer, of its own
 * element type.  A contiguous buffer is one block copy; any other stride (a
 * slice with a step, a negative step) is followed element by element, so
 * that only the exporter's own elements are read.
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
    return frozen(std::move(elements));
}

/* The elements of a buffer of element type S as new storage of type D: one
 * pass, which checks each element only where S has values that D lacks.  The
 * check only gathers a flag, so that the loop stays a plain conversion; the
 * element to blame is looked for only when there is one.
 */
template <typename S, typename D>
shared_array<const void> convert_buffer(const py::buffer_info &info, const Destination &to)
{
    const size_t count = size_t(info.shape[0]);
    const py::ssize_t stride = info.strides[0];
    const char *first = static_cast<const char *>(info.ptr);
    auto element = [first, stride](size_t i) {
        S value;
        std::memcpy(&value, first + py::ssize_t(i) * stride, sizeof(S));
        return value;
    };
    shared_array<D> elements(count);
    D *out = elements.data();
    bool all_held = true;
    for (size_t i = 0; i < count; ++i) {
        const S value = element(i);
        const bool held = buffer_element_held<S, D>(value);
        all_held &= held;
        out[i] = held ? buffer_element_as<S, D>(value) : D();
    }
    if (!all_held) {
        for (size_t i = 0; i < count; ++i)
            buffer_element_to<S, D>(element(i), to, py::ssize_t(i)); // raises at the first
    }
    return frozen(std::move(elements));
}

// The argument's elements as an array of the numeric element type D.
template <typename D>
shared_array<const void> numeric_array(const ArrayArgument &arg, const Destination &to)
{
    if (arg.is_buffer()) {
        shared_array<const void> result;
        visit_element_type(arg.buffer_type, [&](auto element) {
            using S = decltype(element);
            if constexpr (std::is_same<S, D>::value)
                result = copy_buffer<S>(arg.buffer);
            else
                result = convert_buffer<S, D>(arg.buffer, to);
        });
        return result;
    }
    const size_t count = arg.size();
    shared_array<D> elements(count);
    if (arg.kind == ArrayArgument::Elements::Texts) {
        TextParser parser;
        for (size_t i = 0; i < count; ++i)
            elements[i] = parser.parse<D>(arg.texts[i], to, py::ssize_t(i));
    } else {
        for (size_t i = 0; i < count; ++i)
            elements[i] = element_to<D>(arg.numbers[i], to, py::ssize_t(i));
    }
    return frozen(std::move(elements));
}

// A double or float as PVXS writes it into a string field.
template <typename R>
std::string real_text(R x)
{
    std::ostringstream text;
    text << x;
    return text.str();
}

// An int's exact decimal digits.
std::string int_digits(py::handle integer)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow == 0)
        return std::to_string(value);
    PyObject *digits = PyObject_Str(integer.ptr()); // Python's digit limit applies
    if (!digits)
        throw py::error_already_set();
    auto text = py::reinterpret_steal<py::str>(digits);
    std::string out;
    str_to_bytes(text, out);
    return out;
}

// A number of a sequence as text: ints exactly, other numbers as doubles.
std::string number_text(py::handle item)
{
    if (PyLong_Check(item.ptr()))
        return int_digits(item);
    const double x = PyFloat_AsDouble(item.ptr());
    if (x == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return real_text(x);
}

// An element of a buffer as text: integers exactly (unsigned ones unsigned).
template <typename S>
std::string buffer_element_text(S value)
{
    if constexpr (is_real<S>)
        return real_text(value);
    else if constexpr (std::is_signed<S>::value)
        return std::to_string(int64_t(value));
    else
        return std::to_string(uint64_t(value));
}

// The argument's elements as an array of strings.
shared_array<const void> string_array(const ArrayArgument &arg)
{
    const size_t count = arg.size();
    shared_array<std::string> elements(count);
    if (arg.is_buffer()) {
        visit_element_type(arg.buffer_type, [&](auto element) {
            using S = decltype(element);
            const char *first = static_cast<const char *>(arg.buffer.ptr);
            for (size_t i = 0; i < count; ++i) {
                S value;
                std::memcpy(&value, first + py::ssize_t(i) * arg.buffer.strides[0], sizeof(S));
                elements[i] = buffer_element_text(value);
            }
        });
    } else if (arg.kind == ArrayArgument::Elements::Texts) {
        for (size_t i = 0; i < count; ++i)
            elements[i] = arg.texts[i];
    } else {
        for (size_t i = 0; i < count; ++i)
            elements[i] = number_text(arg.numbers[i]);
    }
    return frozen(std::move(elements));
}

/* For fields of other element types (boolean arrays, arrays of structures,
 * unions and any): the array as the argument gives it, 64-bit integers,
 * doubles, strings or the buffer's own type, for PVXS to convert or refuse.
 */
shared_array<const void> plain_array(const ArrayArgument &arg, const Destination &to)
{
    if (arg.is_buffer()) {
        shared_array<const void> result;
        visit_element_type(arg.buffer_type,
                           [&](auto element) { result = copy_buffer<decltype(element)>(arg.buffer); });
        return result;
    }
    switch (arg.kind) {
    case ArrayArgument::Elements::Integers: return numeric_array<int64_t>(arg, to);
    case ArrayArgument::Elements::Reals: return numeric_array<double>(arg, to);
    case ArrayArgument::Elements::Texts:
    default: return string_array(arg);
    }
}

/* ---- Views onto array storage ------------------------------------------ */

/* Live as_view() exporters by the storage they show, so that several views
 * of one value's own array are all writable.  Any Python thread may make or
 * drop a view, hence the lock.
 */
class ExportedStorage {
public:
    void add(const void *data)
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++count_[data];
    }
    void remove(const void *data)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = count_.find(data);
        if (it != count_.end() && --it->second == 0)
            count_.erase(it);
    }
    long count(const void *data)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = count_.find(data);
        return it == count_.end() ? 0 : it->second;
    }

private:
    std::mutex lock_;
    std::unordered_map<const void *, long> count_;
};

ExportedStorage &exported_storage()
{
    static ExportedStorage exported;
    return exported;
}

/* The exporter behind as_view(): owns one handle on the array storage, so
 * the storage lives as long as any memoryview on it, whatever happens to the
 * Value it came from.
 */
struct ArrayStorage {
    ArrayStorage(shared_array<const void> elements, char element_format, py::ssize_t element_size,
                 bool is_writable)
        : array(std::move(elements)), format(element_format), itemsize(element_size),
          writable(is_writable)
    {
        if (array.data())
            exported_storage().add(array.data());
    }
    ~ArrayStorage()
    {
        if (array.data())
            exported_storage().remove(array.data());
    }
    ArrayStorage(const ArrayStorage &) = delete;
    ArrayStorage &operator=(const ArrayStorage &) = delete;

    shared_array<const void> array;
    char format;
    py::ssize_t itemsize;
    bool writable;
};

py::buffer_info export_array_storage(ArrayStorage &storage)
{
    void *data = const_cast<void *>(storage.array.data());
    if (!data)
        data = const_cast<char *>(empty_storage);
    return py::buffer_info(data, storage.itemsize, std::string(1, storage.format), 1,
                           {py::ssize_t(storage.array.size())}, {storage.itemsize},
                           /*readonly=*/!storage.writable);
}

/* The array of a field; an empty one has the field's element type.  (PVXS
 * keeps an empty array untyped, whether assigned or received.)
 */
shared_array<const void> field_array(const Value &field)
{
    auto array = field.as<shared_array<const void>>();
    if (array.original_type() != ArrayType::Null || !array.empty())
        return array;
    Value holder = field;
    // A union or any field holding an array: the array's own field decides.
    while (holder.storageType() == StoreType::Compound && holder.type().kind() == pvxs::Kind::Compound
           && !holder.type().isarray()) {
        Value inner = holder.as<Value>();
        if (!inner)
            return array;
        holder = inner;
    }
    const TypeCode code = holder.type();
    if (code.isarray() && code.kind() != pvxs::Kind::Compound)
        return shared_array<const void>(code.arrayType());
    return array;
}

/* Writable only where the storage belongs to this value alone: no handle
 * holds it besides the field's, ours and those of views made by as_view().
 * Storage that others share (a value posted or opened by a SharedPV, an
 * update that PVXS keeps for later ones, a value assigned to another)
 * shows read-only, so that a write cannot change what others have been given.
 */
bool storage_is_own(const shared_array<const void> &array)
{
    if (!array.data())
        return true;
    const long holders = array.dataPtr().use_count();
    return holders - 2 - exported_storage().count(array.data()) <= 0;
}

py::memoryview array_view(const Value &self)
{
    auto array = field_array(self);
    char format = 0;
    py::ssize_t itemsize = 0;
    if (!visit_element_type(array.original_type(), [&](auto element) {
            using T = decltype(element);
            format = element_code<T>::value;
            itemsize = sizeof(T);
        }))
        throw_cast_not_implemented();
    const bool writable = storage_is_own(array);
    auto storage = std::make_unique<ArrayStorage>(std::move(array), format, itemsize, writable);
    return py::memoryview(py::cast(std::move(storage)));
}

/* ---- Value to Python --------------------------------------------------- */

py::object wrap(const Value &value) { return py::cast(value); }

/* An integer field as a Python int.  Unsigned fields are read as unsigned:
 * a UInt64 at or above 2**63 read as signed would come out negative.  A
 * floating field gives its integer part as Python's int() does (NaN and
 * infinity refused); everything else goes through PVXS's signed 64-bit
 * conversion.
 */
py::int_ value_as_int(const Value &field)
{
    switch (field.storageType()) {
    case StoreType::UInteger: return py::int_(field.as<uint64_t>());
    case StoreType::Real: {
        PyObject *integer = PyLong_FromDouble(field.as<double>());
        if (!integer)
            throw py::error_already_set();
        return py::reinterpret_steal<py::int_>(integer);
    }
    case StoreType::Compound: {
        Value inner = field.as<Value>(); // a union or any: its selected value
        if (inner)
            return value_as_int(inner);
        break;
    }
    default: break;
    }
    return py::int_(field.as<int64_t>());
}

// The Python form of a field without children, by storage class.
py::object leaf_to_python(const Value &field)
{
    switch (field.storageType()) {
    case StoreType::Bool: return py::bool_(field.as<bool>());
    case StoreType::UInteger:
    case StoreType::Integer: return value_as_int(field);
    case StoreType::Real: return py::float_(field.as<double>());
    case StoreType::String: return text_to_python(field.as<std::string>());
    case StoreType::Array: return wrap(field).attr("as_list")();
    case StoreType::Null:
    case StoreType::Compound:
    default: return wrap(field);
    }
}

py::dict value_as_dict(const Value &self)
{
    py::dict result;
    for (auto child : self.ichildren()) {
        py::str key = text_to_python(self.nameOf(child));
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
    auto array = field_array(self);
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
    return array_type(code, array_to_python(field_array(self))).attr("tolist")();
}

/* Numeric arrays go through array.array of the wide character type code
 * ("w", since Python 3.13), or "u" before it: either takes only characters.
 */
py::object value_as_string_list(const Value &self)
{
    auto array = field_array(self);
    if (array.original_type() == ArrayType::String)
        return string_array_to_list(array);
    py::object array_type = python_array_type();
    const bool has_w = py::module_::import("array").attr("typecodes").attr("__contains__")("w").cast<bool>();
    return array_type(has_w ? "w" : "u", array_to_python(array)).attr("tolist")();
}

bool value_truth(const Value &self)
{
    const auto code = self.type().code;
    if (code == TypeCode::Null)
        return false;
    if (code == TypeCode::Struct)
        return true;
    return self.as<bool>();
}

py::str value_tree_text(const Value &self)
{
    std::ostringstream strm;
    strm << self.format();
    return text_to_python(strm.str());
}

py::str value_str(const Value &self)
{
    std::string text;
    try {
        self.copyOut(&text, StoreType::String);
    } catch (...) {
        // Whatever PVXS cannot turn into a string shows as its tree text.
        return value_tree_text(self);
    }
    return text_to_python(text);
}

/* ---- Value comparison -------------------------------------------------- */

// A field with content of its own: a scalar or an array.
bool is_leaf(const Value &value)
{
    if (value.nmembers() != 0)
        return false;
    switch (value.storageType()) {
    case StoreType::Bool:
    case StoreType::UInteger:
    case StoreType::Integer:
    case StoreType::Real:
    case StoreType::String:
    case StoreType::Array: return true;
    default: return false;
    }
}

/* What a value compares as: a leaf as its plain Python value (an array of
 * structures as the list of its element Values), anything else as its
 * dictionary form.
 */
py::object comparison_form(const Value &value)
{
    if (!is_leaf(value))
        return wrap(value).attr("as_dict")();
    if (value.storageType() == StoreType::Array) {
        auto array = value.as<shared_array<const void>>();
        if (array.original_type() == ArrayType::Value) {
            auto elements = array.castTo<const Value>();
            py::list result(elements.size());
            for (size_t i = 0; i < elements.size(); ++i)
                result[i] = wrap(elements[i]);
            return result;
        }
    }
    return leaf_to_python(value);
}

/* Value comparison.  Two structures (or other values without content of
 * their own) compare through `op` ("__eq__" or "__ne__") of the left
 * dictionary form, called with the right one; a leaf on either side compares
 * by plain Python values, so that 1 and 2 differ.
 */
py::object compare_values(const Value &left, const char *op, const Value &right)
{
    if (is_leaf(left) || is_leaf(right)) {
        const int python_op = std::strcmp(op, "__eq__") == 0 ? Py_EQ : Py_NE;
        PyObject *result = PyObject_RichCompare(comparison_form(left).ptr(),
                                                comparison_form(right).ptr(), python_op);
        if (!result)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }
    py::object compare = wrap(left).attr("as_dict")().attr(op);
    return compare(wrap(right).attr("as_dict")());
}

/* ---- Python to Value --------------------------------------------------- */

// D into a scalar field of type D, which PVXS stores without change.
template <typename D>
void store_number(Value &field, D value)
{
    if constexpr (is_real<D>)
        field.from(double(value));
    else if constexpr (std::is_signed<D>::value)
        field.from(int64_t(value));
    else
        field.from(uint64_t(value));
}

/* Overload 1: an int (or another number that int() accepts).  Numeric fields
 * take it exactly or refuse it, a floating number keeps its float value in
 * floating and string fields, a string field takes the exact digits.
 */
Value assign_real(Value &self, const std::string &name, double number);

Value assign_integer(Value &self, const std::string &name, const IntegerArgument &arg)
{
    if (!arg.exact) // a floating NaN or infinity: what a float would do
        return assign_real(self, name, PyFloat_AsDouble(arg.number.ptr()));
    Value field = self[name];
    const TypeCode code = field.type();
    const Destination to{name, code};
    if (visit_number_type(code, [&](auto element) {
            using D = decltype(element);
            if (arg.number && is_real<D>)
                store_number(field, number_to<D>(arg.number, to, -1));
            else
                store_number(field, int_to<D>(arg.exact, to, -1));
        }))
        return self;

    if (code == TypeCode::String) {
        if (arg.number)
            field.from(number_to<double>(arg.number, to, -1));
        else
            field.from(int_digits(arg.exact));
    } else if (code == TypeCode::Bool) {
        field.from(bool(PyObject_IsTrue(arg.exact.ptr())));
    } else {
        // Arrays, structures, unions and any: PVXS stores or refuses a
        // 64-bit integer; a wider one goes as its nearest double.
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(arg.exact.ptr(), &overflow);
        if (value == -1 && PyErr_Occurred())
            throw py::error_already_set();
        if (overflow == 0) {
            field.from(int64_t(value));
            return self;
        }
        const unsigned long long big = overflow > 0 ? PyLong_AsUnsignedLongLong(arg.exact.ptr()) : 0;
        if (overflow > 0 && !(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            field.from(uint64_t(big));
        } else {
            PyErr_Clear();
            field.from(int_to<double>(arg.exact, to, -1));
        }
    }
    return self;
}

/* Overload 2: a float.  Integer fields take its integer part within their
 * range; NaN and infinity they refuse.  Float32 rounds.
 */
Value assign_real(Value &self, const std::string &name, double number)
{
    Value field = self[name];
    const TypeCode code = field.type();
    const Destination to{name, code};
    if (!visit_number_type(code, [&](auto element) {
            store_number(field, real_to<decltype(element)>(number, to, -1));
        }))
        field.from(number); // string, bool and the rest as PVXS does
    return self;
}

/* Overload 3: text.  Numeric fields parse it as PVXS does, then take the
 * number under the rules of the other overloads.
 */
Value assign_text(Value &self, const std::string &name, const TextArgument &text)
{
    Value field = self[name];
    const TypeCode code = field.type();
    const Destination to{name, code};
    TextParser parser;
    if (!visit_number_type(code, [&](auto element) {
            store_number(field, parser.parse<decltype(element)>(text.bytes, to, -1));
        }))
        field.from(text.bytes);
    return self;
}

/* Overload 4: an array.  Numeric array fields get new storage of their own
 * element type (a buffer of that type: one block copy), string arrays the
 * exact text of each element; PVXS stores either without conversion.
 */
Value assign_array(Value &self, const std::string &name, const ArrayArgument &arg)
{
    Value field = self[name];
    const TypeCode code = field.type();
    const Destination to{name, code};
    shared_array<const void> elements;
    const bool numeric = code.isarray() && visit_number_type(code.scalarOf(), [&](auto element) {
                             elements = numeric_array<decltype(element)>(arg, to);
                         });
    if (!numeric) {
        if (code == TypeCode::StringA)
            elements = string_array(arg);
        else if (field.storageType() == StoreType::Array || field.storageType() == StoreType::Compound)
            elements = plain_array(arg, to);
        // else: PVXS refuses any array for this field, whatever it holds
    }
    field.from(elements);
    return self;
}

// A dictionary key as a field name: str (surrogateescape), bytes or bytearray.
std::string field_name(py::handle key)
{
    std::string name;
    if (load_text(key, name))
        return name;
    return key.cast<std::string>(); // raises pybind11's cast error
}

// Nested dictionary assignment: the named sub-structure takes the entries.
void assign_field_dict(MutableValueRef self, const TextArgument &name, const py::dict &entries)
{
    Value field = self->lookup(name.bytes);
    wrap(field).attr("assign")(entries);
}

/* Raise `type` with `message` and the caught exception as its cause (and
 * context), as py::raise_from does; the message is a str, which may hold
 * the lone surrogates of text that is not UTF-8.
 */
[[noreturn]] void raise_from_cause(py::error_already_set &cause, py::handle type, const py::str &message)
{
    py::object raised = type(message);
    PyException_SetCause(raised.ptr(), cause.value().inc_ref().ptr());
    PyException_SetContext(raised.ptr(), cause.value().inc_ref().ptr());
    PyErr_SetObject(type.ptr(), raised.ptr());
    throw py::error_already_set();
}

/* Dictionary assignment: each entry goes through the field assignment
 * overloads of __setattr__, in the dictionary's order, and a failure names
 * the field and the value at every level, chaining the inner error as cause.
 */
void assign_dict(MutableValueRef self_ref, const py::dict &entries)
{
    Value &self = *self_ref;
    for (auto entry : entries) {
        const std::string name = field_name(entry.first);
        try {
            wrap(self).attr("__setattr__")(entry.first, entry.second);
        } catch (py::error_already_set &err) {
            if (err.matches(PVXSExc_NoFieldError.get()))
                raise_from_cause(err, PVXSExc_NoFieldError.get(), text_to_python("No such field '" + name + "'"));
            if (err.matches(PVXSExc_NoConvertError.get())) {
                std::ostringstream type_text;
                type_text << self.lookup(name).type();
                py::handle value = entry.second;
                const py::object message
                    = text_to_python("Unable to assign " + type_text.str() + " field '" + name + "' " + "with ")
                    + py::str(py::type::handle_of(value).attr("__name__")) + py::str(" '") + py::str(value)
                    + py::str("'");
                raise_from_cause(err, PVXSExc_NoConvertError.get(), py::str(message));
            }
            throw;
        }
    }
}

/* ---- Type definitions -------------------------------------------------- */

// A member's name: the one field of a structure made of that member alone.
std::string member_name(const pvxs::Member &member)
{
    Value single = pvxs::TypeDef(TypeCode::Struct, {member}).create();
    for (auto child : single.ichildren())
        return single.nameOf(child);
    return std::string();
}

/* Copies of the members, which must have distinct names: PVXS would build
 * a broken definition from two members of one name.
 */
std::vector<pvxs::Member> member_list(const std::vector<Initialised<const pvxs::Member>> &members)
{
    std::vector<pvxs::Member> result;
    std::vector<std::string> names;
    result.reserve(members.size());
    for (const auto &member : members) {
        std::string name = member_name(*member);
        for (const auto &seen : names)
            if (seen == name)
                throw py::value_error("duplicate member name '" + message_text(text_to_python(name))
                                      + "'");
        names.push_back(std::move(name));
        result.push_back(*member);
    }
    return result;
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
    py::native_enum<code_t> type_codes(m, "TypeCodeEnum", "enum.IntEnum");
    for (const auto &entry : type_code_names)
        type_codes.value(entry.name, entry.code);
    type_codes.finalize();

    py::native_enum<StoreType>(m, "StoreTypeEnum", "enum.IntEnum")
        .value("Null", StoreType::Null)
        .value("Bool", StoreType::Bool)
        .value("UInteger", StoreType::UInteger)
        .value("Integer", StoreType::Integer)
        .value("Real", StoreType::Real)
        .value("String", StoreType::String)
        .value("Compound", StoreType::Compound)
        .value("Array", StoreType::Array)
        .finalize();
}


void register_type_definitions(py::module_ &m)
{
    py::class_<pvxs::Member>(m, "Member")
        .def(py::init([](code_t code, const TextArgument &name) { return pvxs::Member(code, name.bytes); }))
        .def(py::init([](code_t code, const TextArgument &name, const std::vector<MemberRef> &children) {
            return pvxs::Member(code, name.bytes, std::string(), member_list(children));
        }));

    py::class_<TypeCode>(m, "TypeCode")
        .def(py::init<code_t>())
        .def_property_readonly("code", [](TypeCodeRef self) { return self->code; })
        .def("name", [](TypeCodeRef self) { return std::string(self->name()); })
        .def("is_unsigned", [](TypeCodeRef self) { return self->isunsigned(); })
        .def("is_array", [](TypeCodeRef self) { return self->isarray(); });

    py::class_<pvxs::TypeDef>(m, "TypeDef")
        .def(py::init<code_t>())
        .def(py::init([](code_t code, const std::vector<MemberRef> &children) {
            return pvxs::TypeDef(code, std::string(), member_list(children));
        }))
        .def("create", [](TypeDefRef self) { return self->create(); })
        .def("__repr__", [](TypeDefRef self) {
            std::ostringstream strm;
            strm << *self;
            return text_to_python(strm.str());
        });
}

void register_value_queries(py::class_<Value> &cls)
{
    cls.def(py::init([](ValueRef other) { return Value(*other); }))
        .def("type", [](ValueRef self) { return self->type(); })
        .def("storageType", [](ValueRef self) { return self->storageType(); })
        .def("id", [](ValueRef self) { return text_to_python(self->id()); })
        .def("cloneEmpty", [](ValueRef self) { return self->cloneEmpty(); },
             "Return empty-initialised Value with same TypeDef")
        .def("equalInst", [](ValueRef self, ValueRef other) { return self->equalInst(*other); },
             "Test for instance equality (ie: this==this)")
        .def("equalType", [](ValueRef self, ValueRef other) { return self->equalType(*other); },
             "Test for type and field name equality");

    cls.def(
           "__eq__", [](ValueRef self, ValueRef other) { return compare_values(*self, "__eq__", *other); },
           "Test for value equality (dictionary representation is equal)")
        .def(
            "__ne__",
            [](ValueRef self, ValueRef other) { return compare_values(*self, "__ne__", *other); },
            "Test for value inequality (dictionary representation is not equal)")
        .def(
            "__iter__",
            [](ValueRef self) {
                auto children = self->ichildren();
                return py::make_iterator(children.begin(), children.end());
            },
            py::keep_alive<0, 1>(), "Iterate through outer-most fields in Value")
        .def(
            "__getattr__",
            [](ValueRef self, const TextArgument &name) -> Value {
                // Only reached when ordinary attribute lookup fails: a missing
                // field is a missing attribute, so hasattr() and getattr()
                // with a default work with field names.
                try {
                    return self->lookup(name.bytes);
                } catch (pvxs::NoField &e) {
                    throw py::attribute_error(e.what());
                } catch (pvxs::LookupError &e) {
                    throw py::attribute_error(e.what());
                }
            },
            "Lookup and return field in Value (no casting)")
        .def(
            "__getitem__",
            [](MutableValueRef self, const TextArgument &name) { return self->lookup(name.bytes); },
            "Lookup and return field in Value (no casting)")
        .def(
            "assign",
            [](MutableValueRef self, ValueRef other) {
                self->assign(*other);
                return *self;
            },
            "Assign new Value to Value (no casting)")
        .def("assign", &assign_dict, "Iterate through python dictionary and cast values to Value fields");
}

// Field assignment: attribute and item syntax share the same overloads,
// tried in this order (integer, float, string, array, dictionary).
void register_field_assignment(py::class_<Value> &cls)
{
    for (const char *method : {"__setattr__", "__setitem__"}) {
        cls.def(
               method,
               [](MutableValueRef self, const TextArgument &name, const IntegerArgument &number) {
                   return assign_integer(*self, name.bytes, number);
               },
               "Lookup field in Value and cast python int to Value")
            .def(
                method,
                [](MutableValueRef self, const TextArgument &name, double number) {
                    return assign_real(*self, name.bytes, number);
                },
                "Lookup field in Value and cast python float to Value")
            .def(
                method,
                [](MutableValueRef self, const TextArgument &name, const TextArgument &text) {
                    return assign_text(*self, name.bytes, text);
                },
                "Lookup field in Value and cast python string to Value")
            .def(
                method,
                [](MutableValueRef self, const TextArgument &name, const ArrayArgument &array) {
                    return assign_array(*self, name.bytes, array);
                },
                "Lookup field in Value and cast python list or array to Value")
            .def(method, &assign_field_dict, "Lookup field in Value and cast python dictionary to Value");
    }
}

void register_value_conversions(py::class_<Value> &cls)
{
    cls.def(
           "get",
           [](ValueRef self, const TextArgument &name, py::object def_value) -> py::object {
               try {
                   return wrap(self->lookup(name.bytes));
               } catch (pvxs::NoField &) {
                   return def_value;
               } catch (pvxs::LookupError &) {
                   return def_value;
               }
           },
           py::arg("name"), py::arg("def_value") = py::none(),
           "Lookup field from Value and cast to python value if found, otherwise return python None")
        .def("as_bool", [](ValueRef self) { return self->as<bool>(); },
             "Returns a python bool representation of Value")
        .def("__bool__", [](ValueRef self) { return value_truth(*self); }, "Cast Value to python bool")
        .def("as_int", [](ValueRef self) { return value_as_int(*self); },
             "Returns a python int representation of Value")
        .def("__int__", [](ValueRef self) { return value_as_int(*self); }, "Cast Value to python int")
        .def("as_list", [](ValueRef self) { return value_as_list(*self); },
             "Returns a python list representation of Value")
        .def("as_py", [](ValueRef self) { return value_as_py(*self); },
             "Returns the equivalent python type representation of Value")
        .def("as_dict", [](ValueRef self) { return value_as_dict(*self); },
             "Returns a python dictionary representation of Value")
        .def("as_array", [](ValueRef self) { return field_array(*self); },
             "Returns a python array.array() representation of Value")
        .def("as_view", [](ValueRef self) { return array_view(*self); },
             "Returns a python memoryview into the Value data")
        .def("as_int_list", [](ValueRef self) { return value_as_typed_list(*self, "q"); },
             "Returns a python list[int] representation of Value")
        .def("as_float_list", [](ValueRef self) { return value_as_typed_list(*self, "d"); },
             "Returns a python list[float] representation of Value")
        .def("as_string_list", [](ValueRef self) { return value_as_string_list(*self); },
             "Returns a python list[str] representation of Value")
        .def("as_float", [](ValueRef self) { return self->as<double>(); },
             "Returns a python float representation of Value")
        .def("__float__", [](ValueRef self) { return self->as<double>(); }, "Cast Value to python float")
        .def("as_string", [](ValueRef self) { return text_to_python(self->as<std::string>()); },
             "Returns a python string representation of Value")
        .def("__str__", [](ValueRef self) { return value_str(*self); }, "Cast Value to python string")
        .def("__repr__", [](ValueRef self) { return value_tree_text(*self); },
             "Returns a string representation of Value");
}

void register_value(py::module_ &m)
{
    py::class_<Value> cls(m, "Value", "Generic data container");
    register_value_queries(cls);
    register_field_assignment(cls);
    register_value_conversions(cls);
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
    // Additions to the core API: the change marks of a Value.
    register_value_marks(m);
}

} // namespace kelvane
