// domaintab: writes this node's peer-domain table, or with -m the
// management domain's managed-node table, through the node-table library,
// as the configuration and node managers would, for the demo and for
// trying hubs by hand.  Each operand names one node:
//
//   domaintab NODEID:NUMBER:NAME...      e.g. 0x1001:1:node1 0x2002:2:node2
//   domaintab -m NODEID:TOKEN:NAME:ADDRESS...   e.g. 0x1001:tok1:node1:10.61.0.1
//
// The table replaces the one on file ("/var/qv/<cluster>/cfg/qvrmc.srcntbl",
// "/var/qv/cfg/qvrmc.mntbl"), and a hub that runs is told to take it.  Exit
// 0 when written, 1 when the library refuses the table (its message on
// standard error), 2 on a bad operand.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nodetabs/di_table.h"
#include "nodeutil/cu_error.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: domaintab NODEID:NUMBER:NAME...\n"
                 "       domaintab -m NODEID:TOKEN:NAME:ADDRESS...\n");
    return 2;
}

// The library's message for its last error.
void report(const char* what, int rc) {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 &&
        text != nullptr) {
        std::fprintf(stderr, "domaintab: %s: %d: %s\n", what, rc, text);
        cu_rel_errmsg_1(text);
    } else {
        std::fprintf(stderr, "domaintab: %s: %d\n", what, rc);
    }
    if (e != nullptr) cu_rel_error_1(e);
}

bool number(const std::string& text, unsigned long long max, unsigned long long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    *out = std::strtoull(text.c_str(), &end, 0);
    return *end == '\0' && *out <= max;
}

// The operand's `n` fields, none empty; the last one is the rest (an
// address may hold colons).
bool fields(const std::string& a, size_t n, std::vector<std::string>* out) {
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t colon = i + 1 == n ? a.size() : a.find(':', from);
        if (colon == std::string::npos || colon == from) return false;
        out->push_back(a.substr(from, colon - from));
        from = colon + 1;
    }
    return true;
}

// One operand's entry; 2 when the operand is bad, else the library's code.
int entry(di_table_handle_t h, bool managed, const std::string& a, const char** what) {
    std::vector<std::string> f;
    unsigned long long id = 0, num = 0;
    if (!fields(a, managed ? 4 : 3, &f) || !number(f[0], ~0ull, &id) ||
        (!managed && !number(f[1], 0xFFFE, &num)))
        return 2;
    const char* names[] = {f[2].c_str()};
    if (managed) {
        *what = "di_mn_table_entry_1";
        const char* addrs[] = {f[3].c_str()};
        return di_mn_table_entry_1(h, id, f[1].c_str(), names, 1, addrs, 1);
    }
    *what = "di_srcn_table_entry_1";
    return di_srcn_table_entry_1(h, id, static_cast<uint16_t>(num), names, 1);
}

}  // namespace

int main(int argc, char** argv) {
    const bool managed = argc > 1 && std::string(argv[1]) == "-m";
    const int first = managed ? 2 : 1;
    if (argc <= first) return usage();
    di_table_handle_t h = nullptr;
    int rc = di_init_table_1(DI_TABLE_OP_REPLACE, &h);
    if (rc != 0) {
        report("di_init_table_1", rc);
        return 1;
    }
    for (int i = first; i < argc; ++i) {
        const char* what = "";
        rc = entry(h, managed, argv[i], &what);
        if (rc == 2 && *what == '\0') {
            std::fprintf(stderr, "domaintab: bad operand \"%s\"\n", argv[i]);
            di_free_table_1(h);
            return usage();
        }
        if (rc != 0) {
            report(what, rc);
            di_free_table_1(h);
            return 1;
        }
    }
    rc = di_refresh_table_1(h);
    di_free_table_1(h);
    if (rc != 0) {
        report("di_refresh_table_1", rc);
        return 1;
    }
    return 0;
}
