// Validation of the definition queries and the name-list checks they share
// with the other commands.  Each validator checks in a fixed order and stops
// at the first failure with its error number and error block; the command's
// own structure (offsets, counts, texts) is checked before anything in it is
// looked up, so a malformed command is always a protocol error.
#include "mcd_validate.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_smallvec.h"
#include "wireconv/qv_pmsg.h"

using namespace mccdb;

// Turns raw command bytes into validated records for the code that carries the commands out. A
// mcpval_ routine checks the layout through CmdView, resolves names to ids in the class tables,
// and leaves in *result either a newly allocated record, null, or an error block that goes with
// its nonzero return value. The matching mcpfvd_ routine frees the record and what it owns.
// ValidationContext carries the class index and routing flags from the first command of an ordered
// group to the later ones, which then skip the target checks. Protocol errors are traced and have
// no error block.
uint32_t mcp_protocol_error(ced** error, const uint8_t* cmd, const char* why) {
    MCD_TRACE(TRC_CCI, 1, "cci: command 0x%08x id %u refused: %s\n", qv::get_le32(cmd + 4),
              qv::get_le32(cmd + 8), why);
    *error = nullptr;
    return kErrCmdProtocol;
}

namespace {

// Error numbers of validation and their messages.
enum : uint32_t {
    // The message number is the low part plus 49: 0x30002 gives 2 + 49 = 51. This holds for the
    // numbers listed here; later ones such as 0x30045, which goes with message 144, do not follow
    // it, so msg_of() must not be used for them.
    kErrNoClass = 0x30002,        // 51
    kErrNoClassName = 0x30018,    // 73
    kErrDupAttr = 0x3001F,        // 80
    kErrNullAttr = 0x30024,       // 85
    kErrUnknownAttr = 0x30025,    // 86
    kErrNoRsrcPattr = 0x30028,    // 89
    kErrNoRsrcDattr = 0x30029,    // 90
    kErrNoClassPattr = 0x3002A,   // 91
    kErrNoClassDattr = 0x3002B,   // 92
    kErrQuantumNamed = 0x30032,   // 99
    kErrAllQuantum = 0x30033,     // 100
    kErrSdUse = 0x30037,          // 104
    kErrNameCount = 0x30038,      // 105
    kErrNoSd = 0x30039,           // 106
    kErrNotSd = 0x3003A,          // 107
    kErrNullAction = 0x3003B,     // 108
    kErrUnknownAction = 0x3003C,  // 109
    kErrNoSdInput = 0x3003D,      // 110
    kErrNoSdResponse = 0x3003E,   // 111
    kErrVvUse = 0x3003F,          // 112
    kErrNoVv = 0x30040,           // 113
};

// Messages 50-113 follow their error numbers.
int msg_of(uint32_t number) { return static_cast<int>(number - 0x30000 + 49); }

// Hands the block to the caller and returns the number, so that a check can report and leave in
// one statement.
uint32_t fail(ced** error, uint32_t number, ced* block) {
    *error = block;
    return number;
}

uint32_t protocol(ced** error, const uint8_t* cmd, const char* why) {
    return mcp_protocol_error(error, cmd, why);
}

// The index is not checked: it must come from a successful class lookup or from a context that is
// already filled, not be kNoClass.
const rsrc_class_ctrl* cls(uint16_t index) { return rsrc_class_ctrl_ptrs[index]; }

// The data types that pass the sd_only filter of mcp_validate_attrs().
bool is_sd_type(uint32_t t) { return t == 11 || t == 22; }

// Attribute tables of a kind.
struct AttrTable {
    // table_of() sets at most one of the two pointers; facts() takes a set p as the sign of a
    // persistent table.
    const CdbPattr* p;
    const CdbDattr* d;
    uint32_t count;
};

// Capital letters stand for the class's own attributes and small ones for those of its resources.
// 'Q' and 'q' share the tables of 'D' and 'd'; leaving out the quantum attributes is up to the
// caller.
AttrTable table_of(const rsrc_class_ctrl* c, char kind) {
    switch (kind) {
        case 'P':
            return {c->class_pattrs, nullptr, c->head.counts[kPattrClass]};
        case 'p':
            return {c->rsrc_pattrs, nullptr, c->head.counts[kPattrRsrc]};
        case 'D':
        case 'Q':
            return {nullptr, c->class_dattrs, c->head.counts[kDattrClass]};
        default:
            return {nullptr, c->rsrc_dattrs, c->head.counts[kDattrRsrc]};
    }
}

struct AttrFacts {
    uint32_t id;
    uint32_t type;
    bool quantum;
};

// The index must be below the table's count. Persistent attributes are never quantum; a dynamic
// one is when its var_type is 3.
AttrFacts facts(const AttrTable& t, uint32_t i) {
    if (t.p != nullptr) return {t.p[i].attr_id, t.p[i].data_type, false};
    return {t.d[i].attr_id, t.d[i].data_type, t.d[i].var_type == 3};
}

// Finds one attribute by name. 'Q' and 'q' are first mapped to 'D' and 'd', as the lookups are
// made with the plain kinds. On false *out is untouched.
bool lookup(uint16_t class_index, char kind, const char* name, AttrFacts* out) {
    const char k = kind == 'Q' ? 'D' : kind == 'q' ? 'd' : kind;
    if (k == 'P' || k == 'p') {
        const CdbPattr* a = cdbi_get_pattr_p(class_index, name, k);
        if (a == nullptr) return false;
        *out = {a->attr_id, a->data_type, false};
        return true;
    }
    const CdbDattr* a = cdbi_get_dattr_p(class_index, name, k);
    if (a == nullptr) return false;
    *out = {a->attr_id, a->data_type, a->var_type == 3};
    return true;
}

// The class named by the text whose offset is at `field`: 0, an error
// number, or the protocol error.
uint32_t named_class(const lccb* s, const CmdView& v, uint64_t field, bool required,
                     uint16_t* index, ced** error) {
    const char* name;
    if (!v.text_at(field, &name)) return protocol(error, v.bytes(), "class name outside");
    // An absent text and an empty one count the same: without `required` they give kNoClass and
    // success, otherwise message 73.
    if (name == nullptr || *name == '\0') {
        if (!required) {
            *index = kNoClass;
            return 0;
        }
        return fail(error, kErrNoClassName, mcp_make_ced(s->msg_locale, 73, ""));
    }
    *index = cdbi_get_class_id(name);
    // *index is already written here, so after an unknown name it holds kNoClass.
    if (*index == kNoClass)
        return fail(error, kErrNoClass, mcp_make_ced(s->msg_locale, 51, "s", name));
    return 0;
}

// The record has a place for one id built in, so room for 5 ids adds 4 words. Room 0 adds none,
// which keeps room - 1 from wrapping. The block is cleared, so count starts at 0.
QdefData* new_qdef(uint16_t class_index, char kind, uint32_t room) {
    auto* d = static_cast<QdefData*>(
        monitord_malloc_clear(sizeof(QdefData) + sizeof(uint32_t) * (room == 0 ? 0 : room - 1)));
    d->class_index = class_index;
    d->kind = kind;
    return d;
}

// Attributes of the kind; resource persistent ones count NodeNameList.
uint32_t kind_count(const rsrc_class_ctrl* c, char kind) {
    // The extra one matches the NodeNameList id that mcp_validate_attrs() can append to a full
    // list of resource persistent attributes; without it that id would be written past the record.
    return table_of(c, kind).count + (kind == 'p' && c->nodeids_id >= 0 ? 1 : 0);
}

// 'I' and 'R' are the input and response of class actions; other kinds count the resource actions.
uint32_t action_count(const rsrc_class_ctrl* c, char kind) {
    return kind == 'I' || kind == 'R' ? c->head.counts[kActionClass] : c->head.counts[kActionRsrc];
}

// The structure every definition query shares: class name at 36, selector
// at 40, name count at 48 and the name offsets from 52.
struct QdefCmd {
    uint16_t class_index;
    uint32_t selector;
    uint32_t names;
};
constexpr uint64_t kQdefNames = 52;

uint32_t qdef_common(const lccb* s, const uint8_t* cmd, QdefCmd* q, ced** error) {
    CmdView v(cmd);
    // The layout is checked before the class is looked up. What the selector means is left to the
    // caller: the attribute and action queries test it for zero, the other two take it as a usage
    // number.
    if (!v.word(40, &q->selector) || !v.name_list(48, kQdefNames, &q->names))
        return protocol(error, cmd, "definition query fields outside");
    return named_class(s, v, 36, true, &q->class_index, error);
}

// `pkind` is used when the selector is 0 and `ckind` otherwise. On success *result is a QdefData
// with the ids; on failure it is the error block.
uint32_t qdef_attrs(lccb* s, const uint8_t* cmd, void** result, char pkind, char ckind) {
    ced* error = nullptr;
    QdefCmd q;
    *result = nullptr;
    // The comma expression stores the error block in *result and returns rc.
    if (uint32_t rc = qdef_common(s, cmd, &q, &error)) return *result = error, rc;
    const rsrc_class_ctrl* c = cls(q.class_index);
    const char kind = q.selector != 0 ? ckind : pkind;
    // An empty table is an error of its own only when no names were given. With names the check
    // goes on, and the first name is then reported as unknown.
    if (q.names == 0 && kind_count(c, kind) == 0) {
        const uint32_t number = kind == 'P'   ? kErrNoClassPattr
                                : kind == 'p' ? kErrNoRsrcPattr
                                : kind == 'D' ? kErrNoClassDattr
                                              : kErrNoRsrcDattr;
        *result = mcp_make_ced(s->msg_locale, msg_of(number), "s", c->name);
        return number;
    }
    // Room for the ids: one for each name given, or the whole table when none is.
    QdefData* d = new_qdef(q.class_index, kind, q.names != 0 ? q.names : kind_count(c, kind));
    if (uint32_t rc = mcp_validate_attrs(s, CmdView(cmd), kind, q.class_index, q.names, kQdefNames,
                                         nullptr, &d->count, d->ids, &error, 0)) {
        monitord_free(d);
        *result = error;
        return rc;
    }
    // A name either yields one id or fails the whole command, so the counts agree. Without names
    // the count can be smaller than the table.
    MCD_ASSERT(q.names == 0 || d->count == q.names, d->count, q.names, "qdef attribute count");
    *result = d;
    return 0;
}

// Structured-data and valid-value usages: the record kind, the attribute
// or action kind, and for command arguments the argument's index.
struct Usage {
    // 'a' stands for attributes, 'A' for actions and 'c' for command arguments.
    char record;  // 'a' 'A' 'c'; 0 not a usage
    char kind;
    int arg;
};

// Usage 5 gives actions of kind 'r', the response of a resource action; 10 gives command argument
// 1. Usage 8 and those above 13 are refused.
Usage sd_usage(uint32_t u) {
    static const char kinds[] = "PpDdirIR";
    if (u <= 3) return {'a', kinds[u], -1};
    if (u <= 7) return {'A', kinds[u], -1};
    if (u >= 9 && u <= 13) return {'c', 0, static_cast<int>(u - 9)};
    return {0, 0, -1};
}

// Has no response kinds, so the ranges are shorter than in sd_usage(): 5 is the input of a class
// action, 6 is refused, and 7 to 11 are command arguments 0 to 4.
Usage vv_usage(uint32_t u) {
    static const char kinds[] = "PpDdiI";
    if (u <= 3) return {'a', kinds[u], -1};
    if (u <= 5) return {'A', kinds[u], -1};
    if (u >= 7 && u <= 11) return {'c', 0, static_cast<int>(u - 7)};
    return {0, 0, -1};
}

// `sd` true for the structured-data query, false for valid values.
uint32_t qdef_sd_vv(lccb* s, const uint8_t* cmd, void** result, bool sd) {
    // The order decides which error wins: layout and class first, then the usage, then names given
    // for a command argument, and last whether there is anything to report.
    ced* error = nullptr;
    QdefCmd q;
    *result = nullptr;
    if (uint32_t rc = qdef_common(s, cmd, &q, &error)) return *result = error, rc;
    const rsrc_class_ctrl* c = cls(q.class_index);
    const Usage u = sd ? sd_usage(q.selector) : vv_usage(q.selector);
    const uint32_t bad_use = sd ? kErrSdUse : kErrVvUse;
    const uint32_t none = sd ? kErrNoSd : kErrNoVv;
    if (u.record == 0) return *result = mcp_make_ced(s->msg_locale, msg_of(bad_use), ""), bad_use;
    if (u.record == 'c' && q.names != 0)
        return *result = mcp_make_ced(s->msg_locale, msg_of(kErrNameCount), ""), kErrNameCount;
    auto nothing = [&] {
        *result = mcp_make_ced(s->msg_locale, msg_of(none), "s", c->name);
        return none;
    };
    if (u.record == 'c') {
        // Both queries look at the argument's structured-data definition. The record made for it
        // keeps count 0, since an argument has no id.
        if (c->arg_sd[u.arg] == nullptr) return nothing();
        *result = new_qdef(q.class_index, 'c', 1);
        return 0;
    }
    const bool attrs = u.record == 'a';
    const uint32_t of_kind = attrs ? table_of(c, u.kind).count : action_count(c, u.kind);
    if (q.names == 0 && of_kind == 0) return nothing();
    // The extra place is for the NodeNameList id that mcp_validate_attrs() can add after the
    // table's own attributes.
    const uint32_t room = q.names != 0 ? q.names : of_kind + 1;
    // This record keeps the letter 'a' or 'A' as its kind, while qdef_attrs() stores the attribute
    // kind itself.
    QdefData* d = new_qdef(q.class_index, u.record, room);
    // For actions a structured-data definition is required in both queries; for attributes the
    // data type is tested only in the structured-data query.
    const uint32_t rc =
        attrs ? mcp_validate_attrs(s, CmdView(cmd), u.kind, q.class_index, q.names, kQdefNames,
                                   nullptr, &d->count, d->ids, &error, sd ? 1 : 0)
              : mcp_validate_actions(s->msg_locale, CmdView(cmd), u.kind, q.class_index, q.names,
                                     kQdefNames, &d->count, d->ids, &error, 1);
    // Success with a count of 0 happens when no names were given and no entry of the table
    // qualifies. That is reported like an empty table, and the record is freed on either path.
    if (rc != 0 || d->count == 0) {
        monitord_free(d);
        if (rc != 0) return *result = error, rc;
        return nothing();
    }
    *result = d;
    return 0;
}

}  // namespace

