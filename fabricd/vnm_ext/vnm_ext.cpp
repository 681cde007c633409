#include "vnm_ext.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ext_texts.h"
#include "ext_trace.h"
#include "fabricmap/devicedb.h"
#include "qv/nodelay.h"
#include "qv/timescale.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"

namespace t = ext_text;

namespace {

// How many requests one connection may have served in one pass, so that a
// client that keeps sending cannot hold the loop.
constexpr int REQUESTS_PER_PASS = 16;
constexpr int ACCEPTS_PER_PASS = 64;
// Answers one connection may have still to come (power, LEDs, tests, the
// power environment): past this no more of its requests is read until
// some have come, so that one client cannot flood the hardware server and
// the daemon's queues.  A client waits for each answer before it asks
// again; 16 leave room for one that does not.
constexpr int ANSWERS_WAITING_MAX = 16;
// The longest wait for the sockets, and while a request is held.
constexpr long long WAIT_MS = 500;
constexpr long long HELD_WAIT_MS = 20;
// Answer bytes a connection may leave untaken: far above the largest answer
// (no request is read while any wait), so only a client that sends many
// requests answered later and reads none of them reaches it.
constexpr size_t OUT_MAX = 1 << 20;

// The time a connection may take for a request, in seconds: the setting
// when it is a positive number, else 30.
double idle_seconds() {
    if (const char* v = std::getenv(t::IDLE_ENV); v != nullptr && *v != '\0') {
        char* end = nullptr;
        double s = std::strtod(v, &end);
        if (end != v && *end == '\0' && s > 0 && s < 1e6) return s;
    }
    return 30;
}

// Bits of the five power environment readings.
constexpr unsigned ENV_CURRENT_2 = 1, ENV_CURRENT_1 = 2, ENV_VOLTS_2 = 4, ENV_VOLTS_1 = 8,
                   ENV_ENVIRONMENTAL = 16, ENV_ALL = 31;

}  // namespace

VnmExt::VnmExt() : ext_server(*this), idle_limit(qv::scaled_seconds(idle_seconds())) {
    io_watch.setTimeout(500);
    ::gethostname(host_name_svc, 255);
}

VnmExt::~VnmExt() {
    stop_package_run();
    if (waiting.fd >= 0) ::close(waiting.fd);
    for (int fd : package_wake)
        if (fd >= 0) ::close(fd);
}

int VnmExt::startServer() {
    const char* f = "VnmExt::startServer";
    int fd = server_socket.openSocket(PORT_NUMBER);
    if (fd < 0) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::OPEN_FAILED, f, errno);
        return 1;
    }
    server_fd = fd;
    io_watch.addReadFd(server_fd);
    // Without it a run's end is seen at the next pass, within the wait.
    if (::pipe2(package_wake, O_CLOEXEC | O_NONBLOCK) == 0) io_watch.addReadFd(package_wake[0]);
    PktLib pkt_ext(EXT_MSGQ);
    for (;;) {
        // A client waiting for a slot takes the first one free.
        admit_waiting();
        // A request waiting for the database is checked again in time.
        // Descriptors other tasks held may have been given back.
        if (accept_paused && std::chrono::steady_clock::now() - accept_paused_at >=
                                 std::chrono::milliseconds(WAIT_MS))
            resume_accepting();
        // A held request is looked at again soon: its room comes from
        // other tasks, which tell nothing.
        const long long wait_ms = release_held() ? HELD_WAIT_MS : WAIT_MS;
        io_watch.setTimeout(int(std::min<long long>(wait_ms, check_database().count())));
        int rc = io_watch.doSelect();
        if (rc == -1) {
            if (errno == EINTR) continue;
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::SELECT_FAILED, f, errno);
            std::perror(t::SELECT_PERROR);
            return 1;
        }
        if (package_ended.load()) package_run_ended();
        if (rc > 0) {
            // The whole backlog at once: one client per pass would leave a
            // burst of clients waiting on the listen queue for many passes.
            if (io_watch.isReadFdSet(server_fd))
                for (int i = 0; i < ACCEPTS_PER_PASS && acceptNewConnection() == 0; ++i) {
                }
            for (auto it = connection_list.begin(); it != connection_list.end();) {
                auto cur = it++;
                bool drop = cur->closing;
                if (!drop && !cur->out.empty()) {
                    if (io_watch.isWriteFdSet(cur->fd)) flush(*cur);
                    drop = cur->closing;
                } else if (!drop && io_watch.isReadFdSet(cur->fd)) {
                    drop = serve(*cur) == -1;
                } else if (!drop && io_watch.isErrorSet(cur->fd)) {
                    ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::POLL_ERROR, f, cur->fd);
                    drop = true;
                }
                if (drop) close_connection(cur);
            }
        }
        // Every message waiting on the queue, so that a backlog drains in
        // one pass rather than one answer per wait.
        for (;;) {
            MSG* m = nullptr;
            timeval wait = {0, 50};
            if (pkt_ext.GetMsg(m, &wait) != 0 || m == nullptr) break;
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::GOT_MESSAGE, f, int(m->hw.msgtype),
                      m->msgtypestr(), m->GetRet());
            bool exit = answer(m);
            delete m;
            if (exit) return 0;
        }
        // Answers that failed to reach their client close it.
        for (auto it = connection_list.begin(); it != connection_list.end();) {
            auto cur = it++;
            if (cur->closing) close_connection(cur);
        }
        close_idle();
    }
}

