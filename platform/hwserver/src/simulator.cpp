/*
 * Runs a simulated hardware server on one poll loop: it accepts TCP clients, cuts their byte
 * streams into packets, answers from a scenario of BPAs, service processors and switch boards, and
 * sends unsolicited asyncs to registered consoles. A request goes from read_client to
 * handle_packet, which matches it against the queued faults, has answer dispatch on its major
 * class, logs it and then sends, delays or alters the reply. A second listener on the loopback
 * address takes text lines for handle_control, which works on the same state. That state is
 * guarded by mu_, and the do_ methods expect their caller to hold it. Delayed replies and
 * unacknowledged asyncs wait in queues whose nearest due time sets the poll time-out. Open the
 * listeners before start() or run(), because the loop collects its descriptors before each wait.
 */
#include "hwsim/simulator.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "control_words.h"
#include "feprom_model.h"
#include "hwsim/vpd_images.h"
#include "qv/coding.h"
#include "qv/locid.h"
#include "qv/timescale.h"

namespace hwsim {

namespace {

// BPA return codes the simulator gives.
constexpr uint8_t kBpaCageNotPresent = 33;
constexpr uint8_t kBpaFruNotPresent = 34;
constexpr uint8_t kBpaBadCommand = 74;
// Service-processor status for a command outside the model.
constexpr uint8_t kCspUnknownCommand = 0x01;
// Return codes in 0xB0 packets.
constexpr uint32_t kErrNoVport = 1;
constexpr uint32_t kErrBadClass = 2;
constexpr uint32_t kErrBadPayload = 3;
// The hardware server's own codes in failure answers to class clients.
constexpr uint32_t kHsInvalidPacket = 1000;
constexpr uint32_t kHsInvalidMinor = 1002;
constexpr uint32_t kHsBadVport = 1003;
// Has no counterpart among the small 0xB0 codes, so server_error passes it through unchanged to
// registered consoles and class clients alike.
constexpr uint32_t kHsBpaBusy = 1006;  // HS_BPA_REJECTED_BUSY

// Answer and failure minors of the requests a class client names.
struct MinorPair {
    uint8_t request, answer, failure;
};
// In each row the answer is the request plus 1 and the failure the request plus 2, so 0x26 is
// answered with 0x27 or refused with 0x28. The code reads the columns and does not compute them,
// so a new row need not follow that pattern.
constexpr MinorPair kMinors[] = {
    {0x1A, 0x1B, 0x1C}, {0x26, 0x27, 0x28}, {0x2C, 0x2D, 0x2E},
    {0x2F, 0x30, 0x31}, {0x54, 0x55, 0x56}, {0x51, 0x52, 0x53},
};
// Finds the row for a request, or null when the class has no such pair; callers then leave the
// minor of the request in the reply. The comparison of two booleans ties 0x54 and 0x51 to major
// 0x80 and the other rows to major 0x10. So 0x10/0x1A matches, while 0x80/0x1A and 0x10/0x54 give
// null.
const MinorPair* minors_of(uint8_t major, uint8_t minor) {
    if (major != 0x10 && major != 0x80) return nullptr;
    for (const auto& m : kMinors)
        if (m.request == minor && (major == 0x80) == (minor == 0x54 || minor == 0x51)) return &m;
    return nullptr;
}
// DCA commands (major, minor) the board model answers.
constexpr uint16_t kDcaPowerStatus = 0x0253;
// The high half is byte 5 of the request and the low half byte 6, so the bytes 02 69 form 0x0269.
// answer_dca builds the same 16-bit value and switches on it.
constexpr uint16_t kDcaRiserInventory = 0x0269;
constexpr uint16_t kDcaReadScratch = 0x026D;
constexpr uint16_t kDcaWriteScratch = 0x024D;
constexpr uint16_t kDcaJtagRead = 0x0272;
constexpr uint16_t kDcaJtagWrite = 0x0277;
constexpr uint16_t kDcaJtagMulti = 0x0257;
constexpr uint16_t kDcaJtagIds = 0x0249;  // 'I': the identifiers of a ring
constexpr size_t kDcaRing = 7;            // the ring byte of a JTAG command
// A raw JTAG shift (BPC command 0x70, major 1): its answer's 120 data bytes.
constexpr size_t kShiftData = 120;
// The identifier word of a riser's chip on its ring (after its byte).
constexpr uint32_t kRiserChipId = 0x0A5A0000;
// Engineering status, triggers and the I2C dumps ('E' and 'I' majors).
constexpr uint16_t kDcaEngStatus = 0x4553, kDcaEngStatus2 = 0x4573, kDcaEngAttn = 0x4541,
                   kDcaEngLinkUp = 0x4555, kDcaEngMaster = 0x454D, kDcaEngPor = 0x4550,
                   kDcaEngRiser = 0x4552, kDcaI2cAll = 0x4941, kDcaI2cSwitch = 0x4953;
// Attention and LED commands (6/1 to 6/8).
constexpr uint16_t kDcaAttnSupport = 0x0601, kDcaAttnList = 0x0602, kDcaAttnSet = 0x0603,
                   kDcaAttnGet = 0x0604, kDcaLedSupport = 0x0605, kDcaLedList = 0x0606,
                   kDcaLedSet = 0x0607, kDcaLedGet = 0x0608;
constexpr uint16_t kDcaAsyncAck = 0x0241;
// A DCA repeats an unacknowledged power-on or activation async this often
// (scaled like every long delay) and this many times.
constexpr double kAsyncRepeatSeconds = 10.0;
constexpr int kAsyncRepeats = 10;
// With scale 1.0 the interval is 10000 ms, with 0.1 it is 1000 ms. The fraction of a millisecond
// is cut off.
int64_t async_repeat_ms(double scale) {
    return static_cast<int64_t>(kAsyncRepeatSeconds * 1000.0 * scale);
}
// Offsets in a pass-through request: the 15-byte command head, then data.
constexpr size_t kDcaHead = 15;
// These offsets count from the 0x71 byte of the request. The answer lacks that byte, so the same
// field sits one lower there: the word count is in[9] in the request and out[8] in the answer,
// which is why answer_dca writes at kDcaWordCount - 1.
constexpr size_t kDcaChipMask = 8, kDcaWordCount = 9, kDcaRegCount = 10;
constexpr size_t kDcaDataMax = 116;
constexpr uint8_t kPoweredOn = 0x91;
// Registers the board model computes from the cabling and the clock.
constexpr uint16_t kRegRcvrFirst = 0x0B, kRegRcvrLast = 0x0E;
constexpr uint16_t kRegDiag = 0x30, kRegTod = 0x32, kRegLocid = 0x34, kRegSignature = 0x36;
// The far location words take one register per port, 0x94 for port 0 up to 0x9B for port 7. The
// port identifiers follow directly at 0x9C, so the range test in read_register must exclude its
// upper end.
constexpr uint16_t kRegFarLocid = 0x94, kRegPortIds = 0x9C;
constexpr uint32_t kTodValid = 0x80000000u;
// Error logic of a chip: first and second error capture registers, the
// error-enable registers and the three reset registers.
constexpr uint16_t kRegFec = 0x03, kRegSecFirst = 0x04, kRegSecChip = 0x0A;
// The enable registers run parallel to the capture registers: 0x23 to 0x28 enable what 0x04 to
// 0x09 capture, and 0x29 goes with 0x0A. A bit has the same position in both, so do_chip_error can
// use one mask for the pair.
constexpr uint16_t kRegEnableFirst = 0x23, kRegEnableChip = 0x29;
constexpr uint16_t kRegResetRx = 0x40, kRegResetTx = 0x41, kRegResetChip = 0x42;
// Rows 0 to 23 are counted per port, four rows to a register and one byte of eight ports to a row.
// Rows 24 to 45 concern the whole chip and take one bit each in 0x0A, from bit 31 down to bit 10.
constexpr unsigned kPortRows = 24, kErrorRows = 46;
constexpr uint8_t kAttnStatus = 0x01;
constexpr uint32_t kSignature = 0x0C5A0000u;  // | chip
// Receiver-state halves: operational with power good; power good alone.
constexpr uint16_t kRcvrOperational = 0x00A0, kRcvrPowerGood = 0x0020;

// Pause between the pieces of a split answer.
constexpr int64_t kSplitPauseMs = 30;

// Gives a listening descriptor, or -1 with nothing left open. SO_REUSEADDR lets a restarted
// simulator bind its port again while connections of the previous run are still in TIME_WAIT. The
// loopback choice keeps the control listener unreachable from other hosts.
int listen_tcp(uint16_t port, bool loopback) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the kernel for the port instead of echoing the requested one, because a bind to port 0 lets
// the kernel choose. A caller that passes 0 learns the real number this way.
int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Client sockets are non-blocking, so a full send buffer shows up as EAGAIN; the function then
// waits up to one second for room and goes on where it stopped. When no room appears, or the
// connection has failed, it returns without telling the caller, and the rest of the bytes is
// dropped. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
// would end the process.
void write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (poll(&pfd, 1, 1000) <= 0) return;
            continue;
        }
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The terminating NUL is part of the data that goes on the wire, so an empty string still yields
// one byte.
std::vector<uint8_t> text_bytes(const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

}  // namespace

// Base 0 lets the prefix choose the base: "0x10" is 16, "16" is 16 and "010" is octal 8. The whole
// string must be used, so "12ms" stops after two characters and fails. An empty, non-numeric or
// too large text throws inside stoull and also gives false. v can already be changed when the
// result is false, as with the 12 of "12ms", so callers must look at the result first.
bool parse_num(const std::string& s, uint64_t& v) {
    try {
        size_t used = 0;
        v = std::stoull(s, &used, 0);
        return used == s.size();
    } catch (...) {
        return false;
    }
}

// Appends to out and does not clear it, so repeated calls build one byte string. Two digits make a
// byte: "7a0F" adds 0x7A and 0x0F. The "0x" is put in front because parse_num would otherwise read
// the pair as decimal or octal. An odd length is refused before anything is added, but a bad digit
// further on leaves the bytes before it in out.
bool parse_hex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        uint64_t b;
        if (!parse_num("0x" + s.substr(i, 2), b)) return false;
        out.push_back(static_cast<uint8_t>(b));
    }
    return true;
}

// The name must match exactly, case included. kind is written on a match only, so after false the
// caller's value is as it was. A new fault kind needs a row here to be reachable from the control
// line and a case in handle_packet to have an effect.
bool parse_fault(const std::string& name, FaultKind& kind) {
    static const std::pair<const char*, FaultKind> names[] = {
        {"noreply", FaultKind::NoReply},
        {"late", FaultKind::Late},
        {"hold", FaultKind::Hold},
        {"badseq", FaultKind::BadSeq},
        {"error", FaultKind::ServerError},
        {"refuse56", FaultKind::Refuse56},
        {"refuse59", FaultKind::Refuse59},
        {"bpastatus", FaultKind::BpaStatus},
        {"dcastatus", FaultKind::DcaStatus},
        {"cspstatus", FaultKind::CspStatus},
        {"partial", FaultKind::PartialClose},
        {"close", FaultKind::Close},
        {"oversize", FaultKind::Oversize},
        {"copy", FaultKind::Copy},
        {"stall", FaultKind::Stall},
        {"shortfail", FaultKind::ShortFail},
        {"split", FaultKind::Split},
        {"shortpass", FaultKind::ShortPass},
        {"shorttrace", FaultKind::ShortTrace},
        {"coalesce", FaultKind::Coalesce},
    };
    for (const auto& [n, k] : names)
        if (name == n) {
            kind = k;
            return true;
        }
    return false;
}

Simulator::Simulator(Scenario s) : scn_(std::move(s)) {
    // The pipe wakes the loop out of poll(). Both ends are non-blocking: a write to a full pipe
    // fails, which does no harm as unread bytes already make the loop wake, and the loop can drain
    // the pipe until it is empty. After a failure the -1 entries make the writers skip the
    // wake-up.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // now_ms() subtracts start_ms_, so this call relies on the field still being zero and stores
    // the plain monotonic time. From here on now_ms() counts milliseconds since construction, and
    // those are the times in the log, in the asyncs and in the due times.
    start_ms_ = now_ms();
    time_scale_ = qv::time_scale();
}

