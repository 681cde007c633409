// topology_bench: the topology update of a domain against the physical
// limit of its output (no other program computes this, so the peer is the
// least any update must do: writing, syncing and renaming the same bytes).
// For 100, 1,000 and 10,000 interfaces over 8, 64 and 512 nodes, each in a
// child process of its own (so that its peak memory is its own):
//  - create: every interface new, none in a group (a domain's first
//    update: all groups are made);
//  - change: the same domain defined, one interface changes its address;
// and per run: the merge and the three files (ours), the builder stand-in
// with the machine list recorded (the whole update), the peer, the peak
// resident memory of the child.  The growth factor per tenfold size and
// the ratios (peer time / our time: 1.0 is the limit) are printed last.
// Run it in the sandbox (the paths are fixed):
//   tools/sandbox build/bin/topology_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CGList.h"
#include "TopologyConfig.h"
#include "cdb_fixture.h"
#include "rmf/RMClasses.h"
#include "rmf/RMVerUpd.h"
#include "rmf_test_cdb.h"
#include "telk_base/CException.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

const char* const kId = "BeNcHmArKdOmAiNiDaBcDe";

// Nodes 1..N; interface k on node k mod N, on subnet k / N: each subnet
// spans the nodes, so the groups share nodes and the domain is whole.
class Steps : public TopologySteps {
  public:
    int64_t nodeNumber(uint64_t id) override { return int64_t(id); }
    void recordChanges(NetIfInfo*, CGInfo*) override {}
};

char* text(const std::string& s) { return ::strdup(s.c_str()); }

NetIfInfo* interfaces(int count, int nodes, bool assigned) {
    NetIfInfo* head = nullptr;
    for (int k = count - 1; k >= 0; --k) {
        auto* n = static_cast<NetIfInfo*>(std::calloc(1, sizeof(NetIfInfo)));
        const int node = k % nodes, subnet = k / nodes;
        n->name = text("en" + std::to_string(subnet));
        n->changeFlags = assigned ? 0 : 1;
        n->nodeId = uint64_t(node + 1);
        n->variety = 1;
        n->ipAddress =
            text("10." + std::to_string(subnet / 256) + "." + std::to_string(subnet % 256) + "." +
                 std::to_string(node % 250 + 1) + "");
        // Nodes beyond 250 share the last octet: make them distinct.
        if (node >= 250) {
            std::free(n->ipAddress);
            n->ipAddress =
                text("172." + std::to_string(16 + node / 250) + "." + std::to_string(subnet % 256) +
                     "." + std::to_string(node % 250 + 1));
        }
        n->subnetMask = text("255.0.0.0");
        n->subnet = text("net" + std::to_string(subnet));
        n->commGroup = assigned ? text("CG" + std::to_string(subnet + 1)) : nullptr;
        n->heartbeatActive = 1;
        n->logicalId = -1;
        n->next = head;
        head = n;
    }
    return head;
}

CGInfo* definedGroups(int count, int nodes) {
    const int subnets = (count + nodes - 1) / nodes;
    CGInfo* head = nullptr;
    for (int s = subnets; s >= 1; --s) {
        qv_resource_handle_t h{};
        h.header = 1;
        CGInfo* g =
            allocCGInfo(("CG" + std::to_string(s)).c_str(), 0, &h, 4, 1, 1, 1, nullptr, nullptr, 1);
        g->next = head;
        head = g;
    }
    return head;
}

void writeSyncRename(const std::string& path, const std::string& data) {
    const std::string temp = path + ".peer";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::perror(temp.c_str());
        std::exit(2);
    }
}

struct Result {
    double ours;   // merge and the three files
    double whole;  // updateTopology: the same, the builder, the record
    double peer;   // the same bytes written, synced, renamed
    double bytes;
    double peakKb;  // filled by the parent
};

telk_rmf::RMVuObject kObjects[] = {
    {telk_rmf::kRmVuFile, kObjectMachineList, const_cast<char*>("/var/qv/%s/cfg/machine.lst")}};

// One run in this (child) process.
Result runOnce(int count, int nodes, bool change, telk_rmf::RMVerUpd* update) {
    Steps steps;
    TopologyDomain d{"benchdom", kId, 1, 12347, -1, -1, 0};
    auto current = [&] { return change ? interfaces(count, nodes, true) : nullptr; };
    auto currentGroups = [&] { return change ? definedGroups(count, nodes) : nullptr; };
    auto changes = [&]() -> NetIfInfo* {
        if (!change) return interfaces(count, nodes, false);
        // Node 1's first interface moves within its subnet.
        NetIfInfo* one = interfaces(1, nodes, true);
        std::free(one->ipAddress);
        one->ipAddress = text("10.0.0.251");
        one->changeFlags = 4;
        std::free(one->commGroup);
        one->commGroup = nullptr;
        return one;
    };
    Result r{};
    // Ours: merge, texts, three files written whole.
    {
        NetIfInfo* list = current();
        CGInfo* groups = currentGroups();
        auto t0 = Clock::now();
        mergeTopology(&list, &groups, changes(), nullptr, steps);
        const std::string files[3] = {clusterInfoText(d), hatsInfoText(d),
                                      topologyInfoText(groups, steps)};
        const char* names[3] = {"cluster.info", "hats.info", "topology.info"};
        for (int i = 0; i < 3; ++i) writeFileWhole(domainCfgPath(kId, names[i]), files[i]);
        r.ours = ms(t0);
        freeNetIfInfo(list);
        freeCGInfo(groups);
        // The peer: the same bytes.
        auto t1 = Clock::now();
        for (int i = 0; i < 3; ++i)
            writeSyncRename(domainCfgPath(kId, names[i]) + ".copy", files[i]);
        r.peer = ms(t1);
        r.bytes = double(files[0].size() + files[1].size() + files[2].size());
    }
    // The whole update, builder and record included.
    {
        NetIfInfo* ch = changes();
        auto t0 = Clock::now();
        updateTopology(update, d, current(), currentGroups(), &ch, nullptr, steps);
        r.whole = ms(t0);
        update->clearUpdates();
    }
    return r;
}

