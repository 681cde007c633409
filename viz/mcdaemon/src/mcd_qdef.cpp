// Definition queries: formatted into a kind-3 command, routed to one local
// entry per class, and answered from the class-definition database with
// the texts of each class's catalogue in the client's locale.
#include "mcd_qdef.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_messages.h"
#include "wireconv/qv_pmsg.h"

using namespace mccdb;

namespace {

// Formatting and answering are two separate steps joined by the ctb. The mcpfmt_ routines copy a
// command's options and ids into a record and hang it on priv2. Later cmd_qdef reads that record
// together with the class list in lists[0], works out how many responses the whole query gives,
// and picks a query routine by command code for every class. Those routines look the ids up in the
// class's tables, fill a Body and pass it through answer to Body::send. One QdefPass is shared by
// all classes, so that the final response of the query, not of a class, is marked last.
constexpr uint32_t kMinus1 = 0xFFFFFFFF;
constexpr uint32_t kErrNoDescriptions = 0x4000F;
constexpr int kMsgNoDescriptions = 131;
// Goes out as it stands where a message number is 0, and is the default handed to locale_text
// otherwise.
const char dflt_descrp[] = "description is not available";

// Rounds up to a multiple of 8: 41 gives 48, and 48 stays 48. The sum is made in 64 bits and only
// the result is narrowed.
uint32_t round8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~7ull); }

}  // namespace

// ---- format -------------------------------------------------------------------------

namespace {

// Allocates room for 32 bytes plus 4 per id, rounded to 8: one or two ids take 40 bytes, three
// take 48. With no ids the length is still 40. The caller fills in the ids and whatever else its
// query needs.
QdefCmdRecord* new_record(const uint8_t* cmd, uint32_t n) {
    const uint32_t len = n == 0 ? 40 : round8(32 + 4ull * n);
    auto* r = static_cast<QdefCmdRecord*>(monitord_malloc_clear(len));
    r->length = len;
    r->code = qv::get_le32(cmd + 4);
    r->id = qv::get_le32(cmd + 8);
    CmdView v(cmd);
    r->options = v.word_or(32, 0);
    return r;
}

// Hands the record over to the ctb, where cmd_qdef finds it through priv2. The query must be the
// only command in its ctb, since there is one priv2 and the responses all go out under slot 0.
void as_qdef(ctb* c, QdefCmdRecord* r, uint16_t class_index, uint32_t count) {
    MCD_ASSERT(count == 1, count, r->code, "definition query not alone in its ctb");
    c->kind = kCmdKindDefQuery;
    c->class_index = class_index;
    c->priv2 = r;
}

}  // namespace

// A class query names no ids, so the class index and the common command words are all it needs.
// Its data is a QdefClassData, unlike the QdefData of the other formatters.
void mcpfmt_qdef_class(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    as_qdef(c, new_record(cmd, 0), static_cast<QdefClassData*>(data)->class_index, count);
}

// Keeps the kind letter, which pattr_by_id and dattr_by_id later use to choose between the class
// and resource tables. The ids are sorted and one response is sent per id, so ids 7, 3, 5 are
// answered in the order 3, 5, 7.
void mcpfmt_qdef_attr(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    auto* d = static_cast<QdefData*>(data);
    QdefCmdRecord* r = new_record(cmd, d->count);
    r->kind = static_cast<uint8_t>(d->kind);
    r->count = d->count;
    std::copy(d->ids, d->ids + d->count, r->ids);
    std::sort(r->ids, r->ids + r->count);
    as_qdef(c, r, d->class_index, count);
}

// Structured data and valid values name their entries alike.
void mcpfmt_qdef_sd(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    auto* d = static_cast<QdefData*>(data);
    // Kind 'c' carries no ids, whatever the count says. The record's count is then 0, which the
    // query routines and cmd_qdef both take as one response with id 0.
    const uint32_t n = d->kind == 'c' ? 0 : d->count;
    QdefCmdRecord* r = new_record(cmd, n);
    r->usage = CmdView(cmd).word_or(40, 0);
    r->count = n;
    std::copy(d->ids, d->ids + n, r->ids);
    std::sort(r->ids, r->ids + n);
    as_qdef(c, r, d->class_index, count);
}

