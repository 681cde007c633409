// hostauthd end to end, in the sandbox: the daemon in bootstrap mode with a
// configuration fixture, under the real subsystem controller as "qvcas",
// reached through authlink and through raw sockets (length words, cut
// frames, connections held idle), its failure records read back from the
// recording system log and its trace points with ringdump.  The cases that
// need the daemon to misbehave on purpose run hostauthd_hooked (see
// casd_hooks.cpp).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cas/authlink.h"
#include "cas/cas_internal.h"  // the catalogue's indexes and the fixed paths
#include "cas/cas_proto.h"
#include "hba_exchange.h"
#include "qv/coding.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "subsysctl/srcobj.h"
#include "thlset/sec_thlset.h"
#include "vesmora/kryl.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kDaemon = "/usr/sbin/telk/bin/hostauthd";
const std::string kConfig = "/var/qv/casd.cfg";
const std::string kSystemConfig = "/var/qv/cfg/hostauthd.cfg";
const std::string kSyslog = "/var/adm/syslog.log";
const std::string kTrace = CAS_DEFAULT_TRACE_FILE;
const std::string kRelease = "/var/qv/IW/run/qvcas/hook.release";
constexpr uid_t kQvtest1 = 4101;

bool all_users_mapped() {
    return qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

std::string sh(const std::string& command) {
    auto r = qvtest::shell(command, {.merge_stderr = true});
    EXPECT_EQ(0, r.status) << command << "\n" << r.out;
    return r.out;
}

void write_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    fs::rename(tmp, path);
}

// ---- the daemon as a child of the test ------------------------------------------

// The variables a case sets; every run starts without them.
const char* const kCaseVars[] = {"QV_CAS_CONFIG",  "QV_TR_TRACE",       "QV_TR_SIZE",
                                 "QV_TR_FILENAME", "QV_TR_TRACELEVELS", "QV_TIME_SCALE",
                                 "QV_CASD_HOOKS",  "QV_TR_TRACE_LEVELS"};

struct Proc {
    pid_t pid = -1;
    int status = -1;  // exit status, or 128 + the signal
    std::string out, err;
    std::string stdout_text() const { return qvtest::slurp(out); }
    std::string stderr_text() const { return qvtest::slurp(err); }

    // Whether it has ended (waited for up to `limit`).
    bool ended(milliseconds limit = qvtest::kPatience) {
        if (pid < 0) return true;
        const bool done = qvtest::eventually(
            [&] {
                int st = 0;
                const pid_t r = waitpid(pid, &st, WNOHANG);
                if (r != pid) return false;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid = -1;
                return true;
            },
            limit);
        return done;
    }
    ~Proc() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

int g_runs = 0;

#if defined(__SANITIZE_ADDRESS__)
// Every daemon started here, also by the controller, inherits the
// suppression of the leak a cancelled main thread leaves (lsan.supp).
const bool g_lsan_set =
    qvtest::suppress_leaks(QV_SOURCE_DIR "/security/CAS/hostauthd/test/lsan.supp");
#endif

// Starts argv[0] with the environment entries given, as `uid`; its output
// goes to files, no core is written.
void spawn(Proc& p, const std::vector<std::string>& argv, const std::vector<std::string>& env,
           uid_t uid = 0) {
    const int n = ++g_runs;
    p.out = "/var/qv/run" + std::to_string(n) + ".out";
    p.err = "/var/qv/run" + std::to_string(n) + ".err";
    p.pid = fork();
    if (p.pid != 0) return;
    const int o = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int e = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int i = open("/dev/null", O_RDONLY);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    const struct rlimit none { 0, 0 };
    setrlimit(RLIMIT_CORE, &none);
    for (const char* v : kCaseVars) unsetenv(v);
    for (const std::string& kv : env) putenv(strdup(kv.c_str()));
#if defined(__SANITIZE_ADDRESS__)
    // A user other than root may not be able to read the tree's file.
    if (uid != 0) unsetenv("LSAN_OPTIONS");
#endif
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                     setresuid(uid, uid, uid) != 0))
        _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// ---- frames on a raw connection ---------------------------------------------------

struct Words {
    uint32_t w[9] = {};
};

std::vector<uint8_t> frame(const Words& h, const std::vector<uint8_t>& payload = {},
                           int64_t length_word = -1) {
    std::vector<uint8_t> out(4 + 36);
    Words x = h;
    if (x.w[8] == 0) x.w[8] = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 9; ++i) qv::put_be32(out.data() + 4 + 4 * i, x.w[i]);
    out.insert(out.end(), payload.begin(), payload.end());
    qv::put_be32(out.data(), length_word >= 0 ? static_cast<uint32_t>(length_word)
                                              : static_cast<uint32_t>(out.size() - 4));
    return out;
}

Words header(uint32_t service, uint32_t request) {
    Words h;
    h.w[0] = CAS_XDATA_MAGIC;
    h.w[1] = CAS_XDATA_VERSION;
    h.w[2] = service;
    h.w[3] = request;
    return h;
}

struct Answer {
    enum Kind { kReply, kClosed, kTimeout } kind = kTimeout;
    Words h;
    size_t body = 0;
};

struct Raw {
    int fd = -1;
    Raw() = default;
    Raw(const Raw&) = delete;
    ~Raw() { close_it(); }
    void close_it() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool open_it() {
        close_it();
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, CAS_SERVER_SOCKET);
        return connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    }
    bool put(const std::vector<uint8_t>& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The daemon's answer: a whole frame, the connection closed, or nothing
    // within the limit.
    Answer read_answer(milliseconds limit = qvtest::kPatience) {
        Answer a;
        std::vector<uint8_t> got;
        const auto until = Clock::now() + limit;
        for (;;) {
            if (got.size() >= 4 && got.size() >= 4 + qv::get_be32(got.data())) break;
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            struct pollfd p {
                fd, POLLIN, 0
            };
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return a;
            uint8_t b[4096];
            const ssize_t k = recv(fd, b, sizeof b, 0);
            if (k <= 0) {
                a.kind = Answer::kClosed;
                return a;
            }
            got.insert(got.end(), b, b + k);
        }
        a.kind = Answer::kReply;
        a.body = qv::get_be32(got.data());
        for (size_t i = 0; i < 9 && 8 + 4 * i <= got.size(); ++i)
            a.h.w[i] = qv::get_be32(got.data() + 4 + 4 * i);
        return a;
    }
};

// One probe on a new connection: the answer's status, -1 for none.
long probe_status(milliseconds limit = qvtest::kPatience) {
    Raw r;
    if (!r.open_it() || !r.put(frame(header(0, 0)))) return -1;
    const Answer a = r.read_answer(limit);
    return a.kind == Answer::kReply ? static_cast<long>(a.h.w[4]) : -1;
}

// Up to `limit` for the daemon to answer a probe; false as soon as it ends.
bool wait_ready(Proc& d, milliseconds limit = qvtest::kPatience) {
    return qvtest::eventually(
               [&] {
                   if (d.ended(milliseconds(0))) return true;
                   return probe_status(milliseconds(2000)) == CAS_STATUS_NO_SERVICE;
               },
               limit) &&
           d.pid > 0;
}

// The trace file as text, "" when there is none.
std::string trace_text(const std::string& file = kTrace) {
    if (!fs::exists(file)) return "";
    return qvtest::run({qvtest::bin("ringdump"), file}).out;
}

// The records of one trace point ("id=0x...") of a ringdump text.
std::vector<std::string> points(const std::string& dump, uint32_t id) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "id=0x%08x ", id);
    std::vector<std::string> out;
    for (const auto& l : qvtest::lines_of(dump))
        if (l.find(tag) != std::string::npos) out.push_back(l);
    return out;
}

