/*
 * Moves a generated fabric into the device and link tables and empties them again between fabrics.
 * Loading creates the rows for boards and adapters first, then links the cable ends, and marks
 * powered-off ports last. Cable ends and powered-off ports become table keys through locOf, so
 * both name the rows in the same way.
 */
#include "db_support.h"

#include <list>
#include <set>

namespace fgtest {

void clearTables(DeviceDB& db) {
    std::list<LinkTblEntry> rows;
    db.ListLinkTblEntry(rows);
    for (LinkTblEntry& e : rows) db.deleteRecords(e.lnk_id.loc_id, e.lnk_id.port);
    // Each device by its own id: recognition stamps type, network and plane
    // into the ids, differently on device and link rows.
    std::list<DeviceTblEntry> devices;
    db.ListDeviceTblEntry(devices);
    for (DeviceTblEntry& d : devices) db.deleteRecords(d.loc_id);
}

loc_id_t locOf(const fabricgen::End& e) {
    loc_id_t l{};
    l.frame = e.frame & 0xFFF;
    l.uid = e.cage & 0xFF;
    l.chip = e.chip & 0xF;
    l.type = e.adapter ? SMA : NSB;
    return l;
}

void loadFabric(DeviceDB& db, const fabricgen::Fabric& f) {
    using fabricgen::Cable;
    using fabricgen::End;
    for (const fabricgen::Board& b : f.boards) {
        db.createDeviceAndLinkEntries(b.frame, b.cage, NSB);
        db.setStatuses(static_cast<int>(b.frame), static_cast<int>(b.cage), INITIALIZED);
    }
    // The cabled adapter chips and their partners (port 1 to port 1).
    std::set<loc_id_t, bool (*)(const loc_id_t&, const loc_id_t&)> adapters(
        [](const loc_id_t& a, const loc_id_t& b) { return a.to_u32() < b.to_u32(); });
    for (const Cable& c : f.adapterCables) {
        // End b of an adapter cable is the adapter.
        loc_id_t a = locOf(c.b);
        adapters.insert(a);
        // Flips the lowest bit to reach the partner, 4 to 5 or 5 to 4; the set keeps a chip once
        // even if both are cabled.
        a.chip = a.chip ^ 1u;
        adapters.insert(a);
    }
    for (loc_id_t a : adapters) db.createSMAEntries(a);
    for (loc_id_t a : adapters) {
        db.setStatus(a, INITIALIZED);
        db.setStatus(a, 0, INITIALIZED);
        db.setStatus(a, 1, INITIALIZED);
    }
    for (const auto* v : {&f.switchCables, &f.onboardCables, &f.adapterCables})
        for (const Cable& c : *v) {
            loc_id_t a = locOf(c.a), b = locOf(c.b);
            db.linkNeighbors(a, c.a.port, b, c.b.port);
        }
    // Has to follow the INITIALIZED settings above, which would overwrite it.
    for (const End& e : f.poweredOff) {
        loc_id_t l = locOf(e);
        db.setStatus(l, e.port, POWERED_OFF);
    }
}

}  // namespace fgtest
