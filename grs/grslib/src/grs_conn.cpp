// Connection, set-up and dispatch: the daemon socket, the initial exchange,
// the message reader and writer, quit, and the library's messages and
// debug output.
#include <errno.h>
#include <fcntl.h>
#include <nl_types.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "grs_internal.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"

namespace grs {

// Built on the first call, so code that runs during static initialisation elsewhere can already
// use it; the language makes that first construction thread-safe. Later calls return a reference
// to the same object, so a change made through one call is seen through the next.
State& st() {
    static State s;
    return s;
}

namespace {

// The catalogue's default texts, set 1, numbers 1 to 37.
const char* const kTexts[] = {
    "%1$s: 2520-001 The DU_DI interface has already been initialized.\n",
    "%1$s: 2520-002 A responsiveness callback function must be specified.\n",
    "%1$s: 2520-003 A delayed error callback function must be specified.\n",
    "%1$s: 2520-004 A responsiveness counter of non-zero length must be specified\n",
    "%1$s: 2520-005 The DU_DI interface has not been initialized.\n",
    "%1$s: 2520-006 Unable to allocate memory for group information.\n",
    "%1$s: 2520-007 A merge callback function must be specified.\n",
    "%1$s: 2520-008 Batch Control specified is not valid.\n",
    "%1$s: 2520-009 Number of Phases specified is not valid.\n",
    "%1$s: 2520-010 Source Reflection Number of Phases specified is not valid.\n",
    "%1$s: 2520-011 Group Default Vote specifed is not valid.\n",
    "%1$s: 2520-012 Group name, \"%2$s\", can be no longer than %3$d characters.\n",
    "%1$s: 2520-013 Unknown Notification Message, type=0x%2$x, length=%3$d.\n",
    "%1$s: 2520-014 Provider token %2$d does not exist.\n",
    "%1$s: 2520-015 Vote submitted, but this group is not in a voting protocol.\n",
    "%1$s: 2520-016 Invalid socket control flag given.\n",
    "%1$s: 2520-017 Invalid dispatch control flag given.\n",
    "%1$s: 2520-018 Invalid vote value given.\n",
    "%1$s: 2520-019 Invalid default vote value given.\n",
    "%1$s: 2520-020 Invalid subscription control flag value given.\n",
    "%1$s: 2520-021 \"%2$s\" is not currently supported.\n",
    "%1$s: 2520-022 Client joins to group named \"%2$s\" are not allowed.\n",
    "%1$s: 2520-023 Group named \"%2$s\" may not be specified as a source group name.\n",
    "%1$s: 2520-024 Source group name, \"%2$s\", can be no longer than %3$d characters.\n",
    "%1$s: 2520-025 Invalid Deactivation Phase Specified.\n",
    "%1$s: 2520-026 Cannot determine current client working directory.\n",
    "%1$s: 2520-027 Must specify at least one provider for an expel.\n",
    "%1$s: 2520-028 Provider \"%2$d/%3$d\" appears twice in expel list.\n",
    "%1$s: 2520-040 Client compiled against later release library.\n",
    "%1$s: 2520-041 Client cannot issue du_di_goodbye().\n",
    "%1$s: 2520-042 Group contains back-level providers thus du_di_goodbye() cannot be called.\n",
    "%1$s: 2520-043 A subscription callback function must be specified.\n",
    "%1$s: 2520-044 A protocol n_phase callback function must be specified.\n",
    "%1$s: 2520-045 A protocol approved callback function must be specified.\n",
    "%1$s: 2520-046 A protocol rejected callback function must be specified.\n",
    "%1$s: 2520-047 An announcement callback function must be specified.\n",
    "%1$s: 2520-048 The cu_get_cluster_info() returns an error %2$d.\n",
};
constexpr int kTextCount = sizeof kTexts / sizeof kTexts[0];
// A message number is a position in the table, not the number printed in its text. The two run
// together up to 28 and then part: msg(29) prints 2520-040 and msg(37) prints 2520-048. An entry
// put in the middle would shift the meaning of the later msg() calls and of the cases in
// inserts_of.
static_assert(kTextCount == 37);

// The kind of each message's inserts after the first: none, a string, a
// number, a string and a number, two numbers, a number then a number.
enum Inserts { kNone, kS, kD, kSD, kDD, kXD };
// msg() takes its variable arguments by this answer, so it must agree with the placeholders in
// kTexts and with what the callers pass. A number listed under the wrong kind would make va_arg
// read a type that was not passed, which is undefined behaviour.
Inserts inserts_of(int n) {
    switch (n) {
        case 12:
        case 24:
            return kSD;
        case 13:
            return kXD;
        case 14:
        case 37:
            return kD;
        case 21:
        case 22:
        case 23:
            return kS;
        case 28:
            return kDD;
        default:
            return kNone;
    }
}

int g_debug_level = 1;
// Null stands for stderr; vdbg makes that choice on each line it writes.
FILE* g_debug_file = nullptr;
bool g_debug_read = false;

// Reads the environment once. The two public setters call it before they store their own value;
// without that, the first debug line after them would load the environment and overwrite what the
// program had just chosen. A file that cannot be opened leaves the output where it was.
void debug_init() {
    if (g_debug_read) return;
    g_debug_read = true;
    if (const char* l = std::getenv("HA_GSDBGLVL")) g_debug_level = std::atoi(l);
    if (const char* f = std::getenv("HA_GSDBGFILE")) {
        if (FILE* out = std::fopen(f, "w")) {
            if (g_debug_file != nullptr) std::fclose(g_debug_file);
            g_debug_file = out;
        }
    }
}

// A line is written when its level is at or below the current one, so the starting level of 1 lets
// levels 0 and 1 through. The level also sets the indent: "%*s" with an empty string pads to that
// many blanks, three for level 3. The flush gets a line out even when abort() follows, as it can
// in read_some.
void vdbg(int level, const char* fmt, va_list ap) {
    debug_init();
    if (level > g_debug_level) return;
    FILE* out = g_debug_file != nullptr ? g_debug_file : stderr;
    char stamp[32];
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &t);
    std::fprintf(out, "GSAPI(L%02d) %s %*s", level, stamp, level, "");
    std::vfprintf(out, fmt, ap);
    std::fputc('\n', out);
    std::fflush(out);
}

// -1 means the environment has not been looked at yet, 1 sends messages to stderr, and 0 sends
// them to the debug output.
int g_apimsg = -1;

}  // namespace

