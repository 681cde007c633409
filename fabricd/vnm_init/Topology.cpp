// Planes of switch boards from the cabling in the link table.
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>

#include "MSS_list.h"
#include "fabricmap/devicedb.h"
#include "init_texts.h"
#include "init_trace.h"
#include "init_util.h"
#include "quill/eventlog.h"
#include "vnm_init.h"

namespace tt = topo_text;

// Every topology line names the method it comes from and its line.
#define TOPTRACE(...) topTrace(__func__, __LINE__, __VA_ARGS__)

namespace {

// A board is known by frame and uid alone. Chip, type, network and plane are left out of the
// comparison, so the rows of all its chips match, and they still match after updateDBs has given
// the board another type.
bool sameBoard(const loc_id_t& a, const loc_id_t& b) {
    return a.frame == b.frame && a.uid == b.uid;
}

// An empty link table lists as missing: no links, no planes, no failure.
bool listFailed(int rc) { return rc != 0 && rc != DeviceDB::DB_MISSING; }

// Ports 0 to 3 of chips 0 to 3 are the ones that can pull a new board into an existing plane in
// the first phase of findConnectedComponents. Ports 4 to 7 are the links inside a board, as
// getActuals lays them out, and lead to no other board.
bool externalSwitchPort(const LinkTblEntry& e) {
    return e.lnk_id.loc_id.chip < 4 && e.lnk_id.port < 4;
}

}  // namespace

// The text is formatted into a fixed buffer, so a line longer than 255 characters is cut there,
// still terminated. The caller passes entity and line because inside this method __func__ and
// __LINE__ would name topTrace itself.
void VNM_Init::topTrace(const char* entity, unsigned line, const char* fmt, ...) {
    static const InitTraceSource kSource{tt::SOURCE_FILE, tt::SOURCE_VERSION};
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    initTraceLine(kSource, 1, entity, line, buf);
}

// Numbers the connected groups of boards. Plane numbers already in the link table are kept: new
// boards first join the plane they are cabled to, and what is left is grown into new planes by a
// breadth-first walk. The result is the highest plane number met or handed out, 0 with an empty
// table, -1 on a database failure, in which case planes already written stay written. sp_vector
// gains one entry for each new plane; for an existing plane its entry is only counted up.
int VNM_Init::findConnectedComponents() {
    static const char* const kGetFail = tt::FINDCONNECTEDCOMPONENTS_GETLINKENTRY_FAILURE_FRAME;
    static const char* const kGetNbrFail = tt::FINDCONNECTEDCOMPONENTS_GETLINKENTRY_FAILURE_NBR;
    static const char* const kSetFail = tt::FINDCONNECTEDCOMPONENTS_SETPLANEID_FAILURE_FRAME;
    static const char* const kListFail = tt::FINDCONNECTEDCOMPONENTS_LISTLINKTBLENTRY_FAILURE;
    DeviceDB db;
    char ts[32];
    tstamp(ts);
    TOPTRACE(tt::SVNM_FINDCONNECTEDCOMPONENTS_IDENTIFYING_SWITCH, ts);
    TOPTRACE(tt::FIRST_CHECK_NEW_BOARD);
    unsigned Plane_ID = 0;
    // Calls topTrace directly with the method's name, because TOPTRACE inside a lambda would print
    // the lambda's own function name. It returns -1 so that callers can log and leave in one
    // statement.
    auto fail = [&](const char* fmt, const lnk_id_t& l, int rc) {
        topTrace("findConnectedComponents", __LINE__, fmt, l.loc_id.frame, l.loc_id.uid,
                 l.loc_id.chip, l.port, rc);
        return -1;
    };

    std::list<LinkTblEntry> snap;
    // The comma expression writes the trace and then yields -1. A table reported as missing is no
    // failure here: snap stays empty, both loops are skipped and the result is 0.
    if (int rc = db.ListLinkTblEntry(snap); listFailed(rc)) return TOPTRACE(kListFail, rc), -1;
    // Phase 1: boards without a plane that are cabled to a board with one
    // join its plane.  Every status and plane is read from the current row.
    for (auto it = snap.begin(); it != snap.end();) {
        // The snapshot only says which rows to visit. setPlaneID below changes rows while the list
        // is being walked, so the plane in a list element may be out of date.
        LinkTblEntry cur;
        if (int rc = db.getLinkEntry(it->lnk_id.loc_id, it->lnk_id.port, cur); rc != 0)
            return fail(kGetFail, it->lnk_id, rc);
        // Adapters and powered-off ports take no part in forming planes. Dropping them from the
        // list also keeps later restarts of the loop short.
        if (cur.status == POWERED_OFF || cur.lnk_id.loc_id.type == SMA) {
            it = snap.erase(it);
        } else if (cur.plane_id > Plane_ID) {
            // Plane_ID collects the highest number in use, so that the second phase can continue
            // above it. With rows of planes 1, 3 and 2 it goes to 1, then 3; the row of plane 2
            // falls to the last branch and is just dropped.
            Plane_ID = cur.plane_id;
            it = snap.erase(it);
        } else if (cur.plane_id == 0 && externalSwitchPort(cur) &&
                   cur.neighbor_id.loc_id.uid != 0) {
            LinkTblEntry nbr;
            if (int rc = db.getLinkEntry(cur.neighbor_id.loc_id, cur.neighbor_id.port, nbr);
                rc != 0)
                return fail(kGetNbrFail, cur.neighbor_id, rc);
            if (TrcTopRec > 1)
                TOPTRACE(tt::PROCESSING_FRAME_CAGE_CHIP, cur.lnk_id.loc_id.frame,
                         cur.lnk_id.loc_id.uid, cur.lnk_id.loc_id.chip, cur.lnk_id.port, Plane_ID,
                         cur.plane_id, nbr.plane_id);
            // A powered-off far end carries no plane to this board.
            if (nbr.plane_id == 0 || nbr.status == POWERED_OFF) {
                // The row stays in the list because its neighbour may still get a plane. In a
                // chain where A has plane 1 and B and C are new, C's row waits here until B has
                // joined; after the restart C finds plane 1 at B and joins too.
                ++it;
                continue;
            }
            unsigned P = nbr.plane_id;
            loc_id_t bd = cur.lnk_id.loc_id;
            TOPTRACE(tt::ADDING_SWITCH_FRAME_CAGE, bd.frame, bd.uid, P);
            // This is reached once for each board attached, since the loop below takes the board's
            // remaining rows out of the list. Counting per row instead would add a board once for
            // every cable it has.
            for (numSwitchInPlane& s : sp_vector)
                if (s.plane_id == P) ++s.num_switch;
            // Only the rows of the board being attached leave the list, so
            // a chain of new boards behind it joins on a later pass.
            int set = 0;
            // A board has eight chips with eight ports, so 64 rows complete it and the search can
            // stop early.
            for (auto j = snap.begin(); j != snap.end() && set < 64;) {
                if (!sameBoard(j->lnk_id.loc_id, bd) || j->lnk_id.loc_id.type == SMA) {
                    ++j;
                    continue;
                }
                if (TrcTopRec > 1)
                    TOPTRACE(tt::SETTING_PLANE_ID_FRAME, P, j->lnk_id.loc_id.frame,
                             j->lnk_id.loc_id.uid, j->lnk_id.loc_id.chip, j->lnk_id.port);
                if (int rc = db.setPlaneID(j->lnk_id.loc_id, j->lnk_id.port, P); rc != 0)
                    return fail(kSetFail, j->lnk_id, rc);
                ++set;
                j = snap.erase(j);
            }
            // The inner loop has erased the element that it pointed to, so the iterator must not
            // be used again. Starting over also gives the waiting rows another try. The loop still
            // ends, because each restart follows the removal of at least one row.
            it = snap.begin();
        } else {
            it = snap.erase(it);
        }
    }

    TOPTRACE(tt::NOW_CHECK_ANY_NEW);
    snap.clear();
    // The list is fetched again because the first phase used up its snapshot and changed planes in
    // the table.
    if (int rc = db.ListLinkTblEntry(snap); listFailed(rc)) return TOPTRACE(kListFail, rc), -1;
    // Phase 2: the boards still without a plane, grown into new planes.
    for (auto it = snap.begin(); it != snap.end();) {
        LinkTblEntry cur;
        if (int rc = db.getLinkEntry(it->lnk_id.loc_id, it->lnk_id.port, cur); rc != 0)
            return fail(kGetFail, it->lnk_id, rc);
        // Rows that are powered off or already have a plane are stepped over and cannot start a
        // new plane.
        if (cur.status == POWERED_OFF || cur.plane_id != 0) {
            ++it;
            continue;
        }
        if (cur.lnk_id.loc_id.type == SMA) {
            it = snap.erase(it);
            continue;
        }
        TOPTRACE(tt::NEW_PLANE_FRAME_CAGE, cur.lnk_id.loc_id.frame, cur.lnk_id.loc_id.uid,
                 cur.lnk_id.loc_id.chip, cur.lnk_id.port, cur.plane_id);
        // New planes are numbered upwards from the highest number found in the first phase. If
        // planes 1 and 2 exist, the first new one is 3.
        ++Plane_ID;
        uint32_t count = 0;
        // Every board met in this plane, so none is counted twice.
        std::vector<frame_uid> met{{cur.lnk_id.loc_id.frame, cur.lnk_id.loc_id.uid}};
        // The queue holds boards that are known to belong to the plane but whose rows have not
        // been walked. The walk starts with the board of the current row and ends when no cable
        // leads to an unmet board.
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
                // The current row decides, not the list element. A powered-off port gets no plane
                // and is not followed to its neighbour, so boards joined only through such ports
                // end up in different planes.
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
                    // Boards that are powered off at the far port or already have a plane do not
                    // join. This keeps the new plane from swallowing part of another one.
                    if (!known && nbr.plane_id == 0 && nbr.status != POWERED_OFF) {
                        // The board is marked as met when it is queued, not when it is taken off
                        // the queue. If A has four cables to B, the first one queues B and the
                        // other three find it known, so count rises by one for B.
                        met.push_back({n.frame, n.uid});
                        queue.push_back(met.back());
                    }
                }
                j = snap.erase(j);
            }
        }
        sp_vector.push_back({Plane_ID, count});
        // As in the first phase, the walk has erased the element behind it, so the scan begins
        // again at the head. At least that row is gone from the list, which guarantees progress.
        it = snap.begin();
    }
    if (TrcTopRec > 0) TOPTRACE(tt::RETURNING_PLANECOUNT, Plane_ID);
    return static_cast<int>(Plane_ID);
}

