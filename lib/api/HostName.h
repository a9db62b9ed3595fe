// Host names in the form the daemons use: resolution and this machine's name.
#pragma once

#include "util/String.h"

// Turns `name` into a full host name; false when it cannot be resolved.
using HostResolver = bool (*)(const char* name, string& full);

// Installs the resolver that adjustHostName uses and returns the previous
// one; null restores the system's (the canonical name of getaddrinfo).
HostResolver set_host_resolver(HostResolver resolver);

// Rewrites a host name into the form the daemons use: blanks around it are
// dropped and the name becomes the machine's full name. A name that does not
// resolve is kept as typed; an empty name stays empty.
void adjustHostName(string& name);

// This machine's full name (gethostname, then the resolver); "" when the
// system gives no name.
string local_host_name();

// This machine's domain (the part of its full name after the first dot)
// into `buf` of `limit` bytes, cut to fit; "" when it has none.
void get_domain(char* buf, int limit);
