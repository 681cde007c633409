// Checks of class-definition database files.  Every number read from the
// file is a bound to check before it is followed; sums are taken in 64 bits
// so that no offset + length can wrap.
#include "mccommon/cdb_reader.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "cdb_messages.h"
#include "qv/coding.h"

namespace mccdb {

namespace {

// Decides whether a class-definition database can be followed without leaving its bytes, and gives
// access to the records that can. check_file() goes from the outside in: header and checksum,
// dsect table, overlaps, each record alone, and last the references between records. Each stage
// relies on the bounds the earlier ones proved, so the order matters, and the first flaw found
// ends the check. ClassCheck does the work for class records, the largest kind. ClassView and the
// name and offset functions at the end test no bounds and expect records that passed.
uint32_t u32(const uint8_t* p, uint64_t off) { return qv::get_le32(p + off); }

Problem make(Flaw f, uint64_t value = 0, std::string where = {}) {
    Problem p;
    p.flaw = f;
    p.value = value;
    p.where = std::move(where);
    return p;
}

// The record checks see only their own bytes, so the caller adds the record's place in the dsect
// table and its type to what they return.
Problem at_dsect(Problem p, uint64_t index, uint32_t type) {
    p.dsect = static_cast<int64_t>(index);
    p.type = type;
    return p;
}

// A NUL-terminated string at `from` + `off` that ends before `to`.
bool string_in(const uint8_t* rec, uint64_t from, uint64_t to, int64_t off) {
    if (off < 0 || from > to) return false;
    uint64_t at = from + static_cast<uint64_t>(off);
    // Also keeps `to - at` from wrapping. With from 16 and to 20, offset 3 leaves one byte, which
    // must be the NUL, and offset 4 fails here.
    if (at >= to) return false;
    return std::memchr(rec + at, '\0', to - at) != nullptr;
}

// The entries of a table: none where its slot is -1.
uint32_t table_count(const ClassHead& h, uint32_t t) {
    // The count of an absent table may be anything, so loops over a table take their limit from
    // here and not from counts[].
    return h.slots[kTableSlot[t]].offset == kNone ? 0 : h.counts[t];
}

// Whether a variable id's index names a dynamic attribute of the class.
bool names_attr(const ClassHead& owner, uint32_t id) {
    // The low half of the id is the index, and for a class attribute bit 15 is masked off as well.
    // The high half, the class id, is not compared with the owner; finding the right owner is up
    // to the caller.
    bool class_attr = (id & kVarIdClassAttr) != 0;
    uint32_t index = class_attr ? id & 0x7FFF : id & 0xFFFF;
    return index < table_count(owner, class_attr ? kDattrClass : kDattrRsrc);
}

// Checks one class record. run() has to establish the head, the string area, the areas and the
// table bounds before the other methods may be used, as they read through those members. A method
// that returns false has left its reason in problem_, and callers return at once so that the first
// reason is kept.
class ClassCheck {
  public:
    ClassCheck(const uint8_t* rec, uint32_t len) : rec_(rec), len_(len) {}
    Problem run();

  private:
    // Returns false so that a check can be written as `condition || fail(...)`.
    bool fail(Flaw f, const Where& w, uint64_t value = 0) {
        problem_ = make(f, value, where_text(w));
        return false;
    }
    bool string(Slot s, bool required, const Where& w) {
        // A required string that is absent falls through to string_in(), which refuses its
        // negative offset.
        if (s.offset == kNone && !required) return true;
        return string_in(rec_, strings_, len_, s.offset) || fail(Flaw::StringBad, w);
    }
    bool data_type(uint32_t t, const Where& w) {
        // Callers test the type before they pass it on to value() or vv(), which choose a layout
        // by it.
        return t <= kLastDataType || fail(Flaw::BadDataType, w, t);
    }
    // A list in an area: its entries' start and count, or none (`at` 0).
    bool list(ClassArea a, Slot s, uint32_t entry_size, const Where& w, uint64_t* at,
              uint32_t* count);
    bool variety(Slot s, const Where& w, uint32_t* highest);
    bool vv(Slot s, uint32_t type, Where w);
    bool sd(Slot s, Where w);
    bool value(uint32_t type, uint64_t at, const Where& w);
    bool attributes(uint32_t t, uint32_t* highest_variety);
    bool actions(uint32_t t);

