// What the diagnostics offer beside their tests: the extended data of a
// chip for event-log entries, service-processor table reads, port enable
// and disable, LED flashing, identity getters and the diagnostic log and
// summary files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "diag_texts.h"
#include "diags.h"
#include "init_trace.h"
#include "vnm/vnm_glob.h"

namespace {
constexpr DiagSrc SRC{diagutil_text::SOURCE_FILE, diagutil_text::SOURCE_VERSION};
// The port is cut to its low byte before it is traced, so a port of -1 appears as 255.
#define TR(entity, loc, port, ...) diagTrace(SRC, entity, loc, (port)&0xFF, __LINE__, __VA_ARGS__)

// Order of the record; the request asks for 0x36 before 0x31.
constexpr unsigned kRecordOrder[14] = {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                       0x0A, 0x31, 0x36, 0x0B, 0x0C, 0x0D, 0x0E};

}  // namespace

// Writes 14 entries of five bytes, 70 bytes in all, in the order of kRecordOrder. Values are
// looked up by address, so the order in which the registers were read does not matter. A register
// missing from vals is packed as 0, and if an address occurs twice the later value wins.
void packExtData(const std::vector<frs_register_t>& vals, uint8_t out[EXT_DATA_SIZE]) {
    for (unsigned i = 0; i < 14; ++i) {
        uint32_t v = 0;
        for (const auto& e : vals)
            if (e.addr == kRecordOrder[i]) v = e.value;
        uint8_t* o = out + 5 * i;
        // The address byte comes first, then the value with its high byte first. Register 0x31 has
        // index 8, so a value of 0x12345678 fills bytes 40 to 44 with 31 12 34 56 78.
        o[0] = static_cast<uint8_t>(kRecordOrder[i]);
        o[1] = static_cast<uint8_t>(v >> 24);
        o[2] = static_cast<uint8_t>(v >> 16);
        o[3] = static_cast<uint8_t>(v >> 8);
        o[4] = static_cast<uint8_t>(v);
    }
}

// On a failed read the code of jtagRead is returned and elaData is left as it was, so a caller
// must check for 0 before using the buffer.
int Diags::getExtSoftwareData(loc_id_t& loc, int port, unsigned char* elaData) {
    const char* E = diagutil_text::FN_GET_EXT_SOFTWARE_DATA;
    std::vector<frs_register_t> v;
    int rc = jtagRead(
        SRC, E, loc, port,
        {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x36, 0x31, 0x0B, 0x0C, 0x0D, 0x0E}, v);
    if (rc != 0) return rc;
    packExtData(v, elaData);
    return 0;
}

// ------------------------------------------------------------------ service-processor tables

int Diags::tableReply(const TablePhase& ph, const char* E, loc_id_t& loc, int port,
                      const std::function<int()>& send, MSG*& reply) {
    // Sends one table request and waits for its answer, repeating the request after a bad answer.
    // The reply is non-null only when 0 is returned, and it then belongs to the caller, who must
    // delete it.
    reply = nullptr;
    for (int bad = 0;;) {
        // Checked on each pass, so a daemon that is exiting does not send the request again.
        if (exit_seen) return 99;
        // The number of pending messages before send() is what lets tagBuilt find the tag of the
        // request just built. The count must therefore be taken first.
        const size_t before = diagpkt.pending().size();
        uint16_t t = 0;
        if (send() != 0 || !tagBuilt(before, t)) return diag_rc::READ_REFUSED;
        diagpkt.QueueRequests(0);
        bool refused = false;
        MSG* m = nullptr;
        int rc = awaitReply(SRC, E, loc, port, ph.type, t, m, refused);
        // An exit seen during the wait wins even over a good answer. The message is deleted here
        // because the caller gets none with code 99.
        if (exit_seen) {
            delete m;
            TR(E, loc, port, diag_text::VNM_DAEMON_IS_EXITING, E);
            return 99;
        }
        if (rc == 0) {
            reply = m;
            return 0;
        }
        // Without a message there is no return code to judge, so this ends the phase at once; the
        // retries below are for answers that arrived with a bad code.
        if (m == nullptr) {
            // No answer within the limit.
            TR(E, loc, port, ph.replyRc, E, rc);
            return rc;
        }
        // The code is copied out because the message is deleted before the traces that print it.
        const int code = m->GetRet();
        delete m;
        ++bad;
        // The request goes out three times at most. The first two bad answers are traced with
        // badRc and retried; the third is traced with lastBad and gives -1, not the code received.
        if (bad >= 3) {
            TR(E, loc, port, ph.lastBad, code);
            return -1;
        }
        // The two calls differ in their arguments: a text that counts takes the number of bad
        // answers before the code. The flag in the TablePhase must agree with the format of its
        // badRc text.
        if (ph.countsBad)
            TR(E, loc, port, ph.badRc, E, bad, code);
        else
            TR(E, loc, port, ph.badRc, E, code);
    }
}

