// The group messages' segments (built and parsed in both byte orders,
// hand-made big-endian buffers, hostile segments), the packed state value,
// the request names, the join vote, the node-state table, the error detail
// record and the catalogue's texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GroupMessages.h"
#include "PeerDomainRccp.h"
#include "ReroruVOController.h"
#include "ReroruVOProvider.h"
#include "cfd_messages.h"
#include "cfd_utils.h"
#include "qv/coding.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A segment as a sender of the given byte order writes it.
Bytes segment(bool little, uint32_t request, int32_t total, int32_t start, int32_t end, size_t data,
              uint8_t fill = 0xA5) {
    // The whole buffer gets the fill byte first and the header is written over it, so the bytes
    // after the header stay recognizable as payload.
    Bytes b(kSegmentHeader + data, fill);
    auto put16 = little ? qv::put_le16 : qv::put_be16;
    auto put32 = little ? qv::put_le32 : qv::put_be32;
    // The order mark is 1 from a little-endian sender and 0 from a big-endian one. Since 0 reads
    // the same in either order, a nonzero mark tells the reader that the sender is little-endian.
    put16(b.data(), little ? 1 : 0);
    put16(b.data() + 2, 0);
    put32(b.data() + 4, request);
    // The casts keep the bit pattern, so the negative positions and lengths of the later cases
    // travel as they are: -1 is written as 0xFFFFFFFF.
    put32(b.data() + 8, static_cast<uint32_t>(total));
    put32(b.data() + 12, static_cast<uint32_t>(start));
    put32(b.data() + 16, static_cast<uint32_t>(end));
    return b;
}

// The message borrows the vector's bytes, so the vector must outlive it and must not be resized
// meanwhile.
du_di_provider_message_t message(Bytes& b) {
    return {static_cast<int>(b.size()), reinterpret_cast<char*>(b.data())};
}

TEST(Segments, TheFirstSegmentOfAPayloadAndItsProposal) {
    struct Case {
        int32_t total;
        int32_t end;
        int length;
    };
    // 1960 bytes fit one segment, 1961 need two; an empty payload ends at -1.
    for (const Case c : {Case{0, -1, 20}, Case{1, 0, 21}, Case{1960, 1959, 1980},
                         Case{1961, 1959, 1980}, Case{5000, 1959, 1980}}) {
        SCOPED_TRACE(c.total);
        std::vector<uint8_t> payload(static_cast<size_t>(c.total));
        // 7 is odd, so the pattern repeats only after 256 bytes, and a payload copied from a
        // shifted position would fail the comparison below.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
        ReroruVOController controller(nullptr);
        ReroruVOProvider p("Zyb.ReroruVO", 0, &controller);
        groupMessage_send_t seg;
        du_di_proposal_info_t prop;
        p.setup_send_message_proposal(&prop, &seg, UpdateConfigRequest_NoTopology, c.total,
                                      payload.empty() ? nullptr : payload.data());
        // The length is the header's 20 bytes plus end + 1: for a total of 5000 that is 20 + 1960
        // = 1980, and for an empty payload 20 + 0.
        EXPECT_EQ(c.length, prop._gs_message_request.gs_message.gs_length);
        EXPECT_EQ(DU_DI_N_PHASE, prop._gs_message_request.gs_num_phases);
        EXPECT_EQ(180, prop._gs_message_request.gs_time_limit);
        SegmentHeader h;
        // The header is read back with the length the proposal announces, which ties the announced
        // length to what was really written.
        ASSERT_TRUE(
            readSegmentHeader(seg.bytes, prop._gs_message_request.gs_message.gs_length, &h));
        EXPECT_EQ(getLocalEndian() == 1, h.senderLittleEndian);
        EXPECT_EQ(UpdateConfigRequest_NoTopology, h.request);
        EXPECT_EQ(c.total, h.totalLen);
        EXPECT_EQ(0, h.startPos);
        EXPECT_EQ(c.end, h.endPos);
        // An empty payload ends at -1 and its data pointer may be null, so there is nothing to
        // compare.
        if (c.end >= 0) {
            EXPECT_EQ(0, std::memcmp(seg.bytes + kSegmentHeader, payload.data(),
                                     static_cast<size_t>(c.end + 1)));
        }
    }
    ReroruVOController controller(nullptr);
    ReroruVOProvider p("Zyb.ReroruVO", 0, &controller);
    groupMessage_send_t seg;
    du_di_proposal_info_t prop;
    uint8_t state = 4;
    p.setup_send_message_proposal(&prop, &seg, InformNodeStateChange, 1, &state);
    // A node-state change is proposed in one phase, unlike the configuration update above, so the
    // number of phases follows from the request.
    EXPECT_EQ(DU_DI_1_PHASE, prop._gs_message_request.gs_num_phases);
}

