// Writes class-definition files from a text description (see README.md): a
// whole "mc.cdb", or with --cdef one ".cdef" per class; and reads either
// back with --check.  Written from the file format alone; it shares no code
// with the assembler or with any reader of the format.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qv/coding.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Written at header offset 8 by assemble(). check() reports a mismatch as "format bad" but does
// not fail because of it.
constexpr uint32_t kFormat = 0x666D7431;
// Marks an absent offset. Zero cannot do that job, because offset 0 is valid: it is where the
// first string or list of an area lies.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Byte sizes of the fixed class head and of one entry in each table. Table offsets count from the
// start of the record, so the first table lies at kClassHead.
constexpr uint32_t kClassHead = 224, kPattr = 72, kDattr = 136, kAction = 56, kError = 48;
constexpr uint32_t kVvEntry = 24, kSdElement = 32;

// The put helpers overwrite bytes that exist already, so the buffer must be sized first. put16
// keeps the low 16 bits of its argument.
void put16(Bytes& b, size_t off, uint32_t v) { qv::put_le16(&b[off], static_cast<uint16_t>(v)); }
void put32(Bytes& b, size_t off, uint32_t v) { qv::put_le32(&b[off], v); }
void put64(Bytes& b, size_t off, uint64_t v) { qv::put_le64(&b[off], v); }

// Returns false so that a caller can report and leave in one statement. Functions with an int
// result write "return fail(...), 1", where the comma turns it into an exit status.
bool fail(const std::string& why) {
    std::cerr << "cdbfixture: " << why << "\n";
    return false;
}

// ---- the description's words ----

// A line's words: blanks separate them, "#" outside quotes starts a
// comment, and a word (or the value of NAME=VALUE) may be quoted with ""
// (\" and \\ inside).  A word is an option when it has an "=" before any
// quote.
struct Word {
    std::string text;
    // Index of the first "=" in text after quotes and backslashes are removed, so text can be cut
    // there directly; npos for a positional word.
    size_t eq = std::string::npos;
};

// Splits one line. For example, name="a b" # note gives a single word with text "name=a b" and eq
// 4. False means a quote was left open.
bool split_words(const std::string& line, std::vector<Word>& words) {
    words.clear();
    Word w;
    // in_word is kept apart from w.text so that "" still counts as a word, an empty one.
    // was_quoted remembers a quote anywhere earlier in the current word.
    bool in_word = false, quoted = false, was_quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // A backslash takes the next character as it is, whatever it is, so \n yields the
            // letter n. As the last character of a line it is kept, but the quote is then still
            // open and the line fails.
            if (c == '\\' && i + 1 < line.size()) {
                w.text += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                w.text += c;
            }
        } else if (c == '"') {
            quoted = in_word = was_quoted = true;
        } else if (c == '#') {
            // A "#" also ends a word it touches: a#b yields "a", which is pushed after the loop.
            break;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            // Counting \r as a blank lets descriptions with CRLF line ends read the same as
            // others.
            if (in_word) words.push_back(w);
            w = Word{};
            in_word = was_quoted = false;
        } else {
            // The first "=" counts, so a=b=c is option "a" with value "b=c". After a quote the "="
            // is ordinary text, which makes "a"=b a positional word.
            if (c == '=' && !was_quoted && w.eq == std::string::npos) w.eq = w.text.size();
            w.text += c;
            in_word = true;
        }
    }
    if (quoted) return false;
    if (in_word) words.push_back(w);
    return true;
}

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so 010 reads as 8. The "-" test
// is needed because strtoull accepts a minus sign and wraps the value. On failure v is left as it
// was.
bool to_number(const std::string& s, uint64_t max, uint64_t& v) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || n > max) return false;
    v = n;
    return true;
}

// Besides serving the description, these numbers steer ClassBuilder::value(), which treats 8 and
// 19 as strings and 6, 7, 17 and 18 as floating point. Keep the two in step.
const std::map<std::string, uint32_t> kTypeNames = {
    {"int32", 2},          {"uint32", 3},        {"int64", 4},         {"uint64", 5},
    {"float32", 6},        {"float64", 7},       {"string", 8},        {"binary", 9},
    {"handle", 10},        {"sd", 11},           {"sbs", 12},          {"int32_array", 13},
    {"uint32_array", 14},  {"int64_array", 15},  {"uint64_array", 16}, {"float32_array", 17},
    {"float64_array", 18}, {"string_array", 19}, {"binary_array", 20}, {"handle_array", 21},
    {"sd_array", 22}};
const std::map<std::string, uint32_t> kVarTypes = {
    {"counter", 0}, {"quantity", 1}, {"state", 2}, {"quantum", 3}};
// Letters are ORed together by the "perm" option. "r" is the union of q, l, e and v, "w" the union
// of d, c, s and o, and "a" lies outside both: "ra" gives 0x10F.
const std::map<char, uint32_t> kPermissions = {{'q', 0x1},   {'l', 0x2},  {'e', 0x4},  {'v', 0x8},
                                               {'d', 0x10},  {'c', 0x20}, {'s', 0x40}, {'o', 0x80},
                                               {'a', 0x100}, {'r', 0xF},  {'w', 0xF0}};

// Looks the word up as a name first and reads it as a number otherwise, so a description can also
// use values that have no name in the table.
bool named_number(const std::string& s, const std::map<std::string, uint32_t>& names, uint32_t& v) {
    auto it = names.find(s);
    if (it != names.end()) {
        v = it->second;
        return true;
    }
    uint64_t n;
    if (!to_number(s, 0xFFFFFFFFu, n)) return false;
    v = static_cast<uint32_t>(n);
    return true;
}

// A directive's words: positional ones, then NAME=VALUE options.
struct Directive {
    // args[0] is the directive's own name. parse() puts the first word here even if it holds an
    // "=", so args is not empty when directive() runs.
    std::vector<std::string> args;
    // An option given twice on a line keeps the later value.
    std::map<std::string, std::string> opts;
    // Filled by text() and read by unused(); a key's presence is what counts, not the bool.
    std::map<std::string, bool> used;

    bool has(const std::string& k) const { return opts.count(k) != 0; }
    // Test has() first. opts[k] would insert an empty value for a missing option, and has() would
    // answer true from then on. Reading also marks the option as known, which keeps it out of
    // unused().
    const std::string& text(const std::string& k) {
        used[k] = true;
        return opts[k];
    }
    // A missing option is a success that leaves v alone, so the field's initial value acts as the
    // default. False means the option is there but is not a number up to max.
    bool number(const std::string& k, uint64_t max, uint32_t& v) {
        if (!has(k)) return true;
        uint64_t n;
        if (!to_number(text(k), max, n)) return false;
        v = static_cast<uint32_t>(n);
        return true;
    }
    // The options that no builder read.
    std::string unused() const {
        // The map is sorted, so with several unread options the alphabetically first one is
        // reported.
        for (const auto& [k, v] : opts)
            if (!used.count(k)) return k;
        return "";
    }
};

// ---- what a description holds ----

struct Attr {
    std::string name;
    uint32_t type = 0, var_type = 0;
    // Without an id option the entry's position in its table is written, which is why "id=0" must
    // be told apart from no id.
    bool has_id = false;
    uint32_t id = 0, props = 0;
    // variety, vv and sd hold list names. They are looked up when the record is built, so a list
    // may be defined below the attribute that uses it.
    std::string variety, vv, sd, expr, rearm;
    // These separate expr="" from no expr at all: the first stores an empty string, the second
    // leaves kNone in the entry.
    bool has_expr = false, has_rearm = false;
    // The 0xFFFF defaults of desc and display are written as they are to a persistent entry, while
    // a dynamic entry turns them into 0.
    uint32_t desc = 0xFFFF, display = 0xFFFF, group = 0, gid = 0, expr_desc = 0, rearm_desc = 0;
};

