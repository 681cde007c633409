// Thin wrappers over IPv4 TCP sockets: an address, a connector and a
// connected stream with whole-buffer send and receive.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include "ice/timeval.h"

class INET_Addr {
  public:
    INET_Addr();
    INET_Addr(unsigned short port, unsigned long host);
    // The first IPv4 address found for hostname; an all-zero address (family
    // and port included) when the name does not resolve.
    INET_Addr(unsigned short port, const char* hostname);

    void set(unsigned short port, unsigned long host);
    sockaddr_in* addr() { return &sock_addr; }
    const sockaddr_in* addr() const { return &sock_addr; }

  private:
    sockaddr_in sock_addr;
};

class SOCK_Stream {
  public:
    SOCK_Stream() : sock(-1) {}
    // Does not close: whoever owns the connection closes it.
    ~SOCK_Stream() = default;

    int get_handle() const { return sock; }
    void set_handle(int h) { sock = h; }

    // Sends the whole buffer: len, 0 for an empty buffer, -1 on an error
    // (errno as the system left it), -2 when the system sent nothing.
    int send_n(const void* buf, unsigned int len, TimeVal* t = nullptr, int flags = 0);
    int send_n(iovec* iov, unsigned int count, TimeVal* t = nullptr);
    // t null: one receive of up to len bytes (0 when interrupted or nothing
    // is ready, -1 on error or end of stream).  t given: recv_block.
    int recv_n(void* buf, unsigned int len, TimeVal* t = nullptr, int flags = 0);
    // Waits at most *t (zero: no limit) for the first byte, then receives
    // exactly len bytes.  -1 with ETIME on time-out, ECONNRESET at the end of
    // the stream.
    int recv_block(void* buf, unsigned int len, TimeVal* t, int flags = 0);
    int recv_block(iovec* iov, unsigned int count, TimeVal* t);
    int get_remote_addr(INET_Addr& iaddr);

  private:
    int sendx(const void* buf, unsigned int len, int flags);
    int sendx(iovec* iov, unsigned int count);
    int send_all(const iovec* iov, unsigned int count, int flags);

    int sock;
};

class SOCK_Connect {
  public:
    SOCK_Connect() : sock(-1) {}

    int get_handle() const { return sock; }
    void set_handle(int) {}

    // Blocking connect; on failure the socket stays open until close().
    int connect(SOCK_Stream& s, INET_Addr& host, TimeVal* t = nullptr);
    int connect(INET_Addr& host, TimeVal* t = nullptr);
    int close();

  private:
    int sock;
};
