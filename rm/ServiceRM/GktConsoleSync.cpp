// The consoles that share a machine keep its CECCSP and ROZU events equal:
// each pulls from the other and tells it to pull.  A pull of a machine is
// claimed in its record under the table's lock, so two never run at once,
// and while one runs no notice goes back to the peer (an event the pull
// stores is the peer's own).
#include <cstdint>
#include <cstring>
#include <new>

#include "GktCalls.h"
#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "resclient/mc_api.h"
#include "seUtils.h"
#include "srmcommon/srm_trace.h"

using namespace telk_rmf;

namespace {

const char kServiceEvent[] = "Zyb.ServiceEvent";

// The attributes of the one-event pull.
const char* const kOneEventAttr[] = {"VYTId",      "VYTName",       "Status",  "CalledHome",
                                     "CEComments", "CECommentsNew", "FRUList", "FRUListAdditional",
                                     "FRUListNew", "Nodes"};
constexpr unsigned kOneEventAttrCount = sizeof kOneEventAttr / sizeof kOneEventAttr[0];
static_assert(kOneEventAttrCount == 10);

// Filled once: the pulls of two machines may run at once.
qv_char_t** oneEventAttrs() {
    static qv_char_t** const names = [] {
        static qv_char_t* list[kOneEventAttrCount];
        for (unsigned i = 0; i < kOneEventAttrCount; ++i)
            list[i] = const_cast<char*>(kOneEventAttr[i]);
        return list;
    }();
    return names;
}

// A session to the other console's hub; null with a warning `failed`
// (host, rc) when it does not open.
mc_sess_hndl_t peerSession(const char* host, const char* failed) {
    return srm::openPeerSession(host, "before _start_session (%s)", failed);
}

void endPeerSession(mc_sess_hndl_t h) {
    if (h != nullptr && mc_end_session_1(h) != 0) __VWarning("_end_session fails!");
}

// `text` is `key`, or `key` with the "Zyb," prefix the events carry.
bool sameKey(const char* text, const char* key) {
    if (text == nullptr) return false;
    if (strncmp(text, "Zyb,", 4) == 0) text += 4;
    return strcmp(text, key) == 0;
}

// The peer's texts of the class and of the two log lines of one class.
struct PeerClass {
    const char* name;
    const char* before;
    const char* failed;
    const char* noData;
    const char* value;
};
const PeerClass kPeerClasses[] = {
    {"CECCSP", "Before CECCSP getHighestChangeCounter remVytSessHndl=%d",
     "CECCSP getHiChangeCounter failed rc=%d", "Remote CECCSP getHiChangeCounter=%d",
     "Remote CECCSP HiChangeCounter=%d"},
    {"ROZU", "Before ROZU getHighestChangeCounter remVytSessHndl=%d",
     "ROzU getHiChangeCounter failed rc=%d", "Remote ROzU getHiChangeCounter=%d",
     "Remote ROzU HiChangeCounter=%d"}};

// The pull goes on when its claim was taken; otherwise what stopped it is
// said with the pull's own texts: `invalidCEC` for a machine with no
// record, `exit` after the notice of a pull of it already running.
bool pullClaimed(GktRccp::PeerClaim claim, const char* invalidCEC, const char* exit) {
    switch (claim) {
        case GktRccp::PeerClaim::NoCEC:
            __VWarning("%s", invalidCEC);
            return false;
        case GktRccp::PeerClaim::Unused:
            return false;
        case GktRccp::PeerClaim::Busy:
            __VWarning("Skipping: In MIDDLE of a Vyt Sync!");
            __VTrace("%s", exit);
            return false;
        case GktRccp::PeerClaim::Claimed:
            break;
    }
    return true;
}

}  // namespace

GktRccp::PeerClaim GktRccp::claimPeerPull(const char* mtm, const char* ms, bool skipAware,
                                          char (&host)[25]) {
    std::lock_guard<std::mutex> hold(cecMutex);
    CECState* c = findCECLocked(mtm, ms);
    if (c == nullptr) return PeerClaim::NoCEC;
    if (!c->occupied || (skipAware && c->synced)) return PeerClaim::Unused;
    if (c->syncStarted) return PeerClaim::Busy;
    c->syncStarted = true;
    memcpy(host, c->otherHost, sizeof host);
    host[sizeof host - 1] = '\0';
    return PeerClaim::Claimed;
}

bool GktRccp::peerPullStartable(const char* mtm, const char* ms) {
    std::lock_guard<std::mutex> hold(cecMutex);
    const CECState* c = findCECLocked(mtm, ms);
    return c != nullptr && (c->infoMask & 0x2) != 0 && !c->syncStarted;
}

