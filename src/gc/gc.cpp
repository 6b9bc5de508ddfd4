// gc.cpp -- the collector: tri-colour incremental marking with write barriers,
// weak tables and ephemerons, the atomic phase, incremental sweeping,
// finalizers, pacing by gc_debt, full and emergency collections and the
// generational mode.
//
// Lists. Every object lives on exactly one object list (all_objects, a string
// bucket, finalizable, to_finalize, or its thread's open upvalues; the main
// thread on none), and tables, closures, threads and prototypes may in addition
// sit on one gray list through their gray_link.
//
// Collector work never starts a collection of its own: while a single step or
// the start of a sweep runs, gc_running is held at 0, so an allocation made
// from inside (a stack or string-table shrink) cannot trigger an emergency
// collection in the middle of a traversal or a sweep.

#include "gc/gc.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/func.h"
#include "core/mem.h"
#include "core/state.h"
#include "core/string.h"
#include "core/table.h"
#include "core/tm.h"
#include "exec/do.h"

// Pacing constants.
#define GCSTEPSIZE    2400 // bytes of allocation between steps; slack of the work loop
#define GCSWEEPMAX    85   // elements (or buckets) swept per single step
#define GCSWEEPCOST   7    // work units charged per swept element
#define GCFINALIZENUM 4    // finalizers called after an ordinary step
#define STEPMULADJ    200  // gc_debt is divided by it before the step multiplier
#define PAUSEADJ      100  // the estimate is divided by it before the pause
#define MINSTEPMUL    40   // smallest step multiplier
#define GCWORKBYTES   64   // bytes of heap a full collection traverses per unit of interrupt work

#define STRSWEEPAHEAD 32 // buckets between a string-chain prefetch and its sweep

#if defined(__GNUC__)
#  define sweepprefetch(p) __builtin_prefetch(p)
#else
#  define sweepprefetch(p) ((void)(p))
#endif

// Cap of every pacing product and difference: 2^63 - 4.
static constexpr int64_t KOR_MAXBUDGET = INT64_MAX - 3;

// Colour bits and OLD are cleared when an object is made white; FINALIZED,
// SEPARATED, FIXED and bit 0x80 are kept.
#define MASKCOLORS static_cast<kor_byte>(~(bit2mask(BLACKBIT, OLDBIT) | WHITEBITS))

#define SWEEPPHASES (bitmask(GC_SWEEPSTRING) | bitmask(GC_SWEEPUDATA) | bitmask(GC_SWEEP))

// ---- saturating signed 64-bit arithmetic ---------------------------------

static int64_t clampbudget(int64_t x) {
  return x > KOR_MAXBUDGET ? KOR_MAXBUDGET : (x < -KOR_MAXBUDGET ? -KOR_MAXBUDGET : x);
}
static int64_t satmul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? -KOR_MAXBUDGET : KOR_MAXBUDGET;
  return clampbudget(r);
}
static int64_t satsub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? -KOR_MAXBUDGET : KOR_MAXBUDGET;
  return clampbudget(r);
}
static int64_t fromunsigned(size_t x) {
  return x > static_cast<size_t>(KOR_MAXBUDGET) ? KOR_MAXBUDGET : static_cast<int64_t>(x);
}

// ---- colours ---------------------------------------------------------------

static inline void makewhite(const GlobalState *g, GCObject *x) {
  x->marks = static_cast<kor_byte>((x->marks & MASKCOLORS) | korC_white(g));
}
static inline void white2gray(GCObject *x) { x->marks &= static_cast<kor_byte>(~WHITEBITS); }
static inline void black2gray(GCObject *x) { resetbit(x->marks, BLACKBIT); }

static inline bool isfinalized(const GCObject *x) { return testbit(x->marks, FINALIZEDBIT); }
static inline bool isseparated(const GCObject *x) { return testbit(x->marks, SEPARATED); }

// Holds gc_running at 0 across collector work; see the opening comment.
static inline kor_byte holdcollector(GlobalState *g) {
  kor_byte running = g->gc_running;
  g->gc_running = 0;
  return running;
}
static inline void releasecollector(GlobalState *g, kor_byte running) { g->gc_running = running; }

// Pushes o on a gray list through its own gray_link.
template <typename T> static inline void linkgclist(T *o, GCObject **list) {
  o->gray_link = *list;
  *list = obj2gco(o);
}

// The gray_link of a table (the only kind on the weak lists).
static inline GCObject *tablelink(GCObject *o) { return gco2t(o)->gray_link; }

static void reallymarkobject(GlobalState *g, GCObject *o);

template <typename T> static inline void markobject(GlobalState *g, T *t) {
  if (t != nullptr && iswhite(obj2gco(t))) reallymarkobject(g, obj2gco(t));
}
static inline void markvalue(GlobalState *g, const Value *o) {
  if (valiswhite(o)) reallymarkobject(g, gcvalue(o));
}

// ---- marking -----------------------------------------------------------------

// A node with a nil value whose key is a white object: the key becomes a dead
// key (not collectable), but the pointer stays so that a traversal in progress
// can still find its place. Only the tag is written: the chain link in the
// key's padding stays too.
static void removeentry(TableNode *n) {
  if (valiswhite(gkey(n))) setdeadvalue(gkey(n));
}

// Whether a key or value of a weak table goes away with this cycle. Strings are
// values, not references: they are never cleared, and are marked on the spot.
static bool iscleared(GlobalState *g, const Value *o) {
  if (!iscollectable(o)) return false;
  if (ttisstring(o)) {
    markobject(g, rawtsvalue(o));
    return false;
  }
  return iswhite(gcvalue(o));
}

