// The route task after the ideal download: route changes sent as deltas,
// one batch per adapter inside one window use per CEC, and the handlers
// that cause them (an adapter's link up, an adapter recabled, a bad path)
// and the change to master.
#include <algorithm>

#include "CecState.h"
#include "route_texts.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_task.h"

namespace t = route_text;

namespace {

// Frame and uid together name a CEC; the chip, plane and network of the adapter play no part.
bool oneCec(loc_id_t a, loc_id_t b) { return a.frame == b.frame && a.uid == b.uid; }

// Window requests of a CEC are addressed by its frame and cage alone.
loc_id_t cecLocation(unsigned frame, unsigned cage) {
    loc_id_t l{};
    l.type = SMA;
    l.frame = frame;
    l.uid = cage;
    return l;
}

void routeError(const char* text) {
    if (logIt != nullptr) logIt->RouteError(0, reinterpret_cast<const unsigned char*>(text));
}

void appendBatch(std::vector<int>& idx, std::vector<uint64_t>& words, const deltaRoutes& d,
                 loc_id_t loc) {
    RT_TRACE(RT_COMMENTS, loc, t::DP_ADDING, d.index);
    idx.push_back(d.index);
    // Four words go in per index, so index k owns words 4k to 4k + 3. Missing routes are filled
    // with 0 to hold that alignment, and routes beyond the fourth are dropped.
    for (size_t k = 0; k < 4; ++k) words.push_back(k < d.routes.size() ? d.routes[k] : 0);
}

}  // namespace

// ------------------------------------------------------------------ delta processing

