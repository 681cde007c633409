// The request builders: hardware-server, BPA, DCA and service-processor
// requests.  Every builder traces its signature, makes one message, fills
// header and payload and leaves it on the pending list, or hands it straight
// back refused.
#include <cerrno>
#include <cstring>

#include "vnm/msgq.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm/xfer_pkt.h"
#include "vnm/xferlib.h"

namespace {
// The signatures are plain literals that nothing keeps in step with the parameter lists; a changed
// builder needs its text changed by hand.
void trace(const char* sig) { VNM_Glob::Trace(sig); }
}  // namespace

// ================================================================== common steps

template <class M>
M* PktLib::start(uint8_t msgtype, loc_id_t loc, bool copy_client) {
    // First step of every builder that makes a message. The builder holds the only pointer to it
    // from here on, so each later path has to end in finish, finish_master or ReQueueMsg; a plain
    // return would lose the message.
    M* m = new M;
    // BPA and DCA requests carry the library's client and user values. Hardware-server and
    // service-processor requests pass false and keep what the constructor set.
    if (copy_client) {
        m->clientfd = client;
        m->user1 = user;
    }
    m->hw.msgtype = msgtype;
    m->hw.ip = XferLib::getipaddr();
    // The queue number serves as a return address: AbortTransaction puts an aborted message back
    // on the queue named by hw.id.
    m->hw.id = static_cast<uint8_t>(qid);
    m->hw.loc = loc;
    return m;
}

// Last step of a builder. A good request joins the pending list and waits there for QueueRequests,
// QueueTransaction or QueueRPC. A refused one skips the send and goes to the task's own queue with
// its return code set. Both paths return 0, so the caller learns of a refusal from the message it
// takes from the queue, not from the builder's result.
int PktLib::finish(MSG* m, int code) {
    if (code != RC_GOOD) {
        m->returncode = code;
        ReQueueMsg(qid, m);
        return 0;
    }
    // The order of the builder calls becomes the order of the batch: QueueTransaction numbers tseq
    // from 1 along this list.
    mlist.push_back(m);
    return 0;
}

// ================================================================== hardware server

int PktLib::EnumBpa() {
    trace("int PktLib::EnumBpa ()");
    // The query concerns no single location, so loc is all zero and no length is set.
    HW_MSG* m = start<HW_MSG>(HS_QUERYBPA, loc_id_t{}, false);
    m->hw.major = HS_MAJOR_QUERY;
    m->hw.minor = HS_MINOR_QUERYBPA;
    return finish(m);
}

int PktLib::EnumCsp() {
    trace("int PktLib::EnumCsp ()");
    HW_MSG* m = start<HW_MSG>(HS_QUERYCSP, loc_id_t{}, false);
    m->hw.major = HS_MAJOR_QUERY;
    m->hw.minor = HS_MINOR_QUERYCSP;
    return finish(m);
}

int PktLib::Registration(timeval startup) {
    trace("int PktLib::Registration (timeval)");
    HW_MSG* m = start<HW_MSG>(HS_REGISTRATION, loc_id_t{}, false);
    m->hw.major = HS_MAJOR_REGISTRATION;
    m->hw.minor = HS_MINOR_REGISTRATION;
    // Three 32-bit fields: the address at offset 0, the seconds at 4 and the microseconds at 8.
    m->hw.length = 12;
    // The registration payload is in the console's own order.
    put_le32(m->hs.payload, XferLib::getipaddr());
    // The cast keeps the low 32 bits, whatever the width of tv_sec, because the field has room for
    // four bytes.
    put_le32(m->hs.payload + 4, static_cast<uint32_t>(startup.tv_sec));
    put_le32(m->hs.payload + 8, static_cast<uint32_t>(startup.tv_usec));
    return finish(m);
}

// ================================================================== BPA

void PktLib::bpa_head(MSG* m, loc_id_t loc, uint16_t length) {
    // Header part shared by the BPA requests. The frame number stands in as the vport; builders
    // that are given a vport of their own overwrite it after this step, so they must set theirs
    // later than the call that leads here.
    m->hw.major = HS_MAJOR_BPA;
    m->hw.minor = HS_MINOR_BPA;
    m->hw.cageid = 255;
    m->hw.vport = loc.frame;
    m->hw.length = length;
}

template <class M>
M* PktLib::make_bpa(const char* sig, uint8_t msgtype, loc_id_t loc, uint8_t cmd,
                    std::initializer_list<uint8_t> data) {
    // Builds a complete BPA request from a command byte and its data bytes. The length counts cmd
    // and seq as well, hence the 2: ReadEEPROM with five data bytes gets length 7, GetFRUs-style
    // commands with an empty list get 2.
    trace(sig);
    M* m = start<M>(msgtype, loc, true);
    bpa_head(m, loc, static_cast<uint16_t>(2 + data.size()));
    m->bpa.cmd = cmd;
    m->bpa.seq = 0;
    size_t i = 0;
    // Nothing here checks the list against the size of bpa.b. The lists in this file are short
    // literals of at most five bytes; input of variable length goes through BpaRaw, which has a
    // limit.
    for (uint8_t b : data) m->bpa.b[i++] = b;
    return m;
}

namespace {
// Keeps the low 8 bits of uid, the width of the cage fields in the packets.
uint8_t cage_of(loc_id_t loc) { return static_cast<uint8_t>(loc.uid); }
}  // namespace

int PktLib::BpaRaw(loc_id_t loc, std::vector<uchar> raw) {
    trace("int PktLib::BpaRaw (loc_id_t, vector<uchar, allocator<uchar> >)");
    // An empty vector has no command byte to send. This is reported by -1 with no message made,
    // unlike the oversized case below, which returns 0 and hands back a refused message.
    if (raw.empty()) return -1;
    BPA_MSG* m = start<BPA_MSG>(HS_RAW, loc, true);
    if (raw.size() > BPA_RAW_MAX) {
        // The header is still filled in, with length 0, so that the refused message shows which
        // frame it was meant for.
        bpa_head(m, loc, 0);
        return finish(m, RC_PARAM_ERROR);
    }
    // The caller's bytes hold the command but no sequence byte. That byte is added here, so four
    // raw bytes give length 5: cmd, seq and three data bytes.
    bpa_head(m, loc, static_cast<uint16_t>(raw.size() + 1));
    m->bpa.cmd = raw[0];
    m->bpa.seq = 0;
    // raw[0] has already gone into cmd; the copy starts behind it and is skipped when the command
    // stands alone.
    if (raw.size() > 1) std::memcpy(m->bpa.b, raw.data() + 1, raw.size() - 1);
    return finish(m);
}

int PktLib::LEDControl(loc_id_t loc, uchar action) {
    // Larger actions are clamped, not refused: 9 goes out as 4.
    if (action > 4) action = 4;
    return finish(make_bpa<BPA_MSG>("int PktLib::LEDControl (loc_id_t, unsigned char)",
                                    BPA_LEDCONTROL, loc, 0x27, {cage_of(loc), 0, action}));
}

int PktLib::PowerOnBoundry(loc_id_t loc) {
    return finish(make_bpa<BPA_MSG>("int PktLib::PowerOnBoundry (loc_id_t)", BPA_POWERONBOUNDRY,
                                    loc, 0x85, {cage_of(loc), 0xFF}));
}

