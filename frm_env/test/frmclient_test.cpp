// The frame tools' client on its own.  A connection is one end of a socket
// pair: the test writes the server's packets into the other end and reads
// what the client wrote; the program's handlers are stubs that record their
// calls.  The connection limit is tried against the simulator on 8877.
#include "frmclient/frmclient.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hwsim/simulator.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"

namespace {

struct Call {
    std::string kind;
    ssn_t* session;
    std::vector<uint8_t> bytes;
    int own;
};
std::vector<Call> calls;
std::function<void(ssn_t*, int own)> on_response;

}  // namespace

void handle_bpc_asynch(ssn_t* s, uint8_t* e, int n, const char*) {
    calls.push_back({"bpc", s, {e, e + n}, 0});
}
void handle_dca_asynch(ssn_t* s, uint8_t* e, int n, const char*) {
    calls.push_back({"dca", s, {e, e + n}, 0});
}
void process_bpc_response(ssn_t* s, uint8_t* r, int n, int own) {
    calls.push_back({"response", s, {r, r + n}, own});
    if (on_response) on_response(s, own);
}
void print_read_info(ssn_t*, JPayload*) {}
void print_interposers(ssn_t*, JPayload*) {}
void print_IDs(ssn_t*, JMessage*) {}

namespace {

constexpr const char* kLog = "/tmp/frmclient_test.log";

using Bytes = std::vector<uint8_t>;

// A packet as the server sends it; `length` other than -1 is what the
// header announces whatever the payload.
Bytes packet(uint8_t major, uint8_t minor, uint32_t vport, const Bytes& payload,
             const uint8_t* corr = nullptr, uint8_t cage = 0, long length = -1,
             uint32_t bop = HS_BOP) {
    HsHeader h;
    h.bop = bop;
    h.major = major;
    h.minor = minor;
    h.vport = vport;
    h.cage_id = cage;
    h.length = static_cast<uint16_t>(length >= 0 ? length : static_cast<long>(payload.size()));
    if (corr != nullptr) std::memcpy(h.corr, corr, HS_CORRELATOR_SIZE);
    Bytes out(HS_HEADER_SIZE);
    encode_hs_header(h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes event(uint8_t seq, size_t length = 12) {
    Bytes e(length, 0);
    e[0] = BPC_ASYNC_CODE;
    e[2] = seq;
    return e;
}

struct Sent {
    HsHeader h;
    Bytes payload;
};

size_t count_lines(const std::string& path, const std::string& part) {
    size_t n = 0;
    for (const auto& l : qvtest::read_lines(path)) n += l.find(part) != std::string::npos;
    return n;
}

// The client's TCP sockets: those an in-process simulator owns (its
// listening socket and its ends of the connections, local port HS_PORT) come
// and go on its own thread, and so do the other descriptors of this process
// (files, pipes, the resolver's datagrams).
int client_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int type = 0;
        socklen_t tlen = sizeof type;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET || ntohs(a.sin_port) == HS_PORT ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM)
            continue;
        ++n;
    }
    closedir(d);
    return n;
}

class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        dbg_open(kLog);
        calls.clear();
        on_response = nullptr;
        frm_client = frm_settings{};
        master = 1;
        close_on_last_response = 0;
        static const uint8_t me[4] = {127, 0, 0, 1};
        std::memcpy(our_ip_addr, me, 4);
    }
    void TearDown() override {
        while (session_chain != nullptr) release_connection(session_chain->f_desc);
        for (int fd : peers) close(fd);
        peers.clear();
        unread.clear();
        dbg_close();
    }

    // A connection whose first BPA is `vports[0]`; one BPA session for each
    // further vport, as the BPA list makes them.
    ssn_t* connection(const std::vector<uint32_t>& vports = {0x101},
                      const char* dest = "127.0.0.1:1") {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        peer = sv[1];
        peers.push_back(peer);
        ssn_t* w = hs_connection(sv[0], dest, 1);
        w->vport = vports.at(0);
        for (size_t i = 1; i < vports.size(); ++i) {
            ssn_t* b = add_session(sv[0]);
            hs_session(b, ("127.0.0.1:" + std::to_string(i + 1)).c_str(), 0);
            b->bpa_ssnp = b;
            b->socket_ssnp = w;
            b->session_state = ACTIVE;
            b->vport = vports[i];
        }
        return w;
    }

    // The server's bytes arrive: one read of the connection.
    int deliver(ssn_t* w, const Bytes& bytes) {
        EXPECT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        return socket_read(w);
    }

    // What the client wrote since the last look.
    std::vector<Sent> written() {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(peer, buf, sizeof buf)) > 0) unread.insert(unread.end(), buf, buf + n);
        std::vector<Sent> out;
        while (unread.size() >= HS_HEADER_SIZE) {
            const HsHeader h = decode_hs_header(unread.data());
            if (unread.size() < HS_HEADER_SIZE + h.length) break;
            out.push_back({h, Bytes(unread.begin() + HS_HEADER_SIZE,
                                    unread.begin() + HS_HEADER_SIZE + h.length)});
            unread.erase(unread.begin(), unread.begin() + HS_HEADER_SIZE + h.length);
        }
        return out;
    }

    Bytes answer(const Sent& req, const Bytes& payload) {
        return packet(HS_BPA_PASS_THROUGH, BPA_DATA_RESPONSE, req.h.vport, payload, req.h.corr,
                      req.h.cage_id);
    }

    void request(ssn_t* s, const Bytes& msg, int user_internal = USER) {
        HsHeader h = bpc_header(0);
        send_bpc(s, &h, msg.data(), static_cast<int>(msg.size()), user_internal);
    }

    int peer = -1;
    std::vector<int> peers;
    Bytes unread;
};