void VNM_Route::deltaProcessing(unsigned char srcBuf, unsigned char dest) {
    // One pass of the outer loop sends one adapter's batch. The rest of the queue is sorted into
    // the same CEC, other ready CECs and CECs not ready, then rejoined in that order, so a CEC's
    // adapters follow one another and share one window use.
    if (!RtTable) return;
    std::list<deltaRoutes>& queued = RtTable->DeltaRoutes;
    std::list<deltaRoutes> notReady, nextLoc, nextCec;
    // Frame 0 means that no batch has gone out yet; the checks of lastFrame below rest on that.
    unsigned lastFrame = 0, lastCage = 0;
    loc_id_t currentLoc{};
    const loc_id_t z{};
    while (!queued.empty()) {
        RT_LOG(z, "%s", t::SEPARATOR_OPEN);
        RT_TRACE(RT_COMMENTS, z, t::DP_SENDING, timeStamp());
        if (isCECDeltaReady(queued.front().deltaLoc) == 0) {
            RT_LOC(queued.front().deltaLoc, "%s", t::DP_CANNOT);
            // Moved aside rather than dropped: these deltas return to the queue at the very end.
            // Leaving them at the front would keep the loop from ending.
            notReady.splice(notReady.end(), queued, queued.begin());
            continue;
        }
        activeDeltaDownLoad = true;
        if (VNM_Glob::isaSNM()) {
            RT_TRACE(RT_COMMENTS, z, "%s", t::DP_TOPOLOGY_FALSE);
            // The master withdraws the new topology while a batch goes out and restores it
            // afterwards, unless an ideal download is still active.
            VNM_Glob::setNewTopology(false);
        }
        currentLoc = queued.front().deltaLoc;
        RT_LOC(currentLoc, "%s", t::DP_LOC);
        std::vector<int> idx;
        std::vector<uint64_t> words;
        appendBatch(idx, words, queued.front(), currentLoc);
        queued.pop_front();
        while (!queued.empty()) {
            const loc_id_t l = queued.front().deltaLoc;
            // Gathers the deltas of this adapter wherever they stand in the queue. For A1, B1, A2,
            // A1, with A and B as CECs, the first batch holds both A1 entries, and the queue then
            // reads A2, B1.
            if (l.to_u32() == currentLoc.to_u32()) {
                appendBatch(idx, words, queued.front(), currentLoc);
                queued.pop_front();
            } else if (oneCec(l, currentLoc)) {
                nextLoc.splice(nextLoc.end(), queued, queued.begin());
            } else if (isCECDeltaReady(l) == 1) {
                nextCec.splice(nextCec.end(), queued, queued.begin());
            } else {
                notReady.splice(notReady.end(), queued, queued.begin());
            }
        }
        const bool newCec = currentLoc.frame != lastFrame || currentLoc.uid != lastCage;
        const int f = int(currentLoc.frame), g = int(currentLoc.uid);
        // The use is taken with the first adapter of a CEC; later adapters of the same CEC run
        // under it.
        if (newCec) {
            RT_LOG(currentLoc, t::DP_CEC_STATE, CS.CecStateStr(currentLoc));
            // Only a begin that went is traced: a backup sends none.
            bool asked = false;
            const int uses =
                CS.beginWindow(currentLoc, CecStates::beginThrough(pktRt, currentLoc, 3600),
                               CecStates::Asks::FIRST, &asked);
            RT_TRACE(RT_COMMENTS, currentLoc, t::DP_BEGIN_USE, f, g, uses);
            if (asked) RT_TRACE(RT_COMMENTS, currentLoc, t::DP_CALLING_BEGIN, f, g);
        }
        IO->downloadDeltaRoutes(currentLoc, words, idx, 1, srcBuf, dest);
        deltaLocs d;
        d.sentLoc = currentLoc;
        const int n = int(idx.size());
        // Each index: four writes, and with the flash refresh four opens
        // and closes more; the open and close of the table add two.
        d.magic = dest == 3 ? 12 * n + 2 : 4 * n + 2;
        d.indices = idx;
        RT_LOC(currentLoc, t::DP_MAGIC, d.magic);
        deltaLocList.push_back(d);
        // The previous CEC's use is given back once the first batch of the next CEC has been
        // handed over. The first CEC of a call has no predecessor.
        if (newCec && lastFrame != 0) {
            const loc_id_t prev = cecLocation(lastFrame, lastCage);
            bool ended = false;
            const int uses = CS.releaseWindow(prev, pktRt, true, &ended);
            if (ended) {
                RT_TRACE(RT_COMMENTS, prev, t::DP_CLOSING_END, timeStamp(), int(lastFrame),
                         int(lastCage));
            } else if (uses == 0) {
                // No uses are left, yet no end was sent, which is traced apart from a window that
                // others still hold.
                RT_TRACE(RT_COMMENTS, prev, noEndText(), timeStamp(), "deltaProcessing",
                         int(lastFrame), int(lastCage));
            } else {
                RT_TRACE(RT_COMMENTS, prev, t::DP_STILL_IN_USE, timeStamp(), int(lastFrame),
                         int(lastCage));
            }
            RT_TRACE(RT_COMMENTS, prev, t::DP_END_USE, int(lastFrame), int(lastCage), uses);
        }
        lastFrame = currentLoc.frame;
        lastCage = currentLoc.uid;
        RT_LOG(z, "%s", t::SEPARATOR_CLOSE);
        // Tells that a batch is being handed over, not that its replies are in; those are counted
        // through deltaLocList.
        activeDeltaDownLoad = false;
        if (!activeIdealDownLoad && VNM_Glob::isaSNM()) {
            RT_TRACE(RT_COMMENTS, z, "%s", t::DP_TOPOLOGY_TRUE);
            VNM_Glob::setNewTopology(true);
        }
        // The same CEC goes first. In the other order the next pass would change CEC and this one
        // would need a second window use later.
        queued.splice(queued.end(), nextLoc);
        queued.splice(queued.end(), nextCec);
    }
    // The loop gives a use back on a change of CEC, so the last CEC's use is still held here.
    // currentLoc is the adapter of the last batch sent and names that CEC.
    if (lastFrame != 0) {
        bool ended = false;
        const int uses = CS.releaseWindow(currentLoc, pktRt, true, &ended);
        const int f = int(currentLoc.frame), g = int(currentLoc.uid);
        if (ended) {
            RT_TRACE(RT_COMMENTS, currentLoc, t::DP_CALLING_END, timeStamp(), f, g);
        } else if (uses == 0) {
            RT_TRACE(RT_COMMENTS, currentLoc, noEndText(), timeStamp(), "deltaProcessing", f, g);
        } else {
            RT_TRACE(RT_COMMENTS, currentLoc, t::DP_STILL_IN_USE, timeStamp(), f, g);
        }
        RT_TRACE(RT_COMMENTS, currentLoc, t::DP_END_USE, f, g, uses);
    }
    RT_TRACE(RT_COMMENTS, z, "%s", lastFrame == 0 ? t::DP_NOTHING : t::DP_COMPLETE);
    // Deltas of CECs that weren't ready wait in RtTable for a later call.
    queued.splice(queued.end(), notReady);
}