// ---------------------------------------------------------------- recognition

namespace {

// The board tables have entries 0 to 48. Entry 0 stands for no board, so real boards and switch
// numbers run from 1 to 48.
constexpr int kMaxBoards = 48;

// A neighbour location that names nothing: all zero, an adapter's type field
// aside.
bool zeroLoc(loc_id_t l) {
    // The parameter is a copy, so clearing the type here leaves the caller's location unchanged.
    if (l.type == SMA) l.type = 0;
    return l.to_u32() == 0;
}

// Board, chip and port must all agree. Both sides have to count boards the same way: measNSB puts
// the board index into the expected value before it compares.
bool samePort(const port_nbr& a, const port_nbr& b) {
    return a.nbr_bd == b.nbr_bd && a.nbr_chip == b.nbr_chip && a.nbr_port == b.nbr_port;
}

const char* const kEntryNotFound = tt::SEEKPLANEMISWIRES_ENTRY_NOT_FOUND;
const char* const kCannotSetExp = tt::SEEKPLANEMISWIRES_CANNOT_SET_EXP;

// System events throw an int when the event log refuses them; the event
// class has written its own line by then, and recognition goes on.
template <class... Args>
void sysEvent(unsigned short id, const char* name, int n, Args... args) {
    try {
        SNSystemEventLog ev(id, name, n, args...);
    } catch (int) {
    }
}

}  // namespace

// Works through the planes in sp_vector one at a time, using the members swch, theo, BA, ISB_count
// and NSB_count as working storage that belongs to the plane in hand. They are refilled for each
// plane, so afterwards they describe the last one. The result is 0, also when there are no planes,
// or -1 at the first plane whose board count guessTop rejects; the planes after it are then not
// processed.
int VNM_Init::recognizeTopologies(int num_components) {
    char host[256] = {};
    // The trace clients of other tasks read the name all the time: it is
    // written only when it changed (it was filled before main).
    char name[sizeof _host_n] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        std::snprintf(name, sizeof name, tt::HOST_NAME, int(sizeof name - 1), host);
        if (std::strcmp(name, _host_n) != 0) std::memcpy(_host_n, name, sizeof name);
    }
    TOPTRACE(tt::RECOGNIZETOPOLOGIES);
    // From here on lines asked for with a level above 1 are traced, while those that need a level
    // above 2 stay silent.
    TrcTopRec = 2;
    if (num_components <= 0) {
        TOPTRACE(tt::NO_COMPONENTS_PROCESS_NUM, num_components);
        return 0;
    }
    DeviceDB db;
    // The network table is rebuilt from nothing: updateDBs adds one row for each plane below.
    db.clearNetworkTable();
    for (const numSwitchInPlane& sp : sp_vector) {
        unsigned P = sp.plane_id;
        int N = static_cast<int>(sp.num_switch);
        TOPTRACE(tt::RECOGNIZING_TOPOLOGY_COMPONENT_NUMBER, P, N);
        initSwchArrays();
        // The types go back to NSB before getActuals, which collects NSB rows only. A board that
        // an earlier run made an ISB would otherwise be left out of the plane.
        resetPlaneTypes(P);
        getActuals(P, sp.num_switch);
        if (guessTop(N) == 0) {
            TOPTRACE(tt::FAILED_ON_INITIAL_TOPOLOGY);
            return -1;
        }
        buildTheo(N);
        // ISBs come before NSBs because measNSB recognises an NSB by the cables of ISBs that
        // already have their number.
        if (ISB_count != 0) idISBs(N);
        idNSBs(N);
        // The counts are read after the identification, which may have enlarged the hypothesis.
        // Five boards, for example, are treated as 2 ISBs and 4 NSBs, so six switches are handed
        // over here.
        updateDBs(num_components, P, NSB_count + ISB_count);
        if (NSB_count > 1) seekPlaneMiswires();
    }
    return 0;
}

// Undoes the ISB types of an earlier recognition in this plane. The type is set for a whole board,
// so boards already done are remembered and called once instead of once per row. The switch number
// is passed back unchanged.
void VNM_Init::resetPlaneTypes(unsigned plane_num) {
    DeviceDB db;
    std::list<LinkTblEntry> snap;
    if (listFailed(db.ListLinkTblEntry(snap))) return;
    std::vector<frame_uid> done;
    for (const LinkTblEntry& e : snap) {
        const loc_id_t& l = e.lnk_id.loc_id;
        if (l.type != ISB || e.plane_id != plane_num) continue;
        bool seen = false;
        for (const frame_uid& d : done) seen = seen || (d.frame == l.frame && d.uid == l.uid);
        if (seen) continue;
        done.push_back({l.frame, l.uid});
        db.setTypeSwitch(l.frame, static_cast<unsigned short>(l.uid), NSB, e.switch_board);
    }
}

// Empties the tables of the previous plane. The zero locations matter as well as the cables:
// registeredBoards counts up to the first board whose chip 0 location is zero.
void VNM_Init::initSwchArrays() {
    TOPTRACE(tt::INITSWCHARRAYS_INITIALIZING_SWITCH_ARRAYS);
    for (int b = 0; b <= kMaxBoards; ++b) {
        BA[b] = 0;
        swch[b] = board{};
        theo[b] = board{};
    }
    // BA holds 0 for a switch that is missing, so code that follows it lands on entry 0. The
    // number -1 keeps that entry from looking like a board that is free (0) or identified (above
    // 0).
    swch[0].num = -1;
    theo[0].num = -1;
}

// Boards are registered without gaps from index 1, so the first empty location ends the count. The
// bound is tested first, which keeps the index from passing 48.
int VNM_Init::registeredBoards() const {
    int n = 0;
    while (n < kMaxBoards && swch[n + 1].chipLoc[0].to_u32() != 0) ++n;
    return n;
}