// ---- Framing ---------------------------------------------------------------

// One stream of four packets (an empty one, two events, a 1134-byte answer
// to the request outstanding) cut into reads at the given offsets: every
// cut gives the same packets, in order, each joined exactly.
TEST_F(Client, PacketsSplitAnywhereAreJoinedExactly) {
    struct Case {
        const char* what;
        std::vector<size_t> cuts;
    } cases[] = {
        {"all in one read", {}},
        {"a header split at 29 bytes", {29}},
        {"each packet alone", {30, 80, 122}},
        {"the answer in three pieces", {122 + 400, 122 + 800}},
        {"cuts inside the answer's header", {123, 151}},
        {"the first headers a byte at a time", {1, 2, 3, 5, 8, 13, 21, 29, 31, 34, 55, 79}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ssn_t* w = connection();
        request(w, {0xEE, 0, 5});
        auto reqs = written();
        ASSERT_EQ(reqs.size(), 1u);
        Bytes data(1134);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        Bytes stream = packet(HS_ASYNC, CSP_UP_ASYNC, 0x201, {});
        const Bytes a = packet(HS_ASYNC, BPA_ASYNC, 0x101, event(1, 20));
        const Bytes b = packet(HS_ASYNC, BPA_ASYNC, 0x101, event(2));
        const Bytes r = answer(reqs[0], data);
        for (const Bytes* p : {&a, &b, &r}) stream.insert(stream.end(), p->begin(), p->end());
        ASSERT_EQ(stream.size(), 122u + 30 + 1134);
        const size_t csp_lines = count_lines(kLog, "Got a CSP status change asynch");
        size_t at = 0;
        std::vector<size_t> ends = c.cuts;
        ends.push_back(stream.size());
        for (size_t end : ends) {
            EXPECT_EQ(deliver(w, Bytes(stream.begin() + at, stream.begin() + end)), 0);
            at = end;
        }
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].kind, "bpc");
        EXPECT_EQ(calls[0].bytes, event(1, 20));
        EXPECT_EQ(calls[1].bytes, event(2));
        EXPECT_EQ(calls[2].kind, "response");
        EXPECT_EQ(calls[2].own, 1);
        EXPECT_EQ(calls[2].bytes, data);
        EXPECT_EQ(count_lines(kLog, "Got a CSP status change asynch"), csp_lines + 1);
        EXPECT_EQ(w->hs_fragment_len, 0);
        TearDown();
    }
}

