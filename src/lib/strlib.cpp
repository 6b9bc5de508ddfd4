// strlib.cpp -- the string library: byte functions, format, dump and the
// pattern matcher behind find, match, gmatch and gsub.
//
// Written only against the C API and the auxiliary library. The matcher works on
// the subject and pattern bytes in place: it copies nothing and allocates
// nothing, and its recursion is bounded by KOR_MAXMATCHDEPTH activations.
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "korauxlib.h"
#include "korlib.h"

// Largest string length that can be built (the result of rep stays below it).
#define KOR_MAXREPSIZE ((size_t)INT64_MAX)

#define uchar(c) ((unsigned char)(c))

// Functions that write long strings count a unit of work for the host's
// interrupt per BYTESPERUNIT bytes.
#define BYTESPERUNIT 64
static void countbytes(kor_State *L, size_t n) {
  const size_t units = n / BYTESPERUNIT;
  if (units > 0) kor_checkinterrupt(L, units > INT_MAX ? INT_MAX : static_cast<int>(units));
}

// The length is the stored size, not the distance to a terminator, so embedded zero bytes are
// counted.
static int str_len(kor_State *L) {
  size_t l;
  korL_checklstring(L, 1, &l);
  kor_pushinteger(L, (kor_Integer)l);
  return 1;
}

// Relative string position: negative counts from the end; a magnitude beyond
// the length gives 0. Computed in 64 bits so no input overflows.
static size_t posrelat(kor_Integer pos, size_t len) {
  // A position past the end comes back unchanged, so callers must clamp or reject it themselves.
  if (pos >= 0) return (size_t)pos;
  // Adding 1 before negating keeps even the smallest 64-bit integer representable. With len 5, -5
  // gives 4 and becomes position 1, while -6 gives 5 and yields 0.
  if ((uint64_t)(-(pos + 1)) >= len) return 0; // -pos > len
  return len - (size_t)(-(pos + 1));
}

static int str_sub(kor_State *L) {
  size_t l;
  const char *s = korL_checklstring(L, 1, &l);
  size_t start = posrelat(korL_checkinteger(L, 2), l);
  size_t end = posrelat(korL_optinteger(L, 3, -1), l);
  // Clamp before comparing: the copy below relies on 1 <= start and end <= l. For "hello" with 2
  // and -2, start is 2 and end is 4, so three bytes are copied from offset 1.
  if (start < 1) start = 1;
  if (end > l) end = l;
  if (start <= end)
    kor_pushlstring(L, s + start - 1, end - start + 1);
  else
    kor_pushliteral(L, "");
  return 1;
}

// A result whose size is known before it is written. One larger than a
// buffer's inline space is written in place, in the string itself, instead of
// into a block that is then copied; between beginresult and endresult only
// calls that run no code may be made. A smaller one is written into the
// inline space and copied, as short strings have to be interned.
static char *beginresult(kor_State *L, korL_Buffer *b, size_t sz) {
  if (sz > KORL_BUFFERSIZE) return kor_beginstring(L, sz);
  return korL_buffinitsize(L, b, sz);
}

static void endresult(kor_State *L, korL_Buffer *b, size_t sz) {
  if (sz > KORL_BUFFERSIZE)
    kor_endstring(L);
  else
    korL_pushresultsize(b, sz);
}

static int str_reverse(kor_State *L) {
  size_t l;
  korL_Buffer b;
  const char *s = korL_checklstring(L, 1, &l);
  countbytes(L, l);
  char *p = beginresult(L, &b, l);
  for (size_t i = 0; i < l; i++)
    p[i] = s[l - i - 1];
  endresult(L, &b, l);
  return 1;
}

static int str_lower(kor_State *L) {
  size_t l;
  korL_Buffer b;
  const char *s = korL_checklstring(L, 1, &l);
  countbytes(L, l);
  char *p = beginresult(L, &b, l);
  for (size_t i = 0; i < l; i++)
    p[i] = (char)std::tolower(uchar(s[i]));
  endresult(L, &b, l);
  return 1;
}

static int str_upper(kor_State *L) {
  size_t l;
  korL_Buffer b;
  const char *s = korL_checklstring(L, 1, &l);
  countbytes(L, l);
  char *p = beginresult(L, &b, l);
  for (size_t i = 0; i < l; i++)
    p[i] = (char)std::toupper(uchar(s[i]));
  endresult(L, &b, l);
  return 1;
}

static int str_rep(kor_State *L) {
  size_t l, lsep;
  const char *s = korL_checklstring(L, 1, &l);
  // The count is taken modulo 2^32 as a signed 32-bit value.
  int32_t n = (int32_t)(uint32_t)(uint64_t)korL_checkinteger(L, 2);
  const char *sep = korL_optlstring(L, 3, "", &lsep);
  // An empty piece and separator make the empty string at any count; the
  // copying loop below would spin n times for nothing.
  if (n <= 0 || l + lsep == 0) {
    kor_pushliteral(L, "");
    return 1;
  }
  // Sizes in 64 bits, checked before anything is reserved.
  uint64_t un = (uint64_t)n;
  if ((uint64_t)l + lsep < (uint64_t)l || (uint64_t)l + lsep >= KOR_MAXREPSIZE / un)
    return korL_error(L, "resulting string too large");
  size_t totallen = (size_t)(un * l + (un - 1) * lsep);
  countbytes(L, totallen);
  korL_Buffer b;
  char *p = beginresult(L, &b, totallen);
  while (n-- > 1) {
    std::memcpy(p, s, l);
    p += l;
    if (lsep > 0) {
      std::memcpy(p, sep, lsep);
      p += lsep;
    }
  }
  std::memcpy(p, s, l);
  endresult(L, &b, totallen);
  return 1;
}