void VNM_Route::trackDeltas(loc_id_t loc, int error) {
    if (deltaLocList.empty()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::TD_EMPTY);
        return;
    }
    // A reply belongs to the oldest batch of its adapter still counting.
    auto it = std::find_if(deltaLocList.begin(), deltaLocList.end(), [&](const deltaLocs& d) {
        return !d.finished && d.sentLoc.to_u32() == loc.to_u32();
    });
    if (it == deltaLocList.end()) {
        RT_LOC(loc, "%s", t::TD_NOT_FOUND);
        return;
    }
    // The reply is counted inside this trace call, so the line can't be removed as mere tracing.
    RT_TRACE(RT_COMMENTS, loc, t::TD_COUNT, ++it->cnt);
    // Error 2 and error 1 go to separate counters, and a nonzero code marks the whole batch as
    // failed. Replies with errors still count toward magic, so a batch with failures finishes too.
    if (error == 2) ++it->dlErrors.CSPerrors;
    if (error == 1) ++it->dlErrors.DBerrors;
    if (error != 0) it->success = false;
    if (it->cnt != it->magic) return;
    it->finished = true;
    RT_LOC(loc, "%s", t::TD_FINISHED);
    // Its counts stay in the tally; the list keeps only batches in flight.
    deltaDoneOk += it->success;
    deltaDoneFailed += !it->success;
    deltaDoneCsp += it->dlErrors.CSPerrors;
    ++deltaDoneFinished;
    deltaLocList.erase(it);
}

// Changes the routes that the adapters in from use to reach dest. RtTable must exist, which the
// handlers make sure of through routedNetwork. They call deltaProcessing afterwards to send what
// is queued.
void VNM_Route::deltasToward(loc_id_t dest, const std::vector<loc_id_t>& from) {
    for (loc_id_t src : from) {
        // An adapter gets no delta toward itself, so callers may pass lists that contain dest.
        if (src.to_u32() == dest.to_u32()) continue;
        // A fresh copy per call keeps a change made to the argument from reaching the next source.
        loc_id_t d = dest;
        RtTable->modifyAdapterRoutes(src, d);
    }
}

bool VNM_Route::adapterTables(loc_id_t loc, unsigned short epId, const char* routesFailed,
                              const char* pathsFailed, const char* noTable) {
    loc_id_t l = loc;
    const char* failure = nullptr;
    // The steps build on one another and stop at the first failure, whose text is the one traced.
    // The size test comes before the indexing, so an endpoint number such as 0xFFFF from a failed
    // getEP can't read past the table.
    if (RtTable->generateAdapterRoutes(l) < 0)
        failure = routesFailed;
    else if (RtTable->generatePathTable(epId) < 0)
        failure = pathsFailed;
    else if (size_t(epId) >= RtTable->adapt_rtbl_ptr.size() || !RtTable->adapt_rtbl_ptr[epId])
        failure = noTable;
    if (failure != nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", failure);
        return false;
    }
    // AR is set on success alone, and the handlers pass it to downloadRoutes. After false it may
    // still hold an earlier adapter's table.
    AR = RtTable->adapt_rtbl_ptr[epId];
    return true;
}

