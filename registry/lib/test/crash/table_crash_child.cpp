// Runs one table operation of the crash harness: table_crash_child OP BASE.
// Exit status 0 when it completed, 1 when it failed.
#include <cstdio>
#include <string>

#include "table_ops.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    try {
        tablecrash::Run(argv[2], argv[1]);
    } catch (const SRException& e) {
        std::fprintf(stderr, "SRException %d\n", e.code());
        return 1;
    } catch (const std::string& e) {
        std::fprintf(stderr, "%s\n", e.c_str());
        return 1;
    }
    return 0;
}