static int str_byte(kor_State *L) {
  size_t l;
  const char *s = korL_checklstring(L, 1, &l);
  size_t posi = posrelat(korL_optinteger(L, 2, 1), l);
  size_t pose = posrelat(korL_optinteger(L, 3, (kor_Integer)posi), l);
  if (posi < 1) posi = 1;
  if (pose > l) pose = l;
  if (posi > pose) return 0; // empty interval
  uint64_t count = (uint64_t)pose - posi + 1;
  if (count >= (uint64_t)INT32_MAX) return korL_error(L, "string slice too long");
  int n = (int)count;
  korL_checkstack(L, n, "string slice too long");
  kor_checkinterrupt(L, n); // a unit per value pushed, as table.unpack
  for (int i = 0; i < n; i++)
    kor_pushinteger(L, uchar(s[posi + i - 1]));
  return n;
}

static int str_char(kor_State *L) {
  int n = kor_gettop(L);
  korL_Buffer b;
  char *p = korL_buffinitsize(L, &b, (size_t)n);
  for (int i = 1; i <= n; i++) {
    // A negative argument wraps to a large unsigned value, so the single upper-bound test also
    // refuses it: -1 becomes 4294967295.
    uint32_t c = (uint32_t)(uint64_t)korL_checkinteger(L, i);
    korL_argcheck(L, c <= 255, i, "value out of range");
    p[i - 1] = (char)uchar(c);
  }
  korL_pushresultsize(&b, (size_t)n);
  return 1;
}

// B is the korL_Buffer that str_dump passes through kor_dump as an untyped pointer; it must
// already be initialised.
static int writer(kor_State *, const void *b, size_t size, void *B) {
  korL_addlstring((korL_Buffer *)B, (const char *)b, size);
  return 0;
}

static int str_dump(kor_State *L) {
  korL_Buffer b;
  korL_checktype(L, 1, KOR_TFUNCTION);
  kor_settop(L, 1);
  korL_buffinit(L, &b);
  if (kor_dump(L, writer, &b) != 0) return korL_error(L, "unable to dump given function");
  korL_pushresult(&b);
  return 1;
}

// ==== pattern matching ===================================================

#define CAP_UNFINISHED  (-1)
#define CAP_POSITION    (-2)
#define KOR_MAXCAPTURES 32
// Nested activations of match() one search may reach (captures, repetitions and
// optional items recurse) before it raises "pattern too complex": it bounds the
// C stack a pattern can take and is separate from the interpreter's C-call limit.
#define KOR_MAXMATCHDEPTH 200
#define L_ESC             '%'
#define SPECIALS          "^$*+?.([%-"

struct MatchContext {
  int matchdepth; // remaining nested activations of match
  int steps;      // matcher steps left before the next count for the host's interrupt
  const char *src_init;
  const char *src_end;
  const char *p_end;
  kor_State *L;
  int level; // captures opened so far
  struct {
    const char *init;
    ptrdiff_t len;
  } capture[KOR_MAXCAPTURES];
};

static const char *match(MatchContext *ms, const char *s, const char *p);

// Matcher steps are work for the host's interrupt, counted in batches: a
// backtracking pattern may take exponential time in one call.
#define MATCHBATCH 256
static void countbatch(MatchContext *ms, ptrdiff_t extra) {
  const int work = extra > INT_MAX - MATCHBATCH ? INT_MAX : MATCHBATCH + static_cast<int>(extra);
  kor_checkinterrupt(ms->L, work);
  ms->steps = MATCHBATCH;
}
static inline void countstep(MatchContext *ms) {
  if (--ms->steps == 0) countbatch(ms, 0);
}
// A run of n single-character steps.
static inline void countsteps(MatchContext *ms, ptrdiff_t n) {
  if (n < ms->steps)
    ms->steps -= static_cast<int>(n);
  else
    countbatch(ms, n - ms->steps);
}

// Turns the digit of a back reference into an array index: '1' gives 0. '0' gives -1 and is
// refused, as is a capture not yet opened or still open, whose text has no known end.
static int check_capture(MatchContext *ms, int l) {
  l -= '1';
  if (l < 0 || l >= ms->level || ms->capture[l].len == CAP_UNFINISHED)
    return korL_error(ms->L, "invalid capture index %%%d", l + 1);
  return l;
}

// Searches from the newest capture down, so a ')' closes the innermost open one. In ((a)b) the
// first ')' closes index 1; the second finds that one closed and takes index 0.
static int capture_to_close(MatchContext *ms) {
  int level = ms->level;
  for (level--; level >= 0; level--)
    if (ms->capture[level].len == CAP_UNFINISHED) return level;
  return korL_error(ms->L, "invalid pattern capture");
}

