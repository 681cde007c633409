// The route task's handlers of full downloads: the ideal tables of the
// network's size, the adapters that need routes, the table-transfer and
// download-window replies, the service processors' asyncs and system
// information, and the multicast words of the switch boards.
#include "vnm_route/route_task.h"

#include <set>

#include "AsyncTracker.h"
#include "CecState.h"
#include "fabricmap/devicedb.h"
#include "route_texts.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_mlt.h"

namespace t = route_text;

namespace {

// The text is dropped without notice when no log object has been set up, so callers need no check
// of their own.
void routeError(const char* text) {
    if (logIt != nullptr) logIt->RouteError(0, reinterpret_cast<const unsigned char*>(text));
}

}  // namespace

// ------------------------------------------------------------------ generate ideal

void VNM_Route::genIdeal(MSG* m) {
    // The cast is purely a type check: nothing is read from the message, because the sizes come
    // from the database.
    if (dynamic_cast<Vnm_MSG*>(m) == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "GenIdeal");
        return;
    }
    // Holds endpoint counts of network 0's rows and is used further down only if numEndPoints
    // returns nothing.
    std::vector<int> unidentified;
    std::vector<int> counts;
    DB->numEndPoints(counts);
    // Only network 1 is routed; the others are named once per request.
    // Before the networks are identified every plane is network 0's: its
    // sizes stand in for network 1's, and the adapters' request checks the
    // size again once their network is known.
    {
        DeviceDB dev;
        std::list<NetworkTblEntry> rows;
        // A set, because a network can have several rows, one per plane for instance, and should
        // be traced a single time.
        std::set<int> others;
        if (dev.ListNetworkTblEntry(rows) == DeviceDB::DB_OK)
            for (const NetworkTblEntry& r : rows) {
                if (counts.empty() && r.network_id == 0)
                    unidentified.push_back(int(r.logical.num_endpoints));
                if (int(r.network_id) != ROUTED_NETWORK && r.network_id != 0)
                    others.insert(int(r.network_id));
            }
        for (int net : others) RT_TRACE(RT_COMMENTS, curLoc, t::GI_NOT_ROUTED, net);
    }
    if (counts.empty()) counts = unidentified;
    for (int c : counts) RT_TRACE(RT_COMMENTS, curLoc, t::GI_GENERATING_FOR, c);
    // Unequal planes are reported but do not stop the work. The loop below takes the larger size,
    // so the tables cover both planes.
    if (counts.size() > 1 && counts[1] > 0 && counts[1] != counts[0])
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::GI_ASYMMETRIC);
    int planes = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        RT_TRACE(RT_COMMENTS, curLoc, t::GI_PLANE, int(i), counts[i]);
        // An empty plane adds nothing to the total. With counts {16, 12} and endPtsPlane at 0
        // before, planes becomes 2 and endPtsPlane 16, so Num_EndPts is 32. With {16, 0} planes is
        // 1 and Num_EndPts is 16.
        if (counts[i] > 0) ++planes;
        // A smaller count never lowers the plane size.
        if (counts[i] > endPtsPlane) endPtsPlane = counts[i];
    }
    // Tables of the right size are kept, so a repeated request neither replaces the generator in
    // use nor counts as another generation in numGenIdeal.
    if (RtTable && topologyEndpoints(topology) == endPtsPlane) {
        RT_TRACE(RT_COMMENTS, curLoc, t::GI_EXIST, endPtsPlane);
        return;
    }
    // At least one plane is assumed even if no count was positive, so the product below is not
    // zeroed by the plane count alone.
    Num_Planes = planes > 0 ? planes : 1;
    Num_EndPts = Num_Planes * endPtsPlane;
    RT_TRACE(RT_COMMENTS, curLoc, t::GI_GENERATING, Num_EndPts);
    // The counter goes up only when tables are really about to be built. A second build is traced
    // as an error and still carried out, since the size has changed.
    if (++numGenIdeal > 1) RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::GI_SECOND);
    if (GenIdealTables() < 0) RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::GI_NOT_CREATED);
}

// ------------------------------------------------------------------ adapters that need routes

