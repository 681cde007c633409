// Parallel VIZ operations: the targets, the vector that pings them and runs
// their operations on session threads, and the one place every session of
// the daemon is opened.
#include "ParallelOps.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "cfd_errors.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "qv/timescale.h"
#include "qv_ping.h"
#include "rmac/RMACErrors.h"
#include "rmac/RMACSession.h"
#include "rmac/RMACTrace.h"
#include "rmf/RMErrors.h"
#include "secgate/secgate.h"
#include "telk_base/CException.h"

namespace {

constexpr const char* kFile = "ParallelOps.cpp";
// Trace point of this file's records.
constexpr unsigned int kTrcParallel = 50;
// 2632-040 and 2632-043 with their error ids.
constexpr int kMsgNotPingable = 40;
constexpr int kErrNotPingable = 20;
constexpr int kMsgNotResolvable = 43;
constexpr int kErrNotResolvable = 23;
// Sleep between passes with no ping outstanding; first wait of a pass that
// follows one with pings outstanding.
constexpr auto kIdlePass = std::chrono::milliseconds(50);
constexpr long kOutstandingWaitUs = 10000;

template <typename... Args>
void trace(const char* format, Args... args) {
    if (pTrace != nullptr) pTrace->recordFmtString(kCfdInfo, 1, kTrcParallel, format, args...);
}

int64_t nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isNumericAddress(const char* text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, buffer) == 1 || inet_pton(AF_INET6, text, buffer) == 1;
}

}  // namespace

bool sessionStartResult(telk_base::CErrorException& e, int* result) {
    cu_error_t* error = e.getError();
    if (error == nullptr) return false;
    bool ok = error->cu_arg_cnt >= 2 && error->cu_args[0].cu_arg_type == CU_ERROR_ARG_INT &&
              error->cu_args[1].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
              error->cu_args[1].cu_arg_value.cu_arg_char_str != nullptr &&
              std::strcmp(error->cu_args[1].cu_arg_value.cu_arg_char_str, "mc_start_session") == 0;
    if (ok) *result = error->cu_args[0].cu_arg_value.cu_arg_int;
    cu_rel_error_1(error);
    return ok;
}

namespace {

// Writes one line to the system log (an informational record of the
// daemon, the line also its detail data).
void logDowngrade(const VIZTargetInfo* target, const char* why) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "peerdomd: session to node %s for %s continues without IP authentication: %s",
                  target->getName(), target->operationName().c_str(), why);
    log_text(kFile, __LINE__, FFDC_STATE, text);
}

}  // namespace

// ------------------------------------------------------------ local addresses
std::vector<std::string> listInterfaceAddresses() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw telk_rmf::RMOperError("listInterfaceAddresses", __LINE__, kFile, "getifaddrs", errno);
    std::vector<std::string> out;
    try {
        for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                auto* in = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
                inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                auto* in6 = reinterpret_cast<struct sockaddr_in6*>(a->ifa_addr);
                inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            } else {
                continue;
            }
            out.emplace_back(text);
        }
    } catch (...) {
        freeifaddrs(list);
        throw;
    }
    freeifaddrs(list);
    return out;
}

LocalAddressLister listLocalAddresses = listInterfaceAddresses;

// ------------------------------------------------------------------- sessions
std::shared_mutex& sessionStartLock() {
    static std::shared_mutex lock;
    return lock;
}

RMACSessionV1* openVIZSession(const char* contact, mc_session_opts_t options,
                              bool withoutSecurity) {
    std::shared_lock<std::shared_mutex> shared(sessionStartLock());
    if (!withoutSecurity)
        return new RMACSessionV1(RMACTrace::RMAC_TRACE_LEVEL_FYI, contact, 0, options);
    // Only "none" is offered: this thread's preference for the start (the
    // session's mechanisms are asked on the starting thread), taken back on
    // every way out.  The process environment stays as it is: threads that
    // read it meanwhile (without this lock) never see the change, and no
    // other session starts without security.
    struct Prefer {
        Prefer() { sec_set_thread_mech_preference("none"); }
        ~Prefer() { sec_set_thread_mech_preference(nullptr); }
    } prefer;
    return new RMACSessionV1(RMACTrace::RMAC_TRACE_LEVEL_FYI, contact, 0, options);
}