// stop() has to come first: it joins the serving thread, and closing descriptors while that thread
// still polls them could hit numbers the process has reused.
Simulator::~Simulator() {
    stop();
    for (auto& [id, c] : clients_) close(c.fd);
    if (listen_fd_ >= 0) close(listen_fd_);
    if (control_fd_ >= 0) close(control_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

// The monotonic clock does not jump when the wall clock is set, so due times stay valid. With
// start_ms_ at 1000, a clock of 2 s and 250000000 ns gives 1250.
int64_t Simulator::now_ms() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 - start_ms_;
}

// Returns the port really bound, or -1 on failure. This listener takes connections on every
// interface, unlike the control one.
int Simulator::listen(uint16_t port) {
    listen_fd_ = listen_tcp(port, false);
    return listen_fd_ < 0 ? -1 : bound_port(listen_fd_);
}

int Simulator::listen_control(uint16_t port) {
    control_fd_ = listen_tcp(port, true);
    return control_fd_ < 0 ? -1 : bound_port(control_fd_);
}

// start() serves from a thread of its own and returns at once, while run() serves on the calling
// thread until the loop ends. stop() joins only a thread that start() made, so it can be called
// again or without a start.
void Simulator::start() {
    thread_ = std::thread([this] { loop(); });
}

void Simulator::run() { loop(); }

void Simulator::stop() {
    {
        // The lock covers just the flag and is released before the join. The loop needs mu_ to see
        // the flag, so joining with the lock held would deadlock. The byte written to the pipe
        // afterwards ends a poll() that may otherwise wait without limit.
        std::lock_guard<std::mutex> g(mu_);
        stopping_ = true;
    }
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
}

// Takes no lock, because the signal may have interrupted a thread that holds mu_. It sets a flag
// of its own and writes one byte to the pipe; the loop tests the flag after poll() returns.
void Simulator::request_stop_from_signal() {
    signalled_ = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
}

// Each pass collects descriptors and the nearest due time under mu_, waits without the lock, then
// handles timers before input. Other threads get at the state mainly during that wait. fds and ids
// are parallel arrays: 0 marks the wake pipe, -1 the client listener, -2 the control listener, and
// other values are client ids. They are rebuilt on each pass because clients come and go while
// events are handled.
void Simulator::loop() {
    std::vector<pollfd> fds;
    std::vector<int> ids;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) return;
            fds.clear();
            ids.clear();
            fds.push_back({wake_[0], POLLIN, 0});
            ids.push_back(0);
            if (listen_fd_ >= 0) {
                fds.push_back({listen_fd_, POLLIN, 0});
                ids.push_back(-1);
            }
            if (control_fd_ >= 0) {
                fds.push_back({control_fd_, POLLIN, 0});
                ids.push_back(-2);
            }
            for (auto& [id, c] : clients_) {
                fds.push_back({c.fd, POLLIN, 0});
                ids.push_back(id);
            }
            int64_t now = now_ms();
            std::vector<int64_t> due;
            // Held replies are left out as they have no due time until "release" gives them one.
            // Counting them would make the loop wake for work it then skips.
            for (const auto& p : pending_)
                if (!p.held) due.push_back(p.due_ms);
            // A download window closes by itself at its time-out.
            if (int64_t w = next_window_deadline(); w >= 0) due.push_back(w);
            if (int64_t r = next_resend_due(); r >= 0) due.push_back(r);
            for (int64_t d : due) {
                // An overdue entry counts as a wait of 0, and the shortest wait wins. At time
                // 1000, entries due at 1030 and 900 give waits of 30 and 0, so poll() returns at
                // once. With nothing due the time-out stays -1 and the loop sleeps until a
                // descriptor has input.
                int64_t wait = std::max<int64_t>(0, d - now);
                if (timeout < 0 || wait < timeout) timeout = static_cast<int>(wait);
            }
        }
        int n = poll(fds.data(), fds.size(), timeout);
        // A wait cut short by a signal goes on below, so the stop flag and the timers are looked
        // at, and the test of n further down then skips the descriptors, whose revents mean
        // nothing after an error.
        if (n < 0 && errno != EINTR) return;
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_ || signalled_) return;
        expire_windows();
        resend_due_asyncs();
        // Late replies that are due.
        int64_t now = now_ms();
        // The index advances only past entries that stay, since an erase moves the next entry into
        // the same place. Erasing keeps the order of the list, so the pieces of a split packet
        // leave in sequence even when several are due in one pass. An entry whose client has gone
        // is dropped without being sent.
        for (size_t i = 0; i < pending_.size();) {
            if (!pending_[i].held && pending_[i].due_ms <= now) {
                Pending p = std::move(pending_[i]);
                pending_.erase(pending_.begin() + static_cast<long>(i));
                if (clients_.count(p.client)) {
                    send_to(p.client, p.bytes);
                    mark_replied(p.record);
                    if (p.copy) send_all(p.bytes, p.client);
                }
            } else {
                ++i;
            }
        }
        if (n <= 0) continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            int id = ids[k];
            if (id == 0) {
                char buf[64];
                // The pipe must be emptied, or poll() would report it readable again at once and
                // the loop would spin. The read ends with an error once nothing is left, because
                // the pipe is non-blocking.
                while (read(wake_[0], buf, sizeof buf) > 0) {
                }
            } else if (id == -1) {
                accept_on(listen_fd_, false);
            } else if (id == -2) {
                accept_on(control_fd_, true);
            } else if (clients_.count(id)) {
                read_client(clients_[id]);
            }
        }
    }
}

void Simulator::accept_on(int fd, bool control) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;
    // A packet goes out when it is written: an answer written right after
    // an async is not held back until the console acknowledges the async
    // (which a console waiting for that answer does only after its delayed
    // acknowledgement, some 40 ms).
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Client cl;
    cl.fd = c;
    // Ids count up and are not reused within a run, so a reply still pending for a closed client
    // cannot reach a later one, as it could if the descriptor number were the key.
    cl.id = next_client_++;
    cl.control = control;
    clients_[cl.id] = cl;
}

// Closes the socket, removes the registration and forgets the client. After it returns, references
// to that Client are dead, so callers must not touch theirs again. The client is erased before the
// list event goes out, which keeps the event from being written to the closed descriptor. Pending
// replies may stay queued; the loop drops them when they fall due. An unknown id does nothing.
void Simulator::close_client(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    close(it->second.fd);
    bool was_registered = false;
    for (auto r = regs_.begin(); r != regs_.end();) {
        if (r->client == id) {
            r = regs_.erase(r);
            was_registered = true;
        } else {
            ++r;
        }
    }
    clients_.erase(it);
    // The registration list changed: every console hears of it.
    if (was_registered) send_async(registration_list_packet(kAsync, 0x76).wire());
}

void Simulator::read_client(Client& c) {
    // The id is copied because handling a packet can destroy c. Later checks look the id up in
    // clients_ instead of using the reference.
    const int id = c.id;
    uint8_t buf[4096];
    bool eof = false;
    // Reads until the socket is empty. End of stream is only noted here and acted on at the end,
    // so requests that arrived complete before the peer closed are still carried out.
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
            c.in.insert(c.in.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        eof = true;
        break;
    }
    if (c.control) {
        // Takes one line at a time and leaves an unfinished one in c.in for the next read. A
        // trailing carriage return is removed, so clients that end lines with CR LF work too.
        // After "quit" the lines that follow in the buffer are not run.
        for (;;) {
            auto nl = std::find(c.in.begin(), c.in.end(), '\n');
            if (nl == c.in.end()) break;
            std::string line(c.in.begin(), nl);
            c.in.erase(c.in.begin(), nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string answer = handle_control(line);
            write_all(c.fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
            if (stopping_) return;
        }
    } else {
        // TCP keeps no packet borders, so a packet is taken out only when its header and the
        // payload length named there have arrived in full. A read that holds two and a half
        // packets handles two and keeps the half in c.in.
        while (c.in.size() >= kHeaderSize) {
            Packet req;
            req.hdr = decode_header(c.in.data());
            // A client that does not speak the protocol loses its connection.
            if (req.hdr.start != kStartWord || req.hdr.length > kMaxPayload) {
                close_client(id);
                return;
            }
            if (c.in.size() < kHeaderSize + req.hdr.length) break;
            req.payload.assign(c.in.begin() + kHeaderSize,
                               c.in.begin() + kHeaderSize + req.hdr.length);
            c.in.erase(c.in.begin(), c.in.begin() + kHeaderSize + req.hdr.length);
            handle_packet(c, req);
            // A fault can close the connection inside handle_packet, which erases the Client that
            // c refers to. The lookup by id must come before the next use of c.in.
            if (!clients_.count(id)) return;
        }
    }
    if (eof) close_client(id);
}

// With coalesce set to 2, the first packet is only stored and the count drops to 1; the second is
// added behind it, the count reaches 0 and both go out in one write. The client thus finds two
// packets in one burst. With a count of 0 packets are written directly.
void Simulator::deliver(Client& c, const std::vector<uint8_t>& bytes) {
    if (c.coalesce > 0) {
        c.held.insert(c.held.end(), bytes.begin(), bytes.end());
        if (--c.coalesce > 0) return;
        write_all(c.fd, c.held.data(), c.held.size());
        c.held.clear();
        return;
    }
    write_all(c.fd, bytes.data(), bytes.size());
}

// A client that has gone or was stalled by a fault is skipped silently, so callers need not check
// before they send.
void Simulator::send_to(int client, const std::vector<uint8_t>& bytes) {
    auto it = clients_.find(client);
    if (it != clients_.end() && !it->second.stalled) deliver(it->second, bytes);
}

// Asyncs, registration events and copies go to registered consoles only: a
// class client reads nothing but the answers to its own requests.
void Simulator::send_all(const std::vector<uint8_t>& bytes, int except) {
    for (auto& [id, c] : clients_)
        if (!c.control && !c.stalled && c.registered && id != except) deliver(c, bytes);
}

// The piece size is rounded up: 100 bytes in 3 pieces make 34, 34 and 32 bytes, due 0, 30 and 60
// ms from now. The rounding can give fewer pieces than asked, as 5 bytes in 4 pieces go out as 2,
// 2 and 1. A count of 0 is treated as 1, and the count cannot exceed the number of bytes. Every
// piece carries the same log record, so the reply time in the log ends up as that of the last
// piece.
void Simulator::queue_split(int client, const std::vector<uint8_t>& bytes, int pieces,
                            size_t record) {
    const size_t n = std::clamp<size_t>(size_t(pieces), 1, bytes.size());
    const size_t step = (bytes.size() + n - 1) / n;
    int64_t due = now_ms();
    for (size_t at = 0; at < bytes.size(); at += step, due += kSplitPauseMs) {
        std::vector<uint8_t> piece(
            bytes.begin() + static_cast<long>(at),
            bytes.begin() + static_cast<long>(std::min(bytes.size(), at + step)));
        pending_.push_back({due, client, piece, record, false});
    }
}

// An async fault applies to the first packet that matches its vport, with a negative vport
// matching any packet. Its after count is used up first: with after=2 two matching asyncs go out
// normally and the third gets the fault. The fault is then removed, so it works once, though on
// that occasion for every registered console.
void Simulator::send_async(const std::vector<uint8_t>& bytes, int except) {
    const int64_t vport = bytes.size() >= kHeaderSize ? decode_header(bytes.data()).vport : -1;
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
        return f.async && (f.vport < 0 || f.vport == vport);
    });
    if (it != faults_.end() && it->after > 0) {
        --it->after;
        it = faults_.end();
    }
    if (it == faults_.end()) {
        send_all(bytes, except);
        return;
    }
    // Copied before the erase, because the iterator points into faults_ and is invalid afterwards.
    const Fault f = *it;
    faults_.erase(it);
    for (auto& [id, c] : clients_) {
        if (c.control || c.stalled || !c.registered || id == except) continue;
        if (f.kind == FaultKind::Split) {
            // An async has no entry in the request log. SIZE_MAX lies past the end of any log, so
            // mark_replied ignores it.
            queue_split(id, bytes, f.arg, SIZE_MAX);
        } else {
            // The async stays in the client's buffer until the next packet for that client, so the
            // two arrive together.
            c.coalesce = 2;
            deliver(c, bytes);
        }
    }
}

// Relies on current_client_, which handle_packet sets before it has a request answered. A client
// that can no longer be found counts as a class client.
bool Simulator::class_client() const {
    auto it = clients_.find(current_client_);
    return it == clients_.end() || !it->second.registered;
}

void Simulator::mark_replied(size_t record) {
    // The range test lets asyncs pass SIZE_MAX, and it covers late replies whose index lies past
    // the end after the log was cleared.
    if (record < log_.size()) log_[record].replied_ms = now_ms();
}

