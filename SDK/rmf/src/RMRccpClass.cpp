// The class-level defaults of RMRccp: persistent class attributes in the
// class table's single row, their change notification, monitoring of
// dynamic class attributes through the attribute monitor, match sets on the
// resource table, class actions and ACLs through the library's defaults, and
// the notifications to the library.  Also the resource control point's
// monitoring defaults, which register with the same monitor.
#include <cxxabi.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "RMForcedUnwind.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrorList.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "telk_base/CTraceComponent.h"

namespace telk_rmf {

namespace {

const char kFile[] = "SDK/rmf/RMRccpClass";

// Builds an error record from the common message set, with one optional text insert such as an
// attribute name. The caller owns the result, so callers put it in an OwnedError or an error slot
// that releases it.
cu_error_t* Common(int code, const char* insert = nullptr) {
    cu_error_t* e = nullptr;
    if (insert != nullptr)
        RMPkgCommonError(code, nullptr, &e, insert);
    else
        RMPkgCommonError(code, nullptr, &e);
    return e;
}

// Error slots released at the end of a request.
struct Errors {
    std::vector<cu_error_t*> v;
    // All slots start as null, and null means "no error here" to checkErrorList. The destructor
    // hands each slot to cu_rel_error_1, so a slot that is overwritten has to be released first,
    // as validateSetClassParmsCommon does.
    explicit Errors(size_t n) : v(n, nullptr) {}
    ~Errors() {
        for (cu_error_t* e : v) cu_rel_error_1(e);
    }
    cu_error_t*& operator[](size_t i) { return v[i]; }
    cu_error_t** data() { return v.data(); }
};

// Holds one error record for a scope. The responses below are passed `e` while its holder is still
// alive, and the record is released when the holder leaves scope, also when an exception passes
// through.
struct OwnedError {
    cu_error_t* e = nullptr;
    ~OwnedError() { cu_rel_error_1(e); }
};

cu_error_t* Caught(std::exception& ex) { return RMMapExceptionToError(ex); }

// Relies on the order of the qv_data_type_t enumeration: every type from QV_CHAR_PTR upwards
// counts as one whose value is a heap pointer. FreeAttrValues decides by this test what to free.
bool IsPointer(qv_data_type_t t) { return t >= QV_CHAR_PTR; }

// Reads the persistent class attributes `ids` from row 0 of the class table
// into `out` (ids, types and values); the caller frees pointer values.
void ReadClassRow(RMBaseTable* table, RMClassDef* def, const std::vector<int>& ids,
                  std::vector<rm_attribute_value_t>* out) {
    std::vector<char*> names;
    // Sized up front, because `ptrs` keeps addresses of its elements; growing the vector in the
    // loop would leave those pointers dangling.
    std::vector<qv_value_t> values(ids.size());
    std::vector<qv_value_t*> ptrs;
    for (size_t i = 0; i < ids.size(); ++i) {
        // The ids index the class definition unchecked, so callers must have range-checked them
        // against persClassAttrCount.
        names.push_back(const_cast<char*>(def->pPersClassAttrs[ids[i]].pName));
        ptrs.push_back(&values[i]);
    }
    // With no ids neither the table nor the definition is touched. getClassAttributeValues depends
    // on this: when either is null it has refused every id and still calls here with an empty
    // list.
    if (!ids.empty()) table->getFieldsByIndex(0, names.data(), ptrs.data(), unsigned(ids.size()));
    // Cleared after the read, so if the read throws, `out` is as the caller passed it and can
    // still go to FreeAttrValues.
    out->clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        rm_attribute_value_t a{};
        a.rm_attribute_id = ids[i];
        a.rm_data_type = def->pPersClassAttrs[ids[i]].dataType;
        a.rm_value = values[i];
        out->push_back(a);
    }
}

// Frees one level, the pointer held by each value, and empties the vector, so a second call on the
// same vector does nothing.
void FreeAttrValues(std::vector<rm_attribute_value_t>& v) {
    for (auto& a : v)
        if (IsPointer(a.rm_data_type)) free(a.rm_value.ptr_char);
    v.clear();
}

// Tells whether an attribute is to be registered with the attribute monitor. Start and stop use
// the same test, so that what one adds the other removes.
bool DynSampled(const RMDynAttrDefs& d) { return RMAttrSampled(d.varType, d.properties); }

// The response a report hook answers a start of monitoring through: every
// answer goes on to the request's response, and the attribute ids answered
// are noted, so that the default can answer those the hook left out.  The
// request is completed by the default, after the hook; a redirect ends it.
class ReportedIds : public RMAttributeValueResponse {
  public:
    explicit ReportedIds(RMAttributeValueResponse* r) : itsResp(r) {}
    int attributeValueResponse(rm_attribute_value_t* values, unsigned int count) override {
        for (unsigned i = 0; values != nullptr && i < count; ++i) note(values[i].rm_attribute_id);
        return itsResp->attributeValueResponse(values, count);
    }
    int attributeValueErrorResponse(int attrId, cu_error_t* err) override {
        // An id answered with an error counts as answered too; otherwise it would get a second
        // answer saying that it had started.
        note(attrId);
        return itsResp->attributeValueErrorResponse(attrId, err);
    }
    int attributeValueWarningResponse(cu_error_t* err, rm_attribute_value_t* value) override {
        // A warning may come without a value, and then there is no id to note.
        if (value != nullptr) note(value->rm_attribute_id);
        return itsResp->attributeValueWarningResponse(err, value);
    }
    // Swallowed on purpose: passing it on would end the request before the ids the hook left out
    // have had their answer, and the default would then complete it a second time.
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned long long node) override {
        // Remembered so that StartMonitoringDefault stops after the hook and neither answers
        // further ids nor completes the request.
        redirected = true;
        return itsResp->redirectResponse(node);
    }
    int getClientLocale(rm_get_locale_type_t type, int item, char** out) override {
        return itsResp->getClientLocale(type, item, out);
    }
    bool answered(int id) const {
        return std::find(itsIds.begin(), itsIds.end(), id) != itsIds.end();
    }
    bool redirected = false;

