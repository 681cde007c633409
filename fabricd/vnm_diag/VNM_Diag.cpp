// The diagnostics' main loop: test requests from the external request
// server, their events and answers, and the reply wait every test shares.
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diag_texts.h"
#include "diags.h"
#include "fabricmap/devicedb.h"
#include "init_trace.h"
#include "quill/eventlog.h"
#include "qv/timescale.h"
#include "vnm/vnm_glob.h"
#include "vnm/xferlib.h"

namespace {
constexpr DiagSrc SRC{diagloop_text::SOURCE_FILE, diagloop_text::SOURCE_VERSION};
// Beyond the request's lifetime, the transfer layer's own time-out reply
// needs a moment to arrive.
constexpr double kReplyMargin = 30.0;

// Location and port of the latest test request, for the loop's traces.
loc_id_t lastLoc{};
int lastPort = 0;

// Traces under the location and port of the latest test request, which main stores before it
// starts the test. Until the first request both are zero.
#define MTRACE(...) \
    diagTrace(SRC, diagloop_text::FN_VNM_DIAG_MAIN, lastLoc, lastPort & 0xFF, __LINE__, __VA_ARGS__)

const char* asctimeNow() {
    // The static string keeps the text alive after the return. The pointer is good until the next
    // call, which overwrites it.
    static std::string text;
    text = calendarText(::time(nullptr));
    return text.c_str();
}

}  // namespace

// asctime_r needs at least 26 bytes and ends its text with a newline, so the returned string
// carries that newline as well.
std::string calendarText(time_t t) {
    char buf[64];
    struct tm lt;
    localtime_r(&t, &lt);
    asctime_r(&lt, buf);
    return buf;
}

Traceit diagTr;
PktLib diagpkt(DIAGS_MSGQ);
// Created by the first run of VNM_Diag::main and kept from then on, so what the tests remember
// between requests, such as saved wrap states, stays available.
Diags* newDiags = nullptr;
timeval now;

void diagTrace(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port, unsigned line,
               const char* fmt, ...) {
    // Longer texts are cut to 255 characters. The text is formatted here and handed on as an
    // argument of "%s", so a percent sign inside it is not read as a format again.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ::gettimeofday(&now, nullptr);
    diagTr.Trace(STATUS_REPORT, 1, entity, loc, static_cast<unsigned char>(port),
                 diag_text::FN_VNM_DIAG, src.file, src.version, line, _host_n, 0, now, 0, 0,
                 nullptr, "%s", text);
}

// ------------------------------------------------------------------ tables

int riserSlot(unsigned chip, int port) {
    // The row is the chip and the column is the pair of ports: 0 and 1 share the first slot, 2 and
    // 3 the second. Chip 2 port 3 takes column 3 / 2 = 1 and gives slot 13. Slots 1 to 16 each
    // appear once.
    static const int slot[8][2] = {{10, 9},  {6, 5}, {14, 13}, {2, 1},
                                   {16, 15}, {4, 3}, {12, 11}, {8, 7}};
    if (chip > 7 || port < 0 || port > 3) return -1;
    return slot[chip][port / 2];
}

// Tells apart the two ports that share a slot: chip 0 port 0 is slot 10 port 1, and chip 0 port 1
// is slot 10 port 2. The range check matches riserSlot, so both give -1 for the same input.
int riserPort(unsigned chip, int port) {
    if (chip > 7 || port < 0 || port > 3) return -1;
    return port % 2 == 0 ? 1 : 2;
}

// An all-zero location means no far end. For an SMA, bits 24 to 27 are ignored, so a word with
// nothing set outside them counts as absent too.
bool farEndPresent(const loc_id_t& l) {
    uint32_t w = l.to_u32();
    if (w == 0) return false;
    if (l.type == SMA && (w & 0xF0FFFFFFu) == 0) return false;
    return true;
}

// Maps a link end to the part that holds it: an SMA to an adapter card in a CEC, other types to a
// riser in a switch cage. For a riser the card is not set here.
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
        // Chips 0, 1, 4 and 5 are on card 1 and the others on card 2, so chip 5 gives 1 and chip 6
        // gives 2.
        f.card = (ch == 0 || ch == 1 || ch == 4 || ch == 5) ? 1 : 2;
    } else {
        f.type = FRU_loc_id_t::RISER;
        f.cage_type = FRU_loc_id_t::SWITCH_CG;
    }
    return f;
}

