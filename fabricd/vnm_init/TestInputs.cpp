// Runs without the full hardware: the device database from a topology
// file (VN_INTERNAL), the statuses and asyncs such a database stands for,
// the time-of-day test file, the adapter-table test routines and the
// simulated hardware events.
#include "TestInputs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "CecState.h"
#include "MP_Regs.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "qv/timescale.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace tt = testinput_text;

namespace {

const InitTraceSource kSource{tt::SOURCE_FILE, tt::SOURCE_VERSION};

// Masks bring each argument down to the width kept here: 3 bits of network, 12 of frame, 8 of
// cage, so frame 4097 comes out as 1. Chip and plane stay zero; a caller that means one adapter
// sets the chip on the result.
loc_id_t cecLoc(int frame, int cage, unsigned network = 0) {
    loc_id_t l{};
    l.network = network & 0x7;
    l.type = SMA;
    l.frame = unsigned(frame) & 0xFFF;
    l.uid = unsigned(cage) & 0xFF;
    return l;
}

loc_id_t boardLoc(int frame, int cage) {
    loc_id_t l{};
    l.type = NSB;
    l.frame = unsigned(frame) & 0xFFF;
    l.uid = unsigned(cage) & 0xFF;
    return l;
}

constexpr uint8_t kTestUser = TEST_INPUT_USER;

// Rows per block of a table 4 read back, by role.
unsigned rowsPerBlock(tod_type role) {
    // The count sets both the length and the stride of the eight reads in ReadAdapterInitTables,
    // so a wrong role shifts each block after the first. Block 2 starts at row 38 for a master, 34
    // for a backup and 32 otherwise.
    switch (role) {
        case TOD_MASTER:
            return 19;
        case TOD_BACKUP:
            return 17;
        default:
            return 16;
    }
}

// The location word of an adapter as its MAC registers hold it (bits 20
// to 51 of the register).
uint64_t macWord(loc_id_t sma) {
    MP_Regs_Cmd_t r;
    r.setLocid(sma);
    return r.regval;
}

// Queues one simulated attention from a switch board. The frame is split over two bytes, high part
// first: frame 0x123 gives framemsb 0x01 and framelsb 0x23. Type 'R' stands for the riser unplug;
// any other message type passed in is sent as 'L'.
void putDca(unsigned char type, int frame, int cage) {
    auto* m = dynamic_cast<DCA_ASYNC_MSG*>(NewMSG(type));
    // A null from NewMSG stays null through dynamic_cast, so this one test covers both a failed
    // allocation and a message of another class.
    if (m == nullptr) return;
    m->hw.loc = boardLoc(frame, cage);
    m->attn.type = type == AD_RISERUNPLUG ? 'R' : 'L';
    m->attn.cage = uint8_t(cage);
    m->attn.framemsb = uint8_t(unsigned(frame) >> 8);
    m->attn.framelsb = uint8_t(frame);
    pkt.ReQueueMsg(INIT_MSGQ, m);
}

}  // namespace

// ------------------------------------------------------------------ the device database from a
// file

void VNM_Init::internalMsg() {
    static const char* const kName = "VNM_Init::main";
    // One successful build is enough: either flag, or no file name, makes a later call return at
    // once. If the build gives a result other than 1, 2 or 3, both flags stay false and the next
    // call reads the file again.
    if (builtSwitchesFromFile || builtSMASfromFile || DBfilename.empty()) return;
    DeviceDB db;
    const int r = db.build_from_file2(DBfilename.c_str());
    initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::CECINFO_SIZE, DBfilename.c_str(),
               int(CECdb.cec_info.size()));
    int i = 0;
    for (const CECinfo_t& e : CECdb.cec_info) {
        char line[256];
        std::snprintf(line, sizeof line, tt::CECINFO_ENTRY, i++, unsigned(e.smaloc.frame),
                      unsigned(e.smaloc.chip), unsigned(e.swnbr_loc.uid),
                      unsigned(e.swnbr_loc.chip), unsigned(e.swnbr_port),
                      static_cast<long long>(e.physid));
        traceit(line);
    }
    // The result tells which half the file stood for. With 3 both halves are in place, so nothing
    // is left to bring up and no message is queued. With 1 or 2 the adapters still go through the
    // normal path, started by the configured messages.
    if (r == 3) {
        builtSwitchesFromFile = true;
        builtSMASfromFile = true;
        db.setAllStatus(INITIALIZED);
        // Set after the statuses, so that whoever sees the database as ready also finds its
        // entries INITIALIZED.
        DeviceDB::setDBready(true);
        initTracef(kSource, COMMENTS, kName, __LINE__, "%s", tt::BUILT_FROM_FILE);
    } else if (r == 1) {
        std::list<loc_id_t> boards;
        db.ListLocationIDs(NSB, boards);
        for (const loc_id_t& b : boards) {
            // Each board from the file gets a bring-in job already in S_INIT_STARTED, as if its
            // start had been seen. SwInitList owns the job from the push on.
            auto j = std::make_unique<SwitchInit>(b.network, b.plane, 0, b.frame, b.uid);
            j->changeState(S_INIT_STARTED);
            SwInitList.push_back(std::move(j));
        }
        builtSwitchesFromFile = true;
        genSMAconfigured(CECdb.cec_info);
    } else if (r == 2) {
        builtSMASfromFile = true;
        genSMAconfigured(CECdb.cec_info);
    }
}