  private:
    void note(int id) {
        if (!answered(id)) itsIds.push_back(id);
    }
    RMAttributeValueResponse* itsResp;
    std::vector<int> itsIds;
};

// A monitored attribute that has no value yet (a state that only changes
// later, or a value the manager reports after the start) is answered
// started without one: the start answer of no data type with an empty
// warning, which carries no error record.  The hub then watches it and
// takes its values as the manager notifies them.
void AnswerStartedWithoutValue(RMAttributeValueResponse* resp, int id) {
    // Both records live on the stack for the length of the call, and the zeroed error record is
    // passed by address, so the warning has a record but no content.
    cu_error_t none{};
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_UNKNOWN;
    resp->attributeValueWarningResponse(&none, &v);
}

// Start and stop of monitoring, shared by the class (dynamic class
// attributes) and its resources (dynamic resource attributes).  `cp` is the
// RMRccp or RMRcp; `add` and `remove` register with the class's monitor.
template <class CP, class Add>
RMF_CATCHES_FORCED_UNWIND void StartMonitoringDefault(CP* cp, RMAttributeValueResponse* resp,
                                                      rm_monitoring_data_t* data,
                                                      unsigned int count, RMClassDef* def,
                                                      RMDynAttrDefs* dyn, unsigned int dynCount,
                                                      bool warnOnThrow, Add add) {
    // Holds the entries that really started. With dynCount 4 and a request for ids 1, 9 and 2, id
    // 9 is answered with 0x10006 and the entries for 1 and 2 are kept. If the report hook then
    // answers just id 1, id 2 is answered as started without a value. Ids in here are
    // range-checked, so they may index `dyn` later.
    std::vector<rm_monitoring_data_t> collected;
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        OwnedError err;
        if (def == nullptr) {
            err.e = Common(0x10000);
        } else if (id < 0 || unsigned(id) >= dynCount) {
            err.e = Common(0x10006);
        } else {
            try {
                // The flag is set before the hook runs, so the hook already sees the attribute as
                // monitored.
                cp->setMonitoringFlag(id);
                cp->startMonitoring(id, unsigned(data[i].rm_reporting_interval));
                collected.push_back(data[i]);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (std::exception& ex) {
                err.e = Caught(ex);
                // Resources report a failed start as a warning on an otherwise empty value, the
                // class reports it as an error. The `continue` keeps the same id from also getting
                // the error answer below.
                if (warnOnThrow) {
                    rm_attribute_value_t v{};
                    v.rm_attribute_id = id;
                    resp->attributeValueWarningResponse(err.e, &v);
                    continue;
                }
            }
        }
        if (err.e != nullptr) resp->attributeValueErrorResponse(id, err.e);
    }
    if (!collected.empty()) {
        std::vector<int> ids;
        for (auto& c : collected) ids.push_back(c.rm_attribute_id);
        // Every attribute started is answered, also those the hook has no
        // value for: an answer without its entries is a broken one to the
        // hub.
        ReportedIds reported(resp);
        // One call covers all started ids. The hook gets the wrapper instead of the real response,
        // which is how its answers become known here.
        cp->reportDynAttributeValues(ids.data(), unsigned(ids.size()), &reported);
        if (reported.redirected) return;
        for (int id : ids)
            if (!reported.answered(id)) AnswerStartedWithoutValue(resp, id);
    }
    // The request is completed before any attribute is registered with the monitor, so a failure
    // to register cannot change an answer already given.
    resp->responseComplete();
    for (auto& c : collected) {
        if (!DynSampled(dyn[c.rm_attribute_id])) continue;
        try {
            add(int(c.rm_reporting_interval), c.rm_attribute_id);
        } catch (abi::__forced_unwind&) {
            // A thread being cancelled unwinds through here as a forced unwind. It has to be
            // rethrown, since the C++ runtime ends the process when a handler swallows it, and the
            // catch-all that follows would do so. The other handlers in this file follow the same
            // pattern.
            throw;
        } catch (...) {
            // Without the monitor the attribute is only reported on request.
        }
    }
}

