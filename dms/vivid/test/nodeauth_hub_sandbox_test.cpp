// Zyb.NodeAuthenticate behind the real hub: nodes asking to be managed, what
// their requests may change in the trusted host list and the ACL file, and
// the answers of refused requests.  The client is this program's own
// session, which builds the requests element by element as a node does.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ManagedNode.h"
#include "NodeAuthenticate.h"
#include "msgguard/msgguard_has.h"
#include "qv/timescale.h"
#include "resclient/mc_api.h"
#include "rm_node.h"
#include "sandbox_support.h"
#include "secgate/secgate.h"
#include "vivid/acl_file.h"
#include "vivid/dyx_common.h"
#include "vivid_console.h"
#include "vivid_node.h"
#include "vivid_request.h"

namespace {

namespace fs = std::filesystem;
using rmnode::program;
using vivid::ServerKey;
using vividnode::kManagers;
using vividrequest::Request;

const std::string kClass = "Zyb.NodeAuthenticate";
const std::string kNodes = "Zyb.ManagedNode";
const std::string kHosts =
    "10.37.210.11\tn1.lab n1\n"
    "10.37.210.12\tn2.lab n2\n"
    "10.37.210.13\tn3.lab n3\n"
    "10.37.210.14\tn4.lab n4\n";
// The console's remote-shell set-up, as a fixture that records its
// arguments one per line.
const std::string kRemoteShell = "/opt/dyx/dyxbin/remoteshell.expect";
const std::string kRemoteShellLog = "/var/qv/remoteshell.args";
const std::string kThl = "/var/qv/cfg/qv_has.thl";

std::string Out(const qvtest::RunResult& r) { return r.out + r.err; }

std::string List(const std::string& attrs, const std::string& selection = "") {
    return Out(program("reslister", {"-s", kNodes + "::" + selection + "::" + attrs}));
}

// A host token of the given identifier bytes.
std::vector<uint8_t> Token(const std::string& id) {
    sec_buffer_t t = nullptr;
    if (sec_create_host_token("x", int(id.size()), id.data(), SEC_HOSTID_RSA1024, &t) != 0)
        return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(t->value),
                             static_cast<uint8_t*>(t->value) + t->length);
    sec_release_host_token(&t);
    return out;
}

// A handed-out buffer's bytes, released; empty when the call failed.
std::vector<uint8_t> Bytes(int rc, sec_buffer_t t) {
    if (rc != 0 || t == nullptr) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(t->value),
                             static_cast<uint8_t*>(t->value) + t->length);
    sec_release_buffer(t);
    return out;
}

// The trusted host list's token of a host; empty when it has none.
std::vector<uint8_t> Trusted(const std::string& host) {
    sec_buffer_t t = nullptr;
    const int rc = sec_get_host_token(host.c_str(), &t);
    return Bytes(rc, t);
}

void Trust(const std::string& host, std::vector<uint8_t> token) {
    sec_buffer_desc d{int32_t(token.size()), token.data()};
    ASSERT_EQ(0, sec_store_host_token(host.c_str(), &d));
}

std::vector<uint8_t> LocalToken() {
    sec_buffer_t t = nullptr;
    const int rc = sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &t);
    return Bytes(rc, t);
}

// The fixed six elements of RequestNodeManagement.
Request Manage(uint32_t version, const std::string& host, uint64_t id,
               const std::vector<uint8_t>& key, const std::string& mtms = "9117-570*10ABCDE",
               const std::vector<uint8_t>& digest = {}) {
    Request r;
    r.u32(version).bin(digest).str(host).u64(id).str(mtms).bin(key);
    return r;
}

// One answer: the error (number and text) or the output's elements.
struct Reply {
    int rc = -1;
    uint32_t errnum = 0;
    std::string message;
    std::vector<qv_data_type_t> types;
    std::vector<uint8_t> mgmtKey;
    std::string clusterTM;
    std::vector<uint64_t> u64s;
    int digestCheck = -1;  // verifySD over elements 1-2 with the key given
};

class NodeAuthHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::ofstream("/etc/hosts", std::ios::app) << kHosts;
        // Off the console the sandbox's own stand-in (the console run has
        // the console's, installed by the sandbox).
        if (!fs::exists(kRemoteShell)) {
            fs::create_directories(fs::path(kRemoteShell).parent_path());
            std::ofstream(kRemoteShell)
                << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " << kRemoteShellLog << "\n";
            chmod(kRemoteShell.c_str(), 0755);
        }
        ASSERT_EQ("", vividnode::prepare(master_));
        // This server's key pair, whose public half the answers carry (made
        // again for each suite of the program).
        const qvtest::RunResult r =
            qvtest::run({qvtest::bin("pairforge"), "-f", "-n", "-m", "rsa1024"});
        ASSERT_EQ(0, r.status) << Out(r);
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        rmnode::fresh(kManagers);
        beforeHub();
        for (const char* f : {"qvrmc.isdd", "qvrmc.mntbl"})
            unlink((std::string("/var/qv/cfg/") + f).c_str());
        // An empty trusted host list, as an install leaves it.
        std::ofstream(kThl, std::ios::trunc).close();
        chmod(kThl.c_str(), 0644);
        std::ofstream(vivid::ACLFile::kDefaultPath, std::ios::trunc)
            << "DEFAULT\n root@LOCALHOST * rw\n";
        unlink(kRemoteShellLog.c_str());
        hub_ = std::make_unique<Daemon>("qvrmc", "", rmnode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.ManagedNode"}).status == 0;
        }));
        // The first request starts the daemon.
        ASSERT_EQ(0, program("reslister", {"-c", kNodes + "::Variety"}).status);
        setenv("QV_SEC_CONFIG", rmnode::kSecConfig.c_str(), 1);
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        ASSERT_TRUE(qvtest::eventually([&] {
            return mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &session_) == 0;
        }));
    }
    void TearDown() override {
        if (!hub_) return;  // skipped
        mc_end_session_1(session_);
        hub_.reset();
        for (const auto& m : kManagers) {
            EXPECT_TRUE(rmnode::inoperative(m.subsystem));
            EXPECT_EQ("", qvtest::sanitizer_report(rmnode::outputOf(m.subsystem)));
        }
    }

    virtual void beforeHub() {}

    // On the fixture's session unless another is given.
    Reply invoke(const char* action, Request& request, const ServerKey* key = nullptr,
                 mc_sess_hndl_t on = nullptr) {
        Reply a;
        mc_class_action_rsp_2_t* rsp = nullptr;
        qv_uint32_t n = 0;
        a.rc = mc_invoke_class_action_bp_2(on ? on : session_, &rsp, &n, kClass.c_str(), action,
                                           nullptr, 0, request.sd());
        if (a.rc != 0 || n == 0) return a;
        a.errnum = rsp[0].mc_error.mc_errnum;
        if (rsp[0].mc_error.mc_error_msg) a.message = rsp[0].mc_error.mc_error_msg;
        if (rsp[0].mc_count > 0 && rsp[0].mc_data[0] != nullptr) {
            const qv_structured_data_t* out = rsp[0].mc_data[0];
            for (uint32_t i = 0; i < out->element_count; ++i) {
                const qv_structured_data_element_t& e = out->elements[i];
                a.types.push_back(e.data_type);
                if (e.data_type == QV_UINT64) a.u64s.push_back(e.value.val_uint64);
                if (i == 2 && e.data_type == QV_BINARY_PTR && e.value.ptr_binary)
                    a.mgmtKey.assign(e.value.ptr_binary->data,
                                     e.value.ptr_binary->data + e.value.ptr_binary->length);
                if (i == 4 && e.data_type == QV_CHAR_PTR && e.value.ptr_char)
                    a.clusterTM = e.value.ptr_char;
            }
            if (key != nullptr && out->element_count >= 3 &&
                out->elements[0].data_type == QV_BINARY_PTR) {
                ServerKey k = *key;
                sec_buffer_desc kd{int32_t(k.size()), k.data()}, sig{};
                DYX_COMMON::binary2sec(out->elements[0].value.ptr_binary, &sig);
                a.digestCheck = DYX_COMMON::verifySD(&out->elements[1], 2, &kd, &sig);
            }
        }
        mc_free_response_1(rsp);
        return a;
    }
    // An ACL file the hub refuses whole (a stanza named twice), in place and
    // refused; its text.
    static std::string refusedAclFile() {
        const std::string twice = "DEFAULT\n root@LOCALHOST * rw\nZyb.ManagedNode\nDEFAULT\n";
        std::ofstream(vivid::ACLFile::kDefaultPath, std::ios::trunc) << twice;
        const qvtest::RunResult refresh = qvtest::run({qvtest::bin("refresh"), "-s", "qvrmc"});
        EXPECT_NE(std::string::npos, Out(refresh).find("Previous ACLs remain in effect"))
            << Out(refresh);
        return twice;
    }
    static void addUnrecognized(int on) {
        ASSERT_EQ(0, program("reschanger",
                             {"-s", "Zyb.DmsCtrl::::AddUnrecognizedNodes::" + std::to_string(on)})
                         .status);
    }

    static inline pid_t master_ = 0;
    std::unique_ptr<Daemon> hub_;
    mc_sess_hndl_t session_{};
};

std::string Slurp(const std::string& path) { return qvtest::slurp(path); }

TEST_F(NodeAuthHub, SupportedProtocolsAreAnsweredForAnyInput) {
    for (uint64_t asked : {uint64_t(0), uint64_t(7), ~uint64_t(0)}) {
        Request r;
        r.u64(asked);
        const Reply a = invoke("getSupportedProtocols", r);
        ASSERT_EQ(0, a.rc);
        EXPECT_EQ(0u, a.errnum) << a.message;
        EXPECT_EQ((std::vector<uint64_t>{1, 15}), a.u64s);
    }
}

// An unsigned request is taken from a node the domain knows and allows, or
// from any node when unrecognised nodes are added; the answer carries this
// server's public key, the domain's settings and (version 1) its names.
TEST_F(NodeAuthHub, AnUnsignedRequestIsTakenOnlyWhereTheDomainAllowsIt) {
    const std::vector<uint8_t> key2 = Token("node-two"), key3 = Token("node-three");
    Request refused = Manage(0, "n2", 0x22, key2);
    Reply a = invoke("RequestNodeManagement", refused);
    ASSERT_EQ(0, a.rc);
    EXPECT_NE(std::string::npos, a.message.find("2655-043")) << a.message;
    EXPECT_TRUE(Trusted("n2").empty());

    // A defined node that allows the request.
    ASSERT_EQ(0, program("resmaker", {kNodes + "::Hostname::n2::AllowManageRequest::1"}).status);
    Request allowed = Manage(0, "n2", 0x22, key2);
    a = invoke("RequestNodeManagement", allowed);
    ASSERT_EQ(0u, a.errnum) << a.message;
    ASSERT_EQ(7u, a.types.size());
    EXPECT_EQ(LocalToken(), a.mgmtKey);
    EXPECT_FALSE(a.mgmtKey.empty());
    EXPECT_EQ("5823-470", a.clusterTM);
    EXPECT_EQ(key2, Trusted("n2"));
    EXPECT_EQ("n2::Managed::0\n", List("Hostname::Mode::AllowManageRequest"));
    const std::string acl = Slurp(vivid::ACLFile::kDefaultPath);
    EXPECT_NE(std::string::npos, acl.find("root@n2")) << acl;

    // Any node, once the domain adds unrecognised nodes; version 1 answers
    // the extended form and sets up the remote shell.
    addUnrecognized(1);
    Request v1 = Manage(1, "n3", 0x33, key3);
    a = invoke("RequestNodeManagement", v1);
    ASSERT_EQ(0u, a.errnum) << a.message;
    EXPECT_EQ(11u, a.types.size());
    EXPECT_EQ(key3, Trusted("n3"));
    // Each unsigned request that is taken sets it up: "-n" and the host
    // name, two arguments.
    EXPECT_TRUE(qvtest::eventually([] {
        const std::string log = Slurp(kRemoteShellLog);
        return log == "-n\nn2\n-n\nn3\n" || log == "-n\nn3\n-n\nn2\n";
    })) << Slurp(kRemoteShellLog);
}

