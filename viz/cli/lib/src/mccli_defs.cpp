// The definition cache of the session, attribute lists and queries,
// structured data and attribute values from name/value pairs, the command
// wrappers and definition printing.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "mccli/mccli.h"
#include "nodeutil/cu_ext.h"

// One cached response array with its count.
template <typename T>
struct Cached {
    // The array comes from the session library and is owned here. There is no destructor, so
    // whoever drops or overwrites a slot must call release() first, and a plain copy of the struct
    // would share the same array.
    T* rsp = nullptr;
    unsigned count = 0;
    // Kept apart from count and rsp so that a fetch that gave zero entries still counts as done
    // and is not repeated.
    bool loaded = false;
    // Tells whether the fetched definitions came with their texts; load() uses it to decide
    // whether what it holds is enough.
    bool descriptions = false;
    // Frees the array and returns the slot to its unloaded state. Pointers into the array that
    // were handed out earlier are dead after this.
    void release() {
        if (rsp != nullptr) mc_free_response_1(rsp);
        *this = Cached{};
    }
};

// The definitions cached for one class, each kind filled by load() on first use. load_attrs() and
// action_defs() pick the c-prefixed slots for the class itself and the r-prefixed ones for its
// resources.
struct mccli_class_entry {
    // Borrowed: it points into g_cache.classes, so it lives as long as that array and is not freed
    // through the entry.
    const mc_qdef_rsrc_class_rsp_t* cls = nullptr;
    Cached<mc_qdef_pattr_rsp_t> rp, cp;
    Cached<mc_qdef_dattr_rsp_t> rd, cd;
    Cached<mc_qdef_actions_rsp_t> ca, ra;
    // Indexed directly by the usage number, 0 to 13; mccli_get_sd_def() checks the range before it
    // indexes.
    Cached<mc_qdef_sd_rsp_t> sd[14];
    // Indexed by the usage number too, here 0 to 11, checked in mccli_get_vv_def().
    Cached<mc_qdef_valid_vals_rsp_t> vv[12];
};