TEST(Segments, EitherByteOrderIsReadInTheReceiversOrder) {
    for (bool little : {true, false}) {
        // The total has four different bytes, so a missed swap would show as 0x04030201. It also
        // exceeds 16 MiB and the two bytes of data present: reading a header does not check its
        // ranges, that is left to the buffer functions.
        Bytes b = segment(little, 4, 0x01020304, 0x00000010, 0x00000011, 2);
        SegmentHeader h;
        ASSERT_TRUE(readSegmentHeader(b.data(), static_cast<int>(b.size()), &h));
        EXPECT_EQ(little, h.senderLittleEndian);
        EXPECT_EQ(4u, h.request);
        EXPECT_EQ(0x01020304, h.totalLen);
        EXPECT_EQ(16, h.startPos);
        EXPECT_EQ(17, h.endPos);
    }
    // A big-endian sender's header, byte by byte.
    const uint8_t be[20] = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0x07, 0xA7};
    SegmentHeader h;
    ASSERT_TRUE(readSegmentHeader(be, 20, &h));
    EXPECT_FALSE(h.senderLittleEndian);
    EXPECT_EQ(3u, h.request);
    // 0x1388 is 5000 and 0x07A7 is 1959, the first segment of a payload that needs more than one.
    EXPECT_EQ(5000, h.totalLen);
    EXPECT_EQ(1959, h.endPos);
    // One byte less than the header is refused, however well formed the rest is.
    EXPECT_FALSE(readSegmentHeader(be, 19, &h));
}

TEST(Segments, AMessageIsPutTogetherFromItsSegments) {
    for (bool little : {true, false}) {
        Bytes first = segment(little, 2, 4000, 0, 1959, 1960, 1);
        Bytes second = segment(little, 2, 4000, 1960, 3919, 1960, 2);
        Bytes third = segment(little, 2, 4000, 3920, 3999, 1960, 3);  // sent as 1980 bytes
        auto m1 = message(first), m2 = message(second), m3 = message(third);
        // The first segment is used twice: its total length sizes the buffer, then it is
        // accumulated like the segments after it.
        groupMessage_receive_t* r = allocateMessageBuffer(&m1);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(0, accumulateMessage(r, &m1));
        EXPECT_EQ(0, accumulateMessage(r, &m2));
        EXPECT_EQ(0, accumulateMessage(r, &m3));
        // endPos is the last position received, and the next segment has to start right after it:
        // 1959 is followed by 1960, 3919 by 3920. The third segment carries 1960 bytes but its
        // range covers 80, and those end exactly at the buffer's last byte, 3999.
        EXPECT_EQ(3999, r->endPos);
        EXPECT_EQ(1, r->data[0]);
        EXPECT_EQ(2, r->data[1960]);
        EXPECT_EQ(3, r->data[3999]);
        freeMessageBuffer(r);
    }
    // An empty payload still gets a receive record, though without a data buffer, so a null data
    // pointer is no failure here. Its one segment, ending at -1, is accepted.
    Bytes empty = segment(true, 0, 0, 0, -1, 0);
    auto m = message(empty);
    groupMessage_receive_t* r = allocateMessageBuffer(&m);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(nullptr, r->data);
    EXPECT_EQ(0, accumulateMessage(r, &m));
    EXPECT_EQ(-1, r->endPos);
    freeMessageBuffer(r);
}

