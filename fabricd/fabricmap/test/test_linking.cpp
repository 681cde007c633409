// How the library links: its undefined dynamic names lie within the C and
// C++ runtimes, the trace client and the names it takes from the program;
// and what it writes through traceit lands in the program's one initLog.
#include <gtest/gtest.h>

#include <regex>

#include "fabricmap/devicedb.h"
#include "fabricmap/initlog.h"
#include "qvtest/testsupport.h"

TEST(Linking, UndefinedNamesAreTheRuntimesTheTraceClientAndTheProgramsList) {
    auto r = qvtest::run(
        {"nm", "-D", "-C", "--undefined-only", std::string(QV_LIB_DIR) + "/libfabricmap.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Versioned names come from the C library, libstdc++ and libgcc.
    const std::regex runtime(R"(.*@(GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+)");
    const std::regex sanitizer(R"(__(a|ub|t)san.*|__sanitizer.*|__lsan.*)");
    const std::regex jotter(R"(Traceit::.*)");
    const std::regex program(
        R"(traceit\(char const\*\)|initLog|pkt|PktLib::ReQueueMsg\(.*\)|)"
        R"(PktLib::EndianConvert\(.*\)|SCOMRegister_MSG::SCOMRegister_MSG\(.*\)|)"
        R"(vtable for SCOMRegister_MSG|MSG::MSG\(\)|MP_Regs_Cmd_t::.*)");
#ifdef QV_SANITIZER_BUILD
    // The sanitizer runtime intercepts C library functions and the global
    // allocation operators and defines them without a version, so the
    // library binds them unversioned.  The dynamic-type checks of the
    // undefined-behaviour sanitizer also name the type information and
    // virtual tables of the message classes it checks.
    const std::regex intercepted(
        R"([A-Za-z_][A-Za-z0-9_]*|operator (new|delete)(\[\])?\(.*\)|(typeinfo|vtable) for \w+)");
#endif
    bool saw_traceit = false;
    for (const std::string& line : qvtest::lines_of(r.out)) {
        std::smatch m;
        std::string name = line;
        size_t pos = line.find_first_not_of(' ');
        if (pos != std::string::npos && line.size() > pos + 2) name = line.substr(pos + 2);
        if (line.find(" w ") != std::string::npos) continue;  // weak: optional
        if (std::regex_match(name, runtime) || std::regex_match(name, sanitizer) ||
            std::regex_match(name, jotter))
            continue;
#ifdef QV_SANITIZER_BUILD
        if (std::regex_match(name, intercepted) && name != "initLog" && name != "pkt") continue;
#endif
        saw_traceit |= name == "traceit(char const*)";
        EXPECT_TRUE(std::regex_match(name, program)) << "undefined in the library: " << name;
    }
    EXPECT_TRUE(saw_traceit);
}

TEST(Linking, LibraryLinesLandInTheProgramsInitLog) {
    DeviceDB db;
    loc_id_t none{};
    none.frame = 4000;
    initLog.flush();
    long long before = initLog.bytesWritten();
    traceit("from the program\n");
    EXPECT_EQ(db.setScn(none, 1, 2), 4);
    const std::string miss = "setScn: the entry is not found in the link table\n";
    EXPECT_EQ(initLog.bytesWritten() - before,
              static_cast<long long>(std::string("from the program\n").size() + miss.size()));
    std::string text = qvtest::slurp("/var/vyt/log/VNM_Init.log");
    EXPECT_NE(text.find("from the program\n" + miss), std::string::npos);
}
