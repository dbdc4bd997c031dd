# Libraries that only some commands use are loaded when first needed (ingest/git_api.cc,
# core/curl_api.cc), not linked: each brings TLS, SSH, Kerberos and compression libraries whose
# loading and relocation every process would pay for at start-up, searches included.
#
# korvane_lazy_library(TARGET PKG LIB DEFINE): an INTERFACE target that gives the headers of the
# pkg-config package PKG and, as the compile definition DEFINE, the SONAME of library LIB, which
# the loader opens.
function(korvane_lazy_library target pkg lib define)
  pkg_check_modules(${target}_PC REQUIRED ${pkg})
  find_library(${target}_LIBRARY NAMES ${lib} HINTS ${${target}_PC_LIBRARY_DIRS} REQUIRED)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${${target}_LIBRARY}
                  OUTPUT_VARIABLE _dyn RESULT_VARIABLE _rc)
  string(REGEX MATCH "SONAME +([^ \n]+)" _soname "${_dyn}")
  if(NOT _rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "cannot read the SONAME of ${${target}_LIBRARY}")
  endif()
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE ${${target}_PC_INCLUDE_DIRS})
  target_compile_definitions(${target} INTERFACE ${define}="${CMAKE_MATCH_1}")
  target_link_libraries(${target} INTERFACE ${CMAKE_DL_LIBS})
endfunction()

korvane_lazy_library(korvane_libgit2 libgit2 git2 KORVANE_LIBGIT2_SONAME)
korvane_lazy_library(korvane_libcurl libcurl curl KORVANE_LIBCURL_SONAME)