// A bad packet fails framedebug's read callback (the select loop then ends
// it with status 137); framefaultd drops the connection and routes nothing
// after it.
TEST_F(Client, BadPacketsEndTheToolOrDropTheConnection) {
    struct Case {
        const char* what;
        Bytes bad;
        size_t cut;  // the bad packet's bytes in the first read
        const char* text;
    } cases[] = {
        {"length 1449", packet(HS_ASYNC, BPA_ASYNC, 0x101, {}, nullptr, 0, 1449), 0,
         "Got a bad length from hardware server: 1449"},
        {"bad start word", packet(HS_ASYNC, BPA_ASYNC, 0x101, event(9), nullptr, 0, -1, 0x12345678),
         0, "Got a bad header from hardware server: 12345678"},
        {"bad start word after a cut header",
         packet(HS_ASYNC, BPA_ASYNC, 0x101, event(9), nullptr, 0, -1, 0xABABAB00), 10,
         "Got a bad header from hardware server: ababab00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Bytes stream = packet(HS_ASYNC, BPA_ASYNC, 0x101, event(1));
        const size_t first = stream.size() + c.cut;
        stream.insert(stream.end(), c.bad.begin(), c.bad.end());
        const Bytes after = packet(HS_ASYNC, BPA_ASYNC, 0x101, event(2));
        stream.insert(stream.end(), after.begin(), after.end());
        // framedebug: the read callback fails, which ends the select loop
        // with status 137.
        ssn_t* w = connection();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(deliver(w, Bytes(stream.begin(), stream.begin() + first)), 0);
        EXPECT_EQ(deliver(w, Bytes(stream.begin() + first, stream.end())), -1);
        fflush(stdout);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find(c.text), std::string::npos);
        TearDown();
        SetUp();
        w = connection();
        frm_client.end_on_bad_input = false;
        EXPECT_EQ(deliver(w, Bytes(stream.begin(), stream.begin() + first)), 0);
        EXPECT_EQ(deliver(w, Bytes(stream.begin() + first, stream.end())), 0);
        ASSERT_EQ(calls.size(), 1u);  // the packet before the bad one
        EXPECT_EQ(calls[0].bytes, event(1));
        EXPECT_EQ(w->session_state, INACTIVE);
        EXPECT_EQ(count_lines(kLog, "Dropping the connection to 127.0.0.1:1: bad packet"), 1u);
        TearDown();
    }
}

// A pass-through answer for a vport without a session, and a failed
// registration answer: framedebug ends, framefaultd drops the packet (or,
// reconnecting, the connection).
TEST_F(Client, AnswersWithoutASessionAndFailedRegistrations) {
    ssn_t* w = connection();
    const Bytes stray = packet(HS_BPA_PASS_THROUGH, BPA_DATA_RESPONSE, 0x999, {0, 0, 1});
    EXPECT_EXIT(
        {
            dup2(2, 1);
            deliver(w, stray);
        },
        ::testing::ExitedWithCode(137),
        "Input cage 0 or vport 0x00000999 not found in the list of active sessions.");
    const Bytes refused = packet(HS_REGISTER, 0x39, 0, {0xE8, 0x03, 0, 0});
    EXPECT_EQ(deliver(w, refused), 42);  // the select loop then ends the tool

    frm_client.end_on_bad_input = false;
    EXPECT_EQ(deliver(w, stray), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(count_lines(kLog, "Pass-through answer for vport 0x00000999 dropped: no session"),
              1u);
    EXPECT_EQ(w->session_state, ACTIVE);
    EXPECT_EQ(deliver(w, refused), 0);
    EXPECT_EQ(w->session_state, ACTIVE);
    frm_client.reconnect = [] { return false; };
    EXPECT_EQ(deliver(w, refused), 0);
    EXPECT_EQ(w->session_state, INACTIVE);
    EXPECT_EQ(count_lines(kLog, "Dropping the connection to 127.0.0.1:1: registration failed"), 1u);
}

// A read that fails ends framedebug; framefaultd drops the connection.
TEST_F(Client, ReadErrors) {
    const int dir = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // reads fail: EISDIR
    ASSERT_GE(dir, 0);
    ssn_t* w = hs_connection(dir, "127.0.0.1:1", 1);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            socket_read(w);
        },
        ::testing::ExitedWithCode(137), "read\\( sockfd, msg, MAXMSG \\) failed with errno: 21");
    frm_client.end_on_bad_input = false;
    EXPECT_EQ(socket_read(w), 0);
    EXPECT_EQ(w->session_state, INACTIVE);
    EXPECT_EQ(count_lines(kLog, "Dropping the connection to 127.0.0.1:1: read error"), 1u);
}

// An answer is the client's own only with the whole correlator of the
// request outstanding: the right sequence number with another stamp is not.
TEST_F(Client, AnAnswerMatchesOnlyItsWholeCorrelator) {
    ssn_t* w = connection();
    request(w, {0xEE, 0, 1});
    auto reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    Sent other = reqs[0];
    other.h.corr[15] ^= 1;  // the stamp's last byte
    deliver(w, answer(other, {0, 0}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].own, 0);
    EXPECT_EQ(w->response_state, BPC_PASSTHROUGH_PENDING);
    deliver(w, answer(reqs[0], {0, 0}));
    EXPECT_EQ(calls.at(1).own, 1);
    EXPECT_EQ(w->response_state, NO_RESPONSE_PENDING);
    // Once the shell's input has ended, the last answer retires the session.
    close_on_last_response = 1;
    request(w, {0xEE, 0, 2});
    reqs = written();
    deliver(w, answer(reqs.at(0), {0, 0}));
    EXPECT_EQ(w->session_state, INACTIVE);
}

