# Install components of the SDK.  Each becomes one Debian package (see
# cmake/packaging.cmake):
#   Runtime      libqztsdk1      the shared library (libqztsdk.so.1 and its file)
#   Development  libqztsdk-dev   headers, the CMake package, pkg-config, the
#                                libqztsdk.so link, the documentation
#   Tools        qztsdk-tools    the programs, their man pages, service files
#
# A tool joins qztsdk-tools by naming the component in its install rules, for
# example in tools/<tool>/CMakeLists.txt:
#   install(TARGETS qztd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
#           COMPONENT ${QZT_COMPONENT_TOOLS})
#   qzt_install_tool(qztd)                  # the same, with the library's rpath
#   qzt_install_man(qztd.1)                 # section from the file name
#   install(FILES qztd.service DESTINATION ${QZT_SYSTEMD_UNIT_DIR}
#           COMPONENT ${QZT_COMPONENT_TOOLS})
set(QZT_COMPONENT_RUNTIME Runtime)
set(QZT_COMPONENT_DEVELOPMENT Development)
set(QZT_COMPONENT_TOOLS Tools)

# Where systemd units go, relative to the prefix (lib/systemd/system in the
# Debian packages, whose prefix is /usr).
set(QZT_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where systemd unit files are installed, relative to the prefix")

# Installs the programs `targets` into bin/ of component Tools.  They find the
# library of the same installation through a relative rpath, so a tree
# installed under any prefix runs without LD_LIBRARY_PATH.
function(qzt_install_tool)
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES
      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT ${QZT_COMPONENT_TOOLS})
  endforeach()
endfunction()

# Installs man pages (roff files named NAME.SECTION, relative to the calling
# folder) into share/man/manSECTION of component Tools; section 3 pages of the
# library's interface go to Development.
function(qzt_install_man)
  foreach(page IN LISTS ARGN)
    get_filename_component(name "${page}" NAME)
    string(REGEX MATCH "[0-9]$" section "${name}")
    if(NOT section)
      message(FATAL_ERROR "qzt_install_man: ${page} has no section number at its end")
    endif()
    set(component ${QZT_COMPONENT_TOOLS})
    if(section STREQUAL "3")
      set(component ${QZT_COMPONENT_DEVELOPMENT})
    endif()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
  endforeach()
endfunction()
