// The route task's loop: its object, the dispatch of every message type,
// the notices it only reports, and the ideal tables of the network's size.
#include <unistd.h>

#include <cstdio>

#include "AsyncTracker.h"
#include "route_texts.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_mlt.h"
#include "vnm_route/route_task.h"

namespace t = route_text;

PktLib pktRt(ROUTE_MSGQ);

namespace {

// The asyncs whose sequence numbers the loop tracks, in tracker order.
std::vector<unsigned int> trackedAsyncs() {
    return {AC_SMAINITIALIZED, AC_DOWNLOADBEGIN, AC_DOWNLOADEND, AC_IPLREADY};
}

// The plane size of a topology code the route task builds tables for.
Topology_t topologyOfPlane(int endpoints) {
    switch (endpoints) {
        case 16:
            return TOP_16;
        case 32:
            return TOP_32;
        case 48:
            return TOP_48;
        case 64:
            return TOP_64;
        case 128:
            return TOP_128;
        default:
            return TOP_0;
    }
}

}  // namespace

VNM_Route::VNM_Route() = default;

VNM_Route::~VNM_Route() {
    finishedLocs.clear();
    pendingLocs.clear();
    deltaLocList.clear();
    downloadedCECs.clear();
    if (ownsLog) {
        delete logIt;
        logIt = nullptr;
    }
}

void VNM_Route::start() {
    if (started) return;
    started = true;
    validLocs.clear();
    if (logIt == nullptr) {
        logIt = new RouteLogging;
        ownsLog = true;
    }
    DB = std::make_unique<DBaccess>();
    IO = std::make_unique<routeIO>();
    RT_TRACE(RT_COMMENTS, loc_id_t{}, VNM_Glob::isaSNM() ? t::RM_MASTER : t::RM_SLAVE,
             int(::getpid()));
    std::vector<unsigned int> types = trackedAsyncs();
    tracker = std::make_unique<AsyncTracker>(types);
}

int VNM_Route::routeMain() {
    start();
    for (;;) {
        RT_TRACE(RT_COMMENTS, curLoc, t::RM_WAITING, timeStamp());
        // Nothing held while the task waits: what it did is in the file.
        flushRouteLog();
        MSG* m = nullptr;
        if (pktRt.GetMsg(m, nullptr) != 0 || m == nullptr) {
            // The queue is gone: the process is ending.
            RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::RM_QUEUE_FAILED);
            flushRouteLog();
            return 0;
        }
        RT_TRACE(RT_COMMENTS, curLoc, t::RM_RECEIVED, timeStamp(), m->msgtypestr());
        const bool more = dispatch(m);
        delete m;
        checkRouteLogSize();
        if (!more) {
            flushRouteLog();
            return 0;
        }
    }
}

bool VNM_Route::dispatch(MSG* m) {
    switch (m->hw.msgtype) {
        case VN_VNMEXIT:
            RT_TRACE(RT_COMMENTS, loc_id_t{}, "%s", t::RM_EXIT);
            validLocs.clear();
            return false;
        case VN_GENERATEIDEALROUTES:
            genIdeal(m);
            break;
        case VN_SMANEEDSROUTES:
            smaNeeds(m);
            break;
        case VN_MLTDOWNLOAD:
            mltDownload(m);
            break;
        case CSP_OPENWRITETABLE:
        case CSP_WRITETBL:
        case CSP_CLOSETBL:
            tableReply(m, m->hw.msgtype);
            break;
        case CSP_BEGINDOWNLOAD:
            windowReply(m, true);
            break;
        case CSP_ENDDOWNLOAD:
            windowReply(m, false);
            break;
        case CSP_GETSYSINFO:
            sysInfoReply(m);
            break;
        case AC_SMAINITIALIZED:
        case AC_DOWNLOADBEGIN:
        case AC_DOWNLOADEND:
        case AC_IPLREADY:
            cspAsync(m);
            break;
        case VN_SMAROUTEPARITYERR:
            parityErr(m);
            break;
        case VN_NEWADAPTER:
        case VN_SMALINKDOWN:
        case VN_SWITCHLINKUP:
        case VN_SWITCHLINKDOWN:
        case CSP_CLEARNOTE:
        case CSP_ACCESSSCOMREG:
        case DCA_SWJTAGREAD:
        case DCA_SWJTAGWRITE:
        case DCA_SWJTAGMULTI:
            notice(m);
            break;
        case VN_CHANGETOSNM:
            changeToSnm(m);
            break;
        case VN_SMALINKUP:
            smaLinkUp(m);
            break;
        case VN_SMARECABLE:
            smaRecable(m);
            break;
        case VN_SMAPATHERR:
            smaPathErr(m);
            break;
        case VN_INTERNAL:
            internal(m);
            break;
        case CSP_OPENREADTABLE:
            openReadReply(m);
            break;
        case CSP_READTBL:
            readTableReply(m);
            break;
        default:
            RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::RM_UNKNOWN);
            break;
    }
    return true;
}

// ------------------------------------------------------------------ notices

