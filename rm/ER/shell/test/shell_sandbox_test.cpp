// The shell's class list, for each of the six daemons' tables (through
// shelltestd) and for logkeepd itself, under the real subsystem controller
// and served by the fake hub: a bind of a class the list lacks, and of one
// whose name differs from a listed one only in case, answers 0x10007 with
// the daemon's message; a factory that throws answers 0x18001 with its
// message; a listed class is bound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "cdb_fixture.h"
#include "fakehub/control.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "rmshell/Shell.h"
#include "sandbox_support.h"
#include "vivid/vivid_messages.h"

namespace {

namespace fs = std::filesystem;

// A message as the fake hub's dump shows it: its default text (a newline as
// \n) and its catalogue, set and number.
std::string Shown(const char* catalogue, const rmshell::Message& m) {
    std::string text;
    for (const char* c = m.text; *c != '\0'; ++c)
        text += *c == '\n' ? std::string("\\n") : std::string(1, *c);
    return "\"" + text + "\" cat=" + catalogue + "/1/" + std::to_string(m.number);
}

std::string Lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Class ids of the test database: the listed classes from 2, then these.
constexpr int kUnknownId = 20;
constexpr int kLowerId = 21;

class ClassList : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.05", 1);
        ASSERT_TRUE(qvtest::start_syslog());
        ASSERT_TRUE(qvtest::install_subsyswatch());
        master_ = qvtest::start_controller();
        ASSERT_GT(master_, 0);
        for (const char* p : {"shelltestd", "logkeepd", "nodekeeperd"}) {
            const std::string out =
                sh(qvtest::bin("subsysadd") + " -s " + p + " -u 0 -o /var/qv/" + p +
                   ".out -e /var/qv/" + p + ".out -i /dev/null -p " + qvtest::bin(p) + " -O -K");
            ASSERT_NE(std::string::npos, out.find("has been added")) << out;
        }
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    // The answer of manager `rmName` (subsystem `subsystem` started with
    // `args`) to one bind of the classes `ids`, under a database of `classes`
    // (ids from 2) and the two test classes.
    std::string bind(const std::string& rmName, const std::vector<std::string>& classes,
                     const std::string& subsystem, const std::string& args,
                     const std::vector<int>& ids) {
        std::string started;
        const pid_t hub = serve(rmName, classes, subsystem, args, ids, &started);
        fakehub::Control ctl;
        std::vector<std::string> lines;
        // The connection and the manager's hello, then the answer.
        const bool ok = ctl.request("rm-wait-dump 2") && ctl.request("rm-run bind") &&
                        ctl.request("rm-wait-dump 3") && ctl.request("rm-dump 2 full", &lines);
        EXPECT_TRUE(ok) << ctl.error() << started << qvtest::slurp("/var/qv/" + subsystem + ".out");
        halt(subsystem);
        EXPECT_TRUE(fakehub::stop_hub(hub));
        return answer(lines);
    }

    // The fake hub (its group "bind" binds the classes `ids`) and then the
    // subsystem, under a database of `classes` and the two test classes;
    // the hub's pid, the start command's output in *started.
    pid_t serve(const std::string& rmName, const std::vector<std::string>& classes,
                const std::string& subsystem, const std::string& args, const std::vector<int>& ids,
                std::string* started) {
        EXPECT_EQ(0, qvtest::shell("rm -rf /var/qv/IW && mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc "
                                   "/var/qv/IW/soc/mc /var/qv/IW/registry/local_tree && chmod 0755 "
                                   "/var/qv/IW/lck/mc")
                         .status);
        fs::create_directories("/var/qv/IW/run/mc/" + rmName);
        fs::create_directories("/var/qv/IW/log/mc/" + rmName);
        std::string description = "rm 1 " + rmName + "\n";
        std::string maps;
        for (size_t i = 0; i < classes.size(); ++i) {
            description += "class " + std::to_string(2 + i) + " " + classes[i] + "\n";
            maps += "map " + std::to_string(2 + i) + " 1 1 1\n";
        }
        description += "class " + std::to_string(kUnknownId) + " Zyb.NotListed\n";
        description += "class " + std::to_string(kLowerId) + " " + Lower(classes[0]) + "\n";
        maps += "map " + std::to_string(kUnknownId) + " 1 1 1\nmap " + std::to_string(kLowerId) +
                " 1 1 1\n";
        EXPECT_TRUE(mgrlink_test::write_cdb(description + maps, "/var/qv/IW/cfg/mc.cdb"));
        std::string cmd =
            "group bind\n  target 1/0/0/0\n  cmd 0x4002 u32:" + std::to_string(ids.size()) +
            " u16:0";
        for (int id : ids) cmd += " u16:" + std::to_string(id);
        std::ofstream("/var/qv/shell.groups") << cmd + "\nend\n";
        pid_t hub = fakehub::start_hub(qvtest::bin("fakehubd"),
                                       {"-R", rmName + ":1", "-G", "/var/qv/shell.groups"});
        EXPECT_GT(hub, 0);
        *started = sh(qvtest::bin("subsysstart") + " -s " + subsystem +
                      (args.empty() ? "" : " -a '" + args + "'"));
        return hub;
    }

