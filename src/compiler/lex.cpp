// lex.cpp -- the lexer: source text to tokens, and the syntax-error routine.
#include "compiler/lex.h"

#include <clocale>
#include <cstring>

#include "compiler/ctype.h"
#include "compiler/parser.h"
#include "core/state.h"
#include "core/string.h"
#include "core/table.h"
#include "exec/do.h"
#include "gc/gc.h"

// The line counter stops short of the largest int so that every line number
// the compiler stores stays representable.
static constexpr int KOR_MAXLINES = 2147483645;

const char *const korX_tokens[] = {"and",      "break",  "do",       "else",  "elseif", "end",
                                   "false",    "for",    "function", "goto",  "if",     "in",
                                   "local",    "nil",    "not",      "or",    "repeat", "return",
                                   "then",     "true",   "until",    "while", "..",     "...",
                                   "==",       ">=",     "<=",       "~=",    "::",     "<eof>",
                                   "<number>", "<name>", "<string>", nullptr};
static_assert(sizeof(korX_tokens) / sizeof(korX_tokens[0]) == TK_STRING - FIRST_RESERVED + 2,
              "one text per token code");

static inline void next(Lexer *ls) { ls->current = zgetc(ls->stream); }
static inline bool currIsNewline(const Lexer *ls) {
  return ls->current == '\n' || ls->current == '\r';
}

[[noreturn]] static void lexerror(Lexer *ls, const char *msg, int token);

// Appends c to the token text, doubling the buffer when it is full.
static void save(Lexer *ls, int c) {
  ByteBuffer *b = ls->buffer;
  if (korZ_bufflen(b) + 1 > korZ_sizebuffer(b)) {
    if (korZ_sizebuffer(b) >= MAX_SIZET / 2) lexerror(ls, "lexical element too long", 0);
    size_t newsize = korZ_sizebuffer(b) * 2;
    if (newsize < KOR_MINBUFFER) newsize = KOR_MINBUFFER;
    korZ_resizebuffer(ls->L, b, newsize);
  }
  b->buffer[b->length++] = static_cast<char>(c);
}

static inline void save_and_next(Lexer *ls) {
  save(ls, ls->current);
  next(ls);
}

void korX_init(kor_State *L) {
  for (int i = 0; i < NUM_RESERVED; i++) {
    StringObject *ts = korS_new(L, korX_tokens[i]);
    l_setbit(ts->marks, FIXEDBIT); // reserved words are never collected
    ts->extra = static_cast<kor_byte>(i + 1);
  }
}

const char *korX_token2str(Lexer *ls, int token) {
  if (token < FIRST_RESERVED) { // a single byte
    if (kisprint(token)) return korO_pushfstring(ls->L, "'%c'", token);
    return korO_pushfstring(ls->L, "char(%d)", token);
  }
  const char *s = korX_tokens[token - FIRST_RESERVED];
  if (token < TK_EOS) return korO_pushfstring(ls->L, "'%s'", s); // symbols and reserved words
  return s; // <eof>, <number>, <name>, <string>
}

// Printable text of a token for the "near" part of a message: the scanned text
// for names, strings and numerals.
static const char *txtToken(Lexer *ls, int token) {
  switch (token) {
  case TK_NAME:
  case TK_STRING:
  case TK_NUMBER:
    save(ls, '\0');
    return korO_pushfstring(ls->L, "'%s'", korZ_buffer(ls->buffer));
  default:
    return korX_token2str(ls, token);
  }
}

static void lexerror(Lexer *ls, const char *msg, int token) {
  char buff[KOR_IDSIZE];
  korO_chunkid(buff, getstr(ls->source), KOR_IDSIZE);
  msg = korO_pushfstring(ls->L, "%s:%d: %s", buff, ls->line, msg);
  if (token) korO_pushfstring(ls->L, "%s near %s", msg, txtToken(ls, token));
  korD_throw(ls->L, KOR_ERRSYNTAX);
}

