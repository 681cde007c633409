// The initialisation control's topology working set and the methods that
// turn the cabling of the link table into planes.  One object, used only on
// the initialisation thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AsyncTracker.h"
#include "CSPInit.h"
#include "Switch.h"
#include "SwitchEvent.h"
#include "VPDget.h"
#include "fabricmap/cecdb.h"
#include "qv/locid.h"

class MSG;
class DCA_ASYNC_MSG;
class PowerComplete_MSG;
class Vnm_MSG;
class vpdDB;
class CSP_ASYNC_MSG;
class GetTraceLog_MSG;
class ReadTableEntries_MSG;
class FRU_MSG;
class RiserStatChg_MSG;
class GetAvailableFRUs_MSG;

// The initialisation side's process-wide settings.  The VPD database that
// the task opens at start (null when it could not be opened, and then
// haveVPDfiles is false); the IPL delay sent to the CECs, 10 until the first
// topology is recognised; the adapters taken from a device-database file.
extern vpdDB* writeVPD;
extern uint8_t IplDelay;
extern bool haveVPDfiles;
extern bool builtSMASfromFile;
// Set: the status summary is written after the current message.
extern bool printSummary;
// The adapter init tables' debug traces; the time-of-day engineering
// change (only the primary adapter of a CEC takes its role), as the daemon's
// options set them.
extern bool INITdebug;
extern bool todEngineeringChangeOn;

// A CEC's reply read back as the scratchpad, into the log.
void printCSPscratchpad(ReadTableEntries_MSG* m);

// Results of the initialisation task's handlers besides the messages' own
// return codes: the task must stop (a value no return code can take), and
// a board given up for this run.
constexpr int INIT_STOP = -0x7fff0000;
constexpr int BOARD_GIVEN_UP = -2;

struct numSwitchInPlane {
    uint32_t plane_id = 0;
    uint32_t num_switch = 0;
};

struct frame_uid {
    uint32_t frame = 0;
    uint32_t uid = 0;
};

struct port_nbr {
    int32_t nbr_bd = -1;
    int32_t nbr_chip = -1;
    int32_t nbr_port = -1;
};

struct chip_nbrs {
    port_nbr port[4];
};

struct board {
    int32_t num = 0;
    uint32_t check_val = 0;
    chip_nbrs chip[8];
    loc_id_t chipLoc[8]{};
};

// Cable positions of a switch port (riser slot, connector) and of an
// adapter chip (book, connector), as the miswire reports print them.  A chip
// outside 0 to 7 leaves the outputs unchanged.
void getSwitchPort(int chip, int port, unsigned* rSlot, unsigned* tVal);
void getAdapterPort(int chip, unsigned* hBook, unsigned* qVal);

class VNM_Init {
  public:
    enum init_state_t { NONE = 0, DISCOVERY = 1, PROCESS_SMAS = 2, OPERATIONAL = 3 };
    using SwInitJobs = std::list<std::unique_ptr<SwitchInit>>;
    using CSPJobs = std::list<std::unique_ptr<CSPInit>>;
    using SMAJobs = std::list<std::unique_ptr<SMAEvent>>;
    using SwEventJobs = std::list<std::unique_ptr<SwitchEvent>>;
    using VPDJobs = std::list<VPDget>;
    // cleanCSPInitList: CEC jobs still at work (or adapters known).
    static constexpr int RC_SMAS_EXIST = 7;

    VNM_Init();

    // ------------------------------------------------ the task's life
    // Start, the wait for the first announcement of the hardware and the
    // message loop.  0 after VN_VNMEXIT; otherwise the failing result, the
    // daemon's stop already asked for in the name of `task`.
    int main(const char* task = "Init_Task");
    // One message to its handler: 0, or INIT_STOP when the task must end.
    int dispatch(MSG* m);
    // The phase machine after each message: 0, or the negative result of
    // a failed recognition of the planes (the task then ends).
    int phaseStep();
    void MssListChange(Vnm_MSG* m);
    // The daemon's time-of-day option, as the start trace shows it.
    bool todEngineeringChange = true;

    // ------------------------------------------------ job lists and phases
    // The first bring-up job of the board (frame and cage) of loc.
    SwInitJobs::iterator locateSwInit(loc_id_t& loc);
    void changeState(init_state_t s);
    // Whether a message may be dispatched: internal and exit messages
    // always; then only frames 1 to 4000; this console's replies and every
    // async; another console's reply only for a board the database knows.
    bool NiceMessage(MSG* m);
    // Every board announced so far has sent all its connection registers.
    bool allConnxInfoRcvd();
    // Removes finished jobs, and failed ones after marking their chips
    // INITIALIZATION_FAILED; always 0.
    int cleanSwitchList();
    void PrintSwInitList();
    void dumpNetworkTable();

