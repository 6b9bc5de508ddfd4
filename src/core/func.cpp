// func.cpp -- prototypes, closures and upvalues; the open-upvalue lists.
//
// Each thread keeps its open upvalues in a list ordered by stack slot, highest
// first, at most one per slot; the universe links all open upvalues of all
// threads in a circular doubly linked list headed by open_upvalue_head, which
// the collector walks.

#include "core/func.h"

#include "core/mem.h"
#include "core/state.h"
#include "gc/gc.h"

Closure *korF_newCclosure(kor_State *L, int n) {
  Closure *c = gco2cl(korC_newobj(L, KOR_TCCLOSURE, sizeCclosure(n), nullptr, 0));
  c->c.upvalue_count = static_cast<kor_byte>(n);
  c->c.gray_link = nullptr;
  c->c.function = nullptr;
  return c;
}

Closure *korF_newLclosure(kor_State *L, int n) {
  Closure *c = gco2cl(korC_newobj(L, KOR_TKORCLOSURE, sizeLclosure(n), nullptr, 0));
  c->l.proto = nullptr;
  c->l.upvalue_count = static_cast<kor_byte>(n);
  c->l.gray_link = nullptr;
  while (n--)
    c->l.upvalues[n] = nullptr;
  return c;
}

Upvalue *korF_newupval(kor_State *L) {
  Upvalue *uv = gco2uv(korC_newobj(L, KOR_TUPVAL, sizeof(Upvalue), nullptr, 0));
  uv->slot = &uv->u.closed_value;
  setnilvalue(uv->slot);
  return uv;
}

static inline void unlinkupval(Upvalue *uv) {
  uv->u.l.next_open->u.l.prev = uv->u.l.prev;
  uv->u.l.prev->u.l.next_open = uv->u.l.next_open;
}

Upvalue *korF_findupval(kor_State *L, StkId level) {
  GlobalState *g = G(L);
  for (GCObject *o = L->open_upvalues; o != nullptr; o = o->next) {
    Upvalue *p = gco2uv(o);
    if (p->slot < level) break;
    if (p->slot == level) {
      if (isdead(g, o)) changewhite(o); // judged dead but not freed yet: revive
      return p;
    }
  }
  // Create it on a private list first: the allocation may run an emergency
  // collection, which can free dead upvalues of this very list, so the place
  // of insertion is found only once the object exists.
  GCObject *fresh = nullptr;
  Upvalue *uv = gco2uv(korC_newobj(L, KOR_TUPVAL, sizeof(Upvalue), &fresh, 0));
  uv->slot = level;
  GCObject **pp = &L->open_upvalues;
  while (*pp != nullptr && gco2uv(*pp)->slot > level)
    pp = &(*pp)->next;
  uv->next = *pp;
  *pp = obj2gco(uv);
  uv->u.l.prev = &g->open_upvalue_head;
  uv->u.l.next_open = g->open_upvalue_head.u.l.next_open;
  uv->u.l.next_open->u.l.prev = uv;
  g->open_upvalue_head.u.l.next_open = uv;
  return uv;
}

void korF_freeupval(kor_State *L, Upvalue *uv) {
  if (upisopen(uv)) unlinkupval(uv);
  korM_free(L, uv);
}

void korF_close(kor_State *L, StkId level) {
  GlobalState *g = G(L);
  Upvalue *uv;
  while (L->open_upvalues != nullptr && (uv = gco2uv(L->open_upvalues))->slot >= level) {
    GCObject *o = obj2gco(uv);
    L->open_upvalues = uv->next;
    if (isdead(g, o)) {
      korF_freeupval(L, uv);
    } else {
      // Unlink before the value overwrites the links that share its storage.
      unlinkupval(uv);
      setobj(L, &uv->u.closed_value, uv->slot);
      uv->slot = &uv->u.closed_value;
      o->next = g->all_objects;
      g->all_objects = o;
      korC_checkupvalcolor(g, uv);
    }
  }
}

Prototype *korF_newproto(kor_State *L) {
  Prototype *f = gco2p(korC_newobj(L, KOR_TPROTO, sizeof(Prototype), nullptr, 0));
  f->constants = nullptr;
  f->code = nullptr;
  f->protos = nullptr;
  f->line_info = nullptr;
  f->local_vars = nullptr;
  f->upvalue_descs = nullptr;
  f->cache = nullptr;
  f->source = nullptr;
  f->size_upvalues = 0;
  f->size_constants = 0;
  f->size_code = 0;
  f->size_line_info = 0;
  f->size_protos = 0;
  f->size_local_vars = 0;
  f->line_defined = 0;
  f->last_line_defined = 0;
  f->gray_link = nullptr;
  f->num_params = 0;
  f->is_vararg = 0;
  f->max_stack_size = 0;
  return f;
}

void korF_freeproto(kor_State *L, Prototype *f) {
  korM_freearray(L, f->code, static_cast<size_t>(f->size_code));
  korM_freearray(L, f->protos, static_cast<size_t>(f->size_protos));
  korM_freearray(L, f->constants, static_cast<size_t>(f->size_constants));
  korM_freearray(L, f->line_info, static_cast<size_t>(f->size_line_info));
  korM_freearray(L, f->local_vars, static_cast<size_t>(f->size_local_vars));
  korM_freearray(L, f->upvalue_descs, static_cast<size_t>(f->size_upvalues));
  korM_free(L, f);
}

const char *korF_getlocalname(const Prototype *f, int local_number, int pc) {
  for (int i = 0; i < f->size_local_vars && f->local_vars[i].start_pc <= pc; i++) {
    if (pc < f->local_vars[i].end_pc) { // active at pc
      local_number--;
      if (local_number == 0) return getstr(f->local_vars[i].name);
    }
  }
  return nullptr;
}
