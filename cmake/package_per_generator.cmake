# Read by cpack before each generator runs: every file in the packages is dated by
# the release's day in NEWS (unless the environment gives SOURCE_DATE_EPOCH), the
# date the man page and the changelog carry, so that two builds of one tree give the
# same bytes, a tree exported without its history too.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ROTCOPY_RELEASE_EPOCH}")
endif()
