// What the suites of logkeepd behind the hub share: the hub monitord
// (subsystem "qvrmc" of the real controller) starting logkeepd through its
// definition file, the programs run as root or as qvtest1, the catalogues,
// and sessions of the client library.
#pragma once

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "audit_support.h"
#include "resclient/mc_api.h"
#include "rmshell/Catalogues.h"

namespace {
namespace audittest {

// The "unix" mechanism: the hub names a local client by the node identifier,
// as its built-in access lines do, so no access list is written.
inline const std::string kSecCfg = "/var/qv/cfg/qvsec_unix.cfg";
inline const std::string kMechLib = "/var/qv/lib/unix.mpm";
inline const std::string kNls = "/var/qv/nls";
inline const std::string kLocales = "/var/qv/locale";
inline const std::string kAcl = "/var/qv/cfg/qvrmc.acls";
inline const std::string kNlsPath = kNls + "/%L/%N:" + kNls + "/%N";

struct Ran {
    int status;
    std::string out, err;
};

// A program as a user runs it, root or qvtest1, in the C.UTF-8 locale or
// another one.
inline Ran program(const std::string& name, const std::vector<std::string>& args,
                   bool asUser = false, const std::string& locale = "C.UTF-8",
                   const std::vector<std::string>& moreEnv = {}) {
    std::vector<std::string> argv;
    if (asUser) argv = {"setpriv", "--reuid=qvtest1", "--regid=qvtest1", "--clear-groups", "--"};
    argv.push_back(bin(name));
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunOptions o;
    std::vector<std::string> env = {"QV_SEC_CONFIG=" + kSecCfg, "QV_TESTMECH_SCRIPT",
                                    "NLSPATH=" + kNlsPath,      "LOCPATH=" + kLocales,
                                    "LC_ALL=" + locale,         "QV_CLI_QUOTE_STRING",
                                    "QV_MANAGEMENT_SCOPE",      "QV_CONTACT"};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    auto r = qvtest::run(argv, env, o);
    EXPECT_FALSE(r.timed_out) << name;
    return {r.status, r.out, r.err};
}

// The gencat source of a catalogue's set 1 from texts by message number.
inline std::string CatalogueSource(const std::vector<std::pair<int, std::string>>& texts) {
    std::string s = "$quote \"\n$set 1\n";
    for (const auto& [n, t] : texts) {
        std::string escaped;
        for (char c : t) {
            if (c == '\n')
                escaped += "\\n";
            else if (c == '"' || c == '\\')
                escaped += std::string("\\") + c;
            else
                escaped += c;
        }
        s += std::to_string(n) + " \"" + escaped + "\"\n";
    }
    return s;
}

// A catalogue made with gencat: "" or its error.
inline std::string MakeCatalogue(const std::string& cat, const std::string& source) {
    write_file(cat + ".msg", source);
    fs::create_directories(fs::path(cat).parent_path());
    auto r = qvtest::run({"gencat", cat, cat + ".msg"});
    return r.status == 0 ? "" : r.err;
}
inline void Gencat(const std::string& cat, const std::string& source) {
    ASSERT_EQ("", MakeCatalogue(cat, source));
}

// logkeepd's arguments to /usr/bin/env: the catalogues' path (the
// controller gives a subsystem only the environment of its start request,
// and the hub's start command has none), and more settings.
inline std::string logkeepdProgram(const std::string& env = "") {
    return "'NLSPATH=" + kNlsPath + (env.empty() ? "" : " " + env) + " " + bin("logkeepd") + "'";
}

// The controller with the product's classes, the hub and logkeepd defined
// as its subsystems, the "unix" mechanism for root and qvtest1, a German
// locale and the daemon's own catalogue with each text marked by its
// message number (so that a client's message shows which one); "" or what
// failed.
inline std::string setUpHubNode(pid_t& master) {
    setenv("QV_TIME_SCALE", "0.25", 1);  // the controller's own waits
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) return "syslog";
    master = qvtest::start_controller();
    if (master <= 0) return "controller";
    const std::string cdb = assemble(kDescription, kProductCdb);
    if (!cdb.empty()) return cdb;
    for (const auto& [name, program] : {std::pair{"qvrmc", "-p " + bin("monitord")},
                                        {"logkeepd", "-p /usr/bin/env -a " + logkeepdProgram()}}) {
        const std::string out =
            sh(bin("subsysadd") + " -s " + name + " -u 0 -o /var/qv/" + name + ".out -e /var/qv/" +
               name + ".out -i /dev/null " + program + " -O -K");
        if (out.find("has been added") == std::string::npos) return out;
    }
    setenv("QV_SEC_CONFIG", kSecCfg.c_str(), 1);
    unsetenv("QV_TESTMECH_SCRIPT");
    setenv("NLSPATH", kNlsPath.c_str(), 1);
    fs::create_directories("/var/qv/lib");
    fs::copy_file(std::string(QV_LIB_DIR) + "/unix.mpm", kMechLib + ".new",
                  fs::copy_options::overwrite_existing);
    chmod((kMechLib + ".new").c_str(), 0755);
    fs::rename(kMechLib + ".new", kMechLib);
    write_file(kSecCfg, "10 unix 1 " + kMechLib + " I\n");
    chmod(kSecCfg.c_str(), 0644);
    write_file("/var/qv/cfg/unix.map", "SERVICE:qvrmc:root\n");
    chmod("/var/qv/cfg/unix.map", 0644);
    fs::create_directories(kLocales);
    auto r = qvtest::run(
        {"localedef", "--no-archive", "-i", "de_DE", "-f", "UTF-8", kLocales + "/de_DE.UTF-8"});
    if (r.status != 0) return r.err;
    std::vector<std::pair<int, std::string>> daemon;
    for (int n = 1; n < rmshell::kAuditRMMessages; ++n)
        daemon.push_back({n, "[" + std::to_string(n) + "] " + rmshell::auditRMText(n)});
    return MakeCatalogue(kNls + "/Zyb.AuditRM.cat", CatalogueSource(daemon));
}

// Fresh directories with logkeepd's definition file and no catalogues of
// the tests' logs.
inline void freshHubNode() {
    fresh_node();
    fs::remove_all(kRmDefs);
    fs::create_directories(kRmDefs);
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.AuditRM.mdef",
                  kRmDefs + "/Zyb.AuditRM.mdef");
    fs::remove_all(kNls + "/C.UTF-8");
    fs::remove_all(kNls + "/de_DE.UTF-8");
    unlink(kAcl.c_str());
}

