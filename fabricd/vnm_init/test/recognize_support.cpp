#include "recognize_support.h"

#include "db_support.h"

namespace rtest {

void clear(DeviceDB& db) {
    fgtest::clearTables(db);
    db.clearNetworkTable();
}

Result run(DeviceDB& db, VNM_Init& v, const fabricgen::Fabric& f) {
    fgtest::loadFabric(db, f);
    Result r;
    v.addCandidate = [&r](loc_id_t& l) { r.candidates.push_back(l); };
    r.planes = v.findConnectedComponents();
    r.recognize = v.recognizeTopologies(r.planes);
    r.networks = v.idNetworks(r.planes);
    v.addCandidate = nullptr;
    return r;
}

fabricgen::PlaneShape planeOf(int n) {
    if (n <= 3) return {0, n};
    if (n <= 6) return {2, n - 2};
    if (n <= 12) return {4, n - 4};
    if (n <= 24) return {8, n - 8};
    return {16, n - 16};
}

}  // namespace rtest
