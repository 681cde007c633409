// Zyb.PreManagedNode behind the real hub: the define and set rules, the
// undefine of several handles, the conversion into a managed node that
// carries the node's settings, and two defines of one host name at once.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_support.h"
#include "vivid_node.h"

namespace {

namespace fs = std::filesystem;
using rmnode::program;

using vividnode::kManagers;
const std::string kClass = "Zyb.PreManagedNode";

std::string Out(const qvtest::RunResult& r) { return r.out + r.err; }

qvtest::RunResult Define(const std::string& pairs) {
    return program("resmaker", {kClass + "::" + pairs});
}

std::string List(const std::string& cls, const std::string& selection, const std::string& attrs) {
    return Out(program("reslister", {"-s", cls + "::" + selection + "::" + attrs}));
}

// The lines of `text` in order (the rows are listed in no order of theirs).
std::string Sorted(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
}

class PreManagedNodeHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ("", vividnode::prepare(master_)); }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        rmnode::fresh(kManagers);
        for (const char* f : {"qvrmc.isdd", "qvrmc.mntbl"})
            unlink((std::string("/var/qv/cfg/") + f).c_str());
        hub_ = std::make_unique<Daemon>("qvrmc", "", rmnode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Zyb.PreManagedNode"}).status == 0;
        }));
        ASSERT_TRUE(qvtest::eventually([] {
            return program("reslister", {"-c", kClass + "::Variety"}).status == 0;
        }));
    }
    void TearDown() override {
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        for (const auto& m : kManagers) {
            EXPECT_TRUE(rmnode::inoperative(m.subsystem));
            EXPECT_EQ("", qvtest::sanitizer_report(rmnode::outputOf(m.subsystem)));
        }
    }

    static inline pid_t master_ = 0;
    std::unique_ptr<Daemon> hub_;
};

// Each refused define adds nothing; a good one has Name, Variety and NodeIDs
// of its own.
TEST_F(PreManagedNodeHub, DefinesFollowTheClassRules) {
    ASSERT_EQ(0, Define("Hostname::pm1::HWType::t1").status);
    struct Case {
        const char* what;
        std::string pairs;
        std::string message;
    };
    const Case cases[] = {
        {"no Hostname", "HWType::x", "2655-005"},
        {"Name given", "Hostname::pm2::Name::pm2", "2655-001"},
        {"Hostname used", "Hostname::pm1", "2655-006"},
        {"Hostname with a quote", "Hostname::pm\"2", "2655-035"},
        {"Hostname with a leading -", "Hostname::-pm2", "2655-035"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = Define(c.pairs);
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
    }
    EXPECT_EQ("pm1::pm1::1::t1\n", List(kClass, "", "Hostname::Name::Variety::HWType"));
    // This node's id, the one element.
    const std::string ids = List(kClass, "", "NodeIDs");
    EXPECT_TRUE(ids.size() > 3 && ids.front() == '{' && ids.find(',') == std::string::npos &&
                ids.find("{}") == std::string::npos)
        << ids;
}

// A set of Hostname moves Name; one already taken (this node's own too) is
// refused; read-only attributes are refused while the others are written.
TEST_F(PreManagedNodeHub, SetsFollowTheClassRules) {
    ASSERT_EQ(0, Define("Hostname::pm1").status);
    ASSERT_EQ(0, Define("Hostname::pm2").status);
    auto set = [](const std::string& host, const std::string& pairs) {
        return program("reschanger", {"-s", kClass + "::Hostname=='" + host + "'::" + pairs});
    };
    auto r = set("pm1", "Hostname::pm1b");
    EXPECT_EQ(0, r.status) << Out(r);
    EXPECT_EQ("pm1b::pm1b\n", List(kClass, "Hostname=='pm1b'", "Hostname::Name"));
    r = set("pm1b", "Hostname::pm2");
    EXPECT_NE(std::string::npos, Out(r).find("2655-006")) << Out(r);
    r = set("pm1b", "Hostname::pm1b");
    EXPECT_NE(std::string::npos, Out(r).find("2655-006")) << Out(r);
    r = set("pm1b", "Name::zz::HWType::t9");
    EXPECT_NE(std::string::npos, Out(r).find("2610-805")) << Out(r);
    EXPECT_EQ("pm1b::t9\n", List(kClass, "Hostname=='pm1b'", "Name::HWType"));
}

// The conversion: a managed node with the node's settings and the given
// UniversalId, named by NewRH; the pre-managed node stays.  Input errors:
// two elements, a 32-bit element; action id 1 is not there.
TEST_F(PreManagedNodeHub, ConvertToManagedNodeMakesTheManagedNode) {
    ASSERT_EQ(0, Define("Hostname::pm7::HWType::t7::ConsoleMethod::cm::InstallAdapterDuplex::"
                        "full::InstallPkgArchitecture::x86")
                     .status);
    const std::string sel = kClass + "::Hostname=='pm7'::ConvertToManagedNode";
    auto r = program("actrunner", {"-s", sel + "::UniversalId::7"});
    ASSERT_EQ(0, r.status) << Out(r);
    const std::string handle = List("Zyb.ManagedNode", "Hostname=='pm7'", "ResourceHandle");
    EXPECT_NE(std::string::npos, r.out.find(handle.substr(0, handle.size() - 1)))
        << r.out << " / " << handle;
    EXPECT_EQ("pm7::7::t7::cm::full::x86::PreManaged\n",
              List("Zyb.ManagedNode", "",
                   "Hostname::UniversalId::HWType::ConsoleMethod::InstallAdapterDuplex::"
                   "InstallPkgArchitecture::Mode"));
    EXPECT_EQ("pm7\n", List(kClass, "", "Hostname"));

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"two elements", {"-t", "-s", sel + "::(QV_UINT64)::7::(QV_UINT64)::8"}, "2655-011"},
        {"a 32-bit element", {"-t", "-s", sel + "::(QV_UINT32)::7"}, "2655-012"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        r = program("actrunner", c.args);
        EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
    }
}

