// The fake hub against a raw client of this test: command groups and the
// expected answers are built here byte by byte from the protocol's layouts,
// not with the hub's codec, so a layout error in either shows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakehub/control.h"
#include "fakehub/hub_side.h"
#include "qvtest/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both start() and the mistakes test overwrite this one path before they launch a hub, so these
// tests must run one after another on a file system they share.
const std::string kScenario = "/tmp/fakehub.scn";

// Bytes in one byte order, written by hand.
struct Gold {
    Gold() = default;
    explicit Gold(bool big_endian) : big(big_endian) {}
    bool big = false;
    Bytes b;
    // The appenders return the object itself, which lets a layout be written as one chain in the
    // order of its fields.
    Gold& w8(uint8_t v) { return b.push_back(v), *this; }
    // The wider writers split their value in halves and leave the order to this one: 0x4344
    // becomes 44 43 in little-endian and 43 44 in big-endian.
    Gold& w16(uint16_t v) { return big ? w8(v >> 8).w8(v & 0xFF) : w8(v & 0xFF).w8(v >> 8); }
    Gold& w32(uint32_t v) {
        return big ? w16(v >> 16).w16(v & 0xFFFF) : w16(v & 0xFFFF).w16(v >> 16);
    }
    Gold& w64(uint64_t v) {
        return big ? w32(v >> 32).w32(v & 0xFFFFFFFF) : w32(v & 0xFFFFFFFF).w32(v >> 32);
    }
    // Adds the NUL but no padding; where a layout rounds texts up to 8, the caller appends the
    // zeros itself.
    Gold& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return w8(0);
    }
    // The count is unsigned, so a caller that pads up to an offset must not have written past that
    // offset already.
    Gold& zeros(size_t n) { return b.resize(b.size() + n, 0), *this; }
    Gold& add(const Bytes& x) { return b.insert(b.end(), x.begin(), x.end()), *this; }
};

