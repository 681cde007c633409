// A console event's changes set on the partitions its node entries name:
// the console on lab node 1, partitions n1, n2 and n3 on nodes 2 to 4
// (each its hub and pseventstub, which logs the sets it receives and
// refuses them on demand).  A node that cannot be served now is kept in
// the propagation table "/Gkt/PropTable" (one bit per node entry) and
// served when it comes back, across a restart of the console's manager too.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <tuple>

#include "partition_lab.h"
#include "regengine/sr_face.h"

namespace {

using namespace srmlab;

const std::string kPropTree = "/var/qv/IW/registry/GktCl";

// The ids a retry from the table sends: 1 to 16.
const std::string kRetryIds = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";

// The propagation table of the console's node, opened through the
// registry face while faultfocusd is stopped.
class PropTable {
  public:
    explicit PropTable(const std::string& dir) {
        if (sr_open_tree(&tree, 0, nullptr, nullptr) != 0) return;
        if (sr_mount_local_tree(tree, const_cast<char*>("/Gkt"), const_cast<char*>(dir.c_str()),
                                1) != 0)
            return;
        mounted = true;
        sr_open_table(tree, const_cast<char*>("/Gkt/PropTable"), 3, &table);
    }
    ~PropTable() {
        if (table != 0) sr_close_table(table);
        if (mounted) sr_unmount_directory(tree, const_cast<char*>("/Gkt"));
        if (tree != 0) sr_close_tree(tree);
    }
    // Handle text -> mask.
    std::map<std::string, uint32_t> rows() {
        std::map<std::string, uint32_t> out;
        sr_table_metadata_t* md = nullptr;
        if (table == 0 || sr_get_table_metadata(table, 0, &md) != 0 || md == nullptr) return out;
        const unsigned n = md->number_of_rows;
        sr_free_table_metadata(md);
        for (unsigned i = 0; i < n; ++i) {
            qv_value_t h{}, m{};
            char* names[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("NodeMasks")};
            qv_value_t* places[] = {&h, &m};
            if (sr_get_fields_by_index(table, int(i), names, places, 2) == 0 &&
                h.ptr_rsrc_handle != nullptr)
                out[text(*h.ptr_rsrc_handle)] = m.val_uint32;
            free(h.ptr_rsrc_handle);
        }
        return out;
    }
    int add(const std::string& handle, uint32_t mask) {
        qv_resource_handle_t h{};
        unsigned f[6] = {};
        if (sscanf(handle.c_str(), "%x %x %x %x %x %x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) !=
            6)
            return -1;
        h.header_halves[0] = uint16_t(f[0]);
        h.header_halves[1] = uint16_t(f[1]);
        h.id.id1 = f[2];
        h.id.id2 = f[3];
        h.id.id3 = f[4];
        h.id.id4 = f[5];
        qv_value_t v[3] = {};
        v[0].ptr_rsrc_handle = &h;
        v[1].val_uint32 = mask;
        char* names[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("NodeMasks"),
                         const_cast<char*>("Reserved1")};
        qv_value_t* values[] = {&v[0], &v[1], &v[2]};
        qv_data_type_t types[] = {QV_RSRC_HANDLE_PTR, QV_UINT32, QV_UINT32};
        return table == 0 ? -1 : sr_add_row(table, names, values, types, 3);
    }
    bool ok() const { return table != 0; }
    static std::string text(const qv_resource_handle_t& h) {
        char t[96];
        snprintf(t, sizeof t, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h.header_halves[0],
                 h.header_halves[1], h.id.id1, h.id.id2, h.id.id3, h.id.id4);
        return t;
    }

  private:
    sr_opaque_handle_t tree = 0, table = 0;
    bool mounted = false;
};

class PropLab : public PartitionLab {
  protected:
    PropLab() { daemonArgs = " Debug"; }
    int nodes() const override { return 4; }

    // The first request starts faultfocusd; up once its start-up retried
    // the table.
    void startConsole() {
        const size_t before = count_of(trace(), "finish procUnpropagatedEvents");
        const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
        ASSERT_EQ(0, started.status) << started.out << started.err;
        ASSERT_TRUE(eventually([&] {
            return count_of(trace(), "finish procUnpropagatedEvents") > before;
        })) << trace();
    }
    void stopConsole() {
        const auto halted = lab->run(1, {bin("subsyshalt"), "-s", "faultfocusd"});
        ASSERT_EQ(0, halted.status) << halted.out << halted.err;
        ASSERT_TRUE(eventually(
            [&] {
                return lab->run(1, {bin("subsysls"), "-s", "faultfocusd"})
                           .out.find("inoperative") != std::string::npos;
            },
            60))
            << trace();
    }
    std::map<std::string, uint32_t> storedRows() {
        PropTable t(lab->path(1, kPropTree));
        EXPECT_TRUE(t.ok());
        return t.rows();
    }

