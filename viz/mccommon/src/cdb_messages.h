// The places inside a record that the reader's texts name.
#pragma once

#include <cstdint>
#include <string>

#include "mccommon/cdb_format.h"

namespace mccdb {

enum class Field : uint8_t {
    None,
    Name,
    Name2,
    Strings,
    SdDefine,
    SdUndefine,
    SdOnline,
    SdOffline,
    SdReset,
    Default,
    Init,
    Min,
    Max,
    Variety,
    Vv,
    Sd,
    Expr,
    Rearm,
    InSd,
    OutSd,
    Text,
    Compat,
    VarIds,
    Catalog,
    DataType,
    VvValue,
    Element,
    Count,
};

constexpr uint32_t kNoTable = ~0u;
constexpr uint32_t kNoArea = ~0u;

// A part of a record: a table entry (or the table itself when `index` is
// -1) or an area, then up to three nested fields; the second may carry an
// index (a list's entry).
struct Where {
    uint32_t table = kNoTable;
    int64_t index = -1;
    uint32_t area = kNoArea;
    Field field = Field::None;
    Field sub = Field::None;
    int64_t sub_index = -1;
    Field leaf = Field::None;
};

std::string where_text(const Where& w);

}  // namespace mccdb
