// authlink and authstarter end to end, in the sandbox: the daemon runs as
// the subsystem "qvcas" of the real subsystem controller, clients call the
// library as root and as qvtest1, and the starter is the built program at
// its fixed path (behind a wrapper that counts its runs).  Every exchange
// that needs a real answer runs against hostauthd; the starter tests run
// twice, against hostauthd and against the stand-in casstubd, which commits
// the faults the real daemon never does (cut and oversized frames, a busy
// or slow daemon, probes answered 0).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cas/authlink.h"
#include "cas/cas_internal.h"  // the catalogue's indexes and the fixed paths
#include "msgguard/msgguard_has.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "subsysctl/srcctl.h"
#include "subsysctl/srcobj.h"

// ---- allocations of frame size or more --------------------------------------------
//
// malloc() of this program counts, while a test watches, the requests of
// CAS_FRAME_MAX bytes or more: a length word the client refuses must not
// cost it an allocation.  The sanitizers own malloc() in their builds.
namespace {
std::atomic<bool> g_count_big{false};
std::atomic<int> g_big_allocations{0};
}  // namespace

#ifndef QV_SANITIZER_BUILD
extern "C" void* __libc_malloc(size_t);
extern "C" void* malloc(size_t n) {
    if (n >= CAS_FRAME_MAX && g_count_big.load(std::memory_order_relaxed))
        g_big_allocations.fetch_add(1);
    return __libc_malloc(n);
}
#endif

namespace {

namespace fs = std::filesystem;

const std::string kStubLog = "/var/qv/IW/run/qvcas/casstubd.log";
const std::string kControl = "/var/qv/IW/run/qvcas/casstubd.ctl";
const std::string kRuns = "/var/qv/starter.runs";
const std::string kStarterOut = "/var/qv/starter.out";
const std::string kStarterFds = "/var/qv/starter.fds";
const std::string kRealStarter = "/usr/sbin/telk/bin/authstarter.real";
const std::string kDaemon = "/usr/sbin/telk/bin/hostauthd";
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

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t starter_runs() { return count_of(qvtest::slurp(kRuns), "run"); }

std::vector<std::string> client_sockets() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(CAS_CLIENT_SOCKET_DIR))
        out.push_back(e.path().string());
    return out;
}

// The starter at its fixed path: a wrapper that notes each run, keeps the
// real program's verbose output and has it load the build's libraries from
// copies beside it (the build tree may be closed to qvtest1).
void install_starter() {
    sh("mkdir -p /usr/sbin/telk/bin /usr/sbin/telk/lib && chmod 0755 /usr/sbin/telk "
       "/usr/sbin/telk/bin /usr/sbin/telk/lib");
    fs::copy_file(qvtest::bin("authstarter"), kRealStarter, fs::copy_options::overwrite_existing);
    const auto deps = qvtest::run({"ldd", qvtest::bin("authstarter")}).out;
    std::regex lib(R"((/\S+\.so[.0-9]*))");
    for (std::sregex_iterator m(deps.begin(), deps.end(), lib), end; m != end; ++m) {
        const fs::path path = fs::weakly_canonical(std::string((*m)[1]));
        if (path.parent_path() == fs::weakly_canonical(QV_LIB_DIR))
            fs::copy_file(path, "/usr/sbin/telk/lib/" + path.filename().string(),
                          fs::copy_options::overwrite_existing);
    }
    sh("chmod 0755 /usr/sbin/telk/lib/* " + kRealStarter);
    write_file(CAS_STARTER, "#!/bin/sh\necho run >> " + kRuns + "\nls -l /proc/$$/fd > " +
                                kStarterFds + " 2>&1\nLD_LIBRARY_PATH=/usr/sbin/telk/lib exec " +
                                kRealStarter + " -v >> " + kStarterOut + " 2>&1\n");
    sh(std::string("chmod 0755 ") + CAS_STARTER);
}

void reset_runs() {
    write_file(kRuns, "");
    write_file(kStarterOut, "");
    sh("chmod 0666 " + kRuns + " " + kStarterOut);
}

bool server_answers() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, CAS_SERVER_SOCKET);
    const bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool listed_as(const char* state) {
    return qvtest::shell(qvtest::bin("subsysls") + " -s qvcas").out.find(state) !=
           std::string::npos;
}

void stop_qvcas();

