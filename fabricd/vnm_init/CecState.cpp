#include "CecState.h"

#include <cstdarg>
#include <cstdio>

#include "init_texts.h"
#include "init_trace.h"
#include "vnm/msgtypes.h"

namespace t = cec_text;
using cec_state_t = CecState::cec_state_t;
using window_state_t = CecState::window_state_t;

namespace {

constexpr InitTraceSource kSource{"fabricd/vnm_init/CecState", "1.7"};

// The trace lines of one operation.  They are formatted while the
// operation holds CecStatesMut (they show the row as it was then) and go to
// the log and the trace daemon only once the lock is given back, so a trace
// daemon that stalls never holds the other tasks at the table.  Made before
// the hold, so that it is destroyed after it.
class HeldLines {
  public:
    HeldLines() = default;
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;
    ~HeldLines() {
        for (size_t i = 0; i < used; ++i)
            initTraceLine(kSource, TRACE_NOTIFY, lines[i].entity, lines[i].line, lines[i].text);
    }
    void add(const char* entity, unsigned line, const char* fmt, ...)
        __attribute__((format(printf, 4, 5))) {
        if (used == kMax) return;
        Line& l = lines[used++];
        l.entity = entity;
        l.line = line;
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(l.text, sizeof l.text, fmt, ap);
        va_end(ap);
    }

  private:
    struct Line {
        const char* entity;
        unsigned line;
        char text[256];
    };
    // No operation traces more than three lines.
    static constexpr size_t kMax = 3;
    Line lines[kMax];
    size_t used = 0;
};

}  // namespace

// Error-checking from the start, so that no construction order can let an
// operation meet a mutex not yet made.
pthread_mutex_t CecStates::CecStatesMut = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// The rows live as long as the process: made on first use and never
// destroyed, so a task thread still at work while the process ends never
// meets a table taken apart under it.
std::vector<CecState>& CecStates::rows() {
    static auto* const table = new std::vector<CecState>;
    return *table;
}

std::vector<CecSumData>& CecSum::sums() {
    static auto* const table = new std::vector<CecSumData>;
    return *table;
}

CecStates CS;
CecSum CecSummary;

const char* CecState::stateText(cec_state_t s) {
    auto i = static_cast<uint32_t>(s);
    constexpr auto n = sizeof t::STATE_NAMES / sizeof t::STATE_NAMES[0];
    return i < n ? t::STATE_NAMES[i] : t::STATE_NAMES[0];
}

CecStates::CecStateMut::CecStateMut() : CheckedHold(CecStatesMut, kSource, "CecStateMut") {}

CecStates::CecStates() { init_done = true; }

unsigned int CecStates::indexLocked(loc_id_t loc) {
    unsigned int i = 0;
    for (; i < rows().size(); ++i)
        if (sameCec(rows()[i].getLoc(), loc)) break;
    return i;
}

CecState* CecStates::rowLocked(loc_id_t loc) {
    unsigned int i = indexLocked(loc);
    return i < rows().size() ? &rows()[i] : nullptr;
}

bool CecStates::addCecLocked(loc_id_t loc) {
    if (indexLocked(loc) < rows().size()) return false;
    rows().emplace_back(loc);
    return true;
}

void CecStates::addCec(loc_id_t loc) {
    CecStateMut g;
    addCecLocked(loc);
}

unsigned int CecStates::getCecIndex(loc_id_t loc) {
    CecStateMut g;
    return indexLocked(loc);
}

unsigned int CecStates::CecDataSize() {
    CecStateMut g;
    return static_cast<unsigned int>(rows().size());
}

loc_id_t CecStates::getLoc(unsigned int i) {
    CecStateMut g;
    return i < rows().size() ? rows()[i].getLoc() : loc_id_t{};
}

const char* CecStates::CecStateStr(loc_id_t loc) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    return r ? r->CecStateStr() : "";
}

void CecStates::changeCecState(loc_id_t loc, cec_state_t state) {
    HeldLines out;
    CecStateMut g;
    CecState* r = rowLocked(loc);
    if (!r) return;
    r->setCecState(state);
    out.add("CecStates::changeCecState", __LINE__, t::CHANGE_STATE, "CecStates::changeCecState",
            int(loc.frame), int(loc.uid), r->CecStateStr());
}

