// The unix mechanism in the sandbox: end to end through the security API
// between a server and a client process (on a UNIX-domain socket, and on
// TCP/IP between two lab nodes with a hostauthd each, or through the
// stand-in authentication daemon casstubd, run as the subsystem "qvcas" of
// the real subsystem controller, for the server no honest daemon makes),
// and the plug-in's
// tables driven directly (service map, forged peers, malformed tokens, data
// protection, the identity translator) by unixmpm_driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "nodeutil/cu_ext.h"
#include "qvlab/lab.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"

namespace {

namespace fs = std::filesystem;
using Values = std::map<std::string, std::string>;

const std::string kCfg = "/var/qv/cfg";
const std::string kServiceMap = kCfg + "/unix.map";
const std::string kMapLocal = kCfg + "/qvsec_map.local";
const std::string kUds = "/var/qv/uds";
const std::string kStubControl = "/var/qv/IW/run/qvcas/casstubd.ctl";
const std::string kDesModule = "/usr/lib/qvmss_des.cm";

bool all_users_mapped() {
    return qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// Replaces the file whole, its modification time a minute back so that a
// reader does not take it for one still being written.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    chmod(tmp.c_str(), mode);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {now, {now.tv_sec - 60, now.tv_nsec}};
    utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    fs::rename(tmp, path);
}

std::string sh(const std::string& command) {
    auto r = qvtest::shell(command, {.merge_stderr = true});
    EXPECT_EQ(0, r.status) << command << "\n" << r.out;
    return r.out;
}

Values values(const std::string& out) {
    Values v;
    for (const auto& line : qvtest::lines_of(out)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
}

// The driver leaves its tokens to its exit; a sanitizer build still checks
// every read and write it makes.
Values driver(const std::string& args, const std::string& env = "") {
    const auto r =
        qvtest::shell(env + " ASAN_OPTIONS=detect_leaks=0 UMP_MPM=" + std::string(QV_LIB_DIR) +
                      "/unix.mpm " + qvtest::bin("unixmpm_driver") + " " + args);
    EXPECT_EQ(0, r.status) << args << "\n" << r.out << r.err;
    return values(r.out);
}

struct Pair {
    Values server, client;
    std::string text;
};

// A server and a client process; the client connects (retrying) once the
// server listens, and both end when their exchange is over.
Pair run_pair(bool uds, const std::string& server_env, const std::string& client_env) {
    const std::string peer = qvtest::bin("unixmpm_peer");
    const std::string where = uds ? "unix " + kUds + "/server.sock" : std::string("tcp 7412");
    const std::string to = uds ? "unix " + kUds + "/server.sock" : std::string("tcp qvremote 7412");
    const auto r = qvtest::shell(server_env + " " + peer + " server " + where +
                                 " >/tmp/ump_server.out 2>&1 & " + client_env + " " + peer +
                                 " client " + to + " >/tmp/ump_client.out 2>&1; wait");
    Pair p;
    const std::string s = qvtest::slurp("/tmp/ump_server.out"),
                      c = qvtest::slurp("/tmp/ump_client.out");
    p.text = "server:\n" + s + "client:\n" + c;
    EXPECT_EQ(r.status, 0) << p.text;
    p.server = values(s);
    p.client = values(c);
    return p;
}

class UnixMpm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::create_directories(kCfg);
        sh("mkdir -p " + kUds + " && chmod 01777 " + kUds);
        write_file(kCfg + "/qvsec.cfg", "10 unix 1 " + std::string(QV_LIB_DIR) +
                                            "/unix.mpm I\n20 test 99 " + QV_LIB_DIR +
                                            "/testmech.so I\n");
    }
    void SetUp() override {
        if (!all_users_mapped()) GTEST_SKIP() << "the sandbox maps only one user";
        write_file(kServiceMap, "SERVICE:qvrmc:root\n");
        write_file(kMapLocal, "unix: qvtest1@* = guest\n");
    }
};

// ---- UNIX-domain, end to end ---------------------------------------------------------