struct Action {
    uint32_t id = 0, props = 0, perm = 0, desc = 0, display = 0, confirm = 0, timeout = 0;
    std::string name, in, out, variety;
};

struct Error {
    std::string text, sd;
};

struct Variety {
    std::string name;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

struct VvValue {
    // Kept as text until the record is built, because a string value has to go into that record's
    // string area. An empty high is written as 0.
    std::string low, high;
    uint32_t label = 0;
};

struct VvList {
    std::string name;
    uint32_t type = 0;
    std::vector<VvValue> values;
};

struct SdElem {
    std::string name, vv;
    uint32_t type = 0, desc = 0, display = 0;
};

struct SdDef {
    std::string name;
    std::vector<SdElem> elems;
};

struct ClassDesc {
    uint16_t id = 0;
    std::string name, name2, locator, catalog;
    bool has_name2 = false, has_catalog = false, has_versions = false;
    uint32_t props = 0, desc = 0, display = 0, set = 0, low = 0, high = 0;
    // The index is 2 for a resource table plus 1 for a dynamic one. build() pairs it with the
    // entry sizes, and the locator and varclass lookups use fixed indexes, so the order must not
    // change.
    std::vector<Attr> tables[4];  // pers class, dyn class, pers rsrc, dyn rsrc
    // Index 0 holds class actions, index 1 resource actions.
    std::vector<Action> actions[2];
    std::vector<Error> errors;
    // Names of structured-data definitions, in the order define, undefine, online, offline, reset.
    // directive() and build() each spell out that order.
    std::string args[5];
    std::vector<Variety> varieties;
    std::vector<VvList> vvs;
    std::vector<SdDef> sds;
    // An index into Parser::rms, or -1 when the class came before any "rm" line.
    int rm = -1;  // the resource manager declared before it
};

struct RmDesc {
    uint16_t id = 0;
    std::string name;
    // key is the fallback for both ends of the version range in an implicit map record, when the
    // class has no "versions" option.
    uint32_t key = 1, word = 0;
};

// A record of a file: its bytes, or the class whose record is built once
// its lines are all read.
struct Record {
    uint32_t type = 0;
    Bytes bytes;
    // An index in Parser::classes, or -1 once bytes is complete. The record takes its place in the
    // file at the "class" line, so the record order follows the description although the bytes
    // come later.
    int pending_class = -1;
};

struct OutFile {
    std::string name;
    std::vector<Record> records;
    int cls = -1;          // the class that made it (implicit files)
    bool has_map = false;  // implicit files get a map record when they have none
};

// ---- record builders ----

struct Strings {
    Bytes bytes;
    // Appends s with a NUL and returns its offset from the start of this area. Equal strings are
    // not shared. Adding "ab" and then "c" to an empty area returns 0 and 3.
    uint32_t add(const std::string& s) {
        uint32_t off = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return off;
    }
};

Record rm_record(const RmDesc& rm) {
    uint16_t id = rm.id;
    const std::string& name = rm.name;
    // The name follows the 24-byte head, and its offset, stored at 8, counts from the end of that
    // head. A three-letter name therefore gives a record of 28 bytes with offset 0.
    Record r{3, Bytes(24, 0)};
    put32(r.bytes, 0, rm.word);
    put16(r.bytes, 4, id);
    put32(r.bytes, 8, 0);
    r.bytes.insert(r.bytes.end(), name.begin(), name.end());
    r.bytes.push_back(0);
    return r;
}

Record map_record(uint16_t cls, uint16_t rm, uint16_t low, uint16_t high,
                  const std::string* catalog, uint16_t set) {
    Record r{6, Bytes(32, 0)};
    put16(r.bytes, 4, cls);
    put16(r.bytes, 6, rm);
    // The catalog offset stays kNone unless a catalog is given; then it becomes 0, counted from
    // byte 32, where the text is appended.
    put32(r.bytes, 8, kNone);
    put32(r.bytes, 16, 32);
    put16(r.bytes, 24, set);
    put16(r.bytes, 26, low);
    put16(r.bytes, 28, high);
    if (catalog) {
        put32(r.bytes, 8, 0);
        r.bytes.insert(r.bytes.end(), catalog->begin(), catalog->end());
        r.bytes.push_back(0);
    }
    return r;
}

Record var_class_record(const std::string& name, uint32_t obsv, uint32_t report,
                        const std::string* compat, const std::vector<uint32_t>& ids) {
    // The strings are collected first because their total length goes into the head at 28. A
    // reader needs it to find the ids, which start at 40 plus that length.
    Strings s;
    uint32_t name_off = s.add(name);
    uint32_t compat_off = compat ? s.add(*compat) : kNone;
    Record r{4, Bytes(40, 0)};
    put16(r.bytes, 4, obsv);
    put16(r.bytes, 6, report);
    put32(r.bytes, 8, name_off);
    put32(r.bytes, 16, compat_off);
    put32(r.bytes, 24, static_cast<uint32_t>(ids.size()));
    put32(r.bytes, 28, static_cast<uint32_t>(s.bytes.size()));
    r.bytes.insert(r.bytes.end(), s.bytes.begin(), s.bytes.end());
    // No padding comes before the ids: the name "ab" without a compat string takes 3 bytes, so the
    // first id lies at offset 43.
    for (uint32_t id : ids) {
        size_t at = r.bytes.size();
        r.bytes.resize(at + 4);
        put32(r.bytes, at, id);
    }
    return r;
}

// A class record: the head, the tables, the variety, structured-data and
// valid-value areas, then the string area.
class ClassBuilder {
  public:
    // Keeps a reference, so the class must stay in place while the builder lives. Use one builder
    // per record, since strings and areas pile up in it.
    explicit ClassBuilder(const ClassDesc& c) : c_(c) {}
    bool build(Record& out);

  private:
    bool where(const std::string& what, const std::string& name) {
        return fail("class " + c_.name + ": no " + what + " " + name);
    }
    // Offsets of the named lists in their areas (built on first use).
    bool variety(const std::string& name, uint32_t& off);
    bool vv(const std::string& name, uint32_t& off);
    bool sd(const std::string& name, uint32_t& off);
    bool value(uint32_t type, const std::string& text, uint64_t& v);