namespace {

const Diags::TablePhase kOpen{CSP_OPENREADTABLE, diagutil_text::OPENREADTABLE_REPLY_RC,
                              diagutil_text::RECEIVED_A_BAD_RETURN_CODE_WILL_RETRY,
                              diagutil_text::BAD_MESSAGE_RETURN_CODE_RECEIVED, false};
// The flag is true here because this retry text also prints how many bad answers have come so far.
const Diags::TablePhase kRead{CSP_READTBL, diagutil_text::READTABLEENTRIES_REPLY_RC,
                              diagutil_text::RECEIVED_BAD_RETURN_CODES,
                              diagutil_text::BAD_MESSAGE_RETURN_CODE_RECEIVED_READ, true};
const Diags::TablePhase kClose{CSP_CLOSETBL, diagutil_text::CLOSETABLEENTRIES_REPLY_RC,
                               diagutil_text::RECEIVED_BAD_RETURN_CODE,
                               diagutil_text::DIAGS_BAD_MESSAGE_RETURN_CODE, false};

}  // namespace

// Opens the table to learn its size, then reads that many bytes and traces them. No close request
// is sent from here; closeTable does that as a separate call. Failures of either phase are
// returned as tableReply gave them.
int Diags::getSMAfile(loc_id_t& loc, int port, unsigned int fileID) {
    const char* E = diagutil_text::FN_GET_SMAFILE;
    MSG* m = nullptr;
    int rc = tableReply(
        kOpen, E, loc, port, [&] { return diagpkt.OpenReadTable(loc, fileID, 0); }, m);
    if (rc != 0) return rc;
    // A reply of another type gives a null pointer and counts as size 0.
    auto* open = dynamic_cast<OpenReadTable_MSG*>(m);
    uint32_t size = open != nullptr ? open->filesize : 0;
    TR(E, loc, port, diagutil_text::FILE_OPENED, E);
    // A size of 0 is traced but does not end the call; the read request below still goes out with
    // length 0.
    if (size == 0) {
        TR(E, loc, port, diagutil_text::FILE_SIZE_0, E);
        TR(E, loc, port, diagutil_text::FILE_SIZE_0_FOR_FILE_ID, fileID);
    } else {
        TR(E, loc, port, diagutil_text::FILE_SIZE, E, int(size));
    }
    // The size has been copied by now. The message must go before m is reused, since tableReply
    // sets it to null at its start and the pointer would be lost.
    delete m;
    rc = tableReply(
        kRead, E, loc, port, [&] { return diagpkt.ReadTableEntries(loc, fileID, 0, size, 0); }, m);
    if (rc != 0) return rc;
    auto* rd = dynamic_cast<ReadTableEntries_MSG*>(m);
    // The layout below reaches byte 103, so it needs at least 104 bytes. An answer of 1 to 103
    // bytes is not decoded and leaves no trace of its data.
    if (rd == nullptr || rd->bytecount == 0 || rd->dataoffset == nullptr) {
        TR(E, loc, port, diagutil_text::BYTE_COUNT_0, E);
    } else if (rd->bytecount >= 104) {
        const uint8_t* b = rd->dataoffset;
        TR(E, loc, port, diagutil_text::SMA_CHIP_ID_0X, b[0], b[1], b[2], b[3]);
        TR(E, loc, port, diagutil_text::TEST_TYPE_0X, b[4], b[5], b[6], b[7]);
        TR(E, loc, port, diagutil_text::OVERRIDE_FLAG_0X, b[8], b[9], b[10], b[11]);
        TR(E, loc, port, diagutil_text::PORT_NUMBER_0X, b[12], b[13], b[14], b[15]);
        TR(E, loc, port, diagutil_text::EXECUTED_NMBR_0X, b[16], b[17], b[18], b[19]);
        TR(E, loc, port, diagutil_text::ROUTE_INFO_0X, b[20], b[21], b[22], b[23], b[24], b[25],
           b[26], b[27]);
        // Three blocks of 24 bytes: the pattern sent, what was expected
        // back and what came back.
        const char* const blocks[3] = {diagutil_text::DATA_PATTERN_0X,
                                       diagutil_text::EXPECTED_DATA_0X,
                                       diagutil_text::ACTUAL_DATA_0X};
        for (int k = 0; k < 3; ++k) {
            // The blocks start at bytes 28, 52 and 76, so the last ends at byte 99 and the
            // completed count follows at 100.
            const uint8_t* d = b + 28 + 24 * k;
            TR(E, loc, port, blocks[k], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9],
               d[10], d[11], d[12], d[13], d[14], d[15], d[16], d[17], d[18], d[19], d[20], d[21],
               d[22], d[23]);
        }
        TR(E, loc, port, diagutil_text::NUMBER_COMPLETED_0X, b[100], b[101], b[102], b[103]);
    }
    rc = m->GetRet();
    delete m;
    return rc;
}

