// BLAKE3's dispatcher detects the CPU's features on the first hash and caches them in a plain
// global, which two threads hashing at once would both write. This unit compiles the dispatcher
// and runs the detection once when the program starts, before any thread can hash.
#include "blake3_dispatch.c"

__attribute__((constructor)) static void detect_cpu_features_once(void) {
  (void)get_cpu_features();
}
