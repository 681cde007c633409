// The framework's message catalogue, codes, exceptions and conversions.
#include "rmf/RMErrors.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "mgrlink/rm_api.h"

extern "C" {

// The one table of "qv_rmf.cat" set 1 default texts.
const char* const cu_mesgtbl_qv_rmf_set[63] = {
    "Reserved: DO NOT USE!",
    "2645-000 Operation failed due to error %1$d returned from %2$s.\n",
    "2645-001 No function pointer was specified for the operation.\n",
    "2645-002 No operation name was specified.\n",
    "2645-003 The specified period %1$d between operations is not valid.\n",
    "2645-004 Operation failed due to exception %1$s from %2$s.\n",
    "2645-005 A class name must be specified to create an Rccp.\n",
    "2645-006 Operation failed due to exception %1$s from %2$s with error code %3$d.\n",
    "2645-007 A new thread cannot be started because the maximum number are already running.\n",
    "2645-008 A non-fatal error was encountered in %1$s with error code %2$d.\n",
    "2645-009 An unexpected exception %1$s was caught with error code %2$d.\n",
    "2645-010 An unexpected exception %1$s was caught.\n",
    "2645-011 Too many substitution parameters were specified for selecting or deleting rows.\n",
    "2645-012 Registry table cannot be created because it already exists.\n",
    "2645-013 A table name was specified that is not valid.\n",
    "2645-014 The specified pointer does not identify an existing table.\n",
    "2645-015 At least one table must be specified.\n",
    "2645-016 Global lock scope is not currently supported.\n",
    "2645-017 A table is present in both the shared and exclusive lists for the lock request.\n",
    "2645-018 A lock set is already active for the calling thread.\n",
    "2645-019 The specified lock set identifier does not identify an existing lock set.\n",
    "2645-020 The lock set can only be referenced by the owning thread.\n",
    "2645-021 A transaction is currently in progress.\n",
    "2645-022 A transaction cannot be started because there are no tables locked for exclusive "
    "access.\n",
    "2645-023 Local tables cannot be included in a transaction.\n",
    "2645-024 Transactions are not currently supported.\n",
    "2645-025 Internal error. Metadata cannot be retrieved because table is not open.\n",
    "2645-026 Table cannot be opened because it does not exist.\n",
    "2645-027 Exclusive lock cannot be obtained while shared lock is held.\n",
    "2645-028 Internal error. Requested lock mode is not valid.\n",
    "2645-029 No transaction is active.\n",
    "2645-030 Internal error. Attempt to unlock a table by a thread that does not hold a lock.\n",
    "2645-031 Non-null pointer for RMRmcp parameter must be provided.\n",
    "2645-032 Non-null pointer for RMTree parameter must be provided.\n",
    "2645-033 Cluster name must be specified.\n",
    "2645-034 Object list must be specified with at least one entry.\n",
    "2645-035 Object passed to RMVerUpd::RMVerUpd is not valid.\n",
    "2645-036 Class definition is missing from RMRccp constructor.\n",
    "2645-037 Resource class name \"%1$s\" is invalid.\n",
    "2645-038 Attribute \"%1$s\" appears in request more than once.\n",
    "2645-039 The value specified for attribute \"%1$s\" has the wrong data type.\n",
    "2645-040 Attribute \"%1$s\" must be specified when a new resource is defined.\n",
    "2645-041 The value \"%1$s\" specified for the Name attribute is not unique.\n",
    "2645-042 The value \"%1$s\" specified for the Name attribute is not valid.\n",
    "2645-043 The attribute \"%1$s\" cannot be set due to an error in another attribute within "
    "same request.\n",
    "2645-044 Internal error was encounted at line %1$d of file %2$s, the resource manager will "
    "be be restarted.\n",
    "2645-045 A response from VIZ indicates error code 0x%1$08x with message: %2$s",
    "2645-046 The specified resource type is not compatible with the target resource class.\n",
    "2645-047 The value for the NodeIDs attribute is either missing or invalid for the type of "
    "resource being defined.\n",
    "2645-048 A consitutuent resource was specified as the target of an operation which does not "
    "support consituent resources.\n",
    "2645-049 Cannot create resource because the domain does not have a majority of nodes "
    "active.\n",
    "2645-050 Cannot delete resources because the domain does not have a majority of nodes "
    "active.\n",
    "2645-051 Cannot change class attributes because the domain does not have a majority of "
    "nodes active.\n",
    "2645-052 Cannot change resource attributes because the domain does not have a majority of "
    "nodes active.\n",
    "2645-053 There is no session active with VIZ so the aggregate resource cannot be "
    "monitored.\n",
    "2645-054 An invalid node list was passed to the online method for a resource in the %1$s "
    "resource class.\n",
    "2645-055 An node was specified in an online or offline request which is not currently "
    "active in the cluster so the request cannot be completed.\n",
    "2645-056 The options parameter passed to the online/offline/reset request is not valid for "
    "the %1$s resource class.\n",
    "2645-057 The online request cannot be completed since there are no nodes available that can "
    "support the targeted resource.\n",
    "2645-058 The online request cannot be completed because a constituent resource is already "
    "online.\n",
    "2645-059 The online request cannot be completed because the resource is considered "
    "critical and the active domain does not have operational quorum.\n",
    "2645-060 The updates cannot be applied because there is no space in the filesystem.\n",
    "2645-061 The requesting node cannot be authenticated by the target node.\n",
};
// Stands in for the text of a number outside the table, so callers of RMMessageText get a
// printable string instead of an out-of-range read.
const char cu_badid_qv_rmf_set[] = "Bad message id for message set qv_rmf_set";

}  // extern "C"

