// The system task and the waiting tasks of later subsystems, run on their
// own threads and driven through their queues.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_test_util.h"
#include "pkttbl.h"
#include "vnm/msgq.h"
#include "vnm/vnm_glob.h"
#include "vnm_tasks.h"
#include "vnm_test_util.h"

namespace {

// Waits for text to appear in the log since `log` began.
bool wait_for(const LogTail& log, const std::string& text) {
    return eventually([&] { return log.text().find(text) != std::string::npos; });
}

void put(int qid, MSG* m) { ASSERT_EQ(MSGtbl::msgtbl[qid].PutMsg(m), 0); }

MSG* request(uint8_t type, uint32_t ip = VNM_Glob::myip, uint8_t major = 0) {
    MSG* m = make_msg(type, 0, 0, 0, 0, 0, SYS_MSGQ);
    m->hw.ip = ip;
    m->hw.major = major;
    return m;
}

}  // namespace

TEST(SysTask, ServesRequestsAndEndsOnExit) {
    VNM_Glob::myip = 0x7f000001;
    ::unlink("/var/vyt/log/VNM_Comm.dump");
    ::unlink("/var/vyt/log/vnmtest.out");
    // No script: the run writes its start and finish lines only.
    ::unlink("/var/vyt/log/vnmtest.in");
    LogTail log;
    ASSERT_EQ(VNM_Glob::VNM_Sys.open(nullptr), 0);
    ASSERT_TRUE(wait_for(log, "SYS_TASK: Waiting a year to exit."));

    // A message waiting on another queue shows up in the dump.
    put(ROUTE_MSGQ, make_msg(VN_SYS_LOCKQ, 2, 3));
    put(SYS_MSGQ, request(VN_SYS_DUMPSTATE));
    ASSERT_TRUE(wait_for(log, "TRACE: void Sys_Task::handle_dump (MSG *)"));
    put(SYS_MSGQ, request(VN_SYS_SCRIPT));
    ASSERT_TRUE(wait_for(log, "TRACE: void Sys_Task::handle_script (MSG *)"));
    put(SYS_MSGQ, request(VN_SYS_LOCKQ));
    put(SYS_MSGQ, request(VN_SYS_UNLOCKQ));
    // Another console's broadcast is refused; the same type from us is served.
    put(SYS_MSGQ, request(VN_SYS_LOCKQ, 0x0a000002, 0x80));
    put(SYS_MSGQ, request(VN_SYS_UNLOCKQ, VNM_Glob::myip, 0x80));
    put(SYS_MSGQ, request(VN_GENERATEIDEALROUTES));
    put(SYS_MSGQ, request(VN_VNMEXIT));
    ASSERT_TRUE(wait_for(log, "SYS_TASK: Received an EXIT message."));
    ASSERT_TRUE(threads_ended(VNM_Glob::VNM_Sys));

    std::string text = log.text();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("SYS_TASK got an incoming packet"), 7u);
    EXPECT_EQ(count("TRACE: void Sys_Task::handle_lockQ (MSG *)"), 1u);
    EXPECT_EQ(count("TRACE: void Sys_Task::handle_unlockQ (MSG *)"), 2u);
    EXPECT_EQ(count("SYS_TASK: System Component rejects all broadcasts"), 1u);
    EXPECT_EQ(count("SYS_TASK got an unexpected incoming packet"), 1u);
    EXPECT_NE(text.find("VN_GENERATEIDEALROUTES"), std::string::npos);
    EXPECT_FALSE(MSGtbl::msgtbl[SYS_MSGQ].MsgReady());

    // Nine queue sections in order, then the tables and the globals.
    std::string dump = slurp("/var/vyt/log/VNM_Comm.dump");
    size_t at = 0;
    for (int q = 0; q < NUM_MSGQ; ++q) {
        size_t p = dump.find("MSGQ " + std::to_string(q) + "\n-> MSGQ State <-\n", at);
        ASSERT_NE(p, std::string::npos) << q << "\n" << dump;
        at = p;
    }
    size_t vport = dump.find("VPORT: -> VPortTbl contents start <-", at);
    size_t target = dump.find("-> Target Table <-", at);
    size_t glob = dump.find("VNM_Glob - IP Addr ", at);
    EXPECT_NE(vport, std::string::npos);
    EXPECT_LT(vport, target);
    EXPECT_LT(target, glob);
    EXPECT_NE(glob, std::string::npos);
    // The routed message sits in section 3.
    size_t sec3 = dump.find("MSGQ 3\n"), sec4 = dump.find("MSGQ 4\n");
    EXPECT_NE(dump.substr(sec3, sec4 - sec3).find("VN_SYS_LOCKQ"), std::string::npos) << dump;
    MSG* left = nullptr;
    ASSERT_EQ(MSGtbl::msgtbl[ROUTE_MSGQ].GetSeq(left, 0), 0);
    delete left;

    EXPECT_EQ(slurp("/var/vyt/log/vnmtest.out"),
              ">>> PktTbl starting command execution <<<\n"
              ">>> PktTbl finished command execution <<<\n");
}

