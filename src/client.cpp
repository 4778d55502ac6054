/* Client side: the cached lookups shared by the whole module, then the
 * client submodule.
 */
#include "bridge.h"

namespace kelvane {

namespace {
// Import `module_name` and, when `attr` is given, return that attribute of it
// (dropping the module reference); runs once per interpreter.
py::object import_and_fetch(const char *module_name, const char *attr)
{
    py::object mod = py::reinterpret_steal<py::object>(PyImport_ImportModule(module_name));
    if (!mod)
        throw py::error_already_set();
    if (!attr)
        return mod;
    return mod.attr(attr);
}
} // namespace

py::object &get_asyncio_module()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return import_and_fetch("asyncio", nullptr); })
        .get_stored();
}

py::object &get_builtins_RuntimeError()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return import_and_fetch("builtins", "RuntimeError"); })
        .get_stored();
}

py::object &get_deepcopy_module()
{
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return import_and_fetch("copy", "deepcopy"); })
        .get_stored();
}

void create_submodule_client(py::module_ &m)
{
    m.doc() = "PVAccess Client API";
}

} // namespace kelvane
