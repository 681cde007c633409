// The identity mapping with map files at their fixed paths, through the test
// mechanism's translator "test" (loaded as a plug-in would be) and a
// counting wrapper around it; the groups of the sandbox's test users; the
// cluster map; and look-ups from threads while the files change.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "usermapper/usermapper.h"

namespace {

const std::string kLocal = "/var/qv/cfg/qvsec_map.local";
const std::string kGlobal = "/var/qv/cfg/qvsec_map.global";
const std::string kDefault = "/usr/sbin/telk/cfg/qvsec_map.global";
const std::string kNodeinfo = "/var/qv/cfg/qvsec.nodeinfo";

// Replaces the file whole.  Its modification time is set a minute back, so
// that a read right after it is not taken for one in the clock tick of the
// write (which is read again on every use until the tick has passed).
void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp, std::ios::trunc) << text;
    chmod(tmp.c_str(), mode);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {now, {now.tv_sec - 60, now.tv_nsec}};
    utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    rename(tmp.c_str(), path.c_str());
}

int last_message() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    const int n = e ? int(e->cu_msg_num) : -1;
    cu_rel_error_1(e);
    return n;
}

// The test mechanism's translator, and a wrapper that counts its calls.
sec_idm_translate_t g_translate;
sec_idm_cleanup_t g_cleanup;
std::atomic<int> g_with_entry{0}, g_calls{0};

int counting(sec_idm_entry_t entry, const char* id, sec_idm_rule_t rule, sec_idm_identity_t rec) {
    g_calls++;
    if (entry) g_with_entry++;
    return g_translate(entry, id, rule, rec);
}

// The test translator, except that it runs out of memory on entries that
// name "mallory".
int starved(sec_idm_entry_t entry, const char* id, sec_idm_rule_t rule, sec_idm_identity_t rec) {
    if (entry && entry->identity && strstr(entry->identity, "mallory")) return SEC_S_MEMORY_ERR;
    return g_translate(entry, id, rule, rec);
}

void load_test_mechanism() {
    static bool done = [] {
        void* h = dlopen((std::string(QV_LIB_DIR) + "/testmech.so").c_str(), RTLD_NOW);
        if (!h) return false;
        auto init = reinterpret_cast<uint32_t (*)()>(dlsym(h, "mpm_init"));
        if (!init) return false;
        init();
        return _sec_idm_get_translator("test", &g_translate, &g_cleanup) == 0 && g_translate &&
               sec_idm_register_translator(SEC_IDM_NATIVE, "count", counting, g_cleanup) == 0 &&
               sec_idm_register_translator(SEC_IDM_NATIVE, "starved", starved, g_cleanup) == 0;
    }();
    ASSERT_TRUE(done) << dlerror();
}

// Maps and returns the name, "" for no mapping, or "rc=N".
std::string map(const std::string& identity, const char* mech = "test") {
    sec_buffer_desc out{99, reinterpret_cast<void*>(1)};
    const int rc = sec_idm_map_identity(mech, identity.c_str(), &out);
    if (rc != 0) {
        EXPECT_EQ(out.length, 0);
        EXPECT_EQ(out.value, nullptr);
        return "rc=" + std::to_string(rc);
    }
    if (out.length == 0) return "";
    std::string name(static_cast<const char*>(out.value));
    EXPECT_EQ(size_t(out.length), name.size() + 1);
    free(out.value);
    return name;
}

class Usermapper : public ::testing::Test {
  protected:
    void SetUp() override {
        load_test_mechanism();
        qvtest::empty_dir("/var/qv/cfg");
        qvtest::empty_dir("/usr/sbin/telk");
        mkdir("/usr/sbin/telk/cfg", 0755);
        unsetenv("NODEUTIL_STANDIN_CLUSTER_NAME");
    }
};