void addExceptionError(telk_rmf::RMErrorList* errors, const char* name, std::exception& e) {
    cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
    if (error == nullptr) return;
    if (auto* vector = dynamic_cast<VIZTargetVector*>(errors))
        vector->addTargetError(name, error);
    else
        errors->addError(const_cast<char*>(name), error);
    cu_rel_error_1(error);
}

// -------------------------------------------------------------------- targets
VIZTargetInfo::VIZTargetInfo(const char* name, uint64_t nodeId, const char* const* addresses,
                             unsigned count)
    : itsName(name != nullptr ? name : ""), itsNodeId(nodeId) {
    for (unsigned i = 0; addresses != nullptr && i < count; ++i)
        addIpAddr(addresses[i], kAddrAfterPreferred);
}

VIZTargetInfo::~VIZTargetInfo() = default;

void VIZTargetInfo::doOperation(RMACSessionV1*, telk_rmf::RMErrorList*, void*) {}

std::string VIZTargetInfo::operationName() const {
    const char* mangled = typeid(*this).name();
    int status = -1;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && plain != nullptr ? plain : mangled;
    std::free(plain);
    return name;
}

std::string VIZTargetInfo::lookupDNSname(const char* address) {
    if (isNumericAddress(address)) return address;
    std::vector<char> work(1024);
    struct hostent entry {};
    struct hostent* result = nullptr;
    int herr = 0;
    int rc;
    while ((rc = gethostbyname_r(address, &entry, work.data(), work.size(), &result, &herr)) ==
           ERANGE)
        work.resize(work.size() * 2);
    if (rc != 0 || result == nullptr || result->h_addr_list == nullptr ||
        result->h_addr_list[0] == nullptr) {
        trace("lookup of %s failed: %s", address, hstrerror(herr));
        CFDException("VIZTargetInfo::lookupDNSname", __LINE__, kFile, kErrNotResolvable,
                     kMsgNotResolvable, address);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(result->h_addrtype, result->h_addr_list[0], text, sizeof text) == nullptr)
        CFDException("VIZTargetInfo::lookupDNSname", __LINE__, kFile, kErrNotResolvable,
                     kMsgNotResolvable, address);
    return text;
}

void VIZTargetInfo::addIpAddr(const char* address, int position) {
    if (address == nullptr) return;
    switch (position) {
        case kAddrAfterPreferred:
            itsAddrs.insert(itsAddrs.begin() + itsPreferred, lookupDNSname(address));
            ++itsPreferred;
            break;
        case kAddrFront:
            itsAddrs.insert(itsAddrs.begin(), lookupDNSname(address));
            ++itsPreferred;
            break;
        case kAddrEnd:
            itsAddrs.push_back(lookupDNSname(address));
            break;
        default:
            break;
    }
}

const char* VIZTargetInfo::getIpAddr(unsigned i) const {
    return i < itsAddrs.size() ? itsAddrs[i].c_str() : nullptr;
}

const char* VIZTargetInfo::getCurIpAddr() const { return getIpAddr(itsCurIndex); }

int VIZTargetInfo::setCurIpAddr(const char* address) {
    for (size_t i = 0; address != nullptr && i < itsAddrs.size(); ++i)
        if (itsAddrs[i] == address) {
            itsCurIndex = static_cast<uint16_t>(i);
            return 1;
        }
    return 0;
}

int VIZTargetInfo::matchIpAddr(const char* address) const {
    for (const auto& a : itsAddrs)
        if (address != nullptr && a == address) return 1;
    return 0;
}

void VIZTargetInfo::nextIpIndex() {
    const size_t n = itsAddrs.size();
    if (itsCurIndex >= n) return;
    if (++itsCurIndex < n) return;
    ++itsPingRound;
    // Several addresses: two passes over the table; one address: four
    // pings.  Then there is no current address and the target fails.
    if (((itsPingRound == 0 || itsPingRound == 1) && n > 1) || (itsPingRound <= 3 && n == 1))
        itsCurIndex = 0;
}

