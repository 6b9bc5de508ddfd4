// undump.h -- reading precompiled chunks.
//
// Owns:   the header of the binary format (shared with the writer) and the
//         rebuilding of prototypes and the main closure from a chunk.
// Never:  judges instructions itself: it checks the header, the sign of every
//         int, the counts that cannot be right and that enough bytes follow,
//         and hands each prototype to chunk/verify. The fresh upvalues of the
//         main closure are the chunk loader's (chunk/load).
// Called: by the chunk loader, after it has read the first byte (ESC).
#pragma once

#include "compiler/zio.h"
#include "core/object.h"

// Format version (major * 16 + minor) and format number of the header.
#define KORC_VERSION 0x52
#define KORC_FORMAT  0
// Bytes after the version fields; they catch line-end and end-of-file conversions.
#define KORC_TAIL     "\x19\x93\r\n\x1a\n"
#define KORC_TAILSIZE (sizeof(KORC_TAIL) - sizeof(char))
// Signature, version and format, six size and kind bytes, tail: 18 bytes.
#define KORC_HEADERSIZE (sizeof(KOR_SIGNATURE) - sizeof(char) + 2 + 6 + KORC_TAILSIZE)

// Loads a binary chunk from z, whose first byte (ESC) the caller has already
// consumed, and leaves the main closure on the top. Its upvalue slots are empty;
// the caller fills them. buff is scratch space for strings. name is the chunk
// name; messages use it without a leading '@' or '=', or "binary string" when it
// starts with ESC.
// Raises: KOR_ERRSYNTAX "%s: %s precompiled chunk" with the reason "not a",
//         "version mismatch in", "incompatible", "corrupted" or "truncated";
//         KOR_ERRMEM. May run the collector. Moves the stack.
KorClosure *korU_undump(kor_State *L, InputStream *z, ByteBuffer *buff, const char *name);
// Fills h (KORC_HEADERSIZE bytes) with the header this build writes and expects.
void korU_header(kor_byte *h);
