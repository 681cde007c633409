#include "fd_reserve.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

FdReserve& FdReserve::get() {
    // Never destroyed: detached threads may use it while the process ends.
    static FdReserve* r = [] {
        auto* made = new FdReserve;
        made->refill();
        return made;
    }();
    return *r;
}

bool FdReserve::out_of_descriptors() { return errno == EMFILE || errno == ENFILE; }

void FdReserve::refill() {
    if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void FdReserve::release() {
    ::close(spare_);
    spare_ = -1;
}

int FdReserve::accept(int listenfd) {
    Locked l(mutex_);
    refill();
    if (spare_ < 0) {
        errno = EMFILE;
        return -1;
    }
    return ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
}

int FdReserve::close(int fd) {
    Locked l(mutex_);
    const int rc = ::close(fd);
    const int e = errno;
    refill();
    errno = e;
    return rc;
}
