// thlmerge_bench: the configuration manager's file writers and its host
// membership subscriber against the physical limits of the same work, in
// one run (no other program does this merge, so the peer is the least any
// merge must do):
//  - sec_upd_thl_from_list merging the keys of 32, 512 and 2048 nodes (a
//    host name and two addresses each, every record replaced) into a list
//    file of those nodes, beside writing, syncing and renaming a file of
//    the merged bytes;
//  - genSecNodeFile for one domain of as many nodes with two addresses,
//    beside writing, syncing and renaming its text;
//  - host-membership deltas of 2048 hosts applied per second by the
//    subscriber (through the group-services client library, against
//    gssimd), beside gssimd's delivery rate of the same notifications to a
//    subscriber that does nothing with them.
// The ratios (peer time / our time: 1.0 is the limit) are printed last.
// Run it in the sandbox (the paths are fixed):
//   tools/sandbox build/bin/thlmerge_bench
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CurrentDomain.h"
#include "ReroruVORmcp.h"
#include "ReroruVOSubscriber.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "has_internal.h"
#include "hbsim/control.h"
#include "qv/coding.h"
#include "thlset/sec_thlset.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double seconds(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The peer: the bytes written to a temporary, synced and renamed.
void writeSyncRename(const std::string& path, const Bytes& data) {
    const std::string temp = path + ".peer";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size()) ||
        fdatasync(fd) != 0 || ::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::perror("peer");
        std::exit(1);
    }
}

std::string address(int net, int k) {
    return "10." + std::to_string(net) + "." + std::to_string(k / 256) + "." +
           std::to_string(k % 256);
}

