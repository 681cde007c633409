// The client protocol as the client writes and reads it: command groups
// against golden bytes, the reader's checks over malformed response groups,
// signature blocks, routing of peer ids, the locale block, trace redaction
// and the object invariants that only this library can break.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imc_cmd.h"
#include "imc_int.h"
#include "nodeutil/cu_ext.h"
#include "objects_support.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "wire_support.h"
#include "wireconv/qv_pmsg.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wiretest::UnitSpec;

// The tests hand fd[0] to the library and play the peer on fd[1], which send and take use. Both
// ends belong to this object and close with it, so a thread still working on either end has to be
// joined first.
struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
    void send(const Bytes& b) const {
        ASSERT_EQ(write(fd[1], b.data(), b.size()), ssize_t(b.size()));
    }
    // Reads until n bytes have come, because a stream socket may deliver a message in pieces. On
    // end of file or an error the result is cut to what arrived, so a comparison fails on its
    // length and never looks at filler zeros. While the other end stays open, asking for more than
    // was written blocks.
    Bytes take(size_t n) const {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fd[1], b.data() + got, n - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
};

/* A session object alone, with no path or threads. */
struct Session {
    imc_sess_t* s = nullptr;
    // The protocol version is set straight into the session, with no handshake. It decides what
    // the writer stamps into the group header and into the reserved word of each command.
    Session(uint32_t pver = 19) {
        EXPECT_EQ(imc_create_sess(&s), 0);
        s->ses_pver = pver;
    }
    // Whatever hangs on the session goes before the session itself: sent groups, groups never
    // sent, registration groups, then the object. imc_destroy_sess insists on a reference count of
    // zero, which a death test below relies on.
    ~Session() {
        imc_unlink_destroy_sess_active_cmdgrps(s);
        objtest::drop_unsent_groups(s);
        imc_unlink_destroy_sess_reggrps(s);
        imc_destroy_sess(s);
    }
    /* A linked group with commands of the given codes (each body `extra`
     * bytes, zero) queued for the writer; returns its message. */
    imc_pmsg_cmdgrp_t* queue(const std::vector<uint32_t>& codes, uint32_t options = 0,
                             imc_cmdgrp_t** out = nullptr) {
        // The group belongs to the session once it is linked; the message returned belongs to the
        // caller, who either writes it with imc_write_pmsg_cmdgrp or frees it. Since
        // imc_send_cmdgrp has run, the group counts as sent even when its message never reaches a
        // socket, and the routing tests build on that.
        imc_cmdgrp_t* g = objtest::linked_group(s, codes);
        EXPECT_NE(g, nullptr);
        g->cgp_options = options;
        EXPECT_EQ(imc_send_cmdgrp(s, g, nullptr, nullptr), 0);
        // Sending appends, so the newest message is the tail. It is taken off here because no
        // writer thread exists to do it, and the counter has to be lowered by hand to stay in step
        // with the list.
        imc_link_t* l = s->ses_send_queue.prev;
        imc_list_remove(l);
        --s->ses_send_queue_cnt;
        if (out) *out = g;
        return IMC_CONTAINER(l, imc_pmsg_cmdgrp_t, link);
    }
};

// Consumes the error: the number is read before the reference is released, and the caller must not
// touch the pointer afterwards. A null error gives 0.
int msg_of(cu_error_t* e) {
    const int n = e ? e->cu_error_id : 0;
    cu_rel_error_1(e);
    return n;
}

// ---- command groups as written ------------------------------------------------------------

// The bytes of a handshake-style command (32-byte header, 8 body bytes) as
// the builders leave it, then stamped by linking.
Bytes golden_command(uint32_t code, uint32_t cmd_id, uint32_t reserved) {
    // The total length, 40, comes first and nine little-endian words follow, 4 + 9 * 4 = 40 bytes.
    // That puts the code at 4, the command id at 8, two unset ids at 16 and 20, the reserved word
    // at 28 and the two zero body words at 32 and 36.
    Bytes b = {40, 0, 0, 0};
    for (uint32_t w : {code, cmd_id, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u, reserved, 0u, 0u}) {
        uint8_t x[4];
        qv::put_le32(x, w);
        b.insert(b.end(), x, x + 4);
    }
    return b;
}

