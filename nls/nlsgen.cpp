// nlsgen CATALOGUE OUT: writes the gencat source of CATALOGUE ("Zyb.VIVID.cat")
// to OUT from the components' own tables of default texts.  The build runs
// it for every catalogue the programs open (CMakeLists.txt).
#include <cstdio>
#include <cstring>
#include <fstream>

#include "catsource.h"
#include "makers.h"

namespace nls {

void Catalogue::add(int set, int number, const char* text) {
    if (text == nullptr || !why_.empty()) return;
    auto [at, added] = sets_[set].emplace(number, text);
    if (!added && at->second != text)
        why_ = "set " + std::to_string(set) + " message " + std::to_string(number) +
               " has two texts: \"" + at->second + "\" and \"" + text + "\"";
}

std::string Catalogue::source() const {
    if (!why_.empty()) return "";
    std::string s = "$quote \"\n";
    for (const auto& [set, messages] : sets_) {
        s += "$set " + std::to_string(set) + "\n";
        for (const auto& [number, text] : messages) {
            s += std::to_string(number) + " \"";
            for (char c : text) {
                if (c == '\n')
                    s += "\\n";
                else if (c == '\\' || c == '"')
                    s += std::string("\\") + c;
                else
                    s += c;
            }
            s += "\"\n";
        }
    }
    return s;
}

}  // namespace nls

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: nlsgen CATALOGUE OUT\n");
        return 2;
    }
    for (const nls::Maker& m : nls::kMakers) {
        if (std::strcmp(m.name, argv[1]) != 0) continue;
        nls::Catalogue c;
        m.fill(c);
        const std::string s = c.source();
        if (s.empty()) {
            std::fprintf(stderr, "nlsgen: %s: %s\n", argv[1],
                         c.why().empty() ? "no message" : c.why().c_str());
            return 1;
        }
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << s;
        out.close();
        if (!out) {
            std::fprintf(stderr, "nlsgen: cannot write %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "nlsgen: no catalogue %s\n", argv[1]);
    return 2;
}