const int kCounts[] = {100, 1000, 10000};
const int kNodes[] = {8, 64, 512};

}  // namespace

int main() {
    std::setlocale(LC_ALL, "C.UTF-8");
    const std::string dirs = std::string("/var/qv/") + kId + "/cfg /var/qv/" + kId +
                             "/registry/local_tree /var/qv/IW/cfg /var/qv/IW/lck/mc "
                             "/var/qv/IW/soc/mc /var/qv/IW/registry/local_tree /usr/sbin/telk/bin";
    const std::string setup = "mkdir -p " + dirs + " && chmod 0755 /var/qv/IW/lck/mc && cp " +
                              QV_BIN_DIR "/telkcmd /usr/sbin/telk/bin/qvhats";
    if (std::system(setup.c_str()) != 0 ||
        !mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb")) {
        std::fprintf(stderr, "topology_bench: cannot prepare the sandbox (run it inside it)\n");
        return 2;
    }
    std::printf("%-6s %6s %5s %10s %10s %10s %9s %9s\n", "run", "ifs", "nodes", "ours ms",
                "whole ms", "peer ms", "bytes", "peak KiB");
    Result results[2][3][3];
    for (int change = 0; change < 2; ++change)
        for (int c = 0; c < 3; ++c)
            for (int n = 0; n < 3; ++n) {
                int pipeFd[2];
                if (::pipe(pipeFd) != 0) return 2;
                const pid_t child = ::fork();
                if (child == 0) {
                    ::close(pipeFd[0]);
                    Result r{};
                    try {
                        telk_rmf::RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
                        telk_rmf::RMVerUpd update(kObjects, 1, &rmcp, kId, nullptr);
                        runOnce(kCounts[c], kNodes[n], change == 1, &update);  // warm-up
                        r = runOnce(kCounts[c], kNodes[n], change == 1, &update);
                    } catch (telk_base::CErrorException& e) {
                        cu_error_t* err = e.getError();
                        std::fprintf(stderr, "run failed: %s\n",
                                     err && err->cu_msg_default ? err->cu_msg_default : "?");
                        for (unsigned i = 0; err && i < err->cu_arg_cnt; ++i)
                            if (err->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
                                std::fprintf(stderr, "  %s\n",
                                             err->cu_args[i].cu_arg_value.cu_arg_char_str);
                            else
                                std::fprintf(stderr, "  %d\n",
                                             err->cu_args[i].cu_arg_value.cu_arg_int);
                        _exit(1);
                    } catch (std::exception& e) {
                        std::fprintf(stderr, "run failed: %s\n", e.what());
                        _exit(1);
                    }
                    if (::write(pipeFd[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(1);
                    _exit(0);
                }
                ::close(pipeFd[1]);
                Result r{};
                const bool got = ::read(pipeFd[0], &r, sizeof r) == ssize_t(sizeof r);
                ::close(pipeFd[0]);
                int status = 0;
                struct rusage usage {};
                ::wait4(child, &status, 0, &usage);
                if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    std::fprintf(stderr, "topology_bench: run %d/%d failed\n", kCounts[c],
                                 kNodes[n]);
                    return 1;
                }
                r.peakKb = double(usage.ru_maxrss);
                results[change][c][n] = r;
                std::printf("%-6s %6d %5d %10.3f %10.3f %10.3f %9.0f %9.0f\n",
                            change ? "change" : "create", kCounts[c], kNodes[n], r.ours, r.whole,
                            r.peer, r.bytes, r.peakKb);
                std::fflush(stdout);
            }
    std::printf("\ngrowth of our time per tenfold interfaces (100->1000, 1000->10000):\n");
    for (int change = 0; change < 2; ++change)
        for (int n = 0; n < 3; ++n)
            std::printf("  %-6s %3d nodes: x%.1f, x%.1f\n", change ? "change" : "create", kNodes[n],
                        results[change][1][n].ours / results[change][0][n].ours,
                        results[change][2][n].ours / results[change][1][n].ours);
    std::printf("\nratio peer/ours (write+sync+rename of the same bytes / merge and files):\n");
    for (int change = 0; change < 2; ++change)
        for (int c = 0; c < 3; ++c)
            for (int n = 0; n < 3; ++n)
                std::printf("  %-6s %6d ifs %3d nodes: %.3f\n", change ? "change" : "create",
                            kCounts[c], kNodes[n],
                            results[change][c][n].peer / results[change][c][n].ours);
    return 0;
}
