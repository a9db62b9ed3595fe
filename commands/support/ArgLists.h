// The commands' argument lists: job and step identifiers, words, host names and -f/-r field codes.
#pragma once

#include <cstddef>

#include "api/ProcId.h"

// Every reader works on the caller's cursor into argv (the address of its
// char** position) and moves it past the words it takes; all but GetProcs
// stop at the first word that begins with "-", which is left for the caller.
// Returned arrays and texts come from the system allocator; the caller owns
// them (free_list frees a text array). Arrays start with room for 128
// entries and the terminator and grow by 32; a text array ends with NULL, a
// PROC_ID array with an entry whose job number is 0.
//
// When memory runs out a reader prints 2512-010, frees what it had built and
// returns its failure result.

// Every remaining word, whatever it begins with, as an identifier. 1 with the
// array in *ids; 0 after 2512-232 for a word that is no identifier (with
// *ids null and the cursor on that word).
int GetProcs(char*** cursor, PROC_ID** ids);
// As GetProcs, but it takes nothing when the first word is missing or begins
// with "-" (1, an empty array, count 0), stops before a later word that
// begins with "-", and cuts each word in place at its first "@" (dropping a
// cluster name) before parsing it. *count holds the number of identifiers
// on success, 0 otherwise.
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);

// Splits identifiers into whole-job texts "host.jobid" (step number -1) and
// step texts "host.jobid.stepid" (step number 0 or more). Entries with a
// negative job number, no host, a host longer than 255 characters or a step
// number below -1 are left out. 1 on success; 0 with both arrays null for a
// missing or empty identifier array or when memory runs out.
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* stepCount, int* jobCount);

// Copies of the words up to the next word that begins with "-". Null when
// the cursor stands on no word; an empty array when it stands on a word
// that begins with "-".
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);
// As GetStrings, for host names: with adjust 1 each name is first completed
// by adjustHostName, otherwise it is copied as typed.
char** GetHosts(char*** cursor, int adjust);
// As GetStrings2, every name completed by adjustHostName.
char** GetHosts2(char*** cursor, int* count);

// The command's own lookup of a -f/-r category key (the text after "%"):
// its code (0 or more), or a negative value for an unknown key.
using UserFormatLookup = int (*)(const char* key);

// Walks the words that begin with "%" and stores the code of each in
// codes[0 .. room-1]: an unknown key prints 2512-296, a key already stored
// prints 2512-293; both make the result -1 while the walk goes on (their
// codes are stored too). Words beyond `room` are taken but not stored, and
// make the result -1 after one message naming the bound. *count receives
// the number of codes stored. 0 when every key was valid; -1 after an error
// or when the cursor stood on no "%" word.
int GetUserFormatList(char*** cursor, int* codes, int* count, int room, UserFormatLookup lookup);

// Frees a text array of these readers and its texts; null is fine.
void free_list(char** list);

// The allocator the readers use (realloc's contract; realloc by default);
// null restores realloc. Returns the previous one. For tests of the
// out-of-memory paths.
using ListAllocator = void* (*)(void* old, size_t size);
ListAllocator set_list_allocator(ListAllocator allocator);
