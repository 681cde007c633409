// The hub and its resource managers under the real subsystem controller:
// start commands run on demand with their output in the log, announcements
// on "rmsrv" and their checks, connections and what the hub writes on them,
// and malformed input that costs a manager its connection, never the hub.
// The manager is `rawrm` (its own codec): FakeRM (id 0) of the test classes,
// whose Test.A is class 12.
#include <grp.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <sstream>

#include "nodetabs/di_table.h"
#include "qv/coding.h"
#include "sandbox_support.h"

namespace {

const std::string kDir = "/var/qv/rawrm";
const std::string kLog = kDir + "/log";
const std::string kArgv = kDir + "/argv";
const std::string kUntil = kDir + "/until";
const std::string kDefaultLog = "/var/qv/IW/log/mc/default";

std::string rawrm_args(const std::string& script) {
    return " --name FakeRM --id 0 --log " + kLog + " --until " + kUntil + " --class 12" +
           (script.empty() ? "" : " --script " + script);
}

// FakeRM's definition file with these lines added.
void define_fakerm(const std::string& lines) {
    write_file(kRmDefs + "/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n" + lines);
}

// FakeRM's line of the long status: name, class key, id, descriptor, segment.
std::vector<std::string> rm_line(const std::string& name) {
    for (const std::string& line : qvtest::lines_of(status_text())) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.size() == 5 && words[0] == name) return words;
    }
    return {};
}

// A rawrm of the test's own (not started by the hub), ended through its
// --until file.
class RawRm {
  public:
    explicit RawRm(const std::string& script, const std::string& extra = "") {
        std::string cmd = bin("rawrm") + rawrm_args(script) + extra;
        // Where a manager keeps its lock and socket, before the hub makes them.
        fs::create_directories("/var/qv/IW/lck/mc");
        fs::create_directories("/var/qv/IW/soc/mc");
        pid_ = fork();
        if (pid_ == 0) {
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
            _exit(127);
        }
        EXPECT_TRUE(qvtest::wait_text(kLog, extra.find("--no-listen") == std::string::npos
                                                ? "listening"
                                                : "holding the lock"));
    }
    ~RawRm() {
        write_file(kUntil, "");
        int st = 0;
        waitpid(pid_, &st, 0);
    }

  private:
    pid_t pid_ = -1;
};

class Managers : public HubSuite {
  protected:
    static void SetUpTestSuite() { start_suite({"qvrmc"}); }
    void SetUp() override {
        HubSuite::SetUp();
        fs::remove_all(kDir);
        fs::create_directories(kDir);
    }
    void TearDown() override {
        write_file(kUntil, "");
        HubSuite::TearDown();
    }
    static std::string log() { return slurp(kLog); }
    static bool in_log(const std::string& text) { return qvtest::wait_text(kLog, text); }
    static std::string default_log() { return slurp(kDefaultLog); }
};

// With AutoStart and a free lock the hub runs the start command: argv from
// the words split at runs of blanks and tabs, only descriptors 0-2 open,
// output logged per read of up to 4095 bytes; the manager announces itself,
// the hub connects and writes the client ID and (ReqClCfgStat) the cluster
// status in one message, and the segment notification makes it ready.
TEST_F(Managers, AutoStartRunsTheStartCommandAndConnects) {
    define_fakerm(
        "\tStartCommand=\"" + bin("rawrm") + "  \t--argv\t\t" + kArgv + "   --print 5000" +
        rawrm_args("ready") +
        "\"\n\tStartTime=6000\n\tProperties=AutoStart,ReqClCfgStat\n\tStartCondition=/\n");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(in_log("connect 1"));
    ASSERT_TRUE(in_log("recv 0x1001 24"));
    EXPECT_TRUE(in_log("error 2 4096"));
    EXPECT_NE(std::string::npos, log().find("msg 132 2")) << log();
    EXPECT_TRUE(traced("rmctrl: FakeRM: ready, segment id -1"));
    std::vector<std::string> line = rm_line("FakeRM");
    ASSERT_EQ(5u, line.size());
    EXPECT_NE("-1", line[3]);

    std::vector<std::string> argv = qvtest::read_lines(kArgv);
    std::vector<std::string> want = {"run",           "argv rawrm",   "argv --argv",
                                     "argv " + kArgv, "argv --print", "argv 5000"};
    ASSERT_GE(argv.size(), want.size() + 1);
    EXPECT_EQ(want, std::vector<std::string>(argv.begin(), argv.begin() + 6));
    EXPECT_EQ("fds 0 1 2", argv.back());
    EXPECT_TRUE(qvtest::eventually([] {
        return count_of(default_log(), "Output from the Resource Manager FakeRM start command:") ==
               2;
    })) << default_log();
    EXPECT_TRUE(qvtest::eventually([] { return count_of(default_log(), "x") >= 5000; }));
}

