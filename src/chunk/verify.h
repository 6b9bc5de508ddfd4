// verify.h -- the check that a loaded prototype is safe to run.
//
// Owns:   the contract between the binary loader and the VM: the rules below,
//         which every prototype read from a binary chunk must satisfy before
//         any code of the chunk can run. The VM executes instructions without
//         looking at their operands; where it relies on one of these rules,
//         its comment names the rule ("verify.h, rule N").
// Never:  allocates anything the collector sees, changes the prototype or
//         raises; the loader turns a refusal into its "corrupted" error.
// Called: by chunk/undump, once per prototype, after the whole function record
//         (its nested prototypes included) has been read.
//
// The rules. ms is max_stack_size; a register r is valid when r < ms; an RK
// operand is a valid register or, with the constant bit, a constant index
// below the number of constants. "Writes" below counts every register an
// instruction may change, including the frames of calls built above it.
//
//  1. Frame: num_params <= ms <= 250 (the compiler's register limit).
//  2. Opcodes: every opcode is one of the 40; the code ends with a RETURN.
//  3. Operands by mode: each register operand, and each register of a range,
//     is valid: LOADNIL A..A+B; CALL and TAILCALL A..A+B-1 (arguments) and
//     A..A+C-2 (results); RETURN A..A+B-2; VARARG A..A+B-2; SETLIST A..A+B;
//     TFORCALL A..A+5 and A+3..A+2+C; FORPREP and FORLOOP A..A+3; TFORLOOP
//     A..A+1; SELF A..A+1; CONCAT B..C with B < C. Constant indices (RK, Bx
//     of LOADK, Ax of the EXTRAARG after LOADKX) are below the number of
//     constants; upvalue indices (GETUPVAL, SETUPVAL, GETTABUP, SETTABUP)
//     below the number of upvalue descriptions; CLOSURE's Bx below the number
//     of nested prototypes. LOADBOOL's B is 0 or 1 (booleans compare by
//     payload). A JMP closes from A - 1 <= ms.
//  4. Control flow: every jump target (JMP, FORPREP, FORLOOP, TFORLOOP, and
//     the word skipped by LOADBOOL with C set or by a test) lies inside the
//     code; no instruction falls off its end.
//  5. Paired words: LOADKX and SETLIST with C = 0 are followed by an EXTRAARG,
//     which is never a jump target; no other EXTRAARG appears. EQ, LT, LE,
//     TEST and TESTSET are followed by a JMP, TFORCALL by a TFORLOOP: the VM
//     runs that word as part of the instruction before it.
//  6. Open top: an instruction that leaves its values "up to the top" (CALL
//     with C = 0, VARARG with B = 0, TAILCALL) is followed by one that takes
//     them (CALL or TAILCALL with B = 0, RETURN with B = 0, SETLIST with B = 0),
//     and every such taker comes right after one of those setters, is not a
//     jump target, and lies at or below the setter's A (below it, for the
//     takers that treat R(A) as a function or a table).
//  7. VARARG appears only in a vararg function.
//  8. Upvalue descriptions of each nested prototype: an in-stack index is a
//     valid register of this function, any other index is below this
//     function's number of upvalue descriptions.
//  9. FORLOOP: the instruction before its jump target is a FORPREP with the
//     same A whose own jump target is this FORLOOP; and on every path to the
//     FORLOOP, each of R(A), R(A+1), R(A+2) was last written by a FORPREP or
//     a FORLOOP (so each holds a number the VM need not test).
// 10. SETLIST: on every path to it, R(A) was last written by a NEWTABLE (so it
//     holds a table). A register that a CLOSURE of this function may have
//     captured, and not closed since (by a JMP with A > 0), satisfies neither
//     9 nor 10: called code can change it through the upvalue.
// 11. Frames above: no register a frame built by this function can use may be
//     captured then, so no open upvalue ever aliases a younger frame's
//     registers or function slot (which would let called code retype the
//     running function or another frame's loop and table registers). At a
//     CALL or TAILCALL no register from A up, at a TFORCALL none from A + 3
//     up, at a CONCAT none above C (its handlers' frames), at a VARARG with
//     B = 0 none from A up (a hook's frames start at the top it leaves) may be
//     captured and not closed since.
// 12. Collector checks: NEWTABLE and CLOSURE at A check the collector with
//     the registers above R(A) taken as dead, CONCAT with those from its
//     limit up (R(A) + 1, or B when A < B); an atomic phase there sets them
//     to nil. A fact of 9 or 10 about such a register does not survive it.
//
// The cost is linear in the code size: one pass for rules 1-8, and a data-flow
// pass for 9-12 over bit sets of the registers, kept only at jump targets.
#pragma once

#include "compiler/zio.h"
#include "core/object.h"

// True when f satisfies the rules above. f's nested prototypes must have been
// read (their upvalue descriptions are checked against f); they are verified
// on their own. scratch holds the pass's work space and may grow.
// Raises: KOR_ERRMEM when the work space cannot be allocated. May run the
//         collector (through the allocator).
bool korU_verify(kor_State *L, const Prototype *f, ByteBuffer *scratch);
