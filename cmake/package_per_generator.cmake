# Read by cpack for each generator: the .deb is for this machine, so it carries the host's binary only.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ROTCOPY_HOST_ONLY}")
endif()
