// The recovery task's register of open errors: one error list per link
// location, one flood-control entry per frame and cage, and the boards whose
// error reporting a flood has switched off.
#pragma once

#include <vector>

#include "ErrorList.h"
#include "SwitchError.h"

enum class linkType : uint32_t { SWITCH = 0, CEC = 1 };

// A status the disable changed in the device database, to be put back.
struct ChangedStatus {
    loc_id_t loc{};
    unsigned port = 0;
    status_t before = UNKNOWN, set = UNKNOWN;
};

// The flood-control entry of one frame and cage.  A disabled-link record
// also keeps what its disable changed: the enable registers read, per chip
// in chip order, and the statuses it set.
class Link {
  public:
    static constexpr unsigned linkFloodThreshold = 100;
    static constexpr unsigned linkFloodInterval = 300;
    static constexpr unsigned linkDownDuration = 60;

    unsigned getFrame() const { return frame; }
    void setFrame(unsigned f) { frame = f; }
    unsigned getCage() const { return cage; }
    void setCage(unsigned c) { cage = c; }
    unsigned getFloodCount() const { return floodCount; }
    void setFloodCount(unsigned n) { floodCount = n; }
    unsigned incrementFloodCount() { return ++floodCount; }
    unsigned getFloodInterval() const { return linkFloodTimeInterval; }
    void setFloodInterval(unsigned t) { linkFloodTimeInterval = t; }
    linkType getLinkType() const { return serial; }
    void setLinkType(linkType t) { serial = t; }
    bool isDisabled() const { return linksDisabled; }
    void setDisabled(bool b) { linksDisabled = b; }
    static unsigned getThreshold() { return linkFloodThreshold; }
    static unsigned getInterval() { return linkFloodInterval; }
    static unsigned getLinkDownDuration() { return linkDownDuration; }
    void printTitle() const;
    void print() const;

    // Snapshot of a disable (only in the disabled-link records).
    lnk_id_t where{};  // the error's link: network, plane and type of the chips
    std::vector<std::vector<frs_register_t>> savedRegs;  // per chip written, the values read
    std::vector<ChangedStatus> statuses;
    std::vector<unsigned> maskedAdapters;  // adapters whose masks were set to all ones

  private:
    unsigned frame = 0, cage = 0, floodCount = 0;
    linkType serial = linkType::SWITCH;
    unsigned linkFloodTimeInterval = 0;
    bool linksDisabled = false;
};

class WorkArea {
  public:
    WorkArea() { setDisabledCount(0); }

    int addError(Error& e);
    unsigned int checkForStaleErrors();
    int containsError(Error& e, int& index);
    int containsList(lnk_id_t loc);
    Error* getError(Error& e);
    bool removeErrorList(unsigned int index);
    bool removeError(Error& e);
    void addLink(Link l);
    int containsLink(Link l);
    bool removeLink(unsigned int i);
    unsigned getDisabledCount() const { return linksDisabledCount; }
    void setDisabledCount(unsigned n) { linksDisabledCount = n; }
    unsigned incrementDisabledCount() { return ++linksDisabledCount; }
    unsigned decrementDisabledCount() { return --linksDisabledCount; }
    bool areLinksDisabled() const { return linksDisabledCount != 0; }
    void print();

    int disableLink(int linkIndex, Error& e);
    int reenableLink();
    int enableSwLink(Error& e);
    int enableSMALink(Error& e);

    size_t listCount() const { return locList.size(); }
    const std::vector<Link>& links() const { return linkList; }
    const std::vector<Link>& disabled() const { return disabledLinks; }

  private:
    // The flood rule for the entry at li; false when the intake must end
    // (the daemon is shutting down).
    bool floodRule(int li, Error& e, char kase);
    void newLink(Link& l, Error& e);
    int disableSwitch(Link& record, SwitchError& e);
    void undoSwitch(Link& record, SwitchError& e);
    int disableCec(Link& record, class AdapterError& e);
    // Writes 0 to the mask registers of every adapter the disable masked.
    int unmaskCec(Link& record);

    std::vector<ErrorList> locList;
    std::vector<Link> linkList;
    bool linksDisabled = false;
    unsigned linksDisabledCount = 0;
    timeval now{};
    std::vector<Link> disabledLinks;
};