// A new definition of "qvcas", stopped: the running instance of the old one
// goes first, or the controller would still count it.
void define_qvcas(const std::string& program) {
    stop_qvcas();
    delssys("qvcas");
    sh(qvtest::bin("subsysadd") + " -s qvcas -u 0 -o /var/qv/casstubd.out -e /var/qv/casstubd.out" +
       " -i /dev/null -S -n 15 -f 9 -O -p " + program);
}

void stop_qvcas() {
    if (listed_as("active")) qvtest::shell(qvtest::bin("subsyshalt") + " -s qvcas");
    ASSERT_TRUE(qvtest::eventually(
        [] { return !listed_as("active") && !listed_as("stopping") && !server_answers(); }));
}

void start_qvcas() {
    if (listed_as("active") && server_answers()) return;
    sh(qvtest::bin("subsysstart") + " -s qvcas");
    ASSERT_TRUE(qvtest::eventually(server_answers)) << qvtest::slurp("/var/qv/casstubd.out");
}

void control(const std::string& text) {
    write_file(kControl, text);
    sh("chmod 0644 " + kControl);
}

// What one exchange gave: its code and message, the reply's header status,
// and the HBA reply in its payload when there is one.
struct Result {
    int rc = -1;
    int msg = -1;
    std::string text;
    uint32_t status = 0;
    std::vector<uint8_t> payload;
};

cas_xdata_t message(uint32_t service, uint32_t request, const std::vector<uint8_t>& payload) {
    cas_xdata_t m{};
    m.magic = CAS_XDATA_MAGIC;
    m.version = CAS_XDATA_VERSION;
    m.service = service;
    m.request = request;
    m.length = static_cast<uint32_t>(payload.size());
    m.data = const_cast<uint8_t*>(payload.data());
    return m;
}

// The target whose credentials the daemon gives a key: any for the
// stand-in; for hostauthd root at the local host.  The daemon knows the
// local host by its interfaces' addresses, one each: the sandbox's loopback
// is known by 127.0.0.3, named "qvconsole3" in the sandbox's hosts file.
// The credentials name their host by the canonical name of the sandbox's
// own name ("localhost").  The test adds both names to the trusted host
// list with the local host's key, as a site's set-up would.  One daemon
// stands for one host only.
std::string g_service = "qvrmc", g_target = "qvremote";
std::string g_source = "qvconsole";

std::vector<uint8_t> encoded_request(const char* service, const char* host,
                                     const std::vector<uint8_t>& data = {}) {
    hba_request_t r{};
    r.magic = HBA_REQUEST_MAGIC;
    r.version = 1;
    r.target_service = const_cast<char*>(service);
    r.target_host = const_cast<char*>(host);
    r.data_length = static_cast<uint32_t>(data.size());
    r.data = const_cast<uint8_t*>(data.data());
    sec_buffer_desc b{0, nullptr};
    EXPECT_EQ(0, hba_marshal_request(&r, &b));
    std::vector<uint8_t> out(static_cast<uint8_t*>(b.value),
                             static_cast<uint8_t*>(b.value) + b.length);
    std::free(b.value);
    return out;
}

Result exchange(bool bind, const cas_xdata_t& request) {
    cas_xdata_t reply{};
    Result r;
    r.rc =
        bind ? cas_send_request_uds_bind(&request, &reply) : cas_send_request_uds(&request, &reply);
    if (r.rc != 0) {
        cu_error_t* e = nullptr;
        cu_get_error_1(&e);
        char* t = nullptr;
        if (e != nullptr) {
            r.msg = e->cu_msg_num;
            if (cu_get_errmsg_1(e, &t) == 0) r.text = t;
        }
        cu_rel_errmsg_1(t);
        cu_rel_error_1(e);
    }
    r.status = reply.status;
    r.payload.assign(reply.data, reply.data + reply.length);
    cas__release_xdata(&reply);
    return r;
}

Result acquire(bool bind = true) {
    const auto payload = encoded_request(g_service.c_str(), g_target.c_str());
    return exchange(bind, message(CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE, payload));
}

