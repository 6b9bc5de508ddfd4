// state.cpp -- creation and destruction of universes and threads, the frame
// list of a thread.
//
// The main thread and its GlobalState share one allocation (the thread
// first), so handing that block back frees both. Every other thread is an
// object of its own.

#include "core/state.h"

#include <ctime>

#include "compiler/lex.h"
#include "core/func.h"
#include "core/mem.h"
#include "core/string.h"
#include "core/table.h"
#include "core/tm.h"
#include "exec/do.h"
#include "gc/gc.h"

#define KOR_GCPAUSE    200 // percent
#define KOR_GCMAJORINC 200 // percent
#define KOR_GCSTEPMUL  200 // percent: collect twice as fast as allocation

// Initial number of string-table buckets.
#define KOR_MINSTRTABSIZE 32

struct MainBlock {
  kor_State l;
  GlobalState g;
};

static inline MainBlock *frommainthread(kor_State *L) { return reinterpret_cast<MainBlock *>(L); }

// Mixes addresses (which vary with address-space randomisation) and the time,
// so string hashes differ between runs and between universes.
static unsigned int makeseed(kor_State *L) {
  char buff[4 * sizeof(uint64_t)];
  unsigned int h = static_cast<unsigned int>(std::time(nullptr));
  size_t p = 0;
  auto addbuff = [&](uint64_t v) {
    std::memcpy(buff + p, &v, sizeof v);
    p += sizeof v;
  };
  addbuff(reinterpret_cast<uintptr_t>(L));                // heap
  addbuff(reinterpret_cast<uintptr_t>(&h));               // stack
  addbuff(reinterpret_cast<uintptr_t>(&korO_nilobject_)); // static data
  addbuff(reinterpret_cast<uintptr_t>(&kor_newstate));    // code
  return korS_hash(buff, p, h);
}

void korE_setdebt(GlobalState *g, ptrdiff_t debt) {
  g->total_bytes -= static_cast<size_t>(debt) - static_cast<size_t>(g->gc_debt);
  g->gc_debt = debt;
}

CallFrame *korE_extendCI(kor_State *L) {
  CallFrame *ci = korM_new<CallFrame>(L);
  L->frame->next = ci;
  ci->previous = L->frame;
  ci->next = nullptr;
  return ci;
}

void korE_freeCI(kor_State *L) {
  CallFrame *ci = L->frame;
  CallFrame *next = ci->next;
  ci->next = nullptr;
  while ((ci = next) != nullptr) {
    next = ci->next;
    korM_free(L, ci);
  }
}

// Allocation failures are raised in L, the thread doing the work.
static void stack_init(kor_State *L1, kor_State *L) {
  L1->stack = korM_newvector<Value>(L, BASIC_STACK_SIZE);
  L1->stack_size = BASIC_STACK_SIZE;
  for (int i = 0; i < BASIC_STACK_SIZE; i++)
    setnilvalue(L1->stack + i);
  L1->top = L1->stack;
  L1->stack_last = L1->stack + L1->stack_size - KOR_EXTRASTACK;
  CallFrame *ci = &L1->base_frame;
  ci->next = ci->previous = nullptr;
  ci->status_bits = 0;
  ci->func = L1->top;
  setnilvalue(L1->top++); // the "function" slot of the base frame
  ci->top = L1->top + KOR_MINSTACK;
  L1->frame = ci;
}

static void freestack(kor_State *L) {
  if (L->stack == nullptr) return; // never built
  L->frame = &L->base_frame;
  korE_freeCI(L);
  korM_freearray(L, L->stack, static_cast<size_t>(L->stack_size));
}

static void init_registry(kor_State *L, GlobalState *g) {
  Table *registry = korH_new(L);
  sethvalue(L, &g->registry, registry);
  korH_resize(L, registry, KOR_RIDX_LAST, 0);
  Value v;
  setthvalue(L, &v, L);
  korH_setint(L, registry, KOR_RIDX_MAINTHREAD, &v);
  sethvalue(L, &v, korH_new(L));
  korH_setint(L, registry, KOR_RIDX_GLOBALS, &v);
}

static void f_koropen(kor_State *L, void *) {
  GlobalState *g = G(L);
  stack_init(L, L);
  init_registry(L, g);
  korS_resize(L, KOR_MINSTRTABSIZE);
  korT_init(L);
  korX_init(L);
  // Made now so that reporting a memory error never needs memory.
  g->memory_error_message = korS_newliteral(L, "not enough memory");
  l_setbit(g->memory_error_message->marks, FIXEDBIT);
  g->interrupt_message = korS_newliteral(L, "interrupted by host");
  l_setbit(g->interrupt_message->marks, FIXEDBIT);
  g->gc_running = 1;
  // The core's one static version number: hosts compare its address.
  g->version = kor_version(nullptr);
}

