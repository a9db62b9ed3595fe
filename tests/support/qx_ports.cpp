// qx_ports N: reserves N ports for a cluster being started by a script, prints them on one line and holds them until standard input ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/Ports.h"

int main(int argc, char** argv) {
    const int n = argc == 2 ? std::atoi(argv[1]) : 0;
    if (n <= 0 || n > 64) {
        std::fprintf(stderr, "usage: qx_ports N   (1 <= N <= 64)\n");
        return 2;
    }
    for (int k = 0; k < n; ++k) {
        const int port = qxtest::reserve_port();
        if (port == 0) {
            std::fprintf(stderr, "qx_ports: no free port outside the ephemeral range\n");
            return 1;
        }
        std::printf(k ? " %d" : "%d", port);
    }
    std::printf("\n");
    std::fflush(stdout);
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
