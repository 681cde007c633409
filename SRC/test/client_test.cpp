// The client library against a fake controller bound at "/dev/SRC": the
// packets it sends and how it reads scripted replies; the controller lock;
// message reporting.  QV_TIME_SCALE shortens the 60-second reply time-out.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/testsupport.h"
#include "subsysctl/srcctl.h"

namespace {

using Bytes = std::vector<char>;

// Copies with memcpy because a packet field need not be aligned for T. A field that would run past
// the end reads as zero, so check the packet's size first wherever zero is the expected value.
template <typename T>
T at(const Bytes& b, size_t off) {
    T v{};
    if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Reads a fixed-width text field: it stops at the first NUL, at n bytes or at the end of the
// packet, so a field filled to the brim needs no terminator.
std::string text_at(const Bytes& b, size_t off, size_t n) {
    if (off >= b.size()) return "";
    n = std::min(n, b.size() - off);
    return std::string(b.data() + off, strnlen(b.data() + off, n));
}

// A bare two-byte datagram in host byte order. The start and stop tests use it as the first
// answer: a positive value is the number of replies that follow, a negative one is an error code.
Bytes int16_reply(int16_t v) {
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}

template <typename T>
Bytes bytes_of(const T& v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The structure starts zeroed and each copy leaves out the last byte of its field, so both texts
// stay terminated even when the argument is too long and gets cut.
srcrep text_reply(int16_t cont, int16_t rtncode, const char* name, const char* msg) {
    srcrep r{};
    r.srchdr.cont = cont;
    r.svrreply.rtncode = rtncode;
    r.svrreply.objtype = SRC_SUBSYSTEM;
    std::strncpy(r.svrreply.objname, name, sizeof r.svrreply.objname - 1);
    std::strncpy(r.svrreply.rtnmsg, msg, sizeof r.svrreply.rtnmsg - 1);
    return r;
}

// Captures what a call prints on standard output.
std::string capture_stdout(const std::function<void()>& fn) {
    // Empties the stdio buffer before descriptor 1 is switched; otherwise text printed earlier
    // would land in the capture file.
    std::fflush(stdout);
    char path[] = "/tmp/srccap.XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    // Must come before descriptor 1 is restored, or text still buffered by fn would go to the real
    // output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string s = qvtest::slurp(path);
    unlink(path);
    return s;
}

// A process that holds the controller lock as a ready controller would.
pid_t start_lock_holder() {
    // The child reports over this pipe whether both lock steps succeeded, so the caller gets a pid
    // only once the lock is really held, and -1 when it was refused.
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        char ok = (lock_subsysmaster(0) == 0 && lock_subsysmaster(1) == 0) ? 1 : 0;
        (void)!write(p[1], &ok, 1);
        // The child must stay alive to keep the lock and must not return into the test runner, so
        // it waits here until stop_process kills it.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies before writing gives end
    // of file; ok then stays 0 instead of the read blocking for good.
    close(p[1]);
    char ok = 0;
    (void)!read(p[0], &ok, 1);
    close(p[0]);
    if (!ok) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Waits for the killed process as well, so that on return it has ended and its lock is free for
// the next holder.
void stop_process(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Fake controller: takes one request on "/dev/SRC", keeps it, and answers the
// requester's address with the scripted datagrams.
class FakeController {
  public:
    // The name is unlinked first because bind fails on a path that already exists, even when no
    // process uses it any more. The result is kept in bound_ for the fixture to assert, since a
    // constructor cannot use ASSERT macros.
    FakeController() {
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, SRC_DAEMON_SOCK);
        unlink(SRC_DAEMON_SOCK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // A request that never comes must not hang the test.
        timeval tv{60, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FakeController() {
        // The thread uses fd_ and the members, so it must end before the socket is closed and the
        // object goes away.
        if (thread_.joinable()) thread_.join();
        close(fd_);
        unlink(SRC_DAEMON_SOCK);
    }
    bool bound() const { return bound_; }

    // Call this before the client call whose answer it scripts. Each call handles a single
    // request; a further one needs request() in between, because assigning to a std::thread that
    // is still joinable terminates the program.
    void serve(std::vector<Bytes> replies) {
        thread_ = std::thread([this, replies = std::move(replies)] {
            char buf[16384];
            sockaddr_un from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // After the receive time-out request_ and from_ stay empty, so the size checks in the
            // tests fail rather than the run hanging.
            if (n < 0) return;
            request_.assign(buf, buf + n);
            from_ = from.sun_path;
            for (const auto& r : replies)
                sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        });
    }
    // Joining is what lets the test read request_ without a lock: the thread has finished writing
    // by then. It also waits until all scripted replies are sent, so call it after the client
    // call.
    const Bytes& request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }
    // Goes through request() for the join; the path is the one the client bound for its replies.
    const std::string& from() {
        request();
        return from_;
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
    std::thread thread_;
    Bytes request_;
    std::string from_;
};

// Gives each test a live lock holder in a child process, which makes the library believe a
// controller is running, and a FakeController in this process that owns the request socket.
class Client : public ::testing::Test {
  protected:
    void SetUp() override {
        holder_ = start_lock_holder();
        ASSERT_GT(holder_, 0);
        ASSERT_EQ(is_active_subsysmaster(), 1);
        // Bound after the lock was taken: taking it removes "/dev/SRC".
        fake_ptr_ = std::make_unique<FakeController>();
        ASSERT_TRUE(fake().bound());
        // These are globals of the library. A name left over from another test would turn a plain
        // request into the extended form with a user block.
        srcargusername[0] = srcarguserpass[0] = '\0';
    }
    void TearDown() override {
        fake_ptr_.reset();
        stop_process(holder_);
        srcargusername[0] = srcarguserpass[0] = '\0';
    }
    FakeController& fake() { return *fake_ptr_; }
    pid_t holder_ = -1;
    std::unique_ptr<FakeController> fake_ptr_;
};

// The first datagram announces two replies. Without display the call returns the pid of the last
// one, here 5678 and not 1234.
TEST_F(Client, StartPacketAndReplies) {
    strtreply a{}, b{};
    a.pid = 1234;
    std::strcpy(a.subsysname, "one");
    b.pid = 5678;
    std::strcpy(b.subsysname, "two");
    fake().serve({int16_reply(2), bytes_of(a), bytes_of(b)});
    EXPECT_EQ(srcstrt("", "grp", "A=1", "-x", 1, 0), 5678);
    const Bytes& p = fake().request();
    // 46 bytes of fixed fields, then 2 bytes of "-x" and 3 of "A=1". Neither text has a
    // terminator, so the lengths at offsets 40 and 42 are what separates them. The environment's
    // length comes first, but the parameters' text does.
    ASSERT_EQ(p.size(), 46u + 2 + 3);
    EXPECT_EQ(at<int16_t>(p, 0), SRCSTART);
    EXPECT_EQ(at<int16_t>(p, 2), 1);
    EXPECT_EQ(at<int32_t>(p, 4), 0);
    EXPECT_EQ(text_at(p, 8, 30), "grp");
    EXPECT_EQ(at<int16_t>(p, 40), 3);  // envlen
    EXPECT_EQ(at<int16_t>(p, 42), 2);  // parmlen
    EXPECT_EQ(at<int16_t>(p, 44), 1);  // rstrt
    EXPECT_EQ(std::string(p.data() + 46, 5), "-xA=1");
    // The reply socket lived under /dev/.SRC-unix and is gone.
    EXPECT_EQ(fake().from().rfind("/dev/.SRC-unix/SRC", 0), 0u);
    EXPECT_NE(access(fake().from().c_str(), F_OK), 0);
}

// Setting the user name is enough to switch to the extended packet: SRCEXTREQ is added to the
// action and the fixed part grows from 46 to 1388 bytes, with the name at 46 and the password,
// taken from SRC_PASSWORD, at 76. The parameter text still follows the fixed part.
TEST_F(Client, ExtendedStartCarriesUserBlock) {
    std::strcpy(srcargusername, "admin");
    setenv("SRC_PASSWORD", "secret", 1);
    fake().serve({int16_reply(-9004)});
    EXPECT_EQ(srcstrt("", "tst", "", "arg", 0, 0), -9004);
    unsetenv("SRC_PASSWORD");
    const Bytes& p = fake().request();
    ASSERT_EQ(p.size(), 1388u + 3);
    EXPECT_EQ(at<int16_t>(p, 0), SRCSTART | SRCEXTREQ);
    EXPECT_EQ(text_at(p, 46, 30), "admin");
    EXPECT_EQ(text_at(p, 76, 30), "secret");
    EXPECT_EQ(std::string(p.data() + 1388, 3), "arg");
}

// With display on, the result is 0 instead of a pid, even though one member failed. A negative pid
// in a reply is a message code: -9029 selects text 0513-029. Null is accepted for host,
// environment and parameters.
TEST_F(Client, StartWithDisplayReportsEachMember) {
    strtreply a{}, b{};
    a.pid = 42;
    std::strcpy(a.subsysname, "one");
    b.pid = -9029;
    std::strcpy(b.subsysname, "two");
    fake().serve({int16_reply(2), bytes_of(a), bytes_of(b)});
    std::string out =
        capture_stdout([] { EXPECT_EQ(srcstrt(nullptr, "grp", nullptr, nullptr, 0, 1), 0); });
    EXPECT_EQ(
        out,
        "0513-059 The one Subsystem has been started. Subsystem PID is 42.\n"
        "0513-029 The two Subsystem is already active.\nMultiple instances are not supported.\n");
}

TEST_F(Client, StopPacketAndReplies) {
    srcrep r = text_reply(SRC_END, 0, "tst", "");
    fake().serve({int16_reply(1), bytes_of(r)});
    short len = sizeof(srcrep);
    srcrep buf{};
    // Success is not 0 here: a reply with return code 0 becomes -9044, the code whose text says
    // that the subsystem was requested to stop.
    EXPECT_EQ(srcstop("", "tst", 0, SRC_STOP_FORCED, &len, &buf, 0), -9044);
    const Bytes& p = fake().request();
    ASSERT_EQ(p.size(), 44u);
    EXPECT_EQ(at<int16_t>(p, 0), SRCSTOP);
    EXPECT_EQ(at<int16_t>(p, 40), SRC_STOP_FORCED);
    EXPECT_EQ(text_at(p, 8, 30), "tst");
    // The fake has already taken its one request and can send nothing more, so this refusal of an
    // unknown stop action comes from the library itself.
    EXPECT_EQ(srcstop("", "tst", 0, 3, &len, &buf, 0), -9007);
}

// A negative first datagram ends the exchange. Treating it as a count and waiting for more would
// run into the time-out, as nothing else is scripted.
TEST_F(Client, StopOfInoperativeNameReturnsFirstReply) {
    fake().serve({int16_reply(-9004)});
    short len = sizeof(srcrep);
    srcrep buf{};
    EXPECT_EQ(srcstop("", "none", 0, SRC_STOP_NORMAL, &len, &buf, 1), -9004);
}

TEST_F(Client, StatusPacketAndContinuation) {
    statrep s{};
    s.srchdr.cont = SRC_STATCONTINUED;
    s.statcode[0].objtype = SRC_SUBSYSTEM;
    s.statcode[0].status = SRCACT;
    std::strcpy(s.statcode[0].objname, "tst");
    std::strcpy(s.statcode[0].objtext, "grp 77");
    // A status packet is cut to the entries it holds: 118 bytes before the first entry plus 100
    // for each, so one entry makes 218. The length is how the receiver knows the number of
    // entries.
    Bytes first(reinterpret_cast<char*>(&s), reinterpret_cast<char*>(&s) + 118 + 100);
    srchdr end{};
    end.cont = SRC_END;
    fake().serve({first, bytes_of(end)});
    char buf[SRCPKTMAX];
    short len = sizeof buf;
    int cont = SRC_NEWREQUEST;
    void* handle = nullptr;
    // The first call sends the request and hands back a handle; later calls with the same cont and
    // handle read the next packet without sending again.
    ASSERT_EQ(srcstat_r("", "tst", 0, &len, buf, &cont, &handle), 0);
    EXPECT_EQ(len, 218);
    EXPECT_EQ(cont, SRC_STATCONTINUED);
    EXPECT_NE(handle, nullptr);
    // The length works both ways, buffer size in and bytes received out. It holds 218 after the
    // first call and must be set again, or the next read would be limited to that.
    len = sizeof buf;
    ASSERT_EQ(srcstat_r("", "tst", 0, &len, buf, &cont, &handle), 0);
    EXPECT_EQ(cont, SRC_END);
    // The end packet closes the exchange and clears the handle, so the caller has nothing left to
    // release.
    EXPECT_EQ(handle, nullptr);
    const Bytes& p = fake().request();
    ASSERT_EQ(p.size(), 44u);
    EXPECT_EQ(at<int16_t>(p, 0), SRCSTATUS);
    EXPECT_EQ(at<int16_t>(p, 40), 0);
    EXPECT_EQ(at<int16_t>(p, 42), (int16_t)sizeof buf);
    // Once over, a continuation is refused.
    EXPECT_EQ(srcstat_r("", "tst", 0, &len, buf, &cont, &handle), -9009);
}

// Each entry becomes one line of name, text and status wording; code 16 has no wording of its own
// and shows the fallback.
TEST_F(Client, StatusTextOfSrcsbuf) {
    statrep s{};
    s.srchdr.cont = SRC_STATCONTINUED;
    const char* names[] = {"alpha", "beta"};
    short codes[] = {SRCACT, 16};
    for (int i = 0; i < 2; ++i) {
        s.statcode[i].objtype = SRC_SUBSYSTEM;
        s.statcode[i].status = codes[i];
        std::strcpy(s.statcode[i].objname, names[i]);
        std::strcpy(s.statcode[i].objtext, "grp");
    }
    Bytes first(reinterpret_cast<char*>(&s), reinterpret_cast<char*>(&s) + 118 + 200);
    srchdr end{};
    end.cont = SRC_END;
    fake().serve({first, bytes_of(end)});
    int cont = SRC_NEWREQUEST;
    char* text = nullptr;
    int n = srcsbuf("", SRC_SUBSYSTEM, "grp", "", 0, SRC_SHORTSTAT, 0, &text, &cont);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "alpha grp active\nbeta grp unknown status\n");
    EXPECT_EQ(n, (int)std::strlen(text));
    // The text belongs to the caller, who frees it after each call.
    std::free(text);
    // The end packet has no entries, so this call yields length 0 and a null text, which is how a
    // loop over srcsbuf knows to stop.
    EXPECT_EQ(srcsbuf("", SRC_SUBSYSTEM, "grp", "", 0, SRC_SHORTSTAT, 0, &text, &cont), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(cont, SRC_END);
}

// Status lines come back whole: every line of a long status, wherever it
// lies in its packet, keeps all 64 characters of its text.
TEST_F(Client, LongStatusLinesKeepTheirWholeText) {
    statrep s{};
    s.srchdr.cont = SRC_STATCONTINUED;
    const std::string full(64, 'x');
    for (int i = 0; i < 6; ++i) std::memcpy(s.statcode[i].objtext, full.data(), 64);
    Bytes first(reinterpret_cast<char*>(&s), reinterpret_cast<char*>(&s) + 118 + 600);
    srchdr end{};
    end.cont = SRC_END;
    fake().serve({first, bytes_of(end)});
    int cont = SRC_NEWREQUEST;
    char* text = nullptr;
    srcsbuf("", SRC_SUBSYSTEM, "tst", "", 0, SRC_LONGSTAT, 0, &text, &cont);
    ASSERT_NE(text, nullptr);
    // Name and status text are empty in these entries, so a line is a space, 64 characters, a
    // space and a newline: 67 bytes, and 402 for all six.
    std::string line = " " + full + " " + srcstattxt(0) + "\n";
    std::string expect;
    for (int i = 0; i < 6; ++i) expect += line;
    EXPECT_EQ(expect, std::string(text));
    std::free(text);
}

// A single call consumes the whole exchange: replies marked SRC_CONTINUED are printed as they
// arrive, one line each, and the final one is left in the caller's buffer without being printed.
TEST_F(Client, RequestPacketContinuedTextAndEnd) {
    srcrep l1 = text_reply(SRC_CONTINUED, 0, "tst", "line one");
    srcrep l2 = text_reply(SRC_CONTINUED, 0, "tst", "line two");
    srcrep last = text_reply(SRC_END, 0, "tst", "done");
    fake().serve({bytes_of(l1), bytes_of(l2), bytes_of(last)});
    subreq req{};
    req.object = SRC_SUBSYSTEM;
    req.action = SRC_ACT_TRACE;
    req.parm1 = 1;
    req.parm2 = 1;
    std::strcpy(req.objname, "obj");
    srcrep reply{};
    short len = sizeof reply;
    int cont = SRC_NEWREQUEST;
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(srcsrqt("", "tst", 0, sizeof req, &req, &len, &reply, 0, &cont), 0); });
    EXPECT_EQ(out, "line one\nline two\n");
    EXPECT_EQ(cont, SRC_END);
    EXPECT_EQ(len, (short)sizeof(srcrep));
    EXPECT_STREQ(reply.svrreply.rtnmsg, "done");
    const Bytes& p = fake().request();
    // A 44-byte header, then the caller's subreq of 38 bytes copied unchanged, which is why its
    // fields are found at 44 plus their own offset.
    ASSERT_EQ(p.size(), 44u + 38);
    EXPECT_EQ(at<int16_t>(p, 0), SRCREQUEST);
    EXPECT_EQ(at<int16_t>(p, 40), (int16_t)sizeof(srcrep));  // replen
    EXPECT_EQ(at<int16_t>(p, 42), 38);                       // reqlen
    EXPECT_EQ(at<int16_t>(p, 44 + 2), SRC_ACT_TRACE);
    EXPECT_EQ(text_at(p, 44 + 8, 30), "obj");
}

// An error may arrive as a bare two-byte code or as a full reply carrying the code. Both must give
// the same kind of result, with the handle cleared and the object name filled in; in the bare form
// the name cannot have come from the packet.
TEST_F(Client, RequestErrorReplies) {
    struct Case {
        Bytes reply;
        int want;
        std::string objname;
    } cases[] = {
        {int16_reply(-9036), -9036, "tst"},
        {bytes_of(text_reply(SRC_END, -9087, "tst", "bad")), -9087, "tst"},
    };
    for (auto& c : cases) {
        FakeController* f = &fake();
        std::unique_ptr<FakeController> extra;
        if (&c != &cases[0]) {
            // The first fake is spent after one request. Its thread is joined before a second fake
            // takes over the socket name, which the new constructor unlinks and binds again.
            fake().request();
            extra = std::make_unique<FakeController>();
            f = extra.get();
        }
        f->serve({c.reply});
        subreq req{};
        req.object = SRC_SUBSYSTEM;
        req.action = SRC_ACT_REFRESH;
        srcrep reply{};
        short len = sizeof reply;
        int cont = SRC_NEWREQUEST;
        void* handle = nullptr;
        EXPECT_EQ(srcsrqt_r("", "tst", 0, sizeof req, &req, &len, &reply, 1, &cont, &handle),
                  c.want);
        EXPECT_EQ(handle, nullptr);
        EXPECT_STREQ(reply.svrreply.objname, c.objname.c_str());
        // The argument 1 after the reply buffer selects SRCSTARTREQ; the tests that pass 0 there
        // see SRCREQUEST.
        EXPECT_EQ(at<int16_t>(f->request(), 0), SRCSTARTREQ);
    }
}

TEST_F(Client, RequestSizeLimitAndExtendedBit) {
    char big[2001] = {};
    srcrep reply{};
    short len = sizeof reply;
    int cont = SRC_NEWREQUEST;
    // 2001 bytes must be refused before anything is sent. A datagram sent here would wait in the
    // fake's socket and be the one that serve() picks up below, failing the size check.
    EXPECT_EQ(srcsrqt("", "tst", 0, 2001, big, &len, &reply, 0, &cont), -9123);
    fake().serve({bytes_of(text_reply(SRC_END, 0, "tst", ""))});
    subxreq x{};
    // The caller marks an extended request inside its own action field; the library has to carry
    // that bit over to the packet's action as well.
    x.req.action = SRC_ACT_CONFIG | SRCEXTREQ;
    cont = SRC_NEWREQUEST;
    EXPECT_EQ(srcsrqt("", "tst", 0, sizeof x, &x, &len, &reply, 0, &cont), 0);
    const Bytes& p = fake().request();
    EXPECT_EQ(p.size(), 44u + 1380);
    EXPECT_EQ(at<int16_t>(p, 0), SRCREQUEST | SRCEXTREQ);
}

TEST_F(Client, ReplyTimeoutFreesTheHandle) {
    // An empty script still takes the request off the socket but answers nothing, so the client
    // has to time out.
    fake().serve({});
    subreq req{};
    srcrep reply{};
    short len = sizeof reply;
    int cont = SRC_NEWREQUEST;
    void* handle = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(srcsrqt_r("", "tst", 0, sizeof req, &req, &len, &reply, 0, &cont, &handle), -9056);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // 60 seconds at a scale of 0.01 are 0.6; a tenth is allowed for, giving at least 0.54. The
    // upper bound catches a wait that was not scaled.
    EXPECT_GT(secs, 60 * 0.01 * 0.9);
    EXPECT_LT(secs, 10.0);
    EXPECT_EQ(handle, nullptr);
    // The time-out has cleared the handle, so trying to continue is refused with -9009 and does
    // not wait again.
    cont = SRC_CONTINUED;
    EXPECT_EQ(srcsrqt_r("", "tst", 0, sizeof req, &req, &len, &reply, 0, &cont, &handle), -9009);
}

TEST_F(Client, NoticeToTheController) {
    fake().serve({});
    // The result is the number of bytes sent, not 0, and no reply is awaited: the script is empty,
    // yet the call succeeds.
    EXPECT_EQ(tellsrc(SRCADDSSYS, "tst"), 40);
    const Bytes& p = fake().request();
    ASSERT_EQ(p.size(), 40u);
    EXPECT_EQ(at<int16_t>(p, 0), SRCADDSSYS);
    EXPECT_EQ(at<int16_t>(p, 2), 1);
    EXPECT_EQ(text_at(p, 8, 30), "tst");
}

TEST_F(Client, SubsystemReplyToReturnAddress) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::strcpy(me.sun_path, "/dev/.SRC-unix/SRCtest01");
    unlink(me.sun_path);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    srchdr hdr{};
    hdr.retaddr = me;
    srcrep r = text_reply(SRC_END, 0, "tst", "hello");
    // The bounds are tested one step outside: 117 is a byte less than the 118-byte reply header,
    // 8193 a byte over 8192. Two bytes are the exception, tried further down.
    EXPECT_EQ(srcsrpy(&hdr, &r, 117, SRC_CONTINUED), -9011);
    EXPECT_EQ(srcsrpy(&hdr, &r, 8193, SRC_CONTINUED), -9011);
    ASSERT_EQ(srcsrpy(&hdr, &r, sizeof r, SRC_CONTINUED), 0);
    srcrep got{};
    ASSERT_EQ(recv(fd, &got, sizeof got, 0), (ssize_t)sizeof got);
    // The reply was built with SRC_END; the fourth argument replaces that mark in what is sent.
    EXPECT_EQ(got.srchdr.cont, SRC_CONTINUED);
    EXPECT_STREQ(got.svrreply.rtnmsg, "hello");
    int16_t code = -9087;
    // A two-byte reply has no room for a header, so it must go out as it is. Writing the
    // continuation mark into it would overwrite the code, hence the check that the caller's
    // variable is unchanged too.
    ASSERT_EQ(srcsrpy(&hdr, &code, 2, SRC_CONTINUED), 0);
    int16_t gotcode = 0;
    ASSERT_EQ(recv(fd, &gotcode, sizeof gotcode, 0), 2);
    EXPECT_EQ(gotcode, -9087);
    EXPECT_EQ(code, -9087);
    close(fd);
    unlink(me.sun_path);
}

// This machine's own name must lead to the local socket and the plain 46-byte packet, just as an
// empty host does. A name that cannot be resolved gives -9054.
TEST_F(Client, HostNamingThisHostIsServedLocally) {
    fake().serve({int16_reply(-9004)});
    char self[256] = "";
    gethostname(self, sizeof self - 1);
    EXPECT_EQ(srcstrt(self, "tst", "", "", 0, 0), -9004);
    EXPECT_EQ(fake().request().size(), 46u);
    EXPECT_EQ(srcstrt("no-such-host.invalid", "tst", "", "", 0, 0), -9054);
}

// A remote controller over TCP (-R): one framed request, framed replies.
class RemoteTcp : public ::testing::Test {
  protected:
    void SetUp() override {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_un a{};
        ASSERT_EQ(srcsockaddr(&a, "127.0.0.1"), 1);  // the port of service "src"
        // sockaddr_un serves as storage large enough for either family. The address in it is an
        // internet one, so bind gets the size of sockaddr_in.
        ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
        // Listening before the test body runs lets the client connect at once: the kernel queues
        // the connection until the thread reaches accept.
        ASSERT_EQ(listen(lfd_, 1), 0);
        // A library global that sends requests over TCP; TearDown resets it so that later tests
        // use the datagram socket again.
        srcflag_R = 1;
    }
    void TearDown() override {
        if (th_.joinable()) th_.join();
        close(lfd_);
        srcflag_R = 0;
    }
    void serve(std::vector<std::pair<uint32_t, Bytes>> replies) {
        th_ = std::thread([this, replies] {
            int c = accept(lfd_, nullptr, nullptr);
            if (c < 0) return;
            srctcphdr h{};
            if (read(c, &h, sizeof h) == (ssize_t)sizeof h) {
                Bytes body(h.pktlen);
                size_t got = 0;
                // TCP keeps no message borders, so the body may arrive in pieces and is read until
                // the length from the header is reached.
                while (got < body.size()) {
                    ssize_t n = read(c, body.data() + got, body.size() - got);
                    if (n <= 0) break;
                    got += (size_t)n;
                }
                hdr_ = h;
                request_ = body;
            }
            for (const auto& [meth, r] : replies) {
                // Three 32-bit words: the header's own size of 12, the body's size without the
                // header, and the security method, which each test chooses.
                srctcphdr rh{12, (uint32_t)r.size(), meth};
                (void)!write(c, &rh, sizeof rh);
                (void)!write(c, r.data(), r.size());
            }
            close(c);
        });
    }
    int lfd_ = -1;
    std::thread th_;
    srctcphdr hdr_{};
    Bytes request_;
};

TEST_F(RemoteTcp, StatusOverTcp) {
    srchdr end{};
    end.cont = SRC_END;
    serve({{0, bytes_of(end)}});
    char buf[SRCPKTMAX];
    short len = sizeof buf;
    int cont = SRC_NEWREQUEST;
    EXPECT_EQ(srcstat("127.0.0.1", "tst", 0, &len, buf, &cont), 0);
    EXPECT_EQ(cont, SRC_END);
    // hdr_ and request_ are written by the thread, so it has to be joined before they are read.
    // TearDown then finds it no longer joinable.
    th_.join();
    EXPECT_EQ(hdr_.hdrlen, 12u);
    // The body is the same 44-byte request as over the datagram socket; the framing comes on top
    // and is not counted.
    EXPECT_EQ(hdr_.pktlen, 44u);
    EXPECT_EQ(hdr_.cryptmeth, 0u);
    EXPECT_EQ(at<int16_t>(request_, 0), SRCSTATUS);
    EXPECT_EQ(text_at(request_, 8, 30), "tst");
}

// The client sends method 0, so a reply marked 7 must be rejected with -9137 on its header,
// whatever the body holds.
TEST_F(RemoteTcp, MismatchedSecurityMethod) {
    srchdr end{};
    serve({{7, bytes_of(end)}});
    char buf[SRCPKTMAX];
    short len = sizeof buf;
    int cont = SRC_NEWREQUEST;
    EXPECT_EQ(srcstat("127.0.0.1", "tst", 0, &len, buf, &cont), -9137);
}

// ---- the lock ----

TEST(ControllerLock, SecondHolderFailsAndKillReleases) {
    pid_t first = start_lock_holder();
    ASSERT_GT(first, 0);
    EXPECT_EQ(is_active_subsysmaster(), 1);
    pid_t second = start_lock_holder();
    EXPECT_EQ(second, -1);
    // SIGKILL gives the holder no chance to clean up, so the lock has to vanish with the process.
    // The third holder shows that nothing left behind blocks a restart.
    stop_process(first);
    EXPECT_EQ(is_active_subsysmaster(), 0);
    pid_t third = start_lock_holder();
    EXPECT_GT(third, 0);
    stop_process(third);
}

// Needs a state where no process holds the lock, hence the first check; a holder left over from
// another test would show there.
TEST(ControllerLock, RequestWithoutControllerFails) {
    EXPECT_EQ(is_active_subsysmaster(), 0);
    EXPECT_EQ(tellsrc(SRCADDSSYS, "x"), -9001);
    EXPECT_EQ(srcstrt("", "x", "", "", 0, 0), -9001);  // after a (scaled) wait
}

// ---- messages ----

TEST(Messages, ReportTable) {
    struct Case {
        int kind, code;
        const char *a1, *deftext;
        std::string out;
    } cases[] = {
        {SRC_MSG_KIND, -9071, "tst", nullptr, "0513-071 The tst Subsystem has been added.\n"},
        {SRC_MSG_KIND, -9041, nullptr, nullptr, "SRC Message or Error code: -9041\n"},
        {SRC_MSG_KIND, -8000, nullptr, nullptr, "SRC Message or Error code: -8000\n"},
        {GEN_MSG_KIND, -1, "x", "default %1$s\n", "default x\n"},
        {GEN_MSG_KIND, -9044, "tst", "ignored",
         "0513-044 The tst Subsystem was requested to stop.\n"},
        {GEN_MSG_KIND, 5, nullptr, nullptr, "Unknown message or error code: 5\n"},
        // A default text from a peer cannot make the formatter read arguments
        // it was not given.
        {GEN_MSG_KIND, 7, "a", "%s %d %n %1$s %9$s %%\n", "a %d %n a %9$s %\n"},
        {QUIB_MSG_KIND, 123456, nullptr, nullptr,
         "0513-090 There has been an unexpected database error with Quib.\nPlease record this "
         "number '123456' and "
         "contact system administration.\n"},
    };
    for (const auto& c : cases) {
        std::string out =
            capture_stdout([&] { srcerr(c.kind, c.code, 1, c.a1, nullptr, nullptr, c.deftext); });
        EXPECT_EQ(out, c.out) << c.code;
    }
}

TEST(Messages, CatalogueTextsWhenPresent) {
    const std::string dir = "/tmp/srccat";
    std::system(("mkdir -p " + dir).c_str());
    // Set 1 holds the status wordings and set 3 the messages, where number 71 serves code -9071.
    // The catalogue line ends without a newline escape, so the expected output has no newline
    // either.
    std::ofstream(dir + "/src.msg")
        << "$set 1\n2 not running\n$set 3\n71 Added %1$s from the catalogue.\n";
    if (std::system(("gencat " + dir + "/src.cat " + dir + "/src.msg").c_str()) != 0)
        GTEST_SKIP() << "no gencat";
    setenv("NLSPATH", (dir + "/%N").c_str(), 1);
    std::string out =
        capture_stdout([] { srcerr(SRC_MSG_KIND, -9071, 1, "tst", nullptr, nullptr, nullptr); });
    EXPECT_EQ(out, "Added tst from the catalogue.");
    EXPECT_STREQ(srcstattxt(2), "not running");
    EXPECT_STREQ(srcstattxt(1), "active");  // not in the catalogue: the default
    unsetenv("NLSPATH");
    // With NLSPATH gone the built-in wording must return; a catalogue kept from the earlier calls
    // would still answer "not running".
    EXPECT_STREQ(srcstattxt(2), "inactive");
}

TEST(Messages, StatusTextsAndHeading) {
    EXPECT_STREQ(srcstattxt(0), "");
    EXPECT_STREQ(srcstattxt(1), "active");
    EXPECT_STREQ(srcstattxt(12), "open but inactive");
    EXPECT_STREQ(srcstattxt(16), "unknown status");
    char a[SRC_STATHDR_MAX], b[SRC_STATHDR_MAX];
    srcstathdr(a, b);
    EXPECT_STREQ(a, "Subsystem        ");
    EXPECT_STREQ(b, "Group            PID     Status");
    char* t = nullptr;
    // Both codes have no text, which is reported as -1; the report table above prints -9041 as a
    // bare number for the same reason.
    EXPECT_EQ(src_err_msg(-9156, &t), -1);
    EXPECT_EQ(src_err_msg(-9041, &t), -1);
}

TEST(Messages, TraceLimitAndRotation) {
    const std::string file = "/var/adm/SRC/lib.trc";
    unlink(file.c_str());
    unlink((file + ".bak").c_str());
    setenv("SRC_TRACE_MAXLINES", "50", 1);
    set_src_trace_file(file.c_str());
    set_src_trace_header("hdr");
    src_trace("first %d\n", 1);
    // The call returns the limit in force. 50 is below the minimum of 100, so 5000 stays, even
    // with 50 in the environment too.
    EXPECT_EQ(set_src_trace_loglines(50), 5000);  // below 100: unchanged
    EXPECT_EQ(set_src_trace_loglines(100), 100);
    for (int i = 0; i < 120; ++i) src_trace("line %d\n", i);
    std::string cur = qvtest::slurp(file), bak = qvtest::slurp(file + ".bak");
    EXPECT_NE(bak.find("[hdr]: first 1\n"), std::string::npos);
    // The early line and the 120 from the loop make 121. After 100 the file moves to ".bak",
    // taking "first 1" with it, and 21 lines remain in the new one.
    EXPECT_EQ(std::count(cur.begin(), cur.end(), '\n'), 21);
    set_src_trace_file(nullptr);
    unsetenv("SRC_TRACE_MAXLINES");
}

}  // namespace