    const uint8_t* rec_;
    uint32_t len_;
    ClassHead h_{};
    // Start of the string area, from the record's beginning. The area has no length of its own
    // here and is taken to run to the end of the record.
    uint64_t strings_ = 0;
    // Counted from the record's beginning, and only meaningful where area_present_ is set.
    uint64_t area_at_[kClassAreas] = {};
    bool area_present_[kClassAreas] = {};
    Problem problem_;
};

// A list is an 8-byte head, with the entry count in its second word, followed by the entries. An
// absent list succeeds with a count of 0, so the callers' loops simply do not run.
bool ClassCheck::list(ClassArea a, Slot s, uint32_t entry_size, const Where& w, uint64_t* at,
                      uint32_t* count) {
    *at = 0;
    *count = 0;
    if (s.offset == kNone) return true;
    uint64_t alen = h_.area_lengths[a];
    // The head must lie in the area before its count can be read.
    if (!area_present_[a] || s.offset < 0 || uint64_t(s.offset) + 8 > alen)
        return fail(Flaw::ListPast, w);
    uint64_t head = area_at_[a] + uint64_t(s.offset);
    uint32_t n = u32(rec_, head + 4);
    // With an area of 40 bytes, offset 8 and 8-byte entries, a count of 3 ends exactly at 40 and
    // passes, while 4 would need 48.
    if (uint64_t(s.offset) + 8 + uint64_t{n} * entry_size > alen) return fail(Flaw::ListPast, w);
    *at = head + 8;
    *count = n;
    return true;
}

// Raises *highest to the largest upper end among the ranges. With a null `highest` only the bounds
// of the list are checked. The limit itself is tested at the end of run().
bool ClassCheck::variety(Slot s, const Where& w, uint32_t* highest) {
    uint64_t at;
    uint32_t n;
    if (!list(kVarietyArea, s, sizeof(VarietyRange), w, &at, &n)) return false;
    for (uint32_t i = 0; i < n && highest; ++i)
        *highest = std::max(*highest, decode_variety(rec_ + at + 8 * uint64_t{i}).last);
    return true;
}

// Takes `w` by value because it goes on to name the single entries in it.
bool ClassCheck::vv(Slot s, uint32_t type, Where w) {
    uint64_t at;
    uint32_t n;
    if (!list(kVvArea, s, sizeof(VvEntry), w, &at, &n)) return false;
    // Only the low value may be of a pointer type: the element type of an
    // array attribute.
    w.sub = Field::VvValue;
    for (uint32_t i = 0; i < n; ++i) {
        w.sub_index = i;
        // The low value stands at the start of the entry. For a base type that is not a pointer
        // type value() accepts at once, so only the list's bounds count.
        if (!value(base_type(type), at + uint64_t{i} * sizeof(VvEntry), w)) return false;
    }
    return true;
}

// Checks each element's name, then its data type, and only then the valid values, which are read
// according to that type.
bool ClassCheck::sd(Slot s, Where w) {
    uint64_t at;
    uint32_t n;
    if (!list(kSdArea, s, sizeof(SdElement), w, &at, &n)) return false;
    w.sub = Field::Element;
    for (uint32_t i = 0; i < n; ++i) {
        SdElement e = decode_sd_element(rec_ + at + uint64_t{i} * sizeof(SdElement));
        w.sub_index = i;
        w.leaf = Field::Name;
        if (!string(e.name, true, w)) return false;
        w.leaf = Field::DataType;
        if (!data_type(e.data_type, w)) return false;
        w.leaf = Field::Vv;
        // The valid-value slot is followed only when the flag is exactly 1; otherwise its content
        // is ignored.
        if (e.has_vv == 1 && !vv(e.vv, e.data_type, w)) return false;
    }
    return true;
}

// A stored value at `at` of the record, laid out as the client value model:
// the pointer types hold the string-area offset of their data.  Structured
// data does not nest, so the recursion ends after an array of structured
// data, its elements and their arrays.
bool ClassCheck::value(uint32_t type, uint64_t at, const Where& w) {
    // Other types hold their data in the value itself, so there is no offset to follow.
    if (!is_pointer_type(type)) return true;
    int32_t off = static_cast<int32_t>(u32(rec_, at));
    if (off == kNone) return true;
    // Only kNone means absent. Any other negative offset is a flaw, and would become a huge number
    // in the cast below.
    if (off < 0) return fail(Flaw::ValuePast, w);
    uint64_t data = strings_ + uint64_t(off);
    // Whether n bytes from `data` lie in the record. The first test is needed because `len_ -
    // data` would wrap if data lay past the end.
    auto fits = [&](uint64_t n) { return data <= len_ && n <= len_ - data; };
    switch (type) {
        case 8:  // string
            return string_in(rec_, strings_, len_, off) || fail(Flaw::ValuePast, w);
        case 9:  // binary: length, bytes
            // The length word must fit before it is read; a length of 10 then needs 14 bytes in
            // all.
            return (fits(4) && fits(4 + uint64_t{u32(rec_, data)})) || fail(Flaw::ValuePast, w);
        case 10:  // resource handle
            return fits(20) || fail(Flaw::ValuePast, w);
        case 11: {  // structured data: count, pad, {type, pad, value}
            if (!fits(8)) return fail(Flaw::ValuePast, w);
            uint32_t n = u32(rec_, data);
            // Three elements need 8 + 48 = 56 bytes. Once this holds, the type and value words of
            // each element can be read without a further test.
            if (!fits(8 + 16 * uint64_t{n})) return fail(Flaw::ValuePast, w);
            for (uint32_t i = 0; i < n; ++i) {
                uint64_t e = data + 8 + 16 * uint64_t{i};
                uint32_t t = u32(rec_, e);
                if (!data_type(t, w)) return false;
                // Without this an element could point back at the structure that holds it, and the
                // recursion would not end.
                if (t == 11 || t == 22) return fail(Flaw::NestedData, w, t);
                if (!value(t, e + 8, w)) return false;
            }
            return true;
        }
        case 12: {  // structured byte string: signed length, bytes
            if (!fits(4)) return fail(Flaw::ValuePast, w);
            int32_t n = static_cast<int32_t>(u32(rec_, data));
            // The sign is tested first: -4 would widen to 2^64 - 4, and adding 4 would wrap to 0,
            // which fits.
            return (n >= 0 && fits(4 + uint64_t(n))) || fail(Flaw::ValuePast, w);
        }
        // Reached by the pointer types not listed above. A count of 3 needs 8 + 24 = 32 bytes.
        default: {  // arrays: count, pad, values of the base type
            if (!fits(8)) return fail(Flaw::ValuePast, w);
            uint32_t n = u32(rec_, data);
            if (!fits(8 + 8 * uint64_t{n})) return fail(Flaw::ValuePast, w);
            uint32_t base = base_type(type);
            // Elements that are not pointers are covered by the size test, so only pointer
            // elements are visited one by one.
            if (!is_pointer_type(base)) return true;
            for (uint32_t i = 0; i < n; ++i)
                if (!value(base, data + 8 + 8 * uint64_t{i}, w)) return false;
            return true;
        }
    }
}

// Checks one attribute table, whose extent run() has already tested. The persistent and dynamic
// tables differ in entry layout; the dynamic one adds initial, minimum and maximum values and two
// optional expressions.
bool ClassCheck::attributes(uint32_t t, uint32_t* highest_variety) {
    bool dynamic = t == kDattrClass || t == kDattrRsrc;
    bool resource = t == kPattrRsrc || t == kDattrRsrc;
    uint32_t n = table_count(h_, t);
    // For an absent table this is a meaningless number, but n is then 0 and it is not used.
    uint64_t base = uint64_t(h_.slots[kTableSlot[t]].offset);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = rec_ + base + uint64_t{i} * kTableEntrySize[t];
        // The same entry as `e`, as an offset: value() works on offsets in the record, the
        // decoders on pointers.
        uint64_t e_at = base + uint64_t{i} * kTableEntrySize[t];
        Where w{.table = t, .index = i};
        auto at = [&](Field f) {
            Where x = w;
            x.field = f;
            return x;
        };
        // Class attributes have their variety lists bounded too, but only those of resource
        // attributes count towards the highest variety.
        uint32_t* highest = resource ? highest_variety : nullptr;
        if (!dynamic) {
            PattrEntry a = decode_pattr(e);
            // The order matters: the data type has to be known before the default value and the
            // valid values are read by it.
            if (!string(a.name, true, at(Field::Name)) ||
                !data_type(a.data_type, at(Field::DataType)) ||
                !value(a.data_type, e_at + offsetof(PattrEntry, default_value),
                       at(Field::Default)) ||
                !variety(a.variety, at(Field::Variety), highest) ||
                !vv(a.vv, a.data_type, at(Field::Vv)) || !sd(a.sd, at(Field::Sd)))
                return false;
        } else {
            DattrEntry a = decode_dattr(e);
            if (!string(a.name, true, at(Field::Name)) ||
                !data_type(a.data_type, at(Field::DataType)) ||
                !value(a.data_type, e_at + offsetof(DattrEntry, init), at(Field::Init)) ||
                !value(a.data_type, e_at + offsetof(DattrEntry, min), at(Field::Min)) ||
                !value(a.data_type, e_at + offsetof(DattrEntry, max), at(Field::Max)) ||
                !variety(a.variety, at(Field::Variety), highest) ||
                !vv(a.vv, a.data_type, at(Field::Vv)) || !sd(a.sd, at(Field::Sd)) ||
                !string(a.expr, false, at(Field::Expr)) ||
                !string(a.rearm, false, at(Field::Rearm)))
                return false;
        }
    }
    return true;
}

// The variety lists of actions are bounded but do not count towards the highest variety, hence the
// null pointer.
bool ClassCheck::actions(uint32_t t) {
    uint32_t n = table_count(h_, t);
    uint64_t base = uint64_t(h_.slots[kTableSlot[t]].offset);
    for (uint32_t i = 0; i < n; ++i) {
        ActionEntry a = decode_action(rec_ + base + uint64_t{i} * sizeof(ActionEntry));
        Where w{.table = t, .index = i};
        auto at = [&](Field f) {
            Where x = w;
            x.field = f;
            return x;
        };
        if (!string(a.name, true, at(Field::Name)) ||
            !variety(a.variety, at(Field::Variety), nullptr) || !sd(a.in_sd, at(Field::InSd)) ||
            !sd(a.out_sd, at(Field::OutSd)))
            return false;
    }
    return true;
}

Problem ClassCheck::run() {
    if (len_ < sizeof(ClassHead)) return make(Flaw::RecordShort);
    h_ = decode_class_head(rec_);
    int32_t s = h_.slots[kSlotStrings].offset;
    // An offset equal to the length passes as an empty string area, but the required name below
    // then fails.
    if (s < 0 || uint64_t(s) > len_)
        return make(Flaw::AreaPast, 0, where_text({.field = Field::Strings}));
    strings_ = uint64_t(s);
    if (!string(h_.slots[kSlotName], true, {.field = Field::Name}) ||
        !string(h_.slots[kSlotName2], false, {.field = Field::Name2}))
        return problem_;
    // Has to come before any sd() or attributes() call, since list() refuses an area that is not
    // marked present.
    for (uint32_t a = 0; a < kClassAreas; ++a) {
        int32_t off = h_.slots[kAreaSlot[a]].offset;
        if (off == kNone) continue;
        if (off < 0 || uint64_t(off) + h_.area_lengths[a] > len_)
            return make(Flaw::AreaPast, 0, where_text({.area = a}));
        area_at_[a] = uint64_t(off);
        area_present_[a] = true;
    }
    for (uint32_t t = 0; t < kClassTables; ++t) {
        int32_t off = h_.slots[kTableSlot[t]].offset;
        if (off == kNone) continue;
        // Covers all entries at once, so the loops over them need no test of their own. A table of
        // 3 entries of 40 bytes at offset 100 needs a record of at least 220 bytes. For the 8-byte
        // table this is the only check; its entries are not examined.
        if (off < 0 || uint64_t(off) + uint64_t{h_.counts[t]} * kTableEntrySize[t] > len_)
            return make(Flaw::TablePast, 0, where_text({.table = t}));
    }
    const Field args[] = {Field::SdDefine, Field::SdUndefine, Field::SdOnline, Field::SdOffline,
                          Field::SdReset};
    // Relies on the five slots following one another from kSlotSdDefine in the order of `args`.
    for (uint32_t i = 0; i < 5; ++i)
        if (!sd(h_.slots[kSlotSdDefine + i], {.field = args[i]})) return problem_;
    uint32_t highest = 0;
    for (uint32_t t : {kPattrClass, kDattrClass, kPattrRsrc, kDattrRsrc})
        if (!attributes(t, &highest)) return problem_;
    if (!actions(kActionClass) || !actions(kActionRsrc)) return problem_;
    uint64_t errors = uint64_t(h_.slots[kSlotErrors].offset);
    for (uint32_t i = 0; i < table_count(h_, kErrors); ++i) {
        ErrorEntry e = decode_error(rec_ + errors + uint64_t{i} * sizeof(ErrorEntry));
        if (!string(e.text, false, {.table = kErrors, .index = i, .field = Field::Text}) ||
            !sd(e.sd, {.table = kErrors, .index = i, .field = Field::Sd}))
            return problem_;
    }
    // Tested last, so it is reported only for a record that is sound in all else.
    if (highest > kMaxVariety) return make(Flaw::VarietyAbove64, highest);
    return {};
}

// Where the known records lie: none may reach into the header, the dsect
// table or another record, so that a fix-up of one never changes another.
Problem check_overlaps(const std::vector<Descriptor>& dir, uint64_t table_end) {
    struct Span {
        uint64_t from, to, index;
    };
    std::vector<Span> spans;
    // Class hash dsects, unknown types and empty records are left out and may lie anywhere.
    for (uint64_t i = 0; i < dir.size(); ++i)
        if (dir[i].type >= DSECT_RSRC_MGR && dir[i].type <= DSECT_CMMAP && dir[i].length > 0)
            spans.push_back({dir[i].offset, uint64_t{dir[i].offset} + dir[i].length, i});
    // The index breaks ties, so of two records with the same start the later one in the dsect
    // table is always reported.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.from != b.from ? a.from < b.from : a.index < b.index;
    });
    // Starting at the table's end makes a record that reaches into the header or the table fail
    // like an overlap. With an end of 100, records at 100 to 140 and 140 to 160 pass, and one
    // starting at 130 instead of 140 fails.
    uint64_t end = table_end;
    for (const Span& s : spans) {
        if (s.from < end) return at_dsect(make(Flaw::DsectOverlap), s.index, dir[s.index].type);
        end = s.to;
    }
    return {};
}

