// What the simulated hardware server can reach: frames with their BPAs and
// FRUs, and service processors with their adapters.  Read from a scenario
// file (format in README.md).
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hwsim/feprom.h"
#include "hwsim/sma_errors.h"

namespace hwsim {

struct Fru {
    uint8_t cage = 0;
    uint8_t id = 0;
    char type = 0;       // FRU type letter ('F' a switch board, ...)
    uint32_t level = 0;  // microcode level
    // The FRU type code of the level answer: `code=`, else the letter.
    uint16_t code = 0;
    bool has_code = false;
    int port = -1;  // the FRU's port address; -1: its id (the BPC 0)
    FepromKind kind = FepromKind::Single;
    bool redundant = true;     // the 0x9B answer
    uint32_t bitdelay_ms = 0;  // a command bit clears this long after it was set
    uint8_t dsplimit = 0xFF;   // a DSP's longest record (its SDES byte 0)
    FepromState feprom;
};
uint8_t fru_port(const Fru& f);
uint16_t fru_code(const Fru& f);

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

// A switch board behind a cage's DCA: what the DCA reports of it and the
// register file of its eight chips.  Writes are kept for the simulator's
// life, so a restarted switch manager reads what an earlier run wrote.
struct SwitchBoard {
    uint8_t cage = 0;
    uint8_t type = 0;      // location type of its chips: 0 NSB, 2 ISB
    uint8_t power = 0x91;  // DCA power status; 0x91 powered on
    uint8_t por = 0;       // power-on-reset progress
    uint16_t level = 1;    // DCA interface level
    std::array<uint8_t, 16> risers;
    std::array<uint8_t, 32> scratch{};
    std::array<uint8_t, 8> off{};  // per chip, bit (1 << p): port p powered off
    // Per chip and port, a receiver-state half (16 bits) that replaces the
    // one the cabling gives; -1 none.
    std::array<std::array<int32_t, 8>, 8> rx;
    // Per chip, what its registers hold (0x34 and 0x30 preset by the
    // scenario, every written register); 0x34 absent: the chip's own fresh
    // location.
    std::array<std::map<uint16_t, uint32_t>, 8> regs;
    // Per chip, injected errors that their enable bit masked (no attention).
    std::array<uint32_t, 8> masked{};
    // Chips (bit c for chip c) whose JTAG requests get no answer.
    uint8_t mute = 0;
    // The JTAG identifier of the switch chips (DCA 2/'I' on ring 0), and
    // the registers of the risers' chips (JTAG reads and writes whose ring
    // byte names a riser ring, 1 to 16), by ring << 24 | chip << 16 | addr.
    uint32_t jtagid = 0x01FA9049;
    std::map<uint32_t, uint32_t> riser_regs;
    // Per chip, bit (1 << p): port p switched off by its link-enable and
    // full-link-disable registers, wearing a wrap plug, or failing its
    // self-test (diag_model.cpp).
    std::array<uint8_t, 8> regoff{}, wrap{}, bad{};
    // The attention indicator's state, and the LEDs by location name with
    // their states ("" is the drawer's own LED, always present).
    uint8_t attn = 0;
    std::map<std::string, uint8_t> leds{{"", 0}, {"P1-C1", 0}, {"P1-C2", 0}};
    // Power readings: current and volts per group (1 and 2), the
    // environmental block; default values follow the cage.
    std::array<uint32_t, 2> current{}, volts{};
    std::array<uint8_t, 6> env{};
    // Engineering status packets (versions 4 and 5), the I2C register
    // words ('A' reads all 106 bytes, 'S' the switch's first 10), the
    // registers of the DCA's JTAG controller (TDI to TDR, two bytes each)
    // and the chassis VPD copies by channel.
    std::vector<uint8_t> engstat4, engstat5, i2c;
    std::array<std::array<uint8_t, 2>, 7> jtagctl{};
    std::map<uint8_t, std::array<uint8_t, 16>> cvpd;
    SwitchBoard() {
        risers.fill(0x81);
        for (auto& c : rx) c.fill(-1);
    }
};

// One end of a cable: a switch chip port (frame, cage, chip, port) or an
// adapter port (service-processor vport, chip, port).
struct CableEnd {
    bool adapter = false;
    uint32_t frame = 0;  // the frame, or for an adapter the CSP vport
    uint8_t cage = 0, chip = 0, port = 0;
    bool operator==(const CableEnd&) const = default;
};
struct Cable {
    CableEnd a, b;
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
    // Per cage, the environment the engineering commands set: fan speed
    // and lock, bias mode and value, and the blowers they read.
    struct CageEnv {
        uint16_t rpm = 0, blower1 = 3000, blower2 = 3100;
        uint8_t temp = 25, lock = 0, bias_mode = 0, group = 0, direction = 0;
        uint16_t tenths = 0;
    };
    std::map<uint8_t, CageEnv> env;
    // The DCAs' memories by port (0x78 read 3, write 0x14), 64 KB each.
    std::map<uint8_t, std::vector<uint8_t>> dca_memory;
    std::vector<CageInfo> cages;  // the cage query's records, in order
    uint8_t iostatus = 0;
    std::vector<uint8_t> env1 = std::vector<uint8_t>(17), env2 = std::vector<uint8_t>(12);
    std::vector<SwitchBoard> boards;  // one per cage with a type-F FRU
    // Lists and answers the FRUs whose VPD the switch manager reads, with
    // generated images (vpd_images.h).
    bool vpd = false;
    // The 0x97 answer: side bits (0x01 side A, 0x02 side B) and the BPA
    // state byte, which 0x90 answers too.
    uint8_t side = 0x01;
    uint8_t state = 0x80;
    // The BPA's own FRU 0x80 of cage 255 when no `fru` line names it.
    Fru bpc;
    // What the frame microcode installers meet besides the FEPROMs
    // (frame_bpa.cpp).  Minlic mode (0x12), which the BPC's next program
    // (its reset) ends; boot mode, in which the frame's MTMS read, the FRU
    // list and the vport test answer 0x53 and the four commands of the
    // boot-mode MTMS sequence are answered, and which a BPC's program ends
    // too.  `*_since`: the BPC's program count when the mode began.
    bool minlic = false;
    unsigned minlic_since = 0;
    bool bootmode = false;
    unsigned boot_since = 0;
    uint8_t boot_steps = 0;  // steps of the sequence answered in order (4: it ran)
    int boot_busy = 0;       // step 2 answers 0x40 (busy) this many more times
    int boot_fail_step = -1, boot_fail_times = 0;
    uint8_t boot_fail_code = 0x53;
    // Answers set by hand: a command whose payload starts with `prefix`
    // (its sequence byte not compared) gets this return code and data.
    struct Canned {
        std::vector<uint8_t> prefix;
        uint8_t status = 0;
        std::vector<uint8_t> data;
    };
    std::vector<Canned> canned;
    // Extended error data the BPA keeps per log id (its byte count; the
    // bytes are ext_error_byte's pattern), set by the BPC events that name it.
    std::map<uint8_t, uint16_t> extdata;