void CecStates::getCecState(loc_id_t loc, cec_state_t& state) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    state = r ? r->getCecState() : cec_state_t::UNKNOWN;
}

void CecStates::setCecAsyncSeq(loc_id_t loc, unsigned short seq) {
    CecStateMut g;
    if (CecState* r = rowLocked(loc)) r->setCecAsyncSeq(seq);
}

unsigned short CecStates::getCecAsyncSeq(loc_id_t loc) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    return r ? r->getCecAsyncSeq() : 0;
}

void CecStates::changePendingLevel(loc_id_t loc, std::string level) {
    CecStateMut g;
    if (CecState* r = rowLocked(loc)) r->setPendingLevel(level);
}

void CecStates::changeUcodeLevel(loc_id_t loc, std::string level) {
    CecStateMut g;
    if (CecState* r = rowLocked(loc)) r->setUcodeLevel(level);
}

void CecStates::changeUcodeLevel(loc_id_t loc) {
    CecStateMut g;
    if (CecState* r = rowLocked(loc)) r->setUcodeLevel(r->getPendingLevel());
}

std::string CecStates::getPendingLevel(loc_id_t loc) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    return r ? r->getPendingLevel() : std::string();
}

std::string CecStates::getUcodeLevel(loc_id_t loc) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    return r ? r->getUcodeLevel() : std::string();
}

int CecStates::listUcodeLevel(std::list<ucodeInfo>& out) {
    CecStateMut g;
    for (const CecState& r : rows())
        if (r.getCecState() == cec_state_t::IPL_READY)
            out.push_back(ucodeInfo{int(r.getLoc().frame), int(r.getLoc().uid), r.getUcodeLevel()});
    return 0;
}

int CecStates::beginWindow(loc_id_t loc, const BeginDownload& begin, Asks asks, bool* asked) {
    static const char* const kName = "CecStates::beginWindow";
    if (asked) *asked = false;
    HeldLines out;
    CecStateMut g;
    CecState* r = rowLocked(loc);
    if (!r) {
        // Its user goes on without a use: one that asks for every use of
        // it still asks the CEC.
        if (begin && asks == Asks::EVERY) {
            begin();
            if (asked) *asked = true;
        }
        return NO_ROW;
    }
    out.add(kName, __LINE__, t::BEGIN_WINDOW, kName, int(loc.frame), int(loc.uid), r->CecStateStr(),
            r->getUseCount());
    if (r->getCecState() == cec_state_t::SMAS_CONFIGD)
        r->setCecState(cec_state_t::WINDOW_WAIT);
    else if (r->getCecState() == cec_state_t::IPL_READY)
        // A CEC that became IPL-ready inside the window of its boot still has
        // that window: no begin reply comes for a use of it, only its end.
        r->setCecState(r->getWindowState() == window_state_t::WINDOW_OPEN
                           ? cec_state_t::IPL_DOWNLOAD
                           : cec_state_t::PENDING_WINDOW_RESPONSE);
    out.add(kName, __LINE__, t::NEW_STATE, kName, int(loc.frame), int(loc.uid), r->CecStateStr());
    // The first user asks for the window anew.
    if (r->getUseCount() == 0) r->setWindowRefused(false);
    r->incrementUseCount();
    const bool ask =
        asks == Asks::EVERY || (asks == Asks::FIRST && r->getUseCount() == 1) ||
        (asks == Asks::UNOPENED && r->getWindowState() != window_state_t::WINDOW_OPEN &&
         r->lastRequest() != CecState::request_t::BEGIN);
    if (begin && ask) {
        begin();
        r->setLastRequest(CecState::request_t::BEGIN);
        r->beginSent();
        if (asked) *asked = true;
    }
    return r->getUseCount();
}

