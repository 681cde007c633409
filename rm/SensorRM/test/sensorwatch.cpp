// sensorwatch: a monitoring client of sensors through the hub, for the
// tests and the benchmark.
//
//   sensorwatch [-c CLASS -k ATTRIBUTE] NAME EXPRESSION [NAME EXPRESSION ...]
//
// Each pair registers EXPRESSION on the Zyb.Sensor resource named NAME (as
// a client program does, by its handle); with -c and -k, on the resource of
// CLASS whose ATTRIBUTE is NAME (the file-system manager's tests watch
// Zyb.FileSystem by Dev).  Output, one line each, flushed:
// "registered::NAME::0xERROR" per registration, then "event::NAME::ATTR::
// VALUE" per event (ATTR the watched attribute), until the program is ended
// (SIGTERM) or ten minutes have passed.  Exit 1 when a registration fails,
// 2 for bad arguments.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "resclient/mc_api.h"

namespace {

volatile sig_atomic_t g_end = 0;

std::string ValueText(const mc_attribute_t& a) {
    const qv_value_t& v = a.mc_at_value;
    if (a.mc_at_dtype == QV_CHAR_PTR) return v.ptr_char != nullptr ? v.ptr_char : "";
    char text[40] = "";
    if (a.mc_at_dtype == QV_INT32 || a.mc_at_dtype == QV_INT64)
        std::snprintf(text, sizeof text, "%lld",
                      a.mc_at_dtype == QV_INT32 ? (long long)v.val_int32 : (long long)v.val_int64);
    else if (a.mc_at_dtype == QV_UINT32 || a.mc_at_dtype == QV_UINT64)
        std::snprintf(text, sizeof text, "%llu",
                      a.mc_at_dtype == QV_UINT32 ? (unsigned long long)v.val_uint32
                                                 : (unsigned long long)v.val_uint64);
    else if (a.mc_at_dtype == QV_FLOAT32 || a.mc_at_dtype == QV_FLOAT64)
        std::snprintf(text, sizeof text, "%g",
                      a.mc_at_dtype == QV_FLOAT32 ? double(v.val_float32) : v.val_float64);
    return text;
}

void OnEvent(mc_sess_hndl_t, mc_event_2_t* e, void* name) {
    std::string line = "event::" + std::string(static_cast<const char*>(name));
    if (e->mc_error.mc_errnum != 0) {
        char code[32];
        std::snprintf(code, sizeof code, "::ERROR::0x%x", unsigned(e->mc_error.mc_errnum));
        line += code;
    } else if (e->mc_attr_count > 0) {
        line +=
            "::" +
            std::string(e->mc_attrs[0].mc_at_name != nullptr ? e->mc_attrs[0].mc_at_name : "?") +
            "::" + ValueText(e->mc_attrs[0]);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    mc_free_response_1(e);
}

const char* g_class = "Zyb.Sensor";
const char* g_key = "Name";

// The handle of the resource of that name; false when there is none.
bool Find(mc_sess_hndl_t h, const std::string& name, qv_resource_handle_t* out) {
    const std::string selection = std::string(g_key) + "=='" + name + "'";
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(h, &e, &n, g_class, selection.c_str()) != 0) return false;
    bool found = false;
    for (qv_uint32_t i = 0; i < n && !found; ++i)
        if (e[i].mc_error.mc_errnum == 0 && e[i].mc_rsrc_handle_count > 0) {
            *out = e[i].mc_rsrc_handles[0];
            found = true;
        }
    mc_free_response_1(e);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "-c") == 0 && std::strcmp(argv[3], "-k") == 0) {
        g_class = argv[2];
        g_key = argv[4];
        argv += 4;
        argc -= 4;
    }
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr,
                     "usage: sensorwatch [-c CLASS -k ATTRIBUTE] NAME EXPRESSION [NAME "
                     "EXPRESSION ...]\n");
        return 2;
    }
    signal(SIGTERM, [](int) { g_end = 1; });
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_NONE, &h) != 0) {
        std::fprintf(stderr, "sensorwatch: no session with the hub\n");
        return 1;
    }
    int fd = -1;
    if (mc_get_descriptor_1(h, &fd) != 0) return 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        qv_resource_handle_t handle{};
        if (!Find(h, argv[i], &handle)) {
            std::printf("registered::%s::no such sensor\n", argv[i]);
            std::fflush(stdout);
            return 1;
        }
        mc_reg_rsp_t* r = nullptr;
        if (mc_reg_event_handle_bp_2(h, &r, MC_REG_OPTS_NONE, handle, nullptr, 0, argv[i + 1],
                                     nullptr, OnEvent, argv[i]) != 0 ||
            r == nullptr) {
            std::printf("registered::%s::failed\n", argv[i]);
            std::fflush(stdout);
            return 1;
        }
        std::printf("registered::%s::0x%x\n", argv[i], unsigned(r->mc_error.mc_errnum));
        std::fflush(stdout);
        const bool failed = r->mc_error.mc_errnum != 0;
        mc_free_response_1(r);
        if (failed) return 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (g_end == 0 && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT) != 0) return 1;
    }
    mc_end_session_1(h);
    return 0;
}
