# One static library per folder. Sources are picked up by name: foo.cc belongs to the library,
# every foo_test.cc of the folder goes into one test executable for the library (NAME_tests),
# foo_bench.cc belongs to bench/.
#
# TEST_DEPS: libraries only the tests link (front ends whose tests drive the whole command line).
set(KORVANE_TEST_SHARDS 4 CACHE STRING "CTest entries each test executable is split into")

function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER _srcs EXCLUDE REGEX "(_(test|bench|fuzz)|/main)\\.cc$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(KORVANE_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    if(_tests)
      set(_exe ${name}_tests)
      # The folders reach the tests through functions, so that their compile commands are the
      # same in every checkout (shared compiler cache) and only the generated file differs.
      configure_file(${PROJECT_SOURCE_DIR}/cmake/test_paths.cc.in
        ${PROJECT_BINARY_DIR}/test_paths/korvane_test_paths.cc @ONLY)
      add_executable(${_exe} ${_tests} ${PROJECT_BINARY_DIR}/test_paths/korvane_test_paths.cc)
      # Under the sanitizers (Debug) the test code itself is compiled without optimisation: it
      # halves the build of the tests, and the code under test keeps its -O1.
      target_compile_options(${_exe} PRIVATE ${KORVANE_WARNINGS} -include core/test_paths.h
        $<$<CONFIG:Debug>:-O0>)
      target_compile_definitions(${_exe} PRIVATE
        "KORVANE_SOURCE_DIR=::korvane::test_source_dir()"
        "KORVANE_BINARY_DIR=::korvane::test_binary_dir()")
      target_link_libraries(${_exe} PRIVATE ${name} ${ARG_TEST_DEPS}
        GTest::gtest GTest::gmock GTest::gtest_main)
      # Tests may run the executable (KORVANE_BIN); the top level makes them depend on it.
      set_property(GLOBAL APPEND PROPERTY KORVANE_TEST_EXES ${_exe})
      # Shards run as separate CTest entries so that a library's tests spread over the cores.
      math(EXPR _last "${KORVANE_TEST_SHARDS} - 1")
      foreach(_i RANGE ${_last})
        add_test(NAME ${_exe}_${_i} COMMAND ${_exe} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        set_tests_properties(${_exe}_${_i} PROPERTIES LABELS ${name}
          ENVIRONMENT "KORVANE_BIN=${PROJECT_BINARY_DIR}/app/korvane;GTEST_TOTAL_SHARDS=${KORVANE_TEST_SHARDS};GTEST_SHARD_INDEX=${_i}")
      endforeach()
    endif()
  endif()
endfunction()