void dbg(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdbg(level, fmt, ap);
    va_end(ap);
}

// The name is worked out once and kept in a static string, so the pointer handed out stays valid
// for later calls. The command name is read with a bound of 40 because it need not be terminated;
// if the lookup does not return 1, the name is "pid_" and the process number.
const char* program_name() {
    static std::string name = [] {
        cu_proc_info_t p{};
        if (cu_get_proc_info_1(&p, getpid()) == 1)
            return std::string(p.cu_comm, strnlen(p.cu_comm, 40));
        return "pid_" + std::to_string(getpid());
    }();
    return name.c_str();
}

// Formats message n with the program name as first insert and the caller's arguments as the rest.
// An n outside 1 to 37 produces a text about the bad number and leaves the variable arguments
// unread, since their types cannot be known.
void msg(int n, ...) {
    if (g_apimsg < 0) {
        const char* v = std::getenv("DU_DI_APIMSG");
        // The setting is taken as a number: "1" turns stderr output on, while "0", "yes" or an
        // unset variable leaves it off. The answer is kept, so a later change of the environment
        // has no effect.
        g_apimsg = v != nullptr && std::strtol(v, nullptr, 10) != 0 ? 1 : 0;
    }
    static nl_catd cat = catopen("du_di.cat", NL_CAT_LOCALE);
    char text[1024];
    if (n < 1 || n > kTextCount) {
        std::snprintf(text, sizeof text,
                      "getmsg_du_di_hagsapi: Bad msg index(%d) for msg cat du_di set hagsapi.\n",
                      n);
    } else {
        const char* fmt = kTexts[n - 1];
        // A catalogue text is taken only as a whole replacement of the
        // default; its inserts must be the default's.
        const char* t = cat != reinterpret_cast<nl_catd>(-1) ? catgets(cat, 1, n, fmt) : fmt;
        if (t == nullptr) t = fmt;
        // A differing text that holds any percent sign is dropped for the default, so a foreign
        // catalogue cannot make snprintf fetch arguments that were not passed. A translation
        // without inserts is used as it stands; the surplus arguments are then ignored.
        if (std::strcmp(t, fmt) != 0 && std::strchr(t, '%') != nullptr) t = fmt;
        va_list ap;
        va_start(ap, n);
        // Message 13 names the dispatch call in place of the program.
        const char* first = n == 13 ? "du_di_dispatch()" : program_name();
        switch (inserts_of(n)) {
            case kNone:
                std::snprintf(text, sizeof text, t, first);
                break;
            case kS: {
                const char* s = va_arg(ap, const char*);
                std::snprintf(text, sizeof text, t, first, s != nullptr ? s : "");
                break;
            }
            case kD:
                std::snprintf(text, sizeof text, t, first, va_arg(ap, int));
                break;
            case kSD: {
                const char* s = va_arg(ap, const char*);
                const int d = va_arg(ap, int);
                std::snprintf(text, sizeof text, t, first, s != nullptr ? s : "", d);
                break;
            }
            case kDD:
            case kXD: {
                // Both numbers are fetched into locals first, because the order in which function
                // arguments are evaluated is not fixed and two va_arg calls inside one snprintf
                // call could come out swapped.
                const int a = va_arg(ap, int);
                const int b = va_arg(ap, int);
                if (inserts_of(n) == kXD)
                    std::snprintf(text, sizeof text, t, first, static_cast<unsigned>(a), b);
                else
                    std::snprintf(text, sizeof text, t, first, a, b);
                break;
            }
        }
        va_end(ap);
    }
    if (g_apimsg == 1) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    } else {
        size_t l = std::strlen(text);
        // The texts end in a newline and vdbg adds its own, so one is removed to avoid a blank
        // line. At level 2 the message stays unseen under the starting debug level of 1.
        if (l > 0 && text[l - 1] == '\n') text[l - 1] = '\0';
        dbg(2, "%s", text);
    }
}

// ---- wire helpers ----------------------------------------------------------

void put_name(Bytes& b, size_t at, const char* name, size_t limit) {
    if (name == nullptr) return;
    // A name that fills the whole field gets no terminator, so a reader has to bound its search as
    // name32 does. A shorter one leaves the rest of the field as it was, which means the buffer
    // should start out zeroed. It must also be large enough already, as nothing here grows it.
    std::memcpy(&b[at], name, strnlen(name, limit));
}

// A token takes eight bytes, the sequence first and the level four bytes later. get_token reads
// the same layout, so the two have to change together.
void put_token(Bytes& b, size_t at, const ProtoToken& t) {
    put32(b, at, static_cast<uint32_t>(t.seq));
    put32(b, at + 4, static_cast<uint32_t>(t.level));
}

ProtoToken get_token(const uint8_t* p) { return {geti32(p), geti32(p + 4)}; }

std::string name32(const uint8_t* p) {
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), kNameLen));
}

void put_gattr(Bytes& b, size_t at, const du_di_group_attributes_t& a, const char* name,
               const char* src) {
    // Ten 16-bit fields fill offsets 0 to 19, followed by the group name at 20 and the source name
    // at 52. The names come as separate arguments, and a null one leaves its field untouched.
    put16(b, at + 0, static_cast<uint16_t>(a.gs_version));
    // Passed through as the caller gave it; never used to size a copy.
    put16(b, at + 2, static_cast<uint16_t>(a.gs_sizeof_group_attributes));
    put16(b, at + 4, static_cast<uint16_t>(a.gs_client_version));
    put16(b, at + 6, static_cast<uint16_t>(a.gs_batch_control));
    put16(b, at + 8, static_cast<uint16_t>(a.gs_num_phases));
    put16(b, at + 10, static_cast<uint16_t>(a.gs_source_reflection_num_phases));
    put16(b, at + 12, static_cast<uint16_t>(a.gs_group_default_vote));
    put16(b, at + 14, static_cast<uint16_t>(a.gs_merge_control));
    put16(b, at + 16, a.gs_time_limit);
    put16(b, at + 18, a.gs_source_reflection_time_limit);
    put_name(b, at + 20, name, kNameLen);
    put_name(b, at + 52, src, kNameLen);
}

