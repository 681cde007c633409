// The controller: loading of the thread-safe group-services library, the
// client table, the request wrappers and the trampolines.
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gs_client_int.h"
#include "gscl/GSController.h"

namespace telk_gscl_V1 {

// Connects client objects to a C library loaded at run time. Requests go out through a table of
// routine pointers, and notifications come back through static callbacks that find the client by
// its token. An accepted join or subscription puts the client in a pending state, and a later
// notification settles it. A provider or subscriber callback holds the controller first and then
// the client, changes the client only while that token's membership lasts, and then runs the
// application's routine. If the library cannot be loaded, requests return DU_DI_NOT_OK, and the
// load is tried again at the next call.
int gsapi_compiled_version = 12;
// Both version numbers are defaults that the V2 constructor overwrites. The gsapi number goes to
// the library in initialize(), so a controller must be constructed with its version before that
// call.
int gscl_compiled_version = 3;

// Declared ahead because initialize() hands these callbacks to du_di_setup, and their bodies stand
// at the end of the trampolines.
du_di_callback_rc_t stub_responsivenessCb(const du_di_responsiveness_notification_t* n);
void stub_queryCb(const du_di_query_notification_t* n);
void stub_domain_controlCb(const du_di_domain_control_notification_t* n);
du_di_rc_t stub_change_responsiveness(const du_di_responsiveness_t* resp);
du_di_rc_t stub_dissolve_domain(const du_di_domain_spec_t* domain);

}  // namespace telk_gscl_V1

