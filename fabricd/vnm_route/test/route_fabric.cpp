/*
 * Loads a generated fabric into the device database and takes it through recognition, giving route
 * tests a network that is ready for routing. Boards and switch cables go in through a topology
 * file and adapters through direct calls; then components, topologies, network ids, scns and
 * endpoint ids follow, each step using what the earlier ones stored. An empty string means
 * success, and other texts name the step that failed, with the database left partly filled.
 * Loading does not empty the database, so call clear() between fabrics.
 */
#include "route_fabric.h"

#include <list>

#include "db_support.h"
#include "fabricmap/ep_map.h"
#include "vnm_init.h"

using namespace fabricgen;

namespace rfab {

// A count that matches none of the topologies from TOP_16 to TOP_512 gives TOP_0, not an error.
Topology_t topologyFor(int endpoints) {
    for (int t = TOP_16; t <= TOP_512; ++t)
        if (topologyEndpoints(t) == endpoints) return static_cast<Topology_t>(t);
    return TOP_0;
}

// Serves both cable ends, adapters included. Boards are looked up by frame counted from
// kSwitchFrame, and an end with no board there is typed NSB.
loc_id_t switchLoc(const Fabric& f, const End& e) {
    loc_id_t l{};
    l.frame = e.frame;
    l.uid = e.cage;
    l.chip = e.chip;
    if (e.adapter) {
        l.type = SMA;
    } else {
        const Board* b =
            f.board(static_cast<int>(e.frame - kSwitchFrame), static_cast<int>(e.cage));
        l.type = b != nullptr && b->isb ? ISB : NSB;
    }
    return l;
}

void clear(DeviceDB& db) {
    fgtest::clearTables(db);
    db.clearNetworkTable();
}

namespace {

// Boards and switch cables from the older topology format, then the
// adapters and their cables, which the format cannot carry for a partly
// cabled CEC.
std::string loadCables(DeviceDB& db, const Fabric& f) {
    const std::string path = "/tmp/vnm_route_fabric.topo";
    std::string err = f.writeOlder(path, Fabric::Adapters::none);
    if (!err.empty()) return err;
    if (db.build_from_file(path.c_str()) != 0) return "build_from_file failed";
    for (const Cable& c : f.adapterCables) {
        loc_id_t a = switchLoc(f, c.b), s = switchLoc(f, c.a);
        s.type = NSB;  // as every board reads before recognition
        db.createSMAEntries(a);
        // The older format has no rows for the switch ports facing adapters.
        if (db.DeviceLinkExists(s, c.a.port) != 0) db.createLinkEntry(s, c.a.port);
        // Both ends have their rows by now, made just above.
        db.linkNeighbors(a, c.b.port, s, c.a.port);
    }
    return "";
}

}  // namespace

std::string loadRecognized(DeviceDB& db, int planes, int isbs, int nsbs, Loaded& out) {
    return loadRecognized(db, Shape::uniform(1, planes, isbs, nsbs), out);
}

std::string loadRecognized(DeviceDB& db, const Shape& shape, Loaded& out,
                           const std::function<unsigned short(loc_id_t)>& epidOf) {
    out = Loaded{};
    const int planes = shape.networks.empty() ? 0 : int(shape.networks[0].size());
    out.fabric = generate(shape);
    std::string err = loadCables(db, out.fabric);
    if (!err.empty()) return err;
    db.setAllStatus(INITIALIZED);
    VNM_Init v;
    int n = v.findConnectedComponents();
    // Each plane must form one component of its own: two planes that come out as one component
    // stop the load here. Planes are counted from the first network only, so the check suits
    // shapes with one network.
    if (n != planes) return "findConnectedComponents: " + std::to_string(n);
    if (int rc = v.recognizeTopologies(n); rc != 0)
        return "recognizeTopologies: " + std::to_string(rc);
    if (int rc = v.idNetworks(n); rc != 0) return "idNetworks: " + std::to_string(rc);
    topo_t top;
    if (db.GetLogicalTopo(1, 0, top) != 0) return "no network 1";
    if (db.setAllScns() != 0) return "setAllScns failed";
    std::list<loc_id_t> smas;
    if (db.ListSMAs(1, smas) != 0) return "no adapters in network 1";
    // Adapters without an scn are left out, so they get no endpoint id from epidOf either.
    for (loc_id_t a : smas)
        if (db.getScn(a) != DeviceDB::NO_SCN) out.adapters.push_back(a);
    if (!epidOf) {
        db.buildEPmap(1);
    } else {
        EP_map ep;
        // The process keeps its map: rows of an earlier fabric go first.
        loc_id_t nobody{};
        nobody.network = 1;
        nobody.frame = 0xFFF;
        // Only ids below 1024 are wiped, so an epidOf that returns larger ones would leave rows
        // behind for the next load.
        for (unsigned id = 0; id < 1024; ++id) {
            ep.setValid(1, id, false);
            ep.setInUse(1, id, false);
            ep.setSMALoc(id, nobody);
        }
        for (loc_id_t a : out.adapters) {
            const unsigned short id = epidOf(a), scn = db.getScn(a);
            ep.addEntries(1, id);
            ep.setInUse(1, id, true);
            ep.setSMALoc(id, a);
            ep.setCurrentSCN(1, id, scn);
            // The id goes into the database as well as the map, so that lookups in either agree.
            db.setEPid(a, id);
        }
    }
    out.topology = topologyFor(int(top.num_endpoints));
    out.planes = planes;
    return "";
}

}  // namespace rfab
