/*
 * Errors of the VIZ client class library: the catalogue "qv_rmac.cat"
 * (set 1, messages 2645-200 to 2645-213, error ids 102401 to 102409), the
 * nine exceptions, and the conversions between client API return codes,
 * exceptions and error objects.
 *
 * Every exception is a telk_base::CErrorException: catch it by reference
 * and read getError() (a copy the caller releases with cu_rel_error_1).
 * Each takes the location text (the function that raises it), the source
 * line and the source file of the throw; RMAC_LOCATION gives the last two,
 * the file by its name alone: a library carries no path of the machine it
 * was built on into its callers' traces.
 */
#ifndef RMAC_RMACERRORS_H
#define RMAC_RMACERRORS_H

#include <exception>

#include "nodeutil/cu_error.h"
#include "telk_base/CException.h"

#define RMAC_LOCATION __LINE__, __FILE_NAME__

extern "C" {
/* Default texts of "qv_rmac.cat" set 1, by message number (0 reserved). */
extern const char* const cu_mesgtbl_qv_rmac_set[15];
extern const char cu_badid_qv_rmac_set[];
}

inline constexpr const char* kRmacCatalogue = "qv_rmac.cat";
inline constexpr int kRmacSet = 1;
inline constexpr int kRmacMessages = 14;

/* Error ids. */
inline constexpr int RMAC_OPER_ERROR = 102401;
inline constexpr int RMAC_INTERNAL_ERROR = 102402;
inline constexpr int RMAC_NO_GROUP = 102403;
inline constexpr int RMAC_NO_SESSION = 102404;
inline constexpr int RMAC_WRONG_SESSION = 102405;
inline constexpr int RMAC_WRONG_GROUP = 102406;
inline constexpr int RMAC_NO_CLASS_NAME = 102407;
inline constexpr int RMAC_GROUP_NOT_STARTED = 102408;
inline constexpr int RMAC_NO_ACTION_NAME = 102409;

/* Message numbers of set 1. */
enum {
    RMAC_MSG_OPER_ERROR = 1,          /* 2645-200 */
    RMAC_MSG_UNEXPECTED_CODE = 2,     /* 2645-201 */
    RMAC_MSG_UNEXPECTED = 3,          /* 2645-202 */
    RMAC_MSG_OPER_EXCEPTION = 4,      /* 2645-203 */
    RMAC_MSG_OPER_EXCEPTION_CODE = 5, /* 2645-204 */
    RMAC_MSG_NO_GROUP = 6,            /* 2645-205 */
    RMAC_MSG_GROUP_INDEX = 7,         /* 2645-206 */
    RMAC_MSG_GROUP_COUNT = 8,         /* 2645-207 */
    RMAC_MSG_NO_SESSION = 9,          /* 2645-208 */
    RMAC_MSG_WRONG_SESSION = 10,      /* 2645-209 */
    RMAC_MSG_WRONG_GROUP = 11,        /* 2645-210 */
    RMAC_MSG_NO_CLASS_NAME = 12,      /* 2645-211 */
    RMAC_MSG_GROUP_NOT_STARTED = 13,  /* 2645-212 */
    RMAC_MSG_NO_ACTION_NAME = 14      /* 2645-213 */
};

/* A failed client API or system call, a failed allocation, an exception
 * turned into an error.  Named "RMOperError". */
class RMACOperErrorV1 : public telk_base::CErrorException {
  public:
    /* (1) message 1: the code and the operation. */
    RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                    const char* file, const char* pAPIName, int errorCode);
    /* (2) the same with the FFDC id of the error it reports (may be null). */
    RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                    const char* file, const char* pFFDCid, const char* pAPIName, int errorCode);
    /* (3) message 4: an exception from the operation. */
    RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                    const char* file, const char* pAPIName, const char* pExceptionName);
    /* (4) message 5: an exception with a code, and an FFDC id. */
    RMACOperErrorV1(unsigned int category, const char* location, unsigned int line,
                    const char* file, const char* pFFDCid, const char* pAPIName,
                    const char* pExceptionName, int errorCode);
    RMACOperErrorV1(const RMACOperErrorV1& other) = default;
    ~RMACOperErrorV1() override;
};

/* A broken invariant of the library: message `msgId` (1 to 14; any other
 * number keeps the bad-id text). */
class RMACInternalErrorV1 : public telk_base::CErrorException {
  public:
    RMACInternalErrorV1(unsigned int category, const char* location, unsigned int line,
                        const char* file, int msgId);
    RMACInternalErrorV1(const RMACInternalErrorV1& other) = default;
    ~RMACInternalErrorV1() override;
};

#define RMAC_PLAIN_EXCEPTION(Class)                                       \
    class Class : public telk_base::CErrorException {                     \
      public:                                                             \
        Class(const char* location, unsigned int line, const char* file); \
        Class(const Class& other) = default;                              \
        ~Class() override;                                                \
    };
RMAC_PLAIN_EXCEPTION(RMACNoGroupV1)
RMAC_PLAIN_EXCEPTION(RMACNoSessionV1)
RMAC_PLAIN_EXCEPTION(RMACNoClassNameV1)
RMAC_PLAIN_EXCEPTION(RMACGroupNotStartedV1)
RMAC_PLAIN_EXCEPTION(RMACNoActionNameV1)
#undef RMAC_PLAIN_EXCEPTION

/* A request executed on another session or group than the one it was
 * submitted to: the one given, the request's own, the request. */
class RMACWrongSessionV1 : public telk_base::CErrorException {
  public:
    RMACWrongSessionV1(const char* location, unsigned int line, const char* file,
                       const void* pSessionParm, const void* pSession, const void* pRequest);
    RMACWrongSessionV1(const RMACWrongSessionV1& other) = default;
    ~RMACWrongSessionV1() override;
};
class RMACWrongGroupV1 : public telk_base::CErrorException {
  public:
    RMACWrongGroupV1(const char* location, unsigned int line, const char* file,
                     const void* pGroupParm, const void* pGroup, const void* pRequest);
    RMACWrongGroupV1(const RMACWrongGroupV1& other) = default;
    ~RMACWrongGroupV1() override;
};

/* Throws an RMACOperErrorV1 for a client API call `pCalledFunc` that
 * returned `errorCode`; the calling thread's error, when it is that call's,
 * goes to the trace and lends the exception its FFDC id. */
[[noreturn]] void RMACMapErrorToExceptionV1(unsigned int category, const char* pFuncName,
                                            unsigned int lineNumber, const char* pFileName,
                                            const char* pCalledFunc, int errorCode);
/* A new error object for a caught exception; the caller releases it. */
cu_error_t* RMACMapExceptionToErrorV1(std::exception& e);
/* Traces the calling thread's error when it is of `errorCode`, and stores a
 * copy of its FFDC id (the caller frees it; null when none) through
 * pFFDCid when that is given.  `trace_id` is not used. */
void RMACProcessError(unsigned int category, int errorCode, char** pFFDCid, unsigned int trace_id,
                      const char* pFuncName, unsigned int lineNumber, const char* pFileName);

#endif