    SwitchBoard* board(uint8_t cage);
    // A FRU by cage and id (the BPA's own FRU 0x80 always), by cage and
    // port address; null when there is none.
    Fru* fru(uint8_t cage, uint8_t id);
    Fru* fru_at_port(uint8_t cage, uint8_t port);
};

// The adapter registers a service processor reaches by SCOM (time of day,
// MAC configuration, physical id, partner, broadcast and the 0x2E0x0,
// 0x2F0x0 and 0x6050 registers); an address outside them is refused.
bool adapter_register_known(uint32_t addr);

struct Adapter {
    uint8_t chip = 0;  // 0 to 7
    bool functional = true;
    uint32_t chipid = 0;
    // Link-record fields as the scenario gives them.  For an adapter whose
    // port 0 is cabled the record is computed from the cabling and the
    // register file, and each field given here overrides its computed value;
    // an uncabled adapter reports these (0 when absent).
    std::optional<uint64_t> mac0a, mac0b, mac0status, mac1a, mac1b, mac1status;
    std::optional<uint32_t> link0status, link1status, physid;
    // The SCOM register file; a register never written reads its reset
    // value (the simulator fills in the MAC configuration and physical id).
    std::map<uint32_t, uint64_t> regs;
};

// Where a service processor stands in the CEC's bring-up, as its system
// information reports it.
enum class CspState : uint8_t {
    NotReady,  // adapters not configured yet
    Window,    // adapters ready, table access, inside the download window
    Past,      // adapters ready, table access, past the window (the CEC has IPLed)
    Locked,    // adapters ready, tables locked
};
const char* csp_state_name(CspState s);
bool parse_csp_state(const std::string& name, CspState& s);

// An open transfer of one table: a read of the whole table, or a write
// window (offset and size in the table) whose bytes are committed by the
// close.
struct TableTransfer {
    bool write = false;
    uint32_t offset = 0;
    std::vector<uint8_t> staged;  // the write window's bytes
};

// Table ids of a service processor's table store and their sizes.
constexpr uint32_t kTableMpFlags = 3, kTableAdapterInit = 4, kTableScratchpad = 7, kTableUcode = 8;
// The adapters' route and path tables (eight adapters each); 0x8005 and
// 0x8006 address the same bytes for changes of a few words.
constexpr uint32_t kTableRoutes = 5, kTablePaths = 6;
constexpr uint32_t kTableRouteDelta = 0x8005, kTablePathDelta = 0x8006;
size_t table_size(uint32_t id);  // 0: not kept
// The table of the store an id addresses (the delta ids their plain table).
uint32_t stored_table(uint32_t id);

struct Csp {
    uint32_t vport = 0;
    uint16_t frame = 0;
    // The CEC's cage as the console derives it (from the location code for
    // the type-models that need one, else 0); the adapters' locations use it.
    uint8_t cage = 0;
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

