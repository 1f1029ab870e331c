# Packages, made by cpack in the host build: a .tar.gz of the static binaries
# for the host and, when their build trees are given, both ARM ABIs of the
# device, with the man page; and a .deb of the host's alone.
#
#   cmake -S . -B build/host -DROTCOPY_ARM_BUILD=build/arm -DROTCOPY_AARCH64_BUILD=build/aarch64
#   (cd build/host && cpack)
set(ROTCOPY_ARM_BUILD "" CACHE PATH "A built 32-bit ARM tree whose binary the .tar.gz carries")
set(ROTCOPY_AARCH64_BUILD "" CACHE PATH "A built 64-bit ARM tree whose binary the .tar.gz carries")

set(CPACK_PACKAGE_NAME rotcopy)
set(CPACK_PACKAGE_VENDOR rotcopy)
set(CPACK_PACKAGE_CONTACT "rotcopy developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps a rotating set of numbered copies of one file")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})

# Each ARM binary goes under its Android ABI's name, as the device's build system expects.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_ROTCOPY_HOST_ONLY "${CPACK_INSTALL_CMAKE_PROJECTS}")
foreach(device IN ITEMS "ARM;armeabi-v7a" "AARCH64;arm64-v8a")
  list(GET device 0 arch)
  list(GET device 1 abi)
  if(ROTCOPY_${arch}_BUILD)
    get_filename_component(tree "${ROTCOPY_${arch}_BUILD}" ABSOLUTE)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${tree};${PROJECT_NAME};tool;/android/${abi}")
  endif()
endforeach()

# The .deb holds the host's binary alone (cmake/package_per_generator.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_per_generator.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(NOT ROTCOPY_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
