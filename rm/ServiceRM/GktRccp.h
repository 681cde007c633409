/*
 * The class control point of "Zyb.Gkt", the class-only class of the
 * console's service settings: its class table, the class attributes with
 * their notification and monitoring, and the dispatch of its fifteen class
 * actions.  It also owns what the daemon keeps of the managed world (the
 * console identity, the surveillance timers, the scheduler, the sessions
 * and machine table, which later parts of the daemon fill).
 */
#ifndef SERVICERM_GKTRCCP_H
#define SERVICERM_GKTRCCP_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceClassRccp.h"
#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "seModel.h"

/* The switches and other-console knowledge of one managed machine (CEC).
 * Texts hold at most 24 characters. */
struct CECState {
    char mtm[25];
    char ms[25];
    char otherName[25];
    char otherID[25];
    char otherHost[25];
    uint32_t infoMask; /* 0x1: own console line read, 0x2: another console manages it */
    bool synced;
    bool syncStarted;
    bool occupied;
    bool callHome;
    bool eed[6]; /* by kEEDClasses */
    bool surveillance;
    bool survNotify;
};

/* The error classes of the extended-error-data switches, in record order. */
inline constexpr const char* kEEDClasses[6] = {"OS", "CECCSP", "CEC", "BPA", "PYM", "ROZU"};
inline constexpr char kGktSettingsDir[] = "/var/vyt/gkt/";
inline constexpr unsigned int kInitialTableSize = 16;

/* A machine type-model or serial that may name a file: not empty, at most
 * 24 characters, no "/", not "." or "..".  The values come from actions,
 * events and node attributes, so every file name built from them is
 * checked first. */
bool gktKeyUsable(const char* key);
/* Splits "id name host" into the three 25-byte fields, each cut at 24
 * characters; a text beginning with a space leaves the first empty. */
void __ParseInfo(const char* text, char* first, char* second, char* third);

class GktRccp : public ServiceClassRccp {
  public:
    GktRccp(const char* className, rm_object_type_t objectType, telk_rmf::RMRmcp* rmcp);
    ~GktRccp() override;

    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* input) override;

    /* The distributed session after the hub entered cluster mode; the
     * sessions come with the node-session part of the daemon. */
    virtual void initDRMCSession();
    /* Hands a changed event on for propagation; propagation comes with its
     * own part of the daemon. */
    virtual void intProcessServiceEvent(qv_resource_handle_t* handle, mc_attribute_t* changed,
                                        unsigned int count);

    /* Timers read, the machine table emptied, the surveillance bridge
     * started (on a thread of its own). */
    void initGktPrivate();
    /* The bridge closed; the sessions are not closed here. */
    void cleanupGktPrivate();

    // ---- the machine (CEC) table: records never move or go away once made,
    // so a pointer handed out stays valid; the table itself is guarded by
    // cecMutex, and callers that read a record's switches use the int* forms.
    bool addCEC(const char* mtm, const char* ms);
    bool removeCEC(const char* mtm, const char* ms);
    CECState* findCEC(const char* mtm, const char* ms);
    CECState* findCEC(unsigned int index);
    unsigned int getCECArrSize() const;
    int intGetCallHome(const char* mtm, const char* ms, int& flag);
    int intGetSurveillanceNotification(const char* mtm, const char* ms, int& flag);
    int GetEEDCollection(CECState* cec, const char* errorClass, int& flag);

    // ---- settings files
    void ReadSurvTimers(uint32_t& connected, uint32_t& disconnected, uint32_t& interval);
    void WriteSurvTimers(uint32_t connected, uint32_t disconnected, uint32_t interval);
    void ReadGKTSettings(const char* mtm, const char* ms, bool& callHome, bool& surveillance,
                         bool& notify);
    void WriteGKTSettings(const char* mtm, const char* ms, bool callHome, bool surveillance,
                          bool notify);
    /* Every saved per-machine surveillance switch to the bridge. */
    void InitSurvSettings();
    void intGetSurvTimers(uint32_t& connected, uint32_t& disconnected, uint32_t& interval);
    void intSetSurvTimers(const uint32_t& connected, const uint32_t& disconnected,
                          const uint32_t& interval);

    // ---- console information
    uint32_t getVytInfo(const char* mtm, const char* ms);
    void getVytInfo();
    /* This console's IPv4 address as dotted text, "" when it has none: a
     * result per call, since several kinds of thread ask. */
    std::string getIPAddr();

    bool intOnVyt() const { return onVyt; }
    const char* getVytName() const { return vytName; }
    const char* getVytID() const { return vytID; }
    const char* getVytHost() const { return vytHost; }

  protected:
    /* On the bridge's start thread once it answered (or gave up). */
    void surveillanceStarted(int rc);
    /* The sessions already active, told to a bridge that came late. */
    virtual void reportSessionsToBridge();

  private:
    CECState* findCECLocked(const char* mtm, const char* ms);
    /* 0 with the switch `which` of the machine in `flag`, 1 when unknown. */
    int intGetSwitch(const char* mtm, const char* ms, bool CECState::*which, int& flag);
    void resetCECTable();

    uint64_t propTree = 0;
    uint64_t propTable = 0;
    bool onVyt = false;
    char vytName[25] = "";
    char vytID[25] = "";
    char vytHost[25] = "";
    unsigned int remSessionCount = 0;
    unsigned int cecArrSize = 0;
    mutable std::mutex cecMutex;
    /* cecArrSize slots, each record a block of its own. */
    std::vector<std::unique_ptr<CECState>> cecArray;
    uint32_t survConnected = 0;
    uint32_t survDisconnected = 0;
    uint32_t survInterval = 0;
    telk_rmf::RMSchedule* scheduler = nullptr;
    void* refreshOperation = nullptr;
};

/* The class table's factory (Zyb.Gkt). */
telk_rmf::RMRccp* initGkt(const char* className, rm_object_type_t objectType,
                          telk_rmf::RMRmcp* rmcp);

#endif /* SERVICERM_GKTRCCP_H */
