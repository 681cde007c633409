// Factory, texts, reply classification, byte-order walk, transaction ids and
// the hand-over of built requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "msg_test_util.h"
#include "vnm/msgq.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm/xfer_pkt.h"
#include "vnm/xferlib.h"

namespace {

// NewMSG picks the message class from the type code and stores the code in the header.
// Neighbouring codes may differ: 47 makes a BPA_MSG, 48 nothing, 49 an AttnSupport_MSG.
TEST(Factory, ClassesByCode) {
    struct {
        unsigned code;
        const std::type_info* type;
    } cases[] = {
        {1, &typeid(HW_MSG)},
        {130, &typeid(HW_MSG)},
        {16, &typeid(BPA_MSG)},
        {18, &typeid(ReadEEPROM_MSG)},
        {30, &typeid(GetAvailableFRUs_MSG)},
        {46, &typeid(GetFrame_MSG)},
        {47, &typeid(BPA_MSG)},
        {49, &typeid(AttnSupport_MSG)},
        {56, &typeid(LedGetState_MSG)},
        {65, &typeid(SwJtagRead_MSG)},
        {70, &typeid(DCA_MSG)},
        {72, &typeid(SwitchPowerStat_MSG)},
        {74, &typeid(DcaAsyncAck_MSG)},
        {80, &typeid(GetSmaLinkInfo_MSG)},
        {88, &typeid(CSP_MSG)},
        {92, &typeid(SCOMRegister_MSG)},
        {116, &typeid(CSP_MSG)},
        {121, &typeid(VerifyLinkData_MSG)},
        {131, &typeid(SwChipAttn_MSG)},
        {135, &typeid(MasterDCA_MSG)},
        {144, &typeid(SmaConfigured_MSG)},
        {156, &typeid(PreDownload_MSG)},
        {161, &typeid(Vnm_MSG)},
        {186, &typeid(Vnm_MSG)},
        {224, &typeid(EXT_MSG)},
        {241, &typeid(EXT_MSG)},
    };
    for (auto& c : cases) {
        std::unique_ptr<MSG> m(NewMSG(static_cast<unsigned char>(c.code)));
        ASSERT_NE(m, nullptr) << c.code;
        // typeid of a reference to a polymorphic class gives the class of the object itself, so
        // the subclass is compared here and not MSG.
        const MSG& made = *m;
        EXPECT_EQ(typeid(made), *c.type) << c.code;
        EXPECT_EQ(m->hw.msgtype, c.code);
    }
    // Codes without a class give a null pointer, so a caller has to test the result before using
    // it.
    for (unsigned code :
         {0u, 5u, 8u, 9u, 48u, 81u, 157u, 160u, 173u, 175u, 182u, 238u, 239u, 242u, 243u, 255u})
        EXPECT_EQ(NewMSG(static_cast<unsigned char>(code)), nullptr) << code;
}

// The same string is passed to each call, so a text function must replace the contents and not
// append to them. Codes without a text of their own get the fallback of their family.
TEST(Texts, StatusTexts) {
    std::string s;
    MSG_Err_String(11, s);
    EXPECT_EQ(s, "MSG with unknown Error!!!");
    MSG_Err_String(9, s);
    EXPECT_EQ(s, "MSG has a Commun Construction or Decoding Error");
    BPA_Err_String(35, s);
    EXPECT_EQ(s, "BPA Error - Invalid Power Boundry in command");
    BPA_Err_String(88, s);
    EXPECT_EQ(s, "BPA Error - BPA buffer full, rety command");
    BPA_Err_String(1, s);
    EXPECT_EQ(s, "ERROR BPA PACKET!!! Unknown error return code.");
    DCA_Err_String(0, s);
    EXPECT_EQ(s, "Good DCA packet");
    DCA_Err_String(200, s);
    EXPECT_EQ(s, "ERROR DCA PACKET!!! Unknown error return code.");
    CSP_Err_String(5, s);
    EXPECT_EQ(s, "ERROR CSP PACKET!!! Unknown error return code.");
    CSP_Err_String(207, s);
    EXPECT_EQ(s, "RESERVED for LCE Provider usage");
    CSP_Err_String(1, s);
    EXPECT_EQ(s, "INVALID COMMAND - Opcode not suppported");
    // The std::string on the right makes this a comparison of contents, even against a plain char
    // pointer. Numbers outside the queue range, such as -1 and 9, get the fallback text.
    EXPECT_EQ(Qstr(2), std::string(" RECOV_MSGQ"));
    EXPECT_EQ(Qstr(9), std::string(" ILLEGAL MSGQ "));
    EXPECT_EQ(Qstr(-1), std::string(" ILLEGAL MSGQ "));
    EXPECT_EQ(Qstr(8), std::string(" COMM_MSGQ "));
}

// One reply and the code it should be classified as. The payload is written as hex text, and the
// name becomes part of the test name, so it must be unique and hold no blanks.
struct ClassCase {
    const char* name;
    uint8_t major, minor;
    unsigned type;
    std::string payload;
    int rc;
};

class Classify : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classify, ReplyCode) {
    const ClassCase& c = GetParam();
    HW_HDR h;
    h.major = c.major;
    h.minor = c.minor;
    std::vector<uint8_t> p = bytes_of(c.payload);
    EXPECT_EQ(ClassifyReply(h, p.data(), p.size(), c.type), c.rc);
}

