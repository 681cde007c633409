// What the unit tests of several parts share: the class database fixture,
// a client session on a socket pair and managers' messages as packets.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mcd_parts.h"
#include "qv/coding.h"

// Test.A (12) and Test.B (13) of FakeRM, Zyb.Sample (2) of samplerm.
void load_test_class_database();

// A session on one end of a socket pair, as accepted.
struct PairSession {
    int sp[2] = {-1, -1};
    lccb* s = nullptr;
    PairSession() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sp));
        s = static_cast<lccb*>(calloc(1, sizeof(lccb)));
        s->eye = kLccbEye;
        s->fd = sp[0];
        s->version = 19;
    }
    ~PairSession() {
        for (xcb* x = s->out.first; x != nullptr;) {
            xcb* next = x->next;
            free_xcb(x);
            x = next;
        }
        free(s);
        response_queue = LccbQueue{};
        close(sp[0]);
        close(sp[1]);
    }
    const uint8_t* header() const { return static_cast<const uint8_t*>(s->out.last->e[1].buf); }
};

// A stream message of packets as a manager writes it.
struct RmMsg {
    std::vector<std::vector<uint8_t>> packets;
    RmMsg& ntf(uint16_t code, uint16_t target, uint16_t class_id, std::vector<uint8_t> body = {}) {
        std::vector<uint8_t> p(20, 0);
        p.insert(p.end(), body.begin(), body.end());
        qv::put_le32(p.data(), 0x01000000u | static_cast<uint32_t>(p.size()));
        qv::put_le16(p.data() + 4, code);
        qv::put_le16(p.data() + 8, target);
        qv::put_le16(p.data() + 12, class_id);
        packets.push_back(p);
        return *this;
    }
    RmMsg& raw(std::vector<uint8_t> p) {
        packets.push_back(std::move(p));
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> m(16 + 8 * packets.size(), 0);
        for (const auto& p : packets) {
            qv::put_le32(m.data() + 16 + 8 * (&p - packets.data()),
                         static_cast<uint32_t>(m.size()));
            m.insert(m.end(), p.begin(), p.end());
        }
        qv::put_le32(m.data(), static_cast<uint32_t>(m.size()));
        m[4] = 1;
        m[5] = 2;
        m[6] = 2;
        qv::put_le32(m.data() + 8, static_cast<uint32_t>(packets.size()));
        return m;
    }
};

std::vector<uint8_t> le32(uint32_t v);
std::vector<uint8_t> handle_of(uint16_t class_id);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
// A response packet: header, then the body words from byte 40.
std::vector<uint8_t> rsp(uint16_t code, uint32_t cmd_id, uint16_t target, uint16_t class_id,
                         std::vector<uint8_t> body);
// A client's enumerate of Test.A (class 12), command sequence `id`.
ctb* enumerate_of_test_a(lccb* client, uint32_t id);
// A client's query of Test.A's persistent attributes by selection, as
// formatting leaves it (fetch_test.cpp).
ctb* query_by_selection(lccb* client, const char* selection, uint32_t extra_flags = 0);

// What a case leaves in the hub's tables.  The parts under test live in
// one process for the whole program (and for every --gtest_repeat round),
// so a case that leaves a command behind, or one naming an element gone
// with its case, breaks the cases after it.
std::set<ctb*> tracked_ctbs();
// Ends every command made since `before` as if its client and every answer
// it waited for had gone (off the routing and waiting queues, out of its
// session), so that what it holds is released.
void end_ctbs_made_since(const std::set<ctb*>& before);
// The broken counts of commands and resource elements (rh_check_counts).
std::vector<std::string> broken_counts();

// A fixture's resource elements that are in no class's tree: they live as
// long as the fixture, so that a command still naming one when the case
// ends is ended (in TearDown) while the element is there.
class TestElements {
  public:
    rhcb* make(size_t n) {
        owned_.push_back(std::make_unique<rhcb[]>(n));
        return owned_.back().get();
    }

  private:
    std::vector<std::unique_ptr<rhcb[]>> owned_;
};

// A fixture that ends what its cases left and checks the counts after.
class LeavesNothing : public ::testing::Test {
  protected:
    void SetUp() override { before_ = tracked_ctbs(); }
    void TearDown() override {
        end_left();
        EXPECT_EQ(std::vector<std::string>{}, broken_counts());
    }
    void end_left() { end_ctbs_made_since(before_); }
    rhcb* elements(size_t n) { return elements_.make(n); }

  private:
    std::set<ctb*> before_;
    TestElements elements_;
};

// Test.A (12) and Test.B (13) of FakeRM, Zyb.Sample (2) of samplerm.
class ClassDatabase : public LeavesNothing {
  protected:
    static void SetUpTestSuite() { load_test_class_database(); }
};