size_t syslog_mark() { return qvtest::read_lines(kSyslog).size(); }
std::string syslog_since(size_t mark) {
    const auto lines = qvtest::read_lines(kSyslog);
    std::string out;
    for (size_t i = mark; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

bool socket_file_exists() {
    struct stat st;
    return lstat(CAS_SERVER_SOCKET, &st) == 0;
}

int mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The daemon in bootstrap mode with a configuration fixture.
void start_daemon(Proc& d, const std::string& config, std::vector<std::string> env = {},
                  const std::string& program = qvtest::bin("hostauthd")) {
    write_file(kConfig, config);
    env.push_back("QV_CAS_CONFIG=" + kConfig);
    spawn(d, {program, "-b"}, env);
}

void stop(Proc& d) {
    if (d.pid <= 0) return;
    kill(d.pid, SIGTERM);
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(0, d.status) << d.stderr_text();
}

// The starter and the daemon at their fixed paths, with the build's
// libraries beside them for a user who cannot enter the build tree.
void install_programs() {
    sh("mkdir -p /usr/sbin/telk/bin /usr/sbin/telk/lib && chmod 0755 /usr/sbin/telk "
       "/usr/sbin/telk/bin /usr/sbin/telk/lib");
    for (const char* p : {"hostauthd", "authstarter"})
        fs::copy_file(qvtest::bin(p), std::string("/usr/sbin/telk/bin/") + p,
                      fs::copy_options::overwrite_existing);
    const auto deps = qvtest::run({"ldd", qvtest::bin("hostauthd")}).out;
    std::regex lib(R"((/\S+\.so[.0-9]*))");
    for (std::sregex_iterator m(deps.begin(), deps.end(), lib), end; m != end; ++m) {
        const fs::path path = fs::weakly_canonical(std::string((*m)[1]));
        if (path.parent_path() == fs::weakly_canonical(QV_LIB_DIR))
            fs::copy_file(path, "/usr/sbin/telk/lib/" + path.filename().string(),
                          fs::copy_options::overwrite_existing);
    }
    sh("chmod 0755 /usr/sbin/telk/lib/* /usr/sbin/telk/bin/*");
}

class Hostauthd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        master_ = qvtest::start_controller();
        ASSERT_GT(master_, 0);
        // The roots the daemon expects; it makes its own directories below.
        sh("mkdir -p /var/qv/IW/soc /var/qv/IW/run /var/qv/IW/log /var/qv/cfg && chmod 0755 "
           "/var/qv /var/qv/IW /var/qv/IW/soc");
        install_programs();
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }
    void SetUp() override {
        fs::remove(kTrace);
        fs::remove(kSystemConfig);
        fs::remove(kRelease);
    }
    static pid_t master_;
};
pid_t Hostauthd::master_ = -1;

bool listed_as(const char* state) {
    return qvtest::shell(qvtest::bin("subsysls") + " -s qvcas").out.find(state) !=
           std::string::npos;
}

int exchange(uint32_t service, uint32_t request, int* message = nullptr) {
    cas_xdata_t req{}, rep{};
    req.magic = CAS_XDATA_MAGIC;
    req.version = CAS_XDATA_VERSION;
    req.service = service;
    req.request = request;
    const int rc = cas_send_request_uds_bind(&req, &rep);
    cas__release_xdata(&rep);
    if (message != nullptr) {
        cu_error_t* e = nullptr;
        cu_get_error_1(&e);
        *message = e != nullptr ? e->cu_msg_num : -1;
        cu_rel_error_1(e);
    }
    return rc;
}

}  // namespace

// Under the subsystem controller: started, its socket and directories with
// their modes, a probe through authlink, the orderly halt; then started on
// demand by a client through the starter.
TEST_F(Hostauthd, UnderTheController) {
    write_file(kSystemConfig, "MAXTHREADS = 4\n");
    delssys("qvcas");
    sh(qvtest::bin("subsysadd") + " -s qvcas -u 0 -o /var/qv/qvcas.out -e /var/qv/qvcas.out" +
       " -i /dev/null -S -n 15 -f 9 -O -p " + kDaemon);
    size_t mark = syslog_mark();
    const std::string started = sh(qvtest::bin("subsysstart") + " -s qvcas");
    const pid_t pid = qvtest::started_pid(started);
    ASSERT_GT(pid, 0) << started;
    ASSERT_TRUE(qvtest::eventually([] { return probe_status(milliseconds(2000)) == 100; }))
        << qvtest::slurp("/var/qv/qvcas.out");
    EXPECT_EQ(0666, mode_of(CAS_SERVER_SOCKET));
    EXPECT_EQ(0755, mode_of(CAS_SERVER_SOCKET_DIR));
    EXPECT_EQ(0755, mode_of(CAS_SERVICE_SOCKET_DIR));
    EXPECT_EQ(01777, mode_of(CAS_CLIENT_SOCKET_DIR));
    EXPECT_EQ(0750, mode_of(CAS_RUN_DIR));
    EXPECT_EQ(CAS_RUN_DIR, fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string());
    int message = -1;
    EXPECT_EQ(CAS_E_NO_SERVICE, exchange(0, 0, &message));
    EXPECT_EQ(CAS_M_2651_013, message);
    EXPECT_TRUE(qvtest::wait_text(kSyslog, "Template ID: 532f32bf"));

    sh(qvtest::bin("subsyshalt") + " -s qvcas");
    EXPECT_TRUE(qvtest::eventually([&] { return kill(pid, 0) != 0 && !listed_as("active"); }));
    EXPECT_FALSE(socket_file_exists());
    EXPECT_NE(std::string::npos, syslog_since(mark).find("Template ID: cffb2385"))
        << syslog_since(mark);
    EXPECT_NE(std::string::npos, syslog_since(mark).find("hostauthd Daemon Stopped"));

    // Stopped: a client as root has the starter start it, and is answered.
    EXPECT_EQ(CAS_E_NO_SERVICE, exchange(0, 0, &message));
    EXPECT_EQ(CAS_M_2651_013, message);
    EXPECT_TRUE(listed_as("active"));
    sh(qvtest::bin("subsyshalt") + " -s qvcas");
    EXPECT_TRUE(qvtest::eventually([] { return !listed_as("active") && !socket_file_exists(); }));
    delssys("qvcas");
}

