// faultfocusd as a user runs it, in the sandbox: the real subsystem
// controller runs the hub "qvrmc" (monitord), the hub starts the manager
// from its definition file on the first request, and the clients are the
// command-line programs and the client library.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "nodeutil/cu_ext.h"
#include "resclient/mc_api.h"
#include "sandbox_support.h"
#include "seModel.h"
#include "srmcommon/srm_values.h"

namespace {

const std::string kMechLib = "/var/qv/lib/testmech.so";
const std::string kSecCfg = "/var/qv/cfg/qvsec.cfg";
const std::string kKey = "/var/qv/testmech.key";
const std::string kScript = "/var/qv/testmech.script";
const std::string kAcl = "/var/qv/cfg/qvrmc.acls";
const std::string kOut = "/var/qv/faultfocusd.out";
const std::string kConsole = "/var/qv/console/";
const std::string kTrace = "/var/qv/IW/log/mc/Zyb.ServiceRM/trace";
const std::string kFixtureCdbSrm = "/var/qv/fixture/srm.cdb";
const std::string kEvents = "Zyb.ServiceEvent";

struct Ran {
    int status;
    std::string out, err;
};

std::vector<std::string> client_env() {
    return {"QV_SEC_CONFIG=" + kSecCfg, "QV_TESTMECH_SCRIPT=" + kScript, "QV_CLI_QUOTE_STRING",
            "QV_MANAGEMENT_SCOPE", "QV_CONTACT"};
}

Ran program(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunOptions o;
    o.program = bin(name);
    auto r = qvtest::run(argv, client_env(), o);
    EXPECT_FALSE(r.timed_out) << name;
    return {r.status, r.out, r.err};
}

std::string host_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

std::string srm_trace() { return sh(bin("ringdump") + " " + kTrace); }

// How many class monitoring starts the manager has served (the framework's
// exit record of that call).
size_t class_monitoring_starts() {
    const std::string t = srm_trace();
    size_t n = 0;
    for (size_t at = t.find("_RMF id=0x00000095"); at != std::string::npos;
         at = t.find("_RMF id=0x00000095", at + 1))
        ++n;
    return n;
}

// Whether DIR is a private tmpfs of the sandbox: the test writes host paths
// ("/usr/bin/refresh", "/var/qv", "/usr/lpp"), never outside it.
bool sandbox_mount(const std::string& dir) {
    std::istringstream in(slurp("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string id, parent, dev, root, point;
        f >> id >> parent >> dev >> root >> point;
        if (point == dir && line.find(" - tmpfs qvsandbox ") != std::string::npos) return true;
    }
    return false;
}
bool g_sandboxed = false;

class ServiceRM : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Outside the sandbox every test skips before it touches a path.
        if (!(g_sandboxed = sandbox_mount("/tmp"))) return;
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        g_master = qvtest::start_controller();
        ASSERT_GT(g_master, 0);
        for (const auto& [name, program, extra] :
             std::vector<std::tuple<std::string, std::string, std::string>>{
                 {"qvrmc", "monitord", " -K"}, {"faultfocusd", "faultfocusd", " -O -K"}}) {
            const std::string out =
                sh(bin("subsysadd") + " -s " + name + " -u 0 -o /var/qv/" + name +
                   ".out -e /var/qv/" + name + ".out -i /dev/null -p " + bin(program) + extra);
            ASSERT_NE(std::string::npos, out.find("has been added")) << out;
        }
        // The landed refresh at the path the manager runs it by.
        fs::copy_file(bin("refresh"), "/usr/bin/refresh", fs::copy_options::overwrite_existing);
        fs::create_directories("/var/qv/lib");
        fs::copy_file(std::string(QV_LIB_DIR) + "/testmech.so", kMechLib,
                      fs::copy_options::overwrite_existing);
        write_file(kSecCfg, "10 test 99 " + kMechLib + " I\n");
        write_file(kKey, "service manager test key");
        chmod(kKey.c_str(), 0600);
        write_file(kScript, "key " + kKey + "\n");
        // The client library of this process as the programs' sessions.
        setenv("QV_SEC_CONFIG", kSecCfg.c_str(), 1);
        setenv("QV_TESTMECH_SCRIPT", kScript.c_str(), 1);
        ASSERT_EQ("", srmfx::BuildCdb(kFixtureCdbSrm));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(g_master); }