// A lock held at start-up: connect, no start.  An announcement while the
// connection is still open is queued: when that connection ends, the hub
// reconnects instead of starting.
TEST_F(Managers, AHeldLockConnectsAndAQueuedAnnouncementReconnects) {
    define_fakerm("\tStartCommand=\"" + bin("rawrm") + " --argv " + kArgv +
                  "\"\n\tStartTime=6000\n\tProperties=AutoStart\n\tStartCondition=/\n");
    RawRm rm("requeue,ready", " --no-announce");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(in_log("connect 2"));
    std::string l = log();
    EXPECT_LT(l.find("announced"), l.find("closing")) << l;
    EXPECT_EQ(1u, count_of(l, "announced")) << l;
    EXPECT_TRUE(traced("rmctrl: FakeRM: ready, segment id -1"));
    EXPECT_FALSE(fs::exists(kArgv));
    EXPECT_EQ(std::string::npos, trace_text().find("start command pid"));
}

// A manager that asks for the cluster-configuration status gets it when it
// is connected and again whenever the hub's domain mode changes: 0x1000
// and the mode bits (0x2 a management control point).
TEST_F(Managers, TheClusterStatusFollowsTheDomainMode) {
    define_fakerm("\tStartCommand=\"" + bin("rawrm") +
                  "\"\n\tStartTime=6000\n\tProperties=AutoStart,ReqClCfgStat\n"
                  "\tStartCondition=/\n");
    RawRm rm("ready");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(in_log("error 2 4096"));
    ASSERT_EQ(0, di_set_dd_1());
    EXPECT_TRUE(in_log("error 2 4098"));
    ASSERT_EQ(0, di_unset_dd_1());
    EXPECT_TRUE(qvtest::eventually([] { return count_of(log(), "error 2 4096") == 2; })) << log();
    EXPECT_EQ(1u, count_of(log(), "error 2 4098")) << log();
}

// The start command runs once in a daemon's life: a start request after
// its window has closed only opens a new window.
TEST_F(Managers, AStartRequestAfterTheWindowDoesNotRunTheCommandAgain) {
    define_fakerm("\tStartCommand=\"" + bin("rawrm") + " --argv " + kArgv +
                  "\"\n\tStartTime=1\n\tProperties=AutoStart\n\tStartCondition=/\n");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(traced("rmctrl: FakeRM: start command ended"));
    ASSERT_TRUE(traced("rmctrl: start window of FakeRM closed"));
    // The manager comes later by itself; its connection ends, which is a
    // start request.
    RawRm rm("close");
    ASSERT_TRUE(in_log("closing"));
    EXPECT_TRUE(traced("rmctrl: FakeRM: started before, waiting for its announcement"));
    EXPECT_EQ(1u, count_of(slurp(kArgv), "run\n"));
}

