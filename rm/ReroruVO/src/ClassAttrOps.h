// The class- and resource-attribute answers the domain's data classes
// (network interfaces, communication groups) share: one persistent class
// attribute (Variety, read-only), three dynamic class attributes of
// quantum type, the notification and monitoring flags, the checks every
// set or get makes of its ids, and the helpers of a domain-wide change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rmf/RMClasses.h"
#include "rmf/RMValues.h"

namespace telk_rmf {
class RMSchedule;
class RMBaseTable;
}  // namespace telk_rmf

// The common error of a framework code, traced; the caller owns it.
cu_error_t* commonError(int code, const char* where, int line);

// A seen-id set for the repetition check of one request.
// Reports the dynamic attributes `ids` of `rcp` (each once, those in 0 ..
// count-1 that are monitored) as 32-bit values from `value`: through
// `resp`, or announced when there is none.  Nothing when none qualifies.
void reportDynUint32(telk_rmf::RMRcp* rcp, const int* ids, unsigned int count, int attrs,
                     uint32_t (*value)(telk_rmf::RMRcp* rcp, int id),
                     telk_rmf::RMAttributeValueResponse* resp);

// Forgets the scheduled operation `*op` (kept under `lock`) and removes
// it from `scheduler` outside the lock; nothing when none is scheduled.
void removeScheduledOp(std::mutex& lock, void** op, telk_rmf::RMSchedule* scheduler);

class SeenIds {
  public:
    // true the first time an id in 0..63 is seen; ids above are the
    // caller's range check.
    bool first(int id);

  private:
    uint64_t itsBits = 0;
};

// The persistent class attributes (only id 0) read from the class table's
// one row: each id answered (0x10006 above 0, 2632-002 when repeated).
void answerClassAttrs(telk_rmf::RMRccp* rccp, telk_rmf::RMBaseTable* classTable,
                      telk_rmf::RMAttributeValueResponse* resp, int* ids, unsigned int count,
                      bool complete);
// setClassAttributeValues: every attribute refused (Variety is read-only,
// any other id is not one), under the daemon's write lock.
void refuseClassSet(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                    unsigned int count);
// Notification flags of the persistent class attributes; enable answers
// the newly enabled ones' values.
void enableClassNotification(telk_rmf::RMRccp* rccp, telk_rmf::RMBaseTable* classTable,
                             telk_rmf::RMAttributeValueResponse* resp, int* ids,
                             unsigned int count);
void disableClassNotification(telk_rmf::RMRccp* rccp, telk_rmf::RMAttributeIdResponse* resp,
                              int* ids, unsigned int count);
// Monitoring flags of the dynamic class attributes 0..2; start answers the
// newly monitored ids with the value 1 (an event).
void startClassMonitoring(telk_rmf::RMRccp* rccp, telk_rmf::RMAttributeValueResponse* resp,
                          rm_monitoring_data_t* data, unsigned int count);
void stopClassMonitoring(telk_rmf::RMRccp* rccp, telk_rmf::RMAttributeIdResponse* resp, int* ids,
                         unsigned int count);
// The dynamic class attributes monitored among `ids`: 1 each, through the
// response when given, else as a notification.
void reportClassDyn(telk_rmf::RMRccp* rccp, int* ids, unsigned int count,
                    telk_rmf::RMAttributeValueResponse* resp);

// Notified persistent class attributes among `ids` (Variety, value 1)
// through the response when given, else as a notification.
void reportClassPers(telk_rmf::RMRccp* rccp, telk_rmf::RMBaseTable* classTable, int* ids,
                     unsigned int count, telk_rmf::RMAttributeValueResponse* resp);

// The rows of a table (none: none).
int tableRowCount(telk_rmf::RMBaseTable* table);
// Calls `make` with the handle and name of each row of a resource table
// that has a handle: the control points of the stored resources.  The
// values are the table's copies, freed after each call (also when it
// throws).
void forEachStoredResource(
    telk_rmf::RMBaseTable* table,
    const std::function<void(const qv_resource_handle_t*, const char*)>& make);
// enumerateResources / enumerateSelectResources over a resource table
// (none: no resources); the response completes.
void enumerateTableRows(telk_rmf::RMTree* tree, telk_rmf::RMBaseTable* table,
                        telk_rmf::RMEnumResourcesResponse* resp, const char* selection);

// The first resource control point of the class that is an Rcp and
// matches (match(Rcp*) true), none when none does.
template <typename Rcp, typename Match>
Rcp* findRcpWhere(telk_rmf::RMRccp* rccp, Match match) {
    struct Search {
        Match* match;
        Rcp* found;
    } s{&match, nullptr};
    rccp->enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            auto* s = static_cast<Search*>(user);
            auto* r = dynamic_cast<Rcp*>(rcp);
            if (r == nullptr || !(*s->match)(r)) return 1;
            s->found = r;
            return 0;
        },
        &s);
    return s.found;
}

// The node id of the group leader when this node is not it, else 0: the
// configuration operations of the domain's classes run there.
unsigned long long leaderNodeId();
// Whether a class operation changes the domain's configuration.
bool isConfigClassOp(telk_rmf::RMClassOps op);
bool isConfigResourceOp(telk_rmf::RMResourceOps op);

// Whether the node is in a domain and the configuration quorum holds: 0,
// else the error (2632-012 error 6, 2632-072 error 33) for the caller.
cu_error_t* domainChangeRefusal(const char* where);

// A selection text "<column> == <name quoted>" (cu_quote_expr_string_1).
std::string quotedSelection(const char* column, const char* name);

// Holds the daemon's configuration write lock for a scope.
class ConfigWriteLock {
  public:
    ConfigWriteLock();
    ~ConfigWriteLock();
    ConfigWriteLock(const ConfigWriteLock&) = delete;
    ConfigWriteLock& operator=(const ConfigWriteLock&) = delete;
};

