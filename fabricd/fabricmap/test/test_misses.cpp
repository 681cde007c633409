// Misses: out-of-range chips and ports at every entry point are plain misses
// (one log line and one trace record each, nothing changed), and the texts
// of misses reach the initialisation log and the trace daemon exactly.
#include <gtest/gtest.h>

#include <functional>

#include "fabric_fixture.h"
#include "fabricmap/devicedb.h"

using fmtest::loc;

namespace {

// Adds the row counts of both tables, so a miss that created or removed a row changes the sum. A
// value altered inside an existing row would go unnoticed, since only the sizes are used.
size_t tableRows(DeviceDB& db) {
    std::list<DeviceTblEntry> d;
    std::list<LinkTblEntry> l;
    db.ListDeviceTblEntry(d);
    db.ListLinkTblEntry(l);
    return d.size() + l.size();
}

}  // namespace

TEST(Misses, OutOfRangeInputIsAMissEverywhere) {
    fmtest::TraceListener& daemon = fmtest::traceDaemon();
    ASSERT_TRUE(daemon.ok());
    DeviceDB db;
    ASSERT_EQ(db.createDeviceAndLinkEntries(60, 1, NSB), 0);
    // Takes whatever the setup has logged so far, so that the first case sees only its own output.
    fmtest::newLogLines();
    const size_t rows = tableRows(db);
    // Board 60-1 exists, so c12 misses by its chip number alone, and with ok, a real chip, port
    // 255 is the only thing out of range. n, np and us merely receive outputs.
    loc_id_t c12 = loc(60, 1, 12), ok = loc(60, 1, 1), n;
    unsigned np = 0;
    unsigned short us = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
        int want;
        const char* line;  // the one log line; null: silent
    };
    // The order counts, because the checks after the loop index the trace records by position
    // among the cases that have a line. getNeighbor is the fifth of those, hence recs[4]; a
    // reporting case inserted before it would shift that index. The same result can be silent or
    // reported: getStatus gives 99 without a line for chip 12, but with one for port 255.
    const Case cases[] = {
        {"createDeviceEntry chip 12", [&] { return db.createDeviceEntry(c12); }, 4,
         "createDeviceEntry: the chip is out of range, no entry created"},
        {"createLinkEntry port 255", [&] { return db.createLinkEntry(ok, 255); }, 4,
         "createLinkEntry: the chip or port is out of range, no entry created"},
        {"createSMAEntries chip 12", [&] { return db.createSMAEntries(loc(60, 2, 12, SMA)); }, 4,
         "createDeviceEntry: the chip is out of range, no entry created"},
        {"createDeviceAndLinkEntries frame -1",
         [&] { return db.createDeviceAndLinkEntries(unsigned(-1), 1, NSB); }, 4,
         "createDeviceEntry failed, rc = 4"},
        {"getNeighbor port 255", [&] { return db.getNeighbor(ok, 255, n, np); }, 4,
         "getNeighbor: the entry (frame 60 cage 1 chip 1 port 255) is not in the link table"},
        {"getStatus chip 12", [&] { return int(db.getStatus(c12)); }, 99, nullptr},
        {"getStatus port 255", [&] { return int(db.getStatus(ok, 255)); }, 99,
         "getStatus: the entry is not found in the link table"},
        {"setStatus chip 12", [&] { return db.setStatus(c12, INITIALIZED); }, 4,
         "setStatus: the entry for frame 60 cage 1 chip 12 is not found in the device table"},
        {"setStatuses frame -1", [&] { return db.setStatuses(-1, 1, INITIALIZED); }, 4,
         "setStatus: the entry for frame -1 cage 1  is not found in the device table"},
        {"setScn port 255", [&] { return db.setScn(ok, 255, 3); }, 4,
         "setScn: the entry is not found in the link table"},
        {"getScn port 255", [&] { return int(db.getScn(ok, 255)); }, 4095, nullptr},
        {"setRiserType port -1", [&] { return db.setRiserType(ok, unsigned(-1), 1); }, 4,
         "setRiserType: the entry is not found in the link table"},
        {"getSwitchNum chip 12", [&] { return db.getSwitchNum(c12, us); }, 4,
         "getSwitchNum: the entry is not in the device table "},
        {"setNetworkPlane port 255", [&] { return db.setNetworkPlane(ok, 255, 1, 0); }, 4,
         "DeviceDB::setNetworkPlane: the loc id f60-1 chip 1 port 255 is not in the link table "},
        {"getNetworkPlane chip 12", [&] { return db.getNetworkPlane(c12); }, 19, nullptr},
        {"deleteRecords port 255", [&] { return db.deleteRecords(ok, 255); }, 4,
         "deleteRecords: the entry is not found in the link table"},
        {"updateLinkStatuses chip 12",
         [&] { return db.updateLinkStatuses(c12, UNKNOWN, INITIALIZED); }, 4, nullptr},
        {"getRiserId chip -1", [&] { return DeviceDB::getRiserId(-1, 0); }, 0, nullptr},
        {"getRiserId chip 12", [&] { return DeviceDB::getRiserId(12, 255); }, 0, nullptr},
    };
    size_t records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.want);
        auto lines = fmtest::newLogLines();
        // A silent case does not count towards records, so the read after the loop waits only for
        // what is due: 13 records from 19 cases.
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        // Must stop the test on failure, as lines[0] does not exist when nothing was logged.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
        ++records;
    }
    EXPECT_EQ(tableRows(db), rows);
    // One record per reported miss, with the library's names.
    auto recs = daemon.read(records);
    // A short read has to end the test here, since recs[4] is used below. Records arrive in the
    // order sent, so one left unread from before this test would take the first place and shift
    // the rest.
    ASSERT_EQ(recs.size(), records);
    for (const trace_rec_t& r : recs) {
        EXPECT_STREQ(r.entity_id, "DeviceDB");
        EXPECT_STREQ(r.appl_name, "VNM_Init");
        EXPECT_STREQ(r.file_version, "1.34");
        EXPECT_EQ(r.detail_level, 1u);
    }
    // Beside its text the record carries the arguments of the failed call: the port as passed,
    // 255, and the location packed into one word.
    EXPECT_EQ(std::string(recs[4].trace_msg).substr(0, 20), "getNeighbor: the ent");
    EXPECT_EQ(recs[4].port_number, 255);
    EXPECT_EQ(recs[4].location_id, ok.to_u32());
}