bool VNM_Route::pushPending(loc_id_t loc, unsigned short epId, unsigned short scn, int which,
                            std::shared_ptr<RouteGeneration> gen) {
    routeLocs e;
    e.sentLoc = loc;
    e.whichSmaNeedsRoutes = which;
    e.epId = epId;
    e.scn = scn;
    // The entry keeps its own reference to the tables, so they outlive a replacement of RtTable
    // while the download runs. Without an explicit generation it takes the current one.
    e.gen = gen ? std::move(gen) : RtTable;
    e.endpoints = Num_EndPts;
    // Replies find their entry by location alone: a second entry of the
    // same adapter would never see one, and would hold its CEC's window and
    // the new topology for good.  The adapter's entry starts over with this
    // download instead (replies still due to the one it replaces count with
    // it: the service processor writes the tables in order), and its CEC
    // has counted the adapter already.
    if (routeLocs* r = pending(loc)) {
        RT_LOC(loc, "%s", t::PP_RESTARTED);
        *r = e;
        // False tells the caller to leave out storeCEC, since a second call would count this
        // adapter twice for its CEC.
        return false;
    }
    pendingLocs.push_back(e);
    return true;
}

// ------------------------------------------------------------------ change to master

void VNM_Route::changeToSnm(MSG* m) {
    // Brings a new master to the point where it has tables and up-to-date routes. It sends nothing
    // itself.
    curLoc = m->hw.loc;
    if (m->GetRet() != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::CT_RC);
        return;
    }
    RT_TRACE(RT_COMMENTS, curLoc, "%s", t::CT_HEAD);
    // The role is checked again here because the message alone doesn't prove that this node is the
    // master.
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::CT_SLAVE);
        return;
    }
    RT_TRACE(RT_COMMENTS, curLoc, "%s", t::CT_MASTER);
    const int net = establishEndPoints();
    if (net <= 0) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::CT_NO_TOPOLOGY);
        return;
    }
    // Tables are built here when there are none; routedNetwork, used by the other handlers, treats
    // their absence as an error.
    if (!RtTable) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::CT_NO_GENIDEAL);
        if (GenIdealTables() < 0) {
            RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::CT_GENIDEAL_FAILED);
            return;
        }
    }
    if (RtTable->needNewRoutes(net) < 0) {
        RT_TRACE(RT_COMMENTS, curLoc, "%s", t::SEPARATOR_OPEN);
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::CT_NEED_FAILED);
        RT_TRACE(RT_COMMENTS, curLoc, "%s", t::SEPARATOR_CLOSE);
        routeError(t::CT_NEED_FAILED_TEXT);
    }
}

// The network whose routes a change at `loc` needs, with the ideal tables
// there and its new routes computed; 0 after tracing why not.
int VNM_Route::routedNetwork(loc_id_t loc, const char* noTopology, const char* needFailed,
                             const char* needFailedText) {
    // The endpoints are established before the routes are recomputed, and needNewRoutes gets the
    // network found here. Callers need this to succeed before they queue deltas or build an
    // adapter's tables.
    const int net = establishEndPoints();
    if (net < 1) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", noTopology);
        return 0;
    }
    if (!RtTable) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::PE_NO_TABLES);
        return 0;
    }
    if (RtTable->needNewRoutes(net) < 0) {
        RT_LOG(loc, "%s", t::SEPARATOR_OPEN);
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", needFailed);
        RT_LOG(loc, "%s", t::SEPARATOR_CLOSE);
        routeError(needFailedText);
        return 0;
    }
    return net;
}

// ------------------------------------------------------------------ link-up

