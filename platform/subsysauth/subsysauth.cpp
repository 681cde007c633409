// Pass-through controller security library: connections are used as they
// are, without authentication or protection.  It offers the entry points the
// controller's TCP transport binds, so that the binding and the method
// identifier exchange can be exercised.
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Method identifier of the pass-through method; both ends must agree.
constexpr int kPassThroughMethod = 1;
bool g_ready = false;
}  // namespace

extern "C" {

int srcsec_init(int /*mode*/) {
    g_ready = true;
    return 0;
}

int srcsec_setup(int fd) { return g_ready && fd >= 0 ? 0 : -1; }

int srcsec_connect(int fd, const struct sockaddr* addr, socklen_t len) {
    return connect(fd, addr, len);
}

ssize_t srcsec_read(int fd, void* buf, size_t len) { return read(fd, buf, len); }

ssize_t srcsec_write(int fd, const void* buf, size_t len) { return write(fd, buf, len); }

int srcsec_close(int fd) { return close(fd); }

int srcsec_destroy(void) {
    g_ready = false;
    return 0;
}

int srcsec_id(void) { return g_ready ? kPassThroughMethod : 0; }

}  // extern "C"