// An assembled database holds together as its readers need it.
Problem check_assembled(const uint8_t* file, const Header& h, const std::vector<Descriptor>& dir) {
    // Each holds, by id, the index of the dsect that claimed it, or -1 for none. The extra place
    // lets the highest id itself be used as an index.
    std::vector<int64_t> rms(size_t{h.max_rm_id} + 1, -1), classes(size_t{h.max_class_id} + 1, -1),
        maps(size_t{h.max_class_id} + 1, -1);
    std::unordered_set<std::string_view> names;
    for (uint64_t i = 0; i < dir.size(); ++i) {
        const uint8_t* rec = file + dir[i].offset;
        auto here = [&](Flaw f, uint64_t v) { return at_dsect(make(f, v), i, dir[i].type); };
        if (dir[i].type == DSECT_RSRC_MGR) {
            uint16_t id = decode_rm_head(rec).rm_id;
            // Must precede the lookup, which would otherwise read past the vector.
            if (id > h.max_rm_id) return here(Flaw::RmIdAbove, id);
            if (rms[id] >= 0) return here(Flaw::RmIdTaken, id);
            rms[id] = int64_t(i);
            if (!names.insert(rm_name(rec)).second) return here(Flaw::RmNameTwice, 0);
        } else if (dir[i].type == DSECT_CLASS) {
            uint16_t id = qv::get_le16(rec + kClassIdOffset);
            if (id > h.max_class_id || id > kMaxClassId) return here(Flaw::ClassIdAbove, id);
            if (classes[id] >= 0) return here(Flaw::ClassIdTaken, id);
            classes[id] = int64_t(i);
        }
    }
    // A separate pass, because a class map may stand before the class or resource manager it
    // names. Several classes may share a resource manager, but a class is mapped only once.
    for (uint64_t i = 0; i < dir.size(); ++i) {
        if (dir[i].type != DSECT_CMMAP) continue;
        CmmapHead m = decode_cmmap_head(file + dir[i].offset, dir[i].length);
        auto here = [&](Flaw f, uint64_t v) { return at_dsect(make(f, v), i, dir[i].type); };
        if (m.class_id >= classes.size() || classes[m.class_id] < 0)
            return here(Flaw::CmmapNoClass, m.class_id);
        if (m.rm_id >= rms.size() || rms[m.rm_id] < 0) return here(Flaw::CmmapNoRm, m.rm_id);
        if (maps[m.class_id] >= 0) return here(Flaw::CmmapTwice, m.class_id);
        maps[m.class_id] = int64_t(i);
    }
    // The opposite direction: a class without a map is reported at the class's own dsect.
    for (size_t id = 0; id < classes.size(); ++id)
        if (classes[id] >= 0 && maps[id] < 0)
            return at_dsect(make(Flaw::ClassNoCmmap, id), uint64_t(classes[id]), DSECT_CLASS);
    for (uint64_t i = 0; i < dir.size(); ++i) {
        if (dir[i].type != DSECT_VAR_CLASS) continue;
        const uint8_t* rec = file + dir[i].offset;
        VarClassHead v = decode_var_class_head(rec);
        uint64_t ids = var_ids_offset(rec);
        for (uint32_t k = 0; k < v.var_count; ++k) {
            uint32_t id = u32(rec, ids + 4 * uint64_t{k});
            // Id 0x00020005 belongs to class 2, and its low half, 5, is then looked up in that
            // class's tables.
            uint32_t cid = id >> 16;
            if (cid >= classes.size() || classes[cid] < 0)
                return at_dsect(make(Flaw::VarNoClass, id), i, DSECT_VAR_CLASS);
            ClassHead owner = decode_class_head(file + dir[size_t(classes[cid])].offset);
            if (!names_attr(owner, id))
                return at_dsect(make(Flaw::VarIdNoAttr, id, where_text({.field = Field::VarIds})),
                                i, DSECT_VAR_CLASS);
        }
    }
    return {};
}

}  // namespace

