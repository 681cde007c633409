// The route task's bookkeeping of full downloads: replies counted per
// adapter, the next table started when one completes, adapters moved from
// pending to finished, CECs completed and their windows given back, and the
// tally written into the route log.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

constexpr int MPFLAGS_OPS = 6;  // two words of open, write, close

bool sameCec(const CECs& c, loc_id_t loc) {
    return c.CECframe == int(loc.frame) && c.CECcage == int(loc.uid);
}

}  // namespace

routeLocs* VNM_Route::pending(loc_id_t loc) {
    for (routeLocs& r : pendingLocs)
        if (r.sentLoc.to_u32() == loc.to_u32()) return &r;
    return nullptr;
}

CECs* VNM_Route::cecOf(loc_id_t loc) {
    for (CECs& c : downloadedCECs)
        if (sameCec(c, loc)) return &c;
    return nullptr;
}

int VNM_Route::incSuccessCnt(MSG* msgBuf, int fileId, loc_id_t& loc) {
    const loc_id_t from = msgBuf->hw.loc;
    if (pendingLocs.empty()) {
        RT_TRACE(RT_COMMENTS, from, "%s", t::TL_INC_EMPTY);
        return -2;
    }
    routeLocs* r = pending(from);
    if (r == nullptr) {
        RT_LOC(from, "%s", t::TL_INC_UNKNOWN);
        return -1;
    }
    switch (fileId) {
        case 5:
            RT_TRACE(RT_COMMENTS, from, t::TL_INC_ROUTE, ++r->routeSuccessCnt);
            break;
        case 6:
            RT_TRACE(RT_COMMENTS, from, t::TL_INC_PATH, ++r->pathSuccessCnt);
            break;
        case 3:
            RT_TRACE(RT_COMMENTS, from, t::TL_INC_FLAGS, ++r->MPflagsSuccessCnt);
            break;
        default:
            RT_TRACE(RT_COMMENTS, from, t::TL_INC_BAD_ID, fileId);
            break;
    }
    loc = from;
    return 0;
}

int VNM_Route::pathMPflagsBcast(loc_id_t loc, int fileId, unsigned char corr) {
    routeLocs* r = pending(loc);
    switch (fileId) {
        case 5: {
            if (returnSuccCnt(loc, 5) != routeMagic) {
                RT_TRACE(RT_COMMENTS, loc, t::TL_ROUTE_COUNT, returnSuccCnt(loc, 5));
                isLocDlComplete(loc, 5);
                return 0;
            }
            RT_TRACE(RT_COMMENTS, loc, "%s", t::TL_ROUTE_MAGIC);
            unsigned short scn = 0, epId = 0;
            if (DB->getEP(loc, scn, epId) != 0) {
                RT_LOG(loc, "%s", t::TL_GETEP_FAILED);
                // The adapter left the endpoint map while its route table
                // went out (another adapter's cable took its port): no path
                // table follows, and left pending it would hold its CEC's
                // window and the new topology for good.
                failPending(loc, 1);
                return -1;
            }
            RT_LOG(loc, t::TL_EPID_SCN, int(epId), int(scn));
            // The path table of the generator the download started with.
            const std::shared_ptr<RouteGeneration> gen = r != nullptr && r->gen ? r->gen : RtTable;
            if (gen && size_t(epId) < gen->path_tbl_ptr.size()) PT = gen->path_tbl_ptr[epId];
            const int n = r != nullptr && r->endpoints > 0 ? r->endpoints : Num_EndPts;
            if (IO->downloadPaths(PT.get(), loc, n, corr, pathMagic) < 0) {
                // Nothing was queued for it: it is over now.
                failPending(loc, 2);
                return -1;
            }
            RT_TRACE(RT_COMMENTS, loc, t::TL_PATH_MAGIC, pathMagic);
            return 0;
        }
        case 6:
            if (returnSuccCnt(loc, 6) != pathMagic) {
                RT_TRACE(RT_COMMENTS, loc, t::TL_PATH_COUNT, returnSuccCnt(loc, 6));
                isLocDlComplete(loc, 6);
                return 0;
            }
            RT_TRACE(RT_COMMENTS, loc, t::TL_PATH_REACHED, unsigned(corr));
            {
                const Topology_t top = r != nullptr && r->gen ? r->gen->topology : topology;
                IO->downloadMPflags(loc, int(top), 0, corr);
                IO->downloadMPflags(loc, int(top), 1, corr);
            }
            return 0;
        case 3:
            if (returnSuccCnt(loc, 3) != MPFLAGS_OPS) {
                RT_TRACE(RT_COMMENTS, loc, t::TL_FLAGS_COUNT, returnSuccCnt(loc, 3));
                isLocDlComplete(loc, 3);
                return 0;
            }
            removeAck(loc, 0);
            RT_TRACE(RT_COMMENTS, loc, t::TL_POPPED, int(pendingLocs.size()));
            DB->routeSuccess(loc);
            if (corr == 25) {
                RT_LOC(loc, "%s", t::TL_MPAVAIL);
                IO->setMPavail(loc);
            }
            RT_TRACE(RT_COMMENTS, loc, "%s", t::TL_COMPLETED);
            finishCEC(loc);
            return 0;
        default:
            return 0;
    }
}

