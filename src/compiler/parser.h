// parser.h -- the one-pass parser: source text to the main prototype.
//
// Owns:   the parse of one chunk, driving the code generator; the per-function
//         state (FunctionBuilder) and the expression descriptors it shares with
//         the code generator; the lists shared by all functions of a chunk
//         (ParseData), whose storage belongs to the chunk loader.
// Never:  builds a syntax tree; every construct is emitted as it is read.
// Called: by the chunk loader (korY_parser); the code generator reads the
//         records below.
#pragma once

#include "compiler/lex.h"
#include "compiler/zio.h"
#include "core/object.h"

// ---- expression descriptors ------------------------------------------------
enum ExprKind {
  EXPR_VOID,    // no value (an empty expression list)
  EXPR_NIL,     // constant nil
  EXPR_TRUE,    // constant true
  EXPR_FALSE,   // constant false
  EXPR_CONST,   // info = index in the constant array
  EXPR_NUMBER,  // nval = a numeral not yet in the constant array
  EXPR_FIXED,   // info = the register that holds the value
  EXPR_LOCAL,   // info = the local's register
  EXPR_UPVAL,   // info = the upvalue's index
  EXPR_INDEXED, // ind = table register or upvalue, key as RK operand
  EXPR_JUMP,    // info = pc of the JMP of a comparison
  EXPR_RELOC,   // info = pc of an instruction whose A is still open
  EXPR_CALL,    // info = pc of the CALL
  EXPR_VARARG   // info = pc of the VARARG
};

struct ExprDesc {
  ExprKind kind;
  union {
    int info;
    struct {
      short key;           // RK operand
      kor_byte table;      // register or upvalue index
      kor_byte table_kind; // EXPR_LOCAL or EXPR_UPVAL
    } ind;
    kor_Number nval;
  } u;
  int true_exits;  // jump list patched to where the expression is true
  int false_exits; // jump list patched to where the expression is false
};

// ---- per-chunk lists -------------------------------------------------------
// Index of an active local in its function's local_vars.
struct ActiveVar {
  short idx;
};

struct LabelEntry {
  StringObject *name;
  int pc; // goto: its JMP; label: the position it marks
  int line;
  kor_byte nactvar; // active locals at that point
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

// ---- per-function state ----------------------------------------------------
struct BlockScope;

struct FunctionBuilder {
  Prototype *proto;           // the prototype being filled
  Table *klookup;             // constant lookup; anchors names and strings
  FunctionBuilder *enclosing; // null for the main function
  Lexer *lexer;
  BlockScope *block; // innermost open block
  int pc;            // next instruction to emit
  int last_target;   // last position made a jump target
  int pending_jumps; // jumps to be patched to the next instruction
  int nconst;        // constants in use
  int nprotos;       // nested prototypes in use
  int first_local;   // this function's first entry in ParseData::actvar
  short nlocvars;    // entries used in proto->local_vars
  kor_byte nactive;  // active locals (registers 0 .. nactive - 1)
  kor_byte nups;     // upvalue descriptions in use
  kor_byte freereg;  // first free register
};

// Compiles the text of z (its first byte, firstchar, already read) and leaves the
// main closure on the top of the stack. The closure has one upvalue slot, "_ENV",
// left empty for the loader to fill.
// Raises: KOR_ERRSYNTAX with the message on the stack; KOR_ERRMEM; the growth
//         errors of the compiler's vectors.
// May run the collector. Moves the stack.
KorClosure *korY_parser(kor_State *L, InputStream *z, ByteBuffer *buff, ParseData *dyd,
                        const char *name, int firstchar);
