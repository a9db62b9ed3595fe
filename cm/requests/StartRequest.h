// StartCommand: transaction 84, an outside scheduler's order to start one step on machines it chose.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cm/requests/UserCommand.h"
#include "job/step/AdapterReq.h"

class StartParms;
class cmMachine;

// The network usages a request carries or the start builds; the request
// owns them until the step takes them.
using StartUsages = std::vector<std::unique_ptr<QxNetworkUsage>>;

// Answers one int: 0 started; -5 unknown step; -6 refused identification;
// -7 no administrator; -9 not startable; -10/-11/-12 a machine refused;
// -14 not the API scheduler; the adapter and network codes of verifyUsage,
// convert_usages and verifyNetworkUsage.
class StartCommand : public UserCommand {
public:
    StartCommand(QxStream& s, Machine* peer) : UserCommand(s, peer) {}
    void do_command() override;

    // Caller holds "Update Queues", the step's write lock and no machine lock.
    int check_mach(cmStep* step, cmMachine* m, std::vector<cmMachine*>& accepted);
    static int verifyUsage(cmStep* step, const std::vector<cmMachine*>& machines, const Vector<string>& devices,
                           const Vector<string>& protocols, const Vector<string>& subsystems);
    static int convert_usages(const StartParms& p, StartUsages& out);
    // Checks the given usages, or picks a network into network_id when none
    // were given. Caller holds the step's write lock and no machine lock.
    static int verifyNetworkUsage(cmStep* step, const std::vector<cmMachine*>& machines, const StartUsages& usages,
                                  unsigned long long& network_id);
    // Places the step on the machines, gives it the usages (built from its
    // adapter requests when none were given) with their windows, and starts it.
    int start_step_ext2(cmStep* step, const std::vector<cmMachine*>& machines, StartUsages& usages);
    // A step the system preempted is put back on its own machines and
    // resumed there; -5 when it is not waiting in the system-preempted queue.
    int reassign_step(cmStep* step);
};
