/* Timestamps and alarms of normative-type values: the standard `timeStamp`
 * (secondsPastEpoch, nanoseconds, userTag) and `alarm` (severity, status,
 * message) sub-structures, read as Python objects and filled from them.
 *
 * pvAccess counts seconds from the POSIX epoch (1970-01-01 UTC), not from
 * the EPICS one.  A TimeStamp keeps the nanoseconds; a datetime holds
 * microseconds, so as_datetime() drops the rest (they stay in nanoseconds).
 */
#include <cmath>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>

#include <pvxs/data.h>

#include <pybind11/native_enum.h>

#include "bridge.h"
#include "initialised.h"

namespace kelvane {

// The module's NoFieldError class, held through a handle; standard_part raises it when a Value has
// neither the named sub-structure nor the field that marks that structure.
extern ExceptionClassHandle PVXSExc_NoFieldError;

namespace {

using pvxs::Value;

// Used by of() to carry whole seconds out of a nanosecond count.
constexpr int64_t nanoseconds_per_second = 1000000000;

// The highest code of each enum is passed as `last` to enum_or_int below: 3 for severity and 7 for
// status. The literals there must follow any change here.
enum class alarm_severity : int32_t { no_alarm = 0, minor = 1, major = 2, invalid = 3 };
enum class alarm_status : int32_t {
    none = 0,
    device = 1,
    driver = 2,
    record = 3,
    db = 4,
    conf = 5,
    undefined = 6,
    client = 7
};

// An enumeration member when the number has one, else the number itself:
// a server may send codes this side does not know.
template <typename Enum>
py::object enum_or_int(int32_t code, int32_t last)
{
    // A code outside 0..last comes back as a plain int. For example, severity 5 with last 3 gives
    // int 5, and -1 also gives an int.
    if (code >= 0 && code <= last)
        return py::cast(static_cast<Enum>(code));
    return py::int_(code);
}

struct time_stamp {
    int64_t seconds = 0;
    int32_t nanoseconds = 0;
    int32_t user_tag = 0;

    // Seconds and nanoseconds made canonical: 0 <= nanoseconds < 10**9.
    static time_stamp of(int64_t seconds, int64_t nanoseconds, int32_t user_tag)
    {
        // C++ division truncates toward zero, so a negative count leaves a negative remainder, and
        // one second is borrowed to bring it back into range. For example, of(10, -1) gives carry
        // 0 and rest -1, which become rest 999999999 and carry -1, so the result is {9,
        // 999999999}. of(10, 2500000000) gives {12, 500000000}.
        int64_t carry = nanoseconds / nanoseconds_per_second;
        int64_t rest = nanoseconds % nanoseconds_per_second;
        if (rest < 0) {
            rest += nanoseconds_per_second;
            carry -= 1;
        }
        return time_stamp{seconds + carry, int32_t(rest), user_tag};
    }

    // CLOCK_REALTIME counts from the POSIX epoch, the same origin as secondsPastEpoch, so its
    // fields are copied as they are; the user tag is 0.
    static time_stamp now()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return time_stamp{int64_t(ts.tv_sec), int32_t(ts.tv_nsec), 0};
    }

    static time_stamp from_float(double seconds)
    {
        // NaN or an infinity has no integer value to convert into seconds.
        if (!std::isfinite(seconds))
            throw py::value_error("A timestamp needs a finite number of seconds");
        // floor rather than truncation keeps the fraction non-negative. For example, -1.25 gives
        // whole -2 and fraction 0.75, so the stamp is {-2, 750000000}. When the fraction rounds up
        // to 1e9 nanoseconds, of() carries it into the seconds.
        const double whole = std::floor(seconds);
        return of(int64_t(whole), std::llround((seconds - whole) * 1e9), 0);
    }

    static py::object utc_epoch()
    {
        auto datetime = py::module_::import("datetime");
        // The epoch is made timezone-aware, since Python refuses to subtract a naive datetime from
        // an aware one.
        return datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = datetime.attr("timezone").attr("utc"));
    }

