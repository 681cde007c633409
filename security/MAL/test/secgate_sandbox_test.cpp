// Client and server processes establishing contexts through the test
// mechanism in the sandbox, over a UNIX socket and over TCP, then signing,
// verifying, sealing; and the configuration table, the unauthenticated
// paths and the trace, with the configuration at its fixed path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "qvsec/sec_types.h"
#include "qvtest/testsupport.h"

namespace {

const std::string kCfgDir = "/var/qv/cfg";
const std::string kCfg = kCfgDir + "/qvsec.cfg";
const std::string kScript = "/var/qv/testmech.script";
const std::string kKey = "/var/qv/testmech.key";
const std::string kMech = std::string(QV_LIB_DIR) + "/testmech.so";

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

std::map<std::string, std::string> values(const std::string& out) {
    std::map<std::string, std::string> v;
    for (const auto& line : qvtest::lines_of(out)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
}

// Other users exist for us only when the sandbox maps every user id (it
// runs as the real root), not just ours.
bool all_users_mapped() {
    return qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

struct Pair {
    std::map<std::string, std::string> server, client;
    std::string server_out, client_out;
};

class SecgateSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        qvtest::empty_dir(kCfgDir);
        write_file(kKey, "a secret shared by both ends", 0600);
        script("rounds 3\n");
        config("10 test 99 " + kMech + " I\n");
    }
    static void script(const std::string& extra) {
        write_file(kScript, "key " + kKey + "\n" + extra);
    }
    static void config(const std::string& text) { write_file(kCfg, text, 0644); }

    // Runs a server and a client; `server_env`/`client_env` hold extra
    // "NAME=value" settings.  With `while_running`, both stop once the data
    // has passed, the function runs, and then they go on (QV_PEER_PAUSE).
    Pair run_pair(bool unix_socket, const std::string& server_flags = "0x40",
                  const std::string& client_env = "", const std::string& server_env = "",
                  const std::function<void()>& while_running = nullptr) {
        const std::string peer = qvtest::bin("secgate_peer");
        const std::string pause = "/var/qv/peer.pause";
        unlink(pause.c_str());
        unlink((pause + ".client").c_str());
        unlink((pause + ".server").c_str());
        const std::string common = "QV_TESTMECH_SCRIPT=" + kScript + " " +
                                   (while_running ? "QV_PEER_PAUSE=" + pause + " " : "");
        const std::string sock = "/var/qv/secgate_test.sock";
        std::string server_cmd = common + server_env + " " + peer + " server " +
                                 (unix_socket ? "unix " + sock : std::string("tcp 7411")) + " " +
                                 server_flags;
        std::string client_cmd =
            common + client_env + " " + peer + " client " +
            (unix_socket ? "unix " + sock + " /var/qv/" : std::string("tcp qvremote 7411"));
        qvtest::RunResult r;
        std::thread both([&] {
            r = qvtest::shell(server_cmd + " >/tmp/server.out 2>&1 & " + client_cmd +
                              " >/tmp/client.out 2>&1; wait");
        });
        if (while_running) {
            const bool paused = qvtest::eventually([&] {
                return access((pause + ".client").c_str(), F_OK) == 0 &&
                       access((pause + ".server").c_str(), F_OK) == 0;
            });
            EXPECT_TRUE(paused);
            if (paused) while_running();
            write_file(pause, "");
        }
        both.join();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        Pair p;
        p.server_out = qvtest::slurp("/tmp/server.out");
        p.client_out = qvtest::slurp("/tmp/client.out");
        p.server = values(p.server_out);
        p.client = values(p.client_out);
        return p;
    }
};

TEST_F(SecgateSandbox, ThreeRoundsOverUnixSocketThenSignAndSeal) {
    Pair p = run_pair(true);
    SCOPED_TRACE(p.server_out + "\n----\n" + p.client_out);
    EXPECT_EQ(p.server["start"], "0");
    EXPECT_EQ(p.server["login"], "0");
    EXPECT_EQ(p.server["renew"], "0");
    EXPECT_EQ(p.server["reconcile"], "0");
    EXPECT_EQ(p.server["setup"], "0");
    EXPECT_EQ(p.server["receive"], "0");
    EXPECT_EQ(p.client["setup"], "0");
    EXPECT_EQ(p.client["rounds"], "3");
    EXPECT_EQ(p.client["established"], "0");
    EXPECT_EQ(p.client["mech"], "test");
    EXPECT_EQ(p.server["mech"], "test");
    EXPECT_EQ(p.client["flags"], "300200");
    EXPECT_EQ(p.client["bound_mode"], "600");
    EXPECT_EQ(p.client["bound"].rfind("/var/qv/sec", 0), 0u);
    EXPECT_EQ(p.client["sign"], "0");
    EXPECT_EQ(p.server["verify"], "0");
    EXPECT_EQ(p.server["verify_changed"], "34");
    EXPECT_EQ(p.server["verify_other_mech"], "8");
    EXPECT_EQ(p.server["verify_other_mech_msg"], "32");
    EXPECT_EQ(p.client["prepare"], "0");
    EXPECT_EQ(p.server["process"], "0");
    EXPECT_EQ(p.client["unsealed"], "hello");
    EXPECT_EQ(p.client["bound_after_end"], "0");
}

TEST_F(SecgateSandbox, OverTcpToQvremote) {
    Pair p = run_pair(false);
    SCOPED_TRACE(p.server_out + "\n----\n" + p.client_out);
    EXPECT_EQ(p.server["receive"], "0");
    EXPECT_EQ(p.client["established"], "0");
    EXPECT_EQ(p.client["rounds"], "3");
    EXPECT_EQ(p.server["verify"], "0");
    EXPECT_EQ(p.server["verify_changed"], "34");
    EXPECT_EQ(p.client["unsealed"], "hello");
}

// Unauthenticated outcomes, each a client and a server process.
TEST_F(SecgateSandbox, UnauthenticatedPaths) {
    struct Row {
        const char* name;
        const char* script;
        const char* server_flags;
        const char* client_env;
        const char* established;  // client's result
        const char* message;      // its message number
        const char* server_receive;
        const char* mech;  // client's mechanism attribute
    };
    const Row rows[] = {
        {"client asks none", "", "0x40", "QV_SEC_MECH=none", "2", "20", "0", "none"},
        {"server refuses unauthenticated", "", "0x140", "QV_SEC_MECH=none", "2", "20", "12", ""},
        {"imposed without none, server forces", "unauth\n", "0x40", "QV_SEC_IMP_MECHS=test", "8",
         "77", "0", ""},
        {"imposed without none set after start, server forces", "unauth\n", "0x40",
         "QV_PEER_LATE_ENV=QV_SEC_IMP_MECHS=test", "8", "77", "0", ""},
        {"client asks none after start", "", "0x40", "QV_PEER_LATE_ENV=QV_SEC_MECH=none", "2", "20",
         "0", "none"},
        {"server mechanism declines", "unauth\n", "0x40", "", "2", "21", "0", "none"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        script(std::string("rounds 2\n") + r.script);
        Pair p = run_pair(true, r.server_flags, r.client_env);
        SCOPED_TRACE(p.server_out + "\n----\n" + p.client_out);
        EXPECT_EQ(p.client["established"], r.established);
        EXPECT_EQ(p.client["established_msg"], r.message);
        EXPECT_EQ(p.server["receive"], r.server_receive);
        if (*r.mech) {
            EXPECT_EQ(p.client["mech"], r.mech);
        }
        if (std::string(r.name).rfind("client asks none", 0) == 0) {
            EXPECT_EQ(p.client["offered"], "0");
            EXPECT_EQ(p.client["first_buffer"], "8202000000000100 len=8");
        }
        if (std::string(r.name) == "server mechanism declines") {
            // The server's context is established but not authenticated.
            EXPECT_EQ(p.server["mech"], "none");
            EXPECT_EQ(p.server["flags"], "0");
        }
    }
}

// A second mechanism added while a client and a server run is offered and
// reconciled at their next calls: appended, and written over in place within
// the same second as the last read (same i-node and size, the modification
// time differing only in its nanoseconds).
TEST_F(SecgateSandbox, MechanismAddedWhileBothRun) {
    const std::string first = "10 test 99 " + kMech + " I\n";
    const std::string second =
        "20 second 98 " + std::string(QV_LIB_DIR) + "/testmech_nosign.so I\n";
    struct Row {
        const char* name;
        std::string before;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"appended", first, [&] { std::ofstream(kCfg, std::ios::app) << second; }},
        {"same second, same size", first + "#" + std::string(second.size() - 2, 'x') + "\n",
         [&] {
             struct stat before {};
             ASSERT_EQ(stat(kCfg.c_str(), &before), 0);
             const std::string text = first + second;
             const int fd = open(kCfg.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
             const timespec times[2] = {
                 before.st_atim,
                 {before.st_mtim.tv_sec, (before.st_mtim.tv_nsec + 1) % 1000000000}};
             ASSERT_EQ(futimens(fd, times), 0);
             close(fd);
             struct stat after {};
             ASSERT_EQ(stat(kCfg.c_str(), &after), 0);
             ASSERT_EQ(after.st_ino, before.st_ino);
             ASSERT_EQ(after.st_size, before.st_size);
             ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        config(r.before);
        Pair p = run_pair(true, "0x40", "", "", r.change);
        SCOPED_TRACE(p.server_out + "\n----\n" + p.client_out);
        EXPECT_EQ(p.client["offered"], "1");
        EXPECT_EQ(p.server["reconcile"], "0");
        EXPECT_EQ(p.client["established"], "0");
        EXPECT_EQ(p.client["methods_again"], "0");
        EXPECT_EQ(p.client["offered_again"], "2");
        EXPECT_EQ(p.client["offer_again"], "81010000006300000062");
        EXPECT_EQ(p.server["reconcile_again"], "0");
        EXPECT_EQ(p.server["reconciled_again"], "81010000006300000062");
    }
}

// The server learns who its client is once the context stands: the network
// name (300 bytes and more: the plug-in is asked twice), the local user the
// map file maps it to, and the identity buffer.  The client identity buffer
// it writes becomes an identity context in a third process, which lists the
// mapped user's groups, primary first.
TEST_F(SecgateSandbox, ClientIdentityAndIdentityContext) {
    write_file("/var/qv/cfg/qvsec_map.local", "test: !nobody@*\ntest: root@qvconsole* = qvtest1\n");
    script("rounds 1\nlongname\n");
    const std::string cidb = "/var/qv/client.cidb";
    Pair p = run_pair(true, "0x40", "", "QV_PEER_IDENTITY=" + cidb);
    SCOPED_TRACE(p.server_out + "\n----\n" + p.client_out);
    ASSERT_EQ(p.server["receive"], "0");
    EXPECT_EQ(p.server["identity"], "0");
    const std::string name = "root@qvconsole" + std::string(300, 'x');
    EXPECT_EQ(p.server["network"], name);
    EXPECT_EQ(p.server["mapped"], "qvtest1");
    EXPECT_EQ(p.server["idbuf_head"], "830200000063");
    EXPECT_EQ(p.server["idbuf_rest"], "test:" + name);
    EXPECT_EQ(p.server["cidb"], "0");
    EXPECT_EQ(p.server["secctx_idctx"], "0");
    EXPECT_EQ(p.server["secctx_groups"], "0");
    EXPECT_EQ(p.server["secctx_group0"], "qvtest1");
    struct Row {
        const char* name;
        const char* flags;
        const char* map_file;  // the third process's map file
        const char* idctx;
        const char* mapped;
        const char* groups;
    };
    const Row rows[] = {
        {"mapping carried", "0x2", "", "0", "qvtest1", "qvtest1 qvgrp1 qvgrp2"},
        {"no new mapping keeps it", "0x22", "", "0", "qvtest1", "qvtest1 qvgrp1 qvgrp2"},
        {"mapped again", "0x12", "test: root@* = qvtest2\n", "0", "qvtest2", "qvtest2 qvgrp2"},
        {"both mapping flags", "0x32", "", "4", "", ""},
        {"not exactly one source", "0x3", "", "4", "", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file("/var/qv/cfg/qvsec_map.local", r.map_file);
        auto out = qvtest::shell("QV_TESTMECH_SCRIPT=" + kScript + " " +
                                 qvtest::bin("secgate_peer") + " idctx " + cidb + " " + r.flags);
        ASSERT_EQ(out.status, 0) << out.out << out.err;
        auto v = values(out.out);
        SCOPED_TRACE(out.out);
        EXPECT_EQ(v["idctx"], r.idctx);
        if (std::string(r.idctx) != "0") {
            EXPECT_EQ(v["idctx_msg"], std::string(r.flags) == "0x3" ? "57" : "60");
            continue;
        }
        EXPECT_EQ(v["probe"], "6");
        EXPECT_EQ(v["probe_msg"], "55");
        const int n = std::string(r.groups) == "qvtest1 qvgrp1 qvgrp2" ? 3 : 2;
        EXPECT_EQ(v["probe_size"], std::to_string(n * sizeof(sec_buffer_desc)));
        EXPECT_EQ(v["groups"], "0");
        EXPECT_EQ(v["group_count"], std::to_string(n));
        EXPECT_EQ(v["group_names"], r.groups);
        EXPECT_EQ(v["unknown_user"], "36");
        EXPECT_EQ(v["known_user"], "0");
        EXPECT_EQ(v["identity"], "0");
        EXPECT_EQ(v["network"], name);
        EXPECT_EQ(v["mapped"], r.mapped);
        EXPECT_EQ(v["identity_buffer"], "5");
        EXPECT_EQ(v["identity_buffer_msg"], "73");
        EXPECT_EQ(v["end_context"], "0");
    }
    // A buffer cut short, or with a group count beyond its end, is refused.
    std::string bytes = qvtest::slurp(cidb);
    ASSERT_GT(bytes.size(), 40u);
    for (const std::string& bad : {bytes.substr(0, 20), bytes.substr(0, bytes.size() - 3)}) {
        write_file(cidb + ".bad", bad);
        auto out = qvtest::shell(qvtest::bin("secgate_peer") + " idctx " + cidb + ".bad");
        auto v = values(out.out);
        SCOPED_TRACE(out.out);
        EXPECT_EQ(v["idctx"], "7");
        EXPECT_EQ(v["idctx_msg"], "6");
    }
}

// A client the mechanism declined to authenticate has no identity to ask
// for; its client identity buffer is the bare 6 bytes, and the identity
// context made from it carries no groups.
TEST_F(SecgateSandbox, IdentityOfAnUnauthenticatedClient) {
    script("rounds 1\nunauth\n");
    const std::string cidb = "/var/qv/client.cidb";
    Pair p = run_pair(true, "0x40", "", "QV_PEER_IDENTITY=" + cidb);
    SCOPED_TRACE(p.server_out + "\n----\n" + p.client_out);
    ASSERT_EQ(p.server["receive"], "0");
    EXPECT_EQ(p.server["identity"], "12");
    EXPECT_EQ(p.server["identity_msg"], "11");
    EXPECT_EQ(p.server["cidb"], "0");
    EXPECT_EQ(p.server["cidb_bytes"], "6");
    EXPECT_EQ(p.server["secctx_idctx"], "0");
    EXPECT_EQ(p.server["secctx_groups"], "40");
    EXPECT_EQ(p.server["secctx_groups_msg"], "56");
    auto out = qvtest::shell("QV_TESTMECH_SCRIPT=" + kScript + " " + qvtest::bin("secgate_peer") +
                             " idctx " + cidb);
    ASSERT_EQ(out.status, 0) << out.out << out.err;
    auto v = values(out.out);
    SCOPED_TRACE(out.out);
    EXPECT_EQ(v["idctx"], "0");
    EXPECT_EQ(v["probe"], "40");
    EXPECT_EQ(v["probe_size"], "0");
    EXPECT_EQ(v["unknown_user"], "12");
    EXPECT_EQ(v["unknown_user_msg"], "26");
    EXPECT_EQ(v["identity"], "12");
    EXPECT_EQ(v["identity_msg"], "11");
}

// Plug-ins and configurations owned by a user other than root and the
// process's effective user are refused, as are group-writable ones.
TEST_F(SecgateSandbox, ForeignOwnedFilesAreRefused) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to own files as other users";
    const std::string plugin = "/var/qv/plug.so";
    struct Row {
        const char* name;
        const char* run_as;  // "" for root
        int config_uid;
        int plugin_uid;
        mode_t plugin_mode;
        const char* start;
        const char* login;
        const char* reason;  // end of message 48's insert
    };
    const Row rows[] = {
        {"root's files", "", 0, 0, 0755, "0", "0", ""},
        {"configuration of another user", "", 4101, 0, 0755, "22", "", "owned by another user)"},
        {"plug-in of another user", "", 0, 4101, 0755, "0", "22", "owned by another user)"},
        {"group-writable plug-in", "", 0, 0, 0775, "0", "22", "writable by group or others)"},
        {"the effective user's files", "4101", 4101, 4101, 0755, "0", "0", ""},
        {"root's files for another user", "4101", 0, 0, 0755, "0", "0", ""},
        {"plug-in of a third user", "4101", 4101, 4102, 0755, "0", "22", "owned by another user)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(qvtest::shell("cp " + kMech + " " + plugin).status, 0);
        ASSERT_EQ(chown(plugin.c_str(), r.plugin_uid, r.plugin_uid), 0);
        ASSERT_EQ(chmod(plugin.c_str(), r.plugin_mode), 0);
        config("10 test 99 " + plugin + " I\n");
        ASSERT_EQ(chown(kCfg.c_str(), r.config_uid, r.config_uid), 0);
        // The secret key is the running user's own.
        const int user = *r.run_as ? atoi(r.run_as) : 0;
        ASSERT_EQ(chown(kKey.c_str(), user, user), 0);
        const std::string as = *r.run_as ? std::string("setpriv --reuid=") + r.run_as +
                                               " --regid=" + r.run_as + " --clear-groups "
                                         : "";
        auto out = qvtest::shell("QV_TESTMECH_SCRIPT=" + kScript + " " + as +
                                 qvtest::bin("secgate_peer") + " login");
        ASSERT_EQ(out.status, 0) << out.out << out.err;
        auto v = values(out.out);
        SCOPED_TRACE(out.out);
        EXPECT_EQ(v["start"], r.start);
        if (*r.login) {
            EXPECT_EQ(v["login"], r.login);
        }
        const bool refused = v["start"] != "0" || v["login"] != "0";
        if (*r.reason) {
            ASSERT_TRUE(refused);
            const std::string key = v["start"] != "0" ? "start" : "login";
            EXPECT_EQ(v[key + "_msg"], "48");
            const std::string& insert = v[key + "_insert"];
            const std::string file = key == "start" ? kCfg : plugin;
            EXPECT_EQ(insert.rfind(file + " (", 0), 0u) << insert;
            EXPECT_EQ(insert.substr(insert.size() - strlen(r.reason)), r.reason) << insert;
            if (key == "login") {
                EXPECT_EQ(v["login_desc"], "mpm_start");
            }
        }
        unlink(plugin.c_str());
    }
}

}  // namespace