void VNM_Route::smaLinkUp(MSG* m) {
    // Downloads a full set of tables to the adapter that came up, then sends deltas toward it to
    // the adapters with valid tables. From the point where its tables exist, a failure to start
    // the download is closed off locally and the deltas still go out.
    auto* v = dynamic_cast<Vnm_MSG*>(m);
    if (v == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "SmaLinkUp");
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    if (m->GetRet() != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::LU_RC);
        return;
    }
    RT_LOC(loc, "%s", t::LU_HEAD);
    RT_TRACE(RT_COMMENTS, loc, t::LU_PORT, int(v->port));
    // The late adapter's job took a use of the window for its bring-in and
    // hands it over with this message: the adapter's download gives it back,
    // or this handler does when no download starts.
    const int net =
        routedNetwork(loc, t::LU_NO_TOPOLOGY, t::LU_NEED_FAILED, t::LU_NEED_FAILED_TEXT);
    if (net < 1) {
        // No download will start, so nothing else would give back the use that came with the
        // message.
        releaseUses(loc, 1);
        return;
    }
    unsigned short scn = 0xFFFF, epId = 0xFFFF;
    // A failed lookup isn't the end here: epId stays 0xFFFF and adapterTables decides whether
    // there is a table for it.
    if (DB->getEP(loc, scn, epId) != 0)
        RT_LOG(loc, "%s", t::LU_GETEP_FAILED);
    else
        RT_LOG(loc, t::LU_EPID_SCN, int(epId), int(scn));
    if (!adapterTables(loc, epId, t::LU_GEN_ROUTES, t::LU_GEN_PATHS, t::LU_NO_AR)) {
        releaseUses(loc, 1);
        return;
    }
    // Books the use that came with the message on this adapter, so that the end of its download
    // gives it back.
    holdWindow(loc);
    RT_LOG(loc, t::LU_CEC_STATE, CS.CecStateStr(loc));
    // Starts as UNKNOWN, so a lookup that sets nothing falls into the cannot-open branch.
    CecState::cec_state_t state = CecState::cec_state_t::UNKNOWN;
    CS.getCecState(loc, state);
    const int f = int(loc.frame), g = int(loc.uid);
    if (state == CecState::cec_state_t::IPL_READY) {
        RT_TRACE(RT_COMMENTS, loc, t::LU_OPENING, timeStamp(), f, g);
        const int uses =
            CS.beginWindow(loc, CecStates::beginThrough(pktRt, loc, 1800), CecStates::Asks::EVERY);
        // This use comes on top of the one handed over, so it needs a hold of its own. A count of
        // 0 means none was taken.
        if (uses > 0) holdWindow(loc);
        RT_TRACE(RT_COMMENTS, loc, t::LU_BEGIN_USE, f, g, uses);
    } else if (state == CecState::cec_state_t::IPL_DOWNLOAD) {
        RT_TRACE(RT_COMMENTS, loc, t::LU_ALREADY_OPEN, timeStamp(), f, g);
    } else {
        // The branches differ in window handling and tracing; the download below is started in
        // this case too.
        RT_TRACE(RT_COMMENTS, loc, t::LU_CANNOT_OPEN, timeStamp(), f, g);
    }
    // Takes the adapter out of the finished list before it becomes pending, so that an old result
    // doesn't stand beside the new download.
    removeFromFinished(loc);
    const bool added = pushPending(loc, epId, scn);
    RT_LOG(loc, t::LU_PUSHED, int(pendingLocs.size()));
    // Must precede downloadRoutes: its failure path closes the adapter through finishCEC, which
    // needs the CEC to have been counted.
    if (added) storeCEC(loc, 0, 1);
    activeIdealDownLoad = true;
    if (VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::LU_TOPOLOGY_FALSE);
        VNM_Glob::setNewTopology(false);
    }
    if (IO->downloadRoutes(AR.get(), loc, Num_EndPts, 25, routeMagic) < 0) {
        // Nothing was queued for it: it is over now.
        saveError(loc, 2);
        removeAck(loc, 2);
        finishCEC(loc);
    }
    RT_TRACE(RT_COMMENTS, loc, t::LU_MAGIC, routeMagic);
    // Cleared before the query and again after use, because the member is shared by the handlers
    // and old locations would receive deltas.
    validLocs.clear();
    if (DB->getRtTblValid(net, validLocs) == 0)
        RT_TRACE(RT_COMMENTS, loc, "%s", t::LU_DELTAS);
    else
        RT_TRACE(RT_COMMENTS, loc, "%s", t::LU_NO_VALID);
    deltasToward(loc, std::vector<loc_id_t>(validLocs.begin(), validLocs.end()));
    validLocs.clear();
    deltaProcessing(1, 3);
}

// ------------------------------------------------------------------ recabling