    void SetUp() override {
        if (!g_sandboxed) GTEST_SKIP() << "runs only inside tools/sandbox";
        fs::remove_all("/var/qv/IW");
        fs::create_directories(kCfg);
        fs::copy_file(kFixtureCdbSrm, kCfg + "/mc.cdb");
        fs::remove_all(kRmDefs);
        fs::create_directories(kRmDefs);
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.ServiceRM.mdef",
                      kRmDefs + "/Zyb.ServiceRM.mdef");
        qvtest::empty_dir("/var/qv/console");
        fs::remove_all("/var/vyt/gkt");
        fs::remove_all("/var/adm/perfmgr");
        fs::remove(kOut);
        // The directories the hub makes before it starts the manager, for
        // the starts through the controller alone.
        for (const char* dir :
             {"/var/qv/IW/run/mc/Zyb.ServiceRM", "/var/qv/IW/log/mc/Zyb.ServiceRM"})
            fs::create_directories(dir);
        // The test mechanism names this process's clients by the host name,
        // which the LOCALHOST entries do not: root of this host is granted
        // the classes and DEFAULT as the manager grants its own users.
        const std::string root = " root@" + host_name() + " * rw\n";
        write_file(kAcl, "DEFAULT\n" + root + "Zyb.ServiceEvent\n" + root + "Zyb.Gkt\n" + root);
    }
    void TearDown() override {
        if (!g_sandboxed) return;
        for (const char* name : {"faultfocusd", "qvrmc"}) {
            if (active(name)) sh(bin("subsyshalt") + " -s " + name);
            EXPECT_TRUE(stopped(name)) << name;
        }
        EXPECT_EQ("", qvtest::sanitizer_report(kOut));
        const std::string log = slurp("/var/qv/IW/log/mc/default");
        EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
    }
    static bool active(const std::string& name) {
        const std::string s = sh(bin("subsysls") + " -s " + name);
        return s.find("active") != std::string::npos && s.find("inoperative") == std::string::npos;
    }
    std::unique_ptr<Daemon> hub() {
        auto d = std::make_unique<Daemon>(
            "qvrmc", "",
            "PATH=" + fs::path(bin("subsysstart")).parent_path().string() +
                ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript +
                " MONITORD_SESSION_TIMEOUT=6000");
        EXPECT_GT(d->pid(), 0) << d->start_output();
        EXPECT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.Gkt"}).status == 0;
        }));
        return d;
    }
    // The manager serving: a listing of the events answers.
    ::testing::AssertionResult serving() {
        Ran r{};
        if (qvtest::eventually([&] {
                r = program("reslister", {"-s", kEvents + "::"});
                return r.status == 0 || r.status == 6;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << r.status << " " << r.err << slurp(kOut) << slurp("/var/qv/IW/log/mc/default");
    }
    // Halted through the controller, and its process gone.
    void stop_manager() {
        const pid_t pid = manager_pid();
        sh(bin("subsyshalt") + " -s faultfocusd");
        EXPECT_TRUE(stopped("faultfocusd"));
        EXPECT_TRUE(qvtest::eventually([&] { return pid <= 0 || kill(pid, 0) != 0; }));
    }
    pid_t manager_pid() {
        const std::string s = sh(bin("subsysls") + " -s faultfocusd");
        std::smatch m;
        if (!std::regex_search(
                s, m, std::regex("faultfocusd\\s+(?:[A-Za-z]\\S*\\s+)?([0-9]+)\\s+active")))
            return -1;
        return std::stoi(m[1]);
    }
};

const std::vector<std::string> kAccessLines = {"[Zyb.ServiceEvent][LOCALHOST][rw]",
                                               "[Zyb.ServiceEvent][root@LOCALHOST][rw]",
                                               "[Zyb.ServiceEvent][vytroot@LOCALHOST][rw]",
                                               "[Zyb.ServiceEvent][tlmx@LOCALHOST][rw]",
                                               "[Zyb.ServiceEvent][UNAUTHENT][r]",
                                               "[Zyb.Gkt][LOCALHOST][rw]",
                                               "[Zyb.Gkt][root@LOCALHOST][rw]",
                                               "[Zyb.Gkt][vytroot@LOCALHOST][rw]",
                                               "[Zyb.Gkt][UNAUTHENT][r]",
                                               "[DEFAULT][LOCALHOST][r]",
                                               "[DEFAULT][root@LOCALHOST][rw]"};

}  // namespace

// The first listing starts the manager through the hub: the access lines
// and the refresh of the hub in order, both class tables with their
// columns, the directories; the controller stops it.
TEST_F(ServiceRM, TheHubStartsItAndTheControllerStopsIt) {
    auto d = hub();
    ASSERT_TRUE(serving());
    EXPECT_EQ(kAccessLines, qvtest::read_lines(kConsole + "addrmcacl.log"));
    EXPECT_NE(std::string::npos, slurp(kOut).find("refresh")) << slurp(kOut);
    const std::string acls = slurp(kAcl);
    EXPECT_NE(std::string::npos,
              acls.find("Zyb.Gkt\n root@" + host_name() + " * rw\n LOCALHOST * rw\n"))
        << acls;
    for (const char* dir : {"/var/vyt/gkt/sedata", "/var/adm/perfmgr"}) {
        struct stat st {};
        ASSERT_EQ(0, stat(dir, &st)) << dir;
        EXPECT_EQ(0755u, st.st_mode & 07777) << dir;
    }
    std::vector<std::string> columns;
    for (const auto& a : sePersAttrs) columns.push_back(a.pName);
    EXPECT_EQ(columns, srmfx::Columns(srmfx::kEvents));
    EXPECT_EQ((std::vector<std::string>{"Variety", "NodeTable", "CollectEED"}),
              srmfx::Columns(srmfx::kEventClass));
    EXPECT_EQ((std::vector<std::string>{"Variety"}), srmfx::Columns(srmfx::kGktClassTable));
    Ran r = program("reslister", {"-c", kEvents + "::Variety::CollectEED"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("0::19\n", r.out);
    r = program("reslister", {"-c", "Zyb.Gkt::Variety"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1\n", r.out);
    stop_manager();
    const std::string t = srm_trace();
    EXPECT_NE(std::string::npos, t.find("_SED  TRC_: GktDEBUG=0")) << t;
    EXPECT_NE(std::string::npos, t.find("_SED id=0x00000000")) << t;
    EXPECT_NE(std::string::npos, t.find("_SED id=0x00000001")) << t;
}

namespace {

// Stored events written by the fixture program; their handles.
std::vector<std::string> store(const std::vector<std::string>& args) {
    auto r = qvtest::run([&] {
        std::vector<std::string> argv{bin("seventfixture")};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }());
    EXPECT_EQ(0, r.status) << r.err;
    return qvtest::lines_of(r.out);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A debug-control request of the controller to the manager.
int debug_control(const std::string& text) {
    std::vector<char> req(sizeof(struct subreq));
    struct subreq sr {};
    sr.object = SRC_SUBSYSTEM;
    sr.action = 1002;
    std::snprintf(sr.objname, sizeof sr.objname, "faultfocusd");
    std::memcpy(req.data(), &sr, sizeof sr);
    req.insert(req.end(), text.begin(), text.end());
    req.push_back('\0');
    std::vector<char> buf(SRCPKTMAX);
    int cont = SRC_NEWREQUEST;
    int rc = 0;
    do {
        short replen = SRCPKTMAX;
        rc = srcsrqt("", "faultfocusd", 0, static_cast<short>(req.size()), req.data(), &replen,
                     buf.data(), 0, &cont);
    } while (rc == 0 && cont != SRC_END && cont != SRC_ENDREPLY);
    return rc;
}

std::string thread_error() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string s;
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text) s = text;
    if (text) cu_rel_errmsg_1(text);
    if (e) cu_rel_error_1(e);
    return s;
}

// A session of the client library with the class events it receives.
class Client {
  public:
    Client() {
        qv_contact_t c{};
        c.type = QV_CONTACT_LOCAL;
        ok_ = mc_start_session_2(&c, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h_) == 0 &&
              mc_get_descriptor_1(h_, &fd_) == 0;
    }
    ~Client() {
        if (ok_) mc_end_session_1(h_);
    }
    bool ok() const { return ok_; }
    mc_sess_hndl_t handle() const { return h_; }
    // Whether the hub took a registration (a refusal is printed); the
    // answer is freed.
    static bool taken(mc_reg_rsp_t* r) {
        const bool ok = r->mc_error.mc_errnum == 0;
        if (!ok)
            std::fprintf(stderr, "registration refused: 0x%x %s\n", r->mc_error.mc_errnum,
                         r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : "");
        mc_free_response_1(r);
        return ok;
    }
    // A registration on a class attribute; whether it was taken.
    bool watch(const std::string& cls, const std::string& attr) {
        mc_reg_rsp_t* r = nullptr;
        if (mc_reg_class_event_bp_1(h_, &r, MC_REG_OPTS_NONE, cls.c_str(), nullptr, 0, attr.c_str(),
                                    nullptr, &Client::event, this) != 0 ||
            r == nullptr)
            return false;
        return taken(r);
    }
    // A registration on one resource's list of changed names, its events
    // carrying the persistent attributes `attrs` as the hub holds them.
    bool watch(const qv_resource_handle_t& h, std::vector<std::string> attrs) {
        std::vector<char*> names;
        for (std::string& a : attrs) names.push_back(a.data());
        const std::string expr = "ConfigChangedName.Count > 0";
        mc_reg_rsp_t* r = nullptr;
        if (mc_reg_event_handle_bp_1(h_, &r, MC_REG_OPTS_NONE, h, names.data(),
                                     static_cast<qv_uint32_t>(names.size()), expr.c_str(), nullptr,
                                     &Client::resourceEvent, this) != 0 ||
            r == nullptr)
            return false;
        return taken(r);
    }
    // The events that came within `ms` milliseconds (their attribute names).
    std::vector<std::string> events(int ms) {
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1) break;
            if (mc_dispatch_1(h_, MC_DISPATCH_OPTS_WAIT) != 0) break;
            ms = 500;  // what follows at once
        }
        return got_;
    }

  private:
    // Each attribute of the event as name=value (texts of the changed
    // names, numbers), structured values by name only.
    static void resourceEvent(mc_sess_hndl_t, mc_event_1_t* e, void* arg) {
        auto* self = static_cast<Client*>(arg);
        for (unsigned i = 0; i < e->mc_attr_count; ++i) {
            const mc_attribute_t& a = e->mc_attrs[i];
            std::string s = a.mc_at_name ? a.mc_at_name : "?";
            if (a.mc_at_dtype == QV_UINT32) s += "=" + std::to_string(a.mc_at_value.val_uint32);
            const qv_structured_data_t* sd =
                a.mc_at_dtype == QV_SD_PTR ? a.mc_at_value.ptr_sd : nullptr;
            if (sd != nullptr && sd->element_count == 2 &&
                sd->elements[1].data_type == QV_CHAR_PTR_ARRAY) {
                const qv_array_t* l = sd->elements[1].value.ptr_array;
                s += "=";
                for (unsigned k = 0; l && k < l->element_count; ++k)
                    s += std::string(k ? "," : "") +
                         (l->elements[k].ptr_char ? l->elements[k].ptr_char : "");
            }
            self->got_.push_back(s);
        }
        mc_free_response_1(e);
    }
    static void event(mc_sess_hndl_t, mc_class_event_t* e, void* arg) {
        auto* self = static_cast<Client*>(arg);
        for (unsigned i = 0; i < e->mc_attr_count; ++i)
            self->got_.push_back(e->mc_attrs[i].mc_at_name ? e->mc_attrs[i].mc_at_name : "?");
        if (e->mc_error.mc_errnum != 0)
            self->got_.push_back("error " + std::to_string(e->mc_error.mc_errnum));
        mc_free_response_1(e);
    }
    mc_sess_hndl_t h_{};
    int fd_ = -1;
    bool ok_ = false;
    std::vector<std::string> got_;
};

// The hub answers a registration at once and starts the monitoring at
// the manager after that: an undefine made before the manager has the
// start would reach no watcher.
::testing::AssertionResult watching_undefines(Client& c) {
    const size_t before = class_monitoring_starts();
    if (!c.watch(kEvents, "ResourceUndefined"))
        return ::testing::AssertionFailure() << thread_error();
    if (!qvtest::eventually([&] { return class_monitoring_starts() > before; }))
        return ::testing::AssertionFailure() << "no monitoring start at the manager\n"
                                             << srm_trace();
    return ::testing::AssertionSuccess();
}

// A program's run and what it must answer: its status, its output, and a
// part of its standard error ("" for none at all).
struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out, err;
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Ran x = program(c.program, c.args);
        EXPECT_EQ(c.status, x.status) << x.err;
        EXPECT_EQ(c.out, x.out);
        if (c.err.empty())
            EXPECT_EQ("", x.err);
        else
            EXPECT_NE(std::string::npos, x.err.find(c.err)) << x.err;
    }
}

const std::string kNoEvents =
    "ERROR::Zyb.ServiceEvent::::6::::0::reslister: 2612-023 No resources found.\n";

}  // namespace

