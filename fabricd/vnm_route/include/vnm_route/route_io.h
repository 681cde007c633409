// The route task's transfer layer: turns an adapter's route table, path
// table and MP flags into service-processor table requests, a board's
// multicast words into a JTAG multi-write, and an adapter's broadcast and
// MP-available registers into SCOM requests.  It queues through pktRt and
// waits for nothing; the route task counts the replies.  Route task thread
// only.
#pragma once

#include <cstdint>
#include <vector>

#include "qv/locid.h"

class AdapterRoutes;
class PathTable;
class PktLib;

// The route task's request builder, bound to its own queue.
extern PktLib pktRt;

class routeIO {
  public:
    // Entries of one route subtable or of the path table.
    static constexpr int TABLE_ENTRIES = 1024;
    // Entries in one write request.
    static constexpr int LOAD_ENTRIES = 128;
    // The result of a transfer whose size passes the tables.
    static constexpr int RC_BAD_SIZE = -10;

    // Service-processor table ids.
    static constexpr unsigned ROUTE_TABLE = 5, PATH_TABLE = 6, MPFLAGS_TABLE = 3;
    static constexpr unsigned char OPEN_FULL = 0x81, OPEN_DELTA = 0x82, CLOSE_COMMIT = 1;

    // Full route table of an adapter: open, four subtables of n words in
    // loads of LOAD_ENTRIES, close.  count: the requests queued.
    int downloadRoutes(AdapterRoutes* routes, loc_id_t loc, int n, unsigned char corr, int& count);
    // Full path table: open, n words in loads, close.
    int downloadPaths(PathTable* paths, loc_id_t loc, int n, unsigned char corr, int& count);
    // One MP-flag word (which 0: route, 1: path) of the adapter: open,
    // write, close.
    int downloadMPflags(loc_id_t loc, int value, int which, unsigned char corr);
    // Register 146 of the eight chips of a switch board.
    int downloadMLT(loc_id_t loc, std::vector<unsigned int> words);
    int downloadBcast(loc_id_t loc, unsigned long long value, int);
    // The adapter's MP-available bit.
    int setMPavail(loc_id_t loc);
    // An open and close that make the adapter reload a range from flash.
    int updateHWfromFlash(loc_id_t loc, int which, int index, int amt);

    // Changed route words of some indices (amt per index and subtable,
    // subtable-major within an index); origin 1: table 5, origin 2: the
    // delta table 0x8005 opened with the commit mode.
    int downloadDeltaRoutes(loc_id_t loc, std::vector<uint64_t> regs, std::vector<int> indices,
                            int amt, unsigned char origin, unsigned char commit);
    // Path words from destination index on, through table 0x8006.
    int downloadDeltaPaths(loc_id_t loc, std::vector<uint64_t> regs, int index);
    // Reads amt words of a route subtable (table 0) or of the path table
    // (table 1) from index on.
    int uploadDeltas(loc_id_t loc, int index, int table, int t, int amt, unsigned char corr);
    int uploadRoutes(loc_id_t loc, int n, int t);
    int uploadPaths(loc_id_t loc, int n);
    int uploadMPflags(loc_id_t loc, int which);
    int uploadMLT(loc_id_t loc);
    int uploadBcast(loc_id_t loc, int);
    // Words of the hand-made test input files.  The files lie in a
    // directory everyone may write: one that is a link, or that another
    // user owns or may write, is refused (-1, traced).
    int getRoutesFromFile(std::vector<uint64_t>& regs, int& count);
    int getPathsFromFile(std::vector<uint64_t>& regs, int& count);
    // The same from any file (tests); who names the texts of the traces.
    static int wordsFromFile(const char* path, bool routes, std::vector<uint64_t>& regs,
                             int& count);

    static constexpr unsigned ROUTE_DELTA_TABLE = 0x8005, PATH_DELTA_TABLE = 0x8006;
    static constexpr unsigned char CLOSE_READ = 0x80;

    // Loads of n entries: their number and the size of the last.
    static void loads(int n, int& count, int& last);

  private:
    static unsigned char chipMapper(int n) { return static_cast<unsigned char>(1u << n); }
};