// Returns the position just after one single-character item, which is where a repetition suffix
// would stand: for %d+ the '+', for [a-z]* the '*'.
static const char *classend(MatchContext *ms, const char *p) {
  switch (*p++) {
  case L_ESC: {
    if (p == ms->p_end) korL_error(ms->L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  case '[': {
    if (*p == '^') p++;
    // The body runs before the ']' test, so a ']' directly after '[' or '[^' is a member of the
    // set: []a] holds ']' and 'a'.
    do { // look for a ']'
      if (p == ms->p_end) korL_error(ms->L, "malformed pattern (missing ']')");
      if (*(p++) == L_ESC && p < ms->p_end) p++; // skip escapes (e.g. '%]')
    } while (*p != ']');
    return p + 1;
  }
  default:
    return p;
  }
}

static int match_class(int c, int cl) {
  int res;
  // A lower-case letter is its own lower case and never upper case in any
  // locale: the usual class letters skip both library calls.
  const bool lower = (cl >= 'a' && cl <= 'z');
  switch (lower ? cl : std::tolower(cl)) {
  case 'a':
    res = std::isalpha(c);
    break;
  case 'c':
    res = std::iscntrl(c);
    break;
  case 'd':
    res = std::isdigit(c);
    break;
  case 'g':
    res = std::isgraph(c);
    break;
  case 'l':
    res = std::islower(c);
    break;
  case 'p':
    res = std::ispunct(c);
    break;
  case 's':
    res = std::isspace(c);
    break;
  case 'u':
    res = std::isupper(c);
    break;
  case 'w':
    res = std::isalnum(c);
    break;
  case 'x':
    res = std::isxdigit(c);
    break;
  case 'z':
    res = (c == 0);
    break;
  default:
    return (cl == c);
  }
  if (!lower && std::isupper(cl)) res = !res;
  return res;
}

// p points at the '[' of a set, ec at its closing ']'.
static int matchbracketclass(int c, const char *p, const char *ec) {
  // sig is the answer to give on a hit: 1 for a plain set, 0 after '^'. Reaching the end of the
  // set without a hit gives the opposite.
  int sig = 1;
  if (*(p + 1) == '^') {
    sig = 0;
    p++; // skip the '^'
  }
  while (++p < ec) {
    if (*p == L_ESC) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && (p + 2 < ec)) {
      // p moves to the upper bound, leaving the lower bound two bytes back. A '-' just before the
      // closing bracket fails the test above and is an ordinary member, as in [a-].
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c)
      return sig;
  }
  return !sig;
}

static int singlematch(MatchContext *ms, const char *s, const char *p, const char *ep) {
  if (s >= ms->src_end) return 0;
  int c = uchar(*s);
  switch (*p) {
  case '.':
    return 1;
  case L_ESC:
    return match_class(c, uchar(*(p + 1)));
  case '[':
    return matchbracketclass(c, p, ep - 1);
  default:
    return (uchar(*p) == c);
  }
}

// p points at the two delimiters after %b. The count starts at 1 for the opening one just checked:
// for %b() on (a(b)c)d it goes 1, 2, 1, 0 and the result points at the d.
static const char *matchbalance(MatchContext *ms, const char *s, const char *p) {
  if (p >= ms->p_end - 1) korL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  int b = *p;
  int e = *(p + 1);
  int cont = 1;
  while (++s < ms->src_end) {
    // The closing delimiter is tested first, so if both delimiters are the same byte its next
    // occurrence ends the match instead of nesting.
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b)
      cont++;
  }
  return nullptr; // string ends out of balance
}

static const char *max_expand(MatchContext *ms, const char *s, const char *p, const char *ep) {
  ptrdiff_t i = 0;
  while (singlematch(ms, s + i, p, ep))
    i++;
  countsteps(ms, i);
  // try with the maximum repetitions, then fewer
  while (i >= 0) {
    const char *res = match(ms, (s + i), ep + 1);
    if (res) return res;
    i--;
  }
  return nullptr;
}

// Lazy repetition: the rest of the pattern is tried first, and one more item is taken only when it
// fails. On "axbxb", a.-b therefore ends at the first b.
static const char *min_expand(MatchContext *ms, const char *s, const char *p, const char *ep) {
  for (;;) {
    const char *res = match(ms, s, ep + 1);
    if (res != nullptr) return res;
    if (singlematch(ms, s, p, ep))
      s++;
    else
      return nullptr;
  }
}

// The capture is recorded before the rest is matched, because a ')' or back reference in the rest
// must find it. If the rest fails, level drops again so that other attempts see the captures as
// they were; on success the entry stays for push_captures.
static const char *start_capture(MatchContext *ms, const char *s, const char *p, int what) {
  int level = ms->level;
  if (level >= KOR_MAXCAPTURES) korL_error(ms->L, "too many captures");
  ms->capture[level].init = s;
  ms->capture[level].len = what;
  ms->level = level + 1;
  const char *res = match(ms, s, p);
  if (res == nullptr) ms->level--; // undo capture
  return res;
}

