// Listings and counts over the tables, and the route-table-valid word.
#include <algorithm>
#include <vector>

#include "db_internal.h"

using namespace fabricmap;
namespace t = fm_text;

namespace {

// Scans the device and link tables under the lock of the table it reads and copies what matches
// into lists the caller passes in. Output lists are appended to and not cleared, so leftovers from
// an earlier call stay in front. The listings start from DB_MISSING, turn to DB_OK when an entry
// qualifies, and file one report if none did. What qualifies differs: for the per-network adapter
// and link listings an entry of that network (and plane, if given) is enough, so DB_OK can come
// with nothing added.
bool inNetwork(const loc_id_t& l, int network) { return int(l.network) == network; }

}  // namespace

// Stores the whole word. The readers here only tell zero from non-zero, so 1 and 0x80 count alike.
int DeviceDB::setRouteTableValid(loc_id_t& loc, unsigned int value) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::SET_RTV_MISSING);
        return DB_MISSING;
    }
    e->RouteTableValid = value;
    return DB_OK;
}

// Three outcomes: DB_MISSING without an entry, DB_ROUTES_VALID for a non-zero word, and DB_OK for
// an entry whose word is zero. DB_OK therefore does not mean the routes are valid.
int DeviceDB::getRouteTableValid(loc_id_t& loc) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::GET_RTV_MISSING);
        return DB_MISSING;
    }
    return e->RouteTableValid != 0 ? DB_ROUTES_VALID : DB_OK;
}

// Covers all networks and all device types, unlike the overload with a network, which lists
// adapters only. Here DB_OK does mean that at least one location was added.
int DeviceDB::getRouteTableValid(std::list<loc_id_t>& out) {
    DBdevmut g;
    int rc = DB_MISSING;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket)
            if (e.RouteTableValid != 0) {
                out.push_back(e.loc_id);
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, "%s", t::GET_RTV_NONE);
    return rc;
}

int DeviceDB::getRouteTableValid(int network, std::list<loc_id_t>& out) {
    DBdevmut g;
    int rc = DB_MISSING;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket) {
            if (!inNetwork(e.loc_id, network)) continue;
            // Set before the type and the word are tested: a network holding only switch chips
            // gives DB_OK and adds nothing, while a network without any device entry gives
            // DB_MISSING.
            rc = DB_OK;
            if (e.loc_id.type == SMA && e.RouteTableValid != 0) out.push_back(e.loc_id);
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::GET_RTV_NET_NONE, network);
    return rc;
}

// Counts what getRouteTableValid(network, out) would list, but files no report. An unknown network
// and one without valid adapters both give 0.
int DeviceDB::ListActiveEndpoints(int network) {
    DBdevmut g;
    int n = 0;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket)
            if (inNetwork(e.loc_id, network) && e.loc_id.type == SMA && e.RouteTableValid != 0) ++n;
    return n;
}

// The adapter listings: 0 as soon as the network has any device entry.
#define LIST_SMAS(NAME, TEXT, COND)                                          \
    int DeviceDB::NAME(int network, std::list<loc_id_t>& out) {              \
        DBdevmut g;                                                          \
        int rc = DB_MISSING;                                                 \
        for (auto& bucket : devices)                                         \
            for (const DeviceTblEntry& e : bucket) {                         \
                if (!inNetwork(e.loc_id, network)) continue;                 \
                rc = DB_OK;                                                  \
                if (e.loc_id.type == SMA && (COND)) out.push_back(e.loc_id); \
            }                                                                \
        if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, TEXT, network);            \
        return rc;                                                           \
    }

// COND is pasted into the loop body, so it may refer to the loop's e. The good and bad listings
// split on INITIALIZED alone, so between them they cover the adapters that ListSMAs gives.
LIST_SMAS(ListSMAs, t::LIST_SMAS_NONE, true)
LIST_SMAS(ListGoodSMAs, t::LIST_GOOD_SMAS_NONE, e.status == INITIALIZED)
LIST_SMAS(ListBadSMAs, t::LIST_BAD_SMAS_NONE, e.status != INITIALIZED)
#undef LIST_SMAS

