// Adapter microcode: a CEC job's download of an image into table 8 of its
// service processor, and the initialisation control's passes over the
// update list that start those downloads.  Initialisation thread only.
//
// The level comes from outside (the update list, written for the external
// request port), so it is checked before it names a file; the image is
// taken only when the file holds the whole window; every write's answer is
// counted and the close, the window's release and its end always follow
// the last one, so a failed download leaves the window closed and the level
// pending for a later pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "CSPInit.h"
#include "CecState.h"
#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "vnm/UcodeUpdate.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm_init.h"

namespace ut = ucode_text;

namespace {

const InitTraceSource kSource{ut::SOURCE_FILE, ut::SOURCE_VERSION};

constexpr size_t kImageBytes = size_t(csptbl::UCODE_SKIP) + csptbl::UCODE_WINDOW;

// The bytes of the image file that are sent (its first 600 bytes and the
// window); false when the file cannot be opened or is shorter.  Only what
// is sent is read, whatever the file's size.
enum class ImageRead { OK, MISSING, SHORT };
ImageRead readImage(const char* path, std::vector<uint8_t>& out, long long& size) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ImageRead::MISSING;
    struct stat st {};
    size = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    out.assign(kImageBytes, 0);
    size_t got = 0;
    while (got < kImageBytes) {
        ssize_t n = ::read(fd, out.data() + got, kImageBytes - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    if (got < kImageBytes) {
        out.clear();
        size = static_cast<long long>(got);
        return ImageRead::SHORT;
    }
    return ImageRead::OK;
}

}  // namespace

// ------------------------------------------------------------------ the download

int CSPInit::writeAdapterUcode(std::string name) {
    static const char* const kName = "CSPInit::writeAdapterUcode";
    const unsigned f = locid.frame, c = locid.uid;
    if (!UcodeUpdate::validLevel(name)) {
        log(kName, __LINE__, ut::BAD_LEVEL, kName, name.c_str(), f, c);
        return -1;
    }
    char path[160];
    std::snprintf(path, sizeof path, ut::IMAGE_PATH, name.c_str());
    long long size = 0;
    std::vector<uint8_t> image;
    switch (readImage(path, image, size)) {
        case ImageRead::MISSING:
            log(kName, __LINE__, ut::NOT_EXISTS, kName, path);
            return -1;
        case ImageRead::SHORT:
            log(kName, __LINE__, ut::TOO_SHORT, kName, path, size, int(kImageBytes));
            return -1;
        case ImageRead::OK:
            break;
    }
    buffer = std::move(image);
    ucodeLevel = name;
    UcodeTableWriteCounts = 0;
    UcodeTableWriteErrors = 0;
    const int uses = takeWindow(csptbl::UCODE_BEGIN, 0);
    log(kName, __LINE__, ut::SEND_BEGIN, kName, int(csptbl::WINDOW_TIMEOUT), uses);
    return 0;
}

// The window is granted: the image goes in 1024-byte loads from byte 600 of
// the file into a cleared window of the whole table.
void CSPInit::writeUcodeImage() {
    static const char* const kName = "CSPInit::writeUcodeImage";
    if (buffer.size() < kImageBytes) return;  // no download of this job waits for the window
    log(kName, __LINE__, ut::WRITING, kName, ucodeLevel.c_str(), unsigned(locid.frame),
        unsigned(locid.uid), int(csptbl::UCODE_LOADS), int(csptbl::UCODE_LOAD));
    pkt.OpenWriteTable(locid, csptbl::UCODE, 0, csptbl::UCODE_WINDOW, 0xC1, 0, 0);
    const uint8_t* image = buffer.data() + csptbl::UCODE_SKIP;
    for (unsigned k = 0; k < csptbl::UCODE_LOADS; ++k)
        pkt.WriteTableEntries(locid, csptbl::UCODE, k * csptbl::UCODE_LOAD, csptbl::UCODE_LOAD,
                              image + size_t(k) * csptbl::UCODE_LOAD, 0, 0);
    pkt.QueueRequests(0);
    addACK(TBL_OPEN, csptbl::UCODE);
    addACK(TBL_WRITE, csptbl::UCODE);
    // The requests hold their own copies of the loads.
    buffer.clear();
    buffer.shrink_to_fit();
}

void CSPInit::ucodeWriteAnswered(bool ok) {
    static const char* const kName = "CSPInit::TableWriteResp";
    if (ok)
        ++UcodeTableWriteCounts;
    else
        ++UcodeTableWriteErrors;
    const int answers = UcodeTableWriteCounts + UcodeTableWriteErrors;
    if (answers != int(csptbl::UCODE_LOADS)) return;
    removeACK(TBL_WRITE, csptbl::UCODE);
    log(kName, __LINE__, ut::WRITES_ANSWERED, kName, answers, unsigned(locid.frame),
        unsigned(locid.uid), UcodeTableWriteErrors, csptbl::UCODE);
    pkt.CloseTableEntries(locid, csptbl::UCODE, 1, csptbl::UCODE_CLOSE, 0);
    pkt.QueueRequests(0);
    addACK(TBL_CLOSE, csptbl::UCODE);
    releaseWindow(kName);
}

void CSPInit::ucodeClosed(bool ok) {
    static const char* const kName = "CSPInit::TableCloseResp";
    const unsigned f = locid.frame, c = locid.uid;
    if (!ok) ++UcodeTableWriteErrors;
    adapterUcodeDownloading = false;
    if (UcodeTableWriteErrors != 0) {
        log(kName, __LINE__, ut::DOWNLOAD_FAILED, kName, f, c, UcodeTableWriteErrors,
            ucodeLevel.c_str());
        return;
    }
    CS.changeUcodeLevel(locid);
    log(kName, __LINE__, ut::DOWNLOADED, kName, CS.getUcodeLevel(locid).c_str(), f, c);
    // A list that cannot be rewritten keeps the entry; the next pass finds
    // the level loaded and removes it then.
    if (UcodeUpdate().ucodeUpdate(int(f), int(c)) != 0)
        log(kName, __LINE__, ut::WRITE_FAILED, kName);
    CS.changePendingLevel(locid, "");
    changeCecState(kName, IPL_READY);
    changeState(kName, CSP_INIT);
}

// ------------------------------------------------------------------ the control's passes

void ucodeListTrace(const char* line) {
    initTraceLine(kSource, TRACE_NOTIFY, "UcodeUpdate::ucodeRead", __LINE__, line);
}

void VNM_Init::readPendingLevels(loc_id_t loc) {
    static const char* const kName = "VNM_Init::main";
    std::list<ucodeInfo> entries;
    if (UcodeUpdate().ucodeRead(entries) != 0) {
        initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, ut::NO_UPDATES, unsigned(loc.frame),
                   unsigned(loc.uid));
        return;
    }
    for (const ucodeInfo& e : entries) {
        if (e.frame != int(loc.frame) || e.cage != int(loc.uid)) continue;
        CS.changePendingLevel(loc, e.timestamp);
        initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, ut::PENDING, kName, e.frame, e.cage,
                   e.timestamp.c_str());
    }
}