// Sets the length before matching the rest, so a later %1 can use it. On failure the capture is
// reopened, which lets a backtracking repetition close it at another position.
static const char *end_capture(MatchContext *ms, const char *s, const char *p) {
  int l = capture_to_close(ms);
  ms->capture[l].len = s - ms->capture[l].init; // close capture
  const char *res = match(ms, s, p);
  if (res == nullptr) ms->capture[l].len = CAP_UNFINISHED; // undo capture
  return res;
}

// The remaining length is checked before memcmp so that the comparison stays inside the subject.
// An empty capture matches anywhere and consumes nothing.
static const char *match_capture(MatchContext *ms, const char *s, int l) {
  l = check_capture(ms, l);
  ptrdiff_t len = ms->capture[l].len;
  if (len < 0) return nullptr; // a position capture never matches
  if ((size_t)(ms->src_end - s) >= (size_t)len &&
      std::memcmp(ms->capture[l].init, s, (size_t)len) == 0)
    return s + len;
  return nullptr;
}

static const char *match(MatchContext *ms, const char *s, const char *p) {
  if (ms->matchdepth-- == 0) korL_error(ms->L, "pattern too complex");
  countstep(ms);
  for (;;) {
    if (p == ms->p_end) break; // end of pattern
    switch (*p) {
    case '(': {
      if (*(p + 1) == ')')
        s = start_capture(ms, s, p + 2, CAP_POSITION);
      else
        s = start_capture(ms, s, p + 1, CAP_UNFINISHED);
      goto done;
    }
    case ')': {
      s = end_capture(ms, s, p + 1);
      goto done;
    }
    case '$': {
      if ((p + 1) != ms->p_end) goto dflt; // an ordinary '$'
      s = (s == ms->src_end) ? s : nullptr;
      goto done;
    }
    case L_ESC: {
      switch (*(p + 1)) {
      case 'b': {
        s = matchbalance(ms, s, p + 2);
        if (s != nullptr) {
          p += 4;
          continue;
        }
        goto done;
      }
      case 'f': {
        p += 2;
        if (*p != '[') korL_error(ms->L, "missing '[' after '%%f' in pattern");
        const char *ep = classend(ms, p);
        char previous = (s == ms->src_init) ? '\0' : *(s - 1);
        char current = (s < ms->src_end) ? *s : '\0';
        if (!matchbracketclass(uchar(previous), p, ep - 1) &&
            matchbracketclass(uchar(current), p, ep - 1)) {
          p = ep;
          continue;
        }
        s = nullptr;
        goto done;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        s = match_capture(ms, s, uchar(*(p + 1)));
        if (s != nullptr) {
          p += 2;
          continue;
        }
        goto done;
      }
      default:
        goto dflt;
      }
    }
    default:
    dflt : {
      const char *ep = classend(ms, p); // points to the optional suffix
      if (!singlematch(ms, s, p, ep)) {
        if (*ep == '*' || *ep == '?' || *ep == '-') { // accept empty?
          p = ep + 1;
          continue;
        }
        s = nullptr; // '+' or no suffix: fail
      } else {
        switch (*ep) {
        case '?': {
          const char *res = match(ms, s + 1, ep + 1);
          if (res != nullptr)
            s = res;
          else {
            p = ep + 1;
            continue;
          }
          break;
        }
        case '+':
          s = max_expand(ms, s + 1, p, ep);
          break;
        case '*':
          s = max_expand(ms, s, p, ep);
          break;
        case '-':
          s = min_expand(ms, s, p, ep);
          break;
        default:
          s++;
          p = ep;
          continue;
        }
      }
      goto done;
    }
    }
  }
done:
  ms->matchdepth++;
  return s;
}

static const char *lmemfind(const char *s1, size_t l1, const char *s2, size_t l2) {
  if (l2 == 0) return s1; // empty strings are everywhere
  if (l2 > l1) return nullptr;
  const char *init;
  // With l2 reduced by one, l1 - l2 is the number of possible starts: a 3-byte needle in 10 bytes
  // has 10 - 2 = 8. After a false hit, the loop removes every start up to and including it.
  l2--; // 1st char is checked by memchr
  l1 = l1 - l2;
  while (l1 > 0 && (init = (const char *)std::memchr(s1, *s2, l1)) != nullptr) {
    init++;
    if (std::memcmp(init, s2 + 1, l2) == 0) return init - 1;
    l1 -= (size_t)(init - s1);
    s1 = init;
  }
  return nullptr;
}

static void push_onecapture(MatchContext *ms, int i, const char *s, const char *e) {
  if (i >= ms->level) {
    if (i == 0)                                   // ms->level == 0, too
      kor_pushlstring(ms->L, s, (size_t)(e - s)); // add whole match
    else
      korL_error(ms->L, "invalid capture index");
  } else {
    ptrdiff_t l = ms->capture[i].len;
    if (l == CAP_UNFINISHED) korL_error(ms->L, "unfinished capture");
    if (l == CAP_POSITION)
      kor_pushinteger(ms->L, ms->capture[i].init - ms->src_init + 1);
    else
      kor_pushlstring(ms->L, ms->capture[i].init, (size_t)l);
  }
}