TEST(PktTbl, HoldsEveryKeyword) {
    PktTbl tbl;
    EXPECT_EQ(tbl.size(), 79u);
    for (const char* k :
         {"#", "SET", "ENDIAN", "SWATTN", "MPFATAL", "JREAD", "LEDSET", "CECNAME", "POLLFREQ",
          "TWRITE", "FSET", "CLEARLIDS", "WRITESMA", "READSMA", "CSPRAW", "BPARAW"})
        EXPECT_TRUE(tbl.has(k)) << k;
    EXPECT_FALSE(tbl.has("set"));
}

// A reply of the awaited type with a return code other than 0: the code and
// the dump are written, and the command's report still follows.
TEST(PktTbl, AnErrorReturnCodeIsWrittenAndTheReportFollows) {
    std::ofstream("/var/vyt/log/vnmtest.in") << "SET 1 1\nCECTOD\nSTOP\n";
    MSG* reply = make_msg(CSP_GETCECTOD, 1, 1, 0, 0, 0, SYS_MSGQ);
    reply->returncode = 5;
    put(SYS_MSGQ, reply);
    {
        PktTbl tbl;
        tbl.RunTest();
    }
    // The request the command built, never sent: no transfer layer here.
    auto built = drain_queue(OUTPUT_MSGQ);
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0]->hw.msgtype, CSP_GETCECTOD);
    EXPECT_EQ(built[0]->hw.loc.frame, 1u);
    const std::string out = slurp("/var/vyt/log/vnmtest.out");
    const std::string head =
        "Operation: CECTOD \nSYS_TASK: Received an error returncode = 5\nMSG DUMP START";
    const size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("\nCEC Get Time of Day OK\n", at), std::string::npos) << out;
    EXPECT_NE(out.find("Operation: STOP"), std::string::npos) << out;
    EXPECT_FALSE(MSGtbl::msgtbl[SYS_MSGQ].MsgReady());
}

TEST(SysTask, IdleWaitIsReported) {
    timeval saved = Sys_Task::wait_limit;
    Sys_Task::wait_limit = {0, 20000};
    LogTail log;
    ASSERT_EQ(VNM_Glob::VNM_Sys.open(nullptr), 0);
    EXPECT_TRUE(wait_for(log, "SYS_TASK: No messages in the past hour."));
    put(SYS_MSGQ, request(VN_VNMEXIT));
    EXPECT_TRUE(wait_for(log, "SYS_TASK: Received an EXIT message."));
    EXPECT_TRUE(threads_ended(VNM_Glob::VNM_Sys));
    Sys_Task::wait_limit = saved;
}

TEST(WaitingTasks, TakeEverythingUntilTheExitMessage) {
    struct Case {
        const char* name;
        int qid;
        VNM_Task* task;
    } cases[] = {
        {"Ext_Task", EXT_MSGQ, &VNM_Glob::VNM_Ext},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogTail log;
        VNM_Task* task = c.task;
        EXPECT_EQ(task->queue_id(), c.qid);
        put(c.qid, make_msg(VN_NEWSSP, 1, 2));
        put(c.qid, make_msg(VN_FRUINFO, 1, 2));
        put(c.qid, make_msg(VN_VNMEXIT));
        ASSERT_EQ(task->open(nullptr), 0);
        ASSERT_TRUE(wait_for(log, std::string(c.name) + ": received the exit message"));
        std::string text = log.text();
        EXPECT_NE(text.find(std::string("TRACE: int ") + c.name + "::svc ()"), std::string::npos);
        EXPECT_NE(text.find(std::string(c.name) + ": received VN_NEWSSP"), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string(c.name) + ": received VN_FRUINFO"), std::string::npos);
        EXPECT_FALSE(MSGtbl::msgtbl[c.qid].MsgReady());
        // The thread ends: nothing takes what arrives afterwards.
        ASSERT_TRUE(threads_ended(*task));
        put(c.qid, make_msg(VN_NEWSSP));
        MSG* left = nullptr;
        ASSERT_EQ(MSGtbl::msgtbl[c.qid].GetSeq(left, 0), 0);
        delete left;
    }
}

// The initialisation task takes its messages into its loop: a new board is
// asked for its power status, and the exit message ends the thread.
TEST(InitTask, RunsItsLoopUntilTheExitMessage) {
    LogTail log;
    MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
    put(INIT_MSGQ, make_msg(VN_NEWSSP, 1, 2));
    put(INIT_MSGQ, make_msg(VN_VNMEXIT));
    ASSERT_EQ(VNM_Glob::VNM_Init.open(nullptr), 0);
    ASSERT_TRUE(threads_ended(VNM_Glob::VNM_Init));
    EXPECT_NE(log.text().find("TRACE: int Init_Task::svc ()"), std::string::npos);
    EXPECT_FALSE(MSGtbl::msgtbl[INIT_MSGQ].MsgReady());
    MSG* sent = nullptr;
    timeval none{0, 1000};
    ASSERT_EQ(MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(sent, &none), 0);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->hw.msgtype, DCA_SWITCHPOWERSTATUS);
    EXPECT_EQ(sent->hw.loc.frame, 1u);
    EXPECT_EQ(sent->hw.loc.uid, 2u);
    delete sent;
    MSGtbl::msgtbl[OUTPUT_MSGQ].EmptyMSGQ();
}