// Counterpart of StartMonitoringDefault. It gives one answer for each id in the request, in
// request order, with a null error for success.
template <class CP, class Remove>
RMF_CATCHES_FORCED_UNWIND void StopMonitoringDefault(CP* cp, RMAttributeIdResponse* resp, int* ids,
                                                     unsigned int count, RMClassDef* def,
                                                     RMDynAttrDefs* dyn, unsigned int dynCount,
                                                     Remove remove) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        OwnedError err;
        if (def == nullptr) {
            err.e = Common(0x10000);
        } else if (id < 0 || unsigned(id) >= dynCount) {
            // An id in range that is not being monitored falls through all branches and is
            // answered without error, so stopping twice, or naming an id twice in one request, is
            // harmless to the caller.
            err.e = Common(0x10006);
        } else if (cp->testMonitoringFlag(id)) {
            try {
                // The monitor entry goes first, so that sampling ends before the stop hook runs.
                // If the removal throws, the flag is still set and a later stop request goes
                // through these steps again.
                if (DynSampled(dyn[id])) remove(id);
                cp->clearMonitoringFlag(id);
                cp->stopMonitoring(id);
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (std::exception& ex) {
                err.e = Caught(ex);
            }
        }
        resp->attributeIdResponse(id, err.e);
    }
    resp->responseComplete();
}

}  // namespace

// Returns 1 as soon as one slot holds an error and 0 otherwise, also for an empty list.
int checkErrorList(cu_error_t** errors, unsigned int count) {
    for (unsigned i = 0; i < count; ++i)
        if (errors[i] != nullptr) return 1;
    return 0;
}

// Plain function given to the resource table as its change callback. `rccp` is the `this` pointer
// that startMonitoringMatchSet registered with it, which is what makes the cast valid. A null key
// is passed on as a null handle.
void stubChangeCallback(void* rccp, qv_value_t* key, rm_match_set_change_t* changes,
                        unsigned int count) {
    static_cast<RMRccp*>(rccp)->notifyMatchSetsChanged(key ? key->ptr_rsrc_handle : nullptr,
                                                       changes, count);
}

// ---- persistent class attributes ---------------------------------------------------

RMF_CATCHES_FORCED_UNWIND void RMRccp::getClassAttributeValues(RMAttributeValueResponse* resp,
                                                               int* ids, unsigned int count) {
    // Both lock objects live until the method returns, so the row is read and the answers are
    // given while they are held.
    RMVerUpdRdLock rd(getVerUpd());
    RMVerUpdRdLockForVU rdvu(getVerUpd());
    RMClassDef* def = getClassDef();
    RMBaseTable* table = getClassTable();
    // Ids that passed the checks, without duplicates. For a request of 2, 5, 2 the third entry is
    // refused with 0x18004 and the attribute's name, and 2 and 5 are read together in one table
    // access.
    std::vector<int> valid;
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        if (def == nullptr || table == nullptr)
            err.e = Common(0x10000);
        else if (ids[i] < 0 || unsigned(ids[i]) >= def->persClassAttrCount)
            err.e = Common(0x10006);
        else
            for (unsigned k = 0; k < i && err.e == nullptr; ++k)
                if (ids[k] == ids[i]) err.e = Common(0x18004, def->pPersClassAttrs[ids[i]].pName);
        if (err.e != nullptr)
            resp->attributeValueErrorResponse(ids[i], err.e);
        else
            valid.push_back(ids[i]);
    }
    std::vector<rm_attribute_value_t> values;
    try {
        ReadClassRow(table, def, valid, &values);
        for (auto& v : values) resp->attributeValueResponse(&v, 1);
        FreeAttrValues(values);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (std::exception& ex) {
        FreeAttrValues(values);
        OwnedError err;
        err.e = Caught(ex);
        // The row is read as a whole, so a failed read concerns every accepted id and each is
        // answered with the same record. The ids refused earlier have had their answer already.
        for (int id : valid) resp->attributeValueErrorResponse(id, err.e);
    }
    resp->responseComplete();
}

