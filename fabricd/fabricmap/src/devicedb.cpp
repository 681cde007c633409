#include <cstdio>
#include <mutex>

#include "db_internal.h"

using namespace fabricmap;
namespace t = fm_text;

// The tables exist from the library's load on: 500 empty buckets each.
std::recursive_mutex DeviceDB::dev_mut;
std::recursive_mutex DeviceDB::lnk_mut;
std::recursive_mutex DeviceDB::net_mut;
std::atomic<bool> DeviceDB::db_ready{false};
std::atomic<uint16_t> DeviceDB::p1_low_scn{DeviceDB::NO_SCN};
std::atomic<uint16_t> DeviceDB::p1_low_scns[8] = {NO_SCN, NO_SCN, NO_SCN, NO_SCN,
                                                  NO_SCN, NO_SCN, NO_SCN, NO_SCN};
std::list<NetworkTblEntry> DeviceDB::network_list;
std::vector<std::list<DeviceTblEntry>> DeviceDB::devices(DeviceDB::NUM_BUCKETS);
std::vector<std::list<LinkTblEntry>> DeviceDB::links(DeviceDB::NUM_BUCKETS);

DeviceDB::DeviceDB() { fabricmap::hostname(); }

unsigned short DeviceDB::getPlane1LowScn(unsigned int network) {
    return network < 8 ? p1_low_scns[network].load() : NO_SCN;
}

void DeviceDB::report(int line, loc_id_t loc, unsigned int port, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fabricmap::report({1, t::DB_VERSION, __FILE_NAME__, line}, loc, port, 1, fmt, ap);
    va_end(ap);
}

// ---------------------------------------------------------------- hashing

int DeviceDB::hashf(loc_id_t loc) {
    static constexpr unsigned P[] = {3, 7, 11, 13, 17, 23, 29, 31, 37, 41, 43};
    unsigned f = loc.frame, u = loc.uid, c = loc.chip;
    return static_cast<int>(((f + u + c + u * c + P[c] + P[c + 1]) % 500 + P[c] * c * c) % 500);
}

int DeviceDB::hashf(loc_id_t loc, unsigned int port) {
    static constexpr unsigned Q[] = {3, 7, 11, 13, 17, 23, 29, 31};
    unsigned f = loc.frame, u = loc.uid, c = loc.chip, p = port;
    return static_cast<int>(((p + c) * c + p * p + ((f + u + c + u * c + Q[p] + Q[c]) % 500)) %
                            500);
}

DeviceTblEntry* DeviceDB::locateDevEntry(const loc_id_t& loc) {
    if (loc.chip > MAX_CHIP) return nullptr;
    for (DeviceTblEntry& e : devices[static_cast<size_t>(hashf(loc))])
        if (e.loc_id.same_device(loc)) return &e;
    return nullptr;
}

LinkTblEntry* DeviceDB::locateLnkEntry(const loc_id_t& loc, unsigned int port) {
    if (loc.chip > MAX_CHIP || port > MAX_PORT) return nullptr;
    for (LinkTblEntry& e : links[static_cast<size_t>(hashf(loc, port))])
        if (e.lnk_id.loc_id.same_device(loc) && e.lnk_id.port == port) return &e;
    return nullptr;
}

// ---------------------------------------------------------------- existence

bool DeviceDB::DeviceExists(unsigned int frame, unsigned int cage) {
    DBdevmut g;
    loc_id_t loc;
    if (!boardLoc(frame, cage, NSB, loc)) return false;
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        loc.chip = c;
        if (locateDevEntry(loc) != nullptr) return true;
    }
    return false;
}

int DeviceDB::DeviceExists(loc_id_t& loc) {
    DBdevmut g;
    if (loc.type != SMA) return locateDevEntry(loc) != nullptr ? DB_OK : DB_MISSING;
    loc_id_t any = loc;
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        any.chip = c;
        if (locateDevEntry(any) != nullptr) return DB_OK;
    }
    return DB_MISSING;
}

int DeviceDB::DeviceChipExists(loc_id_t& loc) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) return DB_MISSING;
    loc.type = e->loc_id.type;
    return DB_OK;
}

