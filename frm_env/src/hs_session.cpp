// The hardware-server session layer: the own identity, connections and
// their sessions, correlators, the writer, the reader that joins packets
// split between reads, and the response deadlines.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client_texts.h"
#include "frmclient/frmclient.h"

using namespace frmtext;

ssn_t* open_session[MAX_OPEN_SESSIONS];
int open_session_count = 0;
int master = 0;
int write_ok = 0, close_on_last_response = 0, prompt_delay_needed = 0, prompt_delay_limit = 0,
    pending_read_ctr = 0;
char our_hostname[65];
uint8_t our_real_ip_addr[4];
uint8_t our_ip_addr[4];
int connections_made = 0;
timeval program_start = [] {
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}();
frm_settings frm_client;

const char* const ResponseStates_str[9] = {
    "NO_RESPONSE_PENDING",     "REGISTRATION_PENDING", "READ_PENDING",
    "WRITE_PENDING",           "CONTROL_OP_PENDING",   "SEND_DCA_PENDING",
    "BPC_PASSTHROUGH_PENDING", "HS_QUERY_PENDING",     "ECHO_PENDING"};

const char* const SessionStates_str[6] = {"STARTING", "AVAILABLE", "DEFINED",
                                          "ACTIVE",   "SUSPENDED", "INACTIVE"};
// Destination types count from 1.
const char* const DestTypes_str[4] = {"?", "BPA", "DCA", "CSP"};

const char* session_state_name(int state) {
    return state >= 0 && state < 6 ? SessionStates_str[state] : "?";
}

const char* dest_type_name(int type) { return type >= 1 && type < 4 ? DestTypes_str[type] : "?"; }

const char* response_state_name(int state) {
    return state >= 0 && state < 9 ? ResponseStates_str[state] : "?";
}

namespace {

// The time of the last correlator made (wall clock); the registration's
// uptime reuses it.
timeval last_stamp;
// The connection a handler dropped while its read was being split.
int dropped_fd = -1;

[[noreturn]] void fatal_exit() {
    fflush(stdout);
    exit(137);
}

const char* resolver_text(int err) {
    switch (err) {
        case HOST_NOT_FOUND:
            return kResolverUnknownHost;
        case TRY_AGAIN:
            return kResolverTryAgain;
        case NO_RECOVERY:
            return kResolverNoRecovery;
        case NO_DATA:
            return kResolverNoAddress;
        default:
            return kResolverUnknown;
    }
}

void copy_text(char* to, const char* from, size_t max) { snprintf(to, max + 1, "%s", from); }

// A header is bad when its start word is not HS_BOP or it announces more
// than a packet holds; the message is printed either way.
bool bad_header(const uint8_t* p) {
    const HsHeader h = decode_hs_header(p);
    if (h.bop != HS_BOP) {
        printf(kBadHeader, h.bop);
        DBG(kBadHeader, h.bop);
        return true;
    }
    if (h.length > HS_MAX_PAYLOAD) {
        printf(kBadLength, h.length);
        DBG(kBadLength, h.length);
        return true;
    }
    return false;
}

}  // namespace

const char* our_host() {
    if (gethostname(our_hostname, 64) != 0) {
        printf(kNoHostname, errno);
        fatal_exit();
    }
    our_hostname[64] = '\0';
    hostent* h = gethostbyname(our_hostname);
    if (h == nullptr || h->h_addr_list[0] == nullptr) {
        printf(kHostUnresolved, our_hostname, h_errno);
        fatal_exit();
    }
    if (h->h_addrtype != AF_INET || h->h_length != 4) {
        printf("%s", kNotIpv4);
        fatal_exit();
    }
    std::memcpy(our_ip_addr, h->h_addr_list[0], 4);
    std::memcpy(our_real_ip_addr, h->h_addr_list[0], 4);
    static const uint8_t loopback[4] = {127, 0, 0, 1};
    if (std::memcmp(our_ip_addr, loopback, 4) == 0) {
        DBG(kLoopback, our_hostname);
        if (h->h_addr_list[1] != nullptr && h->h_aliases != nullptr && h->h_aliases[0] != nullptr) {
            DBG(kTryingAlias, h->h_aliases[0]);
            copy_text(our_hostname, h->h_aliases[0], 64);
            std::memcpy(our_ip_addr, h->h_addr_list[1], 4);
        }
    }
    return our_hostname;
}

