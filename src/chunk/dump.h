// dump.h -- writing precompiled chunks.
//
// Owns:   the serialisation of a prototype and its nested prototypes in the
//         binary format read by chunk/undump.
// Never:  raises an error of its own or changes the prototype.
// Called: by kor_dump (and so string.dump) and by the korc program.
#pragma once

#include "core/object.h"

// Writes the header and the function record of f through w, one call per block
// (a block may be empty). With strip, the source, line information, local
// variables and upvalue names are left out. After the first nonzero result of
// w no more calls are made. Returns that result, or 0.
// Raises: whatever w raises.
int korU_dump(kor_State *L, const Prototype *f, kor_Writer w, void *data, int strip);
