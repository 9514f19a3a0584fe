# CPack settings: `cpack` in a release build makes natjoin_VERSION_amd64.deb,
# in the Windows build natjoin-VERSION-windows-x86_64.zip.
set(CPACK_PACKAGE_NAME natjoin)
set(CPACK_PACKAGE_VENDOR "The natjoin developers")
set(CPACK_PACKAGE_CONTACT "The natjoin developers <natjoin@natjoin.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "natural join over tables kept in one text file")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME natjoin-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The summary is the first line; CPack indents these lines under it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "natjoin reads a text file whose first line names tables to join and whose
rest holds the tables, each a schema line and comma-separated rows. It joins
the named tables from left to right, on the columns they share or as a
Cartesian product where they share none, and writes an output file that
repeats the formula, lists every table and ends with the result.

It streams the first table and holds only the others, so its memory does
not grow with the big table, and it writes the output whole or not at all.")
  # Debian wants a copyright file and a gzipped changelog beside the
  # documentation, and gzipped manual pages: packaging/deb-extras.cmake
  # adds them to what is packaged.
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/deb-extras.cmake)
  set(CPACK_NATJOIN_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
endif()
include(CPack)