static void reallymarkobject(GlobalState *g, GCObject *o) {
  white2gray(o);
  switch (o->tag) {
  case KOR_TSHORTSTR:
  case KOR_TLONGSTR: {
    gray2black(o);
    g->gc_traversed += sizestring(gco2ts(o)->length);
    break;
  }
  case KOR_TUSERDATA: {
    Userdata *u = gco2u(o);
    markobject(g, u->metatable);
    markobject(g, u->user_value);
    gray2black(o);
    g->gc_traversed += sizeudata(u->length);
    break;
  }
  case KOR_TUPVAL: {
    Upvalue *uv = gco2uv(o);
    if (uv->slot != nullptr) markvalue(g, uv->slot);
    // An open upvalue stays gray: its value lives on a stack that changes
    // without barriers, and is marked again in the atomic phase.
    if (!upisopen(uv)) {
      gray2black(o);
      g->gc_traversed += sizeof(Upvalue);
    }
    break;
  }
  case KOR_TKORCLOSURE:
    linkgclist(gco2lcl(o), &g->gray);
    break;
  case KOR_TCCLOSURE:
    linkgclist(gco2ccl(o), &g->gray);
    break;
  case KOR_TTABLE:
    linkgclist(gco2t(o), &g->gray);
    break;
  case KOR_TTHREAD:
    linkgclist(gco2th(o), &g->gray);
    break;
  case KOR_TPROTO:
    linkgclist(gco2p(o), &g->gray);
    break;
  default:
    kor_assert(0);
    break;
  }
}

static void markmt(GlobalState *g) {
  for (int i = 0; i < KOR_NUMTAGS; i++)
    markobject(g, g->type_metatables[i]);
}

// Objects waiting for their finalizer are kept alive, with everything they
// reach, until the finalizer has run. Only white ones are marked: one that is
// gray already sits on a gray list (a weak table always does), and linking it
// again would cut that list short. See the gray-list rule in gc.h.
static void markbeingfnz(GlobalState *g) {
  for (GCObject *o = g->to_finalize; o != nullptr; o = o->next)
    markobject(g, o);
}

// Values of open upvalues are on stacks, possibly of threads already judged
// dead; the gray (reachable) upvalues keep them alive.
static void remarkupvals(GlobalState *g) {
  Upvalue *head = &g->open_upvalue_head;
  for (Upvalue *uv = head->u.l.next_open; uv != head; uv = uv->u.l.next_open) {
    if (isgray(obj2gco(uv))) markvalue(g, uv->slot);
  }
}

static void restartcollection(GlobalState *g) {
  g->gray = g->gray_again = nullptr;
  g->weak_values = g->all_weak = g->ephemerons = nullptr;
  // The sweep made every survivor white but the objects waiting for their
  // finalizer, which are on no swept list and keep the colour of the last
  // cycle (gray ones on lists just emptied). Whiten them as the sweep would,
  // before anything is marked: one of them may also be a root (a basic type's
  // metatable) and must not be linked twice.
  for (GCObject *o = g->to_finalize; o != nullptr; o = o->next)
    makewhite(g, o);
  markobject(g, g->main_thread);
  markvalue(g, &g->registry);
  markmt(g);
  markbeingfnz(g);
}

// ---- traversal -------------------------------------------------------------------

static void traverseweakvalue(GlobalState *g, Table *h) {
  // The array part is not scanned here: any array part may hold values to clear.
  bool hasclears = h->array_size > 0;
  int size = sizenode(h);
  for (int i = 0; i < size; i++) {
    TableNode *n = gnode(h, i);
    if (ttisnil(gval(n))) {
      removeentry(n);
    } else {
      markvalue(g, gkey(n));
      if (!hasclears && iscleared(g, gval(n))) hasclears = true;
    }
  }
  linkgclist(h, hasclears ? &g->weak_values : &g->gray_again);
}

// Weak keys, strong values: a value is marked only once its key is. Returns
// whether anything was marked, so the atomic phase knows to iterate.
static bool traverseephemeron(GlobalState *g, Table *h) {
  bool marked = false;    // marked some value
  bool hasclears = false; // has entries with white keys
  bool prop = false;      // has white keys with white values: revisit
  for (int i = 0; i < h->array_size; i++) {
    if (valiswhite(&h->array[i])) {
      marked = true;
      reallymarkobject(g, gcvalue(&h->array[i]));
    }
  }
  int size = sizenode(h);
  for (int i = 0; i < size; i++) {
    TableNode *n = gnode(h, i);
    if (ttisnil(gval(n))) {
      removeentry(n);
    } else if (iscleared(g, gkey(n))) {
      hasclears = true;
      if (valiswhite(gval(n))) prop = true;
    } else if (valiswhite(gval(n))) {
      marked = true;
      reallymarkobject(g, gcvalue(gval(n)));
    }
  }
  if (prop)
    linkgclist(h, &g->ephemerons);
  else if (hasclears)
    linkgclist(h, &g->all_weak);
  else
    linkgclist(h, &g->gray_again);
  return marked;
}

static void traversestrongtable(GlobalState *g, Table *h) {
  for (int i = 0; i < h->array_size; i++)
    markvalue(g, &h->array[i]);
  int size = sizenode(h);
  for (int i = 0; i < size; i++) {
    TableNode *n = gnode(h, i);
    if (ttisnil(gval(n))) {
      removeentry(n);
    } else {
      markvalue(g, gkey(n));
      markvalue(g, gval(n));
    }
  }
}

static size_t traversetable(GlobalState *g, Table *h) {
  const Value *mode = gfasttm(g, h->metatable, TM_MODE);
  markobject(g, h->metatable);
  bool weakkey = false, weakvalue = false;
  if (mode != nullptr && ttisstring(mode)) {
    weakkey = std::strchr(svalue(mode), 'k') != nullptr;
    weakvalue = std::strchr(svalue(mode), 'v') != nullptr;
  }
  if (weakkey || weakvalue) {
    // A weak table must stay on a list until the atomic phase clears it.
    black2gray(obj2gco(h));
    if (!weakkey)
      traverseweakvalue(g, h);
    else if (!weakvalue)
      traverseephemeron(g, h);
    else
      linkgclist(h, &g->all_weak);
  } else {
    traversestrongtable(g, h);
  }
  return sizeof(Table) + sizeof(Value) * static_cast<size_t>(h->array_size) +
         sizeof(TableNode) * static_cast<size_t>(sizenode(h));
}

