// The download-window state of every CEC, shared by the tasks that write
// into a CEC's adapters.  Writes reach the adapters only while the service
// processor holds the CEC's download window open or after the CEC's IPL;
// the use count lets several writers share one window: the first opens it,
// the last lets it close.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "init_trace.h"
#include "qv/locid.h"
#include "vnm/ucode_info.h"
#include "vnm/vnm_glob.h"

// One CEC's row.  Rows are matched by frame and cage only.
class CecState {
  public:
    // The CEC bring-up job has a cec_state_t of its own with the same names
    // and other numbers; both are scoped and never converted by number.
    enum class cec_state_t : uint32_t {
        UNKNOWN = 0,
        INITIAL = 1,
        SMAS_CONFIGD = 2,
        WINDOW_WAIT = 3,
        DOWNLOAD = 4,
        TABLES_LOCKED = 5,
        IPL_READY = 6,
        PENDING_WINDOW_RESPONSE = 7,
        IPL_DOWNLOAD = 8,
    };
    enum class window_state_t : uint32_t { WUNKNOWN = 0, WINDOW_OPEN = 1, WINDOW_CLOSED = 2 };

    explicit CecState(loc_id_t loc) : locid(loc) {}

    loc_id_t getLoc() const { return locid; }
    int getUseCount() const { return use_count; }
    void incrementUseCount() { ++use_count; }
    void decrementUseCount() { --use_count; }
    void setWindowOpen() { window_state = window_state_t::WINDOW_OPEN; }
    void setWindowClosed() { window_state = window_state_t::WINDOW_CLOSED; }
    window_state_t getWindowState() const { return window_state; }
    // The answer to the last request for a window was a refusal: none is
    // open to end.
    bool windowRefused() const { return refused; }
    void setWindowRefused(bool r) { refused = r; }
    cec_state_t getCecState() const { return state; }
    void setCecState(cec_state_t s) { state = s; }
    const char* CecStateStr() const { return stateText(state); }
    void setCecAsyncSeq(uint16_t s) { CspAsyncSeq = s; }
    uint16_t getCecAsyncSeq() const { return CspAsyncSeq; }
    // The kind of the last window request the table queued for the CEC.
    enum class request_t : uint8_t { NONE, BEGIN, END };
    request_t lastRequest() const { return last_request; }
    void setLastRequest(request_t q) { last_request = q; }
    // This manager's begin requests the CEC has still to answer: while one
    // is out, its answer settles a CEC waiting for the window.
    int beginsOut() const { return begins_out; }
    void beginSent() { ++begins_out; }
    // A begin the table did not send (one of another route) is answered
    // too: the count does not go below none.
    void beginAnswered() {
        if (begins_out > 0) --begins_out;
    }
    const std::string& getPendingLevel() const { return PendingSMAucodeLevel; }
    void setPendingLevel(const std::string& l) { PendingSMAucodeLevel = l; }
    const std::string& getUcodeLevel() const { return SMAucodeLevel; }
    void setUcodeLevel(const std::string& l) { SMAucodeLevel = l; }

    // The text of a state ("Unknown" for a number outside the table).
    static const char* stateText(cec_state_t s);

  private:
    loc_id_t locid;
    cec_state_t state = cec_state_t::UNKNOWN;
    int use_count = 0;
    window_state_t window_state = window_state_t::WUNKNOWN;
    bool refused = false;
    request_t last_request = request_t::NONE;
    int begins_out = 0;
    std::string SMAucodeLevel;
    std::string PendingSMAucodeLevel;
    // Nothing sets it; the initialisation control tracks async numbers.
    uint16_t CspAsyncSeq = 0;
};

// The process-wide table.  Every object works on the same static rows
// under the same static mutex, so each task may keep an object of its own.
// Every operation is safe to call from any thread, also while another
// thread adds a CEC.  The rows outlive every thread (they are never
// destroyed), and an operation's trace lines go out after it has given the
// mutex back.
class CecStates {
  public:
    using cec_state_t = CecState::cec_state_t;

    // Results for a CEC without a row, and for a window release with no
    // user left.
    static constexpr int NO_ROW = -99;
    static constexpr int NO_USER = -98;
    // windowResponse with a type other than begin and end download.
    static constexpr int BAD_TYPE = -99;

    CecStates();
    virtual ~CecStates() = default;

    virtual void addCec(loc_id_t loc);

    // Index of the CEC's row; the row count when it has none.
    unsigned int getCecIndex(loc_id_t loc);
    unsigned int CecDataSize();
    // The location of row i; an all-zero location past the last row.
    loc_id_t getLoc(unsigned int i);

