// The lifecycle in the sandbox, where the fixed "/var/qv" tree is private:
// rmstub against a fixture database, the lock file seen from another
// process, a second copy refused, a non-root caller refused, and the state
// table of rm_init, rm_quiesce and rm_term in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "cdb_fixture.h"
#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "rmi_api_state.h"

using namespace mgrlink_test;
using qvtest::bin;

namespace {

const char kCdb[] = "/var/qv/IW/cfg/mc.cdb";
const char kLock[] = "/var/qv/IW/lck/mc/RMTestRM";

bool all_users_mapped() {
    return qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

class Lifecycle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.05", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
    }
    void SetUp() override {
        ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc && "
                                   "chmod 0755 /var/qv/IW/lck/mc && rm -f /var/qv/IW/tmp.*")
                         .status);
        unlink(kLock);
        ASSERT_TRUE(write_cdb(kDescription, kCdb));
    }
};

TEST_F(Lifecycle, RmstubTakesTheLockAndASecondCopyIsRefused) {
    std::string ready = "/var/qv/IW/tmp.ready", until = "/var/qv/IW/tmp.until",
                out = "/var/qv/IW/tmp.out";
    unlink(ready.c_str());
    unlink(until.c_str());
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        execl(bin("rmstub").c_str(), "rmstub", "TestRM", "1", "--ready", ready.c_str(), "--until",
              until.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct stat st;
    ASSERT_TRUE(qvtest::eventually([&] { return stat(ready.c_str(), &st) == 0; }))
        << qvtest::slurp(out);
    EXPECT_NE(std::string::npos, qvtest::slurp(out).find("rm_init 0x0"));

    // The lock file exists (0660) and another process sees the lock.
    ASSERT_EQ(0, lstat(kLock, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    int fd = open(kLock, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 4;
    ASSERT_EQ(0, fcntl(fd, F_GETLK, &fl));
    EXPECT_EQ(F_WRLCK, fl.l_type);
    EXPECT_EQ(first, fl.l_pid);
    close(fd);

    // A second copy tries 32 times (scaled) and gives up naming the manager.
    auto second = qvtest::run({bin("rmstub"), "TestRM", "1"}, {"QV_TIME_SCALE=0.05"});
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos, second.out.find("rm_init 0x1000004")) << second.out;
    EXPECT_NE(std::string::npos,
              second.out.find("error: 2610-903 Another process has initialized the Resource "
                              "Manager Library for \nresource manager, TestRM."))
        << second.out;

    // The first quiesces and terminates cleanly.
    { std::ofstream(until) << ""; }
    int status = 0;
    ASSERT_EQ(first, waitpid(first, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::slurp(out);
    EXPECT_NE(std::string::npos, qvtest::slurp(out).find("rm_term 0x0"));

    // Once it is gone the lock is free again.
    auto third = qvtest::run({bin("rmstub"), "TestRM", "1"});
    EXPECT_EQ(0, third.status) << third.out;
}

TEST_F(Lifecycle, NonRootCallerIsRefusedWithoutTouchingAFile) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to change user";
    auto r = qvtest::run({bin("rmstub"), "TestRM", "1", "--as-user", "65534"});
    EXPECT_NE(std::string::npos, r.out.find("rm_init 0x1000003")) << r.out;
    struct stat st;
    EXPECT_NE(0, lstat(kLock, &st));
}

TEST_F(Lifecycle, LockFileIsNeverFollowedAndItsDirectoryMustBeRoots) {
    ASSERT_EQ(0, symlink("/var/qv/IW/elsewhere", kLock));
    auto r = qvtest::run({bin("rmstub"), "TestRM", "1"});
    EXPECT_NE(std::string::npos, r.out.find("rm_init 0x1000012")) << r.out;
    struct stat st;
    EXPECT_NE(0, lstat("/var/qv/IW/elsewhere", &st));
    unlink(kLock);

    chmod("/var/qv/IW/lck/mc", 0777);
    r = qvtest::run({bin("rmstub"), "TestRM", "1"});
    EXPECT_NE(std::string::npos, r.out.find("rm_init 0x1000012")) << r.out;
    chmod("/var/qv/IW/lck/mc", 0755);
}

// A FIFO at the lock's name is no lock: refused at once, whether something
// holds it open for reading (the library took it as its lock) or nothing
// does (rm_init waited in open for a reader, for ever).
TEST_F(Lifecycle, ALockThatIsNotAPlainFileIsRefusedAtOnce) {
    for (bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader holds it" : "no reader");
        ASSERT_EQ(0, mkfifo(kLock, 0660));
        int rfd = reader ? open(kLock, O_RDONLY | O_NONBLOCK) : -1;
        auto r =
            qvtest::run({bin("rmstub"), "TestRM", "1"}, {}, {.deadline = std::chrono::seconds(20)});
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(std::string::npos, r.out.find("rm_init 0x1000012")) << r.out;
        if (rfd >= 0) close(rfd);
        unlink(kLock);
    }
}

TEST_F(Lifecycle, StateTable) {
    rm_RMCP_methods_t methods;
    ASSERT_EQ(0, rm_get_default_RMCP_methods(&methods));
    rm_lib_token_t token = nullptr;
    int handle = 0;

    // Nothing initialised.
    EXPECT_EQ(0x1000002, rm_quiesce(nullptr));
    EXPECT_EQ(0x1000002, rm_term(nullptr));
    // Bad arguments change nothing.
    EXPECT_EQ(0x100000d, rm_init(nullptr, 1, &handle, &methods, &token));
    EXPECT_EQ(0x100000b, rm_init("TestRM", 1, &handle, nullptr, &token));
    EXPECT_EQ(0x100000b, rm_init("TestRM", 1, &handle, &methods, nullptr));
    EXPECT_EQ(0x100000d, rm_init("NoSuchRM", 1, &handle, &methods, &token));
    EXPECT_EQ(0x100000a, rm_init("TestRM", 7, &handle, &methods, &token));
    EXPECT_EQ(0, rmi_api_state());

    // Running; tables handed over are copied.
    ASSERT_EQ(0, rm_init("TestRM", 1, &handle, &methods, &token));
    methods.DispatchRequests = nullptr;
    EXPECT_EQ(1, rmi_api_state());
    rmi_rmcp* rmcp = rmi_api_rmcp();
    ASSERT_NE(nullptr, rmcp);
    EXPECT_EQ(&handle, rmcp->base.rm_handle);
    EXPECT_EQ(2u, rmcp->rccp_count);
    EXPECT_NE(nullptr, rmcp->methods.DispatchRequests);
    cu_error_t* err = nullptr;
    ASSERT_EQ(0, cu_get_error_1(&err));
    EXPECT_EQ(0, err->cu_error_id);
    cu_rel_error_1(err);

    // A second rm_init in the same process.
    rm_lib_token_t other = nullptr;
    EXPECT_EQ(0x1000001, rm_init("TestRM", 1, &handle, &methods, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(rmcp, rmi_api_rmcp());

    // The RMCP library routines.
    rm_RMCP_methods_t m;
    ASSERT_EQ(0, rm_get_default_RMCP_methods(&m));
    viz_resource_class_id_t cid = 0;
    EXPECT_EQ(0, m.GetResourceClassId(token, "IBM.Beta", &cid));
    EXPECT_EQ(5, cid);
    EXPECT_EQ(0x10009, m.GetResourceClassId(token, "ibm.beta", &cid));
    char name[10];
    EXPECT_EQ(0x1000009, m.GetResourceClassName(token, 2, name, 9));
    EXPECT_EQ(0, m.GetResourceClassName(token, 2, name, 10));
    EXPECT_STREQ("IBM.Alpha", name);
    EXPECT_EQ(0x10007, m.GetResourceClassName(token, 3, name, 10));
    EXPECT_EQ(0x10007, m.GetResourceClassName(token, 6, name, 10));
    EXPECT_EQ(0x100000b, m.DispatchRequests(token, static_cast<rm_dispatch_opts_t>(2)));
    EXPECT_EQ(0x100000c,
              m.GetResourceClassId(reinterpret_cast<rm_lib_token_t>(&handle), "x", &cid));
    int32_t fd = 7;
    EXPECT_EQ(0x10000, m.GetDescriptor(token, &fd));
    EXPECT_EQ(0x1000006, m.FreeDescriptor(token, 3));

    // rm_term before the quiesce has completed.
    EXPECT_EQ(0x1000006, rm_term(token));
    EXPECT_EQ(1, rmi_api_state());
    // Quiesce: the scheduler ends on its own; a dispatching thread that comes
    // afterwards leaves at once and, being the last, completes the quiesce.
    EXPECT_EQ(0, rm_quiesce(token));
    EXPECT_EQ(0, rm_quiesce(token));
    EXPECT_TRUE(qvtest::eventually(
        [&] { return m.DispatchRequests(token, RM_DISPATCH_ASSIGN_THREAD) == 0x1000005; }));
    EXPECT_EQ(3, rmi_api_state());
    EXPECT_EQ(0x1000005, rm_quiesce(token));
    EXPECT_EQ(0, rm_term(token));
    EXPECT_EQ(0, rmi_api_state());
    EXPECT_EQ(nullptr, rmi_api_rmcp());
    EXPECT_EQ(0x1000002, rm_term(token));
    // The old token names nothing any more.
    EXPECT_EQ(0x100000c, m.GetResourceClassId(token, "IBM.Beta", &cid));

    // A later rm_init starts again; the lock was released and can be taken.
    // rm_term completes without any dispatching thread.
    ASSERT_EQ(0, rm_init("TestRM", 2, &handle, &methods, &token));
    EXPECT_EQ(0, rm_quiesce(token));
    EXPECT_TRUE(qvtest::eventually([&] { return rm_term(token) != 0x1000006; }));
    EXPECT_EQ(0, rmi_api_state());
}

}  // namespace
