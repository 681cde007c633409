// monitord as subsystem "qvrmc" of the real subsystem controller, in the
// sandbox: start, lock, directories and core files, the long status, the
// controller's requests, the stops, a second daemon, the options and the
// configurations it cannot run with.
//
// A daemon's exit status is the controller's to see, so each start is made
// with DAE_DEBUG=stop (the daemon waits for a debugger) and this program
// attaches as its debugger (ptrace) to learn the status it ends with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gs_test.h"
#include "mccommon/cdb_format.h"
#include "nodetabs/di_table.h"
#include "nodeutil/cu_ext.h"
#include "qv/coding.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "sandbox_support.h"
#include "subsysctl/srcctl.h"

namespace {

// The level a long status shows for a trace category.
int level_of(const std::string& status, const std::string& category) {
    std::smatch m;
    std::regex re("\\s" + category + " = (\\d+)");
    return std::regex_search(status, m, re) ? std::stoi(m[1]) : -1;
}

// The long status with what varies from run to run masked.
std::string masked(std::string s) {
    const char* const patterns[][2] = {
        // The PID column's width follows the number's.
        {R"(( qvrmc +)\d+ +(active))", "$1PID     $2"},
        {R"(\t-?\d+,-?\d+,-?\d+)", "\tLEN,SUM,VER"},
        {R"(Daemon started on .*)", "Daemon started on DATE"},
        {R"(running \d+ days, \d+ hours, \d+ minutes and \d+ seconds)", "running UPTIME"},
        {R"(( +)\d+\.\d+ seconds +\d+\.\d+%%)", "$1S seconds    P%%"},
        {R"(Data segment size:  \d+K)", "Data segment size:  NK"},
        // Checked against the process instead (qvtest::open_fds).
        {R"(Highest file descriptor in use is \d+)", "Highest file descriptor in use is N"},
    };
    for (const auto& p : patterns) s = std::regex_replace(s, std::regex(p[0]), p[1]);
    for (const char* counter :
         {"GS resp callback", "Sched q elements", "Free q elements", "Intervl usr util",
          "Total usr util", "Intervl sys util", "Total sys util", "Intervl time", "Total time"}) {
        // The value right-aligned in its column: masked with its padding,
        // so that a count or time of more digits (a daemon that has run
        // longer on a loaded machine) still matches.
        std::regex re("(" + std::string(counter) + R"( *=) *\d+)");
        s = std::regex_replace(s, re, "$1 N");
    }
    return s;
}

class Monitord : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        // The node-table library appends its errors to "di_log" in the
        // working directory: the sandbox's own /tmp keeps them off the
        // host tree the program was started in.
        ASSERT_EQ(0, chdir("/tmp"));
        start_suite({"qvrmc", "qvrmc2"});
    }
};

const char kStopped[] = "The daemon is stopped. Number of command that stopped the daemon ";

TEST_F(Monitord, StartsInItsDirectoriesHoldsItsLockAndStopsOnRequest) {
    Daemon d("qvrmc", "");
    ASSERT_GT(d.pid(), 0) << d.start_output();
    EXPECT_NE(std::string::npos,
              d.start_output().find("Subsystem PID is " + std::to_string(d.pid()) + "."));
    ASSERT_TRUE(serving());

    for (const char* dir : {"lck", "soc", "log"}) {
        struct stat st {};
        ASSERT_EQ(0, stat((std::string("/var/qv/IW/") + dir + "/mc").c_str(), &st)) << dir;
        EXPECT_EQ(0755u, st.st_mode & 0777) << dir;
    }
    struct stat run {};
    ASSERT_EQ(0, stat(kRunDir.c_str(), &run));
    EXPECT_EQ(0750u, run.st_mode & 0777);

    int fd = open("/var/qv/IW/lck/mc/monitord", O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_GETLK, &l));
    EXPECT_EQ(F_WRLCK, l.l_type);
    EXPECT_EQ(d.pid(), l.l_pid);
    close(fd);

    std::vector<uint8_t> cdb = qvtest::slurp_bytes(kCfg + "/mc.cdb");
    EXPECT_EQ(mccdb::version_text(mccdb::decode_header(cdb.data())) + "\n",
              slurp(kCfg + "/mc.cdb_vers"));

    sh(bin("subsyshalt") + " -s qvrmc");
    EXPECT_TRUE(exited_with(d, 0));
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find(std::string(kStopped) + "1") != std::string::npos;
    })) << logged();
    EXPECT_NE(std::string::npos, logged().find("The daemon is started."));

    // Core files of earlier runs: the newest stays, as "core.last".
    write_file(kRunDir + "/core.1", "older");
    write_file(kRunDir + "/core.2", "newer");
    struct timeval past[2] = {{1000, 0}, {1000, 0}};
    utimes((kRunDir + "/core.1").c_str(), past);
    Daemon again("qvrmc", "");
    ASSERT_TRUE(serving());
    std::vector<std::string> cores;
    for (const auto& e : fs::directory_iterator(kRunDir)) cores.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{"core.last"}, cores);
    EXPECT_EQ("newer", slurp(kRunDir + "/core.last"));
}

