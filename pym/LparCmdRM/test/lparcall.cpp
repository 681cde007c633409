// lparcall: one class action of Zyb.LparCmd on a local session, for the
// tests that cannot call the client API in their own process (a lab node's
// hub).  `lparcall ACTION [s:TEXT|i:N|u:N]...` prints "rc=<rc>
// errnum=0x<hex>", then each answer's structured data as lparcall::Show
// gives it, one per line; exit status 0 when the call returned 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lparcmd_call.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lparcall ACTION [s:TEXT|i:N|u:N]...\n");
        return 2;
    }
    std::vector<lparcall::Value> in;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const std::string v = a.size() > 2 ? a.substr(2) : "";
        if (a.compare(0, 2, "s:") == 0)
            in.push_back(lparcall::S(v));
        else if (a.compare(0, 2, "i:") == 0)
            in.push_back(lparcall::I(int32_t(std::strtol(v.c_str(), nullptr, 0))));
        else if (a.compare(0, 2, "u:") == 0)
            in.push_back(lparcall::U(uint32_t(std::strtoul(v.c_str(), nullptr, 0))));
        else {
            std::fprintf(stderr, "lparcall: not an element: %s\n", argv[i]);
            return 2;
        }
    }
    const lparcall::ActionAnswer a = lparcall::Invoke(argv[1], in);
    std::printf("rc=%d errnum=0x%x\n%s", a.rc, a.errnum, lparcall::Joined(a.data).c_str());
    return a.rc == 0 ? 0 : 1;
}
