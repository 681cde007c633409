// The errors seen at one link location: repeats carry their counts and
// windows over before the analysis, the MP-fatal rule of the location, and
// the purge of errors whose windows have all ended.
#pragma once

#include <memory>
#include <vector>

#include "Error.h"
#include "vnm/mp_regs.h"
#include "vnm/msgpkt.h"

struct sma_register_t {
    uint32_t addr = 0;
    uint64_t value = 0;
};

class ErrorList {
  public:
    ErrorList() = default;
    ErrorList(ErrorList&&) = default;
    ErrorList& operator=(ErrorList&&) = default;

    int addError(Error& e);
    int updateError(unsigned int i, Error& e);
    int contains(Error& e);
    bool removeError(unsigned int i);
    bool removeError(Error& e);
    Error* getError(unsigned int i) { return list[i].get(); }
    int getSize() const { return int(list.size()); }
    unsigned int checkForStaleErrors();
    void print() const;
    lnk_id_t getLocation() const { return loc_ID; }
    void setLocation(lnk_id_t l) { loc_ID = l; }
    bool getDisabled() const { return linksDisabled; }
    void setDisabled(bool b) { linksDisabled = b; }
    unsigned getMPfatalCount() const { return MPfatalCount; }
    void setMPfatalCount(unsigned n) { MPfatalCount = n; }
    void incrementMPfatalCount() { ++MPfatalCount; }
    unsigned getMPfatalThreshold() const { return MPfatalThresh; }
    void setMPfatalThreshold(unsigned n) { MPfatalThresh = n; }
    unsigned getMPfatalInterval() const { return MPfatalIntvl; }
    void setMPfatalInterval(unsigned n) { MPfatalIntvl = n; }
    unsigned long getTimeMPfatalIntervalExpires() const { return MPfatalTimeIntervalExpires; }
    void setTimeMPfatalIntervalExpires(unsigned long t) { MPfatalTimeIntervalExpires = t; }
    bool isMPfatalHot() const { return mpFatalHot; }
    void setMPfatalHot(bool b) { mpFatalHot = b; }
    int processMPfatalError(Error& e);

    // The adapter disable's registers (the adapter path fills them).
    std::vector<sma_register_t> enableAdptrRegs;
    std::vector<MP_Regs_Cmd_t> disableAdptrRegs;

  private:
    int analyze(Error& e);

    std::vector<std::unique_ptr<Error>> list;
    lnk_id_t loc_ID{};
    bool linksDisabled = false;
    unsigned MPfatalThresh = 5, MPfatalIntvl = 1440, MPfatalCount = 0;
    unsigned long MPfatalTimeIntervalExpires = 0;
    bool mpFatalHot = false;
};
