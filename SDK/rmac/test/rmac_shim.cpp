// The call-recording shim (rmac_shim.h).
#include "rmac_shim.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "resclient/mc_api.h"
#include "ringlog/ringlog.h"

namespace {

// Guards the records, rules, routes and slots. It is not recursive, so code holding it must not
// call add, route, settle or a wrapped function.
std::mutex mu;
// Allocated once and never destroyed, so a call made while the process is shutting down still
// finds it.
std::vector<rmacshim::Call>& records() {
    static auto* r = new std::vector<rmacshim::Call>;
    return *r;
}
// One pending answer for a function name. seen counts calls since the rule was set; either times
// or nth decides which of them are answered.
struct Rule {
    int code = 0;
    unsigned int nth = 1;  // 0: every call
    unsigned int seen = 0;
    unsigned int times = 0;  // with nth 1: the next `times` calls, not one
};
std::map<std::string, Rule>& rules() {
    static auto* r = new std::map<std::string, Rule>;
    return *r;
}
bool answerEverything = false;
int everythingCode = 0;
std::atomic<long> handed{0};
std::atomic<long> given{0};
// Stepped by 0x10 for each handle, giving 0x5100, 0x5110 and so on, shared by sessions and groups
// so no two are alike. reset does not rewind it.
std::atomic<uintptr_t> fakeHandles{0x5100};

// A callback routine and its argument, called through a trampoline that
// counts the response; kept for the life of the process (a registration's
// events come as long as it lasts).
struct Route {
    void* routine;
    void* argument;
    const void* group;
};
Route* route(void* routine, void* argument, const void* group = nullptr) {
    // A deque keeps the addresses of its elements when it grows at the end. The returned pointers
    // stay with the client library as callback arguments, which a vector would invalidate.
    static auto* routes = new std::deque<Route>;
    std::lock_guard<std::mutex> g(mu);
    routes->push_back({routine, argument, group});
    return &routes->back();
}

// The response slots that commands added to a group gave, with what they
// held, settled when the group's answers are in.
std::map<const void*, std::vector<std::pair<void**, void*>>>& slots() {
    static auto* s = new std::map<const void*, std::vector<std::pair<void**, void*>>>;
    return *s;
}
void settle(const void* group) {
    std::lock_guard<std::mutex> g(mu);
    // A group with no recorded slots, or one already settled, has no entry, so settling twice
    // counts nothing twice.
    auto it = slots().find(group);
    if (it == slots().end()) return;
    // A slot counts as a response handed out only if it is non-null and differs from what it held
    // when the command was added, so a pointer left over from before is not counted.
    for (auto& [slot, before] : it->second)
        if (*slot != nullptr && *slot != before) ++handed;
    slots().erase(it);
}

// Whether this call is answered here, and with what.
bool intercepted(const std::string& fn, int* code) {
    std::lock_guard<std::mutex> g(mu);
    auto it = rules().find(fn);
    if (it != rules().end()) {
        Rule& r = it->second;
        // Counted before the comparison, so the first call after the rule was set is number 1.
        ++r.seen;
        // For times = 2, the first call is answered and the rule kept; the second is answered and
        // the rule erased. The code is read before the erase, because r refers into the map.
        if (r.times > 0) {
            *code = r.code;
            if (r.seen >= r.times) rules().erase(it);
            return true;
        }
        // For nth = 3, two calls go past, the third is answered and the rule is gone. With nth = 0
        // each call is answered and the rule stays. A call that does not match can still be caught
        // by the general answer below.
        if (r.nth == 0 || r.seen == r.nth) {
            *code = r.code;
            if (r.nth != 0) rules().erase(it);
            return true;
        }
    }
    // The general answer covers only names starting with "mc_", so the trace call needs a rule of
    // its own.
    if (answerEverything && fn.rfind("mc_", 0) == 0) {
        *code = everythingCode;
        return true;
    }
    return false;
}

// Leaves the error state a real call would have left: cleared for 0, otherwise a message built
// from the code. Code 5, for example, gives "2610-605" and "SHIM-FFDC-5".
void setError(int code) {
    if (code == 0) {
        cu_set_no_error_1();
        return;
    }
    char text[96], ffdc[32];
    std::snprintf(text, sizeof text, "2610-%03d A failure injected by the test.\n", 600 + code);
    std::snprintf(ffdc, sizeof ffdc, "SHIM-FFDC-%d", code);
    cu_set_error_1(code, ffdc, "qv_mc.cat", 1, code, text);
}

void add(const rmacshim::Call& c) {
    std::lock_guard<std::mutex> g(mu);
    records().push_back(c);
}

template <class Real>
int call(rmacshim::Call c, Real real) {
    int code = 0;
    // mu is released again when intercepted returns, so real() runs unlocked and routines it
    // triggers may lock it. The record is added after the call, so wrapped calls made inside it
    // appear earlier in the list.
    if (intercepted(c.fn, &code)) {
        c.forwarded = false;
        setError(code);
    } else {
        code = real();
    }
    c.code = code;
    add(c);
    return code;
}

rmacshim::Call named(const char* fn, const void* handle) {
    rmacshim::Call c;
    c.fn = fn;
    c.handle = handle;
    return c;
}

// Stands in for the program's routine. arg is the Route made when the call was registered, and it
// supplies the original routine and argument. The response is counted before the routine runs, so
// the routine can free it with the totals already right.
template <class Rsp>
void throughRoute(mc_sess_hndl_t s, Rsp* r, void* arg) {
    auto* rt = static_cast<Route*>(arg);
    if (r != nullptr) ++handed;
    reinterpret_cast<void (*)(mc_sess_hndl_t, Rsp*, void*)>(rt->routine)(s, r, rt->argument);
}

void completionRoute(mc_sess_hndl_t s, int code, void* arg) {
    auto* rt = static_cast<Route*>(arg);
    // Settled before the program's routine, so responses in the group's slots already show in
    // handedOut when that routine looks.
    settle(rt->group);
    reinterpret_cast<mc_complete_cb_t*>(rt->routine)(s, code, rt->argument);
}

// A routine given by the program, replaced by the counting trampoline.
template <class Rsp, class Cb>
Cb* counted(Cb* routine, void* argument, void** routed, const void* group = nullptr) {
    // A null routine is passed on as null with its own argument, so the client library sees just
    // what the program gave it.
    if (routine == nullptr) {
        *routed = argument;
        return nullptr;
    }
    *routed = route(reinterpret_cast<void*>(routine), argument, group);
    return reinterpret_cast<Cb*>(&throughRoute<Rsp>);
}

// A callback call: the routine replaced by the counting trampoline.
template <class Rsp, class Cb, class Real>
int callbackCall(rmacshim::Call c, Cb* routine, void* argument, Real real) {
    // The record keeps the program's routine and argument, not the trampoline and route, so a test
    // can compare them with what it passed.
    c.routine = reinterpret_cast<const void*>(routine);
    c.argument = argument;
    void* routed = nullptr;
    Cb* through = counted<Rsp>(routine, argument, &routed);
    return call(c, [&] { return real(through, routed); });
}

// A blocking pointer call: the response it stored is handed out.
template <class Rsp, class Real>
int pointerCall(rmacshim::Call c, Rsp** slot, Real real) {
    // The old value is kept so that an untouched slot does not pass for a new response. A call
    // answered by the shim leaves the slot alone and so counts none.
    Rsp* before = slot != nullptr ? *slot : nullptr;
    const int code = call(c, real);
    if (slot != nullptr && *slot != nullptr && *slot != before) ++handed;
    return code;
}

// A command added to a group: its slot is settled with the group.
template <class Rsp, class Real>
int groupPointerCall(rmacshim::Call c, Rsp** slot, Real real) {
    const int code = call(c, real);
    // Only accepted commands are remembered. Their responses may arrive later, so the slot's
    // address and present content are stored under the group's handle, and the slot must stay
    // valid until the group is settled or dropped.
    if (code == 0 && slot != nullptr) {
        std::lock_guard<std::mutex> g(mu);
        slots()[c.handle].push_back({reinterpret_cast<void**>(slot), static_cast<void*>(*slot)});
    }
    return code;
}

}  // namespace

