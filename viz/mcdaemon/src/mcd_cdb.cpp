// The class-definition database "mc.cdb" in the hub's memory.  The file is
// mapped, checked whole by mccommon's reader (header, checksum, every
// descriptor, offset, count, string and stored value against its record and
// area, and the database's own invariants), then every record becomes native
// structures (mcd_cdb.h) and the mapping goes.  Anything wrong with the file
// is a configuration the daemon cannot run with: 2610-105 and exit status 2.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "mccommon/cdb_reader.h"
#include "mcd_messages.h"
#include "mcd_parts.h"
#include "qv/coding.h"

using namespace mccdb;

// Loads the class database into global tables and answers lookups against them. read_reloc_cdb
// checks the mapped file and then walks its directory once per record type: managers, classes,
// variable classes, class-to-manager maps. That order matters, because variable classes write back
// into attributes of loaded classes, and maps join a loaded class to a loaded manager. Relocator
// turns offsets in a class record into pointers to heap copies, so nothing built here points into
// the mapping once it is gone. get_CDB_version_from_CDB has to run first, since the full load
// asserts that the version it recorded is unchanged. The cdbi_ functions then search the tables by
// id, name or kind.
char CDB_version[32];
// Both maxima are inclusive: the pointer tables have max + 1 slots, and a slot stays null when no
// record uses that id. Code that walks the tables must test for null.
uint16_t CDB_max_rm_id;
uint16_t CDB_max_class_id;
rsrc_mgr_ctrl** rsrc_mgr_ctrl_ptrs;
rsrc_class_ctrl** rsrc_class_ctrl_ptrs;
rsrc_variable_class** rsrc_variable_class_ctrl_ptrs;
// Doubles as the next free slot while loading, as class_mgr_map_count does for its table. Both
// tables are sized from the directory just before they are filled.
uint32_t rsrc_variable_class_count;
class_mgr_map* class_mgr_maps;
uint32_t class_mgr_map_count;

namespace {

std::string cfg_path(const char* file) {
    return std::string("/var/qv/") + cluster_id + "/cfg/" + file;
}

[[noreturn]] void no_cdb(const std::string& path) {
    log_error_text(TMPL_NO_CDB, __FILE_NAME__, __LINE__, path.c_str(), 100);
    monitord_config_exit();
}

// The reason goes to the trace alone; the logged message carries just the path. Because this does
// not return, the loaders call it with half-built structures in hand and free nothing.
[[noreturn]] void bad_cdb(const std::string& path, const std::string& why) {
    MCD_TRACE(TRC_CONFIG, 1, "cfgdata: CDB %s refused: %s\n", path.c_str(), why.c_str());
    log_error_text(TMPL_BAD_CDB, __FILE_NAME__, __LINE__, path.c_str(), 100);
    monitord_config_exit();
}

// Empty input gives a null pointer, not a zero-length block, so users of the copy must go by its
// length or count before reading it.
uint8_t* copy_bytes(const uint8_t* p, uint32_t n) {
    if (p == nullptr || n == 0) return nullptr;
    return static_cast<uint8_t*>(std::memcpy(monitord_malloc(n), p, n));
}

// Returns null for n == 0, which is harmless to loops bounded by the same count. The loaders'
// duplicate checks depend on pointer slots starting out as null.
template <typename T>
T* alloc_array(uint32_t n) {
    if (n == 0) return nullptr;
    return static_cast<T*>(monitord_malloc_clear(sizeof(T) * n));
}

// Turns the file's references of one class record into native structures.
// The record has passed the reader's checks, so every offset and count lies
// inside its record and area.
class Relocator {
  public:
    // Keeps the view by reference, so the ClassView must outlive the Relocator; in load_class both
    // are locals. The class's strings must already be copied before str() or value() is used,
    // because both resolve offsets against c_->strings.
    Relocator(const ClassView& v, rsrc_class_ctrl* c) : v_(v), c_(c) {}

    // Resolves against the heap copy of the string area, not the mapped record, so the returned
    // pointer stays good after munmap.
    const char* str(Slot s) const {
        return s.offset == kNone ? nullptr : reinterpret_cast<const char*>(c_->strings) + s.offset;
    }

    // Lists are cached by file offset, so attributes that name the same offset share one native
    // list. Freeing or editing the list through one attribute would change it for the others.
    CdbVarietyList* variety(Slot s) {
        if (s.offset == kNone) return nullptr;
        // operator[] inserts a null entry for a new offset, and the reference is filled in further
        // down. Nothing is inserted into the map in between, so it stays valid.
        auto& known = varieties_[s.offset];
        if (known != nullptr) return known;
        const uint8_t* head = v_.area(kVarietyArea) + s.offset;
        uint32_t n = decode_list_head(head).count;
        auto* ranges = alloc_array<VarietyRange>(n);
        // An 8-byte list head is followed by 8-byte ranges, so range 2 is read at head + 24.
        for (uint32_t i = 0; i < n; ++i) ranges[i] = decode_variety(head + 8 + 8 * i);
        known = static_cast<CdbVarietyList*>(monitord_malloc(sizeof(CdbVarietyList)));
        *known = {n, ranges};
        return known;
    }