// An ACL file that names a stanza twice is refused whole by the hub, which
// keeps the ACLs it had: a request whose access would go into it is
// answered 2655-202 (as a failed ACL change), not success with access that
// never takes effect, and the file stays as it was.  The keys the request
// stored are taken back: a node told it is not managed is not trusted
// either, and a host whose key the request only confirmed keeps it.
TEST_F(NodeAuthHub, AnAclFileTheHubRefusesFailsTheRequest) {
    const std::string twice = refusedAclFile();
    addUnrecognized(1);
    const std::vector<uint8_t> key = Token("node-two");
    Trust("n4", key);
    Request r = Manage(0, "n2", 0x22, key);
    r.u32(1001).list({"n3", "n4"});
    const Reply a = invoke("RequestNodeManagement", r);
    ASSERT_EQ(0, a.rc);
    EXPECT_NE(std::string::npos, a.message.find("2655-202")) << a.errnum << " " << a.message;
    EXPECT_TRUE(a.types.empty());
    EXPECT_EQ(twice, Slurp(vivid::ACLFile::kDefaultPath));
    EXPECT_TRUE(Trusted("n2").empty());
    EXPECT_TRUE(Trusted("n3").empty());
    EXPECT_EQ(key, Trusted("n4"));
}

// Two requests at once for one host with one key: the first stores it and
// then fails (the node's update refuses its AllowManageRequest of 2), the
// second confirms or stores it and succeeds.  The failed request takes back
// only what no other request relies on: the host stays trusted in every
// round (the failed one deleted the key the other had been answered with).
TEST_F(NodeAuthHub, AFailedRequestLeavesTheKeyAnotherRequestReliesOn) {
    addUnrecognized(1);
    const std::vector<uint8_t> key = Token("node-shared");
    Request one = Manage(0, "n1", 0x11, key);
    ASSERT_EQ(0u, invoke("RequestNodeManagement", one).errnum);
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t other{};
    ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &other));
    int lost = 0;
    for (int round = 0; round < 60; ++round) {
        sec_delete_host_token("n2");
        ASSERT_TRUE(Trusted("n2").empty());
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        auto failing = std::async(std::launch::async, [&] {
            started.wait();
            Request r = Manage(0, "n1", 0x11, key);
            r.u32(vivid::kMnAllowManageRequest).u32(2).u32(1001).list({"n2"});
            return invoke("RequestNodeManagement", r, nullptr, other);
        });
        Request r = Manage(0, "n2", 0x22, key);
        go.set_value();
        // The second request a little later each round, so that some rounds
        // find the first between its store and its failure.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        const Reply taken = invoke("RequestNodeManagement", r);
        const Reply refused = failing.get();
        ASSERT_EQ(0u, taken.errnum) << taken.message;
        ASSERT_NE(0u, refused.errnum) << "round " << round;
        if (Trusted("n2") != key) ++lost;
    }
    mc_end_session_1(other);
    EXPECT_EQ(0, lost) << "rounds whose answered request lost its key";
}

