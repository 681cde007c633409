// Class client of the hardware server (TCP 8877 of this host): one object is
// one connection, strictly synchronous, one request outstanding at a time.
// Request methods report an integer code through their first argument and
// return null when the request failed; only the constructor throws (the
// int 1200 or 1201).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "jotter/traceit.h"

// Return codes of the client.
enum : int {
    HWS_NO_HOST = 1200,       // "localhost" does not resolve (thrown)
    HWS_NO_CONNECT = 1201,    // no connection to the server (thrown)
    HWS_BAD_REPLY = 1202,     // not the expected answer, or no answer in time
    HWS_NO_MEMORY = 1203,     // no buffer for the payload
    HWS_WRITE_FAILED = 1204,  // the request could not be written whole
    HWS_CLOSED = 1205,        // the server closed the connection
};

// Operation codes of the hardware server.
enum : uint8_t {
    HS_QUERY = 0x10,
    QUERY_GLOBAL_BPAS_REQUEST = 0x1A,
    QUERY_GLOBAL_BPAS_RESPONSE = 0x1B,
    QUERY_GLOBAL_BPAS_FAILURE = 0x1C,
    HS_BPA_PASS_THROUGH = 0x80,
    BPA_NO_DATA_REQUEST = 0x51,
    BPA_NO_DATA_RESPONSE = 0x52,
    BPA_NO_DATA_FAILURE = 0x53,
    BPA_DATA_REQUEST = 0x54,
    BPA_DATA_RESPONSE = 0x55,
    BPA_DATA_FAILURE = 0x56,
};

constexpr uint32_t HS_BOP = 0xABABABABu;
constexpr int HS_HEADER_SIZE = 30;
constexpr int HS_CORRELATOR_SIZE = 16;
constexpr uint16_t HWSERVER_PORT = 8877;

class HwServrComm {
  public:
    HwServrComm();
    ~HwServrComm();
    HwServrComm(const HwServrComm&) = delete;
    HwServrComm& operator=(const HwServrComm&) = delete;

    // The server's BPA list: 4-byte vports in host order, getPayloadLength()
    // bytes in all.
    unsigned char* retriveBpaList(int* rc);
    // A query of the server with the caller's minor codes.
    unsigned char* retriveHSQuery(int* rc, uint8_t minor, uint8_t responseMinor,
                                  uint8_t failureMinor, const unsigned char* data, uint16_t length);
    // A BPC command to the BPA at vport (cage 255 the BPA itself).  *rc is the
    // BPC's return-code byte; the result points at the response data, which
    // are getPayloadLength() - 2 bytes.
    unsigned char* retriveBpaPassThruCmd(int* rc, unsigned long vport, uint8_t cage, bool withData,
                                         const unsigned char* data, uint16_t length);

    void deletePayload();
    std::string getCorrelator();
    unsigned long getPayloadLength() const { return payload_length; }
    unsigned char* getPayload() const { return payload; }
    static long dTime(long start);

  private:
    unsigned char* request(int* rc, const char* method, uint8_t major, uint8_t minor,
                           uint8_t responseMinor, uint8_t failureMinor, uint32_t vport,
                           uint8_t cage, const unsigned char* data, uint16_t length);
    unsigned char* buildPacketHeader();
    int parsePacketHeader(const unsigned char* header, uint8_t responseMinor, uint8_t failureMinor);
    int hwserverRead(int length, unsigned char* buffer);
    // hwserverRead with the time limit ending at `deadline`.
    int readBefore(int length, unsigned char* buffer,
                   std::chrono::steady_clock::time_point deadline);
    void discardPayload(uint16_t length);
    int writeRequest(const unsigned char* header, const unsigned char* data, uint16_t length);
    void trace_fail(unsigned line, const unsigned char* data, unsigned len, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

    int socket_fd = -1;
    sockaddr_in address{};
    int seq_num = 0;
    uint8_t major_opcode = 0;
    uint8_t minor_opcode = 0;
    uint16_t payload_length = 0;
    unsigned long hw_server_port = 0;
    uint8_t cage_id = 0;
    uint8_t reserved = 0;
    uint8_t client_correlator[HS_CORRELATOR_SIZE] = {};
    unsigned char* payload = nullptr;
    std::string current_hostname;
    Traceit trace;
};
