/*
 * Trace components shared inside one process.  Every recorder tests the
 * component's level byte for the category before it calls the trace
 * library, so a switched-off trace point costs one comparison.
 */
#ifndef TELK_BASE_CTRACECOMPONENT_H
#define TELK_BASE_CTRACECOMPONENT_H

#include <stdarg.h>
#include <stdint.h>

#include "ringlog/ringlog.h"

namespace telk_base {

/* A recorder of `count` values given as variable arguments, handed on to the
 * trace library's va_list form after the level test. */
#define TELK_COUNTED_RECORDER(name, libraryCall)                                              \
    void name(unsigned int category, unsigned int level, unsigned int id, unsigned int count, \
              ...) {                                                                          \
        if (!on(category, level)) return;                                                     \
        va_list ap;                                                                           \
        va_start(ap, count);                                                                  \
        libraryCall(itsName, id, count, ap);                                                  \
        va_end(ap);                                                                           \
    }

class CTraceComponent {
  public:
    CTraceComponent(const char* id, tr_category_description_t* categories, unsigned int count);
    ~CTraceComponent();
    CTraceComponent(const CTraceComponent&) = delete;
    CTraceComponent& operator=(const CTraceComponent&) = delete;

    const char* getName() const { return itsName; }
    tr_detail_level_t* getDetailArray() { return itsTraceDetail; }
    unsigned char getDetailLevel(int category) const { return itsTraceDetail[category]; }

    void recordId(unsigned int category, unsigned int level, unsigned int id) {
        if (on(category, level)) tr_record_id_1(itsName, id);
    }

    void recordString(unsigned int category, unsigned int level, unsigned int id,
                      const char* string) {
        if (on(category, level)) tr_record_strings_1(itsName, id, 1, string);
    }
    TELK_COUNTED_RECORDER(recordString, tr_record_strings_v_1)
    void recordFmtString(unsigned int category, unsigned int level, unsigned int id,
                         const char* format, ...) __attribute__((format(printf, 5, 6))) {
        if (!on(category, level)) return;
        va_list ap;
        va_start(ap, format);
        tr_record_vfmt_string_1(itsName, id, format, ap);
        va_end(ap);
    }

    void recordData(unsigned int category, unsigned int level, unsigned int id, void* data,
                    unsigned int length) {
        if (on(category, level)) tr_record_data_1(itsName, id, 1, data, static_cast<int>(length));
    }
    /* `count` blocks, each a pointer and an int byte length. */
    TELK_COUNTED_RECORDER(recordData, tr_record_data_v_1)

    void recordUint32(unsigned int category, unsigned int level, unsigned int id, uint32_t value) {
        if (on(category, level)) tr_record_uint32_1(itsName, id, value);
    }
    void recordInt32(unsigned int category, unsigned int level, unsigned int id, int32_t value) {
        if (on(category, level)) tr_record_values_32_1(itsName, id, 1, value);
    }
    TELK_COUNTED_RECORDER(recordMultUint32, tr_record_values_32_v_1)
    TELK_COUNTED_RECORDER(recordMultInt32, tr_record_values_32_v_1)
    void recordUint64(unsigned int category, unsigned int level, unsigned int id, uint64_t value) {
        if (on(category, level)) tr_record_uint64_1(itsName, id, value);
    }
    void recordInt64(unsigned int category, unsigned int level, unsigned int id, int64_t value) {
        if (on(category, level)) tr_record_int64_1(itsName, id, value);
    }
    /* Values passed as (unsigned) long long. */
    TELK_COUNTED_RECORDER(recordMultUint64, tr_record_values_64_v_1)
    TELK_COUNTED_RECORDER(recordMultInt64, tr_record_values_64_v_1)

    void recordError(unsigned int category, unsigned int level, unsigned int id,
                     const char* routine, unsigned int line, const char* file, cu_error_t** error) {
        if (on(category, level)) tr_record_error_1(itsName, id, routine, line, file, error);
    }
    /* Records the calling thread's current error. */
    void recordError(unsigned int category, unsigned int level, unsigned int id,
                     const char* routine, unsigned int line, const char* file) {
        if (on(category, level)) tr_record_error_1(itsName, id, routine, line, file, nullptr);
    }

  private:
    bool on(unsigned int category, unsigned int level) const {
        return itsTraceDetail[category] >= level;
    }

    /* First member: the object's address is the identifier string. */
    char itsName[5];
    tr_detail_level_t* itsTraceDetail = nullptr;
    void* pItsData = nullptr;
};

#undef TELK_COUNTED_RECORDER

/* One shared component per identifier, reference counted. */
class CTraceManager {
  public:
    /* Null categories: the default table Errors(0), Info(1), Exceptions(2). */
    static CTraceComponent* newComponent(const char* id, tr_category_description_t* categories,
                                         unsigned int count);
    static void deleteComponent(CTraceComponent* component);

    static constexpr int kMaxComponents = 32;

  private:
    static CTraceComponent* addComponentReference(const char* id);
    static int delComponentReference(CTraceComponent* component);
    static struct TraceManagerData* pItsData;
};

/* Categories of the default table. */
enum : unsigned int { kTraceErrors = 0, kTraceInfo = 1, kTraceExceptions = 2 };

}  // namespace telk_base

#endif
