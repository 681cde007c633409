#include "fabricmap/ep_map.h"

#include <cstdarg>
#include <cstdio>

#include "fabricmap/devicedb.h"
#include "fabricmap/initlog.h"
#include "fabricmap_texts.h"
#include "report.h"

namespace t = fm_text;

// Defined before the library's own handle, which builds the slots.
std::vector<EP_map::_ep_map_t> EP_map::_ep_maps;
std::vector<EP_map::_ep_index_t> EP_map::_ep_map_ind;
bool EP_map::_ep_init = false;
std::recursive_mutex EP_map::ep_mut;
EP_map EPmap_db;

namespace {

constexpr unsigned short NO_ID = 4095;
constexpr unsigned NUM_SLOTS = 4;

// The map's lock, marked as a table hold (ended after the lock).
struct EPmapmut {
    explicit EPmapmut(std::recursive_mutex& m) : g(m) {}
    qv::TableHold held;
    std::lock_guard<std::recursive_mutex> g;
};

bool accepted(unsigned network) { return network >= 1 && network < NUM_SLOTS; }

// An adapter location holding nothing but the adapter type.
bool emptyLoc(loc_id_t l) {
    if (l.type == SMA) l.type = 0;
    return l.to_u32() == 0;
}

void epReport(int line, unsigned level, loc_id_t loc, int log_times, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fabricmap::report({level, t::EP_VERSION, __FILE_NAME__, line}, loc, 0, log_times, fmt, ap);
    va_end(ap);
}

// The reports of a refused mapping go to the log once more after the record.
void refusal(int line, loc_id_t loc, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    epReport(line, 4, loc, 1, "%s", text);
    traceit(text);
}

#define EP_REPORT(level, loc, ...) epReport(__LINE__, (level), (loc), 1, __VA_ARGS__)

}  // namespace

EP_map::EP_map() {
    EPmapmut g(ep_mut);
    if (_ep_init) return;
    _ep_maps.assign(NUM_SLOTS, _ep_map_t{});
    _ep_map_ind.assign(NUM_SLOTS, _ep_index_t{});
    _ep_init = true;
}

void EP_map::addEntries(unsigned int network, unsigned int epid) {
    EPmapmut g(ep_mut);
    if (!accepted(network)) return;
    _ep_map_t& m = _ep_maps[network - 1];
    if (epid >= m.size()) m.resize(size_t(epid) + 1);
}

bool EP_map::isAvailableEPid(loc_id_t adapter, unsigned int epid) {
    EPmapmut g(ep_mut);
    if (!accepted(adapter.network)) return false;
    const _ep_map_t& m = _ep_maps[adapter.network - 1];
    if (epid >= m.size()) return true;
    const ep_info& r = m[epid];
    return (!r.is_valid && !r.in_use) || r.SMAloc.same_device(adapter);
}

void EP_map::getAvailableEpid(unsigned int network, unsigned short preferred,
                              unsigned short& chosen) {
    EPmapmut g(ep_mut);
    chosen = NO_ID;
    if (!accepted(network)) return;
    _ep_map_t& m = _ep_maps[network - 1];
    auto is_free = [&](unsigned id) { return !m[id].is_valid && !m[id].in_use; };
    if (preferred < m.size() && is_free(preferred)) {
        chosen = preferred;
        return;
    }
    // The plane-1 low number of this network, kept without a table lock.
    const unsigned L = DeviceDB::getPlane1LowScn(network);
    if (L == NO_ID) {
        EP_REPORT(4, loc_id_t{}, "%s", t::EP_NO_LOW_SCN);
        return;
    }
    // The half of the preferred id; its last id is never chosen.
    const unsigned start = preferred < L ? 0 : L;
    const unsigned end = preferred < L ? (L > 0 ? L - 1 : 0) : 2 * L - 1;
    for (unsigned id = start; id < end && id < m.size(); ++id)
        if (is_free(id)) {
            chosen = static_cast<unsigned short>(id);
            return;
        }
    if (m.size() < end) {
        unsigned id = start > m.size() ? start : static_cast<unsigned>(m.size());
        addEntries(network, id);
        chosen = static_cast<unsigned short>(id);
        return;
    }
    for (unsigned id = start; id < end && id < m.size(); ++id)
        if (!m[id].in_use) {
            chosen = static_cast<unsigned short>(id);
            return;
        }
    EP_REPORT(4, loc_id_t{}, "%s", t::EP_NONE_FREE);
}