void korX_syntaxerror(Lexer *ls, const char *msg) { lexerror(ls, msg, ls->token.token); }

StringObject *korX_newstring(Lexer *ls, const char *str, size_t l) {
  kor_State *L = ls->L;
  StringObject *ts = korS_newlstr(L, str, l);
  setsvalue(L, L->top, ts); // anchored while the table may grow
  incr_top(L);
  Value *o = korH_set(L, ls->fb->klookup, L->top - 1);
  if (ttisnil(o)) {
    // A boolean needs no barrier, and the lookup table has no metatable whose
    // absence cache could go stale.
    setbvalue(o, 1);
    korC_checkGC(L);
  } else {
    // Share the string object already used as the key: the slot's node holds it.
    ts = rawtsvalue(gkey(reinterpret_cast<TableNode *>(o)));
  }
  L->top--;
  return ts;
}

// Counts a line break: "\n", "\r", "\n\r" and "\r\n" each count once.
static void inclinenumber(Lexer *ls) {
  int old = ls->current;
  next(ls);
  if (currIsNewline(ls) && ls->current != old) next(ls);
  if (++ls->line >= KOR_MAXLINES) korX_syntaxerror(ls, "chunk has too many lines");
}

void korX_setinput(kor_State *L, Lexer *ls, InputStream *z, StringObject *source, int firstchar) {
  ls->decimal_point = '.';
  ls->L = L;
  ls->current = firstchar;
  ls->lookahead.token = TK_EOS;
  ls->stream = z;
  ls->fb = nullptr;
  ls->line = 1;
  ls->last_line = 1;
  ls->source = source;
  ls->env_name = korS_new(L, "_ENV");
  l_setbit(ls->env_name->marks, FIXEDBIT); // global names resolve through it
  korZ_resizebuffer(L, ls->buffer, KOR_MINBUFFER);
}

// ---- numerals ----------------------------------------------------------------

// Consumes the current character when it is one of set.
static bool check_next(Lexer *ls, const char *set) {
  if (ls->current == EOZ || ls->current == '\0' || std::strchr(set, ls->current) == nullptr)
    return false;
  save_and_next(ls);
  return true;
}

static void buffreplace(Lexer *ls, char from, char to) {
  size_t n = korZ_bufflen(ls->buffer);
  char *p = korZ_buffer(ls->buffer);
  while (n--)
    if (p[n] == from) p[n] = to;
}

static bool buff2d(ByteBuffer *b, kor_Number *result) {
  return korO_str2d(korZ_buffer(b), korZ_bufflen(b) - 1, result) != 0; // without the '\0'
}

// The conversion failed with the current decimal point: retry with the
// locale's, which then stays in effect for the rest of the chunk.
static void trydecpoint(Lexer *ls, TokenValue *value) {
  char old = ls->decimal_point;
  ls->decimal_point = std::localeconv()->decimal_point[0];
  buffreplace(ls, old, ls->decimal_point);
  if (!buff2d(ls->buffer, &value->r)) {
    buffreplace(ls, ls->decimal_point, '.'); // the message shows the text as written
    lexerror(ls, "malformed number", TK_NUMBER);
  }
}

// Scans generously (the conversion decides what is valid): hexadecimal and
// decimal digits, '.', and exponent markers with an optional sign.
static void read_numeral(Lexer *ls, TokenValue *value) {
  const char *expo = "Ee";
  int first = ls->current;
  save_and_next(ls);
  if (first == '0' && check_next(ls, "Xx")) expo = "Pp";
  for (;;) {
    if (check_next(ls, expo)) check_next(ls, "+-");
    if (kisxdigit(ls->current) || ls->current == '.')
      save_and_next(ls);
    else
      break;
  }
  save(ls, '\0');
  buffreplace(ls, '.', ls->decimal_point);
  if (!buff2d(ls->buffer, &value->r)) trydecpoint(ls, value);
}

// ---- long brackets -----------------------------------------------------------

