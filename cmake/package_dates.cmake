# Run by cpack once the files are installed in its staging directory, before each
# package is made: every file and directory is dated SOURCE_DATE_EPOCH (set by
# cmake/package_per_generator.cmake), so that two builds of one commit give the
# same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
  COMMAND_ERROR_IS_FATAL ANY)
