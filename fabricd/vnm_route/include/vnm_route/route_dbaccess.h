// The route side's view of the device database and endpoint map: adapters,
// planes, networks, endpoint ids, pair adapters, neighbours and link states.
// Every call is written to the route log.  Route task thread only.
#pragma once

#include <list>
#include <vector>

#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "qv/locid.h"

struct hardWare {
    int32_t numSW = 0, numSMA = 0, numSWlinks = 0, numSMAlinks = 0;
};

// The only network whose routes are computed.
constexpr int ROUTED_NETWORK = 1;

class DBaccess {
  public:
    DBaccess() = default;

    int getGoodSMAList(int net, std::list<loc_id_t>& SMA);
    int getSMAList(int net, std::list<loc_id_t>& SMA);
    int getSMAloc(unsigned short epID, loc_id_t& loc);
    int numNets();
    int numEndPoints(std::vector<int>& planeId);
    int numPlanes(int net);
    int routeSuccess(loc_id_t loc);
    int getTopology(unsigned planeId);
    void makeDBfromFile(const char* filename);
    void getHWspecs(hardWare* HW);
    int getEP(loc_id_t loc, unsigned short& scn, unsigned short& epId);
    int getPair(loc_id_t loc, unsigned short& pcn, unsigned short& pair_id);
    int getNeighbor(loc_id_t& loc, unsigned loc_port, loc_id_t& next, unsigned& next_port);
    int getSwNum(loc_id_t& loc, unsigned short& sn);
    int getEPmap(std::list<loc_id_t>& locID_list, std::list<ep_map_t>& EP_list);
    int getRtTblValid(int net, std::list<loc_id_t>& SMA);
    int listBadLinks(int net, std::list<lnk_id_t>& badLinks);
    status_t getLinkStatus(loc_id_t loc, unsigned port);
    int getSMAlinkStatus(loc_id_t loc);
    int writeToDeviceDB(int, int, double) { return 0; }

    // The pair adapter's location as computed: the chip's lowest bit
    // inverted, and the plane bit too when the network has two planes.
    loc_id_t computedPair(loc_id_t loc);

  private:
    DeviceDB DevDB;
    EP_map EP;
};
