// Inputs that let the switch network manager run without the full
// hardware: the per-CEC time-of-day test file, writers and readers of a
// CEC's adapter tables for the adapter-table test commands, and generators
// of simulated hardware events.  Every simulated message goes on the
// initialisation queue and is handled like a real one; every request is
// sent through the initialisation task's request builder.  The event
// generators and drivers are called by tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MSS_list.h"
#include "fabricmap/cecdb.h"
#include "qv/locid.h"

class PktLib;

// One adapter of a CEC as the time-of-day test file gives it.
struct sma_info {
    uint32_t sma_chip = 0;
    uint16_t physid = 0;
    uint16_t partnerid = 0;
    uint32_t primary_sma = 0;
    uint32_t is_present = 0;
};

// "vnmtest.TODinfo.f%d-%d" in the working directory: 0 read; 1 the file
// cannot be opened; 2 a line without five integers (the lines before it
// stay in the list).  The primary adapter's line comes last.
int readSMAinfo_from_file(int frame, int cage, std::vector<sma_info>& list);
// The name of the CEC's time-of-day test file.
std::string todInfoFileName(int frame, int cage);

// ------------------------------------------------------------------ adapter-table test routines

// The first user byte of the adapter-table test requests: their replies
// are the test routines', no bring-up job's.
constexpr uint8_t TEST_INPUT_USER = 32;

// The CEC's adapter init table written from the time-of-day test file:
// each listed adapter's configuration block at its place in table 4, then
// both valid words of the MP-flag table.  0; 1 when the file cannot be
// read; -1 when the table has no storage.
int WriteAdapterInitTables(int frame, int cage, tod_type tod_pers, uint8_t tod_id);
// The same through another builder: a thread other than the initialisation
// task's must not share that task's list of built requests.  The requests
// still name `via`'s queue as their requester.
int WriteAdapterInitTables(PktLib& via, int frame, int cage, tod_type tod_pers, uint8_t tod_id);
// Reads table 4 back in eight blocks of the role's row count.
void ReadAdapterInitTables(int frame, int cage, tod_type tod_pers);
// Zeroes the MP-flag table and the adapter init table inside the CEC's
// window, asked for and given back through the window table (its last
// user ends it); always 0.
int ZeroLIDs(int frame, int cage);
int ZeroLIDs(PktLib& via, int frame, int cage);

// ------------------------------------------------------------------ simulated events and drivers

void createSMAconfigured(int frame, int cage);
// The link information the service processor of the CEC at loc would
// give, built from the CEC database rows of that CEC.
void createSMALinkInfo(loc_id_t loc, std::vector<CECinfo_t>& cecs);
void createSwitchFRUinfo(int cage);
void createDCAscratch(int frame, int cage);
void kludgeDevTbl();
void fakeSwitchLinkUp();
void fakeRiserUnplug();
void primeAsyncQ(PktLib& p);
void makeSwitchLinkUpHappen(loc_id_t loc1, unsigned port1, loc_id_t loc2, unsigned port2);
void ReadSMAreg(int frame, int cage, int chip, uint32_t addr);
void writeTODmasterRegs(int frame, int cage, int chip, uint8_t TOD_id, bool primary_sma);
void readTODregs(int frame, int cage, int chip);
