// The subsystem-controller driver: gscltestd started by subsysmaster
// answers status, trace, refresh and subsystem-defined requests and stops
// with the driver's stop codes; the stop codes themselves; and the daemon
// foundation compiled into libgrpobj stays out of sight of a process that
// also links libdaemonbase.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dae/dae.h"
#include "gscl/SRCDriver.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"

namespace {

using telk_gscl_V1::SRCDriver;

std::string bin(const std::string& c) { return std::string(QV_BIN_DIR) + "/" + c; }

// Standard error is merged into the text, so a tool's error message shows up in the failure output
// of the test that ran it.
std::string run(const std::string& cmd) { return qvtest::shell(cmd, {.merge_stderr = true}).out; }

// Signal 0 only checks that the process exists. The pid > 0 guard matters because kill() reads 0
// and negative values as groups of processes, so a failed start could otherwise look alive.
bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

class GsclDriver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Set before any process is started, since children inherit the environment as it is when
        // they are created.
        setenv("QV_TIME_SCALE", "0.25", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
    }
    void SetUp() override {
        master = qvtest::start_controller();
        ASSERT_GT(master, 0);
    }
    void TearDown() override {
        qvtest::stop_controller(master, SIGTERM);
        // Runs after the controller has been stopped. Leftover .out files would let wait_text
        // match a line from an earlier test.
        std::system("rm -rf /etc/objrepos/* /var/qv/*.out");
    }
    // Defines a socket subsystem running gscltestd and starts it.
    int start(const std::string& name, const std::string& args = "") {
        // The daemon's argument string is quoted as a whole, so args must bring its own leading
        // space: name "gsclo" with " ownforced" gives -a '/var/qv/gsclo.out ownforced'. The .out
        // file named there is the one the tests poll; standard output and error go to .stdout.
        const std::string add =
            run(bin("subsysadd") + " -s " + name + " -u 0 -o /var/qv/" + name +
                ".stdout -e /var/qv/" + name + ".stdout -i /dev/null -p " + bin("gscltestd") +
                " -a '/var/qv/" + name + ".out" + args + "' -K");
        const std::string s = run(bin("subsysstart") + " -I -s " + name);
        const int pid = qvtest::started_pid(s);
        EXPECT_GT(pid, 0) << add << s;
        // Returning only after this line keeps callers from sending requests before the daemon has
        // initialized. A failed expectation does not end the test, so the pid is returned in any
        // case.
        EXPECT_TRUE(qvtest::wait_text("/var/qv/" + name + ".out", "init rc=0 fd="))
            << qvtest::slurp("/var/qv/" + name + ".out");
        return pid;
    }
    pid_t master = -1;
};