namespace {

// The class list and the per-class entries that go with it; entries[i] belongs to classes[i]. The
// entries vector is sized once per load, which is what lets the lookups hand out plain pointers to
// its elements.
struct Cache {
    mc_qdef_rsrc_class_rsp_t* classes = nullptr;
    unsigned count = 0;
    bool loaded = false;
    std::vector<mccli_class_entry> entries;
};
// One cache for the process. It does not record which session filled it, so a lookup with another
// session handle is answered from the same data until mccli_release_definitions() empties it.
Cache g_cache;

// Query results handed out: the attribute array and the two responses behind it.
struct QueryLink {
    // The response to the persistent query, or null when no persistent name was asked for.
    void* p = nullptr;
    // The response to the dynamic query, null in the same way.
    void* d = nullptr;
};
// Keyed by the joined array given to the caller. query_two() adds an entry and mccli_free()
// removes it; the array's values still point into the two responses, so those must live exactly as
// long as the array.
std::map<mc_attribute_t*, QueryLink> g_queries;

// Turns a null text into an empty one, so it can be printed or put in a std::string without a
// check at the call.
const char* opt_text(const char* s) { return s != nullptr ? s : ""; }

// A definition is used when its response has no error, or only the one that
// says the class has no descriptions (the data is whole; the texts are the
// defaults).
constexpr unsigned kNoDescriptions = 0x4000F;
bool usable(const mc_errnum_t& e) { return e.mc_errnum == 0 || e.mc_errnum == kNoDescriptions; }

// Fetches the class list once and makes an empty entry for each class; the definitions themselves
// are left for later. A failure leaves loaded false, so the next lookup tries again.
int mccli_load_class_info_i(mc_sess_hndl_t s) {
    if (g_cache.loaded) return 0;
    // A null class name asks for every class. The texts are left out, which is why the class
    // printing functions further down make their own request instead of reading this list.
    int rc = mc_qdef_resource_class_bp_1(s, &g_cache.classes, &g_cache.count, MC_QDEF_OPTS_NODSCRP,
                                         nullptr);
    if (rc != 0) return doVIZError("mc_qdef_resource_class_bp", rc);
    g_cache.loaded = true;
    // Must come after the count is known and before a pointer to an entry leaves this file:
    // resizing later would move the entries and break those pointers.
    g_cache.entries.resize(g_cache.count);
    for (unsigned i = 0; i < g_cache.count; ++i) g_cache.entries[i].cls = &g_cache.classes[i];
    return 0;
}

// Maps the callers' flag to the option of the definition queries: true asks for the texts, false
// leaves them out to make the response smaller.
mc_qdef_opts_t qdef_opts(bool descriptions) {
    return descriptions ? MC_QDEF_OPTS_NONE : MC_QDEF_OPTS_NODSCRP;
}

// Fetches (or refetches with descriptions) one cached kind of definitions.
template <typename T, typename F>
int load(Cached<T>& c, bool descriptions, const char* function, F call) {
    // Data with texts serves both kinds of request, data without them serves only requests that
    // want none. So false then true fetches twice, while true then false fetches once.
    if (c.loaded && (c.descriptions || !descriptions)) return 0;
    // On a refetch the old array is freed before the new one is asked for. Definition pointers
    // obtained earlier without descriptions are therefore invalid afterwards, and if the new call
    // fails the slot stays empty rather than keeping the old data.
    c.release();
    int rc = call(&c.rsp, &c.count, qdef_opts(descriptions));
    // loaded is still false here, so a failed fetch is not remembered and the next request asks
    // the session again.
    if (rc != 0) return doVIZError(function, rc);
    c.loaded = true;
    c.descriptions = descriptions;
    return 0;
}

int entry_of(mc_sess_hndl_t s, const char* cls, mccli_class_entry** e) {
    return mccli_get_class_defs_by_name_i(s, cls, e);
}

// Brings both the persistent and the dynamic attributes of a class into the cache, for the class
// itself or for its resources. The entry is written to *out only when both fetches succeeded, so a
// caller never sees half of the pair.
int load_attrs(mc_sess_hndl_t s, const char* cls, bool descriptions, bool class_attrs,
               mccli_class_entry** out) {
    mccli_class_entry* e = nullptr;
    if (entry_of(s, cls, &e) != 0) return -1;
    auto& p = class_attrs ? e->cp : e->rp;
    auto& d = class_attrs ? e->cd : e->rd;
    // The selector of the query calls: 1 asks for the attributes of the class, 0 for those of its
    // resources. It must agree with the slots picked above, or one kind would be cached under the
    // other.
    const unsigned sel = class_attrs ? 1 : 0;
    // The lambda carries the arguments that differ between the kinds of definition; load()
    // supplies the array, the count and the description option, and skips the call when the cache
    // is good enough.
    if (load(p, descriptions, "mc_qdef_p_attribute_bp", [&](auto** r, unsigned* n, auto o) {
            return mc_qdef_p_attribute_bp_1(s, r, n, o, cls, sel, nullptr, 0);
        }) != 0)
        return -1;
    if (load(d, descriptions, "mc_qdef_d_attribute_bp", [&](auto** r, unsigned* n, auto o) {
            return mc_qdef_d_attribute_bp_1(s, r, n, o, cls, sel, nullptr, 0);
        }) != 0)
        return -1;
    *out = e;
    return 0;
}

// Linear search by exact, case-sensitive program name. Entries with an error or without a name are
// passed over, so a definition that is found can be read without another check. Gives null when
// nothing matches.
template <typename T>
const T* find_attr(const Cached<T>& c, const char* name) {
    for (unsigned i = 0; i < c.count; ++i)
        if (usable(c.rsp[i].mc_error) && c.rsp[i].mc_program_name != nullptr &&
            std::strcmp(c.rsp[i].mc_program_name, name) == 0)
            return &c.rsp[i];
    return nullptr;
}

// Looks an attribute up among the persistent ones first and then among the dynamic ones. kind, def
// and type may each be null when the caller does not want them; def points into the cache, and its
// real type follows from kind.
int attr_def(mc_sess_hndl_t s, const char* cls, const char* attr, bool descriptions,
             bool class_attrs, int* kind, const void** def, qv_data_type_t* type) {
    mccli_class_entry* e = nullptr;
    if (load_attrs(s, cls, descriptions, class_attrs, &e) != 0) return -1;
    if (auto* p = find_attr(class_attrs ? e->cp : e->rp, attr)) {
        // 1 stands for persistent and 2, below, for dynamic. printProperties() uses the same two
        // numbers for its attribute tables.
        if (kind) *kind = 1;
        if (def) *def = p;
        if (type) *type = p->mc_data_type;
        return 0;
    }
    if (auto* d = find_attr(class_attrs ? e->cd : e->rd, attr)) {
        if (kind) *kind = 2;
        if (def) *def = d;
        if (type) *type = d->mc_data_type;
        return 0;
    }
    // The name is in neither list: the error is reported here, so callers just pass the result on.
    return mccli_inv_attr_name(attr);
}

// Gives the cached action slot of a class. The caller gets the slot and not a copy, so it sees a
// later refetch, but action pointers taken from it do not survive one.
int action_defs(mc_sess_hndl_t s, const char* cls, bool descriptions, bool class_actions,
                Cached<mc_qdef_actions_rsp_t>** out) {
    mccli_class_entry* e = nullptr;
    if (entry_of(s, cls, &e) != 0) return -1;
    auto& c = class_actions ? e->ca : e->ra;
    if (load(c, descriptions, "mc_qdef_actions_bp", [&](auto** r, unsigned* n, auto o) {
            return mc_qdef_actions_bp_1(s, r, n, o, cls, class_actions ? 1 : 0, nullptr, 0);
        }) != 0)
        return -1;
    *out = &c;
    return 0;
}

// The class's class actions, and its resource actions, loaded once each.
int mccli_load_cls_action_defs_i(mc_sess_hndl_t s, const char* cls, bool descriptions,
                                 Cached<mc_qdef_actions_rsp_t>** out) {
    return action_defs(s, cls, descriptions, true, out);
}
int mccli_load_res_action_defs(mc_sess_hndl_t s, const char* cls, bool descriptions,
                               Cached<mc_qdef_actions_rsp_t>** out) {
    return action_defs(s, cls, descriptions, false, out);
}
int load_actions(mc_sess_hndl_t s, const char* cls, bool descriptions, bool class_actions,
                 Cached<mc_qdef_actions_rsp_t>** out) {
    return class_actions ? mccli_load_cls_action_defs_i(s, cls, descriptions, out)
                         : mccli_load_res_action_defs(s, cls, descriptions, out);
}

// Actions are nested two deep: the query gives several responses, and each holds its own array of
// actions. The first action with the exact name wins, and *def points into the cache.
int action_def(mc_sess_hndl_t s, const char* cls, const char* action, bool descriptions,
               bool class_actions, const mc_action_t** def) {
    Cached<mc_qdef_actions_rsp_t>* c = nullptr;
    if (load_actions(s, cls, descriptions, class_actions, &c) != 0) return -1;
    for (unsigned i = 0; i < c->count; ++i) {
        const auto& r = c->rsp[i];
        // A response with an error has no action array to rely on, so it is skipped before its
        // count is read.
        if (!usable(r.mc_error)) continue;
        for (unsigned j = 0; j < r.mc_action_count; ++j)
            if (r.mc_actions[j].mc_action_name != nullptr &&
                std::strcmp(r.mc_actions[j].mc_action_name, action) == 0) {
                *def = &r.mc_actions[j];
                return 0;
            }
    }
    return mccli_undactionname_error(cls);
}

bool is_quantum(const mc_qdef_dattr_rsp_t& d) { return d.mc_variable_type == VIZ_QUANTUM; }

// Turns the names of a command line into a list of attribute names without duplicates, in the
// order first met. Unknown names are reported one by one and the loop goes on, so the user sees
// all of them at once; the result is then -1, although *out holds the good names.
int expand(mc_sess_hndl_t s, const char* cls, int flags, const std::vector<std::string>& names,
           std::vector<std::string>* out, bool class_attrs) {
    out->clear();
    mccli_class_entry* e = nullptr;
    if (load_attrs(s, cls, false, class_attrs, &e) != 0) return -1;
    const auto& p = class_attrs ? e->cp : e->rp;
    const auto& d = class_attrs ? e->cd : e->rd;
    bool failed = false;
    // Drops names already in the list, so that "*" followed by a plain name does not ask for that
    // attribute twice. Definitions without a name are dropped as well.
    auto add = [&](const char* n) {
        if (n != nullptr && std::find(out->begin(), out->end(), n) == out->end()) out->push_back(n);
    };
    for (const std::string& name : names) {
        // A wildcard is "*", an optional letter p, d or b, and an optional mask of property bits.
        // "*p0x20" takes the persistent attributes with bit 32 set, "*d" the dynamic ones, and "*"
        // both kinds.
        if ((flags & MCCLI_EXPAND_WILDCARDS) && !name.empty() && name[0] == '*') {
            char letter = name.size() > 1 && std::strchr("pdb", name[1]) ? name[1] : 'b';
            // Where the mask starts: after the letter if there was one, else right after the star.
            // For "*p0x20" this is 2, for "*0x20" it is 1.
            const size_t at = name.size() > 1 && std::strchr("pdb", name[1]) ? 2 : 1;
            // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Without digits the
            // mask is 0, which the tests below take as no filter; an attribute otherwise passes if
            // it has at least one of the mask's bits.
            unsigned long mask = at < name.size() ? std::strtoul(name.c_str() + at, nullptr, 0) : 0;
            if (letter != 'd')
                for (unsigned i = 0; i < p.count; ++i)
                    if (usable(p.rsp[i].mc_error) &&
                        (mask == 0 || (p.rsp[i].mc_properties & mask) != 0))
                        add(p.rsp[i].mc_program_name);
            // Same filter for the dynamic attributes, with one more: MCCLI_EXPAND_NO_QUANTUM
            // leaves out the quantum ones. That applies to wildcards alone; a quantum attribute
            // given by its plain name is still accepted below.
            if (letter != 'p')
                for (unsigned i = 0; i < d.count; ++i)
                    if (usable(d.rsp[i].mc_error) &&
                        (mask == 0 || (d.rsp[i].mc_properties & mask) != 0) &&
                        !((flags & MCCLI_EXPAND_NO_QUANTUM) && is_quantum(d.rsp[i])))
                        add(d.rsp[i].mc_program_name);
            continue;
        }
        if (find_attr(p, name.c_str()) == nullptr && find_attr(d, name.c_str()) == nullptr) {
            mccli_phase2_errnum(5, "", 0, MCCLI_SET, 18, mccli_default_text(18),
                                {mccli_get_progname(), name});
            failed = true;
            continue;
        }
        add(name.c_str());
    }
    return failed ? -1 : 0;
}

// Names known to be persistent without asking for definitions. The query functions use it to skip
// the definition lookup, so a query for "Name" alone needs no class information.
bool always_persistent(const std::string& n, bool class_attrs) {
    if (class_attrs) return n == "Variety";
    return n == "Name" || n == "Variety" || n == "NodeList" || n == "ResourceHandle";
}

// Copies the attributes of the two responses into one array.
mc_attribute_t* join(const mc_attribute_t* a, unsigned na, const mc_attribute_t* b, unsigned nb) {
    // One element more than needed, so that two empty inputs still ask for memory: a zero-sized
    // calloc may return null, which the caller would take for lack of memory.
    auto* out = static_cast<mc_attribute_t*>(std::calloc(na + nb + 1, sizeof(mc_attribute_t)));
    if (out == nullptr) return nullptr;
    // The structs are copied, not what they point to. Names and pointer values stay in the
    // responses, which is why those may not be freed before the joined array.
    if (na) std::memcpy(out, a, na * sizeof *a);
    if (nb) std::memcpy(out + na, b, nb * sizeof *b);
    return out;
}

// Builds the pointer array the session calls expect. The pointers lead into the strings of
// `names`, so that vector must outlive the result and stay unchanged while it is used. The
// const_cast only fits the parameter type.
std::vector<qv_char_t*> c_names(const std::vector<std::string>& names) {
    std::vector<qv_char_t*> v;
    for (const auto& n : names) v.push_back(const_cast<char*>(n.c_str()));
    return v;
}

// Splits the names by kind, runs up to two queries and joins their answers into one array,
// persistent attributes first. The order of the result is thus not that of `names`; callers have
// to match by attribute name. persistent must have one entry per name.
template <typename Rsp, typename PCall, typename DCall>
int query_two(const std::vector<std::string>& names, const std::vector<bool>& persistent,
              PCall pcall, DCall dcall, const char* pname, const char* dname,
              mc_attribute_t** attrs, unsigned* count) {
    std::vector<std::string> pn, dn;
    for (size_t i = 0; i < names.size(); ++i)
        if (persistent[i]) pn.push_back(names[i]);
    for (size_t i = names.size(); i-- > 0;)
        if (!persistent[i]) dn.push_back(names[i]);
    Rsp* pr = nullptr;
    Rsp* dr = nullptr;
    // Frees what has arrived so far and gives -1. The error paths use the comma operator to report
    // first and clean up second, because the message text lies inside the response that is being
    // freed.
    auto cleanup = [&] {
        if (pr) mc_free_response_1(pr);
        if (dr) mc_free_response_1(dr);
        return -1;
    };
    // A kind without names is not queried at all; its response stays null and counts as zero
    // attributes in the join.
    if (!pn.empty()) {
        auto v = c_names(pn);
        int rc = pcall(&pr, v.data(), static_cast<unsigned>(v.size()));
        if (rc != 0) return doVIZError(pname, rc), cleanup();
        // Two levels of failure: rc says that the call itself failed, mc_error that the call
        // worked but the answer is an error.
        if (pr->mc_error.mc_errnum != 0)
            return doVIZRspError(pr->mc_error.mc_errnum, pname, pr->mc_error.mc_error_msg),
                   cleanup();
    }
    if (!dn.empty()) {
        auto v = c_names(dn);
        int rc = dcall(&dr, v.data(), static_cast<unsigned>(v.size()));
        if (rc != 0) return doVIZError(dname, rc), cleanup();
        if (dr->mc_error.mc_errnum != 0)
            return doVIZRspError(dr->mc_error.mc_errnum, dname, dr->mc_error.mc_error_msg),
                   cleanup();
    }
    mc_attribute_t* out = join(pr ? pr->mc_attrs : nullptr, pr ? pr->mc_attr_count : 0,
                               dr ? dr->mc_attrs : nullptr, dr ? dr->mc_attr_count : 0);
    if (out == nullptr) return mccli_nomem_error(), cleanup();
    *attrs = out;
    *count = (pr ? pr->mc_attr_count : 0) + (dr ? dr->mc_attr_count : 0);
    // From here on the responses belong to the map entry, and the caller must give the array back
    // through mccli_free() and not free().
    g_queries[out] = QueryLink{pr, dr};
    return 0;
}

// Text the value did not take: what follows it, or a number's whole text
// when it held none (an empty one is no zero).
bool value_left_over(const char* cursor, const std::string& text, qv_data_type_t type) {
    // cursor must point into text.c_str(), since it is compared with its start. For a number,
    // "12ab" leaves "ab" and is refused, and "" is refused because nothing was read; for a string
    // type "" is accepted.
    return *cursor != '\0' || (mccli_is_number_type(type) && cursor == text.c_str());
}

// Structured data's default per element type in definition mode.
qv_value_t default_of(qv_data_type_t t) {
    // Starts zeroed, which is already the default for the plain number types.
    qv_value_t v{};
    switch (t) {
        case QV_CHAR_PTR:
            v.ptr_char = cu_ptr_empty_char_1;
            break;
        case QV_BINARY_PTR:
            v.ptr_binary = cu_ptr_empty_binary_1;
            break;
        case QV_RSRC_HANDLE_PTR:
            v.ptr_rsrc_handle = cu_ptr_invld_rsrc_hndl_1;
            break;
        case QV_SD_PTR:
            v.ptr_sd = cu_ptr_empty_sd_1;
            break;
        default:
            // Relies on the order of the type enumeration: from QV_INT32_ARRAY on, the types not
            // named above are given the empty array. Types below it keep the zeroed value.
            if (t >= QV_INT32_ARRAY) v.ptr_array = cu_ptr_empty_array_1;
            break;
    }
    return v;
}

// Builds an attribute list from name, value, name, value and so on. Only persistent attributes are
// accepted, as the lookup goes through the persistent definitions. Errors do not stop the loop, so
// each bad pair is reported in one run; the list is then freed and -1 returned.
int build_attr_values(mc_sess_hndl_t s, const char* cls, const std::vector<std::string>& pairs,
                      bool class_attrs, mc_attribute_t** attrs, unsigned* count) {
    // Two strings make one attribute: six strings give n = 3. An odd string at the end is ignored.
    const unsigned n = static_cast<unsigned>(pairs.size() / 2);
    // Zeroed memory matters: a pair that fails leaves its entry partly or wholly unfilled, and the
    // clean-up at the end still walks over all n entries. The extra element keeps the size above
    // zero when there are no pairs.
    auto* list = static_cast<mc_attribute_t*>(std::calloc(n + 1, sizeof(mc_attribute_t)));
    if (list == nullptr) return mccli_nomem_error();
    bool failed = false;
    for (unsigned i = 0; i < n; ++i) {
        const std::string& name = pairs[2 * i];
        const std::string& text = pairs[2 * i + 1];
        const mc_qdef_pattr_rsp_t* def = nullptr;
        int rc = class_attrs ? mccli_get_p_cls_attr_def(s, cls, false, name.c_str(), &def)
                             : mccli_get_p_res_attr_def(s, cls, false, name.c_str(), &def);
        if (rc != 0) {
            failed = true;
            continue;
        }
        // The name is copied because the list outlives `pairs`; the list owns the copy.
        list[i].mc_at_name = strdup(name.c_str());
        list[i].mc_at_dtype = def->mc_data_type;
        list[i].mc_at_id = def->mc_attribute_id;
        const mc_qdef_sd_rsp_t* sd = nullptr;
        // Structured data needs its definition to read the element values. The result is not
        // tested: the lookup sets sd to null first, so without a definition the conversion is
        // simply called with none.
        if (def->mc_data_type == QV_SD_PTR || def->mc_data_type == QV_SD_PTR_ARRAY)
            mccli_get_sd_def(s, cls, class_attrs ? 0 : 1, false, name.c_str(), &sd);
        const char* p = text.c_str();
        if (mccli_string_to_value(&list[i].mc_at_value, &p, def->mc_data_type, nullptr, sd) != 0) {
            failed = true;
            continue;
        }
        // The conversion moved p past what it understood. Text that remains means the value as a
        // whole is wrong, even though its beginning could be read.
        if (value_left_over(p, text, def->mc_data_type)) {
            mccli_phase2_errnum(5, "", 0, MCCLI_SET, 14, mccli_default_text(14),
                                {mccli_get_progname(), name, text});
            failed = true;
        }
    }
    if (failed) {
        // Frees the list made here. It is not a query result, so mccli_free() would not know it.
        mccli_free_value_list(list, n);
        return -1;
    }
    *attrs = list;
    *count = n;
    return 0;
}

}  // namespace