    CspState state = CspState::NotReady;
    std::string ucode;  // adapter microcode level, 8 characters at most
    // The table store: tables 3 to 8 by id.
    std::map<uint32_t, std::vector<uint8_t>> tables;
    // Open tables by console connection and id: each console's hardware
    // server has its own transfers, so a backup reading a table never ends
    // the master's write of it.
    std::map<std::pair<int, uint32_t>, TableTransfer> transfers;
    // The download window; its deadline on the simulator's clock.
    bool window_open = false;
    int64_t window_deadline_ms = 0;
    uint16_t window_timeout_s = 0;
    // The adapters' error logic and saved error files.
    SmaErrorState sma;
    // Small requests, recorded.
    int ipl_delay = -1;                   // last set IPL delay; -1 none
    std::vector<uint16_t> notes_cleared;  // sequence numbers of cleared notes

    Adapter* adapter(unsigned chip);
    const Adapter* adapter(unsigned chip) const;
};

struct Scenario {
    std::vector<Bpa> bpas;
    std::vector<Csp> csps;
    std::vector<Console> consoles;
    std::vector<Cable> cables;  // besides the implied on-board links

    Bpa* bpa_by_vport(uint32_t vport);
    // The other BPAs of a BPA's frame: the same frame number and the same
    // frame MTMS (FRU 1 of cage 255, which both must have).  They see the
    // frame's cage FRUs alike.
    std::vector<Bpa*> siblings(const Bpa& b);
    Csp* csp_by_vport(uint32_t vport);
    // The board in (frame, cage) by the frames' present numbers.
    SwitchBoard* board_at(uint32_t frame, uint8_t cage, Bpa** bpa = nullptr);
    // The far end of a switch port: a cable or, ports 4 to 7, the on-board
    // link (chip c < 4 port 4 + k to chip 4 + k port 4 + c).  False: none.
    bool far_end(const CableEnd& e, CableEnd& far) const;

    // An adapter's location word as the adapter holds it (type SMA, the
    // cage's low four bits at bits 8 to 11).
    static uint32_t adapter_location(const Csp& c, unsigned chip);
    // Whether port 0 of the adapter is cabled to a switch port.
    bool adapter_cabled(const Csp& c, unsigned chip) const;
    // Whether the adapter and its partner (chip ^ 1, the other end of its
    // on-board port 1) are both present and functional.
    static bool partner_present(const Csp& c, unsigned chip);
    // The adapters' reset values of the MAC configuration registers (their
    // location, the enables of linked ports) and of the physical id (no
    // endpoint id); registers the scenario set stay.
    void reset_adapter_registers();

    // Parses the text form; on error returns nothing and sets *error to
    // "line N: what".
    static std::optional<Scenario> parse(std::istream& in, std::string* error);
    static std::optional<Scenario> load(const std::string& path, std::string* error);
};

}  // namespace hwsim