// Checks each requested value against the class definition and fills errors[i] for values[i]. The
// definition must not be null. Errors are collected for the whole request instead of stopping at
// the first.
void RMRccp::validateSetClassParmsCommon(RMClassDef* classDef, rm_attribute_value_t* values,
                                         cu_error_t** errors, unsigned int count) {
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        if (id < 0 || unsigned(id) >= classDef->persClassAttrCount) {
            errors[i] = Common(0x10006);
            // An id out of range has no definition entry, so the checks below cannot be made for
            // it.
            continue;
        }
        const RMPersAttrDefs& d = classDef->pPersClassAttrs[id];
        // Each slot holds one error, so a later check replaces and releases the earlier one. A
        // value that repeats an id and also has the wrong data type therefore ends with 0x10014,
        // not 0x18004.
        auto keep = [&](cu_error_t* e) {
            cu_rel_error_1(errors[i]);
            errors[i] = e;
        };
        for (unsigned k = 0; k < i; ++k)
            if (values[k].rm_attribute_id == id) {
                keep(Common(0x18004, d.pName));
                break;
            }
        // Property bit 0x20 marks attributes that this request may not set.
        if (d.properties & 0x20) keep(Common(0x10005));
        if (values[i].rm_data_type != d.dataType) keep(Common(0x10014));
    }
}

// Hook for a class's own checks; the default accepts everything. It is given one entry for each
// persistent class attribute, indexed by attribute id, where QV_UNKNOWN marks those not being set.
// An error put in the slot of an attribute id refuses the whole request.
int RMRccp::validateSetClassParms(rm_attribute_value_t*, cu_error_t**, unsigned int) { return 0; }