void VnmExt::restart_clock(ConnectionRecord& c) {
    c.last_active = std::chrono::steady_clock::now();
    if (c.waiting_answers == 0) c.deadline = c.last_active + idle_limit;
}

void VnmExt::answered(ConnectionRecord& c) {
    if (c.waiting_answers > 0) --c.waiting_answers;
    restart_clock(c);
    update_watch(c);
}

bool VnmExt::takes_requests(const ConnectionRecord& c) {
    return c.out.empty() && c.db_checks == 0 && !c.package_asked && !c.held &&
           c.waiting_answers < ANSWERS_WAITING_MAX;
}

void VnmExt::ask_package(ConnectionRecord& c, const uint8_t* head) {
    PackageAsk& a = package_asks.emplace_back();
    a.fd = c.fd;
    a.serial = c.serial;
    std::memcpy(a.head, head, sizeof a.head);
    c.package_asked = true;
    expect_answer(c);
    if (!package_thread.joinable()) start_package_run();
}

void VnmExt::start_package_run() {
    package_served.swap(package_asks);
    package_asks.clear();
    package_ended = false;
    package_thread = std::thread([this] {
        package_result = ExtServer::package_name(package_pid, package_stop);
        package_ended = true;
        const char b = 1;
        if (package_wake[1] >= 0) (void)!::write(package_wake[1], &b, 1);
    });
}

void VnmExt::package_run_ended() {
    // After the join the thread's byte is in the pipe: one left there
    // would wake every later wait at once.
    package_thread.join();
    char drain[16];
    while (package_wake[0] >= 0 && ::read(package_wake[0], drain, sizeof drain) > 0) {
    }
    package_ended = false;
    ExtServer::trace_package_run(package_result);
    for (const PackageAsk& a : package_served) {
        ConnectionRecord* c = find(a.fd, a.serial);
        if (c == nullptr) continue;
        c->package_asked = false;
        answered(*c);
        ExtRequest r{};
        r.conn = c;
        std::memcpy(r.head, a.head, sizeof r.head);
        ext_server.answer_package(r, package_result.name);
    }
    package_served.clear();
    if (!package_asks.empty()) start_package_run();
}

void VnmExt::stop_package_run() {
    package_stop = true;
    if (const pid_t pid = package_pid.load(); pid > 0) ::kill(-pid, SIGKILL);
    if (package_thread.joinable()) package_thread.join();
}

void VnmExt::update_watch(ConnectionRecord& c) {
    io_watch.setEvents(c.fd, !c.out.empty() ? POLLOUT : takes_requests(c) ? POLLIN : 0);
}

