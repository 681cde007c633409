// fabricgen: writes a cabled fabric as topology files.
//   fabricgen --network I:N[,I:N] ... [--older FILE] [--newer FILE]
//             [--scenario FILE] [--with-cecs] [--vpd] [--n-lines] [--mark-isbs] [--remove Q:S]
//             [--power-off Q:S]
//             [--swap Q:S:C:P,Q:S:C:P] [--swap-adapters CEC:K1:K2]
//             [--cecs N] [--csp-states S,S,...] [--valid-scratchpad CEC,...]
// Each --network gives the planes of one network as ISB:NSB counts; Q is a
// plane in the order given (from 0), S a logical switch number.  --cecs:
// N CECs of eight adapters each instead of one CEC per adapter port; the
// scenario's service processors take the states given in turn, and those
// of --valid-scratchpad a valid scratchpad.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fabricgen/fabricgen.h"

namespace {

// Splits text at any one of the characters in seps and reads each piece as an integer. One
// unreadable piece drops the whole list, so callers take an empty result as bad input. The
// separators are interchangeable: "2:4,2:4" with ":," gives 2, 4, 2, 4.
std::vector<int> numbers(const char* text, const char* seps) {
    std::vector<int> v;
    std::string s(text);
    size_t i = 0;
    // The <= gives a trailing separator an empty piece of its own, on which stoi throws: "2:"
    // yields an empty list rather than just 2, and so does an empty text.
    while (i <= s.size()) {
        size_t j = s.find_first_of(seps, i);
        if (j == std::string::npos) j = s.size();
        try {
            v.push_back(std::stoi(s.substr(i, j - i)));
        } catch (...) {
            return {};
        }
        i = j + 1;
    }
    return v;
}

int usage() {
    std::fputs(
        "usage: fabricgen --network I:N[,I:N] ... [--older FILE] [--newer FILE] [--scenario FILE]\n"
        "                 [--with-cecs] [--vpd] [--n-lines] [--mark-isbs]\n"
        "                 [--remove Q:S] [--power-off Q:S] [--swap Q:S:C:P,Q:S:C:P] "
        "[--swap-adapters CEC:K1:K2]\n"
        "                 [--cecs N] [--csp-states S,S,...] [--valid-scratchpad CEC,...]\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    fabricgen::Shape shape;
    std::string older, newer, scenario;
    bool nLines = false, markIsbs = false, withCecs = false;
    std::vector<std::pair<std::string, std::vector<int>>> breaks;
    fabricgen::Fabric::CspOptions csps;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Options without a value are matched first. Once the !hasValue branch is passed, the ++i
        // in the later branches stays inside argv.
        bool hasValue = i + 1 < argc;
        if (a == "--n-lines") {
            nLines = true;
        } else if (a == "--mark-isbs") {
            markIsbs = true;
        } else if (a == "--with-cecs") {
            withCecs = true;
        } else if (a == "--vpd") {
            csps.vpd = true;
        } else if (!hasValue) {
            return usage();
        } else if (a == "--network") {
            std::vector<int> v = numbers(argv[++i], ":,");
            // One or two planes per network, so two or four numbers: "2:4,2:4" becomes the planes
            // {2, 4} and {2, 4}.
            if (v.empty() || v.size() % 2 || v.size() > 4) return usage();
            std::vector<fabricgen::PlaneShape> planes;
            for (size_t k = 0; k < v.size(); k += 2) planes.push_back({v[k], v[k + 1]});
            shape.networks.push_back(planes);
        } else if (a == "--older") {
            older = argv[++i];
        } else if (a == "--newer") {
            newer = argv[++i];
        } else if (a == "--scenario") {
            scenario = argv[++i];
        } else if (a == "--cecs") {
            // With no separators the whole text is one piece, so the list holds one number or
            // none.
            std::vector<int> v = numbers(argv[++i], "");
            if (v.size() != 1 || v[0] < 1) return usage();
            shape.cecs = v[0];
        } else if (a == "--csp-states") {
            std::string list = argv[++i];
            // Running up to and including list.size() turns an empty list or a trailing comma into
            // an empty state, which the name check rejects. For "window,past" the pieces start at
            // 0 and 7, and at = 12 ends the loop.
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                std::string st = list.substr(at, comma - at);
                if (st != "notready" && st != "window" && st != "past" && st != "locked")
                    return usage();
                csps.states.push_back(st);
                at = comma + 1;
            }
        } else if (a == "--valid-scratchpad") {
            csps.validScratchpads = numbers(argv[++i], ",");
            if (csps.validScratchpads.empty()) return usage();
        } else if (a == "--remove" || a == "--power-off" || a == "--swap" ||
                   a == "--swap-adapters") {
            // Only recorded here, since the fabric exists once all networks are known. Unreadable
            // numbers leave an empty vector, which fails the size tests when the breakages are
            // applied.
            breaks.push_back({a, numbers(argv[++i], ":,")});
        } else {
            return usage();
        }
    }
    if (shape.networks.empty() || shape.networks.size() > 4) return usage();
    // checkWiring alone is not enough: for sizes it has no rows for, such as 3:1 or 0:4, every
    // port reads as uncabled and it reports nothing. Hence the explicit list of ISB counts and the
    // limits on NSBs, three without ISBs and otherwise two per ISB.
    for (const auto& n : shape.networks)
        for (const auto& p : n)
            if (!fabricgen::checkWiring(p.isbs, p.nsbs).empty() || p.nsbs < 1 ||
                p.nsbs > (p.isbs ? 2 * p.isbs : 3) ||
                (p.isbs && p.isbs != 2 && p.isbs != 4 && p.isbs != 8 && p.isbs != 16)) {
                std::fprintf(stderr, "fabricgen: no such plane %d:%d\n", p.isbs, p.nsbs);
                return 2;
            }
    fabricgen::Fabric f = fabricgen::generate(shape);
    // Applied in command-line order, each to the fabric the earlier ones left: removing the same
    // board twice fails the second time.
    for (const auto& [what, v] : breaks) {
        // Stays false when the count of numbers does not fit the option, so "--remove 0" ends in
        // the same message as a board that is not there.
        bool ok = false;
        if (what == "--remove" && v.size() == 2)
            ok = f.removeBoard(v[0], v[1]);
        else if (what == "--power-off" && v.size() == 2)
            ok = f.powerOffBoard(v[0], v[1]);
        else if (what == "--swap" && v.size() == 8)
            ok = f.swapSwitchCables(
                f.switchPort(v[0], v[1], static_cast<unsigned>(v[2]), static_cast<unsigned>(v[3])),
                f.switchPort(v[4], v[5], static_cast<unsigned>(v[6]), static_cast<unsigned>(v[7])));
        else if (what == "--swap-adapters" && v.size() == 3)
            ok = f.swapAdapters(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]));
        if (!ok) {
            std::fprintf(stderr, "fabricgen: %s names nothing of the fabric\n", what.c_str());
            return 2;
        }
    }
    std::string err;
    // An empty name means the file was not asked for. The adapter line form and the ISB marks
    // affect this file only; nLines is refused unless every CEC has its eight adapters cabled.
    if (!older.empty())
        err = f.writeOlder(
            older,
            nLines ? fabricgen::Fabric::Adapters::nLines : fabricgen::Fabric::Adapters::cLines,
            markIsbs);
    // The first error stops the later writes and gives exit status 1; bad arguments give 2.
    if (err.empty() && !newer.empty()) err = f.writeNewer(newer);
    if (err.empty() && !scenario.empty()) err = f.writeScenario(scenario, withCecs, csps);
    if (!err.empty()) {
        std::fprintf(stderr, "fabricgen: %s\n", err.c_str());
        return 1;
    }
    std::printf(
        "%zu plane(s), %zu board(s), %zu switch cable(s), %zu adapter cable(s), %d CEC(s)\n",
        f.planes.size(), f.boards.size(), f.switchCables.size(), f.adapterCables.size(), f.cecs);
    return 0;
}
