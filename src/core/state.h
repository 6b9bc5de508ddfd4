// state.h -- universes (GlobalState) and threads (kor_State), call frames.
//
// Owns:   the records of a universe and of a thread, the frame list of a
//         thread, creation of universes and threads and their destruction.
// Never:  runs code; calls and errors are exec/do.
// Called: by kor_newstate/kor_close from hosts, by the collector to free
//         threads, by exec/do to extend the frame list.
#pragma once

#include <atomic>
#include <csetjmp>
#include <cstdint>

#include "compiler/zio.h"
#include "core/object.h"

// Room guaranteed beyond stack_last, and the initial stack size.
#define KOR_EXTRASTACK     5
#define BASIC_STACK_SIZE   (2 * KOR_MINSTACK)
#define KOR_ERRORSTACKSIZE (KOR_MAXSTACK + 200)
#define KOR_MAXCCALLS      200

// Collector kinds.
#define GC_NORMAL       0
#define GC_EMERGENCY    1
#define GC_GENERATIONAL 2

// CallFrame status bits.
#define FRAME_KOR       (1 << 0)
#define FRAME_HOOKED    (1 << 1)
#define FRAME_REENTRY   (1 << 2)
#define FRAME_YIELDED   (1 << 3)
#define FRAME_YPCALL    (1 << 4)
#define FRAME_ERRSTATUS (1 << 5)
#define FRAME_TAIL      (1 << 6)
#define FRAME_HOOKYIELD (1 << 7)
// Set by korV_lessequal on a Kor frame when "a <= b" is being answered as
// "not (b < a)", so korV_finishOp can negate the result after a yield.
#define FRAME_LEQFALLBACK (1 << 8)
// Set on a Kor frame while its line or count hook runs: the only hooks that
// may yield (kor_yieldk checks it when allow_hook is cleared).
#define FRAME_TRACEHOOK (1 << 9)

// Bits of kor_State::trap, the one byte the execution loop tests before each
// instruction: the line and count bits of hook_mask, and TRAP_INTERRUPT while
// the universe has an interrupt (or had one: a stale bit clears itself at the
// next check). The interrupt bit may be set from a signal handler or another
// thread, so every change of the byte is an atomic read-modify-write
// (korE_trapset, korE_trapclear). Reads are plain: the loop reads the byte
// afresh before each instruction, as it did hook_mask, and a plain read costs
// nothing beyond the test.
#define TRAP_HOOKS     (KOR_MASKLINE | KOR_MASKCOUNT)
#define TRAP_INTERRUPT (1 << 7)

struct CallFrame {
  StkId func;          // function slot; results go here on return
  StkId top;           // limit of the stack this call may use
  CallFrame *previous; // caller's frame
  CallFrame *next;     // cached for reuse
  short expected_results;
  unsigned short status_bits;
  ptrdiff_t func_offset; // func as an offset while suspended, or error-object slot
  union {
    struct { // Kor frame
      StkId base;
      const Instruction *saved_pc;
    } l;
    struct { // C frame
      kor_CFunction continuation;
      ptrdiff_t saved_handler;
      int cont_context;
      kor_byte saved_allow_hook;
      kor_byte cont_status;
    } c;
  } u;
};
static_assert(sizeof(CallFrame) == 72, "a frame record has no padding beyond its shorts");

inline bool isKor(const CallFrame *ci) { return (ci->status_bits & FRAME_KOR) != 0; }

// An inherited lookup remembered by the execution loop: a short-string key
// missing from a table whose metatable is mt was found, through a chain of
// __index tables, in the node value slot. Valid while epoch is the universe's
// index_epoch, which moves whenever a table of a remembered chain changes
// (korE_chainchanged).
struct IndexCacheEntry {
  Table *mt;
  StringObject *key;
  const Value *slot;
  uint64_t epoch;
};
#define KOR_INDEXCACHESIZE 64 // a power of two

struct StringTable {
  GCObject **buckets;
  uint32_t count;
  int size;
};

// One level of protected execution; lives on the C stack of its establisher.
struct RecoveryPoint {
  RecoveryPoint *previous;
  jmp_buf context;
  volatile int status;
};