void mcpfmt_qdef_action(const uint8_t* cmd, void* data, ctb* c, uint32_t count) {
    auto* d = static_cast<QdefData*>(data);
    QdefCmdRecord* r = new_record(cmd, d->count);
    // A selector of 1 makes query_qdef_action look in the class actions, 0 in the resource
    // actions.
    r->selector = d->kind == 'I' ? 1 : 0;
    r->count = d->count;
    std::copy(d->ids, d->ids + d->count, r->ids);  // in validation order
    as_qdef(c, r, d->class_index, count);
}

// ---- answers -------------------------------------------------------------------------

namespace {

// One response body: the fixed part, then its texts and lists; offsets
// count from the response's start.
class Body {
  public:
    // The fixed part starts zeroed, so a field that is never put goes out as 0. The put calls do
    // not grow the buffer: their offsets must lie inside this size. Appending may move the buffer,
    // which is why each put takes data() afresh.
    explicit Body(uint32_t fixed) : b_(fixed, 0) {}
    void put(uint32_t off, uint32_t v) { qv::put_le32(b_.data() + off, v); }
    void put16(uint32_t off, uint16_t v) { qv::put_le16(b_.data() + off, v); }
    void put64(uint32_t off, const void* v) { std::memcpy(b_.data() + off, v, 8); }
    // The text's offset, or -1 for none.
    uint32_t text(const char* s) {
        if (s == nullptr) return kMinus1;
        const uint32_t at = static_cast<uint32_t>(b_.size());
        // The terminating NUL is copied too. In a body of 104 fixed bytes a first text "abc" lands
        // at 104, and the next text starts at 108.
        b_.insert(b_.end(), s, s + std::strlen(s) + 1);
        return at;
    }
    void text_at(uint32_t field, const char* s) { put(field, text(s)); }
    void text_at(uint32_t field, const std::string* s) {
        put(field, s == nullptr ? kMinus1 : text(s->c_str()));
    }
    // Texts can end on any byte, so the list is first padded to a multiple of 4: with 109 bytes in
    // the body it starts at 112.
    uint32_t bytes(const void* p, uint32_t n) {
        while (b_.size() % 4 != 0) b_.push_back(0);
        const uint32_t at = static_cast<uint32_t>(b_.size());
        const auto* q = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), q, q + n);
        return at;
    }
    // A variety list as (first, last) pairs: offset at `field`, count at `count_field`.
    void varieties(uint32_t field, uint32_t count_field, const CdbVarietyList* v) {
        // A missing list and an empty one look the same to the client: count 0 and offset -1.
        const uint32_t n = v != nullptr ? v->count : 0;
        put(count_field, n);
        if (n == 0) return put(field, kMinus1);
        std::vector<uint8_t> pairs(8 * n);
        for (uint32_t i = 0; i < n; ++i) {
            qv::put_le32(pairs.data() + 8 * i, v->ranges[i].first);
            qv::put_le32(pairs.data() + 8 * i + 4, v->ranges[i].last);
        }
        put(field, bytes(pairs.data(), 8 * n));
    }
    // A value: numbers as 8 bytes; strings and binaries in the data area
    // after everything else, their offset and length relative to it.
    // Every other pointer type goes there in its protocol form too (a value
    // the database lacks as the empty one of its type), since the client
    // reads an absent anchor as a broken answer; only absent structured
    // data stays -1.
    void value(uint32_t off, uint32_t type, const qv_value_t& v) {
        if (!is_pointer_type(type)) return put64(off, &v);
        // The slot first reads as absent, offset -1 and length 0. The early returns below leave it
        // so; a value that reaches data_ has both words overwritten in send, once its place is
        // known.
        put(off, kMinus1);
        put(off + 4, 0);
        if (type == QV_CHAR_PTR) {
            const char* s = v.ptr_char != nullptr ? v.ptr_char : "";
            // The stored length includes the NUL: "abc" counts 4 bytes and an empty string 1.
            data_.push_back({off, std::string(s, std::strlen(s) + 1)});
            return;
        }
        if (type == QV_SD_PTR && v.ptr_sd == nullptr) return;
        qv_value_t use = v;
        static const qv_resource_handle_t kInvalid{};
        static const uint64_t kEmpty[2] = {0, 0};  // an empty binary, array or SBS
        if (use.ptr_char == nullptr) {
            if (type == QV_RSRC_HANDLE_PTR) {
                use.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&kInvalid);
            } else {
                use.ptr_char = reinterpret_cast<char*>(const_cast<uint64_t*>(kEmpty));
            }
        }
        qv_uint32_t size = 0, used = 0;
        if (qv_pmsg_size_conv_protocol_value_1(static_cast<qv_data_type_t>(type), &use, &size) != 0)
            return;
        // Built in 64-bit words for alignment, rounded up and with one word to spare: a size of 20
        // gives 3 + 1 words. The used < 8 test below keeps used - 8 from wrapping when the data is
        // cut out.
        std::vector<uint64_t> form((size + 7) / 8 + 1);
        if (qv_pmsg_build_conv_protocol_value_1(static_cast<qv_data_type_t>(type), &use,
                                                form.data(), size, &used) != 0 ||
            used < 8)
            return;
        // The data after the slot; offsets inside it count from its own start.
        const char* bytes = reinterpret_cast<const char*>(form.data());
        data_.push_back({off, std::string(bytes + 8, used - 8)});
    }
    uint32_t size() const { return static_cast<uint32_t>(b_.size()); }

    // The whole response for slot 0 of the ctb.
    void send(ctb* c, uint32_t expected, bool last, uint32_t error, const ced* e) {
        // Pointer values are placed last because the data area must follow all texts and lists. If
        // the body ends at 109, the area starts at 112. A first value of 4 bytes then has offset
        // 0, and the next is padded to offset 8. The loop appends to the body, so a Body is sent
        // once.
        if (!data_.empty()) {
            while (b_.size() % 8 != 0) b_.push_back(0);
            const uint32_t area = static_cast<uint32_t>(b_.size());
            for (const auto& [field, bytes] : data_) {
                while ((b_.size() - area) % 8 != 0) b_.push_back(0);
                put(field, static_cast<uint32_t>(b_.size()) - area);
                put(field + 4, static_cast<uint32_t>(bytes.size()));
                b_.insert(b_.end(), bytes.begin(), bytes.end());
            }
            area_ = {area, static_cast<uint32_t>(b_.size()) - area};
        }
        const uint32_t total = round8(b_.size());
        // The common routine supplies the header and returns the response buffer. Only the bytes
        // from kRspHeader on are copied from the body, so anything put below that offset would be
        // lost. The data area's offset and length are therefore written straight into the header
        // afterwards.
        uint8_t* r = mcprsp_d_common(c, 0, expected, total, error, nullptr, e, last ? 1 : 0, 0);
        std::memcpy(r + kRspHeader, b_.data() + kRspHeader, b_.size() - kRspHeader);
        if (area_.second != 0) {
            qv::put_le32(r + 20, area_.first);
            qv::put_le32(r + 24, area_.second);
        }
        // The flag is or-ed in so that the other bits the header already has in this word survive.
        if (last) qv::put_le32(r + 12, qv::get_le32(r + 12) | 0x1);
    }

  private:
    std::vector<uint8_t> b_;
    std::vector<std::pair<uint32_t, std::string>> data_;
    std::pair<uint32_t, uint32_t> area_{0, 0};
};