// Gives both ends of each link, the adapter's port 0 and the switch port it is cabled to, the same
// status. A row that fails is traced and the rows after it are still done. An empty list returns
// 0.
int VNM_Init::setDBstatus(status_t s, std::vector<CECinfo_t>& cecs) {
    DeviceDB db;
    int rc1 = 0, rc2 = 0;
    for (CECinfo_t& e : cecs) {
        rc1 = db.setStatus(e.smaloc, 0, s);
        rc2 = db.setStatus(e.swnbr_loc, e.swnbr_port, s);
        if (rc1 == 0 && rc2 == 0) continue;
        char line[256];
        const int n =
            std::snprintf(line, sizeof line, tt::SETDBSTATUS_SMA, rc1, unsigned(e.smaloc.frame),
                          unsigned(e.smaloc.uid), unsigned(e.smaloc.chip));
        // snprintf returns the length it wanted, not what it stored. If the first half was cut, n
        // is at least 256 and the unsigned subtraction below would wrap to a huge size, so the
        // second half is then left out.
        if (n > 0 && size_t(n) < sizeof line)
            std::snprintf(line + n, sizeof line - size_t(n), tt::SETDBSTATUS_NBR, rc2,
                          unsigned(e.swnbr_loc.frame), unsigned(e.swnbr_loc.uid),
                          unsigned(e.swnbr_loc.chip), unsigned(e.swnbr_port));
        traceit(line);
    }
    return rc1 + rc2;
}

// Queues one message per run of neighbouring rows with the same frame and cage, so the rows of a
// CEC must stand together. Rows for cages 3, 3, 5 of one frame give two messages; the order 3, 5,
// 3 would give three.
void VNM_Init::genSMAconfigured(std::vector<CECinfo_t>& cecs) {
    // Needed because frame 0, cage 0 equals the starting values below; without it such a first row
    // would be taken for a repeat and skipped.
    bool first = true;
    unsigned frame = 0, cage = 0;
    for (const CECinfo_t& e : cecs) {
        if (!first && e.smaloc.frame == frame && e.smaloc.uid == cage) continue;
        first = false;
        frame = e.smaloc.frame;
        cage = e.smaloc.uid;
        initTracef(kSource, TRACE_NOTIFY, "genSMAconfigured", __LINE__, tt::CREATING_CONFIGURED,
                   frame, cage);
        MSG* m = NewMSG(AC_SMACONFIGURED);
        if (m == nullptr) continue;
        m->hw.loc = e.smaloc;
        pkt.ReQueueMsg(INIT_MSGQ, m);
    }
}

// ------------------------------------------------------------------ the time-of-day test file

std::string todInfoFileName(int frame, int cage) {
    char name[64];
    std::snprintf(name, sizeof name, tt::TODINFO_FILE, frame, cage);
    return name;
}

