// monitord's clients, in the sandbox under the real subsystem controller:
// the session handshake byte by byte with the raw client vizraw and with the
// client library, the refusals, the security thread, identities, replays,
// malformed groups and signatures, the ACL file, the connection limits, TCP
// and the removal of socket files that dead clients left behind.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "imc_change.h"
#include "imc_event.h"
#include "imc_query.h"
#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "resclient/mc_api.h"
#include "sandbox_support.h"
#include "vizraw.h"

namespace {

using vizraw::Bytes;
using vizraw::Conn;
using vizraw::Group;
using vizraw::Session;
using vizraw::Unit;

const std::string kMechLib = "/var/qv/lib/testmech.so";
const std::string kSecCfg = "/var/qv/cfg/qvsec.cfg";
const std::string kKey = "/var/qv/testmech.key";
const std::string kScript = "/var/qv/testmech.script";
const std::string kDefaultLog = "/var/qv/IW/log/mc/default";
const std::string kAclFile = "/var/qv/cfg/qvrmc.acls";
const std::string kAclDefault = "/usr/sbin/telk/cfg/qvrmc.acls";
const std::string kMapFile = "/var/qv/cfg/qvsec_map.local";
const char kRemote[] = "127.0.0.2";
constexpr uint16_t kPort = 4657;
constexpr uid_t kTestUser = 4101;

void script(const std::string& extra) { write_file(kScript, "key " + kKey + "\n" + extra); }

std::string node_id_text() {
    uint64_t id = 0;
    cu_get_node_id_1(&id);
    char t[32];
    std::snprintf(t, sizeof t, "0x%016llx", static_cast<unsigned long long>(id));
    return t;
}

std::string default_log() { return slurp(kDefaultLog); }

std::string msg37(uint32_t bits) {
    return "2610-204 The client connection is closed due to incorrect message (" +
           std::to_string(bits) + ").";
}

std::string thread_error_text() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string s;
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text) s = text;
    if (text != nullptr) cu_rel_errmsg_1(text);
    if (e != nullptr) cu_rel_error_1(e);
    return s;
}

qv_contact_t local_contact() {
    qv_contact_t c{};
    c.type = QV_CONTACT_LOCAL;
    return c;
}

qv_contact_t remote_contact() {
    qv_contact_t c{};
    c.type = QV_CONTACT_IP;
    c.point.IP_point.port = 0;
    c.point.IP_point.name = const_cast<char*>(kRemote);
    return c;
}

// A client library session opened and ended: the start's result.
int library_session(const qv_contact_t& c, uint32_t options = 0) {
    mc_sess_hndl_t h{};
    int rc = mc_start_session_2(&c, 1, mc_session_opts_t(options), &h);
    if (rc == 0) {
        EXPECT_EQ(0, mc_end_session_1(h));
    }
    return rc;
}

// A start session without negotiation (version 16), and its variants.
vizraw::StartOptions v16(uint32_t options = 0) {
    vizraw::StartOptions o;
    o.negotiate = false;
    o.options = options;
    return o;
}
vizraw::StartOptions v16_locale(const Bytes& locale) {
    vizraw::StartOptions o = v16();
    o.locale = locale;
    return o;
}
vizraw::StartOptions v16_methods(const Bytes& methods) {
    vizraw::StartOptions o = v16();
    o.methods = methods;
    return o;
}

// A command of state 7 that the hub admits (a class definition query).
Bytes qdef(uint32_t id) {
    vizraw::Command c(0x10, id);
    c.w.u32(0).u32(vizraw::kNone).u32(0).u32(0).u32(0).u32(vizraw::kNone);
    return c.done();
}

// What this program runs as user qvtest1 (bodies at its end).
enum UserBody : uint32_t { kOpenSessionAsUser, kRegisterWithoutAccess, kHoldConnections };
UserRunner& user_runner();
const std::vector<std::string> kUserEnv = {"QV_SEC_CONFIG=" + kSecCfg,
                                           "QV_TESTMECH_SCRIPT=/var/qv/testmech.script.user"};

// Runs `body` as user qvtest1; its exit status (0 when it held).
int as_test_user(UserBody body) { return user_runner().run(body, kTestUser, kTestUser, kUserEnv); }

class Clients : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc"});
        // The test mechanism where every user may load it.
        fs::create_directories("/var/qv/lib");
        // Copied beside it and renamed into place: a repeated run of the program
        // has the earlier copy mapped, and writing over it in place would
        // change the pages under the running mechanism.
        fs::copy_file(std::string(QV_LIB_DIR) + "/testmech.so", kMechLib + ".new",
                      fs::copy_options::overwrite_existing);
        chmod((kMechLib + ".new").c_str(), 0755);
        fs::rename(kMechLib + ".new", kMechLib);
        chmod("/var/qv/lib", 0755);
        write_file(kSecCfg, "10 test 99 " + kMechLib + " I\n");
        chmod(kSecCfg.c_str(), 0644);
        write_file(kKey, "hub client test key");
        chmod(kKey.c_str(), 0600);
        // The same key, the test user's own.
        write_file("/var/qv/testmech.key.user", "hub client test key");
        chown("/var/qv/testmech.key.user", kTestUser, kTestUser);
        chmod("/var/qv/testmech.key.user", 0600);
        write_file("/var/qv/testmech.script.user", "key /var/qv/testmech.key.user\n");
        chmod("/var/qv/testmech.script.user", 0644);
        setenv("QV_SEC_CONFIG", kSecCfg.c_str(), 1);
        setenv("QV_TESTMECH_SCRIPT", kScript.c_str(), 1);
    }
    void SetUp() override {
        HubSuite::SetUp();
        script("");
        for (const std::string& f : {kAclFile, kAclDefault, kMapFile}) fs::remove(f);
    }
    // The hub with these options and settings (first of two names counts),
    // serving its local socket.
    std::unique_ptr<Daemon> hub(const std::string& args = "", const std::string& env = "") {
        auto d = std::make_unique<Daemon>("qvrmc", args,
                                          env + " QV_SEC_CONFIG=" + kSecCfg +
                                              " QV_TESTMECH_SCRIPT=" + kScript +
                                              " MONITORD_SESSION_TIMEOUT=6000");
        EXPECT_GT(d->pid(), 0) << d->start_output();
        EXPECT_TRUE(qvtest::eventually([] { return Conn::local().ok(); }));
        return d;
    }
};

// ---- the handshake ------------------------------------------------------------------------

// Every session answer: a group of one response of 64 bytes and the data,
// with the session's version, sequence numbers from 1, and the header.
void check_answer(const Group& g, uint32_t seq, uint8_t version, uint32_t code, uint32_t id,
                  uint32_t data_len, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_EQ("", g.fault);
    const uint32_t unit = 64 + ((data_len + 7) & ~7u);
    EXPECT_EQ(32 + unit, g.length);
    EXPECT_EQ(version, g.version);
    EXPECT_EQ(2, g.order);
    EXPECT_EQ(1, g.proto);
    EXPECT_EQ(0x5253, g.type);
    EXPECT_EQ(seq, g.seq);
    EXPECT_EQ(32u, g.hl);
    ASSERT_EQ(1u, g.count);
    EXPECT_EQ(32u, g.offsets[0]);
    const Unit& u = g.units[0];
    EXPECT_EQ(unit, u.length);
    EXPECT_EQ(code, u.code);
    EXPECT_EQ(id, u.id);
    EXPECT_EQ(1u, u.flags & 0x1);
    EXPECT_EQ(vizraw::kNone, u.reg);
    EXPECT_EQ(vizraw::kNone, u.data_off);
    EXPECT_EQ(0u, u.data_len);
    EXPECT_EQ(version <= 16 ? 0u : vizraw::kNone, u.w28);
    EXPECT_EQ(0u, u.error);
    EXPECT_EQ(vizraw::kNone, u.ffdc);
    EXPECT_EQ(vizraw::kNone, u.msg);
    EXPECT_EQ(vizraw::kNone, u.args);
    EXPECT_EQ(0u, u.nargs);
    EXPECT_EQ(vizraw::kNone, u.node);
}

