// What the library's sources share: trace record ids and writers, the
// allocation helpers that turn a failed allocation into RMACOperErrorV1,
// and the check of the library's own invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

#include "rmac/RMACErrors.h"
#include "rmac/RMACTrace.h"

namespace rmac {

constexpr unsigned int kSession = RMACTrace::RMAC_TRACE_CATEGORY_SESSION;
constexpr unsigned int kGroup = RMACTrace::RMAC_TRACE_CATEGORY_COMMANDGROUP;
constexpr unsigned int kRequest = RMACTrace::RMAC_TRACE_CATEGORY_REQUEST;
constexpr unsigned int kResponse = RMACTrace::RMAC_TRACE_CATEGORY_RESPONSE;
constexpr unsigned int kCallback = RMACTrace::RMAC_TRACE_CATEGORY_CALLBACK;
constexpr unsigned char kError = RMACTrace::RMAC_TRACE_LEVEL_ERROR;
constexpr unsigned char kFyi = RMACTrace::RMAC_TRACE_LEVEL_FYI;
constexpr unsigned char kDetail = RMACTrace::RMAC_TRACE_LEVEL_EXCESSIVE_DETAIL;

// Record ids.  An operation traced with TraceScope takes three: its entry
// (with the arguments), its exit (with the result) and the mark of an
// exception passing through it.
enum TraceId : unsigned int {
    // sessions
    kSesCtor = 1000,
    kSesDtor = 1003,
    kSesStart = 1006,
    kSesEnd = 1009,
    kSesGetHandle = 1012,
    kSesLock = 1015,
    kSesUnlock = 1018,
    kSesSubmitCb = 1021,
    kSesSubmitRsp = 1024,
    kSesSubmitGrpCb = 1027,
    kSesSubmitGrpRsp = 1030,
    kSesStartGrpOpts = 1033,
    kSesStartGrp = 1036,
    kSesCancelIndex = 1039,
    kSesCancelGroup = 1042,
    kSesFinished = 1045,
    kSesSend = 1048,
    kSesSendWait = 1051,
    kSesGetDesc = 1054,
    kSesFreeDesc = 1057,
    kSesStay = 1060,
    kSesReturn = 1063,
    kSesHaveTable = 1066,
    kSesFind = 1069,
    kSesStore = 1072,
    kSesInit = 1075,
    kSesHost = 1078,       // the host the session is for
    kSesCounters = 1079,   // constructions and destructions at the end
    kSesException = 1080,  // an exception converted during set-up or clean-up
    kSesEndFailed = 1081,  // the end call's code
    kSesDetached = 1082,   // a group left in the table when the session went
    kSesMutex = 1083,
    // command groups
    kGrpCtor = 1100,
    kGrpDtor = 1103,
    kGrpLock = 1106,
    kGrpUnlock = 1109,
    kGrpProcess = 1112,
    kGrpGetHandle = 1115,
    kGrpSubmitCb = 1118,
    kGrpSubmitRsp = 1121,
    kGrpSend = 1124,
    kGrpSendWait = 1127,
    kGrpStart = 1130,
    kGrpEnd = 1133,
    kGrpInit = 1136,
    kGrpAdd = 1139,
    kGrpAddRefused = 1142,  // a request whose command the client API refused
    kGrpNoReceiver = 1143,  // a request with neither callback nor response
    // callbacks
    kCbStub = 1200,     // + 3 × the stub's number in the family table
    kCbRefused = 1290,  // a stub refused a response (class, null or session)
    kCbThrew = 1291,    // handleCallback let an exception escape
    kCbHandle = 1292,
    kCbWrongResponse = 1295,
    kCbCompletion = 1296,
    kCbCompletionRefused = 1299,
    kCbCompletionCtor = 1300,
    kCbCompletionDtor = 1303,
    kCbSetErrorCode = 1306,
    // responses
    kRspElement = 1400,
    kRspError = 1401,
    kRspFree = 1402,
    kRspFreeFailed = 1403,
    // errors and conversions
    kErrMapped = 1500,
    kErrProcessed = 1501,
};

inline telk_base::CTraceComponent* component() { return RMACTrace::theRMACTraceComponent; }

inline bool traceOn(unsigned int category, unsigned int level) {
    telk_base::CTraceComponent* c = component();
    return c != nullptr && c->getDetailLevel(static_cast<int>(category)) >= level;
}

// The arguments of one record, packed into one data block: integers and
// enumerations in their own size, pointers in 8 bytes, texts with their
// terminating byte (a missing text as an empty one).
class TraceData {
  public:
    void add(const char* text) {
        put(text != nullptr ? text : "", text ? std::strlen(text) + 1 : 1);
    }
    void add(char* text) { add(static_cast<const char*>(text)); }
    template <class T>
    void add(const T& value) {
        if constexpr (std::is_pointer_v<T>) {
            const uint64_t p = reinterpret_cast<uintptr_t>(value);
            put(&p, sizeof p);
        } else {
            static_assert(std::is_trivially_copyable_v<T>, "traced values are plain data");
            put(&value, sizeof value);
        }
    }
    void* data() { return bytes_; }
    unsigned int size() const { return static_cast<unsigned int>(used_); }

