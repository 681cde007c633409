// The node's other services through the subsystem controller: status,
// stop, start, refresh and subsystem-defined requests.  Every wait is
// bounded: a subsystem that does not reach the wanted state within
// kSubsystemWaitSeconds (scaled) fails the call with 2632-004.
#include <signal.h>
#include <stdarg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CurrentDomain.h"
#include "PeerDomainRccp.h"
#include "cfd_errors.h"
#include "cfd_messages.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "subsysctl/srcctl.h"

using telk_rmf::RMOperError;

namespace {

constexpr int kStatusReply = 4096;
constexpr int kReplyLength = 474;
constexpr int kStatusHeader = 118;
constexpr int kStatusEntry = 100;
// The controller's status of an inoperative subsystem.
constexpr short kInoperative = 11;

using Clock = std::chrono::steady_clock;

Clock::time_point waitDeadline() {
    return Clock::now() + qv::scaled_seconds(kSubsystemWaitSeconds);
}

void pollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(kSubsystemPollMs)); }

void traceResult(const char* call, const char* name, int rc) {
    if (pTrace == nullptr) return;
    pTrace->recordString(kCfdInfo, 1, kTrcSubsystem, 2, call, name);
    pTrace->recordInt32(kCfdInfo, 1, kTrcSrcResult, rc);
}

std::vector<const char*> collect(int count, va_list ap) {
    std::vector<const char*> names;
    for (int i = 0; i < count; ++i) names.push_back(va_arg(ap, const char*));
    return names;
}

// The shown name of a subsystem or group (without its mark).
std::string shown(const char* name) { return name[0] == kGroupMark ? name + 1 : name; }

std::string joinNames(const char* const names[], int count) {
    std::string all;
    for (int i = 0; i < count; ++i) all += (i ? ", " : "") + shown(names[i]);
    return all;
}

// The process id in a status entry's text: the text holds the group's
// column (16 characters, blank for a subsystem without a group) and the
// process id.  Words that are no numbers are passed over.
int32_t pidOf(const char* text, size_t size) {
    std::string t(text, strnlen(text, size));
    std::vector<std::string> words;
    for (size_t i = 0; i < t.size();) {
        while (i < t.size() && t[i] == ' ') ++i;
        size_t j = i;
        while (j < t.size() && t[j] != ' ') ++j;
        if (j > i) words.push_back(t.substr(i, j - i));
        i = j;
    }
    size_t first = !t.empty() && t[0] != ' ' ? 1 : 0;  // skip the group's name
    for (size_t w = first; w < words.size(); ++w) {
        const std::string& s = words[w];
        if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
            continue;
        return static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10));
    }
    return 0;
}

// The subsystem entries of a status reply of `length` bytes, this daemon's
// own left out.
void readEntries(const char* reply, int length, std::vector<ssStatus>& found) {
    const int entries = length > kStatusHeader ? (length - kStatusHeader) / kStatusEntry : 0;
    for (int e = 0; e < entries; ++e) {
        struct statcode sc;
        std::memcpy(&sc, reply + kStatusHeader + e * kStatusEntry, sizeof sc);
        if (sc.objtype != SRC_SUBSYSTEM) continue;
        const char* n = sc.objname;
        size_t left = sizeof sc.objname;
        while (left > 0 && *n == ' ') ++n, --left;
        size_t len = 0;
        while (len < left && len < 29 && n[len] != ' ' && n[len] != '\0') ++len;
        const std::string name(n, len);
        if (name == kOwnSubsystem) continue;
        ssStatus s{};
        std::memcpy(s.name, name.data(), name.size());
        s.status = sc.status;
        s.pid = PeerDomainRccp::entryPid(s.status, sc.objtext, sizeof sc.objtext);
        found.push_back(s);
    }
}

struct Watched {
    int32_t pid = 0;
    int count = 0;
    bool seen = false;
};

// Fails a wait for `state` of the named subsystems with 2632-004.
[[noreturn]] void waitFailed(const char* where, int line, const std::string& names,
                             const char* state) {
    CFDException(where, line, __FILE__, 27, kMsgSubsystemWait, names.c_str(), state,
                 static_cast<int>(kSubsystemWaitSeconds));
}

// Polls the status of the named subsystems until `poll` (given each poll's
// entries and the deadline, acting on those not yet in the wanted state)
// finds them all there; fails naming `state` at the deadline.
template <class Poll>
void pollUntil(const char* where, const char* const names[], int count, const char* state,
               Poll&& poll) {
    const auto deadline = waitDeadline();
    for (;;) {
        ssStatus* list = nullptr;
        int n = 0;
        PeerDomainRccp::getSubsystemStatus(names, count, &list, &n);
        const std::unique_ptr<ssStatus, decltype(&free)> held(list, &free);
        if (poll(list, n, deadline)) return;
        if (Clock::now() >= deadline) waitFailed(where, __LINE__, joinNames(names, count), state);
        pollPause();
    }
}

