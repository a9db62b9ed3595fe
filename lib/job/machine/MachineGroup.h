// QxMachineGroupInstance: the member machines of one machine group.
#pragma once

#include <vector>

#include "thread/Semaphore.h"

class QxMachine;

// The member list is guarded by "memberMachinesLock"; the machines are
// borrowed (the group takes no references).
class QxMachineGroupInstance {
public:
    QxMachineGroupInstance() : lock_(1, 0, 0, "memberMachinesLock") {}
    virtual ~QxMachineGroupInstance() = default;
    QxMachineGroupInstance(const QxMachineGroupInstance&) = delete;
    QxMachineGroupInstance& operator=(const QxMachineGroupInstance&) = delete;

    int size();
    void add(QxMachine* m);
    bool remove(QxMachine* m);
    std::vector<QxMachine*> members();

private:
    std::vector<QxMachine*> members_;
    Semaphore lock_;
};
