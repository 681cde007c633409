// The fifteen class actions of Zyb.Gkt: the per-machine switches, the
// surveillance timers and prune limits, the node list, and the requests of
// peer consoles to pull events.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "GKTSurveillance.h"
#include "GktRccp.h"
#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

// Serves both as the lowest limit caSetPrune accepts and as the value caGetPrune answers for both
// limits, so changing it moves the check and the answer together.
inline constexpr uint32_t kPruneDays = 90;
inline constexpr char kSwitchManagerList[] = "/opt/vyt/bin/lsswmanprop";
// The six trailing X characters are what mkstemp replaces. It writes into its argument, so
// getSNMList works on a local copy of this constant.
inline constexpr char kTmpTemplate[] = "/var/vyt/tmp/vnmlist.XXXXXX";
// The trailing colon lets getSNMList append the inherited PATH directly; these directories are
// therefore searched before the inherited ones.
inline constexpr char kListPath[] = "/opt/ZybJava2-131/jre/bin:/usr/bin/:/bin:/opt/vyt/bin/:";

// The answer of an action; integers are unsigned except where the caller
// asks otherwise (getNodesInfo).
struct Answer {
    // Owned by the Answer and released in its destructor. The texts its elements point to are
    // borrowed from the caller.
    qv_structured_data_t* sd;
    explicit Answer(unsigned n) {
        // The structure already holds one element, so room is added for n - 1 more: six elements
        // take the structure plus five. The test for n == 0 keeps the unsigned subtraction from
        // wrapping. calloc leaves each slot zeroed until a setter fills it.
        sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + (n ? n - 1 : 0) * sizeof(*sd->elements)));
        // Thrown before anything is sent. When it reaches invokeClassAction, the handler there
        // turns it into an error response.
        if (sd == nullptr) throw telk_base::CNoMemory();
        sd->element_count = n;
    }
    ~Answer() { free(sd); }
    // A copy would hold the same sd and free it a second time.
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // The setters do not check i against element_count, so the caller must keep i below the n
    // given to the constructor. Each returns *this, which lets an answer be built and sent in one
    // expression.
    Answer& number(unsigned i, uint32_t v) {
        sd->elements[i].data_type = QV_UINT32;
        sd->elements[i].value.val_uint32 = v;
        return *this;
    }
    Answer& signedNumber(unsigned i, int32_t v) {
        sd->elements[i].data_type = QV_INT32;
        sd->elements[i].value.val_int32 = v;
        return *this;
    }
    // Stores the pointer, not the characters: v has to stay alive until send has returned. The
    // cast is there because the element's field is not const.
    Answer& text(unsigned i, const char* v) {
        sd->elements[i].data_type = QV_CHAR_PTR;
        sd->elements[i].value.ptr_char = const_cast<char*>(v);
        return *this;
    }
    // Ownership stays with the Answer. In the chained calls the temporary lives to the end of the
    // full expression, so sd is still allocated while the response uses it.
    void send(RMActionResponse* resp, int id) { resp->actionResponse(id, sd); }
};

// The input read by position.  The class's definitions name the types, but
// a client may send others: an element of another type counts as missing,
// so a number is never taken for a text.
struct Input {
    const qv_structured_data_t* sd;
    // A null input counts as having no elements, so the readers below can be called on it.
    bool has(unsigned n) const { return sd != nullptr && sd->element_count >= n; }
    // Null covers three cases alike: the element is absent, has another type, or carries a null
    // pointer. The bound is checked here too, which is why handlers may read their texts before
    // testing has() themselves.
    const char* text(unsigned i) const {
        if (!has(i + 1) || sd->elements[i].data_type != QV_CHAR_PTR) return nullptr;
        return sd->elements[i].value.ptr_char;
    }
    // On false, v is left as the caller set it. A signed element is taken over modulo 2^32, so -1
    // arrives as 4294967295; a caller for whom the sign matters has to convert back, as caSetPrune
    // does.
    bool number(unsigned i, uint32_t& v) const {
        if (!has(i + 1)) return false;
        const qv_structured_data_element_t& e = sd->elements[i];
        if (e.data_type == QV_UINT32)
            v = e.value.val_uint32;
        else if (e.data_type == QV_INT32)
            v = uint32_t(e.value.val_int32);
        else
            return false;
        return true;
    }
    const qv_resource_handle_t* handle(unsigned i) const {
        if (!has(i + 1) || sd->elements[i].data_type != QV_RSRC_HANDLE_PTR) return nullptr;
        return sd->elements[i].value.ptr_rsrc_handle;
    }
};