void Simulator::handle_packet(Client& c, const Packet& req) {
    RequestRecord rec;
    rec.received_ms = now_ms();
    rec.client = c.id;
    rec.seqnum = req.hdr.seqnum();
    rec.msgtype = req.hdr.msgtype();
    rec.queue = req.hdr.queue_id();
    rec.major = req.hdr.major;
    rec.minor = req.hdr.minor;
    rec.vport = req.hdr.vport;
    rec.ip = req.hdr.ip();
    rec.user1 = req.hdr.corr[14];
    rec.payload = hex(req.payload.data(), req.payload.size());
    // answer and the methods below it report back through these members: mute_reply_ suppresses
    // the reply, and follow_ups_ lists board events to send behind it. They are reset here so that
    // nothing from the previous request leaks into this one.
    current_client_ = c.id;
    mute_reply_ = false;
    follow_ups_.clear();

    // The first queued fault that matches this request's type (and table)
    // applies; a cut trace waits for a trace-log request.
    Fault fault;
    bool faulty = false;
    // A negative field in a fault matches any request. The search stops at the first match, so
    // faults fire in the order in which they were queued, and each one fires once. Async faults
    // are left for send_async.
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->async && (it->msgtype < 0 || it->msgtype == rec.msgtype) &&
            (it->table < 0 || it->table == table_of(req)) &&
            (it->vport < 0 || it->vport == int64_t(req.hdr.vport)) &&
            (it->user1 < 0 || it->user1 == int(rec.user1)) &&
            (it->kind != FaultKind::ShortTrace || is_trace_log(req))) {
            // A fault that still lets requests through counts this one and ends the search, so
            // faults queued behind it do not see the request. With after=1 the first match is
            // answered normally and the second gets the fault.
            if (it->after > 0) {
                --it->after;
                break;
            }
            fault = *it;
            faults_.erase(it);
            faulty = true;
            break;
        }
    }
    Packet reply;
    // The refusal is settled before answer() runs, since a refused command must leave the model as
    // it was. When the service processor is down or unknown, the request takes the normal way and
    // gets the error for a missing vport; the status fault is then applied to that reply.
    Csp* refused = faulty && fault.kind == FaultKind::CspStatus && req.hdr.major == kCspCommand
                       ? scn_.csp_by_vport(req.hdr.vport)
                       : nullptr;
    if (refused != nullptr && refused->up) {
        // A service processor that refuses a command does none of it.
        reply.hdr = req.hdr;
        reply.payload.assign(req.payload.begin(),
                             req.payload.begin() + std::min<size_t>(8, req.payload.size()));
        rec.frame = refused->frame;
        rec.cage = req.hdr.cageid;
    } else {
        // The command is carried out before a fault changes or drops its reply. A write under
        // "noreply" or "close" has therefore taken effect in the model, and a client that sends it
        // again runs it a second time.
        reply = answer(req, rec.frame, rec.cage);
    }
    // Logged after answer(), which fills in frame and cage, and before the faults, so requests
    // that get no reply are listed too. The index rather than a pointer is kept for the reply
    // time, because the log can grow and move before a late reply goes out.
    log_.push_back(rec);
    const size_t index = log_.size() - 1;
    if (mute_reply_) return;
    int delay = reply_delay_ms_;
    bool held = false;
    // A standing mirror: the other consoles follow this console's work on
    // the service processors, the requester's correlator kept.
    bool copy = mirror_ && is_mirrored(req);
    if (faulty) {
        switch (fault.kind) {
            case FaultKind::NoReply:
                return;
            case FaultKind::Late:
                delay = fault.arg;
                break;
            case FaultKind::Hold:
                held = true;
                break;
            case FaultKind::BadSeq:
                // The mask is not zero, so the number differs from the request's in every case:
                // sequence number 1 comes back as 0x5A5A0001.
                reply.hdr.set_seqnum(reply.hdr.seqnum() ^ 0x5A5A0000u);
                break;
            case FaultKind::ServerError:
                reply = server_error(req, static_cast<uint32_t>(fault.arg));
                break;
            case FaultKind::Refuse56:
                reply.hdr.minor = 0x56;
                break;
            case FaultKind::Refuse59:
                reply.hdr.minor = 0x59;
                break;
            case FaultKind::BpaStatus:
                if (reply.payload.empty()) reply.payload.resize(1);
                reply.payload[0] = static_cast<uint8_t>(fault.arg);
                break;
            case FaultKind::DcaStatus:
                if (reply.payload.size() < 14) reply.payload.resize(14);
                // Bytes 10 to 13 hold the DCA status, and all four take the low byte of the
                // argument: 1 gives 01 01 01 01. A shorter reply is first extended to 14 bytes so
                // that the field exists.
                for (int i = 10; i < 14; ++i) reply.payload[i] = static_cast<uint8_t>(fault.arg);
                break;
            case FaultKind::CspStatus:
                if (reply.payload.size() < 5) reply.payload.resize(5);
                reply.payload[4] = static_cast<uint8_t>(fault.arg);
                break;
            case FaultKind::PartialClose: {
                auto bytes = reply.wire();
                write_all(c.fd, bytes.data(), 15);
                close_client(c.id);
                return;
            }
            case FaultKind::Stall: {
                auto bytes = reply.wire();
                write_all(c.fd, bytes.data(), 15);
                // The connection stays open and its requests are still read and carried out, but
                // send_to and send_all skip the client from now on. It is left waiting for the
                // rest of a packet of which it has 15 bytes.
                c.stalled = true;
                return;
            }
            case FaultKind::Close:
                close_client(c.id);
                return;
            case FaultKind::Oversize: {
                auto bytes = reply.wire();
                // The length field is overwritten in the encoded bytes, and the packet is then
                // filled with 0xEE to match. Header and byte count therefore agree, and a client
                // that trusts the length can read the packet to its end.
                qv::put_le16(bytes.data() + 6, 2000);
                bytes.resize(kHeaderSize + 2000, 0xEE);
                write_all(c.fd, bytes.data(), bytes.size());
                mark_replied(index);
                return;
            }
            case FaultKind::Copy:
                copy = true;
                break;
            case FaultKind::ShortFail: {
                const MinorPair* m = minors_of(req.hdr.major, req.hdr.minor);
                // An argument of 0 stands for the default code 1000. Where the request has a
                // failure minor it is used even for a registered console, and the payload becomes
                // 6 bytes: the 4 of the code and two zeros.
                reply = server_error(req, fault.arg != 0 ? uint32_t(fault.arg) : kHsInvalidPacket);
                if (m != nullptr) reply.hdr.minor = m->failure;
                reply.payload.resize(6, 0);
                break;
            }
            case FaultKind::ShortPass:
                reply.payload.resize(1);
                break;
            case FaultKind::ShortTrace:
                cut_trace(reply);
                break;
            case FaultKind::Split:
                queue_split(c.id, reply.wire(), fault.arg, index);
                return;
            case FaultKind::Coalesce:
                c.coalesce = 2;
                break;
        }
    }
    auto bytes = reply.wire();
    log_[index].reply_bytes = bytes.size();
    // The finished bytes are queued, so later changes to the model do not alter a late reply. For
    // a held reply the due time has no meaning until "release" replaces it.
    if (delay > 0 || held) {
        pending_.push_back({now_ms() + delay, c.id, bytes, index, copy, held});
        return;
    }
    send_to(c.id, bytes);
    mark_replied(index);
    if (copy) send_all(bytes, c.id);
    // Events that a trigger command caused go out after its reply, so the requester reads the
    // answer to the command before the event. answer_dca only notes them, as at that point the
    // reply has not been sent.
    for (const auto& [frame, cage, letter] : follow_ups_) board_async(frame, cage, letter, {});
    follow_ups_.clear();
    // A registration changes the list every console sees.
    if (req.hdr.major == kRegistration && reply.hdr.major == kRegistration)
        send_async(registration_list_packet(kAsync, 0x76).wire(), c.id);
}

// A registered console hears of a refusal in class 0xB0; a class client
// gets the failure minor of its request with the server's code (1000 to
// 1009) in 4 bytes.
Packet Simulator::server_error(const Packet& req, uint32_t rc) {
    Packet p;
    p.hdr = req.hdr;
    const MinorPair* m = minors_of(req.hdr.major, req.hdr.minor);
    // A class client that asks 0x80/0x54 of an unknown vport gets minor 0x56 with code 1003, while
    // a registered console gets the error class with code 1. A class client whose request has no
    // row in kMinors also gets the error class. Codes from 1000 up are not among the three
    // translated ones and pass unchanged.
    if (m != nullptr && class_client()) {
        p.hdr.minor = m->failure;
        if (rc == kErrNoVport) rc = kHsBadVport;
        if (rc == kErrBadClass) rc = kHsInvalidMinor;
        if (rc == kErrBadPayload) rc = kHsInvalidPacket;
    } else {
        p.hdr.major = kServerError;
    }
    append_le32(p.payload, rc);
    return p;
}

Packet Simulator::answer_query(const Packet& req) {
    const Header& h = req.hdr;
    Packet p;
    p.hdr = h;
    // The payload must be exactly the 4 address bytes. Another length and an unlisted address both
    // give null, which the callers turn into code 1000.
    auto console_of = [&]() -> const Console* {
        if (req.payload.size() != 4) return nullptr;
        for (const auto& c : scn_.consoles)
            if (std::equal(c.ip, c.ip + 4, req.payload.begin())) return &c;
        return nullptr;
    };
    switch (h.minor) {
        case 0x1A:  // BPA vports
            for (const auto& b : scn_.bpas)
                if (b.up) append_le32(p.payload, b.vport);
            break;
        case 0x17:  // service-processor vports
            for (const auto& c : scn_.csps)
                if (c.up) append_le32(p.payload, c.vport);
            break;
        case 0x26:  // consoles: their addresses
            for (const auto& c : scn_.consoles) p.payload.insert(p.payload.end(), c.ip, c.ip + 4);
            break;
        case 0x2C: {  // a console's BPAs
            const Console* c = console_of();
            if (c == nullptr) return server_error(req, kHsInvalidPacket);
            for (uint32_t v : c->bpas) append_le32(p.payload, v);
            break;
        }
        case 0x2F: {  // a console's type-model and serial
            const Console* c = console_of();
            if (c == nullptr) return server_error(req, kHsInvalidPacket);
            // The field is fixed at 16 bytes: type-model from 0, the star at 8, serial from 9. An
            // 8-character type-model and a 7-character serial fill it exactly, and shorter ones
            // leave zeros.
            p.payload.assign(16, 0);
            std::copy(c->tm.begin(), c->tm.end(), p.payload.begin());
            p.payload[8] = '*';
            std::copy(c->se.begin(), c->se.end(), p.payload.begin() + 9);
            break;
        }
        default:
            return server_error(req, kErrBadClass);
    }
    // 0x17 has no row in kMinors, so its answer keeps the minor of the request.
    if (const MinorPair* m = minors_of(h.major, h.minor)) p.hdr.minor = m->answer;
    return p;
}

// Each entry takes 12 bytes, three little-endian words for address, seconds and microseconds, so
// two consoles make 24 bytes. The same body serves as the answer to a registration and as the
// event to the other consoles.
Packet Simulator::registration_list_packet(uint8_t major, uint8_t minor) {
    Packet p;
    p.hdr.major = major;
    p.hdr.minor = minor;
    for (const auto& r : regs_)
        for (uint32_t w : {r.ip, static_cast<uint32_t>(r.sec), static_cast<uint32_t>(r.usec)})
            append_le32(p.payload, w);
    return p;
}

// frame and cage are outputs for the request log. They are set once a BPA or service processor
// that is up has been found; on the other paths they keep what the caller put there.
Packet Simulator::answer(const Packet& req, int& frame, int& cage) {
    const Header& h = req.hdr;
    switch (h.major) {
        case kQuery:
            return answer_query(req);
        case kRegistration: {
            // 0x31 the switch manager's, 0x37 the error logger's (address,
            // start seconds and microseconds), 0x40 the frame tools' (the
            // same and a mask): one list, first registrant first.
            const uint8_t answer_minor = h.minor == 0x37 ? 0x38 : h.minor == 0x40 ? 0x41 : 0x31;
            const size_t need = h.minor == 0x40 ? 16 : 12;
            if ((h.minor != 0x31 && h.minor != 0x37 && h.minor != 0x40) ||
                req.payload.size() < need)
                return server_error(req, kErrBadPayload);
            auto le = [&](size_t at) { return get_le32(req.payload, at); };
            // A console that registers again replaces its entry.
            const int client = current_client_;
            regs_.erase(std::remove_if(regs_.begin(), regs_.end(),
                                       [&](const RegEntry& r) { return r.client == client; }),
                        regs_.end());
            // The new entry goes to the end, so a console that registers again loses its earlier
            // place in the list.
            regs_.push_back(
                {le(0), static_cast<int32_t>(le(4)), static_cast<int32_t>(le(8)), client});
            // Set only after the payload was accepted. From here on the client receives asyncs and
            // hears of refusals in the error class, because class_client() now returns false for
            // it.
            clients_[client].registered = true;
            Packet p = registration_list_packet(h.major, h.minor);
            // The request's header replaces the one from the list packet, so the answer carries
            // the correlator by which the client finds its request. The minor is then set to the
            // answer's.
            p.hdr = h;
            p.hdr.minor = answer_minor;
            return p;
        }
        case kBpaCommand: {
            Bpa* b = scn_.bpa_by_vport(h.vport);
            // A BPA that is down is refused in the same way as one that does not exist.
            if (b == nullptr || !b->up) return server_error(req, kErrNoVport);
            frame = b->frame;
            cage = h.cageid;
            // A FRU the test made busy: the BPA refuses its register commands.
            if (Fru* f = register_fru(*b, req); f != nullptr && feprom_take_busy(*f))
                return server_error(req, kHsBpaBusy);
            Packet p = answer_bpa(req, *b);
            if (const MinorPair* m = minors_of(h.major, h.minor)) p.hdr.minor = m->answer;
            return p;
        }
        case kCspCommand: {
            Csp* c = scn_.csp_by_vport(h.vport);
            if (c == nullptr || !c->up) return server_error(req, kErrNoVport);
            frame = c->frame;
            cage = h.cageid;
            return answer_csp(req, *c);
        }
        default:
            return server_error(req, kErrBadClass);
    }
}

// The FRU a register command addresses: by the header's cage and the
// command's port address; a sector buffer cleared by hand (code 0xFF) goes
// to cage 255 and names a FRU of any cage by its port.
Fru* Simulator::register_fru(Bpa& b, const Packet& req) {
    // Gives null for commands other than 0x78, so answer() can call it for every BPA request to
    // look for a busy FRU. Byte 2 is the port address and byte 3 the code. A FRU in the header's
    // cage wins; only cage 255 with code 0xFF widens the search to the other FRUs of this BPA and
    // then to its siblings.
    const auto& in = req.payload;
    if (in.size() < 4 || in[0] != 0x78) return nullptr;
    if (Fru* f = frame_fru_at_port(b, req.hdr.cageid, in[2])) return f;
    if (req.hdr.cageid != 255 || in[3] != 0xFF) return nullptr;
    for (Fru& f : b.frus)
        if (fru_port(f) == in[2]) return &f;
    for (Bpa* o : scn_.siblings(b))
        for (Fru& f : o->frus)
            if (f.cage != 255 && fru_port(f) == in[2]) return &f;
    return nullptr;
}

// The return code for a FRU the BPA does not have: a FRU of a known cage,
// or a cage it does not know.
uint8_t Simulator::fru_status(Bpa& b, uint8_t cage) {
    // When cage 3 has FRUs, an unknown FRU there gives 34. When cage 9 has none, the answer is 33.
    // Cage 255 counts as known even without FRUs.
    if (cage == 255 || !cage_frus(b, cage).empty()) return kBpaFruNotPresent;
    return kBpaCageNotPresent;
}

