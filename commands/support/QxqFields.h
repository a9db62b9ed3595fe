// qxq's -f and -r field lists: the key table, the field table and the raw "!"-separated lines.
#pragma once

#include "support/QxqRecords.h"

// Room for the codes of one -f or -r list.
inline constexpr int kQxqMaxFields = 32;

// A field's code is its bit number k in the key table (0..31, 7 unused):
// it selects column slot 28 + k. (The one-bit value of the last key does
// not fit a non-negative int, which the list reader takes as valid.)
//
// The code of a key (the text after "%"; exact, case-sensitive): -1 for an
// unknown key, -2 when the code is among the first `count` of `codes`,
// else 0; *code receives the code (-1 for an unknown key).
int CheckUserFormat(const char* key, const int* codes, int count, int* code);
// The code of a key, or -1; the lookup that GetUserFormatList takes.
int qxq_field_code(const char* key);

// mode 1 header, 2 separator, 4 row, 8 measure (with -W).
void Display_F_Format(int mode, const QXQ_STEP* step, const int* codes, int count);
void Display_R_Format(const QXQ_STEP* step, const int* codes, int count);