// One class of the list with the texts it gives.
struct QdefClass {
    ctb* c;
    const rsrc_class_ctrl* cls;
    uint16_t class_index;
    bool with_texts;
    bool no_descriptions;  // the class has no manager to give them
    // A ring shared by text and own: a returned pointer holds good until eight more texts have
    // been fetched. The callers pass it straight to text_at, which copies it into the body.
    std::string texts[8];
    int used = 0;

    // A text of the class's catalogue, or `def`; null without texts.
    const std::string* text(uint16_t msg, const char* def) {
        // Null turns into offset -1 in text_at, so a client that gets no texts can tell that from
        // an empty text.
        if (!with_texts) return nullptr;
        std::string& t = texts[used++ % 8];
        t = msg == 0 ? std::string(def)
                     : locale_text(c->msg_locale, cls->catalog, cls->msg_set, msg, def);
        return &t;
    }
    // A text of the daemon's own catalogue (the attributes it adds).
    const std::string* own(int msg) {
        if (!with_texts) return nullptr;
        std::string& t = texts[used++ % 8];
        t = locale_text(c->msg_locale, "qv_viz.cat", 3, msg, monitord_default_msg(msg));
        return &t;
    }
};

// A class without descriptions is still answered in full; the error code and its ced go along with
// the normal body. The code is set only if a ced was made, and the ced is released once the
// response has been built.
void answer(QdefClass& q, Body& b, uint32_t expected, bool last) {
    ced* e = nullptr;
    if (q.no_descriptions) e = mcp_make_ced(q.c->msg_locale, kMsgNoDescriptions, "s", q.cls->name);
    b.send(q.c, expected, last, e != nullptr ? kErrNoDescriptions : 0, e);
    mcp_free_ced(e);
}