void VNM_Route::finishFailed(loc_id_t loc, bool counted) {
    // An adapter its CEC has not counted yet is entered as counted and failed in one call. The
    // first flag is 1 here, where smaNeeds passes 0 for a download that was just queued.
    if (!counted) {
        storeCEC(loc, 1, 1);
        return;
    }
    // The CEC already counted this adapter, so only the finished and error counts move. Going
    // through storeCEC would count it twice, and finishSMAs could then no longer be compared
    // properly with numSMAs.
    if (CECs* c = cecOf(loc)) {
        ++c->finishSMAs;
        ++c->errors;
    }
}

// Ends an adapter for which no download was queued: it leaves pendingLocs if it was there, enters
// finishedLocs as failed, and is reported to its CEC. The entry must not refer to an element of
// pendingLocs, because the erase comes before the copy is made.
void VNM_Route::finishUnstarted(const routeLocs& entry, bool wasPending, bool counted) {
    if (wasPending) {
        // The location word identifies the adapter. Stopping at the first match is enough because
        // pushPending keeps one entry per adapter, and it also avoids using the iterator after the
        // erase.
        for (auto it = pendingLocs.begin(); it != pendingLocs.end(); ++it)
            if (it->sentLoc.to_u32() == entry.sentLoc.to_u32()) {
                pendingLocs.erase(it);
                break;
            }
    }
    routeLocs done = entry;
    done.dlErrors.DBerrors = 1;
    done.success = false;
    // Gives up this entry's share of the generator, so a failed adapter in finishedLocs does not
    // keep old tables alive.
    done.gen.reset();
    finishedLocs.push_back(done);
    RT_TRACE(RT_COMMENTS, done.sentLoc, t::SN_FINISHED_PUSHED, int(finishedLocs.size()));
    finishFailed(done.sentLoc, counted);
}