uint32_t word(const Bytes& b, size_t at, bool big = false) {
    // The top byte is widened to uint32_t before the shift, because a byte of 0x80 or more moved
    // up 24 places would not fit the int it is promoted to. Nothing checks the range: four bytes
    // must exist at `at`.
    if (big) return uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

// A command: header and a body of `body` zero words.
Bytes command(uint32_t code, uint32_t cmd_id, uint32_t reg_id = 0xFFFFFFFF, int body = 2,
              bool big = false) {
    Gold g(big);
    // The length counts the header too, so the default body of two words gives 40. After the
    // command id come the flags, the registration id, a data offset of none and a data length of
    // 0. An even `body` keeps the length a multiple of 8.
    g.w32(32 + 4 * body).w32(code).w32(cmd_id).w32(0).w32(reg_id).w32(0xFFFFFFFF).w32(0);
    g.w32(0xFFFFFFFF).zeros(4 * body);
    return g.b;
}

// A command group as the client lays it out (version 16).
Bytes group(uint32_t seq, const std::vector<Bytes>& cmds, bool big = false) {
    // The fixed 28 bytes plus one offset word per command, rounded up to 8: one command gives 32
    // with no padding, two give 36 and so 40.
    const uint32_t hdr = (28 + 4 * cmds.size() + 7) & ~7u;
    uint32_t len = hdr;
    for (const auto& c : cmds) len += c.size();
    Gold g(big);
    g.w32(len)
        .w8(16)
        .w8(big ? 1 : 2)
        .w8(1)
        .w8(0)
        .w32(0x524D4350)
        .w16(0x4344)
        .w16(0)
        .w32(seq)
        .w32(hdr);
    g.w32(cmds.size());
    // Offsets count from the start of the group, so the first command sits right behind the padded
    // header.
    uint32_t at = hdr;
    for (const auto& c : cmds) g.w32(at), at += c.size();
    // This padding has to be zero; the malformed-group test sets one byte of it and expects the
    // session to end.
    g.zeros(hdr - g.b.size());
    for (const auto& c : cmds) g.add(c);
    return g.b;
}

// The answer the hub gives without a script: one last response, no error.
Bytes plain_response(uint32_t code, uint32_t cmd_id, uint32_t reg_id, bool big = false) {
    Gold g(big);
    // The fourth word holds the flags, 1 for the last response. In little-endian it starts at byte
    // 12, which is why the tests below turn b[12] to 0 or 2 to derive other responses from this
    // one.
    g.w32(56).w32(code).w32(cmd_id).w32(1).w32(reg_id).w32(0xFFFFFFFF).w32(0).w32(0);
    // Error number 0, then none for the two error texts and the argument table, then an argument
    // count of 0: fourteen words, 56 bytes in all.
    g.w32(0).w32(0xFFFFFFFF).w32(0xFFFFFFFF).w32(0xFFFFFFFF).w32(0).w32(0);
    return g.b;
}

Bytes response_group(uint32_t seq, const std::vector<Bytes>& units, bool big = false,
                     uint8_t version = 16) {
    // The same header arithmetic as for a command group. Apart from the sizes, a response group
    // differs in its type word, 0x5253, and in a version that a scenario can change.
    const uint32_t hdr = (28 + 4 * units.size() + 7) & ~7u;
    uint32_t len = hdr;
    for (const auto& u : units) len += u.size();
    Gold g(big);
    g.w32(len).w8(version).w8(big ? 1 : 2).w8(1).w8(0).w32(0x524D4350).w16(0x5253).w16(0);
    g.w32(seq).w32(hdr).w32(units.size());
    uint32_t at = hdr;
    for (const auto& u : units) g.w32(at), at += u.size();
    g.zeros(hdr - g.b.size());
    for (const auto& u : units) g.add(u);
    return g.b;
}

// The test's raw client.
struct Client {
    int fd = -1;
    explicit Client(const char* path = "/var/qv/IW/soc/mc/clsrv") {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path);
        // A failed connect leaves fd at -1, so a test can check it and the echo test can try again
        // until its server listens.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close(fd), fd = -1;
    }
    explicit Client(uint16_t port, const char* host) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, host, &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close(fd), fd = -1;
    }
    ~Client() {
        if (fd >= 0) close(fd);
    }
    bool send_bytes(const Bytes& b) const {
        // One write has to take the whole buffer; a partial write counts as a failure and is not
        // continued.
        return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    }
    // Exactly n bytes, or what came before the end or the deadline.
    Bytes take(size_t n, int ms = 60000) const {
        Bytes out(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            // The deadline applies to each wait for more bytes, not to the whole call, so a
            // message that trickles in may take longer than `ms` altogether.
            if (poll(&p, 1, ms) <= 0) break;
            const ssize_t r = read(fd, out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        // The caller learns of an early end or a timeout from the size alone: fewer than n bytes
        // came.
        out.resize(got);
        return out;
    }
    // One response group (after `skip` bytes of signature blocks).
    Bytes message(size_t skip = 0) const {
        // Eight bytes behind the signature blocks are enough to know the length word and, at
        // offset 5, the architecture byte that says in which order to read it.
        Bytes m = take(skip + 8);
        if (m.size() < skip + 8) return m;
        const uint32_t len = word(m, skip, (m[skip + 5] & 3) == 1);
        // A length that cannot be right returns the bytes read so far instead of waiting for data
        // that will not come. The upper bound of 1 MiB also limits how large a message a test can
        // receive through here.
        if (len < 8 || len > (1u << 20)) return m;
        // The length word counts the whole group, including the eight bytes already taken.
        Bytes rest = take(len - 8);
        m.insert(m.end(), rest.begin(), rest.end());
        return m;
    }
    // Whether the hub ended the connection (a reset when it left bytes unread).
    bool at_end(int ms = 60000) const {
        pollfd p{fd, POLLIN, 0};
        char c;
        // An orderly end reads as 0 and a reset as -1, and both count. A timeout gives false, and
        // so does a byte of data, which is consumed, so expected answers must be read before this
        // is asked.
        return poll(&p, 1, ms) == 1 && read(fd, &c, 1) <= 0;
    }
};

uint16_t viz_port() {
    // The services database keeps the port in network order, and the client constructor converts
    // it back with htons. A missing entry gives 0, which the test checks before it connects.
    servent* s = getservbyname("viz", "tcp");
    return s ? ntohs(static_cast<uint16_t>(s->s_port)) : 0;
}

// Fixture that runs one hub process for a test, with a control channel beside the client sockets.
// A test calls start() first; TearDown stops the hub even when an assertion has ended the test
// early.
class FakeHub : public ::testing::Test {
  protected:
    void start(const std::string& scenario, std::vector<std::string> args = {}) {
        // The stream is a temporary, closed at the end of this statement, so the scenario is
        // completely written before the hub is started on it.
        std::ofstream(kScenario) << scenario;
        args.insert(args.begin(), {"-s", kScenario});
        pid_ = fakehub::start_hub(QV_BIN_DIR "/fakehubd", args);
        ASSERT_GT(pid_, 0);
        // Made after the launch has succeeded, since it talks to the running hub.
        ctl_ = std::make_unique<fakehub::Control>();
    }
    void stop() {
        // The reset of pid_ below makes a second call do nothing. The layout test relies on that:
        // it stops a hub in each round, and TearDown calls this once more.
        if (pid_ > 0) {
            EXPECT_TRUE(fakehub::stop_hub(pid_));
        }
        pid_ = -1;
    }
    void TearDown() override { stop(); }
    // The id the hub gave the newest session.
    int last_session() {
        auto s = ctl().sessions();
        // Takes the end of the list as the newest session, and gives -1 when there is none.
        return s.empty() ? -1 : s.back().id;
    }
    fakehub::Control& ctl() { return *ctl_; }
    pid_t pid_ = -1;
    std::unique_ptr<fakehub::Control> ctl_;
};

// Compares whole messages rather than fields, in both directions: the answers against groups built
// by hand, and the hub's records against the bytes that were sent.
TEST_F(FakeHub, RecordsGroupsByteForByteAndAnswersEachCommandWithItsIds) {
    start("");
    Client c;
    ASSERT_GE(c.fd, 0);
    const Bytes sent = group(1, {command(0x8000000C, 0x00010001), command(0x0D, 0x00010002, 5)});
    ASSERT_EQ(40u, word(sent, 20));  // two offsets: 36 rounded up, four zero bytes
    ASSERT_TRUE(c.send_bytes(sent));
    EXPECT_EQ(response_group(1, {plain_response(0x8000000C, 0x00010001, 0xFFFFFFFF),
                                 plain_response(0x0D, 0x00010002, 5)}),
              c.message());
    const Bytes second = group(2, {command(0x09, 0x00020001)});
    ASSERT_TRUE(c.send_bytes(second));
    EXPECT_EQ(response_group(2, {plain_response(0x09, 0x00020001, 0xFFFFFFFF)}), c.message());
    // A big-endian client is read in its order and answered in the hub's.
    const Bytes big = group(3, {command(0x0D, 0x00030001, 0x00040005, 2, true)}, true);
    ASSERT_TRUE(c.send_bytes(big));
    EXPECT_EQ(response_group(3, {plain_response(0x0D, 0x00030001, 0x00040005)}), c.message());
    // Records come over the control channel, separate from the client's socket, so the test waits
    // for the count before it reads them.
    ASSERT_TRUE(ctl().wait_records(3));
    auto r = ctl().records();
    ASSERT_EQ(3u, r.size());
    // The record keeps the big-endian bytes as they came, not converted to the hub's order.
    EXPECT_EQ(big, r[2].bytes);
    EXPECT_EQ(sent, r[0].bytes);
    // group() is the record without signature blocks. This session has none, so it equals
    // everything that was sent.
    EXPECT_EQ(second, r[1].group());
    EXPECT_EQ(r[0].session, r[1].session);
    EXPECT_GT(r[0].sec, 1700000000);
    EXPECT_EQ(2u, ctl().records(1).size());
}

TEST_F(FakeHub, ScriptedResponsesLayOutErrorsTextsHandlesAndValuesInBothByteOrders) {
    // The two blocks put their error lines on different sides of the body items. The layout does
    // not follow the script there: body items come straight after the header, then the arguments,
    // the texts and the value data.
    const std::string scenario =
        "on 0x8000000C\n"
        "  rsp last\n"
        "  err 0x40001 ffdc=F1 msg=\"bad %1$s\"\n"
        "  arg int -5\n"
        "  arg str xyz\n"
        "  arg longlong 0x0102030405060708\n"
        "  handle 1/2/3/4/5/6\n"
        "  u32 1\n"
        "  attr name 7 string:\"ab\"\n"
        "end\n"
        "on 0x0D\n"
        "  rsp last\n"
        "  value sd(string:\"x\")\n"
        "  value uint32[1, 2]\n"
        "  value int64:-2\n"
        "  err 6\n"
        "  arg longdouble 9\n"
        "  arg ptr 10\n"
        "  arg double 1.5\n"
        "  arg long -3\n"
        "end\n";
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        // The byte order is a launch option, so each round needs a hub of its own. The requests
        // stay little-endian in both rounds; just the answers change.
        start(scenario, big ? std::vector<std::string>{"-B"} : std::vector<std::string>{});
        Client c;
        ASSERT_TRUE(c.send_bytes(group(1, {command(0x8000000C, 0x00030004)})));
        // Fixed part to 104, arguments 104..151, texts from 152, values from 176.
        Gold u(big);
        // Total length 184, with the value data at 176 and 8 bytes long. The body is a handle of
        // 20 bytes, a word of 4 and an attribute of 24, so the arguments start at 56 + 48 = 104,
        // and three of 16 bytes end at 152.
        u.w32(184).w32(0x8000000C).w32(0x00030004).w32(1).w32(0xFFFFFFFF).w32(176).w32(8).w32(0);
        // Error number, then the offsets of the two texts and of the arguments: "F1" with its NUL
        // fills 152 to 154, which puts the message at 155.
        u.w32(0x40001).w32(152).w32(155).w32(104).w32(3).w32(0);
        u.w16(1).w16(2).w32(3).w32(4).w32(5).w32(6);  // handle
        u.w32(1);
        // The name is at 164, behind the nine bytes of the message. The slot holds an anchor of 0
        // into the value data and the padded length 8, not the three bytes that "ab" and its NUL
        // take.
        u.w32(164).w32(7).w32(8).w32(0).w32(0).w32(8);  // attribute: name, id, type, slot
        // A 32-bit argument fills the first word of its slot in both byte orders and is not
        // sign-extended: the second word stays 0 for -5.
        u.w32(0).w32(0).w32(0xFFFFFFFB).w32(0);         // int -5
        u.w32(5).w32(0).w32(169).w32(0);                // text at 169
        // A 64-bit argument is written as one integer, so in big-endian its high half comes first,
        // unlike the int above.
        u.w32(2).w32(0).w64(0x0102030405060708);        // long long
        // Error texts first, then the attribute name, then the text argument. They end at 173, and
        // three zeros bring the value data to 176.
        u.text("F1").text("bad %1$s").text("name").text("xyz").zeros(3);
        u.text("ab").zeros(5);
        EXPECT_EQ(response_group(1, {u.b}, big), c.message());

        ASSERT_TRUE(c.send_bytes(group(2, {command(0x0D, 0x00040001)})));
        Gold v(big);
        // Three value slots of 8 bytes end at 80, where the four arguments start; these end at
        // 144. There are no texts, so the value data follows at once and its 56 bytes make 200.
        // Both text offsets are none because the script gives the error no texts.
        v.w32(200).w32(0x0D).w32(0x00040001).w32(1).w32(0xFFFFFFFF).w32(144).w32(56).w32(0);
        v.w32(6).w32(0xFFFFFFFF).w32(0xFFFFFFFF).w32(80).w32(4).w32(0);
        v.w32(0).w32(32);   // structured data at 0, 32 bytes
        v.w32(32).w32(24);  // array at 32, 24 bytes
        // A 64-bit scalar lies in the slot itself and takes no room in the value data.
        v.w64(static_cast<uint64_t>(-2));
        v.w32(4).w32(0).w64(9);                   // long double: sent as scripted
        v.w32(6).w32(0).w32(10).w32(0);           // pointer
        v.w32(3).w32(0).w64(0x3FF8000000000000);  // double 1.5
        v.w32(1).w32(0).w32(0xFFFFFFFD).w32(0);   // long -3: one word
        // value area: sd {count 1, spare, element {type 8, spare, anchor {24, 8}}, "x"}
        v.w32(1).w32(0).w32(8).w32(0).w32(24).w32(8).text("x").zeros(6);
        // A count and a spare word, then 8 bytes per element although a uint32 needs 4: 8 + 2 * 8
        // = 24, the length given in the slot.
        v.w32(2).w32(0).w32(1).w32(0).w32(2).w32(0);  // uint32 array
        EXPECT_EQ(response_group(2, {v.b}, big), c.message());
        // The next round's hub takes over the same scenario file and socket path, so this one has
        // to be gone first.
        stop();
    }
}

