// Event registrations of the fake hub (see events.h).
#include "events.h"

#include <sys/time.h>

#include <cstring>
#include <map>
#include <optional>

#include "nodeutil/cu_ext.h"

namespace fakehub {

namespace {

// In a command this word stands where a string's offset would be and means the string is absent,
// which text_at keeps apart from a malformed offset.
constexpr uint32_t kNoneWord = 0xFFFFFFFFu;
constexpr const char* kNodeName = "fakenode";

Item word_item(uint64_t n) {
    Item i;
    i.kind = Item::u32;
    i.num = n;
    return i;
}
Item u64_item(uint64_t n) {
    Item i;
    i.kind = Item::u64;
    i.num = n;
    return i;
}
Item text_item(const std::string& s, bool null = false) {
    Item i;
    i.kind = Item::text;
    i.str = s;
    i.null = null;
    return i;
}
Item handle_of(const Value& h) {
    Item i;
    i.kind = Item::handle;
    i.val = h;
    return i;
}

// Reads the string whose offset, counted from the start of the command, is stored at `word`. An
// absent string gives nullopt and leaves `bad` alone; an offset outside the command, or a string
// with no terminator before its end, gives nullopt and sets `bad`. Since `bad` is never cleared
// here, a caller can chain several reads and test it once.
std::optional<std::string> text_at(const Codec& c, const uint8_t* cmd, size_t len, size_t word,
                                   bool& bad) {
    if (word + 4 > len) return bad = true, std::nullopt;
    const uint32_t off = c.get32(cmd + word);
    if (off == kNoneWord) return std::nullopt;
    if (off >= len || !std::memchr(cmd + off, 0, len - off)) return bad = true, std::nullopt;
    return std::string(reinterpret_cast<const char*>(cmd + off));
}

bool is_numeric(uint32_t type) { return type >= 2 && type <= 7; }

const ModelClass* class_named(const Scenario& sc, const std::string& name) {
    for (const ModelClass& c : sc.classes)
        if (c.name == name) return &c;
    return nullptr;
}

// Finds a resource by comparing the handle's words across all classes. The result and `*owner`
// point into the scenario, so they hold only while it is unchanged; `owner` may be null and is
// written only on a match.
const Resource* resource_of(const Scenario& sc, const Value& h, const ModelClass** owner) {
    for (const ModelClass& c : sc.classes)
        for (const Resource& r : c.resources)
            if (std::memcmp(r.handle.h16, h.h16, sizeof h.h16) == 0 &&
                std::memcmp(r.handle.h32, h.h32, sizeof h.h32) == 0) {
                if (owner) *owner = &c;
                return &r;
            }
    return nullptr;
}

bool same_handle(const Value& a, const Value& b) {
    return std::memcmp(a.h16, b.h16, sizeof a.h16) == 0 &&
           std::memcmp(a.h32, b.h32, sizeof a.h32) == 0;
}

// What the expressions of one registration may name: the class's
// attributes (its class attributes for a class registration); every name
// of both expressions must be the same one numeric attribute.
struct ExprCtx {
    const ModelClass* cls = nullptr;
    bool class_attrs = false;
    // Empty until the first name is resolved. One context serves both expressions of a
    // registration, so the name found in the first also binds the second.
    std::string attr;
    uint32_t type = 0;
};

// Callback that compile() hands to the expression compiler, run for the names in the text. Zero
// accepts the name and fills in `out`; any other value refuses it and so fails the registration.
// Names below a parent are refused.
int resolve_event_name(void* context, char* name, unsigned int length, unsigned int parent,
                       cu_validate_data* out) {
    auto* x = static_cast<ExprCtx*>(context);
    if (parent != 0xFFFFFFFFu) return 1;
    std::string n(name, length), base = n;
    unsigned flags = 0;
    if (const size_t at = n.find('@'); at != std::string::npos) {
        base = n.substr(0, at);
        const std::string suffix = n.substr(at + 1);
        if (suffix != "P" && suffix != "R" && suffix != "PR" && suffix != "RP") return 2;
        // The bits form the index of the slot in eval()'s vector: no suffix is 0 (current), @P is
        // 1 (previous), @R is 2 (raw), and @PR or @RP is 3 (previous raw).
        for (char ch : suffix) flags |= ch == 'P' ? 1u : 2u;
    }
    // Zero doubles as "not found", so the lookups below need no separate flag.
    uint32_t type = 0;
    auto look = [&](const std::vector<AttrDef>& defs) {
        for (const AttrDef& d : defs)
            if (d.name == base) type = d.type;
    };
    if (x->class_attrs) {
        for (const ClassValue& v : x->cls->class_persistent)
            if (v.def.name == base) type = v.def.type;
        for (const ClassValue& v : x->cls->class_dynamic)
            if (v.def.name == base) type = v.def.type;
    } else {
        look(x->cls->dynamic);
        look(x->cls->persistent);
    }
    if (type == 0) return 3;
    if (!is_numeric(type)) return 4;
    // Compared without the suffix, so an expression may set Load against Load@P, while one that
    // also names a second attribute is refused.
    if (!x->attr.empty() && x->attr != base) return 5;
    x->attr = base;
    x->type = type;
    out->type = static_cast<qv_data_type_t>(type);
    out->id = flags;
    return 0;
}

// A missing or empty text is valid and leaves `*out` null, which the rest of the code reads as "no
// such expression". On success with a text the caller owns the result and gives it back through
// Events::release.
bool compile(const std::optional<std::string>& text, ExprCtx& x, cu_expr_t** out) {
    *out = nullptr;
    if (!text || text->empty()) return true;
    return cu_comp_expr_1(text->c_str(), CU_EXPR_EVENT, resolve_event_name, &x, out, nullptr) == 0;
}

qv_value_t slot_of(const Value& v) {
    qv_value_t q;
    // Cleared first so that bytes of the slot beyond the copied bits are zero rather than stack
    // leftovers.
    std::memset(&q, 0, sizeof q);
    std::memcpy(&q, &v.bits, sizeof v.bits);
    return q;
}

// The expression over {current, previous, raw, previous raw}.
bool eval(cu_expr_t* x, const Value& now, const Value& then) {
    // The model holds no separate raw values, so the raw slots repeat the plain ones and x@R gives
    // the same result as x.
    const qv_value_t vec[4] = {slot_of(now), slot_of(then), slot_of(now), slot_of(then)};
    int hit = 0;
    // An expression that cannot be evaluated counts as false, so it raises no event.
    return cu_exec_expr_1(x, CU_EXEC_VECTOR, vec, 4, &hit, nullptr, nullptr) == 0 && hit;
}

using Attrs = std::vector<std::pair<std::string, Value>>;

// A notification's attributes as the hub lays them out: the attribute the
// expressions name first (without a value when the resource has none),
// then the named ones the resource has, from `values` or else from the
// resource `cur`.  A registration without expressions and without names
// gets every attribute of `values` (the changed ones).
Attrs laid_out(const std::string& expr_attr, const std::vector<std::string>& names,
               const std::map<std::string, Value>& values, const Resource* cur) {
    // `values` wins over the resource, so a value carried by the change itself is reported in
    // preference to the one in the scenario.
    auto value_of = [&](const std::string& n) -> const Value* {
        if (auto it = values.find(n); it != values.end()) return &it->second;
        if (cur)
            if (auto it = cur->values.find(n); it != cur->values.end()) return &it->second;
        return nullptr;
    };
    Attrs attrs;
    if (expr_attr.empty() && names.empty()) {
        for (const auto& [name, v] : values) attrs.emplace_back(name, v);
        return attrs;
    }
    if (!expr_attr.empty()) {
        const Value* v = value_of(expr_attr);
        // The entry is added even without a value, which keeps the expression's attribute in first
        // place; the named attributes below are dropped when they have none.
        attrs.emplace_back(expr_attr, v ? *v : Value{});
    }
    for (const std::string& n : names)
        if (n != expr_attr)
            if (const Value* v = value_of(n)) attrs.emplace_back(n, *v);
    return attrs;
}

// Only the error number and text are set here; answer()'s `finish` adds the code and the ids.
Response refused(uint32_t errnum, const std::string& msg) {
    Response r;
    r.errnum = errnum;
    r.has_msg = true;
    r.msg = msg;
    return r;
}

}  // namespace

Events::~Events() {
    for (Reg& r : regs_) release(r);
}

// A Reg holds plain pointers to its compiled expressions, and copying one copies the pointers, so
// just one of the copies may be released. Clearing them makes a second call on the same Reg
// harmless.
void Events::release(Reg& r) {
    if (r.expr) cu_free_expr_1(r.expr, nullptr);
    if (r.rearm) cu_free_expr_1(r.rearm, nullptr);
    r.expr = r.rearm = nullptr;
}

// answer() takes any code other than unregister and query for a registration, so a command should
// pass this test before it goes there.
bool Events::handles(uint32_t code) {
    return code == kRegSelect || code == kRegHandle || code == kRegClass || code == kUnregEvent ||
           code == kQueryEvent;
}

size_t Events::count(int session) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const Reg& r : regs_) n += r.session == session;
    return n;
}