uint64_t covered_end(const uint8_t* file, uint64_t size) {
    // The word at offset 0 does not count four bytes of the total, hence the 4. The file size caps
    // the result, because check_header() lets an assembled file's length word equal the full size.
    return std::min<uint64_t>(size, uint64_t{u32(file, 0)} + 4);
}

// The size is tested before the header is decoded, and the checksum is taken only once the length
// has been found to fit.
Problem check_header(const uint8_t* file, uint64_t size, Role role) {
    if (size < kHeaderSize) return make(Flaw::ShortFile);
    Header h = decode_header(file);
    if (h.format != kFormatWord) return make(Flaw::BadFormat);
    uint64_t end = uint64_t{h.length} + 4;
    // For a file of 1000 bytes a Cdef length may be at most 996, while the other role accepts up
    // to 1000.
    if (role == Role::Cdef ? end > size : h.length > size) return make(Flaw::LengthPastFile);
    if (end < kHeaderSize) return make(Flaw::LengthBelowHeader);
    uint32_t sum = role == Role::Cdef ? cdef_checksum(file, size) : assembled_checksum(file, size);
    if (sum != h.checksum) return make(Flaw::BadChecksum);
    return {};
}

Problem check_rm(const uint8_t* rec, uint32_t len) {
    if (len < sizeof(RmHead)) return make(Flaw::RecordShort);
    // The name's offset counts from the end of the head, as rm_name() also assumes.
    if (!string_in(rec, sizeof(RmHead), len, int64_t{decode_rm_head(rec).name_offset}))
        return make(Flaw::StringBad, 0, where_text({.field = Field::Name}));
    return {};
}

