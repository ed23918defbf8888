# The companion library exports exactly the functions its header declares,
# all named corvane_ext_*, and no data; its SONAME carries the ABI's major
# version and it needs nothing of the C++ runtime.
#   cmake -DLIBRARY=<path of libcorvane-ext.so> -DSOURCE_DIR=<checkout> -P exports_test.cmake
if(NOT LIBRARY OR NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "LIBRARY must name the built shared object (got '${LIBRARY}')")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../scripts/shared_object.cmake)

# Every declaration of the header marked CORVANE_EXT_API.
file(READ "${SOURCE_DIR}/include/corvane_ext.h" header)
string(REGEX MATCHALL "CORVANE_EXT_API[^;(]*[ *](corvane_ext_[a-z0-9_]+)\\(" declarations "${header}")
set(expected_functions)
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE ".*[ *](corvane_ext_[a-z0-9_]+)\\($" "\\1" name "${declaration}")
  list(APPEND expected_functions ${name})
endforeach()
if(NOT expected_functions)
  message(FATAL_ERROR "no CORVANE_EXT_API declaration found in corvane_ext.h")
endif()
set(expected_globals)

check_shared_object("${LIBRARY}" libcorvane-ext.so.1 expected_functions expected_globals nf ng)
message(STATUS "${nf} functions exported, as the header declares; SONAME libcorvane-ext.so.1")
