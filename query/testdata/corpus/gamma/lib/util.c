/*
 * Grows a byte buffer by doubling its capacity from 64 until the new bytes fit, then copies them
 * in; a failed realloc leaves it unchanged.
 */
#include "util.h"

#include <stdlib.h>
#include <string.h>

int buffer_append(Buffer *b, const char *bytes, size_t n) {
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap * 2 : 64;
    while (cap < b->len + n) cap *= 2;
    char *p = realloc(b->data, cap);
    if (!p) return -1;  /* error: out of memory */
    b->data = p;
    b->cap = cap;
  }
  memcpy(b->data + b->len, bytes, n);
  b->len += n;
  return 0;
}

void buffer_free(Buffer *b) {
  free(b->data);
  b->data = NULL;
  b->len = b->cap = 0;
}
