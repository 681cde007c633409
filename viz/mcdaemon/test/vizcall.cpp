// vizcall: client-library commands that the command-line programs do not
// make, for the demo and for trying hubs by hand:
//
//   vizcall [-s local|peer|management] query CLASS SELECTION ATTR...
//   vizcall [-s local|peer|management] watch CLASS SELECTION EXPRESSION COUNT
//
// query: persistent attributes by selection (the hub finds the resources
// with an enumeration of its own, which follows a globalized class to the
// node that serves it); each answer one line, "ATTR::VALUE" pairs joined by
// "::", or "ERROR::0xNUMBER::MESSAGE".  watch: the first resource the
// selection enumerates, registered for EXPRESSION (evaluated at once);
// "registered::0xERROR", then each event "event::0xERROR::NODE" followed by
// its attributes' "::ATTR::VALUE" (values as reslister prints them), until
// COUNT events have come (at most two minutes).  Exit 0 when every answer
// came without error and every event came, 1 otherwise, 2 for bad arguments.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mccli/mccli.h"
#include "resclient/mc_api.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: vizcall [-s local|peer|management] query CLASS SELECTION ATTR...\n"
                 "       vizcall [-s local|peer|management] watch CLASS SELECTION EXPRESSION "
                 "COUNT\n");
    return 2;
}

// Values as the command-line programs print them (a structured value as
// [a,b,...], an array as {a,b,...}), so that a watch of a structured
// attribute shows its elements.
void print_attrs(const mc_attribute_t* attrs, qv_uint32_t count, bool lead) {
    for (qv_uint32_t k = 0; k < count; ++k) {
        if (lead || k > 0) std::fputs("::", stdout);
        std::fputs(attrs[k].mc_at_name != nullptr ? attrs[k].mc_at_name : "?", stdout);
        std::fputs("::", stdout);
        mccli_format_attr_value(&attrs[k], stdout);
    }
}

void print_error(const mc_errnum_t& e) {
    std::printf("ERROR::0x%x::%s", static_cast<unsigned>(e.mc_errnum),
                e.mc_error_msg != nullptr ? e.mc_error_msg : "\n");
}

int query(mc_sess_hndl_t h, const char* cls, const char* selection,
          std::vector<std::string> names) {
    std::vector<qv_char_t*> attrs;
    for (std::string& n : names) attrs.push_back(n.data());
    mc_query_rsp_t* q = nullptr;
    qv_uint32_t n = 0;
    const int rc = mc_query_p_select_bp_1(h, &q, &n, cls, selection, attrs.data(),
                                          static_cast<qv_uint32_t>(attrs.size()));
    if (rc != 0) {
        std::fprintf(stderr, "vizcall: mc_query_p_select_bp_1: %d\n", rc);
        return 1;
    }
    int status = 0;
    for (qv_uint32_t i = 0; i < n; ++i) {
        if (q[i].mc_error.mc_errnum != 0) {
            print_error(q[i].mc_error);
            status = 1;
        } else {
            print_attrs(q[i].mc_attrs, q[i].mc_attr_count, false);
            std::putchar('\n');
        }
    }
    mc_free_response_1(q);
    return status;
}

unsigned g_events = 0;

void print_event(mc_sess_hndl_t, mc_event_2_t* e, void*) {
    std::printf("event::0x%x::%s", static_cast<unsigned>(e->mc_error.mc_errnum),
                e->mc_node_name != nullptr ? e->mc_node_name : "");
    print_attrs(e->mc_attrs, e->mc_attr_count, true);
    std::putchar('\n');
    std::fflush(stdout);
    ++g_events;
    mc_free_response_1(e);
}

int watch(mc_sess_hndl_t h, const char* cls, const char* selection, const char* expression,
          unsigned count) {
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(h, &e, &n, cls, selection) != 0) {
        std::fprintf(stderr, "vizcall: mc_enumerate_resources_bp_1 failed\n");
        return 1;
    }
    qv_resource_handle_t handle{};
    bool found = false;
    for (qv_uint32_t i = 0; i < n && !found; ++i) {
        if (e[i].mc_error.mc_errnum != 0) print_error(e[i].mc_error);
        if (e[i].mc_rsrc_handle_count > 0) {
            handle = e[i].mc_rsrc_handles[0];
            found = true;
        }
    }
    mc_free_response_1(e);
    if (!found) {
        std::fprintf(stderr, "vizcall: no resource of %s matches\n", cls);
        return 1;
    }
    int fd = -1;
    if (mc_get_descriptor_1(h, &fd) != 0) return 1;
    mc_reg_rsp_t* r = nullptr;
    if (mc_reg_event_handle_bp_2(h, &r, MC_REG_OPTS_IMMED_EVAL, handle, nullptr, 0, expression,
                                 nullptr, print_event, nullptr) != 0 ||
        r == nullptr) {
        std::fprintf(stderr, "vizcall: mc_reg_event_handle_bp_2 failed\n");
        return 1;
    }
    const unsigned error = r->mc_error.mc_errnum;
    std::printf("registered::0x%x\n", error);
    std::fflush(stdout);
    mc_free_response_1(r);
    if (error != 0) return 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (g_events < count && std::chrono::steady_clock::now() < until) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT) != 0) return 1;
    }
    return g_events >= count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    mc_session_opts_t scope = MC_SESSION_OPTS_NONE;
    int opt;
    while ((opt = getopt(argc, argv, "s:")) != -1) {
        if (opt != 's') return usage();
        if (std::strcmp(optarg, "local") == 0) {
            scope = MC_SESSION_OPTS_LOCAL_SCOPE;
        } else if (std::strcmp(optarg, "peer") == 0) {
            scope = MC_SESSION_OPTS_SR_SCOPE;
        } else if (std::strcmp(optarg, "management") == 0) {
            scope = MC_SESSION_OPTS_DM_SCOPE;
        } else {
            return usage();
        }
    }
    const int left = argc - optind;
    if (left < 1) return usage();
    const std::string what = argv[optind];
    char** a = argv + optind + 1;
    unsigned count = 0;
    if (what == "query" ? left < 4 : what == "watch" ? left != 5 : true) return usage();
    if (what == "watch") {
        char* end = nullptr;
        count = static_cast<unsigned>(std::strtoul(a[3], &end, 10));
        if (*end != '\0' || count == 0) return usage();
    }
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    if (mc_start_session_2(&local, 1, scope, &h) != 0) {
        std::fprintf(stderr, "vizcall: no session with the hub\n");
        return 1;
    }
    const int status = what == "query"
                           ? query(h, a[0], a[1], std::vector<std::string>(a + 2, argv + argc))
                           : watch(h, a[0], a[1], a[2], count);
    mc_end_session_1(h);
    return status;
}
