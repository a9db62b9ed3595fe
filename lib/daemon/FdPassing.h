// Handing an open descriptor to another process over a Unix-domain socket.
#pragma once

// The descriptor travels with two data bytes (a message must carry data).
class FdPassing {
public:
    // 0 when sent; -1 with errno set.
    static int send(int sock, int fd, const char data[2]);
    // Receives one descriptor and its two data bytes: 0 with *fd set (close-
    // on-exec; the caller owns it); -1 when the peer closed, the message was
    // short or truncated, or it carried no descriptor or more than one
    // (every descriptor that did arrive is closed).
    static int receive(int sock, int* fd, char data[2]);
};
