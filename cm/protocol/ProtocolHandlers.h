// The negotiator's daemon protocol handlers: every handler class of the command table's daemon rows, and their installation.
#pragma once

#include "cm/protocol/DaemonLifecycle.h"
#include "cm/protocol/FairShareTransactions.h"
#include "cm/protocol/MachineReports.h"
#include "cm/protocol/MoveSpoolJobs.h"
#include "cm/protocol/Resync.h"
#include "cm/protocol/ScheddTransactions.h"
#include "cm/protocol/StepLimits.h"
#include "cm/protocol/StepReports.h"

namespace protocol {

// Installs what the process core calls into: the report applications
// (cm::status_work), the orders the machines and steps make. Idempotent.
void install_handlers();

}  // namespace protocol