int DeviceDB::DeviceLinkExists(loc_id_t& loc, unsigned int port) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) return DB_MISSING;
    loc.type = e->lnk_id.loc_id.type;
    return DB_OK;
}

int DeviceDB::getDeviceEntry(loc_id_t& loc, DeviceTblEntry& out) {
    DBdevmut g;
    DeviceTblEntry* e = locateDevEntry(loc);
    if (e == nullptr) {
        DB_REPORT(loc, 0, "%s", t::GET_DEV_ENTRY_MISSING);
        return DB_MISSING;
    }
    out = *e;
    return DB_OK;
}

int DeviceDB::getLinkEntry(loc_id_t& loc, unsigned int port, LinkTblEntry& out) {
    DBlnkmut g;
    LinkTblEntry* e = locateLnkEntry(loc, port);
    if (e == nullptr) {
        DB_REPORT(loc, port, "%s", t::GET_LNK_ENTRY_MISSING);
        return DB_MISSING;
    }
    out = *e;
    return DB_OK;
}

// ---------------------------------------------------------------- creation

int DeviceDB::createDeviceEntry(loc_id_t& loc) {
    DBdevmut g;
    if (loc.chip > MAX_CHIP) {
        DB_REPORT(loc, 0, "%s", t::CREATE_DEV_FAILED_RANGE);
        return DB_MISSING;
    }
    if (locateDevEntry(loc) != nullptr) {
        DB_REPORT(loc, 0, "%s", t::CREATE_DEV_EXISTS);
        return DB_EXISTS;
    }
    devices[static_cast<size_t>(hashf(loc))].emplace_back(loc);
    return DB_OK;
}

int DeviceDB::createLinkEntry(loc_id_t& loc, unsigned int port) {
    DBlnkmut g;
    if (loc.chip > MAX_CHIP || port > MAX_PORT) {
        DB_REPORT(loc, port, "%s", t::CREATE_LNK_FAILED_RANGE);
        return DB_MISSING;
    }
    if (locateLnkEntry(loc, port) != nullptr) {
        DB_REPORT(loc, port, "%s", t::CREATE_LNK_EXISTS);
        return DB_EXISTS;
    }
    links[static_cast<size_t>(hashf(loc, port))].emplace_back(loc, port);
    return DB_OK;
}

int DeviceDB::createLinkEntry(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int nport) {
    DBlnkmut g;
    if (loc.chip > MAX_CHIP || port > MAX_PORT || nbr.chip > MAX_CHIP || nport > MAX_PORT) {
        DB_REPORT(loc, port, "%s", t::CREATE_LNK_FAILED_RANGE);
        return DB_MISSING;
    }
    int rc = DB_OK;
    if (locateLnkEntry(loc, port) == nullptr) {
        LinkTblEntry e(loc, port);
        e.neighbor_id = {nbr, nport};
        links[static_cast<size_t>(hashf(loc, port))].push_back(e);
    } else {
        DB_REPORT(loc, port, "%s", t::CREATE_LNK_EXISTS);
        rc = DB_FIRST_END_EXISTS;
    }
    if (locateLnkEntry(nbr, nport) == nullptr) {
        LinkTblEntry e(nbr, nport);
        e.neighbor_id = {loc, port};
        links[static_cast<size_t>(hashf(nbr, nport))].push_back(e);
    } else {
        DB_REPORT(nbr, nport, "%s", t::CREATE_LNK_EXISTS);
        if (rc == DB_OK) rc = DB_SECOND_END_EXISTS;
    }
    return rc;
}

