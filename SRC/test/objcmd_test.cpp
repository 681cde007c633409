// The object commands against the object database in the sandbox: success
// messages, the colon-format listing, the failure table and the audit lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qvtest/testsupport.h"
#include "subsysctl/srcobj.h"

using qvtest::bin;
using qvtest::run;

namespace {

std::string msg(int code, const char* a1 = nullptr) {
    char* t = nullptr;
    if (src_err_msg(code, &t) != 0) return "?";
    char* f = src_format_msg(t, a1, nullptr, nullptr);
    std::string s = f;
    std::free(f);
    return s;
}

const std::string kHeading =
    "#subsysname:synonym:cmdargs:path:uid:auditid:standin:standout:standerr:action:multi:contact:"
    "svrkey:svrmtype:"
    "priority:signorm:sigforce:display:waittime:grpname:\n";

class ObjCmd : public ::testing::Test {
  protected:
    void SetUp() override {
        qvtest::empty_dir("/etc/objrepos");
        unsetenv("SRC_TRACE_FILE");
    }
};

// Runs one command (argv[0] names a built program) and checks what it says.
void check(const std::vector<std::string>& args, const std::string& out, const std::string& err,
           int status) {
    std::vector<std::string> argv = args;
    argv[0] = bin(argv[0]);
    auto r = run(argv);
    std::string what;
    for (const auto& a : args) what += a + " ";
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
    EXPECT_EQ(r.status, status) << what;
}

struct Step {
    std::vector<std::string> argv;
    std::string out;
    int status;
};

void run_steps(const std::vector<Step>& steps) {
    for (const auto& s : steps) check(s.argv, s.out, "", s.status);
}

TEST_F(ObjCmd, AddChangeAndListObjects) {
    run_steps({
        {{"subsysadd", "-s", "tst", "-p", "/usr/bin/tst", "-u", "0", "-a", "-v", "-G", "grp", "-R",
          "-q"},
         "0513-071 The tst Subsystem has been added.\n",
         0},
        {{"subsysadd", "-s", "sig", "-t", "syn", "-p", "/bin/sig", "-u", "0", "-S", "-n", "15",
          "-f", "9", "-D", "-E", "5", "-w", "7"},
         "0513-071 The sig Subsystem has been added.\n",
         0},
        {{"subsysadd", "-s", "mq", "-p", "/bin/mq", "-u", "0", "-I", "1234", "-m", "3", "-O"},
         "0513-071 The mq Subsystem has been added.\n",
         0},
        {{"subsysls", "-S"},
         kHeading + "tst::-v:/usr/bin/tst:0:0:/dev/console:/dev/console:/dev/"
                    "console:-R:-q:-K:0:0:20:0:0:-d:20:grp:\n"
                    "sig:syn::/bin/sig:0:0:/dev/console:/dev/console:/dev/"
                    "console:-O:-Q:-S:0:0:5:15:9:-D:7::\n"
                    "mq:::/bin/mq:0:0:/dev/console:/dev/console:/dev/"
                    "console:-O:-Q::1234:3:20:0:0:-d:20::\n",
         0},
        {{"subsysls", "-S", "-s", "sig"},
         kHeading + "sig:syn::/bin/sig:0:0:/dev/console:/dev/console:/dev/"
                    "console:-O:-Q:-S:0:0:5:15:9:-D:7::\n",
         0},
        {{"subsysls", "-S", "-d"},
         kHeading + "::::0:0:/dev/console:/dev/console:/dev/console:-O:-Q:-K:0:0:20:0:0:-d:20::\n",
         0},
        {{"subsrvadd", "-s", "tst", "-t", "srv", "-c", "5"},
         "0513-065 The srv Subserver has been added.\n",
         0},
        {{"subsrvchange", "-t", "srv", "-t", "srv2", "-c", "6"},
         "0513-073 The srv2 Subserver has been changed.\n",
         0},
        {{"subsysls", "-T"}, "#sub_type:subsysname:sub_code:\nsrv2:tst:1536:\n", 0},
        {{"subsysnotifyadd", "-n", "grp", "-m", "/bin/echo died"},
         "0513-068 The grp Notify method has been added.\n",
         0},
        {{"subsysls", "-N", "-n", "grp"}, "#notifyname:notifymethod:\ngrp:/bin/echo died:\n", 0},
        {{"subsyschange", "-s", "tst", "-s", "tst2", "-a", "-w", "-D"},
         "0513-077 Subsystem has been changed.\n",
         0},
        {{"subsysls", "-S", "-s", "tst2"},
         kHeading + "tst2::-w:/usr/bin/tst:0:0:/dev/console:/dev/console:/dev/"
                    "console:-R:-q:-K:0:0:20:0:0:-D:20:grp:\n",
         0},
        // The subserver follows the renamed subsystem.
        {{"subsysls", "-T", "-t", "srv2"}, "#sub_type:subsysname:sub_code:\nsrv2:tst2:1536:\n", 0},
        {{"subsysmethadd", "-s", "tst2", "-A", "3", "-m", "/bin/meth", "-a", "one", "-a", "two",
          "-u", "root"},
         "",
         0},
        {{"subsysmethchange", "-s", "tst2", "-A", "3", "-u", "nobody"}, "", 0},
        {{"subsysmethrm", "-s", "tst2", "-A", "3"}, "", 0},
    });
    check({"subsysmethchange", "-s", "tst2", "-A", "3", "-u", "nobody"}, "", msg(-9143), 3);
}

TEST_F(ObjCmd, ChangingToSignalsRemovesSubservers) {
    run_steps({
        {{"subsysadd", "-s", "tst", "-p", "/bin/tst", "-u", "0"},
         "0513-071 The tst Subsystem has been added.\n",
         0},
        {{"subsrvadd", "-s", "tst", "-t", "srv", "-c", "5"},
         "0513-065 The srv Subserver has been added.\n",
         0},
        {{"subsyschange", "-s", "tst", "-S", "-n", "15", "-f", "9"},
         "0513-077 Subsystem has been changed.\n",
         0},
        {{"subsysls", "-T"}, "#sub_type:subsysname:sub_code:\n", 0},
        {{"subsysls", "-S", "-s", "tst"},
         kHeading + "tst:::/bin/tst:0:0:/dev/console:/dev/console:/dev/"
                    "console:-O:-Q:-S:0:0:20:15:9:-d:20::\n",
         0},
    });
}

// Each failure with its messages and exit status; the database holds "tst"
// (socket) and "sig" (signals) and the subserver "srv".
TEST_F(ObjCmd, FailureTable) {
    run_steps({
        {{"subsysadd", "-s", "tst", "-p", "/bin/tst", "-u", "0"},
         "0513-071 The tst Subsystem has been added.\n",
         0},
        {{"subsysadd", "-s", "sig", "-p", "/bin/sig", "-u", "0", "-S", "-n", "15", "-f", "9"},
         "0513-071 The sig Subsystem has been added.\n",
         0},
        {{"subsrvadd", "-s", "tst", "-t", "srv", "-c", "5"},
         "0513-065 The srv Subserver has been added.\n",
         0},
    });
    const std::string name29(29, 'n'), name30(30, 'n');
    struct Case {
        std::vector<std::string> argv;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {{"subsysadd", "-s", name29, "-p", "/bin/x", "-u", "0"}, msg(-9071, name29.c_str()), "", 0},
        {{"subsysadd", "-s", name30, "-p", "/bin/x", "-u", "0"}, msg(-9102) + msg(-9069), "", 1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x"}, msg(-9069), "", 1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "0", "-S", "-n", "15"}, msg(-9069), "", 1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "0", "-R", "-O"}, msg(-9069), "", 1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "0", "-I", "5"}, msg(-9069), "", 1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "0", "-E", "40"},
         msg(-9117) + msg(-9069),
         "",
         1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "0", "-I", "5", "-m", "0"},
         msg(-9118) + msg(-9069),
         "",
         1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "no-such-user-here"},
         msg(-9140) + msg(-9069),
         "",
         1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "0", "-S", "-n", "0", "-f", "9"},
         msg(-9089, "x"),
         "",
         1},
        {{"subsysadd", "-s", "x", "-p", "/bin/x", "-u", "0", "-S", "-n", "15", "-f", "65"},
         msg(-9088, "x"),
         "",
         1},
        {{"subsysadd", "-s", "x", "-t", "tst", "-p", "/bin/x", "-u", "0"}, msg(-9076), "", 1},
        // A name that would change the search criteria is refused.
        {{"subsysadd", "-s", "x' or subsysname != 'y", "-p", "/bin/x", "-u", "0"},
         msg(-9102),
         "",
         1},
        {{"subsysadd", "-s", "a'b", "-p", "/bin/x", "-u", "0"}, msg(-9102), "", 1},
        {{"subsyschange", "-s", "tst"}, msg(-9074), "", 1},
        {{"subsyschange", "-s", "none", "-a", "x"}, msg(-9062, "none"), "", 1},
        {{"subsyschange", "-s", "tst", "-s", "sig"}, msg(-9075), "", 1},
        {{"subsyschange", "-s", "tst", "-s", "a'b"}, msg(-9102), "", 1},
        {{"subsrvadd", "-s", "tst", "-t", "srv9"}, msg(-9061), "", 1},
        {{"subsrvadd", "-s", "tst", "-t", "srv9", "-c", "4096"}, msg(-9064), "", 1},
        {{"subsrvadd", "-s", "tst", "-t", "srv9", "-c", "x"}, msg(-9061), "", 1},
        {{"subsrvadd", "-s", "tst", "-t", "srv", "-c", "7"}, msg(-9063), "", 1},
        {{"subsrvadd", "-s", "tst", "-t", "srv9", "-c", "5"}, msg(-9064), "", 1},
        {{"subsrvadd", "-s", "sig", "-t", "srv9", "-c", "7"}, msg(-9005, "sig"), "", 1},
        {{"subsrvadd", "-s", "none", "-t", "srv9", "-c", "7"}, msg(-9062, "none"), "", 1},
        {{"subsrvadd", "-s", "tst", "-t", name30, "-c", "7"}, msg(-9101) + msg(-9061), "", 1},
        {{"subsrvchange", "-t", "srv"}, msg(-9072), "", 1},
        {{"subsrvchange", "-t", "none", "-c", "8"}, msg(-9008, "none"), "", 1},
        {{"subsysnotifyadd", "-n", "tst"}, msg(-9066), "", 1},
        {{"subsysnotifyadd", "-n", "nobody", "-m", "/bin/x"}, msg(-9098), "", 1},
        {{"subsysnotifyadd", "-n", "x'y", "-m", "/bin/x"}, msg(-9098), "", 1},
        {{"subsysmethadd", "-s", "tst", "-A", "7", "-m", "/bin/m", "-u", "root"},
         "",
         msg(-9148) + msg(-9153),
         1},
        {{"subsysmethadd", "-s", "tst", "-m", "/bin/m", "-u", "root"}, "", msg(-9145), 1},
        {{"subsysmethadd", "-A", "1", "-m", "/bin/m", "-u", "root"}, "", msg(-9144), 1},
        {{"subsysmethadd", "-s", "tst", "-A", "1", "-u", "root"}, "", msg(-9146), 1},
        {{"subsysmethadd", "-s", "tst", "-s", "tst", "-A", "1"}, "", msg(-9153), 1},
        {{"subsysmethadd", "-s", "tst", "-A", "1", "-Z"}, "", msg(-9152) + msg(-9153), 1},
        {{"subsysmethadd", "-s", name30, "-A", "1", "-m", "/bin/m", "-u", "root"},
         "",
         msg(-9147) + msg(-9153),
         1},
        {{"subsysmethadd", "-s", "a'b", "-A", "1", "-m", "/bin/m", "-u", "root"},
         "",
         msg(-9147) + msg(-9153),
         1},
        {{"subsysmethchange", "-s", "tst", "-A", "2", "-m", "/bin/m"}, "", msg(-9143), 3},
        {{"subsysmethrm", "-s", "tst"}, "", msg(-9145), 1},
        {{"subsysls", "-S", "-s", "none"}, kHeading + msg(-9085, "none"), "", 1},
        {{"subsysls", "-S", "-l"}, msg(-9039), "", 1},
        {{"subsysls", "-T", "-t", "none"},
         "#sub_type:subsysname:sub_code:\n" + msg(-9008, "none"),
         "",
         1},
    };
    for (const auto& c : cases) check(c.argv, c.out, c.err, c.status);
}

