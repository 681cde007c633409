// The internal test command: a service person's single downloads and
// uploads of one adapter's or switch board's tables, the route task's
// bookkeeping printed, and requests the route task sends itself; the
// replies of the uploads printed into the route log.
#include <cstring>
#include <thread>

#include "CecState.h"
#include "qv/timescale.h"
#include "route_texts.h"
#include "vnm/msgs.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"
#include "vnm_route/route_mlt.h"
#include "vnm_route/route_task.h"

namespace t = route_text;

namespace {

constexpr unsigned char READ_CORR = 9, PATH_ERROR_READ = 0x21;

bool isSwitch(loc_id_t loc) { return loc.type == NSB || loc.type == ISB; }

uint64_t bigEndianWord(const uint8_t* p) {
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | p[i];
    return w;
}

// The option byte of each hand-made path delta and the mode that gives it.
struct PathOption {
    int option;
    int mode;
    const char* line;
};
constexpr PathOption PATH_OPTIONS[] = {{5, 3, t::IN_PATHS_28},  {6, 1, t::IN_PATHS_24},
                                       {7, 2, t::IN_PATHS_00},  {8, 7, t::IN_PATHS_27},
                                       {9, 5, t::IN_PATHS_22},  {10, 6, t::IN_PATHS_21},
                                       {11, 0, t::IN_PATHS_2F}, {22, 8, t::IN_PATHS_26}};

}  // namespace

void VNM_Route::iStubMenu() {
    for (const char* line : t::MENU) RT_LOG(loc_id_t{}, "%s", line);
}

void VNM_Route::internalTally() {
    const loc_id_t z{};
    RT_LOG(z, "%s", t::IN_LIST_OK);
    RT_LOG(z, "%s", t::IN_LIST_OK_HEAD);
    int i = 0;
    for (const routeLocs& r : finishedLocs) {
        ++i;
        if (r.success) RT_LOC(r.sentLoc, t::IN_ENTRY, i);
    }
    RT_LOG(z, "%s", t::IN_LIST_FAILED);
    i = 0;
    for (const routeLocs& r : finishedLocs) {
        ++i;
        if (r.success) continue;
        RT_LOC(r.sentLoc, t::IN_ENTRY, i);
        RT_LOG(r.sentLoc, "%s", r.dlErrors.DBerrors != 0 ? t::IN_DB_ERROR : t::IN_CSP_ERROR);
    }
    RT_LOG(z, "%s", t::IN_LIST_RECABLED);
    RT_LOG(z, "%s", t::IN_LIST_RECABLED_HEAD);
    i = 0;
    for (const routeLocs& r : finishedLocs)
        if (r.whichSmaNeedsRoutes == 0) RT_LOC(r.sentLoc, t::IN_ENTRY, ++i);
    RT_LOG(z, "%s", t::IN_LIST_PENDING);
    if (pendingLocs.empty()) {
        RT_LOG(z, "%s", t::IN_NO_PENDING);
    } else {
        i = 0;
        for (const routeLocs& r : pendingLocs) {
            ++i;
            if (r.success) continue;
            RT_LOC(r.sentLoc, t::IN_ENTRY, i);
            RT_LOG(r.sentLoc, t::IN_PENDING_ROW, r.dlErrors.DBerrors, r.dlErrors.CSPerrors,
                   int(r.epId));
        }
    }
    RT_LOG(z, "%s", t::IN_LIST_DELTA);
    if (deltaLocList.empty()) {
        RT_LOG(z, "%s", t::IN_NO_DELTA);
    } else {
        i = 0;
        for (const deltaLocs& d : deltaLocList) {
            RT_LOC(d.sentLoc, d.success ? t::IN_DELTA_GOOD : t::IN_DELTA_FAILED, ++i);
            RT_LOG(d.sentLoc, t::IN_DELTA_ROW, d.dlErrors.CSPerrors, d.magic, d.cnt);
        }
    }
    RT_LOG(z, "%s", t::IN_LIST_CECS);
    for (const CECs& c : downloadedCECs)
        RT_LOG(z, t::IN_CEC_ROW, c.CECframe, c.CECcage, c.numSMAs, c.finishSMAs, c.deltaDlReady);
}

