// The connection test of the command driver.
#include "daemon/CommandDriver.h"

#include <poll.h>
#include <cerrno>
#include <sys/socket.h>

#include "stream/FileDesc.h"

bool stream_has_connection(QxStream& s) {
    FileDesc* fd = s.fileDesc();
    if (fd == nullptr || fd->fd() < 0) return false;
    pollfd p{fd->fd(), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    if ((p.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) return false;
    if ((p.revents & POLLIN) != 0) {
        // Readable: data still to come, or the peer's orderly close.
        char c;
        ssize_t r = ::recv(fd->fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r == 0) return false;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK) return false;
    }
    return true;
}
