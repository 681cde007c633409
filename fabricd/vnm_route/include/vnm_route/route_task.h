// The route task's object: the ideal tables of the network's size, the
// adapters whose full downloads are under way or over, the CECs they belong
// to, and the message loop that drives them.  Only the route task's thread
// touches it; other tasks reach it through the route queue.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "qv/locid.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_io.h"
#include "vnm_route/route_types.h"

class MSG;
class SmaNeedRoutes_MSG;
class AsyncTracker;
class RouteGeneration;
class AdapterRoutes;
class PathTable;
class MltGeneration;

struct dlError {
    int32_t DBerrors = 0;
    int32_t CSPerrors = 0;
};

// One adapter of a full download.
struct routeLocs {
    loc_id_t sentLoc{};
    int32_t routeSuccessCnt = 0;
    int32_t pathSuccessCnt = 0;
    int32_t MPflagsSuccessCnt = 0;
    int32_t whichSmaNeedsRoutes = 0;
    uint16_t epId = 0xFFFF;
    uint16_t scn = 0xFFFF;
    bool success = false;
    dlError dlErrors;
    // The generator whose tables this download sends, and the endpoint
    // count it was started with: a newer generation may replace the
    // current one while the replies are still coming.
    std::shared_ptr<RouteGeneration> gen;
    int32_t endpoints = 0;
};

struct deltaLocs {
    loc_id_t sentLoc{};
    int32_t routeOrPath = 0;
    int32_t cnt = 0;
    int32_t magic = 0;
    std::vector<int> indices;
    bool success = true;
    bool finished = false;
    dlError dlErrors;
};

struct CECs {
    int32_t CECframe = 0;
    int32_t CECcage = 0;
    int32_t numSMAs = 0;
    int32_t finishSMAs = 0;
    int32_t numDeltas = 0;
    int32_t deltaDlReady = 0;
    int32_t errors = 0;
};

class VNM_Route {
  public:
    VNM_Route();
    ~VNM_Route();
    VNM_Route(const VNM_Route&) = delete;
    VNM_Route& operator=(const VNM_Route&) = delete;

    // The loop: returns 0 after the exit message.
    int routeMain();

    // --------------------------------------------------------------- loop
    // Sets up what the loop keeps (logger, database view, transfer object,
    // async tracker); routeMain calls it, a test may call it instead.
    void start();
    // Handles one message (it stays the caller's); false: it was the exit.
    bool dispatch(MSG* m);

    // --------------------------------------------------------------- ideal tables
    int establishEndPoints();
    int routedNetwork(loc_id_t loc, const char* noTopology, const char* needFailed,
                      const char* needFailedText);
    int GenIdealTables();
    void sendGenIdeal();
    void sendSmaPathErr(loc_id_t loc, int index);
    void sendSmaRecable(loc_id_t loc, unsigned short oldEp, unsigned short oldScn, int newScn);

    // --------------------------------------------------------------- tally
    int incSuccessCnt(MSG* msgBuf, int fileId, loc_id_t& loc);
    int pathMPflagsBcast(loc_id_t loc, int fileId, unsigned char corr);
    int returnSuccCnt(loc_id_t loc, int fileId);
    int returnFailCnt(loc_id_t loc);
    int saveError(loc_id_t loc, int type);
    void isLocDlComplete(loc_id_t loc, int fileId);
    // Counts an error of the given type (1 database, 2 service processor)
    // and finishes the pending adapter as failed.
    void failPending(loc_id_t loc, int type);
    void removeAck(loc_id_t loc, int failureFlag);
    void storeCEC(loc_id_t loc, int dbError, int addFlag);
    void finishCEC(loc_id_t loc);
    void CEClistCleanUp(SmaNeedRoutes_MSG* SMAs);
    void removeFromFinished(loc_id_t loc);
    void setDeltaReady(loc_id_t loc, unsigned char flag);
    int isCECDeltaReady(loc_id_t loc);
    void showTally(int locsPer);
    const char* timeStamp();
    static const char* commLayerErr(int err);
    static void CSPLayerErr(int err);
    void trackDeltas(loc_id_t loc, int error);
    void iStubMenu();

    // --------------------------------------------------------------- deltas
    // Sends the generator's queued route changes, one batch per adapter,
    // the adapters of one CEC inside one use of its window; changes of CECs
    // not ready wait in the list for a later call.
    void deltaProcessing(unsigned char srcBuf, unsigned char dest);