// A DCA command's answer updates its DCA session; an acknowledgement's
// answer (cmd_minor 'A') ends there, another console's is ignored.
TEST_F(Client, DcaCommandAnswers) {
    ssn_t* w = connection();
    ssn_t* dca = open_session[1];
    ASSERT_EQ(dca->cage, 1u);
    dca->session_state = ACTIVE;
    dca->vport = w->vport;  // as the BPA list gives it
    const Bytes ack = {0x71, 0, 1, 0, 0, 2, 0x41, 0, 0, 2, 0, 0, 0, 0, 0, 0, 5};
    send_DCA(dca, ack.data(), static_cast<int>(ack.size()));
    EXPECT_EQ(dca->response_state, SEND_DCA_PENDING);
    auto reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].h.cage_id, 1);
    Bytes reply(ack.begin() + 1, ack.end());
    reply[0] = 0;
    Sent foreign = reqs[0];
    foreign.h.corr[4] ^= 1;
    deliver(w, answer(foreign, reply));
    EXPECT_EQ(dca->perf.msgs_received, 0u);
    deliver(w, answer(reqs[0], reply));
    EXPECT_EQ(dca->response_state, NO_RESPONSE_PENDING);
    EXPECT_EQ(dca->perf.msgs_received, 1u);
    EXPECT_EQ(dca->perf.bytes_received, reply.size() + HS_HEADER_SIZE);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(count_lines(kLog, "Got a DCA response: cmd_minor=0x41 ('A')"), 1u);
    // A JTAG request that cannot be converted sends nothing and leaves the
    // session's state as it was.
    JMessage j{};
    j.comm_opcode = ASYNC_REQUEST;
    ::testing::internal::CaptureStdout();
    send_JTAG(&j, 48, dca);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "framedebug2dca failed to build a DCA_msg\n");
    EXPECT_EQ(dca->response_state, NO_RESPONSE_PENDING);
    EXPECT_EQ(j.slot_id, 1u);
    EXPECT_TRUE(written().empty());
}

TEST_F(Client, DumpAndSendingTexts) {
    Bytes p(30);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    const time_t when = 86400 * 365;
    char dump[DUMP_TEXT_SIZE];
    dump_text(dump, sizeof dump, p.data(), p.size(), when);
    tm t;
    localtime_r(&when, &t);
    char stamp[64];
    asctime_r(&t, stamp);
    EXPECT_EQ(std::string(dump),
              "00010203 04050607 08090a0b 0c0d0e0f 10111213 1415 ... - " + std::string(stamp));
    dump_text(dump, sizeof dump, p.data(), 0, when);
    EXPECT_STREQ(dump, "");
    char hex[200];
    Bytes m(45, 0xab);
    hex_text(hex, sizeof hex, m.data(), m.size(), 40, " ... ");
    std::string forty;
    for (int g = 0; g < 10; ++g) forty += "abababab ";
    EXPECT_EQ(std::string(hex), forty + " ... ");
}

// ---- Timers ----------------------------------------------------------------

TEST_F(Client, DeadlineArithmetic) {
    struct Case {
        long usec;
        long sec_after, usec_after;
    } cases[] = {{999999, 4, 141592}, {858407, 4, 0}, {858406, 3, 999999}, {0, 3, 141593}};
    for (const auto& c : cases) {
        const timeval d = deadline_after({1000, c.usec});
        EXPECT_EQ(d.tv_sec, 1000 + c.sec_after) << c.usec;
        EXPECT_EQ(d.tv_usec, c.usec_after) << c.usec;
    }
}