// Empties the whole cache and makes the next lookup fetch again. Every definition, entry or class
// pointer obtained from the functions here is invalid afterwards.
void mccli_release_definitions() {
    // The slots have no destructor, so their arrays must be released before the entries are
    // cleared, or the only pointers to them would be lost.
    for (auto& e : g_cache.entries) {
        e.rp.release();
        e.cp.release();
        e.rd.release();
        e.cd.release();
        e.ca.release();
        e.ra.release();
        for (auto& c : e.sd) c.release();
        for (auto& c : e.vv) c.release();
    }
    g_cache.entries.clear();
    if (g_cache.classes != nullptr) mc_free_response_1(g_cache.classes);
    g_cache = Cache{};
}

// Finds the entry of a class by exact name, loading the class list on first use. The other
// definition lookups come through here, so an undefined class is reported in this one place. The
// entry stays valid until the cache is released.
int mccli_get_class_defs_by_name_i(mc_sess_hndl_t s, const char* cls, mccli_class_entry** e) {
    if (mccli_load_class_info_i(s) != 0) return -1;
    for (auto& entry : g_cache.entries)
        if (entry.cls->mc_class_name != nullptr &&
            std::strcmp(entry.cls->mc_class_name, cls) == 0) {
            *e = &entry;
            return 0;
        }
    return mccli_class_not_defined(cls);
}

// Same search by numeric id, used when only a resource handle is known. Records with an error are
// passed over because their id cannot be relied on.
int mccli_get_class_defs_by_id_i(mc_sess_hndl_t s, unsigned id, mccli_class_entry** e) {
    if (mccli_load_class_info_i(s) != 0) return -1;
    for (auto& entry : g_cache.entries)
        if (usable(entry.cls->mc_error) && entry.cls->mc_class_id == id) {
            *e = &entry;
            return 0;
        }
    // Only the id is known at this point, so the message is given an empty class name.
    return mccli_class_not_defined("");
}

// Copies the name out, so the caller's string does not depend on the cache.
int mccli_get_class_name(mc_sess_hndl_t s, unsigned id, std::string* name) {
    mccli_class_entry* e = nullptr;
    if (mccli_get_class_defs_by_id_i(s, id, &e) != 0) return -1;
    *name = opt_text(e->cls->mc_class_name);
    return 0;
}

// Gives access to the class record behind an entry; the record stays owned by the cache.
const mc_qdef_rsrc_class_rsp_t* mccli_class_rsp(const mccli_class_entry* e) { return e->cls; }

// Hands out borrowed pointers to all class records, those with an error included, so the caller
// has to look at mc_error itself.
int mccli_class_list(mc_sess_hndl_t s, std::vector<const mc_qdef_rsrc_class_rsp_t*>* out) {
    if (mccli_load_class_info_i(s) != 0) return -1;
    out->clear();
    for (auto& e : g_cache.entries) out->push_back(e.cls);
    return 0;
}