// Start commands that cannot run: not executable (the child's load error in
// the manager's default log, the hub logs status 127 on reaping); MkDirs for
// a user that does not exist (nothing started); and AutoStart waiting for
// its start-condition file until a refresh finds it.
TEST_F(Managers, StartCommandsThatCannotRunAndAStartConditionFoundByRefresh) {
    write_file(kDir + "/noexec", "#!/bin/sh\n");
    struct Case {
        const char* what;
        std::string mdef;
    } cases[] = {
        {"not executable", "\tStartCommand=" + kDir +
                               "/noexec\n\tStartTime=6000\n\tProperties=AutoStart\n"
                               "\tStartCondition=/\n"},
        {"unknown user", "\tStartCommand=\"" + bin("rawrm") + " --argv " + kArgv +
                             "\"\n\tUserName=nosuchuser\n\tStartTime=6000\n"
                             "\tProperties=MkDirs,AutoStart\n\tStartCondition=/\n"},
        {"start condition", "\tStartCommand=\"" + bin("rawrm") + " --argv " + kArgv +
                                "\"\n\tStartTime=6000\n\tProperties=AutoStart\n"
                                "\tStartCondition=" +
                                kDir + "/cond\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fs::remove(kArgv);
        fs::remove(kDir + "/cond");
        define_fakerm(c.mdef);
        size_t mark = slurp(kSyslog).size();
        Daemon d("qvrmc", "");
        ASSERT_TRUE(serving());
        if (std::string(c.what) == "not executable") {
            EXPECT_TRUE(qvtest::wait_text("/var/qv/IW/log/mc/default.RMgr.0", "execv"));
            EXPECT_TRUE(qvtest::eventually([&] {
                std::string s = syslog_since(mark);
                return s.find("Cannot start resource manager.") != std::string::npos &&
                       s.find("127") != std::string::npos;
            })) << syslog_since(mark);
        } else if (std::string(c.what) == "unknown user") {
            EXPECT_TRUE(qvtest::eventually([] {
                return default_log().find(
                           "2610-205 Cannot get the user ID for the user name "
                           "nosuchuser that is specified for the resource manager "
                           "FakeRM") != std::string::npos;
            })) << default_log();
            EXPECT_FALSE(fs::exists(kArgv));
            EXPECT_EQ(std::string::npos, trace_text().find("start command pid"));
        } else {
            EXPECT_TRUE(traced("rmctrl: viz_check_locks(-1, 0)"));
            EXPECT_FALSE(fs::exists(kArgv));
            write_file(kDir + "/cond", "");
            sh(bin("refresh") + " -s qvrmc");
            EXPECT_TRUE(qvtest::wait_text(kArgv, "run"));
        }
        sh(bin("subsyshalt") + " -s qvrmc");
        EXPECT_TRUE(stopped());
    }
}

// MkDirs gives the manager's run and log directories to its user, writable
// by that user only: made 0755, or an existing one open to others closed to
// them.  A link at a directory's name is refused (2610-208, nothing
// started): the hub followed it and gave its user whatever it named.
TEST_F(Managers, MkDirsGivesTheManagersDirectoriesToItsUserOnly) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs every user id to give a directory away";
    const std::string run = kRunDir + "/FakeRM", logs = "/var/qv/IW/log/mc/FakeRM",
                      victim = "/var/qv/victim";
    struct Case {
        const char* what;
        std::function<void()> before;
        bool started;
    } cases[] = {
        {"made", [] {}, true},
        {"open to others",
         [&] {
             fs::create_directories(logs);
             chmod(logs.c_str(), 0777);
         },
         true},
        {"a link",
         [&] {
             fs::create_directories(victim);
             fs::create_directories(kRunDir);
             fs::create_directory_symlink(victim, run);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fs::remove_all(kDir);
        fs::create_directories(kDir);
        c.before();
        define_fakerm("\tStartCommand=\"" + bin("rawrm") + " --argv " + kArgv +
                      "\"\n\tUserName=qvtest1\n\tStartTime=6000\n"
                      "\tProperties=MkDirs,AutoStart\n\tStartCondition=/\n");
        Daemon d("qvrmc", "");
        ASSERT_TRUE(serving());
        if (c.started) {
            EXPECT_TRUE(qvtest::wait_text(kArgv, "run"));
            for (const std::string& dir : {run, logs}) {
                struct stat st {};
                ASSERT_EQ(0, lstat(dir.c_str(), &st)) << dir;
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
                EXPECT_EQ(4101u, st.st_uid) << dir;
                EXPECT_EQ(0755u, st.st_mode & 07777) << dir;
            }
        } else {
            EXPECT_TRUE(qvtest::eventually([&] {
                return default_log().find("2610-208") != std::string::npos;
            })) << default_log();
            EXPECT_FALSE(fs::exists(kArgv));
            struct stat st {};
            ASSERT_EQ(0, stat(victim.c_str(), &st));
            EXPECT_EQ(0u, st.st_uid);
        }
        sh(bin("subsyshalt") + " -s qvrmc");
        EXPECT_TRUE(stopped());
    }
}

// An announcement as rawrm sends it, then changed.
std::vector<uint8_t> announcement(uint16_t id) {
    std::vector<uint8_t> m(52, 0);
    qv::put_le32(m.data(), 52);
    m[4] = 1;
    m[5] = 2;
    m[6] = 2;
    qv::put_le32(m.data() + 8, 1);
    qv::put_le32(m.data() + 16, 24);
    qv::put_le32(m.data() + 24, 0x0100001c);
    qv::put_le16(m.data() + 28, 0x2001);
    qv::put_le16(m.data() + 44, id);
    return m;
}

// A connection to "rmsrv", or -1.
int rmsrv_socket() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/var/qv/IW/soc/mc/rmsrv");
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Sends it on "rmsrv" and waits for the hub to close the connection (a
// refused sender may find it closed before it has written).
void send_announcement(const std::vector<uint8_t>& m, bool refused = false) {
    int fd = rmsrv_socket();
    ASSERT_LE(0, fd);
    ssize_t n = send(fd, m.data(), m.size(), MSG_NOSIGNAL);
    if (!refused) {
        ASSERT_EQ(static_cast<ssize_t>(m.size()), n);
    }
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    close(fd);
}

// An announcement of FakeRM by a peer that is not root (the runner gives
// it its user): connected, then closed by the hub.
int announce_as_another_user(int) {
    int fd = rmsrv_socket();
    if (fd < 0) return 1;
    const std::vector<uint8_t> m = announcement(0);
    (void)send(fd, m.data(), m.size(), MSG_NOSIGNAL);  // it may find the connection closed
    char c;
    while (read(fd, &c, 1) > 0) {
    }
    close(fd);
    return 0;
}

// Listens, as the user the runner gives it, on the socket the test bound
// at FakeRM's name and passed over: says 'L' once listening, then what the
// hub did with its connection: 'T' it talked (the manager was taken), 'R'
// it closed without a word, 'N' it never connected.
int listen_as_another_user(int talk) {
    char byte = 0;
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(talk, &m, 0) != 1 || CMSG_FIRSTHDR(&m) == nullptr) return 1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
    if (listen(fd, 4) != 0 || write(talk, "L", 1) != 1) return 2;
    char said = 'N';
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) == 1) {
        int c = accept(fd, nullptr, nullptr);
        struct pollfd q = {c, POLLIN, 0};
        char buf[256];
        said = poll(&q, 1, 60000) == 1 && read(c, buf, sizeof buf) > 0 ? 'T' : 'R';
        close(c);
    }
    return write(talk, &said, 1) == 1 ? 0 : 3;
}