// Prototypes and closures may be caught half-built by a collection that runs
// while they are being filled in: absent names, sources, nested prototypes and
// upvalue slots are skipped.
static size_t traverseproto(GlobalState *g, Prototype *f) {
  // The cache must not keep its closure alive.
  if (f->cache != nullptr && iswhite(obj2gco(f->cache))) f->cache = nullptr;
  markobject(g, f->source);
  for (int i = 0; i < f->size_constants; i++)
    markvalue(g, &f->constants[i]);
  for (int i = 0; i < f->size_upvalues; i++)
    markobject(g, f->upvalue_descs[i].name);
  for (int i = 0; i < f->size_protos; i++)
    markobject(g, f->protos[i]);
  for (int i = 0; i < f->size_local_vars; i++)
    markobject(g, f->local_vars[i].name);
  return sizeof(Prototype) + sizeof(Instruction) * static_cast<size_t>(f->size_code) +
         sizeof(Prototype *) * static_cast<size_t>(f->size_protos) +
         sizeof(Value) * static_cast<size_t>(f->size_constants) +
         sizeof(int) * static_cast<size_t>(f->size_line_info) +
         sizeof(LocalVarInfo) * static_cast<size_t>(f->size_local_vars) +
         sizeof(UpvalueDesc) * static_cast<size_t>(f->size_upvalues);
}

static size_t traverseCclosure(GlobalState *g, CClosure *cl) {
  for (int i = 0; i < cl->upvalue_count; i++)
    markvalue(g, &cl->upvalues[i]);
  return sizeCclosure(cl->upvalue_count);
}

static size_t traverseLclosure(GlobalState *g, KorClosure *cl) {
  markobject(g, cl->proto);
  for (int i = 0; i < cl->upvalue_count; i++)
    markobject(g, cl->upvalues[i]);
  return sizeLclosure(cl->upvalue_count);
}

static size_t traversestack(GlobalState *g, kor_State *th) {
  StkId o = th->stack;
  if (o == nullptr) return 1; // stack not built yet
  for (; o < th->top; o++)
    markvalue(g, o);
  size_t nframes = 0;
  if (g->gc_state == GC_ATOMIC) {
    // Last traversal of the cycle: dead values above the top must not survive
    // to be seen by a later traversal.
    StkId lim = th->stack + th->stack_size;
    for (; o < lim; o++)
      setnilvalue(o);
  } else {
    for (CallFrame *ci = &th->base_frame; ci != th->frame && ci != nullptr; ci = ci->next)
      nframes++;
  }
  return sizeof(kor_State) + sizeof(Value) * static_cast<size_t>(th->stack_size) +
         sizeof(CallFrame) * nframes;
}

// Traverses the head of the gray list.
static void propagatemark(GlobalState *g) {
  GCObject *o = g->gray;
  kor_assert(isgray(o));
  gray2black(o);
  size_t size = 0;
  switch (o->tag) {
  case KOR_TTABLE: {
    Table *h = gco2t(o);
    g->gray = h->gray_link;
    size = traversetable(g, h);
    break;
  }
  case KOR_TKORCLOSURE: {
    KorClosure *cl = gco2lcl(o);
    g->gray = cl->gray_link;
    size = traverseLclosure(g, cl);
    break;
  }
  case KOR_TCCLOSURE: {
    CClosure *cl = gco2ccl(o);
    g->gray = cl->gray_link;
    size = traverseCclosure(g, cl);
    break;
  }
  case KOR_TTHREAD: {
    // A running thread's stack changes without barriers: it stays gray and is
    // always traversed again in the atomic phase.
    kor_State *th = gco2th(o);
    g->gray = th->gray_link;
    linkgclist(th, &g->gray_again);
    black2gray(o);
    size = traversestack(g, th);
    break;
  }
  case KOR_TPROTO: {
    Prototype *p = gco2p(o);
    g->gray = p->gray_link;
    size = traverseproto(g, p);
    break;
  }
  default:
    kor_assert(0);
    g->gray = nullptr;
    break;
  }
  g->gc_traversed += size;
}

static void propagateall(GlobalState *g) {
  while (g->gray != nullptr)
    propagatemark(g);
}

static void propagatelist(GlobalState *g, GCObject *l) {
  kor_assert(g->gray == nullptr);
  g->gray = l;
  propagateall(g);
}

// Traverses again everything that was kept gray: tables hit by the backward
// barrier, threads, weak tables, and what remarkupvals reached. The fully
// weak tables (and weak-key ones with nothing left to mark) are traversed
// again too: being gray, they get no barrier, so a metatable set, a mode
// changed or a value stored under a live key since their traversal is seen
// only here.
static void retraversegrays(GlobalState *g) {
  GCObject *weak = g->weak_values;
  GCObject *grayagain = g->gray_again;
  GCObject *ephemerons = g->ephemerons;
  GCObject *allweak = g->all_weak;
  g->weak_values = g->gray_again = g->ephemerons = g->all_weak = nullptr;
  propagateall(g);
  propagatelist(g, grayagain);
  propagatelist(g, weak);
  propagatelist(g, ephemerons);
  propagatelist(g, allweak);
}

// Marking a value of one ephemeron can make keys of another reachable: iterate
// until a whole pass over the ephemeron tables marks nothing.
static void convergeephemerons(GlobalState *g) {
  bool changed;
  do {
    GCObject *next = g->ephemerons;
    g->ephemerons = nullptr; // the tables relink themselves when traversed
    changed = false;
    GCObject *w;
    while ((w = next) != nullptr) {
      next = tablelink(w);
      if (traverseephemeron(g, gco2t(w))) {
        propagateall(g);
        changed = true;
      }
    }
  } while (changed);
}

// ---- clearing weak tables -------------------------------------------------------

// Removes entries with cleared keys from the tables of list l up to f.
static void clearkeys(GlobalState *g, GCObject *l, GCObject *f) {
  for (; l != f; l = tablelink(l)) {
    Table *h = gco2t(l);
    korE_chainchanged(g, h);
    int size = sizenode(h);
    for (int i = 0; i < size; i++) {
      TableNode *n = gnode(h, i);
      if (!ttisnil(gval(n)) && iscleared(g, gkey(n))) {
        setnilvalue(gval(n));
        removeentry(n);
      }
    }
  }
}

// Removes entries with cleared values from the tables of list l up to f.
static void clearvalues(GlobalState *g, GCObject *l, GCObject *f) {
  for (; l != f; l = tablelink(l)) {
    Table *h = gco2t(l);
    korE_chainchanged(g, h);
    for (int i = 0; i < h->array_size; i++) {
      Value *o = &h->array[i];
      if (iscleared(g, o)) setnilvalue(o);
    }
    int size = sizenode(h);
    for (int i = 0; i < size; i++) {
      TableNode *n = gnode(h, i);
      if (!ttisnil(gval(n)) && iscleared(g, gval(n))) {
        setnilvalue(gval(n));
        removeentry(n);
      }
    }
  }
}