    // Stops the subsystem and waits until it is down.
    static void halt(const std::string& subsystem) {
        sh(qvtest::bin("subsyshalt") + " -s " + subsystem);
        EXPECT_TRUE(qvtest::eventually([&] {
            return sh(qvtest::bin("subsysls") + " -s " + subsystem).find("inoperative") !=
                   std::string::npos;
        }));
    }

    // The answer of a dump's first line, past its message number.
    static std::string answer(const std::vector<std::string>& lines) {
        return lines.empty() ? std::string("(none)") : lines[0].substr(lines[0].find(' ', 5) + 1);
    }

    static inline pid_t master_ = -1;
};

TEST_F(ClassList, EveryTableAnswersUnknownClassesAndAFailingFactoryWithItsMessages) {
    for (const rmshell::DaemonTable* t : rmshell::kTables) {
        SCOPED_TRACE(t->program);
        std::vector<std::string> classes(t->classNames, t->classNames + t->classCount);
        // The last listed class's factory throws; with more than one, the
        // first is bound.
        const int last = int(1 + t->classCount);
        std::vector<int> ids = {kUnknownId, kLowerId, last};
        std::string want = "R 0x4002 final idx=0 t=1/0/0 ";
        if (last != 2) {
            ids.insert(ids.begin(), 2);
            want += "[class=2 ok] ";
        }
        const std::string unknown = " err=0x10007 " + Shown(t->catalogue, t->classUnknown);
        want += "[class=" + std::to_string(kUnknownId) + unknown +
                "] [class=" + std::to_string(kLowerId) + unknown +
                "] [class=" + std::to_string(last) + " err=0x18001 " +
                Shown(t->catalogue, t->classInitFailed) + "]";
        const std::string line = bind(t->rmName, classes, "shelltestd",
                                      std::string(t->program) + " --throw " + classes.back(), ids);
        EXPECT_EQ(want, line);
    }
}

// logkeepd's own classes exist before any bind (its main builds them): a
// bind takes them, and the unknown and the case-differing names are refused.
TEST_F(ClassList, LogkeepdBindsItsOwnClassesAndRefusesOthers) {
    const rmshell::DaemonTable& t = rmshell::kLogkeepdTable;
    const std::string line = bind(t.rmName, {"Zyb.AuditLog", "Zyb.AuditLogTemplate"}, "logkeepd",
                                  "", {2, 3, kUnknownId, kLowerId});
    const std::string unknown = " err=0x10007 " + Shown(t.catalogue, t.classUnknown);
    EXPECT_EQ("R 0x4002 final idx=0 t=1/0/0 [class=2 ok] [class=3 ok] [class=" +
                  std::to_string(kUnknownId) + unknown + "] [class=" + std::to_string(kLowerId) +
                  unknown + "]",
              line);
    const std::string out = qvtest::slurp("/var/qv/logkeepd.out");
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
}