void VnmExt::close_idle() {
    const char* f = "VnmExt::startServer";
    const auto now = std::chrono::steady_clock::now();
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit).count());
    for (auto it = connection_list.begin(); it != connection_list.end();) {
        auto cur = it++;
        if (!cur->out.empty() && now >= cur->out_deadline) {
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::WRITE_STALLED, f,
                      int(ExtServer::write_limit().count()), cur->fd);
            close_connection(cur);
        } else if (cur->out.empty() && cur->db_checks == 0 && !cur->held &&
                   cur->waiting_answers == 0 && now >= cur->deadline) {
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::IDLE_CLOSED, f, cur->fd, ms);
            close_connection(cur);
        }
    }
}

void VnmExt::pause_accepting() {
    accept_paused = true;
    accept_paused_at = std::chrono::steady_clock::now();
    io_watch.setEvents(server_fd, 0);
}

void VnmExt::resume_accepting() {
    // A client that waits for a slot goes before those of the listen queue.
    if (!accept_paused || waiting.fd >= 0) return;
    accept_paused = false;
    io_watch.setEvents(server_fd, POLLIN);
}

void VnmExt::close_connection(std::list<ConnectionRecord>::iterator it) {
    const char* f = "VnmExt::startServer";
    ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::SOCKET_CLOSED, f);
    io_watch.removeReadFd(it->fd);
    ::close(it->fd);
    resume_accepting();
    for (auto e = power_env.begin(); e != power_env.end();) {
        auto cur = e++;
        if (std::get<0>(cur->first) == it->fd && std::get<1>(cur->first) == it->serial)
            power_env.erase(cur);
    }
    connection_list.erase(it);
}

namespace {

// Bytes a client has sent that the daemon has not read yet: a connection
// taken in this pass (the client that waited for a slot, or one of a burst)
// has not been read at all, and its request may be there already.
bool has_unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

bool VnmExt::make_room() {
    const char* f = "VnmExt::acceptNewConnection";
    auto victim = connection_list.end();
    for (auto it = connection_list.begin(); it != connection_list.end(); ++it)
        if (!it->closing && !it->requested && it->waiting_answers == 0 && !has_unread(it->fd) &&
            (victim == connection_list.end() || it->serial < victim->serial))
            victim = it;
    const char* why = t::ROOM_NO_REQUEST;
    if (victim == connection_list.end()) {
        // Every one has been served: the longest idle of the address that
        // holds the most connections.
        std::map<uint32_t, int> held;
        for (const ConnectionRecord& c : connection_list) ++held[c.peer_ip];
        int most = 0;
        for (auto it = connection_list.begin(); it != connection_list.end(); ++it) {
            if (it->closing || it->waiting_answers != 0 || it->db_checks != 0 || it->held ||
                !it->reader.idle() || has_unread(it->fd))
                continue;
            const int n = held[it->peer_ip];
            if (victim == connection_list.end() || n > most ||
                (n == most && it->last_active < victim->last_active)) {
                victim = it;
                most = n;
            }
        }
        why = t::ROOM_IDLE;
    }
    if (victim == connection_list.end()) return false;
    ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::MADE_ROOM, f, victim->fd, int(victim->serial), why);
    close_connection(victim);
    return true;
}

int VnmExt::within_watch(int fd) {
    if (fd < IoWatch::MAX_FDS) return fd;
    // A slot may be free already (a connection has gone since), else one
    // is freed; the lowest free number takes the socket.
    for (bool freed = false;; freed = true) {
        const int low = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (low >= 0 && low < IoWatch::MAX_FDS) {
            ::close(fd);
            return low;
        }
        if (low >= 0) ::close(low);
        if (freed || !make_room()) return -1;
    }
}

void VnmExt::admit(int fd, uint32_t peer_ip, bool local) {
    qv::no_delay(fd);  // each answer goes out as it is written
    io_watch.addReadFd(fd);
    ConnectionRecord& c = connection_list.emplace_back();
    c.fd = fd;
    c.serial = ++next_serial;
    c.peer_ip = peer_ip;
    c.local = local;
    restart_clock(c);
}