// Its own directories found open to other writers or another user's are
// made root's and closed to others before anything is put in them (a user
// who could write "soc/mc" could listen where the hub looks for a
// manager); a link at the name is refused (status 1) rather than followed.
TEST_F(Monitord, ItsOwnDirectoriesBecomeRootsAndClosedToOthers) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs every user id to give a directory away";
    const std::string soc = "/var/qv/IW/soc/mc", logs = "/var/qv/IW/log/mc",
                      lck = "/var/qv/IW/lck/mc";
    const struct {
        const char* what;
        std::string dir;
        mode_t mode;
        uid_t owner;
        mode_t want;
    } cases[] = {
        {"open to everyone", soc, 0777, 0, 0755},
        {"another user's", logs, 0755, 4101, 0755},
        {"open to its group, another user's", kRunDir, 0770, 4101, 0750},
        {"sticky and open to everyone", lck, 01777, 0, 01755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        fs::create_directories(c.dir);
        ASSERT_EQ(0, chown(c.dir.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, chmod(c.dir.c_str(), c.mode));
        Daemon d("qvrmc", "");
        ASSERT_TRUE(serving());
        struct stat st {};
        ASSERT_EQ(0, lstat(c.dir.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(c.want, st.st_mode & 07777);
        sh(bin("subsyshalt") + " -s qvrmc");
        EXPECT_TRUE(exited_with(d, 0));
    }

    reset();
    fs::create_directories("/var/qv/elsewhere");
    chown("/var/qv/elsewhere", 4101, 4101);
    fs::create_directories("/var/qv/IW/soc");
    fs::create_directory_symlink("/var/qv/elsewhere", soc);
    size_t mark = slurp(kSyslog).size();
    Daemon d("qvrmc", "");
    ASSERT_GT(d.pid(), 0) << d.start_output();
    EXPECT_TRUE(exited_with(d, 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        return syslog_since(mark).find("MONITORD_2610_103_ER") != std::string::npos;
    })) << syslog_since(mark);
    struct stat st {};
    ASSERT_EQ(0, stat("/var/qv/elsewhere", &st));
    EXPECT_EQ(4101u, st.st_uid);
    fs::remove(soc);
    fs::remove_all("/var/qv/elsewhere");
}

TEST_F(Monitord, EachStopEndsWithStatusZeroAndNamesItsKind) {
    const struct {
        const char* how;
        int detail;
    } cases[] = {{"subsyshalt", 1}, {"subsyshalt -f", 2}, {"SIGTERM", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        size_t mark = slurp(kSyslog).size();
        Daemon d("qvrmc", "");
        ASSERT_TRUE(serving());
        if (c.detail == 3) {
            kill(d.pid(), SIGTERM);
            kill(d.pid(), SIGTERM);
        } else {
            sh(bin(c.how) + " -s qvrmc");
        }
        EXPECT_TRUE(exited_with(d, 0));
        EXPECT_TRUE(qvtest::eventually([&] {
            return syslog_since(mark).find(kStopped + std::to_string(c.detail)) !=
                   std::string::npos;
        })) << syslog_since(mark);
        EXPECT_EQ(1u, count_of(syslog_since(mark), kStopped));
        EXPECT_TRUE(stopped());
        EXPECT_EQ(std::string::npos, syslog_since(mark).find("ended abnormally"));
    }
}

TEST_F(Monitord, LongStatusShowsItsBlocks) {
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    const std::string golden = kTestDir + "/golden/long_status.txt";
    std::string got = masked(status_text());
    if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) write_file(golden, got);
    // The connection that showed the hub serving may still be open when
    // the first status is made (one more descriptor, one client listed).
    // How soon the hub drops it depends on the load: the wait is the
    // common patience, so that busy cores only slow the case down.
    // Which descriptors the listening sockets get depends on what the
    // security thread, started just before them, has open at that moment
    // (on a loaded machine they came one higher): the highest is checked
    // against the descriptors the hub holds, not against a fixed number.
    const std::regex highest(R"(Highest file descriptor in use is (\d+))");
    int shown = -1, held = -2;
    qvtest::eventually([&] {
        const std::string raw = status_text();
        std::smatch m;
        shown = std::regex_search(raw, m, highest) ? std::stoi(m[1]) : -1;
        const std::vector<int> fds = qvtest::open_fds(d.pid());
        held = fds.empty() ? -1 : fds.back();
        return (got = masked(raw)) == slurp(golden) && shown == held;
    });
    EXPECT_EQ(slurp(golden), got);
    EXPECT_EQ(held, shown);
}

TEST_F(Monitord, RequestsAreAnsweredAsTheirTableSays) {
    Daemon d("qvrmc", "-d rdi=1 -d cci=2");
    ASSERT_TRUE(serving());
    const struct {
        const char* what;
        int action;  // 0: run `command`
        const char* arg;
        const char* command;
        const char* answer;  // part of the answer, "" for none at all
    } cases[] = {
        {"trace: the second item refused", 256, "all=3,bogus", nullptr,
         "montrace: the \"bogus\" trace flag is invalid"},
        {"trace without argument", 256, "", nullptr,
         "montrace: the -a flag must be specified with this command"},
        {"policy without argument", 0, nullptr, "monpolicy -s qvrmc",
         "monpolicy: the -a flag must be specified with this command"},
        {"refresh request: answered, no action", 0, nullptr, "monrefresh -s qvrmc -a now", ""},
        {"bad policy", 0, nullptr, "monpolicy -s qvrmc -a X",
         "monpolicy: the \"X\" message policy is invalid"},
        {"policy by its first letter", 0, nullptr, "monpolicy -s qvrmc -a Required", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer = c.action != 0 ? request(c.action, c.arg).text : sh(bin(c.command));
        if (*c.answer == '\0') {
            EXPECT_EQ("", answer);
        } else {
            EXPECT_NE(std::string::npos, answer.find(c.answer)) << answer;
        }
    }
    // The first item of "all=3,bogus" was set: every category but iolists.
    std::string s = status_text();
    EXPECT_EQ(3, level_of(s, "cci"));
    EXPECT_EQ(3, level_of(s, "msgs"));
    EXPECT_EQ(0, level_of(s, "iolists"));
    // "X" kept the policy, "Required" set it.
    std::string t = trace_text();
    std::regex re(R"(Msg authentication policy: prev=0x([0-9a-f]+)  new=0x([0-9a-f]+))");
    std::vector<std::pair<unsigned long, unsigned long>> changes;
    for (std::sregex_iterator i(t.begin(), t.end(), re), e; i != e; ++i)
        changes.emplace_back(std::stoul((*i)[1], nullptr, 16), std::stoul((*i)[2], nullptr, 16));
    ASSERT_EQ(2u, changes.size()) << t;
    EXPECT_EQ(changes[0].first, changes[0].second);
    EXPECT_EQ(0x01000000ul, changes[1].second & 0x03000000ul);
    // 264 is no request of the daemon's.
    EXPECT_NE(0, request(264, "").rc);
    // The controller's refresh: ACLs, the managers' locks, one prune.
    size_t reads = count_of(trace_text(), "acl: ACLs read");
    size_t prunes = count_of(trace_text(), "cci: client socket files pruned");
    sh(bin("refresh") + " -s qvrmc");
    EXPECT_TRUE(
        qvtest::eventually([&] { return count_of(trace_text(), "acl: ACLs read") == reads + 1; }));
    EXPECT_TRUE(traced("rmctrl: viz_check_locks(-1, 1)"));
    EXPECT_TRUE(qvtest::eventually(
        [&] { return count_of(trace_text(), "cci: client socket files pruned") == prunes + 1; }));
}

// Request 258: 'b' opens an interval that the periodic samples (every 120 s,
// here 1.5 s) leave alone until 'e' closes it.
TEST_F(Monitord, UtilisationIntervalSpansTheChecksInBetween) {
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    auto checks = [] {
        std::smatch m;
        std::string s = status_text();
        std::regex re(R"(GS resp callback = +(\d+))");
        return std::regex_search(s, m, re) ? std::stoi(m[1]) : -1;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(0, request(258, "b").rc);
        auto opened = std::chrono::steady_clock::now();
        int before = checks();
        ASSERT_TRUE(qvtest::eventually([&] { return checks() >= before + 2; }));
        int seen = checks();
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
        Answer e = request(258, "e");
        EXPECT_NE(std::string::npos, e.text.find("Daemon Resource Utilization Last Interval"))
            << e.text;
        std::string s = status_text();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(s, m, std::regex(R"(Intervl time *= *(\d+))"))) << s;
        long ticks = std::stol(m[1]);
        std::smatch c;
        std::regex_search(s, c, std::regex(R"(GS resp callback = +(\d+))"));
        if (std::stoi(c[1]) != seen) continue;  // a sample after 'e': measure again
        EXPECT_GE(ticks, static_cast<long>(wall * sysconf(_SC_CLK_TCK)) - 1);
        return;
    }
    FAIL() << "a periodic sample came after every closing request";
}

TEST_F(Monitord, TcpServiceComesAndGoesWithRequests259And260) {
    Daemon d("qvrmc", "");
    ASSERT_TRUE(serving());
    const std::string remote = "Logical Connection Information for Remote Clients";
    EXPECT_EQ(std::string::npos, status_text().find(remote));
    EXPECT_EQ("", sh(bin("monportstart") + " -s qvrmc"));
    EXPECT_TRUE(traced("cci: listening on TCP port 4657"));
    EXPECT_TRUE(traced("init: port=4657"));
    EXPECT_NE(std::string::npos, status_text().find(remote));
    EXPECT_EQ(0, request(260, "").rc);
    EXPECT_TRUE(traced("cci: TCP listener closed"));
    EXPECT_EQ(std::string::npos, status_text().find(remote));

    // Without the service "viz" TCP clients stay off.
    std::string services = "/var/qv/services.noviz";
    std::string all = slurp("/etc/services"), kept;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("viz", 0) != 0) kept += line + "\n";
    write_file(services, kept);
    ASSERT_EQ(0, mount(services.c_str(), "/etc/services", nullptr, MS_BIND, nullptr));
    EXPECT_EQ("", sh(bin("monportstart") + " -s qvrmc"));
    EXPECT_TRUE(traced("init: port=0"));
    EXPECT_EQ(std::string::npos, status_text().find(remote));
    EXPECT_EQ(1u, count_of(trace_text(), "cci: listening on TCP port"));
    umount("/etc/services");
}

TEST_F(Monitord, ASecondDaemonGivesUpAfterFifteenLockTries) {
    Daemon first("qvrmc", "");
    ASSERT_TRUE(serving());
    // 14 waits of 250 ms between the tries, at scale 0.2: 0.7 s at least.
    Daemon second("qvrmc2", "", "QV_TIME_SCALE=0.2");
    EXPECT_TRUE(exited_with(second, 1));
    if (second.status() != -2) {
        EXPECT_GE(second.run_seconds(), 0.7);
    }
    EXPECT_EQ(14u, count_of(trace_text(), "init: retry daemon lock set ("));
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find(
                   "Unexpected system call error. System call error number 11 System "
                   "call name fcntl") != std::string::npos;
    })) << logged();
    EXPECT_FALSE(first.ended());
    EXPECT_TRUE(serving());
}

