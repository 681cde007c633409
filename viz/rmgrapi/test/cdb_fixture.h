// Writing configuration databases for the tests with the fixture writer, and
// what the tests and the benchmark that run rmstub share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qvtest/testsupport.h"

namespace mgrlink_test {

// A description with TestRM (id 1) serving classes 2 and 5 for versions
// 1..3, another manager, and records of the types every reader skips.
inline const char* kDescription = R"(
rm 0 OtherRM
rm 1 TestRM
dsect 7 12
class 2 IBM.Alpha
  pattr Name 8
  pattr Flags 3
  dattr Load 2 1
  rpattr NodeList 20
  rdattr OpState 2 2
  rdattr Count 4 0
  rdattr Usage 6 1
class 5 IBM.Beta
class 3 IBM.Other
map 2 1 1 3
map 5 1 1 3
map 3 0 1 9
dsect 4 40
dsect 0 8
)";

// Writes `description` with cdbfixture (plus its options) to `out`; true
// when the writer succeeded.
inline bool write_cdb(const std::string& description, const std::string& out,
                      const std::string& options = "") {
    std::string desc = out + ".txt";
    std::ofstream(desc) << description;
    auto r =
        qvtest::shell(std::string(QV_BIN_DIR) + "/cdbfixture " + options + " " + desc + " " + out);
    return r.status == 0;
}

// ---- what the tests with rmstub and fakehubd share ----

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The fixed directories of a resource manager and the database of
// kDescription.
inline bool prepare_manager_dirs() {
    return qvtest::shell(
               "mkdir -p /var/qv/cfg /var/qv/IW/cfg /var/qv/IW/lck/mc "
               "/var/qv/IW/soc/mc && chmod 0755 /var/qv/IW/lck/mc")
                   .status == 0 &&
           write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb");
}

#ifdef QV_LIB_DIR
// The client library's security: the test mechanism alone, with a key of
// its own ("/var/qv/NAME.key").
inline void client_security(const std::string& name) {
    write_file("/var/qv/cfg/qvsec.cfg",
               "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n");
    write_file("/var/qv/" + name + ".key", name + " key", 0600);
    write_file("/var/qv/" + name + ".script", "key /var/qv/" + name + ".key\n");
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", ("/var/qv/" + name + ".script").c_str(), 1);
}
#endif

// rmstub serving TestRM from `table` until the file `until` exists (the
// files of "--calls" and "--ready" are PREFIX.calls and PREFIX.ready).
inline pid_t start_rmstub(const std::string& table, const std::string& prefix,
                          std::vector<std::string> extra = {}) {
    for (const char* f : {".calls", ".ready", ".until"}) unlink((prefix + f).c_str());
    std::vector<std::string> argv = {std::string(QV_BIN_DIR) + "/rmstub",
                                     "TestRM",
                                     "1",
                                     "--table",
                                     table,
                                     "--calls",
                                     prefix + ".calls",
                                     "--ready",
                                     prefix + ".ready",
                                     "--until",
                                     prefix + ".until"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return qvtest::start_orphan(argv);
}

// The method calls of an rmstub of start_rmstub so far, without time and
// thread.
inline std::vector<std::string> rmstub_calls(const std::string& prefix) {
    std::vector<std::string> v;
    for (auto& l : qvtest::read_lines(prefix + ".calls"))
        v.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
    return v;
}

// Ends an rmstub of start_rmstub; whether it ended within a minute.  It is
// not our child (process 1 is its parent): it has ended when its process is
// gone or a zombie.
inline bool stop_rmstub(pid_t pid, const std::string& prefix) {
    std::ofstream(prefix + ".until") << "";
    for (int i = 0; i < 6000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string p, comm, state;
        if (!(stat >> p >> comm >> state) || state == "Z") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace mgrlink_test
