/*
 * One event of a condition for one association: what the response's
 * commands need, above all their environment, the ZAZI_ variables that
 * response scripts read.  Their names, their order and the form of every
 * value are an interface of the system and stay as they are.
 *
 * An event is shared by the commands queued for it through an atomic
 * reference count; whoever drops the last reference deletes it.  After
 * setEventResponseName it is only read.
 */
#ifndef EVRESPD_EVENT_H
#define EVRESPD_EVENT_H

#include <sys/time.h>

#include <atomic>
#include <string>

#include "nodeutil/qv_value.h"
#include "resclient/mc_client.h"

namespace evrespd {

class ZAziRmcp;

/* A handle as the event records write it: the two 16-bit halves of its
 * header, then its four id words. */
std::string handleText(const qv_resource_handle_t* handle);

class Event {
  public:
    /* The caller keeps what it passes; the event copies what it keeps.
     * Throws telk_base::CNoMemory. */
    Event(const qv_resource_handle_t* conditionHandle, const char* conditionName,
          const char* nodeName, const qv_array_t* nodeNames, unsigned int severity,
          const qv_resource_handle_t* resourceHandle, const char* resourceName,
          const char* classDisplayName, const char* className, const struct timeval* eventTime,
          mc_event_flags_t flags, const char* expression, const char* attrDisplayName,
          const char* attrName, qv_data_type_t valueType, const qv_value_t* value,
          const qv_resource_handle_t* eventResponseHandle, ZAziRmcp* rmcp);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const qv_resource_handle_t* getConditionRH() const { return &itsConditionHandle; }
    const qv_resource_handle_t* getEventResponseRH() const { return &itsResponseHandle; }
    const char* getConditionName() const { return itsConditionName.c_str(); }
    const char* getEventResponseName() const { return itsResponseName.c_str(); }
    const char* getNodeName() const { return itsNodeName.c_str(); }
    const struct timeval* getEventTimestamp() const { return &itsTime; }
    const mc_event_flags_t* getEventFlags() const { return &itsFlags; }
    /* The catalogue number of the event's kind: 91 (event) or 92 (rearm). */
    unsigned int getEventTypeMsgId() const { return itsTypeMsg; }

    /* The response's name, and its entry ZAZI_ER_NAME after the others
     * (given again, the entry is replaced). */
    void setEventResponseName(const char* name);

    /* The entries in their order, ended by a null; and their number. */
    char* const* getEnvironment() const { return itsEnv; }
    unsigned int getEnvCount() const { return itsEnvCount; }

    /* One more command uses the event. */
    void reference() { itsRefs.fetch_add(1, std::memory_order_relaxed); }
    /* A user is done; true when it was the last (the caller deletes it). */
    bool release() { return itsRefs.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    /* Events that exist now, in the whole process. */
    static long liveCount() { return theLive.load(); }

  private:
    static constexpr unsigned int kEnvSlots = 37;
    void add(const std::string& entry);

    qv_resource_handle_t itsConditionHandle;
    qv_resource_handle_t itsResponseHandle;
    std::string itsConditionName;
    std::string itsResponseName;
    std::string itsNodeName;
    struct timeval itsTime;
    mc_event_flags_t itsFlags;
    unsigned int itsTypeMsg;
    char* itsEnv[kEnvSlots] = {};
    unsigned int itsEnvCount = 0;
    int itsResponseNameSlot = -1;
    std::atomic<unsigned int> itsRefs{0};
    static std::atomic<long> theLive;
};

/* The value of an event's attribute as a structured value the condition
 * keeps: the fields of a structured value one by one (a handle among them as
 * its text), any other value as one field (a handle as its text too).
 * Numbers, texts and the arrays of numbers and texts are copied; the other
 * types keep their type and have no value.  One block the caller frees with
 * free().  Throws telk_base::CNoMemory. */
qv_structured_data_t* ZAziCtValueToSD(qv_data_type_t type, const qv_value_t* value);

}  // namespace evrespd

#endif
