// domaintab: writes this node's peer-domain table through the node-table
// library, as the configuration resource manager would, for the demo and
// for trying hubs by hand.  Each operand names one node:
//
//   domaintab NODEID:NUMBER:NAME...      e.g. 0x1001:1:node1 0x2002:2:node2
//
// The table replaces the one on file ("/var/qv/<cluster>/cfg/qvrmc.srcntbl"),
// and a hub that runs is told to take it.  Exit 0 when written, 1 when the
// library refuses the table (its message on standard error), 2 on a bad
// operand.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nodetabs/di_table.h"
#include "nodeutil/cu_error.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: domaintab NODEID:NUMBER:NAME...\n");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    di_table_handle_t h = nullptr;
    int rc = di_init_table_1(DI_TABLE_OP_REPLACE, &h);
    if (rc != 0) {
        report("di_init_table_1", rc);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t c1 = a.find(':');
        const size_t c2 = c1 == std::string::npos ? c1 : a.find(':', c1 + 1);
        unsigned long long id = 0, num = 0;
        if (c2 == std::string::npos || !number(a.substr(0, c1), ~0ull, &id) ||
            !number(a.substr(c1 + 1, c2 - c1 - 1), 0xFFFE, &num) || c2 + 1 == a.size()) {
            std::fprintf(stderr, "domaintab: bad operand \"%s\"\n", argv[i]);
            di_free_table_1(h);
            return usage();
        }
        const std::string name = a.substr(c2 + 1);
        const char* names[] = {name.c_str()};
        rc = di_srcn_table_entry_1(h, id, static_cast<uint16_t>(num), names, 1);
        if (rc != 0) {
            report("di_srcn_table_entry_1", rc);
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