// Asks an active subsystem to stop, the request made again while the
// controller gives no answer in time.
void stopOne(const char* name, Clock::time_point deadline) {
    int rc;
    do {
        char reply[kReplyLength];
        short length = kReplyLength;
        rc = srcstop("", name, 0, SRC_STOP_NORMAL, &length, reply, 0);
        if (rc == SRC_NORPLY) pollPause();
    } while (rc == SRC_NORPLY && Clock::now() < deadline);
    traceResult("srcstop", name, rc);
    if (rc != 0 && rc != SRC_STOPREQUESTED && rc != SRC_NOTSTARTED && rc != SRC_DIED_NORESTART &&
        rc != SRC_NOPASS && rc != SRC_STOPPING && rc != SRC_INOPERATIVE && rc != SRC_NORPLY)
        throw RMOperError("PeerDomainRccp::stopSubsystems", __LINE__, __FILE__, "srcstop", rc);
}

// A process reported stopping: watched from its first report on, and
// killed once it has been reported in more than kStoppingPolls polls.
void watchStopping(Watched (&watched)[kStoppingSlots], int32_t pid) {
    Watched* slot = nullptr;
    for (auto& w : watched)
        if (w.pid == pid) slot = &w;
    if (slot == nullptr) {
        for (auto& w : watched)
            if (w.pid == 0) {
                w = {pid, 0, true};
                break;
            }
        return;
    }
    ++slot->count;
    slot->seen = true;
    // Still stopping after that many polls, as the controller reports it
    // right now: ended by force.
    if (slot->count > kStoppingPolls) {
        if (pTrace) pTrace->recordMultInt32(kCfdInfo, 1, kTrcSubsystem, 2, pid, slot->count);
        kill(pid, SIGKILL);
    }
}

// Starts an inactive subsystem; "qvhats" and "qvhags" get the domain's
// name, "qvhats" also its machine list.
void startOne(CurrentDomain* domain, const char* name) {
    std::string env, args;
    const bool hats = std::strcmp(name, "qvhats") == 0;
    const bool hags = std::strcmp(name, "qvhags") == 0;
    if ((hats || hags) && domain != nullptr) {
        env = std::string("QV_CLUSTER_NAME=") + domain->getName();
        if (hats)
            args = std::string("-m /var/qv/") + domain->getIdText() + "/cfg/machine.lst -M \"\"";
    }
    const int rc = srcstrt("", name, env.empty() ? nullptr : env.c_str(),
                           args.empty() ? nullptr : args.c_str(), 0, 0);
    traceResult("srcstrt", name, rc);
    if (rc < 0)
        throw RMOperError("PeerDomainRccp::startSubsystems", __LINE__, __FILE__, "srcstrt", rc);
}

}  // namespace

int32_t PeerDomainRccp::entryPid(int status, const char* text, size_t size) {
    return status == SRCACT || (status >= SRCSTPG && status <= SRCSTRTG) ? pidOf(text, size) : 0;
}

void PeerDomainRccp::getSubsystemStatus(const char* const names[], int count, ssStatus** out,
                                        int* outCount) {
    *out = nullptr;
    *outCount = 0;
    std::vector<ssStatus> found;
    const auto deadline = waitDeadline();
    for (int i = 0; i < count; ++i) {
        int cont = SRC_NEWREQUEST;
        void* handle = nullptr;
        do {
            char reply[kStatusReply];
            short length = kStatusReply;
            int rc = srcstat_r("", names[i], 0, &length, reply, &cont, &handle);
            if (rc == SRC_NORPLY) {
                // No answer in time: the same request once more.
                traceResult("srcstat", names[i], rc);
                if (Clock::now() >= deadline)
                    waitFailed("PeerDomainRccp::getSubsystemStatus", __LINE__, shown(names[i]),
                               "reported");
                pollPause();
                cont = SRC_NEWREQUEST;
                handle = nullptr;
                continue;
            }
            if (rc != 0) {
                traceResult("srcstat", names[i], rc);
                throw RMOperError("PeerDomainRccp::getSubsystemStatus", __LINE__, __FILE__,
                                  "srcstat", rc);
            }
            readEntries(reply, length, found);
        } while (cont != SRC_END && cont != SRC_ENDREPLY);
    }
    // The caller's to free with free().
    auto* list = static_cast<ssStatus*>(malloc(sizeof(ssStatus) * (found.size() + 1)));
    if (list == nullptr)
        throw RMOperError("PeerDomainRccp::getSubsystemStatus", __LINE__, __FILE__, "malloc", 0);
    if (!found.empty()) std::memcpy(list, found.data(), sizeof(ssStatus) * found.size());
    *out = list;
    *outCount = static_cast<int>(found.size());
}

void PeerDomainRccp::stopSubsystems(int count, ...) {
    va_list ap;
    va_start(ap, count);
    const std::vector<const char*> names = collect(count, ap);
    va_end(ap);
    stopSubsystemsV(names.data(), count);
}