    const char* CecStateStr(loc_id_t loc);
    void changeCecState(loc_id_t loc, cec_state_t state);
    void getCecState(loc_id_t loc, cec_state_t& state);
    void setCecAsyncSeq(loc_id_t loc, unsigned short seq);
    unsigned short getCecAsyncSeq(loc_id_t loc);
    void changePendingLevel(loc_id_t loc, std::string level);
    void changeUcodeLevel(loc_id_t loc, std::string level);
    // The pending level becomes the current one; the pending level stays.
    void changeUcodeLevel(loc_id_t loc);
    std::string getPendingLevel(loc_id_t loc);
    std::string getUcodeLevel(loc_id_t loc);
    // Appends frame, cage and current level of every IPL_READY CEC.
    int listUcodeLevel(std::list<ucodeInfo>& out);

    // What queues a user's begin download.
    using BeginDownload = std::function<void()>;
    // Who of the users queues `begin`: the first one only, every one (a
    // user that asks for the window itself, joined or not), or one that
    // finds the window not open with no begin queued since the last end (a
    // user taking over a window handed to it with no end, which an end
    // queued before it came has closed: its writes go behind its begin).
    enum class Asks { FIRST, EVERY, UNOPENED };

    // One more user of the window; 1 tells the caller it is the first and
    // the service processor is to be asked to open it.  With `begin`, the
    // begin download is queued by `begin` in the same step, under the
    // table's lock, so a user joining a window still being asked for finds
    // that begin queued already and its writes go behind it (queued in a
    // step of its own, the begin could follow the joiner's writes, which
    // the CEC refused as outside any window).  For a CEC without a row
    // (NO_ROW) only an every-use asker's `begin` goes.  `asked`: set to
    // whether a begin was queued (none from a backup, or when this user
    // does not ask), so the caller reports only a request that went.
    int beginWindow(loc_id_t loc, const BeginDownload& begin = {}, Asks asks = Asks::FIRST,
                    bool* asked = nullptr);
    // The begin download of `loc` for a window of `seconds`, queued through
    // `via` (a request builder), its first user byte `user1`; none when
    // this manager is not the master at the time.  A backup asks for no
    // window: the CEC keeps one for every manager, and a backup's begin
    // opened it with no end of its own to close it but the CEC's time-out.
    // Left empty, the table counts no begin out whose answer it would wait for.
    template <class Via>
    static BeginDownload beginThrough(Via& via, loc_id_t loc, unsigned short seconds,
                                      uint8_t user1 = 0) {
        if (!VNM_Glob::isaSNM()) return nullptr;
        return [&via, loc, seconds, user1] {
            via.CspBeginDownload(loc, seconds, user1, 0);
            via.QueueRequests(0);
        };
    }
    // What queues a window's end download; false when it queued none (a
    // backup manager sends none).
    using EndDownload = std::function<bool()>;