// Where one query stands in its message: the responses it sends in all,
// and how many have gone.
struct QdefPass {
    uint32_t expected = 0;
    uint32_t sent = 0;
    // Counts a response and tells whether it is the final one, so it must be called exactly once
    // per response sent. A skipped call would leave the query without a last flag, an extra one
    // would set it too early.
    bool last() { return ++sent == expected; }
};

// Each query_qdef_ routine answers one class of the class list.
void query_qdef_rsrc_class(QdefClass& q, QdefPass& pass) {
    const rsrc_class_ctrl* cls = q.cls;
    // Collected before the body is made, because the number of maps sets the fixed size: two maps
    // give 116 + 24 = 140 bytes, and the texts follow from there.
    std::vector<const class_mgr_map*> maps;
    for (uint32_t i = 0; i < class_mgr_map_count; ++i)
        if (class_mgr_maps[i].class_id == q.class_index) maps.push_back(&class_mgr_maps[i]);
    const uint32_t m = static_cast<uint32_t>(maps.size());
    Body b(116 + 12 * m);
    b.put(56, cls->head.props);
    b.text_at(60, cls->name);
    b.put16(64, cls->head.class_id);
    b.text_at(68, q.text(cls->head.display_msg, cls->name));
    b.text_at(72, q.text(cls->head.desc_msg, dflt_descrp));
    const uint16_t loc = cls->head.locator;
    // The locator is an index into the resource attributes. 0xFFFF, or an index beyond the table,
    // gives no name and so offset -1.
    b.text_at(76, loc != 0xFFFF && loc < cls->head.counts[kPattrRsrc] ? cls->rsrc_pattrs[loc].name
                                                                      : nullptr);
    // The order here is the order of the fields in the response, 80 to 104 in steps of 4. It need
    // not match the order of the count indexes.
    const uint32_t counts[] = {kPattrClass, kDattrClass,  kPattrRsrc, kDattrRsrc,
                               kActionRsrc, kActionClass, kErrors};
    for (uint32_t i = 0; i < 7; ++i) b.put(80 + 4 * i, cls->head.counts[counts[i]]);
    b.put(112, m);
    for (uint32_t i = 0; i < m; ++i) {
        // The id is checked against the table's bound before it is used as an index; an id out of
        // range or an empty table entry gives the name offset -1, and the keys are still sent.
        const rsrc_mgr_ctrl* rm =
            maps[i]->rm_id <= CDB_max_rm_id ? rsrc_mgr_ctrl_ptrs[maps[i]->rm_id] : nullptr;
        b.text_at(116 + 12 * i, rm != nullptr ? rm->name : nullptr);
        b.put(120 + 12 * i, maps[i]->first_key);
        b.put(124 + 12 * i, maps[i]->last_key);
    }
    answer(q, b, pass.expected, pass.last());
}