// The header is 28 fixed bytes plus four for each command's offset, padded to a multiple of 8. One
// command gives 28 + 4 = 32 and a group of 32 + 40 = 72 bytes. Two give 36, padded to 40, with
// commands at 40 and 80 and a length of 120. The options sit in byte 14 and stay zero unless the
// group is ordered. The reserved word is zero at 16 and all ones in the cases at 18 and 19.
TEST(CommandGroupFraming, GoldenBytesOfOneAndTwoCommands) {
    struct Case {
        const char* name;
        uint32_t pver;
        std::vector<uint32_t> codes;
        uint32_t options;
        Bytes header;  // group header, offsets and padding
        uint32_t reserved;
    } cases[] = {
        {"one command at 16",
         16,
         {0x2C},
         0,
         {72, 0, 0, 0, 16, 2, 1, 0, 0x50, 0x43, 0x4D, 0x52, 0x44, 0x43, 0, 0,
          1,  0, 0, 0, 32, 0, 0, 0, 1,    0,    0,    0,    32,   0,    0, 0},
         0},
        {"two commands at 19, ordered and stop on error",
         19,
         {0x8000000C, 0x8000001F},
         MC_CMD_GRP_OPTS_ORDERED | MC_CMD_GRP_OPTS_STOP_ON_ERROR,
         {120, 0, 0, 0, 19, 2, 1, 0, 0x50, 0x43, 0x4D, 0x52, 0x44, 0x43, 5, 0, 1, 0, 0, 0,
          40,  0, 0, 0, 2,  0, 0, 0, 40,   0,    0,    0,    80,   0,    0, 0, 0, 0, 0, 0},
         0xFFFFFFFF},
        {"unordered group ignores the other options",
         18,
         {0x9},
         MC_CMD_GRP_OPTS_NO_INTERLEAVE | MC_CMD_GRP_OPTS_STOP_ON_ERROR,
         {72, 0, 0, 0, 18, 2, 1, 0, 0x50, 0x43, 0x4D, 0x52, 0x44, 0x43, 0, 0,
          1,  0, 0, 0, 32, 0, 0, 0, 1,    0,    0,    0,    32,   0,    0, 0},
         0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session sess(c.pver);
        SocketPair sp;
        imc_pmsg_cmdgrp_t* m = sess.queue(c.codes, c.options);
        cu_error_t* err = nullptr;
        ASSERT_EQ(imc_write_pmsg_cmdgrp(sp.fd[0], sess.s, m, &err), 0);
        Bytes want = c.header;
        // A command id holds the group id in its upper half and the command's position in its
        // lower half. The fresh session gives its first group id 0, so here the id is just i.
        for (uint32_t i = 0; i < c.codes.size(); ++i) {
            Bytes cmd = golden_command(c.codes[i], i, c.reserved);
            want.insert(want.end(), cmd.begin(), cmd.end());
        }
        EXPECT_EQ(sp.take(want.size()), want);
    }
}

// The sequence number starts at 1 in a fresh session and zero is skipped on wrapping, so
// 0xFFFFFFFF is followed by 1.
TEST(CommandGroupFraming, SequenceNumbersRunOneTwoThreeAndWrapToOne) {
    Session sess;
    SocketPair sp;
    auto seq_of_next = [&] {
        cu_error_t* err = nullptr;
        EXPECT_EQ(imc_write_pmsg_cmdgrp(sp.fd[0], sess.s, sess.queue({0x9}), &err), 0);
        // One 40-byte command makes a group of 72 bytes with the sequence number at offset 16. All
        // 72 are taken, or the next call would read the tail of this group as a header.
        return qv::get_le32(sp.take(72).data() + 16);
    };
    EXPECT_EQ(seq_of_next(), 1u);
    EXPECT_EQ(seq_of_next(), 2u);
    EXPECT_EQ(seq_of_next(), 3u);
    sess.s->ses_send_seq = 0xFFFFFFFFu;
    EXPECT_EQ(seq_of_next(), 0xFFFFFFFFu);
    EXPECT_EQ(seq_of_next(), 1u);
}

TEST(CommandGroupFraming, GroupIdsAreReusedLowestFirst) {
    Session sess;
    imc_cmdgrp_t* g[3];
    for (auto& x : g) {
        ASSERT_EQ(imc_create_cmdgrp(&x), 0);
        ASSERT_EQ(imc_link_cmdgrp(sess.s, x), 0);
    }
    // Ids 0, 1 and 2 are in use, and unlinking the middle group frees id 1 for the next link. The
    // group is unlinked before it is destroyed; the others stay linked and are left to the
    // session's teardown.
    imc_unlink_cmdgrp(sess.s, g[1]);
    imc_destroy_cmdgrp(g[1]);
    imc_cmdgrp_t* fresh = nullptr;
    ASSERT_EQ(imc_create_cmdgrp(&fresh), 0);
    ASSERT_EQ(imc_link_cmdgrp(sess.s, fresh), 0);
    EXPECT_EQ(fresh->cgp_cmdgrp_id, 1u);
    // Both response links carry the group id in the upper half and 0xFFFF in the lower half, which
    // names no single command: group 1 gives 0x0001FFFF.
    EXPECT_EQ(fresh->cgp_rsp_link.prl_rsp_id, 0x0001FFFFu);
    EXPECT_EQ(fresh->cgp_orphans_rsp_link.prl_rsp_id, 0x0001FFFFu);
}

TEST(CommandGroupFraming, RegistrationIdsAndRefusedCodes) {
    Session sess;
    imc_reggrp_t* rg = nullptr;
    ASSERT_EQ(imc_create_reggrp(&rg), 0);
    ASSERT_EQ(imc_link_reggrp(sess.s, rg), 0);
    struct {
        uint32_t code;
        int rc;
    } cases[] = {{0x40000004, 0}, {0x00000009, IMC_ESEVERE}, {0x44000005, 0}};
    for (auto& c : cases) {
        imc_reg_t* r = nullptr;
        // The first argument is nonzero only for the third code, 0x44000005, which has that bit
        // set; 0x40000004 and 0x00000009 give zero.
        ASSERT_EQ(imc_create_reg(c.code & 0x04000000, nullptr, &r), 0);
        imc_pmsg_cmd_t m{{nullptr, nullptr}, wiretest::command(c.code, 40)};
        EXPECT_EQ(imc_link_reg(rg, r, &m), c.rc);
        if (c.rc == 0) {
            // Linking writes the new registration id into the command at offset 16, a word that an
            // ordinary command leaves at all ones. The bytes and the object must agree, since the
            // id in the command is what the peer will send back with its events.
            EXPECT_EQ(qv::get_le32(m.pcm_cmd + 16), r->reg_regmem_id);
        } else {
            // A refused registration gets no id and stays with the caller, who destroys it. One
            // that was linked belongs to the group and must not be destroyed here. Hence the group
            // counts 2 of the 3 at the end.
            EXPECT_EQ(r->reg_regmem_id, IMC_NO_ID);
            imc_destroy_reg(r);
        }
        free(m.pcm_cmd);
    }
    EXPECT_EQ(rg->rgp_reg_cnt, 2u);
}

// ---- the session's spare blocks ----------------------------------------------------------------

struct SpareBlock {
    int id;
    int stamp; /* written by the giver, read by the taker */
};

// The slot takes its drop function as a template argument, so drop_block is a plain function with
// no object to record into, and the list has to be global. The mutex is there because several
// threads drop blocks at once in the second test.
std::mutex dropped_mutex;
std::vector<int> dropped_ids;

// Notes the id before the block is deleted, and lets go of the mutex first so that the delete runs
// outside it.
void drop_block(SpareBlock* b) {
    {
        std::lock_guard<std::mutex> hold(dropped_mutex);
        dropped_ids.push_back(b->id);
    }
    delete b;
}

// Hands out the ids recorded since the last call and leaves the list empty. The tests also call it
// at their start, to discard what an earlier test may have left.
std::vector<int> take_dropped() {
    std::lock_guard<std::mutex> hold(dropped_mutex);
    std::vector<int> d;
    d.swap(dropped_ids);
    return d;
}

using TestSpare = imc_spare_t<SpareBlock, drop_block>;

// One block waits at most; a block given over another drops the older one,
// a take empties the slot, and a cleared (zeroed) slot holds nothing.
TEST(SpareSlot, HoldsOneBlockAndDropsTheOneItReplaces) {
    // Each step lists just the ids it should drop itself. For example, giving 2 and then 3 drops
    // 2; giving null after that drops 3 and leaves the slot empty, so the next take finds nothing.
    struct Step {
        char op; /* 'g' give block `arg` (0: null), 't' take expecting `arg` (0: none), 'c' clear */
        int arg;
        std::vector<int> dropped;
    } steps[] = {
        {'t', 0, {}},  {'g', 1, {}}, {'t', 1, {}},  {'t', 0, {}},  {'g', 2, {}}, {'g', 3, {2}},
        {'g', 0, {3}}, {'t', 0, {}}, {'g', 4, {}},  {'c', 0, {4}}, {'c', 0, {}}, {'g', 5, {}},
        {'t', 5, {}},  {'g', 6, {}}, {'g', 7, {6}}, {'c', 0, {7}},
    };
    TestSpare spare;
    // Zeroing the object by hand checks that all-zero memory is a valid empty slot, whatever the
    // constructor does. The cast to void* avoids the compiler's warning about memset on a class
    // type.
    std::memset(static_cast<void*>(&spare), 0, sizeof spare);
    take_dropped();
    int at = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << "step " << at++ << " " << st.op << st.arg);
        if (st.op == 'g') {
            spare.give(st.arg ? new SpareBlock{st.arg, 0} : nullptr);
        } else if (st.op == 't') {
            SpareBlock* b = spare.take();
            EXPECT_EQ(b ? b->id : 0, st.arg);
            // A take passes ownership to the caller. The block is deleted directly and not through
            // drop_block, so it does not turn up among the dropped ids.
            delete b;
        } else {
            spare.clear();
        }
        EXPECT_EQ(take_dropped(), st.dropped);
    }
}

// Threads taking and giving back at once: every block made is either taken
// and freed by its taker or dropped exactly once, and a taker sees what its
// giver wrote into the block.
TEST(SpareSlot, ThreadsTakeAndGiveWithoutLosingOrDoubleFreeingABlock) {
    // The bookkeeping works by ids: next_id starts at 1 and each new block uses one number, so
    // next_id - 1 blocks exist over the whole run. Every one of them must end either in
    // freed_by_takers or in the dropped list.
    constexpr int kThreads = 4, kTurns = 20000;
    TestSpare spare{};
    take_dropped();
    std::atomic<int> next_id{1};
    std::atomic<int> freed_by_takers{0};
    std::atomic<int> bad_stamps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kTurns; ++i) {
                SpareBlock* b = spare.take();
                if (b) {
                    // The stamp is a plain int, so a taker sees the right value only if the slot
                    // orders the giver's writes before the take. Ids start at 1, so the initial
                    // stamp of 0 can never pass for id * 7.
                    if (b->stamp != b->id * 7) bad_stamps.fetch_add(1);
                    // A block taken on every third turn is freed and replaced by a new one. This
                    // keeps both endings, freed by a taker and dropped by the slot, in play.
                    if (i % 3 == 0) {
                        delete b;
                        freed_by_takers.fetch_add(1);
                        b = nullptr;
                    }
                }
                if (!b) b = new SpareBlock{next_id.fetch_add(1), 0};
                // The stamp must be written before the give. From that call on another thread may
                // own the block or have freed it, so this thread does not touch it again.
                b->stamp = b->id * 7;
                spare.give(b);
            }
        });
    for (auto& th : threads) th.join();
    // The last block given may still wait in the slot after the threads have ended. Clearing drops
    // it and so brings it into the count.
    spare.clear();
    std::vector<int> dropped = take_dropped();
    std::sort(dropped.begin(), dropped.end());
    // Once the ids are sorted, a block dropped twice shows as two equal neighbours. The sum below
    // finds lost blocks: with next_id at 11, ten blocks were made and ten must be accounted for.
    EXPECT_EQ(std::adjacent_find(dropped.begin(), dropped.end()), dropped.end());
    EXPECT_EQ(int(dropped.size()) + freed_by_takers.load(), next_id.load() - 1);
    EXPECT_EQ(bad_stamps.load(), 0);
    EXPECT_EQ(spare.take(), nullptr);
}

