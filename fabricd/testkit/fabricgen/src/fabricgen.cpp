// Cabling a fabric of a given shape, its breakages, its checks and the two
// topology file formats.
#include "fabricgen/fabricgen.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <tuple>

namespace fabricgen {

// Switch ends sort before adapter ends, then by frame, cage, chip and port. A map keyed by adapter
// ends is therefore walked CEC by CEC and chip by chip, which is the order writeOlder needs for
// its "n" lines.
bool End::operator<(const End& o) const {
    return std::tie(adapter, frame, cage, chip, port) <
           std::tie(o.adapter, o.frame, o.cage, o.chip, o.port);
}

// Every plane gets the same sizes and cecs stays 0, so generate gives one CEC per adapter port of
// a plane.
Shape Shape::uniform(int networks, int planes, int isbs, int nsbs) {
    Shape s;
    s.networks.assign(networks, std::vector<PlaneShape>(planes, PlaneShape{isbs, nsbs}));
    return s;
}

namespace {

// The board's place follows from its numbers alone: plane 2, switch 5 is frame 1003, cage 5.
// Whether such a board exists is not checked.
End swEnd(int plane, int sw, int chip, int port) {
    return End{false, kSwitchFrame + static_cast<unsigned>(plane), static_cast<unsigned>(sw),
               static_cast<unsigned>(chip), static_cast<unsigned>(port)};
}

// An adapter end's frame is a CEC number, not a switch frame, so adapter ends are ruled out before
// the frames are compared.
bool onBoard(const End& e, int plane, int sw) {
    return !e.adapter && e.frame == kSwitchFrame + static_cast<unsigned>(plane) &&
           e.cage == static_cast<unsigned>(sw);
}

template <typename F>
void dropIf(std::vector<Cable>& v, F f) {
    v.erase(std::remove_if(v.begin(), v.end(), f), v.end());
}

}  // namespace

// Planes are numbered across all networks in order, and that index fixes each plane's switch
// frame. The cables are built from the shape alone; the breakages are applied afterwards to the
// returned Fabric.
Fabric generate(const Shape& shape) {
    Fabric f;
    for (size_t n = 0; n < shape.networks.size(); ++n)
        for (size_t i = 0; i < shape.networks[n].size(); ++i)
            f.planes.push_back(
                Plane{static_cast<int>(n), static_cast<int>(i), shape.networks[n][i]});
    for (size_t q = 0; q < f.planes.size(); ++q) {
        int plane = static_cast<int>(q);
        const PlaneShape& ps = f.planes[q].shape;
        int total = ps.isbs + ps.nsbs;
        // Switch numbers start at 1, which leaves 0 free to mean "none" in SwPort. With 4 ISBs and
        // 8 NSBs, 1 to 4 are the ISBs and 5 to 12 the NSBs.
        for (int s = 1; s <= total; ++s) {
            f.boards.push_back(Board{plane, s, s <= ps.isbs,
                                     kSwitchFrame + static_cast<unsigned>(q),
                                     static_cast<unsigned>(s)});
            // An ISB has switch cables on all eight chips, an NSB only on chips 0-3, since its
            // chips 4-7 carry the adapters.
            int chips = s <= ps.isbs ? 8 : 4;
            for (int c = 0; c < chips; ++c)
                for (int p = 0; p < 4; ++p) {
                    // Both ends of a cable come by in these loops, so keeping only the lower end
                    // relies on farEnd being symmetric. A cable between 1/0/0 and 5/0/0 is stored
                    // at s = 1 and skipped at s = 5.
                    SwPort y = farEnd(ps.isbs, ps.nsbs, s, c, p);
                    // Each cable once, from its lower end.
                    if (y.sw > 0 && std::tie(s, c, p) < std::tie(y.sw, y.chip, y.port))
                        f.switchCables.push_back(
                            {swEnd(plane, s, c, p), swEnd(plane, y.sw, y.chip, y.port)});
                }
            // Each of chips 0-3 is linked to each of chips 4-7, 16 links per board of either type.
            // With c = 1 and k = 2, chip 1 port 6 meets chip 6 port 5.
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 4; ++k)
                    f.onboardCables.push_back(
                        {swEnd(plane, s, c, 4 + k), swEnd(plane, s, 4 + k, 4 + c)});
        }
        // Network 1, plane 1 takes adapter chip 3. Four networks of two planes use up chips 0-7,
        // so no two planes claim the same adapter.
        unsigned chip = static_cast<unsigned>(2 * f.planes[q].network + f.planes[q].index);
        // The count restarts for each plane, so that the planes' adapters meet in the same CECs:
        // port n of every plane goes to CEC n, each on its own chip.
        int cec = 0;
        for (int s = ps.isbs + 1; s <= total; ++s)
            for (int c = 4; c < 8; ++c)
                for (int p = 0; p < 4; ++p) {
                    ++cec;
                    f.adapterCables.push_back(
                        {swEnd(plane, s, c, p), End{true, static_cast<unsigned>(cec), 1, chip, 0}});
                }
        // Planes may differ in their NSB count. The largest one sets the number of CECs, and CECs
        // past the end of a smaller plane have no adapter on it.
        f.cecs = std::max(f.cecs, cec);
    }
    if (shape.cecs > 0) {
        // The same adapter ports, taken in turn by the eight adapters of
        // each CEC: per plane, chip and port, the NSBs in turn, so that a
        // CEC's adapters (and partners) spread over the plane's NSBs.
        f.eightAdapterCecs = true;
        // The cage comes last in the key, so neighbours in the list are on different NSBs. With 8
        // NSBs, the first CEC's adapters all meet chip 4 port 0, one on each board.
        std::stable_sort(f.adapterCables.begin(), f.adapterCables.end(),
                         [](const Cable& x, const Cable& y) {
                             return std::tie(x.a.frame, x.a.chip, x.a.port, x.a.cage) <
                                    std::tie(y.a.frame, y.a.chip, y.a.port, y.a.cage);
                         });
        unsigned slot = 0;
        // The adapter ends given above are overwritten: slot 10 becomes CEC 2, chip 2.
        for (Cable& c : f.adapterCables) {
            c.b = End{true, slot / 8 + 1, 1, slot % 8, 0};
            ++slot;
        }
        f.adapterCables.resize(std::min<size_t>(f.adapterCables.size(), 8 * size_t(shape.cecs)));
        // This can be fewer CECs than asked for: one plane of 3 NSBs has 48 adapter ports, so cecs
        // = 10 yields 6.
        f.cecs = static_cast<int>((f.adapterCables.size() + 7) / 8);
    }
    return f;
}

