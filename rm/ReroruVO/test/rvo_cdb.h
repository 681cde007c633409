// The hub's class database of the configuration manager's classes, for
// sandbox tests that run the hub or the resource manager API without the
// lab: "/var/qv/IW/cfg/mc.cdb" built from the class files of the tree.
#pragma once

#include <sys/stat.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"

namespace rvotest {

// "" on success, else what failed.
inline std::string buildClassDb() {
    const std::string defs = "/var/qv/rvo-classdefs";
    std::filesystem::create_directories(defs);
    std::filesystem::create_directories("/var/qv/IW/cfg");
    const std::string source = QV_SOURCE_DIR;
    auto r = qvtest::run({qvtest::bin("cdbfixture"), "--cdef",
                          source + "/viz/mcconfig/classdefs/Zyb.ReroruVO.desc", defs});
    if (r.status != 0) return "cdbfixture: " + r.err;
    r = qvtest::run(
        {qvtest::bin("classdbgen"), source + "/viz/mcconfig/qv_class_ids"},
        {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=" + defs, "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg",
         "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
    if (r.status != 0) return "classdbgen: " + r.err;
    return "";
}

// A fresh no-domain tree (its lock and registry directories) with the class
// database, and the process set up as the daemon shell sets up the resource
// manager API, in UTF-8: what a control point made over the API with no
// hub needs.  "" on success, else what failed.
inline std::string prepareNoDomainApi() {
    std::filesystem::remove_all("/var/qv/IW");
    if (std::string why = buildClassDb(); !why.empty()) return why;
    std::filesystem::create_directories("/var/qv/IW/lck/mc");
    chmod("/var/qv/IW/lck/mc", 0755);
    std::filesystem::create_directories("/var/qv/IW/registry/local_tree");
    cu_prepare_locale_1();
    std::setlocale(LC_ALL, "C.UTF-8");
    cu_assume_utf8_1();
    cu_do_not_modify_utf8_1();
    return "";
}

}  // namespace rvotest