// The conversion matches the managed nodes by UniversalId and host name:
// the node of the id (renamed to the pre-managed host name when no other
// node has it), else the node of the host name, else a new node; one
// node's host name with another's id is refused and changes nothing.
TEST_F(PreManagedNodeHub, ConversionUpdatesTheMatchingManagedNodeOrMakesOne) {
    for (const char* m : {"Hostname::ma::UniversalId::41::HWType::a",
                          "Hostname::mb::UniversalId::42::HWType::b", "Hostname::mc::HWType::c"})
        ASSERT_EQ(0, program("resmaker", {std::string("Zyb.ManagedNode::") + m}).status);
    for (const char* p : {"pnew::HWType::n", "pren::HWType::r", "mc::HWType::c2", "mb::HWType::b2"})
        ASSERT_EQ(0, Define(std::string("Hostname::") + p).status);
    auto handleOf = [](const std::string& host) {
        std::string h = List("Zyb.ManagedNode", "Hostname=='" + host + "'", "ResourceHandle");
        while (!h.empty() && h.back() == '\n') h.pop_back();
        return h;
    };
    const std::string ma = handleOf("ma"), mc = handleOf("mc");
    auto nodes = [] {
        return Sorted(List("Zyb.ManagedNode", "", "Hostname::Name::UniversalId::HWType"));
    };
    struct Case {
        const char* what;
        std::string host;
        std::vector<std::string> input;  // after the action name
        std::string message;             // "" for an answer naming `node`
        std::string node;                // the handle NewRH names ("" a new node's)
        std::string after;               // the managed nodes then
    };
    const std::vector<Case> cases = {
        {"neither known: a new node",
         "pnew",
         {"UniversalId::50"},
         "",
         "",
         "ma::ma::41::a\nmb::mb::42::b\nmc::mc::0::c\npnew::pnew::50::n\n"},
        {"a node's id with a new host name: that node, renamed",
         "pren",
         {"UniversalId::41"},
         "",
         ma,
         "pren::pren::41::r\nmb::mb::42::b\nmc::mc::0::c\npnew::pnew::50::n\n"},
        {"the host name of a node without an id: that node, with the id",
         "mc",
         {"UniversalId::60"},
         "",
         mc,
         "pren::pren::41::r\nmb::mb::42::b\nmc::mc::60::c2\npnew::pnew::50::n\n"},
        {"one node's host name and another's id: refused",
         "mb",
         {"UniversalId::60"},
         "2655-033",
         "",
         "pren::pren::41::r\nmb::mb::42::b\nmc::mc::60::c2\npnew::pnew::50::n\n"},
        {"the same again changes nothing more",
         "pren",
         {"UniversalId::41"},
         "",
         ma,
         "pren::pren::41::r\nmb::mb::42::b\nmc::mc::60::c2\npnew::pnew::50::n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string action = kClass + "::Hostname=='" + c.host + "'::ConvertToManagedNode";
        for (const std::string& i : c.input) action += "::" + i;
        const auto r = program("actrunner", {"-s", action});
        if (c.message.empty()) {
            EXPECT_EQ(0, r.status) << Out(r);
            const std::string named = c.node.empty() ? handleOf(c.host) : c.node;
            EXPECT_NE(std::string::npos, r.out.find(named)) << r.out << " / " << named;
            EXPECT_EQ(c.node.empty() ? named : c.node, handleOf(c.host));
        } else {
            EXPECT_NE(0, r.status);
            EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
        }
        EXPECT_EQ(Sorted(c.after), nodes());
    }
    // The pre-managed nodes stay as they were.
    EXPECT_EQ("mb::b2\nmc::c2\npnew::n\npren::r\n", Sorted(List(kClass, "", "Hostname::HWType")));

    // The hub's table cannot be written (a directory where it belongs): the
    // rename of the id's node is undone and the conversion answers why.
    ASSERT_EQ(0, Define("Hostname::pz").status);
    const std::string before = nodes();
    const std::string table = "/var/qv/cfg/qvrmc.mntbl";
    fs::remove(table);
    ASSERT_TRUE(fs::create_directory(table));
    const auto r = program(
        "actrunner", {"-s", kClass + "::Hostname=='pz'::ConvertToManagedNode::UniversalId::41"});
    fs::remove(table);
    EXPECT_NE(0, r.status) << Out(r);
    EXPECT_NE(std::string::npos, Out(r).find("2655-036")) << Out(r);
    EXPECT_EQ(before, nodes());
}

// Three handles undefined in one request, one of them no node's: two go,
// the third is refused; the node not named stays.
TEST_F(PreManagedNodeHub, UndefineOfThreeHandlesWithOneUnknown) {
    for (const char* h : {"u1", "u2", "u3"})
        ASSERT_EQ(0, Define(std::string("Hostname::") + h).status);
    auto handle = [](const char* h) {
        std::string t = List(kClass, std::string("Hostname=='") + h + "'", "ResourceHandle");
        while (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    };
    const std::string h1 = handle("u1"), h2 = handle("u2");
    // u2's handle with another last id: the class's, but no node's.
    std::string gone = h2;
    const size_t last = gone.find_last_not_of("}\" ");
    ASSERT_NE(std::string::npos, last) << h2;
    gone[last] = gone[last] == '0' ? '1' : '0';
    const auto r = program("resremover", {"-r", h1, "-r", h2, "-r", gone});
    EXPECT_NE(std::string::npos, Out(r).find("2610-808")) << Out(r) << h1 << " " << h2;
    EXPECT_EQ("u3\n", List(kClass, "", "Hostname"));
}

// Two defines of one host name at once: one node, the other 2655-006.
TEST_F(PreManagedNodeHub, ConcurrentDefinesOfOneHostnameMakeOneNode) {
    for (int round = 0; round < 5; ++round) {
        const std::string host = "race" + std::to_string(round);
        auto a = std::async(std::launch::async, [&] { return Define("Hostname::" + host); });
        auto b = std::async(std::launch::async, [&] { return Define("Hostname::" + host); });
        const auto ra = a.get(), rb = b.get();
        EXPECT_EQ(1, (ra.status == 0) + (rb.status == 0)) << Out(ra) << Out(rb);
        EXPECT_NE(std::string::npos, (Out(ra) + Out(rb)).find("2655-006")) << Out(ra) << Out(rb);
        EXPECT_EQ(host + "\n", List(kClass, "Hostname=='" + host + "'", "Hostname"));
    }
}

}  // namespace