void VIZTargetInfo::resetIpIndex() {
    itsCurIndex = 0;
    itsPingRound = 0;
}

void VIZTargetInfo::init() {
    setState(isEnabled() ? TARGET_TO_PING : TARGET_DONE);
    itsCurIndex = 0;
    itsPingTime = 0;
    itsThreadSlot = kNoThreadSlot;
}

void VIZTargetInfo::checkIfTargetLocal(const std::vector<std::string>& localAddresses) {
    itsLocal = 0;
    for (const auto& l : localAddresses)
        if (matchIpAddr(l.c_str())) {
            itsLocal = 1;
            return;
        }
}

// --------------------------------------------------------------------- vector
VIZTargetVector::VIZTargetVector(unsigned capacity) : telk_rmf::RMErrorList(8) {
    if (capacity > 0) itsTargets.reserve(capacity);
}

VIZTargetVector::~VIZTargetVector() {
    for (VIZTargetInfo* t : itsTargets) delete t;
}

void VIZTargetVector::addTarget(VIZTargetInfo* target) {
    try {
        itsTargets.push_back(target);
    } catch (const std::bad_alloc&) {
        delete target;
        throw telk_rmf::RMOperError("VIZTargetVector::addTarget", __LINE__, kFile, "malloc",
                                    ENOMEM);
    }
}

void VIZTargetVector::removeTargetByIndex(unsigned i) {
    if (i >= itsTargets.size()) return;
    delete itsTargets[i];
    itsTargets.erase(itsTargets.begin() + i);
}

void VIZTargetVector::removeTargetByNodeId(uint64_t id) {
    for (unsigned i = 0; i < itsTargets.size(); ++i)
        if (itsTargets[i]->getNodeId() == id) {
            removeTargetByIndex(i);
            return;
        }
}

VIZTargetInfo* VIZTargetVector::getTargetByNodeId(uint64_t id) {
    for (VIZTargetInfo* t : itsTargets)
        if (t->getNodeId() == id) return t;
    return nullptr;
}

VIZTargetInfo* VIZTargetVector::getTargetByIndex(unsigned i) {
    return i < itsTargets.size() ? itsTargets[i] : nullptr;
}

void VIZTargetVector::addTargetError(const char* name, cu_error_t* error) {
    std::lock_guard<std::mutex> guard(itsErrorLock);
    addError(const_cast<char*>(name), error);
}

void VIZTargetVector::moveTargetErrors(telk_rmf::RMErrorList* from) {
    std::lock_guard<std::mutex> guard(itsErrorLock);
    moveErrors(from);
}

namespace {

struct Slot {
    ParallelSessionThread* thread = nullptr;
    bool active = false;
};

}  // namespace

