// The hub's class database of the configuration manager's classes, for
// sandbox tests that run the hub or the resource manager API without the
// lab: "/var/qv/IW/cfg/mc.cdb" built from the class files of the tree.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace rvotest
