// Ports for daemons under test: free now, outside the kernel's ephemeral range, and never handed to two tests at once.
#pragma once

#include <utility>

namespace qxtest {

// A TCP port nobody listens on, reserved for this process until it ends:
// concurrent test processes (any checkout, any user) never get the same port,
// and the kernel never picks it as the local port of an outgoing connection.
// Returns 0 when no port is free.
int reserve_port();

// The range reserve_port() draws from, derived from the kernel's ephemeral
// range; exposed for the tests of this helper.
std::pair<int, int> port_range();

}  // namespace qxtest