void VNM_Route::smaRecable(MSG* m) {
    // The other adapters learn the new routes toward the recabled one first, by deltas; only then
    // is its own full download prepared. Unlike smaLinkUp it receives no window use with the
    // message, so the early returns have none to give back.
    auto* v = dynamic_cast<Vnm_MSG*>(m);
    if (v == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "SmaRecable");
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    if (m->GetRet() != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::RB_RC);
        return;
    }
    const unsigned short epid = v->epid, newScn = v->new_scn;
    RT_LOC(loc, "%s", t::RB_HEAD);
    RT_TRACE(RT_COMMENTS, loc, t::RB_EPID, int(epid));
    RT_TRACE(RT_COMMENTS, loc, t::RB_OLD_SCN, int(v->old_scn));
    RT_TRACE(RT_COMMENTS, loc, t::RB_NEW_SCN, int(newScn));
    // Recomputes the routes, which both the deltas and the adapter's own tables depend on, so it
    // comes before either.
    const int net =
        routedNetwork(loc, t::RB_NO_TOPOLOGY, t::RB_NEED_FAILED, t::RB_NEED_FAILED_TEXT);
    if (net < 1) return;
    validLocs.clear();
    if (DB->getRtTblValid(net, validLocs) != 0) RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_NO_VALID);
    if (validLocs.empty()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_VALID_EMPTY);
    } else {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_VALID_HEAD);
        for (const loc_id_t& l : validLocs) RT_LOC(l, "%s", t::RB_VALID_LOC);
    }
    RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_DELTAS);
    // With no valid tables on record, the adapters whose download finished with success serve as
    // the sources instead.
    if (validLocs.empty()) {
        std::vector<loc_id_t> done;
        loc_id_t lastDone{};
        for (const routeLocs& r : finishedLocs)
            if (r.success && r.sentLoc.to_u32() != loc.to_u32()) {
                done.push_back(r.sentLoc);
                lastDone = r.sentLoc;
            }
        deltasToward(loc, done);
        RT_LOC(lastDone, "%s", t::RB_FINISHED_LOC);
    } else {
        deltasToward(loc, std::vector<loc_id_t>(validLocs.begin(), validLocs.end()));
        validLocs.clear();
    }
    deltaProcessing(1, 3);
    // Adapters still downloading may hold tables computed before the recabling, so they get the
    // deltas in a second round.
    if (pendingLocs.empty()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_NO_PENDING);
    } else {
        std::vector<loc_id_t> pend;
        for (const routeLocs& r : pendingLocs) pend.push_back(r.sentLoc);
        deltasToward(loc, pend);
        RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_PENDING_LOC);
        deltaProcessing(1, 3);
    }
    RT_LOC(loc, "%s", t::RB_IDEAL_FOR);
    // On failure the deltas are already out, but nothing is pending and no window use is held, so
    // a plain return is enough.
    if (!adapterTables(loc, epid, t::RB_GEN_ROUTES, t::RB_GEN_PATHS, t::RB_NO_AR)) return;
    RT_LOG(loc, t::RB_CEC_STATE, CS.CecStateStr(loc));
    CecState::cec_state_t state = CecState::cec_state_t::UNKNOWN;
    CS.getCecState(loc, state);
    const int f = int(loc.frame), g = int(loc.uid);
    // The deltas above may have asked for this CEC's window a moment ago
    // (an IPL-ready CEC then waits for the answer): the download joins
    // that window like one already open.
    const bool ipl = state == CecState::cec_state_t::IPL_READY ||
                     state == CecState::cec_state_t::IPL_DOWNLOAD ||
                     state == CecState::cec_state_t::PENDING_WINDOW_RESPONSE;
    // Done ahead of both outcomes: the adapter is added either to the finished list just below or
    // to the pending list, and an old finished entry would be a duplicate.
    removeFromFinished(loc);
    if (!ipl && state != CecState::cec_state_t::DOWNLOAD) {
        // Nothing would be sent: a pending entry would never finish and the
        // CEC would hold the new topology back for good.
        RT_TRACE(RT_COMMENTS, loc, t::RB_CANNOT, f, g);
        RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_NOT_PENDING);
        routeLocs e;
        e.sentLoc = loc;
        e.epId = epid;
        e.scn = newScn;
        // The adapter is recorded as finished with its new number, so its recabling is still
        // counted although nothing is downloaded.
        finishedLocs.push_back(e);
        ++numRecable;
        return;
    }
    const bool added = pushPending(loc, epid, newScn);
    RT_LOG(loc, t::RB_PUSHED, int(pendingLocs.size()));
    activeIdealDownLoad = true;
    if (VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::RB_TOPOLOGY_FALSE);
        VNM_Glob::setNewTopology(false);
    }
    if (added) storeCEC(loc, 0, 1);
    // Only after the IPL does the recabled row ask for a window of its own.
    const int uses = CS.beginWindow(loc, ipl ? CecStates::beginThrough(pktRt, loc, 1800) : nullptr);
    if (uses > 0) holdWindow(loc);
    RT_TRACE(RT_COMMENTS, loc, t::RB_BEGIN_USE, f, g, uses);
    if (ipl) {
        // A count of 1 means this is the first use, so the window is being opened now; a higher
        // one means the download joined a window in use.
        if (uses == 1)
            RT_TRACE(RT_COMMENTS, loc, t::RB_OPENING, f, g);
        else
            RT_TRACE(RT_COMMENTS, loc, t::RB_ALREADY_OPEN, f, g);
    }
    // The three IPL states pass 3 here and DOWNLOAD passes 2; other states have returned above.
    if (IO->downloadRoutes(AR.get(), loc, Num_EndPts, ipl ? 3 : 2, routeMagic) < 0) {
        // No replies will come for a download that didn't start, so the entry is failed and closed
        // here. Left pending, it would keep the CEC unfinished.
        saveError(loc, 2);
        removeAck(loc, 2);
        finishCEC(loc);
    }
    RT_TRACE(RT_COMMENTS, loc, t::RB_MAGIC, routeMagic);
    ++numRecable;
}

