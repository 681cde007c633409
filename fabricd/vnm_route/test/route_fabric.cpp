#include "route_fabric.h"

#include <list>
#include <set>

#include "fabricmap/ep_map.h"

using namespace fabricgen;

namespace rtest {

Topology_t topologyFor(int endpoints) {
    for (int t = TOP_16; t <= TOP_512; ++t)
        if (topologyEndpoints(t) == endpoints) return static_cast<Topology_t>(t);
    return TOP_0;
}

loc_id_t switchLoc(const Fabric& f, const End& e) {
    loc_id_t l{};
    l.frame = e.frame;
    l.uid = e.cage;
    l.chip = e.chip;
    if (e.adapter) {
        l.type = SMA;
    } else {
        const Board* b = f.board(static_cast<int>(e.frame - kSwitchFrame), static_cast<int>(e.cage));
        l.type = b != nullptr && b->isb ? ISB : NSB;
    }
    return l;
}

void clear(DeviceDB& db) {
    std::list<LinkTblEntry> rows;
    db.ListLinkTblEntry(rows);
    std::set<uint32_t> devices;
    for (LinkTblEntry& e : rows) {
        db.deleteRecords(e.lnk_id.loc_id, e.lnk_id.port);
        devices.insert(e.lnk_id.loc_id.to_u32());
    }
    for (uint32_t d : devices) {
        loc_id_t l = loc_id_t::from_u32(d);
        db.deleteRecords(l);
    }
    db.clearNetworkTable();
}

std::string load(DeviceDB& db, int planes, int isbs, int nsbs, Loaded& out) {
    out = Loaded{};
    out.fabric = generate(Shape::uniform(1, planes, isbs, nsbs));
    const Fabric& f = out.fabric;
    const std::string path = "/tmp/vnm_route_fabric.topo";
    std::string err = f.writeOlder(path, Fabric::Adapters::none);
    if (!err.empty()) return err;
    if (db.build_from_file(path.c_str()) != 0) return "build_from_file failed";

    // The adapters and their cables.
    for (const Cable& c : f.adapterCables) {
        loc_id_t a = switchLoc(f, c.b), s = switchLoc(f, c.a);
        db.createSMAEntries(a);
        // The older format has no rows for the switch ports facing adapters.
        if (db.DeviceLinkExists(s, c.a.port) != 0) db.createLinkEntry(s, c.a.port);
        db.linkNeighbors(a, c.b.port, s, c.a.port);
    }
    // What recognition writes: plane ids, types and switch numbers.
    for (const Board& b : f.boards) {
        const unsigned type = b.isb ? ISB : NSB;
        db.setTypeSwitch(b.frame, static_cast<unsigned short>(b.cage),
                         static_cast<unsigned char>(type), static_cast<unsigned short>(b.sw));
        for (unsigned chip = 0; chip < 8; ++chip) {
            loc_id_t l{};
            l.frame = b.frame;
            l.uid = b.cage;
            l.chip = chip;
            l.type = type;
            db.setPlaneID(l, static_cast<unsigned>(b.plane + 1));
            for (unsigned port = 0; port < 8; ++port)
                db.setPlaneID(l, port, static_cast<unsigned>(b.plane + 1));
        }
    }
    // The network table and the networks, as identification leaves them.
    const int logicalNsbs = isbs == 0 ? nsbs : 2 * isbs;
    const int eps = 16 * logicalNsbs;
    std::list<unsigned> ids;
    for (int q = 0; q < planes; ++q) {
        NetworkTblEntry row;
        row.plane_id = static_cast<uint32_t>(q + 1);
        row.num_planes = static_cast<uint32_t>(planes);
        row.logical = {static_cast<uint32_t>(isbs), static_cast<uint32_t>(logicalNsbs),
                       static_cast<uint32_t>(eps)};
        row.physical = {static_cast<uint32_t>(isbs), static_cast<uint32_t>(nsbs), 0};
        db.createNetworkEntry(row);
        ids.push_back(static_cast<unsigned>(q + 1));
    }
    db.assignPlanes(1, ids);
    for (int q = 0; q < planes; ++q) db.setNetworkPlane(1, q + 1, 1, q);
    db.setNetworkPlane(planes, 1, planes == 2 ? 2 : 0, 1, eps);
    db.setAllStatus(INITIALIZED);
    if (db.setAllScns() != 0) return "setAllScns failed";
    db.buildEPmap(1);

    std::list<loc_id_t> smas;
    if (db.ListSMAs(1, smas) != 0) return "no adapters in network 1";
    out.adapters.assign(smas.begin(), smas.end());
    out.topology = topologyFor(eps);
    out.planes = planes;
    return "";
}

}  // namespace rtest