// Fills swch with the real cabling of one plane. The first pass gives each board an index in the
// order its rows turn up and notes the far chip and port. The second replaces the far board by its
// index. Last, the expected neighbours of the links inside each board are stored. It needs
// initSwchArrays and resetPlaneTypes to have run for this plane.
void VNM_Init::getActuals(unsigned plane_num, unsigned a_num_bds) {
    TOPTRACE(tt::GETACTUALS_ASSEMBLING_DSWITCH_CONNECTION, plane_num);
    TOPTRACE(tt::FOR_PLANE_NUMBER_NUMBER, plane_num, a_num_bds);
    if (TrcTopRec > 2) {
        TOPTRACE(tt::FOR_VALID_LINKS);
        TOPTRACE(tt::SWPORT_NEIGHBOR);
        TOPTRACE(tt::B_C_P_V);
        TOPTRACE(tt::VALID_LINKS_RULE);
    }
    DeviceDB db;
    std::list<LinkTblEntry> snap;
    if (listFailed(db.ListLinkTblEntry(snap))) return;
    int nbds = 0;  // boards registered
    // Returns the index of a board among the first upto entries, or 0 when it is not there; 0 is
    // free for this because real boards start at 1.
    auto indexOf = [&](const loc_id_t& l, int upto) {
        for (int i = 1; i <= upto; ++i)
            if (sameBoard(swch[i].chipLoc[0], l)) return i;
        return 0;
    };
    for (const LinkTblEntry& s : snap) {
        LinkTblEntry cur;
        if (db.getLinkEntry(const_cast<loc_id_t&>(s.lnk_id.loc_id), s.lnk_id.port, cur) != 0)
            continue;
        const loc_id_t& l = cur.lnk_id.loc_id;
        // Ports 4 to 7 are skipped because they are links inside the board, handled at the end of
        // this method.
        if (l.type != NSB || cur.plane_id != plane_num || cur.lnk_id.port >= 4) continue;
        int i = indexOf(l, nbds);
        if (i == 0) {
            // The matrices hold 48 boards; a larger plane has no size.
            if (nbds == kMaxBoards) continue;
            i = ++nbds;
            // One row is enough to know all eight chip locations, since they differ in the chip
            // number only. Chips without a usable row of their own can therefore still be looked
            // up later.
            for (unsigned c = 0; c < 8; ++c) {
                swch[i].chipLoc[c] = l;
                swch[i].chipLoc[c].chip = c & 0xF;
            }
        }
        unsigned c = l.chip, p = cur.lnk_id.port;
        port_nbr& pn = swch[i].chip[c].port[p];
        if (zeroLoc(cur.neighbor_id.loc_id)) {
            pn = port_nbr{};
            if (TrcTopRec > 2) TOPTRACE(tt::INVALID_NEIGHBOR, i, c, p);
            continue;
        }
        LinkTblEntry nbr;
        bool found = db.getLinkEntry(cur.neighbor_id.loc_id, cur.neighbor_id.port, nbr) == 0;
        // An adapter may have no row of its own: its chip and port are the
        // ones this row names.
        pn.nbr_bd = found ? nbr.switch_board : 0;
        pn.nbr_chip = static_cast<int32_t>(cur.neighbor_id.loc_id.chip);
        pn.nbr_port = static_cast<int32_t>(cur.neighbor_id.port);
        if (TrcTopRec > 2) {
            TOPTRACE(tt::VALID_LINK_PORT, i, c, p, 1);
            TOPTRACE(tt::VALID_LINK_NEIGHBOR, pn.nbr_bd, pn.nbr_chip, pn.nbr_port,
                     found && !zeroLoc(nbr.lnk_id.loc_id) ? 1 : 0);
        }
    }
    // Indices above this limit do not count as boards of the plane. If 6 boards were registered
    // but the plane was counted with 5, the sixth is treated as lying outside.
    int known = std::min<int>(nbds, static_cast<int>(a_num_bds));
    // A second pass is needed because a cable may lead to a board that is registered later than
    // the row naming it. Only now can every neighbour be looked up.
    for (const LinkTblEntry& s : snap) {
        const loc_id_t& l = s.lnk_id.loc_id;
        if (l.type == SMA || s.plane_id != plane_num || s.lnk_id.port >= 4) continue;
        int i = indexOf(l, known);
        if (i == 0 || zeroLoc(s.neighbor_id.loc_id)) continue;
        int j = indexOf(s.neighbor_id.loc_id, known);
        // One past the last board marks a cable that leaves the plane, for instance to an adapter.
        // With 6 boards that is 7, which measISB tells apart from 0, a port without a cable.
        if (j == 0) j = known + 1;
        swch[i].chip[l.chip].port[s.lnk_id.port].nbr_bd = j;
    }
    if (TrcTopRec > 2) {
        TOPTRACE(tt::NEIGHBOR_HEAD);
        TOPTRACE(tt::B_C_P_B);
        TOPTRACE(tt::NEIGHBOR_RULE);
        for (int b = 1; b <= known; ++b)
            for (int c = 0; c < 4; ++c)
                for (int p = 0; p < 4; ++p) {
                    const port_nbr& pn = swch[b].chip[c].port[p];
                    TOPTRACE(tt::NEIGHBOR_ROW, b, c, p, pn.nbr_bd, pn.nbr_chip, pn.nbr_port);
                }
    }
    // The on-board links: chip c (0 to 3) port 4 + k meets chip 4 + k port
    // 4 + c.
    for (int i = 1; i <= known; ++i)
        for (unsigned c = 0; c < 8; ++c)
            for (unsigned p = 4; p < 8; ++p) {
                LinkTblEntry row;
                if (db.getLinkEntry(swch[i].chipLoc[c], p, row) != 0) {
                    TOPTRACE(kEntryNotFound, i, c, p);
                    continue;
                }
                // The far end is computed for both directions. Chip 1 port 6 gives chip 6 port 5,
                // and chip 6 port 5 gives chip 1 port 6 again.
                loc_id_t far = c < 4 ? swch[i].chipLoc[p] : swch[i].chipLoc[p - 4];
                unsigned fport = c < 4 ? c + 4 : c;
                if (int rc = db.setExpNeighbor(swch[i].chipLoc[c], p, far, fport); rc != 0)
                    TOPTRACE(kCannotSetExp, rc);
            }
}

// Chooses the smallest layout that holds the boards and stores it in ISB_count and NSB_count. Up
// to 3 boards need no ISB; 5 boards give 2 ISBs and 4 NSBs, so one switch counts as missing; 9
// give 4 and 5; 24 give 8 and 16; 25 give 16 and 9. The result is NSB_count, which is 0 for a
// count outside 1 to 48. ISB_count keeps its old value in that case, and idNSBs relies on this.
int VNM_Init::guessTop(int bd_count) {
    TOPTRACE(tt::GUESSTOP_MAKING_TOPOLOGY_ESTIMATE, bd_count);
    int n = bd_count;
    if (n < 1 || n > kMaxBoards) {
        NSB_count = 0;
        TOPTRACE(tt::INVALID_NUMBER_BOARDS, n);
    } else if (n <= 3) {
        ISB_count = 0, NSB_count = n;
    } else if (n <= 6) {
        ISB_count = 2, NSB_count = 4;
    } else if (n <= 12) {
        ISB_count = 4, NSB_count = n - 4;
    } else if (n <= 24) {
        ISB_count = 8, NSB_count = n - 8;
    } else {
        ISB_count = 16, NSB_count = n - 16;
    }
    TOPTRACE(tt::CURRENT_TOPOLOGY_HYPOTHESIS_DNSB, NSB_count, ISB_count);
    TOPTRACE(tt::BEGIN_LOG_NUM_NSB_ISB, tt::GUESS_TOP, __LINE__);
    // The event is given addresses, so the counts are copied into 32-bit locals that live until
    // the call has returned.
    int32_t nsb = NSB_count, isb = ISB_count;
    sysEvent(4035, tt::NUM_NSB_ISB_EVENT, 2, 3, 4, &nsb, 3, 4, &isb);
    TOPTRACE(tt::FINISH_LOG_NUM_NSB_ISB, tt::GUESS_TOP, __LINE__);
    return NSB_count;
}

// Fills theo with the cabling that the current hypothesis asks for. Boards here are switch
// numbers, ISBs first and NSBs after them, not the discovery indices of swch; BA translates
// between the two. With ISBs, cables are entered at their ISB end only, which is why the methods
// that use theo walk the ISBs.
void VNM_Init::buildTheo(int num_bds) {
    TOPTRACE(tt::BUILDTHEO_DERIVING_THEORETICAL_CONNECTIONS, num_bds);
    for (int b = 1; b <= num_bds && b <= kMaxBoards; ++b) theo[b].num = b;
    auto set = [&](int s, int c, int p, int B, int C, int P) {
        theo[s].chip[c].port[p] = port_nbr{B, C, P};
    };
    if (ISB_count == 0) {
        for (int c = 0; c < 4; ++c)
            for (int p = 0; p < 4; ++p) {
                if (NSB_count == 1) {
                    set(1, c, p, 0, 0, 0);
                } else if (NSB_count == 2) {
                    // Two boards are joined port to port, so both have the same pattern.
                    for (int s = 1; s <= 2; ++s) set(s, c, p, 3 - s, c, p);
                } else if (NSB_count == 3) {
                    // Three boards form a triangle on each pair of ports. On ports 0 and 1 of a
                    // chip, port 1 of boards 1 and 2 meet, port 0 of boards 2 and 3 meet, and port
                    // 0 of board 1 meets port 1 of board 3.
                    if (p % 2 == 1) {
                        set(1, c, p, 2, c, p);
                        set(2, c, p, 1, c, p);
                        set(3, c, p, 1, c, p - 1);
                    } else {
                        set(2, c, p, 3, c, p);
                        set(3, c, p, 2, c, p);
                        set(1, c, p, 3, c, p + 1);
                    }
                }
            }
    } else if (ISB_count == 2) {
        for (int s = 1; s <= 2; ++s)
            for (int p = 0; p < 4; ++p) {
                // Port p picks the NSB, the ISB number picks the port at that NSB. ISB 1 chip 5
                // port 2 goes to switch 6 - 2 = 4, chip 7 - 5 = 2, port 4 - 2 = 2.
                for (int c = 0; c < 4; ++c) set(s, c, p, 6 - p, c, 5 - 2 * s);
                for (int c = 4; c < 8; ++c) set(s, c, p, 6 - p, 7 - c, 4 - 2 * s);
            }
    } else if (ISB_count == 4) {
        for (int s = 1; s <= 4; ++s)
            for (int p = 0; p < 4; ++p) {
                for (int c = 0; c < 4; ++c) set(s, c, p, 8 - p, c, 4 - s);
                // Chips 4 to 7 serve the fifth to eighth NSB, and ports for NSBs beyond the
                // hypothesis get no expectation. With 5 NSBs only port 0 qualifies and leads to
                // switch 9, the last one.
                if (p <= NSB_count - 5)
                    for (int c = 4; c < 8; ++c) set(s, c, p, 9 + p, 7 - c, 4 - s);
            }
    } else if (ISB_count == 8) {
        for (int s = 1; s <= 8; ++s) {
            // P is the same for two neighbouring ISBs, and K separates them by giving the odd one
            // chips 2 and 3 and the even one chips 0 and 1. For ISB 3, P is 2 and K is 2, so its
            // chip 5 port 1 leads to switch 14, chip 2, port 2.
            int P = 4 - (s + 1) / 2, K = s % 2 == 1 ? 2 : 0;
            for (int p = 0; p < 4; ++p) {
                for (int c = 0; c < 2; ++c) set(s, c, p, 20 - p, K + c, P);
                for (int c = 2; c < 4; ++c) set(s, c, p, 12 - p, K + c - 2, P);
                for (int c = 4; c < 6; ++c) set(s, c, p, 13 + p, K + 5 - c, P);
                for (int c = 6; c < 8; ++c) set(s, c, p, 21 + p, K + 7 - c, P);
            }
        }
    } else if (ISB_count == 16) {
        for (int s = 1; s <= 16; ++s) {
            // An ISB reaches all its NSBs at the same chip and port. ISB 11 has t = 3, so P = 4 -
            // 2 = 2, and being odd and above 8 it has C = 1.
            int t = s <= 8 ? s : s - 8;
            int P = 4 - (t + 1) / 2;
            int C = s <= 8 ? (s % 2 == 1 ? 3 : 2) : (s % 2 == 1 ? 1 : 0);
            for (int c = 0; c < 8; ++c)
                for (int p = 0; p < 4; ++p) {
                    // Chips 0 to 3 count down from switch 32 to 17 and chips 4 to 7 count up from
                    // 33 to 48. Chip 2 port 3 gives 32 - 8 - 3 = 21. Switches past the hypothesis
                    // are left out by the next test.
                    int B = c < 4 ? 32 - 4 * c - p : 33 + 4 * (c - 4) + p;
                    if (B <= 16 + NSB_count) set(s, c, p, B, C, P);
                }
        }
    }
}

