// qxstatus's block listings: the long machine listing (-l) and the adapter listing (-a).
#pragma once

#include "support/MachineStatusRecords.h"

// A null record prints the block separator; a record its lines.
void DisplayLongFormat(MACH_STATUS_LONG* record);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* record);
