// gc.h -- the collector: incremental mark and sweep, optional generational mode.
//
// Owns:   every collectable object from korC_newobj until it is swept; the gray
//         lists, the sweep position and the debt counter gc_debt.
// Never:  frees non-object memory itself (stacks, table arrays); each object
//         kind's free routine does that when the object is swept.
// Called: from allocation (emergency collection) and from the check points in
//         exec/, api/ and compiler/.
//
// Between steps no black object points to a white one: every store of a
// collectable value into a possibly black object goes through a barrier below.
//
// Gray lists. Tables, closures, threads and prototypes carry a gray_link that
// chains them on one of five lists: gray (to traverse), gray_again (threads,
// tables hit by the backward barrier, weak tables with nothing to clear),
// weak_values, all_weak and ephemerons (weak tables to clear or revisit).
// While marking (GC_PROPAGATE and GC_ATOMIC, and always in generational mode,
// where the lists live on from one minor collection to the next) such an
// object is gray exactly when it is on one of these lists, and then on one
// only; white and black objects are on none. Hence who may link and unlink:
//   - marking links a white object on gray (it becomes gray), never one that
//     is gray already: linking twice cuts off the rest of the first list;
//   - propagatemark unlinks the head of gray and makes it black, or, for a
//     thread or a weak table, links it on gray_again or a weak list, gray;
//   - the barriers link a black object on gray_again (it becomes gray);
//   - the atomic phase takes whole lists and relinks each object by traversal;
//   - restartcollection empties all five, once the sweep has made every
//     survivor white (and itself whitens the objects waiting for their
//     finalizer, which no sweep visits) and before marking the roots.
// During the sweep states the lists are stale: the sweep turns their objects
// white one by one, and the next cycle starts them empty.
// KOR_GC_VERIFY checks this rule after every atomic phase and around every
// minor collection.
#pragma once

#include "core/object.h"
#include "core/state.h"

// Collector states.
#define GC_PROPAGATE   0
#define GC_ATOMIC      1
#define GC_SWEEPSTRING 2
#define GC_SWEEPUDATA  3
#define GC_SWEEP       4
#define GC_PAUSE       5

// Mark bits.
#define WHITE0BIT    0
#define WHITE1BIT    1
#define BLACKBIT     2
#define FINALIZEDBIT 3
#define SEPARATED    4
#define FIXEDBIT     5
#define OLDBIT       6

#define bitmask(b)       (1 << (b))
#define bit2mask(b1, b2) (bitmask(b1) | bitmask(b2))
#define WHITEBITS        bit2mask(WHITE0BIT, WHITE1BIT)

inline bool testbit(kor_byte x, int b) { return (x & bitmask(b)) != 0; }
inline bool testbits(kor_byte x, int m) { return (x & m) != 0; }
inline void l_setbit(kor_byte &x, int b) { x = static_cast<kor_byte>(x | bitmask(b)); }
inline void resetbit(kor_byte &x, int b) { x = static_cast<kor_byte>(x & ~bitmask(b)); }

inline bool iswhite(const GCObject *o) { return testbits(o->marks, WHITEBITS); }
inline bool isblack(const GCObject *o) { return testbit(o->marks, BLACKBIT); }
inline bool isgray(const GCObject *o) { return !testbits(o->marks, WHITEBITS | bitmask(BLACKBIT)); }
inline bool isold(const GCObject *o) { return testbit(o->marks, OLDBIT); }
inline int otherwhite(const GlobalState *g) { return g->current_white ^ WHITEBITS; }
inline bool isdeadm(int ow, int m) { return !(((m) ^ WHITEBITS) & (ow)); }
inline bool isdead(const GlobalState *g, const GCObject *v) {
  return isdeadm(otherwhite(g), v->marks);
}
inline void changewhite(GCObject *x) { x->marks ^= WHITEBITS; }
inline void gray2black(GCObject *x) { l_setbit(x->marks, BLACKBIT); }
inline bool valiswhite(const Value *x) { return iscollectable(x) && iswhite(gcvalue(x)); }
inline kor_byte korC_white(const GlobalState *g) {
  return static_cast<kor_byte>(g->current_white & WHITEBITS);
}

// The invariant (no black object points to a white one) holds in these states.
inline bool keepinvariant(const GlobalState *g) {
  return g->gc_kind == GC_GENERATIONAL || g->gc_state <= GC_ATOMIC;
}

