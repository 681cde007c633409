// The descriptors the external server waits on, indexed by number.
#pragma once

#include <poll.h>

class IoWatch {
  public:
    static constexpr int MAX_FDS = 512;

    IoWatch();
    int addReadFd(int fd);
    int removeReadFd(int fd);
    void clearReadFd(int fd);
    int doSelect();
    void setTimeout(int ms);
    bool isReadFdSet(int fd);
    // What a watched descriptor waits for: POLLIN, POLLOUT while an
    // answer waits to be taken, nothing (0) while a request waits; an
    // error or hang-up is reported whatever it waits for.
    void setEvents(int fd, short events);
    bool isWriteFdSet(int fd);
    // The entry reports an error or hang-up and nothing to read.
    bool isErrorSet(int fd);

  private:
    bool in_range(const char* func, int fd);

    int time_out = 1000;
    int pre_poll_time_out = 1000;
    pollfd poll_fds[MAX_FDS];
    int max_fd = 0;
};
