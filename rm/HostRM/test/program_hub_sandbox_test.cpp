// Zyb.Program through the real hub: sysinfod started by the hub from its
// definition file, programs defined by a client session and monitored as a
// condition monitors them (an event registration by selection on
// Processes), over `sleep` processes of root and of qvtest1 and qvtest2
// made by the test in the sandbox's PID namespace.
#include <linux/prctl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "host_node.h"
#include "nodeutil/cu_ext.h"
#include "program_client.h"
#include "sandbox_support.h"

namespace {

using hostnode::program;
using programclient::Monitor;
using programclient::Pids;
using programclient::Processes;
using programclient::Text;
using programclient::ThreadError;

uid_t Uid(const char* user) {
    struct passwd* p = getpwnam(user);
    return p != nullptr ? p->pw_uid : uid_t(-1);
}

// A `sleep` of `user` (root when empty) with its arguments.  Everything the
// child needs is made before the fork (the test has threads).
pid_t Sleeper(const std::string& user, const std::string& args = "600") {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!user.empty()) {
        struct passwd* p = getpwnam(user.c_str());
        if (p == nullptr) return -1;
        uid = p->pw_uid;
        gid = p->pw_gid;
    }
    const std::string command = "exec sleep " + args;
    const pid_t pid = fork();
    if (pid == 0) {
        if (!user.empty() && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(127);
        execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// A process that names itself `first` (PR_SET_NAME) and then takes, for
// each byte written to *control, the name `a` ('a') or `b` (any other), or
// for 'x' execs `then` (a shell command).
pid_t Renamer(const char* first, const char* a, const char* b, const char* then, int* control) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[1]);
        prctl(PR_SET_NAME, first);
        char c;
        while (read(fds[0], &c, 1) == 1) {
            if (c == 'x') execl("/bin/sh", "sh", "-c", then, nullptr);
            prctl(PR_SET_NAME, c == 'a' ? a : b);
        }
        _exit(0);
    }
    close(fds[0]);
    *control = fds[1];
    return pid;
}

// A process of `user` named `name` whose argument area (prctl
// PR_SET_MM_MAP, which needs no privilege) is `size` bytes of `fill`
// beginning with `text` and ended by a NUL: an untouched area of NUL bytes costs it no memory
// however large.  -1 when the kernel refuses the area (then *why says so).
pid_t ArgArea(const char* user, const char* name, size_t size, char fill, const std::string& text,
              std::string* why) {
    struct passwd* pw = getpwnam(user);
    if (pw == nullptr) return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Fields 26 to 51 of the stat line give the areas the map must keep
    // (start_code, end_code, start_stack; 45 on start_data to env_end); the
    // child is a copy of this process, so they hold for it.
    std::istringstream in(
        qvtest::slurp("/proc/self/stat").substr(qvtest::slurp("/proc/self/stat").rfind(')') + 2));
    std::vector<unsigned long> f(3, 0);
    for (std::string word; in >> word;) f.push_back(std::strtoul(word.c_str(), nullptr, 10));
    if (f.size() < 52) return -1;
    prctl_mm_map map{};
    map.start_code = f[26];
    map.end_code = f[27];
    map.start_stack = f[28];
    map.start_data = f[45];
    map.end_data = f[46];
    map.start_brk = f[47];
    map.env_start = f[50];
    map.env_end = f[51];
    map.exe_fd = uint32_t(-1);
    void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return -1;
    map.arg_start = reinterpret_cast<uintptr_t>(area);
    map.arg_end = map.arg_start + size;
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        map.brk = uintptr_t(syscall(SYS_brk, 0));
        char ok = 'n';
        if (setgid(gid) == 0 && setuid(uid) == 0 &&
            prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) == 0) {
            // The kernel shows an area not ended by a NUL as one page at most.
            if (fill != '\0') std::memset(area, fill, size - 1);
            std::memcpy(area, text.data(), text.size());
            prctl(PR_SET_NAME, name);
            ok = 'y';
        }
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    munmap(area, size);
    close(ready[1]);
    char ok = 'n';
    const bool told = pid > 0 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (told && ok == 'y') return pid;
    *why = "the kernel refuses an argument area of the process's own";
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// sysinfod's process id as the controller lists it, -1 when not active.
pid_t ManagerPid() {
    std::istringstream in(program("subsysls", {"-s", "sysinfod"}).out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() >= 3 && w[0] == "sysinfod" && w.back() == "active")
            return pid_t(std::atol(w[w.size() - 2].c_str()));
    }
    return -1;
}

