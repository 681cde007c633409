// The adapter init table builder and the prints of register command lists.
#include "MP_Regs.h"

#include <cstdio>
#include <new>

#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "vnm_init.h"

namespace mr = mpregs_text;

namespace {

const InitTraceSource kSource{mr::SOURCE_FILE, mr::SOURCE_VERSION};

constexpr uint64_t kAllOnes = ~uint64_t(0);
constexpr uint64_t kBit63 = 0x8000000000000000ull;
// All bits of kGeneral lie inside kGeneralMask, while kOscBit lies outside it. Rows masked with
// kGeneralMask alone therefore leave the oscillator bit to the rows of createOscEntries.
constexpr uint64_t kGeneral = 0x0070E00000000000ull;
constexpr uint64_t kGeneralMask = 0xF0F8F80000000000ull;
constexpr uint64_t kOscBit = 0x0000008000000000ull;
constexpr uint64_t kLinkEnables = 0x0600000000000000ull;

// Sets the common fields and leaves isValid at its default. Setters that work on the value, such
// as set_id or setLocid, have to be called on the result, because regval is assigned here as a
// whole.
MP_Regs_Cmd_t cmdFor(loc_id_t sma, uint8_t cmd, uint32_t addr, uint64_t value, uint64_t mask) {
    MP_Regs_Cmd_t r;
    r.setChipID(sma);
    r.setCmd(cmd);
    r.setAddr(addr);
    r.regval = value;
    r.dataMask = mask;
    return r;
}

// Takes finished text, not a format, and passes 0 as the line number.
void line(unsigned level, const char* entity, const char* text) {
    initTraceLine(kSource, level, entity, 0, text);
}

// Fixed-role blocks the three roles share.
void addFixedWrites(std::vector<MP_Regs_Cmd_t>& v, loc_id_t sma) {
    v.push_back(cmdFor(sma, CMD_WRITE, 0x2E040, 0xFFFF5FFFFFFFFFFFull, kAllOnes));
    v.push_back(cmdFor(sma, CMD_WRITE, 0x2E060, 0xFFFF5FFFFFFFFFFFull, kAllOnes));
    v.push_back(cmdFor(sma, CMD_WRITE, 0x2F040, 0x0C183FFF0C183FFFull, kAllOnes));
    v.push_back(cmdFor(sma, CMD_WRITE, 0x2F060, 0xAE1F3FFFAE1F3FFFull, kAllOnes));
}
// Reads carry neither value nor mask. The role lists append them last, so they come after all the
// writes of the list.
void addReads(std::vector<MP_Regs_Cmd_t>& v, loc_id_t sma, std::initializer_list<uint32_t> regs) {
    for (uint32_t a : regs) v.push_back(cmdFor(sma, CMD_READ, a, 0, 0));
}

}  // namespace

// ------------------------------------------------------------------ role lists

std::vector<MP_Regs_Cmd_t> mpreg::todMasterCmds(loc_id_t sma, unsigned char id, uint32_t seconds) {
    // The order matters: the backup enable is cleared, the general register is set up with kOscBit
    // on, the master bit is set, the time is written, and only then is kOscBit cleared again.
    std::vector<MP_Regs_Cmd_t> v;
    v.push_back(cmdFor(sma, CMD_RWM, TOD_BACKUP_ENABLE, 0, kBit63));
    MP_Regs_Cmd_t g = cmdFor(sma, CMD_RWM, TOD_GENERAL, kGeneral | kOscBit, kGeneralMask | kOscBit);
    g.set_id(id);
    v.push_back(g);
    v.push_back(cmdFor(sma, CMD_RWM, TOD_MASTER_SLAVE, kBit63, kBit63));
    v.push_back(cmdFor(sma, CMD_WRITE, TOD_VALUE, todValue(seconds), kAllOnes));
    v.push_back(cmdFor(sma, CMD_RWM, TOD_GENERAL, 0, kOscBit));
    addFixedWrites(v, sma);
    addReads(v, sma, {TOD_MASTER_SLAVE, 0x2E000, 0x2F000, 0x2E020, 0x2F020});
    return v;
}