Problem check_class(const uint8_t* rec, uint32_t len) { return ClassCheck(rec, len).run(); }

// The record is a head, then the strings, then the variable ids. A null `owner` leaves the ids'
// meaning unchecked and tests the layout only.
Problem check_var_class(const uint8_t* rec, uint32_t len, const ClassHead* owner) {
    if (len < sizeof(VarClassHead)) return make(Flaw::RecordShort);
    VarClassHead v = decode_var_class_head(rec);
    uint64_t strings_end = sizeof(VarClassHead) + uint64_t{v.strings_length};
    if (strings_end > len) return make(Flaw::AreaPast, 0, where_text({.field = Field::Strings}));
    if (!string_in(rec, sizeof(VarClassHead), strings_end, v.name.offset))
        return make(Flaw::StringBad, 0, where_text({.field = Field::Name}));
    if (v.compat.offset != kNone &&
        !string_in(rec, sizeof(VarClassHead), strings_end, v.compat.offset))
        return make(Flaw::StringBad, 0, where_text({.field = Field::Compat}));
    // The ids start right where the strings end. With 12 bytes of strings and 3 ids, 24 bytes must
    // follow the head.
    if (strings_end + 4 * uint64_t{v.var_count} > len)
        return make(Flaw::TablePast, 0, where_text({.field = Field::VarIds}));
    if (owner == nullptr) return {};
    for (uint32_t k = 0; k < v.var_count; ++k) {
        uint32_t id = u32(rec, strings_end + 4 * uint64_t{k});
        if (!names_attr(*owner, id))
            return make(Flaw::VarIdNoAttr, id, where_text({.field = Field::VarIds}));
    }
    return {};
}

