# The shared object exports exactly the library's interface: its functions
# and globals, nothing of the C++ runtime and no internal helper. It carries
# the ABI's major version in its SONAME and needs no C++ runtime library.
#   cmake -DLIBRARY=<path of libcorvane.so> -P exports_test.cmake
if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the built shared object (got '${LIBRARY}')")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/shared_object.cmake)

set(expected_functions
  corvane_init corvane_collect corvane_cleanup corvane_set_error corvane_last_error
  corvane_get_cpu corvane_get_memory corvane_get_disks corvane_get_network corvane_get_system
  corvane_get_snapshot_json
  corvane_platform_init corvane_platform_collect corvane_platform_cleanup)
set(expected_globals
  g_initialized g_cpu_info g_mem_info g_disks g_disk_count g_nets g_net_count g_sys_info)

check_shared_object("${LIBRARY}" libcorvane.so.1 expected_functions expected_globals nf ng)
message(STATUS "${nf} functions and ${ng} globals exported, as listed; SONAME libcorvane.so.1")