static int push_captures(MatchContext *ms, const char *s, const char *e) {
  int nlevels = (ms->level == 0 && s) ? 1 : ms->level;
  korL_checkstack(ms->L, nlevels, "too many captures");
  for (int i = 0; i < nlevels; i++)
    push_onecapture(ms, i, s, e);
  return nlevels; // number of strings pushed
}

// Checks the pattern piece by piece, across embedded zeros.
static int nospecials(const char *p, size_t l) {
  size_t upto = 0;
  do {
    if (std::strpbrk(p + upto, SPECIALS)) return 0;
    // strpbrk stops at a zero byte, so each pass covers one zero-terminated piece. In a 3-byte
    // pattern of 'a', zero and '*', the first pass moves upto to 2 and the second finds the '*'.
    upto += std::strlen(p + upto) + 1; // may have more after the zero
  } while (upto <= l);
  return 1;
}

static void prepstate(MatchContext *ms, kor_State *L, const char *s, size_t ls, const char *p,
                      size_t lp) {
  ms->L = L;
  ms->matchdepth = KOR_MAXMATCHDEPTH;
  ms->steps = MATCHBATCH;
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  ms->level = 0;
}

// The first single-character item of a pattern, looked at once per search so
// start positions that cannot begin a match are passed over without entering
// match. Only leading '(' and '()' may precede it: they consume nothing and,
// up to KOR_MAXCAPTURES of them, cannot raise. Built without raising, so a
// malformed pattern still fails where the matcher reads it.
struct StartItem {
  const char *p;  // the item, or nullptr when the pattern starts otherwise
  const char *ep; // one past the item: where its suffix would be
  int lit;        // the one byte the item matches, or -1 for a class or set
  bool required;  // no suffix or '+': a start where the item fails fails at once
  bool skiprun;   // '+' or '*' and no back-reference after it (see nextstart)
};

static void startitem(StartItem *si, const char *p, const char *pe) {
  si->p = nullptr;
  for (int opens = 0; p < pe && *p == '(' && opens < KOR_MAXCAPTURES; opens++)
    p += (p + 1 < pe && *(p + 1) == ')') ? 2 : 1;
  if (p == pe) return;
  const char *ep;
  int lit = -1;
  switch (*p) {
  case '(':
  case ')':
    return;
  case L_ESC: {
    if (p + 1 == pe) return;
    int c = uchar(*(p + 1));
    if (c == 'b' || c == 'f' || (c >= '0' && c <= '9')) return;
    // An ASCII byte that is not a letter stands for itself.
    if (c < 0x80 && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) lit = c;
    ep = p + 2;
    break;
  }
  case '[': { // the walk of classend, giving up where it would raise
    const char *q = p + 1;
    if (q < pe && *q == '^') q++;
    do {
      if (q >= pe) return;
      if (*(q++) == L_ESC && q < pe) q++;
    } while (*q != ']');
    ep = q + 1;
    break;
  }
  case '.':
    ep = p + 1;
    break;
  case '$':
    if (p + 1 == pe) return; // the end anchor; elsewhere an ordinary byte
    [[fallthrough]];
  default:
    ep = p + 1;
    lit = uchar(*p);
    break;
  }
  int suffix = (ep < pe) ? *ep : '\0';
  si->p = p;
  si->ep = ep;
  si->lit = lit;
  si->required = (suffix != '*' && suffix != '?' && suffix != '-') && *p != '.';
  si->skiprun = (suffix == '+' || suffix == '*');
  // Any '%' before a digit counts, escaped or a '%b' argument or not: erring
  // toward "may be a back-reference" only forgoes the skip.
  for (const char *q = ep; si->skiprun && q + 1 < pe; q++)
    if (*q == L_ESC && *(q + 1) >= '0' && *(q + 1) <= '9') si->skiprun = false;
}

// The first start from s on where a match may begin, or nullptr when none can.
static const char *firststart(MatchContext *ms, const StartItem *si, const char *s) {
  if (si->p == nullptr || !si->required) return s;
  if (si->lit >= 0) return (const char *)std::memchr(s, si->lit, (size_t)(ms->src_end - s));
  while (s < ms->src_end && !singlematch(ms, s, si->p, si->ep))
    s++;
  return (s < ms->src_end) ? s : nullptr;
}

// The next start worth trying after the attempt at s failed; past src_end when
// none is. When the item repeats greedily, the failed attempt expanded its run
// [s, e) in full and tried the rest of the pattern at every end the item allows,
// down to s (or s + 1 for '+'). A start inside the run, or at e, reaches the
// same e and can only try a subset of those ends. The rest sees the same level,
// depth and capture structure from any start; only the starts of the leading
// captures differ, and nothing reads them but a back-reference, which skiprun
// excludes. Each of those starts fails, so the search resumes past e.
static const char *nextstart(MatchContext *ms, const StartItem *si, const char *s) {
  if (si->p != nullptr && si->skiprun)
    while (singlematch(ms, s, si->p, si->ep))
      s++;
  return s + 1;
}