TEST_F(Monitord, OptionsTable) {
    const struct {
        const char* args;
        const char* traced;  // a trace line, or null
        const char* logged;  // an error-log text, or null
        const char* levels;  // "category=level ..." the status shows, or null
    } cases[] = {
        {"-R 0", "init: redirect delay 1.0 seconds", nullptr, nullptr},
        {"-R -3", "init: redirect delay 1.0 seconds", nullptr, nullptr},
        {"-R 2.5", "init: redirect delay 2.5 seconds", nullptr, nullptr},
        {"-x", nullptr, "Incorrect command argument detected. Incorrect command argument -x",
         nullptr},
        {"-r -T", nullptr, "Incorrect command argument detected. Incorrect command argument -T",
         nullptr},
        {"-d all=3", nullptr, nullptr, "cci=3 init=3 msgs=3 shm=3 iolists=0"},
        {"-d msgs", nullptr, nullptr, "msgs=1 cci=1 query=0"},
        {"-d query=300", nullptr, nullptr, "query=255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        reset();
        size_t mark = slurp(kSyslog).size();
        Daemon d("qvrmc", c.args);
        ASSERT_TRUE(serving());
        if (c.traced) {
            EXPECT_TRUE(traced(c.traced));
        }
        if (c.logged) {
            EXPECT_TRUE(qvtest::eventually([&] {
                return syslog_since(mark).find(c.logged) != std::string::npos;
            })) << syslog_since(mark);
        }
        if (c.levels) {
            std::string s = status_text();
            std::istringstream items(c.levels);
            for (std::string item; items >> item;) {
                size_t eq = item.find('=');
                EXPECT_EQ(std::stoi(item.substr(eq + 1)), level_of(s, item.substr(0, eq))) << item;
            }
        }
        if (std::string(c.args) == "-d msgs") {
            struct stat st {};
            ASSERT_EQ(0, stat("/var/qv/IW/log/mc/msgtrace", &st));
            EXPECT_EQ(0600u, st.st_mode & 0777);
        }
        sh(bin("subsyshalt") + " -s qvrmc");
        EXPECT_TRUE(exited_with(d, 0));
        EXPECT_TRUE(stopped());
    }
}

// A user other than root is refused at once, whatever it may reach.
TEST_F(Monitord, AnotherUserIsRefused) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a daemon as another user";
    // Where that user can reach the program and its libraries.
    fs::create_directories("/var/qv/bin");
    fs::create_directories("/var/qv/lib");
    fs::copy_file(bin("monitord"), "/var/qv/bin/monitord", fs::copy_options::overwrite_existing);
    std::istringstream libs(sh("ldd " + bin("monitord")));
    for (std::string line; std::getline(libs, line);) {
        size_t at = line.find(" => ");
        if (at == std::string::npos || line.find(QV_LIB_DIR) == std::string::npos) continue;
        std::string path = line.substr(at + 4, line.find(" (") - at - 4);
        fs::copy_file(path, "/var/qv/lib/" + fs::path(path).filename().string(),
                      fs::copy_options::overwrite_existing);
    }
    for (const char* dir : {"/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc", "/var/qv/IW/log/mc"})
        fs::create_directories(dir);
    if (!fs::exists("/var/qv/cfg/qv_node_id"))
        write_file("/var/qv/cfg/qv_node_id", "0x00000000000abcde\n");
    sh("chmod -R a+rX /var/qv/bin /var/qv/lib /var/qv/cfg");
    std::string out = sh(bin("subsysadd") +
                         " -s qvrmcuser -u 4101 -o /dev/null -e /dev/null -i /dev/null -p "
                         "/var/qv/bin/monitord -K");
    // A repeated run of the program finds it on file.
    ASSERT_TRUE(out.find("has been added") != std::string::npos ||
                out.find("0513-075") != std::string::npos)
        << out;
    Daemon d("qvrmcuser", "", "LD_LIBRARY_PATH=/var/qv/lib");
    ASSERT_GT(d.pid(), 0) << d.start_output();
    EXPECT_TRUE(exited_with(d, 1));
    EXPECT_TRUE(qvtest::eventually([&] {
        return logged().find(
                   "Cannot execute with the current user ID. The user ID under which "
                   "the DIZ avorez was executed 4101") != std::string::npos;
    })) << logged();
}