// More than three missed deadlines in a row break the session; a matched
// answer in between starts the count again.  Each expiry tells the program
// and sends the next waiting request.
TEST_F(Client, FourthMissedDeadlineBreaksTheSession) {
    ssn_t* w = connection();
    frm_client.request_expired = [](ssn_t*, ResponseStates st, uint8_t cmd) {
        calls.push_back({"expired", nullptr, {static_cast<uint8_t>(st), cmd}, 0});
    };
    auto miss = [&] {
        request(w, {0x72, 0, 1});
        ASSERT_EQ(written().size(), 1u);
        const timeval d = w->response_timeout;
        ASSERT_NE(d.tv_sec, 0);
        timeval early = d;
        early.tv_usec -= 1;
        if (early.tv_usec < 0) {
            early.tv_usec += 1000000;
            --early.tv_sec;
        }
        tick(w, early);
        ASSERT_EQ(w->response_state, BPC_PASSTHROUGH_PENDING);
        tick(w, d);
        EXPECT_EQ(w->response_state, NO_RESPONSE_PENDING);
    };
    for (int i = 0; i < 3; ++i) miss();
    EXPECT_EQ(w->timeout_count, 3u);
    request(w, {0x72, 0, 2});
    auto reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    deliver(w, answer(reqs[0], {0, 0}));
    EXPECT_EQ(w->timeout_count, 0u);
    for (int i = 0; i < 3; ++i) miss();
    EXPECT_EQ(w->session_state, ACTIVE);
    ::testing::internal::CaptureStdout();
    miss();
    fflush(stdout);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "Too many timeouts from port 127.0.0.1:1:0.  Breaking the session.\n"),
              std::string::npos);
    EXPECT_EQ(w->session_state, INACTIVE);
    size_t expiries = 0;
    for (const auto& c : calls)
        if (c.kind == "expired") {
            ++expiries;
            EXPECT_EQ(c.bytes, (Bytes{BPC_PASSTHROUGH_PENDING, 0x72}));
        }
    EXPECT_EQ(expiries, 7u);

    // An expiry lets the next waiting request go.
    ssn_t* b = connection({0x102});
    request(b, {0xEE, 0, 1});
    request(b, {0xEE, 0, 2});
    reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    tick(b, b->response_timeout);
    reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].payload, (Bytes{0xEE, 0, 2}));
}

// ---- Requests and the queue ------------------------------------------------

TEST_F(Client, FifoKeepsOrderAndEmpties) {
    fifo_q q;
    init_msg_queue(&q);
    EXPECT_EQ(q.max_elements, 16);
    queue_msg("a", 1, &q);
    char buf[8];
    int len = 0;
    dequeue_msg(&q, buf, &len);
    EXPECT_EQ(q.anchor, nullptr);
    EXPECT_EQ(len, 1);
    for (const char* s : {"one", "two", "three"}) queue_msg(s, static_cast<int>(strlen(s)), &q);
    for (const char* s : {"one", "two", "three"}) {
        dequeue_msg(&q, buf, &len);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), s);
    }
    EXPECT_EQ(q.anchor, nullptr);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            dequeue_msg(&q, buf, &len);
        },
        ::testing::ExitedWithCode(137), "dequeue_msg\\(\\) was called when the queue was empty");
}

// Requests to one BPA go out one after each answer, in their order, a
// waiting one whole whatever its size; a request a handler sends while
// others wait goes behind them.
TEST_F(Client, OneRequestOutstandingPerBpaInOrder) {
    ssn_t* w = connection();
    Bytes vpd(261);
    for (size_t i = 0; i < vpd.size(); ++i) vpd[i] = static_cast<uint8_t>(i);
    vpd[0] = 0x32;
    request(w, {0x72, 0, 1});
    request(w, {0xEE, 0, 2});
    request(w, vpd);
    bool sent_from_handler = false;
    on_response = [&](ssn_t* s, int own) {
        if (!own || sent_from_handler) return;
        sent_from_handler = true;
        request(s, {0x72, 0, 9});
    };
    const std::vector<Bytes> order = {{0x72, 0, 1}, {0xEE, 0, 2}, vpd, {0x72, 0, 9}};
    for (size_t i = 0; i < order.size(); ++i) {
        auto reqs = written();
        ASSERT_EQ(reqs.size(), 1u) << i;
        EXPECT_EQ(reqs[0].payload, order[i]) << i;
        EXPECT_EQ(w->bpc_cmd_sent, order[i][0]);
        EXPECT_EQ(w->response_state, BPC_PASSTHROUGH_PENDING);
        EXPECT_NE(w->response_timeout.tv_sec, 0);  // its deadline runs
        deliver(w, answer(reqs[0], {0, 0}));
    }
    EXPECT_TRUE(written().empty());
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& c : calls) EXPECT_EQ(c.own, 1);
    EXPECT_EQ(w->response_state, NO_RESPONSE_PENDING);
    EXPECT_EQ(w->xmit_q.anchor, nullptr);
}

// A user request of a client that is not the master is not written: the
// session waits for its deadline; internal ones and those of the connection's
// own inventory go out.
TEST_F(Client, UserRequestsOnlyWhileMaster) {
    master = 0;
    ssn_t* w = connection({0x101, 0x102});
    ssn_t* second = open_session[2];
    request(second, {0xEE, 0, 1});
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(second->response_state, BPC_PASSTHROUGH_PENDING);
    EXPECT_NE(second->response_timeout.tv_sec, 0);
    request(w, {0x9C, 0}, INTERNAL);
    auto reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    w->responses_expected = 2;  // the inventory of the connection runs
    tick(second, second->response_timeout);
    request(second, {0x97, 0});
    reqs = written();
    ASSERT_EQ(reqs.size(), 1u);  // while the inventory runs
    EXPECT_EQ(reqs[0].h.vport, 0x102u);
}

