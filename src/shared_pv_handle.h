/* The payload of a Python SharedPV: a handle on a PVXS SharedPV, and the
 * settings the module keeps for that PV.
 *
 * PVXS's SharedPV has no room for settings of ours and no identity to file
 * them under, so they travel with the handle: every Python SharedPV the
 * module makes from another (a copy, the `pv` given to handlers and connect
 * callbacks installed through it) shares its settings.  A handle made from
 * a bare PVXS PV (StaticSource.list()) starts with the defaults.
 */
#ifndef KELVANE_SHARED_PV_HANDLE_H
#define KELVANE_SHARED_PV_HANDLE_H

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <pvxs/data.h>
#include <pvxs/sharedpv.h>

#include "bridge.h"

namespace kelvane {

struct PVSettings {
    // Stamp each post whose timeStamp was not set with the current time.
    std::atomic<bool> auto_timestamp{false};
};

struct SharedPVHandle {
    explicit SharedPVHandle(pvxs::server::SharedPV pv,
                            std::shared_ptr<PVSettings> settings = std::make_shared<PVSettings>())
        : pv(std::move(pv)), settings(std::move(settings))
    {
    }

    // Post `value`, stamped first if the settings ask for it.  Takes the
    // PV's lock: call without the interpreter lock.
    void post(const pvxs::Value &value);

    pvxs::server::SharedPV pv;
    std::shared_ptr<PVSettings> settings;
};

/* A typed PV opened with a copy of `initial`'s content in a new value of
 * `nt`'s type; the dictionary form fills it through Value.assign (lock
 * held).  `pv` comes unopened from buildMailbox() or buildReadonly().
 */
pvxs::server::SharedPV opened_from_value(pvxs::server::SharedPV pv, const pvxs::TypeDef &nt,
                                         const pvxs::Value &initial);
pvxs::server::SharedPV opened_from_dict(pvxs::server::SharedPV pv, const pvxs::TypeDef &nt,
                                        const py::dict &initial);

/* A StaticSource holding the PVs of `pvs` under their keys, added in key
 * order.
 */
pvxs::server::StaticSource static_source_from(const std::map<std::string, SharedPVHandle> &pvs);

} // namespace kelvane

#endif // KELVANE_SHARED_PV_HANDLE_H