static int str_find_aux(kor_State *L, int find) {
  size_t ls, lp;
  const char *s = korL_checklstring(L, 1, &ls);
  const char *p = korL_checklstring(L, 2, &lp);
  kor_Integer init0 = korL_optinteger(L, 3, 1);
  size_t init = posrelat(init0, ls);
  if (init < 1)
    init = 1;
  else if (init > ls + 1) { // start after the end?
    kor_pushnil(L);
    return 1;
  }
  // explicit request, or no special characters?
  if (find && (kor_toboolean(L, 4) || nospecials(p, lp))) {
    const char *s2 = lmemfind(s + init - 1, ls - init + 1, p, lp);
    if (s2) {
      kor_pushinteger(L, (s2 - s) + 1);
      kor_pushinteger(L, (kor_Integer)((s2 - s) + lp));
      return 2;
    }
  } else {
    MatchContext ms;
    const char *s1 = s + init - 1;
    int anchor = (*p == '^');
    if (anchor) {
      p++;
      lp--; // skip the anchor character
    }
    prepstate(&ms, L, s, ls, p, lp);
    StartItem si;
    startitem(&si, p, anchor ? p : p + lp); // an anchored pattern is tried once
    while ((s1 = firststart(&ms, &si, s1)) != nullptr) {
      const char *res;
      ms.level = 0;
      if ((res = match(&ms, s1, p)) != nullptr) {
        if (find) {
          kor_pushinteger(L, (s1 - s) + 1); // start
          kor_pushinteger(L, res - s);      // end
          return push_captures(&ms, nullptr, nullptr) + 2;
        }
        return push_captures(&ms, s1, res);
      }
      if (anchor) break;
      s1 = nextstart(&ms, &si, s1);
      if (s1 > ms.src_end) break;
    }
  }
  kor_pushnil(L); // not found
  return 1;
}

static int str_find(kor_State *L) { return str_find_aux(L, 1); }
static int str_match(kor_State *L) { return str_find_aux(L, 0); }

static int gmatch_aux(kor_State *L) {
  MatchContext ms;
  size_t ls, lp;
  const char *s = kor_tolstring(L, kor_upvalueindex(1), &ls);
  const char *p = kor_tolstring(L, kor_upvalueindex(2), &lp);
  prepstate(&ms, L, s, ls, p, lp);
  StartItem si;
  startitem(&si, p, p + lp);
  const char *src = s + (size_t)kor_tointeger(L, kor_upvalueindex(3));
  while (src <= ms.src_end && (src = firststart(&ms, &si, src)) != nullptr) {
    ms.level = 0;
    const char *e = match(&ms, src, p);
    if (e != nullptr) {
      kor_Integer newstart = e - s;
      if (e == src) newstart++; // empty match? go at least one position
      kor_pushinteger(L, newstart);
      kor_replace(L, kor_upvalueindex(3));
      return push_captures(&ms, src, e);
    }
    src = nextstart(&ms, &si, src);
  }
  return 0; // not found
}

static int gmatch(kor_State *L) {
  korL_checkstring(L, 1);
  korL_checkstring(L, 2);
  // Exactly two arguments must remain, so that they and the 0 become upvalues 1, 2 and 3 in that
  // order. A leading '^' is not an anchor in gmatch.
  kor_settop(L, 2);
  kor_pushinteger(L, 0);
  kor_pushcclosure(L, gmatch_aux, 3);
  return 1;
}

// Expands the replacement string at stack index 3: %0 is the whole match, %1 to %9 are captures
// and %% is a percent sign. Another byte after '%', or a '%' at the end, raises an error.
static void add_s(MatchContext *ms, korL_Buffer *b, const char *s, const char *e) {
  size_t l;
  const char *news = kor_tolstring(ms->L, 3, &l);
  for (size_t i = 0; i < l; i++) {
    if (news[i] != L_ESC)
      korL_addchar(b, news[i]);
    else {
      i++; // skip ESC
      if (i >= l || !std::isdigit(uchar(news[i]))) {
        if (i >= l || news[i] != L_ESC)
          korL_error(ms->L, "invalid use of '%c' in replacement string", L_ESC);
        korL_addchar(b, news[i]);
      } else if (news[i] == '0')
        korL_addlstring(b, s, (size_t)(e - s));
      else {
        push_onecapture(ms, news[i] - '1', s, e);
        korL_addvalue(b); // add capture to accumulated result
      }
    }
  }
}

// The string case writes directly to the buffer and returns. The function and table cases leave
// one value on the stack for the checks below; a table is looked up by the first capture, or by
// the whole match if there are none.
static void add_value(MatchContext *ms, korL_Buffer *b, const char *s, const char *e, int tr) {
  kor_State *L = ms->L;
  switch (tr) {
  case KOR_TFUNCTION: {
    kor_pushvalue(L, 3);
    int n = push_captures(ms, s, e);
    kor_call(L, n, 1);
    break;
  }
  case KOR_TTABLE: {
    push_onecapture(ms, 0, s, e);
    kor_gettable(L, 3);
    break;
  }
  default: { // KOR_TNUMBER or KOR_TSTRING
    add_s(ms, b, s, e);
    return;
  }
  }
  if (!kor_toboolean(L, -1)) { // nil or false?
    kor_pop(L, 1);
    kor_pushlstring(L, s, (size_t)(e - s)); // keep original text
  } else if (!kor_isstring(L, -1))
    korL_error(L, "invalid replacement value (a %s)", korL_typename(L, -1));
  korL_addvalue(b); // add result to accumulator
}