TEST_F(Clients, HandshakesOfEachVersionAnsweredByteExact) {
    auto d = hub("-d msgs -d sec=2");
    const struct {
        const char* name;
        uint32_t max_version;  // 16: no negotiation
        bool protect;
        bool big;
    } cases[] = {
        {"version 16 without a method list: states 1, 4, 7", 16, false, false},
        {"version 17: states 1, 2, 3, 4, 6, 7", 17, false, false},
        {"version 17 from a big-endian client", 17, false, true},
        {"version 19, protected: signed requests and responses", 19, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.big = c.big;
        s.conn = Conn::local();
        ASSERT_TRUE(s.conn.ok());
        uint32_t seq = 0;
        auto ask = [&](const Bytes& cmd) {
            EXPECT_TRUE(s.send({cmd}));
            std::optional<Group> g = s.answer();
            EXPECT_TRUE(g.has_value());
            ++seq;
            return g.value_or(Group{});
        };
        vizraw::StartOptions so;
        so.negotiate = c.max_version > 16;
        so.big = c.big;
        Group g = ask(vizraw::start_session(1, so));
        check_answer(g, seq, 16, vizraw::kStartSession, 1, 0, "start session");
        ASSERT_EQ(1u, g.units.size());
        EXPECT_EQ(so.negotiate ? 0x5u : 0x1u, g.units[0].flags);
        EXPECT_EQ(vizraw::kNone, g.units[0].w56);
        EXPECT_EQ(0u, g.units[0].w60);
        uint8_t version = 16;
        if (so.negotiate) {
            std::vector<uint32_t> offered;
            for (uint32_t v = 16; v <= c.max_version; ++v) offered.push_back(v);
            g = ask(vizraw::negotiate(2, offered, c.big));
            version = static_cast<uint8_t>(c.max_version);
            check_answer(g, seq, version, vizraw::kNegotiate, 2, 0, "negotiation");
            EXPECT_EQ(0u, g.units[0].w56);
            EXPECT_EQ(c.max_version, g.units[0].w60);
            s.version = version;
        }
        Bytes token;
        ASSERT_TRUE(s.sec.start());
        ASSERT_TRUE(s.sec.first_token("", &token));
        g = ask(vizraw::authenticate(3, token, c.big));
        ASSERT_EQ(1u, g.units.size());
        const Unit& a = g.units[0];
        check_answer(g, seq, version, vizraw::kAuthenticate, 3, a.w60, "authentication");
        ASSERT_EQ(64u, a.w56);
        Bytes reply;
        EXPECT_EQ(0, s.sec.next_token(a.data(a.w56, a.w60), &reply));
        if (version > 17) {
            g = ask(vizraw::protection(4, c.protect, c.big));
            check_answer(g, seq, version, vizraw::kProtection, 4, 0, "protection");
            EXPECT_EQ(c.protect ? 1u : 0u, g.units[0].w56);
            EXPECT_EQ(0u, g.units[0].w60);
            EXPECT_TRUE(g.sig.empty());  // the protection answer itself goes unsigned
            s.sign = c.protect;
        }
        if (version > 16) {
            g = ask(vizraw::session_info(5, 0, c.big));
            check_answer(g, seq, version, vizraw::kSessionInfo, 5, 0, "session information");
            if (c.protect) {
                ASSERT_LT(8u, g.sig.size());
                EXPECT_EQ(0xFF, g.sig[0]);
                EXPECT_EQ(0xEF, g.sig[3]);
                const uint32_t l1 = uint32_t{g.sig[1]} << 8 | g.sig[2];
                Bytes s1(g.sig.begin() + 4, g.sig.begin() + 4 + l1);
                Bytes s2(g.sig.begin() + 8 + l1, g.sig.end());
                EXPECT_EQ(0xDF, g.sig[7 + l1]);
                EXPECT_TRUE(s.sec.verify({Bytes(g.raw.begin(), g.raw.begin() + 32)}, s1));
                EXPECT_TRUE(s.sec.verify({Bytes(g.raw.begin() + g.hl, g.raw.end())}, s2));
                // The message trace keeps lengths only: no token, no signature.
                std::string trace = slurp("/var/qv/IW/log/mc/msgtrace");
                EXPECT_FALSE(trace.empty());
                EXPECT_EQ(std::string::npos,
                          trace.find(std::string(token.end() - 16, token.end())));
                EXPECT_EQ(std::string::npos, trace.find(std::string(s1.begin(), s1.end())));
            }
        }
        EXPECT_TRUE(s.conn.quiet(0));  // open: nothing more, no end
    }
    // The client library opens sessions the same way, locally and with the
    // context the hub forces on it.
    EXPECT_EQ(0, library_session(local_contact())) << thread_error_text();
    script("unauth\n");
    EXPECT_EQ(0, library_session(local_contact())) << thread_error_text();
    EXPECT_TRUE(traced("identity \"UNAUTHENT\" mapped \"\""));
}

TEST_F(Clients, RefusalsAreAnsweredThenTheConnectionCloses) {
    auto d = hub();
    const struct {
        const char* name;
        std::vector<Bytes> before;  // answered without error
        Bytes refused;
        uint32_t error;
    } cases[] = {
        {"only version 16 offered after asking to negotiate",
         {vizraw::start_session(1, {})},
         vizraw::negotiate(2, {16}),
         0x20001},
        {"no token", {vizraw::start_session(1, v16())}, vizraw::authenticate(2, {}), 0x70002},
        {"peer-domain scope outside a domain", {}, vizraw::start_session(1, v16(2)), 0x30044},
        {"a locale block that does not read",
         {},
         vizraw::start_session(1, v16_locale(Bytes(40, 0x55))),
         0x20001},
        {"a method list outside its command",
         {},
         [] {
             Bytes b = vizraw::start_session(1, v16_methods(Bytes{1, 2}));
             qv::put_le32(b.data() + 44, 4000);
             return b;
         }(),
         0x20001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.conn = Conn::local();
        for (const Bytes& b : c.before) {
            ASSERT_TRUE(s.send({b}));
            std::optional<Group> g = s.answer();
            ASSERT_TRUE(g && g->units.size() == 1 && g->units[0].error == 0);
        }
        ASSERT_TRUE(s.send({c.refused}));
        std::optional<Group> g = s.answer();
        ASSERT_TRUE(g.has_value());
        ASSERT_EQ(1u, g->units.size());
        EXPECT_EQ(c.error, g->units[0].error);
        if (g->units[0].code == vizraw::kNegotiate) {
            EXPECT_EQ(0u, g->units[0].w60);
        }
        EXPECT_TRUE(s.conn.closed());
    }
    // The management-domain scope, asked in the session information.
    {
        Session s;
        s.conn = Conn::local();
        std::string why;
        EXPECT_FALSE(s.open(17, false, &why, 4));
        EXPECT_EQ("session information", why);
        EXPECT_EQ(0x30044u, s.last.error);
        EXPECT_TRUE(s.conn.closed());
    }
    // Scopes that fall back to the local one.
    for (uint32_t options : {16u, 32u, 256u, 512u}) {
        SCOPED_TRACE(options);
        Session s;
        s.conn = Conn::local();
        std::string why;
        EXPECT_TRUE(s.open(19, false, &why, options)) << why;
    }
    // An empty mechanism list has none in common: the reconciliation's code
    // comes back with message 114, its error data after the fixed part.
    vizraw::Security sec;
    ASSERT_TRUE(sec.start());
    Session s;
    s.conn = Conn::local();
    ASSERT_TRUE(s.send({vizraw::start_session(
        1, v16_methods(Bytes(sec.methods.begin(), sec.methods.begin() + 2)))}));
    std::optional<Group> g = s.answer();
    ASSERT_TRUE(g && g->units.size() == 1);
    const Unit& u = g->units[0];
    EXPECT_EQ(0x70001u, u.error);
    EXPECT_EQ("2610-371 The security function %1$s returned the error value %2$d.\n", u.message());
    ASSERT_EQ(2u, u.nargs);
    EXPECT_EQ(64u, u.args);
    EXPECT_EQ(5u, u.arg_type(0));
    EXPECT_EQ("sec_reconcile_auth_methods", u.arg_text(0));
    EXPECT_EQ(0u, u.arg_type(1));
    EXPECT_EQ(8u, u.arg_value(1) & 0xFFFFFFFF);
    EXPECT_EQ(0u, u.length % 8);
    EXPECT_TRUE(s.conn.closed());
}

TEST_F(Clients, SecurityFailuresAreToldToTheClientAndTriedAgain) {
    // Logging in as the service fails at start-up: the daemon goes on.
    script("fail mpm_login_as_service\n");
    auto d = hub();
    EXPECT_TRUE(traced("sec: sec_login_as_service returned"));
    const struct {
        const char* name;
        const char* script;
        int rc;               // of the client library's start
        const char* routine;  // named in its error, or null
    } cases[] = {
        {"logging in as the service", "fail mpm_login_as_service\n", 38, "sec_login_as_service"},
        {"renewing the identity", "fail mpm_renew_identity\n", 38, "sec_renew_identity"},
        // A failing round is code 3, which counts as "not authenticated".
        {"a round the mechanism refuses", "fail mpm_receive_sec_context\n", 39, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        EXPECT_EQ(c.rc, library_session(local_contact())) << thread_error_text();
        if (c.routine != nullptr) {
            EXPECT_NE(std::string::npos, thread_error_text().find(c.routine))
                << thread_error_text();
        }
        script("");
        EXPECT_EQ(0, library_session(local_contact())) << thread_error_text();
    }
}

// The handshake cases the client library's own tests run against the fake
// hub, here against the real one.
TEST_F(Clients, TheClientLibraryOpensItsSessionsWithTheHub) {
    auto d = hub("-r -d sec=2");
    ASSERT_TRUE(qvtest::eventually([] { return Conn::tcp(kRemote, kPort).ok(); }));
    const struct {
        const char* name;
        bool remote;
        uint32_t options;
        const char* script;
        int rc;
    } cases[] = {
        {"the local road", false, 0, "", 0},
        {"a signed TCP session to qvremote", true, 0, "", 0},
        {"a peer-domain scope outside a domain", false, 0x2, "", 43},
        {"a forced unauthenticated context on the local socket", false, 0, "unauth\n", 0},
        {"a forced unauthenticated context over TCP", true, 0, "unauth\n", 41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        EXPECT_EQ(c.rc, library_session(c.remote ? remote_contact() : local_contact(), c.options))
            << thread_error_text();
    }
    script("");
    d.reset();
    // Two mechanisms: the client offers both and the hub reconciles them.
    write_file(kSecCfg, "10 test 99 " + kMechLib + " I\n20 tst2 98 " + kMechLib + " I\n");
    d = hub("-d sec=2");
    EXPECT_EQ(0, library_session(local_contact())) << thread_error_text();
    EXPECT_TRUE(traced("sec: request 1 of lcid"));
    write_file(kSecCfg, "10 test 99 " + kMechLib + " I\n");
}

// Entries of a /proc/self directory: the process's threads or descriptors.
size_t proc_entries(const std::string& dir) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

// A long-running client opens and ends sessions for as long as it runs: 300
// of them one after the other all open with a handle, and leave no thread,
// descriptor or session of the library behind.
TEST_F(Clients, ThreeHundredLibrarySessionsOneAfterTheOtherLeaveNothing) {
    auto d = hub();
    // The first session lets the library start what it keeps for good.
    ASSERT_EQ(0, library_session(local_contact())) << thread_error_text();
    const size_t threads = proc_entries("/proc/self/task");
    const size_t fds = proc_entries("/proc/self/fd");
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("session " + std::to_string(i + 2));
        mc_sess_hndl_t h{};
        const qv_contact_t c = local_contact();
        ASSERT_EQ(0, mc_start_session_2(&c, 1, MC_SESSION_OPTS_NONE, &h)) << thread_error_text();
        ASSERT_NE(nullptr, h) << "callers keep a null handle for no session";
        mc_sess_status_t status = MC_SESS_STATUS_INTRPT;
        EXPECT_EQ(0, mc_session_status_2(h, &status)) << thread_error_text();
        EXPECT_EQ(MC_SESS_STATUS_NONE, status);
        ASSERT_EQ(0, mc_end_session_1(h)) << thread_error_text();
    }
    EXPECT_TRUE(qvtest::eventually([&] { return proc_entries("/proc/self/task") == threads; }))
        << proc_entries("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_TRUE(qvtest::eventually([&] { return proc_entries("/proc/self/fd") == fds; }))
        << proc_entries("/proc/self/fd") << " descriptors, " << fds << " before";
    uint32_t first = 0;
    EXPECT_FALSE(imc_next_sess_hndl(&first, true)) << "a session handle is left";
    // The hub still takes a session after them.
    EXPECT_EQ(0, library_session(local_contact())) << thread_error_text();
}

// ---- the security thread -------------------------------------------------------------------

size_t trace_count(const std::string& what) { return count_of(trace_text(), what); }

// A version-16 session at state 4, with the token of its first round.
struct AtAuthentication {
    Session s;
    Bytes token;
    AtAuthentication() {
        s.conn = Conn::local();
        EXPECT_TRUE(s.send({vizraw::start_session(1, v16())}));
        EXPECT_TRUE(s.answer().has_value());
        EXPECT_TRUE(s.sec.start());
        EXPECT_TRUE(s.sec.first_token("", &token));
    }
    bool authenticate() { return s.send({vizraw::authenticate(2, token)}); }
};

TEST_F(Clients, TheSecurityThreadAnswersInOrderAndDropsWhatNobodyWaitsFor) {
    // Each round stays in the thread long enough for the client that goes
    // away below to be gone before its answer, also on a loaded machine
    // (300 ms were outrun under the sanitizers' suite).
    script("delay 1500\n");
    auto d = hub("-d sec=2");
    // Two rounds at once: the second is queued while the thread works on
    // the first, and the answers come in the order of the requests.
    AtAuthentication a, b;
    ASSERT_TRUE(a.authenticate());
    ASSERT_TRUE(qvtest::eventually([] { return trace_count("sec: request 2 of lcid") == 1; }));
    ASSERT_TRUE(b.authenticate());
    ASSERT_TRUE(a.s.answer().has_value());
    ASSERT_TRUE(b.s.answer().has_value());
    std::string t = trace_text();
    std::regex queued(R"(request 2 of lcid (\d+) queued)"),
        answered(R"(lcid (\d+) round answered)");
    std::vector<std::string> q, r;
    for (std::sregex_iterator i(t.begin(), t.end(), queued), e; i != e; ++i) q.push_back((*i)[1]);
    for (std::sregex_iterator i(t.begin(), t.end(), answered), e; i != e; ++i) r.push_back((*i)[1]);
    EXPECT_EQ(2u, q.size());
    EXPECT_EQ(q, r);
    // A client that goes away while its round is in the thread: the answer
    // is stale, counted, and its context ended.
    {
        AtAuthentication c;
        ASSERT_TRUE(c.authenticate());
        ASSERT_TRUE(qvtest::eventually([] { return trace_count("sec: request 2 of lcid") == 3; }));
    }
    EXPECT_TRUE(qvtest::eventually([] { return traced("sec: stale response 18"); }));
    EXPECT_TRUE(qvtest::eventually([] {
        return std::regex_search(status_text(), std::regex(R"(Missed sec rsps  = +1\b)"));
    })) << status_text();
    // Version 17 keeps no context after the round, 19 does (it signs later).
    script("");
    for (uint32_t v : {17u, 19u}) {
        size_t kept = trace_count("context kept"), not_kept = trace_count("context not kept");
        Session s;
        s.conn = Conn::local();
        std::string why;
        ASSERT_TRUE(s.open(v, v == 19, &why)) << why;
        EXPECT_EQ(v == 19, s.sign);
        EXPECT_TRUE(qvtest::eventually([&] {
            return trace_count(v == 19 ? "context kept" : "context not kept") ==
                   (v == 19 ? kept : not_kept) + 1;
        }));
    }
}

TEST_F(Clients, IdentitiesAsTheHubRecordsThem) {
    auto d = hub("-d sec=2");
    // A local root client of a host named LOCALHOST is root at this node.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    ASSERT_EQ(0, sethostname("LOCALHOST", 9));
    {
        Session s;
        s.conn = Conn::local();
        std::string why;
        EXPECT_TRUE(s.open(19, false, &why)) << why;
    }
    ASSERT_EQ(0, sethostname(host, std::strlen(host)));
    EXPECT_TRUE(traced("identity \"root@" + node_id_text() + "\""));
    // Another user, mapped by the identity map.
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a client as another user";
    write_file(kMapFile, "test: qvtest1@* = qvtest2\n");
    chmod(kMapFile.c_str(), 0644);
    EXPECT_EQ(0, as_test_user(kOpenSessionAsUser));
    EXPECT_TRUE(traced(std::string("identity \"qvtest1@") + host + "\" mapped \"qvtest2\""));
}

// ---- replays and broken groups ---------------------------------------------------------------

TEST_F(Clients, ReplaysOfSignedSessionsAreRefused) {
    auto d = hub();
    const struct {
        const char* name;
        uint32_t version;
        bool protect;
        int32_t seq_step;  // from the last group's number
        bool closed;
    } cases[] = {
        {"signed version 19 repeats its last group", 19, true, 0, true},
        {"signed version 19 skips one", 19, true, 2, true},
        {"signed version 18 repeats its last group", 18, true, 0, true},
        {"unsigned version 19 repeats its last group", 19, false, 0, true},
        {"unsigned version 17 repeats its last group", 17, false, 0, false},
        {"unsigned version 18 skips one", 18, false, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t log_mark = default_log().size();
        Session s;
        s.conn = Conn::local();
        std::string why;
        ASSERT_TRUE(s.open(c.version, c.protect, &why)) << why;
        ASSERT_EQ(c.protect, s.sign);
        ASSERT_TRUE(s.send({qdef(10)}));
        ASSERT_TRUE(s.send_raw({qdef(11)}, s.seq + c.seq_step, s.version));
        if (c.closed) {
            EXPECT_TRUE(s.conn.closed());
            EXPECT_TRUE(qvtest::eventually(
                [&] { return default_log().find(msg37(0x100), log_mark) != std::string::npos; }));
        } else {
            // Both groups are taken: each class query is answered.
            for (uint32_t id : {10u, 11u}) {
                auto g = s.answer();
                ASSERT_TRUE(g.has_value());
                ASSERT_FALSE(g->units.empty());
                EXPECT_EQ(id, g->units[0].id);
            }
            EXPECT_EQ(std::string::npos, default_log().find("2610-204", log_mark));
        }
    }
}

// A good start session group, to be spoiled.
Bytes start_group(uint8_t version = 16, uint32_t seq = 1) {
    return vizraw::group(version, seq, {vizraw::start_session(1, v16())});
}

TEST_F(Clients, BrokenGroupHeadersCloseTheConnectionWithMessage37) {
    auto d = hub();
    const Bytes cmd = vizraw::start_session(1, v16());
    const uint32_t clen = static_cast<uint32_t>(cmd.size());
    auto two = [&](uint32_t second_off, uint32_t extra_gap) {
        Bytes g = vizraw::group(16, 1, {cmd, cmd});
        if (extra_gap != 0) {
            g.insert(g.begin() + 40 + clen, extra_gap, 0);
            qv::put_le32(g.data(), static_cast<uint32_t>(g.size()));
            qv::put_le32(g.data() + 32, 40 + clen + extra_gap);
        } else {
            qv::put_le32(g.data() + 32, second_off);
        }
        return g;
    };
    const struct {
        const char* name;
        bool negotiate_19_first;
        Bytes group;
        uint32_t bits;
    } cases[] = {
        {"version 20", false, start_group(20), 0x001},
        {"a version other than the negotiated one", true,
         vizraw::group(18, 3, {vizraw::authenticate(3, {})}), 0x001},
        {"magic", false,
         [] {
             Bytes g = start_group();
             g[8] ^= 1;
             return g;
         }(),
         0x002},
        {"message type", false,
         [] {
             Bytes g = start_group();
             qv::put_le16(g.data() + 12, 0x5253);
             return g;
         }(),
         0x004},
        {"no commands", false,
         [] {
             Bytes g = start_group();
             qv::put_le32(g.data() + 24, 0);
             return g;
         }(),
         0x008},
        {"first offset not the header length", false,
         [] {
             Bytes g = start_group();
             qv::put_le32(g.data() + 28, 40);
             return g;
         }(),
         0x010},
        {"second offset equal to the first", false, two(40, 0), 0x020},
        {"a gap between the commands", false, two(0, 8), 0x040},
        {"a trailing byte", false,
         [] {
             Bytes g = start_group();
             g.push_back(0);
             qv::put_le32(g.data(), static_cast<uint32_t>(g.size()));
             return g;
         }(),
         0x080},
        {"sequence 2 first at version 19", false, start_group(19, 2), 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = default_log().size();
        Session s;
        s.conn = Conn::local();
        if (c.negotiate_19_first) {
            ASSERT_TRUE(s.send({vizraw::start_session(1, {})}));
            ASSERT_TRUE(s.answer().has_value());
            ASSERT_TRUE(s.send({vizraw::negotiate(2, {19})}));
            ASSERT_TRUE(s.answer().has_value());
        }
        ASSERT_TRUE(s.conn.send(c.group));
        EXPECT_TRUE(s.conn.closed());
        EXPECT_TRUE(qvtest::eventually([&] {
            return default_log().find(msg37(c.bits), mark) != std::string::npos;
        })) << default_log().substr(mark);
    }
    // Commands the state or the version does not allow: closed, no log entry.
    const struct {
        const char* name;
        uint32_t version;  // 0: at the first group
        std::vector<Bytes> commands;
        uint16_t flags;
    } refused[] = {
        {"session information before the start", 0, {vizraw::session_info(1)}, 0},
        {"a start session once open", 19, {vizraw::start_session(9, {})}, 0},
        {"enumerate with a property bit", 19, {vizraw::Command(0x80000009, 9).done()}, 0},
        {"online of version 16 at version 17", 17, {vizraw::Command(0x80000026, 9).done()}, 0},
        {"online with node names at version 16", 16, {vizraw::Command(0x80000035, 9).done()}, 0},
        {"invoke action of version 16 at version 19",
         19,
         {vizraw::Command(0x80000021, 9).done()},
         0},
        {"query event at version 16", 16, {vizraw::Command(0x02000032, 9).done()}, 0},
        {"a dynamic query in an ordered group", 19, {vizraw::Command(0x0800000B, 9).done()}, 1},
        {"row 0", 19, {vizraw::Command(0, 9).done()}, 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        size_t mark = default_log().size();
        Session s;
        s.conn = Conn::local();
        if (c.version != 0) {
            std::string why;
            ASSERT_TRUE(s.open(c.version, false, &why)) << why;
        }
        ASSERT_TRUE(s.send(c.commands, c.flags));
        EXPECT_TRUE(s.conn.closed());
        EXPECT_EQ(std::string::npos, default_log().find("2610-204", mark));
    }
    // A length of 4 GiB closes the connection before anything is allocated.
    Conn big = Conn::local();
    Bytes head = start_group();
    qv::put_le32(head.data(), 0xFFFFFFF8u);
    head.resize(32);
    ASSERT_TRUE(big.send(head));
    EXPECT_TRUE(big.closed());
    EXPECT_TRUE(traced("closed: message length 4294967288"));
}

TEST_F(Clients, SignatureBlocksThatDoNotHoldCloseTheSession) {
    auto d = hub();
    auto signed_session = [](Session* s) {
        s->conn = Conn::local();
        std::string why;
        ASSERT_TRUE(s->open(19, true, &why)) << why;
        ASSERT_TRUE(s->sign);
    };
    // A byte of a signed group changed after signing.
    {
        Session s;
        signed_session(&s);
        s.sign = false;  // sign by hand
        Bytes g = vizraw::group(19, ++s.seq, {qdef(9)});
        Bytes s1, s2;
        ASSERT_TRUE(s.sec.sign({Bytes(g.begin(), g.begin() + 32)}, &s1));
        ASSERT_TRUE(s.sec.sign({Bytes(g.begin() + 32, g.end())}, &s2));
        g[g.size() - 4] ^= 0x20;
        vizraw::Writer w{true, {}};
        w.u8(0xFF).u16(static_cast<uint16_t>(s1.size())).u8(0xEF).raw(s1.data(), s1.size());
        w.u8(0xFF).u16(static_cast<uint16_t>(s2.size())).u8(0xDF).raw(s2.data(), s2.size());
        w.raw(g.data(), g.size());
        ASSERT_TRUE(s.conn.send(w.b));
        EXPECT_TRUE(s.conn.closed());
        EXPECT_TRUE(traced("signature 2 does not verify"));
    }
    const struct {
        const char* name;
        uint8_t first;
        uint32_t length;
        const char* traced;
    } cases[] = {
        {"a header not starting with 0xFF", 0xFE, 20, "signature blocks refused"},
        {"a signature of 4097 bytes", 0xFF, 4097, "signature blocks refused"},
        {"a signature of 4096 bytes is read, then checked", 0xFF, 4096,
         "signature 1 does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = trace_count(c.traced);
        Session s;
        signed_session(&s);
        vizraw::Writer w{true, {}};
        w.u8(c.first).u16(static_cast<uint16_t>(c.length)).u8(0xEF);
        w.b.resize(w.b.size() + c.length, 0x5A);
        w.u8(0xFF).u16(20).u8(0xDF);
        w.b.resize(w.b.size() + 20, 0x5A);
        Bytes g = vizraw::group(19, ++s.seq, {qdef(9)});
        w.raw(g.data(), g.size());
        s.conn.send(w.b);  // the hub may close before it has read all
        EXPECT_TRUE(s.conn.closed());
        EXPECT_TRUE(qvtest::eventually([&] { return trace_count(c.traced) == before + 1; }));
    }
}

// ---- the ACL file --------------------------------------------------------------------------

std::string refresh() { return sh(bin("refresh") + " -s qvrmc"); }

TEST_F(Clients, AclFilesAreReadWithTheirErrorsAndRefreshed) {
    const std::string id = node_id_text();
    {
        // No file: the built-in lines.
        auto d = hub("-d sec=2");
        EXPECT_TRUE(traced("acl: ACLs for class DEFAULT"));
        EXPECT_TRUE(traced("perms=0x000000ff otype=0x03 utype=0x01 flags=0x00 user=root@" + id));
        EXPECT_TRUE(traced("perms=0x0000000f otype=0x03 utype=0x01 flags=0x01 user=" + id));
        // The installed default file when there is no file of the node.
        write_file(kAclDefault, "Test.A\n qvtest1@qvconsole R q\nOTHER\n none:root * r\n");
        size_t reads = trace_count("acl: ACLs read");
        refresh();
        EXPECT_TRUE(qvtest::eventually([&] { return trace_count("acl: ACLs read") == reads + 1; }));
        EXPECT_TRUE(traced("acl: ACLs for class Test.A"));
        EXPECT_TRUE(
            traced("perms=0x00000001 otype=0x02 utype=0x01 flags=0x00 user=qvtest1@qvconsole"));
        EXPECT_TRUE(traced("perms=0x0000000f otype=0x03 utype=0x02 flags=0x00 user=root"));
        // A file with an error changes nothing.
        const struct {
            const char* name;
            std::string text;  // empty: the file is a link that cannot be opened
            std::string message;
        } cases[] = {
            {"two DEFAULT stanzas", "DEFAULT\n root * rw\n\n# again\nDEFAULT\n",
             "2610-223 In the ACL file /var/qv/cfg/qvrmc.acls a duplicate class name was detected "
             "on line 5."},
            {"permissions rq", "DEFAULT\n root * rq\n",
             "2610-226 In the ACL file /var/qv/cfg/qvrmc.acls an invalid permission is specified "
             "on line 2."},
            {"comments only", "# nothing\n   // here\n",
             "2610-227 The ACL file /var/qv/cfg/qvrmc.acls contains no ACLs."},
            {"an entry outside a stanza", " root * r\n",
             "2610-220 In the ACL file /var/qv/cfg/qvrmc.acls the entry on line 1 is not within a "
             "stanza."},
            {"an entry of one token", "DEFAULT\n root\n",
             "2610-221 In the ACL file /var/qv/cfg/qvrmc.acls the entry on line 2 must have at "
             "least a user identifier and object type specifier."},
            {"object type X", "DEFAULT\n root X r\n",
             "2610-225 In the ACL file /var/qv/cfg/qvrmc.acls an invalid object type is specified "
             "on line 2."},
            {"user type ldap", "DEFAULT\n ldap:root * r\n",
             "2610-228 In the ACL file /var/qv/cfg/qvrmc.acls an invalid user type is specified on "
             "line 2."},
            {"a file that cannot be opened", "",
             "2610-219 Cannot open the ACL file /var/qv/cfg/qvrmc.acls, error number returned by "
             "fopen() is 40."},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(kAclFile);
            if (c.text.empty()) {
                fs::create_symlink(kAclFile, kAclFile);  // ELOOP
            } else {
                write_file(kAclFile, c.text);
            }
            size_t mark = default_log().size();
            size_t now = trace_count("acl: ACLs read");
            std::string answer = refresh();
            EXPECT_NE(std::string::npos,
                      answer.find("ACL refresh did not succeed. Previous ACLs remain in effect."))
                << answer;
            EXPECT_NE(
                std::string::npos,
                answer.find("Refer to /var/qv/IW/log/mc/default for specific error information."))
                << answer;
            EXPECT_NE(std::string::npos, default_log().find(c.message, mark))
                << default_log().substr(mark);
            EXPECT_EQ(now, trace_count("acl: ACLs read"));
        }
        // Fixed: read again.
        fs::remove(kAclFile);
        write_file(kAclFile, "Test.B  // the small class\n \"a//b\"@host C e  # quoted\n");
        size_t now = trace_count("acl: ACLs read");
        refresh();
        EXPECT_TRUE(qvtest::eventually([&] { return trace_count("acl: ACLs read") == now + 1; }));
        EXPECT_TRUE(traced("perms=0x00000004 otype=0x01 utype=0x01 flags=0x00 user=\"a//b\"@host"));
    }
    fs::remove("/var/qv/IW/log/mc/trace");
    // A file with an error at start-up: the error default set.
    write_file(kAclFile, "DEFAULT\n root * rq\n");
    auto d = hub("-d sec=2");
    EXPECT_TRUE(traced("acl: ACLs set to the error default"));
    EXPECT_EQ(1u, trace_count("user=root@" + id));
    EXPECT_EQ(0u, trace_count("flags=0x01 user=" + id));
}

// ---- limits ------------------------------------------------------------------------------

TEST_F(Clients, ConnectionLimitsAndTheSessionTimeOut) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to connect as another user";
    auto d = hub();
    // The 65th connection of one user is refused; root still gets in.
    ASSERT_TRUE(user_runner().start(kHoldConnections, kTestUser, kTestUser, kUserEnv));
    const int talk = user_runner().sock();
    char r = 0;
    ASSERT_EQ(1, read(talk, &r, 1));
    EXPECT_EQ('y', r);
    EXPECT_TRUE(qvtest::eventually([] {
        return default_log().find(
                   "2610-203 The socket connection type C rejected. There are too "
                   "many open descriptors.") != std::string::npos;
    }));
    {
        Session s;
        s.conn = Conn::local();
        std::string why;
        EXPECT_TRUE(s.open(19, false, &why)) << why;
    }
    ASSERT_EQ(1, write(talk, "x", 1));
    const int st = user_runner().finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST_F(Clients, ASessionNotOpenInTimeIsClosed) {
    // 100 seconds at the tests' scale: one.
    auto d = hub("-d cci=2", "MONITORD_SESSION_TIMEOUT=100");
    Session open;
    open.conn = Conn::local();
    std::string why;
    ASSERT_TRUE(open.open(19, false, &why)) << why;
    Conn idle = Conn::local();
    ASSERT_TRUE(idle.ok());
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(traced("closed: state 1 after 100 seconds"));
    // The open session's time-out came first: it stays.
    EXPECT_TRUE(open.conn.quiet(0));
}

// ---- hostile clients -----------------------------------------------------------------

long peak_kib(pid_t pid) {
    const std::string st = slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = st.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(st.c_str() + at + 6);
}

long ms_since(std::chrono::steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
}

// A command padded inside itself to `size` bytes (its fields are where they
// were, its length word says the new size).
Bytes padded(Bytes cmd, size_t size) {
    cmd.resize(size, 0);
    qv::put_le32(cmd.data(), static_cast<uint32_t>(size));
    return cmd;
}

// Runs `body` in a child as `uid` (group the same), its own key of the test
// mechanism beside it; the child's pid.  `body`'s result is its status.
pid_t spawn_as(uid_t uid, const std::function<int()>& body) {
    const std::string key = "/var/qv/testmech.key." + std::to_string(uid);
    const std::string script_file = "/var/qv/testmech.script." + std::to_string(uid);
    write_file(key, "hub client test key");
    chown(key.c_str(), uid, uid);
    chmod(key.c_str(), 0600);
    write_file(script_file, "key " + key + "\n");
    chmod(script_file.c_str(), 0644);
    pid_t child = fork();
    if (child == 0) {
        const gid_t g = uid;
        if (setgroups(1, &g) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(90);
        setenv("QV_TESTMECH_SCRIPT", script_file.c_str(), 1);
        _exit(body());
    }
    return child;
}

int status_of(pid_t child) {
    int st = 0;
    waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// One byte through a pipe: a child tells the test, or the test a child.
struct Signal {
    int fd[2] = {-1, -1};
    Signal() { EXPECT_EQ(0, pipe(fd)); }
    ~Signal() {
        close(fd[0]);
        close(fd[1]);
    }
    void raise(uint8_t byte = 'x') { (void)!write(fd[1], &byte, 1); }
    bool wait(int timeout_ms = 60000) { return take(timeout_ms) >= 0; }
    // The byte raised, -1 when none came in time.
    int take(int timeout_ms = 60000) {
        struct pollfd p = {fd[0], POLLIN, 0};
        uint8_t c;
        return poll(&p, 1, timeout_ms) == 1 && read(fd[0], &c, 1) == 1 ? c : -1;
    }
};

// The time an ordinary client (root) takes to open a session and have a
// definition query answered; -1 when it is not.
long ordinary_client_ms() {
    const auto t0 = std::chrono::steady_clock::now();
    Session s;
    s.conn = Conn::local();
    std::string why;
    if (!s.conn.ok() || !s.open(19, false, &why)) return -1;
    if (!s.send({qdef(9)})) return -1;
    std::optional<Group> g = s.answer(20000);
    if (!g || g->units.empty() || g->units[0].id != 9) return -1;
    return ms_since(t0);
}

// Before a session only what the handshake can need is read: its largest
// messages are, one byte more closes the connection with message 37
// (1024); qvtest1's twelve connections declaring groups of 64 MiB before a
// session (and sending 48 MiB of each) cost the hub nothing while an
// ordinary client is served.
TEST_F(Clients, BeforeASessionOnlyWhatTheHandshakeNeedsIsRead) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to connect as another user";
    auto d = hub("-d cci=1");
    const Bytes start = vizraw::start_session(1, v16());
    const struct {
        const char* name;
        std::vector<Bytes> before;  // commands that take the session there
        Bytes last;
        bool read;
    } cases[] = {
        {"the largest start session", {}, padded(start, 6308 - 32), true},
        {"a start session one byte longer", {}, padded(start, 6308 - 31), false},
        {"the largest authentication",
         {start},
         vizraw::authenticate(2, Bytes(66632 - 72, 7)),
         true},
        {"an authentication one byte longer",
         {start},
         vizraw::authenticate(2, Bytes(66632 - 71, 7)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = default_log().size();
        Session s;
        s.conn = Conn::local();
        for (const Bytes& b : c.before) {
            ASSERT_TRUE(s.send({b}));
            ASSERT_TRUE(s.answer().has_value());
        }
        ASSERT_TRUE(s.send({c.last}));
        if (c.read) {
            // Answered (the token itself is the mechanism's to refuse).
            EXPECT_TRUE(s.answer().has_value());
        } else {
            EXPECT_TRUE(s.conn.closed());
            EXPECT_TRUE(qvtest::eventually(
                [&] { return default_log().find(msg37(1024), mark) != std::string::npos; }));
        }
    }
    const size_t mark = default_log().size();
    const long base = peak_kib(d->pid());
    Signal sending;
    const pid_t attacker = spawn_as(kTestUser, [&] {
        std::vector<Conn> conns;
        for (int i = 0; i < 12; ++i) conns.push_back(Conn::local());
        Bytes head = start_group();
        qv::put_le32(head.data(), 64u << 20);
        head.resize(32);
        const Bytes mib(1u << 20, 0x5A);
        std::vector<bool> open(conns.size(), true);
        for (size_t i = 0; i < conns.size(); ++i) open[i] = conns[i].send(head);
        sending.raise();
        for (int m = 0; m < 48; ++m)
            for (size_t i = 0; i < conns.size(); ++i)
                if (open[i]) open[i] = conns[i].send(mib);
        return 0;
    });
    ASSERT_TRUE(sending.wait());
    const long took = ordinary_client_ms();
    EXPECT_EQ(0, status_of(attacker));
    const long grown = peak_kib(d->pid()) - base;
    std::printf(
        "twelve connections of 64 MiB before a session: the hub's peak resident size "
        "grew by %ld KiB (to %ld KiB); an ordinary client's session and query: %ld ms\n",
        grown, peak_kib(d->pid()), took);
    EXPECT_LT(grown, 16 * 1024);
    EXPECT_GE(took, 0);
    EXPECT_TRUE(qvtest::eventually(
        [&] { return count_of(default_log().substr(mark), msg37(1024)) >= 12; }));
}

// After the session: a group longer than the session's bound is refused
// at its header; what all sessions hold together is bounded, the one
// holding the most paying; a client that never reads its responses is
// closed once they pass its bound; each with message 37.  An ordinary
// client is served throughout.
TEST_F(Clients, WhatSessionsHoldIsBounded) {
    auto d = hub("-d cci=1", "MONITORD_CLIENT_BYTES=4194304 MONITORD_CLIENT_TOTAL_BYTES=10485760");
    auto opened = [] {
        auto s = std::make_unique<Session>();
        s->conn = Conn::local();
        std::string why;
        EXPECT_TRUE(s->open(19, false, &why)) << why;
        return s;
    };
    auto header_of = [](Session& s, uint32_t length) {
        Bytes g = vizraw::group(s.version, ++s.seq, {qdef(s.next_id++)});
        qv::put_le32(g.data(), length);
        g.resize(32);
        return g;
    };
    size_t mark = default_log().size();
    {
        auto s = opened();
        ASSERT_TRUE(s->conn.send(header_of(*s, (4u << 20) + 8)));
        EXPECT_TRUE(s->conn.closed());
        EXPECT_TRUE(qvtest::eventually(
            [&] { return default_log().find(msg37(1024), mark) != std::string::npos; }));
    }
    // Three groups of 4 MiB on their way: the third passes the 10 MiB of
    // all, and one of the three goes.
    mark = default_log().size();
    std::vector<std::unique_ptr<Session>> big;
    for (int i = 0; i < 3; ++i) {
        big.push_back(opened());
        ASSERT_TRUE(big.back()->conn.send(header_of(*big.back(), 4u << 20)));
    }
    EXPECT_TRUE(qvtest::eventually([&] {
        return std::count_if(big.begin(), big.end(), [](auto& s) { return s->conn.closed(0); }) ==
               1;
    }));
    EXPECT_TRUE(qvtest::eventually(
        [&] { return default_log().find(msg37(2048), mark) != std::string::npos; }));
    EXPECT_GE(ordinary_client_ms(), 0);
    big.clear();
    // Queries whose answers are never read.
    mark = default_log().size();
    auto deaf = opened();
    std::vector<Bytes> many;
    for (int i = 0; i < 100; ++i) many.push_back(qdef(1000 + i));
    const auto t0 = std::chrono::steady_clock::now();
    while (ms_since(t0) < 60000 && deaf->send(many)) {
    }
    EXPECT_TRUE(deaf->conn.closed());
    EXPECT_TRUE(qvtest::eventually(
        [&] { return default_log().find(msg37(2048), mark) != std::string::npos; }));
    EXPECT_GE(ordinary_client_ms(), 0);
}

// Holds `count` connections that send nothing (from the address `from`
// over TCP, else local); tells `ready` once they are open and keeps them
// until `done`; its status is how many stayed open.  With `mark`: once
// told there, it tells `told` how many are open then, and its status adds
// kFirstClosed when the first of those (the longest idle) is not open at
// the end.
constexpr int kFirstClosed = 128;
int hold_idle(int count, Signal* ready, Signal* done, const std::string& from,
              bool sessions = false, Signal* mark = nullptr, Signal* told = nullptr) {
    std::vector<Conn> held;
    for (int i = 0; i < count; ++i) {
        Conn c = from.empty() ? Conn::local() : Conn::tcp(kRemote, kPort, from);
        if (sessions) {
            // Open, then idle.
            Session s;
            s.conn = std::move(c);
            std::string why;
            if (!from.empty()) s.host = kRemote;
            if (!s.open(16, false, &why)) continue;
            c = std::move(s.conn);
        }
        if (c.ok()) held.push_back(std::move(c));
    }
    ready->raise();
    Conn* first = nullptr;
    if (mark != nullptr && mark->wait()) {
        int open = 0;
        for (Conn& c : held) {
            if (!c.quiet(0)) continue;
            ++open;
            if (first == nullptr) first = &c;
        }
        told->raise(static_cast<uint8_t>(open));
    }
    done->wait();
    int open = 0;
    for (Conn& c : held) open += c.quiet(0);
    return open + (first != nullptr && !first->quiet(0) ? kFirstClosed : 0);
}

// A new client's start session: the milliseconds to its answer, -1 when
// the connection is refused or not answered.
long start_answered_ms(Conn c) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!c.ok() || !c.send(start_group())) return -1;
    std::optional<Group> g = c.read(false, 10000);
    return g && !g->units.empty() ? ms_since(t0) : -1;
}

// Four users holding 64 connections each that send nothing (more than the
// descriptors other clients may have): a fifth user is answered at once,
// the oldest connection without a session making room; the same with one
// user's connections from four addresses over TCP, and with that user's
// open sessions from four addresses filling the descriptors (the longest
// idle of the address holding the most goes).  A connection that sends no handshake message in
// the handshake's time (1 s here) is closed; one whose client fetches its
// credentials next (state 4) is not.
TEST_F(Clients, NewClientsFindRoomWhenTheDescriptorsRunOut) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to connect as another user";
    // No connection goes for want of a handshake message while a case
    // fills the descriptors (the default 10 s pass on a busy machine), so
    // that only making room for the fifth client frees one.
    auto d = hub("-r -d cci=1", "MONITORD_HANDSHAKE_TIMEOUT=3600");
    ASSERT_TRUE(qvtest::eventually([] { return Conn::tcp(kRemote, kPort).ok(); }));
    const uid_t users[] = {4101, 4102, 4103, 4104};
    const struct {
        const char* name;
        std::vector<std::string> from;  // addresses; local when empty
        // Open sessions, one address after the other, on exactly the
        // descriptors other clients than root's may have.
        bool sessions;
    } cases[] = {
        {"four local users", {}, false},
        {"one user's four addresses", {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"}, false},
        {"one user's sessions from four addresses",
         {"127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"},
         true},
    };
    // The descriptors up to 223 that the hub holds for good: its own from
    // its start, and sockets.  A file that the security thread reads for a
    // moment (a key, the password file) is left out: it does not stay.
    const std::string fds = "/proc/" + std::to_string(d->pid()) + "/fd/";
    auto link_of = [&](int fd) {
        std::error_code ec;
        return fs::read_symlink(fds + std::to_string(fd), ec).string();
    };
    auto is_socket = [&](int fd) { return link_of(fd).rfind("socket:", 0) == 0; };
    // The mechanism that the security thread loads at its start keeps its
    // descriptor open while it is loaded.  On a busy machine the thread
    // loaded it after the listeners were up: taken for a free one, it left
    // the hub one short for good.  The hub's own are taken once it is open.
    ASSERT_TRUE(qvtest::eventually([&] {
        for (const int fd : qvtest::open_fds(d->pid()))
            if (link_of(fd) == kMechLib) return true;
        return false;
    })) << "the hub never loaded "
        << kMechLib;
    std::set<int> own;
    for (const int fd : qvtest::open_fds(d->pid()))
        if (fd <= 223) own.insert(fd);
    auto free_slots = [&] {
        int taken = 0;
        for (const int fd : qvtest::open_fds(d->pid()))
            taken += fd <= 223 && (own.count(fd) != 0 || is_socket(fd));
        return 224 - taken;
    };
    // What the hub holds besides its own and sockets (counted free).
    auto strays = [&] {
        std::string t;
        for (const int fd : qvtest::open_fds(d->pid()))
            if (fd <= 223 && own.count(fd) == 0 && !is_socket(fd))
                t += " " + std::to_string(fd) + " " + link_of(fd);
        return t;
    };
    const int initial = free_slots();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connections of the case before have gone.
        ASSERT_TRUE(qvtest::eventually([&] { return free_slots() >= initial; }));
        Signal ready[4], done, mark[4], told[4];
        std::vector<pid_t> holders;
        for (size_t i = 0; i < 4; ++i) {
            const std::string from = c.from.empty() ? "" : c.from[i];
            Signal* r = &ready[i];
            const int n = c.sessions ? std::min(64, free_slots()) : 64;
            Signal* m = c.sessions ? &mark[i] : nullptr;
            Signal* t = &told[i];
            holders.push_back(spawn_as(c.from.empty() ? users[i] : users[0],
                                       [&done, r, from, n, ses = c.sessions, m, t] {
                                           return hold_idle(n, r, &done, from, ses, m, t);
                                       }));
            if (c.sessions) {
                ASSERT_TRUE(r->wait());
            }
        }
        for (size_t i = 0; i < 4 && !c.sessions; ++i) ASSERT_TRUE(ready[i].wait());
        // Every descriptor the others may have is taken, once the hub has
        // accepted what is waiting.  Each holder's sessions were counted
        // from the hub's free descriptors, and one the hub held only for a
        // moment then is left free after (on a busy machine the hub stayed
        // one short for good): local root's connections, which never go
        // for another client, take what is left.
        std::vector<Conn> root_held;
        EXPECT_TRUE(qvtest::eventually([&] {
            const int left = free_slots();
            if (left > 0) {
                root_held.push_back(Conn::local());
                qvtest::eventually([&] { return free_slots() < left; }, std::chrono::seconds(5));
            }
            return free_slots() == 0;
        })) << free_slots()
            << " descriptors free; others than sockets:" << strays();
        // What each holder has open now: making room for a holder's own
        // session (while the security thread read a file for a moment)
        // may have closed one already.
        std::vector<int> at_mark;
        for (int i = 0; i < 4 && c.sessions; ++i) {
            mark[i].raise();
            at_mark.push_back(told[i].take());
        }
        const bool remote = !c.from.empty();
        const pid_t fifth = spawn_as(4105, [remote, &c] {
            const long t = start_answered_ms(remote ? Conn::tcp(kRemote, kPort) : Conn::local());
            std::printf(
                "%s holding every descriptor: a fifth client's start session answered "
                "in %ld ms (-1: refused)\n",
                c.name, t);
            std::fflush(stdout);
            return t >= 0 ? 0 : 1;
        });
        EXPECT_EQ(0, status_of(fifth));
        std::printf("%s: the hub's peak resident size %ld KiB\n", c.name, peak_kib(d->pid()));
        std::fflush(stdout);
        for (int i = 0; i < 4; ++i) done.raise();
        std::vector<int> held;
        for (pid_t h : holders) held.push_back(status_of(h));
        EXPECT_GT(std::accumulate(held.begin(), held.end(), 0,
                                  [](int sum, int h) { return sum + h % kFirstClosed; }),
                  0);
        if (c.sessions) {
            // Every session open and idle, none waiting for a handshake:
            // the one that went for the fifth client is the longest idle
            // of the address holding the most (among equals the first
            // holder's, whose sessions are older), and no other.
            const size_t most = std::max_element(at_mark.begin(), at_mark.end()) - at_mark.begin();
            std::vector<int> want = at_mark;
            want[most] += kFirstClosed - 1;
            EXPECT_EQ(want, held) << "open before the fifth client: "
                                  << ::testing::PrintToString(at_mark);
        }
    }
    EXPECT_TRUE(traced("closed for a new client: the oldest without a session"));
    EXPECT_TRUE(traced(
        "closed for a new client: the longest idle of the user or address holding the most"));
    d.reset();
    d = hub("-d cci=1", "MONITORD_HANDSHAKE_TIMEOUT=1");
    Session waiting;
    waiting.conn = Conn::local();
    ASSERT_TRUE(waiting.send({vizraw::start_session(1, v16())}));
    ASSERT_TRUE(waiting.answer().has_value());  // state 4: its credentials next
    Conn idle = Conn::local();
    ASSERT_TRUE(idle.ok());
    EXPECT_TRUE(idle.closed(10000));
    EXPECT_TRUE(traced("closed: no handshake message in 1.0 seconds (state 1)"));
    EXPECT_TRUE(waiting.conn.quiet(0));
}

// ---- TCP --------------------------------------------------------------------------------

TEST_F(Clients, TcpClientsComeThroughQvremote) {
    auto d = hub("-r");
    ASSERT_TRUE(qvtest::eventually([] { return Conn::tcp(kRemote, kPort).ok(); }));
    Session s;
    s.conn = Conn::tcp(kRemote, kPort);
    s.host = kRemote;
    std::string why;
    ASSERT_TRUE(s.open(19, true, &why)) << why;
    EXPECT_TRUE(s.sign);
    EXPECT_EQ(0, library_session(remote_contact())) << thread_error_text();
    // Requests 260 and 259 close and open the listener.
    EXPECT_EQ(0, request(260, "").rc);
    ASSERT_TRUE(qvtest::eventually([] { return !Conn::tcp(kRemote, kPort).ok(); }));
    EXPECT_EQ("", sh(bin("monportstart") + " -s qvrmc"));
    EXPECT_TRUE(qvtest::eventually([] { return Conn::tcp(kRemote, kPort).ok(); }));
}

TEST_F(Clients, TheMessageAuthenticationPolicyRequiredRefusesUnsignedRemoteSessions) {
    auto d = hub("-r -m");
    ASSERT_TRUE(qvtest::eventually([] { return Conn::tcp(kRemote, kPort).ok(); }));
    auto remote = [](uint32_t version, bool protect) {
        Session s;
        s.conn = Conn::tcp(kRemote, kPort);
        s.host = kRemote;
        std::string why;
        return s.open(version, protect, &why);
    };
    EXPECT_TRUE(remote(19, true));
    const struct {
        const char* name;
        const char* script;
        uint32_t version;
        bool protect;
    } refused[] = {
        {"version 17 cannot sign", "", 17, false},
        {"unprotected version 19", "", 19, false},
        {"unauthenticated and protected", "unauth\n", 19, true},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        script(c.script);
        size_t mark = default_log().size();
        EXPECT_FALSE(remote(c.version, c.protect));
        EXPECT_TRUE(qvtest::eventually(
            [&] { return default_log().find(msg37(512), mark) != std::string::npos; }));
    }
    // Local sessions are not bound by it.
    script("unauth\n");
    Session s;
    s.conn = Conn::local();
    std::string why;
    EXPECT_TRUE(s.open(19, false, &why)) << why;
}

TEST_F(Clients, ABusyPortIsTriedFourTimesThenTcpStaysOff) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    ASSERT_EQ(0, bind(blocker, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(blocker, 4));
    const auto begun = std::chrono::steady_clock::now();
    auto d = hub("-r");
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find("System call name bind") != std::string::npos;
    })) << logged();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_EQ(3u, trace_count("cci: port 4657 busy, bound again in 10 seconds"));
    // Three waits of 10 s at the scale (rounded to the scheduler's half seconds).
    EXPECT_GE(took, 1.5);
    close(blocker);
    EXPECT_FALSE(Conn::tcp(kRemote, kPort).ok());
    EXPECT_EQ("", sh(bin("monportstart") + " -s qvrmc"));
    EXPECT_TRUE(qvtest::eventually([] { return Conn::tcp(kRemote, kPort).ok(); }));
}

// ---- socket files of dead clients ----------------------------------------------------------

// A socket file at `path`, left behind (closed) or held open.
int socket_file(const std::string& path, bool keep) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a)) << path;
    if (keep) return fd;
    close(fd);
    return -1;
}

pid_t dead_pid() {
    pid_t p = fork();
    if (p == 0) _exit(0);
    waitpid(p, nullptr, 0);
    return p;
}

TEST_F(Clients, SocketFilesOfDeadClientsArePruned) {
    const std::string dead = "/tmp/.qv_mc_" + std::to_string(dead_pid()) + "_gone";
    const std::string live = "/tmp/.qv_mc_" + std::to_string(getpid()) + "_live";
    const std::string listed = "/tmp/.qv_mc_" + std::to_string(dead_pid()) + "_listed";
    const std::string link = "/tmp/.qv_mc_" + std::to_string(dead_pid()) + "_link";
    const std::string target = "/tmp/prune-target";
    for (const std::string& p : {dead, live, listed, link, target}) fs::remove(p);
    socket_file(dead, false);
    socket_file(live, false);
    int held = socket_file(listed, true);
    socket_file(target, false);
    fs::create_symlink(target, link);
    auto d = hub("-d cci=2");
    EXPECT_TRUE(traced("cci: client socket files pruned (1 removed)"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));
    for (const std::string& p : {live, listed, link, target})
        EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_TRUE(fs::is_symlink(link));
    // Once the kernel forgets it, the controller's refresh takes it.
    close(held);
    refresh();
    EXPECT_TRUE(qvtest::eventually([&] { return !fs::exists(fs::symlink_status(listed)); }));
    EXPECT_TRUE(fs::exists(fs::symlink_status(live)));
}

}  // namespace

// ---- definition queries ----------------------------------------------------------------------

// A definition query: options 32, class name 36, selector 40, names 48.
Bytes qdef_cmd(uint32_t code, uint32_t id, const char* cls, uint32_t selector,
               const std::vector<std::string>& names = {}, uint32_t options = 0) {
    vizraw::Command c(code, id);
    uint32_t at = static_cast<uint32_t>(52 + 4 * names.size());
    const uint32_t cls_at = cls != nullptr ? at : vizraw::kNone;
    if (cls != nullptr) at += static_cast<uint32_t>(std::strlen(cls) + 1);
    c.w.u32(options).u32(cls_at).u32(selector).u32(0).u32(static_cast<uint32_t>(names.size()));
    for (const std::string& n : names) {
        c.w.u32(at);
        at += static_cast<uint32_t>(n.size() + 1);
    }
    if (cls != nullptr) c.w.raw(cls, std::strlen(cls) + 1);
    for (const std::string& n : names) c.w.raw(n.c_str(), n.size() + 1);
    return c.done();
}

uint32_t w32(const Unit& u, uint32_t off) { return qv::get_le32(u.b.data() + off); }
std::string text(const Unit& u, uint32_t field) { return u.text_at(w32(u, field)); }

TEST_F(Clients, DefinitionQueriesAreAnsweredFromTheClassDatabase) {
    auto d = hub();
    Session s;
    s.conn = Conn::local();
    std::string why;
    ASSERT_TRUE(s.open(19, false, &why)) << why;
    auto ask = [&](const Bytes& cmd) {
        EXPECT_TRUE(s.send({cmd}));
        auto g = s.answer();
        EXPECT_TRUE(g.has_value());
        EXPECT_EQ("", g ? g->fault : "");
        return g ? g->units : std::vector<Unit>{};
    };
    // Every class, in class-id order: Zyb.Sample 2, Test.A 12, Test.B 13,
    // Test.C 14.
    auto all = ask(qdef_cmd(0x10, 1, nullptr, 0));
    ASSERT_EQ(4u, all.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(0x10u, all[i].code);
        EXPECT_EQ(i == 3 ? 1u : 0u, all[i].flags & 0x1) << "the last one ends the command";
    }
    const Unit& a = all[1];
    EXPECT_EQ("Test.A", text(a, 60));
    EXPECT_EQ(12u, w32(a, 64));
    EXPECT_EQ(6u, w32(a, 56)) << "class properties";
    EXPECT_EQ("Test.A", text(a, 68)) << "no catalogue: the name";
    EXPECT_EQ("description is not available", text(a, 72));
    EXPECT_EQ("Name", text(a, 76));
    const std::vector<uint32_t> counts = {2, 6, 5, 3, 1, 1, 1};
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(counts[i], w32(a, 80 + 4 * i)) << i;
    ASSERT_EQ(1u, w32(a, 112));
    EXPECT_EQ("FakeRM", text(a, 116));
    EXPECT_EQ(vizraw::kNone, w32(all[2], 76)) << "Test.B has no locator";
    // Without descriptions every display name and description is -1.
    auto bare = ask(qdef_cmd(0x10, 2, "Test.A", 0, {}, 0x1));
    ASSERT_EQ(1u, bare.size());
    EXPECT_EQ(vizraw::kNone, w32(bare[0], 68));
    EXPECT_EQ(vizraw::kNone, w32(bare[0], 72));
    EXPECT_EQ("Test.A", text(bare[0], 60));

    // Every resource attribute, then the node name list with the hub's texts.
    auto pattrs = ask(qdef_cmd(0x11, 3, "Test.A", 0));
    ASSERT_EQ(6u, pattrs.size());
    EXPECT_EQ("Name", text(pattrs[0], 60));
    EXPECT_EQ(0x7FFFFFFFu, w32(pattrs[5], 76));
    EXPECT_EQ("NodeNameList", text(pattrs[5], 60));
    EXPECT_EQ("Node Name List", text(pattrs[5], 64));
    EXPECT_EQ("Node Identifiers", text(pattrs[2], 64));
    EXPECT_EQ(2u, w32(pattrs[3], 92)) << "State has two variety ranges";

    // Actions: one response per class; a class without actions (asked
    // without descriptions: Zyb.Sample has no catalogue) has 104 bytes.
    auto none = ask(qdef_cmd(0x16, 4, "Zyb.Sample", 0, {}, 0x1));
    ASSERT_EQ(1u, none.size());
    EXPECT_EQ(104u, none[0].length);
    EXPECT_EQ(0u, w32(none[0], 60));
    EXPECT_EQ(2u, w32(none[0], 56) & 0xFFFF);
    auto move = ask(qdef_cmd(0x16, 5, "Test.A", 0));
    ASSERT_EQ(1u, move.size());
    ASSERT_EQ(1u, w32(move[0], 60));
    EXPECT_EQ("Move", text(move[0], 68));
    EXPECT_EQ(30u, w32(move[0], 64 + 32));

    // Dynamic attributes with their expressions.
    auto load = ask(qdef_cmd(0x12, 8, "Test.A", 1, {"Load"}));
    ASSERT_EQ(1u, load.size());
    EXPECT_EQ(1u, w32(load[0], 88)) << "a quantity";
    EXPECT_EQ("Load > 90", text(load[0], 128));
    EXPECT_EQ("Load < 60", text(load[0], 136));
    EXPECT_EQ(vizraw::kNone, w32(load[0], 144));

    // Structured data of the define argument: one response, no program name.
    auto point = ask(qdef_cmd(0x14, 9, "Test.A", 9));
    ASSERT_EQ(1u, point.size());
    EXPECT_EQ(vizraw::kNone, w32(point[0], 60));
    EXPECT_EQ(9u, w32(point[0], 64));
    ASSERT_EQ(3u, w32(point[0], 72));
    EXPECT_EQ("Colour", text(point[0], 76 + 40));
    EXPECT_EQ(2u, w32(point[0], 76 + 40 + 16));

    // Valid values: a plain list, none (one zeroed entry, label -1), and the
    // elements of a structured-data attribute with string values in the
    // data area.
    // The formatted query holds the ids ascending: Name, State, Where.
    auto vv = ask(qdef_cmd(0x15, 10, "Test.A", 1, {"State", "Name", "Where"}));
    ASSERT_EQ(3u, vv.size());
    const Unit& state = vv[1];
    ASSERT_EQ(3u, w32(state, 76));
    EXPECT_EQ(2u, w32(state, 80 + 64));
    EXPECT_EQ(4u, w32(state, 80 + 64 + 8));
    EXPECT_EQ(3u, w32(state, 64)) << "the attribute's type";
    const Unit& name_vv = vv[0];
    EXPECT_EQ(112u, name_vv.length);
    EXPECT_EQ(0u, w32(name_vv, 76));
    EXPECT_EQ(vizraw::kNone, w32(name_vv, 96));
    EXPECT_EQ(vizraw::kNone, name_vv.data_off) << "no value in a data area";
    const Unit& where = vv[2];
    EXPECT_EQ(11u, w32(where, 64));
    ASSERT_EQ(2u, w32(where, 76));
    EXPECT_EQ(2u, w32(where, 80 + 20)) << "the Colour element";
    ASSERT_NE(vizraw::kNone, where.data_off);
    EXPECT_EQ("green", where.text_at(where.data_off + w32(where, 80 + 32)));

    // A refused one gets the body of its kind.
    auto bad = ask(qdef_cmd(0x11, 6, "Test.A", 0, {"Bogus"}));
    ASSERT_EQ(1u, bad.size());
    EXPECT_EQ(0x30025u, bad[0].error);
    EXPECT_EQ(1u, bad[0].flags & 0x1);
    for (uint32_t off : {60u, 64u, 68u, 72u, 88u}) EXPECT_EQ(vizraw::kNone, w32(bad[0], off));

    // A class name outside the command: the protocol error, then the close.
    Bytes hostile = qdef_cmd(0x10, 7, "Test.A", 0);
    qv::put_le32(hostile.data() + 36, 0x7FFFFFF0);
    auto refused = ask(hostile);
    ASSERT_EQ(1u, refused.size());
    EXPECT_EQ(0x20001u, refused[0].error);
    EXPECT_TRUE(s.conn.closed());
}

// ---- commands a resource manager answers -------------------------------------------------

namespace {

const std::string kStubDir = "/var/qv/rmstub";

// FakeRM as rmstub answering from its table, started by the hub on demand.
void define_stub(const std::string& table) {
    fs::remove_all(kStubDir);
    fs::create_directories(kStubDir);
    write_file(kStubDir + "/table", table);
    write_file(kRmDefs + "/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
               "\tStartCommand=\"" +
                   bin("rmstub") + " FakeRM 1 --table " + kStubDir + "/table --calls " + kStubDir +
                   "/calls --ready " + kStubDir + "/ready --until " + kStubDir + "/until\"\n");
}

// Lines of rmstub's calls log ("TIME tid=N CALL") naming this call.
size_t calls_of(const std::string& call) {
    size_t n = 0;
    for (const std::string& line : qvtest::read_lines(kStubDir + "/calls")) {
        const size_t at = line.find(' ', line.find("tid="));
        if (at != std::string::npos && line.compare(at + 1, std::string::npos, call) == 0) ++n;
    }
    return n;
}

struct Enumerated {
    int rc = -1;
    uint32_t count = 0;  // responses
    uint32_t error = 0;
    std::string message;
    std::vector<uint32_t> ids;
    std::string class_name;
};

Enumerated enumerate(mc_sess_hndl_t h, const char* class_name) {
    Enumerated out;
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    out.rc = mc_enumerate_resources_bp_1(h, &r, &n, class_name, nullptr);
    out.count = n;
    for (qv_uint32_t k = 0; r != nullptr && k < n; ++k) {
        out.error = r[k].mc_error.mc_errnum;
        if (r[k].mc_error.mc_error_msg != nullptr) out.message = r[k].mc_error.mc_error_msg;
        if (r[k].mc_class_name != nullptr) out.class_name = r[k].mc_class_name;
        for (qv_uint32_t i = 0; i < r[k].mc_rsrc_handle_count; ++i)
            out.ids.push_back(r[k].mc_rsrc_handles[i].id.id1);
    }
    if (r != nullptr) mc_free_response_1(r);
    return out;
}

// The ACL line granting root of this host everything.
std::string root_may_all() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return std::string("DEFAULT\n root@") + host + " * rw\n";
}

// A local-scope session of the client library with the hub.
mc_sess_hndl_t local_session() {
    qv_contact_t local = local_contact();
    mc_sess_hndl_t h{};
    EXPECT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h))
        << thread_error_text();
    return h;
}

}  // namespace