// Returns 0 when the whole file was read, 1 when it can't be opened and 2 at the first bad line, a
// blank one included. After a 2 the list still holds the rows appended before that line. An empty
// file returns 0 and adds nothing.
int readSMAinfo_from_file(int frame, int cage, std::vector<sma_info>& list) {
    static const char* const kName = "readSMAinfo_from_file";
    const std::string name = todInfoFileName(frame, cage);
    std::ifstream in(name);
    if (!in) {
        // Kept at once, since the trace call may itself change errno.
        const int e = errno;
        initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::OPEN_FAILED, name.c_str(), e,
                   std::strerror(e));
        return 1;
    }
    bool havePrimary = false;
    sma_info primary;
    int lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        int v[5] = {};
        // Catches anything after the fifth number: "0 12 13 0 1 x" converts six items and is
        // refused. The blank before %c skips white space, so trailing blanks or a carriage return
        // do no harm.
        char extra = 0;
        // Five integers, nothing else; a chip outside 0 to 7 names no adapter.
        const bool ok = line.size() <= tt::TODINFO_LINE_MAX &&
                        std::sscanf(line.c_str(), "%d %d %d %d %d %c", &v[0], &v[1], &v[2], &v[3],
                                    &v[4], &extra) == 5 &&
                        v[0] >= 0 && v[0] <= 7;
        if (!ok) {
            initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::LINE_ERROR, lineNo);
            return 2;
        }
        sma_info s;
        s.sma_chip = uint32_t(v[0]);
        s.physid = uint16_t(v[1]);
        s.partnerid = uint16_t(v[2]);
        s.primary_sma = uint32_t(v[3]);
        s.is_present = uint32_t(v[4]);
        // The primary adapter is held back and appended after the loop, so callers meet it last
        // wherever it stands in the file. A second primary line replaces the first.
        if (s.primary_sma == 0) {
            list.push_back(s);
        } else {
            primary = s;
            havePrimary = true;
        }
    }
    if (havePrimary) list.push_back(primary);
    return 0;
}

// ------------------------------------------------------------------ adapter-table test routines

int WriteAdapterInitTables(PktLib& via, int frame, int cage, tod_type tod_pers, uint8_t tod_id) {
    // Returns 1 when the test file can't be read, -1 when there is no table storage, and 0 once
    // the requests are queued, which says nothing about how the hardware answers. Both failures
    // come before any request is made.
    static const char* const kName = "WriteAdapterInitTables";
    const loc_id_t loc = cecLoc(frame, cage, 1);
    MP_Regs tbl(loc, tod_pers, tod_id, tt::TEST_TABLE_ROWS);
    std::vector<sma_info> smas;
    const int rc = readSMAinfo_from_file(frame, cage, smas);
    if (rc != 0) {
        initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::READ_RETURNED, rc);
        return 1;
    }
    initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::CREATE_MPREGS, frame, cage,
               unsigned(loc.plane), unsigned(loc.network), int(smas.size()));
    initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, "%s", tt::SMA_INFO_HEAD);
    for (const sma_info& s : smas) {
        initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::SMA_INFO_ROW, s.sma_chip,
                   unsigned(s.physid), s.primary_sma, s.is_present);
        // The list is walked once in full before any block is built. The primary comes last in it,
        // so setting these values in the write loop would build the earlier blocks without knowing
        // the primary chip or the full mask.
        if (s.primary_sma != 0) tbl.primarySmaChip = s.sma_chip;
        // Chip 0 is the leftmost bit: chip 0 gives 0x8000, chip 3 gives 0x1000 and chip 7 gives
        // 0x0100.
        if (s.is_present != 0) tbl.sma_present_mask |= uint16_t(0x8000u >> s.sma_chip);
    }
    const int bytes = tbl.getTblStorage();
    if (bytes == 0) {
        std::printf("%s", tt::NO_STORAGE);
        return -1;
    }
    via.OpenWriteTable(loc, 4, 32, unsigned(bytes), 0x81, kTestUser, 0);
    for (const sma_info& s : smas) {
        // Taken before the entries are created, so it is the index of this adapter's first row,
        // from which tbl.bytes finds the data to send.
        const int first = tbl.rowsWritten();
        // A refused adapter leaves its block unwritten; the others still go out.
        if (tbl.createAdapterConfigEntries(s.sma_chip, s.physid, s.partnerid) < 0) continue;
        // The place in the table follows the chip number, not the list order, so the primary lands
        // in its own block though it is sent last. The offset is 32 below blockOffset, the same 32
        // that OpenWriteTable was given.
        via.WriteTableEntries(loc, 4, mpreg::blockOffset(s.sma_chip) - 32, mpreg::BLOCK_BYTES,
                              tbl.bytes(first), kTestUser, 0);
    }
    via.CloseTableEntries(loc, 4, 1, kTestUser, 0);
    // Table 4 is handed over as a batch of its own before the requests for table 3 are made.
    via.QueueRequests(0);
    // These 8 bytes and the 96 zeros after them make up the 104 that table 3 is opened with; a
    // change to one size needs the other two checked.
    const uint8_t valid[8] = {0, 0, 0, 1, 0, 0, 0, 1};
    const uint8_t zeros[96] = {};
    via.OpenWriteTable(loc, 3, 32, 104, 0x81, kTestUser, 0);
    via.WriteTableEntries(loc, 3, 0, sizeof valid, valid, kTestUser, 0);
    via.WriteTableEntries(loc, 3, sizeof valid, sizeof zeros, zeros, kTestUser, 0);
    via.CloseTableEntries(loc, 3, 1, kTestUser, 0);
    via.QueueRequests(0);
    return 0;
}