// The header decides first: major 0xB0 and the refusing minors 0x56 and 0x59 give 1 although their
// payloads carry no status. After that the type tells where the status lies: the first byte for a
// BPA reply, the eleventh for a DCA reply, behind the leading 80 for a CSP reply. Type 65 shows
// the precedence, as its first byte 03 gives 6 before the 05 further on could give 8.
INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    ::testing::Values(
        ClassCase{"ErrorClass", 0xB0, 0x00, 20, "00", 1},
        ClassCase{"RefusedMinor56", 0x80, 0x56, 20, "00", 1},
        ClassCase{"CspRefusedMinor59", 0x40, 0x59, 90, "80 00 00 00 00", 1},
        ClassCase{"BpaStatus", 0x80, 0x54, 47, "01", 6},
        ClassCase{"BpaGood", 0x80, 0x54, 16, "00", 0},
        ClassCase{"DcaPassThroughStatus", 0x80, 0x54, 65, "03 00 00 00 00 00 00 00 00 00 05", 6},
        ClassCase{"DcaStatus", 0x80, 0x54, 74, "00 00 00 00 00 00 00 00 00 00 05", 8},
        ClassCase{"DcaGood", 0x80, 0x54, 49, "00 00 00 00 00 00 00 00 00 00 00", 0},
        ClassCase{"CspStatus", 0x40, 0x57, 121, "80 00 00 00 07", 7},
        ClassCase{"CspGood", 0x40, 0x57, 80, "80 00 00 00 00", 0},
        ClassCase{"QueryIgnoresPayload", 0x10, 0x1A, 2, "ff ff ff ff ff ff ff ff ff ff ff", 0},
        ClassCase{"RawIgnoresStatus", 0x40, 0x57, 4, "80 00 00 00 09", 0},
        ClassCase{"ShortPayloadCountsAsZero", 0x80, 0x54, 60, "00", 0}),
    [](const ::testing::TestParamInfo<ClassCase>& i) { return std::string(i.param.name); });

// clear() prepares the message for reuse in the middle of an exchange: header, msgstate and
// busytry survive, while retry, return code, client descriptor and payload are reset. The
// descriptor goes to -1 because 0 is a valid one.
TEST(XferMsg, ClearKeepsHeaderStateAndBusyRetries) {
    XFER_MSG x;
    EXPECT_EQ(x.hw.start, HW_HDR_START);
    EXPECT_EQ(x.msgopcode, 1);
    x.hw.seqnum = 9;
    x.msgstate = MSG_TRAN;
    x.busytry = 2;
    x.retry = 4;
    x.returncode = 7;
    x.clientfd = 3;
    x.payload[100] = 1;
    x.clear();
    EXPECT_EQ(x.hw.seqnum, 9u);
    EXPECT_EQ(x.msgstate, MSG_TRAN);
    EXPECT_EQ(x.busytry, 2);
    EXPECT_EQ(x.retry, 0);
    EXPECT_EQ(x.returncode, 0);
    EXPECT_EQ(x.clientfd, -1);
    EXPECT_EQ(x.payload[100], 0);
    uint8_t wire[XFER_MSG_SIZE];
    x.encode(wire);
    // The literal bytes pin the wire layout. The round trip below would still pass if encode and
    // decode changed in the same way.
    EXPECT_EQ(hex_of(wire, 8), "78 56 34 12 01 00 03 00");
    XFER_MSG y;
    y.decode(wire);
    EXPECT_EQ(y.msgstate, MSG_TRAN);
    EXPECT_EQ(y.hw.seqnum, 9u);
}

