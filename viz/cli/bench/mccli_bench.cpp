// Wall time of one run of a command-line program against the real monitord
// (under the subsystem controller), next to the floor: the same session,
// definition query and end made directly through resclient by this program
// against the same hub in the same run.  A program's run is dominated by
// its session set-up; the ratios of the medians are printed last.
//
// Measured: `deflister -c Test.A` against a definition query, and
// `reslister -r HANDLE` (its Name) against a query of Name by handle, both
// through the hub, against Test.B, which rmstub serves as FakeRM; and
// `reslister -s` over 1k and 10k resources of Zyb.Sample, which samplerm
// (on the resource manager framework) serves and this program defines
// through the hub first.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/mccli_bench [runs]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSource = QV_SOURCE_DIR;
const std::string kBin = QV_BIN_DIR;
const std::string kClasses = kSource + "/viz/mcdaemon/test/classes/";
const char kSecCfg[] = "/var/qv/cfg/qvsec.cfg";
const char kScript[] = "/var/qv/bench.script";

void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

bool sh(const std::string& cmd) { return qvtest::shell(cmd).status == 0; }

// The controller, the test classes' database and the hub serving.
bool start_hub(pid_t* master) {
    setenv("QV_TIME_SCALE", "0.25", 1);
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) return false;
    *master = qvtest::start_controller();
    if (*master <= 0) return false;
    fs::create_directories("/var/qv/bench.cdefs");
    for (const char* d : {"FakeRM.desc", "samplerm.desc"})
        if (!sh(kBin + "/cdbfixture --cdef " + kClasses + d + " /var/qv/bench.cdefs")) return false;
    fs::create_directories("/var/qv/IW/cfg");
    if (!sh("VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/bench.cdefs "
            "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg "
            "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb " +
            kBin + "/classdbgen " + kClasses + "class_ids"))
        return false;
    fs::create_directories("/var/qv/lib");
    fs::copy_file(std::string(QV_LIB_DIR) + "/testmech.so", "/var/qv/lib/testmech.so",
                  fs::copy_options::overwrite_existing);
    write_file(kSecCfg, "10 test 99 /var/qv/lib/testmech.so I\n");
    write_file("/var/qv/bench.key", "bench key");
    chmod("/var/qv/bench.key", 0600);
    write_file(kScript, "key /var/qv/bench.key\n");
    // FakeRM as rmstub, 10k resources of Test.B (named by their index), started
    // by the hub on the first command; root may query them.
    std::string table = "class 13\nname 13 0 Name\nname 13 1 Limit\nunlogged GetAttributeValues\n";
    for (int i = 0; i < 10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "r%05d", i);
        table += "resource 13 " + std::to_string(i + 1) + " 0=string:" + name +
                 " 1=int32:" + std::to_string(i) + "\n";
    }
    write_file("/var/qv/bench.rmstub/table", table);
    write_file("/usr/sbin/telk/cfg/rmdefs/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
               "\tStartCommand=\"" +
                   kBin +
                   "/rmstub FakeRM 1 --table /var/qv/bench.rmstub/table --calls "
                   "/var/qv/bench.rmstub/calls --ready /var/qv/bench.rmstub/ready --until "
                   "/var/qv/bench.rmstub/until\"\n");
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    write_file("/var/qv/cfg/qvrmc.acls", std::string("DEFAULT\n root@") + host + " * rw\n");
    // samplerm, started with the hub through the controller.
    fs::copy_file(kSource + "/viz/mcdaemon/test/rmdefs/samplerm.mdef",
                  "/usr/sbin/telk/cfg/rmdefs/samplerm.mdef", fs::copy_options::overwrite_existing);
    for (const char* dir : {"/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/samplerm",
                            "/var/qv/IW/log/mc/samplerm"})
        fs::create_directories(dir);
    if (!sh(kBin + "/subsysadd -s samplerm -u 0 -o /var/qv/samplerm.out -e /var/qv/samplerm.out " +
            "-i /dev/null -p " + kBin + "/samplerm -O -K"))
        return false;
    setenv("QV_SEC_CONFIG", kSecCfg, 1);
    setenv("QV_TESTMECH_SCRIPT", kScript, 1);
    if (!sh(kBin + "/subsysadd -s qvrmc -u 0 -o /var/qv/qvrmc.out -e /var/qv/qvrmc.out -i " +
            "/dev/null -p " + kBin + "/monitord -K"))
        return false;
    if (!sh(kBin + "/subsysstart -s qvrmc -e 'QV_SEC_CONFIG=" + kSecCfg +
            " QV_TESTMECH_SCRIPT=" + kScript + " PATH=" + kBin + ":/usr/bin:/bin'"))
        return false;
    return qvtest::eventually([] { return sh(kBin + "/deflister -c Test.B >/dev/null 2>&1"); },
                              std::chrono::seconds(60));
}

