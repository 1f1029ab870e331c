# ROTCOPY_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer.
option(ROTCOPY_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(ROTCOPY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