TEST_F(UnixMpm, UnixDomainEndToEnd) {
    uint64_t node = 0;
    ASSERT_EQ(0, cu_get_node_id_1(&node));
    char node_text[24];
    snprintf(node_text, sizeof node_text, "0x%016llx", static_cast<unsigned long long>(node));
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    struct Row {
        bool mutual;
        std::string network, reply, client_flags;
    } rows[] = {{true, std::string("qvtest1@") + node_text, "200c00", "300201"},
                {false, std::string("qvtest1@") + host, "50", "300200"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.mutual ? "mutual" : "not mutual");
        write_file(kMapLocal, "unix: qvtest1@* = guest\n");
        Pair p = run_pair(true,
                          std::string("UMP_START=") + (r.mutual ? "40" : "0") +
                              " UMP_REMAP='unix: qvtest1@* = other\n'",
                          std::string("UMP_UID=4101 UMP_FLAGS=") + (r.mutual ? "1" : "0"));
        SCOPED_TRACE(p.text);
        EXPECT_EQ(p.server["login"], "0");
        EXPECT_EQ(p.server["receive"], "0");
        EXPECT_EQ(p.client["first"], "1");
        EXPECT_EQ(p.client["reply"], r.reply);
        EXPECT_EQ(p.client["established"], "0");
        EXPECT_EQ(p.client["flags"], r.client_flags);
        EXPECT_EQ(p.server["network"], r.network);
        EXPECT_EQ(p.server["mech_id_length"], std::to_string(r.network.size() + 6));
        EXPECT_EQ(p.server["mech_id_uid"], "4101");
        // Mapped once: the map changed to "other" between the questions.
        EXPECT_EQ(p.server["mapped"], "guest");
        EXPECT_EQ(p.server["mapped_again"], "guest");
        EXPECT_EQ(p.client["sign"], "0");
        EXPECT_EQ(p.server["verify"], "0");
        EXPECT_EQ(p.client["seal"], "0");
        EXPECT_EQ(p.server["unseal"], "0");
        EXPECT_EQ(p.client["unsealed"], "hello world");
        EXPECT_EQ(p.client["bound_before_end"], "1");
        EXPECT_EQ(p.client["bound_after_end"], "0");
    }
}

// A peer run as qvtest1 that claims another path, is bound to none, or puts
// a link to a socket of root's in place of its bound file after connecting:
// each is refused with 12; the last would be named root by the file's owner.
TEST_F(UnixMpm, ForgedUnixDomainPeers) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    Values honest = driver("forge honest");
    EXPECT_EQ(honest["receive"], "0");
    EXPECT_EQ(honest["name"], std::string("qvtest1@") + host);
    EXPECT_EQ(honest["id_length"], std::to_string(strlen(host) + 8 + 6));
    EXPECT_EQ(honest["id_uid"], "4101");
    EXPECT_EQ(honest["reply"], "P");
    // No host name and no interface but the loopback (the sandbox's).
    Values nameless = driver("forge honest", "UMP_EMPTY_HOSTNAME=1");
    EXPECT_EQ(nameless["receive"], "0");
    EXPECT_EQ(nameless["name"], "qvtest1@LOCALHOST");
    for (const char* mode : {"otherpath", "unbound", "symlink"}) {
        SCOPED_TRACE(mode);
        Values v = driver(std::string("forge ") + mode);
        EXPECT_EQ(v["receive"], "12");
        EXPECT_EQ(v["receive_msg"], "11");
        EXPECT_EQ(v["context_cleared"], "1");
        EXPECT_EQ(v["child"], "0");
    }
    struct stat link, target;
    ASSERT_EQ(0, lstat((kUds + "/client.sock").c_str(), &link));
    ASSERT_EQ(0, stat((kUds + "/client.sock").c_str(), &target));
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_TRUE(S_ISSOCK(target.st_mode));
    EXPECT_EQ(target.st_uid, 0u);
}

// Tokens too short, without their path's NUL, with no, both or the other
// transport, and replies too short or of the other transport.
TEST_F(UnixMpm, MalformedTokens) {
    Values v = driver("tokens");
    const std::map<std::string, std::string> want = {
        {"empty", "7"},         {"one_byte", "7"},
        {"no_transport", "13"}, {"both_transports", "13"},
        {"tcp_on_uds", "13"},   {"path_without_nul", "7"}};
    for (const auto& [row, code] : want) {
        EXPECT_EQ(v[row], code) << row;
        EXPECT_EQ(v[row + "_msg"], code == "7" ? "6" : "12") << row;
        EXPECT_EQ(v[row + "_cleared"], "1") << row;
    }
    EXPECT_EQ(v["caller_bound_start"], "13");
    EXPECT_EQ(v["caller_bound_start_msg"], "12");
    EXPECT_EQ(v["caller_bound_output"], "0");
    EXPECT_EQ(v["caller_bound_cleared"], "1");
    EXPECT_EQ(v["end_cleared"], "4");
    EXPECT_EQ(v["reply1"], "7");
    EXPECT_EQ(v["reply3"], "13");
}

