/*
 * What the record actions share: the deletion token that gathers removed
 * sequence numbers into ranges for RecordsRemoved, the selection compiled
 * against a log's or the class's field names, and the walk over the chain
 * that checks every record against its block before anything reads it.
 */
#ifndef AUDITRM_AUDITRECORDS_H
#define AUDITRM_AUDITRECORDS_H

#include <stdint.h>

#include <functional>
#include <utility>
#include <vector>

#include "AuditLog.h"
#include "nodeutil/cu_ext.h"

namespace logkeepd {

/* The removals of one deletion, as ranges of consecutive sequence numbers
 * per log; a full token is reported before the next range opens. */
struct DeleteRecordsCBToken_t {
    static constexpr uint32_t kCapacity = 256;
    struct Range {
        int64_t first;
        int64_t last;
        AuditLogRcp* log;
    };
    uint32_t deleted = 0;
    uint32_t used = 0;
    uint32_t capacity = kCapacity;
    Range ranges[kCapacity];
};

/* A compiled MatchCriteria.  The class resolves the five common fields, a
 * log every field of its table (each one named is marked in `bits`, over
 * log field ids). */
class Selection {
  public:
    Selection() = default;
    ~Selection();
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;

    /* Compiles `text` (leading blanks skipped); an absent or empty text
     * leaves no expression.  A failure answers the library's error, which
     * the caller releases. */
    cu_error_t* compile(const char* text, AuditLogRcp* log);
    bool empty() const { return itsExpr == nullptr; }
    /* Whether a record of `tpl` whose slots start at `slots` matches: the
     * template has every field named and the expression holds. */
    bool matches(const AuditLogTemplateRcp* tpl, const uint8_t* base, const uint8_t* slots) const;

  private:
    static int resolveCommon(void* context, char* name, unsigned int length, unsigned int parent,
                             cu_validate_data* out);
    static int resolveLog(void* context, char* name, unsigned int length, unsigned int parent,
                          cu_validate_data* out);
    bool typesAgree(const AuditLogTemplateRcp* tpl) const;
    cu_expr_t* itsExpr = nullptr;
    AuditLogRcp* itsLog = nullptr;
    std::vector<unsigned char> itsBits;
    int itsBitCount = 0;
    // The type each named field had when the text was compiled, by field id.
    std::vector<std::pair<int, qv_data_type_t>> itsTypes;
    // The template last judged by typesAgree, and its answer.
    mutable const AuditLogTemplateRcp* itsJudged = nullptr;
    mutable bool itsAgrees = false;
};

/* One walk over the chain, oldest first: the records of one log (or every
 * log, null), of one template (or any, -1), matching the selection (or
 * every one without it).  `visit` gets the record's offset, its log and its
 * template and returns 1 when it removed the record.  In deleting mode the
 * scanned logs' oldest and newest times are those of what stays. */
class RecordScan {
  public:
    using Visit = std::function<int(uint32_t record, AuditLogRcp* log, AuditLogTemplateRcp* tpl)>;
    AuditLogRcp* log = nullptr;
    int64_t templateId = -1;
    const Selection* selection = nullptr;
    bool deleting = false;
    Visit visit;
};

/* The size of a record of `tpl` holding the values of `sd` (elements 4 on)
 * as the file lays them out, or 0 when it is too large for the file. */
uint64_t recordSize(const AuditLogTemplateRcp* tpl, const qv_structured_data_t* sd);

}  // namespace logkeepd

#endif
