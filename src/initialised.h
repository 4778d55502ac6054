/* Instances whose __init__ ran, and only those.
 *
 * Python can make an instance of a bound class with T.__new__(T) alone;
 * pybind11 would then hand our functions raw memory in place of the C++
 * object.  Every function that takes an instance of one of the data classes
 * (Value, TypeDef, TypeCode, Member), as self or as an argument, takes it
 * as Initialised<T>, whose conversion refuses such an instance with
 * TypeError; the argument still shows as the class in signatures.
 */
#ifndef KELVANE_INITIALISED_H
#define KELVANE_INITIALISED_H

#include <string>
#include <type_traits>

#include <pvxs/data.h>

#include <pybind11/pybind11.h>

namespace kelvane {

template <typename T>
struct Initialised {
    T *object = nullptr;
    T &operator*() const { return *object; }
    T *operator->() const { return object; }
};

using ValueRef = Initialised<const pvxs::Value>;
using MutableValueRef = Initialised<pvxs::Value>;
using MemberRef = Initialised<const pvxs::Member>;
using TypeCodeRef = Initialised<const pvxs::TypeCode>;
using TypeDefRef = Initialised<const pvxs::TypeDef>;

} // namespace kelvane

namespace pybind11 {
namespace detail {

template <typename T>
class type_caster<kelvane::Initialised<T>> {
    using Bound = std::remove_const_t<T>;

public:
    static constexpr auto name = make_caster<Bound>::name;

    bool load(handle src, bool convert)
    {
        // None would load as a null pointer; for a reference it matches nothing.
        if (src.is_none() || !inner_.load(src, convert))
            return false;
        if (!holder_constructed(src))
            throw type_error(std::string(Py_TYPE(src.ptr())->tp_name)
                             + " object was made by __new__ without __init__: it holds nothing");
        value_.object = &cast_op<Bound &>(inner_);
        return true;
    }

    template <typename>
    using cast_op_type = kelvane::Initialised<T>;
    operator kelvane::Initialised<T>() const { return value_; }

private:
    // src loaded as a Bound: it is an instance of Bound's class or a subclass.
    static bool holder_constructed(handle src)
    {
        auto *inst = reinterpret_cast<instance *>(src.ptr());
        if (inst->simple_layout)
            return inst->simple_holder_constructed;
        auto holder = inst->get_value_and_holder(get_type_info(typeid(Bound)), false);
        return !holder.inst || holder.holder_constructed();
    }

    make_caster<Bound> inner_;
    kelvane::Initialised<T> value_;
};

} // namespace detail
} // namespace pybind11

#endif // KELVANE_INITIALISED_H
