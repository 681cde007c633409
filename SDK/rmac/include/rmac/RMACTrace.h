/*
 * The trace component "_RCA" of the VIZ client class library and its five
 * categories.  Every class of the library writes its records through
 * RMACTrace::theRMACTraceComponent; a record is written only when the
 * category's current level is at least the record's.  Levels are changed
 * through the trace library's specification strings, so that a later
 * "_RCA:*=N" from anywhere in the process has the same effect.
 */
#ifndef RMAC_RMACTRACE_H
#define RMAC_RMACTRACE_H

#include <pthread.h>

#include "ringlog/ringlog.h"
#include "telk_base/CTraceComponent.h"

class RMACTrace {
  public:
    static const char* const theRMACTraceComponentName; /* "_RCA" */
    static telk_base::CTraceComponent* theRMACTraceComponent;
    static constexpr unsigned int theRMACTraceNumberOfCategories = 5;

    static constexpr unsigned int RMAC_TRACE_CATEGORY_SESSION = 0;
    static constexpr unsigned int RMAC_TRACE_CATEGORY_COMMANDGROUP = 1;
    static constexpr unsigned int RMAC_TRACE_CATEGORY_REQUEST = 2;
    static constexpr unsigned int RMAC_TRACE_CATEGORY_RESPONSE = 3;
    static constexpr unsigned int RMAC_TRACE_CATEGORY_CALLBACK = 4;
    static const char* const theRMACTraceCategoryNames[5];
    static tr_category_description_t theRMACTraceCategoryTable[5];

    static constexpr unsigned char RMAC_TRACE_LEVEL_ERROR = 0;
    static constexpr unsigned char RMAC_TRACE_LEVEL_FYI = 1;
    static constexpr unsigned char RMAC_TRACE_LEVEL_EXCESSIVE_DETAIL = 2;
    static constexpr unsigned char RMAC_TRACE_LEVEL_INCREDIBLY_EXCRUCIATING_AMOUNT_OF_DETAIL = 3;

    static constexpr int theRMACTraceIsInitted = 1;
    static int theRMACTraceStatus;
    static pthread_mutex_t theRMACTraceLock;

    /* Creates the shared component on first use; 0.  Throws what the trace
     * manager throws when its table of components is full. */
    static int initializeRMACTrace();
    static bool isRMACTraceInitialized();

    /* All categories to RMAC_TRACE_LEVEL_FYI, or to 0.  Nothing before the
     * trace is initialised; a level the trace library refuses is reported
     * on standard output and left as it was. */
    static void activateRMACTrace();
    static void deactivateRMACTrace();
    static void setRMACTraceCategoryDetailLevel(unsigned int _cat, unsigned char _new);
    static void setAllRMACTraceCategoryDetailLevels(unsigned char _new);
    /* The category's current level; 0 before the trace is initialised. */
    static unsigned char getRMACTraceCategoryDetailLevels(unsigned int _cat);

    static void lock();
    static void unlock();

  private:
    RMACTrace() = delete;
    static void applySpecification(const char* specification);
};

#endif
