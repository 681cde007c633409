// The VPD report tool: shared state and the operations of its units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "partdata/vpddb.h"

// The exit status.
extern int prc;

// One console of the hardware server and the BPAs it manages.
struct bpa_info_t {
    uint32_t vport = 0;
    mtms bpamtms;
};
struct pym_info_t {
    uint8_t ip[4] = {};
    mtms pymmtms;
    std::vector<bpa_info_t> bpa;
};
extern std::vector<pym_info_t> pym;

// Output lines and stanzas.
int outputmtms(mtms m, loc_id_t loc);
int outputpnsn(mtms m, const std::string& pn, const std::string& sn, const std::string& cc);
int outputfruSW(fru_stanza fru, mtms m);
void outputfruBPA(fru_stanza fru, mtms m);
int outputnetvpdSW(chassisVPD chassis, bpaVPD bpa);
int outputnetvpdBPA(bpaVPD bpa);
int outputCBinfo(mtms sw, loc_id_t far, int port, int riser, int jack);
std::string riseritoa(int n);
// The far end's riser index (from 0) and jack for a switch-chip port; -1
// for the riser when the chip has none.
void far_riser(unsigned chip, int port, int& riser, int& jack);

// The first adapter record of a CEC, which names it (its MTMS and
// location): of its adapter 1, or of its adapter 2 when the table holds
// none of adapter 1 (one missing or down), so a CEC whose VPD is in the
// table is never reported without it.  0 found, 4 none.
int cec_record(vpdDB& db, unsigned frame, unsigned cage, smaVPD& first);

// The console list (appends to pym).  Throws the int 1200, 1201, 2548,
// 3548 or 3549 when the hardware server cannot be reached.
int getpymmtms();
