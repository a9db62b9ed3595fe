// StartCommand: transaction 84, an outside scheduler's order to start one step on machines it chose.
#pragma once

#include <string>
#include <vector>

#include "cm/requests/UserCommand.h"

class StartParms;
class cmMachine;

// One network usage of the request, as converted from its parallel lists.
struct StartNetworkUsage {
    unsigned long long network_id = 0;
    int network_type = 0;   // 0 switch, 1 ethernet, 2 multilink
    int subsystem = 0;      // 1 IP, 0 user space
    std::string protocol;
    int windows_per_instance = 0;
    int instances_per_task = 0;
    bool exclusive = false;
    int index = 0;
};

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
    static int convert_usages(const StartParms& p, std::vector<StartNetworkUsage>& out);
    static int verifyNetworkUsage(cmStep* step, const std::vector<StartNetworkUsage>& usages);
    int start_step_ext2(cmStep* step, const std::vector<cmMachine*>& machines);
    // A step the system preempted is put back on its own machines and
    // resumed there; -5 when it is not waiting in the system-preempted queue.
    int reassign_step(cmStep* step);
};