// ---- shared checks ---------------------------------------------------------------

uint32_t mcp_validate_attrs(const lccb* s, const CmdView& v, char kind, uint16_t class_index,
                            uint32_t count, uint64_t names_at, uint8_t* nnl_flag,
                            uint32_t* count_out, uint32_t* ids, ced** error, int sd_only) {
    // Works in two ways: each name given is looked up and checked, or, with a count of 0, the
    // whole table is taken. `ids` needs room for the names or for the table plus a possible
    // NodeNameList. On an error *count_out is not set and `ids` may be partly filled, so the
    // caller drops its record.
    const rsrc_class_ctrl* c = cls(class_index);
    const AttrTable t = table_of(c, kind);
    const bool no_quantum = kind == 'q' || kind == 'Q';
    const uint32_t code = qv::get_le32(v.bytes() + 4);
    // Registrations and persistent queries carry NodeNameList as NodeIDs.
    const bool nnl_as_nodeids =
        code == 0x48000003 || code == 0x40000004 || code == 0x8800000A || code == 0x8000000C;
    if (nnl_flag != nullptr) *nnl_flag = 0;
    uint32_t n = 0;
    if (count != 0) {
        // The duplicate test sees NodeNameList apart from NodeIDs.
        SmallVec<uint32_t, 16> room;
        // Used as a plain array through data(). It holds the ids as looked up, while `ids` may
        // hold the NodeIDs id in place of NodeNameList; a command naming both attributes therefore
        // passes the duplicate test.
        room.reserve(count);
        uint32_t* seen = room.data();
        for (uint32_t i = 0; i < count; ++i) {
            const char* name = v.name(names_at, i);
            AttrFacts f;
            uint32_t rc = 0;
            // The tests run from name to type, and the error block carries the index of the name,
            // counted from 0.
            if (name == nullptr || *name == '\0') {
                rc = fail(error, kErrNullAttr, mcp_make_ced(s->msg_locale, 85, "i", i));
            } else if (!lookup(class_index, kind, name, &f)) {
                rc = fail(error, kErrUnknownAttr, mcp_make_ced(s->msg_locale, 86, "is", i, name));
            } else if (no_quantum && f.quantum) {
                rc = fail(error, kErrQuantumNamed, mcp_make_ced(s->msg_locale, 99, "is", i, name));
            } else if (sd_only && !is_sd_type(f.type)) {
                rc = fail(error, kErrNotSd, mcp_make_ced(s->msg_locale, 107, "is", i, name));
            } else {
                // The ids already seen differ from each other, so at most one of them matches and
                // at most one error block is made.
                for (uint32_t j = 0; j < n; ++j)
                    if (seen[j] == f.id)
                        rc = fail(error, kErrDupAttr,
                                  mcp_make_ced(s->msg_locale, 80, "is", i, name));
            }
            if (rc != 0) return rc;
            seen[n] = f.id;
            uint32_t id = f.id;
            // The flag tells the caller that the id was exchanged, since `ids` alone no longer
            // shows that the client asked for NodeNameList.
            if (id == kNodeNameListId && nnl_as_nodeids) {
                if (nnl_flag != nullptr) *nnl_flag = 1;
                id = static_cast<uint32_t>(c->nodeids_id);
            }
            ids[n++] = id;
        }
    } else {
        // Without names an unsuitable attribute is left out quietly; the same attribute given by
        // name is an error.
        for (uint32_t i = 0; i < t.count; ++i) {
            const AttrFacts f = facts(t, i);
            if ((no_quantum && f.quantum) || (sd_only && !is_sd_type(f.type))) continue;
            ids[n++] = f.id;
        }
        // NodeNameList is added after the table's own entries, for command code 0x11 alone.
        // kind_count() reserves the place.
        if (kind == 'p' && code == 0x11 && c->nodeids_id >= 0) ids[n++] = kNodeNameListId;
        // With kind 'q' and a table of three attributes that are all quantum, n stays 0 and
        // message 100 is returned. With sd_only an empty list is no error here: qdef_sd_vv() sees
        // the count of 0 and reports it.
        const bool dynamic = kind == 'd' || kind == 'D' || no_quantum;
        if (dynamic && n == 0 && !sd_only) {
            *error = mcp_make_ced(s->msg_locale, 100, "s", c->name);
            return kErrAllQuantum;
        }
    }
    *count_out = n;
    return 0;
}

