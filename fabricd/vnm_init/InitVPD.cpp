// The initialisation task's side of VPD collection: jobs made from FRU
// lists, link information and available-FRU replies, replies handed to
// their job, riser card changes, and the VPD step of the OPERATIONAL phase.
#include <algorithm>

#include "VPDget.h"
#include "buildVPD.h"
#include "fabricmap/initlog.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "vnm/msgs.h"
#include "vnm/msgtypes.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace vt = vpd_text;

namespace {

const InitTraceSource kSource{vt::GET_SOURCE, vt::GET_VERSION};

constexpr unsigned kBpaUid = 255;

// Network and plane are left out on purpose of the match, as is BPAnum: two BPA jobs of one frame
// look the same here, and callers that must tell the sides apart compare BPAnum themselves.
bool sameJob(const loc_id_t& a, const loc_id_t& b) {
    return a.frame == b.frame && a.uid == b.uid && a.type == b.type && a.chip == b.chip;
}

}  // namespace

VNM_Init::VPDJobs::iterator VNM_Init::locateVPDget(loc_id_t& loc) {
    for (auto it = VPDgetList.begin(); it != VPDgetList.end(); ++it)
        if (sameJob(it->locid, loc)) return it;
    return VPDgetList.end();
}

// Prefers the job of the given side and otherwise falls back to the first job at that location, so
// end() means that the location has no job at all.
VNM_Init::VPDJobs::iterator VNM_Init::locateVPDget(loc_id_t& loc, int side) {
    for (auto it = VPDgetList.begin(); it != VPDgetList.end(); ++it)
        if (sameJob(it->locid, loc) && it->BPAnum == side) return it;
    return locateVPDget(loc);
}

// Sides follow the order in which a frame's vports are first seen. If vport 21 comes first and 35
// next, 21 stays side 1 and 35 is side 2; any further vport also gets 2.
int VNM_Init::bpaSide(unsigned frame, uint32_t vport) {
    std::vector<uint32_t>& seen = bpaVports[frame];
    auto it = std::find(seen.begin(), seen.end(), vport);
    if (it == seen.end()) it = seen.insert(seen.end(), vport);
    return it == seen.begin() ? 1 : 2;
}

void VNM_Init::addVPDjob(const VPDget& job) {
    // A list sent again names a job that exists: before its reads it takes
    // the new list, after them it stays as it is.
    for (VPDget& j : VPDgetList) {
        if (!sameJob(j.locid, job.locid) || j.BPAnum != job.BPAnum) continue;
        if (!j.reads_initiated) j.FRUids = job.FRUids;
        return;
    }
    // The list keeps its own copy, which lets newFRUlist go on using the same VPDget for the next
    // group.
    VPDgetList.push_back(job);
}

void VNM_Init::newFRUlist(FRU_MSG* msg) {
    VPDget job;
    const std::vector<fru_info>& rows = msg->frutbl;
    size_t i = 0;
    // Each turn handles one run of adjacent rows with the same uid. The inner loop always consumes
    // at least the row that set uid, so the outer loop moves on even if no FRU is wanted.
    while (i < rows.size()) {
        const unsigned uid = rows[i].uid;
        loc_id_t l{};
        l.frame = msg->hw.loc.frame;
        l.uid = uid;
        if (uid == kBpaUid) {
            l.type = BPA;
            job.setBPAnum(bpaSide(l.frame, msg->hw.vport));
            job.vport = msg->hw.vport;
        } else {
            l.type = CHASSIS;
            SSPsExist = true;
        }
        job.setLoc(l);
        bool added = false;
        for (; i < rows.size() && rows[i].uid == uid; ++i) {
            if (!VPDget::weCare(rows[i].fru)) continue;
            job.addFRU(rows[i].fru);
            added = true;
        }
        // A run without a wanted FRU makes no job. After a job is added the FRUs are cleared, or
        // they would show up in the next run's job too.
        if (added) {
            addVPDjob(job);
            job.clearFRUs();
        }
        // Once BPA rows have put the job on side 2, the rest of the list is not turned into jobs.
        if (job.getBPAnum() == 2) return;
    }
}