    const ClassDesc& c_;
    // The record's string area. It is copied last, so strings can be added at any step of build()
    // before that.
    Strings strings_;
    Bytes variety_area_, sd_area_, vv_area_;
    // Offsets of lists already written, by name. Several users of one list share a single copy.
    std::map<std::string, uint32_t> variety_at_, vv_at_, sd_at_;
};

bool ClassBuilder::variety(const std::string& name, uint32_t& off) {
    // The three lookups share this pattern: an empty name means no list and succeeds with kNone,
    // and a name seen before returns its stored offset.
    if (name.empty()) return off = kNone, true;
    if (auto it = variety_at_.find(name); it != variety_at_.end()) return off = it->second, true;
    // The first definition of a name wins; a later one with the same name is not written.
    for (const Variety& v : c_.varieties) {
        if (v.name != name) continue;
        // Eight head bytes with the count at +4, then eight bytes per range. A list holding just
        // 1-5 takes 16 bytes, with 1 at +8 and 5 at +12.
        off = static_cast<uint32_t>(variety_area_.size());
        variety_area_.resize(off + 8 + 8 * v.ranges.size(), 0);
        put32(variety_area_, off + 4, static_cast<uint32_t>(v.ranges.size()));
        for (size_t i = 0; i < v.ranges.size(); ++i) {
            put32(variety_area_, off + 8 + 8 * i, v.ranges[i].first);
            put32(variety_area_, off + 12 + 8 * i, v.ranges[i].second);
        }
        variety_at_[name] = off;
        return true;
    }
    return where("variety", name);
}

// Turns one valid-value text into the 64-bit field of its entry. Array types use the form of their
// element, and a type number with no case of its own is read as an integer.
bool ClassBuilder::value(uint32_t type, const std::string& text, uint64_t& v) {
    uint64_t n;
    if (type == 8 || type == 19) {
        // The field holds the string's offset in the string area, not its characters.
        v = strings_.add(text);
        return true;
    }
    if (type == 6 || type == 7 || type == 17 || type == 18) {
        char* end = nullptr;
        double d = std::strtod(text.c_str(), &end);
        // The empty test matters: strtod consumes nothing from "", and *end is then the
        // terminating NUL, which looks like a full parse.
        if (*end != '\0' || text.empty()) return false;
        if (type == 6 || type == 17) {
            float f = static_cast<float>(d);
            uint32_t bits;
            // The float's bit pattern goes into the low 32 bits and the upper half is 0, so 1.0
            // becomes 0x3F800000.
            std::memcpy(&bits, &f, 4);
            v = bits;
        } else {
            std::memcpy(&v, &d, 8);
        }
        return true;
    }
    // to_number() refuses a minus sign, so it is taken off here and the magnitude is negated in
    // two's complement.
    bool negative = !text.empty() && text[0] == '-';
    if (!to_number(negative ? text.substr(1) : text, ~0ull, n)) return false;
    v = negative ? ~n + 1 : n;
    // 32-bit types keep a zero upper half: -1 is stored as 0x00000000FFFFFFFF for int32 and as 64
    // one bits for int64.
    if (type == 2 || type == 3 || type == 13 || type == 14) v &= 0xFFFFFFFFu;
    return true;
}

bool ClassBuilder::vv(const std::string& name, uint32_t& off) {
    if (name.empty()) return off = kNone, true;
    if (auto it = vv_at_.find(name); it != vv_at_.end()) return off = it->second, true;
    for (const VvList& l : c_.vvs) {
        if (l.name != name) continue;
        // Eight head bytes with the count at +4, then 24 bytes per value: low, high, and the label
        // at +16. Two values take 56 bytes.
        off = static_cast<uint32_t>(vv_area_.size());
        vv_area_.resize(off + 8 + kVvEntry * l.values.size(), 0);
        put32(vv_area_, off + 4, static_cast<uint32_t>(l.values.size()));
        for (size_t i = 0; i < l.values.size(); ++i) {
            size_t e = off + 8 + kVvEntry * i;
            uint64_t low = 0, high = 0;
            // The entry was zeroed by the resize, so a missing high stays 0. It must not reach
            // value(), which would refuse an empty number or store an empty string.
            if (!value(l.type, l.values[i].low, low) ||
                (!l.values[i].high.empty() && !value(l.type, l.values[i].high, high)))
                return fail("class " + c_.name + ": valid value of " + name + " cannot be read");
            put64(vv_area_, e, low);
            put64(vv_area_, e + 8, high);
            put16(vv_area_, e + 16, l.values[i].label);
        }
        vv_at_[name] = off;
        return true;
    }
    return where("valid-value list", name);
}

bool ClassBuilder::sd(const std::string& name, uint32_t& off) {
    if (name.empty()) return off = kNone, true;
    if (auto it = sd_at_.find(name); it != sd_at_.end()) return off = it->second, true;
    for (const SdDef& d : c_.sds) {
        if (d.name != name) continue;
        // Assembled in a local buffer and appended when complete, so a failing element leaves
        // sd_area_ unchanged.
        Bytes def(8 + kSdElement * d.elems.size(), 0);
        put32(def, 4, static_cast<uint32_t>(d.elems.size()));
        for (size_t i = 0; i < d.elems.size(); ++i) {
            const SdElem& e = d.elems[i];
            size_t at = 8 + kSdElement * i;
            uint32_t vv_off;
            // May append the element's valid-value list to vv_area_. The offset returned counts
            // from that area, not from this definition.
            if (!vv(e.vv, vv_off)) return false;
            put32(def, at, strings_.add(e.name));
            put32(def, at + 8, e.type);
            put16(def, at + 12, e.display);
            put16(def, at + 14, e.desc);
            put32(def, at + 16, vv_off);
            // Set to 1 when the element names a valid-value list, otherwise 0.
            put32(def, at + 28, e.vv.empty() ? 0 : 1);
        }
        off = static_cast<uint32_t>(sd_area_.size());
        sd_area_.insert(sd_area_.end(), def.begin(), def.end());
        sd_at_[name] = off;
        return true;
    }
    return where("structured-data definition", name);
}

// Order matters here. Tables come first, and filling them adds strings and lists; then the list
// areas are copied behind the tables, and the strings go last. The string offset at 160 can be set
// once nothing more is appended to the tables.
bool ClassBuilder::build(Record& out) {
    uint32_t name = strings_.add(c_.name);
    Bytes head(kClassHead, 0);
    // Marks the 20 offset slots from 8 to 160 as absent. The steps below fill in those that have
    // data, so an empty table keeps kNone with a count of 0.
    for (uint32_t slot = 8; slot <= 160; slot += 8) put32(head, slot, kNone);
    put32(head, 8, name);
    put32(head, 4, c_.props);
    Bytes tables;
    const uint32_t sizes[4] = {kPattr, kDattr, kPattr, kDattr};
    for (int t = 0; t < 4; ++t) {
        put16(head, 168 + 2 * t, static_cast<uint32_t>(c_.tables[t].size()));
        if (c_.tables[t].empty()) continue;
        // Taken before the entries are appended, so it points at the first one. Slots 24, 32, 40
        // and 48 belong to the four tables, with their counts at 168, 170, 172 and 174.
        put32(head, 24 + 8 * t, kClassHead + static_cast<uint32_t>(tables.size()));
        for (size_t i = 0; i < c_.tables[t].size(); ++i) {
            const Attr& a = c_.tables[t][i];
            Bytes e(sizes[t], 0);
            // The first bound stops at the end of the shorter entry, the second leaves the words
            // from 96 on at 0 in the longer one.
            for (uint32_t slot = 8; slot + 8 <= sizes[t] && slot < 96; slot += 8)
                put32(e, slot, kNone);
            put32(e, 8, strings_.add(a.name));
            uint32_t id = a.has_id ? a.id : static_cast<uint32_t>(i);
            uint32_t var_off, vv_off, sd_off;
            // The lookups have printed their own message when they fail, so returning false is
            // enough.
            if (!variety(a.variety, var_off) || !vv(a.vv, vv_off) || !sd(a.sd, sd_off))
                return false;
            // Fields not given keep the bytes of a plain entry: slots -1,
            // the persistent entry's two messages 0xFFFF, the rest 0.
            if (sizes[t] == kPattr) {
                put32(e, 4, a.props);
                put16(e, 16, a.desc);
                put16(e, 18, a.display);
                put16(e, 20, a.group);
                put16(e, 22, a.gid);
                put32(e, 32, id);
                put32(e, 36, a.type);
                put32(e, 40, var_off);
                put32(e, 48, vv_off);
                put32(e, 56, sd_off);
            } else {
                put32(e, 4, a.props);
                put32(e, 56, var_off);
                put32(e, 64, vv_off);
                put32(e, 72, sd_off);
                put32(e, 80, a.has_expr ? strings_.add(a.expr) : kNone);
                put32(e, 88, a.has_rearm ? strings_.add(a.rearm) : kNone);
                put32(e, 104, a.type);
                put32(e, 108, a.var_type);
                // Turns the "not given" default into 0 for dynamic entries. An explicit 65535 ends
                // up as 0 too.
                put16(e, 112, a.desc == 0xFFFF ? 0 : a.desc);
                put16(e, 114, a.display == 0xFFFF ? 0 : a.display);
                put16(e, 116, a.group);
                put16(e, 118, a.gid);
                put32(e, 120, id);
                put16(e, 126, a.expr_desc);
                put16(e, 128, a.rearm_desc);
            }
            tables.insert(tables.end(), e.begin(), e.end());
        }
    }
    // Actions (class, resource) and errors.
    for (int k = 0; k < 2; ++k) {
        // Same scheme as the attribute tables: counts at 176 and 178, offsets at 96 and 104, and
        // nothing but a zero count for an empty list.
        put16(head, 176 + 2 * k, static_cast<uint32_t>(c_.actions[k].size()));
        if (c_.actions[k].empty()) continue;
        put32(head, 96 + 8 * k, kClassHead + static_cast<uint32_t>(tables.size()));
        for (const Action& a : c_.actions[k]) {
            Bytes e(kAction, 0);
            uint32_t var_off, in_off, out_off;
            if (!variety(a.variety, var_off) || !sd(a.in, in_off) || !sd(a.out, out_off))
                return false;
            put32(e, 4, a.id);
            put32(e, 8, a.props);
            put16(e, 12, a.desc);
            put16(e, 14, a.display);
            put16(e, 16, a.confirm);
            put16(e, 18, a.timeout);
            put32(e, 20, a.perm);
            put32(e, 24, strings_.add(a.name));
            put32(e, 32, var_off);
            put32(e, 40, in_off);
            put32(e, 48, out_off);
            tables.insert(tables.end(), e.begin(), e.end());
        }
    }
    put16(head, 180, static_cast<uint32_t>(c_.errors.size()));
    if (!c_.errors.empty()) {
        put32(head, 112, kClassHead + static_cast<uint32_t>(tables.size()));
        for (const Error& err : c_.errors) {
            Bytes e(kError, 0);
            uint32_t sd_off;
            if (!sd(err.sd, sd_off)) return false;
            put32(e, 16, strings_.add(err.text));
            // The "error" directive has no option for this slot, so it is written as absent.
            put32(e, 24, kNone);
            put32(e, 32, sd_off);
            tables.insert(tables.end(), e.begin(), e.end());
        }
    }
    // Used for the message alone, but the order must match the list in directive(), which chose
    // the index into args.
    const char* kinds[5] = {"define", "undefine", "online", "offline", "reset"};
    for (int k = 0; k < 5; ++k) {
        uint32_t off;
        if (!sd(c_.args[k], off)) return fail(std::string("arguments of ") + kinds[k]);
        put32(head, 56 + 8 * k, off);
    }
    // The lists nobody refers to are written too, so that they can be read.
    uint32_t unused;
    // Lists already written return from the name maps without being added twice. This has to run
    // before the areas are copied below, or the extra lists would be lost.
    for (const Variety& v : c_.varieties)
        if (!variety(v.name, unused)) return false;
    for (const SdDef& d : c_.sds)
        if (!sd(d.name, unused)) return false;
    for (const VvList& l : c_.vvs)
        if (!vv(l.name, unused)) return false;
    // Areas after the tables, in the order of their slots.
    const Bytes* areas[3] = {&variety_area_, &sd_area_, &vv_area_};
    // Parallel to areas: the offset slot and the length word of each one. An empty area keeps
    // kNone and length 0.
    const uint32_t slots[3] = {128, 144, 152}, lengths[3] = {184, 192, 196};
    for (int k = 0; k < 3; ++k) {
        if (areas[k]->empty()) continue;
        // With one persistent attribute and one single-range variety, the variety area starts at
        // 224 + 72 = 296 with length 16, and the strings start at 312.
        put32(head, slots[k], kClassHead + static_cast<uint32_t>(tables.size()));
        put32(head, lengths[k], static_cast<uint32_t>(areas[k]->size()));
        tables.insert(tables.end(), areas[k]->begin(), areas[k]->end());
    }
    if (c_.has_name2) put32(head, 16, strings_.add(c_.name2));
    put32(head, 160, kClassHead + static_cast<uint32_t>(tables.size()));
    put16(head, 208, c_.id);
    put16(head, 210, c_.desc);
    put16(head, 212, c_.display);
    uint32_t locator = 0xFFFF;
    // The head stores the attribute's position in the persistent resource table, not its id
    // option. If names repeat, the last match is used. 0xFFFF stands for no locator.
    for (size_t i = 0; i < c_.tables[2].size(); ++i)
        if (!c_.locator.empty() && c_.tables[2][i].name == c_.locator) locator = uint32_t(i);
    if (!c_.locator.empty() && locator == 0xFFFF) return where("locator attribute", c_.locator);
    put16(head, 214, locator);
    // Replacing the whole record also resets pending_class to -1, so it no longer counts as
    // waiting.
    out = Record{5, head};
    out.bytes.insert(out.bytes.end(), tables.begin(), tables.end());
    out.bytes.insert(out.bytes.end(), strings_.bytes.begin(), strings_.bytes.end());
    return true;
}

// ---- reading a description ----

class Parser {
  public:
    // cdef selects one output file per class instead of a single file for all records.
    explicit Parser(bool cdef) : cdef_(cdef) {}
    bool parse(std::istream& in);
    bool finish();

