// qxstatus's table listings: the column table, the standard, -R, -M, -f and -r listings and the record order.
#pragma once

#include "support/MachineStatusRecords.h"
#include "support/TablePrint.h"

// The column table of every qxstatus table (indices below).
inline constexpr int kDispRecCount = 39;
extern DISPLAY_RECORD dispRecs[kDispRecCount];
enum : int {
    kColName = 0, kColSchedd, kColInQ, kColAct, kColStartd, kColRun, kColLdAvg, kColIdle, kColArch, kColOpSys,
    kColMachine = 15, kColConsumable = 16, kColFloating = 17, kColFAvailable = 18, kColFTotal = 19,
    kColFirstField = 20   // the -f columns, 20 to 38 in category order
};

// Every record back to its default, then the widenings of the width flags.
void init_default_disp_recs();

// Display modes of the table printers.
enum : int { kModeHeader = 1, kModeSecondHeader = 2, kModeRow = 4, kModeMeasure = 8 };

// Standard listing.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count);
void DisplayShortFormat(int mode, MACH_STATUS_SHORT* record);
// Consumable resource listing (-R).
void DisplayMachineResourceFormat(int mode, MACH_STATUS_SHORT* record);
// MCM listing (-M): a null record prints the header.
void DisplayMCMFormat(MACH_STATUS_SHORT* record);

// The short form of a daemon state, "(???)" for an unknown or null one.
const char* ShortenState(const char* state);
// Case-blind comparison of the two texts; 0 when equal.
int CmpNoCase(const string& a, const string& b);
// The printf format of a load average: "%.2f", "%.1f" or "%.0f".
const char* p_ndec(double value);
// The smaller of a and b, -1 for a negative a.
int64_t z_imax64(int64_t a, int64_t b);
// The name of the -R and -M listings: "#" marks a machine whose startd is
// down; without -W it is cut to 30 characters with "-".
string marked_name(const MACH_STATUS_SHORT* record);

// qsort order of the record pointers: architecture, operating system, name.
int Name_Comp(const void* a, const void* b);

// Field listings. The category codes of -f and -r.
inline constexpr int kMaxCategories = 32;
// The code of a category key (the text after "%"), -1 for an unknown one;
// case matters. The lookup that GetUserFormatList is given.
int qxstatus_category(const char* key);
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count);
void DisplayUser_F_Format(int mode, int* codes, int count, MACH_STATUS_SHORT* record);
void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* record);
