/*
 * Runs a hub for a command-group protocol: run() polls the listeners and gives an accepted client
 * a thread in serve(), which reads a message, records it, checks it and passes its commands to
 * answer(). Answers come from scenario scripts, the handshake or the model, collect in the
 * session's pending list and leave through send_pending() and send_units(), where faults are
 * applied. Control connections have their own threads, which inspect sessions, alter them or push
 * to them. Where locks nest, the order is model_mu_, write_mu, mu_; write_mu covers a session's
 * output and the closing of its descriptor.
 */
#include "hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "model.h"
#include "qv/coding.h"
#include "qv/nodelay.h"

namespace fakehub {

namespace {

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that could end the whole process, so false is how
// callers learn that the connection is gone.
bool write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// True only once all n bytes are in. End of stream is a failure even after some bytes have
// arrived, so a message cut off half way is not handed on.
bool read_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t x : b) s += d[x >> 4], s += d[x & 15];
    return s;
}

bool unhex(const std::string& s, Bytes& b) {
    if (s.size() % 2 != 0) return false;
    b.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char* end = nullptr;
        const std::string two = s.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        if (*end != '\0') return false;
        b.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Wraps from 0xFFFFFFFF to 1, so 0 is never produced as a successor.
uint32_t next_seq(uint32_t s) { return s == 0xFFFFFFFF ? 1 : s + 1; }

// Signature block: marker (0xFF, length high, length low, end byte) and as
// many filler bytes; the real signatures come with the handshake.
void signature_block(Bytes& out, uint32_t len, uint8_t end, uint8_t seed) {
    // The length takes two bytes, high one first, so len must stay below 65536: 4097 (0x1001) goes
    // out as 0x10 0x01. The filler counts up from the seed modulo 256.
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(end);
    for (uint32_t i = 0; i < len; ++i) out.push_back(static_cast<uint8_t>(seed + i));
}

void signature_block(Bytes& out, const uint8_t* sig, uint32_t len, uint8_t end) {
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    out.push_back(end);
    out.insert(out.end(), sig, sig + len);
}

// Handshake command codes.
constexpr uint32_t kStartSession = 1, kAuthenticate = 2, kNegotiate = 44, kReconcile = 45,
                   kSessionInfo = 46, kProtection = 0x1000037;

// These codes bypass the admission table, and handshake() answers them when the scenario has the
// handshake on and no block of its own for the code.
bool is_handshake(uint32_t code) {
    return code == kStartSession || code == kAuthenticate || code == kNegotiate ||
           code == kReconcile || code == kSessionInfo || code == kProtection;
}

// The command codes a hub admits, with the protocol versions they exist in
// (bit 0 version 16 ... bit 3 version 19).
struct Admitted {
    uint32_t code;
    // 0xF stands for versions 16 to 19, 0xE for 17 to 19 and 0x1 for 16 alone.
    uint8_t versions;
};
constexpr Admitted kAdmitted[] = {
    {0x48000003, 0xF}, {0x40000004, 0xF}, {0x44000005, 0xF}, {0x10000008, 0xF}, {0x00000009, 0xF},
    {0x8800000A, 0xF}, {0x0800000B, 0xF}, {0x8000000C, 0xF}, {0x0000000D, 0xF}, {0x0400000E, 0xF},
    {0x0400000F, 0xF}, {0x00000010, 0xF}, {0x00000011, 0xF}, {0x00000012, 0xF}, {0x00000014, 0xF},
    {0x00000015, 0xF}, {0x00000016, 0xF}, {0x00000019, 0xF}, {0x0000001A, 0xF}, {0x0000001B, 0xF},
    {0x0000001C, 0xF}, {0x8800001E, 0xF}, {0x8000001F, 0xF}, {0x04000020, 0xF}, {0x80000021, 0x1},
    {0x04000022, 0x1}, {0x80000026, 0x1}, {0x80000027, 0x1}, {0x80000028, 0xF}, {0x02000032, 0xE},
    {0x80000033, 0xE}, {0x04000034, 0xE}, {0x80000035, 0xE}, {0x80000036, 0xE},
};

// Why a hub closes the session on this group of a handshake session, or
// nothing: a first command that is no session start, a version other than
// the agreed one, a code the hub does not admit at the version or in an
// ordered group.
std::string handshake_refusal(bool first, uint8_t agreed, const CommandGroup& g) {
    if (first && (g.commands.empty() || g.commands[0].code != kStartSession))
        return "the first command is no session start";
    // While agreed is 0 no version is enforced. handshake() sets it when it answers the negotiate
    // command, after this check has run for that group, so it binds from the next group on.
    if (agreed != 0 && g.version != agreed) return "a group of another version";
    // A version outside 16 to 19 gets no bit, so its groups can hold nothing but handshake
    // commands. Version 17 gives bit value 2: code 0x80000021, listed with 0x1, is refused there,
    // while 0x02000032, listed with 0xE, passes.
    const uint8_t bit = g.version >= 16 && g.version <= 19 ? uint8_t(1u << (g.version - 16)) : 0;
    for (const Command& c : g.commands) {
        if (is_handshake(c.code)) continue;
        bool ok = false;
        for (const Admitted& a : kAdmitted) ok |= a.code == c.code && (a.versions & bit);
        // An ordered group (flag 1) takes only codes with the top bit set: 0x8000000C may stand in
        // one, 0x00000009 may not, though the table lists both.
        if (!ok || ((g.flags & 1) && !(c.code & 0x80000000u)))
            return "a command code the hub does not admit here";
    }
    return "";
}

// Offset and length words at `word` of a command: the bytes they name, or
// nothing for an offset of -1 (`bad` for a range that leaves the command).
Bytes data_at(const Codec& c, const uint8_t* cmd, size_t len, size_t word, bool& bad) {
    // Both words must lie inside the command. `bad` is set on failure but not cleared on success,
    // so the caller starts it at false and can test it once after several calls.
    if (word + 8 > len) return bad = true, Bytes{};
    const uint32_t off = c.get32(cmd + word);
    const uint64_t n = c.get32(cmd + word + 4);
    if (off == kNone) return {};
    // n is 64 bits wide so that the sum cannot wrap: offset 0x10 with length 0xFFFFFFF8 gives
    // 0x100000008 and is caught, where a 32-bit sum would be 8 and pass.
    if (off + n > len) return bad = true, Bytes{};
    return Bytes(cmd + off, cmd + off + n);
}

Item blob(const void* p, size_t n, bool present) {
    Item i;
    i.kind = Item::blob;
    // Null and empty are different values here: present with n = 0 gives an empty blob that is not
    // null.
    i.null = !present;
    if (present) i.raw.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return i;
}

Item word(uint32_t n) {
    Item i;
    i.kind = Item::u32;
    i.num = n;
    return i;
}

int listen_unix(const std::string& path, std::string& why) {
    sockaddr_un a{};
    // sun_path must hold the path and its terminating zero, hence >= here and size() + 1 in the
    // copy below.
    if (path.size() >= sizeof a.sun_path) return why = "socket path too long: " + path, -1;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    struct stat st;
    // A socket file left by an earlier run would make bind fail, so it is removed first. lstat
    // looks at the name itself, so a symbolic link or an ordinary file stays in place and bind
    // reports the error.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        // The text is built before close(), which may change errno.
        why = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    chmod(path.c_str(), 0666);
    return fd;
}

}  // namespace

