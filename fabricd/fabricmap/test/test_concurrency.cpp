// Four threads, standing for the initialisation, route, recovery and
// external-request tasks, use the tables, the endpoint map and the
// initialisation log at once (run under ThreadSanitizer too): no race, no
// deadlock, and the log holds whole lines only.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fabric_fixture.h"
#include "fabricmap/devicedb.h"
#include "fabricmap/ep_map.h"
#include "fabricmap/initlog.h"

using fmtest::loc;

TEST(Concurrency, FourTasksAtOnce) {
    constexpr int kRounds = 200;
    fmtest::newLogLines();
    auto task = [](unsigned k) {
        DeviceDB db;  // every task has its own handle
        EP_map ep;
        const unsigned frame = 70 + k;
        char line[64];
        for (int i = 0; i < kRounds; ++i) {
            unsigned cage = static_cast<unsigned>(i % 8);
            if (i < 8) db.createDeviceAndLinkEntries(frame, cage, NSB);
            loc_id_t l = loc(frame, cage, static_cast<unsigned>(i % 8));
            db.setStatuses(l, i % 2 ? INITIALIZED : DISABLED);
            db.setSwitchDiagState(l, 0x00A0);
            loc_id_t other = loc(70 + (k + 1) % 4, cage, 3);
            db.getStatus(other, 2);
            std::list<LinkTblEntry> all;
            db.ListLinkTblEntry(all);
            db.getStatus(l, 255);  // a miss: one report
            loc_id_t a = loc(frame, cage, 0, SMA);
            a.network = 1 + k % 3;
            // Tasks 0 and 3 share network 1 and see the same number: each
            // mapping takes it from the other (a recable).
            ep.addToMap(a, static_cast<unsigned short>(100 + k * 8 + cage), 200);
            unsigned short s, e;
            ep.getEPinfo(a, s, e);
            db.setAllScns();
            std::snprintf(line, sizeof line, "thread %u line %d\n", k, i);
            traceit(line);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < 4; ++k) threads.emplace_back(task, k);
    for (auto& th : threads) th.join();

    const std::regex whole(
        R"((thread \d line \d+)|(getStatus: the entry is not found in the link table)|)"
        R"((GetLogicalTopo: the specified network 1 is not in the network table)|)"
        R"((getEPinfo: nw 1 plane 0 fr 7[03] cg \d chip 0 not valid)|)"
        R"((EP_map::addToMap scn 200 found for f\d+-\d \d. Reset its EPmap entry - assume recable))");
    auto lines = fmtest::newLogLines();
    size_t own = 0;
    for (const std::string& l : lines) {
        EXPECT_TRUE(std::regex_match(l, whole)) << l;
        own += l.rfind("thread ", 0) == 0;
    }
    EXPECT_EQ(own, 4u * kRounds);
}
