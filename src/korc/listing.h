// listing.h -- printable listings of compiled prototypes.
//
// Owns:   the listing format: a header per function, one line per instruction
//         with its operands and a comment, and optionally the constants,
//         locals and upvalues.
// Never:  changes a prototype; every index an instruction carries is checked
//         against its array, so a crafted chunk lists "?" where an index is out
//         of range instead of reading past an array.
// Called: by the korc program, and by tests that compare listings.
//
// Everything is printed on standard output.
#pragma once

#include "core/object.h"

// Lists f and, recursively in order, every nested prototype; with full, each
// function's constants, locals and upvalues too.
void PrintFunction(const Prototype *f, int full);
// The two header lines of one function.
void PrintHeader(const Prototype *f);
// One line per instruction of f.
void PrintCode(const Prototype *f);
// Constant i of f, or "?" when f has no constant i.
void PrintConstant(const Prototype *f, int i);
// The string in double quotes with escapes for quotes, backslashes, control
// characters and non-printable bytes.
void PrintString(const StringObject *ts);
// The constants, locals and upvalues of f.
void PrintDebug(const Prototype *f);