// Made before main, while the program has no thread.
UserRunner g_user_runner({announce_as_another_user, listen_as_another_user});

// The checks in their order, each logged with the value it found and the
// announcement dropped; class key 0 is dropped silently; a peer that is not
// root is refused before anything is read.
TEST_F(Managers, AnnouncementsAreCheckedInOrder) {
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        int value;
    } cases[] = {
        {"version", [](auto& m) { m[4] = 7; }, 7},
        {"offset", [](auto& m) { qv::put_le32(m.data() + 16, 28); }, 28},
        {"kind", [](auto& m) { qv::put_le32(m.data() + 24, 0x0200001c); }, 2},
        {"length", [](auto& m) { qv::put_le32(m.data() + 24, 0x01000024); }, 36},
        {"code", [](auto& m) { qv::put_le16(m.data() + 28, 0x2002); }, 8194},
        {"manager id", [](auto& m) { qv::put_le16(m.data() + 44, 99); }, 99},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> m = announcement(0);
        c.change(m);
        send_announcement(m);
        std::string text = "2610-212 Incorrect Resource Manager ID notification is detected (" +
                           std::to_string(c.value) + ").";
        EXPECT_TRUE(qvtest::eventually([&] {
            return default_log().find(text) != std::string::npos;
        })) << c.what
            << "\n"
            << default_log();
    }
    // samplerm (id 1) has no definition file here: class key 0.
    send_announcement(announcement(1));
    EXPECT_TRUE(traced("rmctrl: announcement of samplerm (class key 0) dropped"));
    EXPECT_EQ(6u, count_of(default_log(), "2610-212"));

    if (all_users_mapped()) {
        // In the socket's group (it may connect), not root.
        EXPECT_EQ(0, g_user_runner.run(0, 65534, 0, {}));
        EXPECT_TRUE(traced("rmctrl: rmsrv: peer uid 65534"));
        EXPECT_EQ(std::string::npos, trace_text().find("announcement of FakeRM"));
    }
}

