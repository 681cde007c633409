/*
 * The per-id loops of notification and monitoring that the class control
 * points and the event's resource control point share, each over its own
 * flags and definitions.  A refusal gives the common error of an id the
 * request may not name (0x10006 unknown, 0x10015 outside the resource's
 * variety), or 0; the error names the request `op`.
 */
#ifndef SERVICERM_SEREQUESTS_H
#define SERVICERM_SEREQUESTS_H

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <vector>

#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "seModel.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"

using SeRefusal = std::function<int(int id)>;
using SeIdList = std::function<void(int* ids, unsigned int count)>;

/* An answer of one id with an error (null: done), released afterwards. */
inline void seAnswer(telk_rmf::RMAttributeValueResponse* resp, int id, cu_error_t* error) {
    resp->attributeValueErrorResponse(id, error);
    seRelease(error);
}
inline void seAnswer(telk_rmf::RMAttributeIdResponse* resp, int id, cu_error_t* error) {
    resp->attributeIdResponse(id, error);
    seRelease(error);
}

/* Notification enabled for each id not refused; `report` answers the ids
 * newly enabled with their values (an exception of it leaves them
 * unanswered); then the response completes. */
template <class T>
void seEnableNotification(telk_rmf::RMAttributeValueResponse* resp, int* ids, unsigned int count,
                          const char* op, std::atomic<T>& flags, const SeRefusal& refusal,
                          const SeIdList& report) {
    std::vector<int> list;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (const int code = refusal(id))
            seAnswer(resp, id, pkg_common_error(code, op, nullptr));
        else if (!(flags.fetch_or(T(1u << id)) & (1u << id)))
            list.push_back(id);
    }
    if (!list.empty()) {
        try {
            report(list.data(), static_cast<unsigned>(list.size()));
        } catch (std::exception&) {
        }
    }
    resp->responseComplete();
}

/* Notification disabled for each id not refused, each id answered. */
template <class T>
void seDisableNotification(telk_rmf::RMAttributeIdResponse* resp, int* ids, unsigned int count,
                           const char* op, std::atomic<T>& flags, const SeRefusal& refusal) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        const int code = refusal(id);
        if (code == 0) flags.fetch_and(T(~(1u << id)));
        seAnswer(resp, id, code != 0 ? pkg_common_error(code, op, nullptr) : nullptr);
    }
    resp->responseComplete();
}

/* Monitoring started for each id not refused, a sampled one (by `defs`)
 * also at the monitor through `add`, whose exception answers the id;
 * `report` answers the started ids; then the response completes. */
template <class T>
void seStartMonitoring(telk_rmf::RMAttributeValueResponse* resp, rm_monitoring_data_t* items,
                       unsigned int count, const char* op, std::atomic<T>& flags,
                       const telk_rmf::RMDynAttrDefs* defs, const SeRefusal& refusal,
                       const std::function<void(int id, int interval)>& add,
                       const SeIdList& report) {
    std::vector<int> started;
    for (unsigned i = 0; i < count; ++i) {
        const int id = items[i].rm_attribute_id;
        if (const int code = refusal(id)) {
            seAnswer(resp, id, pkg_common_error(code, op, nullptr));
            continue;
        }
        if (seSampled(defs[id].varType)) {
            try {
                add(id, items[i].rm_reporting_interval);
            } catch (std::exception& e) {
                seAnswer(resp, id, telk_rmf::RMMapExceptionToError(e));
                continue;
            }
        }
        flags.fetch_or(T(1u << id));
        if (std::find(started.begin(), started.end(), id) == started.end()) started.push_back(id);
    }
    if (!started.empty()) report(started.data(), static_cast<unsigned>(started.size()));
    resp->responseComplete();
}

/* Monitoring stopped for each id not refused, a monitored sampled one also
 * at the monitor through `remove`, whose exception answers the id (which
 * stays monitored); each id answered. */
template <class T>
void seStopMonitoring(telk_rmf::RMAttributeIdResponse* resp, int* ids, unsigned int count,
                      const char* op, std::atomic<T>& flags, const telk_rmf::RMDynAttrDefs* defs,
                      const SeRefusal& refusal, const std::function<void(int id)>& remove) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* error = nullptr;
        if (const int code = refusal(id)) {
            error = pkg_common_error(code, op, nullptr);
        } else {
            if ((flags.load() & (1u << id)) && seSampled(defs[id].varType)) {
                try {
                    remove(id);
                } catch (std::exception& e) {
                    error = telk_rmf::RMMapExceptionToError(e);
                }
            }
            if (error == nullptr) flags.fetch_and(T(~(1u << id)));
        }
        seAnswer(resp, id, error);
    }
    resp->responseComplete();
}

#endif /* SERVICERM_SEREQUESTS_H */