// The first enumerate of a class (Test.B, subdivided) starts its manager (not running before);
// once it is ready the hub binds the class once and sends the enumerate;
// the client gets the handles.  Its end answers the next command at once
// with "not available" instead of leaving it waiting.
TEST_F(Clients, AnEnumerateStartsTheManagerBindsItsClassOnceAndGetsTheHandles) {
    define_stub("class 13\nresource 13 7 0=string:a\nresource 13 8 0=string:b\n");
    write_file(kAclFile, root_may_all());
    auto d = hub();
    mc_sess_hndl_t h = local_session();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Enumerated e = enumerate(h, "Test.B");
        ASSERT_EQ(0, e.rc) << thread_error_text() << default_log();
        ASSERT_EQ(1u, e.count);
        EXPECT_EQ(0u, e.error) << e.message;
        EXPECT_EQ("Test.B", e.class_name);
        EXPECT_EQ((std::vector<uint32_t>{7, 8}), e.ids);
    }
    EXPECT_EQ(1u, calls_of("BindRCCP 13"));
    EXPECT_EQ(2u, calls_of("EnumerateResources"));

    write_file(kStubDir + "/until", "");
    EXPECT_TRUE(traced("rmctrl: FakeRM: connection on fd"));
    Enumerated gone = enumerate(h, "Test.B");
    ASSERT_EQ(0, gone.rc);
    ASSERT_EQ(1u, gone.count);
    EXPECT_EQ(0x4000au, gone.error);
    EXPECT_EQ(
        "2610-415 Cannot execute the command. The resource manager FakeRM is not "
        "available.\n",
        gone.message);
    EXPECT_TRUE(gone.ids.empty());
    EXPECT_EQ(0, mc_end_session_1(h));
}

