// undump.h -- reading precompiled chunks.
#pragma once

#include "compiler/zio.h"
#include "core/object.h"

// Header size and the bytes after the signature.
#define KORC_TAIL "\x19\x93\r\n\x1a\n"
#define KORC_TAILSIZE (sizeof(KORC_TAIL) - sizeof(char))
#define KORC_HEADERSIZE (sizeof(KOR_SIGNATURE) - sizeof(char) + 2 + 6 + KORC_TAILSIZE)

// Loads a binary chunk from z (the ESC already consumed... see undump.cpp) and
// leaves the main closure on the top.
// Raises: KOR_ERRSYNTAX "%s: %s precompiled chunk"; KOR_ERRMEM.
KorClosure *korU_undump(kor_State *L, InputStream *z, ByteBuffer *buff, const char *name);
// Fills h with the header this build writes and expects.
void korU_header(kor_byte *h);