// The same exchange made by a child running as `uid`; the result comes back
// through a pipe.
Result exchange_as(uid_t uid, const std::function<Result()>& call) {
    int p[2];
    EXPECT_EQ(0, pipe(p));
    const pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(3);
        const Result r = call();
        std::string out = std::to_string(r.rc) + "\n" + std::to_string(r.msg) + "\n" +
                          std::to_string(r.status) + "\n" + std::to_string(r.payload.size()) + "\n";
        out.append(r.payload.begin(), r.payload.end());
        out += r.text;
        (void)!write(p[1], out.data(), out.size());
        _exit(0);
    }
    close(p[1]);
    std::string in;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = -1;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    Result r;
    size_t at = 0;
    auto field = [&] {
        const size_t nl = in.find('\n', at);
        const std::string f = in.substr(at, nl - at);
        at = nl == std::string::npos ? in.size() : nl + 1;
        return f.empty() ? -1L : std::stol(f);
    };
    r.rc = static_cast<int>(field());
    r.msg = static_cast<int>(field());
    r.status = static_cast<uint32_t>(field());
    const size_t n = static_cast<size_t>(field());
    r.payload.assign(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
    r.text = in.substr(at + n);
    return r;
}

// The HBA reply of a result (decoded, owned by the caller).
struct Reply {
    hba_reply_t r{};
    int rc = -1;
    explicit Reply(const Result& x) {
        sec_buffer_desc b{static_cast<int32_t>(x.payload.size()),
                          const_cast<uint8_t*>(x.payload.data())};
        rc = hba_unmarshal_reply(&b, &r);
    }
    ~Reply() { hba_release_reply(&r); }
    std::vector<uint8_t> creds() const { return {r.creds, r.creds + r.creds_length}; }
};

bool odd_parity(const uint8_t* key) {
    for (int i = 0; i < 8; ++i)
        if (__builtin_popcount(key[i]) % 2 == 0) return false;
    return true;
}

// One run of the built starter from its build path, as root.
qvtest::RunResult starter(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{qvtest::bin("authstarter")};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::run(argv, env);
}

// The preload of `lib` into `program`, with the sanitizer runtime first
// when the build has one.
std::string preload(const std::string& program, const std::string& lib) {
    std::string preload = std::string(QV_LIB_DIR) + "/" + lib;
#ifdef QV_SANITIZER_BUILD
    const auto deps = qvtest::run({"ldd", program}).out;
    std::smatch m;
    if (std::regex_search(deps, m, std::regex(R"((/\S*lib[at]san\.so[.0-9]*))")))
        preload = std::string(m[1]) + ":" + preload;
#else
    (void)program;
#endif
    return "LD_PRELOAD=" + preload;
}

// The preload that forges the controller's status answers.
std::string shim_preload() { return preload(qvtest::bin("authstarter"), "libcas_srcshim.so"); }

size_t probes_logged() { return count_of(qvtest::slurp(kStubLog), " probe"); }

class Authlink : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The client's 60 s limits become 6 s.
        setenv("QV_TIME_SCALE", "0.1", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        master_ = qvtest::start_controller();
        ASSERT_GT(master_, 0);
        // The roots the daemon expects, and the directories it makes on its
        // first start (the client binds in one of them before it connects).
        sh("mkdir -p /var/qv/IW/soc /var/qv/IW/run && mkdir -p -m 0755 /var/qv/IW/soc/qvcas "
           "/var/qv/IW/soc/qvcas/server && mkdir -p -m 01777 /var/qv/IW/soc/qvcas/client && "
           "chmod 01777 /var/qv/IW/soc/qvcas/client");
        install_starter();
    }
    static void TearDownTestSuite() {
        stop_qvcas();
        qvtest::stop_controller(master_);
    }
    void SetUp() override {
        reset_runs();
        if (fs::exists(CAS_RUN_DIR)) control("");
    }
    static pid_t master_;
};
pid_t Authlink::master_ = -1;

