// libFuzzer target: what a client sends before its session, through the
// hub's own reading of a client connection (the signature-block reader,
// the stream reader with the session's bound, the group header check and
// the session states 1 to 6).  Each input is one new connection, accepted
// as the hub accepts one, its bytes written in the pieces the input's
// first byte chooses, each piece read by the connection's read callback
// and the answers written back as the control loop writes them.  No
// message longer than the handshake allows may be taken; a closed
// connection, a protocol fault or an answer are valid outcomes, a crash, a
// sanitizer finding or a leak are not.  The security thread runs without a
// mechanism, so no session opens.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "mcd_parts.h"

namespace {

int g_listener = -1;
struct sockaddr_un g_addr {};

int quiet_timer(int, const struct itimerval*, struct itimerval* old) {
    if (old != nullptr) *old = {};
    return 0;
}

// The session the fuzzed client has, while it is open.
lccb* still_open(uint16_t lcid, uint32_t serial) {
    lccb* s = lccb_for_lcid(lcid);
    return s != nullptr && s->serial == serial && !(s->flags & kLccbClosed) ? s : nullptr;
}

// The answers queued this turn go out, as at the end of a loop turn.
void flush_answers() {
    mcp_complete_response_queue();
    send_response_queue();
}

void drain(int fd) {
    uint8_t b[65536];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("QV_SEC_CONFIG", "/nonexistent/qvsec.cfg", 1);
    sched_setitimer = quiet_timer;
    init_callback_tables();
    init_locale_info();
    dsec_enable_security();
    g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    g_addr.sun_family = AF_UNIX;
    std::snprintf(g_addr.sun_path, sizeof g_addr.sun_path, "/tmp/handshake_fuzz.%d",
                  static_cast<int>(getpid()));
    unlink(g_addr.sun_path);
    if (bind(g_listener, reinterpret_cast<struct sockaddr*>(&g_addr), sizeof g_addr) != 0 ||
        listen(g_listener, 8) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 32 == 0 ? size : (data[0] % 32) * 37u;
    ++data;
    --size;
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client, reinterpret_cast<struct sockaddr*>(&g_addr), sizeof g_addr) != 0)
        std::abort();
    lccb* s = common_accept(g_listener, 'U');
    if (s == nullptr) std::abort();
    const uint16_t lcid = s->lcid;
    const uint32_t serial = s->serial;
    for (size_t at = 0; at < size && still_open(lcid, serial) != nullptr;) {
        const size_t n = size - at < piece ? size - at : piece;
        const ssize_t put = send(client, data + at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put <= 0) break;
        at += static_cast<size_t>(put);
        cci_read_client_soc(reinterpret_cast<intptr_t>(s));
        if (lccb* open = still_open(lcid, serial)) {
            // Never more held than the handshake's largest message.
            if (open->state != 7 && open->msg_alloc > session_message_limit(open) + 4)
                __builtin_trap();
        }
        flush_answers();
        drain(client);
    }
    // The security thread's answers to this connection are taken before the
    // next one (the answer of a closed one counts as stale).
    while (__atomic_load_n(&daemon_cntrs[CNT_DEQ_SEC_RSP], __ATOMIC_RELAXED) !=
           __atomic_load_n(&daemon_cntrs[CNT_ENQ_SEC_REQ], __ATOMIC_RELAXED)) {
        dsec_get_response(0);
        flush_answers();
        drain(client);
        if (daemon_cntrs[CNT_DEQ_SEC_RSP] != daemon_cntrs[CNT_ENQ_SEC_REQ]) usleep(20);
    }
    if (lccb* open = still_open(lcid, serial)) close_client_conn(open);
    flush_answers();
    while (sched_queue_times(nullptr, 0) != 0) sched_process_work_queue();
    close(client);
    return 0;
}
