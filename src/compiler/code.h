// code.h -- the code generator: instructions, jump lists, registers, constants.
//
// Owns:   the emission of instructions and their line information into the
//         prototype of a FunctionBuilder, jump lists and their patching,
//         register allocation and max_stack_size, the constant table with its
//         deduplication, constant folding, and the discharge of expression
//         descriptors into registers, RK operands or jumps.
// Never:  reads tokens (except the last line for line information) or decides
//         scopes; the parser does and calls these functions as it reads.
// Called: by the parser only.
//
// Registers: the active locals occupy registers 0 .. nactive - 1; temporaries
// are allocated above them strictly as a stack through freereg, and freed in
// the reverse order of allocation.
//
// Invariant relied on by the VM's collector check: after NEWTABLE, CONCAT and
// CLOSURE the loop lowers the top to a limit (R(A) + 1, or R(B) for a CONCAT
// whose result goes below its operands) and the collector clears every slot
// above it. So no live register may lie above that limit when one of these
// runs. The generator keeps it by construction: NEWTABLE and CLOSURE are always
// placed in the next free register as soon as they are emitted (nothing live
// above them), and a CONCAT's operands are the topmost registers, consecutive
// from B, so whatever is live lies below B or is the result register itself.
#pragma once

#include "compiler/opcodes.h"
#include "compiler/parser.h"

// Marks the end of a jump list (and the empty list).
#define NO_JUMP (-1)

// Binary operators as the parser reports them; the arithmetic ones are in the
// order of the opcodes ADD .. POW.
enum BinaryOp {
  BINOP_ADD,
  BINOP_SUB,
  BINOP_MUL,
  BINOP_DIV,
  BINOP_MOD,
  BINOP_POW,
  BINOP_CONCAT,
  BINOP_EQ,
  BINOP_LT,
  BINOP_LE,
  BINOP_NE,
  BINOP_GT,
  BINOP_GE,
  BINOP_AND,
  BINOP_OR,
  BINOP_NONE
};

enum UnaryOp { UNOP_MINUS, UNOP_NOT, UNOP_LEN, UNOP_NONE };

inline Instruction &getcode(FunctionBuilder *fb, const ExprDesc *e) {
  return fb->proto->code[e->u.info];
}

// Every emitter below appends one instruction (with the line of the last token
// consumed) and returns its pc.
// Raises: "too many opcodes (limit is %d)"; KOR_ERRMEM. May run the collector.
int korK_code(FunctionBuilder *fb, Instruction i);
int korK_codeABC(FunctionBuilder *fb, OpCode o, int a, int b, int c);
int korK_codeABx(FunctionBuilder *fb, OpCode o, int a, unsigned int bx);
inline int korK_codeAsBx(FunctionBuilder *fb, OpCode o, int a, int sbx) {
  return korK_codeABx(fb, o, a, static_cast<unsigned int>(sbx + MAXARG_sBx));
}
// LOADK, or LOADKX + EXTRAARG for a constant index beyond Bx.
int korK_codek(FunctionBuilder *fb, int reg, int k);
// Overwrites the line of the last emitted instruction.
void korK_fixline(FunctionBuilder *fb, int line);
// RETURN first, nret + 1 (nret KOR_MULTRET: up to the top).
void korK_ret(FunctionBuilder *fb, int first, int nret);

// Emits a JMP carrying the jumps pending to this position; returns its pc.
int korK_jump(FunctionBuilder *fb);
// Marks the current pc as a jump target and returns it.
int korK_getlabel(FunctionBuilder *fb);
// Appends list l2 to *l1.
// Raises: "control structure too long".
void korK_concat(FunctionBuilder *fb, int *l1, int l2);
// Points every jump of list to target (<= pc); a TESTSET controlling one of
// them becomes a TEST.
// Raises: "control structure too long".
void korK_patchlist(FunctionBuilder *fb, int list, int target);
// The jumps of list go to the next instruction emitted.
void korK_patchtohere(FunctionBuilder *fb, int list);
// Every jump of list closes the upvalues of registers >= level when taken.
void korK_patchclose(FunctionBuilder *fb, int list, int level);
inline void korK_jumpto(FunctionBuilder *fb, int target) {
  korK_patchlist(fb, korK_jump(fb), target);
}

// Raises: "function or expression too complex" at 250 registers or more.
void korK_checkstack(FunctionBuilder *fb, int n);
void korK_reserveregs(FunctionBuilder *fb, int n);

// Index of a constant, added when new.
// Raises: "too many constants (limit is %d)"; KOR_ERRMEM. May run the collector.
int korK_stringK(FunctionBuilder *fb, StringObject *s);
int korK_numberK(FunctionBuilder *fb, kor_Number r);

// The expression operations below emit code and may raise any of the errors
// above. All may run the collector.
void korK_dischargevars(FunctionBuilder *fb, ExprDesc *e);
void korK_exp2nextreg(FunctionBuilder *fb, ExprDesc *e);
int korK_exp2anyreg(FunctionBuilder *fb, ExprDesc *e);
void korK_exp2anyregup(FunctionBuilder *fb, ExprDesc *e);
void korK_exp2val(FunctionBuilder *fb, ExprDesc *e);
// The RK operand (register, or 256 + constant index) holding e.
int korK_exp2RK(FunctionBuilder *fb, ExprDesc *e);
// nresults KOR_MULTRET: all results.
void korK_setreturns(FunctionBuilder *fb, ExprDesc *e, int nresults);
inline void korK_setmultret(FunctionBuilder *fb, ExprDesc *e) {
  korK_setreturns(fb, e, KOR_MULTRET);
}
void korK_setoneret(FunctionBuilder *fb, ExprDesc *e);
void korK_storevar(FunctionBuilder *fb, ExprDesc *var, ExprDesc *ex);
void korK_self(FunctionBuilder *fb, ExprDesc *e, ExprDesc *key);
void korK_indexed(FunctionBuilder *fb, ExprDesc *t, ExprDesc *k);
// Falls through when e is true and jumps (false exits) otherwise.
void korK_goiftrue(FunctionBuilder *fb, ExprDesc *e);
// Falls through when e is false and jumps (true exits) otherwise.
void korK_goiffalse(FunctionBuilder *fb, ExprDesc *e);
void korK_prefix(FunctionBuilder *fb, UnaryOp op, ExprDesc *e, int line);
void korK_infix(FunctionBuilder *fb, BinaryOp op, ExprDesc *v);
void korK_posfix(FunctionBuilder *fb, BinaryOp op, ExprDesc *e1, ExprDesc *e2, int line);
// Sets n registers from `from` to nil, merged with a LOADNIL just before.
void korK_nil(FunctionBuilder *fb, int from, int n);
// Stores the pending list items of the table in base (tostore KOR_MULTRET: up
// to the top) as batch (nelems - 1) / 50 + 1.
// Raises: "constructor too long".
void korK_setlist(FunctionBuilder *fb, int base, int nelems, int tostore);