// Stores the outcome for one plane: a network-table row with the size the layout is made for and
// the size found, then plane, type and switch number of every identified board. It must follow
// idISBs and idNSBs, since it reads BA and the board numbers.
void VNM_Init::updateDBs(int num_components, unsigned plane_num, int a_num_bds) {
    TOPTRACE(tt::UPDATEDBS_UPDATING_DB_INFO, plane_num, a_num_bds);
    DeviceDB db;
    NetworkTblEntry row;
    // Network 0 means not assigned yet. idNetworks later picks up the rows with this number to
    // learn the endpoint counts.
    row.network_id = 0;
    row.num_planes = static_cast<uint32_t>(num_components);
    row.plane_id = plane_num;
    row.logical.num_ISBs = static_cast<uint32_t>(ISB_count);
    // A layout with ISBs is made for twice as many NSBs, however many are there. Nine boards give
    // 4 ISBs and 5 NSBs, but 8 logical NSBs and 8 * 16 = 128 endpoints.
    int lnsb = ISB_count == 0 ? NSB_count : 2 * ISB_count;
    row.logical.num_NSBs = static_cast<uint32_t>(lnsb);
    row.logical.num_endpoints = static_cast<uint32_t>(16 * lnsb);
    int pisb = ISB_count, pnsb = NSB_count;
    // A comparison counts as 1 when true, so each switch without a board takes one off the
    // physical count.
    for (int s = 1; s <= ISB_count; ++s) pisb -= BA[s] == 0;
    for (int s = ISB_count + 1; s <= a_num_bds && s <= kMaxBoards; ++s) pnsb -= BA[s] == 0;
    row.physical.num_ISBs = static_cast<uint32_t>(pisb);
    row.physical.num_NSBs = static_cast<uint32_t>(pnsb);
    row.physical.num_endpoints = 0;
    db.createNetworkEntry(row);
    for (int i = 1; i <= a_num_bds && i <= kMaxBoards; ++i) {
        board& b = swch[i];
        // A board that won no switch number is left with the plane and type it has.
        if (b.num == 0) continue;
        unsigned F = b.chipLoc[0].frame, C = b.chipLoc[0].uid;
        if (TrcTopRec > 0) TOPTRACE(tt::SETTING_PLANE_TYPE_SWITCH, F, C, plane_num, b.num);
        for (loc_id_t& l : b.chipLoc)
            if (db.setPlaneID(l, plane_num) != 0)
                TOPTRACE(tt::FAILURE_SETTING_PLANE_CHIPLOC, plane_num, l.frame, l.uid);
        unsigned type = b.num > ISB_count ? NSB : ISB;
        if (db.setTypeSwitch(F, static_cast<unsigned short>(C), static_cast<unsigned char>(type),
                             static_cast<unsigned short>(b.num)) != 0)
            TOPTRACE(tt::FAILURE_SETTING_TYPE_NUM, type, b.num, F, C);
        // The working copies take the type just sent to the database, because seekPlaneMiswires
        // passes these locations on to the link table as lookup keys and expected neighbours.
        for (loc_id_t& l : b.chipLoc) l.type = type & 0xF;
    }
}

// ---------------------------------------------------------------- board roles

namespace {

// The chip and port that port p of chip c of ISB s reaches at the NSB end,
// for the full size of the ISB count (with 4 ISBs chips 0 to 3 too: see
// measISB); chip -1 for an ISB count without a size.
port_nbr isbPattern(int isbs, int s, int c, int p) {
    (void)p;
    // These are the chip and port formulas of buildTheo and have to change together with them. The
    // port p plays no part, since it selects the NSB and not the place on it. The board is left at
    // 0 because measISB does not compare it.
    switch (isbs) {
        case 2:
            return c < 4 ? port_nbr{0, c, 5 - 2 * s} : port_nbr{0, 7 - c, 4 - 2 * s};
        case 4:
            return c < 4 ? port_nbr{0, c, 4 - s} : port_nbr{0, 7 - c, 4 - s};
        case 8: {
            int P = 4 - (s + 1) / 2, K = s % 2 == 1 ? 2 : 0;
            int C = c < 2 ? K + c : c < 4 ? K + c - 2 : c < 6 ? K + 5 - c : K + 7 - c;
            return port_nbr{0, C, P};
        }
        case 16: {
            int t = s <= 8 ? s : s - 8;
            int C = s <= 8 ? (s % 2 == 1 ? 3 : 2) : (s % 2 == 1 ? 1 : 0);
            return port_nbr{0, C, 4 - (t + 1) / 2};
        }
        default:
            return port_nbr{0, -1, -1};
    }
}

}  // namespace

// Scores how well board b fits as ISB number i, by counting ports whose cable ends at the chip and
// port that ISB would reach. A complete ISB scores 32. With 2 ISBs, number 1 expects NSB ports 3
// and 2 and number 2 expects ports 1 and 0, so a correctly wired board scores 32 for its own
// number and 0 for the other.
int VNM_Init::measISB(int isbs, int i, int b) {
    if (TrcTopRec > 2) TOPTRACE(tt::MEASISB, isbs, i, b);
    if (isbs != 2 && isbs != 4 && isbs != 8 && isbs != 16) return 0;
    // Only cables to boards of the plane count.  The chips and ports at the
    // NSB ends repeat on the NSBs' own cables, so an NSB (a board with a
    // cable off the plane, to an adapter, on chips 4 to 7 and none to a
    // board of the plane there) does not compete: it would take the number
    // of a missing ISB, and with 4 ISBs chips 0 to 3 could not be scored.
    int known = registeredBoards();
    // Index 0 is a port without a cable, and an index above the registered boards is the mark
    // getActuals sets for a cable leaving the plane. Neither may add to the score.
    auto inPlane = [&](const port_nbr& n) { return n.nbr_bd >= 1 && n.nbr_bd <= known; };
    bool switchSide = false, adapterSide = false;
    for (int c = 4; c < 8; ++c)
        for (const port_nbr& n : swch[b].chip[c].port) {
            switchSide = switchSide || inPlane(n);
            adapterSide = adapterSide || n.nbr_bd > known;
        }
    if (adapterSide && !switchSide) return 0;
    int val = 0;
    for (int c = 0; c < 8; ++c)
        for (int p = 0; p < 4; ++p) {
            port_nbr want = isbPattern(isbs, i, c, p);
            if (want.nbr_chip < 0) continue;
            const port_nbr& got = swch[b].chip[c].port[p];
            if (inPlane(got) && got.nbr_chip == want.nbr_chip && got.nbr_port == want.nbr_port)
                ++val;
            if (isbs == 4 && TrcTopRec > 2 && i == 4 && b == 8)
                TOPTRACE(tt::MEASISB_PORT, c, p, val);
        }
    return val;
}

// Scores how well board b fits as NSB number n, seen from the ISBs: each cable that theory sends
// to switch isbs + n counts when it really ends at b on the right chip and port. The full score is
// 16; if one of two ISBs is missing, a complete NSB still reaches 8.
int VNM_Init::measNSB(int isbs, int n, int b) {
    if (TrcTopRec > 2) TOPTRACE(tt::MEASNSB, isbs, n, b);
    int val = 0;
    for (int s = 1; s <= isbs && s <= kMaxBoards; ++s) {
        // A missing ISB has no cables to testify, so it lowers the possible score without ruling
        // out the board.
        if (BA[s] == 0) continue;
        for (int c = 0; c < 8; ++c) {
            for (int p = 0; p < 4; ++p) {
                const port_nbr& t = theo[s].chip[c].port[p];
                if (t.nbr_bd != isbs + n) continue;
                // Theory names a switch number and swch a board index, so b is put in place of the
                // number before comparing.
                if (samePort(swch[BA[s]].chip[c].port[p], port_nbr{b, t.nbr_chip, t.nbr_port}))
                    ++val;
            }
            if (isbs == 2 && TrcTopRec > 1 && (c == 3 || c == 7))
                TOPTRACE(tt::MEASNSB_ISB, s, b, val);
        }
    }
    return val;
}