Problem check_cmmap(const uint8_t* rec, uint32_t len) {
    if (len < kCmmapMin) return make(Flaw::RecordShort);
    CmmapHead m = decode_cmmap_head(rec, len);
    // A strings_offset past the record's end is refused by string_in() as well. The ids in the
    // head are looked up only in check_assembled().
    if (m.catalog.offset != kNone && !string_in(rec, m.strings_offset, len, m.catalog.offset))
        return make(Flaw::StringBad, 0, where_text({.field = Field::Catalog}));
    return {};
}

// Returns the first problem found, or an empty one. `out` may be null and is written only on
// success.
Problem check_file(const uint8_t* file, uint64_t size, Role role, std::vector<Descriptor>* out) {
    if (Problem p = check_header(file, size, role)) return p;
    uint64_t end = covered_end(file, size);
    uint64_t n = u32(file, 24);
    uint64_t table_end = kHeaderSize + kDescriptorSize * n;
    // Comes before the vector is sized, so a wild count cannot ask for more entries than the file
    // has room for.
    if (table_end > end) return make(Flaw::DirectoryPastEnd, n);
    std::vector<Descriptor> dir(n);
    for (uint64_t i = 0; i < n; ++i) {
        dir[i] = decode_descriptor(file + kHeaderSize + kDescriptorSize * i);
        if (uint64_t{dir[i].offset} + dir[i].length > end)
            return at_dsect(make(Flaw::DsectPastEnd), i, dir[i].type);
        // In a Cdef file such a type is accepted, and the record's content is then left
        // unexamined.
        if (role == Role::Assembled && dir[i].type > DSECT_CLASS_HASH)
            return at_dsect(make(Flaw::TypeAbove7), i, dir[i].type);
    }
    if (Problem p = check_overlaps(dir, table_end)) return p;
    const uint8_t* first_class = nullptr;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* rec = file + dir[i].offset;
        Problem p;
        switch (dir[i].type) {
            case DSECT_RSRC_MGR:
                p = check_rm(rec, dir[i].length);
                break;
            case DSECT_CLASS:
                p = check_class(rec, dir[i].length);
                if (!p && first_class == nullptr) first_class = rec;
                break;
            case DSECT_VAR_CLASS:
                // The class may come later in the table, so the ids are compared with it in a
                // second pass below.
                p = check_var_class(rec, dir[i].length, nullptr);
                break;
            case DSECT_CMMAP:
                p = check_cmmap(rec, dir[i].length);
                break;
            default:
                break;
        }
        if (p) return at_dsect(p, i, dir[i].type);
    }
    // All variable ids are held against the first class dsect, whatever class id they carry.
    // Without a class dsect this step is skipped.
    if (role == Role::Cdef && first_class != nullptr) {
        ClassHead owner = decode_class_head(first_class);
        for (uint64_t i = 0; i < n; ++i) {
            if (dir[i].type != DSECT_VAR_CLASS) continue;
            if (Problem p = check_var_class(file + dir[i].offset, dir[i].length, &owner))
                return at_dsect(p, i, dir[i].type);
        }
    }
    if (role == Role::Assembled) {
        if (Problem p = check_assembled(file, decode_header(file), dir)) return p;
    }
    if (out) *out = std::move(dir);
    return {};
}

