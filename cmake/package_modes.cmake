# Run by cpack once the packages are made. The .deb's ar members (debian-binary,
# control.tar.gz, data.tar.gz) take their modes from the umask cpack ran under;
# each is set to 0644 here, as dpkg-deb writes them, so that any umask gives the
# same bytes. An ar member's header is 60 bytes, its mode 8 of them at offset 40,
# its size 10 at offset 48; its data follows, padded to an even length.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" end)
  set(at 8) # past "!<arch>\n"
  while(at LESS end)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=$1 conv=notrunc status=none"
                            "${package}" ${mode_at} COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
