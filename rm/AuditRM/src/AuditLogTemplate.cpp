// The stored record templates: Zyb.AuditLogTemplate's tables and, for each
// row, the template with its fields entered in its log and its position map,
// attached to the log's template index before the record file is prepared.
#include <cstdlib>
#include <cstring>

#include "AuditErrors.h"
#include "AuditLog.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"

namespace logkeepd {

namespace {

const char kFile[] = "rm/AuditRM/AuditLogTemplate";
constexpr unsigned int kFieldDefElements = 7;
constexpr uint32_t kTemplateIdLimit = 65536;
// The types of a field definition's seven elements.
const qv_data_type_t kFieldDefTypes[kFieldDefElements] = {
    QV_CHAR_PTR, QV_UINT32, QV_UINT32, QV_CHAR_PTR, QV_UINT32, QV_CHAR_PTR, QV_UINT32};
enum { kFdName = 0, kFdType, kFdDisplayMsg, kFdDisplay, kFdDescMsg, kFdDesc, kFdProps };

// Values of one stored template row, freed with it.
struct TemplateRow {
    qv_value_t handle{}, subsystem{}, id{}, formatId{}, formatText{}, inserts{}, fields{};
    ~TemplateRow() {
        std::free(handle.ptr_rsrc_handle);
        std::free(subsystem.ptr_char);
        std::free(formatText.ptr_char);
        std::free(fields.ptr_array);
    }
};

}  // namespace

// ---- the class ----------------------------------------------------------------------------

AuditLogTemplateRccp::AuditLogTemplateRccp(const char* className, rm_object_type_t type,
                                           telk_rmf::RMRmcp* rmcp)
    : telk_rmf::RMRccp(className, type, rmcp) {
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        itsClassTable = telk_rmf::RMCreateClassTable(tree, "/Zyb/AuditLogTemplate/Class",
                                                     kTemplateClassAttrs, 1, "Variety");
        setResourceTable(telk_rmf::RMCreateResourceTable(
            tree, "/Zyb/AuditLogTemplate/Resources", kTemplateAttrs, 9, "ResourceHandle", nullptr));
    } catch (...) {
        tree->unmountTree();
        throw;
    }
    tree->unmountTree();
    auto* logs = dynamic_cast<AuditLogRccp*>(rmcp->findRccpByName("Zyb.AuditLog"));
    if (logs == nullptr)
        throw telk_rmf::RMOperError("AuditLogTemplateRccp::AuditLogTemplateRccp", __LINE__, kFile,
                                    "findRccpByName", ENOENT);
    loadTemplates(logs);
}

AuditLogTemplateRccp::~AuditLogTemplateRccp() {
    telk_rmf::RMTree* tree = getRmcp()->getTree();
    if (tree != nullptr) {
        if (getResourceTable() != nullptr) tree->closeTable(getResourceTable());
        if (itsClassTable != nullptr) tree->closeTable(itsClassTable);
    }
    setResourceTable(nullptr);
}

void AuditLogTemplateRccp::loadTemplates(AuditLogRccp* logs) {
    telk_rmf::RMBaseTable* table = getResourceTable();
    const int rows = rmshell::rowCount(table);
    for (int i = 0; i < rows; ++i) {
        TemplateRow r;
        table->getFieldsByIndexV(
            unsigned(i), 7, const_cast<char*>("ResourceHandle"), &r.handle,
            const_cast<char*>("Subsystem"), &r.subsystem, const_cast<char*>("TemplateId"), &r.id,
            const_cast<char*>("FormatMessageId"), &r.formatId,
            const_cast<char*>("FormatMessageText"), &r.formatText, const_cast<char*>("InsertCount"),
            &r.inserts, const_cast<char*>("FieldDefinitions"), &r.fields);
        const char* name = r.subsystem.ptr_char != nullptr ? r.subsystem.ptr_char : "";
        AuditLogRcp* log = logs->findSubsystem(name);
        if (log == nullptr)
            throw NonExistentSubsystem("AuditLogTemplateRccp", __LINE__, kFile, name);
        const uint32_t id = r.id.val_uint32;
        if (r.handle.ptr_rsrc_handle == nullptr || id >= kTemplateIdLimit ||
            log->getTPIndexEntry(id) != nullptr) {
            traceLine(kTrRegistry, "template %u of log \"%s\" (row %d) is beyond 65535 or taken",
                      id, name, i);
            continue;
        }
        auto* tpl = new AuditLogTemplateRcp(r.handle.ptr_rsrc_handle, this, log, id,
                                            r.formatId.val_uint32, r.formatText.ptr_char,
                                            r.inserts.val_uint32, r.fields.ptr_array);
        log->setTPIndexEntry(id, tpl);
    }
}