// ---- writer and reader -----------------------------------------------------

namespace {

// How long a write waits for room in the socket: the daemon's answer time of
// the set-up exchange (HAGS_NODE_MSG_WAIT_TIMER seconds, 120 when unset).  A
// daemon that takes nothing of our stream for that long is not answering,
// whatever the set-up allowed itself; so a limit of 0 or less (no limit for
// the set-up) is 120 here too.
std::chrono::milliseconds write_limit() {
    long limit = 120;
    if (const char* t = std::getenv("HAGS_NODE_MSG_WAIT_TIMER"); t != nullptr && std::atol(t) > 0)
        limit = std::atol(t);
    return std::chrono::seconds(limit);
}

}  // namespace

// Sends one whole message, header and body, and returns the body size, so an empty body succeeds
// with 0. Callers compare the result with the size they passed and must not test for a positive
// value. Failure is -1 with errno set.
long write_msg(uint16_t type, const Bytes& body) {
    Connection& c = st().conn;
    // EBADF means there is no connection, EPIPE that an earlier write broke off and the stream was
    // given up. Once broken is set nothing more is sent, since the daemon would take new bytes for
    // the rest of the old message.
    if (c.fd < 0 || c.broken) {
        errno = c.fd < 0 ? EBADF : EPIPE;
        return -1;
    }
    // This has to come before the size is narrowed to the header's 16-bit length field; a larger
    // body would otherwise be announced with a wrapped length.
    if (body.size() > kMaxBody) {
        errno = EMSGSIZE;
        return -1;
    }
    Bytes all(kHdr + body.size());
    put16(all, 0, type);
    put16(all, 2, static_cast<uint16_t>(body.size()));
    if (!body.empty()) std::memcpy(&all[kHdr], body.data(), body.size());
    size_t done = 0;
    // Counted from the last progress: a daemon that reads slowly is still
    // answering.
    std::chrono::steady_clock::time_point deadline{};
    while (done < all.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE result; without it the write could raise
        // SIGPIPE and end the whole program. The socket is non-blocking after set-up, so a full
        // buffer shows up as EAGAIN.
        const ssize_t n = send(c.fd, &all[done], all.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            deadline = {};
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int e = n == 0 ? EPIPE : errno;
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
            const auto now = std::chrono::steady_clock::now();
            // A zero deadline means no stall is being timed. With a limit of 120, a stall
            // beginning at second 10 may last to second 130; if bytes go out at second 100 the
            // deadline is cleared, and a new stall gets a full 120 seconds again.
            if (deadline == std::chrono::steady_clock::time_point{}) deadline = now + write_limit();
            if (now < deadline) {
                // The lock stays held: no other thread's message may come
                // between the parts of this one.
                pollfd p{c.fd, POLLOUT, 0};
                // Rounding up matters at the end: 0.4 ms left becomes a wait of 1 ms, where
                // rounding down would give 0 and a busy loop. The result of poll is not needed,
                // because the loop tries send again and checks the clock itself.
                poll(&p, 1,
                     static_cast<int>(
                         std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
                continue;
            }
            e = ETIMEDOUT;
        }
        // An error before the first byte, other than the timeout, leaves the stream at a message
        // boundary, so the connection is not marked broken and only this message is lost.
        if (done > 0 || e == ETIMEDOUT) {
            // Part of a message went out, or the daemon takes nothing more:
            // it can no longer find the next message's start, or would never
            // read it.  The stream is given up; the caller's select loop
            // sees it readable and the next dispatch takes the daemon-death
            // path.
            c.broken = true;
            // The descriptor is shut down but not closed, so its number cannot be reused while the
            // caller's select loop still watches it. close_connection closes it later, on the
            // death path or on quit.
            shutdown(c.fd, SHUT_RDWR);
        }
        dbg(3, "write type %u failed after %zu bytes: errno %d", type, done, e);
        // Set again because the debug line just written may have changed errno.
        errno = e;
        return -1;
    }
    dbg(3, "wrote type %u, %zu body bytes", type, body.size());
    return static_cast<long>(body.size());
}

namespace {

// Reads toward `want` bytes at `dst` (advancing `got`) without waiting: 1
// when complete, 0 at end of stream, -1 with errno (EAGAIN when nothing
// more is there now).
int read_some(uint8_t* dst, size_t want, size_t& got) {
    Connection& c = st().conn;
    while (got < want) {
        const ssize_t n = recv(c.fd, dst + got, want - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return 0;
        // A failed recv that leaves errno at 0 is treated as "nothing there now", so the caller
        // tries again later. Setting GSAPI_ABORT_ON_ERROR stops the process at this point instead.
        if (errno == 0) {
            if (std::getenv("GSAPI_ABORT_ON_ERROR") != nullptr) {
                dbg(0, "read returned an impossible result; aborting (GSAPI_ABORT_ON_ERROR)");
                abort();
            }
            errno = EAGAIN;
        }
        return -1;
    }
    return 1;
}

// Reads what there is of the next message into the connection; 1 once it
// is whole, 0 or -1 as above.  A blocking dispatch waits between calls
// (wait_readable), never inside a read, so that in the thread-safe build
// no lock is held while the daemon is silent and a message half read by
// one thread is finished by whichever thread reads next.
int read_message() {
    Connection& c = st().conn;
    // The header is skipped once it is complete, so a call that resumes in the middle of a body
    // does not read body bytes as a header. The body buffer is sized at the moment the header
    // completes, and its 16-bit length keeps it to 65535 bytes at most. du_di_dispatch sets
    // hdr_got back to 0 when it takes the message.
    if (c.hdr_got < kHdr) {
        const int r = read_some(c.hdr, kHdr, c.hdr_got);
        if (r != 1) return r;
        c.body.assign(get16(c.hdr + 2), 0);
        c.body_got = 0;
    }
    // A zero-length body is complete as it is: nothing is read for it.
    if (c.body_got < c.body.size()) {
        const int r = read_some(c.body.data(), c.body.size(), c.body_got);
        if (r != 1) return r;
    }
    return 1;
}

bool cluster_mode_forced() {
    const char* d = secure_getenv("QV_DOMAIN");
    // The test for an empty value is needed by the last line too: strchr looking for a zero
    // character finds the string's own terminator and would report a match.
    if (d == nullptr || *d == '\0') return false;
    if (std::strtol(d, nullptr, 10) != 0) return true;
    // Values that are not a non-zero number are judged by their first letter, so "true", "Yes" and
    // "1" force cluster mode while "0" and "no" do not.
    return std::strchr("tTyY", d[0]) != nullptr;
}

// Strictly smaller leaves room for the terminating zero that bind_to and the connect address copy
// along with the path.
bool fits(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

// errno is set last because close and unlink may change it. An empty path means there is no socket
// file to remove, and a negative fd that there is nothing to close.
du_di_rc_t fail_socket(int fd, const std::string& path, du_di_rc_t rc, int err) {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
    errno = err;
    return rc;
}

// Removes a stale client socket file only when it is the caller's own.
void remove_own(const std::string& path) {
    struct stat s {};
    // lstat looks at the name itself and not at what a symbolic link points to, so the owner
    // compared is that of the entry unlink would remove.
    if (lstat(path.c_str(), &s) == 0 && s.st_uid == geteuid()) unlink(path.c_str());
}

// The path must have passed fits(), as the copy is not bounded here. On failure errno is left as
// bind set it, and open_connection uses it to decide whether another name is worth trying.
bool bind_to(int fd, const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Binds the socket to a client file of its own, connects it to the daemon and stores the
// descriptor in out on success. The failure returns close the socket, and those after the bind
// also remove the file, so the caller has nothing to undo.
du_di_rc_t open_connection(int& out) {
    dbg(5, "connecting to the group-services daemon");
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket_init");
        return DU_DI_SOCK_CREATE_FAILED;
    }
    const int on = 1, sndbuf = 32768, rcvbuf = 65535;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
        close(fd);
        return DU_DI_SOCK_INIT_FAILED;
    }
    // Cluster mode applies when it is forced, when the subsystem is "qvhags", or when no subsystem
    // is known. HA_SYSPAR_NAME=p1 alone gives subsystem "hags", domain "p1" and
    // /var/ha/soc/hagsdsocket.p1. HA_DOMAIN_NAME=d1 alone supplies no subsystem, so it ends in
    // cluster mode and the domain is dropped again.
    bool cluster = cluster_mode_forced();
    std::string subsys, domain;
    if (!cluster) {
        const char* s = secure_getenv("DU_DI_SUBSYS");
        if (s == nullptr || *s == '\0') s = secure_getenv("GRSD_SUBSYS");
        if (s != nullptr && *s != '\0') subsys = s;
        const char* dn = std::getenv("HA_DOMAIN_NAME");
        if (dn != nullptr && *dn != '\0') {
            domain = dn;
        } else if (const char* sp = std::getenv("HA_SYSPAR_NAME"); sp != nullptr && *sp != '\0') {
            domain = sp;
            if (subsys.empty()) subsys = "hags";
        }
        if (subsys == "qvhags") cluster = true;
        if (subsys.empty()) cluster = true;
    }
    if (cluster) {
        subsys = "qvhags";
        domain.clear();
    }
    std::string cluster_name;
    if (cluster) {
        cu_cluster_info_t info{};
        const int r = cu_get_tsgs_cluster_info_1(&info);
        if (r != 0) {
            msg(37, r);
            close(fd);
            return DU_DI_SOCK_INIT_FAILED;
        }
        cluster_name.assign(info.cu_cluster_name,
                            strnlen(info.cu_cluster_name, sizeof info.cu_cluster_name));
    }
    std::string daemon_path, dir;
    if (const char* sp = secure_getenv("GRSD_SUPP_SOCK"); sp != nullptr) {
        daemon_path = sp;
        // The domain is joined on without a separator, so "/tmp/s" with domain "p1" becomes
        // "/tmp/sp1". The override changes the daemon's path; the client directory below still
        // follows the mode.
        if (!cluster && !domain.empty()) daemon_path += domain;
    } else if (cluster) {
        daemon_path = "/var/qv/" + cluster_name + "/soc/" + subsys + "/" + subsys + "dsocket";
    } else {
        daemon_path = "/var/ha/soc/" + subsys + "dsocket." + domain;
    }
    if (cluster)
        dir = "/var/qv/" + cluster_name + "/soc/" + subsys + "/" + subsys + ".clients";
    else if (domain.empty())
        dir = "/var/ha/soc/" + subsys + ".clients";
    else
        dir = "/var/ha/soc/" + subsys + ".clients." + domain;
    dbg(5, "daemon socket %s, client directory %s", daemon_path.c_str(), dir.c_str());

    char own[64];
    // Process 421 gets "/u00421"; a longer number is written in full.
    std::snprintf(own, sizeof own, "/u%05d", static_cast<int>(getpid()));
    std::string path = dir + own;
    if (!fits(daemon_path) || !fits(path))
        return fail_socket(fd, "", DU_DI_CONNECT_FAILED, ENAMETOOLONG);
    // bind refuses a name that already exists, so a file left by an earlier process with the same
    // number has to go first.
    remove_own(path);
    if (!bind_to(fd, path)) {
        remove_own(path);
        // A fresh unique name: made and bound in one step, retried on a
        // name another process holds.
        static std::mt19937 rng(std::random_device{}());
        static const char kChars[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        bool bound = false;
        int err = errno;
        for (int attempt = 0; attempt < 100 && !bound; ++attempt) {
            std::string p = path + "_t";
            // The length less one keeps the string's terminator out of the draw, leaving 62
            // characters.
            for (int i = 0; i < 5; ++i) p += kChars[rng() % (sizeof kChars - 1)];
            // Checked again because the new name is seven characters longer than the one that
            // passed above.
            if (!fits(p)) return fail_socket(fd, "", DU_DI_CONNECT_FAILED, ENAMETOOLONG);
            if (bind_to(fd, p)) {
                path = p;
                bound = true;
            } else {
                err = errno;
                // Only a name already in use is worth another draw; a missing directory or a
                // refused permission would fail the same way a hundred times.
                if (err != EADDRINUSE) break;
            }
        }
        if (!bound) return fail_socket(fd, "", DU_DI_CONNECT_FAILED, err);
    }
    // Recorded so that close_connection can remove the file when the connection ends. The failure
    // paths below clear it and let fail_socket remove the file through the local copy.
    st().client_path = path;
    if (chmod(path.c_str(), 0600) != 0) {
        const int e = errno;
        st().client_path.clear();
        return fail_socket(fd, path, DU_DI_CONNECT_FAILED, e);
    }
    int tries = 1;
    if (const char* t = std::getenv("GRSD_CONNECT_TRIES"); t != nullptr && std::atoi(t) > 0)
        tries = std::atoi(t);
    long pause = 1000;
    if (const char* t = std::getenv("GRSD_RECONNECT_INTERVAL_USECS");
        t != nullptr && std::atol(t) > 0)
        pause = std::atol(t);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, daemon_path.c_str(), daemon_path.size() + 1);
    // Only a refused connection is tried again, with a pause between tries. With 3 tries and the
    // default pause of 1000 microseconds there are at most three connects and two pauses. Other
    // errors end the set-up at once.
    for (int i = 1;; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        const int e = errno;
        dbg(5, "connect try %d failed: errno %d", i, e);
        if (e == ECONNREFUSED && i < tries) {
            usleep(static_cast<useconds_t>(pause));
            continue;
        }
        st().client_path.clear();
        return fail_socket(fd, path, DU_DI_CONNECT_FAILED, e);
    }
    // Done after connect, so that connect itself runs to its end and does not return with the
    // connection still in progress. From here a full socket gives write_msg an EAGAIN, which it
    // times itself.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    out = fd;
    return DU_DI_OK;
}

// May be called twice: after the first call the descriptor is -1 and the path is empty, so the
// second does nothing. It has to run before reset_connection, which overwrites the descriptor
// without closing it.
void close_connection() {
    Connection& c = st().conn;
    if (c.fd >= 0) {
        shutdown(c.fd, SHUT_WR);
        close(c.fd);
    }
    c.fd = -1;
    if (!st().client_path.empty()) unlink(st().client_path.c_str());
    st().client_path.clear();
}

// Runs non-blocking dispatches until the daemon's set-up answer has been stored and, when asked
// for, the adapter information too. A timer value of 0, a negative one or one that is not a number
// means no time limit.
du_di_rc_t initial_exchange(bool want_adapters) {
    long limit = 120;
    if (const char* t = std::getenv("HAGS_NODE_MSG_WAIT_TIMER")) limit = std::atol(t);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (st().initial_setup && (!want_adapters || st().adapters.state == DU_DI_OK))
            return DU_DI_OK;
        int wait_ms = -1;
        if (limit > 0) {
            const long used = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
            if (used >= limit) return DU_DI_NOT_OK;
            // The time used is cut to whole seconds: with a limit of 120 and 118.6 seconds gone,
            // the wait is (120 - 118) * 1000 = 2000 ms. It may overshoot by less than a second;
            // the check after the wait uses the exact time.
            wait_ms = static_cast<int>((limit - used) * 1000);
        }
        // The lock is let go while the set-up waits, and a thread already
        // dispatching may read the answer and store it: the set-up looks
        // for it now and then, or it would wait out its whole limit.
        if (kThreadSafe && (wait_ms < 0 || wait_ms > 200)) wait_ms = 200;
        const int r = wait_readable(st().conn.fd, wait_ms);
        // Looked at again after the wait, since another thread may have quit or met the daemon's
        // end meanwhile. The same test after the dispatch is needed because du_di_dispatch returns
        // DU_DI_OK when a callback has quit.
        if (!st().initialized) return DU_DI_NOT_OK;
        if (r == 0) {
            if (limit > 0 &&
                std::chrono::steady_clock::now() - start >= std::chrono::seconds(limit))
                return DU_DI_NOT_OK;
            continue;
        }
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                usleep(100);
                continue;
            }
            return DU_DI_NOT_OK;
        }
        const du_di_rc_t rc = du_di_dispatch(DU_DI_NON_BLOCKING);
        if (rc != DU_DI_OK) return rc;
        if (!st().initialized) return DU_DI_NOT_OK;
    }
}

}  // namespace