TEST_F(FakeHub, ScriptsSendSeveralResponsesAbbreviatedDelayedInterleavedAndEvents) {
    // A block can send more groups than the client did. The hub numbers its groups by its own
    // count, so from the second command on the answers below carry higher numbers than the
    // requests.
    start(
        "on 0x12\n"  // two responses in one group, then one after a delay
        "  rsp\n  u32 1\n  rsp abbrev\n  send\n  delay 50\n  rsp last\n"
        "end\n"
        "on 0x13\n  rsp\n  rsp last\n  hold\nend\n"
        "on 0x14\n  rsp\n  rsp last\n  send interleave\nend\n"
        "on 0x40000004\n  rsp last\n  event\n  u32 0x200\n  handle 1/0/0/0/0/0\nend\n"
        "block tick\n  event reg=last code=0x20000006\nend\n");
    Client c;
    ASSERT_TRUE(c.send_bytes(group(1, {command(0x12, 0x00010001)})));
    Gold first;
    first.add(plain_response(0x12, 0x00010001, 0xFFFFFFFF));
    first.b[12] = 0;  // not the last
    // The one body word makes 60 bytes, padded to 64. The length is below 256, so changing its low
    // byte is enough.
    first.b[0] = 64;
    first.w32(1).zeros(4);
    Bytes abbrev = plain_response(0x12, 0x00010001, 0xFFFFFFFF);
    // Flag 2 marks the abbreviated response; the last-response bit stays off because another
    // response follows in the next group.
    abbrev[12] = 2;
    EXPECT_EQ(response_group(1, {first.b, abbrev}), c.message());
    // The part behind `send` and the delay is a group of its own and takes number 2, although the
    // client has sent one group so far.
    EXPECT_EQ(response_group(2, {plain_response(0x12, 0x00010001, 0xFFFFFFFF)}), c.message());

    // Group 3's responses wait for group 4's; they go out alternating.
    ASSERT_TRUE(c.send_bytes(group(2, {command(0x13, 0x00030001)})));
    ASSERT_TRUE(c.send_bytes(group(3, {command(0x14, 0x00040001)})));
    Bytes a = plain_response(0x13, 0x00030001, 0xFFFFFFFF),
          b = plain_response(0x14, 0x00040001, 0xFFFFFFFF);
    Bytes a0 = a, b0 = b;
    // In each script the first response is not the last, so just the second of each pair keeps its
    // flag.
    a0[12] = b0[12] = 0;
    EXPECT_EQ(response_group(3, {a0, b0, a, b}), c.message());

    // A registration is answered, then notified with its own id.
    ASSERT_TRUE(c.send_bytes(group(4, {command(0x40000004, 0x00050001, 0x00070003)})));
    Bytes ev = plain_response(0x20000030, 0, 0x00070003);
    // The event carries 24 bytes of body, a word and a handle of 20, hence 80. Its command id is 0
    // and it is not marked last, since it answers no command.
    ev[0] = 80, ev[12] = 0;
    Gold evb;
    evb.add(ev).w32(0x200).w16(1).w16(0).zeros(16);
    EXPECT_EQ(response_group(4, {plain_response(0x40000004, 0x00050001, 0x00070003), evb.b}),
              c.message());
    // ... and later without a command, pushed through the control channel.
    ASSERT_TRUE(ctl().push(last_session(), "tick"));
    // `reg=last` in the block resolves to the registration made just before, and the code comes
    // from the block instead of the default seen above.
    Bytes tick = plain_response(0x20000006, 0, 0x00070003);
    tick[12] = 0;
    EXPECT_EQ(response_group(5, {tick}), c.message());
    EXPECT_FALSE(ctl().push(last_session(), "nosuch"));
}