    // Compares upper bounds only: ranges 0-3 and 10-12 give 12. A null or empty list gives 0, so
    // an attribute without varieties never raises the class maximum.
    uint32_t highest_variety(const CdbVarietyList* l) const {
        uint32_t h = 0;
        for (uint32_t i = 0; l != nullptr && i < l->count; ++i)
            if (l->ranges[i].last > h) h = l->ranges[i].last;
        return h;
    }

    // Unlike variety(), this builds a new list on every call, even for an offset seen before.
    CdbVvList* vv(Slot s, uint32_t type) {
        if (s.offset == kNone) return nullptr;
        const uint8_t* head = v_.area(kVvArea) + s.offset;
        uint32_t n = decode_list_head(head).count;
        auto* list = static_cast<CdbVvList*>(monitord_malloc(sizeof(CdbVvList)));
        list->count = n;
        list->values = alloc_array<CdbValidValue>(n);
        for (uint32_t i = 0; i < n; ++i) {
            VvEntry e = decode_vv(head + 8 + sizeof(VvEntry) * i);
            // Valid values describe single elements, so an array type is reduced to its base type
            // before the low bound is converted. The high bound is copied as its raw 8 bytes and
            // does not pass through value().
            list->values[i].low = value(base_type(type), e.low);
            std::memcpy(&list->values[i].high, e.high.bytes, 8);
            list->values[i].label_msg = e.label_msg;
        }
        return list;
    }

    CdbSdDef* sd(Slot s) {
        if (s.offset == kNone) return nullptr;
        const uint8_t* head = v_.area(kSdArea) + s.offset;
        uint32_t n = decode_list_head(head).count;
        auto* def = static_cast<CdbSdDef*>(monitord_malloc(sizeof(CdbSdDef)));
        def->count = n;
        def->elements = alloc_array<CdbSdElement>(n);
        for (uint32_t i = 0; i < n; ++i) {
            SdElement e = decode_sd_element(head + 8 + sizeof(SdElement) * i);
            CdbSdElement& out = def->elements[i];
            out.name = str(e.name);
            out.data_type = e.data_type;
            out.display_msg = e.display_msg;
            out.desc_msg = e.desc_msg;
            // An element's own valid values are decoded with that element's type, and the vv slot
            // is looked at only when has_vv is 1.
            out.vv = e.has_vv == 1 ? vv(e.vv, e.data_type) : nullptr;
        }
        return def;
    }

    // A stored value in its client form: numbers as they are, pointer types
    // as native copies of their data (strings point into the string area).
    qv_value_t value(uint32_t type, const Value& raw) {
        // Starts zeroed so that a pointer type whose offset is kNone comes back as a null pointer,
        // not as leftover bytes.
        qv_value_t out{};
        // Numbers sit directly in the 8 raw bytes. For pointer types the same bytes hold an offset
        // into the string area, where the data proper lies.
        if (!is_pointer_type(type)) {
            std::memcpy(&out, raw.bytes, 8);
            return out;
        }
        int32_t off = raw.offset();
        if (off == kNone) return out;
        const uint8_t* data = c_->strings + off;
        // Reads a little-endian count byte by byte or equivalent helper, whatever the host order;
        // the data pointer is a plain offset into a byte area.
        auto u32 = [](const uint8_t* p) { return qv::get_le32(p); };
        switch (type) {
            case QV_CHAR_PTR:
                // The string is not copied: the pointer leads into c_->strings, so that block must
                // live as long as any attribute value taken from it. const_cast merely fits the
                // client type; writing through it would change the shared string area.
                out.ptr_char = const_cast<char*>(reinterpret_cast<const char*>(data));
                break;
            case QV_BINARY_PTR: {
                // The payload follows a 4-byte length. The block has one byte more than the data,
                // and as it is cleared first, that byte is a zero terminator: 3 data bytes take
                // the header plus 4.
                uint32_t n = u32(data);
                auto* b = static_cast<qv_binary_t*>(
                    monitord_malloc_clear(offsetof(qv_binary_t, data) + n + 1));
                b->length = n;
                std::memcpy(b->data, data + 4, n);
                out.ptr_binary = b;
                break;
            }
            case QV_RSRC_HANDLE_PTR: {
                auto* h = static_cast<qv_resource_handle_t*>(
                    monitord_malloc(sizeof(qv_resource_handle_t)));
                std::memcpy(h, data, sizeof *h);
                out.ptr_rsrc_handle = h;
                break;
            }
            case QV_SD_PTR: {
                uint32_t n = u32(data);
                // Room for at least one element is allocated even when n is 0, so the block is
                // never smaller than a structure with one element.
                auto* sd = static_cast<qv_structured_data_t*>(
                    monitord_malloc_clear(offsetof(qv_structured_data_t, elements) +
                                          sizeof(qv_structured_data_element_t) * (n == 0 ? 1 : n)));
                sd->element_count = n;
                for (uint32_t i = 0; i < n; ++i) {
                    // Elements begin 8 bytes in and take 16 bytes: the type at +0 and the value at
                    // +8. Element 1 therefore has its type at data + 24 and its value at data +
                    // 32.
                    const uint8_t* e = data + 8 + 16 * i;
                    uint32_t t = u32(e);
                    Value v{};
                    std::memcpy(v.bytes, e + 8, 8);
                    sd->elements[i].data_type = static_cast<qv_data_type_t>(t);
                    // Recursion lets an element be a pointer type itself; its 8 bytes are then
                    // another offset into the same string area.
                    sd->elements[i].value = value(t, v);
                }
                out.ptr_sd = sd;
                break;
            }
            case QV_SBS_PTR: {
                int32_t n = static_cast<int32_t>(u32(data));
                auto* s = static_cast<qv_sbs_t*>(
                    monitord_malloc_clear(sizeof(qv_sbs_t) + static_cast<uint32_t>(n)));
                // Copies the 4-byte length word together with the n bytes after it, so the native
                // structure starts with the same length field as the stored form.
                std::memcpy(s, data, 4 + static_cast<uint32_t>(n));
                out.ptr_sbs = s;
                break;
            }
            default: {  // arrays of the base type
                uint32_t n = u32(data);
                auto* a = static_cast<qv_array_t*>(monitord_malloc_clear(
                    offsetof(qv_array_t, elements) + sizeof(qv_value_t) * (n == 0 ? 1 : n)));
                a->element_count = n;
                uint32_t base = base_type(type);
                for (uint32_t i = 0; i < n; ++i) {
                    Value v{};
                    std::memcpy(v.bytes, data + 8 + 8 * i, 8);
                    // Elements are 8-byte values starting at data + 8, so element 2 is read at
                    // data + 24. Going through value() with the base type turns the elements of a
                    // string array into pointers, while numeric elements are copied as they are.
                    a->elements[i] = value(base, v);
                }
                out.ptr_array = a;
                break;
            }
        }
        return out;
    }

