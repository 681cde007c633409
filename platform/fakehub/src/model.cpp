#include "model.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "nodeutil/cu_ext.h"

namespace fakehub {

namespace {

// Client forms for the evaluator live as long as one evaluation.
struct Arena {
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    void* get(size_t n) {
        blocks.push_back(std::make_unique<uint8_t[]>(n + 8));
        std::memset(blocks.back().get(), 0, n + 8);
        return blocks.back().get();
    }
};

qv_value_t client_value(const Value& v, Arena& a) {
    qv_value_t out{};
    switch (v.type) {
        case QV_INT32:
        case QV_UINT32:
        case QV_FLOAT32: {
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
    if (word + 4 > len) return bad = true, std::nullopt;
    const uint32_t off = c.get32(cmd + word);
    if (off == kNone) return std::nullopt;
    if (off >= len) return bad = true, std::nullopt;
    const void* nul = std::memchr(cmd + off, 0, len - off);
    if (nul == nullptr) return bad = true, std::nullopt;
    return std::string(reinterpret_cast<const char*>(cmd + off));
}

const ModelClass* class_named(const Scenario& sc, const std::string& name) {
    for (const ModelClass& c : sc.classes)
        if (c.name == name) return &c;
    return nullptr;
}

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
bool select(const ModelClass& c, const std::optional<std::string>& selection,
            std::vector<const Resource*>& out) {
    if (!selection || selection->empty()) {
        for (const Resource& r : c.resources) out.push_back(&r);
        return true;
    }
    cu_expr_t* expr = nullptr;
    if (cu_comp_expr_1(selection->c_str(), CU_EXPR_CLIENT, resolve, const_cast<ModelClass*>(&c),
                       &expr, nullptr) != 0)
        return false;
    uint32_t count = 0;
    for (const AttrDef& a : c.persistent) count = std::max(count, a.id + 1);
    bool good = true;
    for (const Resource& r : c.resources) {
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
        if (cu_exec_expr_1(expr, CU_EXEC_CLIENT, row.data(), count, &hit, nullptr, nullptr) != 0) {
            good = false;
            break;
        }
        if (hit) out.push_back(&r);
    }
    cu_free_expr_1(expr, nullptr);
    return good;
}

Item handle_item(const Value& h) {
    Item i;
    i.kind = Item::handle;
    i.val = h;
    return i;
}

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

Response error(uint32_t errnum, const std::string& msg) {
    Response r;
    r.errnum = errnum;
    r.has_msg = true;
    r.msg = msg;
    r.body = {handle_item(Value{}), text(""), word(0), word(0)};
    return r;
}

// The attribute records of the named attributes (all of the kind for none;
// names the model does not know are left out).
std::vector<Item> attributes(const std::vector<std::string>& names,
                             const std::vector<AttrDef>& defs,
                             const std::function<const Value*(const AttrDef&)>& value_of) {
    std::vector<Item> items;
    auto add = [&](const AttrDef& d) {
        const Value* v = value_of(d);
        if (v == nullptr) return;
        Item i;
        i.kind = Item::attr;
        i.str = d.name;
        i.num = d.id;
        i.val = *v;
        items.push_back(i);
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
    Response rsp;
    const auto items = attributes(names, dynamic ? c.dynamic : c.persistent, [&](const AttrDef& d) {
        auto it = r.values.find(d.name);
        return it == r.values.end() ? nullptr : &it->second;
    });
    rsp.body = {handle_item(r.handle), text(c.name), word(0), word(items.size())};
    rsp.body.insert(rsp.body.end(), items.begin(), items.end());
    return rsp;
}

bool same_handle(const Value& a, const Codec& c, const uint8_t* p) {
    return a.h16[0] == c.get16(p) && a.h16[1] == c.get16(p + 2) && a.h32[0] == c.get32(p + 4) &&
           a.h32[1] == c.get32(p + 8) && a.h32[2] == c.get32(p + 12) && a.h32[3] == c.get32(p + 16);
}

}  // namespace

bool is_model_command(uint32_t code) {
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

std::vector<Response> model_answer(const Scenario& sc, Order o, const uint8_t* cmd, size_t len,
                                   const uint8_t* first, size_t first_len) {
    const Codec c{o};
    const uint32_t code = c.get32(cmd + 4);
    bool bad = false;
    std::vector<Response> out;
    // The attribute names of the three query forms, from offset 56 on.
    std::vector<std::string> names;
    if (code != kEnumerate && len >= 64) {
        const uint64_t n = c.get32(cmd + 56);
        if (60 + 4 * n > len) bad = true;
        for (uint64_t i = 0; !bad && i < n; ++i)
            if (auto t = text_at(c, cmd, len, 60 + 4 * i, bad)) names.push_back(*t);
    }
    // A target text, or the ordered group's first command's where this one has none.
    auto target = [&](size_t word) {
        auto t = text_at(c, cmd, len, word, bad);
        if (!t && !bad && first && first != cmd && c.get32(cmd + word) == kNone)
            t = text_at(c, first, first_len, word, bad);
        return t;
    };
    std::optional<std::string> cls, selection;
    if (code != kQueryPHandle && code != kQueryDHandle) cls = target(32);
    if (code == kEnumerate || code == kQueryPSelect || code == kQueryDSelect)
        selection = target(36);
    if (bad || len < 40) {
        out.push_back(error(kBadSelection, "the command does not hold together"));
    } else if (code == kQueryPHandle || code == kQueryDHandle) {
        const Resource* found = nullptr;
        const ModelClass* owner = nullptr;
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
        std::vector<const Resource*> chosen;
        if (!select(*mc, selection, chosen)) {
            out.push_back(error(kBadSelection, "the selection string is not valid"));
        } else if (code == kEnumerate) {
            const size_t per = sc.split_handles ? sc.split_handles : chosen.size();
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

}  // namespace fakehub
