# Run by CPack after installing into its staging directory and before it
# builds the .deb: gzips the manual page and adds the Debian copyright file
# and a gzipped changelog.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
execute_process(COMMAND gzip -9nf "${root}/share/man/man1/natjoin.1" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not gzip ${root}/share/man/man1/natjoin.1")
endif()

set(doc "${root}/share/doc/natjoin")
if(NOT IS_DIRECTORY "${doc}")
  message(FATAL_ERROR "no documentation directory ${doc}")
endif()

file(READ "${CPACK_NATJOIN_SOURCE_DIR}/LICENSE" license)
string(REGEX REPLACE "\n+$" "" license "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
file(WRITE "${doc}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: natjoin\n\n"
     "Files: *\nCopyright: 2026 The natjoin developers\nLicense: MIT\n ${license}\n")

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
     "natjoin (${CPACK_PACKAGE_VERSION}) stable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog")
