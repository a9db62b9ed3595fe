// QueryClassesInboundTransaction: transaction 119, the classes with their slots and the limits that hold them down.
#pragma once

#include "cm/requests/UserCommand.h"

class QxMachine;

// Four parallel lists, one entry per class in the order classes are first
// met. The answer routes them (names, maximum, free, constraints), then the
// ending integer. Changes nothing; every user may ask.
class QueryClassesInboundTransaction : public UserCommand {
public:
    // Constraint bits.
    enum : int { FREE_BY_STARTERS = 0x1, MAX_BY_STARTERS = 0x2, FREE_BY_MAXJOBS = 0x4 };

    QueryClassesInboundTransaction(QxStream& s, Machine* peer) : UserCommand(s, peer) {}
    void do_command() override;

    // Scale-across main cluster: the values of the class records alone.
    void AddClusterClasses();
    // One machine's share; caller holds the machine's lock for read.
    void AddMachineClasses(QxMachine* machine);

    Vector<string> class_names{0, 5};
    Vector<int> free_slots{0, 5};
    Vector<int> maximum_slots{0, 5};
    Vector<int> constraints{0, 5};

private:
    // The entry of `name`, appended (with zeros) when new.
    int entry(const string& name, const char* added_line);
    bool selected(const string& name) const;
};