// The refusal stays in force for later registrations until it is replaced; nullopt lifts it.
void Events::set_refusal(std::optional<std::pair<uint32_t, std::string>> refusal) {
    std::lock_guard<std::mutex> lk(mu_);
    refusal_ = std::move(refusal);
}

void Events::session_closed(int session) {
    std::lock_guard<std::mutex> lk(mu_);
    // Walks backwards because an erase shifts the later entries down; going forwards would skip
    // the one after each erased entry.
    for (size_t i = regs_.size(); i-- > 0;)
        if (regs_[i].session == session) {
            release(regs_[i]);
            regs_.erase(regs_.begin() + static_cast<long>(i));
        }
}

// Answers one command with its responses in sending order. Registrations are keyed by session and
// id together, so two sessions may use the same id. A registration is stored only after every
// check has passed, so a refused one leaves the existing entries as they were.
std::vector<Response> Events::answer(const Scenario& sc, int session, Order o, const uint8_t* cmd,
                                     size_t len, uint32_t cmd_id) {
    const Codec c{o};
    const uint32_t code = c.get32(cmd + 4);
    const uint32_t reg_id = c.get32(cmd + 16);
    std::vector<Response> out;
    // Completes the last response: it stamps the ids, sets the flag bit that the earlier responses
    // do not get here, and returns the whole list.
    auto finish = [&](Response r) {
        r.code = code;
        r.cmd_id = cmd_id;
        r.reg_id = reg_id;
        r.flags |= 1;
        out.push_back(std::move(r));
        return out;
    };
    // Held to the end, because mine() returns a pointer into regs_ that another thread's
    // registration or closing session could otherwise invalidate.
    std::lock_guard<std::mutex> lk(mu_);
    auto mine = [&]() -> Reg* {
        for (Reg& r : regs_)
            if (r.session == session && r.id == reg_id) return &r;
        return nullptr;
    };
    if (code == kUnregEvent) {
        Reg* r = mine();
        if (!r) return finish(refused(kNoRegistration, "no such registration"));
        release(*r);
        // The expressions must be released before this, as the erase overwrites the entry with its
        // successors.
        regs_.erase(regs_.begin() + (r - regs_.data()));
        return finish(Response{});
    }
    if (code == kQueryEvent) {
        Reg* r = mine();
        if (!r || r->code == kRegClass)
            return finish(refused(kNoRegistration, "no such registration"));
        std::vector<Response> answers;
        for (const ModelClass& mc : sc.classes) {
            // A handle registration looks through every class, since its match is by handle alone;
            // the others keep to their own class.
            if (r->code != kRegHandle && mc.name != r->cls) continue;
            for (const Resource& res : mc.resources) {
                if (r->code == kRegHandle && !same_handle(res.handle, r->handle)) continue;
                bool hit = true;
                if (r->code == kRegSelect && r->has_selection &&
                    !selection_chooses(mc, r->selection, res, hit))
                    hit = false;
                if (!hit) continue;
                ModelChange now;
                now.cls = mc.name;
                now.handle = res.handle;
                now.now = res.values;
                uint32_t flags = kEventQuery;
                if (r->expr) {
                    auto it = res.values.find(r->attr);
                    // The current value serves as the previous one too, so a test such as x != x@P
                    // is false in a query. A resource without the attribute is also flagged as
                    // false. The armed state is neither used nor changed.
                    if (it == res.values.end() || !eval(r->expr, it->second, it->second))
                        flags |= 2;  // the expression is false now
                }
                answers.push_back(
                    notification(*r, now, flags, laid_out(r->attr, r->names, res.values, &res)));
            }
        }
        out = answers;
        // The count comes in two pieces when there are two answers or more.
        const size_t n = answers.size();
        // With 5 answers the counts are 2 and then 3; with 1 or 0 there is a single closing
        // response carrying that number.
        if (n >= 2) {
            Response first;
            first.code = code;
            first.cmd_id = cmd_id;
            first.reg_id = reg_id;
            first.body = {word_item(n / 2), word_item(0)};
            out.push_back(first);
        }
        Response last;
        last.body = {word_item(n >= 2 ? n - n / 2 : n), word_item(0)};
        return finish(last);
    }
    // A registration: its targets, options, expressions and names.
    bool bad = len < 72;
    std::optional<std::string> cls, selection;
    Value handle;
    if (!bad && code != kRegHandle) cls = text_at(c, cmd, len, 32, bad);
    if (!bad && code == kRegSelect) selection = text_at(c, cmd, len, 36, bad);
    if (!bad && code == kRegHandle) {
        handle.type = 10;
        handle.h16[0] = c.get16(cmd + 32);
        handle.h16[1] = c.get16(cmd + 34);
        for (int k = 0; k < 4; ++k) handle.h32[k] = c.get32(cmd + 36 + 4 * k);
    }
    const auto expr = bad ? std::nullopt : text_at(c, cmd, len, 56, bad);
    const auto rearm = bad ? std::nullopt : text_at(c, cmd, len, 60, bad);
    std::vector<std::string> names;
    if (!bad) {
        // Kept in 64 bits so that the size test cannot wrap: a count of 0x40000000 times 4 would
        // be 0 in 32 bits and pass. The test also bounds the loop.
        const uint64_t n = c.get32(cmd + 64);
        if (68 + 4 * n > len) bad = true;
        for (uint64_t i = 0; !bad && i < n; ++i)
            if (auto t = text_at(c, cmd, len, 68 + 4 * i, bad)) names.push_back(*t);
    }
    if (bad) return finish(refused(kBadSelection, "the command does not hold together"));
    const ModelClass* mc = nullptr;
    if (code == kRegHandle) {
        if (!resource_of(sc, handle, &mc)) return finish(refused(kNoResource, "no such resource"));
    } else if (!cls || !(mc = class_named(sc, *cls))) {
        return finish(refused(kNoClass, "no such class"));
    }
    Reg r;
    r.session = session;
    r.id = reg_id;
    r.code = code;
    r.cls = mc->name;
    // An empty selection is treated like a missing one and takes in every resource of the class.
    // The text is only stored here; it is evaluated at each query and change.
    r.has_selection = selection.has_value() && !selection->empty();
    if (r.has_selection) r.selection = *selection;
    r.handle = handle;
    r.names = names;
    ExprCtx x;
    x.cls = mc;
    x.class_attrs = code == kRegClass;
    // Both calls share `x`, which forces the two expressions onto one attribute. If the second
    // fails, release() frees what the first compiled.
    if (!compile(expr, x, &r.expr) || !compile(rearm, x, &r.rearm)) {
        release(r);
        return finish(refused(kBadSelection, "the event expression is not valid"));
    }
    r.attr = x.attr;
    const uint32_t options = c.get32(cmd + 52);
    // Tested after the expressions are compiled, so a check-only request still reports a bad
    // class, handle or expression; a valid one gets this answer in place of being stored.
    if (options & kRegOptCheckOnly) {
        release(r);
        return finish(refused(kCheckedOnly,
                              "2610-344 The event was not registered since only a "
                              "validity check was requested.\n"));
    }
    if (refusal_) {
        release(r);
        return finish(refused(refusal_->first, refusal_->second));
    }
    // Registering an id again within a session replaces the entry. The old expressions are freed
    // first; those of `r` then belong to the stored copy, so `r` itself is not released.
    if (Reg* old = mine()) {
        release(*old);
        *old = r;
    } else {
        regs_.push_back(r);
    }
    return finish(Response{});
}

