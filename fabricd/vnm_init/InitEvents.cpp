// Events after the initialisation in the initialisation control: switch
// link-ups and riser changes, the adapter links the board jobs find, and
// the bring-in of late adapters.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "CecState.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "jotter/trace_rec.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace ev = initev_text;

namespace {

const InitTraceSource kSource{lists_text::SOURCE_FILE, lists_text::SOURCE_VERSION};

// Formats into a fixed 256-byte buffer, so a longer text is cut by vsnprintf rather than
// overrunning. The format attribute has the compiler check arguments only where the text is
// visible to it as a literal or constant.
void evTrace(const char* entity, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void evTrace(const char* entity, unsigned line, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    initTraceLine(kSource, TRACE_NOTIFY, entity, line, buf);
}

// Reduces a location to its board by keeping only frame and uid; the other fields stay zero. Board
// event jobs and the async tracker are looked up with this form, so chips of one board share one
// key.
loc_id_t boardOf(loc_id_t l) {
    loc_id_t b{};
    b.frame = l.frame;
    b.uid = l.uid;
    return b;
}

// Marks "no value" for both switch chip numbers and endpoint ids throughout checkSMALinksUp.
constexpr unsigned short kNone = 4095;
constexpr int kRoutesValid = 20;

}  // namespace

// ------------------------------------------------------------------ event job list

VNM_Init::SwEventJobs::iterator VNM_Init::locateSwEvent(loc_id_t& loc, unsigned char& event) {
    // Finds the board's job numbered `event`, and in either case overwrites `event` with one more
    // than the highest number seen so far. With jobs 1 and 2 on the board, asking for 0 finds
    // nothing and leaves 3, the number for a new job. After a match the scan stops early, so the
    // caller must not read `event` as the job's number any more.
    unsigned m = 0;
    for (auto it = SwEventList.begin(); it != SwEventList.end(); ++it) {
        const loc_id_t l = (*it)->locid;
        if (l.frame != loc.frame || l.uid != loc.uid) continue;
        m = std::max<unsigned>(m, (*it)->getEventCount());
        if ((*it)->getEventCount() == event) {
            event = static_cast<unsigned char>(m + 1);
            return it;
        }
    }
    event = static_cast<unsigned char>(m + 1);
    return SwEventList.end();
}

int VNM_Init::cleanSwEventList() {
    static const char* const kName = "VNM_Init::cleanSwEventList";
    evTrace(kName, __LINE__, ev::SWEV_LIST, kName, int(SwEventList.size()));
    for (auto it = SwEventList.begin(); it != SwEventList.end();) {
        // A job with replies still due must stay: switchEventReply finds it through this list, and
        // checkSwEvent reports a reply without a job as an error.
        if ((*it)->OutstandingAcks()) {
            ++it;
            continue;
        }
        evTrace(kName, __LINE__, ev::SWEV_DELETE, kName, unsigned((*it)->locid.frame),
                unsigned((*it)->locid.uid));
        // erase gives the next valid position, which is why the loop header does not advance the
        // iterator.
        it = SwEventList.erase(it);
    }
    return 0;
}

int VNM_Init::checkSwEvent(SwEventJobs::iterator it, MSG* m) {
    // Returns 0 only when a job was found. Otherwise the result is nonzero, since a 0 from
    // DCAPktError is turned into 6, and callers can stop on any nonzero value.
    if (it != SwEventList.end()) return 0;
    char buf[256];
    std::snprintf(buf, sizeof buf, ev::NO_SWEVENT, m->msgtypestr(), unsigned(m->hw.loc.frame),
                  unsigned(m->hw.loc.uid));
    initTraceLine(kSource, SOFTWARE_ERR, "checkSwEvent", __LINE__, buf);
    int rc = DCAPktError(m);
    return rc != 0 ? rc : 6;
}

// ------------------------------------------------------------------ asyncs

void VNM_Init::switchEventAsync(MSG* m) {
    namespace at = dcaasync_text;
    static const char* const kName = "VNM_Init::main";
    auto* a = dynamic_cast<DCA_ASYNC_MSG*>(m);
    if (a == nullptr) return;
    const uint8_t type = m->hw.msgtype;
    const unsigned f = m->hw.loc.frame, c = m->hw.loc.uid;
    // The acknowledgement goes out before the duplicate check below, so a repeated async is
    // acknowledged again even though its event is not run twice.
    if (VNM_Glob::isaSNM()) {
        evTrace("dcaAsync", __LINE__, at::ACKING, m->msgtypestr(), f, c, unsigned(a->seqno));
        pkt.DcaAsyncAck(m->hw.loc, a->seqno);
        pkt.QueueRequests(0);
    }
    loc_id_t b = boardOf(m->hw.loc);
    dcaTracker.addLoc(m->hw.loc);
    // The tracker is asked with the board, the message type and the sequence number, so the same
    // event arriving again ends here.
    if (dcaTracker.AsyncIsHandled(b, type, a->seqno)) {
        evTrace("dcaAsync", __LINE__, at::HANDLED, kName, m->msgtypestr(), unsigned(a->seqno));
        return;
    }
    DeviceDB db;
    if (db.DeviceExists(b) == DeviceDB::DB_MISSING) {
        evTrace("dcaAsync", __LINE__, at::NO_NEWSSP, m->msgtypestr(), f, c);
        return;
    }
    int rc = 0;
    if (type == AD_RISERUNPLUG) {
        auto* r = dynamic_cast<RiserStatChg_MSG*>(m);
        if (r == nullptr) return;
        unsigned char none = 0;
        // The riser job lives only for this call and never enters SwEventList, so no later reply
        // can be matched to it through that list. Number 0 is enough because nothing looks it up.
        SwitchEvent job(b, none);
        evTrace(kName, __LINE__, ev::RISER_EVENT, kName, 0, f, c);
        rc = job.RiserStatusChange(r);
        RiserVPDChange(r);
    } else {
        auto* l = dynamic_cast<SwLinkStatChg_MSG*>(m);
        if (l == nullptr) return;
        // A board whose initialisation failed gets no event job; its link-ups are traced and
        // dropped.
        if (db.getStatus(b) == INITIALIZATION_FAILED) {
            evTrace(kName, __LINE__, ev::INIT_FAILED, kName, f, c);
            return;
        }
        unsigned char e = 0;
        // Called only for its side effect: asking for number 0 leaves the next number for this
        // board in `e`. The first job on a board gets 1, a second one made while the first is
        // still listed gets 2.
        locateSwEvent(b, e);
        SwEventList.push_back(std::make_unique<SwitchEvent>(b, e));
        evTrace(kName, __LINE__, ev::LINK_UP_EVENT, kName, unsigned(e), f, c);
        rc = SwEventList.back()->SwitchLinkUp(l);
        // The job was listed before SwitchLinkUp ran, so a refusal has to take it out again,
        // together with the node links it gathered.
        if (rc == 3) {
            SwEventList.back()->clearNodeLinks();
            SwEventList.pop_back();
        }
    }
    // A refused database update gives up this event; the daemon goes on.
    if (rc == 3) evTrace(kName, __LINE__, ev::EVENT_GIVEN_UP, kName, f, c);
}

// Hands a JTAG reply to the board event job that asked for it. The reply names the job by frame,
// uid and the event number in user2. Link results are passed on to checkSMALinksUp, which works
// directly on the job's own list.
void VNM_Init::switchEventReply(MSG* m) {
    const uint8_t type = m->hw.msgtype;
    // Read replies count only when they answer this node's own request, while write replies are
    // taken only on the master, whatever address they carry.
    if (type == DCA_SWJTAGREAD && !VNM_Glob::isMyIp(m->hw.ip)) return;
    if (type == DCA_SWJTAGWRITE && !VNM_Glob::isaSNM()) return;
    loc_id_t loc = m->hw.loc;
    // A copy, because locateSwEvent overwrites the number it is given.
    unsigned char e = m->hw.user2;
    auto it = locateSwEvent(loc, e);
    if (checkSwEvent(it, m) != 0) return;
    SwitchEvent& j = **it;
    int rc = 0;
    const char* what = nullptr;
    if (type == DCA_SWJTAGREAD) {
        auto* r = dynamic_cast<SwJtagRead_MSG*>(m);
        if (r == nullptr) return;
        rc = j.SwJtagReadResp(r);
        what = "SwJtagReadResp";
        // Runs before the return code is looked at, so links the job has already found are handled
        // even if the job is given up below. The list is emptied there, so the next reply does not
        // handle the same links again.
        checkSMALinksUp(j.node_links);
    } else {
        auto* w = dynamic_cast<SwJtagWrite_MSG*>(m);
        if (w == nullptr) return;
        rc = j.SwJtagWriteResp(w);
        what = "SwJtagWriteResp";
    }
    if (rc != 3) return;
    // A refused database update gives up this event, never the daemon.
    evTrace("VNM_Init::main", __LINE__, ev::BAD_RC, rc, what);
    evTrace("VNM_Init::main", __LINE__, ev::EVENT_GIVEN_UP, "VNM_Init::main", unsigned(loc.frame),
            unsigned(loc.uid));
    // Ends the job and with it the object `j` refers to; nothing may use `j` after this. The
    // traces above take the location from the copy in `loc`.
    SwEventList.erase(it);
}

// ------------------------------------------------------------------ adapter link-ups

int VNM_Init::checkSMALinksUp(std::list<node_lnk_t>& node_links) {
    // Decides for each adapter link what is still to be done: nothing, a bring-in job (type 1), a
    // scratchpad rewrite (type 2), a miswired status, or entry in the endpoint map. Adapters that
    // kept their switch chip are gathered for one route request at the end; each one that moved
    // gets its own recable message. The list is consumed, and an empty one only leaves a trace.
    static const char* const kName = "VNM_Init::checkSMALinksUp";
    if (node_links.empty()) {
        evTrace(kName, __LINE__, ev::NO_SMA_LINKS, kName);
        return 0;
    }
    DeviceDB db;
    std::list<loc_id_t> sma_list;
    auto scratchJob = [&](loc_id_t sma) {
        // A row still waiting for its window writes what the map holds
        // then: a second job would only take the first one's replies.
        auto w = locateSMAEvent(sma, uint8_t(sma.chip));
        // Only a type 2 job that has not started makes a new one needless. One already in progress
        // may have taken older values, so a further job is queued behind it.
        if (w != SMAEventList.end() && (*w)->getEventType() == 2 && !(*w)->eventInProgress) return;
        auto e = std::make_unique<SMAEvent>(sma);
        e->setEventType(2);
        // The master's row waits for a window (bringInNewSMAs); a backup's
        // builders hand the requests back at once.
        if (!VNM_Glob::isaSNM()) e->rewriteScratchpad();
        SMAEventList.push_back(std::move(e));
    };
    auto makeItSo = [&](loc_id_t sma) {
        evTrace(kName, __LINE__, ev::MAKE_IT_SO, kName, unsigned(sma.frame), unsigned(sma.uid),
                unsigned(sma.chip));
        auto e = std::make_unique<SMAEvent>(sma);
        e->setEventType(1);
        SMAEventList.push_back(std::move(e));
    };
    for (node_lnk_t& n : node_links) {
        loc_id_t sma = n.getLoc();
        loc_id_t sw = n.getSwNbrLoc();
        const unsigned swport = n.getSwNbrPort();
        const unsigned f = sma.frame, c = sma.uid, a = sma.chip;
        auto cj = locateCSPInit(sma);
        // The board's own bring-up job still answers for this adapter, so handling it here as well
        // would do the work twice.
        if (cj != CSPInitList.end() && (*cj)->isPort0Timed(a)) {
            evTrace(kName, __LINE__, ev::HANDLED_BY_CSPINIT, kName, a, f, c);
            continue;
        }
        if (n.getLinkUpType() == node_lnk_t::SMA_RECABLE) {
            evTrace(kName, __LINE__, ev::UPDATE_SCRATCH, kName, f, c, a);
            scratchJob(sma);
            continue;
        }
        if (n.getLinkUpType() == node_lnk_t::SMA_NEW) {
            makeItSo(sma);
            continue;
        }
        const unsigned short current_scn = db.getScn(sma);
        // Without a current switch chip number there is nothing to compare or to enter in the map,
        // so the link is skipped.
        if (current_scn == kNone) {
            evTrace(kName, __LINE__, ev::NO_SCN, kName, f, c, a);
            continue;
        }
        SMAstate_t st;
        // Both fields start as "none", so a value getScratchData does not fill in is not mistaken
        // for chip or id 0.
        st.setScn(kNone);
        st.setEpid(kNone);
        db.getScratchData(sma, st);
        unsigned short old_scn = st.scn;
        // No earlier switch chip is recorded, so there is no move to judge. The switch's network
        // and plane are compared with those of the expected neighbour instead. Switch 1/2 against
        // expected 1/2 starts a bring-in; against expected 1/1 the port is marked miswired. A
        // network of 0 on either side means not known, and then nothing is decided.
        if (old_scn == kNone) {
            db.getNetworkPlane(sw);
            loc_id_t exp{};
            unsigned ep = 0;
            db.getExpNeighbor(sma, 0, exp, ep);
            evTrace(kName, __LINE__, ev::NW_PLANE, unsigned(sw.network), unsigned(sw.plane),
                    unsigned(exp.network), unsigned(exp.plane));
            if (sw.network != 0 && exp.network != 0) {
                if (sw.network == exp.network && sw.plane == exp.plane) {
                    makeItSo(sma);
                } else {
                    evTrace(kName, __LINE__, ev::MISWIRED_NWP, kName, f, c, a,
                            unsigned(exp.network), unsigned(exp.plane), unsigned(sw.network),
                            unsigned(sw.plane));
                    db.setStatus(sma, 0, MISWIRED);
                }
            } else {
                char line[256];
                int k = std::snprintf(line, sizeof line, ev::NEITHER, kName, f, c, a);
                // The second part is appended only when the first one fitted; otherwise `line + k`
                // would point past the buffer.
                if (k > 0 && size_t(k) < sizeof line)
                    std::snprintf(line + k, sizeof line - size_t(k), "%s", ev::NEITHER2);
                initTraceLine(kSource, TRACE_NOTIFY, kName, __LINE__, line);
            }
            continue;
        }
        unsigned short stored = kNone;
        db.getEPid(sma, stored);
        // An adapter without a stored id proposes its switch chip number as its id: stored 4095
        // and chip 37 give 37. The map may still answer with another one below.
        unsigned short epid = stored == kNone ? current_scn : stored;
        evTrace(kName, __LINE__, ev::CONNECTED, kName, f, c, a, unsigned(sw.frame),
                unsigned(sw.uid), unsigned(sw.chip), swport, unsigned(epid), unsigned(stored),
                unsigned(old_scn), unsigned(current_scn));
        db.getNetworkPlane(sw);
        if (sw.network == 0) {
            evTrace(kName, __LINE__, ev::NO_NETWORK, kName, unsigned(sw.frame), unsigned(sw.uid),
                    unsigned(sw.chip), swport);
            continue;
        }
        // Kept in the local copy so that addToMap, the device entry and the messages below carry
        // the plane the adapter is now cabled to.
        sma.network = sw.network;
        sma.plane = sw.plane;
        // The adapter's routes were made for the switch chip the endpoint
        // map holds for it.  A recable since its scratchpad row was read
        // moved it there, and that row is rewritten only in a window, so
        // the row may still name the port it has come back to now: the
        // map's number tells whether it moved.
        unsigned short mapped = kNone, mapped_id = kNone;
        if (EPmap_db.getEPid(sma) != kNone && EPmap_db.getEPinfo(sma, mapped, mapped_id) == 0 &&
            mapped != kNone && mapped != old_scn) {
            evTrace(kName, __LINE__, ev::MAPPED_SCN, kName, f, c, a, unsigned(mapped),
                    unsigned(old_scn));
            old_scn = mapped;
        }
        // A move is accepted only within one plane, judged by which side of plane 1's lowest chip
        // number the two numbers fall. With a lowest number of 512, a move from 100 to 200 passes,
        // while 100 to 600 is marked miswired. If that lowest number is not known, no move passes.
        if (old_scn != current_scn) {
            const unsigned short low = DeviceDB::getPlane1LowScn();
            const bool consistent = low != kNone && ((old_scn < low && current_scn < low) ||
                                                     (old_scn >= low && current_scn >= low));
            if (!consistent) {
                evTrace(kName, __LINE__, ev::MISWIRED_SCN, kName, f, c, a, unsigned(old_scn),
                        unsigned(current_scn));
                db.setStatus(sma, 0, MISWIRED);
                continue;
            }
        }
        // An adapter the map holds keeps its id (a scratchpad row's, read
        // while it had no cable, or one an earlier link-up gave it).
        const unsigned short avail = EPmap_db.epidFor(sma, epid);
        if (avail != epid) {
            evTrace(kName, __LINE__, ev::EPID_NOT_AVAIL, kName, unsigned(epid), unsigned(avail), f,
                    c, a);
            epid = avail;
        }
        // The map entry comes first: when it is refused, the loop moves on before the id, status
        // and plane in the device database are touched.
        if (int rc = EPmap_db.addToMap(sma, epid, current_scn); rc != 0) {
            evTrace(kName, __LINE__, ev::NOT_ADDED, kName, f, c, a, rc);
            continue;
        }
        evTrace(kName, __LINE__, ev::ADDED, kName, f, c, a, unsigned(epid), unsigned(current_scn));
        // The device entry holds the id the map gave: the bring-up's route
        // list and later link-ups read it there.
        if (epid != stored) db.setEPid(sma, epid);
        db.setStatus(sma, INITIALIZED);
        db.setStatus(sma, 0, INITIALIZED);
        db.setStatus(sw, swport, INITIALIZED);
        db.setNetworkPlane(sma, sma.network, sma.plane);
        // The adapter is still on the same chip, so routes are asked for only if its table is not
        // already marked valid.
        if (old_scn == current_scn) {
            if (db.getRouteTableValid(sma) != kRoutesValid) sma_list.push_back(sma);
            continue;
        }
        evTrace(kName, __LINE__, ev::ENQ_RECABLE, kName, f, c, a, unsigned(epid), unsigned(old_scn),
                unsigned(current_scn));
        // The message carries both chip numbers, since the route side has to replace the old
        // attachment with the new one. The scratchpad job is queued whether or not the message
        // could be made.
        if (auto* v = dynamic_cast<Vnm_MSG*>(NewMSG(VN_SMARECABLE))) {
            v->hw.loc = sma;
            v->epid = epid;
            v->old_scn = old_scn;
            v->new_scn = current_scn;
            pkt.ReQueueMsg(ROUTE_MSGQ, v);
        }
        scratchJob(sma);
    }
    node_links.clear();
    if (sma_list.empty()) return 0;
    auto* msg = new SmaNeedRoutes_MSG;
    msg->hw.msgtype = VN_SMANEEDSROUTES;
    msg->sma_list = std::move(sma_list);
    // The size is read from the message because the local list has been moved from.
    evTrace(kName, __LINE__, ev::ENQ_NEEDS_ROUTES, int(msg->sma_list.size()));
    pkt.ReQueueMsg(ROUTE_MSGQ, msg);
    return 0;
}

// Answers two questions for the message loop. With `ready` false it tells whether any bring-in or
// scratchpad job has yet to start, which makes the loop wait with a time limit. With `ready` true
// it tells whether at least one of them could start now, judged by its CEC's state. Off the master
// or before OPERATIONAL the answer is no.
bool VNM_Init::bringInWaits(bool ready) {
    if (state != OPERATIONAL || !VNM_Glob::isaSNM()) return false;
    for (auto& j : SMAEventList) {
        const unsigned type = j->getEventType();
        if ((type != 1 && type != 2) || j->eventInProgress) continue;
        if (!ready) return true;
        CecState::cec_state_t s = CecState::cec_state_t::UNKNOWN;
        CS.getCecState(j->locid, s);
        if (s == CecState::cec_state_t::IPL_READY) return true;
        // A recabled adapter's row joins an open window too.
        if (type == 2 &&
            (s == CecState::cec_state_t::IPL_DOWNLOAD || s == CecState::cec_state_t::DOWNLOAD))
            return true;
    }
    return false;
}

// Starts the adapter jobs whose CEC is ready. phaseStep calls it after messages, the loop calls it
// with `waited` set after a timeout; only the latter drives type 2 rows and takes up type 1 jobs
// already marked configured.
void VNM_Init::bringInNewSMAs(bool waited) {
    static const char* const kName = "bringInNewSMAs";
    if (SMAEventList.empty()) return;
    bool printed = false;
    for (auto& j : SMAEventList) {
        if (waited && j->getEventType() == 2) j->rewriteScratchpad();
        if (j->getEventType() != 1 || j->eventInProgress) continue;
        if (j->configured && !waited) continue;
        loc_id_t l = j->locid;
        CecState::cec_state_t s = CecState::cec_state_t::UNKNOWN;
        CS.getCecState(l, s);
        const unsigned need = unsigned(CecState::cec_state_t::IPL_READY);
        evTrace(kName, __LINE__, ev::CHECK_CEC_STATE, kName, unsigned(l.chip), unsigned(l.frame),
                unsigned(l.uid), unsigned(s), need);
        // A job whose CEC is not ready stays in the list untouched and is looked at again on a
        // later call.
        if (unsigned(s) != need) continue;
        // The map is printed once per call, and only when at least one adapter is really brought
        // in.
        if (!printed) {
            EPmap_db.PrintEPmap();
            printed = true;
        }
        evTrace(kName, __LINE__, ev::BRING_IN, kName, unsigned(l.frame), unsigned(l.uid),
                unsigned(l.chip));
        j->bringInNewSMA();
    }
}