bool GktRccp::peerEventFits(const mc_attribute_t* attrs, unsigned count, const char* mtm,
                            const char* ms) {
    const qv_structured_data_t* sd = firstNodeEntry(attrs, count);
    if (sd == nullptr || sd->element_count <= NF_CecMS) return false;
    const char* cls = sd->elements[NF_ErrorClass].data_type == QV_CHAR_PTR
                          ? sd->elements[NF_ErrorClass].value.ptr_char
                          : nullptr;
    // Type-model and serial are arrays of one text in a node entry.
    auto first = [&](int f) -> const char* {
        if (sd->elements[f].data_type == QV_CHAR_PTR) return sd->elements[f].value.ptr_char;
        if (sd->elements[f].data_type != QV_CHAR_PTR_ARRAY) return nullptr;
        const qv_array_t* arr = sd->elements[f].value.ptr_array;
        return arr != nullptr && arr->element_count > 0 ? arr->elements[0].ptr_char : nullptr;
    };
    return cls != nullptr && (strcmp(cls, "CECCSP") == 0 || strcmp(cls, "ROZU") == 0) &&
           sameKey(first(NF_CecMT), mtm) && sameKey(first(NF_CecMS), ms);
}

void GktRccp::syncWithOneVyt(const char* mtm, const char* ms, const qv_resource_handle_t* handle) {
    if (handle != nullptr) {
        __VTrace("Enter syncWithOneVyt.2 MTMS=(%s, %s)", mtm, ms);
        char host[25];
        if (!pullClaimed(claimPeerPull(mtm, ms, false, host), "Exit syncWithOneVyt.2: invalid CEC",
                         "Exit syncWithOneVyt.2"))
            return;
        if (mc_sess_hndl_t h = peerSession(host, "mc_start_session(%s) failed rc=%d.")) {
            mc_query_rsp_t* rsp = nullptr;
            const int rc = callNode(h, [&] {
                return mc_query_p_handle_bp_1(h, &rsp, *handle, oneEventAttrs(),
                                              kOneEventAttrCount);
            });
            if (rc != 0 || rsp == nullptr) {
                __VError("mc_query_p_select_bp failed. rc=%d", rc);
            } else {
                __VDebug("num attr return = %d", int(rsp->mc_attr_count));
                ServiceEventRccp* se =
                    dynamic_cast<ServiceEventRccp*>(getRmcp()->findRccpByName(kServiceEvent));
                if (rsp->mc_error.mc_errnum != 0 || rsp->mc_attr_count == 0 ||
                    rsp->mc_attrs == nullptr) {
                    __VWarning("No SE resource find!");
                } else if (!peerEventFits(rsp->mc_attrs, rsp->mc_attr_count, mtm, ms)) {
                    // The handle names no CEC event of this machine there:
                    // taken, it could overwrite an unrelated local event.
                    __VWarning(
                        "syncWithOneVyt.2: the peer's event is no CECCSP or ROZU event "
                        "of <%s,%s>, not taken",
                        mtm, ms);
                } else if (se != nullptr) {
                    __VDebug("Ready for update SE!");
                    se->intChangeResource(nullptr, rsp->mc_attrs, rsp->mc_attr_count);
                }
            }
            if (rsp != nullptr) mc_free_response_1(rsp);
            endPeerSession(h);
        }
        releaseVytSync(mtm, ms);
        __VTrace("Exit syncWithOneVyt.2");
        return;
    }

    __VTrace("Enter syncWithOneVyt MTMS=(%s, %s)", mtm, ms);
    char host[25];
    if (!pullClaimed(claimPeerPull(mtm, ms, true, host), "Exit syncWithOneVyt: invalid CEC",
                     "Exit syncWithOneVyt"))
        return;
    if (mc_sess_hndl_t h = peerSession(host, "_start_session(%s) failed rc=%d.")) {
        // CECCSP first: a peer that cannot answer it is not asked for ROZU.
        for (const PeerClass& c : kPeerClasses) {
            __VDebug(c.before, 1);
            __VDebug("MTMS=<%s,%s>", mtm, ms);
            uint32_t value = 0;
            int rc = 0;
            unsigned errnum = 0;
            const HighestAnswer a =
                askHighestChangeCounter(this, h, mtm, ms, c.name, "", nullptr, value, rc, errnum);
            if (a == HighestAnswer::CallFailed || a == HighestAnswer::Refused) {
                __VWarning(c.failed, a == HighestAnswer::Refused ? int(errnum) : rc);
                break;
            }
            if (a == HighestAnswer::NoData) {
                __VDebug(c.noData, 0);
                break;
            }
            if (a == HighestAnswer::BadValue) {
                __VWarning("Bad pdata!!");
                break;
            }
            __VDebug(c.value, int(value));
            if (value > 0) DoSyncSE(this, h, c.name, 0, value);
        }
        endPeerSession(h);
    }
    releaseVytSync(mtm, ms);
    __VTrace("Exit syncWithOneVyt");
}

