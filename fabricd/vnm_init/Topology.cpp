// Planes of switch boards from the cabling in the link table.
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iterator>
#include <list>

#include "fabricmap/devicedb.h"
#include "init_util.h"
#include "vnm_init.h"

namespace {

bool sameBoard(const loc_id_t& a, const loc_id_t& b) {
    return a.frame == b.frame && a.uid == b.uid;
}

// An empty link table lists as missing: no links, no planes, no failure.
bool listFailed(int rc) { return rc != 0 && rc != DeviceDB::DB_MISSING; }

bool externalSwitchPort(const LinkTblEntry& e) {
    return e.lnk_id.loc_id.chip < 4 && e.lnk_id.port < 4;
}

}  // namespace

void VNM_Init::topTrace(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    traceit(buf);
}

int VNM_Init::findConnectedComponents() {
    static const char* const kGetFail =
        "VNM_Init::findConnectedComponents - getLinkEntry failure for frame %d cage %d chip %d "
        "port %d, rc = %d \n";
    static const char* const kGetNbrFail =
        "VNM_Init::findConnectedComponents - getLinkEntry failure for frame %d cage %d chip %d "
        "port %d, rc = %d\n";
    static const char* const kSetFail =
        "VNM_Init::findConnectedComponents - setPlaneID failure for frame %d cage %d chip %d port "
        "%d, rc = %d\n";
    static const char* const kListFail =
        "VNM_Init::findConnectedComponents - ListLinkTblEntry failure, rc = %d\n";
    DeviceDB db;
    char ts[32];
    tstamp(ts);
    topTrace("\n%sVNM_Init::findConnectedComponents - Identifying switch components\n", ts);
    topTrace("     First check for a new board(s) in an old plane(s)\n");
    unsigned Plane_ID = 0;
    auto fail = [&](const char* fmt, const lnk_id_t& l, int rc) {
        topTrace(fmt, l.loc_id.frame, l.loc_id.uid, l.loc_id.chip, l.port, rc);
        return -1;
    };

    std::list<LinkTblEntry> snap;
    if (int rc = db.ListLinkTblEntry(snap); listFailed(rc)) return topTrace(kListFail, rc), -1;
    // Phase 1: boards without a plane that are cabled to a board with one
    // join its plane.  Every status and plane is read from the current row.
    for (auto it = snap.begin(); it != snap.end();) {
        LinkTblEntry cur;
        if (int rc = db.getLinkEntry(it->lnk_id.loc_id, it->lnk_id.port, cur); rc != 0)
            return fail(kGetFail, it->lnk_id, rc);
        if (cur.status == POWERED_OFF || cur.lnk_id.loc_id.type == SMA) {
            it = snap.erase(it);
        } else if (cur.plane_id > Plane_ID) {
            Plane_ID = cur.plane_id;
            it = snap.erase(it);
        } else if (cur.plane_id == 0 && externalSwitchPort(cur) &&
                   cur.neighbor_id.loc_id.uid != 0) {
            LinkTblEntry nbr;
            if (int rc = db.getLinkEntry(cur.neighbor_id.loc_id, cur.neighbor_id.port, nbr);
                rc != 0)
                return fail(kGetNbrFail, cur.neighbor_id, rc);
            if (TrcTopRec > 1)
                topTrace(
                    "\tProcessing frame %d cage %d chip %d port %d plane_id=%d "
                    "linkentry.plane_id=%d "
                    "nbrentry.plane_id=%d\n",
                    cur.lnk_id.loc_id.frame, cur.lnk_id.loc_id.uid, cur.lnk_id.loc_id.chip,
                    cur.lnk_id.port, Plane_ID, cur.plane_id, nbr.plane_id);
            // A powered-off far end carries no plane to this board.
            if (nbr.plane_id == 0 || nbr.status == POWERED_OFF) {
                ++it;
                continue;
            }
            unsigned P = nbr.plane_id;
            loc_id_t bd = cur.lnk_id.loc_id;
            topTrace("\t   Adding switch in frame %d cage %d to plane %d\n", bd.frame, bd.uid, P);
            for (numSwitchInPlane& s : sp_vector)
                if (s.plane_id == P) ++s.num_switch;
            // Only the rows of the board being attached leave the list, so
            // a chain of new boards behind it joins on a later pass.
            int set = 0;
            for (auto j = snap.begin(); j != snap.end() && set < 64;) {
                if (!sameBoard(j->lnk_id.loc_id, bd) || j->lnk_id.loc_id.type == SMA) {
                    ++j;
                    continue;
                }
                if (TrcTopRec > 1)
                    topTrace(
                        "\t\t -Setting plane_id to %d   for frame %d cage %d chip %d port %d\n", P,
                        j->lnk_id.loc_id.frame, j->lnk_id.loc_id.uid, j->lnk_id.loc_id.chip,
                        j->lnk_id.port);
                if (int rc = db.setPlaneID(j->lnk_id.loc_id, j->lnk_id.port, P); rc != 0)
                    return fail(kSetFail, j->lnk_id, rc);
                ++set;
                j = snap.erase(j);
            }
            it = snap.begin();
        } else {
            it = snap.erase(it);
        }
    }

    topTrace("\n     Now check for any new plane(s)\n");
    snap.clear();
    if (int rc = db.ListLinkTblEntry(snap); listFailed(rc)) return topTrace(kListFail, rc), -1;
    // Phase 2: the boards still without a plane, grown into new planes.
    for (auto it = snap.begin(); it != snap.end();) {
        LinkTblEntry cur;
        if (int rc = db.getLinkEntry(it->lnk_id.loc_id, it->lnk_id.port, cur); rc != 0)
            return fail(kGetFail, it->lnk_id, rc);
        if (cur.status == POWERED_OFF || cur.plane_id != 0) {
            ++it;
            continue;
        }
        if (cur.lnk_id.loc_id.type == SMA) {
            it = snap.erase(it);
            continue;
        }
        topTrace("\t   New plane for frame %d cage %d chip %d port %d plane_id=%d\n",
                 cur.lnk_id.loc_id.frame, cur.lnk_id.loc_id.uid, cur.lnk_id.loc_id.chip,
                 cur.lnk_id.port, cur.plane_id);
        ++Plane_ID;
        uint32_t count = 0;
        // Every board met in this plane, so none is counted twice.
        std::vector<frame_uid> met{{cur.lnk_id.loc_id.frame, cur.lnk_id.loc_id.uid}};
        std::deque<frame_uid> queue{met.front()};
        while (!queue.empty()) {
            frame_uid b = queue.front();
            queue.pop_front();
            ++count;
            for (auto j = snap.begin(); j != snap.end();) {
                const loc_id_t& l = j->lnk_id.loc_id;
                if (l.type == SMA) {
                    j = snap.erase(j);
                    continue;
                }
                if (l.frame != b.frame || l.uid != b.uid) {
                    ++j;
                    continue;
                }
                LinkTblEntry row;
                if (int rc = db.getLinkEntry(j->lnk_id.loc_id, j->lnk_id.port, row); rc != 0)
                    return fail(kGetFail, j->lnk_id, rc);
                if (row.status == POWERED_OFF || row.plane_id != 0) {
                    ++j;
                    continue;
                }
                if (int rc = db.setPlaneID(j->lnk_id.loc_id, j->lnk_id.port, Plane_ID); rc != 0)
                    return fail(kSetFail, j->lnk_id, rc);
                // An adapter at the far end neither joins the plane nor
                // needs a row of its own.
                if (row.neighbor_id.loc_id.uid != 0 && row.neighbor_id.loc_id.type != SMA) {
                    LinkTblEntry nbr;
                    if (int rc = db.getLinkEntry(row.neighbor_id.loc_id, row.neighbor_id.port, nbr);
                        rc != 0)
                        return fail(kGetNbrFail, row.neighbor_id, rc);
                    const loc_id_t& n = row.neighbor_id.loc_id;
                    bool known = false;
                    for (const frame_uid& m : met)
                        known = known || (m.frame == n.frame && m.uid == n.uid);
                    if (!known && nbr.plane_id == 0 && nbr.status != POWERED_OFF) {
                        met.push_back({n.frame, n.uid});
                        queue.push_back(met.back());
                    }
                }
                j = snap.erase(j);
            }
        }
        sp_vector.push_back({Plane_ID, count});
        it = snap.begin();
    }
    if (TrcTopRec > 0) topTrace("\n\tReturning planecount of %d\n", Plane_ID);
    return static_cast<int>(Plane_ID);
}