// The exchanges with hostauthd (the program is casstubd in the twinned
// tests below).
class AuthlinkDaemon : public Authlink {
  protected:
    bool stub() const { return program_ == "casstubd"; }
    // "qvcas" defined with the daemon (and started when `start`); for
    // hostauthd the target becomes root at the local host's own name.
    // `slow` has each of hostauthd's name lookups take that long, so that
    // exchanges overlap.
    void daemon(bool start, int slow_ms = 0) {
        if (stub()) {
            define_qvcas(qvtest::bin("casstubd"));
        } else {
            // At its fixed path (the daemon's exclusive lock is keyed on
            // it), with the configuration file delivered beside it.
            fs::copy_file(qvtest::bin("hostauthd"), kDaemon + ".new",
                          fs::copy_options::overwrite_existing);
            fs::rename(kDaemon + ".new", kDaemon);  // one may still run
            fs::create_directories("/var/qv/cfg");
            fs::copy_file(QV_SOURCE_DIR "/security/CAS/hostauthd/hostauthd.cfg",
                          "/var/qv/cfg/hostauthd.cfg", fs::copy_options::overwrite_existing);
            if (slow_ms > 0) {
                const std::string wrapper = "/var/qv/hostauthd.slow";
                write_file(wrapper, "#!/bin/sh\nexport " +
                                        preload(kDaemon, "libhbaauth_delay_shim.so") +
                                        " HBAAUTH_DELAY_MS=" + std::to_string(slow_ms) + "\nexec " +
                                        kDaemon + " \"$@\"\n");
                sh("chmod 0755 " + wrapper);
                define_qvcas(wrapper);
            } else {
                define_qvcas(kDaemon);
            }
        }
        g_service = "qvrmc";
        g_target = "qvremote";
        g_source = "qvconsole";
        if (!start) return;
        start_qvcas();
        if (stub()) return;
        const Result r = acquire();
        ASSERT_EQ(0, r.rc) << r.text;
        Reply got(r);
        ASSERT_EQ(0, got.rc);
        const std::vector<uint8_t> c = got.creds();
        const sec_buffer_desc b{static_cast<int32_t>(c.size()), const_cast<uint8_t*>(c.data())};
        hba_creds_t creds{};
        ASSERT_EQ(0, hba_unmarshal_creds(&b, &creds));
        ASSERT_NE(nullptr, creds.source);
        g_source = creds.source;
        hba_release_creds(&creds);
        g_service = "root";
        g_target = "qvconsole3";
        trust_again();
    }
    // The credentials' host is not trusted any more.
    void distrust() { ASSERT_EQ(0, sec_delete_host_token(g_source.c_str())); }
    // The local host trusted under both names.
    void trust_again() {
        sec_buffer_t token = nullptr;
        ASSERT_EQ(0, sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &token));
        for (const std::string& name : {g_source, g_target})
            EXPECT_EQ(0, sec_store_host_token(name.c_str(), token));
        sec_release_host_token(&token);
    }
    std::string program_ = "hostauthd";
};

// The twinned tests: the daemon's program is the parameter.
class AuthlinkTwin : public AuthlinkDaemon, public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        AuthlinkDaemon::SetUp();
        program_ = GetParam();
    }
};

}  // namespace

// A controller that knows no "qvcas": the starter ends with 41 (index 66)
// instead of claiming success, and the client gets 41 with 2651-026.
TEST_F(Authlink, NoSubsystemEntryIsAFailure) {
    delssys("qvcas");
    auto run = starter({"-v"});
    EXPECT_EQ(41, run.status) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("An error occurred when attempting to acquire status of SRC system "
                           "qvcas."))
        << run.out;
    const Result r = acquire();
    EXPECT_EQ(CAS_E_START, r.rc);
    EXPECT_EQ(CAS_M_2651_026, r.msg) << r.text;
    EXPECT_EQ(1u, starter_runs());
}

// The starter gets none of the client's descriptors but the standard
// three: it may run for minutes, and a descriptor the client has closed
// stays open in it.
TEST_F(Authlink, StarterHoldsNoDescriptorOfTheClient) {
    delssys("qvcas");
    const int kept = open("/var/qv/starter.marker", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(kept, 3);
    const Result r = acquire();
    close(kept);
    EXPECT_EQ(CAS_E_START, r.rc) << r.text;
    EXPECT_EQ(1u, starter_runs());
    const std::string fds = qvtest::slurp(kStarterFds);
    EXPECT_NE(std::string::npos, fds.find(" 2 -> ")) << fds;
    EXPECT_EQ(std::string::npos, fds.find("starter.marker")) << fds;
}

// "qvcas" defined but stopped: the first connection fails, the starter runs
// once, starts the daemon, waits until it answers, and the exchange goes
// through.
TEST_P(AuthlinkTwin, StoppedDaemonIsStartedOnce) {
    daemon(false);
    const Result r = acquire();
    ASSERT_EQ(0, r.rc) << r.text << qvtest::slurp("/var/qv/casstubd.out");
    EXPECT_EQ(CAS_STATUS_DONE, r.status);
    EXPECT_EQ(1u, starter_runs());
    const std::string out = qvtest::slurp(kStarterOut);
    EXPECT_NE(std::string::npos, out.find("SRC system qvcas is inactive or inoperative.")) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex(R"(SRC system qvcas was started successfully \(pid = (\d+)\)\.)")))
        << out;
    if (stub()) {
        EXPECT_NE(std::string::npos, qvtest::slurp(kStubLog).find("ready pid=" + m[1].str()));
    }
    EXPECT_NE(std::string::npos, out.find("SRC system qvcas is ready to receive requests.")) << out;
}

