// The daemon's start-up object: command-line options, daemonising and the
// single-instance lock, and the hardware list and test scripts written from
// what the start-up discovery found.  Connection, registration, discovery,
// the output loop and shutdown join it here.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "hw_tables.h"

class VNM_Comm {
  public:
    // Reads the options, daemonises with -d and takes the single-instance
    // lock: 0, or -1.  With -v the process ends (status 0).
    int GetOptions(int argc, char** argv);

    void DumpHwConfig();
    void DumpHostScript();
    void DumpDefaultScript();

    // The hardware found by the start-up discovery, BPAs first.
    static std::vector<vport_info> hwconfig;
    static HardwareTbl hwtbl;
};

// Set by the quit handler; polled by the input task and the discovery.
extern volatile std::sig_atomic_t quitvnmd;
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

// The action of SIGINT and SIGQUIT: it only sets quitvnmd (nothing here may
// wait for the logging lock, which the interrupted thread may hold); the
// input task notices the flag, logs and stops the daemon.
void quit_handler(int sig);

// The single-instance lock on "/var/vyt/log/vnmlock.lck": 0 taken, -1 not.
int vnm_exclusive();

// Takes the lock without logging anything, so that it can run before the
// daemon log opens (a second start then leaves the running daemon's log
// alone).  0 taken, -1 the file could not be opened, -2 another process
// holds the lock.  vnm_exclusive reports the outcome later.
int vnm_claim_lock();