void VIZTargetVector::doParallelOperation(void* arg) {
    trace("parallel operation over %u targets", static_cast<unsigned>(itsTargets.size()));
    itsArg = arg;
    Slot slots[kMaxSessionThreads];
    for (VIZTargetInfo* t : itsTargets) t->init();
    int socket = -1;
    unsigned active = 0;
    auto finish = [&]() {
        if (socket >= 0) qv_term_ping(socket);
        socket = -1;
        for (Slot& s : slots) {
            if (s.thread == nullptr) continue;
            if (s.active) s.thread->join(nullptr);
            delete s.thread;
            s.thread = nullptr;
            s.active = false;
        }
    };
    try {
        const std::vector<std::string> local = listLocalAddresses();
        for (VIZTargetInfo* t : itsTargets) t->checkIfTargetLocal(local);

        socket = qv_init_ping();
        if (socket < 0)
            throw telk_rmf::RMOperError("VIZTargetVector::doParallelOperation", __LINE__, kFile,
                                        "qv_init_ping", socket);

        const unsigned count = static_cast<unsigned>(itsTargets.size());
        unsigned finished = 0;
        unsigned outstanding = 0;
        bool waitFirst = false;
        const int64_t lostAfter = qv::scaled_seconds(kPingLostSeconds).count();
        // A finished target gives back its slot and moves behind the ones
        // still in progress; the entry swapped in is visited at index i.
        auto retire = [&](unsigned& i) {
            VIZTargetInfo* t = itsTargets[i];
            const uint8_t s = t->getThreadIndex();
            if (s != kNoThreadSlot && s < kMaxSessionThreads && slots[s].active) {
                slots[s].thread->join(nullptr);
                slots[s].active = false;
                --active;
            }
            t->setThreadIndex(kNoThreadSlot);
            std::swap(itsTargets[i], itsTargets[count - finished - 1]);
            ++finished;
            --i;
        };
        while (finished < count) {
            const unsigned visit = count - finished;
            for (unsigned i = 0; i < visit && i < count - finished; ++i) {
                // Drain the answers while pings are outstanding.
                while (outstanding > 0) {
                    struct timeval wait {
                        0, waitFirst ? kOutstandingWaitUs : 0
                    };
                    waitFirst = false;
                    char* from = qv_receive_ping(socket, &wait);
                    if (from == nullptr) break;
                    trace("ping answered by %s", from);
                    for (unsigned k = 0; k < count - finished; ++k) {
                        VIZTargetInfo* t = itsTargets[k];
                        if (t->getState() == TARGET_PING_SENT && t->matchIpAddr(from)) {
                            t->setCurIpAddr(from);
                            t->setState(TARGET_REACHABLE);
                            if (outstanding > 0) --outstanding;
                        }
                    }
                    std::free(from);
                }

                VIZTargetInfo* t = itsTargets[i];
                switch (t->getState()) {
                    case TARGET_PING_SENT:
                        if (nowMicroseconds() - t->getPingTime() < lostAfter) break;
                        if (outstanding > 0) --outstanding;
                        t->nextIpIndex();
                        t->setState(TARGET_TO_PING);
                        [[fallthrough]];
                    case TARGET_TO_PING: {
                        const char* address = t->getCurIpAddr();
                        if (address == nullptr) {
                            cu_error_t* e = pkg_error(kErrNotPingable, kMsgNotPingable,
                                                      "VIZTargetVector::doParallelOperation",
                                                      __LINE__, kFile, nullptr, t->getName());
                            addTargetError(t->getName(), e);
                            cu_rel_error_1(e);
                            t->setState(TARGET_FAILED);
                            retire(i);
                            break;
                        }
                        const int sent = qv_send_ping(socket, address);
                        trace("ping %s of %s: %d", address, t->getName(), sent);
                        if (sent == 1) {
                            ++outstanding;
                            t->setState(TARGET_PING_SENT);
                            t->setPingTime(nowMicroseconds());
                        } else {
                            // An address the helper cannot ping (IPv6) is
                            // passed over as a lost ping, so the target ends.
                            t->nextIpIndex();
                        }
                        break;
                    }
                    case TARGET_REACHABLE: {
                        if (active >= kMaxSessionThreads) break;
                        unsigned s = 0;
                        while (slots[s].active) ++s;
                        if (slots[s].thread == nullptr) slots[s].thread = new ParallelSessionThread;
                        slots[s].active = true;
                        t->setThreadIndex(static_cast<uint8_t>(s));
                        slots[s].thread->setParms(t, this, arg);
                        t->setState(TARGET_RUNNING);
                        trace("session thread %u for %s", s, t->getName());
                        slots[s].thread->start(this);
                        ++active;
                        break;
                    }
                    case TARGET_DONE:
                    case TARGET_FAILED:
                        retire(i);
                        break;
                    default:  // running or failing: the session thread ends it
                        break;
                }
            }
            if (finished >= count) break;
            if (outstanding == 0)
                std::this_thread::sleep_for(kIdlePass);
            else
                waitFirst = true;
        }
        finish();
    } catch (std::exception& e) {
        // Targets the operation could not finish must not look untouched:
        // each gets the failure under its name (once its session thread,
        // if any, has ended).
        trace("parallel operation ended by an exception: %s", e.what());
        finish();
        cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
        CFDMapError(-1, &error);
        for (VIZTargetInfo* t : itsTargets) {
            const uint8_t state = t->getState();
            if (state == TARGET_DONE || state == TARGET_FAILED) continue;
            if (error != nullptr) addTargetError(t->getName(), error);
            t->setState(TARGET_FAILED);
        }
        if (error != nullptr) cu_rel_error_1(error);
    }
    trace("parallel operation done, %u errors", getNumErrors());
}