// Gives the ISB numbers to the boards that fit them best and records both directions, BA from
// number to board and swch[].num from board to number. If numbers stay open it enlarges the
// hypothesis once and scores everything again. ISB_count, NSB_count and theo may therefore differ
// afterwards from what the caller set up.
void VNM_Init::idISBs(int num_bds) {
    TOPTRACE(tt::IDISBS_IDENTIFYING_ISBS_BOARDS, num_bds);
    if (TrcTopRec > 0) TOPTRACE(tt::W_ISB_COUNT_NSB, ISB_count, NSB_count);
    auto clearNumbers = [&] {
        for (int b = 0; b <= kMaxBoards; ++b) BA[b] = 0, swch[b].num = 0, swch[b].check_val = 0;
        swch[0].num = -1;
    };
    clearNumbers();
    // Rows are ISB numbers 1 to 16 and columns board indices 1 to 48, both used directly, so row
    // and column 0 are spare.
    int ival[17][49] = {};
    for (bool first = true;; first = false) {
        // After the hypothesis has grown, this range includes boards that were not found. Their
        // entries have no cables and score 0, so they cannot win.
        int bds = std::min(num_bds, kMaxBoards);
        for (int i = 1; i <= ISB_count && i <= 16; ++i)
            for (int b = 1; b <= bds; ++b) {
                ival[i][b] = measISB(ISB_count, i, b);
                if (TrcTopRec > 2) TOPTRACE(tt::IVAL, i, b, ival[i][b]);
            }
        // The highest score wins; a board that has won leaves the
        // competition, so no board holds two numbers.
        for (int k = 32; k >= 2; --k)
            for (int i = 1; i <= ISB_count && i <= 16; ++i)
                for (int b = 1; b <= bds; ++b) {
                    if (TrcTopRec > 2) TOPTRACE(tt::K_IVAL_BA, k, i, b, ival[i][b], BA[i]);
                    if (ival[i][b] == k && BA[i] == 0 && swch[b].num == 0) {
                        BA[i] = b;
                        swch[b].num = i;
                        swch[b].check_val = static_cast<uint32_t>(k);
                        ival[i][b] = 0;
                        if (TrcTopRec > 1) TOPTRACE(tt::SETTING_BA_SWCH_NUM, i, b, b, i);
                        break;
                    }
                }
        // The second round is final; whatever is still open is reported in the summary as missing.
        if (!first) break;
        int missing = 0;
        for (int i = 1; i < ISB_count; ++i)
            if (BA[i] == 0) {
                TOPTRACE(tt::ISB_IS_MISSING, i);
                ++missing;
            }
        if (missing == 0) break;
        TOPTRACE(tt::ISB_MISSING_RECOMPUTE, missing);
        // An absent ISB made the plane look smaller than it was built. Eleven boards are taken as
        // 4 ISBs and 7 NSBs; when ISB 2 turns out to be missing the count becomes 12, which gives
        // 4 ISBs and 8 NSBs.
        num_bds += missing;
        guessTop(num_bds);
        buildTheo(num_bds);
        // The numbers handed out under the old hypothesis go with it.
        clearNumbers();
    }
    if (TrcTopRec > 0) {
        TOPTRACE(tt::ISB_SUMMARY);
        for (int i = 1; i <= ISB_count; ++i)
            if (BA[i] < 1)
                TOPTRACE(tt::ISB_SUMMARY_MISSING, i);
            else
                TOPTRACE(tt::ISB_IS_ACTUAL, i, BA[i]);
    }
}

// Gives the remaining switch numbers to the NSBs. With ISBs it scores boards by the ISB cables and
// may enlarge the hypothesis and repeat; with one to three boards and no ISB it works without
// them. The boards must already have been through idISBs when there are ISBs.
void VNM_Init::idNSBs(int bd_count) {
    TOPTRACE(tt::IDNSBS_IDENTIFYING_NSBS_BOARDS, bd_count);
    if (TrcTopRec > 0) TOPTRACE(tt::W_ISB_COUNT_NSB, ISB_count, NSB_count);
    int B = bd_count;
    if (ISB_count != 0) {
        if (TrcTopRec > 1) TOPTRACE(tt::DEFAULT_ISB_CASE);
        int nval[33][49] = {};
        int J = 1;
        for (;;) {
            int missing = 0;
            if (TrcTopRec > 2) TOPTRACE(tt::ENUF_BDS, 1, B);
            int bds = std::min(B, kMaxBoards);
            auto isIsb = [&](int b) {
                for (int s = 1; s <= ISB_count; ++s)
                    if (BA[s] == b) return true;
                return false;
            };
            for (int n = 1; n <= NSB_count && n <= 32; ++n)
                for (int b = 1; b <= bds; ++b) {
                    // Boards already holding an ISB number get 0 and cannot compete for an NSB
                    // number.
                    nval[n][b] = isIsb(b) ? 0 : measNSB(ISB_count, n, b);
                    if (TrcTopRec > 2) TOPTRACE(tt::NVAL, n, b, nval[n][b]);
                }
            // An NSB has 16 cables towards the ISBs, so 16 is the highest score possible. As with
            // the ISBs, one matching cable alone does not decide.
            for (int k = 16; k >= 2; --k)
                for (int n = 1; n <= NSB_count && n <= 32; ++n)
                    for (int b = 1; b <= bds; ++b)
                        if (nval[n][b] == k && BA[ISB_count + n] == 0 && swch[b].num == 0) {
                            BA[ISB_count + n] = b;
                            swch[b].num = ISB_count + n;
                            swch[b].check_val = static_cast<uint32_t>(k);
                            nval[n][b] = 0;
                            break;
                        }
            // The first round checks from NSB 1. Later rounds start at J, the first number added
            // since, so a gap that has already been counted does not make the plane grow again.
            for (int x = J + ISB_count; x <= B && x <= kMaxBoards; ++x)
                if (BA[x] < 1) {
                    TOPTRACE(tt::NSB_IS_MISSING, x - ISB_count, BA[x]);
                    ++missing;
                }
            J = NSB_count + 1;
            if (missing == 0) break;
            TOPTRACE(tt::NSB_MISSING_RECOMPUTE, missing);
            // Both counts are kept for what follows: the old NSB_count is put back if guessTop
            // rejects the larger plane and sets it to 0, and the old ISB_count shows whether the
            // layout has changed.
            int isbs = ISB_count, nsbs = NSB_count;
            if (guessTop(B + missing) == 0) {
                // No size holds that many boards: the plane keeps the last
                // hypothesis, its gaps reported.
                NSB_count = nsbs;
                break;
            }
            B = NSB_count + ISB_count;
            buildTheo(B);
            if (ISB_count != isbs) {
                // Another ISB count moves the whole numbering, since NSBs are numbered after the
                // ISBs. idISBs clears all numbers and begins afresh with the new theory.
                idISBs(B);
            } else {
                // Under the new hypothesis every NSB competes again.
                for (int x = ISB_count + 1; x <= kMaxBoards; ++x) {
                    // The board's own number is cleared first, while BA still tells which board it
                    // is. The ISB entries below this range remain valid, because the ISB count is
                    // the same.
                    if (BA[x] > 0) swch[BA[x]].num = 0, swch[BA[x]].check_val = 0;
                    BA[x] = 0;
                }
            }
            // Taken from the counts again because idISBs may have enlarged the hypothesis once
            // more.
            B = ISB_count + NSB_count;
        }
    } else if (NSB_count == 1) {
        swch[1].num = 1, BA[1] = 1;
    } else if (NSB_count == 2) {
        // The theory for two boards is symmetric, so either can be switch 1 and the order of
        // discovery will do.
        swch[1].num = 1, swch[2].num = 2, BA[1] = 1, BA[2] = 2;
    } else if (NSB_count == 3) {
        // The boards are scored on the chip and port their cables reach:
        // the board indices are discovery order, not switch numbers.
        for (int n = 1; n <= 3; ++n) {
            // Ports 0 to 3 of a chip end at far ports 1, 1, 3, 3 on switch 1, at 0, 1, 2, 3 on
            // switch 2 and at 0, 0, 2, 2 on switch 3. The right board thus scores 16, while switch
            // 2's board scores 8 as switch 1. A best score of 0 leaves the switch missing, and of
            // equal scores the lower index stays.
            int best = 0, bestVal = 0;
            for (int b = 1; b <= bd_count && b <= kMaxBoards; ++b) {
                if (swch[b].num != 0) continue;
                int val = 0;
                for (int c = 0; c < 8; ++c)
                    for (int p = 0; p < 4; ++p) {
                        const port_nbr& t = theo[n].chip[c].port[p];
                        const port_nbr& m = swch[b].chip[c].port[p];
                        val += t.nbr_bd > 0 && m.nbr_chip == t.nbr_chip && m.nbr_port == t.nbr_port;
                    }
                if (val > bestVal) best = b, bestVal = val;
            }
            BA[n] = best;
            if (best != 0) {
                swch[best].num = n;
                swch[best].check_val = static_cast<uint32_t>(bestVal);
            }
        }
    }
    // Every switch of the hypothesis is summarised, also those beyond the
    // boards present (4 or 5 boards make 6 switches).
    B = std::max(B, ISB_count + NSB_count);
    if (TrcTopRec > 0) TOPTRACE(tt::BOARD_SUMMARY);
    for (int x = 1; x <= B && x <= kMaxBoards; ++x)
        if (BA[x] < 1)
            TOPTRACE(tt::BOARD_IS_MISSING, x);
        else
            TOPTRACE(tt::BOARD_IS_ACTUAL_F, x, BA[x], swch[BA[x]].chipLoc[0].frame,
                     swch[BA[x]].chipLoc[0].uid);
}

// ---------------------------------------------------------------- switch miswires

