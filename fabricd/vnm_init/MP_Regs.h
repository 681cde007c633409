// The adapter init table of a CEC: the register commands its service
// processor applies to the adapters when they start (location, endpoint
// ids, partner, broadcast registers, time-of-day roles and the oscillator
// toggles).  The builder writes the rows in wire order into a byte array of
// fixed capacity; every step checks the capacity, so a table that would
// overflow fails its build instead of writing past the array.
#pragma once

#include <cstdint>
#include <vector>

#include "MSS_list.h"
#include "qv/locid.h"
#include "vnm/mp_regs.h"

enum MAC_slct_t : uint32_t { MAC0 = 0, MAC1 = 1 };

// The adapter registers the table and the SCOM requests address.
namespace mpreg {
constexpr uint32_t TOD_VALUE = 0x20000;
constexpr uint32_t TOD_MASTER_SLAVE = 0x21000;
constexpr uint32_t TOD_BACKUP_ENABLE = 0x21010;
constexpr uint32_t TOD_GENERAL = 0x21030;
constexpr uint32_t TOD_MASTER_ID = 0x21040;
constexpr uint32_t TOD_HANG_TOGGLE = 0x21050;
constexpr uint32_t MAC0_CFGA = 0x23000;
constexpr uint32_t MAC1_CFGA = 0x23030;
constexpr uint32_t BCAST1 = 0x28840;
constexpr uint32_t PHYS_ID = 0x2B000;
constexpr uint32_t PARTNER_LOC = 0x225000;
constexpr uint32_t PARTNER_ID = 0x225010;

// Rows of one adapter's configuration block and its byte offset in table 4.
constexpr int CONFIG_ROWS = 11;
constexpr unsigned BLOCK_BYTES = CONFIG_ROWS * MP_REGS_CMD_BYTES;
constexpr unsigned blockOffset(unsigned chip) { return 32 + BLOCK_BYTES * chip; }

// The value the time-of-day master loads into its TOD value register: the
// seconds since 1970 as an unsigned 32-bit number, shifted into place, with
// the valid bit 63.
constexpr uint64_t todValue(uint32_t seconds) {
    return (uint64_t(seconds) << 27) | 0x8000000000000000ull;
}

// The SCOM command lists of the three roles for one adapter (entries in
// host order, valid, chip select of sma).  The master's fourth entry loads
// the time of day `seconds`.
std::vector<MP_Regs_Cmd_t> todMasterCmds(loc_id_t sma, unsigned char id, uint32_t seconds);
std::vector<MP_Regs_Cmd_t> todBackupCmds(loc_id_t sma, unsigned char id);
std::vector<MP_Regs_Cmd_t> todSlaveCmds(loc_id_t sma);
// The configuration a late adapter is given at once: its physical id, its
// location in MAC 0, and the partner pair's data location and ids.
std::vector<MP_Regs_Cmd_t> configCmds(loc_id_t sma, unsigned network, uint16_t epid,
                                      loc_id_t partner, uint16_t partner_epid);

// The label of a register as the table prints show it; null when it has
// none.  The adapter init table print also names the null entry and the
// broadcast registers.
const char* regName(uint32_t addr, bool initTable);
}  // namespace mpreg

class MP_Regs {
  public:
    // Result of a step that would run past the capacity.
    static constexpr int TABLE_FULL = -1;

    MP_Regs(loc_id_t loc, tod_type role, uint8_t tod_id, int entries);
    MP_Regs(const MP_Regs&) = delete;
    MP_Regs& operator=(const MP_Regs&) = delete;

    // Array size in bytes (entries x 32), or 0 when it cannot be had.
    int getTblStorage();

    // Each writes its rows for the chip now in locid and returns their
    // number (1, 2, 2, 4, 5, 4, 3), or TABLE_FULL with nothing written.
    int addMP_RegsPhysID(uint16_t physid);
    int addMP_RegsLocID(MAC_slct_t mac);
    int addMP_PartnerId(uint16_t partner_ep);
    int addMP_BcastRegs();
    int addTOD_Master();
    int addTOD_Backup();
    int addTOD_Slave();

    // The configuration block of one chip (11 rows); epid 0xFFFE takes both
    // endpoint ids from the endpoint map.  TABLE_FULL when it does not fit.
    int createAdapterConfigEntries(unsigned chip, uint16_t epid, uint16_t partner_ep);
    // The time-of-day rows of TOD_personality: 5, 4, 3, or 0 for another
    // role value; TABLE_FULL when they do not fit.
    int createAdapterTodEntries(unsigned chip);
    // Eight oscillator rows: 0, or TABLE_FULL when they do not fit.
    int createOscEntries(bool reset);

    // A complete table as the CEC bring-up writes it: the configuration
    // blocks of chips 0 to 7 (endpoint ids from the map), oscillator rows,
    // the time-of-day rows of every chip in order, oscillator rows again.
    // With the engineering change only `primary` takes the CEC's role
    // (TOD_personality as set on entry) and the others are slaves; without
    // it every chip is a master.  The row count, or TABLE_FULL.
    int buildTable(unsigned primary, bool engineering);

    void printOscEntries(const uint8_t* rows);
    void printAdapterInitEntries(int num);

    // The wire bytes from row `row` on; the number of rows written so far.
    const uint8_t* bytes(int row = 0) const { return tbl.data() + size_t(row) * MP_REGS_CMD_BYTES; }
    int rowsWritten() const { return cur_ent; }
    // Row i as built, in host order.
    MP_Regs_Cmd_t row(int i) const { return MP_Regs_Cmd_t::decode(bytes(i)); }

    loc_id_t locid;
    uint32_t primarySmaChip = 0;
    uint16_t sma_present_mask = 0;
    tod_type TOD_personality;
    uint8_t TOD_id;

  private:
    bool present() const { return (sma_present_mask & (0x8000u >> locid.chip)) != 0; }
    MP_Regs_Cmd_t chipRow(uint8_t cmd, uint32_t addr, uint64_t value, uint64_t mask, bool valid);
    // Appends the rows, or nothing and TABLE_FULL when they do not fit.
    int put(const std::vector<MP_Regs_Cmd_t>& rows, const char* step);
    void trace(const char* step, const char* fmt);

    std::vector<uint8_t> tbl;
    int cur_ent = 0;
    int adap_init_entries;
    bool has_storage = false;
};

class ReadTableEntries_MSG;
// Prints of register command lists: a SCOM list, an adapter init table read
// back (only table 4; pos up to 7 names the block), and the first eight
// rows of a read back as oscillator rows.
void PrintScomVec(std::vector<MP_Regs_Cmd_t>& v);
void PrintTable(ReadTableEntries_MSG* m, int pos);
void PrintOscEntries(ReadTableEntries_MSG* m);