unsigned short EP_map::epidFor(loc_id_t adapter, unsigned short preferred) {
    EPmapmut g(ep_mut);
    if (const unsigned short held = getEPid(adapter); held != NO_ID) return held;
    if (isAvailableEPid(adapter, preferred)) return preferred;
    unsigned short chosen = NO_ID;
    getAvailableEpid(adapter.network, preferred, chosen);
    return chosen;
}

int EP_map::addToMap(loc_id_t adapter, unsigned short epid, unsigned short scn) {
    EPmapmut g(ep_mut);
    const unsigned nw = adapter.network;
    if (!accepted(nw)) return -2;
    _ep_map_t& m = _ep_maps[nw - 1];
    if (epid < m.size() && m[epid].is_valid && !m[epid].SMAloc.same_device(adapter)) {
        const loc_id_t& h = m[epid].SMAloc;
        refusal(__LINE__, adapter, t::EP_ADD_HELD, int(adapter.frame), int(adapter.uid),
                int(adapter.chip), int(epid), int(h.frame), int(h.uid), int(h.chip));
        return -3;
    }
    unsigned short held = getEPid(adapter);
    if (held != NO_ID && held != epid) {
        refusal(__LINE__, adapter, t::EP_ADD_OTHER_ID, int(adapter.frame), int(adapter.uid),
                int(adapter.chip), int(held), int(epid));
        return -4;
    }
    // A number seen on another adapter's row: that adapter was recabled, so
    // its row gives the number up and one adapter owns it.
    unsigned other = findScn(nw, scn);
    if (other < m.size() && other != epid && !m[other].SMAloc.same_device(adapter)) {
        const loc_id_t& o = m[other].SMAloc;
        refusal(__LINE__, adapter, t::EP_ADD_RECABLE, int(scn), int(o.frame), int(o.uid),
                int(o.chip));
        m[other].current_scn = NO_ID;
        m[other].is_valid = false;
    }
    addEntries(nw, epid);
    setSMALoc(epid, adapter);
    setInUse(nw, epid, true);
    setValid(nw, epid, true);
    setCurrentSCN(nw, epid, scn);
    return 0;
}

void EP_map::addInfoEntries(loc_id_t adapter, unsigned short epid) {
    EPmapmut g(ep_mut);
    const unsigned nw = adapter.network;
    if (!accepted(nw)) return;
    _ep_map_t& m = _ep_maps[nw - 1];
    if (epid < m.size() && m[epid].is_valid && !m[epid].SMAloc.same_device(adapter)) {
        const loc_id_t& h = m[epid].SMAloc;
        refusal(__LINE__, adapter, t::EP_INFO_HELD, int(adapter.frame), int(adapter.uid),
                int(adapter.chip), int(epid), int(h.frame), int(h.uid), int(h.chip));
        return;
    }
    unsigned short held = getEPid(adapter);
    if (held != NO_ID && held != epid) {
        refusal(__LINE__, adapter, t::EP_INFO_OTHER_ID, int(adapter.frame), int(adapter.uid),
                int(adapter.chip), int(held), int(epid));
        return;
    }
    addEntries(nw, epid);
    setSMALoc(epid, adapter);
    setInUse(nw, epid, true);
}

unsigned int EP_map::findScn(unsigned int network, unsigned short scn) {
    EPmapmut g(ep_mut);
    if (!accepted(network)) return 0;  // no table: not found in a table of size 0
    const _ep_map_t& m = _ep_maps[network - 1];
    for (unsigned id = 0; id < m.size(); ++id)
        if (m[id].current_scn == scn) return id;
    return static_cast<unsigned>(m.size());
}

void EP_map::invalidateScn(unsigned int network, unsigned short scn) {
    EPmapmut g(ep_mut);
    if (!accepted(network)) return;
    _ep_map_t& m = _ep_maps[network - 1];
    unsigned id = findScn(network, scn);
    if (id >= m.size()) return;
    setCurrentSCN(network, id, NO_ID);
    setValid(network, id, false);
}