// ------------------------------------------------------------------ path errors

void VNM_Route::smaPathErr(MSG* m) {
    // Routes around a bad path from the reporting adapter to one destination, using the tables
    // already there. It neither builds tables nor recomputes the routes of the network.
    auto* v = dynamic_cast<Vnm_MSG*>(m);
    if (v == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "SmaPathErr");
        return;
    }
    loc_id_t loc = m->hw.loc;
    curLoc = loc;
    if (m->GetRet() != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::PE_RC);
        return;
    }
    RT_LOC(loc, "%s", t::PE_HEAD);
    RT_TRACE(RT_COMMENTS, loc, t::PE_INDEX, int(v->index));
    // The destination is in the low 16 bits of the index: 0x10005 gives endpoint 5.
    const unsigned short destId = static_cast<unsigned short>(v->index & 0xFFFF);
    RT_TRACE(RT_COMMENTS, loc, t::PE_DEST, int(destId));
    if (!RtTable) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::PE_NO_TABLES);
        return;
    }
    loc_id_t destLoc{};
    if (DB->getSMAloc(destId, destLoc) != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::PE_GETSMALOC);
        return;
    }
    const int r = RtTable->handleBadPath(loc, destLoc);
    // A result of 1 means that there is nothing to change, a negative one that no new route could
    // be set up. Other values go on to the sending of the deltas.
    if (r == 1) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::PE_NOT_FAULTY);
        return;
    }
    if (r < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::PE_FAILED);
        if (logIt != nullptr) logIt->SysEvent(destId);
        return;
    }
    RT_TRACE(RT_COMMENTS, loc, "%s", t::PE_SENDING);
    // With dest 2 a batch of n indices expects 4 * n + 2 replies, against 12 * n + 2 for the dest
    // 3 of the link-up and recabling handlers. The call sends the whole queue, including deltas
    // left waiting by earlier calls if their CECs are ready now.
    deltaProcessing(2, 2);
    IO->uploadDeltas(loc, destId, 1, 0, 1, 0x21);
}