// A written command's block waits with the session's spare record when it is
// small, and the next command built under the session's offer takes it
// (cleared) when it fits; otherwise a block of its own is made and the kept
// one stays for a later command.
TEST(SpareSlot, WrittenCommandBytesAreOfferedToTheNextBuild) {
    // The pairs sit on both sides of two limits. A 1024-byte block is kept and one of 1032 is not;
    // a kept block of 64 serves a command of 64 or 40 but not one of 72.
    struct Case {
        uint32_t written, next;  // lengths of the written command and of the next one
        bool kept, taken;
    } cases[] = {{64, 64, true, true},
                 {64, 40, true, true},
                 {64, 72, true, false},
                 {1024, 1024, true, true},
                 {1032, 64, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.written << " then " << c.next);
        Session sess;
        // The message and its single record are built by hand so that the command can have any
        // length. calloc leaves the remaining fields zero, and the list heads need their own
        // initialisation before anything is appended.
        auto* m = static_cast<imc_pmsg_cmdgrp_t*>(calloc(1, sizeof(imc_pmsg_cmdgrp_t)));
        imc_list_init(&m->link);
        imc_list_init(&m->pcg_cmds);
        auto* rec = static_cast<imc_pmsg_cmd_t*>(calloc(1, sizeof(imc_pmsg_cmd_t)));
        imc_list_init(&rec->link);
        rec->pcm_cmd = static_cast<uint8_t*>(malloc(c.written));
        // The old contents are filled with 0xAB so that any byte not cleared on reuse shows up
        // later. The length in the first four bytes has to be right, as nothing else in the record
        // states how big the block is.
        std::memset(rec->pcm_cmd, 0xAB, c.written);
        std::memcpy(rec->pcm_cmd, &c.written, 4);
        // Kept only to compare addresses. The block may be freed by the release below, so this
        // pointer must never be read through.
        const uint8_t* written_at = rec->pcm_cmd;
        imc_list_append(&m->pcg_cmds, &rec->link);
        m->pcg_cmd_cnt = 1;
        imc_release_pmsg_cmdgrp(sess.s, m);
        // The spare record is taken out to look at it and then given back, because the offer below
        // draws on what the session's slot holds. The record itself is kept even when its bytes
        // were too long, with pcm_cmd null in that case.
        imc_pmsg_cmd_t* spare = sess.s->ses_spare_pcmd.take();
        ASSERT_EQ(spare, rec);
        EXPECT_EQ(spare->pcm_cmd != nullptr, c.kept);
        sess.s->ses_spare_pcmd.give(spare);
        uint8_t* cmd = nullptr;
        {
            // The inner block limits the life of the offer. The record returns to the session when
            // the offer ends, so the take further down must come after the closing brace.
            imc_cmd_bytes_offer_t offer(sess.s);
            ASSERT_EQ(imc_new_pcmd(c.next, 0x1234, &cmd), 0);
            uint8_t* other = nullptr;
            ASSERT_EQ(imc_new_pcmd(c.next, 0x1234, &other), 0);
            EXPECT_NE(other, written_at) << "an offer serves one command";
            free(other);
        }
        EXPECT_EQ(cmd == written_at, c.taken);
        // A new command is zero except for its length at 0, its code at 4 and the words at 8, 16
        // and 20, which are all ones. The same bytes are expected whether the block was reused or
        // fresh.
        std::vector<uint8_t> expect(c.next, 0);
        for (uint32_t off : {8u, 16u, 20u}) std::memset(expect.data() + off, 0xFF, 4);
        std::memcpy(expect.data(), &c.next, 4);
        const uint32_t code = 0x1234;
        std::memcpy(expect.data() + 4, &code, 4);
        EXPECT_EQ(std::vector<uint8_t>(cmd, cmd + c.next), expect) << "cleared but the header";
        free(cmd);
        spare = sess.s->ses_spare_pcmd.take();
        ASSERT_EQ(spare, rec) << "the record goes back to the session";
        // If the next command took the kept block, the record comes back without bytes; otherwise
        // it still holds them for a later command. In the 64 then 72 case the block is therefore
        // still there.
        EXPECT_EQ(spare->pcm_cmd != nullptr, c.kept && !c.taken);
        imc_free_pmsg_cmd(spare);
        uint8_t* plain = nullptr;
        ASSERT_EQ(imc_new_pcmd(c.next, 0x1234, &plain), 0) << "no offer outside one";
        free(plain);
    }
}

// ---- answers' text values ---------------------------------------------------------------------