// At '[' or ']': the level of the bracket (its count of '='), or -count - 1
// when the run of '=' is not closed by the same bracket character.
static int skip_sep(Lexer *ls) {
  int count = 0;
  int s = ls->current;
  save_and_next(ls);
  while (ls->current == '=') {
    save_and_next(ls);
    count++;
  }
  return (ls->current == s) ? count : (-count) - 1;
}

// Reads a long string (value != null) or skips a long comment of level sep.
static void read_long_string(Lexer *ls, TokenValue *value, int sep) {
  save_and_next(ls);                        // the second '['
  if (currIsNewline(ls)) inclinenumber(ls); // a first line break is not part of it
  for (;;) {
    switch (ls->current) {
    case EOZ:
      lexerror(ls, value ? "unfinished long string" : "unfinished long comment", TK_EOS);
    case ']':
      if (skip_sep(ls) == sep) {
        save_and_next(ls); // the second ']'
        goto done;
      }
      break;
    case '\n':
    case '\r':
      save(ls, '\n');
      inclinenumber(ls);
      if (!value) korZ_resetbuffer(ls->buffer); // a comment keeps at most one line
      break;
    default:
      if (value)
        save_and_next(ls);
      else
        next(ls);
    }
  }
done:
  if (value) {
    size_t level = static_cast<size_t>(sep) + 2;
    value->ts =
        korX_newstring(ls, korZ_buffer(ls->buffer) + level, korZ_bufflen(ls->buffer) - 2 * level);
  }
}

// ---- short strings -------------------------------------------------------------

// Replaces the token text by the escape read so far and raises msg near it.
[[noreturn]] static void escerror(Lexer *ls, const int *c, int n, const char *msg) {
  korZ_resetbuffer(ls->buffer);
  save(ls, '\\');
  for (int i = 0; i < n && c[i] != EOZ; i++)
    save(ls, c[i]);
  lexerror(ls, msg, TK_STRING);
}

static int readhexaesc(Lexer *ls) {
  int c[3];
  int r = 0;
  c[0] = 'x';
  for (int i = 1; i < 3; i++) {
    next(ls);
    c[i] = ls->current;
    if (!kisxdigit(c[i])) escerror(ls, c, i + 1, "hexadecimal digit expected");
    r = (r << 4) + korO_hexavalue(c[i]);
  }
  return r;
}

static int readdecesc(Lexer *ls) {
  int c[3];
  int r = 0;
  int i;
  for (i = 0; i < 3 && kisdigit(ls->current); i++) {
    c[i] = ls->current;
    r = 10 * r + c[i] - '0';
    next(ls);
  }
  if (r > 255) escerror(ls, c, i, "decimal escape too large");
  return r;
}

static void read_string(Lexer *ls, int del, TokenValue *value) {
  save_and_next(ls); // the delimiter stays in the text for messages
  while (ls->current != del) {
    switch (ls->current) {
    case EOZ:
      lexerror(ls, "unfinished string", TK_EOS);
    case '\n':
    case '\r':
      lexerror(ls, "unfinished string", TK_STRING);
    case '\\': {
      int c;
      next(ls); // the backslash is not saved
      switch (ls->current) {
      case 'a':
        c = '\a';
        goto read_save;
      case 'b':
        c = '\b';
        goto read_save;
      case 'f':
        c = '\f';
        goto read_save;
      case 'n':
        c = '\n';
        goto read_save;
      case 'r':
        c = '\r';
        goto read_save;
      case 't':
        c = '\t';
        goto read_save;
      case 'v':
        c = '\v';
        goto read_save;
      case 'x':
        c = readhexaesc(ls);
        goto read_save;
      case '\n':
      case '\r':
        inclinenumber(ls);
        c = '\n';
        goto only_save;
      case '\\':
      case '\"':
      case '\'':
        c = ls->current;
        goto read_save;
      case EOZ:
        goto no_save; // the loop reports the unfinished string
      case 'z': {
        next(ls);
        while (kisspace(ls->current)) {
          if (currIsNewline(ls))
            inclinenumber(ls);
          else
            next(ls);
        }
        goto no_save;
      }
      default: {
        if (!kisdigit(ls->current)) escerror(ls, &ls->current, 1, "invalid escape sequence");
        c = readdecesc(ls);
        goto only_save;
      }
      }
    read_save:
      next(ls);
    only_save:
      save(ls, c);
    no_save:
      break;
    }
    default:
      save_and_next(ls);
    }
  }
  save_and_next(ls); // the closing delimiter
  value->ts = korX_newstring(ls, korZ_buffer(ls->buffer) + 1, korZ_bufflen(ls->buffer) - 2);
}