Bytes tokenOf(int k, int generation) {
    char hex[129];
    for (int i = 0; i < 64; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", (k * 7 + i + generation) & 255);
    sec_buffer_t t = nullptr;
    if (sec_set_host_token(hex, SEC_HOSTID_RSA512, &t) != 0) std::exit(1);
    const auto* p = static_cast<const uint8_t*>(t->value);
    Bytes b(p, p + t->length);
    sec_release_host_token(&t);
    return b;
}

std::vector<std::string> namesOf(int k) {
    return {"node" + std::to_string(k) + ".bench", address(0, k), address(1, k)};
}

double g_ratio[3][2];

// Times `step` (ours) against writing, syncing and renaming the bytes it left
// in `made`, prints the row and keeps the ratio.
template <class Step>
void timeAgainstPeer(const char* label, int nodes, const char* made, const char* peerPath,
                     double& ratio, Step step) {
    const int reps = std::max(5, 4000 / nodes);
    auto t0 = Clock::now();
    for (int i = 0; i < reps; ++i) step(i);
    const double ours = seconds(t0) / reps;
    const Bytes bytes = readAll(made);
    t0 = Clock::now();
    for (int i = 0; i < reps; ++i) writeSyncRename(peerPath, bytes);
    const double peer = seconds(t0) / reps;
    std::printf("%s %4d nodes %7zu bytes: %8.3f ms, write+sync+rename %8.3f ms\n", label, nodes,
                bytes.size(), ours * 1e3, peer * 1e3);
    ratio = peer / ours;
}

void benchThl(int nodes, int row) {
    // The file: every node's three records of generation 0.
    sec_thlist_t first = nullptr, list = nullptr;
    for (int k = 1; k <= nodes; ++k)
        for (const std::string& n : namesOf(k)) {
            Bytes t0 = tokenOf(k, 0), t1 = tokenOf(k, 1);
            sec_buffer_desc a{int32_t(t0.size()), t0.data()}, b{int32_t(t1.size()), t1.data()};
            sec_add_host_token_to_list(n.c_str(), &a, &first);
            sec_add_host_token_to_list(n.c_str(), &b, &list);
        }
    ::unlink(SEC_THL_FILE);
    const int fd = ::open(SEC_THL_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0444);
    ::close(fd);
    if (sec_upd_thl_from_list(first) != 0) std::exit(1);
    timeAgainstPeer("merge  ", nodes, SEC_THL_FILE, "/var/qv/cfg/peer.thl", g_ratio[row][0],
                    [&](int i) {
                        if (sec_upd_thl_from_list(i % 2 ? first : list) != 0) std::exit(1);
                    });
    sec_release_thl_list(first);
    sec_release_thl_list(list);
}

// One domain of `nodes` nodes with a host name and two addresses each.
class Domain : public DefinedDomain, public DomainJournal {
  public:
    const char* getName() override { return "bench"; }
    DomainJournal* getJournal() override { return this; }
    void relJournal() override {}
    const char* getActiveVersion() override { return "2.3.1.0"; }
    int getMixedVersions() override { return 0; }
    void setMixedVersions(int) override {}
    void mountTree() override {}
    void unmountTree() override {}
    void getUpdates(void**, unsigned int*) override {}
    void applyUpdates(void*, unsigned int) override {}
    void commitUpdates(void*) override {}
    void abortUpdates() override {}
    uint64_t getObjectVersion(unsigned int) override { return 1; }
    uint64_t getAppliedVersion() override { return 1; }
    uint64_t getCommittedVersion() override { return 1; }
};
int g_nodes = 0;

NodeList* readBenchNodes(unsigned, telk_rmf::RMTree*, const char*) {
    NodeList* l = allocNodeList(uint32_t(g_nodes));
    for (int k = 1; k <= g_nodes; ++k) {
        NodeListEntry& e = l->entries[l->count++];
        e.nodeId = 0x1000u + unsigned(k);
        const std::vector<std::string> n = namesOf(k);
        const size_t head = sizeof(qv_array_t);
        e.hostNames = static_cast<qv_array_t*>(std::calloc(1, head + n[0].size() + 1));
        e.hostNames->element_count = 1;
        e.hostNames->elements[0].ptr_char =
            std::strcpy(reinterpret_cast<char*>(e.hostNames) + head, n[0].c_str());
        NetIfInfo** tail = &e.interfaces;
        for (int a = 1; a <= 2; ++a) {
            auto* r = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
            r->ipAddress = strdup(n[size_t(a)].c_str());
            r->nodeId = e.nodeId;
            *tail = r;
            tail = &r->next;
        }
    }
    return l;
}

void benchSecNode(int nodes, int row) {
    g_nodes = nodes;
    readNodeList = readBenchNodes;
    Domain d;
    timeAgainstPeer("secnode", nodes, kSecNodeFile, "/var/qv/cfg/peer.nodeinfo", g_ratio[row][1],
                    [&](int) { genSecNodeFile({&d}, 0x1001); });
    readNodeList = nullptr;
}

// ------------------------------------------------------ membership deltas

constexpr int kHosts = 2048;
constexpr int kNotes = 200;
std::atomic<long> g_applied{0};

class Node : public PeerNodeResource {
  public:
    void updateOpState() override { g_applied.fetch_add(1, std::memory_order_relaxed); }
    NodeList* getNodeList(unsigned int) override { return nullptr; }
};
class Nodes : public PeerNodeClass {
  public:
    int getNumNodes() override { return kHosts; }
    PeerNodeResource* findRcpByNodeNumber(int n) override {
        return n >= 1 && n <= kHosts ? &node : nullptr;
    }
    uint32_t getCommittedTelkVersionNum() override { return 0x02030100; }
    Node node;
};

// Only counts what it is told.
class Counter : public telk_gscl_V1::GSSubscriber {
  public:
    Counter() : GSSubscriber("HostMembership", DU_DI_SUBSCRIBE_DELTAS_ONLY) {}
    ~Counter() override { retire(); }
    void subscribeCb(const du_di_subscription_notification_t* n) override {
        GSSubscriber::subscribeCb(n);
        if (n->gs_changing_membership != nullptr)
            g_applied.fetch_add(long(n->gs_changing_membership->gs_count));
    }
};

std::string word(uint32_t v) {
    char t[9];
    const auto* b = reinterpret_cast<const uint8_t*>(&v);
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    return t;
}

// A delta of all hosts (leave or join) for the subscription `token`.
std::string delta(int token, bool leave) {
    std::string h;
    for (uint32_t w : {7u, uint32_t(token), leave ? 4u : 2u, 0u, 0u, 0u}) h += word(w);
    h += word(32) + word(4 + 4 * kHosts) + word(kHosts);
    for (int n = 1; n <= kHosts; ++n) h += word(uint32_t(n) << 16);
    return h;
}

int tokenOf(hbsim::Control& ctl) {
    int t = -1;
    for (const auto& l : ctl.lines("groups"))
        if (l.find("group=HostMembership") != std::string::npos)
            t = std::atoi(l.c_str() + l.find("token=") + 6);
    return t;
}

// Notifications of 2048 hosts each per second, until `want` are counted.
double rate(hbsim::Control& ctl, int token) {
    const std::string leave = delta(token, true), join = delta(token, false);
    g_applied = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kNotes; ++i) ctl.command("push all 7 hex=" + (i % 2 ? join : leave));
    const long want = long(kNotes) * kHosts;
    while (g_applied.load() < want) {
        if (seconds(t0) > 120) {
            std::fprintf(stderr, "only %ld of %ld hosts arrived\n", g_applied.load(), want);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return kNotes / seconds(t0);
}

double benchMembership() {
    ::mkdir("/var/qv", 0755);
    const std::string desc = "/var/qv/bench.desc";
    std::ofstream(desc) << "max_nodes 2\nadapters_per_node 1\ninterval 1\nsensitivity 4\n"
                           "network 0 CG1 ether\nnode 1 node1\nadapter 1 0 127.0.0.1 ether\n";
    int out[2];
    if (pipe(out) != 0) std::exit(1);
    const pid_t gs = fork();
    if (gs == 0) {
        dup2(out[1], 1);
        execl(QV_BIN_DIR "/gssimd", "gssimd", "-m", desc.c_str(), "-n", "1", nullptr);
        _exit(127);
    }
    ::close(out[1]);
    char buf[256] = "";
    if (read(out[0], buf, sizeof buf - 1) <= 0 || std::strstr(buf, "ready") == nullptr) {
        std::fprintf(stderr, "gssimd did not start\n");
        std::exit(1);
    }
    pTrace = cfdNewTraceComponent();
    pRmcp = new ReroruVORmcp("Zyb.ReroruVO", 1, kRmcpNoApi);
    if (int rc = pRmcp->connectGS(0)) {
        std::fprintf(stderr, "connectGS %d\n", rc);
        std::exit(1);
    }
    hbsim::Control ctl("/var/qv/IW/soc/qvhags/qvhagsdsocket.ctl");
    double delivered = 0, applied = 0;
    {
        Counter counter;
        counter.subscribeGroup();
        delivered = rate(ctl, tokenOf(ctl));
        counter.unsubscribeGroup();
    }
    Nodes nodes;
    pPeerNodeRccp = &nodes;
    ReroruVOSubscriber* s = pRmcp->getHostMembershipSubscriber();
    s->enableSubscribe();
    applied = rate(ctl, tokenOf(ctl));
    s->disableSubscribe();
    std::printf("membership deltas of %d hosts: subscriber %8.1f/s, gssimd delivery %8.1f/s\n",
                kHosts, applied, delivered);
    kill(gs, SIGTERM);
    waitpid(gs, nullptr, 0);
    return applied / delivered;
}

}  // namespace

int main() {
    ::mkdir("/var/qv", 0755);
    ::mkdir("/var/qv/cfg", 0755);
    const int sizes[3] = {32, 512, 2048};
    for (int i = 0; i < 3; ++i) benchThl(sizes[i], i);
    for (int i = 0; i < 3; ++i) benchSecNode(sizes[i], i);
    const double membership = benchMembership();
    for (int i = 0; i < 3; ++i)
        std::printf("ratio merge %d nodes (write+sync+rename / sec_upd_thl_from_list): %.2f\n",
                    sizes[i], g_ratio[i][0]);
    for (int i = 0; i < 3; ++i)
        std::printf("ratio secnode %d nodes (write+sync+rename / genSecNodeFile): %.2f\n", sizes[i],
                    g_ratio[i][1]);
    std::printf("ratio membership (subscriber / gssimd delivery): %.2f\n", membership);
    std::fflush(stdout);
    _exit(0);
}
