// agentvpdsum: the checksum of a managed system's VPD file, by which the
// call-home agent notices a changed inventory: `sum`'s BSD checksum and
// block count over the file's lines without "*N2 ".

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "agent_texts.h"
#include "agentutil.h"

using namespace callhome;

int main(int argc, char** argv) {
    secure_start();
    const char* usage = text::kVpdsumUsage;
    std::string type, model, serial;
    for (const Option& o : read_options(argc, argv, {}, {"-t", "-m", "-s"}, usage)) {
        check_value(o.value, usage);
        if (o.word == "-t") type = o.value;
        if (o.word == "-m") model = o.value;
        if (o.word == "-s") serial = o.value;
    }
    set_path();
    std::string vup = path::kTesmerDir + system_id(type, model, serial) + ".vup";
    VpdSum s;
    int fd = open_inventory(vup);
    if (fd < 0) {
        std::fprintf(stderr, text::kCannotOpen, vup.c_str(), std::strerror(errno));
    } else {
        s = vpd_sum(fd);
        close(fd);
    }
    std::printf(text::kVpdSum, s.sum, (s.bytes + 1023) / 1024);
    return 0;
}
