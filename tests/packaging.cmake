# Packaging tests: the installed tree serves both example applications, and
# the library exports exactly its committed interface.
#
# Neither runs in a sanitizer build: its library carries the sanitizer's own
# exports and cannot be loaded by uninstrumented example programs.
if(NOT QZT_SANITIZE)
  add_test(NAME examples_against_install
    COMMAND ${PROJECT_SOURCE_DIR}/examples/run.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(examples_against_install PROPERTIES
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CXX=${CMAKE_CXX_COMPILER};QZT_VERSION=${PROJECT_VERSION};PYTHONDONTWRITEBYTECODE=1"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)

  # The Debian packages of `make package`: built, checked, extracted into a
  # temporary root, and the examples built and run against that root.
  # The tools package needs the tools.
  if(QZT_TEST_TOOLS)
    add_test(NAME debian_packages
      COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/debian_packages.sh ${PROJECT_BINARY_DIR})
    set_tests_properties(debian_packages PROPERTIES
      ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CPACK=${CMAKE_CPACK_COMMAND};CXX=${CMAKE_CXX_COMPILER};QZT_VERSION=${PROJECT_VERSION}"
      SKIP_RETURN_CODE 77
      TIMEOUT 300)
  endif()

  # The committed list and the libabigail baseline are those of a g++ build.  Other compilers differ in
  # symbols no application can use (clang emits no complete-object
  # constructor for the abstract classes IVok and IDataTunnel).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_test(NAME abi_symbols
      COMMAND ${PROJECT_SOURCE_DIR}/tests/abi/check_abi.sh $<TARGET_FILE:qztsdk>
              ${PROJECT_SOURCE_DIR}/tests/abi/qztsdk.symbols)
    include(${PROJECT_SOURCE_DIR}/cmake/abi_debug_copy.cmake)
    add_test(NAME abi_layout
      COMMAND ${PROJECT_SOURCE_DIR}/tests/abi/check_layout.sh ${QZT_ABI_LIBRARY}
              ${PROJECT_SOURCE_DIR}/tests/abi/qztsdk.abi)
    # Skipped, never passed, when it sees no layout to compare.
    set_tests_properties(abi_layout PROPERTIES SKIP_RETURN_CODE 77)
    # The check itself: a swapped pair of virtual operations fails it, and a
    # library without debug information is reported skipped.
    add_test(NAME abi_layout_sees_changes
      COMMAND ${PROJECT_SOURCE_DIR}/tests/abi/layout_selftest.sh ${QZT_ABI_LIBRARY}
              ${PROJECT_SOURCE_DIR}/tests/abi/qztsdk.abi)
    set_tests_properties(abi_layout_sees_changes PROPERTIES TIMEOUT 120)
  endif()
endif()

# scripts/install-deps against stand-ins for dpkg, apt and sudo: what it
# installs, when it updates the lists, what it says when it cannot.
add_test(NAME install_deps COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/install_deps_test.sh)
set_tests_properties(install_deps PROPERTIES TIMEOUT 60)

# A build for installation needs none of the test dependencies: configuring
# with the tests off succeeds with GoogleTest, OpenSSL's CMake package (the
# crypto tests' reference; qztd's HTTPS takes libssl through pkg-config, as
# the HTTP library does), libxml2 and Google Benchmark made unfindable.
add_test(NAME build_without_test_dependencies
  COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}
          -B ${PROJECT_BINARY_DIR}/without-test-dependencies
          -DQZT_BUILD_TESTS=OFF -DQZT_BUILD_BENCH=OFF -DQZT_BUILD_FUZZ=OFF
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_LibXml2=ON)
set_tests_properties(build_without_test_dependencies PROPERTIES TIMEOUT 120)

# The HTML reference builds from the header comments without a warning.
if(DOXYGEN_FOUND)
  add_test(NAME docs_reference
    COMMAND bash -c "'${CMAKE_COMMAND}' --build '${PROJECT_BINARY_DIR}' --target docs >/dev/null && ! test -s '${PROJECT_BINARY_DIR}/docs/doxygen-warnings.log' || { cat '${PROJECT_BINARY_DIR}/docs/doxygen-warnings.log'; exit 1; }")
  set_tests_properties(docs_reference PROPERTIES TIMEOUT 300)
endif()
