// A class of the domain's data (interfaces, groups, tie-breakers) going
// away while a resource of it is being reported by the class's monitor:
// each resource leaves the monitor while still whole, the report in flight
// ended first, before any resource is deleted.  The class control point is
// built by the daemon's control point with the resource manager API over
// the class database, no hub needed.
// With the same control point, the domain's journal read on one thread
// (its versions, its pending updates) while another thread commits a
// peer's updates into it; changes recorded and sent on one thread while
// the group thread takes the pending updates again and applies a peer's;
// a block taken for a send kept through the next take; the versions read
// for two peers at once; an abort's reset of versions beside a reader; and
// the peer-node class's version update under way when the manager's
// clean-up stops the classes' own threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ClassAttrOps.h"
#include "CurrentDomain.h"
#include "DomainObjects.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "PeerNodeRccp.h"
#include "ReroruVORmcp.h"
#include "TelkParametersRccp.h"
#include "idle_domain.h"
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

// This node's journal of a domain and a peer's that records what this
// node receives, in fresh directories under /var/qv.
struct TwoJournals {
    TwoJournals(const std::string& ownId, const std::string& peerId) {
        std::string command = "rm -rf /var/qv/" + ownId + " /var/qv/" + peerId;
        for (const std::string& id : {ownId, peerId})
            command += " && mkdir -p /var/qv/" + id + "/cfg /var/qv/" + id + "/registry/local_tree";
        EXPECT_EQ(0, qvtest::shell(command).status);
        own = newDomainVerUpd(ownId.c_str());
        peer = newDomainVerUpd(peerId.c_str());
    }
    ~TwoJournals() {
        delete peer;
        delete own;
    }
    telk_rmf::RMVerUpd* own;
    telk_rmf::RMVerUpd* peer;
};

// The peer-node class's ActiveVersionChanging, a change the tests record.
rm_attribute_value_t versionChanging(uint32_t value) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = kPnActiveVersionChanging;
    v.rm_data_type = QV_UINT32;
    v.rm_value.val_uint32 = value;
    return v;
}

// The updates recorded in `verUpd`, taken as a peer receives them, and the
// object's cleared.
std::vector<unsigned char> takenUpdates(telk_rmf::RMVerUpd* verUpd) {
    void* data = nullptr;
    unsigned int length = 0;
    verUpd->getUpdates(&data, &length);
    std::vector<unsigned char> sent(static_cast<unsigned char*>(data),
                                    static_cast<unsigned char*>(data) + length);
    verUpd->clearUpdates();
    return sent;
}

// A change recorded in `verUpd` and taken as a peer receives it.
std::vector<unsigned char> peerUpdate(telk_rmf::RMVerUpd* verUpd, uint32_t value) {
    rm_attribute_value_t v = versionChanging(value);
    verUpd->chgClass(kObjectPeerNode, &v, 1, nullptr);
    return takenUpdates(verUpd);
}

// A peer's updates applied and committed into `journal` as the group
// thread does.
void commitUpdates(VerUpdJournal& journal, std::vector<unsigned char> sent) {
    journal.mountTree();
    journal.applyUpdates(sent.data(), unsigned(sent.size()));
    journal.commitUpdates(sent.data());
    journal.unmountTree();
}

// A peer's change committed into `journal`.
void commitPeerUpdate(VerUpdJournal& journal, telk_rmf::RMVerUpd* peer, uint32_t value) {
    commitUpdates(journal, peerUpdate(peer, value));
}

