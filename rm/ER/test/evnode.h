/*
 * The node of the event-response sandbox suites and benchmark: the
 * product's class database and fresh directories as an install makes them.
 */
#ifndef EVRESPD_TEST_EVNODE_H
#define EVRESPD_TEST_EVNODE_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"

namespace evtest {

/* The product's class database of the manager's description, assembled as
 * an install assembles it into /var/qv/product/mc.cdb; "" or the failure. */
inline std::string AssembleProductCdb(const std::string& sourceDir) {
    namespace fs = std::filesystem;
    const std::string defs = "/var/qv/product/cdefs";
    fs::remove_all("/var/qv/product");
    fs::create_directories(defs);
    auto r = qvtest::run({qvtest::bin("cdbfixture"), "--cdef",
                          sourceDir + "/viz/mcconfig/classdefs/Zyb.ZAZI.desc", defs});
    if (r.status != 0) return "cdbfixture: " + r.err;
    r = qvtest::run({qvtest::bin("classdbgen"), sourceDir + "/viz/mcconfig/qv_class_ids"},
                    {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs,
                     "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/product",
                     "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
    return r.status == 0 ? "" : "classdbgen: " + r.err;
}

/* Fresh node directories as an install makes them, with the product's
 * database and `extra` directories. */
inline void FreshNode(const std::vector<std::string>& extra = {}) {
    namespace fs = std::filesystem;
    fs::remove_all("/var/qv/IW");
    for (const char* d : {"/var/qv/IW/cfg", "/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc",
                          "/var/qv/IW/registry/local_tree"})
        fs::create_directories(d);
    for (const std::string& d : extra) fs::create_directories(d);
    fs::permissions("/var/qv/IW/lck/mc", fs::perms(0755));
    fs::copy_file("/var/qv/product/mc.cdb", "/var/qv/IW/cfg/mc.cdb");
}

/* The sessions of the fake hub's suites: the test mechanism of `libDir`
 * at both ends, with the key text `key`. */
inline void UseTestMechanism(const std::string& libDir, const std::string& key) {
    namespace fs = std::filesystem;
    fs::create_directories("/var/qv/cfg");
    std::ofstream("/var/qv/cfg/qvsec.cfg") << "10 test 99 " << libDir << "/testmech.so I\n";
    std::ofstream("/var/qv/testmech.key") << key;
    fs::permissions("/var/qv/testmech.key", fs::perms(0600));
    std::ofstream("/var/qv/testmech.script") << "key /var/qv/testmech.key\n";
    setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
    setenv("QV_TESTMECH_SCRIPT", "/var/qv/testmech.script", 1);
}

}  // namespace evtest

#endif