// The entry of a table with this id; an id the validation did not give is
// an internal error.
template <typename T>
const T* by_id(const T* table, uint32_t n, uint32_t id, uint32_t T::*field, char kind) {
    // Linear search. The callers dereference the result without a test, which rests on log_assert
    // not returning.
    for (uint32_t i = 0; i < n; ++i)
        if (table[i].*field == id) return &table[i];
    log_assert(__FILE_NAME__, __LINE__, kMcdVersion, id, static_cast<uint32_t>(kind), "id");
}

const CdbPattr* pattr_by_id(const rsrc_class_ctrl* cls, char kind, uint32_t id) {
    // The node name list is kept outside the resource attribute table, so a search there would end
    // in the assertion. A negative nodeids_id means the class has no such attribute, and the id
    // then gets the ordinary lookup.
    if (kind == 'p' && id == kNodeNameListId && cls->nodeids_id >= 0) return &cls->node_name_list;
    return kind == 'P' ? by_id(cls->class_pattrs, cls->head.counts[kPattrClass], id,
                               &CdbPattr::attr_id, kind)
                       : by_id(cls->rsrc_pattrs, cls->head.counts[kPattrRsrc], id,
                               &CdbPattr::attr_id, kind);
}

// 'D' selects the class table; any other letter falls to the resource table.
const CdbDattr* dattr_by_id(const rsrc_class_ctrl* cls, char kind, uint32_t id) {
    return kind == 'D' ? by_id(cls->class_dattrs, cls->head.counts[kDattrClass], id,
                               &CdbDattr::attr_id, kind)
                       : by_id(cls->rsrc_dattrs, cls->head.counts[kDattrRsrc], id,
                               &CdbDattr::attr_id, kind);
}

// The letters 'c' and 'r' serve only to show in the assertion which table was searched.
const CdbAction* action_by_id(const rsrc_class_ctrl* cls, bool of_class, uint32_t id) {
    return of_class ? by_id(cls->class_actions, cls->head.counts[kActionClass], id,
                            &CdbAction::action_id, 'c')
                    : by_id(cls->rsrc_actions, cls->head.counts[kActionRsrc], id,
                            &CdbAction::action_id, 'r');
}

void pattr_body(QdefClass& q, const CdbPattr& a, uint32_t expected, bool last) {
    Body b(104);
    b.put(56, a.props);
    b.text_at(60, a.name);
    // The node identifiers and the node name list are the daemon's own.
    const bool nodeids = static_cast<int32_t>(a.attr_id) == q.cls->nodeids_id;
    const bool nnl = a.attr_id == kNodeNameListId;
    if (nodeids || nnl) {
        // Name and description come from the daemon's catalogue, 178 and 179 for the node
        // identifiers, 180 and 181 for the name list. The group text is still the class's own.
        b.text_at(64, q.own(nodeids ? 178 : 180));
        b.text_at(68, q.text(a.group_msg, dflt_descrp));
        b.text_at(72, q.own(nodeids ? 179 : 181));
    } else {
        b.text_at(64, q.text(a.display_msg, a.name));
        b.text_at(68, q.text(a.group_msg, dflt_descrp));
        b.text_at(72, q.text(a.desc_msg, dflt_descrp));
    }
    b.put(76, a.attr_id);
    b.put(80, a.group_id);
    b.put(84, a.data_type);
    b.varieties(88, 92, a.variety);
    b.value(96, a.data_type, a.default_value);
    answer(q, b, expected, last);
}

// Unlike attributes, all requested actions of a class share one response, which is why cmd_qdef
// counts one per class here.
void query_qdef_action(QdefClass& q, const QdefCmdRecord& r, QdefPass& pass) {
    const rsrc_class_ctrl* cls = q.cls;
    const bool of_class = r.selector != 0;
    // Without actions there is still room for one zeroed entry, 64 + 40 = 104 bytes. With two the
    // size is 144 and the second entry starts at 104.
    Body b(r.count == 0 ? 104 : 64 + 40 * r.count);
    b.put16(56, cls->head.class_id);
    b.put(60, r.count);
    for (uint32_t i = 0; i < r.count; ++i) {
        const CdbAction* a = action_by_id(cls, of_class, r.ids[i]);
        const uint32_t e = 64 + 40 * i;
        b.put(e, a->props);
        b.text_at(e + 4, a->name);
        b.text_at(e + 8, q.text(a->display_msg, a->name));
        b.text_at(e + 12, q.text(a->desc_msg, dflt_descrp));
        b.text_at(e + 16, q.text(a->confirm_msg, dflt_descrp));
        b.put(e + 20, a->action_id);
        b.varieties(e + 24, e + 28, a->variety);
        b.put(e + 32, a->timeout);
        b.put(e + 36, a->permissions);
    }
    answer(q, b, pass.expected, pass.last());
}

