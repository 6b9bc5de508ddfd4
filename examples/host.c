/* host.c -- a tiny C host of the Kor core.
 *
 * Creates a universe with its own allocator, builds a table through the C
 * API, reads it back, prints a couple of lines and closes the universe. */
#include <stdio.h>
#include <stdlib.h>

#include "kor.h"

/* Bytes the universe holds right now, kept by the allocator below. */
static size_t in_use = 0;

static void *host_alloc(void *ud, void *block, size_t osize, size_t nsize) {
  (void)ud;
  if (block == NULL) osize = 0; /* osize is a kind code for new blocks */
  if (nsize == 0) {
    free(block);
    in_use -= osize;
    return NULL;
  }
  void *nblock = realloc(block, nsize);
  if (nblock == NULL) {
    if (nsize > osize) return NULL;
    nblock = block; /* a shrink that fails keeps the old block */
  }
  in_use = in_use - osize + nsize;
  return nblock;
}

int main(void) {
  kor_State *L = kor_newstate(host_alloc, NULL);
  if (L == NULL) {
    fprintf(stderr, "host: cannot create a universe\n");
    return 1;
  }
  /* t = { name = "kor", 10, 20, 30 } */
  kor_createtable(L, 3, 1);
  kor_pushstring(L, "kor");
  kor_setfield(L, -2, "name");
  for (int i = 1; i <= 3; i++) {
    kor_pushnumber(L, 10.0 * i);
    kor_rawseti(L, -2, i);
  }

  kor_getfield(L, -1, "name");
  printf("name: %s\n", kor_tostring(L, -1));
  kor_pop(L, 1);

  double sum = 0;
  size_t n = kor_rawlen(L, -1);
  for (size_t i = 1; i <= n; i++) {
    kor_rawgeti(L, -1, (int)i);
    sum += kor_tonumber(L, -1);
    kor_pop(L, 1);
  }
  printf("%u items, sum %g\n", (unsigned)n, sum);
  kor_pop(L, 1);

  kor_close(L);
  if (in_use != 0) {
    fprintf(stderr, "host: %u bytes still allocated\n", (unsigned)in_use);
    return 1;
  }
  return 0;
}
