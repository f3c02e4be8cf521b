# Platform files are picked by their suffix, so the code needs no #ifdef: *_win32.cpp only for
# Windows, *_posix.cpp and *_gtk.cpp (the WebKitGTK window) only elsewhere; a "_test" after the
# suffix counts too.
#
#   mk_keep_platform_sources(<list-variable> [NO_GTK])
#
# Drops from the list the files of the other platform. NO_GTK also drops *_gtk.cpp, for targets
# built without the window libraries.
function(mk_keep_platform_sources var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_GTK" "" "")
  set(files ${${var}})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_(posix|gtk)(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_win32(_test)?\\.cpp$")
    if(arg_NO_GTK)
      list(FILTER files EXCLUDE REGEX "_gtk(_test)?\\.cpp$")
    endif()
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