// Handles one request in a fixed order: find the network and sizes, make sure matching ideal
// tables exist, ask the generator what is needed, open the window, queue a full download per
// adapter, then send the others their deltas. An early return before the window is opened leaves
// no use to give back.
void VNM_Route::smaNeeds(MSG* m) {
    auto* s = dynamic_cast<SmaNeedRoutes_MSG*>(m);
    if (s == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "SmaNeeds");
        return;
    }
    CEClistCleanUp(s);
    // Adds up over requests; showTally receives this total when replies come in.
    locsPer += int(s->sma_list.size());
    RT_TRACE(RT_COMMENTS, curLoc, t::SN_GIVING, int(s->sma_list.size()));
    const int net = establishEndPoints();
    if (net <= 0) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::SN_NO_TOPOLOGY);
        return;
    }
    // Tables built before the networks were known may be of another size.
    if (topology == TOP_0 || topologyEndpoints(topology) != endPtsPlane) {
        RT_TRACE(RT_COMMENTS, curLoc, "%s", t::SN_NO_TOPOLOGY_YET);
        if (GenIdealTables() < 0) {
            RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::SN_NOT_CREATED);
            return;
        }
    }
    if (!RtTable) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::SN_NOT_CREATED);
        return;
    }
    // A failure here is not fatal. If validLocs stays empty, smaNeedsDeltas takes the adapters
    // with routes from finishedLocs instead.
    if (DB->getRtTblValid(net, validLocs) != 0) RT_TRACE(RT_COMMENTS, curLoc, "%s", t::SN_NO_VALID);
    // The generator this request's downloads use, whatever replaces it later.
    const std::shared_ptr<RouteGeneration> gen = RtTable;
    if (gen->needNewRoutes(net) < 0) {
        RT_LOG(curLoc, "%s", t::SEPARATOR_OPEN);
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::SN_NEED_FAILED);
        RT_LOG(curLoc, "%s", t::SEPARATOR_CLOSE);
        routeError(t::SN_NEED_FAILED_TEXT);
        if (!s->sma_list.empty()) {
            // No use was taken here: a window another user holds (a
            // bring-in, a job still writing) stays open under it.
            const loc_id_t first = s->sma_list.front();
            if (CS.endUnused(first, CecStates::endThrough(pktRt, first)))
                RT_TRACE(RT_COMMENTS, first, t::SN_CSP_END, timeStamp(), int(first.frame),
                         int(first.uid));
        }
        return;
    }
    // With no adapter to load there is no window to open, and front() on an empty list would be
    // undefined. The adapters already routed may still need deltas, so that step runs anyway.
    if (s->sma_list.empty()) {
        smaNeedsDeltas(gen);
        return;
    }
    // One window serves the whole request, and it is opened at the first adapter's location. The
    // location is saved now because the loop below empties the list.
    const loc_id_t cecLoc = s->sma_list.front();
    // The bring-up hands its window over by giving its use back with no end.
    // An end this manager queued before this take (another user's last
    // release, a begin granted with no user left, an unused window ended)
    // closed it: the writes below would go into the ended window, so the
    // window is asked for again (a backup's begin step sends none).
    const int uses = CS.beginWindow(cecLoc, CecStates::beginThrough(pktRt, cecLoc, 1800),
                                    CecStates::Asks::UNOPENED);
    // The hold is recorded only when beginWindow reports at least one use; it is what
    // releaseWindow later gives back.
    if (uses > 0) holdWindow(cecLoc);
    RT_TRACE(RT_COMMENTS, cecLoc, t::SN_BEGIN_WINDOW, int(cecLoc.frame), int(cecLoc.uid), uses);

    // queued counts the downloads the packet library accepted. failed latches on the first
    // generator failure and makes the loop finish the remaining adapters without trying them.
    int queued = 0;
    bool failed = false;
    while (!s->sma_list.empty()) {
        const loc_id_t loc = s->sma_list.front();
        // Popped before any of the continue statements below, otherwise an adapter that is turned
        // away would stay at the front and the loop would not end.
        s->sma_list.pop_front();
        curLoc = loc;
        routeLocs entry;
        entry.sentLoc = loc;
        // The request number tells smaNeedsDeltas which entries belong to this request and which
        // to earlier ones.
        entry.whichSmaNeedsRoutes = numSmaNeedsRoutes;
        entry.gen = gen;
        entry.endpoints = Num_EndPts;
        RT_LOC(loc, "%s", t::SN_PROCESSING);
        // This adapter has not been pushed to pendingLocs yet, so there is nothing to remove; the
        // same holds for the three rejections that follow.
        if (failed) {
            finishUnstarted(entry, false);
            continue;
        }
        if (int(loc.network) != ROUTED_NETWORK) {
            // Another network's adapter has no entry in network 1's tables.
            RT_TRACE(RT_SOFTWARE_ERR, loc, t::SN_OTHER_NETWORK, int(loc.network));
            finishUnstarted(entry, false);
            continue;
        }
        // Both start at the largest 16-bit value rather than 0, which would be a valid endpoint.
        unsigned short scn = 0xFFFF, epId = 0xFFFF;
        if (DB->getEP(loc, scn, epId) != 0) {
            RT_TRACE(RT_COMMENTS, loc, "%s", t::SEPARATOR_OPEN);
            RT_LOC(loc, "%s", t::SN_GETEP_FAILED);
            RT_TRACE(RT_COMMENTS, loc, "%s", t::SN_NOT_DOWNLOADED);
            RT_TRACE(RT_COMMENTS, loc, "%s", t::SEPARATOR_CLOSE);
            finishUnstarted(entry, false);
            continue;
        }
        RT_TRACE(RT_COMMENTS, loc, t::SN_SCN_EPID, int(scn), int(epId));
        // Valid numbers run from 0 to Num_EndPts - 1: with 32 endpoints, 31 passes and 32 is
        // refused. The check must come before epId is used to index the generator's tables.
        if (int(scn) > Num_EndPts - 1 || int(epId) > Num_EndPts - 1) {
            RT_TRACE(RT_COMMENTS, loc, "%s", t::SEPARATOR_OPEN);
            RT_TRACE(RT_SOFTWARE_ERR, loc, t::SN_BAD_EP, int(epId), Num_EndPts);
            RT_TRACE(RT_COMMENTS, loc, "%s", t::SN_NOT_DOWNLOADED);
            RT_TRACE(RT_COMMENTS, loc, "%s", t::SEPARATOR_CLOSE);
            finishUnstarted(entry, false);
            continue;
        }
        entry.epId = epId;
        entry.scn = scn;
        // An adapter already under way (a link-up or recable, or an earlier
        // request) keeps one entry, which follows this download; its CEC
        // counted it then, and a clearing of the CEC's counts keeps it.
        const bool counted = !pushPending(loc, epId, scn, numSmaNeedsRoutes, gen);
        RT_TRACE(RT_COMMENTS, loc, t::SN_PENDING_PUSHED, int(pendingLocs.size()));
        loc_id_t l = loc;
        const char* failure = nullptr;
        // The order matters: each step runs only if the one before it succeeded. The last test
        // checks the index before the pointer, so a short table vector is not read past its end.
        if (gen->generateAdapterRoutes(l) < 0)
            failure = t::SN_GEN_ROUTES_FAILED;
        else if (gen->generatePathTable(epId) < 0)
            failure = t::SN_GEN_PATHS_FAILED;
        else if (size_t(epId) >= gen->adapt_rtbl_ptr.size() || !gen->adapt_rtbl_ptr[epId])
            failure = t::SN_NO_AR;
        if (failure != nullptr) {
            // The rest of the request cannot be routed by this generator:
            // every adapter left is finished as failed, so its CEC completes.
            RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", failure);
            failed = true;
            finishUnstarted(entry, true, counted);
            continue;
        }
        // Takes the table from gen and not from RtTable, so the data matches the generator
        // recorded in the pending entry.
        AR = gen->adapt_rtbl_ptr[epId];
        activeIdealDownLoad = true;
        if (VNM_Glob::isaSNM()) {
            RT_TRACE(RT_COMMENTS, loc, "%s", t::SN_TOPOLOGY_FALSE);
            VNM_Glob::setNewTopology(false);
        }
        RT_TRACE(RT_COMMENTS, loc, t::SN_CALLING_DOWNLOAD, timeStamp());
        // A negative result means that no reply will ever arrive to finish this adapter, so the
        // failure branch has to do the bookkeeping itself.
        const int rc = IO->downloadRoutes(AR.get(), loc, Num_EndPts, 1, routeMagic);
        if (rc < 0) {
            saveError(loc, 2);
            RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::SN_PKTLIB_FAILED);
            routeError(t::SN_PKTLIB_FAILED_TEXT);
            // Nothing was queued for it: it is over now.
            removeAck(loc, 2);
            finishFailed(loc, counted);
            continue;
        }
        RT_TRACE(RT_COMMENTS, loc, t::SN_ROUTE_MAGIC, routeMagic);
        // Counted only after the download was accepted. On the failure branch finishFailed does
        // the counting, so a new adapter is entered once whichever way it goes.
        if (!counted) storeCEC(loc, 0, 1);
        ++queued;
    }
    // Normally the replies of the downloads finish the CEC. With none queued the comparison
    // decides: 4 finished of 4 releases the window, while 4 of 6 means two adapters are still
    // under way and the window must stay.
    if (queued == 0) {
        // Nothing in flight will finish this CEC: give its window use back
        // now and see whether the download is over.
        if (CECs* c = cecOf(cecLoc); c != nullptr && c->finishSMAs == c->numSMAs)
            releaseWindow(cecLoc);
        checkAllCecsDone();
    }
    smaNeedsDeltas(gen);
}