// A text value that converts to itself is the text in the message (not freed
// with the response); a changed or broken one is what the packed value
// builder makes of it, error for error.
TEST(ResponseValues, TextValuesStayInTheMessageOnlyWhenUnchanged) {
    // Both converters start from UTF-8. Latin-1 can hold the accented letter and turns its two
    // bytes into one, while the ASCII one cannot, so the same input serves as the converted case
    // and as the failing one.
    cu_iconv_t* latin1 = nullptr;
    cu_iconv_t* ascii = nullptr;
    ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8, &latin1), 0);
    ASSERT_EQ(cu_iconv_open_1("ANSI_X3.4-1968", CU_ICONV_FROM_UTF8, &ascii), 0);
    const std::string long_text(300, 'x');
    // ok says whether the value can be built at all. in_msg says where the text must lie: inside
    // the message if the conversion changes nothing, in a block of its own if it does.
    struct Case {
        const char* name;
        cu_iconv_t* conv;
        std::string data;   // the data area's bytes from the slot's offset
        uint32_t off, len;  // the slot; off 0xFFFFFFFF is the null offset
        bool ok, in_msg;
        std::string text;
    } cases[] = {
        {"ascii text", ascii, std::string("Node1\0", 6), 0, 6, true, true, "Node1"},
        {"no converter", nullptr, std::string("Node1\0", 6), 0, 6, true, true, "Node1"},
        {"empty text", latin1, std::string("\0", 1), 0, 1, true, true, ""},
        {"nul before the end", latin1, std::string("ab\0cd\0", 6), 0, 6, true, true, "ab"},
        {"converted", latin1, std::string("caf\xC3\xA9\0", 6), 0, 6, true, false, "caf\xE9"},
        {"not convertible", ascii, std::string("caf\xC3\xA9\0", 6), 0, 6, false, false, ""},
        {"long text", latin1, long_text + std::string(1, '\0'), 0, 301, true, true, long_text},
        {"long converted", latin1, long_text + "\xC3\xA9" + std::string(1, '\0'), 0, 303, true,
         false, long_text + "\xE9"},
        {"no nul inside", latin1, "abcdef", 0, 6, false, false, ""},
        {"past the area", latin1, std::string("ab\0", 3), 0, 9, false, false, ""},
        {"empty slot", latin1, std::string("ab\0", 3), 0, 0, false, false, ""},
        {"null offset", latin1, std::string("ab\0", 3), 0xFFFFFFFFu, 3, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A message with its data area at 64: the area holds the case's bytes.
        std::vector<uint8_t> msg(64 + c.data.size() + 8, 0);
        // The message holds the area's offset at 20 and its length at 24. Eight zero bytes follow
        // the area, so a slot of length 9 over an area of 3 still lies within the message, and
        // "abcdef" has a NUL just behind it. Both must be refused by the area's own length, not by
        // the message's end.
        const uint32_t area_off = 64, area_len = uint32_t(c.data.size());
        std::memcpy(msg.data() + 20, &area_off, 4);
        std::memcpy(msg.data() + 24, &area_len, 4);
        std::memcpy(msg.data() + 64, c.data.data(), c.data.size());
        uint8_t slot[8];
        std::memcpy(slot, &c.off, 4);
        std::memcpy(slot + 4, &c.len, 4);
        qv_value_t v;
        // Filled with junk so that the null pointer expected after a failure can only come from
        // the function itself.
        std::memset(&v, 0x5A, sizeof v);
        const int rc =
            imc_bld_clnt_rsp_value(c.conv, msg.data(), uint32_t(msg.size()), QV_CHAR_PTR, slot, &v);
        // The builder's own answer for the same slot is the reference.
        qv_value_t ref{};
        qv_pmsg_value_t ref_slot;
        std::memcpy(&ref_slot, slot, sizeof ref_slot);
        // The reference builder gets the start of the area and its length, not the message,
        // because slot offsets count from the area. Its result code is also what the error check
        // below translates and compares with.
        const int ref_rc = qv_pmsg_build_conv_packed_client_value_1(
            c.conv, 0, QV_CHAR_PTR, &ref, &ref_slot, msg.data() + 64, area_len);
        EXPECT_EQ(ref_rc == 0, c.ok);
        if (!c.ok) {
            EXPECT_NE(rc, 0);
            EXPECT_EQ(rc, imc_build_client_value_error(ref_rc));
            EXPECT_EQ(v.ptr_char, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_NE(v.ptr_char, nullptr);
        EXPECT_EQ(std::string(v.ptr_char), c.text);
        EXPECT_STREQ(v.ptr_char, ref.ptr_char);
        // The pointer is compared with the bounds of the message: an unchanged text must point
        // into it, a converted one must not.
        const bool inside = reinterpret_cast<uint8_t*>(v.ptr_char) >= msg.data() &&
                            reinterpret_cast<uint8_t*>(v.ptr_char) < msg.data() + msg.size();
        EXPECT_EQ(inside, c.in_msg);
        // The reference text is an allocation of its own in each case, even where the value under
        // test points into the message, so it is freed here separately.
        free(ref.ptr_char);
        // Freeing leaves the message alone and frees a block of its own (the
        // sanitizer builds see either mistake).
        EXPECT_EQ(imc_free_clnt_rsp_value(msg.data(), uint32_t(msg.size()), QV_CHAR_PTR, &v), 0);
        EXPECT_EQ(v.ptr_char, nullptr);
    }
    cu_iconv_close_1(latin1);
    cu_iconv_close_1(ascii);
}

TEST(SessionState, CheckSessOkGivesTheStateError) {
    cu_error_t* stored = nullptr;
    imc_pkg_error(&stored, IMC_SRC, 25);
    // The bits have an order of precedence. Bit 4 gives IMC_EENDED even together with bit 1; bit 1
    // alone gives IMC_EINTERRUPTED; bits 1 and 2 together (3) give the number of the stored error,
    // here 25.
    struct {
        uint32_t flags;
        int rc;
    } cases[] = {{0, 0}, {1, IMC_EINTERRUPTED}, {3, 25}, {5, IMC_EENDED}, {4, IMC_EENDED}};
    for (auto& c : cases) EXPECT_EQ(imc_check_sess_ok(c.flags, stored), c.rc) << c.flags;
    cu_rel_error_1(stored);
}

TEST(SessionState, HandlesAreReusedWithANewGeneration) {
    imc_sess_t* a = nullptr;
    ASSERT_EQ(imc_create_sess(&a), 0);
    uint32_t h1 = 0;
    ASSERT_EQ(imc_create_sess_hndl(&h1, a), 0);
    // No other test here makes a session handle, and the exact values 1 and 2 lean on that.
    EXPECT_EQ(h1, 0x00000001u);
    imc_sess_t* got = nullptr;
    ASSERT_EQ(imc_access_sess_by_hndl(h1, &got, false), 0);
    EXPECT_EQ(got, a);
    // A successful access returns with the session's mutex held, so each one needs its unlock
    // before the next access or the destroy.
    imc_unlock(&a->ses_mutex);
    ASSERT_EQ(imc_access_sess_by_hndl(h1, &got, true), 0);  // disabled: its reference goes
    imc_unlock(&a->ses_mutex);
    // A disabled handle is still known while its session exists and answers IMC_EENDED. Once the
    // session is destroyed the entry is gone and the same handle answers IMC_EBADSESS.
    EXPECT_EQ(imc_access_sess_by_hndl(h1, &got, false), IMC_EENDED);
    imc_destroy_sess(a);  // removes the entry
    EXPECT_EQ(imc_access_sess_by_hndl(h1, &got, false), IMC_EBADSESS);
    imc_sess_t* b = nullptr;
    ASSERT_EQ(imc_create_sess(&b), 0);
    uint32_t h2 = 0;
    ASSERT_EQ(imc_create_sess_hndl(&h2, b), 0);
    EXPECT_EQ(h2, 0x00000002u);
    // The old handle must not reach the new session, which is what the changed generation is for:
    // a stale 1 is refused while 2 is valid.
    EXPECT_EQ(imc_access_sess_by_hndl(h1, &got, false), IMC_EBADSESS);
    // Disabling the handle gives up its reference, which has to happen before imc_destroy_sess,
    // since that demands a count of zero.
    ASSERT_EQ(imc_access_sess_by_hndl(h2, &got, true), 0);
    imc_unlock(&b->ses_mutex);
    imc_destroy_sess(b);
}

// ---- response groups as read ---------------------------------------------------------------

struct ReadCase {
    const char* name;
    // Changes a well-formed group in place. The group is built from units and big_endian first, so
    // each case differs from a valid message by the damage alone.
    std::function<void(Bytes&)> damage;
    bool big_endian = false;
    uint32_t units = 1;
};

// Sends b to a reader and collects all units of one group. Returns 0, IMC_CONN_LOST or the number
// in the error object. Records put into got belong to the caller; without got they are freed here.
int read_group(Session& sess, const Bytes& b, std::vector<imc_pmsg_rsp_t*>* got = nullptr) {
    SocketPair sp;
    // Written from another thread: a large group does not fit the socket.
    std::thread feeder([&] {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t w = write(sp.fd[1], b.data() + done, b.size() - done);
            if (w <= 0) break;
            done += size_t(w);
        }
        // Ends the stream so that a reader waiting for more bytes sees end of file and does not
        // block for good. A message cut short is reported as a lost connection this way.
        shutdown(sp.fd[1], SHUT_WR);
    });
    // Runs on every way out of the function. Shutting down the reading side comes first: if the
    // reader gave up early, the feeder may be stuck writing a large group, and the join would wait
    // for it forever. Being declared after the socket pair, it is destroyed before the descriptors
    // close.
    struct Join {
        std::thread& t;
        int fd;
        ~Join() {
            shutdown(fd, SHUT_RD);
            t.join();
        }
    } join{feeder, sp.fd[0]};
    imc_link_t pending;
    imc_list_init(&pending);
    uint32_t n = 0;
    imc_pmsg_rsp_t* r = nullptr;
    cu_error_t* err = nullptr;
    // The first call reads a whole group, returns its first unit and leaves the others in pending.
    // Later calls are served from that list.
    int rc = imc_read_pmsg_rsp(sp.fd[0], sess.s, &pending, &n, &r, &err);
    while (rc == 0 && r) {
        if (got)
            got->push_back(r);
        else
            imc_free_pmsg_rsp(r);
        r = nullptr;
        // With nothing pending, another call would go back to the socket and meet the end of the
        // stream, turning a good group into a lost connection.
        if (imc_list_empty(&pending)) break;
        rc = imc_read_pmsg_rsp(sp.fd[0], sess.s, &pending, &n, &r, &err);
    }
    // Releases the units left over when the loop stopped on a failure.
    imc_clean_srs(&pending, &n);
    const int id = msg_of(err);
    return rc == 0 ? 0 : (rc == IMC_CONN_LOST ? rc : id);
}

TEST(ResponseGroupReader, MalformedGroupsAreRefusedWithSevereError) {
    using wiretest::put;
    // What an offset means depends on the unit count. With one unit the header is 32 bytes, so
    // offset 32 is the unit's own length and 36 its code. With two, 32 holds the second unit's
    // offset, 36 is padding and the first unit starts at 40. A second offset of 40 + 48 thus makes
    // the first unit 48 bytes long, one step of 8 below the minimum of 56. A unit count of 2^30
    // matters because four bytes each make 2^32, which is 0 in 32 bits.
    const ReadCase refused[] = {
        {"bad magic", [](Bytes& b) { put(b, 8, 0x524D4351); }},
        {"magic of the other byte order", [](Bytes& b) { put(b, 8, 0x50434D52); }},
        {"version 20", [](Bytes& b) { b[4] = 20; }},
        {"version 15", [](Bytes& b) { b[4] = 15; }},
        {"command-group type", [](Bytes& b) { b[12] = 0x44, b[13] = 0x43; }},
        {"resource-manager protocol", [](Bytes& b) { b[6] = 2; }},
        {"architecture byte 3", [](Bytes& b) { b[5] = 3; }},
        {"length not a multiple of 8", [](Bytes& b) { put(b, 0, uint32_t(b.size()) - 4); }},
        {"length below 32", [](Bytes& b) { put(b, 0, 24); }},
        {"length claims 4 GiB", [](Bytes& b) { put(b, 0, 0xFFFFFFF8u); }},
        {"header length 32 with two units", [](Bytes& b) { put(b, 24, 2); }},
        {"no unit", [](Bytes& b) { put(b, 24, 0); }},
        {"first offset is not the header length", [](Bytes& b) { put(b, 28, 40); }},
        {"header length reaches the group length",
         [](Bytes& b) { put(b, 20, uint32_t(b.size())), put(b, 28, uint32_t(b.size())); }},
        {"unit count beyond the offset table", [](Bytes& b) { put(b, 24, 3); }, false, 2},
        {"unit count of 2^30", [](Bytes& b) { put(b, 24, 0x40000000); }, false, 2},
        {"padding after the offsets not zero", [](Bytes& b) { b[36] = 1; }, false, 2},
        {"offsets going backwards", [](Bytes& b) { put(b, 32, 40); }, false, 2},
        {"second offset beyond the group", [](Bytes& b) { put(b, 32, 0x10000000); }, false, 2},
        {"unit of 48 bytes", [](Bytes& b) { put(b, 32, 40 + 48); }, false, 2},
        {"rh_length not the unit's span", [](Bytes& b) { put(b, 32, 72); }},
        {"big-endian rh_length not the span", [](Bytes& b) { wiretest::put_be(b, 32, 72); }, true},
        {"big-endian unknown response code", [](Bytes& b) { wiretest::put_be(b, 36, 0x17); }, true},
        {"big-endian bad magic", [](Bytes& b) { wiretest::put_be(b, 8, 0x524D4351); }, true},
    };
    for (const ReadCase& c : refused) {
        SCOPED_TRACE(c.name);
        // A new session for each case, as even a refused group can move the session's receive
        // sequence on.
        Session sess;
        Bytes b = wiretest::response_group(c.units, c.big_endian);
        c.damage(b);
        EXPECT_EQ(read_group(sess, b), IMC_ESEVERE);
    }
}

TEST(ResponseGroupReader, WellFormedGroupsInBothByteOrders) {
    for (bool be : {false, true}) {
        for (uint32_t units : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::to_string(units) + (be ? " big-endian" : " little-endian"));
            Session sess;
            std::vector<imc_pmsg_rsp_t*> got;
            ASSERT_EQ(read_group(sess, wiretest::response_group(units, be), &got), 0);
            ASSERT_EQ(got.size(), units);
            for (uint32_t i = 0; i < units; ++i) {
                EXPECT_EQ(got[i]->prl_rsp_id, wiretest::cmd_id_of(i));
                // The reader hands out units in the host's byte order whatever the sender used, so
                // the little-endian reads here hold for the big-endian groups too.
                EXPECT_EQ(qv::get_le32(got[i]->prl_msg), got[i]->prl_len);
                EXPECT_EQ(qv::get_le32(got[i]->prl_msg + 4), 0x8000000Cu);
                imc_free_pmsg_rsp(got[i]);
            }
            // The sequence counts groups, not units: one group of three units moves it from 1 to
            // 2.
            EXPECT_EQ(sess.s->ses_recv_seq, 2u);
        }
    }
}

