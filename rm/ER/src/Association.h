/*
 * Zyb.Association: a link between one condition and one response.  While
 * its ActiveFlag is 1 an association is one user of its condition's
 * registration with the hub, and the condition's events reach its response.
 *
 * Locks.  The class lock (the framework's) guards the table and the control
 * points.  The condition class's registration calls may wait for the hub,
 * which may ask this daemon meanwhile, and the condition class's undefine
 * holds the condition class mutex while it removes associations here: so
 * the registration calls are never made with the class lock held.  They
 * are made after it, in the order the operations decided them, under the
 * registration mutex, which each operation that counts registrations takes
 * before the class lock.
 */
#ifndef EVRESPD_ASSOCIATION_H
#define EVRESPD_ASSOCIATION_H

#include <mutex>
#include <vector>

#include "ZAziRcp.h"
#include "resclient/mc_client.h"
#include "rmf/RMClasses.h"
#include "rmshell/StdClasses.h"

namespace evrespd {

class ConditionRccp;

/* What propagateEvent receives from a condition's event callback: valid for
 * the call only (the receiver copies what it keeps). */
struct CondEventRecord {
    const qv_resource_handle_t* conditionHandle;
    const char* conditionName;
    const char* nodeName;
    const qv_array_t* nodeNames; /* none, or a text array */
    uint32_t severity;
    const qv_resource_handle_t* resourceHandle;
    const char* resourceName;
    const char* classDisplayName; /* none, or the class's display name */
    const char* className;
    const char* attrDisplayName; /* none, or the attribute's display name */
    int64_t sec, usec;
    mc_event_flags_t flags;
    const char* expression; /* the rearm expression of a rearm event, else the event's */
    const mc_attribute_t* attrs;
};

class AssociationRccp : public rmshell::StdRccp {
  public:
    /* The kinds of removal: the associations of a condition, of a response. */
    enum Named : int { kOfCondition = 1, kOfResponse = 2 };

    AssociationRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp);
    ~AssociationRccp() override;

    void defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t* options,
                        rm_attribute_value_t* values, unsigned int count) override;
    void undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                           qv_structured_data_t* options, qv_resource_handle_t* handles,
                           unsigned int count) override;
    void invokeClassAction(telk_rmf::RMActionResponse* resp, int actionId,
                           qv_structured_data_t* data) override;

    /* At start, once the command queue exists: the condition class's start
     * (its result), or 0x200 without the condition class. */
    int StartUp();
    /* At the condition class's start: every association whose stored flag
     * is 1 registers its condition.  0, or 0x200 without the condition
     * class. */
    int registerActiveRes();
    /* One event of a condition: one Event per active association of it,
     * queued for its response.  Takes no lock; failures are traced. */
    void propagateEvent(const CondEventRecord* record);
    /* Removes every association naming the handle (`kind` says as what),
     * with their control points; the active associations of a response
     * unregister their conditions.  ResourceUndefined reported and the
     * bound ones announced when any went. */
    void deleteRHfromTable(int kind, const qv_resource_handle_t* handle);
    /* 0, or 0x202 with *error set when another association than `self`
     * links the same condition and response. */
    int validateAssoUnique(const qv_resource_handle_t* condition,
                           const qv_resource_handle_t* response, cu_error_t** error,
                           const qv_resource_handle_t* self = nullptr);
    /* 0 when the handle names an association, else 0x10008. */
    int validateAssoRH(const qv_resource_handle_t* handle);
    /* Class action 0: ActiveFlag of many associations at once. */
    void setActiveFlags(telk_rmf::RMActionResponse* resp, int actionId, qv_structured_data_t* data);

    /* A registration change decided under the class lock, made after it. */
    struct RegChange {
        qv_resource_handle_t condition;
        bool reg;
    };
    /* Makes the changes in order (the caller holds the registration mutex,
     * not the class lock); their errors are traced and released. */
    void applyRegChanges(const std::vector<RegChange>& changes);
    std::mutex& regMutex() { return itsRegMutex; }
    ConditionRccp* conditions();

  private:
    std::mutex itsRegMutex;
};

class AssociationRcp : public RowRcp {
  public:
    AssociationRcp(const qv_resource_handle_t* handle, AssociationRccp* rccp);

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    /* All or nothing: a failing value fails the whole set, and the values
     * that passed are answered so. */
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
                            unsigned int count) override;
    /* Writes the given attributes (id 0 skipped) in one call: 0, or 0x223
     * with *error set. */
    int setPersResourceAttrsToTable(rm_attribute_value_t* values, unsigned int count,
                                    cu_error_t** error);
    /* The notified values reported; ConfigChanged made 1 while monitored. */
    void reportConfigChanged(rm_attribute_value_t* values, unsigned int count);

    /* Whether the association counts as a user of its condition's
     * registration. */
    void setRegStatusOn() { itsRegStatus = 1; }
    void setRegStatusOff() { itsRegStatus = 0; }
    int getItsRegStatus() const { return itsRegStatus; }

  private:
    AssociationRccp* itsRccp;
    int itsRegStatus = 0;
};

telk_rmf::RMRccp* initAssociation(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp);

}  // namespace evrespd

#endif
