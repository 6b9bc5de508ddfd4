// opcodes.cpp -- the opcode name and mode tables.
#include "compiler/opcodes.h"

const char *const korP_opnames[NUM_OPCODES + 1] = {
#define KOR_OPNAME(name, mode) #name,
    KOR_OPCODES(KOR_OPNAME)
#undef KOR_OPNAME
        nullptr};

const kor_byte korP_opmodes[NUM_OPCODES] = {
#define KOR_OPMODE(name, mode) mode,
    KOR_OPCODES(KOR_OPMODE)
#undef KOR_OPMODE
};