// A refused request: the code alone, then an error entry without an error.
void refuse(RMActionResponse* resp, int id, uint32_t code) {
    __VTrace("class action %d answers %u", id, code);
    // Sends the code as an ordinary one-element answer. The response is not completed here:
    // invokeClassAction does that for most ids, refuseAndComplete for the other two.
    Answer(1).number(0, code).send(resp, id);
    resp->actionErrorResponse(id, nullptr);
}

// Ids 13 and 14 complete their response themselves.
void refuseAndComplete(RMActionResponse* resp, int id, uint32_t code) {
    refuse(resp, id, code);
    resp->responseComplete();
}

void answerCode(RMActionResponse* resp, int id, uint32_t code) {
    Answer(1).number(0, code).send(resp, id);
}

// Gives the position in kEEDClasses, which is also the index into CECState::eed, so the two must
// keep the same order. The comparison is exact, case included. Callers have to test for -1 before
// indexing.
int eedIndex(const char* errorClass) {
    for (int i = 0; i < 6; ++i)
        if (strcmp(errorClass, kEEDClasses[i]) == 0) return i;
    return -1;
}

// A null source becomes an empty text, and a long one is cut to room - 1 characters with a
// terminator. Pass the size of the target array, not of a pointer.
void copyText(char* to, size_t room, const char* from) {
    snprintf(to, room, "%s", from != nullptr ? from : "");
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------------------

void GktRccp::invokeClassAction(RMActionResponse* resp, int actionId, qv_structured_data_t* input) {
    using Handler = void (GktRccp::*)(qv_structured_data_t*, RMActionResponse*, int);
    // Indexed by action id, so the order here is the protocol: the entry at 0 answers id 0, and
    // those at 13 and 14 must stay the two that complete their own response. gktActionNames is
    // read with the same index.
    static const Handler handlers[kGktActionCount] = {
        &GktRccp::caSetEEDCollect,
        &GktRccp::caGetEEDCollect,
        &GktRccp::caSetCallHome,
        &GktRccp::caGetCallHome,
        &GktRccp::caSetPrune,
        &GktRccp::caGetPrune,
        &GktRccp::caGetNodesInfo,
        &GktRccp::caSetSurveillance,
        &GktRccp::caGetSurveillance,
        &GktRccp::caSetSurvTimers,
        &GktRccp::caGetSurvTimers,
        &GktRccp::caSetSurveillanceNotification,
        &GktRccp::caGetSurveillanceNotification,
        &GktRccp::caSetVytOutOfSync,
        &GktRccp::caSetPymSwitchOutOfSync,
    };
    // Has to come before the trace below, which already uses the id as an index into the name
    // table.
    if (actionId < 0 || actionId >= kGktActionCount) {
        actionNotSupported(resp, actionId);
        resp->responseComplete();
        return;
    }
    __VTrace("invokeClassAction %s", gktActionNames[actionId]);
    // Ids 13 and 14 complete their own response before their thread starts;
    // a completed response is gone (the flag outlives it).
    const std::shared_ptr<const std::atomic<bool>> completed = resp->watchCompletion();
    const bool completesItself = actionId == 13 || actionId == 14;
    try {
        (this->*handlers[actionId])(input, resp, actionId);
    } catch (std::exception& e) {
        // Out of memory while answering, say: nothing was changed that the
        // answer would have confirmed, and the client is told why.
        __VError("class action %d failed: %s", actionId, e.what());
        // An exception thrown after the handler completed its response can only be logged;
        // touching resp from here on would use an object that is gone.
        if (completed->load()) return;
        cu_error_t* error = RMMapExceptionToError(e);
        resp->actionErrorResponse(actionId, error);
        // The mapped error is released after it has been sent, since the error response still
        // reads it. A null mapping is sent as it is and has nothing to release.
        if (error != nullptr) cu_rel_error_1(error);
        resp->responseComplete();
        return;
    }
    // Completes the response once for the thirteen ids whose handlers merely answer. Doing it for
    // 13 or 14 as well would complete a response that has already ended.
    if (!completesItself) resp->responseComplete();
}

// ---- the collection and call-home switches --------------------------------------------------

CECState* GktRccp::findOrAddCEC(const char* mtm, const char* ms, bool writesSettings) {
    // Looks the machine up first, then applies the limit on machines without a managed node, and
    // adds a record last. Null means either that the limit refused the machine or that no record
    // could be added; the callers answer 24 for both.
    CECState* cec = findCEC(mtm, ms);
    bool managed = false;
    if (cec != nullptr) {
        std::lock_guard<std::mutex> hold(cecMutex);
        managed = cec->managed;
    }
    // A machine with a managed node skips the admission test. Known but unmanaged machines still
    // go through it, with the third argument false to say that no new record is needed.
    // writesSettings is true for the switches that writeSwitch stores and false for the collection
    // switches.
    if (!managed && !unmanagedMachineAdmitted(mtm, ms, cec == nullptr, writesSettings)) {
        __VWarning("Machine <%s*%s> refused: %u machines without a managed node are kept", mtm, ms,
                   kMaxUnmanagedMachines);
        return nullptr;
    }
    // addCEC reports just success or failure, so the new record is fetched with a second lookup.
    if (cec == nullptr && addCEC(mtm, ms)) cec = findCEC(mtm, ms);
    return cec;
}

void GktRccp::caSetEEDCollect(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caSetEEDCollection");
    const Input input{in};
    uint32_t flag = 0;
    if (!input.has(4)) {
        __VError("\tInvalid input.");
        return refuse(resp, id, 22);
    }
    const bool flagRead = input.number(3, flag);
    bool forwarded = false;
    // A value of 10 or more marks a request handed on by another console, with the switch value in
    // what remains: 11 is a forwarded 1 and 10 a forwarded 0. A plain 5 is not forwarded and fails
    // the range test below, and 12 fails it too, because 2 is left after the subtraction.
    if (flagRead && flag > 9) {
        __VDebug("Found remote setCallHome request action=%d", int(flag));
        forwarded = true;
        flag -= 10;
    }
    const char* mtm = input.text(0);
    const char* ms = input.text(1);
    const char* errorClass = input.text(2);
    __VDebug("CecMT/MS   =<%s, %s>", mtm ? mtm : "NULL", ms ? ms : "NULL");
    __VDebug("ErrorClass =%s", errorClass ? errorClass : "NULL");
    __VDebug("Collect action=%d", int(flag));
    if (mtm == nullptr || ms == nullptr || errorClass == nullptr || !flagRead || flag > 1) {
        __VError("caSetEEDCollection: Invalid input.");
        return refuse(resp, id, 22);
    }
    CECState* cec = findOrAddCEC(mtm, ms, false);
    if (cec == nullptr) {
        __VWarning("Can't find CEC!");
        return refuse(resp, id, 24);
    }
    const int which = eedIndex(errorClass);
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        // The index can be -1 for a class outside the table, and the guard keeps that from being
        // used as a subscript.
        if (which >= 0) cec->eed[which] = flag != 0;
        __VDebug("EED_OS=%d, EED_CSP=%d", cec->eed[0], cec->eed[1]);
    }
    answerCode(resp, id, 0);
    // Only a request that came straight from a client is passed on. Passing on a forwarded one as
    // well would send the same setting round between the consoles again.
    if (!forwarded) startPropagation(id, flag, mtm, ms, errorClass);
    __VTrace("Exit __caSetEEDCollection.OK");
}

