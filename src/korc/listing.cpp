// listing.cpp -- printable listings of compiled prototypes.
#include "korc/listing.h"

#include <cctype>
#include <cstdio>

#include "compiler/opcodes.h"

static const char *plural(int n) { return (n == 1) ? "" : "s"; }

// A constant operand is shown as -1 - its index, so constants are negative.
static int myk(int x) { return -1 - x; }

// Two fallbacks mean different things: "?" is an index outside the array or an absent array, "-"
// is a valid upvalue whose name is null. The range test must come before the array is indexed.
static const char *upvalname(const Prototype *f, int x) {
  if (x < 0 || x >= f->size_upvalues || f->upvalue_descs == nullptr) return "?";
  const StringObject *name = f->upvalue_descs[x].name;
  return name ? getstr(name) : "-";
}

void PrintString(const StringObject *ts) {
  const char *s = getstr(ts);
  // The stored length bounds the loop, not a terminating zero, so embedded zero bytes are listed
  // as \000 and the text after them still appears.
  size_t n = ts->length;
  std::putchar('"');
  for (size_t i = 0; i < n; i++) {
    // The unsigned conversion keeps bytes from 128 up non-negative. isprint requires that, and the
    // numeric escape relies on it to print 200 as \200 rather than a negative number.
    int c = static_cast<unsigned char>(s[i]);
    switch (c) {
    case '"':
      std::printf("\\\"");
      break;
    case '\\':
      std::printf("\\\\");
      break;
    case '\a':
      std::printf("\\a");
      break;
    case '\b':
      std::printf("\\b");
      break;
    case '\f':
      std::printf("\\f");
      break;
    case '\n':
      std::printf("\\n");
      break;
    case '\r':
      std::printf("\\r");
      break;
    case '\t':
      std::printf("\\t");
      break;
    case '\v':
      std::printf("\\v");
      break;
    // The escape is decimal and padded to three digits, so a digit that follows in the string
    // can't be read as part of it: byte 1 followed by the character 5 prints \0015.
    default:
      if (std::isprint(c))
        std::printf("%c", c);
      else
        std::printf("\\%03d", c);
    }
  }
  std::putchar('"');
}

void PrintConstant(const Prototype *f, int i) {
  // PrintCode passes operands here without checking them, so this test is what bounds them.
  if (i < 0 || i >= f->size_constants || f->constants == nullptr) {
    std::printf("?");
    return;
  }
  const Value *o = &f->constants[i];
  switch (ttypenv(o)) {
  case KOR_TNIL:
    std::printf("nil");
    break;
  case KOR_TBOOLEAN:
    std::printf(bvalue(o) ? "true" : "false");
    break;
  case KOR_TNUMBER:
    std::printf(KOR_NUMBER_FMT, nvalue(o));
    break;
  case KOR_TSTRING:
    PrintString(rawtsvalue(o));
    break;
  default:
    std::printf("? type=%d", ttype(o));
    break;
  }
}

void PrintCode(const Prototype *f) {
  const Instruction *code = f->code;
  int n = f->size_code;
  for (int pc = 0; pc < n; pc++) {
    Instruction i = code[pc];
    OpCode o = GET_OPCODE(i);
    // Every operand layout is decoded up front, but only the fields that fit the opcode's mode
    // mean anything; the switches below choose among them.
    int a = GETARG_A(i);
    int b = GETARG_B(i);
    int c = GETARG_C(i);
    int ax = GETARG_Ax(i);
    int bx = GETARG_Bx(i);
    int sbx = GETARG_sBx(i);
    // Zero stands for no line information and prints as [-].
    int line = (f->line_info != nullptr && pc < f->size_line_info) ? f->line_info[pc] : 0;
    std::printf("\t%d\t", pc + 1);
    if (line > 0)
      std::printf("[%d]\t", line);
    else
      std::printf("[-]\t");
    // This must precede the name and mode lookups, which use the opcode as an index. The branch
    // ends its own line because continue skips the newline at the bottom of the loop.
    if (o >= NUM_OPCODES) { // not an instruction of this machine
      std::printf("%-9s\t?\n", "?");
      continue;
    }
    std::printf("%-9s\t", korP_opnames[o]);
    switch (getOpMode(o)) {
    case iABC:
      std::printf("%d", a);
      // An operand the opcode doesn't use is left out instead of printed as 0. One that refers to
      // a constant prints negative through myk; otherwise the raw number is shown.
      if (getBMode(o) != OpArgN) std::printf(" %d", ISK(b) ? myk(INDEXK(b)) : b);
      if (getCMode(o) != OpArgN) std::printf(" %d", ISK(c) ? myk(INDEXK(c)) : c);
      break;
    case iABx:
      std::printf("%d", a);
      if (getBMode(o) == OpArgK) std::printf(" %d", myk(bx));
      if (getBMode(o) == OpArgU) std::printf(" %d", bx);
      break;
    case iAsBx:
      std::printf("%d %d", a, sbx);
      break;
    case iAx:
      std::printf("%d", myk(ax));
      break;
    }
    // The first switch printed raw operands; this one appends what they refer to, after a
    // semicolon. Opcodes not listed get no annotation.
    switch (o) {
    case OP_LOADK:
      std::printf("\t; ");
      PrintConstant(f, bx);
      break;
    case OP_GETUPVAL:
    case OP_SETUPVAL:
      std::printf("\t; %s", upvalname(f, b));
      break;
    case OP_GETTABUP:
      std::printf("\t; %s", upvalname(f, b));
      if (ISK(c)) {
        std::printf(" ");
        PrintConstant(f, INDEXK(c));
      }
      break;
    // Here the upvalue index is in A, unlike the get form, which has it in B. Key and value are
    // shown only when they are constants.
    case OP_SETTABUP:
      std::printf("\t; %s", upvalname(f, a));
      if (ISK(b)) {
        std::printf(" ");
        PrintConstant(f, INDEXK(b));
      }
      if (ISK(c)) {
        std::printf(" ");
        PrintConstant(f, INDEXK(c));
      }
      break;
    case OP_GETTABLE:
    case OP_SELF:
      if (ISK(c)) {
        std::printf("\t; ");
        PrintConstant(f, INDEXK(c));
      }
      break;
    case OP_SETTABLE:
    case OP_ADD:
    case OP_SUB:
    case OP_MUL:
    case OP_DIV:
    case OP_MOD:
    case OP_POW:
    case OP_EQ:
    case OP_LT:
    case OP_LE:
      // When just one operand is a constant, "-" holds the other's place, so the position tells
      // which of B and C is meant.
      if (ISK(b) || ISK(c)) {
        std::printf("\t; ");
        if (ISK(b))
          PrintConstant(f, INDEXK(b));
        else
          std::printf("-");
        std::printf(" ");
        if (ISK(c))
          PrintConstant(f, INDEXK(c));
        else
          std::printf("-");
      }
      break;
    case OP_JMP:
    case OP_FORLOOP:
    case OP_FORPREP:
    case OP_TFORLOOP:
      // The offset counts from the next instruction and the listing numbers from 1, hence the 2.
      // With pc 4, listed as 5, and an offset of 3, the target is index 8, listed as 9.
      std::printf("\t; to %d", sbx + pc + 2);
      break;
    case OP_CLOSURE:
      // The address printed is the one PrintHeader shows for that nested function, which lets a
      // reader match the two.
      if (bx < f->size_protos && f->protos != nullptr)
        std::printf("\t; %p", static_cast<const void *>(f->protos[bx]));
      else
        std::printf("\t; ?");
      break;
    case OP_SETLIST:
      if (c != 0) {
        std::printf("\t; %d", c);
      } else if (pc + 1 < n) {
        // The batch number is in the following EXTRAARG, which gets no line.
        std::printf("\t; %d", GETARG_Ax(code[++pc]));
      } else {
        std::printf("\t; ?");
      }
      break;
    // Reached only when no preceding OP_SETLIST consumed this instruction; the operand is then
    // looked up as a constant index.
    case OP_EXTRAARG:
      std::printf("\t; ");
      PrintConstant(f, ax);
      break;
    default:
      break;
    }
    std::printf("\n");
  }
}