int VNM_Init::updateAdapterUcode() {
    static const char* const kName = "VNM_Init::updateAdapterUcode";
    UcodeUpdate list;
    auto ready = [](loc_id_t l) {
        CecState::cec_state_t cs = CecState::cec_state_t::UNKNOWN;
        CS.getCecState(l, cs);
        return cs == CecState::cec_state_t::IPL_READY;
    };
    if (CSPInitList.empty()) {
        std::list<ucodeInfo> entries;
        if (list.ucodeRead(entries) != 0) return 0;
        for (const ucodeInfo& e : entries) {
            loc_id_t loc{};
            loc.type = SMA;
            loc.frame = unsigned(e.frame) & 0xFFF;
            loc.uid = unsigned(e.cage) & 0xFF;
            const std::string current = CS.getUcodeLevel(loc);
            if (current == e.timestamp) {
                initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, ut::CURRENT, kName, e.frame,
                           e.cage, current.c_str());
                list.ucodeUpdate(e.frame, e.cage);
                CS.changePendingLevel(loc, "");
                continue;
            }
            // A download can only start once the CEC has IPLed; a job made
            // before would wait at the head of the list and hold back the
            // init tables of every CEC job behind it.  One job per CEC.
            if (!ready(loc) || locateCSPInit(loc) != CSPInitList.end()) continue;
            // The list is what is wanted: a CEC announced before its entry
            // was written learns its level here.
            if (CS.getPendingLevel(loc).empty()) CS.changePendingLevel(loc, e.timestamp);
            initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, ut::NEW_JOB, kName, e.frame, e.cage,
                       current.c_str(), e.timestamp.c_str());
            auto j = std::make_unique<CSPInit>(0, 0, SMA, unsigned(loc.frame), unsigned(loc.uid));
            j->changeUsageTag(CSPInit::UCODE_DOWNLOAD);
            CSPInitList.push_back(std::move(j));
        }
    }
    for (auto& j : CSPInitList) {
        if (!ready(j->locid) || j->isUcodeDownloading()) continue;
        const std::string current = CS.getUcodeLevel(j->locid);
        const std::string pending = CS.getPendingLevel(j->locid);
        const int f = int(j->locid.frame), c = int(j->locid.uid);
        if (current == pending) {
            list.ucodeUpdate(f, c);
            CS.changePendingLevel(j->locid, "");
        } else if (!pending.empty()) {
            initTracef(kSource, TRACE_NOTIFY, kName, __LINE__, ut::START, kName, pending.c_str(), f,
                       c);
            j->setUcodeDownloading(true);
            // An image that cannot be sent ends the job: it would otherwise
            // stay, hold back later jobs' init tables and never be removed.
            // The entry stays in the list for a later pass.
            if (j->writeAdapterUcode(pending) != 0 && j->getUsageTag() == CSPInit::UCODE_DOWNLOAD)
                j->changeState(kName, CSPInit::CSP_INIT_ERRORS);
        }
    }
    return 0;
}