// The big option overrides the scenario's byte order, while TCP is turned on by either the option
// or the scenario. The scope refusals are copied because the control channel edits them while the
// hub runs; the scenario keeps its own list.
Hub::Hub(Options o, Scenario s) : opt_(std::move(o)), sc_(std::move(s)) {
    if (opt_.big) sc_.order = Order::big;
    if (sc_.tcp) opt_.tcp = true;
    scope_refusals_ = sc_.scope_refusals;
    events_.set_refusal(sc_.register_refusal);
}

Hub::~Hub() {
    // stop() raises the flag and wakes run() but joins nothing. run() must have returned before
    // the hub is destroyed, since it does the joining and its poll uses the descriptors closed
    // here.
    stop();
    for (int fd : {unix_fd_, tcp_fd_, ctl_fd_, wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

// Returns false with the reason in `why`. Descriptors opened before the failing step stay in the
// members, and the destructor closes them.
bool Hub::open(std::string& why) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return why = "pipe", false;
    if ((unix_fd_ = listen_unix(opt_.local, why)) < 0) return false;
    if ((ctl_fd_ = listen_unix(opt_.control, why)) < 0) return false;
    chmod(opt_.control.c_str(), 0600);
    if (opt_.tcp) {
        servent se{}, *res = nullptr;
        char buf[1024];
        if (getservbyname_r("viz", "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr)
            return why = "no service viz/tcp", false;
        tcp_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // s_port is already in network byte order, so it is copied without htons.
        a.sin_port = static_cast<in_port_t>(res->s_port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(tcp_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(tcp_fd_, 64) != 0)
            return why = std::string("cannot listen on viz/tcp: ") + std::strerror(errno), false;
    }
    return true;
}

void Hub::stop() {
    // Only the first call writes, so the pipe holds at most one byte. run() does not read it, so
    // the pipe stays readable and the wake-up is not lost if it comes before the next poll.
    if (stopping_.exchange(true)) return;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

void Hub::run(int extra_fd, const std::function<void()>& on_extra) {
    while (!stopping_) {
        std::vector<pollfd> p;
        // poll ignores negative descriptors and reports no events for them, so a disabled TCP
        // listener or an absent extra descriptor keeps its slot and the fixed indexes below stay
        // valid.
        for (int fd : {wake_[0], unix_fd_, tcp_fd_, ctl_fd_, extra_fd})
            p.push_back({fd, POLLIN, 0});
        // A failed poll, such as one interrupted by a signal, leads back to the test of stopping_.
        if (poll(p.data(), p.size(), -1) < 0) continue;
        if (p[0].revents) break;
        if (p[1].revents) accept_client(unix_fd_, false);
        if (p[2].revents) accept_client(tcp_fd_, true);
        if (p[3].revents) {
            const int fd = accept4(ctl_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> g(mu_);
                controls_.push_back({fd, std::thread([this, fd] { control_client(fd); })});
            }
        }
        if (p[4].revents && on_extra) on_extra();
    }
    // Wake every session and control thread, then wait for them.
    std::vector<SessionPtr> all;
    {
        // The list is copied because mu_ cannot be held while joining: the session threads need it
        // to finish. The notification reaches control threads inside a wait request, whose
        // condition also tests stopping_.
        std::lock_guard<std::mutex> g(mu_);
        all = sessions_;
        changed_.notify_all();
    }
    for (auto& s : all) {
        {
            // serve() closes the descriptor and sets it to -1 under mu_, so a number seen here
            // still belongs to this session. The shutdown ends a read or send the thread is
            // blocked in, which lets the join complete.
            std::lock_guard<std::mutex> g(mu_);
            if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
        }
        if (s->thread.joinable()) s->thread.join();
    }
    // Control connections end when their peers do; the hub does not wait for that.
    std::list<Control> ctl;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The connections are moved out so that the joins run without mu_, which a control request
        // may still need. The shutdown ends blocked reads, and the descriptors are closed only
        // after the join, so no thread is left using a number that the system has given to
        // something else.
        ctl.swap(controls_);
        for (auto& c : ctl) shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : ctl) {
        c.thread.join();
        close(c.fd);
    }
}

void Hub::accept_client(int listener, bool tcp) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (tcp) qv::no_delay(fd);  // answers go out as they are written
    auto s = std::make_shared<Session>();
    s->fd = fd;
    s->tcp = tcp;
    // Held until the thread is stored, so run() and the control requests see the session with its
    // settings and thread in place. Byte order and lasting faults are copied now: a later "order"
    // request changes existing sessions, whereas all_always_ brings a lasting fault set for "*" to
    // sessions that connect afterwards.
    std::lock_guard<std::mutex> g(mu_);
    s->id = next_id_++;
    s->order = sc_.order;
    s->always = all_always_;
    for (Fault f : sc_.faults) s->always.insert(f);
    // The entry stays after the session closes, so "sessions" can still list it and "wait-closed"
    // can find it.
    sessions_.push_back(s);
    s->thread = std::thread([this, s] { serve(s); });
    changed_.notify_all();
}

// The caller holds mu_. Closed sessions are found as well; the result is null for an unknown id.
Hub::SessionPtr Hub::find(int id) {
    for (auto& s : sessions_)
        if (s->id == id) return s;
    return nullptr;
}

// Leaves the signature blocks, if there are any, and the group in one buffer, with sig_bytes as
// the offset where the group starts. False ends the session: the stream broke off or its framing
// cannot be followed.
bool Hub::read_message(Session& s, Bytes& msg, uint32_t& sig_bytes) {
    msg.clear();
    sig_bytes = 0;
    if (sc_.sign > 0 || s.signing) {
        // Two blocks come before the group, the first ending its marker with 0xEF and the second
        // with 0xDF. Markers are kept in msg because verify() finds the signatures by them and the
        // records show the message as it came.
        for (uint8_t end : {uint8_t{0xEF}, uint8_t{0xDF}}) {
            uint8_t m[4];
            if (!read_all(s.fd, m, 4)) return false;
            const uint32_t len = uint32_t{m[1]} << 8 | m[2];
            if (m[0] != 0xFF || m[3] != end || len > 4096) {
                std::fprintf(stderr, "fakehubd: session %d: bad signature marker\n", s.id);
                return false;
            }
            msg.insert(msg.end(), m, m + 4);
            const size_t at = msg.size();
            msg.resize(at + len);
            if (!read_all(s.fd, msg.data() + at, len)) return false;
        }
        sig_bytes = static_cast<uint32_t>(msg.size());
    }
    const size_t at = msg.size();
    msg.resize(at + 8);
    if (!read_all(s.fd, msg.data() + at, 8)) return false;
    Order o;
    // Byte 5 tells in which byte order the length word is written, so it has to be examined before
    // the length can be read.
    if (!order_of(msg[at + 5], o)) {
        std::fprintf(stderr, "fakehubd: session %d: architecture byte %u\n", s.id, msg[at + 5]);
        return false;
    }
    const uint64_t len = Codec{o}.get32(msg.data() + at);
    // The length covers the whole group including its 32-byte header, so 32 is the least. Testing
    // the limit before the resize keeps a bogus length from claiming memory; the 8 bytes already
    // read are taken off below.
    if (len < 32 || len > opt_.max_message) {
        std::fprintf(stderr, "fakehubd: session %d: group length %llu refused\n", s.id,
                     static_cast<unsigned long long>(len));
        return false;
    }
    msg.resize(at + len);
    return read_all(s.fd, msg.data() + at + 8, len - 8);
}

void Hub::sec_open(Session& s) {
    if (!sc_.handshake.on || !sc_.handshake.auth) return;
    const uint32_t kind = s.tcp ? SEC_F_IP_SOCKET : SEC_F_UNIX_SOCKET;
    // Each step runs only if the one before returned 0, and sec_routine names the last one tried,
    // so after a failure it names the routine that failed.
    int rc = sec_start(&s.st, 0, &s.svc);
    s.sec_routine = "sec_start";
    if (rc == 0)
        rc = sec_login_as_service(&s.st, "qvrmc", s.svc), s.sec_routine = "sec_login_as_service";
    if (rc == 0)
        rc = sec_setup_socket(s.svc, s.fd, kind | SEC_F_SOCKET_READY, nullptr, &s.ctx),
        s.sec_routine = "sec_setup_socket";
    if (rc != 0) {
        std::fprintf(stderr, "fakehubd: session %d: %s returned %d\n", s.id, s.sec_routine.c_str(),
                     rc);
        // The session goes on. The failure is kept with its code and reported when the client
        // sends its authentication command.
        s.sec_failed = true;
        s.sec_rc = rc;
    }
}

void Hub::sec_close(Session& s) {
    // The context goes before the service handle it was set up with. Clearing both makes a second
    // call do nothing.
    if (s.ctx) sec_end_context(&s.st, s.ctx, nullptr);
    if (s.svc) sec_end(&s.st, 0, s.svc);
    s.ctx = s.svc = nullptr;
}

bool Hub::verify(Session& s, const Bytes& msg, uint32_t sig, const CommandGroup& g) {
    // Two blocks: the first signs the group's first 32 bytes, the second
    // its units, both as they came.
    const uint32_t l1 = uint32_t{msg[1]} << 8 | msg[2];
    // The second marker starts at 4 + l1, so its length bytes are at 5 + l1 and 6 + l1 and its
    // signature at 8 + l1. With l1 = 16 the marker is at 20, the length at 21 and 22, the
    // signature at 24. read_message() has checked both blocks by then.
    const uint32_t l2 = uint32_t{msg[5 + l1]} << 8 | msg[6 + l1];
    const uint8_t* grp = msg.data() + sig;
    sec_buffer_desc head{32, const_cast<uint8_t*>(grp)};
    sec_buffer_desc units{static_cast<int32_t>(g.length - g.hdr_length),
                          const_cast<uint8_t*>(grp + g.hdr_length)};
    sec_buffer_desc s1{static_cast<int32_t>(l1), const_cast<uint8_t*>(msg.data() + 4)};
    sec_buffer_desc s2{static_cast<int32_t>(l2), const_cast<uint8_t*>(msg.data() + 8 + l1)};
    return sec_verify_data_v(&s.st, s.ctx, &s1, 1, &head) == 0 &&
           sec_verify_data_v(&s.st, s.ctx, &s2, 1, &units) == 0;
}

bool Hub::answer(const SessionPtr& s, const CommandGroup& g, const uint8_t* grp, const Command& c,
                 bool& held) {
    // A block of the scenario for the code wins; "on *" covers only what the
    // hub does not answer itself.
    if (!sc_.action_answers.empty())
        if (auto name = named_by(g.order, c.code, grp + c.at, c.length)) {
            auto it = sc_.action_answers.find({c.code, *name});
            if (it != sc_.action_answers.end()) return run_script(s, it->second, &c, held);
        }
    const bool builtin =
        (sc_.handshake.on && is_handshake(c.code)) ||
        (!sc_.classes.empty() && (is_model_command(c.code) || Events::handles(c.code)));
    // The choice runs from a block for the code and name, to a block for the code, to the built-in
    // answer, to whatever answer_for() falls back on. Without a handshake or without classes in
    // the scenario the matching built-ins are off, and those commands are scripted too.
    if (sc_.answers.count(c.code) || !builtin)
        return run_script(s, sc_.answer_for(c.code), &c, held);
    held = false;
    std::vector<Response> rsps;
    if (is_handshake(c.code)) {
        rsps.push_back(handshake(*s, g, grp + c.at, c));
    } else {
        // One model for every session: its commands apply one at a time.
        std::vector<ModelChange> changes;
        // Held through deliver() as well, so notifications leave in the order in which the changes
        // were made, even when several sessions change the model.
        std::lock_guard<std::mutex> lk(model_mu_);
        if (Events::handles(c.code))
            rsps = events_.answer(sc_, s->id, g.order, grp + c.at, c.length, c.cmd_id);
        else if ((g.flags & 1) && !g.commands.empty())  // ordered: the first command's targets
            rsps = model_answer(sc_, g.order, grp + c.at, c.length, grp + g.commands[0].at,
                                g.commands[0].length, &changes);
        else
            rsps = model_answer(sc_, g.order, grp + c.at, c.length, nullptr, 0, &changes);
        // Notifications go straight to send_units(), while this command's own answers are queued
        // only after the block ends. A session registered for a change it makes itself is
        // therefore notified before it gets the answer.
        if (!changes.empty()) deliver(events_.notify(sc_, changes));
    }
    for (size_t i = 0; i < rsps.size(); ++i) {
        Response& r = rsps[i];
        if (r.code == 0) {  // the registrations' answers come complete
            r.code = c.code;
            r.cmd_id = c.cmd_id;
            r.reg_id = c.reg_id;
        }
        {
            std::lock_guard<std::mutex> lk(mu_);
            // The upper half of the command id is the source by which send_pending() can
            // interleave: id 0x00030001 has source 3. The order is read under mu_ because a
            // control request may change it.
            s->pending.push_back({r.cmd_id >> 16, encode_response(s->order, r)});
        }
        // Answers split over response groups: each group holds at most so many.
        if (sc_.split_responses && (i + 1) % sc_.split_responses == 0 && i + 1 < rsps.size() &&
            !send_pending(s, false))
            return false;
    }
    // What remains is left pending for serve() to send. With split_responses = 2, five responses
    // and nothing queued before, groups of two leave after the second and the fourth, and the
    // fifth waits.
    return true;
}

// A lasting fault is reported without being used up; a queued one is removed, wherever it stands
// in the queue. send_units() differs in that it takes from the front.
bool Hub::take_fault(Session& s, Fault f) {
    std::lock_guard<std::mutex> lk(mu_);
    if (s.always.count(f)) return true;
    auto it = std::find(s.once.begin(), s.once.end(), f);
    if (it == s.once.end()) return false;
    s.once.erase(it);
    return true;
}

Response Hub::handshake(Session& s, const CommandGroup& g, const uint8_t* cmd, const Command& c) {
    const Codec k{g.order};
    const Handshake& hs = sc_.handshake;
    Response r;
    r.flags = 1;
    bool bad = false;
    // The daemon's answer to a mechanism list: the reconciled list.
    auto reconcile = [&](const Bytes& list) {
        // A null blob is the answer for an empty list, for a scenario without authentication and
        // for a failed reconciliation.
        if (list.empty() || !hs.auth) return blob(nullptr, 0, false);
        sec_buffer_desc in{static_cast<int32_t>(list.size()), const_cast<uint8_t*>(list.data())};
        sec_buffer_desc out{0, nullptr};
        if (sec_reconcile_auth_methods(&in, &out) != 0) return blob(nullptr, 0, false);
        // The bytes are copied into the item before the library's buffer is released.
        Item i = blob(out.value, static_cast<size_t>(out.length), true);
        sec_release_buffer(&out);
        return i;
    };
    switch (c.code) {
        case kStartSession: {
            const Bytes list = data_at(k, cmd, c.length, 40, bad);
            // With negotiation on, flag 4 is added and the mechanism list is left unanswered here;
            // the reconcile command then does that work through the same helper.
            if (hs.negotiate)
                r.flags |= 4, r.body = {blob(nullptr, 0, false)};
            else
                r.body = {reconcile(list)};
            break;
        }
        case kNegotiate: {
            const uint32_t v = take_fault(s, Fault::pver20) ? 20 : hs.pver;
            r.body = {word(0), word(v)};
            // From the next group on, handshake_refusal() insists on this version. With the fault
            // pver20 that is 20, a version at which the table admits nothing, so only handshake
            // commands still pass.
            s.agreed = static_cast<uint8_t>(v);
            break;
        }
        case kReconcile:
            r.body = {reconcile(data_at(k, cmd, c.length, 32, bad))};
            break;
        case kAuthenticate: {
            const Bytes token = data_at(k, cmd, c.length, 32, bad);
            if (!hs.auth) {
                r.body = {blob(nullptr, 0, false)};
                break;
            }
            if (c.length >= 40 && k.get32(cmd + 32) == kNone) {
                // No token: not authenticated, and the hub closes.
                r.errnum = 0x70002;
                r.body = {blob(nullptr, 0, false)};
                // serve() looks at this after sending, so the client still receives the error
                // before the connection closes.
                s.close_after = true;
                break;
            }
            // Starts from the outcome of sec_open(). If that failed, no token is processed and the
            // client is told the routine and code recorded there.
            int rc = s.sec_rc;
            std::string routine = s.sec_routine;
            sec_buffer_desc out{0, nullptr};
            if (!s.sec_failed) {
                sec_buffer_desc in{static_cast<int32_t>(token.size()),
                                   const_cast<uint8_t*>(token.data())};
                rc = sec_receive_sec_context(&s.st, s.svc, &in, &s.ctx, &out);
                routine = "sec_receive_sec_context";
            }
            if (rc > 2 || s.sec_failed) {
                // The security routine that failed and its code, as the daemon reports them.
                r.errnum = 0x70001;
                r.args = {ErrorArg{5, 0, routine}, ErrorArg{0, static_cast<uint32_t>(rc), {}}};
                r.body = {blob(nullptr, 0, false)};
            } else {
                // Codes up to 2 are not treated as errors. A token the routine produced goes back
                // to the client; an empty one is sent as null.
                r.body = {blob(out.value, static_cast<size_t>(out.length), out.length > 0)};
            }
            sec_release_buffer(&out);
            break;
        }
        case kProtection: {
            const bool asked = c.length >= 40 && (k.get32(cmd + 32) & 1);
            // The fault is looked up only if protection was asked for, so a queued protection0 is
            // not used up by a request without it.
            const bool on = asked && !take_fault(s, Fault::protection0);
            // Signing is not switched on yet, because the answer to this very command must still
            // go out unsigned; serve() makes the switch after sending.
            s.sign_after_send = on;
            r.body = {word(on ? 1 : 0), word(0)};
            break;
        }
        default: {  // session information: the scope the client asks for (word 88)
            r.body = {word(0), word(0)};
            const uint32_t scope =
                c.length >= 92 ? k.get32(cmd + 88) & 0x3F7 : 0;  // the scope bits
            // The control request "scope" edits this table, hence the lock. The mask drops bit 3
            // and everything above bit 9, so a requested 0x40A is looked up as 2. A scope without
            // an entry is answered without an error.
            std::lock_guard<std::mutex> lk(mu_);
            if (auto it = scope_refusals_.find(scope); it != scope_refusals_.end())
                r.errnum = it->second;
            break;
        }
    }
    if (bad) {
        std::fprintf(stderr,
                     "fakehubd: session %d: handshake command 0x%x does not hold together\n", s.id,
                     c.code);
        // Replaces the answer built above, whichever command it was for.
        r.errnum = 0x70004;
        r.body = {blob(nullptr, 0, false)};
    }
    return r;
}

void Hub::serve(SessionPtr s) {
    Bytes msg;
    uint32_t sig = 0;
    sec_open(*s);
    while (!stopping_ && read_message(*s, msg, sig)) {
        CommandGroup g;
        std::string why;
        bool good = parse_command_group(msg.data() + sig, msg.size() - sig, g, why);
        if (good && s->signing && !verify(*s, msg, sig, g))
            good = false, why = "signature does not verify";
        {
            timeval tv;
            gettimeofday(&tv, nullptr);
            std::lock_guard<std::mutex> lk(mu_);
            // Recorded before the verdict, so groups that do not parse or verify, or are refused
            // later, appear in the records too. The index equals the position in the list, which
            // is what the "records" request counts from.
            Record r;
            r.index = records_.size();
            r.session = s->id;
            r.sec = tv.tv_sec;
            r.usec = static_cast<int32_t>(tv.tv_usec);
            r.sig_bytes = sig;
            r.bytes = msg;
            records_.push_back(std::move(r));
            ++s->groups;
            if (good) {
                // Answers carry the version of the latest good group unless the scenario fixes
                // one. last_reg serves scripts that answer without a command or ask for the last
                // registration id.
                s->version = g.version;
                for (const Command& c : g.commands)
                    if (c.code & 0x40000000) s->last_reg = c.reg_id;
            }
            changed_.notify_all();
        }
        if (good && sc_.handshake.on) {
            // groups has already been raised for this message, so 1 means the session's first.
            why = handshake_refusal(s->groups == 1, s->agreed, g);
            good = why.empty();
        }
        if (!good) {
            std::fprintf(stderr, "fakehubd: session %d: command group refused: %s\n", s->id,
                         why.c_str());
            break;
        }
        // The answers of one group go out together unless a script says otherwise.
        bool go_on = true, held = false;
        // Each command sets `held` anew, so the last one decides whether the group's answers go
        // out now or stay pending. Once an answer returns false the remaining commands are
        // skipped.
        for (const Command& c : g.commands)
            if (go_on) go_on = answer(s, g, msg.data() + sig, c, held);
        if (!go_on || (!held && !send_pending(s, false))) break;
        if (s->close_after) break;
        // Signed from the message after the protection answer on, both ways.
        if (s->sign_after_send) s->signing = true, s->sign_after_send = false;
    }
    // The order matters: close_session() clears `open` under write_mu, so a send from another
    // thread is finished or will be turned away before sec_close() releases the context it signs
    // with.
    close_session(*s);
    events_.session_closed(s->id);
    sec_close(*s);
    std::lock_guard<std::mutex> w(s->write_mu);
    std::lock_guard<std::mutex> g(mu_);
    // Both locks are held, so no writer is in the middle of using the descriptor and run() cannot
    // shut down a reused number. Writes that come later see -1 and fail.
    close(s->fd);
    s->fd = -1;
}

void Hub::close_session(Session& s) {
    std::lock_guard<std::mutex> w(s.write_mu);
    // Taken after write_mu, so a group being sent is finished before the shutdown. The descriptor
    // stays open for serve() to close; the shutdown makes its read end.
    std::lock_guard<std::mutex> g(mu_);
    if (s.open) {
        s.open = false;
        shutdown(s.fd, SHUT_RDWR);
    }
    changed_.notify_all();
}

bool Hub::run_script(const SessionPtr& s, const Script& script, const Command* cmd, bool& held) {
    // False tells the caller that the session is over. `held` reflects the order of the steps: a
    // hold keeps later output back, and a respond after it lifts the hold again.
    held = false;
    for (const Step& st : script) {
        switch (st.kind) {
            case Step::respond: {
                Response r = st.rsp;
                std::lock_guard<std::mutex> g(mu_);
                // Code and ids come from the command being answered. A pushed block has no
                // command: unless the script gives them, the code becomes 0, the command id kNone
                // and the registration id the last one the session used.
                if (!st.code_given) r.code = cmd ? cmd->code : 0;
                if (st.cmd == IdFrom::echo) r.cmd_id = cmd ? cmd->cmd_id : kNone;
                if (st.reg == IdFrom::echo) r.reg_id = cmd ? cmd->reg_id : s->last_reg;
                if (st.reg == IdFrom::last_reg) r.reg_id = s->last_reg;
                s->pending.push_back({r.cmd_id >> 16, encode_response(s->order, r)});
                held = false;
                break;
            }
            case Step::delay:
                std::this_thread::sleep_for(std::chrono::milliseconds(st.ms));
                break;
            case Step::send:
                // Sends what is queued so far, so one script can spread its responses over several
                // groups, with delays between them.
                if (!send_pending(s, st.interleave)) return false;
                break;
            case Step::hold:
                held = true;
                break;
            case Step::fault: {
                std::lock_guard<std::mutex> g(mu_);
                if (st.always)
                    s->always.insert(st.what);
                else
                    s->once.push_back(st.what);
                break;
            }
            case Step::close:
                close_session(*s);
                return false;
        }
    }
    return true;
}

bool Hub::send_pending(const SessionPtr& s, bool interleave) {
    std::vector<Pending> p;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Taken in one swap, so a response is sent once even if a control push and the session's
        // own thread arrive together. An empty list sends nothing and counts as success.
        p.swap(s->pending);
    }
    if (p.empty()) return true;
    std::vector<Bytes> units;
    if (interleave) {
        // Round robin over the command groups, each keeping its own order.
        std::vector<uint32_t> sources;
        for (const Pending& x : p)
            if (std::find(sources.begin(), sources.end(), x.source) == sources.end())
                sources.push_back(x.source);
        // next[k] is where the search for source k continues, and it only moves forward. Pending
        // units A1 A2 B1 B2 C1 leave as A1 B1 C1 A2 B2: a source that has run out is passed over
        // while the others go on.
        std::vector<size_t> next(sources.size(), 0);
        while (units.size() < p.size())
            for (size_t k = 0; k < sources.size(); ++k)
                for (size_t& i = next[k]; i < p.size(); ++i)
                    if (p[i].source == sources[k]) {
                        units.push_back(p[i++].unit);
                        break;
                    }
    } else {
        for (Pending& x : p) units.push_back(std::move(x.unit));
    }
    return send_units(s, std::move(units));
}

bool Hub::send_units(const SessionPtr& s, std::vector<Bytes> units) {
    // Held from taking the sequence number to the last byte, so groups from different threads go
    // out whole and in the order of their numbers.
    std::lock_guard<std::mutex> w(s->write_mu);
    std::set<Fault> f;
    GroupHeader h;
    Order order;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!s->open) return false;
        // All lasting faults apply, plus at most one queued fault, so queued faults hit successive
        // groups in the order they were set.
        f = s->always;
        if (!s->once.empty()) f.insert(s->once.front()), s->once.pop_front();
        h.version = static_cast<uint8_t>(sc_.version >= 0 ? sc_.version : s->version);
        h.sequence = s->send_seq;
        // The number is used up here, even if signing or writing fails afterwards.
        s->send_seq = next_seq(s->send_seq);
        order = s->order;
    }
    const Codec c{order};
    // These faults alter the first unit before the group is put together, so the group's own
    // length agrees with what is sent. rh_length changes only the length word: a unit of 100 bytes
    // claims 108.
    if (!units.empty()) {
        Bytes& u = units[0];
        if (f.count(Fault::short_unit)) u.resize(48), c.put32(u.data(), 48);
        if (f.count(Fault::rh_length)) c.put32(u.data(), c.get32(u.data()) + 8);
        if (f.count(Fault::unknown_cmd) && u.size() >= 12) c.put32(u.data() + 8, 0x7FFE7FFE);
        if (f.count(Fault::unknown_reg) && u.size() >= 20) c.put32(u.data() + 16, 0x7FFE7FFE);
    }
    Bytes msg = encode_group(order, h, units);
    // From here the finished group is patched, and signatures are computed afterwards, so they
    // cover the altered bytes. bad_magic writes the word at offset 8 with its four bytes reversed.
    if (f.count(Fault::bad_magic)) qv::put_le32(msg.data() + 8, qv::get_be32(msg.data() + 8));
    if (f.count(Fault::version20)) msg[4] = 20;
    if (f.count(Fault::hdr_length)) c.put32(msg.data() + 20, c.get32(msg.data() + 20) + 8);
    if (f.count(Fault::unit_count)) c.put32(msg.data() + 24, c.get32(msg.data() + 24) + 1);
    if (f.count(Fault::bad_seq)) c.put32(msg.data() + 16, h.sequence + 1000);
    const size_t units_at = c.get32(msg.data() + 28);
    if (f.count(Fault::len_4g)) {
        // The length word claims 0xFFFFFFF8 bytes while just the 32-byte header follows.
        c.put32(msg.data(), 0xFFFFFFF8);
        msg.resize(32);
    }
    Bytes out;
    if (s->signing) {
        // Two separate signatures, matching verify(): one over the 32 header bytes, one over
        // everything from the first unit on.
        sec_buffer_desc head{32, msg.data()};
        sec_buffer_desc body{static_cast<int32_t>(msg.size() - units_at), msg.data() + units_at};
        sec_buffer_desc s1{0, nullptr}, s2{0, nullptr};
        if (msg.size() < 32 || sec_sign_data_v(&s->st, s->ctx, 1, &head, &s1) != 0 ||
            sec_sign_data_v(&s->st, s->ctx, 1, &body, &s2) != 0) {
            std::fprintf(stderr, "fakehubd: session %d: cannot sign\n", s->id);
            sec_release_buffer(&s1);
            return false;
        }
        signature_block(out, static_cast<const uint8_t*>(s1.value),
                        static_cast<uint32_t>(s1.length), f.count(Fault::sig_marker) ? 0xDF : 0xEF);
        signature_block(out, static_cast<const uint8_t*>(s2.value),
                        static_cast<uint32_t>(s2.length), 0xDF);
        sec_release_buffer(&s1);
        sec_release_buffer(&s2);
    } else if (sc_.sign > 0 || f.count(Fault::sig_marker) || f.count(Fault::sig_4097)) {
        // Filler blocks for sessions that do not sign, 16 bytes long unless the scenario gives a
        // length. sig_4097 makes the first block one byte longer than the 4096 that read_message()
        // itself accepts.
        const uint32_t len = sc_.sign > 0 ? sc_.sign : 16;
        signature_block(out, f.count(Fault::sig_4097) ? 4097 : len,
                        f.count(Fault::sig_marker) ? 0xDF : 0xEF, 0x10);
        signature_block(out, len, 0xDF, 0x80);
    }
    // Done after signing, so the signature no longer fits the data. The middle byte of the units
    // is changed: with units from offset 32 to 132 it is the one at 82.
    if (f.count(Fault::flip) && msg.size() > units_at)
        msg[units_at + (msg.size() - units_at) / 2] ^= 0x5A;
    out.insert(out.end(), msg.begin(), msg.end());

    bool ok = true;
    if (f.count(Fault::trickle)) {
        // One byte per write with a millisecond between, so the peer has to put the group together
        // from many short reads. This takes precedence over close_mid.
        for (size_t i = 0; ok && i < out.size(); ++i) {
            ok = write_all(s->fd, &out[i], 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else if (f.count(Fault::close_mid)) {
        // Half the output, then the shutdown. The session is marked closed here under mu_, since
        // close_session() would lock write_mu, which this thread already holds.
        write_all(s->fd, out.data(), out.size() / 2);
        std::lock_guard<std::mutex> g(mu_);
        s->open = false;
        shutdown(s->fd, SHUT_RDWR);
        changed_.notify_all();
        return false;
    } else {
        ok = write_all(s->fd, out.data(), out.size());
    }
    return ok;
}

// ---- control channel ----

void Hub::control_client(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
        const size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            const std::string line = buf.substr(0, nl);
            // Requests are cut at newlines and answered in order. One read may bring several, or
            // part of one, which waits in buf for the rest; a last line without a newline is
            // dropped when the peer closes.
            buf.erase(0, nl + 1);
            // A stop is answered before the hub goes down: once it stops, run()
            // shuts this connection and the answer could be lost.
            const bool stopping = line == "stop";
            const std::string reply = stopping ? std::string("ok\n") : control(line, fd);
            if (!write_all(fd, reinterpret_cast<const uint8_t*>(reply.data()), reply.size())) break;
            if (stopping) stop();
            continue;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    // The descriptor is closed by run() once this thread is joined.
}

void Hub::deliver(const std::vector<std::pair<int, Response>>& notes) {
    std::vector<int> order;
    std::map<int, std::vector<const Response*>> by_session;
    for (const auto& [id, r] : notes) {
        // Sessions are served in the order in which they first appear in the notes, and each keeps
        // the order of its own notifications.
        if (!by_session.count(id)) order.push_back(id);
        by_session[id].push_back(&r);
    }
    for (int id : order) {
        SessionPtr s;
        Order o;
        {
            std::lock_guard<std::mutex> lk(mu_);
            s = find(id);
            // mu_ is released before sending, because send_units() takes it itself after write_mu.
            // Nothing passes through the pending list, so held responses stay held.
            if (!s) continue;
            o = s->order;
        }
        // Many notifications go out in groups of a bounded size.
        std::vector<Bytes> units;
        // A full batch of 128 leaves at once: 300 notifications make groups of 128, 128 and 44. If
        // a send fails, the rest for this session is dropped and the next session follows.
        for (const Response* r : by_session[id]) {
            units.push_back(encode_response(o, *r));
            if (units.size() == 128 && !send_units(s, std::move(units))) break;
            if (units.size() == 128) units.clear();
        }
        if (!units.empty()) send_units(s, std::move(units));
    }
}

std::string Hub::control_change(const std::vector<std::string>& w) {
    Value h, v;
    std::string why;
    if (!parse_value("handle:" + w[1], h, why) || !parse_value(w[3], v, why))
        return "error " + why + "\n";
    long long count = 1;
    if (w.size() == 5) {
        char* end = nullptr;
        count = std::strtoll(w[4].c_str(), &end, 0);
        // The whole word must be a number and at least 1; without the word the count is 1.
        if (end == w[4].c_str() || *end != '\0' || count < 1) return "error bad count\n";
    }
    // Kept for all repetitions, so no command sees or changes the model in between and `res` keeps
    // pointing at a live resource.
    std::lock_guard<std::mutex> lk(model_mu_);
    Resource* res = nullptr;
    ModelClass* owner = nullptr;
    for (ModelClass& mc : sc_.classes)
        for (Resource& r : mc.resources)
            if (std::memcmp(r.handle.h16, h.h16, sizeof h.h16) == 0 &&
                std::memcmp(r.handle.h32, h.h32, sizeof h.h32) == 0)
                res = &r, owner = &mc;
    if (!res) return "error no such resource\n";
    // Works in batches of up to 256 changes, so a count of 600 gives 256, 256 and 88 and memory
    // use does not grow with the count.
    for (long long done = 0; done < count;) {
        std::vector<ModelChange> changes;
        for (int k = 0; k < 256 && done < count; ++k, ++done) {
            ModelChange ch;
            ch.kind = ModelChange::changed;
            ch.cls = owner->name;
            ch.handle = res->handle;
            // `then` gets an entry only if the attribute had a value before, which lets the
            // receiver tell a first value from a changed one.
            if (auto it = res->values.find(w[2]); it != res->values.end())
                ch.then[w[2]] = it->second;
            res->values[w[2]] = ch.now[w[2]] = v;
            changes.push_back(std::move(ch));
            v.bits += 1;  // a number rises by one (meaningless for other types)
        }
        // By now the model holds the last value of the batch, but each change carries its own pair
        // of old and new values.
        deliver(events_.notify(sc_, changes));
    }
    return "ok\n";
}

// The reply is a single "error" line, or any data lines followed by "ok", which is how a client
// knows where it ends. mu_ is held by default; branches that send, change the model or set the
// event refusal release it first, to keep the lock order.
std::string Hub::control(const std::string& line, int) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    if (w.empty()) return "error empty request\n";
    const std::string& k = w[0];
    // Passed on before mu_ is taken, so the handler runs without the hub's lock.
    if (k.rfind("rm-", 0) == 0 && opt_.rm_control) return opt_.rm_control(w);
    // Base 0 accepts decimal, 0x and octal forms. Text that is not a number as a whole gives the
    // default, -1 unless stated, which the range checks below reject.
    auto num = [](const std::string& s, long long dflt = -1) {
        char* end = nullptr;
        const long long v = std::strtoll(s.c_str(), &end, 0);
        return end != s.c_str() && *end == '\0' ? v : dflt;
    };
    std::unique_lock<std::mutex> g(mu_);
    // The sessions a request names: one id, or "*" for all.
    auto named = [&](const std::string& id) {
        std::vector<SessionPtr> v;
        if (id == "*")
            v = sessions_;
        else if (auto s = find(static_cast<int>(num(id))))
            v.push_back(s);
        return v;
    };
    std::ostringstream out;
    if (k == "sessions" && w.size() == 1) {
        for (auto& s : sessions_)
            out << "session " << s->id << (s->tcp ? " tcp " : " local ")
                << (s->open ? "open" : "closed") << " groups=" << s->groups << "\n";
    } else if (k == "records" && w.size() <= 2) {
        const size_t from = w.size() == 2 ? static_cast<size_t>(std::max(0LL, num(w[1], 0))) : 0;
        for (size_t i = from; i < records_.size(); ++i) {
            const Record& r = records_[i];
            char t[40];
            std::snprintf(t, sizeof t, "%lld.%06d", static_cast<long long>(r.sec), r.usec);
            out << "record " << r.index << " session=" << r.session << " time=" << t
                << " sig=" << r.sig_bytes << " bytes=" << hex(r.bytes) << "\n";
        }
    } else if ((k == "wait-records" || k == "wait-sessions" || k == "wait-closed") &&
               (w.size() == 2 || w.size() == 3)) {
        const long long n = num(w[1]);
        const long long ms = w.size() == 3 ? num(w[2]) : 60000;
        if (n < 0 || ms < 0) return "error bad number\n";
        // Evaluated with mu_ held; the wait releases it in between, so sessions go on working. For
        // "wait-closed" an id not yet in the list counts as not reached, so the request waits for
        // it too. A stop ends the wait early and gives the timeout error unless the goal was met.
        auto reached = [&] {
            if (k == "wait-records") return records_.size() >= static_cast<size_t>(n);
            if (k == "wait-sessions") return sessions_.size() >= static_cast<size_t>(n);
            auto s = find(static_cast<int>(n));
            return s != nullptr && !s->open;
        };
        if (!changed_.wait_for(g, std::chrono::milliseconds(ms),
                               [&] { return stopping_ || reached(); }) ||
            !reached())
            return "error timeout\n";
    } else if (k == "fault" && (w.size() == 3 || (w.size() == 4 && w[3] == "always"))) {
        const auto f = fault_named(w[2]);
        if (!f) return "error unknown fault " + w[2] + "\n";
        auto v = named(w[1]);
        if (v.empty() && w[1] != "*") return "error no session " + w[1] + "\n";
        // Only a lasting fault for "*" is remembered for future sessions; a single-use one reaches
        // those already listed. With no sessions yet the request still succeeds.
        if (w[1] == "*" && w.size() == 4) all_always_.insert(*f);
        for (auto& s : v) {
            if (w.size() == 4)
                s->always.insert(*f);
            else
                s->once.push_back(*f);
        }
    } else if (k == "clear" && w.size() == 2) {
        // Later sessions no longer get the faults set for "*", but accept_client() still gives
        // them the scenario's own.
        if (w[1] == "*") all_always_.clear();
        for (auto& s : named(w[1])) s->always.clear(), s->once.clear();
    } else if (k == "seq" && w.size() == 3) {
        auto v = named(w[1]);
        const long long n = num(w[2]);
        if (v.empty() || n < 0 || n > 0xFFFFFFFFLL) return "error bad session or number\n";
        for (auto& s : v) s->send_seq = static_cast<uint32_t>(n);
    } else if (k == "order" && w.size() == 3 && (w[2] == "big" || w[2] == "little")) {
        auto v = named(w[1]);
        if (v.empty()) return "error no session " + w[1] + "\n";
        for (auto& s : v) s->order = w[2] == "big" ? Order::big : Order::little;
    } else if ((k == "push" || k == "push-raw" || k == "close") && w.size() >= 2) {
        auto v = named(w[1]);
        if (v.empty()) return "error no session " + w[1] + "\n";
        // Sending takes write_mu before mu_, so mu_ must be free. The copied pointers keep the
        // sessions alive meanwhile. With several sessions the first failure ends the request, and
        // those before it have already been served.
        g.unlock();
        for (auto& s : v) {
            if (k == "close") {
                close_session(*s);
            } else if (k == "push" && w.size() == 3) {
                auto b = sc_.blocks.find(w[2]);
                if (b == sc_.blocks.end()) return "error no block " + w[2] + "\n";
                bool held = false;
                if (!run_script(s, b->second, nullptr, held) || (!held && !send_pending(s, false)))
                    return "error session closed\n";
            } else if (k == "push-raw" && w.size() == 3) {
                Bytes raw;
                if (!unhex(w[2], raw)) return "error bad hex\n";
                // Raw bytes skip the pending list, sequence numbers, faults and signing. write_mu
                // keeps them from landing inside a group another thread is sending.
                std::lock_guard<std::mutex> wl(s->write_mu);
                if (!write_all(s->fd, raw.data(), raw.size())) return "error session closed\n";
            } else {
                return "error bad request\n";
            }
        }
        return "ok\n";
    } else if (k == "scope" && w.size() == 3) {
        const long long scope = num(w[1]), e = w[2] == "ok" ? 0 : num(w[2]);
        if (scope < 0 || e < 0 || e > 0xFFFFFFFFLL) return "error bad number\n";
        // Both "ok" and 0 remove the refusal. The change counts for session information commands
        // answered from now on.
        if (e == 0)
            scope_refusals_.erase(static_cast<uint32_t>(scope));
        else
            scope_refusals_[static_cast<uint32_t>(scope)] = static_cast<uint32_t>(e);
    } else if (k == "register" && w.size() >= 2) {
        const long long e = w[1] == "ok" ? 0 : num(w[1]);
        if (e < 0 || e > 0xFFFFFFFFLL || (e == 0 && w.size() > 2)) return "error bad number\n";
        std::string text;
        // The request was split at blanks, so the text is joined again with single ones; runs of
        // blanks are not kept.
        for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
        g.unlock();
        if (e == 0)
            events_.set_refusal(std::nullopt);
        else
            events_.set_refusal(std::make_pair(static_cast<uint32_t>(e), text));
    } else if (k == "change" && (w.size() == 4 || w.size() == 5)) {
        g.unlock();
        // Must run without mu_, since it takes model_mu_ and then sends.
        return control_change(w);
    } else if (k == "stop" && w.size() == 1) {
        g.unlock();
        stop();
    } else {
        return "error bad request\n";
    }
    return out.str() + "ok\n";
}

}  // namespace fakehub