uint32_t mcp_validate_actions(const char* locale, const CmdView& v, char kind, uint16_t class_index,
                              uint32_t count, uint64_t names_at, uint32_t* count_out, uint32_t* ids,
                              ced** error, int sd_required) {
    // The kind picks two things: 'I' and 'R' the class table over the resource one, 'I' and 'i'
    // the input definition over the response one. As in mcp_validate_attrs(), a count of 0 takes
    // the whole table.
    const rsrc_class_ctrl* c = cls(class_index);
    const bool of_class = kind == 'I' || kind == 'R';
    const bool input = kind == 'I' || kind == 'i';
    const CdbAction* table = of_class ? c->class_actions : c->rsrc_actions;
    uint32_t n = 0;
    if (count != 0) {
        // Unlike attributes, actions are not tested for duplicates: an action named twice gives
        // its id twice.
        for (uint32_t i = 0; i < count; ++i) {
            const char* name = v.name(names_at, i);
            if (name == nullptr || *name == '\0')
                return fail(error, kErrNullAction, mcp_make_ced(locale, 108, "i", i));
            const CdbAction* a = cdbi_get_action_p(class_index, name, of_class ? 'c' : 'r');
            if (a == nullptr)
                return fail(error, kErrUnknownAction, mcp_make_ced(locale, 109, "is", i, name));
            // A named action without the required definition is an error, while the branch for the
            // whole table skips it.
            if (sd_required && input && a->in_sd == nullptr)
                return fail(error, kErrNoSdInput, mcp_make_ced(locale, 110, "is", i, name));
            if (sd_required && !input && a->out_sd == nullptr)
                return fail(error, kErrNoSdResponse, mcp_make_ced(locale, 111, "is", i, name));
            ids[n++] = a->action_id;
        }
    } else {
        for (uint32_t i = 0; i < action_count(c, kind); ++i) {
            if (sd_required && (input ? table[i].in_sd : table[i].out_sd) == nullptr) continue;
            ids[n++] = table[i].action_id;
        }
    }
    *count_out = n;
    return 0;
}

namespace {

// One value entry: the name's offset at 0, the data type at 8 and the 8-byte value slot at 16. In
// a list from 48, entry 2 starts at 48 + 2 * 24 = 96.
constexpr uint32_t kEntrySize = 24;

// Relies on the pointer types being numbered in one run from QV_CHAR_PTR to QV_SD_PTR_ARRAY.
bool value_is_pointer(uint32_t t) { return t >= QV_CHAR_PTR && t <= QV_SD_PTR_ARRAY; }

// The command's value area: false when it does not lie inside the command.
bool value_area(const CmdView& v, const uint8_t** base, uint32_t* size) {
    // The area's offset is at 20 and its length at 24. A command without an area succeeds with a
    // null base, so callers that need data test the base themselves.
    uint32_t off, len;
    if (!v.word(20, &off) || !v.word(24, &len)) return false;
    if (off == kCmdNone) {
        *base = nullptr;
        *size = 0;
        return true;
    }
    // The sum is made in 64 bits: an offset of 0xFFFFFFF0 with a length of 0x20 would wrap to 0x10
    // in 32 bits and pass.
    if (uint64_t{off} + len > v.length()) return false;
    *base = v.bytes() + off;
    *size = len;
    return true;
}

// A value of the command's value area in client form, packed in one block.
// The area starts where the command's fixed part ends, which need not be a
// multiple of 8 (the client library's class action and online with an even
// number of node names): the converter reads it in place only aligned, so
// such an area is read from an aligned copy.
int packed_value(uint32_t type, qv_value_t* out, const qv_pmsg_value_t* slot, const uint8_t* base,
                 uint32_t size) {
    std::vector<uint64_t> copy;
    // The vector's 8-byte words give the alignment; a 20-byte area takes (20 + 7) / 8 = 3 of them.
    // The copy ends with this function, so the packed value must stand on its own.
    if ((reinterpret_cast<uintptr_t>(base) & 7) != 0) {
        // At least one word, so that an empty area has a place too.
        copy.resize(std::max<uint64_t>(1, (uint64_t{size} + 7) / 8));
        std::memcpy(copy.data(), base, size);
        base = reinterpret_cast<const uint8_t*>(copy.data());
    }
    return qv_pmsg_build_conv_packed_client_value_1(nullptr, 0, static_cast<qv_data_type_t>(type),
                                                    out, slot, base, size);
}

// The entry's value in client form, packed in one block (free() its
// pointer); the entry was checked by value_entries_fit.
qv_value_t entry_value(const CmdView& v, uint64_t entry) {
    // Must follow a successful value_entries_fit() on the same entry, which has already made this
    // conversion once; a failure here is therefore treated as a broken rule and asserted.
    const uint8_t* base;
    uint32_t size;
    qv_value_t out{};
    const uint32_t type = qv::get_le32(v.bytes() + entry + 8);
    qv_pmsg_value_t slot;
    std::memcpy(&slot, v.bytes() + entry + 16, sizeof slot);
    const int rc = value_area(v, &base, &size) ? packed_value(type, &out, &slot, base, size) : -1;
    MCD_ASSERT(rc == 0, static_cast<uint32_t>(rc), type, "value entry checked before");
    return out;
}

// A value that is no pointer lies in the union itself and has nothing to free. The pointer members
// share their storage, so ptr_char serves for each of these types.
void free_entry_value(uint32_t type, qv_value_t* v) {
    if (value_is_pointer(type)) monitord_free(v->ptr_char);
}

}  // namespace