// ---- service map and logins ------------------------------------------------------------

TEST_F(UnixMpm, ServiceMapAndLogin) {
    struct Row {
        const char* name;
        std::string map;  // "" for no file
        mode_t mode;
        const char* service;
        const char* uid;  // the process runs as this user
        std::string rc, msg, euid;
    } rows[] = {
        {"spaces", "  Service : alpha : root \n", 0644, "alpha", "", "0", "-1", "0"},
        {"one colon", "SERVICE:beta\n", 0644, "beta", "", "38", "35", "0"},
        {"later wins", "SERVICE:gamma:nosuch\n# note\nservice:gamma:qvtest1\n", 0644, "gamma", "",
         "0", "-1", "4101"},
        {"stops at", "SERVICE:delta:root\nUSER:x:y\nSERVICE:eps:root\n", 0644, "delta", "", "0",
         "-1", "0"},
        {"stopped", "SERVICE:delta:root\nUSER:x:y\nSERVICE:eps:root\n", 0644, "eps", "", "38", "35",
         "0"},
        {"no file", "", 0644, "qvrmc", "", "38", "35", "0"},
        {"unknown user", "SERVICE:zeta:nosuchuser\n", 0644, "zeta", "", "15", "14", "0"},
        {"group writable", "SERVICE:qvrmc:root\n", 0664, "qvrmc", "", "38", "35", "0"},
        {"refused switch", "SERVICE:qvrmc:root\n", 0644, "qvrmc", "4102", "36", "36", "4102"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.map.empty())
            unlink(kServiceMap.c_str());
        else
            write_file(kServiceMap, r.map, r.mode);
        Values v = driver(std::string("login ") + r.service,
                          *r.uid ? std::string("UMP_UID=") + r.uid : "");
        EXPECT_EQ(v["login"], r.rc);
        EXPECT_EQ(v["login_msg"], r.msg);
        EXPECT_EQ(v["euid"], r.euid);
        if (r.rc == "36") {
            EXPECT_EQ(v["login_arg0"], "4102");
            EXPECT_EQ(v["login_arg1"], "0");
        }
    }
    // A FIFO at the map's name is no map, and holds up no login (its open
    // waited for a writer that never came).
    unlink(kServiceMap.c_str());
    ASSERT_EQ(mkfifo(kServiceMap.c_str(), 0644), 0);
    Values v = driver("login qvrmc");
    EXPECT_EQ(v["login"], "38");
    EXPECT_EQ(v["login_msg"], "35");
    unlink(kServiceMap.c_str());
}

// A user login takes the identity buffer's user id only when that user's
// name is the identity's user part; the real and effective ids both change,
// and root's groups give way to the user's own (group 0 would still count
// as root's to the subsystem controller).
TEST_F(UnixMpm, LoginAsUser) {
    const std::string root_groups = driver("loginuser qvtest1@h 4101 0")["groups"];
    struct Row {
        const char* args;
        std::string rc, msg, uid, gid, groups;
    } rows[] = {{"qvtest1@h 4101 1", "0", "-1", "4101", "4101", "4101,4201,4202"},
                {"qvtest2@h 4101 1", "15", "14", "0", "0", root_groups},
                {"qvtest1@h 99999 1", "15", "14", "0", "0", root_groups},
                {"qvtest1@h 4101 0", "7", "6", "0", "0", root_groups}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args);
        Values v = driver(std::string("loginuser ") + r.args);
        EXPECT_EQ(v["login_user"], r.rc);
        EXPECT_EQ(v["login_user_msg"], r.msg);
        EXPECT_EQ(v["ruid"], r.uid);
        EXPECT_EQ(v["euid"], r.uid);
        EXPECT_EQ(v["rgid"], r.gid);
        EXPECT_EQ(v["egid"], r.gid);
        EXPECT_EQ(v["groups"], r.groups);
    }
}

// ---- data protection -----------------------------------------------------------------------