void VnmExt::admit_waiting() {
    if (waiting.fd < 0) return;
    const int fd = within_watch(waiting.fd);
    if (fd < 0) return;
    waiting.fd = -1;
    admit(fd, waiting.peer_ip, waiting.local);
    resume_accepting();
}

int VnmExt::acceptNewConnection() {
    const char* f = "VnmExt::acceptNewConnection";
    int fd = ::accept4(server_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        const int e = errno;
        // The accept takes a descriptor before it looks for a client: out
        // of them it fails whether or not one waits, and the connection
        // just taken with the last one is no reason to close another.
        pollfd p{server_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return 1;
        // Out of descriptors: one connection goes, and the client is taken.
        if (make_room()) {
            fd = ::accept4(server_fd, nullptr, nullptr, SOCK_CLOEXEC);
        } else {
            // None may go: the client waits in the listen queue until one
            // has gone (or a while has passed), rather than the accept
            // failing again at once, pass after pass.
            pause_accepting();
            errno = e;
        }
    }
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;  // none left
    if (fd < 0) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::ACCEPT_FAILED, f, errno);
        return -1;
    }
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::ACCEPT_FCNTL, f, errno);
        ::close(fd);
        return -1;
    }
    uint32_t peer_ip = 0;
    bool local = false;
    if (!isConnectionAllowed(fd, &peer_ip, &local)) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::REMOTE_REFUSED, f);
        ::close(fd);
        return 0;
    }
    // A socket the watch set cannot hold would never be read: with no
    // slot to be had now, the client waits for one and the next clients
    // wait in the listen queue.
    const int watched = within_watch(fd);
    if (watched < 0) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::FD_WAITS, f, fd);
        waiting = {fd, peer_ip, local};
        pause_accepting();
        return 1;
    }
    admit(watched, peer_ip, local);
    return 0;
}

bool VnmExt::isConnectionAllowed(int fd, uint32_t* peer_ip, bool* is_local) {
    const char* f = "VnmExt::isConnectionAllowed";
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
    if (rc != 0) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::SOCKNAME_FAILED, f, rc, errno);
        return false;
    }
    rc = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
    if (rc != 0) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::PEERNAME_FAILED, f, rc, errno);
        return false;
    }
    if (peer_ip != nullptr) *peer_ip = peer.sin_addr.s_addr;
    if (peer.sin_addr.s_addr == local.sin_addr.s_addr) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::LOCAL_CLIENT, f);
        if (is_local != nullptr) *is_local = true;
        return true;
    }
    if (!registered(peer.sin_addr.s_addr)) return false;
    ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::ALLOWED, f);
    return true;
}

bool VnmExt::registered(uint32_t peer_ip) {
    std::vector<HsRegisterItem> reg;
    VNM_Glob::GetHsRegLst(reg);
    const uint32_t ip = ntohl(peer_ip);
    for (const HsRegisterItem& r : reg)
        if (r.ip == ip) return true;
    return false;
}

ConnectionRecord* VnmExt::find(int fd, uint32_t serial) {
    for (ConnectionRecord& c : connection_list)
        if (c.fd == fd && c.serial == serial && !c.closing) return &c;
    return nullptr;
}

