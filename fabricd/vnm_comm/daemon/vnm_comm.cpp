// The daemon's way from start to the running state and back: connection,
// registration, discovery, the task threads, the output loop and shutdown.
#include "vnm_comm.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "comm_task.h"
#include "ice/reactor.h"
#include "input_task.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm_daemon_texts.h"
#include "vnm_stop.h"
#include "vnm_tasks.h"

namespace t = vnm_text;

bool VNM_Comm::registered_as_master = true;
bool VNM_Comm::threads_left = false;
bool VNM_Comm::hwserver_up = false;
timeval VNM_Comm::startup{};

int VNM_Comm::Setup() {
    VNM_Glob::Trace(t::SETUP_SIG);
    if (xfer.Init() == -1) {
        VNM_Glob::Err(t::NO_CONNECT);
        return -1;
    }
    VNM_Glob::Log(t::CONNECTED);
    hwserver_up = true;
    XferLib::getipaddr();
    return 0;
}

int VNM_Comm::Register() {
    VNM_Glob::Trace(t::REGISTER_SIG);
    PktLib lib(COMM_MSGQ);
    VNM_Glob::setSNM(false);
    lib.Registration(startup);
    MSG* r = nullptr;
    if (request(lib, false, r, false) != 0) return -1;
    std::unique_ptr<MSG> reply(r);
    auto* hm = dynamic_cast<HW_MSG*>(r);
    if (reply->GetRet() != 0 || hm == nullptr) {
        VNM_Glob::Fatal(t::REG_RC);
        return -1;
    }
    VNM_Glob::SetHsRegLst(hm);
    registered_as_master = Comm_Task::FirstInRegList();
    if (registered_as_master) {
        VNM_Glob::Log(t::MASTER);
        VNM_Glob::setSNM(true);
        vnm_system_event(VNM_EVENT_MASTER);
    } else {
        VNM_Glob::Log(t::BACKUP);
        vnm_system_event(VNM_EVENT_BACKUP);
    }
    return 0;
}

int VNM_Comm::VPortMapping() {
    VNM_Glob::Trace(t::VPORTMAPPING_SIG);
    hwconfig.clear();
    if (querybpa() != 0) {
        VNM_Glob::Err(t::QUERYBPA_FAILED);
        return -1;
    }
    if (querycsp() != 0) {
        VNM_Glob::Err(t::QUERYCSP_FAILED);
        return -1;
    }
    {
        std::ostringstream os;
        XferLib::vports().Dump(os);
        Guard g(VNM_Glob::lock);
        VNM_Glob::logfile << os.str() << std::flush;
        VNM_Glob::logfile.checkLogSize();
    }
    DumpHwConfig();
    DumpHostScript();
    if (!VNM_Glob::commonlyoption) DumpDefaultScript();
    return 0;
}

namespace {

void put_sys_request(uint8_t type) {
    auto* m = new Vnm_MSG;
    m->hw.msgtype = type;
    m->hw.id = SYS_MSGQ;
    XferLib::PutMsg(SYS_MSGQ, m);
}

}  // namespace

int VNM_Comm::ThreadStartup() {
    VNM_Glob::Trace(t::THREADSTARTUP_SIG);
    // Threads started from here inherit the blocked mask, so the quit
    // signals reach the main thread only.
    Sig_Set quit;
    for (int sig : vnm_stop::QUIT_SIGNALS) quit.addset(sig);
    Sig_Guard blocked(&quit);

    if (VNM_Glob::commonlyoption) {
        VNM_Glob::Log(t::COMMONLY_DUMP);
        put_sys_request(VN_SYS_DUMPSTATE);
        VNM_Glob::Log(t::COMMONLY_SCRIPT);
        put_sys_request(VN_SYS_SCRIPT);
    }
    const std::pair<VNM_Task*, const char*> order[] = {
        {&VNM_Glob::VNM_Input, "VNM_Input"},
        {&VNM_Glob::VNM_Sys, "VNM_Sys"},
        {&VNM_Glob::VNM_Commlayer, "VNM_Commlayer"},
        {&VNM_Glob::VNM_Init, "VNM_Init"},
        {&VNM_Glob::VNM_Route, "VNM_Route"},
        {&VNM_Glob::VNM_Recov, "VNM_Recov"},
        {&VNM_Glob::VNM_Ext, "VNM_Ext"},
        {&VNM_Glob::VNM_Diags, "VNM_Diags"},
    };
    size_t count = VNM_Glob::commonlyoption ? 3 : 8;
    for (size_t i = 0; i < count; ++i) {
        if (order[i].first->open(nullptr) != 0) {
            VNM_Glob::Err(std::string(t::NO_THREAD) + order[i].second);
            return -1;
        }
        started.push_back(order[i]);
    }
    return 0;
}

