// Cluster, process and clock facts.
#include "nodeutil/cu_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static_assert(sizeof(cu_procspeed_t) == 16, "the speed block is 16 bytes in trace files");

namespace {

constexpr uint64_t kNanosPerSec = 1000000000ULL;

// Reads a whole /proc file (they report size 0, so read until the end).
bool read_file(const std::string& path, std::string& out, size_t limit = 65536) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() >= limit) break;
    }
    close(fd);
    return true;
}

long long boot_time() {
    std::string s;
    if (!read_file("/proc/stat", s)) return 0;
    size_t p = s.find("\nbtime ");
    return p == std::string::npos ? 0 : atoll(s.c_str() + p + 7);
}

}  // namespace

extern "C" {

int cu_get_cluster_info_1(cu_cluster_info_t* info) {
    if (info == nullptr) return -1;
    // Outside a cluster the node's own instance is named "IW"; the paths
    // "/var/qv/%s/..." are built from these names.  A test may place the
    // node in a cluster (see README).
    memset(info, 0, sizeof *info);
    const char* id = getenv("NODEUTIL_STANDIN_CLUSTER_ID");
    const char* name = getenv("NODEUTIL_STANDIN_CLUSTER_NAME");
    const char* node = getenv("NODEUTIL_STANDIN_NODE_NUMBER");
    snprintf(info->cu_cluster_ID, sizeof info->cu_cluster_ID, "%s", id && *id ? id : "IW");
    snprintf(info->cu_cluster_name, sizeof info->cu_cluster_name, "%s",
             name && *name ? name : "IW");
    info->cu_node_number = node ? static_cast<unsigned>(strtoul(node, nullptr, 0)) : 0;
    return 0;
}

int cu_get_proc_info_1(cu_proc_info_t* record, pid_t pid) {
    if (record == nullptr) return 0;
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat;
    if (!read_file(base + "/stat", stat)) return 0;
    // The command name is in parentheses and may itself hold ") ".
    size_t open_p = stat.find('(');
    size_t close_p = stat.rfind(')');
    if (open_p == std::string::npos || close_p == std::string::npos || close_p < open_p) return 0;
    memset(record, 0, sizeof *record);
    std::string comm = stat.substr(open_p + 1, close_p - open_p - 1);
    snprintf(record->cu_comm, sizeof record->cu_comm, "%s", comm.c_str());
    char state = 0;
    int ppid = 0, pgrp = 0, sid = 0, tty = 0, tpgid = 0;
    unsigned flags = 0;
    unsigned long long start = 0;
    int got = sscanf(stat.c_str() + close_p + 1,
                     " %c %d %d %d %d %d %u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                     &state, &ppid, &pgrp, &sid, &tty, &tpgid, &flags, &start);
    if (got < 8) return 0;
    record->cu_pid = pid;
    record->cu_ppid = ppid;
    record->cu_pgrp = pgrp;
    record->cu_sid = sid;
    record->cu_state = state;
    record->cu_flags = flags;
    record->cu_tty = static_cast<unsigned>(tty);
    long ticks = sysconf(_SC_CLK_TCK);
    record->cu_start_time =
        boot_time() +
        static_cast<long long>(start / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
    std::string status;
    if (read_file(base + "/status", status)) {
        size_t p = status.find("\nUid:");
        if (p != std::string::npos) {
            unsigned r = 0, e = 0, s = 0;
            if (sscanf(status.c_str() + p + 5, "%u %u %u", &r, &e, &s) == 3) {
                record->cu_uid = r;
                record->cu_suid = s;
            }
        }
    }
    return 1;
}

int cu_get_proc_args_1(pid_t pid, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    std::string args;
    if (!read_file("/proc/" + std::to_string(pid) + "/cmdline", args, static_cast<size_t>(size)))
        return -1;
    size_t n =
        args.size() < static_cast<size_t>(size) - 1 ? args.size() : static_cast<size_t>(size) - 1;
    memcpy(buffer, args.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

void cu_get_ctr_1(cu_ctr_t* counter) {
    if (counter == nullptr) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    counter->cu_ctr =
        static_cast<uint64_t>(ts.tv_sec) * kNanosPerSec + static_cast<uint64_t>(ts.tv_nsec);
}

int cu_get_procspeed_1(cu_procspeed_t* block) {
    if (block == nullptr) return -1;
    block->cu_format = 1;
    block->cu_reserved = 0;
    block->cu_ticks_per_sec = kNanosPerSec;
    return 0;
}

int cu_cvt_time_1(uint32_t word0, uint32_t word1, const cu_procspeed_t* block,
                  cu_cvt_time_t* result) {
    if (result == nullptr) return -1;
    uint64_t ctr = (static_cast<uint64_t>(word0) << 32) | word1;
    uint64_t tps = kNanosPerSec;
    if (block != nullptr && block->cu_format == 1 && block->cu_ticks_per_sec != 0)
        tps = block->cu_ticks_per_sec;
    result->cu_sec = static_cast<int64_t>(ctr / tps);
    result->cu_nsec =
        static_cast<int32_t>(static_cast<unsigned __int128>(ctr % tps) * kNanosPerSec / tps);
    return 0;
}

}  // extern "C"
