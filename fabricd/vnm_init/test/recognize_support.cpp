/*
 * Drives one VNM_Init through the three steps over the loaded tables, draining the process-wide
 * candidate list before and after so that each result holds its own run's candidates.
 */
#include "recognize_support.h"

#include "MSS_list.h"
#include "db_support.h"

// The candidates of the process-wide service list, which recognition fills.
struct MSS_listTestAccess {
    static std::vector<loc_id_t> takeCandidates() {
        MSS_list::MSSmut g;
        std::vector<loc_id_t> out(MSS_list::mss_candidates().begin(),
                                  MSS_list::mss_candidates().end());
        MSS_list::mss_candidates().clear();
        return out;
    }
};

namespace rtest {

void clear(DeviceDB& db) {
    fgtest::clearTables(db);
    db.clearNetworkTable();
}

Result run(DeviceDB& db, VNM_Init& v, const fabricgen::Fabric& f) {
    fgtest::loadFabric(db, f);
    return runSteps(v);
}

Result runSteps(VNM_Init& v) {
    Result r;
    // Drops what an earlier run or test left on the list.
    MSS_listTestAccess::takeCandidates();
    r.planes = v.findConnectedComponents();
    // A nonzero result does not stop the sequence, so callers check each field.
    r.recognize = v.recognizeTopologies(r.planes);
    r.networks = v.idNetworks(r.planes);
    r.candidates = MSS_listTestAccess::takeCandidates();
    return r;
}

fabricgen::PlaneShape planeOf(int n) {
    if (n <= 3) return {0, n};
    if (n <= 6) return {2, n - 2};
    // For example, 12 boards give 4 ISBs and 8 NSBs, while 13 give 8 and 5.
    if (n <= 12) return {4, n - 4};
    if (n <= 24) return {8, n - 8};
    return {16, n - 16};
}

}  // namespace rtest