// The arguments: "Debugging" turns the debug lines on, "debug" does not;
// "SurveillanceDisabled" still makes both classes.
TEST_F(ServiceRM, ArgumentsOfTheDaemon) {
    auto d = hub();
    const struct {
        const char* args;
        bool debug;
        int surveillance;
    } cases[] = {{"Debugging", true, 0}, {"debug", false, 0}, {"SurveillanceDisabled x", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        fs::remove(kTrace);
        {
            Daemon m("faultfocusd", c.args);
            ASSERT_GT(m.pid(), 0) << m.start_output();
            ASSERT_TRUE(serving());
            Ran r = program("reslister", {"-c", "Zyb.Gkt::Variety"});
            EXPECT_EQ("1\n", r.out) << r.err;
            const std::string t = srm_trace();
            EXPECT_EQ(c.debug,
                      t.find("_DBG:\tBefore Create GktRCCP and startUp") != std::string::npos)
                << t;
            EXPECT_NE(std::string::npos,
                      t.find("surveillanceDisabled=" + std::to_string(c.surveillance)));
            sh(bin("subsyshalt") + " -s faultfocusd");
            EXPECT_TRUE(exited_with(m, 0)) << std::hex << m.status() << slurp(kOut);
        }
    }
}

// The surveillance bridge (the stand-in's log): the connection, the timers
// in milliseconds, the saved switch of each machine directory, and the end
// at the stop; a bridge that refuses for minutes holds no request; with
// "SurveillanceDisabled" nothing reaches the bridge at all.
TEST_F(ServiceRM, TheSurveillanceBridge) {
    auto d = hub();
    const std::string log = kConsole + "xnb.log";
    const std::string env =
        "XNB_STANDIN_LOG=" + log + " QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript;
    const std::string set = "call setSurveillance \"Ljava/lang/String;Ljava/lang/String;Z\" obj1 ";
    // Machine directories: two of the form, a 17-character name and one
    // without "*" at position 8.
    write_file("/var/vyt/gkt/7040-681*1234567/GKTSettings",
               "Version=3;\nCallHome=1;\nSurveillance=0;\nSurveillanceNotify=1;\n");
    fs::create_directories("/var/vyt/gkt/9117-MMA*10ABCDE");
    fs::create_directories("/var/vyt/gkt/7040-681*12345678");
    fs::create_directories("/var/vyt/gkt/7040-6810234567*");
    // The calls after the connection, strings by their texts only.
    auto calls = [&] {
        std::vector<std::string> out;
        for (const std::string& l : qvtest::read_lines(log))
            if (l.rfind("call ", 0) == 0 || l == "close")
                out.push_back(std::regex_replace(l, std::regex("str[0-9]+="), ""));
        return out;
    };
    auto connects = [&] {
        size_t n = 0;
        for (const std::string& l : qvtest::read_lines(log)) n += l.rfind("connect ", 0) == 0;
        return n;
    };
    const std::vector<std::string> started = {
        "call initMS \"JJJ\" obj1 J:120000 J:900000 J:1200000 -> 0",
        set + "\"7040-681\" \"1234567\" Z:false -> 0", set + "\"9117-MMA\" \"10ABCDE\" Z:true -> 0",
        "call localConnected \"\" obj1 -> 0"};
    // The machine directories come in the directory's order.
    auto sorted = [](std::vector<std::string> v) {
        if (v.size() > 2) std::sort(v.begin() + 1, v.begin() + 3);
        return v;
    };
    {
        SCOPED_TRACE("a bridge that answers");
        Daemon m("faultfocusd", "", env);
        ASSERT_GT(m.pid(), 0) << m.start_output();
        ASSERT_TRUE(serving());
        ASSERT_TRUE(qvtest::eventually([&] { return calls().size() >= 4; })) << slurp(log);
        EXPECT_EQ(started, sorted(calls()));
        EXPECT_EQ(1u, connects());
        sh(bin("subsyshalt") + " -s faultfocusd");
        EXPECT_TRUE(exited_with(m, 0)) << std::hex << m.status() << slurp(kOut);
        const std::vector<std::string> end = qvtest::read_lines(log);
        ASSERT_GE(end.size(), 3u);
        EXPECT_EQ(
            (std::vector<std::string>{"call terminate \"\" obj1 -> 0", "release obj1", "close"}),
            std::vector<std::string>(end.end() - 3, end.end()));
    }
    {
        // 18 refusals with 10 s pauses are three minutes; scaled by 0.1
        // they are 18 s, and requests are answered meanwhile.
        SCOPED_TRACE("a bridge that refuses for three minutes");
        fs::remove(log);
        Daemon m("faultfocusd", "", env + " XNB_STANDIN_REFUSE=18 QV_TIME_SCALE=0.1");
        ASSERT_GT(m.pid(), 0) << m.start_output();
        // On a loaded machine the hub may answer for a moment that the
        // manager, started but not yet joined, is not available.
        Ran r;
        qvtest::eventually([&] {
            r = program("reslister", {"-s", kEvents + "::"});
            return (r.out + r.err).find("2610-415") == std::string::npos;
        });
        EXPECT_TRUE(r.status == 0 || r.status == 6)
            << "status " << r.status << ": " << r.out << r.err;
        // Served while the bridge still refuses: the stand-in has not yet
        // taken its last attempt, and no call has reached it.  (Not timed:
        // on a loaded machine a daemon's start and a client's round trip
        // took more than the eight of nine seconds once allowed.)
        EXPECT_LT(connects(), 18u) << "served while the bridge refuses";
        EXPECT_EQ(std::vector<std::string>{}, calls());
        ASSERT_TRUE(qvtest::eventually([&] { return calls().size() >= 4; })) << slurp(log);
        EXPECT_EQ(started, sorted(calls()));
        EXPECT_EQ(19u, connects());
    }
    {
        SCOPED_TRACE("surveillance disabled");
        fs::remove(log);
        Daemon m("faultfocusd", "SurveillanceDisabled", env);
        ASSERT_GT(m.pid(), 0) << m.start_output();
        ASSERT_TRUE(serving());
        Ran r = program("reslister", {"-c", "Zyb.Gkt::Variety"});
        EXPECT_EQ("1\n", r.out) << r.err;
        sh(bin("subsyshalt") + " -s faultfocusd");
        EXPECT_TRUE(exited_with(m, 0)) << std::hex << m.status() << slurp(kOut);
        EXPECT_FALSE(fs::exists(log)) << slurp(log);
    }
}

// A start that fails (here: no run directory) ends with status 1 after the
// message on standard error.
TEST_F(ServiceRM, AFailedStartEndsWithStatus1) {
    auto d = hub();
    fs::remove_all("/var/qv/IW/run/mc/Zyb.ServiceRM");
    Daemon m("faultfocusd", "");
    ASSERT_GT(m.pid(), 0) << m.start_output();
    EXPECT_TRUE(exited_with(m, 1));
    EXPECT_EQ(
        "Cannot start resource manager Zyb.ServiceRM due to exception CNoRuntimeDir, see trace "
        "fileerror code = 0\n",
        slurp(kOut));
}

// A manager killed with SIGKILL and started again by the next request has
// the control point of every stored event before that request is answered.
TEST_F(ServiceRM, StoredEventsAfterAKill) {
    const auto handles = store({"--count", "30", "--counter", "4"});
    ASSERT_EQ(30u, handles.size());
    auto d = hub();
    ASSERT_TRUE(serving());
    Ran r = program("reslister", {"-s", kEvents + "::"});
    EXPECT_EQ(sorted(handles), sorted(qvtest::lines_of(r.out)));
    const pid_t pid = manager_pid();
    ASSERT_GT(pid, 0) << sh(bin("subsysls") + " -s faultfocusd");
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(stopped("faultfocusd"));
    // Started again through the controller: the first request it answers
    // finds them all.
    EXPECT_NE(std::string::npos, sh(bin("subsysstart") + " -s faultfocusd").find("0513-059"));
    ASSERT_TRUE(qvtest::eventually([&] {
        r = program("reslister", {"-s", kEvents + "::::ChangeCounter"});
        return r.status == 0;
    })) << r.err;
    EXPECT_EQ(std::vector<std::string>(30, "4"), qvtest::lines_of(r.out));
}

// The event class through the hub: nothing stored, class attributes, the
// actions, and an undefine of a known and an unknown handle.
TEST_F(ServiceRM, TheEventClassThroughTheHub) {
    auto d = hub();
    ASSERT_TRUE(serving());
    Ran r = program("reslister", {"-s", kEvents + "::"});
    EXPECT_EQ(6, r.status);
    EXPECT_EQ(kNoEvents, r.err);
    stop_manager();
    const auto handles = store({"--count", "2", "--counter", "1"});
    EXPECT_NE(std::string::npos, sh(bin("subsysstart") + " -s faultfocusd").find("0513-059"));
    ASSERT_TRUE(serving());
    r = program("reslister", {"-s", kEvents + "::ChangeCounter>100"});
    EXPECT_EQ(6, r.status);
    const std::vector<Case> cases = {
        {"reslister", {"-c", kEvents + "::Variety::CollectEED"}, 0, "0::19\n", ""},
        // The hub sets no class attribute of a subdivided class: the class
        // set's answers are the harness's.
        {"reschanger",
         {"-c", kEvents + "::CollectEED::5"},
         1,
         "",
         "2610-359 The persistent attributes of the class Zyb.ServiceEvent cannot be set"},
        {"actrunner",
         {"-c", kEvents + "::::getEEDCollect::CecMT::m::CecMS::s::ErrorClass::os"},
         0,
         host_name() + "::Value::1\n",
         ""},
        {"actrunner",
         {"-c", kEvents + "::::getEEDCollect::CecMT::m::CecMS::s::ErrorClass::PYM"},
         0,
         host_name() + "::Value::0\n",
         ""},
        {"actrunner",
         {"-c", kEvents + "::::getHighestChangeCounter::CecMT::m::CecMS::s::ErrorClass::OS"
                          "::PartitionId::1"},
         0,
         host_name() + "::Value::0\n",
         ""},
        // The locale list (empty: the sandbox's locale is none), its second
        // element an integer where the definition declares a text.
        {"actrunner",
         {"-c", kEvents + "::::GetServiceInfo::GetID::1"},
         0,
         host_name() + "::Rc::0::(QV_INT32)::0::RetStr1::\n",
         ""},
    };
    run_cases(cases);
    Client watcher;
    ASSERT_TRUE(watcher.ok()) << thread_error();
    ASSERT_TRUE(watching_undefines(watcher));
    std::string unknown = handles[0];
    unknown.back() = unknown.back() == '0' ? '1' : '0';
    r = program("resremover", {"-r", handles[0], "-r", unknown});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(handles[0] + "\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("2610-808")) << r.err;
    EXPECT_EQ((std::vector<std::string>{"ResourceUndefined"}), watcher.events(30000));
    EXPECT_EQ(1u, srmfx::StoredHandles().size());
    r = program("reslister", {"-s", kEvents + "::"});
    EXPECT_EQ(handles[1] + "\n", r.out);
}

// Zyb.Gkt through the hub: the class attribute, then its fifteen actions as
// clients run them (the answers, what they leave in the settings files,
// the surveillance bridge and the trace), the refused inputs included.
TEST_F(ServiceRM, TheGktClassThroughTheHub) {
    const auto events = store({"--count", "1"});
    auto d = hub();
    const std::string log = kConsole + "xnb.log";
    Daemon m(
        "faultfocusd", "Debug",
        "XNB_STANDIN_LOG=" + log + " QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" + kScript);
    ASSERT_GT(m.pid(), 0) << m.start_output();
    ASSERT_TRUE(serving());
    ASSERT_TRUE(qvtest::eventually([&] {
        return slurp(log).find("localConnected") != std::string::npos;
    })) << slurp(log);
    const std::string host = host_name() + "::";
    const std::string gkt = "Zyb.Gkt::::";
    const std::string machine = "MTypeModel::7040-681::MSerial::1234567";
    const std::string code0 = host + "(QV_UINT32)::0\n";
    // A refusal: the code alone, then the entry without data or error.
    auto refusal = [&](const char* code) {
        return host + "(QV_UINT32)::" + code + "\n" + host_name() + "\n";
    };
    const std::string refused = refusal("22");
    // The switch-manager list: this console is not in it, 10.1.1.2 is.
    write_file(kConsole + "swman", "10.1.1.2:100:\n10.1.1.3:200:\n");
    const std::vector<Case> cases = {
        {"reslister", {"-c", "Zyb.Gkt::Variety"}, 0, "1\n", ""},
        // The hub sets no class attribute of a subdivided class.
        {"reschanger",
         {"-c", "Zyb.Gkt::Variety::5"},
         1,
         "",
         "2610-359 The persistent attributes of the class Zyb.Gkt cannot be set"},
        {"reslister", {"-c", "Zyb.Gkt::Variety"}, 0, "1\n", ""},
        // The collection switches: a flag out of range, a forwarded "off"
        // (applied, not forwarded), a class this console does not know.
        {"actrunner",
         {"-c", gkt + "setEEDCollection::" + machine + "::ErrorClass::OS::ActionFlag::2"},
         0,
         refused,
         ""},
        {"actrunner",
         {"-c", gkt + "setEEDCollection::" + machine + "::ErrorClass::OS::ActionFlag::10"},
         0,
         code0,
         ""},
        {"actrunner",
         {"-c", gkt + "getEEDCollection::" + machine + "::ErrorClass::OS"},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::0\n",
         ""},
        {"actrunner",
         {"-c", gkt + "setEEDCollection::" + machine + "::ErrorClass::OS::ActionFlag::11"},
         0,
         code0,
         ""},
        {"actrunner",
         {"-c", gkt + "getEEDCollection::" + machine + "::ErrorClass::OS"},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::1\n",
         ""},
        {"actrunner",
         {"-c", gkt + "setEEDCollection::" + machine + "::ErrorClass::XYZ::ActionFlag::0"},
         0,
         code0,
         ""},
        {"actrunner",
         {"-c", gkt + "getEEDCollection::" + machine + "::ErrorClass::CECCSP"},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::1\n",
         ""},
        {"actrunner",
         {"-c", gkt + "getEEDCollection::" + machine + "::ErrorClass::XYZ"},
         0,
         refused,
         ""},
        // Call home: an unknown machine without a file answers on; a set
        // writes the machine's file.
        {"actrunner",
         {"-c", gkt + "getCallHome::MTypeModel::9406-520::MSerial::10ABCDE"},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::1\n",
         ""},
        {"actrunner", {"-c", gkt + "setCallHome::" + machine + "::ActivateFlag::0"}, 0, code0, ""},
        {"actrunner",
         {"-c", gkt + "getCallHome::" + machine},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::0\n",
         ""},
        {"actrunner",
         {"-c", gkt + "setSurveillance::" + machine + "::ActionFlag::0"},
         0,
         code0,
         ""},
        {"actrunner",
         {"-c", gkt + "getSurveillance::" + machine},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::0\n",
         ""},
        {"actrunner",
         {"-c", gkt + "getSurveillanceNotification::" + machine},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::1\n",
         ""},
        // Prune limits: 90 days at least, nothing stored.
        {"actrunner", {"-c", gkt + "setPrune::VytDayLimit::89::CECDayLimit::120"}, 0, refused, ""},
        {"actrunner", {"-c", gkt + "setPrune::VytDayLimit::90::CECDayLimit::90"}, 0, code0, ""},
        {"actrunner",
         {"-c", gkt + "getPrune::Field1::0"},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::90::(QV_UINT32)::90\n",
         ""},
        // No managed node: the list is its end alone; without input the
        // one answer is the refusal.
        {"actrunner",
         {"-c", gkt + "getNodesInfo::MTypeModel::::MSerial::::"},
         0,
         host + "ReturnCode::1::Hostname::::LParID::::OSType::::OSVersion::::Active::0\n",
         ""},
        {"actrunner",
         {"-c", gkt + "getNodesInfo"},
         0,
         host + "ReturnCode::22::Hostname::::LParID::::OSType::::OSVersion::::Active::0\n",
         ""},
        {"actrunner",
         {"-c", gkt + "setSurvTimers::Connected::5::Disconnected::20::Interval::30"},
         0,
         code0,
         ""},
        {"actrunner",
         {"-c", gkt + "getSurvTimers"},
         0,
         host + "(QV_UINT32)::0::(QV_UINT32)::5::(QV_UINT32)::20::(QV_UINT32)::30\n",
         ""},
        // A machine no other console manages: answered, nothing pulled;
        // an unknown machine is refused.
        {"actrunner",
         {"-c", gkt + "setVytOutOfSync::" + machine + "::RHandle::" + events[0]},
         0,
         code0,
         ""},
        {"actrunner",
         {"-c", gkt + "setVytOutOfSync::MTypeModel::1::MSerial::2::RHandle::" + events[0]},
         0,
         refusal("24"),
         ""},
        // Only a console of the switch-manager list may ask for a pull.
        {"actrunner",
         {"-c", gkt +
                    "setPymSwitchOutOfSync::sourcePym::10.9.9.9::IsMaster::0::syncAll::1"
                    "::RHandle::" +
                    events[0]},
         0,
         refused,
         ""},
        {"actrunner",
         {"-c", gkt +
                    "setPymSwitchOutOfSync::sourcePym::10.1.1.2::IsMaster::0::syncAll::1"
                    "::RHandle::" +
                    events[0]},
         0,
         code0,
         ""},
        // A text given as a number is no text.
        {"actrunner",
         {"-t", "-c", gkt + "getCallHome::(QV_INT32)::5::(QV_CHAR_PTR)::1234567"},
         0,
         host + "QV_UINT32::22\n" + host_name() + "\n",
         ""},
    };
    run_cases(cases);
    struct stat st {};
    const std::string settings = "/var/vyt/gkt/7040-681*1234567/GKTSettings";
    EXPECT_EQ("Version=3;\nCallHome=0;\nSurveillance=0;\nSurveillanceNotify=1;\n", slurp(settings));
    ASSERT_EQ(0, stat(settings.c_str(), &st));
    EXPECT_EQ(0444u, st.st_mode & 07777);
    EXPECT_EQ("Version=3;\nConnectedTime=5;\nDisconnectedTime=20;\nIntervalTime=30;\n",
              slurp("/var/vyt/gkt/SurvTimers"));
    const std::string bridge = slurp(log);
    EXPECT_NE(std::string::npos, bridge.find("str1=\"7040-681\" str2=\"1234567\" Z:false -> 0"))
        << bridge;
    EXPECT_NE(std::string::npos, bridge.find("call setTimers \"III\" obj1 I:5 I:20 I:30 -> 0"))
        << bridge;
    const std::string trace = srm_trace();
    // The machine asked about is not added; the forwarded set and the
    // refusals start no thread; the listed console's pull does.
    EXPECT_EQ(std::string::npos, trace.find("Enter addCEC MTM=<9406-520>"));
    EXPECT_EQ(std::string::npos, trace.find("class=<OS>"));
    // Two forwards: the set of XYZ and the call-home set.
    auto forwards = [](const std::string& t, const std::string& what) {
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(qvtest::eventually([&] {
        return forwards(srm_trace(), "Exit  PropagateThread") == 2;
    })) << srm_trace();
    EXPECT_EQ(2u, forwards(srm_trace(), "Enter PropagateThread"));
    EXPECT_EQ(std::string::npos, trace.find("Enter __doVytSyncRHThread"));
    // The listed console's pull tries to reach it (nothing answers there).
    ASSERT_TRUE(qvtest::eventually([&] {
        return srm_trace().find("syncSwitchWithPym: ending") != std::string::npos;
    })) << srm_trace();
    const std::string pulls = srm_trace();
    EXPECT_EQ(std::string::npos, pulls.find("before mc_start_session (10.9.9.9)"));
    EXPECT_NE(std::string::npos, pulls.find("before mc_start_session (10.1.1.2)")) << pulls;
    // Both requests and the monitor's cycles each read the list once, by the
    // same argument vector.
    const std::string listed = slurp(kConsole + "lsswmanprop.log");
    std::istringstream lines(listed);
    size_t runs = 0;
    for (std::string line; std::getline(lines, line); ++runs)
        EXPECT_EQ(0u, std::string("[-t][man][-F][ip:uptime:]").find(line)) << listed;
    EXPECT_GE(runs, 2u) << listed;
    // A file there belongs to a cycle of the monitor that is reading its list.
    EXPECT_TRUE(qvtest::eventually([] { return fs::is_empty("/var/vyt/tmp"); }))
        << "the temporary lists are removed";
    Client watcher;
    ASSERT_TRUE(watcher.ok()) << thread_error();
    ASSERT_TRUE(watcher.watch("Zyb.Gkt", "ConfigChanged")) << thread_error();
}

// Sets through reschanger, the stored row read back through reslister.
TEST_F(ServiceRM, SetsThroughTheHub) {
    const auto events = store({"--count", "1"});
    const auto variety1 = store({"--count", "1", "--variety", "1"});
    auto d = hub();
    ASSERT_TRUE(serving());
    const std::string h = events[0];
    auto row = [&] {
        Ran r =
            program("reslister", {"-r", h + "::Status::CalledHome::ChangeCounter::ErrLogLabel"});
        return r.out;
    };
    const std::string label = "label0";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // part of standard error, "" for none
        std::string row;
    } cases[] = {
        {{"-r", h + "::ErrLogLabel::new"}, 0, "", "Open::0::0::" + label + "\n"},
        {{"-r", h + "::Status::open"}, 0, "", "Open::0::0::" + label + "\n"},
        {{"-r", h + "::Status::Closed"}, 0, "", "Closed::0::0::" + label + "\n"},
        {{"-r", h + "::Status::Open"}, 0, "", "Closed::0::0::" + label + "\n"},
        {{"-r", h + "::CalledHome::1"}, 0, "", "Closed::1::1::" + label + "\n"},
        {{"-r", h + "::CalledHome::0"}, 0, "", "Closed::1::1::" + label + "\n"},
        {{"-r", h + "::Variety::1"}, 1, "2610-805", "Closed::1::1::" + label + "\n"},
        {{"-r", h + "::SpecialHandling::x"}, 1, "2610-805", "Closed::1::1::" + label + "\n"},
        {{"-r", variety1[0] + "::ComponentID::c"}, 1, "2610-806", "Closed::1::1::" + label + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Ran x = program("reschanger", c.args);
        EXPECT_EQ(c.status, x.status) << x.err;
        if (c.err.empty())
            EXPECT_EQ("", x.err);
        else
            EXPECT_NE(std::string::npos, x.err.find(c.err)) << x.err;
        EXPECT_EQ(c.row, row());
    }
}

namespace {

// A node entry as resmaker reads it: the first fields up to LastTimestamp.
struct Node {
    std::string errorClass = "OS", code = "B1", os = "AIX", host = "lpar1", partition = "1";
    std::string orig = srmfx::DaysAgo(0), last = "";
    std::string text() const {
        auto q = [](const std::string& s) { return "\"" + s + "\""; };
        return "[" + errorClass + ",{\"Zyb,9117-570\"},{\"Zyb,1012345\"}," + q("") + "," + q("") +
               "," + code + "," + q("") + "," + q("") + "," + partition + "," + q("") + "," + host +
               "," + os + "," + q(orig) + "," + q(last) + "]";
    }
};

std::string report(const Node& n, const std::string& more = "") {
    return kEvents + "::CallHomeCandidate::Yes::Nodes::{" + n.text() + "}" + more;
}

// The fields of one structured-data text "[a,{b,c},d]" at its top level.
std::vector<std::string> fields_of(const std::string& sd) {
    std::vector<std::string> out(1);
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < sd.size(); ++i) {
        const char c = sd[i];
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == '[' || c == '{')) {
            if (depth++ == 0) continue;
        } else if (!quoted && (c == ']' || c == '}')) {
            if (--depth == 0) continue;
        } else if (!quoted && c == ',' && depth == 1) {
            out.emplace_back();
            continue;
        }
        out.back() += c;
    }
    return out;
}

// The node entries of a stored event, each as its fields.
std::vector<std::vector<std::string>> nodes_of(const std::string& handle) {
    Ran r = program("reslister", {"-r", handle + "::Nodes"});
    std::string text = r.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::vector<std::string>> out;
    for (const std::string& entry : fields_of(text)) out.push_back(fields_of(entry));
    return out;
}

}  // namespace

