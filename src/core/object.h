// object.h -- the value representation and the layout of every object kind.
//
// Owns:   the tagged Value, the type numbers and variants, the common header of
//         collectable objects, the records of strings, userdata, tables,
//         prototypes, closures and upvalues, and the shared primitives of
//         object.cpp (numerals, floating-point bytes, raw arithmetic, formatted
//         messages, chunk ids).
// Never:  allocates or frees objects itself; creation goes through korC_newobj
//         in the module that owns each kind.
//
// A Value is two words, copied by value. The collectable bit 0x40 of its tag is
// set exactly when the payload references a collectable object.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/debugswitch.h"
#include "kor.h"

typedef unsigned char kor_byte;
typedef uint32_t Instruction;

// Internal type numbers beyond the nine basic types.
#define KOR_TPROTO    KOR_NUMTAGS       // 9
#define KOR_TUPVAL    (KOR_NUMTAGS + 1) // 10
#define KOR_TDEADKEY  (KOR_NUMTAGS + 2) // 11
#define KOR_TOTALTAGS (KOR_TUPVAL + 2)

// Variant tags (bits 4-5 over the basic type).
#define KOR_TKORCLOSURE (KOR_TFUNCTION | (0 << 4)) // 0x06
#define KOR_TLIGHTCFUNC (KOR_TFUNCTION | (1 << 4)) // 0x16
#define KOR_TCCLOSURE   (KOR_TFUNCTION | (2 << 4)) // 0x26
#define KOR_TSHORTSTR   (KOR_TSTRING | (0 << 4))   // 0x04
#define KOR_TLONGSTR    (KOR_TSTRING | (1 << 4))   // 0x14

#define BIT_ISCOLLECTABLE (1 << 6)
#define ctb(t)            ((t) | BIT_ISCOLLECTABLE)

#define KOR_MAXSHORTLEN 40

struct GCObject;
struct StringObject;
struct Table;
struct Prototype;
struct Upvalue;
union Closure;
struct Userdata;

// Common header of every collectable object: next, tag, marks.
#define CommonHeader                                                                               \
  GCObject *next;                                                                                  \
  kor_byte tag;                                                                                    \
  kor_byte marks

struct GCObject {
  CommonHeader;
};

union Payload {
  GCObject *gc;
  void *p;
  int b;
  kor_CFunction f;
  kor_Number n;
};

struct Value {
  Payload payload;
  int tag;
};

typedef Value *StkId; // a stack slot

// ---- tag views ----------------------------------------------------------
inline int rawtt(const Value *o) { return o->tag; }
inline int ttype(const Value *o) { return o->tag & 0x3F; }   // variant, no collectable bit
inline int ttypenv(const Value *o) { return o->tag & 0x0F; } // basic type
inline bool iscollectable(const Value *o) { return (o->tag & BIT_ISCOLLECTABLE) != 0; }

inline bool ttisnil(const Value *o) { return o->tag == KOR_TNIL; }
inline bool ttisboolean(const Value *o) { return o->tag == KOR_TBOOLEAN; }
inline bool ttislightuserdata(const Value *o) { return o->tag == KOR_TLIGHTUSERDATA; }
inline bool ttisnumber(const Value *o) { return o->tag == KOR_TNUMBER; }
inline bool ttisstring(const Value *o) { return ttypenv(o) == KOR_TSTRING; }
inline bool ttisshrstring(const Value *o) { return o->tag == ctb(KOR_TSHORTSTR); }
inline bool ttistable(const Value *o) { return o->tag == ctb(KOR_TTABLE); }
inline bool ttisfunction(const Value *o) { return ttypenv(o) == KOR_TFUNCTION; }
inline bool ttisclosure(const Value *o) { return (o->tag & 0x1F) == KOR_TFUNCTION; }
inline bool ttisCclosure(const Value *o) { return o->tag == ctb(KOR_TCCLOSURE); }
inline bool ttisLclosure(const Value *o) { return o->tag == ctb(KOR_TKORCLOSURE); }
inline bool ttislcf(const Value *o) { return o->tag == KOR_TLIGHTCFUNC; }
inline bool ttisuserdata(const Value *o) { return o->tag == ctb(KOR_TUSERDATA); }
inline bool ttisthread(const Value *o) { return o->tag == ctb(KOR_TTHREAD); }
inline bool ttisdeadkey(const Value *o) { return o->tag == KOR_TDEADKEY; }