TEST(Helpers, EndianConvertAndFieldLines) {
    uint8_t b[15];
    for (int i = 0; i < 15; ++i) b[i] = static_cast<uint8_t>(i + 1);
    // The letters walk the buffer and reverse fields in place: b passes 1 byte, s swaps 2, i swaps
    // 4 and h swaps 8, together the 15 bytes of the buffer.
    PktLib::EndianConvert(b, "bsih");
    EXPECT_EQ(hex_of(b, 15), "01 03 02 07 06 05 04 0f 0e 0d 0c 0b 0a 09 08");
    // The first s turns 01 03 into 03 01. The unknown letter x then keeps the second s from
    // swapping 02 07, which stay as they are.
    PktLib::EndianConvert(b, "sxs");
    EXPECT_EQ(hex_of(b, 4), "03 01 02 07");
    PktLib::EndianConvert(b, static_cast<char*>(nullptr));

    const uint8_t d[] = {0x01, 0x02, 0x00, 0x10, 0x34, 0x12, 0xa1,
                         0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
    const char* names[] = {"A", "B", "C", "D", "E"};
    std::ostringstream os;
    // S prints its two bytes in the order stored, 00 10 as 0010, while s takes the low byte first,
    // 34 12 as 1234. H prints eight bytes as they stand.
    dumpfields(os, d, sizeof d, "bbSsH", names);
    EXPECT_EQ(os.str(), "A: 01\nB: 02\nC: 0010\nD: 1234\nE: a1a2a3a4a5a6a7a8\n");
    std::ostringstream skip;
    // The digit passes over one byte, 02, and uses up the name B as well, leaving an empty line.
    // The next field is therefore C with the third byte, 00.
    dumpfields(skip, d, sizeof d, "b1b", names);
    EXPECT_EQ(skip.str(), "A: 01\n\nC: 00\n");
    std::ostringstream cut;
    dumpfields(cut, d, 3, "bbS", names);  // the 16-bit field would pass the end
    EXPECT_EQ(cut.str(), "A: 01\nB: 02\n");

    EXPECT_EQ(MSG::ChipToDev(7), 13u);
    EXPECT_EQ(MSG::ChipToDev(8), 0u);
    EXPECT_EQ(byteToHex(5), "[05]");
    EXPECT_EQ(countbits(0xA5), 4);
    membits mb;
    uint32_t v = 0x11223344;
    mb.int2(v);
    EXPECT_EQ(v, 0x44332211u);

    DCAscratch s;
    // nw_pl packs two numbers into one byte, the network in the high four bits and the plane in
    // the low four.
    s.nw_pl = 0x31;
    EXPECT_EQ(s.getNetwork(), 3u);
    EXPECT_EQ(s.getPlane(), 1u);
    EXPECT_EQ(DCAscratch::portInd(4, 0), 0);
    EXPECT_EQ(DCAscratch::portInd(7, 3), 15);
    // Each mark sets one bit of epmask: bit 0 and bit 15 together make 0x8001.
    s.markScn(0);
    s.markScn(15);
    EXPECT_EQ(s.epmask, 0x8001);
    EXPECT_TRUE(s.scnInUse(15));
    s.setNetwork(5);
    // Just the low four bits of the argument may be stored. Of 0x12 the 2 remains, so the network
    // 5 set before is kept and the byte becomes 0x52.
    s.setPlane(0x12);
    EXPECT_EQ(s.nw_pl, 0x52);

    MP_Regs_Cmd_t e;
    EXPECT_EQ(e.isValid, 1);
    EXPECT_EQ(e.chipSelectMode, 1);
    EXPECT_EQ(e.regval, 0u);
}

class Queues : public ::testing::Test {
  protected:
    // The queues are static and outlive a test, so leftovers of an earlier one would upset the
    // counts below.
    void SetUp() override {
        set_test_ip();
        for (int q = 0; q < NUM_MSGQ; ++q) MSGtbl::msgtbl[q].EmptyMSGQ();
    }
    // Takes messages until GetMsg finds none within a millisecond. The caller owns what is
    // returned and has to delete it.
    static std::vector<MSG*> drain(int q) {
        std::vector<MSG*> out;
        MSG* m = nullptr;
        timeval tv{0, 1000};
        while (MSGtbl::msgtbl[q].GetMsg(m, &tv) == 0) out.push_back(m);
        return out;
    }
    loc_id_t loc{};
};

// The id after 0x3FFFFFFE is 0, not 0x3FFFFFFF. A transaction without members still uses up an id.
TEST_F(Queues, TransactionIdsWrap) {
    PktLib p(ROUTE_MSGQ);
    PktLib::trans_id = 0x3FFFFFFD;
    EXPECT_EQ(p.QueueTransaction(0), 0x3FFFFFFE);
    EXPECT_EQ(p.QueueTransaction(0), 0);
    EXPECT_EQ(p.QueueTransaction(0), 1);
}

TEST_F(Queues, TransactionMembersAndRetries) {
    PktLib p(ROUTE_MSGQ);
    PktLib::trans_id = 40;
    p.LEDControl(loc, 1);
    p.LEDControl(loc, 2);
    p.LEDControl(loc, 3);
    // The call moves the three pending requests to the output queue under one new id, 40 + 1 = 41.
    // They are numbered from 1, and tnum tells how many belong together.
    EXPECT_EQ(p.QueueTransaction(0), 41);
    EXPECT_TRUE(p.pending().empty());
    std::vector<MSG*> out = drain(OUTPUT_MSGQ);
    ASSERT_EQ(out.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i]->tseq, i + 1);
        EXPECT_EQ(out[i]->tnum, 3);
        EXPECT_EQ(out[i]->tid, 41);
        EXPECT_EQ(out[i]->msgstate, MSG_TRAN);
        EXPECT_EQ(out[i]->retry, 0);
        delete out[i];
    }
    p.LEDControl(loc, 1);
    p.LEDControl(loc, 1);
    // Requests queued outside a transaction keep the state MSG_REQUEST, and the argument becomes
    // the retry count of both.
    p.QueueRequests(5);
    out = drain(OUTPUT_MSGQ);
    ASSERT_EQ(out.size(), 2u);
    for (MSG* m : out) {
        EXPECT_EQ(m->retry, 5);
        EXPECT_EQ(m->msgstate, MSG_REQUEST);
        delete m;
    }
}

