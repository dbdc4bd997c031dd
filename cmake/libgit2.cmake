# libgit2 is loaded at run time (ingest/git_api.cc), not linked: the target korvane_libgit2 gives
# its headers and the library's SONAME, which the loader opens.
pkg_check_modules(LIBGIT2 REQUIRED libgit2)
find_library(KORVANE_LIBGIT2_LIBRARY NAMES git2 HINTS ${LIBGIT2_LIBRARY_DIRS} REQUIRED)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${KORVANE_LIBGIT2_LIBRARY}
                OUTPUT_VARIABLE _git2_dyn RESULT_VARIABLE _git2_rc)
string(REGEX MATCH "SONAME +([^ \n]+)" _git2_soname "${_git2_dyn}")
if(NOT _git2_rc EQUAL 0 OR NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "cannot read the SONAME of ${KORVANE_LIBGIT2_LIBRARY}")
endif()
add_library(korvane_libgit2 INTERFACE)
target_include_directories(korvane_libgit2 INTERFACE ${LIBGIT2_INCLUDE_DIRS})
target_compile_definitions(korvane_libgit2 INTERFACE KORVANE_LIBGIT2_SONAME="${CMAKE_MATCH_1}")
target_link_libraries(korvane_libgit2 INTERFACE ${CMAKE_DL_LIBS})
