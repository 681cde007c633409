// logkeepd's errors and exceptions, all of "Zyb.AuditRM.cat", set 1.
#include "AuditErrors.h"

#include <stdarg.h>

#include "rmshell/Shell.h"

namespace logkeepd {

using rmshell::kErrorEntry;

cu_error_t* auditError(const char* routine, int errorId, int number, ...) {
    va_list ap;
    va_start(ap, number);
    cu_error_t* e = rmshell::catalogueError(
        rmshell::kAuditRMCatalogue, rmshell::auditRMText(number), routine, errorId, number, ap);
    va_end(ap);
    return e;
}

AuditException::AuditException(const char* name, const char* routine, unsigned int line,
                               const char* file, int errorId, int number)
    : telk_base::CErrorException(name, routine, line, file, rmshell::trace(), kErrorEntry,
                                 rmshell::kErrors, 1, errorId, nullptr, rmshell::kAuditRMCatalogue,
                                 kSet, number, rmshell::auditRMText(number)) {}
AuditException::AuditException(const char* name, const char* routine, unsigned int line,
                               const char* file, int errorId, int number, unsigned int insert)
    : telk_base::CErrorException(name, routine, line, file, rmshell::trace(), kErrorEntry,
                                 rmshell::kErrors, 1, errorId, nullptr, rmshell::kAuditRMCatalogue,
                                 kSet, number, rmshell::auditRMText(number), insert) {}
AuditException::AuditException(const char* name, const char* routine, unsigned int line,
                               const char* file, int errorId, int number, const char* insert)
    : telk_base::CErrorException(name, routine, line, file, rmshell::trace(), kErrorEntry,
                                 rmshell::kErrors, 1, errorId, nullptr, rmshell::kAuditRMCatalogue,
                                 kSet, number, rmshell::auditRMText(number), insert) {}
AuditException::~AuditException() = default;

InvFieldDefCnt::InvFieldDefCnt(const char* r, unsigned int l, const char* f)
    : AuditException("InvFieldDefCnt", r, l, f, 1, 13) {}
InvFieldDefType::InvFieldDefType(const char* r, unsigned int l, const char* f)
    : AuditException("InvFieldDefType", r, l, f, 2, 14) {}
InvFieldName::InvFieldName(const char* r, unsigned int l, const char* f, unsigned int position)
    : AuditException("InvFieldName", r, l, f, 4, 16, position) {}
InvFieldType::InvFieldType(const char* r, unsigned int l, const char* f, const char* name)
    : AuditException("InvFieldType", r, l, f, 5, 17, name) {}
InvFieldProp::InvFieldProp(const char* r, unsigned int l, const char* f, const char* name)
    : AuditException("InvFieldProp", r, l, f, 5, 18, name) {}
InvFieldDef::InvFieldDef(const char* r, unsigned int l, const char* f, const char* name)
    : AuditException("InvFieldDef", r, l, f, 7, 19, name) {}
NonExistentSubsystem::NonExistentSubsystem(const char* r, unsigned int l, const char* f,
                                           const char* name)
    : AuditException("NonExistentSubsystem", r, l, f, 8, 15, name) {}

}  // namespace logkeepd