void GktRccp::caGetEEDCollect(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caGetEEDCollect");
    const Input input{in};
    if (!input.has(3)) {
        __VError("\tInvalid input.");
        return refuse(resp, id, 22);
    }
    const char* mtm = input.text(0);
    const char* ms = input.text(1);
    const char* errorClass = input.text(2);
    __VDebug("CecMT      =%s", mtm ? mtm : "NULL");
    __VDebug("CecMS      =%s", ms ? ms : "NULL");
    __VDebug("ErrorClass =%s", errorClass ? errorClass : "NULL");
    // A class outside the six has no switch to read: it is refused rather
    // than answered with a value no record holds.
    if (mtm == nullptr || ms == nullptr || errorClass == nullptr || eedIndex(errorClass) < 0) {
        __VError("caGetEEDCollect: Invalid input.");
        return refuse(resp, id, 22);
    }
    // Preset to 1 (collect), the value answered if GetEEDCollection leaves it alone. The lookup
    // result is handed over unchecked, so an unknown machine arrives there as null, and this read
    // adds no record.
    int flag = 1;
    GetEEDCollection(findCEC(mtm, ms), errorClass, flag);
    Answer(2).number(0, 0).number(1, uint32_t(flag)).send(resp, id);
    __VTrace("\t __caGetEEDCollect.OK");
}

void GktRccp::caSetCallHome(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caSetCallHome");
    const Input input{in};
    const char* mtm = input.text(0);
    const char* ms = input.text(1);
    uint32_t flag = 0;
    // The texts were read before the element count is tested, which works because Input gives null
    // for a missing element. flag is filled by the last operand, so it counts only once the whole
    // condition has passed.
    if (!input.has(3) || mtm == nullptr || ms == nullptr || !input.number(2, flag)) {
        __VError("\tInvalid input.");
        return refuse(resp, id, 22);
    }
    bool forwarded = false;
    // Same marking as in caSetEEDCollect, but with no upper bound afterwards: whatever is left is
    // taken as on when it is not zero.
    if (flag > 9) {
        __VDebug("Found remote SetCallHome request");
        forwarded = true;
        flag -= 10;
    }
    __VDebug("SetEED CecMTMS=%s,%s act=%d", mtm, ms, int(flag));
    CECState* cec = findOrAddCEC(mtm, ms, true);
    if (cec == nullptr) return refuse(resp, id, 24);
    writeSwitch(cec, &CECState::callHome, flag != 0);
    answerCode(resp, id, 0);
    if (!forwarded) startPropagation(id, flag, mtm, ms, "");
    __VTrace("Exit ACTION caSetCallHome.OK");
}

