// The method-table stubs called as the resource manager API calls them,
// with the library's default tables of a real rm_init (no hub): trace
// records at Info levels 0, 1 and 2, redirection, deleted resources,
// refused selections, unbinding without tokens and the end of the API.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdb_fixture.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf_test_cdb.h"
#include "trace_file_reader.h"

using namespace telk_rmf;

namespace {

// What the fake library response objects were told.
std::vector<std::string> g_calls;
std::string Err(cu_error_t* e) {
    if (e == nullptr) return "ok";
    char b[32];
    snprintf(b, sizeof b, "0x%x", unsigned(e->cu_error_id));
    return std::string(b) + (e->cu_msg_default ? std::string(" ") + e->cu_msg_default : "");
}

rm_attribute_value_response_t ValueLib() {
    rm_attribute_value_response_t r{};
    r.AttributeValueResponse = [](rm_attribute_value_response_t*, rm_attribute_value_t* v) {
        g_calls.push_back("value " + std::to_string(v->rm_attribute_id));
        return 0;
    };
    r.AttributeValueErrorResponse = [](rm_attribute_value_response_t*, viz_attribute_id_t id,
                                       cu_error_t* e) {
        g_calls.push_back("error " + std::to_string(id) + " " + Err(e).substr(0, 7));
        return 0;
    };
    r.ResponseComplete = [](rm_attribute_value_response_t*) {
        g_calls.push_back("complete");
        return 0;
    };
    r.RedirectResponse = [](rm_attribute_value_response_t*, uint64_t n) {
        g_calls.push_back("redirect " + std::to_string(n));
        return 0;
    };
    return r;
}
rm_attribute_id_response_t IdLib() {
    rm_attribute_id_response_t r{};
    r.AttributeIdResponse = [](rm_attribute_id_response_t*, viz_attribute_id_t id, cu_error_t* e) {
        g_calls.push_back("id " + std::to_string(id) + " " + Err(e).substr(0, 7));
        return 0;
    };
    r.ResponseComplete = [](rm_attribute_id_response_t*) {
        g_calls.push_back("complete");
        return 0;
    };
    return r;
}
rm_get_acl_response_t AclLib() {
    rm_get_acl_response_t r{};
    r.GetAclResponse = [](rm_get_acl_response_t*, qv_binary_t* acl, cu_error_t* e) {
        g_calls.push_back(std::string("acl ") + (acl ? "some " : "none ") + Err(e).substr(0, 7));
        return 0;
    };
    return r;
}
rm_define_resource_response_t DefineLib() {
    rm_define_resource_response_t r{};
    r.DefineResourceResponse = [](rm_define_resource_response_t*, qv_resource_handle_t*,
                                  cu_error_t* e) {
        g_calls.push_back("define " + Err(e).substr(0, 7));
        return 0;
    };
    r.RedirectResponse = [](rm_define_resource_response_t*, uint64_t n) {
        g_calls.push_back("redirect " + std::to_string(n));
        return 0;
    };
    return r;
}
rm_simple_response_t SimpleLib() {
    rm_simple_response_t r{};
    r.SimpleResponse = [](rm_simple_response_t*, cu_error_t* e) {
        g_calls.push_back("simple " + Err(e).substr(0, 7));
        return 0;
    };
    r.RedirectResponse = [](rm_simple_response_t*, uint64_t n) {
        g_calls.push_back("redirect " + std::to_string(n));
        return 0;
    };
    return r;
}
rm_enum_resources_response_t EnumLib() {
    rm_enum_resources_response_t r{};
    r.ResponseCompleteError = [](rm_enum_resources_response_t*, cu_error_t* e) {
        g_calls.push_back("complete-error " + Err(e).substr(0, 7));
        return 0;
    };
    r.ResponseComplete = [](rm_enum_resources_response_t*) {
        g_calls.push_back("complete");
        return 0;
    };
    return r;
}

// A class that sends define to node 7 and counts what it was asked.
class Redirecting : public RMRccp {
  public:
    explicit Redirecting(RMRmcp* rmcp) : RMRccp("Zyb.Sample", RM_OBJECT_BASIC, rmcp) {}
    unsigned long long getTargetNodeId(RMClassOps op) override {
        asked.push_back(op);
        return op == RM_CLSOPS_DEFINE_RESOURCE ? 7 : 0;
    }
    void refreshConfig(RMSimpleResponse* r) override { r->simpleResponse(nullptr); }
    void coordinatorElected(RMSimpleResponse* r) override {
        ++elected;
        r->simpleResponse(nullptr);
    }
    std::vector<int> asked;
    int elected = 0;
};

class Stubs : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C.UTF-8");
        ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc && "
                                   "chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        trace = trtest::temp_file_path("rmftrace");
        g_calls.clear();
    }
    void TearDown() override {
        tr_set_trace_levels_1("_RMF:*=0");
        tr_set_filename_1(nullptr);
        unlink(trace.c_str());
    }
    void level(int n) {
        ASSERT_EQ(0, tr_set_filename_1(trace.c_str()));
        ASSERT_EQ(0, tr_set_trace_levels_1(("_RMF:Info=" + std::to_string(n)).c_str()));
    }
    // The "_RMF" record ids written so far, in order.
    std::vector<uint32_t> records() {
        tr_flush_1();
        const std::vector<uint8_t> f = trtest::read_file(trace);
        bool ok = false;
        std::vector<uint32_t> ids;
        for (const auto& r : trtest::used_records(f, ok))
            if (r.component == "_RMF") ids.push_back(r.trace_point);
        return ids;
    }
    std::string trace;
};

