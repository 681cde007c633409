// The hub's trace: component "_MCD" of the trace library, 26 categories
// whose level bytes the library keeps current.  Every traced statement tests
// its category's byte first (MCD_TRC_ON), so a category that is off costs one
// comparison.
#pragma once

#include <cstdint>

#include "ringlog/ringlog.h"

inline constexpr const char kTraceComponent[] = "_MCD";

// Category ids: indexes into trace_levels.
enum TraceCategory : int {
    TRC_INIT = 0,
    TRC_CONFIG = 1,
    TRC_INSTS = 2,
    TRC_RMCTRL = 3,
    TRC_CCI = 4,
    TRC_MCP = 5,
    TRC_OBSV = 6,
    TRC_EVGN = 7,
    TRC_REG = 8,
    TRC_PCI = 9,
    TRC_MSGS = 10,
    TRC_QUERY = 11,
    TRC_GSI = 12,
    TRC_EVAL = 13,
    TRC_RDI = 14,
    TRC_SCHED = 15,
    TRC_SHM = 16,
    TRC_SEC = 17,
    TRC_ROUTG = 18,
    TRC_CMDPROC = 19,
    TRC_SAMI = 20,
    TRC_RSTREE = 21,
    TRC_RCV = 22,
    TRC_SRI = 23,
    TRC_DCFG = 24,
    TRC_IOLISTS = 25,
    TRC_CATEGORIES = 26,
};

// The level of each category (maintained by the trace library once the
// component is registered; all 0 before).
extern tr_detail_level_t trace_levels[TRC_CATEGORIES];

#define MCD_TRC_ON(cat, level) (trace_levels[(cat)] >= (level))

// A formatted trace line of the component when the category is at `level`.
#define MCD_TRACE(cat, level, ...)                                                    \
    do {                                                                              \
        if (MCD_TRC_ON(cat, level)) tr_record_printf_1(kTraceComponent, __VA_ARGS__); \
    } while (0)

// Trace records with ids (their layouts are this daemon's own).
#define MCD_TRACE_ID(cat, level, id, n, ...)                                \
    do {                                                                    \
        if (MCD_TRC_ON(cat, level))                                         \
            tr_record_values_32_1(kTraceComponent, (id), (n), __VA_ARGS__); \
    } while (0)
