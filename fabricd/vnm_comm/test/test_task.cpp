#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vnm/msgq.h"
#include "vnm/vnm_task.h"
#include "vnm_test_util.h"

using namespace std::chrono_literals;

namespace {

// A task whose thread serves its queue until the exit message.
class EchoTask : public VNM_Task {
  public:
    EchoTask() : VNM_Task(SYS_MSGQ) {}
    int svc() override {
        for (;;) {
            MSG* m = nullptr;
            if (MSGtbl::msgtbl[queue_id()].GetMsg(m, nullptr) != 0) return -1;
            bool exit = m->hw.msgtype == VN_VNMEXIT;
            delete m;
            ++served;
            if (exit) return 0;
        }
    }
    std::atomic<int> served{0};
};

}  // namespace

namespace {

// The default body, counted, with the thread entry within reach.
class PlainTask : public VNM_Task {
  public:
    PlainTask() : VNM_Task(ROUTE_MSGQ) {}
    int svc() override {
        int r = VNM_Task::svc();
        ++runs;
        return r;
    }
    static void* entry(void* task) { return svc_run(task); }
    std::atomic<int> runs{0};
};

}  // namespace

TEST(VNM_Task, DefaultBodyEndsAtOnceAndOpenStartsAThreadEachTime) {
    // Task objects live as long as the process, as the daemon's do.
    static PlainTask plain;
    EXPECT_EQ(plain.queue_id(), ROUTE_MSGQ);
    EXPECT_EQ(PlainTask::entry(&plain), nullptr);  // the thread's exit value: 0
    int before = ThreadMgr::instance()->print_all();
    EXPECT_EQ(plain.open(nullptr), 0);
    EXPECT_EQ(plain.open(nullptr), 0);
    EXPECT_EQ(ThreadMgr::instance()->print_all(), before + 2);
    EXPECT_TRUE(threads_ended(plain));
    EXPECT_EQ(plain.runs, 3);
    EXPECT_EQ(plain.close(0), 0);
}

TEST(VNM_Task, TaskThreadServesItsQueueUntilExit) {
    static EchoTask task;
    ASSERT_EQ(task.open(nullptr), 0);
    MSG* a = new MSG;
    a->hw.msgtype = VN_SYS_DUMPSTATE;
    MSG* e = new MSG;
    e->hw.msgtype = VN_VNMEXIT;
    MSGtbl::msgtbl[SYS_MSGQ].PutMsg(a);
    MSGtbl::msgtbl[SYS_MSGQ].PutMsg(e);
    EXPECT_TRUE(threads_ended(task));
    EXPECT_EQ(task.served, 2);
}
