/*
 * logkeepd's errors: the messages of "Zyb.AuditRM.cat" (set 1) by number,
 * the packaging of an error from them, and the seven exceptions of the
 * template and log code.
 */
#ifndef AUDITRM_AUDITERRORS_H
#define AUDITRM_AUDITERRORS_H

#include "nodeutil/cu_error.h"
#include "rmshell/Catalogues.h"
#include "rmshell/Shell.h"
#include "rmshell/StdOps.h"
#include "telk_base/CException.h"

namespace logkeepd {

inline constexpr int kSet = 1;

/* Message numbers of "Zyb.AuditRM.cat" the daemon issues. */
enum Msg : int {
    kMsgAttrInvalid = 1,         /* 2639-000 */
    kMsgRegistry = 2,            /* 2639-001 */
    kMsgNotAtDefine = 3,         /* 2639-002 */
    kMsgNoHandle = 4,            /* 2639-003 */
    kMsgReadOnly = 5,            /* 2639-005 */
    kMsgRepeated = 6,            /* 2639-006 */
    kMsgWrongType = 7,           /* 2639-007 */
    kMsgRequired = 11,           /* 2639-013 */
    kMsgBadAction = 12,          /* 2639-016 */
    kMsgUnknownSubsystem = 15,   /* 2639-019 */
    kMsgBadCatalogue = 21,       /* 2639-025 */
    kMsgHasTemplates = 22,       /* 2639-026 */
    kMsgTemplateIdTooLarge = 23, /* 2639-027 */
    kMsgTemplateIdTaken = 24,    /* 2639-028 */
    kMsgDuplicateName = 25,      /* 2639-029 */
    kMsgRecordFields = 26,       /* 2639-030 */
    kMsgCommonFieldType = 27,    /* 2639-031 */
    kMsgNoTemplate = 28,         /* 2639-032 */
    kMsgFieldType = 29,          /* 2639-033 */
    kMsgNoRoom = 30,             /* 2639-034 */
    kMsgGetCount = 31,           /* 2639-035 */
    kMsgGetTypes = 32,           /* 2639-036 */
    kMsgGetDetail = 33,          /* 2639-037 */
    kMsgDeleteCount = 34,        /* 2639-038 */
    kMsgDeleteTypes = 35,        /* 2639-039 */
    kMsgNoFormat = 36,           /* 2639-040 */
    kMsgBadFormat = 37,          /* 2639-041 */
};

/* Trace events of the daemon's own (Info) records, each a formatted line. */
enum TraceEvent : unsigned int {
    kTrFile = 100,     /* the record file at start: what was found and done */
    kTrDropped = 101,  /* a record left out by a recovery or a conversion */
    kTrRegistry = 102, /* a stored row that cannot be served */
    kTrLog = 103,      /* a log defined or undefined */
    kTrRecord = 104,   /* a record added, refused, or skipped by a scan */
};
/* A formatted line of the daemon's trace (category Info, level 1). */
using rmshell::traceLine;

/* A new error of the catalogue (the caller releases it), traced as an error
 * of the daemon's component with the routine that refused. */
cu_error_t* auditError(const char* routine, int errorId, int number, ...);

/* The checks both classes' defines make, each null when it passes: a value
 * of an unknown id, one given before (`given`: a bit per id), of the wrong
 * type, or not allowed at define (error 0x18000 or 0x18005); NodeIDs that
 * is not this node alone (the common error 0x1000F); the first required
 * attribute not given (0x18006). */
cu_error_t* defineValueError(const rmshell::AttrTable& defs, const rm_attribute_value_t& v,
                             uint32_t given, uint32_t notAllowed, const char* routine);
cu_error_t* nodeIdsError(const qv_array_t* nodes, uint64_t nodeId);
cu_error_t* requiredError(const rmshell::AttrTable& defs, uint32_t required, uint32_t given,
                          const char* routine);

/* Thrown by the template and field code; the error carries the catalogue
 * message, and the exception's code is its error id. */
class AuditException : public telk_base::CErrorException {
  public:
    AuditException(const AuditException& other) : telk_base::CErrorException(other) {}
    ~AuditException() override;

  protected:
    /* `insert`: the one insert of the message, as its conversion takes it. */
    AuditException(const char* name, const char* routine, unsigned int line, const char* file,
                   int errorId, int number);
    AuditException(const char* name, const char* routine, unsigned int line, const char* file,
                   int errorId, int number, unsigned int insert);
    AuditException(const char* name, const char* routine, unsigned int line, const char* file,
                   int errorId, int number, const char* insert);
};

#define LOGKEEPD_EXCEPTION(Class, ...)                      \
    class Class : public AuditException {                   \
      public:                                               \
        Class(const char* routine, unsigned int line,       \
              const char* file __VA_OPT__(, ) __VA_ARGS__); \
    };
LOGKEEPD_EXCEPTION(InvFieldDefCnt)
LOGKEEPD_EXCEPTION(InvFieldDefType)
LOGKEEPD_EXCEPTION(InvFieldName, unsigned int fieldPosition)
LOGKEEPD_EXCEPTION(InvFieldType, const char* fieldName)
LOGKEEPD_EXCEPTION(InvFieldProp, const char* fieldName)
LOGKEEPD_EXCEPTION(InvFieldDef, const char* fieldName)
LOGKEEPD_EXCEPTION(NonExistentSubsystem, const char* subsystemName)
#undef LOGKEEPD_EXCEPTION

}  // namespace logkeepd

#endif
