// Machine groups: the member list under "memberMachinesLock".
#include "job/machine/MachineGroup.h"

#include <algorithm>

#include "thread/LockGuard.h"

int QxMachineGroupInstance::size() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return static_cast<int>(members_.size());
}

void QxMachineGroupInstance::add(QxMachine* m) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    members_.push_back(m);
}

bool QxMachineGroupInstance::remove(QxMachine* m) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    auto it = std::find(members_.begin(), members_.end(), m);
    if (it == members_.end()) return false;
    members_.erase(it);
    return true;
}

std::vector<QxMachine*> QxMachineGroupInstance::members() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return members_;
}