  private:
    void put(const void* p, size_t n) {
        if (n > sizeof bytes_ - used_) n = sizeof bytes_ - used_;
        std::memcpy(bytes_ + used_, p, n);
        used_ += n;
    }
    unsigned char bytes_[512];
    size_t used_ = 0;
};

template <class... T>
void record(unsigned int category, unsigned int level, unsigned int id, const T&... values) {
    if (!traceOn(category, level)) return;
    if constexpr (sizeof...(T) == 0) {
        component()->recordId(category, level, id);
    } else {
        TraceData d;
        (d.add(values), ...);
        component()->recordData(category, level, id, d.data(), d.size());
    }
}

// Entry, exit and exception records of one operation.
class TraceScope {
  public:
    template <class... T>
    TraceScope(unsigned int category, unsigned int id, const T&... args)
        : category_(category), id_(id), uncaught_(std::uncaught_exceptions()) {
        record(category, kFyi, id, args...);
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
    ~TraceScope() {
        if (std::uncaught_exceptions() > uncaught_)
            record(category_, kFyi, id_ + 2);
        else if (!done_)
            record(category_, kFyi, id_ + 1);
    }
    template <class T>
    T exit(T value) {
        done_ = true;
        record(category_, kFyi, id_ + 1, value);
        return value;
    }

  private:
    unsigned int category_;
    unsigned int id_;
    int uncaught_;
    bool done_ = false;
};

// Allocations that raise RMACOperErrorV1 (code 0) naming "malloc" or "new".
inline void* allocate(size_t n, unsigned int category, const char* location) {
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw RMACOperErrorV1(category, location, RMAC_LOCATION, "malloc", 0);
    return p;
}
// A duplicate of a text (null for none), freed with free().
inline char* duplicate(const char* text, unsigned int category, const char* location) {
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(allocate(n, category, location));
    std::memcpy(copy, text, n);
    return copy;
}
template <class T>
T* newArray(size_t n, unsigned int category, const char* location) {
    T* p = new (std::nothrow) T[n]();
    if (p == nullptr) throw RMACOperErrorV1(category, location, RMAC_LOCATION, "new", 0);
    return p;
}
// A new array of duplicates of `count` names (null when count is 0 or
// there are no names), each and the array the caller's: freed with
// freeNames.
char** duplicateNames(char* const* names, unsigned int count, unsigned int category,
                      const char* location);
void freeNames(char** names, unsigned int count);
// The same copy in one allocation freed with free(): a table of `count`
// pointers, then the names in order (a missing name a null entry).  A
// failed allocation raises RMACOperErrorV1 naming "malloc" in `category`
// at `location`.
char** nameBlock(char* const* names, unsigned int count, unsigned int category,
                 const char* location);

// The library's own invariants: a broken one ends the process, whatever
// the build's NDEBUG.
[[noreturn]] void invariantFailed(const char* what, const char* file, int line);
#define RMAC_INVARIANT(cond) \
    ((cond) ? (void)0 : ::rmac::invariantFailed(#cond, __FILE_NAME__, __LINE__))

}  // namespace rmac