// Returns the connection and adapter state to "not set up", but closes and frees nothing itself:
// close_connection must come first, and the callers that have groups to release call free_all
// before it. daemon_dead is left alone; du_di_setup clears it after its first message has gone
// out.
void reset_connection() {
    State& s = st();
    s.initialized = false;
    Connection& c = s.conn;
    c.fd = -1;
    c.responsiveness = nullptr;
    c.delayed_error = nullptr;
    c.query = nullptr;
    c.supp_version = 0;
    c.hdr_got = 0;
    c.body.clear();
    c.body_got = 0;
    c.broken = false;
    s.initial_setup = false;
    s.node_number = -1;
    Adapters& a = s.adapters;
    a.state = DU_DI_ADAPTER_INFO_NOT_SENT;
    a.configured_nodes = 0;
    a.table.clear();
    a.collecting.clear();
    a.collected = 0;
    a.config_id = -1;
    a.net_names.clear();
    a.net_types.clear();
    a.have_names = a.have_types = false;
}

void daemon_death() {
    State& s = st();
    if (s.daemon_dead) return;
    // Set before any callback runs, so a callback that dispatches and comes back here finds it set
    // and returns, leaving the notices and the clean-up to the first call.
    s.daemon_dead = true;
    dbg(2, "the group-services daemon has gone away");
    if (!s.shutting_down) {
        // The size and the slot are read afresh on each round, because a callback may change the
        // table while the loop is under way.
        for (size_t t = 0; t < s.table.slots.size(); ++t) {
            Group* g = s.table.slots[t];
            if (g == nullptr || (g->flags & grp_NotInGroup) || (g->flags & grp_SignalDeath))
                continue;
            Delivery turn(g);
            // The slot is compared once more after the turn has been taken: if it no longer holds
            // this group, g must not be touched.
            if (s.table.slots[t] != g) continue;
            if (!g->subscriber && g->announcement != nullptr) {
                g->flags |= grp_SignalDeath;
                du_di_membership_t empty{0, nullptr};
                du_di_announcement_notification_t n{};
                n.gs_notification_type = DU_DI_ANNOUNCEMENT_NOTIFICATION;
                n.gs_provider_token = g->token;
                n.gs_summary_code = DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY;
                // A provider whose join is still pending, or whose group has no membership yet,
                // gets an empty list, so the callback is not handed a null pointer here.
                n.gs_announcement = (g->flags & grp_InsertPending) || !g->current_providers.have
                                        ? &empty
                                        : &g->current_providers.m;
                // Copied out of the group before the gap begins, so the call does not read g
                // again. The gap is declared in this inner block and so ends before the turn on
                // the group does.
                du_di_announcement_cb_t* cb = g->announcement;
                Unlocked gap;
                cb(&n);
            } else if (g->subscriber && g->subscription != nullptr) {
                g->flags |= grp_SignalDeath;
                du_di_membership_t empty{0, nullptr};
                du_di_subscription_notification_t n{};
                n.gs_notification_type = DU_DI_SUBSCRIPTION_NOTIFICATION;
                n.gs_subscriber_token = g->token;
                // A subscriber that has not been fully inserted gets an empty full membership. One
                // that has been gets the providers known so far as leaving, or an empty list when
                // none are known.
                if (g->flags & grp_InsertPending) {
                    n.gs_subscription_type = static_cast<du_di_subscription_type_t>(
                        DU_DI_SUBSCRIPTION_GS_HAS_DIED | DU_DI_SUBSCRIPTION_DISSOLVED |
                        DU_DI_SUBSCRIPTION_MEMBERSHIP);
                    n.gs_full_membership = &empty;
                } else {
                    n.gs_subscription_type = static_cast<du_di_subscription_type_t>(
                        DU_DI_SUBSCRIPTION_GS_HAS_DIED | DU_DI_SUBSCRIPTION_DISSOLVED |
                        DU_DI_SUBSCRIPTION_DELTA_LEAVE);
                    n.gs_changing_membership =
                        g->current_providers.have ? &g->current_providers.m : &empty;
                }
                du_di_subscription_cb_t* cb = g->subscription;
                Unlocked gap;
                cb(&n);
            }
        }
    }
    // The order matters: the notices above point into the groups' own memberships, so the groups
    // are freed after the loop, and the descriptor and socket path must be used before they are
    // reset.
    close_connection();
    free_all();
    reset_connection();
}

}  // namespace grs