// A subsystem whose program is missing cannot be started: 41 and 2651-026,
// and the starter ran once only.
TEST_F(Authlink, FailingStartIsReported) {
    define_qvcas("/var/qv/no-such-casstubd");
    const Result r = acquire();
    EXPECT_EQ(CAS_E_START, r.rc);
    EXPECT_EQ(CAS_M_2651_026, r.msg) << r.text;
    EXPECT_EQ(1u, starter_runs());
    EXPECT_NE(std::string::npos,
              qvtest::slurp(kStarterOut).find("SRC system qvcas could not be started"))
        << qvtest::slurp(kStarterOut);
}

// The controller starts subsystems for user 0 or group 0 only: another
// user's client cannot start the daemon and gets 41 with 2651-026.
TEST_P(AuthlinkTwin, OtherUserCannotStartTheDaemon) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to change user";
    daemon(false);
    const Result r = exchange_as(kQvtest1, [] { return acquire(); });
    EXPECT_EQ(CAS_E_START, r.rc);
    EXPECT_EQ(CAS_M_2651_026, r.msg) << r.text;
    EXPECT_EQ(1u, starter_runs());
    // The starter itself ran, as qvtest1, and the controller refused it.
    EXPECT_NE(std::string::npos,
              qvtest::slurp(kStarterOut)
                  .find("An error occurred when attempting to acquire status of SRC system qvcas."))
        << qvtest::slurp(kStarterOut);
    EXPECT_TRUE(listed_as("inoperative"));
}

// qvtest1 asks for credentials for the target: the daemon names the user
// by the socket's credentials, the reply carries a DES key and
// credentials, and nothing is left in the client directory.  The
// credentials then authenticate (also mutually); from an untrusted host
// they are refused with 16 and 2651-134.
TEST_F(AuthlinkDaemon, CredentialsEndToEnd) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to change user";
    daemon(true);
    const Result r = exchange_as(kQvtest1, [] { return acquire(); });
    ASSERT_EQ(0, r.rc) << r.text;
    Reply got(r);
    ASSERT_EQ(0, got.rc);
    EXPECT_EQ(0u, got.r.result);
    EXPECT_EQ(CAS_KEY_TYPE_DES_MD5, got.r.key.type);
    ASSERT_EQ(8u, got.r.key.length);
    EXPECT_TRUE(odd_parity(got.r.key.value));
    ASSERT_GT(got.r.creds_length, 0u);
    EXPECT_TRUE(client_sockets().empty());

    for (uint32_t request : {CAS_REQUEST_HBA_AUTH, CAS_REQUEST_HBA_ACQAUTH}) {
        SCOPED_TRACE(request);
        // hostauthd takes each credential once (9 for a replay): 'acqa'
        // gets its own.
        std::vector<uint8_t> creds = got.creds();
        if (request == CAS_REQUEST_HBA_ACQAUTH) {
            const Result replay = exchange(
                true,
                message(CAS_SERVICE_HBA, request, encoded_request("qvrmc", "qvremote", creds)));
            ASSERT_EQ(0, replay.rc) << replay.text;
            EXPECT_EQ(9u, Reply(replay).r.result);
            const Result again = exchange_as(kQvtest1, [] { return acquire(); });
            ASSERT_EQ(0, again.rc) << again.text;
            Reply fresh(again);
            ASSERT_EQ(0, fresh.rc);
            creds = fresh.creds();
            ASSERT_EQ(8u, fresh.r.key.length);
            std::memcpy(got.r.key.value, fresh.r.key.value, 8);
        }
        const auto payload = encoded_request("qvrmc", "qvremote", creds);
        const Result a = exchange(true, message(CAS_SERVICE_HBA, request, payload));
        ASSERT_EQ(0, a.rc) << a.text;
        Reply ok(a);
        ASSERT_EQ(0, ok.rc);
        ASSERT_EQ(0u, ok.r.result);
        EXPECT_EQ("qvtest1@" + g_source, reinterpret_cast<char*>(ok.r.identity));
        ASSERT_EQ(8u, ok.r.key.length);
        EXPECT_EQ(0, std::memcmp(ok.r.key.value, got.r.key.value, 8));
        EXPECT_EQ(request == CAS_REQUEST_HBA_ACQAUTH, ok.r.creds_length > 0);
    }
    const Result last = exchange_as(kQvtest1, [] { return acquire(); });
    ASSERT_EQ(0, last.rc) << last.text;
    Reply fresh(last);
    distrust();
    const auto payload = encoded_request("qvrmc", "qvremote", fresh.creds());
    const Result u = exchange(true, message(CAS_SERVICE_HBA, CAS_REQUEST_HBA_AUTH, payload));
    ASSERT_EQ(0, u.rc) << u.text;
    Reply refused(u);
    ASSERT_EQ(0, refused.rc);
    EXPECT_EQ(16u, refused.r.result);
    ASSERT_NE(nullptr, refused.r.error);
    EXPECT_EQ(CAS_M_2651_134, refused.r.error->cu_msg_num);
    EXPECT_STREQ("qvcas.cat", refused.r.error->cu_msg_cat);
    EXPECT_EQ(0u, refused.r.key.length);
    trust_again();
}

