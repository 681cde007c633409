// The job of one switch board event after the fabric is initialised: a
// riser plugged or pulled, or links that came up on the board's chips.  It
// reads the new links' neighbours, keeps the database's neighbours and
// statuses in step, restores missing error-report enables and hands the
// adapters it found to the initialisation control.
#pragma once

#include <cstdint>

#include "Switch.h"
#include "vnm/msgs.h"

class SwitchEvent : public Switch {
  public:
    SwitchEvent(loc_id_t loc, unsigned char& count);
    SwitchEvent(unsigned network, unsigned plane, unsigned type, unsigned frame, unsigned cage,
                unsigned char& count);

    // 0, or 3 when the device database refused an update.
    int RiserStatusChange(RiserStatChg_MSG* m);
    int SwitchLinkUp(SwLinkStatChg_MSG* m);
    virtual int SwJtagReadResp(SwJtagRead_MSG* m);
    virtual int SwJtagWriteResp(SwJtagWrite_MSG* m);
    int checkNbrRcvd(unsigned chip, unsigned port, unsigned nbr_loc) override;
    void printACKs() override;

    bool OutstandingAcks() const;
    unsigned char getEventCount() const { return EventCount; }
    int readErrorEnableRegs(unsigned chip);
    int writeErrorEnableRegs(unsigned chip, frs_register_t reg, int init);

    // The correlator of the job's requests.
    static constexpr uint8_t USER1 = 0x80;

    uint8_t EventCount = 0;
    SwLinkStatChg_MSG sw_msg;

  private:
    int checkSwitchLink(loc_id_t& my, unsigned port, loc_id_t& nbr, unsigned nbr_port,
                        bool recorded, loc_id_t& rn, unsigned rp);
    int checkAdapterLink(loc_id_t& my, unsigned port, loc_id_t& nbr, bool recorded, loc_id_t& rn,
                         unsigned rp);
    void logLinkUp(loc_id_t& my, unsigned port, loc_id_t& nbr, unsigned nbr_port, bool adapter);
};