void getSwitchPort(int chip, int port, unsigned* rSlot, unsigned* tVal) {
    // Riser slot of ports 2 and 3, then of ports 0 and 1, by chip.
    static const unsigned kSlot[8][2] = {{9, 10},  {5, 6}, {13, 14}, {1, 2},
                                         {15, 16}, {3, 4}, {11, 12}, {7, 8}};
    // Chip 2 port 1 gives slot 14 and connector 2; chip 2 port 2 gives slot 13 and connector 1.
    // For a chip outside 0 to 7 the slot is not written, so the caller has to preset it.
    if (chip >= 0 && chip < 8) *rSlot = kSlot[chip][port < 2 ? 1 : 0];
    *tVal = (port == 0 || port == 2) ? 1 : 2;
}

// Compares the cables in swch with theo, reports the differences and stores the expected neighbour
// of the ports in the link table, for correct cables too. BA and the chip locations must be final,
// so it runs after updateDBs. It changes no switch number.
void VNM_Init::seekPlaneMiswires() {
    TOPTRACE(tt::SEEKPLANEMISWIRES_CHECKING_SWITCH_SWITCH);
    DeviceDB db;
    // The inverse of BA: from board index back to switch number, with 0 for a board that has none.
    // Measured neighbours are indices, and the ISB report needs their numbers.
    int BAi[kMaxBoards + 1] = {};
    int nsw = std::min(ISB_count + NSB_count, kMaxBoards);
    for (int b = 1; b <= nsw; ++b) {
        if (BA[b] > 0 && BA[b] <= kMaxBoards) BAi[BA[b]] = b;
        if (TrcTopRec > 2) TOPTRACE(tt::BA_BAI_BA, b, BA[b], BA[b] > 0 ? BAi[BA[b]] : 0);
    }
    if (TrcTopRec > 2)
        for (int b = 1; b <= ISB_count; ++b)
            for (int c = 0; c < 8; ++c)
                for (int p = 0; p < 4; ++p)
                    TOPTRACE(tt::SWCH_BA_CHIP_PORT, b, c, p, swch[BA[b]].chip[c].port[p].nbr_bd);
    // Slot and connector are zeroed first because getSwitchPort leaves the slot alone for a chip
    // number out of range.
    auto pos = [](int chip, int port, unsigned& slot, unsigned& conn) {
        slot = 0, conn = 0;
        getSwitchPort(chip, port, &slot, &conn);
    };
    bool found = false;
    // With ISBs a cable between switches has an ISB at one end, so walking the ISBs on all eight
    // chips covers them. Without ISBs every board is walked, on chips 0 to 3, where buildTheo puts
    // the cables.
    int last = ISB_count == 0 ? NSB_count : ISB_count;
    int chips = ISB_count == 0 ? 4 : 8;
    for (int s = 1; s <= last; ++s)
        for (int c = 0; c < chips; ++c)
            for (int p = 0; p < 4; ++p) {
                const port_nbr& t = theo[s].chip[c].port[p];
                // A port the size leaves without a neighbour switch has no
                // expectation (and no BA entry to read).
                if (t.nbr_bd <= 0 || t.nbr_bd > kMaxBoards) continue;
                int both = t.nbr_bd, coth = t.nbr_chip, poth = t.nbr_port;
                // A missing switch has BA 0 and leads to the empty entry 0, whose location names
                // no board.
                board& here = swch[BA[s]];
                board& there = swch[BA[both]];
                LinkTblEntry row;
                if (db.getLinkEntry(here.chipLoc[c], static_cast<unsigned>(p), row) != 0) {
                    TOPTRACE(kEntryNotFound, s, c, p);
                    continue;
                }
                unsigned eport = static_cast<unsigned>(poth);
                int rc = db.setExpNeighbor(here.chipLoc[c], static_cast<unsigned>(p),
                                           there.chipLoc[coth], eport);
                const port_nbr& m = here.chip[c].port[p];
                unsigned ms = 0, mt = 0, es = 0, et = 0;
                pos(m.nbr_chip, m.nbr_port, ms, mt);
                pos(coth, poth, es, et);
                if (ISB_count == 0) {
                    if (rc != 0) {
                        TOPTRACE(kCannotSetExp, rc);
                        continue;
                    }
                    // A port without a cable, or cabled off the plane, is
                    // not a miswire.
                    if (m.nbr_bd <= 0 ||
                        (m.nbr_bd == BA[both] && m.nbr_chip == coth && m.nbr_port == poth))
                        continue;
                    found = true;
                    TOPTRACE(tt::MIS_WIRE_NSB, s, c, p, row.lnk_id.loc_id.frame,
                             row.lnk_id.loc_id.uid, ms, mt);
                    if (BA[both] == 0)
                        TOPTRACE(tt::EXPECTED_MISSING_BOARD, both, coth, poth);
                    else
                        TOPTRACE(tt::EXPECTED_NSB_PORT, both, coth, poth, es, et);
                    TOPTRACE(tt::ACTUAL_NSB_PORT, m.nbr_bd, m.nbr_chip, m.nbr_port, ms, mt);
                    TOPTRACE(tt::IN_TURN_SWITCH_CHIP, both, coth, poth, es, et);
                    // Also shows where the expected far port is really connected. When two cables
                    // are swapped, this line names the other end of the mix-up.
                    const port_nbr& x = there.chip[coth].port[poth];
                    unsigned xs = 0, xt = 0;
                    pos(x.nbr_chip, x.nbr_port, xs, xt);
                    TOPTRACE(tt::CONNECTS_SWITCH_CHIP_PORT, x.nbr_bd, x.nbr_chip, x.nbr_port, xs,
                             xt);
                    const loc_id_t& n = row.neighbor_id.loc_id;
                    TOPTRACE(tt::NTWK_PLANE_TYPE_FRAME, n.network, n.plane, n.type, n.frame, n.uid,
                             n.chip, row.neighbor_id.port);
                    continue;
                }
                if (rc != 0) TOPTRACE(tt::SEEKPLANEMISWIRES_CANNOT_SET_EXPECTED, rc);
                loc_id_t me = here.chipLoc[c];
                unsigned myport = static_cast<unsigned>(p);
                // The NSB end is written from here because this walk does not visit NSBs when
                // there are ISBs. Without ISBs both ends are visited in turn, so that branch needs
                // no counterpart.
                rc = db.setExpNeighbor(there.chipLoc[coth], eport, me, myport);
                if (rc != 0) {
                    TOPTRACE(kCannotSetExp, rc);
                    continue;
                }
                // Ports without a cable, and cables to something that holds no switch number, are
                // passed over. The range test comes first because the index is then used in BAi.
                if (m.nbr_bd <= 0 || m.nbr_bd > kMaxBoards || BAi[m.nbr_bd] <= 0) continue;
                if (TrcTopRec > 2) TOPTRACE(tt::BA_NBR_BD_BOTH, s, BA[s], m.nbr_bd, both, BA[both]);
                if (m.nbr_bd == BA[both] && m.nbr_chip == coth && m.nbr_port == poth) continue;
                found = true;
                TOPTRACE(tt::MIS_WIRE_ISB, s, c, p, row.lnk_id.loc_id.frame, row.lnk_id.loc_id.uid,
                         ms, mt);
                if (BA[both] == 0)
                    TOPTRACE(tt::EXPECTED_MISSING_BOARD, both, coth, poth);
                else
                    TOPTRACE(tt::EXPECTED_ISB_PORT, both, coth, poth, there.chipLoc[coth].frame,
                             there.chipLoc[coth].uid, es, et);
                TOPTRACE(tt::ACTUAL_ISB_PORT, BAi[m.nbr_bd], m.nbr_chip, m.nbr_port,
                         swch[m.nbr_bd].chipLoc[0].frame, swch[m.nbr_bd].chipLoc[0].uid, ms, mt);
            }
    if (!found) TOPTRACE(tt::NO_SWITCH_SWITCH_MIS);
}

// ---------------------------------------------------------------- networks

namespace {

// Two planes in each of four networks make the eight planes; sanityCheck relies on this when it
// maps network and plane to one index.
constexpr unsigned kMaxPlanes = 8;
constexpr unsigned kMaxNetworks = 4;

// Port 0 stands for the whole adapter chip, so that an adapter has one vote and is examined once.
bool adapterPort0(const LinkTblEntry& e) {
    return e.lnk_id.loc_id.type == SMA && e.lnk_id.port == 0;
}

}  // namespace

// The outputs are left as they are for a chip outside 0 to 7, so callers preset them. Chip 6 gives
// 4 and 1.
void getAdapterPort(int chip, unsigned* hBook, unsigned* qVal) {
    static const unsigned kH[8] = {1, 1, 4, 4, 1, 1, 4, 4};
    static const unsigned kQ[8] = {3, 4, 3, 4, 1, 2, 1, 2};
    if (chip < 0 || chip > 7) return;
    *hBook = kH[chip];
    *qVal = kQ[chip];
}

// The sizes are read back from the database, so the plane must already have been assigned to the
// network when this is called.
void VNM_Init::logTopoEvent(unsigned network, unsigned plane) {
    DeviceDB db;
    topo_t topo;
    db.GetLogicalTopo(static_cast<int>(network), static_cast<int>(plane), topo);
    TOPTRACE(tt::BEGIN_LOG_NET_TOPO_INFO, tt::ID_NETWORKS, __LINE__);
    int32_t v[4] = {static_cast<int32_t>(network), static_cast<int32_t>(plane),
                    static_cast<int32_t>(topo.num_NSBs), static_cast<int32_t>(topo.num_ISBs)};
    sysEvent(4036, tt::NET_TOPO_INFO_EVENT, 4, 3, 4, &v[0], 3, 4, &v[1], 3, 4, &v[2], 3, 4, &v[3]);
    TOPTRACE(tt::FINISH_LOG_NET_TOPO_INFO, tt::ID_NETWORKS, __LINE__);
}

