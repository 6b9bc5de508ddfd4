// opcodes.h -- the instruction word, its fields and the 40 opcodes.
//
// An instruction is 32 bits: opcode in bits 0-5, A in 6-13, C in 14-22, B in
// 23-31; Bx (and sBx, biased by MAXARG_sBx) in 14-31; Ax in 6-31.
#pragma once

#include "core/object.h"

// The numbering matters: getOpMode casts the two low bits of a mode byte straight to this enum, so
// LOADK's 0x71 gives 1, iABx, and JMP's 0x22 gives 2, iAsBx.
enum OpMode { iABC, iABx, iAsBx, iAx };

// The positions below are sums of these widths, so changing one width moves every field above it;
// opcode, A, B and C must still total 32 bits.
#define SIZE_C  9
#define SIZE_B  9
#define SIZE_Bx (SIZE_C + SIZE_B)
#define SIZE_A  8
#define SIZE_Ax (SIZE_C + SIZE_B + SIZE_A)
#define SIZE_OP 6
#define POS_OP  0
#define POS_A   (POS_OP + SIZE_OP)
#define POS_C   (POS_A + SIZE_A)
#define POS_B   (POS_C + SIZE_C)
#define POS_Bx  POS_C
#define POS_Ax  POS_A

#define MAXARG_Bx  ((1 << SIZE_Bx) - 1)
// Half of MAXARG_Bx, 131071, serves as the bias that lets an unsigned field hold signed offsets
// from -131071 to 131072.
#define MAXARG_sBx (MAXARG_Bx >> 1)
#define MAXARG_Ax  ((1 << SIZE_Ax) - 1)
#define MAXARG_A   ((1 << SIZE_A) - 1)
#define MAXARG_B   ((1 << SIZE_B) - 1)
#define MAXARG_C   ((1 << SIZE_C) - 1)

// The X-macro of opcodes: name and mode byte (test, sets A, B mode, C mode, format).
// clang-format off
#define KOR_OPCODES(X)                                                                            \
  X(MOVE, 0x60) X(LOADK, 0x71) X(LOADKX, 0x41) X(LOADBOOL, 0x54) X(LOADNIL, 0x50)                \
  X(GETUPVAL, 0x50) X(GETTABUP, 0x5c) X(GETTABLE, 0x6c) X(SETTABUP, 0x3c) X(SETUPVAL, 0x10)      \
  X(SETTABLE, 0x3c) X(NEWTABLE, 0x54) X(SELF, 0x6c) X(ADD, 0x7c) X(SUB, 0x7c) X(MUL, 0x7c)       \
  X(DIV, 0x7c) X(MOD, 0x7c) X(POW, 0x7c) X(UNM, 0x60) X(NOT, 0x60) X(LEN, 0x60)                  \
  X(CONCAT, 0x68) X(JMP, 0x22) X(EQ, 0xbc) X(LT, 0xbc) X(LE, 0xbc) X(TEST, 0x84)                  \
  X(TESTSET, 0xe4) X(CALL, 0x54) X(TAILCALL, 0x54) X(RETURN, 0x10) X(FORLOOP, 0x62)              \
  X(FORPREP, 0x62) X(TFORCALL, 0x04) X(TFORLOOP, 0x62) X(SETLIST, 0x14) X(CLOSURE, 0x51)         \
  X(VARARG, 0x50) X(EXTRAARG, 0x17)
// clang-format on

enum OpCode {
// An opcode's value is its place in the list. The name and mode tables expand the same list, so
// reordering it keeps them aligned but renumbers the instructions.
#define KOR_OPENUM(name, mode) OP_##name,
  KOR_OPCODES(KOR_OPENUM)
#undef KOR_OPENUM
};
// Counts correctly only while EXTRAARG stays last in the list; SIZE_OP leaves room for 64 opcodes.
#define NUM_OPCODES (static_cast<int>(OP_EXTRAARG) + 1)
static_assert(NUM_OPCODES == 40, "40 opcodes");

// ---- field access ----------------------------------------------------------
inline constexpr Instruction MASK1(int n, int p) { return (~((~Instruction(0)) << n)) << p; }
inline constexpr Instruction MASK0(int n, int p) { return ~MASK1(n, p); }