// Whoever listens on a manager's socket must be root or the manager's user
// to be taken as the manager: a listener of another user (its socket bound
// where the manager's goes, as in a directory open to others) is closed at
// once with 2610-436 and gets nothing.  Before, the hub sent it the client
// ID and took its answers as the manager's.
TEST_F(Managers, AListenerOfAnotherUserIsNotTakenForTheManager) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs a second user to listen";
    const std::string sock = "/var/qv/IW/soc/mc/RMFakeRM.0";
    const struct {
        const char* what;
        std::string user;
        char said;
    } cases[] = {
        {"no user defined", "", 'R'},
        {"another user defined", "\tUserName=qvtest2\n", 'R'},
        {"the manager's user", "\tUserName=qvtest1\n", 'T'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fs::remove_all(kDir);
        fs::create_directories(kDir);
        define_fakerm("\tStartCommand=/bin/false\n\tStartTime=6000\n" + c.user);
        RawRm rm("", " --no-listen --no-announce");
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, sock.c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
        ASSERT_TRUE(g_user_runner.start(1, 4101, 4101, {}));
        char byte = 'F';
        struct iovec iov = {&byte, 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr m {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        CMSG_FIRSTHDR(&m)->cmsg_level = SOL_SOCKET;
        CMSG_FIRSTHDR(&m)->cmsg_type = SCM_RIGHTS;
        CMSG_FIRSTHDR(&m)->cmsg_len = CMSG_LEN(sizeof fd);
        std::memcpy(CMSG_DATA(CMSG_FIRSTHDR(&m)), &fd, sizeof fd);
        ASSERT_EQ(1, sendmsg(g_user_runner.sock(), &m, 0));
        close(fd);
        char got = 0;
        ASSERT_EQ(1, read(g_user_runner.sock(), &got, 1));
        ASSERT_EQ('L', got);
        Daemon d("qvrmc", "");
        ASSERT_TRUE(serving());
        ASSERT_EQ(1, read(g_user_runner.sock(), &got, 1));
        EXPECT_EQ(c.said, got);
        EXPECT_EQ(0, WEXITSTATUS(g_user_runner.finish()));
        const std::string refused = "2610-436 The socket " + sock +
                                    " of the resource manager FakeRM is served by the user ID "
                                    "4101, which is neither root nor the user of the manager.";
        if (c.said == 'R') {
            EXPECT_TRUE(qvtest::eventually([&] {
                return default_log().find(refused) != std::string::npos;
            })) << default_log();
        } else {
            EXPECT_TRUE(traced("rmctrl: connected to FakeRM"));
            EXPECT_EQ(std::string::npos, default_log().find("2610-436")) << default_log();
        }
        sh(bin("subsyshalt") + " -s qvrmc");
        EXPECT_TRUE(stopped());
    }
}

// Root peers that connect and never announce, or claim a long message, hold
// neither the hub's descriptors nor its memory: the newest sixteen
// connections not yet announced are kept, and an announcement claiming more
// than its buffer is closed at once.  Before, 300 idle connections took
// every descriptor the loop can watch (the manager that came next, and
// every client, was refused), and each claimed 64 MiB was allocated and
// filled.
TEST_F(Managers, PeersThatDoNotAnnounceHoldNeitherDescriptorsNorMemory) {
    define_fakerm("\tStartCommand=/bin/false\n\tStartTime=6000\n");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());

    int claims = rmsrv_socket();
    ASSERT_LE(0, claims);
    std::vector<uint8_t> head = announcement(0);
    qv::put_le32(head.data(), 64u << 20);
    ASSERT_EQ(8, send(claims, head.data(), 8, MSG_NOSIGNAL));
    struct timeval patience {
        60, 0
    };
    setsockopt(claims, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char c;
    EXPECT_EQ(0, read(claims, &c, 1)) << "closed by the hub, errno " << errno;
    close(claims);

    std::vector<int> idle;
    for (int i = 0; i < 300; ++i)
        if (int fd = rmsrv_socket(); fd >= 0) idle.push_back(fd);
    EXPECT_EQ(300u, idle.size());
    {
        RawRm rm("ready");
        EXPECT_TRUE(in_log("connect 1")) << default_log();
        EXPECT_TRUE(traced("rmctrl: FakeRM: ready, segment id -1"));
        size_t fds = 0;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(d.pid()) + "/fd")) {
            (void)e;
            ++fds;
        }
        EXPECT_GT(64u, fds);
    }
    EXPECT_EQ(std::string::npos, default_log().find("2610-203")) << default_log();
    for (int fd : idle) close(fd);
    EXPECT_FALSE(d.ended());
}

