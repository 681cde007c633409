// A subsystem log (a resource of Zyb.AuditLog): its field table, template
// index and message cache, and the standard resource operations with the
// description answered in the client's language.
#include <langinfo.h>
#include <locale.h>
#include <nl_types.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AuditErrors.h"
#include "AuditLog.h"
#include "nodeutil/cu_ext.h"
#include "rmf/RMErrors.h"

namespace logkeepd {

using telk_rmf::lockRccp;
using telk_rmf::lockRcp;

namespace {

constexpr unsigned int kTemplatesStart = 16;
constexpr unsigned int kFieldsStart = 8;
constexpr unsigned int kCacheStart = 8;

// The five common fields every log has from its creation, with their ids.
const struct {
    const char* name;
    qv_data_type_t type;
} kCommonFields[auditfmt::kCommonSlots] = {{"Time", QV_INT64},
                                           {"Subsystem", QV_CHAR_PTR},
                                           {"SequenceNumber", QV_INT64},
                                           {"Category", QV_UINT32},
                                           {"TemplateId", QV_UINT32}};

}  // namespace

AuditLogRcp::AuditLogRcp(const qv_resource_handle_t* handle, AuditLogRccp* rccp, const char* name,
                         unsigned int subsystemId, const char* catalogue, unsigned int messageSet,
                         unsigned int descriptionId, int64_t retention, int64_t maxSize)
    : rmshell::StdRcp(handle, rccp, 1u, auditLogAttrs(), stdErrors()),
      itsRccp(rccp),
      itsName(name != nullptr ? name : ""),
      itsId(subsystemId),
      itsCatalogue(catalogue != nullptr ? catalogue : ""),
      itsMessageSet(messageSet),
      itsDescriptionId(descriptionId),
      itsRetention(retention),
      itsMaxSize(maxSize) {
    itsTemplates.assign(kTemplatesStart, nullptr);
    itsFields.resize(kFieldsStart);
    itsMessages.resize(kCacheStart);
    for (unsigned i = 0; i < auditfmt::kCommonSlots; ++i) {
        LogField& f = itsFields[i];
        f.used = true;
        f.name = kCommonFields[i].name;
        f.type = kCommonFields[i].type;
        f.useCount = 1;
    }
    itsFieldCount = auditfmt::kCommonSlots;
}

AuditLogRcp::~AuditLogRcp() = default;

int64_t AuditLogRcp::getThresholdTime() const {
    if (itsRetention == 0) return 0;
    struct timeval now;
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec - itsRetention;
}

// ---- the field table ------------------------------------------------------------------

int AuditLogRcp::addField(const char* name, qv_data_type_t type, unsigned int descriptionMsg,
                          unsigned int displayNameMsg, unsigned int properties) {
    lockRcp hold(this);
    const int found = findField(name);
    if (found >= 0) {
        LogField& f = itsFields[size_t(found)];
        if (f.type != type || f.descriptionMsg != descriptionMsg ||
            f.displayNameMsg != displayNameMsg || f.properties != properties)
            throw InvFieldDef("AuditLogRcp::addField", __LINE__, __FILE__, name);
        ++f.useCount;
        return found;
    }
    int id = -1;
    for (int i = 0; i < itsFieldCount; ++i)
        if (!itsFields[size_t(i)].used) {
            id = i;
            break;
        }
    if (id < 0) {
        id = itsFieldCount;
        if (size_t(id) >= itsFields.size()) itsFields.resize(itsFields.size() * 2);
        itsFieldCount = id + 1;
    }
    setField(id, name, type, descriptionMsg, displayNameMsg, properties);
    itsFields[size_t(id)].useCount = 1;
    return id;
}

void AuditLogRcp::setField(int id, const char* name, qv_data_type_t type,
                           unsigned int descriptionMsg, unsigned int displayNameMsg,
                           unsigned int properties) {
    lockRcp hold(this);
    if (id < 0) return;
    if (size_t(id) >= itsFields.size()) itsFields.resize(size_t(id) + 1);
    LogField& f = itsFields[size_t(id)];
    f.used = true;
    f.name = name != nullptr ? name : "";
    f.type = type;
    f.descriptionMsg = descriptionMsg;
    f.displayNameMsg = displayNameMsg;
    f.properties = properties;
    if (id >= itsFieldCount) itsFieldCount = id + 1;
}

void AuditLogRcp::removeField(int id) {
    lockRcp hold(this);
    if (id < 0 || id >= itsFieldCount || !itsFields[size_t(id)].used) return;
    LogField& f = itsFields[size_t(id)];
    if (f.useCount > 0) --f.useCount;
    if (f.useCount != 0) return;
    f = LogField{};
    while (itsFieldCount > 0 && !itsFields[size_t(itsFieldCount - 1)].used) --itsFieldCount;
}

int AuditLogRcp::findField(const char* name) {
    lockRcp hold(this);
    for (int i = 0; name != nullptr && i < itsFieldCount; ++i)
        if (itsFields[size_t(i)].used && itsFields[size_t(i)].name == name) return i;
    return -1;
}

int AuditLogRcp::getMaxFields() {
    lockRcp hold(this);
    return int(itsFields.size());
}

int AuditLogRcp::getNumFields() {
    lockRcp hold(this);
    return itsFieldCount;
}

qv_data_type_t AuditLogRcp::getFieldType(int id) {
    lockRcp hold(this);
    return id >= 0 && id < itsFieldCount && itsFields[size_t(id)].used ? itsFields[size_t(id)].type
                                                                       : QV_UNKNOWN;
}

unsigned int AuditLogRcp::getFieldProp(int id) {
    lockRcp hold(this);
    return id >= 0 && id < itsFieldCount ? itsFields[size_t(id)].properties : 0;
}

// ---- the template index ---------------------------------------------------------------

void AuditLogRcp::setTPIndexEntry(unsigned int templateId, AuditLogTemplateRcp* tpl) {
    lockRcp hold(this);
    if (templateId >= itsTemplates.size()) {
        if (tpl == nullptr) return;
        itsTemplates.resize(size_t(templateId) + kTemplatesStart, nullptr);
    }
    itsTemplates[templateId] = tpl;
}

AuditLogTemplateRcp* AuditLogRcp::getTPIndexEntry(unsigned int templateId) {
    lockRcp hold(this);
    return templateId < itsTemplates.size() ? itsTemplates[templateId] : nullptr;
}

unsigned int AuditLogRcp::getNumTemplates() {
    lockRcp hold(this);
    unsigned n = 0;
    for (AuditLogTemplateRcp* t : itsTemplates)
        if (t != nullptr) ++n;
    return n;
}

// ---- messages -------------------------------------------------------------------------

std::string AuditLogRcp::getMessage(int language, unsigned int number, const char* defaultText) {
    const std::string fallback = defaultText != nullptr ? defaultText : "";
    // A catalogue name that could reach a file of its own is never opened.
    if (!catalogueNameValid(itsCatalogue.c_str())) return fallback;
    lockRccp holdClass(itsRccp);
    const char* name = itsRccp->getLang(language);
    if (name == nullptr) return fallback;
    lockRcp hold(this);
    if (size_t(language) >= itsMessages.size()) {
        size_t grow = itsMessages.size() * 2;
        if (grow < size_t(language) + 1) grow = size_t(language) + 8;
        itsMessages.resize(grow);
    }
    auto& cache = itsMessages[size_t(language)];
    auto hit = cache.find(number);
    if (hit != cache.end()) return hit->second;
    nl_catd cat = cu_catopen_1(name, itsCatalogue.c_str(), NL_CAT_LOCALE);
    if (cat == reinterpret_cast<nl_catd>(-1) && fallback.empty())
        cat = cu_catopen_1("C", itsCatalogue.c_str(), NL_CAT_LOCALE);
    if (cat == reinterpret_cast<nl_catd>(-1)) return fallback;
    static char missing[] = "";
    const char* text = catgets(cat, int(itsMessageSet), int(number), missing);
    std::string result = fallback;
    if (text != nullptr && text != missing) {
        result = text;
        cache.emplace(number, result);
    }
    catclose(cat);
    return result;
}

// ---- the standard resource operations ---------------------------------------------------

void AuditLogRcp::getAttributeValues(telk_rmf::RMAttributeValueResponse* resp, int* ids,
                                     unsigned int count) {
    rmshell::Hooks hooks;
    hooks.translate = [this](rm_attribute_value_t& v, telk_rmf::RMAttributeValueResponse* r) {
        if (v.rm_attribute_id != kDescriptionText) return;
        char* locale = nullptr;
        if (r->getClientLocale(RM_LOCALE_CATEGORY, LC_MESSAGES, &locale) != 0) locale = nullptr;
        char* utf8 = nullptr;
        if (locale != nullptr && cu_get_utf8_locale_1(locale, &utf8) != 0) utf8 = nullptr;
        const char* language = utf8 != nullptr ? utf8 : locale != nullptr ? locale : "C";
        const int index = itsRccp->getLangIndex(language);
        if (utf8 != nullptr) cu_rel_utf8_locale_1(utf8);
        const std::string text = getMessage(index, itsDescriptionId, v.rm_value.ptr_char);
        char* copy = strdup(text.c_str());
        if (copy == nullptr)
            throw telk_rmf::RMOperError("AuditLogRcp::getAttributeValues", __LINE__, __FILE__,
                                        "malloc", ENOMEM);
        std::free(v.rm_value.ptr_char);
        v.rm_value.ptr_char = copy;
    };
    rmshell::getAttributeValues(*this, attrs(), errors(), resp, ids, count, hooks);
}

void AuditLogRcp::setAttributeValues(telk_rmf::RMAttributeIdResponse* resp,
                                     rm_attribute_value_t* values, unsigned int count) {
    const std::vector<rm_attribute_value_t> written =
        setValues(resp, values, count, rmshell::Hooks());
    bool changed = false;
    {
        lockRcp hold(this);
        for (const rm_attribute_value_t& v : written) {
            if (v.rm_attribute_id == kRetentionPeriod)
                itsRetention = retentionMicros(v.rm_value.val_uint32);
            if (v.rm_attribute_id == kMaxSize) itsMaxSize = maxSizeBytes(v.rm_value.val_uint32);
            changed = true;
        }
    }
    // A shorter period or a smaller size applies at once; the log lock is
    // taken with no lock of the class or the resource held.
    if (changed) itsRccp->pruneLog(this);
}

void AuditLogRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                           telk_rmf::RMAttributeValueResponse* resp) {
    rmshell::SeenSet seen(kLogDynCount);
    std::vector<rm_attribute_value_t> values;
    std::unique_ptr<qv_array_t, void (*)(void*)> noRanges(nullptr, std::free);
    std::unique_ptr<qv_structured_data_t, void (*)(void*)> removed(nullptr, std::free);
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kLogDynCount || !testMonitoringFlag(id) || seen.seenBefore(id))
            continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kAuditLogDyn[id].dataType;
        if (id == kConfigChanged) {
            v.rm_value.val_uint32 = itsConfigChanged;
        } else if (id == kRecordsAdded) {
            v.rm_value.val_uint32 = uint32_t(itsNumRecords);
        } else {
            // The record count and no range: ranges go out with the
            // deletions themselves.
            noRanges.reset(telk_rmf::RMMakeArrayImm(QV_INT64_ARRAY, 0));
            removed.reset(telk_rmf::RMMakeSdImm(3, unsigned(QV_UINT32), unsigned(itsNumRecords),
                                                unsigned(QV_UINT32), 0u, unsigned(QV_INT64_ARRAY),
                                                noRanges.get()));
            if (removed == nullptr)
                throw telk_rmf::RMOperError("AuditLogRcp::reportDynAttributeValues", __LINE__,
                                            __FILE__, "malloc", ENOMEM);
            v.rm_value.ptr_sd = removed.get();
        }
        values.push_back(v);
    }
    if (values.empty()) return;
    if (resp != nullptr)
        resp->attributeValueResponse(values.data(), unsigned(values.size()));
    else
        notifyDynamicResourceAttrsModified(values.data(), unsigned(values.size()));
}

}  // namespace logkeepd