namespace {

using namespace telk_gscl_V1;

// Each trace class has a bit of its own (29, 28 and 27), so the three can be combined in one mask
// without overlap.
constexpr int kEvents = 0x20000000;
constexpr int kInternals = 0x10000000;
constexpr int kErrors = 0x08000000;
// The name has no slash, so the first dlopen goes through the loader's search; the fallback puts a
// directory in front of the same name.
const char* const kLibrary = "libgrpsvc_r.so";

// clang-format off
#define GSAPI_ROUTINES(X) \
    X(du_di_setup) \
    X(du_di_get_node_number) \
    X(du_di_get_limits) \
    X(du_di_get_adapter_info) \
    X(du_di_get_adapter_info_by_addr) \
    X(du_di_get_adapter_info_by_id) \
    X(du_di_get_ipaddr_by_id) \
    X(du_di_dispatch) \
    X(du_di_join) \
    X(du_di_change_state_value) \
    X(du_di_send_message) \
    X(du_di_leave) \
    X(du_di_expel) \
    X(du_di_change_attributes) \
    X(du_di_goodbye) \
    X(du_di_vote) \
    X(du_di_quit) \
    X(du_di_subscribe) \
    X(du_di_unsubscribe) \
    X(du_di_get_ffdc_id) \
    X(du_di_change_responsiveness) \
    X(du_di_dissolve_domain)
// clang-format on

struct GSAPIRtnArea {
// The field takes its type from the library's own declaration, so a changed prototype reaches the
// calls made through the table. The leading :: makes the name mean the global routine and not the
// field being declared.
#define GSAPI_FIELD(n) decltype(&::n) n;
    GSAPI_ROUTINES(GSAPI_FIELD)
#undef GSAPI_FIELD
};
// The struct holds one pointer for each entry of the routine list. Whoever adds or removes an
// entry must change the number here too, or the build stops.
static_assert(sizeof(GSAPIRtnArea) == 22 * sizeof(void*), "22 routines");

// Written once under load_mutex, before its address is published, and only read afterwards; that
// is why readers need no lock.
GSAPIRtnArea rtn_area;
// Null until the last look-up has succeeded, so a non-null value promises that all 22 pointers are
// filled.
std::atomic<const GSAPIRtnArea*> GSAPIRtns{nullptr};
std::mutex load_mutex;  // the load; a failed one is tried again at the next call
// Guarded by load_mutex. After a successful load the handle stays open, since the pointers in the
// table lead into the library.
void* GSAPIObject = nullptr;

// Opens the library through the run path of this library ($ORIGIN) and
// fills the table; a library or routine that cannot be found leaves the
// table unpublished, with a line naming it.
void Load_GSAPI_Routines() {
    std::lock_guard<std::mutex> l(load_mutex);
    // Checked again under the lock: a thread that waited while another one loaded the library
    // finds the table published here. It must not assign rtn_area a second time, because other
    // threads may already be calling through it.
    if (GSAPIRtns.load(std::memory_order_acquire) != nullptr) return;
    if (GSAPIObject == nullptr) {
        // RTLD_NOW resolves the library's undefined functions during the load, so a missing one
        // shows up as a failed dlopen here and not in the middle of a later request.
        GSAPIObject = dlopen(kLibrary, RTLD_NOW);
        if (GSAPIObject == nullptr) {
            // The directory of this library, as its run path names it: a
            // dlopen that a sanitizer's wrapper makes on our behalf does not
            // search our run path.
            Dl_info self{};
            // The address of this function tells dladdr which loaded object contains it, and
            // dli_fname is the path that object was loaded from.
            if (dladdr(reinterpret_cast<void*>(&Load_GSAPI_Routines), &self) != 0 &&
                self.dli_fname != nullptr) {
                std::string dir = self.dli_fname;
                // Cuts from the last slash to the end: "/opt/lib/libx.so" becomes "/opt/lib". A
                // name without a slash is erased whole, and the empty result skips the second
                // dlopen.
                dir.erase(dir.find_last_of('/') == std::string::npos ? 0 : dir.find_last_of('/'));
                if (!dir.empty()) GSAPIObject = dlopen((dir + "/" + kLibrary).c_str(), RTLD_NOW);
            }
        }
        if (GSAPIObject == nullptr) {
            // Copied first, because the calls that follow may change errno.
            const int e = errno;
            // dlerror clears its message once it has been read, so the text is kept in a variable.
            // It may be null, which must not be passed to %s.
            const char* why = dlerror();
            std::fprintf(stderr, "dlopen %s errno=%d\n", kLibrary, e);
            GSdebugf(kErrors, "dlopen %s failed: %s\n", kLibrary, why != nullptr ? why : "?");
            return;
        }
    }
    // Filled on the stack and copied as a whole after the last look-up, so a return from the
    // middle of the list leaves rtn_area untouched.
    GSAPIRtnArea area{};
// Turns the routine's name into the string for dlsym and stores the address in the field of the
// same name. The return in it leaves Load_GSAPI_Routines itself; the handle is closed and set to
// null before that, so the next attempt begins again with dlopen.
#define GSAPI_LOOKUP(n)                                                 \
    {                                                                   \
        void* sym = dlsym(GSAPIObject, #n);                             \
        if (sym == nullptr) {                                           \
            GSdebugf(kErrors, "dlsym %s in %s failed\n", #n, kLibrary); \
            dlclose(GSAPIObject);                                       \
            GSAPIObject = nullptr;                                      \
            return;                                                     \
        }                                                               \
        area.n = reinterpret_cast<decltype(area.n)>(sym);               \
    }
    GSAPI_ROUTINES(GSAPI_LOOKUP)
#undef GSAPI_LOOKUP
    rtn_area = area;
    // Pairs with the acquire loads in R() and at the top of this function: a thread that sees the
    // pointer also sees the fields written before it.
    GSAPIRtns.store(&rtn_area, std::memory_order_release);
}

// The routine table, loading it first; null when the library is missing.
const GSAPIRtnArea* R() {
    // Once the library is loaded this costs one atomic read and no lock. While it is missing, each
    // call takes load_mutex and tries the load again.
    const GSAPIRtnArea* r = GSAPIRtns.load(std::memory_order_acquire);
    if (r != nullptr) return r;
    Load_GSAPI_Routines();
    return GSAPIRtns.load(std::memory_order_acquire);
}

// The controller that the trampolines find. A newly constructed controller replaces the one stored
// before; a controller that goes clears the pointer only if it is still the one stored.
std::atomic<GSController*> _theController{nullptr};

// The library's callbacks run on the dispatching threads while another
// thread may destroy the controller.  A trampoline holds the controller for
// the length of its call; a controller that goes is first taken from the
// trampolines (a later call finds none and does nothing), then waits for
// the calls in flight before its data goes, except those of its own thread
// (a callback that destroys it).
std::mutex calls_mutex;
// Notified at the end of each counted call; retire_controller waits on it with calls_mutex.
std::condition_variable calls_ended;
// An entry exists only while its count is above zero, so a missing key means that no call of that
// controller is running.
std::map<const GSController*, int> calls_in_flight;  // under calls_mutex
// Holds one entry for each call this thread is inside. A callback that dispatches again and
// receives another callback has the same controller here twice, and both entries count when that
// thread retires it.
thread_local std::vector<const GSController*> own_calls;

// The constructor raises the count in calls_in_flight and adds to own_calls, and the destructor
// undoes both. A trampoline declares it before its other locals, so that they are destroyed while
// the controller is still held.
class ControllerCall {
  public:
    ControllerCall() {
        std::lock_guard<std::mutex> l(calls_mutex);
        // Read under calls_mutex, the lock under which retire_controller clears the pointer. So
        // either this call is counted before the retiring thread looks at the count, or it finds
        // null.
        c_ = _theController.load();
        if (c_ == nullptr) return;
        ++calls_in_flight[c_];
        own_calls.push_back(c_);
    }
    ~ControllerCall() {
        if (c_ == nullptr) return;
        // Equal entries are interchangeable, so removing the first match is enough. The vector
        // belongs to this thread and needs no lock.
        own_calls.erase(std::find(own_calls.begin(), own_calls.end(), c_));
        std::lock_guard<std::mutex> l(calls_mutex);
        // The pointer is only a key here and is not followed, since the callback may have
        // destroyed the controller. The entry must exist, as the constructor of this object made
        // or raised it.
        auto it = calls_in_flight.find(c_);
        if (--it->second == 0) calls_in_flight.erase(it);
        // Notified at every decrement and not only at zero: a retiring thread that is itself
        // inside a call waits for the count to fall to its own share, which is above zero.
        calls_ended.notify_all();
    }
    // A copy would lower the count twice for one increment.
    ControllerCall(const ControllerCall&) = delete;
    ControllerCall& operator=(const ControllerCall&) = delete;
    GSController* get() const { return c_; }

  private:
    GSController* c_ = nullptr;
};

// Takes `c` from the trampolines and waits until no other thread runs a
// call of it.
void retire_controller(GSController* c) {
    std::unique_lock<std::mutex> l(calls_mutex);
    GSController* me = c;
    // `me` is a copy because a failed exchange overwrites it with the pointer found. If another
    // controller has been registered since, it stays registered. Calling this again for the same
    // controller is harmless: the pointer no longer names it, so no new calls were counted.
    _theController.compare_exchange_strong(me, nullptr);
    // With this thread inside one call of `c` and two other threads inside one each, the count is
    // 3 and `mine` is 1, so the wait ends when the count reaches 1. Without `mine`, a callback
    // that destroys the controller would wait for itself forever.
    const auto mine = std::count(own_calls.begin(), own_calls.end(), c);
    calls_ended.wait(l, [c, mine] {
        auto it = calls_in_flight.find(c);
        return it == calls_in_flight.end() || it->second <= mine;
    });
}

// The caller supplies `keep` so that the text outlives this function. One string serves several
// trace lines in a row, because each call fills it anew.
const char* tid(GSClient* c, GSString& keep) {
    keep = getTraceIdStr(c);
    return keep;
}

// Whether a notification of a provider answers one of its own requests.
int own_request(GSProvider* p, du_di_request_t prot, const du_di_proposal_t* prop) {
    // A joining provider gets its id only from the approval, so a join is recognised by the
    // client's state and other requests by the proposer's id. Without a proposal, nothing but a
    // join can count as the provider's own.
    if (prot == DU_DI_JOIN) return p->getClientState() == GS_IAM_JOINING ? 1 : 0;
    return prop != nullptr && prop->gs_proposed_by == p->getId() ? 1 : 0;
}

}  // namespace

namespace telk_gscl_V1 {

// The settings, descriptor and client table of one controller. Setters, getters and table methods
// work under the controller's read-write lock; the descriptor is atomic because it is also read
// without that lock.
struct GSxControllerData {
    // -1 means not connected. initialize() stores a descriptor only on success, quit() puts -1
    // back, and the destructor quits only for a value of 0 or more.
    std::atomic<du_di_descriptor_t> _gsd_fd{-1};
    // The length of `clients` with its free slots, not the number of clients, so loops over the
    // table must skip null entries.
    int numSlotClients = 0;
    // The array is owned, but the clients it points to are not: the destructor below frees the
    // slots alone.
    GSClient** clients = nullptr;
    du_di_socket_ctrl_t sockOption = DU_DI_SOCKET_NO_SIGNAL;
    GSString deactive_path;
    // Tells an unset path from an empty one; while it is false, the library's setup gets null.
    bool has_deactive_path = false;
    du_di_responsiveness_t responsiveness{};
    ~GSxControllerData() { delete[] clients; }
};

// ---- construction, settings, connection ---------------------------------------

GSController::GSController() : _ctrlData(new GSxControllerData) {
    // The cast keeps the low 32 bits of the address: enough to match trace lines with each other,
    // not a usable pointer.
    GSdebugf(kEvents, "GSController %x is created.\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    _theController.store(this);
}

GSController::~GSController() {
    GSdebugf(kEvents, "GSController %x is being destroyed.\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    // Must come before the quit and the delete, since a trampoline on another thread may still be
    // reading the client table through _ctrlData.
    retire();
    // The table pointer is tested directly and not through R(), so destroying a controller that
    // never used the library does not load it.
    if (GSAPIRtns.load() != nullptr && _ctrlData->_gsd_fd.load() >= 0) GSController::quit();
    WriteLock();
    delete _ctrlData;
    _ctrlData = nullptr;
    WriteUnlock();
}

// A method of its own so that the V2 and V3 destructors can take the controller from the
// trampolines before their part of the object goes.
void GSController::retire() { retire_controller(this); }

// Unlike a trampoline's ControllerCall, this does not hold the controller. The caller must make
// sure that it stays alive while the pointer is used.
GSController* GSController::theController() { return _theController.load(); }

du_di_rc_t GSController::initialize() {
    const unsigned me = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
    GSdebugf(kEvents, "GSCntrl %x is being initialized\n", me);
    const GSAPIRtnArea* r = R();
    // This value stands when the library cannot be loaded. Any failure leaves the stored
    // descriptor as it was, since it is written only for DU_DI_OK.
    du_di_rc_t rc = DU_DI_NOT_OK;
    du_di_descriptor_t fd = -1;
    if (r != nullptr)
        rc = r->du_di_setup(
            gsapi_compiled_version, 8, &fd, _ctrlData->sockOption, &_ctrlData->responsiveness,
            _ctrlData->has_deactive_path ? (const char*)_ctrlData->deactive_path : nullptr,
            stub_responsivenessCb, stub_delayedErrorCb, stub_queryCb, stub_domain_controlCb);
    GSdebugf(kEvents, "GSCntrl %x initialize rc=%s\n", me, gscl_rc_name(rc));
    if (rc == DU_DI_OK) _ctrlData->_gsd_fd.store(fd);
    return rc;
}

du_di_rc_t GSController::quit() {
    GSdebugf(kEvents, "GSCntl %x is being quitted.\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)));
    const GSAPIRtnArea* r = R();
    const du_di_rc_t rc = r != nullptr ? r->du_di_quit() : DU_DI_NOT_OK;
    // The reset below runs whatever `rc` says, so a refused quit also leaves the controller
    // without a descriptor and its clients without memberships. The write lock keeps findClient
    // out until every slot has been visited.
    WriteLock();
    _ctrlData->_gsd_fd.store(-1);
    // Every membership ended with the connection.  A client kept for the
    // next connection must not look joined or subscribed, nor keep a token
    // that connection may give to another client: its requests would be
    // refused, and notifications found for the wrong client.  A retired
    // controller (its destructor) is left alone: its clients no longer
    // leave its table when they go.
    if (_theController.load() == this)
        for (int i = 0; i < _ctrlData->numSlotClients; ++i)
            if (GSClient* c = _ctrlData->clients[i]) c->endMembership();
    WriteUnlock();
    return rc;
}

du_di_rc_t GSController::dispatch(du_di_dispatch_flag_t flag) {
    // No controller lock is taken here: callbacks run on the dispatching thread and take the read
    // lock themselves in findClient.
    const GSAPIRtnArea* r = R();
    return r != nullptr ? r->du_di_dispatch(flag) : DU_DI_NOT_OK;
}

du_di_descriptor_t GSController::getGSDescriptor() { return _ctrlData->_gsd_fd.load(); }

// Like the responsiveness and the deactivate path, this option is handed over in initialize(), so
// a change made here reaches the next setup and not a connection already open.
void GSController::setSocketOption(du_di_socket_ctrl_t opt) {
    WriteLock();
    _ctrlData->sockOption = opt;
    WriteUnlock();
}

du_di_socket_ctrl_t GSController::getSocketOption() {
    ReadLock();
    const du_di_socket_ctrl_t o = _ctrlData->sockOption;
    ReadUnlock();
    return o;
}

// Changes the stored copy only, and ignores null. The V3 changeResponsiveness asks the library
// first and then comes here.
void GSController::setResponsiveness(const du_di_responsiveness_t* r) {
    if (r == nullptr) return;
    WriteLock();
    _ctrlData->responsiveness = *r;
    WriteUnlock();
}

void GSController::getResponsiveness(du_di_responsiveness_t* r) {
    if (r == nullptr) return;
    ReadLock();
    *r = _ctrlData->responsiveness;
    ReadUnlock();
}

// A null path unsets it: has_deactive_path turns false, and both the setup and getDeactivatePath
// give null from then on.
void GSController::setDeactivatePath(const char* path) {
    WriteLock();
    _ctrlData->deactive_path = path;
    _ctrlData->has_deactive_path = path != nullptr;
    WriteUnlock();
}

// The result points into the stored string, so a caller that needs it beyond the next
// setDeactivatePath, or beyond the controller's life, must copy it.
const char* GSController::getDeactivatePath() {
    ReadLock();
    const char* p = _ctrlData->has_deactive_path ? (const char*)_ctrlData->deactive_path : nullptr;
    ReadUnlock();
    return p;
}

// Supplies a whole function body, the return included, so nothing may follow it in a wrapper. The
// argument is pasted after `r->`: du_di_get_limits(l) becomes r->du_di_get_limits(l).
#define GSAPI_PASS(call)         \
    const GSAPIRtnArea* r = R(); \
    return r != nullptr ? r->call : DU_DI_NOT_OK

du_di_rc_t GSController::getLimits(du_di_limits* l) { GSAPI_PASS(du_di_get_limits(l)); }
du_di_rc_t GSController::get_node_number(int* n) { GSAPI_PASS(du_di_get_node_number(n)); }
du_di_rc_t GSController::get_adapter_info(du_di_adapter_info* a) {
    GSAPI_PASS(du_di_get_adapter_info(a));
}
du_di_rc_t GSController::get_adapter_info_by_addr(const du_di_ip_addr* ip, du_di_adapter_info* a) {
    GSAPI_PASS(du_di_get_adapter_info_by_addr(ip, a));
}
du_di_rc_t GSController::get_adapter_info_by_id(int tok, const du_di_provider_t* id,
                                                du_di_adapter_info* a) {
    GSAPI_PASS(du_di_get_adapter_info_by_id(tok, id, a));
}
du_di_rc_t GSController::get_ipaddr_by_id(int tok, const du_di_provider_t* id, du_di_ip_addr* ip) {
    GSAPI_PASS(du_di_get_ipaddr_by_id(tok, id, ip));
}
du_di_rc_t GSController::get_ffdc_id(char* id) { GSAPI_PASS(du_di_get_ffdc_id(id)); }
du_di_rc_t stub_change_responsiveness(const du_di_responsiveness_t* resp) {
    GSAPI_PASS(du_di_change_responsiveness(resp));
}
du_di_rc_t stub_dissolve_domain(const du_di_domain_spec_t* domain) {
    // The trace shows -1 for a null domain; the pointer itself is passed to the library unchanged.
    GSdebugf(kEvents, "stub_dissolve_domain node=%d\n",
             domain != nullptr ? static_cast<int>(domain->node_number) : -1);
    GSAPI_PASS(du_di_dissolve_domain(domain));
}
#undef GSAPI_PASS

// ---- client table ---------------------------------------------------------------

void GSController::addClient(GSClient* c) {
    WriteLock();
    GSxControllerData* d = _ctrlData;
    // -1 means that no free slot has been found. The search stops at the first null entry, so
    // slots of removed clients are used again before the table grows.
    int at = -1;
    for (int i = 0; i < d->numSlotClients && at < 0; ++i)
        if (d->clients[i] == nullptr) at = i;
    if (at < 0) {
        // The trailing () sets the new slots to null, which marks them free. When 8 slots are full
        // the table grows to 16: the clients keep slots 0 to 7, the new one takes 8, and 9 to 15
        // stay free. The first client starts from a null array of length 0, which delete[]
        // accepts.
        auto** grown = new GSClient*[static_cast<size_t>(d->numSlotClients) + 8]();
        for (int i = 0; i < d->numSlotClients; ++i) grown[i] = d->clients[i];
        delete[] d->clients;
        d->clients = grown;
        at = d->numSlotClients;
        d->numSlotClients += 8;
    }
    d->clients[at] = c;
    WriteUnlock();
}

// Empties the first slot that holds `c` and does nothing for a client that is not in the table.
// The table does not shrink, and the other clients keep their places. Since one slot is cleared
// per call, a client must be added only once.
void GSController::removeClient(GSClient* c) {
    WriteLock();
    for (int i = 0; i < _ctrlData->numSlotClients; ++i)
        if (_ctrlData->clients[i] == c) {
            _ctrlData->clients[i] = nullptr;
            break;
        }
    WriteUnlock();
}

// A client is returned with a reference already taken, so each non-null result needs exactly one
// release, by releaseClient or by a GSClientRef. A null result took none.
GSClient* GSController::findClient(int tok) {
    ReadLock();
    GSClient* found = nullptr;
    for (int i = 0; i < _ctrlData->numSlotClients && found == nullptr; ++i) {
        GSClient* c = _ctrlData->clients[i];
        // An idle client is passed over even when its token matches, so a notification does not
        // reach a client that has no membership or request under way.
        if (c != nullptr && c->getClientState() != GS_IAM_IDLE && c->getToken() == tok) {
            // Taken under the table's lock: a client leaves the table
            // before it waits for its references, so it cannot go between
            // the look-up and this count.
            gscl_client_hold(c->_clData);
            found = c;
        }
    }
    ReadUnlock();
    return found;
}

GSProvider* GSController::findProvider(int tok) {
    GSClient* c = findClient(tok);
    // A client of the other kind is treated as not found, and the reference that findClient took
    // is given back first. The downcast below relies on this test; a null pointer passes through
    // it as null.
    if (c != nullptr && c->_clData->kind.load() != GS_PROVIDER) {
        releaseClient(c);
        c = nullptr;
    }
    return static_cast<GSProvider*>(c);
}

GSSubscriber* GSController::findSubscriber(int tok) {
    GSClient* c = findClient(tok);
    // The same test for the other kind: a provider that holds this token is released and reported
    // as null.
    if (c != nullptr && c->_clData->kind.load() != GS_SUBSCRIBER) {
        releaseClient(c);
        c = nullptr;
    }
    return static_cast<GSSubscriber*>(c);
}

void GSController::releaseClient(GSClient* c) {
    if (c != nullptr) gscl_client_release(c->_clData);
}

// A reference to a found client for the length of a trampoline.  The data
// record is kept apart: a client that its own callback destroys leaves the
// record to this reference, which frees it.
struct GSClientRef {
    // May point to a destroyed object once the application's routine has run, so ask alive()
    // before using it again. `d` can still be read until this reference is released.
    GSClient* c;
    GSxClientData* d;
    explicit GSClientRef(GSClient* cl) : c(cl), d(cl != nullptr ? cl->_clData : nullptr) {}
    ~GSClientRef() {
        if (d != nullptr) gscl_client_release(d);
    }
    GSClientRef(const GSClientRef&) = delete;
    GSClientRef& operator=(const GSClientRef&) = delete;
    // Also false when no client was found. The trampolines ask it after the application's routine,
    // before they touch the client again.
    bool alive() const { return d != nullptr && !gscl_client_gone(d); }
    // What the notification changes, taken by `apply` under the client's
    // lock while the membership of `token` lasts; false, with a line that
    // begins with `who`, for a notification of a membership that has ended.
    template <class Apply>
    bool whileMember(du_di_token_t token, const char* who, Apply&& apply) const {
        // Follows `c` without a test, so a trampoline must have returned already when no client
        // was found.
        if (c->whileMember(token, std::forward<Apply>(apply))) return true;
        GSdebugf(kErrors, "%s%d: the %s has ended\n", who, token,
                 d->kind.load() == GS_SUBSCRIBER ? "subscription" : "membership");
        return false;
    }
};

// ---- request wrappers -------------------------------------------------------------

du_di_rc_t GSController::start_membership(GSClient* c, const char* what, du_di_request_t req,
                                          const du_di_proposal_info_t* proposal) {
    GSString id;
    // The members and token of an earlier membership are dropped before the request goes out, so
    // they are gone even if the library then refuses it.
    c->eraseMembers();
    GSdebugf(kEvents, "%s(%s) is issued\n", what, tid(c, id));
    c->setToken(-1);
    GSController* ctl = theController();
    // Held across the library call and the storing of the token. A notification for the new
    // membership may arrive on a dispatching thread at once; it then waits for the read lock in
    // findClient until token and state are set. Without this it would find no client and be
    // dropped.
    if (ctl != nullptr) ctl->WriteLock();
    const GSAPIRtnArea* r = R();
    // Begun inside the controller's lock and ended before that lock is released; keep this
    // nesting.
    c->beginTransaction();
    du_di_token_t token = -1;
    const bool join = req == DU_DI_JOIN;
    const du_di_rc_t rc = r == nullptr ? DU_DI_NOT_OK
                                       : (join ? r->du_di_join(&token, proposal)
                                               : r->du_di_subscribe(&token, proposal));
    if (rc == DU_DI_OK) {
        c->setToken(token);
        // Pending, not yet a member: the approval, or the first subscription notification,
        // completes the step. own_request and the trampolines recognise the client's own join by
        // this state.
        c->setClientState(join ? GS_IAM_JOINING : GS_IAM_SUBSCRIBING);
        c->setCurrentStateValue(nullptr);
        c->setProposedStateValue(nullptr);
        c->startProtocolRequested(req);
    } else {
        // A request refused at once leaves no pending state behind, so findClient passes over this
        // client.
        c->setClientState(GS_IAM_IDLE);
    }
    c->endTransaction();
    if (ctl != nullptr) ctl->WriteUnlock();
    GSdebugf(kEvents, "%s(%s) token=%d sync_rc=%s\n", what, tid(c, id), token, gscl_rc_name(rc));
    return rc;
}

du_di_rc_t GSController::stub_join_group(GSProvider* p, const du_di_proposal_info_t* proposal) {
    return start_membership(p, "stub_join_group", DU_DI_JOIN, proposal);
}

du_di_rc_t GSController::stub_subscribe_group(GSSubscriber* s,
                                              const du_di_proposal_info_t* proposal) {
    return start_membership(s, "stub_subscribe_group", DU_DI_SUBSCRIPTION, proposal);
}

du_di_rc_t GSController::proposal(const char* what, du_di_request_t req, GSProvider* p,
                                  const du_di_proposal_info_t* proposal) {
    GSString id;
    const du_di_token_t token = p->getToken();
    GSdebugf(kEvents, "%s(%s) is issued\n", what, tid(p, id));
    const GSAPIRtnArea* r = R();
    // Spans the library call and the recording of the request. No controller lock is needed here
    // as in start_membership, because neither the token nor the state changes.
    p->beginTransaction();
    du_di_rc_t rc = DU_DI_NOT_OK;
    if (r != nullptr) {
        switch (req) {
            case DU_DI_STATE_VALUE_CHANGE:
                rc = r->du_di_change_state_value(token, proposal);
                break;
            case DU_DI_PROVIDER_MESSAGE:
                rc = r->du_di_send_message(token, proposal);
                break;
            case DU_DI_LEAVE:
                rc = r->du_di_leave(token, proposal);
                break;
            case DU_DI_EXPEL:
                rc = r->du_di_expel(token, proposal);
                break;
            // Serves DU_DI_GROUP_ATTRIBUTE_CHANGE, the one other code that the stubs below pass. A
            // new kind of request needs its own case, or it would go out as a change of
            // attributes.
            default:
                rc = r->du_di_change_attributes(token, proposal);
                break;
        }
    }
    // Only an accepted request is recorded as started. When the library is missing, `rc` is still
    // DU_DI_NOT_OK here.
    if (rc == DU_DI_OK) p->startProtocolRequested(req);
    p->endTransaction();
    GSdebugf(kEvents, "%s(%s) token=%d sync_rc=%s\n", what, tid(p, id), token, gscl_rc_name(rc));
    return rc;
}

// This wrapper and the four after it choose just the request code and the trace name. They leave
// the client's state alone: after an accepted leave the provider stays joined until a notification
// of that leave makes it idle.
du_di_rc_t GSController::stub_change_state_value(GSProvider* p, const du_di_proposal_info_t* pr) {
    return proposal("stub_change_state_value", DU_DI_STATE_VALUE_CHANGE, p, pr);
}
du_di_rc_t GSController::stub_send_message(GSProvider* p, const du_di_proposal_info_t* pr) {
    return proposal("stub_send_message", DU_DI_PROVIDER_MESSAGE, p, pr);
}
du_di_rc_t GSController::stub_leave(GSProvider* p, const du_di_proposal_info_t* pr) {
    return proposal("stub_leave", DU_DI_LEAVE, p, pr);
}
du_di_rc_t GSController::stub_expel(GSProvider* p, const du_di_proposal_info_t* pr) {
    return proposal("stub_expel", DU_DI_EXPEL, p, pr);
}
du_di_rc_t GSController::stub_change_attributes(GSProvider* p, const du_di_proposal_info_t* pr) {
    return proposal("stub_change_attributes", DU_DI_GROUP_ATTRIBUTE_CHANGE, p, pr);
}

du_di_rc_t GSController::stub_vote(GSProvider* p, du_di_vote_value_t vote_value,
                                   const du_di_state_value_t* proposed_state_value,
                                   const du_di_provider_message_t* message,
                                   du_di_vote_value_t def_vote_value) {
    GSString id;
    GSdebugf(kEvents, "stub_vote(%s) vote=%s defvote=%s issued\n", tid(p, id),
             gscl_vote_value_name(vote_value), gscl_vote_value_name(def_vote_value));
    const du_di_token_t token = p->getToken();
    const GSAPIRtnArea* r = R();
    const du_di_rc_t rc = r != nullptr ? r->du_di_vote(token, vote_value, proposed_state_value,
                                                       message, def_vote_value)
                                       : DU_DI_NOT_OK;
    // A vote belongs to a protocol already running, so it starts no request of its own; success
    // only marks the vote as submitted.
    if (rc == DU_DI_OK) p->setVoteIsSubmitted();
    GSdebugf(kEvents, "stub_vote(%s) token=%d sync_rc=%s\n", tid(p, id), token, gscl_rc_name(rc));
    return rc;
}

du_di_rc_t GSController::stub_goodbye_group(GSProvider* p) {
    GSString id;
    const GSClientState st = p->getClientState();
    // A provider that is still joining may say goodbye too. In any other state the library is not
    // called at all.
    if (st != GS_IAM_JOINED && st != GS_IAM_JOINING) {
        GSdebugf(kEvents, "GSController::stub_goodbye_group(%s) not started, clientState=%s\n",
                 tid(p, id), gscl_GSClientStateName(st));
        return DU_DI_BAD_MEMBER_TOKEN;
    }
    GSdebugf(kEvents, "GSController::stub_goodbye_group(%s) is issued\n", tid(p, id));
    const GSAPIRtnArea* r = R();
    p->beginTransaction();
    // Kept in a local, because endMembership resets the client's token and the trace lines and the
    // library call must agree on the old one.
    const du_di_token_t token = p->getToken();
    const du_di_rc_t rc = r != nullptr ? r->du_di_goodbye(token) : DU_DI_NOT_OK;
    // If the library does not know the token, there is no membership left to keep, so the client
    // is reset as after a success, although the caller still gets DU_DI_BAD_MEMBER_TOKEN. Any
    // other failure leaves the membership as it was.
    if (rc == DU_DI_OK || rc == DU_DI_BAD_MEMBER_TOKEN) {
        GSdebugf(kEvents, "stub_goodbye_group(%s) token=%d sync_rc=%s, and removed\n", tid(p, id),
                 token, gscl_rc_name(rc));
        p->endMembership();
    } else {
        GSdebugf(kEvents, "stub_goodbye_group(%s) token=%d sync_rc=%s\n", tid(p, id), token,
                 gscl_rc_name(rc));
    }
    p->endTransaction();
    return rc;
}

du_di_rc_t GSController::stub_unsubscribe_group(GSSubscriber* s) {
    GSString id;
    const GSClientState st = s->getClientState();
    // A subscription still waiting for its first notification can be ended as well; in any other
    // state the library is not called.
    if (st != GS_IAM_SUBSCRIBED && st != GS_IAM_SUBSCRIBING) {
        GSdebugf(kEvents,
                 "stub_unsubscribe_group(%s) cannot be issued because it is not subscribed.\n",
                 tid(s, id));
        return DU_DI_BAD_MEMBER_TOKEN;
    }
    const GSAPIRtnArea* r = R();
    s->beginTransaction();
    const du_di_rc_t rc = r != nullptr ? r->du_di_unsubscribe(s->getToken()) : DU_DI_NOT_OK;
    // Ended as a goodbye or a quit ends a membership: in one step under the
    // client's lock, and a thread waiting on the subscriber wakes.
    if (rc == DU_DI_OK) s->endMembership();
    s->endTransaction();
    GSdebugf(kEvents, "stub_unsubscribe_group(%s) returns sync_rc=%s\n", tid(s, id),
             gscl_rc_name(rc));
    return rc;
}

// ---- trampolines -------------------------------------------------------------------

void GSController::stub_delayedErrorCb(const du_di_delayed_error_notification_t* n) {
    // The order of these locals matters: the client reference comes later, so it is released
    // first, while the controller is still held. The other trampolines that look up a client keep
    // the same order.
    const ControllerCall call;
    GSController* ctl = call.get();
    // Looks for a client of either kind, since the delayed error may answer a provider's request
    // or a subscription.
    GSClientRef ref(ctl != nullptr ? ctl->findClient(n->gs_request_token) : nullptr);
    if (ref.c == nullptr) {
        GSdebugf(kErrors,
                 "GSController::stub_delayedErrCb - unable to find a client(token=%d) for "
                 "protocol=%s\n",
                 n->gs_request_token, gscl_request_type_name(n->gs_protocol_type));
        return;
    }
    GSClient* c = ref.c;
    GSString id;
    GSdebugf(kEvents, "GSController::stub_delayedErrorCb(%s) protocol=%s token=%d, delayRc=%s\n",
             tid(c, id), gscl_request_type_name(n->gs_protocol_type), n->gs_request_token,
             gscl_rc_name(n->gs_delayed_return_code));
    // As for every notification: what it changes is taken only while its
    // membership lasts (a refused join of a membership a quit ended must
    // not make the next one idle).
    GSClientState from = GS_IAM_IDLE;
    // Set under the client's lock and read after it, so that the state change is traced outside
    // the lock.
    bool refused = false;
    const bool member =
        ref.whileMember(n->gs_request_token, "GSController::stub_delayedErrCb - token=", [&] {
            // A late refusal of a join or subscription means that there is no membership, so the
            // client turns idle. An error for any other request leaves its state alone.
            if (n->gs_protocol_type == DU_DI_JOIN || n->gs_protocol_type == DU_DI_SUBSCRIPTION) {
                from = c->getClientState();
                c->storeClientState(GS_IAM_IDLE);
                refused = true;
            }
        });
    if (!member) return;
    if (refused) c->traceStateChange(from, GS_IAM_IDLE);
    // The 1 marks the error as the answer to the client's own request, without the own_request
    // test of the provider notifications. The report is made before and again after the
    // application's routine, and the trigger tells which of the two it is.
    c->setNotificationReceived(telk_gscl::GS_TRIGGER_BEFORE_CALLBACK, n, 1);
    c->delayedErrorCb(n);
    if (ref.alive()) c->setNotificationReceived(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, n, 1);
}

void GSController::stub_nPhaseCb(const du_di_n_phase_notification_t* n) {
    const ControllerCall call;
    GSController* ctl = call.get();
    GSClientRef ref(ctl != nullptr ? ctl->findProvider(n->gs_provider_token) : nullptr);
    if (ref.c == nullptr) {
        GSdebugf(kErrors, "stub_nPhaseCb token %d not found\n", n->gs_provider_token);
        return;
    }
    auto* p = static_cast<GSProvider*>(ref.c);
    const du_di_proposal_t* prop = n->gs_proposal;
    GSString id;
    GSdebugf(kEvents,
             "GSController::stub_nPhaseCb(%s) protocol=%s token=%d, sumCode=%s, notification=%s\n",
             tid(p, id), gscl_request_type_name(n->gs_protocol_type), n->gs_provider_token,
             gscl_summary_code_name(n->gs_summary_code),
             gscl_notification_type_name(n->gs_notification_type));
    int flag = 0;
    GSClientState from = GS_IAM_IDLE;
    bool left = false;
    const bool member = ref.whileMember(n->gs_provider_token, "stub_nPhaseCb token ", [&] {
        // A starting value that the branches below may overrule.
        flag = own_request(p, n->gs_protocol_type, prop);
        // The provider's own leave makes it idle at this phase already. Another member's leave
        // matches no branch and keeps the 0 that own_request gave.
        if (n->gs_protocol_type == DU_DI_LEAVE && prop != nullptr &&
            prop->gs_proposed_by == p->getId()) {
            flag = 1;
            from = p->getClientState();
            p->storeClientState(GS_IAM_IDLE);
            left = true;
        } else if (n->gs_protocol_type == DU_DI_FAILURE_LEAVE) {
            // A failure leave answers no request, even when the proposal carries this provider's
            // id.
            flag = 0;
        } else if (n->gs_protocol_type == DU_DI_JOIN && p->getClientState() == GS_IAM_JOINING) {
            // The client stays in the joining state, because only the approval makes it joined.
            // The group's current state value is taken now, so it is set before nPhaseCb runs.
            flag = 1;
            if (prop != nullptr) p->setCurrentStateValue(prop->gs_current_state_value);
        }
        if (prop != nullptr) {
            // A proposal with one phase, or in its first phase, is a new one, so the value
            // proposed earlier is dropped before a new one is taken. In phase 2 of 3 without the
            // changed bit, the value from phase 1 stays.
            if (prop->gs_phase_info.gs_num_phases == 1 || prop->gs_phase_info.gs_phase_number == 1)
                p->setProposedStateValue(nullptr);
            if (prop->gs_whats_changed & DU_DI_PROPOSED_STATE_VALUE)
                p->setProposedStateValue(prop->gs_proposed_state_value);
        }
    });
    if (!member) return;
    if (left) p->traceStateChange(from, GS_IAM_IDLE);
    p->setNotificationReceived(telk_gscl::GS_TRIGGER_BEFORE_CALLBACK, n, flag);
    p->nPhaseCb(n);
    if (ref.alive()) p->setNotificationReceived(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, n, flag);
}

void GSController::stub_approvedCb(const du_di_approved_notification_t* n) {
    const ControllerCall call;
    GSController* ctl = call.get();
    GSClientRef ref(ctl != nullptr ? ctl->findProvider(n->gs_provider_token) : nullptr);
    if (ref.c == nullptr) {
        GSdebugf(kErrors, "stub_approvedCb provider_token=%d not found\n", n->gs_provider_token);
        return;
    }
    auto* p = static_cast<GSProvider*>(ref.c);
    const du_di_proposal_t* prop = n->gs_proposal;
    GSString id;
    GSdebugf(kEvents,
             "GSController::stub_approvedCb(%s) for prot=%s  sumCode=%s, whats_changed=0x%x\n",
             tid(p, id), gscl_request_type_name(n->gs_protocol_type),
             gscl_summary_code_name(n->gs_summary_code),
             prop != nullptr ? static_cast<unsigned>(prop->gs_whats_changed) : 0u);
    int flag = own_request(p, n->gs_protocol_type, prop);
    // A quit may end the membership while this approval is delivered (it
    // was found before): what the approval changes is taken only while the
    // membership lasts, or a quit's reset would be undone.
    // The debug lines follow the lock: the application's routine never
    // runs under it.
    bool joined = false, already = false, left = false;
    const bool member =
        ref.whileMember(n->gs_provider_token, "stub_approvedCb provider_token=", [&] {
            if (n->gs_protocol_type == DU_DI_JOIN) {
                if (p->getClientState() == GS_IAM_JOINING) {
                    flag = 1;
                    // The provider learns its id here, from its own approved join. own_request
                    // compares later proposals with it, so it is set before the state says joined.
                    if (prop != nullptr) p->setId(prop->gs_proposed_by);
                    p->storeClientState(GS_IAM_JOINED);
                    joined = true;
                } else if (p->getClientState() == GS_IAM_JOINED) {
                    // An approved join that reaches a provider already joined changes neither its
                    // id nor its state, but the member list and state values below are still
                    // taken.
                    already = true;
                }
            } else if (n->gs_protocol_type == DU_DI_LEAVE && prop != nullptr &&
                       prop->gs_proposed_by == p->getId()) {
                p->storeClientState(GS_IAM_IDLE);
                left = true;
            } else if (n->gs_protocol_type == DU_DI_FAILURE_LEAVE) {
                flag = 0;
            }
            if (prop != nullptr) {
                // The member list is replaced only when its bit is set, while both state values
                // are taken from every approved proposal, whoever made it.
                if (prop->gs_whats_changed & DU_DI_UPDATED_MEMBERSHIP)
                    p->setMembers(prop->gs_current_providers);
                p->setCurrentStateValue(prop->gs_current_state_value);
                p->setProposedStateValue(prop->gs_proposed_state_value);
            }
        });
    if (!member) return;
    if (joined) p->traceStateChange(GS_IAM_JOINING, GS_IAM_JOINED);
    if (left) p->traceStateChange(GS_IAM_JOINED, GS_IAM_IDLE);
    if (already) {
        const du_di_provider_t me = p->getId();
        GSdebugf(
            kEvents,
            "GSController::stub_approvedCb(%s)- I was already joined.. ID=[%d/%d]. my_req=%d\n",
            tid(p, id), me._gs_provider_info._gs_instance_number,
            me._gs_provider_info._gs_node_number, flag);
    }
    if (prop != nullptr && (prop->gs_whats_changed & DU_DI_UPDATED_MEMBERSHIP))
        GSdebugf(kEvents, "GSController::stub_approved: set new members\n");
    p->setNotificationReceived(telk_gscl::GS_TRIGGER_BEFORE_CALLBACK, n, flag);
    GSdebugf(kInternals, "calling approvedCb()\n");
    p->approvedCb(n);
    GSdebugf(kInternals, "returned from approvedCb()\n");
    // The report and the trace line below both use `p`, so the function ends here if approvedCb
    // destroyed it.
    if (!ref.alive()) return;
    p->setNotificationReceived(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, n, flag);
    GSdebugf(kEvents, "GSController::stub_approvedCb(%s) done\n", tid(p, id));
}

void GSController::stub_rejectedCb(const du_di_rejected_notification_t* n) {
    const ControllerCall call;
    GSController* ctl = call.get();
    GSClientRef ref(ctl != nullptr ? ctl->findProvider(n->gs_provider_token) : nullptr);
    if (ref.c == nullptr) {
        GSdebugf(kErrors, "stub_rejectedCb provider_token=%d not found\n", n->gs_provider_token);
        return;
    }
    auto* p = static_cast<GSProvider*>(ref.c);
    const du_di_proposal_t* prop = n->gs_proposal;
    GSString id;
    GSdebugf(kEvents,
             "GSController::stub_rejectCb(%s) protocol=%s sumCode=%s, myId=%d provider_token=%d\n",
             tid(p, id), gscl_request_type_name(n->gs_protocol_type),
             gscl_summary_code_name(n->gs_summary_code), p->getId().gs_provider_id,
             n->gs_provider_token);
    int flag = 0;
    GSClientState from = GS_IAM_IDLE;
    bool idle = false;
    const bool member =
        ref.whileMember(n->gs_provider_token, "stub_rejectedCb provider_token=", [&] {
            flag = own_request(p, n->gs_protocol_type, prop);
            if (n->gs_protocol_type == DU_DI_FAILURE_LEAVE) {
                flag = 0;
            } else if (n->gs_protocol_type == DU_DI_JOIN && p->getClientState() == GS_IAM_JOINING) {
                // A rejected join never became a membership, so the client goes from joining back
                // to idle, and the rejection counts as the answer to its request.
                flag = 1;
                idle = true;
            } else if (n->gs_protocol_type == DU_DI_LEAVE && prop != nullptr &&
                       prop->gs_proposed_by == p->getId()) {
                idle = true;
            }
            // Common to the provider's own join and its own leave. The old state is read before it
            // is overwritten, because the trace after the lock needs both.
            if (idle) {
                from = p->getClientState();
                p->storeClientState(GS_IAM_IDLE);
            }
            // Taken for any rejected protocol, including one that another provider proposed.
            if (prop != nullptr) {
                p->setCurrentStateValue(prop->gs_current_state_value);
                p->setProposedStateValue(prop->gs_proposed_state_value);
            }
        });
    if (!member) return;
    if (idle) p->traceStateChange(from, GS_IAM_IDLE);
    p->setNotificationReceived(telk_gscl::GS_TRIGGER_BEFORE_CALLBACK, n, flag);
    p->rejectedCb(n);
    if (ref.alive()) p->setNotificationReceived(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, n, flag);
}

void GSController::stub_announcementCb(const du_di_announcement_notification_t* n) {
    const ControllerCall call;
    GSController* ctl = call.get();
    GSClientRef ref(ctl != nullptr ? ctl->findProvider(n->gs_provider_token) : nullptr);
    if (ref.c == nullptr) {
        GSdebugf(kErrors, "stub_announcementCb provider_token=%d not found\n",
                 n->gs_provider_token);
        return;
    }
    auto* p = static_cast<GSProvider*>(ref.c);
    GSString id;
    GSdebugf(kEvents, "GSController::stub_announceCb(%s) summary=%s\n", tid(p, id),
             gscl_summary_code_name(n->gs_summary_code));
    // A dissolution ends only the membership it was found for: one a quit
    // ended, and the next connection's, are left alone.
    int flag = 0;
    GSClientState from = GS_IAM_IDLE;
    const bool member =
        ref.whileMember(n->gs_provider_token, "stub_announcementCb provider_token=", [&] {
            // Only these two summary codes end the membership. Any other announcement goes to the
            // application with flag 0 and changes nothing in the client.
            if (n->gs_summary_code == DU_DI_GROUP_DISSOLVED ||
                n->gs_summary_code == DU_DI_GROUP_SERVICES_HAS_DIED_HORRIBLY) {
                flag = 1;
                // Read before clearMembership, so that membershipEnded can be given the former
                // state once the lock is released.
                from = p->getClientState();
                p->clearMembership();
            }
        });
    if (!member) return;
    if (flag == 1) p->membershipEnded(from);
    p->setNotificationReceived(telk_gscl::GS_TRIGGER_BEFORE_CALLBACK, n, flag);
    p->announcementCb(n);
    if (ref.alive()) p->setNotificationReceived(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, n, flag);
}

void GSController::stub_mergeCb(const du_di_merge_notification_t* n) {
    const ControllerCall call;
    GSController* ctl = call.get();
    GSClientRef ref(ctl != nullptr ? ctl->findProvider(n->gs_provider_token) : nullptr);
    // This trampoline changes no state and makes no report to waiting threads, so it needs no
    // whileMember. A merge for an unknown token is dropped without a trace line.
    if (ref.c != nullptr) static_cast<GSProvider*>(ref.c)->mergeCb(n);
}

void GSController::stub_subscribeCb(const du_di_subscription_notification_t* n) {
    const ControllerCall call;
    GSController* ctl = call.get();
    GSClientRef ref(ctl != nullptr ? ctl->findSubscriber(n->gs_subscriber_token) : nullptr);
    if (ref.c == nullptr) {
        GSdebugf(kErrors, "Subscriber %d is not found...ERROR\n", n->gs_subscriber_token);
        return;
    }
    auto* s = static_cast<GSSubscriber*>(ref.c);
    GSString id;
    int flag = 0;
    // The type is a set of bits, and one notification may carry several, so it is tested with
    // masks and not compared as a whole.
    const unsigned type = static_cast<unsigned>(n->gs_subscription_type);
    // As for a provider's approval: a quit may end the subscription while
    // this notification is delivered, and what it changes is taken only
    // while the subscription lasts, or the quit's reset would be undone.
    // The debug lines follow the lock.
    bool subscribed = false, dissolved = false, members = false;
    const bool member = ref.whileMember(n->gs_subscriber_token, "Subscriber ", [&] {
        // Any notification without an ending bit completes a pending subscription. `flag` becomes
        // 1 for that first one and for the end of the subscription; the membership updates in
        // between keep 0.
        if ((type & (DU_DI_SUBSCRIPTION_DISSOLVED | DU_DI_SUBSCRIPTION_GS_HAS_DIED)) == 0) {
            if (s->getClientState() == GS_IAM_SUBSCRIBING) {
                s->storeClientState(GS_IAM_SUBSCRIBED);
                flag = 1;
                subscribed = true;
            }
        } else {
            flag = 1;
            dissolved = true;
            s->storeClientState(GS_IAM_IDLE);
            s->eraseMembers();
        }
        // Tested after the step above, so the notification that completes the subscription can
        // also bring its member list. A dissolved subscriber is idle by now and skips this part.
        if (s->getClientState() == GS_IAM_SUBSCRIBED) {
            // Remembers that the list was handled, so that the trace after the lock goes through
            // the same cases of `type`.
            members = true;
            if (type & DU_DI_SUBSCRIPTION_MEMBERSHIP)
                s->setMembers(n->gs_full_membership);
            else if (type & DU_DI_SUBSCRIPTION_DELTA_JOIN)
                s->plusMembers(n->gs_changing_membership);
            else if (type & DU_DI_SUBSCRIPTION_DELTA_LEAVE)
                s->minusMembers(n->gs_changing_membership);
        }
        // Stands outside the test for a subscribed client, so the state value is taken from any
        // notification that carries it.
        if (type & DU_DI_SUBSCRIPTION_STATE) s->setCurrentStateValue(n->gs_state_value);
    });
    if (!member) return;
    if (subscribed) GSdebugf(kEvents, "%s is now subscribed.\n", tid(s, id));
    if (dissolved) GSdebugf(kEvents, "%s is dissolved.\n", tid(s, id));
    if (members) {
        if (type & DU_DI_SUBSCRIPTION_MEMBERSHIP)
            GSdebugf(kEvents, "%s received FULL_MBRSHIP.\n", tid(s, id));
        else if (type & DU_DI_SUBSCRIPTION_DELTA_JOIN)
            GSdebugf(kEvents, "%s received DELTA_JOINS.\n", tid(s, id));
        else if (type & DU_DI_SUBSCRIPTION_DELTA_LEAVE)
            GSdebugf(kEvents, "%s received DELTA_LEAVES.\n", tid(s, id));
        else
            GSdebugf(kEvents, "WHATELSE=%x\n", type);
    }
    s->setNotificationReceived(telk_gscl::GS_TRIGGER_BEFORE_CALLBACK, n, flag);
    s->subscribeCb(n);
    if (ref.alive()) s->setNotificationReceived(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, n, flag);
}

du_di_callback_rc_t stub_responsivenessCb(const du_di_responsiveness_notification_t* n) {
    const ControllerCall call;
    GSController* c = call.get();
    // With no controller registered, as while one is being destroyed, the library still gets a
    // positive answer.
    return c != nullptr ? c->responsivenessCb(n) : DU_DI_CALLBACK_OK;
}

void stub_queryCb(const du_di_query_notification_t* n) {
    const ControllerCall call;
    GSController* c = call.get();
    if (c != nullptr) c->queryCb(n);
}

void stub_domain_controlCb(const du_di_domain_control_notification_t* n) {
    GSdebugf(kEvents, "stub_domain_control_cb() event=\n");
    // Only a V3 controller has the operation.
    const ControllerCall call;
    // A null pointer stays null through the cast, so a missing controller and one that is not V3
    // both end here quietly. The cast goes by the object's present type, which is why the V3
    // destructor retires the controller before its part goes.
    auto* c = dynamic_cast<telk_gscl_V3::GSController*>(call.get());
    if (c != nullptr) c->domainControlCb(n);
}

GSDispatcher::~GSDispatcher() = default;

du_di_rc_t GSDispatcher::dispatch(du_di_dispatch_flag_t flag) {
    // Reaches the library without a controller object; the callbacks it sets off still look for
    // the registered controller themselves.
    const GSAPIRtnArea* r = R();
    return r != nullptr ? r->du_di_dispatch(flag) : DU_DI_NOT_OK;
}

}  // namespace telk_gscl_V1

namespace telk_gscl_V2 {

GSController::GSController(unsigned int gscl_ver) {
    GSdebugf(kEvents, "GSController::GSController GSCL_VER=%x\n", gscl_ver);
    // The upper 16 bits are the gscl version and the lower 16 the gsapi version: 0x0003000C gives
    // 3 and 12. Both variables are shared by the whole process, so the controller constructed last
    // decides them.
    telk_gscl_V1::gscl_compiled_version = static_cast<int>(gscl_ver >> 16);
    telk_gscl_V1::gsapi_compiled_version = static_cast<int>(gscl_ver & 0xFFFF);
}

// Waits for callbacks on other threads before the object becomes a plain V1 controller. The base
// destructor retires it again and then has no new calls to wait for.
GSController::~GSController() { retire(); }

}  // namespace telk_gscl_V2

namespace telk_gscl_V3 {

GSController::GSController(unsigned int gscl_ver) : telk_gscl_V2::GSController(gscl_ver) {}

// Before the domain-control override goes (a callback finds it through the
// object's type).
GSController::~GSController() { retire(); }

// The process controller when it is a V3 one (or derived from one).
GSController* GSController::theController() {
    // Null both when no controller is registered and when the registered one is of an earlier
    // class; the caller cannot tell which.
    return dynamic_cast<GSController*>(telk_gscl_V1::GSController::theController());
}

du_di_rc_t GSController::changeResponsiveness(const du_di_responsiveness_t* resp) {
    // The library is asked first, and the stored copy follows only when it agreed. Otherwise
    // getResponsiveness() and a later initialize() would work with settings that were refused.
    const du_di_rc_t rc = telk_gscl_V1::stub_change_responsiveness(resp);
    if (rc == DU_DI_OK) {
        // The copy goes to the controller registered at this moment, and none is updated if there
        // is none.
        telk_gscl_V1::GSController* c = telk_gscl_V1::GSController::theController();
        if (c != nullptr) c->setResponsiveness(resp);
    }
    GSdebugf(kEvents, "GSCntl::changeResponsiveness issued. RC=%s.\n", gscl_rc_name(rc));
    return rc;
}

du_di_rc_t GSController::dissolveDomain(const du_di_domain_spec_t* domain) {
    // Passes on the library's answer alone; no setting or client state changes here.
    return telk_gscl_V1::stub_dissolve_domain(domain);
}

}  // namespace telk_gscl_V3