// The reads take the journal's lock against the commit (under
// ThreadSanitizer an unheld read of the committed version is reported);
// the versions read never go back.
TEST_F(DomainDataRelease, TheJournalIsReadWhileAnotherThreadCommits) {
    ASSERT_NE(nullptr, pRmcp);
    TwoJournals journals("VuReCeIvErDoMaInAbCdEf", "VuSeNdErDoMaInAbCdEfGh");
    VerUpdJournal journal(journals.own);
    const uint64_t first = journal.getCommittedVersion();
    constexpr int kCommits = 40;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread committer([&] {
        try {
            for (int i = 0; i < kCommits; ++i) commitPeerUpdate(journal, journals.peer, i & 1);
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
}

// The current domain of the daemon's changes, its journal the test's.
class JournalDomain : public IdleDomain {
  public:
    explicit JournalDomain(DomainJournal* journal) : itsJournal(journal) {}
    DomainJournal* getJournal() override { return itsJournal; }

  private:
    DomainJournal* itsJournal;
};

// A change sent by a dispatch thread (recorded, its updates taken for the
// send, cleared when the send fails here for want of a group) while the
// group thread takes the pending updates again after a collision and
// applies and commits a peer's: the recording and the taking meet in the
// object's pending updates unless they are serialised (under
// ThreadSanitizer a recording beside a take is reported).
TEST_F(DomainDataRelease, ChangesAreRecordedWhileTheGroupThreadTakesAndApplies) {
    ASSERT_NE(nullptr, pRmcp);
    TwoJournals journals("VuLoCaLdOmAiNaBcDeFgHi", "VuPeErDoMaInAbCdEfGhIj");
    VerUpdJournal journal(journals.own);
    JournalDomain domain(&journal);
    pCurrentDomain = &domain;
    // The changes go on until the group thread has taken and applied a
    // few times beside them.
    constexpr int kChanges = 40, kApplied = 10;
    std::atomic<bool> done{false}, failed{false};
    std::atomic<int> applied{0}, sends{0}, unsent{0};
    std::thread dispatcher([&] {
        for (int i = 0; i < kChanges || (applied < kApplied && !failed); ++i) {
            ++sends;
            rm_attribute_value_t value = versionChanging(i & 1);
            try {
                sendRecordedUpdate(
                    [&](telk_rmf::RMVerUpd* verUpd) {
                        verUpd->chgClass(kObjectPeerNode, &value, 1, nullptr);
                    },
                    UpdateConfigRequest_NoTopology);
            } catch (std::exception&) {
                ++unsent;
            }
        }
        done = true;
    });
    while (!done) {
        try {
            void* data = nullptr;
            unsigned int length = 0;
            journal.getUpdates(&data, &length);
            commitPeerUpdate(journal, journals.peer, uint32_t(applied++ & 1));
        } catch (std::exception& e) {
            ADD_FAILURE() << e.what();
            failed = true;
            break;
        }
    }
    dispatcher.join();
    pCurrentDomain = nullptr;
    // No group here: every send failed, after its changes were taken.
    EXPECT_EQ(sends.load(), unsent.load());
    void* data = nullptr;
    unsigned int length = 0;
    journal.getUpdates(&data, &length);
    EXPECT_EQ(nullptr, data);
}

// The block a sender takes stays what it took while the journal takes its
// pending updates again (another thread's send, or this one's after a
// collision) after a peer's commit moved the versions: every take writes
// the version record at the end of the journal's own block again.
TEST_F(DomainDataRelease, ATakenBlockKeepsItsBytesThroughTheNextTake) {
    ASSERT_NE(nullptr, pRmcp);
    TwoJournals journals("VuTaKeNbLoCkAbCdEfGhIj", "VuTaKeNpEeRaBcDeFgHiJk");
    VerUpdJournal journal(journals.own);
    rm_attribute_value_t value = versionChanging(1);
    VerUpdRecordLock(journals.own)->chgClass(kObjectPeerNode, &value, 1, nullptr);
    const auto first = takePendingUpdates(journals.own);
    ASSERT_FALSE(first.empty());
    const std::vector<unsigned char> taken(first.begin(), first.end());
    commitPeerUpdate(journal, journals.peer, 0);
    // The resend's take, through the journal as the provider takes it.
    const std::vector<uint8_t> again = journal.takeUpdates();
    ASSERT_EQ(taken.size(), again.size());
    EXPECT_NE(taken, std::vector<unsigned char>(again.begin(), again.end()))
        << "the commit left the version record as it was";
    EXPECT_EQ(taken, std::vector<unsigned char>(first.begin(), first.end()));
    VerUpdRecordLock(journals.own)->clearUpdates();
}

// Two peers' versions read at once, each under the journal's read lock as
// the remote operations read them: the buffer the library answers with is
// its own, and two readers must not both write it (under ThreadSanitizer
// two fillings are reported); each copy is the whole of what was
// committed.
TEST_F(DomainDataRelease, TwoReadersTakeTheVersionsAtOnce) {
    ASSERT_NE(nullptr, pRmcp);
    TwoJournals journals("VuVeRsIoNsDoMaInAbCdEf", "VuVeRsIoNsPeErAbCdEfGh");
    VerUpdJournal journal(journals.own);
    commitPeerUpdate(journal, journals.peer, 1);
    const uint64_t committed = journal.getCommittedVersion();
    ASSERT_NE(0u, committed);
    // Each reads until both have read a while, so the two overlap.
    constexpr int kReads = 200;
    std::atomic<int> reads[2] = {0, 0};
    auto read = [&](int me, std::vector<std::vector<unsigned char>>* copies) {
        for (; reads[me] < kReads || reads[1 - me] < kReads; ++reads[me]) {
            VerUpdReadLock held(journals.own);
            void* versions = nullptr;
            unsigned int length = 0;
            journals.own->getVersions(&versions, &length);
            copies->emplace_back(static_cast<unsigned char*>(versions),
                                 static_cast<unsigned char*>(versions) + length);
        }
    };
    std::vector<std::vector<unsigned char>> first, second;
    std::thread other(read, 1, &second);
    read(0, &first);
    other.join();
    for (const auto* copies : {&first, &second})
        for (const auto& c : *copies) {
            ASSERT_LE(28u, c.size());
            uint64_t version = 0;
            std::memcpy(&version, c.data() + 8, sizeof version);
            EXPECT_EQ(committed, version);
        }
}

// The abort of a received block while another thread reads the journal's
// versions: the abort's recovery finds a committed file gone and resets its
// version and the committed version in the version image, which must wait
// for the readers as a commit does (under ThreadSanitizer the reset beside
// a reader is reported); a reader sees both versions reset or neither.
TEST_F(DomainDataRelease, AnAbortResetsVersionsWhileAnotherThreadReadsThem) {
    ASSERT_NE(nullptr, pRmcp);
    const std::string own = "VuReSeTdOmAiNaBcDeFgHi", peer = "VuReSeTpEeRaBcDeFgHiJk";
    TwoJournals journals(own, peer);
    VerUpdJournal journal(journals.own);
    const std::string source = "/var/qv/" + peer + "/cfg/telk.params";
    const std::string target = "/var/qv/" + own + "/cfg/telk.params";
    ASSERT_EQ(0, qvtest::shell("echo TS_LogSize=1 > " + source).status);
    auto commitFile = [&] {
        journals.peer->replaceFile(kObjectTelkParamsFile, const_cast<char*>(source.c_str()),
                                   nullptr);
        commitUpdates(journal, takenUpdates(journals.peer));
    };
    commitFile();
    ASSERT_NE(0u, journal.getObjectVersion(kObjectTelkParamsFile));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            VerUpdReadLock held(journals.own);
            void* versions = nullptr;
            unsigned int length = 0;
            journals.own->getVersions(&versions, &length);
            const auto* v = static_cast<const unsigned char*>(versions);
            uint64_t committed = 0, file = 0;
            uint32_t count = 0;
            std::memcpy(&committed, v + 8, sizeof committed);
            std::memcpy(&count, v + 16, sizeof count);
            for (uint32_t i = 0; i < count && 20 + 12 * (i + 1) <= length; ++i) {
                uint32_t id = 0;
                std::memcpy(&id, v + 20 + 12 * i, sizeof id);
                if (id == kObjectTelkParamsFile) std::memcpy(&file, v + 24 + 12 * i, sizeof file);
            }
            if ((committed == 0) != (file == 0)) ++torn;
            ++reads;
        }
    });
    EXPECT_TRUE(qvtest::eventually([&] { return reads > 0; }));
    constexpr int kAborts = 20;
    for (int i = 0; i < kAborts; ++i) {
        SCOPED_TRACE(i);
        if (::unlink(target.c_str()) != 0) {
            ADD_FAILURE() << "no committed file to lose";
            break;
        }
        journal.mountTree();
        journal.abortUpdates();
        journal.unmountTree();
        EXPECT_EQ(0u, journal.getCommittedVersion());
        commitFile();
    }
    done = true;
    reader.join();
    EXPECT_EQ(0, torn.load());
}