int EP_map::getEPinfo(loc_id_t adapter, unsigned short& scn, unsigned short& epid) {
    EPmapmut g(ep_mut);
    const unsigned nw = adapter.network;
    if (!accepted(nw)) return -1;
    const _ep_map_t& m = _ep_maps[nw - 1];
    auto not_valid = [&] {
        EP_REPORT(4, adapter, t::EP_NOT_VALID, int(nw), int(adapter.plane), int(adapter.frame),
                  int(adapter.uid), int(adapter.chip));
    };
    for (unsigned id = 0; id < m.size(); ++id) {
        const ep_info& r = m[id];
        if (r.SMAloc.plane != adapter.plane || !r.SMAloc.same_device(adapter)) continue;
        if (r.is_valid) {
            epid = static_cast<unsigned short>(id);
            scn = r.current_scn;
            return 0;
        }
        not_valid();
        if (r.in_use) {
            epid = static_cast<unsigned short>(id);
            scn = r.current_scn;
            return 1;
        }
    }
    const _ep_index_t& ind = _ep_map_ind[nw - 1];
    auto it = ind.find(adapter);
    if (it == ind.end()) {
        EP_REPORT(4, adapter, t::EP_NOT_FOUND, int(nw), int(adapter.plane), int(adapter.frame),
                  int(adapter.uid), int(adapter.chip));
        return -1;
    }
    epid = static_cast<unsigned short>(it->second);
    if (it->second < m.size() && m[it->second].is_valid) {
        scn = m[it->second].current_scn;
        return 0;
    }
    not_valid();
    return -1;
}

void EP_map::setValid(unsigned int network, unsigned int epid, bool v) {
    EPmapmut g(ep_mut);
    if (accepted(network) && epid < _ep_maps[network - 1].size())
        _ep_maps[network - 1][epid].is_valid = v;
}

void EP_map::setInUse(unsigned int network, unsigned int epid, bool v) {
    EPmapmut g(ep_mut);
    if (accepted(network) && epid < _ep_maps[network - 1].size())
        _ep_maps[network - 1][epid].in_use = v;
}

void EP_map::setSMALoc(unsigned int epid, loc_id_t adapter) {
    EPmapmut g(ep_mut);
    const unsigned nw = adapter.network;
    if (!accepted(nw) || epid >= _ep_maps[nw - 1].size()) return;
    _ep_maps[nw - 1][epid].SMAloc = adapter;
    if (!emptyLoc(adapter)) _ep_map_ind[nw - 1][adapter] = epid;
}

unsigned short EP_map::getEPid(loc_id_t adapter) {
    EPmapmut g(ep_mut);
    const unsigned nw = adapter.network;
    if (!accepted(nw)) {
        EP_REPORT(1, adapter, t::EP_BAD_NETWORK, int(nw));
        return NO_ID;
    }
    if (emptyLoc(adapter)) return NO_ID;
    const _ep_index_t& ind = _ep_map_ind[nw - 1];
    auto it = ind.find(adapter);
    return it == ind.end() ? NO_ID : static_cast<unsigned short>(it->second);
}

void EP_map::setCurrentSCN(unsigned int network, unsigned int epid, unsigned short scn) {
    EPmapmut g(ep_mut);
    if (!accepted(network) || epid >= _ep_maps[network - 1].size()) return;
    _ep_maps[network - 1][epid].current_scn = scn;
    setValid(network, epid, true);
}

void EP_map::getEPmapping(std::list<loc_id_t>& locs, std::list<ep_map_t>& out) {
    EPmapmut g(ep_mut);
    while (!locs.empty()) {
        ep_map_t rec;
        rec.SMAloc = locs.front();
        locs.pop_front();
        unsigned short scn = NO_ID, id = NO_ID;
        if (getEPinfo(rec.SMAloc, scn, id) == 0) {
            rec.ep_id = id;
            rec.cur_scn = scn;
        }
        out.push_back(rec);
    }
}

void EP_map::PrintEPmap() {
    EPmapmut g(ep_mut);
    for (unsigned i = 0; i < NUM_SLOTS; ++i) {
        const _ep_map_t& m = _ep_maps[i];
        EP_REPORT(1, loc_id_t{}, t::EP_PRINT_HEAD, int(i + 1), int(m.size()));
        EP_REPORT(1, loc_id_t{}, "%s", t::EP_PRINT_LOC);
        EP_REPORT(1, loc_id_t{}, "%s", t::EP_PRINT_COLS);
        for (unsigned id = 0; id < m.size(); ++id) {
            const ep_info& r = m[id];
            EP_REPORT(1, loc_id_t{}, t::EP_PRINT_ROW, int(id), int(r.in_use), int(r.SMAloc.network),
                      int(r.SMAloc.plane), int(r.SMAloc.frame), int(r.SMAloc.uid),
                      int(r.SMAloc.chip), int(r.current_scn), int(r.is_valid));
        }
    }
}
