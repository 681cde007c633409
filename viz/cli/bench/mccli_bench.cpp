// Wall time of one run of a command-line program against the real monitord
// (under the subsystem controller), next to the floor: the same session,
// definition query and end made directly through resclient by this program
// against the same hub in the same run.  A program's run is dominated by
// its session set-up; the ratio of the two medians is printed last.
//
// Today the hub answers definition queries only, so the program measured is
// `deflister -c Test.A`; `reslister -r HANDLE` and `reslister -s Zyb.Sample::`
// over 1k and 10k resources need the hub's resource-manager parts and are
// reported as waiting for them.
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
    setenv("QV_SEC_CONFIG", kSecCfg, 1);
    setenv("QV_TESTMECH_SCRIPT", kScript, 1);
    if (!sh(kBin + "/subsysadd -s qvrmc -u 0 -o /var/qv/qvrmc.out -e /var/qv/qvrmc.out -i " +
            "/dev/null -p " + kBin + "/monitord -K"))
        return false;
    if (!sh(kBin + "/subsysstart -s qvrmc -e 'QV_SEC_CONFIG=" + kSecCfg +
            " QV_TESTMECH_SCRIPT=" + kScript + "'"))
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
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv((kBin + "/" + argv[0]).c_str(), a.data());
        _exit(127);
    }
    int st = 0;
    waitpid(child, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "%s failed (%d)\n", argv[0].c_str(), st);
        std::exit(1);
    }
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
    std::vector<double> prog, direct;
    // Interleaved, so that both see the same load.
    for (int i = 0; i < runs; ++i) {
        prog.push_back(program_run({"deflister", "-c", "Test.A"}));
        direct.push_back(direct_run());
    }
    const Figures p = figures(prog), d = figures(direct);
    std::printf("runs: %d\n", runs);
    std::printf("deflister -c Test.A:         p50 %.2f ms  p99 %.2f ms\n", p.p50 * 1e3,
                p.p99 * 1e3);
    std::printf("resclient session+query+end: p50 %.2f ms  p99 %.2f ms\n", d.p50 * 1e3,
                d.p99 * 1e3);
    std::printf(
        "reslister -r HANDLE, reslister -s Zyb.Sample:: (1k, 10k): wait for the hub's "
        "resource-manager parts\n");
    sh(kBin + "/subsyshalt -s qvrmc");
    qvtest::stop_controller(master);
    std::printf("ratio (program p50 / floor p50): %.2f\n", p.p50 / d.p50);
    return 0;
}
