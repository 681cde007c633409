// What the simulated hardware server can reach: frames with their BPAs and
// FRUs, and service processors with their adapters.  Read from a scenario
// file (format in README.md).
#pragma once

#include <cstdint>
#include <istream>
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

struct Bpa {
    uint32_t vport = 0;
    uint16_t frame = 0;
    uint32_t level = 0;  // the BPA's own code level (FRU 0x80, cage 255)
    std::vector<Fru> frus;
    bool up = true;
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

    Bpa* bpa_by_vport(uint32_t vport);
    Csp* csp_by_vport(uint32_t vport);

    // Parses the text form; on error returns nothing and sets *error to
    // "line N: what".
    static std::optional<Scenario> parse(std::istream& in, std::string* error);
    static std::optional<Scenario> load(const std::string& path, std::string* error);
};

}  // namespace hwsim