// Brings adapters of earlier requests up to date. This request's own adapters are skipped in
// finishedLocs and pendingLocs because their full tables were just built by the same generator.
void VNM_Route::smaNeedsDeltas(const std::shared_ptr<RouteGeneration>& gen) {
    // The adapters that already have routes learn the moved ones' routes.
    const std::vector<loc_id_t> moved = gen->mismatch_SMAs;
    // Pairs one source with all moved adapters: three sources and two moved ones give six calls,
    // and with none moved nothing is done.
    auto toMoved = [&](loc_id_t src) {
        for (loc_id_t mv : moved) gen->modifyAdapterRoutes(src, mv);
    };
    if (validLocs.empty()) {
        // Used when the database named no valid adapters. In request 5, an entry marked 4 that
        // succeeded is taken; one marked 5, or one that failed, is not.
        for (const routeLocs& r : finishedLocs)
            if (r.whichSmaNeedsRoutes < numSmaNeedsRoutes && r.success) {
                RT_LOC(r.sentLoc, "%s", t::SN_FINISHED_DELTAS);
                toMoved(r.sentLoc);
            }
    } else {
        while (!validLocs.empty()) {
            toMoved(validLocs.front());
            validLocs.pop_front();
        }
    }
    // Downloads of earlier requests still in flight carry tables built before this change, so they
    // need the deltas as well, whichever list was used above.
    for (const routeLocs& r : pendingLocs)
        if (r.whichSmaNeedsRoutes < numSmaNeedsRoutes) {
            RT_TRACE(RT_COMMENTS, r.sentLoc, t::SN_PENDING_WHICH, r.whichSmaNeedsRoutes,
                     numSmaNeedsRoutes);
            RT_LOC(r.sentLoc, "%s", t::SN_PENDING_DELTAS);
            toMoved(r.sentLoc);
        }
    validLocs.clear();
    // Skipped if another generator has become current, since deltas recorded in gen are not those
    // of RtTable.
    if (gen == RtTable) deltaProcessing(1, 3);
}

