/*
 * Opens the listening socket on all interfaces and owns its descriptor. openSocket leaves fd
 * either listening or at -1, closing what it had opened on each failure after socket(), and the
 * destructor closes whatever is still open.
 */
#include "server_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "ext_texts.h"
#include "ext_trace.h"
#include "qv/timescale.h"

namespace t = ext_text;

ServerSocket::ServerSocket() = default;

ServerSocket::~ServerSocket() {
    if (fd != -1) closeSocket();
}

int ServerSocket::openSocket(int port) {
    const char* f = "ServerSocket::openSocket";
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ext_trace(f, t::SRC_SOCKET, __LINE__, t::SOCKET_FAILED, f, errno);
        fd = -1;
        return -1;
    }
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        ext_trace(f, t::SRC_SOCKET, __LINE__, t::SETSOCKOPT_FAILED, f, errno);
    // A port still in use gets six attempts with five pauses of a scaled 10 seconds between them;
    // the caller's thread is blocked meanwhile.
    for (int retry = 0;; ++retry) {
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (retry >= 5) {
            ::close(fd);
            fd = -1;
            return -1;
        }
        // Saved at once, since the sleep may change errno before the trace.
        int e = errno;
        std::this_thread::sleep_for(qv::scaled_seconds(10));
        ext_trace(f, t::SRC_SOCKET, __LINE__, t::BIND_RETRY, f, e);
    }
    // Without this, accept() could block the caller if a client left between poll() and accept().
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ext_trace(f, t::SRC_SOCKET, __LINE__, t::FCNTL_FAILED, f, errno);
        ::close(fd);
        fd = -1;
        return -1;
    }
    if (::listen(fd, 20) != 0) {
        ext_trace(f, t::SRC_SOCKET, __LINE__, t::LISTEN_FAILED, f, errno);
        ::close(fd);
        fd = -1;
        return -1;
    }
    ext_trace(f, t::SRC_SOCKET, __LINE__, t::SOCKET_OPENED, f, port, fd);
    return fd;
}

void ServerSocket::closeSocket() {
    const char* f = "ServerSocket::closeSocket";
    if (fd == -1) return;
    if (::shutdown(fd, SHUT_RDWR) != 0)
        ext_trace(f, t::SRC_SOCKET, __LINE__, t::SHUTDOWN_FAILED, f, fd, errno);
    if (::close(fd) != 0) ext_trace(f, t::SRC_SOCKET, __LINE__, t::CLOSE_FAILED, f, fd, errno);
    // Makes a second call, such as the destructor's, do nothing instead of closing a reused
    // number.
    fd = -1;
}