// Decodes the head without any test, so the record must have passed check_class(). The pointers
// handed out lead into the record, which has to outlive their use.
ClassView::ClassView(const uint8_t* rec, uint32_t len)
    : rec_(rec), len_(len), head_(decode_class_head(rec)) {
    strings_ = static_cast<uint32_t>(head_.slots[kSlotStrings].offset);
}

uint32_t ClassView::count(ClassTable t) const { return table_count(head_, t); }

// `i` must be below count(t). For an absent table the offset is negative and the result would be
// no entry at all.
const uint8_t* ClassView::entry(ClassTable t, uint32_t i) const {
    return rec_ + head_.slots[kTableSlot[t]].offset + uint64_t{i} * kTableEntrySize[t];
}

const uint8_t* ClassView::area(ClassArea a) const {
    int32_t off = head_.slots[kAreaSlot[a]].offset;
    return off == kNone ? nullptr : rec_ + off;
}

uint32_t ClassView::area_length(ClassArea a) const {
    // The stored length is ignored when the area is absent, so this agrees with the null pointer
    // from area().
    return head_.slots[kAreaSlot[a]].offset == kNone ? 0 : head_.area_lengths[a];
}

const char* ClassView::string(Slot s) const {
    if (s.offset == kNone) return nullptr;
    return reinterpret_cast<const char*>(rec_ + strings_ + s.offset);
}

const char* rm_name(const uint8_t* rec) {
    return reinterpret_cast<const char*>(rec + sizeof(RmHead) + decode_rm_head(rec).name_offset);
}

const char* var_class_name(const uint8_t* rec) {
    return reinterpret_cast<const char*>(rec + sizeof(VarClassHead) +
                                         decode_var_class_head(rec).name.offset);
}

// The same place that check_var_class() computes as the end of the strings, here without the
// bounds test.
uint32_t var_ids_offset(const uint8_t* rec) {
    return sizeof(VarClassHead) + decode_var_class_head(rec).strings_length;
}

// Null when the record names no catalogue; otherwise the offset counts from the start of the
// record's strings.
const char* cmmap_catalog(const uint8_t* rec, uint32_t len) {
    CmmapHead m = decode_cmmap_head(rec, len);
    if (m.catalog.offset == kNone) return nullptr;
    return reinterpret_cast<const char*>(rec + m.strings_offset + m.catalog.offset);
}

}  // namespace mccdb