void GktRccp::writeSwitch(CECState* cec, bool CECState::*which, bool on) {
    // Changes one switch under the table's lock and copies all three along with the machine's
    // names, because WriteGKTSettings takes the full set. The write then works on the copies with
    // cecMutex released, so other users of the table do not wait for it.
    bool callHome, surveillance, notify;
    char mtm[25], ms[25];
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        // The member pointer picks the switch to change. It must be set before the three copies
        // below, or the old value would be written out.
        cec->*which = on;
        callHome = cec->callHome;
        surveillance = cec->surveillance;
        notify = cec->survNotify;
        copyText(mtm, sizeof mtm, cec->mtm);
        copyText(ms, sizeof ms, cec->ms);
    }
    WriteGKTSettings(mtm, ms, callHome, surveillance, notify);
}

void GktRccp::getSwitchAction(qv_structured_data_t* in, RMActionResponse* resp, int id,
                              const char* name, const char* debugName, bool CECState::*which) {
    __VTrace("Enter ACTION %s", name);
    const Input input{in};
    const char* mtm = input.text(0);
    const char* ms = input.text(1);
    if (!input.has(2) || mtm == nullptr || ms == nullptr) {
        __VError("\tInvalid input.");
        return refuse(resp, id, 22);
    }
    __VDebug("%sCecMTMS =%s,%s", debugName, mtm, ms);
    // Tries the table first and falls back to the stored settings when intGetSwitch finds no
    // record. A machine that is not in the table thus gets code 0 and a value rather than 24, and
    // no record is added for it.
    int flag = 1;
    if (intGetSwitch(mtm, ms, which, flag) != 0) {
        __VDebug("%s: Can't find MTMS.", name);
        // Preset to on, so a switch that ReadGKTSettings does not fill in is answered as 1.
        bool callHome = true, surveillance = true, notify = true;
        ReadGKTSettings(mtm, ms, callHome, surveillance, notify);
        const bool values[] = {callHome, surveillance, notify};
        // Pairs each member pointer with the local value at the same position. Both arrays must
        // keep the same order, or one switch would be answered with the value of another.
        const bool CECState::*fields[] = {&CECState::callHome, &CECState::surveillance,
                                          &CECState::survNotify};
        for (int i = 0; i < 3; ++i)
            if (fields[i] == which) flag = values[i] ? 1 : 0;
    }
    Answer(2).number(0, 0).number(1, uint32_t(flag)).send(resp, id);
    __VTrace("Exit %s.OK action=%d", name, flag);
}

void GktRccp::caGetCallHome(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    getSwitchAction(in, resp, id, "caGetCallHome", "", &CECState::callHome);
}

void GktRccp::caGetSurveillance(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    getSwitchAction(in, resp, id, "caGetSurveillance", "GetSurveillance ", &CECState::surveillance);
}

void GktRccp::caGetSurveillanceNotification(qv_structured_data_t* in, RMActionResponse* resp,
                                            int id) {
    getSwitchAction(in, resp, id, "caGetSurveillanceNotification", "GetSurveillanceNotification ",
                    &CECState::survNotify);
}

void GktRccp::setSwitchAction(qv_structured_data_t* in, RMActionResponse* resp, int id,
                              const char* name, bool CECState::*which) {
    __VTrace("Enter ACTION %s", name);
    const Input input{in};
    const char* mtm = input.text(0);
    const char* ms = input.text(1);
    uint32_t flag = 0;
    // Unlike caSetCallHome, the flag here carries no forwarding mark and the setting is not
    // propagated: 1 and 11 both simply mean on.
    if (!input.has(3) || mtm == nullptr || ms == nullptr || !input.number(2, flag)) {
        __VError("\tInvalid input.");
        return refuse(resp, id, 22);
    }
    // Skips the leading "ca" of the action's name, so "caSetSurveillance" is traced as
    // "SetSurveillance"; name must have at least those two characters.
    __VDebug("%s CecMTMS=%s,%s act=%d", name + 2, mtm, ms, int(flag));
    CECState* cec = findOrAddCEC(mtm, ms, true);
    if (cec == nullptr) return refuse(resp, id, 24);
    writeSwitch(cec, which, flag != 0);
    // Just the surveillance switch is passed to the Java side; the notification switch ends with
    // the settings. A failure is logged and the client still gets 0, since the switch itself has
    // been written by then. Before the bridge is up, the call is a no-op that returns 0.
    if (which == &CECState::surveillance) {
        const int rc = Surveillance_setSurveillance(mtm, ms, short(flag != 0 ? 1 : 0));
        if (rc != 0) __VError("Surveillance_setSurveillance failed - rc=%d", rc);
    }
    answerCode(resp, id, 0);
    __VTrace("Exit ACTION %s.OK", name);
}