static int str_gsub(kor_State *L) {
  size_t srcl, lp;
  const char *src = korL_checklstring(L, 1, &srcl);
  const char *p = korL_checklstring(L, 2, &lp);
  int tr = kor_type(L, 3);
  kor_Integer max_s = korL_optinteger(L, 4, (kor_Integer)srcl + 1);
  int anchor = (*p == '^');
  kor_Integer n = 0;
  MatchContext ms;
  korL_Buffer b;
  korL_argcheck(L,
                tr == KOR_TNUMBER || tr == KOR_TSTRING || tr == KOR_TFUNCTION || tr == KOR_TTABLE,
                3, "string/function/table expected");
  korL_buffinit(L, &b);
  if (anchor) {
    p++;
    lp--; // skip the anchor character
  }
  prepstate(&ms, L, src, srcl, p, lp);
  StartItem si;
  startitem(&si, p, anchor ? p : p + lp); // an anchored pattern is tried once
  // The limit is an unsigned count: a negative one means no limit.
  uint64_t limit = (uint64_t)max_s;
  while ((uint64_t)n < limit) {
    // Starts passed over are copied as they are, as failed attempts would be.
    const char *next = firststart(&ms, &si, src);
    if (next == nullptr) break;
    korL_addlstring(&b, src, (size_t)(next - src));
    src = next;
    ms.level = 0;
    const char *e = match(&ms, src, p);
    if (e) {
      n++;
      add_value(&ms, &b, src, e, tr);
    }
    if (e && e > src) // non-empty match?
      src = e;        // skip it
    else if (e == nullptr && si.p != nullptr && si.skiprun) {
      next = nextstart(&ms, &si, src);
      if (next > ms.src_end) break;
      korL_addlstring(&b, src, (size_t)(next - src));
      src = next;
    } else if (src < ms.src_end)
      korL_addchar(&b, *src++);
    else
      break;
    if (anchor) break;
  }
  korL_addlstring(&b, src, (size_t)(ms.src_end - src));
  korL_pushresult(&b);
  kor_pushinteger(L, n); // number of substitutions
  return 2;
}

// ==== format ===============================================================

#define L_FMTFLAGS        "-+ #0"
#define KOR_MAXFORMATITEM 512
// A format item: '%' plus flags (5), width (2), '.', precision (2), 'l' and the
// conversion, with the terminating zero.
#define KOR_MAXFORMATSPEC 32

// A number whose text is its plain conversion: one without "__tostring". That
// text is formatted straight into the item's space, not through a string.
static bool isplainnumber(kor_State *L, int arg) {
  if (kor_type(L, arg) != KOR_TNUMBER) return false;
  if (!korL_getmetafield(L, arg, "__tostring")) return true;
  kor_pop(L, 1); // the handler; korL_tolstring looks it up again
  return false;
}

static void addquoted(kor_State *L, korL_Buffer *b, int arg) {
  size_t l;
  const char *s = korL_checklstring(L, arg, &l);
  korL_addchar(b, '"');
  while (l--) {
    // A newline is written as a backslash followed by a real newline, not by the letter n.
    if (*s == '"' || *s == '\\' || *s == '\n') {
      korL_addchar(b, '\\');
      korL_addchar(b, *s);
    } else if (*s == '\0' || std::iscntrl(uchar(*s))) {
      char buff[10];
      // A short decimal escape would absorb a following digit, so three digits are used then: byte
      // 1 before '2' is written \0012, since \12 would read as one byte.
      if (!std::isdigit(uchar(*(s + 1))))
        std::snprintf(buff, sizeof buff, "\\%d", (int)uchar(*s));
      else
        std::snprintf(buff, sizeof buff, "\\%03d", (int)uchar(*s));
      korL_addstring(b, buff);
    } else
      korL_addchar(b, *s);
    s++;
  }
  korL_addchar(b, '"');
}

static const char *scanformat(kor_State *L, const char *strfrmt, char *form) {
  const char *p = strfrmt;
  while (*p != '\0' && std::strchr(L_FMTFLAGS, *p) != nullptr)
    p++; // skip flags
  if ((size_t)(p - strfrmt) >= sizeof(L_FMTFLAGS) / sizeof(char))
    korL_error(L, "invalid format (repeated flags)");
  if (std::isdigit(uchar(*p))) p++; // skip width
  if (std::isdigit(uchar(*p))) p++; // (2 digits at most)
  if (*p == '.') {
    p++;
    if (std::isdigit(uchar(*p))) p++; // skip precision
    if (std::isdigit(uchar(*p))) p++; // (2 digits at most)
  }
  if (std::isdigit(uchar(*p))) korL_error(L, "invalid format (width or precision too long)");
  *(form++) = '%';
  std::memcpy(form, strfrmt, (size_t)(p - strfrmt + 1));
  form += p - strfrmt + 1;
  *form = '\0';
  return p;
}