ssn_t* open_socket(const char* bpc_server, int cage) {
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        printf(kSocketFailed, errno);
        DBG(kSocketFailed, errno);
        fatal_exit();
    }
    DBG(kSocketNumber, sock);
    char dest[200];
    copy_text(dest, bpc_server, 199);
    // The number after the colon names the BPA within the server's list; it
    // plays no part in connecting.
    dest[std::strcspn(dest, ": \t\n")] = '\0';
    hostent* h = gethostbyname(dest);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
        const char* why = resolver_text(h == nullptr ? h_errno : NO_DATA);
        printf(kNoAddress, dest, why);
        DBG(kNoAddressDbg, dest, why);
        close(sock);
        return nullptr;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(HS_PORT);
    std::memcpy(&a.sin_addr, h->h_addr_list[0], 4);
    if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        printf(kConnectFailed, bpc_server, e);
        DBG(kConnectFailed, bpc_server, e);
        close(sock);
        return nullptr;
    }
    DBG(kConnectOk, bpc_server);
    // Each request is one whole packet written at once: none waits for the
    // server to acknowledge the one before (one outstanding per BPA, but
    // several BPAs on a connection).
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connections_made >= MAX_CLNT_CONN) {
        printf(kTooManyConnections, connections_made);
        close(sock);
        return nullptr;
    }
    return hs_connection(sock, bpc_server, cage);
}

ssn_t* hs_connection(int sock, const char* bpc_server, int cage) {
    ssn_t* s = add_session(sock);
    hs_session(s, bpc_server, 0);
    ++connections_made;
    s->session_type = SWITCH_SOCKET;
    s->dest_type = BPA;
    s->session_state = ACTIVE;
    s->bpa_ssnp = s;
    s->socket_ssnp = s;
    ssn_t* d = add_session(sock);
    d->bpa_ssnp = s;
    d->socket_ssnp = s;
    hs_session(d, bpc_server, static_cast<uint32_t>(cage));
    d->session_state = DEFINED;
    return s;
}

void hs_session(ssn_t* ssnp, const char* host_and_port, uint32_t cage) {
    copy_text(ssnp->host_and_port, host_and_port, HOST_AND_PORT_MAX);
    ssnp->cage = cage;
    ssnp->read_callback = socket_read;
    ssnp->timer_callback = tick;
    ssnp->timeout_count = 0;
    ssnp->response_timeout = {0, 0};
    ssnp->response_state = NO_RESPONSE_PENDING;
    ssnp->responses_expected = 0;
    ssnp->server_type = KESTRAD;
    if (cage == 0) {
        ssnp->dest_type = BPA;
        init_msg_queue(&ssnp->xmit_q);
    } else {
        ssnp->dest_type = DCA;
    }
    if (open_session_count >= MAX_OPEN_SESSIONS) {
        printf(kTooManySessions, MAX_OPEN_SESSIONS);
        ssnp->session_number = -1;
        return;
    }
    ssnp->session_number = open_session_count;
    open_session[open_session_count++] = ssnp;
}

void set_correlator(ssn_t* ssnp, uint8_t* corrp) {
    gettimeofday(&last_stamp, nullptr);
    JCorrelator c;
    c.Length = HS_CORRELATOR_SIZE;
    c.Seq_no = ssnp->corr.Seq_no + 1;
    c.stamp = {static_cast<uint32_t>(last_stamp.tv_sec), static_cast<uint32_t>(last_stamp.tv_usec)};
    encode_correlator(c, corrp);
}

hs_stamp last_correlator_stamp() {
    return {static_cast<uint32_t>(last_stamp.tv_sec), static_cast<uint32_t>(last_stamp.tv_usec)};
}

