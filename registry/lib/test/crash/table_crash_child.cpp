// Runs one table operation (crash/table_ops.h) on the table with base path
// BASE:  table_crash_child OP BASE.  Exit status 0 when it committed.
#include <cstdio>
#include <string>

#include "table_ops.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        return tablecrash::Run(argv[1], argv[2]) == 0 ? 0 : 1;
    } catch (const SRException& e) {
        std::fprintf(stderr, "SRException %d\n", e.code());
    } catch (const std::string& e) {
        std::fprintf(stderr, "%s\n", e.c_str());
    }
    return 1;
}