// Malformed input: the message is dumped (0600), logged with its packet
// index and result, the manager gets 0x1003 with the value and loses the
// connection once that is written; it announces itself again (its lock
// still held) and is connected again for the next case.
TEST_F(Managers, ProtocolErrorsCostTheConnectionNeverTheHub) {
    define_fakerm("\tStartCommand=/bin/false\n\tStartTime=6000\n");
    RawRm rm("kind2,count,target2,ntf2006,foreign,response,match3,matchpast,ready",
             " --no-announce");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(in_log("connect 9")) << log();
    std::string l = log();
    size_t at = 0;
    for (const char* value : {"3", "2", "101", "100", "106", "999", "108", "2"}) {
        size_t error = l.find(std::string("error 1 ") + value + "\n", at);
        ASSERT_NE(std::string::npos, error) << value << "\n" << l;
        // The error packet was read before the connection ended.
        size_t closed = l.find("closed", error);
        ASSERT_NE(std::string::npos, closed);
        EXPECT_LT(closed, l.find("connect", error));
        at = closed;
    }
    EXPECT_TRUE(traced("rmctrl: FakeRM: ready, segment id -1"));
    std::string dl = default_log();
    EXPECT_NE(std::string::npos,
              dl.find("2610-214 An incorrect message was received from the resource manager "
                      "FakeRM.\nError is (1) 3. Message dump file is /var/qv/IW/log/mc/rmpe."))
        << dl;
    EXPECT_NE(std::string::npos, dl.find("Error is (1) 106."));
    size_t dumps = 0;
    for (const auto& e : fs::directory_iterator("/var/qv/IW/log/mc")) {
        if (e.path().filename().string().rfind("rmpe.", 0) != 0) continue;
        ++dumps;
        EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write,
                  fs::status(e.path()).permissions());
    }
    EXPECT_EQ(8u, dumps);
    EXPECT_FALSE(d.ended());
}

// samplerm, on the resource manager framework, defined as a subsystem and
// started by the hub through the controller: it announces itself, the hub
// connects, and its segment notification makes it ready.
TEST_F(Managers, SamplermIsStartedThroughTheControllerAndServed) {
    // Installed, its directories made as an installation makes them (no
    // MkDirs without a UserName).
    const std::string path = install_samplerm();
    {
        Daemon d("qvrmc", "", path);
        ASSERT_TRUE(serving());
        EXPECT_TRUE(traced("rmctrl: samplerm: ready, segment id -1"))
            << slurp("/var/qv/samplerm.out") << default_log();
        std::vector<std::string> line = rm_line("samplerm");
        ASSERT_EQ(5u, line.size());
        EXPECT_NE("-1", line[3]);
        EXPECT_TRUE(qvtest::eventually([] {
            return default_log().find(
                       "Output from the Resource Manager samplerm start "
                       "command:") != std::string::npos;
        })) << default_log();
        stop_samplerm();
        // Its connection ends with it; the hub does not start it again.
        EXPECT_TRUE(traced("rmctrl: samplerm: connection on fd"));
    }
}