RMF_CATCHES_FORCED_UNWIND void RMRccp::setClassAttributeValues(RMAttributeIdResponse* resp,
                                                               rm_attribute_value_t* values,
                                                               unsigned int count) {
    RMVerUpdWrLock wr(getVerUpd());
    RMClassDef* def = getClassDef();
    RMVerUpd* vu = getVerUpd();
    OwnedError request;
    const unsigned n = def ? def->persClassAttrCount : 0;
    // The two lists are indexed differently: valueErrors by position in the request, attrErrors by
    // attribute id. With four attributes and a request that sets just id 2, valueErrors has one
    // slot and attrErrors has four.
    Errors valueErrors(count), attrErrors(n);
    if (def == nullptr || vu == nullptr) {
        request.e = Common(0x1000C);
    } else {
        // The request spread out by attribute id. When just id 2 of four is set, full[2] holds the
        // value and entries 0, 1 and 3 stay QV_UNKNOWN. Copying the requested values in has to
        // wait for the common checks, because the ids are used as indexes.
        std::vector<rm_attribute_value_t> full(n);
        for (unsigned i = 0; i < n; ++i) {
            full[i] = {};
            full[i].rm_attribute_id = int(i);
            full[i].rm_data_type = QV_UNKNOWN;
        }
        validateSetClassParmsCommon(def, values, valueErrors.data(), count);
        if (!checkErrorList(valueErrors.data(), count)) {
            for (unsigned i = 0; i < count; ++i) full[values[i].rm_attribute_id] = values[i];
            try {
                validateSetClassParms(full.data(), attrErrors.data(), n);
                if (!checkErrorList(attrErrors.data(), n)) {
                    try {
                        // The change is first queued and then carried out by doUpdates. If either
                        // step throws, the queue is cleared so that the change is not left for a
                        // later update, and the exception goes on to the outer handler, which
                        // turns it into the request's error.
                        vu->chgClass(unsigned(getObjectId()), full.data(), n, nullptr);
                        char* locale = nullptr;
                        resp->getClientLocale(RM_LOCALE_CATEGORY, 5, &locale);
                        vu->doUpdates(locale);
                    } catch (abi::__forced_unwind&) {
                        throw;
                    } catch (...) {
                        vu->clearUpdates();
                        throw;
                    }
                }
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (std::exception& ex) {
                request.e = Caught(ex);
            }
        }
    }
    // Replaces the request's error in place through the error map before it is sent to the client.
    if (request.e != nullptr) RMMapError(8, &request.e, RMErrorMapTable, RMErrorMapCount);
    const bool failed = request.e != nullptr || checkErrorList(valueErrors.data(), count) ||
                        checkErrorList(attrErrors.data(), n);
    // The request succeeds or fails as a whole. On failure each value gets the most specific error
    // there is: its own from the common checks, then its own from the hook, then the error of the
    // update.
    for (unsigned i = 0; i < count; ++i) {
        const int id = values[i].rm_attribute_id;
        if (!failed) {
            resp->attributeIdResponse(id, nullptr);
        } else if (valueErrors[i] != nullptr) {
            resp->attributeIdResponse(id, valueErrors[i]);
        } else if (id >= 0 && unsigned(id) < n && attrErrors[id] != nullptr) {
            resp->attributeIdResponse(id, attrErrors[id]);
        } else if (request.e != nullptr) {
            resp->attributeIdResponse(id, request.e);
        } else {
            // This value was acceptable but another in the request was not, so it is answered with
            // 0x18026 to show that it was not set either. The id is in range here, as any other
            // would have an entry in valueErrors.
            OwnedError other;
            other.e = Common(0x18026, def->pPersClassAttrs[id].pName);
            resp->attributeIdResponse(id, other.e);
        }
    }
    resp->responseComplete();
}

void RMRccp::invokeClassAction(RMActionResponse* resp, int actionId, qv_structured_data_t* data) {
    // The library's default method answers through the library's own response object, so nothing
    // is completed here. The ACL methods below work in the same way.
    getDefRccpMethods()->InvokeClassAction(this, resp->getLibResp(), viz_action_id_t(actionId),
                                           data);
}

// ---- notification of persistent class attributes ---------------------------------------

RMF_CATCHES_FORCED_UNWIND void RMRccp::enablePersClassAttrsNotification(
    RMAttributeValueResponse* resp, int* ids, unsigned int count) {
    RMClassDef* def = getClassDef();
    std::vector<int> collected;
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        if (def == nullptr)
            err.e = Common(0x10000);
        else if (ids[i] < 0 || unsigned(ids[i]) >= def->persClassAttrCount)
            err.e = Common(0x10006);
        if (err.e != nullptr) {
            resp->attributeValueErrorResponse(ids[i], err.e);
        } else if (!testNotificationFlag(ids[i])) {
            // The flag must be set before the values are reported, because
            // reportPersAttributeValues skips ids whose flag is clear. Ids that were already
            // enabled, or that appear a second time in the request, are not collected and get no
            // value again.
            setNotificationFlag(ids[i]);
            collected.push_back(ids[i]);
        }
    }
    if (!collected.empty()) {
        try {
            reportPersAttributeValues(collected.data(), unsigned(collected.size()), resp);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // The values are only a courtesy of the enable request.
        }
    }
    resp->responseComplete();
}

void RMRccp::disablePersClassAttrsNotification(RMAttributeIdResponse* resp, int* ids,
                                               unsigned int count) {
    RMClassDef* def = getClassDef();
    for (unsigned i = 0; i < count; ++i) {
        OwnedError err;
        if (def == nullptr)
            err.e = Common(0x10000);
        else if (ids[i] < 0 || unsigned(ids[i]) >= def->persClassAttrCount)
            err.e = Common(0x10006);
        else
            clearNotificationFlag(ids[i]);
        // Disabling an attribute that was not enabled is answered as success as well.
        resp->attributeIdResponse(ids[i], err.e);
    }
    resp->responseComplete();
}

