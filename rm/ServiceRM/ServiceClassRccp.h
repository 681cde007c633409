/*
 * What the two class control points of the daemon share: the class row of
 * their class table and its attributes, read, set, notified and monitored
 * by the same rules over each class's own definitions.
 */
#ifndef SERVICERM_SERVICECLASSRCCP_H
#define SERVICERM_SERVICECLASSRCCP_H

#include <atomic>

#include "rmf/RMClasses.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMValues.h"
#include "seRequests.h"

class ServiceClassRccp : public telk_rmf::RMRccp {
  public:
    /* A class's attributes as its class control point serves them. */
    struct ClassModel {
        telk_rmf::RMPersAttrDefs* pers; /* persistent class attributes by id */
        int persCount;
        telk_rmf::RMDynAttrDefs* dyn; /* dynamic class attributes by id */
        int dynCount;
        int configChanged;               /* the dynamic attribute a written row reports */
        uint32_t getTraceId, setTraceId; /* the "_SED" points of get and set */
        bool repeatOfAccepted;           /* a set's repeat is one of an accepted value only */
    };

    ServiceClassRccp(const char* className, rm_object_type_t objectType, telk_rmf::RMRmcp* rmcp,
                     const ClassModel& model);

    telk_rmf::RMBaseTable* getClassTable() override { return classTable; }
    telk_rmf::RMMonitor* getMonitor() override { return monitor; }

    void getClassAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                 unsigned int count) override;
    void setClassAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                 rm_attribute_value_t* values, unsigned int count) override;
    void enablePersClassAttrsNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                          unsigned int count) override;
    void disablePersClassAttrsNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                           unsigned int count) override;
    /* The listed ids enabled for notification, from the row: into the
     * response, else as a change notification; only while bound. */
    void reportPersAttributeValues(int* ids, unsigned int count,
                                   telk_rmf::RMAttributeValueResponse* resp) override;
    void startMonitoringClassAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                   rm_monitoring_data_t* list, unsigned int count) override;
    void stopMonitoringClassAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                  unsigned int count) override;
    /* The listed ids that are monitored, each a quantum {id, QV_NONE, 1}. */
    void reportDynAttributeValues(int* ids, unsigned int count,
                                  telk_rmf::RMAttributeValueResponse* resp) override;
    void refreshConfig(telk_rmf::RMSimpleResponse* resp) override;
    void coordinatorElected(telk_rmf::RMSimpleResponse* resp) override;

  protected:
    /* Answers `id` with the common error "action not supported". */
    void actionNotSupported(telk_rmf::RMActionResponse* resp, int id);

    telk_rmf::RMBaseTable* classTable = nullptr;
    telk_rmf::RMMonitor* monitor = nullptr;

  private:
    bool validPers(int id) const { return id >= 0 && id < model.persCount; }
    bool validDyn(int id) const { return id >= 0 && id < model.dynCount; }
    /* The error of an id the class does not have. */
    SeRefusal persRefusal() const {
        return [this](int id) { return validPers(id) ? 0 : 0x10006; };
    }
    SeRefusal dynRefusal() const {
        return [this](int id) { return validDyn(id) ? 0 : 0x10006; };
    }

    ClassModel model;
    std::atomic<uint8_t> monitoredSet{0};
    std::atomic<uint8_t> notificationSet{0};
};

/* Error id of a repeated attribute (message 2 of the catalogue). */
inline constexpr int kErrRepeated = 0x18004;
/* The error id of a required attribute missing from a define request. */
inline constexpr int kErrRequired = 0x18006;

#endif /* SERVICERM_SERVICECLASSRCCP_H */