void GktRccp::syncWithOtherVyts() {
    __VTrace("Enter syncWithOtherVyts");
    for (unsigned i = 0; i < getCECArrSize(); ++i) {
        char mtm[25], ms[25];
        bool skip, occupied;
        {
            std::lock_guard<std::mutex> hold(cecMutex);
            if (i >= cecArray.size() || cecArray[i] == nullptr) continue;
            const CECState& c = *cecArray[i];
            memcpy(mtm, c.mtm, sizeof mtm);
            memcpy(ms, c.ms, sizeof ms);
            skip = c.synced;
            occupied = c.occupied;
        }
        mtm[24] = ms[24] = '\0';
        __VTrace("syncWith MTMS=%s_%s", mtm, ms);
        __VDebug("cnum=%d, syncVyt=%d, occupied=%d", int(i), int(skip), int(occupied));
        if (!occupied || skip || mtm[0] == '\0' || ms[0] == '\0') continue;
        const uint32_t mask = getVytInfo(mtm, ms);
        {
            std::lock_guard<std::mutex> hold(cecMutex);
            if (CECState* c = findCECLocked(mtm, ms)) c->infoMask = mask;
        }
        if (mask & 0x2) {
            syncWithOneVyt(mtm, ms, nullptr);
            setRemoteVytOutOfSync(mtm, ms, nullptr);
        }
    }
    __VTrace("Exit syncWithOtherVyts");
}

void GktRccp::setRemoteVytOutOfSync(const char* mtm, const char* ms,
                                    const qv_resource_handle_t* handle) {
    __VTrace("Enter setRemoteVytOutOfSync MTMS=(%s, %s)", mtm, ms);
    bool known, busy = false;
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        const CECState* c = findCECLocked(mtm, ms);
        known = c != nullptr;
        if (known) busy = c->syncStarted;
    }
    if (!known) {
        __VWarning("setRemoteVytOutOfSync: invalid CEC");
        return;
    }
    if (busy) {
        __VWarning("setRemoteVyt: Skipping: In MIDDLE of Vyt Sync.");
        return;
    }
    auto* data = new (std::nothrow) RemVytSyncData{this, {}, {}, {}};
    if (data == nullptr) {
        __VWarning("Out of memory!");
        return;
    }
    snprintf(data->mtm, sizeof data->mtm, "%.24s", mtm);
    snprintf(data->ms, sizeof data->ms, "%.24s", ms);
    if (handle != nullptr) data->handle = *handle;
    if (const int rc = startActionThread([this, data] { setRemVytSyncThread(data); }); rc != 0) {
        delete data;
        __VError("Fail to create __setRemVytSyncThread rc=%d", rc);
    }
    __VTrace("Exit setRemoteVytOutOfSync");
}

void GktRccp::setRemVytSyncThread(RemVytSyncData* data) {
    __VTrace("Enter __setRemVytSyncThread args=0x%lx",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(data)));
    __VDebug("MTMS=<%s,%s>", data->mtm, data->ms);
    PrintRHandle(&data->handle);
    char host[25] = "";
    bool known = false, occupied = false, other = false;
    {
        std::lock_guard<std::mutex> hold(cecMutex);
        if (const CECState* c = findCECLocked(data->mtm, data->ms)) {
            known = true;
            occupied = c->occupied;
            other = (c->infoMask & 0x2) != 0;
            memcpy(host, c->otherHost, sizeof host);
            host[sizeof host - 1] = '\0';
        }
    }
    if (!known) {
        __VWarning("__setRemVytSyncThread: Invalid CEC");
    } else if (!occupied) {
        __VTrace("-- CEC not Occupied");
    } else if (!other) {
        __VTrace("syncthread: No Other Pym");
    } else if (mc_sess_hndl_t h =
                   peerSession(host, "syncThread: mc_start_session(%s) failed rc=%d.")) {
        __VDebug("before invoke class action sessHndl=%d", 1);
        // {MTypeModel, MSerial, RHandle}
        auto* input = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + 2 * sizeof(qv_structured_data_element_t)));
        if (input != nullptr) {
            input->element_count = 3;
            input->elements[0].data_type = QV_CHAR_PTR;
            input->elements[0].value.ptr_char = data->mtm;
            input->elements[1].data_type = QV_CHAR_PTR;
            input->elements[1].value.ptr_char = data->ms;
            input->elements[2].data_type = QV_RSRC_HANDLE_PTR;
            input->elements[2].value.ptr_rsrc_handle = &data->handle;
            mc_class_action_rsp_2_t* rsp = nullptr;
            qv_uint32_t count = 0;
            const int rc = callNode(h, [&] {
                return mc_invoke_class_action_bp_2(h, &rsp, &count, "Zyb.Gkt", "setVytOutOfSync",
                                                   nullptr, 0, input);
            });
            if (rc != 0) __VWarning("syncThread: failed rc=%d", rc);
            if (rsp != nullptr) mc_free_response_1(rsp);
            free(input);
        }
        endPeerSession(h);
    }
    delete data;
    __VTrace("Exit __setRemVytOutOfSyncThread");
}