int VNM_Route::returnSuccCnt(loc_id_t loc, int fileId) {
    if (pendingLocs.empty()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::TL_SUCC_EMPTY);
        return -1;
    }
    routeLocs* r = pending(loc);
    if (r == nullptr) return -1;
    switch (fileId) {
        case 5:
            return r->routeSuccessCnt;
        case 6:
            return r->pathSuccessCnt;
        case 3:
            return r->MPflagsSuccessCnt;
        default:
            RT_TRACE(RT_COMMENTS, loc, t::TL_SUCC_BAD_ID, fileId);
            return -1;
    }
}

int VNM_Route::returnFailCnt(loc_id_t loc) {
    if (pendingLocs.empty()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::TL_FAIL_EMPTY);
        return -1;
    }
    routeLocs* r = pending(loc);
    const int n = r == nullptr ? -1 : r->dlErrors.CSPerrors;
    RT_TRACE(RT_COMMENTS, loc, t::TL_FAIL_COUNT, n);
    return n;
}

int VNM_Route::saveError(loc_id_t loc, int type) {
    routeLocs* r = pending(loc);
    if (r == nullptr) {
        RT_LOC_BEFORE(loc, "%s", t::TL_SAVE_NOT_FOUND);
        return 0;
    }
    RT_LOC_BEFORE(loc, "%s", t::TL_SAVE_FOUND);
    if (type == 1) ++r->dlErrors.DBerrors;
    if (type == 2) ++r->dlErrors.CSPerrors;
    if (CECs* c = cecOf(loc)) ++c->errors;
    return 1;
}

void VNM_Route::failPending(loc_id_t loc, int type) {
    saveError(loc, type);
    removeAck(loc, 2);
    finishCEC(loc);
}

void VNM_Route::isLocDlComplete(loc_id_t loc, int fileId) {
    int expected = 0;
    switch (fileId) {
        case 5:
            expected = routeMagic;
            break;
        case 6:
            expected = pathMagic;
            break;
        case 3:
            expected = MPFLAGS_OPS;
            break;
        default:
            RT_TRACE(RT_COMMENTS, loc, t::TL_COMPLETE_BAD_ID, fileId);
            return;
    }
    const int ok = returnSuccCnt(loc, fileId), failed = returnFailCnt(loc);
    if (ok < 0 || failed < 0) return;
    if (ok + failed == expected) {
        removeAck(loc, 2);
        finishCEC(loc);
    }
}

void VNM_Route::removeAck(loc_id_t loc, int failureFlag) {
    for (auto it = pendingLocs.begin(); it != pendingLocs.end(); ++it) {
        if (it->sentLoc.to_u32() != loc.to_u32()) continue;
        RT_LOC_BEFORE(loc, "%s", t::TL_REMOVE_ACK);
        it->success = failureFlag == 0;
        routeLocs done = *it;
        // A finished download no longer keeps its generator alive.
        done.gen.reset();
        finishedLocs.push_back(done);
        pendingLocs.erase(it);
        return;
    }
    RT_LOC_BEFORE(loc, "%s", t::TL_REMOVE_NOT_FOUND);
}