// ---- barriers -----------------------------------------------------------------

void korC_barrier_(kor_State *L, GCObject *o, GCObject *v) {
  GlobalState *g = G(L);
  kor_assert(isblack(o) && iswhite(v) && !isdead(g, v) && !isdead(g, o));
  if (keepinvariant(g)) {
    reallymarkobject(g, v);
  } else {
    // Sweep phase: o is made white as the sweep would, so it needs no more
    // barriers in this cycle.
    makewhite(g, o);
  }
}

void korC_barrierback_(kor_State *L, GCObject *o) {
  GlobalState *g = G(L);
  kor_assert(isblack(o) && !isdead(g, o) && o->tag == KOR_TTABLE);
  black2gray(o);
  linkgclist(gco2t(o), &g->gray_again);
}

void korC_barrierproto_(kor_State *L, Prototype *p, Closure *c) {
  GlobalState *g = G(L);
  kor_assert(isblack(obj2gco(p)));
  if (p->cache == nullptr) {
    korC_objbarrier(L, p, c);
  } else {
    // The cache may change again and again: one traversal in the atomic phase
    // is cheaper than a barrier at every change.
    black2gray(obj2gco(p));
    linkgclist(p, &g->gray_again);
  }
}

void korC_checkupvalcolor(GlobalState *g, Upvalue *uv) {
  GCObject *o = obj2gco(uv);
  kor_assert(!isblack(o));
  // The upvalue moves to the head of all_objects, ahead of objects younger
  // than itself, where a generational sweep must not take it for the start of
  // the old generation.
  resetbit(o->marks, OLDBIT);
  if (isgray(o)) {
    if (keepinvariant(g)) {
      gray2black(o);
      markvalue(g, uv->slot);
    } else {
      makewhite(g, o);
    }
  }
}

// ---- object creation -------------------------------------------------------------

GCObject *korC_newobj(kor_State *L, int tt, size_t sz, GCObject **list, int offset) {
  GlobalState *g = G(L);
  // The allocator learns the basic type of the object through the old size.
  char *raw = static_cast<char *>(korM_realloc_(L, nullptr, static_cast<size_t>(tt & 0x0F), sz));
  GCObject *o = reinterpret_cast<GCObject *>(raw + offset);
  if (list == nullptr) list = &g->all_objects;
  o->marks = korC_white(g);
  o->tag = static_cast<kor_byte>(tt);
  o->next = *list;
  *list = o;
  return o;
}

// ---- sweeping -----------------------------------------------------------------------

static void freeobj(kor_State *L, GCObject *o) {
  switch (o->tag) {
  case KOR_TPROTO:
    korF_freeproto(L, gco2p(o));
    break;
  case KOR_TKORCLOSURE:
    korM_freemem(L, o, sizeLclosure(gco2lcl(o)->upvalue_count));
    break;
  case KOR_TCCLOSURE:
    korM_freemem(L, o, sizeCclosure(gco2ccl(o)->upvalue_count));
    break;
  case KOR_TUPVAL:
    korF_freeupval(L, gco2uv(o));
    break;
  case KOR_TTABLE:
    korH_free(L, gco2t(o));
    break;
  case KOR_TTHREAD:
    korE_freethread(L, gco2th(o));
    break;
  case KOR_TUSERDATA:
    korM_freemem(L, o, sizeudata(gco2u(o)->length));
    break;
  case KOR_TSHORTSTR:
    G(L)->strings.count--;
    korM_freemem(L, o, sizestring(gco2ts(o)->length));
    break;
  case KOR_TLONGSTR:
    korM_freemem(L, o, sizestring(gco2ts(o)->length));
    break;
  default:
    kor_assert(0);
    break;
  }
}

// Sweeps at most count elements from position p: frees dead objects and
// prepares the marks of survivors for the next cycle. Returns the position to
// continue from, or null when the list is finished. With fullsweep, a
// generational sweep does not stop at the old generation.
static GCObject **sweepcore(kor_State *L, GCObject **p, size_t count, bool fullsweep);

static GCObject **sweeplist(kor_State *L, GCObject **p, size_t count) {
  return sweepcore(L, p, count, false);
}
static void sweepwholelist(kor_State *L, GCObject **p) { sweeplist(L, p, SIZE_MAX); }

static void sweepthread(kor_State *L, kor_State *L1) {
  if (L1->stack == nullptr) return; // stack not built yet
  // Open upvalues are kept in slot order, not age order, so their list is
  // always swept to the end.
  sweepcore(L, &L1->open_upvalues, SIZE_MAX, true);
  korE_freeCI(L1);
  // An emergency collection must leave every stack where it is.
  if (G(L)->gc_kind != GC_EMERGENCY) korD_shrinkstack(L1);
}

static GCObject **sweepcore(kor_State *L, GCObject **p, size_t count, bool fullsweep) {
  GlobalState *g = G(L);
  int ow = otherwhite(g);
  int toclear, toset, tostop;
  if (g->gc_kind == GC_GENERATIONAL) {
    // Survivors keep their colour and join the old generation; objects are
    // linked newest first, so the first old one ends the young part.
    toclear = 0xFF;
    toset = bitmask(OLDBIT);
    tostop = fullsweep ? 0 : bitmask(OLDBIT);
  } else {
    toclear = MASKCOLORS;
    toset = korC_white(g);
    tostop = 0;
  }
  while (*p != nullptr && count-- > 0) {
    GCObject *curr = *p;
    // The list is in allocation order, not address order: start fetching the
    // next object while this one is freed or recoloured.
    sweepprefetch(curr->next);
    int marked = curr->marks;
    if (isdeadm(ow, marked)) {
      // Unlink before freeing: freeing a thread links its surviving upvalues
      // at the head of all_objects.
      *p = curr->next;
      freeobj(L, curr);
    } else {
      if (testbits(static_cast<kor_byte>(marked), tostop)) return nullptr;
      if (curr->tag == KOR_TTHREAD) sweepthread(L, gco2th(curr));
      curr->marks = static_cast<kor_byte>((marked & toclear) | toset);
      p = &curr->next;
    }
  }
  return (*p == nullptr) ? nullptr : p;
}

