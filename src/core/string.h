// string.h -- strings (short ones interned) and full userdata.
//
// Owns:   the string table of the universe, string hashing and creation,
//         userdata creation.
// Never:  frees strings one by one; the collector sweeps them (short strings
//         bucket by bucket, long strings from the list of all objects).
#pragma once

#include "core/object.h"
#include "core/state.h"

inline size_t sizestring(size_t l) { return sizeof(StringObject) + (l + 1) * sizeof(char); }
inline size_t sizeudata(size_t l) { return sizeof(Userdata) + l; }

// Creates a string from a C literal (length known at compile time).
#define korS_newliteral(L, s) (korS_newlstr(L, "" s, (sizeof(s) / sizeof(char)) - 1))

// A reserved word of the language (extra > 0 on a short string).
inline bool isreserved(const StringObject *s) { return s->tag == KOR_TSHORTSTR && s->extra > 0; }

// Short strings are interned: equality is identity.
inline bool eqshrstr(const StringObject *a, const StringObject *b) { return a == b; }

unsigned int korS_hash(const char *str, size_t l, unsigned int seed);
int korS_eqlngstr(StringObject *a, StringObject *b);
int korS_eqstr(StringObject *a, StringObject *b);
// Rehashes the string table into newsize buckets. May run the collector.
// Raises: KOR_ERRMEM (the old table stays intact).
void korS_resize(kor_State *L, int newsize);
// Raises: "memory allocation error: block too big"; KOR_ERRMEM. May run the collector.
Userdata *korS_newudata(kor_State *L, size_t s, Table *e);
StringObject *korS_newlstr(kor_State *L, const char *str, size_t l);
StringObject *korS_new(kor_State *L, const char *str);
// A long string of l bytes, whatever l, whose bytes the caller writes; only
// the terminating zero is set. Its hash comes from its bytes when a table
// first needs it, so they must be written before it is used as a key.
// Raises: "memory allocation error: block too big"; KOR_ERRMEM. May run the collector.
StringObject *korS_newlngstrspace(kor_State *L, size_t l);
