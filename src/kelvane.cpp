/* Module entry: version gate, multi-phase initialisation and the assembly
 * of the four submodules.
 *
 * PYBIND11_MODULE with no options gives exactly the entry we want: it refuses
 * an interpreter of another minor version with pybind11's version-mismatch
 * ImportError, declares no support for subinterpreters, declares no
 * Py_mod_gil slot, and caches the completed module so that a second import
 * after removal from sys.modules returns the same object and registers
 * nothing again.
 */
#include <pvxs/version.h>

#include "bridge.h"

namespace py = pybind11;

PYBIND11_MODULE(_kelvane, m)
{
    m.doc() = "Python asyncio API to the PVXS libraries";

    m.def("pvxs_version", []() { return std::string(pvxs::version_str()); },
          "PVXS library version as a string");
    m.def("pvxs_version_int", []() { return static_cast<unsigned long long>(pvxs::version_int()); },
          "PVXS_VERSION version");
    m.def("pvxs_version_abi", []() { return static_cast<unsigned long long>(pvxs::version_abi_int()); },
          "PVXS_ABI_VERSION version");

    auto client = m.def_submodule("client");
    kelvane::create_submodule_client(client);
    auto data = m.def_submodule("data");
    kelvane::create_submodule_data(data);
    auto nt = m.def_submodule("nt");
    kelvane::create_submodule_nt(nt);
    auto server = m.def_submodule("server");
    kelvane::create_submodule_server(server);

    // PVXS threads must be out of Python before the interpreter finalizes:
    // the exit gate is shut at exit, which comes before finalization.
    py::module_::import("atexit").attr("register")(py::cpp_function(&kelvane::close_exit_gate));
}