// ---- payload access (caller checks the tag) ------------------------------
inline GCObject *gcvalue(const Value *o) { return o->payload.gc; }
inline void *pvalue(const Value *o) { return o->payload.p; }
inline kor_Number nvalue(const Value *o) { return o->payload.n; }
inline int bvalue(const Value *o) { return o->payload.b; }
inline kor_CFunction fvalue(const Value *o) { return o->payload.f; }
inline StringObject *rawtsvalue(const Value *o) {
  return reinterpret_cast<StringObject *>(o->payload.gc);
}
inline StringObject *tsvalue(const Value *o) { return rawtsvalue(o); }
inline Userdata *rawuvalue(const Value *o) { return reinterpret_cast<Userdata *>(o->payload.gc); }
inline Userdata *uvalue(const Value *o) { return rawuvalue(o); }
inline Closure *clvalue(const Value *o) { return reinterpret_cast<Closure *>(o->payload.gc); }
struct KorClosure;
struct CClosure;
inline KorClosure *clLvalue(const Value *o) {
  return reinterpret_cast<KorClosure *>(o->payload.gc);
}
inline CClosure *clCvalue(const Value *o) { return reinterpret_cast<CClosure *>(o->payload.gc); }
inline Table *hvalue(const Value *o) { return reinterpret_cast<Table *>(o->payload.gc); }
inline kor_State *thvalue(const Value *o) { return reinterpret_cast<kor_State *>(o->payload.gc); }
inline void *deadvalue(const Value *o) { return o->payload.gc; }

// A value is false exactly when it is nil or the boolean false.
inline bool l_isfalse(const Value *o) { return ttisnil(o) || (ttisboolean(o) && bvalue(o) == 0); }

// ---- object casts --------------------------------------------------------
template <typename T> inline GCObject *obj2gco(T *o) { return reinterpret_cast<GCObject *>(o); }
inline StringObject *gco2ts(GCObject *o) { return reinterpret_cast<StringObject *>(o); }
inline Userdata *gco2u(GCObject *o) { return reinterpret_cast<Userdata *>(o); }
inline Table *gco2t(GCObject *o) { return reinterpret_cast<Table *>(o); }
inline Closure *gco2cl(GCObject *o) { return reinterpret_cast<Closure *>(o); }
inline KorClosure *gco2lcl(GCObject *o) { return reinterpret_cast<KorClosure *>(o); }
inline CClosure *gco2ccl(GCObject *o) { return reinterpret_cast<CClosure *>(o); }
inline Prototype *gco2p(GCObject *o) { return reinterpret_cast<Prototype *>(o); }
inline Upvalue *gco2uv(GCObject *o) { return reinterpret_cast<Upvalue *>(o); }
inline kor_State *gco2th(GCObject *o) { return reinterpret_cast<kor_State *>(o); }

