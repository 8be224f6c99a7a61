# CPack pre-build script: puts the licence into each staged Debian package as
# usr/share/doc/<package>/copyright, as Debian policy asks of every package.
foreach(component Runtime Development Tools)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(package AND IS_DIRECTORY "${root}")
    file(MAKE_DIRECTORY "${root}/share/doc/${package}")
    configure_file("${CPACK_QZT_LICENSE}" "${root}/share/doc/${package}/copyright" COPYONLY)
  endif()
endforeach()