// The node count the version update's quorum test asks for, held until
// the class's stop has returned or a second has passed: an update still
// running once the stop returned would go on to the domain and the node
// points the clean-up frees next.
class HeldNodes : public PeerNodeClass {
  public:
    int getNumNodes() override {
        std::unique_lock<std::mutex> hold(itsLock);
        itsEntered = true;
        itsChanged.notify_all();
        itsChanged.wait_for(hold, std::chrono::seconds(1), [&] { return itsStopped; });
        itsRanAfterStop = itsRanAfterStop || itsStopped;
        return 1;
    }
    PeerNodeResource* findRcpByNodeNumber(int) override { return nullptr; }
    uint32_t getCommittedTelkVersionNum() override { return 0; }
    bool waitEntered() {
        std::unique_lock<std::mutex> hold(itsLock);
        return itsChanged.wait_for(hold, qvtest::kPatience, [&] { return itsEntered; });
    }
    void stopped() {
        std::lock_guard<std::mutex> hold(itsLock);
        itsStopped = true;
        itsChanged.notify_all();
    }
    bool ranAfterStop() {
        std::lock_guard<std::mutex> hold(itsLock);
        return itsRanAfterStop;
    }

  private:
    std::mutex itsLock;
    std::condition_variable itsChanged;
    bool itsEntered = false, itsStopped = false, itsRanAfterStop = false;
};

// The manager's clean-up stops every class's own threads before it frees
// any control point: the peer-node class's stop waits for its version
// update under way.
TEST_F(DomainDataRelease, AVersionUpdateUnderWayEndsBeforeTheClassStopReturns) {
    ASSERT_NE(nullptr, pRmcp);
    ASSERT_EQ(nullptr, pCurrentDomain.load());
    PeerNodeRccp nodes("Zyb.PeerNode", RM_OBJECT_BASIC, pRmcp);
    IdleDomain domain;
    HeldNodes held;
    pCurrentDomain = &domain;
    pPeerNodeRccp = &held;
    nodes.schedVersionUpd(0, 0);
    ASSERT_TRUE(held.waitEntered());
    std::thread stopper([&] {
        nodes.stopOwnThreads();
        held.stopped();
    });
    stopper.join();
    EXPECT_FALSE(held.ranAfterStop());
    pPeerNodeRccp = &nodes;
    pCurrentDomain = nullptr;
}

}  // namespace
