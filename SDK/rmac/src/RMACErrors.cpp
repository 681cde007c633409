// The catalogue "qv_rmac.cat", the exceptions and the conversions between
// client API codes, exceptions and error objects.
#include "rmac/RMACErrors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rmac_internal.h"

extern "C" {
// The index is the message number: entry 0 is reserved and entry n carries 2645-(199+n), so entry
// 9 is 2645-208. Adjacent literals without a comma form one entry; a stray or missing comma would
// shift the entries after it. The numbered inserts such as %1$d fix the type and position of the
// arguments that the constructors below must pass.
const char* const cu_mesgtbl_qv_rmac_set[15] = {
    "Reserved: DO NOT USE!",
    "2645-200 Operation failed due to error %1$d returned from %2$s.\n",
    "2645-201 An unexpected exception %1$s was caught with error code %2$d.\n",
    "2645-202 An unexpected exception %1$s was caught.\n",
    "2645-203 Operation failed due to exception %1$s from %2$s.\n",
    "2645-204 Operation failed due to exception %1$s from %2$s with error code %3$d.\n",
    "2645-205 The specified command group does not exist in the session.\n",
    "2645-206 Internal Error - Location in group table does not match the index that the group "
    "has.\n",
    "2645-207 Internal Error - commandGroupCount is negative.\n",
    "2645-208 VIZ session is not active.",
    "2645-209 The session [%p] provided does not match the one [%p] associated with request "
    "%p.\n",
    "2645-210 The group [%p] provided does not match the one [%p] associated with request %p.\n",
    "2645-211 A resource class name must be specified.\n",
    "2645-212 The request cannot be submitted to the group because the group has not been "
    "started successfully.\n",
    "2645-213 An action name must be specified.\n",
};
// Default text for a message number outside the catalogue; internalError uses it instead of
// indexing the table.
const char cu_badid_qv_rmac_set[] = "Bad message id for message set qv_rmac_set";
}

namespace {

// Read at each use, so an exception takes the component pointer as it stands when the exception is
// built.
telk_base::CTraceComponent* rmacComponent() { return RMACTrace::theRMACTraceComponent; }

// The conversion of -1 gives the largest unsigned value, 4294967295 with a 32-bit int.
const unsigned int kNoTraceId = static_cast<unsigned int>(-1);

// There is no range check: the number must lie between 0 and 14. internalError, which can be
// handed any number, tests it first.
const char* text(int message) { return cu_mesgtbl_qv_rmac_set[message]; }

// An error object that lives to the end of the expression that made it:
// the exception it is given to holds a duplicate.
struct PackagedError {
    // Takes the error over. Copying is deleted because two holders would release the same error
    // twice.
    explicit PackagedError(cu_error_t* e) : error(e) {}
    PackagedError(const PackagedError&) = delete;
    cu_error_t* error;
    ~PackagedError() {
        // Null is possible when packaging stored no error object, as internalError starts from a
        // null pointer.
        if (error != nullptr) cu_rel_error_1(error);
    }
};

// The error of an internal error: its message's text with neutral inserts
// where the text takes some (0, an empty text, a null pointer), so that a
// message picked by number never reads an insert nobody gave.
cu_error_t* internalError(int msgId) {
    cu_error_t* e = nullptr;
    const int id = RMAC_INTERNAL_ERROR;
    // The cases are split by the kinds of insert their text reads. A new message with inserts
    // needs a case of its own, since the default passes none.
    switch (msgId) {
        case RMAC_MSG_OPER_ERROR:
            // The text reads a number and then a string, so 0 and an empty text are passed in that
            // order.
            cu_pkg_error_1(&e, id, nullptr, kRmacCatalogue, kRmacSet, msgId, text(msgId), 0, "");
            break;
        case RMAC_MSG_UNEXPECTED_CODE:
            // The same two kinds the other way round: string first, then number.
            cu_pkg_error_1(&e, id, nullptr, kRmacCatalogue, kRmacSet, msgId, text(msgId), "", 0);
            break;
        case RMAC_MSG_UNEXPECTED:
            cu_pkg_error_1(&e, id, nullptr, kRmacCatalogue, kRmacSet, msgId, text(msgId), "");
            break;
        case RMAC_MSG_OPER_EXCEPTION:
            cu_pkg_error_1(&e, id, nullptr, kRmacCatalogue, kRmacSet, msgId, text(msgId), "", "");
            break;
        case RMAC_MSG_OPER_EXCEPTION_CODE:
            cu_pkg_error_1(&e, id, nullptr, kRmacCatalogue, kRmacSet, msgId, text(msgId), "", "",
                           0);
            break;
        case RMAC_MSG_WRONG_SESSION:
        case RMAC_MSG_WRONG_GROUP:
            // Both texts read three %p inserts. A nullptr passed through a variable argument list
            // arrives as a void pointer, which is what %p reads.
            cu_pkg_error_1(&e, id, nullptr, kRmacCatalogue, kRmacSet, msgId, text(msgId), nullptr,
                           nullptr, nullptr);
            break;
        default:
            // For the texts without inserts, and for numbers out of range. Number 0 fails the
            // lower bound, so it gets the bad-id text and not the reserved entry.
            cu_pkg_error_1(
                &e, id, nullptr, kRmacCatalogue, kRmacSet, msgId,
                msgId >= 1 && msgId <= kRmacMessages ? text(msgId) : cu_badid_qv_rmac_set);
            break;
    }
    return e;
}

}  // namespace