TEST_F(GsclDriver, RequestsReachTheDaemonAndEachStopLeavesItsCode) {
    const int pid = start("gsclt");
    const std::string s = run(bin("subsysls") + " -l -s gsclt");
    EXPECT_NE(std::string::npos, s.find("active")) << s;
    EXPECT_NE(std::string::npos,
              run(bin("subsystraceon") + " -l -s gsclt").find("gscltestd traces 1"));
    run(bin("subsystraceoff") + " -s gsclt");
    run(bin("refresh") + " -s gsclt");
    run(bin("monpolicy") + " -s gsclt -a 'policy text'");
    // This request is sent last. Once its line is there, a single read of the file is enough to
    // look for the lines of the earlier requests.
    EXPECT_TRUE(qvtest::wait_text("/var/qv/gsclt.out", "other 263 0 0 [policy text]"))
        << qvtest::slurp("/var/qv/gsclt.out");
    const std::string o = qvtest::slurp("/var/qv/gsclt.out");
    for (const char* line : {"long status", "trace on 1", "trace off", "refresh"})
        EXPECT_NE(std::string::npos, o.find(line)) << line << "\n" << o;
    run(bin("subsyshalt") + " -s gsclt");
    EXPECT_TRUE(qvtest::wait_text("/var/qv/gsclt.out", "stop code=-1 msg=stopNormal"));
    EXPECT_TRUE(qvtest::eventually([&] { return !alive(pid); }));

    // Each case defines its own subsystem, because the halt ends the daemon. gsclf and gsclo are
    // halted alike with -f; only the extra argument turns code -2 into 7.
    struct Case {
        const char* name;
        const char* args;
        const char* halt;
        const char* want;
    } cases[] = {
        {"gsclf", "", "-f", "stop code=-2 msg=stopForced"},
        {"gsclo", " ownforced", "-f", "stop code=7 msg=forced by gscltestd"},
        // A cancel is a SIGTERM: the handler only records it, the main loop
        // sets the code.
        {"gsclc", "", "-c", "stop code=-3 msg=stopCancel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int p = start(c.name, c.args);
        run(bin("subsyshalt") + " " + c.halt + " -s " + c.name);
        EXPECT_TRUE(qvtest::wait_text(std::string("/var/qv/") + c.name + ".out", c.want))
            << qvtest::slurp(std::string("/var/qv/") + c.name + ".out");
        EXPECT_TRUE(qvtest::eventually([&] { return !alive(p); }));
    }
}

class Recorder : public SRCDriver {
  public:
    void stopForced() override {
        if (own) setStopCode(7, "mine");
    }
    bool own = false;
};

TEST(GsclStopCodes, FirstStopWinsAndClearingForgetsIt) {
    Recorder d;
    EXPECT_EQ(&d, SRCDriver::theSRCDriver());
    EXPECT_EQ(-1, d.getSRCDescriptor());
    EXPECT_EQ(0, d.getStopCode());
    // Code 0 stands for "no stop requested", so a stop given as 0 is kept as 1 and still counts as
    // a stop.
    d.setStopCode(0, "zero");
    EXPECT_EQ(1, d.getStopCode());
    EXPECT_STREQ("zero", d.getStopMsg());
    // A stop is already recorded, so -2 is ignored and the code stays 1 until it is cleared.
    d.setStopCode(-2, "later");
    EXPECT_EQ(1, d.getStopCode());
    d.clearStopCode();
    EXPECT_EQ(0, d.getStopCode());
    EXPECT_EQ(nullptr, d.getStopMsg());
    // A null path or a zero id yields -1 instead of a key.
    EXPECT_EQ(-1, telk_gscl_V1::derive_sem_key(nullptr, 5));
    EXPECT_EQ(-1, telk_gscl_V1::derive_sem_key("/tmp", 0));
    EXPECT_NE(-1, telk_gscl_V1::derive_sem_key("/tmp", 5));
}

TEST(GsclStopCodes, NoDaemonFoundationNameLeavesLibgrpobj) {
    // RTLD_NOLOAD loads nothing: the handle is non-null only if the library is already in the
    // process. It still takes a reference, which the dlclose below gives back.
    void* obj = dlopen("libgrpobj.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, obj);
    for (const char* name : {"dae_init", "dae_SRC_req", "dae_init_SRC_sock", "dae_status_short",
                             "dae_inform_vprintf", "dae_error_vprintf"}) {
        SCOPED_TRACE(name);
        // A lookup through a handle also searches the library's dependencies, so null means that
        // neither libgrpobj nor anything it links exports the name.
        EXPECT_EQ(nullptr, dlsym(obj, name));
        // The process's one dae_ set is libdaemonbase's.
        Dl_info info{};
        // RTLD_DEFAULT searches the global scope in load order, and dladdr then tells which
        // library the address found belongs to.
        void* global = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(nullptr, global);
        ASSERT_NE(0, dladdr(global, &info));
        EXPECT_NE(nullptr, std::strstr(info.dli_fname, "libdaemonbase.so")) << info.dli_fname;
    }
    dlclose(obj);
    // The test really links both.
    EXPECT_NE(nullptr, reinterpret_cast<void*>(&dae_subsysname));
}

}  // namespace