// CECs count from 1 and chips from 0 to 7, which keeps the ids distinct: CEC 1 chip 0 is 0x800,
// CEC 2 chip 3 is 0x80B.
unsigned scratchEpid(int cec, unsigned chip) { return 0x800 + 8 * unsigned(cec - 1) + chip; }

// The pointer leads into boards, so a later removeBoard can invalidate it.
const Board* Fabric::board(int plane, int sw) const {
    for (const Board& b : boards)
        if (b.plane == plane && b.sw == sw) return &b;
    return nullptr;
}

End Fabric::switchPort(int plane, int sw, unsigned chip, unsigned port) const {
    return swEnd(plane, sw, static_cast<int>(chip), static_cast<int>(port));
}

// far is written only when a cable is found. Powered-off ports still have their peer, as
// poweredOff is kept apart from the cables.
bool Fabric::peer(const End& e, End& far) const {
    for (const auto* v : {&switchCables, &onboardCables, &adapterCables})
        for (const Cable& c : *v) {
            if (c.a == e) return far = c.b, true;
            if (c.b == e) return far = c.a, true;
        }
    return false;
}

// The other boards keep their numbers and cages, and cecs is not lowered. Once a board that
// carried adapters is gone, writeOlder with nLines refuses the fabric.
bool Fabric::removeBoard(int plane, int sw) {
    auto it = std::find_if(boards.begin(), boards.end(),
                           [&](const Board& b) { return b.plane == plane && b.sw == sw; });
    if (it == boards.end()) return false;
    boards.erase(it);
    auto touches = [&](const Cable& c) {
        return onBoard(c.a, plane, sw) || onBoard(c.b, plane, sw);
    };
    dropIf(switchCables, touches);
    dropIf(onboardCables, touches);
    dropIf(adapterCables, touches);
    // Leftover entries would still be written as "# off" comments for a board that no longer
    // exists.
    poweredOff.erase(std::remove_if(poweredOff.begin(), poweredOff.end(),
                                    [&](const End& e) { return onBoard(e, plane, sw); }),
                     poweredOff.end());
    return true;
}