struct GlobalState {
  kor_Alloc alloc;
  void *alloc_ud;
  size_t total_bytes; // bytes allocated minus gc_debt
  ptrdiff_t gc_debt;  // bytes allocated not yet paid for by collector work
  size_t gc_traversed;
  size_t gc_estimate;
  StringTable strings;
  Value registry;
  unsigned int seed;
  kor_byte current_white;
  kor_byte gc_state;
  kor_byte gc_kind;
  kor_byte gc_running;
  int sweep_string_pos;
  GCObject *all_objects;
  GCObject *finalizable;
  GCObject **sweep_cursor;
  GCObject **sweep_fin_cursor;
  GCObject *gray;
  GCObject *gray_again;
  GCObject *weak_values;
  GCObject *ephemerons;
  GCObject *all_weak;
  GCObject *to_finalize;
  Upvalue open_upvalue_head;
  ByteBuffer concat_buffer;
  int gc_pause;
  int gc_major_inc;
  int gc_stepmul;
  kor_CFunction panic;
  // The coroutine library's resume, yield and wrapped-coroutine functions, or
  // null: the execution loop runs calls of them itself (kor_setcoroutinefuncs).
  kor_CFunction coro_resume;
  kor_CFunction coro_yield;
  kor_CFunction coro_wrapped;
  kor_State *main_thread;
  const kor_Number *version;
  StringObject *memory_error_message;
  StringObject *tm_names[17];
  Table *type_metatables[KOR_NUMTAGS];
  uint64_t index_epoch; // entries of index_cache from another epoch are stale
  IndexCacheEntry index_cache[KOR_INDEXCACHESIZE];
  // The host's interrupt. The function, its data, the period, the due flag
  // and the running thread may be written from a signal handler or another
  // thread (kor_setinterrupt), hence atomics; the rest belongs to the code
  // that runs.
  std::atomic<kor_Interrupt> interrupt;
  std::atomic<void *> interrupt_ud;
  std::atomic<int> interrupt_period;
  std::atomic<int> interrupt_due;   // call the interrupt at the next check
  std::atomic<kor_State *> running; // the thread running code
  // The thread kor_setinterrupt is marking, if any: a thread is never freed
  // while it is named here (korE_freethread waits).
  std::atomic<kor_State *> interrupt_marking;
  int64_t interrupt_count;        // work units left before the next call
  std::atomic<kor_byte> trap_all; // every thread that runs code needs its interrupt bit
  // Set when the interrupt asked to stop; every error raised while it is set
  // is KOR_ERRINTR. Cleared when the host's outermost kor_pcallk, kor_load or
  // kor_resume returns.
  kor_byte interrupted;
  StringObject *interrupt_message;
  // Bytes of failed requests still to be answered with KOR_ERRMEM before the
  // next emergency collection: set when an emergency collection frees little.
  size_t emergency_wait;
};

struct kor_State {
  CommonHeader;
  kor_byte status;
  StkId top;
  GlobalState *global;
  CallFrame *frame;
  const Instruction *old_pc;
  StkId stack_last;
  StkId stack;
  int stack_size;
  unsigned short nonyield_calls;
  unsigned short c_calls;
  kor_byte hook_mask;
  kor_byte allow_hook;
  kor_byte trap; // TRAP_ bits
  int base_hook_count;
  int hook_count;
  kor_Hook hook;
  GCObject *open_upvalues;
  GCObject *gray_link;
  RecoveryPoint *recovery;
  ptrdiff_t error_handler;
  CallFrame base_frame;
};

inline GlobalState *G(kor_State *L) { return L->global; }

// Total bytes in use by the universe.
inline size_t gettotalbytes(const GlobalState *g) {
  return g->total_bytes + static_cast<size_t>(g->gc_debt);
}

inline bool isyieldable(const kor_State *L) { return L->nonyield_calls == 0; }

// Called before t changes in any way an inherited lookup may depend on (a key
// stored, a value written, nodes moved or freed, the metatable replaced, the
// table freed): when a remembered lookup went through t, all are forgotten.
inline void korE_chainchanged(GlobalState *g, Table *t) {
  if (t->flags & TABLE_ONCHAIN) {
    g->index_epoch++;
    t->flags = static_cast<kor_byte>(t->flags & ~TABLE_ONCHAIN);
  }
}

inline void korE_trapset(kor_State *L, int bits) {
  __atomic_fetch_or(&L->trap, static_cast<kor_byte>(bits), __ATOMIC_RELAXED);
}
inline void korE_trapclear(kor_State *L, int bits) {
  __atomic_fetch_and(&L->trap, static_cast<kor_byte>(~bits), __ATOMIC_RELAXED);
}
// Makes trap's hook bits those of hook_mask.
inline void korE_settraphooks(kor_State *L) {
  korE_trapclear(L, TRAP_HOOKS);
  korE_trapset(L, L->hook_mask & TRAP_HOOKS);
}

// Sets gc_debt keeping total_bytes + gc_debt unchanged.
void korE_setdebt(GlobalState *g, ptrdiff_t debt);
// Appends a frame after the current one. Raises: KOR_ERRMEM.
CallFrame *korE_extendCI(kor_State *L);
// Frees every frame after the current one.
void korE_freeCI(kor_State *L);
// Frees a thread (called by the collector).
void korE_freethread(kor_State *L, kor_State *L1);

// Object of the registry.
inline Table *registry_table(kor_State *L) { return hvalue(&G(L)->registry); }
