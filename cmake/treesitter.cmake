# The tree-sitter runtime and the grammars korvane parses with, compiled from the C sources of
# the npm packages pinned in package.json (installed into node_modules/ by
# scripts/install-deps.sh, which runs `npm ci --ignore-scripts`). No JavaScript runs.
#
# Third-party C: always -O2 and never instrumented, even in the sanitizer build (the C++ grammar
# alone is 17 MB of tables; a sanitized -O1 build of it is slow to compile and to run), with
# its warnings silenced.
set(KORVANE_NODE_MODULES ${PROJECT_SOURCE_DIR}/node_modules)
set(_ts_runtime ${KORVANE_NODE_MODULES}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${_ts_runtime}/src/lib.c)
  message(FATAL_ERROR
    "tree-sitter sources not found in ${KORVANE_NODE_MODULES}: run scripts/install-deps.sh "
    "(it installs the pinned runtime and grammars with `npm ci --ignore-scripts`)")
endif()

# Grammar directory (holding src/parser.c and, when the grammar has one, src/scanner.c).
set(_ts_grammars
  ${KORVANE_NODE_MODULES}/tree-sitter-rust
  ${KORVANE_NODE_MODULES}/tree-sitter-python
  ${KORVANE_NODE_MODULES}/tree-sitter-go
  ${KORVANE_NODE_MODULES}/tree-sitter-java
  ${KORVANE_NODE_MODULES}/tree-sitter-cpp
  ${KORVANE_NODE_MODULES}/tree-sitter-typescript/typescript
  ${KORVANE_NODE_MODULES}/tree-sitter-typescript/tsx)

set(_ts_srcs ${_ts_runtime}/src/lib.c)
foreach(_g ${_ts_grammars})
  if(NOT EXISTS ${_g}/src/parser.c)
    message(FATAL_ERROR "tree-sitter grammar missing: ${_g}/src/parser.c; run scripts/install-deps.sh")
  endif()
  list(APPEND _ts_srcs ${_g}/src/parser.c)
  if(EXISTS ${_g}/src/scanner.c)
    list(APPEND _ts_srcs ${_g}/src/scanner.c)
    # The TypeScript scanners include a shared header from outside src/ that in turn includes
    # "tree_sitter/parser.h"; point it at the grammar's own copy.
    set_source_files_properties(${_g}/src/scanner.c PROPERTIES INCLUDE_DIRECTORIES ${_g}/src)
    list(APPEND _ts_scanners ${_g}/src/scanner.c)
  endif()
endforeach()

add_library(korvane_treesitter STATIC ${_ts_srcs})
# Each grammar includes its own src/tree_sitter/parser.h relative to itself; the runtime needs
# its private headers.
target_include_directories(korvane_treesitter PRIVATE ${_ts_runtime}/src ${_ts_runtime}/include)
target_include_directories(korvane_treesitter SYSTEM PUBLIC ${_ts_runtime}/include)
target_compile_definitions(korvane_treesitter PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
set_target_properties(korvane_treesitter PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)

# The scanners allocate through the runtime's allocator, which the executable replaces by one
# that ends the process cleanly when memory runs out (their own copies of tree_sitter/alloc.h
# otherwise call malloc and friends unchecked); ts_scanner_alloc.h covers the calls made by name.
target_compile_definitions(korvane_treesitter PRIVATE TREE_SITTER_REUSE_ALLOCATOR)
set_property(SOURCE ${_ts_scanners} APPEND PROPERTY COMPILE_OPTIONS
  -include ${PROJECT_SOURCE_DIR}/cmake/ts_scanner_alloc.h)

# Drop the sanitizer flags that the top level adds to every target.
get_target_property(_ts_opts korvane_treesitter COMPILE_OPTIONS)
if(_ts_opts)
  list(FILTER _ts_opts EXCLUDE REGEX "^-f(no-)?sanitize")
  set_target_properties(korvane_treesitter PROPERTIES COMPILE_OPTIONS "${_ts_opts}")
endif()
# Appended after CMAKE_C_FLAGS_<CONFIG>, so these win over "-g -O1".
target_compile_options(korvane_treesitter PRIVATE -O2 -g0 -w)
# The runtime is one translation unit (lib.c): without interposition its parser may inline the
# small table look-ups of the language and subtree code it calls per token.
set_source_files_properties(${_ts_runtime}/src/lib.c PROPERTIES COMPILE_OPTIONS
  -fno-semantic-interposition)