// A frame below kSwitchFrame wraps in the unsigned subtraction and turns negative in the cast, so
// board finds nothing and the port is refused. Only the named end is recorded, not its peer.
bool Fabric::powerOff(const End& port) {
    if (port.adapter ||
        !board(static_cast<int>(port.frame - kSwitchFrame), static_cast<int>(port.cage)) ||
        port.chip > 7 || port.port > 7)
        return false;
    // A port already off is not listed twice, and the call still returns true.
    if (std::find(poweredOff.begin(), poweredOff.end(), port) == poweredOff.end())
        poweredOff.push_back(port);
    return true;
}

bool Fabric::powerOffBoard(int plane, int sw) {
    if (!board(plane, sw)) return false;
    // All 64 ports are listed, the on-board ports 4-7 included. That lets writeScenario name whole
    // chips instead of single ports.
    for (int c = 0; c < 8; ++c)
        for (int p = 0; p < 8; ++p) powerOff(swEnd(plane, sw, c, p));
    return true;
}

bool Fabric::swapSwitchCables(const End& x, const End& y) {
    Cable *cx = nullptr, *cy = nullptr;
    for (Cable& c : switchCables) {
        if (c.a == x || c.b == x) cx = &c;
        if (c.a == y || c.b == y) cy = &c;
    }
    // Both ports must end switch cables; on-board and adapter cables are not searched. If x and y
    // are on one cable, an exchange would change nothing, so it is refused.
    if (!cx || !cy || cx == cy) return false;
    // fx and fy refer to the ends opposite x and y, whichever side those are stored on. Cables A-B
    // and C-D with x = A and y = C become A-D and C-B.
    End& fx = cx->a == x ? cx->b : cx->a;
    End& fy = cy->a == y ? cy->b : cy->a;
    std::swap(fx, fy);
    return true;
}

bool Fabric::swapAdapters(int cec, unsigned chip1, unsigned chip2) {
    Cable *c1 = nullptr, *c2 = nullptr;
    for (Cable& c : adapterCables)
        if (c.b.frame == static_cast<unsigned>(cec)) {
            if (c.b.chip == chip1) c1 = &c;
            if (c.b.chip == chip2) c2 = &c;
        }
    if (!c1 || !c2 || c1 == c2) return false;
    // Swapping the switch ends leaves each entry's adapter in place. With eight-adapter CECs both
    // adapters may be on one plane, and then they only trade ports within it.
    std::swap(c1->a, c2->a);
    return true;
}

