# Locate PVXS and EPICS Base inside the pvxslibs / epicscorelibs wheels of
# the interpreter we build for, and describe them as imported targets
# `pvxs` and `epics_com`.  Needs Python_EXECUTABLE.
execute_process(
    COMMAND "${Python_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/epics_paths.py"
    OUTPUT_VARIABLE _epics_paths
    OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _epics_paths "${_epics_paths}")
list(GET _epics_paths 0 PVXS_INCLUDE_DIR)
list(GET _epics_paths 1 PVXS_LIB_DIR)
list(GET _epics_paths 2 EPICS_INCLUDE_DIR)
list(GET _epics_paths 3 EPICS_LIB_DIR)
message(STATUS "PVXS:  ${PVXS_INCLUDE_DIR} ${PVXS_LIB_DIR}")
message(STATUS "EPICS: ${EPICS_INCLUDE_DIR} ${EPICS_LIB_DIR}")

file(GLOB _libcom "${EPICS_LIB_DIR}/libCom.so.*")
list(GET _libcom 0 _libcom)

# The wheels are built for manylinux, some with the pre-C++11 std::string
# ABI: our code must use the same ABI, or every call that passes a string
# across fails to link.
# Test the mangled name of one PVXS function that takes a std::string.
file(STRINGS "${PVXS_LIB_DIR}/libpvxs.so.1.5" _cxx11_abi
     REGEX "_ZN4pvxs5ValueixERKNSt7__cxx1112basic_string" LIMIT_COUNT 1)
if(_cxx11_abi)
    set(PVXS_CXX11_ABI 1)
else()
    set(PVXS_CXX11_ABI 0)
endif()
message(STATUS "PVXS std::string ABI: _GLIBCXX_USE_CXX11_ABI=${PVXS_CXX11_ABI}")

add_library(pvxs SHARED IMPORTED)
set_target_properties(pvxs PROPERTIES
    IMPORTED_LOCATION "${PVXS_LIB_DIR}/libpvxs.so.1.5"
    INTERFACE_INCLUDE_DIRECTORIES "${PVXS_INCLUDE_DIR};${EPICS_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "_GLIBCXX_USE_CXX11_ABI=${PVXS_CXX11_ABI}")
add_library(epics_com SHARED IMPORTED)
set_target_properties(epics_com PROPERTIES
    IMPORTED_LOCATION "${_libcom}"
    INTERFACE_INCLUDE_DIRECTORIES "${EPICS_INCLUDE_DIR}")
