// The tracepoints of ringlog_lttng_bench: the same content as a ringlog
// values record of two values (trace point id and two 32-bit values; the
// thread id comes from the channel's vtid context).
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER ringlog_peer

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "./lttng_tp.h"

#if !defined(RINGLOG_LTTNG_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define RINGLOG_LTTNG_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(ringlog_peer, values,
                           LTTNG_UST_TP_ARGS(uint32_t, id, uint32_t, first, uint32_t, second),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, id, id)
                                                   lttng_ust_field_integer(uint32_t, first, first)
                                                       lttng_ust_field_integer(uint32_t, second,
                                                                               second)))

#endif

#include <lttng/tracepoint-event.h>