void PrintHeader(const Prototype *f) {
  // The fallback begins with "=" so that the prefix test below strips it and a bare "?" is
  // printed.
  const char *s = f->source ? getstr(f->source) : "=?";
  // A leading "@" or "=" is dropped and the rest is shown as the name. Other sources are replaced
  // by a fixed label, so program text never fills the header.
  if (*s == '@' || *s == '=')
    s++;
  else if (*s == KOR_SIGNATURE[0])
    s = "(bstring)";
  else
    s = "(string)";
  std::printf("\n%s <%s:%d,%d> (%d instruction%s at %p)\n",
              (f->line_defined == 0) ? "main" : "function", s, f->line_defined,
              f->last_line_defined, f->size_code, plural(f->size_code),
              static_cast<const void *>(f));
  // A "+" after the parameter count marks a vararg function, as in "2+ params".
  std::printf("%d%s param%s, %d slot%s, %d upvalue%s, ", static_cast<int>(f->num_params),
              f->is_vararg ? "+" : "", plural(f->num_params), static_cast<int>(f->max_stack_size),
              plural(f->max_stack_size), f->size_upvalues, plural(f->size_upvalues));
  std::printf("%d local%s, %d constant%s, %d function%s\n", f->size_local_vars,
              plural(f->size_local_vars), f->size_constants, plural(f->size_constants),
              f->size_protos, plural(f->size_protos));
}

void PrintDebug(const Prototype *f) {
  int n = f->size_constants;
  std::printf("constants (%d) for %p:\n", n, static_cast<const void *>(f));
  for (int i = 0; i < n; i++) {
    // Constants are numbered from 1 to match the operands: the entry listed as 1 is the one
    // PrintCode shows as -1. Locals and upvalues below are numbered from 0.
    std::printf("\t%d\t", i + 1);
    PrintConstant(f, i);
    std::printf("\n");
  }
  n = f->size_local_vars;
  std::printf("locals (%d) for %p:\n", n, static_cast<const void *>(f));
  for (int i = 0; i < n; i++) {
    const LocalVarInfo *v = &f->local_vars[i];
    // Both pc values are raised by one to agree with the instruction numbers in PrintCode.
    std::printf("\t%d\t%s\t%d\t%d\n", i, v->name ? getstr(v->name) : "?", v->start_pc + 1,
                v->end_pc + 1);
  }
  n = f->size_upvalues;
  std::printf("upvalues (%d) for %p:\n", n, static_cast<const void *>(f));
  for (int i = 0; i < n; i++) {
    std::printf("\t%d\t%s\t%d\t%d\n", i, upvalname(f, i), f->upvalue_descs[i].in_stack,
                f->upvalue_descs[i].index);
  }
}

void PrintFunction(const Prototype *f, int full) {
  int n = f->size_protos;
  PrintHeader(f);
  PrintCode(f);
  if (full) PrintDebug(f);
  // Nested functions follow their parent's complete listing, depth first, and null entries are
  // skipped.
  for (int i = 0; i < n; i++)
    if (f->protos[i] != nullptr) PrintFunction(f->protos[i], full);
}