namespace {

// What a class action of Test.B (Ping: X, Tag) answered: each result's X and
// Tag in the order delivered, and the responses with an error.
struct Pings {
    int rc = -1;
    std::vector<int32_t> xs;
    std::set<std::string> tags;
    uint32_t errors = 0;
    void take(const mc_class_action_rsp_2_t& r) {
        if (r.mc_error.mc_errnum != 0) ++errors;
        for (qv_uint32_t i = 0; i < r.mc_count; ++i) {
            const qv_structured_data_t* sd = r.mc_data[i];
            if (sd == nullptr || sd->element_count != 2) {
                ++errors;
                continue;
            }
            xs.push_back(sd->elements[0].value.val_int32);
            tags.insert(sd->elements[1].value.ptr_char != nullptr ? sd->elements[1].value.ptr_char
                                                                  : "(none)");
        }
    }
    static void cb(mc_sess_hndl_t, mc_class_action_rsp_2_t* r, void* arg) {
        static_cast<Pings*>(arg)->take(*r);
        mc_free_response_1(r);
    }
};

Pings ping(mc_sess_hndl_t h, bool callback) {
    qv_structured_data_element_t frame[3] = {};
    auto* in = reinterpret_cast<qv_structured_data_t*>(frame);
    in->element_count = 2;
    static char tag[] = "in";
    in->elements[0].data_type = QV_INT32;
    in->elements[1].data_type = QV_CHAR_PTR;
    in->elements[1].value.ptr_char = tag;
    Pings p;
    if (callback) {
        p.rc = mc_invoke_class_action_bc_2(h, Pings::cb, &p, "Test.B", "Ping", nullptr, 0, in);
        return p;
    }
    mc_class_action_rsp_2_t* r = nullptr;
    qv_uint32_t n = 0;
    p.rc = mc_invoke_class_action_bp_2(h, &r, &n, "Test.B", "Ping", nullptr, 0, in);
    for (qv_uint32_t i = 0; r != nullptr && i < n; ++i) p.take(r[i]);
    if (r != nullptr) mc_free_response_1(r);
    return p;
}

}  // namespace