// ------------------------------------------------------------------ table-transfer replies

void VNM_Route::tableError(int kind, int fileid, int rc, int status) {
    // Each row is indexed by kind as tableReply sets it: 0 for open, 1 for write, 2 for close. A
    // new row must keep that order.
    static const char* const kRoute[] = {t::TR_OPEN_ERR_ROUTE, t::TR_WRITE_ERR_ROUTE,
                                         t::TR_CLOSE_ERR_ROUTE};
    static const char* const kPath[] = {t::TR_OPEN_ERR_PATH, t::TR_WRITE_ERR_PATH,
                                        t::TR_CLOSE_ERR_PATH};
    static const char* const kFlags[] = {t::TR_OPEN_ERR_FLAGS, t::TR_WRITE_ERR_FLAGS,
                                         t::TR_CLOSE_ERR_FLAGS};
    static const char* const kOther[] = {t::TR_OPEN_UNEXPECTED, t::TR_WRITE_UNEXPECTED,
                                         t::TR_CLOSE_UNEXPECTED};
    const char* const* row = fileid == 5   ? kRoute
                             : fileid == 6 ? kPath
                             : fileid == 3 ? kFlags
                                           : nullptr;
    // For an unknown file the number itself is traced, and the return codes are not decoded.
    if (row == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, kOther[kind], fileid);
        return;
    }
    RT_TRACE(RT_SOFTWARE_ERR, curLoc, row[kind], rc, commLayerErr(rc));
    CSPLayerErr(status);
}