static void preinit_state(kor_State *L, GlobalState *g) {
  L->global = g;
  L->stack = nullptr;
  L->frame = nullptr;
  L->stack_size = 0;
  L->top = nullptr;
  L->stack_last = nullptr;
  L->old_pc = nullptr;
  L->recovery = nullptr;
  L->c_calls = 0;
  L->hook = nullptr;
  L->hook_mask = 0;
  L->trap = 0;
  L->base_hook_count = 0;
  L->allow_hook = 1;
  L->hook_count = L->base_hook_count;
  L->open_upvalues = nullptr;
  L->gray_link = nullptr;
  L->nonyield_calls = 1; // not yieldable until a resume makes it so
  L->status = KOR_OK;
  L->error_handler = 0;
}

// Frees everything of a universe, also one whose opening failed half way.
static void close_state(kor_State *L) {
  GlobalState *g = G(L);
  korF_close(L, L->stack);
  korC_freeallobjects(L);
  korS_freetable(L);
  korZ_freebuffer(L, &g->concat_buffer);
  freestack(L);
  (*g->alloc)(g->alloc_ud, frommainthread(L), sizeof(MainBlock), 0);
}

kor_State *kor_newthread(kor_State *L) {
  korC_checkGC(L);
  kor_State *L1 = gco2th(korC_newobj(L, KOR_TTHREAD, sizeof(kor_State), nullptr, 0));
  setthvalue(L, L->top, L1);
  L->top++;
  preinit_state(L1, G(L));
  L1->hook_mask = L->hook_mask;
  L1->base_hook_count = L->base_hook_count;
  L1->hook = L->hook;
  L1->hook_count = L1->base_hook_count;
  L1->trap = L->trap;
  stack_init(L1, L);
  return L1;
}

void korE_freethread(kor_State *L, kor_State *L1) {
  // Another OS thread's kor_setinterrupt may be setting L1's trap bit; it
  // holds L1 here only for those few instructions. The fence orders the
  // (relaxed) stores that made L1 stop running before the read of the name.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  while (G(L)->interrupt_marking.load() == L1) {
  }
  korF_close(L1, L1->stack);
  freestack(L1);
  korM_free(L, L1);
}

kor_State *kor_newstate(kor_Alloc f, void *ud) {
  void *block = (*f)(ud, nullptr, KOR_TTHREAD, sizeof(MainBlock));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, sizeof(MainBlock));
  MainBlock *l = static_cast<MainBlock *>(block);
  kor_State *L = &l->l;
  GlobalState *g = &l->g;
  L->next = nullptr;
  L->tag = KOR_TTHREAD;
  g->current_white = static_cast<kor_byte>(bit2mask(WHITE0BIT, FIXEDBIT));
  L->marks = korC_white(g);
  g->gc_kind = GC_NORMAL;
  preinit_state(L, g);
  g->alloc = f;
  g->alloc_ud = ud;
  g->main_thread = L;
  g->seed = makeseed(L);
  g->open_upvalue_head.u.l.prev = &g->open_upvalue_head;
  g->open_upvalue_head.u.l.next_open = &g->open_upvalue_head;
  g->gc_running = 0; // no collection while the universe is being built
  g->gc_estimate = 0;
  g->gc_traversed = 0;
  g->strings.buckets = nullptr;
  g->strings.count = 0;
  g->strings.size = 0;
  setnilvalue(&g->registry);
  korZ_initbuffer(L, &g->concat_buffer);
  g->panic = nullptr;
  g->coro_resume = g->coro_yield = g->coro_wrapped = nullptr;
  g->index_epoch = 1; // entries start at epoch 0: none is valid
  for (IndexCacheEntry &e : g->index_cache)
    e = IndexCacheEntry{nullptr, nullptr, nullptr, 0};
  g->version = nullptr;
  g->gc_state = GC_PAUSE;
  g->sweep_string_pos = 0;
  g->all_objects = nullptr;
  g->finalizable = nullptr;
  g->to_finalize = nullptr;
  g->sweep_cursor = nullptr;
  g->sweep_fin_cursor = nullptr;
  g->gray = g->gray_again = nullptr;
  g->weak_values = g->ephemerons = g->all_weak = nullptr;
  g->total_bytes = sizeof(MainBlock);
  g->gc_debt = 0;
  g->gc_pause = KOR_GCPAUSE;
  g->gc_major_inc = KOR_GCMAJORINC;
  g->gc_stepmul = KOR_GCSTEPMUL;
  g->memory_error_message = nullptr;
  g->interrupt_message = nullptr;
  g->running.store(L);
  for (int i = 0; i < TM_N; i++)
    g->tm_names[i] = nullptr;
  for (int i = 0; i < KOR_NUMTAGS; i++)
    g->type_metatables[i] = nullptr;
  if (korD_rawrunprotected(L, f_koropen, nullptr) != KOR_OK) {
    close_state(L); // frees whatever the opening built
    L = nullptr;
  }
  return L;
}

void kor_close(kor_State *L) {
  L = G(L)->main_thread; // only the whole universe can be closed
  close_state(L);
}