// Every constructor hands the base the exception's name, the location
// triple, the library's component with trace id -1, the category and level
// FYI, then the error id, FFDC id, catalogue, set, message, text, inserts.
#define RMAC_BASE(name, location, line, file, category, id, ffdc, message, ...)                   \
    telk_base::CErrorException(name, location, line, file, rmacComponent(), kNoTraceId, category, \
                               RMACTrace::RMAC_TRACE_LEVEL_FYI, id, ffdc, kRmacCatalogue,         \
                               kRmacSet, message, text(message) __VA_OPT__(, ) __VA_ARGS__)

// The parameters come as name and then code, while the message reads the code first, so they are
// swapped on the way to the base. Code 5 from mc_start_cmd_grp reads "error 5 returned from
// mc_start_cmd_grp".
RMACOperErrorV1::RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                                 const char* file, const char* pAPIName, int errorCode)
    : RMAC_BASE("RMOperError", location, line, file, category, RMAC_OPER_ERROR, nullptr,
                RMAC_MSG_OPER_ERROR, errorCode, pAPIName) {}

// The same message with an FFDC id, which may be null, as RMACMapErrorToExceptionV1 passes it when
// no matching error was found.
RMACOperErrorV1::RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                                 const char* file, const char* pFFDCid, const char* pAPIName,
                                 int errorCode)
    : RMAC_BASE("RMOperError", location, line, file, category, RMAC_OPER_ERROR, pFFDCid,
                RMAC_MSG_OPER_ERROR, errorCode, pAPIName) {}

// Differs from the first form in the type of the last argument alone: a literal 0 there selects
// the int overload, a text or nullptr this one. The exception's name is the first insert, the
// called function the second.
RMACOperErrorV1::RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                                 const char* file, const char* pAPIName, const char* pExceptionName)
    : RMAC_BASE("RMOperError", location, line, file, category, RMAC_OPER_ERROR, nullptr,
                RMAC_MSG_OPER_EXCEPTION, pExceptionName, pAPIName) {}

// The fullest form: exception name, called function and code fill the three inserts in that order.
RMACOperErrorV1::RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                                 const char* file, const char* pFFDCid, const char* pAPIName,
                                 const char* pExceptionName, int errorCode)
    : RMAC_BASE("RMOperError", location, line, file, category, RMAC_OPER_ERROR, pFFDCid,
                RMAC_MSG_OPER_EXCEPTION_CODE, pExceptionName, pAPIName, errorCode) {}

RMACOperErrorV1::~RMACOperErrorV1() = default;

// Takes a ready error object instead of catalogue inserts, because the message is known only by
// number at run time. The temporary holder releases that object when the base has been built.
RMACInternalErrorV1::RMACInternalErrorV1(unsigned int category, const char* location,
                                         unsigned int line, const char* file, int msgId)
    : telk_base::CErrorException(
          "RMACInternalError", location, PackagedError(internalError(msgId)).error, line, file,
          rmacComponent(), kNoTraceId, category, RMACTrace::RMAC_TRACE_LEVEL_FYI) {}

RMACInternalErrorV1::~RMACInternalErrorV1() = default;

// Defines the constructor and destructor of an exception whose message takes no inserts; a message
// with inserts must not be used here, as none are handed on. RMAC_LOCATION at a throw supplies the
// line and file arguments.
#define RMAC_PLAIN_EXCEPTION(Class, name, id, category, message)                   \
    Class::Class(const char* location, unsigned int line, const char* file)        \
        : RMAC_BASE(name, location, line, file, category, id, nullptr, message) {} \
    Class::~Class() = default;
RMAC_PLAIN_EXCEPTION(RMACNoGroupV1, "RMACNoGroup", RMAC_NO_GROUP, rmac::kSession, RMAC_MSG_NO_GROUP)
RMAC_PLAIN_EXCEPTION(RMACNoSessionV1, "RMACNoSession", RMAC_NO_SESSION, rmac::kSession,
                     RMAC_MSG_NO_SESSION)
RMAC_PLAIN_EXCEPTION(RMACNoClassNameV1, "RMACNoClassName", RMAC_NO_CLASS_NAME, rmac::kSession,
                     RMAC_MSG_NO_CLASS_NAME)
RMAC_PLAIN_EXCEPTION(RMACGroupNotStartedV1, "RMACGroupNotStarted", RMAC_GROUP_NOT_STARTED,
                     rmac::kGroup, RMAC_MSG_GROUP_NOT_STARTED)
RMAC_PLAIN_EXCEPTION(RMACNoActionNameV1, "RMACNoActionName", RMAC_NO_ACTION_NAME, rmac::kSession,
                     RMAC_MSG_NO_ACTION_NAME)