// Two threads exchanging at the same moment bind different names, each a
// socket of the caller's alone in the client directory; the unbound
// exchange reaches the daemon without one, and hostauthd, which names the
// user by the bound socket, refuses it.  hostauthd's name lookups are made
// slow (a preloaded shim), so both connections are open at once.
TEST_F(AuthlinkDaemon, ConcurrentExchangesUseTheirOwnNames) {
    daemon(true, 400);
    ASSERT_TRUE(client_sockets().empty());
    Result results[2];
    std::vector<std::string> seen;
    auto bound_now = [&](size_t n) {
        return qvtest::eventually([&] {
            seen = client_sockets();
            return seen.size() >= n;
        });
    };
    std::thread a([&] { results[0] = acquire(); });
    EXPECT_TRUE(bound_now(1));
    std::thread b([&] { results[1] = acquire(); });
    const bool both = bound_now(2);
    std::vector<std::string> modes;
    for (const std::string& path : seen) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        char m[32];
        std::snprintf(m, sizeof m, "%o uid=%u", static_cast<unsigned>(st.st_mode & 07777),
                      static_cast<unsigned>(st.st_uid));
        modes.push_back(m);
    }
    a.join();
    b.join();
    EXPECT_TRUE(both) << "the two exchanges were never open at once";
    ASSERT_EQ(2u, seen.size());
    EXPECT_NE(seen[0], seen[1]);
    for (const std::string& m : modes) EXPECT_EQ("600 uid=0", m);
    for (const Result& r : results) {
        ASSERT_EQ(0, r.rc) << r.text;
        Reply got(r);
        ASSERT_EQ(0, got.rc);
        EXPECT_EQ(0u, got.r.result);
        EXPECT_EQ(8u, got.r.key.length);
    }
    const Result unbound = acquire(false);
    ASSERT_EQ(0, unbound.rc) << unbound.text;
    Reply refused(unbound);
    ASSERT_EQ(0, refused.rc);
    EXPECT_NE(0u, refused.r.result);
    EXPECT_EQ(0u, refused.r.key.length);
    EXPECT_EQ(0u, refused.r.creds_length);
    EXPECT_TRUE(client_sockets().empty());

    // A client whose descriptors run past 1023, as a JVM's do: the waits
    // take any descriptor.
    struct rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_max < 1200) GTEST_SKIP() << "no room for 1200 descriptors";
    const struct rlimit had = lim;
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lim));
    std::vector<int> held;
    while (held.empty() || (held.back() >= 0 && held.back() < 1100))
        held.push_back(open("/dev/null", O_RDONLY));
    ASSERT_GE(held.back(), 1100);
    const Result high = acquire();
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &had);
    EXPECT_EQ(0, high.rc) << high.text;
}