void dattr_body(QdefClass& q, const CdbDattr& a, uint32_t expected, bool last) {
    Body b(152);
    b.put(56, a.props);
    b.text_at(60, a.name);
    b.text_at(64, q.text(a.display_msg, a.name));
    b.text_at(68, q.text(a.group_msg, dflt_descrp));
    b.text_at(72, q.text(a.desc_msg, dflt_descrp));
    b.put(76, a.attr_id);
    b.put(80, a.group_id);
    b.put(84, a.data_type);
    b.put(88, a.var_type);
    b.varieties(92, 96, a.variety);
    b.value(104, a.data_type, a.init_value);
    // The limits at 112 and 120 exist only for types held in the value itself. For pointer types
    // the first word is -1 and the second keeps its 0, the same absent form that value starts
    // from.
    for (uint32_t off : {112u, 120u}) {
        if (is_pointer_type(a.data_type)) {
            b.put(off, kMinus1);
        } else {
            b.put64(off, off == 112 ? &a.min_value : &a.max_value);
        }
    }
    b.text_at(128, a.expr);
    b.text_at(132, q.text(a.expr_desc_msg, dflt_descrp));
    b.text_at(136, a.rearm);
    // Without a rearm expression its description must be absent too; q.text would otherwise supply
    // the default description for something that does not exist.
    if (a.rearm != nullptr) {
        b.text_at(140, q.text(a.rearm_desc_msg, dflt_descrp));
    } else {
        b.put(140, kMinus1);
    }
    b.put(144, kMinus1);
    answer(q, b, expected, last);
}

// What a structured-data or valid-value usage names: the id, program name,
// data type and the definition or list it describes.
struct Source {
    uint32_t id = 0;
    const char* name = nullptr;
    uint32_t type = 11;
    const CdbSdDef* sd = nullptr;
    const CdbVvList* vv = nullptr;
};

// `arg` the first command-argument usage (9 structured data, 7 valid values).
Source source(const rsrc_class_ctrl* cls, uint32_t usage, uint32_t id, uint32_t arg, bool sd) {
    Source s;
    if (usage <= 3) {
        // The usage is the index: 0 class persistent 'P', 1 resource 'p', 2 class dynamic 'D', 3
        // resource 'd'.
        const char kinds[] = "PpDd";
        const char k = kinds[usage];
        if (k == 'P' || k == 'p') {
            const CdbPattr* a = pattr_by_id(cls, k, id);
            s = {a->attr_id, a->name, a->data_type, a->sd, a->vv};
        } else {
            const CdbDattr* a = dattr_by_id(cls, k, id);
            s = {a->attr_id, a->name, a->data_type, a->sd, a->vv};
        }
    } else if (usage >= arg) {
        // Command arguments have no id or name, so those keep their defaults. With arg 9, usage 10
        // picks arg_sd[1]; with arg 7, usage 7 picks arg_sd[0]. Valid values of an argument are
        // found through the elements of this definition, so vv stays null.
        s.sd = cls->arg_sd[usage - arg];
    } else {
        // Structured data: 4/5 resource input/response, 6/7 class; valid
        // values: 4 resource input, 5 class input.
        const bool of_class = sd ? usage >= 6 : usage == 5;
        const bool response = sd && (usage == 5 || usage == 7);
        const CdbAction* a = action_by_id(cls, of_class, id);
        s = {a->action_id, a->name, 11, response ? a->out_sd : a->in_sd, nullptr};
    }
    return s;
}