void GktRccp::caSetSurveillance(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    setSwitchAction(in, resp, id, "caSetSurveillance", &CECState::surveillance);
}

void GktRccp::caSetSurveillanceNotification(qv_structured_data_t* in, RMActionResponse* resp,
                                            int id) {
    setSwitchAction(in, resp, id, "caSetSurveillanceNotification", &CECState::survNotify);
}

// ---- prune limits and timers ----------------------------------------------------------------

void GktRccp::caSetPrune(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caSetPrune.");
    const Input input{in};
    uint32_t vyt = 0, cec = 0;
    if (!input.has(2) || !input.number(0, vyt) || !input.number(1, cec)) {
        __VError("\tInvalid input.");
        return refuse(resp, id, 22);
    }
    __VDebug("VytLimit =%d", int(vyt));
    __VDebug("CECLimit =%d", int(cec));
    // Compared as the signed numbers the class declares: a negative limit
    // is below 90, not a huge one.
    if (int32_t(vyt) < int32_t(kPruneDays) || int32_t(cec) < int32_t(kPruneDays)) {
        __VWarning("caSetPrune: Invalid input.");
        return refuse(resp, id, 22);
    }
    answerCode(resp, id, 0);
    __VTrace("Exit caSetPrune.OK");
}

void GktRccp::caGetPrune(qv_structured_data_t*, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caGetPrune.");
    Answer(3).number(0, 0).number(1, kPruneDays).number(2, kPruneDays).send(resp, id);
    __VTrace("Exit ACTION caGetPrune.OK");
}

void GktRccp::caSetSurvTimers(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caSetSurvTimers");
    const Input input{in};
    // By position: connected, disconnected, interval. No range is checked here; the three values
    // go to intSetSurvTimers as they were read.
    uint32_t t[3] = {0, 0, 0};
    if (!input.has(3) || !input.number(0, t[0]) || !input.number(1, t[1]) ||
        !input.number(2, t[2])) {
        __VError("\tInvalid input.");
        return refuse(resp, id, 22);
    }
    __VDebug("caSetSurvTimers conn=%d, disconn=%d, intv=%d", int(t[0]), int(t[1]), int(t[2]));
    intSetSurvTimers(t[0], t[1], t[2]);
    answerCode(resp, id, 0);
    __VTrace("Exit ACTION caSetSurvTimers.OK");
}

void GktRccp::caGetSurvTimers(qv_structured_data_t*, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caGetSurvTimers");
    uint32_t c = 0, d = 0, i = 0;
    intGetSurvTimers(c, d, i);
    // Element 0 is the code, so the timers sit one place further on than in the input of
    // caSetSurvTimers: connected is input 0 there and answer 1 here.
    Answer(4).number(0, 0).number(1, c).number(2, d).number(3, i).send(resp, id);
    __VTrace("Exit caGetSurvTimers.OK conn=%d, disconn=%d, intv=%d", int(c), int(d), int(i));
}

// ---- the node list ----------------------------------------------------------------------------

