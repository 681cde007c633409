// The daemon's side of the shared code at its fixed paths, in the sandbox:
// the socket and run directories and the trace set-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "cas/cas_internal.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"

namespace {

int mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? static_cast<int>(st.st_mode & 07777) : -2;
}

void sh(const std::string& command) { ASSERT_EQ(0, qvtest::shell(command).status) << command; }

int message_number() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    const int n = e != nullptr ? e->cu_msg_num : -1;
    cu_rel_error_1(e);
    return n;
}

class Directories : public ::testing::Test {
  protected:
    void SetUp() override {
        umask(022);
        qvtest::empty_dir("/var/qv");
        sh("mkdir -p /var/qv/IW/soc /var/qv/IW/run /var/qv/elsewhere");
    }
};

}  // namespace

// Whatever stands at the daemon's directories, set-up leaves directories of
// the fixed modes: service 0755, client 01777 (any user binds there, only
// the owner removes), server 0755, run 0750 and the working directory.
TEST_F(Directories, AreMadeOrMendedToTheirModes) {
    const std::string svc = CAS_SERVICE_SOCKET_DIR, cli = CAS_CLIENT_SOCKET_DIR,
                      srv = CAS_SERVER_SOCKET_DIR, run = CAS_RUN_DIR;
    struct Case {
        const char* what;
        std::string before;  // shell commands
    } cases[] = {
        {"nothing there", ""},
        {"a client directory of mode 0700", "mkdir -p " + cli + " && chmod 0700 " + cli},
        {"a regular file for the client directory", "mkdir -p " + svc + " && touch " + cli},
        {"a server directory of mode 0777", "mkdir -p " + srv + " && chmod 0777 " + srv},
        {"a regular file for the server directory", "mkdir -p " + cli + " && touch " + srv},
        {"a service directory of mode 0777 with both inside",
         "mkdir -p " + cli + " " + srv + " && chmod 0777 " + svc + " && chmod 1777 " + cli},
        {"a link to another directory for the client directory",
         "mkdir -p " + svc + " && ln -s /var/qv/elsewhere " + cli},
        {"a run directory of mode 0755", "mkdir -p " + run + " && chmod 0755 " + run},
        {"a regular file for the run directory", "touch " + run},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(0, chdir("/"));
        sh("rm -rf /var/qv/IW/soc/qvcas /var/qv/IW/run/qvcas && chmod 0755 /var/qv/elsewhere");
        if (!k.before.empty()) sh(k.before);
        ASSERT_EQ(0, cas__check_socket_directories());
        EXPECT_EQ(0755, mode_of(svc));
        EXPECT_EQ(01777, mode_of(cli));
        EXPECT_EQ(0755, mode_of(srv));
        EXPECT_EQ(0755, mode_of("/var/qv/elsewhere")) << "the link's target was changed";
        ASSERT_EQ(0, cas__check_current_directory());
        EXPECT_EQ(0750, mode_of(run));
        char cwd[PATH_MAX];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        EXPECT_EQ(run, cwd);
    }
}

// Without the roots nothing is made: 105 and 2651-020.
TEST_F(Directories, MissingRootsAreReported) {
    sh("rm -rf /var/qv/IW/soc");
    EXPECT_EQ(CAS_E_DIRECTORY, cas__check_socket_directories());
    EXPECT_EQ(CAS_M_2651_020, message_number());
    EXPECT_EQ(-1, mode_of(CAS_SERVICE_SOCKET_DIR));
    sh("rm -rf /var/qv/IW/run");
    EXPECT_EQ(CAS_E_DIRECTORY, cas__check_current_directory());
    EXPECT_EQ(CAS_M_2651_020, message_number());
}

// A configured trace file that cannot be made is replaced by the default
// file, in directories of mode 0700, and record 88 names both; a usable one
// is kept.
TEST(TraceSetup, ReplacesAnUnusableFileAndSaysSo) {
    qvtest::empty_dir("/var/qv");
    sh("mkdir -p /var/qv/IW/log");
    cas_trace_settings_t s{};
    s.file = "/var/qv/no/such/dir/trace";
    s.levels = "_SEC:Info=1";
    s.enabled = 1;
    ASSERT_EQ(0, cas__setup_trace(&s));
    EXPECT_EQ(1, s.replaced);
    EXPECT_STREQ(CAS_DEFAULT_TRACE_FILE, s.used_file);
    EXPECT_EQ(0700, mode_of(CAS_TRACE_DIR));
    EXPECT_EQ(0700, mode_of(CAS_TRACE_SUBDIR));
    tr_flush_1();
    auto dump = qvtest::run({qvtest::bin("ringdump"), CAS_DEFAULT_TRACE_FILE});
    ASSERT_EQ(0, dump.status) << dump.err;
    EXPECT_NE(std::string::npos,
              dump.out.find("trace file /var/qv/no/such/dir/trace cannot be used; using " +
                            std::string(CAS_DEFAULT_TRACE_FILE)))
        << dump.out;

    cas_trace_settings_t own{};
    own.file = "/var/qv/own.trace";
    own.levels = "_SEC:Info=1";
    own.enabled = 1;
    ASSERT_EQ(0, cas__setup_trace(&own));
    EXPECT_EQ(0, own.replaced);
    EXPECT_STREQ("/var/qv/own.trace", own.used_file);
    struct stat st;
    ASSERT_EQ(0, stat("/var/qv/own.trace", &st));
    EXPECT_EQ(0600, static_cast<int>(st.st_mode & 0777)) << "made under umask 0177";
    tr_set_filename_1(nullptr);
}