int mccli_get_attr_type(mc_sess_hndl_t s, const char* cls, const char* attr, int* kind,
                        qv_data_type_t* type) {
    return attr_def(s, cls, attr, false, false, kind, nullptr, type);
}
int mccli_get_class_attr_type(mc_sess_hndl_t s, const char* cls, const char* attr, int* kind,
                              qv_data_type_t* type) {
    return attr_def(s, cls, attr, false, true, kind, nullptr, type);
}
int mccli_get_attr_def(mc_sess_hndl_t s, const char* cls, const char* attr, bool descriptions,
                       int* kind, const void** def) {
    return attr_def(s, cls, attr, descriptions, false, kind, def, nullptr);
}
int mccli_get_class_attr_def(mc_sess_hndl_t s, const char* cls, const char* attr, bool descriptions,
                             int* kind, const void** def) {
    return attr_def(s, cls, attr, descriptions, true, kind, def, nullptr);
}

// Unlike attr_def(), this searches the persistent attributes alone. A dynamic attribute is
// therefore refused with the same message as an unknown name, which suits callers that set or
// define values.
static int p_attr_def(mc_sess_hndl_t s, const char* cls, bool descriptions, const char* attr,
                      bool class_attrs, const mc_qdef_pattr_rsp_t** def) {
    mccli_class_entry* e = nullptr;
    if (load_attrs(s, cls, descriptions, class_attrs, &e) != 0) return -1;
    if (auto* p = find_attr(class_attrs ? e->cp : e->rp, attr)) {
        *def = p;
        return 0;
    }
    return mccli_phase2_errnum(5, "", 0, MCCLI_SET, 18, mccli_default_text(18),
                               {mccli_get_progname(), attr});
}
int mccli_get_p_res_attr_def(mc_sess_hndl_t s, const char* cls, bool descriptions, const char* attr,
                             const mc_qdef_pattr_rsp_t** def) {
    return p_attr_def(s, cls, descriptions, attr, false, def);
}
int mccli_get_p_cls_attr_def(mc_sess_hndl_t s, const char* cls, bool descriptions, const char* attr,
                             const mc_qdef_pattr_rsp_t** def) {
    return p_attr_def(s, cls, descriptions, attr, true, def);
}

// Three results: 0 with *def set, 1 when nothing is defined for the request, and -1 for a failure.
// Callers that can do without a definition test for a negative result, not for non-zero.
int mccli_get_sd_def(mc_sess_hndl_t s, const char* cls, int usage, bool descriptions,
                     const char* owner, const mc_qdef_sd_rsp_t** def) {
    *def = nullptr;
    // The usage number indexes e->sd, which has 14 slots, so the range must be checked before
    // anything else uses it.
    if (usage < 0 || usage > 13 || usage == MC_SD_USAGE_ERROR_INPUT) return -1;
    mccli_class_entry* e = nullptr;
    if (entry_of(s, cls, &e) != 0) return -1;
    auto& c = e->sd[usage];
    if (load(c, descriptions, "mc_qdef_sd_bp", [&](auto** r, unsigned* n, auto o) {
            return mc_qdef_sd_bp_1(s, r, n, o, cls, static_cast<mc_sd_usage_t>(usage), nullptr, 0);
        }) != 0)
        return -1;
    for (unsigned i = 0; i < c.count; ++i) {
        unsigned err = c.rsp[i].mc_error.mc_errnum;
        // 0x30039 is tolerated as well: it is not reported, and since such an entry is not usable
        // the search below passes over it and ends with 1.
        if (!usable(c.rsp[i].mc_error) && err != 0x30039) {
            doVIZRspError(err, "mc_qdef_sd_bp", c.rsp[i].mc_error.mc_error_msg, cls);
            return -1;
        }
    }
    // From this usage on, a class has one definition and not one per owner, so the first entry is
    // taken and `owner` is not looked at.
    if (usage >= MC_SD_USAGE_DEFINE_ARG) {
        if (c.count == 0 || !usable(c.rsp[0].mc_error)) return 1;
        *def = &c.rsp[0];
        return 0;
    }
    // For the lower usages the entry must carry the name of the attribute or action it belongs to.
    // A null owner matches nothing and gives 1.
    for (unsigned i = 0; i < c.count; ++i)
        if (usable(c.rsp[i].mc_error) && c.rsp[i].mc_program_name != nullptr && owner != nullptr &&
            std::strcmp(c.rsp[i].mc_program_name, owner) == 0) {
            *def = &c.rsp[i];
            return 0;
        }
    return 1;
}

// Fetches the valid values of one usage through the cache and picks those with the given id. Here
// an error in one entry fails the whole request, before the search starts.
int mccli_get_vv_def(mc_sess_hndl_t s, const char* cls, int usage, bool descriptions, unsigned id,
                     const mc_qdef_valid_vals_rsp_t** def) {
    // Same guard as for structured data, with the 12 slots of e->vv.
    if (usage < 0 || usage > 11 || usage == MC_VV_USAGE_ERROR_INPUT) return -1;
    mccli_class_entry* e = nullptr;
    if (entry_of(s, cls, &e) != 0) return -1;
    auto& c = e->vv[usage];
    if (load(c, descriptions, "mc_qdef_valid_values_bp", [&](auto** r, unsigned* n, auto o) {
            return mc_qdef_valid_values_bp_1(s, r, n, o, cls, static_cast<mc_vv_usage_t>(usage),
                                             nullptr, 0);
        }) != 0)
        return -1;
    for (unsigned i = 0; i < c.count; ++i)
        if (!usable(c.rsp[i].mc_error)) {
            doVIZRspError(c.rsp[i].mc_error.mc_errnum, "mc_qdef_valid_values_bp",
                          c.rsp[i].mc_error.mc_error_msg, cls);
            return -1;
        }
    // Definition arguments are not told apart by id: the first entry is handed out, or null when
    // there are none.
    if (usage == MC_VV_USAGE_DEFINE_ARG) {
        *def = c.count > 0 ? c.rsp : nullptr;
        return 0;
    }
    for (unsigned i = 0; i < c.count; ++i)
        if (c.rsp[i].mc_id == id) {
            *def = &c.rsp[i];
            return 0;
        }
    return 0;
}

int mccli_get_class_action_def(mc_sess_hndl_t s, const char* cls, const char* action,
                               bool descriptions, const mc_action_t** def) {
    return action_def(s, cls, action, descriptions, true, def);
}
int mccli_get_resource_action_def(mc_sess_hndl_t s, const char* cls, const char* action,
                                  bool descriptions, const mc_action_t** def) {
    return action_def(s, cls, action, descriptions, false, def);
}

// Collects pointers to the error-free definitions of both kinds. The vectors belong to the caller,
// but what they point to belongs to the cache, so they are good until it is released or the same
// kind is fetched again with descriptions.
static int attr_lists(mc_sess_hndl_t s, const char* cls, bool descriptions, bool class_attrs,
                      std::vector<const mc_qdef_pattr_rsp_t*>* p,
                      std::vector<const mc_qdef_dattr_rsp_t*>* d) {
    mccli_class_entry* e = nullptr;
    if (load_attrs(s, cls, descriptions, class_attrs, &e) != 0) return -1;
    const auto& pc = class_attrs ? e->cp : e->rp;
    const auto& dc = class_attrs ? e->cd : e->rd;
    p->clear();
    d->clear();
    for (unsigned i = 0; i < pc.count; ++i)
        if (usable(pc.rsp[i].mc_error)) p->push_back(&pc.rsp[i]);
    for (unsigned i = 0; i < dc.count; ++i)
        if (usable(dc.rsp[i].mc_error)) d->push_back(&dc.rsp[i]);
    return 0;
}
int mccli_load_res_attr_defs_i(mc_sess_hndl_t s, const char* cls, bool descriptions,
                               std::vector<const mc_qdef_pattr_rsp_t*>* p,
                               std::vector<const mc_qdef_dattr_rsp_t*>* d) {
    return attr_lists(s, cls, descriptions, false, p, d);
}
int mccli_load_cls_attr_defs_i(mc_sess_hndl_t s, const char* cls, bool descriptions,
                               std::vector<const mc_qdef_pattr_rsp_t*>* p,
                               std::vector<const mc_qdef_dattr_rsp_t*>* d) {
    return attr_lists(s, cls, descriptions, true, p, d);
}

int mccli_expand_res_attr_list(mc_sess_hndl_t s, const char* cls, int flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* out) {
    return expand(s, cls, flags, names, out, false);
}
int mccli_expand_cls_attr_list(mc_sess_hndl_t s, const char* cls, int flags,
                               const std::vector<std::string>& names,
                               std::vector<std::string>* out) {
    return expand(s, cls, flags, names, out, true);
}

