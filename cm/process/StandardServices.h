// The negotiator's set of services, which both builds run with.
#pragma once

#include "cm/base/Services.h"

// Its protocol's orders and report handlers, its scheduler's calls and
// reservations, the defaults for the rest; each build's Services::standard().
Services standard_services();