namespace rmacshim {

// Routes, slots and the handle counter are left alone. Registrations from before may still deliver
// events through their routes, and such responses then count in the new totals.
void reset() {
    std::lock_guard<std::mutex> g(mu);
    records().clear();
    rules().clear();
    answerEverything = false;
    everythingCode = 0;
    handed = 0;
    given = 0;
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(mu);
    return records();
}

std::vector<Call> callsOf(const std::string& fn) {
    std::vector<Call> out;
    for (const Call& c : calls())
        if (c.fn == fn) out.push_back(c);
    return out;
}

size_t count(const std::string& fn) { return callsOf(fn).size(); }

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Call& c : calls()) out.push_back(c.fn);
    return out;
}

void fail(const std::string& fn, int code, unsigned int nth) {
    std::lock_guard<std::mutex> g(mu);
    // Replaces an earlier rule for the same function, so counting starts afresh from this moment.
    // times stays 0, which selects the nth form.
    rules()[fn] = Rule{code, nth, 0};
}

void failTimes(const std::string& fn, int code, unsigned int times) {
    std::lock_guard<std::mutex> g(mu);
    // Zero times withdraws whatever rule the function had, including one set by fail or answer.
    if (times == 0)
        rules().erase(fn);
    else
        rules()[fn] = Rule{code, 1, 0, times};
}