  private:
    const ClassView& v_;
    rsrc_class_ctrl* c_;
    std::unordered_map<int32_t, CdbVarietyList*> varieties_;
};

// Gives trace formats and monitord_strdup a real string where a name may be null.
const char* or_none(const char* s) { return s != nullptr ? s : ""; }

// ---- one record of each type ------------------------------------------------

void load_rm(const uint8_t* rec, const std::string& path) {
    // A manager whose definition cannot be loaded is still entered in the table, with empty
    // command, user and condition texts, no properties and class key 0. Its id stays resolvable
    // for the class maps; only a bad or repeated id is fatal.
    RmHead h = decode_rm_head(rec);
    const char* name = rm_name(rec);
    RmDef* def = nullptr;
    RmDefError err;
    int rc = viz_get_rm_info(name, &def, &err);
    if (rc != 0) {
        // Message data: four little-endian words, then an 80-byte name field. At most 79 bytes are
        // copied into the zeroed vector, so a long name is cut but still terminated.
        std::vector<uint8_t> d(4 * 4 + 80, 0);
        qv::put_le32(d.data(), static_cast<uint32_t>(rc));
        qv::put_le32(d.data() + 4, static_cast<uint32_t>(err.sys_errno));
        qv::put_le32(d.data() + 8, static_cast<uint32_t>(err.line));
        qv::put_le32(d.data() + 12, static_cast<uint32_t>(err.pos));
        std::memcpy(d.data() + 16, name, strnlen(name, 79));
        log_error(TMPL_BAD_RMDEF, __FILE_NAME__, __LINE__, kMcdVersion, 1, d.data(),
                  static_cast<int>(d.size()), nullptr);
        MCD_TRACE(TRC_CONFIG, 1,
                  "    Cannot load resource manager %s\n        err=%d, errno=%d, errlin=%d, "
                  "errpos=%d\n        errnam=%s\n",
                  name, rc, err.sys_errno, err.line, err.pos, err.name.c_str());
    }
    // The range test must come first, as it guards the table access after it. A second record with
    // the same id is refused here, not allowed to replace the first.
    if (h.rm_id > CDB_max_rm_id || rsrc_mgr_ctrl_ptrs[h.rm_id] != nullptr)
        bad_cdb(path, "resource manager id " + std::to_string(h.rm_id));
    const char* start = def != nullptr ? def->start_cmd : "";
    const char* user = def != nullptr ? def->user : "";
    uint16_t props = def != nullptr ? def->props : 0;
    const char* cond = def != nullptr && (props & kRmAutoStart) ? def->start_cond : "";
    const char* texts[4] = {name, start, user, cond};
    // The structure and its four strings share one block, each string packed after the last with
    // its terminator. The string fields must therefore not be freed or reallocated on their own.
    size_t bytes = sizeof(rsrc_mgr_ctrl);
    for (const char* t : texts) bytes += std::strlen(t) + 1;
    auto* block = static_cast<char*>(monitord_malloc_clear(bytes));
    auto* rm = new (block) rsrc_mgr_ctrl{};
    char* at = block + sizeof(rsrc_mgr_ctrl);
    // Must keep the same order as texts, since the loop pairs the two arrays by index.
    const char** fields[4] = {&rm->name, &rm->start_cmd, &rm->user, &rm->start_cond};
    for (int i = 0; i < 4; ++i) {
        size_t n = std::strlen(texts[i]) + 1;
        std::memcpy(at, texts[i], n);
        *fields[i] = at;
        at += n;
    }
    rm->word0 = h.word0;
    rm->rm_id = h.rm_id;
    rm->props = props;
    rm->start_time = def != nullptr ? def->start_time : 0;
    rm->class_key = def != nullptr ? def->class_key : 0;
    rm->stop_cmd = nullptr;  // the definition file's stop command is not kept
    // 0 is a valid descriptor and a valid shared memory id, so -1 marks all three as not open.
    rm->fd = -1;
    rm->pipe_fd = -1;
    rm->shm_id = -1;
    // AutoStart waits for its start-condition file; the manager-connection
    // part sets it again when the file appears.
    if ((rm->props & kRmAutoStart) && access(rm->start_cond, F_OK) != 0)
        rm->props &= static_cast<uint16_t>(~kRmAutoStart);
    // start, user and cond were taken from def, so it is released only after the texts are copied
    // and its last field is read.
    monitord_free(def);
    rsrc_mgr_ctrl_ptrs[rm->rm_id] = rm;
    MCD_TRACE(TRC_CONFIG, 1,
              "    Load resource manager %s, ID=%d, ClassKey=%d, Properties=0x%04x, StartTime=%d\n"
              "        StartCommand=%s\n        UserName=%s\n        StartCondition=%s\n",
              rm->name, rm->rm_id, rm->class_key, rm->props, rm->start_time, rm->start_cmd,
              rm->user, rm->start_cond);
}

// Fills the class-level or the resource-level table depending on t. Only resource attributes go on
// to the variety maximum and the NodeIDs handling.
void load_pattrs(Relocator& r, const ClassView& v, rsrc_class_ctrl* c, ClassTable t) {
    bool resource = t == kPattrRsrc;
    uint32_t n = v.count(t);
    CdbPattr* out = alloc_array<CdbPattr>(n);
    (resource ? c->rsrc_pattrs : c->class_pattrs) = out;
    for (uint32_t i = 0; i < n; ++i) {
        PattrEntry e = decode_pattr(v.entry(t, i));
        CdbPattr& a = out[i];
        a.word0 = e.word0;
        a.props = e.props;
        a.name = r.str(e.name);
        a.desc_msg = e.desc_msg;
        a.display_msg = e.display_msg;
        a.group_msg = e.group_msg;
        a.group_id = e.group_id;
        a.default_value = r.value(e.data_type, e.default_value);
        a.attr_id = e.attr_id;
        a.data_type = e.data_type;
        a.variety = r.variety(e.variety);
        a.vv = r.vv(e.vv, e.data_type);
        a.sd = r.sd(e.sd);
        MCD_TRACE(TRC_CONFIG, 2, "        Load persistent %s attribute %s\n",
                  resource ? "Resource" : "Class", or_none(a.name));
        if (!resource) continue;
        uint32_t h = r.highest_variety(a.variety);
        if (h > c->highest_variety) c->highest_variety = static_cast<uint16_t>(h);
        // A resource attribute named NodeIDs of type uint64 array gets a companion, NodeNameList,
        // that is not in the record's table. It lives in c->node_name_list, and cdbi_get_pattr_p
        // returns it when the table search finds nothing.
        if (a.name != nullptr && std::strcmp(a.name, "NodeIDs") == 0 &&
            a.data_type == QV_UINT64_ARRAY) {
            a.desc_msg = MSG_NODEIDS_DESC;
            a.display_msg = MSG_NODEIDS_DISPLAY;
            // The 0x20 bit moves from NodeIDs to its companion: props 0x21 becomes 0x01 here and
            // 0x21 on NodeNameList. The companion's props are derived from the cleared value, so
            // this line has to stay ahead of that one.
            a.props &= ~0x20u;
            // A value of 0 or more also tells cdbi_get_pattr_p that node_name_list has been filled
            // in; load_class presets -1.
            c->nodeids_id = static_cast<int32_t>(a.attr_id);
            CdbPattr& p = c->node_name_list;
            p = CdbPattr{};
            p.word0 = kNodeNameListWord;
            p.props = a.props | 0x20u;
            p.name = "NodeNameList";
            p.desc_msg = MSG_NODENAMES_DESC;
            p.display_msg = MSG_NODENAMES_DISPLAY;
            p.group_msg = a.group_msg;
            p.group_id = a.group_id;
            p.attr_id = kNodeNameListId;
            p.data_type = QV_CHAR_PTR_ARRAY;
            p.default_value.ptr_array = cu_ptr_empty_array_1;
            // Shares the list with NodeIDs, so both attributes belong to the same varieties.
            p.variety = a.variety;
        }
    }
}

void load_dattrs(Relocator& r, const ClassView& v, rsrc_class_ctrl* c, ClassTable t) {
    bool resource = t == kDattrRsrc;
    uint32_t n = v.count(t);
    CdbDattr* out = alloc_array<CdbDattr>(n);
    (resource ? c->rsrc_dattrs : c->class_dattrs) = out;
    for (uint32_t i = 0; i < n; ++i) {
        DattrEntry e = decode_dattr(v.entry(t, i));
        CdbDattr& a = out[i];
        a.word0 = e.word0;
        a.props = e.props;
        a.name = r.str(e.name);
        // Filled in later by load_var_class, and stays null for an attribute that no variable
        // class refers to.
        a.var_class = nullptr;
        a.init_value = r.value(e.data_type, e.init);
        a.min_value = r.value(e.data_type, e.min);
        a.max_value = r.value(e.data_type, e.max);
        a.variety = r.variety(e.variety);
        a.vv = r.vv(e.vv, e.data_type);
        a.sd = r.sd(e.sd);
        a.expr = r.str(e.expr);
        a.rearm = r.str(e.rearm);
        a.data_type = e.data_type;
        a.var_type = e.var_type;
        a.desc_msg = e.desc_msg;
        a.display_msg = e.display_msg;
        a.group_msg = e.group_msg;
        a.group_id = e.group_id;
        a.attr_id = e.attr_id;
        a.expr_desc_msg = e.expr_desc_msg;
        a.rearm_desc_msg = e.rearm_desc_msg;
        // Set by class-level and resource-level attributes alike. load_cmmap reads the flag to
        // decide whether the bound manager gets kRmNeedsShm, so classes must be loaded before the
        // maps.
        if (a.var_type == 0 || a.var_type == 1) c->class_flags |= kClassHasObserved;
        if (resource) {
            uint32_t h = r.highest_variety(a.variety);
            if (h > c->highest_variety) c->highest_variety = static_cast<uint16_t>(h);
        }
        MCD_TRACE(TRC_CONFIG, 2, "        Load dynamic %s attribute %s\n",
                  resource ? "Resource" : "Class", or_none(a.name));
    }
}

// Returns the table for the caller to store and leaves the class untouched; its length remains in
// head.counts.
CdbAction* load_actions(Relocator& r, const ClassView& v, ClassTable t) {
    uint32_t n = v.count(t);
    CdbAction* out = alloc_array<CdbAction>(n);
    for (uint32_t i = 0; i < n; ++i) {
        ActionEntry e = decode_action(v.entry(t, i));
        CdbAction& a = out[i];
        a.word0 = e.word0;
        a.action_id = e.action_id;
        a.props = e.props;
        a.desc_msg = e.desc_msg;
        a.display_msg = e.display_msg;
        a.confirm_msg = e.confirm_msg;
        a.timeout = e.timeout;
        a.permissions = e.permissions;
        a.name = r.str(e.name);
        a.variety = r.variety(e.variety);
        a.in_sd = r.sd(e.in_sd);
        a.out_sd = r.sd(e.out_sd);
    }
    return out;
}

// Copies the record's areas first, then resolves references, and enters the class in the global
// table last. The steps in between depend on that order.
void load_class(const uint8_t* rec, uint32_t len, const std::string& path) {
    ClassView v(rec, len);
    uint16_t id = v.head().class_id;
    if (id > CDB_max_class_id || rsrc_class_ctrl_ptrs[id] != nullptr)
        bad_cdb(path, "class id " + std::to_string(id));
    auto* c = new (monitord_malloc_clear(sizeof(rsrc_class_ctrl))) rsrc_class_ctrl{};
    // The counts taken over with the head are then replaced by those the view reports. Lookups and
    // load_var_class later use head.counts as the array lengths, so they must match the loops that
    // fill the tables.
    c->head = v.head();
    for (uint32_t t = 0; t < kClassTables; ++t)
        c->head.counts[t] = static_cast<uint16_t>(v.count(static_cast<ClassTable>(t)));
    for (uint32_t a = 0; a < kClassAreas; ++a)
        c->areas[a] =
            copy_bytes(v.area(static_cast<ClassArea>(a)), v.area_length(static_cast<ClassArea>(a)));
    c->strings_len = v.strings_length();
    // Must come before the first use of the Relocator below, whose strings are pointers into this
    // copy.
    c->strings = copy_bytes(v.strings(), c->strings_len);
    c->errors = copy_bytes(v.entry(kErrors, 0), v.count(kErrors) * sizeof(ErrorEntry));
    c->table8 = copy_bytes(v.entry(kTable8, 0), v.count(kTable8) * 8);
    c->nodeids_id = -1;
    rst_init(&c->elements, 0);
    cu_gen_resource_handle_ext_1(&c->self.handle, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
                                 0xffff, id, 0);

    Relocator r(v, c);
    c->name = r.str(c->head.slots[kSlotName]);
    c->name2 = r.str(c->head.slots[kSlotName2]);
    MCD_TRACE(TRC_CONFIG, 1, "    Load resource class %s, ID=%d\n", or_none(c->name), id);
    // Takes five consecutive head slots beginning at kSlotSdDefine, so arg_sd follows the slot
    // order of the record.
    for (int i = 0; i < 5; ++i) c->arg_sd[i] = r.sd(c->head.slots[kSlotSdDefine + i]);
    c->class_actions = load_actions(r, v, kActionClass);
    c->rsrc_actions = load_actions(r, v, kActionRsrc);
    load_pattrs(r, v, c, kPattrClass);
    load_dattrs(r, v, c, kDattrClass);
    load_pattrs(r, v, c, kPattrRsrc);
    load_dattrs(r, v, c, kDattrRsrc);
    // Checked after both resource tables are loaded, because either of them can raise the maximum.
    if (c->highest_variety > kMaxVariety)
        bad_cdb(path, "class " + std::to_string(id) + " varieties above 64");
    rsrc_class_ctrl_ptrs[id] = c;
}

void load_var_class(const uint8_t* rec, const std::string& path) {
    VarClassHead h = decode_var_class_head(rec);
    auto* vc =
        static_cast<rsrc_variable_class*>(monitord_malloc_clear(sizeof(rsrc_variable_class)));
    vc->obsv_interval = h.obsv_interval;
    vc->report_interval = h.report_interval;
    vc->pool_len = h.strings_length;
    vc->pool = copy_bytes(rec + sizeof(VarClassHead), h.strings_length);
    // Resolves against the copied pool, so vc->pool has to be set before the first call.
    auto text = [vc](Slot s) -> const char* {
        if (s.offset == kNone) return nullptr;
        return reinterpret_cast<const char*>(vc->pool) + s.offset;
    };
    vc->name = text(h.name);
    vc->compat = text(h.compat);
    vc->ref_count = h.var_count;
    auto* refs = alloc_array<uint32_t>(h.var_count);
    const uint8_t* ids = rec + var_ids_offset(rec);
    for (uint32_t i = 0; i < h.var_count; ++i) {
        // A reference packs the class id in the upper 16 bits and the attribute index in the lower
        // ones. With the class-attribute bit clear, 0x00050003 means resource attribute 3 of class
        // 5; with it set, only the low 15 bits are the index.
        uint32_t ref = qv::get_le32(ids + 4 * i);
        refs[i] = ref;
        uint32_t cid = ref >> 16;
        bool class_attr = (ref & kVarIdClassAttr) != 0;
        uint32_t index = class_attr ? ref & 0x7FFF : ref & 0xFFFF;
        rsrc_class_ctrl* c = cid <= CDB_max_class_id ? rsrc_class_ctrl_ptrs[cid] : nullptr;
        // An unknown class counts as having no attributes, so the one index test below rejects
        // both a missing class and an index past the table: with count 0, even index 0 fails.
        uint32_t count = c == nullptr ? 0 : c->head.counts[class_attr ? kDattrClass : kDattrRsrc];
        if (index >= count) bad_cdb(path, "variable id " + std::to_string(ref));
        (class_attr ? c->class_dattrs : c->rsrc_dattrs)[index].var_class = vc;
    }
    vc->refs = refs;
    rsrc_variable_class_ctrl_ptrs[rsrc_variable_class_count++] = vc;
    MCD_TRACE(TRC_CONFIG, 1,
              "    Load resource var class %s, compat name %s, obsv interval %d, reporting "
              "interval %d\n",
              or_none(vc->name), vc->compat != nullptr ? vc->compat : "No_compat_name",
              vc->obsv_interval, vc->report_interval);
}

void load_cmmap(const uint8_t* rec, uint32_t len, const std::string& path) {
    CmmapHead m = decode_cmmap_head(rec, len);
    // The map is recorded even if the key test below then skips it, so class_mgr_maps holds one
    // entry per map record, not just those that bound a class.
    class_mgr_maps[class_mgr_map_count++] = {m.class_id, m.rm_id, m.first_key, m.last_key};
    MCD_TRACE(TRC_CONFIG, 1, "    Load class to manager map: classID=%d,rmID=%d,1st=%d,last=%d\n",
              m.class_id, m.rm_id, m.first_key, m.last_key);
    rsrc_class_ctrl* c =
        m.class_id <= CDB_max_class_id ? rsrc_class_ctrl_ptrs[m.class_id] : nullptr;
    rsrc_mgr_ctrl* rm = m.rm_id <= CDB_max_rm_id ? rsrc_mgr_ctrl_ptrs[m.rm_id] : nullptr;
    if (c == nullptr || rm == nullptr) bad_cdb(path, "class map of a missing class or manager");
    // A class may have several maps with different key ranges, and the manager's class key selects
    // one. With ranges 1-10 and 11-20 and key 12, the first map returns here and the second binds.
    // A class that no range matches keeps a null rm.
    if (rm->class_key < m.first_key || rm->class_key > m.last_key) return;
    // Overlapping ranges could select two maps for one class; that is refused, since a class has a
    // single manager, catalog and message set.
    if (c->rm != nullptr) bad_cdb(path, "class " + std::to_string(m.class_id) + " bound twice");
    c->rm = rm;
    c->catalog = monitord_strdup(or_none(cmmap_catalog(rec, len)));
    c->msg_set = m.msg_set;
    // Flags accumulate on the manager: one bound class that needs a flag is enough to set it, and
    // later classes do not clear it.
    if (c->class_flags & kClassHasObserved) rm->flags |= kRmNeedsShm;
    if (c->head.props & 0x8000) rm->flags |= kRmGlobalized;
    MCD_TRACE(TRC_CONFIG, 1, "        Class %s mapped to RM %s, catalog=%s, msg_set=%d\n",
              or_none(c->name), rm->name, c->catalog, c->msg_set);
}

// Called after every record has loaded, so a database that is refused leaves the existing version
// file as it was.
void write_cdb_version() {
    std::string path = cfg_path("mc.cdb_vers");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_error_num_text(TMPL_NO_CDB_VERS, __FILE_NAME__, __LINE__, errno, path.c_str());
        monitord_config_exit();
    }
    std::string line = std::string(CDB_version) + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    // A short write does not set errno, so EIO is reported in that case instead of a stale value.
    if (n != static_cast<ssize_t>(line.size())) MCD_SYSCALL_EXIT("write", n < 0 ? errno : EIO);
    close(fd);
}

}  // namespace