    // An aware datetime as it is; a naive one as local time, as datetime.timestamp() takes it.
    static time_stamp from_datetime(const py::object &when)
    {
        auto datetime = py::module_::import("datetime");
        py::object utc = datetime.attr("timezone").attr("utc");
        // The difference is a timedelta kept in normal form: days may be negative, seconds run
        // 0..86399 and microseconds 0..999999. days*86400+secs is therefore the signed second
        // count. For example, one microsecond before the epoch gives days -1, seconds 86399 and
        // micros 999999, so the stamp is {-1, 999999000}.
        py::object since = when.attr("astimezone")(utc) - utc_epoch();
        const int64_t days = since.attr("days").cast<int64_t>();
        const int64_t secs = since.attr("seconds").cast<int64_t>();
        const int64_t micros = since.attr("microseconds").cast<int64_t>();
        return of(days * 86400 + secs, micros * 1000, 0);
    }

    py::object as_datetime() const
    {
        auto datetime = py::module_::import("datetime");
        // Integer division drops the sub-microsecond part. For example, 1500 ns becomes 1 µs, so a
        // round trip through from_datetime does not restore it.
        return utc_epoch() + datetime.attr("timedelta")(py::arg("seconds") = seconds,
                                                        py::arg("microseconds") = nanoseconds / 1000);
    }

    // A double near today's second count keeps only about 22 bits for the fraction, so nanoseconds
    // are rounded.
    double as_float() const { return double(seconds) + nanoseconds * 1e-9; }

    // Equality includes user_tag, but ordering compares only seconds and then nanoseconds. Stamps
    // that differ only in their tag are therefore neither < nor >, and the __le__/__ge__ built
    // from < treat them as equal.
    bool operator==(const time_stamp &o) const
    {
        return seconds == o.seconds && nanoseconds == o.nanoseconds && user_tag == o.user_tag;
    }
    bool operator<(const time_stamp &o) const
    {
        return seconds != o.seconds ? seconds < o.seconds : nanoseconds < o.nanoseconds;
    }

    // The user tag is written only when it is non-zero, so TimeStamp(5, 0) and TimeStamp(5, 0, 0)
    // print alike.
    std::string repr() const
    {
        std::ostringstream text;
        text << "TimeStamp(" << seconds << ", " << nanoseconds;
        if (user_tag)
            text << ", user_tag=" << user_tag;
        text << ")";
        return text.str();
    }
};

struct alarm {
    int32_t severity = 0;
    int32_t status = 0;
    std::string message;

    // Raw codes are compared, so an Alarm built from an enum member equals one built from the same
    // int.
    bool operator==(const alarm &o) const
    {
        return severity == o.severity && status == o.status && message == o.message;
    }

    std::string repr() const
    {
        std::ostringstream text;
        // Known codes print as enum reprs and unknown ones as ints; the message goes through
        // Python's repr so that it appears quoted and escaped.
        text << "Alarm(" << py::repr(enum_or_int<alarm_severity>(severity, 3)).cast<std::string>() << ", "
             << py::repr(enum_or_int<alarm_status>(status, 7)).cast<std::string>() << ", "
             << py::repr(py::str(message)).cast<std::string>() << ")";
        return text.str();
    }
};

/* The sub-structure `name` of `value`, or `value` itself when it is that
 * structure (recognised by its field `member`).
 */
Value standard_part(const Value &value, const char *name, const char *member)
{
    // Two layouts are accepted: a whole value with the named sub-structure, or the sub-structure
    // itself, recognised by its marker member. A missing field yields a Value that tests false. A
    // non-struct value goes straight to the error.
    if (value.type() == pvxs::TypeCode::Struct) {
        if (auto part = value[name])
            return part;
        if (value[member])
            return value;
    }
    // The Python error is set first and then error_already_set is thrown, so pybind11 passes this
    // exact exception class up to the caller.
    PyErr_SetString(PVXSExc_NoFieldError.get().ptr(),
                    (std::string("The Value has no standard '") + name + "' structure").c_str());
    throw py::error_already_set();
}

time_stamp get_timestamp(const Value &value)
{
    Value ts = standard_part(value, "timeStamp", "secondsPastEpoch");
    return time_stamp{ts["secondsPastEpoch"].as<int64_t>(), ts["nanoseconds"].as<int32_t>(),
                      ts["userTag"].as<int32_t>()};
}

alarm get_alarm(const Value &value)
{
    Value a = standard_part(value, "alarm", "severity");
    return alarm{a["severity"].as<int32_t>(), a["status"].as<int32_t>(), a["message"].as<std::string>()};
}