    // ------------------------------------------------ switch board events
    // A new switch board: entries, a job, its power-status query.
    int NewSSP(loc_id_t loc);
    int SwitchActivated(DCA_ASYNC_MSG* m);
    int POSComplete(PowerComplete_MSG* m);
    // Drops the board's job and marks its eight chips INITIALIZATION_FAILED.
    void giveUpBoard(loc_id_t loc);
    void enableSwitches();
    void MLTdownload();
    int updateSwitchLocids();

    // ------------------------------------------------ switch board replies
    // 0 when the reply has a job; else its return code, 6 when that is 0.
    int checkSwInit(SwInitJobs::iterator it, MSG* m);
    int DCAPktError(MSG* m);
    // A DCA reply for a bring-up job (scratchpad, power status, risers,
    // JTAG reads, writes and multi-writes).  A job whose handler reports a
    // refused database update or an error of the board is given up; the
    // task never stops for a board.
    void switchReply(MSG* m);

    // ------------------------------------------------ announcements, asyncs
    // VN_NEWSSP: discovery of the board starts (again).
    void newSSPMsg(MSG* m);
    // AD_POWERONSEQUENCECOMPLETE and AD_MASTERDCAACTIVATED: acknowledged by
    // the master, repeats dropped, then the board's job.  On the master
    // both are dropped unacknowledged while a route download for the prior
    // topology runs, so the hardware sends them again.
    void dcaAsync(MSG* m);

    // The DCA async types whose sequence numbers are tracked, in order.
    std::vector<unsigned int> DcaAsyncs{134, 135, 133, 132};
    AsyncTracker dcaTracker{DcaAsyncs};
    // Boards taken from a device-database file: no hardware to talk to.
    bool builtSwitchesFromFile = false;
    // The device-database file of a run without hardware (empty: none).
    std::string DBfilename;
    // VN_INTERNAL: the device database built from DBfilename, once.
    void internalMsg();
    // The CEC database rows' adapter and switch ports set to s; the two
    // codes of the last row added.
    int setDBstatus(status_t s, std::vector<CECinfo_t>& cecs);
    // One AC_SMACONFIGURED async per CEC of the rows, on the own queue.
    void genSMAconfigured(std::vector<CECinfo_t>& cecs);

    init_state_t state = DISCOVERY;
    bool SSPsExist = false;
    bool TopoRecognized = false;
    // Planes found by the most recent DISCOVERY step, for the networks'
    // identification.
    int numComponents = 0;
    SwInitJobs SwInitList;

    // Gives every plane of switch boards a number in the link rows of its
    // boards; returns the number of planes, or -1 on a table failure.
    int findConnectedComponents();

    // Size, board roles and switch numbers of every plane, into the device
    // database; 0, or negative when a plane has no size (0 or more than 48
    // boards): the caller then stops the daemon.
    int recognizeTopologies(int num_components);
    void initSwchArrays();
    void getActuals(unsigned plane_num, unsigned a_num_bds);
    int guessTop(int bd_count);
    void buildTheo(int num_bds);
    void updateDBs(int num_components, unsigned plane_num, int a_num_bds);
    void idISBs(int num_bds);
    void idNSBs(int bd_count);
    int measISB(int isbs, int i, int b);
    int measNSB(int isbs, int n, int b);
    void seekPlaneMiswires();

    // Networks from the adapters' cables: 0, -1 on a table failure, -2
    // when no adapter is cabled, -3 for more planes than eight.
    int idNetworks(int num_components);
    int seekAdapterMiswires();
    void sanityCheck(int num_components);

    int16_t TrcTopRec = 0;
    board theo[49]{};
    board swch[49]{};
    int32_t BA[49]{};
    int32_t ISB_count = 0;
    int32_t NSB_count = 0;
    std::vector<numSwitchInPlane> sp_vector;
    uint32_t winner[8]{};
    loc_id_t chipAffil[8]{};

    // ------------------------------------------------ CECs
    CSPJobs::iterator locateCSPInit(loc_id_t& loc);
    SMAJobs::iterator locateSMAEvent(loc_id_t& loc, unsigned char chip);
    bool allCSPInfoRcvd();
    bool waitingForTODinfo();
    int cleanCSPInitList();
    int cleanSMAEventList();
    void PrintCSPACKS();
    void PrintSmaACKS();
    void summaryReport();
    int countSmasInMap(loc_id_t loc);
    // Writes an adapter trace read from a service processor; a size the
    // reply cannot hold is reported, not read.
    void dumpHcaTrace(GetTraceLog_MSG* m);
    int CSPpktError(MSG* m);
    int checkCSPInit(CSPJobs::iterator i, MSG* m);
    int checkSMAEvent(SMAJobs::iterator i, MSG* m);
    int NewCSP(loc_id_t loc);
    int SMAConfigured(loc_id_t loc);
    void InfoResponse(ReadTableEntries_MSG* m);
    void waitCSPInits();
    void changeToSNM();
    void newCSPMsg(MSG* m);
    void cspAsync(MSG* m);
    void cspReply(MSG* m);
    void checkMSSlist();
    void updateEPmap();
    int updateAdapterInitTbls();
    // Starts adapter microcode downloads from the update list; always 0.
    int updateAdapterUcode();
    // A new CEC's pending microcode level, from the update list.
    void readPendingLevels(loc_id_t loc);
    int updateCSPscratchpads();
    int updateDCAScratchPads();
    // The PROCESS_SMAS step once the switch boards are known.
    void processSMAs();