// nth = 0 keeps the rule in force until it is replaced or reset. Code 0 makes the function succeed
// without reaching the client library.
void answer(const std::string& fn, int code) { fail(fn, code, 0); }

// Rules for a single function are looked up first, so one call can be made to fail while the rest
// are answered with this code.
void answerAll(int code) {
    std::lock_guard<std::mutex> g(mu);
    answerEverything = true;
    everythingCode = code;
}

// Comparing this with freed shows leaks: the two agree when each response counted here has been
// freed once.
long handedOut() { return handed.load(); }
long freed() { return given.load(); }

}  // namespace rmacshim

// ---- the wrapped entry points ---------------------------------------------------------------

extern "C" {

int __real_mc_start_session_2(const qv_contact_t*, unsigned, mc_session_opts_t, mc_sess_hndl_t*);
// Written out instead of using call, because an answered success must also produce a session
// handle.
int __wrap_mc_start_session_2(const qv_contact_t* contacts, unsigned count,
                              mc_session_opts_t options, mc_sess_hndl_t* session) {
    rmacshim::Call c = named("mc_start_session_2", nullptr);
    c.contacts = count;
    c.options = options;
    // Only the first contact is described in the record, though count keeps the full number.
    if (contacts != nullptr && count > 0) {
        c.contactType = contacts[0].type;
        if (contacts[0].type == QV_CONTACT_IP) {
            c.port = contacts[0].point.IP_point.port;
            if (contacts[0].point.IP_point.name != nullptr)
                c.host = contacts[0].point.IP_point.name;
        }
    }
    int code = 0;
    if (intercepted(c.fn, &code)) {
        c.forwarded = false;
        setError(code);
        // The caller goes on to use the handle after a success, so it gets a made-up one. The
        // client library never issued it, so later calls on it need answers here too.
        if (code == 0 && session != nullptr)
            *session = reinterpret_cast<mc_sess_hndl_t>(fakeHandles.fetch_add(0x10));
    } else {
        code = __real_mc_start_session_2(contacts, count, options, session);
    }
    // The handle exists only after the call, so it is filled in now; a failed start is recorded
    // with a null one.
    if (code == 0 && session != nullptr) c.handle = *session;
    c.code = code;
    add(c);
    return code;
}

int __real_mc_end_session_1(mc_sess_hndl_t);
int __wrap_mc_end_session_1(mc_sess_hndl_t s) {
    return call(named("mc_end_session_1", s), [&] { return __real_mc_end_session_1(s); });
}

int __real_mc_start_cmd_grp_1(mc_sess_hndl_t, mc_cmd_grp_opts_t, mc_cmdgrp_hndl_t*);
int __wrap_mc_start_cmd_grp_1(mc_sess_hndl_t s, mc_cmd_grp_opts_t o, mc_cmdgrp_hndl_t* g) {
    rmacshim::Call c = named("mc_start_cmd_grp_1", s);
    int code = 0;
    if (intercepted(c.fn, &code)) {
        c.forwarded = false;
        setError(code);
        if (code == 0 && g != nullptr)
            *g = reinterpret_cast<mc_cmdgrp_hndl_t>(fakeHandles.fetch_add(0x10));
    } else {
        code = __real_mc_start_cmd_grp_1(s, o, g);
    }
    // The new group's handle goes into argument, because handle already holds the session.
    if (code == 0 && g != nullptr) c.argument = *g;
    c.code = code;
    add(c);
    return code;
}

int __real_mc_cancel_cmd_grp_1(mc_cmdgrp_hndl_t);
int __wrap_mc_cancel_cmd_grp_1(mc_cmdgrp_hndl_t g) {
    const int code =
        call(named("mc_cancel_cmd_grp_1", g), [&] { return __real_mc_cancel_cmd_grp_1(g); });
    // Locked only now, since call takes mu itself. The slots are dropped without being counted,
    // and whatever code came back, the group is no longer followed.
    std::lock_guard<std::mutex> held(mu);
    slots().erase(g);
    return code;
}

int __real_mc_send_cmd_grp_1(mc_cmdgrp_hndl_t, mc_complete_cb_t*, void*);
int __wrap_mc_send_cmd_grp_1(mc_cmdgrp_hndl_t g, mc_complete_cb_t* routine, void* argument) {
    rmacshim::Call c = named("mc_send_cmd_grp_1", g);
    c.routine = reinterpret_cast<const void*>(routine);
    c.argument = argument;
    // Without a routine, both values go through unchanged. With one, the route also carries the
    // group, which completionRoute needs to find its slots.
    void* routed = argument;
    mc_complete_cb_t* through = routine;
    if (routine != nullptr) {
        routed = route(reinterpret_cast<void*>(routine), argument, g);
        through = completionRoute;
    }
    const int code = call(c, [&] { return __real_mc_send_cmd_grp_1(g, through, routed); });
    // After a refused send no completion is awaited, so the slots are dropped uncounted.
    if (code != 0) {
        std::lock_guard<std::mutex> held(mu);
        slots().erase(g);
    }
    return code;
}

int __real_mc_send_cmd_grp_wait_1(mc_cmdgrp_hndl_t);
int __wrap_mc_send_cmd_grp_wait_1(mc_cmdgrp_hndl_t g) {
    const int code =
        call(named("mc_send_cmd_grp_wait_1", g), [&] { return __real_mc_send_cmd_grp_wait_1(g); });
    // This send blocks, so the slots can be settled as soon as it returns. That happens on failure
    // too, and only slots that changed are counted.
    settle(g);
    return code;
}

int __real_mc_dispatch_1(mc_sess_hndl_t, mc_dispatch_opts_t);
int __wrap_mc_dispatch_1(mc_sess_hndl_t s, mc_dispatch_opts_t o) {
    rmacshim::Call c = named("mc_dispatch_1", s);
    c.options = o;
    // Routines run by the real dispatch may make wrapped calls of their own; those are recorded
    // ahead of this one.
    return call(c, [&] { return __real_mc_dispatch_1(s, o); });
}

int __real_mc_get_descriptor_1(mc_sess_hndl_t, int*);
int __wrap_mc_get_descriptor_1(mc_sess_hndl_t s, int* fd) {
    return call(named("mc_get_descriptor_1", s), [&] { return __real_mc_get_descriptor_1(s, fd); });
}

int __real_mc_free_descriptor_1(mc_sess_hndl_t, int);
int __wrap_mc_free_descriptor_1(mc_sess_hndl_t s, int fd) {
    return call(named("mc_free_descriptor_1", s),
                [&] { return __real_mc_free_descriptor_1(s, fd); });
}

int __real_mc_free_response_1(void*);
int __wrap_mc_free_response_1(void* r) {
    rmacshim::Call c = named("mc_free_response_1", nullptr);
    c.pointer = r;
    const int code = call(c, [&] { return __real_mc_free_response_1(r); });
    // Counts successful frees, including those answered here with code 0; a refused free leaves
    // the total as it was.
    if (code == 0) ++given;
    return code;
}

int __real_tr_set_trace_levels_1(const char*);
int __wrap_tr_set_trace_levels_1(const char* spec) {
    rmacshim::Call c = named("tr_set_trace_levels_1", nullptr);
    // The host field doubles as the place for the trace specification, with null stored as an
    // empty text.
    c.host = spec != nullptr ? spec : "";
    return call(c, [&] { return __real_tr_set_trace_levels_1(spec); });
}

}  // extern "C"