// Reads the current values of the given attributes and sends them as one batch, to `resp` if there
// is one and otherwise to the library as a change notification. Ids that are out of range, not
// enabled or repeated are dropped silently: for 3, 3, 7 with just 3 enabled, one value is sent.
void RMRccp::reportPersAttributeValues(int* ids, unsigned int count,
                                       RMAttributeValueResponse* resp) {
    RMClassDef* def = getClassDef();
    if (def == nullptr) return;
    std::vector<int> take;
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] < 0 || unsigned(ids[i]) >= def->persClassAttrCount) continue;
        if (!testNotificationFlag(ids[i])) continue;
        bool seen = false;
        for (int t : take) seen = seen || t == ids[i];
        if (!seen) take.push_back(ids[i]);
    }
    // With nothing left to report, no empty batch is sent.
    if (take.empty() || getClassTable() == nullptr) return;
    std::vector<rm_attribute_value_t> values;
    try {
        ReadClassRow(getClassTable(), def, take, &values);
        if (resp != nullptr)
            resp->attributeValueResponse(values.data(), unsigned(values.size()));
        else
            notifyPersistentClassAttrsModified(values.data(), unsigned(values.size()));
    } catch (...) {
        // The strings and other pointer values belong to this method, so they are freed on both
        // paths. The rethrow also lets a forced unwind pass.
        FreeAttrValues(values);
        throw;
    }
    FreeAttrValues(values);
}

// ---- monitoring of dynamic class attributes ------------------------------------------------

void RMRccp::startMonitoringClassAttrs(RMAttributeValueResponse* resp, rm_monitoring_data_t* data,
                                       unsigned int count) {
    RMClassDef* def = getClassDef();
    // Without a class definition `dyn` is null and the count is 0. Each id is then refused, so the
    // null pointer is not indexed and the lambda does not run.
    StartMonitoringDefault(this, resp, data, count, def, def ? def->pDynClassAttrs : nullptr,
                           def ? def->dynClassAttrCount : 0, false, [&](int interval, int id) {
                               // Without a monitor the attribute still counts as started, but
                               // nothing samples it.
                               if (getMonitor())
                                   getMonitor()->addRccpAttribute(this, interval, id, 0);
                           });
}

// By default there is nothing to do to start an attribute, so each valid id starts. As the default
// reportDynAttributeValues answers nothing either, such ids are answered as started without a
// value.
void RMRccp::startMonitoring(int, unsigned int) {}

void RMRccp::stopMonitoringClassAttrs(RMAttributeIdResponse* resp, int* ids, unsigned int count) {
    RMClassDef* def = getClassDef();
    StopMonitoringDefault(this, resp, ids, count, def, def ? def->pDynClassAttrs : nullptr,
                          def ? def->dynClassAttrCount : 0, [&](int id) {
                              if (getMonitor()) getMonitor()->removeRccpAttribute(this, id);
                          });
}

void RMRccp::stopMonitoring(int) {}
void RMRccp::reportDynAttributeValues(int*, unsigned int, RMAttributeValueResponse*) {}
void RMRccp::connectionChanged(rm_conn_changed_t) {}

// ---- match sets --------------------------------------------------------------------------

