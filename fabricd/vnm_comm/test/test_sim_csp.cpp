// The service processors of the hardware-server simulator and the switch
// manager's service-processor messages agree: requests built by the
// manager's builders go to the simulator in-process, and its replies are
// decoded by the manager's message classes.  The two codecs are written
// apart, so a layout error on one side shows here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>

#include "hwsim/simulator.h"
#include "hwsim_client.h"
#include "msg_test_util.h"
#include "qvtest/testsupport.h"
#include "vnm/msgq.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"

namespace {

// CEC frame 0x2A, cage 5 (the builders address vport = frame), inside its
// download window; adapters 0 and 1 cabled to chips 4 and 5 of board
// 1001/1, adapter 2 present but not functional.
constexpr const char* kScenario = R"(
bpa vport=0x13E9 frame=1001
board bpa=0x13E9 cage=1
csp vport=0x2A frame=0x2A cage=5 state=window ucode=LEVEL123
adapter csp=0x2A chip=0
adapter csp=0x2A chip=1
adapter csp=0x2A chip=2 functional=0
cable from=1001/1/4/3 adapter=0x2A/0/0
cable from=1001/1/5/1 adapter=0x2A/1/0
)";

loc_id_t cec(unsigned chip = 0) {
    loc_id_t l{};
    l.frame = 0x2A;
    l.uid = 5;
    l.chip = chip;
    l.type = SMA;
    return l;
}

class SimCsp : public ::testing::Test {
  protected:
    void SetUp() override {
        set_test_ip();
        VNM_Glob::setSNM(true);
        std::istringstream in(kScenario);
        std::string err;
        auto s = hwsim::Scenario::parse(in, &err);
        ASSERT_TRUE(s.has_value()) << err;
        sim = std::make_unique<hwsim::Simulator>(*s);
        const int port = sim->listen(0);
        ASSERT_GT(port, 0);
        sim->start();
        fd = qvtest::connect_local(static_cast<uint16_t>(port));
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        close(fd);
        sim->stop();
        VNM_Glob::setSNM(false);
    }

    // Builds one request, sends it, and decodes the reply into the same
    // message, as the transfer layer does.
    template <class M>
    std::unique_ptr<M> exchange(const std::function<int(PktLib&)>& build) {
        PktLib p(INIT_MSGQ);
        if (build(p) != 0 || p.pending().size() != 1) return nullptr;
        std::unique_ptr<M> m(dynamic_cast<M*>(p.pending().front()));
        if (!m) return nullptr;
        uint8_t h[HW_HDR_SIZE];
        m->hw.encode(h);
        std::vector<uint8_t> wire(h, h + HW_HDR_SIZE);
        wire.insert(wire.end(), m->packet(), m->packet() + m->hw.length);
        if (write(fd, wire.data(), wire.size()) != ssize_t(wire.size())) return nullptr;
        auto r = hwsim_client::read_packet(fd);
        if (!r) return nullptr;
        hwsim::encode_header(r->hdr, h);
        m->hw = HW_HDR::decode(h);
        m->set_payload(r->payload.data(), r->payload.size());
        m->hw.length = static_cast<uint16_t>(r->payload.size());
        m->Decode();
        return m;
    }

    std::unique_ptr<hwsim::Simulator> sim;
    int fd = -1;
};

TEST_F(SimCsp, SystemInformation) {
    auto m = exchange<GetCspSysInfo_MSG>([](PktLib& p) { return p.GetCspSysInfo(cec(), 0xFF); });
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetRet(), 0);
    EXPECT_TRUE(m->adapters_ready());
    EXPECT_TRUE(m->csp_table_access());
    EXPECT_FALSE(m->past_download_window());
    EXPECT_FALSE(m->isReady(0));
    ASSERT_TRUE(sim->ipl(0x2A));
    m = exchange<GetCspSysInfo_MSG>([](PktLib& p) { return p.GetCspSysInfo(cec(), 0xFF); });
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->past_download_window());
    EXPECT_TRUE(m->isReady(0));
    EXPECT_TRUE(m->isReady(1));
    EXPECT_FALSE(m->isReady(2));  // not functional
    EXPECT_FALSE(m->isReady(3));  // not there
}