namespace {

struct FileCloser {
    // unique_ptr does not call its deleter on a null pointer, so a failed fopen never gets to
    // fclose.
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

void header(FILE* fp, const Fabric& f, const char* form) {
    std::fprintf(fp, "# fabricgen %s format: %zu plane(s), %d CEC(s)\n", form, f.planes.size(),
                 f.cecs);
    for (size_t q = 0; q < f.planes.size(); ++q)
        std::fprintf(fp, "# plane %zu: network %d plane %d, %d ISB(s) %d NSB(s), frame %u\n", q,
                     f.planes[q].network, f.planes[q].index, f.planes[q].shape.isbs,
                     f.planes[q].shape.nsbs, kSwitchFrame + static_cast<unsigned>(q));
    for (const End& e : f.poweredOff)
        std::fprintf(fp, "# off %u %u %u %u\n", e.frame, e.cage, e.chip, e.port);
}

}  // namespace

std::string Fabric::writeOlder(const std::string& path, Adapters adapters, bool markIsbs) const {
    bool nLines = adapters == Adapters::nLines;
    // An "n" line does not name its adapter, so the order of this map is what identifies it. The
    // pointers lead into adapterCables, which does not change during the call.
    std::map<End, const Cable*> byAdapter;
    for (const Cable& c : adapterCables) byAdapter[c.b] = &c;
    // This runs before the file is opened, so a refused fabric leaves an existing file as it was.
    if (nLines)
        for (int cec = 1; cec <= cecs; ++cec)
            for (unsigned k = 0; k < 8; ++k)
                if (!byAdapter.count(End{true, static_cast<unsigned>(cec), 1, k, 0}))
                    return "CEC " + std::to_string(cec) + " adapter " + std::to_string(k) +
                           " is not cabled: \"n\" lines need all eight";
    File fp(std::fopen(path.c_str(), "w"));
    if (!fp) return "cannot open " + path;
    header(fp.get(), *this, "older");
    // With markIsbs, ISB 3 is written as 1003, while NSBs keep their plain number. An end on no
    // known board gets 0.
    auto number = [&](const End& e) {
        const Board* b = board(static_cast<int>(e.frame - kSwitchFrame), static_cast<int>(e.cage));
        return b && b->isb && markIsbs ? 1000 + b->sw : b ? b->sw : 0;
    };
    // One frame and cage serve for both ends, since an on-board link stays within its board.
    for (const Cable& c : onboardCables)
        std::fprintf(fp.get(), "b %d %u %u %d %u %u %u %u\n", number(c.a), c.a.chip, c.a.port,
                     number(c.b), c.b.chip, c.b.port, c.a.frame, c.a.cage);
    for (const Cable& cable : switchCables) {
        Cable c = cable;
        // The reader types the first end as the ISB of an ISB-NSB cable.
        if (number(c.b) > 1000) std::swap(c.a, c.b);
        std::fprintf(fp.get(), "s %d %u %u %d %u %u %u %u %u %u\n", number(c.a), c.a.chip, c.a.port,
                     number(c.b), c.b.chip, c.b.port, c.a.frame, c.a.cage, c.b.frame, c.b.cage);
    }
    for (const auto& [adapter, c] : byAdapter) {
        if (adapters == Adapters::none) break;
        if (nLines)
            std::fprintf(fp.get(), "n %d %u %u %u %u\n", number(c->a), c->a.chip, c->a.port,
                         c->a.frame, c->a.cage);
        else
            std::fprintf(fp.get(), "c %u %u %u %u %u %u %u\n", c->a.chip, c->a.port, c->a.frame,
                         c->a.cage, adapter.chip, adapter.frame, adapter.cage);
    }
    return std::ferror(fp.get()) ? "cannot write " + path : "";
}

std::string Fabric::writeNewer(const std::string& path) const {
    File fp(std::fopen(path.c_str(), "w"));
    if (!fp) return "cannot open " + path;
    header(fp.get(), *this, "newer");
    std::map<End, const Cable*> byAdapter;
    for (const Cable& c : adapterCables) byAdapter[c.b] = &c;
    // All "S" lines are written before the first "C" line. Each line names its adapter, so unlike
    // "n" lines this format allows CECs with missing adapters.
    for (const char* letter : {"S", "C"})
        for (const auto& [a, c] : byAdapter) {
            std::fprintf(fp.get(), "%s %u %u %u %u %u %u %u", letter, c->a.chip, c->a.port,
                         c->a.frame, c->a.cage, a.chip, a.frame, a.cage);
            std::fputs(*letter == 'C' ? " 0 0 0 0 0 0\n" : "\n", fp.get());
        }
    return std::ferror(fp.get()) ? "cannot write " + path : "";
}

std::string Fabric::writeScenario(const std::string& path, bool withCecs,
                                  const CspOptions& options) const {
    File fp(std::fopen(path.c_str(), "w"));
    if (!fp) return "cannot open " + path;
    header(fp.get(), *this, withCecs ? "scenario" : "scenario (boards only)");
    for (size_t q = 0; q < planes.size(); ++q) {
        const unsigned frame = kSwitchFrame + static_cast<unsigned>(q);
        std::fprintf(fp.get(), "bpa vport=0x%X frame=%u level=0x02010304%s\n", kBpaVport + frame,
                     frame, options.vpd ? " vpd=1" : "");
        for (const Board& b : boards) {
            if (b.frame != frame) continue;
            std::fprintf(fp.get(), "board bpa=0x%X cage=%u type=%d", kBpaVport + frame, b.cage,
                         b.isb ? 2 : 0);
            std::string off;
            for (unsigned c = 0; c < 8; ++c) {
                // One bit per port of this chip. Ports 0 and 5 off give 0x21, written for chip 2
                // as "2/0,2/5"; all eight give 0xFF, written once as "2".
                unsigned ports = 0;
                for (const End& e : poweredOff)
                    if (e.frame == frame && e.cage == b.cage && e.chip == c) ports |= 1u << e.port;
                for (unsigned p = 0; p < 8; ++p)
                    if (ports == 0xFF ? p == 0 : (ports >> p & 1))
                        off += (off.empty() ? "" : ",") + std::to_string(c) +
                               (ports == 0xFF ? "" : "/" + std::to_string(p));
            }
            if (!off.empty()) std::fprintf(fp.get(), " off=%s", off.c_str());
            std::fputs("\n", fp.get());
        }
    }
    for (const Cable& c : switchCables)
        std::fprintf(fp.get(), "cable from=%u/%u/%u/%u to=%u/%u/%u/%u\n", c.a.frame, c.a.cage,
                     c.a.chip, c.a.port, c.b.frame, c.b.cage, c.b.chip, c.b.port);
    if (withCecs) {
        // CECs come from the cables, so one whose adapters are all uncabled gets no "csp" line.
        std::map<unsigned, std::vector<unsigned>> chips;
        for (const Cable& c : adapterCables) chips[c.b.frame].push_back(c.b.chip);
        for (auto& [cec, list] : chips) {
            // A type-model whose cage comes from its location code: the
            // console places the CEC at cage 1, as the topology files do.
            std::fprintf(fp.get(),
                         "csp vport=0x%X frame=%u cage=1 mtms=8155-412 loccode=U8155.1-P1",
                         kCecVport + cec, cec);
            if (options.vpd) std::fprintf(fp.get(), " serial=10%05u", cec);
            // The states repeat over the CECs: with two states, CEC 3 gets the first one again.
            if (!options.states.empty())
                std::fprintf(fp.get(), " state=%s",
                             options.states[(cec - 1) % options.states.size()].c_str());
            std::fputs("\n", fp.get());
            std::sort(list.begin(), list.end());
            for (unsigned k : list)
                std::fprintf(fp.get(), "adapter csp=0x%X chip=%u\n", kCecVport + cec, k);
            if (std::find(options.validScratchpads.begin(), options.validScratchpads.end(),
                          static_cast<int>(cec)) == options.validScratchpads.end())
                continue;
            // Rows of 8 bytes: switch chip number and endpoint id (least
            // significant byte first), network, valid, two reserved bytes.
            std::fprintf(fp.get(), "table csp=0x%X id=7 data=", kCecVport + cec);
            // Absent adapters get an all-zero row, so that a row's position is always its chip
            // number.
            for (unsigned k = 0; k < 8; ++k) {
                const bool present = std::find(list.begin(), list.end(), k) != list.end();
                const unsigned scn = present ? 4095 : 0,
                               epid = present ? scratchEpid(static_cast<int>(cec), k) : 0;
                // CEC 1 chip 2 has number 0xFFF and endpoint id 0x802, which gives
                // FF0F020801010000.
                std::fprintf(fp.get(), "%02X%02X%02X%02X%02X%02X0000", scn & 0xFF, scn >> 8,
                             epid & 0xFF, epid >> 8, present ? 1 : 0, present ? 1 : 0);
            }
            std::fputs("\n", fp.get());
        }
        // These lines follow the "csp" and "adapter" lines, so each adapter they name has already
        // been written.
        for (const Cable& c : adapterCables)
            std::fprintf(fp.get(), "cable from=%u/%u/%u/%u adapter=0x%X/%u/%u\n", c.a.frame,
                         c.a.cage, c.a.chip, c.a.port, kCecVport + c.b.frame, c.b.chip, c.b.port);
    }
    return std::ferror(fp.get()) ? "cannot write " + path : "";
}

std::vector<std::string> check(const Fabric& f, bool unbroken) {
    std::vector<std::string> bad;
    std::map<End, int> used;
    // Both ends of every cable are counted, on-board and adapter cables included. A port seen
    // twice means that two cables claim it.
    for (const auto* v : {&f.switchCables, &f.onboardCables, &f.adapterCables})
        for (const Cable& c : *v) {
            if (c.a == c.b) bad.push_back("cable on itself");
            ++used[c.a];
            ++used[c.b];
        }
    for (const auto& [e, n] : used)
        if (n > 1)
            bad.push_back("port " + std::to_string(e.frame) + "/" + std::to_string(e.cage) + "/" +
                          std::to_string(e.chip) + "/" + std::to_string(e.port) + " holds " +
                          std::to_string(n) + " cables");
    // Removed boards and swapped cables break the wiring rules below on purpose, so a broken
    // fabric is held only to distinct ports.
    if (!unbroken) return bad;
    // Every switch cable is the one its two ends' rows name, both ways.
    for (const Cable& c : f.switchCables) {
        const Board* a =
            f.board(static_cast<int>(c.a.frame - kSwitchFrame), static_cast<int>(c.a.cage));
        const Board* b =
            f.board(static_cast<int>(c.b.frame - kSwitchFrame), static_cast<int>(c.b.cage));
        // farEnd knows a single plane, so ends on two planes cannot be checked against it. The
        // continue also keeps a missing board from being dereferenced.
        if (!a || !b || a->plane != b->plane) {
            bad.push_back("switch cable between planes or to no board");
            continue;
        }
        const PlaneShape& ps = f.planes[static_cast<size_t>(a->plane)].shape;
        SwPort ab =
            farEnd(ps.isbs, ps.nsbs, a->sw, static_cast<int>(c.a.chip), static_cast<int>(c.a.port));
        SwPort ba =
            farEnd(ps.isbs, ps.nsbs, b->sw, static_cast<int>(c.b.chip), static_cast<int>(c.b.port));
        // Both directions are compared, because rows could lead from a to b while those of b lead
        // elsewhere.
        if (!(ab == SwPort{b->sw, static_cast<int>(c.b.chip), static_cast<int>(c.b.port)}) ||
            !(ba == SwPort{a->sw, static_cast<int>(c.a.chip), static_cast<int>(c.a.port)}))
            bad.push_back("switch cable not symmetric: board " + std::to_string(a->sw) + " to " +
                          std::to_string(b->sw));
    }
    for (const Board& b : f.boards) {
        const PlaneShape& ps = f.planes[static_cast<size_t>(b.plane)].shape;
        // Only full sizes must use every switch-side port: 4 ISBs with 8 NSBs are full, while with
        // 6 NSBs open ISB ports are expected.
        bool full = ps.isbs == 0 ? ps.nsbs >= 2 : ps.nsbs == 2 * ps.isbs;
        int adapters = 0, switchSide = 0;
        // Ports 4-7 are left out, as they hold the on-board links.
        for (unsigned c = 0; c < 8; ++c)
            for (unsigned p = 0; p < 4; ++p) {
                End e = f.switchPort(b.plane, b.sw, c, p);
                bool cabled = used.count(e) > 0;
                if (!b.isb && c >= 4) {
                    End far;
                    // A port counts only if its cable really ends at an adapter, not merely
                    // because it is in use.
                    adapters += cabled && f.peer(e, far) && far.adapter;
                } else if (b.isb || c < 4) {
                    switchSide += cabled;
                }
            }
        std::string name = (b.isb ? "ISB " : "NSB ") + std::to_string(b.sw) + " of plane " +
                           std::to_string(b.plane);
        // The 16 are chips 4-7 with four ports each. Fabrics made with Shape::cecs are exempt,
        // since a small CEC count leaves adapter ports free.
        if (!b.isb && adapters != 16 && !f.eightAdapterCecs)
            bad.push_back(name + " carries " + std::to_string(adapters) + " adapter ports");
        // An ISB has 8 chips of 4 switch ports, so 32; an NSB has only chips 0-3 on that side, so
        // 16.
        if (full && switchSide != (b.isb ? 32 : 16))
            bad.push_back(name + " has " + std::to_string(switchSide) + " switch-side cables");
    }
    return bad;
}

}  // namespace fabricgen