// The counterpart of the refused 48-byte unit above. Unit lengths go in steps of 8, so these two
// sizes pin the lower limit exactly.
TEST(ResponseGroupReader, ExactlyFiftySixBytesIsAUnit) {
    Session sess;
    Bytes b = wiretest::response_group(1, false, 56);
    EXPECT_EQ(read_group(sess, b), 0);
}

TEST(ResponseGroupReader, SequenceCheckedOnlyAtVersion19AndAlwaysAdvanced) {
    for (bool check : {false, true}) {
        Session sess;
        // The flag is what turns the check on here. The group carries 7 where 1 is expected: it is
        // refused with the check and accepted without, and the expected number goes to 2 in both
        // cases.
        sess.s->ses_check_seq = check;
        Bytes b = wiretest::response_group(1, false);
        wiretest::put(b, 16, 7);
        EXPECT_EQ(read_group(sess, b), check ? IMC_ESEVERE : 0);
        EXPECT_EQ(sess.s->ses_recv_seq, 2u);
    }
    Session sess;
    sess.s->ses_check_seq = true;
    // At the upper end the expected number wraps to 1 and skips zero, the same rule the writer
    // follows.
    sess.s->ses_recv_seq = 0xFFFFFFFFu;
    Bytes b = wiretest::response_group(1, false);
    wiretest::put(b, 16, 0xFFFFFFFFu);
    EXPECT_EQ(read_group(sess, b), 0);
    EXPECT_EQ(sess.s->ses_recv_seq, 1u);
}

TEST(ResponseGroupReader, MaximumMessageSizeIsASetting) {
    Session sess;
    Bytes b = wiretest::response_group(1, false, 2048);
    // The limit takes no session, so it applies to the whole process and must be put back before
    // other tests read groups. The group is 32 + 2048 = 2080 bytes, above the limit of 1024 and
    // accepted under the default.
    imc_set_max_msg_size(1024);
    EXPECT_EQ(read_group(sess, b), IMC_ESEVERE);
    imc_set_max_msg_size(IMC_DEFAULT_MAX_MSG);
    EXPECT_EQ(read_group(sess, b), 0);
}

TEST(ResponseGroupReader, FourGibibyteClaimAllocatesNothingAndReadsNoFurther) {
    Session sess;
    Bytes b = wiretest::response_group(1, false);
    // The claimed length is a multiple of 8, so the alignment check does not catch it and the size
    // limit has to, before any buffer is made from it.
    wiretest::put(b, 0, 0xFFFFFFF8u);
    b.resize(32);  // the sender stays connected: a reader that wanted more would block
    SocketPair sp;
    sp.send(b);
    imc_link_t pending;
    imc_list_init(&pending);
    uint32_t n = 0;
    imc_pmsg_rsp_t* r = nullptr;
    cu_error_t* err = nullptr;
    // Heap in use, large (mapped) blocks included.
    auto in_use = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = in_use();
    EXPECT_EQ(imc_read_pmsg_rsp(sp.fd[0], sess.s, &pending, &n, &r, &err), IMC_ESEVERE);
    const size_t after = in_use();
    // The difference is unsigned, so a heap that shrank is counted as 0 and not as a huge number.
    // The allowance covers small allocations such as the error object, which is still held at this
    // point.
    EXPECT_LT(after > before ? after - before : 0, size_t(64 * 1024));
    EXPECT_EQ(msg_of(err), IMC_ESEVERE);
    EXPECT_EQ(n, 0u);
}

TEST(ResponseGroupReader, ManyUnitsAreReadPastTheIovLimit) {
    Session sess;
    std::vector<imc_pmsg_rsp_t*> got;
    // 3000 units are more than one vectored read can take on Linux, where the limit is 1024
    // entries, so the reader has to go on over several calls without losing its place. Checking
    // the last unit's id shows that the order held.
    ASSERT_EQ(read_group(sess, wiretest::response_group(3000, false), &got), 0);
    ASSERT_EQ(got.size(), 3000u);
    EXPECT_EQ(got[2999]->prl_rsp_id, wiretest::cmd_id_of(2999));
    for (auto* r : got) imc_free_pmsg_rsp(r);
}