TEST_F(UnixMpm, DataProtectionOnUnixDomain) {
    Values v = driver("protect");
    EXPECT_EQ(v["start"], "1");
    EXPECT_EQ(v["seal"], "0");
    EXPECT_EQ(v["sealed_length"], "120");
    EXPECT_EQ(v["sealed_clear"], "1");
    EXPECT_EQ(v["open"], "0");
    EXPECT_EQ(v["opened_same"], "1");
    EXPECT_EQ(v["sign5"], "0");
    EXPECT_EQ(v["sig5"], "00000010000000010010000000000001000000056162636465");
    EXPECT_EQ(v["check_longer"], "0");
    EXPECT_EQ(v["check_three"], "34");
    EXPECT_EQ(v["check_three_msg"], "40");
    for (const char* row : {"first_word", "zero_length", "huge_length", "one_short", "first_word_v",
                            "zero_length_v", "huge_length_v", "one_short_v", "header_short"}) {
        EXPECT_EQ(v[row], "7") << row;
        EXPECT_EQ(v[std::string(row) + "_msg"], "6") << row;
    }
    EXPECT_EQ(v["sign_v_count0"], "4");
    EXPECT_EQ(v["sign_v_count0_msg"], "25");
    EXPECT_EQ(v["sign_v_count0_arg0"], "mpm_sign_data_v");
    EXPECT_EQ(v["sign_v_count0_arg1"], "3");
    EXPECT_EQ(v["sign_v"], "0");
    EXPECT_EQ(v["sign_v_length"], "36");
    EXPECT_EQ(v["verify_v"], "0");
    EXPECT_EQ(v["verify_v_short"], "34");
    EXPECT_EQ(v["release_zero"], "0");
    EXPECT_EQ(v["release_zero_cleared"], "1");
    EXPECT_EQ(v["lifetime"], "-1");
    EXPECT_EQ(v["socket_before_end"], "1");
    EXPECT_EQ(v["end"], "0");
    EXPECT_EQ(v["socket_after_end"], "0");
}

// ---- identities and mapping ------------------------------------------------------------------

TEST_F(UnixMpm, TranslatorAndIdentities) {
    write_file(kCfg + "/qvsec.nodeinfo",
               "NODE:\n NAME: node1\n CLUSTER: beta\nNODE:\n NAME: node2\n CLUSTER: other\n");
    write_file(kMapLocal, "unix: nobody@elsewhere = x\n");
    write_file("/var/qv/home/qvtest1/.rhosts", "qvremote qvtest2\n", 0600);
    chown("/var/qv/home/qvtest1/.rhosts", 4101, 4101);
    Values v = driver("translate", "NODEUTIL_STANDIN_CLUSTER_NAME=beta");
    EXPECT_EQ(v["registered"], "1");
    EXPECT_EQ(v["no_at"], "39");
    EXPECT_EQ(v["no_at_msg"], "28");
    EXPECT_EQ(v["ends_in_at"], "31");
    EXPECT_EQ(v["ends_in_at_msg"], "30");
    EXPECT_EQ(v["outside_cluster"], "38");
    EXPECT_EQ(v["outside_cluster_msg"], "31");
    EXPECT_EQ(v["inside_cluster"], "0");
    EXPECT_EQ(v["inside_cluster_registry"], "<cluster>");
    EXPECT_EQ(v["plain"], "0");
    EXPECT_EQ(v["plain_token"], "a@b");
    EXPECT_EQ(v["plain_registry"], "c");
    EXPECT_EQ(v["idctx"], "0");
    EXPECT_EQ(v["idctx_name_length"], "12");
    EXPECT_EQ(v["idctx_name_short"], "6");
    EXPECT_EQ(v["idctx_name_need"], "12");
    EXPECT_EQ(v["idctx_noflags"], "4");
    EXPECT_EQ(v["idctx_noflags_msg"], "25");
    EXPECT_EQ(v["idctx_noflags_arg1"], "2");
    // No mapping: asked once; the entry added afterwards is not seen.
    EXPECT_EQ(v["unmapped_first"], "0");
    EXPECT_EQ(v["unmapped_first_length"], "0");
    EXPECT_EQ(v["unmapped_again"], "0");
    EXPECT_EQ(v["unmapped_again_length"], "0");
    EXPECT_EQ(v["fresh_mapped"], "guest");
    EXPECT_EQ(v["mapped_short"], "6");
    EXPECT_EQ(v["mapped_need"], "6");
    EXPECT_EQ(v["idctx_end"], "0");
    EXPECT_EQ(v["rhosts_admits"], "0");
    EXPECT_EQ(v["rhosts_refuses"], "36");
    EXPECT_EQ(v["rhosts_refuses_msg"], "38");
    EXPECT_EQ(v["rhosts_refuses_arg0"], "qvtest2@qvremote");
    EXPECT_EQ(v["user_valid_no_host"], "31");
    EXPECT_EQ(v["user_valid_no_host_msg"], "30");
    // The rules are asked as the superuser (host-wide rules left out) by a
    // process run as root, and for the local user root by any process: a
    // host-wide rule admitted root of the named host as root here.
    EXPECT_EQ(v["superuser_0_qvtest1"], "1");
    EXPECT_EQ(v["superuser_0_root"], "1");
    if (all_users_mapped()) {
        EXPECT_EQ(v["superuser_4101_qvtest1"], "0");
        EXPECT_EQ(v["superuser_4101_root"], "1");
    }

    // Two threads asking for one context's mapped name at once: the library
    // is asked once and both get its answer (one that came while the other
    // was asking was told there is no mapping; two that came together both
    // asked and stored a copy, and one copy was lost).
    Values race = driver("maprace");
    EXPECT_EQ(race["maprace_calls"], "1");
    EXPECT_EQ(race["maprace_first"], "guest");
    EXPECT_EQ(race["maprace_second"], "guest");
    EXPECT_EQ(race["maprace_end"], "0");
}