// Turns planes into networks by looking at where the adapters are cabled. Each adapter chip number
// votes for the planes it meets, the winners of chips e and e + 1 become planes 0 and 1 of a
// network, and the outcome goes to winner, chipAffil and the database. The result is 0, -1 on a
// link-table failure, -2 when no adapter is attached and -3 for more planes than the tables hold.
int VNM_Init::idNetworks(int num_components) {
    char ts[32];
    tstamp(ts);
    TOPTRACE(tt::SVNM_IDNETWORKS_IDENTIFYING_NETWORKS, ts);
    // Plane numbers index the vote columns and the affiliation marks.
    if (num_components > static_cast<int>(kMaxPlanes)) {
        TOPTRACE(tt::IDNETWORKS_TOO_MANY_PLANES, num_components, kMaxPlanes);
        return -3;
    }
    unsigned NtWk[kMaxNetworks + 2] = {}, PlaneUsed[kMaxPlanes + 1] = {},
                                 NetwkUsed[kMaxPlanes + 1] = {}, vote[8][kMaxPlanes + 1] = {},
                                 Pairs[9];
    // Only the even entries are used: they hold the first chip of the pairs 0/1, 2/3, 4/5 and 6/7,
    // and the partner is found by adding 1.
    for (unsigned i = 0; i < 9; ++i) Pairs[i] = i;
    DeviceDB db;
    // Each plane's own logical endpoint count, from its network-table row.
    unsigned planeEps[kMaxPlanes + 1] = {};
    {
        std::list<NetworkTblEntry> rows;
        db.ListNetworkTblEntry(rows);
        for (const NetworkTblEntry& r : rows)
            if (r.network_id == 0 && r.plane_id <= kMaxPlanes)
                planeEps[r.plane_id] = r.logical.num_endpoints;
    }
    std::list<LinkTblEntry> snap;
    if (int rc = db.ListLinkTblEntry(snap); listFailed(rc)) {
        TOPTRACE(tt::IDNETWORKS_LISTLINKTBLENTRY_FAILURE, rc);
        return -1;
    }
    unsigned num_att_adapters = 0;
    while (!snap.empty()) {
        LinkTblEntry s = snap.front();
        snap.pop_front();
        LinkTblEntry cur;
        if (int rc = db.getLinkEntry(s.lnk_id.loc_id, s.lnk_id.port, cur); rc != 0) {
            TOPTRACE(tt::IDNETWORKS_GETLINKENTRY_FAILURE_FRAME, s.lnk_id.loc_id.frame,
                     s.lnk_id.loc_id.uid, s.lnk_id.loc_id.chip, s.lnk_id.port, rc);
            return -1;
        }
        if (!adapterPort0(cur) || cur.neighbor_id.loc_id.uid == 0) continue;
        ++num_att_adapters;
        LinkTblEntry nbr;
        if (int rc = db.getLinkEntry(cur.neighbor_id.loc_id, cur.neighbor_id.port, nbr); rc != 0) {
            TOPTRACE(tt::IDNETWORKS_GETLINKENTRY_FAILURE_FRAME, cur.neighbor_id.loc_id.frame,
                     cur.neighbor_id.loc_id.uid, cur.neighbor_id.loc_id.chip, cur.neighbor_id.port,
                     rc);
            return -1;
        }
        unsigned P = nbr.plane_id;
        // The plane comes from the link table and not from num_components, so it needs its own
        // check before it is used as an index.
        if (P > kMaxPlanes) continue;
        ++vote[cur.lnk_id.loc_id.chip & 7][P];
        // The adapter takes on the plane of the switch port it is really cabled to.
        // seekAdapterMiswires later compares this with the plane its chip number voted for.
        db.setPlaneID(cur.lnk_id.loc_id, 0, P);
    }
    if (num_att_adapters == 0) {
        if (TrcTopRec > 0) TOPTRACE(tt::NO_ADAPTERS_ATTACHED_SWITCH);
        return -2;
    }
    if (TrcTopRec > 2)
        for (unsigned i = 0; i < 8; ++i)
            for (unsigned j = 0; j <= kMaxPlanes; ++j) TOPTRACE(tt::FOR_J_VOTE, i, j, vote[i][j]);
    for (unsigned i = 0; i < 8; ++i) {
        winner[i] = 0;
        // Only a strictly higher count replaces the leader, so the lower plane wins a tie: three
        // votes each for planes 1 and 2 give plane 1. Column 0 holds votes through ports without a
        // plane, and winning with it means the chip has no plane.
        for (unsigned j = 1; j <= kMaxPlanes; ++j)
            if (vote[i][j] > vote[i][winner[i]]) winner[i] = j;
    }
    if (TrcTopRec >= 0) {
        TOPTRACE(tt::CHIP_ATTACH_SUMMARY);
        for (unsigned i = 0; i < 8; ++i)
            if (vote[i][winner[i]] == 0)
                TOPTRACE(tt::FOR_ADAPTER_CHIP_NO, i);
            else
                TOPTRACE(tt::FOR_ADAPTER_CHIP_WINNING, i, winner[i], vote[i][winner[i]]);
    }
    // The product favours pairs with both chips attached. Votes of 4 and 4 weigh 16, while 10 and
    // 0 weigh 0.
    auto weight = [&](unsigned e) { return vote[e][winner[e]] * vote[e + 1][winner[e + 1]]; };
    for (unsigned i = 0; i <= 4; i += 2) {
        // A selection sort on the even positions, heaviest pair first, so that this pair opens
        // network 1. Pairs of equal weight are not exchanged for each other.
        unsigned maxi = i;
        for (unsigned k = i + 2; k <= 6; k += 2)
            if (weight(Pairs[k]) > weight(Pairs[maxi])) maxi = k;
        if (maxi != i) {
            std::swap(Pairs[i], Pairs[maxi]);
            if (TrcTopRec > 0) TOPTRACE(tt::SWAPPING_WITH_MAXI, i, maxi);
        }
    }
    if (TrcTopRec > 0) {
        TOPTRACE(tt::CURRENT_ORDERING_PAIRS);
        for (unsigned i = 0; i <= 6; i += 2) TOPTRACE(tt::PAIR_POSITION, Pairs[i]);
        TOPTRACE(tt::LINE_END);
        TOPTRACE(tt::NETWORK_ASSIGNMENTS);
    }
    const char* const kSetting = tt::SETTING_NETWORK_PLANE_PLANE;
    const char* const kExisting = tt::USING_EXISTING_NETWORK;
    const char* const kPlaneLine = tt::PLANE_FIRST_PLANE_USED;
    unsigned num_ntwks = 0;
    int lastRc0 = 0;
    for (unsigned pos = 0; pos <= 6; pos += 2) {
        unsigned e = Pairs[pos], W0 = winner[e], W1 = winner[e + 1];
        if (TrcTopRec > 0) TOPTRACE(tt::ADAPTER_PLANE_PARTNER_PLANE, e, W0, W1);
        if (W0 == 0 && W1 == 0) continue;
        unsigned N = 0;
        auto openNetwork = [&]() -> bool {
            // Four networks at most: a fifth pair of planes gets none.
            if (num_ntwks == kMaxNetworks) return false;
            N = ++num_ntwks;
            return true;
        };
        // Only the partner chip has a plane, so that plane becomes plane 0 of its network. If an
        // earlier pair already used the plane, its network is taken over instead of opening
        // another.
        if (W0 == 0) {
            if (TrcTopRec > 0) TOPTRACE(kPlaneLine, 0, PlaneUsed[0], PlaneUsed[W1]);
            if (PlaneUsed[W1] == 0) {
                if (!openNetwork()) continue;
                PlaneUsed[W1] = W1, NetwkUsed[W1] = N;
            } else {
                N = NetwkUsed[W1];
                TOPTRACE(kExisting, N);
            }
            if (NtWk[N] == 0) {
                TOPTRACE(kSetting, N, 0, W1);
                lastRc0 = db.setNetworkPlane(0, static_cast<int>(W1), static_cast<int>(N), 0);
                logTopoEvent(N, 0);
            }
        } else {
            if (TrcTopRec > 0) TOPTRACE(kPlaneLine, W0, PlaneUsed[W0], PlaneUsed[W1]);
            // If chips 0 and 1 won planes 1 and 2, network 1 is opened for them. A second pair
            // with the same winners finds plane 1 in use, takes network 1 again and only gets its
            // affiliations below. Index 0 is never marked as used, because the value stored for
            // plane 0 is 0 itself.
            if (PlaneUsed[W0] == 0 && PlaneUsed[W1] == 0) {
                if (!openNetwork()) continue;
                PlaneUsed[W0] = W0, NetwkUsed[W0] = N;
                PlaneUsed[W1] = W1, NetwkUsed[W1] = N;
                TOPTRACE(tt::NTWK_PLANEUSED_SET, N, W0);
            } else {
                N = PlaneUsed[W0] != 0 ? NetwkUsed[W0] : NetwkUsed[W1];
                TOPTRACE(kExisting, N);
            }
            if (NtWk[N] == 0) {
                TOPTRACE(kSetting, N, 0, W0);
                lastRc0 = db.setNetworkPlane(0, static_cast<int>(W0), static_cast<int>(N), 0);
                logTopoEvent(N, 0);
            }
            if (lastRc0 == 0 && W1 != 0 && W1 != W0) {
                PlaneUsed[W1] = W1;
                if (NtWk[N] == 0) {
                    TOPTRACE(kSetting, N, 1, W1);
                    db.setNetworkPlane(0, static_cast<int>(W1), static_cast<int>(N), 1);
                    logTopoEvent(N, 1);
                }
            }
        }
        int planes = 1;
        if (W0 != 0) {
            chipAffil[e].network = N & 7;
            chipAffil[e].plane = 0;
            if (W1 != 0 && W1 != W0) {
                planes = 2;
                chipAffil[e + 1].network = N & 7;
                chipAffil[e + 1].plane = 1;
            }
            // NtWk is set once the network has been stored, so further pairs on the same network
            // do not store it again.
            if (NtWk[N] == 0) {
                NtWk[N] = 1;
                db.setNetworkPlane(planes, static_cast<int>(W0), static_cast<int>(W1),
                                   static_cast<int>(N), static_cast<int>(planeEps[W0]));
            }
        }
        if (W1 != 0 && W0 == 0) {
            chipAffil[e + 1].network = N & 7;
            chipAffil[e + 1].plane = 0;
            if (NtWk[N] == 0) {
                NtWk[N] = 1;
                db.setNetworkPlane(1, static_cast<int>(W1), static_cast<int>(W1),
                                   static_cast<int>(N), static_cast<int>(planeEps[W1]));
            }
        }
    }
    // Both calls need the finished chipAffil: the first stores it as the adapters' expected
    // neighbour, the second compares the adapters' network and plane with it.
    seekAdapterMiswires();
    sanityCheck(num_components);
    return 0;
}