TEST(ResponseGroupReader, TrickledAndCutMessages) {
    // Byte by byte: the reader waits for the rest.
    Session sess;
    Bytes b = wiretest::response_group(2, true);
    SocketPair sp;
    std::thread feeder([&] {
        for (uint8_t x : b) {
            ASSERT_EQ(write(sp.fd[1], &x, 1), 1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    imc_link_t pending;
    imc_list_init(&pending);
    uint32_t n = 0;
    imc_pmsg_rsp_t* r = nullptr;
    cu_error_t* err = nullptr;
    EXPECT_EQ(imc_read_pmsg_rsp(sp.fd[0], sess.s, &pending, &n, &r, &err), 0);
    feeder.join();
    // The group had two units: one was returned and the other waits in the list, to be released by
    // imc_clean_srs.
    EXPECT_EQ(n, 1u);
    imc_free_pmsg_rsp(r);
    imc_clean_srs(&pending, &n);
    // Closed in the middle: the connection is lost, not an error.
    Session s2;
    Bytes cut = wiretest::response_group(2, false);
    // Without its last 30 bytes the header still promises the full length, so the reader meets the
    // end of the stream inside the group.
    cut.resize(cut.size() - 30);
    EXPECT_EQ(read_group(s2, cut), IMC_CONN_LOST);
}

// ---- signature blocks -----------------------------------------------------------------------

TEST(SignatureBlocks, MarkersAndLengthLimit) {
    // Each signature has a four-byte marker: 0xFF, a big-endian 16-bit length and an end byte,
    // 0xEF for the first and 0xDF for the second. A length of 4096 is written as 0x10 0x00. The
    // fills differ, 0xA5 and 0x5A, so that mixed-up signatures would be noticed.
    auto block = [](uint32_t n1, uint8_t end1, uint32_t n2, uint8_t end2) {
        Bytes b = {0xFF, uint8_t(n1 >> 8), uint8_t(n1), end1};
        b.insert(b.end(), n1, 0xA5);
        Bytes m2 = {0xFF, uint8_t(n2 >> 8), uint8_t(n2), end2};
        b.insert(b.end(), m2.begin(), m2.end());
        b.insert(b.end(), n2, 0x5A);
        return b;
    };
    struct {
        const char* name;
        Bytes bytes;
        int rc;
    } cases[] = {
        {"4096 and 20", block(4096, 0xEF, 20, 0xDF), 0},
        {"empty signatures", block(0, 0xEF, 0, 0xDF), 0},
        {"4097", block(4097, 0xEF, 20, 0xDF), IMC_ESEVERE},
        {"second 4097", block(20, 0xEF, 4097, 0xDF), IMC_ESEVERE},
        {"first ends in 0xDF", block(20, 0xDF, 20, 0xDF), IMC_ESEVERE},
        {"second ends in 0xEF", block(20, 0xEF, 20, 0xEF), IMC_ESEVERE},
        {"first does not start with 0xFF",
         [&] {
             Bytes b = block(20, 0xEF, 20, 0xDF);
             b[0] = 0xFE;
             return b;
         }(),
         IMC_ESEVERE},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session sess;
        sess.s->ses_signing = true;
        SocketPair sp;
        sp.send(c.bytes);
        cu_error_t* err = nullptr;
        const int rc = imc_read_pmsg_signatures(sp.fd[0], sess.s, &err);
        EXPECT_EQ(rc == 0 ? 0 : msg_of(err), c.rc);
        if (rc == 0) {
            cu_rel_error_1(err);
            // The expected length is read back from bytes 1 and 2 of the input, so the check
            // serves the 4096-byte case and the empty one alike.
            EXPECT_EQ(sess.s->ses_hdr_sig_len, qv::get_be16(c.bytes.data() + 1));
            EXPECT_EQ(Bytes(sess.s->ses_rsp_sig, sess.s->ses_rsp_sig + sess.s->ses_rsp_sig_len),
                      Bytes(sess.s->ses_rsp_sig_len, 0x5A));
        }
        // The buffers are freed by hand, so pointers, sizes and lengths are reset as well; the
        // session is destroyed right after and must not find freed memory.
        free(sess.s->ses_hdr_sig);
        free(sess.s->ses_rsp_sig);
        sess.s->ses_hdr_sig = sess.s->ses_rsp_sig = nullptr;
        sess.s->ses_hdr_sig_size = sess.s->ses_hdr_sig_len = 0;
        sess.s->ses_rsp_sig_size = sess.s->ses_rsp_sig_len = 0;
    }
}

// ---- routing ids read from the peer ----------------------------------------------------------

imc_pmsg_rsp_t* record(uint32_t code, uint32_t cmd_id, uint32_t reg_id, uint32_t word56 = 0,
                       uint32_t flags = 1) {
    // Builds a 64-byte response in the form the reader would deliver, with no socket. The words
    // are: length at 0, code at 4, command id at 8, flags at 12, registration id at 16, and at 56
    // a word whose meaning depends on the code.
    auto* r = static_cast<imc_pmsg_rsp_t*>(calloc(1, sizeof(imc_pmsg_rsp_t)));
    imc_list_init(&r->prl_prime_link);
    imc_list_init(&r->prl_secnd_link);
    r->prl_len = 64;
    r->prl_msg = static_cast<uint8_t*>(calloc(1, 64));
    qv::put_le32(r->prl_msg, 64);
    qv::put_le32(r->prl_msg + 4, code);
    qv::put_le32(r->prl_msg + 8, cmd_id);
    qv::put_le32(r->prl_msg + 12, flags);
    qv::put_le32(r->prl_msg + 16, reg_id);
    qv::put_le32(r->prl_msg + 56, word56);
    r->prl_flags = IMC_PRL_OWN_ALLOC;
    // Events are routed by registration id, other responses by command id. For an event, bit 0x200
    // of the word at 56 marks the answer to a query.
    if (code & IMC_CODE_EVENT) {
        r->prl_flags |= IMC_PRL_EVENT;
        r->prl_rsp_id = reg_id;
        if (word56 & 0x200) r->prl_flags |= IMC_PRL_QUERY_ANSWER;
    } else {
        r->prl_rsp_id = cmd_id;
    }
    return r;
}

TEST(Routing, IdsFromThePeerAreLookedUpNeverAsserted) {
    Session sess;
    imc_cmdgrp_t* active = nullptr;
    // The ids in the tables below depend on this order. Group 0 is sent with commands 0 and 1;
    // group 1 is linked but not sent. Registration group 0 then holds reg as 0x00000000 and gone
    // as 0x00000001.
    imc_pmsg_cmdgrp_t* m = sess.queue({0x8000000C, 0x8000001F}, 0, &active);  // group 0, sent
    imc_free_pmsg_cmdgrp(m);
    imc_cmdgrp_t* idle = nullptr;  // group 1, linked, never sent
    ASSERT_EQ(imc_create_cmdgrp(&idle), 0);
    ASSERT_EQ(imc_link_cmdgrp(sess.s, idle), 0);
    imc_reggrp_t* rg = nullptr;
    ASSERT_EQ(imc_create_reggrp(&rg), 0);
    ASSERT_EQ(imc_link_reggrp(sess.s, rg), 0);
    imc_reg_t* reg = nullptr;
    ASSERT_EQ(imc_create_reg(0, nullptr, &reg), 0);
    imc_pmsg_cmd_t rm{{nullptr, nullptr}, wiretest::command(0x40000004, 40)};
    ASSERT_EQ(imc_link_reg(rg, reg, &rm), 0);
    free(rm.pcm_cmd);
    imc_reg_t* gone = nullptr;
    ASSERT_EQ(imc_create_reg(0, nullptr, &gone), 0);
    imc_pmsg_cmd_t gm{{nullptr, nullptr}, wiretest::command(0x40000004, 40)};
    ASSERT_EQ(imc_link_reg(rg, gone, &gm), 0);
    free(gm.pcm_cmd);
    // Set directly, so that the registration is still linked and can be found, but counts as
    // unregistered.
    gone->reg_unregistered = 1;

    struct {
        const char* name;
        imc_pmsg_rsp_t* rsp;
    } faults[] = {
        {"unknown command group", record(0x8000000C, 0x00070000, 0xFFFFFFFF)},
        {"command group 0xFFFF", record(0x8000000C, 0xFFFF0000, 0xFFFFFFFF)},
        {"group never sent", record(0x8000000C, 0x00010000, 0xFFFFFFFF)},
        {"unknown command of an active group", record(0x8000000C, 0x00000005, 0xFFFFFFFF)},
        {"query answer without a query", record(0x20000006, 0, 0x00000000, 0x200)},
        {"protection answer the session did not ask for",
         record(0x01000037, 0x00000000, 0xFFFFFFFF, 0)},
    };
    // Protection is requested, while the last record answers 0 in the word at 56. The two
    // disagree, so the answer is refused.
    sess.s->ses_signing_requested = true;
    for (auto& f : faults) {
        SCOPED_TRACE(f.name);
        cu_error_t* err = nullptr;
        // Each record is handed over for good: the test frees none of them after routing, refused
        // or not.
        EXPECT_EQ(imc_route_pmsg_rsp(sess.s, f.rsp, &err), IMC_ESEVERE);
        EXPECT_EQ(msg_of(err), IMC_ESEVERE);
    }
    // Notifications for registrations that do not exist (any more) are the
    // peer's word only: dropped, the session goes on.
    struct {
        const char* name;
        imc_pmsg_rsp_t* rsp;
    } stale[] = {
        {"unknown registration group", record(0x20000006, 0, 0x00090000)},
        {"unknown registration", record(0x20000006, 0, 0x00000009)},
        {"unregistered registration", record(0x20000006, 0, 0x00000001)},
    };
    for (auto& f : stale) {
        SCOPED_TRACE(f.name);
        cu_error_t* err = nullptr;
        EXPECT_EQ(imc_route_pmsg_rsp(sess.s, f.rsp, &err), 0);
        EXPECT_EQ(err, nullptr);
    }
    // Neither the refused nor the dropped records may leave a trace in the counters. The exact
    // counts checked after the two good records start from these zeros.
    EXPECT_EQ(sess.s->ses_recv_queue_cnt, 0u);
    EXPECT_EQ(sess.s->ses_events_active_cnt, 0u);
    EXPECT_FALSE(sess.s->ses_signing);

    // The same ids, known: routed.
    cu_error_t* err = nullptr;
    // Command 1 of group 0, then an event for reg. Each raises the session's totals and the
    // counter of its own group or registration, so the totals are 2 and the others 1.
    EXPECT_EQ(imc_route_pmsg_rsp(sess.s, record(0x8000000C, 0x00000001, 0xFFFFFFFF), &err), 0);
    EXPECT_EQ(imc_route_pmsg_rsp(sess.s, record(0x20000006, 0, 0x00000000), &err), 0);
    EXPECT_EQ(sess.s->ses_recv_queue_cnt, 2u);
    EXPECT_EQ(sess.s->ses_recv_queue_only_cnt, 2u);
    EXPECT_EQ(active->cgp_ses_recv_queue_cnt, 1u);
    EXPECT_EQ(reg->reg_ses_recv_queue_event_cnt, 1u);
    EXPECT_EQ(sess.s->ses_events_active_cnt, 1u);
    // Clear what the dispatch layer would have taken.
    for (imc_link_t* l = sess.s->ses_recv_queue.next; l != &sess.s->ses_recv_queue;) {
        imc_link_t* next = l->next;
        auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
        if (r->prl_flags & IMC_PRL_EVENT) r->prl_flags |= IMC_PRL_EVENT_STALE;
        l = next;
    }
    // Takes back the mark set by hand above before the registration groups are torn down.
    gone->reg_unregistered = 0;
    imc_unlink_destroy_sess_reggrps(sess.s);
    // The teardown removes each owner's queued records: the event goes with its registration
    // group, from 2 to 1, and the answer with its command group, from 1 to 0.
    EXPECT_EQ(sess.s->ses_recv_queue_cnt, 1u);
    imc_unlink_destroy_sess_active_cmdgrps(sess.s);
    EXPECT_EQ(sess.s->ses_recv_queue_cnt, 0u);
    EXPECT_EQ(err, nullptr);
}

TEST(Routing, ProtectionAnswerMustMatchWhatWasAsked) {
    for (bool asked : {false, true}) {
        for (uint32_t answer : {0u, 1u}) {
            Session sess;
            // The command is queued so that group 0 counts as sent and the answer's command id 0
            // can be found; only the mismatch is then left as a reason to refuse.
            imc_free_pmsg_cmdgrp(sess.queue({0x01000037}));
            imc_set_signing_requested(sess.s, asked);
            cu_error_t* err = nullptr;
            const int rc =
                imc_route_pmsg_rsp(sess.s, record(0x01000037, 0, 0xFFFFFFFF, answer), &err);
            // Request and answer have to agree in both directions: unasked with 0 and asked with 1
            // pass, the other two pairs are refused. Signing is switched on just in the pair of
            // asked and 1.
            EXPECT_EQ(rc, asked == (answer == 1) ? 0 : IMC_ESEVERE) << asked << answer;
            EXPECT_EQ(sess.s->ses_signing, asked && answer == 1);
            cu_rel_error_1(err);
        }
    }
}

// ---- invariants that only this library can break ---------------------------------------------

using ObjectsDeathTest = ::testing::Test;

TEST_F(ObjectsDeathTest, BrokenInvariantsAbortWithTheFieldNamed) {
    // In this style the child process starts the test binary anew and does not go on from a fork,
    // which matters because other tests in this program start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            imc_sess_t* s = nullptr;
            imc_create_sess(&s);
            s->ses_refcnt = 1;
            imc_destroy_sess(s);
        },
        "s->ses_refcnt == 0");
    EXPECT_DEATH(
        {
            imc_cmdgrp_t* g = nullptr;
            imc_create_cmdgrp(&g);
            g->cgp_bits |= IMC_CGP_ACTIVE;
            imc_destroy_cmdgrp(g);
        },
        "IMC_CGP_ACTIVE");
}

TEST_F(ObjectsDeathTest, NoWireFaultReachesAnAbort) {
    // Every malformed input of the tables above, run in a child that must
    // end normally.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            for (uint32_t seed = 0; seed < 2000; ++seed) {
                // One bit is flipped per seed. Seed 5 gives three units in big-endian order with
                // bit 5 of byte 5 changed. The session has a sent group, so that units which still
                // parse have something to be routed to.
                Session sess;
                imc_free_pmsg_cmdgrp(sess.queue({0x8000000C}));
                Bytes b = wiretest::response_group(1 + seed % 3, seed & 1);
                b[seed % b.size()] ^= uint8_t(1u << (seed % 8));
                std::vector<imc_pmsg_rsp_t*> got;
                // Some flips hit bytes the reader does not check, so the group is accepted; its
                // units then go through routing, which must return an error or succeed but not
                // abort.
                if (read_group(sess, b, &got) == 0)
                    for (auto* r : got) {
                        cu_error_t* err = nullptr;
                        imc_route_pmsg_rsp(sess.s, r, &err);
                        cu_rel_error_1(err);
                    }
                for (imc_link_t* l = sess.s->ses_recv_queue.next; l != &sess.s->ses_recv_queue;
                     l = l->next) {
                    // Queued events are marked stale before the teardown, as in the routing test,
                    // because nothing dispatches them here.
                    auto* r = IMC_CONTAINER(l, imc_pmsg_rsp_t, prl_prime_link);
                    if (r->prl_flags & IMC_PRL_EVENT) r->prl_flags |= IMC_PRL_EVENT_STALE;
                }
                imc_unlink_destroy_sess_reggrps(sess.s);
            }
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- locale, program name, trace redaction ---------------------------------------------------

TEST(SessionLocale, NonUtf8LocaleGivesConvertersAndGoldenBlock) {
    // The variable has to be set before the session opens its converters, and it is removed right
    // after so that converters opened by later tests do not pick it up. The values 3 and 7 are
    // recognisable in the checks below.
    setenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS", "3,7", 1);
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    Session sess;
    ASSERT_EQ(imc_set_session_i18n_info(sess.s), 0);
    unsetenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS");
    EXPECT_STRNE(sess.s->ses_li_code_set, "UTF-8");
    ASSERT_NE(sess.s->ses_to_utf8, nullptr);
    ASSERT_NE(sess.s->ses_from_utf8, nullptr);
    for (cu_iconv_t* c : {sess.s->ses_to_utf8, sess.s->ses_from_utf8}) {
        EXPECT_EQ(c->cui_nominal_multiplier, 3);
        EXPECT_EQ(c->cui_max_multiplier, 7);
    }
    EXPECT_EQ(sess.s->ses_from_utf8->cui_flags & CU_ICONV_FROM_UTF8, unsigned(CU_ICONV_FROM_UTF8));
    uint8_t* block = nullptr;
    uint32_t len = 0;
    // The block starts with its length, 56, and a zero word, followed by seven offsets from 36 to
    // 48. Each text takes two bytes with its NUL, so they end at 36 + 7 * 2 = 50 and six zero
    // bytes fill up to 56. The caller frees the block.
    ASSERT_EQ(imc_build_locale_block(sess.s, &block, &len), 0);
    // Six categories "C" and the radix character ".", back to back after the
    // 36-byte header, padded to 56.
    const Bytes golden = {56,  0, 0,   0, 0,   0, 0,   0, 36,  0, 0, 0, 38, 0, 0, 0, 40,  0, 0,   0,
                          42,  0, 0,   0, 44,  0, 0,   0, 46,  0, 0, 0, 48, 0, 0, 0, 'C', 0, 'C', 0,
                          'C', 0, 'C', 0, 'C', 0, 'C', 0, '.', 0, 0, 0, 0,  0, 0, 0};
    EXPECT_EQ(Bytes(block, block + len), golden);
    free(block);
    char name[40];
    imc_get_progname(name, sizeof name);
    EXPECT_STREQ(name, "[]");
}

TEST(TraceRedaction, SecretsOfWholeUnitsAreBlanked) {
    struct Case {
        const char* name;
        Bytes unit;
        bool command;
        size_t keep;  // bytes from the start that stay
    };
    // Fills the whole unit first and then lays the words over its start, so the secret part holds
    // 0xAA and not zeros, and leaving it unblanked would be seen.
    auto words = [](std::initializer_list<uint32_t> w, size_t total, uint8_t fill) {
        Bytes b(total, fill);
        size_t i = 0;
        for (uint32_t x : w) qv::put_le32(b.data() + 4 * i++, x);
        return b;
    };
    // The place of the offset and length pair depends on the code and on the direction: at 40 for
    // the start-session command, at 32 for the authenticate command, at 56 for its answer and at
    // 20 for the action. In the first case 96 + 16 = 112, the end of the unit.
    const Case cases[] = {
        // start session: mechanism list at 96, 16 bytes
        {"start-session mechanism list",
         words({112, 1, 0, 4, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 96, 0, 96, 16}, 112, 0xAA), true, 96},
        {"authenticate token", words({64, 2, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 40, 24}, 64, 0xAA),
         true, 40},
        {"action value data", words({96, 0x80000033, 0, 0, 0xFFFFFFFF, 64, 32, 0}, 96, 0xAA), true,
         64},
        {"authenticate answer token",
         words({96, 2, 0, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 64, 32}, 96, 0xAA),
         false, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(c.unit.size());
        imc_trace_redact_unit(c.unit.data(), uint32_t(c.unit.size()), c.command, out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.keep)),
                  Bytes(c.unit.begin(), c.unit.begin() + long(c.keep)));
        EXPECT_EQ(Bytes(out.begin() + long(c.keep), out.end()), Bytes(out.size() - c.keep, 0));
    }
    // A query keeps everything.
    Bytes q = words({64, 0x8000000C, 0, 0, 0xFFFFFFFF, 40, 24, 0}, 64, 0xAA);
    Bytes out(q.size());
    imc_trace_redact_unit(q.data(), 64, true, out.data());
    EXPECT_EQ(out, q);
}

TEST(TraceRedaction, WholeUnitsInTheTraceFileCarryNoSecrets) {
    char tmpl[] = "/tmp/resclient_traceXXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string file = dir + "/trace";
    imc_trace_register_component();
    // Trace file and levels are process-wide settings, so they are switched back further down
    // before the directory is removed.
    ASSERT_EQ(tr_set_filename_1(file.c_str()), 0);
    ASSERT_EQ(tr_set_trace_levels_1("_MCA:Protocol=8"), 0);
    const std::string secret = "MECHANISM-SECRET";
    // A start-session command whose mechanism list is the secret.
    Session sess;
    imc_pmsg_cmdgrp_t* m = sess.queue({0x9});
    imc_pmsg_cmd_t* pc = IMC_CONTAINER(m->pcg_cmds.next, imc_pmsg_cmd_t, link);
    // The 40-byte command made by queue is replaced by one of 72 bytes with room for the secret.
    // The secret is exactly 16 characters long, so it fills the command from 56 to its end.
    free(pc->pcm_cmd);
    pc->pcm_cmd = wiretest::command(1, 72);
    qv::put_le32(pc->pcm_cmd + 40, 56);  // the mechanism list at 56, 16 bytes
    qv::put_le32(pc->pcm_cmd + 44, 16);
    std::memcpy(pc->pcm_cmd + 56, secret.data(), 16);
    // The group header was made for the shorter command, so its length has to be corrected to 32 +
    // 72 = 104. The command's offset, 32, stays right.
    qv::put_le32(m->pcg_hdr.at, 32 + 72);
    SocketPair sp;
    cu_error_t* err = nullptr;
    ASSERT_EQ(imc_write_pmsg_cmdgrp(sp.fd[0], sess.s, m, &err), 0);
    EXPECT_EQ(sp.take(32 + 72).size(), 104u);
    // An authenticate answer whose context token is the secret.
    std::vector<UnitSpec> u(1);
    u[0].code = 2, u[0].length = 88;
    Bytes group = wiretest::response_group(u, false);
    // The unit begins after the 32-byte group header. Its words at 56 and 60 give the token's
    // offset and length within the unit, so the secret goes to 32 + 64.
    qv::put_le32(group.data() + 32 + 56, 64);
    qv::put_le32(group.data() + 32 + 60, 16);
    std::memcpy(group.data() + 32 + 64, secret.data(), 16);
    std::vector<imc_pmsg_rsp_t*> got;
    ASSERT_EQ(read_group(sess, group, &got), 0);
    for (auto* r : got) imc_free_pmsg_rsp(r);
    // The trace has to be flushed before the file is read, or the search below would run over an
    // incomplete text.
    tr_flush_1();
    const std::string text = qvtest::slurp(file);
    tr_set_trace_levels_1("_MCA:*=0");
    tr_set_filename_1("");
    qvtest::shell("rm -rf " + dir);
    // Finding no secret proves nothing if the trace is empty, hence the second search for the
    // group magic.
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret went into the trace";
    // The records are there: the magic of the group header and the units.
    EXPECT_NE(text.find("PCMR"), std::string::npos);
}

TEST(SessionSecurity, SocketDirectoryNameAndLimits) {
    char dir[128];
    // The result is the length without the NUL: 5 for "/tmp/", 7 for ".qv_mc_" and 5 for "4242_",
    // 17 in all. A buffer of 10 cannot hold that and gives -1.
    EXPECT_EQ(imc_sec_socket_dir(dir, sizeof dir, 4242), 17);
    EXPECT_STREQ(dir, "/tmp/.qv_mc_4242_");
    EXPECT_EQ(imc_sec_socket_dir(dir, 10, 4242), -1);
    EXPECT_TRUE(imc_sec_socket_name_fits(dir));
    // 55 characters, a slash, "sec" and 48 digits: 107, with the NUL 108.
    EXPECT_TRUE(imc_sec_socket_name_fits(std::string(55, 'd').c_str()));
    EXPECT_FALSE(imc_sec_socket_name_fits(std::string(56, 'd').c_str()));
    // Routines called without a security block.
    Session sess;
    void* p = nullptr;
    uint32_t n = 0, c = 0;
    // The four calls that need a security block report its absence as IMC_ESEVERE, and the
    // signature routine also fills in an error object, which msg_of releases.
    EXPECT_EQ(imc_sec_get_auth_methods(sess.s, &p, &n, &c), IMC_ESEVERE);
    EXPECT_EQ(imc_sec_setup_socket(sess.s, 0), IMC_ESEVERE);
    int done = 0;
    EXPECT_EQ(imc_sec_authenticate_server(sess.s, "x", 1, &done), IMC_ESEVERE);
    cu_error_t* err = nullptr;
    struct iovec v = {dir, 4};
    EXPECT_EQ(imc_sec_generate_signature_for_data(sess.s, &v, 1, &p, &n, &err), IMC_ESEVERE);
    EXPECT_EQ(msg_of(err), IMC_ESEVERE);
    imc_sec_cleanup_session(sess.s);  // nothing to release
}

}  // namespace
