// The records the shared tables send to the trace daemon: level, entity,
// source, version, host and the line itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "CecState.h"
#include "MSS_list.h"
#include "fabric_fixture.h"

TEST(InitTrace, RecordsOfTheSharedTables) {
    // The listener stands before this program's first trace record.
    fmtest::TraceListener& daemon = fmtest::traceDaemon();
    ASSERT_TRUE(daemon.ok());
    loc_id_t l{};
    l.type = SMA;
    l.frame = 41;
    l.uid = 2;
    CS.addCec(l);
    CS.changeCecState(l, CecState::cec_state_t::INITIAL);
    MSSlist.addCandidate(l);
    MSSlist.PrintCandidateList();

    auto recs = daemon.read(3);
    ASSERT_EQ(recs.size(), 3u);
    const struct {
        unsigned level;
        const char* entity;
        const char* file;
        const char* version;
        const char* text;
    } want[] = {
        {TRACE_NOTIFY, "CecStates::changeCecState", "fabricd/vnm_init/CecState", "1.7",
         "CecStates::changeCecState: change state for f41-2 to Pre-IPL\n"},
        {COMMENTS, "PrintCandidateList", "fabricd/vnm_init/MSS_list", "1.1",
         "Size of MSS candidate list: 1\n"},
        {COMMENTS, "PrintCandidateList", "fabricd/vnm_init/MSS_list", "1.1", "Frame 41 cage 2\n"},
    };
    for (size_t i = 0; i < 3; ++i) {
        const trace_rec_t& r = recs[i];
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(r.detail_level, want[i].level);
        EXPECT_EQ(r.trace_type, 1);
        EXPECT_STREQ(r.entity_id, want[i].entity);
        EXPECT_STREQ(r.appl_name, "VNM_Init");
        EXPECT_STREQ(r.file_name, want[i].file);
        EXPECT_STREQ(r.file_version, want[i].version);
        EXPECT_STREQ(r.hostname, "qvconsole");
        EXPECT_EQ(r.location_id, 0u);
        EXPECT_EQ(r.data_len, 0u);
        EXPECT_GT(r.appl_ts.tv_sec, 0);
        EXPECT_STREQ(r.trace_msg, want[i].text);
    }
}

// A trace daemon that stops reading holds no other task at a table: the
// tracing thread waits in its send (up to five seconds a record) without
// the CEC table's mutex or the device database's lock, so another task's
// read of either table goes on at once.  (Last in the program: it leaves
// the daemon's connections drained but no longer read record by record.)
TEST(InitTrace, AStalledTraceDaemonHoldsNoTaskAtTheTables) {
    fmtest::TraceListener& daemon = fmtest::traceDaemon();
    ASSERT_TRUE(daemon.ok());
    DeviceDB db;
    const unsigned frame = 43, cage = 1;
    db.createDeviceAndLinkEntries(frame, cage, NSB);
    loc_id_t present = fmtest::loc(frame, cage, 0, NSB);
    loc_id_t missing = fmtest::loc(frame + 1, cage, 0, NSB);
    loc_id_t tracer{}, reader{};
    tracer.frame = 44;
    tracer.uid = 1;
    reader.frame = 45;
    reader.uid = 1;
    CS.addCec(tracer);
    CS.addCec(reader);

    // Every call traces one record: a state change, a link miss.
    std::atomic<bool> done{false};
    std::atomic<unsigned> calls{0};
    std::thread busy([&] {
        while (!done) {
            CS.changeCecState(tracer, CecState::cec_state_t::INITIAL);
            db.getStatus(missing, 0);
            ++calls;
        }
    });
    // Once the socket buffers are full every record waits: no call ends
    // for a second.
    bool stalled = false;
    for (int i = 0; i < 120 && !stalled; ++i) {
        const unsigned before = calls;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stalled = calls == before;
    }
    EXPECT_TRUE(stalled) << calls;
    using clock = std::chrono::steady_clock;
    clock::duration longest{};
    for (int i = 0; i < 20; ++i) {
        const auto start = clock::now();
        CecState::cec_state_t s{};
        CS.getCecState(reader, s);
        db.getStatus(present, 0);
        longest = std::max(longest, clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    // The tracing thread's last sends finish once the daemon reads again.
    auto ended = std::async(std::launch::async, [&] { busy.join(); });
    while (ended.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        daemon.drain();
    EXPECT_LT(longest, std::chrono::seconds(2));
}