// Pruning, at the end of an event's creation: an event 91 days old with a
// counter above 0 goes, and a client registered for the class's
// ResourceUndefined hears of it; one with counter 0, one of today and one
// whose time stamp does not read stay.  A debug-control request is no way
// to prune: one naming "prune" leaves every event.
TEST_F(ServiceRM, PruningTellsTheClients) {
    const auto old = store({"--days", "91", "--counter", "5"});
    const auto never = store({"--days", "91", "--counter", "0"});
    const auto fresh = store({"--days", "1", "--counter", "5"});
    const auto unreadable = store({"--stamp", "2001-01-01 10:00:00", "--counter", "5"});
    auto d = hub();
    ASSERT_TRUE(serving());
    Client watcher;
    ASSERT_TRUE(watcher.ok()) << thread_error();
    ASSERT_TRUE(watching_undefines(watcher));
    ASSERT_EQ(0, debug_control("prune"));
    EXPECT_EQ(4u, srmfx::StoredHandles().size());
    Ran made = program("resmaker", {report(Node{.code = "P1"})});
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_EQ((std::vector<std::string>{"ResourceUndefined"}), watcher.events(30000));
    std::vector<std::string> stored;
    for (const auto& h : srmfx::StoredHandles()) stored.push_back(srmfx::HandleText(h));
    EXPECT_EQ(sorted({never[0], fresh[0], unreadable[0], qvtest::lines_of(made.out).at(0)}),
              sorted(stored));
    Ran r = program("reslister", {"-s", kEvents + "::"});
    EXPECT_EQ(sorted(stored), sorted(qvtest::lines_of(r.out)));
    r = program("reslister", {"-r", old[0]});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos,
              srm_trace().find("strptime failed to convert timestamp=2001-01-01"));
}

