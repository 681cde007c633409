// The cluster map "/var/qv/cfg/qvsec.nodeinfo": blocks of node names,
// addresses and clusters read into a name tree and an address tree, rebuilt
// when the file changes, and the two cluster queries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "idm_internal.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"
#include "qv/read_whole.h"
#include "sec_rwlock.h"
#include "viztables/rst.h"

namespace {

constexpr const char* CLMAP_FILE = "/var/qv/cfg/qvsec.nodeinfo";
// More than any cluster's map holds: a file without end is not read for ever.
constexpr size_t CLMAP_MAX_BYTES = size_t(16) << 20;
constexpr int MAX_VALUES = 32;

struct cl_element {
    char* key;
    int count;
    char** names;
};

struct clmap_state {
    sec_rwlock_desc lock;
    idm_file_stamp seen;  // of the file when it was last read
    rst_tree_t names;
    rst_tree_t addresses;
} CLMAP;

int compare_routine(const void* key, const void* element) {
    return strcmp(static_cast<const cl_element*>(key)->key,
                  static_cast<const cl_element*>(element)->key);
}

void free_arrays(char** names, int count) {
    for (int i = 0; names && i < count; ++i) free(names[i]);
    free(names);
}

void cleanup_routine(void* element) {
    auto* e = static_cast<cl_element*>(element);
    free(e->key);
    free_arrays(e->names, e->count);
    free(e);
}

void empty_trees() {
    rst_clean(&CLMAP.names);
    rst_clean(&CLMAP.addresses);
}

// One block of the file while it is read.
struct block {
    bool open = false;
    bool seen[3] = {false, false, false};  // NAME, ADDRESS, CLUSTER present
    std::vector<std::string> values[3];
};

// Inserts a key with its own copy of the block's clusters; a key already
// present keeps its first block's list.
int getnode(rst_tree_t* tree, const std::string& key, const std::vector<std::string>& clusters) {
    auto* e = static_cast<cl_element*>(calloc(1, sizeof(cl_element)));
    if (!e) return idm__memory_error("idm__getnode", long(sizeof(cl_element)));
    e->key = strdup(key.c_str());
    e->names = static_cast<char**>(calloc(clusters.size(), sizeof(char*)));
    bool ok = e->key && e->names;
    for (size_t i = 0; ok && i < clusters.size(); ++i) {
        e->names[i] = strdup(clusters[i].c_str());
        ok = e->names[i] != nullptr;
        if (ok) e->count = int(i + 1);
    }
    if (!ok) {
        cleanup_routine(e);
        return idm__memory_error("idm__getnode", long(key.size() + 1));
    }
    void* el = e;
    const int rc = rst_insert(tree, &el);
    if (rc == 1) return 0;
    cleanup_routine(e);
    if (rc == 0) return 0;
    return rc == -2 ? idm__memory_error("rst_insert", long(sizeof(rst_node_t)))
                    : idm__error(SEC_S_INTERNAL_ERR, 52);
}

struct trees {
    rst_tree_t* names;
    rst_tree_t* addresses;
};

int close_block(block* b, const trees& t) {
    if (!b->open) return 0;
    const auto& names = b->values[0];
    const auto& addrs = b->values[1];
    const auto& clusters = b->values[2];
    if (clusters.empty() || (names.empty() && addrs.empty())) return idm__error(21, 51);
    for (const auto& n : names)
        if (int rc = getnode(t.names, n, clusters)) return rc;
    for (const auto& a : addrs)
        if (int rc = getnode(t.addresses, a, clusters)) return rc;
    *b = block{};
    return 0;
}

// The keyword a line starts with: 0 NODE, 1 NAME, 2 ADDRESS, 3 CLUSTER, -1
// none.  Keywords are known by their first letters, in any case.
int keyword(const char* p) {
    if (strncasecmp(p, "NODE", 4) == 0) return 0;
    if (strncasecmp(p, "NAME", 4) == 0) return 1;
    if (strncasecmp(p, "ADDRESS", 7) == 0) return 2;
    if (strncasecmp(p, "CLUSTER", 7) == 0) return 3;
    return -1;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Parses the whole text (ending in a newline) into the trees.
int parse(const char* text, const trees& t) {
    block b;
    std::string pending;  // words after "NODE:" read as the next line
    const char* p = text;
    while (*p || !pending.empty()) {
        std::string line;
        if (!pending.empty()) {
            line.swap(pending);
        } else {
            const char* nl = strchr(p, '\n');
            if (!nl) nl = p + strlen(p);
            line.assign(p, size_t(nl - p));
            p = *nl ? nl + 1 : nl;
        }
        size_t i = 0;
        while (i < line.size() && space(line[i])) ++i;
        if (i == line.size() || line[i] == '#') continue;
        const int kw = keyword(line.c_str() + i);
        // A line of any other word is passed over.
        if (kw < 0) continue;
        const size_t colon = line.find(':', i);
        if (colon == std::string::npos) return idm__error(21, 51);
        const std::string rest = line.substr(colon + 1);
        if (kw == 0) {
            if (int rc = close_block(&b, t)) return rc;
            b.open = true;
            if (rest.find_first_not_of(" \t\r\v\f") != std::string::npos) pending = rest;
            continue;
        }
        const int slot = kw - 1;
        if (!b.open || b.seen[slot]) return idm__error(21, 51);
        size_t at = 0;
        while (at < rest.size()) {
            while (at < rest.size() && space(rest[at])) ++at;
            const size_t start = at;
            while (at < rest.size() && !space(rest[at])) ++at;
            if (at == start) break;
            if (b.values[slot].size() == MAX_VALUES) return idm__error(21, 51);
            b.values[slot].push_back(rest.substr(start, at - start));
        }
        // An attribute without a value does not count as present.
        b.seen[slot] = !b.values[slot].empty();
    }
    return close_block(&b, t);
}

// Reads the whole file, to its end whatever size it had at the stat, into a
// new buffer ending in a newline.
int read_file(int fd, std::string* text) {
    if (qv::readWhole(fd, CLMAP_MAX_BYTES, text) != 0) return idm__error(21, 55);
    // Bytes of NUL end the text early: treat them as the end of a line.
    for (char& c : *text)
        if (c == '\0') c = '\n';
    text->push_back('\n');
    return 0;
}

bool needs_refresh(const idm_file_stamp& now) {
    return !idm__same_file(CLMAP.seen, now) || idm__racy(CLMAP.seen);
}

// What the file is now; absent (and so empty) when missing or empty.
idm_file_stamp look() {
    struct stat st {};
    if (stat(CLMAP_FILE, &st) != 0 || st.st_size == 0) return idm_file_stamp{};
    return idm__stamp_of(st);
}

// Rebuilds the trees (write hold).  The stamp is taken before the read, so
// a file that cannot be read is not tried again until it changes.  A file
// that cannot be read or parsed leaves the map read before in use.
int construct_clcfg() {
    const int64_t clock = idm__coarse_now_ns();
    idm_file_stamp now = look();
    if (!needs_refresh(now)) return 0;
    now.read_clock_ns = clock;
    CLMAP.seen = now;
    if (!now.present) {
        empty_trees();
        return 0;
    }
    // Not held up by a FIFO at the name: the check below refuses it.
    const int fd = open(CLMAP_FILE, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return idm__error(21, 54);
    struct stat st {};
    std::string text;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !idm__trusted(st))
        rc = idm__error(21, 54);
    else
        rc = read_file(fd, &text);
    close(fd);
    if (rc != 0) return rc;
    // What was read is what the stamp names.
    CLMAP.seen = idm__stamp_of(st);
    CLMAP.seen.read_clock_ns = clock;
    rst_tree_t names{}, addresses{};
    rst_init(&names, compare_routine, cleanup_routine);
    rst_init(&addresses, compare_routine, cleanup_routine);
    rc = parse(text.c_str(), trees{&names, &addresses});
    if (rc == 0) {
        std::swap(names, CLMAP.names);
        std::swap(addresses, CLMAP.addresses);
    }
    rst_clean(&names);
    rst_clean(&addresses);
    return rc;
}

// Brings the map up to date; called with a read hold, returns with one.
int refresh() {
    if (!needs_refresh(look())) return 0;
    sec__lock_promote(&CLMAP.lock);
    const int rc = construct_clcfg();
    sec__lock_demote(&CLMAP.lock);
    return rc;
}

const cl_element* find(const rst_tree_t* tree, const char* key) {
    if (tree->rst_node_cnt == 0) return nullptr;
    cl_element probe{const_cast<char*>(key), 0, nullptr};
    void* k = &probe;
    return rst_find(tree, &k) == 1 ? static_cast<const cl_element*>(k) : nullptr;
}

bool dotted_ipv4(const char* host) {
    struct in_addr a {};
    return inet_pton(AF_INET, host, &a) == 1;
}

// 0 found, 1 not found, else an error (read hold held by the caller).
int get_cluster_names(const char* host, char*** names, int* count) {
    if (int rc = refresh()) return rc;
    const cl_element* e = nullptr;
    if (!dotted_ipv4(host)) {
        e = find(&CLMAP.names, host);
        if (!e && CLMAP.addresses.rst_node_cnt > 0) {
            // Membership by name then rests on the resolver's answer.
            struct hostent* h = nullptr;
            if (cu_gethostbyname_1(host, &h) == 0 && h && h->h_addrtype == AF_INET) {
                for (char** a = h->h_addr_list; a && *a && !e; ++a) {
                    char text[INET_ADDRSTRLEN] = {};
                    if (inet_ntop(AF_INET, *a, text, sizeof text)) e = find(&CLMAP.addresses, text);
                }
            }
        }
    } else {
        e = find(&CLMAP.addresses, host);
    }
    if (!e) return 1;
    *names = e->names;
    *count = e->count;
    return 0;
}

struct read_hold {
    read_hold() { sec__lock_read(&CLMAP.lock); }
    ~read_hold() { sec__unlock_read(&CLMAP.lock); }
};

}  // namespace

void sec__idm_clmap_init() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        sec__lock_init(&CLMAP.lock);
        CLMAP.seen = idm_file_stamp{};
        rst_init(&CLMAP.names, compare_routine, cleanup_routine);
        rst_init(&CLMAP.addresses, compare_routine, cleanup_routine);
    });
}

int sec_is_in_any_cluster(const char* host) {
    idm__init();
    if (!host || !*host) return -1;
    read_hold h;
    char** names = nullptr;
    int count = 0;
    if (get_cluster_names(host, &names, &count) != 0) return -1;
    return count > 0 ? 1 : 0;
}

int sec_is_in_active_cluster(const char* host) {
    idm__init();
    if (!host || !*host) return -1;
    cu_cluster_info_t info{};
    if (cu_get_cluster_info_1(&info) != 0) return -1;
    read_hold h;
    char** names = nullptr;
    int count = 0;
    if (get_cluster_names(host, &names, &count) != 0) return -1;
    for (int i = 0; i < count; ++i)
        if (strcmp(names[i], info.cu_cluster_name) == 0) return 1;
    return 0;
}