    // An event of partition k (node k) of its own, a class the console
    // never hands back, so that the console's pull of it sets nothing;
    // the handle it was stored under.
    std::string partitionEvent(int k) {
        const std::string node = "[SURVALNC,{\"9119-595\"},{\"02ABCDE\"},\"\",\"\",P" +
                                 std::to_string(k) + ",\"\",\"\"," + std::to_string(k) +
                                 ",\"\",lpar" + std::to_string(k) + ",AIX,\"" + stamp + "\",\"\"]";
        const auto r = program(k, "resmaker",
                               {"Zyb.ServiceEvent::ChangeCounter::1::CallHomeCandidate::No::"
                                "Nodes::{" +
                                node + "}"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    // One report of the console's event "B7" from a Linux partition: `lpar`
    // and `host` name its node, `handle` is the partition's own handle of
    // it.  Reports of one code and time from other partitions are node
    // entries of one event.
    std::string report(const std::string& lpar, const std::string& host, const std::string& handle,
                       const std::string& errorClass = "OS", const std::string& code = "B7") {
        const std::string node = "[" + errorClass +
                                 ",{\"9119-595\"},{\"02ABCDE\"},9119-595,02ABCDE," + code +
                                 ",\"Disk failure\",\"\"," + lpar + ",\"\"," + host + ",ULX,\"" +
                                 stamp + "\",\"\",\"\",0,0,\"\",\"\"," + handle + "]";
        const auto r = program(1, "resmaker",
                               {"Zyb.ServiceEvent::Status::Open::CallHomeCandidate::No::ErrLogLabel::DISK_ERR::"
                                "Nodes::{" +
                                node + "}"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    std::string report(int k, const std::string& handle, const std::string& errorClass = "OS") {
        return report(std::to_string(k), qvlab::Lab::address(0, k), handle, errorClass);
    }
    // The sets partition k received for its event `handle`.
    std::vector<std::string> setsOf(int k, const std::string& handle) {
        std::vector<std::string> out;
        for (const std::string& l : qvtest::lines_of(slurp(lab->path(k, kSetLog))))
            if (l.rfind("set " + handle + " ", 0) == 0) out.push_back(l.substr(5 + handle.size()));
        return out;
    }
    // n1 and n3 on, n2 off; the console up with n1 and n3 active.
    void threePartitions(int n2Power = 0) {
        define("n1", 2, 1);
        define("n2", 3, n2Power);
        define("n3", 4, 1);
        startConsole();
        ASSERT_FALSE(HasFatalFailure());
        for (int k : {2, 4})
            ASSERT_TRUE(eventually([&] { return record(k).rfind("ActiveFlag=<8>", 0) == 0; }))
                << k << "\n"
                << trace();
    }
    // Waits until partition k holds at least `n` sets of `handle`.
    bool setsArrive(int k, const std::string& handle, size_t n) {
        return eventually([&] { return setsOf(k, handle).size() >= n; });
    }

    const std::string stamp = [] {
        char now[32];
        const time_t t = time(nullptr);
        struct tm tm {};
        localtime_r(&t, &tm);
        strftime(now, sizeof now, "%m/%d/%Y %H:%M:%S", &tm);
        return std::string(now);
    }();
};

// n1, n2, n3 with n2 off: the change is set on n1 and n3 and n2's bit is
// kept (NodeMasks 0x2).  The row outlives a stop; n2 switched on while the
// console's manager is down is served at its next start with ids 1 to 16,
// and the row goes.
TEST_F(PropLab, AChangeOwedToAnOffNodeIsKeptAcrossARestartAndServedLater) {
    const std::string p1 = partitionEvent(2), p2 = partitionEvent(3), p3 = partitionEvent(4);
    threePartitions();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return record(3).rfind("ActiveFlag=<16>", 0) == 0; })) << trace();
    report(2, p1);
    report(3, p2);
    const std::string event = report(4, p3);
    ASSERT_TRUE(setsArrive(4, p3, 1)) << trace();
    EXPECT_FALSE(setsOf(2, p1).empty());
    EXPECT_TRUE(setsOf(3, p2).empty());
    // The set of a define: the event's attributes, never its handle nor
    // the two last.
    for (const std::string& s : setsOf(2, p1))
        EXPECT_EQ("1,2,3,4,5,6,7,8,9,10,11,12,13,14|Status=Open", s);
    EXPECT_NE(std::string::npos, trace().find("Inactive node haveProp=1!")) << trace();
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    const auto rows = storedRows();
    ASSERT_EQ(1u, rows.size()) << trace();
    EXPECT_EQ(0x2u, rows.at(event));

    const size_t before1 = setsOf(2, p1).size(), before3 = setsOf(4, p3).size();
    ASSERT_EQ(0, setPower("n2", 1).status);
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(setsArrive(3, p2, 1)) << trace();
    // Every node entry is tried again, each with ids 1 to 16.
    for (const auto& [k, h, before] : std::vector<std::tuple<int, std::string, size_t>>{
             {2, p1, before1}, {3, p2, 0}, {4, p3, before3}}) {
        const auto sets = setsOf(k, h);
        ASSERT_EQ(before + 1, sets.size()) << k;
        EXPECT_EQ(kRetryIds + "|Status=Open", sets.back()) << k;
    }
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty()) << trace();
}

// n2 switched on while the console runs: the retry serves it and the row
// is deleted.
TEST_F(PropLab, ANodeSwitchedOnIsServedAndTheRowDeleted) {
    const std::string p1 = partitionEvent(2), p2 = partitionEvent(3), p3 = partitionEvent(4);
    threePartitions();
    ASSERT_FALSE(HasFatalFailure());
    report(2, p1);
    report(3, p2);
    report(4, p3);
    ASSERT_TRUE(eventually([&] {
        return trace().find("Enter addPropTableRow prop_mask=0x2") != std::string::npos;
    })) << trace();
    ASSERT_EQ(0, setPower("n2", 1).status);
    ASSERT_TRUE(setsArrive(3, p2, 1)) << trace();
    EXPECT_EQ(kRetryIds + "|Status=Open", setsOf(3, p2).back());
    EXPECT_TRUE(eventually([&] {
        return trace().find("Deleting resource ...:") != std::string::npos;
    })) << trace();
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty());
}

// Where a change goes besides the partitions, by the class of the event's
// first node entry, and what is owed when nodes cannot take it.
TEST_F(PropLab, WhatIsPropagatedAndWhatIsRemembered) {
    const std::string p1 = partitionEvent(2), p3 = partitionEvent(4);
    threePartitions(1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return record(3).rfind("ActiveFlag=<8>", 0) == 0; })) << trace();