void VNM_Route::notice(MSG* m) {
    const loc_id_t loc = m->hw.loc;
    const int rc = m->GetRet();
    switch (m->hw.msgtype) {
        case VN_NEWADAPTER: {
            if (dynamic_cast<Vnm_MSG*>(m) == nullptr) {
                RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::RM_NEWADAPTER_CAST);
                return;
            }
            curLoc = loc;
            if (rc != 0) {
                RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::RM_NEWADAPTER_RC);
                return;
            }
            RT_TRACE(RT_COMMENTS, curLoc, "%s", t::RM_NEWADAPTER);
            return;
        }
        case VN_SMALINKDOWN:
        case VN_SWITCHLINKUP:
        case VN_SWITCHLINKDOWN: {
            const int k = m->hw.msgtype == VN_SMALINKDOWN    ? 0
                          : m->hw.msgtype == VN_SWITCHLINKUP ? 1
                                                             : 2;
            static const char* const kName[] = {"SmaLinkDown", "SwitchLinkUp", "SwitchLinkDown"};
            auto* v = dynamic_cast<Vnm_MSG*>(m);
            if (v == nullptr) {
                RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, kName[k]);
                return;
            }
            curLoc = loc;
            if (rc != 0) {
                if (k == 2)
                    RT_TRACE(RT_SOFTWARE_ERR, curLoc, t::RM_LINK_RC, kName[k], m->msgtypestr(), "");
                else
                    RT_LOC(curLoc, t::RM_LINK_RC, kName[k], m->msgtypestr(), ": ");
                return;
            }
            RT_LOC(curLoc, t::RM_LINK_HEAD, kName[k]);
            RT_TRACE(RT_COMMENTS, curLoc, t::RM_LINK_PORT, kName[k], int(v->port));
            return;
        }
        case CSP_CLEARNOTE:
            if (rc == 0)
                RT_TRACE(RT_COMMENTS, loc, t::RM_CLEARNOTE_OK, int(loc.frame), int(loc.uid));
            else
                RT_TRACE(RT_SOFTWARE_ERR, loc, t::RM_CLEARNOTE_ERR, int(loc.frame), int(loc.uid),
                         rc);
            return;
        case CSP_ACCESSSCOMREG: {
            auto* s = dynamic_cast<SCOMRegister_MSG*>(m);
            if (s == nullptr) {
                RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "AccessScom reply");
                return;
            }
            RT_LOC(loc, "%s", t::RM_SCOM_HEAD);
            if (rc != 0) {
                RT_TRACE(RT_SOFTWARE_ERR, curLoc, t::RM_SCOM_ERR, rc);
                return;
            }
            RT_TRACE(RT_COMMENTS, curLoc, "%s", t::RM_SCOM_OK);
            if (!s->scomlist.empty()) {
                const MP_Regs_Cmd_t& r = s->scomlist.front();
                RT_TRACE(RT_COMMENTS, curLoc, t::RM_SCOM_VALID, int(r.isValid));
                RT_TRACE(RT_COMMENTS, curLoc, t::RM_SCOM_CMD, int(r.cmd));
                RT_TRACE(RT_COMMENTS, curLoc, t::RM_SCOM_ADDR, unsigned(r.SCOMaddr));
                RT_TRACE(RT_COMMENTS, curLoc, t::RM_SCOM_VALUE,
                         static_cast<unsigned long long>(r.regval));
            }
            return;
        }
        case DCA_SWJTAGREAD: {
            auto* j = dynamic_cast<SwJtagRead_MSG*>(m);
            if (j == nullptr) {
                RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "SwJtagRead reply");
                return;
            }
            RT_LOC(loc, "%s", t::RM_JREAD_HEAD);
            for (size_t i = 0; i < j->regvals[0].size(); ++i)
                for (int c = 0; c < 8; ++c)
                    if (i < j->regvals[size_t(c)].size())
                        RT_LOG(curLoc, t::RM_JREAD_ROW, c, int(i),
                               unsigned(j->regvals[size_t(c)][i].addr),
                               unsigned(j->regvals[size_t(c)][i].value));
            return;
        }
        case DCA_SWJTAGWRITE:
        case DCA_SWJTAGMULTI: {
            const bool multi = m->hw.msgtype == DCA_SWJTAGMULTI;
            const bool ok = multi ? dynamic_cast<SwJtagMulti_MSG*>(m) != nullptr
                                  : dynamic_cast<SwJtagWrite_MSG*>(m) != nullptr;
            if (!ok) {
                RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED,
                         multi ? "SwJtagMulti reply" : "SwJtagWrite reply");
                return;
            }
            RT_LOC(loc, "%s", multi ? t::RM_JMULTI_HEAD : t::RM_JWRITE_HEAD);
            if (rc != 0 && multi)
                RT_TRACE(RT_SOFTWARE_ERR, curLoc, t::RM_JMULTI_ERR, rc);
            else if (rc != 0)
                RT_TRACE(RT_SOFTWARE_ERR, curLoc, t::RM_JWRITE_ERR, rc);
            else
                RT_TRACE(RT_COMMENTS, curLoc, "%s", multi ? t::RM_JMULTI_OK : t::RM_JWRITE_OK);
            return;
        }
        default:
            return;
    }
}