// ------------------------------------------------------------ session threads
ParallelSessionThread::ParallelSessionThread()
    : telk_base::CRunnable(0, 0, static_cast<unsigned int>(sysconf(_SC_PAGESIZE)), 1) {}

void ParallelSessionThread::setParms(VIZTargetInfo* target, VIZTargetVector* errors, void* arg) {
    itsTarget = target;
    itsErrors = errors;
    itsArg = arg;
}

void* ParallelSessionThread::run(void*) {
    VIZTargetInfo* t = itsTarget;
    trace("session thread for %s starts", t->getName());
    telk_rmf::RMErrorList own;
    const bool local = t->isLocal() != 0;
    const char* contact = local ? nullptr : t->getCurIpAddr();
    unsigned options = MC_SESSION_OPTS_LOCAL_SCOPE;
    if (!local) options |= MC_SESSION_OPTS_IP_AUTHENTICATION;
    RMACSessionV1* session = nullptr;
    bool reported = false;
    try {
        for (;;) {
            int attempts = 0;
            while (session == nullptr) {
                try {
                    session = openVIZSession(contact, static_cast<mc_session_opts_t>(options),
                                             t->unauthenticated());
                } catch (RMACOperErrorV1& e) {
                    int result = 0;
                    if (!sessionStartResult(e, &result)) throw;
                    if (result == kStartNoIpAuth &&
                        (options & MC_SESSION_OPTS_IP_AUTHENTICATION) != 0) {
                        options &= ~static_cast<unsigned>(MC_SESSION_OPTS_IP_AUTHENTICATION);
                        logDowngrade(t, "the node does not support it (2610-651)");
                        continue;
                    }
                    if (result == kStartNotEstablished && ++attempts < kSessionAttempts) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(kSessionRetryMs));
                        continue;
                    }
                    throw;
                }
            }
            t->doOperation(session, &own, itsArg);
            delete session;
            session = nullptr;
            if (own.getNumErrors() == 1 && (options & MC_SESSION_OPTS_IP_AUTHENTICATION) != 0) {
                cu_error_t* only = own.getError();
                if (only != nullptr && only->cu_error_id == kVizPermissionDenied) {
                    cu_rel_error_1(only);
                    options &= ~static_cast<unsigned>(MC_SESSION_OPTS_IP_AUTHENTICATION);
                    logDowngrade(t, "the node refused the access (2610-418)");
                    t->setState(TARGET_RUNNING);
                    t->enable();
                    continue;
                }
                // Not the refusal: it is the target's error after all.
                if (only != nullptr) {
                    itsErrors->addTargetError(t->getName(), only);
                    cu_rel_error_1(only);
                }
                reported = true;
            } else if (own.getNumErrors() == 1) {
                cu_error_t* only = own.getError();
                if (only != nullptr) {
                    itsErrors->addTargetError(t->getName(), only);
                    cu_rel_error_1(only);
                }
                reported = true;
            } else if (own.getNumErrors() > 1) {
                itsErrors->moveTargetErrors(&own);
                reported = true;
            }
            break;
        }
    } catch (std::exception& e) {
        cu_error_t* error = telk_rmf::RMMapExceptionToError(e);
        CFDMapError(-1, &error);
        if (error != nullptr) {
            itsErrors->addTargetError(t->getName(), error);
            cu_rel_error_1(error);
        }
        delete session;
        session = nullptr;
        reported = true;
        t->setState(TARGET_FAILED);
    }
    // An operation that returned without a verdict is done when it reported
    // nothing, else failed: either way the target ends.
    if (t->getState() == TARGET_OP_FAILED || (t->getState() == TARGET_RUNNING && reported))
        t->setState(TARGET_FAILED);
    else if (t->getState() == TARGET_RUNNING)
        t->setState(TARGET_DONE);
    trace("session thread for %s ends in state %u", t->getName(),
          static_cast<unsigned>(t->getState()));
    return nullptr;
}
