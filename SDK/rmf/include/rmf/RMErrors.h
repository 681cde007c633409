/*
 * The resource manager framework's errors: the catalogue "qv_rmf.cat" (set
 * 1), its codes, the exception classes and the conversions between
 * exceptions and the cu_error_t objects of the flat C interfaces.
 *
 * Codes 0x10000 to 0x18000 are the resource manager API's common errors;
 * 0x18001 to 0x1802B the framework's own, each with a message number.
 */
#ifndef RMF_RMERRORS_H
#define RMF_RMERRORS_H

#include <stdarg.h>

#include <exception>

#include "nodeutil/cu_error.h"
#include "telk_base/CException.h"
#include "telk_base/CTraceComponent.h"

extern "C" {
/* Default texts of "qv_rmf.cat" set 1, by message number (0 reserved). */
extern const char* const cu_mesgtbl_qv_rmf_set[63];
extern const char cu_badid_qv_rmf_set[];
}

namespace telk_rmf {

inline constexpr const char* kRmfCatalogue = "qv_rmf.cat";
inline constexpr int kRmfSet = 1;
inline constexpr int kRmfMessages = 62;
inline constexpr int kFirstCommonError = 0x10000;
inline constexpr int kLastCommonError = 0x18000;
inline constexpr int kFirstRmfError = 0x18001;
inline constexpr int kLastRmfError = 0x1802B;
inline constexpr int kRmfWarningCode = 0x18100;
inline constexpr int kRmfInternalErrorCode = 0x1000007;

/* The framework's trace component ("_RMF"); null until a control point
 * makes it.  Category 0 "Errors", 1 "Info". */
extern telk_base::CTraceComponent* pRmfTrace;

/* The default text of message `number`, the bad-id text outside 1 to 62. */
const char* RMMessageText(int number);
/* The message number of a framework code (0 when the map has none), -1 for a
 * code outside 0x18001 to 0x1802B. */
int RMMessageOfCode(int code);

/* Packaging of a common or framework code with its inserts; -1 when the
 * code has no entry, else the code.  `args` points at a va_list. */
int RMPkgCommonErrorV(int code, char* ffdcId, void* args, cu_error_t** out);
int RMPkgCommonError(int code, char* ffdcId, cu_error_t** out, ...);
int RMPkgCommonError(int code, char* ffdcId, const char* function, int line, const char* file,
                     cu_error_t** out, ...);
int RMPkgError(int code, unsigned int number, char* ffdcId, const char* function, int line,
               const char* file, cu_error_t** out, ...);

/* ---- exceptions ---------------------------------------------------------- */

/* Exceptions of one message without inserts, thrown with (function, line,
 * file). */
#define RMF_PLAIN_ERROR(Class)                                            \
    class Class : public telk_base::CErrorException {                     \
      public:                                                             \
        Class(const char* function, unsigned int line, const char* file); \
        Class(const Class& other) : telk_base::CErrorException(other) {}  \
        ~Class() override;                                                \
    };
RMF_PLAIN_ERROR(RMTooManyThreads)
RMF_PLAIN_ERROR(RMNoFunction)
RMF_PLAIN_ERROR(RMNoOperationName)
RMF_PLAIN_ERROR(RMClassDefMissing)
RMF_PLAIN_ERROR(RMIllegalNesting)
RMF_PLAIN_ERROR(RMTooManyParms)
RMF_PLAIN_ERROR(RMTableExists)
RMF_PLAIN_ERROR(RMInvalidTableName)
RMF_PLAIN_ERROR(RMInvalidTablePointer)
RMF_PLAIN_ERROR(RMNoTables)
RMF_PLAIN_ERROR(RMNoGlobalScope)
RMF_PLAIN_ERROR(RMTableInBothLists)
RMF_PLAIN_ERROR(RMLockSetActive)
RMF_PLAIN_ERROR(RMInvalidLockSet)
RMF_PLAIN_ERROR(RMLockSetWrongThread)
RMF_PLAIN_ERROR(RMTransactionActive)
RMF_PLAIN_ERROR(RMNoExclusiveTables)
RMF_PLAIN_ERROR(RMLocalTableInvalid)
RMF_PLAIN_ERROR(RMTransactionNotSupported)
RMF_PLAIN_ERROR(RMNoTable)
RMF_PLAIN_ERROR(RMTablesLockedShared)
RMF_PLAIN_ERROR(RMNoTransaction)
RMF_PLAIN_ERROR(RMRmcpMissing)
RMF_PLAIN_ERROR(RMTreeMissing)
RMF_PLAIN_ERROR(RMClusterNameMissing)
RMF_PLAIN_ERROR(RMObjectListMissing)
RMF_PLAIN_ERROR(RMInvalidObject)
#undef RMF_PLAIN_ERROR

class RMClassNameMissing : public telk_base::CErrorException {
  public:
    RMClassNameMissing(const char* function, unsigned int line, const char* file);
    RMClassNameMissing(); /* "Unknown" function and file, line 0 */
    RMClassNameMissing(const RMClassNameMissing& other) : telk_base::CErrorException(other) {}
    ~RMClassNameMissing() override;
};

/* The class name fills message 38's insert; an empty text without one. */
class RMInvClassName : public telk_base::CErrorException {
  public:
    RMInvClassName(const char* function, unsigned int line, const char* file,
                   const char* className = nullptr);
    RMInvClassName(const RMInvClassName& other) : telk_base::CErrorException(other) {}
    ~RMInvClassName() override;
};

class RMInvalidPeriod : public telk_base::CErrorException {
  public:
    RMInvalidPeriod(const char* function, int period, unsigned int line, const char* file);
    RMInvalidPeriod(const RMInvalidPeriod& other) : telk_base::CErrorException(other) {}
    ~RMInvalidPeriod() override;
};

class RMInternalError : public telk_base::CErrorException {
  public:
    RMInternalError(const char* function, unsigned int line, const char* file, int number);
    RMInternalError(const RMInternalError& other) : telk_base::CErrorException(other) {}
    ~RMInternalError() override;
};

class RMWarning : public telk_base::CErrorException {
  public:
    RMWarning(const char* function, unsigned int line, const char* file, const char* place,
              int code);
    RMWarning(const RMWarning& other) : telk_base::CErrorException(other) {}
    ~RMWarning() override;
};

class RMOperError : public telk_base::CErrorException {
  public:
    /* Message 1: the operation failed with rc. */
    RMOperError(const char* function, unsigned int line, const char* file, const char* operation,
                int rc);
    RMOperError(const char* function, unsigned int line, const char* file, const char* ffdcId,
                const char* operation, int rc);
    /* Message 5: the operation failed with an exception. */
    RMOperError(const char* function, unsigned int line, const char* file, const char* operation,
                const char* exceptionName);
    /* Message 7: the same with the exception's code. */
    RMOperError(const char* function, unsigned int line, const char* file, const char* ffdcId,
                const char* operation, const char* exceptionName, int code);
    RMOperError(const RMOperError& other) : telk_base::CErrorException(other) {}
    ~RMOperError() override;
};

class RMVizRespError : public telk_base::CErrorException {
  public:
    RMVizRespError(const char* function, unsigned int line, const char* file, int vizCode,
                   const char* vizMessage);
    RMVizRespError(const RMVizRespError& other) : telk_base::CErrorException(other) {}
    ~RMVizRespError() override;
};

class RMMutexInitError : public telk_base::CErrorException {
  public:
    RMMutexInitError(unsigned int line, const char* file);
    RMMutexInitError(const RMMutexInitError& other) : telk_base::CErrorException(other) {}
    ~RMMutexInitError() override;
};

class RMAllocError : public telk_base::CErrorException {
  public:
    RMAllocError(unsigned int line, const char* file);
    RMAllocError(const RMAllocError& other) : telk_base::CErrorException(other) {}
    ~RMAllocError() override;
};

/* Exceptions that carry only their name. */
#define RMF_NAME_ONLY(Class)                                    \
    class Class : public telk_base::CException {                \
      public:                                                   \
        Class() : telk_base::CException(std::string(#Class)) {} \
        ~Class() override;                                      \
    };
RMF_NAME_ONLY(RMNoTrace)
RMF_NAME_ONLY(RMPathTooLong)
RMF_NAME_ONLY(RMMutexAttrInitError)
RMF_NAME_ONLY(RMAllocFailed)
RMF_NAME_ONLY(RMRcpNotFound)
#undef RMF_NAME_ONLY

/* ---- conversions ---------------------------------------------------------- */

[[noreturn]] void RMMapErrorToException(const char* function, unsigned int line, const char* file,
                                        const char* operation, int rc);
/* A new error object (the caller releases it) describing any exception. */
cu_error_t* RMMapExceptionToError(std::exception& e);
[[noreturn]] void RMMapException(const char* function, int line, const char* file,
                                 const char* operation, std::exception& e);
/* Hands back a copy of the thread's error's FFDC id (the caller frees it)
 * when the error has code rc; the thread's error is released either way. */
void RMProcessError(int rc, char** ffdcId, unsigned int traceId, const char* operation,
                    unsigned int line, const char* file);
void RMTraceError(const char* function, int line, const char* file, unsigned int traceId, int code,
                  const char* ffdcId, const char* catalogue, int set, int number,
                  const char* defaultText, ...);
[[noreturn]] void RMException(const char* function, unsigned int line, const char* file,
                              cu_error_t* error);
[[noreturn]] void RMExceptionMsg(const char* function, unsigned int line, const char* file,
                                 unsigned int code, unsigned int number, ...);
/* A code of neither range is traced and thrown as RMInternalError. */
[[noreturn]] void RMCommonErrorException(const char* function, unsigned int line, const char* file,
                                         int code, ...);

}  // namespace telk_rmf

#endif /* RMF_RMERRORS_H */