// The starter by hand, against the running daemon and against controller
// answers forged by the preloaded shim.
TEST_P(AuthlinkTwin, StarterStatusesAndProbes) {
    daemon(true);
    const std::string shim = shim_preload();
    struct Case {
        const char* what;
        std::string control;
        std::vector<std::string> env;
        int status;
        size_t probes;
        const char* says;
    } cases[] = {
        {"already running", "", {}, 0, 1, "SRC system qvcas is active."},
        {"said inactive while it runs: -9029",
         "",
         {shim, "CASTEST_SRCSTAT=s2"},
         0,
         1,
         "SRC system qvcas is already running on the host."},
        {"in transition, then active",
         "",
         {shim, "CASTEST_SRCSTAT=s3,real"},
         0,
         1,
         "SRC system qvcas is active."},
        {"in transition twice", "", {shim, "CASTEST_SRCSTAT=s5,s5"}, 41, 0, ""},
        {"no reply twice, then active",
         "",
         {shim, "CASTEST_SRCSTAT=-9056,-9056"},
         0,
         1,
         "SRC system qvcas is active."},
        {"no reply ever",
         "",
         {shim, "CASTEST_SRCSTAT=-9056*", "QV_TIME_SCALE=0.01"},
         41,
         0,
         "An error occurred when attempting to acquire status"},
        {"probes answered 0",
         "probe 0\n",
         {},
         41,
         201,
         "SRC system qvcas was started but unable to receive requests."},
    };
    for (const Case& k : cases) {
        // A probe answered 0 is a fault of the stand-in's; only it counts
        // the probes.
        if (!stub() && !k.control.empty()) continue;
        SCOPED_TRACE(k.what);
        control(k.control);
        const size_t before = probes_logged();
        auto run = starter({"-v", "-f", "/var/qv/starter.trc", "-l", "_SEC:Info=2"}, k.env);
        EXPECT_EQ(k.status, run.status) << run.out << run.err;
        if (stub()) {
            EXPECT_EQ(k.probes, probes_logged() - before);
        }
        EXPECT_NE(std::string::npos, run.out.find(k.says)) << run.out;
        if (k.probes == 201) {
            // Refused probes follow each other at once: no record of a wait.
            auto dump = qvtest::run({qvtest::bin("ringdump"), "/var/qv/starter.trc"});
            EXPECT_NE(std::string::npos, dump.out.find("did not answer 201 probes")) << dump.out;
            EXPECT_EQ(std::string::npos, dump.out.find("waiting before the next")) << dump.out;
        }
    }
    if (stub()) {
        // A daemon that accepts every probe and never answers: the probes
        // end at their own time limit, not after 201 frame time-outs.
        SCOPED_TRACE("probes never answered");
        control("hold\n");
        const size_t before = probes_logged();
        auto run = starter({"-v", "-f", "/var/qv/starter.trc"}, {"QV_TIME_SCALE=0.01"});
        EXPECT_EQ(41, run.status) << run.out << run.err;
        EXPECT_NE(std::string::npos,
                  run.out.find("SRC system qvcas was started but unable to receive requests."))
            << run.out;
        const size_t probes = probes_logged() - before;
        EXPECT_GE(probes, 1u);
        EXPECT_LE(probes, 3u);
    }
    control("");
    // The size option: above 1048576 bytes the default 65536 is used.
    for (auto [arg, size] :
         {std::pair{"5000000", 65536}, {"2000000", 65536}, {"1048576", 1048576}}) {
        SCOPED_TRACE(arg);
        const std::string file = std::string("/var/qv/size-") + arg + ".trc";
        auto run = starter({"-s", arg, "-f", file});
        EXPECT_EQ(0, run.status);
        struct stat st;
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(size, st.st_size);
    }
}