TEST_F(SimCsp, LinkInformationExtracts) {
    auto m = exchange<GetSmaLinkInfo_MSG>([](PktLib& p) { return p.GetSmaLinkInfo(cec()); });
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetRet(), 0);
    EXPECT_TRUE(m->isPresent(2));
    EXPECT_FALSE(m->isFunctional(2));
    ASSERT_EQ(m->smainfo.size(), 2u);
    struct Want {
        unsigned chip, nbr_chip, nbr_port;
    } want[] = {{0, 4, 3}, {1, 5, 1}};
    for (const Want& w : want) {
        SCOPED_TRACE(w.chip);
        SMAlink_t l;
        ASSERT_EQ(m->Extract(w.chip, l), 0);
        EXPECT_TRUE(l.link0Timing);
        EXPECT_TRUE(l.link1Timing);
        // The adapter's own location, its cage fixed up to bits 4 to 7.
        EXPECT_EQ(l.SMAloc.type, unsigned(SMA));
        EXPECT_EQ(l.SMAloc.frame, 0x2Au);
        EXPECT_EQ(l.SMAloc.uid, 5u);
        EXPECT_EQ(l.SMAloc.chip, w.chip);
        // Port 0: the switch chip and port; port 1: the partner adapter.
        EXPECT_EQ(l.port0_nbr_loc.frame, 1001u);
        EXPECT_EQ(l.port0_nbr_loc.uid, 1u);
        EXPECT_EQ(l.port0_nbr_loc.chip, w.nbr_chip);
        EXPECT_EQ(l.port0_nbr_loc.type, unsigned(NSB));
        EXPECT_EQ(l.port0_nbr_port, w.nbr_port);
        EXPECT_EQ(l.port1_nbr_loc.type, unsigned(SMA));
        EXPECT_EQ(l.port1_nbr_loc.uid, 5u);
        EXPECT_EQ(l.port1_nbr_loc.chip, w.chip ^ 1u);
        EXPECT_EQ(l.port1_nbr_port, 1u);
        EXPECT_EQ(l.port0_link_enable, 1);
        EXPECT_EQ(l.port0_port_enable, 1);
        EXPECT_EQ(l.port1_link_enable, 1);
        EXPECT_EQ(l.getEPid(), 0xFFFu);
        EXPECT_EQ(l.getNetwork(), 0u);
    }
}

// The window, then table 3's valid words written little-endian, the
// scratchpad read back, a second begin refused with 18.
TEST_F(SimCsp, WindowAndTables) {
    auto b = exchange<CspBeginDownload_MSG>(
        [](PktLib& p) { return p.CspBeginDownload(cec(), 1800, 0, 0); });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetRet(), 0);
    auto ow = exchange<OpenWriteTable_MSG>(
        [](PktLib& p) { return p.OpenWriteTable(cec(), 3, 32, 8, 0x81, 0, 0); });
    ASSERT_TRUE(ow);
    EXPECT_EQ(ow->GetRet(), 0);
    const uint8_t valid[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    auto w = exchange<WriteTableEntries_MSG>(
        [&](PktLib& p) { return p.WriteTableEntries(cec(), 3, 0, 8, valid, 0, 0); });
    ASSERT_TRUE(w);
    EXPECT_EQ(w->GetRet(), 0);
    auto c = exchange<CloseTableEntries_MSG>(
        [](PktLib& p) { return p.CloseTableEntries(cec(), 3, 1, 8, 0); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetRet(), 0);
    EXPECT_EQ(c->hw.user1, 8);
    std::vector<uint8_t> t;
    ASSERT_TRUE(sim->csp_table(0x2A, 3, t));
    EXPECT_EQ(std::vector<uint8_t>(t.begin() + 32, t.begin() + 40),
              std::vector<uint8_t>(valid, valid + 8));

    auto orr = exchange<OpenReadTable_MSG>([](PktLib& p) { return p.OpenReadTable(cec(), 8, 0); });
    ASSERT_TRUE(orr);
    EXPECT_EQ(orr->filesize, 0x20000u);  // the microcode image
    auto r = exchange<ReadTableEntries_MSG>(
        [](PktLib& p) { return p.ReadTableEntries(cec(), 8, 8, 8, 0); });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->GetRet(), 0);
    ASSERT_EQ(r->bytecount, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->dataoffset), 8), "LEVEL123");

    b = exchange<CspBeginDownload_MSG>(
        [](PktLib& p) { return p.CspBeginDownload(cec(), 1800, 0, 0); });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetRet(), RC_CSP_ERROR);
    EXPECT_EQ(b->csp.status, 18);
}

// A SCOM list built from the manager's entries: the location the init
// table writes reads back through the entry's own getters.
TEST_F(SimCsp, ScomEntries) {
    loc_id_t loc = cec(1);
    loc.network = 1;
    std::vector<MP_Regs_Cmd_t> list(2);
    list[0].setCmd(CMD_RWM);
    list[0].setChipID(loc);
    list[0].setAddr(0x23000);
    list[0].setLocid(loc);
    list[0].dataMask = 0x060FFFFFFFF00000ull;
    list[1].setCmd(CMD_READ);
    list[1].setChipID(loc);
    list[1].setAddr(0x2B000);
    auto m = exchange<SCOMRegister_MSG>(
        [&](PktLib& p) { return p.AccessSCOMRegister(cec(1), list, 16, 0); });
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetRet(), 0);
    ASSERT_EQ(m->scomlist.size(), 2u);
    const MP_Regs_Cmd_t& mac = m->scomlist[0];
    EXPECT_EQ(mac.chipID, 3u);
    EXPECT_EQ(mac.SCOMaddr, 0x23000u);
    EXPECT_EQ(mac.getNetwork(), 1u);
    EXPECT_EQ(mac.getType(), unsigned(SMA));
    EXPECT_EQ(mac.getFrame(), 0x2Au);
    EXPECT_EQ(mac.getCage(), 5u);
    EXPECT_EQ(mac.getChip(), 1u);
    EXPECT_EQ(m->scomlist[1].getPhysEPid(), 0xFFFu);
}

TEST_F(SimCsp, TraceLog) {
    auto m = exchange<GetTraceLog_MSG>([](PktLib& p) { return p.GetTraceLog(cec(), 0); });
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetRet(), 0);
    EXPECT_EQ(m->size, 160u);
    EXPECT_GE(m->payload_avail(), 8u + 2 + m->size);
}

}  // namespace