// ---- TCP/IP through the daemon -----------------------------------------------------------------

pid_t g_master = -1;

bool daemon_answers() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s",
             "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo");
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class UnixMpmTcp : public UnixMpm {
  protected:
    static void SetUpTestSuite() {
        UnixMpm::SetUpTestSuite();
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        g_master = qvtest::start_controller();
        ASSERT_GT(g_master, 0);
        sh("mkdir -p /var/qv/IW/soc /var/qv/IW/run && mkdir -p -m 0755 /var/qv/IW/soc/qvcas "
           "/var/qv/IW/soc/qvcas/server && mkdir -p -m 01777 /var/qv/IW/soc/qvcas/client && "
           "chmod 01777 /var/qv/IW/soc/qvcas/client");
        sh(qvtest::bin("subsysadd") + " -s qvcas -u 0 -o /var/qv/casstubd.out -e " +
           "/var/qv/casstubd.out -i /dev/null -S -n 15 -f 9 -O -p " + qvtest::bin("casstubd"));
        sh(qvtest::bin("subsysstart") + " -s qvcas");
        ASSERT_TRUE(qvtest::eventually(daemon_answers)) << qvtest::slurp("/var/qv/casstubd.out");
    }
    static void TearDownTestSuite() {
        qvtest::shell(qvtest::bin("subsyshalt") + " -s qvcas");
        if (g_master > 0) qvtest::stop_controller(g_master);
    }
    void SetUp() override {
        UnixMpm::SetUp();
        control("host qvremote\n");
    }
    static void control(const std::string& text) { write_file(kStubControl, text); }
};

// What both ends of one TCP/IP exchange saw: the client's first token, the
// context established (or refused: 2 unauthenticated, 3 the wrong server),
// and, when `flags` is not empty, the flags, the client's network
// identity, signing and sealing.
struct Outcome {
    std::string receive, established, flags, network, seal_maj;
};
void expect_exchange(Pair& p, const Outcome& r) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(p.client["first"], "1");
    EXPECT_EQ(p.server["receive"], r.receive);
    EXPECT_EQ(p.client["established"], r.established);
    // The daemon's 16 makes the plug-in answer 2: the security API then
    // stands an unauthenticated context on both sides.
    if (r.established == "2") {
        EXPECT_NE(p.server["identity"], "0");
    }
    if (r.established == "3") {
        EXPECT_EQ(p.client["established_maj"], "12");
    }
    if (r.flags.empty()) return;
    EXPECT_EQ(p.client["flags"], r.flags);
    EXPECT_EQ(p.server["flags"], r.flags);
    EXPECT_EQ(p.server["network"], r.network);
    EXPECT_EQ(p.server["mech_id_uid"], "4294967295");
    if (r.flags == "200") {
        EXPECT_EQ(p.client["sign_maj"], "5");
        EXPECT_EQ(p.client["seal_maj"], "5");
        return;
    }
    EXPECT_EQ(p.client["sign"], "0");
    EXPECT_EQ(p.server["verify"], "0");
    EXPECT_EQ(p.server["verify_changed_maj"], "34");
    EXPECT_EQ(p.client["seal_maj"], r.seal_maj);
    if (r.seal_maj == "0") {
        EXPECT_EQ(p.client["unsealed"], "hello world");
    }
}

