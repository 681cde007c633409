// Whole-table reads: the topology map, dumps and prints, hash statistics,
// one status on everything and the per-board link summary.
#include <algorithm>
#include <iostream>
#include <ostream>

#include "db_internal.h"
#include "fabricmap/initlog.h"

using namespace fabricmap;
namespace t = fm_text;

namespace {

// Each word carries its own trailing space, which the map line relies on as a separator. A status
// not listed gives nullptr, and the caller then prints its number.
const char* statusWord(unsigned s) {
    switch (s) {
        case UNKNOWN:
            return "Unknown ";
        case POWERED_OFF:
            return "Power_Off ";
        case POWERED_ON:
            return "Power_On ";
        case PENDING_NBR_INFO:
            return "Pending_nbr_info ";
        case NBR_MISMATCH:
            return "Nbr_mismatch ";
        case RCVR_GOOD:
            return "Operational ";
        case INITIALIZED:
            return "Initialized ";
        case INITIALIZATION_FAILED:
            return "Initialization_failed ";
        case BAD_SIGNATURE:
            return "Bad_signature ";
        case BAD_LOCATION_ID:
            return "Bad_Location_id ";
        case BAD_NEIGHBOR:
            return "Bad_Neighbor ";
        case DISABLED:
            return "Disabled ";
        case ERROR_DISABLED:
            return "Error_Disabled ";
        case MISWIRED:
            return "Miswired ";
        case DIAGNOSTIC:
            return "Diagnostic ";
        case WRAPPED:
            return "Wrapped ";
        case UNREACHABLE_ON_SERVICE_NETWORK:
            return "Unreachable_On_Service_network ";
        case UNREACHABLE_ON_SWITCH_NETWORK:
            return "Unreachable_On_Switch_network ";
        case UNKNOWN_DEVICE:
            return "Unknown_device ";
        default:
            return nullptr;
    }
}

// Follows the same contract as statusWord: a trailing space in the word, and nullptr for a value
// without one.
const char* riserWord(unsigned r) {
    switch (r) {
        case 0:
            return "UKNOWN ";
        case 1:
            return "OPT ";
        case 2:
            return "FBC ";
        case 3:
            return "WRAPPED ";
        case 4:
            return "LDC ";
        case 5:
            return "NONE ";
        case 128:
            return "ERROR ";
        case 255:
            return "INVALID ";
        default:
            return nullptr;
    }
}

// One end of a link as frame-cage, chip, port, network/plane. Frame 3, cage 5, chip 2, port 1 on
// network 1, plane 0 gives " f3-5 2 1 1/0"; the leading space parts it from the letter written
// before it.
void mapEnd(std::ostream& os, const loc_id_t& l, unsigned port) {
    os << " f" << l.frame << "-" << l.uid << " " << l.chip << " " << port << " " << l.network << "/"
       << l.plane;
}

void devLoc(std::ostream& os, const loc_id_t& l) {
    os << "nw " << l.network << " plane " << l.plane << " type " << l.type << " frame " << l.frame
       << " cage " << l.uid << " chip " << l.chip;
}

void lnkLoc(std::ostream& os, const loc_id_t& l, unsigned port) {
    os << "n " << l.network << " p " << l.plane << " " << l.type << " f" << l.frame << "-" << l.uid
       << " " << l.chip << " " << port;
}

void deviceRow(std::ostream& os, const DeviceTblEntry& e) {
    os << "\nLocation id :  ";
    devLoc(os, e.loc_id);
    // std::hex stays set on a stream, so each hexadecimal field is followed by std::dec; without
    // that the status and the numbers of later rows would come out in hexadecimal.
    os << "\n"
       << "Data:  switch num " << e.switch_board << " ep id " << e.endpoint_id << " plane id "
       << e.plane_id << " diag_stat " << std::hex << e.diag_stat << std::dec << " status "
       << static_cast<int>(e.status) << " report_mask " << std::hex << e.chip_reporting_mask
       << std::dec << "\n";
}

void linkRow(std::ostream& os, const LinkTblEntry& e) {
    os << "\nLoc: ";
    lnkLoc(os, e.lnk_id.loc_id, e.lnk_id.port);
    os << " to ";
    lnkLoc(os, e.neighbor_id.loc_id, e.neighbor_id.port);
    // The riser type is an 8-bit integer, which a stream would write as a character; the
    // conversion to unsigned makes it a number.
    os << "\n"
       << "Data:   switch num " << e.switch_board << " status " << static_cast<int>(e.status)
       << " plane_id " << e.plane_id << " reporting_mask " << std::hex << e.link_reporting_mask
       << std::dec << " riser type " << unsigned(e.riser_type) << " scn " << e.scn << "\n"
       << "Expected Neighbor id: ";
    devLoc(os, e.exp_neighbor_id.loc_id);
    os << " port " << e.exp_neighbor_id.port << "\n";
}

void networkRow(std::ostream& os, const NetworkTblEntry& e) {
    os << "network id " << e.network_id << " num_planes " << e.num_planes << " plane_id "
       << e.plane_id << " log ISBs " << e.logical.num_ISBs << " log NSBs " << e.logical.num_NSBs
       << " log endpoints " << e.logical.num_endpoints << " phy ISBs " << e.physical.num_ISBs
       << " phy NSBs " << e.physical.num_NSBs << " phy endpoints " << e.physical.num_endpoints
       << "\n";
}

}  // namespace

