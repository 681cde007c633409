// The connection to the heartbeat daemon: a UNIX stream socket that carries
// frames of a 32-bit host-order length and a body, and the wait for a
// descriptor to become ready.  Failures are reported through Hb_Rc and an
// error code read with Error(); nothing throws.
#pragma once

#include <sys/time.h>
#include <sys/un.h>

#include <vector>

#include "pulseclient/hb_client.h"

class Hb_Csock_Base {
  public:
    Hb_Csock_Base() = default;
    virtual ~Hb_Csock_Base() = default;
    virtual long Error() { return myError; }
    virtual Hb_Rc send(char* buf, int len) = 0;
    virtual Hb_Rc receive(char** buf, int& len) = 0;
    virtual int socket() const = 0;

  private:
    Hb_Csock_Base(const Hb_Csock_Base&);
    Hb_Csock_Base& operator=(const Hb_Csock_Base&);
    long myError = 0;
};

// Error() codes of Hb_Csock.
enum {
    HB_CSOCK_OK = 0,
    HB_CSOCK_EFAULT = 1,
    HB_CSOCK_NO_SOCKET = 2,
    HB_CSOCK_BUFSIZE = 3,
    HB_CSOCK_CONNECT = 4,
    HB_CSOCK_SHORT_WRITE = 5,
    HB_CSOCK_WOULD_BLOCK = 6,
    HB_CSOCK_INTERRUPTED = 7,
    HB_CSOCK_EIO = 8,
    HB_CSOCK_SEND_OTHER = 9,
    HB_CSOCK_READ_BLOCKED = 10,
    HB_CSOCK_FRAME_TOO_LONG = 11,
    HB_CSOCK_READ_OTHER = 13,
    HB_CSOCK_EOF = 14
};

class Hb_Csock : public Hb_Csock_Base {
  public:
    // Connects to the socket at `path`; a failure leaves the object with
    // its reason in Error().  `max_frame` bounds the body of a received
    // frame: a longer one is read and thrown away (Error() 11).
    Hb_Csock(const char* path, int max_frame);
    ~Hb_Csock() override;
    long Error() override { return myError; }
    Hb_Rc send(char* buf, int len) override;
    Hb_Rc receive(char** buf, int& len) override;
    int socket() const override { return sock; }
    Hb_Boolean eof() { return socket_eof; }

  private:
    Hb_Csock(const Hb_Csock&);
    Hb_Csock& operator=(const Hb_Csock&);
    // Reads `len` bytes; `in_frame`: they are the rest of a frame begun.
    Hb_Rc recvn(char* buf, int len, bool in_frame);
    // Whether more of a frame begun arrives within the read limit; if not,
    // the connection is given up (Error() 10, eof()).
    bool rest_arrives();
    Hb_Rc discard(long len);

    int sock = -1;
    Hb_Boolean socket_eof = Hb_False;
    struct sockaddr_un socket_un {};
    long myError = 0;
    int max_frame = 0;
};

// Waits with poll(), so that descriptors of any number work (a process such
// as the hub holds more than 1024).  A set is a list of descriptors; after
// wait() each set holds only the descriptors that are ready, as select's
// sets do.
class Hb_Select_Base {
  public:
    Hb_Select_Base();
    virtual ~Hb_Select_Base() = default;
    virtual long Error() { return myError; }
    virtual void rd_zero() { rd_fds.clear(); }
    virtual void rd_clr(int fd) { clr(rd_fds, fd); }
    virtual void rd_set(int fd) { set(rd_fds, fd); }
    virtual int rd_isset(int fd) const { return isset(rd_fds, fd); }
    virtual void wr_zero() { wr_fds.clear(); }
    virtual void wr_clr(int fd) { clr(wr_fds, fd); }
    virtual void wr_set(int fd) { set(wr_fds, fd); }
    virtual int wr_isset(int fd) const { return isset(wr_fds, fd); }
    virtual void ex_zero() { ex_fds.clear(); }
    virtual void ex_clr(int fd) { clr(ex_fds, fd); }
    virtual void ex_set(int fd) { set(ex_fds, fd); }
    virtual int ex_isset(int fd) const { return isset(ex_fds, fd); }
    virtual Hb_Rc wait() = 0;
    void non_blocking_timeout();
    void timeout(const timeval& tv);
    void blocking_timeout();
    int rd_count() const { return static_cast<int>(rd_fds.size()); }
    int wr_count() const { return static_cast<int>(wr_fds.size()); }
    int ex_count() const { return static_cast<int>(ex_fds.size()); }

  private:
    Hb_Select_Base(const Hb_Select_Base&);
    Hb_Select_Base& operator=(const Hb_Select_Base&);
    static void clr(std::vector<int>& s, int fd);
    static void set(std::vector<int>& s, int fd);
    static int isset(const std::vector<int>& s, int fd);
    long myError = 0;

  protected:
    std::vector<int> rd_fds, wr_fds, ex_fds;
    struct timeval wait_time {};
    struct timeval* wait_time_ptr = nullptr;
};

// Error() codes of Hb_Select::wait.
enum {
    HB_SELECT_EBADF = 1,
    HB_SELECT_EAGAIN = 2,
    HB_SELECT_EINTR = 3,
    HB_SELECT_EINVAL = 4,
    HB_SELECT_EFAULT = 5,
    HB_SELECT_OTHER = 6
};

class Hb_Select : public Hb_Select_Base {
  public:
    Hb_Select();
    ~Hb_Select() override = default;
    long Error() override { return myError; }
    // Waits until a descriptor of the sets is ready or the limit passes; a
    // time-out with nothing ready is a success with empty sets.
    Hb_Rc wait() override;

  private:
    Hb_Select(const Hb_Select&);
    Hb_Select& operator=(const Hb_Select&);
    long myError = 0;
};