// Sweeps from p until the element there is alive, so that a cursor never rests
// on an object about to be freed. Returns the new position (null: finished) and
// adds the number of elements swept to *n.
static GCObject **sweeptolive(kor_State *L, GCObject **p, int *n) {
  GCObject **old = p;
  int i = 0;
  do {
    i++;
    p = sweeplist(L, p, 1);
  } while (p == old);
  if (n != nullptr) *n += i;
  return p;
}

// ---- finalizers --------------------------------------------------------------------

static void checkSizes(kor_State *L) {
  GlobalState *g = G(L);
  if (g->gc_kind == GC_EMERGENCY) return; // sizes stay put in an emergency
  int hs = g->strings.size / 2;
  if (g->strings.count < static_cast<uint32_t>(hs)) korS_resize(L, hs);
  korZ_freebuffer(L, &g->concat_buffer);
}

// Moves the first object of to_finalize back to all_objects.
static GCObject *udata2finalize(GlobalState *g) {
  GCObject *o = g->to_finalize;
  kor_assert(isfinalized(o));
  g->to_finalize = o->next;
  o->next = g->all_objects;
  g->all_objects = o;
  resetbit(o->marks, SEPARATED);
  kor_assert(!isold(o));
  if (!keepinvariant(g)) makewhite(g, o); // as the sweep would
  return o;
}

static void dothecall(kor_State *L, void *) { korD_call(L, L->top - 2, 0, 0); }

// Calls the finalizer of the first object of to_finalize. With propagate set,
// an error is raised in whatever code ran the step.
static void GCTM(kor_State *L, bool propagate) {
  GlobalState *g = G(L);
  // An interrupted universe runs no script code: finalizers wait until the
  // host's outermost protected call has returned. Those of kor_close run, a
  // C finalizer to its end and a Kor one up to its first instruction, which
  // raises the interrupt again.
  if (g->interrupted && propagate) return;
  Value v;
  setgcovalue(L, &v, udata2finalize(g));
  const Value *tm = korT_gettmbyobj(L, &v, TM_GC);
  if (tm == nullptr || !ttisfunction(tm)) return; // the metatable may have changed
  kor_byte oldah = L->allow_hook;
  kor_byte running = g->gc_running;
  // No hooks and no collector steps inside a finalizer.
  L->allow_hook = 0;
  g->gc_running = 0;
  // The call's frame gets its stack room from korD_call; the two slots pushed
  // here are within the extra slots every check point leaves above the top.
  setobj(L, L->top, tm);
  setobj(L, L->top + 1, &v);
  L->top += 2;
  int status = korD_pcall(L, dothecall, nullptr, savestack(L, L->top - 2), 0);
  L->allow_hook = oldah;
  g->gc_running = running;
  if (status != KOR_OK) {
    if (!propagate) {
      L->top--; // drop the ignored error object
      return;
    }
    // KOR_ERRINTR passes on as it is.
    if (status == KOR_ERRRUN) {
      const char *msg = ttisstring(L->top - 1) ? svalue(L->top - 1) : "no message";
      korO_pushfstring(L, "error in __gc metamethod (%s)", msg);
      status = KOR_ERRGCMM;
    }
    korD_throw(L, status);
  }
}

static void callallpendingfinalizers(kor_State *L, bool propagate) {
  GlobalState *g = G(L);
  while (g->to_finalize != nullptr && !(g->interrupted && propagate)) {
    resetbit(g->to_finalize->marks, OLDBIT);
    GCTM(L, propagate);
  }
}

// Moves the unreachable (white) objects of finalizable, or all of them, to the
// end of to_finalize, keeping their order.
static void separatetobefnz(kor_State *L, bool all) {
  GlobalState *g = G(L);
  GCObject **p = &g->finalizable;
  GCObject **lastnext = &g->to_finalize;
  while (*lastnext != nullptr)
    lastnext = &(*lastnext)->next;
  GCObject *curr;
  while ((curr = *p) != nullptr) {
    kor_assert(!isfinalized(curr) && isseparated(curr));
    if (!(iswhite(curr) || all)) {
      p = &curr->next;
    } else {
      l_setbit(curr->marks, FINALIZEDBIT);
      *p = curr->next;
      curr->next = *lastnext;
      *lastnext = curr;
      lastnext = &curr->next;
    }
  }
}

void korC_checkfinalizer(kor_State *L, GCObject *o, Table *mt) {
  GlobalState *g = G(L);
  if (isseparated(o) || isfinalized(o) || gfasttm(g, mt, TM_GC) == nullptr) return;
  // The sweep must not follow o's link into the finalizable list: when the
  // cursor is o's own link field, move it on to a live successor first.
  if (g->sweep_cursor == &o->next) {
    kor_byte running = holdcollector(g);
    g->sweep_cursor = sweeptolive(L, g->sweep_cursor, nullptr);
    releasecollector(g, running);
  }
  GCObject **p = &g->all_objects;
  while (*p != nullptr && *p != o)
    p = &(*p)->next;
  if (*p == nullptr) return; // not on all_objects: nothing to move
  *p = o->next;
  o->next = g->finalizable;
  g->finalizable = o;
  l_setbit(o->marks, SEPARATED);
  if (!keepinvariant(g))
    makewhite(g, o); // as the sweep would
  else
    resetbit(o->marks, OLDBIT); // it moves ahead of younger objects
}

// ---- invariant check ------------------------------------------------------------------

#ifdef KOR_GC_VERIFY
[[noreturn]] static void verifyfail(const GCObject *o, const GCObject *v, const char *what) {
  std::fprintf(stderr,
               "kor: collector invariant broken: black object %p (tag 0x%02x) points "
               "through its %s to white object %p (tag 0x%02x)\n",
               static_cast<const void *>(o), o->tag, what, static_cast<const void *>(v), v->tag);
  std::abort();
}
static void verifyref(const GCObject *o, const GCObject *v, const char *what) {
  if (v != nullptr && iswhite(v)) verifyfail(o, v, what);
}
static void verifyvalue(const GCObject *o, const Value *v, const char *what) {
  if (iscollectable(v)) verifyref(o, gcvalue(v), what);
}

