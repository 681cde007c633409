// faultmsgprint: prints three of faultenvsetup's texts for a script wrapper.
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "fc_msgtab.h"

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    // The cast matters because isdigit is undefined for negative char values. A sign is refused,
    // so "-1" returns 2.
    for (const char* p = argv[1]; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return 2;
    // An empty argument passes the digit loop, becomes 0 and returns 3.
    long which = argv[1][0] ? strtol(argv[1], nullptr, 10) : 0;
    int msg = which == 1 ? 1 : which == 2 ? 2 : which == 3 ? 9 : 0;
    if (msg == 0) return 3;
    void* cat = fc_open_catalog();
    fc_print_msg(stdout, cat, FC_SET_ENVSETUP, msg);
    fc_close_catalog(cat);
    return 0;
}
