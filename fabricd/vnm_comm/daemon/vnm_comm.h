// The daemon's start-up object: command-line options, daemonising and the
// single-instance lock, and the hardware list and test scripts written from
// what the start-up discovery found.  Connection, registration, discovery,
// the output loop and shutdown join it here.
#pragma once

#include <atomic>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "qv/locid.h"
#include "vnm/hw_tables.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_task.h"
#include "vnm/xferlib.h"

// Orders switch-board locations by frame, then cage.
struct loc_frame_cage_less {
    bool operator()(const loc_id_t& a, const loc_id_t& b) const {
        return a.frame != b.frame ? a.frame < b.frame : a.uid < b.uid;
    }
};

class VNM_Comm {
  public:
    // Reads the options, daemonises with -d and takes the single-instance
    // lock: 0, or -1.  With -v the process ends (status 0).
    int GetOptions(int argc, char** argv);

    // One connection attempt to the hardware server: 0 connected, -1 not.
    int Setup();
    // Registers with the hardware server and learns this manager's role
    // from the list it answers: 0, or -1.
    int Register();
    // The start-up discovery and the dumps written from it: 0, or -1.
    int VPortMapping();
    // Starts the task threads (only the first three with -c): 0, or -1 at
    // the first thread that does not start.
    int ThreadStartup();
    // The output loop of the main thread: 0 on an exit message, -1 when a
    // take or a send fails.
    int OutputProcess();
    // Tells every task to stop, waits for their threads (until 5 seconds
    // after the stop began), withdraws the event registrations when this
    // manager is alone, and closes the connection: 0.
    int Shutdown();

    // The role the registration answered with; the discovery registers for
    // service-processor events only as the master.  True until a
    // registration says otherwise.
    static bool registered_as_master;
    // Set when Shutdown had to leave a task thread running: the process
    // must then end without running its static destructors.
    static bool threads_left;
    // Whether the connection to the hardware server works (from the first
    // Setup until a send fails).
    static bool hwserver_up;
    // The start time sent with the registration.
    static timeval startup;

    void DumpHwConfig();
    void DumpHostScript();
    void DumpDefaultScript();

    // Start-up hardware discovery, on the main thread before any task runs:
    // 0, or -1 to stop the start-up.
    int querybpa();
    int querycsp();
    int getbpalevel(unsigned frame, std::string& level);
    int queryfru(unsigned frame);
    void getfrudata(MSG* reply);
    uchar getfrutype(unsigned frame, unsigned uid, uchar fru, unsigned* level);
    static bool initneedsfru(uchar fru, uchar type);
    int getcsplevel(unsigned frame, unsigned short cage, std::string& level);
    int querysma(unsigned frame, unsigned short cage);
    void getcspregister(unsigned frame, unsigned short cage, csp_register& reg);
    int newssp(unsigned frame, unsigned cage);
    int newcsp(unsigned frame, unsigned cage);
    int newfrulist(unsigned frame, std::vector<fru_info>& frus, uint32_t vport);
    // Withdraws the event registrations at shutdown.
    void CspDeregister();

    // The main thread's end of the transfer layer (start-up requests, then
    // the output loop).
    XferLib xfer;

    std::vector<uint32_t> bpalst, csplst;
    std::set<loc_id_t, loc_frame_cage_less> sspset;
    vport_info vport_data;

    // The hardware found by the start-up discovery, BPAs first.
    static std::vector<vport_info> hwconfig;
    static HardwareTbl hwtbl;

  private:
    // The task threads started so far, in start order, with their names.
    std::vector<std::pair<VNM_Task*, const char*>> started;

    // One request cycle: the request last built on `lib` goes out (as a
    // transaction or a plain request), the reply comes back in `reply`.
    // 0 with a reply (good or error); -2 quit or a failed request cycle,
    // -1 no reply to take.
    int request(PktLib& lib, bool transaction, MSG*& reply, bool honour_quit = true);
    // The vport list last built on `lib` into `out`, each vport logged after
    // `text`: 0, or -1 for a failed step or an error reply.
    int take_vports(PktLib& lib, bool transaction, const char* text, std::vector<uint32_t>& out);
};

// Set by the quit handler; polled by the input task and the discovery.  A
// lock-free atomic: the handler runs on the main thread while the input
// thread reads the flag, which a plain volatile flag does not make safe.
extern std::atomic<std::sig_atomic_t> quitvnmd;
static_assert(std::atomic<std::sig_atomic_t>::is_always_lock_free);
extern bool vnm_register;
extern bool resetScratchPads;
extern bool TOD_engineering_change;
extern std::string DBfilename;
extern bool daemonoption;

// System events of the daemon.
constexpr unsigned short VNM_EVENT_START = 4021;
constexpr unsigned short VNM_EVENT_SHUTDOWN = 4022;
constexpr unsigned short VNM_EVENT_MASTER = 4023;
constexpr unsigned short VNM_EVENT_BACKUP = 4024;

// Logs a system event of "vnm.comm"; a text, when given, travels as its one
// substitution value (type 1) with its terminating zero.  An entry the event
// log refuses is noted in the daemon log and skipped.
void vnm_system_event(unsigned short id, const std::string* text = nullptr);

// The action of the quit signals (vnm_stop::QUIT_SIGNALS): it only sets quitvnmd and wakes the
// stop's watchdog (nothing here may wait for the logging lock, which the interrupted thread may
// hold); the input task notices the flag, logs and stops the daemon.  A second signal ends the
// process at once (vnm_stop.h).
void quit_handler(int sig);

// The single-instance lock on "/var/vyt/log/vnmlock.lck": 0 taken, -1 not.
int vnm_exclusive();

// Takes the lock without logging anything, so that it can run before the
// daemon log opens (a second start then leaves the running daemon's log
// alone).  0 taken, -1 the file could not be opened, -2 another process
// holds the lock.  vnm_exclusive reports the outcome later.
int vnm_claim_lock();
