/*
 * Keeps one pollfd per descriptor in a table indexed by the descriptor's number, so a lookup is a
 * range check and an array access. Adding and removing maintain the entries and max_fd, doSelect
 * polls everything up to max_fd, and the query methods read the revents it left. Free slots hold
 * -1, which poll() skips.
 */
#include "io_watch.h"

#include "ext_texts.h"
#include "ext_trace.h"

namespace t = ext_text;

IoWatch::IoWatch() {
    for (pollfd& p : poll_fds) p = {-1, 0, 0};
}

bool IoWatch::in_range(const char* func, int fd) {
    if (fd >= 0 && fd < MAX_FDS) return true;
    ext_trace(func, t::SRC_IO_WATCH, __LINE__, t::FD_RANGE, func, fd, MAX_FDS);
    return false;
}

int IoWatch::addReadFd(int fd) {
    if (!in_range("IoWatch::addReadFd", fd)) return -1;
    poll_fds[fd] = {fd, POLLIN, 0};
    if (fd > max_fd) max_fd = fd;
    return fd;
}

int IoWatch::removeReadFd(int fd) {
    if (!in_range("IoWatch::removeReadFd", fd)) return -1;
    poll_fds[fd] = {-1, 0, 0};
    if (fd == max_fd) {
        // Removing 9 while 4 and 7 are watched lowers max_fd to 7. If the search finds none,
        // max_fd stays, which only makes poll() pass over free slots.
        for (int i = fd - 1; i > 0; --i)
            if (poll_fds[i].fd != -1) {
                max_fd = i;
                break;
            }
    }
    return fd;
}

void IoWatch::clearReadFd(int fd) {
    if (in_range("IoWatch::clearReadFd", fd)) poll_fds[fd].revents = 0;
}

int IoWatch::doSelect() {
    pre_poll_time_out = time_out;
    // A poll() that fails may leave revents untouched; clearing them first keeps old readiness
    // from being taken for new.
    for (int i = 0; i <= max_fd; ++i) poll_fds[i].revents = 0;
    return ::poll(poll_fds, nfds_t(max_fd + 1), pre_poll_time_out);
}

void IoWatch::setTimeout(int ms) {
    if (ms >= 0) time_out = ms;
}

bool IoWatch::isReadFdSet(int fd) {
    return in_range("IoWatch::isReadFdSet", fd) && (poll_fds[fd].revents & POLLIN) != 0;
}

void IoWatch::setEvents(int fd, short events) {
    if (in_range("IoWatch::setEvents", fd) && poll_fds[fd].fd == fd) poll_fds[fd].events = events;
}

bool IoWatch::isWriteFdSet(int fd) {
    return in_range("IoWatch::isWriteFdSet", fd) && (poll_fds[fd].revents & POLLOUT) != 0;
}

bool IoWatch::isErrorSet(int fd) {
    return in_range("IoWatch::isErrorSet", fd) && (poll_fds[fd].revents & POLLIN) == 0 &&
           (poll_fds[fd].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}