TEST_F(Queues, RpcNeedsExactlyOnePendingRequest) {
    PktLib p(DIAGS_MSGQ);
    p.LEDControl(loc, 1);
    p.LEDControl(loc, 2);
    MSG* m = nullptr;
    // With two requests pending there is no single reply to wait for. The call returns 0 with a
    // null message, and both requests come back aborted on the library's own queue.
    EXPECT_EQ(p.QueueRPC(m, nullptr, 0), 0);
    EXPECT_EQ(m, nullptr);
    std::vector<MSG*> back = drain(DIAGS_MSGQ);
    ASSERT_EQ(back.size(), 2u);
    for (MSG* b : back) {
        EXPECT_EQ(b->GetRet(), RC_ABORTED);
        delete b;
    }
}

TEST_F(Queues, GetMsgDecodesAndTimesOut) {
    PktLib p(EXT_MSGQ);
    // The pointer starts with a value that is not null, to show that a timeout sets it to null.
    MSG* m = reinterpret_cast<MSG*>(1);
    timeval tv{0, 20000};
    EXPECT_EQ(p.GetMsg(m, &tv), -1);
    EXPECT_EQ(m, nullptr);
    auto* r = new BPA_MSG;
    r->hw.msgtype = BPA_NOOP;
    r->bpa.cmd = 0x21;
    MSGtbl::msgtbl[EXT_MSGQ].PutMsg(r);
    // The object put on the queue is the one handed out, so the receiver deletes it. Its return
    // code was not set here: GetMsg derives it from the status 0x21 in the BPA header.
    ASSERT_EQ(p.GetMsg(m, &tv), 0);
    EXPECT_EQ(m, r);
    EXPECT_EQ(m->GetRet(), RC_BPA_ERROR);
    delete m;
}

