// The seam of domclassdrv (linked with --wrap for each call below): the
// senders' set-up of their messages, their takes of the journal's pending
// updates, their senders' lock, the failures' clears and the journal's
// records of new resources pass through here, unchanged unless a held send
// or a failing record is armed.
#include "updseam.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "GroupMessages.h"
#include "grpsvc/du_di.h"
#include "rmf/RMErrors.h"
#include "rmf/RMVerUpd.h"

namespace telk_rmf {
class RMVerUpd;
}  // namespace telk_rmf

extern "C" {
void __real__ZN16ReroruVOProvider27setup_send_message_proposalEP19du_di_proposal_infoP19groupMessage_send_tjiPKv(
    void* provider, du_di_proposal_info_t* proposal, groupMessage_send_t* segment, uint32_t request,
    int32_t totalLen, const void* data);
// A build without the senders' lock has none to pass through.
__attribute__((weak)) void __real__ZN20PendingUpdatesSenderC1Ev(void* sender);
std::vector<uint8_t> __real__Z18takePendingUpdatesPN8telk_rmf8RMVerUpdE(telk_rmf::RMVerUpd* verUpd);
void __real__Z18clearDomainUpdatesPN8telk_rmf8RMVerUpdE(telk_rmf::RMVerUpd* verUpd);
void __real__ZN8telk_rmf8RMVerUpd11addResourceEjP18qv_resource_handleP18rm_attribute_valuejP18qv_structured_data(
    telk_rmf::RMVerUpd* verUpd, unsigned int id, qv_resource_handle_t* handle,
    rm_attribute_value_t* values, unsigned int count, qv_structured_data_t* options);
}

namespace {

std::mutex g_lock;
std::condition_variable g_cond;
bool g_armed = false;
bool g_held = false;
bool g_released = false;
bool g_failAdd = false;
bool g_cleared = false;
std::thread::id g_holder;
constexpr auto kHold = std::chrono::seconds(120);

// Another thread came to the journal as a sender: the held one goes on.
void arrived() {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_armed || !g_held || g_holder == std::this_thread::get_id()) return;
    g_released = true;
    g_cond.notify_all();
}

// Whether `flag` is set, waiting up to `limit` for it.
bool waitFlag(const bool& flag, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(g_lock);
    return g_cond.wait_for(l, limit, [&] { return flag; });
}

}  // namespace

void armHeldSend() {
    std::lock_guard<std::mutex> l(g_lock);
    g_armed = true;
    g_held = g_released = g_cleared = false;
}

bool waitHeldSend(std::chrono::seconds limit) { return waitFlag(g_held, limit); }

void disarmHeldSend() {
    std::lock_guard<std::mutex> l(g_lock);
    g_armed = false;
}

void failNextAdd() {
    std::lock_guard<std::mutex> l(g_lock);
    g_failAdd = true;
}

bool waitFailureClear(std::chrono::seconds limit) { return waitFlag(g_cleared, limit); }

void releaseHeldSend() {
    std::lock_guard<std::mutex> l(g_lock);
    g_released = true;
    g_cond.notify_all();
}

extern "C" {

void __wrap__ZN16ReroruVOProvider27setup_send_message_proposalEP19du_di_proposal_infoP19groupMessage_send_tjiPKv(
    void* provider, du_di_proposal_info_t* proposal, groupMessage_send_t* segment, uint32_t request,
    int32_t totalLen, const void* data) {
    {
        std::unique_lock<std::mutex> l(g_lock);
        if (g_armed && !g_held) {
            g_held = true;
            g_holder = std::this_thread::get_id();
            g_cond.notify_all();
            g_cond.wait_for(l, kHold, [] { return g_released; });
        }
    }
    __real__ZN16ReroruVOProvider27setup_send_message_proposalEP19du_di_proposal_infoP19groupMessage_send_tjiPKv(
        provider, proposal, segment, request, totalLen, data);
}

void __wrap__ZN20PendingUpdatesSenderC1Ev(void* sender) {
    arrived();
    if (__real__ZN20PendingUpdatesSenderC1Ev != nullptr)
        __real__ZN20PendingUpdatesSenderC1Ev(sender);
}

std::vector<uint8_t> __wrap__Z18takePendingUpdatesPN8telk_rmf8RMVerUpdE(
    telk_rmf::RMVerUpd* verUpd) {
    arrived();
    return __real__Z18takePendingUpdatesPN8telk_rmf8RMVerUpdE(verUpd);
}

// A failure's clear is told once it is over, and lets the held sender go on
// no sooner: what is recorded after it is then still in the journal when a
// sender that took before it clears, unless the clear waited for that
// sender.
void __wrap__Z18clearDomainUpdatesPN8telk_rmf8RMVerUpdE(telk_rmf::RMVerUpd* verUpd) {
    __real__Z18clearDomainUpdatesPN8telk_rmf8RMVerUpdE(verUpd);
    std::lock_guard<std::mutex> l(g_lock);
    g_cleared = true;
    g_cond.notify_all();
}

void __wrap__ZN8telk_rmf8RMVerUpd11addResourceEjP18qv_resource_handleP18rm_attribute_valuejP18qv_structured_data(
    telk_rmf::RMVerUpd* verUpd, unsigned int id, qv_resource_handle_t* handle,
    rm_attribute_value_t* values, unsigned int count, qv_structured_data_t* options) {
    {
        std::lock_guard<std::mutex> l(g_lock);
        if (g_failAdd) {
            g_failAdd = false;
            throw telk_rmf::RMOperError("updseam", __LINE__, __FILE__, "addResource", EIO);
        }
    }
    __real__ZN8telk_rmf8RMVerUpd11addResourceEjP18qv_resource_handleP18rm_attribute_valuejP18qv_structured_data(
        verUpd, id, handle, values, count, options);
}

}  // extern "C"