int WriteAdapterInitTables(int frame, int cage, tod_type tod_pers, uint8_t tod_id) {
    return WriteAdapterInitTables(pkt, frame, cage, tod_pers, tod_id);
}

void ReadAdapterInitTables(int frame, int cage, tod_type tod_pers) {
    const loc_id_t loc = cecLoc(frame, cage, 1);
    // Blocks are read back to back, block k starting at k times this size. The function only
    // queues the reads; the replies do not come back through it.
    const unsigned bytes = rowsPerBlock(tod_pers) * MP_REGS_CMD_BYTES;
    pkt.OpenReadTable(loc, 4, kTestUser);
    for (unsigned k = 0; k < 8; ++k) pkt.ReadTableEntries(loc, 4, k * bytes, bytes, kTestUser);
    pkt.CloseTableEntries(loc, 4, 0x80, 0, 0);
    pkt.QueueRequests(0);
}

int ZeroLIDs(PktLib& via, int frame, int cage) {
    const loc_id_t loc = cecLoc(frame, cage);
    // Sized for one of the eight blocks of table 4, 8 * 640 = 5120 bytes as opened below. Table 3
    // uses just the first 104 bytes.
    const uint8_t zeros[640] = {};
    // The CEC has one window, which a task may be writing in (the route
    // task, a bring-in): the use goes through the table, so the end goes
    // only from its last user, and both requests are the table's own, whose
    // replies it judges.  A backup asks for no window and ends none (the
    // table's begin and end steps send nothing from one).
    CS.beginWindow(loc, CecStates::beginThrough(via, loc, 300, kTestUser), CecStates::Asks::EVERY);
    // Table 3, where WriteAdapterInitTables puts its `valid` bytes, is zeroed before the entries
    // in table 4, the reverse of the order in which that function fills them.
    via.OpenWriteTable(loc, 3, 32, 104, 0x81, kTestUser, 0);
    via.WriteTableEntries(loc, 3, 0, 104, zeros, kTestUser, 0);
    via.CloseTableEntries(loc, 3, 1, kTestUser, 0);
    via.OpenWriteTable(loc, 4, 32, 5120, 0x81, kTestUser, 0);
    for (unsigned k = 0; k < 8; ++k)
        via.WriteTableEntries(loc, 4, 640 * k, sizeof zeros, zeros, kTestUser, 0);
    via.CloseTableEntries(loc, 4, 1, kTestUser, 0);
    // Asked for only after both tables are closed, so that the window covers all the writes, and
    // ahead of the QueueRequests that sends them.
    CS.endAskedWindow(loc, CecStates::endThrough(via, loc));
    via.QueueRequests(0);
    return 0;
}

int ZeroLIDs(int frame, int cage) { return ZeroLIDs(pkt, frame, cage); }

// ------------------------------------------------------------------ simulated events and drivers

void createSMAconfigured(int frame, int cage) {
    // Unlike genSMAconfigured, which passes on the location of a database row, this sends a
    // location with type and chip zero.
    MSG* m = NewMSG(AC_SMACONFIGURED);
    if (m == nullptr) return;
    m->hw.loc = cecLoc(frame, cage);
    m->hw.loc.type = 0;
    pkt.ReQueueMsg(INIT_MSGQ, m);
}

