// The endpoint-id map: per network (1 to 3), which endpoint ids exist, which
// adapter holds each and the switch-chip number currently seen for it.  Every
// EP_map object is a handle onto one set of tables per process.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "qv/locid.h"

// One row of a network's table; its index is the endpoint id.
struct ep_info {
    bool is_valid = false;  // the switch-chip number is current
    bool in_use = false;    // the id is assigned to an adapter
    loc_id_t SMAloc{};
    uint16_t current_scn = 4095;
};

// What readers are handed.
struct ep_map_t {
    loc_id_t SMAloc{};
    uint16_t ep_id = 4095;
    uint16_t cur_scn = 4095;
};

// Orders location ids by their whole word.
struct loclt {
    bool operator()(const loc_id_t& a, const loc_id_t& b) const { return a.to_u32() < b.to_u32(); }
};

class EP_map {
  public:
    using _ep_map_t = std::vector<ep_info>;
    using _ep_index_t = std::map<loc_id_t, unsigned int, loclt>;

    EP_map();

    void addEntries(unsigned int network, unsigned int epid);
    bool isAvailableEPid(loc_id_t adapter, unsigned int epid);
    void getAvailableEpid(unsigned int network, unsigned short preferred, unsigned short& chosen);
    // The id to map the adapter with: the one the map holds for it (addToMap
    // takes no other), else `preferred` when available, else a free one
    // (4095: none).
    unsigned short epidFor(loc_id_t adapter, unsigned short preferred);
    // 0 mapped; -2 network refused; -3 id held by another adapter; -4 the
    // adapter already holds another id.
    int addToMap(loc_id_t adapter, unsigned short epid, unsigned short scn);
    void addInfoEntries(loc_id_t adapter, unsigned short epid);
    void invalidateScn(unsigned int network, unsigned short scn);
    // The lowest id whose row holds the number, else the table's size (0
    // for a refused network).
    unsigned int findScn(unsigned int network, unsigned short scn);
    // 0 valid; 1 in use but not valid; -1 not found.
    int getEPinfo(loc_id_t adapter, unsigned short& scn, unsigned short& epid);
    void setValid(unsigned int network, unsigned int epid, bool v);
    void setInUse(unsigned int network, unsigned int epid, bool v);
    void setSMALoc(unsigned int epid, loc_id_t adapter);
    unsigned short getEPid(loc_id_t adapter);
    void setCurrentSCN(unsigned int network, unsigned int epid, unsigned short scn);
    void getEPmapping(std::list<loc_id_t>& locs, std::list<ep_map_t>& out);
    void PrintEPmap();

  private:
    static std::vector<_ep_map_t> _ep_maps;
    static std::vector<_ep_index_t> _ep_map_ind;
    static bool _ep_init;
    static std::recursive_mutex ep_mut;
};

// The library's own endpoint-map handle, built while the library loads.
extern EP_map EPmap_db;