// ---- setters ---------------------------------------------------------------
// The kor_State argument of the object setters is unused: it keeps one call
// shape for every setter of a collectable value and costs nothing.
inline void setnilvalue(Value *o) { o->tag = KOR_TNIL; }
inline void setnvalue(Value *o, kor_Number x) {
  o->payload.n = x;
  o->tag = KOR_TNUMBER;
}
inline void setfvalue(Value *o, kor_CFunction f) {
  o->payload.f = f;
  o->tag = KOR_TLIGHTCFUNC;
}
inline void setpvalue(Value *o, void *p) {
  o->payload.p = p;
  o->tag = KOR_TLIGHTUSERDATA;
}
// Widened to the whole payload in one store, for the reason given at setobj.
inline void setbvalue(Value *o, int b) {
  Payload p{};
  p.b = b;
  o->payload = p;
  o->tag = KOR_TBOOLEAN;
}
inline void setgcovalue(kor_State *, Value *o, GCObject *x) {
  o->payload.gc = x;
  o->tag = ctb(x->tag);
}
template <typename T> inline void setobjvalue_(Value *o, T *x, int tag) {
  o->payload.gc = reinterpret_cast<GCObject *>(x);
  o->tag = ctb(tag);
}
void setsvalue(kor_State *L, Value *o, StringObject *s); // defined below, after StringObject
inline void setuvalue(kor_State *, Value *o, Userdata *u) { setobjvalue_(o, u, KOR_TUSERDATA); }
inline void setthvalue(kor_State *, Value *o, kor_State *th) { setobjvalue_(o, th, KOR_TTHREAD); }
inline void setclLvalue(kor_State *, Value *o, KorClosure *cl) {
  setobjvalue_(o, cl, KOR_TKORCLOSURE);
}
inline void setclCvalue(kor_State *, Value *o, CClosure *cl) { setobjvalue_(o, cl, KOR_TCCLOSURE); }
inline void sethvalue(kor_State *, Value *o, Table *t) { setobjvalue_(o, t, KOR_TTABLE); }
inline void setptvalue(kor_State *, Value *o, Prototype *p) { setobjvalue_(o, p, KOR_TPROTO); }
inline void setdeadvalue(Value *o) { o->tag = KOR_TDEADKEY; }

// Copies a value field by field, the one way values are copied. A value is
// often read right after the separate payload and tag stores of a setter (an
// arithmetic result, a loaded constant, a result just returned); two matching
// loads are then served by the store buffer, where one wide load would wait
// for both stores to retire. For the same reason every setter writes the
// whole payload in one store, a boolean's int widened (setbvalue).
inline void setobj(kor_State *, Value *dst, const Value *src) {
  dst->payload = src->payload;
  dst->tag = src->tag;
}

// ---- strings -------------------------------------------------------------
struct StringObject {
  CommonHeader;
  kor_byte extra; // reserved-word number + 1 (short) / hash computed (long)
  unsigned int hash;
  size_t length;
};
static_assert(sizeof(StringObject) % alignof(std::max_align_t) == 0 ||
                  sizeof(StringObject) % 8 == 0,
              "string characters follow the record");

inline char *getstr(StringObject *ts) { return reinterpret_cast<char *>(ts + 1); }
inline const char *getstr(const StringObject *ts) { return reinterpret_cast<const char *>(ts + 1); }
inline const char *svalue(const Value *o) { return getstr(rawtsvalue(o)); }

inline void setsvalue(kor_State *, Value *o, StringObject *s) {
  o->payload.gc = reinterpret_cast<GCObject *>(s);
  o->tag = ctb(s->tag);
}

// ---- userdata --------------------------------------------------------------
// The record is padded to 16 bytes so the user block behind it starts at a
// boundary suitable for any C type, including 16-byte aligned ones.
struct alignas(16) Userdata {
  CommonHeader;
  Table *metatable;
  Table *user_value;
  size_t length;
};
static_assert(sizeof(Userdata) % 16 == 0, "userdata block must stay 16-byte aligned");

inline char *getudatamem(Userdata *u) { return reinterpret_cast<char *>(u + 1); }

// ---- prototypes ------------------------------------------------------------
struct UpvalueDesc {
  StringObject *name; // debug information
  kor_byte in_stack;  // captures a register of the enclosing function
  kor_byte index;     // that register, or the enclosing function's upvalue
};

struct LocalVarInfo {
  StringObject *name;
  int start_pc; // first instruction where the variable is active
  int end_pc;   // first instruction where it is dead
};