int VNM_Comm::OutputProcess() {
    VNM_Glob::Trace(t::OUTPUTPROCESS_SIG);
    for (;;) {
        MSG* m = nullptr;
        if (xfer.GetMsg(m) != 0 || m == nullptr) {
            // A task's own send found the connection failed: the loop ends
            // as after a failed send of its own.
            if (XferLib::DirectSendFailed()) {
                VNM_Glob::Fatal(t::SEND_FAILED);
                hwserver_up = false;
            } else {
                VNM_Glob::Fatal(t::GETMSG_FAILED);
            }
            return -1;
        }
        if (m->hw.msgtype == VN_VNMEXIT) {
            VNM_Glob::Log(t::EXIT_REQUESTED);
            delete m;
            return 0;
        }
        if (xfer.SendMsg(m) == -1) {
            VNM_Glob::Fatal(t::SEND_FAILED);
            hwserver_up = false;
            return -1;
        }
    }
}

int VNM_Comm::Shutdown() {
    VNM_Glob::Trace(t::SHUTDOWN_SIG);
    VNM_Glob::Log(t::SHUTDOWN_SENDING);
    for (int q = 1; q <= 8; ++q) {
        MSG* m = new MSG;
        m->hw.msgtype = VN_VNMEXIT;
        m->hw.id = static_cast<uint8_t>(q);
        XferLib::PutMsg(q, m);
    }
    VNM_Glob::Log(t::SHUTDOWN_WAIT);
    // The threads are waited for, not merely given time: the process's
    // statics must not be destroyed under a thread that still uses them.
    // Their time counts from the quit signal when one began the stop.
    timespec deadline = vnm_stop::begin();
    for (auto& [task, name] : started) {
        if (task->join_until(deadline) != 0) {
            VNM_Glob::Err(std::string(t::SHUTDOWN_LATE) + name);
            threads_left = true;
        }
    }
    started.clear();

    // What the stopped tasks left behind (their own exit messages, a second
    // exit request on the output queue) would otherwise meet the withdrawal
    // requests below.
    if (!threads_left) MSGtbl::DeleteAll();
    // The input task saw the connection fail: nothing more can go out on it.
    if (Input_Task::connection_lost) hwserver_up = false;

    std::vector<HsRegisterItem> lst;
    VNM_Glob::GetHsRegLst(lst);
    // With a task thread left the input thread may still read the connection.
    if (hwserver_up && lst.size() == 1 && !threads_left) CspDeregister();

    // Ended under the transfer layer's lock, so that nothing is in the
    // middle of a request on it.  A task thread left may still read it (the
    // input task reads without the lock): then it is only shut down, so that
    // reader sees its end and its number is never handed to a file opened
    // later; the process ends right after.
    bool ended = false;
    {
        Guard g(XferLib::lock());
        int fd = XferLib::connection().get_handle();
        if (fd >= 0 && threads_left) {
            ended = ::shutdown(fd, SHUT_RDWR) == 0;
        } else if (fd >= 0) {
            XferLib::connection().set_handle(-1);
            ended = ::close(fd) == 0;
        }
    }
    if (ended)
        VNM_Glob::Log(t::CLOSED);
    else
        VNM_Glob::Err(t::CLOSE_FAILED);
    return 0;
}