// Arms a named fault through the control channel, provokes one answer, and compares it with a
// sound answer damaged in the same way by hand. Since the sequence number is shared by the whole
// test, each answer the hub counts must advance it, even one that never arrives complete.
TEST_F(FakeHub, FaultsSpoilTheNextMessageOrEveryOneOfTheSession) {
    start("");
    Client c;
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(ctl().wait_sessions(1));
    const int sid = last_session();
    uint32_t seq = 1;
    // Captures seq by reference, so the expected answer always carries the current number.
    auto good = [&] { return response_group(seq, {plain_response(0x09, 0x00010001, 0xFFFFFFFF)}); };
    struct Case {
        const char* fault;
        size_t sig;  // signature bytes in front of the group
        // Works at fixed offsets of a little-endian group with one unit. The header takes 32
        // bytes, so 16 is the sequence, 20 the header length, 24 the unit count, 32 the unit's
        // length, 40 its command id and 48 its registration id.
        void (*spoil)(Bytes&);
    } cases[] = {
        {"bad_magic", 0, [](Bytes& m) { std::swap(m[8], m[11]), std::swap(m[9], m[10]); }},
        {"version20", 0, [](Bytes& m) { m[4] = 20; }},
        {"hdr_length", 0, [](Bytes& m) { m[20] = 40; }},
        {"unit_count", 0, [](Bytes& m) { m[24] = 2; }},
        {"short_unit", 0, [](Bytes& m) { m.resize(80), m[0] = 80, m[32] = 48; }},
        {"rh_length", 0, [](Bytes& m) { m[32] = 64; }},
        {"unknown_cmd", 0,
         [](Bytes& m) { m[40] = 0xFE, m[41] = 0x7F, m[42] = 0xFE, m[43] = 0x7F; }},
        {"unknown_reg", 0,
         [](Bytes& m) { m[48] = 0xFE, m[49] = 0x7F, m[50] = 0xFE, m[51] = 0x7F; }},
        {"bad_seq", 0, [](Bytes& m) { m[16] += 0xE8, m[17] += 0x03; }},
        {"trickle", 0, [](Bytes&) {}},
        {"flip", 0, [](Bytes& m) { m[32 + 28] ^= 0x5A; }},
        {"sig_marker", 40, [](Bytes&) {}},
    };
    // Each case uses two sequence numbers. The wrong-sequence case adds 1000 byte by byte without
    // a carry, which holds while the low byte stays below 24; it runs at 17, so cases put in front
    // of it can break the expectation.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fault);
        ASSERT_TRUE(ctl().fault(sid, k.fault));
        ASSERT_TRUE(c.send_bytes(group(seq, {command(0x09, 0x00010001)})));
        Bytes want = good();
        k.spoil(want);
        Bytes got = c.message(k.sig);
        if (k.sig > 0) {
            // Two blocks of a 4-byte marker and 16 bytes each make the 40. A sound first marker
            // ends in 0xEF and the second in 0xDF; here the first ends in 0xDF as well.
            const uint8_t marker[] = {0xFF, 0x00, 0x10, 0xDF};
            EXPECT_TRUE(std::equal(marker, marker + 4, got.begin()));
            EXPECT_EQ(0xDF, got[23]);  // the second marker's end
            got.erase(got.begin(), got.begin() + 40);
        }
        EXPECT_EQ(want, got);
        ++seq;
        // Once: the message after it is sound again.
        ASSERT_TRUE(c.send_bytes(group(seq, {command(0x09, 0x00010001)})));
        // Also shows that a fault touches what is sent and not the hub's count: after a wrong
        // sequence number the next message has the right one.
        EXPECT_EQ(good(), c.message());
        ++seq;
    }
    // A signature block of 4097 bytes.
    ASSERT_TRUE(ctl().fault(sid, "sig_4097"));
    ASSERT_TRUE(c.send_bytes(group(seq, {command(0x09, 0x00010001)})));
    // First marker, its 4097 bytes, second marker, its 16 bytes. Read with take() because the
    // length under test is the one in the marker.
    Bytes sig = c.take(4 + 4097 + 4 + 16);
    ASSERT_EQ(4u + 4097 + 4 + 16, sig.size());
    // The marker holds the length in its two middle bytes, high byte first: 0x1001 is 4097.
    EXPECT_EQ((Bytes{0xFF, 0x10, 0x01, 0xEF}), Bytes(sig.begin(), sig.begin() + 4));
    EXPECT_EQ(good(), c.message());
    ++seq;
    // For the whole session: every message is spoilt.
    ASSERT_TRUE(ctl().fault(sid, "version20", true));
    for (int i = 0; i < 2; ++i, ++seq) {
        ASSERT_TRUE(c.send_bytes(group(seq, {command(0x09, 0x00010001)})));
        EXPECT_EQ(20, c.message()[4]);
    }
    ASSERT_TRUE(ctl().clear(sid));
    // A length word claiming 4 GiB: the header alone, then nothing.
    ASSERT_TRUE(ctl().fault(sid, "len_4g"));
    ASSERT_TRUE(c.send_bytes(group(seq, {command(0x09, 0x00010001)})));
    // message() would give up after 8 bytes on such a length, so the header is read directly. That
    // nothing follows can be shown just by a silence, here of 200 ms.
    Bytes head = c.take(32);
    ASSERT_EQ(32u, head.size());
    EXPECT_EQ(0xFFFFFFF8u, word(head, 0));
    EXPECT_TRUE(c.take(1, 200).empty());
    // The hub counts the broken answer too, and the next expected group must carry the number
    // after it.
    ++seq;
    // Closed in the middle of a group: half of it, then the end.
    ASSERT_TRUE(ctl().fault(sid, "close_mid"));
    ASSERT_TRUE(c.send_bytes(group(seq, {command(0x09, 0x00010001)})));
    // Asks for more than can come, so the read ends with the connection. The whole group is 32 +
    // 56 = 88 bytes, and 44 of them arrive.
    Bytes half = c.take(1000);
    const Bytes whole = good();
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 44), half);
    ASSERT_TRUE(ctl().wait_closed(sid));
    EXPECT_FALSE(ctl().fault(sid, "no_such_fault"));
}