// Broadcasts: an internal request reaches every BPA session but the
// INACTIVE ones, a user request only the ACTIVE ones.
TEST_F(Client, BroadcastReachesSessionsByState) {
    ssn_t* w = connection({0x101, 0x102, 0x103, 0x104});
    open_session[2]->session_state = AVAILABLE;
    open_session[3]->session_state = DEFINED;
    open_session[4]->session_state = INACTIVE;
    const Bytes m = {0x9C, 0};
    EXPECT_EQ(send_all_bpc(m.data(), 2, INTERNAL), 3);
    std::vector<uint32_t> to;
    for (const auto& r : written()) to.push_back(r.h.vport);
    EXPECT_EQ(to, (std::vector<uint32_t>{0x101, 0x102, 0x103}));
    for (int i = 0; i < open_session_count; ++i) {
        open_session[i]->response_state = NO_RESPONSE_PENDING;
        init_msg_queue(&open_session[i]->xmit_q);
    }
    EXPECT_EQ(send_all_bpc(m.data(), 2, USER), 1);
    auto reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].h.vport, w->vport);
}

// The BPA list picks a destination's BPA by its number: host:2 is the second.
TEST_F(Client, DestinationPicksTheBpaByPosition) {
    ssn_t* w = connection({0}, "127.0.0.1:2");
    Bytes vports(8);
    qv::put_le32(vports.data(), 0x301);
    qv::put_le32(vports.data() + 4, 0x302);
    deliver(w, packet(HS_QUERY, QUERY_GLOBAL_BPAS_RESPONSE, 0, vports));
    ASSERT_EQ(open_session_count, 3);
    EXPECT_STREQ(open_session[2]->host_and_port, "127.0.0.1:1");
    EXPECT_EQ(open_session[2]->session_state, AVAILABLE);
    EXPECT_EQ(open_session[2]->vport, 0x301u);
    EXPECT_EQ(w->session_state, ACTIVE);
    EXPECT_EQ(w->vport, 0x302u);
    EXPECT_EQ(open_session[1]->vport, 0x302u);  // the destination's cage
}

// The loop: it ends the program when nothing is left to watch, returns at
// once for a caller whose input is ACTIVE, and calls the read hooks of the
// descriptors ready, newest session first.
TEST_F(Client, SelectLoop) {
    ssn_t* input = add_session(-1);
    input->session_type = FILE_READ;
    input->session_state = SUSPENDED;
    EXPECT_EXIT(session_select(0), ::testing::ExitedWithCode(0), "");
    input->session_state = ACTIVE;
    EXPECT_EQ(session_select(1), 0);
    input->session_state = INACTIVE;
    static std::vector<ssn_t*> order;
    order.clear();
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    peers.insert(peers.end(), {a[1], b[1]});
    auto hook = [](ssn_t* s) {
        char c;
        EXPECT_EQ(read(s->f_desc, &c, 1), 1);
        order.push_back(s);
        s->session_state = ACTIVE;  // the caller's input is back
        return 0;
    };
    ssn_t* older = add_session(a[0]);
    ssn_t* newer = add_session(b[0]);
    for (ssn_t* s : {older, newer}) {
        s->session_type = FILE_READ;
        s->session_state = AVAILABLE;
        s->read_callback = hook;
    }
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "y", 1), 1);
    EXPECT_EQ(session_select(1), 0);
    EXPECT_EQ(order, (std::vector<ssn_t*>{newer, older}));
}