static void verifyobject(GCObject *o) {
  if (!isblack(o)) return;
  switch (o->tag) {
  case KOR_TTABLE: {
    Table *h = gco2t(o);
    verifyref(o, obj2gco(h->metatable), "metatable");
    for (int i = 0; i < h->array_size; i++)
      verifyvalue(o, &h->array[i], "array part");
    int size = sizenode(h);
    for (int i = 0; i < size; i++) {
      TableNode *n = gnode(h, i);
      if (ttisnil(gval(n))) continue;
      verifyvalue(o, gkey(n), "key");
      verifyvalue(o, gval(n), "value");
    }
    break;
  }
  case KOR_TUSERDATA: {
    Userdata *u = gco2u(o);
    verifyref(o, obj2gco(u->metatable), "metatable");
    verifyref(o, obj2gco(u->user_value), "user value");
    break;
  }
  case KOR_TUPVAL: {
    Upvalue *uv = gco2uv(o);
    if (uv->slot != nullptr) verifyvalue(o, uv->slot, "value");
    break;
  }
  case KOR_TKORCLOSURE: {
    KorClosure *cl = gco2lcl(o);
    verifyref(o, obj2gco(cl->proto), "prototype");
    for (int i = 0; i < cl->upvalue_count; i++)
      verifyref(o, obj2gco(cl->upvalues[i]), "upvalue");
    break;
  }
  case KOR_TCCLOSURE: {
    CClosure *cl = gco2ccl(o);
    for (int i = 0; i < cl->upvalue_count; i++)
      verifyvalue(o, &cl->upvalues[i], "upvalue");
    break;
  }
  case KOR_TPROTO: {
    Prototype *f = gco2p(o);
    verifyref(o, obj2gco(f->cache), "closure cache");
    verifyref(o, obj2gco(f->source), "source");
    for (int i = 0; i < f->size_constants; i++)
      verifyvalue(o, &f->constants[i], "constant");
    for (int i = 0; i < f->size_upvalues; i++)
      verifyref(o, obj2gco(f->upvalue_descs[i].name), "upvalue name");
    for (int i = 0; i < f->size_protos; i++)
      verifyref(o, obj2gco(f->protos[i]), "prototype");
    for (int i = 0; i < f->size_local_vars; i++)
      verifyref(o, obj2gco(f->local_vars[i].name), "local name");
    break;
  }
  default:
    break; // strings hold no references; threads are never black
  }
}

static void verifylist(GCObject *l) {
  for (; l != nullptr; l = l->next)
    verifyobject(l);
}

// Right after the atomic phase every reachable object is black (or gray, for
// the ones kept on lists) and the white has flipped: a black object pointing
// to any white object is a missing barrier or a traversal fault. At the start
// of a minor collection the white objects are the young ones, and the same
// check is the generational rule: an old object that points to a young one
// must be gray, on a list that re-examines it.
static void verifyinvariant(GlobalState *g) {
  verifylist(g->all_objects);
  verifylist(g->finalizable);
  verifylist(g->to_finalize);
}

// The gray-list rule (see gc.h): while marking, an object with a gray_link is
// gray exactly when it is on one of the five gray lists, and then on one only.
// Bit 0x80 of the marks, which the collector never uses, tags the objects seen
// on a list while the object lists are checked against them.
#  define LISTEDBIT 7

[[noreturn]] static void listfail(const GCObject *o, const char *list, const char *rule) {
  std::fprintf(stderr,
               "kor: collector invariant broken: %s (object %p, tag 0x%02x, marks 0x%02x, "
               "list %s)\n",
               rule, static_cast<const void *>(o), o->tag, o->marks, list);
  std::abort();
}

// The gray_link of o, or null for the kinds that never sit on a gray list.
static GCObject **graylinkfield(GCObject *o) {
  switch (o->tag) {
  case KOR_TTABLE:
    return &gco2t(o)->gray_link;
  case KOR_TKORCLOSURE:
    return &gco2lcl(o)->gray_link;
  case KOR_TCCLOSURE:
    return &gco2ccl(o)->gray_link;
  case KOR_TTHREAD:
    return &gco2th(o)->gray_link;
  case KOR_TPROTO:
    return &gco2p(o)->gray_link;
  default:
    return nullptr;
  }
}

static void verifygraylist(GCObject *l, const char *name, bool tablesonly) {
  for (; l != nullptr; l = *graylinkfield(l)) {
    if (graylinkfield(l) == nullptr)
      listfail(l, name, "an object of a kind without a gray link is on a gray list");
    if (tablesonly && l->tag != KOR_TTABLE)
      listfail(l, name, "a weak list holds an object that is not a table");
    if (iswhite(l)) listfail(l, name, "a white object is on a gray list");
    if (isblack(l)) listfail(l, name, "a black object is on a gray list");
    if (testbit(l->marks, LISTEDBIT))
      listfail(l, name, "an object is on two gray lists, or a gray list loops back on itself");
    l_setbit(l->marks, LISTEDBIT);
  }
}

static void verifylisted(GCObject *o, const char *where) {
  if (graylinkfield(o) != nullptr && isgray(o) && !testbit(o->marks, LISTEDBIT))
    listfail(o, where, "a gray object is on no gray list (a list was cut short)");
  resetbit(o->marks, LISTEDBIT);
}

static void verifygraylists(GlobalState *g) {
  verifygraylist(g->gray, "gray", false);
  verifygraylist(g->gray_again, "gray_again", false);
  verifygraylist(g->weak_values, "weak_values", true);
  verifygraylist(g->all_weak, "all_weak", true);
  verifygraylist(g->ephemerons, "ephemerons", true);
  for (GCObject *o = g->all_objects; o != nullptr; o = o->next)
    verifylisted(o, "all_objects");
  for (GCObject *o = g->finalizable; o != nullptr; o = o->next)
    verifylisted(o, "finalizable");
  for (GCObject *o = g->to_finalize; o != nullptr; o = o->next)
    verifylisted(o, "to_finalize");
  verifylisted(obj2gco(g->main_thread), "main thread");
}
#endif

// ---- the atomic phase ---------------------------------------------------------------

