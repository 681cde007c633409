// The route generator's small records: the route state of an adapter, one
// bad link, and one download unit of changed routes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qv/locid.h"

class RouteStatus {
  public:
    RouteStatus(int _src_id, int entries) : src_id(_src_id), status(size_t(entries), 0xFFFF) {}
    int32_t src_id;
    std::vector<uint16_t> status;
};

// One bad link; a list per plane.
class BadLinks {
  public:
    int32_t network = 0;
    uint32_t plane = 0;
    uint16_t board = 0xFFFF;  // switch board number from 1; 0xFFFF an adapter's link
    uint32_t level = 0;
    uint32_t chip = 0, port = 0;
    dev_type_t type = NSB;
    std::unique_ptr<BadLinks> next;

    // Sets the level of every link of the list from its device, chip and
    // port, writing the list to the route log.
    void setBadLinkLevel();
};

// Fills a new node and ends the list there.
void addBadLink(BadLinks* bad_link, int net, unsigned pl, unsigned short swnum, unsigned lc,
                unsigned lp, unsigned typ);

// The changed routes of one adapter toward one destination, in route-table
// order: route 3, route 0, route 1, route 2.
struct deltaRoutes {
    loc_id_t deltaLoc{};
    int32_t index = 0;
    std::vector<uint64_t> routes;
};
