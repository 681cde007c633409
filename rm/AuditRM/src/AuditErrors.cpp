// logkeepd's errors and exceptions, all of "Zyb.AuditRM.cat", set 1.
#include "AuditErrors.h"

#include <stdarg.h>

#include "rmf/RMErrors.h"
#include "rmshell/Shell.h"

namespace logkeepd {

using rmshell::kErrorEntry;

// Turns refusals into errors in two forms: a cu_error_t the caller gets back, or an exception to
// throw. Both take their message text from the same lookup by message number, so that number has
// to exist in the catalogue table. The three checks return null on a pass. A define runs
// defineValueError on a value before setting its bit in `given`, since a bit already set counts as
// a repeat, and requiredError once the mask is complete.
cu_error_t* auditError(const char* routine, int errorId, int number, ...) {
    va_list ap;
    // The inserts after `number` are not checked by the compiler: their count and types must match
    // the conversions in that message's text.
    va_start(ap, number);
    cu_error_t* e = rmshell::catalogueError(
        rmshell::kAuditRMCatalogue, rmshell::auditRMText(number), routine, errorId, number, ap);
    va_end(ap);
    return e;
}

cu_error_t* defineValueError(const rmshell::AttrTable& defs, const rm_attribute_value_t& v,
                             uint32_t given, uint32_t notAllowed, const char* routine) {
    const int id = v.rm_attribute_id;
    // Must come first: the lines below index the table and shift by this id, and the 32-bit masks
    // have room for ids 0 to 31 only.
    if (!defs.valid(id)) return auditError(routine, 0x18000, kMsgAttrInvalid);
    const char* attr = defs[id].name;
    // With `given` 0x0A, ids 1 and 3 were seen; another value of id 3 tests bit 0x08 and is
    // refused, even if its type is wrong too.
    if (given & (1u << id)) return auditError(routine, 0x18000, kMsgRepeated, attr);
    if (v.rm_data_type != defs[id].type) return auditError(routine, 0x18005, kMsgWrongType, attr);
    if (notAllowed & (1u << id)) return auditError(routine, 0x18000, kMsgNotAtDefine, attr);
    return nullptr;
}

cu_error_t* nodeIdsError(const qv_array_t* nodes, uint64_t nodeId) {
    cu_error_t* err = nullptr;
    // The order guards the reads: elements[0] is reached only when there is exactly one element. A
    // longer list is refused even if it includes this node.
    if (nodes == nullptr || nodes->element_count != 1 || nodes->elements[0].val_uint64 != nodeId)
        telk_rmf::RMPkgCommonError(0x1000F, nullptr, &err);
    return err;
}

cu_error_t* requiredError(const rmshell::AttrTable& defs, uint32_t required, uint32_t given,
                          const char* routine) {
    // Goes up by id, so the lowest missing one is reported: required 0x05 with given 0x01 passes
    // id 0 and names id 2.
    for (int id = 0; id < int(defs.count()); ++id)
        if ((required & (1u << id)) && !(given & (1u << id)))
            return auditError(routine, 0x18006, kMsgRequired, defs[id].name);
    return nullptr;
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

// The last two numbers are separate numberings: error id 1, then catalogue message 13.
InvFieldDefCnt::InvFieldDefCnt(const char* r, unsigned int l, const char* f)
    : AuditException("InvFieldDefCnt", r, l, f, 1, 13) {}
InvFieldDefType::InvFieldDefType(const char* r, unsigned int l, const char* f)
    : AuditException("InvFieldDefType", r, l, f, 2, 14) {}
InvFieldName::InvFieldName(const char* r, unsigned int l, const char* f, unsigned int position)
    : AuditException("InvFieldName", r, l, f, 4, 16, position) {}
InvFieldType::InvFieldType(const char* r, unsigned int l, const char* f, const char* name)
    : AuditException("InvFieldType", r, l, f, 5, 17, name) {}
// Shares error id 5 with InvFieldType; only the class and the message number, 18 against 17, tell
// them apart.
InvFieldProp::InvFieldProp(const char* r, unsigned int l, const char* f, const char* name)
    : AuditException("InvFieldProp", r, l, f, 5, 18, name) {}
InvFieldDef::InvFieldDef(const char* r, unsigned int l, const char* f, const char* name)
    : AuditException("InvFieldDef", r, l, f, 7, 19, name) {}
// Message 15 is kMsgUnknownSubsystem, so a change to its inserts affects this exception as well.
NonExistentSubsystem::NonExistentSubsystem(const char* r, unsigned int l, const char* f,
                                           const char* name)
    : AuditException("NonExistentSubsystem", r, l, f, 8, 15, name) {}

}  // namespace logkeepd