bool sd_value_fits(const CmdView& v, uint64_t at) {
    // Checks the structured-data argument whose slot is at `at` by converting it once and dropping
    // the result.
    const uint8_t* base;
    uint32_t size;
    if (at + 8 > v.length() || !value_area(v, &base, &size)) return false;
    qv_pmsg_value_t slot;
    std::memcpy(&slot, v.bytes() + at, sizeof slot);
    // A null offset means that no argument was given, which is allowed even when the command has
    // no value area.
    if (slot.val_anchor.offset == QV_PMSG_NULL_OFFSET) return true;
    if (base == nullptr) return false;
    qv_value_t out{};
    if (packed_value(QV_SD_PTR, &out, &slot, base, size) != 0) return false;
    monitord_free(out.ptr_sd);
    return true;
}

bool value_entries_fit(const CmdView& v, uint32_t count, uint64_t entries_at) {
    // Proves in one test that the fixed part of each entry can be read, which the loop and
    // mcp_validate_attrs_vals() rely on. The product is made in 64 bits, so a large count cannot
    // wrap.
    if (entries_at + uint64_t{kEntrySize} * count > v.length()) return false;
    const uint8_t* base;
    uint32_t size;
    if (!value_area(v, &base, &size)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = entries_at + uint64_t{kEntrySize} * i;
        const char* name;
        if (!v.text(qv::get_le32(v.bytes() + e), &name)) return false;
        const uint32_t type = qv::get_le32(v.bytes() + e + 8);
        // Other types are refused by the attribute check: none has them.
        if (!value_is_pointer(type)) continue;
        // A pointer value needs the area; a command that states none cannot hold it.
        if (base == nullptr) return false;
        qv_pmsg_value_t slot;
        std::memcpy(&slot, v.bytes() + e + 16, sizeof slot);
        qv_value_t out{};
        // The conversion is the check; its result is freed at once and made again by entry_value()
        // when it is needed.
        if (packed_value(type, &out, &slot, base, size) != 0) return false;
        free_entry_value(type, &out);
    }
    return true;
}

uint32_t mcp_validate_attrs_vals(const lccb* s, const CmdView& v, char kind, uint16_t class_index,
                                 uint32_t count, uint64_t entries_at, uint32_t* count_out,
                                 uint32_t* ids, uint32_t* nid_size, uint8_t** nid_buf,
                                 ced** error) {
    // The entries must have passed value_entries_fit(). Names, types and duplicates are checked
    // for every entry before node names are turned into ids. On success with a NodeNameList entry
    // the caller owns *nid_buf; on an error it stays null.
    const rsrc_class_ctrl* c = cls(class_index);
    *nid_size = 0;
    *nid_buf = nullptr;
    *count_out = 0;
    int64_t nnl_entry = -1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = entries_at + uint64_t{kEntrySize} * i;
        // The entry's first word is the name's offset, so the entry is read as a name list of one.
        const char* name = v.name(e, 0);
        const uint32_t type = qv::get_le32(v.bytes() + e + 8);
        AttrFacts f;
        if (name == nullptr || *name == '\0')
            return fail(error, kErrNullAttr, mcp_make_ced(s->msg_locale, 85, "i", i));
        if (!lookup(class_index, kind, name, &f))
            return fail(error, kErrUnknownAttr, mcp_make_ced(s->msg_locale, 86, "is", i, name));
        // The type sent must be exactly the defined one; nothing is converted.
        if (type != f.type)
            return fail(error, 0x3002E, mcp_make_ced(s->msg_locale, 95, "si", name, i));
        uint32_t id = f.id;
        // The id is exchanged before the duplicate test, so NodeNameList and NodeIDs in one
        // command are duplicates here, which mcp_validate_attrs() allows.
        if (id == kNodeNameListId) {
            id = static_cast<uint32_t>(c->nodeids_id);
            nnl_entry = i;
        }
        // ids[] is filled by position, so ids[i] belongs to entry i; locator_node() depends on
        // that to get from an id to its value.
        for (uint32_t j = 0; j < i; ++j)
            if (ids[j] == id)
                return fail(error, kErrDupAttr, mcp_make_ced(s->msg_locale, 80, "is", i, name));
        ids[i] = id;
    }
    *count_out = count;
    // The duplicate test leaves at most one NodeNameList entry, so one index is enough.
    if (nnl_entry < 0) return 0;
    // The node names as node ids, for the manager.
    const uint64_t e = entries_at + uint64_t{kEntrySize} * static_cast<uint64_t>(nnl_entry);
    qv_value_t names = entry_value(v, e);
    const uint32_t n = names.ptr_array != nullptr ? names.ptr_array->element_count : 0;
    // The count takes the first 4 bytes, the next 4 stay zero, and the 8-byte node ids start at 8:
    // three names need 32 bytes.
    const uint32_t size = 8 + 8 * n;
    auto* buf = static_cast<uint8_t*>(monitord_malloc_clear(size));
    qv::put_le32(buf, n);
    for (uint32_t i = 0; i < n; ++i) {
        const char* name = names.ptr_array->elements[i].ptr_char;
        uint64_t id = 0;
        bool known = false;
        if (s->domain != nullptr && name != nullptr) {
            NodeNameBlock nk{const_cast<char*>(name), 0};
            void* k = &nk;
            // The tree is searched with a block that holds the name; on a match k points to the
            // stored block, whose w holds the node's record as an integer. A w of 0 counts as an
            // unknown node.
            if (rst_find(&s->domain->names, &k) == 1 && static_cast<NodeNameBlock*>(k)->w != 0) {
                id = reinterpret_cast<const DcfgNode*>(static_cast<NodeNameBlock*>(k)->w)->node_id;
                known = true;
            }
        } else if (cmp_local_node_name(name) == 0) {
            id = node_ID;
            known = true;
        }
        if (!known) {
            *error = mcp_make_ced(s->msg_locale, 144, "s", name != nullptr ? name : "");
            // The first unknown name refuses the whole list, so the half-filled buffer goes along
            // with the converted names.
            monitord_free(buf);
            monitord_free(names.ptr_array);
            return 0x30045;
        }
        qv::put_le64(buf + 8 + 8 * i, id);
    }
    // The ids have been copied, so the converted names are no longer needed.
    monitord_free(names.ptr_array);
    *nid_size = size;
    *nid_buf = buf;
    return 0;
}

uint32_t mcp_get_routing_type(const lccb* s, uint16_t class_index, uint32_t* flags, ced** error) {
    // Property 0x2000 wins and gives flag 0x2000. With 0x8000 instead, the SR scope gives 0x4000
    // and other scopes 0x2000, except that the DM scope also needs a locator other than 0xFFFF. If
    // no flag was set, the class cannot be used in this scope and 0x30049 is returned.
    const rsrc_class_ctrl* c = cls(class_index);
    const uint16_t props = static_cast<uint16_t>(c->head.props);
    const uint32_t scope = s->flags & kLccbScopes;
    *flags = 0;
    if (props & 0x2000) {
        *flags = 0x2000;
    } else if (props & 0x8000) {
        if (scope == kLccbScopeSR) {
            *flags = 0x4000;
        } else if (scope != kLccbScopeDM || c->head.locator != 0xFFFF) {
            *flags = 0x2000;
        }
    }
    if (*flags != 0) return 0;
    // The error block is optional: a caller that wants the number alone passes null.
    if (error != nullptr) *error = mcp_make_ced(s->msg_locale, 151, "s", c->name);
    return 0x30049;
}

uint32_t check_for_nodes_in_cluster(const lccb* s, uint16_t class_index, ced** error) {
    // Applies to sessions with the DM scope flag; in other scopes any class passes.
    if (!(s->flags & kLccbScopeDM) || cls(class_index)->dm_nlm != nullptr) return 0;
    *error = mcp_make_ced(s->msg_locale, 145, "");
    return 0x30046;
}

// ---- commands on one resource or a class ---------------------------------------------