int Diags::closeTable(loc_id_t& loc, int port, unsigned int fileID) {
    const char* E = diagutil_text::FN_CLOSE_TABLE;
    // Eight file ids are accepted, 0xE0000000 to 0xE0000007. Anything else returns -1 before a
    // request is built.
    if (fileID < 0xE0000000u || fileID > 0xE0000007u) {
        TR(E, loc, port, diagutil_text::INVALID_FILE_ID_0X, E, fileID);
        return -1;
    }
    MSG* m = nullptr;
    int rc = tableReply(
        kClose, E, loc, port, [&] { return diagpkt.CloseTableEntries(loc, fileID, 0x80, 0, 0); },
        m);
    if (rc != 0) return rc;
    rc = m->GetRet();
    delete m;
    return rc;
}

// ------------------------------------------------------------------ ports and LEDs

namespace {

// The port's bits in 0x1F and 0x20; a port above 7 changes nothing.
void portBits(int port, bool enable, uint32_t& r1f, uint32_t& r20) {
    // The two registers work as a pair: enabling sets the port's bit in 0x1F and clears the one in
    // 0x20, and disabling does the reverse. For port 2 these are 0x400 and 0x04000000. The other
    // bits stay as read.
    if (port < 0 || port > 7) return;
    if (enable) {
        r1f |= 0x100u << port;
        r20 &= ~(0x01000000u << port);
    } else {
        r1f &= ~(0x100u << port);
        r20 |= 0x01000000u << port;
    }
}

}  // namespace

// Reads both registers, changes this port's bits and writes them back, so the settings of the
// other ports survive. The result 0 means that the write was queued, not that it was answered.
int Diags::enablePort(loc_id_t& loc, int port) {
    const char* E = diagutil_text::FN_ENABLE_PORT;
    // The chip number becomes a bit in a one-byte mask below, which has room for chips 0 to 7.
    if (loc.chip > 7) return diag_rc::CHECK_FAILED;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, {0x1F, 0x20}, v);
    if (rc != 0) return rc;
    // The values are taken by position, so the read list above must keep 0x1F before 0x20.
    uint32_t r1f = v[0].value, r20 = v[1].value;
    portBits(port, true, r1f, r20);
    // exiting() is tested first, so no write is built once the daemon is leaving.
    if (exiting() || diagpkt.SwJtagWrite(loc, static_cast<uchar>(1u << loc.chip),
                                         {{0x1F, r1f}, {0x20, r20}}, 0, 0) != 0)
        return diag_rc::READ_REFUSED;
    // Its reply is not waited for: the next wait skips it.
    diagpkt.QueueRequests(0);
    return 0;
}

// The counterpart of enablePort, but the write goes through jtagWrite and that call's code is the
// result.
int Diags::disablePort(loc_id_t& loc, int port) {
    const char* E = diagutil_text::FN_DISABLE_PORT;
    if (loc.chip > 7) return diag_rc::CHECK_FAILED;
    std::vector<frs_register_t> v;
    int rc = jtagRead(SRC, E, loc, port, {0x1F, 0x20}, v);
    if (rc != 0) return rc;
    uint32_t r1f = v[0].value, r20 = v[1].value;
    portBits(port, false, r1f, r20);
    return jtagWrite(SRC, E, loc, port, {{0x1F, r1f}, {0x20, r20}});
}

// Both LED calls share ledControl and differ in the traced name and the last argument, 1 to flash
// and 0 to stop.
int Diags::flashLED(loc_id_t& loc, int port) {
    return ledControl(SRC, diagutil_text::FN_FLASH_LED, loc, port, 1);
}

int Diags::stopFlashLED(loc_id_t& loc, int port) {
    return ledControl(SRC, diagutil_text::FN_STOP_FLASH_LED, loc, port, 0);
}

int Diags::retrieveVPD(loc_id_t&) { return 0; }
const char* Diags::getEntityID() { return diagutil_text::ENTITY_ID; }
const char* Diags::application_name() { return diag_text::FN_VNM_DIAG; }
const char* Diags::get_pym_name() { return VNM_Glob::hostname; }
uint64_t Diags::getSwitchTOD() { return 0x1234567890ull; }
uint64_t Diags::getBPATimeStamp() { return 0x1234567890ull; }