// ---- tokens --------------------------------------------------------------------

static int llex(Lexer *ls, TokenValue *value) {
  korZ_resetbuffer(ls->buffer);
  for (;;) {
    switch (ls->current) {
    case '\n':
    case '\r':
      inclinenumber(ls);
      break;
    case ' ':
    case '\f':
    case '\t':
    case '\v':
      next(ls);
      break;
    case '-': {
      next(ls);
      if (ls->current != '-') return '-';
      next(ls);
      if (ls->current == '[') {
        int sep = skip_sep(ls);
        korZ_resetbuffer(ls->buffer); // skip_sep saved the bracket
        if (sep >= 0) {
          read_long_string(ls, nullptr, sep);
          korZ_resetbuffer(ls->buffer);
          break;
        }
      }
      while (!currIsNewline(ls) && ls->current != EOZ)
        next(ls); // short comment
      break;
    }
    case '[': {
      int sep = skip_sep(ls);
      if (sep >= 0) {
        read_long_string(ls, value, sep);
        return TK_STRING;
      }
      if (sep == -1) return '[';
      lexerror(ls, "invalid long string delimiter", TK_STRING);
    }
    case '=':
      next(ls);
      if (ls->current != '=') return '=';
      next(ls);
      return TK_EQ;
    case '<':
      next(ls);
      if (ls->current != '=') return '<';
      next(ls);
      return TK_LE;
    case '>':
      next(ls);
      if (ls->current != '=') return '>';
      next(ls);
      return TK_GE;
    case '~':
      next(ls);
      if (ls->current != '=') return '~';
      next(ls);
      return TK_NE;
    case ':':
      next(ls);
      if (ls->current != ':') return ':';
      next(ls);
      return TK_DBCOLON;
    case '"':
    case '\'':
      read_string(ls, ls->current, value);
      return TK_STRING;
    case '.':
      save_and_next(ls);
      if (check_next(ls, ".")) {
        if (check_next(ls, ".")) return TK_DOTS;
        return TK_CONCAT;
      }
      if (!kisdigit(ls->current)) return '.';
      read_numeral(ls, value);
      return TK_NUMBER;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      read_numeral(ls, value);
      return TK_NUMBER;
    case EOZ:
      return TK_EOS;
    default: {
      if (kisalpha(ls->current)) { // a name or a reserved word
        do {
          save_and_next(ls);
        } while (kisalnum(ls->current));
        StringObject *ts = korX_newstring(ls, korZ_buffer(ls->buffer), korZ_bufflen(ls->buffer));
        value->ts = ts;
        if (isreserved(ts)) return ts->extra - 1 + FIRST_RESERVED;
        return TK_NAME;
      }
      int c = ls->current; // any other byte stands for itself
      next(ls);
      return c;
    }
    }
  }
}

void korX_next(Lexer *ls) {
  ls->last_line = ls->line;
  if (ls->lookahead.token != TK_EOS) {
    ls->token = ls->lookahead;
    ls->lookahead.token = TK_EOS;
  } else {
    ls->token.token = llex(ls, &ls->token.value);
  }
}

int korX_lookahead(Lexer *ls) {
  kor_assert(ls->lookahead.token == TK_EOS);
  ls->lookahead.token = llex(ls, &ls->lookahead.value);
  return ls->lookahead.token;
}