// Strips the parentheses from a list, so parameters containing commas can travel as one macro
// argument: RMAC_UNPAREN (a, b) becomes a, b.
#define RMAC_UNPAREN(...) __VA_ARGS__
// The comma belongs to the expansion, so ARRAY commands gain a count parameter while ONE expands
// to nothing and leaves no stray comma. KIND is pasted on to choose between them.
#define SHIM_COUNT_PARAM_ARRAY , qv_uint32_t* shim_count
#define SHIM_COUNT_PARAM_ONE
#define SHIM_COUNT_ARG_ARRAY , shim_count
#define SHIM_COUNT_ARG_ONE

// Makes the four wrappers of one command: bp and bc take a session, ap and ac a group; the p forms
// store through a response pointer, the c forms use a callback. For name X and V 1 the first is
// __wrap_mc_X_bp_1. Local names start with shim_ to keep clear of those in PARAMS. ESET comes
// before the lambda because the lambda may use variables it declares.
#define SHIM_VARIANTS(name, V, rsp_t, cb_t, KIND, PARAMS, ARGS, EP, EA, ESET)                      \
    extern "C" int __real_mc_##name##_bp_##V(mc_sess_hndl_t, rsp_t** SHIM_COUNT_PARAM_##KIND,      \
                                             RMAC_UNPAREN PARAMS EP);                              \
    extern "C" int __real_mc_##name##_ap_##V(mc_cmdgrp_hndl_t, rsp_t** SHIM_COUNT_PARAM_##KIND,    \
                                             RMAC_UNPAREN PARAMS EP);                              \
    extern "C" int __real_mc_##name##_bc_##V(mc_sess_hndl_t, cb_t*, void*,                         \
                                             RMAC_UNPAREN PARAMS EP);                              \
    extern "C" int __real_mc_##name##_ac_##V(mc_cmdgrp_hndl_t, cb_t*, void*,                       \
                                             RMAC_UNPAREN PARAMS EP);                              \
    extern "C" int __wrap_mc_##name##_bp_##V(                                                      \
        mc_sess_hndl_t shim_h, rsp_t** shim_rsp SHIM_COUNT_PARAM_##KIND, RMAC_UNPAREN PARAMS EP) { \
        rmacshim::Call shim_call = named("mc_" #name "_bp_" #V, shim_h);                           \
        ESET;                                                                                      \
        return pointerCall(shim_call, shim_rsp, [&] {                                              \
            return __real_mc_##name##_bp_##V(shim_h, shim_rsp SHIM_COUNT_ARG_##KIND,               \
                                             RMAC_UNPAREN ARGS EA);                                \
        });                                                                                        \
    }                                                                                              \
    extern "C" int __wrap_mc_##name##_ap_##V(mc_cmdgrp_hndl_t shim_h,                              \
                                             rsp_t** shim_rsp SHIM_COUNT_PARAM_##KIND,             \
                                             RMAC_UNPAREN PARAMS EP) {                             \
        rmacshim::Call shim_call = named("mc_" #name "_ap_" #V, shim_h);                           \
        ESET;                                                                                      \
        return groupPointerCall(shim_call, shim_rsp, [&] {                                         \
            return __real_mc_##name##_ap_##V(shim_h, shim_rsp SHIM_COUNT_ARG_##KIND,               \
                                             RMAC_UNPAREN ARGS EA);                                \
        });                                                                                        \
    }                                                                                              \
    extern "C" int __wrap_mc_##name##_bc_##V(mc_sess_hndl_t shim_h, cb_t* shim_cb, void* shim_arg, \
                                             RMAC_UNPAREN PARAMS EP) {                             \
        rmacshim::Call shim_call = named("mc_" #name "_bc_" #V, shim_h);                           \
        ESET;                                                                                      \
        return callbackCall<rsp_t>(shim_call, shim_cb, shim_arg, [&](cb_t* shim_t, void* shim_r) { \
            return __real_mc_##name##_bc_##V(shim_h, shim_t, shim_r, RMAC_UNPAREN ARGS EA);        \
        });                                                                                        \
    }                                                                                              \
    extern "C" int __wrap_mc_##name##_ac_##V(mc_cmdgrp_hndl_t shim_h, cb_t* shim_cb,               \
                                             void* shim_arg, RMAC_UNPAREN PARAMS EP) {             \
        rmacshim::Call shim_call = named("mc_" #name "_ac_" #V, shim_h);                           \
        ESET;                                                                                      \
        return callbackCall<rsp_t>(shim_call, shim_cb, shim_arg, [&](cb_t* shim_t, void* shim_r) { \
            return __real_mc_##name##_ac_##V(shim_h, shim_t, shim_r, RMAC_UNPAREN ARGS EA);        \
        });                                                                                        \
    }

// Plain table entries produce no wrapper from this expansion.
#define RMAC_SHIM_PLAIN(fn)
// Ordinary commands have no event routine: EP and EA are empty, and (void)0 keeps the ESET
// statement valid.
#define RMAC_SHIM_CMD(name, V, rsp_t, cb_t, KIND, PARAMS, ARGS) \
    SHIM_VARIANTS(name, V, rsp_t, cb_t, KIND, PARAMS, ARGS, , , (void)0)
// The event routine is counted like the others, and recorded.
#define RMAC_SHIM_REG(name, V, ev_cb_t, ev_rsp_t, PARAMS, ARGS)          \
    SHIM_VARIANTS(name, V, mc_reg_rsp_t, mc_reg_cb_t, ONE, PARAMS, ARGS, \
                  RMAC_SHIM_EVENT_PARAMS(ev_cb_t), RMAC_SHIM_EVENT_ARGS, \
                  RMAC_SHIM_EVENT_SET(ev_rsp_t))
// Starts with a comma because it is appended to the command's own parameters; the argument macro
// below does likewise.
#define RMAC_SHIM_EVENT_PARAMS(ev_cb_t) , ev_cb_t *shim_ecb, void *shim_earg
#define RMAC_SHIM_EVENT_ARGS , shim_eroute, shim_erouted
// Records the event routine as the program gave it, then routes it. shim_erouted has to be
// declared first, because counted fills it in. No group is passed, since events are not tied to a
// group's completion. The last line has no semicolon; the one after ESET ends it.
#define RMAC_SHIM_EVENT_SET(ev_rsp_t)                                 \
    shim_call.eventRoutine = reinterpret_cast<const void*>(shim_ecb); \
    shim_call.eventArgument = shim_earg;                              \
    void* shim_erouted = nullptr;                                     \
    auto* shim_eroute = counted<ev_rsp_t>(shim_ecb, shim_earg, &shim_erouted)

#include "rmac_shim_table.inc"