// Builds the link info reply a CEC would give, from the database rows of that frame and cage. The
// same data goes in twice, as decoded records in smainfo and as big-endian bytes in csp.b, so a
// change to one form has to be made in the other.
void createSMALinkInfo(loc_id_t loc, std::vector<CECinfo_t>& cecs) {
    static const char* const kName = "createSMALinkInfo";
    initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::LINKINFO_FOR, unsigned(loc.frame),
               unsigned(loc.uid));
    auto* m = dynamic_cast<GetSmaLinkInfo_MSG*>(NewMSG(CSP_GETSMALINKINFO));
    if (m == nullptr) return;
    m->hw.loc = cecLoc(int(loc.frame), int(loc.uid));
    m->hw.ip = VNM_Glob::myip;
    const CECinfo_t* rows[8] = {};
    int entry = 0;
    for (const CECinfo_t& e : cecs) {
        // Rows of other CECs are passed over, but `entry` still counts them, so the traced number
        // is the row's place in the whole list.
        if (e.smaloc.frame != loc.frame || e.smaloc.uid != loc.uid || e.smaloc.chip > 7) {
            ++entry;
            continue;
        }
        // Indexing by chip makes the records come out in chip order whatever the order of the
        // rows. A later row for the same chip replaces the earlier one.
        rows[e.smaloc.chip] = &e;
        m->SMApresent |= DevBit(e.smaloc.chip);
        initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::ADDING_SMA, unsigned(e.smaloc.chip),
                   m->SMApresent, unsigned(loc.frame), unsigned(loc.uid), entry++);
    }
    m->SMAfunctional = m->SMApresent;
    uint8_t* d = m->csp.b;
    put_be32(d, m->SMApresent);
    put_be32(d + 4, m->SMAfunctional);
    constexpr uint64_t kEnables = 0x0600000000000000ull;
    // Records start after the two 4-byte masks.
    size_t at = 8;
    for (unsigned c = 0; c < 8; ++c) {
        if (rows[c] == nullptr) continue;
        initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, tt::SMA_PRESENT, c);
        const CECinfo_t& e = *rows[c];
        loc_id_t sma = cecLoc(int(loc.frame), int(loc.uid));
        sma.chip = c & 0xF;
        loc_id_t partner = sma;
        // Adapters are paired even with odd: chip 4 has partner 5, and chip 5 has partner 4.
        partner.chip = (c % 2 == 0 ? c + 1 : c - 1) & 0xF;
        SmaLinkInfo r;
        r.smadevice = MSG::ChipToDev(c);
        // The enable bits lie above bit 51, so the OR leaves the location word as it was.
        r.mac0a = macWord(sma) | kEnables;
        r.mac1a = r.mac0a;
        loc_id_t nbr = e.swnbr_loc;
        // The switch end of the link: the neighbour's location in the low 32 bits and its port
        // from bit 33 up. Port 5 adds 0xA00000000; bit 32 stays zero.
        r.mac0status = uint64_t(nbr.to_u32()) | uint64_t(e.swnbr_port & 7) << 33;
        // The second MAC is shown as joined to the partner adapter, always at port 1. The shift by
        // 20 moves the location from its register position down to bit 0, where mac0status has it
        // too.
        r.mac1status = (macWord(partner) >> 20) | uint64_t(1) << 33;
        r.physid = uint32_t(e.physid >> 32);
        m->smainfo.push_back(r);
        // The record in wire order, "iihhhhhhiiii".
        put_be32(d + at, r.smadevice);
        put_be32(d + at + 4, r.chipid);
        const uint64_t h[6] = {r.mac0a, r.mac0b, r.mac0status, r.mac1a, r.mac1b, r.mac1status};
        // Two words take bytes 0 to 7, these six doublewords 8 to 55 and the four words below 56
        // to 71. An added field moves all that follows it, as well as the record size.
        for (int k = 0; k < 6; ++k) put_be64(d + at + 8 + 8 * k, h[k]);
        const uint32_t w[4] = {r.link0status, r.link1status, r.physid, r.pad1};
        for (int k = 0; k < 4; ++k) put_be32(d + at + 56 + 4 * k, w[k]);
        at += SMA_LINK_INFO_SIZE;
    }
    // `at` already includes the masks, so the length is the payload plus 8 more bytes. With no
    // adapter found it is 16.
    m->hw.length = uint16_t(8 + at);
    pkt.ReQueueMsg(INIT_MSGQ, m);
}