    std::vector<OutFile> files;
    // Classes and resource managers are referred to by index throughout, because these vectors
    // grow while parsing and would invalidate pointers.
    std::vector<ClassDesc> classes;
    std::vector<RmDesc> rms;
    // Highest ids in the whole description, for the header of the single file. With --cdef, main()
    // works them out per file instead.
    uint32_t top_rm = 0, top_class = 0;

  private:
    bool directive(Directive& d);
    bool place(Record r);
    bool close_file();
    ClassDesc* open_class() { return open_class_ < 0 ? nullptr : &classes[open_class_]; }

    bool cdef_;
    bool explicit_ = false;  // inside a "cdef FILE" block
    int open_class_ = -1;    // attribute lines go to it
    // Stays set when a record line closes the class, so several varclass lines in a row can refer
    // to the same class.
    int last_class_ = -1;    // variable classes belong to it
    int current_rm_ = -1;
    // The list that "value" and "elem" lines go to: an index in the open
    // class's lists, -1 none.
    int open_vv_ = -1;
    int open_sd_ = -1;
};

bool Parser::place(Record r) {
    if (files.empty()) {
        if (cdef_) return fail("a record before any class or cdef line");
        // Without --cdef the first record creates the one unnamed file that receives everything.
        files.push_back({});
    }
    files.back().records.push_back(std::move(r));
    return true;
}

// An implicit file without a map record gets one from its class.
bool Parser::close_file() {
    // Applies to files started by a "class" line. Files begun by "cdef FILE" get no added map,
    // since explicit_ stays true from the first such line on.
    if (!cdef_ || files.empty() || explicit_ || files.back().has_map || files.back().cls < 0)
        return true;
    const ClassDesc& c = classes[files.back().cls];
    const RmDesc* rm = c.rm >= 0 ? &rms[c.rm] : nullptr;
    // The range comes from the class's versions option, else from the resource manager's key for
    // both ends, else 1. With key=3 and no versions the map covers 3 to 3.
    uint32_t low = c.has_versions ? c.low : rm ? rm->key : 1;
    uint32_t high = c.has_versions ? c.high : rm ? rm->key : 1;
    files.back().records.push_back(map_record(c.id, rm ? rm->id : 0, uint16_t(low), uint16_t(high),
                                              c.has_catalog ? &c.catalog : nullptr,
                                              uint16_t(c.set)));
    files.back().has_map = true;
    return true;
}

// Applies one line to the parser's state. False makes parse() print the offending line, in some
// cases after a more specific message from here.
bool Parser::directive(Directive& d) {
    const std::string what = d.args[0];
    const size_t n = d.args.size();
    auto need_class = [&]() -> ClassDesc* {
        ClassDesc* c = open_class();
        if (c == nullptr) fail(what + " outside a class");
        return c;
    };
    // A leading number is the id: "rm [ID] NAME", "class [ID] NAME".
    auto id_and_name = [&](uint32_t& id, std::string& name) {
        uint64_t v = 0;
        // The id needs three words. "class 7" names a class "7" and leaves its id at 0, while
        // "class 7 disk" has id 7.
        if (n == 3 && to_number(d.args[1], 0xFFFF, v)) {
            id = static_cast<uint32_t>(v);
            name = d.args[2];
            return true;
        }
        if (n != 2) return false;
        name = d.args[1];
        return true;
    };
    // The "value" lines must directly follow their "vv" line, or each other, as any other
    // directive closes the list. The same goes for "elem" after "sd".
    if (what != "value") open_vv_ = -1;
    if (what != "elem") open_sd_ = -1;

    if (what == "rm") {
        RmDesc r;
        uint32_t id = 0;
        if (!id_and_name(id, r.name) || !d.number("key", 0xFFFF, r.key) ||
            !d.number("word", 0xFFFFFFFFu, r.word))
            return false;
        r.id = static_cast<uint16_t>(id);
        rms.push_back(r);
        current_rm_ = int(rms.size() - 1);
        top_rm = std::max(top_rm, id);
        open_class_ = -1;
        // With one file per class there may be no file yet, so the record is not placed now; each
        // class that follows puts its own copy into its file.
        if (!cdef_ || explicit_) return place(rm_record(r));
        return true;
    }
    if (what == "class") {
        ClassDesc c;
        uint32_t id = 0;
        if (!id_and_name(id, c.name)) return false;
        c.id = static_cast<uint16_t>(id);
        c.rm = current_rm_;
        if (!d.number("props", 0xFFFFFFFFu, c.props) || !d.number("desc", 0xFFFF, c.desc) ||
            !d.number("display", 0xFFFF, c.display) || !d.number("set", 0xFFFF, c.set))
            return false;
        if (d.has("name2")) c.name2 = d.text("name2"), c.has_name2 = true;
        if (d.has("catalog")) c.catalog = d.text("catalog"), c.has_catalog = true;
        if (d.has("locator")) c.locator = d.text("locator");
        if (d.has("versions")) {
            std::string v = d.text("versions");
            size_t dash = v.find('-');
            uint64_t lo, hi;
            if (dash == std::string::npos || !to_number(v.substr(0, dash), 0xFFFF, lo) ||
                !to_number(v.substr(dash + 1), 0xFFFF, hi))
                return false;
            c.low = uint32_t(lo), c.high = uint32_t(hi), c.has_versions = true;
        }
        // Stores a copy, so the fields of c have to be complete by now.
        classes.push_back(c);
        open_class_ = last_class_ = int(classes.size() - 1);
        top_class = std::max(top_class, id);
        if (cdef_ && !explicit_) {
            // Must come before the new file is added, because close_file() works on files.back().
            if (!close_file()) return false;
            std::string file = d.has("file") ? d.text("file") : c.name + ".cdef";
            files.push_back({file, {}, open_class_, false});
        }
        Record r;
        r.type = 5;
        // Holds the place of the class record. The attribute and list lines still to come belong
        // in it, so finish() builds the bytes.
        r.pending_class = open_class_;
        if (!place(std::move(r))) return false;
        if (cdef_ && !explicit_ && current_rm_ >= 0) return place(rm_record(rms[current_rm_]));
        return true;
    }
    if (what == "pattr" || what == "dattr" || what == "rpattr" || what == "rdattr") {
        ClassDesc* c = need_class();
        if (c == nullptr) return false;
        // Dynamic attributes need a fourth word, the variable type.
        bool dynamic = what == "dattr" || what == "rdattr";
        if (n != (dynamic ? 4u : 3u)) return false;
        Attr a;
        a.name = d.args[1];
        if (!named_number(d.args[2], kTypeNames, a.type)) return false;
        if (dynamic && !named_number(d.args[3], kVarTypes, a.var_type)) return false;
        if (d.has("id")) a.has_id = true;
        if (!d.number("id", 0xFFFFFFFFu, a.id) || !d.number("props", 0xFFFFFFFFu, a.props) ||
            !d.number("desc", 0xFFFF, a.desc) || !d.number("display", 0xFFFF, a.display) ||
            !d.number("group", 0xFFFF, a.group) || !d.number("gid", 0xFFFF, a.gid) ||
            !d.number("exprdesc", 0xFFFF, a.expr_desc) ||
            !d.number("rearmdesc", 0xFFFF, a.rearm_desc))
            return false;
        for (auto [key, field] : {std::pair{"variety", &a.variety}, {"vv", &a.vv}, {"sd", &a.sd}})
            if (d.has(key)) *field = d.text(key);
        // For a persistent attribute these options are left unread, so parse() rejects them as
        // unknown.
        if (dynamic && d.has("expr")) a.expr = d.text("expr"), a.has_expr = true;
        if (dynamic && d.has("rearm")) a.rearm = d.text("rearm"), a.has_rearm = true;
        // "pattr" goes to table 0, "dattr" to 1, "rpattr" to 2 and "rdattr" to 3.
        c->tables[(what[0] == 'r' ? 2 : 0) + (dynamic ? 1 : 0)].push_back(a);
        return true;
    }
    if (what == "action" || what == "raction") {
        ClassDesc* c = need_class();
        if (c == nullptr || n != 3) return false;
        Action a;
        uint64_t id;
        if (!to_number(d.args[1], 0xFFFFFFFFu, id)) return false;
        a.id = uint32_t(id);
        a.name = d.args[2];
        if (!d.number("props", 0xFFFFFFFFu, a.props) || !d.number("desc", 0xFFFF, a.desc) ||
            !d.number("display", 0xFFFF, a.display) || !d.number("confirm", 0xFFFF, a.confirm) ||
            !d.number("timeout", 0xFFFF, a.timeout))
            return false;
        for (auto [key, field] : {std::pair{"in", &a.in}, {"out", &a.out}, {"variety", &a.variety}})
            if (d.has(key)) *field = d.text(key);
        if (d.has("perm"))
            for (char letter : d.text("perm")) {
                auto it = kPermissions.find(letter);
                if (it == kPermissions.end()) return false;
                a.perm |= it->second;
            }
        c->actions[what == "raction" ? 1 : 0].push_back(a);
        return true;
    }
    if (what == "error") {
        ClassDesc* c = need_class();
        if (c == nullptr || n != 2) return false;
        c->errors.push_back({d.args[1], d.has("sd") ? d.text("sd") : ""});
        return true;
    }
    if (what == "args") {
        ClassDesc* c = need_class();
        if (c == nullptr || n != 3) return false;
        const char* kinds[5] = {"define", "undefine", "online", "offline", "reset"};
        // A repeated "args" line for the same kind replaces the earlier name.
        for (int k = 0; k < 5; ++k)
            if (d.args[1] == kinds[k]) return c->args[k] = d.args[2], true;
        return false;
    }
    if (what == "variety") {
        ClassDesc* c = need_class();
        if (c == nullptr || n < 3) return false;
        Variety v{d.args[1], {}};
        for (size_t i = 2; i < n; ++i) {
            size_t dash = d.args[i].find('-');
            uint64_t lo, hi;
            // A range needs its dash even for a single number: write 5-5, not 5.
            if (dash == std::string::npos || !to_number(d.args[i].substr(0, dash), ~0u, lo) ||
                !to_number(d.args[i].substr(dash + 1), ~0u, hi))
                return false;
            v.ranges.emplace_back(uint32_t(lo), uint32_t(hi));
        }
        c->varieties.push_back(v);
        return true;
    }
    if (what == "vv") {
        ClassDesc* c = need_class();
        if (c == nullptr || n != 3) return false;
        VvList l{d.args[1], 0, {}};
        if (!named_number(d.args[2], kTypeNames, l.type)) return false;
        c->vvs.push_back(l);
        open_vv_ = int(c->vvs.size() - 1);
        return true;
    }
    if (what == "value") {
        if (open_vv_ < 0 || n < 2 || n > 3) return fail("value outside a vv list");
        VvValue v{d.args[1], n == 3 ? d.args[2] : "", 0};
        if (!d.number("label", 0xFFFF, v.label)) return false;
        // open_class() is not null here: an open list means the line before was its "vv" line or
        // another "value", so the class is still open.
        open_class()->vvs[open_vv_].values.push_back(v);
        return true;
    }
    if (what == "sd") {
        ClassDesc* c = need_class();
        if (c == nullptr || n != 2) return false;
        c->sds.push_back({d.args[1], {}});
        open_sd_ = int(c->sds.size() - 1);
        return true;
    }
    if (what == "elem") {
        if (open_sd_ < 0 || n != 3) return fail("elem outside an sd definition");
        SdElem e;
        e.name = d.args[1];
        if (!named_number(d.args[2], kTypeNames, e.type) || !d.number("desc", 0xFFFF, e.desc) ||
            !d.number("display", 0xFFFF, e.display))
            return false;
        if (d.has("vv")) e.vv = d.text("vv");
        open_class()->sds[open_sd_].elems.push_back(e);
        return true;
    }
    if (what == "varclass") {
        // Before any class only numbers can stand for the variables.
        if (n < 2) return false;
        // Gives c something to refer to when there is no class. Its tables are not searched, since
        // a named reference then fails first.
        static const ClassDesc kNoClass;
        const ClassDesc& c = last_class_ < 0 ? kNoClass : classes[last_class_];
        uint32_t obsv = 0, report = 0;
        if (!d.number("obsv", 0xFFFF, obsv) || !d.number("report", 0xFFFF, report)) return false;
        std::vector<uint32_t> ids;
        for (size_t i = 2; i < n; ++i) {
            const std::string& ref = d.args[i];
            uint64_t raw;
            if (to_number(ref, 0xFFFFFFFFu, raw)) {
                ids.push_back(uint32_t(raw));
                continue;
            }
            bool class_attr = ref.rfind("D:", 0) == 0;
            // "D:" names a dynamic class attribute (table 1) and "d:" a dynamic resource attribute
            // (table 3).
            if (!class_attr && ref.rfind("d:", 0) != 0) return false;
            if (last_class_ < 0) return fail("varclass " + ref + " before any class");
            const std::vector<Attr>& table = c.tables[class_attr ? 1 : 3];
            size_t k = 0;
            while (k < table.size() && table[k].name != ref.substr(2)) ++k;
            if (k == table.size()) return fail("varclass: no dynamic attribute " + ref);
            // Class id in the upper half, then 0x8000 for a class attribute, then the position in
            // the table. In class 5 the third attribute gives 0x00058002 through "D:" and
            // 0x00050002 through "d:". An id option on the attribute has no influence.
            ids.push_back(uint32_t{c.id} << 16 |
                          (class_attr ? 0x8000u | uint32_t(k) : uint32_t(k)));
        }
        std::string compat;
        bool has_compat = d.has("compat");
        if (has_compat) compat = d.text("compat");
        // Closes the class, as "rm", "map", "dsect" and "cdef" do, so its tables cannot grow after
        // a variable class has used positions in them.
        open_class_ = -1;
        return place(
            var_class_record(d.args[1], obsv, report, has_compat ? &compat : nullptr, ids));
    }
    if (what == "map") {
        uint64_t cls, rm, low, high, set = 0;
        if (n != 5 || !to_number(d.args[1], 0xFFFF, cls) || !to_number(d.args[2], 0xFFFF, rm) ||
            !to_number(d.args[3], 0xFFFF, low) || !to_number(d.args[4], 0xFFFF, high) ||
            (d.has("set") && !to_number(d.text("set"), 0xFFFF, set)))
            return false;
        std::string catalog;
        bool has_catalog = d.has("catalog");
        if (has_catalog) catalog = d.text("catalog");
        open_class_ = -1;
        // Keeps close_file() from adding a second map record to this file.
        if (!files.empty()) files.back().has_map = true;
        return place(map_record(uint16_t(cls), uint16_t(rm), uint16_t(low), uint16_t(high),
                                has_catalog ? &catalog : nullptr, uint16_t(set)));
    }
    if (what == "dsect") {
        uint64_t type, length;
        if (n != 3 || !to_number(d.args[1], 0xFFFFFFFFu, type) ||
            !to_number(d.args[2], 1u << 20, length))
            return false;
        open_class_ = -1;
        // A zero-filled record of a free type and a length up to 1048576 bytes, which may be
        // shorter than the usual head of its type.
        return place({uint32_t(type), Bytes(length, 0)});
    }
    if (what == "cdef") {
        if (!cdef_ || n != 2) return fail("cdef FILE belongs to --cdef descriptions");
        // The preceding implicit file must be closed while explicit_ is still false; afterwards
        // close_file() would skip it.
        if (!close_file()) return false;
        explicit_ = true;
        open_class_ = -1;
        files.push_back({d.args[1], {}, -1, false});
        return true;
    }
    return false;
}

bool Parser::parse(std::istream& in) {
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        Directive d;
        std::vector<Word> words;
        auto bad = [&] {
            return fail("line " + std::to_string(lineno) + ": cannot read: " + line);
        };
        if (!split_words(line, words)) return bad();
        if (words.empty()) continue;
        for (const Word& w : words) {
            // The first word goes to args whatever it looks like, because directive() reads
            // args[0].
            if (w.eq != std::string::npos && !d.args.empty())
                d.opts[w.text.substr(0, w.eq)] = w.text.substr(w.eq + 1);
            else
                d.args.push_back(w.text);
        }
        if (!directive(d)) return bad();
        // Checked after the directive has run, since an option becomes known by being read.
        if (std::string u = d.unused(); !u.empty())
            return fail("line " + std::to_string(lineno) + ": unknown option " + u);
    }
    // The last implicit file has no following class line to close it.
    return close_file();
}

