# Writes NEWS as a Debian changelog, for the .deb's changelog.gz:
#   cmake -DNEWS=NEWS -DOUT=changelog -DMAINTAINER="Name <address>" -P cmake/debian_changelog.cmake
# Each "rotcopy VERSION, YYYY-MM-DD" heading (with " HH:MM" for a second release on
# one day) starts an entry, its paragraphs and bullets become the entry's items, and
# its date the trailer's.
file(STRINGS "${NEWS}" lines)
set(out "")
set(entry "")
set(item "")

macro(close_item)
  if(item)
    string(APPEND entry "  * ${item}\n")
    set(item "")
  endif()
endmacro()

macro(close_entry)
  close_item()
  if(version)
    string(APPEND out "rotcopy (${version}) unstable; urgency=medium\n\n${entry}\n -- ${MAINTAINER}  ${date}\n\n")
  endif()
  set(entry "")
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^rotcopy ([0-9.]+), ([0-9]+-[0-9]+-[0-9]+)( ([0-9]+:[0-9]+))?$")
    close_entry()
    set(version ${CMAKE_MATCH_1})
    # The release's day and time (UTC; the day's start where NEWS gives no time), in
    # the form dpkg expects.
    set(time 00:00)
    if(CMAKE_MATCH_4)
      set(time ${CMAKE_MATCH_4})
    endif()
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} ${time}"
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  elseif(NOT version)
    # The file's own heading.
  elseif(line MATCHES "^\\* (.*)$")
    close_item()
    set(item "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  +(.*)$" AND item)
    string(APPEND item "\n    ${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    close_item()
  else()
    close_item()
    set(item "${line}")
  endif()
endforeach()
close_entry()
file(WRITE "${OUT}" "${out}")
