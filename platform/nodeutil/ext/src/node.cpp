// Node and host facts: this node's 64-bit id, the process table, host
// look-ups.
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../src/cu_cluster.h"
#include "messages.h"
#include "nodeutil/cu_ext.h"

using cuext::fail;

namespace {

// Supplies facts about this node: its lasting 64-bit id, cluster information, product version,
// processes and host look-ups. The id is read from its file, or created there on first use, and
// then cached under g_node_mutex for the life of the process. The version and the process table
// are read anew at each call, and a host look-up leaves its result in a buffer that belongs to the
// calling thread.
constexpr const char* kNodeIdDir = "/var/qv/cfg";
constexpr const char* kNodeIdFile = "/var/qv/cfg/qv_node_id";

std::mutex g_node_mutex;
// g_node_id means something only while this is true, and g_node_mutex guards both. A failed
// attempt leaves it false, so the next call tries again.
bool g_node_known = false;
uint64_t g_node_id = 0;

// The file holds "0x%016llx\n"; anything else is not a node id.
bool read_node_id(uint64_t* id) {
    int fd = open(kNodeIdFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One byte is held back from the read, so the zeroed buffer still ends in a NUL for strtoull.
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 3) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(buf, &end, 16);
    // errno catches a number wider than 64 bits, and the test of end refuses text after the digits
    // other than a newline. Zero is refused too, so it can never be a node's id.
    if (errno || end == buf || (*end && *end != '\n') || v == 0) return false;
    *id = v;
    return true;
}

// Makes the id once per node: written under a private name, then linked into
// place, so two processes starting together agree on the first one.
bool make_node_id(uint64_t* id) {
    // The results are ignored because the directories may exist already; if one is really absent,
    // the open below fails.
    mkdir("/var/qv", 0755);
    mkdir(kNodeIdDir, 0755);
    uint64_t v = 0;
    // Zero must be drawn again because read_node_id would refuse it.
    while (v == 0 || v == UINT64_MAX) {
        if (getrandom(&v, sizeof v, 0) != ssize_t(sizeof v)) return false;
    }
    std::string tmp = std::string(kNodeIdFile) + ".new." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char text[32];
    int len = std::snprintf(text, sizeof text, "0x%016" PRIx64 "\n", v);
    // The data is flushed before the link, so the final name does not appear before its contents
    // are on disk.
    bool ok = write(fd, text, size_t(len)) == len && fsync(fd) == 0;
    close(fd);
    if (ok) {
        // EEXIST means that another process linked its file first, which counts as success.
        if (link(tmp.c_str(), kNodeIdFile) != 0 && errno != EEXIST) ok = false;
    }
    unlink(tmp.c_str());
    // The id is read back from the final name instead of returning v: a process that lost the race
    // must report the winner's id, not its own.
    return ok && read_node_id(id);
}

}  // namespace

extern "C" int cu_get_node_id_1(uint64_t* node_id) {
    if (!node_id) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_get_node_id_1");
    // Held through the file work too, so threads of one process do not meet on the temporary file,
    // whose name differs only by process id.
    std::lock_guard<std::mutex> lock(g_node_mutex);
    if (!g_node_known) {
        uint64_t id;
        if (!read_node_id(&id) && !make_node_id(&id))
            return fail(20, cuext::M_NODE_ID, kNodeIdFile);
        g_node_id = id;
        g_node_known = true;
    }
    *node_id = g_node_id;
    return cuext::ok();
}

extern "C" int cu_get_tsgs_cluster_info_1(cu_cluster_info_t* info) {
    if (!info) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_get_tsgs_cluster_info_1");
    cu_cluster_info_for(info, true);
    return cuext::ok();
}