// `when`: None (now), a TimeStamp, a datetime, or POSIX seconds (int or float).
void set_timestamp(Value &value, const py::object &when)
{
    Value ts = standard_part(value, "timeStamp", "secondsPastEpoch");
    // Only a TimeStamp carries a user tag. For every other input, with_tag stays false and the
    // userTag already in the structure is left as it is.
    time_stamp stamp;
    bool with_tag = false;
    if (when.is_none()) {
        stamp = time_stamp::now();
    } else if (py::isinstance<time_stamp>(when)) {
        stamp = when.cast<time_stamp>();
        with_tag = true;
    } else if (py::isinstance(when, py::module_::import("datetime").attr("datetime"))) {
        stamp = time_stamp::from_datetime(when);
    } else if (py::isinstance<py::int_>(when)) {
        // A plain int means whole POSIX seconds with zero nanoseconds.
        stamp = time_stamp{when.cast<int64_t>(), 0, 0};
    } else if (py::isinstance<py::float_>(when)) {
        stamp = time_stamp::from_float(when.cast<double>());
    } else {
        throw py::type_error("A timestamp is None (now), a kelvane.nt.TimeStamp, a datetime or POSIX seconds, not " +
                             py::str(py::type::of(when).attr("__name__")).cast<std::string>());
    }
    // ts refers into the structure of value, so these assignments write into the caller's value
    // and mark those fields changed.
    ts["secondsPastEpoch"] = stamp.seconds;
    ts["nanoseconds"] = stamp.nanoseconds;
    if (with_tag)
        ts["userTag"] = stamp.user_tag;
}

void set_alarm(Value &value, const alarm &given)
{
    // All three fields are written every time, including an empty message.
    Value a = standard_part(value, "alarm", "severity");
    a["severity"] = given.severity;
    a["status"] = given.status;
    a["message"] = given.message;
}

void register_alarm_enums(py::module_ &m)
{
    // The IntEnum base makes each member compare equal to its int code. finalize() creates the
    // Python type and adds it to the module.
    py::native_enum<alarm_severity>(m, "AlarmSeverityEnum", "enum.IntEnum", "EPICS alarm severities")
        .value("NO_ALARM", alarm_severity::no_alarm)
        .value("MINOR", alarm_severity::minor)
        .value("MAJOR", alarm_severity::major)
        .value("INVALID", alarm_severity::invalid)
        .finalize();
    py::native_enum<alarm_status>(m, "AlarmStatusEnum", "enum.IntEnum", "EPICS alarm status: where an alarm comes from")
        .value("NONE", alarm_status::none)
        .value("DEVICE", alarm_status::device)
        .value("DRIVER", alarm_status::driver)
        .value("RECORD", alarm_status::record)
        .value("DB", alarm_status::db)
        .value("CONF", alarm_status::conf)
        .value("UNDEFINED", alarm_status::undefined)
        .value("CLIENT", alarm_status::client)
        .finalize();
}

void register_time_stamp(py::module_ &m)
{
    // Construction goes through of(), so every TimeStamp made from Python is in canonical form,
    // and the read-only fields keep it that way.
    py::class_<time_stamp>(m, "TimeStamp",
                           "A pvAccess timestamp: seconds since 1970-01-01 UTC (the POSIX epoch), nanoseconds "
                           "and a user tag. Read one with get_timestamp(), fill one with set_timestamp().")
        .def(py::init(&time_stamp::of), py::arg("seconds"), py::arg("nanoseconds") = 0, py::arg("user_tag") = 0,
             "From POSIX seconds and nanoseconds (carried into the seconds when outside 0 to 10**9 - 1)")
        .def_static("now", &time_stamp::now, "The current time")
        .def_static("from_datetime", &time_stamp::from_datetime, py::arg("when"),
                    "From a datetime; a naive one is local time, as datetime.timestamp() takes it")
        .def_static("from_float", &time_stamp::from_float, py::arg("seconds"),
                    "From POSIX seconds as a float (to the nearest nanosecond the float holds)")
        .def_readonly("seconds", &time_stamp::seconds, "Seconds since 1970-01-01 UTC (secondsPastEpoch)")
        .def_readonly("nanoseconds", &time_stamp::nanoseconds, "Nanoseconds within the second")
        .def_readonly("user_tag", &time_stamp::user_tag, "The user tag (userTag)")
        .def("as_datetime", &time_stamp::as_datetime,
             "An aware datetime in UTC (microseconds: the nanoseconds below them are dropped)")
        .def("as_float", &time_stamp::as_float, "POSIX seconds as a float (about a microsecond's precision today)")
        .def("__float__", &time_stamp::as_float)
        .def("__eq__", [](const time_stamp &a, const time_stamp &b) { return a == b; }, py::is_operator())
        .def("__lt__", [](const time_stamp &a, const time_stamp &b) { return a < b; }, py::is_operator())
        .def("__le__", [](const time_stamp &a, const time_stamp &b) { return !(b < a); }, py::is_operator())
        .def("__gt__", [](const time_stamp &a, const time_stamp &b) { return b < a; }, py::is_operator())
        .def("__ge__", [](const time_stamp &a, const time_stamp &b) { return !(a < b); }, py::is_operator())
        .def("__hash__",
             [](const time_stamp &t) { return py::hash(py::make_tuple(t.seconds, t.nanoseconds, t.user_tag)); })
        .def("__repr__", &time_stamp::repr);
}

