/* Included ahead of every grammar's external scanner. A scanner allocates its state on every
 * parse; the runtime's allocator (ts_set_allocator) is the one the executable checks, so a
 * failed allocation ends the process as any other does instead of leaving a scanner writing
 * through a null pointer. The scanners' tree_sitter/alloc.h takes that allocator when
 * TREE_SITTER_REUSE_ALLOCATOR is defined; these macros send the scanners that call the C
 * library's functions by name there too. Declared as the runtime defines them. */
#include <stdlib.h>

extern void *(*ts_current_malloc)(size_t size);
extern void *(*ts_current_calloc)(size_t count, size_t size);
extern void *(*ts_current_realloc)(void *ptr, size_t size);
extern void (*ts_current_free)(void *ptr);

#define malloc(size) ts_current_malloc(size)
#define calloc(count, size) ts_current_calloc(count, size)
#define realloc(ptr, size) ts_current_realloc(ptr, size)
#define free(ptr) ts_current_free(ptr)
