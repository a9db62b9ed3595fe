// A startd report in the tests: the machine-group instance that opens it, as the stand-in startd writes it, and the report decoded by the machine.
#pragma once

#include <gtest/gtest.h>

#include "cm/machines/cmMachine.h"
#include "job/machine/MachineGroup.h"
#include "job/machine/QxMachine.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

// Writes the instance of `m`'s reported values; the machine's own form follows.
inline void write_machine_group_instance(QxStream& w, const QxMachine& m) {
    QxMachineGroupInstance i;
    i.take_values(m);
    EXPECT_TRUE(Element::route_encode(w, &i));
}

// `record`, named for `m`, as `m`'s startd report, decoded by the
// negotiator's machine as the startd transaction does; what it answers.
inline int startd_report(cmMachine* m, QxMachine& record) {
    record.set_name(m->name().c_str());
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    write_machine_group_instance(w, record);
    EXPECT_TRUE(record.route(w));
    EXPECT_TRUE(w.endofrecord(1));
    MemoryFileDesc in(out.output());
    QxStream r(&in);
    return m->startdInfo(r);
}