// Fills view with the lock held, so it shows one moment of a FRU that the serving thread may be
// programming. Returns false, with view untouched, when the BPA or the FRU does not exist.
bool Simulator::feprom(uint32_t bpa_vport, uint8_t cage, uint8_t fru_id, FepromView& view) {
    std::lock_guard<std::mutex> g(mu_);
    Bpa* b = scn_.bpa_by_vport(bpa_vport);
    Fru* f = b != nullptr ? frame_fru(*b, cage, fru_id) : nullptr;
    if (f == nullptr) return false;
    view = feprom_view(*f, now_ms());
    return true;
}

Packet Simulator::answer_bpa(const Packet& req, Bpa& b) {
    Packet p;
    p.hdr = req.hdr;
    const auto& in = req.payload;
    if (in.empty()) {
        p.payload = {kBpaBadCommand, 0};
        return p;
    }
    const uint8_t cmd = in[0];
    // Reads past the end of the request give 0, so a command that is too short runs with zero
    // arguments instead of reading outside the buffer.
    auto arg = [&](size_t i) -> uint8_t { return i < in.size() ? in[i] : 0; };
    // A DCA request names its cage in the header, or (the frame tool's
    // engineering requests, sent to the BPA as a whole) in its third byte.
    const uint8_t dca_cage = req.hdr.cageid != 0 ? req.hdr.cageid : arg(2);
    std::vector<uint8_t>& out = p.payload;
    // Success is assumed: a case that fails overwrites byte 0 and leaves the sequence byte, by
    // which the reply can be told from others. answer_frame_bpa sees the command first, and the
    // switch below handles only what it returns false for.
    out = {0, arg(1)};  // BPA return code, sequence byte
    if (answer_frame_bpa(req, b, out)) return p;

    switch (cmd) {
        case 0x64:  // frame number
            put_be16(out, 2, b.frame);
            break;
        case 0x63:  // set frame number
            b.frame = static_cast<uint16_t>(arg(2) << 8 | arg(3));
            break;
        case 0x33: {  // available FRUs (0x35, the downloadable ones: frame_bpa.cpp)
            // One record per cage: count (1 + FRUs), cage, FRU ids.
            std::vector<uint8_t> cages;
            // Collects the distinct cages in the order in which they first appear. Cage 255 is
            // kept out here and added last, and only when the BPA has VPD.
            for (const auto& f : b.frus)
                if (f.cage != 255 && std::find(cages.begin(), cages.end(), f.cage) == cages.end())
                    cages.push_back(f.cage);
            if (b.vpd) cages.push_back(255);
            for (uint8_t cg : cages) {
                // Remembers where the count byte of this record sits, as the count is known only
                // after the ids have been added. Cage 3 with FRUs 5 and 6 gives 03 03 05 06: count
                // 3, cage 3, then the two ids.
                size_t at = out.size();
                out.push_back(1);
                out.push_back(cg);
                for (const auto& f : b.frus)
                    if (f.cage == cg) {
                        out.push_back(f.id);
                        ++out[at];
                    }
                for (uint8_t id : vpd_fru_ids(b, cg)) {
                    // The search begins behind the count and cage bytes, which could have the same
                    // value as an id. An id that both the FRU list and the VPD name is thus listed
                    // once.
                    if (std::find(out.begin() + long(at) + 2, out.end(), id) != out.end()) continue;
                    out.push_back(id);
                    ++out[at];
                }
            }
            break;
        }
        case 0xA2: {  // FRU information: level (4 bytes), type (2 bytes), port address
            Fru* fru = frame_fru(b, arg(2), arg(3));
            if (fru == nullptr) {
                out[0] = fru_status(b, arg(2));
                break;
            }
            put_be32(out, 2, feprom_running_level(*fru, now_ms()));
            put_be16(out, 6, fru_code(*fru));
            out.push_back(fru_port(*fru));
            break;
        }
        case 0x78: {  // FRU register command: the FRU by cage and port address
            Fru* fru = register_fru(b, req);
            if (fru == nullptr && req.hdr.cageid == 0 && (arg(3) == 3 || arg(3) == 0x14)) {
                // No FRU at that port: the DCA memory of the port (framedebug's
                // readMem and writeMem), 64 KB, zeros until written.
                std::vector<uint8_t>& mem = b.dca_memory[arg(2)];
                mem.resize(0x10000, 0);
                const size_t addr = static_cast<size_t>(arg(4) << 8 | arg(5)), n = arg(6);
                for (size_t i = 0; i < n; ++i) {
                    // Addresses wrap at 64 KB: 4 bytes from 0xFFFE touch 0xFFFE, 0xFFFF, 0 and 1.
                    // Code 3 reads, and the other code admitted here, 0x14, stores the bytes that
                    // start at offset 7.
                    const size_t a = (addr + i) & 0xFFFF;
                    if (arg(3) == 3)
                        out.push_back(mem[a]);
                    else
                        mem[a] = arg(7 + i);
                }
                break;
            }
            if (fru == nullptr) {
                out[0] = kBpaFruNotPresent;
                break;
            }
            RegisterAnswer a = feprom_register(*fru, in, now_ms());
            out[0] = a.status;
            out.insert(out.end(), a.data.begin(), a.data.end());
            break;
        }
        case 0x9B:  // redundancy of a FRU: cage, FRU id
            if (Fru* fru = frame_fru(b, arg(2), arg(3)))
                out[0] = fru->redundant ? 0 : kFepromNotRedundant;
            else
                out[0] = fru_status(b, arg(2));
            break;
        case 0x90:  // the BPA's state byte
            out.push_back(b.state);
            break;
        case 0x97:  // BPA power: side bits, state, then the seven DCVP bytes
            out.push_back(b.side);
            out.push_back(b.state);
            out.resize(out.size() + 7, 0);
            break;
        case 0xC1: {  // reset acknowledge of the cage's FRU that was programmed
            bool done = false;
            if (req.hdr.cageid == 255) {
                done = feprom_reset_done(*b.fru(255, 0x80), now_ms());
            } else {
                // The compound assignment calls feprom_reset_done for each FRU of the cage, even
                // after one has reported done. A logical or with short-circuit would leave the
                // later FRUs unasked.
                for (Fru* f : cage_frus(b, req.hdr.cageid)) done |= feprom_reset_done(*f, now_ms());
            }
            out[0] = done ? kResetDone : kResetPending;
            break;
        }
        case 0x93: {  // MDA full function: bits of the cage's MDAs in data byte 6
            static const std::pair<uint8_t, uint8_t> mda_bits[] = {
                {0x98, 0x01}, {0x99, 0x02}, {0xC8, 0x04}, {0xC9, 0x08}, {0x8F, 0x01}};
            uint8_t bits = 0;
            for (auto [id, bit] : mda_bits)
                if (Fru* f = frame_fru(b, arg(2), id);
                    f != nullptr && f->feprom.faults.fullfunction)
                    bits |= bit;
            // Six zero bytes put the result at data byte 6, which is index 8 of the payload. 0x98
            // and 0xC8 together give 0x05; 0x98 and 0x8F share bit 0x01.
            out.resize(2 + 6, 0);
            out.push_back(bits);
            break;
        }
        case 0xAD: {  // one DSP record: cage, FRU id, the record
            Fru* fru = frame_fru(b, arg(2), arg(3));
            if (fru == nullptr || in.size() < 4) {
                out[0] = fru == nullptr ? fru_status(b, arg(2)) : kBpaBadCommand;
                break;
            }
            bool noreply = false;
            out[0] = feprom_dsp_record(*fru, std::vector<uint8_t>(in.begin() + 4, in.end()),
                                       now_ms(), noreply);
            // Applied but not answered: the record may have run.
            if (noreply) mute_reply_ = true;
            break;
        }
        case 0x0A:  // vport test: status only
        case 0x72:  // acknowledgement of a BPC event (its number in byte 2)
            break;
        case 0xEE:  // extended error data of a BPC event: 00, log id
            answer_ext_error(b, arg(2), out);
            break;
        case 0x31: {  // SEEPROM read: cage, FRU, offset, count (16 bits)
            // The count is limited to 256, and the reply has the full count even when the image is
            // shorter: 8 bytes from offset 16 of a 20-byte image return 4 bytes and 4 zeros. A
            // stored image takes precedence over the one made from the VPD, so bytes written with
            // 0x32 are read back.
            const size_t cnt = std::min<size_t>(static_cast<size_t>(arg(5) << 8 | arg(6)), 256);
            out.resize(2 + cnt, 0);
            auto img = b.eeproms.find(uint16_t(arg(2) << 8 | arg(3)));
            const std::vector<uint8_t> made =
                img == b.eeproms.end() ? vpd_fru_image(b, arg(2), arg(3)) : std::vector<uint8_t>{};
            const std::vector<uint8_t>& from = img != b.eeproms.end() ? img->second : made;
            for (size_t i = 0; i < cnt && arg(4) + i < from.size(); ++i)
                out[2 + i] = from[arg(4) + i];
            break;
        }
        case 0x9C:  // cage query: 19 bytes per cage
            for (const auto& cg : b.cages) {
                out.push_back(cg.type);
                out.insert(out.end(), cg.mtms, cg.mtms + 16);
                out.push_back(cg.power);
                out.push_back(cg.owner);
            }
            break;
        case 0x91:  // I/O power status
            out.push_back(b.iostatus);
            break;
        case 0x26:  // environmentals, sets 1 and 2, and a board's (3, cage)
            if (arg(2) == 1) out.insert(out.end(), b.env1.begin(), b.env1.end());
            if (arg(2) == 2) out.insert(out.end(), b.env2.begin(), b.env2.end());
            if (arg(2) == 3) {
                SwitchBoard* sb = b.board(arg(3));
                if (sb == nullptr)
                    out[0] = kBpaCageNotPresent;
                else
                    out.insert(out.end(), sb->env.begin(), sb->env.end());
            }
            break;
        case 0x89:  // power on all I/O
        case 0x10:  // deactivate a FRU
        case 0x11:  // activate a FRU
            break;
        case 0x71:  // DCA pass-through: the reply comes without the 0x71 byte
            // The acknowledged sequence number is in the first two data bytes. This happens before
            // the board is looked up, so the repeats stop even when the cage has no board in the
            // model.
            if ((arg(5) << 8 | arg(6)) == kDcaAsyncAck)
                dca_async_acked(b.vport, dca_cage,
                                static_cast<uint16_t>(arg(kDcaHead) << 8 | arg(kDcaHead + 1)));
            if (SwitchBoard* sb = b.board(dca_cage)) {
                out = answer_dca(in, b.frame, *sb);
                break;
            }
            // A cage without a board still answers with success: the request comes back without
            // its 0x71 byte and with both status fields zero.
            out.assign(in.begin() + 1, in.end());
            if (out.size() < 14) out.resize(14, 0);
            out[0] = 0;                                // pass-through status
            for (int i = 10; i < 14; ++i) out[i] = 0;  // DCA status
            break;
        case 0x1A:    // voltage current: cage, boundary, group
        case 0x1B: {  // voltage volts
            SwitchBoard* sb = b.board(arg(2));
            unsigned group = arg(4);
            if (sb == nullptr || group < 1 || group > 2) {
                out[0] = kBpaCageNotPresent;
                break;
            }
            // Groups are numbered from 1 in the request and from 0 in the arrays, which the range
            // test above allows for.
            put_be32(out, 2, cmd == 0x1A ? sb->current[group - 1] : sb->volts[group - 1]);
            break;
        }
        case 0x70: {  // raw JTAG shift to a board's DCA (major 1)
            SwitchBoard* sb = b.board(dca_cage);
            if (sb != nullptr && (arg(5) == 3 || arg(5) == 'E')) {
                out = answer_dca70(in, *sb);
                break;
            }
            if (sb == nullptr || arg(5) != 1) {
                out[0] = kBpaCageNotPresent;
                break;
            }
            // The c70 answer: the request's head without its 0x70, return
            // code 0, then 120 data bytes; a data chunk reads a known
            // pattern (byte i is i), the other shifts read zeros.
            out.assign(in.begin() + 1, in.begin() + std::min<size_t>(in.size(), 11));
            out.resize(10, 0);
            out[0] = 0;
            out[6] = 0;
            // Sub-command 6 returns the pattern only when byte 9 is not zero, while 7 returns it
            // in any case. The other shifts answer with 120 zeros.
            const bool chunk = arg(6) == 6 && arg(9) != 0;
            for (size_t i = 0; i < kShiftData; ++i)
                out.push_back(chunk || arg(6) == 7 ? static_cast<uint8_t>(i) : 0);
            break;
        }
        case 0x84:    // power off boundary: cage, 0xFF
        case 0x85: {  // power on boundary
            if (b.board(arg(2)) == nullptr) {
                out[0] = kBpaCageNotPresent;
                break;
            }
            // As the control line "board off|on" does: power status, links
            // and the board's asyncs.
            fabric_change({"board", cmd == 0x84 ? "off" : "on", std::to_string(b.frame),
                           std::to_string(arg(2))});
            break;
        }
        case 0x27:  // LED
            break;
        case 0x32: {  // SEEPROM write: cage, FRU, offset, then the bytes
            std::vector<uint8_t>& img = b.eeproms[uint16_t(arg(2) << 8 | arg(3))];
            // The first write starts from the image made of the VPD, so bytes it does not touch
            // keep their former values. A write beyond the end fills the gap with 0xFF: a 4-byte
            // image written at offset 6 gets 0xFF at 4 and 5.
            if (img.empty()) img = vpd_fru_image(b, arg(2), arg(3));
            for (size_t i = 5; i < in.size(); ++i) {
                const size_t at = arg(4) + (i - 5);
                if (img.size() <= at) img.resize(at + 1, 0xFF);
                img[at] = in[i];
            }
            break;
        }
        case 0x24: {  // blowers: cage, 0x06
            const Bpa::CageEnv& e = b.env[arg(2)];
            put_be16(out, 2, e.blower1);
            put_be16(out, 4, e.blower2);
            out.push_back(e.temp);
            break;
        }
        case 0x22:  // fan speed: cage, 0x06, rpm; a set without the lock unlocks
            b.env[arg(2)].rpm = static_cast<uint16_t>(arg(4) << 8 | arg(5));
            b.env[arg(2)].lock = 0;
            break;
        case 0xBB:  // fan lock (cage alone) or bias mode (cage, 0x04, mode)
            // The length tells the two forms apart: up to 3 bytes is the lock, more is the bias
            // mode, which needs 0x04 in byte 3. Other longer requests change nothing and still
            // succeed.
            if (in.size() <= 3)
                b.env[arg(2)].lock = 1;
            else if (arg(3) == 0x04)
                b.env[arg(2)].bias_mode = arg(4);
            break;
        case 0x20: {  // bias value: cage, 0, group, direction, tenths
            Bpa::CageEnv& e = b.env[arg(2)];
            e.group = arg(4);
            e.direction = arg(5);
            e.tenths = static_cast<uint16_t>(arg(6) << 8 | arg(7));
            break;
        }
        default:
            out[0] = kBpaBadCommand;
            break;
    }
    return p;
}

