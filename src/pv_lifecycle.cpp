/* SharedPV beyond the core API: read-only PVs, the current value
 * and whether the PV is open, posts stamped with the current time, and
 * callables told when a PV gets its first client and loses its last.
 *
 * Registered on the SharedPV class after its core members.
 */
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <pvxs/data.h>
#include <pvxs/sharedpv.h>

#include "bridge.h"
#include "initialised.h"
#include "op_handler.h"
#include "server_units.h"
#include "shared_pv_handle.h"

namespace kelvane {

using pvxs::Value;
using pvxs::server::SharedPV;

namespace {

// POSIX time, as pvAccess timestamps count it.
void stamp_now(Value &time_stamp)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    time_stamp["secondsPastEpoch"] = int64_t(now.tv_sec);
    time_stamp["nanoseconds"] = int32_t(now.tv_nsec);
}

} // namespace

void SharedPVHandle::post(const Value &value)
{
    if (settings->auto_timestamp.load()) {
        auto time_stamp = value["timeStamp"];
        // A timestamp the caller set (any of its fields) is left as it is.
        if (time_stamp && !time_stamp.isMarked(true, true)) {
            // A copy: the caller's value stays unstamped, so that posting
            // it again is stamped again.  (A copy holds the marked fields,
            // which are all that a post takes.)
            auto stamped = value.clone();
            auto stamped_time = stamped["timeStamp"];
            stamp_now(stamped_time);
            pv.post(stamped);
            return;
        }
    }
    pv.post(value);
}

namespace {

/* The callable installed by onFirstConnect / onLastDisconnect: called on
 * the server's worker with the PV; a coroutine it returns runs on the loop
 * that ran at installation.  Nothing answers these events, so exceptions go
 * to the unraisable hook.
 */
struct python_pv_event_fn {
    std::shared_ptr<py::function> callable;
    std::shared_ptr<py::object> loop;
    std::shared_ptr<PVSettings> settings;
    std::string name;

    void operator()(SharedPV &pv) const
    {
        python_scope python;
        if (!python)
            return; // interpreter shutting down: nothing to call
        try {
            py::function fn = *callable;
            py::object result = fn(py::cast(SharedPVHandle(pv, settings)));
            schedule_coroutine_callback(result, *loop, name);
        } catch (py::error_already_set &err) {
            err.discard_as_unraisable(name.c_str());
        }
    }
};

std::function<void(SharedPV &)> python_pv_event(const SharedPVHandle &pv, py::function callable, const char *method)
{
    py::object loop = running_event_loop();
    check_coroutine_handler(callable, loop, method);
    return python_pv_event_fn{pvxs_call_cpp_dtor_with_gil(std::move(callable)),
                              pvxs_call_cpp_dtor_with_gil(std::move(loop)), pv.settings,
                              std::string("kelvane SharedPV ") + method + " callback"};
}

void define_readonly(py::class_<SharedPVHandle> &cls)
{
    cls.def_static(
           "readonly", []() { return SharedPVHandle(SharedPV::buildReadonly()); },
           "A read-only SharedPV, not yet open: clients may get and monitor it, and a put is refused with "
           "the error \"Read-only PV\" (unless onPut installs a handler)")
        .def_static(
            "readonly",
            [](TypeDefRef nt, ValueRef initial) {
                return SharedPVHandle(opened_from_value(SharedPV::buildReadonly(), *nt, *initial));
            },
            py::arg("nt"), py::arg("initial"),
            "A read-only SharedPV of the type `nt`, opened with the content of the Value `initial`")
        .def_static(
            "readonly",
            [](TypeDefRef nt, const py::dict &initial) {
                return SharedPVHandle(opened_from_dict(SharedPV::buildReadonly(), *nt, initial));
            },
            py::arg("nt"), py::arg("initial"),
            "A read-only SharedPV of the type `nt`, opened with the fields of the dictionary `initial`");
}

void define_state(py::class_<SharedPVHandle> &cls)
{
    // Both take the PV's lock, which the server's worker holds while it may
    // wait for the interpreter lock: without it.
    cls.def(
           "isOpen", [](const SharedPVHandle &self) { return self.pv.isOpen(); },
           "Whether the PV is open (has a type and a value), so that clients can connect", release_gil())
        .def(
            "fetch", [](const SharedPVHandle &self) { return self.pv.fetch(); },
            "A copy of the PV's current value (the last posted, merged into the one opened); "
            "RuntimeError if the PV is not open",
            release_gil())
        .def_property(
            "auto_timestamp", [](const SharedPVHandle &self) { return self.settings->auto_timestamp.load(); },
            [](SharedPVHandle &self, bool on) { self.settings->auto_timestamp.store(on); },
            "When true, post() stamps a value whose timeStamp it does not set with the current time (a copy "
            "is posted; the value given is left as it is). False by default. The setting belongs to this "
            "PV object, to the `pv` its handlers receive, and to objects made from those");
}

void define_connect_events(py::class_<SharedPVHandle> &cls)
{
    // PVXS calls these on the server's worker, under no lock of its own;
    // installing takes the PV's lock, so the interpreter lock is given up.
    cls.def(
           "onFirstConnect",
           [](SharedPVHandle &self, py::function callable) {
               auto fn = python_pv_event(self, std::move(callable), "onFirstConnect");
               released_gil unlocked;
               self.pv.onFirstConnect(std::move(fn));
           },
           "Install a callable, called with the PV when its first client connects (on the server's worker; "
           "a coroutine function runs on the event loop running at installation)")
        .def(
            "onLastDisconnect",
            [](SharedPVHandle &self, py::function callable) {
                auto fn = python_pv_event(self, std::move(callable), "onLastDisconnect");
                released_gil unlocked;
                self.pv.onLastDisconnect(std::move(fn));
            },
            "Install a callable, called with the PV when its last client disconnects (as onFirstConnect)");
}

} // namespace

void register_pv_lifecycle(py::module_ &m)
{
    py::class_<SharedPVHandle> cls(m.attr("SharedPV"));
    define_readonly(cls);
    define_state(cls);
    define_connect_events(cls);
}

} // namespace kelvane
