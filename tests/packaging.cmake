# Packaging tests: the installed tree serves both example applications, and
# the library exports exactly its committed interface.
#
# Neither runs in a sanitizer build: its library carries the sanitizer's own
# exports and cannot be loaded by uninstrumented example programs.
if(NOT QZT_SANITIZE)
  add_test(NAME examples_against_install
    COMMAND ${PROJECT_SOURCE_DIR}/examples/run.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(examples_against_install PROPERTIES
    ENVIRONMENT "CMAKE=${CMAKE_COMMAND};CXX=${CMAKE_CXX_COMPILER};QZT_VERSION=${PROJECT_VERSION}"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)

  # The committed list and the libabigail baseline are those of a g++ build.  Other compilers differ in
  # symbols no application can use (clang emits no complete-object
  # constructor for the abstract classes IVok and IDataTunnel).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_test(NAME abi_symbols
      COMMAND ${PROJECT_SOURCE_DIR}/tests/abi/check_abi.sh $<TARGET_FILE:qztsdk>
              ${PROJECT_SOURCE_DIR}/tests/abi/qztsdk.symbols)
    add_test(NAME abi_layout
      COMMAND ${PROJECT_SOURCE_DIR}/tests/abi/check_layout.sh $<TARGET_FILE:qztsdk>
              ${PROJECT_SOURCE_DIR}/tests/abi/qztsdk.abi)
  endif()
endif()