    // A node entry without a session record: given up, and n1's event is
    // not written in its place (n1 gets one set: its own).
    const std::string nosuch = "0x0007 0x0001 0x11111111 0x22222222 0x33333333 0x44444444";
    report(2, p1);
    const std::string lost = report("9", "nosuch", nosuch);
    ASSERT_TRUE(eventually([&] { return trace().find("Bad pSession.3!") != std::string::npos; }))
        << trace();
    for (int k : {2, 3, 4}) EXPECT_TRUE(setsOf(k, nosuch).empty()) << k;
    EXPECT_EQ(2u, setsOf(2, p1).size());

    // Surveillance events are neither propagated nor remembered; CECCSP
    // ones go to the peer console alone.
    const size_t n1Sets = setsOf(2, p1).size();
    report(2, p1, "SURVALNC");
    report(2, p1, "CECCSP");
    EXPECT_TRUE(eventually([&] {
        const std::string t = trace();
        return t.find("Skip propgation for SURVANLC Error!") != std::string::npos &&
               t.find("Ready to call setRemoteVytOutOfSync MT=9119-595, MS=02ABCDE") !=
                   std::string::npos;
    })) << trace();
    EXPECT_EQ(n1Sets, setsOf(2, p1).size());

    // A node that refuses the set keeps its bit.
    peerlab::put(*lab, 4, "/var/qv/psevent.refuse", "");
    const std::string refused = report("4", qvlab::Lab::address(0, 4), p3, "OS", "B8");
    ASSERT_TRUE(setsArrive(4, p3, 1)) << trace();
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    auto rows = storedRows();
    EXPECT_EQ(0u, rows.count(lost)) << trace();
    ASSERT_EQ(1u, rows.count(refused)) << trace();
    EXPECT_NE(0u, rows.at(refused));

    // A stored mask past the event's node entries: a pass with the
    // warning, that bit kept until the event goes; then the row goes at
    // the next pass.
    fs::remove(lab->path(4, "/var/qv/psevent.refuse"));
    {
        PropTable t(lab->path(1, kPropTree));
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(0, t.add(lost, 0x10));
    }
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(std::string::npos, trace().find("\tprop_masks has bad node?")) << trace();
    const auto removed = program(1, "resremover", {"-r", lost});
    ASSERT_EQ(0, removed.status) << removed.out << removed.err;
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    rows = storedRows();
    EXPECT_EQ(0x10u, rows.count(lost) ? rows.at(lost) : 0u) << trace();
    EXPECT_EQ(0u, rows.count(refused)) << trace();
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty()) << trace();
}

// A 33rd node entry has no bit: it is propagated once, with an error
// trace, and never remembered (its node refuses here, and no row stays).
TEST_F(PropLab, A33rdNodeEntryIsPropagatedOnceAndNotRemembered) {
    const std::string p1 = partitionEvent(2);
    define("n1", 2, 1);
    startConsole();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return record(2).rfind("ActiveFlag=<8>", 0) == 0; })) << trace();
    for (int i = 0; i < 32; ++i) {
        report(std::to_string(100 + i), "gone" + std::to_string(i),
               "0x0007 0x0001 0x00000001 0x00000002 0x00000003 0x" + std::to_string(1000 + i));
        ASSERT_FALSE(HasFatalFailure());
    }
    peerlab::put(*lab, 2, "/var/qv/psevent.refuse", "");
    report(2, p1);
    ASSERT_TRUE(setsArrive(2, p1, 1)) << trace();
    EXPECT_NE(std::string::npos, trace().find("33 node entries; entries 33 and later")) << trace();
    stopConsole();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(storedRows().empty()) << trace();
    EXPECT_EQ(1u, setsOf(2, p1).size());
}

}  // namespace
