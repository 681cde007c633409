// The service processor's saved adapter error files: the intake that reads
// them all when a server becomes ready, the file access of one error, and
// the path of an adapter alert that arrives as an async.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "AdapterError.h"
#include "AsyncTracker.h"
#include "VNM_Recov.h"
#include "recov_base.h"
#include "recov_texts.h"
#include "vnm/vnm_glob.h"

namespace rt = recov_text;

namespace {

constexpr unsigned kRecordSize = 1400;
constexpr unsigned kFirstEntry = kFirstCaptureEntry;
constexpr unsigned kFirstFileId = 0xE0000000u;
constexpr int kPerList = 23;

// Bytes are taken highest first, so E0 00 01 02 gives 0xE0000102. Each cast comes before its shift
// because a uint8_t is promoted to signed int, where 0xE0 shifted left by 24 would run into the
// sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// The readable part of a read reply: the record from its first byte, as
// far as the reply holds it.
size_t recordBytes(const ReadTableEntries_MSG& r) {
    // The 12 bytes come on top of bytecount: 100 makes 112 readable bytes, and 1388 or more is cut
    // to 1400, the size of the buffer readOneFile copies into.
    return std::min<size_t>(kRecordSize, size_t(12) + r.bytecount);
}

// An entry of length 0 is passed over; one whose length is not 8, 4 or 2 shows its id and length
// without a value. shortWord picks the text for two-byte values: getSMAfile passes true,
// readOneFile false.
void traceEntries(const CaptureWalk& w, const lnk_id_t& at, uint64_t tod, bool shortWord) {
    for (const auto& e : w.entries) {
        if (e.length == 0) continue;
        RTRACE(COMMENTS, at, tod, rt::A_REG_ID, unsigned(e.regID));
        RTRACE(COMMENTS, at, tod, rt::A_REG_LEN, int(e.length));
        if (e.length == 8)
            RTRACE(COMMENTS, at, tod, rt::A_REG_VAL8, static_cast<unsigned long long>(e.value));
        else if (e.length == 4)
            RTRACE(COMMENTS, at, tod, rt::A_REG_VAL4, static_cast<unsigned long long>(e.value));
        else if (e.length == 2)
            RTRACE(COMMENTS, at, tod, shortWord ? rt::A_REG_VAL2_SHORT : rt::A_REG_VAL2,
                   static_cast<unsigned long long>(e.value));
    }
    if (w.ranPastEnd)
        RTRACE(SOFTWARE_ERR, at, tod, rt::A_ENTRY_PAST_END, int(w.walked), int(w.count));
}

// Three characters go to a byte and a line is sent once it exceeds 96, which happens at 99, so a
// full line holds 33 bytes. The last line takes the remainder and the line feed; for n = 66 it is
// the line feed alone.
void traceRecord(const uint8_t* rec, size_t n, const lnk_id_t& at, uint64_t tod) {
    std::string line;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x ", rec[i]);
        line += b;
        if (line.size() > 96) {
            RTRACE(COMMENTS, at, tod, "%s", line.c_str());
            line.clear();
        }
    }
    line += "\n";
    RTRACE(COMMENTS, at, tod, "%s", line.c_str());
}

}  // namespace

// loc may differ from the error's own location, so errLoc is switched to it for the exchange and
// put back before the return, on a failure code too. On 0 the caller owns the reply left in
// openPtr.
int AdapterError::openTable(unsigned int fileID, lnk_id_t loc, MSG*& openPtr) {
    static const char* const op = "openTable";
    RTRACE(TRACE_NOTIFY, loc, tod, rt::ENTERED_ADAPTER, op);
    const lnk_id_t keep = errLoc;
    errLoc = loc;
    int r = cspExchange(
        op, rt::A_OPEN, CSP_OPENREADTABLE, [&] { pLib.OpenReadTable(loc.loc_id, fileID, 0); },
        openPtr, true);
    errLoc = keep;
    return r;
}