// What a worker answers: 100 for every service while none registers a
// request, the reply header a copy of words 0 to 7; frames that cannot be
// read get no answer and the daemon goes on.
TEST_F(Hostauthd, DispatchAndMalformedFrames) {
    Proc d;
    start_daemon(d, "MAXTHREADS=2\n");
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    struct {
        const char* what;
        uint32_t service, request, status;
    } answered[] = {
        {"the probe", 0, 0, CAS_STATUS_NO_SERVICE},
        {"'cais', 'setu'", CAS_SERVICE_CAS, CAS_REQUEST_CAS_SETUP, CAS_STATUS_NO_SERVICE},
        {"'cais', any request", CAS_SERVICE_CAS, 0x61626364, CAS_STATUS_NO_SERVICE},
        {"'hbas', 'setu'", CAS_SERVICE_HBA, CAS_REQUEST_CAS_SETUP, CAS_STATUS_NO_REQUEST},
        {"an unknown service", 0x7a7a7a7a, 1, CAS_STATUS_NO_SERVICE},
    };
    for (const auto& k : answered) {
        SCOPED_TRACE(k.what);
        Raw r;
        ASSERT_TRUE(r.open_it());
        Words h = header(k.service, k.request);
        h.w[0] = 0x01020304;  // the magic is copied back, never checked
        h.w[1] = 7;
        h.w[4] = 55;
        h.w[5] = 0x11111111;
        h.w[6] = 0x22222222;
        h.w[7] = 0x33333333;
        ASSERT_TRUE(r.put(frame(h, {1, 2, 3})));
        const Answer a = r.read_answer();
        ASSERT_EQ(Answer::kReply, a.kind);
        EXPECT_EQ(36u, a.body);
        Words want = h;
        want.w[4] = k.status;
        want.w[8] = 0;
        for (int i = 0; i < 9; ++i) EXPECT_EQ(want.w[i], a.h.w[i]) << "word " << i;
        EXPECT_EQ(Answer::kClosed, r.read_answer().kind);
    }
    const Words probe = header(0, 0);
    std::vector<uint8_t> short_body(24, 0);
    qv::put_be32(short_body.data(), 20);
    Words overlong = header(0, 0);
    overlong.w[8] = 100;
    struct {
        const char* what;
        std::vector<uint8_t> bytes;
        bool shut;  // the client stops sending
    } refused[] = {
        {"a body of 20 bytes", short_body, false},
        {"a length word of 0", {0, 0, 0, 0}, false},
        {"a payload longer than the frame", frame(overlong, std::vector<uint8_t>(10, 7)), false},
        {"a frame cut short", frame(probe, std::vector<uint8_t>(100, 1), 200), true},
        {"a length word of 0xFFFFFFFF", frame(probe, {}, 0xFFFFFFFFll), false},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.what);
        Raw r;
        ASSERT_TRUE(r.open_it());
        ASSERT_TRUE(r.put(k.bytes));
        if (k.shut) shutdown(r.fd, SHUT_WR);
        EXPECT_EQ(Answer::kClosed, r.read_answer().kind);
        EXPECT_EQ(100, probe_status());
    }
    // Through the client library: 101 and 2651-012 naming the request.
    int message = -1;
    EXPECT_EQ(CAS_STATUS_NO_REQUEST, exchange(CAS_SERVICE_HBA, CAS_REQUEST_CAS_SETUP, &message));
    EXPECT_EQ(CAS_M_2651_012, message);
    stop(d);

    // Only 'cais' configured: 'hbas' is an unknown service as well.
    start_daemon(d, "SERVICES = CAS\n");
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    EXPECT_EQ(CAS_E_NO_SERVICE, exchange(CAS_SERVICE_HBA, CAS_REQUEST_HBA_AUTH, &message));
    EXPECT_EQ(CAS_E_NO_SERVICE, exchange(CAS_SERVICE_CAS, CAS_REQUEST_CAS_SETUP, &message));
    stop(d);
}

// The codec's request vectors sent through the client library as their
// header words say, the client bound in the client directory: each request
// reaches its handler, and every reply decodes.  The probe is no service's;
// 'acqc' makes credentials for the named target, which is not trusted, so
// they carry no key; 'auth' and 'acqa' find no credentials in that request.
TEST_F(Hostauthd, VectorsGetDecodableReplies) {
    Proc d;
    start_daemon(d, "SERVICES = HBA CAS\n");
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    auto file = [](const char* name) {
        const std::string text =
            qvtest::slurp(QV_SOURCE_DIR "/security/CAS/test/vectors/" + std::string(name));
        return std::vector<uint8_t>(text.begin(), text.end());
    };
    // The header's words and the payload after them; `code` replaces the
    // request code when not 0.
    auto send = [](std::vector<uint8_t> xdata, uint32_t code, cas_xdata_t* reply) {
        EXPECT_GE(xdata.size(), 36u);
        cas_xdata_t in{};
        in.magic = qv::get_be32(xdata.data());
        in.version = qv::get_be32(xdata.data() + 4);
        in.service = qv::get_be32(xdata.data() + 8);
        in.request = code != 0 ? code : qv::get_be32(xdata.data() + 12);
        in.length = qv::get_be32(xdata.data() + 32);
        EXPECT_EQ(36 + in.length, xdata.size());
        in.data = in.length > 0 ? xdata.data() + 36 : nullptr;
        return cas_send_request_uds_bind(&in, reply);
    };
    cas_xdata_t probe{};
    EXPECT_EQ(CAS_STATUS_NO_SERVICE, send(file("xdata_probe.bin"), 0, &probe));
    EXPECT_EQ(0u, probe.length);
    cas__release_xdata(&probe);

    struct {
        uint32_t code;
        uint32_t result;
    } table[] = {
        {CAS_REQUEST_HBA_ACQUIRE, 0}, {CAS_REQUEST_HBA_AUTH, 23}, {CAS_REQUEST_HBA_ACQAUTH, 23}};
    for (const auto& k : table) {
        SCOPED_TRACE(k.code);
        cas_xdata_t out{};
        ASSERT_EQ(0, send(file("xdata_acqc.bin"), k.code, &out));
        const sec_buffer_desc b{int32_t(out.length), out.data};
        hba_reply_t reply{};
        ASSERT_EQ(0, hba_unmarshal_reply(&b, &reply));
        EXPECT_EQ(HBA_REPLY_MAGIC, reply.magic);
        EXPECT_EQ(k.result, reply.result);
        EXPECT_EQ(0u, reply.key.length);
        if (k.result == 0) {
            EXPECT_GT(reply.creds_length, 0u);
        } else {
            EXPECT_EQ(0u, reply.creds_length);
            ASSERT_NE(nullptr, reply.error);
            EXPECT_EQ(CAS_M_2651_130, reply.error->cu_msg_num);
        }
        hba_release_reply(&reply);
        cas__release_xdata(&out);
    }
    stop(d);
}

// Credentials grow with the target a client names: a target that fits the
// request frame can make a reply no frame carries.  Such a reply is the
// sender's refusal (10, 2651-006 naming send() with EMSGSIZE) as an error
// reply; before, the connection closed without an answer.  A target just
// short of that still gets its credentials, and the daemon serves on.
TEST_F(Hostauthd, CredentialsBeyondTheFrameAreAnError) {
    Proc d;
    start_daemon(d, "SERVICES = HBA\n");
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    struct {
        size_t host;  // characters of the target host
        uint32_t result;
    } table[] = {{60000, 0}, {65000, CAS_E_SOCKET}};
    for (const auto& k : table) {
        SCOPED_TRACE(k.host);
        // The library refuses a request the frame cannot carry: 0 says
        // this one went whole.
        const std::string host(k.host, 'h');
        hba_reply_t reply{};
        ASSERT_EQ(0, casbench::hba_exchange(CAS_REQUEST_HBA_ACQUIRE, 0, "root", host.c_str(), {},
                                            &reply));
        EXPECT_EQ(k.result, reply.result);
        if (k.result == 0) {
            EXPECT_GT(reply.creds_length, size_t(k.host));
        } else {
            EXPECT_EQ(0u, reply.creds_length);
            ASSERT_NE(nullptr, reply.error);
            EXPECT_EQ(CAS_M_2651_006, reply.error->cu_msg_num);
        }
        hba_release_reply(&reply);
    }
    EXPECT_EQ(100, probe_status());
    stop(d);
}