// A class action whose manager answers tens of thousands of results in one
// packet: every client response carries its own result only (a copy of the
// packet's whole value area in each made the message grow with the square of
// the results, past what the client reads at some hundreds), and the hub
// ends a message before it outgrows the entries one holds, so the rest come
// in the next.  Both delivery forms get every result once, in order.
TEST_F(Clients, AClassActionOfManyResultsReachesTheClientWhole) {
    constexpr int32_t kResults = 33000;
    const std::string tag(40, 't');
    define_stub("class 13\nanswer 13 1 int32:0 string:" + tag + "\nrepeat 13 1 " +
                std::to_string(kResults) + "\n");
    write_file(kAclFile, root_may_all());
    auto d = hub();
    mc_sess_hndl_t h = local_session();
    std::vector<int32_t> in_order(kResults);
    for (int32_t k = 0; k < kResults; ++k) in_order[size_t(k)] = k;
    for (bool callback : {true, false}) {
        SCOPED_TRACE(callback ? "callback" : "pointer");
        const Pings p = ping(h, callback);
        ASSERT_EQ(0, p.rc) << thread_error_text() << default_log();
        EXPECT_EQ(0u, p.errors);
        EXPECT_TRUE(p.xs == in_order) << p.xs.size() << " results";
        EXPECT_EQ(std::set<std::string>{tag}, p.tags);
    }
    // The hub serves on.
    EXPECT_EQ(0, enumerate(h, "Test.B").rc);
    EXPECT_EQ(0, mc_end_session_1(h));
}