// Opens the file for its size, reads that many bytes, then takes tod and the registers from the
// record. A read without bytes gives 0 and leaves tod and regData as they were; a size of 0 or a
// short record gives -1. The table is not closed here; closeTable does that.
int AdapterError::getSMAfile(unsigned int fileID) {
    static const char* const op = "getSMAfile";
    RTRACE(TRACE_NOTIFY, errLoc, tod, rt::ENTERED_ADAPTER, op);
    MSG* o = nullptr;
    int r = openTable(fileID, errLoc, o);
    if (r != 0) return r;
    std::unique_ptr<MSG> openOwn(o);
    auto* open = dynamic_cast<OpenReadTable_MSG*>(o);
    const uint32_t size = open != nullptr ? open->filesize : 0;
    RTRACE(COMMENTS, errLoc, tod, rt::A_FILE_ID_NL8, op, fileID);
    if (size == 0) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_FILE_SIZE_0, op);
        return -1;
    }
    RTRACE(COMMENTS, errLoc, tod, rt::A_FILE_SIZE, op, size);
    MSG* m = nullptr;
    const loc_id_t L = errLoc.loc_id;
    r = cspExchange(
        op, rt::A_READ, CSP_READTBL, [&] { pLib.ReadTableEntries(L, fileID, 0, size, 0); }, m,
        true);
    if (r != 0) return r;
    std::unique_ptr<MSG> own(m);
    auto* rd = dynamic_cast<ReadTableEntries_MSG*>(m);
    if (rd == nullptr || rd->bytecount == 0) {
        RTRACE(COMMENTS, errLoc, tod, rt::A_BYTE_COUNT_0, op);
        return 0;
    }
    const uint8_t* rec = rd->csp.b;
    const size_t n = recordBytes(*rd);
    if (n < kFirstEntry) {
        RTRACE(SOFTWARE_ERR, errLoc, tod, rt::A_RECORD_SHORT, op, int(n));
        return -1;
    }
    RTRACE(COMMENTS, errLoc, tod, rt::A_F_ALERT, unsigned(rec[12]));
    RTRACE(COMMENTS, errLoc, tod, rt::A_F_CSPINFO, unsigned(rec[15]));
    RTRACE(COMMENTS, errLoc, tod, rt::A_F_CHIP, be32(rec + 17));
    RTRACE(COMMENTS, errLoc, tod, rt::A_F_PRDCHIP, be32(rec + 21));
    RTRACE(COMMENTS, errLoc, tod, rt::A_F_PRDSIG, be32(rec + 25));
    RTRACE(COMMENTS, errLoc, tod, rt::A_F_FILEID, be32(rec + 29));
    RTRACE(COMMENTS, errLoc, tod, rt::A_F_TOD, static_cast<unsigned long long>(be64(rec + 33)));
    tod = be64(rec + 33);
    RTRACE(COMMENTS, errLoc, tod, rt::A_CSPDATA, op);
    traceRecord(rec, std::min<size_t>(n, size), errLoc, tod);
    RTRACE(COMMENTS, errLoc, tod, rt::A_WORD41, unsigned(rec[41]) << 8 | rec[42]);
    // The attention decides how many entries to walk. readOneFile picks among the same three
    // numbers, but by byte 43 of the record.
    const unsigned count = attention == attnType::RECOVERABLE ? 59
                           : attention == attnType::CHECKSTOP ? 22
                                                              : 86;
    RTRACE(COMMENTS, errLoc, tod, rt::A_REG_COUNT_NL, op, int(count));
    CaptureWalk w = walkCaptureEntries(rec, n, count);
    traceEntries(w, errLoc, tod, true);
    // The walk may yield fewer entries than asked for, and regData takes MAX_CAPTURE_REGS at most.
    // Slots beyond the last copied one keep their former contents.
    for (size_t k = 0; k < w.entries.size() && k < MAX_CAPTURE_REGS; ++k) regData[k] = w.entries[k];
    return 0;
}