std::vector<MP_Regs_Cmd_t> mpreg::todBackupCmds(loc_id_t sma, unsigned char id) {
    std::vector<MP_Regs_Cmd_t> v;
    addFixedWrites(v, sma);
    v.push_back(cmdFor(sma, CMD_RWM, TOD_MASTER_SLAVE, 0, kBit63));
    // kOscBit is in the mask but not in the value, so the backup role asks for that bit to be off;
    // todSlaveCmds does the same.
    MP_Regs_Cmd_t g = cmdFor(sma, CMD_RWM, TOD_GENERAL, kGeneral, kGeneralMask | kOscBit);
    g.set_id(id);
    v.push_back(g);
    v.push_back(cmdFor(sma, CMD_RWM, TOD_BACKUP_ENABLE, kBit63, kBit63));
    addReads(v, sma, {TOD_BACKUP_ENABLE, 0x2E000, 0x2F000, 0x2E020, 0x2F020});
    return v;
}

std::vector<MP_Regs_Cmd_t> mpreg::todSlaveCmds(loc_id_t sma) {
    std::vector<MP_Regs_Cmd_t> v;
    // A slave has both role bits cleared and takes no id, so the general register gets plain
    // kGeneral.
    v.push_back(cmdFor(sma, CMD_RWM, TOD_BACKUP_ENABLE, 0, kBit63));
    v.push_back(cmdFor(sma, CMD_RWM, TOD_MASTER_SLAVE, 0, kBit63));
    v.push_back(cmdFor(sma, CMD_RWM, TOD_GENERAL, kGeneral, kGeneralMask | kOscBit));
    addFixedWrites(v, sma);
    addReads(v, sma, {0x2E000, 0x2F000, 0x2E020, 0x2F020});
    return v;
}

std::vector<MP_Regs_Cmd_t> mpreg::configCmds(loc_id_t sma, unsigned network, uint16_t epid,
                                             loc_id_t partner, uint16_t partner_epid) {
    std::vector<MP_Regs_Cmd_t> v;
    // The network fills the top four bits and the endpoint id the twelve below. Network 2 with id
    // 0x123 gives 0x2123000000000000. The id must stay within 0xFFF, or the sum would spill into
    // the network.
    v.push_back(cmdFor(sma, CMD_RWM, PHYS_ID, (uint64_t(network) << 60) + (uint64_t(epid) << 48),
                       0xFFFF000000000000ull));
    MP_Regs_Cmd_t l = cmdFor(sma, CMD_RWM, MAC0_CFGA, 0, 0x000FFFFFFFF00000ull);
    l.setLocid(sma);
    v.push_back(l);
    v.push_back(cmdFor(sma, CMD_RWM, PARTNER_LOC, 0x6031, 0xFFFF));
    v.push_back(cmdFor(sma, CMD_WRITE, PARTNER_ID, partner_epid, 0xFFF));
    // The pairing is written from both ends: the adapter stores partner_epid, and the partner chip
    // stores epid.
    v.push_back(cmdFor(partner, CMD_RWM, PARTNER_LOC, 0x6031, 0xFFFF));
    v.push_back(cmdFor(partner, CMD_WRITE, PARTNER_ID, epid, 0xFFF));
    return v;
}