// The diagnostics program, when it is there, is started once with its own
// path as its only argument and is never waited for: it is not the
// manager's child, and no zombie stays behind.
TEST_F(ServiceRM, TheDiagnosticsProgramIsStartedDetached) {
    // Only a private "/usr/lpp" of the sandbox may get the program.
    if (!sandbox_mount("/usr/lpp"))
        GTEST_SKIP() << "needs the sandbox's private /usr/lpp (QV_SERVICERM_SANDBOX=1)";
    const std::string diag = "/usr/lpp/diagnostics/bin/diagServiceEvent";
    write_file(diag,
               "#!/bin/sh\necho \"$0 [$*] ppid=$PPID\" >>/var/qv/console/diag.log\nsleep 1\n");
    chmod(diag.c_str(), 0755);
    auto d = hub();
    ASSERT_TRUE(serving());
    ASSERT_TRUE(qvtest::eventually([] { return fs::exists(kConsole + "diag.log"); }));
    const pid_t manager = manager_pid();
    const std::string line = slurp(kConsole + "diag.log");
    EXPECT_EQ(0u, line.find(diag + " [] ppid=")) << line;
    EXPECT_EQ(std::string::npos, line.find("ppid=" + std::to_string(manager) + "\n")) << line;
    fs::remove_all("/usr/lpp/diagnostics");
    // None of the manager's children is left.
    EXPECT_TRUE(qvtest::eventually([&] {
        std::string children;
        for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(manager) + "/task"))
            children += slurp(t.path().string() + "/children");
        return children.find_first_not_of(' ') == std::string::npos;
    }));
}

namespace {

qv_resource_handle_t parse_handle(const std::string& text) {
    qv_resource_handle_t h{};
    unsigned a = 0, b = 0;
    std::sscanf(text.c_str(), "0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", &a, &b, &h.id.id1, &h.id.id2,
                &h.id.id3, &h.id.id4);
    h.header_halves[0] = static_cast<uint16_t>(a);
    h.header_halves[1] = static_cast<uint16_t>(b);
    return h;
}

// The answers one client collected: per error number, how many.
using Tally = std::map<uint32_t, unsigned>;

}  // namespace