// Creates an object of size sz with tag tt on list (null: all_objects); the
// header starts offset bytes into the block. The object is white and its
// other fields are unset: fill them before anything else can allocate.
// Raises: KOR_ERRMEM. May run the collector (emergency collection).
GCObject *korC_newobj(kor_State *L, int tt, size_t sz, GCObject **list, int offset);

// The barriers proper; callers test the cheap conditions with the inlines below.
// Forward: black o now refers to white v (marks v, or whitens o while sweeping).
void korC_barrier_(kor_State *L, GCObject *o, GCObject *v);
// Backward: black table o received a white value (o is traversed again).
void korC_barrierback_(kor_State *L, GCObject *o);
// Black prototype p caches the new closure c.
void korC_barrierproto_(kor_State *L, Prototype *p, Closure *c);
// Fixes the colour of an upvalue leaving the open list (called by korF_close).
void korC_checkupvalcolor(GlobalState *g, Upvalue *uv);
// Makes o (a table or full userdata that just got metatable mt) finalizable
// when mt has __gc now; later changes to mt have no effect.
void korC_checkfinalizer(kor_State *L, GCObject *o, Table *mt);

// The collector check's work: a step paid by gc_debt, or, while the collector
// is stopped, the debt pushed back by one step size.
// Raises: whatever a finalizer raises ("error in __gc metamethod (%s)" as
//         KOR_ERRGCMM, or KOR_ERRMEM, KOR_ERRERR with their own status).
void korC_step(kor_State *L);
// One step even when gc_debt is not positive; then up to four finalizers, or
// all pending ones when the step ended a cycle. Raises: as korC_step.
void korC_forcestep(kor_State *L);
// Single steps until the collector's state is in statesmask (a bit per state).
// Runs no finalizer.
void korC_runtilstate(kor_State *L, int statesmask);
// A complete collection. Not an emergency: pending finalizers run before and
// after it (Raises: as korC_step). An emergency collection (from the allocator)
// runs no finalizer, resizes nothing and never nests.
// A full collection also counts as work for the host's interrupt, before it
// starts (Raises: KOR_ERRINTR).
void korC_fullgc(kor_State *L, int isemergency);
// The work a full collection of g's heap counts for the interrupt.
int korC_collectionwork(const GlobalState *g);
// At close: runs every pending finalizer (errors ignored), then frees every
// object, fixed ones included.
void korC_freeallobjects(kor_State *L);
// Switches to GC_GENERATIONAL or to GC_NORMAL (any other value); asking for the
// current mode does nothing.
void korC_changemode(kor_State *L, int mode);

// The collector check: a step when debt is positive. pre/pos run only then.
// Under KOR_GC_STRESS every check runs a full collection.
#ifdef KOR_GC_STRESS
#  define korC_condGC(L, pre, pos)                                                                 \
    do {                                                                                           \
      if (G(L)->gc_running) {                                                                      \
        pre;                                                                                       \
        korC_fullgc(L, 0);                                                                         \
        pos;                                                                                       \
      }                                                                                            \
    } while (0)
#else
#  define korC_condGC(L, pre, pos)                                                                 \
    do {                                                                                           \
      if (G(L)->gc_debt > 0) {                                                                     \
        pre;                                                                                       \
        korC_step(L);                                                                              \
        pos;                                                                                       \
      }                                                                                            \
    } while (0)
#endif
#define korC_checkGC(L) korC_condGC(L, (void)0, (void)0)

// Barrier when black object p receives value v.
inline void korC_barrier(kor_State *L, void *p, const Value *v) {
  if (valiswhite(v) && isblack(static_cast<GCObject *>(p)))
    korC_barrier_(L, static_cast<GCObject *>(p), gcvalue(v));
}
// Backward barrier when black table p receives value v.
inline void korC_barrierback(kor_State *L, void *p, const Value *v) {
  if (valiswhite(v) && isblack(static_cast<GCObject *>(p)))
    korC_barrierback_(L, static_cast<GCObject *>(p));
}
inline void korC_objbarrier(kor_State *L, void *p, void *o) {
  if (iswhite(static_cast<GCObject *>(o)) && isblack(static_cast<GCObject *>(p)))
    korC_barrier_(L, static_cast<GCObject *>(p), static_cast<GCObject *>(o));
}
inline void korC_objbarrierback(kor_State *L, void *p, void *o) {
  if (iswhite(static_cast<GCObject *>(o)) && isblack(static_cast<GCObject *>(p)))
    korC_barrierback_(L, static_cast<GCObject *>(p));
}
inline void korC_barrierproto(kor_State *L, Prototype *p, Closure *c) {
  if (isblack(obj2gco(p))) korC_barrierproto_(L, p, c);
}