TEST_F(Client, SessionAndConnectionLimits) {
    ssn_t* w = connection();
    while (open_session_count < MAX_OPEN_SESSIONS) hs_session(add_session(w->f_desc), "x:1", 3);
    ::testing::internal::CaptureStdout();
    ssn_t* extra = add_session(w->f_desc);
    hs_session(extra, "x:1", 3);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Only 200 open sessions to JTAG servers are supported.\n");
    EXPECT_EQ(open_session_count, MAX_OPEN_SESSIONS);
    EXPECT_EQ(extra->session_number, -1);
    release_connection(w->f_desc);
    EXPECT_EQ(open_session_count, 0);

    std::istringstream scn("bpa vport=0x101 frame=1\n");
    auto sim = std::make_unique<hwsim::Simulator>(*hwsim::Scenario::parse(scn, nullptr));
    ASSERT_EQ(sim->listen(HS_PORT), HS_PORT);
    sim->start();
    // The numbers after the host play no part in connecting.
    ssn_t* named = open_socket("127.0.0.1:3:7", 1);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(named->host_and_port, "127.0.0.1:3:7");
    release_connection(named->f_desc);
    EXPECT_STREQ(our_host(), "qvconsole");  // the sandbox's name: loopback only
    EXPECT_EQ(Bytes(our_ip_addr, our_ip_addr + 4), (Bytes{127, 0, 0, 1}));
    std::vector<ssn_t*> made;
    for (int i = 0; i < MAX_CLNT_CONN; ++i) {
        ssn_t* s = open_socket("127.0.0.1:1", 1);
        ASSERT_NE(s, nullptr) << i;
        made.push_back(s);
    }
    const int fds = client_descriptors();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(open_socket("127.0.0.1:1", 1), nullptr);
    EXPECT_EQ(open_socket("nosuchhost.invalid:1", 1), nullptr);
    fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("so_comm_hdr_index: 20 >= MAX_CLNT_CONN \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't find the IP address for nosuchhost.invalid h_errno=> "),
              std::string::npos)
        << out;
    EXPECT_EQ(client_descriptors(), fds);  // refused connections keep no socket
    release_connection(made[0]->f_desc);
    EXPECT_NE(open_socket("127.0.0.1:1", 1), nullptr);
    while (session_chain != nullptr) release_connection(session_chain->f_desc);
    sim->stop();
}

// ---- Registration and inventory --------------------------------------------

