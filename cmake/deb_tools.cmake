# CPack pre-build script: what Debian asks of the staged packages beyond the
# install rules, and the files a plain `make install` must not write.
#  - every package: its changelog.Debian.gz, and its man pages compressed;
#  - qztsdk-tools: /etc/qztd/qztd.toml from the example, mode 0640 (the
#    group qztd is set by the postinst, which creates it), outside the
#    install prefix.
find_program(QZT_GZIP gzip REQUIRED)
string(TIMESTAMP when "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component Runtime Development Tools)
  string(TOUPPER "${component}" upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  set(root "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT package OR NOT IS_DIRECTORY "${root}")
    continue()
  endif()
  set(log "${root}/share/doc/${package}/changelog.Debian")
  file(MAKE_DIRECTORY "${root}/share/doc/${package}")
  file(WRITE "${log}"
    "qztsdk (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
    "  * Built from the qztsdk sources with CPack; the changes are in\n"
    "    /usr/share/doc/qztsdk/CHANGELOG.md (package libqztsdk-dev).\n\n"
    " -- ${CPACK_PACKAGE_CONTACT}  ${when}\n")
  file(GLOB_RECURSE pages "${root}/share/man/*")
  foreach(file IN LISTS pages ITEMS "${log}")
    if(NOT file MATCHES "\\.gz$")
      execute_process(COMMAND ${QZT_GZIP} -9nf "${file}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip ${file} failed")
      endif()
    endif()
  endforeach()
  if(component STREQUAL "Tools")
    file(MAKE_DIRECTORY "${stage}/etc/qztd")
    file(COPY_FILE "${CPACK_QZT_TOOLS_CONFIG}" "${stage}/etc/qztd/qztd.toml")
    file(CHMOD "${stage}/etc/qztd/qztd.toml" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  endif()
endforeach()
