// Dynamic-attribute cells in a System V segment the test creates, as the
// daemon would (the sandbox makes the test root, so the segment is root's).

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <vector>

#include "rm_proto.h"

using namespace rmi;

namespace {

constexpr size_t kPage = 4096;

struct Segment {
    int id = -1;
    explicit Segment(size_t size) { id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600); }
    ~Segment() {
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
};

struct Cells : ::testing::Test {
    void SetUp() override {
        if (sysconf(_SC_PAGESIZE) != long(kPage))
            GTEST_SKIP() << "cell offsets assume 4096-byte pages";
        if (getuid() != 0) GTEST_SKIP() << "runs in the sandbox, as root";
    }
};

uint32_t alloc_ref(ShmCells& s, CellClass c, int expect = 0) {
    void* cell = nullptr;
    uint32_t ref = 0;
    EXPECT_EQ(s.alloc(c, &cell, &ref, nullptr), expect);
    return ref;
}

void exhausted(void* ctx) {
    // What the library sends the daemon: the 0x2009 notification.
    Packet p;
    ASSERT_EQ(init_notification_pkt(&p, nullptr, 0x2009, 0, nullptr), 0);
    prepare_pkt_for_xmit(&p);
    auto* out = static_cast<std::vector<std::vector<uint8_t>>*>(ctx);
    out->emplace_back();
    pkt_bytes(p, &out->back());
    free_pkt_buffers(&p);
}

DynAttrCell dyn(uint32_t data_type, uint32_t variable_type) {
    DynAttrCell d{};
    d.data_type = uint8_t(data_type);
    d.variable_type = uint8_t(variable_type);
    return d;
}

}  // namespace

TEST_F(Cells, AttachRefusesWrongSegments) {
    struct Case {
        size_t size;
        int expect;
    };
    for (Case c :
         {Case{kPage, kErrInternal}, Case{kPage + 100, kErrInternal}, Case{3 * kPage, 0}}) {
        Segment seg(c.size);
        ASSERT_GE(seg.id, 0);
        ShmCells s;
        EXPECT_EQ(s.attach(seg.id, nullptr), c.expect) << c.size;
        EXPECT_EQ(s.query_id(), c.expect ? -1 : seg.id);
    }
    Segment a(2 * kPage), b(2 * kPage);
    ShmCells s;
    ASSERT_EQ(s.attach(a.id, nullptr), 0);
    EXPECT_EQ(s.attach(a.id, nullptr), 0);
    EXPECT_EQ(s.attach(b.id, nullptr), kErrInternal);
    s.detach();
    EXPECT_EQ(s.query_id(), -1);
    Fault f;
    EXPECT_EQ(s.attach(12345678, &f), kErrSystem);
    EXPECT_STREQ(f.call, "shmctl");
    void* cell;
    EXPECT_EQ(s.alloc(kCell4, &cell, nullptr, nullptr), kErrInternal);
}

TEST_F(Cells, PagesCellsAndFreeing) {
    Segment seg(5 * kPage);
    ShmCells s;
    ASSERT_EQ(s.attach(seg.id, nullptr), 0);
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(alloc_ref(s, kCell4), 4096 + 4 * i);
    EXPECT_EQ(alloc_ref(s, kCell8), 8192u);
    EXPECT_EQ(alloc_ref(s, kCell8), 8200u);
    // The 1025th four-byte cell takes the next free page, which becomes current.
    void* cell;
    uint32_t ref;
    ASSERT_EQ(s.alloc(kCell4, &cell, &ref, nullptr), 0);
    EXPECT_EQ(ref, 12288u);
    uint8_t* base = static_cast<uint8_t*>(cell) - ref;
    // A cell freed on page 1 while page 3 is current is the next one given.
    ASSERT_EQ(s.free_cell(base + 4096 + 400, nullptr), 0);
    EXPECT_EQ(rd32(base + 4096 + 400), 0x0000FFFFu);  // its page had no free cell
    EXPECT_EQ(alloc_ref(s, kCell4), 4096u + 400);
    // A pointer that is not a cell, page 0 and a page never taken are refused.
    EXPECT_EQ(s.free_cell(base + 4096 + 402, nullptr), kErrInternal);
    EXPECT_EQ(s.free_cell(base + 8, nullptr), kErrInternal);
    EXPECT_EQ(s.free_cell(base + 4 * 4096, nullptr), kErrInternal);
}