// Mixes two local sessions and one over TCP, then changes the state of one of them through the
// control channel and checks that another keeps its own count.
TEST_F(FakeHub, SessionsOnBothSocketsAtOnceKeepTheirOwnSequenceNumbers) {
    start("", {"-t"});
    ASSERT_NE(0, viz_port());
    // The sandbox names the hub's second loopback address "qvremote".
    addrinfo hints{}, *ai = nullptr;
    hints.ai_family = AF_INET;
    ASSERT_EQ(0, getaddrinfo("qvremote", nullptr, &hints, &ai));
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, addr, sizeof addr);
    freeaddrinfo(ai);
    ASSERT_STREQ("127.0.0.2", addr);
    Client local, remote(viz_port(), addr), other;
    ASSERT_GE(local.fd, 0);
    ASSERT_GE(remote.fd, 0);
    // A connect can succeed before the hub has accepted it, so the test waits for the sessions
    // themselves.
    ASSERT_TRUE(ctl().wait_sessions(3));
    auto s = ctl().sessions();
    ASSERT_EQ(3u, s.size());
    // The order in which the two listening sockets are served is not fixed. The test therefore
    // counts the TCP sessions instead of expecting one at a given index.
    EXPECT_EQ(1, s[1].tcp + s[0].tcp + s[2].tcp);
    for (uint32_t seq = 1; seq <= 3; ++seq)
        for (Client* c : {&local, &remote, &other}) {
            ASSERT_TRUE(c->send_bytes(group(seq, {command(0x09, seq)})));
            EXPECT_EQ(response_group(seq, {plain_response(0x09, seq, 0xFFFFFFFF)}), c->message());
        }
    // The sequence number wraps from 0xFFFFFFFF to 1, never 0.
    // Local sessions come in the order of their connects.
    const int sid = s[0].tcp ? s[1].id : s[0].id;
    Client& c = local;
    // Sets the number of the next answer, so the one after it shows the wrap.
    ASSERT_TRUE(ctl().seq(sid, 0xFFFFFFFF));
    for (uint32_t seq : {0xFFFFFFFFu, 1u}) {
        ASSERT_TRUE(c.send_bytes(group(seq, {command(0x09, 7)})));
        EXPECT_EQ(seq, word(c.message(), 16));
    }
    // Switched to big-endian from the next message on.
    ASSERT_TRUE(ctl().order(sid, true));
    ASSERT_TRUE(c.send_bytes(group(2, {command(0x09, 8)})));
    // The request is still little-endian. The count goes on from the wrap, 1 and then 2.
    EXPECT_EQ(response_group(2, {plain_response(0x09, 8, 0xFFFFFFFF, true)}, true), c.message());
    // The control channel ends a session; the others go on.
    ASSERT_TRUE(ctl().close(sid));
    EXPECT_TRUE(c.at_end());
    ASSERT_TRUE(remote.send_bytes(group(4, {command(0x09, 4)})));
    // Number 4 follows this session's own three answers, untouched by the numbers set for the
    // other one.
    EXPECT_EQ(response_group(4, {plain_response(0x09, 4, 0xFFFFFFFF)}), remote.message());
}

