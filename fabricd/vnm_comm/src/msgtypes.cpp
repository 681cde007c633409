/*
 * Turns message type codes, queue ids and error codes into table entries or text. The
 * VNM_MSG_TYPES list is expanded into rows, which are laid at compile time over a table that holds
 * a default entry for every code, so a lookup by code is a plain index, while the search by async
 * key walks the rows. Arguments outside a table get a fallback result instead of an out-of-range
 * read.
 */
#include "vnm/msgtypes.h"

#include <array>

namespace {

// "0x09_RESERVED" for a slot below 128, "0X88_RESERVED" from 128 on.
using ReservedName = std::array<char, 14>;

constexpr ReservedName reserved_name(unsigned code) {
    constexpr char digits[] = "0123456789ABCDEF";
    // Four characters and the nine of the tail leave the last of the 14 bytes zero, which ends the
    // string.
    ReservedName n{};
    const char* tail = "_RESERVED";
    n[0] = '0';
    n[1] = code < 128 ? 'x' : 'X';
    // Code 0x88 picks digits[8] twice; two digits are enough only while codes stay below 256.
    n[2] = digits[code >> 4];
    n[3] = digits[code & 15];
    for (int i = 0; tail[i] != '\0'; ++i) n[4 + i] = tail[i];
    return n;
}

constexpr auto reserved_names = [] {
    std::array<ReservedName, MAX_MSG_TYPES> r{};
    for (unsigned c = 0; c < r.size(); ++c) r[c] = reserved_name(c);
    return r;
}();

#define VNM_MSG_TYPE_ROW(type, code, family, cls, queue, flags, key) \
    {type, {#type, MsgFamily::family, queue##_MSGQ, flags, key}},
struct Row {
    unsigned code;
    MsgTypeInfo info;
};
constexpr Row rows[] = {VNM_MSG_TYPES(VNM_MSG_TYPE_ROW)};
#undef VNM_MSG_TYPE_ROW

constexpr auto by_code = [] {
    std::array<MsgTypeInfo, MAX_MSG_TYPES> t{};
    for (unsigned c = 0; c < t.size(); ++c)
        t[c] = {reserved_names[c].data(), msg_family(c), COMM_MSGQ, 0, 0};
    // Must follow the loop above: rows overwrite defaults, and slots without a row keep the
    // reserved name and COMM_MSGQ.
    for (const Row& r : rows) t[r.code] = r.info;
    return t;
}();

constexpr bool rows_fit() {
    for (const Row& r : rows) {
        if (r.code >= MAX_MSG_TYPES || r.info.family != msg_family(r.code)) return false;
        // Without this check a second row with the same code would silently replace the first in
        // by_code.
        for (const Row& o : rows)
            if (&o != &r && o.code == r.code) return false;
    }
    return true;
}
static_assert(rows_fit(),
              "a message type row has a code out of range, twice, or in the wrong family");

}  // namespace

const MsgTypeInfo& msg_type_info(unsigned int code) {
    return by_code[code < static_cast<unsigned>(MAX_MSG_TYPES) ? code : 0];
}

const char* msg_type_name(unsigned int code) { return msg_type_info(code).name; }

MSG_TYPE msg_type_by_async_key(MsgFamily family, uint8_t key) {
    // Key 0 matches no row, so it yields MSG_ILLEGAL.
    for (const Row& r : rows)
        if (r.info.family == family && r.info.async_key == key && key != 0)
            return static_cast<MSG_TYPE>(r.code);
    return MSG_ILLEGAL;
}

const char* const QID_STRINGS[NUM_MSGQ + 1] = {
    " for OUTPUT_MSGQ", " for INIT_MSGQ", " for RECOV_MSGQ", " for ROUTE_MSGQ", " for DIAGS_MSGQ",
    " for EXT_MSGQ",    " for SYS_MSGQ",  " for INPUT_MSGQ", " for COMM_MSGQ",  " for ILLEGAL MSGQ",
};

const char* msg_qid_name(unsigned int id) {
    return QID_STRINGS[id < static_cast<unsigned>(NUM_MSGQ) ? id : NUM_MSGQ];
}

void MSG_Err_String(int code, std::string& text) {
    static const char* const texts[] = {
        "MSG Good",
        "MSG Hardware Server Error",
        "MSG Timed out Error",
        "MSG Not SNM Error",
        "MSG serial port down Error",
        "MSG has unknown remote Error",
        "MSG has a BPA Error",
        "MSG has a CSP Error",
        "MSG has a DCA Error",
        "MSG has a Commun Construction or Decoding Error",
        "MSG has a Pktlib parameters Error",
    };
    text = (code >= 0 && code <= 10) ? texts[code] : "MSG with unknown Error!!!";
}
