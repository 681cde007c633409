// Errors, the diagnostic log, the request to the daemon and private files.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dil_int.h"
#include "nodeutil/cu_error.h"
#include "qv/coding.h"
#include "subsysctl/srcctl.h"

namespace dil {
namespace {

constexpr const char* kCatalogue = "qv_viz.cat";
constexpr int kSet = 5;
constexpr const char* kVersion = "1.1";

// The catalogue, one row per message: its number there and its text.
struct Message {
    int number;
    const char* text;
};

constexpr Message k000 = {1,
                          "2610-000 Could not complete function due to an internal error.\n"
                          "See the error stack, if available, for more information.\n"};
constexpr Message k001 = {2, "2610-001 Invalid handle specified.\n"};
constexpr Message k002 = {3, "2610-002 The specified table operation is invalid.\n"};
constexpr Message k003 = {4, "2610-003 The table is being processed.\n"};
constexpr Message k004 = {5, "2610-004 Cannot open file \"%1$s\", error is %2$d - %3$s.\n"};
constexpr Message k005 = {6,
                          "2610-005 System call \"%1$s\" is unsuccessful, error is %2$d - %3$s.\n"};
constexpr Message k006 = {7, "2610-006 Cannot allocate %1$d bytes of memory using %2$s().\n"};
constexpr Message k007 = {8, "2610-007 Internal error. Error info: 0x%1$08x 0x%2$08x %3$s %4$s.\n"};
constexpr Message k008 = {9,
                          "2610-008 The specified table has a type that does not match the "
                          "subroutine call.\n"};
constexpr Message k009 = {10, "2610-009 The key token argument has not been specified.\n"};
constexpr Message k010 = {11, "2610-010 A name argument has not been specified.\n"};
constexpr Message k011 = {12, "2610-011 An IP address argument has not been specified.\n"};
constexpr Message k012 = {13, "2610-012 The IP address %1$s is not valid.\n"};
constexpr Message k013 = {14, "2610-013 The specified resource handle is a duplicate.\n"};
constexpr Message k014 = {15, "2610-014 The specified key token is a duplicate.\n"};
constexpr Message k015 = {16, "2610-015 A specified node name is a duplicate.\n"};
constexpr Message k016 = {17, "2610-016 A specified IP address is a duplicate.\n"};
constexpr Message k017 = {18, "2610-017 The table is not usable due to a prior error.\n"};
constexpr Message k018 = {19, "2610-018 The table contains no entries.\n"};
constexpr Message k019 = {20, "2610-019 The table refresh is already completed.\n"};
constexpr Message k020 = {21, "2610-020 Configuration file %1$s is damaged, rc = %2$d.\n"};
constexpr Message k021 = {22,
                          "2610-021 No table entry was found that matches the specified key "
                          "value.\n"};
constexpr Message k022 = {23, "2610-022 The specified node group name is a duplicate.\n"};
constexpr Message k023 = {24, "2610-023 A node group name argument has not been specified.\n"};
constexpr Message k024 = {25, "2610-024 Reserved message.\n"};
constexpr Message k025 = {26,
                          "2610-025 The qvrmc subsystem cannot process the configuration "
                          "request at this time.\n"};
constexpr Message k026 = {27,
                          "2610-026 The qvrmc subsystem is not responding to the "
                          "configuration request.\n"};
constexpr Message k027 = {28,
                          "2610-027 The DIZ avorez has not been designated as "
                          "distinguished.\n"};
// Kept in the catalogue for the daemon's side and its tests.
[[maybe_unused]] constexpr Message k028 = {29, "2610-028 The DIZ avorez is not active.\n"};
[[maybe_unused]] constexpr Message k029 = {30,
                                           "2610-029 The DIZ avorez is not a member of a "
                                           "Telk Peer Domain.\n"};
[[maybe_unused]] constexpr Message k099 = {100, "2610-099 Another test message.\n"};

// The message of each error number (index), 0 unused.
constexpr const Message* kByError[] = {nullptr, &k000, &k002, &k003, &k001, &k027, &k008, &k017,
                                       &k018,   &k009, &k010, &k011, &k012, &k013, &k014, &k015,
                                       &k016,   &k022, &k023, &k019, &k021, &k025, &k026};

const char* text_of(const Message& m) { return cu_get_msg_1(kCatalogue, kSet, m.number, m.text); }

// The diagnostic log lives with the hub's logs, never in whatever directory
// the calling process happens to run in.
constexpr const char* kLogDirectory = "/var/qv/IW/log/mc";
constexpr const char* kLogFile = "/var/qv/IW/log/mc/di_log";

// Appends one line to the diagnostic log.  The file is opened only as a
// plain file of its own name, and not at all when its directory is missing
// or others may write there, where anyone could have planted it.
void append_log(Where w, const char* text) {
    struct stat dir;
    if (stat(kLogDirectory, &dir) != 0 || !S_ISDIR(dir.st_mode) || (dir.st_mode & S_IWOTH) != 0)
        return;
    const int fd = open(kLogFile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char head[128];
        const int n = std::snprintf(head, sizeof head, "%s/%05d/%s  ", w.unit, w.line, kVersion);
        std::string line(head, n > 0 ? (size_t)n : 0);
        line += text;
        if (line.empty() || line.back() != '\n') line += '\n';
        ssize_t done = write(fd, line.data(), line.size());
        (void)done;
    }
    close(fd);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_message(Where w, const Message& m, ...) {
    va_list ap;
    va_start(ap, m);
    char* text = nullptr;
    if (vasprintf(&text, text_of(m), ap) < 0) text = nullptr;
    va_end(ap);
    if (text != nullptr) {
        append_log(w, text);
        std::free(text);
    }
}
#pragma GCC diagnostic pop

}  // namespace

int set_error(int number, bool alt) {
    const Message& m = alt ? k024 : *kByError[number];
    cu_set_error_1(number, nullptr, kCatalogue, kSet, m.number, m.text);
    return number;
}

int set_error_address(const char* address) {
    cu_set_error_1(DI_EBADADDRESS, nullptr, kCatalogue, kSet, k012.number, k012.text, address);
    return DI_EBADADDRESS;
}

void log_open_failed(Where w, const char* path, int err) {
    log_message(w, k004, path, err, std::strerror(err));
}
void log_syscall_failed(Where w, const char* call, int err) {
    log_message(w, k005, call, err, std::strerror(err));
}
void log_no_memory(Where w, size_t bytes, const char* routine) {
    log_message(w, k006, (int)bytes, routine);
}
void log_internal(Where w, uint32_t a, uint32_t b, const char* c, const char* d) {
    log_message(w, k007, a, b, c, d);
}
void log_damaged(Where w, const char* path, int code) { log_message(w, k020, path, code); }

int fail_syscall(Where w, const char* call, int err) {
    log_syscall_failed(w, call, err);
    return set_error(DI_EINTERNAL);
}

std::vector<char> build_request(uint16_t code, uint16_t argument, const char* text) {
    const size_t tlen = text != nullptr ? strnlen(text, kReqTextMax) : 0;
    std::vector<char> req(kReqHead + (text != nullptr ? tlen + 1 : 0), '\0');
    qv::put_ne16(&req[0], kReqObject);
    qv::put_ne16(&req[2], kReqAction);
    qv::put_ne16(&req[4], code);
    qv::put_ne16(&req[6], argument);
    std::memcpy(&req[8], kDaemon, std::strlen(kDaemon));
    if (text != nullptr) std::memcpy(&req[kReqHead], text, tlen);
    return req;
}

int send_request_to_daemon(uint16_t code, uint16_t argument, const char* text) {
    static constexpr const char* kUnit = "viz/dapi/di_utils";
    const std::vector<char> req = build_request(code, argument, text);
    struct srcrep reply;
    static_assert(sizeof reply == 474, "reply buffer of the controller");
    int cont = SRC_NEWREQUEST;
    void* session = nullptr;
    int result = 0;
    int rc;
    do {
        short replen = (short)sizeof reply;
        rc = srcsrqt_r("", kDaemon, 0, (short)req.size(), req.data(), &replen, &reply, 0, &cont,
                       &session);
        if (rc >= 0 || result != 0) continue;
        if (rc == -1) {
            char text_reply[SRCMSG + 1];
            std::memcpy(text_reply, reply.svrreply.rtnmsg, SRCMSG);
            text_reply[SRCMSG] = '\0';
            char* end = nullptr;
            const long n = std::strtol(text_reply, &end, 10);
            if (end != text_reply && n == 2) {
                result = set_error(DI_EDAEMONBUSY);
            } else if (end != text_reply && n == 5) {
                result = set_error(DI_ENOTDD);
            } else {
                log_internal(DIL_HERE(kUnit), (uint32_t)rc, (uint32_t)n, "qvrmc error response",
                             text_reply);
                result = set_error(DI_EINTERNAL);
            }
        } else if (rc == SRC_NOTSTARTED) {
            result = -1;
        } else if (rc == SRC_NORPLY) {
            result = set_error(DI_EDAEMONSILENT);
        } else {
            log_internal(DIL_HERE(kUnit), (uint32_t)rc, (uint32_t)code, "srcsrqt_r", kDaemon);
            result = set_error(DI_EINTERNAL);
        }
    } while (rc >= -1 && cont != SRC_END && cont != SRC_ENDREPLY && session != nullptr);
    return result;
}

int create_private(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) unlink(path.c_str());
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace dil