// A process's high-water mark of resident memory, kB.
long PeakKb(pid_t pid) {
    const std::string s = qvtest::slurp("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6);
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

class ProgramHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Scans and checks every second.
        setenv("QV_TIME_SCALE", "0.1", 1);
        ASSERT_EQ("", hostnode::prepare(master_, "0.1"));
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        hostnode::fresh();
        hub_ = std::make_unique<Daemon>("qvrmc", "", hostnode::hubEnvironment("0.1"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.Program"}).status == 0;
        }));
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h_))
            << ThreadError();
    }
    void TearDown() override {
        for (pid_t p : children_) End(p);
        mc_end_session_1(h_);
        if (hub_) {
            hub_.reset();
            EXPECT_TRUE(stopped("qvrmc"));
            EXPECT_TRUE(hostnode::inoperative("sysinfod"));
        }
        // A test that stopped the hub itself is checked as well.
        EXPECT_EQ("", qvtest::sanitizer_report(hostnode::kOut));
    }

    // A define's error number and message (0 and "" when it succeeded).
    std::pair<uint32_t, std::string> define(std::vector<mc_attribute_t> attrs) {
        mc_define_rsrc_rsp_t* r = nullptr;
        if (mc_define_resource_bp_1(h_, &r, "Zyb.Program", attrs.data(), uint32_t(attrs.size()),
                                    nullptr) != 0 ||
            r == nullptr)
            return {~0u, ThreadError()};
        std::pair<uint32_t, std::string> out{
            r->mc_error.mc_errnum, r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : ""};
        mc_free_response_1(r);
        return out;
    }
    void program_(const std::string& name, const std::string& prog, const char* filter) {
        std::vector<mc_attribute_t> a{Text("Name", name.c_str()),
                                      Text("ProgramName", prog.c_str())};
        if (filter != nullptr) a.push_back(Text("Filter", filter));
        const auto [error, message] = define(a);
        ASSERT_EQ(0u, error) << message;
    }
    static std::string list(const std::string& selection) {
        const qvtest::RunResult r = program("reslister", {"-s", selection});
        return r.out + r.err;
    }
    pid_t child(pid_t p) {
        children_.push_back(p);
        return p;
    }
    // The pid's command name as the kernel has it, once it is `name`.
    static bool named(pid_t pid, const std::string& name) {
        return qvtest::eventually(
            [&] { return qvtest::slurp("/proc/" + std::to_string(pid) + "/comm") == name + "\n"; });
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
    mc_sess_hndl_t h_{};
    std::vector<pid_t> children_;
};