// Reports adapters cabled to another plane than the winner of their chip number. It depends on the
// planes that idNetworks has just written to the adapter rows. It returns 0 whether or not
// miswires were found, and -1 when the link table cannot be read.
int VNM_Init::seekAdapterMiswires() {
    TOPTRACE(tt::SEEKADAPTERMISWIRES_CHECKING_ADAPTER_SWITCH);
    DeviceDB db;
    std::list<LinkTblEntry> snap;
    if (int rc = db.ListLinkTblEntry(snap); listFailed(rc)) {
        TOPTRACE(tt::SEEKADAPTERMISWIRES_LISTLINKTBLENTRY_FAILURE, rc);
        return -1;
    }
    bool found = false;
    for (const LinkTblEntry& s : snap) {
        LinkTblEntry cur;
        loc_id_t l = s.lnk_id.loc_id;
        if (int rc = db.getLinkEntry(l, s.lnk_id.port, cur); rc != 0) {
            TOPTRACE(tt::SEEKADAPTERMISWIRES_GETLINKENTRY_FAILURE_FRAME, l.frame, l.uid, l.chip,
                     s.lnk_id.port, rc);
            return -1;
        }
        if (!adapterPort0(cur)) continue;
        unsigned i = cur.lnk_id.loc_id.chip & 7;
        // Plane 0 means that no plane was found for the adapter, which is not reported as a
        // miswire.
        if (cur.plane_id != 0 && cur.plane_id != winner[i]) {
            found = true;
            unsigned H = 0, Q = 0;
            getAdapterPort(static_cast<int>(i), &H, &Q);
            TOPTRACE(tt::MIS_WIRE_ADAPTER_FRAME, i, cur.lnk_id.loc_id.frame, cur.lnk_id.loc_id.uid,
                     H, Q);
            TOPTRACE(tt::EXPECTED_PLANE_ACTUAL_PLANE, winner[i], cur.plane_id);
        }
        // The expected neighbour of an adapter is the network and plane of its chip number, not a
        // particular switch port, since a cable to any port of the right plane will do. The type
        // is cleared in a copy, so the row just read stays as it is.
        loc_id_t me = cur.lnk_id.loc_id;
        me.type = 0;
        unsigned zero = 0;
        db.setExpNeighbor(me, 0, chipAffil[i], zero);
    }
    if (!found) TOPTRACE(tt::NO_ADAPTER_SWITCH_MIS);
    return 0;
}

// Finds the CECs that can see every good plane and adds them to MSSlist as candidates. It first
// counts the planes that adapters are affiliated with, then gathers the adapters CEC by CEC and
// compares the number of planes reached. With no good plane, or an unreadable link table, no
// candidate is added.
void VNM_Init::sanityCheck(int num_components) {
    TOPTRACE(tt::SANITYCHECK_CHECKING_MSS_AVAILABILITY);
    TOPTRACE(tt::FIRST_SEE_IF_WORTH);
    bool planeAtt[kMaxPlanes + 1] = {};
    auto marked = [&] {
        int n = 0;
        for (unsigned j = 1; j <= kMaxPlanes; ++j) n += planeAtt[j];
        return n;
    };
    // Network and plane are mapped to one slot from 1 to 8: network 1 plane 0 gives 1, network 1
    // plane 1 gives 2, and network 4 plane 1 gives 8.
    for (const loc_id_t& a : chipAffil)
        if (a.network != 0 && a.network <= kMaxNetworks)
            planeAtt[2 * a.network + a.plane - 1] = true;
    int goodPlane = marked();
    if (TrcTopRec > 0) TOPTRACE(tt::NUMBER_GOOD_PLANES, goodPlane);
    if (goodPlane < num_components) TOPTRACE(tt::NOT_ALL_PLANES_HAVE, goodPlane, num_components);
    if (goodPlane == 0) {
        TOPTRACE(tt::NO_DELAYING_TOD_CANDIDATE);
        return;
    }
    TOPTRACE(tt::YES_WE_SHALL_LOOK);
    DeviceDB db;
    std::list<LinkTblEntry> snap;
    if (int rc = db.ListLinkTblEntry(snap); listFailed(rc)) {
        TOPTRACE(tt::SANITYCHECK_LISTLINKTBLENTRY_FAILURE, rc);
        return;
    }
    if (TrcTopRec > 2) TOPTRACE(tt::DEVICES_LIST, static_cast<int>(snap.size()));
    // The marks are used again with another meaning: below, the index is the plane number of a
    // link-table row. The marks of the first count must not leak into the first CEC.
    std::fill(std::begin(planeAtt), std::end(planeAtt), false);
    if (TrcTopRec > 0) {
        TOPTRACE(tt::CHECKING_ADAPTER_CONNECTIONS);
        TOPTRACE(tt::FRAME_CAGE_CHIP_PORT);
    }
    // Each sweep deals with one CEC. The first fitting row chooses it, rows of the same CEC join,
    // and fitting rows of others stay for the next sweep. Rows that do not fit are dropped, so a
    // sweep that finds no CEC leaves the list empty and the loop ends.
    while (!snap.empty()) {
        bool inHand = false;
        LinkTblEntry locparm;
        for (auto it = snap.begin(); it != snap.end();) {
            const LinkTblEntry& e = *it;
            const loc_id_t& l = e.lnk_id.loc_id;
            if (TrcTopRec > 2)
                TOPTRACE(tt::PROCESSING_F_CHIP_TYPE, l.frame, l.uid, l.chip, l.type, e.lnk_id.port);
            const loc_id_t& aff = chipAffil[l.chip & 7];
            // An adapter counts when its own network and plane agree with those of its chip
            // number. Network 0 is excluded because it stands for no network and would otherwise
            // match a chip without an affiliation.
            if (!adapterPort0(e) || l.network == 0 || l.network != aff.network ||
                l.plane != aff.plane) {
                it = snap.erase(it);
                continue;
            }
            if (!inHand) {
                loc_id_t lc = l;
                // The current row is preferred, and the list element serves when it cannot be
                // read. locparm is a copy, so it still identifies the CEC after the element has
                // been erased.
                if (db.getLinkEntry(lc, 0, locparm) != 0) locparm = e;
                if (TrcTopRec > 0)
                    TOPTRACE(tt::STARTING_CEC, l.frame, l.uid, l.chip, e.lnk_id.port,
                             locparm.plane_id);
                if (locparm.plane_id <= kMaxPlanes) planeAtt[locparm.plane_id] = true;
                inHand = true;
                it = snap.erase(it);
            } else if (l.frame == locparm.lnk_id.loc_id.frame &&
                       l.uid == locparm.lnk_id.loc_id.uid) {
                if (TrcTopRec > 0)
                    TOPTRACE(tt::CEC_ALSO_ROW, l.frame, l.uid, l.chip, e.lnk_id.port, e.plane_id);
                if (e.plane_id <= kMaxPlanes) planeAtt[e.plane_id] = true;
                it = snap.erase(it);
            } else {
                ++it;
            }
        }
        if (!inHand) continue;
        TOPTRACE(tt::CHECK_CURRENT_CEC);
        int att = marked();
        TOPTRACE(tt::ATTACHED_PLANES_OUT_POSSIBLE, att, goodPlane);
        // Several adapters on the same plane count once, since marks are counted and not adapters.
        // With 4 good planes, a CEC whose adapters reach 3 of them is not a candidate.
        if (att == goodPlane) {
            MSSlist.addCandidate(locparm.lnk_id.loc_id);
            TOPTRACE(tt::CANDIDATE);
        }
        // The next CEC must start without the planes of this one, or it could become a candidate
        // through them.
        std::fill(std::begin(planeAtt), std::end(planeAtt), false);
    }
    if (TrcTopRec > 0) {
        MSSlist.PrintCandidateList();
        TOPTRACE(tt::MSS_CANDIDATE_CHECKING_COMPLETE);
    }
}