// One run of the program, to its end; its wall time.
double program_run(const std::vector<std::string>& argv) {
    auto begun = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);  // its errors stay on standard error
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv((kBin + "/" + argv[0]).c_str(), a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(child, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "%s %s failed (%d)\n", argv[0].c_str(), argv.back().c_str(), st);
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - begun).count();
}

const char kHandle[] = "0x000d 0x0000 0x00000001 0x00000000 0x00000000 0x00000000";

// The same session, a query of Name by handle and the end, directly.
double direct_query_run() {
    auto begun = Clock::now();
    qv_contact_t c{};
    c.type = QV_CONTACT_ENV_VAR;
    mc_sess_hndl_t s{};
    qv_resource_handle_t h{};
    h.header_halves[0] = 13;
    h.id.id1 = 1;
    char name[] = "Name";
    qv_char_t* names[] = {name};
    mc_query_rsp_t* r = nullptr;
    if (mc_start_session_2(&c, 1, MC_SESSION_OPTS_NONE, &s) != 0 ||
        mc_query_p_handle_bp_1(s, &r, h, names, 1) != 0 || r == nullptr ||
        r->mc_error.mc_errnum != 0) {
        std::fprintf(stderr, "direct query failed\n");
        std::exit(1);
    }
    mc_free_response_1(r);
    mc_end_session_1(s);
    return std::chrono::duration<double>(Clock::now() - begun).count();
}

// The same session, query and end through the client library.
double direct_run() {
    auto begun = Clock::now();
    qv_contact_t c{};
    c.type = QV_CONTACT_ENV_VAR;
    mc_sess_hndl_t s{};
    mc_qdef_rsrc_class_rsp_t* r = nullptr;
    unsigned n = 0;
    if (mc_start_session_2(&c, 1, MC_SESSION_OPTS_NONE, &s) != 0 ||
        mc_qdef_resource_class_bp_1(s, &r, &n, MC_QDEF_OPTS_NONE, "Test.A") != 0 || n != 1) {
        std::fprintf(stderr, "direct session failed\n");
        std::exit(1);
    }
    mc_free_response_1(r);
    mc_end_session_1(s);
    return std::chrono::duration<double>(Clock::now() - begun).count();
}

// 10k resources of Zyb.Sample defined through the hub (named by their
// index), in groups of 500 defines; once samplerm serves.
bool define_samples() {
    qv_contact_t c{};
    c.type = QV_CONTACT_ENV_VAR;
    mc_sess_hndl_t s{};
    if (mc_start_session_2(&c, 1, MC_SESSION_OPTS_NONE, &s) != 0) return false;
    char name_text[] = "Name", value_text[] = "Value";
    bool ok = true;
    for (int first = 0; ok && first < 10000; first += 500) {
        std::vector<std::string> names;
        std::vector<mc_attribute_t> attrs(1000);
        for (int i = first; i < first + 500; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "r%05d", i);
            names.push_back(name);
        }
        mc_cmdgrp_hndl_t g{};
        std::vector<mc_define_rsrc_rsp_t*> slots(500, nullptr);
        ok = mc_start_cmd_grp_1(s, MC_CMD_GRP_OPTS_NONE, &g) == 0;
        for (int k = 0; ok && k < 500; ++k) {
            mc_attribute_t* a = &attrs[2 * k];
            a[0].mc_at_name = name_text;
            a[0].mc_at_dtype = QV_CHAR_PTR;
            a[0].mc_at_value.ptr_char = names[k].data();
            a[1].mc_at_name = value_text;
            a[1].mc_at_dtype = QV_INT32;
            a[1].mc_at_value.val_int32 = first + k;
            ok = mc_define_resource_ap_1(g, &slots[k], "Zyb.Sample", a, 2, nullptr) == 0;
        }
        ok = ok && mc_send_cmd_grp_wait_1(g) == 0;
        for (mc_define_rsrc_rsp_t* r : slots) {
            ok = ok && r != nullptr && r->mc_error.mc_errnum == 0;
            if (r != nullptr) mc_free_response_1(r);
        }
    }
    mc_end_session_1(s);
    return ok;
}

