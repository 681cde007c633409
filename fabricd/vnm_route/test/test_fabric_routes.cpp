// Routes over generated fabrics, recognised and identified by the
// initialisation's own steps and walked hop by hop through the device
// database: every route of every adapter toward every adapter of network 1
// ends at its destination.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "qvtest/testsupport.h"
#include "route_fabric.h"
#include "vnm_route/route_dbaccess.h"
#include "vnm_route/route_generator.h"
#include "vnm_route/route_logging.h"

namespace {

struct Size {
    int isbs, nsbs;
};

const Size kSizes[] = {{0, 1}, {0, 2}, {0, 3}, {2, 4}, {4, 8}};

}  // namespace

TEST(FabricRoutes, EveryGeneratedFabricRoutes) {
    DeviceDB db;
    for (int planes = 1; planes <= 2; ++planes)
        for (const Size& s : kSizes) {
            rfab::Loaded f;
            ASSERT_EQ(rfab::loadRecognized(db, planes, s.isbs, s.nsbs, f), "");
            const std::string name =
                std::to_string(topologyEndpoints(f.topology)) + " x " + std::to_string(planes);
            DBaccess dba;
            std::vector<int> counts;
            ASSERT_EQ(dba.numEndPoints(counts), 0);
            ASSERT_EQ(counts.size(), size_t(planes));
            ASSERT_EQ(rfab::topologyFor(counts[0]), f.topology) << name;

            RouteGeneration gen(f.topology);
            ASSERT_FALSE(gen.refused());
            gen.generateEndpointRtTbl();
            ASSERT_EQ(gen.needNewRoutes(1), 0) << name;
            ASSERT_EQ(gen.num_planes, planes);
            std::map<int, loc_id_t> byId;
            for (loc_id_t a : f.adapters) {
                unsigned short scn = 0, id = 0;
                ASSERT_EQ(dba.getEP(a, scn, id), 0) << name;
                byId[id] = a;
                ASSERT_EQ(gen.generateAdapterRoutes(a), 0) << name;
                ASSERT_EQ(gen.generatePathTable(id), 0) << name;
            }
            ASSERT_EQ(byId.size(), size_t(16 * s.nsbs * planes)) << name;
            int failures = 0;
            for (const auto& [src, loc] : byId) {
                AdapterRoutes& ar = *gen.adapt_rtbl_ptr[size_t(src)];
                ASSERT_TRUE(gen.path_tbl_ptr[size_t(src)]) << name;
                for (const auto& [dest, dloc] : byId) {
                    int bad = ar.checkRoutes(dest);
                    if (bad != 0 && failures++ < 5)
                        ADD_FAILURE() << name << ": " << src << " -> " << dest << " fails " << bad
                                      << " routes 0x" << std::hex << ar.getRoute(dest, 0) << " 0x"
                                      << ar.getRoute(dest, 1) << " 0x" << ar.getRoute(dest, 2)
                                      << " 0x" << ar.getRoute(dest, 3);
                    for (int k = 0; k < 4 && bad == 0; ++k)
                        EXPECT_EQ(ar.verifyRoute(ar.getRoute(dest, k)), dest);
                }
            }
            EXPECT_EQ(failures, 0) << name;
            rfab::clear(db);
        }
}

namespace {

uint64_t fnv1a(const std::string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

}  // namespace

// The route log of a generation, every line made on the route task and
// written by the log's own thread, holds exactly the text the lines had
// when each was formatted and written at once, and is moved aside after
// the same line: the figures are those of that older writer for this
// fabric.
TEST(FabricRoutes, TheRouteLogOfAGenerationIsTheOlderWritersText) {
    DeviceDB db;
    rfab::Loaded f;
    ASSERT_EQ(rfab::loadRecognized(db, 2, 0, 2, f), "");
    RouteLogging log;
    logIt = &log;
    auto generate = [&] {
        RouteGeneration gen(f.topology);
        gen.generateEndpointRtTbl();
        ASSERT_EQ(gen.needNewRoutes(1), 0);
        DBaccess dba;
        for (loc_id_t a : f.adapters) {
            unsigned short scn = 0, id = 0;
            ASSERT_EQ(dba.getEP(a, scn, id), 0);
            ASSERT_EQ(gen.generateAdapterRoutes(a), 0);
            ASSERT_EQ(gen.generatePathTable(id), 0);
            checkRouteLogSize();
        }
        flushRouteLog();
    };
    struct Part {
        size_t bytes;
        uint64_t hash;
    };
    auto part = [](const std::string& text) { return Part{text.size(), fnv1a(text)}; };

    // All of it in one file, after the opening time line.
    flushRouteLog();
    routeLog.setByteLimit(1 << 30);
    routeLog.openLogFile(ROUTE_LOG_PATH);
    routeLog.setByteLimit(1 << 30);
    ASSERT_NO_FATAL_FAILURE(generate());
    std::string all = qvtest::slurp(ROUTE_LOG_PATH);
    ASSERT_NE(all.find('\n'), std::string::npos);
    const Part whole = part(all.substr(all.find('\n') + 1));
    // Moved aside more than once: the last part cut by a size check.
    routeLog.setByteLimit(300000);
    ASSERT_NO_FATAL_FAILURE(generate());
    const Part cut = part(qvtest::slurp(std::string(ROUTE_LOG_PATH) + ".old"));
    logIt = nullptr;
    routeLog.setByteLimit(LogFile::DEFAULT_BYTE_LIMIT);
    EXPECT_EQ(whole.bytes, 11222756u);
    EXPECT_EQ(whole.hash, 0x16d350853968768bull);
    EXPECT_EQ(cut.bytes, 350678u);
    EXPECT_EQ(cut.hash, 0xb7eff27c58cf964full);
    rfab::clear(db);
}
