// The CEC database: one row per switch adapter with the switch port it is
// cabled to and the adapter's physical-id and time-of-day registers.  It
// stands in for the service processors when the device database is built
// from a topology file.  It has no lock: the topology reader and the
// initialisation task use it on the initialisation thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/locid.h"
#include "vnm/mp_regs.h"

struct CECinfo_t {
    loc_id_t smaloc{};
    loc_id_t swnbr_loc{};
    uint32_t swnbr_port = 0;
    uint64_t physid = 0;
    uint64_t tod_value = 0;
    uint64_t tod_backup_enable = 0;
    uint64_t tod_mas_or_slave = 0;
    uint64_t tod_master_id = 0;
    uint64_t tod_gen_reg = 0;

    CECinfo_t() = default;
    CECinfo_t(loc_id_t sma, loc_id_t sw, uint32_t port, uint64_t phys)
        : smaloc(sma), swnbr_loc(sw), swnbr_port(port), physid(phys) {}
};

// SCOM register addresses the database answers.
constexpr uint32_t SCOM_PHYSID = 0x2B000;
constexpr uint32_t SCOM_TOD_VALUE = 0x20000;
constexpr uint32_t SCOM_TOD_MAS_OR_SLAVE = 0x21000;
constexpr uint32_t SCOM_TOD_BACKUP_ENABLE = 0x21010;
constexpr uint32_t SCOM_TOD_GEN_REG = 0x21030;
constexpr uint32_t SCOM_TOD_MASTER_ID = 0x21040;

class CECdb_t {
  public:
    std::vector<std::string> comment_lines;
    std::vector<CECinfo_t> cec_info;
    uint8_t master_id = 0;

    // The rows in the topology file's "C" line form, after the comment
    // lines.  Always 0: an unopenable file gets nothing.
    int writeCECdb(const char* name);
    void printCECdb();

    void setPhysid(loc_id_t adapter, uint64_t v);
    void setTodValue(loc_id_t adapter, uint64_t v);
    void setTodBackupEnable(loc_id_t adapter, uint64_t v);
    void setTodMasOrSlave(loc_id_t adapter, uint64_t v);
    void setTodMasterId(loc_id_t adapter, uint64_t v);
    void setTodGenReg(loc_id_t adapter, uint64_t v);
    void setTodMasterIds();

    // Register reads and writes answered from the rows; read answers go to
    // the initialisation task's queue as one SCOM register reply whose list
    // holds host-order entries, as a decoded hardware reply does.
    int AccessSCOMRegister(loc_id_t adapter, std::vector<MP_Regs_Cmd_t> entries, uint8_t user1,
                           uint8_t user2);
    int AccessSCOMRegister(loc_id_t adapter, uint8_t op, uint32_t address, uint64_t data,
                           uint64_t mask, uint8_t user1, uint8_t user2);

    // The first row of the adapter (frame, cage and chip), or null.
    CECinfo_t* find(loc_id_t adapter);

  private:
    void set(loc_id_t adapter, uint64_t CECinfo_t::*f, uint64_t v);
    static uint64_t* field(CECinfo_t& row, uint32_t address);
};

// The process-wide CEC database.
extern CECdb_t CECdb;
