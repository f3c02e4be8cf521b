# One interface target carries every third-party dependency of the core.
add_library(mk_deps INTERFACE)
find_package(Threads REQUIRED)
target_link_libraries(mk_deps INTERFACE Threads::Threads)

# Libraries scripts/setup builds from Debian's source packages live in a cache folder outside the
# work tree, shared by every clone on the machine.
if(DEFINED ENV{MK_DEPS_DIR})
  set(MK_DEPS_DEFAULT $ENV{MK_DEPS_DIR})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(MK_DEPS_DEFAULT $ENV{XDG_CACHE_HOME}/morvane-deps)
else()
  set(MK_DEPS_DEFAULT $ENV{HOME}/.cache/morvane-deps)
endif()

if(WIN32)
  # Header-only libraries come from the host's Debian packages; only their folders are exposed,
  # never /usr/include itself, which would shadow the MinGW headers.
  set(MK_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${MK_HOST_INCLUDE})
  foreach(lib rapidjson fmt)
    if(NOT EXISTS ${MK_HOST_INCLUDE}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${MK_HOST_INCLUDE}/${lib} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(mk_deps SYSTEM INTERFACE ${MK_HOST_INCLUDE})
  target_compile_definitions(mk_deps INTERFACE FMT_HEADER_ONLY UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                             NOMINMAX _WIN32_WINNT=0x0A00)
  target_link_libraries(mk_deps INTERFACE bcrypt crypt32 winhttp shell32 user32 ole32 shlwapi version)
  target_link_options(mk_deps INTERFACE -static -static-libgcc -static-libstdc++)
  # zstd (chunk deltas): the static library scripts/setup cross-compiles from Debian's source
  # package.
  set(MK_ZSTD_MINGW_DIR ${MK_DEPS_DEFAULT}/zstd-mingw64 CACHE PATH
      "zstd built for MinGW-w64 by scripts/setup (include/, lib/libzstd.a)")
  if(NOT EXISTS ${MK_ZSTD_MINGW_DIR}/lib/libzstd.a OR NOT EXISTS ${MK_ZSTD_MINGW_DIR}/include/zstd.h)
    message(FATAL_ERROR "zstd for MinGW-w64 is missing from ${MK_ZSTD_MINGW_DIR}: run scripts/setup")
  endif()
  add_library(mk_zstd STATIC IMPORTED)
  set_target_properties(mk_zstd PROPERTIES IMPORTED_LOCATION ${MK_ZSTD_MINGW_DIR}/lib/libzstd.a)
  target_include_directories(mk_deps SYSTEM INTERFACE ${MK_ZSTD_MINGW_DIR}/include)
  target_link_libraries(mk_deps INTERFACE mk_zstd)
else()
  find_package(fmt REQUIRED)
  # Static: a process maps only the parts it uses, not the whole of libcrypto, which alone took
  # 3.4 MiB of a no-op check's resident memory.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL REQUIRED)
  # The window: WebKitGTK's 4.1 API on GTK 3. The core takes only the headers: the window opens
  # the library at run time (src/window/gtk_api_gtk.cpp), so a console run does not map the ~180
  # libraries it pulls in, and a system without it still runs the console. Tests that drive GTK
  # themselves link PkgConfig::WEBKITGTK.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  target_include_directories(mk_deps SYSTEM INTERFACE ${WEBKITGTK_INCLUDE_DIRS})
  target_compile_options(mk_deps INTERFACE ${WEBKITGTK_CFLAGS_OTHER})
  # zstd (chunk deltas): Debian's libzstd-dev. zlib: gzip bodies are undone by their reader
  # (http_posix.cpp); libcurl maps it anyway.
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  find_package(ZLIB REQUIRED)
  # libcurl: the static HTTP-only library scripts/setup builds from Debian's source package;
  # Debian's shared one loads some thirty libraries the launcher never uses.
  set(MK_CURL_DIR ${MK_DEPS_DEFAULT}/curl-static CACHE PATH
      "libcurl built by scripts/setup (include/, lib/libcurl.a)")
  if(NOT EXISTS ${MK_CURL_DIR}/lib/libcurl.a OR NOT EXISTS ${MK_CURL_DIR}/include/curl/curl.h)
    message(FATAL_ERROR "libcurl is missing from ${MK_CURL_DIR}: run scripts/setup")
  endif()
  pkg_check_modules(CURL_DEPS REQUIRED IMPORTED_TARGET libnghttp2 libidn2)
  add_library(mk_curl STATIC IMPORTED)
  set_target_properties(mk_curl PROPERTIES IMPORTED_LOCATION ${MK_CURL_DIR}/lib/libcurl.a)
  target_include_directories(mk_curl SYSTEM INTERFACE ${MK_CURL_DIR}/include)
  target_compile_definitions(mk_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(mk_curl INTERFACE PkgConfig::CURL_DEPS OpenSSL::SSL OpenSSL::Crypto
                        ZLIB::ZLIB Threads::Threads)
  target_link_libraries(mk_deps INTERFACE fmt::fmt OpenSSL::Crypto mk_curl PkgConfig::ZSTD
                        ZLIB::ZLIB ${CMAKE_DL_LIBS})
endif()