int VnmExt::serve(ConnectionRecord& c) {
    const char* f = c.reader.in_header() || c.reader.idle() ? "VnmExt::processHeader"
                                                            : "VnmExt::processPayload";
    if (!takes_requests(c)) return 0;
    for (int served = 0; served < REQUESTS_PER_PASS && !c.closing;) {
        bool header = c.reader.in_header() || c.reader.idle();
        uint8_t* d = c.reader.dest();
        size_t want = c.reader.want();
        int n = want == 0 ? 0 : ExtServer::readn(c.fd, d, int(want));
        if (want != 0 && n == 0) {
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::PEER_CLOSED, f);
            return -1;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::EAGAIN_TEXT, f);
                return 0;
            }
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, header ? t::IO_ERROR : t::PAYLOAD_IO_ERROR, f,
                      errno);
            return -1;
        }
        if (header)
            ext_trace("VnmExt::processHeader", t::SRC_VNM_EXT, __LINE__, t::HEADER_TYPE,
                      "VnmExt::processHeader", int(c.reader.msgtype()),
                      int(c.reader.declared_length()));
        ext::RequestReader::Step s = c.reader.advance(size_t(n));
        if (s == ext::RequestReader::Step::Oversize) {
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::OVERSIZE, f, int(c.reader.msgtype()),
                      int(c.reader.declared_length()), int(ext::MAX_PAYLOAD));
            return -1;
        }
        if (s != ext::RequestReader::Step::Complete) continue;
        // A console the hardware server no longer lists has lost its
        // admission: it may not go on powering or testing boards through a
        // connection it opened while listed.
        if (!c.local && !registered(c.peer_ip)) {
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::NO_LONGER_LISTED, f);
            return -1;
        }
        ++served;
        c.requested = true;
        // Not ready yet: the request waits (the first of its checks made)
        // while the server goes on with the others.
        if (ExtServer::needs_database(c.reader.msgtype()) && !DeviceDB::DBready()) {
            c.db_checks = 1;
            c.db_check = std::chrono::steady_clock::now() + ExtServer::database_wait();
            update_watch(c);
            break;
        }
        // At the bound of messages waiting for other tasks: the request
        // waits here until there is room.
        if (!ExtServer::room_to_hand_off(c)) {
            c.held = true;
            update_watch(c);
            break;
        }
        run_request(c);
        // The rest waits until the client has taken its answer, or until
        // some of those still to come have come.
        if (!takes_requests(c)) {
            update_watch(c);
            break;
        }
    }
    return 0;
}

void VnmExt::run_request(ConnectionRecord& c) {
    ExtRequest r{};
    r.conn = &c;
    std::memcpy(r.head, c.reader.head_bytes(), ext::HEAD_SIZE);
    r.h = ext::Head::decode(r.head);
    r.payload = c.reader.payload();
    r.length = c.reader.payload_size();
    ext_trace("VnmExt::processMsg", t::SRC_VNM_EXT, __LINE__, t::MSG_TYPE, "VnmExt::processMsg",
              int(r.h.hw.msgtype));
    ext_server.dispatch(r);
    restart_clock(c);
}

std::chrono::milliseconds VnmExt::check_database() {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::milliseconds(WAIT_MS);
    for (ConnectionRecord& c : connection_list) {
        if (c.db_checks == 0 || c.closing) continue;
        if (now >= c.db_check) {
            // Ready, or the last check has failed: the handler answers.
            if (DeviceDB::DBready() || c.db_checks >= ExtServer::MAX_RETRY_COUNT) {
                c.db_checks = 0;
                run_request(c);
                update_watch(c);
                continue;
            }
            ++c.db_checks;
            c.db_check += ExtServer::database_wait();
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.db_check - now);
        next = std::min(next, std::max(left, std::chrono::milliseconds(0)));
    }
    return next;
}

bool VnmExt::release_held() {
    bool waiting = false;
    for (ConnectionRecord& c : connection_list) {
        if (!c.held || c.closing) continue;
        if (!ExtServer::room_to_hand_off(c)) {
            waiting = true;
            continue;
        }
        c.held = false;
        run_request(c);
        update_watch(c);
    }
    return waiting;
}