Pids Sorted(Pids v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- definition ------------------------------------------------------------------

TEST_F(ProgramHub, DefineErrorsStoreNothing) {
    uint64_t node = 0;
    ASSERT_EQ(0, cu_get_node_id_1(&node));
    qv_uint64_t other[1] = {node + 1}, two[2] = {node, node};
    auto nodes = [](qv_uint64_t* ids, uint32_t n) {
        static std::vector<std::vector<unsigned char>> keep;
        keep.emplace_back(offsetof(qv_array_t, elements) + 8 * n);
        auto* a = reinterpret_cast<qv_array_t*>(keep.back().data());
        a->element_count = n;
        for (uint32_t i = 0; i < n; ++i) a->elements[i].val_uint64 = ids[i];
        mc_attribute_t at{};
        at.mc_at_name = const_cast<char*>("NodeIDs");
        at.mc_at_dtype = QV_UINT64_ARRAY;
        at.mc_at_value.ptr_array = a;
        return at;
    };
    mc_attribute_t origin{};
    origin.mc_at_name = const_cast<char*>("Origin");
    origin.mc_at_dtype = QV_UINT32;
    origin.mc_at_value.val_uint32 = 1;
    mc_attribute_t variety = origin;
    variety.mc_at_name = const_cast<char*>("Variety");
    const mc_attribute_t name = Text("Name", "p"), prog = Text("ProgramName", "sleep");
    struct Case {
        const char* what;
        std::vector<mc_attribute_t> attrs;
        const char* message;
    } cases[] = {
        {"Origin given", {name, prog, origin}, "2634-002 Attribute \"Origin\""},
        {"Variety given", {name, prog, variety}, "2634-002 Attribute \"Variety\""},
        {"no ProgramName", {name}, "2634-013 Attribute \"ProgramName\""},
        {"another node", {name, prog, nodes(other, 1)}, "2610-815"},
        {"two node ids", {name, prog, nodes(two, 2)}, "2610-815"},
        // The client library refuses a name given twice before the hub.
        {"an attribute twice", {name, prog, prog}, "duplicate attribute name"},
        {"a filter syntax error", {name, prog, Text("Filter", "user ==")}, "2641-002 Syntax error"},
        {"an unknown filter variable",
         {name, prog, Text("Filter", "group == 'x'")},
         "2641-003 The name \"group\""},
    };
    for (const Case& c : cases) {
        const auto [error, message] = define(c.attrs);
        EXPECT_NE(0u, error) << c.what;
        EXPECT_NE(std::string::npos, message.find(c.message)) << c.what << ": " << message;
    }
    EXPECT_NE(std::string::npos, list("Zyb.Program::::Name").find("2612-023 No resources found"));
    // Every attribute is read-only.
    program_("sleepers", "sleep", nullptr);
    const qvtest::RunResult set =
        program("reschanger", {"-s", "Zyb.Program::Name=='sleepers'::ProgramName::cat"});
    EXPECT_NE(std::string::npos, (set.out + set.err).find("read-only")) << set.out << set.err;
    EXPECT_EQ("sleep::1::{" + std::to_string(node) + "}\n",
              list("Zyb.Program::::ProgramName::Origin::NodeIDs"));
}

// ---- the processes of a program ------------------------------------------------------

TEST_F(ProgramHub, FilteredProgramListsItsUsersProcessesAndTheirEnds) {
    ASSERT_NE(uid_t(-1), Uid("qvtest1"));
    program_("sleepers", "sleep", "user == 'qvtest1'");
    Pids mine{child(Sleeper("qvtest1")), child(Sleeper("qvtest1")), child(Sleeper("qvtest1"))};
    const pid_t roots = child(Sleeper(""));  // root's: not listed
    for (pid_t p : mine) ASSERT_TRUE(named(pid_t(p), "sleep"));
    Monitor m("Name == 'sleepers'");
    ASSERT_EQ(0u, m.error());
    Processes first;
    ASSERT_TRUE(m.wait(
        0, [](const Processes& p) { return p.cur >= 0; }, &first))
        << m.text();
    EXPECT_EQ(Sorted(mine), first.current) << m.text();
    EXPECT_EQ(3, first.cur);
    EXPECT_EQ(0, first.prev);
    EXPECT_TRUE(first.change.empty());
    // One ends: within 20 s the change of that pid alone.
    size_t seen = m.values().size();
    End(pid_t(mine[1]));
    Processes gone;
    ASSERT_TRUE(m.wait(
        seen, [](const Processes& p) { return p.cur == 2; }, &gone, std::chrono::seconds(20)))
        << m.text();
    EXPECT_EQ(Pids{mine[1]}, gone.change);
    EXPECT_EQ(3, gone.prev);
    // A zombie (its parent does not reap it) counts as ended.
    seen = m.values().size();
    kill(pid_t(mine[0]), SIGKILL);
    ASSERT_TRUE(qvtest::eventually([&] {
        return qvtest::slurp("/proc/" + std::to_string(mine[0]) + "/stat").find(") Z ") !=
               std::string::npos;
    }));
    Processes zombie;
    ASSERT_TRUE(m.wait(
        seen, [](const Processes& p) { return p.cur == 1; }, &zombie))
        << m.text();
    EXPECT_EQ(Pids{mine[0]}, zombie.change);
    EXPECT_EQ(Pids{mine[2]}, zombie.current);
    // Three that one scan finds come as one report.
    seen = m.values().size();
    Pids more{child(Sleeper("qvtest1")), child(Sleeper("qvtest1")), child(Sleeper("qvtest1"))};
    Processes added;
    ASSERT_TRUE(m.wait(
        seen, [](const Processes& p) { return p.cur == 4; }, &added))
        << m.text();
    EXPECT_EQ(Sorted(more), added.change) << m.text();
    EXPECT_EQ(1, added.prev);
    // Root's, which the filter never took, ends unwatched: a later scan
    // drops its record, and keeps the four of the listed pids.
    End(roots);
    const std::string kept = "scan: 4 process records kept";
    EXPECT_TRUE(qvtest::eventually([&] {
        const std::string t = hostnode::managerTrace();
        const size_t at = t.rfind("scan: ");
        return at != std::string::npos && t.compare(at, kept.size(), kept) == 0;
    })) << hostnode::managerTrace();
}

// New processes that one scan finds between processes of other names of the
// same initial ("sx" beside "sleep") still come as one report: offering the
// program a process it does not list is no change to send the pending ones
// for.
TEST_F(ProgramHub, OneScanReportsItsAdditionsOnceAmongOtherNamesOfTheirInitial) {
    program_("sleeps", "sleep", nullptr);
    Monitor m("Name == 'sleeps'");
    ASSERT_EQ(0u, m.error());
    ASSERT_TRUE(m.wait(
        0, [](const Processes& p) { return p.cur >= 0; }, nullptr))
        << m.text();
    const size_t seen = m.values().size();
    // In pid order: sleep, sx, sleep, sx, ... (the scan reads /proc in that
    // order).
    Pids sleeps;
    std::vector<int> controls;
    for (int i = 0; i < 5; ++i) {
        sleeps.push_back(child(Sleeper("")));
        if (i == 4) break;
        int control = -1;
        child(Renamer("sx", "sx", "sx", "", &control));
        controls.push_back(control);
    }
    Processes all;
    ASSERT_TRUE(m.wait(
        seen, [](const Processes& p) { return p.cur == 5; }, &all))
        << m.text();
    EXPECT_EQ(Sorted(sleeps), all.current) << m.text();
    // One scan's report, two at most when a scan came while they started.
    const std::vector<Processes> v = m.values();
    size_t reports = 0;
    for (size_t i = seen; i < v.size() && v[i].cur <= 5; ++i) ++reports;
    EXPECT_LE(reports, 2u) << m.text();
    for (int c : controls) close(c);
}

// A client that registers by the resource's handle, as a watch of one
// resource does: evaluated at once it hears the value as monitoring starts
// (false, flagged so), and either way the scan's report of a second process.
TEST_F(ProgramHub, RegisteredByHandleHearsTheStartAndTheScan) {
    struct Case {
        const char* prog;
        mc_reg_opts_t options;
    } cases[] = {{"napnow", MC_REG_OPTS_IMMED_EVAL}, {"naplater", MC_REG_OPTS_NONE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prog);
        program_(c.prog, c.prog, nullptr);
        int ctl[2] = {-1, -1};
        const pid_t one = child(Renamer(c.prog, c.prog, c.prog, "", &ctl[0]));
        ASSERT_TRUE(named(one, c.prog));
        const std::string begun = "monitoring of \"" + std::string(c.prog) + "\" begins";
        Monitor m("Name == '" + std::string(c.prog) + "'",
                  Monitor::ByHandle{c.options, "Processes.CurPidCount > 1"});
        ASSERT_EQ(0u, m.error());
        ASSERT_TRUE(qvtest::eventually([&] {
            return hostnode::managerTrace().find(begun) != std::string::npos;
        })) << hostnode::managerTrace();
        if (c.options == MC_REG_OPTS_IMMED_EVAL) {
            Processes first;
            ASSERT_TRUE(m.wait(
                0, [](const Processes&) { return true; }, &first))
                << m.text();
            EXPECT_EQ(uint32_t(MC_EVENT_IMMED_EVAL | MC_EVENT_EXPR_FALSE), first.flags) << m.text();
            EXPECT_EQ(Pids{one}, first.current);
            EXPECT_EQ(1, first.cur);
            EXPECT_EQ(0, first.prev);
            EXPECT_TRUE(first.change.empty());
        }
        const size_t seen = m.values().size();
        const pid_t two = child(Renamer(c.prog, c.prog, c.prog, "", &ctl[1]));
        Processes second;
        ASSERT_TRUE(m.wait(
            seen, [](const Processes& p) { return p.cur == 2; }, &second))
            << m.text();
        EXPECT_EQ(0u, second.flags) << m.text();
        EXPECT_EQ(Sorted({one, two}), second.current);
        EXPECT_EQ(Pids{two}, second.change);
        EXPECT_EQ(1, second.prev);
        // Nothing came between the start and the second process.
        EXPECT_EQ(seen + 1, m.values().size()) << m.text();
        for (int fd : ctl) close(fd);
    }
}

// A process may make its argument text any size at no cost of its own: a
// filter on `args` reads no text beyond 8 MiB or a million strings (a text
// of 4 Mi empty strings took 64 MiB more here, one of 200 MiB was read
// again at every scan), and tells so once; the other processes of the
// name are matched as before.
TEST_F(ProgramHub, AnArgumentTextBeyondItsBoundsIsLeftOut) {
    program_("argsy", "bigargs", "args |< {'keep'}");
    Monitor m("Name == 'argsy'");
    ASSERT_EQ(0u, m.error());
    struct Area {
        const char* what;
        size_t size;
        char fill;
    };
    const Area areas[] = {
        {"12 MiB of text", size_t(12) << 20, 'a'},
        {"4 Mi empty strings", size_t(4) << 20, '\0'},
        {"200 MiB of empty strings", size_t(200) << 20, '\0'},
    };
    std::string why;
    const pid_t keeper = child(ArgArea("qvtest1", "bigargs", 16, '\0', "keep", &why));
    if (keeper < 0) GTEST_SKIP() << why;
    ASSERT_TRUE(m.wait(
        0, [&](const Processes& v) { return v.current == Pids{keeper}; }, nullptr))
        << m.text();
    const pid_t manager = ManagerPid();
    ASSERT_GT(manager, 0) << program("subsysls", {"-s", "sysinfod"}).out;
    [[maybe_unused]] const long peakBefore = PeakKb(manager);
    std::vector<pid_t> large;
    for (const Area& a : areas) {
        large.push_back(child(ArgArea("qvtest1", "bigargs", a.size, a.fill, "keep", &why)));
        ASSERT_GT(large.back(), 0) << a.what << ": " << why;
    }
    ASSERT_TRUE(m.wait(
        0, [&](const Processes& v) { return v.current == Pids{keeper}; }, nullptr))
        << m.text();
    // Three more scans read none of them again.
    auto count = [](const std::string& text) {
        const std::string t = hostnode::managerTrace();
        size_t n = 0;
        for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) ++n;
        return n;
    };
    const size_t scans = count("ProgramCheckNewProc runs");
    ASSERT_TRUE(qvtest::eventually([&] { return count("ProgramCheckNewProc runs") >= scans + 3; }));
    for (size_t i = 0; i < large.size(); ++i)
        EXPECT_EQ(1u, count("arguments of pid " + std::to_string(large[i]) + " beyond"))
            << areas[i].what;
        // At most the largest text taken, twice (the read and its buffer), and
        // room for the allocator (it took 300 MiB and more).  A sanitizer's
        // allocator holds freed memory back for a while: no figure there.
#ifndef QV_SANITIZER_BUILD
    EXPECT_LT(PeakKb(manager) - peakBefore, 64 * 1024) << peakBefore;
#endif
    EXPECT_EQ(0u, count("arguments of pid " + std::to_string(keeper) + " beyond"));
}