RMF_CATCHES_FORCED_UNWIND void RMRccp::startMonitoringMatchSet(
    RMEnumResourcesResponse* resp, char* selectString, unsigned long long matchSetId,
    rm_match_set_monitor_opts_t options) {
    RMBaseTable* table = getResourceTable();
    if (table == nullptr) {
        OwnedError err;
        err.e = Common(0x10000);
        resp->responseCompleteError(err.e);
        return;
    }
    // These variables record how far the work has got. Each is set after its step succeeds and
    // reset once the step is undone, so the handler below releases what is still held and nothing
    // twice.
    RMTree* tree = table->getTree();
    RMLockSet_t set{};
    bool locked = false, added = false;
    RMBaseTable* selection = nullptr;
    RMTableMetadata* meta = nullptr;
    try {
        RMBaseTable* exclusive[1] = {table};
        // The table is locked before the monitor is added and stays locked until the rows are
        // listed. A change can therefore not fall between the list sent to the client and the
        // first change notification.
        set = tree->lockTables(nullptr, 0, exclusive, 1, RM_SCOPE_LOCAL);
        locked = true;
        table->setChangeCallback(stubChangeCallback, this);
        table->addChangeMonitor(selectString, matchSetId, options);
        added = true;
        char* column = const_cast<char*>("ResourceHandle");
        RMBaseTable* rows = table;
        // A null or empty select string means every row, which are then read from the resource
        // table itself. Otherwise the selection is a table of its own that has to be closed.
        if (selectString != nullptr && selectString[0] != '\0')
            rows = selection = table->selectText(&column, 1, selectString);
        meta = rows->getMetadata(0);
        for (int r = 0; r < meta->number_of_rows; ++r) {
            qv_value_t v{};
            rows->getFieldByIndex(unsigned(r), column, &v);
            resp->enumResourcesResponse(v.ptr_rsrc_handle);
            // The field read hands over an allocated handle, which is freed here once it has been
            // answered.
            free(v.ptr_rsrc_handle);
        }
        rows->freeMetadata(meta);
        meta = nullptr;
        if (selection != nullptr) {
            selection->getTree()->closeTable(selection);
            selection = nullptr;
        }
        tree->unlockTables(set);
        locked = false;
        resp->responseComplete();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (std::exception& ex) {
        OwnedError err;
        err.e = Caught(ex);
        try {
            // Metadata is freed through the table it came from, so this comes before the selection
            // is closed. The change monitor is removed while the lock is still held, and the lock
            // goes last.
            if (meta != nullptr) (selection ? selection : table)->freeMetadata(meta);
            if (selection != nullptr) selection->getTree()->closeTable(selection);
            if (added) table->removeChangeMonitor(matchSetId);
            if (locked) tree->unlockTables(set);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Undone as far as it goes; the request's error stands.
        }
        resp->responseCompleteError(err.e);
    }
}

RMF_CATCHES_FORCED_UNWIND void RMRccp::stopMonitoringMatchSet(RMSimpleResponse* resp,
                                                              unsigned long long matchSetId) {
    OwnedError err;
    RMBaseTable* table = getResourceTable();
    if (table == nullptr) {
        err.e = Common(0x10000);
    } else {
        try {
            table->removeChangeMonitor(matchSetId);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (std::exception& ex) {
            err.e = Caught(ex);
        }
    }
    // Gives the one answer of the request, with a null error when the monitor was removed.
    resp->simpleResponse(err.e);
}

// ---- ACLs ----------------------------------------------------------------------------------

void RMRccp::getClassACL(RMGetAclResponse* resp) {
    getDefRccpMethods()->GetClassACL(this, resp->getLibResp());
}
void RMRccp::setClassACL(RMSimpleResponse* resp, qv_binary_t* acl) {
    getDefRccpMethods()->SetClassACL(this, resp->getLibResp(), acl);
}
void RMRccp::getNewResourceACL(RMGetAclResponse* resp) {
    getDefRccpMethods()->GetNewResourceACL(this, resp->getLibResp());
}
void RMRccp::setNewResourceACL(RMSimpleResponse* resp, qv_binary_t* acl) {
    getDefRccpMethods()->SetNewResourceACL(this, resp->getLibResp(), acl);
}

// ---- notifications -------------------------------------------------------------------------

namespace {

// Carries a pointer as a 64-bit integer, so that the token takes 8 bytes in a trace record
// whatever the pointer size of the platform.
struct Ptr8 {
    uint64_t v;
    explicit Ptr8(const void* p) : v(reinterpret_cast<uintptr_t>(p)) {}
};

// Writes the plain entry record. At the higher trace level the caller's data record, with the next
// id, takes its place.
void Entry(unsigned id, bool withData) {
    if (pRmfTrace != nullptr && !withData) pRmfTrace->recordId(kRmfInfo, 1, id);
}

// `id` is the plain exit id, and the form with the return code uses the one after it. Each
// notification thus takes four ids: for 164 these are 164 entry, 165 entry with data, 166 exit and
// 167 exit with data.
void Exit(unsigned id, int rc) {
    if (pRmfTrace == nullptr) return;
    if (RMInfoLevel() > 1)
        pRmfTrace->recordData(kRmfInfo, 2, id + 1, 1, &rc, 4);
    else
        pRmfTrace->recordId(kRmfInfo, 1, id);
}

}  // namespace

namespace {

// One notification to the library: nothing while the class is not bound;
// the entry id (its data record, written by `data`, above Info level 1),
// the call, the exit id with the library's result.
template <typename Data, typename Call>
int Notify(RMRccp* rccp, unsigned id, Data data, Call call) {
    // The token doubles as the sign that the class is bound. Without it the result is -1, with
    // neither a library call nor a trace record.
    void* token = rccp->getLibraryToken();
    if (token == nullptr) return -1;
    // Read once, so that the plain entry record and the data record cannot both be written, or
    // both left out, if the level changes in between.
    const bool withData = RMInfoLevel() > 1;
    Entry(id, withData);
    if (withData) data(Ptr8(token));
    const int rc = call(rccp->getDefRccpMethods(), token);
    Exit(id + 2, rc);
    return rc;
}

}  // namespace

int RMRccp::notifyResourcesUndefined(qv_resource_handle_t** handles, unsigned int count) {
    return Notify(
        this, 164,
        [&](Ptr8 t) {
            pRmfTrace->recordData(kRmfInfo, 2, 165, 2, &t, 8, &count, 4);
            traceRHPtrList(handles, count);
        },
        [&](rm_RCCP_methods_t* m, void* token) {
            return m->NotifyResourcesUndefined(this, token, handles, count);
        });
}

int RMRccp::notifyResourceMoved(qv_resource_handle_t* handle, unsigned long long nodeId) {
    return Notify(
        this, 168,
        [&](Ptr8 t) {
            // Stands in for a null handle in the trace, so that the record keeps its three fields
            // with a 20-byte handle. The library is still passed the null.
            static const qv_resource_handle_t kNone{};
            pRmfTrace->recordData(kRmfInfo, 2, 169, 3, &t, 8, handle ? handle : &kNone, 20, &nodeId,
                                  8);
        },
        [&](rm_RCCP_methods_t* m, void* token) {
            return m->NotifyResourceMoved(this, token, handle, nodeId);
        });
}

// The values stay the caller's: reportPersAttributeValues frees its own after this returns.
int RMRccp::notifyPersistentClassAttrsModified(rm_attribute_value_t* values, unsigned int count) {
    return Notify(
        this, 172,
        [&](Ptr8 t) {
            pRmfTrace->recordData(kRmfInfo, 2, 173, 2, &t, 8, &count, 4);
            traceAttrValues(values, count);
        },
        [&](rm_RCCP_methods_t* m, void* token) {
            return m->NotifyPersistentClassAttrsModified(this, token, values, count);
        });
}

int RMRccp::notifyDynamicClassAttrsModified(rm_attribute_value_t* values, unsigned int count) {
    return Notify(
        this, 176,
        [&](Ptr8 t) {
            pRmfTrace->recordData(kRmfInfo, 2, 177, 2, &t, 8, &count, 4);
            traceAttrValues(values, count);
        },
        [&](rm_RCCP_methods_t* m, void* token) {
            return m->NotifyDynamicClassAttrsModified(this, token, values, count);
        });
}

int RMRccp::notifyMatchSetsChanged(qv_resource_handle_t* handle, rm_match_set_change_t* changes,
                                   unsigned int count) {
    return Notify(
        this, 608,
        [&](Ptr8 t) {
            // A null handle is left out of the record, which then has two fields under the same id
            // 609.
            if (handle != nullptr)
                pRmfTrace->recordData(kRmfInfo, 2, 609, 3, &t, 8, &count, 4, handle, 20);
            else
                pRmfTrace->recordData(kRmfInfo, 2, 609, 2, &t, 8, &count, 4);
            traceMatchSetList(changes, count);
        },
        [&](rm_RCCP_methods_t* m, void* token) {
            return m->NotifyMatchSetsChanged(this, token, handle, changes, count);
        });
}

// ---- monitoring defaults of the resource control point -------------------------------------

void RMRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* resp, rm_monitoring_data_t* data,
                                         unsigned int count) {
    RMRccp* rccp = getRccp();
    RMClassDef* def = rccp ? rccp->getClassDef() : nullptr;
    // Passes true for warnOnThrow, unlike the class, so a start hook that throws is answered with
    // a warning. The lambda uses `rccp` without a check because a null one gives a null
    // definition, and then no id gets as far as the monitor.
    StartMonitoringDefault(this, resp, data, count, def, def ? def->pDynResAttrs : nullptr,
                           def ? def->dynResAttrCount : 0, true, [&](int interval, int id) {
                               if (rccp->getMonitor())
                                   rccp->getMonitor()->addRcpAttribute(this, interval, id, 0);
                           });
}

void RMRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* resp, int* ids, unsigned int count) {
    RMRccp* rccp = getRccp();
    RMClassDef* def = rccp ? rccp->getClassDef() : nullptr;
    // Here too a null control point of the class leads to a null definition, so every id is
    // answered with 0x10000 and the lambda is not called.
    StopMonitoringDefault(this, resp, ids, count, def, def ? def->pDynResAttrs : nullptr,
                          def ? def->dynResAttrCount : 0, [&](int id) {
                              if (rccp->getMonitor())
                                  rccp->getMonitor()->removeRcpAttribute(this, id);
                          });
}

}  // namespace telk_rmf