// The reply repeats the first 8 bytes of the request with status byte 4 cleared, followed by the
// data. A short request is filled with zeros, so the command bytes can be read without a check. A
// reply longer than kMaxPayload is cut off.
Packet Simulator::answer_csp(const Packet& req, Csp& c) {
    Packet p;
    p.hdr = req.hdr;
    std::vector<uint8_t> head(req.payload.begin(),
                              req.payload.begin() + std::min<size_t>(8, req.payload.size()));
    head.resize(8, 0);
    head[4] = 0;  // status
    const uint8_t command = head[5], resource = head[6], opcode = head[7];
    auto be32_at = [&](size_t at) { return get_be32(req.payload, at); };
    std::vector<uint8_t> data;

    // Command, resource and opcode form one number for the switch: the bytes 01 09 02 give
    // 0x010902.
    const uint32_t key = uint32_t(command) << 16 | uint32_t(resource) << 8 | opcode;
    const std::vector<uint8_t> in(
        req.payload.begin() + std::min<long>(8, static_cast<long>(req.payload.size())),
        req.payload.end());
    // answer_sp has the first say and returns true for what it handled, with status and data
    // filled in. The switch runs only for the rest, and a key unknown there too sets status 0x01.
    if (!answer_sp(c, key, in, head[4], data)) switch (key) {
            case 0x010902:  // frame number
                put_be16(data, 0, c.frame);
                break;
            case 0x020902:  // set frame number
                // The new number needs bytes 8 and 9. A shorter request leaves the frame number as
                // it was but is still answered with status 0.
                if (req.payload.size() >= 10)
                    c.frame = static_cast<uint16_t>(req.payload[8] << 8 | req.payload[9]);
                break;
            case 0x010103: {  // machine type-model at 0, serial at 9
                data.assign(16, 0);
                std::copy(c.mtms.begin(), c.mtms.end(), data.begin());
                std::copy(c.serial.begin(), c.serial.end(), data.begin() + 9);
                break;
            }
            case 0x010104:  // location code
                data = text_bytes(c.loccode);
                break;
            case 0x010102:  // firmware name and date
                data = text_bytes(c.firmware);
                break;
            case 0x020146:  // manager event registration
                vnm_events_[c.vport] = be32_at(8);
                break;
            case 0x010146:  // manager events
                put_be32(data, 0, vnm_events_[c.vport]);
                put_be32(data, 4, c.handler);
                break;
            case 0x020116:  // event notification settings
                c.events = be32_at(8);
                break;
            case 0x010116:  // event notification
                put_be32(data, 0, c.events);
                put_be32(data, 4, c.handler);
                break;
            case 0x010123:  // poll frequency, timeout, status, console name
                put_be16(data, 0, c.pollfreq);
                data.push_back(c.polltimeout);
                data.push_back(c.pollstat);
                for (uint8_t ch : text_bytes(c.vytname)) data.push_back(ch);
                break;
            default:
                head[4] = kCspUnknownCommand;
                break;
        }
    p.payload = head;
    p.payload.insert(p.payload.end(), data.begin(), data.end());
    if (p.payload.size() > kMaxPayload) p.payload.resize(kMaxPayload);
    return p;
}

// A link is up when both boards are powered, both ports are on and a cable joins them. off and
// regoff are port masks that count alike: 0x05 in either makes ports 0 and 2 dark. far is
// meaningful to the caller only after true.
bool Simulator::link_up(const CableEnd& e, CableEnd& far) {
    SwitchBoard* sb = scn_.board_at(e.frame, e.cage);
    if (sb == nullptr || sb->power != kPoweredOn ||
        ((sb->off[e.chip] | sb->regoff[e.chip]) >> e.port & 1) || !scn_.far_end(e, far))
        return false;
    if (far.adapter) {
        // An adapter end is powered while the adapter is functional.
        const Csp* c = scn_.csp_by_vport(far.frame);
        const Adapter* a = c ? c->adapter(far.chip) : nullptr;
        return a == nullptr || a->functional;
    }
    SwitchBoard* fb = scn_.board_at(far.frame, far.cage);
    return fb != nullptr && fb->power == kPoweredOn &&
           !((fb->off[far.chip] | fb->regoff[far.chip]) >> far.port & 1);
}

// The order of the tests decides which value wins: diag_register first, then the registers
// computed from cabling and clock, then the stored value, then the default location word, and 0 at
// last. A value written to a computed register is therefore kept but not returned.
uint32_t Simulator::read_register(uint32_t frame, SwitchBoard& sb, unsigned chip, uint16_t addr) {
    const CableEnd self{false, frame, sb.cage, static_cast<uint8_t>(chip), 0};
    if (uint32_t dv = 0; diag_register(frame, sb, chip, addr, dv)) return dv;
    auto port_end = [&](unsigned p) {
        CableEnd e = self;
        e.port = static_cast<uint8_t>(p);
        return e;
    };
    if (addr >= kRegRcvrFirst && addr <= kRegRcvrLast) {
        uint32_t v = 0;
        // One register covers two ports, the even one in the upper half: 0x0B has ports 0 and 1,
        // 0x0E has 6 and 7. If port 2 is linked and port 3 only has power, 0x0C reads 0x00A00020.
        // A forced value in rx, 0 or more, goes before a wrap plug, and that before the state of
        // the cable.
        for (unsigned p = 2u * (addr - kRegRcvrFirst), k = 0; k < 2; ++k, ++p) {
            CableEnd far;
            uint16_t half = 0;
            if (sb.rx[chip][p] >= 0)
                half = static_cast<uint16_t>(sb.rx[chip][p]);
            else if (sb.wrap[chip] >> p & 1)
                half = kRcvrOperational;
            else if (link_up(port_end(p), far))
                half = kRcvrOperational;
            else if (sb.power == kPoweredOn && !(sb.off[chip] >> p & 1))
                half = kRcvrPowerGood;
            v |= uint32_t(half) << (k == 0 ? 16 : 0);
        }
        return v;
    }
    if (addr >= kRegFarLocid && addr < kRegFarLocid + 8) {
        CableEnd far;
        if (!link_up(port_end(addr - kRegFarLocid), far)) return 0;
        if (far.adapter) return adapter_far_location(far);
        // The far chip is asked for its location register, which lies outside the far-location
        // range, so the recursion is one level deep. The board exists, because link_up has just
        // found it.
        return read_register(far.frame, *scn_.board_at(far.frame, far.cage), far.chip, kRegLocid);
    }
    if (addr == kRegPortIds) {
        uint32_t v = 0;
        // Port 0 takes the top four bits and port 7 the lowest: if only port 1 is linked, to far
        // port 3, the value is 0x03000000. A dead link leaves 0, which looks the same as a link to
        // far port 0.
        for (unsigned p = 0; p < 8; ++p) {
            CableEnd far;
            if (link_up(port_end(p), far)) v |= uint32_t(far.port & 0xF) << (4 * (7 - p));
        }
        return v;
    }
    // Seconds since the simulator was made, in 31 bits with the valid bit on top: 12345 ms reads
    // as 0x8000000C.
    if (addr == kRegTod) return kTodValid | static_cast<uint32_t>(now_ms() / 1000 & 0x7FFFFFFF);
    if (addr == kRegSignature) return kSignature | chip;
    auto it = sb.regs[chip].find(addr);
    if (it != sb.regs[chip].end()) return it->second;
    if (addr == kRegLocid) {
        // A fresh chip knows where it sits and belongs to no network yet.
        loc_id_t l{};
        l.chip = chip & 0xF;
        l.uid = sb.cage;
        l.frame = frame & 0xFFF;
        l.type = sb.type & 0xF;
        return l.to_u32();
    }
    return 0;
}

