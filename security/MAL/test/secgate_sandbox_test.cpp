// Client and server processes establishing contexts through the test
// mechanism in the sandbox, over a UNIX socket and over TCP, then signing,
// verifying, sealing; and the configuration table, the unauthenticated
// paths and the trace, with the configuration at its fixed path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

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
    // "NAME=value" settings.
    Pair run_pair(bool unix_socket, const std::string& server_flags = "0x40",
                  const std::string& client_env = "", const std::string& server_env = "") {
        const std::string peer = qvtest::bin("secgate_peer");
        const std::string common = "QV_TESTMECH_SCRIPT=" + kScript + " ";
        const std::string sock = "/var/qv/secgate_test.sock";
        std::string server_cmd = common + server_env + " " + peer + " server " +
                                 (unix_socket ? "unix " + sock : std::string("tcp 7411")) + " " +
                                 server_flags;
        std::string client_cmd =
            common + client_env + " " + peer + " client " +
            (unix_socket ? "unix " + sock + " /var/qv/" : std::string("tcp qvremote 7411"));
        auto r = qvtest::shell(server_cmd + " >/tmp/server.out 2>&1 & " + client_cmd +
                               " >/tmp/client.out 2>&1; wait");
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
        if (std::string(r.name) == "client asks none") {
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

}  // namespace