// Eight clients set and undefine the same events for 30 s: every answer is
// a success or one of the errors of a resource going away, the manager
// lives, and afterwards the stored rows and the control points agree.
TEST_F(ServiceRM, EightClientsSetAndUndefineTheSameEvents) {
    const auto texts = store({"--count", "40", "--counter", "1"});
    std::vector<qv_resource_handle_t> handles;
    for (const std::string& t : texts) handles.push_back(parse_handle(t));
    auto d = hub();
    ASSERT_TRUE(serving());
    const pid_t manager = manager_pid();
    std::atomic<bool> failed{false};
    std::vector<Tally> tallies(8);
    std::vector<std::thread> clients;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The sessions are opened one after the other: the security API's start
    // of a session is not safe on several threads at once.
    std::vector<std::unique_ptr<Client>> sessions;
    for (unsigned c = 0; c < 8; ++c) {
        sessions.push_back(std::make_unique<Client>());
        ASSERT_TRUE(sessions.back()->ok()) << thread_error();
    }
    for (unsigned c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            mc_sess_hndl_t h = sessions[c]->handle();
            unsigned n = 0;
            while (std::chrono::steady_clock::now() < end) {
                // Every client undefines the same eight events, one after the
                // other at about the same moments; the others stay.
                const bool undefine = n % 200 == 199 && n / 200 < 8;
                const qv_resource_handle_t& rh =
                    undefine ? handles[n / 200] : handles[(n * 7 + c * 3) % handles.size()];
                ++n;
                uint32_t error = 0;
                if (undefine) {
                    mc_undefine_rsrc_rsp_t* r = nullptr;
                    if (mc_undefine_resource_bp_1(h, &r, rh, nullptr) != 0 || r == nullptr) {
                        failed = true;
                        break;
                    }
                    error = r->mc_error.mc_errnum;
                    mc_free_response_1(r);
                } else if (n % 3 == 0) {
                    char* names[] = {const_cast<char*>("ChangeCounter"),
                                     const_cast<char*>("Status")};
                    mc_query_rsp_t* r = nullptr;
                    if (mc_query_p_handle_bp_1(h, &r, rh, names, 2) != 0 || r == nullptr) {
                        failed = true;
                        break;
                    }
                    error = r->mc_error.mc_errnum;
                    mc_free_response_1(r);
                } else {
                    const std::string status = n % 2 ? "Open" : "Pending" + std::to_string(c);
                    mc_attribute_t a[2] = {};
                    a[0].mc_at_name = const_cast<char*>("Status");
                    a[0].mc_at_dtype = QV_CHAR_PTR;
                    a[0].mc_at_value.ptr_char = const_cast<char*>(status.c_str());
                    a[1].mc_at_name = const_cast<char*>("CalledHome");
                    a[1].mc_at_dtype = QV_UINT32;
                    a[1].mc_at_value.val_uint32 = n % 4;
                    mc_set_rsp_t* r = nullptr;
                    if (mc_set_handle_bp_1(h, &r, rh, a, 2) != 0 || r == nullptr) {
                        failed = true;
                        break;
                    }
                    error = r->mc_error.mc_errnum;
                    mc_free_response_1(r);
                }
                ++tallies[c][error];
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_FALSE(failed) << thread_error();
    Tally all;
    for (const Tally& t : tallies)
        for (const auto& [error, count] : t) all[error] += count;
    std::string seen;
    for (const auto& [error, count] : all)
        seen += std::to_string(error) + ":" + std::to_string(count) + " ";
    EXPECT_GT(all[0], 100u) << seen;
    // A resource that went away: the hub's "not defined" (0x40001) or "no
    // values" (0x40006) of a handle it no longer serves, the manager's "not
    // valid" (0x10008) or "undefined" (0x1000A) of one it removed meanwhile.
    for (const auto& [error, count] : all)
        EXPECT_TRUE(error == 0 || error == 0x10008 || error == 0x1000A || error == 0x40001 ||
                    error == 0x40006)
            << std::hex << error << " " << seen;
    EXPECT_EQ(manager, manager_pid()) << "the manager lived";
    // Rows and control points agree: every stored event answers, every
    // other handle is refused.
    std::set<std::string> stored;
    for (const auto& h : srmfx::StoredHandles()) stored.insert(srmfx::HandleText(h));
    EXPECT_EQ(handles.size() - 8, stored.size()) << "the eight, each once";
    Ran r = program("reslister", {"-s", kEvents + "::"});
    EXPECT_EQ(std::vector<std::string>(stored.begin(), stored.end()),
              sorted(qvtest::lines_of(r.out)));
    for (const std::string& t : texts) {
        r = program("reslister", {"-r", t + "::ChangeCounter"});
        EXPECT_EQ(stored.count(t) ? 0 : 1, r.status) << t << r.err;
    }
}

// Bad input through the hub: a handle of another class, a comment of three
// 64 KiB texts (taken whole, the one change), a value of the wrong type: the
// manager's or the hub's error, nothing changed.
TEST_F(ServiceRM, BadInputChangesNothing) {
    const auto texts = store({"--count", "1"});
    auto d = hub();
    ASSERT_TRUE(serving());
    std::string other = texts[0];
    other.replace(0, 6, "0x6008");  // Zyb.Gkt, which has no resources
    Ran r = program("reslister", {"-r", other + "::Status"});
    EXPECT_NE(0, r.status);
    EXPECT_NE("", r.err);
    Client c;
    ASSERT_TRUE(c.ok()) << thread_error();
    const std::string big(65536, 'x');
    qv_structured_data_t* comment = static_cast<qv_structured_data_t*>(
        calloc(1, sizeof(qv_structured_data_t) + 2 * sizeof(qv_structured_data_element_t)));
    comment->element_count = 3;
    for (int i = 0; i < 3; ++i) {
        comment->elements[i].data_type = QV_CHAR_PTR;
        comment->elements[i].value.ptr_char = const_cast<char*>(big.c_str());
    }
    mc_attribute_t a[1] = {};
    a[0].mc_at_name = const_cast<char*>("CECommentsNew");
    a[0].mc_at_dtype = QV_SD_PTR;
    a[0].mc_at_value.ptr_sd = comment;
    mc_set_rsp_t* s = nullptr;
    ASSERT_EQ(0, mc_set_handle_bp_1(c.handle(), &s, parse_handle(texts[0]), a, 1))
        << thread_error();
    EXPECT_EQ(0u, s->mc_error.mc_errnum);
    mc_free_response_1(s);
    free(comment);
    // The comment is a change of its own: the rest is compared after it.
    const std::string stored = program("reslister", {"-r", texts[0] + "::CEComments"}).out;
    size_t copies = 0;
    for (size_t at = stored.find(big); at != std::string::npos;
         at = stored.find(big, at + big.size()))
        ++copies;
    EXPECT_EQ(3u, copies) << stored.size();
    const std::string before = srmfx::StoredField(parse_handle(texts[0]), "Status") +
                               srmfx::StoredField(parse_handle(texts[0]), "ChangeCounter");
    a[0].mc_at_name = const_cast<char*>("Status");
    a[0].mc_at_dtype = QV_UINT32;
    a[0].mc_at_value.val_uint32 = 5;
    const int rc = mc_set_handle_bp_1(c.handle(), &s, parse_handle(texts[0]), a, 1);
    EXPECT_TRUE(rc != 0 || s->mc_error.mc_errnum != 0) << "a number for a text";
    if (rc == 0) mc_free_response_1(s);
    EXPECT_EQ(before, srmfx::StoredField(parse_handle(texts[0]), "Status") +
                          srmfx::StoredField(parse_handle(texts[0]), "ChangeCounter"));
    r = program("reslister", {"-r", texts[0] + "::Status"});
    EXPECT_EQ("Open\n", r.out) << r.err;
}

// One event's road through the hub: a new report stored with its defaults,
// the same report again changing nothing, a new report time counted, a
// second node, and a closed event that a new report does not reopen.
TEST_F(ServiceRM, TheRoadOfOneEvent) {
    auto d = hub();
    ASSERT_TRUE(serving());
    Node n{.os = "ULX"};
    Ran r = program("resmaker", {report(n)});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string h = qvtest::lines_of(r.out).at(0);
    auto row = [&] {
        return program("reslister", {"-r", h + "::Variety::Status::CalledHome::ChangeCounter"}).out;
    };
    EXPECT_EQ("3::Open::0::0\n", row());
    auto nodes = nodes_of(h);
    ASSERT_EQ(1u, nodes.size());
    ASSERT_EQ(34u, nodes[0].size()) << r.out;
    EXPECT_EQ("{9117-570}", nodes[0][NF_CecMT]);
    EXPECT_EQ("{12345}", nodes[0][NF_CecMS]);
    EXPECT_EQ("9117-570", nodes[0][NF_DevMT]);
    EXPECT_EQ("12345", nodes[0][NF_DevMS]);
    time_t created = 0;
    ASSERT_TRUE(srm::parseEventTime(nodes[0][NF_CreatedTimestamp].c_str(), &created))
        << nodes[0][NF_CreatedTimestamp];
    EXPECT_LE(std::abs(double(created - time(nullptr))), 30.0);
    r = program("reslister", {"-r", h + "::NodeIDs"});
    EXPECT_EQ(1u, fields_of(qvtest::lines_of(r.out).at(0)).size()) << r.out;

    // The same report: the same handle, nothing changed, nothing sent.
    Client c;
    ASSERT_TRUE(c.ok()) << thread_error();
    qv_resource_handle_t rh = parse_handle(h);
    ASSERT_TRUE(c.watch(rh, {"Nodes", "ChangeCounter"})) << thread_error();
    r = program("resmaker", {report(n)});
    EXPECT_EQ(h + "\n", r.out) << r.err;
    EXPECT_EQ("3::Open::0::0\n", row());
    EXPECT_EQ(std::vector<std::string>{}, c.events(1000));

    // A new report time of the same node: counted and sent.
    n.orig = srmfx::DaysAgo(-1);
    r = program("resmaker", {report(n)});
    EXPECT_EQ(h + "\n", r.out) << r.err;
    nodes = nodes_of(h);
    ASSERT_EQ(1u, nodes.size());
    EXPECT_EQ("1", nodes[0][NF_DuplicateCount]);
    EXPECT_EQ(n.orig, nodes[0][NF_LastTimestamp]);
    EXPECT_EQ("3::Open::0::1\n", row());
    const std::vector<std::string> sent = {"ConfigChangedName=Nodes", "ChangeCounter=1", "Nodes"};
    EXPECT_EQ(sent, c.events(30000));

    // A second node: a second entry, on a console not sent.
    Node second{.os = "ULX", .host = "lpar2", .partition = "2"};
    r = program("resmaker", {report(second)});
    EXPECT_EQ(h + "\n", r.out) << r.err;
    EXPECT_EQ(2u, nodes_of(h).size());
    EXPECT_EQ("3::Open::0::2\n", row());
    EXPECT_EQ(sent, c.events(1000)) << "nothing more";

    // Closed, then reported open: it stays closed.
    r = program("reschanger", {"-r", h + "::Status::Closed"});
    EXPECT_EQ(0, r.status) << r.err;
    r = program("resmaker", {report(n, "::Status::Open")});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(h + "\n", r.out) << "a new event";
    EXPECT_EQ("Closed", srmfx::StoredField(rh, "Status"));
}

// Sets of the comment and FRU lists through the hub (reschanger): an equal
// value changes nothing and renews no counter; any other is applied as the
// list updates of a report apply it, and the counter is renewed once per
// request, also when a whole list and a new comment change CEComments
// together.
TEST_F(ServiceRM, SetsOfCommentsAndFruListsThroughTheHub) {
    auto d = hub();
    ASSERT_TRUE(serving());
    const std::string d1 = "\"01/02/2026 10:00:00\"", d2 = "\"01/03/2026 10:00:00\"";
    Ran r = program("resmaker", {report(Node{},
                                        "::FRUList::{[U1,P1,No,\"\",\"\",R1],[U2,P2,No,"
                                        "\"\",\"\",R2]}::CEComments::{[n,first,t1],[n,"
                                        "second,t2]}")});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string h = qvtest::lines_of(r.out).at(0);
    // A list's rows, each as the fields named (by position).
    auto rows = [&](const std::string& attr, const std::vector<int>& fields) {
        Ran x = program("reslister", {"-r", h + "::" + attr});
        std::string text = x.out;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::string out;
        for (const std::string& row : fields_of(text)) {
            if (row.empty()) continue;
            const auto f = fields_of(row);
            out += "[";
            for (int i : fields) out += (i < int(f.size()) ? f[i] : "-") + ";";
            out += std::to_string(f.size()) + "]";
        }
        return out;
    };
    auto counter = [&] { return srmfx::StoredField(parse_handle(h), "ChangeCounter"); };
    const std::string twoComments = "[n;first;t1;3][n;second;t2;3]";
    ASSERT_EQ(twoComments, rows("CEComments", {0, 1, 2}));
    const std::vector<int> fru = {FF_LocCode,         FF_PartNum, FF_RecentlyReplaced,
                                  FF_PartNumReplaced, FF_RefCode, FF_LocCodeV3};
    const std::string twoFrus = "[U1;P1;No;;R1;{U1};15][U2;P2;No;;R2;{U2};15]";
    ASSERT_EQ(twoFrus, rows("FRUList", fru));
    const struct {
        const char* what;
        std::string set;  // attributes and values after the handle
        std::string comments, frus, additional;
        int renewed;  // the counter's renewals by the request
    } cases[] = {
        {"an equal CEComments list", "CEComments::{[n,first,t1],[n,second,t2]}", twoComments,
         twoFrus, "", 0},
        {"a new comment equal to the last", "CECommentsNew::[n,second,t2]", twoComments, twoFrus,
         "", 0},
        {"a new comment equal to the first of two", "CECommentsNew::[n,first,t1]",
         twoComments + "[n;first;t1;3]", twoFrus, "", 1},
        {"a whole list and a new comment in one request",
         "CEComments::{[m,only,t3]}::CECommentsNew::[m,next,t4]", "[m;only;t3;3][m;next;t4;3]",
         twoFrus, "", 1},
        {"6-field rows equal to the stored 15-field rows",
         "FRUList::{[U1,P1,No,\"\",\"\",R1],[U2,P2,No,\"\",\"\",R2]}", "[m;only;t3;3][m;next;t4;3]",
         twoFrus, "", 0},
        // Lists of different lengths are not compared, so the input row
        // taken keeps its six fields.
        {"a shorter list, its row replaced", "FRUList::{[U1,P1,Yes,P4," + d1 + ",R1]}",
         "[m;only;t3;3][m;next;t4;3]", "[U1;P1;Yes;P4;R1;-;6][U2;P2;No;;R2;{U2};15]", "", 1},
        // Row by row: the stored replacement is the later one; the second
        // row is the input's, unwidened after the first difference.
        {"a list with the stored replacement later",
         "FRUList::{[U1,P1,Yes,P5,\"01/01/2026 10:00:00\",R1],[U2,P2,No,\"\",\"\",R2]}",
         "[m;only;t3;3][m;next;t4;3]", "[U1;P1;Yes;P4;R1;-;6][U2;P2;No;;R2;-;6]", "", 1},
        {"a replacement of an unknown location", "FRUListNew::[U9,P9," + d2 + ",yes]",
         "[m;only;t3;3][m;next;t4;3]", "[U1;P1;Yes;P4;R1;-;6][U2;P2;No;;R2;-;6]", "", 0},
        // A row of six fields is rebuilt with six.
        {"a replacement of four fields of a known location", "FRUListNew::[U2,P3," + d2 + ",yes]",
         "[m;only;t3;3][m;next;t4;3]", "[U1;P1;Yes;P4;R1;-;6][U2;P2;Yes;P3;R2;-;6]", "", 1},
        {"three fields: incomplete", "FRUListNew::[U1,P6," + d2 + "]", "[m;only;t3;3][m;next;t4;3]",
         "[U1;P1;Yes;P4;R1;-;6][U2;P2;Yes;P3;R2;-;6]", "", 0},
        {"an additional replacement", "FRUListNew::[U5,P5,T5,No,{U5}]",
         "[m;only;t3;3][m;next;t4;3]", "[U1;P1;Yes;P4;R1;-;6][U2;P2;Yes;P3;R2;-;6]",
         "[U5;P5;T5;{U5};4]", 1},
        {"the same additional replacement", "FRUListNew::[u5,p5,t5,no,{U5}]",
         "[m;only;t3;3][m;next;t4;3]", "[U1;P1;Yes;P4;R1;-;6][U2;P2;Yes;P3;R2;-;6]",
         "[U5;P5;T5;{U5};4]", 0},
        {"a whole additional list of 3-field rows, widened", "FRUListAdditional::{[U6,P6,T6]}",
         "[m;only;t3;3][m;next;t4;3]", "[U1;P1;Yes;P4;R1;-;6][U2;P2;Yes;P3;R2;-;6]",
         "[U6;P6;T6;{U6};4]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int before = std::stoi(counter());
        Ran x = program("reschanger", {"-r", h + "::" + c.set});
        EXPECT_EQ(0, x.status) << x.err;
        EXPECT_EQ("", x.err);
        EXPECT_EQ(c.comments, rows("CEComments", {0, 1, 2}));
        EXPECT_EQ(c.frus, rows("FRUList", fru));
        EXPECT_EQ(c.additional, rows("FRUListAdditional", {0, 1, 2, 3}));
        EXPECT_EQ(std::to_string(before + c.renewed), counter());
    }
}

namespace {

// Every file of the registry with its bytes.
std::map<std::string, std::string> registry_dump() {
    std::map<std::string, std::string> out;
    for (const auto& f : fs::recursive_directory_iterator("/var/qv/IW/registry"))
        if (f.is_regular_file()) out[f.path().string()] = slurp(f.path().string());
    return out;
}

}  // namespace

// Refused defines through the hub: each answers its error, and the events
// table, the node table and every counter stay byte for byte as they were;
// no client hears of anything.
TEST_F(ServiceRM, RefusedDefinesChangeNothing) {
    auto d = hub();
    ASSERT_TRUE(serving());
    Ran r = program("resmaker", {report(Node{})});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string h = qvtest::lines_of(r.out).at(0);
    Client c;
    ASSERT_TRUE(c.ok()) << thread_error();
    ASSERT_TRUE(c.watch(parse_handle(h), {"ChangeCounter"})) << thread_error();
    ASSERT_TRUE(c.watch(kEvents, "ResourceUndefined")) << thread_error();
    const Node old{.orig = srmfx::DaysAgo(91)};
    const std::vector<Case> refused = {
        // The client library stops a repeated attribute (the manager's
        // answer is the harness's).
        {"resmaker",
         {report(Node{}, "::Status::Open::Status::Closed")},
         1,
         "",
         "2610-337 The attribute array contains a duplicate attribute name at index 3: Status."},
        {"resmaker",
         {report(Node{}, "::ResourceHandle::" + h)},
         1,
         "",
         "Attribute \"ResourceHandle\" cannot be specified when defining a new resource."},
        {"resmaker",
         {kEvents + "::Nodes::{" + Node{}.text() + "}"},
         1,
         "",
         "Attribute \"CallHomeCandidate\" must be specified when defining a new resource."},
        {"resmaker",
         {report(old)},
         1,
         "",
         "0000-015 The first time stamp of the reported event is older than 90 days."},
    };
    const auto before = registry_dump();
    run_cases(refused);
    EXPECT_TRUE(before == registry_dump()) << "the registry changed";
    EXPECT_EQ(1u, srmfx::StoredHandles().size());
    EXPECT_EQ(std::vector<std::string>{}, c.events(1000));
    // A time stamp that does not read is accepted.
    r = program("resmaker", {report(Node{.code = "B2", .orig = "2001-01-01 10:00:00"})});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(2u, srmfx::StoredHandles().size());
}

// A new surveillance event turns on its machine's attention LED; the next
// creation prunes an event 91 days old and a client registered for
// ResourceUndefined hears of it.
TEST_F(ServiceRM, CreationSetsTheLedAndPrunes) {
    const auto old = store({"--days", "91", "--counter", "5"});
    auto d = hub();
    ASSERT_TRUE(serving());
    Client watcher;
    ASSERT_TRUE(watcher.ok()) << thread_error();
    ASSERT_TRUE(watching_undefines(watcher));
    write_file(kConsole + "lshwres.out", "index = 2\nindex = 6\n");
    write_file(kConsole + "chhwres.status", "0");
    Ran r = program("resmaker", {report(Node{.errorClass = "SURVALNC", .code = "S1"})});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("[-m][9117-570*12345][-r][led][-y][sys][-Findex]\n", slurp(kConsole + "lshwres.log"));
    EXPECT_EQ(
        "[-m][9117-570*12345][-o][s][-v][on][-x][2][-y][sys][-r][led]\n"
        "[-m][9117-570*12345][-o][s][-v][on][-x][6][-y][sys][-r][led]\n",
        slurp(kConsole + "chhwres.log"));
    EXPECT_EQ((std::vector<std::string>{"ResourceUndefined"}), watcher.events(30000));
    r = program("reslister", {"-s", kEvents + "::"});
    EXPECT_EQ(1u, qvtest::lines_of(r.out).size()) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(old[0]));
}

namespace {

// A report's attribute values built for the client library: the candidate
// flag and one node entry of 14 fields.
struct ClientReport {
    srmfx::Blocks b;
    std::vector<mc_attribute_t> attrs;
    ClientReport(const std::string& code, const std::string& orig) {
        qv_structured_data_t* e = b.sd(NF_LastTimestamp + 1);
        for (int f = 0; f <= NF_LastTimestamp; ++f) {
            e->elements[f].data_type = seNodeDef()->fields[f].type;
            if (e->elements[f].data_type == QV_CHAR_PTR)
                e->elements[f].value.ptr_char = b.text("");
            else
                e->elements[f].value.ptr_array = b.array(0);
        }
        e->elements[NF_ErrorClass].value.ptr_char = b.text("OS");
        e->elements[NF_ErrorCode].value.ptr_char = b.text(code);
        e->elements[NF_OSType].value.ptr_char = b.text("AIX");
        e->elements[NF_HostName].value.ptr_char = b.text("lpar1");
        e->elements[NF_OrigTimestamp].value.ptr_char = b.text(orig);
        qv_array_t* nodes = b.array(1);
        nodes->elements[0].ptr_sd = e;
        mc_attribute_t candidate{}, list{};
        candidate.mc_at_name = b.text("CallHomeCandidate");
        candidate.mc_at_dtype = QV_CHAR_PTR;
        candidate.mc_at_value.ptr_char = b.text("Yes");
        list.mc_at_name = b.text("Nodes");
        list.mc_at_dtype = QV_SD_PTR_ARRAY;
        list.mc_at_value.ptr_array = nodes;
        attrs = {candidate, list};
    }
    // A structured value of `fields` numbers (0x41414141), for entries
    // whose layout has texts and lists.
    qv_structured_data_t* numbers(unsigned fields) {
        qv_structured_data_t* n = b.sd(fields);
        for (unsigned f = 0; f < fields; ++f) {
            n->elements[f].data_type = QV_UINT32;
            n->elements[f].value.val_uint32 = 0x41414141;
        }
        return n;
    }
};

// Each report defined in turn on the client's session, every define
// answered without an error.
void DefineEach(Client& c, std::initializer_list<ClientReport*> reports) {
    for (ClientReport* report : reports) {
        mc_define_rsrc_rsp_t* rsp = nullptr;
        ASSERT_EQ(0,
                  mc_define_resource_bp_1(c.handle(), &rsp, kEvents.c_str(), report->attrs.data(),
                                          unsigned(report->attrs.size()), nullptr))
            << thread_error();
        ASSERT_NE(nullptr, rsp);
        EXPECT_EQ(0u, rsp->mc_error.mc_errnum)
            << (rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "");
        mc_free_response_1(rsp);
    }
}

// A time text of the events' form `seconds` back from now.
std::string seconds_ago(long seconds) {
    const time_t t = time(nullptr) - seconds;
    char text[32];
    srm::formatEventTime(t, text, sizeof text);
    return text;
}

// The report defined twice (the second time its stored event is matched
// and updated), then a plain report named `plain`: the events stored grow
// by two.
void DefineTwiceThenPlain(Client& c, ClientReport& r, const std::string& plain, size_t* stored) {
    ClientReport other(plain, seconds_ago(5));
    ASSERT_NO_FATAL_FAILURE(DefineEach(c, {&r, &r, &other}));
    *stored += 2;
    EXPECT_EQ(*stored, srmfx::StoredHandles().size()) << "the event once, and the plain one";
}

// Every stored event listed.
void ExpectListed(size_t stored) {
    Ran r = program("reslister", {"-s", kEvents + "::"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(stored, qvtest::lines_of(r.out).size());
}

}  // namespace

// Eight clients report the same and different problems for 30 s, each
// report with a time of its own: every problem is stored once, and its
// duplicate count holds every report after the first.
TEST_F(ServiceRM, EightClientsReportTheSameProblems) {
    auto d = hub();
    ASSERT_TRUE(serving());
    const pid_t manager = manager_pid();
    constexpr unsigned kProblems = 12;
    std::vector<std::unique_ptr<Client>> sessions;
    for (unsigned c = 0; c < 8; ++c) {
        sessions.push_back(std::make_unique<Client>());
        ASSERT_TRUE(sessions.back()->ok()) << thread_error();
    }
    std::atomic<bool> failed{false};
    std::vector<unsigned> accepted(8), refused(8);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            for (unsigned n = 0; std::chrono::steady_clock::now() < end; ++n) {
                ClientReport r("D" + std::to_string((n * 5 + c) % kProblems),
                               seconds_ago(long(c) * 100000 + n));
                mc_define_rsrc_rsp_t* rsp = nullptr;
                if (mc_define_resource_bp_1(sessions[c]->handle(), &rsp, kEvents.c_str(),
                                            r.attrs.data(), 2, nullptr) != 0 ||
                    rsp == nullptr) {
                    failed = true;
                    break;
                }
                if (rsp->mc_error.mc_errnum != 0 && refused[c] == 0)
                    std::fprintf(stderr, "refused: 0x%x %s\n", rsp->mc_error.mc_errnum,
                                 rsp->mc_error.mc_error_msg ? rsp->mc_error.mc_error_msg : "");
                ++(rsp->mc_error.mc_errnum == 0 ? accepted[c] : refused[c]);
                mc_free_response_1(rsp);
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_FALSE(failed) << thread_error();
    unsigned sent = 0, errors = 0;
    for (unsigned c = 0; c < 8; ++c) {
        sent += accepted[c];
        errors += refused[c];
    }
    EXPECT_EQ(0u, errors);
    EXPECT_GT(sent, 8 * kProblems);
    EXPECT_EQ(manager, manager_pid()) << "the manager lived";
    const auto handles = srmfx::StoredHandles();
    EXPECT_EQ(kProblems, handles.size()) << "each problem once";
    unsigned duplicates = 0;
    std::set<std::string> codes;
    for (const auto& h : handles) {
        const auto nodes = nodes_of(srmfx::HandleText(h));
        ASSERT_EQ(1u, nodes.size());
        codes.insert(nodes[0][NF_ErrorCode]);
        duplicates += unsigned(std::stoul(nodes[0][NF_DuplicateCount]));
    }
    EXPECT_EQ(kProblems, codes.size());
    EXPECT_EQ(sent - kProblems, duplicates) << "no report lost or counted twice";
}

// Reports whose node entries carry numbers where the layout has texts,
// lists and handles, each defined twice (the second time the stored event
// is matched and updated), then a report of its own: every define is
// answered without error, the manager lives, and the last report is stored
// beside the others (a row written with the client's types and updated in
// place could no longer be read, and every later define failed on it; a
// number where a checkstop file's path belongs was read as a pointer).
TEST_F(ServiceRM, NodeFieldsOfOtherTypesAreStoredByTheLayout) {
    auto d = hub();
    ASSERT_TRUE(serving());
    const pid_t manager = manager_pid();
    Client c;
    ASSERT_TRUE(c.ok()) << thread_error();
    const struct {
        const char* what;
        bool second;  // the numbers in a second entry, after a proper one
        unsigned fields;
    } cases[] = {
        {"an entry of numbers only", false, NF_COUNT},
        {"a second entry of numbers up to the checkstop path", true, NF_PtrLocalEED2 + 1},
    };
    size_t stored = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ClientReport r("T" + std::to_string(stored), seconds_ago(10));
        qv_structured_data_t* numbers = r.numbers(k.fields);
        qv_array_t* nodes = r.b.array(k.second ? 2 : 1);
        nodes->elements[0].ptr_sd = numbers;
        if (k.second) {
            nodes->elements[0].ptr_sd = r.attrs[1].mc_at_value.ptr_array->elements[0].ptr_sd;
            nodes->elements[1].ptr_sd = numbers;
        }
        r.attrs[1].mc_at_value.ptr_array = nodes;
        mc_attribute_t label{};
        label.mc_at_name = r.b.text("ErrLogLabel");
        label.mc_at_dtype = QV_CHAR_PTR;
        label.mc_at_value.ptr_char = r.b.text("SCAN_ERROR_CHRP");
        r.attrs.push_back(label);
        ASSERT_NO_FATAL_FAILURE(DefineTwiceThenPlain(c, r, "P" + std::to_string(stored), &stored));
        ASSERT_EQ(manager, manager_pid()) << "the manager lived";
    }
    ExpectListed(stored);
}

// Reports whose FRU entries carry numbers where the layout has texts and
// lists, each defined twice (the second time the stored event is matched
// and updated), then a report of its own: every define is answered without
// error, the manager lives, and every event is stored and listed.
TEST_F(ServiceRM, FruFieldsOfOtherTypesAreStoredByTheLayout) {
    auto d = hub();
    ASSERT_TRUE(serving());
    const pid_t manager = manager_pid();
    Client c;
    ASSERT_TRUE(c.ok()) << thread_error();
    const struct {
        const char* what;
        unsigned fields;
    } cases[] = {
        {"an entry of numbers only", FF_COUNT},
        {"an entry of the first six fields in numbers", FF_RefCode + 1},
    };
    size_t stored = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ClientReport r("F" + std::to_string(stored), seconds_ago(10));
        qv_structured_data_t* numbers = r.numbers(k.fields);
        qv_array_t* frus = r.b.array(1);
        frus->elements[0].ptr_sd = numbers;
        mc_attribute_t list{};
        list.mc_at_name = r.b.text("FRUList");
        list.mc_at_dtype = QV_SD_PTR_ARRAY;
        list.mc_at_value.ptr_array = frus;
        r.attrs.push_back(list);
        ASSERT_NO_FATAL_FAILURE(DefineTwiceThenPlain(c, r, "Q" + std::to_string(stored), &stored));
        ASSERT_EQ(manager, manager_pid()) << "the manager lived";
    }
    ExpectListed(stored);
    // 0x41414141 as a listing writes the number: the rows hold the
    // layout's types, after the define and after the duplicate's update
    Ran frus = program("reslister", {"-s", kEvents + "::::FRUList"});
    EXPECT_EQ(0, frus.status) << frus.err;
    EXPECT_EQ(std::string::npos, frus.out.find("1094795585")) << frus.out;
}

// What a define answered is stored when the manager is killed right after
// the answer: the new events and a duplicate's count are in the table, the
// new rows last of this node's in the order made (each define appends its
// row), and after the restart each report finds its own event again and a
// new one goes past them all.
TEST_F(ServiceRM, DefinesAnsweredSurviveAKillRightAfterTheAnswer) {
    ASSERT_EQ(20u, store({"--count", "20", "--counter", "1"}).size());
    const size_t before = srmfx::StoredHandles().size();
    auto d = hub();
    ASSERT_TRUE(serving());
    std::vector<std::string> made;
    for (const char* code : {"K1", "K2", "K3"}) {
        Ran r = program("resmaker", {report(Node{.code = code})});
        ASSERT_EQ(0, r.status) << r.err;
        made.push_back(qvtest::lines_of(r.out).at(0));
    }
    Node again{.code = "K2", .orig = srmfx::DaysAgo(-1)};
    Ran r = program("resmaker", {report(again)});
    ASSERT_EQ(made[1] + "\n", r.out) << r.err;
    const pid_t pid = manager_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(stopped("faultfocusd"));

    auto tableTexts = [] {
        std::vector<std::string> out;
        for (const auto& h : srmfx::StoredHandles()) out.push_back(srmfx::HandleText(h));
        return out;
    };
    auto lastOfNode = [&](const std::vector<std::string>& texts, size_t n) {
        // The handles of the made events' node, in the table's order.
        const qv_resource_handle_t mine = parse_handle(made[0]);
        std::vector<std::string> same;
        for (const std::string& t : texts) {
            const qv_resource_handle_t h = parse_handle(t);
            if (h.id.id1 == mine.id.id1 && h.id.id2 == mine.id.id2) same.push_back(t);
        }
        return same.size() < n ? same : std::vector<std::string>(same.end() - n, same.end());
    };
    EXPECT_EQ(made, lastOfNode(tableTexts(), 3)) << "stored, in the order made, last";
    EXPECT_EQ(before + 3, tableTexts().size());

    EXPECT_NE(std::string::npos, sh(bin("subsysstart") + " -s faultfocusd").find("0513-059"));
    ASSERT_TRUE(serving());
    const auto counted = nodes_of(made[1]);
    ASSERT_EQ(1u, counted.size());
    ASSERT_GT(counted[0].size(), size_t(NF_DuplicateCount));
    EXPECT_EQ("1", counted[0][NF_DuplicateCount]) << "the duplicate counted";
    for (size_t i = 0; i < 3; ++i) {
        Node n{.code = "K" + std::to_string(i + 1), .orig = srmfx::DaysAgo(-2)};
        r = program("resmaker", {report(n)});
        EXPECT_EQ(made[i] + "\n", r.out) << r.err;
    }
    r = program("resmaker", {report(Node{.code = "K4"})});
    ASSERT_EQ(0, r.status) << r.err;
    made.push_back(qvtest::lines_of(r.out).at(0));
    EXPECT_EQ(made, lastOfNode(tableTexts(), 4)) << "the next new event past them";
    EXPECT_EQ(before + 4, tableTexts().size());
}
