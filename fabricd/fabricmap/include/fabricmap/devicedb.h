// The switch manager's device database: one process-wide set of device,
// link and network tables, shared by every DeviceDB handle and guarded by
// three recursive locks (link before device; the network lock alone or
// inside the link lock).  Every miss is reported to the initialisation log
// and as one trace record (entity "DeviceDB", application "VNM_Init").
//
// Locations name chips 0 to 7 and ports 0 to 7 (0 and 1 on adapters); any
// other chip or port is a miss like an absent entry and is never hashed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <vector>

#include "fabricmap/device_entry.h"
#include "fabricmap/link_entry.h"
#include "fabricmap/network_entry.h"
#include "fabricmap/topo_file.h"
#include "qv/locid.h"
#include "qv/table_hold.h"
#include "vnm/msgpkt.h"

enum db_table_t { DEVICE_TABLE = 1, LINK_TABLE = 2, NETWORK_TABLE = 3 };

// One switch board's link counts.
struct sw_sum {
    loc_id_t loc{};
    uint32_t s2sok = 0, onboardok = 0, smaok = 0;
    uint32_t s2serr = 0, onboarderr = 0, smaerr = 0;
    uint32_t miswires = 0;
    sw_sum() = default;
    explicit sw_sum(loc_id_t l) : loc(l) {}
};

class DeviceDB {
  public:
    // Return codes.
    static constexpr int DB_OK = 0;
    static constexpr int DB_EXISTS = 3;
    static constexpr int DB_MISSING = 4;
    static constexpr int DB_NOT_SMA = 12;
    static constexpr int DB_FIRST_END_EXISTS = 13;
    static constexpr int DB_SECOND_END_EXISTS = 14;
    static constexpr int DB_NO_NETWORK = 19;
    static constexpr int DB_ROUTES_VALID = 20;

    static constexpr int NUM_BUCKETS = 500;
    static constexpr unsigned short NO_SCN = 4095;

    DeviceDB();

    // ---------------------------------------------------------------- tables
    bool DeviceExists(unsigned int frame, unsigned int cage);
    int DeviceExists(loc_id_t& loc);
    int DeviceChipExists(loc_id_t& loc);
    int DeviceLinkExists(loc_id_t& loc, unsigned int port);
    int createDeviceEntry(loc_id_t& loc);
    int createLinkEntry(loc_id_t& loc, unsigned int port);
    int createLinkEntry(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int nport);
    int createSMAEntries(loc_id_t loc);
    int createDeviceAndLinkEntries(unsigned int frame, unsigned int cage, unsigned int type);
    int reinitDeviceAndLinkEntries(unsigned int frame, unsigned int cage, dev_type_t type);
    int deleteRecords(loc_id_t& loc);
    int deleteRecords(loc_id_t& loc, unsigned int port);
    int getDeviceEntry(loc_id_t& loc, DeviceTblEntry& out);
    int getLinkEntry(loc_id_t& loc, unsigned int port, LinkTblEntry& out);

    static bool DBready() { return db_ready.load(); }
    static void setDBready(bool r = true) { db_ready.store(r); }
    // Lowest switch-chip number of plane 1 of network 1; 4095 not known.
    static unsigned short getPlane1LowScn() { return p1_low_scn.load(); }
    // The same for any network: 16 times its plane-0 count of NSB boards,
    // as the last setAllScns found it; 4095 not known.  Takes no lock.
    static unsigned short getPlane1LowScn(unsigned int network);

    int numSW() const { return num_sw; }
    int numSMA() const { return num_sma; }
    int numSWLinks() const { return num_sw_links; }
    int numSMALinks() const { return num_sma_links; }