// Lists the handles that match a class and selection. Errors are reported per response while the
// loop goes on, so *handles may be partly filled even when -1 is returned.
int mccli_get_rsrc_list(mc_sess_hndl_t s, const char* cls, const char* selection,
                        std::vector<qv_resource_handle_t>* handles) {
    handles->clear();
    mc_enumerate_rsp_t* rsp = nullptr;
    unsigned n = 0;
    int rc = mc_enumerate_resources_bp_1(s, &rsp, &n, cls, selection);
    if (rc != 0) return doVIZError("mc_enumerate_resources_bp", rc);
    bool failed = false;
    for (unsigned i = 0; i < n; ++i) {
        const auto& r = rsp[i];
        const unsigned err = r.mc_error.mc_errnum;
        if (err == 0) {
            // The handles are copied by value into the caller's vector, so the response can be
            // freed below.
            handles->insert(handles->end(), r.mc_rsrc_handles,
                            r.mc_rsrc_handles + r.mc_rsrc_handle_count);
            continue;
        }
        if (err == 0x30002) {
            mccli_class_not_defined(cls);
        } else {
            doVIZRspError(err, "mc_enumerate_resources_bp", r.mc_error.mc_error_msg, cls);
        }
        // 0x40007 is reported like the rest but does not make the call fail; handles from other
        // responses are still returned.
        if (err != 0x40007) failed = true;
    }
    if (rsp != nullptr) mc_free_response_1(rsp);
    // Must come before the test for an empty list, or a failed request would also be reported as
    // nothing found.
    if (failed) return -1;
    if (!handles->empty()) return 0;
    // Under -i nothing matched is not reported and is no failure of the
    // operand (-e still echoes it); only the exit code tells it.
    if (mccli_get_suppression() & MCCLI_SUPPRESS_NO_RSRC) {
        mccli_set_exitcode(6);
        return 0;
    }
    mccli_no_rsrc_found();
    return -1;
}

// Queries attributes of one resource, sorting the names into persistent and dynamic first, because
// the session has a separate call for each. Names start out as persistent and are changed only
// when the definitions say otherwise.
int mccli_query_attr_rh(mc_sess_hndl_t s, const qv_resource_handle_t* h,
                        const std::vector<std::string>& names, mc_attribute_t** attrs,
                        unsigned* count) {
    std::vector<bool> persistent(names.size(), true);
    std::string cls;
    bool need_class = false;
    for (const auto& n : names) need_class |= !always_persistent(n, false);
    // The class is known only through the id inside the handle. It is looked up just when some
    // name needs its definition; for "Name" and "NodeList" the definitions are not touched.
    if (need_class && mccli_get_class_name(s, cu_get_resource_class_id_1(h), &cls) != 0) return -1;
    for (size_t i = 0; i < names.size(); ++i) {
        if (always_persistent(names[i], false)) continue;
        int kind = 1;
        // An unknown attribute ends the whole query before anything is sent.
        if (mccli_get_attr_type(s, cls.c_str(), names[i].c_str(), &kind) != 0) return -1;
        persistent[i] = kind == 1;
    }
    // The calls take the handle by value; the local copy is what both lambdas use.
    const qv_resource_handle_t handle = *h;
    return query_two<mc_query_rsp_t>(
        names, persistent,
        [&](mc_query_rsp_t** r, qv_char_t** v, unsigned n) {
            return mc_query_p_handle_bp_1(s, r, handle, v, n);
        },
        [&](mc_query_rsp_t** r, qv_char_t** v, unsigned n) {
            return mc_query_d_handle_bp_1(s, r, handle, v, n);
        },
        "mc_query_p_handle_bp", "mc_query_d_handle_bp", attrs, count);
}

// The same for the attributes of a class. The class name is given, so no handle has to be
// resolved, and the class attribute definitions decide the kind.
int mccli_query_attr_class(mc_sess_hndl_t s, const char* cls, const std::vector<std::string>& names,
                           mc_attribute_t** attrs, unsigned* count) {
    std::vector<bool> persistent(names.size(), true);
    for (size_t i = 0; i < names.size(); ++i) {
        if (always_persistent(names[i], true)) continue;
        int kind = 1;
        if (mccli_get_class_attr_type(s, cls, names[i].c_str(), &kind) != 0) return -1;
        persistent[i] = kind == 1;
    }
    return query_two<mc_class_query_rsp_t>(
        names, persistent,
        [&](mc_class_query_rsp_t** r, qv_char_t** v, unsigned n) {
            return mc_class_query_p_bp_1(s, r, cls, v, n);
        },
        [&](mc_class_query_rsp_t** r, qv_char_t** v, unsigned n) {
            return mc_class_query_d_bp_1(s, r, cls, v, n);
        },
        "mc_class_query_p_bp", "mc_class_query_d_bp", attrs, count);
}

// Gives back an array from the query functions with the responses its values point into. An array
// not in the map is ignored, which covers null and a second call with the same pointer.
void mccli_free(mc_attribute_t* attrs) {
    auto it = g_queries.find(attrs);
    if (it == g_queries.end()) return;
    if (it->second.p) mc_free_response_1(it->second.p);
    if (it->second.d) mc_free_response_1(it->second.d);
    std::free(attrs);
    g_queries.erase(it);
}

// Builds structured data in one of two ways. With type_tagged, each pair is a type and a value,
// appended in order. Otherwise the definition fixes the elements and their order, pairs fill them
// by name, and elements not mentioned keep the default of their type. On success the caller owns
// *value; on failure it is null.
int mccli_build_sd(mc_sess_hndl_t s, const char* cls, int usage, const char* owner,
                   bool type_tagged, const std::vector<std::string>& pairs, qv_sd_ptr_t* value) {
    *value = nullptr;
    const mc_qdef_sd_rsp_t* def = nullptr;
    std::vector<qv_structured_data_element_t> elems;
    // Frees the element values gathered so far and gives -1. Used on the failure paths only: on
    // success the values pass to the result.
    auto release = [&] {
        for (auto& e : elems) mccli_free_value(&e.value, e.data_type);
        return -1;
    };
    if (!type_tagged) {
        // None defined is no error here: every name is then refused below.
        if (mccli_get_sd_def(s, cls, usage, false, owner, &def) < 0) return -1;
        const unsigned n = def ? def->mc_element_count : 0;
        elems.resize(n);
        for (unsigned i = 0; i < n; ++i) {
            const auto& el = def->mc_sd_elements[i];
            // Elements go where their index says, not where the definition lists them. If the
            // first listed has index 1 and the second index 0, they land in slots 1 and 0. An
            // index out of range falls back to the position in the list.
            unsigned at = el.mc_element_index < n ? el.mc_element_index : i;
            elems[at].data_type = el.mc_element_data_type;
            // Nested structured data (and SBS) take the empty value of their type.
            elems[at].value = default_of(el.mc_element_data_type);
        }
    }
    // Takes two strings at a time; a name without a value at the end is ignored.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const std::string& name = pairs[i];
        const std::string& text = pairs[i + 1];
        int type = -1;
        // SIZE_MAX means that no slot was found; it is tested together with type before elems is
        // indexed.
        size_t slot = SIZE_MAX;
        // A name that starts with "(" is taken as a type even when a definition is in use. Its
        // element goes after the defined ones: with two defined elements the first such pair gets
        // slot 2.
        if (type_tagged || (!name.empty() && name[0] == '(')) {
            type = mccli_get_data_type(name.c_str());
            if (type >= 0) {
                elems.push_back(qv_structured_data_element_t{});
                slot = elems.size() - 1;
                elems[slot].data_type = static_cast<qv_data_type_t>(type);
            }
        } else if (def != nullptr) {
            for (unsigned j = 0; j < def->mc_element_count; ++j)
                if (def->mc_sd_elements[j].mc_element_name != nullptr &&
                    name == def->mc_sd_elements[j].mc_element_name) {
                    // The slot must be worked out as in the filling loop above, fallback included,
                    // so that the value replaces the default of the same element.
                    const unsigned at = def->mc_sd_elements[j].mc_element_index;
                    slot = at < elems.size() ? at : j;
                    type = def->mc_sd_elements[j].mc_element_data_type;
                    break;
                }
        }
        if (type < 0 || slot == SIZE_MAX) {
            // The message depends on what the name was meant to be: a type, an element belonging
            // to `owner`, or an argument of the class.
            if (type_tagged) {
                mccli_report(5, 47, {name});
            } else if (usage >= 4 && usage <= 7) {
                mccli_report(5, 46, {name, owner ? owner : "", cls});
            } else if (usage >= 9 && usage <= 13) {
                mccli_inv_arg_name(name.c_str(), cls);
            }
            return release();
        }
        auto& e = elems[slot];
        // The old value goes first, while data_type still describes it. This also covers a name
        // given twice: the earlier value is freed and the last one counts.
        mccli_free_value(&e.value, e.data_type);
        // The empty constants are not freed: put them back where freeing zeroed.
        e.data_type = static_cast<qv_data_type_t>(type);
        const char* p = text.c_str();
        if (mccli_string_to_value(&e.value, &p, e.data_type, nullptr, nullptr) != 0) {
            // The conversion may have left the value half made; the default makes it well-formed
            // before release() walks over it.
            e.value = default_of(e.data_type);
            return release();
        }
        if (value_left_over(p, text, e.data_type)) {
            mccli_phase2_errnum(5, "", 0, MCCLI_SET, 15, mccli_default_text(15),
                                {mccli_get_progname(), name, text});
            return release();
        }
    }
    // Header and elements form one block, so a single pointer holds the array. Zeroed memory keeps
    // the parts not written below defined.
    auto* sd = static_cast<qv_structured_data_t*>(std::calloc(
        1, sizeof(qv_structured_data_t) + elems.size() * sizeof(qv_structured_data_element_t)));
    if (sd == nullptr) return mccli_nomem_error(), release();
    sd->element_count = static_cast<uint32_t>(elems.size());
    // Copies the elements but not what they point to, so the pointer values now belong to *value.
    // The vector just goes away; calling release() after this would free values still in use.
    if (!elems.empty()) std::memcpy(sd->elements, elems.data(), elems.size() * sizeof elems[0]);
    *value = sd;
    return 0;
}

