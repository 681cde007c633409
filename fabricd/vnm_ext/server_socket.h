// The listening socket of the external request port.
#pragma once

#include <netinet/in.h>

class ServerSocket {
  public:
    ServerSocket();
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    int openSocket(int port);
    void closeSocket();
    int getFd() const { return fd; }

  private:
    int fd = -1;
    sockaddr_in addr{};
};