// Aborting has to find members in two places, one still waiting for output and one already sent.
// Both must come back on the queue of the library object that built them.
TEST_F(Queues, AbortReturnsOutstandingMembers) {
    PktLib p(RECOV_MSGQ);
    loc.frame = 3;
    loc.uid = 1;
    p.LEDControl(loc, 1);
    p.LEDControl(loc, 2);
    int tid = p.QueueTransaction(0);
    // The first member was sent (counted and parked on the input queue).
    MSG* sent = nullptr;
    timeval tv{0, 1000};
    ASSERT_EQ(MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(sent, &tv), 0);
    // Sending would raise the target count, so the test does it by hand. The abort must lower it
    // again, or frame 3, cage 1 would seem to have a message in flight.
    XferLib::targets().IncQ(sent);
    MSGtbl::msgtbl[INPUT_MSGQ].PutMsg(sent);
    // A different PktLib object, made for queue 0, does the abort: the id alone identifies the
    // members, and the replies still go to RECOV_MSGQ.
    PktLib(0).AbortTransaction(tid);
    EXPECT_EQ(XferLib::targets().Count(3, 1), 0);
    std::vector<MSG*> back = drain(RECOV_MSGQ);
    ASSERT_EQ(back.size(), 2u);
    for (MSG* b : back) {
        EXPECT_EQ(b->GetRet(), RC_ABORTED);
        delete b;
    }
    EXPECT_TRUE(drain(OUTPUT_MSGQ).empty());
}

TEST_F(Queues, VNMExitEmptiesAndQueuesTheExitFirst) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // VNMExit writes one byte, the exit type, to this end of the pipe, which the read below takes
    // from the other end.
    VNM_Glob::filedes[1] = fds[1];
    std::unique_ptr<MSG> waiting(new MSG);
    MSGtbl::msgtbl[INPUT_MSGQ].PutMsg(waiting.get());  // dropped from the queue, still ours
    PktLib p(SYS_MSGQ);
    EXPECT_EQ(p.VNMExit(), 0);
    uint8_t byte = 0;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, VN_VNMEXIT);
    std::vector<MSG*> out = drain(OUTPUT_MSGQ);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->hw.msgtype, VN_VNMEXIT);
    delete out[0];
    EXPECT_TRUE(drain(INPUT_MSGQ).empty());
    // Reset before the descriptors are closed, so that the second VNMExit does not write to a
    // closed one.
    VNM_Glob::filedes[1] = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(p.VNMExit(), 0);  // no pipe: still queues the exit
    out = drain(OUTPUT_MSGQ);
    ASSERT_EQ(out.size(), 1u);
    delete out[0];
}

TEST_F(Queues, VNMExitForAnInternalFailureNamesTheFirstTask) {
    // An ordinary exit names no task; the daemon then ends with status 0.
    EXPECT_EQ(VNM_Glob::internalStop(), nullptr);
    // The name is kept in global state that this test does not reset. The null check above holds
    // as long as no earlier test in the same process has stopped with a task name.
    PktLib p(INIT_MSGQ);
    EXPECT_EQ(p.VNMExit("Init_Task"), 0);
    // Taken off the queue here, so the next exit has nothing to set aside.
    for (MSG* m : drain(OUTPUT_MSGQ)) delete m;
    EXPECT_EQ(p.VNMExit("Route_Task"), 0);  // the first failure stays
    ASSERT_NE(VNM_Glob::internalStop(), nullptr);
    EXPECT_STREQ(VNM_Glob::internalStop(), "Init_Task");
    std::vector<MSG*> out = drain(OUTPUT_MSGQ);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->hw.msgtype, VN_VNMEXIT);
    delete out[0];
}

}  // namespace

namespace {

TEST(GlobWrappers, RegistrationListFromAMessage) {
    HW_MSG m;
    m.hw.length = 24;
    // The 24 bytes hold two items of 12: address, seconds and microseconds, four bytes each with
    // the low byte first. The last field, 21 00 00 00, is the 0x21 checked below.
    give_reply(m, "03 02 01 0a 10 00 00 00 20 00 00 00 04 02 01 0a 11 00 00 00 21 00 00 00", 24);
    VNM_Glob::SetHsRegLst(&m);
    std::vector<HsRegisterItem> l;
    VNM_Glob::GetHsRegLst(l);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].ip, TEST_IP);
    EXPECT_EQ(l[1].start.tv_usec, 0x21);
    XFER_MSG x;
    x.hw.length = 3;
    VNM_Glob::LogXfer(x, true);  // reaches the log without reading past the buffer
}

}  // namespace