struct Prototype {
  CommonHeader;
  Value *constants;
  Instruction *code;
  Prototype **protos;
  int *line_info;
  LocalVarInfo *local_vars;
  UpvalueDesc *upvalue_descs;
  union Closure *cache; // last closure created from this prototype
  StringObject *source;
  int size_upvalues;
  int size_constants;
  int size_code;
  int size_line_info;
  int size_protos;
  int size_local_vars;
  int line_defined;
  int last_line_defined;
  GCObject *gray_link;
  kor_byte num_params;
  kor_byte is_vararg;
  kor_byte max_stack_size;
};

// ---- upvalues --------------------------------------------------------------
struct Upvalue {
  CommonHeader;
  Value *slot; // stack slot while open, &u.closed_value once closed
  union {
    Value closed_value;
    struct {
      Upvalue *prev;
      Upvalue *next_open;
    } l;
  } u;
};

inline bool upisopen(const Upvalue *uv) { return uv->slot != &uv->u.closed_value; }

// ---- closures ----------------------------------------------------------------
#define ClosureHeader                                                                              \
  CommonHeader;                                                                                    \
  kor_byte upvalue_count;                                                                          \
  GCObject *gray_link

struct CClosure {
  ClosureHeader;
  kor_CFunction function;
  Value upvalues[1];
};

struct KorClosure {
  ClosureHeader;
  Prototype *proto;
  Upvalue *upvalues[1];
};

union Closure {
  CClosure c;
  KorClosure l;
};

inline bool isLfunction(const Value *o) { return ttisLclosure(o); }
inline Prototype *getproto(const Value *o) { return clLvalue(o)->proto; }

inline size_t sizeCclosure(int n) {
  return offsetof(CClosure, upvalues) + sizeof(Value) * static_cast<size_t>(n);
}
inline size_t sizeLclosure(int n) {
  return offsetof(KorClosure, upvalues) + sizeof(Upvalue *) * static_cast<size_t>(n);
}

// ---- tables ----------------------------------------------------------------
// A hash node is 32 bytes, two to a cache line: the 4 bytes of padding of each
// of its two values carry table bookkeeping. Keys and values are only ever
// written field by field (setobj and the setters write payload and tag), never
// as whole records, so these fields survive every store of a key or a value.
//
// The key's padding is the chain link: the offset, in nodes, from this node to
// the next of its chain, 0 at the end (a node never follows itself).
union NodeKey {
  struct {
    Payload payload;
    int tag;
    int next;
  } nk;
  Value tvk;
};

// The value's padding is used in the first node of a node vector only: the
// free-search position, the index at and above which every node is in use or
// handed out. The shared empty node holds 0, which ends a search at once.
union NodeValue {
  struct {
    Payload payload;
    int tag;
    int last_free;
  } nv;
  Value tvv;
};

struct TableNode {
  NodeValue value; // first: a value slot's address is its node's address
  NodeKey key;
};

// Set in Table::flags on a table an inherited lookup remembered in the
// universe's index cache went through (exec/vm): any change to such a table
// forgets every remembered lookup (korE_chainchanged).
#define TABLE_ONCHAIN (1u << 7)

struct Table {
  CommonHeader;
  kor_byte flags;    // bit e set: event e known absent (fast events only); TABLE_ONCHAIN
  kor_byte log_size; // log2 of the number of hash nodes
  int array_size;    // in the header's padding: a table is the commonest object
  Table *metatable;
  Value *array;
  TableNode *node; // its first node keeps the free-search position
  GCObject *gray_link;
};
static_assert(sizeof(Table) == 48, "a table record has no padding");
static_assert(sizeof(TableNode) == 32, "a hash node is two values, its link in their padding");
static_assert(offsetof(NodeKey, nk.payload) == offsetof(Value, payload) &&
                  offsetof(NodeKey, nk.tag) == offsetof(Value, tag) &&
                  offsetof(NodeValue, nv.payload) == offsetof(Value, payload) &&
                  offsetof(NodeValue, nv.tag) == offsetof(Value, tag) &&
                  sizeof(NodeKey) == sizeof(Value) && sizeof(NodeValue) == sizeof(Value),
              "the bookkeeping fields lie in the padding of a value");