void register_alarm(py::module_ &m)
{
    // Alarm stores raw int32 codes; the properties below turn them back into enum members when
    // reading.
    py::class_<alarm>(m, "Alarm",
                      "A pvAccess alarm: severity, status and message. Read one with get_alarm(), fill one with "
                      "set_alarm().")
        .def(py::init([](int32_t severity, int32_t status, std::string message) {
                 return alarm{severity, status, std::move(message)};
             }),
             py::arg("severity") = alarm_severity::no_alarm, py::arg("status") = alarm_status::none,
             py::arg("message") = "", "From a severity, a status and a message")
        .def_property_readonly(
            "severity", [](const alarm &a) { return enum_or_int<alarm_severity>(a.severity, 3); },
            "An AlarmSeverityEnum member (a plain int for a code it does not define)")
        .def_property_readonly(
            "status", [](const alarm &a) { return enum_or_int<alarm_status>(a.status, 7); },
            "An AlarmStatusEnum member (a plain int for a code it does not define)")
        .def_readonly("message", &alarm::message, "The alarm message")
        .def("__eq__", [](const alarm &a, const alarm &b) { return a == b; }, py::is_operator())
        .def("__repr__", &alarm::repr);
}

void register_functions(py::module_ &m)
{
    // ValueRef and MutableValueRef are dereferenced to the Value that the helpers above read or
    // write.
    m.def(
        "get_timestamp", [](ValueRef value) { return get_timestamp(*value); }, py::arg("value"),
          "The TimeStamp of a value with a standard timeStamp structure (or of that structure itself)");
    m.def(
        "set_timestamp", [](MutableValueRef value, const py::object &when) { set_timestamp(*value, when); },
        py::arg("value"), py::arg("when") = py::none(),
          "Sets the timeStamp of a value (or that structure itself), marking it changed: `when` is None for now, "
          "a TimeStamp (user tag included), a datetime (a naive one is local time) or POSIX seconds (int or "
          "float)");
    m.def(
        "get_alarm", [](ValueRef value) { return get_alarm(*value); }, py::arg("value"),
          "The Alarm of a value with a standard alarm structure (or of that structure itself)");
    m.def(
        "set_alarm", [](MutableValueRef value, const alarm &given) { set_alarm(*value, given); }, py::arg("value"),
        py::arg("alarm"),
          "Sets the alarm of a value (or that structure itself) from an Alarm, marking it changed");
    // This overload is registered after the Alarm one. pybind11 tries overloads in that order, so
    // an Alarm argument matches the first overload and a severity matches this one.
    m.def(
        "set_alarm",
        [](MutableValueRef value, int32_t severity, int32_t status, std::string message) {
            set_alarm(*value, alarm{severity, status, std::move(message)});
        },
        py::arg("value"), py::arg("severity"), py::arg("status") = alarm_status::none, py::arg("message") = "",
        "Sets the alarm of a value (or that structure itself) from a severity, a status and a message, marking "
        "it changed");
}

} // namespace

// The enums are registered first because the Alarm constructor and set_alarm use enum members as
// argument defaults, and pybind11 converts those defaults to Python when they are defined.
void register_alarm_time(py::module_ &m)
{
    register_alarm_enums(m);
    register_time_stamp(m);
    register_alarm(m);
    register_functions(m);
}

} // namespace kelvane