// The daemon's peak resident size in kB.
long PeakKb(const std::string& pid) {
    const std::string status = Slurp("/proc/" + pid + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The remote-shell set-up runs with the requesting node's name; whatever it
// writes is not wanted and must not reach the daemon's memory (a set-up
// writing 300 MiB to each stream).
TEST_F(NodeAuthHub, TheRemoteShellSetUpsOutputStaysOutOfTheDaemon) {
    addUnrecognized(1);
    const std::string stand = Slurp(kRemoteShell);
    const std::string pidFile = "/var/qv/remoteshell.ppid", doneFile = "/var/qv/remoteshell.done";
    auto setUp = [&](const std::string& host, uint64_t id, const std::string& writes) {
        unlink(doneFile.c_str());
        std::ofstream(kRemoteShell, std::ios::trunc)
            << "#!/bin/sh\necho $PPID > " << pidFile << "\n"
            << writes << "touch " << doneFile << "\n";
        Request v1 = Manage(1, host, id, Token(host));
        ASSERT_EQ(0u, invoke("RequestNodeManagement", v1).errnum);
        ASSERT_TRUE(qvtest::eventually([&] { return fs::exists(doneFile); }));
    };
    setUp("n3", 0x33, "");
    const std::string pidText = Slurp(pidFile);
    const std::string daemon = pidText.substr(0, pidText.find('\n'));
    const long before = PeakKb(daemon);
    setUp("n4", 0x44, "head -c 314572800 /dev/zero\nhead -c 314572800 /dev/zero >&2\n");
    EXPECT_EQ(daemon + "\n", Slurp(pidFile));
    const long after = PeakKb(daemon);
    std::ofstream(kRemoteShell, std::ios::trunc) << stand;
    ASSERT_GT(before, 0);
    std::printf("nodekeeperd's peak resident size %ld kB, after the set-up's 2 x 300 MiB %ld kB\n",
                before, after);
    EXPECT_LT(after - before, 16 * 1024) << before << " kB before, " << after << " kB after";
}

// Requests repeated while a node's remote-shell set-up runs add no set-up,
// and only a few run at once (each held here until released): one client's
// requests took a thread of the daemon each, as many as the framework has
// for every class's callbacks.  The hosts waiting run after; none is lost.
TEST_F(NodeAuthHub, RemoteShellSetUpsAreOnePerNodeAndFewAtOnce) {
    addUnrecognized(1);
    const std::string stand = Slurp(kRemoteShell);
    const fs::path running = "/var/qv/remoteshell.running";
    const std::string together = "/var/qv/remoteshell.together";
    const std::string release = "/var/qv/remoteshell.release";
    const std::string done = "/var/qv/remoteshell.done";
    fs::create_directories(running);
    std::ofstream(kRemoteShell, std::ios::trunc)
        << "#!/bin/sh\ntouch " << running.string() << "/$2\nls " << running.string()
        << " | wc -l >> " << together << "\nwhile [ ! -e " << release
        << " ]; do sleep 0.05; done\nrm " << running.string() << "/$2\necho $2 >> " << done << "\n";
    auto lines = [](const std::string& path) {
        std::vector<std::string> out;
        std::istringstream in(Slurp(path));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    auto runningNow = [&] {
        return std::distance(fs::directory_iterator(running), fs::directory_iterator());
    };
    std::vector<std::string> hosts{"n3"};
    for (int i = 0; i < 20; ++i) {
        Request r = Manage(0, "n3", 0x33, Token("n3"));
        ASSERT_EQ(0u, invoke("RequestNodeManagement", r).errnum) << i;
    }
    for (int i = 1; i <= 7; ++i) {
        const std::string host = "h" + std::to_string(i);
        Request r = Manage(0, host, 0x100 + i, Token(host));
        ASSERT_EQ(0u, invoke("RequestNodeManagement", r).errnum) << host;
        hosts.push_back(host);
    }
    EXPECT_TRUE(qvtest::eventually([&] { return runningNow() >= 4; })) << runningNow();
    std::ofstream(release).close();
    EXPECT_TRUE(qvtest::eventually([&] {
        return runningNow() == 0 && lines(done).size() >= hosts.size();
    })) << Slurp(done);
    std::ofstream(kRemoteShell, std::ios::trunc) << stand;
    std::vector<std::string> ran = lines(done);
    std::sort(ran.begin(), ran.end());
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, ran);
    int most = 0;
    for (const std::string& n : lines(together)) most = std::max(most, std::stoi(n));
    EXPECT_LE(most, 4) << Slurp(together);
}

// What a refused request answers, and that it leaves the trusted host list
// and the ACL file as they were.
TEST_F(NodeAuthHub, ARefusedRequestChangesNoTrust) {
    addUnrecognized(1);
    const std::vector<uint8_t> trusted = Token("already-trusted"), other = Token("intruder");
    Trust("n4", trusted);
    Request seed = Manage(0, "n1", 0x11, Token("node-one"));
    ASSERT_EQ(0u, invoke("RequestNodeManagement", seed).errnum);
    const std::string aclBefore = Slurp(vivid::ACLFile::kDefaultPath);
    const std::string listBefore = Slurp(kThl);
    ASSERT_FALSE(listBefore.empty());

    struct Case {
        const char* what;
        Request request;
        const char* message;
    };
    Case cases[] = {
        {"version 2", Manage(2, "n2", 0x22, other), "2655-043"},
        {"version 512, no key for the server", Manage(512, "n2", 0x22, other), "2655-038"},
        {"version 513, no key for the server", Manage(513, "n2", 0x22, other), "2655-038"},
        {"version 0 for a host trusted with another key", Manage(0, "n4", 0x44, other), "2655-043"},
        {"list 1001 naming a host trusted with another key",
         std::move(Manage(0, "n2", 0x22, other).u32(1001).list({"n4"})), "2655-043"},
        {"list 1000 naming a host trusted with another key",
         std::move(Manage(0, "n2", 0x22, other).u32(1000).list({"n3", "n4"})), "2655-043"},
        {"a host name with a line end",
         Manage(0, "n2\nZyb.DmsCtrl\n qvtest1@LOCALHOST * rw", 0x22, other), "2655-050"},
        {"list 1001 naming a host with a blank",
         std::move(Manage(0, "n2", 0x22, other).u32(1001).list({"n3", "n5 * rw"})), "2655-050"},
        {"list 1000 of 33 names",
         std::move(Manage(0, "n2", 0x22, other).u32(1000).list(std::vector<std::string>(33, "n3"))),
         "2655-050"},
        {"no host name", Manage(0, "", 0x22, other), "2655-050"},
        {"node id 0", Manage(0, "n2", 0, other), "2655-050"},
        {"five elements", std::move(Request().u32(0).bin({}).str("n2").u64(2).str("m")),
         "2655-028"},
        {"a wrong type", std::move(Request().u32(0).bin({}).str("n2").u32(2).str("m").bin(other)),
         "2655-029"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply a = invoke("RequestNodeManagement", c.request);
        ASSERT_EQ(0, a.rc);
        EXPECT_NE(std::string::npos, a.message.find(c.message)) << a.message;
        EXPECT_TRUE(a.types.empty());
    }
    EXPECT_EQ(listBefore, Slurp(kThl));
    EXPECT_EQ(aclBefore, Slurp(vivid::ACLFile::kDefaultPath));
    EXPECT_EQ(trusted, Trusted("n4"));
    EXPECT_TRUE(Trusted("n2").empty());
    EXPECT_EQ("n1\n", List("Hostname"));
    // Each refusal is an audit record of the daemon's component; a missing
    // key is logged with its own message as well.
    std::string records;
    EXPECT_TRUE(qvtest::eventually([&] {
        records = program("auditrecs", {"-x", "-n", "CLOG", "Message"}).out;
        return records.find("[_DMD] 2655-046") != std::string::npos;
    })) << records;
    EXPECT_NE(std::string::npos, records.find("[_DMD] 2655-043 ")) << records;
    EXPECT_NE(std::string::npos,
              rmnode::managerTrace(vividnode::kVivid).find("Unable to locate MTMS"));
}

// A node's NodePublicKey goes into the trusted host list as it came: one
// that is no host token (too short for its header, another magic or
// version, a key type the security library has no method for) would leave
// a record that no reader can use in the node's name, so it is refused
// before anything is stored.
TEST_F(NodeAuthHub, AKeyThatIsNoHostTokenChangesNoTrust) {
    addUnrecognized(1);
    const std::vector<uint8_t> good = Token("node-two");
    ASSERT_GT(good.size(), 8u);
    auto changed = [&](std::size_t at, uint8_t to) {
        std::vector<uint8_t> k = good;
        k[at] = to;
        return k;
    };
    const std::string listBefore = Slurp(kThl);
    const std::string aclBefore = Slurp(vivid::ACLFile::kDefaultPath);
    struct Case {
        const char* what;
        std::vector<uint8_t> key;
    };
    const Case cases[] = {
        {"no bytes", {}},
        {"shorter than a token's header", std::vector<uint8_t>(good.begin(), good.begin() + 7)},
        {"a header without a key", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"bytes that are no token", std::vector<uint8_t>(64, 'A')},
        {"another magic", changed(0, uint8_t(good[0] ^ 0x40))},
        {"another token version", changed(3, uint8_t(good[3] + 1))},
        {"a key type with no method", changed(6, 0x7f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Request request = Manage(0, "n2", 0x22, c.key);
        request.u32(1001).list({"n3"});
        const Reply a = invoke("RequestNodeManagement", request);
        ASSERT_EQ(0, a.rc);
        EXPECT_NE(std::string::npos, a.message.find("2655-050")) << a.message;
        EXPECT_TRUE(a.types.empty());
        EXPECT_TRUE(Trusted("n2").empty());
        EXPECT_TRUE(Trusted("n3").empty());
    }
    EXPECT_EQ(listBefore, Slurp(kThl));
    EXPECT_EQ(aclBefore, Slurp(vivid::ACLFile::kDefaultPath));
    EXPECT_NE(std::string::npos, List("Hostname").find("No resources found")) << List("Hostname");

    // The node's own token is taken as before.
    Request request = Manage(0, "n2", 0x22, good);
    ASSERT_EQ(0u, invoke("RequestNodeManagement", request).errnum);
    EXPECT_EQ(good, Trusted("n2"));
}

// An unsigned request naming a managed node's NodeID under another host
// name would rename that node to the sender's name and trust the sender's
// key there: it is refused unless the node's own name holds no key or the
// request's.
TEST_F(NodeAuthHub, AnUnsignedRequestCannotTakeAnotherNodesId) {
    addUnrecognized(1);
    const std::vector<uint8_t> one = Token("node-one");
    Request seed = Manage(0, "n1", 0x11, one);
    ASSERT_EQ(0u, invoke("RequestNodeManagement", seed).errnum);
    const std::string aclBefore = Slurp(vivid::ACLFile::kDefaultPath);
    const std::string listBefore = Slurp(kThl);
    Request taken = Manage(0, "n3", 0x11, Token("intruder"));
    const Reply a = invoke("RequestNodeManagement", taken);
    ASSERT_EQ(0, a.rc);
    EXPECT_NE(std::string::npos, a.message.find("2655-043")) << a.message;
    EXPECT_EQ("n1::17\n", List("Hostname::UniversalId"));
    EXPECT_TRUE(Trusted("n3").empty());
    EXPECT_EQ(listBefore, Slurp(kThl));
    EXPECT_EQ(aclBefore, Slurp(vivid::ACLFile::kDefaultPath));

    // The node itself, under a new name and with its own key, still moves.
    Request renamed = Manage(0, "n3", 0x11, one);
    ASSERT_EQ(0u, invoke("RequestNodeManagement", renamed).errnum);
    EXPECT_EQ("n3::17\n", List("Hostname::UniversalId"));
}

// The pairs after the six elements are read only when they are whole:
// attributes by id and the host lists, which may add hosts or confirm them.
TEST_F(NodeAuthHub, OptionalPairsAreReadOnlyWhenWhole) {
    addUnrecognized(1);
    const std::vector<uint8_t> key = Token("node-two");
    Trust("n4", key);  // the same key: confirmed, not a conflict
    Request whole = Manage(0, "n2", 0x22, key);
    whole.u32(vivid::kMnLParID).str("lp7").u32(1001).list({"n3", "n4"});
    ASSERT_EQ(0u, invoke("RequestNodeManagement", whole).errnum);
    EXPECT_EQ("n2::lp7\n", List("Hostname::LParID"));
    EXPECT_EQ(key, Trusted("n3"));
    EXPECT_EQ(key, Trusted("n4"));

    // Seven elements: a tag alone, nothing read.
    Request seven = Manage(0, "n1", 0x11, Token("node-one"));
    seven.u32(vivid::kMnLParID);
    ASSERT_EQ(0u, invoke("RequestNodeManagement", seven).errnum);
    // Nine: no pair read either.
    Request nine = Manage(0, "n1", 0x11, Token("node-one"));
    nine.u32(vivid::kMnLParID).str("lp9").u32(1001);
    ASSERT_EQ(0u, invoke("RequestNodeManagement", nine).errnum);
    EXPECT_EQ("\n", List("LParID", "Hostname=='n1'"));
    EXPECT_TRUE(Trusted("n1") == Token("node-one"));
}

// ---- signed requests, on a sandbox that is the console -------------------------

const std::string kServer = "9117-570*10ABCDE";
using vividconsole::kFixture;

// The signature of elements [first, first + count) of a request, as a node
// makes it with its server's key.
std::vector<uint8_t> Sign(Request& r, int first, int count, const ServerKey& key) {
    ServerKey k = key;
    sec_buffer_desc kd{int32_t(k.size()), k.data()}, sig{};
    qv_structured_data_t* sd = r.sd();
    if (DYX_COMMON::signSD(&sd->elements[first], count, &kd, &sig) != 0) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(sig.value),
                             static_cast<uint8_t*>(sig.value) + sig.length);
    sec_release_buffer(&sig);
    return out;
}

// A v512/513 request signed over elements 2-5; `tamper` changes the host
// name after signing.
Request SignedManage(uint32_t version, const std::string& host, uint64_t id,
                     const std::vector<uint8_t>& nodeKey, const ServerKey& key,
                     const std::string& tamper = "") {
    Request unsignedForm = Manage(version, host, id, nodeKey, kServer);
    const std::vector<uint8_t> digest = Sign(unsignedForm, 2, 4, key);
    return Manage(version, tamper.empty() ? host : tamper, id, nodeKey, kServer, digest);
}

bool OnConsole() { return fs::exists("/opt/vyt/bin/lsvyt"); }

class NodeAuthConsole : public NodeAuthHub {
  protected:
    static void SetUpTestSuite() {
        if (OnConsole()) NodeAuthHub::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        if (OnConsole()) NodeAuthHub::TearDownTestSuite();
    }
    void SetUp() override {
        if (!OnConsole()) GTEST_SKIP() << "needs QV_DYX_CONSOLE=1";
        NodeAuthHub::SetUp();
    }
    // The console lists one server and takes every key push.
    void beforeHub() override { vividconsole::listOneServer(kServer); }
    // The key the daemon pushed for the server, read as the stand-in
    // recorded it (the text on its standard input).
    ServerKey key() {
        ServerKey k{};
        EXPECT_TRUE(qvtest::eventually([&] { return vividconsole::pushedKey(kServer, k); }))
            << Slurp(kFixture / "setkeyoncec.log");
        return k;
    }
    // The pushes of the server's key the stand-in has logged, begun or (in
    // "setkeyoncec.ended") ended.
    static int pushes(const char* log = "setkeyoncec.log") {
        std::istringstream in(Slurp(kFixture / log));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("[" + kServer + "][8]", 0) == 0) ++n;
        return n;
    }
};

// A refresh pushes every server's key again, an outside command per server
// that may run for minutes; its requester does not wait for them: with a
// push held, refreshes from more clients than the daemon has request
// threads are each answered, and so is another client's request, and the
// keys are pushed again once more after the refreshes' answers.
TEST_F(NodeAuthConsole, RefreshesAreAnsweredWhileTheKeyPushesRun) {
    key();  // the start's push
    // Ended before the hold: the stand-in logs a push before it looks for
    // the hold, and a start's push held instead would keep the refresh's,
    // which runs after it on the same thread, from beginning.
    ASSERT_TRUE(qvtest::eventually([&] { return pushes("setkeyoncec.ended") >= pushes(); }))
        << Slurp(kFixture / "setkeyoncec.log");
    const int before = pushes();
    const fs::path hold = kFixture / "setkeyoncec.hold";
    std::ofstream(hold).close();
    std::vector<std::future<qvtest::RunResult>> answers;
    answers.push_back(std::async(std::launch::async, [] {
        return program("cfgreloader", {"-c", kClass});
    }));
    ASSERT_TRUE(qvtest::eventually([&] { return pushes() >= before + 1; }))
        << Slurp(kFixture / "setkeyoncec.log");
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [] {
            return program("cfgreloader", {"-c", kClass});
        }));
    answers.push_back(std::async(std::launch::async, [] {
        return program("reslister", {"-c", kClass + "::Variety"});
    }));
    const auto deadline = std::chrono::steady_clock::now() + qvtest::kPatience / 2;
    size_t answered = 0;
    for (auto& a : answers)
        if (a.wait_until(deadline) == std::future_status::ready) ++answered;
    EXPECT_EQ(answers.size(), answered) << "answered while a push was held";
    fs::remove(hold);
    for (auto& a : answers) {
        const qvtest::RunResult r = a.get();
        EXPECT_EQ(0, r.status) << Out(r);
    }
    EXPECT_TRUE(qvtest::eventually([&] { return pushes() >= before + 2; }))
        << Slurp(kFixture / "setkeyoncec.log");
}

// Every key push held from before the daemon starts (the stand-in waits
// while the hold is there; it goes when the test ends at the latest, so
// that the daemon can stop).
class NodeAuthConsoleHeldPush : public NodeAuthConsole {
  protected:
    void beforeHub() override {
        NodeAuthConsole::beforeHub();
        std::ofstream(kHold).close();
    }
    void TearDown() override {
        fs::remove(kHold);
        NodeAuthConsole::TearDown();
    }
    static inline const fs::path kHold = kFixture / "setkeyoncec.hold";
};

// Every server list the partition status poll reads pushes the keys again,
// an outside command per server that may run for minutes; the poll does not
// wait for them.  The daemon's start reads the list and the first poll
// comes two (scaled) minutes later: with the start's push held, it comes on
// time (it came only once the push had been ended at its time limit, and
// the start waited as long), and the keys are pushed again once the push is
// let go.
TEST_F(NodeAuthConsoleHeldPush, ThePollGoesOnWhileTheKeysArePushed) {
    // The times of the polls, as the stand-in logged them ("run <seconds>").
    auto polls = [] {
        std::istringstream in(Slurp(kFixture / "getcimstatus.log"));
        std::vector<double> at;
        for (std::string word, time; in >> word >> time;) at.push_back(std::stod(time));
        return at;
    };
    ASSERT_TRUE(qvtest::eventually([&] { return pushes() >= 1; }))
        << Slurp(kFixture / "setkeyoncec.log");
    const auto limit = qv::scaled_seconds(300.0);  // the push's time limit
    ASSERT_TRUE(qvtest::eventually(
        [&] { return polls().size() >= 2; },
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * limit) + qvtest::kPatience));
    const std::vector<double> at = polls();
    EXPECT_LT(at[1] - at[0], std::chrono::duration<double>(limit).count())
        << "the poll waited for the held push";
    fs::remove(kHold);
    EXPECT_TRUE(qvtest::eventually([&] { return pushes() >= 2; }))
        << Slurp(kFixture / "setkeyoncec.log");
}

