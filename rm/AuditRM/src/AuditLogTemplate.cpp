// Zyb.AuditLogTemplate: the class's tables and the stored templates, each
// with its fields entered in its log, its position map and the element types
// of its GetRecords answers, attached to the log's template index before the
// record file is prepared; define, undefine, and the field texts of a get in
// the client's language.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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
// A format text's explicit positions have at most this many digits.
constexpr int kPositionDigits = 11;
// Announcements of undefined templates go in batches of this many.
constexpr size_t kUndefineBatch = 16;
// The types of a field definition's seven elements.
const qv_data_type_t kFieldDefTypes[kFieldDefElements] = {
    QV_CHAR_PTR, QV_UINT32, QV_UINT32, QV_CHAR_PTR, QV_UINT32, QV_CHAR_PTR, QV_UINT32};
enum { kFdName = 0, kFdType, kFdDisplayMsg, kFdDisplay, kFdDescMsg, kFdDesc, kFdProps };

// The resource attribute ids, and the required and not-allowed sets of a
// define as bit lists over them.
enum TemplateAttr : int {
    kTplResourceHandle = 0,
    kTplVariety,
    kTplTemplateId,
    kTplSubsystem,
    kTplFieldDefinitions,
    kTplFormatMessageId,
    kTplFormatMessageText,
    kTplInsertCount,
    kTplNodeIDs
};
constexpr uint32_t kTplRequired = 0x7c;
constexpr uint32_t kTplNotAllowed = 0x83;

const char* SkipBlanks(const char* text) {
    if (text == nullptr) return "";
    while (*text == ' ') ++text;
    return text;
}

// FieldDefinitions with DisplayName and Description in the language of
// index `language` (the stored text without a message, the empty string
// with neither), as one block the caller frees.
qv_array_t* TranslateFields(AuditLogRcp* log, int language, const qv_array_t* stored) {
    const unsigned n = stored->element_count;
    std::vector<std::string> texts;
    size_t strings = 0;
    for (unsigned j = 0; j < n; ++j) {
        const qv_structured_data_t* fd = stored->elements[j].ptr_sd;
        const bool whole = fd != nullptr && fd->element_count == kFieldDefElements;
        for (int k : {int(kFdName), int(kFdDisplay), int(kFdDesc)}) {
            std::string t;
            if (whole && fd->elements[k].data_type == QV_CHAR_PTR) {
                const char* given = fd->elements[k].value.ptr_char;
                if (k == kFdName)
                    t = given != nullptr ? given : "";
                else
                    t = log->getMessage(language, fd->elements[k - 1].value.val_uint32, given);
            }
            strings += t.size() + 1;
            texts.push_back(std::move(t));
        }
    }
    const size_t sdSize = offsetof(qv_structured_data_t, elements) +
                          kFieldDefElements * sizeof(qv_structured_data_element_t);
    const size_t head = offsetof(qv_array_t, elements) + (n ? n : 1) * sizeof(qv_value_t);
    auto* block = static_cast<unsigned char*>(std::calloc(1, head + n * sdSize + strings));
    if (block == nullptr)
        throw telk_rmf::RMOperError("AuditLogTemplateRcp::getAttributeValues", __LINE__, kFile,
                                    "malloc", ENOMEM);
    auto* out = reinterpret_cast<qv_array_t*>(block);
    out->element_count = n;
    char* text = reinterpret_cast<char*>(block + head + n * sdSize);
    for (unsigned j = 0; j < n; ++j) {
        auto* sd = reinterpret_cast<qv_structured_data_t*>(block + head + j * sdSize);
        out->elements[j].ptr_sd = sd;
        sd->element_count = kFieldDefElements;
        const qv_structured_data_t* fd = stored->elements[j].ptr_sd;
        for (unsigned k = 0; k < kFieldDefElements; ++k) {
            sd->elements[k].data_type = kFieldDefTypes[k];
            if (fd != nullptr && fd->element_count == kFieldDefElements &&
                kFieldDefTypes[k] != QV_CHAR_PTR && fd->elements[k].data_type == kFieldDefTypes[k])
                sd->elements[k].value = fd->elements[k].value;
        }
        for (int k : {int(kFdName), int(kFdDisplay), int(kFdDesc)}) {
            const std::string& t = texts[size_t(j) * 3 + (k == kFdName      ? 0
                                                          : k == kFdDisplay ? 1
                                                                            : 2)];
            std::memcpy(text, t.c_str(), t.size() + 1);
            sd->elements[k].value.ptr_char = text;
            text += t.size() + 1;
        }
    }
    return out;
}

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
    : rmshell::StdRccp(className, type, rmcp, templateAttrs(), stdErrors()) {
    telk_rmf::RMTree* tree = rmcp->getTree();
    tree->mountTree();
    try {
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/AuditLogTemplate/Class",
                                                   kTemplateClassAttrs, 1, "Variety"));
        setResourceTable(telk_rmf::RMCreateResourceTable(
            tree, "/Zyb/AuditLogTemplate/Resources", kTemplateAttrs, 9, "ResourceHandle", nullptr));
    } catch (...) {
        tree->unmountTree();
        throw;
    }
    tree->unmountTree();
    itsLogs = dynamic_cast<AuditLogRccp*>(rmcp->findRccpByName("Zyb.AuditLog"));
    if (itsLogs == nullptr)
        throw telk_rmf::RMOperError("AuditLogTemplateRccp::AuditLogTemplateRccp", __LINE__, kFile,
                                    "findRccpByName", ENOENT);
    loadTemplates();
}

