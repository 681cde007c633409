// The records the shared tables send to the trace daemon: level, entity,
// source, version, host and the line itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
