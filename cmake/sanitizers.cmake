# ROTCOPY_SANITIZE=ON builds everything with AddressSanitizer and UndefinedBehaviorSanitizer.
if(ROTCOPY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build instruments everything for coverage; only the fuzz target links libFuzzer's main.
if(ROTCOPY_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