// A node signing with its server's key is managed: the answer is signed
// with the same key and carries this server's public key; the node's key is
// trusted, its root may use the managed-node class, and no remote shell is
// set up for a signed request.
TEST_F(NodeAuthConsole, ASignedRequestIsAnsweredSignedAndTrusted) {
    const ServerKey k = key();
    const std::vector<uint8_t> nodeKey = Token("node-two");
    Request v513 = SignedManage(513, "n2", 0x22, nodeKey, k);
    Reply a = invoke("RequestNodeManagement", v513, &k);
    ASSERT_EQ(0u, a.errnum) << a.message;
    EXPECT_EQ(11u, a.types.size());
    EXPECT_EQ(0, a.digestCheck);
    EXPECT_EQ(LocalToken(), a.mgmtKey);
    EXPECT_EQ("5823-470", a.clusterTM);
    EXPECT_EQ(nodeKey, Trusted("n2"));
    EXPECT_EQ("n2::Managed\n", List("Hostname::Mode"));
    const std::string acl = Slurp(vivid::ACLFile::kDefaultPath);
    EXPECT_NE(std::string::npos, acl.find("root@n2")) << acl;
    EXPECT_NE(std::string::npos, acl.find("everyone else on n2 has read-only access")) << acl;

    // Version 512: the short answer, also signed.  A verified request may
    // replace its own host's key.
    const std::vector<uint8_t> newKey = Token("node-two-renewed");
    Request v512 = SignedManage(512, "n2", 0x22, newKey, k);
    a = invoke("RequestNodeManagement", v512, &k);
    ASSERT_EQ(0u, a.errnum) << a.message;
    EXPECT_EQ(7u, a.types.size());
    EXPECT_EQ(0, a.digestCheck);
    EXPECT_EQ(newKey, Trusted("n2"));

    // An unsigned version 1 request taken through AddUnrecognizedNodes runs
    // the console's remote-shell set-up; the signed ones did not.
    addUnrecognized(1);
    Request v1 = Manage(1, "n3", 0x33, Token("node-three"), kServer);
    ASSERT_EQ(0u, invoke("RequestNodeManagement", v1).errnum);
    EXPECT_TRUE(qvtest::eventually([] { return Slurp(kFixture / "remoteshell.log") != ""; }));
    EXPECT_EQ("[-n][n3]\n", Slurp(kFixture / "remoteshell.log"));
}