namespace {

// The class events a registration's callback got, in order.
struct ClassEvents {
    struct One {
        uint32_t error, flags, count;
        int32_t value;
        std::string class_name;
    };
    std::vector<One> got;
    static void cb(mc_sess_hndl_t, mc_class_event_t* e, void* arg) {
        auto* self = static_cast<ClassEvents*>(arg);
        One o{e->mc_error.mc_errnum, static_cast<uint32_t>(e->mc_event_flags), e->mc_attr_count,
              e->mc_attr_count != 0 ? e->mc_attrs[0].mc_at_value.val_int32 : -1,
              e->mc_class_name != nullptr ? e->mc_class_name : ""};
        self->got.push_back(o);
        mc_free_response_1(e);
    }
};

// One item delivered within a generous deadline (false when none came);
// `fd` the session's descriptor (it is allocated once).
bool dispatch_one(mc_sess_hndl_t h, int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    return mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT) == 0;
}

}  // namespace

// A class registration through the hub and rmstub (Test.B's quantum
// attribute Pulse): the manager's first answer gives the immediate event
// (false, asked for at once), a notified 1 the event, a 0 no event, the
// next 1 an event (the quantum reads 0 again after each pass); unregister
// stops monitoring at the manager; registered again it starts again, and
// the manager's end gives one stale event.  (The client library refuses
// query event for class registrations.)
TEST_F(Clients, AClassRegistrationGetsItsEventsFromTheManager) {
    define_stub("class 13\ncvalue 13 0=int32:0\nvalue 13 0 0=int32:1 " + kStubDir +
                "/one\nvalue 13 0 0=int32:0 " + kStubDir + "/zero\nvalue 13 0 0=int32:1 " +
                kStubDir + "/again\n");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    write_file(kAclFile, std::string("DEFAULT\n root@") + host + " * rw\n");
    auto d = hub();
    qv_contact_t local = local_contact();
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h))
        << thread_error_text();
    int fd = -1;
    ASSERT_EQ(0, mc_get_descriptor_1(h, &fd));
    ClassEvents ev;
    mc_reg_rsp_t* r = nullptr;
    ASSERT_EQ(0, mc_reg_class_event_bp_1(h, &r, MC_REG_OPTS_IMMED_EVAL, "Test.B", nullptr, 0,
                                         "Pulse", nullptr, ClassEvents::cb, &ev))
        << thread_error_text();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, r->mc_error.mc_errnum);
    const mc_registration_id_t id = r->mc_registration_id;
    mc_free_response_1(r);
    ASSERT_TRUE(dispatch_one(h, fd)) << default_log();
    ASSERT_EQ(1u, ev.got.size());
    EXPECT_EQ(0u, ev.got[0].error);
    EXPECT_EQ(0x6u, ev.got[0].flags);  // MC_EVENT_EXPR_FALSE | MC_EVENT_IMMED_EVAL
    EXPECT_EQ(0, ev.got[0].value);
    EXPECT_EQ("Test.B", ev.got[0].class_name);
    EXPECT_EQ(1u, calls_of("StartMonitoringClassAttrs 13 0"));

    write_file(kStubDir + "/one", "");
    ASSERT_TRUE(dispatch_one(h, fd))
        << thread_error_text() << default_log() << slurp(kStubDir + "/calls");
    ASSERT_EQ(2u, ev.got.size());
    EXPECT_EQ(0u, ev.got[1].flags);
    EXPECT_EQ(1, ev.got[1].value);
    write_file(kStubDir + "/zero", "");  // false: no event
    EXPECT_TRUE(qvtest::eventually([] { return calls_of("notified-value 0 rc=0") >= 2; }));
    write_file(kStubDir + "/again", "");
    ASSERT_TRUE(dispatch_one(h, fd));
    ASSERT_EQ(3u, ev.got.size());
    EXPECT_EQ(0u, ev.got[2].flags);
    EXPECT_EQ(1, ev.got[2].value);

    mc_unreg_rsp_t* u = nullptr;
    ASSERT_EQ(0, mc_unreg_event_bp_1(h, &u, id)) << thread_error_text();
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(0u, u->mc_error.mc_errnum);
    mc_free_response_1(u);
    EXPECT_TRUE(qvtest::eventually([] { return calls_of("StopMonitoringClassAttrs 13 0") == 1; }));

    // Registered again: monitoring starts again; the manager goes: one
    // stale event.
    ASSERT_EQ(0, mc_reg_class_event_bp_1(h, &r, MC_REG_OPTS_IMMED_EVAL, "Test.B", nullptr, 0,
                                         "Pulse", nullptr, ClassEvents::cb, &ev))
        << thread_error_text();
    mc_free_response_1(r);
    ASSERT_TRUE(dispatch_one(h, fd));
    ASSERT_EQ(4u, ev.got.size());
    EXPECT_EQ(0x6u, ev.got[3].flags);
    EXPECT_EQ(2u, calls_of("StartMonitoringClassAttrs 13 0"));
    write_file(kStubDir + "/until", "");
    ASSERT_TRUE(dispatch_one(h, fd)) << default_log();
    ASSERT_EQ(5u, ev.got.size());
    EXPECT_EQ(0x40004u, ev.got[4].error);  // stale
    EXPECT_EQ(0, mc_end_session_1(h));
}

