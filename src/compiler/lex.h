// lex.h -- the lexer: tokens, reserved words, lexical and syntax errors.
//
// Owns:   the reserved-word strings of a universe (created once, never
//         collected), the scan of source text into tokens, and the one routine
//         that formats and raises every syntax error of the compiler.
// Never:  owns the stream, the token buffer or the parser's lists; the chunk
//         loader does, and frees them whatever happens.
// Called: by the parser (Parts of the compiler), by universe creation
//         (korX_init).
//
// Names and string literals are interned through the current function's
// constant-lookup table, which also anchors them while the function is open.
#pragma once

#include "compiler/zio.h"
#include "core/object.h"

#define FIRST_RESERVED 257

// Token codes above the single bytes; the reserved words come first, in the
// order of korX_tokens.
enum ReservedToken {
  TK_AND = FIRST_RESERVED,
  TK_BREAK,
  TK_DO,
  TK_ELSE,
  TK_ELSEIF,
  TK_END,
  TK_FALSE,
  TK_FOR,
  TK_FUNCTION,
  TK_GOTO,
  TK_IF,
  TK_IN,
  TK_LOCAL,
  TK_NIL,
  TK_NOT,
  TK_OR,
  TK_REPEAT,
  TK_RETURN,
  TK_THEN,
  TK_TRUE,
  TK_UNTIL,
  TK_WHILE,
  // other terminal symbols
  TK_CONCAT,
  TK_DOTS,
  TK_EQ,
  TK_GE,
  TK_LE,
  TK_NE,
  TK_DBCOLON,
  TK_EOS,
  TK_NUMBER,
  TK_NAME,
  TK_STRING
};

#define NUM_RESERVED (static_cast<int>(TK_WHILE) - FIRST_RESERVED + 1)
static_assert(NUM_RESERVED == 22, "22 reserved words");

// Texts of the token codes from FIRST_RESERVED on, null-terminated.
extern const char *const korX_tokens[];

union TokenValue {
  kor_Number r;     // a numeral
  StringObject *ts; // a name or a string literal
};

struct LexToken {
  int token;
  TokenValue value;
};

struct FunctionBuilder;
struct ParseData;

struct Lexer {
  int current;         // character just read, not yet consumed (EOZ at the end)
  int line;            // line of current, from 1
  int last_line;       // line of the last token consumed by korX_next
  LexToken token;      // the current token
  LexToken lookahead;  // TK_EOS when no lookahead is held
  FunctionBuilder *fb; // the function being compiled; null before the main one
  kor_State *L;
  InputStream *stream;
  ByteBuffer *buffer;     // text of the token being read
  ParseData *parse_data;  // the parser's shared lists
  StringObject *source;   // chunk name, for messages
  StringObject *env_name; // "_ENV"
  char decimal_point;     // numerals are converted with this decimal point
};

// Creates the reserved words and marks them fixed (called while a universe opens).
// Raises: KOR_ERRMEM.
void korX_init(kor_State *L);

// Prepares ls to read from z; firstchar is the stream's first byte, already read.
// Raises: KOR_ERRMEM. May run the collector.
void korX_setinput(kor_State *L, Lexer *ls, InputStream *z, StringObject *source, int firstchar);

// The string of str[0..l), anchored in the current function's constant-lookup
// table; a string already anchored there is returned instead of a new one.
// Raises: KOR_ERRMEM. May run the collector.
StringObject *korX_newstring(Lexer *ls, const char *str, size_t l);

// Makes the next token current.
// Raises: the lexical errors, as syntax errors. May run the collector.
void korX_next(Lexer *ls);

// Reads one token ahead (none may be held) and returns its code.
// Raises: the lexical errors, as syntax errors. May run the collector.
int korX_lookahead(Lexer *ls);

// Raises: KOR_ERRSYNTAX with "<chunk id>:<line>: msg near <current token>".
[[noreturn]] void korX_syntaxerror(Lexer *ls, const char *msg);

// Printable text of a token code; the text is pushed on the stack.
// Raises: KOR_ERRMEM. Moves the stack.
const char *korX_token2str(Lexer *ls, int token);