// Builds the class records now that their lines are read.
bool Parser::finish() {
    // Run this after parse() has succeeded. It fills the records in place and leaves those with
    // ready bytes alone.
    for (OutFile& f : files)
        for (Record& r : f.records)
            if (r.pending_class >= 0 && !ClassBuilder(classes[r.pending_class]).build(r))
                return false;
    return true;
}

// ---- the file ----

uint32_t word_or_zero(const Bytes& f, uint64_t off) {
    // Bytes past the end count as 0, so a checksum can be computed even when the length word
    // reaches beyond the file.
    uint8_t w[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < 4; ++i)
        if (off + i < f.size()) w[i] = f[off + i];
    return qv::get_le32(w);
}

// The checksum of an "mc.cdb" (the time words left out) or of a ".cdef"
// (everything after the checksum word).
uint32_t checksum(const Bytes& f, bool cdef) {
    // The range comes from the length word in the file, not from its real size. It is signed, so a
    // tiny length gives a negative word count and the loop does not run.
    int64_t covered = qv::get_le32(&f[0]);
    uint32_t sum = qv::get_le32(&f[0]);
    int64_t from = cdef ? 8 : 24;
    // The length word does not count its own four bytes. A bare 80-byte file has length 76: (76 -
    // 20) / 4 = 14 words from offset 24, or (76 - 4) / 4 = 18 words from offset 8 for a ".cdef".
    // Bytes beyond the last whole word are left out.
    int64_t words = cdef ? (covered - 4) / 4 : (covered - 20) / 4;
    if (!cdef) sum ^= qv::get_le32(&f[8]) ^ qv::get_le32(&f[12]);
    for (int64_t i = 0; i < words; ++i) sum ^= word_or_zero(f, uint64_t(from + 4 * i));
    return sum;
}