int mccli_build_sd_value(mc_sess_hndl_t s, const char* cls, int usage, const char* owner,
                         const std::vector<std::string>& pairs, qv_sd_ptr_t* value) {
    return mccli_build_sd(s, cls, usage, owner, false, pairs, value);
}

// Prints each element as delimiter, label, delimiter, value. The label is the element name from
// the definition, or the type name when type_names is set. Null data prints nothing.
void mccli_format_sd_by_name(mc_sess_hndl_t s, const char* cls, int usage, const char* owner,
                             const char* d, bool type_names, FILE* out,
                             const qv_structured_data_t* v) {
    const mc_qdef_sd_rsp_t* def = nullptr;
    // The definition is not needed for type names or empty data. A failed lookup is no error here:
    // def is then null and the labels fall back to types.
    if (!type_names && v != nullptr && v->element_count > 0)
        mccli_get_sd_def(s, cls, usage, false, owner, &def);
    for (uint32_t i = 0; v != nullptr && i < v->element_count; ++i) {
        const auto& e = v->elements[i];
        std::string label;
        if (type_names) {
            label = mccli_get_type_name(e.data_type);
        } else {
            // Index and type must both agree with the definition, since data that does not fit it
            // would otherwise get a wrong name.
            for (unsigned j = 0; def != nullptr && j < def->mc_element_count; ++j)
                if (def->mc_sd_elements[j].mc_element_index == i &&
                    def->mc_sd_elements[j].mc_element_data_type == e.data_type)
                    label = opt_text(def->mc_sd_elements[j].mc_element_name);
            // The fallback has the parenthesised shape that mccli_build_sd() recognises as a type
            // in place of a name.
            if (label.empty()) label = std::string("(") + mccli_get_type_name(e.data_type) + ")";
        }
        std::fputs(d, out);
        mccli_output_string(out, label.c_str());
        std::fputs(d, out);
        mccli_format_value(&e.value, e.data_type, out);
    }
}

int mccli_build_res_attr_values(mc_sess_hndl_t s, const char* cls,
                                const std::vector<std::string>& pairs, mc_attribute_t** attrs,
                                unsigned* count) {
    return build_attr_values(s, cls, pairs, false, attrs, count);
}
int mccli_build_cls_attr_values(mc_sess_hndl_t s, const char* cls,
                                const std::vector<std::string>& pairs, mc_attribute_t** attrs,
                                unsigned* count) {
    return build_attr_values(s, cls, pairs, true, attrs, count);
}

// ---- commands ----

int mccli_define_resource(mc_sess_hndl_t s, const char* cls, const mc_attribute_t* attrs,
                          unsigned count, const qv_structured_data_t* options,
                          qv_resource_handle_t* handle) {
    // Both the call's own result and the error in the response are checked. *handle is written
    // only on success, and before the response that holds it is freed.
    mc_define_rsrc_rsp_t* r = nullptr;
    int rc = mc_define_resource_bp_1(s, &r, cls, attrs, count, options);
    if (rc != 0) return doVIZError("mc_define_resources_bp", rc);
    int result = 0;
    if (r->mc_error.mc_errnum != 0) {
        doVIZRspError(r->mc_error.mc_errnum, "mc_define_resources_bp", r->mc_error.mc_error_msg,
                      cls);
        result = -1;
    } else {
        *handle = r->mc_rsrc_hndl;
    }
    mc_free_response_1(r);
    return result;
}

// Removes many resources with one command group and tells per handle whether it worked. The result
// is 0 only if all of them were added and none came back with an error; *undefined shows what
// happened to each, also when the result is -1.
int mccli_undefine_resources(mc_sess_hndl_t s, const std::vector<qv_resource_handle_t>& handles,
                             const qv_structured_data_t* options, std::vector<bool>* undefined) {
    undefined->assign(handles.size(), false);
    // Nothing selected (-i): nothing to remove, and nothing failed.
    if (handles.empty()) return 0;
    mc_cmdgrp_hndl_t g{};
    int rc = mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_NONE, &g);
    if (rc != 0) return doVIZError("mc_start_cmd_grp", rc);
    // The session is given the address of each slot to put its response in. The vector has its
    // full size from the start, because growing it would move the slots.
    std::vector<mc_undefine_rsrc_rsp_t*> slots(handles.size(), nullptr);
    unsigned added = 0;
    for (size_t i = 0; i < handles.size(); ++i) {
        rc = mc_undefine_resource_ap_1(g, &slots[i], handles[i], options);
        // One command that cannot be added does not stop the others; it is missing from `added`,
        // which makes the result -1 below.
        if (rc != 0) {
            doVIZError("mc_undefine_resource_ap", rc);
            continue;
        }
        ++added;
    }
    // With nothing in the group there is nothing to send, so the group is given up.
    if (added == 0) {
        mc_cancel_cmd_grp_1(g);
        return -1;
    }
    rc = mc_send_cmd_grp_wait_1(g);
    if (rc != 0) {
        doVIZError("mc_send_cmd_grp_wait", rc);
        mc_cancel_cmd_grp_1(g);
        for (auto* r : slots)
            if (r != nullptr) mc_free_response_1(r);
        return -1;
    }
    int result = added == handles.size() ? 0 : -1;
    for (size_t i = 0; i < slots.size(); ++i) {
        mc_undefine_rsrc_rsp_t* r = slots[i];
        // Null for the handles whose command could not be added; that error has already been
        // reported.
        if (r == nullptr) continue;
        if (r->mc_error.mc_errnum != 0) {
            doVIZRspError(r->mc_error.mc_errnum, "mc_undefine_resources_bp",
                          r->mc_error.mc_error_msg);
            result = -1;
        } else {
            // Matched by the handle in the response rather than by position, so a resource listed
            // twice is marked in both places once it is gone.
            for (size_t j = 0; j < handles.size(); ++j)
                if (cu_rsrcs_are_same_1(&handles[j], &r->mc_rsrc_hndl)) (*undefined)[j] = true;
        }
        mc_free_response_1(r);
    }
    return result;
}

// Evaluates the answer to a set request, for a resource or a class, and frees it. The response
// lists just the attributes that failed, so its count is the number of failures, not of successes.
template <typename Rsp>
int set_result(Rsp* r, const char* function, unsigned count, unsigned* set_count) {
    int result = 0;
    if (r->mc_error.mc_errnum != 0) {
        doVIZRspError(r->mc_error.mc_errnum, function, r->mc_error.mc_error_msg);
        result = -1;
        // An error for the whole request means that no attribute was set.
        if (set_count) *set_count = 0;
    } else {
        for (unsigned i = 0; i < r->mc_attr_count; ++i) {
            const auto& e = r->mc_error_attrs[i];
            doVIZRspError(e.mc_error.mc_errnum, function, e.mc_error.mc_error_msg);
        }
        const unsigned failed = r->mc_attr_count;
        // With 5 attributes and 2 failures this gives 3. The test keeps the unsigned subtraction
        // from wrapping round if more failures than attributes were listed.
        if (set_count) *set_count = failed < count ? count - failed : 0;
        if (failed != 0) result = -1;
    }
    mc_free_response_1(r);
    return result;
}