static size_t atomic(kor_State *L) {
  GlobalState *g = G(L);
  // Unsigned arithmetic that wraps: the sum of the counted slices is the work.
  size_t work = 0 - g->gc_traversed;
  kor_assert(!iswhite(obj2gco(g->main_thread)));
  markobject(g, L);
  // The API may have changed the registry and the basic-type metatables.
  markvalue(g, &g->registry);
  markmt(g);
  remarkupvals(g);
  propagateall(g);
  work += g->gc_traversed; // the re-traversal below is not counted
  retraversegrays(g);
  work -= g->gc_traversed;
  convergeephemerons(g);
  // Everything strongly reachable is marked. Weak values are cleared before
  // resurrection, so an entry pointing at an object about to be finalized goes
  // away now.
  clearvalues(g, g->weak_values, nullptr);
  clearvalues(g, g->all_weak, nullptr);
  GCObject *origweak = g->weak_values;
  GCObject *origall = g->all_weak;
  work += g->gc_traversed; // objects being finalized are not counted
  separatetobefnz(L, false);
  markbeingfnz(g);
  propagateall(g);
#ifdef KOR_GC_VERIFY
  // Before the weak lists are walked for clearing: a list that loops would
  // hang the walk, not fail it.
  verifygraylists(g);
#endif
  work -= g->gc_traversed;
  convergeephemerons(g);
  // Resurrected objects are marked: now keys can be cleared.
  clearkeys(g, g->ephemerons, nullptr);
  clearkeys(g, g->all_weak, nullptr);
  // Values of the weak tables reached only through resurrected objects.
  clearvalues(g, g->weak_values, origweak);
  clearvalues(g, g->all_weak, origall);
  g->current_white = static_cast<kor_byte>(otherwhite(g));
  work += g->gc_traversed;
#ifdef KOR_GC_VERIFY
  verifygraylists(g);
  verifyinvariant(g);
#endif
  return work;
}

// ---- the phase machine -----------------------------------------------------------------

static int entersweep(kor_State *L) {
  GlobalState *g = G(L);
  kor_byte running = holdcollector(g);
  int n = 0;
  g->gc_state = GC_SWEEPSTRING;
  g->sweep_string_pos = 0;
  g->sweep_fin_cursor = sweeptolive(L, &g->finalizable, &n);
  g->sweep_cursor = sweeptolive(L, &g->all_objects, &n);
  releasecollector(g, running);
  return n;
}

static size_t dosinglestep(kor_State *L) {
  GlobalState *g = G(L);
  switch (g->gc_state) {
  case GC_PAUSE: {
    g->gc_traversed = static_cast<size_t>(g->strings.size) * sizeof(GCObject *);
    restartcollection(g);
    g->gc_state = GC_PROPAGATE;
    return g->gc_traversed;
  }
  case GC_PROPAGATE: {
    if (g->gray != nullptr) {
      size_t oldtrav = g->gc_traversed;
      propagatemark(g);
      return g->gc_traversed - oldtrav;
    }
    g->gc_state = GC_ATOMIC;
    g->gc_estimate = g->gc_traversed;
    size_t work = atomic(L);
    g->gc_estimate += work;
    int swept = entersweep(L);
    return work + static_cast<size_t>(swept) * GCSWEEPCOST;
  }
  case GC_SWEEPSTRING: {
    int i = 0;
    // After an incremental sweep each chain is in the cache, so its tag can
    // drop the bits of the strings just freed. A generational sweep stops at
    // the old strings and does not walk them only for that: its tags keep the
    // stale bits, which costs a needless chain walk now and then, never a miss.
    bool retag = g->gc_kind != GC_GENERATIONAL;
    StringTable *tb = &g->strings;
    for (; i < GCSWEEPMAX && g->sweep_string_pos + i < tb->size; i++) {
      int b = g->sweep_string_pos + i;
      // Neighbouring buckets hold strings from anywhere in the heap: fetch a
      // chain head a few buckets ahead so that its miss overlaps this work.
      if (b + STRSWEEPAHEAD < tb->size) sweepprefetch(tb->buckets[b + STRSWEEPAHEAD]);
      sweepwholelist(L, &tb->buckets[b]);
      if (retag) korS_retag(tb, b);
    }
    g->sweep_string_pos += i;
    if (g->sweep_string_pos >= g->strings.size) g->gc_state = GC_SWEEPUDATA;
    return static_cast<size_t>(i) * GCSWEEPCOST;
  }
  case GC_SWEEPUDATA: {
    if (g->sweep_fin_cursor != nullptr) {
      g->sweep_fin_cursor = sweeplist(L, g->sweep_fin_cursor, GCSWEEPMAX);
      return GCSWEEPMAX * GCSWEEPCOST;
    }
    g->gc_state = GC_SWEEP;
    return 0;
  }
  case GC_SWEEP: {
    if (g->sweep_cursor != nullptr) {
      g->sweep_cursor = sweeplist(L, g->sweep_cursor, GCSWEEPMAX);
      return GCSWEEPMAX * GCSWEEPCOST;
    }
    // The main thread is on no list: sweep it by itself.
    GCObject *mt = obj2gco(g->main_thread);
    sweeplist(L, &mt, 1);
    checkSizes(L);
    g->gc_state = GC_PAUSE;
    return GCSWEEPCOST;
  }
  default:
    kor_assert(0);
    return 0;
  }
}

static size_t singlestep(kor_State *L) {
  GlobalState *g = G(L);
  kor_byte running = holdcollector(g);
  size_t work = dosinglestep(L);
  releasecollector(g, running);
  return work;
}

void korC_runtilstate(kor_State *L, int statesmask) {
  GlobalState *g = G(L);
  while ((statesmask & bitmask(g->gc_state)) == 0)
    singlestep(L);
}

// Sets the debt so that the next cycle starts when memory in use reaches the
// estimate times gc_pause percent.
static void setpause(GlobalState *g, size_t estimate) {
  int64_t e = fromunsigned(estimate / PAUSEADJ);
  if (e == 0) e = 1;
  int64_t pause = g->gc_pause < 0 ? 0 : g->gc_pause;
  int64_t threshold = satmul(e, pause);
  korE_setdebt(g, static_cast<ptrdiff_t>(satsub(fromunsigned(gettotalbytes(g)), threshold)));
}

