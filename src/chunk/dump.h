// dump.h -- writing precompiled chunks.
#pragma once

#include "core/object.h"

// Writes prototype f through w; after the first failing write no more calls are
// made. Returns the writer's first nonzero status, or 0.
int korU_dump(kor_State *L, const Prototype *f, kor_Writer w, void *data, int strip);