void createSwitchFRUinfo(int cage) {
    // Made with plain new rather than NewMSG, so the message type has to be filled in by hand.
    auto* m = new FRU_MSG;
    m->hw.msgtype = VN_FRUINFO;
    m->hw.loc = boardLoc(0, cage);
    m->hw.loc.type = 0;
    for (uint8_t f : {128, 129, 136}) m->frutbl.emplace_back(uint8_t(255), f);
    for (uint8_t f : {144, 145}) m->frutbl.emplace_back(uint8_t(cage), f);
    pkt.ReQueueMsg(INIT_MSGQ, m);
}

void createDCAscratch(int frame, int cage) {
    loc_id_t b = boardLoc(frame, cage);
    initTracef(kSource, TRACE_NOTIFY, "createDCAscratch", __LINE__, tt::DCA_SCRATCH, frame, cage);
    DCAscratch s;
    s.setNetwork(1);
    s.switch_number = 8;
    s.scn_low = 512;
    s.epmask = 0x8844;
    PrintDCAscratch(b, s);
    pkt.WriteFsm(b, s);
    // Queued behind the write, so the pattern just written is asked for again in the same batch.
    pkt.ReadFsm(b);
    pkt.QueueRequests(0);
}

// Goes over the 16 adapters of cage 1 in frames 1 and 2, writes the network and plane the database
// reports back into it, then copies each adapter's plane ID to the switch port it is cabled to.
void kludgeDevTbl() {
    DeviceDB db;
    for (int frame : {1, 2}) {
        for (unsigned c = 0; c < 8; ++c) {
            loc_id_t sma = cecLoc(frame, 1);
            sma.chip = c;
            db.getNetworkPlane(sma);
            // Copied out of sma, which getNetworkPlane has just filled in, so that the trace and
            // the write back use the same pair.
            const unsigned nw = sma.network, pl = sma.plane;
            initTracef(kSource, TRACE_NOTIFY, "kludgeDevTbl", __LINE__, tt::KLUDGE, nw, pl, frame,
                       1, c);
            db.setNetworkPlane(sma, nw, pl);
            loc_id_t nbr{};
            unsigned nport = 0;
            // Zero means a neighbour was found; without one, nbr and nport name no port and the
            // plane ID is not copied.
            if (db.getNeighbor(sma, 0, nbr, nport) == 0)
                db.setPlaneID(nbr, nport, db.getPlaneID(sma, 0));
        }
    }
}

void fakeSwitchLinkUp() {
    for (int cage : {7, 9}) putDca(AD_SWITCHLINKUP, 0, cage);
}

void fakeRiserUnplug() { putDca(AD_RISERUNPLUG, 0, 7); }

// Fills the given library's queue with 19 messages: cage 17 of three frames, then the even cages 2
// to 16 of frames 150 and 151. A failed allocation drops just that one message.
void primeAsyncQ(PktLib& p) {
    auto put = [&](int frame, int cage) {
        MSG* m = NewMSG(VN_NEWSSP);
        if (m == nullptr) return;
        m->hw.loc.frame = unsigned(frame) & 0xFFF;
        m->hw.loc.uid = unsigned(cage) & 0xFF;
        p.ReQueueMsg(INIT_MSGQ, m);
    };
    for (int f : {1, 5, 9}) put(f, 17);
    for (int f : {150, 151})
        for (int c = 2; c <= 16; c += 2) put(f, c);
}

// Raises a bit for the port at both ends of a link, holds it for two scaled seconds and drops it
// again. The calling thread sleeps through the wait.
void makeSwitchLinkUpHappen(loc_id_t loc1, unsigned port1, loc_id_t loc2, unsigned port2) {
    auto write = [](loc_id_t l, uint32_t value) {
        pkt.SwJtagWrite(l, uint8_t(1u << (l.chip & 7)), {{0x20, value}}, 0x10, 0);
    };
    // Port 0 is the leftmost bit of the low byte: port 3 gives 0x10, so 0x78010 is written.
    write(loc1, 0x78000 | (0x80u >> (port1 & 7)));
    write(loc2, 0x78000 | (0x80u >> (port2 & 7)));
    // Has to come before the sleep; otherwise the raised bits would still be waiting here while
    // the time runs, and would go out together with the writes that clear them.
    pkt.QueueRequests(0);
    std::this_thread::sleep_for(qv::scaled_seconds(2));
    write(loc1, 0x78000);
    write(loc2, 0x78000);
    pkt.QueueRequests(0);
}

