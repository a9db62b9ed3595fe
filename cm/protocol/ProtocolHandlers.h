// The negotiator's daemon protocol handlers: every handler class of the command table's daemon rows, and their installation.
#pragma once

#include <memory>

#include "cm/base/Services.h"

#include "cm/protocol/DaemonLifecycle.h"
#include "cm/protocol/FairShareTransactions.h"
#include "cm/protocol/MachineReports.h"
#include "cm/protocol/MoveSpoolJobs.h"
#include "cm/protocol/Resync.h"
#include "cm/protocol/ScheddTransactions.h"
#include "cm/protocol/StepLimits.h"
#include "cm/protocol/StepReports.h"

namespace protocol {

// What the process core calls into (the orders of the process's services):
// the report applications, the orders the machines and steps make.
std::unique_ptr<services::Orders> orders();

}  // namespace protocol
