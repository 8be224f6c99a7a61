# Installation of the Python package qztsdk (standard library only, on the C
# interface).  The package finds the library through a path relative to its
# own folder, written here, so the installed tree stays relocatable.
set(QZT_PYTHON_INSTALL_DIR "lib/python3/dist-packages"
    CACHE STRING "Where the Python package qztsdk is installed, relative to the prefix")

if(IS_ABSOLUTE "${QZT_PYTHON_INSTALL_DIR}")
  set(_qzt_py_library "${CMAKE_INSTALL_FULL_LIBDIR}/libqztsdk.so.${PROJECT_VERSION_MAJOR}")
else()
  file(RELATIVE_PATH _qzt_py_library "/qzt-prefix/${QZT_PYTHON_INSTALL_DIR}/qztsdk"
       "/qzt-prefix/${CMAKE_INSTALL_LIBDIR}/libqztsdk.so.${PROJECT_VERSION_MAJOR}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/python/_install.py
  "# Written by the install: the library, relative to this folder.\n"
  "LIBRARY = \"${_qzt_py_library}\"\n")
unset(_qzt_py_library)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/qztsdk
  DESTINATION ${QZT_PYTHON_INSTALL_DIR}
  COMPONENT ${QZT_COMPONENT_TOOLS}
  FILES_MATCHING PATTERN "*.py"
  PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_install.py
  DESTINATION ${QZT_PYTHON_INSTALL_DIR}/qztsdk
  COMPONENT ${QZT_COMPONENT_TOOLS})
