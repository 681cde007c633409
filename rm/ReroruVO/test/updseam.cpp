// The seam of domclassdrv (linked with --wrap for each call below): the
// senders' set-up of their messages, their takes of the journal's pending
// updates and their senders' lock pass through here, unchanged unless a
// held send is armed.
#include "updseam.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "GroupMessages.h"
#include "grpsvc/du_di.h"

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
}

namespace {

std::mutex g_lock;
std::condition_variable g_cond;
bool g_armed = false;
bool g_held = false;
bool g_released = false;
std::thread::id g_holder;
constexpr auto kHold = std::chrono::seconds(120);

// Another thread came to the journal as a sender: the held one goes on.
void arrived() {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_armed || !g_held || g_holder == std::this_thread::get_id()) return;
    g_released = true;
    g_cond.notify_all();
}

}  // namespace

void armHeldSend() {
    std::lock_guard<std::mutex> l(g_lock);
    g_armed = true;
    g_held = g_released = false;
}

bool waitHeldSend(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> l(g_lock);
    return g_cond.wait_for(l, limit, [] { return g_held; });
}

void disarmHeldSend() {
    std::lock_guard<std::mutex> l(g_lock);
    g_armed = false;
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

}  // extern "C"