void GktRccp::caGetNodesInfo(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter caGetNodesInfo");
    const Input input{in};
    const char* mtm = input.text(0);
    const char* ms = input.text(1);
    // Sends the closing entry, which has the same six elements as a node entry but empty texts.
    // Its code tells the client why the list ends: 1 after a full run, 22 for invalid input. Node
    // entries carry 0, so a request that matches nothing gets the single entry with code 1.
    auto last = [&](int32_t code) {
        Answer(6)
            .signedNumber(0, code)
            .text(1, "")
            .text(2, "")
            .text(3, "")
            .text(4, "")
            .signedNumber(5, 0)
            .send(resp, id);
    };
    if (!input.has(2) || mtm == nullptr || ms == nullptr) {
        __VError("\tInvalid input.");
        last(22);
        __VTrace("Exit caGetNodesInfo");
        return;
    }
    __VDebug("CecMT=<%s>, CecMS=<%s>\n", mtm, ms);
    printAllNodes();
    // Each listed record is copied under the session lock; the answers go
    // out after it, so a slow client never holds the table.
    struct Listed {
        std::string name, lpar, os, kernel;
        int32_t active;
    };
    std::vector<Listed> listed;
    // Two empty texts select the nodes of all machines. With one of them empty, the pair still
    // goes through isMTMS.
    const bool all = mtm[0] == '\0' && ms[0] == '\0';
    {
        std::lock_guard<std::recursive_mutex> hold(sessionMutex);
        for (unsigned int i = 0; i < remSessionCount; ++i) {
            const NodeSession* s = remSessions[i].get();
            // A free slot stays inside the counted range of the table, so it has to be skipped
            // rather than taken as the end.
            if (s->activeFlag == kNodeFree) continue;
            if (all) {
                __VDebug("MTMS==NULL, get it all");
            } else if (s->isMTMS(mtm, ms)) {
                __VDebug("Found valid MTMS");
            } else {
                continue;
            }
            __VDebug("getNodes %d", int(i));
            // The number sent as the node's state: 0 when it is not active, otherwise a level from
            // its capability bits. The strongest is tested first, so a node with both
            // kCapFileActions and kCapDistributed gives 3, not 2; an active one with none of the
            // tested bits gives 1.
            int32_t active = 0;
            if (s->activeFlag == kNodeActive) {
                if (s->CapMasks & kCapFileActions)
                    active = 3;
                else if (s->CapMasks & (kCapDistributed | 0x1))
                    active = 2;
                else
                    active = 1;
            }
            // The text fields become strings of their own here, so the session may change or go
            // away once the lock is released.
            listed.push_back({s->Name, s->LParID, s->OSName, s->KernelVersion, active});
        }
    }
    // The answers borrow their text pointers from listed, which outlives the loop.
    for (const Listed& l : listed)
        Answer(6)
            .signedNumber(0, 0)
            .text(1, l.name.c_str())
            .text(2, l.lpar.c_str())
            .text(3, l.os.c_str())
            .text(4, l.kernel.c_str())
            .signedNumber(5, l.active)
            .send(resp, id);
    last(1);
    __VTrace("Exit caGetNodesInfo");
}

// ---- pulls asked for by peer consoles ---------------------------------------------------------

void GktRccp::caSetVytOutOfSync(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caSetVytOutOfSync");
    const Input input{in};
    const char* mtm = input.text(0);
    const char* ms = input.text(1);
    const qv_resource_handle_t* handle = input.handle(2);
    if (!input.has(3) || mtm == nullptr || ms == nullptr || handle == nullptr) {
        __VError("\tInvalid input.");
        return refuseAndComplete(resp, id, 22);
    }
    // Copies the request before the response is completed; past that point the code works from the
    // copy alone.
    RemVytSyncData copy{this, {}, {}, *handle};
    copyText(copy.mtm, sizeof copy.mtm, mtm);
    copyText(copy.ms, sizeof copy.ms, ms);
    PrintRHandle(&copy.handle);
    __VDebug("caSetVytOutOfSync CecMTMS=%s,%s", mtm, ms);
    // Unlike the switch setters, this request does not add an unknown machine: it is refused with
    // 24.
    if (findCEC(mtm, ms) == nullptr) {
        __VError("caSetVytOutOfSync - can't find CEC");
        return refuseAndComplete(resp, id, 24);
    }
    // The peer is answered and released before the pull starts, so 0 means the request was
    // accepted, not that events have been fetched.
    answerCode(resp, id, 0);
    resp->responseComplete();
    // The pull claims the machine itself (under the table's lock): a pull
    // already running is seen here and again there.
    if (peerPullStartable(copy.mtm, copy.ms)) {
        // A failed allocation gives null, which startOwningThread logs. Nothing can be reported to
        // the peer any more, so no exception is wanted here.
        startOwningThread(new (std::nothrow) RemVytSyncData(copy), &GktRccp::doVytSyncRHThread,
                          "__doVytSyncRHThread");
    }
    __VTrace("Exit ACTION caSetVytOutOfSync");
}

void GktRccp::releaseVytSync(const char* mtm, const char* ms) {
    // Ends the claim that keeps a second pull of this machine out. The record is looked up afresh
    // with the variant for callers already holding cecMutex, a plain mutex that must not be locked
    // twice by one thread. A record that has gone meanwhile needs no release.
    std::lock_guard<std::mutex> hold(cecMutex);
    CECState* c = findCECLocked(mtm, ms);
    if (c != nullptr) c->syncStarted = false;
}

