// The FEPROM model of a frame FRU: the registers a microcode download drives
// through the BPC's register command 0x78, the sector buffer, the FEPROM
// copies with their programmed sectors, and the faults a test injects.
// One model per FRU of the scenario (src/feprom_model.cpp, README.md).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hwsim {

// The register words of the model (bits 0-15 the address, 16-23 the page;
// every register below is in page 0).  A DCF that drives the model names
// these words and masks.
namespace feprom_reg {
constexpr uint32_t kControl = 0x0100;         // program, swap, copy, erase
constexpr uint32_t kCommand = 0x0101;         // stop application, init buffer, reset SDES
constexpr uint32_t kStatus = 0x0102;          // copy in progress
constexpr uint32_t kRomBad = 0x0103;          // bad ROM
constexpr uint32_t kProgramAddress = 0x0104;  // 4 bytes, least significant first
constexpr uint32_t kThisLevel = 0x0108;       // 2 bytes: the running copy's level
constexpr uint32_t kOtherLevel = 0x010A;      // 2 bytes: the other copy's level
constexpr uint32_t kSdes = 0x0120;            // the SDES area
constexpr uint32_t kSectorBuffer = 0x8000;    // the sector buffer
constexpr uint32_t kSdesSize = 28;
constexpr uint32_t kSectorBufferSize = 0x8000;
}  // namespace feprom_reg

// The command bits: register and mask of each.
enum class FepromBit : uint8_t {
    Program,
    Swap,
    Copy,
    Erase,
    Stop,
    Init,
    SdesReset,
    CopyProgress,
    RomBad,
};
constexpr int kFepromBits = 9;
struct FepromBitPlace {
    uint32_t reg;
    uint8_t mask;
    const char* name;  // as the control lines name it
};
const FepromBitPlace& feprom_bit(FepromBit b);
bool parse_feprom_bit(const std::string& name, FepromBit& b);

enum class FepromKind : uint8_t { Single, Dual, Dsp };
const char* feprom_kind_name(FepromKind k);

// The faults a test sets with the control line `feprom BPA CAGE FRU ...`.
struct FepromFaults {
    std::array<bool, kFepromBits> stuck{};      // set once, the bit never clears
    std::array<uint8_t, kFepromBits> refuse{};  // a command setting the bit answers this status
    uint8_t refuse_buffer = 0;                  // a write into the sector buffer answers this
    uint8_t sdes = 0;          // each programmed sector leaves this entry in the SDES area
    bool wronglevel = false;   // a programmed copy's level reads one too high
    bool shortlevel = false;   // a read of a level register answers its first byte only
    int busy = 0;              // register commands still refused with 1006
    bool fullfunction = true;  // an MDA's full-function bit in the 0x93 answer
    // `dsp_times` DSP records after `dsp_after` more: answered with this
    // status and not applied, or (dsp_noreply) applied and not answered.
    uint8_t dsp_status = 0;
    bool dsp_noreply = false;
    int dsp_after = 0;
    int dsp_times = 0;
};

// One FEPROM copy: its programmed sectors by sector address.
struct FepromCopy {
    std::map<uint32_t, std::vector<uint8_t>> sectors;
    uint16_t level = 0;
    bool programmed = false;  // erased or programmed by a download
};

// What the model holds of one FRU.
struct FepromState {
    bool ready = false;                      // set up from the FRU's configuration
    std::map<uint32_t, uint8_t> regs;        // every register byte by word, but the buffer
    std::vector<uint8_t> buffer;             // the sector buffer
    uint32_t extent = 0;                     // bytes of the buffer written since its clear
    std::array<FepromCopy, 2> copies;        // a single FEPROM and a DSP use copy 0
    int running = 0;                         // the copy the FRU runs
    std::array<int64_t, kFepromBits> due{};  // when a set bit's action ends; -1 none
    bool stopped = false;                    // the application is stopped
    bool reset_done = false;                 // the FRU restarted after its last program
    unsigned erases = 0, programs = 0, swaps = 0, copy_count = 0, clears = 0;
    // DSP records as they arrived (0xAD records and 4-byte program-address
    // writes), and how many of them belong to the current pass.
    std::vector<std::vector<uint8_t>> records;
    unsigned pass_records = 0;
    uint16_t pass_count = 0, pass_level = 0;  // from the pass's header record
    FepromFaults faults;
};

// A test's view of a FRU's FEPROM (Simulator::feprom).
struct FepromView {
    FepromKind kind = FepromKind::Single;
    unsigned erases = 0, programs = 0, swaps = 0, copies = 0, clears = 0;
    bool rom_bad = false;
    bool stopped = false;
    uint16_t this_level = 0, other_level = 0;
    // [0] the running copy, [1] the other one (a dual FEPROM's).
    std::array<std::map<uint32_t, std::vector<uint8_t>>, 2> sectors;
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> sdes;  // the SDES area
};

// FNV-1a, 64 bits: the digest the control line prints of a sector.
uint64_t feprom_digest(const std::vector<uint8_t>& bytes);

}  // namespace hwsim
