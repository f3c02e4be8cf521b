# Sources are picked by folder; platform files by suffix, so the core needs no #ifdef.
include(${CMAKE_CURRENT_LIST_DIR}/PlatformSources.cmake)
file(GLOB_RECURSE MK_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER MK_CORE_SOURCES EXCLUDE REGEX "/src/main\\.cpp$")
mk_keep_platform_sources(MK_CORE_SOURCES)
if(WIN32)
  # The launcher's icon, version information and manifest, compiled by windres into
  # MorvaneLauncher.exe only.
  enable_language(RC)
  set(MK_RESOURCE_FILES ${CMAKE_SOURCE_DIR}/res/launcher.rc)
  set_source_files_properties(${MK_RESOURCE_FILES} PROPERTIES OBJECT_DEPENDS
    "${CMAKE_SOURCE_DIR}/res/launcher.ico;${CMAKE_SOURCE_DIR}/res/launcher.manifest")
  # windres takes none of the C++ compiler's options (-Wall, -isystem ...); the files the script
  # names are found in res/.
  set(CMAKE_RC_COMPILE_OBJECT
      "<CMAKE_RC_COMPILER> -O coff -I${CMAKE_SOURCE_DIR}/res <SOURCE> <OBJECT>")
  # GCC links the toolchain's default-manifest.o when it has one, which would clash with ours: an
  # empty object of that name found first (-B) keeps it out.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=default-manifest.o
                  OUTPUT_VARIABLE MK_DEFAULT_MANIFEST OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${MK_DEFAULT_MANIFEST}")
    set(MK_NO_MANIFEST_DIR ${CMAKE_BINARY_DIR}/no-default-manifest)
    file(WRITE ${MK_NO_MANIFEST_DIR}/empty.c "")
    execute_process(COMMAND ${CMAKE_C_COMPILER} -c empty.c -o default-manifest.o
                    WORKING_DIRECTORY ${MK_NO_MANIFEST_DIR} COMMAND_ERROR_IS_FATAL ANY)
    add_link_options(-B${MK_NO_MANIFEST_DIR}/)
  endif()
else()
  set(MK_RESOURCE_FILES "")
endif()
