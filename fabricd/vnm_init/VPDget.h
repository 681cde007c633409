// One VPD collection job of the initialisation task: a frame power
// assembly, a switch chassis or an adapter chip.  It sends the EEPROM or
// VPD reads, counts the replies and hands every image to the record
// builder; it stays after its first collection for the chassis' later
// riser card changes.
#pragma once

#include <cstdint>
#include <vector>

#include "qv/locid.h"

class MSG;

class VPDinit {};

class VPDget : public VPDinit {
  public:
    VPDget() { cec_mtms[0] = 0xFF; }

    int sendVPDreads();
    // 0, or -1 for a remote error or a frame that cannot be reached (the
    // FRU is then counted as one without VPD).
    int handleVPDresp(MSG* m);
    static bool weCare(uint8_t FRUid);
    int riserCardPlugged(int riser, int plug_event);
    void printIt() const;

    void setLoc(loc_id_t l) { locid = l; }
    loc_id_t getLoc() const { return locid; }
    void addFRU(uint8_t f) { FRUids.push_back(f); }
    void clearFRUs() { FRUids.clear(); }
    const std::vector<uint8_t>& getFRUs() const { return FRUids; }
    void bumpAcks() { ++ack_count; }
    int getAcks() const { return ack_count; }
    void setReadsInitiated() { reads_initiated = true; }
    bool getReadsInitiated() const { return reads_initiated; }
    void setWritesToVPD() { writesToVPD = true; }
    bool getWritesToVPD() const { return writesToVPD; }
    void setReadCECmtms() { readCECmtms = true; }
    bool getReadCECmtms() const { return readCECmtms; }
    void setBPAnum(int n) { BPAnum = n; }
    int getBPAnum() const { return BPAnum; }
    const uint8_t* getCECmtms() const { return cec_mtms; }

    loc_id_t locid{};
    std::vector<uint8_t> FRUids;
    // "No VPD" until the CEC's MTMS reply comes.
    uint8_t cec_mtms[16] = {};
    int BPAnum = 1;
    int ack_count = 0;
    bool reads_initiated = false;
    bool writesToVPD = false;
    bool readCECmtms = false;
    // The vport of the frame power assembly whose FRU list made the job (0
    // for others): the frame's sides follow it.
    uint32_t vport = 0;
};