// nodekeeperd makes the domain settings', the nodes', node authentication's
// and the node groups' classes at start; unknown names are refused, as is a served name in other
// case.
TEST_F(ClassList, NodekeeperdBindsTheDomainSettingsAndRefusesOthers) {
    const rmshell::Message m{vivid::kMsgUnknownClass, vivid::messageText(vivid::kMsgUnknownClass)};
    const std::string unknown = " err=0x10007 " + Shown(vivid::kCatalogue, m);
    const std::string line = bind("Zyb.VIVID",
                                  {"Zyb.DmsCtrl", "Zyb.PreManagedNode", "Zyb.ManagedNode",
                                   "Zyb.NodeAuthenticate", "Zyb.NodeGroup"},
                                  "nodekeeperd", "", {2, 3, 4, 5, 6, kUnknownId, kLowerId});
    EXPECT_EQ(
        "R 0x4002 final idx=0 t=1/0/0 [class=2 ok] [class=3 ok] [class=4 ok] [class=5 ok]"
        " [class=6 ok] [class=" +
            std::to_string(kUnknownId) + unknown + "] [class=" + std::to_string(kLowerId) +
            unknown + "]",
        line);
    const std::string out = qvtest::slurp("/var/qv/nodekeeperd.out");
    EXPECT_EQ(std::string::npos, out.find("Sanitizer")) << out;
}

// A stop while a request is being served: the request goes on on the whole
// control point, whose destructors (the daemon's own first) run only once
// the dispatch threads are joined; before, the control point was deleted
// beneath the dispatch thread serving it.  (The answer itself is lost: the
// stop's quiesce ends the hub's sessions.)
TEST_F(ClassList, AStopLetsTheRequestInFlightEndBeforeTheControlPointGoes) {
    const rmshell::DaemonTable& t = *rmshell::kTables[0];
    std::vector<std::string> classes(t.classNames, t.classNames + t.classCount);
    for (const char* f : {"/var/qv/shelltestd.held", "/var/qv/shelltestd.served"}) fs::remove(f);
    std::string started;
    const pid_t hub = serve(t.rmName, classes, "shelltestd",
                            std::string(t.program) + " --hold " + classes[0], {2}, &started);
    fakehub::Control ctl;
    ASSERT_TRUE(ctl.request("rm-wait-dump 2") && ctl.request("rm-run bind"))
        << ctl.error() << started;
    ASSERT_TRUE(qvtest::eventually([] { return fs::exists("/var/qv/shelltestd.held"); }))
        << qvtest::slurp("/var/qv/shelltestd.out");
    halt("shelltestd");
    EXPECT_EQ("whole\n", qvtest::slurp("/var/qv/shelltestd.served"))
        << qvtest::slurp("/var/qv/shelltestd.out");
    EXPECT_TRUE(fakehub::stop_hub(hub));
}

// A severe notice of the resource manager API ends the daemon with exit
// status 1 after its trace entry (the table's event, with the level and the
// code).
TEST_F(ClassList, ASevereAsynchronousNoticeEndsTheDaemonWithStatus1) {
    for (const rmshell::DaemonTable* t : {&rmshell::kEvrespdTable, &rmshell::kLogkeepdTable}) {
        SCOPED_TRACE(t->program);
        ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/IW && mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc "
                                   "/var/qv/IW/soc/mc /var/qv/IW/registry/local_tree && chmod 0755 "
                                   "/var/qv/IW/lck/mc")
                         .status);
        const std::string log = std::string("/var/qv/IW/log/mc/") + t->rmName;
        fs::create_directories(std::string("/var/qv/IW/run/mc/") + t->rmName);
        fs::create_directories(log);
        ASSERT_TRUE(mgrlink_test::write_cdb(
            std::string("rm 1 ") + t->rmName + "\nclass 2 " + t->classNames[0] + "\nmap 2 1 1 1\n",
            "/var/qv/IW/cfg/mc.cdb"));
        Daemon d("shelltestd", std::string(t->program) + " --severe");
        ASSERT_GT(d.pid(), 0) << d.start_output();
        EXPECT_TRUE(exited_with(d, 1));
        char event[96];
        std::snprintf(event, sizeof event, "%s id=0x%08x [0]=0x00000001 [1]=0x0000002a", t->traceId,
                      t->asyncErrorEvent);
        const std::string trace = sh(qvtest::bin("ringdump") + " " + log + "/trace");
        EXPECT_NE(std::string::npos, trace.find(event)) << trace;
    }
}

}  // namespace
