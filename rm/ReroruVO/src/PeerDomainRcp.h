// A "Zyb.PeerDomain" resource: one peer domain defined on this node, made by
// the class control point from its resource table at start-up and by a
// define or InitConfig.  It serves the domain's persistent attributes from
// that table and its dynamic ones (operational state, the configuration
// changed mark, the operational-quorum state), and lends the domain's
// versioned-update object.  The online, offline and reset requests come
// with the domain's online and offline sequences; until then a domain
// stays offline (OpState 2).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "CurrentDomain.h"
#include "DomainModel.h"
#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"
#include "telk_base/CRunnable.h"

namespace telk_rmf {
class RMVerUpd;
}

class PeerDomainRccp;
class VIZTargetVector;

// The class definition of "Zyb.PeerDomain" (also what a define checks its
// values against).
extern telk_rmf::RMClassDef peerDomainClassDef;

// Persistent class attribute ids.
enum PeerDomainClassAttr : int { kPdcVariety = 0, kPdcOnlineDomain = 1 };
inline constexpr int kPdClassAttrs = 2;
// Dynamic class attribute ids (quantum: each report carries 1).
enum PeerDomainClassDynAttr : int {
    kPdcResourceDefined = 0,
    kPdcResourceUndefined = 1,
    kPdcConfigChanged = 2
};
inline constexpr int kPdDynClassAttrs = 3;

// Persistent resource attribute ids.
enum PeerDomainResourceAttr : int {
    kPdName = 0,
    kPdResourceHandle = 1,
    kPdVariety = 2,
    kPdTelkActiveVersion = 3,
    kPdMixedVersions = 4,
    kPdTSPort = 5,
    kPdGSPort = 6,
    kPdVIZPort = 7,
    kPdResourceClasses = 8
};
inline constexpr int kPdResourceAttrs = 9;
// Dynamic resource attribute ids.
enum PeerDomainDynAttr : int { kPdOpState = 0, kPdConfigChanged = 1, kPdOpQuorumState = 2 };
inline constexpr int kPdDynResourceAttrs = 3;

// The class actions, by id.
enum PeerDomainAction : int {
    kActPropagateConfig = 0,
    kActGetConfigDeltas = 1,
    kActInformConfigDeltas = 2,
    kActHarvest = 3,
    kActInitConfig = 4,
    kActRemoveConfig = 5,
    kActStartNode = 6,
    kActTestNetConnectivity = 7,
    kActInformCritRsrc = 8,
    kActCompleteMigration = 9,
    kActResolveOpQuorumTie = 10,
    kActGetDomainState = 11
};
inline constexpr int kPdActions = 12;

// The registry tables of the class, in the node-local tree.
inline constexpr const char* kPdClassTable = "/Zyb/PeerDomain/Class";
inline constexpr const char* kPdResourceTable = "/Zyb/PeerDomain/Resources";

// Default ports of a define that names none.
inline constexpr uint32_t kDefaultGroupPort = 12348;
inline constexpr uint32_t kDefaultVIZPort = 657;

class PeerDomainRcp : public telk_rmf::RMRcp, public DefinedDomain {
  public:
    // The framework adds it to the class.  The names are copied (a failed copy
    // throws telk_rmf::RMOperError "strdup"); activeVersion may be none.
    PeerDomainRcp(const qv_resource_handle_t* handle, const char* name, PeerDomainRccp* rccp,
                  uint32_t tsPort, uint32_t gsPort, uint32_t vizPort, const char* activeVersion,
                  uint32_t mixedVersions, uint32_t variety);
    // Gives back the versioned-update object however often it is lent.
    ~PeerDomainRcp() override;
    PeerDomainRcp(const PeerDomainRcp&) = delete;
    PeerDomainRcp& operator=(const PeerDomainRcp&) = delete;

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) override;
    void disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

    // DefinedDomain: the journal is the versioned-update object below.
    const char* getName() override { return itsName.c_str(); }
    DomainJournal* getJournal() override;
    void relJournal() override;
    const char* getActiveVersion() override { return getTelkActiveVersion(); }
    int getMixedVersions() override { return itsMixedVersions; }
    void setMixedVersions(int mixed) override { itsMixedVersions = uint8_t(mixed != 0); }

    // The domain's versioned-update object (made on first use, named by
    // the domain's id text), its tree mounted while lent; every borrow is
    // paired with one relVerUpd.
    telk_rmf::RMVerUpd* getVerUpd();
    void relVerUpd();

    // viz_opstate_t; a change is reported (dynamic attribute 0).
    int getOpState() const { return itsOpState; }
    void setOpState(int state);
    uint32_t getOpQuorumState() const;

    PeerDomainRccp* getRccp();
    // The resource id in text form (22 characters; the domain's directory).
    const char* getIdText() const { return itsIdText.c_str(); }
    uint32_t getTSPort() const { return itsTSPort; }
    uint32_t getGSPort() const { return itsGSPort; }
    uint32_t getVIZPort() const { return itsVIZPort; }
    const char* getTelkActiveVersion() const {
        return itsActiveVersion.empty() ? nullptr : itsActiveVersion.c_str();
    }
    uint32_t getTelkActiveVersionNum() const { return itsActiveVersionNum; }

  private:
    int itsOpState = 2;
    uint32_t itsConfigChanged = 0;
    uint32_t itsOpQuorumState = 1;
    std::string itsName;
    std::string itsIdText;
    std::mutex itsVerUpdLock;
    telk_rmf::RMVerUpd* itsVerUpd = nullptr;
    VerUpdJournal* itsJournal = nullptr;
    uint32_t itsVerUpdUses = 0;
    uint32_t itsTSPort;
    uint32_t itsGSPort;
    uint32_t itsVIZPort;
    std::string itsActiveVersion;
    uint32_t itsActiveVersionNum = 0;
    uint8_t itsMixedVersions = 0;
    uint8_t itsMonitored = 0;
    uint16_t itsNotified = 0;
};

// The one thread through which a state change of a domain runs (one per
// class control point, reserved with PeerDomainRccp::setStateChange).
class StateChangeThread final : public telk_base::CRunnable {
  public:
    explicit StateChangeThread(PeerDomainRccp* rccp);
    ~StateChangeThread();
    StateChangeThread(const StateChangeThread&) = delete;
    StateChangeThread& operator=(const StateChangeThread&) = delete;

    // Target 1 online or 2 offline of `domain` (none: the node's services
    // into the no-domain state); clears the remove flag.
    void setTarget(int target, PeerDomainRcp* domain);
    // After going offline, also remove the definition (and from `targets`,
    // taken over).
    void setRemoveDomain(VIZTargetVector* targets);
    void* run(void* argument) override;

    int getTarget() const { return itsTarget; }
    PeerDomainRcp* getDomain() const { return itsDomain; }

  private:
    PeerDomainRccp* itsRccp;
    int itsTarget = 2;
    PeerDomainRcp* itsDomain = nullptr;
    int itsRemoveDomain = 0;
    VIZTargetVector* itsTargets = nullptr;
};