int PktLib::PowerOffBoundry(loc_id_t loc) {
    // Same layout as PowerOnBoundry, with command 0x84 in place of 0x85. powerOnReset puts this
    // request on the pending list ahead of the power-on, and the list keeps that order.
    return finish(make_bpa<BPA_MSG>("int PktLib::PowerOffBoundry (loc_id_t)", BPA_POWEROFFBOUNDRY,
                                    loc, 0x84, {cage_of(loc), 0xFF}));
}

int PktLib::GetAvailableFRUs(loc_id_t loc) {
    return finish(make_bpa<GetAvailableFRUs_MSG>("int PktLib::GetAvailableFRUs (loc_id_t)",
                                                 BPA_GETAVAILABLEFRUS, loc, 0x33, {}));
}

int PktLib::GetFRUInfo(loc_id_t loc, uchar fruid) {
    return finish(make_bpa<BPA_MSG>("int PktLib::GetFRUInfo (loc_id_t, unsigned char)",
                                    BPA_GETFRUINFO, loc, 0xA2, {cage_of(loc), fruid, 3}));
}

int PktLib::GetDownloadabFRUs(loc_id_t loc) {
    return finish(make_bpa<BPA_MSG>("int PktLib::GetDownloadabFRUs (loc_id_t)",
                                    BPA_GETDOWNLOADABFRUS, loc, 0x35, {}));
}