// Except for the address 0 entry, the returned text is a format that registerLine fills with the
// 64-bit register value, so a new entry must take exactly that argument. The case labels are mpreg
// addresses; the mr constants of the same name are the texts.
const char* mpreg::regName(uint32_t addr, bool initTable) {
    switch (addr) {
        case 0:
            return initTable ? mr::NULL_ENTRY : nullptr;
        case TOD_VALUE:
            return mr::TOD_VALUE;
        case TOD_MASTER_SLAVE:
            return mr::TOD_MS;
        case TOD_BACKUP_ENABLE:
            return mr::TOD_BKUP;
        case TOD_GENERAL:
            return mr::TOD_GEN;
        case TOD_HANG_TOGGLE:
            return mr::TOD_HANG;
        case PARTNER_LOC:
            return mr::PARTNER_LOC;
        case BCAST1:
        case BCAST1 + 0x10:
        case BCAST1 + 0x20:
        case BCAST1 + 0x30:
            // The four registers are 0x10 apart, so BCAST1 + 0x20 picks text 2. Outside the init
            // table print they count as unnamed.
            return initTable ? mr::BCAST[(addr - BCAST1) / 0x10] : nullptr;
        default:
            return nullptr;
    }
}

// ------------------------------------------------------------------ builder

MP_Regs::MP_Regs(loc_id_t loc, tod_type role, uint8_t tod_id, int entries)
    : locid(loc), TOD_personality(role), TOD_id(tod_id), adap_init_entries(entries) {}