void VNM_Route::parityErr(MSG* m) {
    auto* v = dynamic_cast<Vnm_MSG*>(m);
    if (v == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "SmaRouteParityErr");
        return;
    }
    curLoc = m->hw.loc;
    if (m->GetRet() != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, curLoc, "%s", t::RM_PARITY_RC);
        return;
    }
    RT_TRACE(RT_COMMENTS, curLoc, "%s", t::RM_PARITY);
    RT_TRACE(RT_COMMENTS, curLoc, t::RM_PARITY_INDEX, int(v->index));
    RT_TRACE(RT_COMMENTS, curLoc, t::RM_PARITY_TABLE, int(v->table));
    if (v->err_enable) {
        RT_TRACE(RT_COMMENTS, curLoc, "%s", t::RM_PARITY_REQUEUE);
        pktRt.ReQueueMsg(RECOV_MSGQ, new Vnm_MSG(*v));
    }
}

// ------------------------------------------------------------------ ideal tables

int VNM_Route::establishEndPoints() {
    RT_TRACE(RT_COMMENTS, loc_id_t{}, "%s", t::SEPARATOR_OPEN);
    const int net = DB->numNets();
    if (net <= 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::EE_BAD_NET);
        return -1;
    }
    Num_Planes = DB->numPlanes(net);
    if (Num_Planes < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::EE_PLANES_ERR, Num_Planes);
        return -1;
    }
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::EE_PLANES, Num_Planes);
    const int eps = DB->getTopology(0);
    if (eps < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::EE_EPS_ERR, eps);
        return -1;
    }
    endPtsPlane = eps;
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::EE_EPS, endPtsPlane);
    Num_EndPts = Num_Planes * endPtsPlane;
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::EE_TOTAL, Num_EndPts);
    RT_TRACE(RT_COMMENTS, loc_id_t{}, "%s", t::SEPARATOR_CLOSE);
    return net;
}

int VNM_Route::GenIdealTables() {
    const Topology_t top = topologyOfPlane(endPtsPlane);
    if (top != TOP_0) {
        // The tables a download in flight still sends stay alive through
        // its own references.
        RtTable = std::make_shared<RouteGeneration>(top);
        PT = std::make_shared<PathTable>(top);
        MLT = std::make_shared<MltGeneration>(top);
        topology = top;
        if (RtTable->refused()) RtTable.reset();
    } else {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::GI_BAD_COUNT, endPtsPlane);
        RtTable.reset();
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::GI_BAD_ENTRY);
        if (logIt != nullptr)
            logIt->RouteError(0, reinterpret_cast<const unsigned char*>(t::GI_BAD_TEXT));
    }
    if (RtTable) RtTable->generateEndpointRtTbl();
    if (MLT) {
        MLT->generateMltEntries();
        MLT->createBcastRegValue();
        BcastP0 = MLT->getBcastReg(0);
        BcastP1 = MLT->getBcastReg(1);
    }
    if (MLT && RtTable && PT && top != TOP_0) {
        RT_TRACE(RT_COMMENTS, loc_id_t{}, "%s", t::GI_OK);
        return 0;
    }
    RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::GI_FAILED);
    return -1;
}

void VNM_Route::sendGenIdeal() {
    auto* m = new Vnm_MSG;
    m->hw.msgtype = VN_GENERATEIDEALROUTES;
    m->hw.user1 = 0;
    m->returncode = 0;
    m->network = 1;
    m->plane = 0;
    RT_LOG(loc_id_t{}, "%s", t::GI_REQUEUE);
    pktRt.ReQueueMsg(ROUTE_MSGQ, m);
}

void VNM_Route::sendSmaPathErr(loc_id_t loc, int index) {
    // No placeholder of zero route words is queued: only the routes the
    // path-error handler repairs are, and zeros must never reach an adapter.
    auto* m = new Vnm_MSG;
    m->hw.msgtype = VN_SMAPATHERR;
    m->hw.loc = loc;
    m->hw.user1 = 0;
    m->returncode = 0;
    m->index = static_cast<uint32_t>(index);
    m->table = 3;
    RT_LOG(loc, t::PE_REQUEUE, index);
    pktRt.ReQueueMsg(ROUTE_MSGQ, m);
}

void VNM_Route::sendSmaRecable(loc_id_t loc, unsigned short oldEp, unsigned short oldScn,
                               int newScn) {
    auto* m = new Vnm_MSG;
    m->hw.msgtype = VN_SMARECABLE;
    m->hw.loc = loc;
    m->hw.user1 = 0;
    m->returncode = 0;
    m->epid = oldEp;
    m->old_scn = oldScn;
    m->new_scn = static_cast<uint16_t>(newScn);
    RT_LOG(loc, t::RC_REQUEUE, newScn);
    pktRt.ReQueueMsg(ROUTE_MSGQ, m);
}

int routeTaskBody() {
    VNM_Glob::Trace("int Route_Task::svc ()");
    // Lives until the process ends: a late reply may still reach the queue.
    static VNM_Route* route = nullptr;
    if (route == nullptr) route = new VNM_Route;
    return route->routeMain();
}