    // ---------------------------------------------------------------- attributes
    int getNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int& nport);
    int setNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int nport);
    int setExpNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int& nport);
    int getExpNeighbor(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int& nport);
    int linkNeighbors(lnk_id_t& a, lnk_id_t& b);
    int linkNeighbors(loc_id_t& loc, unsigned int port, loc_id_t& nbr, unsigned int nport);
    int setEndpointID(loc_id_t& loc, unsigned short epid);
    int setSwitchNum(loc_id_t& loc, unsigned short num);
    int setSwitchNum(loc_id_t& loc, unsigned int port, unsigned short num);
    int setSwitchNum(unsigned int frame, unsigned int cage, unsigned short num);
    int setSwitchNum2(loc_id_t& loc, unsigned short num);
    int getSwitchNum(loc_id_t& loc, unsigned short& num);
    int setTypeSwitch(unsigned int frame, unsigned short cage, unsigned char type,
                      unsigned short num);
    unsigned char getRiserType(loc_id_t& loc, unsigned int port);
    int setRiserType(loc_id_t& loc, unsigned int port, unsigned char type);
    int setRiserType(unsigned int frame, unsigned int cage, unsigned int chip, unsigned char type);
    int countRisers(loc_id_t loc);
    static bool riserInstalled(unsigned char t) { return t == 1 || t == 2 || t == 4; }
    int setPlaneID(loc_id_t& loc, unsigned int plane);
    int setPlaneID(loc_id_t& loc, unsigned int port, unsigned int plane);
    // The plane id of a link; 0 when the entry is missing.
    unsigned int getPlaneID(loc_id_t& loc, unsigned int port);

    // ---------------------------------------------------------------- statuses
    int setStatus(loc_id_t& loc, status_t s);
    int setStatus(loc_id_t& loc, unsigned int port, status_t s);
    int setStatus(loc_id_t& loc, unsigned int port, status_t s, LinkTblEntry& entry,
                  LinkTblEntry& nbr);
    int setStatuses(loc_id_t& loc, status_t s);
    int setStatuses(int frame, int cage, status_t s);
    status_t getStatus(loc_id_t& loc);
    status_t getStatus(loc_id_t& loc, unsigned int port);
    int updateLinkStatuses(loc_id_t& loc, status_t from, status_t to);
    int setSwitchDiagState(loc_id_t& loc, unsigned short state);
    int updateChipReporting(loc_id_t& loc, unsigned int mask);
    int updateLinkReporting(loc_id_t& loc, frs_register_t& reg);
    // The caller holds the link lock.
    int getPortMasks(loc_id_t loc, unsigned int* masks);
    int setPortMasks(loc_id_t loc, unsigned int* masks);

    // ---------------------------------------------------------------- networks
    int setNetworkPlane(loc_id_t& loc, unsigned int network, unsigned int plane);
    int setNetworkPlane(loc_id_t& loc, unsigned int port, unsigned int network, unsigned int plane);
    int setNetworkPlane(int num_planes, int plane1, int plane2, int network, int num_plane_eps);
    int SynchNetwork(unsigned int plane_id, unsigned int network, unsigned int plane);
    int getNetworkPlane(loc_id_t& loc);
    int createNetworkEntry(NetworkTblEntry& row);
    int clearNetworkTable();
    int numNetworks();
    int listNetworkIds(std::list<int>& out);
    int ListNetworkTblEntry(std::list<NetworkTblEntry>& out);
    int getLogicalEpCounts(std::vector<int>& out);
    int numPlanes(int network, std::vector<int>& out);
    void countPlanes(int network, std::list<unsigned int>& planes, std::list<unsigned int>& eps);
    int assignPlanes(int network, std::list<unsigned int>& planes);
    void getMaxTopo(unsigned int& out);
    int GetPhysicalTopo(int network, int plane, topo_t& out);
    int GetLogicalTopo(int network, int plane, topo_t& out);
    int getNetworkEntry(int network, int plane, NetworkTblEntry& out);
    int setNetworkPlane(int network, int plane, int new_network, int new_plane);
    int printNetworkTbl();
    void buildEPmap(unsigned int network);

    // ---------------------------------------------------------------- listings
    int setRouteTableValid(loc_id_t& loc, unsigned int value);
    int getRouteTableValid(loc_id_t& loc);
    int getRouteTableValid(std::list<loc_id_t>& out);
    int getRouteTableValid(int network, std::list<loc_id_t>& out);
    int ListActiveEndpoints(int network);
    int ListSMAs(int network, std::list<loc_id_t>& out);
    int ListGoodSMAs(int network, std::list<loc_id_t>& out);
    int ListBadSMAs(int network, std::list<loc_id_t>& out);
    int ListSMAsNeedRoutes(unsigned int network, std::list<loc_id_t>& out);
    int ListGoodLinks(int network, std::list<lnk_id_t>& out);
    int ListGoodLinks(int network, int plane, std::list<lnk_id_t>& out);
    int ListBadLinks(int network, std::list<lnk_id_t>& out);
    int ListBadLinks(int network, int plane, std::list<lnk_id_t>& out);
    int getCECsma(loc_id_t loc, std::list<lnk_id_t>& out);
    int ListDeviceTblEntry(int network, std::list<DeviceTblEntry>& out);
    int ListDeviceTblEntry(std::list<DeviceTblEntry>& out);
    int ListLinkTblEntry(int network, std::list<LinkTblEntry>& out);
    int ListLinkTblEntry(unsigned short switch_num, std::list<LinkTblEntry>& out);
    int ListLinkTblEntry(std::list<LinkTblEntry>& out);
    int ListEndpoints(std::list<loc_id_t>& locs, std::list<unsigned short>& eps);
    void getSMAchips(loc_id_t cec, std::vector<unsigned int>& chips);
    bool allSMASwitchLinksUp(loc_id_t adapter);
    void ListLocationIDs(unsigned int type, std::list<loc_id_t>& out);

    // ---------------------------------------------------------------- topology files
    // The next line of an older- or newer-format file; the file is closed
    // at its end.  A value that does not fit its field refuses the line.
    connx_type_t getLine(FILE* fp, unsigned* chip1, unsigned* port1, unsigned* frame1,
                         unsigned* cage1, unsigned* switch1, unsigned* chip2, unsigned* port2,
                         unsigned* frame2, unsigned* cage2, unsigned* switch2);
    connx_type_t getLine2(FILE* fp, unsigned* chip1, unsigned* port1, unsigned* frame1,
                          unsigned* cage1, unsigned* chip2, unsigned* port2, unsigned* frame2,
                          unsigned* cage2, uint64_t* physid, uint64_t* tod_value,
                          uint64_t* tod_backup_enable, uint64_t* tod_mas_or_slave,
                          uint64_t* tod_master_id, uint64_t* tod_gen_reg);
    int build_from_file(const char* name);
    int build_from_file2(const char* name);
    int buildSMAs_from_file(const char* name, std::list<loc_id_t>& adapters);
    int getSMA(unsigned int plane, loc_id_t& out);
    int build_network_table();

    // ---------------------------------------------------------------- dumps
    // 0 written; -1 when the file cannot be opened.
    int writeTopology();
    int dumpTable(db_table_t table, const char* name);
    int showTable(db_table_t table);
    void scanTable(db_table_t table);
    void analyzeHash(db_table_t table);
    void setAllStatus(status_t s);
    void SwitchSummary(std::vector<sw_sum>& rows, std::vector<loc_id_t>& bad,
                       unsigned int& miswires);

    // ---------------------------------------------------------------- switch-chip numbers
    int setAllScns();
    int setScn(loc_id_t loc, unsigned int port, unsigned short scn);
    unsigned short getScn(loc_id_t loc, unsigned int port);
    unsigned short getScn(loc_id_t adapter);
    int buildDCAscratchpad(loc_id_t board, DCAscratch& s);
    int setScratchData(loc_id_t loc, SMAstate_t st);
    int getScratchData(loc_id_t loc, SMAstate_t& st);
    int setEPid(loc_id_t loc, unsigned short epid);
    int getEPid(loc_id_t loc, unsigned short& epid);
    int getSMAloc(unsigned short epid, loc_id_t& out);
    static int getRiserId(int chip, int port);

    // Scoped guards of the three table locks.  The hold ends after the
    // lock: the trace records of the misses reported under a lock go out
    // after it (the log lines at once).
    struct DBdevmut {
        qv::TableHold held;
        std::lock_guard<std::recursive_mutex> g{dev_mut};
    };
    struct DBlnkmut {
        qv::TableHold held;
        std::lock_guard<std::recursive_mutex> g{lnk_mut};
    };
    struct DBnetmut {
        qv::TableHold held;
        std::lock_guard<std::recursive_mutex> g{net_mut};
    };

    // The tables; read them only under their locks.
    static std::list<NetworkTblEntry> network_list;
    static std::vector<std::list<DeviceTblEntry>> devices;
    static std::vector<std::list<LinkTblEntry>> links;
    static std::atomic<bool> db_ready;
    // Network 1's plane-1 low switch-chip number, read by other tasks
    // without a lock.
    static std::atomic<uint16_t> p1_low_scn;
    static std::recursive_mutex dev_mut, lnk_mut, net_mut;

  private:
    friend struct DeviceDBProbe;  // the tests' view of the hashing

    static int hashf(loc_id_t loc);
    static int hashf(loc_id_t loc, unsigned int port);
    // The entry, or null when it is absent or the chip or port is out of
    // range; the caller holds the table's lock.
    DeviceTblEntry* locateDevEntry(const loc_id_t& loc);
    LinkTblEntry* locateLnkEntry(const loc_id_t& loc, unsigned int port);

    // The standard trace report of a miss, formatted in the call.
    void report(int line, loc_id_t loc, unsigned int port, const char* fmt, ...)
        __attribute__((format(printf, 5, 6)));

    void stampAdapter(LinkTblEntry& e, unsigned int network, unsigned int plane,
                      const char* missing_port_text, int line);
    bool quietLogicalTopo(unsigned int network, topo_t& out);

    static std::atomic<uint16_t> p1_low_scns[8];

    // The next entry line of a topology file by either format.
    connx_type_t readLine(FILE* fp, bool newer, fabricmap::TopoLine& out);
    static unsigned getBoardIndex(loc_id_t loc, std::vector<sw_sum>& rows);
    template <class Out>
    void writeTable(db_table_t table, Out& os, bool show);

    FILE* line_fp = nullptr;  // the file being read and its line count
    int line_no = 0;

    int num_sw = 0;
    int num_sma = 0;
    int num_sw_links = 0;
    int num_sma_links = 0;
};
