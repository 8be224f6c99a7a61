# Installation of the SDK: the shared library with its SONAME links, the
# public headers, a CMake package (find_package(qztsdk) -> qztsdk::qztsdk) and
# a pkg-config file.  Every installed path is relative to the install prefix,
# so the tree may be installed under any --prefix and moved afterwards.

include(CMakePackageConfigHelpers)

set(QZT_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/qztsdk"
    CACHE STRING "Where the CMake package files of qztsdk are installed, relative to the prefix")
set(QZT_PKGCONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where qztsdk.pc is installed, relative to the prefix")

# The public headers hold std::mutex and std::atomic members, so code that
# uses them needs the thread library on systems where it is not part of libc.
# The headers are C++17 (inline static data members).
target_link_libraries(qztsdk INTERFACE Threads::Threads)
target_compile_features(qztsdk INTERFACE cxx_std_17)

install(TARGETS qztsdk EXPORT qztsdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT ${QZT_COMPONENT_RUNTIME}
    NAMELINK_COMPONENT ${QZT_COMPONENT_DEVELOPMENT}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${QZT_COMPONENT_DEVELOPMENT}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${QZT_COMPONENT_RUNTIME})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qztsdk/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qztsdk
  COMPONENT ${QZT_COMPONENT_DEVELOPMENT}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/qztsdk/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qztsdk
  COMPONENT ${QZT_COMPONENT_DEVELOPMENT})

install(EXPORT qztsdkTargets
  NAMESPACE qztsdk::
  DESTINATION ${QZT_CMAKE_INSTALL_DIR}
  COMPONENT ${QZT_COMPONENT_DEVELOPMENT})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/qztsdkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qztsdkConfig.cmake
  INSTALL_DESTINATION ${QZT_CMAKE_INSTALL_DIR}
  NO_SET_AND_CHECK_MACRO
  NO_CHECK_REQUIRED_COMPONENTS_MACRO)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/qztsdkConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qztsdkConfig.cmake
  ${PROJECT_BINARY_DIR}/qztsdkConfigVersion.cmake
  DESTINATION ${QZT_CMAKE_INSTALL_DIR}
  COMPONENT ${QZT_COMPONENT_DEVELOPMENT})

# pkg-config: the prefix is found from the .pc file's own folder, so the file
# stays right wherever the tree is installed.  An absolute directory given at
# configure time is used as it is.
set(_qzt_pc_dir "${QZT_PKGCONFIG_INSTALL_DIR}")
if(IS_ABSOLUTE "${_qzt_pc_dir}")
  set(QZT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _qzt_pc_up "/qzt-prefix/${_qzt_pc_dir}" "/qzt-prefix")
  string(REGEX REPLACE "/$" "" _qzt_pc_up "${_qzt_pc_up}")
  set(QZT_PC_PREFIX "\${pcfiledir}/${_qzt_pc_up}")
endif()
foreach(_qzt_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_qzt_dir}}")
    set(QZT_PC_${_qzt_dir} "${CMAKE_INSTALL_${_qzt_dir}}")
  else()
    set(QZT_PC_${_qzt_dir} "\${prefix}/${CMAKE_INSTALL_${_qzt_dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qztsdk.pc.in ${PROJECT_BINARY_DIR}/qztsdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qztsdk.pc
  DESTINATION ${_qzt_pc_dir}
  COMPONENT ${QZT_COMPONENT_DEVELOPMENT})
unset(_qzt_pc_dir)
unset(_qzt_pc_up)
unset(_qzt_dir)

# The documentation, the licence and the history of changes.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT ${QZT_COMPONENT_DEVELOPMENT})
# One folder for the guides of all three packages, so that their links to
# each other resolve; each guide, with its pictures, comes with the package
# that installs what it describes: the programs' guides with the tools, the
# library's (and any other) with the development files.
set(QZT_TOOLS_DOCS collector.md openapi.yaml qztd.rules.yml dashboard.png qztctl.md simulator.md wireshark.md
    python.md)
set(_qzt_doc_excludes "")
foreach(_qzt_doc IN LISTS QZT_TOOLS_DOCS)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/${_qzt_doc}
    DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT ${QZT_COMPONENT_TOOLS})
  list(APPEND _qzt_doc_excludes PATTERN ${_qzt_doc} EXCLUDE)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT ${QZT_COMPONENT_DEVELOPMENT}
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.svg"
  PATTERN "man" EXCLUDE ${_qzt_doc_excludes})
unset(_qzt_doc)
unset(_qzt_doc_excludes)

# The plain calls' manual page, qztsdk(3), and one page per call that points
# to it (man QZT_Park_ReadTime).
qzt_install_man(${PROJECT_SOURCE_DIR}/docs/man/qztsdk.3)
# The C interface, qzt(3).
qzt_install_man(${PROJECT_SOURCE_DIR}/docs/man/qzt.3)
foreach(_qzt_call OpenDevice_TCP CloseDevice EquipmentOutput ReadTime LoadTime DeleteRecord
                  ReadRecord PlayVoice GetRecordCount SetIpAddress IoctlRaw PreToken RemoveToken)
  file(WRITE ${PROJECT_BINARY_DIR}/man3/QZT_Park_${_qzt_call}.3 ".so man3/qztsdk.3\n")
  qzt_install_man(${PROJECT_BINARY_DIR}/man3/QZT_Park_${_qzt_call}.3)
endforeach()
unset(_qzt_call)

# The Python package.
include(${PROJECT_SOURCE_DIR}/python/install.cmake)