void PeerDomainRccp::stopSubsystemsV(const char* const names[], int count) {
    Watched watched[kStoppingSlots];
    pollUntil("PeerDomainRccp::stopSubsystems", names, count, "inactive",
              [&](const ssStatus* list, int n, Clock::time_point deadline) {
                  bool done = true;
                  for (auto& w : watched) w.seen = false;
                  for (int i = 0; i < n; ++i) {
                      const ssStatus& s = list[i];
                      if (s.status == SRCINACT || s.status == kInoperative) continue;
                      done = false;
                      if (s.status == SRCACT)
                          stopOne(s.name, deadline);
                      else if (s.status == SRCSTPG && s.pid > 0)
                          watchStopping(watched, s.pid);
                      else if (s.status != SRCSTPG)
                          traceResult("status", s.name, s.status);
                  }
                  for (auto& w : watched)
                      if (!w.seen) w = Watched{};
                  return done;
              });
}

void PeerDomainRccp::startSubsystems(CurrentDomain* domain, int count, ...) {
    va_list ap;
    va_start(ap, count);
    const std::vector<const char*> names = collect(count, ap);
    va_end(ap);
    startSubsystemsV(domain, names.data(), count);
}

void PeerDomainRccp::startSubsystemsV(CurrentDomain* domain, const char* const names[], int count) {
    pollUntil("PeerDomainRccp::startSubsystems", names, count, "active",
              [&](const ssStatus* list, int n, Clock::time_point) {
                  // A name the controller does not list (it answers only its
                  // heading) can never become active: nothing is started.
                  for (int k = 0; k < count; ++k) {
                      bool listed = false;
                      for (int i = 0; i < n && !listed; ++i)
                          listed = std::strncmp(list[i].name, names[k], sizeof list[i].name) == 0;
                      if (!listed) {
                          traceResult("srcstat", names[k], SRC_NOSUBSYS);
                          throw RMOperError("PeerDomainRccp::startSubsystems", __LINE__, __FILE__,
                                            "srcstat", SRC_NOSUBSYS);
                      }
                  }
                  bool done = true;
                  for (int i = 0; i < n; ++i) {
                      const ssStatus& s = list[i];
                      if (s.status == SRCACT) continue;
                      done = false;
                      // Others are left to settle.
                      if (s.status == SRCINACT || s.status == kInoperative)
                          startOne(domain, s.name);
                  }
                  return done;
              });
}

namespace {

// A subsystem-defined request: `subreq` and the text with its NUL.
int request(const char* name, int action, const char* text, int* answer) {
    struct subreq sr {};
    sr.object = SRC_SUBSYSTEM;
    sr.action = static_cast<int16_t>(action);
    sr.parm1 = 0;
    sr.parm2 = 0;
    std::snprintf(sr.objname, sizeof sr.objname, "%s", name);
    std::vector<char> req(sizeof sr);
    std::memcpy(req.data(), &sr, sizeof sr);
    if (text != nullptr) {
        const size_t len = strnlen(text, kRequestText);
        req.insert(req.end(), text, text + len);
        req.push_back('\0');
    }
    char reply[kReplyLength] = {};
    short length = kReplyLength;
    int cont = SRC_NEWREQUEST;
    void* handle = nullptr;
    int rc = srcsrqt_r("", name, 0, static_cast<short>(req.size()), req.data(), &length, reply, 0,
                       &cont, &handle);
    // Further replies of the same request (none are expected) are read so
    // that the request's socket is given back.
    for (int more = 0;
         rc == 0 && handle != nullptr && cont != SRC_END && cont != SRC_ENDREPLY && more < 16;
         ++more) {
        char rest[kReplyLength];
        short restLength = kReplyLength;
        rc = srcsrqt_r("", name, 0, 0, nullptr, &restLength, rest, 0, &cont, &handle);
    }
    if (answer != nullptr) {
        struct srcrep rep;
        std::memcpy(&rep, reply, sizeof rep);
        *answer =
            length >= static_cast<short>(sizeof(struct srchdr) + 2) ? rep.svrreply.rtncode : 0;
    }
    return rc;
}

}  // namespace

void PeerDomainRccp::refreshSubsystems(int count, ...) {
    va_list ap;
    va_start(ap, count);
    const std::vector<const char*> names = collect(count, ap);
    va_end(ap);
    for (const char* name : names) {
        const int rc = request(name, SRC_ACT_REFRESH, nullptr, nullptr);
        traceResult("srcsrqt_r", name, rc);
        if (rc != 0)
            throw RMOperError("PeerDomainRccp::refreshSubsystems", __LINE__, __FILE__, "srcsrqt_r",
                              rc);
    }
}

void PeerDomainRccp::sendReqSubsystem(const char* name, int code, const char* text, int* rc) {
    int answer = 0;
    *rc = 0;
    const int result = request(name, code, text != nullptr ? text : "", &answer);
    traceResult("srcsrqt_r", name, result);
    // A request that failed without the subsystem's answer still failed.
    if (result != 0) *rc = answer != 0 ? answer : result;
}
