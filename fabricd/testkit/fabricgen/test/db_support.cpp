#include "db_support.h"

#include <list>
#include <set>

namespace fgtest {

void clearTables(DeviceDB& db) {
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
}

}  // namespace fgtest
