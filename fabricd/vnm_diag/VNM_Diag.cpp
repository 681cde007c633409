// The diagnostics' main loop: test requests from the external request
// server, their events and answers, and the reply wait every test shares.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diags.h"
#include "fabricmap/devicedb.h"
#include "init_trace.h"
#include "quill/eventlog.h"
#include "qv/timescale.h"
#include "vnm/vnm_glob.h"
#include "vnm/xferlib.h"

namespace {
constexpr DiagSrc SRC{"vnm_diag/VNM_Diag", "1.24"};
// Beyond the request's lifetime, the transfer layer's own time-out reply
// needs a moment to arrive.
constexpr double kReplyMargin = 30.0;

// Location and port of the latest test request, for the loop's traces.
loc_id_t lastLoc{};
int lastPort = 0;

#define MTRACE(...) \
    diagTrace(SRC, "VNM_Diag::main()", lastLoc, lastPort & 0xFF, __LINE__, __VA_ARGS__)

const char* asctimeNow() {
    static std::string text;
    text = calendarText(::time(nullptr));
    return text.c_str();
}

}  // namespace

std::string calendarText(time_t t) {
    char buf[64];
    struct tm lt;
    localtime_r(&t, &lt);
    asctime_r(&lt, buf);
    return buf;
}

Traceit diagTr;
PktLib diagpkt(DIAGS_MSGQ);
Diags* newDiags = nullptr;
timeval now;

void diagTrace(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port, unsigned line,
               const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ::gettimeofday(&now, nullptr);
    diagTr.Trace(STATUS_REPORT, 1, entity, loc, static_cast<unsigned char>(port), "VNM_Diag",
                 src.file, src.version, line, _host_n, 0, now, 0, 0, nullptr, "%s", text);
}

// ------------------------------------------------------------------ tables

int riserSlot(unsigned chip, int port) {
    static const int slot[8][2] = {{10, 9},  {6, 5}, {14, 13}, {2, 1},
                                   {16, 15}, {4, 3}, {12, 11}, {8, 7}};
    if (chip > 7 || port < 0 || port > 3) return -1;
    return slot[chip][port / 2];
}

int riserPort(unsigned chip, int port) {
    if (chip > 7 || port < 0 || port > 3) return -1;
    return port % 2 == 0 ? 1 : 2;
}

bool farEndPresent(const loc_id_t& l) {
    uint32_t w = l.to_u32();
    if (w == 0) return false;
    if (l.type == SMA && (w & 0xF0FFFFFFu) == 0) return false;
    return true;
}

FRU_loc_id_t endFru(const loc_id_t& l) {
    FRU_loc_id_t f;
    f.frame = l.frame;
    f.cage = l.uid;
    f.plane = l.plane;
    f.network = l.network;
    if (l.type == SMA) {
        f.type = FRU_loc_id_t::ADAPTER;
        f.cage_type = FRU_loc_id_t::CEC;
        unsigned ch = l.chip;
        f.card = (ch == 0 || ch == 1 || ch == 4 || ch == 5) ? 1 : 2;
    } else {
        f.type = FRU_loc_id_t::RISER;
        f.cage_type = FRU_loc_id_t::SWITCH_CG;
    }
    return f;
}

