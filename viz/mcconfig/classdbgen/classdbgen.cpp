// classdbgen: merges the per-class definition files (".cdef") of the
// installed resource managers into one class-definition database.
//
//   classdbgen [CLASS_ID_MAP]
//
// Each class gets its id from the class id map (the file named, or standard
// input), the resource managers are numbered in order of first appearance
// and the ids inside the copied records are rewritten.  The settings
// VIZ_CLASSDBGEN_INPUT_DIRECTORY, VIZ_CLASSDBGEN_OUTPUT_DIRECTORY and
// VIZ_CLASSDBGEN_OUTPUT_FILENAME say where inputs and output are.  All
// diagnostics go to standard error; the result is the exit code.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "assembler.h"
#include "messages.h"

namespace {

using classdbgen::Assembler;
using classdbgen::ClassIdMap;
using classdbgen::Stop;

MCString setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return MCString(v ? v : fallback);
}

MCString number(uint64_t n) { return MCString(static_cast<long long>(n)); }

int run(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::printf("%s\n", message(Msg::Usage).c_str());
        return 0;
    }
    // A list element keeps its name but for one trailing "/"; empty ones
    // name nothing.
    std::vector<MCString> dirs;
    MCString list = setting("VIZ_CLASSDBGEN_INPUT_DIRECTORY", "/usr/sbin/telk/cfg/rmdefs");
    for (MCString& d : MCString::split(list.c_str(), ':')) {
        if (d.empty()) continue;
        if (d[d.length() - 1] == '/') d = d.substr(0, d.length() - 1);
        dirs.push_back(d);
    }
    MCString output = setting("VIZ_CLASSDBGEN_OUTPUT_DIRECTORY", ".") + "/" +
                      setting("VIZ_CLASSDBGEN_OUTPUT_FILENAME", "assembled.cdb");

    ClassIdMap map;
    if (argc > 1) {
        FILE* in = std::fopen(argv[1], "re");
        if (in == nullptr) {
            say(Msg::MapNotOpen, {MCString(argv[1])});
            return 1;
        }
        std::unique_ptr<FILE, int (*)(FILE*)> closer(in, std::fclose);
        map.read(in);
    } else {
        map.read(stdin);
    }
    if (map.empty()) {
        say(Msg::MapEmpty);
        return 2;
    }
    Assembler a(map);
    for (const MCString& path : classdbgen::collect_inputs(dirs)) a.add(path);
    a.write(output);
    if (a.skipped() > 0) say(Msg::Skipped, {number(a.skipped()), number(a.inputs())});
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Stop& s) {
        return s.code;
    } catch (const std::bad_alloc&) {
        return 15;
    }
}