namespace telk_rmf {

// Shared by the trace helper and the exception constructors. It starts as null, in which case
// TraceError does nothing.
telk_base::CTraceComponent* pRmfTrace = nullptr;

namespace {

// msgmap: message number of each code from 0x18001 on (0: none).
constexpr unsigned char kMsgMap[] = {1,  0,  0,  39, 40, 41, 2,  4,  3,  6,  8,  12, 13, 14, 15,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32,
                                     33, 34, 35, 36, 37, 42, 43, 44, 45, 46, 47, 48, 49};
// There must be one entry for each code in the range, because RMMessageOfCode uses the distance
// from the first code as an index. A new code needs a new entry, even if it is 0.
static_assert(sizeof kMsgMap == kLastRmfError - kFirstRmfError + 1);

// Passed as the trace id where no particular one applies. RMWarning, RMOperError and a few others
// pass 1 instead.
constexpr unsigned kNoTraceId = unsigned(-1);

// Keeps null pointers out of the %s inserts of the messages.
const char* Or(const char* text) { return text != nullptr ? text : ""; }

// Records one error and keeps nothing: it neither releases nor changes the error, which stays with
// the caller. The address passed on is that of the local parameter, so the caller's own pointer
// variable is out of reach.
void TraceError(const char* function, unsigned line, const char* file, unsigned id,
                cu_error_t* error) {
    if (pRmfTrace != nullptr) pRmfTrace->recordError(0, 1, id, function, line, file, &error);
}

}  // namespace

// Number 0 is rejected like one beyond the end, so the reserved first entry is not handed out.
// Table numbers are one above the printed ones: number 4 yields the text beginning with 2645-003.
const char* RMMessageText(int number) {
    return number >= 1 && number <= kRmfMessages ? cu_mesgtbl_qv_rmf_set[number]
                                                 : cu_badid_qv_rmf_set;
}

// Two results mean that there is no message: -1 for a code outside the range and 0 for a code
// inside it without a text. Example: 0x18008 has index 7 in kMsgMap and gives 4, the message on
// the period.
int RMMessageOfCode(int code) {
    if (code < kFirstRmfError || code > kLastRmfError) return -1;
    return kMsgMap[code - kFirstRmfError];
}

// Packages an error for a code from one of two ranges: common codes, looked up with
// rm_get_common_error, or the framework's own, looked up in kMsgMap. It returns the code itself on
// success and -1 for an unknown code, in which case *out is not written.
int RMPkgCommonErrorV(int code, char* ffdcId, void* args, cu_error_t** out) {
    const char* catalogue;
    int set, number;
    const char* text;
    if (code >= kFirstCommonError && code <= kLastCommonError) {
        const rm_common_error_t* e = rm_get_common_error(code);
        // A code can lie in the common range and still have no entry; that is reported like an
        // unknown code.
        if (e == nullptr) return -1;
        catalogue = e->rm_msg_cat;
        set = e->rm_msg_set;
        number = e->rm_msg_num;
        text = e->rm_msg_default;
    } else if (RMMessageOfCode(code) >= 0) {
        catalogue = kRmfCatalogue;
        set = kRmfSet;
        number = RMMessageOfCode(code);
        text = RMMessageText(number);
    } else {
        return -1;
    }
    va_list copy;
    // args points to the caller's va_list. Passing its address avoids trouble on platforms where
    // va_list is an array type, and working on a copy leaves the caller's list unread, for the
    // caller to end.
    va_copy(copy, *static_cast<va_list*>(args));
    cu_vpkg_error_1(out, code, ffdcId, catalogue, set, number, text, copy);
    va_end(copy);
    // The status of cu_vpkg_error_1 is not passed on, so a caller that needs the error must also
    // look at *out.
    return code;
}

// The inserts after out must agree in order and type with the references in the message text of
// the code, as they are read without any check.
int RMPkgCommonError(int code, char* ffdcId, cu_error_t** out, ...) {
    va_list ap;
    va_start(ap, out);
    const int rc = RMPkgCommonErrorV(code, ffdcId, &ap, out);
    va_end(ap);
    return rc;
}

// Same packaging as the shorter overload, followed by a trace entry with the caller's position.
int RMPkgCommonError(int code, char* ffdcId, const char* function, int line, const char* file,
                     cu_error_t** out, ...) {
    va_list ap;
    va_start(ap, out);
    const int rc = RMPkgCommonErrorV(code, ffdcId, &ap, out);
    va_end(ap);
    // The order of the test matters: after -1 nothing was stored in *out, so it must not be read.
    if (rc != -1 && *out != nullptr) TraceError(function, unsigned(line), file, kNoTraceId, *out);
    return rc;
}

// Takes the message number directly instead of deriving it from the code, so any code can be
// paired with any framework message. The result is the status of cu_vpkg_error_1, not the code as
// in RMPkgCommonError.
int RMPkgError(int code, unsigned int number, char* ffdcId, const char* function, int line,
               const char* file, cu_error_t** out, ...) {
    va_list ap;
    va_start(ap, out);
    const int rc = cu_vpkg_error_1(out, code, ffdcId, kRmfCatalogue, kRmfSet, int(number),
                                   RMMessageText(int(number)), ap);
    va_end(ap);
    // *out is read whatever the status was, so callers should set it to null before the call.
    if (*out != nullptr) TraceError(function, unsigned(line), file, kNoTraceId, *out);
    return rc;
}

// ---- exceptions ------------------------------------------------------------

#define RMF_ERROR_BASE(name, function, line, file, traceId, code, ffdc, number, ...)             \
    telk_base::CErrorException(name, function, line, file, pRmfTrace, traceId, 0, 1, code, ffdc, \
                               kRmfCatalogue, kRmfSet, number,                                   \
                               RMMessageText(number) __VA_OPT__(, ) __VA_ARGS__)

// Generates constructor and destructor of an exception whose message takes no inserts. With no
// further arguments, __VA_OPT__ in the base macro drops the comma that would otherwise be left
// dangling.
#define RMF_PLAIN_ERROR(Class, Name, Code, Number)                                         \
    Class::Class(const char* function, unsigned int line, const char* file)                \
        : RMF_ERROR_BASE(Name, function, line, file, kNoTraceId, Code, nullptr, Number) {} \
    Class::~Class() = default;
// Each row gives class, reported name, code and message number. The number is an index into the
// message table, so 8 selects the text printed as 2645-007. Codes are not unique:
// RMInvalidTablePointer and RMNoTables both use 0x1800F and differ in their numbers, 15 and 16.
RMF_PLAIN_ERROR(RMTooManyThreads, "RMTooManyThreads", 0x1800B, 8)
RMF_PLAIN_ERROR(RMNoFunction, "RMNoFunction", 0x18007, 2)
RMF_PLAIN_ERROR(RMNoOperationName, "RMNoOperationName", 0x18009, 3)
RMF_PLAIN_ERROR(RMClassDefMissing, "RMClassDefMissing", 0x18023, 37)
RMF_PLAIN_ERROR(RMIllegalNesting, "RMIllegalNesting", 0x1800A, 6)
RMF_PLAIN_ERROR(RMTooManyParms, "RMTooManyParms", 0x1800C, 12)
RMF_PLAIN_ERROR(RMTableExists, "RMTableExists", 0x1800D, 13)
RMF_PLAIN_ERROR(RMInvalidTableName, "RMInvalidTableName", 0x1800E, 14)
RMF_PLAIN_ERROR(RMInvalidTablePointer, "RMInvalidTablePointer", 0x1800F, 15)
RMF_PLAIN_ERROR(RMNoTables, "RMNoTables", 0x1800F, 16)
RMF_PLAIN_ERROR(RMNoGlobalScope, "RMGlobalScope", 0x18010, 17)
RMF_PLAIN_ERROR(RMTableInBothLists, "RMTableInBothLists", 0x18011, 18)
RMF_PLAIN_ERROR(RMLockSetActive, "RMLockSetActive", 0x18012, 19)
RMF_PLAIN_ERROR(RMInvalidLockSet, "RMInvalidLockSet", 0x18013, 20)
RMF_PLAIN_ERROR(RMLockSetWrongThread, "RMLockSetWrongThread", 0x18014, 21)
RMF_PLAIN_ERROR(RMTransactionActive, "RMTransactionActive", 0x18015, 22)
RMF_PLAIN_ERROR(RMNoExclusiveTables, "RMNoExclusiveTables", 0x18016, 23)
RMF_PLAIN_ERROR(RMLocalTableInvalid, "RMLocalTableInvalid", 0x18017, 24)
RMF_PLAIN_ERROR(RMTransactionNotSupported, "RMTransactionNotSupported", 0x18018, 25)
RMF_PLAIN_ERROR(RMNoTable, "RMNoTable", 0x1801A, 27)
RMF_PLAIN_ERROR(RMTablesLockedShared, "RMTablesLockedShared", 0x1801B, 28)
RMF_PLAIN_ERROR(RMNoTransaction, "RMNoTransaction", 0x1801D, 30)
RMF_PLAIN_ERROR(RMRmcpMissing, "RMRmcpMissing", 0x1801E, 32)
RMF_PLAIN_ERROR(RMTreeMissing, "RMTreeMissing", 0x1801F, 33)
RMF_PLAIN_ERROR(RMClusterNameMissing, "RMClusterNameMissing", 0x18020, 34)
RMF_PLAIN_ERROR(RMObjectListMissing, "RMObjectListMissing", 0x18021, 35)
RMF_PLAIN_ERROR(RMInvalidObject, "RMInvalidObject", 0x18022, 36)
RMF_PLAIN_ERROR(RMClassNameMissing, "RMClassNameMissing", 0x1800A, 6)
#undef RMF_PLAIN_ERROR

RMClassNameMissing::RMClassNameMissing() : RMClassNameMissing("Unknown", 0, "Unknown") {}

// Message 38 quotes the class name, and a null name appears as an empty one. Its code 0x10009 lies
// below the framework's range, so RMMessageOfCode has no message for it and the number must be
// given here.
RMInvClassName::RMInvClassName(const char* function, unsigned int line, const char* file,
                               const char* className)
    : RMF_ERROR_BASE("RMInvClassName", function, line, file, kNoTraceId, 0x10009, nullptr, 38,
                     Or(className)) {}
RMInvClassName::~RMInvClassName() = default;

// The period comes before the line, unlike the extra arguments of the other classes. Both are
// integers, so swapping them would compile without complaint.
RMInvalidPeriod::RMInvalidPeriod(const char* function, int period, unsigned int line,
                                 const char* file)
    : RMF_ERROR_BASE("RMInvalidPeriod", function, line, file, kNoTraceId, 0x18008, nullptr, 4,
                     period) {}
RMInvalidPeriod::~RMInvalidPeriod() = default;

// The caller picks the message number, while code and inserts are fixed. The number should
// therefore name a text that takes a line and a file, as 45 does with %1$d and %2$s.
RMInternalError::RMInternalError(const char* function, unsigned int line, const char* file,
                                 int number)
    : RMF_ERROR_BASE("RMInternalError", function, line, file, kNoTraceId, kRmfInternalErrorCode,
                     nullptr, number, int(line), Or(file)) {}
RMInternalError::~RMInternalError() = default;

// Message 9 expects the place first and the code second. This is the string and int pair that
// RMGetReturnCode looks for, so the code can be read back by naming the place.
RMWarning::RMWarning(const char* function, unsigned int line, const char* file, const char* place,
                     int code)
    : RMF_ERROR_BASE("RMWarning", function, line, file, 1, kRmfWarningCode, nullptr, 9, Or(place),
                     code) {}
RMWarning::~RMWarning() = default;

// Basic form for a failed call. rc 12 from "malloc" reads "Operation failed due to error 12
// returned from malloc." The operation is the second insert, and the rules in RMErrorMapTable
// depend on that place.
RMOperError::RMOperError(const char* function, unsigned int line, const char* file,
                         const char* operation, int rc)
    : RMF_ERROR_BASE("RMOperError", function, line, file, 1, 0x18001, nullptr, 1, rc,
                     Or(operation)) {}
// Same message with an FFDC id that links to data recorded earlier. The id comes before the
// operation, and null means that there is none.
RMOperError::RMOperError(const char* function, unsigned int line, const char* file,
                         const char* ffdcId, const char* operation, int rc)
    : RMF_ERROR_BASE("RMOperError", function, line, file, 1, 0x18001, ffdcId, 1, rc,
                     Or(operation)) {}
// For a failure that arrived as an exception without a code. The inserts are swapped against the
// parameters because message 5 names the exception first and its origin second.
RMOperError::RMOperError(const char* function, unsigned int line, const char* file,
                         const char* operation, const char* exceptionName)
    : RMF_ERROR_BASE("RMOperError", function, line, file, 1, 0x18001, nullptr, 5, Or(exceptionName),
                     Or(operation)) {}
// Message 7 adds the exception's own code as third insert, while the error itself carries 0x18001.
// The operation stays second, so the same mapping rules can match this form as well.
RMOperError::RMOperError(const char* function, unsigned int line, const char* file,
                         const char* ffdcId, const char* operation, const char* exceptionName,
                         int code)
    : RMF_ERROR_BASE("RMOperError", function, line, file, 1, 0x18001, ffdcId, 7, Or(exceptionName),
                     Or(operation), code) {}
RMOperError::~RMOperError() = default;

// Message 46 prints the code as eight hex digits, so 26 appears as 0x0000001a. The text has no
// newline of its own and ends the way vizMessage ends.
RMVizRespError::RMVizRespError(const char* function, unsigned int line, const char* file,
                               int vizCode, const char* vizMessage)
    : RMF_ERROR_BASE("RMVizRespError", function, line, file, 1, 0x18028, nullptr, 46, vizCode,
                     Or(vizMessage)) {}
RMVizRespError::~RMVizRespError() = default;

// There is no function parameter, so "Unknown" is recorded, and the return code is the fixed value
// -1. The error looks like an RMOperError for "pthread_mutex_init", with the same code and
// message.
RMMutexInitError::RMMutexInitError(unsigned int line, const char* file)
    : RMF_ERROR_BASE("RMMutexInitError", "Unknown", line, file, 1, 0x18001, nullptr, 1, -1,
                     "pthread_mutex_init") {}
RMMutexInitError::~RMMutexInitError() = default;

// Like RMMutexInitError but with "malloc" as the operation. The constant inserts need no null
// check.
RMAllocError::RMAllocError(unsigned int line, const char* file)
    : RMF_ERROR_BASE("RMAllocError", "Unknown", line, file, 1, 0x18001, nullptr, 1, -1, "malloc") {}
RMAllocError::~RMAllocError() = default;

RMNoTrace::~RMNoTrace() = default;
RMPathTooLong::~RMPathTooLong() = default;
RMMutexAttrInitError::~RMMutexAttrInitError() = default;
RMAllocFailed::~RMAllocFailed() = default;
RMRcpNotFound::~RMRcpNotFound() = default;

// ---- conversions -------------------------------------------------------------

void RMMapErrorToException(const char* function, unsigned int line, const char* file,
                           const char* operation, int rc) {
    // Turns a return code into an RMOperError, using the library's error object for more detail
    // when it belongs to this failure. The function ends by throwing on every path.
    cu_error_t* e = nullptr;
    std::string ffdc;
    bool haveFfdc = false;
    // The fetched error may stem from a different failure. Only if its id equals rc is it traced
    // and its FFDC id used.
    if (cu_get_error_1(&e) == 0 && e != nullptr && e->cu_error_id == rc) {
        TraceError(function, line, file, kNoTraceId, e);
        if (e->cu_ffdc_id != nullptr) {
            // The id belongs to the error object, which is released before the throw, so it is
            // copied first. The flag keeps a missing id apart from an empty one.
            ffdc = e->cu_ffdc_id;
            haveFfdc = true;
        }
    }
    cu_rel_error_1(e);
    throw RMOperError(function, line, file, haveFfdc ? ffdc.c_str() : nullptr, operation, rc);
}

// Gives an error object for any standard exception, preferring the one the exception already
// carries. The caller has to release the result; RMMapException does the same with what getError
// returns.
cu_error_t* RMMapExceptionToError(std::exception& e) {
    cu_error_t* out = nullptr;
    if (auto* ce = dynamic_cast<telk_base::CErrorException*>(&e)) {
        out = ce->getError();
        // When the exception has no error object, control goes on to the general cases below,
        // which build one from its text.
        if (out != nullptr) return out;
    }
    // The pointer form of dynamic_cast gives null on a mismatch instead of throwing. Message 10
    // takes text and error code; other exceptions offer no code and get message 11 with the text
    // alone.
    if (auto* c = dynamic_cast<telk_base::CException*>(&e))
        cu_pkg_error_1(&out, 0x18001, nullptr, kRmfCatalogue, kRmfSet, 10, RMMessageText(10),
                       c->what(), c->getErrorCode());
    else
        cu_pkg_error_1(&out, 0x18001, nullptr, kRmfCatalogue, kRmfSet, 11, RMMessageText(11),
                       e.what());
    return out;
}

// Rethrows any exception as an RMOperError that names the failed operation, so callers have one
// type to catch. The code becomes 0x18001, and the original code survives only as an insert of
// message 7.
void RMMapException(const char* function, int line, const char* file, const char* operation,
                    std::exception& e) {
    const unsigned l = unsigned(line);
    // CErrorException is tested first because only it offers an error object with an FFDC id.
    // After the CException test that detail would be lost for any exception that matches both.
    if (auto* ce = dynamic_cast<telk_base::CErrorException*>(&e)) {
        cu_error_t* err = ce->getError();
        const std::string ffdc = err && err->cu_ffdc_id ? err->cu_ffdc_id : "";
        const int code = err ? err->cu_error_id : ce->getErrorCode();
        const bool haveFfdc = err && err->cu_ffdc_id;
        // Id, code and flag were all read out before this point, since none of them may be fetched
        // from the error once it is released.
        cu_rel_error_1(err);
        throw RMOperError(function, l, file, haveFfdc ? ffdc.c_str() : nullptr, operation,
                          ce->what(), code);
    }
    if (auto* c = dynamic_cast<telk_base::CException*>(&e))
        throw RMOperError(function, l, file, nullptr, operation, c->what(), c->getErrorCode());
    // A plain standard exception has no code, so the five-argument form with message 5 is used. It
    // takes the operation first and the exception text second.
    throw RMOperError(function, l, file, operation, e.what());
}

// Traces the library's error for rc and passes out its FFDC id, without throwing. The operation is
// recorded in the place of the function name.
void RMProcessError(int rc, char** ffdcId, unsigned int traceId, const char* operation,
                    unsigned int line, const char* file) {
    cu_error_t* e = nullptr;
    // If no error with this id is found, *ffdcId keeps its old value, so callers should set it to
    // null beforehand. Otherwise it receives a strdup copy or null, and the caller must free the
    // copy.
    if (cu_get_error_1(&e) == 0 && e != nullptr && e->cu_error_id == rc) {
        TraceError(operation, line, file, traceId, e);
        // The id is copied before the error object goes.
        if (ffdcId != nullptr) *ffdcId = e->cu_ffdc_id != nullptr ? strdup(e->cu_ffdc_id) : nullptr;
    }
    cu_rel_error_1(e);
}

// Builds an error only to record it and releases it again, so the caller gets nothing back.
// Catalogue and set are free to choose, and the inserts must fit defaultText.
void RMTraceError(const char* function, int line, const char* file, unsigned int traceId, int code,
                  const char* ffdcId, const char* catalogue, int set, int number,
                  const char* defaultText, ...) {
    va_list ap;
    va_start(ap, defaultText);
    cu_error_t* e = nullptr;
    cu_vpkg_error_1(&e, code, ffdcId, catalogue, set, number, defaultText, ap);
    va_end(ap);
    if (e != nullptr) TraceError(function, unsigned(line), file, traceId, e);
    cu_rel_error_1(e);
}

// Traces before throwing because control does not come back. The error is not released here but
// passed to the exception, so the caller must not release it after the call.
void RMException(const char* function, unsigned int line, const char* file, cu_error_t* error) {
    TraceError(function, line, file, kNoTraceId, error);
    throw telk_base::CErrorException(error);
}

// Builds a framework error from a separate code and message number and throws it. The two are not
// checked against each other, and the inserts have to match the chosen text.
void RMExceptionMsg(const char* function, unsigned int line, const char* file, unsigned int code,
                    unsigned int number, ...) {
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = nullptr;
    cu_vpkg_error_1(&e, int(code), nullptr, kRmfCatalogue, kRmfSet, int(number),
                    RMMessageText(int(number)), ap);
    // The argument list is ended before the throw, as nothing after the throw would run.
    va_end(ap);
    TraceError(function, line, file, kNoTraceId, e);
    throw telk_base::CErrorException(e);
}

// Combines RMPkgCommonErrorV and RMException: the code alone decides the message, and the
// remaining arguments are its inserts. Each path ends in an exception, so no value is returned.
void RMCommonErrorException(const char* function, unsigned int line, const char* file, int code,
                            ...) {
    va_list ap;
    va_start(ap, code);
    cu_error_t* e = nullptr;
    const int rc = RMPkgCommonErrorV(code, nullptr, &ap, &e);
    va_end(ap);
    if (rc == -1) {
        // A code of neither range is a fault of the caller: it is traced and
        // reported as an internal error instead of stopping the daemon.
        RMTraceError(function, int(line), file, kNoTraceId, kRmfInternalErrorCode, nullptr,
                     kRmfCatalogue, kRmfSet, 45, RMMessageText(45), int(line), file);
        // Message 45 takes line and file, which the RMInternalError constructor fills in itself.
        // The caller's inserts are dropped here, as they belong to a message that was not found.
        throw RMInternalError(function, line, file, 45);
    }
    RMException(function, line, file, e);
}

}  // namespace telk_rmf