static void generationalcollection(kor_State *L) {
  GlobalState *g = G(L);
  kor_assert(g->gc_state == GC_PROPAGATE);
  size_t work;
  if (g->gc_estimate == 0) { // a major collection is due
    korC_fullgc(L, 0);
    g->gc_estimate = gettotalbytes(g);
    work = g->gc_estimate; // a major collection traverses everything alive
  } else {
    size_t estimate = g->gc_estimate;
#ifdef KOR_GC_VERIFY
    verifygraylists(g);
    verifyinvariant(g);
#endif
    size_t traversed = g->gc_traversed;
    korC_runtilstate(L, bitmask(GC_PAUSE)); // a complete minor cycle
    work = g->gc_traversed - traversed;
    // Back to marking without a restart: survivors keep their colour, so only
    // young objects and objects hit by barriers are traversed next time.
    g->gc_state = GC_PROPAGATE;
#ifdef KOR_GC_VERIFY
    verifygraylists(g);
#endif
    int64_t majorinc = g->gc_major_inc < 0 ? 0 : g->gc_major_inc;
    int64_t limit = satmul(fromunsigned(estimate / PAUSEADJ), majorinc);
    if (fromunsigned(gettotalbytes(g)) > limit)
      g->gc_estimate = 0; // memory grew too much: the next collection is major
    else
      g->gc_estimate = estimate;
  }
  setpause(g, gettotalbytes(g));
  // A collection is paid for by allocation: the next one waits until at
  // least as many bytes are allocated as this one traversed. Every collection
  // re-traverses all threads and weak tables, so with a pause of 100 or less,
  // which would run one at each check point, a deep recursion would otherwise
  // cost the square of its depth. At the default pause the pause decides,
  // unless the traversal outweighs the heap (a stack far deeper than its data).
  int64_t paid = -fromunsigned(work);
  if (g->gc_debt > paid) korE_setdebt(g, static_cast<ptrdiff_t>(paid));
  kor_assert(g->gc_state == GC_PROPAGATE);
}

static void incstep(kor_State *L) {
  GlobalState *g = G(L);
  int64_t stepmul = g->gc_stepmul < MINSTEPMUL ? MINSTEPMUL : g->gc_stepmul;
  // Debt in bytes becomes a budget in work units.
  int64_t budget = satmul(static_cast<int64_t>(g->gc_debt) / STEPMULADJ + 1, stepmul);
  do {
    budget = satsub(budget, fromunsigned(singlestep(L)));
  } while (budget > -GCSTEPSIZE && g->gc_state != GC_PAUSE);
  if (g->gc_state == GC_PAUSE)
    setpause(g, g->gc_estimate);
  else
    korE_setdebt(g, static_cast<ptrdiff_t>(satmul(budget / stepmul, STEPMULADJ)));
}

void korC_forcestep(kor_State *L) {
  GlobalState *g = G(L);
  if (g->gc_kind == GC_GENERATIONAL)
    generationalcollection(L);
  else
    incstep(L);
  // A few finalizers, or all of them at the end of a cycle.
  for (int i = 0; g->to_finalize != nullptr && !g->interrupted &&
                  (i < GCFINALIZENUM || g->gc_state == GC_PAUSE);
       i++)
    GCTM(L, true);
}

void korC_step(kor_State *L) {
  GlobalState *g = G(L);
  if (g->gc_running)
    korC_forcestep(L);
  else
    korE_setdebt(g, -GCSTEPSIZE); // not before another step's worth of allocation
}

void korC_fullgc(kor_State *L, int isemergency) {
  GlobalState *g = G(L);
  // Never nest a collection inside an emergency collection.
  if (g->gc_kind == GC_EMERGENCY) return;
  // A full collection traverses the whole heap: work for the interrupt,
  // counted before anything changes (an emergency one is counted by the
  // allocation that failed).
  if (!isemergency) korD_poll(L, korC_collectionwork(g));
  // Pending finalizers run first, while the mode is still the one they may
  // see or change; their errors leave the universe as it was.
  if (!isemergency) callallpendingfinalizers(L, true);
  int origkind = g->gc_kind;
  g->gc_kind = isemergency ? GC_EMERGENCY : GC_NORMAL;
  if (keepinvariant(g)) {
    // Black objects may exist: sweep everything back to white. The white has
    // not flipped, so nothing dies here.
    entersweep(L);
  }
  korC_runtilstate(L, bitmask(GC_PAUSE));  // finish any sweep
  korC_runtilstate(L, ~bitmask(GC_PAUSE)); // start a new cycle
  korC_runtilstate(L, bitmask(GC_PAUSE));  // and run it to the end
  if (origkind == GC_GENERATIONAL) korC_runtilstate(L, bitmask(GC_PROPAGATE));
  g->gc_kind = static_cast<kor_byte>(origkind);
  setpause(g, gettotalbytes(g));
  if (!isemergency) {
    g->emergency_wait = 0; // what the heap holds is known afresh
    callallpendingfinalizers(L, true);
  }
}

int korC_collectionwork(const GlobalState *g) {
  const size_t units = gettotalbytes(g) / GCWORKBYTES;
  return units > INT_MAX ? INT_MAX : static_cast<int>(units);
}

void korC_changemode(kor_State *L, int mode) {
  GlobalState *g = G(L);
  if (mode != GC_GENERATIONAL) mode = GC_NORMAL;
  if (mode == g->gc_kind) return;
  if (mode == GC_GENERATIONAL) {
    korC_runtilstate(L, bitmask(GC_PROPAGATE)); // gray lists consistent
    g->gc_estimate = gettotalbytes(g);
    g->gc_kind = GC_GENERATIONAL;
  } else {
    // Sweep every object back to white; the white has not flipped, so nothing
    // dies here.
    g->gc_kind = GC_NORMAL;
    entersweep(L);
    korC_runtilstate(L, ~SWEEPPHASES);
  }
}

void korC_freeallobjects(kor_State *L) {
  GlobalState *g = G(L);
  separatetobefnz(L, true);
  callallpendingfinalizers(L, false);
  // Both whites and no FIXED: every object, fixed ones included, is dead now.
  g->current_white = static_cast<kor_byte>(WHITEBITS);
  g->gc_kind = GC_NORMAL;
  sweepwholelist(L, &g->finalizable); // finalizers may have made new ones
  sweepwholelist(L, &g->all_objects);
  for (int i = 0; i < g->strings.size; i++)
    sweepwholelist(L, &g->strings.buckets[i]);
  kor_assert(g->strings.count == 0);
}