// Fixture, environment and options -> exit status, failure record and
// effect.  Cases that run are stopped again once they answer.
TEST_F(Hostauthd, ConfigurationTable) {
    std::string words33;
    for (int i = 0; i < 33; ++i) words33 += i % 2 ? "CAS " : "HBA ";
    using Check =
        std::function<void(const Proc&, const std::string& trace, const std::string& log)>;
    struct Case {
        const char* what;
        std::optional<std::string> config;  // none: no file at all
        std::vector<std::string> env;
        std::vector<std::string> args;
        int status;          // -1: runs
        const char* record;  // waited for in the system log
        Check check;
        uid_t uid = 0;
    };
    const auto settings = [](const char* text) -> Check {
        return [text](const Proc&, const std::string& trace, const std::string&) {
            const auto sixty = points(trace, 60);
            ASSERT_EQ(1u, sixty.size()) << trace;
            EXPECT_NE(std::string::npos, sixty[0].find(text)) << sixty[0];
        };
    };
    const auto logged = [](const char* text) -> Check {
        return [text](const Proc&, const std::string&, const std::string& log) {
            EXPECT_NE(std::string::npos, log.find(text)) << log;
        };
    };
    const auto usage = [](const Proc& p, const std::string&, const std::string&) {
        EXPECT_EQ("hostauthd  [-b] [-h]\n", p.stdout_text());
    };
    const Check nothing = [](const Proc&, const std::string&, const std::string&) {};
    const char* kDcfg = "Template ID: c12a41c7";
    const char* kEnvVar = "Template ID: d05219cb";
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {}, {"-b"}, 2, kDcfg, logged("Verify that the file:NULL exists")},
        {"an empty file",
         "",
         {},
         {"-b"},
         2,
         kDcfg,
         logged("Verify that the file:/var/qv/casd.cfg exists")},
        {"QV_TR_TRACE=on",
         "MAXTHREADS=2\n",
         {"QV_TR_TRACE=on"},
         {"-b"},
         -1,
         "Template ID: 532f32bf",
         settings("settings: trace on")},
        {"QV_TR_TRACE=yes",
         "MAXTHREADS=2\n",
         {"QV_TR_TRACE=yes"},
         {"-b"},
         2,
         kEnvVar,
         logged("Trace Settings: QV_TR_TRACE=yes, QV_TR_TRACELEVELS=NULL, "
                "QV_TR_TRACEFILE=NULL,QV_TR_SIZE=NULL")},
        {"QV_TR_SIZE set but empty",
         "MAXTHREADS=2\n",
         {"QV_TR_SIZE="},
         {"-b"},
         2,
         kEnvVar,
         logged("QV_TR_TRACEFILE=NULL,QV_TR_SIZE=\n")},
        {"2m",
         "HBA_CRED_TIMETOLIVE = 2m\n",
         {},
         {"-b"},
         -1,
         nullptr,
         settings("credentials live 120 s")},
        {"5m 0s",
         "HBA_CRED_TIMETOLIVE = 5m 0s\n",
         {},
         {"-b"},
         -1,
         nullptr,
         settings("credentials live 300 s")},
        {"010",
         "HBA_CRED_TIMETOLIVE = 010\n",
         {},
         {"-b"},
         -1,
         nullptr,
         settings("credentials live 8 s")},
        {"1m 1m", "HBA_CRED_TIMETOLIVE = 1m 1m\n", {}, {"-b"}, 2, kDcfg, nothing},
        {"TRACE=false...: no trace at all",
         "TRACELEVELS=_SEC:Info=8\nTRACE = falsely\n",
         {"QV_TR_TRACE_LEVELS=_SEC:Info=8"},
         {"-b"},
         -1,
         nullptr,
         [](const Proc&, const std::string& trace, const std::string&) { EXPECT_EQ("", trace); }},
        {"TRACE=no", "TRACE=no\n", {}, {"-b"}, 2, kDcfg, nothing},
        {"tracefilename= is TRACEFILE",
         "tracefilename = /var/qv/alt.trc\n",
         {},
         {"-b"},
         -1,
         nullptr,
         [](const Proc&, const std::string& trace, const std::string&) {
             EXPECT_EQ("", trace);
             EXPECT_EQ(1u, points(trace_text("/var/qv/alt.trc"), 60).size());
         }},
        {"an unknown keyword",
         "COLOUR = blue\nMAXTHREADS=3\n",
         {},
         {"-b"},
         -1,
         nullptr,
         settings("threads 1..3")},
        {"a keyword without \"=\"", "MAXTHREADS 3\n", {}, {"-b"}, 2, kDcfg, nothing},
        {"HBA_THLFILE",
         "HBA_THLFILE = /var/qv/my.thl\n",
         {},
         {"-b"},
         -1,
         nullptr,
         settings("trusted host list /var/qv/my.thl, key method RSA1024; credentials live 300 s; "
                  "services \"\" (hbas cais ); QVSEC_TESTING_PVTK_FILE=NULL "
                  "QVSEC_TESTING_PUBK_FILE=NULL QVSEC_TESTING_THL_FILE=/var/qv/my.thl")},
        {"RQUEUESIZE=0", "RQUEUESIZE=0\n", {}, {"-b"}, 2, kDcfg, nothing},
        {"MAXTHREADS=-1", "MAXTHREADS=-1\n", {}, {"-b"}, 2, kDcfg, nothing},
        {"a path of 5000 characters",
         "HBA_PRVKEYFILE = /" + std::string(4999, 'p') + "\n",
         {},
         {"-b"},
         2,
         kDcfg,
         nothing},
        {"33 services", "SERVICES = " + words33 + "\n", {}, {"-b"}, 2, kDcfg, nothing},
        {"MINTHREADS 5, MAXTHREADS 2: a pool of one",
         "MINTHREADS=5\nMAXTHREADS=2\n",
         {},
         {"-b"},
         -1,
         nullptr,
         [](const Proc&, const std::string& trace, const std::string&) {
             EXPECT_EQ(1u, points(trace, 40).size()) << trace;
         }},
        {"-h", "MAXTHREADS=2\n", {}, {"-h"}, 1, nullptr, usage},
        {"-x", "MAXTHREADS=2\n", {}, {"-x"}, 1, nullptr, usage},
        {"-b -b", "MAXTHREADS=2\n", {}, {"-b", "-b"}, -1, nullptr, settings("threads 1..2")},
        {"by hand without -b",
         "MAXTHREADS=2\n",
         {},
         {},
         1,
         "Template ID: 2655a6ab",
         [](const Proc& p, const std::string&, const std::string&) {
             EXPECT_NE(std::string::npos,
                       p.stderr_text().find("2651-001 Unable to start DAE: dae_init() failed"))
                 << p.stderr_text();
         }},
        {"as qvtest1",
         "MAXTHREADS=2\n",
         {"LD_LIBRARY_PATH=/usr/sbin/telk/lib"},
         {"-b"},
         1,
         "Template ID: 2655a6ab",
         [](const Proc& p, const std::string&, const std::string&) {
             EXPECT_NE(std::string::npos,
                       p.stderr_text().find("2651-002 hostauthd is not running as root."))
                 << p.stderr_text();
         },
         kQvtest1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.uid != 0 && !all_users_mapped()) continue;  // needs real root to change user
        fs::remove(kTrace);
        std::vector<std::string> env = k.env;
        if (k.config) {
            write_file(kConfig, *k.config);
            chmod(kConfig.c_str(), 0644);
            env.push_back("QV_CAS_CONFIG=" + kConfig);
        }
        std::vector<std::string> argv{k.uid != 0 ? kDaemon : qvtest::bin("hostauthd")};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        const size_t mark = syslog_mark();
        Proc p;
        spawn(p, argv, env, k.uid);
        std::string trace;
        if (k.status < 0) {
            ASSERT_TRUE(wait_ready(p)) << p.stderr_text();
            trace = trace_text();
            stop(p);
        } else {
            ASSERT_TRUE(p.ended());
            EXPECT_EQ(k.status, p.status) << p.stderr_text();
        }
        if (k.record != nullptr) {
            EXPECT_TRUE(qvtest::eventually([&] {
                return syslog_since(mark).find(k.record) != std::string::npos;
            })) << syslog_since(mark);
        }
        k.check(p, trace, syslog_since(mark));
    }
}

