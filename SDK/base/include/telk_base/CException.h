/*
 * Exceptions of the class-based daemons.  Thrown by value, caught by
 * reference.  CException carries a description and a code; CErrorException
 * also carries a cu_error_t so that an error survives the trip through a
 * flat C interface with its message intact.
 */
#ifndef TELK_BASE_CEXCEPTION_H
#define TELK_BASE_CEXCEPTION_H

#include <stdarg.h>

#include <exception>
#include <string>

#include "nodeutil/cu_error.h"

extern "C" {
/* Default texts of catalogue "qv_dev.cat", set 1, by message number. */
extern const char* const cu_mesgtbl_qv_dev_set[4];
extern const char cu_badid_qv_dev_set[];
}

namespace telk_base {

class CTraceComponent;

/* Catalogue data of the daemon foundation's own messages. */
inline constexpr const char* kDevCatalogue = "qv_dev.cat";
inline constexpr int kDevSet = 1;
inline constexpr int kDevMsgUnexpectedCode = 1;   /* 2645-200 */
inline constexpr int kDevMsgUnexpected = 2;       /* 2645-201 */
inline constexpr int kDevMsgNoUser = 3;           /* 2645-202 */
inline constexpr int kDevErrorUnexpected = 98305; /* 0x18001 */
inline constexpr int kDevErrorNoUser = 98560;     /* 0x18100 */

class CException : public std::exception {
  public:
    CException();
    explicit CException(const std::string& text);
    explicit CException(int code);
    CException(const char* routine, int code, unsigned int line, const char* file,
               CTraceComponent* trace, unsigned int traceId, unsigned int category,
               unsigned int level);
    /* A copy holds its own description; nothing is traced and nothing can fail. */
    CException(const CException& other)
        : std::exception(other),
          desc(other.desc),
          pItsData(other.pItsData),
          itsErrorCode(other.itsErrorCode) {}
    CException& operator=(const CException&) = default;
    ~CException() override;

    const char* what() const noexcept override;
    virtual int getErrorCode();

  protected:
    CException(const char* name, int code);
    CException(const char* name, const char* routine, int code, unsigned int line, const char* file,
               CTraceComponent* trace, unsigned int traceId, unsigned int category,
               unsigned int level);

  private:
    std::string desc;
    void* pItsData = nullptr;

  protected:
    int itsErrorCode = 0;
};

class CErrorException : public CException {
  public:
    /* The calling thread's current error. */
    CErrorException();
    CErrorException(const char* routine, unsigned int line, const char* file,
                    CTraceComponent* trace, unsigned int traceId, unsigned int category,
                    unsigned int level);
    /* Takes `error` over: the exception releases it. */
    explicit CErrorException(cu_error_t* error);
    /* Holds a duplicate of `error`; the caller keeps its own. */
    CErrorException(const char* routine, cu_error_t* error, unsigned int line, const char* file,
                    CTraceComponent* trace, unsigned int traceId, unsigned int category,
                    unsigned int level);
    /* Builds a new error from catalogue data and the default text's inserts. */
    CErrorException(int errorId, const char* ffdcId, const char* catalogue, int set, int message,
                    const char* defaultText, ...);
    CErrorException(const char* routine, unsigned int line, const char* file,
                    CTraceComponent* trace, unsigned int traceId, unsigned int category,
                    unsigned int level, int errorId, const char* ffdcId, const char* catalogue,
                    int set, int message, const char* defaultText, ...);
    CErrorException(const char* routine, unsigned int line, const char* file,
                    CTraceComponent* trace, unsigned int traceId, unsigned int category,
                    unsigned int level, int errorId, const char* ffdcId, const char* catalogue,
                    int set, int message, const char* defaultText, va_list inserts);
    CErrorException(const CErrorException& other);
    CErrorException& operator=(const CErrorException&) = delete;
    ~CErrorException() override;

    /* A duplicate the caller releases with cu_rel_error_1; null when none. */
    virtual cu_error_t* getError();

