/*
 * Answers the commands that read or change the resource model, working directly on the classes of
 * the Scenario. model_answer reads the command code and passes definition queries to
 * definition_answer and define, set, action and similar commands to change_answer; it handles
 * enumeration and attribute queries itself. Command bytes are read through a Codec in the sender's
 * byte order, with offsets checked against the command's length, and answers are built as lists of
 * Items. Changes to the model are also noted as ModelChange entries when the caller passes a
 * vector for them. Nothing here takes a lock, so the caller must keep other threads away from the
 * Scenario during a call.
 */
#include "model.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "nodeutil/cu_ext.h"

namespace fakehub {

namespace {

// Client forms for the evaluator live as long as one evaluation.
struct Arena {
    // Separate heap blocks, so pointers already handed out stay valid when the vector grows.
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    // The memory is zeroed and eight bytes longer than asked, so a copied text is terminated
    // without writing the NUL and a request for 0 bytes still gives a usable block.
    void* get(size_t n) {
        blocks.push_back(std::make_unique<uint8_t[]>(n + 8));
        std::memset(blocks.back().get(), 0, n + 8);
        return blocks.back().get();
    }
};

// Turns a model value into the union the expression evaluator takes. Texts, binaries, handles,
// structured data and arrays are copied into the arena, so the result must not be used after the
// arena is gone. Structured data and arrays convert their elements by recursion into the same
// arena.
qv_value_t client_value(const Value& v, Arena& a) {
    qv_value_t out{};
    switch (v.type) {
        case QV_INT32:
        case QV_UINT32:
        case QV_FLOAT32: {
            // The low 32 bits are copied as a pattern, not converted: a float32 of 1.0 is held as
            // 0x3F800000 and must arrive as exactly those bytes.
            const uint32_t u = static_cast<uint32_t>(v.bits);
            std::memcpy(&out, &u, 4);
            break;
        }
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT64:
            std::memcpy(&out, &v.bits, 8);
            break;
        case QV_CHAR_PTR: {
            auto* p = static_cast<char*>(a.get(v.data.size() + 1));
            if (!v.data.empty()) std::memcpy(p, v.data.data(), v.data.size());
            out.ptr_char = p;
            break;
        }
        case QV_BINARY_PTR:
        case QV_SBS_PTR: {
            // The client form is a 4-byte length in host order followed by the bytes, so an empty
            // value still gets a block, with length 0.
            auto* p = static_cast<uint8_t*>(a.get(4 + v.data.size()));
            const uint32_t n = static_cast<uint32_t>(v.data.size());
            std::memcpy(p, &n, 4);
            if (n) std::memcpy(p + 4, v.data.data(), n);
            out.ptr_binary = reinterpret_cast<qv_binary_t*>(p);
            break;
        }
        case QV_RSRC_HANDLE_PTR: {
            auto* h = static_cast<qv_resource_handle_t*>(a.get(sizeof(qv_resource_handle_t)));
            h->header_halves[0] = v.h16[0];
            h->header_halves[1] = v.h16[1];
            h->id = {v.h32[0], v.h32[1], v.h32[2], v.h32[3]};
            out.ptr_rsrc_handle = h;
            break;
        }
        case QV_SD_PTR: {
            // A null value leaves the result as initialised, unlike structured data without
            // elements, which gets a block with a count of 0.
            if (v.null) break;
            const size_t n = v.elems.size();
            auto* sd = static_cast<qv_structured_data_t*>(
                a.get(sizeof(qv_structured_data_t) + n * sizeof(qv_structured_data_element_t)));
            sd->element_count = static_cast<uint32_t>(n);
            for (size_t i = 0; i < n; ++i) {
                sd->elements[i].data_type = static_cast<qv_data_type_t>(v.elems[i].type);
                sd->elements[i].value = client_value(v.elems[i], a);
            }
            out.ptr_sd = sd;
            break;
        }
        default:
            // Array slots take 8 bytes whatever the element type, because an element is the same
            // union as a single value. A type outside this range leaves the result as initialised.
            if (v.type >= QV_INT32_ARRAY && v.type <= QV_SD_PTR_ARRAY) {
                const size_t n = v.elems.size();
                auto* arr = static_cast<qv_array_t*>(a.get(sizeof(qv_array_t) + n * 8));
                arr->element_count = static_cast<uint32_t>(n);
                for (size_t i = 0; i < n; ++i) arr->elements[i] = client_value(v.elems[i], a);
                out.ptr_array = arr;
            }
            break;
    }
    return out;
}

// A text of the command: its offset word at `word`; nullopt for -1, and
// for an offset or a text that leaves the command.
std::optional<std::string> text_at(const Codec& c, const uint8_t* cmd, size_t len, size_t word,
                                   bool& bad) {
    // `bad` is only ever set here, not cleared, so a caller can read several texts and test it
    // once at the end. The word -1 leaves it alone, which is how a text that was left out differs
    // from a broken one.
    if (word + 4 > len) return bad = true, std::nullopt;
    const uint32_t off = c.get32(cmd + word);
    if (off == kNone) return std::nullopt;
    if (off >= len) return bad = true, std::nullopt;
    // The search stops at the end of the command; without a NUL in that range the string
    // constructor below would read past the buffer.
    const void* nul = std::memchr(cmd + off, 0, len - off);
    if (nul == nullptr) return bad = true, std::nullopt;
    return std::string(reinterpret_cast<const char*>(cmd + off));
}

// The pointer leads into sc.classes and is null for an unknown name.
ModelClass* class_named(Scenario& sc, const std::string& name) {
    for (ModelClass& c : sc.classes)
        if (c.name == name) return &c;
    return nullptr;
}

// The expression compiler calls this for a name in a selection string. It answers with the type
// and id of a persistent attribute, and select() fills its row by the same ids, so the two must
// agree. Dynamic attributes are not looked up, so a selection that names one does not resolve.
int resolve(void* context, char* name, unsigned int, unsigned int parent, cu_validate_data* out) {
    const auto* c = static_cast<const ModelClass*>(context);
    if (parent != 0xFFFFFFFFu) return 1;  // no fields of structured data
    for (const AttrDef& a : c->persistent)
        if (a.name == name) {
            out->type = static_cast<qv_data_type_t>(a.type);
            out->id = a.id;
            return 0;
        }
    return 2;
}

// The class's resources that the selection chooses (all of them for none).
template <class R>
bool select(const ModelClass& c, const std::optional<std::string>& selection,
            std::vector<R*>& out) {
    // An absent and an empty selection both choose everything. The pointers collected lead into
    // the class's own vector and last only until a resource is added or erased. R lets callers
    // collect either const or plain pointers, which is why the constness is cast away here. On
    // false, `out` may already hold some hits and must be ignored.
    if (!selection || selection->empty()) {
        for (auto& r : const_cast<ModelClass&>(c).resources) out.push_back(&r);
        return true;
    }
    cu_expr_t* expr = nullptr;
    // The expression is compiled once and then run against each resource in turn.
    if (cu_comp_expr_1(selection->c_str(), CU_EXPR_CLIENT, resolve, const_cast<ModelClass*>(&c),
                       &expr, nullptr) != 0)
        return false;
    // The row is indexed by attribute id, so its length is the highest id plus one, not the number
    // of attributes: ids 0, 1 and 5 need 6 slots, and slots 2 to 4 stay zero.
    uint32_t count = 0;
    for (const AttrDef& a : c.persistent) count = std::max(count, a.id + 1);
    bool good = true;
    for (auto& r : const_cast<ModelClass&>(c).resources) {
        // The row points into this arena, so it has to live until the evaluation below is over; a
        // new one for each resource keeps memory from piling up.
        Arena arena;
        std::vector<qv_value_t> row(count);
        for (const AttrDef& a : c.persistent) {
            // A value the model leaves out is the empty value of its type.
            Value empty;
            empty.type = a.type;
            auto it = r.values.find(a.name);
            row[a.id] = client_value(it != r.values.end() ? it->second : empty, arena);
        }
        int hit = 0;
        // A failed evaluation leaves the loop instead of returning, so that the compiled
        // expression is still freed below.
        if (cu_exec_expr_1(expr, CU_EXEC_CLIENT, row.data(), count, &hit, nullptr, nullptr) != 0) {
            good = false;
            break;
        }
        if (hit) out.push_back(&r);
    }
    cu_free_expr_1(expr, nullptr);
    return good;
}

Item valued(Item::Kind kind, const Value& v) {
    Item i;
    i.kind = kind;
    i.val = v;
    return i;
}

Item handle_item(const Value& h) { return valued(Item::handle, h); }

Item word(uint64_t n) {
    Item i;
    i.kind = Item::u32;
    i.num = n;
    return i;
}

Item text(const std::string& s) {
    Item i;
    i.kind = Item::text;
    i.str = s;
    return i;
}

// The body has the shape of a query answer without attributes: a zero handle, an empty class name,
// a zero word and a count of 0. change_answer and padded_error lengthen or replace it for commands
// whose answers are laid out differently.
Response error(uint32_t errnum, const std::string& msg) {
    Response r;
    r.errnum = errnum;
    r.has_msg = true;
    r.msg = msg;
    r.body = {handle_item(Value{}), text(""), word(0), word(0)};
    return r;
}

// One attribute record of the model's answers.
Item model_attr(const AttrDef& d, const Value& v) {
    Item i;
    i.kind = Item::attr;
    i.str = d.name;
    i.num = d.id;
    i.val = v;
    return i;
}

// The attribute records of the named attributes (all of the kind for none;
// names the model does not know are left out).
std::vector<Item> attributes(const std::vector<std::string>& names,
                             const std::vector<AttrDef>& defs,
                             const std::function<const Value*(const AttrDef&)>& value_of) {
    // With names given, the records follow the order of the request and a name given twice yields
    // two records; without names they follow the definitions. An attribute for which value_of
    // returns null is left out, so there can be fewer records than names.
    std::vector<Item> items;
    auto add = [&](const AttrDef& d) {
        const Value* v = value_of(d);
        if (v != nullptr) items.push_back(model_attr(d, *v));
    };
    if (names.empty())
        for (const AttrDef& d : defs) add(d);
    for (const std::string& n : names)
        for (const AttrDef& d : defs)
            if (d.name == n) add(d);
    return items;
}

Response query_response(const ModelClass& c, const Resource& r, bool dynamic,
                        const std::vector<std::string>& names) {
    // `dynamic` only picks the list of definitions; both kinds of value sit in the same map of the
    // resource. The records are collected first because the body gives their number before them,
    // and attributes without a value do not count.
    Response rsp;
    const auto items = attributes(names, dynamic ? c.dynamic : c.persistent, [&](const AttrDef& d) {
        auto it = r.values.find(d.name);
        return it == r.values.end() ? nullptr : &it->second;
    });
    rsp.body = {handle_item(r.handle), text(c.name), word(0), word(items.size())};
    rsp.body.insert(rsp.body.end(), items.begin(), items.end());
    return rsp;
}

// Compares with a handle as it stands in a command: two 16-bit and four 32-bit words, 20 bytes in
// the sender's byte order. The caller must have checked that 20 bytes are there; a handle at
// offset 32 needs a length of at least 52.
bool same_handle(const Value& a, const Codec& c, const uint8_t* p) {
    return a.h16[0] == c.get16(p) && a.h16[1] == c.get16(p + 2) && a.h32[0] == c.get32(p + 4) &&
           a.h32[1] == c.get32(p + 8) && a.h32[2] == c.get32(p + 12) && a.h32[3] == c.get32(p + 16);
}

// ---- commands that change the model ----

const AttrDef* attr_def(const std::vector<AttrDef>& defs, const std::string& name) {
    for (const AttrDef& d : defs)
        if (d.name == name) return &d;
    return nullptr;
}

// The attribute records of a define or set command: name and value each.
struct AttrIn {
    std::string name;
    Value v;
};
// Reads the records of 24 bytes that start at `first`: the name's offset at +0, the type at +8 and
// the value's slot at +16. Values that do not fit the slot lie in the data area, whose offset and
// size are at 20 and 24 of the command. On false, `out` may hold the records read so far.
bool read_attrs(const Codec& c, const uint8_t* cmd, size_t len, size_t count_at, size_t first,
                std::vector<AttrIn>& out) {
    if (count_at + 4 > len) return false;
    const uint64_t n = c.get32(cmd + count_at);
    // Room for one record is required even when the count is 0. For a define, with records from
    // 48, that makes 72 bytes; for a set, with records from 56, it makes 80, the same minimums
    // that change_answer tests. The 64-bit count keeps the product from wrapping.
    if (first + 24 * std::max<uint64_t>(n, 1) > len) return false;
    const uint32_t off = c.get32(cmd + 20), size = c.get32(cmd + 24);
    const uint8_t* base = nullptr;
    size_t area = 0;
    if (off != kNone) {
        // The sum is made in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32
        // bits and pass.
        if (uint64_t(off) + size > len) return false;
        base = cmd + off;
        area = size;
    }
    bool bad = false;
    for (uint64_t i = 0; i < n; ++i) {
        const size_t rec = first + 24 * i;
        AttrIn a;
        // A record whose name is -1 keeps an empty name, which is left to the caller's attribute
        // lookup to judge.
        if (auto t = text_at(c, cmd, len, rec, bad)) a.name = *t;
        if (bad || !get_value(c, cmd + rec + 16, c.get32(cmd + rec + 8), base, area, a.v))
            return false;
        out.push_back(std::move(a));
    }
    return true;
}

// The structured data whose slot is at `slot` (absent when none).
bool read_sd(const Codec& c, const uint8_t* cmd, size_t len, size_t slot, Value& out) {
    if (slot + 8 > len) return false;
    const uint32_t off = c.get32(cmd + 20), size = c.get32(cmd + 24);
    // Without a data area there can be no structured data, so the result is a null value of type
    // 11, and the slot itself must say -1 too; a slot that points somewhere makes the command
    // invalid.
    if (off == kNone) {
        out = Value{};
        out.type = 11;
        out.null = true;
        return c.get32(cmd + slot) == kNone;
    }
    if (uint64_t(off) + size > len) return false;
    return get_value(c, cmd + slot, 11, cmd + off, size, out);
}

// An error-attribute record: the error block, then the attribute's name.
void error_attr(std::vector<Item>& body, uint32_t errnum, const std::string& name) {
    // A record is exactly six items: the error number, two null texts, -1, 0 and the name.
    // set_response and the class set below divide by 6 to get the number of records, so an item
    // added here means changing both divisors.
    body.push_back(word(errnum));
    Item none;
    none.kind = Item::text;
    none.null = true;
    body.push_back(none);
    body.push_back(none);
    body.push_back(word(kNone));
    body.push_back(word(0));
    body.push_back(text(name));
}

// Applies the attributes to one resource; the ones that cannot be set are
// named in error-attribute records.
std::vector<Item> apply(const ModelClass& mc, Resource& r, const std::vector<AttrIn>& in,
                        std::vector<ModelChange>* changes) {
    // An attribute that cannot be set does not stop the others: it gets an error record, and the
    // rest take effect. An unknown name and a wrong type are reported with the same error number.
    std::vector<Item> errs;
    ModelChange ch;
    ch.kind = ModelChange::changed;
    ch.cls = mc.name;
    ch.handle = r.handle;
    for (const AttrIn& a : in) {
        const AttrDef* d = attr_def(mc.persistent, a.name);
        if (d == nullptr || d->type != a.v.type) {
            error_attr(errs, kNoAttribute, a.name);
            continue;
        }
        auto it = r.values.find(a.name);
        // The old value is noted before it is overwritten. An attribute that had no value appears
        // in `now` but not in `then`.
        if (it != r.values.end()) ch.then[a.name] = it->second;
        r.values[a.name] = a.v;
        ch.now[a.name] = a.v;
    }
    // A set that changed nothing leaves no entry. `changes` is null when the caller does not want
    // them.
    if (changes && !ch.now.empty()) changes->push_back(std::move(ch));
    return errs;
}

Response set_response(const Value& handle, const std::vector<Item>& errs) {
    Response r;
    r.body = {handle_item(handle), word(0), word(0), word(errs.size() / 6)};
    r.body.insert(r.body.end(), errs.begin(), errs.end());
    return r;
}

// Searches through all classes, as a handle alone does not say which class it belongs to. `owner`
// is written only on a hit. The pointer returned is good until that class's resources are added to
// or erased from.
Resource* resource_at(Scenario& sc, const Codec& c, const uint8_t* p, ModelClass** owner) {
    for (ModelClass& mc : sc.classes)
        for (Resource& r : mc.resources)
            if (same_handle(r.handle, c, p)) return *owner = &mc, &r;
    return nullptr;
}

// The answer of validate, define, undefine, refresh, the sets, the actions,
// online, offline and reset.
void change_answer(Scenario& sc, const Codec& c, uint32_t code, const uint8_t* cmd, size_t len,
                   std::vector<Response>& out, std::vector<ModelChange>* changes) {
    // Every path below adds at least one response, which model_answer relies on when it flags the
    // last one. Commands are checked in full before the model is touched, so a malformed one
    // changes nothing.
    bool bad = false;
    // The two extra zero words make this body longer than the one error() builds for queries.
    auto fail = [&](uint32_t n, const char* why) {
        Response r = error(n, why);
        r.body.push_back(word(0));
        r.body.push_back(word(0));
        out.push_back(r);
    };
    ModelClass* owner = nullptr;
    switch (code) {
        case kValidate: {
            // A command too short to hold the count is treated as having none and refused. The
            // count is widened to 64 bits so that 20 * n cannot wrap; two handles need 36 + 40 =
            // 76 bytes.
            const uint64_t n = len >= 36 ? c.get32(cmd + 32) : 0;
            if (n == 0 || 36 + 20 * n > len) return fail(kBadSelection, "bad handle list");
            for (uint64_t i = 0; i < n; ++i) {
                Response r;
                // The handle is decoded so that it can be sent back even when no resource has it.
                // There is one response per handle, in the order of the request, and an unknown
                // one does not end the list.
                const uint8_t* h = cmd + 36 + 20 * i;
                Value v;
                v.type = 10;
                v.h16[0] = c.get16(h);
                v.h16[1] = c.get16(h + 2);
                for (int k = 0; k < 4; ++k) v.h32[k] = c.get32(h + 4 + 4 * k);
                if (!resource_at(sc, c, h, &owner)) {
                    r.errnum = kNoResource;
                    r.has_msg = true;
                    r.msg = "no such resource";
                }
                r.body = {handle_item(v), word(0)};
                out.push_back(r);
            }
            return;
        }
        case kDefine: {
            std::vector<AttrIn> in;
            Value args;
            // The length is tested before any text is read. A class name of -1 is not malformed;
            // it goes on to the lookup and ends as "no such class".
            const auto cls = len >= 72 ? text_at(c, cmd, len, 40, bad) : std::nullopt;
            if (len < 72 || bad || !read_attrs(c, cmd, len, 44, 48, in) ||
                !read_sd(c, cmd, len, 32, args))
                return fail(kBadSelection, "the command does not hold together");
            ModelClass* mc = cls ? class_named(sc, *cls) : nullptr;
            if (!mc) return fail(kNoClass, "no such class");
            // Attributes are checked before the resource is made, so a define takes them all or
            // leaves the model as it was. This differs from a set, where apply() keeps whatever
            // fits.
            for (const AttrIn& a : in) {
                const AttrDef* d = attr_def(mc->persistent, a.name);
                if (!d || d->type != a.v.type) {
                    Response r = error(kNoAttribute, "attribute %1$s cannot be defined");
                    // The name travels as an argument for the %1$s of the message instead of being
                    // written into the text. The body is then replaced by that of a successful
                    // define, with zero handles.
                    r.args.push_back({5, 0, a.name});
                    r.body = {handle_item(Value{}), text(mc->name), handle_item(Value{})};
                    out.push_back(r);
                    return;
                }
            }
            Resource res;
            res.handle.type = 10;
            res.handle.h16[0] = 1;
            // The new handle's last word is one more than the highest in any class, so it matches
            // no existing resource: with 3 in one class and 7 in another the new one gets 8. A
            // model without resources starts at 1.
            uint32_t serial = 0;
            for (const ModelClass& k : sc.classes)
                for (const Resource& r : k.resources) serial = std::max(serial, r.handle.h32[3]);
            res.handle.h32[3] = serial + 1;
            ModelChange ch;
            ch.kind = ModelChange::defined;
            ch.cls = mc->name;
            ch.handle = res.handle;
            for (const AttrIn& a : in) res.values[a.name] = ch.now[a.name] = a.v;
            // This can move the class's resources in memory, so pointers to them must not be kept
            // across it.
            mc->resources.push_back(res);
            if (changes) changes->push_back(ch);
            Response r;
            r.body = {handle_item(res.handle), text(mc->name), handle_item(res.handle)};
            out.push_back(r);
            return;
        }
        case kUndefine: {
            Value args;
            // The handle takes bytes 32 to 51 and the argument's slot 56 to 63, hence the minimum
            // of 64.
            if (len < 64 || !read_sd(c, cmd, len, 56, args))
                return fail(kBadSelection, "the command does not hold together");
            Resource* r = resource_at(sc, c, cmd + 32, &owner);
            if (!r) return fail(kNoResource, "no such resource");
            // The change and the response are filled from the resource before the erase, because
            // afterwards `r` points at its successor or past the end.
            ModelChange ch;
            ch.kind = ModelChange::undefined;
            ch.cls = owner->name;
            ch.handle = r->handle;
            ch.then = r->values;
            Response rsp;
            rsp.body = {handle_item(r->handle), text(owner->name), handle_item(r->handle)};
            // `r` is a plain pointer, so its distance from the start of the vector gives the
            // iterator to erase.
            owner->resources.erase(owner->resources.begin() + (r - owner->resources.data()));
            if (changes) changes->push_back(ch);
            out.push_back(rsp);
            return;
        }
        case kRefresh: {
            const auto cls = len >= 40 ? text_at(c, cmd, len, 32, bad) : std::nullopt;
            // A missing, a broken and an unknown class name all end in the same answer. Refresh
            // itself changes nothing in the model.
            ModelClass* mc = cls && !bad ? class_named(sc, *cls) : nullptr;
            if (!mc) return fail(kNoClass, "no such class");
            Response r;
            r.body = {handle_item(Value{}), text(mc->name)};
            out.push_back(r);
            return;
        }
        case kSetSelect:
        case kSetHandle:
        case kClassSet: {
            std::vector<AttrIn> in;
            // The three set commands share this part: the count at 52 and the records from 56.
            // They differ in the target before it, which is either a handle at 32 or a class name
            // at 32, with the selection string at 36 when resources are selected.
            if (len < 80 || !read_attrs(c, cmd, len, 52, 56, in))
                return fail(kBadSelection, "the command does not hold together");
            if (code == kSetHandle) {
                Resource* r = resource_at(sc, c, cmd + 32, &owner);
                if (!r) return fail(kNoResource, "no such resource");
                out.push_back(set_response(r->handle, apply(*owner, *r, in, changes)));
                return;
            }
            const auto cls = text_at(c, cmd, len, 32, bad);
            ModelClass* mc = cls && !bad ? class_named(sc, *cls) : nullptr;
            if (!mc) return fail(kNoClass, "no such class");
            if (code == kClassSet) {
                // The same rule as in apply(), but on the class's own values: what fits is set and
                // the rest is named in error records. The change entry carries no handle, since no
                // resource is concerned.
                std::vector<Item> errs;
                ModelChange ch;
                ch.kind = ModelChange::class_changed;
                ch.cls = mc->name;
                for (const AttrIn& a : in) {
                    ClassValue* cv = nullptr;
                    for (ClassValue& v : mc->class_persistent)
                        if (v.def.name == a.name) cv = &v;
                    if (!cv || cv->def.type != a.v.type) {
                        error_attr(errs, kNoAttribute, a.name);
                        continue;
                    }
                    ch.then[a.name] = cv->v;
                    cv->v = ch.now[a.name] = a.v;
                }
                if (changes && !ch.now.empty()) changes->push_back(ch);
                Response r;
                r.body = {handle_item(Value{}), text(mc->name), word(0), word(errs.size() / 6)};
                r.body.insert(r.body.end(), errs.begin(), errs.end());
                out.push_back(r);
                return;
            }
            std::vector<Resource*> chosen;
            // A broken selection text comes back as nullopt, which select() takes as "choose
            // everything". The test of `bad` after it is what keeps such a command from setting
            // attributes on every resource of the class.
            if (!select(*mc, text_at(c, cmd, len, 36, bad), chosen) || bad)
                return fail(kBadSelection, "the selection string is not valid");
            // The chosen pointers stay good through this loop because apply() changes only the
            // values of a resource, not the vector that holds it.
            for (Resource* r : chosen)
                out.push_back(set_response(r->handle, apply(*mc, *r, in, changes)));
            // A selection that hits nothing is not an error; it gets one response with a zero
            // handle and no error records.
            if (chosen.empty()) out.push_back(set_response(Value{}, {}));
            return;
        }
        case kAction16:
        case kAction: {
            Value input;
            const auto action = len >= 72 ? text_at(c, cmd, len, 52, bad) : std::nullopt;
            if (len < 72 || bad || !read_sd(c, cmd, len, 56, input))
                return fail(kBadSelection, "the command does not hold together");
            Resource* r = resource_at(sc, c, cmd + 32, &owner);
            if (!r) return fail(kNoResource, "no such resource");
            // A name that was left out and one the class does not list give the same error. The
            // resource is looked up first, so an unknown handle is reported even when the action
            // is unknown too.
            if (!action || std::find(owner->actions.begin(), owner->actions.end(), *action) ==
                               owner->actions.end())
                return fail(kNoAction, "no such action");
            // The action answers with its input, as the resource manager's
            // echo action would; the model records that it ran.
            Response rsp;
            Item v;
            v.kind = Item::value;
            v.val = input;
            rsp.body = {handle_item(r->handle), word(0), word(0), word(1), v};
            out.push_back(rsp);
            return;
        }
        case kClassAction16:
        case kClassAction: {
            Value input;
            // The longer form adds a node count at 64 and the name words from 68. Its minimum of
            // 72 includes one name word even when the count is 0.
            const size_t fixed = code == kClassAction16 ? 64 : 72;
            const auto cls = len >= fixed ? text_at(c, cmd, len, 32, bad) : std::nullopt;
            const auto action = len >= fixed ? text_at(c, cmd, len, 52, bad) : std::nullopt;
            std::vector<std::optional<std::string>> nodes;
            if (code == kClassAction && len >= fixed) {
                const uint64_t n = c.get32(cmd + 64);
                // Two nodes need 68 + 8 = 76 bytes. The loop stops at the first broken text, while
                // a word of -1 stays in the list as a node without a name.
                if (68 + 4 * n > len) bad = true;
                for (uint64_t i = 0; !bad && i < n; ++i)
                    nodes.push_back(text_at(c, cmd, len, 68 + 4 * i, bad));
            }
            if (len < fixed || bad || !read_sd(c, cmd, len, 56, input))
                return fail(kBadSelection, "the command does not hold together");
            ModelClass* mc = cls ? class_named(sc, *cls) : nullptr;
            if (!mc) return fail(kNoClass, "no such class");
            if (!action || std::find(mc->class_actions.begin(), mc->class_actions.end(), *action) ==
                               mc->class_actions.end())
                return fail(kNoAction, "no such action");
            // Without a node list the action is answered once, with a null node name; otherwise
            // there is one response per node.
            if (nodes.empty()) nodes.push_back(std::nullopt);
            for (const auto& node : nodes) {
                Response rsp;
                Item v;
                v.kind = Item::value;
                v.val = input;
                Item nn = text(node.value_or(""));
                // The null flag is what sets a node that was not named apart from one with an
                // empty name.
                nn.null = !node;
                rsp.body = {handle_item(Value{}), text(mc->name), nn, word(1), v};
                out.push_back(rsp);
            }
            return;
        }
        case kOnline:
        case kOffline:
        case kReset: {
            Value arg;
            // These three only check the command and the resource, then acknowledge. The model
            // does not change and no change entry is made.
            if (len < 64 || !read_sd(c, cmd, len, 56, arg))
                return fail(kBadSelection, "the command does not hold together");
            Resource* r = resource_at(sc, c, cmd + 32, &owner);
            if (!r) return fail(kNoResource, "no such resource");
            Response rsp;
            rsp.body = {handle_item(r->handle), word(0)};
            out.push_back(rsp);
            return;
        }
        default:
            return fail(kBadSelection, "not a model command");
    }
}

// Decides what model_answer sends to change_answer, so it has to list the same codes as the switch
// there. A code only in this list would be answered with "not a model command", and a case only in
// that switch would not be reached.
bool is_change_command(uint32_t code) {
    switch (code) {
        case kValidate:
        case kDefine:
        case kUndefine:
        case kRefresh:
        case kSetSelect:
        case kSetHandle:
        case kClassSet:
        case kAction16:
        case kAction:
        case kClassAction16:
        case kClassAction:
        case kOnline:
        case kOffline:
        case kReset:
            return true;
        default:
            return false;
    }
}

// ---- definitions ----

Item opt_text(const std::string& s, bool none) {
    // The text is kept even when the item is null; the flag alone marks it as absent.
    Item i = text(s);
    i.null = none;
    return i;
}

// `raw` is taken as it is, already in the byte order of the answer, which is why one_variety needs
// the order. An empty list is marked null.
Item list_of(const Bytes& raw, uint64_t count) {
    Item i;
    i.kind = Item::list;
    i.raw = raw;
    i.num = count;
    i.null = count == 0;
    return i;
}

Item slot(const Value& v) { return valued(Item::value, v); }

// One variety {1, 1}, in the byte order of the answer.
Bytes one_variety(Order o) {
    Writer w(o);
    w.u32(1);
    w.u32(1);
    return w.b;
}

// The attribute definitions a name list asks for (all for none).
std::vector<AttrDef> chosen_defs(const std::vector<AttrDef>& defs,
                                 const std::vector<std::string>& names) {
    // Returns copies in the order of the request; names without a definition are dropped, so the
    // result can be empty although names were given.
    if (names.empty()) return defs;
    std::vector<AttrDef> out;
    for (const std::string& n : names)
        if (const AttrDef* d = attr_def(defs, n)) out.push_back(*d);
    return out;
}

// An error answer to a definition query laid out as monitord lays out the
// answer to `code`: its fixed part, zero but for the words that name texts
// or lists, which name none (-1).  A zero there would be read as a text at
// the start of the response, its length word.
Response padded_error(uint32_t code, uint32_t errnum, const std::string& msg) {
    struct Layout {
        // Size of the fixed part, counted from the start of the response, header included.
        size_t size;
        std::set<size_t> none;  // offsets of the text and list words
    };
    // Built on first use and only read afterwards, so sessions in different threads can share it.
    static const std::map<uint32_t, Layout> layouts = {
        {kQdefClass, {128, {60, 68, 72, 76, 116}}},
        {kQdefPattr, {104, {60, 64, 68, 72, 88}}},
        {kQdefDattr, {152, {60, 64, 68, 72, 92, 128, 132, 136, 140, 144}}},
        {kQdefSd, {96, {60, 76, 80, 84}}},
        {kQdefValid, {112, {68, 96}}},
        {kQdefActions, {104, {68, 72, 76, 80, 88}}}};
    Response r = error(errnum, msg);
    const auto it = layouts.find(code);
    if (it == layouts.end()) return r;
    // Only the body is replaced; the error number and the message stay.
    r.body.clear();
    // The offsets in the table include the header, so filling starts behind it. For kQdefValid the
    // words at 68 and 96 become -1, and the others up to 112 become 0.
    for (size_t at = kResponseHeader; at < it->second.size; at += 4)
        r.body.push_back(word(it->second.none.count(at) ? kNone : 0));
    return r;
}

void definition_answer(Scenario& sc, const Codec& c, uint32_t code, const uint8_t* cmd, size_t len,
                       std::vector<Response>& out) {
    // Hides the function of the same name, so that each failure below gets the layout belonging to
    // this command's code.
    auto error = [code](uint32_t n, const std::string& msg) { return padded_error(code, n, msg); };
    bool bad = false;
    const bool names_form = code != kQdefClass;
    // The class query ends with the name word at 36, so it needs 40 bytes. The other forms have
    // their name words from 52 on and need room for at least one.
    if (len < (names_form ? 56u : 40u)) bad = true;
    const uint32_t opts = bad ? 0 : c.get32(cmd + 32);
    // Bit 0 of the options asks for answers without display names and descriptions; those texts
    // are then sent as null.
    const bool nodesc = opts & 1;
    const auto cls = bad ? std::nullopt : text_at(c, cmd, len, 36, bad);
    std::vector<std::string> names;
    uint32_t selector = 0;
    if (names_form && !bad) {
        // For attributes and actions, 0 means those of the resources and any other value those of
        // the class itself. The structured data and valid value answers just repeat it.
        selector = c.get32(cmd + 40);
        const uint64_t n = c.get32(cmd + 48);
        if (52 + 4 * n > len) bad = true;
        for (uint64_t i = 0; !bad && i < n; ++i)
            if (auto t = text_at(c, cmd, len, 52 + 4 * i, bad)) names.push_back(*t);
    }
    if (bad) {
        out.push_back(error(kBadSelection, "the command does not hold together"));
        return;
    }
    auto no_class = [&] { out.push_back(error(kNoClass, "no such class")); };
    if (code == kQdefClass) {
        std::vector<ModelClass*> chosen;
        // No class name, or an empty one, asks for all classes, with one response for each.
        if (!cls || cls->empty()) {
            for (ModelClass& mc : sc.classes) chosen.push_back(&mc);
        } else if (ModelClass* mc = class_named(sc, *cls)) {
            chosen.push_back(mc);
        }
        if (chosen.empty()) return no_class();
        for (ModelClass* mc : chosen) {
            Response r;
            Item id;
            id.kind = Item::u16;
            id.num = mc->id;
            // The 16-bit class id is followed by a 16-bit zero, so that the two fill one 32-bit
            // word.
            Item spare = id;
            spare.num = 0;
            r.body = {word(0),
                      text(mc->name),
                      id,
                      spare,
                      opt_text(mc->name, nodesc),
                      opt_text("resources of " + mc->name, nodesc),
                      opt_text(mc->persistent.empty() ? "" : mc->persistent[0].name,
                               mc->persistent.empty()),
                      word(mc->class_persistent.size()),
                      word(mc->class_dynamic.size()),
                      word(mc->persistent.size()),
                      word(mc->dynamic.size()),
                      word(mc->actions.size()),
                      word(mc->class_actions.size()),
                      word(0),
                      word(0),
                      word(mc->managers.size())};
            // One record per manager, matching the count that ends the fixed part above.
            for (const auto& m : mc->managers) {
                r.body.push_back(text(m.name));
                r.body.push_back(word(m.first));
                r.body.push_back(word(m.last));
            }
            out.push_back(r);
        }
        return;
    }
    ModelClass* mc = cls ? class_named(sc, *cls) : nullptr;
    if (!mc) return no_class();
    // A zero value of the given type; structured data has to be marked null, as it has no zero
    // form of its own.
    auto empty_of = [](uint32_t type) {
        Value v;
        v.type = type;
        if (type == 11) v.null = true;
        return v;
    };
    if (code == kQdefPattr || code == kQdefDattr) {
        const bool dyn = code == kQdefDattr;
        std::vector<AttrDef> defs;
        // Class attributes are stored together with their values, so their definitions are
        // gathered into a list of the same form first.
        if (selector == 0) {
            defs = dyn ? mc->dynamic : mc->persistent;
        } else {
            for (const ClassValue& v : dyn ? mc->class_dynamic : mc->class_persistent)
                defs.push_back(v.def);
        }
        for (const AttrDef& d : chosen_defs(defs, names)) {
            Response r;
            r.body = {word(0),
                      text(d.name),
                      opt_text(d.name, nodesc),
                      text(""),
                      opt_text(d.name + " of " + mc->name, nodesc),
                      word(d.id),
                      word(0),
                      word(d.type)};
            if (dyn) r.body.push_back(word(0));  // variable type
            r.body.push_back(list_of(one_variety(c.order), 1));
            if (!dyn) {
                r.body.push_back(slot(empty_of(d.type)));
            } else {
                r.body.push_back(word(0));
                Value lo = empty_of(d.type), hi = empty_of(d.type);
                // `bits` holds the raw pattern, so a plain 100 in a float64 would read as a number
                // next to zero.
                hi.bits = d.type == 7 ? 0x4059000000000000ull : 100;  // 100 (100.0 for float64)
                r.body.push_back(slot(empty_of(d.type)));
                r.body.push_back(slot(lo));
                r.body.push_back(slot(hi));
                for (int i = 0; i < 5; ++i) r.body.push_back(opt_text("", true));
                r.body.push_back(word(0));
            }
            out.push_back(r);
        }
        // Reached when no name matched or when the class has no attributes of this kind. It also
        // keeps `out` from being empty.
        if (out.empty()) out.push_back(error(kNoAttribute, "no such attribute"));
        return;
    }
    if (code == kQdefSd) {
        // This query works only from names: with none given the loop does nothing and the error
        // below is the answer. Persistent definitions are tried before dynamic ones.
        for (const std::string& n : names) {
            const AttrDef* d = attr_def(mc->persistent, n);
            if (!d) d = attr_def(mc->dynamic, n);
            if (!d) continue;
            Response r;
            std::vector<Item> elems;
            // Numbers only the elements of this attribute and ends as their count: with elements
            // listed for A, B and A, the query for A gives indexes 0 and 1 and a count of 2.
            uint32_t index = 0;
            for (const auto& e : mc->sd_elems) {
                if (e.attr != n) continue;
                elems.insert(elems.end(),
                             {text(e.name), opt_text(e.name, nodesc),
                              opt_text("element " + e.name, nodesc), word(e.type), word(index++)});
            }
            r.body = {word(d->id), text(d->name), word(selector), word(0), word(index)};
            r.body.insert(r.body.end(), elems.begin(), elems.end());
            out.push_back(r);
        }
        if (out.empty()) out.push_back(error(kNoAttribute, "no such attribute"));
        return;
    }
    if (code == kQdefValid) {
        for (const std::string& n : names) {
            const AttrDef* d = attr_def(mc->persistent, n);
            if (!d) continue;
            Response r;
            std::vector<Item> recs;
            // Stays 0 for a known attribute without listed values, which still gets a response;
            // only unknown names are passed over.
            uint32_t count = 0;
            for (const auto& v : mc->valid) {
                if (v.attr != n) continue;
                recs.insert(recs.end(),
                            {slot(v.low), slot(v.high), text(v.label), word(0), word(0), word(0)});
                ++count;
            }
            r.body = {word(d->id),        word(selector), word(d->type),
                      opt_text("", true), word(0),        word(count)};
            r.body.insert(r.body.end(), recs.begin(), recs.end());
            out.push_back(r);
        }
        if (out.empty()) out.push_back(error(kNoAttribute, "no such attribute"));
        return;
    }
    // Actions: the resource actions, or the class's own for a non-zero selector.
    const auto& acts = selector == 0 ? mc->actions : mc->class_actions;
    // There is always exactly one response here: if no action matches the names it has a count of
    // 0 instead of an error.
    Response r;
    Item id;
    id.kind = Item::u16;
    id.num = mc->id;
    Item spare = id;
    spare.num = 0;
    uint32_t count = 0;
    std::vector<Item> recs;
    for (size_t i = 0; i < acts.size(); ++i) {
        if (!names.empty() && std::find(names.begin(), names.end(), acts[i]) == names.end())
            continue;
        // The number sent is the action's place in the class's full list, not among the chosen
        // ones: asking for just the second of three gives number 2 with a count of 1.
        recs.insert(recs.end(), {word(0), text(acts[i]), opt_text(acts[i], nodesc),
                                 opt_text("action " + acts[i], nodesc), opt_text("", true),
                                 word(i + 1), list_of({}, 0), word(60), word(0)});
        ++count;
    }
    r.body = {id, spare, word(count)};
    r.body.insert(r.body.end(), recs.begin(), recs.end());
    out.push_back(r);
}

bool is_definition_command(uint32_t code) {
    return code == kQdefClass || code == kQdefPattr || code == kQdefDattr || code == kQdefSd ||
           code == kQdefValid || code == kQdefActions;
}

}  // namespace

// Callers have to ask this before model_answer, which does not refuse a foreign code but would
// treat it as a query by selection.
bool is_model_command(uint32_t code) {
    if (is_change_command(code) || is_definition_command(code)) return true;
    switch (code) {
        case kEnumerate:
        case kQueryPSelect:
        case kQueryDSelect:
        case kQueryPHandle:
        case kQueryDHandle:
        case kClassQueryP:
        case kClassQueryD:
            return true;
        default:
            return false;
    }
}

// Finds the one name a command can be matched by: the action's for the action commands, the
// class's for the others listed. Commands outside the two lists, a word of -1 and a broken offset
// all give nullopt, so the caller cannot tell these cases apart.
std::optional<std::string> named_by(Order o, uint32_t code, const uint8_t* cmd, size_t len) {
    size_t word;
    switch (code) {
        case kAction16:
        case kAction:
        case kClassAction16:
        case kClassAction:
            word = 52;
            break;
        case kEnumerate:
        case kQueryPSelect:
        case kQueryDSelect:
        case kClassQueryP:
        case kClassQueryD:
        case kRefresh:
        case kSetSelect:
        case kClassSet:
            word = 32;
            break;
        default:
            return std::nullopt;
    }
    bool bad = false;
    auto name = text_at(Codec{o}, cmd, len, word, bad);
    return bad ? std::nullopt : name;
}

// `first` is the first command of an ordered group, or null; it supplies target texts that this
// command leaves out. The result is never empty, and its last response carries flag bit 0.
std::vector<Response> model_answer(Scenario& sc, Order o, const uint8_t* cmd, size_t len,
                                   const uint8_t* first, size_t first_len,
                                   std::vector<ModelChange>* changes) {
    const Codec c{o};
    // Read without a length check, so the caller must pass at least 8 bytes.
    const uint32_t code = c.get32(cmd + 4);
    bool bad = false;
    std::vector<Response> out;
    if (is_definition_command(code)) {
        definition_answer(sc, c, code, cmd, len, out);
        // Marks the end of the answer. It needs at least one response, so the two helpers must add
        // one even when nothing matched.
        out.back().flags |= 1;
        return out;
    }
    if (is_change_command(code)) {
        change_answer(sc, c, code, cmd, len, out, changes);
        out.back().flags |= 1;
        return out;
    }
    // The attribute names of the three query forms, from offset 56 on.
    std::vector<std::string> names;
    // The count is at 56 and the name words start at 60. A command shorter than 64 bytes is taken
    // to name no attributes, which asks for all of them.
    if (code != kEnumerate && len >= 64) {
        const uint64_t n = c.get32(cmd + 56);
        if (60 + 4 * n > len) bad = true;
        for (uint64_t i = 0; !bad && i < n; ++i)
            if (auto t = text_at(c, cmd, len, 60 + 4 * i, bad)) names.push_back(*t);
    }
    // A target text, or the ordered group's first command's where this one has none.
    auto target = [&](size_t word) {
        // Only a word of -1 is filled in from the first command; a broken offset stays an error.
        // The word can be read again in the test because text_at has already checked that it lies
        // inside the command.
        auto t = text_at(c, cmd, len, word, bad);
        if (!t && !bad && first && first != cmd && c.get32(cmd + word) == kNone)
            t = text_at(c, first, first_len, word, bad);
        return t;
    };
    std::optional<std::string> cls, selection;
    if (code != kQueryPHandle && code != kQueryDHandle) cls = target(32);
    if (code == kEnumerate || code == kQueryPSelect || code == kQueryDSelect)
        selection = target(36);
    // Tested before any lookup, since a broken text also comes back as nullopt and would otherwise
    // pass for a missing class or an empty selection.
    if (bad || len < 40) {
        out.push_back(error(kBadSelection, "the command does not hold together"));
    } else if (code == kQueryPHandle || code == kQueryDHandle) {
        const Resource* found = nullptr;
        const ModelClass* owner = nullptr;
        // The handle needs bytes 32 to 51; a shorter command matches nothing and is answered with
        // "no such resource".
        for (const ModelClass& mc : sc.classes)
            for (const Resource& r : mc.resources)
                if (len >= 52 && same_handle(r.handle, c, cmd + 32)) found = &r, owner = &mc;
        if (found == nullptr)
            out.push_back(error(kNoResource, "no such resource"));
        else
            out.push_back(query_response(*owner, *found, code == kQueryDHandle, names));
    } else if (const ModelClass* mc = cls ? class_named(sc, *cls) : nullptr; mc == nullptr) {
        out.push_back(error(kNoClass, "no such class"));
    } else if (code == kClassQueryP || code == kClassQueryD) {
        const auto& values = code == kClassQueryP ? mc->class_persistent : mc->class_dynamic;
        std::vector<AttrDef> defs;
        // attributes() works on definitions, so they are copied out here and the lambda finds the
        // value again by name.
        for (const ClassValue& v : values) defs.push_back(v.def);
        const auto items = attributes(names, defs, [&](const AttrDef& d) -> const Value* {
            for (const ClassValue& v : values)
                if (v.def.name == d.name) return &v.v;
            return nullptr;
        });
        Response r;
        r.body = {handle_item(Value{}), text(mc->name), word(0), word(items.size())};
        r.body.insert(r.body.end(), items.begin(), items.end());
        out.push_back(r);
    } else {
        std::vector<Resource*> chosen;
        if (!select(*mc, selection, chosen)) {
            out.push_back(error(kBadSelection, "the selection string is not valid"));
        } else if (code == kEnumerate) {
            // split_handles spreads the handles over several responses: 5 handles with a split of
            // 2 come as 2, 2 and 1, while a split of 0 puts them all in one.
            const size_t per = sc.split_handles ? sc.split_handles : chosen.size();
            // The i == 0 case lets an empty choice through once, for a response with a count of 0,
            // and the break below then ends the loop. The step is at least 1 because `per` is 0
            // when nothing was chosen and no split is set.
            for (size_t i = 0; i < chosen.size() || i == 0; i += std::max<size_t>(per, 1)) {
                Response r;
                const size_t n = std::min(chosen.size() - i, std::max<size_t>(per, 1));
                r.body = {handle_item(Value{}), text(mc->name), word(n)};
                for (size_t k = 0; k < n; ++k) r.body.push_back(handle_item(chosen[i + k]->handle));
                out.push_back(r);
                if (chosen.empty()) break;
            }
        } else {
            for (const Resource* r : chosen)
                out.push_back(query_response(*mc, *r, code == kQueryDSelect, names));
            // A valid selection without hits is answered with a zero handle, the class name and no
            // attributes, not with an error.
            if (chosen.empty()) {
                Response r;
                r.body = {handle_item(Value{}), text(mc->name), word(0), word(0)};
                out.push_back(r);
            }
        }
    }
    out.back().flags |= 1;
    return out;
}

// Tests a selection against one resource by running select() on a temporary class that holds only
// a copy of it. The resource therefore need not be in the model, so its values from before a
// change can be tested as well. False means the selection itself could not be compiled or
// evaluated, and `hit` is then left unchanged; an empty selection hits.
bool selection_chooses(const ModelClass& c, const std::string& selection, const Resource& r,
                       bool& hit) {
    ModelClass one;
    one.persistent = c.persistent;
    one.resources.push_back(r);
    std::vector<const Resource*> chosen;
    if (!select(one, std::optional<std::string>(selection), chosen)) return false;
    hit = !chosen.empty();
    return true;
}

}  // namespace fakehub