bool VnmExt::put(ConnectionRecord& c, const void* buf, size_t n) {
    if (c.closing) return false;
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    if (c.out.empty()) {
        const int w = ExtServer::write_some(c.fd, p, int(n));
        if (w < 0) {
            c.closing = true;
            return false;
        }
        done = size_t(w);
    }
    if (done == n) return true;
    if (c.out.size() + (n - done) > OUT_MAX) {
        ext_trace("VnmExt::put", t::SRC_VNM_EXT, __LINE__, t::OUT_TOO_MUCH, "VnmExt::put", c.fd,
                  int(OUT_MAX));
        c.closing = true;
        return false;
    }
    if (c.out.empty()) c.out_deadline = std::chrono::steady_clock::now() + ExtServer::write_limit();
    c.out.insert(c.out.end(), p + done, p + n);
    update_watch(c);
    return true;
}

void VnmExt::flush(ConnectionRecord& c) {
    const int w = ExtServer::write_some(c.fd, c.out.data(), int(c.out.size()));
    if (w < 0) {
        c.closing = true;
        return;
    }
    if (w == 0) return;
    c.out.erase(c.out.begin(), c.out.begin() + w);
    c.out_deadline = std::chrono::steady_clock::now() + ExtServer::write_limit();
    if (!c.out.empty()) return;
    // Its next request may come now: its time for it starts here.
    restart_clock(c);
    update_watch(c);
}

bool VnmExt::write_to(ConnectionRecord& c, const void* buf, size_t n, MSG* m, const char* part) {
    if (put(c, buf, n)) return true;
    ext_trace("VnmExt::startServer", t::SRC_VNM_EXT, __LINE__, t::WROTE_ERROR,
              "VnmExt::startServer", int(m->hw.msgtype), part);
    c.closing = true;
    return false;
}

namespace {

// The DCA status word as the hardware sent it (most significant first).
void dca_status(MSG* m, uint8_t out[4]) {
    std::memset(out, 0, 4);
    if (auto* d = dynamic_cast<DCA_MSG*>(m)) {
        out[0] = d->dca.status3;
        out[1] = d->dca.status2;
        out[2] = d->dca.status1;
        out[3] = d->dca.status0;
    }
}

}  // namespace

bool VnmExt::answer(MSG* m) {
    const char* f = "VnmExt::startServer";
    uint8_t type = m->hw.msgtype;
    if (type == VN_VNMEXIT) {
        VNM_Glob::Log(t::LOG_EXIT);
        if (ConnectionRecord* c = find(exit_fd, exit_serial)) {
            uint8_t head[ext::HEAD_SIZE];
            m->hw.length = 4;
            m->returncode = 0;
            m->encode_head(head);
            uint8_t word[4] = {};
            // The loop ends here: what the requester has not taken yet goes
            // now, within the write limit.
            if (write_to(*c, head, sizeof head, m, "header") &&
                write_to(*c, word, 4, m, "return code") && !c->out.empty() &&
                ExtServer::writen(c->fd, c->out.data(), int(c->out.size())) < 0)
                ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::WROTE_ERROR, f, int(m->hw.msgtype),
                          "return code");
        }
        return true;
    }
    bool later = type == BPA_READVOLTAGECURRENT || type == BPA_READVOLTAGEVOLTS ||
                 type == BPA_GETENVIRONMENTAL || type == BPA_POWEROFFBOUNDRY ||
                 type == BPA_POWERONBOUNDRY ||
                 (type >= DCA_ATTNSUPPORT && type <= DCA_LEDGETSTATE) ||
                 (type >= EXT_LINK_TEST && type <= EXT_CANCEL_WRAP);
    if (!later) {
        VNM_Glob::Log(std::string(t::LOG_GOT) + m->msgtypestr());
        return false;
    }
    // The board is off whether or not its requester is still there to
    // hear it: the tables follow the hardware first.
    if (type == BPA_POWEROFFBOUNDRY) {
        if (m->GetRet() != 0) {
            ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::BAD_POWEROFF, f);
        } else {
            DeviceDB db;
            int frame = int(m->hw.loc.frame), cage = int(m->hw.loc.uid);
            int s = db.setStatuses(frame, cage, POWERED_OFF);
            if (s != 0)
                ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::BAD_SETSTATUSES, f, s, frame, cage);
        }
    }
    ConnectionRecord* c = find(m->clientfd, uint32_t(m->user1));
    if (c == nullptr) {
        ext_trace(f, t::SRC_VNM_EXT, __LINE__, t::STALE_ANSWER, f, int(type), int(m->clientfd),
                  int(m->user1));
        return false;
    }
    if (type == BPA_READVOLTAGECURRENT || type == BPA_READVOLTAGEVOLTS ||
        type == BPA_GETENVIRONMENTAL) {
        power_reading(m, *c);
        return false;
    }
    answered(*c);
    uint16_t length = 4;
    if (type == DCA_ATTNSUPPORT || type == DCA_ATTNLIST || type == DCA_LEDSUPPORT) length = 8;
    if (type == DCA_ATTNSETSTATE || type == DCA_ATTNGETSTATE || type == DCA_LEDSETSTATE ||
        type == DCA_LEDGETSTATE)
        length = 9;
    if (type == DCA_LEDLIST) length = 4 + 4 + ext::LED_LIST_SIZE;
    m->hw.length = length;
    uint8_t head[ext::HEAD_SIZE];
    m->encode_head(head);
    uint8_t rc[4];
    put_le32(rc, uint32_t(m->returncode));
    if (!write_to(*c, head, sizeof head, m, "header")) return false;
    if (!write_to(*c, rc, 4, m, "return code")) return false;
    if (length >= 8) {
        uint8_t st[4];
        dca_status(m, st);
        if (!write_to(*c, st, 4, m, "status")) return false;
    }
    if (length == 9) {
        uint8_t state = 0;
        if (auto* a = dynamic_cast<AttnState_MSG*>(m)) state = a->state;
        if (auto* l = dynamic_cast<LedState_MSG*>(m)) state = l->state;
        write_to(*c, &state, 1, m, "state");
    }
    if (type == DCA_LEDLIST) {
        uint8_t names[ext::LED_LIST_SIZE] = {};
        if (auto* l = dynamic_cast<LedList_MSG*>(m))
            std::memcpy(names, l->locations.data(),
                        l->locations.size() < sizeof names ? l->locations.size() : sizeof names);
        write_to(*c, names, sizeof names, m, "locations");
    }
    return false;
}