int CecStates::giveUseBack(loc_id_t loc, const char* name, void (*step)(CecState&),
                           const EndDownload& end, bool* ended) {
    if (ended) *ended = false;
    HeldLines out;
    CecStateMut g;
    CecState* r = rowLocked(loc);
    if (!r) return NO_ROW;
    out.add(name, __LINE__, t::END_WINDOW, name, int(loc.frame), int(loc.uid), r->CecStateStr(),
            r->getUseCount());
    step(*r);
    if (r->getUseCount() <= 0) {
        out.add(name, __LINE__, t::NEW_STATE, name, int(loc.frame), int(loc.uid), r->CecStateStr());
        return NO_USER;
    }
    r->decrementUseCount();
    // The end is queued before any later user can take the window: the
    // requests reach the CEC in the order the table gave the uses.
    if (r->getUseCount() == 0 && r->windowRefused()) {
        // Refused while another user held on: no end goes, and no user is
        // left to wait for an answer, so a CEC still waiting goes as on a
        // refusal.
        windowRefusedLocked(*r);
    } else if (r->getUseCount() == 0 && end && end()) {
        endQueuedLocked(*r);
        if (ended) *ended = true;
    } else if (r->getUseCount() == 0 && r->beginsOut() == 0) {
        // No end goes, and no begin is out whose answer would settle a CEC
        // still waiting (none was asked for: a user joining without asking,
        // a backup; or the answers came while another user held on).
        windowRefusedLocked(*r);
    }
    out.add(name, __LINE__, t::NEW_STATE, name, int(loc.frame), int(loc.uid), r->CecStateStr());
    return r->getUseCount();
}

bool CecStates::endUnused(loc_id_t loc, const EndDownload& end) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    if (!r || r->getUseCount() != 0 || !end()) return false;
    endQueuedLocked(*r);
    return true;
}

int CecStates::endWindow(loc_id_t loc, const EndDownload& end, bool* ended) {
    return giveUseBack(
        loc, "CecStates::endWindow",
        [](CecState& r) {
            if (r.getWindowState() != window_state_t::WINDOW_CLOSED) return;
            if (r.getCecState() == cec_state_t::DOWNLOAD)
                r.setCecState(cec_state_t::TABLES_LOCKED);
            else if (r.getCecState() == cec_state_t::IPL_DOWNLOAD)
                r.setCecState(cec_state_t::IPL_READY);
        },
        end, ended);
}

int CecStates::endAskedWindow(loc_id_t loc, const EndDownload& end, bool* ended) {
    const int c = endWindow(loc, end, ended);
    if (c == NO_ROW && end && end() && ended) *ended = true;
    return c;
}

CecStates::BeginAnswer CecStates::beginAnswer(int rc, unsigned char status) {
    if (status == 0) return rc == 0 ? BeginAnswer::GRANTED : BeginAnswer::UNANSWERED;
    return status == 18 ? BeginAnswer::GRANTED : BeginAnswer::REFUSED;
}

int CecStates::windowResponse(loc_id_t loc, unsigned int type, unsigned char status, bool own,
                              int rc, const EndDownload& end) {
    static const char* const kName = "CecStates::windowResponse";
    HeldLines out;
    CecStateMut g;
    CecState* r = rowLocked(loc);
    if (!r) return NO_ROW;
    out.add(kName, __LINE__, t::WINDOW_RESPONSE, kName, int(loc.frame), int(loc.uid),
            type == CSP_BEGINDOWNLOAD ? t::BEGIN_DOWNLOAD : t::END_DOWNLOAD, r->CecStateStr());
    if (type != CSP_BEGINDOWNLOAD && type != CSP_ENDDOWNLOAD) {
        out.add(kName, __LINE__, t::BAD_RESPONSE, kName, int(loc.frame), int(loc.uid), int(type));
        return BAD_TYPE;
    }
    const CecState::request_t last = own ? r->lastRequest() : CecState::request_t::NONE;
    if (own && type == CSP_BEGINDOWNLOAD) r->beginAnswered();
    if (type == CSP_ENDDOWNLOAD) {
        if (last != CecState::request_t::BEGIN) windowEndedLocked(*r);
        out.add(kName, __LINE__, t::STATE_ON_EXIT, kName, int(loc.frame), int(loc.uid),
                r->CecStateStr());
        return r->getUseCount();
    }
    const BeginAnswer answer = beginAnswer(rc, status);
    if (answer == BeginAnswer::UNANSWERED) {
        // Nothing is known of the window; the CEC may have opened it, so it
        // is not counted refused either: its last user ends it.
        r->setWindowRefused(false);
        if (r->getUseCount() <= 1) windowRefusedLocked(*r);
    } else if (answer == BeginAnswer::GRANTED) {
        r->setWindowRefused(false);
        r->setWindowOpen();
        if (r->getCecState() == cec_state_t::PENDING_WINDOW_RESPONSE)
            r->setCecState(cec_state_t::IPL_DOWNLOAD);
        else if (r->getCecState() == cec_state_t::WINDOW_WAIT)
            r->setCecState(cec_state_t::DOWNLOAD);
    } else {
        // The refusal answers one user's request: that user gives its use
        // back.  Other users keep theirs, in a window still open for them
        // or with requests of their own out, whose answers say more.
        if (r->getUseCount() <= 1) windowRefusedLocked(*r);
        if (r->getWindowState() != window_state_t::WINDOW_OPEN) r->setWindowRefused(true);
    }
    if (last == CecState::request_t::END)
        windowEndedLocked(*r);
    else if (answer == BeginAnswer::GRANTED && own && r->getUseCount() == 0 && end && end())
        // Its users left while the begin was out, the last one without an
        // end (the window refused to another, or not open for its writes):
        // left open, the window stayed so until the CEC's own time-out.
        endQueuedLocked(*r);
    return r->getUseCount();
}