// Returns the size in bytes, or 0 if there are no entries or memory runs out. It must succeed
// before any row is added, since put refuses rows without storage. A second call wipes the table
// and starts again at row 0.
int MP_Regs::getTblStorage() {
    if (adap_init_entries <= 0) return 0;
    try {
        tbl.assign(size_t(adap_init_entries) * MP_REGS_CMD_BYTES, 0);
        // Every row starts as the default row.
        uint8_t def[MP_REGS_CMD_BYTES];
        MP_Regs_Cmd_t().encode(def);
        // Prefilling gives rows that are never put the encoding of a default row rather than plain
        // zero bytes.
        for (int i = 0; i < adap_init_entries; ++i)
            std::copy(def, def + MP_REGS_CMD_BYTES, tbl.begin() + i * MP_REGS_CMD_BYTES);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    has_storage = true;
    cur_ent = 0;
    return adap_init_entries * int(MP_REGS_CMD_BYTES);
}

// Addresses the chip currently in locid, so the chip must be set there first, as
// createAdapterConfigEntries and createAdapterTodEntries do.
MP_Regs_Cmd_t MP_Regs::chipRow(uint8_t cmd, uint32_t addr, uint64_t value, uint64_t mask,
                               bool valid) {
    MP_Regs_Cmd_t r = cmdFor(locid, cmd, addr, value, mask);
    r.isValid = valid ? 1 : 0;
    return r;
}

// Adds all the rows or none. With 10 entries and cur_ent at 8, two rows fit, but three are refused
// and cur_ent stays 8. The result is the number of rows added, or TABLE_FULL, which callers
// recognise as a negative value.
int MP_Regs::put(const std::vector<MP_Regs_Cmd_t>& rows, const char* step) {
    if (!has_storage || cur_ent + int(rows.size()) > adap_init_entries) {
        initTracef(kSource, TRACE_NOTIFY, step, __LINE__, mr::TABLE_FULL, step,
                   unsigned(locid.frame), unsigned(locid.uid), unsigned(locid.chip), cur_ent,
                   int(rows.size()), adap_init_entries);
        return TABLE_FULL;
    }
    for (const MP_Regs_Cmd_t& r : rows)
        r.encode(tbl.data() + size_t(cur_ent++) * MP_REGS_CMD_BYTES);
    return int(rows.size());
}

int MP_Regs::addMP_RegsPhysID(uint16_t physid) {
    MP_Regs_Cmd_t r = chipRow(CMD_RWM, mpreg::PHYS_ID, 0, 0xFFFF000000000000ull, present());
    r.setPhysNetwork(locid.network);
    r.setPhysEPid(physid & 0xFFF);
    // The test uses the full physid, not the masked one: 0xFFFE is stored as 0xFFE, but the row is
    // marked invalid. The row is still added, so the row count does not depend on the ids.
    if (locid.network == 0 || physid >= 0xFFF) r.isValid = 0;
    return put({r}, "addMP_RegsPhysID");
}

int MP_Regs::addMP_RegsLocID(MAC_slct_t mac) {
    const uint32_t reg = mac == MAC0 ? mpreg::MAC0_CFGA : mpreg::MAC1_CFGA;
    // The first row's mask also covers kLinkEnables, whose bits are then set by the second row.
    // Swapping the two would put the enables under the location row's mask after they had been
    // set.
    MP_Regs_Cmd_t a = chipRow(CMD_RWM, reg, 0, 0x060FFFFFFFF00000ull, present());
    a.setLocid(locid);
    MP_Regs_Cmd_t b = chipRow(CMD_RWM, reg, kLinkEnables, kLinkEnables, present());
    return put({a, b}, "addMP_RegsLocID");
}

int MP_Regs::addMP_PartnerId(uint16_t partner_ep) {
    MP_Regs_Cmd_t a = chipRow(CMD_RWM, mpreg::PARTNER_LOC, 0, 0xFFFF, present());
    a.setPartnerLocData();
    MP_Regs_Cmd_t b = chipRow(CMD_WRITE, mpreg::PARTNER_ID, 0, 0, present());
    b.setPartnerAdapterId(partner_ep);
    return put({a, b}, "addMP_PartnerId");
}

int MP_Regs::addMP_BcastRegs() {
    std::vector<MP_Regs_Cmd_t> v;
    // Four write rows of value 0, at BCAST1 and the three registers 16 apart after it.
    for (uint32_t i = 0; i < 4; ++i)
        v.push_back(chipRow(CMD_WRITE, mpreg::BCAST1 + 16 * i, 0, 0, present()));
    return put(v, "addMP_BcastRegs");
}

int MP_Regs::addTOD_Master() {
    // TOD rows are entered with isValid 0 whatever present() says, unlike the configuration rows.
    // The mask leaves out kOscBit, which createOscEntries handles before and after the TOD blocks.
    MP_Regs_Cmd_t g = chipRow(CMD_RWM, mpreg::TOD_GENERAL, kGeneral, kGeneralMask, false);
    g.set_id(TOD_id);
    return put({chipRow(CMD_RWM, mpreg::TOD_BACKUP_ENABLE, 0, kBit63, false), g,
                chipRow(CMD_RWM, mpreg::TOD_HANG_TOGGLE, 0, 0xFF00000000000000ull, false),
                chipRow(CMD_RWM, mpreg::TOD_MASTER_SLAVE, kBit63, kBit63, false),
                chipRow(CMD_WRITE, mpreg::TOD_VALUE, kBit63, 0, false)},
               "addTOD_Master");
}

int MP_Regs::addTOD_Backup() {
    MP_Regs_Cmd_t g = chipRow(CMD_RWM, mpreg::TOD_GENERAL, kGeneral, kGeneralMask, false);
    g.set_id(TOD_id);
    return put({g, chipRow(CMD_RWM, mpreg::TOD_BACKUP_ENABLE, kBit63, kBit63, false),
                chipRow(CMD_RWM, mpreg::TOD_HANG_TOGGLE, 0, 0xFF00000000000000ull, false),
                chipRow(CMD_RWM, mpreg::TOD_MASTER_SLAVE, 0, kBit63, false)},
               "addTOD_Backup");
}

int MP_Regs::addTOD_Slave() {
    return put({chipRow(CMD_RWM, mpreg::TOD_BACKUP_ENABLE, 0, kBit63, false),
                chipRow(CMD_RWM, mpreg::TOD_HANG_TOGGLE, 0, 0xFF00000000000000ull, false),
                chipRow(CMD_RWM, mpreg::TOD_MASTER_SLAVE, 0, kBit63, false)},
               "addTOD_Slave");
}

// The format must take all nine values in this order, starting with the step name; it is used only
// when INITdebug is set.
void MP_Regs::trace(const char* step, const char* fmt) {
    if (!INITdebug) return;
    // Row indexes stand where the addresses of the array would.
    initTracef(kSource, TRACE_NOTIFY, step, __LINE__, fmt, step, unsigned(locid.network),
               unsigned(locid.plane), unsigned(locid.frame), unsigned(locid.uid),
               unsigned(locid.chip), int(TOD_personality), unsigned(cur_ent),
               unsigned(adap_init_entries));
}

int MP_Regs::createAdapterConfigEntries(unsigned chip, uint16_t epid, uint16_t partner_ep) {
    locid.chip = chip & 0xF;
    trace("createAdapterConfigEntries", mr::CONFIG_TRACE);
    // Cleared before the lookup so that the network and plane of the chip handled before cannot
    // linger. A network left at 0 makes addMP_RegsPhysID mark its row invalid.
    locid.network = 0;
    locid.plane = 0;
    DeviceDB db;
    db.getNetworkPlane(locid);
    // 0xFFFE asks for both ids to be looked up, and the partner_ep passed in is then replaced. Any
    // other epid is used as given together with partner_ep.
    if (epid == 0xFFFE) {
        loc_id_t partner = locid;
        // Chips are paired even with odd: 4 has partner 5, and 5 has partner 4.
        partner.chip = (chip % 2 == 0) ? chip + 1 : chip - 1;
        partner.network = 0;
        partner.plane = 0;
        db.getNetworkPlane(partner);
        EP_map map;
        partner_ep = map.getEPid(partner);
        epid = map.getEPid(locid);
    }
    // Room for the whole block is checked first, so a chip is not left with part of its rows.
    // Handing put a block of that size makes it fail its own test, trace the refusal and return
    // TABLE_FULL without writing.
    if (cur_ent + mpreg::CONFIG_ROWS > adap_init_entries || !has_storage)
        return put(std::vector<MP_Regs_Cmd_t>(mpreg::CONFIG_ROWS), "createAdapterConfigEntries");
    // The steps add 1 + 2 + 2 + 2 + 4 = 11 rows.
    int n = addMP_RegsPhysID(epid);
    n += addMP_RegsLocID(MAC0);
    n += addMP_RegsLocID(MAC1);
    n += addMP_PartnerId(partner_ep);
    n += addMP_BcastRegs();
    return n;
}

int MP_Regs::createAdapterTodEntries(unsigned chip) {
    locid.chip = chip & 0xF;
    trace("createAdapterTodEntries", mr::TOD_TRACE);
    // The number of rows depends on the role: five for a master, four for a backup and three for a
    // slave.
    switch (TOD_personality) {
        case TOD_MASTER:
            return addTOD_Master();
        case TOD_BACKUP:
            return addTOD_Backup();
        case TOD_SLAVE:
            return addTOD_Slave();
    }
    return 0;
}

int MP_Regs::createOscEntries(bool reset) {
    std::vector<MP_Regs_Cmd_t> v;
    // Covers all eight chips through a copy, so locid keeps its chip.
    for (unsigned c = 0; c < 8; ++c) {
        loc_id_t l = locid;
        l.chip = c;
        MP_Regs_Cmd_t r = cmdFor(l, CMD_RWM, mpreg::TOD_GENERAL, reset ? 0 : kOscBit, kOscBit);
        r.isValid = 0;
        v.push_back(r);
    }
    int n = put(v, "createOscEntries");
    // Success is 0 rather than the row count, so the result cannot be summed like those of the add
    // methods.
    return n < 0 ? n : 0;
}

// Order of the table: configuration of all chips, kOscBit set, TOD rows of all chips, kOscBit
// cleared. Without engineering each chip gets master rows, which makes 88 + 8 + 40 + 8 = 144 rows.
// With it, a master CEC role and primary 2, chip 2 has five rows and the other seven have three
// each, so the total is 130.
int MP_Regs::buildTable(unsigned primary, bool engineering) {
    const tod_type cecRole = TOD_personality;
    bool full = false;
    // The |= does not short-circuit, so later steps still run after a refusal. One refusal is
    // enough for TABLE_FULL as the result, even if later rows were added.
    for (unsigned c = 0; c < 8; ++c) full |= createAdapterConfigEntries(c, 0xFFFE, 0xFFFE) < 0;
    full |= createOscEntries(false) < 0;
    for (unsigned c = 0; c < 8; ++c) {
        if (engineering)
            TOD_personality = c == primary ? cecRole : TOD_SLAVE;
        else
            TOD_personality = TOD_MASTER;
        full |= createAdapterTodEntries(c) < 0;
    }
    full |= createOscEntries(true) < 0;
    // The role was overwritten chip by chip for createAdapterTodEntries, so the CEC's own role is
    // put back.
    TOD_personality = cecRole;
    return full ? TABLE_FULL : cur_ent;
}

// ------------------------------------------------------------------ prints

namespace {

void detailLine(const char* entity, const MP_Regs_Cmd_t& r) {
    char buf[256];
    std::snprintf(buf, sizeof buf, mr::DETAIL, r.isValid, r.cmd, r.chipSelectMode, r.chipID,
                  r.SCOMaddr, static_cast<unsigned long long>(r.dataMask));
    line(COMMENTS, entity, buf);
}

// The kind decides which addresses have a name and how an unnamed one is printed: the vector print
// shows address and value, the two table prints only the address, each with its own text.
enum class PrintKind { InitTable, ReplyTable, ScomVec };

// The register line of one row, by the print it belongs to.
void registerLine(const char* entity, const MP_Regs_Cmd_t& r, PrintKind kind) {
    char buf[256];
    const auto v = static_cast<unsigned long long>(r.regval);
    const char* name = mpreg::regName(r.SCOMaddr, kind == PrintKind::InitTable);
    // Registers with packed fields are tested first; regName gives no text for the MAC and id
    // registers, so they would otherwise be printed as unknown.
    if (r.SCOMaddr == mpreg::MAC0_CFGA || r.SCOMaddr == mpreg::MAC1_CFGA) {
        std::snprintf(buf, sizeof buf, r.SCOMaddr == mpreg::MAC0_CFGA ? mr::MAC0 : mr::MAC1, v,
                      r.getNetwork(), r.getPlane(), r.getType(), r.getFrame(), r.getCage(),
                      r.getChip());
    } else if (r.SCOMaddr == mpreg::PHYS_ID) {
        std::snprintf(buf, sizeof buf, mr::PHYSID, v, r.getPhysNetwork(), r.getPhysEPid());
    } else if (r.SCOMaddr == mpreg::PARTNER_ID) {
        std::snprintf(buf, sizeof buf, mr::PARTNER_ID, r.getPartnerAdapterId());
    } else if (r.SCOMaddr == 0 && name != nullptr) {
        // The address 0 text goes through "%s" because it takes no value, whereas the other names
        // are themselves the format.
        std::snprintf(buf, sizeof buf, "%s", name);
    } else if (name != nullptr) {
        std::snprintf(buf, sizeof buf, name, v);
    } else if (kind == PrintKind::ScomVec) {
        std::snprintf(buf, sizeof buf, mr::SCOM_OTHER, r.SCOMaddr, v);
    } else {
        std::snprintf(buf, sizeof buf,
                      kind == PrintKind::InitTable ? mr::UNKNOWN_HEX : mr::UNKNOWN_DEC, r.SCOMaddr);
    }
    line(COMMENTS, entity, buf);
}

}  // namespace

void MP_Regs::printAdapterInitEntries(int num) {
    static const char* const kName = "printAdapterInitEntries";
    if (INITdebug) initTracef(kSource, COMMENTS, kName, __LINE__, mr::PRINT_NUM, num);
    // Limits the print to rows already added; a zero or negative num prints no rows.
    if (num > cur_ent) num = cur_ent;
    uint32_t prev = 0;
    for (int i = 0; i < num; ++i) {
        MP_Regs_Cmd_t r = row(i);
        // A heading appears when a nonzero chip ID differs from that of the row before. IDs 0, 0,
        // 5, 5, 7 give headings before the third and the fifth row.
        if (r.chipID != 0 && r.chipID != prev)
            initTracef(kSource, COMMENTS, kName, __LINE__, mr::CHIP_HEAD, int(r.chipID));
        prev = r.chipID;
        registerLine(kName, r, PrintKind::InitTable);
        detailLine(kName, r);
    }
}

// No length is passed, so rows must point to at least eight encoded rows, such as one block added
// by createOscEntries.
void MP_Regs::printOscEntries(const uint8_t* rows) {
    static const char* const kName = "printOscEntries";
    initTracef(kSource, COMMENTS, kName, __LINE__, mr::OSC_HEAD, kName, unsigned(locid.frame),
               unsigned(locid.uid));
    for (int i = 0; i < 8; ++i) {
        MP_Regs_Cmd_t r = MP_Regs_Cmd_t::decode(rows + i * MP_REGS_CMD_BYTES);
        initTracef(kSource, COMMENTS, kName, __LINE__, mr::TOD_GEN,
                   static_cast<unsigned long long>(r.regval));
        detailLine(kName, r);
    }
}

void PrintScomVec(std::vector<MP_Regs_Cmd_t>& v) {
    initTracef(kSource, COMMENTS, "PrintScomVec", __LINE__, mr::SCOM_SIZE, int(v.size()));
    for (const MP_Regs_Cmd_t& r : v) {
        registerLine("PrintScomVec", r, PrintKind::ScomVec);
        detailLine("PrintScomVec", r);
    }
}

void PrintTable(ReadTableEntries_MSG* m, int pos) {
    static const char* const kName = "PrintTable";
    // Replies for another file or without data are ignored before anything is traced.
    if (m->fileid != 4 || m->dataoffset == nullptr) return;
    // The division rounds down, so a trailing partial row is not decoded.
    const int n = int(m->bytecount / MP_REGS_CMD_BYTES);
    traceit(mr::PRINT_TABLE_HEAD);
    // Positions above 7 select the heading that leaves the position out.
    if (pos <= 7)
        initTracef(kSource, COMMENTS, kName, __LINE__, mr::PRINT_TABLE_POS, pos,
                   unsigned(m->hw.loc.frame), unsigned(m->hw.loc.uid), n);
    else
        initTracef(kSource, COMMENTS, kName, __LINE__, mr::PRINT_TABLE_NOPOS,
                   unsigned(m->hw.loc.frame), unsigned(m->hw.loc.uid), n);
    for (int i = 0; i < n; ++i) {
        MP_Regs_Cmd_t r = MP_Regs_Cmd_t::decode(m->dataoffset + size_t(i) * MP_REGS_CMD_BYTES);
        registerLine(kName, r, PrintKind::ReplyTable);
        detailLine(kName, r);
    }
}

void PrintOscEntries(ReadTableEntries_MSG* m) {
    static const char* const kName = "PrintOscEntries";
    traceit(mr::PRINT_OSC_HEAD);
    if (m->dataoffset == nullptr) return;
    // At most eight rows are printed, one per chip, and fewer if the reply is shorter: a bytecount
    // of three and a half rows prints three.
    const int n = std::min<int>(8, int(m->bytecount / MP_REGS_CMD_BYTES));
    for (int i = 0; i < n; ++i) {
        MP_Regs_Cmd_t r = MP_Regs_Cmd_t::decode(m->dataoffset + size_t(i) * MP_REGS_CMD_BYTES);
        initTracef(kSource, COMMENTS, kName, __LINE__, mr::TOD_GEN,
                   static_cast<unsigned long long>(r.regval));
        detailLine(kName, r);
    }
}