void traceVerifyAnswer(const DiagSrc& src, const char* E, const loc_id_t& loc, int port,
                       const uint8_t* b) {
    diagTrace(src, E, loc, port, __LINE__,
              "%s: CSP Returned values: Select Mode 0x%02x, Chip Id 0x%02x%02x%02x%02x, Test type "
              "0x%02x%02x%02x%02x",
              E, b[0], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
    diagTrace(src, E, loc, port, __LINE__,
              "%s: Loop Override 0x%02x%02x%02x%02x, Override Bit Mask 0x%02x%02x%02x%02x, "
              "Override Port 0x%02x%02x%02x%02x",
              E, b[12], b[13], b[14], b[15], b[16], b[17], b[18], b[19], b[20], b[21], b[22],
              b[23]);
    diagTrace(src, E, loc, port, __LINE__,
              "%s: Override Route 0x%02x%02x%02x%02x %02x%02x%02x%02x, Times Executed "
              "0x%02x%02x%02x%02x",
              E, b[24], b[25], b[26], b[27], b[28], b[29], b[30], b[31], b[56], b[57], b[58],
              b[59]);
    diagTrace(src, E, loc, port, __LINE__, "%s: Return Code 0x%02x%02x%02x%02x", E, b[84], b[85],
              b[86], b[87]);
}

bool isSwitchEnd(const loc_id_t& l) { return l.type == NSB || l.type == ISB; }

const char* DiagMsgStr(unsigned char type) {
    switch (type) {
        case 64:
            return "DCA_RISERINVENTORY - Query Riser Type response ";
        case 65:
            return "DCA_SWJTAGREAD - Switch JTAG Read";
        case 66:
            return "DCA_SWJTAGWRITE - Switch JTAG Write";
        case 67:
            return "DCA_SWJTAGMULTI - Switch JTAG Multi";
        case 72:
            return "DCA_STATUS - DCA Status";
        case 132:
            return "AD_RISERUNPLUG - Riser Card has been unplugged.";
        case 133:
            return "AD_SWITCHLINKUP - Switch Link up";
        case 134:
            return "AD_POWERONSEQUENCECOMPLETE - Power on sequence complete";
        case 135:
            return "AD_MASTERDCAACTIVATED - Master DCA activated.";
        case 162:
            return "VN_NEWSSP - New SSP Detected";
        case 167:
            return "VN_CHANGETOSNM - VNM changing to SNM";
        case 168:
            return "VN_VNMEXIT - VNM is exiting";
        case 176:
            return "VN_MSSLISTCHANGE - MSS List has changed.";
        case 179:
            return "VN_WRAPTEST_START - Wrap Test is starting";
        case 180:
        case 232:
            return "VN_LINKVERI_START - Link Verify Test is starting";
        case 181:
        case 233:
            return "VN_LINECONT_START - Line Continuity Test is starting";
        case 234:
            return "EXT_TOOL_TEST - Wrap Tool Assembly Test is starting";
        case 235:
            return "EXT_CABLE_TEST - Cable Wrap Test is starting";
        case 236:
            return "EXT_ADAPTER_TEST - Adapter Wrap Test is starting";
        case 237:
            return "EXT_RISER_TEST - Wrap Riser Test is starting";
        case 238:
            return "EXT_START_WRAP - User has initiated the wrap test";
        case 239:
            return "EXT_CANCEL_WRAP - User has cancelled the wrap test";
        default:
            return "Unknown message type";
    }
}

void primeLC(PktLib& p) {
    auto* m = new LineContTest_MSG;
    m->hw.msgtype = EXT_LINE_TEST;
    m->location_id.uid = 1;
    m->location_id.chip = 7;
    m->port = 4;
    p.ReQueueMsg(DIAGS_MSGQ, m);
}

void primeLV(PktLib& p) {
    auto* m = new LinkVerTest_MSG;
    m->hw.msgtype = EXT_LINK_TEST;
    m->location_id.uid = 1;
    m->location_id.chip = 7;
    m->port = 4;
    p.ReQueueMsg(DIAGS_MSGQ, m);
}

// ------------------------------------------------------------------ the reply wait

double Diags::replyWaitSeconds() { return double(XferLib::xfer_timeout()) + kReplyMargin; }

uint16_t Diags::tagLast(PktLib& p) {
    if (++tag == 0) ++tag;
    MSG* m = p.pending().empty() ? nullptr : p.pending().back();
    if (m != nullptr) {
        m->hw.user1 = static_cast<uint8_t>(tag >> 8);
        m->hw.user2 = static_cast<uint8_t>(tag);
    }
    return tag;
}

int Diags::awaitReply(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port,
                      uint8_t type, uint16_t want, MSG*& reply, bool& refused) {
    reply = nullptr;
    refused = false;
    timeval end;
    ::gettimeofday(&end, nullptr);
    auto limit = qv::scaled_seconds(replyWaitSeconds());
    long long endus = end.tv_sec * 1000000LL + end.tv_usec + limit.count();
    for (;;) {
        timeval t;
        ::gettimeofday(&t, nullptr);
        long long left = endus - (t.tv_sec * 1000000LL + t.tv_usec);
        if (left <= 0) {
            diagTrace(src, entity, loc, port, __LINE__,
                      "%s: No reply (type %d, tag %u) within the time limit", entity, int(type),
                      unsigned(want));
            return diag_rc::UNEXPECTED;
        }
        // Relative limit: the queue wait takes a duration.
        timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        MSG* m = nullptr;
        if (diagpkt.GetReply(m, &tv) != 0 || m == nullptr) continue;
        if (m->hw.msgtype == VN_VNMEXIT) {
            // The loop ends the thread on it once the test has cleaned up.
            exit_seen = true;
            diagTrace(src, entity, loc, port, __LINE__, "%s: VNM daemon is exiting!", entity);
            diagpkt.ReQueueMsg(DIAGS_MSGQ, m);
            return diag_rc::UNEXPECTED;
        }
        uint16_t got = static_cast<uint16_t>(m->hw.user1 << 8 | m->hw.user2);
        if (m->hw.msgtype != type || got != want || !VNM_Glob::isMyIp(m->hw.ip)) {
            diagTrace(src, entity, loc, port, __LINE__,
                      "%s: Skipped a reply (%d, tag %u) originated from Pym %d.", entity,
                      int(m->hw.msgtype), unsigned(got), int(m->hw.ip));
            delete m;
            continue;
        }
        if (m->GetRet() != 0) {
            refused = m->GetRet() == RC_PARAM_ERROR || m->GetRet() == RC_NOT_SNM;
            diagTrace(src, entity, loc, port, __LINE__, "%s: Reply return code = %d", entity,
                      m->GetRet());
            reply = m;
            return diag_rc::UNEXPECTED;
        }
        reply = m;
        return 0;
    }
}

namespace {

void registerDump(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port,
                  const SwJtag_MSG* r) {
    diagTrace(src, entity, loc, port, __LINE__, "%s: Checking Read results:", entity);
    for (unsigned c = 0; c < 8; ++c)
        for (const auto& e : r->regvals[c])
            diagTrace(src, entity, loc, port, __LINE__, "\tChip %d Addr 0x%03x = 0x%08x", int(c),
                      e.addr, e.value);
}

}  // namespace

int Diags::jtagRead(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                    const std::vector<unsigned int>& addrs, std::vector<frs_register_t>& vals) {
    vals.clear();
    if (exit_seen || loc.chip > 7) return diag_rc::UNEXPECTED;
    if (diagpkt.SwJtagRead(loc, static_cast<uchar>(1u << loc.chip), addrs, 0, 0) != 0) {
        diagTrace(src, entity, loc, port, __LINE__, "%s: JTag Read operation failed, rc = %d",
                  entity, diag_rc::READ_REFUSED);
        return diag_rc::READ_REFUSED;
    }
    uint16_t t = tagLast(diagpkt);
    diagpkt.QueueRequests(0);
    MSG* m = nullptr;
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, DCA_SWJTAGREAD, t, m, refused);
    auto* r = dynamic_cast<SwJtagRead_MSG*>(m);
    if (rc == 0 && r != nullptr) {
        registerDump(src, entity, loc, port, r);
        vals = r->regvals[loc.chip];
        // A list that does not answer every address asked is no answer.
        bool whole = vals.size() >= addrs.size();
        for (size_t i = 0; whole && i < addrs.size(); ++i) whole = vals[i].addr == addrs[i];
        if (!whole) {
            diagTrace(src, entity, loc, port, __LINE__, "%s: The reply holds %d of %d registers",
                      entity, int(vals.size()), int(addrs.size()));
            vals.clear();
            rc = diag_rc::UNEXPECTED;
        }
    } else if (rc == 0) {
        rc = diag_rc::UNEXPECTED;
    }
    delete m;
    if (refused) return diag_rc::READ_REFUSED;
    return rc;
}