// The wildcard forms of patterns: at most one '*', first, last or inside,
// in the registry and in the user token; a mapped name "*" takes the token.
TEST_F(Usermapper, WildcardTable) {
    struct Row {
        const char* entry;
        const char* identity;
        const char* mapped;
    };
    const Row rows[] = {
        {"alice@h = a", "alice@h", "a"},
        {"alice@h = a", "Alice@h", ""},
        {"alice@h = a", "alice@hh", ""},
        {"ab*@h = t", "abc@h", "t"},
        {"ab*@h = t", "ab@h", "t"},
        {"ab*@h = t", "xab@h", ""},
        {"*ab@h = t", "xab@h", "t"},
        {"*ab@h = t", "abx@h", ""},
        {"a*c@h = t", "abc@h", "t"},
        {"a*c@h = t", "ac@h", "t"},
        {"a*c@h = t", "ab@h", ""},
        {"a*c@h = t", "c@h", ""},
        {"*@h = *", "alice@h", "alice"},
        {"al*@h = *", "alice@h", "alice"},
        {"alice@h = *", "alice@h", "alice"},
        {"*@* = guest", "anyone@anywhere", "guest"},
        {"bob@*.example = b", "bob@n1.example", "b"},
        {"bob@*.example = b", "bob@n1.other", ""},
        {"bob@node* = b", "bob@node7", "b"},
        {"bob@n*7 = b", "bob@node7", "b"},
        // More than one wildcard, or an ambiguous mapped name: never applies.
        {"a**@h = t", "abc@h", ""},
        {"bob@*.* = b", "bob@a.b", ""},
        {"alice@h = a*", "alice@h", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.entry) + " / " + r.identity);
        write_file(kLocal, std::string("test: ") + r.entry + "\n");
        EXPECT_EQ(map(r.identity), r.mapped);
    }
}

// Entries are tried in file order (local, then global); a denial ends the
// walk; lines of other mechanisms, comments and lines off the grammar are
// passed over.
TEST_F(Usermapper, WalkOrderDenialsAndGrammar) {
    write_file(kLocal,
               "# local rules\n"
               "\n"
               "other: alice@h = root\n"
               "test: carol@h root\n"     // no '='
               "test: !carol@h = root\n"  // '=' in a denial
               "test: carol@h =\n"        // nothing after '='
               "test: !\n"                // nothing after '!'
               "  test:\t!mallory@*   # never\n"
               "test: !*@evil\n"
               "test:alice@*=fromlocal\n"
               "\ttest: dave@h = d extra words\n");
    write_file(kGlobal, "test: alice@* = fromglobal\ntest: *@* = guest\ntest: carol@h = c\n");
    struct Row {
        const char* identity;
        const char* mapped;
    };
    const Row rows[] = {
        {"alice@h", "fromlocal"}, {"mallory@h", "rc=31"}, {"alice@evil", "rc=31"},
        {"dave@h", "d"},          {"carol@h", "guest"},   {"erin@x", "guest"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.identity);
        EXPECT_EQ(map(r.identity), r.mapped);
    }
    // Removing every map file leaves no rule.
    unlink(kLocal.c_str());
    unlink(kGlobal.c_str());
    EXPECT_EQ(map("alice@h"), "");
}

// A translator that runs out of memory on an entry ends the walk with the
// failure: passing over that entry would skip its denial, and the wider
// entry after it would map the identity.
TEST_F(Usermapper, TranslatorOutOfMemoryEndsTheWalk) {
    write_file(kLocal, "starved: !mallory@h\nstarved: *@h = guest\n");
    EXPECT_EQ(map("mallory@h", "starved"), "rc=6");
    EXPECT_EQ(map("alice@h", "starved"), "rc=6");
    write_file(kLocal, "starved: alice@h = a\nstarved: !mallory@h\nstarved: *@h = guest\n");
    EXPECT_EQ(map("alice@h", "starved"), "a");
}