void GktRccp::doVytSyncRHThread(RemVytSyncData* data) {
    __VTrace("Enter __doVytSyncRHThread args=0x%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)));
    __VDebug("MTMS=<%s,%s>", data->mtm, data->ms);
    PrintRHandle(&data->handle);
    // Checked again because the record may have gone between the answer and the start of this
    // thread.
    if (findCEC(data->mtm, data->ms) == nullptr) {
        __VWarning("__doSCSyncThread: Invalid CEC");
    } else {
        // No event lock across the pull: the peer may be pulling from this
        // console at the same time, and each answer waits for the event
        // lock of the console that gives it.  Each event the pull stores
        // takes the lock for itself; the machine's claim keeps a second
        // pull of it out.
        static const qv_resource_handle_t kNone{};
        // A handle whose bytes are all zero names no single source, so the whole machine is
        // pulled; any other handle limits the pull to that one.
        if (memcmp(&data->handle, &kNone, sizeof kNone) == 0) {
            __VDebug("Sync all SEs");
            syncWithOneVyt(data->mtm, data->ms, nullptr);
        } else {
            __VDebug("Sync one SE");
            syncWithOneVyt(data->mtm, data->ms, &data->handle);
        }
    }
    // This thread owns data from the moment it starts. startOwningThread frees it just when no
    // thread could be created.
    delete data;
    __VTrace("Exit __setRemVytOutOfSyncThread");
}

void GktRccp::caSetPymSwitchOutOfSync(qv_structured_data_t* in, RMActionResponse* resp, int id) {
    __VTrace("Enter ACTION caSetPymSwitchOutOfSync");
    const Input input{in};
    const char* source = input.text(0);
    uint32_t isMaster = 0, syncAll = 0;
    const qv_resource_handle_t* handle = input.handle(3);
    // The handle may be missing or of another type when syncAll is set, but the element count must
    // be four either way. The && chain also means that the numbers are valid only if read is true.
    const bool read = input.has(4) && source != nullptr && input.number(1, isMaster) &&
                      input.number(2, syncAll) && (syncAll != 0 || handle != nullptr);
    if (read)
        __VDebug("caSetPymSwitchOutOfSync sourcePym=%s destIsMaster=%d, syncAll =%d", source,
                 int(isMaster), int(syncAll));
    // Only a console of the current switch-manager list may make this one
    // pull: otherwise any client could have events taken from anywhere.
    if (!read || !switchManagerListed(source)) {
        __VError("\tInvalid input.");
        return refuseAndComplete(resp, id, 22);
    }
    auto* data = new (std::nothrow) SwitchSyncData{};
    if (data != nullptr) {
        data->owner = this;
        copyText(data->ip, sizeof data->ip, source);
        data->isMaster = int32_t(isMaster);
        data->syncAll = int32_t(syncAll);
        // The handle is dereferenced in this case alone, since with syncAll set it may be null.
        // The stored one then stays zero from the value-initialisation above.
        if (syncAll == 0) {
            data->handle = *handle;
            PrintRHandle(&data->handle);
        }
    }
    answerCode(resp, id, 0);
    resp->responseComplete();
    // data may be null after a failed allocation; that is logged there, after the client has
    // already been answered 0.
    startOwningThread(data, &GktRccp::syncSwitchWithPym, "syncSwitchWithPym");
    __VTrace("Exit ACTION caSetPymSwitchOutOfSync");
}

bool GktRccp::switchManagerListed(const char* address) {
    std::vector<PymInfo> list;
    // A list that is empty or could not be obtained counts as not listed, so a failing command
    // leads to refusal. The address is then compared as exact text, without resolving names or
    // other spellings.
    if (getSNMList(list) <= 0) return false;
    for (const PymInfo& p : list)
        if (strcmp(p.ip, address) == 0) return true;
    return false;
}

// Runs the list command with its output going to a temporary file, then parses that file. Returns
// the number of entries, 0 if there are none or no temporary file could be made, and -1 if the
// command or the reopening failed; list is empty in the last three cases.
int GktRccp::getSNMList(std::vector<PymInfo>& list) {
    __VDebug("getSNMList: starting");
    list.clear();
    char path[sizeof kTmpTemplate];
    memcpy(path, kTmpTemplate, sizeof kTmpTemplate);
    const int fd = mkstemp(path);
    if (fd < 0) {
        __VWarning("mkstemp(%s) failed errno=%d.", path, errno);
        return 0;
    }
    // Stays -1 unless the file is read through, which keeps a failed command distinct from one
    // that printed nothing.
    int count = -1;
    const char* inherited = getenv("PATH");
    const std::string searchPath = std::string("PATH=") + kListPath + (inherited ? inherited : "");
    __VDebug("getSNMList: calling command %s", kSwitchManagerList);
    // The child gets its search path from its own environment: the
    // daemon's environment is not changed under its other threads.
    const std::string command = std::string(kSwitchManagerList);
    // env takes the leading PATH=... argument as a setting for the command it then runs. The
    // strings behind searchPath and command must outlive the spawn, as argv holds just their
    // pointers.
    char* argv[] = {const_cast<char*>("/usr/bin/env"),  const_cast<char*>(searchPath.c_str()),
                    const_cast<char*>(command.c_str()), const_cast<char*>("-t"),
                    const_cast<char*>("man"),           const_cast<char*>("-F"),
                    const_cast<char*>("ip:uptime:"),    nullptr};
    const pid_t pid = srm::spawn("/usr/bin/env", argv, fd);
    // Waits for the child to end before the file is read, so its output is complete. A failed
    // spawn is folded into the same non-zero status.
    const int status = pid < 0 ? -1 : srm::waitChild(pid);
    if (status != 0) {
        // Opened again by name to read from the start; the descriptor given to the child shares
        // its file position and would stand at the end of the output.
        __VWarning("system(%s) failed errno=%d.", kSwitchManagerList, status);
    } else if (FILE* f = fopen(path, "r"); f == nullptr) {
        __VWarning("fopen(%s) failed errno=%d.", path, errno);
    } else {
        char line[68];
        while (fgets(line, sizeof line, f) != nullptr) {
            const char* colon = strchr(line, ':');
            if (colon == nullptr) continue;
            PymInfo p{};
            snprintf(p.ip, sizeof p.ip, "%.*s", int(colon - line), line);
            std::string up(colon + 1);
            // Drops the closing colon and the newline: from "host:1234:" and its newline, up is
            // first "1234:" plus the newline, then "1234". The size test keeps a shorter rest from
            // wrapping to a huge length.
            up.resize(up.size() >= 2 ? up.size() - 2 : 0);
            snprintf(p.uptime, sizeof p.uptime, "%s", up.c_str());
            __VDebug("getSNMList: Pymlist[%d] = %s, %s", int(list.size()), p.ip, p.uptime);
            list.push_back(p);
        }
        fclose(f);
        count = int(list.size());
    }
    // Reached on every path once the temporary file exists, whether or not the command succeeded,
    // so neither the descriptor nor the file is left behind.
    close(fd);
    unlink(path);
    if (count <= 0) list.clear();
    __VDebug("getSNMList: ending %d", count);
    return count;
}

// ---- what the settings actions hand on -------------------------------------------------------

void GktRccp::startPropagation(int actionId, uint32_t flag, const char* mtm, const char* ms,
                               const char* errorClass) {
    // Called after the client has its answer, so a failure here is logged and the local setting
    // stands. The texts are copied into data because the caller's pointers belong to a request
    // that ends before the thread does.
    auto* data = new (std::nothrow) PropThreadData{};
    if (data == nullptr) {
        __VWarning("Failed to create PropagateThread!");
        return;
    }
    data->actionId = actionId;
    data->flag = flag;
    data->owner = this;
    copyText(data->mtm, sizeof data->mtm, mtm);
    copyText(data->ms, sizeof data->ms, ms);
    copyText(data->errorClass, sizeof data->errorClass, errorClass);
    if (startActionThread([this, data] { propagateSetting(data); }) != 0) {
        // No thread took data over, so it is still owned here.
        delete data;
        __VWarning("Failed to create PropagateThread!");
    }
}

int GktRccp::startActionThread(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> hold(actionThreadMutex);
        // Counted before the thread is created. If the new thread counted itself,
        // waitActionThreads could see zero and return while a body was about to run.
        ++actionThreads;
    }
    try {
        std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> hold(actionThreadMutex);
            // Notified with the mutex held, so the waiter cannot get past its wait and let the
            // object go before this call on the condition variable is done.
            if (--actionThreads == 0) actionThreadsDone.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> hold(actionThreadMutex);
        --actionThreads;
        // A caller takes 0 as started, so an error whose code happens to be 0 is turned into -1.
        return e.code().value() != 0 ? e.code().value() : -1;
    }
    return 0;
}

template <class Data>
void GktRccp::startOwningThread(Data* data, void (GktRccp::*body)(Data*), const char* name) {
    // Takes ownership of data in every case: a null is reported, a thread that cannot start has it
    // deleted here, and otherwise body must delete it.
    if (data == nullptr) {
        __VError("Out of memory!");
        return;
    }
    if (const int rc = startActionThread([this, data, body] { (this->*body)(data); }); rc != 0) {
        delete data;
        __VError("Fail to create %s rc=%d", name, rc);
    }
}

void GktRccp::waitActionThreads() {
    // The threads are detached and cannot be joined, so the count stands in for a join. Their
    // bodies use this object, which therefore has to stay alive until the wait returns.
    std::unique_lock<std::mutex> hold(actionThreadMutex);
    actionThreadsDone.wait(hold, [this] { return actionThreads == 0; });
}

void GktRccp::miscStartUp() {
    __VTrace("Enter miscStartUp");
    syncWithOtherVyts();
    initSwitchProcessing();
    __VTrace("Exit miscStartUp");
}