// Call it after the last change to the file. The checksum word itself is not part of the sum, so
// its old value does not matter.
void seal(Bytes& f, bool cdef) { put32(f, 4, checksum(f, cdef)); }

struct HeaderWords {
    uint32_t sec = 0, usec = 0;
    // Copied to the header at offset 32, cut at 48 bytes; a shorter text leaves zeros behind it.
    std::string carry;
};

Bytes assemble(const std::vector<Record>& records, uint32_t top_rm, uint32_t top_class,
               const HeaderWords& hw) {
    uint8_t head[80] = {};
    qv::put_le32(head + 8, kFormat);
    qv::put_le32(head + 16, hw.sec);
    qv::put_le32(head + 20, hw.usec);
    qv::put_le32(head + 24, static_cast<uint32_t>(records.size()));
    qv::put_le16(head + 28, static_cast<uint16_t>(top_rm));
    qv::put_le16(head + 30, static_cast<uint16_t>(top_class));
    std::memcpy(head + 32, hw.carry.data(), std::min<size_t>(hw.carry.size(), 48));
    Bytes f(head, head + sizeof head);
    // The directory's space is reserved first, so from here on f.size() is the offset of the next
    // record. Two records of 28 and 32 bytes land at 112 and 140, and the length word becomes 172
    // - 4 = 168.
    f.resize(80 + 16 * records.size(), 0);
    for (size_t i = 0; i < records.size(); ++i) {
        size_t e = 80 + 16 * i;
        put32(f, e, records[i].type);
        put32(f, e + 4, static_cast<uint32_t>(f.size()));
        put32(f, e + 8, static_cast<uint32_t>(records[i].bytes.size()));
        f.insert(f.end(), records[i].bytes.begin(), records[i].bytes.end());
    }
    put32(f, 0, static_cast<uint32_t>(f.size() - 4));
    return f;
}