TEST_F(ObjCmd, ChangesWriteAuditLinesToTheTraceFile) {
    const std::string trace = "/var/adm/SRC/audit.trc";
    std::filesystem::create_directories("/var/adm/SRC");
    std::filesystem::remove(trace);
    std::vector<std::string> env = {"SRC_TRACE_FILE=" + trace};
    ASSERT_EQ(run({bin("subsysadd"), "-s", "tst", "-p", "/bin/tst", "-u", "0"}, env).status, 0);
    ASSERT_EQ(run({bin("subsyschange"), "-s", "tst", "-a", "-x"}, env).status, 0);
    ASSERT_EQ(run({bin("subsrvadd"), "-s", "tst", "-t", "srv", "-c", "1"}, env).status, 0);
    std::string t = qvtest::slurp(trace);
    EXPECT_NE(
        t.find(
            "AUDIT SRC_Addssys: tst subsysname=tst synonym= cmdargs= path=/bin/tst uid=0 auditid=0 "
            "standin=/dev/console standout=/dev/console standerr=/dev/console action=2 multi=0 "
            "contact=3 "
            "svrkey=0 svrmtype=0 priority=20 signorm=0 sigforce=0 display=1 waittime=20 grpname= "
            "Result=0\n"),
        std::string::npos)
        << t;
    EXPECT_NE(t.find("AUDIT SRC_Subsyschange: tst cmdargs=-x Result=0\n"), std::string::npos) << t;
    EXPECT_NE(
        t.find("AUDIT SRC_Addserver: srv sub_type=srv subsysname=tst sub_code=256 Result=0\n"),
        std::string::npos)
        << t;
}

TEST_F(ObjCmd, SemsetWithoutIdFileExitsOne) {
    EXPECT_EQ(run({bin("subsyssemset")}, {"SRC_SEM_ID=/var/adm/none"}).status, 1);
    {
        std::ofstream f("/var/adm/semid");
        f << "not a number\n";
    }
    EXPECT_EQ(run({bin("subsyssemset")}, {"SRC_SEM_ID=/var/adm/semid"}).status, 2);
}

}  // namespace
