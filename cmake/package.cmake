# Packages, made by cpack in each build tree: a .deb and a .tar.gz for the tree's
# architecture (amd64 on the host, armhf and arm64 in the cross builds), with the
# static binary, the man page, the README with the docs it links to, NEWS, the
# licence and, in the .deb, what Debian asks of a package.
#
#   cmake --build build/host && (cd build/host && cpack)
#
# Packages are reproducible: the same sources give the same bytes in any build
# directory (the build's paths are mapped away), under any umask, with or without
# the tree's history, dated by the release's day in NEWS (SOURCE_DATE_EPOCH, unless
# the environment sets it).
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

# Modes set here, never taken from the umask of whoever builds: the same bytes under
# any umask, and the modes Debian asks for.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS rotcopy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The compilers' version strings (.comment) are of no use to a run.
install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/rotcopy\"
                              COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rotcopy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md NEWS LICENSE android/NOTICE ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The .deb's own files (the lintian override; no LICENSE or NOTICE beside
# copyright, which Debian wants alone) are settled by cmake/package_dates.cmake, so that an install
# to /usr/local gets none of them.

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
else()
  # The static binary carries the C library, libstdc++ and Boost: Built-Using names
  # the Debian source packages, at their versions, of the very archives it was
  # linked with (for an ARM build, Debian's C library for the architecture and the
  # cross toolchain's libstdc++), found as the link finds them.
  set(linked "")
  separate_arguments(link_flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
  foreach(archive libc.a libstdc++.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${link_flags} -print-file-name=${archive}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND linked "${found}")
  endforeach()
  foreach(library Boost::filesystem Boost::system)
    get_target_property(found ${library} LOCATION)
    list(APPEND linked "${found}")
  endforeach()
  set(built_using "")
  foreach(archive IN LISTS linked)
    file(REAL_PATH "${archive}" archive)
    execute_process(COMMAND dpkg-query -S "${archive}" OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE ": .*" "" owner "${owner}")
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" "${owner}"
                    OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND built_using "${source}")
  endforeach()
  list(REMOVE_DUPLICATES built_using)
  list(SORT built_using)
  list(JOIN built_using ", " built_using)
  # CPack has no Built-Using of its own: the field goes on the line after Source,
  # which it writes as given.
  set(CPACK_DEBIAN_PACKAGE_SOURCE "rotcopy\nBuilt-Using: ${built_using}")
endif()
# Read by cpack: the generators' own dates, and every packaged file's, are the last commit's.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_per_generator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_dates.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_modes.cmake)
set(CPACK_ROTCOPY_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
# The release's day and time (UTC), as the changelog gives them.
execute_process(COMMAND date -u -d "${ROTCOPY_RELEASE_DATE} ${ROTCOPY_RELEASE_TIME}" +%s
                OUTPUT_VARIABLE CPACK_ROTCOPY_RELEASE_EPOCH
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

include(CPack)
