// The communication task's handlers, called directly on a task object with
// messages built here, and its message loop and timer run in threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm_task.h"
#include "vnm/msgq.h"
#include "vnm/msgs.h"
#include "vnm/vnm_glob.h"
#include "vnm/xfer_pkt.h"
#include "vnm/xferlib.h"
#include "vnm_comm.h"
#include "vnm_test_util.h"
#include "xfer_fixture.h"

namespace {

// SetUp stores this as VNM_Glob::myip and incoming() uses it as the default header address, so a
// message counts as this console's own unless a case passes OTHER.
constexpr uint32_t ME = 0x7F000001;     // this console
constexpr uint32_t OTHER = 0x0A000002;  // another console
const char* const EVENTS = "/tmp/commtask_events.txt";

// The 900 s timer must be short for the round trip; the scale is read once.
struct ScaleEnv : ::testing::Environment {
    // Google Test runs this before the first case, so both variables are set before any case makes
    // the code under test read them.
    void SetUp() override {
        ::setenv("QV_TIME_SCALE", "0.0002", 1);  // 900 s -> 0.18 s
        ::setenv("XLOG_STANDIN_FILE", EVENTS, 1);
    }
};
// The initializer registers the environment before main runs, and Google Test takes ownership of
// the object, so it must not be deleted here.
const auto* const scale_env = ::testing::AddGlobalTestEnvironment(new ScaleEnv);

// Each case takes vports of its own; the table keeps every vport it has
// seen, so earlier cases' entries are retired (DOWN) instead of removed.
unsigned next_vport() {
    // The counter runs on through the whole process. With frameoption off the low byte of a vport
    // serves as its frame number, so 0x1001 stands for frame 1.
    static unsigned n = 0x1001;
    return n++;
}

// The vports are taken from the table's printed form: the text after " vport " (7 characters) is
// read as a hexadecimal number. The text is copied before the first Down, so changing the entries
// does not disturb the search. A change to the printed format breaks this helper.
void retire_all_vports() {
    std::ostringstream os;
    os << XferLib::vports();
    std::string text = os.str();
    for (size_t p = text.find(" vport "); p != std::string::npos; p = text.find(" vport ", p + 1))
        XferLib::vports().Down(static_cast<unsigned>(std::stoul(text.substr(p + 7), nullptr, 16)));
}

// The state is preset to -1, which remains when the table has no entry for v. Cases compare with
// -1 to show that a vport was not added.
vstate state_of(unsigned v) {
    vstate s;
    s.state = -1;
    XferLib::vports().GetElement(v, s);
    return s;
}

std::vector<std::unique_ptr<MSG>> drain(int q) { return drain_queue(q); }

void drain_all() {
    for (int q = 0; q < NUM_MSGQ; ++q) drain(q);
}

// MsgReady only looks, so the messages stay queued. After requests() has emptied the output queue,
// this check covers what came in since and the other queues.
bool all_queues_empty() {
    for (int q = 0; q < NUM_MSGQ; ++q)
        if (MSGtbl::msgtbl[q].MsgReady()) return false;
    return true;
}

// The search resumes one character after each hit, so overlapping matches count separately. The
// texts searched for here do not overlap themselves.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

using qvtest::slurp;

// The default branch takes in the HS events, registration lists and VN messages. A registration
// that needs another class has it replaced in registration().
uint8_t major_of(uint8_t type) {
    switch (type) {
        case BPA_GETAVAILABLEFRUS:
        case BPA_GETFRUINFO:
        case BPA_GETFRAME:
            return HS_MAJOR_BPA;
        case CSP_GETCECMTMS:
        case CSP_GETCECLOCATIONCODE:
        case CSP_GETEVENTNOTIFICATION:
        case CSP_GETFRAMENUMBER:
        case CSP_VNMGETEVENT:
        case CSP_VNMSETEVENT:
        case CSP_GETPOLLFREQ:
            return HS_MAJOR_CSP;
        default:
            return HS_MAJOR_ASYNC;
    }
}

// A message as the transfer layer hands it over: the class of its type,
// header fields, the payload bytes as received, decoded.
MSG* incoming(uint8_t type, unsigned vport, unsigned frame, unsigned cage,
              const std::vector<uint8_t>& payload = {}, uint32_t ip = ME) {
    // A type for which NewMSG returns null still becomes a message, of the plain base class. The
    // caller gets a raw pointer; cases pass it to handle_MSG or a queue and do not delete it
    // afterwards.
    MSG* m = NewMSG(type);
    if (m == nullptr) m = new MSG;
    m->hw.msgtype = type;
    m->hw.major = major_of(type);
    m->hw.ip = ip;
    m->hw.vport = vport;
    m->hw.id = COMM_MSGQ;
    // The frame is cut to 12 bits and the cage to 8, so a frame of 0x1020 would end up as 0x20 in
    // the header. Frame numbers above that range can be tested through the payload only.
    m->hw.loc.frame = frame & 0xFFF;
    m->hw.loc.uid = cage & 0xFF;
    m->hw.length = static_cast<uint16_t>(payload.size());
    // The payload has to be in place before Decode, which turns the received bytes into the
    // message's fields.
    if (!payload.empty()) m->set_payload(payload.data(), payload.size());
    m->Decode();
    return m;
}

// A BPA reply: return code 0, sequence, then the data.
MSG* bpa_reply(uint8_t type, unsigned vport, unsigned frame, unsigned cage,
               std::vector<uint8_t> data, uint32_t ip = ME) {
    // data is a copy, so the caller's vector stays as it was and can be sent again. For frame 7
    // the bytes {0, 7} become {0, 0, 0, 7}.
    data.insert(data.begin(), {0, 0});
    return incoming(type, vport, frame, cage, data, ip);
}

// A service-processor reply: the eight-byte head with status 0, then the data.
MSG* csp_reply(uint8_t type, unsigned vport, unsigned frame, unsigned cage,
               std::vector<uint8_t> data, uint32_t ip = ME) {
    // The data starts at offset 8 behind this head: the frame bytes {0x01, 0x2C} end up at offsets
    // 8 and 9.
    data.insert(data.begin(), {0x80, 0, 0, 0, 0, 0, 0, 0});
    return incoming(type, vport, frame, cage, data, ip);
}

std::vector<uint8_t> text_bytes(const std::string& s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    // The closing zero is part of the payload, so "8155-436" gives 9 bytes.
    b.push_back(0);
    return b;
}

// A registration list as the hardware server sends it: 12-byte entries,
// least significant byte first.
MSG* registration(const std::vector<uint32_t>& ips, uint8_t major = HS_MAJOR_ASYNC,
                  uint32_t ip = 0) {
    // With no addresses the payload stays empty, which is how a case sends an empty list.
    std::vector<uint8_t> p;
    uint32_t secs = 1000;
    for (uint32_t a : ips) {
        // Each entry is the address, a number that grows by one from 1000, and zero. The inner
        // loop sends the low byte first: 1000 is 0x3E8 and goes out as E8 03 00 00.
        for (uint32_t w : {a, secs++, 0u})
            for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    MSG* m = incoming(HS_REGISTRATION, 0, 0, 0, p, ip);
    // incoming() has already set the class by type, so the caller's choice must be written after
    // it.
    m->hw.major = major;
    return m;
}

// The order is kept, because the position of this console's address in the list decides whether it
// is master.
std::vector<uint32_t> reg_ips() {
    std::vector<HsRegisterItem> lst;
    VNM_Glob::GetHsRegLst(lst);
    std::vector<uint32_t> out;
    for (const auto& e : lst) out.push_back(e.ip);
    return out;
}

void set_reg_list(const std::vector<uint32_t>& ips) {
    // This sets the list directly, without handle_MSG, so the role is left alone and has to be set
    // separately with setSNM. The setter only gets a borrowed pointer here, hence the unique_ptr
    // that frees the message.
    std::unique_ptr<MSG> m(registration(ips));
    VNM_Glob::SetHsRegLst(static_cast<HW_MSG*>(m.get()));
}

// A built request, reduced to what the checks compare.  Requests that name
// no vport of their own get one later from the transfer layer: ANY.
constexpr unsigned ANY = ~0u;
struct Req {
    unsigned type, frame, cage, vport;
    // ANY on either side matches whatever vport the other side has; type, frame and cage must
    // still agree. The relation is not transitive, so it suits comparisons but not sorting or use
    // as a key.
    bool operator==(const Req& o) const {
        return type == o.type && frame == o.frame && cage == o.cage &&
               (vport == o.vport || vport == ANY || o.vport == ANY);
    }
};
// Google Test prints a failed comparison with this. The stream goes back to decimal after the
// vport, or the next request's frame and cage would come out in hexadecimal.
std::ostream& operator<<(std::ostream& os, const Req& r) {
    return os << "{type " << r.type << " frame " << r.frame << " cage " << r.cage << " vport 0x"
              << std::hex << r.vport << std::dec << "}";
}

// Reading empties the output queue: a second call returns just what was queued in between, and the
// messages themselves are freed here.
std::vector<Req> requests() {
    std::vector<Req> out;
    for (auto& m : drain(OUTPUT_MSGQ))
        out.push_back({m->hw.msgtype, m->hw.loc.frame, m->hw.loc.uid, m->hw.vport});
    return out;
}

class CommTask : public ::testing::Test {
  protected:
    // The options, the role, the list, the vport table and the queues are shared by the whole
    // process, so each case puts them back to a known start: master, both options on, this console
    // alone in the list. log.mark() comes last, so the log text checked later begins after this
    // setup.
    void SetUp() override {
        VNM_Glob::myip = ME;
        VNM_Glob::frameoption = true;
        VNM_Glob::cspoption = true;
        VNM_Glob::setSNM(true);
        set_reg_list({ME});
        retire_all_vports();
        drain_all();
        ::unlink(EVENTS);
        log.mark();
    }
    void TearDown() override { drain_all(); }

    // A vport in the table in the given state (frame f, cage c when ACTIVE).
    unsigned csp_in(int state, int f = 0x20, unsigned c = 1) {
        // The table is led through the same calls as in a real start, stopping once the wanted
        // state is reached: NewCSP gives NEW, CSPFrame GETTING_FRAME_CAGE, CSPID ACTIVE. A crashed
        // entry is an ACTIVE one that then crashes, so it still holds a frame and cage.
        unsigned v = next_vport();
        XferLib::vports().NewCSP(v);
        if (state == VP_NEW) return v;
        XferLib::vports().CSPFrame(v, f);
        if (state == VP_GETTING_FRAME_CAGE) return v;
        XferLib::vports().CSPID(v, c);
        if (state == VP_CRASH) XferLib::vports().Crash(v);
        return v;
    }
    // A BPA has no step between NEW and ACTIVE, since its frame is all it needs.
    // VP_GETTING_FRAME_CAGE must therefore not be asked for here.
    unsigned bpa_in(int state, int f = 3) {
        unsigned v = next_vport();
        XferLib::vports().NewBPA(v);
        if (state == VP_NEW) return v;
        XferLib::vports().BPAFrame(v, f);
        if (state == VP_CRASH) XferLib::vports().Crash(v);
        return v;
    }

    Comm_Task task;
    LogTail log;
};

// ================================================================== master and backup

TEST_F(CommTask, AnotherConsoleFirstDemotesTheMasterWithoutTellingTheTasks) {
    // SetUp made this console master, so having OTHER in first place is a real change of role.
    // Being second in the list is not enough to stay master.
    task.handle_MSG(registration({OTHER, ME}));
    EXPECT_FALSE(VNM_Glob::isaSNM());
    EXPECT_EQ(reg_ips(), (std::vector<uint32_t>{OTHER, ME}));
    EXPECT_EQ(count_of(log.text(), "COMM_TASK - VNM change to backup Network Manager"), 1u)
        << log.text();
    EXPECT_TRUE(all_queues_empty());
    EXPECT_EQ(slurp(EVENTS).find("event=4023"), std::string::npos);
}

TEST_F(CommTask, EmptyListMakesABackup) {
    // An empty list has no first entry that could be this console, so it ends the master role too.
    task.handle_MSG(registration({}));
    EXPECT_FALSE(VNM_Glob::isaSNM());
    EXPECT_TRUE(reg_ips().empty());
    EXPECT_NE(log.text().find("COMM_TASK - VNM change to backup Network Manager"),
              std::string::npos);
    EXPECT_TRUE(all_queues_empty());
}

TEST_F(CommTask, BackupPutFirstBecomesMasterOnceAndTellsQueuesOneToSix) {
    // The role and the list are both set to the backup's view, so that the notice below is a
    // change for either of them.
    VNM_Glob::setSNM(false);
    set_reg_list({OTHER, ME});
    task.handle_MSG(registration({ME, OTHER}));
    EXPECT_TRUE(VNM_Glob::isaSNM());
    EXPECT_EQ(reg_ips(), (std::vector<uint32_t>{ME, OTHER}));
    EXPECT_NE(log.text().find("COMM_TASK - VNM change to Master Network Manager"),
              std::string::npos);
    // The loop also empties each queue, so the check after the repeated notice sees new messages
    // only. Queues outside INIT_MSGQ to SYS_MSGQ must stay without the message.
    for (int q = 0; q < NUM_MSGQ; ++q) {
        auto got = drain(q);
        if (q >= INIT_MSGQ && q <= SYS_MSGQ) {
            ASSERT_EQ(got.size(), 1u) << "queue " << q;
            EXPECT_EQ(got[0]->hw.msgtype, VN_CHANGETOSNM) << "queue " << q;
        } else {
            EXPECT_TRUE(got.empty()) << "queue " << q;
        }
    }
    EXPECT_EQ(count_of(slurp(EVENTS), "event=4023"), 1u) << slurp(EVENTS);

    // The same notice again: still master, nothing more.
    task.handle_MSG(registration({ME, OTHER}));
    EXPECT_TRUE(VNM_Glob::isaSNM());
    EXPECT_TRUE(all_queues_empty());
    // The events file is not removed between the two notices, so a count that is still 1 shows
    // that the second one added no event.
    EXPECT_EQ(count_of(slurp(EVENTS), "event=4023"), 1u);
}

// Registration messages of class 0x20 are requests or replies: only the
// answer to this console's own registration says who the master is.
struct RegCase {
    const char* name;
    uint32_t header_ip;
    bool list_taken;
};
class CommTaskRegReply : public CommTask, public ::testing::WithParamInterface<RegCase> {};

TEST_P(CommTaskRegReply, OnlyTheOwnReplyChangesRoleAndList) {
    const RegCase& c = GetParam();
    // Both cases send the same list with OTHER first and differ in the header address alone.
    // Taking the list would demote this console, so an unchanged role shows that the message was
    // ignored.
    task.handle_MSG(registration({OTHER, ME}, HS_MAJOR_REGISTRATION, c.header_ip));
    if (c.list_taken) {
        EXPECT_FALSE(VNM_Glob::isaSNM());
        EXPECT_EQ(reg_ips(), (std::vector<uint32_t>{OTHER, ME}));
    } else {
        EXPECT_TRUE(VNM_Glob::isaSNM());
        EXPECT_EQ(reg_ips(), (std::vector<uint32_t>{ME}));
        EXPECT_EQ(log.text().find("change to backup"), std::string::npos) << log.text();
    }
    EXPECT_TRUE(all_queues_empty());
}

INSTANTIATE_TEST_SUITE_P(Reg, CommTaskRegReply,
                         ::testing::Values(RegCase{"AnotherConsolesRequest", OTHER, false},
                                           RegCase{"OwnReply", ME, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// ================================================================== handle_MSG

TEST_F(CommTask, ForeignBpaAndCspRepliesAreRejected) {
    unsigned b = bpa_in(VP_NEW);
    unsigned c = csp_in(VP_NEW);
    // The payloads are well formed and name frame 7. If the foreign address were overlooked, the
    // vports would leave VP_NEW.
    task.handle_MSG(bpa_reply(BPA_GETFRAME, b, 0, 0, {0, 7}, OTHER));
    task.handle_MSG(csp_reply(CSP_GETFRAMENUMBER, c, 0, 0, {0, 7}, OTHER));
    EXPECT_EQ(count_of(log.text(), "COMM_TASK: Communications layer rejects all broadcasts"), 2u)
        << log.text();
    EXPECT_EQ(state_of(b).state, VP_NEW);
    EXPECT_EQ(state_of(c).state, VP_NEW);
    EXPECT_TRUE(all_queues_empty());
}

TEST_F(CommTask, UnexpectedTypeIsAnError) {
    task.handle_MSG(incoming(VN_FRUINFO, 0, 0, 0));
    task.handle_MSG(incoming(HS_QUERYBPA, 0, 0, 0));
    std::string text = log.text();
    EXPECT_EQ(count_of(text, "COMM_TASK received an unexpected packet"), 2u) << text;
    bool as_error = false;
    // The whole line is compared once its stamp is removed, which checks the severity as well as
    // the text. One matching line is enough.
    for (const std::string& line : log.lines())
        as_error |= without_stamp(line) == "ERROR: COMM_TASK received an unexpected packet";
    EXPECT_TRUE(as_error) << text;
    EXPECT_TRUE(all_queues_empty());
}

// ================================================================== vports up and down

struct UpCase {
    const char* name;
    uint8_t event;
    bool frameoption;
    int before;   // -1: not in the table
    int state;    // after
    int cage;     // checked when ACTIVE
    int request;  // -1: none
};
class CommTaskUp : public CommTask, public ::testing::WithParamInterface<UpCase> {};

TEST_P(CommTaskUp, WalksTheFirstStep) {
    const UpCase& c = GetParam();
    VNM_Glob::frameoption = c.frameoption;
    bool csp = c.event == HS_CSPUP;
    // For -1 a number is taken without entering it in the table. Existing entries get frame 0x21
    // and cage 2, or frame 4, so that old values can be told from new ones: ActiveCspWithoutFrames
    // must end in cage 0, not 2.
    unsigned v = c.before < 0 ? next_vport()
                 : csp        ? csp_in(c.before, 0x21, 2)
                              : bpa_in(c.before, 4);
    task.handle_MSG(incoming(c.event, v, 0x33, 0));
    vstate s = state_of(v);
    EXPECT_EQ(s.state, c.state) << VPortTbl::StateName(s.state);
    EXPECT_EQ(s.type, csp ? VP_CSP : VP_BPA);
    if (c.state == VP_ACTIVE) {
        // The ACTIVE rows have frameoption off, where the frame is the vport's low byte and the
        // 0x33 of the event's header is not used.
        EXPECT_EQ(s.frame, static_cast<int>(v & 0xFF));
        EXPECT_EQ(s.cage, c.cage);
    }
    auto reqs = requests();
    if (c.request < 0) {
        EXPECT_TRUE(reqs.empty());
    } else {
        ASSERT_EQ(reqs.size(), 1u);
        // The request goes to the location in the event's header, frame 0x33 and cage 0, because
        // the vport's own frame is still to be learned.
        EXPECT_EQ(reqs[0], (Req{static_cast<unsigned>(c.request), 0x33, 0, v}));
    }
    // The table follows every event, showing the new state.
    std::string text = log.text();
    // The blank behind the number keeps a longer vport number with the same beginning from
    // matching.
    std::ostringstream entry;
    entry << "vport " << std::hex << v << " ";
    size_t at = text.find(entry.str());
    ASSERT_NE(at, std::string::npos) << text;
    // The state is looked for after the vport's own entry, and 6 is the length of "state ".
    // Another vport's state earlier in the text is thus not taken for this one.
    EXPECT_EQ(
        text.compare(text.find("state ", at) + 6, std::string(VPortTbl::StateName(c.state)).size(),
                     VPortTbl::StateName(c.state)),
        0)
        << text;
    EXPECT_FALSE(MSGtbl::msgtbl[INIT_MSGQ].MsgReady());
}

// With frames on, a vport already known as ACTIVE or CRASH becomes BACK_AGAIN and is asked for its
// frame anew. With frames off it is ACTIVE at once and nothing is asked; a BPA then has cage 255
// and a service processor cage 0.
INSTANTIATE_TEST_SUITE_P(
    Up, CommTaskUp,
    ::testing::Values(
        UpCase{"NewCsp", HS_CSPUP, true, -1, VP_NEW, 0, CSP_GETFRAMENUMBER},
        UpCase{"ActiveCspAgain", HS_CSPUP, true, VP_ACTIVE, VP_BACK_AGAIN, 0, CSP_GETFRAMENUMBER},
        UpCase{"CrashedCspAgain", HS_CSPUP, true, VP_CRASH, VP_BACK_AGAIN, 0, CSP_GETFRAMENUMBER},
        UpCase{"NewBpa", HS_BPAUP, true, -1, VP_NEW, 0, BPA_GETFRAME},
        UpCase{"ActiveBpaAgain", HS_BPAUP, true, VP_ACTIVE, VP_BACK_AGAIN, 0, BPA_GETFRAME},
        UpCase{"CspWithoutFrames", HS_CSPUP, false, -1, VP_ACTIVE, 0, -1},
        UpCase{"BpaWithoutFrames", HS_BPAUP, false, -1, VP_ACTIVE, 255, -1},
        UpCase{"ActiveCspWithoutFrames", HS_CSPUP, false, VP_ACTIVE, VP_ACTIVE, 0, -1}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(CommTask, DownForAnUnmappedVportLogsTheErrorThenTheTable) {
    for (uint8_t ev : {HS_CSPDOWN, HS_BPADOWN}) {
        // Marking anew in each pass keeps the first event's error line from satisfying the second
        // check.
        log.mark();
        unsigned v = next_vport();
        task.handle_MSG(incoming(ev, v, 0, 0));
        std::string text = log.text();
        size_t err = text.find("ERROR: ");
        ASSERT_NE(err, std::string::npos) << text;
        // "ERROR: " is 7 characters long, so the search for a blank from err + 7 finds the end of
        // the word behind it. The message must begin right after that one word.
        EXPECT_EQ(text.find("COMM_TASK - This vport has no mapping, it can not go down"),
                  text.find(" ", err + 7) + 1)
            << text;
        size_t tbl = text.find("VPortTbl contents start");
        ASSERT_NE(tbl, std::string::npos) << text;
        EXPECT_GT(tbl, err);
        // A failed Down must not leave a new entry for the unknown vport.
        EXPECT_EQ(state_of(v).state, -1);
    }
}

TEST_F(CommTask, DownMarksAMappedVportDown) {
    unsigned c = csp_in(VP_ACTIVE), b = bpa_in(VP_ACTIVE);
    task.handle_MSG(incoming(HS_CSPDOWN, c, 0, 0));
    task.handle_MSG(incoming(HS_BPADOWN, b, 0, 0));
    EXPECT_EQ(state_of(c).state, VP_DOWN);
    EXPECT_EQ(state_of(b).state, VP_DOWN);
    EXPECT_EQ(log.text().find("no mapping"), std::string::npos);
    EXPECT_TRUE(all_queues_empty());
}

// ================================================================== the service processor's chain

TEST_F(CommTask, FrameReplyWithoutCspOptionMakesTheCspActiveInCageZero) {
    VNM_Glob::cspoption = false;
    unsigned v = csp_in(VP_NEW);
    // The two bytes are read high byte first: 0x01, 0x2C is 0x12C, or 300. The frame comes from
    // the payload, not from the 0x20 in the reply's header. Without the option no cage is asked
    // for, so the vport is finished here.
    task.handle_MSG(csp_reply(CSP_GETFRAMENUMBER, v, 0x20, 0, {0x01, 0x2C}));
    vstate s = state_of(v);
    EXPECT_EQ(s.state, VP_ACTIVE);
    EXPECT_EQ(s.frame, 0x12C);
    EXPECT_EQ(s.cage, 0);
    EXPECT_TRUE(all_queues_empty());
}

TEST_F(CommTask, FrameReplyWithCspOptionAsksForTheMachineType) {
    unsigned v = csp_in(VP_NEW);
    task.handle_MSG(csp_reply(CSP_GETFRAMENUMBER, v, 0x20, 0, {0x00, 0x2B}));
    vstate s = state_of(v);
    EXPECT_EQ(s.state, VP_GETTING_FRAME_CAGE);
    EXPECT_EQ(s.frame, 0x2B);
    // The table takes frame 0x2B from the payload, while the next request goes to 0x20, the
    // location the reply came from.
    EXPECT_EQ(requests(), (std::vector<Req>{{CSP_GETCECMTMS, 0x20, 0, v}}));
}

TEST_F(CommTask, FrameReplyWithoutFrameOptionIsIgnored) {
    VNM_Glob::frameoption = false;
    unsigned v = csp_in(VP_NEW);
    task.handle_MSG(csp_reply(CSP_GETFRAMENUMBER, v, 0x20, 0, {0x00, 0x2B}));
    // With frames off the reply's frame number must not reach the table, and the chain does not go
    // on to the machine type.
    EXPECT_EQ(state_of(v).state, VP_NEW);
    EXPECT_TRUE(all_queues_empty());
}

struct MtmsCase {
    const char* name;
    const char* mtms;
    bool loccode;
};
class CommTaskMtms : public CommTask, public ::testing::WithParamInterface<MtmsCase> {};

TEST_P(CommTaskMtms, ListedModelsNeedALocationCode) {
    const MtmsCase& c = GetParam();
    unsigned v = csp_in(VP_GETTING_FRAME_CAGE, 0x22);
    std::vector<uint8_t> data = text_bytes(c.mtms);
    // The text and its closing zero fill 9 bytes, and the 7 of the serial number make 16. For the
    // short "8155" the resize puts zeros in between, so the serial number is not read as part of
    // the model.
    data.resize(16, 0);
    std::memcpy(data.data() + 9, "10ABCDE", 7);  // serial number behind the type-model
    task.handle_MSG(csp_reply(CSP_GETCECMTMS, v, 0x22, 0, data));
    vstate s = state_of(v);
    // A listed model stays in GETTING_FRAME_CAGE, as its cage is known only from the location
    // code. Any other model here is finished at once in cage 0.
    if (c.loccode) {
        EXPECT_EQ(s.state, VP_GETTING_FRAME_CAGE);
        EXPECT_EQ(requests(), (std::vector<Req>{{CSP_GETCECLOCATIONCODE, 0x22, 0, v}}));
        EXPECT_NE(log.text().find("This CSP needs a Location Code to finish processing."),
                  std::string::npos);
    } else {
        EXPECT_EQ(s.state, VP_ACTIVE);
        EXPECT_EQ(s.cage, 0);
        EXPECT_TRUE(requests().empty());
        EXPECT_NE(log.text().find("This CSP will not process the Location Code."),
                  std::string::npos);
    }
}

// Case names may hold letters, digits and underscores only, hence M8155_436 for "8155-436".
// ShortText shows that a matching beginning does not make a model a listed one.
INSTANTIATE_TEST_SUITE_P(Mtms, CommTaskMtms,
                         ::testing::Values(MtmsCase{"M8155_436", "8155-436", true},
                                           MtmsCase{"M8155_412", "8155-412", true},
                                           MtmsCase{"M8154_407", "8154-407", true},
                                           MtmsCase{"OtherModel", "9119-590", false},
                                           MtmsCase{"ShortText", "8155", false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(CommTask, MachineTypeWithoutCspOptionIsIgnored) {
    VNM_Glob::cspoption = false;
    unsigned v = csp_in(VP_GETTING_FRAME_CAGE);
    task.handle_MSG(csp_reply(CSP_GETCECMTMS, v, 0x20, 0, text_bytes("8155-436")));
    EXPECT_EQ(state_of(v).state, VP_GETTING_FRAME_CAGE);
    EXPECT_TRUE(all_queues_empty());
}

TEST_F(CommTask, LocationCodeGivesTheCageAndTheMasterRegistersForEvents) {
    for (bool master : {true, false}) {
        SCOPED_TRACE(master ? "master" : "backup");
        VNM_Glob::setSNM(master);
        // Each pass needs a new vport, since the first one is ACTIVE after its reply.
        unsigned v = csp_in(VP_GETTING_FRAME_CAGE, 0x24);
        // The drawer position after the first dot: 5 is cage 3.
        task.handle_MSG(
            csp_reply(CSP_GETCECLOCATIONCODE, v, 0x24, 0, text_bytes("U8155.005.1234567")));
        vstate s = state_of(v);
        EXPECT_EQ(s.state, VP_ACTIVE);
        EXPECT_EQ(s.cage, 3);
        auto reqs = requests();
        // The registration goes to cage 3, the one just learned, although the reply's header says
        // cage 0. A backup maps the vport in the same way but leaves the registration to the
        // master.
        if (master) {
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].type, CSP_VNMSETEVENT);
            EXPECT_EQ(reqs[0].frame, 0x24u);
            EXPECT_EQ(reqs[0].cage, 3u);
        } else {
            EXPECT_TRUE(reqs.empty());
        }
        EXPECT_TRUE(all_queues_empty());
    }
}

TEST_F(CommTask, LocationCodeForAVportThatWentDownRegistersNothing) {
    unsigned v = csp_in(VP_GETTING_FRAME_CAGE, 0x24);
    // The reply arrives after the vport went down and must not bring it back. This console is
    // master, so a vport that became ACTIVE would have led to a registration request.
    XferLib::vports().Down(v);
    task.handle_MSG(csp_reply(CSP_GETCECLOCATIONCODE, v, 0x24, 0, text_bytes("U8155.005.1234567")));
    EXPECT_EQ(state_of(v).state, VP_DOWN);
    EXPECT_TRUE(requests().empty());
}

TEST_F(CommTask, EventRegistrationReplyReadsBackTheRegistersAsMasterOnly) {
    task.handle_MSG(csp_reply(CSP_VNMSETEVENT, 0, 0x24, 3, {}));
    // The requests are addressed by frame and cage instead of a vport, hence ANY. Their order is
    // part of the check.
    EXPECT_EQ(requests(), (std::vector<Req>{{CSP_GETEVENTNOTIFICATION, 0x24, 3, ANY},
                                            {CSP_VNMGETEVENT, 0x24, 3, ANY},
                                            {CSP_GETPOLLFREQ, 0x24, 3, ANY}}));
    VNM_Glob::setSNM(false);
    task.handle_MSG(csp_reply(CSP_VNMSETEVENT, 0, 0x24, 3, {}));
    EXPECT_TRUE(all_queues_empty());
    // Their replies are only traced.
    for (uint8_t t : {CSP_GETEVENTNOTIFICATION, CSP_VNMGETEVENT, CSP_GETPOLLFREQ})
        task.handle_MSG(csp_reply(t, 0, 0x24, 3, std::vector<uint8_t>(12, 0)));
    EXPECT_TRUE(all_queues_empty());
    EXPECT_EQ(log.text().find("unexpected packet"), std::string::npos);
}

// ================================================================== the BPA's chain

TEST_F(CommTask, BpaFrameReplyMakesTheBpaActiveAndAsksForItsFrus) {
    unsigned v = bpa_in(VP_NEW);
    // The frame bytes {0x00, 0x09} give frame 9. The FRU request already goes to that frame, with
    // cage 0, while the table lists the BPA itself under cage 255.
    task.handle_MSG(bpa_reply(BPA_GETFRAME, v, 0, 0, {0x00, 0x09}));
    vstate s = state_of(v);
    EXPECT_EQ(s.state, VP_ACTIVE);
    EXPECT_EQ(s.frame, 9);
    EXPECT_EQ(s.cage, 255);
    EXPECT_EQ(requests(), (std::vector<Req>{{BPA_GETAVAILABLEFRUS, 9, 0, ANY}}));
}

// A frame answer past a location's 12 bits, cut to them, would be another
// frame's: the vport stays unmapped and nothing is asked for it.
struct FrameCase {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> data;
    int state;  // after
};
class CommTaskFrame : public CommTask, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CommTaskFrame, OnlyAFrameOfTwelveBitsMapsTheVport) {
    const FrameCase& c = GetParam();
    const bool csp = c.type == CSP_GETFRAMENUMBER;
    unsigned v = csp ? csp_in(VP_NEW) : bpa_in(VP_NEW);
    // The header location is frame 0, cage 0 in each case, so the payload is the only source of a
    // frame number.
    task.handle_MSG(csp ? csp_reply(c.type, v, 0, 0, c.data) : bpa_reply(c.type, v, 0, 0, c.data));
    vstate s = state_of(v);
    EXPECT_EQ(s.state, c.state) << VPortTbl::StateName(s.state);
    const bool refused = c.state == VP_NEW;
    // The log line must appear exactly when the frame is refused: a missing line fails the case,
    // and so does one for frame 4095.
    EXPECT_EQ(log.text().find("Frame number above 4095") != std::string::npos, refused)
        << log.text();
    if (refused) {
        EXPECT_TRUE(all_queues_empty());
        return;
    }
    EXPECT_EQ(s.frame, 0xFFF);
    // The service processor's machine type is asked at the reply's location.
    EXPECT_EQ(requests(), (std::vector<Req>{csp ? Req{CSP_GETCECMTMS, 0, 0, v}
                                                : Req{BPA_GETAVAILABLEFRUS, 0xFFF, 0, ANY}}));
}

// 4095 is the largest number that fits into 12 bits. The aliases show what cutting would do:
// 0x13E9 is 5097 and would become 0x3E9, or 1001; 0x1020 is 4128 and would become 0x20, or 32.
INSTANTIATE_TEST_SUITE_P(
    Frames, CommTaskFrame,
    ::testing::Values(FrameCase{"Bpa4095", BPA_GETFRAME, {0x0F, 0xFF}, VP_ACTIVE},
                      FrameCase{"Bpa4096", BPA_GETFRAME, {0x10, 0x00}, VP_NEW},
                      FrameCase{"BpaAliasOf1001", BPA_GETFRAME, {0x13, 0xE9}, VP_NEW},
                      FrameCase{"Csp4095", CSP_GETFRAMENUMBER, {0x0F, 0xFF}, VP_GETTING_FRAME_CAGE},
                      FrameCase{"CspAliasOf32", CSP_GETFRAMENUMBER, {0x10, 0x20}, VP_NEW}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(CommTask, WithoutFrameOptionTheCrashedBpaTakesItsVportsFrame) {
    VNM_Glob::frameoption = false;
    // Three frames are in play: 5 from before the crash, 9 in the reply and the vport's low byte.
    // With frames off the last one wins, both in the table and in the FRU request.
    unsigned v = bpa_in(VP_CRASH, 0x05);
    task.handle_MSG(bpa_reply(BPA_GETFRAME, v, 0, 0, {0x00, 0x09}));
    vstate s = state_of(v);
    EXPECT_EQ(s.state, VP_ACTIVE);
    EXPECT_EQ(s.frame, static_cast<int>(v & 0xFF));
    EXPECT_EQ(s.cage, 255);
    EXPECT_EQ(requests(), (std::vector<Req>{{BPA_GETAVAILABLEFRUS, v & 0xFF, 0, ANY}}));
}

TEST_F(CommTask, FruListAsksForEachDcaAndHandsAllPairsToInit) {
    // Records: length n, cage, n - 1 FRU ids.  The one of length 1 names no FRU.
    std::vector<uint8_t> data = {3, 2, 0x91, 0x05,  //
                                 2, 1, 0x90,        //
                                 1, 7,              //
                                 3, 0, 0x92, 0x10};
    // Of the five FRU ids only 0x91 in cage 2 and 0x90 in cage 1 lead to a request, in the order
    // of the list. The record for cage 7 must still be stepped over by its length, or the one for
    // cage 0 would be misread.
    task.handle_MSG(bpa_reply(BPA_GETAVAILABLEFRUS, 0, 6, 0, data));
    auto out = drain(OUTPUT_MSGQ);
    ASSERT_EQ(out.size(), 2u);
    for (auto& m : out) EXPECT_EQ(m->hw.msgtype, BPA_GETFRUINFO);
    auto* first = dynamic_cast<BPA_MSG*>(out[0].get());
    auto* second = dynamic_cast<BPA_MSG*>(out[1].get());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(out[0]->hw.loc.frame, 6u);
    EXPECT_EQ(out[0]->hw.loc.uid, 2u);
    // Byte 1 of the request holds the FRU id that is asked about; the cage is in the header's
    // location.
    EXPECT_EQ(first->bpa.b[1], 0x91);
    EXPECT_EQ(out[1]->hw.loc.frame, 6u);
    EXPECT_EQ(out[1]->hw.loc.uid, 1u);
    EXPECT_EQ(second->bpa.b[1], 0x90);

    auto init = drain(INIT_MSGQ);
    ASSERT_EQ(init.size(), 1u);
    auto* f = dynamic_cast<FRU_MSG*>(init[0].get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->hw.msgtype, VN_FRUINFO);
    EXPECT_EQ(f->hw.loc.frame, 6u);
    std::vector<std::pair<unsigned, unsigned>> pairs;
    for (const fru_info& p : f->frutbl) pairs.emplace_back(p.uid, p.fru);
    // The pairs come out in rising order of cage, then FRU, although the list began with cage 2.
    // They include the FRUs for which no request was sent.
    EXPECT_EQ(pairs, (std::vector<std::pair<unsigned, unsigned>>{
                         {0, 0x10}, {0, 0x92}, {1, 0x90}, {2, 0x05}, {2, 0x91}}));
    EXPECT_NE(log.text().find("FRU list generated for frame6"), std::string::npos) << log.text();
}

TEST_F(CommTask, ShortFruListGivesAnEmptyFruMessage) {
    // The first payload lacks even the return code and sequence, the second has nothing behind
    // them. incoming() is used because bpa_reply() would add those two bytes itself. INIT still
    // gets its message, with no pairs in it.
    for (std::vector<uint8_t> p : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0}}) {
        task.handle_MSG(incoming(BPA_GETAVAILABLEFRUS, 0, 7, 0, p));
        EXPECT_TRUE(requests().empty());
        auto init = drain(INIT_MSGQ);
        ASSERT_EQ(init.size(), 1u);
        auto* f = dynamic_cast<FRU_MSG*>(init[0].get());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->hw.msgtype, VN_FRUINFO);
        EXPECT_TRUE(f->frutbl.empty());
    }
}

TEST_F(CommTask, OnlyASwitchBoardsFruInfoMakesANewSsp) {
    // Level, FRU type (its low byte the type letter), port address.
    std::vector<uint8_t> info = {0, 0, 0, 1, 0, 'F', 0x90};
    // The level takes four bytes and the type two, so the letter is at index 5 and the port
    // address at index 6.
    task.handle_MSG(bpa_reply(BPA_GETFRUINFO, 0, 6, 2, info));
    auto init = drain(INIT_MSGQ);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]->hw.msgtype, VN_NEWSSP);
    EXPECT_EQ(init[0]->hw.loc.frame, 6u);
    EXPECT_EQ(init[0]->hw.loc.uid, 2u);
    EXPECT_EQ(init[0]->hw.id, 1);
    EXPECT_EQ(init[0]->hw.vport, 0u);
    // The reply carried this console's address, so a zero here shows that the message for INIT
    // does not copy the reply's header as it is.
    EXPECT_EQ(init[0]->hw.ip, 0u);
    EXPECT_NE(log.text().find("A new ssp for INIT_TASK"), std::string::npos);

    log.mark();
    // Changing the letter alone is enough to stop the message. info still has its first length,
    // because bpa_reply() worked on a copy.
    info[5] = 'D';
    task.handle_MSG(bpa_reply(BPA_GETFRUINFO, 0, 6, 2, info));
    EXPECT_TRUE(all_queues_empty());
    EXPECT_EQ(log.text().find("A new ssp"), std::string::npos);
}

// ================================================================== the timer

TEST_F(CommTask, TimerAsksForTheFramesOfCrashedVportsInOneBatch) {
    unsigned b = bpa_in(VP_CRASH), c1 = csp_in(VP_CRASH), c2 = csp_in(VP_CRASH);
    // These two, and the entries retired by SetUp, must not be asked: the timer looks for crashed
    // vports only.
    csp_in(VP_ACTIVE);
    bpa_in(VP_NEW);
    EXPECT_EQ(task.handle_timeout(TimeVal(0, 0), nullptr), 0);
    // The BPA's request comes first, then those of the service processors in the order of their
    // vports. They go to frame 0, cage 0 and name the vport, not the place it had before the
    // crash.
    EXPECT_EQ(requests(), (std::vector<Req>{{BPA_GETFRAME, 0, 0, b},
                                            {CSP_GETFRAMENUMBER, 0, 0, c1},
                                            {CSP_GETFRAMENUMBER, 0, 0, c2}}));
    std::string text = log.text();
    EXPECT_NE(text.find("Comm_Task::handle_timeout requesting the frame for crashed BPAs"),
              std::string::npos);
    EXPECT_NE(text.find("Comm_Task::handle_timeout requesting the frame for crashed CSPs"),
              std::string::npos);
    EXPECT_EQ(text.find("no vport changes"), std::string::npos);
}

TEST_F(CommTask, TimerWithoutCrashedVportsAsksNothing) {
    // An ACTIVE vport is in the table, so the case covers a table with entries of which none has
    // crashed.
    csp_in(VP_ACTIVE);
    EXPECT_EQ(task.handle_timeout(TimeVal(0, 0), nullptr), 0);
    EXPECT_TRUE(all_queues_empty());
    EXPECT_NE(log.text().find("Comm_Task::handle_timeout no vport changes"), std::string::npos);
}

// ================================================================== the message loop

class CommTaskLoop : public CommTask {
  protected:
    void start() {
        thread = std::thread([this] { rc = task.svc(); });
    }
    // The exit message is queued behind those the case put in before, so the loop handles them
    // first. Once join returns, the case can read results without the loop changing them.
    void stop() {
        MSG* e = new MSG;
        e->hw.msgtype = VN_VNMEXIT;
        MSGtbl::msgtbl[COMM_MSGQ].PutMsg(e);
        thread.join();
    }
    // A failed ASSERT leaves a case before its stop(). The thread must be joined all the same,
    // since destroying a joinable std::thread ends the process, and it must be done before the
    // queues are drained.
    void TearDown() override {
        if (thread.joinable()) stop();
        CommTask::TearDown();
    }
    std::thread thread;
    // The loop's thread writes this. It stays -1 until svc returns, so a 0 also shows that the
    // loop came to its end.
    std::atomic<int> rc{-1};
};

TEST_F(CommTaskLoop, ErrorRepliesCrashOnlyVportsThatAreNotUp) {
    unsigned fresh = csp_in(VP_GETTING_FRAME_CAGE), up = csp_in(VP_ACTIVE), bpa = bpa_in(VP_NEW);
    start();
    for (unsigned v : {fresh, up, bpa}) {
        MSG* m = incoming(v == bpa ? BPA_GETFRAME : CSP_GETCECMTMS, v, 0x20, 0);
        // The code is set after decoding and before PutMsg, because the loop may take the message
        // as soon as it is queued.
        m->returncode = RC_TIMEOUT;
        MSGtbl::msgtbl[COMM_MSGQ].PutMsg(m);
    }
    stop();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(state_of(fresh).state, VP_CRASH);
    EXPECT_EQ(state_of(up).state, VP_ACTIVE);
    EXPECT_EQ(state_of(bpa).state, VP_CRASH);
    std::string text = log.text();
    EXPECT_NE(text.find("COMM_TASK: Now handling communication layer asyncs."), std::string::npos);
    // The two lines belong to fresh and bpa. The vport that is up keeps its state, as one failed
    // request does not mean that it is gone.
    EXPECT_EQ(count_of(text, "Error for a vport that's not up, CRASH vport & retry later"), 2u)
        << text;
    // An error reply is dealt with in the loop and does not reach the step that logs and
    // dispatches good messages.
    EXPECT_EQ(text.find("COMM_TASK got an incoming packet"), std::string::npos);
    EXPECT_NE(text.find("COMM_TASK: Received an EXIT message."), std::string::npos);
    EXPECT_TRUE(all_queues_empty());
}

TEST_F(CommTaskLoop, GoodMessagesAreDispatched) {
    start();
    unsigned v = next_vport();
    MSGtbl::msgtbl[COMM_MSGQ].PutMsg(incoming(HS_CSPUP, v, 0x20, 0));
    MSG* r = nullptr;
    timeval tv{5, 0};
    // The wait ends after at most five seconds, so a loop that sends nothing fails the case
    // instead of hanging it.
    ASSERT_EQ(MSGtbl::msgtbl[OUTPUT_MSGQ].GetMsg(r, &tv), 0);
    std::unique_ptr<MSG> req(r);
    EXPECT_EQ(req->hw.msgtype, CSP_GETFRAMENUMBER);
    EXPECT_EQ(req->hw.vport, v);
    stop();
    EXPECT_NE(log.text().find("COMM_TASK got an incoming packet"), std::string::npos);
}

// The timer runs on another thread than the loop; both build requests at
// once.  Every request must reach the output queue exactly once (and, under
// the thread sanitizer, without a race).
TEST_F(CommTaskLoop, TimerBatchesDoNotMixWithTheLoopsBatches) {
    // No reply arrives for these two, so they stay crashed and each timer call asks for both
    // again.
    unsigned cb = bpa_in(VP_CRASH), cc = csp_in(VP_CRASH);
    constexpr int UPS = 150, TICKS = 150;
    std::vector<unsigned> ups;
    // The numbers are drawn before the threads start and put in the table by the loop alone, as
    // its HS_CSPUP messages arrive.
    for (int i = 0; i < UPS; ++i) ups.push_back(next_vport());
    start();
    std::thread timer([this] {
        for (int i = 0; i < TICKS; ++i) task.handle_timeout(TimeVal(0, 0), nullptr);
    });
    for (unsigned v : ups) MSGtbl::msgtbl[COMM_MSGQ].PutMsg(incoming(HS_CSPUP, v, 0x20, 0));
    // The timer is joined first and the loop stopped next, so both have finished writing when the
    // output queue is read.
    timer.join();
    stop();
    std::map<std::pair<unsigned, unsigned>, int> seen;
    // Counting by type and vport shows lost and doubled requests alike: 150 events give one each,
    // and 150 timer calls give 150 for each crashed vport, 450 requests in total.
    for (const Req& r : requests()) ++seen[{r.type, r.vport}];
    for (unsigned v : ups) EXPECT_EQ((seen[{CSP_GETFRAMENUMBER, v}]), 1) << std::hex << v;
    EXPECT_EQ((seen[{BPA_GETFRAME, cb}]), TICKS);
    EXPECT_EQ((seen[{CSP_GETFRAMENUMBER, cc}]), TICKS);
    // The two extra keys are the crashed vports. A request with a mixed-up type or vport would add
    // a key of its own.
    EXPECT_EQ(seen.size(), ups.size() + 2);
}

// ================================================================== round trips against the
// simulator

// The transfer layer and the communication task run as in the daemon: the
// simulator's events and replies reach the task through the input task.
class CommTaskChain : public XferFixture {
  protected:
    void SetUp() override {
        XferFixture::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function. Without this check
        // the threads would be started on a fixture that is not complete.
        if (HasFatalFailure()) return;
        VNM_Glob::frameoption = true;
        VNM_Glob::cspoption = true;
        VNM_Glob::setSNM(true);
        set_reg_list({ME});
        run_layer();
        comm = std::thread([this] { task.svc(); });
    }
    // The task is stopped before the base class takes down the layer it works with. When SetUp
    // returned early no thread was started, and joinable() skips the exit message.
    void TearDown() override {
        if (comm.joinable()) {
            MSG* e = new MSG;
            e->hw.msgtype = VN_VNMEXIT;
            MSGtbl::msgtbl[COMM_MSGQ].PutMsg(e);
            comm.join();
        }
        XferFixture::TearDown();
    }
    // Waits until vport v is ACTIVE.
    vstate wait_active(unsigned v) {
        vstate s;
        // The last state read is kept in s and returned even if the wait runs out, so callers have
        // to check it themselves.
        eventually([&] { return (s = state_of(v)).state == VP_ACTIVE; });
        return s;
    }
    // The message types the simulator received for vport v or for frame f
    // and cage c, in order.
    std::vector<unsigned> asked(unsigned v, int f, int c) {
        // A request counts if either the vport or the place matches, and once if both do. This
        // finds the later steps too, which are addressed by frame and cage.
        std::vector<unsigned> out;
        for (const auto& r : sim->request_log())
            if (r.vport == v || (r.frame == f && r.cage == c)) out.push_back(r.msgtype);
        return out;
    }

    Comm_Task task;
    std::thread comm;
};

TEST_F(CommTaskChain, ServiceProcessorComingUpWalksTheWholeChain) {
    // The vport is taken down first, or wait_active could return at once with the ACTIVE state
    // from before.
    XferLib::vports().Down(CSP2);
    sim->clear_log();
    sim->vport_event(0x74, CSP2);  // up again; its type-model needs a location code
    vstate s = wait_active(CSP2);
    ASSERT_EQ(s.state, VP_ACTIVE) << log.text();
    EXPECT_EQ(s.frame, static_cast<int>(CSPFRAME2));
    EXPECT_EQ(s.cage, 3);  // "U8155.5-P1": drawer 5 is cage 3
    // The master registers for events and reads the three registers back.
    std::vector<unsigned> want = {
        CSP_GETFRAMENUMBER,       CSP_GETCECMTMS,  CSP_GETCECLOCATIONCODE, CSP_VNMSETEVENT,
        CSP_GETEVENTNOTIFICATION, CSP_VNMGETEVENT, CSP_GETPOLLFREQ};
    std::vector<unsigned> got;
    // ACTIVE is reached with the location code, while the registration and the three reads follow
    // later, so the log is polled until seven requests are there. A wrong order or an extra
    // request by then fails the comparison.
    eventually([&] { return (got = asked(CSP2, CSPFRAME2, 3)).size() >= want.size(); });
    EXPECT_EQ(got, want);
}

TEST_F(CommTaskChain, CrashedServiceProcessorIsAskedAgainByTheTimer) {
    XferLib::vports().Crash(CSP1);
    sim->clear_log();
    vstate s = wait_active(CSP1);  // the timer runs every 0.18 s here
    ASSERT_EQ(s.state, VP_ACTIVE) << log.text();
    EXPECT_EQ(s.cage, 0);  // a type-model without location code
    EXPECT_NE(log.text().find("Comm_Task::handle_timeout requesting the frame for crashed CSPs"),
              std::string::npos);
    // -2 is used as a frame and cage that no request has, which leaves the vport as the only
    // match.
    std::vector<unsigned> got = asked(CSP1, -2, -2);
    // More than two are allowed, since the timer may run again before the first answer has been
    // handled. The first two must still be the start of the chain.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], CSP_GETFRAMENUMBER);
    EXPECT_EQ(got[1], CSP_GETCECMTMS);
}

}  // namespace