// The hub, serving once a session opens (null when it does not); the
// managers it starts find the controller's commands and the catalogues.
inline std::unique_ptr<Daemon> startHub() {
    auto hub =
        std::make_unique<Daemon>("qvrmc", "",
                                 "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
                                     ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecCfg +
                                     " NLSPATH=" + kNlsPath + " MONITORD_SESSION_TIMEOUT=6000");
    if (hub->pid() <= 0) return nullptr;
    if (!qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.AuditLog"}).status == 0;
        }))
        return nullptr;
    return hub;
}

class AuditHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ("", setUpHubNode(master_)); }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override { freshHubNode(); }
    void TearDown() override {
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        // The hub's end stops logkeepd through its stop command; a
        // controller stopped before it has seen that would wait for it.
        EXPECT_TRUE(inoperative("logkeepd"));
        for (const char* f : {"/var/qv/logkeepd.out", "/var/qv/qvrmc.out"}) {
            EXPECT_EQ("", qvtest::sanitizer_report(f));
        }
    }

    void hub() {
        hub_ = startHub();
        ASSERT_NE(nullptr, hub_);
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
};

inline std::string ThreadError() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string s;
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text) s = text;
    if (text != nullptr) cu_rel_errmsg_1(text);
    if (e != nullptr) cu_rel_error_1(e);
    return s;
}

// A session with the local hub, ended with the object.
struct Session {
    mc_sess_hndl_t h{};
    Session() {
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        EXPECT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h))
            << ThreadError();
    }
    ~Session() { mc_end_session_1(h); }
};

inline mc_attribute_t Text(const char* name, const char* value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char*>(value);
    return a;
}
inline mc_attribute_t Number(const char* name, uint32_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_UINT32;
    a.mc_at_value.val_uint32 = value;
    return a;
}

// A define's error: its number and message ("" when it succeeded).
inline std::pair<uint32_t, std::string> Define(Session& s, std::vector<mc_attribute_t> attrs,
                                               const char* cls = "Zyb.AuditLog") {
    mc_define_rsrc_rsp_t* r = nullptr;
    if (mc_define_resource_bp_1(s.h, &r, cls, attrs.data(), uint32_t(attrs.size()), nullptr) != 0 ||
        r == nullptr)
        return {~0u, ThreadError()};
    std::pair<uint32_t, std::string> out{r->mc_error.mc_errnum,
                                         r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : ""};
    mc_free_response_1(r);
    return out;
}

// The logs as reslister lists them: name and subsystem id, in id order.
inline std::string Logs() {
    Ran r = program("reslister", {"-s", "Zyb.AuditLog::::SubsystemId::Name"});
    std::vector<std::string> lines = qvtest::lines_of(r.out);
    std::sort(lines.begin(), lines.end());
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
}

inline const std::vector<mc_attribute_t> kGood = {
    Text("Name", "TEST"), Text("MessageCatalog", "test.cat"), Number("MessageSet", 1),
    Number("DescriptionId", 1)};

inline std::vector<mc_attribute_t> With(std::vector<mc_attribute_t> v, mc_attribute_t a) {
    for (mc_attribute_t& x : v)
        if (std::strcmp(x.mc_at_name, a.mc_at_name) == 0) {
            x = a;
            return v;
        }
    v.push_back(a);
    return v;
}

}  // namespace audittest
}  // namespace
