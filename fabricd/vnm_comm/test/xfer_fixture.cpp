/*
 * Brings up a simulator in this process, connects the transfer layer to it, and tears both down
 * after a test case. SetUp loads the scenario, listens, starts the simulator, connects through
 * Init and registers that connection by hand, before any task reads from the socket. run_layer
 * then adds an input thread and an output thread, which stop_layer ends with exit messages on
 * their queues. The message queues and the vport tables are reached through statics, so TearDown
 * empties the queues once the threads have ended, while the vport tables are filled only once per
 * process.
 */
#include "xfer_fixture.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "vnm_comm.h"

// Frame is cut to 12 bits and cage to 8, so frame 0x1001 becomes 1; the other fields stay zero.
loc_id_t loc(unsigned frame, unsigned cage) {
    loc_id_t l{};
    l.frame = frame & 0xFFF;
    l.uid = cage & 0xFF;
    return l;
}

void start_demo_simulator(std::unique_ptr<hwsim::Simulator>& sim) {
    start_simulator(sim, std::string(HWSIM_SCENARIOS) + "/demo.scn");
}

void start_simulator(std::unique_ptr<hwsim::Simulator>& sim, const std::string& scenario) {
    std::string err;
    auto scn = hwsim::Scenario::load(scenario, &err);
    // A failed ASSERT returns from this function only, so a caller has to check HasFatalFailure
    // before it uses sim.
    ASSERT_TRUE(scn.has_value()) << err;
    sim = std::make_unique<hwsim::Simulator>(std::move(*scn));
    ASSERT_EQ(sim->listen(HWSERVER_PORT), HWSERVER_PORT);
    sim->start();
    std::strcpy(VNM_Glob::hostname, "127.0.0.1");
    VNM_Glob::myip = 0;
}

::testing::AssertionResult register_connection(int fd) {
    hwsim::Packet reg;
    reg.hdr.major = hwsim::kRegistration;
    reg.hdr.minor = 0x31;
    for (uint32_t w : {0x7F000001u, 1u, 0u}) hwsim::append_le32(reg.payload, w);
    const auto bytes = reg.wire();
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // test process. A partial send counts as failure too.
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        return ::testing::AssertionFailure() << "registration not sent";
    // The answer: a header and the registration list.
    std::vector<uint8_t> in;
    const auto end = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < end) {
        // The answer may come in pieces. The header must be complete before its length field is
        // read, then the payload that it announces.
        if (in.size() >= hwsim::kHeaderSize &&
            in.size() >= hwsim::kHeaderSize + hwsim::decode_header(in.data()).length)
            return hwsim::decode_header(in.data()).major == hwsim::kRegistration
                       ? ::testing::AssertionSuccess()
                       : ::testing::AssertionFailure() << "registration refused";
        pollfd p{fd, POLLIN, 0};
        // The short poll lets the loop look at the deadline again about every 100 ms.
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
    }
    return ::testing::AssertionFailure() << "no registration answer";
}

void XferFixture::SetUp() {
    start_demo_simulator(sim);
    if (HasFatalFailure()) return;
    out = std::make_unique<XferLib>();
    ASSERT_EQ(out->Init(), 0);
    ASSERT_EQ(XferLib::getipaddr(), 0x7F000001u);
    // Asyncs go to the consoles that have registered: register this
    // connection, before the input task reads it.
    ASSERT_TRUE(register_connection(XferLib::connection().get_handle()));
    ASSERT_EQ(sim->registrations().size(), 1u);
    sim->clear_log();  // the cases count their own requests

    // Later cases in the same process skip this block and use the vports that the first one
    // entered.
    static bool tables = false;
    if (!tables) {
        tables = true;
        for (unsigned vp : {BPA1, BPA2}) XferLib::vports().NewBPA(vp);
        XferLib::vports().BPAFrame(BPA1, FRAME1);
        XferLib::vports().BPAFrame(BPA2, FRAME2);
        for (unsigned vp : {CSP1, CSP2}) XferLib::vports().NewCSP(vp);
        XferLib::vports().CSPFrame(CSP1, CSPFRAME1);
        XferLib::vports().CSPID(CSP1, 1);
        XferLib::vports().CSPFrame(CSP2, CSPFRAME2);
        XferLib::vports().CSPID(CSP2, 1);
    }
    log.mark();
}

void XferFixture::run_layer() {
    input = std::make_unique<Input_Task>();
    quitvnmd = 0;
    in_thread = std::thread([this] { input->svc(); });
    out_thread = std::thread([this] {
        MSG* m = nullptr;
        // The loop ends on a failed GetMsg, an exit message or a SendMsg result of -1.
        while (out->GetMsg(m) == 0) {
            if (m->hw.msgtype == VN_VNMEXIT) {
                delete m;
                return;
            }
            if (out->SendMsg(m) == -1) return;
        }
    });
    // Waiting tasks share the input task's reading once it runs.
    EXPECT_TRUE(eventually([] { return XferLib::CanReadShared(); }));
}

// The joinable checks make this harmless when run_layer never ran or a case has already stopped
// the layer.
void XferFixture::stop_layer() {
    if (in_thread.joinable()) {
        MSG* e = make_msg(VN_VNMEXIT);
        MSGtbl::msgtbl[INPUT_MSGQ].InsertMsg(e);
        // The reactor pass ends within the one-second timer.
        in_thread.join();
    }
    if (out_thread.joinable()) {
        MSGtbl::msgtbl[OUTPUT_MSGQ].InsertMsg(make_msg(VN_VNMEXIT));
        out_thread.join();
    }
}

void XferFixture::TearDown() {
    stop_layer();
    // sim is null when SetUp failed before creating it; TearDown still runs then.
    if (sim) sim->stop();
    // With the threads gone, whatever is queued or was set aside by a stop.
    MSGtbl::DeleteAll();
}

MSG* XferFixture::take(int q, double secs) {
    MSG* m = nullptr;
    // Splits the seconds into whole and micro parts: 2.5 gives 2 s and 500000 us.
    timeval tv{static_cast<long>(secs), static_cast<long>((secs - long(secs)) * 1e6)};
    return MSGtbl::msgtbl[q].GetMsg(m, &tv) == 0 ? m : nullptr;
}

std::vector<std::unique_ptr<MSG>> XferFixture::drain(int q) { return drain_queue(q); }
