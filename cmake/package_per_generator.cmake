# Read by cpack before each generator runs: every file in the packages is dated by
# the last commit, so that two builds of one commit give the same bytes.
if(CPACK_ROTCOPY_SOURCE_DATE_EPOCH AND NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ROTCOPY_SOURCE_DATE_EPOCH}")
endif()
