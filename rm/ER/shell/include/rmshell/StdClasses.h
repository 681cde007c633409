/*
 * Class and resource control points whose virtual operations are the
 * standard ones of StdOps.h, with the class's tables and its daemon's
 * errors: a daemon's class derives from them and overrides only what it
 * does differently (define, undefine, its dynamic values, a set's own
 * checks).
 *
 * Enumeration, selection and refresh hold the class lock, as do the
 * daemons' define and undefine; the attribute operations leave locking to
 * the tables.
 */
#ifndef RMSHELL_STDCLASSES_H
#define RMSHELL_STDCLASSES_H

#include "rmf/RMClasses.h"
#include "rmshell/StdOps.h"

namespace rmshell {

class StdRccp : public telk_rmf::RMRccp {
  public:
    StdRccp(const char* className, rm_object_type_t type, telk_rmf::RMRmcp* rmcp,
            const ClassAttrs& attrs, const StdErrors& errors);

    telk_rmf::RMBaseTable* getClassTable() override;
    void enumerateResources(telk_rmf::RMEnumResourcesResponse* resp) override;
    void enumerateSelectResources(telk_rmf::RMEnumResourcesResponse* resp,
                                  char* selection) override;
    void validateResourceHandles(telk_rmf::RMValidateResourceHandlesResponse* resp,
                                 qv_resource_handle_t* handles, unsigned int count) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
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
    /* Answers success: the classes have no duty as coordinator. */
    void coordinatorElected(telk_rmf::RMSimpleResponse* resp) override;

    const ClassAttrs& attrs() const { return itsAttrs; }
    const StdErrors& errors() const { return itsErrors; }

  protected:
    /* The class table, which the class makes (and closes) itself. */
    void setClassTable(telk_rmf::RMBaseTable* table) { itsClassTable = table; }
    /* The class's two tables closed through the control point's tree (a
     * class's destructor). */
    void closeTables();

    /* Undefine's loop, under the class lock: each handle's resource (the
     * no-handle error without one) may be kept by `refuse` (its error), else
     * its row is deleted, the handle answered, `gone` told and the control
     * point deleted; the removed handles are announced in batches of
     * `batch`, the last after the response is completed and ResourceUndefined
     * reported.  An exception of one handle's removal answers that handle. */
    void undefineEach(telk_rmf::RMUndefineResourcesResponse* resp, qv_resource_handle_t* handles,
                      unsigned int count, size_t batch,
                      const std::function<cu_error_t*(telk_rmf::RMRcp&)>& refuse,
                      const std::function<void(telk_rmf::RMRcp&)>& gone);

  private:
    const ClassAttrs& itsAttrs;
    const StdErrors& itsErrors;
    telk_rmf::RMBaseTable* itsClassTable = nullptr;
};

class StdRcp : public telk_rmf::RMRcp {
  public:
    StdRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp, unsigned int variety,
           const ClassAttrs& attrs, const StdErrors& errors);

    void getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                            unsigned int count) override;
    void setAttributeValues(telk_rmf::RMAttributeIdResponse* resp, rm_attribute_value_t* values,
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

    const ClassAttrs& attrs() const { return itsAttrs; }
    const StdErrors& errors() const { return itsErrors; }

  protected:
    /* The set of setAttributeValues with a class's own hooks; the values
     * written. */
    std::vector<rm_attribute_value_t> setValues(telk_rmf::RMAttributeIdResponse* resp,
                                                rm_attribute_value_t* values, unsigned int count,
                                                const Hooks& hooks);

  private:
    const ClassAttrs& itsAttrs;
    const StdErrors& itsErrors;
};

}  // namespace rmshell

#endif