// Configurations the daemon cannot run with: its own log entry, then exit
// status 2 (no core file); the controller sees an abnormal end.
TEST_F(Monitord, ConfigurationFailuresEndWithStatusTwo) {
    auto fixture = [](const char* damage) {
        return [damage] {
            auto r = qvtest::run({bin("cdbfixture"), "--damage", damage,
                                  kTestDir + "/fixtures/one_class.desc", kCfg + "/mc.cdb"});
            ASSERT_EQ(0, r.status) << r.err;
        };
    };
    const struct {
        const char* what;
        std::function<void()> spoil;
        const char* logged;
    } cases[] = {
        {"no database", [] { fs::remove(kCfg + "/mc.cdb"); },
         "MONITORD_2610_104_ER Cannot open the Configuration Database. Configuration Database "
         "/var/qv/IW/cfg/mc.cdb"},
        {"shorter than its header", fixture("short"),
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"one word changed",
         [] {
             std::vector<uint8_t> b = qvtest::slurp_bytes(kCfg + "/mc.cdb");
             b[b.size() / 2] ^= 0x40;
             write_file(kCfg + "/mc.cdb", std::string(b.begin(), b.end()));
         },
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"a table past its dsect", fixture("table-past"),
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"a class id twice",
         [] {
             auto r = qvtest::run(
                 {bin("cdbfixture"), kTestDir + "/fixtures/twice.desc", kCfg + "/mc.cdb"});
             ASSERT_EQ(0, r.status) << r.err;
         },
         "MONITORD_2610_105_ER Error in the Configuration Database."},
        {"version file", [] { fs::create_directories(kCfg + "/mc.cdb_vers"); },
         "MONITORD_2610_106_ER Cannot create Configuration Database version file."},
        {"run directory", [] { write_file("/var/qv/IW/run", "a file"); },
         "MONITORD_2610_109_ER Cannot create run directory."},
        {"lock file", [] { fs::create_directories("/var/qv/IW/lck/mc/monitord"); },
         "MONITORD_2610_110_ER Cannot create lock file."},
        {"default log", [] { fs::create_directories("/var/qv/IW/log/mc/default"); },
         "MONITORD_2610_108_ER Cannot create default log file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        c.spoil();
        size_t mark = slurp(kSyslog).size();
        Daemon d("qvrmc", "");
        ASSERT_GT(d.pid(), 0) << d.start_output();
        EXPECT_TRUE(exited_with(d, 2));
        EXPECT_TRUE(qvtest::eventually([&] {
            std::string s = syslog_since(mark);
            return s.find(c.logged) != std::string::npos &&
                   s.find("0513-017 The qvrmc Subsystem ended abnormally") != std::string::npos;
        })) << syslog_since(mark);
        EXPECT_EQ(std::string::npos, syslog_since(mark).find("Internal error"));
        if (fs::is_directory(kRunDir)) {
            for (const auto& e : fs::directory_iterator(kRunDir))
                EXPECT_NE(0u, e.path().filename().string().rfind("core", 0)) << e.path();
        }
    }
}

// In a peer domain the hub serves its clients while group services are not
// there, connects once they are, joins its peer group as instance 3 with
// the group's first state value, and, its node missing from its (empty)
// peer-domain table, leaves group services and goes on alone.
TEST_F(Monitord, InAPeerDomainItJoinsItsPeerGroupOnceGroupServicesComeUp) {
    Daemon d("qvrmc", "-T viz_test",
             "MONITORD_FORCE_CLUSTER_MODE=1 NODEUTIL_STANDIN_NODE_NUMBER=1");
    ASSERT_TRUE(serving());
    EXPECT_NE(std::string::npos, status_text().find("Daemon is not connected to group services"));
    gstest::Sim sim;
    ASSERT_TRUE(sim.ok());
    ASSERT_TRUE(qvtest::eventually([&] { return !sim.log("vote token=").empty(); }));
    const auto joins = sim.log("join ");
    ASSERT_FALSE(joins.empty());
    EXPECT_NE(std::string::npos, joins[0].find("group=viz_test")) << joins[0];
    EXPECT_NE(std::string::npos, sim.log("vote token=")[0].find("vote=1 default=0 state=41"));
    ASSERT_TRUE(traced("gsi: Quit GS"));
    ASSERT_TRUE(qvtest::eventually([&] {
        for (const auto& l : sim.ctl.lines("groups"))
            if (l.rfind("viz_test ", 0) == 0) return false;
        return true;
    }));
    EXPECT_TRUE(serving());
    EXPECT_FALSE(d.ended());
}

// A program of the build run as this test's child, its output in a file,
// stopped (and reaped) with the object.
class Child {
  public:
    Child(std::vector<std::string> argv, const std::string& out) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Whether a UDP socket of this machine is bound to the port.
bool udp_bound(uint16_t port) {
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (const auto& l : qvtest::lines_of(slurp("/proc/net/udp")))
        if (l.find(hex) != std::string::npos && l.find(hex) < 20) return true;
    return false;
}

// A member of its peer group (its node in the peer-domain table) starts
// reliable messaging in single-cluster form: the library, its node number
// from the heartbeat daemon, binds the "viz" port; the hub goes on serving
// and nothing is an internal error.
TEST_F(Monitord, AMemberOfItsPeerGroupStartsReliableMessaging) {
    const servent* viz = getservbyname("viz", "udp");
    ASSERT_NE(nullptr, viz);
    const uint16_t port = ntohs(static_cast<uint16_t>(viz->s_port));
    ASSERT_FALSE(udp_bound(port));
    const std::string table = "/var/qv/IW/cfg/qvrmc.srcntbl";
    std::filesystem::create_directories("/var/qv/IW/cfg");
    uint64_t local = 0;
    ASSERT_EQ(0, cu_get_node_id_1(&local));
    {
        di_table_handle_t h = nullptr;
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const char* names[] = {"node1"};
        ASSERT_EQ(0, di_srcn_table_entry_1(h, local, 1, names, 1));
        ASSERT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
    }
    ASSERT_TRUE(std::filesystem::exists(table));
    std::ofstream("/tmp/hb.desc") << gstest::kDescription;
    std::filesystem::create_directories("/var/qv/IW/soc/qvhats");
    Child hb({bin("hbsimd"), "-m", "/tmp/hb.desc", "-n", "1", "-s",
              "/var/qv/IW/soc/qvhats/server_socket"},
             "/tmp/hbsimd.out");
    ASSERT_TRUE(qvtest::wait_text("/tmp/hbsimd.out", "hbsimd ready")) << slurp("/tmp/hbsimd.out");
    const size_t mark = slurp(kSyslog).size();
    {
        Daemon d("qvrmc", "-T viz_test",
                 "MONITORD_FORCE_CLUSTER_MODE=1 NODEUTIL_STANDIN_NODE_NUMBER=1");
        ASSERT_TRUE(serving());
        EXPECT_FALSE(udp_bound(port));
        gstest::Sim sim;
        ASSERT_TRUE(sim.ok());
        EXPECT_TRUE(traced("gsi: joined peer group as 0x00010003"));
        EXPECT_TRUE(qvtest::eventually([&] { return udp_bound(port); }));
        EXPECT_TRUE(serving());
        EXPECT_FALSE(d.ended());
    }
    EXPECT_EQ(std::string::npos, syslog_since(mark).find("Internal error")) << syslog_since(mark);
    std::filesystem::remove(table);
}
}  // namespace

// Node tables written by the node-table library take effect in the running
// hub: not a control point, its MN table is refused (5, the library's
// 2610-027); once the marker is set it is taken, renamed and shown by the
// domain status with the local node as "S S"; DD off while nodes are
// listed is busy (2, the library's 2610-025); a tuning text the hub refuses
// is the library's error 1.
TEST_F(Monitord, NodeTablesFromTheLibraryTakeEffectAndShowInTheDomainStatus) {
    std::filesystem::create_directories("/var/qv/cfg");
    std::filesystem::remove("/var/qv/cfg/qvrmc.isdd");
    std::filesystem::remove("/var/qv/cfg/qvrmc.mntbl");
    Daemon d("qvrmc", "-d dcfg=1");
    ASSERT_TRUE(serving());
    uint64_t local = 0;
    ASSERT_EQ(0, cu_get_node_id_1(&local));
    auto write_mn = [&] {
        di_table_handle_t h = nullptr;
        EXPECT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const char* n1[] = {"n1"};
        const char* n2[] = {"n2"};
        const char* n3[] = {"n3"};
        const char* a1[] = {"10.0.0.1"};
        const char* a2[] = {"10.0.0.2"};
        const char* a3[] = {"10.0.0.3"};
        EXPECT_EQ(0, di_mn_table_entry_1(h, local, "tok1", n1, 1, a1, 1));
        EXPECT_EQ(0, di_mn_table_entry_1(h, 0x2222, "tok2", n2, 1, a2, 1));
        EXPECT_EQ(0, di_mn_table_entry_1(h, 0x3333, "tok3", n3, 1, a3, 1));
        const int rc = di_refresh_table_1(h);
        di_free_table_1(h);
        return rc;
    };
    EXPECT_EQ(DI_ENOTDD, write_mn());
    EXPECT_EQ(0, di_set_dd_1());
    ASSERT_EQ(0, write_mn());
    EXPECT_TRUE(std::filesystem::exists("/var/qv/cfg/qvrmc.mntbl"));
    EXPECT_FALSE(std::filesystem::exists("/var/qv/cfg/qvrmc.mntbl." + std::to_string(getpid())));
    const std::string status = request(262, "").text;
    char line[128];
    std::snprintf(line, sizeof line, "  S S  0x%016llx  0001  n1\n",
                  static_cast<unsigned long long>(local));
    EXPECT_NE(std::string::npos, status.find("Management Domain Status: Managed Nodes\n"))
        << status;
    EXPECT_NE(std::string::npos, status.find(line)) << status;
    EXPECT_NE(std::string::npos, status.find("  O A  0x0000000000002222  0002  n2\n")) << status;
    EXPECT_NE(std::string::npos, status.find("  O A  0x0000000000003333  0003  n3\n")) << status;
    // The other three kinds.
    {
        di_table_handle_t h = nullptr;
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const char* members[] = {"n2", "n3"};
        EXPECT_EQ(0, di_ngn_table_entry_1(h, "group1", members, 2));
        EXPECT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const char* a9[] = {"10.0.0.9"};
        EXPECT_EQ(0, di_mcp_table_entry_1(h, 0x9999, "tok9", "mcp9", a9, 1));
        EXPECT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const char* sr[] = {"sr1"};
        EXPECT_EQ(0, di_srcn_table_entry_1(h, local, 1, sr, 1));
        EXPECT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
    }
    for (const char* f : {"qvrmc.ngntbl", "qvrmc.mcptbl"})
        EXPECT_TRUE(std::filesystem::exists(std::string("/var/qv/cfg/") + f)) << f;
    EXPECT_TRUE(std::filesystem::exists("/var/qv/IW/cfg/qvrmc.srcntbl"));
    EXPECT_NE(std::string::npos,
              request(262, "").text.find("Management Domain Status: Management Control Points\n"
                                         "  O A  0x0000000000009999  0001  mcp9\n"));
    // A damaged new table: refused with 4 and a 2610-218 line, the old one kept.
    {
        std::vector<uint8_t> bad = qvtest::slurp_bytes("/var/qv/cfg/qvrmc.mntbl");
        bad.back() ^= 1;
        std::ofstream("/var/qv/cfg/qvrmc.mntbl.bad", std::ios::binary)
            .write(reinterpret_cast<const char*>(bad.data()),
                   static_cast<std::streamsize>(bad.size()));
    }
    const Answer refused = request(261, "bad");
    EXPECT_NE(0, refused.rc);
    EXPECT_NE(std::string::npos, refused.text.find("4")) << refused.text;
    EXPECT_TRUE(qvtest::eventually([] {
        return slurp("/var/qv/IW/log/mc/default")
                   .find("2610-218 Internal error. Error data 3 0 /var/qv/cfg/qvrmc.mntbl.bad") !=
               std::string::npos;
    })) << slurp("/var/qv/IW/log/mc/default");
    EXPECT_NE(std::string::npos,
              request(262, "").text.find("  O A  0x0000000000002222  0002  n2\n"));
    std::filesystem::remove("/var/qv/cfg/qvrmc.mntbl.bad");
    EXPECT_EQ(DI_EDAEMONBUSY, di_unset_dd_1());
    EXPECT_EQ(0, di_tune_heartbeat_1(30, 16));
    EXPECT_EQ(DI_EINTERNAL, di_tune_heartbeat_1(70000, 16));
}

// domaintab -m: its operands become the managed-node table that the running
// hub takes (the domain status lists them); an operand it cannot read is
// refused with status 2 and the table on file stays as it was.
TEST_F(Monitord, DomaintabWritesTheManagedNodeTable) {
    std::filesystem::create_directories("/var/qv/cfg");
    std::filesystem::remove("/var/qv/cfg/qvrmc.isdd");
    std::filesystem::remove("/var/qv/cfg/qvrmc.mntbl");
    {
        Daemon d("qvrmc", "-d dcfg=1");
        ASSERT_TRUE(serving());
        ASSERT_EQ(0, di_set_dd_1());
        uint64_t local = 0;
        ASSERT_EQ(0, cu_get_node_id_1(&local));
        char id[24];
        std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(local));
        auto r = qvtest::run({bin("domaintab"), "-m", std::string(id) + ":tok1:n1:10.0.0.1",
                              "0x2222:tok2:n2:10.0.0.2"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
        const std::string status = request(262, "").text;
        EXPECT_NE(std::string::npos, status.find("  S S  " + std::string(id) + "  0001  n1\n"))
            << status;
        EXPECT_NE(std::string::npos, status.find("  O A  0x0000000000002222  0002  n2\n"))
            << status;
        const std::vector<uint8_t> taken = qvtest::slurp_bytes("/var/qv/cfg/qvrmc.mntbl");
        for (const std::vector<std::string>& bad :
             std::vector<std::vector<std::string>>{{"-m"},
                                                   {"-m", "0x3333:tok3:n3"},
                                                   {"-m", "0x3333::n3:10.0.0.3"},
                                                   {"-m", "n3:tok3:n3:10.0.0.3"},
                                                   {"-m", "0x3333:tok3:n3:"},
                                                   {"-m", "0x3333:tok3:n3:10.0.0.3", "0x4444"}}) {
            std::vector<std::string> argv = {bin("domaintab")};
            argv.insert(argv.end(), bad.begin(), bad.end());
            r = qvtest::run(argv);
            EXPECT_EQ(2, r.status) << bad.back() << r.out << r.err;
            EXPECT_NE(std::string::npos, r.err.find("usage: domaintab")) << bad.back();
        }
        EXPECT_EQ(taken, qvtest::slurp_bytes("/var/qv/cfg/qvrmc.mntbl"));
    }
    std::filesystem::remove("/var/qv/cfg/qvrmc.isdd");
    std::filesystem::remove("/var/qv/cfg/qvrmc.mntbl");
}

// A control point whose node has no "viz" service cannot reach its managed
// nodes: the error-log entry names the service and the protocol, and the
// daemon ends with status 2 like the other configurations it cannot run
// with.
TEST_F(Monitord, AManagementDomainWithoutTheVizServiceEndsWithStatusTwo) {
    std::filesystem::create_directories("/var/qv/cfg");
    ASSERT_EQ(0, di_set_dd_1());  // no daemon runs: the library makes the marker
    {
        di_table_handle_t h = nullptr;
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const char* names[] = {"n2"};
        const char* addrs[] = {"10.0.0.2"};
        ASSERT_EQ(0, di_mn_table_entry_1(h, 0x2222, "tok2", names, 1, addrs, 1));
        ASSERT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
    }
    const std::string services = "/var/qv/services.noviz";
    std::string kept;
    std::istringstream in(slurp("/etc/services"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("viz", 0) != 0) kept += line + "\n";
    write_file(services, kept);
    ASSERT_EQ(0, mount(services.c_str(), "/etc/services", nullptr, MS_BIND, nullptr));
    size_t mark = slurp(kSyslog).size();
    {
        Daemon d("qvrmc", "");
        ASSERT_GT(d.pid(), 0) << d.start_output();
        EXPECT_TRUE(exited_with(d, 2));
        EXPECT_TRUE(qvtest::eventually([&] {
            return syslog_since(mark).find(
                       "MONITORD_2610_117_ER Cannot obtain service port number.") !=
                   std::string::npos;
        })) << syslog_since(mark);
        EXPECT_EQ(std::string::npos, syslog_since(mark).find("Internal error"));
    }
    umount("/etc/services");
    std::filesystem::remove("/var/qv/cfg/qvrmc.isdd");
    std::filesystem::remove("/var/qv/cfg/qvrmc.mntbl");
}
