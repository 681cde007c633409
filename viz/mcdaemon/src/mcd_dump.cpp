// The one-time dumps of event registrations and instances that a trace
// request asks for ("regs", and the instances the observation-list dump
// walks): text lines of component "_MCD" whatever the categories' levels,
// values of pointer types and command packets as data records.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mcd_ereg.h"
#include "mcd_inst.h"

namespace {

// Writes the requested dumps as printf-style trace records, with raw bytes as separate data
// records. dump_reg_events walks the control block table and hands each live registration to
// dump_registration, which decodes the record in the first command packet, then follows the
// resource list and the predicate slots. Instances go through dump_instance and cached attributes
// through dump_cached_pattr, and both end in value_line, which picks the output form by data type.
// The walks follow raw pointers, so the tables and lists must stay unchanged while a dump runs.
constexpr uint32_t kNone = 0xFFFFFFFF;
// Data records of the registration dump: its command packets, its
// instances' values and its cached attributes' values.
constexpr uint32_t kRecRegPacket = 240;
constexpr uint32_t kRecRegInstance = 241;
constexpr uint32_t kRecRegCached = 243;

// One line of the dump.
#define DUMP_LINE(...) tr_record_printf_1(kTraceComponent, __VA_ARGS__)

// The text is 57 characters long (two of 6, four of 10 and five blanks), so the buffer holds it
// with its terminator.
std::string handle_text(const qv_resource_handle_t* h) {
    char t[80];
    std::snprintf(t, sizeof t, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header_halves[0],
                  h->header_halves[1], h->id.id1, h->id.id2, h->id.id3, h->id.id4);
    return t;
}

// The range test relies on the pointer types being numbered without a gap from QV_CHAR_PTR to
// QV_SD_PTR_ARRAY.
bool pointer_type(uint32_t type) { return type >= QV_CHAR_PTR && type <= QV_SD_PTR_ARRAY; }

// A value by its data type: numbers in the line, pointer types (their
// protocol form, `len` bytes at `data`) as a data record of `record_id`.
void value_line(const char* indent, uint32_t type, const qv_value_t& v, const void* data,
                uint32_t len, uint32_t record_id) {
    // Each numeric type returns from its case, so only pointer, unknown and unlisted types reach
    // the code below the switch.
    switch (type) {
        case QV_INT32:
            DUMP_LINE("%svalue int32 %d\n", indent, v.val_int32);
            return;
        case QV_UINT32:
            DUMP_LINE("%svalue uint32 %u\n", indent, v.val_uint32);
            return;
        case QV_INT64:
            DUMP_LINE("%svalue int64 %lld\n", indent, static_cast<long long>(v.val_int64));
            return;
        case QV_UINT64:
            DUMP_LINE("%svalue uint64 %llu\n", indent,
                      static_cast<unsigned long long>(v.val_uint64));
            return;
        case QV_FLOAT32:
            DUMP_LINE("%svalue float32 %g\n", indent, static_cast<double>(v.val_float32));
            return;
        case QV_FLOAT64:
            DUMP_LINE("%svalue float64 %g\n", indent, v.val_float64);
            return;
    }
    // A locally undefined attribute has no type here: its bytes as they are.
    if (data != nullptr && (pointer_type(type) || (type == QV_UNKNOWN && len != 0))) {
        DUMP_LINE("%svalue of type %u, %u bytes (record %u)\n", indent, type, len, record_id);
        // The bytes follow directly after the line that names their type, length and record
        // number, which is how a reader pairs the two.
        tr_record_data_1(kTraceComponent, record_id, 1, data, len);
        return;
    }
    // Reached when there is no data pointer, when an unknown type has length 0, and for types that
    // are neither listed above nor pointers.
    DUMP_LINE("%svalue of type %u: none\n", indent, type);
}

const char* registration_kind(uint32_t code) {
    switch (code) {
        case kCodeRegHandle:
            return "Register Event using Resource Handle";
        case kCodeRegClass:
            return "Register Class Event";
        case kCodeRegSelect:
            return "Register Event using Attribute Selection";
    }
    return "unknown event registration command";
}

// The text at `off` of the registration record, or null.
const char* record_text(const uint8_t* rec, uint32_t len, uint32_t off) {
    // Offsets come out of the record itself and are checked before use. The terminator must lie
    // inside the record too: with len 100 and off 96, only the last 4 bytes are searched, and null
    // is returned if none of them is zero.
    if (off == kNone || off >= len) return nullptr;
    const char* t = reinterpret_cast<const char*>(rec + off);
    return memchr(t, '\0', len - off) != nullptr ? t : nullptr;
}

const char* dattr_name(const rsrc_class_ctrl* rc, char kind, uint32_t id) {
    uint32_t n = 0;
    const CdbDattr* a = inst_dattrs(rc, kind, &n);
    // Entries are matched by attr_id and not by position; one without a name is passed over, so
    // the result is always printable.
    for (uint32_t i = 0; i < n; ++i)
        if (a[i].attr_id == id && a[i].name != nullptr) return a[i].name;
    return "unknown attribute";
}

// Tells three cases apart: no client block, a peer node (negative descriptor), and a local program
// with its process id.
void client_line(const ctb* c) {
    const lccb* s = c->client;
    if (s == nullptr) {
        DUMP_LINE("reg:   client gone\n");
    } else if (s->fd < 0) {
        // The domain number is the entry's position in cluster_domain_info. Without a domain it is
        // -1, which the range check below turns into "no name" instead of a lookup.
        const int d = s->domain != nullptr ? static_cast<int>(s->domain - cluster_domain_info) : -1;
        const char* name =
            d >= 0 && d < DOM_COUNT ? get_node_name_from_number(d, s->node_number) : nullptr;
        DUMP_LINE("reg:   client peer node %u (%s)\n", s->node_number,
                  name != nullptr ? name : "Unknown_Node_Name");
    } else {
        DUMP_LINE("reg:   client %s pid %d\n", s->program != nullptr ? s->program : "",
                  static_cast<int>(s->client_pid));
    }
}

void dump_registration(const ctb* c) {
    const auto* e = static_cast<const ereg*>(c->ereg);
    const xcb* x = c->cmd_list;
    const uint8_t* rec =
        x != nullptr && x->used != 0 ? static_cast<uint8_t*>(x->e[0].buf) : nullptr;
    const uint32_t rec_len = rec != nullptr ? x->e[0].len : 0;
    // A missing list, an empty list and a null first buffer all give rec_len 0 and stop here with
    // the short ones. Past this test the fixed fields can be read and x is known not to be null.
    if (rec_len < kRegPattrIds) {
        DUMP_LINE("reg: ctb %u: no registration record\n", c->index & 0xFFFF);
        return;
    }
    // The table is indexed up to and including CDB_max_class_id; a higher class index is reported
    // as an unknown class.
    const rsrc_class_ctrl* rc =
        c->class_index <= CDB_max_class_id ? rsrc_class_ctrl_ptrs[c->class_index] : nullptr;
    const uint32_t code = qv::get_le32(rec + kRegCode);
    const uint32_t opts = qv::get_le32(rec + kRegOpts);
    // The kind selects which of the class's attribute lists dattr_name searches, so it has to go
    // along with the attribute id.
    const char kind = static_cast<char>(rec[kRegKind]);
    DUMP_LINE("reg: ctb %u seq %u: %s, registration id %u\n", c->index & 0xFFFF, c->seq,
              registration_kind(code), qv::get_le32(rec + kRegId));
    // The bits are tested separately: options 0x6 print both the immediate-evaluation and the
    // re-arm names. Bits other than these three are not shown.
    DUMP_LINE("reg:   options %s%s%s\n", (opts & 0x2) ? "MC_REG_OPTS_IMMED_EVAL " : "",
              (opts & 0x4) ? "MC_REG_OPTS_REARM_EVENT " : "",
              (opts & 0x8) ? "MC_REG_OPTS_KEEP_REG " : "");
    DUMP_LINE(
        "reg:   class %s attribute %s\n", rc != nullptr ? rc->name : "unknown class",
        rc != nullptr ? dattr_name(rc, kind, qv::get_le32(rec + kRegAttr)) : "unknown attribute");
    client_line(c);
    // Both offsets count from the start of the record. A missing expression is shown as empty
    // quotes, a missing re-arm expression gets no line at all.
    const char* expr = record_text(rec, rec_len, qv::get_le32(rec + kRegExprOff));
    const char* rearm = record_text(rec, rec_len, qv::get_le32(rec + kRegRearmOff));
    DUMP_LINE("reg:   expression \"%s\"\n", expr != nullptr ? expr : "");
    if (rearm != nullptr) DUMP_LINE("reg:   re-arm expression \"%s\"\n", rearm);
    // Starts at 0, so the packet decoded above is also dumped in raw form.
    for (uint32_t i = 0; i < x->used; ++i) {
        if (x->e[i].buf == nullptr || x->e[i].len == 0) continue;
        DUMP_LINE("reg:   command packet %u: %u bytes (record %u)\n", i, x->e[i].len,
                  kRecRegPacket);
        tr_record_data_1(kTraceComponent, kRecRegPacket, 1, x->e[i].buf, x->e[i].len);
    }
    if (e == nullptr) return;
    DUMP_LINE("reg:   %u resources\n", e->count);
    for (const erl_elem* el = e->erl_head; el != nullptr; el = el->next)
        DUMP_LINE("reg:     %s node %u\n", handle_text(&el->handle).c_str(), el->node);
    // Each instance it watches, then the persistent attributes it returns
    // as each resource caches them (once per resource).
    std::vector<const rsrc_inst*> seen;
    const uint32_t pattrs = qv::get_le32(rec + kRegPattrCount);
    // Goes by capacity and not by a count of used slots, because empty slots (null vi) may lie
    // between used ones.
    for (uint16_t i = 0; i < e->capacity; ++i) {
        const pred& p = e->preds[i];
        if (p.vi == nullptr) continue;
        DUMP_LINE("reg:   link state %u flags 0x%04x\n", p.state, p.flags);
        dump_instance(p.vi, kRecRegInstance);
        const rsrc_inst* ri = p.vi->ri;
        if (pattrs == 0 || ri == nullptr) continue;
        bool again = false;
        // Several instances can belong to one resource. If three do, each is dumped, but the
        // cached attributes appear only after the first.
        for (const rsrc_inst* r : seen) again = again || r == ri;
        if (again) continue;
        seen.push_back(ri);
        // The count in the record is not enough: each 4-byte id must also end inside it. With a
        // count of 3 and 8 bytes after kRegPattrIds, k = 0 and 1 are read and k = 2 ends the loop.
        // The 4ull keeps the sum in 64 bits, so a huge count cannot wrap it.
        for (uint32_t k = 0; k < pattrs && kRegPattrIds + 4ull * (k + 1) <= rec_len; ++k) {
            cached_pattr* cp = inst_cached_pattr(ri, qv::get_le32(rec + kRegPattrIds + 4 * k));
            if (cp != nullptr) dump_cached_pattr(const_cast<rsrc_inst*>(ri), cp, kRecRegCached);
        }
    }
}

}  // namespace

