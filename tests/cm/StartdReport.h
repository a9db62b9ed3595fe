// The machine-group instance that opens every startd report, as the stand-in startd writes it.
#pragma once

#include <gtest/gtest.h>

#include "job/machine/MachineGroup.h"
#include "job/machine/QxMachine.h"
#include "stream/Element.h"
#include "stream/QxStream.h"

// Writes the instance of `m`'s reported values; the machine's own form follows.
inline void write_machine_group_instance(QxStream& w, const QxMachine& m) {
    QxMachineGroupInstance i;
    i.take_values(m);
    EXPECT_TRUE(Element::route_encode(w, &i));
}