TEST_F(Stubs, TraceLevelsRedirectionDeletedResourcesAndSelections) {
    RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
    Redirecting rccp(&rmcp);
    EXPECT_EQ(2, rccp.getResourceClassId());
    qv_resource_handle_t h{};
    rccp.makeResourceHandles(1, 1, 1, &h);
    auto* rcp = new RMRcp(&h, &rccp, 1u);
    rm_RCP_methods_t* m = rccp.getRcpMethods();
    rm_RCCP_methods_t* c = rccp.getRccpMethods();
    viz_attribute_id_t ids[3] = {0, 1, 2};

    // Info levels 0, 1 and 2 of one GetAttributeValues (default answer:
    // service not available per id).
    std::map<int, std::vector<uint32_t>> seen;
    const void* traced = nullptr;  // the library structure of the level 2 call
    for (int lv : {0, 1, 2}) {
        level(lv);
        const size_t before = records().size();
        auto lib = ValueLib();
        traced = &lib;
        m->GetAttributeValues(rcp, &lib, ids, 2);
        auto all = records();
        seen[lv].assign(all.begin() + long(before), all.end());
    }
    EXPECT_TRUE(seen[0].empty());
    // Level 1: the stub's entry and exit ids, each wrapper answer's bare ids.
    EXPECT_EQ((std::vector<uint32_t>{188, 349, 351, 349, 351, 285, 287, 190}), seen[1]);
    // Level 2: the data records, one per attribute id.
    EXPECT_EQ((std::vector<uint32_t>{189, 118, 118, 350, 352, 350, 352, 286, 288, 190}), seen[2]);
    // Read back through the framework's template, the 8-byte pointers come
    // out whole in the stub's record and in the wrappers' records.
    {
        tr_flush_1();
        const auto dump =
            qvtest::run({qvtest::bin("ringdump"), "-t", QV_SOURCE_DIR "/SDK/rmf/trace", trace});
        char pointer[40];
        std::snprintf(pointer, sizeof pointer, "response=0x%016llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(traced)));
        const std::string& out = dump.out;
        EXPECT_EQ("", dump.err);                     // every entry of the template parses
        const std::string stub = "id=0x000000bd\n";  // 189: block 0 on a line of its own
        const size_t at = out.find(stub);
        ASSERT_NE(std::string::npos, at) << out;
        const size_t block = out.find_first_not_of(' ', at + stub.size());
        EXPECT_EQ(0, out.compare(block, std::strlen(pointer), pointer)) << out;
        EXPECT_NE(std::string::npos,
                  out.find(std::string("attributeValueErrorResponse ") + pointer + " error=0x"))
            << out;
        EXPECT_NE(std::string::npos, out.find(std::string("responseComplete ") + pointer)) << out;
    }
    level(0);

    // Define goes to node 7: no wrapper, no answer, no exit record.
    g_calls.clear();
    level(1);
    size_t before = records().size();
    auto def = DefineLib();
    c->DefineResource(&rccp, &def, nullptr, nullptr, 0);
    auto after = records();
    EXPECT_EQ((std::vector<uint32_t>{94, 97}),
              std::vector<uint32_t>(after.begin() + long(before), after.end()));
    EXPECT_EQ(std::vector<std::string>{"redirect 7"}, g_calls);
    level(0);
    // The rest of the class is served here; disable and stop never ask.
    g_calls.clear();
    rccp.asked.clear();
    auto simple = SimpleLib();
    c->RefreshConfig(&rccp, &simple);
    // The hub's "coordinator elected" reaches the class's own operation.
    c->CoordinatorElected(&rccp, &simple);
    EXPECT_EQ(1, rccp.elected);
    auto idl = IdLib();
    c->DisablePersClassAttrsNotification(&rccp, &idl, ids, 1);
    c->StopMonitoringClassAttrs(&rccp, &idl, ids, 1);
    c->StopMonitoringMatchSet(&rccp, &simple, 5);
    EXPECT_EQ(std::vector<int>{RM_CLSOPS_REFRESH_CONFIG}, rccp.asked);
    // A class without definition or tables: disable, stop and the match
    // set answer "not available".
    EXPECT_EQ((std::vector<std::string>{"simple ok", "simple ok", "id 0 0x10000", "complete",
                                        "id 0 0x10000", "complete", "simple 0x10000"}),
              g_calls);

    // A client's selection with a directive outside a literal is refused.
    g_calls.clear();
    auto en = EnumLib();
    c->EnumerateSelectResources(&rccp, &en, const_cast<char*>("First == $S"));
    c->EnumerateSelectResources(&rccp, &en, const_cast<char*>("First == \"$S\""));
    // Literals as the registry reads them: either quote, escapes honoured.
    c->EnumerateSelectResources(&rccp, &en, const_cast<char*>("First == 'a$S'"));
    c->EnumerateSelectResources(&rccp, &en, const_cast<char*>("First == \"\\\"\" && $S"));
    EXPECT_EQ((std::vector<std::string>{"complete-error 0x1000f", "complete", "complete",
                                        "complete-error 0x1000f"}),
              g_calls);

    // A deleted RCP: three error answers and the completion, the ACL with
    // no ACL, while disable and stop still reach the operation (which,
    // without a class definition, answers "not available").
    rcp->reserve();
    rcp->deleteRcp();
    g_calls.clear();
    auto lib = ValueLib();
    m->GetAttributeValues(rcp, &lib, ids, 3);
    auto acl = AclLib();
    m->GetResourceACL(rcp, &acl);
    m->DisablePersResourceAttrsNotification(rcp, &idl, ids, 1);
    m->StopMonitoringResourceAttrs(rcp, &idl, ids, 1);
    EXPECT_EQ((std::vector<std::string>{"error 0 0x1000a", "error 1 0x1000a", "error 2 0x1000a",
                                        "complete", "acl none 0x1000a", "id 0 0x10000", "complete",
                                        "id 0 0x10000", "complete"}),
              g_calls);
    rcp->unreserve();  // the last reservation: deleted
}

// Unbind answers recorded through wrappers that own their library structure.
struct UnbindRccpRecorder : RMUnbindRCCPResponse {
    int unbindRCCPResponse(void* token, cu_error_t* err) override {
        got.push_back((token ? "token " : "null ") + Err(err));
        return 0;
    }
    int responseComplete() override {
        got.push_back("complete");
        return 0;
    }
    std::vector<std::string> got;
};
struct UnbindRcpRecorder : RMUnbindRCPResponse {
    int unbindRCPResponse(void* token, cu_error_t* err) override {
        got.push_back((token ? "token " : "null ") + Err(err));
        return 0;
    }
    int responseComplete() override {
        got.push_back("complete");
        return 0;
    }
    std::vector<std::string> got;
};

TEST_F(Stubs, UnbindingWithoutTokensAnswersInvalidHandle) {
    RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
    RMRccp rccp("Zyb.Sample", RM_OBJECT_BASIC, &rmcp);
    qv_resource_handle_t h{};
    rccp.makeResourceHandles(1, 1, 1, &h);
    auto* rcp = new RMRcp(&h, &rccp, 1u);
    UnbindRccpRecorder r1;
    RMRccp* list[] = {&rccp};
    // Through the library structure, as the library would call it.
    r1.getLibResp()->UnbindRCCPResponse(r1.getLibResp(), nullptr, nullptr);
    r1.got.clear();
    rmcp.unbindRCCP(&r1, list, 1);
    EXPECT_EQ((std::vector<std::string>{"null 0x10008 Invalid object handle.", "complete"}),
              r1.got);
    UnbindRcpRecorder r2;
    RMRcp* rcps[] = {rcp};
    rccp.unbindRCP(&r2, rcps, 1);
    EXPECT_EQ((std::vector<std::string>{"null 0x10008 Invalid handle specified.", "complete"}),
              r2.got);
    // The RCP is deleted with its class.
}

// A resource whose constructor, past the base's (which lists it), waits for
// the test before it sets its own member.
struct MakingLatch {
    std::mutex m;
    std::condition_variable cv;
    bool constructing = false;
    bool release = false;
    bool fail = false;            // the constructor throws once released
    int constructed = 0;          // the constructors that ran
    RMRcp* makerFound = nullptr;  // what the maker's own find gave meanwhile
};
class HeldRcp : public RMRcp {
  public:
    HeldRcp(qv_resource_handle_t* h, RMRccp* rccp, MakingLatch* l) : RMRcp(h, rccp, 1u) {
        l->makerFound = rccp->findRcpByHandle(h);
        std::unique_lock<std::mutex> g(l->m);
        ++l->constructed;
        l->constructing = true;
        l->cv.notify_all();
        l->cv.wait(g, [l] { return l->release; });
        if (l->fail) throw std::runtime_error("not made");
        itsNode = 42;
    }
    unsigned long long getTargetNodeId(RMResourceOps) override { return itsNode; }

  private:
    unsigned long long itsNode = 0;
};
// Creates its resources as a manager's createRCP does: a plain new.
class HeldRccp : public RMRccp {
  public:
    HeldRccp(RMRmcp* rmcp, MakingLatch* l) : RMRccp("Zyb.Sample", RM_OBJECT_BASIC, rmcp), l(l) {}
    RMRcp* createRCP(qv_resource_handle_t* h, cu_error_t**) override {
        return new HeldRcp(h, this, l);
    }
    MakingLatch* l;
};
// Whether a thread of this process sleeps (a wait, or a lock it waits for).
bool Sleeping(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}
struct BindRecorder : RMBindRCPResponse {
    int bindRCPResponse(void*, RMRcp* rcp) override {
        got.push_back(rcp != nullptr ? "bound" : "bound null");
        return 0;
    }
    int bindRCPErrorResponse(void*, cu_error_t* err) override {
        got.push_back(Err(err));
        return 0;
    }
    int responseComplete() override {
        got.push_back("complete");
        return 0;
    }
    std::vector<std::string> got;
};

// The base constructor lists an RCP before its derived part is made: until
// it is made, no other thread's find, find-and-reserve or walk hands it out
// (they would call a half-made RCP's virtuals and read members not yet
// set), made by a manager (RMNewRcp) or by the framework (a bind that
// creates it through the class's createRCP).  Its maker finds it meanwhile;
// one whose constructor throws leaves nothing listed.  A second bind of
// that handle meanwhile waits and binds it once made: one RCP, made once.
TEST_F(Stubs, AnRcpBeingMadeIsFoundByOtherThreadsOnlyOnceMade) {
    struct Case {
        bool bind;
        bool fail;
        bool secondBind;
    };
    for (const Case& c : {Case{false, false, false}, Case{true, false, false},
                          Case{false, true, false}, Case{true, false, true}}) {
        SCOPED_TRACE(std::string(c.bind ? "bind" : "manager") + (c.fail ? ", throws" : "") +
                     (c.secondBind ? ", bound again meanwhile" : ""));
        RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
        MakingLatch latch;
        latch.fail = c.fail;
        HeldRccp rccp(&rmcp, &latch);
        qv_resource_handle_t h{};
        rccp.makeResourceHandles(1, 1, 1, &h);
        BindRecorder bound;
        std::thread maker([&] {
            if (c.bind) {
                rm_bind_RCP_data_t data{&h, reinterpret_cast<void*>(1)};
                rccp.bindRCP(&bound, &data, 1);
                return;
            }
            try {
                RMNewRcp<HeldRcp>(&h, &rccp, &latch);
            } catch (const std::runtime_error&) {
            }
        });
        bool up;
        {
            std::unique_lock<std::mutex> g(latch.m);
            up =
                latch.cv.wait_for(g, std::chrono::seconds(120), [&] { return latch.constructing; });
        }
        auto walk = [&rccp] {
            int n = 0;
            rccp.enumerateRcps(
                [](void* u, RMRcp*, int) {
                    ++*static_cast<int*>(u);
                    return 1;
                },
                &n);
            return n;
        };
        if (up) {
            EXPECT_EQ(nullptr, rccp.findRcpByHandle(&h));
            EXPECT_EQ(nullptr, rccp.findAndReserveRcp(&h));
            EXPECT_EQ(0, walk());
        }
        BindRecorder boundAgain;
        std::thread second;
        if (up && c.secondBind) {
            std::atomic<long> tid{0};
            second = std::thread([&] {
                tid = syscall(SYS_gettid);
                rm_bind_RCP_data_t data{&h, reinterpret_cast<void*>(2)};
                rccp.bindRCP(&boundAgain, &data, 1);
            });
            // Released once the second bind waits, or has made a second RCP.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            for (;;) {
                {
                    std::lock_guard<std::mutex> g(latch.m);
                    if (latch.constructed > 1) break;
                }
                if ((tid != 0 && Sleeping(tid)) || std::chrono::steady_clock::now() > deadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        {
            std::lock_guard<std::mutex> g(latch.m);
            latch.release = true;
        }
        latch.cv.notify_all();
        maker.join();
        if (second.joinable()) second.join();
        ASSERT_TRUE(up) << "the constructor never ran";
        EXPECT_NE(nullptr, latch.makerFound);
        RMRcp* made = rccp.findRcpByHandle(&h);
        if (c.fail) {
            EXPECT_EQ(nullptr, made);
            EXPECT_EQ(0, walk());
            continue;
        }
        ASSERT_NE(nullptr, made);
        EXPECT_EQ(42u, made->getTargetNodeId(RM_RESOPS_GET_ATTRIBUTE_VALUES));
        EXPECT_EQ(1, walk());
        EXPECT_EQ(1, latch.constructed);
        // A bind holds one reservation more; no find took one meanwhile.
        EXPECT_EQ((c.bind ? 2 : 1) + (c.secondBind ? 1 : 0), made->getReserveCount());
        if (c.bind) {
            EXPECT_EQ((std::vector<std::string>{"bound", "complete"}), bound.got);
        }
        if (c.secondBind) {
            EXPECT_EQ((std::vector<std::string>{"bound", "complete"}), boundAgain.got);
        }
    }
}

// A class's bit arrays: the first bit beyond the array doubles only that
// array, bits survive every regrowth, a test beyond the array answers 0
// without growing it; and two threads may set, test and clear at once (a
// regrowth frees the old buffer: without the class's internal mutex the
// reader meets freed memory, which the sanitized build reports).
TEST_F(Stubs, ClassBitArraysGrowKeepTheirBitsAndServeTwoThreads) {
    RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
    RMRccp rccp("Zyb.Sample", RM_OBJECT_BASIC, &rmcp);
    int mon = -1, notify = -1;
    EXPECT_EQ(0, rccp.testMonitoringFlag(3));
    rccp.getFlagLengths(&mon, &notify);
    EXPECT_EQ(0, mon);
    rccp.setMonitoringFlag(40);
    rccp.getFlagLengths(&mon, &notify);
    EXPECT_EQ(64, mon);
    EXPECT_EQ(32, notify);
    rccp.setNotificationFlag(5);
    rccp.setMonitoringFlag(100);
    rccp.getFlagLengths(&mon, &notify);
    EXPECT_EQ(128, mon);
    EXPECT_EQ(32, notify);
    EXPECT_EQ(1, rccp.testMonitoringFlag(40));
    EXPECT_EQ(1, rccp.testNotificationFlag(5));
    EXPECT_EQ(0, rccp.testNotificationFlag(500));
    rccp.clearNotificationFlag(500);
    rccp.getFlagLengths(&mon, &notify);
    EXPECT_EQ(32, notify);
    rccp.clearMonitoringFlag(40);
    rccp.clearMonitoringFlag(100);
    EXPECT_EQ(0, rccp.isMonitored());
    EXPECT_EQ(1, rccp.isNotificationEnabled());

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            if (rccp.testNotificationFlag(5) != 1) ADD_FAILURE() << "bit 5 lost";
            rccp.setNotificationFlag(6);
            rccp.clearNotificationFlag(6);
        }
    });
    for (int id = 128; id < 8192; id += 64) rccp.setMonitoringFlag(id);
    stop = true;
    reader.join();
    rccp.getFlagLengths(&mon, &notify);
    EXPECT_EQ(8192, mon);
    EXPECT_EQ(1, rccp.testMonitoringFlag(8128));
}

