// remoteopsdrv: the daemon's parallel and remote operations driven from the
// command line, linked with the client API's call-recording shim so that the
// tests can make the client API refuse sessions and requests.  Commands come
// from the driver's source files (remoteops_registry.h); "remoteopsdrv help"
// lists them.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ParallelOps.h"
#include "nodeutil/cu_error.h"
#include "remoteops_registry.h"

namespace remoteops {
namespace {

struct Entry {
    std::string usage;
    Command run;
};

std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> commands;
    return commands;
}

}  // namespace

Registrar::Registrar(const char* name, const char* usage, Command run) {
    table()[name] = Entry{usage, run};
}

}  // namespace remoteops

int main(int argc, char** argv) {
    auto& commands = remoteops::table();
    if (argc < 2 || std::strcmp(argv[1], "help") == 0) {
        std::printf("usage: remoteopsdrv COMMAND [ARGS...]\n");
        for (const auto& [name, entry] : commands)
            std::printf("  %s %s\n", name.c_str(), entry.usage.c_str());
        return argc < 2 ? 2 : 0;
    }
    auto it = commands.find(argv[1]);
    if (it == commands.end()) {
        std::fprintf(stderr, "remoteopsdrv: unknown command %s\n", argv[1]);
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    const int rc = it->second.run(args);
    std::fflush(stdout);
    return rc;
}

void remoteops::printErrors(telk_rmf::RMErrorList& vector) {
    std::printf("errors %u\n", vector.getNumErrors());
    cu_error_t* all = vector.getCompositeError(nullptr, 0, nullptr, nullptr);
    if (all == nullptr) return;
    char* text = nullptr;
    if (cu_get_errmsg_1(all, &text) == 0 && text != nullptr) {
        const char* line = text;
        while (*line != '\0') {
            const char* end = std::strchr(line, '\n');
            const size_t n = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
            if (n > 0) std::printf("error %.*s\n", static_cast<int>(n), line);
            if (end == nullptr) break;
            line = end + 1;
        }
        cu_rel_errmsg_1(text);
    }
    cu_rel_error_1(all);
}