// A query by selection fetches its handles with an enumeration of its
// own: one the manager answers with nothing ends with "no resources found",
// one the class's access refuses with the refusal and then "selection could
// not be performed", each as the command's last answer.
TEST_F(Clients, ASelectionFetchesItsHandlesFirst) {
    define_stub("class 13\nname 13 0 Name\nresource 13 7 0=string:a\nresource 13 8 0=string:b\n");
    const struct {
        const char* what;
        std::string acl;
        std::vector<uint32_t> errors;
        const char* last;
        size_t enumerates;
    } cases[] = {
        {"nothing found", root_may_all(), {0x40008}, "2610-407 No resources found.\n", 1},
        {"access refused",
         "DEFAULT\n nobody@nowhere * rw\n",
         {0x40010, 0x40009},
         "2610-408 Resource selection could not be performed.\n",
         0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove(kStubDir + "/calls");
        write_file(kAclFile, k.acl);
        auto d = hub();
        mc_sess_hndl_t h = local_session();
        mc_query_rsp_t* q = nullptr;
        qv_uint32_t n = 0;
        qv_char_t name[] = "Name";
        qv_char_t* names[] = {name};
        ASSERT_EQ(0, mc_query_p_select_bp_1(h, &q, &n, "Test.B", "Name == \"zz\"", names, 1))
            << thread_error_text() << default_log();
        std::vector<uint32_t> errors;
        for (qv_uint32_t i = 0; i < n; ++i) errors.push_back(q[i].mc_error.mc_errnum);
        ASSERT_EQ(k.errors, errors)
            << (n != 0 && q[0].mc_error.mc_error_msg != nullptr ? q[0].mc_error.mc_error_msg : "")
            << qvtest::slurp(kStubDir + "/calls");
        ASSERT_NE(nullptr, q[n - 1].mc_error.mc_error_msg);
        EXPECT_STREQ(k.last, q[n - 1].mc_error.mc_error_msg);
        EXPECT_EQ(0, mc_free_response_1(q));
        size_t enumerates = 0;
        for (const std::string& line : qvtest::read_lines(kStubDir + "/calls"))
            enumerates += line.find(" EnumerateSelectResources ") != std::string::npos;
        EXPECT_EQ(k.enumerates, enumerates);
        EXPECT_EQ(0, mc_end_session_1(h));
    }
}

// Client, hub and manager as three processes (what mgrlink's test showed
// through the stand-in's relay before the hub existed): enumerations with
// and without a selection reach rmstub as its calls, the class is bound
// once, and a selection the class cannot compile is refused by the hub
// itself.
TEST_F(Clients, EnumerationsReachTheManagerThroughTheHub) {
    define_stub(
        "class 13\nname 13 0 Name\nname 13 1 Limit\nresource 13 7 0=string:a 1=int32:3\n"
        "resource 13 8 0=string:b 1=int32:1\nresource 13 9 0=string:c 1=int32:1\n");
    write_file(kAclFile, root_may_all());
    auto d = hub();
    mc_sess_hndl_t h = local_session();
    const struct {
        const char* selection;
        std::vector<uint32_t> ids;
        const char* call;
    } cases[] = {
        {nullptr, {7, 8, 9}, "EnumerateResources"},
        {"Name == \"b\"", {8}, "EnumerateSelectResources Name == \"b\""},
        {"Name == \"a\" || Name == \"c\"",
         {7, 9},
         "EnumerateSelectResources Name == \"a\" || Name == \"c\""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.call);
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &r, &n, "Test.B", k.selection))
            << thread_error_text();
        std::vector<uint32_t> ids;
        uint32_t error = 0;
        for (qv_uint32_t i = 0; i < n; ++i) {
            error |= r[i].mc_error.mc_errnum;
            for (qv_uint32_t j = 0; j < r[i].mc_rsrc_handle_count; ++j)
                ids.push_back(r[i].mc_rsrc_handles[j].id.id1);
        }
        if (r != nullptr) mc_free_response_1(r);
        EXPECT_EQ(0u, error);
        EXPECT_EQ(k.ids, ids);
        EXPECT_EQ(1u, calls_of(k.call));
    }
    EXPECT_EQ(1u, calls_of("BindRCCP 13"));
    mc_enumerate_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &r, &n, "Test.B", "NoSuch == 1"));
    ASSERT_EQ(1u, n);
    EXPECT_NE(0u, r[0].mc_error.mc_errnum);
    EXPECT_EQ(0u, r[0].mc_rsrc_handle_count);
    mc_free_response_1(r);
    EXPECT_EQ(
        3u, calls_of("EnumerateResources") +
                [&] {
                    size_t k = 0;
                    for (const std::string& line : qvtest::read_lines(kStubDir + "/calls"))
                        k += line.find(" EnumerateSelectResources ") != std::string::npos;
                    return k;
                }())
        << "the refused selection never reached the manager";
    EXPECT_EQ(0, mc_end_session_1(h));
}

