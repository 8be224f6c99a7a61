# Debian packages made with CPack (`make package`, or `cpack -G DEB` in the
# build folder): one package per install component (cmake/components.cmake).
# dpkg-shlibdeps (package dpkg-dev) computes the dependencies on system
# libraries; the packages of this build depend on each other by version.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qztsdk")
set(CPACK_PACKAGE_VENDOR "qztsdk developers")
set(CPACK_PACKAGE_CONTACT "qztsdk developers <qztsdk@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${QZT_COMPONENT_RUNTIME} ${QZT_COMPONENT_DEVELOPMENT}
    ${QZT_COMPONENT_TOOLS})
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")

# Dependencies: shared-library ones from dpkg-shlibdeps; the library package
# publishes its shlibs file; development and tools packages need the library
# package of the same version.  The build folder is where dpkg-shlibdeps finds
# libqztsdk.so.1 when it looks at the tools.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS ${QZT_COMPONENT_RUNTIME})
set(CPACK_COMPONENT_TOOLS_DEPENDS ${QZT_COMPONENT_RUNTIME})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libqztsdk${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
# ldconfig runs through dpkg's trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/triggers")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "The shared library.\nlibqztsdk drives parking controllers and LED display boards over UDP,\ncomputes parking fees and the card cryptography (DES, MAC, TAC).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libqztsdk-dev")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Development files.\nHeaders, the CMake package qztsdk, the pkg-config file and the\ndocumentation of libqztsdk.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "qztsdk-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "utils")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Tools.\nqztctl drives controllers and LED boards from the command line; qztsim\nsimulates them on UDP for trying applications without equipment; qztd\ncollects the pass records of the controllers into SQLite or PostgreSQL\nand serves them over HTTP and MQTT.")

# qztd as a service: the maintainer scripts create the system user qztd and
# give it the config /etc/qztd/qztd.toml (a conffile, root:qztd 0640); the
# unit is left disabled.  The config joins the staged package only
# (cmake/deb_tools.cmake), so a plain `make install` never writes to /etc.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_LIST_DIR}/debian/postinst;${CMAKE_CURRENT_LIST_DIR}/debian/prerm;${CMAKE_CURRENT_LIST_DIR}/debian/postrm;${CMAKE_CURRENT_LIST_DIR}/debian/conffiles")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Python package qztsdk is part of the tools.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "python3:any")
set(CPACK_QZT_TOOLS_CONFIG "${PROJECT_SOURCE_DIR}/tools/qztd/qztd.toml.example")

# Each package carries the licence as its copyright file, added to the staged
# packages only (a plain `make install` installs the licence once, with the
# documentation).
set(CPACK_QZT_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_QZT_CHANGELOG "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb_copyright.cmake"
    "${CMAKE_CURRENT_LIST_DIR}/deb_tools.cmake")

include(CPack)