    // --------------------------------------------------------------- state
    int routeMagic = 0;
    int pathMagic = 0;
    int numSmaNeedsRoutes = 0;
    int numGenIdeal = 0;
    int numRecable = 0;
    int endPtsPlane = 0;
    int Num_EndPts = 0;
    int Num_Planes = 0;
    Topology_t topology = TOP_0;
    bool activeIdealDownLoad = false;
    bool activeDeltaDownLoad = false;
    uint64_t BcastP0 = 0, BcastP1 = 0;
    char routeTimeStampStr[25] = {};
    // Shared with the downloads that still send their tables.
    std::shared_ptr<RouteGeneration> RtTable;
    std::unique_ptr<DBaccess> DB;
    std::shared_ptr<PathTable> PT;
    std::unique_ptr<routeIO> IO;
    std::shared_ptr<MltGeneration> MLT;
    std::shared_ptr<AdapterRoutes> AR;
    std::list<routeLocs> finishedLocs;
    std::list<routeLocs> pendingLocs;
    std::list<deltaLocs> deltaLocList;
    std::list<CECs> downloadedCECs;

    // The loop's own: current location, valid-tables scratch list, the
    // running total of adapters received for routes.
    loc_id_t curLoc{};
    std::list<loc_id_t> validLocs;
    int locsPer = 0;
    // The input value of the last internal test command.
    int internalStore = 0;
    // Counts of the delta batches that finished and left deltaLocList.
    int deltaDoneOk = 0, deltaDoneFailed = 0, deltaDoneCsp = 0, deltaDoneFinished = 0;

  private:
    void genIdeal(MSG* m);
    void smaNeeds(MSG* m);
    // Route changes toward the adapters found at another port, for the
    // adapters that already have routes, sent as deltas.
    void smaNeedsDeltas(const std::shared_ptr<RouteGeneration>& gen);
    // Ends the adapters of a request that could not be started; `counted`:
    // its CEC counted the adapter already.
    void finishUnstarted(const routeLocs& entry, bool pending, bool counted = false);
    // One adapter of a request over with an error.
    void finishFailed(loc_id_t loc, bool counted);
    void tableReply(MSG* m, int kind);
    void tableError(int kind, int fileid, int rc, int status);
    void windowReply(MSG* m, bool begin);
    void sysInfoReply(MSG* m);
    void cspAsync(MSG* m);
    void mltDownload(MSG* m);
    void notice(MSG* m);
    void parityErr(MSG* m);
    void changeToSnm(MSG* m);
    void smaLinkUp(MSG* m);
    void smaRecable(MSG* m);
    void smaPathErr(MSG* m);
    void internal(MSG* m);
    void internalOption(int option, loc_id_t loc, unsigned short epId, unsigned short scn,
                        bool haveEp, int input);
    void internalTally();
    void openReadReply(MSG* m);
    void readTableReply(MSG* m);
    // The route changes toward `dest` for every adapter that has tables.
    void deltasToward(loc_id_t dest, const std::vector<loc_id_t>& from);
    // Generates the adapter's route and path tables and selects its route
    // table as AR; false (traced with the caller's text) when one fails.
    bool adapterTables(loc_id_t loc, unsigned short epId, const char* routesFailed,
                       const char* pathsFailed, const char* noTable);
    // Starts the download of one adapter (`which`: the request that names
    // it, 0 for a link-up or recable; `gen`: its generator, RtTable when
    // none); false when the adapter was pending already and its entry now
    // follows this download.
    bool pushPending(loc_id_t loc, unsigned short epId, unsigned short scn, int which = 0,
                     std::shared_ptr<RouteGeneration> gen = {});
    // Every CEC finished: the ideal download is over.
    void checkAllCecsDone();
    // One more use of the CEC's download window held by its downloads:
    // one the route task took, or a late adapter's that came with its
    // link-up.
    void holdWindow(loc_id_t loc);
    // Gives back every window use the CEC's downloads hold, however they
    // were grouped, and ends the window when no other user is left.
    void releaseWindow(loc_id_t loc);
    // Gives back `n` uses of the CEC's window (the last result decides
    // whether the window ends).
    void releaseUses(loc_id_t loc, int n);
    // The line of a last release that sent no end: the CEC refused the
    // window, or this manager is a backup, which ends none.
    static const char* noEndText();
    void pruneFinishedCecs();
    routeLocs* pending(loc_id_t loc);
    CECs* cecOf(loc_id_t loc);

    // Window uses held by the downloads of each CEC (frame, cage), given
    // back together when the CEC's last adapter is finished.
    std::map<std::pair<int, int>, int> windowUses;
    std::unique_ptr<AsyncTracker> tracker;
    bool started = false;
    bool ownsLog = false;  // the logger is this object's (it made it)
};

// The route task's thread body: builds the object and runs its loop.
int routeTaskBody();