// What the daemon's side can do wrong, and what the client answers: frames
// too long to be true (refused before any allocation), short, empty, cut
// or never finished, and the statuses of a refusing daemon.
TEST_P(AuthlinkTwin, FaultsAreAnsweredWithTheirCodes) {
    daemon(true);
    const auto acqc = encoded_request("qvrmc", "qvremote");
    struct Case {
        const char* what;
        std::string control;
        uint32_t service, request;
        int rc, msg;
        const char* text;
    } cases[] = {
        {"a length word of 2^31", "length 2147483648\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE,
         CAS_E_SOCKET, CAS_M_2651_006, "(recv(): errno = 90)"},
        {"a length word of 70000", "length 70000\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE,
         CAS_E_SOCKET, CAS_M_2651_006, "(recv(): errno = 90)"},
        {"a body of 20 bytes", "length 20\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE,
         CAS_E_BUFFER, CAS_M_2651_011, "cas__unmarshal_xdata()"},
        {"a body of 0 bytes", "length 0\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE, CAS_E_ARGS,
         CAS_M_2651_005, "cas__unmarshal_xdata()"},
        {"two bytes, then closed", "cut 2\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE,
         CAS_E_SOCKET, CAS_M_2651_010, "interrupted"},
        {"accepted, never answered", "hold\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE,
         CAS_E_TIMEOUT, CAS_M_2651_008, "timed out"},
        {"stalled in the body", "cut 10 hold\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE,
         CAS_E_TIMEOUT, CAS_M_2651_008, "timed out"},
        {"busy", "status 109\n", CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE, CAS_E_BUSY,
         CAS_M_2651_024, "'server busy'"},
        {"an unknown service", "", CAS_SERVICE_CAS, CAS_REQUEST_CAS_SETUP, CAS_E_NO_SERVICE,
         CAS_M_2651_013, "Service 0x63616973 is not supported"},
        {"an unknown request", "", CAS_SERVICE_HBA, CAS_REQUEST_CAS_SETUP, CAS_E_NO_REQUEST,
         CAS_M_2651_012, "Request 0x73657475 not supported by service 0x68626173"},
    };
    for (const Case& k : cases) {
        // The faults are the stand-in's; the refusals hostauthd's own.
        if (stub() == k.control.empty()) continue;
        SCOPED_TRACE(k.what);
        control(k.control);
        g_big_allocations = 0;
        g_count_big = true;
        const auto began = std::chrono::steady_clock::now();
        const Result r = exchange(true, message(k.service, k.request, acqc));
        const auto took = std::chrono::steady_clock::now() - began;
        g_count_big = false;
        EXPECT_EQ(k.rc, r.rc);
        EXPECT_EQ(k.msg, r.msg) << r.text;
        EXPECT_NE(std::string::npos, r.text.find(k.text)) << r.text;
        EXPECT_TRUE(r.payload.empty());
        EXPECT_EQ(0, g_big_allocations.load());
        if (k.rc == CAS_E_TIMEOUT) {
            EXPECT_GE(took, std::chrono::seconds(5));  // 60 s scaled
        }
        EXPECT_TRUE(client_sockets().empty());
    }
    control("");
}

// Traces read back with ringdump show the key's type and length and the
// credentials' length, never their bytes.
TEST_F(AuthlinkDaemon, TracesShowLengthsNotSecrets) {
    daemon(true);
    const Result warm = acquire();  // the library registers its component
    ASSERT_EQ(0, warm.rc) << warm.text;
    const std::string trc = "/var/qv/link.trc";
    ASSERT_EQ(0, tr_set_filename_1(trc.c_str()));
    ASSERT_EQ(0, tr_set_trace_levels_1("_SEC:API=1"));
    const Result r = acquire();
    Reply got(r);  // the reply's decoder traces its shape too
    tr_set_trace_levels_1("_SEC:API=0");
    tr_flush_1();
    ASSERT_EQ(0, r.rc) << r.text;
    ASSERT_EQ(0, got.rc);
    ASSERT_EQ(8u, got.r.key.length);
    auto dump = qvtest::run({qvtest::bin("ringdump"), trc});
    ASSERT_EQ(0, dump.status) << dump.err;
    EXPECT_NE(std::string::npos, dump.out.find("B0B6 type 0x00010202 len 8")) << dump.out;
    EXPECT_NE(std::string::npos, dump.out.find("B0B7 len " + std::to_string(got.r.creds_length)))
        << dump.out;
    auto hex = [](const uint8_t* p, size_t n, const char* sep) {
        std::string s;
        char b[4];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", p[i]);
            s += (i ? sep : "") + std::string(b);
        }
        return s;
    };
    for (const char* sep : {"", " "}) {
        EXPECT_EQ(std::string::npos, dump.out.find(hex(got.r.key.value, 4, sep))) << dump.out;
        EXPECT_EQ(std::string::npos, dump.out.find(hex(got.r.key.value + 4, 4, sep))) << dump.out;
        EXPECT_EQ(std::string::npos, dump.out.find(hex(got.r.creds + 8, 4, sep))) << dump.out;
    }
    tr_set_filename_1(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Daemons, AuthlinkTwin, ::testing::Values("hostauthd", "casstubd"));
