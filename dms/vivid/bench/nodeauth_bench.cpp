// Node authentication's costs next to their floors:
//
//   QV_DYX_CONSOLE=1 tools/sandbox build/bin/vivid_nodeauth_bench [ROUNDS]   (default 300)
//
// - RequestNodeManagement (version 512, signed, for one node again and
//   again: a verified signature, the trusted host list, the node's update,
//   the ACL file rewritten and the hub asked to re-read it, a signed
//   answer) through the real hub to nodekeeperd, next to the class action
//   Ping of Test.B on rmstub with the same input (the hub and the manager
//   API's floor, run first on the benchmark hub);
// - the signature check alone (verifySD over the signed elements) next to
//   "openssl speed des-cbc" over blocks of the same size;
// - a key push series for 100 servers through the console stand-ins, and
//   the longest key look-up while it runs (the keys are held only while
//   copied).
// Figures are requests per second and medians; the ratios, last, are the
// request's rate over the floor's and the check's time over openssl's.
// Not a test.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PartitionStatus.h"
#include "ServerKeys.h"
#include "bench_hub.h"
#include "msgguard/msgguard_has.h"
#include "resclient/mc_api.h"
#include "rm_node.h"
#include "secgate/secgate.h"
#include "vivid/dyx_common.h"
#include "vivid/vivid_messages.h"
#include "vivid_console.h"
#include "vivid_node.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBin = QV_BIN_DIR;
const std::string kServer = "9117-570*10ABCDE";
const std::string kStub = "/var/qv/nodeauthbench";

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "vivid_nodeauth_bench: %s\n", what.c_str());
    std::exit(1);
}

double Seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Figures {
    double rate = 0, medianMs = 0;
};

// `rounds` calls of `one`, each true when answered without error.
Figures Measure(int rounds, const std::function<bool()>& one) {
    if (!one()) return {-1, -1};
    std::vector<double> t;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!one()) return {-1, -1};
        t.push_back(Seconds(t0) * 1000);
    }
    Figures f;
    f.rate = rounds / Seconds(start);
    std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    f.medianMs = t[t.size() / 2];
    return f;
}

// The six elements of a version 512 request, signed over elements 2-5.
struct SignedRequest {
    std::vector<uint8_t> digest, nodeKey;
    std::string host = "benchnode", mtms = kServer;
    std::vector<uint8_t> sdBytes;
    std::vector<std::vector<uint8_t>> blocks;

    static qv_binary_t* bin(std::vector<std::vector<uint8_t>>& blocks,
                            const std::vector<uint8_t>& b) {
        auto& m = blocks.emplace_back(sizeof(qv_binary_t) + b.size());
        auto* v = reinterpret_cast<qv_binary_t*>(m.data());
        v->length = uint32_t(b.size());
        if (!b.empty()) std::memcpy(v->data, b.data(), b.size());
        return v;
    }
    qv_structured_data_t* sd() {
        blocks.clear();
        sdBytes.assign(sizeof(qv_structured_data_t) + 6 * sizeof(qv_structured_data_element_t), 0);
        auto* s = reinterpret_cast<qv_structured_data_t*>(sdBytes.data());
        s->element_count = 6;
        qv_structured_data_element_t* e = s->elements;
        e[0].data_type = QV_UINT32;
        e[0].value.val_uint32 = 512;
        e[1].data_type = QV_BINARY_PTR;
        e[1].value.ptr_binary = bin(blocks, digest);
        e[2].data_type = QV_CHAR_PTR;
        e[2].value.ptr_char = host.data();
        e[3].data_type = QV_UINT64;
        e[3].value.val_uint64 = 0x4242;
        e[4].data_type = QV_CHAR_PTR;
        e[4].value.ptr_char = mtms.data();
        e[5].data_type = QV_BINARY_PTR;
        e[5].value.ptr_binary = bin(blocks, nodeKey);
        return s;
    }
    void sign(const vivid::ServerKey& key) {
        digest.clear();
        qv_structured_data_t* s = sd();
        vivid::ServerKey k = key;
        sec_buffer_desc kd{int32_t(k.size()), k.data()}, sig{};
        if (DYX_COMMON::signSD(&s->elements[2], 4, &kd, &sig) != 0) Fail("signSD");
        digest.assign(static_cast<uint8_t*>(sig.value),
                      static_cast<uint8_t*>(sig.value) + sig.length);
        sec_release_buffer(&sig);
    }
};