// Writes one line per link row, so a cable with a row at each end appears twice, once from each
// side. The link guard is held from before the file is opened until the last row, so the map shows
// one state of the table. Returns -1 only when the file cannot be opened.
int DeviceDB::writeTopology() {
    DBlnkmut g;
    LogFile map(t::TOPOLOGY_MAP);
    if (!map.is_open()) return -1;
    for (const auto& bucket : links) {
        for (const LinkTblEntry& e : bucket) {
            // A link without a neighbour gets no special text: its far end is printed with frame,
            // cage, chip and port all 0.
            const lnk_id_t& n = e.neighbor_id;
            map << (e.lnk_id.loc_id.type == SMA ? "a" : "s");
            mapEnd(map, e.lnk_id.loc_id, e.lnk_id.port);
            map << " to " << (n.loc_id.type == SMA ? " a" : " s");
            mapEnd(map, n.loc_id, n.port);
            map << " Switch " << e.switch_board << " Status ";
            // The word is fetched once and tested, because streaming a null char pointer is
            // undefined behaviour.
            if (const char* w = statusWord(e.status))
                map << w;
            else
                map << t::INVALID_STATUS << unsigned(e.status);
            map << " Riser_type ";
            if (const char* w = riserWord(e.riser_type))
                map << w;
            else
                map << t::INVALID_RISER << unsigned(e.riser_type);
            map << "\n";
        }
    }
    return 0;
}

// Shared by dumpTable, with a LogFile, and showTable, with std::cout. The body lives in this unit,
// so these two calls are what instantiate it. Each branch takes only the guard of its own table
// and holds it while the rows are written.
template <class Out>
void DeviceDB::writeTable(db_table_t table, Out& os, bool show) {
    // The screen form puts an empty line after each device or link row; the file form adds
    // nothing.
    const char* gap = show ? "\n" : "";
    if (table == DEVICE_TABLE) {
        DBdevmut g;
        os << t::DEVICE_TABLE_HEAD << "\n";
        for (const auto& bucket : devices)
            for (const DeviceTblEntry& e : bucket) deviceRow(os, e), os << gap;
    } else if (table == LINK_TABLE) {
        DBlnkmut g;
        os << t::LINK_TABLE_HEAD << "\n";
        for (const auto& bucket : links)
            for (const LinkTblEntry& e : bucket) linkRow(os, e), os << gap;
    } else if (table == NETWORK_TABLE && !show) {
        DBnetmut g;
        os << t::NETWORK_TABLE_HEAD << "\n";
        for (const NetworkTblEntry& e : network_list) networkRow(os, e);
    } else if (table == NETWORK_TABLE) {
        // The screen form of the network table is left to printNetworkTbl, which is called with
        // the network guard already held and is not handed os.
        DBnetmut g;
        printNetworkTbl();
    } else {
        os << t::UNKNOWN_TABLE << static_cast<int>(table) << "\n";
    }
    os << std::flush;
}

int DeviceDB::dumpTable(db_table_t table, const char* name) {
    // The file is opened before the table is checked, so an unknown table still yields a file,
    // holding the unknown-table text, and a return of 0.
    LogFile f(name);
    if (!f.is_open()) return -1;
    writeTable(table, f, false);
    return 0;
}

int DeviceDB::showTable(db_table_t table) {
    writeTable(table, std::cout, true);
    return 0;
}

void DeviceDB::scanTable(db_table_t table) {
    unsigned n = 0;
    if (table == DEVICE_TABLE) {
        DBdevmut g;
        for (const auto& bucket : devices) n += unsigned(bucket.size());
    } else if (table == LINK_TABLE) {
        DBlnkmut g;
        for (const auto& bucket : links) n += unsigned(bucket.size());
    } else {
        std::cout << t::UNKNOWN_TABLE << static_cast<int>(table) << "\n";
    }
    (void)n;
}