int PktLib::ReadEEPROM(loc_id_t loc, uchar fruid, uchar addr, short cnt, uchar usr1, uchar usr2,
                       unsigned int vport) {
    // The count is made unsigned before it is split, so that the shift works on the plain 16-bit
    // pattern. A count of 0x0120 goes out as 0x01, 0x20, high byte first.
    uint16_t c = static_cast<uint16_t>(cnt);
    ReadEEPROM_MSG* m = make_bpa<ReadEEPROM_MSG>(
        "int PktLib::ReadEEPROM (loc_id_t, unsigned char, unsigned char, short int, unsigned char)",
        BPA_READEEPROM, loc, 0x31,
        {cage_of(loc), fruid, addr, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
    m->hw.user1 = usr1;
    m->hw.user2 = usr2;
    // Zero means that the caller has no vport, and the frame number set by bpa_head stays. Any
    // other value replaces it, and own_vport records that the vport came from the caller.
    if (vport != 0) {
        m->hw.vport = vport;
        m->own_vport = true;
    }
    return finish(m);
}

int PktLib::BPAGetFrame(loc_id_t loc, unsigned int vp) {
    GetFrame_MSG* m = make_bpa<GetFrame_MSG>("int PktLib::BPAGetFrame (loc_id_t, unsigned int)",
                                             BPA_GETFRAME, loc, 0x64, {});
    // Replaces the frame number unconditionally, even with 0; unlike in ReadEEPROM, zero has no
    // special meaning here.
    m->hw.vport = vp;
    return finish(m);
}

int PktLib::BPASetFrame(loc_id_t loc, unsigned int vp, unsigned short frame) {
    BPA_MSG* m = make_bpa<BPA_MSG>(
        "int PktLib::BPASetFrame (loc_id_t, unsigned int, short unsigned int)", BPA_SETFRAME, loc,
        0x63, {static_cast<uint8_t>(frame >> 8), static_cast<uint8_t>(frame)});
    // The target is addressed by vp, since loc.frame need not match the new frame number, which
    // travels in the data bytes, high byte first: frame 0x0102 becomes 0x01, 0x02.
    m->hw.vport = vp;
    return finish(m);
}

int PktLib::ReadVoltageCurrent(loc_id_t loc, uchar boundry, uchar group, uchar usr1) {
    BPA_MSG* m = make_bpa<BPA_MSG>(
        "int PktLib::ReadVoltageCurrent (loc_id_t, unsigned char, unsigned char, unsigned char)",
        BPA_READVOLTAGECURRENT, loc, 0x1A, {cage_of(loc), boundry, group});
    // Set on the message after make_bpa, which has no parameter for it. It is the header's user1,
    // a different field from the message's own user1 that start fills from the library.
    m->hw.user1 = usr1;
    return finish(m);
}

int PktLib::ReadVoltageVolts(loc_id_t loc, uchar boundry, uchar group, uchar usr1) {
    BPA_MSG* m = make_bpa<BPA_MSG>(
        "int PktLib::ReadVoltageVolts (loc_id_t, unsigned char, unsigned char, unsigned char)",
        BPA_READVOLTAGEVOLTS, loc, 0x1B, {cage_of(loc), boundry, group});
    m->hw.user1 = usr1;
    return finish(m);
}

int PktLib::GetEnvironmental(loc_id_t loc, uchar version) {
    const char* sig = "int PktLib::GetEnvironmental (loc_id_t, unsigned char)";
    // Version 3 is the one that also names the cage, so its data is two bytes and its length 4.
    // Other versions send the version byte alone, with length 3.
    if (version == 3)
        return finish(
            make_bpa<BPA_MSG>(sig, BPA_GETENVIRONMENTAL, loc, 0x26, {version, cage_of(loc)}));
    return finish(make_bpa<BPA_MSG>(sig, BPA_GETENVIRONMENTAL, loc, 0x26, {version}));
}

int PktLib::GetConfiguredFRUs(loc_id_t) {
    trace("int PktLib::GetConfiguredFRUs (loc_id_t)");
    // This query is not sent at all: no message is made, nothing reaches the pending list or the
    // task's queue, and the caller sees the failure only through -1 and errno.
    errno = EBADMSG;
    return -1;
}

// ================================================================== DCA

template <class M>
M* PktLib::make_dca(uint8_t msgtype, loc_id_t loc, uint8_t major, uint8_t minor, size_t ndata,
                    size_t wordcnt, size_t regcnt) {
    // Builds a DCA request, which travels inside a BPA one: the outer header uses the BPA major
    // and minor, while p.major and p.minor select the DCA command. The caller gives the data size
    // in bytes and the word count separately and must keep them in step; the data itself is
    // written afterwards.
    M* m = start<M>(msgtype, loc, true);
    m->hw.major = HS_MAJOR_BPA;
    m->hw.minor = HS_MINOR_BPA;
    m->hw.cageid = cage_of(loc);
    m->hw.vport = loc.frame;
    // Counts 15 bytes in front of the data: DcaAsyncAck with its two data bytes has length 17.
    m->hw.length = static_cast<uint16_t>(15 + ndata);
    DCA_PKT& p = m->dca;
    p.cmd = DCA_PASSTHROUGH;
    p.cageid = cage_of(loc);
    p.major = major;
    p.minor = minor;
    // Both counts are cut to 8 bits, so callers check their lists against DCA_DATA_WORDS before
    // they fill in data.
    p.wordcnt = static_cast<uint8_t>(wordcnt);
    p.regcnt = static_cast<uint8_t>(regcnt);
    return m;
}

int PktLib::SwJtagRead(loc_id_t loc, uchar mask, std::vector<unsigned int> addrs, uchar usr1,
                       uchar usr2) {
    trace(
        "int PktLib::SwJtagRead (loc_id_t, unsigned char, vector<uint, allocator<uint> >, unsigned "
        "char, "
        "unsigned char)");
    size_t n = addrs.size();
    size_t chips = static_cast<size_t>(countbits(mask));
    // The request sends n address words, but the check also counts two words for every address on
    // every selected chip. Ten addresses on two chips need 10 + 40 = 50 words. A long list can
    // therefore be refused for the number of chips although its addresses alone would fit.
    bool fits = n + 2 * n * chips <= DCA_DATA_WORDS;
    SwJtagRead_MSG* m =
        make_dca<SwJtagRead_MSG>(DCA_SWJTAGREAD, loc, 2, 0x72, fits ? 2 * n : 0, n, n);
    m->hw.user1 = usr1;
    m->hw.user2 = usr2;
    m->dca.chipmask = mask;
    if (!fits) return finish(m, RC_PARAM_ERROR);
    // The packet carries the low 16 bits of an address; regvals below keeps the full value.
    for (size_t j = 0; j < n; ++j) m->dca.set_w(j, static_cast<uint16_t>(addrs[j]));
    for (unsigned c = 0; c < 8; ++c) {
        m->regvals[c].clear();
        // Prepares the result lists: each selected chip gets one entry per address in request
        // order, and the others stay empty. Mask 0x05 with three addresses gives three entries in
        // regvals[0] and regvals[2]. The preset 0xDEADBEEF is no register value; it marks an entry
        // that has not been filled.
        if (mask & (1u << c))
            for (unsigned int a : addrs) m->regvals[c].push_back({a, 0xDEADBEEF});
    }
    return finish(m);
}

int PktLib::SwJtagWrite(loc_id_t loc, uchar mask, std::vector<frs_register_t> regs, uchar usr1,
                        uchar usr2) {
    trace(
        "int PktLib::SwJtagWrite (loc_id_t, unsigned char, vector<frs_register_t, "
        "allocator<frs_register_t> >, "
        "unsigned char, unsigned char)");
    size_t n = regs.size();
    // A register takes one word for the address and two for the value. Two registers make 6 words,
    // or 12 data bytes.
    bool fits = 3 * n <= DCA_DATA_WORDS;
    SwJtagWrite_MSG* m =
        make_dca<SwJtagWrite_MSG>(DCA_SWJTAGWRITE, loc, 2, 0x77, fits ? 6 * n : 0, 3 * n, n);
    m->hw.user1 = usr1;
    m->hw.user2 = usr2;
    m->dca.chipmask = mask;
    // Size comes before role: a list that is too long gets RC_PARAM_ERROR even where isaSNM() is
    // false. Both checks stand before the copy loop, which relies on the size having been checked.
    if (!fits) return finish(m, RC_PARAM_ERROR);
    if (!VNM_Glob::isaSNM()) return finish(m, RC_NOT_SNM);
    for (size_t j = 0; j < n; ++j) {
        // All addresses come first, then all values. With two registers the addresses lie at bytes
        // 0 and 2 and the values at 4 and 8, which is why the value offset starts at 2 * n.
        m->dca.set_w(j, static_cast<uint16_t>(regs[j].addr));
        put_be32(m->dca.b + 2 * n + 4 * j, regs[j].value);
    }
    for (unsigned c = 0; c < 8; ++c) {
        m->regvals[c].clear();
        // Every selected chip is written with the same list, so each gets a full copy of it.
        if (mask & (1u << c)) m->regvals[c] = regs;
    }
    return finish(m);
}

int PktLib::SwJtagMulti(loc_id_t loc, uchar mask, unsigned int addr,
                        std::vector<unsigned int> values, uchar usr1, uchar usr2) {
    trace(
        "int PktLib::SwJtagMulti (loc_id_t, unsigned char, unsigned int, vector<uint, "
        "allocator<uint> >, "
        "unsigned char, unsigned char)");
    size_t n = values.size();
    // One address, with one value for each selected chip. The number of values must equal the
    // number of mask bits; otherwise values[k++] below would run past the vector or leave values
    // without a chip.
    bool fits = 2 * n + 1 <= DCA_DATA_WORDS && n == static_cast<size_t>(countbits(mask));
    SwJtagMulti_MSG* m = make_dca<SwJtagMulti_MSG>(DCA_SWJTAGMULTI, loc, 2, 0x57,
                                                   fits ? 2 + 4 * n : 0, 2 * n + 1, 1);
    m->hw.user1 = usr1;
    m->hw.user2 = usr2;
    m->dca.chipmask = mask;
    if (!fits) return finish(m, RC_PARAM_ERROR);
    if (!VNM_Glob::isaSNM()) return finish(m, RC_NOT_SNM);
    m->dca.set_w(0, static_cast<uint16_t>(addr));
    // The values start at byte 2, directly behind the address word.
    for (size_t j = 0; j < n; ++j) put_be32(m->dca.b + 2 + 4 * j, values[j]);
    size_t k = 0;
    for (unsigned c = 0; c < 8; ++c) {
        m->regvals[c].clear();
        // Values belong to the set bits in rising order, not to chip numbers. With mask 0x05,
        // values[0] goes to chip 0 and values[1] to chip 2, so k advances only for selected chips.
        if (mask & (1u << c)) m->regvals[c].push_back({addr, values[k++]});
    }
    return finish(m);
}

int PktLib::DcaReset(loc_id_t loc) {
    trace("int PktLib::DcaReset (loc_id_t)");
    // The third request of powerOnReset, behind the power-off and the power-on. A non-zero result
    // from any of the three makes powerOnReset empty the pending list instead of sending it.
    return finish_master(make_dca<DCA_MSG>(DCA_RESET, loc, 2, 0x54, 0, 0, 0));
}

int PktLib::GetSwitchPowerStatus(loc_id_t loc, uchar usr1) {
    trace("int PktLib::GetSwitchPowerStatus (loc_id_t, unsigned char)");
    SwitchPowerStat_MSG* m =
        make_dca<SwitchPowerStat_MSG>(DCA_SWITCHPOWERSTATUS, loc, 2, 0x53, 0, 0, 0);
    m->hw.user1 = usr1;
    return finish(m);
}

int PktLib::RiserInventory(loc_id_t loc) {
    trace("int PktLib::RiserInventory (loc_id_t)");
    RiserInventory_MSG* m = make_dca<RiserInventory_MSG>(DCA_RISERINVENTORY, loc, 2, 0x69, 0, 0, 0);
    // Preset before the request goes out, so a byte that nothing overwrites later reads as 0x80
    // and not as zero.
    std::memset(m->id_bytes, 0x80, sizeof m->id_bytes);
    return finish(m);
}

int PktLib::DcaAsyncAck(loc_id_t loc, unsigned short seq) {
    trace("int PktLib::DcaAsyncAck (loc_id_t, short unsigned int)");
    // The sequence number is the whole payload: two data bytes, counted as one word.
    DcaAsyncAck_MSG* m = make_dca<DcaAsyncAck_MSG>(DCA_ASYNCACK, loc, 2, 0x41, 2, 1, 0);
    m->dca.set_w(0, seq);
    return finish(m);
}

int PktLib::ReadFsm(loc_id_t loc) {
    trace("int PktLib::ReadFsm (loc_id_t)");
    return finish(make_dca<DcaReadFsm_MSG>(DCA_READFSM, loc, 2, 0x6D, 0, 0, 0));
}

int PktLib::WriteFsm(loc_id_t loc, DCAscratch s) {
    trace("int PktLib::WriteFsm (loc_id_t, DCAscratch)");
    DcaWriteFsm_MSG* m =
        make_dca<DcaWriteFsm_MSG>(DCA_WRITEFSM, loc, 2, 0x4D, DCA_SCRATCH_SIZE, 16, 0);
    // Writes straight into the packet's data area, whose length was set from DCA_SCRATCH_SIZE
    // above.
    s.encode(m->dca.b);
    return finish_master(m);
}

int PktLib::AttnSupport(loc_id_t loc) {
    trace("int PktLib::AttnSupport (loc_id_t)");
    return finish(make_dca<AttnSupport_MSG>(DCA_ATTNSUPPORT, loc, 6, 1, 0, 0, 0));
}

int PktLib::AttnList(loc_id_t loc) {
    trace("int PktLib::AttnList (loc_id_t)");
    return finish(make_dca<AttnList_MSG>(DCA_ATTNLIST, loc, 6, 2, 0, 0, 0));
}

int PktLib::AttnSetState(loc_id_t loc, uchar state) {
    trace("int PktLib::AttnSetState (loc_id_t, unsigned char)");
    AttnSetState_MSG* m = make_dca<AttnSetState_MSG>(DCA_ATTNSETSTATE, loc, 6, 3, 2, 1, 0);
    // The state lies in the second of the two data bytes, behind a zero byte, the same places that
    // put_loccode uses for its two leading bytes.
    m->dca.b[0] = 0;
    m->dca.b[1] = state;
    return finish(m);
}

int PktLib::AttnGetState(loc_id_t loc) {
    trace("int PktLib::AttnGetState (loc_id_t)");
    return finish(make_dca<AttnGetState_MSG>(DCA_ATTNGETSTATE, loc, 6, 4, 0, 0, 0));
}

int PktLib::LedSupport(loc_id_t loc) {
    trace("int PktLib::LedSupport (loc_id_t)");
    return finish(make_dca<LedSupport_MSG>(DCA_LEDSUPPORT, loc, 6, 5, 0, 0, 0));
}

int PktLib::LedList(loc_id_t loc, uchar ring) {
    trace("int PktLib::LedList (loc_id_t, unsigned char)");
    LedList_MSG* m = make_dca<LedList_MSG>(DCA_LEDLIST, loc, 6, 6, 0, 0, 0);
    // The ring has its own field in the packet head, so the request has no data bytes and a word
    // count of 0.
    m->dca.ring = ring;
    return finish(m);
}

namespace {
// Bytes the location code takes behind the two leading data bytes: the
// code, its zero byte and a pad byte to an even count.
size_t loccode_bytes(const std::string& code) { return (code.size() + 2) & ~size_t(1); }

template <class M>
void put_loccode(M* m, uint8_t first, uint8_t second, const std::string& code) {
    // Copies the characters only, with no size check of its own; callers refuse codes above
    // LED_LOCCODE_MAX first. The zero and pad bytes counted by loccode_bytes are not written here
    // and stay as the message was constructed.
    m->dca.b[0] = first;
    m->dca.b[1] = second;
    std::memcpy(m->dca.b + 2, code.data(), code.size());
}
}  // namespace

int PktLib::LedSetState(loc_id_t loc, std::string loccode, uchar state) {
    trace("int PktLib::LedSetState (loc_id_t, string, unsigned char)");
    bool fits = loccode.size() <= LED_LOCCODE_MAX;
    // Length and word count both derive from the even size. A code of 5 characters takes 6 bytes,
    // so the data is 8 bytes or 4 words and hw.length is 23. A code that is too long counts as no
    // data, and the refused message goes back without it.
    size_t even = fits ? loccode_bytes(loccode) : 0;
    LedSetState_MSG* m = make_dca<LedSetState_MSG>(DCA_LEDSETSTATE, loc, 6, 7, fits ? 2 + even : 0,
                                                   fits ? (2 + even) / 2 : 0, 0);
    if (!fits) return finish(m, RC_PARAM_ERROR);
    put_loccode(m, 0, state, loccode);
    return finish(m);
}

int PktLib::LedGetState(loc_id_t loc, std::string loccode) {
    trace("int PktLib::LedGetState (loc_id_t, string)");
    bool fits = loccode.size() <= LED_LOCCODE_MAX;
    size_t even = fits ? loccode_bytes(loccode) : 0;
    LedGetState_MSG* m = make_dca<LedGetState_MSG>(DCA_LEDGETSTATE, loc, 6, 8, fits ? 2 + even : 0,
                                                   fits ? (2 + even) / 2 : 0, 0);
    if (!fits) return finish(m, RC_PARAM_ERROR);
    // A query has no state to pass, so both leading bytes are zero; the rest of the layout is that
    // of LedSetState.
    put_loccode(m, 0, 0, loccode);
    return finish(m);
}

int PktLib::GetDcaStatus(loc_id_t loc) {
    trace("int PktLib::GetDcaStatus (loc_id_t)");
    // Nothing is sent to the hardware. The answer is made up here with a fixed power state, under
    // the type that GetSwitchPowerStatus uses, and put on the task's own queue, so the task takes
    // it from there without a hand-over.
    DCAstat_MSG* m = start<DCAstat_MSG>(DCA_SWITCHPOWERSTATUS, loc, true);
    m->hw.vport = loc.frame;
    m->hw.cageid = cage_of(loc);
    m->power_state = 3;
    // Bypasses finish and the pending list; the result is that of the queue's put, so here a
    // non-zero value can reach the caller.
    return ReQueueMsg(qid, m);
}

// ================================================================== service processor

template <class M>
M* PktLib::make_csp(uint8_t msgtype, loc_id_t loc, uint8_t command, uint8_t resouce, uint8_t opcode,
                    size_t length, uint8_t usr1, uint8_t usr2) {
    // Builds a service-processor request. The length is the payload with its 8 leading bytes, so a
    // request without data passes 8 and a field that ends at offset n needs a length of at least
    // n. The caller writes the data afterwards through B(), at offsets counted the same way. The
    // frame number serves as the vport until a builder replaces it.
    M* m = start<M>(msgtype, loc, false);
    m->hw.major = HS_MAJOR_CSP;
    m->hw.minor = HS_MINOR_CSP;
    m->hw.cageid = cage_of(loc);
    m->hw.vport = loc.frame;
    m->hw.length = static_cast<uint16_t>(length);
    m->hw.user1 = usr1;
    m->hw.user2 = usr2;
    m->csp.command = command;
    m->csp.resouce = resouce;
    m->csp.opcode = opcode;
    return m;
}

// A query of command 1 without data bytes.
template <class M>
int PktLib::plain(const char* sig, uint8_t msgtype, loc_id_t loc, uint8_t resouce, uint8_t opcode,
                  uint8_t usr1) {
    trace(sig);
    // Suits requests that need nothing beyond the three selector bytes. A builder that has to
    // change the message before it goes on the pending list, as GetFrameNumber does for its vport,
    // calls make_csp and finish itself.
    return finish(make_csp<M>(msgtype, loc, 1, resouce, opcode, 8, usr1));
}

// Payload offset n is csp.b[n - 8].
#define B(m, off) ((m)->csp.b + ((off)-8))

void PktLib::adapter_words(uint8_t* b, loc_id_t loc) {
    // b is payload offset 8: 1, 0, 0, 0, then the adapter's device number.
    b[0] = 1;
    // Fills eight bytes, payload offsets 8 to 15, so a builder's own fields start at offset 16 and
    // its length is at least 16.
    b[1] = b[2] = b[3] = 0;
    put_be32(b + 4, ChipToDev(loc.chip));
}

int PktLib::GetVPort(loc_id_t loc, unsigned int vport) {
    // A vport given by the caller wins and is not looked up. With 0, the table is asked for the
    // frame with 0 as the second key and then for the frame with the uid. The result is -1 when
    // both lookups fail, which callers must test before they store it in the unsigned header
    // field.
    if (vport != 0) return static_cast<int>(vport);
    int vp = XferLib::vports().GetVPort(loc.frame, 0);
    if (vp == -1) vp = XferLib::vports().GetVPort(loc.frame, loc.uid);
    return vp;
}

int PktLib::CspRaw(loc_id_t loc, std::vector<uchar> raw) {
    trace("int PktLib::CspRaw (loc_id_t, vector<uchar, allocator<uchar> >)");
    size_t n = raw.size();
    // Three bytes are the minimum because they become command, resouce and opcode. The refused
    // message has zeros there, since a short vector may not even hold them.
    if (n < 3 || n > CSP_RAW_MAX) {
        CSP2_MSG* m = make_csp<CSP2_MSG>(HS_RAW, loc, 0, 0, 0, 8);
        return finish(m, RC_PARAM_ERROR);
    }
    // Three raw bytes turn into the 8 leading payload bytes, so the length grows by 5: ten raw
    // bytes give 15, with seven data bytes from offset 8 on.
    CSP2_MSG* m = make_csp<CSP2_MSG>(HS_RAW, loc, raw[0], raw[1], raw[2], n + 5);
    if (n > 3) std::memcpy(B(m, 8), raw.data() + 3, n - 3);
    return finish(m);
}

// Sends any data-free query of command 1 under a type chosen by the caller. GetCSPVersion and
// GetNodeVersion show why the type is separate: both send resouce 1 and opcode 0x1F and differ in
// the message type alone.
int PktLib::CspGet(loc_id_t loc, uchar mtype, uchar resrc, uchar op) {
    return plain<CSP_MSG>(
        "int PktLib::CspGet (loc_id_t, unsigned char, unsigned char, unsigned char)", mtype, loc,
        resrc, op);
}

int PktLib::ReadEventNote(loc_id_t loc) { return CspGet(loc, CSP_READNOTIFICATIONSTATUS, 1, 0x17); }
int PktLib::GetCECStatus(loc_id_t loc) { return CspGet(loc, CSP_GETCECSTATUS, 1, 0x18); }
int PktLib::GetCSPVersion(loc_id_t loc) { return CspGet(loc, CSP_GETCSPVERSION, 1, 0x1F); }
int PktLib::GetNodeVersion(loc_id_t loc) { return CspGet(loc, CSP_GETNODEVERSION, 1, 0x1F); }
int PktLib::GetESWFirmwareLevel(loc_id_t loc) {
    return CspGet(loc, CSP_GETESWFIRMWARELEVEL, 1, 0x35);
}
int PktLib::GetVnmInfo(loc_id_t loc) { return CspGet(loc, CSP_GETVNMINFO, 7, 0x28); }

int PktLib::GetCECMTMS(loc_id_t loc, unsigned int vport) {
    trace("int PktLib::GetCECMTMS (loc_id_t, unsigned int)");
    GetCECMTMS_MSG* m = make_csp<GetCECMTMS_MSG>(CSP_GETCECMTMS, loc, 1, 1, 3, 8);
    int vp = GetVPort(loc, vport);
    // The message is made before the lookup, so that a missing vport can be reported in it with
    // RC_NO_VPORT.
    if (vp == -1) return finish(m, RC_NO_VPORT);
    m->hw.vport = static_cast<uint32_t>(vp);
    return finish(m);
}

int PktLib::GetCECLocationCode(loc_id_t loc, unsigned int vport) {
    trace("int PktLib::GetCECLocationCode (loc_id_t, unsigned int)");
    GetCECLocationCode_MSG* m =
        make_csp<GetCECLocationCode_MSG>(CSP_GETCECLOCATIONCODE, loc, 1, 1, 4, 8);
    int vp = GetVPort(loc, vport);
    // Same rule as in GetCECMTMS: -1 must be caught here, as the cast below would turn it into a
    // huge vport.
    if (vp == -1) return finish(m, RC_NO_VPORT);
    m->hw.vport = static_cast<uint32_t>(vp);
    return finish(m);
}

int PktLib::VnmGetEvent(loc_id_t loc) {
    return plain<VnmGetEvent_MSG>("int PktLib::VnmGetEvent (loc_id_t)", CSP_VNMGETEVENT, loc, 1,
                                  0x46);
}

int PktLib::GetEventNote(loc_id_t loc) {
    return plain<GetEventNote_MSG>("int PktLib::GetEventNote (loc_id_t)", CSP_GETEVENTNOTIFICATION,
                                   loc, 1, 0x16);
}

int PktLib::GetSmaLinkInfo(loc_id_t loc) {
    return plain<GetSmaLinkInfo_MSG>("int PktLib::GetSmaLinkInfo (loc_id_t)", CSP_GETSMALINKINFO,
                                     loc, 7, 0x18);
}

int PktLib::CspEndDownload(loc_id_t loc) {
    return plain<CspEndDownload_MSG>("int PktLib::CspEndDownload (loc_id_t)", CSP_ENDDOWNLOAD, loc,
                                     7, 0x52);
}

int PktLib::GetSmaState(loc_id_t loc, uchar usr1) {
    return plain<GetSmaState_MSG>("int PktLib::GetSmaState (loc_id_t, unsigned char)",
                                  CSP_GETSMASTATE, loc, 7, 5, usr1);
}

int PktLib::GetFrameNumber(loc_id_t loc, unsigned int vp) {
    trace("int PktLib::GetFrameNumber (loc_id_t, unsigned int)");
    GetFrameNumber_MSG* m = make_csp<GetFrameNumber_MSG>(CSP_GETFRAMENUMBER, loc, 1, 9, 2, 8);
    // The vport comes straight from the caller; there is no lookup and no special meaning of 0,
    // unlike in GetCECMTMS.
    m->hw.vport = vp;
    return finish(m);
}

int PktLib::GetCECTOD(loc_id_t loc) {
    return plain<GetCECTOD_MSG>("int PktLib::GetCECTOD (loc_id_t)", CSP_GETCECTOD, loc, 1, 0x1A);
}

int PktLib::GetPollFreq(loc_id_t loc) {
    return plain<GetPollFreq_MSG>("int PktLib::GetPollFreq (loc_id_t)", CSP_GETPOLLFREQ, loc, 1,
                                  0x23);
}

int PktLib::GetTraceLog(loc_id_t loc, uchar usr1) {
    return plain<GetTraceLog_MSG>("int PktLib::GetTraceLog (loc_id_t, unsigned char)",
                                  CSP_GETTRACELOG, loc, 1, 0x40, usr1);
}

int PktLib::GetCspSysInfo(loc_id_t loc, unsigned int info_mask) {
    trace("int PktLib::GetCspSysInfo (loc_id_t, unsigned int)");
    GetCspSysInfo_MSG* m = make_csp<GetCspSysInfo_MSG>(CSP_GETSYSINFO, loc, 1, 1, 0x50, 16);
    // A 16-bit field at offset 8 and the mask at 12 make up the length of 16. Offsets 10 and 11
    // are not written.
    put_be16(B(m, 8), 1);
    put_be32(B(m, 12), info_mask);
    return finish(m);
}

int PktLib::CspBeginDownload(loc_id_t loc, unsigned short timeout, uchar usr1, uchar usr2) {
    trace(
        "int PktLib::CspBeginDownload (loc_id_t, short unsigned int, unsigned char, unsigned "
        "char)");
    CspBeginDownload_MSG* m =
        make_csp<CspBeginDownload_MSG>(CSP_BEGINDOWNLOAD, loc, 1, 7, 0x51, 12, usr1, usr2);
    // The 16-bit timeout is widened to a 32-bit field: 300 goes out as 00 00 01 2C.
    put_be32(B(m, 8), timeout);
    return finish(m);
}

int PktLib::SetIplDelay(loc_id_t loc, uchar delay) {
    trace("int PktLib::SetIplDelay (loc_id_t, unsigned char)");
    SetIplDelay_MSG* m = make_csp<SetIplDelay_MSG>(CSP_SETIPLDELAY, loc, 2, 1, 0x47, 9);
    *B(m, 8) = delay;
    return finish_master(m);
}

int PktLib::GetSmaVpd(loc_id_t loc) {
    trace("int PktLib::GetSmaVpd (loc_id_t)");
    GetSmaVpd_MSG* m = make_csp<GetSmaVpd_MSG>(CSP_GETSMAVPD, loc, 1, 7, 0x24, 16);
    // The adapter words are the whole data: offsets 8 to 15, length 16.
    adapter_words(B(m, 8), loc);
    return finish(m);
}

namespace {
// Table offsets count per adapter in the adapter files.
uint32_t adjusted_offset(unsigned fileid, unsigned offset, unsigned chip) {
    // The adapters' shares of such a file lie one after the other, so the caller's offset counts
    // within the share of loc.chip. Offset 0x100 on chip 1 becomes 0x8100 in file 5 and 0x2100 in
    // file 6; other files keep the offset as it is.
    if (fileid == 5 || fileid == 0x8005) return offset + chip * 0x8000u;
    if (fileid == 6 || fileid == 0x8006) return offset + chip * 0x2000u;
    return offset;
}
}  // namespace

int PktLib::OpenReadTable(loc_id_t loc, unsigned int fileid, uchar usr1) {
    trace("int PktLib::OpenReadTable (loc_id_t, unsigned int, unsigned char)");
    OpenReadTable_MSG* m =
        make_csp<OpenReadTable_MSG>(CSP_OPENREADTABLE, loc, 1, 8, 0x1B, 12, usr1);
    put_be32(B(m, 8), fileid);
    // Kept on the message as well as in the payload, so that the table can be told without reading
    // the packet.
    m->fileid = fileid;
    return finish(m);
}

int PktLib::OpenWriteTable(loc_id_t loc, unsigned int fileid, unsigned int offset,
                           unsigned int size, uchar flag, uchar usr1, uchar usr2) {
    trace(
        "int PktLib::OpenWriteTable (loc_id_t, unsigned int, unsigned int, unsigned int, unsigned "
        "char, "
        "unsigned char, unsigned char)");
    OpenWriteTable_MSG* m =
        make_csp<OpenWriteTable_MSG>(CSP_OPENWRITETABLE, loc, 1, 8, 0x1C, 21, usr1, usr2);
    // The adjusted offset is sent and also kept as realoffset; the caller's own value is not
    // stored.
    uint32_t off = adjusted_offset(fileid, offset, loc.chip);
    put_be32(B(m, 8), fileid);
    put_be32(B(m, 12), off);
    // The size is sent as given. With the flag at offset 20 the payload ends at 21.
    put_be32(B(m, 16), size);
    *B(m, 20) = flag;
    m->fileid = fileid;
    m->realoffset = off;
    return finish_master(m);
}

int PktLib::ReadTableEntries(loc_id_t loc, unsigned int fileid, unsigned int offset,
                             unsigned int cnt, uchar usr1) {
    trace(
        "int PktLib::ReadTableEntries (loc_id_t, unsigned int, unsigned int, unsigned int, "
        "unsigned char)");
    ReadTableEntries_MSG* m =
        make_csp<ReadTableEntries_MSG>(CSP_READTBL, loc, 1, 8, 0x19, 20, usr1);
    // Uses the same adjustment as OpenWriteTable, so both take an offset that counts within the
    // adapter's share.
    uint32_t off = adjusted_offset(fileid, offset, loc.chip);
    put_be32(B(m, 8), fileid);
    put_be32(B(m, 12), off);
    put_be32(B(m, 16), cnt);
    m->fileid = fileid;
    m->realoffset = off;
    return finish(m);
}

int PktLib::WriteTableEntries(loc_id_t loc, unsigned int fileid, unsigned int offset,
                              unsigned int bytes, const uchar* data, uchar usr1, uchar usr2) {
    trace(
        "int PktLib::WriteTableEntries (loc_id_t, unsigned int, unsigned int, unsigned int, "
        "unsigned char *, "
        "unsigned char, unsigned char)");
    // A null pointer is accepted when there are no bytes to write. In every other case the block
    // must lie within WRITE_TABLE_MAX, and the caller must provide that many readable bytes.
    bool fits = bytes <= WRITE_TABLE_MAX && (bytes == 0 || data != nullptr);
    WriteTableEntries_MSG* m = make_csp<WriteTableEntries_MSG>(CSP_WRITETBL, loc, 6, 8, 0x19,
                                                               fits ? bytes + 20 : 20, usr1, usr2);
    // Set before the check, so that a refused message still names its table.
    m->fileid = fileid;
    if (!fits) return finish(m, RC_PARAM_ERROR);
    put_be32(B(m, 8), fileid);
    // The offset goes out as passed; adjusted_offset is not applied and realoffset is not set,
    // unlike in OpenWriteTable.
    put_be32(B(m, 12), offset);
    put_be32(B(m, 16), bytes);
    // The bytes are copied into the message, so the caller's buffer is free for reuse once the
    // builder returns.
    if (bytes > 0) std::memcpy(B(m, 20), data, bytes);
    return finish_master(m);
}

int PktLib::CloseTableEntries(loc_id_t loc, unsigned int fileid, uchar commit, uchar usr1,
                              uchar usr2) {
    trace(
        "int PktLib::CloseTableEntries (loc_id_t, unsigned int, unsigned char, unsigned char, "
        "unsigned char)");
    CloseTableEntries_MSG* m =
        make_csp<CloseTableEntries_MSG>(CSP_CLOSETBL, loc, 6, 8, 0x1B, 13, usr1, usr2);
    // The table number fills offsets 8 to 11 and the commit byte is the last one, at 12, which
    // gives the length of 13.
    put_be32(B(m, 8), fileid);
    *B(m, 12) = commit;
    m->fileid = fileid;
    return finish_master(m);
}

int PktLib::GetFilesize(loc_id_t loc, unsigned int fileid) {
    trace("int PktLib::GetFilesize (loc_id_t, unsigned int)");
    GetFilesize_MSG* m = make_csp<GetFilesize_MSG>(CSP_GETFILESIZE, loc, 1, 8, 0x1D, 12);
    put_be32(B(m, 8), fileid);
    return finish(m);
}

int PktLib::GetSmaErrors(loc_id_t loc, uchar type) {
    trace("int PktLib::GetSmaErrors (loc_id_t, unsigned char)");
    GetSmaErrors_MSG* m = make_csp<GetSmaErrors_MSG>(CSP_GETSMAERRORFILE, loc, 1, 8, 0x28, 9);
    *B(m, 8) = type;
    return finish(m);
}

int PktLib::SetLockValue(loc_id_t loc, uchar lock_value, std::string owner) {
    trace("int PktLib::SetLockValue (loc_id_t, unsigned char, string)");
    // A longer owner name is refused and not cut; the copy below has no check of its own and
    // depends on this one.
    bool fits = owner.size() <= LOCK_OWNER_MAX;
    SetLockValue_MSG* m =
        make_csp<SetLockValue_MSG>(CSP_SETLOCKVALUE, loc, 2, 1, 0x14, fits ? 9 + owner.size() : 9);
    *B(m, 8) = lock_value;
    if (!fits) return finish(m, RC_PARAM_ERROR);
    std::memcpy(B(m, 9), owner.data(), owner.size());
    *B(m, 9 + owner.size()) = 0;
    return finish_master(m);
}

int PktLib::EventNoteSettings(loc_id_t loc, unsigned int note, unsigned int mask) {
    trace("int PktLib::EventNoteSettings (loc_id_t, unsigned int, unsigned int)");
    CSP_MSG* m = make_csp<CSP_MSG>(CSP_SETEVENTNOTE, loc, 2, 1, 0x16, 16);
    // Two full 32-bit words, high byte first, at offsets 8 and 12. VnmSetEvent uses the same
    // layout with opcode 0x46.
    put_be32(B(m, 8), note);
    put_be32(B(m, 12), mask);
    return finish_master(m);
}

int PktLib::VnmSetEvent(loc_id_t loc, unsigned int note, unsigned int mask) {
    trace("int PktLib::VnmSetEvent (loc_id_t, unsigned int, unsigned int)");
    CSP_MSG* m = make_csp<CSP_MSG>(CSP_VNMSETEVENT, loc, 2, 1, 0x46, 16);
    put_be32(B(m, 8), note);
    put_be32(B(m, 12), mask);
    return finish_master(m);
}

int PktLib::ClearNoteEvent(loc_id_t loc, unsigned short seqnum, uchar) {
    trace("int PktLib::ClearNoteEvent (loc_id_t, short unsigned int, unsigned char)");
    CSP_MSG* m = make_csp<CSP_MSG>(CSP_CLEARNOTE, loc, 2, 1, 0x17, 11);
    put_be16(B(m, 8), seqnum);
    // The service processor clears by sequence number; the event byte it
    // expects is always the alert event 8.
    *B(m, 10) = 8;
    return finish_master(m);
}

int PktLib::SetNoteEvent(loc_id_t loc, uchar event, const uchar* param) {
    trace("int PktLib::SetNoteEvent (loc_id_t, unsigned char, unsigned char *)");
    CSP_MSG* m = make_csp<CSP_MSG>(CSP_SETNOTE, loc, 2, 1, 0x18, 129);
    // Tested before anything is read through the pointer. The refused message goes back without
    // the event byte.
    if (param == nullptr) return finish(m, RC_PARAM_ERROR);
    *B(m, 8) = event;
    // The caller must provide 120 readable bytes; no length is passed. With 8 leading bytes and
    // the event byte they make up the length of 129.
    std::memcpy(B(m, 9), param, 120);
    return finish_master(m);
}

int PktLib::SetFrameNumber(loc_id_t loc, unsigned int vp, unsigned short frame) {
    trace("int PktLib::SetFrameNumber (loc_id_t, unsigned int, short unsigned int)");
    SetFrameNumber_MSG* m = make_csp<SetFrameNumber_MSG>(CSP_SETFRAMENUMBER, loc, 2, 9, 2, 10);
    // Addressed by vp, as in BPASetFrame, while the new frame number is the data: two bytes, high
    // byte first, for a length of 10.
    m->hw.vport = vp;
    put_be16(B(m, 8), frame);
    return finish_master(m);
}

int PktLib::SetSmaState(loc_id_t loc, unsigned int mask, const uchar* state) {
    trace("int PktLib::SetSmaState (loc_id_t, unsigned int, unsigned char *)");
    SetSmaState_MSG* m = make_csp<SetSmaState_MSG>(CSP_SETSMASTATE, loc, 2, 7, 5, 20);
    if (state == nullptr) return finish(m, RC_PARAM_ERROR);
    // This mask is written low byte first, unlike the masks of EventNoteSettings and VnmSetEvent:
    // 0x00000001 goes out as 01 00 00 00.
    put_le32(B(m, 8), mask);
    // Exactly eight bytes are read from state, which completes the length of 20.
    std::memcpy(B(m, 12), state, 8);
    return finish_master(m);
}

int PktLib::ResetSma(loc_id_t loc, uchar mask) {
    trace("int PktLib::ResetSma (loc_id_t, unsigned char)");
    ResetSma_MSG* m = make_csp<ResetSma_MSG>(CSP_RESETSMA, loc, 6, 7, 0x16, 17);
    // Selects the adapter in offsets 8 to 15; the mask then takes offset 16, the last byte of the
    // 17.
    adapter_words(B(m, 8), loc);
    *B(m, 16) = mask;
    return finish_master(m);
}

int PktLib::MpFatalDump(loc_id_t loc, const uchar* timestamp) {
    trace("int PktLib::MpFatalDump (loc_id_t, unsigned char *)");
    MpFatalDump_MSG* m = make_csp<MpFatalDump_MSG>(CSP_MPFATALDUMP, loc, 6, 7, 0x21, 25);
    if (timestamp == nullptr) return finish(m, RC_PARAM_ERROR);
    adapter_words(B(m, 8), loc);
    // Reads eight bytes and copies them unchanged, with no byte-order step. A zero byte at 24
    // closes the payload of 25.
    std::memcpy(B(m, 16), timestamp, 8);
    *B(m, 24) = 0;
    return finish_master(m);
}

int PktLib::SendServicePacket(loc_id_t loc, uchar port, unsigned short cnt, const uchar* route,
                              const uchar* data) {
    trace(
        "int PktLib::SendServicePacket (loc_id_t, unsigned char, short unsigned int, unsigned char "
        "*, "
        "unsigned char *)");
    SendServicePacket_MSG* m =
        make_csp<SendServicePacket_MSG>(CSP_SENDSERVICEPACKET, loc, 6, 7, 0x1A, 52);
    // Both buffers are required, as there is no mask that could leave one out; verify treats the
    // same two as optional.
    if (route == nullptr || data == nullptr) return finish(m, RC_PARAM_ERROR);
    adapter_words(B(m, 8), loc);
    *B(m, 16) = port;
    *B(m, 17) = 0;
    // The count is written low byte first, unlike the 16-bit count in verify.
    put_le16(B(m, 18), cnt);
    // Fixed sizes: 8 bytes of route at 20 to 27 and 24 bytes of data at 28 to 51, which ends the
    // payload at 52. A shorter buffer would be read past its end.
    std::memcpy(B(m, 20), route, 8);
    std::memcpy(B(m, 28), data, 24);
    return finish(m);
}

int PktLib::ReceiveServicePacket(loc_id_t loc) {
    trace("int PktLib::ReceiveServicePacket (loc_id_t)");
    ReceiveServicePacket_MSG* m =
        make_csp<ReceiveServicePacket_MSG>(CSP_RECEIVESERVICEPACKET, loc, 1, 7, 0x1A, 16);
    adapter_words(B(m, 8), loc);
    return finish(m);
}

// Builds the request for a single register. Both single-register forms of AccessSCOMRegister end
// here after bringing data and mask into 8-byte arrays. The length is 44 for every op, whether or
// not data and mask are filled in.
int PktLib::scom_single(loc_id_t loc, uchar op, unsigned int addr, const uint8_t data[8],
                        const uint8_t mask[8], uchar usr1, uchar usr2) {
    SCOMRegister_MSG* m =
        make_csp<SCOMRegister_MSG>(CSP_ACCESSSCOMREG, loc, 1, 1, 0x28, 44, usr1, usr2);
    uint8_t* b = B(m, 8);
    // The first two bytes are the record count, one here, in the place where the list form writes
    // its count with put_be16. The record starts at offset 12, also as in the list form.
    b[0] = 0;
    b[1] = 1;
    b[2] = 0;
    b[3] = 0;
    b[4] = 1;  // offset 12
    b[5] = op;
    b[6] = 0;
    b[7] = 1;
    // The low byte of the device number is enough for this field, whereas adapter_words writes all
    // 32 bits.
    b[11] = static_cast<uint8_t>(ChipToDev(loc.chip));     // offset 19
    put_be32(b + 12, addr);                                // offset 20
    // Op 1 sends data, op 2 sends data and mask, and other values leave both areas as constructed.
    if (op == 1 || op == 2) std::memcpy(b + 20, data, 8);  // offset 28
    if (op == 2) std::memcpy(b + 28, mask, 8);             // offset 36
    // Op 0 takes the ordinary way onto the pending list; any other op goes through finish_master,
    // as the set and write requests do.
    return op == 0 ? finish(m) : finish_master(m);
}

int PktLib::AccessSCOMRegister(loc_id_t loc, uchar op, unsigned int addr, unsigned long long data,
                               unsigned long long mask, uchar usr1, uchar usr2) {
    trace(
        "int PktLib::AccessSCOMRegister (loc_id_t, unsigned char, unsigned int, long long unsigned "
        "int, "
        "long long unsigned int, unsigned char, unsigned char)");
    uint8_t d[8], k[8];
    // Turned into bytes with the high byte first, so the result does not depend on the host's byte
    // order. Both are converted for any op; scom_single decides what is sent.
    put_be64(d, data);
    put_be64(k, mask);
    return scom_single(loc, op, addr, d, k, usr1, usr2);
}

int PktLib::AccessSCOMRegister(loc_id_t loc, uchar op, unsigned int addr, const uchar* data,
                               const uchar* mask, uchar usr1, uchar usr2) {
    trace(
        "int PktLib::AccessSCOMRegister (loc_id_t, unsigned char, unsigned int, unsigned char *, "
        "unsigned char *, unsigned char, unsigned char)");
    uint8_t d[8] = {}, k[8] = {};
    // What must be present depends on the op: with op 0 both pointers may be null, with op 1 data
    // is needed, and with op 2 data and mask.
    bool need_data = op == 1 || op == 2, need_mask = op == 2;
    if ((need_data && data == nullptr) || (need_mask && mask == nullptr)) {
        SCOMRegister_MSG* m =
            make_csp<SCOMRegister_MSG>(CSP_ACCESSSCOMREG, loc, 1, 1, 0x28, 44, usr1, usr2);
        return finish(m, RC_PARAM_ERROR);
    }
    // The bytes are taken as they stand, so the caller must already have them in packet order.
    // Unused arrays stay zero, which gives scom_single valid arrays in every case.
    if (need_data) std::memcpy(d, data, 8);
    if (need_mask) std::memcpy(k, mask, 8);
    return scom_single(loc, op, addr, d, k, usr1, usr2);
}

int PktLib::AccessSCOMRegister(loc_id_t loc, std::vector<MP_Regs_Cmd_t> scomrecs, uchar usr1,
                               uchar usr2) {
    trace(
        "int PktLib::AccessSCOMRegister (loc_id_t, vector<MP_Regs_Cmd_t, allocator<MP_Regs_Cmd_t> "
        ">, "
        "unsigned char, unsigned char)");
    // Reported by -1 with no message made, so nothing comes back on the task's queue. Callers have
    // to test the result here, unlike with most refusals in this file.
    if (scomrecs.size() > SCOM_LIST_MAX) return -1;
    size_t n = scomrecs.size();
    SCOMRegister_MSG* m = make_csp<SCOMRegister_MSG>(CSP_ACCESSSCOMREG, loc, 1, 1, 0x28,
                                                     MP_REGS_CMD_BYTES * n + 12, usr1, usr2);
    put_be16(B(m, 8), static_cast<uint16_t>(n));
    // Records are packed without gaps: record i starts at offset 12 + i * MP_REGS_CMD_BYTES.
    for (size_t i = 0; i < n; ++i) scomrecs[i].encode(B(m, 12) + MP_REGS_CMD_BYTES * i);
    m->scomlist = scomrecs;
    // The list goes through finish_master as a whole; the ops of its records are not looked at, so
    // a list of reads does too.
    return finish_master(m);
}

int PktLib::verify(bool data_form, loc_id_t loc, uchar test, unsigned short cnt, uchar mask,
                   uchar port, const uchar* route, const uchar* data) {
    // The mask tells which optional fields are in use: 0x08 the count, 0x04 the port, 0x02 the
    // route and 0x01 the data. A pointer may be null when its bit is clear. Mask 0x0A, for
    // example, needs a route, sends the count, and ignores port and data.
    bool ok = (!(mask & 0x02) || route != nullptr) && (!(mask & 0x01) || data != nullptr);
    MSG* msg;
    uint8_t* b;  // payload offset 8
    // The two message types differ, so each branch leaves a base pointer for finish and a pointer
    // to offset 8 for the code below. Both layouts share the adapter words but nothing behind
    // them.
    if (data_form) {
        auto* m = make_csp<VerifyLinkData_MSG>(CSP_VERIFYLINKDATA, loc, 6, 7, 0x53, 64);
        msg = m;
        b = B(m, 8);
    } else {
        auto* m = make_csp<VerifyLink_MSG>(CSP_VERIFYLINK, loc, 2, 7, 0x25, 56);
        msg = m;
        b = B(m, 8);
    }
    if (!ok) return finish(msg, RC_PARAM_ERROR);
    adapter_words(b, loc);
    if (data_form) {
        // This layout gives test, count, mask and port a 32-bit word each, which puts the route at
        // offset 32 and the data at 40 to 63, the end of the 64 bytes.
        put_be32(b + 8, test);                           // 16
        if (mask & 0x08) put_be32(b + 12, cnt);          // 20
        put_be32(b + 16, mask);                          // 24
        if (mask & 0x04) put_be32(b + 20, port);         // 28
        if (mask & 0x02) std::memcpy(b + 24, route, 8);  // 32
        if (mask & 0x01) std::memcpy(b + 32, data, 24);  // 40
    } else {
        // The compact layout uses single bytes and a 16-bit count, so the route starts at 24 and
        // the data ends at 55, for a length of 56. Fields whose mask bit is clear are not written,
        // but their places stay reserved.
        b[8] = test;                                     // 16
        if (mask & 0x08) put_be16(b + 12, cnt);          // 20
        b[14] = mask;                                    // 22
        if (mask & 0x04) b[15] = port;                   // 23
        if (mask & 0x02) std::memcpy(b + 16, route, 8);  // 24
        if (mask & 0x01) std::memcpy(b + 24, data, 24);  // 32
    }
    return finish(msg);
}

int PktLib::VerifyLink(loc_id_t loc, uchar test, unsigned short cnt, uchar mask, uchar port,
                       const uchar* route, const uchar* data) {
    trace(
        "int PktLib::VerifyLink (loc_id_t, unsigned char, short unsigned int, unsigned char, "
        "unsigned char, "
        "unsigned char *, unsigned char *)");
    // The flag picks the compact layout and command 2; VerifyLinkData passes true for the wide
    // layout and command 6. The mask rules are the same for both.
    return verify(false, loc, test, cnt, mask, port, route, data);
}

int PktLib::VerifyLinkData(loc_id_t loc, uchar test, unsigned short cnt, uchar mask, uchar port,
                           const uchar* route, const uchar* data) {
    trace(
        "int PktLib::VerifyLinkData (loc_id_t, unsigned char, short unsigned int, unsigned char, "
        "unsigned char, "
        "unsigned char *, unsigned char *)");
    return verify(true, loc, test, cnt, mask, port, route, data);
}