telk_rmf::RMBaseTable* AuditLogTemplateRccp::getClassTable() { return itsClassTable; }

void AuditLogTemplateRccp::coordinatorElected(telk_rmf::RMSimpleResponse* resp) {
    resp->simpleResponse(nullptr);
}

// ---- one template ------------------------------------------------------------------------

AuditLogTemplateRcp::AuditLogTemplateRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
                                         AuditLogRcp* log, unsigned int templateId,
                                         unsigned int formatMsgId, const char* formatText,
                                         unsigned int insertCount, qv_array_t* fieldDefinitions)
    : telk_rmf::RMRcp(handle, rccp, 1u),
      itsLog(log),
      itsId(templateId),
      itsFormatMsgId(formatMsgId),
      itsInsertCount(insertCount),
      itsFormatText(formatText != nullptr ? formatText : "") {
    const unsigned n = fieldDefinitions != nullptr ? uint16_t(fieldDefinitions->element_count) : 0;
    try {
        for (unsigned j = 0; j < n; ++j) {
            const qv_structured_data_t* fd = fieldDefinitions->elements[j].ptr_sd;
            if (fd == nullptr || fd->element_count != kFieldDefElements)
                throw InvFieldDefCnt("AuditLogTemplateRcp", __LINE__, kFile);
            for (unsigned k = 0; k < kFieldDefElements; ++k)
                if (fd->elements[k].data_type != kFieldDefTypes[k])
                    throw InvFieldDefType("AuditLogTemplateRcp", __LINE__, kFile);
            const char* name = fd->elements[kFdName].value.ptr_char;
            if (name == nullptr || *name == '\0')
                throw InvFieldName("AuditLogTemplateRcp", __LINE__, kFile, j);
            const auto type = static_cast<qv_data_type_t>(fd->elements[kFdType].value.val_uint32);
            if (!auditfmt::isFieldType(type))
                throw InvFieldType("AuditLogTemplateRcp", __LINE__, kFile, name);
            const uint32_t props = fd->elements[kFdProps].value.val_uint32;
            if (props > 1) throw InvFieldProp("AuditLogTemplateRcp", __LINE__, kFile, name);
            const int id = log->addField(name, type, fd->elements[kFdDescMsg].value.val_uint32,
                                         fd->elements[kFdDisplayMsg].value.val_uint32, props);
            itsFieldIds.push_back(uint16_t(id));
            itsFieldTypes.push_back(type);
        }
    } catch (...) {
        // Fields this template added are not left behind in the log.
        for (uint16_t id : itsFieldIds) log->removeField(id);
        throw;
    }
    // The position map: every field slot the log has room for; a template
    // field sits in slot 5 + its position, the common fields in theirs.
    const unsigned size = unsigned(log->getMaxFields());
    itsFieldMap.assign(size, FieldPosition{0, nullptr});
    itsPresent.assign((size + 7) / 8, 0);
    auto place = [&](int id, int32_t position, const char* constant) {
        if (id < 0 || unsigned(id) >= size) return;
        itsFieldMap[unsigned(id)] = FieldPosition{position, constant};
        itsPresent[unsigned(id) / 8] |= static_cast<unsigned char>(1u << (id % 8));
    };
    for (unsigned j = 0; j < itsFieldIds.size(); ++j)
        place(itsFieldIds[j], int32_t(auditfmt::kCommonSlots + j), nullptr);
    place(log->findField("Time"), int32_t(auditfmt::kSlotTime), nullptr);
    place(log->findField("Subsystem"), -1, log->getName());
    place(log->findField("SequenceNumber"), int32_t(auditfmt::kSlotSequence), nullptr);
    place(log->findField("TemplateId"), int32_t(auditfmt::kSlotTemplate), nullptr);
    place(log->findField("Category"), int32_t(auditfmt::kSlotCategory), nullptr);
}

AuditLogTemplateRcp::~AuditLogTemplateRcp() = default;

bool AuditLogTemplateRcp::isPresent(unsigned int fieldId) const {
    return fieldId / 8 < itsPresent.size() && ((itsPresent[fieldId / 8] >> (fieldId % 8)) & 1);
}

}  // namespace logkeepd