TEST_F(ProgramHub, ExecRenameArgsAndTwoFilters) {
    program_("sleeps", "sleep", nullptr);
    program_("long", "sleep", "args |< {'601'} && ruser == 'qvtest2'");
    Monitor all("Name == 'sleeps'");
    Monitor longer("Name == 'long'");
    ASSERT_EQ(0u, all.error());
    ASSERT_EQ(0u, longer.error());
    ASSERT_TRUE(all.wait(
        0, [](const Processes& p) { return p.cur == 0; }, nullptr))
        << all.text();
    // A process that execs into sleep is added at the next scan, one that
    // execs away from it is removed.
    int intoCtl = -1, awayCtl = -1, renameCtl = -1;
    const pid_t into = child(Renamer("waiter", "waiter", "waiter", "exec sleep 600", &intoCtl));
    const pid_t away =
        child(Renamer("sleep", "sleep", "sleep", "exec tail -f /dev/null", &awayCtl));
    const pid_t renamed = child(Renamer("napper", "sleep", "napper", "", &renameCtl));
    const pid_t other = child(Sleeper("qvtest2", "601"));
    auto has = [](const Pids& v, pid_t p) {
        return std::count(v.begin(), v.end(), int64_t(p)) == 1;
    };
    ASSERT_TRUE(all.wait(
        0,
        [&](const Processes& v) {
            return has(v.current, away) && has(v.current, other) && !has(v.current, into) &&
                   !has(v.current, renamed);
        },
        nullptr))
        << all.text();
    // Only the one of qvtest2 with "601" among its arguments is long's.
    ASSERT_TRUE(longer.wait(
        0, [&](const Processes& v) { return v.current == Pids{other}; }, nullptr))
        << longer.text();
    size_t seen = all.values().size();
    ASSERT_EQ(1, write(intoCtl, "x", 1));
    ASSERT_EQ(1, write(awayCtl, "x", 1));
    ASSERT_TRUE(all.wait(
        seen, [&](const Processes& v) { return has(v.current, into) && !has(v.current, away); },
        nullptr))
        << all.text();
    // PR_SET_NAME follows the same rule: renamed into the name it is added,
    // away from it removed.
    seen = all.values().size();
    ASSERT_EQ(1, write(renameCtl, "a", 1));
    ASSERT_TRUE(all.wait(
        seen, [&](const Processes& v) { return has(v.current, renamed) && has(v.change, renamed); },
        nullptr))
        << all.text();
    seen = all.values().size();
    ASSERT_EQ(1, write(renameCtl, "b", 1));
    ASSERT_TRUE(all.wait(
        seen,
        [&](const Processes& v) { return !has(v.current, renamed) && has(v.change, renamed); },
        nullptr))
        << all.text();
    // Both programs' starts left one scan timer: at most one scan a second
    // (0.1 of 10 s) over three seconds.
    auto runs = [] {
        const std::string t = hostnode::managerTrace();
        size_t n = 0;
        for (size_t at = t.find("ProgramCheckNewProc runs"); at != std::string::npos;
             at = t.find("ProgramCheckNewProc runs", at + 1))
            ++n;
        return n;
    };
    const size_t before = runs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LE(runs() - before, 4u);
    // A removal and an addition found by one scan come as two reports, each
    // of one kind, the counts following.
    int ctl2 = -1;
    const pid_t late = child(Renamer("napper", "sleep", "napper", "", &ctl2));
    seen = all.values().size();
    const int32_t cur = all.values().back().cur;
    ASSERT_EQ(1, write(renameCtl, "a", 1));
    ASSERT_TRUE(all.wait(
        seen, [&](const Processes& v) { return has(v.current, renamed); }, nullptr));
    seen = all.values().size();
    ASSERT_EQ(1, write(renameCtl, "b", 1));
    ASSERT_EQ(1, write(ctl2, "a", 1));
    ASSERT_TRUE(all.wait(
        seen, [&](const Processes& v) { return has(v.current, late) && !has(v.current, renamed); },
        nullptr))
        << all.text();
    const std::vector<Processes> values = all.values();
    const std::vector<Processes> after(values.begin() + long(seen), values.end());
    ASSERT_EQ(2u, after.size()) << all.text();
    for (const Processes& v : after) EXPECT_EQ(1u, v.change.size()) << all.text();
    EXPECT_EQ(cur + 1, after[0].prev) << all.text();
    EXPECT_EQ(after[0].cur, after[1].prev) << all.text();
    EXPECT_EQ(cur + 1, after[1].cur) << all.text();
    close(ctl2);
    // Throughout, long listed the one process its filter takes.
    for (const Processes& v : longer.values())
        EXPECT_TRUE(v.current.empty() || v.current == Pids{other}) << longer.text();
    for (int fd : {intoCtl, awayCtl, renameCtl}) close(fd);
}