    CSPJobs CSPInitList;
    SMAJobs SMAEventList;
    bool SMAsExist = false;
    int idNetworksRC = 4095;
    // The service-processor async types whose sequence numbers are tracked.
    std::vector<unsigned int> CspAsyncs{144, 153, 154, 155, 156};
    AsyncTracker cspTracker{CspAsyncs};
    // One report per spell: "No SMAs!" while none, event 4033 while the
    // networks stay unidentified.
    bool noSmasTraced = false;
    bool netConfigFailing = false;

    // ------------------------------------------------ events after the initialisation
    // The board's event job whose number is `event`; the end when none.
    // Either way `event` becomes one more than the highest number of the
    // board's jobs met on the way, so 0 asks for the next free number.
    SwEventJobs::iterator locateSwEvent(loc_id_t& loc, unsigned char& event);
    int cleanSwEventList();
    int checkSwEvent(SwEventJobs::iterator it, MSG* m);
    // AD_SWITCHLINKUP and AD_RISERUNPLUG.
    void switchEventAsync(MSG* m);
    // A JTAG reply of an event job.
    void switchEventReply(MSG* m);
    // The adapter links a board job found: joined, recabled, miswired or
    // left to an adapter job; the list is emptied.  Always 0.
    int checkSMALinksUp(std::list<node_lnk_t>& node_links);
    // Starts the bring-in of the late adapters whose CEC has IPLed.
    // `waited`: called from the wait for the next message, where the
    // recabled adapters' scratchpad rows waiting for a window start too,
    // and a bring-in refused its window asks again (not at once, into the
    // same refusal).  The recable's download, asked for with the row,
    // takes its window first, and the row joins it (or takes its own once
    // it is over).
    void bringInNewSMAs(bool waited = false);
    // Whether a late adapter, or a recabled adapter's row, waits for its
    // CEC (`ready`: and the CEC is IPL-ready now, or for a row has its
    // window open).  Nothing tells this task when another task's window
    // closes, so the loop looks again while one waits.
    bool bringInWaits(bool ready);

    SwEventJobs SwEventList;

    // ------------------------------------------------ VPD collection
    // The first job of the device (frame, cage, type and chip of loc); with
    // a side, the job of that side of a frame's power assemblies first.
    VPDJobs::iterator locateVPDget(loc_id_t& loc);
    VPDJobs::iterator locateVPDget(loc_id_t& loc, int side);
    // VN_FRUINFO: a job per cage and for the power assembly that sent it.
    void newFRUlist(FRU_MSG* msg);
    // AD_RISERUNPLUG: plugs and pulls to the board's job; a board without
    // one is traced and left.  Always 0.
    int RiserVPDChange(RiserStatChg_MSG* msg);
    // BPA_GETAVAILABLEFRUS: a job for the cage of the reply.
    void availableFRUs(GetAvailableFRUs_MSG* m);
    // The jobs of a CEC's eight adapter positions.
    void addSmaVPDjobs(loc_id_t cec);
    // BPA_READEEPROM, CSP_GETSMAVPD, CSP_GETCECMTMS to their jobs.
    void vpdReply(MSG* m);
    // Starts the reads of new jobs; stores again the records of finished
    // ones whose network or plane became known.
    void readVPD();

    VPDJobs VPDgetList;
    // The power assemblies' vports per frame, in the order their FRU
    // lists came: the first is side 1.
    std::map<unsigned, std::vector<uint32_t>> bpaVports;

  private:
    int bpaSide(unsigned frame, uint32_t vport);
    void addVPDjob(const VPDget& job);
    void iplReady(MSG* m, CSP_ASYNC_MSG* a);
    void dropCSPInit(CSPJobs::iterator j);
    // A window request of a job got no reply: true when the job asks again.
    bool windowAskedAgain(MSG* m);
    // The last window request of a job got no reply: its use goes back.
    void windowUnanswered(loc_id_t cec);
    // Before a plane is recognised again, its boards read as NSBs, so that
    // boards typed ISB by an earlier pass are registered again.
    void resetPlaneTypes(unsigned plane_num);
    int registeredBoards() const;
    void logTopoEvent(unsigned network, unsigned plane);
    // One trace line: into the initialisation log and as a trace record
    // with the method as entity and the source line.
    void topTrace(const char* entity, unsigned line, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
};
