# The layout check (tests/abi/check_layout.sh) reads the types of the public
# classes from the library's debug information.  A build without it (Release,
# MinSizeRel) gets a copy of the library compiled with the same flags plus -g,
# libqztsdk.so.1 in abi-debug/, which the check describes instead; the shipped
# library stays as the build type makes it.
#
# Sets QZT_ABI_LIBRARY to the library the layout check describes.
string(TOUPPER "${CMAKE_BUILD_TYPE}" _qzt_type)
set(_qzt_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_qzt_type}}")
if(_qzt_flags MATCHES "(^| )-g")
  set(QZT_ABI_LIBRARY $<TARGET_FILE:qztsdk>)
  return()
endif()

set(_qzt_objects "")
foreach(subsystem IN LISTS QZT_LIBRARY_SUBSYSTEMS)
  get_target_property(_qzt_sources ${subsystem} SOURCES)
  get_target_property(_qzt_dir ${subsystem} SOURCE_DIR)
  list(TRANSFORM _qzt_sources PREPEND "${_qzt_dir}/" REGEX "^[^/]")
  add_library(${subsystem}_abi_debug OBJECT ${_qzt_sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(_qzt_value ${subsystem} ${property})
    if(_qzt_value)
      set_property(TARGET ${subsystem}_abi_debug PROPERTY ${property} "${_qzt_value}")
    endif()
  endforeach()
  target_compile_options(${subsystem}_abi_debug PRIVATE -g)
  set_target_properties(${subsystem}_abi_debug PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  list(APPEND _qzt_objects $<TARGET_OBJECTS:${subsystem}_abi_debug>)
endforeach()
add_library(qztsdk_abi_debug SHARED ${_qzt_objects})
target_link_libraries(qztsdk_abi_debug PRIVATE Threads::Threads)
target_link_options(qztsdk_abi_debug PRIVATE -Wl,--no-undefined
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/qztsdk.map)
set_target_properties(qztsdk_abi_debug PROPERTIES
  OUTPUT_NAME qztsdk
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/abi-debug
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/qztsdk.map)
set(QZT_ABI_LIBRARY $<TARGET_FILE:qztsdk_abi_debug>)
unset(_qzt_objects)
unset(_qzt_sources)
unset(_qzt_dir)
unset(_qzt_value)