// A signed request that replaced its host's key and then failed (the ACL
// change refused) leaves the key the host had.
TEST_F(NodeAuthConsole, AFailedSignedRequestLeavesTheKeyItReplaced) {
    const ServerKey k = key();
    const std::vector<uint8_t> before = Token("node-two"), renewed = Token("node-two-renewed");
    Trust("n2", before);
    refusedAclFile();
    Request v512 = SignedManage(512, "n2", 0x22, renewed, k);
    const Reply a = invoke("RequestNodeManagement", v512, &k);
    ASSERT_EQ(0, a.rc);
    EXPECT_NE(std::string::npos, a.message.find("2655-202")) << a.errnum << " " << a.message;
    EXPECT_EQ(before, Trusted("n2"));
}

TEST_F(NodeAuthConsole, ABadSignatureChangesNoTrust) {
    const ServerKey k = key();
    Trust("n4", Token("already-trusted"));
    const std::string aclBefore = Slurp(vivid::ACLFile::kDefaultPath);
    const std::string listBefore = Slurp(kThl);
    ServerKey wrong = k;
    wrong[0] ^= 0x02;
    struct Case {
        const char* what;
        Request request;
    };
    Case cases[] = {
        {"another key", SignedManage(513, "n2", 0x22, Token("x"), wrong)},
        {"host name changed after signing", SignedManage(513, "n2", 0x22, Token("x"), k, "n4")},
        {"version 2 however signed", SignedManage(2, "n2", 0x22, Token("x"), k)},
        // Signed for n2, but the unsigned list names a host trusted with
        // another key.
        {"list 1001 naming a trusted host",
         std::move(SignedManage(513, "n2", 0x22, Token("x"), k).u32(1001).list({"n4"}))},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply a = invoke("RequestNodeManagement", c.request);
        EXPECT_NE(std::string::npos, a.message.find("2655-043")) << a.message;
        EXPECT_TRUE(a.types.empty());
    }
    EXPECT_EQ(listBefore, Slurp(kThl));
    EXPECT_EQ(aclBefore, Slurp(vivid::ACLFile::kDefaultPath));
}