// Decides by target alone whether a change concerns a registration; notify() applies the
// expressions afterwards. Class registrations see only class changes, and the other kinds see none
// of them.
bool Events::matches(const Scenario& sc, const Reg& r, const ModelChange& ch) const {
    if (r.code == kRegClass) return ch.kind == ModelChange::class_changed && ch.cls == r.cls;
    if (ch.kind == ModelChange::class_changed) return false;
    if (r.code == kRegHandle) return same_handle(ch.handle, r.handle);
    if (ch.cls != r.cls) return false;
    if (!r.has_selection) return true;
    const ModelClass* mc = class_named(sc, r.cls);
    if (!mc) return false;
    Resource res;
    res.handle = ch.handle;
    // For an undefined resource the selection is tested on the values it had before.
    res.values = ch.kind == ModelChange::undefined ? ch.then : ch.now;
    if (ch.kind == ModelChange::changed)
        if (const Resource* cur = resource_of(sc, ch.handle, nullptr)) res.values = cur->values;
    bool hit = false;
    return selection_chooses(*mc, r.selection, res, hit) && hit;
}

// Builds the event without sending it. The time is that of the call, and a class event carries a
// blank handle and a null node name.
Response Events::notification(const Reg& r, const ModelChange& ch, uint32_t flags,
                              const std::vector<std::pair<std::string, Value>>& attrs) const {
    Response n;
    const bool class_event = r.code == kRegClass;
    n.code = class_event ? 0x20000031 : 0x20000030;
    n.reg_id = r.id;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    n.body = {word_item(flags),
              handle_of(class_event ? Value{} : ch.handle),
              text_item(ch.cls),
              text_item(class_event ? std::string() : kNodeName, class_event),
              u64_item(static_cast<uint64_t>(tv.tv_sec)),
              word_item(static_cast<uint64_t>(tv.tv_usec)),
              word_item(attrs.size())};
    uint32_t id = 0;
    for (const auto& [name, v] : attrs) {
        Item i;
        i.kind = Item::attr;
        i.str = name;
        // Ids number the attributes from 1 in the order laid_out() gave them.
        i.num = ++id;
        i.val = v;
        n.body.push_back(i);
    }
    return n;
}