int Diags::jtagWrite(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                     const std::vector<frs_register_t>& regs) {
    if (exit_seen || loc.chip > 7) return diag_rc::UNEXPECTED;
    if (diagpkt.SwJtagWrite(loc, static_cast<uchar>(1u << loc.chip), regs, 0, 0) != 0)
        return diag_rc::WRITE_REFUSED;
    uint16_t t = tagLast(diagpkt);
    diagpkt.QueueRequests(0);
    MSG* m = nullptr;
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, DCA_SWJTAGWRITE, t, m, refused);
    delete m;
    if (refused) return diag_rc::WRITE_REFUSED;
    return rc;
}

int Diags::verifyLinkData(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                          uint8_t mask, const uint8_t route[8], MSG*& reply) {
    reply = nullptr;
    if (exit_seen) return diag_rc::UNEXPECTED;
    static const uint8_t data[24] = {};
    if (diagpkt.VerifyLinkData(loc, 2, 3, mask, static_cast<uchar>(port), route, data) != 0)
        return diag_rc::READ_REFUSED;
    uint16_t t = tagLast(diagpkt);
    diagpkt.QueueRequests(0);
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, CSP_VERIFYLINKDATA, t, reply, refused);
    if (refused) {
        delete reply;
        reply = nullptr;
        return diag_rc::READ_REFUSED;
    }
    if (reply == nullptr) return rc;
    // Lost on the way (no answer from the service processor at all).
    if (reply->GetRet() == RC_TIMEOUT || reply->GetRet() == RC_NO_VPORT ||
        reply->GetRet() == RC_HS_ERROR || reply->GetRet() == RC_ABORTED ||
        reply->GetRet() == RC_DECODE_ERROR) {
        delete reply;
        reply = nullptr;
        return diag_rc::UNEXPECTED;
    }
    return 0;
}