void VNM_Route::tableReply(MSG* m, int type) {
    // Any type other than open or write counts as a close, so the dispatcher must pass just these
    // three.
    const int kind = type == CSP_OPENWRITETABLE ? 0 : type == CSP_WRITETBL ? 1 : 2;
    int fileid = 0, status = 0;
    // Both the class and the expected kind must agree. A message of one class arriving under
    // another's type ends in the last branch and is not counted.
    if (auto* o = dynamic_cast<OpenWriteTable_MSG*>(m); o != nullptr && kind == 0) {
        fileid = int(o->fileid);
        status = o->csp.status;
    } else if (auto* w = dynamic_cast<WriteTableEntries_MSG*>(m); w != nullptr && kind == 1) {
        fileid = int(w->fileid);
        status = w->csp.status;
    } else if (auto* c = dynamic_cast<CloseTableEntries_MSG*>(m); c != nullptr && kind == 2) {
        fileid = int(c->fileid);
        status = c->csp.status;
    } else {
        static const char* const kName[] = {"OpenWrite reply: dynamic_cast() failed",
                                            "WriteTbl: ERROR dynamic_cast() failed",
                                            "CloseTbl reply: ERROR dynamic_cast() failed"};
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", kName[kind]);
        return;
    }
    loc_id_t loc = m->hw.loc;
    curLoc = loc;
    // This value decides whose bookkeeping the reply belongs to: 7 for deltas, 19 for the flash
    // case, 9 on a close for reading, and otherwise a full download.
    const unsigned char corr = m->hw.user1;
    static const char* const kHead[] = {t::TR_OPEN_HEAD, t::TR_WRITE_HEAD, t::TR_CLOSE_HEAD};
    static const char* const kSlave[] = {t::TR_OPEN_SLAVE, t::TR_WRITE_SLAVE, t::TR_CLOSE_SLAVE};
    RT_LOC(loc, kHead[kind], unsigned(m->hw.seqnum));
    if (!VNM_Glob::isaSNM()) RT_TRACE(RT_COMMENTS, loc, "%s", kSlave[kind]);
    const int rc = m->GetRet();
    static const char* const kDelta[] = {t::TR_OPEN_DELTA, t::TR_WRITE_DELTA, t::TR_CLOSE_DELTA};
    static const char* const kFlash[] = {t::TR_OPEN_FLASH, t::TR_WRITE_FLASH, t::TR_CLOSE_FLASH};
    if (rc == 0) {
        if (corr == 7) {
            if (kind == 2)
                RT_LOG(loc, "%s", kDelta[kind]);
            else
                RT_TRACE(RT_COMMENTS, loc, "%s", kDelta[kind]);
            // Readiness is set on the close alone, because the open and write replies come while
            // the table is still being transferred.
            if (kind == 2) setDeltaReady(loc, 7);
            trackDeltas(loc, 0);
            return;
        }
        if (corr == 19) {
            if (kind == 2)
                RT_LOG(loc, "%s", kFlash[kind]);
            else
                RT_TRACE(RT_COMMENTS, loc, "%s", kFlash[kind]);
            trackDeltas(loc, 0);
            return;
        }
        // A close after reading ends no download, so it returns before the success count. The
        // error path below makes the same exception before isLocDlComplete.
        if (corr == 9 && kind == 2) {
            RT_LOG(loc, "%s", t::TR_CLOSE_READING);
            return;
        }
        const int r = incSuccessCnt(m, fileid, loc);
        curLoc = loc;
        if (r == -2 && !VNM_Glob::isaSNM()) RT_TRACE(RT_COMMENTS, loc, "%s", kSlave[0]);
        // Only a result of 0 lets the download move on to pathMPflagsBcast; any other value ends
        // the handling of this reply here.
        if (r != 0) return;
        if (kind == 2) RT_LOC(loc, "%s", t::TR_CLOSE_REPLY_LOC);
        pathMPflagsBcast(loc, fileid, corr);
        if (kind == 2) {
            RT_LOC(loc, "%s", t::TR_CLOSE_CLOSING);
            showTally(locsPer);
        }
        return;
    }
    tableError(kind, fileid, rc, status);
    if (kind == 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::TR_OPEN_ERR_ENTRY);
        routeError(t::TR_OPEN_ERR_TEXT);
    }
    // The error is saved before the reply is sorted by kind of transfer, so failed delta and flash
    // transfers are recorded too.
    if (saveError(loc, 2) != 0) showTally(locsPer);
    if (corr == 7 || corr == 19) {
        const char* line = corr == 7 ? kDelta[kind] : kFlash[kind];
        if (kind == 2)
            RT_LOG(loc, "%s", line);
        else
            RT_TRACE(RT_COMMENTS, loc, "%s", line);
        // The 2 marks a failure, where the successful branches pass 0. Deltas are tracked apart
        // from full downloads, hence the return before isLocDlComplete.
        trackDeltas(loc, 2);
        return;
    }
    if (corr == 9 && kind == 2) {
        RT_LOG(loc, "%s", t::TR_CLOSE_READING);
        return;
    }
    // A failed reply can be the last one a location was waiting for, so completion has to be
    // checked here as well.
    isLocDlComplete(loc, fileid);
}

