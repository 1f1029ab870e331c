# Warnings for the project's own code, in one place; ROTCOPY_WERROR makes them errors (CI).
add_library(rotcopy_warnings INTERFACE)
target_compile_options(rotcopy_warnings INTERFACE -Wall -Wextra -Wformat=2 -Wshadow -Wconversion -Wno-sign-conversion)
if(ROTCOPY_WERROR)
  target_compile_options(rotcopy_warnings INTERFACE -Werror)
endif()