TEST_F(Cells, TwoPagesHoldOneClassAndExhaustionIsReported) {
    Segment seg(2 * kPage);
    ShmCells s;
    std::vector<std::vector<uint8_t>> sent;
    s.set_exhausted_hook(exhausted, &sent);
    ASSERT_EQ(s.attach(seg.id, nullptr), 0);
    EXPECT_EQ(alloc_ref(s, kCell4), 4096u);
    EXPECT_EQ(alloc_ref(s, kCell8, kErrInternal), 0u);
    EXPECT_EQ(alloc_ref(s, kCell8, kErrInternal), 0u);
    ASSERT_EQ(sent.size(), 2u);
    std::vector<uint8_t> want(20, 0);
    wr32(want.data(), 0x01000014);
    wr16(want.data() + 4, 0x2009);
    EXPECT_EQ(sent[0], want);
    // Cells already handed out keep working.
    EXPECT_EQ(alloc_ref(s, kCell4), 4100u);
}

TEST_F(Cells, MonitoringSharesAndFreesCells) {
    Segment seg(4 * kPage);
    ShmCells s;
    ASSERT_EQ(s.attach(seg.id, nullptr), 0);
    DynAttrCell counter = dyn(QV_UINT64, kVarCounter);
    AttrValue v{1, QV_UINT64, {}};
    v.rm_value.val_uint64 = 0x1122334455667788ull;
    ASSERT_EQ(start_monitor_dyn_attr(s, counter, 1, v, kModeShm, nullptr), 0);
    EXPECT_EQ(uint32_t(counter.cell_reference), 4096u);
    EXPECT_EQ(rd64(static_cast<uint8_t*>(counter.value_cell)), 0x1122334455667788ull);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(counter.value_cell) % 8, 0u);
    // A second session shares the cell; the cell goes when both stopped.
    ASSERT_EQ(start_monitor_dyn_attr(s, counter, 2, v, kModeShm, nullptr), 0);
    EXPECT_EQ(uint32_t(counter.cell_reference), 4096u);
    EXPECT_EQ(counter.monitoring, 3);
    EXPECT_EQ(stop_monitor_dyn_attr(s, counter, 1, kModeRefused, nullptr), 0);
    EXPECT_EQ(counter.monitoring, 3);
    ASSERT_EQ(stop_monitor_dyn_attr(s, counter, 1, kModeShm, nullptr), 0);
    EXPECT_NE(counter.value_cell, nullptr);
    ASSERT_EQ(stop_monitor_dyn_attr(s, counter, 2, kModeSessionEnd, nullptr), 0);
    EXPECT_EQ(counter.value_cell, nullptr);
    EXPECT_EQ(uint32_t(counter.cell_reference), 0xFFFFFFFFu);
    // A 4-byte attribute takes a page of its own; a restart gets the freed cell.
    DynAttrCell quantity = dyn(QV_FLOAT32, kVarQuantity);
    AttrValue q{2, QV_FLOAT32, {}};
    q.rm_value.val_float32 = 1.5f;
    ASSERT_EQ(start_monitor_dyn_attr(s, quantity, 1, q, kModeShm, nullptr), 0);
    EXPECT_EQ(uint32_t(quantity.cell_reference), 8192u);
    float got;
    std::memcpy(&got, quantity.value_cell, 4);
    EXPECT_EQ(got, 1.5f);
    ASSERT_EQ(start_monitor_dyn_attr(s, counter, 1, v, kModeShm, nullptr), 0);
    EXPECT_EQ(uint32_t(counter.cell_reference), 4096u);
    // A value of another width is not stored into the cell.
    DynAttrCell narrow = dyn(QV_INT32, kVarCounter);
    AttrValue wide{3, QV_INT64, {}};
    wide.rm_value.val_int64 = -1;
    ASSERT_EQ(start_monitor_dyn_attr(s, narrow, 1, wide, kModeShm, nullptr), 0);
    EXPECT_EQ(rd32(static_cast<uint8_t*>(narrow.value_cell)), 2u);  // still the free-chain word
    // Reporting mode 2 is refused; State attributes get no cell.
    DynAttrCell other = dyn(QV_INT32, kVarCounter);
    EXPECT_EQ(start_monitor_dyn_attr(s, other, 1, q, kModeRefused, nullptr), kErrInternal);
    EXPECT_EQ(other.monitoring, 0);
    DynAttrCell state = dyn(QV_INT32, 2);
    ASSERT_EQ(start_monitor_dyn_attr(s, state, 1, q, kModeShm, nullptr), 0);
    EXPECT_EQ(state.value_cell, nullptr);
    EXPECT_EQ(state.monitoring, 1);
}