void CecStates::windowEndedLocked(CecState& r) {
    r.setWindowClosed();
    if (r.getCecState() == cec_state_t::IPL_DOWNLOAD)
        r.setCecState(cec_state_t::IPL_READY);
    else if (r.getCecState() == cec_state_t::DOWNLOAD)
        r.setCecState(cec_state_t::TABLES_LOCKED);
}

void CecStates::endQueuedLocked(CecState& r) {
    r.setLastRequest(CecState::request_t::END);
    windowEndedLocked(r);
    // No user is left to wait for the window: a CEC still waiting (its
    // begins unanswered, or answered while another user held on) goes as on
    // a refusal, as it would once a later begin reply met this end.
    windowRefusedLocked(r);
}

void CecStates::windowRefusedLocked(CecState& r) {
    if (r.getCecState() == cec_state_t::PENDING_WINDOW_RESPONSE)
        r.setCecState(cec_state_t::IPL_READY);
    else if (r.getCecState() == cec_state_t::WINDOW_WAIT)
        r.setCecState(cec_state_t::TABLES_LOCKED);
}

// The CEC may have opened the window and only its answer been lost: the
// last user closes it, so with no user left the CEC goes on as if refused.
// Users still left have their own requests out, whose answers say more.
int CecStates::windowUnanswered(loc_id_t loc, const EndDownload& end) {
    return giveUseBack(
        loc, "CecStates::windowUnanswered",
        [](CecState& r) {
            r.beginAnswered();
            if (r.getUseCount() <= 1) windowRefusedLocked(r);
        },
        end);
}

int CecStates::setWindowOpen(loc_id_t loc) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    if (!r) return NO_ROW;
    r->setWindowOpen();
    return 0;
}

int CecStates::setWindowClosed(loc_id_t loc) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    if (!r) return NO_ROW;
    r->setWindowClosed();
    return 0;
}

int CecStates::getWindowUseCount(loc_id_t loc) {
    CecStateMut g;
    CecState* r = rowLocked(loc);
    return r ? r->getUseCount() : NO_ROW;
}

CecSumData* CecSum::sumRowLocked(loc_id_t loc) {
    unsigned int i = indexLocked(loc);
    if (i >= rows().size()) return nullptr;
    // A CEC added to the table without its summary row gets its row here,
    // at its own index.
    if (sums().size() < rows().size()) sums().resize(rows().size());
    return &sums()[i];
}

void CecSum::addCec(loc_id_t loc) {
    CecStateMut g;
    if (addCecLocked(loc)) sums().resize(rows().size());
}

void CecSum::bumpTableDownLoadErrors(loc_id_t loc) {
    CecStateMut g;
    if (CecSumData* d = sumRowLocked(loc)) ++d->tableDownLoadErrors;
}

void CecSum::setTotalSmas(loc_id_t loc, unsigned int count) {
    CecStateMut g;
    if (CecSumData* d = sumRowLocked(loc)) d->totalSmas = count;
}

void CecSum::reset(loc_id_t loc) {
    CecStateMut g;
    if (CecSumData* d = sumRowLocked(loc)) *d = CecSumData{};
}

CecSumData CecSum::getSumData(unsigned int i) {
    CecStateMut g;
    return i < sums().size() ? sums()[i] : CecSumData{};
}