    // One user less; 0 tells the caller to let the window close.  With
    // `end`, the last user's end download is queued by `end` in the same
    // step, under the table's lock, and the window counts as closed from
    // then on: a user taking it after the release asks for the next
    // window, and its begin is queued behind the end.  Queued in a step of
    // its own, the end could follow another task's begin and writes (the
    // CEC granted that begin as the window open already, then closed the
    // window and refused the writes).
    // A window whose request the CEC refused (and none asked for since)
    // is not open: its last user's release queues no end, and a CEC still
    // waiting for the window goes as refused.  So does one whose last
    // release queues no end (none given, or a backup's, which sends none)
    // with none of this manager's begins still to be answered: no one is
    // left to wait for the window, and no answer is coming that would
    // settle it.  `ended`: set to whether the release queued the end.
    int endWindow(loc_id_t loc, const EndDownload& end = {}, bool* ended = nullptr);
    // The end download of `loc` queued through `via` (a request builder),
    // when `send` and this manager is the master at the time of the end.
    // A backup sends none: the CEC keeps one window for every manager, and
    // a backup's end would close the master's under the master's writes.
    template <class Via>
    static EndDownload endThrough(Via& via, loc_id_t loc, bool send = true) {
        return [&via, loc, send] {
            if (!send || !VNM_Glob::isaSNM()) return false;
            via.CspEndDownload(loc);
            via.QueueRequests(0);
            return true;
        };
    }
    // With no user of the window left, `end` queues its end download in
    // the same step, under the table's lock, and the window counts as
    // closed from then (see endWindow); true when it did.  Read and ended
    // in two steps, the end could follow another task's take, begin and
    // writes.
    bool endUnused(loc_id_t loc, const EndDownload& end);
    // endWindow for a user that asked for the window itself (Asks::EVERY):
    // for a CEC without a row, whose begin went all the same, `end` queues
    // the end download here (no other user can hold that window).
    int endAskedWindow(loc_id_t loc, const EndDownload& end, bool* ended = nullptr);
    // endWindow whose end download `via` queues, when `send`.
    template <class Via>
    int releaseWindow(loc_id_t loc, Via& via, bool send = true, bool* ended = nullptr) {
        return endWindow(loc, endThrough(via, loc, send), ended);
    }
    // Applies the service processor's reply to a begin (111) or end (112)
    // download request.  A refused begin leaves every use with its user:
    // the requester gives its own back (endWindow); the waiting state goes
    // as refused when the requester is the only user.
    // Each reply goes to the task that queued its request, so one may be
    // handled after another task queued a later request: a reply acts as
    // the answer to the table's last request of its kind, whose place in the
    // order the CEC had the requests decides.  An end reply with a begin
    // queued after that end changes nothing: the window's state is that
    // begin's.  A begin reply with an end queued after that begin leaves
    // the window closed, as that end left it.  With no request queued by
    // the table, a reply acts as it says; so does another manager's end
    // (`own` false), which closes the window for every manager.
    // A begin reply with a return code (`rc`) and no status of the
    // service processor's got no answer from the CEC (see beginAnswer): the
    // window does not count as open, and with no other user the waiting
    // state goes as on a refusal; its uses stay with their users, and the
    // last one's release ends the window the CEC may have opened.
    // A window granted to this manager after every user has left with no
    // end queued behind the begin has no one to end it: `end` queues its
    // end download at once, under the table's lock (see endWindow), and the
    // CEC goes on as an ended window leaves it.  With no end queued (none
    // given, or a backup's, which sends none) the CEC counts downloading.
    int windowResponse(loc_id_t loc, unsigned int type, unsigned char status, bool own = true,
                       int rc = 0, const EndDownload& end = {});
    // What a begin download reply says of the window.  Status 18 is a
    // window open already; another status is the CEC's refusal; a return
    // code with no status came from no answer of the CEC (the reply timed
    // out, or the request never reached it).
    enum class BeginAnswer { GRANTED, REFUSED, UNANSWERED };
    static BeginAnswer beginAnswer(int rc, unsigned char status);
    // No answer came to a begin request, asked again as often as it may be:
    // one user less, and with none left the waiting state goes as on a
    // refusal.  0 tells the caller to let the window close (the CEC may have
    // opened it).
    int windowUnanswered(loc_id_t loc, const EndDownload& end = {});
    int setWindowOpen(loc_id_t loc);
    int setWindowClosed(loc_id_t loc);
    int getWindowUseCount(loc_id_t loc);

  protected:
    // The scoped hold of CecStatesMut.
    class CecStateMut : public CheckedHold {
      public:
        CecStateMut();
    };

    // Steps of the locked operations; the caller holds CecStatesMut.
    static unsigned int indexLocked(loc_id_t loc);
    static CecState* rowLocked(loc_id_t loc);
    // Adds the row unless one exists; true when it added one.
    static bool addCecLocked(loc_id_t loc);
    // One use less after `step` on the row; traced as `name`.  With none
    // left, `end` queues the end download (see endWindow).
    static int giveUseBack(loc_id_t loc, const char* name, void (*step)(CecState&),
                           const EndDownload& end, bool* ended = nullptr);
    // The window's end reached (or, queued, will reach) the CEC first.
    static void windowEndedLocked(CecState& r);
    // The end download was queued: the last request, the window ended.
    static void endQueuedLocked(CecState& r);
    // A CEC waiting for its window has it refused: its tables stay locked,
    // or, after its boot, it stays IPL-ready.
    static void windowRefusedLocked(CecState& r);

    // The rows, in the order added; read and changed under CecStatesMut.
    static std::vector<CecState>& rows();
    static pthread_mutex_t CecStatesMut;
    bool init_done = false;
};

// Per-CEC counters of the initialisation.  Row i belongs to the CEC of
// row i of the table; a row is added only with its CEC, so they stay
// aligned.  The counters are read and changed under the table's mutex.
struct CecSumData {
    uint32_t tableDownLoadErrors = 0;
    uint32_t totalSmas = 0;
    uint32_t SmasInEPmap = 0;
    uint32_t p0LinksTimed = 0;
    uint32_t p1LinksTimed = 0;
};

class CecSum : public CecStates {
  public:
    void addCec(loc_id_t loc) override;
    void bumpTableDownLoadErrors(loc_id_t loc);
    void setTotalSmas(loc_id_t loc, unsigned int count);
    void reset(loc_id_t loc);
    // A copy of row i; a zero row past the last one.
    CecSumData getSumData(unsigned int i);

  private:
    // The CEC's counter row, or null when the CEC has no row; the caller
    // holds CecStatesMut.
    static CecSumData* sumRowLocked(loc_id_t loc);

    // One counter row per row of the table, under CecStatesMut.
    static std::vector<CecSumData>& sums();
};

extern CecStates CS;
extern CecSum CecSummary;