struct Figures {
    double p50, p99;
};
Figures figures(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    auto at = [&](double q) { return t[std::min(t.size() - 1, size_t(q * t.size()))]; };
    return {at(0.50), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    pid_t master = -1;
    if (!start_hub(&master)) {
        std::fprintf(stderr, "the hub did not come up\n");
        return 1;
    }
    std::vector<double> prog, direct, lister, query;
    // Interleaved, so that both see the same load.
    for (int i = 0; i < runs; ++i) {
        prog.push_back(program_run({"deflister", "-c", "Test.A"}));
        direct.push_back(direct_run());
    }
    // The manager started on demand, the resource bound.
    if (!qvtest::eventually(
            [] { return sh(kBin + "/reslister -r '" + kHandle + "' >/dev/null 2>&1"); },
            std::chrono::seconds(60))) {
        std::fprintf(stderr, "the manager did not answer\n");
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        lister.push_back(program_run({"reslister", "-r", kHandle}));
        query.push_back(direct_query_run());
    }
    // samplerm's resources: the first define waits for it to serve.
    const auto defining = Clock::now();
    if (!qvtest::eventually(
            [] { return sh(kBin + "/reslister -s Zyb.Sample:: >/dev/null 2>&1; test $? = 6"); },
            std::chrono::seconds(60)) ||
        !define_samples()) {
        std::fprintf(stderr, "samplerm did not define its resources\n");
        return 1;
    }
    const double defined = std::chrono::duration<double>(Clock::now() - defining).count();
    // The lines each listing prints: the figures are for as many resources.
    auto lines = [](const std::string& operand) {
        const std::string out = qvtest::shell(kBin + "/reslister -s \"" + operand + "\"").out;
        return std::count(out.begin(), out.end(), '\n');
    };
    const std::string k1_operand = "Zyb.Sample::Name < 'r01000'";
    const long n1 = lines(k1_operand), n10 = lines("Zyb.Sample::");
    std::vector<double> k1, k10;
    for (int i = 0; i < std::max(3, runs / 20); ++i) {
        k1.push_back(program_run({"reslister", "-s", k1_operand}));
        k10.push_back(program_run({"reslister", "-s", "Zyb.Sample::"}));
    }
    const Figures p = figures(prog), d = figures(direct), l = figures(lister), q = figures(query),
                  a = figures(k1), b = figures(k10);
    std::printf("runs: %d\n", runs);
    std::printf("deflister -c Test.A:              p50 %.2f ms  p99 %.2f ms\n", p.p50 * 1e3,
                p.p99 * 1e3);
    std::printf("resclient session+qdef+end:       p50 %.2f ms  p99 %.2f ms\n", d.p50 * 1e3,
                d.p99 * 1e3);
    std::printf("10k Zyb.Sample defines (groups of 500): %.2f s\n", defined);
    std::printf("reslister -s Zyb.Sample (%ld):   p50 %.2f ms  p99 %.2f ms\n", n1, a.p50 * 1e3,
                a.p99 * 1e3);
    std::printf("reslister -s Zyb.Sample:: (%ld): p50 %.2f ms  p99 %.2f ms\n", n10, b.p50 * 1e3,
                b.p99 * 1e3);
    std::printf("reslister -r HANDLE:              p50 %.2f ms  p99 %.2f ms\n", l.p50 * 1e3,
                l.p99 * 1e3);
    std::printf("resclient session+query+end:      p50 %.2f ms  p99 %.2f ms\n", q.p50 * 1e3,
                q.p99 * 1e3);
    write_file("/var/qv/bench.rmstub/until", "");
    sh(kBin + "/subsyshalt -s samplerm");
    sh(kBin + "/subsyshalt -s qvrmc");
    qvtest::stop_controller(master);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratio (deflister -c p50 / floor p50): %.2f\n", p.p50 / d.p50);
    std::printf("ratio (reslister -r p50 / floor p50): %.2f\n", l.p50 / q.p50);
    return 0;
}
