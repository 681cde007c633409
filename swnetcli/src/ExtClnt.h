// The client of the switch manager's external request port (TCP 9293).
// Every request operation opens a connection of its own to one host, writes
// one request that starts from the initial header, reads the reply, prints
// what the user is to see on standard output, closes the connection and
// returns a status: 0 done, 50 when no connection could be made or a transfer
// failed (a reply cut short included), or a code the request defines.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>
#include <list>
#include <string>

#include "ext_wire.h"
#include "jotter/traceit.h"
#include "qv/locid.h"

class ExtClnt {
  public:
    static const unsigned int port_number = swnet::PORT;

    ExtClnt();
    ~ExtClnt();
    ExtClnt(const ExtClnt&) = delete;
    ExtClnt& operator=(const ExtClnt&) = delete;

    int connectToServer(const std::string& host);
    // Bytes read (fewer than n when the server ended the stream) or -1.
    int readn(int fd, void* buf, int n);
    // n, or -1.
    int writen(int fd, const void* buf, int n);

    int vnmExit();
    int vnmScript();
    int vnmInternal(loc_id_t loc, int port, int component, int read_write, int ep);
    // The server's return code, or 50; prints nothing.
    int diagTests(loc_id_t loc, int port, int code, const std::string& host);

    int dumpDeviceTable();
    int dumpLinkTable();
    int dumpNetworkTable();

    int dumpListPym(std::list<swnet::HsRegisterItem>& out);
    int printRPMversion(const std::string& host);

    int powerOnSwitch(int frame, int cage);
    int powerOffSwitch(int frame, int cage);
    int powerEnvironment(int frame, int cage);
    // `location` is the 30-byte location code field.
    int ledCommands(int code, int frame, int cage, int ring, int state, const char* location);

    int changeAdapterUcode(const char* cecs, const char* timestamp, const std::string& host);
    int dumpUcodeLevel();

    // One run of the front end's dispatch starts from the local host, with
    // no connection made yet.
    void beginRun();
    // Whether this run has made a connection: from then on a request may
    // have reached a manager, so the run is not tried again.
    bool connectedInRun() const { return connected_in_run; }

  private:
    // Connects to `host`, writes the header and `payload_bytes` bytes of
    // payload, reads the reply header; 0, or 50 after tracing `write_text`
    // or `read_text` (a null text traces nothing).
    int request(const char* label, const std::string& host, const swnet::Header& head,
                const uint8_t* payload, size_t payload_bytes, const char* write_text,
                const char* read_text);
    // The same for a header that carries only its code and location.
    int ask(const char* label, const std::string& host, uint8_t code, uint32_t loc,
            const char* write_text, const char* read_text);
    int send(const char* label, const swnet::Header& head, const uint8_t* payload,
             size_t payload_bytes, const char* write_text, const char* read_text);
    // Reads exactly n bytes of the reply; false (after tracing `failure`
    // unless it is null) when they did not all come.
    bool receive(const char* label, void* buf, int n, const char* failure);
    bool receiveWord(const char* label, int32_t& word, const char* failure);
    void hangUp();
    int dumpTable(const char* label, const char* entry, uint8_t code, size_t record,
                  const char* empty_text, bool quiet, void (*print)(const uint8_t*, size_t));
    int powerSwitch(const char* label, uint8_t code, int frame, int cage);

    // Closes the connection when the operation ends.
    struct HangUp {
        ExtClnt& c;
        ~HangUp() { c.hangUp(); }
    };

    loc_id_t loc_id{};
    int fd = -1;  // the current connection
    hostent* host_ptr = nullptr;
    sockaddr_in connect_address{};
    std::string hostname = "localhost";
    swnet::Header reply;  // the last reply header read
    bool connected_in_run = false;
};

extern ExtClnt vnmExt;
extern Traceit ExtTR_clnt;
extern char host_name_clnt[255];

// Formats one trace message from a format of this program's own and hands it
// to the trace client as text.  The result of the trace call is ignored: a
// trace daemon that cannot be reached changes nothing.
void swnet_trace(const char* label, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
#define SWNET_TRACE(label, ...) swnet_trace(label, __FILE__, __LINE__, __VA_ARGS__)