void sd_body(QdefClass& q, uint32_t usage, uint32_t id, uint32_t expected, bool last) {
    const Source src = source(q.cls, usage, id, 9, true);
    // A source without a definition is a normal answer with 0 elements, not an error.
    const uint32_t n = src.sd != nullptr ? src.sd->count : 0;
    Body b(76 + 20 * n);
    b.put(56, src.id);
    b.text_at(60, src.name);
    b.put(64, usage);
    b.put(72, n);
    for (uint32_t i = 0; i < n; ++i) {
        const CdbSdElement& e = src.sd->elements[i];
        const uint32_t at = 76 + 20 * i;
        b.text_at(at, e.name);
        b.text_at(at + 4, q.text(e.display_msg, dflt_descrp));
        b.text_at(at + 8, q.text(e.desc_msg, dflt_descrp));
        b.put(at + 12, e.data_type);
        b.put(at + 16, i);
    }
    answer(q, b, expected, last);
}

// One valid value of a response: its list entry, the structured-data
// element it belongs to and that element's (or the attribute's) data type.
struct VvEntry {
    // Points into the class-definition database and is not owned by the entry.
    const CdbValidValue* v;
    uint32_t element;
    uint32_t type;
};

void vv_answer(QdefClass& q, const Source& src, uint32_t usage, uint32_t type,
               const std::vector<VvEntry>& entries, uint32_t expected, bool last) {
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // An empty list still has one blank entry, 112 bytes in all, and its label offset at 96 is set
    // to -1 because a zero there would read as a real offset.
    Body b(80 + 32 * (n == 0 ? 1 : n));
    b.put(56, src.id);
    b.put(60, usage);
    b.put(64, type);
    b.put(68, kMinus1);
    b.put(76, n);
    if (n == 0) b.put(80 + 16, kMinus1);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = 80 + 32 * i;
        // The value is encoded by its base type, while the entry's last field reports the type as
        // declared. The high end of a range is sent only for types held in the value itself;
        // otherwise its slot stays 0.
        const uint32_t t = base_type(entries[i].type);
        b.value(at, t, entries[i].v->low);
        if (!is_pointer_type(t)) b.put64(at + 8, &entries[i].v->high);
        b.text_at(at + 16, q.text(entries[i].v->label_msg, dflt_descrp));
        b.put(at + 20, entries[i].element);
        b.put(at + 24, entries[i].type);
    }
    answer(q, b, expected, last);
}

// The valid values of a structured-data value, element by element: only
// the elements that carry some contribute.
void queue_vv_sd_rsp(QdefClass& q, const Source& src, uint32_t usage, uint32_t expected,
                     bool last) {
    std::vector<VvEntry> entries;
    // The element index goes with each value, so the client can tell which element it belongs to
    // even when earlier elements gave none. If only element 2 has three values, all three entries
    // carry index 2.
    for (uint32_t i = 0; src.sd != nullptr && i < src.sd->count; ++i) {
        const CdbSdElement& e = src.sd->elements[i];
        for (uint32_t k = 0; e.vv != nullptr && k < e.vv->count; ++k)
            entries.push_back({&e.vv->values[k], i, e.data_type});
    }
    vv_answer(q, src, usage, 11, entries, expected, last);
}

void queue_vv_rsp(QdefClass& q, const Source& src, uint32_t usage, uint32_t expected, bool last) {
    std::vector<VvEntry> entries;
    // Values of a plain attribute belong to no element, so the element field is 0.
    for (uint32_t k = 0; src.vv != nullptr && k < src.vv->count; ++k)
        entries.push_back({&src.vv->values[k], 0, src.type});
    vv_answer(q, src, usage, src.type, entries, expected, last);
}

// No ids means no response at all, in step with cmd_qdef, which adds r.count for this code.
void query_qdef_pattr(QdefClass& q, const QdefCmdRecord& r, QdefPass& pass) {
    for (uint32_t k = 0; k < r.count; ++k)
        pattr_body(q, *pattr_by_id(q.cls, static_cast<char>(r.kind), r.ids[k]), pass.expected,
                   pass.last());
}

void query_qdef_dattr(QdefClass& q, const QdefCmdRecord& r, QdefPass& pass) {
    for (uint32_t k = 0; k < r.count; ++k)
        dattr_body(q, *dattr_by_id(q.cls, static_cast<char>(r.kind), r.ids[k]), pass.expected,
                   pass.last());
}