// The buffer must hold at least 88 bytes, because the last trace reads up to b[87]. Bytes 1 to 3,
// 32 to 55 and 60 to 83 are not traced.
void traceVerifyAnswer(const DiagSrc& src, const char* E, const loc_id_t& loc, int port,
                       const uint8_t* b) {
    diagTrace(src, E, loc, port, __LINE__, diagloop_text::CSP_RETURNED_VALUES_SELECT_MODE_0X, E,
              b[0], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
    diagTrace(src, E, loc, port, __LINE__, diagloop_text::LOOP_OVERRIDE_0X_OVERRIDE_BIT_MASK, E,
              b[12], b[13], b[14], b[15], b[16], b[17], b[18], b[19], b[20], b[21], b[22], b[23]);
    diagTrace(src, E, loc, port, __LINE__, diagloop_text::OVERRIDE_ROUTE_0X_TIMES_EXECUTED_0X, E,
              b[24], b[25], b[26], b[27], b[28], b[29], b[30], b[31], b[56], b[57], b[58], b[59]);
    diagTrace(src, E, loc, port, __LINE__, diagloop_text::RETURN_CODE_0X, E, b[84], b[85], b[86],
              b[87]);
}

bool isSwitchEnd(const loc_id_t& l) { return l.type == NSB || l.type == ISB; }

// A switch chip has ports 0 to 7, another end just 0 and 1. This is wider than riserSlot and
// riserPort, which answer -1 for ports 4 to 7.
bool portInRange(const loc_id_t& l, int port) {
    return l.chip <= 7 && port >= 0 && port <= (isSwitchEnd(l) ? 7 : 1);
}

namespace {
// The names of the message types the loop traces.
struct MsgName {
    unsigned char type;
    const char* text;
};
// Two pairs of types share a text: 180 with 232, and 181 with 233. DiagMsgStr takes the first row
// that matches, so the order matters only if a type is entered twice.
constexpr MsgName kMsgNames[] = {
    {64, diagloop_text::DCA_RISERINVENTORY_QUERY_RISER_TYPE_RESPONSE},
    {65, diagloop_text::DCA_SWJTAGREAD_SWITCH_JTAG_READ},
    {66, diagloop_text::DCA_SWJTAGWRITE_SWITCH_JTAG_WRITE},
    {67, diagloop_text::DCA_SWJTAGMULTI_SWITCH_JTAG_MULTI},
    {72, diagloop_text::DCA_STATUS_DCA_STATUS},
    {132, diagloop_text::AD_RISERUNPLUG_RISER_CARD_HAS_BEEN},
    {133, diagloop_text::AD_SWITCHLINKUP_SWITCH_LINK_UP},
    {134, diagloop_text::AD_POWERONSEQUENCECOMPLETE_POWER_ON_SEQUENCE_COM},
    {135, diagloop_text::AD_MASTERDCAACTIVATED_MASTER_DCA_ACTIVATED},
    {162, diagloop_text::VN_NEWSSP_NEW_SSP_DETECTED},
    {167, diagloop_text::VN_CHANGETOSNM_VNM_CHANGING_TO_SNM},
    {168, diagloop_text::VN_VNMEXIT_VNM_IS_EXITING},
    {176, diagloop_text::VN_MSSLISTCHANGE_MSS_LIST_HAS_CHANGED},
    {179, diagloop_text::VN_WRAPTEST_START_WRAP_TEST_IS},
    {180, diagloop_text::VN_LINKVERI_START_LINK_VERIFY_TEST},
    {232, diagloop_text::VN_LINKVERI_START_LINK_VERIFY_TEST},
    {181, diagloop_text::VN_LINECONT_START_LINE_CONTINUITY_TEST},
    {233, diagloop_text::VN_LINECONT_START_LINE_CONTINUITY_TEST},
    {234, diagloop_text::EXT_TOOL_TEST_WRAP_TOOL_ASSEMBLY},
    {235, diagloop_text::EXT_CABLE_TEST_CABLE_WRAP_TEST},
    {236, diagloop_text::EXT_ADAPTER_TEST_ADAPTER_WRAP_TEST},
    {237, diagloop_text::EXT_RISER_TEST_WRAP_RISER_TEST},
    {238, diagloop_text::EXT_START_WRAP_USER_HAS_INITIATED},
    {239, diagloop_text::EXT_CANCEL_WRAP_USER_HAS_CANCELLED},
};
}  // namespace

const char* DiagMsgStr(unsigned char type) {
    for (const MsgName& n : kMsgNames)
        if (n.type == type) return n.text;
    // An unknown type still gets a text, so that the result can be passed to a trace without a
    // check.
    return diagloop_text::UNKNOWN_MESSAGE_TYPE;
}

// Puts a line continuity request on the loop's own queue, as if it had come from outside, for uid
// 1, chip 7, port 4. Location fields not set here keep what the message was constructed with. The
// message is not freed here, as it now belongs to the queue.
void primeLC(PktLib& p) {
    auto* m = new LineContTest_MSG;
    m->hw.msgtype = EXT_LINE_TEST;
    m->location_id.uid = 1;
    m->location_id.chip = 7;
    m->port = 4;
    p.ReQueueMsg(DIAGS_MSGQ, m);
}

// The same fixed location as primeLC, with a link verify request.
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

// Gives the request just built a tag by which awaitReply recognizes its answer. The caller must
// note the pending count before it calls the builder, and must call this before QueueRequests,
// while the request is still the last one pending.
bool Diags::tagBuilt(size_t before, uint16_t& t) {
    // A builder that refuses puts its request back on our queue at once,
    // untagged, as a reply with the refusal's code: nothing was added to
    // send, and a later wait skips that reply.
    if (diagpkt.pending().size() != before + 1) return false;
    // Zero is skipped when the counter wraps, so 65535 is followed by 1. An untagged reply, whose
    // tag reads as 0, can then never match a request.
    if (++tag == 0) ++tag;
    MSG* m = diagpkt.pending().back();
    // The tag travels in two bytes, high byte first: 0x1234 becomes 0x12 and 0x34, and awaitReply
    // joins them again.
    m->hw.user1 = static_cast<uint8_t>(tag >> 8);
    m->hw.user2 = static_cast<uint8_t>(tag);
    t = tag;
    return true;
}

// Waits for the one reply that matches type, tag and own address. It returns 0 with the reply, or
// UNEXPECTED. In the second case reply is null after a time-out or an exit message, but set when
// the answer carries a nonzero return code, so the caller must free it on both results. refused is
// set only for RC_PARAM_ERROR and RC_NOT_SNM.
int Diags::awaitReply(const DiagSrc& src, const char* entity, const loc_id_t& loc, int port,
                      uint8_t type, uint16_t want, MSG*& reply, bool& refused) {
    reply = nullptr;
    refused = false;
    timeval end;
    ::gettimeofday(&end, nullptr);
    auto limit = qv::scaled_seconds(replyWaitSeconds());
    // The end time is fixed once, in microseconds, so replies that are skipped on the way do not
    // lengthen the wait.
    long long endus = end.tv_sec * 1000000LL + end.tv_usec + limit.count();
    for (;;) {
        timeval t;
        ::gettimeofday(&t, nullptr);
        long long left = endus - (t.tv_sec * 1000000LL + t.tv_usec);
        if (left <= 0) {
            diagTrace(src, entity, loc, port, __LINE__, diagloop_text::NO_REPLY_TYPE_TAG_WITHIN_THE,
                      entity, int(type), unsigned(want));
            return diag_rc::UNEXPECTED;
        }
        // Relative limit: the queue wait takes a duration.
        timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
        MSG* m = nullptr;
        // A wait that ends without a message is not judged here; the next pass checks the
        // remaining time and decides.
        if (diagpkt.GetReply(m, &tv) != 0 || m == nullptr) continue;
        if (m->hw.msgtype == VN_VNMEXIT) {
            // The loop ends the thread on it once the test has cleaned up.
            exit_seen = true;
            diagTrace(src, entity, loc, port, __LINE__, diag_text::VNM_DAEMON_IS_EXITING, entity);
            // The exit message goes back on the queue because main has to see it too; main frees
            // it. With exit_seen set, the request methods return at once instead of waiting again
            // and meeting the same message.
            diagpkt.ReQueueMsg(DIAGS_MSGQ, m);
            return diag_rc::UNEXPECTED;
        }
        uint16_t got = static_cast<uint16_t>(m->hw.user1 << 8 | m->hw.user2);
        // A reply that arrives after its own wait timed out still has the old tag. If tag 7 timed
        // out and 8 is wanted now, the late 7 is dropped here rather than taken for the new
        // answer.
        if (m->hw.msgtype != type || got != want || !VNM_Glob::isMyIp(m->hw.ip)) {
            diagTrace(src, entity, loc, port, __LINE__,
                      diagloop_text::SKIPPED_A_REPLY_TAG_ORIGINATED_FROM, entity,
                      int(m->hw.msgtype), unsigned(got), int(m->hw.ip));
            delete m;
            continue;
        }
        // The message is handed back even though the result is an error, because verifyLinkData
        // looks at the return code to tell a lost request from an answer.
        if (m->GetRet() != 0) {
            refused = m->GetRet() == RC_PARAM_ERROR || m->GetRet() == RC_NOT_SNM;
            diagTrace(src, entity, loc, port, __LINE__, diagloop_text::REPLY_RETURN_CODE, entity,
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
    diagTrace(src, entity, loc, port, __LINE__, diagloop_text::CHECKING_READ_RESULTS, entity);
    // Walks the lists of all eight chips, though jtagRead asks for one; a chip without values adds
    // no line.
    for (unsigned c = 0; c < 8; ++c)
        for (const auto& e : r->regvals[c])
            diagTrace(src, entity, loc, port, __LINE__, diagloop_text::CHIP_ADDR_0X_0X, int(c),
                      e.addr, e.value);
}

}  // namespace

// Reads registers of one chip and waits for the answer. vals is filled only when 0 is returned; on
// every other path it is empty. READ_REFUSED covers a request the builder turned down and a reply
// flagged as refused, UNEXPECTED the remaining failures.
int Diags::jtagRead(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                    const std::vector<unsigned int>& addrs, std::vector<frs_register_t>& vals) {
    vals.clear();
    // The chip becomes one bit of a byte-wide mask, chip 3 giving 0x08, so a number above 7 would
    // not fit.
    if (exit_seen || loc.chip > 7) return diag_rc::UNEXPECTED;
    const size_t before = diagpkt.pending().size();
    uint16_t t = 0;
    // The tag is given only when the builder reports success. A builder that returned 0 without
    // adding exactly one pending request is treated as a refusal as well.
    if (diagpkt.SwJtagRead(loc, static_cast<uchar>(1u << loc.chip), addrs, 0, 0) != 0 ||
        !tagBuilt(before, t)) {
        diagTrace(src, entity, loc, port, __LINE__, diag_text::JTAG_READ_OPERATION_FAILED_RC,
                  entity, diag_rc::READ_REFUSED);
        return diag_rc::READ_REFUSED;
    }
    diagpkt.QueueRequests(0);
    MSG* m = nullptr;
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, DCA_SWJTAGREAD, t, m, refused);
    // The cast gives null for a null message and for one of another class; with rc 0 the latter
    // ends as UNEXPECTED below.
    auto* r = dynamic_cast<SwJtagRead_MSG*>(m);
    if (rc == 0 && r != nullptr) {
        registerDump(src, entity, loc, port, r);
        vals = r->regvals[loc.chip];
        // A list that does not answer every address asked is no answer.
        bool whole = vals.size() >= addrs.size();
        // The addresses must come back in the order asked. Additional entries after them are
        // accepted and stay in vals.
        for (size_t i = 0; whole && i < addrs.size(); ++i) whole = vals[i].addr == addrs[i];
        if (!whole) {
            diagTrace(src, entity, loc, port, __LINE__, diagloop_text::THE_REPLY_HOLDS_OF_REGISTERS,
                      entity, int(vals.size()), int(addrs.size()));
            vals.clear();
            rc = diag_rc::UNEXPECTED;
        }
    } else if (rc == 0) {
        rc = diag_rc::UNEXPECTED;
    }
    // Frees the reply on success and on error; vals holds its own copy by now, and deleting null
    // does nothing.
    delete m;
    // Checked ahead of rc, because awaitReply reports a refusal as UNEXPECTED and the caller would
    // lose the difference.
    if (refused) return diag_rc::READ_REFUSED;
    return rc;
}

// Follows the steps of jtagRead, but takes only the return code from the reply, and a refusal is
// reported as WRITE_REFUSED.
int Diags::jtagWrite(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                     const std::vector<frs_register_t>& regs) {
    if (exit_seen || loc.chip > 7) return diag_rc::UNEXPECTED;
    const size_t before = diagpkt.pending().size();
    uint16_t t = 0;
    if (diagpkt.SwJtagWrite(loc, static_cast<uchar>(1u << loc.chip), regs, 0, 0) != 0 ||
        !tagBuilt(before, t))
        return diag_rc::WRITE_REFUSED;
    diagpkt.QueueRequests(0);
    MSG* m = nullptr;
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, DCA_SWJTAGWRITE, t, m, refused);
    delete m;
    if (refused) return diag_rc::WRITE_REFUSED;
    return rc;
}

// Unlike the register calls, this one treats an answer with a nonzero return code as a result: it
// returns 0 and leaves the code in the reply for the caller to judge. reply is set only together
// with 0, and the caller then frees it.
int Diags::verifyLinkData(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                          uint8_t mask, const uint8_t route[8], MSG*& reply) {
    reply = nullptr;
    if (exit_seen) return diag_rc::UNEXPECTED;
    static const uint8_t data[24] = {};
    const size_t before = diagpkt.pending().size();
    uint16_t t = 0;
    if (diagpkt.VerifyLinkData(loc, 2, 3, mask, static_cast<uchar>(port), route, data) != 0 ||
        !tagBuilt(before, t))
        return diag_rc::READ_REFUSED;
    diagpkt.QueueRequests(0);
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, CSP_VERIFYLINKDATA, t, reply, refused);
    if (refused) {
        delete reply;
        reply = nullptr;
        return diag_rc::READ_REFUSED;
    }
    // No message came at all, after a time-out or an exit, so rc is already the error to pass on.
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

// A refusal gives -1, whether it comes from the builder or in the reply. An exit, a time-out or
// another nonzero return code gives UNEXPECTED.
int Diags::ledControl(const DiagSrc& src, const char* entity, loc_id_t& loc, int port,
                      uint8_t state) {
    if (exit_seen) return diag_rc::UNEXPECTED;
    const size_t before = diagpkt.pending().size();
    uint16_t t = 0;
    if (diagpkt.LEDControl(loc, state) != 0 || !tagBuilt(before, t)) return -1;
    diagpkt.QueueRequests(0);
    MSG* m = nullptr;
    bool refused = false;
    int rc = awaitReply(src, entity, loc, port, BPA_LEDCONTROL, t, m, refused);
    if (rc == 0)
        diagTrace(src, entity, loc, port, __LINE__,
                  diagloop_text::HANDLING_RESPONSE_TO_LED_CONTROL_CAGE, int(m->hw.cageid));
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

// Returns 0 when there is nothing to attach, otherwise EXT_DATA_SIZE. The buffer is cleared first,
// so bytes that are not filled in read as zero.
unsigned int Diags::extBlock(loc_id_t& loc, int port, unsigned char (&buf)[EXT_BUFFER_SIZE]) {
    std::memset(buf, 0, sizeof buf);
    // Only a switch chip has these registers.
    if (!isSwitchEnd(loc) || getExtSoftwareData(loc, port, buf) != 0) return 0;
    return EXT_DATA_SIZE;
}

// Puts the earlier status back only while the link still stands at DIAGNOSTIC. If something else
// has changed it during the test, that newer status is kept and 0 is returned.
int Diags::restoreLink(loc_id_t& loc, int port, status_t was) {
    DeviceDB db;
    if (db.getStatus(loc, static_cast<unsigned>(port)) != DIAGNOSTIC) return 0;
    return db.setStatus(loc, static_cast<unsigned>(port), was);
}

// The same rule as restoreLink, for the status of the whole chip.
int Diags::restoreChip(loc_id_t& loc, status_t was) {
    DeviceDB db;
    if (db.getStatus(loc) != DIAGNOSTIC) return 0;
    return db.setStatus(loc, was);
}

// A chip without an entry gives 0, the same as an entry with the value 0.
uint8_t Diags::heldPorts(const loc_id_t& loc) const {
    auto it = held.find(chipKey(loc));
    return it == held.end() ? 0 : it->second;
}

bool Diags::wrapSaved(const loc_id_t& loc, int port, SavedWrap& out) const {
    // The chip key is widened to 64 bits before the shift, so its upper bits survive. Key
    // 0x12345678 with port 3 gives 0x1234567803. Code that stores an entry has to build the key
    // the same way.
    auto it = wrapStatus.find(uint64_t(chipKey(loc)) << 8 | unsigned(port & 0xFF));
    if (it == wrapStatus.end()) return false;
    out = it->second;
    return true;
}

// ------------------------------------------------------------------ the main loop

namespace {

// Copies the location's fields into plain ints, the form in which the traces pass them through
// variable arguments.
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

// What each test request logs: its start and end events (a cancel logs
// no start), their sources, the test's name in a failed event's trace, and
// the return-code trace after the end event (none: not traced).
struct TestEvents {
    uint8_t type;
    // A start of 0 means that logEvent writes nothing when the test begins.
    unsigned short start, end;
    const char* startSource;
    const char* endSource;
    const char* name;
    const char* rcTrace;
};
// This table also decides which requests main treats as tests. A new test needs a row here and a
// case in main's switch; with the row alone it would be answered NOT_MASTER.
constexpr TestEvents kTestEvents[] = {
    {EXT_LINK_TEST, 4111, 4112, diagloop_text::FN_LINK_VER_START, diagloop_text::FN_LINK_VERIF_END,
     diag_text::LINK_VERIFY, diagloop_text::LINK_VERIFY_TEST_RETURN_CODE_VALUE},
    {EXT_LINE_TEST, 4113, 4114, diagloop_text::FN_LINE_CON_START, diagloop_text::FN_LINE_CONT_END,
     diagloop_text::LINE_CONTINUITY, diagloop_text::LINE_CONTINUITY_TEST_RETURN_CODE_VALUE},
    {EXT_TOOL_TEST, 4115, 4116, diagloop_text::FN_WRAP_TST_START, diagloop_text::FN_WRAP_TEST_END,
     diagloop_text::FN_WRAP, diagloop_text::WRAP_TEST_RETURN_CODE_VALUE_IS},
    {EXT_CABLE_TEST, 4115, 4116, diagloop_text::FN_WRAP_TST_START, diagloop_text::FN_WRAP_TEST_END,
     diagloop_text::FN_WRAP, diagloop_text::WRAP_TEST_RETURN_CODE_VALUE_IS},
    {EXT_RISER_TEST, 4115, 4116, diagloop_text::FN_WRAP_TST_START, diagloop_text::FN_WRAP_TEST_END,
     diagloop_text::FN_WRAP, diagloop_text::WRAP_TEST_RETURN_CODE_VALUE_IS},
    {EXT_ADAPTER_TEST, 4117, 4118, diagloop_text::FN_WRAP_TST_START,
     diagloop_text::FN_WRAP_TEST_END, diagloop_text::ADAPTER_WRAP, nullptr},
    {EXT_START_WRAP, 4115, 4116, diagloop_text::FN_WRAP_TST_START, diagloop_text::FN_WRAP_TEST_END,
     diagloop_text::FN_WRAP, nullptr},
    {EXT_CANCEL_WRAP, 0, 4116, diagloop_text::FN_WRAP_TST_START, diagloop_text::FN_WRAP_TEST_END,
     diagloop_text::FN_WRAP, nullptr},
};

const TestEvents* eventsOf(uint8_t type) {
    for (const TestEvents& e : kTestEvents)
        if (e.type == type) return &e;
    return nullptr;
}

// The start event (no `rc`) or the end event of a test.
void logEvent(const TestEvents& t, const loc_id_t& loc, int port, const int* rc) {
    // The pointer serves as the switch: null selects the start event, and the address of a result
    // selects the end event, which also carries that result.
    const unsigned short event = rc == nullptr ? t.start : t.end;
    const char* source = rc == nullptr ? t.startSource : t.endSource;
    if (event == 0) return;
    // Both events use the same first six values; only the end event passes the seventh. The count
    // given before the groups, 6 or 7, must match the number of groups that follow.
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
        // An event that could not be logged is traced with its values and the test goes on.
        if (rc == nullptr)
            MTRACE(diagloop_text::VNM_DIAG_EVENT_TEST_STARTING_COULD, int(event), t.name, code,
                   v[0], v[1], v[2], v[3], v[4], v[5]);
        else
            MTRACE(diagloop_text::VNM_DIAG_EVENT_TEST_ENDED_COULD, int(event), t.name, code, v[0],
                   v[1], v[2], v[3], v[4], v[5], v[6]);
    }
}

// The far end the database records, else the one it expects.
void farEnd(loc_id_t& near, unsigned port, loc_id_t& far, unsigned& farPort) {
    DeviceDB db;
    // Cleared first, so when neither lookup finds an end the caller gets a zero location, which
    // farEndPresent reports as absent.
    far = loc_id_t{};
    farPort = 0;
    loc_id_t l{};
    unsigned p = 0;
    // Success of the lookup is not enough: the database may answer with an empty location, and
    // then the expected neighbor is tried.
    if (db.getNeighbor(near, port, l, p) == 0 && farEndPresent(l)) {
        far = l;
        farPort = p;
        return;
    }
    // The first lookup may have written an empty end into these, so they are reset before the
    // second.
    l = loc_id_t{};
    p = 0;
    if (db.getExpNeighbor(near, port, l, p) == 0 && farEndPresent(l)) {
        far = l;
        farPort = p;
    }
}

// Sends the request itself back as its answer, with the result in returncode. The message belongs
// to EXT_MSGQ afterwards, so the caller must not touch it again.
void answer(MSG* m, int rc) {
    m->returncode = rc;
    diagpkt.ReQueueMsg(EXT_MSGQ, m);
}

}  // namespace

// Runs the thread's loop, one message at a time. It returns 0 after an exit message and -1 when a
// queue wait fails or yields no message.
int VNM_Diag::main() {
    if (newDiags == nullptr) newDiags = new Diags;
    MTRACE(diagloop_text::VNM_DIAG_MAIN_ENTERED);
    MTRACE(diagloop_text::VNM_DIAG_WAITING_FOR_ASYNCH_MESSAGE);
    MSG* m = nullptr;
    // Only the first wait uses GetAsync; the later ones, at the end of the loop, use GetMsg.
    if (diagpkt.GetAsync(m, nullptr) != 0 || m == nullptr) return -1;
    for (;;) {
        uint8_t type = m->hw.msgtype;
        MTRACE(diagloop_text::VNM_DIAG, DiagMsgStr(type));
        auto* t = dynamic_cast<TestStart_MSG*>(m);
        // Both conditions must hold: the message is a TestStart_MSG and its type has a row in
        // kTestEvents. Otherwise it is handled by type further down.
        const TestEvents* ev = t != nullptr ? eventsOf(type) : nullptr;
        if (ev != nullptr) {
            loc_id_t loc = t->location_id;
            int port = int(t->port);
            // Stored before anything is traced for this test, because MTRACE reads them.
            lastLoc = loc;
            lastPort = port;
            Fields f(loc);
            // Used in the wrap traces only; both are -1 for a port above 3.
            int rs = riserSlot(loc.chip, port), rp = riserPort(loc.chip, port);
            // A backup manager runs no test: answered at once.
            const bool master = VNM_Glob::isaSNM();
            // This value stands unless the manager is master and a test replaces it. A backup
            // therefore still logs the start and end events around its NOT_MASTER answer.
            int rc = diag_rc::NOT_MASTER;
            bool answered = false;
            switch (type) {
                case EXT_LINK_TEST: {
                    MTRACE(diagloop_text::STARTING_LINK_VERIFY_TEST_OF_A);
                    logEvent(*ev, loc, port, nullptr);
                    loc_id_t far;
                    unsigned fp;
                    farEnd(loc, unsigned(port), far, fp);
                    // A missing far end is only traced here: the link verify test still runs and
                    // receives the zero location.
                    if (!farEndPresent(far)) {
                        MTRACE(diagloop_text::THE_DEVICE_DATABASE_DOES_NOT_HAVE, asctimeNow());
                        MTRACE(diagloop_text::FOR_THE_LINK_FROM_NETWORK_PLANE, f.network, f.plane,
                               f.type, f.frame, f.uid, f.chip, port);
                    }
                    MTRACE(diagloop_text::STARTING_LINK_VERIFY_TEST_FOR_THE, asctimeNow(),
                           f.network, f.plane, f.type, f.frame, f.uid, f.chip, port);
                    if (farEndPresent(far)) {
                        Fields g(far);
                        MTRACE(diagloop_text::LINK_TO_NETWORK, g.network, g.plane, g.type, g.frame,
                               g.uid, g.chip, int(fp));
                    }
                    if (master) rc = newDiags->linkVerifyTest(loc, port, far, int(fp));
                    break;
                }
                case EXT_LINE_TEST: {
                    MTRACE(diagloop_text::STARTING_LINE_CONTINUITY_TEST_OF_A);
                    logEvent(*ev, loc, port, nullptr);
                    loc_id_t far;
                    unsigned fp;
                    farEnd(loc, unsigned(port), far, fp);
                    if (!farEndPresent(far)) {
                        MTRACE(diagloop_text::UNABLE_TO_START_LINE_CONTINUITY_TEST, asctimeNow());
                        MTRACE(diagloop_text::FOR_THE_LINK_FROM_NETWORK_PLANE, f.network, f.plane,
                               f.type, f.frame, f.uid, f.chip, port);
                        // Line continuity cannot run without a far end, so the request is answered
                        // here. No end event is logged on this path.
                        answer(m, master ? diag_rc::DATABASE : diag_rc::NOT_MASTER);
                        answered = true;
                        // Leaves the switch only; answered keeps the code below from sending the
                        // message a second time.
                        break;
                    }
                    Fields g(far);
                    MTRACE(diagloop_text::STARTING_LINE_CONTINUITY_TEST_FOR_THE);
                    MTRACE(diagloop_text::FROM_NETWORK_PLANE_TYPE_FRAME_UID, f.network, f.plane,
                           f.type, f.frame, f.uid, f.chip, port);
                    MTRACE(diagloop_text::LINE_TO_NETWORK, g.network, g.plane, g.type, g.frame,
                           g.uid, g.chip, int(fp));
                    if (master) rc = newDiags->lineContinTest(loc, port, far, int(fp));
                    break;
                }
                case EXT_TOOL_TEST:
                case EXT_CABLE_TEST:
                case EXT_RISER_TEST: {
                    logEvent(*ev, loc, port, nullptr);
                    // The three kinds differ only in this word of the trace; the test called is
                    // the same.
                    const char* kind = type == EXT_TOOL_TEST    ? diagloop_text::FN_TOOL
                                       : type == EXT_CABLE_TEST ? diagloop_text::FN_CABLE
                                                                : diagloop_text::FN_RISER;
                    MTRACE(diagloop_text::STARTING_WRAP_TEST_FOR_THE_LINK, asctimeNow(), kind,
                           f.network, f.plane, f.type, f.frame, f.uid, f.chip, port, rs, rp);
                    if (master) rc = newDiags->wrapTest(loc, port);
                    break;
                }
                case EXT_ADAPTER_TEST:
                    logEvent(*ev, loc, port, nullptr);
                    MTRACE(diagloop_text::STARTING_ADAPTER_WRAP_TEST_FOR_THE, asctimeNow(),
                           f.network, f.plane, f.type, f.frame, f.uid, f.chip, port);
                    if (master) rc = newDiags->wrapTestFromAdapter(loc, port);
                    break;
                case EXT_START_WRAP:
                case EXT_CANCEL_WRAP: {
                    // A cancel logs no start event.
                    logEvent(*ev, loc, port, nullptr);
                    // A user-driven wrap comes as two separate requests, one for the initial phase
                    // and one for the cleanup, and each gets its own answer.
                    const bool start = type == EXT_START_WRAP;
                    MTRACE(start ? diagloop_text::STARTING_A_WRAP_TEST_FOR_THE
                                 : diagloop_text::USER_ENDED_THE_WRAP_TEST_FOR,
                           asctimeNow(), f.network, f.plane, f.type, f.frame, f.uid, f.chip, port,
                           rs, rp);
                    if (master)
                        rc = start ? newDiags->wrapTestInitPhase(loc, port)
                                   : newDiags->wrapTestCleanupPhase(loc, port);
                    break;
                }
                default:
                    break;
            }
            if (!answered) {
                // The end event and the return-code trace come before the answer, so both are
                // written by the time the requester can see the result.
                logEvent(*ev, loc, port, &rc);
                if (ev->rcTrace != nullptr) MTRACE(ev->rcTrace, rc);
                answer(m, rc);
            }
        } else if (type == VN_VNMEXIT) {
            MTRACE(diagloop_text::VNM_DIAG_EXITING);
            delete m;
            try {
                // A failure to log the exit event is traced and does not keep the thread from
                // ending.
                SNSystemEventLog e(4119, diagloop_text::FN_DIAG_THD_EXIT);
            } catch (int code) {
                MTRACE(diagloop_text::VNM_DIAG_EVENT_4119_DIAGNOSTICS_THREAD, code);
            }
            return 0;
        } else if (type == AD_RISERUNPLUG) {
            MTRACE(diagloop_text::VNM_DIAG_A_RISER_CARD_HAS);
            delete m;
        } else if ((type >= 64 && type <= 67) || type == 72 || (type >= 133 && type <= 135) ||
                   type == 162 || type == 167 || type == 176) {
            // These types are known but need no action from the diagnostics, so they are traced by
            // name and freed.
            MTRACE(diagloop_text::VNM_DIAG_REQUEST_TYPE_RECEIVED, DiagMsgStr(type));
            delete m;
        } else {
            MTRACE(diagloop_text::VNM_DIAG_UNRECOGNIZED_REQUEST_TYPE, int(type));
            // Nothing is sent to EXT_MSGQ for a message that ends up here.
            delete m;
        }
        // The previous message has been freed or handed on by now, so the old pointer must not
        // reach the check after the wait.
        m = nullptr;
        if (diagpkt.GetMsg(m, nullptr) != 0 || m == nullptr) return -1;
    }
}
