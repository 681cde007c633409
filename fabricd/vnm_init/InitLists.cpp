// The initialisation control's bring-up jobs: finding them, deciding when a
// phase is done, removing the finished and failed ones, status reports.
#include <cstdarg>
#include <cstdio>

#include "fabricmap/devicedb.h"
#include "init_texts.h"
#include "init_trace.h"
#include "jotter/trace_rec.h"
#include "vnm/msg.h"
#include "vnm/msgtypes.h"
#include "vnm/vnm_glob.h"
#include "vnm_init.h"

namespace lt = lists_text;

namespace {

const InitTraceSource kSource{lt::SOURCE_FILE, lt::SOURCE_VERSION};

// Guards the name table: a state outside 0 to 3 is shown as "?" instead of reading past the table.
const char* stateName(int s) { return (s >= 0 && s <= 3) ? lt::STATE_NAMES[s] : "?"; }

// The highest frame number a message may name: 4000 still passes in NiceMessage, 4001 is ignored.
constexpr unsigned kLastFrame = 4000;

}  // namespace

// Matches on frame and uid only, so any chip's location finds its board's job. Callers must
// compare the result with end() before using it.
VNM_Init::SwInitJobs::iterator VNM_Init::locateSwInit(loc_id_t& loc) {
    for (auto it = SwInitList.begin(); it != SwInitList.end(); ++it)
        if ((*it)->locid.frame == loc.frame && (*it)->locid.uid == loc.uid) return it;
    return SwInitList.end();
}

void VNM_Init::changeState(init_state_t s) {
    if (s == state) return;
    initTracef(kSource, TRACE_NOTIFY, "changeState", __LINE__, lt::STATE_CHANGE, stateName(state),
               stateName(s));
    state = s;
}

// Decides whether a message reaches dispatch; the caller deletes the refused ones. The order of
// the tests matters: the three internal types pass before their location is looked at, and a bad
// frame number is refused even in a reply to this node.
bool VNM_Init::NiceMessage(MSG* m) {
    unsigned type = m->hw.msgtype;
    if (type == VN_INTERNAL || type == VN_CHANGETOSNM || type == VN_VNMEXIT) return true;
    unsigned frame = m->hw.loc.frame;
    if (frame == 0 || frame > kLastFrame) {
        initTracef(kSource, TRACE_NOTIFY, "NiceMessage", __LINE__, lt::IGNORING, m->msgtypestr(),
                   frame);
        return false;
    }
    if (VNM_Glob::isMyIp(m->hw.ip)) return true;
    // Asyncs pass without a database entry, so hardware that is not yet known can still announce
    // itself. What remains are replies to other nodes, useful only for a board the database
    // already holds.
    if (type >= 128) return true;
    DeviceDB db;
    bool e = db.DeviceExists(frame, m->hw.loc.uid);
    initTracef(kSource, TRACE_NOTIFY, "NiceMessage", __LINE__, lt::EXISTS, "NiceMessage", frame,
               unsigned(m->hw.loc.uid), int(e));
    return e;
}

// Gates the end of DISCOVERY in phaseStep. An empty list counts as not done, or discovery would
// finish before any board had been seen. The state test relies on the order of the state values.
bool VNM_Init::allConnxInfoRcvd() {
    // Board event jobs join this check when switch events after the
    // initialisation are handled.
    if (!SSPsExist || SwInitList.empty()) return false;
    // One board that has not started, or that still owes a connection read, holds back all of
    // them.
    for (const auto& j : SwInitList)
        if (j->boardState() < S_INIT_STARTED || j->acks(Switch::JREADCONNX) != 0) return false;
    return true;
}