int Diags::ledControl(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                      uint8_t state) {
    if (exit_seen) return diag_rc::UNEXPECTED;
    if (diagpkt.LEDControl(loc, state) != 0) return -1;
    uint16_t t = tagLast(diagpkt);
    diagpkt.QueueRequests(0);
    MSG* m = nullptr;
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, BPA_LEDCONTROL, t, m, refused);
    if (rc == 0)
        diagTrace(src, entity, loc, port, __LINE__, "Handling response to LED Control cage %d.\n",
                  int(m->hw.cageid));
    delete m;
    if (refused) return -1;
    return rc;
}

void Diags::logEntry(unsigned short subclass, uint64_t refcode, const char* name,
                     const unsigned char* text, unsigned int textLen, const unsigned char* ext,
                     unsigned int extLen) {
    try {
        SNMicrocodeLog entry(2, subclass, 0x100, refcode, name, text, textLen, 1,
                             static_cast<int>(extLen), 0xDF, static_cast<const void*>(ext));
    } catch (int) {
        // A failed entry changes nothing of the test.
    }
}

unsigned int Diags::extBlock(loc_id_t& loc, int port, unsigned char (&buf)[EXT_BUFFER_SIZE]) {
    std::memset(buf, 0, sizeof buf);
    // Only a switch chip has these registers.
    if (!isSwitchEnd(loc) || getExtSoftwareData(loc, port, buf) != 0) return 0;
    return EXT_DATA_SIZE;
}

