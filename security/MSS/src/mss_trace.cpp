// Trace records of message security.  The level bytes live in the library;
// a cipher module finds them through the process's global symbols, and
// records nothing when it is loaded without the library.
#include <cstring>

#include "mss_internal.h"
#include "ringlog/ringlog.h"

extern "C" __attribute__((weak)) unsigned char mss__trace_detail_levels[5];

int mss__api_level() {
    return mss__trace_detail_levels ? mss__trace_detail_levels[MSS_TRACE_API] : 0;
}

void mss__trace(uint32_t id1, uint32_t id8, std::initializer_list<uint32_t> values) {
    const int level = mss__api_level();
    if (level == 1) {
        tr_record_id_1(MSS_TRACE_COMPONENT, id1);
    } else if (level == 8) {
        uint32_t v[6] = {};
        unsigned n = 0;
        for (uint32_t x : values)
            if (n < 6) v[n++] = x;
        switch (n) {
            case 0:
                tr_record_data_1(MSS_TRACE_COMPONENT, id8, 0);
                break;
            case 1:
                tr_record_data_1(MSS_TRACE_COMPONENT, id8, 1, &v[0], 4);
                break;
            case 2:
                tr_record_data_1(MSS_TRACE_COMPONENT, id8, 2, &v[0], 4, &v[1], 4);
                break;
            case 3:
                tr_record_data_1(MSS_TRACE_COMPONENT, id8, 3, &v[0], 4, &v[1], 4, &v[2], 4);
                break;
            case 4:
                tr_record_data_1(MSS_TRACE_COMPONENT, id8, 4, &v[0], 4, &v[1], 4, &v[2], 4, &v[3],
                                 4);
                break;
            case 5:
                tr_record_data_1(MSS_TRACE_COMPONENT, id8, 5, &v[0], 4, &v[1], 4, &v[2], 4, &v[3],
                                 4, &v[4], 4);
                break;
            default:
                tr_record_data_1(MSS_TRACE_COMPONENT, id8, 6, &v[0], 4, &v[1], 4, &v[2], 4, &v[3],
                                 4, &v[4], 4, &v[5], 4);
                break;
        }
    }
}

void mss__trace_text(uint32_t id1, uint32_t id8, uint32_t value, const char* text) {
    const int level = mss__api_level();
    if (level == 1) {
        tr_record_id_1(MSS_TRACE_COMPONENT, id1);
    } else if (level == 8) {
        const char* t = text ? text : "";
        tr_record_data_1(MSS_TRACE_COMPONENT, id8, 2, &value, 4, t, int(std::strlen(t)));
    }
}