int VNM_Init::cleanSwitchList() {
    if (SwInitList.empty()) return 0;
    initTracef(kSource, TRACE_NOTIFY, "cleanSwitchList", __LINE__, lt::CLEAN_SIZE, lt::CLEAN_SIG,
               int(SwInitList.size()));
    DeviceDB db;
    for (auto it = SwInitList.begin(); it != SwInitList.end();) {
        SwitchInit& j = **it;
        // A copy of the location, so it does not depend on the job that may be erased below.
        const loc_id_t l = j.locid;
        initTracef(kSource, TRACE_NOTIFY, "cleanSwitchList", __LINE__, lt::CLEAN_JOB, lt::CLEAN_SIG,
                   unsigned(l.frame), unsigned(l.uid), int(j.boardState()),
                   unsigned(j.switch_init_state), unsigned(j.chip_error_mask));
        switch (j.boardState()) {
            case S_INIT_STARTED:
            case S_ENABLE:
            case S_INITIALIZED: {
                size_t a = j.jtagAcks();
                bool can = j.canDelete();
                initTracef(kSource, TRACE_NOTIFY, "cleanSwitchList", __LINE__, lt::CLEAN_ACKS,
                           lt::CLEAN_SIG, int(a), int(can), unsigned(l.frame), unsigned(l.uid));
                // Both conditions are needed: no JTAG reply outstanding and the job's own consent.
                // Otherwise the job stays and is looked at again after a later message.
                if (a == 0 && can) {
                    initTracef(kSource, TRACE_NOTIFY, "cleanSwitchList", __LINE__, lt::CLEAN_DONE,
                               unsigned(l.network), unsigned(l.plane), unsigned(l.frame),
                               unsigned(l.uid));
                    it = SwInitList.erase(it);
                    // Leaves the switch and goes on with the loop; erase has already moved the
                    // iterator, so the increment at the bottom must be skipped.
                    continue;
                }
                break;
            }
            case S_UNUSEABLE:
            case S_FRAME_DOWN: {
                // A failed board is recorded chip by chip, 0 to 7, before its job goes, because
                // the database is then what remains to tell of the failure. switchEventAsync reads
                // this status and drops link-ups from a failed location.
                for (unsigned c = 0; c < 8; ++c) {
                    loc_id_t chip{};
                    chip.frame = l.frame;
                    chip.uid = l.uid;
                    chip.chip = c;
                    chip.type = NSB;
                    db.setStatuses(chip, INITIALIZATION_FAILED);
                }
                initTracef(kSource, TRACE_NOTIFY, "cleanSwitchList", __LINE__, lt::CLEAN_FAILED,
                           unsigned(l.network), unsigned(l.plane), unsigned(l.frame),
                           unsigned(l.uid));
                initTracef(kSource, TRACE_NOTIFY, "cleanSwitchList", __LINE__, lt::CLEAN_IGNORED,
                           unsigned(l.frame), unsigned(l.uid));
                it = SwInitList.erase(it);
                continue;
            }
            // A board in another state is still on its way and keeps its job.
            default:
                break;
        }
        ++it;
    }
    return 0;
}

void VNM_Init::PrintSwInitList() {
    initTracef(kSource, COMMENTS, "PrintSwInitList", __LINE__, lt::SWLIST_HEAD,
               int(SwInitList.size()));
    for (const auto& j : SwInitList) {
        const loc_id_t l = j->locid;
        initTracef(kSource, COMMENTS, "PrintSwInitList", __LINE__, lt::SWLIST_ROW,
                   unsigned(l.network), unsigned(l.plane), unsigned(l.type), unsigned(l.frame),
                   unsigned(l.uid), unsigned(l.chip), int(j->boardState()),
                   unsigned(j->switch_init_state), unsigned(j->chip_error_mask));
    }
}

void VNM_Init::dumpNetworkTable() {
    DeviceDB db;
    std::list<NetworkTblEntry> rows;
    db.ListNetworkTblEntry(rows);
    // An empty table gets a line of its own, so the log tells it apart from a dump that never ran.
    if (rows.empty()) {
        initTracef(kSource, COMMENTS, "dumpNetworkTable", __LINE__, "%s", lt::NETTBL_EMPTY);
        return;
    }
    initTracef(kSource, COMMENTS, "dumpNetworkTable", __LINE__, "%s", lt::NETTBL_HEAD);
    for (const NetworkTblEntry& e : rows)
        initTracef(kSource, COMMENTS, "dumpNetworkTable", __LINE__, lt::NETTBL_ROW, e.network_id,
                   e.num_planes, e.plane_id, e.logical.num_ISBs, e.logical.num_NSBs,
                   e.logical.num_endpoints, e.physical.num_ISBs, e.physical.num_NSBs,
                   e.physical.num_endpoints);
}