// With a queue of two and one worker: a held request and two queued ones
// leave the fourth connection waiting for room, which it does not get: the
// busy header after the queue wait (30 s, scaled), then the held ones are
// all answered.
TEST_F(Hostauthd, FullQueueAnswersBusy) {
    Proc d;
    start_daemon(d, "RQUEUESIZE = 2\nMAXTHREADS = 1\n",
                 {"QV_TIME_SCALE=0.05", "QV_CASD_HOOKS=hold=60000"},
                 qvtest::bin("hostauthd_hooked"));
    // The first connection the daemon takes is the one held: no probe
    // before it, only connections until one is accepted.
    Raw held[3];
    ASSERT_TRUE(qvtest::eventually([&] { return d.pid > 0 && held[0].open_it(); }))
        << d.stderr_text();
    for (Raw& r : held) {
        if (&r != &held[0]) {
            ASSERT_TRUE(r.open_it());
        }
        ASSERT_TRUE(r.put(frame(header(0, 0))));
        if (&r == &held[0]) {
            ASSERT_TRUE(qvtest::wait_text(d.err, "hook: holding"));
        }
    }
    Raw fourth;
    ASSERT_TRUE(fourth.open_it());
    ASSERT_TRUE(fourth.put(frame(header(0, 0))));
    const auto began = Clock::now();
    const Answer busy = fourth.read_answer();
    ASSERT_EQ(Answer::kReply, busy.kind);
    EXPECT_GE(Clock::now() - began, milliseconds(1000));  // 1.5 s scaled, from its accept
    Words want;
    want.w[0] = CAS_XDATA_MAGIC;
    want.w[1] = CAS_XDATA_VERSION;
    want.w[4] = CAS_STATUS_BUSY;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(want.w[i], busy.h.w[i]) << "word " << i;
    EXPECT_EQ(Answer::kClosed, fourth.read_answer().kind);
    write_file(kRelease, "");
    for (Raw& r : held) {
        const Answer a = r.read_answer();
        ASSERT_EQ(Answer::kReply, a.kind);
        EXPECT_EQ(CAS_STATUS_NO_SERVICE, a.h.w[4]);
    }
    stop(d);
}

// A client that connects and sends nothing holds its worker for the
// receive deadline only (10 s, scaled), then its connection is closed and
// the next request is served.
TEST_F(Hostauthd, StalledClientIsCutAtTheDeadline) {
    Proc d;
    start_daemon(d, "RQUEUESIZE = 2\nMAXTHREADS = 1\n", {"QV_TIME_SCALE=0.2"});
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    Raw idle, next;
    ASSERT_TRUE(idle.open_it());
    const auto began = Clock::now();
    ASSERT_TRUE(next.open_it());
    ASSERT_TRUE(next.put(frame(header(0, 0))));
    EXPECT_EQ(Answer::kClosed, idle.read_answer().kind);
    const auto cut = Clock::now() - began;
    EXPECT_GE(cut, milliseconds(1800));  // 2 s scaled
    const Answer a = next.read_answer();
    ASSERT_EQ(Answer::kReply, a.kind);
    EXPECT_EQ(CAS_STATUS_NO_SERVICE, a.h.w[4]);
    EXPECT_EQ(100, probe_status());
    stop(d);
}

namespace {

// A probe on a new connection, within `limit` from the connect on (a
// connect refused for a full backlog is tried again): the milliseconds to
// the answer of status 100, -1 for none in time.
long probe_ms(milliseconds limit) {
    const auto began = Clock::now();
    const auto until = began + limit;
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, CAS_SERVER_SOCKET);
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) {
            Raw r;
            r.fd = fd;
            fcntl(fd, F_SETFL, 0);
            const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
            if (!r.put(frame(header(0, 0)))) return -1;
            const Answer got = r.read_answer(std::max(left, milliseconds(1)));
            if (got.kind != Answer::kReply || got.h.w[4] != CAS_STATUS_NO_SERVICE) return -1;
            return std::chrono::duration_cast<milliseconds>(Clock::now() - began).count();
        }
        close(fd);
        if (Clock::now() >= until) return -1;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// A user's connections that send nothing, `want` of them kept open: each
// one the daemon closes or answers is opened again at once.  Writes one
// byte to `ready` once all were opened the first time, runs until `stop`
// is readable, then writes "opened busy" to `report`.
void hold_connections(size_t want, int ready, int stop, int report) {
    std::vector<int> fds;
    long opened = 0, busy = 0;
    bool told = false;
    for (;;) {
        while (fds.size() < want) {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            struct sockaddr_un a {};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, CAS_SERVER_SOCKET);
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
                close(fd);
                break;  // the backlog is full: again after the wait below
            }
            fds.push_back(fd);
            ++opened;
        }
        if (!told && fds.size() == want) {
            told = write(ready, "r", 1) == 1;
        }
        std::vector<struct pollfd> p;
        p.push_back({stop, POLLIN, 0});
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), 5) < 0 && errno != EINTR) break;
        if (p[0].revents != 0) break;
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            uint8_t b[64];
            if (recv(p[i].fd, b, sizeof b, 0) > 0) ++busy;
            close(p[i].fd);
            fds[i - 1] = -1;
        }
        std::erase(fds, -1);
    }
    const std::string text = std::to_string(opened) + " " + std::to_string(busy);
    (void)!write(report, text.data(), text.size());
}

long peak_kib(pid_t pid) {
    const std::string s = qvtest::slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

}  // namespace

// An unprivileged user holding as many connections as it can (150, none
// sending anything, each the daemon closes opened again at once) holds no
// worker: every root probe meanwhile is answered within a second, and the
// user's connections beyond its share of the queue (a quarter of 128) are
// answered busy at once.
TEST_F(Hostauthd, RootIsAnsweredWhileAUserHoldsConnections) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to change user";
    Proc d;
    start_daemon(d, "MAXTHREADS = 10\nRQUEUESIZE = 128\n");
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    int ready[2], quit[2], report[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(quit));
    ASSERT_EQ(0, pipe(report));
    const pid_t child = fork();
    if (child == 0) {
        const gid_t g = kQvtest1;
        if (setgroups(1, &g) != 0 || setgid(kQvtest1) != 0 || setuid(kQvtest1) != 0) _exit(90);
        hold_connections(150, ready[1], quit[0], report[1]);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    std::vector<long> times;
    for (int i = 0; i < 20; ++i) {
        times.push_back(probe_ms(milliseconds(5000)));
        std::this_thread::sleep_for(milliseconds(100));  // probes spread over two seconds
    }
    ASSERT_EQ(1, write(quit[1], "s", 1));
    char text[64] = {};
    ASSERT_GT(read(report[0], text, sizeof text - 1), 0);
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    long opened = 0, busy = 0;
    std::sscanf(text, "%ld %ld", &opened, &busy);
    std::vector<long> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf(
        "hostile user: %ld connections opened, %ld answered busy; root probes: p50 %ld ms, "
        "max %ld ms (-1: none in 5 s); daemon's peak resident size %ld KiB\n",
        opened, busy, sorted[sorted.size() / 2], sorted.back(), peak_kib(d.pid));
    for (long t : times) {
        EXPECT_GE(t, 0);
        EXPECT_LT(t, 1000);
    }
    EXPECT_GT(busy, 0);
    for (int* p : {ready, quit, report}) {
        close(p[0]);
        close(p[1]);
    }
    stop(d);
}