void VNM_Route::storeCEC(loc_id_t loc, int dbError, int addFlag) {
    if (CECs* c = cecOf(loc)) {
        ++c->numSMAs;
        if (dbError != 0) {
            ++c->finishSMAs;
            ++c->errors;
        }
        RT_LOG(loc, t::TL_STORE_MORE, c->CECframe, c->CECcage, c->numSMAs);
        return;
    }
    RT_LOG(loc, t::TL_STORE_ADD, int(loc.frame), int(loc.uid));
    CECs c;
    c.CECframe = int(loc.frame);
    c.CECcage = int(loc.uid);
    c.numSMAs = addFlag == 1 ? 1 : 0;
    c.deltaDlReady = addFlag == 2 ? 1 : 0;
    c.finishSMAs = c.errors = dbError != 0 ? 1 : 0;
    downloadedCECs.push_back(c);
}

void VNM_Route::holdWindow(loc_id_t loc) { ++windowUses[{int(loc.frame), int(loc.uid)}]; }

void VNM_Route::releaseWindow(loc_id_t loc) {
    int held = 0;
    if (auto it = windowUses.find({int(loc.frame), int(loc.uid)}); it != windowUses.end()) {
        held = it->second;
        windowUses.erase(it);
    }
    if (held > 0) {
        releaseUses(loc, held);
        return;
    }
    // No use held (a CEC without a row): nothing to give back, and no one
    // else's use is taken instead.
    RT_LOG(loc, t::TL_STILL_IN_USE, timeStamp(), int(loc.frame), int(loc.uid));
    RT_TRACE(RT_COMMENTS, loc, t::TL_USE_COUNT, int(loc.frame), int(loc.uid),
             CS.getWindowUseCount(loc));
}

const char* VNM_Route::noEndText() {
    return VNM_Glob::isaSNM() ? t::WINDOW_NOT_OPENED : t::BACKUP_NO_END;
}

void VNM_Route::releaseUses(loc_id_t loc, int n) {
    int uses = CecStates::NO_USER;
    bool ended = false;
    for (int i = 0; i < n; ++i) {
        // The release that leaves no user queues the end download.
        bool last = false;
        const int left = CS.releaseWindow(loc, pktRt, true, &last);
        ended = ended || last;
        // Past the last user the count stays at 0.
        if (left >= 0 || i == 0) uses = left;
        if (i + 1 < n)
            RT_TRACE(RT_COMMENTS, loc, t::TL_USE_COUNT, int(loc.frame), int(loc.uid), left);
    }
    if (ended) {
        RT_LOG(loc, t::TL_END_DOWNLOAD, timeStamp(), int(loc.frame), int(loc.uid));
    } else if (uses == 0) {
        RT_LOG(loc, noEndText(), timeStamp(), "finishCEC", int(loc.frame), int(loc.uid));
    } else {
        RT_LOG(loc, t::TL_STILL_IN_USE, timeStamp(), int(loc.frame), int(loc.uid));
    }
    RT_TRACE(RT_COMMENTS, loc, t::TL_USE_COUNT, int(loc.frame), int(loc.uid), uses);
}

void VNM_Route::finishCEC(loc_id_t loc) {
    if (CECs* c = cecOf(loc)) {
        ++c->finishSMAs;
        RT_LOG(loc, t::TL_FINISH_ADD, c->CECframe, c->CECcage, c->finishSMAs);
        if (c->finishSMAs == c->numSMAs) releaseWindow(loc);
    } else {
        RT_LOG(loc, t::TL_FINISH_NO_CEC, int(loc.frame), int(loc.uid));
    }
    checkAllCecsDone();
}

void VNM_Route::checkAllCecsDone() {
    for (const CECs& c : downloadedCECs)
        if (c.finishSMAs != c.numSMAs) return;
    activeIdealDownLoad = false;
    if (VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, curLoc, "%s", t::TL_TOPOLOGY_TRUE);
        VNM_Glob::setNewTopology(true);
    }
}

