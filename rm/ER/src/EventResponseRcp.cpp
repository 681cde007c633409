// A response: its set (name and Actions checked) and the choice of the
// actions that answer an event.
#include <time.h>

#include <cstdlib>
#include <memory>

#include "Event.h"
#include "EventResponse.h"
#include "ZAzi.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"

namespace evrespd {

namespace {

// The read-buffer size of a command run's pipes.
constexpr unsigned int kReadBuffer = 512;

// An action as stored: eleven fields of their types (a define or set checked
// them; a row written otherwise is not trusted).
bool Wellformed(const qv_structured_data_t* sd) {
    if (sd == nullptr || sd->element_count != kActionFieldCount) return false;
    for (int i = 0; i < kActionFieldCount; ++i)
        if (sd->elements[i].data_type != kActionFieldTypes[i]) return false;
    return true;
}

// Whether the action's windows let it run at the event's time: week day d
// and second s of the local day.
bool InWindow(const qv_structured_data_element_t* f, time_t when) {
    const qv_array_t* days = ArrayOf(f[kWeekDay]);
    if (CountOf(days) == 0) return true;
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) return false;
    const int d = local.tm_wday;
    const uint32_t s = uint32_t(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    const qv_array_t* starts = ArrayOf(f[kStartTime]);
    const qv_array_t* ends = ArrayOf(f[kEndTime]);
    for (uint32_t j = 0; j < days->element_count; ++j) {
        if (j >= CountOf(starts) || j >= CountOf(ends)) break;
        const uint32_t day = days->elements[j].val_uint32;
        const uint32_t start = starts->elements[j].val_uint32;
        const uint32_t end = ends->elements[j].val_uint32;
        if (day != 0 && !(day & (1u << d))) continue;
        if ((start <= s && s < end) || (start == 0 && end == 0)) return true;
    }
    return false;
}

}  // namespace

EventResponseRcp::EventResponseRcp(const qv_resource_handle_t* handle, EventResponseRccp* rccp)
    : ZAziRcp(handle, rccp, responseAttrs()), itsRccp(rccp) {}

void EventResponseRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                          rm_attribute_value_t* values, unsigned int count) {
    TableLock hold(itsRccp, true);
    rmshell::Hooks hooks;
    hooks.checkSet = [this](const rm_attribute_value_t& v) -> cu_error_t* {
        cu_error_t* err = nullptr;
        if (v.rm_attribute_id == kRespName)
            itsRccp->validateResourceName(v.rm_value.ptr_char, &err, getResourceHandle());
        else if (v.rm_attribute_id == kRespActions && !EventResponseRccp::actionsEmpty(v))
            itsRccp->ValidateActions(v, "setAttributeValues", &err);
        if (err == nullptr) noteChange();
        return err;
    };
    setValues(resp, values, count, hooks);
}

void EventResponseRcp::RunCommands(Event* event, int* queued) {
    qv_value_t v{};
    getRccp()->getResourceTable()->getFieldByKey(rmshell::handleKey(*this), QV_RSRC_HANDLE_PTR,
                                                 const_cast<char*>("Actions"), &v);
    std::unique_ptr<qv_array_t, void (*)(void*)> actions(v.ptr_array, std::free);
    if (CountOf(actions.get()) == 0) return;
    const unsigned flags = unsigned(*event->getEventFlags());
    const bool rearm = (flags & MC_EVENT_RE_ARM) != 0;
    const bool undefined = (flags & MC_EVENT_UNASSIGN_UNDEF) != 0;
    for (uint32_t i = 0; i < actions->element_count; ++i) {
        const qv_structured_data_t* sd = actions->elements[i].ptr_sd;
        if (sd == nullptr || sd->element_count == 0) continue;  // a response without actions
        if (!Wellformed(sd)) {
            rmshell::traceLine(kTrEvent, "response %s: action %u is not well formed, skipped",
                               event->getEventResponseName(), i);
            continue;
        }
        const qv_structured_data_element_t* f = sd->elements;
        if (undefined && f[kUndefResFlag].value.val_int32 == 0) continue;
        const uint32_t kinds = f[kEventType].value.val_uint32;
        if (!(kinds & (rearm ? 2u : 1u))) continue;
        if (!InWindow(f, event->getEventTimestamp()->tv_sec)) continue;
        const unsigned capture =
            RunCommand::kCaptureErr |
            (f[kStandardOutFlag].value.val_uint32 != 0 ? RunCommand::kCaptureOut : 0u);
        auto* command = new RunCommand(
            itsRccp->getConditionRccp(), event->getEventTypeMsgId(), event->getConditionName(),
            f[kCommand].value.ptr_char, event->getEventResponseName(), event->getEventTimestamp(),
            f[kCheckReturnCode].value.val_uint32, f[kReturnCode].value.val_int32,
            ArrayOf(f[kEnvList]), event, capture, kReadBuffer);
        // The reference first: a worker may be done with it before the
        // queue call returns.
        event->reference();
        if (!itsRccp->getQueue()->AddRunCommand(command)) {
            event->release();  // the caller still holds its own
            delete command;
            rmshell::traceLine(kTrEvent, "response %s: queue stopped, action %u not queued",
                               event->getEventResponseName(), i);
            continue;
        }
        ++*queued;
    }
}

}  // namespace evrespd