AuditLogTemplateRccp::~AuditLogTemplateRccp() { closeTables(); }

void AuditLogTemplateRccp::loadTemplates() {
    AuditLogRccp* logs = itsLogs;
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
        auto* tpl = telk_rmf::RMNewRcp<AuditLogTemplateRcp>(
            r.handle.ptr_rsrc_handle, this, log, id, r.formatId.val_uint32, r.formatText.ptr_char,
            r.inserts.val_uint32, r.fields.ptr_array);
        log->setTPIndexEntry(id, tpl);
    }
}

// ---- one template ------------------------------------------------------------------------

AuditLogTemplateRcp::AuditLogTemplateRcp(const qv_resource_handle_t* handle, telk_rmf::RMRccp* rccp,
                                         AuditLogRcp* log, unsigned int templateId,
                                         unsigned int formatMsgId, const char* formatText,
                                         unsigned int insertCount, qv_array_t* fieldDefinitions)
    : rmshell::StdRcp(handle, rccp, 1u, templateAttrs(), stdErrors()),
      itsLog(log),
      itsId(templateId),
      itsFormatMsgId(formatMsgId),
      itsInsertCount(insertCount),
      itsFormatText(SkipBlanks(formatText)) {
    const unsigned n = fieldDefinitions != nullptr ? uint16_t(fieldDefinitions->element_count) : 0;
    itsSkeleton = {QV_INT64, QV_CHAR_PTR, QV_INT64, QV_UINT32, QV_UINT32, QV_CHAR_PTR};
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
            const bool message = props == 1 && (type == QV_INT32 || type == QV_UINT32);
            itsMessageFields.push_back(message ? 1 : 0);
            itsSkeleton.push_back(message ? QV_CHAR_PTR : type);
        }
    } catch (...) {
        // Fields this template added are not left behind in the log.
        for (uint16_t id : itsFieldIds) log->removeField(id);
        throw;
    }
    itsFieldsHeld = true;
    itsReferences = auditfmt::referencesOf(itsFieldTypes);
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

void AuditLogTemplateRcp::releaseFields() {
    if (!itsFieldsHeld) return;
    itsFieldsHeld = false;
    for (uint16_t id : itsFieldIds) itsLog->removeField(id);
}

bool AuditLogTemplateRcp::isPresent(unsigned int fieldId) const {
    return fieldId / 8 < itsPresent.size() && ((itsPresent[fieldId / 8] >> (fieldId % 8)) & 1);
}

int AuditLogTemplateRcp::checkFieldCompat(const unsigned char* bits, int nbits) const {
    if (nbits < 0 || size_t(nbits) > itsFieldMap.size()) return 0;
    for (int i = 0; i < nbits; ++i)
        if (((bits[i / 8] >> (i % 8)) & 1) && !isPresent(unsigned(i))) return 0;
    return 1;
}

void AuditLogTemplateRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                                   telk_rmf::RMAttributeValueResponse* resp) {
    // Templates never change: ConfigChanged is always 0.
    for (unsigned i = 0; i < count; ++i) {
        if (ids[i] != 0 || !testMonitoringFlag(0)) continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = 0;
        v.rm_data_type = QV_UINT32;
        if (resp != nullptr)
            resp->attributeValueResponse(&v, 1);
        else
            notifyDynamicResourceAttrsModified(&v, 1);
        return;
    }
}

void AuditLogTemplateRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                             unsigned int count) {
    rmshell::Hooks hooks;
    hooks.translate = [this](rm_attribute_value_t& v, telk_rmf::RMAttributeValueResponse* r) {
        if (v.rm_attribute_id != kTplFieldDefinitions || v.rm_value.ptr_array == nullptr) return;
        // The log stays while the template is not deleted and the class lock
        // is held: its undefine waits for that lock, and refuses a log that
        // still has a template.  A template deleted meanwhile answers its
        // stored texts.
        telk_rmf::lockRccp hold(getRccp());
        if (isDeleted()) return;
        const int language = clientLanguage(itsLog->getLogRccp(), r);
        qv_array_t* translated = TranslateFields(itsLog, language, v.rm_value.ptr_array);
        std::free(v.rm_value.ptr_array);
        v.rm_value.ptr_array = translated;
    };
    rmshell::getAttributeValues(*this, attrs(), errors(), resp, ids, count, hooks);
}

// ---- define and undefine --------------------------------------------------------------

void AuditLogTemplateRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp,
                                          qv_structured_data_t*, rm_attribute_value_t* values,
                                          unsigned int count) {
    telk_rmf::lockRccp hold(this);
    const char* const routine = "AuditLogTemplateRccp::defineResource";
    const rmshell::AttrTable& defs = attrs().persRes;
    cu_error_t* err = nullptr;
    uint32_t given = 0;
    AuditLogRcp* log = nullptr;
    uint32_t templateId = 0, formatId = 0, inserts = 0;
    const char* formatText = nullptr;
    qv_array_t* fields = nullptr;
    for (unsigned i = 0; i < count && err == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        err = defineValueError(defs, v, given, kTplNotAllowed, routine);
        if (err != nullptr) break;
        given |= 1u << id;
        switch (id) {
            case kTplTemplateId:
                templateId = v.rm_value.val_uint32;
                if (templateId >= kTemplateIdLimit)
                    err = auditError(routine, 11, kMsgTemplateIdTooLarge);
                break;
            case kTplSubsystem: {
                const char* name = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
                log = itsLogs->findSubsystem(name);
                if (log == nullptr) err = auditError(routine, 8, kMsgUnknownSubsystem, name);
                break;
            }
            case kTplFieldDefinitions:
                fields = v.rm_value.ptr_array;
                break;
            case kTplFormatMessageId:
                formatId = v.rm_value.val_uint32;
                break;
            case kTplFormatMessageText: {
                formatText = SkipBlanks(v.rm_value.ptr_char);
                const int64_t n = *formatText != '\0' ? countInserts(formatText) : -1;
                if (*formatText == '\0')
                    err = auditError(routine, 17, kMsgNoFormat);
                else if (n < 0)
                    err = auditError(routine, 17, kMsgBadFormat);
                else
                    inserts = uint32_t(n);
                break;
            }
            case kTplNodeIDs:
                err = nodeIdsError(v.rm_value.ptr_array, getRmcp()->getNodeId());
                break;
            default:
                break;
        }
    }
    if (err == nullptr) err = requiredError(defs, kTplRequired, given, routine);
    if (err == nullptr && log->getTPIndexEntry(templateId) != nullptr)
        err = auditError(routine, 11, kMsgTemplateIdTaken);
    if (err != nullptr) {
        resp->defineResourceResponse(nullptr, err);
        cu_rel_error_1(err);
        return;
    }

    qv_resource_handle_t handle{};
    AuditLogTemplateRcp* tpl = nullptr;
    try {
        makeResourceHandles(0, 1, 1, &handle);
        rmshell::NewRow row;
        qv_value_t v{};
        v.ptr_rsrc_handle = &handle;
        row.add("ResourceHandle", v, QV_RSRC_HANDLE_PTR);
        v = qv_value_t{};
        v.val_uint32 = inserts;
        row.add("InsertCount", v, QV_UINT32);
        for (unsigned i = 0; i < count; ++i) {
            qv_value_t value = values[i].rm_value;
            // The row keeps the format text as the template does.
            if (values[i].rm_attribute_id == kTplFormatMessageText)
                value.ptr_char = const_cast<char*>(formatText);
            row.add(defs[values[i].rm_attribute_id].name, value, values[i].rm_data_type);
        }
        if (!(given & (1u << kTplNodeIDs))) row.addNodeIds(getRmcp()->getNodeId(), routine, kFile);
        tpl = telk_rmf::RMNewRcp<AuditLogTemplateRcp>(&handle, this, log, templateId, formatId,
                                                      formatText, inserts, fields);
        log->setTPIndexEntry(templateId, tpl);
        row.addTo(getResourceTable());
    } catch (std::exception& e) {
        if (tpl != nullptr) {
            log->setTPIndexEntry(templateId, nullptr);
            tpl->releaseFields();
            tpl->deleteRcp();
        }
        cu_error_t* failed = telk_rmf::RMMapExceptionToError(e);
        resp->defineResourceResponse(nullptr, failed);
        cu_rel_error_1(failed);
        return;
    }
    traceLine(kTrLog, "template %u of log \"%s\" defined with %u fields", templateId,
              log->getName(), tpl->getNumFields());
    resp->defineResourceResponse(&handle, nullptr);
    int defined = kResourceDefined;
    reportDynAttributeValues(&defined, 1, nullptr);
}

void AuditLogTemplateRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                             qv_structured_data_t*, qv_resource_handle_t* handles,
                                             unsigned int count) {
    undefineEach(
        resp, handles, count, kUndefineBatch,
        [this](telk_rmf::RMRcp& rcp) -> cu_error_t* {
            // The records go before the row, so that a flush of their
            // deletion that fails is answered for the handle (the exception)
            // and the template stays.
            auto& tpl = static_cast<AuditLogTemplateRcp&>(rcp);
            LogLock hold(itsLogs, true);
            const uint64_t failures = itsLogs->syncFailures();
            tpl.getSubsystem()->deleteAllRecords(tpl.getId());
            itsLogs->checkStored(failures, "AuditLogTemplateRccp::undefineResources");
            return nullptr;
        },
        [this](telk_rmf::RMRcp& rcp) {
            auto& tpl = static_cast<AuditLogTemplateRcp&>(rcp);
            AuditLogRcp* log = tpl.getSubsystem();
            // No record operation sees the template while it is taken apart;
            // a scan that holds the log lock ends first.  A record added
            // since its records went goes too.
            LogLock hold(itsLogs, true);
            log->deleteAllRecords(tpl.getId());
            tpl.releaseFields();
            log->setTPIndexEntry(tpl.getId(), nullptr);
            traceLine(kTrLog, "template %u of log \"%s\" undefined", tpl.getId(), log->getName());
        });
}

// ---- format texts ---------------------------------------------------------------------

int64_t countInserts(const char* text) {
    enum { kNone, kPositional, kSequential } style = kNone;
    int64_t count = 0;
    auto positional = [&](int64_t n) {
        if (style == kSequential) return false;
        style = kPositional;
        if (n > count) count = n;
        return true;
    };
    auto sequential = [&] {
        if (style == kPositional) return false;
        style = kSequential;
        ++count;
        return true;
    };
    // An explicit position at p ("digits$"): its length with the '$', 0
    // when there is none, -1 when the number is too long or too large.
    auto position = [](const char* p, int64_t& n) -> int {
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(p[digits]))) ++digits;
        if (digits == 0 || p[digits] != '$') return 0;
        if (digits > kPositionDigits) return -1;
        n = 0;
        for (int i = 0; i < digits; ++i) n = n * 10 + (p[i] - '0');
        return n > int64_t(UINT32_MAX) ? -1 : digits + 1;
    };
    // A '*' width or precision at p; the characters taken, -1 on failure.
    auto star = [&](const char* p) -> int {
        int64_t n = 0;
        const int used = position(p + 1, n);
        if (used < 0) return -1;
        if (used > 0) return positional(n) ? 1 + used : -1;
        return sequential() ? 1 : -1;
    };
    // A width or a precision: digits, or a '*' with or without a position.
    auto digitsOrStar = [&](const char*& at) {
        if (*at == '*') {
            const int taken = star(at);
            if (taken < 0) return false;
            at += taken;
            return true;
        }
        while (std::isdigit(static_cast<unsigned char>(*at))) ++at;
        return true;
    };
    const char* p = text;
    while (*p != '\0') {
        if (*p != '%') {
            ++p;
            continue;
        }
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        int64_t n = 0;
        const int used = position(p, n);
        if (used < 0) return -1;
        if (used > 0) {
            if (!positional(n)) return -1;
            p += used;
        } else if (!sequential()) {
            return -1;
        }
        if (*p == '\0') return -1;
        while (*p != '\0' && std::strchr("'-+ #0", *p) != nullptr) ++p;
        if (*p == '\0') return -1;
        if (!digitsOrStar(p) || *p == '\0') return -1;                   // the width
        if (*p == '.' && (!digitsOrStar(++p) || *p == '\0')) return -1;  // the precision
        if ((p[0] == 'l' && p[1] == 'l') || (p[0] == 'h' && p[1] == 'h'))
            p += 2;
        else if (*p == 'h' || *p == 'l' || *p == 'L')
            ++p;
        if (*p == '\0' || std::strchr("diouxXfeEgGcCsSpntFaA", *p) == nullptr) return -1;
        ++p;
    }
    return count;
}

}  // namespace logkeepd
