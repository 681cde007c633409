// The request handlers of the external request port and the two socket
// operations that move whole buffers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ext_proto.h"

struct ConnectionRecord;
class VnmExt;

// One complete request of a client: its header as sent (answers echo it),
// the header's fields and the payload.
struct ExtRequest {
    ConnectionRecord* conn;
    uint8_t head[ext::HEAD_SIZE];
    ext::Head h;
    const uint8_t* payload;
    size_t length;
};

class ExtServer {
  public:
    static constexpr int MAX_RETRY_COUNT = 3;
    // Microcode change messages that may wait for the initialisation task
    // at once: it works off a few hundred a second, and the shutdown gives
    // it 5 seconds to reach its exit message behind them.
    static constexpr int UCODE_WAITING_MAX = 64;
    // Internal messages and script runs (160, 183) that may wait for their
    // tasks: one client's, and all clients'.
    static constexpr int HANDED_OFF_PER_CLIENT = 16;
    static constexpr int HANDED_OFF_MAX = 64;

    explicit ExtServer(VnmExt& owner) : owner(owner) {}

    // Bytes read (0 at end of file), or -1 with errno.
    static int readn(int fd, void* buf, int n);
    // n, or -1 when the client failed or took nothing for the write limit.
    static int writen(int fd, const void* buf, int n);
    // What the socket takes now: the bytes written (0 when it is full), or
    // -1 when the client failed.
    static int write_some(int fd, const void* buf, int n);
    // How long a client may take nothing of an answer before it is given up.
    static std::chrono::milliseconds write_limit();

    void dispatch(ExtRequest& r);
    // The requests that wait for the device database (and are answered 52
    // when it is not ready at any of MAX_RETRY_COUNT checks, 2 s apart).
    static bool needs_database(uint8_t code);
    // The time between two of those checks.
    static std::chrono::microseconds database_wait();
    // Whether the complete request `c.reader` holds may run now: false for
    // an internal message or a script run while the connection's own, or
    // all clients', of those still wait for their tasks at their bound.
    static bool room_to_hand_off(const ConnectionRecord& c);

    // 0 when the database is ready, else 52 after answering it: the server
    // has made the earlier checks before it runs the request.
    int checkDBready(ExtRequest& r);
    int checkDBexists(ExtRequest& r);
    void dumpDeviceTable(ExtRequest& r);
    void dumpLinkTable(ExtRequest& r);
    void dumpNetworkTable(ExtRequest& r);
    void dumpListPym(ExtRequest& r);
    void getRPMname(ExtRequest& r);
    // The answer to 241: header (length 30) and the name, NUL-ended.
    void answer_package(ExtRequest& r, const std::string& name);
    // One run of the package query: the first line it wrote (at most 29
    // characters), empty when it wrote none, could not be started or did
    // not end within `package_limit()` (then its process group is killed).
    struct PackageRun {
        std::string name;
        int spawn_rc = 0;
        bool overran = false;
    };
    // Runs the query, on a thread beside the server's.  `running` holds the
    // query's process while it runs; `stop` kills it at once.
    static PackageRun package_name(std::atomic<pid_t>& running, const std::atomic<bool>& stop);
    // Traces what went wrong in a run, on the server's thread.
    static void trace_package_run(const PackageRun& run);
    static std::chrono::milliseconds package_limit();
    void powerEnvironment(ExtRequest& r);
    void vnmExit(ExtRequest& r);
    void powerOnSwitch(ExtRequest& r);
    void powerOffSwitch(ExtRequest& r);
    void verifyLinkTest(ExtRequest& r);
    void lineTest(ExtRequest& r);
    void wrapTest(ExtRequest& r);
    void vnmInternal(ExtRequest& r);
    void vnmScript(ExtRequest& r);
    void changeAdapterUcode(ExtRequest& r);
    void dumpUcodeLevel(ExtRequest& r);
    void ledCommands(ExtRequest& r);

  private:
    // Writes to the request's client; a failure marks the connection for
    // closing.  False when the write failed.
    bool send(ExtRequest& r, const char* func, const void* buf, size_t n);
    bool answer_header(ExtRequest& r, const char* func, uint16_t length);
    void answer_code(ExtRequest& r, const char* func, int32_t code);
    // Header with length records × size, then the records; a table that
    // the 16-bit length cannot describe answers 53.
    template <class Rec, size_t Size>
    void answer_records(ExtRequest& r, const char* func, const std::vector<Rec>& recs);
    // The three table dumps: readiness, the table's copy, one record per
    // row, or the header alone for an empty table.
    template <class Entry, class Rec, size_t Size, class List, class Make>
    void dump_table(ExtRequest& r, const char* func, const char* empty_text, List list, Make make);
    bool ready_and_present(ExtRequest& r, const char* func);
    void power(ExtRequest& r, bool on);
    void test(ExtRequest& r, const char* name);

    VnmExt& owner;
};