namespace {

long rss_kib(pid_t pid) {
    const std::string s = qvtest::slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

// The newest count of large allocations the hooked daemon reported.
long big_allocations(const Proc& d) {
    long n = -1;
    for (const auto& l : qvtest::read_lines(d.err))
        if (l.rfind("hook: served; big allocations ", 0) == 0) n = std::atol(l.c_str() + 30);
    return n;
}

}  // namespace

// A length word of 0xFFFFFFFF costs the daemon no allocation and no memory:
// a frame of 64 KiB (the largest allowed) is counted, the huge one is not.
TEST_F(Hostauthd, HugeLengthWordAllocatesNothing) {
#ifdef QV_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizers own malloc()";
#endif
    Proc d;
    start_daemon(d, "MAXTHREADS = 1\n", {}, qvtest::bin("hostauthd_hooked"));
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    // What the start-up allocated is the base line.
    ASSERT_TRUE(qvtest::eventually([&] { return big_allocations(d) >= 0; })) << d.stderr_text();
    const long base = big_allocations(d);
    {
        Raw r;
        ASSERT_TRUE(r.open_it());
        Words h = header(0, 0);
        h.w[8] = CAS_FRAME_MAX - 36;
        ASSERT_TRUE(r.put(frame(h, std::vector<uint8_t>(CAS_FRAME_MAX - 36, 9))));
        EXPECT_EQ(Answer::kReply, r.read_answer().kind);
    }
    ASSERT_TRUE(qvtest::eventually([&] { return big_allocations(d) == base + 1; }))
        << d.stderr_text();
    const long rss = rss_kib(d.pid);
    for (int i = 0; i < 20; ++i) {
        Raw r;
        ASSERT_TRUE(r.open_it());
        ASSERT_TRUE(r.put(frame(header(0, 0), {}, 0xFFFFFFFFll)));
        EXPECT_EQ(Answer::kClosed, r.read_answer().kind);
    }
    EXPECT_EQ(100, probe_status());
    EXPECT_EQ(base + 1, big_allocations(d)) << d.stderr_text();
    EXPECT_LT(rss_kib(d.pid) - rss, 1024) << "KiB";
    stop(d);
}

namespace {

int threads_in(const std::string& record) {
    const size_t at = record.find("threads ");
    return at == std::string::npos ? -1 : std::atoi(record.c_str() + at + 8);
}

}  // namespace

// Forty connections that wait before they send: the pool grows by at most
// one worker per dispatcher pass up to its ten, all forty are answered, and
// idle it shrinks back to one.
TEST_F(Hostauthd, PoolGrowsAndShrinks) {
    Proc d;
    start_daemon(d, "MAXTHREADS = 10\nMINTHREADS = 1\nTRACELEVELS = _SEC:Perf=7,_SEC:Errors=8\n");
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    std::vector<Raw> conns(40);
    for (Raw& r : conns) ASSERT_TRUE(r.open_it());
    ASSERT_TRUE(qvtest::eventually([] {
        const auto counts = points(trace_text(), 83);
        return !counts.empty() && threads_in(counts.back()) == 10;
    })) << trace_text();
    for (Raw& r : conns) ASSERT_TRUE(r.put(frame(header(0, 0))));
    for (Raw& r : conns) {
        const Answer a = r.read_answer();
        ASSERT_EQ(Answer::kReply, a.kind);
        EXPECT_EQ(CAS_STATUS_NO_SERVICE, a.h.w[4]);
    }
    ASSERT_TRUE(qvtest::eventually([] {
        const auto counts = points(trace_text(), 83);
        return !counts.empty() && threads_in(counts.back()) == 1;
    })) << trace_text();
    const std::string dump = trace_text();
    int added_in_pass = 0, most = 0, largest = 0;
    for (const auto& l : qvtest::lines_of(dump)) {
        if (l.find("id=0x0000002d ") != std::string::npos) added_in_pass = 0;  // a pass begins
        if (l.find("id=0x0000002f ") != std::string::npos) most = std::max(most, ++added_in_pass);
        if (l.find("id=0x00000053 ") != std::string::npos)
            largest = std::max(largest, threads_in(l));
    }
    EXPECT_EQ(1, most);
    EXPECT_EQ(10, largest);
    EXPECT_EQ(9u, points(dump, 47).size());
    stop(d);
}

// A new worker whose thread cannot be detached is cancelled and its record
// released once the thread has been joined; the pool still grows to ten.
TEST_F(Hostauthd, UndetachedWorkerIsJoinedBeforeRelease) {
    Proc d;
    start_daemon(d, "MAXTHREADS = 10\nMINTHREADS = 1\nTRACELEVELS = _SEC:Perf=7,_SEC:Errors=8\n",
                 {"QV_CASD_HOOKS=detach-fail=2"}, qvtest::bin("hostauthd_hooked"));
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    std::vector<Raw> conns(16);
    for (Raw& r : conns) ASSERT_TRUE(r.open_it());
    ASSERT_TRUE(qvtest::eventually([] {
        const std::string t = trace_text();
        const auto counts = points(t, 83);
        return t.find("cas__reap_worker_thread") != std::string::npos && !counts.empty() &&
               threads_in(counts.back()) == 10;
    })) << trace_text();
    EXPECT_NE(std::string::npos, d.stderr_text().find("hook: detach fails 2"));
    EXPECT_NE(std::string::npos, trace_text().find("cas__create_worker_thread failed: 103"));
    for (Raw& r : conns) ASSERT_TRUE(r.put(frame(header(0, 0))));
    for (Raw& r : conns) EXPECT_EQ(Answer::kReply, r.read_answer().kind);
    stop(d);
}

// A worker whose thread ends while idle is found at the dispatcher's next
// idle time-out (30 s, scaled) and given a new thread.
TEST_F(Hostauthd, DeadIdleWorkerIsReplaced) {
    Proc d;
    start_daemon(d, "MAXTHREADS = 1\nTRACELEVELS = _SEC:Perf=7,_SEC:Errors=8\n",
                 {"QV_TIME_SCALE=0.05", "QV_CASD_HOOKS=end-idle=1"},
                 qvtest::bin("hostauthd_hooked"));
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    ASSERT_TRUE(qvtest::wait_text(d.err, "hook: worker ends")) << d.stderr_text();
    ASSERT_TRUE(qvtest::eventually([] { return !points(trace_text(), 49).empty(); }))
        << trace_text();
    EXPECT_EQ(1u, points(trace_text(), 48).size());
    EXPECT_EQ(100, probe_status());
    stop(d);
}

// A second copy finds the first answering and ends with 12 without touching
// its socket nor the sockets of its clients (a client bound, about to
// connect, lost its socket, and the first daemon then refused its request);
// a socket left by a killed daemon is replaced at the next start, which also
// removes stale client sockets and keeps other files.
TEST_F(Hostauthd, SecondCopyAndStaleSockets) {
    Proc first;
    start_daemon(first, "MAXTHREADS = 2\n");
    ASSERT_TRUE(wait_ready(first)) << first.stderr_text();
    // A socket file in the client directory, as a client binds its own.
    const auto bindClient = [](const std::string& path) {
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(0, bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a)) << path;
        close(s);
    };
    const std::string live = std::string(CAS_CLIENT_SOCKET_DIR) + "/cas-live";
    bindClient(live);
    const size_t mark = syslog_mark();
    Proc second;
    start_daemon(second, "MAXTHREADS = 2\n");
    ASSERT_TRUE(second.ended());
    EXPECT_EQ(12, second.status) << second.stderr_text();
    EXPECT_TRUE(fs::exists(fs::symlink_status(live)))
        << "the first daemon's client kept its socket";
    EXPECT_TRUE(qvtest::wait_text(kSyslog, "Template ID: 82c05000:::Details File:  :::Location: "))
        << syslog_since(mark);
    EXPECT_NE(std::string::npos,
              syslog_since(mark).find(
                  "Telk QvSec Daemon Failure - ERRID_CTS_USVR_ER: bind() " CAS_SERVER_SOCKET
                  ": errno 98"))
        << syslog_since(mark);
    EXPECT_EQ(100, probe_status());