// Switches errLoc as openTable does. An id below 0xE0000000 is taken as no file: nothing is sent
// and the result is 0. RC_NOT_MASTER becomes 0 as well, so a 0 does not prove that the file was
// closed.
int AdapterError::closeTable(unsigned int fileID, lnk_id_t loc) {
    static const char* const op = "closeTable";
    RTRACE(TRACE_NOTIFY, loc, tod, rt::ENTERED_ADAPTER, op);
    if (fileID < kFirstFileId) {
        RTRACE(COMMENTS, loc, tod, rt::A_INVALID_FILE, op);
        return 0;
    }
    RTRACE(COMMENTS, loc, tod, rt::A_CLOSE_FILE, op, fileID);
    const lnk_id_t keep = errLoc;
    errLoc = loc;
    MSG* reply = nullptr;
    int r = cspExchange(
        op, rt::A_CLOSE, CSP_CLOSETBL,
        [&] { pLib.CloseTableEntries(loc.loc_id, fileID, 0x80, 0, 0); }, reply, true);
    errLoc = keep;
    delete reply;
    if (r == 0) RTRACE(COMMENTS, loc, tod, rt::A_CLOSED, op, fileID);
    return r == recov::RC_NOT_MASTER ? 0 : r;
}

// Works through kind 1 (fatal), then kind 2, and hands the ids of each list to readOneFile. A
// failed list, or a file that cannot be opened or read, ends the whole intake with -1; a shutdown
// code is passed up at once.
int VNM_Recov::getSMAerrorsFromFile() {
    static const char* const op = "getSMAerrorsFromFile";
    RTRACE(TRACE_NOTIFY, loc, 0, rt::ENTERED_MAIN, op);
    // One set of counters per request kind, over the whole intake.
    LoopCounters listN, openN, readN;
    std::set<uint32_t> handled;
    AdapterError io;
    for (uint8_t kind : {uint8_t(1), uint8_t(2)}) {
        const bool fatal = kind == 1;
        RTRACE(COMMENTS, loc, 0, fatal ? rt::A_CHECK_FATAL : rt::A_CHECK_NONFATAL, op);
        for (;;) {
            io.setLocation(loc);
            MSG* m = nullptr;
            const loc_id_t L = loc.loc_id;
            // Lists and reads are sent by a backup too: reading is allowed.
            int r = io.cspExchange(
                op, rt::A_LIST, CSP_GETSMAERRORFILE, [&] { pLib.GetSmaErrors(L, kind); }, m, false,
                false, &listN);
            now = recov::clock().now();
            if (r == recov::RC_SHUTDOWN) return r;
            if (r != 0) return -1;
            std::unique_ptr<MSG> listOwn(m);
            auto* lst = dynamic_cast<GetSmaErrors_MSG*>(m);
            const std::vector<uint32_t> ids =
                lst != nullptr ? lst->fileids : std::vector<uint32_t>{};
            if (ids.empty()) {
                RTRACE(COMMENTS, loc, 0, fatal ? rt::A_NO_FATAL : rt::A_NO_NONFATAL, op);
                break;
            }
            RTRACE(COMMENTS, loc, 0, rt::A_WAITING, op, int(ids.size()));
            for (uint32_t id : ids) RTRACE(COMMENTS, loc, 0, rt::A_LIST_FILE_ID, op, id);
            // A list that brings nothing new would only come back again.
            if (std::all_of(ids.begin(), ids.end(),
                            [&](uint32_t id) { return handled.count(id); })) {
                RTRACE(COMMENTS, loc, 0, rt::A_NOTHING_NEW, op);
                break;
            }
            bool relist = false;
            for (size_t n = 0; n < ids.size(); ++n) {
                RTRACE(COMMENTS, loc, 0, rt::A_FILE_NUMBER, op, int(n));
                // With 30 ids, entries 0 to 22 are walked and index 23 asks for a new list of the
                // same kind. A list of exactly 23 does not reach that index, so this kind ends
                // after it.
                if (int(n) == kPerList) {
                    relist = true;
                    break;
                }
                const uint32_t id = ids[n];
                // The id is entered before its file is read, so a file whose close failed is not
                // processed again when a later list names it. The set lasts for this intake; the
                // next one starts afresh.
                if (!handled.insert(id).second) {
                    RTRACE(COMMENTS, loc, 0, rt::A_ALREADY_READ, op, id);
                    continue;
                }
                int fr = readOneFile(id, openN, readN);
                if (fr == recov::RC_SHUTDOWN) return fr;
                if (fr == -1) return -1;
            }
            if (!relist) break;
        }
    }
    return 0;
}