// ---- implicit programs -----------------------------------------------------------

TEST_F(ProgramHub, MatchSetsOfOneProgramShareAnImplicitResource) {
    const pid_t s = child(Sleeper(""));
    ASSERT_TRUE(named(s, "sleep"));
    auto a = std::make_unique<Monitor>("ProgramName == 'sleep'");
    auto b = std::make_unique<Monitor>("ProgramName == 'sleep'");
    ASSERT_EQ(0u, a->error());
    ASSERT_EQ(0u, b->error());
    EXPECT_EQ("ProgramName == 'sleep'::0::sleep\n",
              list("Zyb.Program::::Name::Origin::ProgramName"));
    ASSERT_TRUE(a->wait(
        0, [&](const Processes& p) { return p.current == Pids{s}; }, nullptr))
        << a->text();
    // Both match sets count on the one resource.
    EXPECT_NE(std::string::npos,
              hostnode::managerTrace().find("served by \"sleep\", reference count 2"))
        << hostnode::managerTrace();
    // A client cannot undefine it.
    const qvtest::RunResult un = program("resremover", {"-s", "Zyb.Program::Origin==0"});
    EXPECT_NE(std::string::npos, (un.out + un.err).find("2610-813")) << un.out << un.err;
    a->stop();
    a.reset();
    EXPECT_EQ("ProgramName == 'sleep'\n", list("Zyb.Program::::Name"));
    b->stop();
    b.reset();
    EXPECT_TRUE(qvtest::eventually([] {
        return list("Zyb.Program::::Name").find("2612-023") != std::string::npos;
    })) << list("Zyb.Program::::Name")
        << hostnode::managerTrace();
    // With a filter the resource has it (a filter of the expression
    // language: a bare word would not compile); a selection with "||", or
    // one naming Name, is the framework's (no resource made).
    Monitor f("ProgramName == 'x' && Filter == \"exec == 1\"");
    EXPECT_EQ(0u, f.error());
    EXPECT_EQ("ProgramName == 'x' && Filter == 'exec == 1'::exec == 1\n",
              list("Zyb.Program::::Name::Filter"))
        << hostnode::managerTrace();
    Monitor either("ProgramName == 'x' || ProgramName == 'y'");
    Monitor byName("Name == 'x'");
    EXPECT_EQ("ProgramName == 'x' && Filter == 'exec == 1'::exec == 1\n",
              list("Zyb.Program::::Name::Filter"));
    // A program name holding quotes (any client that may monitor picks it)
    // is quoted in the Name as the language reads it, so the Name is not
    // that of the program "x" under the filter above.
    Monitor quoted("ProgramName == \"x' && Filter == 'exec == 1\"");
    EXPECT_EQ(0u, quoted.error());
    EXPECT_EQ("ProgramName == 'x\\' && Filter == \\'exec == 1'::x' && Filter == 'exec == 1\n",
              list("Zyb.Program::ProgramName!='x'::Name::ProgramName"))
        << hostnode::managerTrace();
}

