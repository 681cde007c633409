// The hub the Java bindings' tests and benchmark talk to, installed in the
// sandbox: monitord under the subsystem controller as "qvrmc", the test
// classes' database, samplerm for Zyb.Sample and rmstub for Test.B, both
// started by the hub from their definition files.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"

namespace javamon_test {

namespace fs = std::filesystem;
using qvtest::bin;

inline const std::string kHubTests = QV_HUB_TEST_DIR;
inline const std::string kStubDir = "/var/qv/rmstub";
inline const std::string kSecConfig = "/var/qv/cfg/qvsec.cfg";
inline const std::string kScript = "/var/qv/javamon.script";

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

inline std::string sh(const std::string& cmd) {
    return qvtest::shell(cmd, {.merge_stderr = true}).out;
}

// samplerm answers through the hub once an enumerate gives no error.
inline bool samplerm_serves() {
    return qvtest::eventually(
        [] {
            qv_contact_t c{};
            c.type = QV_CONTACT_LOCAL;
            mc_sess_hndl_t h{};
            if (mc_start_session_2(&c, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) != 0) return false;
            mc_enumerate_rsp_t* r = nullptr;
            qv_uint32_t n = 0;
            const bool ok = mc_enumerate_resources_bp_1(h, &r, &n, "Zyb.Sample", nullptr) == 0 &&
                            n > 0 && r[0].mc_error.mc_errnum == 0;
            if (r != nullptr) mc_free_response_1(r);
            mc_end_session_1(h);
            return ok;
        },
        std::chrono::seconds(120));
}

// The test mechanism with its key, for both ends of every session.
inline void install_security() {
    write_file(kSecConfig, "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
    write_file("/var/qv/javamon.key", "javamon hub key", 0600);
    write_file(kScript, "key /var/qv/javamon.key\n");
    write_file("/var/qv/cfg/qvrmc.acls", "DEFAULT\n * * rw\n UNAUTHENT * rw\n");
    setenv("QV_SEC_CONFIG", kSecConfig.c_str(), 1);
    setenv("QV_TESTMECH_SCRIPT", kScript.c_str(), 1);
}

// Installs and starts the hub; "" or what failed.
inline std::string install_hub(pid_t* master) {
    setenv("QV_TIME_SCALE", "0.25", 1);
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) return "no syslog or watcher";
    *master = qvtest::start_controller();
    if (*master <= 0) return "no controller";
    fs::create_directories("/var/qv/cdefs");
    for (const char* d : {"samplerm.desc", "FakeRM.desc"}) {
        auto r = qvtest::run(
            {bin("cdbfixture"), "--cdef", kHubTests + "/classes/" + d, "/var/qv/cdefs"});
        if (r.status != 0) return r.err;
    }
    fs::create_directories("/var/qv/IW/cfg");
    auto db = qvtest::run({bin("classdbgen"), kHubTests + "/classes/class_ids"},
                          {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/cdefs",
                           "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg",
                           "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
    if (db.status != 0) return db.err;
    const std::string rmdefs = "/usr/sbin/telk/cfg/rmdefs";
    fs::create_directories(rmdefs);
    fs::copy_file(kHubTests + "/rmdefs/samplerm.mdef", rmdefs + "/samplerm.mdef",
                  fs::copy_options::overwrite_existing);
    // Test.B on rmstub, started by the hub on the first command.
    write_file(kStubDir + "/table",
               "class 13\nname 13 0 Name\nresource 13 7 0=string:a\nresource 13 8 0=string:b\n");
    write_file(rmdefs + "/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
               "\tStartCommand=\"" +
                   bin("rmstub") + " FakeRM 1 --table " + kStubDir + "/table --calls " + kStubDir +
                   "/calls --ready " + kStubDir + "/ready --until " + kStubDir + "/until\"\n");
    for (const char* dir : {"/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/samplerm",
                            "/var/qv/IW/log/mc/samplerm"})
        fs::create_directories(dir);
    install_security();
    sh(bin("subsysadd") +
       " -s qvrmc -u 0 -o /var/qv/qvrmc.out -e /var/qv/qvrmc.out -i /dev/null -p " +
       bin("monitord") + " -K");
    sh(bin("subsysadd") +
       " -s samplerm -u 0 -o /var/qv/samplerm.out -e /var/qv/samplerm.out -i /dev/null -p " +
       bin("samplerm") + " -O -K");
    const std::string out =
        sh(bin("subsysstart") + " -s qvrmc -e 'PATH=" + fs::path(bin("x")).parent_path().string() +
           ":/usr/bin:/bin QV_SEC_CONFIG=" + kSecConfig + " QV_TESTMECH_SCRIPT=" + kScript +
           " ASAN_OPTIONS=detect_leaks=0'");
    if (out.find("has been started") == std::string::npos) return out;
    if (!samplerm_serves())
        return qvtest::slurp("/var/qv/samplerm.out") + qvtest::slurp("/var/qv/qvrmc.out");
    return "";
}

inline void stop_hub(pid_t& master) {
    sh(bin("subsyshalt") + " -s samplerm");
    sh(bin("subsyshalt") + " -s qvrmc");
    qvtest::stop_controller(master);
}

}  // namespace javamon_test
