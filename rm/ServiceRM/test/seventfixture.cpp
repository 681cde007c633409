// seventfixture: writes stored serviceable events into the events table of
// the local registry tree through the registry face, as they would be when
// the daemon starts, and prints their handles (one a line, in the CLI
// programs' form).  Runs are cumulative.
//
//   seventfixture [--count N] [--counter C] [--variety V] [--days D | --stamp TEXT]
//                 [--class ERRORCLASS] [--status TEXT] [--nodes N] [--fields N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture.h"

int main(int argc, char** argv) {
    srmfx::Event e;
    unsigned count = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        const unsigned n = static_cast<unsigned>(strtoul(value.c_str(), nullptr, 10));
        if (flag == "--count")
            count = n;
        else if (flag == "--counter")
            e.changeCounter = n;
        else if (flag == "--variety")
            e.variety = n;
        else if (flag == "--days")
            e.origTimestamp = srmfx::DaysAgo(static_cast<int>(n));
        else if (flag == "--stamp")
            e.origTimestamp = value;
        else if (flag == "--class")
            e.errorClass = value;
        else if (flag == "--status")
            e.status = value;
        else if (flag == "--nodes")
            e.nodeEntries = n;
        else if (flag == "--fields")
            e.nodeFields = n;
        else {
            fprintf(stderr, "seventfixture: unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    std::string why;
    const auto handles = srmfx::WriteEvents(std::vector<srmfx::Event>(count, e), &why);
    if (handles.size() != count) {
        fprintf(stderr, "seventfixture: %s\n", why.c_str());
        return 1;
    }
    for (const auto& h : handles) printf("%s\n", srmfx::HandleText(h).c_str());
    return 0;
}