    kill(first.pid, SIGKILL);
    ASSERT_TRUE(first.ended());
    ASSERT_TRUE(socket_file_exists());
    const std::string stale = std::string(CAS_CLIENT_SOCKET_DIR) + "/cas-stale";
    const std::string regular = std::string(CAS_CLIENT_SOCKET_DIR) + "/notes.txt";
    bindClient(stale);
    write_file(regular, "kept\n");
    Proc third;
    start_daemon(third, "MAXTHREADS = 2\n");
    ASSERT_TRUE(wait_ready(third)) << third.stderr_text();
    for (const std::string& gone : {stale, live})
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
    EXPECT_TRUE(fs::exists(regular));
    stop(third);
    fs::remove(regular);
}

// SIGTERM, SIGINT and SIGUSR1 stop the daemon in order while the listener
// reads two requests that have not arrived: every thread ends within the
// ten waits of 50 ms (the process exits 0, it is not killed), connections
// are closed, the socket file is removed and the stop is recorded.
TEST_F(Hostauthd, StopSignals) {
    for (int sig : {SIGTERM, SIGINT, SIGUSR1}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(kTrace);
        Proc d;
        start_daemon(d, "MAXTHREADS = 1\nTRACELEVELS = _SEC:Info=4\n");
        ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
        const size_t reading = points(trace_text(), 57).size();
        Raw first, second;
        ASSERT_TRUE(first.open_it());
        ASSERT_TRUE(second.open_it());
        ASSERT_TRUE(qvtest::eventually([&] {
            return points(trace_text(), 57).size() == reading + 2;
        })) << trace_text();
        const size_t mark = syslog_mark();
        kill(d.pid, sig);
        ASSERT_TRUE(d.ended());
        EXPECT_EQ(0, d.status) << d.stderr_text();
        EXPECT_EQ(Answer::kClosed, first.read_answer().kind);
        EXPECT_EQ(Answer::kClosed, second.read_answer().kind);
        EXPECT_FALSE(socket_file_exists());
        EXPECT_TRUE(qvtest::wait_text(kSyslog, "Template ID: cffb2385", milliseconds(10000)))
            << syslog_since(mark);
    }
}

// The handlers run once: a second SIGTERM during the stop, and SIGSEGV or
// SIGTRAP at any time, end the process with the signal's default action.
TEST_F(Hostauthd, FatalSignals) {
    {
        Proc d;
        start_daemon(d, "MAXTHREADS = 1\n", {"QV_CASD_HOOKS=stop-delay=60000"},
                     qvtest::bin("hostauthd_hooked"));
        ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
        kill(d.pid, SIGTERM);
        ASSERT_TRUE(qvtest::wait_text(d.err, "hook: stopping"));
        kill(d.pid, SIGTERM);
        ASSERT_TRUE(d.ended());
        EXPECT_EQ(128 + SIGTERM, d.status);
    }
    for (int sig : {SIGSEGV, SIGTRAP}) {
        SCOPED_TRACE(strsignal(sig));
        Proc d;
        start_daemon(d, "MAXTHREADS = 1\n");
        ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
        kill(d.pid, sig);
        ASSERT_TRUE(d.ended());
        EXPECT_EQ(128 + sig, d.status);
        const std::string said = "hostauthd: signal " + std::to_string(sig) + " received\n";
        EXPECT_EQ(said, d.stderr_text());
    }
}

// ---- host key files and the trusted host list at start ----------------------------

namespace {

const std::string kPriv = "/var/qv/cfg/qv_has.qkf";
const std::string kPub = "/var/qv/cfg/qv_has.pkf";
const std::string kThl = "/var/qv/cfg/qv_has.thl";
const std::string kPlain = "MAXTHREADS = 4\n";

void clear_host_files() {
    for (const std::string& f : {kPriv, kPub, kThl, kPriv + ".tmp", kPub + ".tmp", kThl + ".cir"})
        fs::remove(f);
}

std::vector<uint8_t> bytes_of(const std::string& path) { return qvtest::slurp_bytes(path); }

// The local names and addresses the list must hold: every up IPv4
// interface's address and, where the resolver has one, its name; of the
// loopback addresses (the sandbox has several) only the last one counts.
std::vector<std::string> local_ipv4_identities() {
    std::vector<std::string> out, loop;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return out;
    for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        char text[64], name[1025];
        getnameinfo(i->ifa_addr, sizeof(sockaddr_in), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST);
        std::vector<std::string> these{text};
        if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in), name, sizeof name, nullptr, 0,
                        NI_NAMEREQD) == 0)
            these.push_back(name);
        if (i->ifa_flags & IFF_LOOPBACK)
            loop = these;
        else
            out.insert(out.end(), these.begin(), these.end());
    }
    freeifaddrs(all);
    out.insert(out.end(), loop.begin(), loop.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The active records of the list as (name, token bytes), sorted by name.
std::vector<std::pair<std::string, std::vector<uint8_t>>> list_records() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    sec_thlist_t l = nullptr;
    if (sec_get_thl_list(&l) != 0) return out;
    for (sec_thlist_t n = l; n != nullptr; n = n->stl_next) {
        auto* p = static_cast<const uint8_t*>(n->stl_id.value);
        out.emplace_back(n->stl_hostname, std::vector<uint8_t>(p, p + n->stl_id.length));
    }
    sec_release_thl_list(l);
    return out;
}

std::vector<uint8_t> local_public_token() {
    sec_buffer_t t = nullptr;
    if (sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &t) != 0) return {};
    auto* p = static_cast<const uint8_t*>(t->value);
    std::vector<uint8_t> b(p, p + t->length);
    sec_release_host_token(&t);
    return b;
}

// A token whose key is `hex`.
std::vector<uint8_t> token_bytes(const char* hex) {
    sec_buffer_t t = nullptr;
    EXPECT_EQ(0, sec_set_host_token(hex, SEC_HOSTID_RSA512, &t));
    auto* p = static_cast<const uint8_t*>(t->value);
    std::vector<uint8_t> b(p, p + t->length);
    sec_release_host_token(&t);
    return b;
}
void store(const std::string& host, const char* hex) {
    sec_buffer_t t = nullptr;
    ASSERT_EQ(0, sec_set_host_token(hex, SEC_HOSTID_RSA512, &t));
    ASSERT_EQ(0, sec_store_host_token(host.c_str(), t));
    sec_release_host_token(&t);
}

// The key pair on disk works together: a framed block through the private
// key and back through the public key is what it was.
bool key_pair_matches() {
    sec_buffer_t priv = nullptr, pub = nullptr;
    if (sec_get_localhost_token(SEC_LOCALHOST_PRIVATE, &priv) != 0) return false;
    if (sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &pub) != 0) return false;
    const auto* pk = static_cast<const uint8_t*>(pub->value) + 8;
    const size_t m = ((size_t(pk[1]) << 8 | pk[2]) + 7) / 8;
    std::vector<uint8_t> block(m, 0x5A), orig;
    block[0] = 0;
    block[m - 1] = 0xFF;
    orig = block;
    const bool ok =
        Kryl_rsa(static_cast<const uint8_t*>(priv->value) + 8, block.data()) == int(m) &&
        block != orig && Kryl_rsa(pk, block.data()) == int(m) && block == orig;
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
    return ok;
}

}  // namespace