// With the handshake a session is held to the protocol as the hub holds it.
TEST_F(FakeHub, HandshakeSessionsEndWhereTheHubEndsThem) {
    start("handshake\n");
    // A start session (no negotiation, no method list) of the 96-byte form.
    auto start_cmd = [] {
        Gold g;
        // Header of 32 bytes, four words and 48 zero bytes make the 96; eight more zero bytes
        // bring the length to 104.
        g.w32(104).w32(1).w32(0x00010001).w32(0).w32(0xFFFFFFFF).w32(0xFFFFFFFF).w32(0).w32(0);
        g.w32(0xFFFFFFFF).w32(0).w32(0xFFFFFFFF).w32(0).zeros(48).zeros(8);
        return g.b;
    };
    const struct {
        const char* name;
        std::vector<Bytes> groups;  // the last one ends the session
        // Differs between cases because the hub may end a session without a word or after an error
        // answer. The authenticate case expects 2: the session start and the error.
        size_t answered;            // answers before the end
    } cases[] = {
        {"a first command that is no session start", {group(1, {command(0x09, 1)})}, 0},
        {"an enumerate with a property bit",
         {group(1, {start_cmd()}), group(2, {command(0x80000009, 2)})},
         1},
        {"query event at version 16",
         {group(1, {start_cmd()}), group(2, {command(0x02000032, 2)})},
         1},
        {"an authenticate without a token",
         {group(1, {start_cmd()}),
          group(2, {[] {
                    Gold g;
                    g.w32(40).w32(2).w32(0x00020001).w32(0).w32(0xFFFFFFFF).w32(0xFFFFFFFF).w32(0);
                    g.w32(0).w32(0xFFFFFFFF).w32(0);
                    return g.b;
                }()})},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, since each one is over at its end.
        Client cl;
        size_t answered = 0;
        for (const Bytes& g : c.groups) {
            ASSERT_TRUE(cl.send_bytes(g));
            // Compared by address to tell the last group from an equal one. Its answer is not read
            // here, because in most cases there is none.
            if (&g != &c.groups.back()) {
                EXPECT_FALSE(cl.message().empty());
                ++answered;
            }
        }
        if (c.answered > answered) {
            const Bytes m = cl.message();
            ASSERT_GE(m.size(), 32u + 36);
            // The unit starts at 32 and its error number is 32 bytes into it, so the group must
            // hold at least 68 bytes.
            EXPECT_EQ(0x70002u, word(m, 32 + 32));  // not authenticated
            ++answered;
        }
        EXPECT_EQ(c.answered, answered);
        // Comes after the error answer has been read; unread bytes would look like a session that
        // goes on.
        EXPECT_TRUE(cl.at_end());
    }
}

TEST_F(FakeHub, MalformedCommandGroupsEndOnlyTheirSession) {
    start("");
    struct Case {
        const char* what;
        void (*spoil)(Bytes&);
    } cases[] = {
        {"magic", [](Bytes& m) { m[8] ^= 1; }},
        {"architecture byte", [](Bytes& m) { m[5] = 3; }},
        {"first offset", [](Bytes& m) { m[28] = 200; }},
        {"padding not zero", [](Bytes& m) { m[36] = 1; }},
        {"command length", [](Bytes& m) { m[40] = 48; }},
        {"4 GiB length", [](Bytes& m) { m[0] = m[1] = m[2] = m[3] = 0xFF; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Client c;
        // Two commands give the header its padding: offsets at 28 and 32, zeros from 36 to 39,
        // commands of 40 bytes at 40 and 80. The group is 120 bytes long, so an offset of 200 lies
        // outside it, and a first command of 48 bytes would run into the second.
        Bytes m = group(1, {command(0x09, 1), command(0x09, 2)});
        k.spoil(m);
        ASSERT_TRUE(c.send_bytes(m));
        EXPECT_TRUE(c.at_end());
    }
    // A fresh session after the six failures shows that the hub itself is still serving.
    Client c;
    ASSERT_TRUE(c.send_bytes(group(1, {command(0x09, 1)})));
    EXPECT_EQ(response_group(1, {plain_response(0x09, 1, 0xFFFFFFFF)}), c.message());
}

TEST_F(FakeHub, SignedSessionsCarrySignatureBlocksBothWays) {
    start("sign 8\nversion 19\n");
    Client c;
    Gold sig;
    // Each block is a marker of 0xFF, a two-byte length and an end byte, followed by 8 bytes: 12
    // per block, 24 together. The end byte tells the first block, 0xEF, from the second, 0xDF.
    sig.w8(0xFF).w8(0).w8(8).w8(0xEF).zeros(8).w8(0xFF).w8(0).w8(8).w8(0xDF).zeros(8);
    const Bytes g = group(1, {command(0x09, 1)});
    ASSERT_TRUE(c.send_bytes(sig.b));
    ASSERT_TRUE(c.send_bytes(g));
    Bytes got = c.message(24);
    ASSERT_GE(got.size(), 24u);
    EXPECT_EQ((Bytes{0xFF, 0, 8, 0xEF}), Bytes(got.begin(), got.begin() + 4));
    EXPECT_EQ((Bytes{0xFF, 0, 8, 0xDF}), Bytes(got.begin() + 12, got.begin() + 16));
    EXPECT_EQ(response_group(1, {plain_response(0x09, 1, 0xFFFFFFFF)}, false, 19),
              Bytes(got.begin() + 24, got.end()));
    ASSERT_TRUE(ctl().wait_records(1));
    auto r = ctl().records();
    // The record counts the 24 signature bytes apart, and group() gives what follows them,
    // although blocks and group were sent in separate writes.
    EXPECT_EQ(24u, r[0].sig_bytes);
    EXPECT_EQ(g, r[0].group());
    // A marker that is wrong ends the session.
    Client bad;
    // The first marker now ends like a second one. No group is sent after it, so the marker alone
    // has to end the session.
    sig.b[3] = 0xDF;
    ASSERT_TRUE(bad.send_bytes(sig.b));
    EXPECT_TRUE(bad.at_end());
}

// A command with texts after its fixed part (`fixed` bytes of zero words
// but for the text offsets at `words`), laid out as the client does.
Bytes text_command(uint32_t code, uint32_t cmd_id, uint32_t fixed,
                   const std::vector<std::pair<uint32_t, const char*>>& texts,
                   const std::vector<std::pair<uint32_t, uint32_t>>& words = {}) {
    Bytes c(fixed, 0);
    auto put = [&](uint32_t at, uint32_t v) {
        // Writes little-endian only, into bytes that already exist: a position must lie inside the
        // fixed part.
        for (int k = 0; k < 4; ++k) c[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    for (auto [at, v] : words) put(at, v);
    for (auto [at, t] : texts) {
        // A null text stands for an absent one and gets the offset -1, with no bytes added.
        if (t == nullptr) {
            put(at, 0xFFFFFFFF);
            continue;
        }
        // Texts land in the order of the list, not of their offset words. With a fixed part of 40,
        // "Number > 2" goes to 40 and "Zyb.Host" to 51; they end at 60 and the command is padded
        // to 64.
        put(at, static_cast<uint32_t>(c.size()));
        c.insert(c.end(), t, t + std::strlen(t) + 1);
    }
    c.resize((c.size() + 7) & ~size_t{7});
    const uint32_t hdr[8] = {
        static_cast<uint32_t>(c.size()), code, cmd_id, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0};
    // Written last because the length is known only after the padding. It fills bytes 0 to 31, so
    // entries of `words` or `texts` below 32 would be lost.
    for (int k = 0; k < 8; ++k) put(4 * k, hdr[k]);
    return c;
}

// The units of a response group: (flags, the unit's bytes).
std::vector<Bytes> units_of(const Bytes& m) {
    std::vector<Bytes> u;
    // A timeout or an early end gives no units, so the caller's check of the count fails instead
    // of a read outside the buffer.
    if (m.size() < 32) return u;
    const uint32_t n = word(m, 24);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = word(m, 28 + 4 * i);
        // The offset table says where a unit starts, and the unit's own first word how long it is.
        // Both are used as they stand and read as little-endian, so this suits whole groups from a
        // hub in that order.
        u.emplace_back(m.begin() + at, m.begin() + at + word(m, at));
    }
    return u;
}

TEST_F(FakeHub, TheModelAnswersEnumerateAndQueriesThroughSelectionsSplitAsConfigured) {
    // Resources 2 and 4 have no Name and resource 1 has the lowest Number, which lets the
    // selections below show how a missing attribute compares.
    start(R"(split 2 2
class Zyb.Host 7
  persistent Name 1 string
  persistent Number 2 int32
  dynamic Load 3 float64
  classattr persistent Version 1 string:"1.0"
  resource 1/0/0/0/0/1
  set Name string:a
  set Number int32:1
  set Load float64:0.5
  resource 1/0/0/0/0/2
  set Number int32:5
  resource 1/0/0/0/0/3
  set Name string:"c c"
  set Number int32:7
  resource 1/0/0/0/0/4
  set Number int32:9
end
)");
    Client c;
    ASSERT_GE(c.fd, 0);
    // Enumerate "Number > 2": three handles, two per response, one group.
    ASSERT_TRUE(c.send_bytes(
        group(1, {text_command(0x09, 0x10000, 40, {{36, "Number > 2"}, {32, "Zyb.Host"}})})));
    auto u = units_of(c.message());
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ(0u, word(u[0], 12));
    EXPECT_EQ(1u, word(u[1], 12));
    EXPECT_EQ("Zyb.Host", std::string(reinterpret_cast<const char*>(&u[0][word(u[0], 76)])));
    // The handle count is at 80 and the handles follow from 84, 20 bytes each. The last number of
    // a handle is 16 bytes into it, so the second one's is at 104 + 16.
    ASSERT_EQ(2u, word(u[0], 80));
    EXPECT_EQ(2u, word(u[0], 84 + 16));
    EXPECT_EQ(3u, word(u[0], 104 + 16));
    ASSERT_EQ(1u, word(u[1], 80));
    EXPECT_EQ(4u, word(u[1], 84 + 16));
    // Persistent query by selection, one name: one response per resource,
    // at most two per group.
    ASSERT_TRUE(c.send_bytes(group(
        2, {text_command(0x8800000A, 0x20000, 64,
                         {{60, "Number"}, {36, "Number >= 5 && Name != \"a\""}, {32, "Zyb.Host"}},
                         {{56, 1}})})));
    u = units_of(c.message());
    ASSERT_EQ(2u, u.size());
    // The last flag belongs to the whole answer to the command: the end of the first group does
    // not carry it.
    EXPECT_EQ(0u, word(u[1], 12));
    // The attribute count is at 84 and the first attribute at 88: name offset, id at +4, type at
    // +8 and the value's slot at +16.
    EXPECT_EQ(1u, word(u[1], 84));
    EXPECT_EQ(2u, word(u[0], 88 + 4));  // attribute id
    EXPECT_EQ(2u, word(u[0], 88 + 8));  // int32
    EXPECT_EQ(5u, word(u[0], 88 + 16));
    u = units_of(c.message());
    ASSERT_EQ(1u, u.size());
    EXPECT_EQ(1u, word(u[0], 12));
    EXPECT_EQ(9u, word(u[0], 88 + 16));
    // By handle, dynamic, all attributes; an unknown handle has an error.
    Bytes h = text_command(0x0000000D, 0x30000, 64, {}, {{32, 1}, {48, 1}, {56, 0}});
    ASSERT_TRUE(c.send_bytes(group(3, {h})));
    u = units_of(c.message());
    ASSERT_EQ(1u, u.size());
    EXPECT_EQ(1u, word(u[0], 12));
    EXPECT_EQ(1u, word(u[0], 84));
    EXPECT_EQ(7u, word(u[0], 88 + 8));  // float64
    // Changes the last number of the handle to a resource that the scenario does not define.
    h[48] = 9;
    ASSERT_TRUE(c.send_bytes(group(4, {h})));
    u = units_of(c.message());
    ASSERT_EQ(1u, u.size());
    EXPECT_EQ(0x10003u, word(u[0], 32));
    // A class query, and a selection that does not compile.
    ASSERT_TRUE(c.send_bytes(
        group(5, {text_command(0x0400000E, 0x50000, 64, {{32, "Zyb.Host"}}, {{56, 0}}),
                  text_command(0x09, 0x50001, 40, {{36, "Nosuch == 1"}, {32, "Zyb.Host"}})})));
    u = units_of(c.message());
    // Each command has its own unit, so the selection that fails leaves the class query beside it
    // answered.
    ASSERT_EQ(2u, u.size());
    EXPECT_EQ(1u, word(u[0], 84));
    EXPECT_EQ(8u, word(u[0], 88 + 8));  // string
    EXPECT_EQ(0x10004u, word(u[1], 32));
}

// A block for a code and a name answers only the commands of that code
// naming that class or action; the same code naming another class is
// still the model's.
TEST_F(FakeHub, ABlockForACodeAndANameAnswersOnlyTheCommandsNamingIt) {
    start(R"(class Zyb.Host 7
  persistent Number 2 int32
  resource 1/0/0/0/0/1
  set Number int32:5
end
on 0x8800000A Zyb.Other
  rsp last
  u32 0x51
end
on 0x04000034 held
  rsp last
  u32 0x52
end
)");
    Client c;
    ASSERT_GE(c.fd, 0);
    const struct {
        const char* name;
        Bytes cmd;
        // Tells the two sources apart: a scripted body starts at 56, right behind the header,
        // while the model puts the first attribute's value at 88 + 16. Zyb.Other is no class of
        // the model, so the block must have answered for it.
        size_t at;
        uint32_t want;
    } cases[] = {
        {"a query of the named class",
         text_command(0x8800000A, 0x10000, 64,
                      {{60, "Number"}, {36, "Number == 5"}, {32, "Zyb.Other"}}, {{56, 1}}),
         56, 0x51},
        {"a class action naming the action",
         text_command(0x04000034, 0x20000, 72, {{32, "Zyb.Host"}, {52, "held"}}), 56, 0x52},
        {"a query of another class",
         text_command(0x8800000A, 0x30000, 64,
                      {{60, "Number"}, {36, "Number == 5"}, {32, "Zyb.Host"}}, {{56, 1}}),
         88 + 16, 5},
    };
    uint32_t seq = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c.send_bytes(group(++seq, {k.cmd})));
        const auto u = units_of(c.message());
        ASSERT_EQ(1u, u.size());
        // A shorter answer, such as a bare error, must fail here and not be read past its end.
        ASSERT_GE(u[0].size(), k.at + 4);
        EXPECT_EQ(k.want, word(u[0], k.at));
    }
}

TEST(FakeHubScenario, MistakesAreRefusedWithTheirLineAndTheExampleIsRead) {
    struct Case {
        const char* text;
        // Matched as a part of the error output. A known step with a bad operand is reported as
        // unknown, and a block without its end is reported at the last line of the text.
        const char* why;
    } cases[] = {
        {"on 0x12\n  rsp\n  u32 x\nend\n", "line 3: unknown step u32"},
        {"on 0x12\n  rsp\n  value\nend\n", "line 3: unknown step value"},
        {"on 0x12\n  rsp\n  value int32:1 # one\n  value int32:x\nend\n", "line 4: bad number x"},
        {"on 0x12\n  err 5\nend\n", "line 2: err outside a response"},
        {"on 0x12\n  rsp\n  value int32[1,\nend\n", "line 3: "},
        {"on 0x12\n  rsp\n  attr a 1 handle:1/2\nend\n", "line 3: a handle has six numbers"},
        {"on 0x12\n  rsp\n  fault nosuch\nend\n", "line 3: unknown step fault"},
        {"on 0x12\n  rsp\n", "line 2: block not ended"},
        {"order middle\n", "line 1: unknown setting order"},
        {"on 0x12\n  rsp msg=\"x\nend\n", "line 2: unterminated quote"},
        {"class A 1\n  persistent N 1 int33\nend\n", "line 2: unknown type int33"},
        {"class A 1\n  persistent N 1 int32\n  set N int32:1\nend\n",
         "line 3: set before any resource"},
        {"class A 1\n  persistent N 1 int32\n  resource 1/0/0/0/0/1\n  set N string:x\nend\n",
         "line 4: value of another type for N"},
        {"class A 1\n", "line 1: block not ended"},
        {"handshake fast\n", "line 1: unknown handshake option fast"},
        {"scope 2 0\n", "line 1: bad error 0"},
        {"scope 2\n", "line 1: unknown setting scope"},
        {"register 0\n", "line 1: unknown setting register"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(kScenario) << c.text;
        // Runs to completion: a mistake has to make the hub exit with status 2 instead of starting
        // to serve.
        auto r = qvtest::run({QV_BIN_DIR "/fakehubd", "-s", kScenario});
        EXPECT_EQ(2, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.why)) << r.err;
    }
    // The example starts (and is stopped at once).
    const pid_t pid = fakehub::start_hub(
        QV_BIN_DIR "/fakehubd", {"-s", QV_SOURCE_DIR "/platform/fakehub/scenarios/example.scn"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fakehub::stop_hub(pid));
}

TEST(FakeHubEcho, SendsEveryMessageBack) {
    const char* path = "/tmp/echo.sock";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(QV_BIN_DIR "/fakehub_echo", "fakehub_echo", path, nullptr);
        // Leaves the child at once when exec fails, so it does not go on to run the tests as a
        // second process.
        _exit(127);
    }
    // The child needs time to open its socket. Each try is a connection closed again without data,
    // which the echo program must survive.
    ASSERT_TRUE(qvtest::eventually([&] { return Client(path).fd >= 0; }));
    Client c(path);
    // With 32 bytes of group header and 32 of command header, the largest message is 1000064
    // bytes, just under the 1 MiB that message() accepts.
    for (int words : {0, 1000, 250000}) {
        Bytes m = group(1, {command(0x09, 1, 0xFFFFFFFF, words)});
        ASSERT_TRUE(c.send_bytes(m));
        EXPECT_EQ(m, c.message());
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The dump of a manager's packets: a redirected answer shows the node and no
// entries (its entry words are not there to read), and no packet cut short at
// any length is read past its end (the sanitizer build sees every stray read).
TEST(FakeHubDump, RedirectsStopAndShortPacketsAreNeverReadPast) {
    using hubside::p16;
    using hubside::p32;
    using hubside::p64;
    auto response = [](uint16_t code, uint8_t flags, size_t size) {
        Bytes p(size, 0);
        // The size shares its word with the type in the top byte, so it must stay below 2^24.
        p32(p, 0, 0x03000000u | uint32_t(size));
        p16(p, 4, code);
        p[6] = flags;
        p16(p, 20, 2);
        p16(p, 24, 2);
        return p;
    };
    // The library leaves the entry count of a redirected answer as it was.
    Bytes redirected = response(0x400d, 3, 48);
    p64(redirected, 32, 7);
    // A stale count of 1 in a packet that ends at 48, where the first entry would start: following
    // it would read past the end.
    p32(redirected, 40, 1);
    EXPECT_EQ("R 0x400d final redirect=7 idx=0 t=2/2/0", hubside::dump(redirected));

    // Each layout with one entry, an error block at its end; then every
    // shorter cut of it.
    struct Case {
        uint16_t code;
        // A count_at of 0 means a layout without entries; then `size` covers the whole fixed part
        // and the error offset is at 40. Otherwise err_in_entry is the place of the error offset
        // within the entry.
        uint32_t count_at, first, size, err_in_entry;
    };
    const Case cases[] = {
        {0x4002, 40, 48, 16, 8}, {0x400b, 40, 48, 40, 32}, {0x400d, 40, 48, 32, 24},
        {0x400c, 40, 48, 16, 8}, {0x4013, 48, 56, 24, 16}, {0x4020, 48, 56, 32, 24},
        {0x4014, 40, 48, 16, 8}, {0x4018, 40, 44, 16, 4},  {0x4011, 48, 56, 32, 24},
        {0x4006, 0, 0, 56, 0},   {0x4019, 0, 0, 56, 0},    {0x4017, 0, 0, 48, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(hubside::hex(c.code));
        // The error block is the last 4 bytes. For 0x4002 the entry spans 48 to 63, its word at 56
        // holds 64, and the packet is 68 bytes long.
        const size_t whole = c.first + c.size + 4;
        Bytes p = response(c.code, 1, whole);
        if (c.count_at != 0) {
            p32(p, c.count_at, 1);
            p32(p, c.first + c.err_in_entry, uint32_t(whole - 4));
        } else {
            p32(p, 40, uint32_t(whole - 4));
        }
        p32(p, whole - 4, 0x10006);
        const std::string full = hubside::dump(p);
        // Finding the number proves that the dump followed the offset to the error block, so the
        // cuts below start from a packet that is read to its end.
        EXPECT_NE(std::string::npos, full.find("err=0x10006")) << full;
        EXPECT_EQ(std::string::npos, full.find("short")) << full;
        for (size_t cut = 0; cut < whole - 4; ++cut) {
            // A copy of exactly the cut length, so that a read beyond it leaves the allocation and
            // the sanitizer can see it.
            Bytes part(p.begin(), p.begin() + long(cut));
            const std::string line = hubside::dump(part);
            // A cut may lose the fields themselves or just the place an offset points to, and the
            // dump words the two differently.
            EXPECT_TRUE((line.size() >= 5 && line.substr(line.size() - 5) == "short") ||
                        line.find("bad-offset") != std::string::npos)
                << cut << ": " << line;
        }
    }
    // Notifications likewise.
    for (uint16_t code : {0x2002, 0x2003, 0x2004, 0x2008, 0x200a}) {
        Bytes n(64, 0);
        p32(n, 0, 0x01000040u);
        p16(n, 4, code);
        p32(n, 28, 2);
        p32(n, 40, 2);
        // The code takes bytes 4 and 5, so fewer than 6 bytes cannot tell which notification it
        // is.
        for (size_t cut = 0; cut < 6; ++cut)
            EXPECT_EQ("short", hubside::dump(Bytes(n.begin(), n.begin() + long(cut))).substr(0, 5));
        // Ends in the middle of the word at 28. The text is not compared; the call is there for
        // the stray reads it might make.
        hubside::dump(Bytes(n.begin(), n.begin() + 30));
    }
}

}  // namespace