// Registration, a BPA list of three vports, the inventory of each (one
// query outstanding per BPA) and the barrier after the sixth answer; an
// event's request answered while the inventory runs is the program's.
TEST_F(Client, RegistrationBpaListAndInventory) {
    master = 0;
    ssn_t* w = connection({0});
    send_registration(w, 0);
    auto reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].h.minor, REG_EL_REQUEST);
    ASSERT_EQ(reqs[0].payload.size(), 12u);
    EXPECT_EQ(Bytes(reqs[0].payload.begin(), reqs[0].payload.begin() + 4), (Bytes{127, 0, 0, 1}));
    Bytes list = {127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
    deliver(w, packet(HS_REGISTER, REG_EL_RESPONSE, 0, list, reqs[0].h.corr));
    EXPECT_EQ(master, 1);
    reqs = written();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].h.major, HS_QUERY);
    EXPECT_EQ(reqs[0].h.minor, QUERY_GLOBAL_BPAS_REQUEST);
    Bytes vports;
    for (uint32_t v : {0x301u, 0x302u, 0x303u}) {
        vports.resize(vports.size() + 4);
        qv::put_le32(vports.data() + vports.size() - 4, v);
    }
    deliver(w, packet(HS_QUERY, QUERY_GLOBAL_BPAS_RESPONSE, 0, vports));
    EXPECT_EQ(w->responses_expected, 6);
    reqs = written();
    ASSERT_EQ(reqs.size(), 3u);  // the power queries wait behind these
    for (const auto& r : reqs) EXPECT_EQ(r.payload, (Bytes{0x9C, 0}));
    ASSERT_EQ(open_session_count, 4);
    EXPECT_STREQ(open_session[2]->host_and_port, "127.0.0.1:2");
    EXPECT_EQ(open_session[2]->session_state, AVAILABLE);
    EXPECT_EQ(w->session_state, ACTIVE);
    EXPECT_EQ(open_session[1]->vport, 0x301u);  // the destination's cage 1

    // The first BPA's inventory: itself, a switch cage, a server cage, an
    // empty slot, and its side.
    auto entry = [](uint8_t type, const char* mtms) {
        Bytes e(19, 0);
        e[0] = type;
        std::memcpy(e.data() + 1, mtms, strlen(mtms));
        return e;
    };
    Bytes mtms = {0, 0};
    for (const Bytes& e :
         {entry(0, "9458-100*F00123"), entry(0x30, "SW1"), entry(0x10, "CEC"), entry(0xFF, "")})
        mtms.insert(mtms.end(), e.begin(), e.end());
    deliver(w, answer(reqs[0], mtms));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w->mtms)), "9458-100*F00123");
    EXPECT_EQ(open_session[1]->session_state, ACTIVE);  // cage 1 was the destination's
    ASSERT_EQ(open_session_count, 5);
    EXPECT_EQ(open_session[4]->cage, 2u);
    EXPECT_EQ(open_session[4]->dest_type, CSP);
    EXPECT_EQ(open_session[4]->session_state, INACTIVE);
    auto power = written();
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0].payload, (Bytes{0x97, 0}));
    deliver(w, answer(power[0], {0, 0, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(w->bpa_location, 0x0B);
    EXPECT_EQ(w->responses_expected, 4);

    // An event's request on the first BPA while the others' inventory runs.
    request(w, {0xEE, 0, 7});
    auto ee = written();
    ASSERT_EQ(ee.size(), 1u);
    deliver(w, answer(ee[0], {0, 0, 1, 2, 3}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, (Bytes{0, 0, 1, 2, 3}));
    EXPECT_EQ(w->responses_expected, 4);

    for (int i = 2; i <= 3; ++i) {
        deliver(w, answer(reqs[static_cast<size_t>(i - 1)], {0x21, 0}));  // a refused query counts
        auto p = written();
        ASSERT_EQ(p.size(), 1u);
        deliver(w, answer(p[0], {0, 0, 0x01}));
    }
    EXPECT_EQ(w->responses_expected, 0);
    EXPECT_EQ(count_lines(kLog, "Initial queries are complete."), 1u);
}

// An empty BPA list keeps the connection; a BPA that comes up later is
// queried and its answers end in the barrier.
TEST_F(Client, EmptyBpaListThenBpaUp) {
    ssn_t* w = connection({0});
    deliver(w, packet(HS_QUERY, QUERY_GLOBAL_BPAS_RESPONSE, 0, {}));
    EXPECT_EQ(w->session_state, ACTIVE);
    deliver(w, packet(HS_ASYNC, BPA_UP_ASYNC, 0x305, {}));
    EXPECT_EQ(w->responses_expected, 2);
    for (int i = 0; i < 2; ++i) {
        auto r = written();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].h.vport, 0x305u);
        deliver(w, answer(r[0], {0, 0, 1}));
    }
    EXPECT_EQ(w->responses_expected, 0);
    EXPECT_EQ(count_lines(kLog, "Initial queries are complete."), 1u);
    deliver(w, packet(HS_ASYNC, BPA_DOWN_ASYNC, 0x305, {}));
    EXPECT_EQ(open_session[open_session_count - 1]->session_state, INACTIVE);
}

// A BPA that goes down and up again and again: each bounce's retired
// session is freed, so the chain keeps its length; a switch cage whose
// requests went through a freed session (its BPA's inventory refused, so
// the cage is not found again) goes through the BPA's live one.
TEST_F(Client, ABouncingBpaKeepsTheChainItsLength) {
    ssn_t* w = connection({0x101, 0x102});
    ssn_t* cage = add_session(w->f_desc);
    hs_session(cage, "127.0.0.1:2", 3);
    cage->bpa_ssnp = open_session[2];
    cage->socket_ssnp = w;
    cage->vport = 0x102;
    cage->session_state = ACTIVE;
    auto chain_length = [] {
        size_t n = 0;
        for (const ssn_t* s = session_chain; s != nullptr; s = s->chain) ++n;
        return n;
    };
    ::testing::internal::CaptureStdout();
    size_t after_first = 0;
    for (int i = 0; i < 300; ++i) {
        deliver(w, packet(HS_ASYNC, BPA_DOWN_ASYNC, 0x102, {}));
        deliver(w, packet(HS_ASYNC, BPA_UP_ASYNC, 0x102, {}));
        for (int q = 0; q < 2; ++q) {  // the inventory and side queries, refused
            auto r = written();
            ASSERT_EQ(r.size(), 1u) << i;
            deliver(w, answer(r[0], {0x21, 0}));
        }
        if (i == 0) after_first = chain_length();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(chain_length(), after_first);
    ssn_t* live = find_session(w->f_desc, 0x102, 0);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(cage->bpa_ssnp, live);
    request(cage, {0xEE, 0, 7});
    auto r = written();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.vport, 0x102u);
    calls.clear();
    deliver(w, answer(r[0], {0, 0, 1}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].session, live);
    EXPECT_EQ(calls[0].own, 1);
}

TEST_F(Client, DebugLogStartsAfreshPast999Lines) {
    const std::string path = "/tmp/frmclient_test.lines";
    dbg_open(path.c_str());
    for (int i = 1; i <= 1000; ++i) DBG("line %d", i);
    dbg_close();
    const auto lines = qvtest::read_lines(path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("frmclient_test.cpp - ", 0), 0u);
    EXPECT_NE(lines[0].find(": line 1000"), std::string::npos);
}

}  // namespace