// rmstub (on the resource manager API) started by the hub for FakeRM:
// only descriptors 0-2 open, ready after its segment notification; with
// mc.cdb_vers naming another database it refuses to serve (2610-907).
TEST_F(Managers, RmstubServesTheHubsDatabaseOnly) {
    write_file(kDir + "/table", "class 12\nresource 12 1 0=uint32:1\n");
    const std::string stub = bin("rmstub") + " FakeRM 1 --table " + kDir + "/table --calls " +
                             kDir + "/calls --ready " + kDir + "/ready --until " + kUntil;
    define_fakerm("\tStartCommand=\"" + stub +
                  "\"\n\tStartTime=6000\n\tProperties=AutoStart\n\tStartCondition=/\n");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    EXPECT_TRUE(traced("rmctrl: FakeRM: ready, segment id -1"));
    std::vector<std::string> calls = qvtest::read_lines(kDir + "/calls");
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(std::string::npos, calls[0].find(" fds 0 1 2")) << calls[0];
    EXPECT_EQ(calls[0].size(), calls[0].find(" fds 0 1 2") + 10) << calls[0];
    write_file(kUntil, "");
    EXPECT_TRUE(traced("rmctrl: FakeRM: connection on fd"));

    write_file(kCfg + "/mc.cdb_vers", "1,2,3\n");
    auto r = qvtest::run({bin("rmstub"), "FakeRM", "1"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("rm_init 0x1000008")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("2610-907")) << r.out;
}

// A manager that holds its lock but never accepts is tried without end:
// 2 s apart for four attempts, then every 60 s (time-scaled here).
TEST_F(Managers, AManagerThatNeverAcceptsIsRetriedWithoutEnd) {
    define_fakerm("\tStartCommand=/bin/false\n\tStartTime=6000\n");
    RawRm rm("", " --no-listen");
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    EXPECT_TRUE(traced("rmctrl: FakeRM: connect attempt 7: 2"));
    EXPECT_FALSE(d.ended());
}

// A FIFO where a manager's lock goes is no manager's lock: the lock check
// at start-up takes the manager as not running and starts it, instead of
// waiting in open for a writer before serving anything.
TEST_F(Managers, ALockThatIsAFifoIsAManagerNotRunning) {
    define_fakerm("\tStartCommand=\"" + bin("rawrm") + " --argv " + kArgv +
                  "\"\n\tStartTime=6000\n\tProperties=AutoStart\n\tStartCondition=/\n");
    fs::create_directories("/var/qv/IW/lck/mc");
    const std::string lock = "/var/qv/IW/lck/mc/RMFakeRM";
    ASSERT_EQ(0, mkfifo(lock.c_str(), 0600));
    Daemon d("qvrmc", "");
    EXPECT_TRUE(serving());
    EXPECT_TRUE(qvtest::wait_text(kArgv, "run"));
    EXPECT_TRUE(traced("rmctrl: FakeRM: lock file is not a plain file"));
    unlink(lock.c_str());
}

// ---- shared-memory segments ------------------------------------------------------

bool segment_exists(int id) {
    struct shmid_ds ds {};
    return shmctl(id, IPC_STAT, &ds) == 0;
}

// rmstub connects: its segment (-s 4: four pages) is root's, 0600, named
// by the key file, its red zone byte for byte, and the manager library has
// attached it; the hub's next life reclaims it and gives the manager the
// same one.
TEST_F(Managers, ASegmentIsMadeForTheManagerAndReclaimedByTheNextLife) {
    ASSERT_EQ(4096, sysconf(_SC_PAGESIZE)) << "the expected bytes are those of 4 KiB pages";
    write_file(kDir + "/table", "class 12\n");
    const std::string stub = bin("rmstub") + " FakeRM 1 --table " + kDir + "/table --calls " +
                             kDir + "/calls --ready " + kDir + "/ready --until " + kUntil;
    define_fakerm("\tStartCommand=\"" + stub +
                  "\"\n\tStartTime=6000\n\tProperties=AutoStart\n\tStartCondition=/\n");
    const std::string key = "/var/qv/IW/lck/mc/RMFakeRMSHM";
    int id = -1;
    {
        Daemon d("qvrmc", "-d shm -s 4");
        ASSERT_TRUE(serving());
        ASSERT_TRUE(qvtest::eventually([&] { return (id = traced_segment(16384)) >= 0; }))
            << trace_text();
        EXPECT_EQ(std::to_string(id) + " 16384\n", slurp(key));
        struct stat st {};
        ASSERT_EQ(0, stat(key.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        struct shmid_ds ds {};
        ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
        EXPECT_EQ(0u, ds.shm_perm.uid);
        EXPECT_EQ(0u, ds.shm_perm.cuid);
        EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
        EXPECT_EQ(16384u, ds.shm_segsz);
        EXPECT_TRUE(qvtest::eventually([&] {
            return shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1;
        })) << "the manager attaches it";
        const auto* p = static_cast<const uint8_t*>(shmat(id, nullptr, SHM_RDONLY));
        ASSERT_NE(reinterpret_cast<const void*>(-1), p);
        std::vector<uint8_t> want(4096, 0);
        std::memcpy(want.data(), "VIZ Shared Memory Magic String!", 32);
        std::memcpy(want.data() + 32, "2000IW", 6);
        std::memcpy(want.data() + 292, "FakeRM", 6);
        for (uint32_t at = 552, n = 886; at < 4096; at += 4, --n) qv::put_le32(want.data() + at, n);
        EXPECT_EQ(want, std::vector<uint8_t>(p, p + 4096));
        shmdt(p);
    }
    ASSERT_TRUE(stopped());
    EXPECT_TRUE(segment_exists(id)) << "a stop leaves it";
    Daemon d("qvrmc", "-d shm");
    ASSERT_TRUE(serving());
    EXPECT_TRUE(traced("shm: FakeRM: segment " + std::to_string(id) + " reclaimed"));
    EXPECT_TRUE(traced("rmctrl: FakeRM: ready, segment id"));
    EXPECT_EQ(std::to_string(id) + " 16384\n", slurp(key));
    struct shmid_ds ds {};
    EXPECT_TRUE(
        qvtest::eventually([&] { return shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1; }));
    EXPECT_FALSE(d.ended());
}

// A segment exhausted costs the connection (301); the manager's next
// connection gets a segment one unit larger.
TEST_F(Managers, AnExhaustedSegmentCostsTheConnectionAndTheNextOneIsLarger) {
    define_fakerm("\tStartCommand=/bin/false\n\tStartTime=6000\n");
    RawRm rm("exhaust,ready", " --no-announce");
    Daemon d("qvrmc", "-d shm -s 4");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(in_log("error 1 301"));
    ASSERT_TRUE(in_log("connect 2"));
    int second = -1;
    ASSERT_TRUE(qvtest::eventually([&] { return (second = traced_segment(32768)) >= 0; }))
        << trace_text();
    EXPECT_TRUE(in_log("shmid " + std::to_string(second)));
    EXPECT_EQ(std::to_string(second) + " 32768\n", slurp("/var/qv/IW/lck/mc/RMFakeRMSHM"));
    int first = traced_segment(16384);
    EXPECT_NE(-1, first);
    EXPECT_FALSE(segment_exists(first)) << "the first is removed";
    EXPECT_FALSE(d.ended());
}

// A manager dropped for a protocol error lives on with its segment
// attached and reports it when it reconnects: the segment stayed, and the
// connection is taken (before, it was removed and every reconnection
// refused with 300, for ever).
TEST_F(Managers, AManagerDroppedForAProtocolErrorReconnectsWithItsSegment) {
    define_fakerm("\tStartCommand=/bin/false\n\tStartTime=6000\n");
    RawRm rm("match3,keep", " --no-announce");
    Daemon d("qvrmc", "-d shm");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(in_log("error 1 108")) << log();
    ASSERT_TRUE(in_log("connect 2")) << log();
    int id = -1;
    ASSERT_TRUE(qvtest::eventually([&] { return (id = traced_segment(131072)) >= 0; }))
        << trace_text();
    ASSERT_TRUE(in_log("shmid " + std::to_string(id))) << log();
    EXPECT_TRUE(traced("rmctrl: FakeRM: ready, segment id " + std::to_string(id))) << trace_text();
    EXPECT_TRUE(segment_exists(id));
    EXPECT_EQ(std::string::npos, log().find("error 1 300")) << log();
    EXPECT_EQ(std::string::npos, log().find("connect 3")) << log();
    EXPECT_FALSE(d.ended());
}

// A manager writing into the red zone: the next check dumps the page
// (0600) and logs the damage (2610-114).
TEST_F(Managers, ARedZoneWrittenByTheManagerIsDumpedAndLogged) {
    define_fakerm("\tStartCommand=/bin/false\n\tStartTime=6000\n");
    RawRm rm("redzone", " --no-announce");
    Daemon d("qvrmc", "-d shm");
    ASSERT_TRUE(serving());
    ASSERT_TRUE(in_log("red zone written"));
    std::vector<fs::path> dumps;
    auto find_dumps = [&] {
        dumps.clear();
        for (const auto& e : fs::directory_iterator(kRunDir))
            if (e.path().filename().string().rfind("rzdump.RMFakeRM.", 0) == 0)
                dumps.push_back(e.path());
        return !dumps.empty();
    };
    ASSERT_TRUE(qvtest::eventually(find_dumps));
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find("Error in shared memory.") != std::string::npos;
    })) << logged();
    ASSERT_EQ(1u, dumps.size());
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(dumps[0]).permissions());
    std::vector<uint8_t> page = qvtest::slurp_bytes(dumps[0].string());
    ASSERT_EQ(4096u, page.size());
    EXPECT_EQ(((886 - 12) & 0xff) ^ 0x5a, page[600]) << "the byte rawrm changed";
    EXPECT_TRUE(traced("shm: FakeRM: red zone of segment"));
    EXPECT_FALSE(d.ended());
}

}  // namespace