#undef RMAC_PLAIN_EXCEPTION

RMACWrongSessionV1::RMACWrongSessionV1(const char* location, unsigned int line, const char* file,
                                       const void* pSessionParm, const void* pSession,
                                       const void* pRequest)
    : RMAC_BASE("RMACWrongSession", location, line, file, rmac::kSession, RMAC_WRONG_SESSION,
                nullptr, RMAC_MSG_WRONG_SESSION, pSessionParm, pSession, pRequest) {}
RMACWrongSessionV1::~RMACWrongSessionV1() = default;

// The inserts follow the text's order: the group given, the group the request is linked to, then
// the request. A swap would still compile, since all three are plain pointers.
RMACWrongGroupV1::RMACWrongGroupV1(const char* location, unsigned int line, const char* file,
                                   const void* pGroupParm, const void* pGroup, const void* pRequest)
    : RMAC_BASE("RMACWrongGroup", location, line, file, rmac::kSession, RMAC_WRONG_GROUP, nullptr,
                RMAC_MSG_WRONG_GROUP, pGroupParm, pGroup, pRequest) {}
RMACWrongGroupV1::~RMACWrongGroupV1() = default;

#undef RMAC_BASE

// ---- conversions -------------------------------------------------------------------------

void RMACMapErrorToExceptionV1(unsigned int category, const char* pFuncName,
                               unsigned int lineNumber, const char* pFileName,
                               const char* pCalledFunc, int errorCode) {
    // Fetches the current error, if there is one. A failed fetch is treated as no error, and the
    // exception is then built from the code alone.
    cu_error_t* current = nullptr;
    if (cu_get_error_1(&current) != 0) current = nullptr;
    const char* ffdc = nullptr;
    // The id must equal the code in hand; otherwise the error belongs to some other call and its
    // details would mislead.
    if (current != nullptr && current->cu_error_id == errorCode) {
        // The error of the call just made: its details go to the trace and
        // its FFDC id to the exception, whose message does not repeat it.
        if (rmac::traceOn(category, rmac::kError))
            rmac::component()->recordError(category, rmac::kError, rmac::kErrMapped, pCalledFunc,
                                           lineNumber, pFileName, &current);
        ffdc = current->cu_ffdc_id;
    }
    // Built before the release below, because ffdc points into the current error. The function
    // ends by throwing, so code after a call to it is not reached.
    RMACOperErrorV1 error(category, pFuncName, lineNumber, pFileName, ffdc, pCalledFunc, errorCode);
    if (current != nullptr) cu_rel_error_1(current);
    throw error;
}

cu_error_t* RMACMapExceptionToErrorV1(std::exception& e) {
    // An exception that carries an error object is asked for that one; packaging a new error would
    // lose its message and ids.
    if (auto* withError = dynamic_cast<telk_base::CErrorException*>(&e))
        return withError->getError();
    cu_error_t* error = nullptr;
    // This kind has a code as well as a text, so both go into the message.
    if (auto* base = dynamic_cast<telk_base::CException*>(&e)) {
        cu_pkg_error_1(&error, RMAC_OPER_ERROR, nullptr, kRmacCatalogue, kRmacSet,
                       RMAC_MSG_UNEXPECTED_CODE, text(RMAC_MSG_UNEXPECTED_CODE), base->what(),
                       base->getErrorCode());
        return error;
    }
    // Any other standard exception has just its text: for a std::bad_alloc the single insert is
    // whatever its what() returns.
    cu_pkg_error_1(&error, RMAC_OPER_ERROR, nullptr, kRmacCatalogue, kRmacSet, RMAC_MSG_UNEXPECTED,
                   text(RMAC_MSG_UNEXPECTED), e.what());
    return error;
}

void RMACProcessError(unsigned int category, int errorCode, char** pFFDCid, unsigned int trace_id,
                      const char* pFuncName, unsigned int lineNumber, const char* pFileName) {
    (void)trace_id;
    // Cleared first, so that the early return, a different error id and a failed allocation all
    // leave null for the caller to test.
    if (pFFDCid != nullptr) *pFFDCid = nullptr;
    cu_error_t* current = nullptr;
    if (cu_get_error_1(&current) != 0 || current == nullptr) return;
    // Unlike RMACMapErrorToExceptionV1 this throws nothing itself: an error with another id is
    // neither traced nor reported, just released.
    if (current->cu_error_id == errorCode) {
        if (rmac::traceOn(category, rmac::kError))
            rmac::component()->recordError(category, rmac::kError, rmac::kErrProcessed, pFuncName,
                                           lineNumber, pFileName, &current);
        if (pFFDCid != nullptr && current->cu_ffdc_id != nullptr) {
            // The id is copied because the error holding it is released below. The copy comes from
            // malloc, with one byte more for the terminator, and the caller has to free it.
            const size_t n = std::strlen(current->cu_ffdc_id) + 1;
            if (char* copy = static_cast<char*>(std::malloc(n))) {
                std::memcpy(copy, current->cu_ffdc_id, n);
                *pFFDCid = copy;
            }
        }
    }
    cu_rel_error_1(current);
}