// Reads only the header and stores its version text in CDB_version, the value read_reloc_cdb later
// compares with the file it maps.
void get_CDB_version_from_CDB() {
    std::string path = cfg_path("mc.cdb");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) no_cdb(path);
        log_assert(__FILE_NAME__, __LINE__, kMcdVersion, static_cast<uint32_t>(errno), 0,
                   path.c_str());
    }
    uint8_t head[kHeaderSize];
    size_t got = 0;
    // read may return fewer bytes than asked or be interrupted, so it is repeated until the header
    // is complete. End of file or an error ends the loop, and the size test after close catches
    // the incomplete header.
    while (got < sizeof head) {
        ssize_t n = read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof head) bad_cdb(path, "shorter than its header");
    std::snprintf(CDB_version, sizeof CDB_version, "%s", version_text(decode_header(head)).c_str());
}

int read_reloc_cdb() {
    std::string path = cfg_path("mc.cdb");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) no_cdb(path);
        MCD_SYSCALL_EXIT("open", errno);
    }
    MCD_TRACE(TRC_CONFIG, 1, "cfgdata: Opened CDB %s\n", path.c_str());
    struct stat st {};
    if (fstat(fd, &st) != 0) MCD_SYSCALL_EXIT("fstat", errno);
    // The header is decoded before check_file runs, so the mapping must be known to hold at least
    // kHeaderSize bytes.
    if (st.st_size < static_cast<off_t>(kHeaderSize)) bad_cdb(path, "shorter than its header");
    size_t size = static_cast<size_t>(st.st_size);
    void* m = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) MCD_SYSCALL_EXIT("mmap", errno);
    const auto* file = static_cast<const uint8_t*>(m);

    std::string version = version_text(decode_header(file));
    // Catches a database replaced between the earlier header read and this mapping.
    MCD_ASSERT(version == CDB_version, 0, 0, "CDB version changed");

    std::vector<Descriptor> dir;
    Problem p = check_file(file, size, Role::Assembled, &dir);
    if (p) bad_cdb(path, p.text());
    MCD_TRACE(TRC_CONFIG, 1, "cfgdata: Checksum OK for CDB %s\n", path.c_str());

    Header h = decode_header(file);
    CDB_max_rm_id = h.max_rm_id;
    CDB_max_class_id = h.max_class_id;
    // Ids run from 0 to the maximum inclusive: a maximum of 4 needs 5 slots, and 65535 needs
    // 65536.
    rsrc_mgr_ctrl_ptrs = alloc_array<rsrc_mgr_ctrl*>(uint32_t{CDB_max_rm_id} + 1);
    rsrc_class_ctrl_ptrs = alloc_array<rsrc_class_ctrl*>(uint32_t{CDB_max_class_id} + 1);
    class_mgr_map_count = 0;
    rsrc_variable_class_count = 0;

    // Scans the whole directory for one type, so records load in dependency order wherever they
    // lie in the file. Within a type, directory order is kept.
    auto each = [&](uint32_t type, auto&& load) {
        MCD_TRACE(TRC_CONFIG, 1, "cfgdata: Processing data sections of type %s\n",
                  ("DSECT_" + dsect_type_name(type)).c_str());
        for (const Descriptor& d : dir)
            if (d.type == type) load(file + d.offset, d.length);
    };
    auto count = [&](uint32_t type) {
        uint32_t n = 0;
        for (const Descriptor& d : dir) n += d.type == type;
        return n;
    };
    each(DSECT_RSRC_MGR, [&](const uint8_t* rec, uint32_t) { load_rm(rec, path); });
    each(DSECT_CLASS, [&](const uint8_t* rec, uint32_t len) { load_class(rec, len, path); });
    // Counted first because load_var_class appends without a bounds check; the table must have a
    // slot for every record of this type.
    rsrc_variable_class_ctrl_ptrs = alloc_array<rsrc_variable_class*>(count(DSECT_VAR_CLASS));
    each(DSECT_VAR_CLASS, [&](const uint8_t* rec, uint32_t) { load_var_class(rec, path); });
    class_mgr_maps = alloc_array<class_mgr_map>(count(DSECT_CMMAP));
    each(DSECT_CMMAP, [&](const uint8_t* rec, uint32_t len) { load_cmmap(rec, len, path); });

    munmap(m, size);
    close(fd);
    write_cdb_version();

    monitord_flags |= kFlagCdbLoaded;
    nlm_assign_cluster_nodes();
    // acl_refresh(1) is tried only if acl_refresh(0) fails, and the assertion is raised only when
    // both fail.
    if (acl_refresh(0) != 0 && acl_refresh(1) != 0)
        log_assert(__FILE_NAME__, __LINE__, kMcdVersion, 0, 0, "ACL refresh");
    return 0;
}