// The persistent resource attributes of a class: their definitions (the
// order is the ids) and the id whose stored word shows only its low 16
// bits (-1 for none).
struct ResourceAttrTable {
    const telk_rmf::RMPersAttrDefs* defs;
    int count;
    int maskedId;
};
// The id checks of a resource attribute: 0x10006 out of range, 2632-002
// repeated, 0x10015 not in the resource's variety; none when it passes.
cu_error_t* resourceIdError(SeenIds& seen, int id, const ResourceAttrTable& table, uint32_t variety,
                            const char* where);
// getAttributeValues: every id checked, the others read in one call from
// the row of the resource's handle and answered; the response completes.
// With `answerRepeats` an id asked again is no error: it is read once and
// answered at each of its places.
void answerResourceAttrs(telk_rmf::RMRcp* rcp, telk_rmf::RMBaseTable* rows,
                         const ResourceAttrTable& table, uint32_t variety, int* ids,
                         unsigned int count, telk_rmf::RMAttributeValueResponse* resp,
                         bool answerRepeats = false);
// The notified ones among `ids` (ResourceHandle from the control point),
// through the response when given, else as a notification.
void reportResourceAttrs(telk_rmf::RMRcp* rcp, telk_rmf::RMBaseTable* rows,
                         const ResourceAttrTable& table, uint32_t variety, int* ids,
                         unsigned int count, telk_rmf::RMAttributeValueResponse* resp);
// Notification flags of persistent resource attributes; enable answers the
// newly enabled ones through reportResourceAttrs.
void enableResourceNotification(telk_rmf::RMRcp* rcp, telk_rmf::RMBaseTable* rows,
                                const ResourceAttrTable& table, uint32_t variety,
                                telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                unsigned int count);
void disableResourceNotification(telk_rmf::RMRcp* rcp, const ResourceAttrTable& table,
                                 uint32_t variety, telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                 unsigned int count);
// Answers the accepted ids of a set that failed elsewhere with the
// framework's "error in another attribute" (0x18026).
void answerOtherAttrFailed(telk_rmf::RMAttributeIdResponse* resp, const ResourceAttrTable& table,
                           const int* ids, size_t count);
// Answers a set whose values were checked one by one and not all passed
// (`errors[i]` the refusal of values[i], none where it passed): each
// refusal, and "error in another attribute" for the others.
void answerRefusedSet(telk_rmf::RMAttributeIdResponse* resp, const ResourceAttrTable& table,
                      const rm_attribute_value_t* values, const std::vector<cu_error_t*>& errors);

// The class control point both data classes build on: their registry
// tables, enumeration, the class attributes and the leader as the target of
// configuration operations.  With `classAttrsNeedDomain` get, enable and
// disable of class attributes answer 2632-012 outside a domain.
class DomainDataRccp : public telk_rmf::RMRccp {
  public:
    DomainDataRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp,
                   bool classAttrsNeedDomain);

    telk_rmf::RMBaseTable* getClassTable() override { return itsClassTable; }
    telk_rmf::RMBaseTable* getResourceTable() override { return itsResourceTable; }
    void enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) override;
    void enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                  char* selectString) override;
    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    void enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                          unsigned int count) override;
    void disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                           unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                   rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                  unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    unsigned long long getTargetNodeId(telk_rmf::RMClassOps op) override;

    telk_rmf::RMTree* getTree() const { return itsTree; }

  protected:
    // The class's two tables in itsTree (made when missing), the tree
    // mounted only meanwhile; the resource table becomes the framework's.
    void createTables(const char* classPath, telk_rmf::RMPersAttrDefs* classAttrs,
                      unsigned int classCount, const char* resourcePath,
                      telk_rmf::RMPersAttrDefs* resourceAttrs, unsigned int resourceCount,
                      unsigned int resourceFlags);
    // Deletes the resource control points and closes both tables.
    void releaseTables();

    telk_rmf::RMTree* itsTree = nullptr;
    telk_rmf::RMBaseTable* itsClassTable = nullptr;
    telk_rmf::RMBaseTable* itsResourceTable = nullptr;

  private:
    // 2632-012 for every id outside a domain when the class asks for it.
    bool refusedOutsideDomain(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                              unsigned int count);
    bool itsClassAttrsNeedDomain;
};

// The resource control point both data classes build on: the persistent
// attributes of its row (get, notification and report) by the class's
// attribute table, and the leader as the target of configuration
// operations.
class DomainDataRcp : public telk_rmf::RMRcp {
  public:
    DomainDataRcp(const qv_resource_handle_t* handle, DomainDataRccp* rccp, uint32_t variety,
                  const ResourceAttrTable& table);

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void enablePersResourceAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) override;
    void disablePersResourceAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                              unsigned int count) override;
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    unsigned long long getTargetNodeId(telk_rmf::RMResourceOps op) override;

    uint32_t getVariety() const { return itsVariety; }
    // Out of the class's monitor, a report of it in flight ended: the first
    // step of its release, taken while the resource is still whole.
    void stopMonitoring() { leaveMonitor(); }

  protected:
    telk_rmf::RMBaseTable* rows();

    uint32_t itsVariety;
    const ResourceAttrTable& itsTable;
};

// A resource whose one dynamic attribute is ConfigChanged (id 0, a State
// reported with its current value).
class ConfigChangedRcp : public DomainDataRcp {
  public:
    using DomainDataRcp::DomainDataRcp;

    void startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                      rm_monitoring_data_t* data, unsigned int count) override;
    void stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                     unsigned int count) override;
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;

  protected:
    uint32_t itsConfigChanged = 0;
};
