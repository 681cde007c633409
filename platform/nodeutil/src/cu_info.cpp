// Cluster, process and clock facts.
#include "nodeutil/cu_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cu_cluster.h"

static_assert(sizeof(cu_procspeed_t) == 16, "the speed block is 16 bytes in trace files");

namespace {

constexpr uint64_t kNanosPerSec = 1000000000ULL;
constexpr const char* kClustersFile = "/var/qv/cfg/clusters";
constexpr const char* kCurrentFile = "/var/qv/cfg/current_cluster";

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

// ---- the domain files ------------------------------------------------------

// The first blank-delimited word of a text, after leading blanks and tabs.
std::string first_word(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = text.find_first_of(" \t\r\n", b);
    return text.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

// A word that may name a directory under /var/qv and fit the record's
// 64-byte fields: anything else read from a file is not used.
bool usable_word(const std::string& w) {
    return !w.empty() && w.size() < sizeof(cu_cluster_info_t::cu_cluster_ID) && w != "." &&
           w != ".." && w.find('/') == std::string::npos;
}

// The lines of the clusters file as (id, name) pairs; blank lines, comment
// lines and lines of fewer than two words are passed over.
std::vector<std::pair<std::string, std::string>> clusters_lines() {
    std::vector<std::pair<std::string, std::string>> out;
    std::string text;
    if (!read_file(kClustersFile, text, 65536)) return out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        const std::string id = first_word(line);
        if (id.empty() || id[0] == '#') continue;
        const std::string rest = line.substr(line.find(id) + id.size());
        const std::string name = first_word(rest);
        if (!name.empty()) out.emplace_back(id, name);
    }
    return out;
}

// The node number of this node in domain `id` (its nodedef.cfg), 0 when
// there is none.
unsigned int domain_node_number(const std::string& id) {
    std::string text;
    if (!read_file("/var/qv/" + id + "/cfg/nodedef.cfg", text, 4096)) return 0;
    const std::string w = first_word(text);
    char* end = nullptr;
    const unsigned long n = strtoul(w.c_str(), &end, 10);
    return !w.empty() && end != nullptr && *end == '\0' && n <= 0xFFFF
               ? static_cast<unsigned int>(n)
               : 0;
}

void set_text(char* field, size_t size, const std::string& text) {
    snprintf(field, size, "%s", text.c_str());
}

}  // namespace

// The node's cluster facts: the domain named by the current-domain file and
// the clusters file ("IW" and the no-domain id when that is none), the
// node number from the domain's nodedef.cfg; the group-services form takes
// the name, and with it the id and number, from QV_CLUSTER_NAME; the test
// settings come last and win.
void cu_cluster_info_for(cu_cluster_info_t* info, bool tsgs) {
    memset(info, 0, sizeof *info);
    std::string id = "IW", name = "IW";
    unsigned int node = 0;
    // The group-services form: the domain QV_CLUSTER_NAME names.
    const char* env = tsgs ? getenv("QV_CLUSTER_NAME") : nullptr;
    const bool named = env != nullptr && *env != '\0' && usable_word(env);
    std::string current;
    if (read_file(kCurrentFile, current, 255)) {
        current.resize(std::min<size_t>(current.size(), 255));
        const auto lines = clusters_lines();
        std::string iw_id;
        for (const auto& [i, n] : lines)
            if (n == "IW" && iw_id.empty() && usable_word(i)) iw_id = i;
        const std::string want = first_word(current);
        std::string found;
        for (const auto& [i, n] : lines)
            if (i == want && found.empty()) found = n;
        if (!found.empty() && found != "IW" && usable_word(want) && usable_word(found)) {
            id = want;
            name = found;
            node = domain_node_number(id);
        } else if (!iw_id.empty()) {
            id = iw_id;
        }
        if (named) {
            name = env;
            for (const auto& [i, n] : lines)
                if (n == name && usable_word(i)) {
                    id = i;
                    node = name == "IW" ? 0 : domain_node_number(i);
                    break;
                }
        }
    } else if (named) {
        name = env;
    }
    const char* sid = getenv("NODEUTIL_STANDIN_CLUSTER_ID");
    const char* sname = getenv("NODEUTIL_STANDIN_CLUSTER_NAME");
    const char* snode = getenv("NODEUTIL_STANDIN_NODE_NUMBER");
    if (sid != nullptr && *sid != '\0') id = sid;
    if (sname != nullptr && *sname != '\0') name = sname;
    if (snode != nullptr && *snode != '\0')
        node = static_cast<unsigned>(strtoul(snode, nullptr, 0));
    set_text(info->cu_cluster_ID, sizeof info->cu_cluster_ID, id);
    set_text(info->cu_cluster_name, sizeof info->cu_cluster_name, name);
    info->cu_node_number = node;
}

extern "C" {

int cu_get_cluster_info_1(cu_cluster_info_t* info) {
    if (info == nullptr) return -1;
    cu_cluster_info_for(info, false);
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
    record->cu_start_ticks = start;
    long ticks = sysconf(_SC_CLK_TCK);
    record->cu_start_time =
        boot_time() +
        static_cast<long long>(start / static_cast<unsigned long long>(ticks > 0 ? ticks : 100));
    // The user ids are the status file's.  A process that ended between the
    // two reads has none to give: it is not found, rather than a record whose
    // ids stayed 0 and named root as its user.
    std::string status;
    unsigned r = 0, e = 0, s = 0;
    const size_t p =
        read_file(base + "/status", status) ? status.find("\nUid:") : std::string::npos;
    if (p == std::string::npos || sscanf(status.c_str() + p + 5, "%u %u %u", &r, &e, &s) != 3) {
        memset(record, 0, sizeof *record);
        return 0;
    }
    record->cu_uid = r;
    record->cu_euid = e;
    record->cu_suid = s;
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
    counter->cu_ctr = cu_ctr_now();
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
