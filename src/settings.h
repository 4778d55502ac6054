/* What the two settings classes (ClientConfig, ServerConfig) share: PVXS's
 * client::Config and server::Config both read and write EPICS_PVA*
 * definitions and expand themselves; the Python side of that is written
 * once here.
 */
#ifndef KELVANE_SETTINGS_H
#define KELVANE_SETTINGS_H

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bridge.h"

namespace kelvane {

// The settings as EPICS_PVA* definitions (what as_env() gives).
template <typename Config>
typename Config::defs_t definitions_of(const Config &config)
{
    typename Config::defs_t defs;
    config.updateDefs(defs);
    return defs;
}

// A list of text as Python writes it, for the classes' repr().
inline std::string python_list_text(const std::vector<std::string> &items)
{
    std::ostringstream text;
    text << "[";
    for (size_t i = 0; i < items.size(); i++)
        text << (i ? ", " : "") << py::repr(py::str(items[i])).cast<std::string>();
    text << "]";
    return text.str();
}

// The docstrings of what define_settings_io() adds.
struct settings_io_docs {
    const char *from_env;
    const char *expanded;
    const char *as_env;
};

// from_env(), expanded(), as_env() and ==, for either settings class.
template <typename Config>
void define_settings_io(py::class_<Config> &cls, const settings_io_docs &docs)
{
    cls.def_static(
           "from_env",
           [](std::optional<std::map<std::string, std::string>> env) {
               return env ? Config().applyDefs(*env) : Config::fromEnv();
           },
           py::arg("env") = py::none(), docs.from_env)
        .def(
            "expanded",
            [](const Config &self) {
                Config copy = self;
                copy.expand();
                return copy;
            },
            docs.expanded)
        .def("as_env", &definitions_of<Config>, docs.as_env)
        .def(
            "__eq__",
            [](const Config &self, const Config &other) { return definitions_of(self) == definitions_of(other); },
            py::is_operator());
}

} // namespace kelvane

#endif // KELVANE_SETTINGS_H