void VNM_Route::internal(MSG* m) {
    if (dynamic_cast<Vnm_MSG*>(m) == nullptr || m->GetRet() != 0) {
        RT_LOG(m->hw.loc, "%s", t::IN_RC);
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    const int option = m->hw.user1;
    const int input = static_cast<int>(m->hw.vport);
    RT_LOG(loc, "%s", t::IN_HEAD);
    RT_TRACE(RT_COMMENTS, loc, t::IN_CASE, option, input);
    unsigned short scn = 0xFFFF, epId = 0xFFFF;
    const bool haveEp = DB->getEP(loc, scn, epId) == 0;
    if (haveEp)
        RT_LOG(loc, t::IN_EPID_SCN, int(epId), int(scn));
    else
        RT_LOG(loc, "%s", t::IN_GETEP_FAILED);
    const bool windowed = option >= 1 && option <= 22;
    // A backup asks for no window and ends none (the table's begin and end
    // steps send nothing from one).
    if (windowed)
        CS.beginWindow(loc, CecStates::beginThrough(pktRt, loc, 1800), CecStates::Asks::EVERY);
    internalStore = input;
    internalOption(option, loc, epId, scn, haveEp, input);
    if (windowed) {
        const int f = int(loc.frame), g = int(loc.uid);
        bool ended = false;
        const int uses = CS.endAskedWindow(loc, CecStates::endThrough(pktRt, loc), &ended);
        if (ended) {
            RT_TRACE(RT_COMMENTS, loc, t::IN_CALLING_END, timeStamp(), f, g);
        } else if (uses == 0) {
            RT_TRACE(RT_COMMENTS, loc, noEndText(), timeStamp(), "Internal", f, g);
        } else {
            RT_TRACE(RT_COMMENTS, loc, t::IN_STILL_IN_USE, timeStamp(), f, g);
        }
    }
}

void VNM_Route::internalOption(int option, loc_id_t loc, unsigned short epId, unsigned short scn,
                               bool haveEp, int input) {
    const int count = input != 0 ? input : Num_EndPts != 0 ? Num_EndPts : 32;
    // Options that write what the ideal tables hold check that they exist.
    auto ideal = [&]() {
        if (RtTable && PT && MLT && topology != TOP_0) return true;
        RT_LOG(loc, "%s", t::IN_NO_IDEAL);
        return false;
    };
    auto endpoint = [&]() {
        if (haveEp && int(epId) < RtTable->idCount()) return true;
        RT_LOG(loc, "%s", t::IN_NO_EP);
        return false;
    };
    for (const PathOption& p : PATH_OPTIONS) {
        if (p.option != option) continue;
        RT_LOG(loc, "%s", p.line);
        if (!ideal() || !endpoint()) return;
        std::vector<uint64_t> words;
        for (int i = 0; i < Num_EndPts; ++i)
            words.push_back(PathTable::getPathDelta(int(epId), i, p.mode));
        IO->downloadDeltaPaths(loc, words, 0);
        return;
    }
    switch (option) {
        case 0:
            showTally(locsPer);
            internalTally();
            iStubMenu();
            if (input != 0) {
                internalStore = 0;
                RT_LOG(loc, t::IN_STORE, 0);
            }
            return;
        case 1: {
            if (topology == TOP_0) sendGenIdeal();
            if (!isSwitch(loc)) return;
            RT_LOG(loc, "%s", t::IN_MLT);
            if (!MLT || topology == TOP_0) {
                RT_LOG(loc, "%s", t::IN_NO_IDEAL);
                return;
            }
            unsigned short swNum = 0;
            DB->getSwNum(loc, swNum);
            RT_LOG(loc, t::IN_SWNUM, int(swNum));
            RT_LOC(loc, "%s", t::IN_FOR_LOC);
            std::vector<unsigned int> words;
            MLT->getMltEntry(swNum, words);
            IO->downloadMLT(loc, words);
            return;
        }
        case 2: {
            RT_LOG(loc, "%s", t::IN_FLASH_ROUTE);
            if (!ideal() || !endpoint()) return;
            loc_id_t l = loc;
            RtTable->generateAdapterRoutes(l);
            RtTable->generatePathTable(epId);
            PT = RtTable->path_tbl_ptr[epId];
            // The adapter's own routes, not those the last download chose.
            if (!RtTable->adapt_rtbl_ptr[epId]) {
                RT_LOG(loc, "%s", t::IN_NO_EP);
                return;
            }
            AR = RtTable->adapt_rtbl_ptr[epId];
            IO->downloadRoutes(AR.get(), loc, Num_EndPts, 1, routeMagic);
            return;
        }
        case 3: {
            RT_LOG(loc, "%s", t::IN_DELTA_FILE);
            std::vector<uint64_t> words;
            int n = 0;
            if (IO->getRoutesFromFile(words, n) != 0) return;
            const unsigned char how = input == 1 ? 2 : 1;
            IO->downloadDeltaRoutes(loc, words, {0}, n / 4, how, how);
            internalStore = n / 4;
            return;
        }
        case 4: {
            RT_LOG(loc, "%s", t::IN_PATHS_FILE);
            std::vector<uint64_t> words;
            int n = 0;
            if (IO->getPathsFromFile(words, n) != 0) return;
            IO->downloadDeltaPaths(loc, words, 0);
            internalStore = n;
            return;
        }
        case 12:
            RT_LOG(loc, "%s", t::IN_UP_DELTA_ROUTES);
            for (int sub = 0; sub < 4; ++sub) {
                if (sub > 0) std::this_thread::sleep_for(qv::scaled_seconds(2));
                IO->uploadDeltas(loc, 0, 0, sub, count, READ_CORR);
            }
            return;
        case 13:
            RT_LOG(loc, "%s", t::IN_UP_DELTA_PATHS);
            IO->uploadDeltas(loc, 0, 1, 0, count, READ_CORR);
            return;
        case 14:
        case 15:
        case 16:
        case 17: {
            static const char* const kLine[] = {t::IN_MP_ROUTE_1, t::IN_MP_ROUTE_0, t::IN_MP_PATH_1,
                                                t::IN_MP_PATH_0};
            const int k = option - 14;
            RT_LOG(loc, "%s", kLine[k]);
            IO->downloadMPflags(loc, k % 2 == 0 ? 1 : 0, k / 2, 0);
            return;
        }
        case 18:
            RT_LOG(loc, "%s", t::IN_UP_MLT);
            if (isSwitch(loc))
                IO->uploadMLT(loc);
            else
                RT_LOG(loc, "%s", t::IN_NOT_SWITCH);
            return;
        case 19:
            RT_LOG(loc, "%s", t::IN_UP_CSP);
            for (int sub = 0; sub < 4; ++sub) {
                RT_LOG(loc, t::IN_UP_ROUTE_T, sub);
                IO->uploadRoutes(loc, Num_EndPts, sub);
            }
            return;
        case 20:
            RT_LOG(loc, "%s", t::IN_UP_ROUTE_MP);
            IO->uploadMPflags(loc, 0);
            RT_LOG(loc, "%s", t::IN_UP_PATH_MP);
            IO->uploadMPflags(loc, 1);
            return;
        case 21:
            RT_LOG(loc, "%s", input == 0 ? t::IN_FLASH_PATHS : t::IN_FLASH_ROUTES);
            IO->updateHWfromFlash(loc, input == 0 ? 1 : 0, 0, Num_EndPts);
            return;
        case 23:
            RT_LOC(loc, "%s", t::IN_SYSINFO);
            pktRt.GetCspSysInfo(loc, 0xE0000000u);
            pktRt.QueueRequests(0);
            return;
        case 24:
            RT_LOG(loc, "%s", t::IN_PATHERR);
            sendSmaPathErr(loc, input);
            return;
        case 25:
            RT_LOG(loc, "%s", t::IN_RECABLE);
            sendSmaRecable(loc, epId, scn, input);
            return;
        default:
            RT_LOG(loc, "%s", t::IN_UNSUPPORTED);
            return;
    }
}

// ------------------------------------------------------------------ upload replies

void VNM_Route::openReadReply(MSG* m) {
    auto* o = dynamic_cast<OpenReadTable_MSG*>(m);
    if (o == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "OpenRead reply");
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    RT_LOC(loc, "%s", t::OR_HEAD);
    const int rc = m->GetRet();
    if (rc == 0) return;
    const char* line = o->fileid == 5   ? t::OR_ERR_ROUTE
                       : o->fileid == 6 ? t::OR_ERR_PATH
                       : o->fileid == 3 ? t::OR_ERR_FLAGS
                                        : nullptr;
    if (line == nullptr)
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::OR_UNEXPECTED, int(o->fileid));
    else
        RT_TRACE(RT_SOFTWARE_ERR, loc, line, rc, commLayerErr(rc));
}

