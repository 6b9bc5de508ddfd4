// zio.h -- buffered input streams over a kor_Reader, and growable byte buffers.
//
// Owns:   InputStream (pulls blocks from the host's reader) and ByteBuffer
//         (scratch text of the lexer, the binary loader and concatenation).
// Never:  interprets the bytes; the lexer and the binary loader do.
// Called: by the lexer and the binary loader (streams), by them and by the
//         concatenation of the VM (buffers).
//
// A stream calls its reader only when the current block is used up, never per
// byte; after the reader reports the end, the stream stays empty (n == 0), so
// reading on keeps answering EOZ without touching memory.
#pragma once

#include "core/mem.h"
#include "core/object.h"

#define EOZ (-1) // end of stream

struct InputStream {
  size_t n;          // bytes left in the current block
  const char *p;     // next byte to deliver
  kor_Reader reader; // supplies the next block
  void *data;        // passed unchanged to the reader
  kor_State *L;      // passed to the reader
};

struct ByteBuffer {
  char *buffer;
  size_t length;
  size_t capacity;
};

inline void korZ_initbuffer(kor_State *, ByteBuffer *b) {
  b->buffer = nullptr;
  b->length = 0;
  b->capacity = 0;
}
inline char *korZ_buffer(ByteBuffer *b) { return b->buffer; }
inline size_t korZ_sizebuffer(ByteBuffer *b) { return b->capacity; }
inline size_t korZ_bufflen(ByteBuffer *b) { return b->length; }
inline void korZ_resetbuffer(ByteBuffer *b) { b->length = 0; }
// Raises: "memory allocation error: block too big"; KOR_ERRMEM.
inline void korZ_resizebuffer(kor_State *L, ByteBuffer *b, size_t size) {
  if (size + 1 > MAX_SIZET) korM_toobig(L);
  b->buffer = static_cast<char *>(korM_realloc_(L, b->buffer, b->capacity, size));
  b->capacity = size;
}
inline void korZ_freebuffer(kor_State *L, ByteBuffer *b) { korZ_resizebuffer(L, b, 0); }

// Binds the stream to its reader; the stream starts empty.
void korZ_init(kor_State *L, InputStream *z, kor_Reader reader, void *data);
// Reads n bytes into b; returns the number of bytes missing (0 on success).
// Raises whatever the reader raises.
size_t korZ_read(InputStream *z, void *b, size_t n);
// Asks the reader for the next block and returns its first byte, or EOZ when
// the reader gives no block or an empty one (the stream is then left empty).
// Raises whatever the reader raises.
int korZ_fill(InputStream *z);
// Makes the buffer at least n bytes (at least KOR_MINBUFFER) and returns it.
// Raises: "memory allocation error: block too big"; KOR_ERRMEM.
// May run the collector.
char *korZ_openspace(kor_State *L, ByteBuffer *buff, size_t n);

inline int zgetc(InputStream *z) {
  return (z->n-- > 0) ? static_cast<unsigned char>(*z->p++) : korZ_fill(z);
}