void dump_reg_events() {
    uint32_t n = 0;
    // highest is itself a valid slot, hence <=. Without a table the loop is skipped and the
    // closing line reports 0.
    for (uint32_t i = 0; ctb_index_table != nullptr && i <= ctb_index_table->highest; ++i) {
        const auto* c = static_cast<const ctb*>(ctb_index_table->slots[i]);
        if (c == nullptr || c->eye != kCtbEye || !(c->flags & kCtbRegistered) || c->ereg == nullptr)
            continue;
        dump_registration(c);
        ++n;
    }
    DUMP_LINE("reg: %u registered events\n", n);
}

// Takes an untyped pointer and checks the eye mark before using anything else; null or a wrong
// mark yields no output.
void dump_instance(void* instance, uint32_t record_id) {
    const auto* vi = static_cast<const var_inst*>(instance);
    if (vi == nullptr || vi->eye != kVarInstEye) return;
    const rsrc_inst* ri = vi->ri;
    const char* cls = ri != nullptr && ri->rclass != nullptr ? ri->rclass->name : "unknown class";
    const char* attr = vi->def != nullptr && vi->def->name != nullptr ? vi->def->name : "";
    uint32_t links = 0;
    // The links are counted by walking the list from preds_head, as the line reports its actual
    // length.
    for (const pred* p = vi->preds_head; p != nullptr; p = p->next) ++links;
    DUMP_LINE("inst: %s %s (%c index %u)\n", cls, attr, vi->kind != 0 ? vi->kind : '?',
              vi->attr_index);
    DUMP_LINE("inst:   flags 0x%04x, %u links, %u queries, cell 0x%08x\n", vi->flags, links,
              vi->queries, vi->cell);
    if (ri != nullptr) DUMP_LINE("inst:   resource %s\n", handle_text(inst_handle(ri)).c_str());
    const uint32_t type = vi->def != nullptr ? vi->def->data_type : uint32_t{QV_UNKNOWN};
    // Must come before value_line, which would otherwise print v[0] although no value has been
    // stored there.
    if (vi->flags & kViNoValue) {
        DUMP_LINE("inst:   no value yet\n");
        return;
    }
    // v[0] is passed both as a number and as a pointer; value_line uses the pointer only for types
    // whose value is not held in the union itself.
    value_line("inst:   ", type, vi->v[0], vi->v[0].ptr_char, vi->len_cur, record_id);
}

void dump_cached_pattr(void* instance, void* cached, uint32_t record_id) {
    const auto* ri = static_cast<const rsrc_inst*>(instance);
    const auto* cp = static_cast<const cached_pattr*>(cached);
    if (cp == nullptr) return;
    // An attribute without a local definition is still dumped: its id identifies it, and the
    // QV_UNKNOWN type chosen below makes value_line write its bytes undecoded.
    const char* name = cp->def != nullptr && cp->def->name != nullptr
                           ? cp->def->name
                           : "locally_undefined_attribute";
    DUMP_LINE("inst: cached %s (id %u) of %s: flags 0x%04x, %u users\n", name, cp->attr_id,
              ri != nullptr ? handle_text(inst_handle(ri)).c_str() : "no resource", cp->flags,
              cp->users);
    if (!(cp->flags & kCpValid)) {
        DUMP_LINE("inst:   no value yet\n");
        return;
    }
    const uint32_t type = cp->def != nullptr ? cp->def->data_type : uint32_t{QV_UNKNOWN};
    value_line("inst:   ", type, cp->value, cp->pvalue, cp->len, record_id);
}
