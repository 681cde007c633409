// The Java bindings against their floor: blocking enumerate and query round
// trips a second from Java (libjavamon in the real JVM) and from C on
// resclient, in one run on the same hub; the cost of a bare native call in
// that JVM and the callbacks delivered a second; the ratios last.
//
// A program, not a test; it installs the hub at the fixed paths, so run it
// in the sandbox:
//   tools/sandbox build/bin/javamon_bench [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "hub_fixture.h"

using namespace javamon_test;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double rate(double seconds, F op) {
    long n = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        op();
        ++n;
    }
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    pid_t master = -1;
    const std::string why = install_hub(&master);
    if (!why.empty()) {
        std::fprintf(stderr, "no hub: %s\n", why.c_str());
        return 1;
    }
    qv_contact_t c{};
    c.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    mc_start_session_2(&c, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h);
    char name[] = "Name", value[] = "Value", text[] = "bench";
    mc_attribute_t a[2]{};
    a[0].mc_at_name = name;
    a[0].mc_at_dtype = QV_CHAR_PTR;
    a[0].mc_at_value.ptr_char = text;
    a[1].mc_at_name = value;
    a[1].mc_at_dtype = QV_INT32;
    mc_define_rsrc_rsp_t* d = nullptr;
    mc_define_resource_bp_1(h, &d, "Zyb.Sample", a, 2, nullptr);
    const qv_resource_handle_t rh = d->mc_rsrc_hndl;
    mc_free_response_1(d);
    char* names[] = {name};
    std::map<std::string, double> c_side;
    c_side["enumerate"] = rate(seconds, [&] {
        mc_enumerate_rsp_t* r = nullptr;
        qv_uint32_t n = 0;
        mc_enumerate_resources_bp_1(h, &r, &n, "Zyb.Sample", nullptr);
        mc_free_response_1(r);
    });
    c_side["query"] = rate(seconds, [&] {
        mc_query_rsp_t* r = nullptr;
        mc_query_p_handle_bp_1(h, &r, rh, names, 1);
        mc_free_response_1(r);
    });
    const auto run = qvtest::run({QV_JAVA, "-Djava.library.path=" + std::string(QV_LIB_DIR), "-cp",
                                  std::string(QV_JAVAMON_CLASSES) + ":" + QV_BENCH_CLASSES,
                                  "JavamonBench", std::to_string(seconds)},
                                 {}, {.merge_stderr = true, .deadline = std::chrono::minutes(5)});
    std::map<std::string, double> java;
    std::istringstream in(run.out);
    for (std::string key; in >> key;) in >> java[key];
    std::printf("%-22s %12s %12s %8s\n", "round trips a second", "C resclient", "Java", "ratio");
    for (const char* k : {"enumerate", "query"})
        std::printf("%-22s %12.0f %12.0f %8.2f\n", k, c_side[k], java[k],
                    c_side[k] > 0 ? java[k] / c_side[k] : 0.0);
    std::printf("bare native call      %.1f ns\n", java["bare_ns"]);
    std::printf("callbacks a second    %.0f\n", java["callbacks"]);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    for (const char* k : {"enumerate", "query"})
        std::printf("  %s round trips a second, Java / C resclient %.2f\n", k,
                    c_side[k] > 0 ? java[k] / c_side[k] : 0.0);
    if (run.status != 0) std::fprintf(stderr, "%s", run.out.c_str());
    mc_end_session_1(h);
    stop_hub(master);
    return run.status == 0 ? 0 : 1;
}
