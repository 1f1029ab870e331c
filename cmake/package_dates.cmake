# Run by cpack once the files are installed in its staging directory, before each
# package is made. The .deb gets Debian's own files: the lintian override, and no
# LICENSE or NOTICE, since copyright holds the licences there. Then every file and directory
# is dated SOURCE_DATE_EPOCH (set by cmake/package_per_generator.cmake), so that two
# builds of one commit give the same bytes.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  file(REMOVE "${staged}/share/doc/rotcopy/LICENSE" "${staged}/share/doc/rotcopy/NOTICE")
  file(MAKE_DIRECTORY "${staged}/share/lintian/overrides")
  file(COPY_FILE "${CPACK_ROTCOPY_SOURCE_DIR}/packaging/debian/lintian-overrides"
       "${staged}/share/lintian/overrides/rotcopy")
  file(CHMOD "${staged}/share/lintian" "${staged}/share/lintian/overrides"
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(CHMOD "${staged}/share/lintian/overrides/rotcopy" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
  COMMAND_ERROR_IS_FATAL ANY)