void VNM_Route::readTableReply(MSG* m) {
    auto* r = dynamic_cast<ReadTableEntries_MSG*>(m);
    if (r == nullptr) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::RM_CAST_FAILED, "ReadTbl reply");
        return;
    }
    const loc_id_t loc = m->hw.loc;
    curLoc = loc;
    RT_LOC(loc, "%s", t::RD_HEAD);
    const bool hasData = r->dataoffset != nullptr && r->bytecount > 0;
    const int words = hasData ? int(r->bytecount / 8) : 0;
    const int asked = internalStore != 0 ? internalStore : Num_EndPts;
    switch (r->fileid) {
        case 5:
        case routeIO::ROUTE_DELTA_TABLE: {
            RT_LOG(loc, t::RD_FUNCID, unsigned(r->csp.funcid));
            RT_LOG(loc, t::RD_NODEID, unsigned(r->csp.nodeid));
            RT_LOG(loc, t::RD_STATUS, unsigned(r->csp.status));
            RT_LOG(loc, t::RD_COMMAND, unsigned(r->csp.command));
            RT_LOG(loc, t::RD_RESOURCE, unsigned(r->csp.resouce));
            RT_LOG(loc, t::RD_OPCODE, unsigned(r->csp.opcode));
            if (!hasData) {
                RT_TRACE(RT_COMMENTS, loc, "%s", t::RD_NO_DATA);
                return;
            }
            for (int i = 0; i < asked && i < words; ++i)
                RT_LOG(loc, t::RD_ROUTE, i,
                       static_cast<unsigned long long>(bigEndianWord(r->dataoffset + 8 * i)));
            return;
        }
        case 6:
        case routeIO::PATH_DELTA_TABLE: {
            if (!hasData) {
                RT_TRACE(RT_COMMENTS, loc, "%s", t::RD_NO_DATA);
                return;
            }
            const int n = m->hw.user1 == PATH_ERROR_READ ? 1 : asked;
            for (int i = 0; i < n && i < words; ++i)
                RT_LOG(loc, t::RD_PATH, i,
                       static_cast<unsigned long long>(bigEndianWord(r->dataoffset + 8 * i)));
            return;
        }
        case 3: {
            RT_LOG(loc, t::RD_MP_OFFSET, unsigned(r->realoffset));
            if (!hasData) {
                RT_TRACE(RT_COMMENTS, loc, "%s", t::RD_NO_DATA);
                return;
            }
            for (uint32_t i = 0; i < 8 && 4 * (i + 1) <= r->bytecount; ++i) {
                int32_t v = 0;
                std::memcpy(&v, r->dataoffset + 4 * i, 4);
                RT_LOG(loc, t::RD_MP, int(v));
            }
            return;
        }
        default:
            RT_TRACE(RT_SOFTWARE_ERR, loc, t::RD_UNEXPECTED, int(r->fileid));
            return;
    }
}
