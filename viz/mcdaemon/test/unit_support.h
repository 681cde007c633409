// What the unit tests of several parts share: the class database fixture,
// a client session on a socket pair and managers' messages as packets.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mcd_parts.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"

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
        free_xcb_queue(&s->out);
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

// The hub's trace as ringdump reports it, from a fresh file (another test
// may have removed the one in use).
inline void fresh_trace() {
    if (trace_levels[TRC_INIT] == 0) trc_enable();  // the component, once per process
    tr_set_filename_1("");
    std::filesystem::create_directories("/var/qv/IW/log/mc");
    std::filesystem::remove("/var/qv/IW/log/mc/trace");
    tr_set_filename_1("/var/qv/IW/log/mc/trace");
}
inline std::string trace_report() {
    return qvtest::run({qvtest::bin("ringdump"), "/var/qv/IW/log/mc/trace"}).out;
}
// The records' own text: each record's time, thread and component, and the
// indent ringdump puts before its further lines, taken away.
inline std::string trace_record_text() {
    const std::string report = trace_report();
    std::string text;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(at, end - at);
        at = end + 1;
        const size_t component = line.find(" _MCD  ");
        if (line.size() > 1 && line[0] == ' ' &&
            std::isdigit(static_cast<unsigned char>(line[1])) && component != std::string::npos) {
            line.erase(0, component + 7);
        } else if (line.compare(0, 20, std::string(20, ' ')) == 0) {
            line.erase(0, line.find_first_not_of(' '));
        } else {
            continue;  // ringdump's own heading
        }
        text += line + '\n';
    }
    return text;
}
// Each part found in the text after the one before (`*last`: where the last
// one begins).
inline ::testing::AssertionResult in_order(const std::string& text,
                                           const std::vector<const char*>& parts,
                                           size_t* last = nullptr) {
    size_t at = 0;
    for (const char* part : parts) {
        const size_t found = text.find(part, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing: " << part << "\nafter:\n"
                                                 << text.substr(at);
        at = found;
    }
    if (last != nullptr) *last = at;
    return ::testing::AssertionSuccess();
}