// Inserts the 64-bit length modifier before the conversion character.
static void addlenmod(char *form, const char *lenmod) {
  // For %5d and "ll", l is 3: the 'd' is saved, "ll" goes to index 2, 'd' to index 4 and the zero
  // to index 5. form needs that spare room.
  size_t l = std::strlen(form);
  size_t lm = std::strlen(lenmod);
  char conv = form[l - 1];
  std::strcpy(form + l - 1, lenmod);
  form[l + lm - 1] = conv;
  form[l + lm] = '\0';
}

static int str_format(kor_State *L) {
  int top = kor_gettop(L);
  int arg = 1;
  size_t sfl;
  const char *strfrmt = korL_checklstring(L, arg, &sfl);
  const char *strfrmt_end = strfrmt + sfl;
  korL_Buffer b;
  korL_buffinit(L, &b);
  while (strfrmt < strfrmt_end) {
    if (*strfrmt != L_ESC)
      korL_addchar(&b, *strfrmt++);
    else if (*++strfrmt == L_ESC)
      korL_addchar(&b, *strfrmt++); // %%
    else {                          // format item
      char form[KOR_MAXFORMATSPEC];
      char *buff = korL_prepbuffsize(&b, KOR_MAXFORMATITEM);
      int nb = 0;
      if (++arg > top) korL_argerror(L, arg, "no value");
      strfrmt = scanformat(L, strfrmt, form);
      switch (*strfrmt++) {
      case 'c': {
        nb = std::snprintf(buff, KOR_MAXFORMATITEM, form,
                           (int)(uint32_t)(uint64_t)korL_checkinteger(L, arg));
        break;
      }
      case 'd':
      case 'i': {
        kor_Number n = korL_checknumber(L, arg);
        // Range first: only numbers in [-2^63, 2^63) convert (NaN fails).
        korL_argcheck(L, n >= -9223372036854775808.0 && n < 9223372036854775808.0, arg,
                      "not a number in proper range");
        long long ni = (long long)n;
        addlenmod(form, "ll");
        nb = std::snprintf(buff, KOR_MAXFORMATITEM, form, ni);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        kor_Number n = korL_checknumber(L, arg);
        korL_argcheck(L, n > -1.0 && n < 18446744073709551616.0, arg,
                      "not a non-negative number in proper range");
        unsigned long long ni = (n < 0) ? 0ULL : (unsigned long long)n;
        addlenmod(form, "ll");
        nb = std::snprintf(buff, KOR_MAXFORMATITEM, form, ni);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        nb = std::snprintf(buff, KOR_MAXFORMATITEM, form, (double)korL_checknumber(L, arg));
        break;
      }
      case 'q': {
        addquoted(L, &b, arg);
        break;
      }
      case 's': {
        if (isplainnumber(L, arg)) {
          // The conversion every number gets as text; its at most 31 bytes fit
          // the item and hold no zero byte.
          kor_Number x = kor_tonumber(L, arg);
          if (form[2] == '\0') {
            nb = static_cast<int>(kor_numbertext(x, buff));
          } else {
            char text[KOR_NUMBERTEXTSIZE];
            kor_numbertext(x, text);
            nb = std::snprintf(buff, KOR_MAXFORMATITEM, form, text);
          }
          break;
        }
        size_t l;
        const char *s = korL_tolstring(L, arg, &l);
        if (s == nullptr) return korL_error(L, "'__tostring' must return a string");
        if (form[2] == '\0') { // no modifiers: the whole string, zeros included
          korL_addvalue(&b);
        } else if (std::strchr(form, '.') == nullptr && l >= 100) {
          // no precision and a long string: appended unchanged
          korL_addvalue(&b);
        } else {
          korL_argcheck(L, l == std::strlen(s), arg, "string contains zeros");
          nb = std::snprintf(buff, KOR_MAXFORMATITEM, form, s);
          kor_pop(L, 1); // remove the converted value
        }
        break;
      }
      default: { // also treat cases 'pnLlh'
        return korL_error(L, "invalid option '%%%c' to 'format'", *(strfrmt - 1));
      }
      }
      if (nb > 0) korL_addsize(&b, (size_t)nb);
    }
  }
  korL_pushresult(&b);
  return 1;
}

static const korL_Reg strlib[] = {
    {"byte", str_byte},     {"char", str_char},   {"dump", str_dump}, {"find", str_find},
    {"format", str_format}, {"gmatch", gmatch},   {"gsub", str_gsub}, {"len", str_len},
    {"lower", str_lower},   {"match", str_match}, {"rep", str_rep},   {"reverse", str_reverse},
    {"sub", str_sub},       {"upper", str_upper}, {nullptr, nullptr}};

static void createmetatable(kor_State *L) {
  kor_createtable(L, 0, 1); // table to be the metatable for strings
  kor_pushliteral(L, "");   // dummy string
  kor_pushvalue(L, -2);     // copy table
  kor_setmetatable(L, -2);  // set table as metatable for strings
  kor_pop(L, 1);            // pop dummy string
  kor_pushvalue(L, -2);     // get string library
  kor_setfield(L, -2, "__index");
  kor_pop(L, 1); // pop metatable
}

int koropen_string(kor_State *L) {
  korL_newlib(L, strlib);
  createmetatable(L);
  return 1;
}