  protected:
    explicit CErrorException(const char* name);
    CErrorException(const char* name, const char* routine, unsigned int line, const char* file,
                    CTraceComponent* trace, unsigned int traceId, unsigned int category,
                    unsigned int level);
    CErrorException(const char* name, cu_error_t* error);
    CErrorException(const char* name, const char* routine, cu_error_t* error, unsigned int line,
                    const char* file, CTraceComponent* trace, unsigned int traceId,
                    unsigned int category, unsigned int level);
    CErrorException(const char* name, int errorId, const char* ffdcId, const char* catalogue,
                    int set, int message, const char* defaultText, ...);
    CErrorException(const char* name, const char* routine, unsigned int line, const char* file,
                    CTraceComponent* trace, unsigned int traceId, unsigned int category,
                    unsigned int level, int errorId, const char* ffdcId, const char* catalogue,
                    int set, int message, const char* defaultText, ...);

  private:
    void takeCurrentError();
    void duplicate(const cu_error_t* error);
    void package(int errorId, const char* ffdcId, const char* catalogue, int set, int message,
                 const char* defaultText, va_list inserts);
    void trace(const char* routine, unsigned int line, const char* file, CTraceComponent* trace,
               unsigned int traceId, unsigned int category, unsigned int level);

    cu_error_t* itsError = nullptr;
    void* pItsData = nullptr;
};

/* A new error object (caller releases it) describing any caught exception. */
cu_error_t* CMapExceptionToError(std::exception& e);

/* Leaves without an argument: description = class name, code 0. */
#define TELK_BASE_PLAIN_EXCEPTION(Name)            \
    class Name : public CException {               \
      public:                                      \
        Name() : CException(std::string(#Name)) {} \
        ~Name() override;                          \
    };
/* Leaves with a code: description = class name. */
#define TELK_BASE_CODE_EXCEPTION(Name)                       \
    class Name : public CException {                         \
      public:                                                \
        explicit Name(int code) : CException(#Name, code) {} \
        ~Name() override;                                    \
    };

TELK_BASE_PLAIN_EXCEPTION(CInvalidParameter)
TELK_BASE_PLAIN_EXCEPTION(CInternal)
TELK_BASE_PLAIN_EXCEPTION(CGeneralException)
TELK_BASE_PLAIN_EXCEPTION(CNoResources)
TELK_BASE_PLAIN_EXCEPTION(CNoMemory)
TELK_BASE_PLAIN_EXCEPTION(CNoRuntimeDir)
TELK_BASE_PLAIN_EXCEPTION(CPathTooLong)
TELK_BASE_PLAIN_EXCEPTION(CNoMapAFS)
TELK_BASE_PLAIN_EXCEPTION(CNotRegFile)
TELK_BASE_CODE_EXCEPTION(CBadOpenDir)
TELK_BASE_CODE_EXCEPTION(CBadReadDir)
TELK_BASE_CODE_EXCEPTION(CBadStat)
TELK_BASE_CODE_EXCEPTION(CBadStatfs)
TELK_BASE_CODE_EXCEPTION(CBadCd)
TELK_BASE_CODE_EXCEPTION(CTraceLibError)
TELK_BASE_CODE_EXCEPTION(CPthreadMutexError)
TELK_BASE_CODE_EXCEPTION(CPthreadCondError)
TELK_BASE_CODE_EXCEPTION(CPipeError)
TELK_BASE_CODE_EXCEPTION(CForkError)
TELK_BASE_CODE_EXCEPTION(CExecError)
TELK_BASE_CODE_EXCEPTION(CGetpwnamError)
TELK_BASE_CODE_EXCEPTION(CChdirError)
TELK_BASE_CODE_EXCEPTION(CWaitpidError)
TELK_BASE_CODE_EXCEPTION(COpenError)
TELK_BASE_CODE_EXCEPTION(CBadWrite)
TELK_BASE_CODE_EXCEPTION(CBadMMap)

#undef TELK_BASE_PLAIN_EXCEPTION
#undef TELK_BASE_CODE_EXCEPTION

}  // namespace telk_base

#endif