// A signed setACL whose NodePublicKey is no host token is refused before
// anything is written, as the request to be managed is.
TEST_F(NodeAuthConsole, SetAclRefusesAKeyThatIsNoHostToken) {
    const ServerKey k = key();
    const std::string aclBefore = Slurp(vivid::ACLFile::kDefaultPath);
    const std::string listBefore = Slurp(kThl);
    for (const std::vector<uint8_t>& nodeKey :
         {std::vector<uint8_t>{'n', 'o', 'd', 'e'}, std::vector<uint8_t>(64, 'A')}) {
        Request body;
        body.bin({}).str("lp1").str(kServer).bin(nodeKey).str("n1");
        const std::vector<uint8_t> digest = Sign(body, 1, 4, k);
        Request r;
        r.bin(digest).str("lp1").str(kServer).bin(nodeKey).str("n1").list({"n2"});
        const Reply a = invoke("setACL", r);
        ASSERT_EQ(0, a.rc);
        EXPECT_NE(std::string::npos, a.message.find("2655-200")) << a.message;
        EXPECT_TRUE(a.types.empty());
    }
    EXPECT_EQ(aclBefore, Slurp(vivid::ACLFile::kDefaultPath));
    EXPECT_EQ(listBefore, Slurp(kThl));
    EXPECT_TRUE(Trusted("n1").empty());
    EXPECT_TRUE(Trusted("n2").empty());
}