namespace {

// The resource handle at 32 names the class, unless an earlier command of
// an ordered group did; then its routing style.
uint32_t handle_target(lccb* s, const uint8_t* cmd, ValidationContext* vc, ced** error) {
    // A class index that is already set means an earlier command of the group was checked, and its
    // class and flags are kept.
    if (vc->class_index != kNoClass) return 0;
    const CmdView v(cmd);
    if (32ull + sizeof(qv_resource_handle_t) > v.length())
        return protocol(error, cmd, "resource handle outside");
    qv_resource_handle_t h;
    // Copied out because the command's bytes need not be aligned for the structure.
    std::memcpy(&h, cmd + 32, sizeof h);
    uint16_t class_id;
    if (uint32_t rc = check_resource_handle(&h, &class_id, error, s->msg_locale, nullptr))
        return rc;
    uint32_t flags;
    if (uint32_t rc = mcp_get_routing_type(s, class_id, &flags, error)) return rc;
    // Written after both checks, so a refused handle leaves the context empty and the next command
    // is checked in full.
    vc->class_index = class_id;
    vc->flags = flags;
    return 0;
}

// The class must have this property, else 0x3001E (message 79).
uint32_t class_supports(const lccb* s, uint16_t class_index, uint16_t property, ced** error) {
    const rsrc_class_ctrl* c = cls(class_index);
    // The callers ask for 0x0008 to define or undefine and for 0x0004 for online, offline and
    // reset.
    if (static_cast<uint16_t>(c->head.props) & property) return 0;
    *error = mcp_make_ced(s->msg_locale, 79, "s", c->name);
    return 0x3001E;
}

uint32_t no_record(void** result, uint32_t rc, ced* error) {
    *result = rc != 0 ? error : nullptr;
    return rc;
}

// The record when its checks passed (rc 0); else it goes (`free_record`)
// and the error is the result.
uint32_t record_or_error(void** result, void* record, void (*free_record)(void*), uint32_t rc,
                         ced* error) {
    if (rc != 0) {
        free_record(record);
        return no_record(result, rc, error);
    }
    *result = record;
    return 0;
}

// The class named at 32, its routing style and, in a management domain,
// its nodes there.
uint32_t named_target(lccb* s, const CmdView& v, ValidationContext* vc, ced** error) {
    uint16_t index = kNoClass;
    uint32_t flags = 0;
    // Each check runs only while rc is 0, so the error block comes from the first failure. The
    // context is written when all three have passed.
    uint32_t rc = named_class(s, v, 32, true, &index, error);
    if (rc == 0) rc = mcp_get_routing_type(s, index, &flags, error);
    if (rc == 0) rc = check_for_nodes_in_cluster(s, index, error);
    if (rc == 0) *vc = {index, flags};
    return rc;
}

// The target of a group's first command (a later one of an ordered group
// works on the first one's class unchecked): its class, the manager's
// selection and the nodes, which the cluster must know.
uint32_t first_target(lccb* s, const uint8_t* cmd, ValidationContext* vc, char** rm_select,
                      NodeRangeList** nodes, ced** error) {
    if (vc->class_index != kNoClass) return 0;
    uint32_t rc = mcp_val_cmd_target(s, cmd, vc, rm_select, nullptr, nodes, error);
    if (rc == 0) rc = check_for_nodes_in_cluster(s, vc->class_index, error);
    return rc;
}

// What a validated record with a target owns besides itself.
template <class D>
void free_target(D* d) {
    // The list and the selection string came from the target check and passed to the record in
    // take_target().
    if (d->node_list != nullptr) nl_free_list(d->node_list);
    monitord_free(d->rm_select);
}

// A validated record that owns its target and nothing else.
template <class D>
void free_targeted(void* data) {
    if (data == nullptr) return;
    auto* d = static_cast<D*>(data);
    free_target(d);
    monitord_free(d);
}

// The target a validated record takes over.
template <class D>
void take_target(D* d, uint16_t class_index, NodeRangeList* nodes, char* rm_select) {
    // From here the record owns the list and the string. Until this call they belong to the
    // validator, which has to free them itself when it fails.
    d->class_index = class_index;
    d->node_list = nodes;
    d->rm_select = rm_select;
}

}  // namespace

// Makes no record: success leaves *result null. The argument at 56 is checked before the handle,
// so a malformed command is a protocol error even when its class is unknown.
uint32_t mcpval_undefine_rsrc(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    if (!sd_value_fits(CmdView(cmd), 56))
        return no_record(result, protocol(&e, cmd, "argument outside"), e);
    uint32_t rc = handle_target(s, cmd, vc, &e);
    if (rc == 0) rc = class_supports(s, vc->class_index, 0x0008, &e);
    if (rc == 0) rc = check_for_nodes_in_cluster(s, vc->class_index, &e);
    return no_record(result, rc, e);
}

// Offline and reset: a class with a control interface.
uint32_t mcpval_offline(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    if (!sd_value_fits(CmdView(cmd), 56))
        return no_record(result, protocol(&e, cmd, "argument outside"), e);
    // Unlike undefine, this does not ask for the class's nodes in the domain.
    uint32_t rc = handle_target(s, cmd, vc, &e);
    if (rc == 0) rc = class_supports(s, vc->class_index, 0x0004, &e);
    return no_record(result, rc, e);
}

uint32_t mcpval_reset(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    return mcpval_offline(s, cmd, result, vc);
}

uint32_t mcpval_refresh_cfg(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    // The record holds the class index alone; the routing flags go back through the context.
    if (uint32_t rc = named_target(s, CmdView(cmd), vc, &e)) return no_record(result, rc, e);
    auto* d = static_cast<QdefClassData*>(monitord_malloc_clear(sizeof(QdefClassData)));
    d->class_index = vc->class_index;
    *result = d;
    return 0;
}

namespace {

// The node a subdivided class's locator value names: 0 with `*node`, or
// an error (0x3002D no locator given, 0x30041, 0x30048).
uint32_t locator_node(const lccb* s, const CmdView& v, const rsrc_class_ctrl* c, uint32_t count,
                      uint64_t entries_at, const DefineData* d, uint16_t* node, ced** error) {
    // When the locator is NodeIDs, ids[] holds that id for a NodeNameList entry too, and the error
    // texts use the name NodeNameList.
    const uint32_t locator = c->head.locator;
    const bool nodeids = c->nodeids_id >= 0 && locator == static_cast<uint32_t>(c->nodeids_id);
    const AttrTable t = table_of(c, 'p');
    const CdbPattr* def = nullptr;
    for (uint32_t i = 0; i < t.count; ++i)
        if (t.p[i].attr_id == locator) def = &t.p[i];
    const char* lname = nodeids ? "NodeNameList" : def != nullptr ? def->name : "";
    int64_t at = -1;
    // The index found in ids[] is also the index of the value entry, from which the value is read
    // below.
    for (uint32_t i = 0; i < count; ++i)
        if (d->ids[i] == locator) at = i;
    if (at < 0 || def == nullptr) {
        *error = mcp_make_ced(s->msg_locale, 94, "ss", lname, c->name);
        return 0x3002D;
    }
    const uint64_t e = entries_at + uint64_t{kEntrySize} * static_cast<uint64_t>(at);
    // A type below the arrays is a single value in the slot itself; its low 16 bits are the node
    // number.
    if (def->data_type < QV_INT32_ARRAY) {
        *node = qv::get_le16(v.bytes() + e + 16);
        return 0;
    }
    uint32_t n;
    uint64_t first;
    qv_value_t value{};
    // Names were already turned into ids by mcp_validate_attrs_vals(). Without that buffer the
    // array is converted from the command, and its first element is read before the block is
    // freed.
    if (nodeids && d->nid_buf != nullptr) {
        n = qv::get_le32(d->nid_buf);
        first = n != 0 ? qv::get_le64(d->nid_buf + 8) : 0;
    } else {
        value = entry_value(v, e);
        n = value.ptr_array != nullptr ? value.ptr_array->element_count : 0;
        first = n != 0 ? value.ptr_array->elements[0].val_uint64 : 0;
        monitord_free(value.ptr_array);
    }
    // A resource has one place, so an empty array is refused like one with two nodes.
    if (n != 1) {
        *error = mcp_make_ced(s->msg_locale, 138, "s", lname);
        return 0x30041;
    }
    // For a locator other than NodeIDs the element is the node number itself, cut to 16 bits.
    if (!nodeids) {
        *node = static_cast<uint16_t>(first);
        return 0;
    }
    // 0xFFFF stands for an unknown node. The domain lookup takes the 64-bit id as low and high
    // word: 0x1122334455667788 goes in as 0x55667788 and 0x11223344. Without a domain the local
    // node is the one known, as number 1.
    uint16_t number = 0xFFFF;
    if (s->domain != nullptr) {
        number = get_node_num_from_ID(s->domain, static_cast<uint32_t>(first),
                                      static_cast<uint32_t>(first >> 32));
    } else if (first == node_ID) {
        number = 1;
    }
    if (number == 0xFFFF) {
        *error = mcp_make_ced(s->msg_locale, 150, "s", lname);
        return 0x30048;
    }
    *node = number;
    return 0;
}

}  // namespace

