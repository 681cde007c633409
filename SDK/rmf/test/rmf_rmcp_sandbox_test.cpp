// The resource-manager control point without a hub: identity, handles,
// dispatch-thread slots, cluster trees behind links, reservations and the
// bit arrays of a resource control point.  Runs as root in the sandbox
// (node id file, /var/qv).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"

using namespace telk_rmf;

namespace {

// No resource manager API (flag 2) and no cluster tree (flag 1).
constexpr unsigned kLocalOnly = 3;

class Waiter : public RMRunnable {
  public:
    explicit Waiter(std::atomic<bool>* release) : RMRunnable(0, 0, 1, 1), release(release) {}
    void* run(void*) override {
        while (!release->load()) usleep(1000);
        return nullptr;
    }
    std::atomic<bool>* release;
};

TEST(RmcpLocal, IdentityAndHandlesWithNodeFFFFWhenNotFixed) {
    RMRmcp rmcp("TestRM", 1, nullptr, 0, kLocalOnly);
    EXPECT_EQ(&rmcp, pRMRmcp);
    EXPECT_STREQ("TestRM", rmcp.getResourceManagerName());
    EXPECT_STREQ("IW", rmcp.getClusterName());
    EXPECT_NE(0u, rmcp.getNodeId());
    EXPECT_EQ(nullptr, rmcp.getTree());

    qv_resource_handle_t h[3] = {};
    RMRmcp::makeResourceHandles(7, 3, 0, 3, h);
    for (auto& x : h) {
        EXPECT_EQ(7u, cu_get_resource_class_id_1(&x));
        EXPECT_EQ(0xFFFF, x.header_halves[1]) << "node number";
    }
    EXPECT_FALSE(cu_rsrcs_are_same_1(&h[0], &h[1]));
    qv_resource_handle_t none{};
    RMRmcp::makeResourceHandles(7, 3, 0, 0, &none);  // count 0 writes nothing
    const qv_resource_handle_t zero{};
    EXPECT_EQ(0, memcmp(&zero, &none, sizeof none));
}

TEST(RmcpLocal, The257thThreadIsRefusedUnlessASlotsThreadEnded) {
    RMRmcp rmcp("TestRM", 1, nullptr, 0, kLocalOnly);
    std::atomic<bool> release{false}, releaseOne{false};
    std::vector<Waiter*> threads;
    for (int i = 0; i < 256; ++i) {
        auto* w = new Waiter(i == 5 ? &releaseOne : &release);
        w->start(nullptr);
        unsigned long tid = 0;
        rmcp.startCallbackThread(&tid, w);
        EXPECT_EQ(tid, static_cast<unsigned long>(w->getThreadId()));
        threads.push_back(w);
    }
    auto* extra = new Waiter(&release);
    extra->start(nullptr);
    EXPECT_THROW(rmcp.startCallbackThread(nullptr, extra), RMTooManyThreads);
    // The thread of slot 5 ends: its slot is taken by the next one.
    releaseOne = true;
    ASSERT_TRUE(qvtest::eventually([&] { return !threads[5]->getRunning(); }));
    rmcp.startCallbackThread(nullptr, extra);
    release = true;
    // Destruction stops and frees all 256 (ASan sees any leak).
}

TEST(RmcpLocal, ClusterTreesFollowLinksAndAreCounted) {
    ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/registry/local_tree /var/qv/c0ffee/registry/"
                               "local_tree && cd /var/qv && rm -f Alpha Beta Loop1 Loop2 && "
                               "ln -s Beta Alpha && ln -s /var/qv/c0ffee Beta && "
                               "ln -s Loop2 Loop1 && ln -s Loop1 Loop2")
                     .status);
    RMRmcp rmcp("TestRM", 1, nullptr, 0, kLocalOnly);
    RMTree* iw = rmcp.openClusterTree("IW");
    EXPECT_STREQ("/var/qv/IW/registry/local_tree", iw->getPath());
    // A chain of two links, the first relative to its directory.
    RMTree* c = rmcp.openClusterTree("Alpha");
    EXPECT_STREQ("/var/qv/c0ffee/registry/local_tree", c->getPath());
    EXPECT_EQ(c, rmcp.openClusterTree("c0ffee"));
    rmcp.closeClusterTree(c);
    EXPECT_EQ(c, rmcp.openClusterTree("/var/qv/c0ffee/registry/local_tree"));  // still open
    rmcp.closeClusterTree(c);
    rmcp.closeClusterTree(c);
    rmcp.closeClusterTree(reinterpret_cast<RMTree*>(&rmcp));  // unknown: nothing
    EXPECT_THROW(rmcp.openClusterTree("Loop1"), RMOperError);
    // The tree left open is deleted with the control point.
    (void)iw;
}

TEST(RmcpLocal, ReservationsAndBitArraysOfAResource) {
    RMRmcp rmcp("TestRM", 1, nullptr, 0, kLocalOnly);
    qv_resource_handle_t h{};
    RMRmcp::makeResourceHandles(2, 1, 1, 1, &h);
    auto* rcp = new RMRcp(&h, nullptr, 1u);
    int mon = -1, notify = -1;
    rcp->setMonitoringFlag(40);
    rcp->getFlagLengths(&mon, &notify);
    EXPECT_EQ(64, mon);
    EXPECT_EQ(32, notify);
    rcp->setNotificationFlag(5);
    rcp->setMonitoringFlag(200);  // regrowth keeps both arrays' bits
    rcp->getFlagLengths(&mon, &notify);
    EXPECT_EQ(256, mon);
    EXPECT_EQ(32, notify);
    EXPECT_TRUE(rcp->testMonitoringFlag(40));
    EXPECT_TRUE(rcp->testNotificationFlag(5));
    EXPECT_FALSE(rcp->testNotificationFlag(500));  // beyond: 0, no growth
    rcp->clearMonitoringFlag(40);
    rcp->clearMonitoringFlag(200);
    EXPECT_FALSE(rcp->isMonitored());
    EXPECT_TRUE(rcp->isNotificationEnabled());

    // The last reservation of a live resource is refused (traced), the RCP
    // stays; a deleted one goes with its last reservation.
    rcp->unreserve();
    EXPECT_EQ(0, rcp->getReserveCount());
    rcp->reserve();
    rcp->reserve();
    rcp->deleteRcp();
    EXPECT_TRUE(rcp->isDeleted());
    EXPECT_EQ(1, rcp->getReserveCount());
    rcp->unreserve();  // deletes it (ASan would see a use after this)
}

}  // namespace