void VNM_Route::CEClistCleanUp(SmaNeedRoutes_MSG* SMAs) {
    bool erased = false;
    loc_id_t last{};
    for (const loc_id_t& l : SMAs->sma_list)
        for (auto it = finishedLocs.begin(); it != finishedLocs.end();) {
            if (it->sentLoc.to_u32() == l.to_u32()) {
                RT_LOC_BEFORE(l, "%s", t::TL_CLEAN_REMOVE);
                last = l;
                erased = true;
                it = finishedLocs.erase(it);
            } else {
                ++it;
            }
        }
    if (erased) {
        RT_LOG(last, t::TL_CLEAN_BEFORE, int(last.frame), int(last.uid));
        if (CECs* c = cecOf(last)) {
            RT_LOG(last, t::TL_CLEAN_ZERO, int(last.frame), int(last.uid));
            c->numSMAs = c->finishSMAs = c->deltaDlReady = c->errors = 0;
            // Adapters of the CEC still under way (an earlier request's, or
            // one this request names again) each finish once more: they stay
            // given, or their finishes would end the CEC's window under their
            // downloads and then carry its count past the adapters given.
            for (const routeLocs& r : pendingLocs)
                if (sameCec(*c, r.sentLoc)) ++c->numSMAs;
        }
    } else if (!SMAs->sma_list.empty()) {
        const loc_id_t f = SMAs->sma_list.front();
        RT_LOG(f, t::TL_CLEAN_FIRST, int(f.frame), int(f.uid));
    }
    ++numSmaNeedsRoutes;
}

void VNM_Route::removeFromFinished(loc_id_t loc) {
    for (auto it = finishedLocs.begin(); it != finishedLocs.end(); ++it)
        if (it->sentLoc.to_u32() == loc.to_u32()) {
            RT_LOC_BEFORE(loc, "%s", t::TL_RFF_REMOVE);
            finishedLocs.erase(it);
            return;
        }
    RT_LOC_BEFORE(loc, "%s", t::TL_RFF_FIRST);
}

void VNM_Route::setDeltaReady(loc_id_t loc, unsigned char flag) {
    if (downloadedCECs.empty()) RT_LOG(loc, "%s", t::TL_DR_EMPTY);
    if (CECs* c = cecOf(loc)) {
        if (flag == 7) {
            RT_LOG(loc, t::TL_DR_NUMDELTAS, ++c->numDeltas);
        } else if (flag == 23 || flag == 24) {
            c->deltaDlReady = flag == 23 ? 1 : 0;
            RT_LOG(loc, t::TL_DR_SET, c->deltaDlReady);
        }
        return;
    }
    RT_LOG(loc, t::TL_DR_NO_CEC, int(loc.frame), int(loc.uid));
    if (flag == 23) {
        RT_LOG(loc, "%s", t::TL_DR_ADD);
        storeCEC(loc, 0, 2);
    }
}

int VNM_Route::isCECDeltaReady(loc_id_t loc) {
    if (downloadedCECs.empty()) {
        RT_LOG(loc, "%s", t::TL_IDR_EMPTY);
        return -1;
    }
    CECs* c = cecOf(loc);
    if (c == nullptr) {
        RT_LOG(loc, t::TL_IDR_NO_CEC, int(loc.frame), int(loc.uid));
        return -1;
    }
    RT_LOG(loc, c->deltaDlReady ? t::TL_IDR_READY : t::TL_IDR_NOT_READY, c->CECframe, c->CECcage);
    return c->deltaDlReady ? 1 : 0;
}