// Define: the class named at 40 allowing define, its values from 48, and
// for a subdivided class the node its locator names.
uint32_t mcpval_define_rsrc(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    const CmdView v(cmd);
    uint32_t n;
    // Must come first: the later steps read the entries without bounds checks of their own.
    if (!v.word(44, &n) || !value_entries_fit(v, n, 48) || !sd_value_fits(v, 32))
        return no_record(result, protocol(&e, cmd, "value entries outside"), e);
    uint16_t index = kNoClass;
    uint32_t flags = 0;
    uint32_t rc = named_class(s, v, 40, true, &index, &e);
    if (rc == 0) rc = mcp_get_routing_type(s, index, &flags, &e);
    if (rc == 0) rc = check_for_nodes_in_cluster(s, index, &e);
    if (rc == 0) rc = class_supports(s, index, 0x0008, &e);
    if (rc != 0) return no_record(result, rc, e);
    *vc = {index, flags};
    // A define without values is accepted here and gets a record with count 0; for a subdivided
    // class locator_node() then reports that no locator was given.
    auto* d = static_cast<DefineData*>(
        monitord_malloc_clear(sizeof(DefineData) + sizeof(uint32_t) * (n == 0 ? 0 : n - 1)));
    d->class_index = index;
    if (n != 0) {
        rc = mcp_validate_attrs_vals(s, v, 'p', index, n, 48, &d->count, d->ids, &d->nid_size,
                                     &d->nid_buf, &e);
        MCD_ASSERT(rc != 0 || d->count == n, d->count, n, "defined attribute count");
    }
    const rsrc_class_ctrl* c = cls(index);
    // The locator is looked for after the attributes have passed, since it needs ids[] and nid_buf
    // filled.
    if (rc == 0 && (static_cast<uint16_t>(c->head.props) & 0x2000)) {
        rc = locator_node(s, v, c, d->count, 48, d, &d->target_node, &e);
        // Locally the resource may go without a locator: no target node.
        if (rc == 0x3002D && (s->flags & kLccbScopeLocal)) {
            // The error is dropped, so its block is freed here. target_node keeps the 0 of the
            // cleared record, because locator_node() writes it on success alone.
            mcp_free_ced(e);
            e = nullptr;
            rc = 0;
        }
    }
    return record_or_error(result, d, mcpfvd_define_rsrc, rc, e);
}

void mcpfvd_define_rsrc(void* data) {
    if (data == nullptr) return;
    auto* d = static_cast<DefineData*>(data);
    monitord_free(d->nid_buf);
    monitord_free(d);
}

// Set: by selection, handle or of the class (a later command of an ordered
// group on the first one's class); values from 56.
uint32_t mcpval_set_attrs(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    const CmdView v(cmd);
    uint32_t n;
    if (!v.word(52, &n) || !value_entries_fit(v, n, 56))
        return no_record(result, protocol(&e, cmd, "value entries outside"), e);
    const bool of_class = qv::get_le32(cmd + 4) == 0x04000020;
    NodeRangeList* nodes = nullptr;
    char* rm_select = nullptr;
    // Used for each failure after the layout check: until take_target() the list and the selection
    // belong to this function.
    auto failed = [&](uint32_t rc) {
        if (nodes != nullptr) nl_free_list(nodes);
        monitord_free(rm_select);
        return no_record(result, rc, e);
    };
    if (uint32_t rc = first_target(s, cmd, vc, &rm_select, &nodes, &e)) return failed(rc);
    const rsrc_class_ctrl* c = cls(vc->class_index);
    const char kind = of_class ? 'P' : 'p';
    // Tested before the count of values, so a class without such attributes gives this error even
    // when no values were sent.
    if (table_of(c, kind).count == 0) {
        const uint32_t number = of_class ? kErrNoClassPattr : kErrNoRsrcPattr;
        e = mcp_make_ced(s->msg_locale, msg_of(number), "s", c->name);
        return failed(number);
    }
    // Setting nothing is an error. This also makes n at least 1, which the n - 1 in the record's
    // size needs.
    if (n == 0) {
        e = mcp_make_ced(s->msg_locale, 101, "s", c->name);
        return failed(0x30034);
    }
    // Refuses class attributes when 0x2000 is set alone among the top three property bits: 0x2008
    // is refused, while 0xA008 passes.
    if (of_class && (static_cast<uint16_t>(c->head.props) & 0xE000) == 0x2000) {
        e = mcp_make_ced(s->msg_locale, 102, "s", c->name);
        return failed(0x30035);
    }
    auto* d =
        static_cast<SetData*>(monitord_malloc_clear(sizeof(SetData) + sizeof(uint32_t) * (n - 1)));
    if (uint32_t rc = mcp_validate_attrs_vals(s, v, kind, vc->class_index, n, 56, &d->count, d->ids,
                                              &d->nid_size, &d->nid_buf, &e)) {
        // A plain free is enough: nid_buf is null after a failed check, and the target has not
        // been handed over yet.
        monitord_free(d);
        return failed(rc);
    }
    MCD_ASSERT(d->count == n, d->count, n, "set attribute count");
    take_target(d, vc->class_index, nodes, rm_select);
    d->kind = static_cast<uint8_t>(kind);
    *result = d;
    return 0;
}

void mcpfvd_set_attrs(void* data) {
    if (data == nullptr) return;
    auto* d = static_cast<SetData*>(data);
    // Frees what take_target() handed over; the node id buffer from the value check follows
    // separately.
    free_target(d);
    monitord_free(d->nid_buf);
    monitord_free(d);
}

uint32_t mcpval_online_0(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    uint32_t node_number;
    // The node number is read to check that the field exists; its value is not used below.
    if (!CmdView(cmd).word(52, &node_number) || !sd_value_fits(CmdView(cmd), 56))
        return no_record(result, protocol(&e, cmd, "node number outside"), e);
    uint32_t rc = handle_target(s, cmd, vc, &e);
    if (rc == 0) rc = class_supports(s, vc->class_index, 0x0004, &e);
    if (rc != 0) return no_record(result, rc, e);
    // Without a domain record the node cannot be named: all bits set.
    auto* d = static_cast<OnlineData*>(monitord_malloc_clear(sizeof(OnlineData)));
    d->count = 1;
    d->ids[0] = ~0ull;
    *result = d;
    return 0;
}

uint32_t mcpval_online(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    const CmdView v(cmd);
    uint32_t n;
    if (!v.name_list(64, 68, &n) || !sd_value_fits(v, 56))
        return no_record(result, protocol(&e, cmd, "node names outside"), e);
    uint32_t rc = handle_target(s, cmd, vc, &e);
    if (rc == 0) rc = class_supports(s, vc->class_index, 0x0004, &e);
    // With no node names the command is valid and has no record, so the n - 1 below sees at least
    // 1.
    if (rc != 0 || n == 0) return no_record(result, rc, e);
    auto* d = static_cast<OnlineData*>(
        monitord_malloc_clear(sizeof(OnlineData) + sizeof(uint64_t) * (n - 1)));
    d->count = n;
    for (uint32_t i = 0; i < n; ++i) {
        // Outside a domain only the local node has a name.
        const char* name = v.name(68, i);
        // One name that is not the local node refuses the whole command, and the record goes with
        // it.
        if (cmp_local_node_name(name) != 0) {
            monitord_free(d);
            return no_record(result, 0x30045,
                             mcp_make_ced(s->msg_locale, 144, "s", name != nullptr ? name : ""));
        }
        d->ids[i] = node_ID;
    }
    *result = d;
    return 0;
}