// Traces and queues a read of one register, with all data bits in the mask. The value is not
// returned to the caller.
void ReadSMAreg(int frame, int cage, int chip, uint32_t addr) {
    loc_id_t sma = cecLoc(frame, cage);
    sma.chip = unsigned(chip) & 0xF;
    MP_Regs_Cmd_t r;
    r.setChipID(sma);
    r.setCmd(CMD_READ);
    r.setAddr(addr);
    r.dataMask = ~0ull;
    std::vector<MP_Regs_Cmd_t> v{r};
    initTracef(kSource, TRACE_NOTIFY, "ReadSMAreg", __LINE__, "%s", tt::READ_SMA_REG);
    PrintScomVecPlain(v);
    pkt.AccessSCOMRegister(sma, v, 16, 0);
    pkt.QueueRequests(0);
}

// Puts the whole set-up of one adapter as time-of-day master into a single request. The rows
// depend on their order, as TOD_GENERAL appears three times and later rows change bits left by
// earlier ones.
void writeTODmasterRegs(int frame, int cage, int chip, uint8_t TOD_id, bool primary_sma) {
    loc_id_t sma = cecLoc(frame, cage);
    sma.chip = unsigned(chip) & 0xF;
    constexpr uint64_t kBit63 = 0x8000000000000000ull, kOsc = 0x0000008000000000ull;
    auto row = [&](uint8_t cmd, uint32_t addr, uint64_t value, uint64_t mask) {
        MP_Regs_Cmd_t r;
        r.setChipID(sma);
        r.setCmd(cmd);
        r.setAddr(addr);
        r.regval = value;
        r.dataMask = mask;
        return r;
    };
    std::vector<MP_Regs_Cmd_t> v;
    v.push_back(row(CMD_RWM, mpreg::TOD_BACKUP_ENABLE, 0, kBit63));
    MP_Regs_Cmd_t g =
        row(CMD_RWM, mpreg::TOD_GENERAL, 0x0070E00000000000ull, 0xF0F8F80000000000ull);
    // The ID is set on the finished row, which is why this one is held in a variable instead of
    // being pushed directly.
    g.set_id(TOD_id);
    v.push_back(g);
    v.push_back(row(CMD_RWM, mpreg::TOD_HANG_TOGGLE, 0, 0xFF00000000000000ull));
    v.push_back(row(CMD_RWM, mpreg::TOD_GENERAL, 0, kOsc));
    v.push_back(row(CMD_RWM, mpreg::TOD_MASTER_SLAVE, kBit63, kBit63));
    // The clock is read while the list is built, so the value written is older by however long the
    // request waits. This row is a plain write and carries no mask.
    v.push_back(row(CMD_WRITE, mpreg::TOD_VALUE,
                    mpreg::todValue(static_cast<uint32_t>(std::time(nullptr))), 0));
    // The kOsc bit was cleared two TOD_GENERAL steps into the list; here the primary adapter keeps
    // it clear and any other adapter gets it set, after the time value is in place.
    v.push_back(row(CMD_RWM, mpreg::TOD_GENERAL, primary_sma ? 0 : kOsc, kOsc));
    initTracef(kSource, TRACE_NOTIFY, "writeTODmasterRegs", __LINE__, "%s", tt::WRITE_TOD_MASTER);
    PrintScomVecPlain(v);
    pkt.AccessSCOMRegister(sma, v, 16, 0);
    pkt.QueueRequests(0);
}

void readTODregs(int frame, int cage, int chip) {
    loc_id_t sma = cecLoc(frame, cage);
    sma.chip = unsigned(chip) & 0xF;
    std::vector<MP_Regs_Cmd_t> v;
    // Covers the five registers that writeTODmasterRegs changes, plus TOD_MASTER_ID, in one
    // request, so the outcome of that call can be looked at.
    for (uint32_t a : {mpreg::TOD_BACKUP_ENABLE, mpreg::TOD_GENERAL, mpreg::TOD_HANG_TOGGLE,
                       mpreg::TOD_MASTER_SLAVE, mpreg::TOD_MASTER_ID, mpreg::TOD_VALUE}) {
        MP_Regs_Cmd_t r;
        r.setChipID(sma);
        r.setCmd(CMD_READ);
        r.setAddr(a);
        r.dataMask = ~0ull;
        v.push_back(r);
    }
    pkt.AccessSCOMRegister(sma, v, 16, 0);
    pkt.QueueRequests(0);
}