// Copies one file's record, builds the message an alert would have brought, and passes it through
// createAdaptError to wa.addError. Returns 0 when done, also for empty or short files, and -1 when
// the open or read exchange fails. A close that fails for a reason other than shutdown is ignored.
int VNM_Recov::readOneFile(uint32_t id, LoopCounters& openN, LoopCounters& readN) {
    static const char* const op = "getSMAerrorsFromFile";
    AdapterError io;
    io.setLocation(loc);
    const loc_id_t L = loc.loc_id;
    auto close = [&] {
        AdapterError c;
        return c.closeTable(id, loc);
    };
    MSG* o = nullptr;
    int r = io.cspExchange(
        op, rt::A_OPEN, CSP_OPENREADTABLE, [&] { pLib.OpenReadTable(L, id, 0); }, o, false, false,
        &openN);
    now = recov::clock().now();
    if (r != 0) return r == recov::RC_SHUTDOWN ? r : -1;
    std::unique_ptr<MSG> openOwn(o);
    auto* open = dynamic_cast<OpenReadTable_MSG*>(o);
    RTRACE(COMMENTS, loc, 0, rt::A_FILE_ID_NL, op, id);
    const uint32_t size = open != nullptr ? open->filesize : 0;
    // An empty file or an empty read is closed too, so that it leaves the list.
    if (size == 0) {
        RTRACE(COMMENTS, loc, 0, rt::A_FILE_SIZE_0, op);
        r = close();
        return r == recov::RC_SHUTDOWN ? r : 0;
    }
    RTRACE(COMMENTS, loc, 0, rt::A_FILE_SIZE, op, size);
    MSG* m = nullptr;
    r = io.cspExchange(
        op, rt::A_READ, CSP_READTBL, [&] { pLib.ReadTableEntries(L, id, 0, size, 0); }, m, false,
        false, &readN);
    now = recov::clock().now();
    if (r != 0) return r == recov::RC_SHUTDOWN ? r : -1;
    std::unique_ptr<MSG> readOwn(m);
    auto* rd = dynamic_cast<ReadTableEntries_MSG*>(m);
    if (rd == nullptr || rd->bytecount == 0) {
        RTRACE(COMMENTS, loc, 0, rt::A_BYTE_COUNT_0, op);
        r = close();
        return r == recov::RC_SHUTDOWN ? r : 0;
    }
    uint8_t cspData[kRecordSize] = {};
    const size_t n = recordBytes(*rd);
    // n is at most kRecordSize, so the copy fits, and the zero fill gives the bytes past n a
    // defined value. rd dangles once the reply is released below, so later code reads cspData.
    std::memcpy(cspData, rd->csp.b, n);
    readOwn.reset();
    if (n < kFirstEntry) {
        RTRACE(SOFTWARE_ERR, loc, 0, rt::A_RECORD_SHORT, op, int(n));
        r = close();
        return r == recov::RC_SHUTDOWN ? r : 0;
    }
    // The alert the service processor would have sent.
    auto alert = std::make_unique<CSP_ASYNC_MSG>();
    alert->hw.loc = loc.loc_id;
    const uint8_t code = cspData[12];
    // Codes not named below, 1 among them, stay a CEC checkstop. The comma keeps both assignments
    // under one if; as two statements without braces, the second would run for every code. Code 16
    // gives AC_CECRECOVERED with CEC_RECOVERED.
    uint8_t type = AC_CECCHECKSTOP, a = CEC_CHECKSTOP;
    if (code == 2) type = AC_SMAVNMERROR, a = SMA_VNM_ERROR;
    if (code == 3) type = AC_SMACSPERROR, a = SMA_CSP_ERROR;
    if (code == 16) type = AC_CECRECOVERED, a = CEC_RECOVERED;
    if (code == 17) type = AC_SMACHECKSTOP, a = SMA_CHECKSTOP;
    alert->hw.msgtype = type;
    CSP_ATTN& p = alert->attn;
    p.funcid = 8;
    p.nodeid = 5;
    p.event = 8;
    p.selectmode = 1;
    p.alert = a;
    p.datasize = cspData[14];
    p.cspinfo = cspData[15];
    std::memcpy(p.smaid_be, cspData + 17, 4);
    std::memcpy(p.prdchip_be, cspData + 21, 4);
    std::memcpy(p.prdsig_be, cspData + 25, 4);
    // The id comes from the list, not from bytes 29 to 32 of the record, and goes in highest byte
    // first: 0xE0000102 becomes E0, 00, 01, 02.
    for (int i = 0; i < 4; ++i) p.fileid_be[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    std::memcpy(p.tod_be, cspData + 33, 8);
    alert->Decode();
    RTRACE(COMMENTS, loc, 0, rt::A_S_BYTE, op, 41, unsigned(cspData[41]));
    RTRACE(COMMENTS, loc, 0, rt::A_CSPDATA, op);
    traceRecord(cspData, std::min<size_t>(n, size), loc, 0);
    openOwn.reset();
    RTRACE(COMMENTS, loc, 0, rt::A_WORD41_INTAKE, unsigned(cspData[41]) << 8 | cspData[42]);
    RTRACE(COMMENTS, loc, 0, rt::A_REG_ID_0, op, unsigned(cspData[43]));
    // Byte 43 stands in for the attention getSMAfile goes by. The walk here serves the trace; its
    // result is not kept.
    const unsigned count = cspData[43] == 0xE0 ? 86 : cspData[43] == 0xFF ? 22 : 59;
    RTRACE(COMMENTS, loc, 0, rt::A_REG_COUNT, op, int(count));
    traceEntries(walkCaptureEntries(cspData, n, count), loc, 0, false);
    RTRACE(COMMENTS, loc, 0, rt::A_CLOSE_ID, op, id);
    r = close();
    if (r == recov::RC_SHUTDOWN) return r;
    AdapterError e;
    unsigned char event = 0;
    int c = e.createAdaptError(alert.get(), event, false);
    // alert is freed when this method returns, so e must drop its pointer before addError gets it.
    e.setMsg(nullptr);
    if (c >= 0) {
        setLocation(e.getLocation());
        // addError reports a shutdown with the sign reversed, while the intake loop compares with
        // the plain code.
        if (wa.addError(e) == -recov::RC_SHUTDOWN) return recov::RC_SHUTDOWN;
    }
    RTRACE(COMMENTS, loc, 0, "%s", rt::RULE2);
    return 0;
}

// m must not be null, since its header is read. Returns the result of createAdaptError, or that of
// addError when the error is handed on; a shutdown while the error is built comes back as
// -RC_SHUTDOWN, before seqNum is set.
int VNM_Recov::processAdapterError(MSG* m, unsigned short& seqNum, unsigned char& event,
                                   AsyncTracker& tracker) {
    static const char* const op = "processAdapterError";
    RTRACE(TRACE_NOTIFY, loc, 0, rt::ENTERED_MAIN, op);
    AdapterError e;
    int result = e.createAdaptError(m, event, true);
    if (result == recov::RC_SHUTDOWN) return -recov::RC_SHUTDOWN;
    // The record keeps nothing of the message once its handling ends.
    e.setMsg(nullptr);
    // Has to come before the tracker is asked, which looks the message up under loc. An invalid
    // location in the error leaves the former one in place.
    if (recov::validLoc(e.getLocation().loc_id)) setLocation(e.getLocation());
    seqNum = e.getSequenceNum();
    if (tracker.AsyncIsHandled(loc.loc_id, m->hw.msgtype, seqNum)) {
        RTRACE(COMMENTS, loc, 0, rt::A_ALREADY_HANDLED, op, m->msgtypestr(), unsigned(seqNum));
        return result;
    }
    // All three conditions must hold: an IGNORE error without a cause, or with one other than
    // recoverable, still goes to addError, where a negative result does not.
    const bool ignorable = e.hasCause() && e.getCauseAttn() == attnType::RECOVERABLE &&
                           e.getPolicy() == policy::IGNORE;
    if (!ignorable && result >= 0) return wa.addError(e);
    return result;
}