int VNM_Init::RiserVPDChange(RiserStatChg_MSG* msg) {
    VPDget* job = nullptr;
    for (VPDget& j : VPDgetList)
        if (j.locid.frame == msg->hw.loc.frame && j.locid.uid == msg->hw.loc.uid) job = &j;
    if (job == nullptr) {
        initTracef(kSource, TRACE_NOTIFY, "RiserVPDChange", __LINE__, vt::RISER_NO_JOB,
                   "RiserVPDChange", unsigned(msg->hw.loc.frame), unsigned(msg->hw.loc.uid));
        return 0;
    }
    // Only a change of bit 0x80 counts as plugging. 0x00 to 0x80 reports 1, 0x80 to 0x00 reports
    // 0, and 0x80 to 0x81 is ignored because the bit stays set.
    for (int r = 0; r < 16; ++r) {
        const bool was = (msg->prev[r] & 0x80) != 0;
        const bool is = (msg->cur[r] & 0x80) != 0;
        if (msg->prev[r] == msg->cur[r] || was == is) continue;
        job->riserCardPlugged(r, is ? 1 : 0);
    }
    return 0;
}

void VNM_Init::availableFRUs(GetAvailableFRUs_MSG* m) {
    VPDget job;
    bool located = false, added = false;
    for (const fru_info& f : m->frulist) {
        // Rows of other cages are skipped, so at most one job comes out of a reply.
        if (f.uid != m->hw.loc.uid) continue;
        if (!located) {
            // The FRUs of a cage are its switch chassis'.
            loc_id_t l = m->hw.loc;
            // Type CHASSIS and chip 0 match the locations newFRUlist builds, so both sources end
            // up at the same job through sameJob.
            l.type = CHASSIS;
            l.chip = 0;
            l.network = 0;
            l.plane = 0;
            job.setLoc(l);
            located = true;
        }
        if (VPDget::weCare(f.fru)) {
            job.addFRU(f.fru);
            added = true;
        }
    }
    if (added) addVPDjob(job);
}

// Makes one job without FRUs for each of the eight chips. Calling it again for the same location
// adds nothing, as addVPDjob finds the existing jobs.
void VNM_Init::addSmaVPDjobs(loc_id_t cec) {
    for (unsigned k = 0; k < 8; ++k) {
        loc_id_t l{};
        l.frame = cec.frame;
        l.uid = cec.uid;
        l.type = SMA;
        l.chip = k;
        VPDget job;
        job.setLoc(l);
        addVPDjob(job);
    }
}

void VNM_Init::vpdReply(MSG* m) {
    if (!VNM_Glob::isMyIp(m->hw.ip)) return;
    loc_id_t l = m->hw.loc;
    switch (m->hw.msgtype) {
        case BPA_READEEPROM: {
            // user2 holds the BPA side the reply belongs to.
            auto j = locateVPDget(l, m->hw.user2);
            if (j != VPDgetList.end()) j->handleVPDresp(m);
            return;
        }
        case CSP_GETSMAVPD: {
            auto j = locateVPDget(l);
            if (j != VPDgetList.end()) j->handleVPDresp(m);
            return;
        }
        case CSP_GETCECMTMS:
            // A single reply serves the whole CEC, so it is handed to each of the eight chip jobs
            // that exists; readVPD raised the expected answers of each of them.
            for (unsigned k = 0; k < 8; ++k) {
                l.type = SMA;
                l.chip = k;
                auto j = locateVPDget(l);
                if (j != VPDgetList.end()) j->handleVPDresp(m);
            }
            return;
        default:
            return;
    }
}

void VNM_Init::readVPD() {
    // Asks for the MTMS once per CEC. The first SMA job found sends the request and marks all its
    // sibling chips, so the later siblings fail the readCECmtms test. This pass runs first because
    // it skips jobs whose reads are already initiated.
    for (VPDget& j : VPDgetList) {
        if (j.reads_initiated) continue;
        if (j.locid.type != SMA || j.readCECmtms) continue;
        loc_id_t cec = j.locid;
        pkt.GetCECMTMS(cec, 0);
        pkt.QueueRequests(0);
        for (unsigned k = 0; k < 8; ++k) {
            loc_id_t l = cec;
            l.chip = k;
            auto s = locateVPDget(l);
            if (s == VPDgetList.end()) continue;
            s->bumpAcks();
            s->setReadCECmtms();
        }
    }
    // Jobs not yet started send their reads; started ones that write to VPD get their location
    // updated instead.
    for (VPDget& j : VPDgetList) {
        if (!j.reads_initiated)
            j.sendVPDreads();
        else if (j.writesToVPD)
            vb.updateLocid(j.locid);
    }
}