void VnmExt::power_reading(MSG* m, ConnectionRecord& c) {
    auto* b = dynamic_cast<BPA_MSG*>(m);
    if (b == nullptr) return;
    uint8_t type = m->hw.msgtype;
    size_t at = 0, n = 4;
    unsigned bit = 0;
    if (type == BPA_READVOLTAGECURRENT && m->hw.user1 == 2) bit = ENV_CURRENT_2, at = 0;
    if (type == BPA_READVOLTAGECURRENT && m->hw.user1 == 1) bit = ENV_CURRENT_1, at = 4;
    if (type == BPA_READVOLTAGEVOLTS && m->hw.user1 == 2) bit = ENV_VOLTS_2, at = 8;
    if (type == BPA_READVOLTAGEVOLTS && m->hw.user1 == 1) bit = ENV_VOLTS_1, at = 12;
    if (type == BPA_GETENVIRONMENTAL) bit = ENV_ENVIRONMENTAL, at = 16, n = 6;
    if (bit == 0) return;
    EnvKey key{c.fd, c.serial, uint32_t(m->hw.loc.frame) << 8 | m->hw.loc.uid};
    PowerEnv& env = power_env[key];
    // A failed reading counts as read, with zeros: its packet holds no
    // reading, only what the request sent.
    if (m->GetRet() == 0)
        std::memcpy(env.bytes + at, b->bpa.b, n);
    else
        std::memset(env.bytes + at, 0, n);
    env.got |= bit;
    if (env.got != ENV_ALL) return;
    PowerEnv done = env;
    power_env.erase(key);
    answered(c);
    m->hw.length = ext::POWER_ENV_SIZE;
    uint8_t head[ext::HEAD_SIZE];
    m->encode_head(head);
    if (write_to(c, head, sizeof head, m, "header"))
        write_to(c, done.bytes, sizeof done.bytes, m, "data");
}
