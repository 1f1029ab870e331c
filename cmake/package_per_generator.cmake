# Read by cpack before each generator runs: every file in the packages is dated by
# the last commit (unless the environment gives SOURCE_DATE_EPOCH), so that two
# builds of one commit give the same bytes. Taken now, not when the tree was
# configured, so that a tree configured before the last commit dates it right.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_ROTCOPY_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(commit_date)
    set(ENV{SOURCE_DATE_EPOCH} "${commit_date}")
  endif()
endif()
