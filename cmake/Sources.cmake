# Sources are picked by folder; platform files by suffix, so the core needs no #ifdef.
file(GLOB_RECURSE MK_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER MK_CORE_SOURCES EXCLUDE REGEX "/src/main\\.cpp$")
if(WIN32)
  list(FILTER MK_CORE_SOURCES EXCLUDE REGEX "_(posix|gtk)\\.cpp$")
else()
  list(FILTER MK_CORE_SOURCES EXCLUDE REGEX "_win32\\.cpp$")
endif()
set(MK_RESOURCE_FILES "")