void hs_send(ssn_t* ssnp, HsHeader* hsmsg, const uint8_t* payload, size_t payload_len) {
    hsmsg->bop = HS_BOP;
    hsmsg->vport = ssnp->vport;
    hsmsg->length = static_cast<uint16_t>(payload_len);
    ssnp->corr = decode_correlator(hsmsg->corr);
    uint8_t head[HS_HEADER_SIZE];
    encode_hs_header(*hsmsg, head);
    iovec v[2] = {{head, HS_HEADER_SIZE}, {const_cast<uint8_t*>(payload), payload_len}};
    msghdr m{};
    m.msg_iov = v;
    m.msg_iovlen = payload_len > 0 ? 2 : 1;
    ssize_t w;
    // A connection the server closed must not end the program by SIGPIPE.
    do {
        w = sendmsg(ssnp->f_desc, &m, MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    if (w < static_cast<ssize_t>(payload_len + HS_HEADER_SIZE)) {
        DBG(kWritevFailed, static_cast<int>(w));
        if (w == -1) DBG(kWritevErrno, errno);
        printf("%s", kWriteFailed);
    }
}

int validate_resp(ssn_t* ssnp, const uint8_t* corrp) {
    if (ssnp->response_state == NO_RESPONSE_PENDING) return 0;
    const JCorrelator echoed = decode_correlator(corrp);
    if (echoed.Length != ssnp->corr.Length) return 0;
    uint8_t mine[HS_CORRELATOR_SIZE];
    encode_correlator(ssnp->corr, mine);
    if (std::memcmp(mine, corrp, HS_CORRELATOR_SIZE) != 0) return 0;
    ssnp->response_state = NO_RESPONSE_PENDING;
    ssnp->timeout_count = 0;
    ssnp->response_timeout = {0, 0};
    do_stamps(ssnp, corrp);
    return 1;
}

void do_stamps(ssn_t* ssnp, const uint8_t* corrp) {
    const int slot = static_cast<int>(ssnp->perf.matched % PERF_SLOTS);
    ssnp->perf.sent[slot] = decode_correlator(corrp).stamp;
    gettimeofday(&ssnp->perf.received[slot], nullptr);
    ++ssnp->perf.matched;
}

int socket_read(ssn_t* ssnp) {
    uint8_t msg[MAXMSG];
    ssize_t n;
    do {
        n = read(ssnp->f_desc, msg, MAXMSG);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int e = errno;
        printf(kReadFailed, e);
        if (frm_client.end_on_bad_input) fatal_exit();
        DBG(kReadFailed, e);
        drop_connection(ssnp, kWhyReadError);
        return 0;
    }
    if (n == 0) {
        DBG(kReadZeroDbg, ssnp->host_and_port);
        printf(kHostClosed, ssnp->host_and_port);
        ssnp->hs_fragment_len = 0;
        for (int i = 0; i < open_session_count; ++i) {
            ssn_t* s = open_session[i];
            if (s->f_desc != ssnp->f_desc) continue;
            DBG(kDeletingSession, s->session_number);
            s->session_state = INACTIVE;
            s->socket_kept = false;
        }
        return 0;
    }
    const int rc = hs_input(ssnp, msg, static_cast<size_t>(n));
    if (rc == -1 && !frm_client.end_on_bad_input) {
        drop_connection(ssnp, kWhyBadPacket);
        return 0;
    }
    return rc;
}

// The bytes of one read, joined to the packet a previous read cut: each whole
// packet goes to the router; what is left of a packet waits in the watched
// session's buffer, which holds the largest packet there is.
int hs_input(ssn_t* ssnp, uint8_t* msg, size_t char_count) {
    int result = 0;
    uint8_t* p = msg;
    size_t left = char_count;
    dropped_fd = -1;
    uint8_t* frag = ssnp->hs_fragment;
    // Moves bytes of this read behind the kept ones until `upto` are kept;
    // false (the count saved, with `text`) while fewer are there.
    auto fill = [&](size_t upto, const char* text) {
        const size_t take = std::min(upto - std::min<size_t>(upto, ssnp->hs_fragment_len), left);
        std::memcpy(frag + ssnp->hs_fragment_len, p, take);
        ssnp->hs_fragment_len = static_cast<uint16_t>(ssnp->hs_fragment_len + take);
        p += take;
        left -= take;
        if (ssnp->hs_fragment_len >= upto) return true;
        DBG(text, static_cast<int>(ssnp->hs_fragment_len));
        return false;
    };
    if (ssnp->hs_fragment_len > 0) {
        if (!fill(HS_HEADER_SIZE, kSavingHeaderFragment)) return result;
        if (bad_header(frag)) {
            ssnp->hs_fragment_len = 0;
            return -1;
        }
        HsHeader h = decode_hs_header(frag);
        if (!fill(HS_HEADER_SIZE + h.length, kSavingFragment)) return result;
        ssnp->hs_fragment_len = 0;
        result = route_hs_message(ssnp, &h, frag + HS_HEADER_SIZE);
        if (dropped_fd == ssnp->f_desc) return result;
    }
    while (left >= HS_HEADER_SIZE) {
        if (bad_header(p)) return -1;
        HsHeader h = decode_hs_header(p);
        const size_t need = HS_HEADER_SIZE + h.length;
        if (left < need) break;
        result = route_hs_message(ssnp, &h, p + HS_HEADER_SIZE);
        if (dropped_fd == ssnp->f_desc) return result;
        p += need;
        left -= need;
    }
    // What is left of this read starts a packet (the buffer is empty here).
    if (left > 0) {
        std::memcpy(frag, p, left);
        ssnp->hs_fragment_len = static_cast<uint16_t>(left);
        DBG(left >= HS_HEADER_SIZE ? kSavingFragment : kSavingHeaderFragment,
            static_cast<int>(left));
    }
    return result;
}

timeval deadline_after(timeval now) {
    timeval d = now;
    d.tv_usec += RESPONSE_TIMEOUT_USEC;
    if (d.tv_usec >= 1000000) {
        d.tv_usec -= 1000000;
        d.tv_sec += 4;
    } else {
        d.tv_sec += 3;
    }
    return d;
}

timeval monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return {ts.tv_sec, ts.tv_nsec / 1000};
}

void set_deadline(ssn_t* ssnp) { ssnp->response_timeout = deadline_after(monotonic_now()); }

int tick(ssn_t* ssnp, timeval now) {
    if (!timercmp(&now, &ssnp->response_timeout, <)) {
        const ResponseStates was = ssnp->response_state;
        const uint8_t cmd = ssnp->bpc_cmd_sent;
        DBG(kTimeout, ssnp->session_number, response_state_name(was));
        ssnp->response_timeout = {0, 0};
        ssnp->response_state = NO_RESPONSE_PENDING;
        ++ssnp->timeout_count;
        const bool broken = ssnp->timeout_count > 3;
        if (broken) {
            printf(kTooManyTimeouts, ssnp->host_and_port, static_cast<int>(ssnp->cage));
            ssnp->session_state = INACTIVE;
            // The connection's own session stands for the first BPA of the
            // list: its break is that BPA's, and the other BPAs' answers and
            // events still come on the connection.
            if (ssnp->session_type == SWITCH_SOCKET) ssnp->socket_kept = true;
        } else if (master) {
            printf(kCancelling, ssnp->host_and_port, static_cast<int>(ssnp->cage),
                   response_state_name(was));
        }
        if (frm_client.request_expired != nullptr) frm_client.request_expired(ssnp, was, cmd);
        if (!broken && ssnp->xmit_q.anchor != nullptr)
            send_bpc(ssnp, nullptr, nullptr, 0, USER);
        else if (!broken && close_on_last_response)
            // The command input has ended and this was the session's last
            // request: as after its last answer.
            close_quiet_sockets();
        if (was == REGISTRATION_PENDING || was == HS_QUERY_PENDING) {
            // The connection's start ends here: a daemon that reconnects
            // starts it again, a tool goes on with its command input.
            if (frm_client.reconnect != nullptr)
                drop_connection(
                    ssnp, was == REGISTRATION_PENDING ? kWhyRegistrationExpired : kWhyQueryExpired);
            release_stdin();
        }
        ssn_t* sock = ssnp->socket_ssnp;
        if (was == BPC_PASSTHROUGH_PENDING && sock != nullptr && sock->responses_expected > 0) {
            DBG(kInternalTimeout, sock->responses_expected);
            if (--sock->responses_expected == 0) {
                if (sock->barrier_sync_callback == nullptr) {
                    printf("%s", kNoBarrier);
                    fatal_exit();
                }
                sock->barrier_sync_callback(sock);
            }
        }
        // A scan in progress hears of its deadline only once it has passed.
        if (ssnp->scan_callback != nullptr) ssnp->scan_callback(ssnp, nullptr, 0, 1);
    }
    return 0;
}

ssn_t* find_session(int f_desc, uint32_t vport, uint32_t cage) {
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if (s->session_state != INACTIVE && s->f_desc == f_desc && s->vport == vport &&
            s->cage == cage)
            return s;
    }
    printf(kSessionNotFound, static_cast<int>(cage), vport);
    if (frm_client.end_on_bad_input) fatal_exit();
    DBG(kSessionNotFound, static_cast<int>(cage), vport);
    return nullptr;
}