// ---- lookups ------------------------------------------------------------------

namespace {

// Takes the caller's line so that the assertion points at the lookup that was given the bad id.
// The test for a null table matters before loading: the maximum is then 0, and id 0 would pass the
// range test.
rsrc_class_ctrl* class_of(uint16_t id, int line) {
    if (id > CDB_max_class_id || rsrc_class_ctrl_ptrs == nullptr ||
        rsrc_class_ctrl_ptrs[id] == nullptr)
        log_assert(__FILE_NAME__, line, kMcdVersion, id, CDB_max_class_id, "class id");
    return rsrc_class_ctrl_ptrs[id];
}

// Linear search that returns the first match and skips unnamed entries. A null table is fine as
// long as its count is 0.
template <typename T>
const T* by_name(const T* table, uint32_t n, const char* name) {
    for (uint32_t i = 0; i < n; ++i)
        if (table[i].name != nullptr && std::strcmp(table[i].name, name) == 0) return &table[i];
    return nullptr;
}

[[noreturn]] void bad_kind(int line, uint16_t id, char kind) {
    log_assert(__FILE_NAME__, line, kMcdVersion, id, static_cast<uint32_t>(kind), "lookup kind");
}

}  // namespace

// The counter is wider than the 16-bit maximum on purpose: a uint16_t would wrap at 65535 and the
// <= test would never end the loop. Before loading, the null table makes the result -1.
int cdbi_get_rm_id(const char* name) {
    for (uint32_t i = 0; rsrc_mgr_ctrl_ptrs != nullptr && i <= CDB_max_rm_id; ++i)
        if (rsrc_mgr_ctrl_ptrs[i] != nullptr && std::strcmp(rsrc_mgr_ctrl_ptrs[i]->name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

uint16_t cdbi_get_class_id(const char* name) {
    for (uint32_t i = 0; rsrc_class_ctrl_ptrs != nullptr && i <= CDB_max_class_id; ++i) {
        const rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[i];
        if (c != nullptr && c->name != nullptr && std::strcmp(c->name, name) == 0)
            return static_cast<uint16_t>(i);
    }
    return kNoClass;
}

// Kind 'P' searches class attributes and 'p' resource attributes; another kind is an assertion,
// not a null result. Null means that the name is unknown.
const CdbPattr* cdbi_get_pattr_p(uint16_t id, const char* name, char kind) {
    rsrc_class_ctrl* c = class_of(id, __LINE__);
    if (kind == 'P') return by_name(c->class_pattrs, c->head.counts[kPattrClass], name);
    if (kind != 'p') bad_kind(__LINE__, id, kind);
    const CdbPattr* a = by_name(c->rsrc_pattrs, c->head.counts[kPattrRsrc], name);
    if (a == nullptr && c->nodeids_id >= 0 && std::strcmp(name, "NodeNameList") == 0)
        a = &c->node_name_list;
    return a;
}

const CdbDattr* cdbi_get_dattr_p(uint16_t id, const char* name, char kind) {
    rsrc_class_ctrl* c = class_of(id, __LINE__);
    if (kind == 'D') return by_name(c->class_dattrs, c->head.counts[kDattrClass], name);
    if (kind != 'd') bad_kind(__LINE__, id, kind);
    return by_name(c->rsrc_dattrs, c->head.counts[kDattrRsrc], name);
}

const CdbAction* cdbi_get_action_p(uint16_t id, const char* name, char kind) {
    rsrc_class_ctrl* c = class_of(id, __LINE__);
    if (kind == 'c') return by_name(c->class_actions, c->head.counts[kActionClass], name);
    if (kind != 'r') bad_kind(__LINE__, id, kind);
    return by_name(c->rsrc_actions, c->head.counts[kActionRsrc], name);
}

// The kind is checked up front because the selections below treat anything other than 'c' as a
// resource action.
const CdbAction* cdbi_get_action_by_id(uint16_t id, uint32_t action_id, char kind) {
    rsrc_class_ctrl* c = class_of(id, __LINE__);
    if (kind != 'c' && kind != 'r') bad_kind(__LINE__, id, kind);
    const CdbAction* table = kind == 'c' ? c->class_actions : c->rsrc_actions;
    const uint32_t n = c->head.counts[kind == 'c' ? kActionClass : kActionRsrc];
    for (uint32_t i = 0; i < n; ++i)
        if (table[i].action_id == action_id) return &table[i];
    return nullptr;
}

int cdbi_attr_is_locator(uint16_t id, uint32_t attr_id) {
    return class_of(id, __LINE__)->head.locator == attr_id ? 1 : 0;
}

// The result is the element's index within the definition. A null definition and an unknown name
// both give -1.
int cdbi_get_sd_field_id(const CdbSdDef* sd, const char* name) {
    for (uint32_t i = 0; sd != nullptr && i < sd->count; ++i)
        if (sd->elements[i].name != nullptr && std::strcmp(sd->elements[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}