inline OpCode GET_OPCODE(Instruction i) {
  return static_cast<OpCode>((i >> POS_OP) & MASK1(SIZE_OP, 0));
}
// Leaves the operands untouched, which lets retstat turn an emitted CALL into a TAILCALL in place.
inline void SET_OPCODE(Instruction &i, int o) {
  i = (i & MASK0(SIZE_OP, POS_OP)) | ((Instruction(o) << POS_OP) & MASK1(SIZE_OP, POS_OP));
}
inline int getarg(Instruction i, int pos, int size) {
  return static_cast<int>((i >> pos) & MASK1(size, 0));
}
// Clears the field, then masks the new value, so an oversized v is silently cut instead of
// spilling: storing 256 in A leaves 0. Callers check ranges beforehand.
inline void setarg(Instruction &i, int v, int pos, int size) {
  i = (i & MASK0(size, pos)) | ((Instruction(v) << pos) & MASK1(size, pos));
}
inline int GETARG_A(Instruction i) { return getarg(i, POS_A, SIZE_A); }
inline void SETARG_A(Instruction &i, int v) { setarg(i, v, POS_A, SIZE_A); }
inline int GETARG_B(Instruction i) { return getarg(i, POS_B, SIZE_B); }
inline void SETARG_B(Instruction &i, int v) { setarg(i, v, POS_B, SIZE_B); }
inline int GETARG_C(Instruction i) { return getarg(i, POS_C, SIZE_C); }
inline void SETARG_C(Instruction &i, int v) { setarg(i, v, POS_C, SIZE_C); }
inline int GETARG_Bx(Instruction i) { return getarg(i, POS_Bx, SIZE_Bx); }
inline void SETARG_Bx(Instruction &i, int v) { setarg(i, v, POS_Bx, SIZE_Bx); }
inline int GETARG_Ax(Instruction i) { return getarg(i, POS_Ax, SIZE_Ax); }
inline void SETARG_Ax(Instruction &i, int v) { setarg(i, v, POS_Ax, SIZE_Ax); }
inline int GETARG_sBx(Instruction i) { return GETARG_Bx(i) - MAXARG_sBx; }
// Adds the bias that GETARG_sBx subtracts: -1 is stored as 131070.
inline void SETARG_sBx(Instruction &i, int b) { SETARG_Bx(i, b + MAXARG_sBx); }

// Unlike setarg, nothing is masked here: an a of 256 would set the lowest bit of C, so each
// argument must already fit its field.
inline constexpr Instruction CREATE_ABC(int o, int a, int b, int c) {
  return (Instruction(o) << POS_OP) | (Instruction(a) << POS_A) | (Instruction(b) << POS_B) |
         (Instruction(c) << POS_C);
}
inline constexpr Instruction CREATE_ABx(int o, int a, int bc) {
  return (Instruction(o) << POS_OP) | (Instruction(a) << POS_A) | (Instruction(bc) << POS_Bx);
}
inline constexpr Instruction CREATE_Ax(int o, int a) {
  return (Instruction(o) << POS_OP) | (Instruction(a) << POS_Ax);
}

// ---- register-or-constant operands ---------------------------------------
#define BITRK (1 << (SIZE_B - 1))
// Bit 8 of a B or C operand tells a constant index from a register: constant 5 is encoded as 261,
// and INDEXK turns it back into 5.
inline bool ISK(int x) { return (x & BITRK) != 0; }
inline int INDEXK(int r) { return r & ~BITRK; }
// The largest constant index an operand can carry, 255. Index 256 already has the flag bit set, so
// RKASK would make it indistinguishable from constant 0.
#define MAXINDEXRK (BITRK - 1)
inline int RKASK(int x) { return x | BITRK; }

// "No register" value for A.
#define NO_REG MAXARG_A

// ---- mode table ------------------------------------------------------------
enum OpArgMask { OpArgN, OpArgU, OpArgR, OpArgK };

extern const kor_byte korP_opmodes[NUM_OPCODES];
extern const char *const korP_opnames[NUM_OPCODES + 1];

inline OpMode getOpMode(int m) { return static_cast<OpMode>(korP_opmodes[m] & 3); }
// For EQ's 0xbc, bits 4-5 and bits 2-3 both hold 3, so B and C are each OpArgK.
inline OpArgMask getBMode(int m) { return static_cast<OpArgMask>((korP_opmodes[m] >> 4) & 3); }
inline OpArgMask getCMode(int m) { return static_cast<OpArgMask>((korP_opmodes[m] >> 2) & 3); }
inline bool testAMode(int m) { return (korP_opmodes[m] & (1 << 6)) != 0; }
inline bool testTMode(int m) { return (korP_opmodes[m] & (1 << 7)) != 0; }

// Number of list items to accumulate before a SETLIST instruction.
#define LFIELDS_PER_FLUSH 50
