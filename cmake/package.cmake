# Packages, made by cpack in each build tree: a .deb and a .tar.gz for the tree's
# architecture (amd64 on the host, armhf and arm64 in the cross builds), with the
# static binary, the man page, the README with the docs it links to, NEWS, the
# licence and, in the .deb, what Debian asks of a package.
#
#   cmake --build build/host && (cd build/host && cpack)
#
# Packages are reproducible: the same sources give the same bytes in any build
# directory (the build's paths are mapped away), dated by the last commit
# (SOURCE_DATE_EPOCH, unless the environment sets it).
set(ROTCOPY_MAINTAINER "rotcopy developers <rotcopy-devel@example.org>" CACHE STRING
    "The Maintainer of the .deb, a name and an address")

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ROTCOPY_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(ROTCOPY_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(ROTCOPY_DEB_ARCH armhf)
else()
  set(ROTCOPY_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

# The man page and the changelog, compressed as Debian asks (gzip -9n: no name, no date).
add_custom_command(OUTPUT rotcopy.1.gz
  COMMAND gzip -9n -c rotcopy.1 > rotcopy.1.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rotcopy.1 VERBATIM)
add_custom_command(OUTPUT changelog.gz
  COMMAND ${CMAKE_COMMAND} -DNEWS=${PROJECT_SOURCE_DIR}/NEWS -DOUT=changelog "-DMAINTAINER=${ROTCOPY_MAINTAINER}"
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  COMMAND gzip -9n -f changelog
  DEPENDS ${PROJECT_SOURCE_DIR}/NEWS ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake VERBATIM)
add_custom_target(package_files ALL DEPENDS rotcopy.1.gz changelog.gz)

install(TARGETS rotcopy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rotcopy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md NEWS LICENSE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME rotcopy)

set(CPACK_PACKAGE_NAME rotcopy)
set(CPACK_PACKAGE_VENDOR rotcopy)
set(CPACK_PACKAGE_CONTACT "${ROTCOPY_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps a rotating set of numbered copies of one file")
set(CPACK_PACKAGE_DESCRIPTION "rotcopy <source> <dest_dir> <prefix> <maxnum> finds the copies prefix_NN
already in a directory, deletes the lowest-numbered ones beyond maxnum, and
copies the source under the next number. Boot and maintenance scripts call it
to keep the last copies of a log, a crash record or a pipe's output.
.
A copy reported made is on stable storage, a failed one is never reported as
made and leaves nothing behind, and a run as root follows no other user's link.
The binary is static, so that it starts on Android devices too.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${ROTCOPY_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ROTCOPY_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROTCOPY_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(NOT ROTCOPY_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# Read by cpack: the generators' own dates, and every packaged file's, are the last commit's.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_per_generator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_dates.cmake)
set(CPACK_ROTCOPY_SOURCE_DIR "${PROJECT_SOURCE_DIR}")

include(CPack)
