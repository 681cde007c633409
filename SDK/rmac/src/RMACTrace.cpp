// The library's trace component "_RCA" and its level setters.
#include "rmac/RMACTrace.h"

#include <cstdio>

#include "rmac_internal.h"

const char* const RMACTrace::theRMACTraceComponentName = "_RCA";
telk_base::CTraceComponent* RMACTrace::theRMACTraceComponent = nullptr;
const char* const RMACTrace::theRMACTraceCategoryNames[5] = {
    "RMAC_SESSION", "RMAC_COMMANDGROUP", "RMAC_REQUEST", "RMAC_RESPONSE", "RMAC_CALLBACK"};
tr_category_description_t RMACTrace::theRMACTraceCategoryTable[5] = {
    {RMAC_TRACE_CATEGORY_SESSION, "RMAC_SESSION", 1, 0},
    {RMAC_TRACE_CATEGORY_COMMANDGROUP, "RMAC_COMMANDGROUP", 1, 0},
    {RMAC_TRACE_CATEGORY_REQUEST, "RMAC_REQUEST", 1, 0},
    {RMAC_TRACE_CATEGORY_RESPONSE, "RMAC_RESPONSE", 1, 0},
    {RMAC_TRACE_CATEGORY_CALLBACK, "RMAC_CALLBACK", 1, 0},
};
int RMACTrace::theRMACTraceStatus = 0;
pthread_mutex_t RMACTrace::theRMACTraceLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Holds the trace lock for a scope.
class TraceLock {
  public:
    TraceLock() { RMACTrace::lock(); }
    TraceLock(const TraceLock&) = delete;
    ~TraceLock() { RMACTrace::unlock(); }
};

bool initialised() {
    return (RMACTrace::theRMACTraceStatus & RMACTrace::theRMACTraceIsInitted) != 0;
}

void checkCategory(unsigned int category) {
    RMAC_INVARIANT(category < RMACTrace::theRMACTraceNumberOfCategories);
}
void checkLevel(unsigned char level) {
    RMAC_INVARIANT(level <= RMACTrace::RMAC_TRACE_LEVEL_INCREDIBLY_EXCRUCIATING_AMOUNT_OF_DETAIL);
}

}  // namespace

void RMACTrace::lock() { RMAC_INVARIANT(pthread_mutex_lock(&theRMACTraceLock) == 0); }
void RMACTrace::unlock() { RMAC_INVARIANT(pthread_mutex_unlock(&theRMACTraceLock) == 0); }

int RMACTrace::initializeRMACTrace() {
    TraceLock held;
    if (initialised()) return 0;
    // A component made without the trace marked initialised is a broken
    // invariant of this code.
    RMAC_INVARIANT(theRMACTraceComponent == nullptr);
    try {
        theRMACTraceComponent = telk_base::CTraceManager::newComponent(
            theRMACTraceComponentName, theRMACTraceCategoryTable, theRMACTraceNumberOfCategories);
    } catch (...) {
        std::printf("RMACTrace::initializeRMACTrace: Could not establish CTraceComponent.\n");
        std::fflush(stdout);
        throw;
    }
    // A component the trace library would not register is asked for again
    // by the next call.
    if (theRMACTraceComponent != nullptr) theRMACTraceStatus = theRMACTraceIsInitted;
    return 0;
}

bool RMACTrace::isRMACTraceInitialized() {
    TraceLock held;
    return initialised();
}

// A level the trace library refuses is reported and left as it was: a
// library does not end its daemon over a trace setting.
void RMACTrace::applySpecification(const char* specification) {
    const int rc = tr_set_trace_levels_1(specification);
    if (rc != 0) {
        std::printf("Error tr_set_trace_levels(%s) code[%d]\n", specification, rc);
        std::fflush(stdout);
    }
}

void RMACTrace::activateRMACTrace() { setAllRMACTraceCategoryDetailLevels(RMAC_TRACE_LEVEL_FYI); }

void RMACTrace::deactivateRMACTrace() { setAllRMACTraceCategoryDetailLevels(0); }

void RMACTrace::setRMACTraceCategoryDetailLevel(unsigned int _cat, unsigned char _new) {
    checkCategory(_cat);
    checkLevel(_new);
    TraceLock held;
    if (!initialised()) return;
    char spec[256];
    std::snprintf(spec, sizeof spec, "%s:%s=%d", theRMACTraceComponentName,
                  theRMACTraceCategoryNames[_cat], int(_new));
    applySpecification(spec);
}

void RMACTrace::setAllRMACTraceCategoryDetailLevels(unsigned char _new) {
    checkLevel(_new);
    TraceLock held;
    if (!initialised()) return;
    char spec[256];
    std::snprintf(spec, sizeof spec, "%s:*=%d", theRMACTraceComponentName, int(_new));
    applySpecification(spec);
}

unsigned char RMACTrace::getRMACTraceCategoryDetailLevels(unsigned int _cat) {
    checkCategory(_cat);
    TraceLock held;
    if (!initialised()) return 0;
    return theRMACTraceComponent->getDetailLevel(static_cast<int>(_cat));
}