TEST(Segments, HostileSegmentsAreDropped) {
    struct Case {
        const char* what;
        int32_t total, start, end;
        size_t data;
        bool allocates;
    };
    // A bad total is refused when the buffer is allocated; a bad range gets its buffer and is
    // refused when the segment is added. With a total of 100 the last valid end is 99, and an end
    // of 99 needs 100 bytes where 40 are sent. The gap starts at 1961 although nothing has been
    // received and 0 is due.
    const Case cases[] = {
        {"payload above 16 MiB", kMaxGroupMessage + 1, 0, 1959, 1960, false},
        {"negative payload", -5, 0, 10, 11, false},
        {"end past the payload", 100, 0, 100, 101, true},
        {"more data than it carries", 100, 0, 99, 40, true},
        {"a gap", 4000, 1961, 3919, 1960, true},
        {"empty inside a payload", 100, 0, -1, 0, true},
        {"negative start", 100, -1, 5, 20, true},
        {"end below -1", 0, 0, -7, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = segment(true, 2, c.total, c.start, c.end, c.data);
        auto m = message(b);
        groupMessage_receive_t* r = allocateMessageBuffer(&m);
        if (!c.allocates) {
            EXPECT_EQ(nullptr, r);
            continue;
        }
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(1, accumulateMessage(r, &m));
        freeMessageBuffer(r);
    }
    // A segment of another message does not continue this one.
    Bytes first = segment(true, 2, 4000, 0, 1959, 1960);
    // Both segments start at 1960, just where the first one ended, so their position is right and
    // the refusal must come from the differing request (3, not 2) or total (5000, not 4000).
    Bytes other = segment(true, 3, 4000, 1960, 3919, 1960);
    Bytes longer = segment(true, 2, 5000, 1960, 3919, 1960);
    auto m1 = message(first), m2 = message(other), m3 = message(longer);
    groupMessage_receive_t* r = allocateMessageBuffer(&m1);
    ASSERT_EQ(0, accumulateMessage(r, &m1));
    EXPECT_EQ(1, accumulateMessage(r, &m2));
    EXPECT_EQ(1, accumulateMessage(r, &m3));
    // A message without data, not even a header, is refused like a bad segment.
    du_di_provider_message_t none{0, nullptr};
    EXPECT_EQ(1, accumulateMessage(r, &none));
    freeMessageBuffer(r);
}

TEST(StateValue, PackedAndUnpacked) {
    char b[16];
    int len = 0;
    // The packed form is eight bytes, most significant first, whatever the byte order of the node.
    packState(0x0102030405060708ull, b, &len);
    EXPECT_EQ(8, len);
    EXPECT_EQ(0, std::memcmp(b, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    struct Case {
        Bytes bytes;
        int format;
        uint64_t value;
    };
    // Eight bytes are a bare version and count as format 1. A longer value starts with a format
    // word, and the version follows in eight bytes. An unknown format, 3, or a format 2 cut short
    // at nine bytes still returns its format, but with the version 0; below eight bytes the result
    // is -1.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, -1, 0},
        {{0, 0, 0, 0, 0, 0, 1, 2}, 1, 0x0102},
        {{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 9},
        // Format 1 in a longer value carries the version after its word.
        {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}, 1, 7},
        {{0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 7}, 3, 0},
        {{0, 0, 0, 2, 0, 0, 0, 0, 9}, 2, 0},
    };
    for (const Case& c : cases) {
        // Starting at 99 shows that the version is set to 0 when none can be read, rather than
        // left as it was.
        uint64_t v = 99;
        EXPECT_EQ(c.format, unpackState(reinterpret_cast<const char*>(c.bytes.data()),
                                        static_cast<int>(c.bytes.size()), &v));
        EXPECT_EQ(c.value, v);
    }
}

TEST(Requests, NamesAndTheUnknownOne) {
    EXPECT_STREQ("StopDomainRequest", msg_request_name(0));
    EXPECT_STREQ("UpdateConfigRequest_WithTopology", msg_request_name(2));
    EXPECT_STREQ("InformNodeStateChange", msg_request_name(10));
    // 10 still has a name; a number past it yields a text that contains the number, not a null
    // pointer.
    EXPECT_STREQ("Unknown message request [11]", msg_request_name(11));
}

TEST(JoinVote, ByTheConfigurationVersions) {
    char g[8], p[8];
    int len;
    packState(5, g, &len);
    packState(7, p, &len);
    // Two values hold no version: one is empty, and one has four bytes where eight are needed. The
    // vote treats both as if there were no value.
    du_di_state_value_t five{8, g}, seven{8, p}, empty{0, nullptr}, bad{4, g};
    struct Case {
        uint64_t mine;
        const du_di_state_value_t* current;
        const du_di_state_value_t* proposed;
        JoinVote::Kind kind;
        uint64_t other;
    };
    // A readable current state is compared first, and any difference from it rejects, older or
    // newer. Without one the proposed state counts: an equal version approves, a lower one of ours
    // rejects, a higher one continues. The other version is the one compared with, or our own when
    // the vote is to continue.
    const Case cases[] = {
        {5, &five, nullptr, JoinVote::Approve, 5},
        {9, &five, nullptr, JoinVote::Reject, 5},  // the domain's state decides
        {3, &five, &seven, JoinVote::Reject, 5},
        {7, &empty, &seven, JoinVote::Approve, 7},
        {3, nullptr, &seven, JoinVote::Reject, 7},    // older: exit and catch up
        {9, nullptr, &seven, JoinVote::Continue, 9},  // newer: proposes its own
        {4, &bad, nullptr, JoinVote::Continue, 4},
        {4, nullptr, nullptr, JoinVote::Continue, 4},
    };
    for (const Case& c : cases) {
        const JoinVote v = decideJoinVote(c.mine, c.current, c.proposed);
        EXPECT_EQ(c.kind, v.kind) << c.mine;
        EXPECT_EQ(c.other, v.other) << c.mine;
    }
}

TEST(NodeState, BitsOfTheTableAndNodesBeyondIt) {
    ReroruVOController controller(nullptr);
    ReroruVOProvider p("Zyb.ReroruVO", 0, &controller);
    // Group and host membership are separate bits of one node's entry, so clearing the first below
    // must leave the second.
    p.setMembership(3);
    p.setHostMembership(3);
    EXPECT_TRUE(p.testMembership(3));
    EXPECT_TRUE(p.testHostMembership(3));
    EXPECT_FALSE(p.testAnyCritRsrcActiveAmongAll());
    p.unsetMembership(3);
    EXPECT_FALSE(p.testMembership(3));
    EXPECT_TRUE(p.testHostMembership(3));  // bit 3 stays
    // 2047 is the last node the table holds; 2048 is the first beyond it.
    p.setMembership(2047);
    EXPECT_TRUE(p.testMembership(2047));
    // Setting a node outside the table changes nothing, and a negative number counts as outside
    // too. The answers for such a node differ by question: not a member, no critical resource
    // active, but connected.
    for (int beyond : {2048, 5000, -1}) {
        p.setMembership(beyond);
        EXPECT_FALSE(p.testMembership(beyond));
        EXPECT_TRUE(p.testVIZConnected(beyond));
        EXPECT_FALSE(p.testCritRsrcActive(beyond));
    }
    // Before the provider has joined a group, both node numbers are -1.
    EXPECT_EQ(-1, p.getGroupLeader());
    EXPECT_EQ(-1, p.ownNode());
}

TEST(ErrorDetail, HeaderAndInsertsIn100Bytes) {
    cu_error_t* e = nullptr;
    const std::string sixty(60, 'x'), seventy(70, 'y');
    unsigned char d[100];
    cu_pkg_error_1(&e, 13, nullptr, "Zyb.ReroruVO.cat", 1, 70, "2632-070 %1$s %2$d", sixty.c_str(),
                   9);
    // 28 bytes hold just the header: the error id at 0, the catalogue's name from 4, the set at 24
    // and the message number at 26. The inserts start at 28.
    packErrorDetail(e, d, 28);
    EXPECT_EQ(13u, qv::get_ne32(d));
    EXPECT_STREQ("Zyb.ReroruVO.cat", reinterpret_cast<char*>(d + 4));
    EXPECT_EQ(1, qv::get_ne16(d + 24));
    EXPECT_EQ(70, qv::get_ne16(d + 26));
    packErrorDetail(e, d, sizeof d);
    EXPECT_EQ(5u, qv::get_ne32(d + 28));  // a string of 60 takes 4 + 64 bytes
    EXPECT_EQ(sixty, std::string(reinterpret_cast<char*>(d + 32)));
    // The string's 60 characters and its zero are rounded up to 64, so it ends at 28 + 4 + 64 =
    // 96. Four bytes remain, too few for another word and its integer, and a zero word stands
    // there instead.
    EXPECT_EQ(0u, qv::get_ne32(d + 96));  // the integer no longer fits
    cu_rel_error_1(e);
    cu_pkg_error_1(&e, 13, nullptr, "Zyb.ReroruVO.cat", 1, 70, "2632-070 %1$s", seventy.c_str());
    packErrorDetail(e, d, sizeof d);
    // From 32 to 99 there are 68 bytes, so a string of 70 is cut to 67 characters and keeps its
    // terminating zero in the last byte.
    EXPECT_EQ(std::string(67, 'y'), std::string(reinterpret_cast<char*>(d + 32)));
    EXPECT_EQ(0, d[99]);
    cu_rel_error_1(e);
}

TEST(Catalogue, NumbersAndConversions) {
    for (int n = 1; n <= kCfdMessages; ++n) {
        char prefix[24];
        std::snprintf(prefix, sizeof prefix, "2632-%03d ", n);
        const std::string text = cfdMessageText(n);
        // Message 51 is nothing but its insert, so it carries no number of its own.
        if (n == 51) {
            EXPECT_EQ("%1$s", text);
            continue;
        }
        // Searching backwards from position 0 can match only at the start of the text, which makes
        // this a prefix test.
        EXPECT_EQ(0u, text.rfind(prefix, 0)) << text;
        EXPECT_EQ(std::string::npos, text.find("$2$s")) << text;
    }
    // Entry 0 is a placeholder, so a message's number is its index in the table.
    EXPECT_STREQ("Reserved: DO NOT USE!", cu_mesgtbl_ReroruVO_set[0]);
    EXPECT_STREQ("Bad message id for message set ReroruVO_set", cfdMessageText(113));
    EXPECT_STREQ("RERORUVO_EXIT_CONFIG_ST",
                 fc_errtbl_ReroruVO[RERORUVO_EXIT_CONFIG_ST].error_label);
    EXPECT_EQ(34, fc_errtbl_ReroruVO[RERORUVO_EXIT_CONFIG_ST].desc_msg_number);
    // The detail fields of the commit error add up to 100 bytes, the size of the record packed in
    // the test above.
    int detail = 0;
    for (int i = 0; i < fc_errtbl_ReroruVO[RERORUVO_EXIT_COMMIT_ER].number_detail; ++i)
        detail += fc_errtbl_ReroruVO[RERORUVO_EXIT_COMMIT_ER].error_detail[i].length;
    EXPECT_EQ(100, detail);
}

}  // namespace

// A status entry's process id: its text's number while the subsystem runs
// in any way, none once it is inactive or inoperative.
TEST(SubsystemStatus, TheProcessIdOfAnEntry) {
    struct Case {
        int status;
        const char* text;
        int32_t pid;
    };
    // Statuses 1 and 3 give the number, 2 and 11 give 0 even with a number in the text. Leading
    // blanks are skipped; a text without a number, or one whose 13 digits exceed 32 bits, gives 0.
    const Case cases[] = {
        {1, "telk_rm 1234", 1234},       {1, "                1234", 1234}, {3, "telk_rm 77", 77},
        {2, "telk_rm 1234", 0},          {11, "telk_rm 1234", 0},           {1, "telk_rm", 0},
        {1, "telk_rm 1234567890123", 0},
    };
    for (const Case& c : cases) {
        // The zeroed field and the copy of at most 51 characters keep a terminating zero here,
        // unlike in the last case.
        char text[52] = {};
        std::strncpy(text, c.text, sizeof text - 1);
        EXPECT_EQ(c.pid, PeerDomainRccp::entryPid(c.status, text, sizeof text))
            << c.status << " " << c.text;
    }
    // A text that fills its field without a terminating zero.
    char full[8];
    // The eight characters fill the field exactly, so the parser has to stop at the size it is
    // given: the six digits up to the last byte make 123456.
    std::memcpy(full, "x 123456", 8);
    EXPECT_EQ(123456, PeerDomainRccp::entryPid(1, full, sizeof full));
}