// An empty configuration directory: a key pair and a list naming the local
// host under each of its IPv4 names and addresses with the new public key.
TEST_F(Hostauthd, FreshStartCreatesKeysAndList) {
    clear_host_files();
    Proc d;
    start_daemon(d, kPlain);
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    EXPECT_EQ(0400, mode_of(kPriv));
    EXPECT_EQ(0444, mode_of(kPub));
    EXPECT_EQ(0444, mode_of(kThl));
    EXPECT_FALSE(fs::exists(kThl + ".cir"));
    EXPECT_FALSE(fs::exists(kPub + ".tmp"));
    EXPECT_TRUE(key_pair_matches());
    const auto token = local_public_token();
    ASSERT_FALSE(token.empty());
    std::vector<std::string> names;
    for (const auto& [name, t] : list_records()) {
        names.push_back(name);
        EXPECT_EQ(t, token) << name;
    }
    EXPECT_EQ(names, local_ipv4_identities());
    stop(d);
}

TEST_F(Hostauthd, KeyFileRecoveryTable) {
    enum Setup { Interrupted, PublicOnly, BothOddModes, SshPrivateMissing, Rsa512, ReadOnly, Full };
    struct Case {
        const char* what;
        Setup setup;
        std::string config;
        int status;  // -1: the daemon starts
        std::string template_id, message;
    };
    const Case cases[] = {
        {"private key and a temporary public key", Interrupted, "", -1, "", ""},
        {"public key without private key", PublicOnly, "", 5, "579093ba", "2651-122"},
        {"both present, other modes", BothOddModes, "", -1, "", ""},
        {"secured-shell keys without the private key", SshPrivateMissing,
         "HBA_USING_SSH_KEYS = TRUE\n", 5, "579093ba", "2651-110"},
        {"512-bit keys", Rsa512, "HBA_KEYGEN_METHOD = RSA512\n", -1, "82c05000", ""},
        {"read-only configuration directory", ReadOnly, "", 5, "90c248ec", "2651-116"},
        {"full file system", Full, "", 5, "cccbc792", "2651-114"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_host_files();
        std::vector<uint8_t> planted_priv, planted_pub;
        if (c.setup == Interrupted || c.setup == PublicOnly || c.setup == BothOddModes) {
            // A real pair from a first start, then the case's damage.
            Proc first;
            start_daemon(first, kPlain);
            ASSERT_TRUE(wait_ready(first)) << first.stderr_text();
            stop(first);
            planted_priv = bytes_of(kPriv);
            planted_pub = bytes_of(kPub);
            if (c.setup == Interrupted) fs::rename(kPub, kPub + ".tmp");
            if (c.setup == PublicOnly) fs::remove(kPriv);
            if (c.setup == BothOddModes) {
                chmod(kPriv.c_str(), 0600);
                chmod(kPub.c_str(), 0644);
            }
        }
        if (c.setup == ReadOnly) sh("mount -t tmpfs -o ro,size=64k tmpfs /var/qv/cfg");
        if (c.setup == Full)
            sh("mount -t tmpfs -o size=16k tmpfs /var/qv/cfg && "
               "(dd if=/dev/zero of=/var/qv/cfg/fill bs=4k count=64 2>/dev/null; true)");
        const size_t mark = syslog_mark();
        Proc d;
        start_daemon(d, kPlain + c.config);
        if (c.status < 0) {
            ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
            stop(d);
        } else {
            ASSERT_TRUE(d.ended());
            EXPECT_EQ(c.status, d.status);
            EXPECT_NE(std::string::npos, d.stderr_text().find(c.message)) << d.stderr_text();
        }
        if (!c.template_id.empty()) {
            EXPECT_TRUE(qvtest::eventually([&] {
                return syslog_since(mark).find("Template ID: " + c.template_id) !=
                       std::string::npos;
            })) << syslog_since(mark);
        }
        switch (c.setup) {
            case Interrupted:
                EXPECT_FALSE(fs::exists(kPub + ".tmp"));
                EXPECT_NE(planted_priv, bytes_of(kPriv));
                EXPECT_TRUE(key_pair_matches());
                break;
            case BothOddModes:
                EXPECT_EQ(planted_priv, bytes_of(kPriv));
                EXPECT_EQ(planted_pub, bytes_of(kPub));
                EXPECT_EQ(0600, mode_of(kPriv));
                break;
            case SshPrivateMissing:
                EXPECT_FALSE(fs::exists(kThl));
                break;
            case Rsa512: {
                const auto t = local_public_token();
                ASSERT_GE(t.size(), 11u);
                EXPECT_EQ(512, t[9] << 8 | t[10]);  // the blob's modulus bits
                EXPECT_NE(std::string::npos, syslog_since(mark).find("weak 512-bit"));
                break;
            }
            case ReadOnly:
            case Full:
                sh("umount /var/qv/cfg");
                break;
            default:
                break;
        }
    }
    clear_host_files();
}

TEST_F(Hostauthd, TrustedHostListSetUp) {
    clear_host_files();
    {
        Proc first;
        start_daemon(first, kPlain);
        ASSERT_TRUE(wait_ready(first)) << first.stderr_text();
        stop(first);
    }
    const auto token = local_public_token();
    const auto locals = local_ipv4_identities();
    ASSERT_FALSE(locals.empty());

    // A recovery marker: the local entries are recorded again, another
    // host's record stays, the marker goes.
    fs::remove(kThl);
    { std::ofstream(kThl).flush(); }
    chmod(kThl.c_str(), 0444);
    store("farhost", "0a0b");
    store(locals[0], "0c0d");  // a stale key of a local name
    { std::ofstream(kThl + ".cir").flush(); }
    {
        Proc d;
        start_daemon(d, kPlain);
        ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
        stop(d);
    }
    EXPECT_FALSE(fs::exists(kThl + ".cir"));
    std::map<std::string, std::vector<uint8_t>> records;
    for (auto& [n, t] : list_records()) records[n] = t;
    EXPECT_EQ(records["farhost"], token_bytes("0a0b"));
    for (const std::string& n : locals) EXPECT_EQ(records[n], token) << n;

    // A local name whose listed key is another key: recorded, and the
    // daemon still starts.
    std::string named;
    for (const std::string& n : locals)
        if (n.find_first_not_of("0123456789.") != std::string::npos) named = n;
    ASSERT_FALSE(named.empty()) << "no local interface has a name";
    store(named, "0e0f");
    const size_t mark = syslog_mark();
    Proc d;
    start_daemon(d, kPlain);
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    EXPECT_TRUE(qvtest::eventually([&] {
        return syslog_since(mark).find("Template ID: 514cf318") != std::string::npos;
    })) << syslog_since(mark);
    stop(d);
    clear_host_files();
}

// A creation killed between its two renames leaves the private key and the
// temporary public key; the next start makes a whole new pair.
TEST_F(Hostauthd, KeyCreationKilledBetweenRenames) {
    clear_host_files();
    Proc cut;
    start_daemon(cut, kPlain, {"QV_CASD_HOOKS=key-renames"}, qvtest::bin("hostauthd_hooked"));
    ASSERT_TRUE(qvtest::eventually([&] {
        return cut.stderr_text().find("between the key renames") != std::string::npos ||
               cut.ended(milliseconds(0));
    }));
    ASSERT_GT(cut.pid, 0) << cut.stderr_text();
    kill(cut.pid, SIGKILL);
    ASSERT_TRUE(cut.ended());
    EXPECT_TRUE(fs::exists(kPriv));
    EXPECT_TRUE(fs::exists(kPub + ".tmp"));
    EXPECT_FALSE(fs::exists(kPub));
    Proc d;
    start_daemon(d, kPlain);
    ASSERT_TRUE(wait_ready(d)) << d.stderr_text();
    stop(d);
    EXPECT_FALSE(fs::exists(kPub + ".tmp"));
    EXPECT_TRUE(key_pair_matches());
    clear_host_files();
}
