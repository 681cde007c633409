// A stand-in for fabricd's external request port (TCP 9293) for the tests and
// the benchmark of swnetcli.  It listens on several loopback addresses at
// once (one per console), answers each request code from a table of canned
// answers, and logs every connection: the address it came to and every byte
// the client sent on it.  Its codec is its own, written from the wire layout
// and not from the client's or the daemon's, so that a layout error on one
// side shows.
//
// It serves one connection at a time, as swnetcli makes them: read the
// request (the 70-byte header, then `length` bytes), answer, then read until
// the client closes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakeext {

constexpr size_t HEADER = 70;

// What a request gets.
struct Answer {
    std::vector<uint8_t> data;  // the bytes after the header
    int length = -1;            // the header's `length`; -1: the data's size
    // Only this many bytes of header and data go out before the connection
    // is closed; -1: all, and the connection stays open until the client
    // closes it.
    int cut = -1;
    bool silent = false;  // never answers
};

// Answers built byte by byte, little-endian unless said.
Answer word(int32_t code);             // `length` 4, then the code
Answer header_only();                  // `length` 0
Answer bytes(std::vector<uint8_t> b);  // `length` the size
void put32(std::vector<uint8_t>& out, uint32_t v);
uint32_t loc(unsigned frame, unsigned cage, unsigned chip = 0, unsigned type = 0,
             unsigned plane = 0, unsigned network = 0);
std::vector<uint8_t> device(uint32_t loc, uint32_t pid, uint32_t status, uint32_t errbits);
std::vector<uint8_t> link(uint32_t loc, uint32_t port, uint32_t nloc, uint32_t nport, uint8_t riser,
                          uint32_t status, uint32_t errbits);
std::vector<uint8_t> network(uint32_t nw, uint32_t planes, uint32_t plane, uint32_t isbs,
                             uint32_t nsbs, uint32_t endpoints);
std::vector<uint8_t> console(const std::string& dotted, int32_t sec, int32_t usec);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);

// One connection as the server saw it.
struct Request {
    std::string to;              // the local address it came to
    std::vector<uint8_t> bytes;  // everything the client sent

    bool has_header() const { return bytes.size() >= HEADER; }
    uint32_t u32(size_t at) const;
    uint16_t u16(size_t at) const;
    uint8_t code() const { return bytes.at(66); }
    uint16_t length() const { return u16(46); }
    uint32_t loc() const { return u32(58); }
    std::string payload() const;  // the `length` bytes after the header, as far as sent
    // "127.0.0.2 232 loc=0x1023 u2=4": the address, the code and the fields
    // that are not 0 (loc, vport, id, u1, u2, len, the payload as text with
    // zero bytes as "\0"), then "sent=N" when more or fewer bytes than the
    // header and payload came; "127.0.0.1 -" for a connection on which
    // nothing was sent.
    std::string summary() const;
    // Which fields a request should not have changed from the initial
    // header, as "name=value" for each that differs; empty when none.
    std::string changed_fields() const;
};

class Server {
  public:
    // The consoles' addresses: 127.0.0.1 (the local host), 127.0.0.2
    // ("qvremote") and 127.0.0.3 (named by the sandbox's swnetcli hook).
    explicit Server(std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"},
                    uint16_t port = 9293);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Listens on every address and serves in a thread of its own; false
    // (with the reason in *why) when an address cannot be bound.
    bool start(std::string* why = nullptr);
    void stop();

    // The answer to a code, from one address or ("") from every address
    // that has none of its own.  A code without an answer gets none.
    void on(uint8_t code, Answer a, const std::string& address = "");
    void clear();  // answers and log
    // Waits until every connection made so far has been served and logged.
    bool settle();
    std::vector<Request> log();
    std::vector<std::string> summaries();

  private:
    void run();
    void serve(int fd, const std::string& to);
    bool read_some(int fd, std::vector<uint8_t>& into, size_t want);
    std::optional<Answer> answer_for(uint8_t code, const std::string& to);

    std::vector<std::string> addresses_;
    uint16_t port_;
    std::vector<int> listeners_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::pair<std::string, uint8_t>, Answer> answers_;
    std::vector<Request> log_;
    bool busy_ = false;
};

}  // namespace fakeext