void mcpfvd_online(void* data) { monitord_free(data); }

namespace {

// The class named at 32 (a class command) or the handle's class, its
// routing style and, in a management domain, its nodes there.
uint32_t action_target(lccb* s, const uint8_t* cmd, ValidationContext* vc, ced** error) {
    // Later commands of an ordered group return here and keep the first one's class, even if they
    // name another.
    if (vc->class_index != kNoClass) return 0;
    uint32_t rc = 0;
    // This bit marks a command on a class, as in 0x04000020; without it the target is a resource
    // handle.
    if (qv::get_le32(cmd + 4) & 0x04000000u) {
        uint16_t index = kNoClass;
        uint32_t flags = 0;
        rc = named_class(s, CmdView(cmd), 32, true, &index, error);
        if (rc == 0) rc = mcp_get_routing_type(s, index, &flags, error);
        if (rc == 0) *vc = {index, flags};
    } else {
        rc = handle_target(s, cmd, vc, error);
    }
    if (rc == 0) rc = check_for_nodes_in_cluster(s, vc->class_index, error);
    return rc;
}

// Shared by both forms of the action command; `with_nodes` adds the node name list at 64. For a
// resource action, or a later command of a group, that list is checked for its layout but not
// used.
uint32_t invoke(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc,
                bool with_nodes) {
    ced* e = nullptr;
    const CmdView v(cmd);
    const char* action;
    uint32_t nodes = 0;
    if (!v.text_at(52, &action) || !sd_value_fits(v, 56) ||
        (with_nodes && !v.name_list(64, 68, &nodes)))
        return no_record(result, protocol(&e, cmd, "action fields outside"), e);
    const bool of_class = (qv::get_le32(cmd + 4) & 0x04000000u) != 0;
    // Has to be noted before action_target(), which fills in the class index and would make every
    // command look like a later one.
    const bool first = vc->class_index == kNoClass;
    if (uint32_t rc = action_target(s, cmd, vc, &e)) return no_record(result, rc, e);
    NodeRangeList* targets = nullptr;
    if (first && of_class && nodes != 0) {
        const rsrc_class_ctrl* c = cls(vc->class_index);
        // Only a class with property 0x2000 can be sent to chosen nodes; for others a node list is
        // an error, not ignored.
        if (!(static_cast<uint16_t>(c->head.props) & 0x2000))
            return no_record(result, 0x30047, mcp_make_ced(s->msg_locale, 147, ""));
        const char* name = v.name(68, 0);
        const char* bad = nullptr;
        const bool in_domain = s->domain != nullptr && s->domain->number_slots != 0;
        // In a domain every name is one of its nodes or node groups, and the
        // action goes to the nodes they name only (each node's answers come
        // back as those of any subdivided class command); the local host's
        // own name is no node name there.  Outside a domain the local node
        // is the one that can be named.
        if (in_domain)
            targets = mcp_make_node_list_from_node_names(s->domain, nullptr, &v, nodes, 68, &bad);
        const bool named =
            in_domain ? targets != nullptr : nodes == 1 && cmp_local_node_name(name) == 0;
        if (!named) {
            // Picks the name to report. Outside a domain, with the local node first and a second
            // name after it, the second is at fault; otherwise it is the first name, unless the
            // list builder pointed out another.
            if (bad == nullptr)
                bad = !in_domain && nodes > 1 && cmp_local_node_name(name) == 0 ? v.name(68, 1)
                                                                                : name;
            return no_record(result, 0x30045,
                             mcp_make_ced(s->msg_locale, 146, "s", bad != nullptr ? bad : ""));
        }
    }
    auto* d = static_cast<InvokeData*>(monitord_malloc_clear(sizeof(InvokeData)));
    // The record takes the node list before the action is checked, so mcpfvd_invoke_action() can
    // clean up both if that check fails.
    d->node_list = targets;
    uint32_t count = 0;
    // The action's name offset at 52 is read as a name list of one, so the single action_id field
    // is room enough.
    if (uint32_t rc = mcp_validate_actions(s->msg_locale, v, of_class ? 'I' : 'i', vc->class_index,
                                           1, 52, &count, &d->action_id, &e, 0)) {
        mcpfvd_invoke_action(d);
        return no_record(result, rc, e);
    }
    MCD_ASSERT(count == 1, count, 1, "invoked action count");
    d->class_index = vc->class_index;
    *result = d;
    return 0;
}

}  // namespace

uint32_t mcpval_invoke_action_0(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    return invoke(s, cmd, result, vc, false);
}

uint32_t mcpval_invoke_action(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    return invoke(s, cmd, result, vc, true);
}

void mcpfvd_invoke_action(void* data) {
    if (data == nullptr) return;
    auto* d = static_cast<InvokeData*>(data);
    if (d->node_list != nullptr) nl_free_list(d->node_list);
    monitord_free(d);
}

// Attribute queries: by selection, by handle or of the class; a later
// command of an ordered group works on the first one's class unchecked.
uint32_t mcpval_query_attrs(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    const CmdView v(cmd);
    uint32_t n;
    if (!v.name_list(56, 60, &n)) return no_record(result, protocol(&e, cmd, "names outside"), e);
    const uint32_t code = qv::get_le32(cmd + 4);
    NodeRangeList* nodes = nullptr;
    char* rm_select = nullptr;
    // Until take_target() the list and the selection are freed through this function on each
    // failure.
    auto failed = [&](uint32_t rc) {
        if (nodes != nullptr) nl_free_list(nodes);
        monitord_free(rm_select);
        return no_record(result, rc, e);
    };
    if (uint32_t rc = first_target(s, cmd, vc, &rm_select, &nodes, &e)) return failed(rc);
    struct By {
        uint32_t code;
        char check, record;
        uint32_t table, failure;
    };
    // `check` is the kind the names are validated as, and `record` the kind stored. Dynamic
    // queries validate as 'q' or 'Q', which excludes quantum attributes, but are recorded as plain
    // 'd' or 'D'.
    static const By kinds[] = {{0x8800000A, 'p', 'p', kPattrRsrc, kErrNoRsrcPattr},
                               {0x8000000C, 'p', 'p', kPattrRsrc, kErrNoRsrcPattr},
                               {0x0800000B, 'q', 'd', kDattrRsrc, kErrNoRsrcDattr},
                               {0x0000000D, 'q', 'd', kDattrRsrc, kErrNoRsrcDattr},
                               {0x0400000E, 'P', 'P', kPattrClass, kErrNoClassPattr},
                               {0x0400000F, 'Q', 'D', kDattrClass, kErrNoClassDattr}};
    const By* k = nullptr;
    for (const By& b : kinds)
        if (b.code == code) k = &b;
    MCD_ASSERT(k != nullptr, code, 0, "attribute query code");
    const rsrc_class_ctrl* c = cls(vc->class_index);
    const uint32_t class_count = c->head.counts[k->table];
    // Catches the empty table, so room is at least 1 and room - 1 cannot wrap.
    if (n == 0 && class_count == 0) {
        e = mcp_make_ced(s->msg_locale, msg_of(k->failure), "s", c->name);
        return failed(k->failure);
    }
    // No extra place for NodeNameList is needed, as mcp_validate_attrs() appends it for code 0x11,
    // which is not in the table above.
    const uint32_t room = n != 0 ? n : class_count;
    auto* d = static_cast<QueryData*>(
        monitord_malloc_clear(sizeof(QueryData) + sizeof(uint32_t) * (room - 1)));
    if (uint32_t rc = mcp_validate_attrs(s, v, k->check, vc->class_index, n, 60, &d->nnl, &d->count,
                                         d->ids, &e, 0)) {
        monitord_free(d);
        return failed(rc);
    }
    take_target(d, vc->class_index, nodes, rm_select);
    d->kind = static_cast<uint8_t>(k->record);
    // The size of the class's whole table, quantum attributes included, so it can be larger than
    // count.
    d->class_count = class_count;
    *result = d;
    return 0;
}