// The stand-in proves itself as another host than the one the client
// addressed ("host otherhost"): the client refuses the server.  Two honest
// daemons cannot show this: a host renamed to prove another identity also
// refuses the credentials addressed to its old name (the rows every daemon
// gives run between two lab nodes below).
TEST_F(UnixMpmTcp, MutualServerOfAnotherIdentityIsRefused) {
    control("host otherhost\n");
    Pair p = run_pair(false, "", "UMP_UID=4101 UMP_FLAGS=1");
    expect_exchange(p, {"0", "3", "", "", ""});
}

// A client context whose credentials carried no key: started, neither
// integrity nor privacy, each with the plug-in's own message.
void expect_keyless_context(Values& v) {
    EXPECT_EQ(v["start"], "1");
    EXPECT_EQ(v["flags"], std::to_string(0x200));
    EXPECT_EQ(v["integrity"], "5");
    EXPECT_EQ(v["integrity_msg"], "32");
    EXPECT_EQ(v["privacy"], "5");
    EXPECT_EQ(v["privacy_msg"], "33");
    EXPECT_EQ(v["output_empty"], "1");
}

// ---- TCP/IP between two lab nodes, one hostauthd each ---------------------------------

// node1 (10.61.0.1) runs the client, node2 (10.61.0.2) the server; each
// node's daemon trusts the other node by name and address.  One daemon
// cannot stand for two hosts (it knows one loopback address only), so the
// rows the stand-in answered above run here against the real daemons.
class UnixMpmLab : public qvlab::LabTest {
  protected:
    int nodes() const override { return 2; }
    void SetUp() override {
        if (!all_users_mapped()) GTEST_SKIP() << "the sandbox maps only one user";
        qvlab::LabTest::SetUp();
        if (HasFatalFailure()) return;
        const std::string cfg = "mkdir -p " + kCfg + " " + kUds + " && printf '10 unix 1 " +
                                QV_LIB_DIR + "/unix.mpm I\\n' >" + kCfg +
                                "/qvsec.cfg && printf 'SERVICE:qvrmc:root\\n' >" + kServiceMap +
                                " && printf 'unix: qvtest1@* = guest\\n' >" + kMapLocal;
        for (int k : {1, 2}) {
            ASSERT_EQ(0, lab->run(k, {"/bin/sh", "-c", cfg}).status);
            const auto made = lab->run(k, {qvtest::bin("hba_client"), "config", "300"});
            ASSERT_EQ(0, made.status) << made.out << made.err;
            const std::string log = "/tmp/ump_hostauthd.node" + std::to_string(k) + ".log";
            ASSERT_GT(lab->spawn(k, {qvtest::bin("hostauthd"), "-b"}, log), 0);
            ASSERT_TRUE(qvtest::eventually([&] {
                return lab->run(k, {qvtest::bin("hba_client"), "pubkey"}).status == 0 &&
                       fs::exists(lab->path(k, "/var/qv/IW/soc/qvcas/server/.quorvantelmisadrupo"));
            })) << qvtest::slurp(log);
        }
        const std::string key1 = pubkey(1), key2 = pubkey(2);
        trust(2, "node1", key1);
        trust(2, qvlab::Lab::address(0, 1), key1);
        trust(1, "node2", key2);
        trust(1, qvlab::Lab::address(0, 2), key2);
    }
    std::string pubkey(int k) {
        const auto r = lab->run(k, {qvtest::bin("hba_client"), "pubkey"});
        EXPECT_EQ(0, r.status);
        return r.out.substr(0, r.out.find('\n'));
    }
    void trust(int k, const std::string& name, const std::string& key) {
        ASSERT_EQ(0, lab->run(k, {qvtest::bin("hba_client"), "trust", name, key}).status);
    }
    void untrust(int k, const std::string& name) {
        ASSERT_EQ(0, lab->run(k, {qvtest::bin("hba_client"), "untrust", name}).status);
    }
    // The server on node2 and the client (qvtest1) on node1, to "node2".
    Pair pair(const std::string& client_flags) {
        const std::string peer = qvtest::bin("unixmpm_peer");
        const pid_t server =
            lab->spawn(2, {peer, "server", "tcp", "7412"}, "/tmp/ump_lab_server.out");
        EXPECT_GT(server, 0);
        const auto c = lab->run(1, {"/usr/bin/env", "UMP_UID=4101", "UMP_FLAGS=" + client_flags,
                                    peer, "client", "tcp", "node2", "7412"});
        int st = 0;
        EXPECT_TRUE(qvtest::eventually([&] { return waitpid(server, &st, WNOHANG) > 0; }));
        Pair p;
        const std::string sv = qvtest::slurp("/tmp/ump_lab_server.out");
        p.text = "server:\n" + sv + "client:\n" + c.out + c.err;
        EXPECT_EQ(0, c.status) << p.text;
        p.server = values(sv);
        p.client = values(c.out);
        return p;
    }
};

