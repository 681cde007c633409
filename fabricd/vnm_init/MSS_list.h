// The time-of-day service list: which CECs hold the time-of-day master and
// backup roles, with their ids (0 to 15), and the CECs waiting to be chosen.
// All data are static: every object sees the one list.  The initialisation
// and recovery tasks call in; each public operation holds the list's mutex.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <list>

#include "init_trace.h"
#include "qv/locid.h"

// Time-of-day role of a CEC.
enum tod_type : uint32_t { TOD_SLAVE = 1, TOD_BACKUP = 2, TOD_MASTER = 3 };

enum mss_status_t : uint32_t {
    FUNCTIONAL = 0,
    NONFUNCTIONAL = 1,
    UPDATE_PENDING = 2,
    REUSEABLE = 3,
};

// One member.  Members are matched by frame and cage, except by getID.
struct mss_t {
    loc_id_t locid{};
    unsigned char id = 0;
    mss_status_t status = FUNCTIONAL;
    bool is_master = false;

    void setMaster(bool m) { is_master = m; }
    void setID(unsigned char i) { id = i; }
    void setLoc(loc_id_t l) { locid = l; }
    void setStatus(mss_status_t s) { status = s; }
    mss_status_t getStatus() const { return status; }
    bool isMaster() const { return is_master; }
    bool isFunctional() const { return status == FUNCTIONAL; }
    unsigned char getID() const { return id; }
};
using MSS_p = mss_t*;

class MSS_list {
  public:
    static constexpr unsigned char NO_ID = 0xFF;
    static constexpr int ADDED = 0;
    static constexpr int ALREADY_MEMBER = 9;
    static constexpr int NO_ID_LEFT = 5;
    // MSSselect fills the list up to this many members.
    static constexpr unsigned int MAX_MEMBERS = 8;

    MSS_list();

    bool inMSSlist(loc_id_t& loc);
    void makeAllSlaves();
    void setFunctional(loc_id_t& loc);
    void setNonFunctional(loc_id_t& loc);
    void setMaster(loc_id_t& loc, bool master);
    bool isMaster(loc_id_t& loc);
    bool isMasterID(unsigned char id);
    // Needs the whole location, chip included.
    unsigned char getID(loc_id_t& loc);
    void getMaster(loc_id_t& loc);
    void setMasterLoc(loc_id_t loc, unsigned char id);
    unsigned char getMasterid();
    tod_type getPersonality(loc_id_t& loc, unsigned char& id);
    int addToList(loc_id_t& loc, unsigned char id, tod_type personality);
    void addMaster(unsigned char id);
    void addCandidate(loc_id_t& loc);
    void PrintMSSlist();
    void PrintCandidateList();
    int functionalBackups();
    bool needsWork();
    // Takes the members ahead of the master off the list and marks the
    // non-functional backups UPDATE_PENDING; both go to priors.
    void getPriorBackups(std::list<loc_id_t>& priors);
    // Chooses members from the candidates; newguys receives the CECs whose
    // time-of-day registers must now be written.
    void MSSselect(std::list<loc_id_t>& newguys);
    bool isEmpty();

  private:
    friend struct MSS_listTestAccess;

    // The scoped hold of mss_mut.
    class MSSmut : public CheckedHold {
      public:
        MSSmut();
    };

    using iterator = std::list<mss_t>::iterator;

    // Steps that run inside another operation's hold.
    static int addToListLocked(loc_id_t& loc, unsigned char id, tod_type personality);
    static int getNextID(unsigned char& id);
    static bool in_legal_range(unsigned char masterid, unsigned char testid);
    static iterator findMSSpos(unsigned char id);
    static iterator masterLocked();
    static unsigned char masterIdLocked();

    // The list and the candidates, under mss_mut.
    static std::list<mss_t>& mss_list();
    static std::list<loc_id_t>& mss_candidates();
    static pthread_mutex_t mss_mut;
    static bool is_inited;
};

extern MSS_list MSSlist;
