// sensorwatch: a monitoring client of sensors through the hub, for the
// tests and the benchmark.
//
//   sensorwatch [-c CLASS -k ATTRIBUTE] [-a PATTR,...] NAME EXPRESSION [NAME EXPRESSION ...]
//   sensorwatch -e CLASS EXPRESSION
//
// Each pair registers EXPRESSION on the Zyb.Sensor resource named NAME (as
// a client program does, by its handle); with -c and -k, on the resource of
// CLASS whose ATTRIBUTE is NAME (the file-system manager's tests watch
// Zyb.FileSystem by Dev).  -a names persistent attributes each event
// returns (the hub has the manager notify their changes).  -e registers a
// class event of CLASS instead (ResourceDefined, ResourceUndefined).
// Output, one line each, flushed: "registered::NAME::0xERROR" per
// registration, then "event::NAME::ATTR::VALUE" per event (ATTR the watched
// attribute, then "::PATTR::VALUE" for each returned one), until the
// program is ended (SIGTERM) or ten minutes have passed.  Exit 1 when a
// registration fails, 2 for bad arguments.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "first_handle.h"
#include "resclient/mc_api.h"

namespace {

volatile sig_atomic_t g_end = 0;

std::string ScalarText(qv_data_type_t type, const qv_value_t& v) {
    if (type == QV_CHAR_PTR) return v.ptr_char != nullptr ? v.ptr_char : "";
    char text[40] = "";
    if (type == QV_INT32 || type == QV_INT64)
        std::snprintf(text, sizeof text, "%lld",
                      type == QV_INT32 ? (long long)v.val_int32 : (long long)v.val_int64);
    else if (type == QV_UINT32 || type == QV_UINT64)
        std::snprintf(text, sizeof text, "%llu",
                      type == QV_UINT32 ? (unsigned long long)v.val_uint32
                                        : (unsigned long long)v.val_uint64);
    else if (type == QV_FLOAT32 || type == QV_FLOAT64)
        std::snprintf(text, sizeof text, "%g",
                      type == QV_FLOAT32 ? double(v.val_float32) : v.val_float64);
    return text;
}

// A scalar as its text; an array of numbers or texts as "[A,B,...]".
std::string ValueText(const mc_attribute_t& a) {
    const qv_value_t& v = a.mc_at_value;
    if (a.mc_at_dtype < QV_INT32_ARRAY || a.mc_at_dtype > QV_CHAR_PTR_ARRAY)
        return ScalarText(a.mc_at_dtype, v);
    // The array's elements are of its base type (the code minus 11).
    const auto base = static_cast<qv_data_type_t>(a.mc_at_dtype - 11);
    std::string text = "[";
    for (qv_uint32_t i = 0; v.ptr_array != nullptr && i < v.ptr_array->element_count; ++i)
        text += (i != 0 ? "," : "") + ScalarText(base, v.ptr_array->elements[i]);
    return text + "]";
}

// One line per event of a resource or of a class.
template <typename Event>
void Print(Event* e, const char* name) {
    std::string line = "event::" + std::string(name);
    if (e->mc_error.mc_errnum != 0) {
        char code[32];
        std::snprintf(code, sizeof code, "::ERROR::0x%x", unsigned(e->mc_error.mc_errnum));
        line += code;
    } else {
        for (qv_uint32_t i = 0; i < e->mc_attr_count; ++i)
            line += "::" +
                    std::string(e->mc_attrs[i].mc_at_name != nullptr ? e->mc_attrs[i].mc_at_name
                                                                     : "?") +
                    "::" + ValueText(e->mc_attrs[i]);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    mc_free_response_1(e);
}

void OnEvent(mc_sess_hndl_t, mc_event_2_t* e, void* name) {
    Print(e, static_cast<const char*>(name));
}
void OnClassEvent(mc_sess_hndl_t, mc_class_event_t* e, void* name) {
    Print(e, static_cast<const char*>(name));
}

// The registration's answer as a line; false when it failed.
bool Registered(int rc, mc_reg_rsp_t* r, const char* name) {
    if (rc != 0 || r == nullptr) {
        std::printf("registered::%s::failed\n", name);
        std::fflush(stdout);
        if (r != nullptr) mc_free_response_1(r);
        return false;
    }
    std::printf("registered::%s::0x%x\n", name, unsigned(r->mc_error.mc_errnum));
    std::fflush(stdout);
    const bool ok = r->mc_error.mc_errnum == 0;
    mc_free_response_1(r);
    return ok;
}

// The comma-separated names, kept in `texts`, as the array the library takes.
std::vector<qv_char_t*> Names(const char* list, std::vector<std::string>& texts) {
    std::string s(list);
    for (size_t at = 0; at <= s.size();) {
        size_t end = s.find(',', at);
        if (end == std::string::npos) end = s.size();
        if (end > at) texts.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    std::vector<qv_char_t*> out;
    for (std::string& t : texts) out.push_back(t.data());
    return out;
}

const char* g_class = "Zyb.Sensor";
const char* g_key = "Name";

// The handle of the resource of that name; false when there is none.
bool Find(mc_sess_hndl_t h, const std::string& name, qv_resource_handle_t* out) {
    const std::string selection = std::string(g_key) + "=='" + name + "'";
    return vizclient::FirstHandle(h, g_class, selection.c_str(), out);
}

// The session with the hub, ended on every way out of main (an error path
// that left it open leaked the library's session data).
struct Session {
    mc_sess_hndl_t h{};
    bool open = false;
    ~Session() {
        if (open) mc_end_session_1(h);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* event_class = nullptr;
    std::vector<std::string> pattr_texts;
    std::vector<qv_char_t*> pattrs;
    if (argc == 4 && std::strcmp(argv[1], "-e") == 0) {
        event_class = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc >= 5 && std::strcmp(argv[1], "-c") == 0 && std::strcmp(argv[3], "-k") == 0) {
        g_class = argv[2];
        g_key = argv[4];
        argv += 4;
        argc -= 4;
    }
    if (argc >= 3 && std::strcmp(argv[1], "-a") == 0) {
        pattrs = Names(argv[2], pattr_texts);
        argv += 2;
        argc -= 2;
    }
    if (event_class == nullptr && (argc < 3 || argc % 2 != 1)) {
        std::fprintf(stderr,
                     "usage: sensorwatch [-c CLASS -k ATTRIBUTE] [-a PATTR,...] NAME EXPRESSION "
                     "[NAME EXPRESSION ...]\n       sensorwatch -e CLASS EXPRESSION\n");
        return 2;
    }
    signal(SIGTERM, [](int) { g_end = 1; });
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    Session session;
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_NONE, &session.h) != 0) {
        std::fprintf(stderr, "sensorwatch: no session with the hub\n");
        return 1;
    }
    session.open = true;
    const mc_sess_hndl_t h = session.h;
    int fd = -1;
    if (mc_get_descriptor_1(h, &fd) != 0) return 1;
    if (event_class != nullptr) {
        mc_reg_rsp_t* r = nullptr;
        const int rc =
            mc_reg_class_event_bp_1(h, &r, MC_REG_OPTS_NONE, event_class, nullptr, 0, argv[1],
                                    nullptr, OnClassEvent, const_cast<char*>(event_class));
        if (!Registered(rc, r, event_class)) return 1;
    }
    for (int i = 1; event_class == nullptr && i + 1 < argc; i += 2) {
        qv_resource_handle_t handle{};
        if (!Find(h, argv[i], &handle)) {
            std::printf("registered::%s::no such sensor\n", argv[i]);
            std::fflush(stdout);
            return 1;
        }
        mc_reg_rsp_t* r = nullptr;
        const int rc = mc_reg_event_handle_bp_2(
            h, &r, MC_REG_OPTS_NONE, handle, pattrs.empty() ? nullptr : pattrs.data(),
            qv_uint32_t(pattrs.size()), argv[i + 1], nullptr, OnEvent, argv[i]);
        if (!Registered(rc, r, argv[i])) return 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (g_end == 0 && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT) != 0) return 1;
    }
    return 0;
}
