// lex.h -- the lexer: tokens, reserved words, lexical and syntax errors.
#pragma once

#include "compiler/zio.h"
#include "core/object.h"

// Creates the reserved words and marks them fixed (called while a universe opens).
void korX_init(kor_State *L);