// ------------------------------------------------------------------ windows and system information

void VNM_Route::windowReply(MSG* m, bool begin) {
    // One handler serves both window replies; begin selects the texts and the code passed to the
    // window state.
    auto* c = dynamic_cast<CSP_MSG*>(m);
    if (c == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED,
                 begin ? "BeginDownLoad reply" : "EndDownLoad reply");
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    const int rc = m->GetRet(), f = int(loc.frame), g = int(loc.uid);
    if (rc == 0) {
        RT_TRACE(RT_COMMENTS, loc, begin ? t::WR_BEGIN_OK : t::WR_END_OK, f, g);
    } else {
        RT_TRACE(RT_SOFTWARE_ERR, loc, begin ? t::WR_BEGIN_ERR : t::WR_END_ERR, f, g, rc,
                 commLayerErr(rc));
        CSPLayerErr(c->csp.status);
    }
    // A begin without an answer or refused leaves the task its use: its
    // writes are queued behind the begin already, and the end of its
    // download gives the use back.
    CS.windowResponse(loc, begin ? 111 : 112, c->csp.status, VNM_Glob::isMyIp(m->hw.ip), rc,
                      CecStates::endThrough(pktRt, loc));
    if (!begin) showTally(locsPer);
}

void VNM_Route::sysInfoReply(MSG* m) {
    auto* s = dynamic_cast<GetCspSysInfo_MSG*>(m);
    if (s == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "GetSysInfo reply");
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    const int rc = m->GetRet(), f = int(loc.frame), g = int(loc.uid);
    // On an error the delta readiness set earlier is left as it was, because the reply says
    // nothing reliable about it.
    if (rc != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::SI_ERR, f, g, rc, commLayerErr(rc));
        CSPLayerErr(s->csp.status);
        return;
    }
    RT_LOG(loc, "%s", s->adapters_ready() ? t::SI_CONFIGURED : t::SI_NOT_CONFIGURED);
    RT_LOG(loc, s->csp_table_access() ? t::SI_READY : t::SI_NOT_READY, f, g);
    RT_LOG(loc, s->past_download_window() ? t::SI_PAST : t::SI_NOT_PAST, f, g);
    bool any = false;
    // One ready entry out of eight is enough: if only index 3 is ready, any is true and 23 is
    // passed below; if none is, 24 is passed. The loop still runs to the end so that all eight are
    // logged.
    for (unsigned i = 0; i < 8; ++i) {
        const bool r = s->isReady(i);
        any = any || r;
        RT_LOG(loc, r ? t::SI_DELTA_READY : t::SI_DELTA_NOT_READY, f, g, int(i));
    }
    setDeltaReady(loc, any ? 23 : 24);
    // The IPL-ready async that asked for this ran the deltas while the CEC
    // still counted as not ready: those held for it go now, or they would
    // wait for some later change of the fabric.
    if (any && RtTable && !RtTable->DeltaRoutes.empty()) deltaProcessing(1, 3);
    showTally(locsPer);
}

// ------------------------------------------------------------------ asyncs

