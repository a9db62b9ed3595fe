// KnownMachines: the machines a start already holds, found again by name without the registry's lock.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "util/InlineList.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class cmMachine;

// A start books, counts and re-files the machines it placed the step on,
// and each of those steps looks them up by name again. While one of these
// is in scope, the thread's lookups of those names take the machine given
// here when it is still registered under that name (what the registry
// would give) instead of searching the registry under its lock. The
// machines must stay alive for the scope; the registry keeps them.
class KnownMachines {
public:
    KnownMachines(const SimpleVector<cmMachine*>& machines, int count);
    ~KnownMachines();
    KnownMachines(const KnownMachines&) = delete;
    KnownMachines& operator=(const KnownMachines&) = delete;

    // The registered machine of that name among the thread's known ones, or null.
    static cmMachine* lookup(const string& name);

private:
    cmMachine* findHashed(const string& name) const;

    InlineList<cmMachine*, 16> machines_;
    // Past a few machines each name is found by hash, not by a look at all.
    std::unique_ptr<std::unordered_map<std::string, cmMachine*>> by_name_;
    KnownMachines* outer_;
};