TEST_F(Cells, SegmentOfAnotherUserIsRefused) {
    Segment seg(2 * kPage);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(seg.id, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = 1;
    if (shmctl(seg.id, IPC_SET, &ds) != 0)
        GTEST_SKIP() << "needs real root to give the segment away";
    ShmCells s;
    EXPECT_EQ(s.attach(seg.id, nullptr), kErrInternal);
    EXPECT_EQ(s.query_id(), -1);
}

// The hub removes a segment that is exhausted (or damaged) and gives the
// manager a larger one on its next connection: the library then reports
// -1 and takes the new id; cells in use keep their offsets, addresses and
// values, and the pages taken their classes.
TEST_F(Cells, ASegmentTheHubRemovedMakesWayForTheNextOne) {
    Segment a(3 * kPage), b(4 * kPage), small(2 * kPage);
    ShmCells s;
    ASSERT_EQ(s.attach(a.id, nullptr), 0);
    void* four = nullptr;
    void* eight = nullptr;
    uint32_t ref = 0;
    ASSERT_EQ(s.alloc(kCell4, &four, &ref, nullptr), 0);
    ASSERT_EQ(s.alloc(kCell8, &eight, &ref, nullptr), 0);
    EXPECT_EQ(ref, 8192u);
    store_cell(four, QV_INT32, qv_value_t{.val_int32 = -7});
    store_cell(eight, QV_UINT64, qv_value_t{.val_uint64 = 0x1122334455667788ull});
    EXPECT_EQ(s.id_to_report(), a.id) << "kept while the hub has it";
    EXPECT_EQ(s.attach(b.id, nullptr), kErrInternal);

    ASSERT_EQ(shmctl(a.id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(s.id_to_report(), -1);
    EXPECT_EQ(s.query_id(), a.id) << "its cells are in use";
    EXPECT_EQ(s.attach(small.id, nullptr), kErrInternal) << "too small for the pages taken";
    ASSERT_EQ(s.attach(b.id, nullptr), 0);
    EXPECT_EQ(s.query_id(), b.id);
    EXPECT_EQ(s.id_to_report(), b.id);
    shmid_ds ds{};
    EXPECT_NE(shmctl(a.id, IPC_STAT, &ds), 0) << "the old one is left";
    a.id = -1;
    EXPECT_EQ(rd32(static_cast<uint8_t*>(four)), uint32_t(-7));
    EXPECT_EQ(rd64(static_cast<uint8_t*>(eight)), 0x1122334455667788ull);
    // The records' pointers reach the new segment, as the hub reads it.
    store_cell(four, QV_INT32, qv_value_t{.val_int32 = 42});
    const auto* hub = static_cast<const uint8_t*>(shmat(b.id, nullptr, SHM_RDONLY));
    ASSERT_NE(hub, reinterpret_cast<const uint8_t*>(-1));
    EXPECT_EQ(rd32(hub + 4096), 42u);
    EXPECT_EQ(rd64(hub + 8192), 0x1122334455667788ull);
    EXPECT_EQ(rd32(hub + 4100), 2u) << "the free chain came along";
    shmdt(hub);
    void* more[2] = {};
    ASSERT_EQ(s.alloc(kCell4, &more[0], &ref, nullptr), 0);
    EXPECT_EQ(ref, 4100u);
    ASSERT_EQ(s.alloc(kCell8, &more[1], &ref, nullptr), 0);
    EXPECT_EQ(ref, 8200u);
    // With no cell in use a removed segment is left at once; the next one
    // starts afresh.
    for (void* cell : {four, eight, more[0], more[1]}) ASSERT_EQ(s.free_cell(cell, nullptr), 0);
    ASSERT_EQ(shmctl(b.id, IPC_RMID, nullptr), 0);
    EXPECT_EQ(s.id_to_report(), -1);
    EXPECT_EQ(s.query_id(), -1);
    b.id = -1;
    Segment next(2 * kPage);
    ASSERT_EQ(s.attach(next.id, nullptr), 0);
    EXPECT_EQ(alloc_ref(s, kCell8), 4096u);
}