int DeviceDB::createSMAEntries(loc_id_t loc) {
    DBlnkmut gl;
    DBdevmut gd;
    if (loc.chip > MAX_CHIP) {
        DB_REPORT(loc, 0, "%s", t::CREATE_DEV_FAILED_RANGE);
        return DB_MISSING;
    }
    if (locateDevEntry(loc) == nullptr)
        devices[static_cast<size_t>(hashf(loc))].emplace_back(loc);
    else
        DB_REPORT(loc, 0, "%s", t::SMA_DEV_EXISTS);
    int rc = DB_OK;
    for (unsigned port = 0; port < 2; ++port) {
        if (locateLnkEntry(loc, port) == nullptr) {
            links[static_cast<size_t>(hashf(loc, port))].emplace_back(loc, port);
            rc = DB_OK;
        } else {
            DB_REPORT(loc, port, "%s", t::SMA_LNK_EXISTS);
            rc = DB_EXISTS;
        }
    }
    // Port 1 of each adapter chip is cabled to port 1 of its partner chip.
    loc_id_t partner = loc;
    partner.chip = loc.chip ^ 1u;
    unsigned one = 1;
    linkNeighbors(loc, 1, partner, 1);
    setExpNeighbor(loc, 1, partner, one);
    setExpNeighbor(partner, 1, loc, one);
    return rc;
}

int DeviceDB::createDeviceAndLinkEntries(unsigned int frame, unsigned int cage, unsigned int type) {
    loc_id_t loc;
    if (!boardLoc(frame, cage, type, loc)) {
        DB_REPORT(loc_id_t{}, 0, t::CREATE_DEV_FAILED, DB_MISSING);
        return DB_MISSING;
    }
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        loc.chip = c;
        int rc = createDeviceEntry(loc);
        if (rc != DB_OK) {
            DB_REPORT(loc, 0, t::CREATE_DEV_FAILED, rc);
            return rc;
        }
        for (unsigned port = 0; port < portsOf(loc); ++port) {
            rc = createLinkEntry(loc, port);
            if (rc != DB_OK) {
                DB_REPORT(loc, port, t::CREATE_LNK_FAILED, rc);
                return rc;
            }
        }
    }
    return DB_OK;
}

int DeviceDB::reinitDeviceAndLinkEntries(unsigned int frame, unsigned int cage, dev_type_t type) {
    DBlnkmut gl;
    DBdevmut gd;
    loc_id_t loc;
    if (!boardLoc(frame, cage, type, loc)) {
        DB_REPORT(loc_id_t{}, 0, "%s", t::REINIT_DEV_MISSING);
        return DB_MISSING;
    }
    for (unsigned c = 0; c <= MAX_CHIP; ++c) {
        loc.chip = c;
        DeviceTblEntry* d = locateDevEntry(loc);
        if (d == nullptr) {
            DB_REPORT(loc, 0, "%s", t::REINIT_DEV_MISSING);
            return DB_MISSING;
        }
        // The daemon re-initialises switch boards only: reporting all on.
        *d = DeviceTblEntry(loc);
        d->chip_reporting_mask = 0xFFFFFFFFu;
        for (unsigned port = 0; port < portsOf(loc); ++port) {
            LinkTblEntry* l = locateLnkEntry(loc, port);
            if (l == nullptr) {
                DB_REPORT(loc, port, "%s", t::REINIT_LNK_MISSING);
                return DB_MISSING;
            }
            *l = LinkTblEntry(loc, port);
        }
    }
    return DB_OK;
}

int DeviceDB::deleteRecords(loc_id_t& loc) {
    DBdevmut g;
    if (loc.chip <= MAX_CHIP) {
        auto& bucket = devices[static_cast<size_t>(hashf(loc))];
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (it->loc_id.to_u32() == loc.to_u32()) {
                bucket.erase(it);
                return DB_OK;
            }
        }
    }
    DB_REPORT(loc, 0, "%s", t::DELETE_DEV_MISSING);
    return DB_MISSING;
}

int DeviceDB::deleteRecords(loc_id_t& loc, unsigned int port) {
    DBlnkmut g;
    if (loc.chip <= MAX_CHIP && port <= MAX_PORT) {
        auto& bucket = links[static_cast<size_t>(hashf(loc, port))];
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (it->lnk_id.loc_id.to_u32() == loc.to_u32() && it->lnk_id.port == port) {
                bucket.erase(it);
                return DB_OK;
            }
        }
    }
    DB_REPORT(loc, port, "%s", t::DELETE_LNK_MISSING);
    return DB_MISSING;
}
