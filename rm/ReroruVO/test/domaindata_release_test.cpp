// A class of the domain's data (interfaces, groups, tie-breakers) going
// away while a resource of it is being reported by the class's monitor:
// each resource leaves the monitor while still whole, the report in flight
// ended first, before any resource is deleted.  The class control point is
// built by the daemon's control point with the resource manager API over
// the class database, no hub needed.
// With the same control point, the domain's journal read on one thread
// (its versions, its pending updates) while another thread commits a
// peer's updates into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "DomainObjects.h"
#include "PeerNodeRccp.h"
#include "ReroruVORmcp.h"
#include "qvtest/testsupport.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "rvo_cdb.h"

namespace {

// What became of the reports of the resources, kept outside them as they
// are freed.
struct ReportLog {
    std::atomic<int> inflight{0};
    std::atomic<int> started{0};
    std::atomic<bool> touchedWhileDying{false};
};

const ResourceAttrTable kNoAttrs{nullptr, 0, -1};

// A resource whose report takes a while and whose destructor waits for a
// report in flight to end: a report that finds the destructor begun ran
// on a half-destroyed object.
class SlowReported : public DomainDataRcp {
  public:
    SlowReported(DomainDataRccp* rccp, ReportLog* log)
        : DomainDataRcp(nullptr, rccp, 1, kNoAttrs), itsLog(log) {}
    ~SlowReported() override {
        itsDying = true;
        EXPECT_TRUE(qvtest::eventually([&] { return itsLog->inflight == 0; }));
    }
    void reportDynAttributeValues(int*, unsigned int,
                                  telk_rmf::RMAttributeValueResponse*) override {
        struct InFlight {
            std::atomic<int>* n;
            ~InFlight() { --*n; }
        } guard{&itsLog->inflight};
        ++itsLog->inflight;
        ++itsLog->started;
        usleep(300000);
        if (itsDying) itsLog->touchedWhileDying = true;
    }

  private:
    ReportLog* itsLog;
    std::atomic<bool> itsDying{false};
};

// The group class's name (one of the daemon's domain data classes) with a
// monitor of the test's; its tables are none.
class MonitoredClass : public DomainDataRccp {
  public:
    MonitoredClass(ReroruVORmcp* rmcp, telk_rmf::RMMonitor* monitor)
        : DomainDataRccp("Zyb.CommunicationGroup", RM_OBJECT_BASIC, rmcp, false),
          itsMonitor(monitor) {}
    ~MonitoredClass() override { releaseTables(); }
    telk_rmf::RMMonitor* getMonitor() override { return itsMonitor; }
    void release() { releaseTables(); }

  private:
    telk_rmf::RMMonitor* itsMonitor;
};

class DomainDataRelease : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ("", rvotest::prepareNoDomainApi());
        try {
            pRmcp = new ReroruVORmcp("Zyb.ReroruVO", 1, 0);
        } catch (std::exception& e) {
            FAIL() << e.what();
        }
    }
    static void TearDownTestSuite() {
        delete pRmcp;
        pRmcp = nullptr;
    }
};

TEST_F(DomainDataRelease, ResourcesLeaveTheMonitorBeforeAnyIsDeleted) {
    ASSERT_NE(nullptr, pRmcp);
    // Reported by the monitor thread (0) and on an update thread (1).
    for (unsigned flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        telk_rmf::RMMonitor monitor;
        MonitoredClass cls(pRmcp, &monitor);
        ReportLog log;
        std::vector<SlowReported*> resources;
        for (int i = 0; i < 3; ++i) {
            resources.push_back(new SlowReported(&cls, &log));
            monitor.addRcpAttribute(resources.back(), 1, 0, flags);
        }
        ASSERT_TRUE(qvtest::eventually([&] { return log.inflight > 0; }));
        cls.release();
        EXPECT_FALSE(log.touchedWhileDying);
        for (SlowReported* r : resources) EXPECT_EQ(0u, monitor.countEntries(r));
        EXPECT_EQ(0, log.inflight);
    }
}

// The reads take the journal's lock against the commit (under
// ThreadSanitizer an unheld read of the committed version is reported);
// the versions read never go back.
TEST_F(DomainDataRelease, TheJournalIsReadWhileAnotherThreadCommits) {
    ASSERT_NE(nullptr, pRmcp);
    const std::string sender = "VuSeNdErDoMaInAbCdEfGh", receiver = "VuReCeIvErDoMaInAbCdEf";
    ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/" + sender + " /var/qv/" + receiver +
                               " && mkdir -p /var/qv/" + sender + "/cfg /var/qv/" + sender +
                               "/registry/local_tree /var/qv/" + receiver + "/cfg /var/qv/" +
                               receiver + "/registry/local_tree")
                     .status);
    telk_rmf::RMVerUpd* update = newDomainVerUpd(sender.c_str());
    telk_rmf::RMVerUpd* peer = newDomainVerUpd(receiver.c_str());
    VerUpdJournal journal(peer);
    const uint64_t first = journal.getCommittedVersion();
    constexpr int kCommits = 40;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread committer([&] {
        try {
            for (int i = 0; i < kCommits; ++i) {
                rm_attribute_value_t value{};
                value.rm_attribute_id = kPnActiveVersionChanging;
                value.rm_data_type = QV_UINT32;
                value.rm_value.val_uint32 = uint32_t(i & 1);
                update->chgClass(kObjectPeerNode, &value, 1, nullptr);
                void* data = nullptr;
                unsigned int length = 0;
                update->getUpdates(&data, &length);
                std::vector<unsigned char> sent(static_cast<unsigned char*>(data),
                                                static_cast<unsigned char*>(data) + length);
                update->clearUpdates();
                journal.mountTree();
                journal.applyUpdates(sent.data(), unsigned(sent.size()));
                journal.commitUpdates(sent.data());
                journal.unmountTree();
            }
        } catch (std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
        done = true;
    });
    uint64_t last = 0;
    int backwards = 0;
    while (!done) {
        try {
            const uint64_t v = journal.getCommittedVersion();
            if (v < last) ++backwards;
            last = v;
            journal.getObjectVersion(kObjectPeerNode);
            void* data = nullptr;
            unsigned int length = 0;
            journal.getUpdates(&data, &length);
        } catch (std::exception& e) {
            ADD_FAILURE() << e.what();
            break;
        }
    }
    committer.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, backwards);
    EXPECT_LT(first, journal.getCommittedVersion());
    delete peer;
    delete update;
}

}  // namespace