static_assert(sizeof(Upvalue) == 40, "an upvalue is a header, a slot and a value");

// Floor of a modulus by a power of two.
inline int lmod(unsigned int s, int size) {
  return static_cast<int>(s & static_cast<unsigned int>(size - 1));
}
inline int twoto(int x) { return 1 << x; }
inline int sizenode(const Table *t) { return twoto(t->log_size); }

// ---- shared read-only nil -------------------------------------------------
// Lookups return &korO_nilobject_ for "absent"; test for it by address.
extern const Value korO_nilobject_;

#define KOR_MINBUFFER 32

// ---- primitives of object.cpp -------------------------------------------
// Floating-point byte: eeeeexxx is (1xxx) * 2^(eeeee - 1) when eeeee > 0.
int korO_int2fb(unsigned int x);
int korO_fb2int(int x);
// Smallest e with 2^e >= x, for x >= 1.
int korO_ceillog2(unsigned int x);
// Raw arithmetic by operation code (KOR_OPADD .. KOR_OPUNM).
kor_Number korO_arith(int op, kor_Number v1, kor_Number v2);
// Converts the text of exactly len bytes into *result; 1 on success, 0 on failure.
int korO_str2d(const char *s, size_t len, kor_Number *result);
int korO_hexavalue(int c);
// Converts hexadecimal text ("0x", digits, optional fraction and binary exponent);
// *endptr is left at the first byte not used, or at s when nothing was valid.
kor_Number kor_strx2number(const char *s, char **endptr);
// Pushes the formatted message (directives %s %c %d %f %p %%) and returns its text.
// Raises: "invalid option '%<c>' to 'kor_pushfstring'"; memory and stack errors.
// Moves the stack. May run the collector (through the concatenation).
const char *korO_pushvfstring(kor_State *L, const char *fmt, va_list argp);
const char *korO_pushfstring(kor_State *L, const char *fmt, ...);
// Fills out (bufflen bytes, at most KOR_IDSIZE) with the printable chunk id of source.
void korO_chunkid(char *out, const char *source, size_t bufflen);

// Raw equality of two values (tags first, then by kind).
int korO_rawequalObj(const Value *t1, const Value *t2);

// Number-to-text conversion used everywhere a number becomes a string.
#define KOR_NUMBER_FMT    "%.14g"
#define KOR_MAXNUMBER2STR 32
inline int kor_number2str(char *s, kor_Number n) {
  return std::snprintf(s, KOR_MAXNUMBER2STR, KOR_NUMBER_FMT, n);
}
// Writes the text of n, as every number-to-string conversion makes it, into
// s (KOR_MAXNUMBER2STR bytes), with a terminating zero; returns its length.
// Integral values, the usual case, are written without the format.
int korO_number2text(char *s, kor_Number n);

// Numeric helpers with defined results for every double.
inline bool kor_numisinteger_fits_int(kor_Number n, int *out) {
  if (!(n >= -2147483648.0 && n <= 2147483647.0)) return false;
  int i = static_cast<int>(n);
  if (static_cast<kor_Number>(i) != n) return false;
  *out = i;
  return true;
}
// Round-to-nearest 32-bit integer of a double (the "add 2^52 + 2^51" trick),
// defined for every input; the result is meaningful only for |n| < 2^31.
inline int kor_number2int_rounded(kor_Number n) {
  double d = n + 6755399441055744.0;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<int>(static_cast<uint32_t>(bits));
}
inline uint32_t kor_number2unsigned_rounded(kor_Number n) {
  double d = n + 6755399441055744.0;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<uint32_t>(bits);
}