namespace {

constexpr const char* kVersionFile = "/var/qv/cfg/qv_version";
constexpr const char* kDefaultVersion = "2.3.1.0";

// a.b.c.d, each part decimal digits (at most three).
bool version_text(const std::string& v) {
    int parts = 1, digits = 0;
    for (char c : v) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

}  // namespace

// Only an absent file gives the default version. A file that cannot be opened for another reason,
// or that holds something else, is reported with code 27.
extern "C" int cu_get_version_1(char* version, size_t size) {
    if (!version || size == 0) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_get_version_1");
    std::string text = kDefaultVersion;
    int fd = open(kVersionFile, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[64] = {};
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
        // Without a blank or line end the whole text is kept. An empty file or a failed read gives
        // an empty line, which version_text refuses.
        line = line.substr(0, line.find_first_of(" \t\r\n"));
        if (!version_text(line)) return fail(27, cuext::M_VERSION, kVersionFile);
        text = line;
    } else if (errno != ENOENT) {
        return fail(27, cuext::M_VERSION, kVersionFile);
    }
    if (text.size() >= size) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_get_version_1");
    std::memcpy(version, text.c_str(), text.size() + 1);
    return cuext::ok();
}

extern "C" int cu_get_procs_1(unsigned int* count, cu_proc_info_t** procs) {
    if (!count || !procs) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_get_procs_1");
    *count = 0;
    *procs = nullptr;
    DIR* d = opendir("/proc");
    if (!d) return fail(24, cuext::M_PROCS);
    std::vector<cu_proc_info_t> all;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        // /proc also holds names such as "self"; only names that are a positive number throughout
        // are processes.
        if (*end || pid <= 0) continue;
        cu_proc_info_t rec{};
        // A process may end while we walk; it is simply left out.
        if (cu_get_proc_info_1(&rec, pid_t(pid)) == 1) all.push_back(rec);
    }
    closedir(d);
    // At least one byte is asked for, because malloc(0) may return null and would look like a lack
    // of memory.
    cu_proc_info_t* out = static_cast<cu_proc_info_t*>(
        std::malloc(all.size() ? all.size() * sizeof(cu_proc_info_t) : 1));
    if (!out) return fail(15, cuext::M_NO_MEMORY);
    if (!all.empty()) std::memcpy(out, all.data(), all.size() * sizeof(cu_proc_info_t));
    *count = unsigned(all.size());
    *procs = out;
    return cuext::ok();
}

namespace {

// Each thread keeps its own last entry, so callers never free one and
// threads never share one.
struct HostBuffer {
    struct hostent entry {};
    std::vector<char> buf = std::vector<char>(4096);
};
// An entry handed out points in here, so it holds only until the same thread's next look-up, by
// name or by address.
thread_local HostBuffer t_host;

template <class Lookup>
int host_lookup(Lookup lookup, const char* what, struct hostent** entry) {
    for (;;) {
        struct hostent* res = nullptr;
        int herr = 0;
        int rc = lookup(&t_host.entry, t_host.buf.data(), t_host.buf.size(), &res, &herr);
        // ERANGE means that the buffer was too small. It doubles from 4096 bytes up to 1 MiB,
        // eight steps at most, after which ERANGE counts as a failed look-up.
        if (rc == ERANGE && t_host.buf.size() < (1u << 20)) {
            t_host.buf.resize(t_host.buf.size() * 2);
            continue;
        }
        // A host that is not found can come back with rc 0 and a null res, so both are tested.
        if (rc != 0 || !res) return fail(23, cuext::M_HOST, what);
        *entry = res;
        return cuext::ok();
    }
}

}  // namespace

extern "C" int cu_gethostbyname_1(const char* name, struct hostent** entry) {
    if (!name || !entry) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_gethostbyname_1");
    return host_lookup([name](struct hostent* he, char* buf, size_t len, struct hostent** res,
                              int* herr) { return gethostbyname_r(name, he, buf, len, res, herr); },
                       name, entry);
}

extern "C" int cu_gethostbyaddr_1(const void* address, int length, int family,
                                  struct hostent** entry) {
    // The length must fit the family: 4 bytes go with family 2 and 16 with family 10.
    if (!address || !entry || !((length == 4 && family == 2) || (length == 16 && family == 10)))
        return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_gethostbyaddr_1");
    return host_lookup(
        [=](struct hostent* he, char* buf, size_t len, struct hostent** res, int* herr) {
            return gethostbyaddr_r(address, socklen_t(length), family, he, buf, len, res, herr);
        },
        "address", entry);
}

// Protection of critical resources.  The original reboots or halts the
// machine here; this library only records the request, so that no test and
// no misconfigured node takes the host down.  A build that must act replaces
// this function (see README).
extern "C" int cu_protect_crit_rsrc_1(int method) {
    const char* what;
    switch (method) {
        case 1:
        case 3:
            what = "reboot the operating system";
            break;
        case 2:
        case 4:
            what = "halt the operating system";
            break;
        case 6:
            what = "recycle the cluster software";
            break;
        // A number without a case, such as 5, is logged as well and also returns 0, so the result
        // does not tell the caller which action was named.
        default:
            what = "take no action";
            break;
    }
    syslog(LOG_CRIT,
           "critical resource protection method %d requested: would %s; not carried out by this "
           "library",
           method, what);
    return 0;
}