// A pass-through command to a board's DCA.  The reply is the request
// without its 0x71 byte, pass-through and DCA status 0, and the command's
// data behind the 14-byte head.
// The DCA's JTAG controller (major 3: reads 0x30 + register answer the two
// bytes last written with 0x40 + register) and its chassis VPD copies
// (major 'E': minor 1 reads, 2 writes the 16 bytes of the channel in the
// bit count byte).  The answer: the request's head without its 0x70,
// return code 0, then the data.
std::vector<uint8_t> Simulator::answer_dca70(const std::vector<uint8_t>& in, SwitchBoard& sb) {
    auto at = [&](size_t i) -> uint8_t { return i < in.size() ? in[i] : 0; };
    std::vector<uint8_t> out(in.begin() + 1, in.begin() + std::min<size_t>(in.size(), 11));
    out.resize(10, 0);
    out[0] = 0;
    const uint8_t minor = at(6);
    std::vector<uint8_t> data;
    if (at(5) == 3) {
        // The low four bits of the minor select the register and the high four the direction: 0x42
        // stores request bytes 11 and 12 in register 2, and 0x32 reads them back as one word.
        // Other values, and registers beyond the array, get the bare head.
        const unsigned reg = minor & 0x0F;
        if (reg < sb.jtagctl.size() && (minor & 0xF0) == 0x40) {
            sb.jtagctl[reg] = {at(11), at(12)};
        } else if (reg < sb.jtagctl.size() && (minor & 0xF0) == 0x30) {
            data.assign(sb.jtagctl[reg].begin(), sb.jtagctl[reg].end());
            out[8] = 1;  // word count
        }
    } else {
        std::array<uint8_t, 16>& v = sb.cvpd[at(10)];
        if (minor == 2)
            for (size_t i = 0; i < 16; ++i) v[i] = at(11 + i);
        // A write also answers with the 16 bytes as they now stand, counted in out[8] as 8 words
        // of two bytes.
        data.assign(v.begin(), v.end());
        out[8] = 8;
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// There are two ways out. A case that breaks has its data placed behind the 14-byte head, while
// one that returns out directly echoes the request without its 0x71 byte. Writes, acknowledgements
// and unknown commands take the second way.
std::vector<uint8_t> Simulator::answer_dca(const std::vector<uint8_t>& in, uint32_t frame,
                                           SwitchBoard& sb) {
    std::vector<uint8_t> out(in.begin() + 1, in.end());
    if (out.size() < kDcaHead - 1) out.resize(kDcaHead - 1, 0);
    out[0] = 0;
    for (size_t i = 10; i < 14; ++i) out[i] = 0;
    auto at = [&](size_t i) -> uint8_t { return i < in.size() ? in[i] : 0; };
    auto be16 = [&](size_t i) { return static_cast<uint16_t>(at(i) << 8 | at(i + 1)); };
    auto be32 = [&](size_t i) { return uint32_t(be16(i)) << 16 | be16(i + 2); };
    const uint16_t command = static_cast<uint16_t>(at(5) << 8 | at(6));
    const uint8_t mask = at(kDcaChipMask);
    const size_t n = at(kDcaRegCount);
    std::vector<uint8_t> data;
    // One muted chip among those selected is enough to silence the whole command: mask 0x03 with
    // mute 0x02 gets no reply. The return comes before any register is written, so a muted write
    // has no effect.
    if ((command == kDcaJtagRead || command == kDcaJtagWrite) && (mask & sb.mute) != 0) {
        mute_reply_ = true;
        return out;
    }
    auto chips = [&] {
        std::vector<unsigned> v;
        // Bit 0 of the mask is chip 0, so 0x05 selects chips 0 and 2. The ascending order is also
        // the order of the values in requests and answers.
        for (unsigned c = 0; c < 8; ++c)
            if (mask >> c & 1) v.push_back(c);
        return v;
    };
    // Rings 1 to 16 are the risers': their registers are kept apart from
    // the switch chips'.
    const uint8_t ring = at(kDcaRing);
    // Ring, chip and address are packed into one key: ring 2, chip 1, address 0x0034 gives
    // 0x02010034. Without the ring, equal chips on two risers would share their registers.
    auto riser_key = [&](unsigned c, uint16_t a) { return uint32_t(ring) << 24 | c << 16 | a; };
    if (ring != 0 &&
        (command == kDcaJtagRead || command == kDcaJtagWrite || command == kDcaJtagMulti)) {
        if (command == kDcaJtagRead) {
            const auto sel = chips();
            for (size_t j = 0; j < n; ++j) put_be16(data, data.size(), be16(kDcaHead + 2 * j));
            for (size_t j = 0; j < n; ++j)
                for (unsigned c : sel) {
                    auto r = sb.riser_regs.find(riser_key(c, be16(kDcaHead + 2 * j)));
                    put_be32(data, data.size(), r == sb.riser_regs.end() ? 0 : r->second);
                }
            if (data.size() > kDcaDataMax) data.resize(kDcaDataMax);
            out[kDcaWordCount - 1] = static_cast<uint8_t>(data.size() / 2);
            out.resize(kDcaHead - 1);
            out.insert(out.end(), data.begin(), data.end());
            return out;
        }
        size_t v = 0;
        for (size_t j = 0; j < (command == kDcaJtagMulti ? 1 : n); ++j)
            for (unsigned c : chips()) {
                // The two write forms place their values differently. The multi form has one
                // address and then a value per chip, at offsets 17, 21 and so on. The plain form
                // has n addresses and then n values, each going to every selected chip; with n = 2
                // the values start at 19. v advances in the multi form only.
                const size_t at_value =
                    command == kDcaJtagMulti ? kDcaHead + 2 + 4 * v++ : kDcaHead + 2 * n + 4 * j;
                if (at_value + 4 > in.size()) break;
                sb.riser_regs[riser_key(c, be16(kDcaHead + 2 * j))] = be32(at_value);
            }
        return out;
    }
    switch (command) {
        case kDcaJtagIds:
            // Ring 0: the eight switch chips; a riser ring: the riser's
            // identifier byte and, when one is plugged, its chip's word.
            if (ring == 0) {
                for (int c = 0; c < 8; ++c) put_be32(data, data.size(), sb.jtagid);
            } else if (ring <= sb.risers.size()) {
                const uint8_t id = sb.risers[ring - 1];
                put_be32(data, 0, id);
                if (id & 0x80) put_be32(data, 4, kRiserChipId + ring);
            }
            // The count is in words of two bytes: the eight chips give 32 bytes and a count of 16,
            // a plugged riser 8 bytes and a count of 4.
            out[kDcaWordCount - 1] = static_cast<uint8_t>(data.size() / 2);
            break;
        case kDcaPowerStatus:
            // Power status, POR progress, POR return code, switch status,
            // pending asyncs, interface level.
            data.assign(20, 0);
            data[0] = sb.power;
            data[1] = sb.por;
            put_be16(data, 18, sb.level);
            break;
        case kDcaRiserInventory:
            data.assign(sb.risers.begin(), sb.risers.end());
            break;
        case kDcaReadScratch:
            data.assign(sb.scratch.begin(), sb.scratch.end());
            break;
        case kDcaWriteScratch:
            for (size_t i = 0; i < sb.scratch.size() && kDcaHead + i < in.size(); ++i)
                sb.scratch[i] = in[kDcaHead + i];
            return out;
        case kDcaJtagRead: {
            // The addresses, then per register one value per selected chip.
            const auto sel = chips();
            for (size_t j = 0; j < n; ++j) put_be16(data, data.size(), be16(kDcaHead + 2 * j));
            for (size_t j = 0; j < n; ++j)
                for (unsigned c : sel)
                    put_be32(data, data.size(),
                             read_register(frame, sb, c, be16(kDcaHead + 2 * j)));
            // Each register costs 2 bytes for its address and 4 per chip. Three registers on eight
            // chips need 102 bytes and fit; four need 136, so the last 20 bytes, five values, are
            // cut. The word count below is taken after the cut and matches what is sent.
            if (data.size() > kDcaDataMax) data.resize(kDcaDataMax);
            out[kDcaWordCount - 1] = static_cast<uint8_t>(data.size() / 2);
            break;
        }
        case kDcaJtagWrite:
            // Stops at the first register whose value is not complete in the request, so a cut-off
            // command writes the registers before it and no partial value.
            for (size_t j = 0; j < n && kDcaHead + 2 * n + 4 * j + 4 <= in.size(); ++j)
                for (unsigned c : chips()) {
                    const uint16_t a = be16(kDcaHead + 2 * j);
                    const uint32_t v = be32(kDcaHead + 2 * n + 4 * j);
                    // Writes to 0x40 through 0x42 act on the capture registers and are not stored
                    // themselves; other addresses simply keep the value.
                    if (a >= kRegResetRx && a <= kRegResetChip)
                        reset_errors(sb, c, a, v);
                    else
                        sb.regs[c][a] = v;
                    diag_write(sb, c, a);
                }
            return out;
        case kDcaJtagMulti: {
            size_t v = 0;
            for (unsigned c : chips()) {
                if (kDcaHead + 2 + 4 * v + 4 > in.size()) break;
                sb.regs[c][be16(kDcaHead)] = be32(kDcaHead + 2 + 4 * v++);
            }
            return out;
        }
        case kDcaAttnSupport:
        case kDcaLedSupport:
            data = {0, 1};
            break;
        case kDcaAttnList:
            data = {0, 1, 0, 0};
            break;
        case kDcaAttnSet:
            sb.attn = at(kDcaHead + 1);
            data = {0, sb.attn};
            break;
        case kDcaAttnGet:
            data = {0, sb.attn};
            break;
        case kDcaLedList: {
            // The names, blank-separated, NUL-terminated (the drawer's own
            // LED has none).
            std::string names;
            for (const auto& [name, state] : sb.leds)
                if (!name.empty()) names += (names.empty() ? "" : " ") + name;
            data.assign(names.begin(), names.end());
            data.push_back(0);
            break;
        }
        case kDcaLedSet:
        case kDcaLedGet: {
            std::string name;
            // The name starts two bytes into the data and ends at a NUL or at the end of the
            // request. An empty name is a valid key if the board has such an LED.
            for (size_t i = kDcaHead + 2; i < in.size() && in[i] != 0; ++i) name += char(in[i]);
            auto led = sb.leds.find(name);
            if (led == sb.leds.end()) {
                // Byte 13 is the last of the four DCA status bytes, so the status reads as 1. The
                // rest of the answer is the echoed request.
                out[13] = 0x01;  // DCA status: no such LED
                return out;
            }
            if (command == kDcaLedSet) led->second = at(kDcaHead + 1);
            data = {0, led->second};
            data.insert(data.end(), name.begin(), name.end());
            data.push_back(0);
            break;
        }
        case kDcaEngStatus:
            data = sb.engstat4;
            break;
        case kDcaEngStatus2:
            data = sb.engstat5;
            break;
        case kDcaI2cAll:
            data = sb.i2c;
            break;
        case kDcaI2cSwitch:
            data.assign(sb.i2c.begin(), sb.i2c.begin() + 10);
            break;
        case kDcaEngAttn:
        case kDcaEngLinkUp:
        case kDcaEngMaster:
        case kDcaEngPor:
        case kDcaEngRiser: {
            // The trigger's event: attention, link up, master, POR, riser.
            static const std::map<uint16_t, char> letters = {{kDcaEngAttn, 'A'},
                                                             {kDcaEngLinkUp, 'L'},
                                                             {kDcaEngMaster, 'M'},
                                                             {kDcaEngPor, 'P'},
                                                             {kDcaEngRiser, 'R'}};
            follow_ups_.emplace_back(frame, sb.cage, letters.at(command));
            return out;
        }
        default:  // acknowledgements, I2C reads and writes and the rest: echoed
            return out;
    }
    if (data.size() > kDcaDataMax) data.resize(kDcaDataMax);
    out.resize(kDcaHead - 1);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A write to a reset register clears the capture bits it names: 0x40 the
// receiver rows (FEC bits 31 to 17), 0x41 the sender rows (FEC bits 16 to
// 8, written shifted left by 15), 0x42 the chip rows (bit 31 - (row - 24)
// of SEC 0x0A; a group's FEC bit goes when none of its rows is left).
void Simulator::reset_errors(SwitchBoard& sb, unsigned chip, uint16_t addr, uint32_t value) {
    auto& r = sb.regs[chip];
    // Clears a row for all eight ports at once, both its FEC bit and its byte in the second
    // capture register. Row 5 clears 0x04000000 in the FEC and the byte 0x00FF0000 of register
    // 0x05.
    auto clear_row = [&](unsigned row) {
        r[kRegFec] &= ~(0x80000000u >> row);
        r[static_cast<uint16_t>(kRegSecFirst + row / 4)] &= ~(0xFFu << (8 * (3 - row % 4)));
    };
    if (addr == kRegResetRx) {
        for (unsigned row = 0; row < 15; ++row)
            if (value & (0x80000000u >> row)) clear_row(row);
    } else if (addr == kRegResetTx) {
        // Shifting back by 15 brings the mask in line with the FEC: bit 31 of the written value
        // becomes 0x00010000, the bit of row 15, and 0x00800000 becomes 0x100, the bit of row 23.
        const uint32_t fec = value >> 15;
        for (unsigned row = 15; row < kPortRows; ++row)
            if (fec & (0x80000000u >> row)) clear_row(row);
    } else {
        r[kRegSecChip] &= ~value;
        // Read after the clearing, since a FEC bit covers a whole group: 0x80 for rows 24 to 31,
        // 0x40 for 32 to 39, 0x20 for 40 to 45. It must stay set while another row of its group is
        // still captured.
        const uint32_t sec = r[kRegSecChip];
        if ((sec & 0xFF000000u) == 0) r[kRegFec] &= ~0x80u;
        if ((sec & 0x00FF0000u) == 0) r[kRegFec] &= ~0x40u;
        if ((sec & 0x0000FC00u) == 0) r[kRegFec] &= ~0x20u;
    }
}

// Records an error in the capture registers and reports it with an 'A' async if the matching
// enable bit is set. Returns false for an unknown board or a chip, row or port out of range,
// before anything is changed. A masked error still returns true.
bool Simulator::do_chip_error(uint32_t frame, uint8_t cage, unsigned chip, unsigned row,
                              unsigned port, unsigned count, int seq) {
    Bpa* b = nullptr;
    SwitchBoard* sb = scn_.board_at(frame, cage, &b);
    if (sb == nullptr || b == nullptr || chip > 7 || row >= kErrorRows || port > 7) return false;
    auto& r = sb->regs[chip];
    uint32_t fec, sec_bit, enable_bit;
    uint16_t sec_addr, enable_addr;
    if (row < kPortRows) {
        // Row 5 on port 2 sets FEC bit 0x04000000 and bit 0x00200000 in register 0x05, and is
        // enabled by the same bit in 0x24. The row picks the register and the byte, the port the
        // bit within the byte, with port 0 on the left.
        fec = 0x80000000u >> row;
        sec_addr = static_cast<uint16_t>(kRegSecFirst + row / 4);
        enable_addr = static_cast<uint16_t>(kRegEnableFirst + row / 4);
        sec_bit = (0x80u >> port) << (8 * (3 - row % 4));
        enable_bit = sec_bit;
    } else {
        // For the chip rows the port plays no part. Row 33 sets the group bit 0x40 in the FEC and
        // bit 0x00400000 in register 0x0A.
        fec = row < 32 ? 0x80u : row < 40 ? 0x40u : 0x20u;
        sec_addr = kRegSecChip;
        enable_addr = kRegEnableChip;
        sec_bit = 0x80000000u >> (row - kPortRows);
        enable_bit = sec_bit;
    }
    for (unsigned i = 0; i < count; ++i) {
        r[kRegFec] |= fec;
        r[sec_addr] |= sec_bit;
        auto en = r.find(enable_addr);
        if (en == r.end() || (en->second & enable_bit) == 0) {
            // An enable register that was not written yet counts as all zeros, so errors stay
            // masked until a console enables them. The capture bits above are set in either case;
            // only the async is left out.
            ++sb->masked[chip];
            continue;
        }
        // Status, chip, FEC, the seven SECs, the time of day, the chip's
        // location word.
        std::vector<uint8_t> data = {kAttnStatus, static_cast<uint8_t>(chip)};
        put_be32(data, data.size(), r[kRegFec]);
        for (uint16_t a = kRegSecFirst; a <= kRegSecChip; ++a) put_be32(data, data.size(), r[a]);
        put_be64(data, data.size(), static_cast<uint64_t>(now_ms()));
        put_be32(data, data.size(), read_register(frame, *sb, chip, kRegLocid));
        // A given sequence number rises with each repetition and wraps at 16 bits: two errors from
        // 65535 carry 65535 and 0. With -1 do_dca_async takes the next automatic number.
        do_dca_async(b->vport, 'A', cage, data, 0x7A,
                     seq < 0 ? -1 : static_cast<int>(static_cast<uint16_t>(seq + int(i))));
    }
    return true;
}

bool Simulator::chip_error(uint32_t frame, uint8_t cage, unsigned chip, unsigned row, unsigned port,
                           unsigned count, int seq) {
    // The public methods of this kind lock and call their do_ twin. Code that runs under the lock,
    // such as handle_control, must call the twin directly, because locking a std::mutex twice on
    // one thread is undefined and typically hangs.
    std::lock_guard<std::mutex> g(mu_);
    return do_chip_error(frame, cage, chip, row, port, count, seq);
}

bool Simulator::mute_chips(uint32_t frame, uint8_t cage, uint8_t mask) {
    std::lock_guard<std::mutex> g(mu_);
    SwitchBoard* sb = scn_.board_at(frame, cage);
    if (sb == nullptr) return false;
    // The mask replaces the former one, so 0 lets all chips answer again.
    sb->mute = mask;
    return true;
}

bool Simulator::board_register(uint32_t frame, uint8_t cage, unsigned chip, uint16_t addr,
                               uint32_t& value) {
    std::lock_guard<std::mutex> g(mu_);
    SwitchBoard* sb = scn_.board_at(frame, cage);
    if (sb == nullptr || chip > 7) return false;
    value = read_register(frame, *sb, chip, addr);
    return true;
}

// The control channel's view of a board: what the DCA reports, the
// scratchpad, and per chip every register the model computes or holds.
std::string Simulator::board_report(uint32_t frame, uint8_t cage) {
    // An empty string means that there is no such board; handle_control turns it into an error
    // answer.
    SwitchBoard* sb = scn_.board_at(frame, cage);
    if (sb == nullptr) return "";
    char buf[160];
    snprintf(buf, sizeof buf, "board frame=%u cage=%u type=%u power=0x%02X por=0x%02X level=%u\n",
             frame, cage, sb->type, sb->power, sb->por, sb->level);
    std::string out = buf;
    out += "risers " + hex(sb->risers.data(), sb->risers.size()) + "\n";
    out += "scratch " + hex(sb->scratch.data(), sb->scratch.size()) + "\n";
    for (unsigned c = 0; c < 8; ++c) {
        std::vector<uint16_t> addrs = {kRegDiag, kRegTod, kRegLocid, kRegSignature, kRegPortIds};
        for (uint16_t a = kRegRcvrFirst; a <= kRegRcvrLast; ++a) addrs.push_back(a);
        for (uint16_t a = kRegFarLocid; a < kRegFarLocid + 8; ++a) addrs.push_back(a);
        for (const auto& [a, v] : sb->regs[c]) addrs.push_back(a);
        // The stored registers can include addresses that are in the computed list as well.
        // Sorting brings equal addresses together so that unique can drop the repeats, and each
        // register is printed once.
        std::sort(addrs.begin(), addrs.end());
        addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
        out += "chip " + std::to_string(c) + " masked=" + std::to_string(sb->masked[c]);
        for (uint16_t a : addrs) {
            snprintf(buf, sizeof buf, " %02x=%08x", a, read_register(frame, *sb, c, a));
            out += buf;
        }
        out += "\n";
    }
    return out;
}

// Adds the fault behind those already waiting. It stays queued until a matching packet uses it up.
void Simulator::inject(const Fault& f) {
    std::lock_guard<std::mutex> g(mu_);
    faults_.push_back(f);
}

void Simulator::set_reply_delay_ms(int ms) {
    std::lock_guard<std::mutex> g(mu_);
    reply_delay_ms_ = ms;
}

void Simulator::do_vport_event(uint8_t minor, uint32_t vport) {
    // The model changes before the event goes out. Any minor other than 0x72 marks a BPA as down,
    // and any other than 0x74 a service processor. The event is sent even when the vport belongs
    // to neither.
    if (Bpa* b = scn_.bpa_by_vport(vport)) b->up = minor == 0x72;
    if (Csp* c = scn_.csp_by_vport(vport)) c->up = minor == 0x74;
    Packet p;
    p.hdr.major = kAsync;
    p.hdr.minor = minor;
    p.hdr.vport = vport;
    send_async(p.wire());
}

bool Simulator::do_alert(uint32_t csp_vport, uint8_t code, uint32_t smaid, int seq, uint8_t event) {
    if (scn_.csp_by_vport(csp_vport) == nullptr) return false;
    // The alert record: funcid, node, pads, status 8, type 5, pads,
    // sequence number, event 8, alert code, select mode 1, ...
    std::vector<uint8_t> r(44, 0);
    r[0] = 0x80;
    r[4] = 8;
    r[5] = 5;
    // A negative number asks for the next value of the counter that alerts and DCA asyncs share. A
    // given number is used as it is and leaves the counter alone, so a caller can produce repeats
    // or gaps.
    put_be16(r, 8, seq < 0 ? ++async_seq_ : static_cast<uint16_t>(seq));
    r[10] = event;
    r[11] = code;
    r[12] = 1;
    put_be32(r, 16, smaid);
    put_be64(r, 32, static_cast<uint64_t>(now_ms()));
    Packet p;
    p.hdr.major = kAsync;
    p.hdr.minor = 0x70;
    p.hdr.vport = csp_vport;
    p.payload = r;
    send_async(p.wire());
    return true;
}

bool Simulator::do_dca_async(uint32_t bpa_vport, char letter, uint8_t cage,
                             const std::vector<uint8_t>& data, uint8_t relay, int seq) {
    Bpa* b = scn_.bpa_by_vport(bpa_vport);
    if (b == nullptr) return false;
    // Two relay bytes, then the DCA record: letter, cage, frame, sequence
    // number, time of day, data.
    std::vector<uint8_t> r = {relay,
                              0,
                              static_cast<uint8_t>(letter),
                              cage,
                              static_cast<uint8_t>(b->frame >> 8),
                              static_cast<uint8_t>(b->frame)};
    // Behind the 6 bytes above come the sequence number at 6, the time at 8 to 15 and the data
    // from 16 on.
    put_be16(r, 6, seq < 0 ? ++async_seq_ : static_cast<uint16_t>(seq));
    put_be64(r, 8, static_cast<uint64_t>(now_ms()));
    r.insert(r.end(), data.begin(), data.end());
    // A power-on completion without data tells the board's interface level
    // behind four switch status bytes.
    if (SwitchBoard* sb = b->board(cage); sb != nullptr && letter == 'P' && data.empty())
        put_be16(r, r.size() + 4, sb->level);
    if (r.size() > kMaxPayload) r.resize(kMaxPayload);
    Packet p;
    p.hdr.major = kAsync;
    p.hdr.minor = 0x71;
    p.hdr.vport = bpa_vport;
    p.hdr.cageid = cage;
    p.payload = r;
    send_async(p.wire());
    if (letter == 'P' || letter == 'M') {
        // Until a console acknowledges it, the DCA sends it again.
        const auto s = static_cast<uint16_t>(r[6] << 8 | r[7]);
        dca_async_acked(bpa_vport, cage, s);  // a repeat of the number replaces it
        // Keeps the encoded packet, so repeats carry the sequence number and time of the first
        // sending and one acknowledgement covers them all.
        unacked_.push_back(
            {bpa_vport, cage, s, p.wire(), now_ms() + async_repeat_ms(time_scale_), kAsyncRepeats});
    }
    return true;
}

// Returns -1 when nothing waits for an acknowledgement, which the loop takes as no deadline. Due
// times count from the simulator's start and are not negative.
int64_t Simulator::next_resend_due() const {
    int64_t next = -1;
    for (const Unacked& u : unacked_)
        if (next < 0 || u.due_ms < next) next = u.due_ms;
    return next;
}

void Simulator::resend_due_asyncs() {
    const int64_t now = now_ms();
    for (auto it = unacked_.begin(); it != unacked_.end();) {
        if (it->due_ms > now) {
            ++it;
            continue;
        }
        send_async(it->wire);
        // Counted from now and not from the missed due time, so a loop that was held up sends one
        // repeat instead of several in a row.
        it->due_ms = now + async_repeat_ms(time_scale_);
        // The counter starts at 10 and drops with each repeat, so an async that nobody
        // acknowledges goes out once and then ten more times before it is forgotten. Both branches
        // give the next entry to look at.
        it = --it->repeats_left > 0 ? it + 1 : unacked_.erase(it);
    }
}

// Vport, cage and number must all match. An acknowledgement for an async that is no longer waiting
// changes nothing.
void Simulator::dca_async_acked(uint32_t bpa_vport, uint8_t cage, uint16_t seq) {
    for (auto it = unacked_.begin(); it != unacked_.end();)
        it = it->bpa_vport == bpa_vport && it->cage == cage && it->seq == seq ? unacked_.erase(it)
                                                                              : it + 1;
}

void Simulator::do_registration_event() {
    send_async(registration_list_packet(kAsync, 0x76).wire());
}

void Simulator::do_raw_async(uint8_t major, uint8_t minor, uint32_t vport,
                             const std::vector<uint8_t>& payload) {
    Packet p;
    p.hdr.major = major;
    p.hdr.minor = minor;
    p.hdr.vport = vport;
    p.payload = payload;
    if (p.payload.size() > kMaxPayload) p.payload.resize(kMaxPayload);
    send_async(p.wire());
}

std::vector<RequestRecord> Simulator::request_log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
}

void Simulator::clear_log() {
    std::lock_guard<std::mutex> g(mu_);
    log_.clear();
}

std::vector<RegEntry> Simulator::registrations() {
    std::lock_guard<std::mutex> g(mu_);
    return regs_;
}

int Simulator::clients() {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto& [id, c] : clients_) n += c.control ? 0 : 1;
    return n;
}

// Runs a line for a caller in the same process, with the same answer text as on the control
// connection. The inner scope frees mu_ before the wake-up byte is written, so the woken loop need
// not wait for this thread.
std::string Simulator::control(const std::string& line) {
    std::string answer;
    {
        std::lock_guard<std::mutex> g(mu_);
        answer = handle_control(line);
    }
    // What the line queued (the pieces of a split async) may be due before
    // the serving thread's wait ends.
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    return answer;
}

void Simulator::vport_event(uint8_t minor, uint32_t vport) {
    std::lock_guard<std::mutex> g(mu_);
    do_vport_event(minor, vport);
}

bool Simulator::alert(uint32_t csp_vport, uint8_t code, uint32_t smaid, int seq, uint8_t event) {
    std::lock_guard<std::mutex> g(mu_);
    return do_alert(csp_vport, code, smaid, seq, event);
}

bool Simulator::dca_async(uint32_t bpa_vport, char letter, uint8_t cage,
                          const std::vector<uint8_t>& data, uint8_t relay, int seq) {
    std::lock_guard<std::mutex> g(mu_);
    return do_dca_async(bpa_vport, letter, cage, data, relay, seq);
}

void Simulator::registration_event() {
    std::lock_guard<std::mutex> g(mu_);
    do_registration_event();
}

void Simulator::raw_async(uint8_t major, uint8_t minor, uint32_t vport,
                          const std::vector<uint8_t>& payload) {
    std::lock_guard<std::mutex> g(mu_);
    do_raw_async(major, minor, vport, payload);
}

std::string format_record(const RequestRecord& r) {
    char buf[256];
    // The payload is added behind the buffer as a string, because its hex text can be longer than
    // the 256 characters here.
    snprintf(buf, sizeof buf,
             "req t=%lld replied=%lld client=%d frame=%d cage=%d seq=%u type=%u major=0x%02X "
             "minor=0x%02X vport=0x%X payload=",
             static_cast<long long>(r.received_ms), static_cast<long long>(r.replied_ms), r.client,
             r.frame, r.cage, r.seqnum, r.msgtype, r.major, r.minor, r.vport);
    return buf + r.payload;
}

// Control lines (answers end with "OK" or "ERR <why>"):
//   log | clearlog | regs | clients | quit
//   delay <ms> | release
//   fault <noreply|late|hold|badseq|error|refuse56|refuse59|bpastatus|dcastatus|cspstatus|
//          partial|stall|close|oversize|copy|shortfail|split|shortpass|shorttrace|
//          coalesce> [arg] [type=<msgtype>] [table=<id>] [vport=<n>] [async]
//          [after=<matching requests let through>]
//   async bpaup|bpadown|cspup|cspdown <vport>
//   async alert <csp-vport> <code> [smaid] [seq=<n>] [event=<n>]
//   table <csp-vport> <id> <offset> <len> | window <csp-vport> | ipl <csp-vport>
//   scom <csp-vport> <chip>
//   async dca <bpa-vport> <letter> <cage> [hexdata] [relay=<byte>] [seq=<n>]
//   async bpc <bpa-vport> seq=N src=HHHH cage=C logid=L [frame=F] [class=N] [len=N]
//             [extdata=N] [states=C:S,...]
//   board <frame> <cage>
//   chiperr <frame> <cage> <chip> <row> [port] [n=<count>] [seq=<n>]
//   mute <frame> <cage> <chipmask>
//   async registration
//   mirror on|off
//   console add|remove <a.b.c.d>
//   async raw <major> <minor> <vport> [hexpayload]
//   wrapplug|badport <frame> <cage> <chip> <port> on|off | verifyfail on|off
std::string Simulator::handle_control(const std::string& line) {
    // Runs with mu_ held. The line is split at white space, so an argument cannot contain blanks.
    // Each recognised command returns from its own block, and what is left over reaches the helper
    // handlers at the end.
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    const std::string ok = "OK\n";
    auto err = [](const std::string& why) { return "ERR " + why + "\n"; };
    // Gives false for a missing word as well as for a malformed number, so the commands can test
    // both cases in one expression.
    auto num = [&](size_t i, uint64_t& v) { return i < w.size() && parse_num(w[i], v); };
    if (w.empty()) return err("empty command");
    const std::string& cmd = w[0];
    if (cmd == "log") {
        std::string out;
        for (const auto& r : log_) out += format_record(r) + "\n";
        return out + ok;
    }
    if (cmd == "clearlog") {
        log_.clear();
        return ok;
    }
    if (cmd == "regs") {
        std::string out;
        for (const auto& r : regs_) {
            char buf[96];
            snprintf(buf, sizeof buf, "reg ip=%u.%u.%u.%u start=%d.%06d client=%d\n", r.ip >> 24,
                     (r.ip >> 16) & 0xFF, (r.ip >> 8) & 0xFF, r.ip & 0xFF, r.sec, r.usec, r.client);
            out += buf;
        }
        return out + ok;
    }
    if (cmd == "clients") {
        int n = 0;
        for (auto& [id, c] : clients_) n += c.control ? 0 : 1;
        return "clients " + std::to_string(n) + "\n" + ok;
    }
    // This test must stand before the plain "board" report, which would take "on" or "off" for a
    // frame number and answer with a usage error.
    if (cmd == "cable" || cmd == "riser" || cmd == "link" || cmd == "jtag" ||
        (cmd == "board" && w.size() > 1 && (w[1] == "off" || w[1] == "on")))
        return fabric_change(w);
    if (cmd == "board") {
        uint64_t frame, cage;
        if (!num(1, frame) || !num(2, cage) || frame > 0xFFFFFFFFu || cage > 255)
            return err("board <frame> <cage>");
        std::string out = board_report(static_cast<uint32_t>(frame), static_cast<uint8_t>(cage));
        return out.empty() ? err("no such board") : out + ok;
    }
    if (cmd == "table" || cmd == "window" || cmd == "ipl" || cmd == "scom" || cmd == "ucode") {
        uint64_t vport, a = 0, b = 0, c = 0;
        if (!num(1, vport) || vport > 0xFFFFFFFFu) return err(cmd + " <csp-vport> ...");
        Csp* csp = scn_.csp_by_vport(static_cast<uint32_t>(vport));
        if (csp == nullptr) return err("no such service processor");
        if (cmd == "window") return window_report(*csp) + ok;
        if (cmd == "ucode") return "ucode " + csp->ucode + "\n" + ok;
        if (cmd == "ipl") {
            do_ipl(csp->vport);
            return ok;
        }
        if (cmd == "scom") {
            if (!num(2, a) || a > 7) return err("scom <csp-vport> <chip>");
            std::string out = scom_report(*csp, static_cast<unsigned>(a));
            return out.empty() ? err("no such adapter") : out + ok;
        }
        if (!num(2, a) || !num(3, b) || !num(4, c) || a > 0xFFFFFFFFu || b > 0xFFFFFFFFu ||
            c > 0xFFFFFFFFu)
            return err("table <csp-vport> <id> <offset> <len>");
        std::string out = table_report(*csp, static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                       static_cast<uint32_t>(c));
        return out.empty() ? err("no such table or offset") : out + ok;
    }
    if (cmd == "quit") {
        // Only the flag is set here. read_client still writes the answer to the client, and the
        // loop ends when it next looks at the flag.
        stopping_ = true;
        return ok;
    }
    if (cmd == "mirror") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return err("mirror on|off");
        mirror_ = w[1] == "on";
        return ok;
    }
    if (cmd == "console") {
        in_addr a{};
        if (w.size() != 3 || (w[1] != "add" && w[1] != "remove") ||
            inet_pton(AF_INET, w[2].c_str(), &a) != 1)
            return err("console add|remove <a.b.c.d>");
        const uint32_t ip = ntohl(a.s_addr);
        // An entry of the control line stands for a console that is not
        // connected here; it never replaces a connected console's entry.
        auto listed = [&](const RegEntry& r) { return r.ip == ip && r.client == 0; };
        if (w[1] == "add") {
            if (std::any_of(regs_.begin(), regs_.end(), listed)) return err("already listed");
            // The start time is split into seconds and microseconds: 2345 ms becomes 2 and 345000.
            const int64_t t = now_ms();
            regs_.push_back(
                {ip, static_cast<int32_t>(t / 1000), static_cast<int32_t>(t % 1000 * 1000), 0});
        } else {
            const auto before = regs_.size();
            regs_.erase(std::remove_if(regs_.begin(), regs_.end(), listed), regs_.end());
            if (regs_.size() == before) return err("not listed");
        }
        do_registration_event();
        return ok;
    }
    if (cmd == "chiperr") {
        uint64_t frame, cage, chip, row, port = 0, count = 1, seq = 0;
        bool has_seq = false;
        if (!num(1, frame) || !num(2, cage) || !num(3, chip) || !num(4, row) ||
            frame > 0xFFFFFFFFu || cage > 255)
            return err("chiperr <frame> <cage> <chip> <row> [port] [n=N] [seq=N]");
        // The words after the row can come in any order; one without a prefix is the port.
        for (size_t i = 5; i < w.size(); ++i) {
            if (w[i].rfind("n=", 0) == 0) {
                if (!parse_num(w[i].substr(2), count) || count > 100000) return err("bad n");
            } else if (w[i].rfind("seq=", 0) == 0) {
                if (!parse_num(w[i].substr(4), seq) || seq > 0xFFFF) return err("bad seq");
                has_seq = true;
            } else if (!parse_num(w[i], port)) {
                return err("bad port " + w[i]);
            }
        }
        // Checked here so that a false from do_chip_error can only concern the board, which is
        // what its error text says.
        if (chip > 7 || row >= kErrorRows || port > 7) return err("no such chip, row or port");
        return do_chip_error(static_cast<uint32_t>(frame), static_cast<uint8_t>(cage),
                             static_cast<unsigned>(chip), static_cast<unsigned>(row),
                             static_cast<unsigned>(port), static_cast<unsigned>(count),
                             has_seq ? static_cast<int>(seq) : -1)
                   ? ok
                   : err("no such board");
    }
    if (cmd == "mute") {
        uint64_t frame, cage, mask;
        if (!num(1, frame) || !num(2, cage) || !num(3, mask) || frame > 0xFFFFFFFFu || cage > 255 ||
            mask > 255)
            return err("mute <frame> <cage> <chipmask>");
        SwitchBoard* sb = scn_.board_at(static_cast<uint32_t>(frame), static_cast<uint8_t>(cage));
        if (sb == nullptr) return err("no such board");
        sb->mute = static_cast<uint8_t>(mask);
        return ok;
    }
    if (cmd == "delay") {
        uint64_t ms;
        if (!num(1, ms) || ms > 600000) return err("delay <ms>");
        reply_delay_ms_ = static_cast<int>(ms);
        return ok;
    }
    if (cmd == "release") {
        // Held replies go out now, in the order they were held.
        const int64_t now = now_ms();
        for (auto& p : pending_)
            if (p.held) {
                // Nothing is sent here. The loop's next pass finds these entries due and sends
                // them in list order, and clients that have left in the meantime are passed over.
                p.held = false;
                p.due_ms = now;
            }
        return ok;
    }
    if (cmd == "fault") {
        Fault f;
        if (w.size() < 2 || !parse_fault(w[1], f.kind)) return err("unknown fault");
        for (size_t i = 2; i < w.size(); ++i) {
            uint64_t v;
            if (w[i].rfind("type=", 0) == 0) {
                if (!parse_num(w[i].substr(5), v) || v > 255) return err("bad type");
                f.msgtype = static_cast<int>(v);
            } else if (w[i].rfind("table=", 0) == 0) {
                if (!parse_num(w[i].substr(6), v) || v > 0xFFFFFFFFu) return err("bad table");
                f.table = static_cast<int64_t>(v);
            } else if (w[i].rfind("vport=", 0) == 0) {
                if (!parse_num(w[i].substr(6), v) || v > 0xFFFFFFFFu) return err("bad vport");
                f.vport = static_cast<int64_t>(v);
            } else if (w[i].rfind("user1=", 0) == 0) {
                if (!parse_num(w[i].substr(6), v) || v > 255) return err("bad user1");
                f.user1 = static_cast<int>(v);
            } else if (w[i].rfind("after=", 0) == 0) {
                if (!parse_num(w[i].substr(6), v) || v > 100000) return err("bad after");
                f.after = static_cast<int>(v);
            } else if (w[i] == "async" &&
                       (f.kind == FaultKind::Split || f.kind == FaultKind::Coalesce)) {
                // Accepted for these two kinds only, because send_async knows no others. With
                // another kind the word falls through to the number test and is refused.
                f.async = true;
            } else if (parse_num(w[i], v) && v <= 600000) {
                // A bare number is the argument of the fault, with a meaning that depends on the
                // kind: milliseconds for "late", pieces for "split", a status or code for others.
                // If several are given, the last one counts.
                f.arg = static_cast<int>(v);
            } else {
                return err("bad argument " + w[i]);
            }
        }
        faults_.push_back(f);
        return ok;
    }
    if (cmd == "env") {
        // What the engineering commands set for a cage: env BPA CAGE.
        uint64_t vport = 0, cage = 0;
        Bpa* b = num(1, vport) ? scn_.bpa_by_vport(static_cast<uint32_t>(vport)) : nullptr;
        if (b == nullptr || !num(2, cage) || cage > 255) return err("env <bpa> <cage>");
        const Bpa::CageEnv& e = b->env[static_cast<uint8_t>(cage)];
        char line[160];
        snprintf(line, sizeof line,
                 "rpm=%u lock=%u bias_mode=%u group=%u direction=0x%02X tenths=%u\n", e.rpm, e.lock,
                 e.bias_mode, e.group, e.direction, e.tenths);
        return line;
    }
    if (cmd == "async" && w.size() >= 2) {
        const std::string& kind = w[1];
        uint64_t vport = 0, a = 0, b = 0;
        static const std::pair<const char*, uint8_t> vport_events[] = {
            {"bpaup", 0x72}, {"bpadown", 0x73}, {"cspup", 0x74}, {"cspdown", 0x75}};
        for (const auto& [name, minor] : vport_events) {
            if (kind == name) {
                if (!num(2, vport) || vport > 0xFFFFFFFFu) return err("async " + kind + " <vport>");
                do_vport_event(minor, static_cast<uint32_t>(vport));
                return ok;
            }
        }
        if (kind == "alert") {
            if (!num(2, vport) || !num(3, a) || a > 255)
                return err("async alert <vport> <code> [smaid] [seq=N] [event=N]");
            uint64_t seq = 0, event = 8;
            bool has_seq = false;
            // The bare smaid is allowed only as the word right after the code. In a later place it
            // is refused, while seq= and event= can stand anywhere.
            for (size_t i = 4; i < w.size(); ++i) {
                if (w[i].rfind("seq=", 0) == 0) {
                    if (!parse_num(w[i].substr(4), seq) || seq > 0xFFFF) return err("bad seq");
                    has_seq = true;
                } else if (w[i].rfind("event=", 0) == 0) {
                    if (!parse_num(w[i].substr(6), event) || event > 255) return err("bad event");
                } else if (i != 4 || !num(4, b) || b > 0xFFFFFFFFu) {
                    return err("bad smaid");
                }
            }
            return do_alert(static_cast<uint32_t>(vport), static_cast<uint8_t>(a),
                            static_cast<uint32_t>(b), has_seq ? static_cast<int>(seq) : -1,
                            static_cast<uint8_t>(event))
                       ? ok
                       : err("no such service processor");
        }
        if (kind == "dca") {
            if (!num(2, vport) || w.size() < 5 || w[3].size() != 1 || !num(4, a) || a > 255)
                return err("async dca <vport> <letter> <cage> [hex] [relay=N] [seq=N]");
            std::vector<uint8_t> data;
            uint64_t relay = 0x7A, seq = 0;
            bool has_seq = false;
            // Words without a prefix are hex data, and parse_hex appends, so several of them join
            // into one byte string.
            for (size_t i = 5; i < w.size(); ++i) {
                if (w[i].rfind("relay=", 0) == 0) {
                    if (!parse_num(w[i].substr(6), relay) || relay > 255) return err("bad relay");
                } else if (w[i].rfind("seq=", 0) == 0) {
                    if (!parse_num(w[i].substr(4), seq) || seq > 0xFFFF) return err("bad seq");
                    has_seq = true;
                } else if (!parse_hex(w[i], data)) {
                    return err("bad hex data");
                }
            }
            return do_dca_async(static_cast<uint32_t>(vport), w[3][0], static_cast<uint8_t>(a),
                                data, static_cast<uint8_t>(relay),
                                has_seq ? static_cast<int>(seq) : -1)
                       ? ok
                       : err("no such bpa");
        }
        if (kind == "bpc") return bpc_async_control(w);
        if (kind == "registration") {
            do_registration_event();
            return ok;
        }
        if (kind == "raw") {
            std::vector<uint8_t> data;
            if (!num(2, a) || !num(3, b) || !num(4, vport) || a > 255 || b > 255 ||
                (w.size() > 5 && !parse_hex(w[5], data)))
                return err("async raw <major> <minor> <vport> [hex]");
            do_raw_async(static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                         static_cast<uint32_t>(vport), data);
            return ok;
        }
    }
    if (cmd == "feprom") {
        uint64_t vport, cage, id;
        if (!num(1, vport) || !num(2, cage) || !num(3, id) || vport > 0xFFFFFFFFu || cage > 255 ||
            id > 255)
            return err("feprom <bpa-vport> <cage> <fru> [fault ...]");
        Bpa* b = scn_.bpa_by_vport(static_cast<uint32_t>(vport));
        Fru* f = b != nullptr ? frame_fru(*b, static_cast<uint8_t>(cage), static_cast<uint8_t>(id))
                              : nullptr;
        if (f == nullptr) return err("no such fru");
        // Four words ask for the report; more words change the FRU, with "redundant 0" or
        // "redundant 1" handled here and the rest passed on as FEPROM faults.
        if (w.size() == 4) return feprom_report(*f, now_ms()) + ok;
        // The 0x9B answer is the FRU's, not its FEPROM's.
        if (w.size() == 6 && w[4] == "redundant" && (w[5] == "0" || w[5] == "1")) {
            f->redundant = w[5] == "1";
            return ok;
        }
        return feprom_fault(*f, std::vector<std::string>(w.begin() + 4, w.end()));
    }
    std::string sma_out;
    // The helpers are asked in turn, and the first that returns true has put the answer into
    // sma_out. An "async" line with an unknown kind also ends up here and is refused if none of
    // them claims it.
    if (frame_bpa_control(w, sma_out)) return sma_out;
    if (sma_control(w, sma_out)) return sma_out;
    if (diag_control(w, sma_out)) return sma_out;
    return err("unknown command");
}

}  // namespace hwsim