using namespace grs;

extern "C" {

// Checks the arguments and builds the whole first message before a socket is opened, so a refusal
// up to that point leaves no connection behind. It then connects, sends the message and waits in
// initial_exchange for the answer.
du_di_rc_t du_di_setup(int compiled_version, int argcount, du_di_descriptor_t* descriptor_addr,
                       du_di_socket_ctrl_t socket_control,
                       const du_di_responsiveness_t* responsiveness_control_input,
                       const char* deactivate_script, du_di_responsiveness_cb_t* responsiveness_cb,
                       du_di_delayed_error_cb_t* delayed_error_cb, du_di_query_cb_t* query_cb,
                       ...) {
    Guard api_guard;
    State& s = st();
    dbg(5, "du_di_setup(%d, %d)", compiled_version, argcount);
    s.conn.compiled_version = compiled_version;
    // A client built against a newer interface is brought down to this library's version; a
    // version below 1 is refused.
    const int version =
        compiled_version < DU_DI_INTERFACE_VERSION ? compiled_version : DU_DI_INTERFACE_VERSION;
    if (version < 1 || version > DU_DI_INTERFACE_VERSION) {
        msg(29);
        return DU_DI_NOT_SUPPORTED;
    }
    du_di_domain_control_cb_t* domain_cb = nullptr;
    // The optional argument is fetched only when the caller says it passed eight, since reading
    // one that is not there is undefined. A domain control callback is refused unless the caller
    // runs as root.
    if (argcount == 8) {
        va_list ap;
        va_start(ap, query_cb);
        domain_cb = va_arg(ap, du_di_domain_control_cb_t*);
        va_end(ap);
        if (geteuid() != 0 && domain_cb != nullptr) {
            msg(21, "");
            return DU_DI_BAD_PARAMETER;
        }
    } else if (argcount != 7) {
        msg(2);
        return DU_DI_BAD_PARAMETER;
    }
    if (s.inside_setup) {
        msg(1);
        return DU_DI_EXISTS;
    }
    // Clears the flag on every return from here on. It is declared after the inside_setup test so
    // that a refused second call does not clear the flag of the set-up still running. Being
    // declared later than api_guard, it is also destroyed first.
    struct Guard {
        ~Guard() { st().inside_setup = false; }
    } guard;
    s.inside_setup = true;
    uint32_t allowed = DU_DI_SOCKET_SIGNAL | DU_DI_ENABLE_ADAPTER_INFO;
    if (geteuid() == 0) allowed |= DU_DI_IMMEDIATE_DOMAIN_CONTROL;
    if (static_cast<uint32_t>(socket_control) & ~allowed) {
        msg(16);
        return DU_DI_BAD_PARAMETER;
    }
    // This bit passes the mask above on purpose, so that it is answered as not supported and an
    // unknown bit as a bad parameter.
    if (socket_control & DU_DI_SOCKET_SIGNAL) {
        msg(21, "du_di_socket_ctrl_t option DU_DI_SOCKET_SIGNAL");
        return DU_DI_NOT_SUPPORTED;
    }
    if (s.conn.fd >= 0) {
        msg(1);
        return DU_DI_EXISTS;
    }
    if (delayed_error_cb == nullptr) {
        msg(3);
        return DU_DI_BAD_PARAMETER;
    }
    du_di_responsiveness_t resp{};
    if (responsiveness_control_input != nullptr) resp = *responsiveness_control_input;
    // The kind is compared by its low 16 bits alone; the full value, with any flag bits above
    // them, is what the root check looks at and what is sent.
    const uint32_t kind = static_cast<uint32_t>(resp.gs_responsiveness_type) & 0xffff;
    if (kind != DU_DI_NO_RESPONSIVENESS && responsiveness_cb == nullptr) {
        msg(2);
        return DU_DI_BAD_PARAMETER;
    }
    if (kind == DU_DI_COUNTER_RESPONSIVENESS) {
        msg(21, "Responsiveness option DU_DI_COUNTER_RESPONSIVENESS");
        return DU_DI_NOT_SUPPORTED;
    }
    if (kind > 2) {
        msg(21, "Bad responsiveness type given");
        return DU_DI_BAD_PARAMETER;
    }
    // The counter's address has a meaning only in this process, so it is kept in the connection,
    // while the copy used for the message has its location and length cleared.
    void* counter = resp.gs_counter_location;
    resp.gs_counter_location = nullptr;
    resp.gs_counter_length = 0;
    if ((resp.gs_responsiveness_type & DU_DI_DAEMON_MUST_DIE_WHEN_SLOW) && geteuid() != 0) {
        msg(21, "");
        return DU_DI_NOT_SUPPORTED;
    }
    std::string cwd;
    // getcwd reports ERANGE when the buffer is too small, so the buffer grows by 256 bytes until
    // the path fits. Other errors end the set-up.
    for (size_t size = 256;; size += 256) {
        std::vector<char> buf(size);
        if (getcwd(buf.data(), size) != nullptr) {
            cwd = buf.data();
            break;
        }
        if (errno == ERANGE) continue;
        if (errno == ENOMEM) {
            msg(6);
            return DU_DI_NO_MEMORY;
        }
        msg(26);
        return DU_DI_NOT_OK;
    }
    const size_t script_len = deactivate_script != nullptr ? std::strlen(deactivate_script) + 1 : 0;
    // The script counts its terminator and the directory does not. For "/a/b" and "/home/x" that
    // is 58 + 5 + 7 = 70 bytes: the script at 48 to 52, the directory at 53 to 59, and ten zero
    // bytes at the end. Without a script the directory begins at 48.
    const size_t body_len = 58 + script_len + cwd.size();
    if (body_len > kMaxBody) {
        // The 16-bit length cannot carry it; cutting it would send the
        // daemon a path that names another file.
        msg(21, "deactivate script path and working directory of this length");
        return DU_DI_BAD_PARAMETER;
    }
    // Zero-filled because not every byte is written below: offsets 14 to 19 and the end of the
    // body stay zero.
    Bytes init(body_len, 0);
    put32(init, 0, static_cast<uint32_t>(getpid()));
    put32(init, 4, static_cast<uint32_t>(resp.gs_responsiveness_type));
    put32(init, 8, resp.gs_responsiveness_interval);
    put16(init, 12, resp.gs_responsiveness_response_time_limit);
    put32(init, 20, resp.gs_counter_length);
    put32(init, 24, static_cast<uint32_t>(script_len));
    put32(init, 28, static_cast<uint32_t>(version));
    put32(init, 32, geteuid());
    put32(init, 36, getegid());
    put32(init, 40, static_cast<uint32_t>(cwd.size()));
    put32(init, 44, static_cast<uint32_t>(socket_control));
    if (script_len > 0) std::memcpy(&init[48], deactivate_script, script_len);
    std::memcpy(&init[48 + script_len], cwd.data(), cwd.size());
    int fd = -1;
    const du_di_rc_t orc = open_connection(fd);
    if (orc != DU_DI_OK) return orc;
    Connection& c = s.conn;
    // The connection has to be filled in before the write, since write_msg takes its descriptor
    // and the broken mark from it.
    c.fd = fd;
    c.responsiveness = responsiveness_cb;
    c.delayed_error = delayed_error_cb;
    c.query = query_cb;
    c.domain_control = domain_cb;
    c.resp = resp;
    c.counter_location = counter;
    c.supp_version = version;
    c.hdr_got = 0;
    c.body_got = 0;
    c.broken = false;
    if (descriptor_addr != nullptr) *descriptor_addr = fd;
    if (write_msg(GRS_INIT_MSG, init) != static_cast<long>(init.size())) {
        const int e = errno;
        close_connection();
        reset_connection();
        errno = e;
        return DU_DI_NOT_OK;
    }
    // Must precede the exchange: du_di_dispatch refuses to run without it, and initial_exchange
    // treats its loss as the end of the connection.
    s.initialized = true;
    s.daemon_dead = false;
    c.ffdc_available = false;
    std::memset(c.ffdc_id, 0, sizeof c.ffdc_id);
    const du_di_rc_t rc = initial_exchange(socket_control & DU_DI_ENABLE_ADAPTER_INFO);
    if (rc != DU_DI_OK) {
        // A dispatch inside the exchange may already have taken the death path, which leaves the
        // descriptor at -1; then there is nothing more to release.
        if (s.conn.fd >= 0) {
            close_connection();
            free_all();
            reset_connection();
        }
        return rc;
    }
    return DU_DI_OK;
}

// Handles messages one after another until something stops it. A non-blocking call ends with
// DU_DI_OK and errno EAGAIN once nothing more is there; a blocking one waits at that point and
// goes on. A lost connection gives DU_DI_NOT_OK with errno 0.
du_di_rc_t du_di_dispatch(du_di_dispatch_flag_t flag) {
    Guard api_guard;
    State& s = st();
    if (!s.initialized) {
        msg(5);
        return DU_DI_NOT_OK;
    }
    if (flag != DU_DI_NON_BLOCKING && flag != DU_DI_BLOCKING) {
        msg(17);
        return DU_DI_BAD_PARAMETER;
    }
    dbg(2, "du_di_dispatch(%d) entered", static_cast<int>(flag));
    for (;;) {
        // A write that broke off inside a message (here or in a callback)
        // left the daemon unable to find our next message: what it still
        // sends is not read, the connection is lost.
        if (s.conn.broken) {
            daemon_death();
            errno = 0;
            return DU_DI_NOT_OK;
        }
        bool stop = false;
        du_di_rc_t rc = DU_DI_OK;
        int err = -1;
        if (s.table.kept_left) {
            // A delivery that stopped a call left notifications kept for
            // its group: they go before anything more is read.
            deliver_left(stop, rc, err);
        } else if (s.table.kept_bytes >= kKeptBudget) {
            // Long callbacks have so much kept for them that nothing more
            // is read until their deliveries have taken some.
            if (flag != DU_DI_BLOCKING) {
                errno = EAGAIN;
                return DU_DI_OK;
            }
            const int fd = s.conn.fd;
            wait_for([&] {
                return s.table.kept_bytes < kKeptBudget || s.table.kept_left || !s.initialized ||
                       s.conn.fd != fd;
            });
            // A changed descriptor means the connection this call began with is gone, perhaps
            // replaced by a new set-up, so the call ends and does not read from the other one.
            if (!s.initialized || s.conn.fd != fd) {
                errno = 0;
                return DU_DI_NOT_OK;
            }
            continue;
        } else {
            const int r = read_message();
            if (r < 0 && flag == DU_DI_BLOCKING &&
                (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                // In the thread-safe build another thread may quit
                // meanwhile: the wait ends now and then to look.
                const int fd = s.conn.fd;
                wait_readable(fd, kThreadSafe ? 200 : -1);
                if (!s.initialized || s.conn.fd != fd) {
                    errno = 0;
                    return DU_DI_NOT_OK;
                }
                continue;
            }
            if (r == 0) {
                daemon_death();
                errno = 0;
                return DU_DI_NOT_OK;
            }
            if (r < 0) {
                const int e = errno;
                if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) {
                    errno = e;
                    return DU_DI_OK;
                }
                if (s.conn.broken) continue;  // the death path at the top
                errno = e != 0 ? e : -1;
                return DU_DI_NOT_OK;
            }
            Connection& c = s.conn;
            const uint16_t type = get16(c.hdr);
            // The message is moved out and the read position reset before it is handled. A
            // callback may dispatch again, and that inner read must start at the next header and
            // not find this message still complete.
            Bytes body = std::move(c.body);
            c.hdr_got = 0;
            c.body.clear();
            c.body_got = 0;
            dbg(3, "read type %u, %zu body bytes", type, body.size());
            handle(type, std::move(body), stop, rc, err);
        }
        if (stop) {
            errno = err;
            return rc;
        }
        // A callback may have ended the connection (du_di_quit).
        if (!s.initialized) {
            errno = 0;
            return DU_DI_OK;
        }
    }
}

du_di_rc_t du_di_quit(void) {
    Guard api_guard;
    State& s = st();
    if (!s.initialized) return DU_DI_OK;
    // While this is set daemon_death makes no callbacks, so a program that is leaving is not told
    // that the daemon has died.
    s.shutting_down = true;
    close_connection();
    free_all();
    reset_connection();
    s.shutting_down = false;
    return DU_DI_OK;
}

du_di_rc_t du_di_change_responsiveness(const du_di_responsiveness_t* resp) {
    Guard api_guard;
    State& s = st();
    if (!s.initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    if (resp == nullptr) return DU_DI_NOT_OK;
    if ((resp->gs_responsiveness_type & DU_DI_DAEMON_MUST_DIE_WHEN_SLOW) && geteuid() != 0) {
        msg(21, "");
        return DU_DI_NOT_SUPPORTED;
    }
    s.conn.counter_location = resp->gs_counter_location;
    // Zero-filled, as offsets 10 to 15 are not written. The counter's address stays in this
    // process; its length alone is sent.
    Bytes b(kRespTransfer, 0);
    put32(b, 0, static_cast<uint32_t>(resp->gs_responsiveness_type));
    put32(b, 4, resp->gs_responsiveness_interval);
    put16(b, 8, resp->gs_responsiveness_response_time_limit);
    put32(b, 16, resp->gs_counter_length);
    return write_msg(GRS_CHANGE_RESPONSIVENESS_MSG, b) == static_cast<long>(b.size())
               ? DU_DI_OK
               : DU_DI_NOT_OK;
}

du_di_rc_t du_di_get_node_number(int* node_number) {
    Guard api_guard;
    if (node_number == nullptr) return DU_DI_NOT_OK;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    // Before the daemon's answer has been stored the number is not yet known, and the caller's
    // variable is left as it was.
    if (!st().initial_setup) return DU_DI_NOT_OK;
    *node_number = st().node_number;
    return DU_DI_OK;
}

du_di_rc_t du_di_get_limits(du_di_limits* limits) {
    Guard api_guard;
    if (limits == nullptr) return DU_DI_NOT_OK;
    if (!st().initialized) {
        msg(5);
        return DU_DI_NO_INIT;
    }
    *limits = st().limits;
    // The limits have been copied out by now even if the set-up is not complete; the result tells
    // the caller whether to rely on them.
    return st().initial_setup ? DU_DI_OK : DU_DI_NOT_OK;
}

du_di_rc_t du_di_get_ffdc_id(char* fcid) {
    Guard api_guard;
    // Depends on the id alone and not on a live connection. reset_connection does not clear it, so
    // it can still be fetched after the daemon has gone, until the next set-up. The caller's
    // buffer must hold the whole ffdc_id field.
    if (fcid == nullptr || !st().conn.ffdc_available) return DU_DI_NOT_OK;
    std::memcpy(fcid, st().conn.ffdc_id, sizeof st().conn.ffdc_id);
    return DU_DI_OK;
}

void du_di_set_debug_level(int newlevel) {
    Guard api_guard;
    debug_init();
    g_debug_level = newlevel;
}

void du_di_set_debug_file(const char* fname) {
    Guard api_guard;
    debug_init();
    if (g_debug_file != nullptr) std::fclose(g_debug_file);
    // A null name or a failed open puts the output back on stderr. Mode "w" empties an existing
    // file, so naming the current file again loses what was written to it.
    g_debug_file = fname != nullptr ? std::fopen(fname, "w") : nullptr;
}

}  // extern "C"
