// Table printing of the listing commands: column records, cells, bounds and the exit status.
#pragma once

#include "util/String.h"

// One column of a table listing. The header printed is the catalogue text of
// (set, number), the header text when there is none. The width's sign is the
// column's kind and survives every widening; only its magnitude grows:
//   > 0  pad to the width and cut longer texts to it
//   < 0  pad to the magnitude, never cut
//   0    the text unchanged
struct DISPLAY_RECORD {
    const char* header;   // constant text, not owned
    int set;
    int number;
    int width;
};

// Fills the record; returns the width.
int set_disp_rec(DISPLAY_RECORD* rec, const char* header, int set, int number, int width);
// Widens the column to the length of `text` (a width of 0 counts as
// positive); returns the new width.
int resize_disp_rec(DISPLAY_RECORD* rec, const char* text);
// Widens the column to |n|.
void resize_disp_rec(DISPLAY_RECORD* rec, int n);
// The header text that a listing prints for the column.
const char* disp_rec_header(const DISPLAY_RECORD* rec);

// Replaces `cell` with `text` formatted for the column: left-justified when
// `right` is 0, right-justified otherwise. A null text counts as "".
void print_with_width(string& cell, const DISPLAY_RECORD* rec, const char* text, int right);
// Replaces `cell` with `piece` repeated |width| times, at least once.
void print_separator(string& cell, const DISPLAY_RECORD* rec, const char* piece);
// Prints one finished table line, and an empty line.
void print_line(const char* line);
void NewLine();

// Bounds for narrow columns; despite the names each returns the smaller
// argument, with a negative first argument mapped as named.
int p_imax(int a, int b);       // a < 0: 0
int z_imax(int a, int b);       // a < 0: -1
int x_imax(int a, int b);       // a < -(b/10): -(b/10)
double p_dmax(double a, double b);   // a < 0: 0.0

// The command's exit status, 0 until set.
void set_rc(int rc);
int get_rc();