void VNM_Route::cspAsync(MSG* m) {
    const unsigned type = m->hw.msgtype;
    auto* a = dynamic_cast<CSP_ASYNC_MSG*>(m);
    if (a == nullptr) {
        // The name is chosen from the message type because the cast has failed and the object
        // offers nothing more specific.
        const char* name = type == AC_SMAINITIALIZED  ? "SmaInitialized async"
                           : type == AC_DOWNLOADBEGIN ? "AC_DownloadB reply"
                           : type == AC_DOWNLOADEND   ? "AC_DownLoadE async"
                                                      : "AC_IplReady async";
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, name);
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    const int f = int(loc.frame), g = int(loc.uid), rc = m->GetRet();
    const unsigned seq = a->host.seqnum;
    // The location is added to the tracker before any case asks AsyncIsHandled about it.
    tracker->addLoc(loc);
    switch (type) {
        case AC_SMAINITIALIZED:
            // A backup neither checks nor acknowledges it.
            if (!VNM_Glob::isaSNM()) return;
            // Location, type and sequence number together identify an async, so a repeated
            // delivery is acknowledged and acted on only once.
            if (tracker->AsyncIsHandled(loc, type, seq)) {
                RT_TRACE(RT_COMMENTS, loc, t::AS_INIT_HANDLED, f, g);
                return;
            }
            RT_TRACE(RT_COMMENTS, loc, t::AS_INIT_ACK, f, g);
            pktRt.ClearNoteEvent(loc, static_cast<uint16_t>(seq), a->attn.event);
            pktRt.QueueRequests(0);
            return;
        // Begin and end asyncs are just traced here; the window state is updated from the replies
        // in windowReply.
        case AC_DOWNLOADBEGIN:
            if (tracker->AsyncIsHandled(loc, type, seq)) {
                RT_TRACE(RT_COMMENTS, loc, t::AS_BEGIN_HANDLED, f, g);
                return;
            }
            if (rc == 0)
                RT_TRACE(RT_COMMENTS, loc, t::AS_BEGIN_OK, f, g);
            else
                RT_TRACE(RT_SOFTWARE_ERR, loc, t::AS_BEGIN_ERR, f, g, rc, seq);
            RT_LOG(loc, t::AS_FOR, f, g);
            return;
        case AC_DOWNLOADEND:
            if (tracker->AsyncIsHandled(loc, type, seq)) {
                RT_TRACE(RT_COMMENTS, loc, t::AS_END_HANDLED, f, g);
                return;
            }
            if (rc == 0)
                RT_TRACE(RT_COMMENTS, loc, t::AS_END_OK, f, g);
            else
                RT_TRACE(RT_SOFTWARE_ERR, loc, t::AS_END_ERR, f, g, rc, seq);
            return;
        default:  // AC_IPLREADY
            if (tracker->AsyncIsHandled(loc, type, seq)) {
                RT_TRACE(RT_COMMENTS, loc, t::AS_IPL_HANDLED, f, g);
                return;
            }
            if (rc == 0)
                RT_TRACE(RT_COMMENTS, loc, t::AS_IPL_OK, f, g);
            else
                RT_TRACE(RT_SOFTWARE_ERR, loc, t::AS_IPL_ERR, f, g, rc, seq);
            // Asked for even when the async carries an error. The answer arrives later in
            // sysInfoReply, which sets the readiness and runs deltaProcessing again for deltas
            // still held.
            pktRt.GetCspSysInfo(loc, 0xE0000000u);
            pktRt.QueueRequests(0);
            if (RtTable && !RtTable->DeltaRoutes.empty())
                deltaProcessing(1, 3);
            else
                RT_TRACE(RT_COMMENTS, loc, "%s", t::AS_IPL_NO_DELTAS);
            return;
    }
}

// ------------------------------------------------------------------ multicast

void VNM_Route::mltDownload(MSG* m) {
    if (dynamic_cast<Vnm_MSG*>(m) == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::ML_CAST);
        return;
    }
    loc_id_t loc = m->hw.loc;
    curLoc = loc;
    if (m->GetRet() != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::ML_RC);
        return;
    }
    RT_LOC(loc, "%s", t::ML_HEAD);
    unsigned short swNum = 0;
    DB->getSwNum(loc, swNum);
    RT_TRACE(RT_COMMENTS, loc, t::ML_SWNUM, int(swNum));
    // The words come from the multicast table built for the ideal topology, so without both there
    // is nothing to look up.
    if (topology == TOP_0 || !MLT) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::ML_NO_IDEAL);
        return;
    }
    std::vector<unsigned int> words;
    MLT->getMltEntry(swNum, words);
    if (words.empty()) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::ML_NONE);
        return;
    }
    for (unsigned w : words) RT_TRACE(RT_COMMENTS, loc, t::ML_WORD, w);
    // The words are traced before this test, so they appear in the log even for a location that is
    // not a switch board and gets no download.
    if (loc.type == NSB || loc.type == ISB)
        IO->downloadMLT(loc, words);
    else
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::ML_NOT_SWITCH);
}