// A file as some editors write it reads as the plain one: lines ended by
// CR LF, a byte-order mark before the first line.  Neither the CR nor the
// mark belongs to a denial's identity or to a user name.
TEST_F(Usermapper, LinesAsOtherEditorsWriteThem) {
    for (const char* start : {"", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(*start ? "with the mark" : "without the mark");
        write_file(kLocal, std::string(start) +
                               "test: !mallory@h\r\ntest: alice@h = a\r\ntest: *@h = guest\r\n");
        EXPECT_EQ(map("mallory@h"), "rc=31");
        EXPECT_EQ(map("alice@h"), "a");
        EXPECT_EQ(map("bob@h"), "guest");
    }
}

TEST_F(Usermapper, ArgumentsAndUnknownMechanism) {
    sec_buffer_desc out{};
    EXPECT_EQ(sec_idm_map_identity("", "a@b", &out), 4);
    EXPECT_EQ(last_message(), 7);
    EXPECT_EQ(sec_idm_map_identity("test", "", &out), 4);
    EXPECT_EQ(sec_idm_map_identity("test", "a@b", nullptr), 4);
    EXPECT_EQ(sec_idm_map_identity("nosuch", "a@b", &out), 22);
    EXPECT_EQ(last_message(), 17);
    EXPECT_EQ(sec_idm_register_translator(2, "x", counting, g_cleanup), 4);
    EXPECT_EQ(sec_idm_register_translator(1, "x", nullptr, g_cleanup), 4);
    EXPECT_EQ(sec_idm_register_translator(1, "x", counting, nullptr), 4);
    sec_idm_translate_t t = nullptr;
    sec_idm_cleanup_t c = nullptr;
    EXPECT_EQ(_sec_idm_get_translator("nosuch", &t, &c), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(_sec_idm_get_translator("test", nullptr, &c), 4);
}

// A faulty rule is cached as such and later skipped without asking the
// translator; valid rules are cached and only the identity is translated
// again.  Registering the mnemonic again keeps the record and its cache.
TEST_F(Usermapper, RuleCacheAndReregistration) {
    write_file(kLocal, "count: alice@h = a*b\ncount: x@y = x\ncount: *@h = ok\n");
    g_with_entry = g_calls = 0;
    EXPECT_EQ(map("alice@h", "count"), "ok");
    EXPECT_EQ(g_with_entry.load(), 3);
    EXPECT_EQ(g_calls.load(), 3);
    EXPECT_EQ(map("alice@h", "count"), "ok");
    EXPECT_EQ(g_with_entry.load(), 3);
    EXPECT_EQ(g_calls.load(), 5);  // the two valid rules, without their entries
    ASSERT_EQ(sec_idm_register_translator(SEC_IDM_NATIVE, "count", counting, g_cleanup), 0);
    EXPECT_EQ(map("alice@h", "count"), "ok");
    EXPECT_EQ(g_with_entry.load(), 3);
    // A changed file drops the cache.
    write_file(kLocal, "count: *@h = other\n");
    EXPECT_EQ(map("alice@h", "count"), "other");
    EXPECT_EQ(g_with_entry.load(), 4);
}

// Writes `text` over the file in place within the second of its last
// change, with the same size and i-node: only the nanoseconds of the
// modification time differ.
void rewrite_same_second(const std::string& path, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(size_t(before.st_size), text.size());
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    const timespec times[2] = {before.st_atim,
                               {before.st_mtim.tv_sec, (before.st_mtim.tv_nsec + 1) % 1000000000}};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(Usermapper, EditWithinTheSameSecondIsSeen) {
    write_file(kLocal, "test: alice@h = one\n");
    ASSERT_EQ(map("alice@h"), "one");
    rewrite_same_second(kLocal, "test: alice@h = two\n");
    EXPECT_EQ(map("alice@h"), "two");
    write_file(kNodeinfo, "NODE:\n NAME: n1\n CLUSTER: c\n");
    ASSERT_EQ(sec_is_in_any_cluster("n1"), 1);
    rewrite_same_second(kNodeinfo, "NODE:\n NAME: n2\n CLUSTER: c\n");
    EXPECT_EQ(sec_is_in_any_cluster("n2"), 1);
    EXPECT_EQ(sec_is_in_any_cluster("n1"), -1);
}

// A writer holding the exclusive lock makes the read give up after two
// seconds with 30; the rules read before stay, and the next mapping after
// the writer is done reads the new file.
TEST_F(Usermapper, ExclusiveLockOfAnotherProcess) {
    write_file(kLocal, "test: alice@h = before\n");
    ASSERT_EQ(map("alice@h"), "before");
    write_file(kLocal, "test: alice@h = after\n");
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(kLocal.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const char ok = fd >= 0 && fcntl(fd, F_SETLKW, &fl) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(map("alice@h"), "rc=30");
    EXPECT_EQ(last_message(), 13);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(map("alice@h"), "after");
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A line longer than 1023 characters is dropped whole, the piece beyond the
// limit included; a line of exactly 1023 is read.
TEST_F(Usermapper, OverlongLines) {
    const std::string head = "test: bob@h = ";
    const std::string exact = head + std::string(1023 - head.size(), 'b');
    ASSERT_EQ(exact.size(), 1023u);
    // The tail of this line, cut at 1023, would read as an entry.
    const std::string overlong = "#" + std::string(1022, 'x') + "test: alice@h = tail";
    write_file(kLocal, overlong + "\n" + exact + "\ntest: carol@h = c\n" + overlong);
    EXPECT_EQ(map("alice@h"), "");
    EXPECT_EQ(map("bob@h"), std::string(1023 - head.size(), 'b'));
    EXPECT_EQ(map("carol@h"), "c");
    write_file(kLocal, exact + "b\n");
    EXPECT_EQ(map("bob@h"), "");
}

// The installed default stands in for the global file only while there is
// none in the configuration directory.
TEST_F(Usermapper, GlobalFileReplacesTheDefault) {
    write_file(kDefault, "test: alice@* = fromdefault\n");
    EXPECT_EQ(map("alice@h"), "fromdefault");
    write_file(kGlobal, "test: alice@* = fromglobal\n");
    EXPECT_EQ(map("alice@h"), "fromglobal");
    unlink(kGlobal.c_str());
    EXPECT_EQ(map("alice@h"), "fromdefault");
}

// Map files decide who a remote user becomes: one that others may change
// is refused (36, message 10) until it is fixed.
TEST_F(Usermapper, UntrustedMapFilesAreRefused) {
    write_file(kLocal, "test: alice@h = a\n");
    ASSERT_EQ(map("alice@h"), "a");
    for (mode_t mode : {0664, 0646}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(kLocal.c_str(), mode), 0);
        EXPECT_EQ(map("alice@h"), "rc=36");
        EXPECT_EQ(last_message(), 10);
    }
    if (qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos) {
        ASSERT_EQ(chmod(kLocal.c_str(), 0644), 0);
        ASSERT_EQ(chown(kLocal.c_str(), 4101, 4101), 0);
        EXPECT_EQ(map("alice@h"), "rc=36");
        ASSERT_EQ(chown(kLocal.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(kLocal.c_str(), 0644), 0);
    EXPECT_EQ(map("alice@h"), "a");
}

TEST_F(Usermapper, Groups) {
    struct Row {
        const char* user;
        int rc;
        std::vector<std::string> groups;
    };
    const Row rows[] = {
        {"qvtest1", 0, {"qvtest1", "qvgrp1", "qvgrp2"}},
        {"qvtest2", 0, {"qvtest2", "qvgrp2"}},
        {"qvrun", 0, {"qvrun"}},
        {"nosuchuser", 15, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.user);
        sec_buffer_desc user{int32_t(strlen(r.user) + 1), const_cast<char*>(r.user)};
        int count = -1;
        sec_buffer_t groups = reinterpret_cast<sec_buffer_t>(1);
        ASSERT_EQ(sec_idm_get_groups(&user, &count, &groups), r.rc);
        if (r.rc != 0) {
            EXPECT_EQ(last_message(), 59);
            EXPECT_EQ(count, 0);
            EXPECT_EQ(groups, nullptr);
            continue;
        }
        std::vector<std::string> got;
        for (int i = 0; i < count; ++i) {
            got.emplace_back(static_cast<const char*>(groups[i].value));
            EXPECT_EQ(size_t(groups[i].length), got.back().size() + 1);
            free(groups[i].value);
        }
        free(groups);
        EXPECT_EQ(got, r.groups);
    }
    sec_buffer_desc empty{0, const_cast<char*>("x")};
    int count;
    sec_buffer_t groups;
    EXPECT_EQ(sec_idm_get_groups(&empty, &count, &groups), 4);
}

// ---- cluster map -------------------------------------------------------------------

const char* kMap =
    "# written by the configuration manager\n"
    "NODE:\n"
    "    NAME: node1 node1.example LOCALHOST\n"
    "    ADDRESS: 10.0.0.1 10.0.0.11\n"
    "    CLUSTER: alpha beta\n"
    "node: name: node2\n"
    "\tcluster: gamma\n"
    "NODE:\n"
    "    ADDRESS: 127.0.0.2\n"
    "    CLUSTER: delta\n"
    "Version: 2\n"
    "NODE:\n"
    "    NAME: qvconsole\n"
    "    CLUSTER: zeta\n"
    "NODE:\n"
    "    NAME: node1\n"
    "    CLUSTER: other\n";

TEST_F(Usermapper, ClusterMapQueries) {
    write_file(kNodeinfo, kMap);
    setenv("NODEUTIL_STANDIN_CLUSTER_NAME", "beta", 1);
    struct Row {
        const char* host;
        int any, active;
    };
    const Row rows[] = {
        {"node1", 1, 1},
        {"node1.example", 1, 1},
        {"NODE1", -1, -1},
        {"node2", 1, 0},
        {"10.0.0.11", 1, 1},
        {"10.0.0.2", -1, -1},
        {"LOCALHOST", 1, 1},
        // Not listed by name; the resolver gives 127.0.0.2, which is listed.
        {"qvremote", 1, 0},
        // qvconsole is listed by name only: its address is not resolved back.
        {"qvconsole", 1, 0},
        {"127.0.0.1", -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.host);
        EXPECT_EQ(sec_is_in_any_cluster(r.host), r.any);
        EXPECT_EQ(sec_is_in_active_cluster(r.host), r.active);
    }
    // The first block naming node1 gives its clusters.
    setenv("NODEUTIL_STANDIN_CLUSTER_NAME", "other", 1);
    EXPECT_EQ(sec_is_in_active_cluster("node1"), 0);
    setenv("NODEUTIL_STANDIN_CLUSTER_NAME", "delta", 1);
    EXPECT_EQ(sec_is_in_active_cluster("qvremote"), 1);
    // Removed: nothing is listed; written again: read again.
    unlink(kNodeinfo.c_str());
    EXPECT_EQ(sec_is_in_any_cluster("node1"), -1);
    // An attribute without a value is not present: it may come again.
    write_file(kNodeinfo, "NODE: NAME: node9\n CLUSTER:\n CLUSTER: delta\n");
    EXPECT_EQ(sec_is_in_any_cluster("node9"), 1);
    EXPECT_EQ(sec_is_in_active_cluster("node9"), 1);
    EXPECT_EQ(sec_is_in_any_cluster("node1"), -1);
}

// Invalid files: the query that reads one fails with message 51 (54 for a
// file others may change), and the map read before stays in use.
TEST_F(Usermapper, ClusterMapInvalidBlocks) {
    std::string many = "NODE:\n NAME:";
    for (int i = 0; i < 33; ++i) many += " n" + std::to_string(i);
    many += "\n CLUSTER: c\n";
    struct Row {
        const char* name;
        std::string text;
        mode_t mode;
        int message;
    };
    const Row rows[] = {
        {"address only", "NODE:\n ADDRESS: 10.1.1.1\n", 0644, 51},
        {"no cluster value", "NODE:\n NAME: n\n CLUSTER:\n", 0644, 51},
        {"cluster only", "NODE:\n CLUSTER: c\n", 0644, 51},
        {"attribute outside a block", "NAME: n\nNODE:\n NAME: m\n CLUSTER: c\n", 0644, 51},
        {"attribute twice", "NODE:\n NAME: n\n NAME: m\n CLUSTER: c\n", 0644, 51},
        {"keyword without colon", "NODE:\n NAME n\n CLUSTER: c\n", 0644, 51},
        {"33 values", many, 0644, 51},
        {"group-writable", "NODE:\n NAME: n\n CLUSTER: c\n", 0664, 54},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(kNodeinfo, "NODE:\n NAME: good\n CLUSTER: c\n");
        ASSERT_EQ(sec_is_in_any_cluster("good"), 1);
        write_file(kNodeinfo, r.text, r.mode);
        cu_set_no_error_1();
        EXPECT_EQ(sec_is_in_any_cluster("good"), -1);
        EXPECT_EQ(last_message(), r.message);
        EXPECT_EQ(sec_is_in_any_cluster("n"), -1);
        EXPECT_EQ(sec_is_in_any_cluster("good"), 1);
    }
}

// Eight threads map and ask the cluster map while both files are replaced
// and rewritten; every answer is one of the two versions.
TEST_F(Usermapper, LookupsFromThreadsWhileFilesChange) {
    write_file(kLocal, "test: *@h = one\n");
    write_file(kNodeinfo, "NODE:\n NAME: n\n CLUSTER: one\n");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const std::string id = "user" + std::to_string(t) + "@h";
            while (!stop) {
                const std::string m = map(id);
                if (m != "one" && m != "two") bad++;
                if (sec_is_in_any_cluster("n") != 1) bad++;
                calls++;
            }
        });
    for (int i = 0; i < 200; ++i) {
        const char* v = i % 2 ? "two" : "one";
        write_file(kLocal, std::string("test: *@h = ") + v + "\n");
        write_file(kNodeinfo, std::string("NODE:\n NAME: n\n CLUSTER: ") + v + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(qvtest::eventually([&] { return calls.load() > 400; }));
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