// Returns each event paired with the session it is for, ordered by change and then by
// registration; delivery is left to the caller. It also moves the armed state on, so passing the
// same change twice can give different results.
std::vector<std::pair<int, Response>> Events::notify(const Scenario& sc,
                                                     const std::vector<ModelChange>& changes) {
    std::vector<std::pair<int, Response>> out;
    std::lock_guard<std::mutex> lk(mu_);
    for (const ModelChange& ch : changes) {
        for (Reg& r : regs_) {
            if (!matches(sc, r, ch)) continue;
            uint32_t flags = 0;
            // Events for defined and undefined resources go out without evaluating the expressions
            // and leave the armed state alone.
            if (ch.kind == ModelChange::defined) flags = kEventNewResource;
            if (ch.kind == ModelChange::undefined) flags = kEventUndefined;
            if (ch.kind == ModelChange::changed || ch.kind == ModelChange::class_changed) {
                if (r.expr || r.rearm) {
                    auto now = ch.now.find(r.attr);
                    // A change that does not touch the expression's attribute raises nothing.
                    if (now == ch.now.end()) continue;
                    auto then = ch.then.find(r.attr);
                    // Without an earlier value the current one stands in, so a first value does
                    // not look like a change.
                    const Value& prev = then != ch.then.end() ? then->second : now->second;
                    // With expression x > 80 and rearm x < 50, the value 85 raises an event and
                    // disarms, 90 raises nothing, 40 raises a rearm event and arms again, and 85
                    // then raises the next event.
                    if (r.armed) {
                        if (!r.expr || !eval(r.expr, now->second, prev)) continue;
                        // Without a rearm expression the registration stays armed, and every
                        // change for which the expression holds raises an event.
                        if (r.rearm) r.armed = false;
                    } else {
                        // Only the line that disarms leads here, and it requires a rearm
                        // expression, so r.rearm is not null.
                        if (!eval(r.rearm, now->second, prev)) continue;
                        r.armed = true;
                        flags |= kEventRearm;
                    }
                }
            }
            const auto& values = ch.kind == ModelChange::undefined ? ch.then : ch.now;
            // A class change has no resource to fall back on, so named attributes can then come
            // only from the change itself.
            const Resource* cur = ch.kind == ModelChange::class_changed
                                      ? nullptr
                                      : resource_of(sc, ch.handle, nullptr);
            out.emplace_back(r.session,
                             notification(r, ch, flags, laid_out(r.attr, r.names, values, cur)));
        }
    }
    return out;
}

}  // namespace fakehub