int DeviceDB::ListSMAsNeedRoutes(unsigned int network, std::list<loc_id_t>& out) {
    DBdevmut g;
    int rc = DB_MISSING;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket) {
            // The parameter is unsigned here, so it is compared directly and not through
            // inNetwork, which takes an int.
            if (e.loc_id.network != network) continue;
            rc = DB_OK;
            // An adapter whose endpoint_id is still NO_SCN is left out even though its word is
            // zero; it shows up once it has an id.
            if (e.loc_id.type == SMA && e.RouteTableValid == 0 && e.endpoint_id != NO_SCN)
                out.push_back(e.loc_id);
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::LIST_NEED_ROUTES_NONE, int(network));
    return rc;
}

// The link listings of a network, and of a network and plane (plane < 0:
// any plane).
namespace {

// Takes no lock, so the caller must hold the link lock for the whole call. The report is passed as
// a callable because each caller has its own text and arguments; it runs only when no link was in
// scope.
template <typename Report>
int listLinks(std::vector<std::list<LinkTblEntry>>& links, int network, int plane, bool good,
              std::list<lnk_id_t>& out, Report report) {
    int rc = DeviceDB::DB_MISSING;
    for (auto& bucket : links)
        for (const LinkTblEntry& e : bucket) {
            const loc_id_t& l = e.lnk_id.loc_id;
            // Only the link's own end is tested, not the neighbour's. A negative plane switches
            // the plane test off.
            if (!inNetwork(l, network) || (plane >= 0 && int(l.plane) != plane)) continue;
            rc = DeviceDB::DB_OK;
            // Comparing the two flags lets one loop serve both listings: good = true picks
            // INITIALIZED links, good = false picks links in any other status.
            if ((e.status == INITIALIZED) == good) out.push_back(e.lnk_id);
        }
    if (rc != DeviceDB::DB_OK) report();
    return rc;
}

}  // namespace

int DeviceDB::ListGoodLinks(int network, std::list<lnk_id_t>& out) {
    DBlnkmut g;
    return listLinks(links, network, -1, true, out,
                     [&] { DB_REPORT(loc_id_t{}, 0, t::LIST_GOOD_LINKS_NONE, network); });
}

int DeviceDB::ListGoodLinks(int network, int plane, std::list<lnk_id_t>& out) {
    DBlnkmut g;
    // listLinks reads a negative plane as "any plane", which this overload must not pass on. A
    // call with plane -1 thus ends in DB_MISSING, and the report names plane 2.
    if (plane < 0) plane = 2;  // no link has it
    return listLinks(links, network, plane, true, out, [&] {
        DB_REPORT(loc_id_t{}, 0, t::LIST_GOOD_LINKS_PLANE_NONE, network, plane);
    });
}

int DeviceDB::ListBadLinks(int network, std::list<lnk_id_t>& out) {
    DBlnkmut g;
    return listLinks(links, network, -1, false, out,
                     [&] { DB_REPORT(loc_id_t{}, 0, t::LIST_BAD_LINKS_NONE, network); });
}

int DeviceDB::ListBadLinks(int network, int plane, std::list<lnk_id_t>& out) {
    DBlnkmut g;
    // The same replacement as in ListGoodLinks, again to keep a negative plane from widening the
    // search to all planes.
    if (plane < 0) plane = 2;
    return listLinks(links, network, plane, false, out, [&] {
        DB_REPORT(loc_id_t{}, 0, t::LIST_BAD_LINKS_PLANE_NONE, network, plane);
    });
}

int DeviceDB::getCECsma(loc_id_t loc, std::list<lnk_id_t>& out) {
    DBlnkmut g;
    // The lowest four and the highest four bits of the packed location are ignored. For example
    // 0x10000123 and 0x2000012F both reduce to 0x00000120 and match.
    constexpr uint32_t kBoardAndType = 0x0FFFFFF0u;  // bits 4 to 27
    int rc = DB_MISSING;
    for (auto& bucket : links)
        for (const LinkTblEntry& e : bucket)
            if ((e.lnk_id.loc_id.to_u32() & kBoardAndType) == (loc.to_u32() & kBoardAndType)) {
                // Each matching table entry is added, so a location with several ports appears
                // once per port.
                out.push_back(e.lnk_id);
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, "%s", t::CEC_SMA_NONE);
    return rc;
}

int DeviceDB::ListDeviceTblEntry(int network, std::list<DeviceTblEntry>& out) {
    DBdevmut g;
    int rc = DB_MISSING;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket)
            if (inNetwork(e.loc_id, network)) {
                out.push_back(e);
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::LIST_DEV_NET_NONE, network);
    return rc;
}

