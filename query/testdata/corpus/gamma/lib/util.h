#ifndef GAMMA_UTIL_H
#define GAMMA_UTIL_H

#include <stddef.h>
#include <stdint.h>

/* Returns the number of set bits in x. */
static inline int popcount32(uint32_t x) {
  int n = 0;
  while (x) {
    x &= x - 1;
    n++;
  }
  return n;
}

typedef struct {
  size_t len;
  size_t cap;
  char *data;
} Buffer;

int buffer_append(Buffer *b, const char *bytes, size_t n);
void buffer_free(Buffer *b);

#endif  /* GAMMA_UTIL_H */
