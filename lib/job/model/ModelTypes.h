// The model's sub-type numbers: kept with every other type number in stream/QxTypes.h.
#pragma once

// Every model object is a context (type QX_CONTEXT) whose sub-type names its
// class on the wire and in the allocator registry. The numbers of the
// model's own classes (201 and up) sit in the one QX_Type table beside the
// numbers of jobs, steps, machines and the rest; this header stays for the
// files that include it.
#include "stream/QxTypes.h"
