// zio.cpp -- buffered input streams and growable byte buffers.
#include "compiler/zio.h"

#include <cstring>

void korZ_init(kor_State *L, InputStream *z, kor_Reader reader, void *data) {
  z->L = L;
  z->reader = reader;
  z->data = data;
  z->n = 0;
  z->p = nullptr;
}

int korZ_fill(InputStream *z) {
  size_t size = 0;
  const char *block = z->reader(z->L, z->data, &size);
  if (block == nullptr || size == 0) {
    // zgetc has already counted the byte down; an exhausted stream must stay
    // at zero bytes left, or the next read would run past the last block.
    z->n = 0;
    return EOZ;
  }
  z->n = size - 1; // the first byte is delivered now
  z->p = block;
  return static_cast<unsigned char>(*(z->p++));
}

size_t korZ_read(InputStream *z, void *b, size_t n) {
  char *dst = static_cast<char *>(b);
  while (n > 0) {
    if (z->n == 0) {
      if (korZ_fill(z) == EOZ) return n;
      // korZ_fill consumed the block's first byte: put it back.
      z->n++;
      z->p--;
    }
    size_t m = (n <= z->n) ? n : z->n;
    std::memcpy(dst, z->p, m);
    z->n -= m;
    z->p += m;
    dst += m;
    n -= m;
  }
  return 0;
}

char *korZ_openspace(kor_State *L, ByteBuffer *buff, size_t n) {
  if (n > buff->capacity) {
    if (n < KOR_MINBUFFER) n = KOR_MINBUFFER;
    korZ_resizebuffer(L, buff, n);
  }
  return buff->buffer;
}