void mcpfvd_query_attrs(void* data) { free_targeted<QueryData>(data); }

// Enumerate: the class named at 32 with resources, the selection at 36.
uint32_t mcpval_enumerate(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    const CmdView v(cmd);
    const char* selection;
    if (!v.text_at(36, &selection))
        return no_record(result, protocol(&e, cmd, "selection outside"), e);
    // Uses a context of its own: the class is looked up whatever an earlier command left in *vc,
    // and *vc changes only on success.
    ValidationContext here{kNoClass, 0};
    if (uint32_t rc = named_target(s, v, &here, &e)) return no_record(result, rc, e);
    const uint16_t index = here.class_index;
    const rsrc_class_ctrl* c = cls(index);
    // The class must have property 0x0002 to be enumerated.
    if (!(static_cast<uint16_t>(c->head.props) & 0x0002))
        return no_record(result, 0x3002F, mcp_make_ced(s->msg_locale, 96, "s", c->name));
    char* rm_select = nullptr;
    NodeRangeList* nodes = nullptr;
    if (uint32_t rc2 = mcp_validate_select(s, selection, &here, &rm_select, &nodes, &e))
        return no_record(result, rc2, e);
    auto* d = static_cast<EnumData*>(monitord_malloc_clear(sizeof(EnumData)));
    take_target(d, index, nodes, rm_select);
    *vc = here;
    *result = d;
    return 0;
}

void mcpfvd_enumerate(void* data) { free_targeted<EnumData>(data); }

// Event registration: the target, the expressions (before the attribute
// names), and a check-only request refused once everything else passed.
uint32_t mcpval_register(lccb* s, const uint8_t* cmd, void** result, ValidationContext* vc) {
    ced* e = nullptr;
    const CmdView v(cmd);
    uint32_t options, expr_off, rearm_off, n;
    const char* text;
    // `text` is reused for both expressions, since what matters here is that they lie inside the
    // command; mcp_validate_exprs() gets the offsets again.
    if (!v.word(52, &options) || !v.word(56, &expr_off) || !v.word(60, &rearm_off) ||
        !v.text(expr_off, &text) || !v.text(rearm_off, &text) || !v.name_list(64, 68, &n))
        return no_record(result, protocol(&e, cmd, "registration fields outside"), e);
    const bool of_class = qv::get_le32(cmd + 4) == 0x44000005;
    char* rm_select = nullptr;
    const char* client_select = nullptr;
    NodeRangeList* nodes = nullptr;
    if (uint32_t rc = mcp_val_cmd_target(s, cmd, vc, &rm_select, &client_select, &nodes, &e))
        return no_record(result, rc, e);
    // The record exists from here on and takes over the target at once, so each later failure can
    // leave through record_or_error() and mcpfvd_register().
    auto* d = static_cast<RegisterData*>(
        monitord_malloc_clear(sizeof(RegisterData) + sizeof(uint32_t) * (n == 0 ? 0 : n - 1)));
    take_target(d, vc->class_index, nodes, rm_select);
    // The record keeps a copy of its own, which mcpfvd_register() frees.
    if (client_select != nullptr) d->client_select = monitord_strdup(client_select);
    d->expr_kind = of_class ? 'D' : 'd';
    uint32_t rc = mcp_validate_exprs(s->msg_locale, v, expr_off, rearm_off, d, &e);
    // Without names the attribute check is skipped; here no names does not mean all attributes, as
    // it does in the queries.
    if (rc == 0 && n != 0)
        rc = mcp_validate_attrs(s, v, of_class ? 'P' : 'p', vc->class_index, n, 68, &d->nnl,
                                &d->count, d->ids, &e, 0);
    if (rc == 0 && (options & 0x1)) {
        rc = 0x30026;
        e = mcp_make_ced(s->msg_locale, 87, "");
    }
    return record_or_error(result, d, mcpfvd_register, rc, e);
}

void mcpfvd_register(void* data) {
    if (data == nullptr) return;
    auto* d = static_cast<RegisterData*>(data);
    free_target(d);
    monitord_free(d->client_select);
    monitord_free(d->expr);
    monitord_free(d->rearm);
    monitord_free(d);
}

// Unregister and query event: nothing to check now.
uint32_t mcpval_unreg(lccb*, const uint8_t*, void** result, ValidationContext*) {
    *result = nullptr;
    return 0;
}

// Validate handles: nothing to check but that the handles lie inside the
// command (they are sorted out when formatted).
uint32_t mcpval_val_rsrc_handles(lccb*, const uint8_t* cmd, void** result, ValidationContext*) {
    ced* e = nullptr;
    const CmdView v(cmd);
    uint32_t n;
    // A handle takes 20 bytes: three handles need 36 + 60 = 96. The product is made in 64 bits, so
    // a large count cannot wrap.
    if (!v.word(32, &n) || 36 + 20ull * n > v.length())
        return no_record(result, protocol(&e, cmd, "handles outside"), e);
    *result = nullptr;
    return 0;
}

// The free routine of the commands that never make data (unregister,
// query event, validate handles, undefine, offline, reset).
void mcpfvd_unreg(void* data) {
    MCD_ASSERT(data == nullptr, 0, 0, "validated data of a command that makes none");
}

// ---- definition queries -------------------------------------------------------------

uint32_t mcpval_qdef_class(lccb* s, const uint8_t* cmd, void** result, ValidationContext*) {
    ced* error = nullptr;
    uint16_t index;
    *result = nullptr;
    // The class name is optional: without one the record holds kNoClass as its index. A name that
    // is given must be known.
    if (uint32_t rc = named_class(s, CmdView(cmd), 36, false, &index, &error))
        return *result = error, rc;
    auto* d = static_cast<QdefClassData*>(monitord_malloc_clear(sizeof(QdefClassData)));
    d->class_index = index;
    *result = d;
    return 0;
}

uint32_t mcpval_qdef_pattr(lccb* s, const uint8_t* cmd, void** result, ValidationContext*) {
    return qdef_attrs(s, cmd, result, 'p', 'P');
}

uint32_t mcpval_qdef_dattr(lccb* s, const uint8_t* cmd, void** result, ValidationContext*) {
    return qdef_attrs(s, cmd, result, 'd', 'D');
}

uint32_t mcpval_qdef_sd(lccb* s, const uint8_t* cmd, void** result, ValidationContext*) {
    return qdef_sd_vv(s, cmd, result, true);
}

uint32_t mcpval_qdef_vv(lccb* s, const uint8_t* cmd, void** result, ValidationContext*) {
    return qdef_sd_vv(s, cmd, result, false);
}

uint32_t mcpval_qdef_action(lccb* s, const uint8_t* cmd, void** result, ValidationContext*) {
    ced* error = nullptr;
    QdefCmd q;
    *result = nullptr;
    if (uint32_t rc = qdef_common(s, cmd, &q, &error)) return *result = error, rc;
    const char kind = q.selector != 0 ? 'I' : 'i';
    // A class without actions is no error here, unlike the attribute queries: the record is
    // returned with a count of 0.
    const uint32_t room = q.names != 0 ? q.names : action_count(cls(q.class_index), kind) + 1;
    QdefData* d = new_qdef(q.class_index, kind, room);
    // The last argument is 0, so actions without structured-data definitions are listed too.
    if (uint32_t rc = mcp_validate_actions(s->msg_locale, CmdView(cmd), kind, q.class_index,
                                           q.names, kQdefNames, &d->count, d->ids, &error, 0)) {
        monitord_free(d);
        return *result = error, rc;
    }
    *result = d;
    return 0;
}

void mcpfvd_qdef(void* data) { monitord_free(data); }