// ------------------------------------------------------------------ log and summary files

namespace {

// In bytes. A file of 199999 bytes is kept and one of 200000 is moved aside.
constexpr long kFileLimit = 200000;
constexpr const char* kSeparator = diagutil_text::SEPARATOR;
// The paths are built from this at each open or trim. Changing it does not move a file that is
// already open.
std::string logDir = diagutil_text::LOG_DIR;
// Null until the matching open function has succeeded; the trim functions may replace the stream
// or leave it null when an open fails.
FILE* DIAGTFP = nullptr;
FILE* DIAGSFP = nullptr;

std::string pathOf(const char* name) { return logDir + "/" + name; }

// Mode "w" empties an existing file, so callers that want to keep the content rename it first. On
// failure f is null, and the stream it held is already closed.
void reopen(FILE*& f, const std::string& path) {
    if (f != nullptr) std::fclose(f);
    f = std::fopen(path.c_str(), "w");
}

// Keeps a log below the limit, moves a larger one to the old name and starts a new one. A file
// that has vanished is created again, since the stream still held would write to a file without a
// name. Returns 0 or -1.
int trim(FILE*& f, const char* name, const char* banner) {
    const std::string path = pathOf(name), old = path + diagutil_text::OLD_SUFFIX;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return -1;
        reopen(f, path);
        return f != nullptr ? 0 : -1;
    }
    // The size is that on disk. It is current because the writers flush after each text.
    if (st.st_size < kFileLimit) {
        if (f == nullptr) return -1;
        std::fputs(kSeparator, f);
        std::fflush(f);
        return 0;
    }
    // The rename must come before the reopen, which would otherwise empty the file. It replaces an
    // earlier old file, so one former generation is kept.
    if (std::rename(path.c_str(), old.c_str()) != 0) return -1;
    reopen(f, path);
    if (f == nullptr) return -1;
    time_t t = ::time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    std::fputs(kSeparator, f);
    // The banner must take six integers in this order. tm_mon counts from 0, hence the 1 added,
    // and tm_year counts from 1900, so 124 is printed as 24.
    std::fprintf(f, banner, lt.tm_mon + 1, lt.tm_mday, lt.tm_year % 100, lt.tm_hour, lt.tm_min,
                 lt.tm_sec);
    std::fflush(f);
    return 0;
}

}  // namespace

// The text is copied into the string, so dir need not outlive the call, but it must not be null.
// Call this before the open functions for it to apply to them.
void setDiagLogDir(const char* dir) { logDir = dir; }

// A log below the limit is continued in append mode, so a restart keeps its earlier lines. A
// larger one becomes the old file and a new one is begun.
int openDiagTrFile() {
    const std::string path = pathOf(diagutil_text::VNM_DIAG_LOG);
    struct stat st;
    const char* mode = "w";
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return -1;
    } else if (st.st_size < kFileLimit) {
        mode = "a";
    } else if (std::rename(path.c_str(), (path + diagutil_text::OLD_SUFFIX).c_str()) != 0) {
        return -1;
    }
    if (DIAGTFP != nullptr) std::fclose(DIAGTFP);
    DIAGTFP = std::fopen(path.c_str(), mode);
    return DIAGTFP != nullptr ? 0 : -1;
}

int trimDiagTrFile() {
    return trim(DIAGTFP, diagutil_text::VNM_DIAG_LOG,
                diagutil_text::VNM_DIAG_THREAD_LOG_FILE_TRIMMED);
}

// Unlike the trace log, an existing summary is moved aside whatever its size, so each open starts
// an empty file.
int openSummaryFile() {
    const std::string path = pathOf(diagutil_text::DIAGSUMMARY_LOG);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (std::rename(path.c_str(), (path + diagutil_text::OLD_SUFFIX).c_str()) != 0) return -1;
    } else if (errno != ENOENT) {
        return -1;
    }
    reopen(DIAGSFP, path);
    return DIAGSFP != nullptr ? 0 : -1;
}

int trimSummaryFile() {
    return trim(DIAGSFP, diagutil_text::DIAGSUMMARY_LOG,
                diagutil_text::VNM_DIAG_THREAD_SUMMARY_FILE_TRIMMED);
}

// Returns EOF when no log is open. The flush puts each text on disk at once, which also keeps the
// size that trimDiagTrFile checks up to date.
int traceIt(char* text) {
    if (DIAGTFP == nullptr) return EOF;
    std::fputs(text, DIAGTFP);
    return std::fflush(DIAGTFP);
}

int summarizeIt(char* text) {
    if (DIAGSFP == nullptr) return EOF;
    std::fputs(text, DIAGSFP);
    return std::fflush(DIAGSFP);
}
