// load.h -- the protected entry through which every chunk is loaded.
#pragma once

#include "compiler/zio.h"
#include "core/object.h"

// Loads the chunk in z, source text or binary by its first byte, under
// protection and the load mode (null accepts both). On KOR_OK the new main
// closure is on the top, each upvalue a fresh closed nil; otherwise the error
// message is there. Scratch storage is freed on every path.
int korD_protectedparser(kor_State *L, InputStream *z, const char *name, const char *mode);