// The scope guards hold their object's lock for exactly their scope.
TEST_F(Stubs, ScopeGuardsHoldTheirLockForTheirScope) {
    RMRmcp rmcp("TestRM", 1, nullptr, 0, 1);
    RMRccp rccp("Zyb.Sample", RM_OBJECT_BASIC, &rmcp);
    qv_resource_handle_t h{};
    rccp.makeResourceHandles(1, 1, 1, &h);
    auto* rcp = new RMRcp(&h, &rccp, 1u);
    auto tryFromOtherThread = [](auto* object) {
        int rc = -1;
        std::thread([&] {
            rc = object->trylock();
            if (rc == 0) object->unlock();
        }).join();
        return rc;
    };
    {
        lockRccp held(&rccp);
        EXPECT_EQ(EBUSY, tryFromOtherThread(&rccp));
        lockRcp alsoHeld(rcp);
        EXPECT_EQ(EBUSY, tryFromOtherThread(rcp));
    }
    EXPECT_EQ(0, tryFromOtherThread(&rccp));
    EXPECT_EQ(0, tryFromOtherThread(rcp));

    RMMonitor monitor;
    std::atomic<bool> counted{false};
    std::thread counter;
    {
        lockMonitor held(&monitor);
        counter = std::thread([&] {
            monitor.countEntries(rcp);  // takes the monitor's mutex
            counted = true;
        });
        usleep(50000);
        EXPECT_FALSE(counted) << "the monitor's mutex was not held";
    }
    counter.join();
    EXPECT_TRUE(counted);
}

TEST_F(Stubs, TheApiEndsWithinTheDeadlineWithoutASession) {
    auto* rmcp = new RMRmcp("TestRM", 1, nullptr, 0, 1);
    rmcp->start(nullptr);
    rmcp->start(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    delete rmcp;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(nullptr, pRMRmcp);
}

}  // namespace