// Structured data and valid values: one response per requested name, one
// when none is named.
void query_qdef_sd(QdefClass& q, const QdefCmdRecord& r, QdefPass& pass) {
    for (uint32_t k = 0; k < (r.count == 0 ? 1 : r.count); ++k)
        sd_body(q, r.usage, r.count == 0 ? 0 : r.ids[k], pass.expected, pass.last());
}

void query_qdef_vv(QdefClass& q, const QdefCmdRecord& r, QdefPass& pass) {
    for (uint32_t k = 0; k < (r.count == 0 ? 1 : r.count); ++k) {
        const Source src = source(q.cls, r.usage, r.count == 0 ? 0 : r.ids[k], 7, false);
        // Actions and command arguments always go element by element, and so do attributes of type
        // 11 or 22. Both routes send exactly one response, empty or not, which keeps the expected
        // count true. The element route reports type 11 even for an attribute of type 22.
        if (r.usage > 3 || src.type == 11 || src.type == 22) {
            queue_vv_sd_rsp(q, src, r.usage, pass.expected, pass.last());
        } else {
            queue_vv_rsp(q, src, r.usage, pass.expected, pass.last());
        }
    }
}

}  // namespace

// Reads the list as a count at 4, a cursor at 8 and entries of 6 bytes from 12. The total is
// worked out first because every response carries it, even the first.
void cmd_qdef(ctb* c) {
    const auto* r = static_cast<const QdefCmdRecord*>(c->priv2);
    auto* list = static_cast<uint8_t*>(c->lists[0]);
    MCD_ASSERT(r != nullptr && list != nullptr, c->index, 0, "definition query record");
    const uint32_t n = qv::get_le32(list + 4);
    // Every response of the query goes in one message.
    uint32_t expected = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Two classes with three attributes each make 6 responses, two classes with three actions
        // each make 2, and a structured-data query without names makes one per class.
        if (r->code == 0x16 || r->code == 0x10) {
            ++expected;
        } else if (r->code == 0x11 || r->code == 0x12) {
            expected += r->count;
        } else {
            expected += r->count == 0 ? 1 : r->count;
        }
    }
    QdefPass pass;
    pass.expected = expected;
    for (uint32_t i = qv::get_le32(list + 8); i < n; ++i) {
        // Entry 2 lies at 12 + 12 = 24. Its first two bytes are the class index; the two at offset
        // 4 tell about texts: 0 for none, 2 for texts from a class that has no manager to give
        // descriptions, any other value for plain texts.
        const uint8_t* e = list + 12 + 6 * i;
        QdefClass q{c, rsrc_class_ctrl_ptrs[qv::get_le16(e)], qv::get_le16(e), false, false, {}};
        q.with_texts = qv::get_le16(e + 4) != 0;
        q.no_descriptions = qv::get_le16(e + 4) == 2;
        // The entry is marked done and taken off the counters before the client is looked at, so
        // the ctb's accounts come out right even when nobody is left to answer.
        qv::put_le32(list + 8, i + 1);
        --c->outstanding;
        --c->slots[0].w[2];
        // Tested for each class, not once before the loop: without a client the remaining entries
        // are only counted off.
        if (c->client == nullptr) continue;
        switch (r->code) {
            case 0x10:
                query_qdef_rsrc_class(q, pass);
                break;
            case 0x11:
                query_qdef_pattr(q, *r, pass);
                break;
            case 0x12:
                query_qdef_dattr(q, *r, pass);
                break;
            case 0x14:
                query_qdef_sd(q, *r, pass);
                break;
            case 0x15:
                query_qdef_vv(q, *r, pass);
                break;
            case 0x16:
                query_qdef_action(q, *r, pass);
                break;
            default:  // answered by a later part of the hub
                MCD_TRACE(TRC_CMDPROC, 1, "cmdproc: definition query 0x%x not answered\n", r->code);
                break;
        }
    }
    // Closes the message once for all classes, and only if a response went into it and the client
    // is still there.
    if (pass.sent != 0 && c->client != nullptr) mcp_complete_response(c->client);
}