// An implicit resource that no match set takes up again after a restart of
// the hub is removed once the hub's recovery is complete.
TEST_F(ProgramHub, AnUnusedImplicitResourceGoesAfterAHubRestart) {
    program_("kept", "cat", nullptr);
    {
        Monitor m("ProgramName == 'sleep'");
        ASSERT_EQ(0u, m.error());
        ASSERT_TRUE(qvtest::eventually(
            [] { return list("Zyb.Program::Origin==0::Name") == "ProgramName == 'sleep'\n"; }));
        hub_.reset();
        ASSERT_TRUE(stopped("qvrmc"));
        ASSERT_TRUE(hostnode::inoperative("sysinfod"));
    }
    hub_ = std::make_unique<Daemon>("qvrmc", "", hostnode::hubEnvironment("0.1"));
    ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
    mc_end_session_1(h_);
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    ASSERT_TRUE(qvtest::eventually(
        [&] { return mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h_) == 0; }));
    // The explicit program stays.
    EXPECT_TRUE(qvtest::eventually([] { return list("Zyb.Program::::Name") == "kept\n"; }))
        << list("Zyb.Program::::Name") << hostnode::managerTrace();
}

// ---- pid reuse -------------------------------------------------------------------

TEST_F(ProgramHub, APidReusedWithinOneSecondIsAnEndAndAStart) {
    program_("sleepers", "sleep", "user == 'qvtest1'");
    const pid_t first = Sleeper("qvtest1");
    ASSERT_TRUE(named(first, "sleep"));
    Monitor m("Name == 'sleepers'");
    ASSERT_TRUE(m.wait(
        0, [&](const Processes& p) { return p.current == Pids{first}; }, nullptr))
        << m.text();
    const size_t seen = m.values().size();
    End(first);
    // The next process of the namespace gets the same pid.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (first - 1);
    const pid_t second = child(Sleeper("qvtest1"));
    ASSERT_EQ(first, second) << "the sandbox gave another pid";
    ASSERT_TRUE(named(second, "sleep"));
    bool ended = false;
    ASSERT_TRUE(m.wait(
        seen,
        [&](const Processes& p) {
            if (p.cur == 0 && p.change == Pids{first}) ended = true;
            return ended && p.cur == 1 && p.change == Pids{second};
        },
        nullptr))
        << m.text();
    // The manager stops while Processes is monitored: once the class has
    // removed its timers, no scan or check runs.
    hub_.reset();
    ASSERT_TRUE(stopped("qvrmc"));
    ASSERT_TRUE(hostnode::inoperative("sysinfod"));
    const std::string trace = hostnode::managerTrace();
    const size_t removed = trace.find("the scan timers are removed");
    ASSERT_NE(std::string::npos, removed) << trace;
    EXPECT_EQ(std::string::npos, trace.find("ProgramCheckNewProc runs", removed));
    EXPECT_EQ(std::string::npos, trace.find("ProgramDetectDeadProc runs", removed));
}

}  // namespace
