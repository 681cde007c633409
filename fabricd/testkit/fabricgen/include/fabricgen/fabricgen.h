// A fabric generator for tests: it cables a whole switch fabric of a given
// shape by the fixed wiring of each network size and writes it as topology
// files.  It is written apart from the device database's readers so that
// the two check each other.
#pragma once

#include <string>
#include <vector>

namespace fabricgen {

// One plane: 0 ISBs with 1 to 3 NSBs, or 2, 4, 8 or 16 ISBs with up to
// 4, 8, 16 or 32 NSBs.  The NSBs present are NSB 1 to nsbs.
struct PlaneShape {
    int isbs = 0;
    int nsbs = 1;
};

// Up to four networks of one or two planes.  Adapter chip 2n + i of every
// CEC is cabled to plane i of network n, one CEC per adapter port of the
// plane; or, with cecs, that many CECs of eight adapters each, the
// adapters cabled in turn (CEC 1 chips 0 to 7, CEC 2 ...) to the adapter
// ports of the planes in order (plane, chip 4 to 7, port 0 to 3, NSB), as
// many as there are ports.
struct Shape {
    std::vector<std::vector<PlaneShape>> networks;
    int cecs = 0;
    static Shape uniform(int networks, int planes, int isbs, int nsbs);
};

// A port of a switch chip or of an adapter chip.
struct End {
    bool adapter = false;
    unsigned frame = 0, cage = 0, chip = 0, port = 0;
    bool operator==(const End&) const = default;
    bool operator<(const End& o) const;
};

struct Cable {
    End a, b;
};

struct Board {
    int plane = 0;  // index into Fabric::planes
    int sw = 0;     // logical switch number: ISBs first, then NSBs
    bool isb = false;
    unsigned frame = 0, cage = 0;
};

struct Plane {
    int network = 0, index = 0;  // network 0-3, plane index 0-1
    PlaneShape shape;
};

// Switch boards of plane q sit at frame kSwitchFrame + q, cage = logical
// switch number.  CEC j (from 1) is frame j, cage 1, adapter chips 0-7.
constexpr unsigned kSwitchFrame = 1001;
// Vports of the scenario output.
constexpr unsigned kBpaVport = 0x1000;  // + frame
constexpr unsigned kCecVport = 0x2000;  // + CEC

struct Fabric {
    std::vector<Plane> planes;
    std::vector<Board> boards;
    std::vector<Cable> switchCables;   // switch to switch (chips 0-7, ports 0-3)
    std::vector<Cable> onboardCables;  // chip c port 4+k to chip 4+k port 4+c
    std::vector<Cable> adapterCables;  // a: switch chip 4-7 port 0-3, b: adapter port 0
    std::vector<End> poweredOff;       // switch ports whose link is powered off
    int cecs = 0;
    bool eightAdapterCecs = false;  // made with Shape::cecs

    // Breakages.  Each returns false when it names nothing of the fabric.
    // The board and every cable it ends goes; its adapters are left uncabled.
    bool removeBoard(int plane, int sw);
    // Every switch port of the board is powered off.
    bool powerOffBoard(int plane, int sw);
    bool powerOff(const End& port);
    // The switch cables at ports x and y exchange their far ends.
    bool swapSwitchCables(const End& x, const End& y);
    // Two adapters of a CEC exchange the switch ports they are cabled to,
    // so each lands on the other's plane.
    bool swapAdapters(int cec, unsigned chip1, unsigned chip2);

    const Board* board(int plane, int sw) const;
    End switchPort(int plane, int sw, unsigned chip, unsigned port) const;
    // The far end of a cabled port, or false.
    bool peer(const End& e, End& far) const;

    // Older format: "b" and "s" lines, then the adapters.  "n" lines need
    // every CEC to have its eight adapters cabled, as the reader numbers the
    // adapters by their order; "c" lines name each adapter and are read
    // once the switch ends exist.  markIsbs writes ISBs with switch numbers
    // above 1000, so that the reader types them ISB; by default every board
    // reads as an NSB, as boards are before recognition.  Powered-off ports
    // become "# off frame cage chip port" comments.  Returns an empty string
    // or what went wrong.
    enum class Adapters { none, nLines, cLines };
    std::string writeOlder(const std::string& path, Adapters adapters = Adapters::nLines,
                           bool markIsbs = false) const;
    // Newer format: an "S" line and a "C" line per adapter cable.
    std::string writeNewer(const std::string& path) const;
    // The same fabric as a scenario of the hardware-server simulator: per
    // plane a BPA (vport scenarioVport(frame)) with a "board" line per
    // board (powered-off ports as "off"), a "cable" line per switch cable
    // (the on-board links are implied) and, with cecs, a service processor
    // per CEC (vport kCecVport + CEC, frame = CEC, cage 1 by its location
    // code) with its adapters and their cables; without, the adapter ports
    // stay uncabled.  The service processors' states and scratchpads as
    // the options give them.
    struct CspOptions {
        // State of CEC j: states[(j - 1) % size] ("notready", "window",
        // "past", "locked"); none: the simulator's default.
        std::vector<std::string> states;
        // CECs whose scratchpad holds a valid row per adapter: network 1,
        // endpoint id scratchEpid(cec, chip), switch chip number 4095.
        std::vector<int> validScratchpads;
        // The BPAs list and answer the FRUs whose VPD the switch manager
        // reads, and each CEC has a serial number.
        bool vpd = false;
    };
    std::string writeScenario(const std::string& path, bool cecs, const CspOptions& options) const;
    std::string writeScenario(const std::string& path, bool cecs = false) const {
        return writeScenario(path, cecs, CspOptions());
    }
};

// The endpoint id a generated valid scratchpad row gives an adapter.
unsigned scratchEpid(int cec, unsigned chip);

Fabric generate(const Shape& shape);

// The wiring of one size.  farEnd: the port at the other end of port p of
// chip c of logical switch s (0 = none), from the rows the size fixes.
// nsbSide: the same read from the NSB end of an ISB cable, written as the
// inverse of the ISB rows.
struct SwPort {
    int sw = 0;
    int chip = -1, port = -1;
    bool operator==(const SwPort&) const = default;
};
SwPort farEnd(int isbs, int nsbs, int sw, int chip, int port);
SwPort nsbSide(int isbs, int sw, int chip, int port);

// The generator's own checks: every cable symmetric and on distinct ports,
// the rows and their inverses agreeing, every present NSB with its switch
// side complete (full sizes) and 16 adapter ports (unbroken fabrics).
// Returns the problems found.
std::vector<std::string> checkWiring(int isbs, int nsbs);
std::vector<std::string> check(const Fabric& f, bool unbroken = true);

}  // namespace fabricgen