// *set_count is written by set_result() alone, so it keeps its old value when the call itself
// fails.
int mccli_set_res_attrs(mc_sess_hndl_t s, const qv_resource_handle_t* h,
                        const mc_attribute_t* attrs, unsigned count, unsigned* set_count) {
    mc_set_rsp_t* r = nullptr;
    int rc = mc_set_handle_bp_1(s, &r, *h, attrs, count);
    if (rc != 0) return doVIZError("mc_set_handle_bp", rc);
    return set_result(r, "mc_set_handle_bp", count, set_count);
}

int mccli_set_cls_attrs(mc_sess_hndl_t s, const char* cls, const mc_attribute_t* attrs,
                        unsigned count, unsigned* set_count) {
    mc_class_set_rsp_t* r = nullptr;
    int rc = mc_class_set_bp_1(s, &r, cls, attrs, count);
    if (rc != 0) return doVIZError("mc_class_set_bp", rc);
    return set_result(r, "mc_class_set_bp", count, set_count);
}

// Starts the action and leaves its answers to `cb`, which gets `ctx`. The result tells only
// whether the call worked; errors of the action itself arrive in the callback.
int mccli_invoke_action(mc_sess_hndl_t s, const qv_resource_handle_t* h, const char* action,
                        const qv_structured_data_t* input, mc_action_cb_t* cb, void* ctx) {
    int rc = mc_invoke_action_bc_1(s, cb, ctx, *h, action, input);
    if (rc != 0) return doVIZError("mc_invoke_action_bc", rc);
    return 0;
}

int mccli_invoke_class_action(mc_sess_hndl_t s, const char* cls, const char* action,
                              const std::vector<std::string>& nodes,
                              const qv_structured_data_t* input, mc_class_action_cb_2_t* cb,
                              void* ctx) {
    auto v = c_names(nodes);
    // An empty node list is passed as a null pointer with count 0. The pointers in v lead into
    // `nodes`, which stays alive during the call.
    int rc = mc_invoke_class_action_bc_2(s, cb, ctx, cls, action, v.empty() ? nullptr : v.data(),
                                         static_cast<unsigned>(v.size()), input);
    if (rc != 0) return doVIZError("mc_invoke_class_action_bc", rc);
    return 0;
}

// Common end of online, offline and reset: reports an error in the response and frees it, so the
// callers must not touch it afterwards.
static int handle_rsp(mc_rsrc_hndl_rsp_t* r, const char* function) {
    int result = 0;
    if (r->mc_error.mc_errnum != 0) {
        doVIZRspError(r->mc_error.mc_errnum, function, r->mc_error.mc_error_msg);
        result = -1;
    }
    mc_free_response_1(r);
    return result;
}

int mccli_online(mc_sess_hndl_t s, const qv_resource_handle_t* h,
                 const std::vector<std::string>& nodes, const qv_structured_data_t* options) {
    auto v = c_names(nodes);
    mc_rsrc_hndl_rsp_t* r = nullptr;
    int rc = mc_online_bp_2(s, &r, *h, v.empty() ? nullptr : v.data(),
                            static_cast<unsigned>(v.size()), options);
    if (rc != 0) return doVIZError("mc_online_bp", rc);
    return handle_rsp(r, "mc_online_bp");
}

// offline_options is passed on with a cast and no check, so the caller must supply a value of
// mc_offline_opts_t.
int mccli_offline(mc_sess_hndl_t s, const qv_resource_handle_t* h, int offline_options,
                  const qv_structured_data_t* options) {
    mc_rsrc_hndl_rsp_t* r = nullptr;
    int rc = mc_offline_bp_2(s, &r, static_cast<mc_offline_opts_t>(offline_options), *h, options);
    if (rc != 0) return doVIZError("mc_offline_bp", rc);
    return handle_rsp(r, "mc_offline_bp");
}

int mccli_reset(mc_sess_hndl_t s, const qv_resource_handle_t* h,
                const qv_structured_data_t* options) {
    mc_rsrc_hndl_rsp_t* r = nullptr;
    int rc = mc_reset_bp_2(s, &r, *h, options);
    if (rc != 0) return doVIZError("mc_reset_bp", rc);
    return handle_rsp(r, "mc_reset_bp");
}

// The answer is an array; errors are reported for each element, one of them is enough for -1, and
// a single call frees the whole array.
int mccli_refresh(mc_sess_hndl_t s, const char* cls) {
    mc_class_name_rsp_t* r = nullptr;
    unsigned n = 0;
    int rc = mc_refresh_config_bp_1(s, &r, &n, cls);
    if (rc != 0) return doVIZError("mc_refresh_bp", rc);
    int result = 0;
    for (unsigned i = 0; i < n; ++i)
        if (r[i].mc_error.mc_errnum != 0) {
            doVIZRspError(r[i].mc_error.mc_errnum, "mc_refresh_bp", r[i].mc_error.mc_error_msg,
                          cls);
            result = -1;
        }
    if (r != nullptr) mc_free_response_1(r);
    return result;
}

// ---- definition printing ----

void printProperties(unsigned props, int kind, FILE* out) {
    // Bit and name pairs, printed in table order. Bits without an entry are left out of the output
    // without notice.
    static const std::pair<unsigned, const char*> kClass[] = {{1, "reserved"},
                                                              {2, "has_rsrc_insts"},
                                                              {4, "has_ctrl_interface"},
                                                              {8, "can_define_undefine"},
                                                              {16, "invoke_phase0"},
                                                              {32, "invoke_phase1"},
                                                              {64, "perfmon_supported"},
                                                              {128, "has_constraints"},
                                                              {256, "viz_elects_coord"},
                                                              {8192, "mtype_subdivided"},
                                                              {16384, "mtype_centralized"},
                                                              {32768, "mtype_globalized"}};
    static const std::pair<unsigned, const char*> kPattr[] = {
        {1, "read_only"},         {2, "reqd_for_define"}, {4, "inval_for_define"},
        {8, "option_for_define"}, {16, "selectable"},     {32, "public"}};
    static const std::pair<unsigned, const char*> kDattr[] = {{32, "public"}};
    // The same name can have another bit for another kind: "public" is 2 for actions but 32 for
    // attributes. So `kind` has to fit the record the bits come from.
    static const std::pair<unsigned, const char*> kAction[] = {{1, "long_running"}, {2, "public"}};
    const std::pair<unsigned, const char*>* table = nullptr;
    size_t n = 0;
    switch (kind) {
        case 1:
            table = kPattr, n = std::size(kPattr);
            break;
        case 2:
            table = kDattr, n = std::size(kDattr);
            break;
        case 3:
            table = kClass, n = std::size(kClass);
            break;
        case 4:
            table = kAction, n = std::size(kAction);
            break;
        // For an unknown kind n stays 0, the loop does not run and the output is "{}".
        default:
            break;
    }
    std::fputc('{', out);
    bool first = true;
    for (size_t i = 0; i < n; ++i)
        if (props & table[i].first) {
            std::fprintf(out, "%s\"%s\"", first ? "" : ",", table[i].second);
            first = false;
        }
    std::fputc('}', out);
}

// Writes the ranges as {[first,last],...}; two ranges 0-0 and 2-3 give {[0,0],[2,3]}, and a count
// of 0 gives {}.
void printVarietyList(const mc_variety_t* v, unsigned count, FILE* out) {
    std::fputc('{', out);
    for (unsigned i = 0; i < count; ++i)
        std::fprintf(out, "%s[%u,%u]", i ? "," : "", v[i].mc_first_variety, v[i].mc_last_variety);
    std::fputc('}', out);
}

namespace {
// Writes a text and then the delimiter, so a record built from these calls has a delimiter after
// its last field too. A null text becomes an empty field, which keeps the number of fields
// constant.
void field(FILE* out, const char* d, const char* text) {
    mccli_output_string(out, opt_text(text));
    std::fputs(d, out);
}
void num(FILE* out, const char* d, long long n) { std::fprintf(out, "%lld%s", n, d); }
}  // namespace

// Prints a class in two lines, general data and then the resource manager. The order of the calls
// is the output format, so programs that read it depend on it. No newline follows the second line;
// that is left to the caller.
void mccli_print_class_record(const mc_qdef_rsrc_class_rsp_t* c, const char* d, FILE* out) {
    field(out, d, c->mc_class_name);
    num(out, d, c->mc_class_id);
    printProperties(c->mc_properties, 3, out);
    std::fputs(d, out);
    field(out, d, c->mc_display_name);
    field(out, d, c->mc_description);
    field(out, d, c->mc_locator);
    num(out, d, c->mc_class_pattr_count);
    num(out, d, c->mc_class_dattr_count);
    num(out, d, c->mc_class_action_count);
    num(out, d, c->mc_pattr_count);
    num(out, d, c->mc_dattr_count);
    num(out, d, c->mc_action_count);
    num(out, d, c->mc_error_count);
    num(out, d, c->mc_rsrc_mgr_count);
    std::fputc('\n', out);
    // A class that lists no resource manager: an empty name and keys 0.
    const mc_rsrc_mgr_t none{nullptr, 0, 0};
    // Just the first manager is printed, even if the count above is higher.
    const mc_rsrc_mgr_t* m = c->mc_rsrc_mgr_count > 0 ? c->mc_rsrc_mgrs : &none;
    field(out, d, m->mc_mgr_name);
    num(out, d, m->mc_first_key);
    num(out, d, m->mc_last_key);
}