int DeviceDB::ListDeviceTblEntry(std::list<DeviceTblEntry>& out) {
    DBdevmut g;
    int rc = DB_MISSING;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket) {
            out.push_back(e);
            rc = DB_OK;
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, "%s", t::LIST_DEV_EMPTY);
    return rc;
}

int DeviceDB::ListLinkTblEntry(int network, std::list<LinkTblEntry>& out) {
    DBlnkmut g;
    int rc = DB_MISSING;
    for (auto& bucket : links)
        for (const LinkTblEntry& e : bucket)
            if (inNetwork(e.lnk_id.loc_id, network)) {
                out.push_back(e);
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::LIST_LNK_NET_NONE, network);
    return rc;
}

// Selects by switch_board. The argument's type picks the overload: a plain int goes to the network
// listing above, so a switch number must be passed as an unsigned short.
int DeviceDB::ListLinkTblEntry(unsigned short switch_num, std::list<LinkTblEntry>& out) {
    DBlnkmut g;
    int rc = DB_MISSING;
    for (auto& bucket : links)
        for (const LinkTblEntry& e : bucket)
            if (e.switch_board == switch_num) {
                out.push_back(e);
                rc = DB_OK;
            }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, t::LIST_LNK_SW_NONE, int(switch_num));
    return rc;
}

int DeviceDB::ListLinkTblEntry(std::list<LinkTblEntry>& out) {
    DBlnkmut g;
    int rc = DB_MISSING;
    for (auto& bucket : links)
        for (const LinkTblEntry& e : bucket) {
            out.push_back(e);
            rc = DB_OK;
        }
    if (rc != DB_OK) DB_REPORT(loc_id_t{}, 0, "%s", t::LIST_LNK_EMPTY);
    return rc;
}

// Consumes locs while filling eps in the same order. On a miss the unknown location is still at
// the front of locs and eps keeps the ids found so far: with three locations and the second
// unknown, eps gains one id and two locations remain.
int DeviceDB::ListEndpoints(std::list<loc_id_t>& locs, std::list<unsigned short>& eps) {
    DBdevmut g;
    while (!locs.empty()) {
        DeviceTblEntry* e = locateDevEntry(locs.front());
        if (e == nullptr) {
            DB_REPORT(locs.front(), 0, "%s", t::LIST_EPS_MISSING);
            return DB_MISSING;
        }
        eps.push_back(e->endpoint_id);
        locs.pop_front();
    }
    return DB_OK;
}

// The location is taken by value because its chip field is overwritten while probing. Chips come
// out in ascending order, and a board without entries adds nothing and files no report.
void DeviceDB::getSMAchips(loc_id_t cec, std::vector<unsigned int>& chips) {
    DBdevmut g;
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        cec.chip = c;
        if (locateDevEntry(cec) != nullptr) chips.push_back(c);
    }
}

bool DeviceDB::allSMASwitchLinksUp(loc_id_t adapter) {
    DBlnkmut g;
    if (adapter.type != SMA) return false;
    bool any = false;
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        adapter.chip = c;
        LinkTblEntry* l = locateLnkEntry(adapter, 0);
        // A chip without a port 0 entry is skipped and does not count as down.
        if (l == nullptr) continue;
        if (l->status != INITIALIZED) return false;
        any = true;
    }
    // Still false if no chip had a link entry, so an absent adapter is not taken for one with all
    // links up.
    return any;
}

void DeviceDB::ListLocationIDs(unsigned int type, std::list<loc_id_t>& out) {
    DBdevmut g;
    std::vector<uint32_t> boards;
    for (auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket)
            if (e.loc_id.type == type) {
                // Only type, frame and uid are copied and the rest stays zero, so all chips of one
                // board pack to the same word.
                loc_id_t b{};
                b.type = e.loc_id.type;
                b.frame = e.loc_id.frame;
                b.uid = e.loc_id.uid;
                boards.push_back(b.to_u32());
            }
    // std::unique drops only adjacent repeats, so the words must be sorted first. The output is
    // therefore ordered by packed word, not by table position.
    std::sort(boards.begin(), boards.end());
    boards.erase(std::unique(boards.begin(), boards.end()), boards.end());
    for (uint32_t w : boards) out.push_back(loc_id_t::from_u32(w));
}
