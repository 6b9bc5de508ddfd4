// parser.h -- the one-pass parser: source text to the main prototype.
//
// Owns:   the parse of one chunk, driving the code generator; the lists shared
//         by all functions of a chunk (ParseData), owned by the chunk loader.
#pragma once

#include "compiler/zio.h"
#include "core/object.h"

// Index of an active local in its function's local_vars.
struct ActiveVar {
  short idx;
};

struct LabelEntry {
  StringObject *name;
  int pc;             // goto: its JMP; label: the position it marks
  int line;
  kor_byte nactvar;   // active locals at that point
};

struct LabelList {
  LabelEntry *arr;
  int n;
  int size;
};

// Lists shared by all functions of one chunk; freed by the chunk loader.
struct ParseData {
  struct {
    ActiveVar *arr;
    int n;
    int size;
  } actvar;
  LabelList gt;    // pending gotos
  LabelList label; // active labels
};

// Compiles the text of z (its first byte, firstchar, already read) and leaves the
// main closure on the top of the stack.
// Raises: KOR_ERRSYNTAX with the message on the stack; KOR_ERRMEM.
// May run the collector. Moves the stack.
KorClosure *korY_parser(kor_State *L, InputStream *z, ByteBuffer *buff, ParseData *dyd,
                        const char *name, int firstchar);