// Asks the session directly and not the cache, whose class list has no descriptions. The response
// is therefore owned and freed here. A class with an error is reported and the rest are still
// printed.
int mccli_print_class_defs_all(mc_sess_hndl_t s, const char* cls, const char* d, FILE* out,
                               bool descriptions) {
    mc_qdef_rsrc_class_rsp_t* r = nullptr;
    unsigned n = 0;
    int rc = mc_qdef_resource_class_bp_1(s, &r, &n, qdef_opts(descriptions), cls);
    if (rc != 0) return doVIZError("mc_qdef_resource_class_bp", rc);
    int result = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (!usable(r[i].mc_error)) {
            doVIZRspError(r[i].mc_error.mc_errnum, "mc_qdef_resource_class_bp",
                          r[i].mc_error.mc_error_msg, cls);
            result = -1;
            continue;
        }
        mccli_print_class_record(&r[i], d, out);
    }
    if (r != nullptr) mc_free_response_1(r);
    return result;
}

// The same for all classes, asked for with a null name. A newline is added after each record to
// separate it from the next.
int mccli_print_all_class_defs_all(mc_sess_hndl_t s, const char* d, FILE* out, bool descriptions) {
    mc_qdef_rsrc_class_rsp_t* r = nullptr;
    unsigned n = 0;
    int rc = mc_qdef_resource_class_bp_1(s, &r, &n, qdef_opts(descriptions), nullptr);
    if (rc != 0) return doVIZError("mc_qdef_resource_class_bp", rc);
    int result = 0;
    for (unsigned i = 0; i < n; ++i) {
        if (!usable(r[i].mc_error)) {
            doVIZRspError(r[i].mc_error.mc_errnum, "mc_qdef_resource_class_bp",
                          r[i].mc_error.mc_error_msg);
            result = -1;
            continue;
        }
        mccli_print_class_record(&r[i], d, out);
        std::fputc('\n', out);
    }
    if (r != nullptr) mc_free_response_1(r);
    return result;
}

// One persistent attribute as delimited fields. The line is not ended, so that the caller can put
// the class name in front and the newline behind.
void mccli_print_attr_defs_p(const mc_qdef_pattr_rsp_t* p, const char* d, bool pd, FILE* out) {
    field(out, d, p->mc_program_name);
    field(out, d, p->mc_display_name);
    field(out, d, p->mc_group_name);
    printProperties(p->mc_properties, 1, out);
    std::fputs(d, out);
    field(out, d, p->mc_description);
    num(out, d, p->mc_attribute_id);
    num(out, d, p->mc_group_id);
    field(out, d, mccli_get_type_name(p->mc_data_type));
    printVarietyList(p->mc_variety_list, p->mc_variety_count, out);
    std::fputs(d, out);
    num(out, d, p->mc_variety_count);
    // The value is a union, so the data type of the definition has to go with it.
    mccli_format_value(&p->mc_default_value, p->mc_data_type, out);
    std::fputs(d, out);
    // An extra last field that tells the kind, for output in which persistent and dynamic
    // attributes are mixed.
    if (pd) field(out, d, "p");
}

// Counterpart for dynamic attributes: it has the variable type in addition, three values instead
// of one default, and the expression fields, so the two kinds give records of different length.
void mccli_print_attr_defs_d(const mc_qdef_dattr_rsp_t* p, const char* d, bool pd, FILE* out) {
    field(out, d, p->mc_program_name);
    field(out, d, p->mc_display_name);
    field(out, d, p->mc_group_name);
    printProperties(p->mc_properties, 2, out);
    std::fputs(d, out);
    field(out, d, p->mc_description);
    num(out, d, p->mc_attribute_id);
    num(out, d, p->mc_group_id);
    field(out, d, mccli_get_type_name(p->mc_data_type));
    field(out, d, mccli_get_vartype_name(p->mc_variable_type));
    printVarietyList(p->mc_variety_list, p->mc_variety_count, out);
    std::fputs(d, out);
    num(out, d, p->mc_variety_count);
    // Initial, minimum and maximum value, in this order, all of the attribute's own data type.
    for (const qv_value_t* v : {&p->mc_init_value, &p->mc_min_value, &p->mc_max_value}) {
        mccli_format_value(v, p->mc_data_type, out);
        std::fputs(d, out);
    }
    field(out, d, p->mc_expression);
    field(out, d, p->mc_expression_description);
    field(out, d, p->mc_rearm_expression);
    field(out, d, p->mc_rearm_description);
    field(out, d, p->mc_PTX_name);
    if (pd) field(out, d, "d");
}

// Prints the persistent attributes and then the dynamic ones, one per line. With echo each line
// starts with the class name; with pd it ends with the letter of the kind.
int mccli_print_rsrc_attr_defs_all(mc_sess_hndl_t s, const char* cls, const char* d, bool echo,
                                   bool pd, bool descriptions, FILE* out) {
    std::vector<const mc_qdef_pattr_rsp_t*> p;
    std::vector<const mc_qdef_dattr_rsp_t*> dy;
    if (mccli_load_res_attr_defs_i(s, cls, descriptions, &p, &dy) != 0) return -1;
    for (auto* a : p) {
        if (echo) field(out, d, cls);
        mccli_print_attr_defs_p(a, d, pd, out);
        std::fputc('\n', out);
    }
    for (auto* a : dy) {
        if (echo) field(out, d, cls);
        mccli_print_attr_defs_d(a, d, pd, out);
        std::fputc('\n', out);
    }
    return 0;
}

static void print_action(const char* cls, const mc_action_t& a, bool echo, const char* d,
                         FILE* out) {
    if (echo) field(out, d, cls);
    field(out, d, a.mc_action_name);
    field(out, d, a.mc_display_name);
    field(out, d, a.mc_description);
    printProperties(a.mc_properties, 4, out);
    std::fputs(d, out);
    field(out, d, a.mc_confirm_prompt);
    num(out, d, a.mc_action_id);
    printVarietyList(a.mc_variety_list, a.mc_variety_count, out);
    std::fputs(d, out);
    num(out, d, a.mc_variety_count);
    num(out, d, a.mc_timeout);
    std::fputc('\n', out);
}

// Prints all actions of a class, or just the named ones in the order given. A name given twice is
// printed twice.
static int print_actions(mc_sess_hndl_t s, const char* cls, const std::vector<std::string>& names,
                         bool echo, const char* d, bool descriptions, bool class_actions,
                         FILE* out) {
    Cached<mc_qdef_actions_rsp_t>* c = nullptr;
    if (load_actions(s, cls, descriptions, class_actions, &c) != 0) return -1;
    // Flattens the two levels of the response into one list, so the name search below is a single
    // loop. The pointers stay valid as nothing is fetched while they are in use.
    std::vector<const mc_action_t*> all;
    for (unsigned i = 0; i < c->count; ++i)
        if (usable(c->rsp[i].mc_error))
            for (unsigned j = 0; j < c->rsp[i].mc_action_count; ++j)
                all.push_back(&c->rsp[i].mc_actions[j]);
    if (names.empty()) {
        for (auto* a : all) print_action(cls, *a, echo, d, out);
        return 0;
    }
    // A name the class does not define is reported; the others are listed.
    int result = 0;
    for (const auto& n : names) {
        bool found = false;
        for (auto* a : all)
            if (a->mc_action_name != nullptr && n == a->mc_action_name) {
                print_action(cls, *a, echo, d, out);
                found = true;
            }
        // The error is kept in result while the loop goes on; a later name that is found does not
        // reset it.
        if (!found) result = mccli_undactionname_error(cls);
    }
    return result;
}

int mccli_print_class_actions(mc_sess_hndl_t s, const char* cls,
                              const std::vector<std::string>& names, bool echo, const char* d,
                              bool descriptions, FILE* out) {
    return print_actions(s, cls, names, echo, d, descriptions, true, out);
}
int mccli_print_resource_actions(mc_sess_hndl_t s, const char* cls,
                                 const std::vector<std::string>& names, bool echo, const char* d,
                                 bool descriptions, FILE* out) {
    return print_actions(s, cls, names, echo, d, descriptions, false, out);
}