TEST_F(UnixMpmLab, EndToEndBetweenTwoDaemons) {
    ASSERT_EQ(0, access(kDesModule.c_str(), R_OK)) << "the DES module is not in place";
    struct Row {
        const char* name;
        std::string client_flags;
        bool hide_des;
        std::string untrust;  // "1:node2": node1 forgets node2 first
        std::string established, flags, network, seal_maj;
    } rows[] = {
        {"plain", "0", false, "", "0", "300200", "qvtest1@node1", "0"},
        {"mutual", "1", false, "", "0", "300201", "qvtest1@node1", "0"},
        {"no DES module", "0", true, "", "0", "100200", "qvtest1@node1", "5"},
        {"no key", "0", false, "1:node2", "0", "200", "qvtest1@node1", "5"},
        {"untrusted", "0", false, "2:node1", "2", "", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.untrust.empty()) untrust(r.untrust[0] - '0', r.untrust.substr(2));
        if (r.hide_des) fs::rename(kDesModule, kDesModule + ".away");
        Pair p = pair(r.client_flags);
        if (r.hide_des) fs::rename(kDesModule + ".away", kDesModule);
        expect_exchange(p, {"0", r.established, r.flags, r.network, r.seal_maj});
    }
}

// A client context whose credentials carry no key (node1 no longer trusts
// node2): the plug-in's own messages for integrity and privacy; and an
// address under SEC_F_NO_RESOLVE, used as it is, whose credentials node2's
// daemon would take.
TEST_F(UnixMpmLab, ClientContextsWithoutKeyOrLookup) {
    auto driver_on_node1 = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                         "UMP_MPM=" + std::string(QV_LIB_DIR) + "/unix.mpm",
                                         qvtest::bin("unixmpm_driver")};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = lab->run(1, argv);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return values(r.out);
    };
    Values six = driver_on_node1({"tcpnokey", qvlab::Lab::address(0, 2), "800"});
    EXPECT_EQ(six["start"], "1");
    EXPECT_EQ(six["flags"], std::to_string(0x300200));
    // A name under SEC_F_NO_RESOLVE is refused by the plug-in itself; an
    // address no look-up would find ("::5") is used as it is, and node1's
    // daemon, which trusts no such host, gives credentials without a key;
    // without SEC_F_NO_RESOLVE the failed look-up is the plug-in's own.
    Values name = driver_on_node1({"tcpnokey", "node2", "800"});
    EXPECT_EQ(name["start"], "16");
    EXPECT_EQ(name["start_msg"], "43");
    Values unknown = driver_on_node1({"tcpnokey", "::5", "800"});
    EXPECT_EQ(unknown["start"], "1");
    EXPECT_EQ(unknown["flags"], std::to_string(0x200));
    Values unresolved = driver_on_node1({"tcpnokey", "::5"});
    EXPECT_EQ(unresolved["start"], "16");
    EXPECT_EQ(unresolved["start_msg"], "15");
    untrust(1, "node2");
    Values v = driver_on_node1({"tcpnokey", "node2"});
    expect_keyless_context(v);
}

}  // namespace