bool ClassAction(mc_sess_hndl_t s, const char* cls, const char* action, qv_structured_data_t* in) {
    mc_class_action_rsp_2_t* rsp = nullptr;
    qv_uint32_t n = 0;
    const int rc = mc_invoke_class_action_bp_2(s, &rsp, &n, cls, action, nullptr, 0, in);
    const bool ok = rc == 0 && n > 0 && rsp[0].mc_error.mc_errnum == 0;
    if (!ok && rc == 0 && n > 0 && rsp[0].mc_error.mc_error_msg)
        std::fprintf(stderr, "%s: %s\n", action, rsp[0].mc_error.mc_error_msg);
    if (rsp) mc_free_response_1(rsp);
    return ok;
}

std::vector<uint8_t> NodeToken() {
    std::string id(128, 'k');
    sec_buffer_t t = nullptr;
    if (sec_create_host_token("benchnode", int(id.size()), id.data(), SEC_HOSTID_RSA1024, &t) != 0)
        Fail("no token");
    std::vector<uint8_t> out(static_cast<uint8_t*>(t->value),
                             static_cast<uint8_t*>(t->value) + t->length);
    sec_release_host_token(&t);
    return out;
}

// openssl's des-cbc rate in bytes per second for blocks of `bytes`; -1 when
// it cannot be had.
double OpensslDes(size_t bytes) {
    // DES lives in OpenSSL 3's legacy provider.
    const std::string size = std::to_string(bytes);
    const std::string out =
        rmnode::shell("openssl speed -provider legacy -provider default -seconds 1 -bytes " + size +
                      " -evp des-cbc 2>/dev/null || openssl speed -seconds 1 -bytes " + size +
                      " -evp des-cbc 2>/dev/null");
    const size_t at = out.rfind("DES-CBC ");
    if (at == std::string::npos) return -1;
    std::istringstream line(out.substr(at + 8));
    std::string v;
    line >> v;  // "66624.69k"
    if (v.empty()) return -1;
    double x = std::atof(v.c_str());
    if (v.back() == 'k') x *= 1000;
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    if (rounds <= 0) Fail("ROUNDS must be positive");
    if (std::getenv("QV_SANDBOX") == nullptr) Fail("run it in the sandbox (tools/sandbox)");
    if (!fs::exists("/opt/dyx/bin/setkeyoncec")) Fail("run it with QV_DYX_CONSOLE=1");
    const std::vector<uint8_t> nodeKey = NodeToken();
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;

    // The floor: Ping of Test.B (rmstub echoes a class action's input).
    SignedRequest floorInput;
    floorInput.nodeKey = nodeKey;
    floorInput.digest.assign(SEC_DES_TRAILER_LENGTH, 0x5a);
    // In a child of its own: the client library keeps the first session's
    // mechanism for the process.
    Figures ping;
    const std::string pingFile = "/var/qv/nodeauthbench.ping";
    if (const pid_t child = fork(); child == 0) {
        const pid_t hub =
            mcdbench::start_bench_hub(kBin, kStub, "class 13\nunlogged InvokeClassAction\n");
        if (hub < 0) Fail("the benchmark hub did not start");
        mc_sess_hndl_t s{};
        if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0)
            Fail("no session with the benchmark hub");
        ping = Measure(rounds, [&] { return ClassAction(s, "Test.B", "Ping", floorInput.sd()); });
        mc_end_session_1(s);
        mcdbench::stop_bench_hub(hub, kStub);
        std::ofstream(pingFile) << ping.rate << " " << ping.medianMs << "\n";
        _exit(0);
    } else {
        int status = 0;
        waitpid(child, &status, 0);
        std::ifstream in(pingFile);
        if (!(in >> ping.rate >> ping.medianMs)) Fail("the floor was not measured");
    }

    // nodekeeperd on the console, its key of the server as the push
    // stand-in received it.
    vividconsole::listOneServer(kServer);
    pid_t master = -1;
    if (std::string e = vividnode::prepare(master); !e.empty()) Fail(e);
    rmnode::fresh(vividnode::kManagers);
    rmnode::shell(kBin + "/pairforge -n -m rsa1024");
    std::ofstream("/var/qv/cfg/qv_has.thl").close();
    std::ofstream("/var/qv/cfg/qvrmc.acls") << "DEFAULT\n root@LOCALHOST * rw\n";
    rmnode::shell(kBin + "/subsysstart -s qvrmc -e '" + rmnode::hubEnvironment("1") + "'");
    if (!qvtest::eventually([] {
            return rmnode::program("reslister", {"-c", "Zyb.ManagedNode::Variety"}).status == 0;
        }))
        Fail("the hub or nodekeeperd does not answer");
    vivid::ServerKey key{};
    if (!qvtest::eventually([&] { return vividconsole::pushedKey(kServer, key); }))
        Fail("no key was pushed");
    // The client of the controller's hub uses the "unix" mechanism.
    setenv("QV_SEC_CONFIG", rmnode::kSecConfig.c_str(), 1);
    unsetenv("QV_TESTMECH_SCRIPT");
    mc_sess_hndl_t s{};
    if (!qvtest::eventually(
            [&] { return mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s) == 0; }))
        Fail("no session with nodekeeperd's hub");
    SignedRequest request;
    request.nodeKey = nodeKey;
    request.sign(key);
    const Figures manage = Measure(rounds, [&] {
        return ClassAction(s, "Zyb.NodeAuthenticate", "RequestNodeManagement", request.sd());
    });
    mc_end_session_1(s);

    // The signature check alone, over the bytes the request signs.
    qv_structured_data_t* sd = request.sd();
    sec_buffer_desc marshalled{};
    DYX_COMMON::marshalSD(&sd->elements[2], 4, marshalled);
    const size_t signedBytes = size_t(marshalled.length);
    std::free(marshalled.value);
    vivid::ServerKey k = key;
    sec_buffer_desc kd{int32_t(k.size()), k.data()}, sig{};
    DYX_COMMON::binary2sec(sd->elements[1].value.ptr_binary, &sig);
    constexpr int kChecks = 20000;
    auto t0 = Clock::now();
    for (int i = 0; i < kChecks; ++i)
        if (DYX_COMMON::verifySD(&sd->elements[2], 4, &kd, &sig) != 0) Fail("verifySD");
    const double checkUs = Seconds(t0) * 1e6 / kChecks;
    const double des = OpensslDes(signedBytes);
    const double desUs = des > 0 ? signedBytes / des * 1e6 : -1;

    // A push series for 100 servers, and key look-ups while it runs.
    std::vector<std::string> servers;
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "9117-570*10%05d", i);
        servers.push_back(name);
    }
    double seriesSec = 0, longestLookupUs = 0;
    {
        vivid::ServerKeys keys(vivid::PartitionStatus::setKeyOnCEC);
        keys.processCECList({servers[0]});
        std::atomic<bool> done{false};
        std::thread lookups([&] {
            vivid::ServerKey copy{};
            while (!done) {
                const auto l0 = Clock::now();
                keys.copyKey(servers[0], copy);
                longestLookupUs = std::max(longestLookupUs, Seconds(l0) * 1e6);
            }
        });
        t0 = Clock::now();
        keys.processCECList(servers);
        seriesSec = Seconds(t0);
        done = true;
        lookups.join();
    }

    std::printf("RequestNodeManagement v512: %.0f/s, median %.2f ms\n", manage.rate,
                manage.medianMs);
    std::printf("Ping of Test.B on rmstub:   %.0f/s, median %.2f ms\n", ping.rate, ping.medianMs);
    std::printf("signature check of %zu bytes: %.2f us; openssl des-cbc over as many: %.2f us\n",
                signedBytes, checkUs, desUs);
    std::printf(
        "key push series for 100 servers: %.2f s (%.1f ms a push); longest key look-up "
        "meanwhile %.0f us\n",
        seriesSec, seriesSec * 10, longestLookupUs);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    std::printf("  RequestNodeManagement / Ping of Test.B (requests/s) %.2f\n",
                ping.rate > 0 ? manage.rate / ping.rate : -1);
    std::printf("  signature check / openssl des-cbc over as many bytes (time) %.2f\n",
                desUs > 0 ? checkUs / desUs : -1);
    rmnode::shell(kBin + "/subsyshalt -s qvrmc");
    return 0;
}