void VNM_Route::showTally(int total) {
    int ok = 0, dbErr = 0, cspErr = 0, recabled = 0;
    for (const routeLocs& r : finishedLocs) {
        ok += r.success;
        dbErr += r.dlErrors.DBerrors;
        cspErr += r.dlErrors.CSPerrors;
        recabled += r.whichSmaNeedsRoutes == 0;
    }
    for (const routeLocs& r : pendingLocs) cspErr += r.dlErrors.CSPerrors;
    // Finished batches left the list; their counts stay in the tally.
    int dOk = deltaDoneOk, dFail = deltaDoneFailed, dCsp = deltaDoneCsp, dFin = deltaDoneFinished;
    for (const deltaLocs& d : deltaLocList) {
        dOk += d.success;
        dFail += !d.success;
        dCsp += d.dlErrors.CSPerrors;
        dFin += d.finished;
    }
    const loc_id_t z{};
    const std::string dashes(82, '-');
    RT_LOG(z, "\n%s", dashes.c_str());
    RT_LOG(z, t::TY_HEAD, numSmaNeedsRoutes);
    RT_LOG(z, t::TY_SUMMARY, ok, dbErr, cspErr, total, recabled);
    if (!deltaLocList.empty() || deltaDoneFinished > 0)
        RT_LOG(z, t::TY_DELTAS, dOk, dCsp, dFail, dFin);
    RT_LOG(z, t::TY_ACTIVE, activeIdealDownLoad || activeDeltaDownLoad ? "TRUE" : "FALSE");
    RT_LOG(z, t::TY_PLANES, Num_Planes, Num_EndPts);
    RT_LOG(z, "%s", t::TY_CEC_HEAD);
    for (const CECs& c : downloadedCECs) {
        RT_LOG(z, t::TY_CEC, c.CECframe, c.CECcage, c.numSMAs, c.finishSMAs, c.errors,
               c.deltaDlReady, c.numDeltas);
        if (activeIdealDownLoad) continue;
        int s = 0, f = 0, e = 0, rc = 0;
        for (const routeLocs& r : finishedLocs)
            if (r.sentLoc.frame == unsigned(c.CECframe) && r.sentLoc.uid == unsigned(c.CECcage)) {
                s += r.success;
                f += !r.success;
                e += r.dlErrors.DBerrors + r.dlErrors.CSPerrors;
                rc += r.whichSmaNeedsRoutes == 0;
            }
        RT_LOG(z, t::TY_CEC_DETAIL, s, f, e, rc);
    }
    RT_LOG(z, "%s\n", dashes.c_str());
    pruneFinishedCecs();
}

void VNM_Route::pruneFinishedCecs() {
    // A CEC whose download is over and whose counts the tally has shown is
    // dropped; one that waits for changes keeps its readiness.
    if (activeIdealDownLoad) return;
    downloadedCECs.remove_if([](const CECs& c) {
        return c.numSMAs > 0 && c.finishSMAs == c.numSMAs && c.deltaDlReady == 0;
    });
}

const char* VNM_Route::timeStamp() {
    std::memset(routeTimeStampStr, 0, sizeof routeTimeStampStr);
    const time_t now = ::time(nullptr);
    tm lt{};
    ::localtime_r(&now, &lt);
    std::snprintf(routeTimeStampStr, sizeof routeTimeStampStr, "%02d:%02d:%02d", lt.tm_hour,
                  lt.tm_min, lt.tm_sec);
    return routeTimeStampStr;
}

const char* VNM_Route::commLayerErr(int err) {
    constexpr int kCodes = int(sizeof t::COMM_ERR_NAMES / sizeof t::COMM_ERR_NAMES[0]);
    // Printed with "%s": every code gets a text.
    if (err < 0 || err >= kCodes) return t::UNKNOWN_CODE;
    return t::COMM_ERR_NAMES[err];
}

void VNM_Route::CSPLayerErr(int err) {
    const char* line = nullptr;
    switch (err) {
        case 1:
            line = t::CSP_INVALID_CMD;
            break;
        case 2:
            line = t::CSP_NO_OBJECT;
            break;
        case 3:
            line = t::CSP_INVALID_DATA;
            break;
        case 4:
            line = t::CSP_BAD_SEQUENCE;
            break;
        case 6:
            line = t::CSP_FAILED;
            break;
        case 12:
            line = t::CSP_DISABLED;
            break;
        case 17:
            line = t::CSP_OUTSIDE;
            break;
        case 18:
            line = t::CSP_WINDOW_OPEN;
            break;
        case 29:
            line = t::CSP_FLASH;
            break;
        default:
            line = t::CSP_UNKNOWN;
            break;
    }
    RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, line, unsigned(err));
    if (err == 29 && logIt != nullptr)
        logIt->RouteError(0, reinterpret_cast<const unsigned char*>(t::CSP_FLASH_TEXT));
}