void DeviceDB::analyzeHash(db_table_t table) {
    // Only the bucket sizes are copied under the guard; the arithmetic and the printing run after
    // it is released, so slow output does not hold up other users of the table.
    std::vector<size_t> sizes;
    const char* head = nullptr;
    if (table == DEVICE_TABLE) {
        DBdevmut g;
        head = t::DEVICE_TABLE_HEAD;
        for (const auto& bucket : devices) sizes.push_back(bucket.size());
    } else if (table == LINK_TABLE) {
        DBlnkmut g;
        head = t::LINK_TABLE_HASH_HEAD;
        for (const auto& bucket : links) sizes.push_back(bucket.size());
    } else {
        std::cout << t::UNKNOWN_TABLE << static_cast<int>(table) << "\n";
        // Leaving here keeps sizes from being empty below, where the results of min_element and
        // max_element are dereferenced. The network table ends up here as well, being a plain list
        // without buckets.
        return;
    }
    size_t total = 0, empty = 0;
    // The comparison adds 1 for each empty bucket. The average printed below is an integer
    // division, so a table with fewer entries than buckets shows avg 0.
    for (size_t s : sizes) total += s, empty += s == 0;
    size_t lo = *std::min_element(sizes.begin(), sizes.end());
    size_t hi = *std::max_element(sizes.begin(), sizes.end());
    std::cout << head << "\n " << total << " entries total\n " << empty << " empty buckets\n"
              << " min " << lo << " max " << hi << " avg " << total / NUM_BUCKETS << "\n";
}

void DeviceDB::setAllStatus(status_t s) {
    {
        DBdevmut g;
        for (auto& bucket : devices)
            for (DeviceTblEntry& e : bucket) e.status = s;
    }
    DBlnkmut g;
    for (auto& bucket : links)
        for (LinkTblEntry& e : bucket) e.status = s;
}

// Finds the summary row of a board by frame and cage alone, or appends one, so rows stay in the
// order in which boards are first met. Appending may move the vector's storage: a reference into
// rows must not be kept across another call.
unsigned DeviceDB::getBoardIndex(loc_id_t loc, std::vector<sw_sum>& rows) {
    for (unsigned i = 0; i < rows.size(); ++i)
        if (rows[i].loc.frame == loc.frame && rows[i].loc.uid == loc.uid) return i;
    rows.emplace_back(loc);
    return unsigned(rows.size() - 1);
}

// Adds link counts to rows and appends to bad without clearing either, so a caller wanting fresh
// figures passes empty vectors; only miswires is reset. The counts are of link rows, so a link
// between two NSB boards counts once on each board.
void DeviceDB::SwitchSummary(std::vector<sw_sum>& rows, std::vector<loc_id_t>& bad,
                             unsigned int& miswires) {
    DBlnkmut gl;
    DBdevmut gd;
    miswires = 0;
    for (const auto& bucket : links) {
        for (const LinkTblEntry& e : bucket) {
            const loc_id_t& l = e.lnk_id.loc_id;
            if (l.type != NSB) continue;
            sw_sum& r = rows[getBoardIndex(l, rows)];
            // Network 0 means none has been given yet, so the board's network and plane are taken
            // from its links until one supplies a network other than 0.
            if (r.loc.network == 0) {
                r.loc.network = l.network;
                r.loc.plane = l.plane;
            }
            unsigned port = e.lnk_id.port;
            // Ports 4 to 7 are onboard links; ports 0 to 3 go to other switches on chips 0 to 3
            // and to adapters on chips 4 to 7. Thus chip 5 port 6 is onboard, chip 2 port 2 is
            // switch to switch, and chip 5 port 2 faces an adapter.
            bool onboard = port >= 4, s2s = !onboard && l.chip < 4;
            switch (e.status) {
                case PENDING_NBR_INFO:
                case RCVR_GOOD:
                case INITIALIZED:
                case WRAPPED:
                    ++(onboard ? r.onboardok : s2s ? r.s2sok : r.smaok);
                    break;
                // A miswired link is counted for its board and in the overall total, and is kept
                // out of both the good and the error counts.
                case MISWIRED:
                    ++r.miswires;
                    ++miswires;
                    break;
                // Every other status lands here, so a link still UNKNOWN or one that is DISABLED
                // counts as an error.
                default:
                    ++(onboard ? r.onboarderr : s2s ? r.s2serr : r.smaerr);
            }
        }
    }
    // Chip 0 stands for its board, so a board is listed at most once per chip 0 row, and one
    // without such a row is not listed. ISB boards are included here, although the link counts
    // above cover NSB boards only.
    for (const auto& bucket : devices)
        for (const DeviceTblEntry& e : bucket)
            if ((e.loc_id.type == NSB || e.loc_id.type == ISB) && e.loc_id.chip == 0 &&
                e.status != INITIALIZED)
                bad.push_back(e.loc_id);
}