// The first directory entry of a type: its index, or -1.
long first_of(const Bytes& f, uint32_t type) {
    // Trusts the count in the header, so it has to run before that word is altered.
    uint32_t n = qv::get_le32(&f[24]);
    for (uint32_t i = 0; i < n; ++i)
        if (qv::get_le32(&f[80 + 16 * i]) == type) return i;
    return -1;
}

// Expects a sealed file and spoils one property of it. Most kinds fall through to seal() at the
// end, so the checksum fits and a reader gets as far as the spoiled field.
bool damage(Bytes& f, const std::string& kind, bool cdef) {
    auto entry = [&](uint32_t type) -> long { return first_of(f, type); };
    auto rec_off = [&](long i) { return qv::get_le32(&f[80 + 16 * i + 4]); };
    auto rec_len = [&](long i) { return qv::get_le32(&f[80 + 16 * i + 8]); };
    if (kind == "short") {
        f.resize(60);
        return true;
    }
    if (kind == "length-low") {
        // 80 - 4: the length of a bare header, so neither directory nor records are covered.
        put32(f, 0, 76);
    } else if (kind == "length-past") {
        put32(f, 0, static_cast<uint32_t>(f.size() + 4));
    } else if (kind == "checksum") {
        // Returns before seal(), which would put the right checksum back.
        put32(f, 4, qv::get_le32(&f[4]) ^ 1);
        return true;
    } else if (kind == "format") {
        put32(f, 8, kFormat ^ 0x01000000);
    } else if (kind == "record-past") {
        if (qv::get_le32(&f[24]) == 0) return fail("no record to damage");
        // The record starts after the header and directory, so a length equal to the whole file's
        // size must run past the end.
        put32(f, 80 + 8, static_cast<uint32_t>(f.size()));
    } else if (kind == "name-past") {
        long i = entry(3);
        if (i < 0) return fail("no resource-manager record");
        // The name offset counts from byte 24 of the record, so the record's own length puts the
        // name beyond it.
        put32(f, rec_off(i) + 8, rec_len(i));
    } else if (kind == "name-open") {
        long i = entry(3);
        if (i < 0) return fail("no resource-manager record");
        // Move the record to the end of the file with its name's NUL cut off.
        Bytes rec(f.begin() + rec_off(i), f.begin() + rec_off(i) + rec_len(i) - 1);
        // The directory entry now points to the copy. The old bytes stay in the file without an
        // entry, and the length word is raised to cover the new tail.
        put32(f, 80 + 16 * i + 4, static_cast<uint32_t>(f.size()));
        put32(f, 80 + 16 * i + 8, static_cast<uint32_t>(rec.size()));
        f.insert(f.end(), rec.begin(), rec.end());
        put32(f, 0, static_cast<uint32_t>(f.size() - 4));
    } else if (kind == "class-name-past") {
        long i = entry(5);
        if (i < 0) return fail("no class record");
        put32(f, rec_off(i) + 8, rec_len(i));
    } else if (kind == "table-past") {
        long i = entry(5);
        if (i < 0) return fail("no class record");
        // Claims one 72-byte entry where 8 bytes are left in the record.
        put32(f, rec_off(i) + 24, rec_len(i) - 8);
        put16(f, rec_off(i) + 168, 1);
    } else if (kind == "value-past") {
        // The first persistent resource attribute's default: a string past
        // the string area.
        long i = entry(5);
        if (i < 0) return fail("no class record");
        // Slot 40 and count 172 belong to table 2, the persistent resource attributes.
        uint32_t rec = rec_off(i), table = qv::get_le32(&f[rec + 40]);
        if (table == kNone || qv::get_le16(&f[rec + 172]) == 0)
            return fail("no persistent resource attribute");
        put32(f, rec + table + 36, 8);
        put32(f, rec + table + 24, rec_len(i));
    } else if (kind == "directory-past") {
        // Each entry takes 16 bytes, so a count equal to the file's length puts the directory's
        // end far outside the file.
        put32(f, 24, qv::get_le32(&f[0]));
    } else {
        return fail("unknown damage " + kind);
    }
    seal(f, cdef);
    return true;
}

bool write_file(const std::string& path, const Bytes& f) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    // Also catches a failed open, since writing to a stream that did not open leaves it in a
    // failed state.
    return out ? true : fail("cannot write " + path);
}

// ---- reading a file back ----

// A string at `off` of `rec` ending before `end`; false when it does not.
bool read_string(const Bytes& f, uint64_t at, uint64_t end, std::string& s) {
    // Stops at the record's end and at the file's end, whichever is nearer. An offset already past
    // either yields false, and s is not changed.
    for (uint64_t i = at; i < end && i < f.size(); ++i) {
        if (f[i] == 0) {
            s.assign(f.begin() + long(at), f.begin() + long(i));
            return true;
        }
    }
    return false;
}