// Commands on resources through the hub: refused ones answered at once with
// their kind's body (Test.A is neither subdivided nor globalized, so it
// ends at 0x30049); a selection
// outside its command is the protocol error and the close.
TEST_F(Clients, CommandsOnResourcesAreValidatedByTheHub) {
    auto d = hub();
    Session s;
    s.conn = Conn::local();
    std::string why;
    ASSERT_TRUE(s.open(19, false, &why)) << why;
    auto enumerate = [](uint32_t id, const char* cls, const char* selection) {
        vizraw::Command c(0x9, id);
        uint32_t at = 40;
        const uint32_t cls_at = cls != nullptr ? at : vizraw::kNone;
        if (cls != nullptr) at += static_cast<uint32_t>(std::strlen(cls) + 1);
        c.w.u32(cls_at).u32(selection != nullptr ? at : vizraw::kNone);
        if (cls != nullptr) c.w.raw(cls, std::strlen(cls) + 1);
        if (selection != nullptr) c.w.raw(selection, std::strlen(selection) + 1);
        return c.done();
    };
    auto ask = [&](const Bytes& cmd) {
        EXPECT_TRUE(s.send({cmd}));
        auto g = s.answer();
        EXPECT_TRUE(g.has_value());
        return g && g->units.size() == 1 ? g->units[0] : Unit{};
    };
    const struct {
        const char* what;
        Bytes cmd;
        uint32_t error;
        const char* message_end;
    } cases[] = {
        {"no class name", enumerate(1, nullptr, "Name =="), 0x30018,
         "is not specified in the command\n"},
        {"an unknown class", enumerate(2, "Nope", nullptr), 0x30002,
         "The resource class name %1$s is not defined.\n"},
        {"a class neither subdivided nor globalized", enumerate(3, "Test.A", "Name == \"a\""),
         0x30049, "cannot be accessed while in DM session scope\n."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Unit u = ask(c.cmd);
        EXPECT_EQ(c.error, u.error);
        EXPECT_EQ(0x9u, u.code);
        EXPECT_LE(104u, u.msg) << "the error data after the enumerate body";
        EXPECT_EQ(vizraw::kNone, w32(u, 76)) << "the enumerate body";
        EXPECT_TRUE(c.error != 0x30002 || u.arg_text(0) == "Nope");
        const std::string m = u.message();
        ASSERT_GE(m.size(), std::strlen(c.message_end)) << m;
        EXPECT_EQ(c.message_end, m.substr(m.size() - std::strlen(c.message_end))) << m;
    }
    Bytes hostile = enumerate(4, "Test.A", "Name == \"a\"");
    qv::put_le32(hostile.data() + 36, static_cast<uint32_t>(hostile.size()));
    const Unit u = ask(hostile);
    EXPECT_EQ(0x20001u, u.error);
    EXPECT_TRUE(s.conn.closed());
}

// Accepted commands end in the routing pass and go to local processing:
// validate handles is answered by the hub (incorrect handles one by one,
// the last marked, and a command without handles once), and so is an
// unregister whose identifier nobody registered.
TEST_F(Clients, AcceptedCommandsAreRoutedAndTraced) {
    auto d = hub("-d routg=2");
    Session s;
    s.conn = Conn::local();
    std::string why;
    ASSERT_TRUE(s.open(19, false, &why)) << why;
    vizraw::Command none(0x19, 31);
    none.w.u32(0);  // no handles
    vizraw::Command bad(0x19, 33);
    bad.w.u32(2);
    for (uint16_t i = 0; i < 2; ++i) {
        Bytes h(20, 0);
        qv::put_le16(h.data(), 0x1FFE);  // no such class
        qv::put_le16(h.data() + 2, i);
        bad.w.raw(h.data(), h.size());
    }
    vizraw::Command unreg(0x10000008, 32);
    ASSERT_TRUE(s.send({none.done(), unreg.done(), bad.done()}));
    std::vector<Unit> got;
    while (got.size() < 4) {
        auto g = s.answer();
        ASSERT_TRUE(g.has_value());
        got.insert(got.end(), g->units.begin(), g->units.end());
    }
    ASSERT_EQ(4u, got.size());
    std::vector<Unit> bads;
    for (const Unit& u : got) {
        if (u.id == 31) {
            EXPECT_EQ(0u, u.error);
            EXPECT_EQ(1u, u.flags & 1);
        } else if (u.id == 32) {
            EXPECT_EQ(0x10000008u, u.code);
            EXPECT_EQ(0x30027u, u.error);
            EXPECT_EQ("2610-345 The specified registration ID does not match a registered event.\n",
                      u.message());
        } else {
            bads.push_back(u);
        }
    }
    ASSERT_EQ(2u, bads.size());
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0x19u, bads[i].code);
        EXPECT_EQ(33u, bads[i].id);
        EXPECT_EQ(0x3002cu, bads[i].error);
        EXPECT_EQ(i == 1 ? 1u : 0u, bads[i].flags & 1);
        EXPECT_EQ(i, qv::get_le16(bads[i].b.data() + 58)) << "the handle it answers";
        EXPECT_EQ("2610-350 The specified resource handle is incorrect.\n", bads[i].message());
    }
    EXPECT_TRUE(s.conn.quiet(0));
}

#include "client_resources.inc"
// After the resource commands: it uses their helpers.
#include "client_events.inc"
// After the events: it uses theirs.
#include "client_access.inc"
#include "client_bounds.inc"

// ---- what runs as the test user -----------------------------------------------------------

namespace {

int open_session_as_user(int) {
    Session s;
    s.conn = Conn::local();
    std::string why;
    return s.open(19, false, &why) ? 0 : 1;
}

// A registration of a selection and of the class by a user the ACL does
// not name: each answered, then one event without values saying 0x40010.
bool registrations_denied() {
    mc_sess_hndl_t h = local_session();
    int fd = -1;
    if (mc_get_descriptor_1(h, &fd) != 0) return false;
    ResourceEvents ev;
    std::string why;
    if (!register_a(h, &ev, &why)) {
        std::fprintf(stderr, "registration refused: %s\n", why.c_str());
        return false;
    }
    if (!dispatch_one(h, fd) || ev.got.size() != 1) return false;
    std::fprintf(stderr, "event: error 0x%x, %u values, flags 0x%x\n", ev.got[0].error,
                 ev.got[0].count, ev.got[0].flags);
    const bool denied = ev.got[0].error == 0x40010 && ev.got[0].count == 0;
    // A class registration of the same user: the same.
    ClassEvents cev;
    mc_reg_rsp_t* r = nullptr;
    if (mc_reg_class_event_bp_1(h, &r, MC_REG_OPTS_IMMED_EVAL, "Test.B", nullptr, 0, "Pulse",
                                nullptr, ClassEvents::cb, &cev) != 0 ||
        r == nullptr)
        return false;
    mc_free_response_1(r);
    if (!dispatch_one(h, fd) || cev.got.size() != 1) return false;
    std::fprintf(stderr, "class event: error 0x%x, %u values\n", cev.got[0].error,
                 cev.got[0].count);
    const bool class_denied = cev.got[0].error == 0x40010 && cev.got[0].count == 0;
    return mc_end_session_1(h) == 0 && denied && class_denied;
}
int register_without_access(int) { return registrations_denied() ? 0 : 1; }

// 64 connections held, each accepted (the hub answers the first) before
// the next; a 65th closed.  'y' to the test when so, then held until it
// says so.
int hold_connections(int talk) {
    std::vector<Conn> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(Conn::local());
        if (!held.back().ok()) return 2;
    }
    Conn extra = Conn::local();
    char r = extra.closed(60000) ? 'y' : 'n';
    for (Conn& c : held)
        if (!c.quiet(0)) r = 'c';
    if (write(talk, &r, 1) != 1) return 3;
    char c;
    return read(talk, &c, 1) == 1 ? 0 : 4;
}

// Made before main, while the program has no thread.
UserRunner g_user_runner({open_session_as_user, register_without_access, hold_connections});

UserRunner& user_runner() { return g_user_runner; }

}  // namespace
