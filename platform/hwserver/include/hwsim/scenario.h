// What the simulated hardware server can reach: frames with their BPAs and
// FRUs, and service processors with their adapters.  Read from a scenario
// file (format in README.md).
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hwsim {

struct Fru {
    uint8_t cage = 0;
    uint8_t id = 0;
    char type = 0;       // FRU type letter ('F' a switch board, ...)
    uint32_t level = 0;  // microcode level
};

// One cage position of a frame as the BPC's cage query reports it.
struct CageInfo {
    uint8_t type = 0xFF;
    uint8_t mtms[16] = {};  // type, model and serial bytes as the BPC holds them
    uint8_t power = 0;
    uint8_t owner = 0;
};

// A console registered with the hardware server (as its class clients list
// them; apart from the registration list of connected consoles).
struct Console {
    uint8_t ip[4] = {};  // address bytes in the order sent
    std::string tm, se;  // type-model (8 at most) and serial (7 at most)
    std::vector<uint32_t> bpas;
};

struct Bpa {
    uint32_t vport = 0;
    uint16_t frame = 0;
    uint32_t level = 0;  // the BPA's own code level (FRU 0x80, cage 255)
    std::vector<Fru> frus;
    bool up = true;
    // FRU EEPROM images by (cage << 8 | FRU id); FRU 1 of cage 255 holds
    // the frame's type-model (bytes 0 to 7) and serial (8 to 14).
    std::map<uint16_t, std::vector<uint8_t>> eeproms;
    std::vector<CageInfo> cages;  // the cage query's records, in order
    uint8_t iostatus = 0;
    std::vector<uint8_t> env1 = std::vector<uint8_t>(17), env2 = std::vector<uint8_t>(12);
};

struct Adapter {
    uint8_t chip = 0;  // 0 to 7
    bool functional = true;
    uint32_t chipid = 0;
    uint64_t mac0a = 0, mac0b = 0, mac0status = 0;
    uint64_t mac1a = 0, mac1b = 0, mac1status = 0;
    uint32_t link0status = 0, link1status = 0, physid = 0;
};

struct Csp {
    uint32_t vport = 0;
    uint16_t frame = 0;
    std::string mtms;  // machine type-model, e.g. "7040-681"
    std::string serial;
    std::string loccode;   // location code, e.g. "U1.5-P1"
    std::string firmware;  // firmware name and date
    std::vector<Adapter> adapters;
    uint32_t events = 0, handler = 0;
    uint16_t pollfreq = 60;
    uint8_t polltimeout = 30, pollstat = 1;
    std::string vytname = "qvconsole";
    bool up = true;
};

struct Scenario {
    std::vector<Bpa> bpas;
    std::vector<Csp> csps;
    std::vector<Console> consoles;

    Bpa* bpa_by_vport(uint32_t vport);
    Csp* csp_by_vport(uint32_t vport);

    // Parses the text form; on error returns nothing and sets *error to
    // "line N: what".
    static std::optional<Scenario> parse(std::istream& in, std::string* error);
    static std::optional<Scenario> load(const std::string& path, std::string* error);
};

}  // namespace hwsim