// setACL and clearACL, signed over elements 1-4 and 1-3.
TEST_F(NodeAuthConsole, SetAndClearAclFollowTheirHostLists) {
    const ServerKey k = key();
    const std::vector<uint8_t> nodeKey = Token("node-key");
    auto setAcl = [&](const std::vector<std::string>& listA) {
        Request body;
        body.bin({}).str("lp1").str(kServer).bin(nodeKey).str("n1");
        const std::vector<uint8_t> digest = Sign(body, 1, 4, k);
        Request r;
        r.bin(digest).str("lp1").str(kServer).bin(nodeKey).str("n1");
        if (!listA.empty()) r.list(listA);
        return r;
    };
    Request two = setAcl({"n2", "n3"});
    Reply a = invoke("setACL", two);
    ASSERT_EQ(0u, a.errnum) << a.message;
    EXPECT_EQ(4u, a.types.size());
    std::string acl = Slurp(vivid::ACLFile::kDefaultPath);
    for (const char* h : {"root@n2", "root@n3", "everyone else on n2", "everyone else on n3"})
        EXPECT_NE(std::string::npos, acl.find(h)) << h << "\n" << acl;
    EXPECT_EQ(nodeKey, Trusted("n2"));
    EXPECT_EQ(nodeKey, Trusted("n3"));
    EXPECT_EQ(nodeKey, Trusted("n1"));

    // Unsigned: a wrong digest is refused.
    Request bad = setAcl({});
    bad.sd()->elements[0].value.ptr_binary->length = 0;
    EXPECT_NE(std::string::npos, invoke("setACL", bad).message.find("2655-201"));

    Request clearBody;
    clearBody.bin({}).str("lp1").str(kServer).str("n1");
    const std::vector<uint8_t> cd = Sign(clearBody, 1, 3, k);
    Request clear;
    clear.bin(cd).str("lp1").str(kServer).str("n1").list({"n2", "n3"});
    a = invoke("clearACL", clear);
    ASSERT_EQ(0u, a.errnum) << a.message;
    acl = Slurp(vivid::ACLFile::kDefaultPath);
    EXPECT_EQ(std::string::npos, acl.find("root@n2")) << acl;
    EXPECT_EQ(std::string::npos, acl.find("root@n3")) << acl;
    EXPECT_TRUE(Trusted("n2").empty());
    EXPECT_TRUE(Trusted("n3").empty());

    // A trusted host list that cannot be written: 2655-040, and the ACL
    // entries just written are taken out again.
    const std::string before = Slurp(vivid::ACLFile::kDefaultPath);
    fs::remove(kThl);
    fs::create_directory(kThl);
    Request failing = setAcl({"n4"});
    a = invoke("setACL", failing);
    EXPECT_NE(std::string::npos, a.message.find("2655-040")) << a.message;
    EXPECT_EQ(std::string::npos, Slurp(vivid::ACLFile::kDefaultPath).find("root@n4"));
    fs::remove(kThl);
}

// The ACL file written through setACL's unsigned host lists, as an
// unprivileged local user would try it: a request signed for a managed
// partition (the signature covers its four fixed elements only) resent by
// qvtest1 with other lists.  The first list's name carries line ends that
// would make the entries' lines a stanza of Zyb.DmsCtrl granting qvtest1
// "rw" (the identity and the comments are cut at 127 characters, so only
// one copy of the name holds the whole stanza header).  Every such request
// is refused whole: the ACL file and the trusted host list stay byte for
// byte, and qvtest1 stays refused on Zyb.DmsCtrl once the hub has read the
// file again.
TEST_F(NodeAuthConsole, UnsignedHostListsCannotWriteTheAclFile) {
    if (!all_users_mapped()) GTEST_SKIP() << "needs real root to run a program as another user";
    const ServerKey k = key();
    std::string hex;
    for (unsigned char b : k) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const std::vector<std::string> dmsSet = {"-s", "Zyb.DmsCtrl::::Frequency::20"};
    qvtest::RunResult r = program("reschanger", dmsSet, true);
    ASSERT_NE(std::string::npos, r.err.find("2610-418 ")) << r.out << r.err;
    // The resent request is answered as the partition's own.
    r = program("nodeclient", {"setacl", hex, "n1", "n2"}, true);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string aclBefore = Slurp(vivid::ACLFile::kDefaultPath);
    const std::string listBefore = Slurp(kThl);

    std::string injected = "n2 * rw\n qvtest1@LOCALHOST * rw\n#";
    injected += std::string(115 - injected.size(), 'x') + "\nZyb.DmsCtrl";
    ASSERT_EQ(127u, injected.size());
    std::vector<std::string> many;
    for (int i = 0; i < 33; ++i) many.push_back("m" + std::to_string(i));
    struct Case {
        const char* what;
        std::string host;
        std::vector<std::string> lists;
    } cases[] = {
        {"a list A name holding line ends", "n1", {injected}},
        {"a list A name holding blanks", "n1", {"n2", "qvtest1@LOCALHOST * rw"}},
        {"a list A name too long for its identity", "n1", {std::string(123, 'a')}},
        {"33 names in list A", "n1", many},
        {"a list B name holding line ends", "n1", {"n2", "--", injected}},
        {"a signed node host name holding line ends", "n1\nZyb.DmsCtrl", {"n2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"setacl", hex, c.host};
        args.insert(args.end(), c.lists.begin(), c.lists.end());
        r = program("nodeclient", args, true);
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.out.find("2655-200")) << r.out << r.err;
    }
    EXPECT_EQ(aclBefore, Slurp(vivid::ACLFile::kDefaultPath));
    EXPECT_EQ(listBefore, Slurp(kThl));
    // Once the hub has read the file again (a class qvtest1 is now given
    // answers it), Zyb.DmsCtrl still refuses qvtest1.
    const std::vector<std::string> groups = {"-c", "Zyb.NodeGroup::Variety"};
    ASSERT_NE(0, program("reslister", groups, true).status);
    vivid::StanzaEntry canary;
    canary.init("qvtest1@LOCALHOST", vivid::ACLFile::kBoth, vivid::ACLFile::kRead, "canary");
    ASSERT_EQ(0, vivid::ACLFile().AddOrUpdateEntries("Zyb.NodeGroup", &canary, 1));
    ASSERT_EQ(0, vivid::ACLFile::refreshrmc());
    EXPECT_TRUE(qvtest::eventually([&] { return program("reslister", groups, true).status == 0; }))
        << Slurp(vivid::ACLFile::kDefaultPath);
    r = program("reschanger", dmsSet, true);
    EXPECT_NE(0, r.status) << Slurp(vivid::ACLFile::kDefaultPath);
    EXPECT_NE(std::string::npos, r.err.find("2610-418 ")) << r.out << r.err;
}

}  // namespace