ssn_t* find_session_soft(int f_desc, uint32_t vport, uint32_t cage) {
    int expected = 0;
    // A BPA that went down and came up again has a new session: its events
    // go there, where its answers are matched, not to the retired one.
    ssn_t* retired = nullptr;
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if (s->f_desc == f_desc && s->vport == vport && s->cage == cage) {
            if (s->session_state != INACTIVE) return s;
            if (retired == nullptr) retired = s;
        }
        expected += s->responses_expected;
    }
    if (retired != nullptr) return retired;
    // While internal requests are outstanding a miss is silent.
    if (expected == 0) {
        printf(kSessionNotFound, static_cast<int>(cage), vport);
        DBG(kSessionNotFound, static_cast<int>(cage), vport);
    }
    return nullptr;
}

void close_quiet_sockets() {
    // A DCA session is quiet only when its BPA, which carries its requests,
    // has none pending or waiting: an answer to a request still in the
    // queue would otherwise find no session and end the program.
    auto busy = [](const ssn_t* s) {
        return s->response_state != NO_RESPONSE_PENDING || s->xmit_q.anchor != nullptr;
    };
    auto carrier = [](const ssn_t* s) { return s->bpa_ssnp != nullptr ? s->bpa_ssnp : s; };
    // Nor is a BPA whose DCA still waits (a scan waiting for its deadline).
    auto dca_busy = [&](const ssn_t* bpa) {
        for (int k = 0; k < open_session_count; ++k)
            if (open_session[k] != bpa && carrier(open_session[k]) == bpa &&
                open_session[k]->session_state != INACTIVE && busy(open_session[k]))
                return true;
        return false;
    };
    // Nor is the connection's own session while a session it carries the
    // answers of still waits: it is what keeps the connection read.
    auto connection_busy = [&](const ssn_t* sock) {
        if (sock->session_type != SWITCH_SOCKET) return false;
        for (int k = 0; k < open_session_count; ++k)
            if (open_session[k] != sock && open_session[k]->f_desc == sock->f_desc &&
                open_session[k]->session_state != INACTIVE && busy(open_session[k]))
                return true;
        return false;
    };
    for (int i = 0; i < open_session_count; ++i) {
        ssn_t* s = open_session[i];
        if ((s->session_state == ACTIVE || s->session_state == AVAILABLE || s->socket_kept) &&
            !busy(s) && !busy(carrier(s)) && !dca_busy(s) && !connection_busy(s))
            delete_session(s);
    }
}

void drop_connection(ssn_t* ssnp, const char* why) {
    const int fd = ssnp->f_desc;
    DBG(kDroppingConnection, ssnp->host_and_port, why);
    for (ssn_t* s = session_chain; s != nullptr; s = s->chain) {
        if (s->f_desc != fd) continue;
        s->session_state = INACTIVE;
        s->socket_kept = false;
        s->hs_fragment_len = 0;
    }
    dropped_fd = fd;
}

void release_connection(int f_desc) {
    // The table keeps the sessions of other connections, in order.
    int kept = 0;
    for (int i = 0; i < open_session_count; ++i) {
        if (open_session[i]->f_desc == f_desc) continue;
        open_session[kept] = open_session[i];
        open_session[kept]->session_number = kept;
        ++kept;
    }
    open_session_count = kept;
    for (ssn_t** link = &session_chain; *link != nullptr;) {
        ssn_t* s = *link;
        if (s->f_desc != f_desc) {
            link = &s->chain;
            continue;
        }
        *link = s->chain;
        if (frm_client.session_freed != nullptr) frm_client.session_freed(s);
        init_msg_queue(&s->xmit_q);
        delete s;
    }
    close(f_desc);
    if (connections_made > 0) --connections_made;
    master = 0;
}
