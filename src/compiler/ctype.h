// ctype.h -- character classes of the lexer, independent of the C locale.
//
// Owns:   kori_ctype_, one class byte per character value plus one entry for
//         the end-of-stream value EOZ (-1), so every value the lexer reads can
//         index it.
// Never:  consults the C library's locale; names, numerals and the printable
//         test of token texts mean the same thing everywhere.
// Called: by the lexer.
#pragma once

#include "core/object.h"

#define KOR_CTYPE_ALPHA  0 // 'A'-'Z', 'a'-'z' and '_'
#define KOR_CTYPE_DIGIT  1 // '0'-'9'
#define KOR_CTYPE_PRINT  2 // 0x20 through 0x7E
#define KOR_CTYPE_SPACE  3 // 0x09-0x0D and 0x20
#define KOR_CTYPE_XDIGIT 4 // '0'-'9', 'A'-'F', 'a'-'f'

// Indexed by character value + 1; entry 0 is EOZ and has no class.
extern const kor_byte kori_ctype_[257];

inline bool kor_testprop(int c, int mask) { return (kori_ctype_[c + 1] & mask) != 0; }
// c is a byte value 0-255 or EOZ.
inline bool kisalpha(int c) { return kor_testprop(c, 1 << KOR_CTYPE_ALPHA); }
inline bool kisalnum(int c) {
  return kor_testprop(c, (1 << KOR_CTYPE_ALPHA) | (1 << KOR_CTYPE_DIGIT));
}
inline bool kisdigit(int c) { return kor_testprop(c, 1 << KOR_CTYPE_DIGIT); }
inline bool kisspace(int c) { return kor_testprop(c, 1 << KOR_CTYPE_SPACE); }
inline bool kisprint(int c) { return kor_testprop(c, 1 << KOR_CTYPE_PRINT); }
inline bool kisxdigit(int c) { return kor_testprop(c, 1 << KOR_CTYPE_XDIGIT); }