// Prints the header and one line per record; 0 when the file is sound as
// far as this reader looks (header, checksum, records inside the file,
// names readable).
int check(const std::string& path, bool cdef) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path), 1;
    Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header reads below use fixed offsets up to 31 and the directory starts at 80, so
    // anything shorter is refused first.
    if (f.size() < 80) return fail("shorter than a header"), 1;
    uint32_t length = qv::get_le32(&f[0]);
    bool sum_ok = checksum(f, cdef) == qv::get_le32(&f[4]);
    uint32_t n = qv::get_le32(&f[24]);
    std::cout << "header length " << length << " checksum " << (sum_ok ? "ok" : "bad") << " format "
              << (qv::get_le32(&f[8]) == kFormat ? "ok" : "bad") << " version "
              << qv::get_le32(&f[12]) << " time " << qv::get_le32(&f[16]) << "."
              << qv::get_le32(&f[20]) << " dsects " << n << " max_rm " << qv::get_le16(&f[28])
              << " max_class " << qv::get_le16(&f[30]) << "\n";
    // The header line already says "bad", so no further message is printed.
    if (!sum_ok) return 1;
    // 64-bit arithmetic keeps a huge count from wrapping round to a small size. A length equal to
    // the file's size passes, which --covered-to-eof relies on.
    if (uint64_t{length} > f.size() || 80 + 16 * uint64_t{n} > f.size())
        return fail("dsect table past the end"), 1;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t type = qv::get_le32(&f[80 + 16 * i]), off = qv::get_le32(&f[84 + 16 * i]),
                 len = qv::get_le32(&f[88 + 16 * i]);
        std::cout << "dsect " << i << " type " << type << " offset " << off << " length " << len;
        uint64_t end = uint64_t{off} + len;
        if (end > f.size()) return std::cout << "\n", fail("dsect past the end"), 1;
        std::string name;
        bool ok = true;
        // The minimum lengths in these branches make sure the fixed fields read there lie inside
        // the record. A shorter record, or one of another type, is listed without details.
        if (type == 3 && len >= 24) {
            ok = read_string(f, off + 24ull + qv::get_le32(&f[off + 8]), end, name);
            std::cout << " rm " << qv::get_le16(&f[off + 4]) << " " << name;
        } else if (type == 5 && len >= 224) {
            uint64_t strings = off + uint64_t{qv::get_le32(&f[off + 160])};
            ok = read_string(f, strings + qv::get_le32(&f[off + 8]), end, name);
            std::cout << " class " << qv::get_le16(&f[off + 208]) << " " << name;
        } else if (type == 4 && len >= 40) {
            uint32_t strings = qv::get_le32(&f[off + 28]), count = qv::get_le32(&f[off + 24]);
            // The name has to end within the string part, and the ids behind that part must fit in
            // the record. The loop below runs only if both hold.
            ok = read_string(f, off + 40ull + qv::get_le32(&f[off + 8]), off + 40ull + strings,
                             name) &&
                 off + 40ull + strings + 4ull * count <= end;
            std::cout << " varclass " << name << " ids";
            for (uint32_t k = 0; ok && k < count; ++k) {
                char hex[16];
                std::snprintf(hex, sizeof hex, " 0x%x",
                              qv::get_le32(&f[off + 40 + strings + 4 * k]));
                std::cout << hex;
            }
        } else if (type == 6 && len >= 30) {
            std::cout << " map " << qv::get_le16(&f[off + 4]) << " " << qv::get_le16(&f[off + 6])
                      << " " << qv::get_le16(&f[off + 26]) << " " << qv::get_le16(&f[off + 28]);
        }
        std::cout << "\n";
        if (!ok) return fail("dsect " + std::to_string(i) + ": a name past its record"), 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string damage_kind, check_path;
    bool to_eof = false, cdef = false, check_cdef = false;
    HeaderWords hw;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that takes a value needs one more argument. As the last argument it falls
        // through to the final branch and counts as a file name.
        if (a == "--damage" && i + 1 < argc) {
            damage_kind = argv[++i];
        } else if (a == "--covered-to-eof") {
            to_eof = true;
        } else if (a == "--cdef") {
            cdef = true;
        } else if ((a == "--check" || a == "--check-cdef") && i + 1 < argc) {
            check_cdef = a == "--check-cdef";
            check_path = argv[++i];
        } else if (a == "--time" && i + 1 < argc) {
            std::string t = argv[++i];
            size_t dot = t.find('.');
            hw.sec = uint32_t(std::strtoul(t.c_str(), nullptr, 10));
            // The part after the dot is read as a whole number, not as a fraction: 5.25 gives 5
            // and 25.
            if (dot != std::string::npos)
                hw.usec = uint32_t(std::strtoul(&t[dot + 1], nullptr, 10));
        } else if (a == "--carry" && i + 1 < argc) {
            hw.carry = argv[++i];
        } else {
            files.push_back(a);
        }
    }
    // Checking takes precedence: other options and file names on the command line are then
    // ignored.
    if (!check_path.empty()) return check(check_path, check_cdef);
    if (files.size() != 2) {
        std::cerr << "usage: cdbfixture [--damage KIND] [--covered-to-eof] [--time S.U] "
                     "[--carry TEXT] DESCRIPTION OUTPUT\n"
                     "       cdbfixture --cdef [--damage KIND] [--time S.U] [--carry TEXT] "
                     "DESCRIPTION OUTDIR\n"
                     "       cdbfixture --check FILE | --check-cdef FILE\n";
        // Status 2 marks wrong usage; failures while reading or writing give 1.
        return 2;
    }
    std::ifstream in(files[0]);
    if (!in) {
        std::cerr << "cdbfixture: cannot read " << files[0] << "\n";
        return 1;
    }
    Parser p(cdef);
    if (!p.parse(in) || !p.finish()) return 1;
    if (!cdef) {
        Bytes f = assemble(p.files.empty() ? std::vector<Record>{} : p.files[0].records, p.top_rm,
                           p.top_class, hw);
        // Stores the full size instead of size - 4. It has to happen before seal(), because the
        // length word takes part in the checksum and sets its range. With --cdef the option has no
        // effect.
        if (to_eof) put32(f, 0, static_cast<uint32_t>(f.size()));
        seal(f, false);
        if (!damage_kind.empty() && !damage(f, damage_kind, false)) return 1;
        return write_file(files[1], f) ? 0 : 1;
    }
    for (const OutFile& out : p.files) {
        // The name is appended to OUTDIR, and a slash in it would select another directory. Files
        // written before a bad name was met stay on disk.
        if (out.name.empty() || out.name.find('/') != std::string::npos)
            return fail("bad file name " + out.name), 1;
        // A file's header names the highest ids of its own records.
        uint32_t top_rm = 0, top_class = 0;
        for (const Record& r : out.records) {
            // A "dsect" line can make a record of type 3 or 5 too short to hold an id, hence the
            // size tests: the id fields end at byte 6 and byte 210.
            if (r.type == 3 && r.bytes.size() >= 6)
                top_rm = std::max<uint32_t>(top_rm, qv::get_le16(&r.bytes[4]));
            if (r.type == 5 && r.bytes.size() >= 210)
                top_class = std::max<uint32_t>(top_class, qv::get_le16(&r.bytes[208]));
        }
        Bytes f = assemble(out.records, top_rm, top_class, hw);
        seal(f, true);
        if (!damage_kind.empty() && !damage(f, damage_kind, true)) return 1;
        // OUTDIR must exist already, as opening an output stream does not create directories.
        if (!write_file(files[1] + "/" + out.name, f)) return 1;
    }
    return 0;
}