int Diags::restoreLink(loc_id_t& loc, int port, status_t was) {
    DeviceDB db;
    if (db.getStatus(loc, static_cast<unsigned>(port)) != DIAGNOSTIC) return 0;
    return db.setStatus(loc, static_cast<unsigned>(port), was);
}

int Diags::restoreChip(loc_id_t& loc, status_t was) {
    DeviceDB db;
    if (db.getStatus(loc) != DIAGNOSTIC) return 0;
    return db.setStatus(loc, was);
}

uint8_t Diags::heldPorts(const loc_id_t& loc) const {
    auto it = held.find(chipKey(loc));
    return it == held.end() ? 0 : it->second;
}

bool Diags::wrapSaved(const loc_id_t& loc, int port, SavedWrap& out) const {
    auto it = wrapStatus.find(uint64_t(chipKey(loc)) << 8 | unsigned(port & 0xFF));
    if (it == wrapStatus.end()) return false;
    out = it->second;
    return true;
}

// ------------------------------------------------------------------ the main loop

namespace {

struct Fields {
    int network, plane, type, frame, uid, chip;
    explicit Fields(const loc_id_t& l)
        : network(int(l.network)),
          plane(int(l.plane)),
          type(int(l.type)),
          frame(int(l.frame)),
          uid(int(l.uid)),
          chip(int(l.chip)) {}
};

const char* testName(unsigned short event) {
    switch (event) {
        case 4111:
        case 4112:
            return "Link Verify";
        case 4113:
        case 4114:
            return "Line Continuity";
        case 4117:
        case 4118:
            return "Adapter Wrap";
        default:
            return "Wrap";
    }
}

void logEvent(unsigned short event, const char* source, const loc_id_t& loc, int port,
              const int* rc) {
    int32_t v[7] = {int32_t(loc.network),   int32_t(loc.plane), int32_t(loc.frame),
                    int32_t(loc.uid),       int32_t(loc.chip),  int32_t(port),
                    rc != nullptr ? *rc : 0};
    try {
        if (rc == nullptr)
            SNSystemEventLog e(event, source, 6, 3, 4, &v[0], 3, 4, &v[1], 3, 4, &v[2], 3, 4, &v[3],
                               3, 4, &v[4], 3, 4, &v[5]);
        else
            SNSystemEventLog e(event, source, 7, 3, 4, &v[0], 3, 4, &v[1], 3, 4, &v[2], 3, 4, &v[3],
                               3, 4, &v[4], 3, 4, &v[5], 3, 4, &v[6]);
    } catch (int code) {
        if (rc == nullptr)
            MTRACE(
                "VNM_Diag: Event %d (%s test starting) could not be logged, rc = %d: network %d, "
                "plane %d, frame %d, uid %d, chip %d, port %d",
                int(event), testName(event), code, v[0], v[1], v[2], v[3], v[4], v[5]);
        else
            MTRACE(
                "VNM_Diag: Event %d (%s test ended) could not be logged, rc = %d: network %d, "
                "plane %d, frame %d, uid %d, chip %d, port %d, test rc %d",
                int(event), testName(event), code, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    }
}

// The far end the database records, else the one it expects.
void farEnd(loc_id_t& near, unsigned port, loc_id_t& far, unsigned& farPort) {
    DeviceDB db;
    far = loc_id_t{};
    farPort = 0;
    loc_id_t l{};
    unsigned p = 0;
    if (db.getNeighbor(near, port, l, p) == 0 && farEndPresent(l)) {
        far = l;
        farPort = p;
        return;
    }
    l = loc_id_t{};
    p = 0;
    if (db.getExpNeighbor(near, port, l, p) == 0 && farEndPresent(l)) {
        far = l;
        farPort = p;
    }
}

void answer(MSG* m, int rc) {
    m->returncode = rc;
    diagpkt.ReQueueMsg(EXT_MSGQ, m);
}

}  // namespace

int VNM_Diag::main() {
    if (newDiags == nullptr) newDiags = new Diags;
    MTRACE("VNM_Diag: Main() entered.");
    MTRACE("VNM_Diag: Waiting for Asynch. message.");
    MSG* m = nullptr;
    if (diagpkt.GetAsync(m, nullptr) != 0 || m == nullptr) return -1;
    for (;;) {
        uint8_t type = m->hw.msgtype;
        MTRACE("VNM_Diag: %s.", DiagMsgStr(type));
        auto* t = dynamic_cast<TestStart_MSG*>(m);
        if (type >= EXT_LINK_TEST && type <= EXT_CANCEL_WRAP && t != nullptr) {
            loc_id_t loc = t->location_id;
            int port = int(t->port);
            lastLoc = loc;
            lastPort = port;
            Fields f(loc);
            int rs = riserSlot(loc.chip, port), rp = riserPort(loc.chip, port);
            // A backup manager runs no test: answered at once.
            const bool master = VNM_Glob::isaSNM();
            int rc = diag_rc::NOT_MASTER;
            bool answered = false;
            switch (type) {
                case EXT_LINK_TEST: {
                    MTRACE("Starting Link Verify Test of a link");
                    logEvent(4111, "LinkVerStart", loc, port, nullptr);
                    loc_id_t far;
                    unsigned fp;
                    farEnd(loc, unsigned(port), far, fp);
                    if (!farEndPresent(far)) {
                        MTRACE(
                            "%s The device dataBase does not have a neighbor location identifier",
                            asctimeNow());
                        MTRACE(
                            "for the link from network %d, plane %d, type %d, frame %d, uid %d, "
                            "chip %d, port %d",
                            f.network, f.plane, f.type, f.frame, f.uid, f.chip, port);
                    }
                    MTRACE(
                        "%s Starting Link Verify Test, for the link from network %d plane %d type "
                        "%d frame %d uid %d chip %d port %d",
                        asctimeNow(), f.network, f.plane, f.type, f.frame, f.uid, f.chip, port);
                    if (farEndPresent(far)) {
                        Fields g(far);
                        MTRACE("to network %d plane %d type %d frame %d uid %d chip %d port %d",
                               g.network, g.plane, g.type, g.frame, g.uid, g.chip, int(fp));
                    }
                    if (master) rc = newDiags->linkVerifyTest(loc, port, far, int(fp));
                    logEvent(4112, "LinkVerifEnd", loc, port, &rc);
                    MTRACE("Link Verify Test return code value is %d", rc);
                    break;
                }
                case EXT_LINE_TEST: {
                    MTRACE("Starting Line Continuity Test of a link");
                    logEvent(4113, "LineConStart", loc, port, nullptr);
                    loc_id_t far;
                    unsigned fp;
                    farEnd(loc, unsigned(port), far, fp);
                    if (!farEndPresent(far)) {
                        MTRACE(
                            "%s Unable to start Line Continuity Test, the device dataBase did not "
                            "have a neighbor location identifier",
                            asctimeNow());
                        MTRACE(
                            "for the link from network %d, plane %d, type %d, frame %d, uid %d, "
                            "chip %d, port %d",
                            f.network, f.plane, f.type, f.frame, f.uid, f.chip, port);
                        answer(m, master ? diag_rc::DATABASE : diag_rc::NOT_MASTER);
                        answered = true;
                        break;
                    }
                    Fields g(far);
                    MTRACE("Starting Line Continuity Test, for the link");
                    MTRACE("from network %d, plane %d, type %d, frame %d, uid %d, chip %d, port %d",
                           f.network, f.plane, f.type, f.frame, f.uid, f.chip, port);
                    MTRACE("to network %d, plane %d, type %d, frame %d, uid %d, chip %d, port %d",
                           g.network, g.plane, g.type, g.frame, g.uid, g.chip, int(fp));
                    if (master) rc = newDiags->lineContinTest(loc, port, far, int(fp));
                    logEvent(4114, "LineContEnd", loc, port, &rc);
                    MTRACE("Line Continuity Test return code value is %d", rc);
                    break;
                }
                case EXT_TOOL_TEST:
                case EXT_CABLE_TEST:
                case EXT_RISER_TEST: {
                    logEvent(4115, "WrapTstStart", loc, port, nullptr);
                    const char* kind = type == EXT_TOOL_TEST    ? "Tool"
                                       : type == EXT_CABLE_TEST ? "Cable"
                                                                : "Riser";
                    MTRACE(
                        "%s Starting %s Wrap Test, for the link on network %d, plane %d, type %d, "
                        "frame %d, uid %d, chip %d, port %d (riser slot %d, port %d)",
                        asctimeNow(), kind, f.network, f.plane, f.type, f.frame, f.uid, f.chip,
                        port, rs, rp);
                    if (master) rc = newDiags->wrapTest(loc, port);
                    logEvent(4116, "WrapTestEnd", loc, port, &rc);
                    MTRACE("Wrap Test return code value is %d", rc);
                    break;
                }
                case EXT_ADAPTER_TEST:
                    logEvent(4117, "WrapTstStart", loc, port, nullptr);
                    MTRACE(
                        "%s Starting Adapter Wrap Test, for the link on network %d, plane %d, "
                        "type %d, frame %d, uid %d, adapter %d, port %d",
                        asctimeNow(), f.network, f.plane, f.type, f.frame, f.uid, f.chip, port);
                    if (master) rc = newDiags->wrapTestFromAdapter(loc, port);
                    logEvent(4118, "WrapTestEnd", loc, port, &rc);
                    break;
                case EXT_START_WRAP:
                    logEvent(4115, "WrapTstStart", loc, port, nullptr);
                    MTRACE(
                        "%s Starting a Wrap Test, for the link on network %d, plane %d, type %d, "
                        "frame %d, uid %d, chip %d, port %d (riser slot %d, port %d)",
                        asctimeNow(), f.network, f.plane, f.type, f.frame, f.uid, f.chip, port, rs,
                        rp);
                    if (master) rc = newDiags->wrapTestInitPhase(loc, port);
                    logEvent(4116, "WrapTestEnd", loc, port, &rc);
                    break;
                case EXT_CANCEL_WRAP:
                    MTRACE(
                        "%s User ended the Wrap Test, for the link on network %d, plane %d, type "
                        "%d, frame %d, uid %d, chip %d, port %d (riser slot %d, port %d)",
                        asctimeNow(), f.network, f.plane, f.type, f.frame, f.uid, f.chip, port, rs,
                        rp);
                    if (master) rc = newDiags->wrapTestCleanupPhase(loc, port);
                    logEvent(4116, "WrapTestEnd", loc, port, &rc);
                    break;
                default:
                    break;
            }
            if (!answered) answer(m, rc);
        } else if (type == VN_VNMEXIT) {
            MTRACE("VNM_Diag: Exiting");
            delete m;
            try {
                SNSystemEventLog e(4119, "DiagThdExit");
            } catch (int code) {
                MTRACE(
                    "VNM_Diag: Event 4119 (diagnostics thread exit) could not be logged, rc = %d",
                    code);
            }
            return 0;
        } else if (type == AD_RISERUNPLUG) {
            MTRACE("VNM_Diag: A Riser Card has been unplugged");
            delete m;
        } else if ((type >= 64 && type <= 67) || type == 72 || (type >= 133 && type <= 135) ||
                   type == 162 || type == 167 || type == 176) {
            MTRACE("VNM_Diag: Request type %s received", DiagMsgStr(type));
            delete m;
        } else {
            MTRACE("VNM_Diag: Unrecognized request type %d", int(type));
            delete m;
        }
        m = nullptr;
        if (diagpkt.GetMsg(m, nullptr) != 0 || m == nullptr) return -1;
    }
}
