// Zyb.NodeGroup behind the real hub: groups defined, changed and undefined
// with the command-line programs, their expanded lists following the groups
// and the managed nodes, the reports a client hears, and the hub's
// node-group table (read back with the node-table library's dump) agreeing
// with the groups after every step.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "nodetabs/di_table.h"
#include "resclient/mc_api.h"
#include "rm_node.h"
#include "sandbox_support.h"
#include "vivid_node.h"
#include "vivid_request.h"

namespace {

using rmnode::program;
using vividnode::kManagers;
using vividnode::kVivid;

const std::string kGroup = "Zyb.NodeGroup";
const std::string kNode = "Zyb.ManagedNode";

std::string Out(const qvtest::RunResult& r) { return r.out + r.err; }

// A program that must succeed, its output shown when it does not.
#define ASSERT_RAN(run)                         \
    do {                                        \
        const qvtest::RunResult ran_ = (run);   \
        ASSERT_EQ(0, ran_.status) << Out(ran_); \
    } while (0)

qvtest::RunResult Define(const std::string& pairs) {
    return program("resmaker", {kGroup + "::" + pairs});
}
qvtest::RunResult Node(const std::string& host) {
    return program("resmaker", {kNode + "::Hostname::" + host});
}
qvtest::RunResult Set(const std::string& name, const std::string& pairs) {
    return program("reschanger", {"-s", kGroup + "::Name=='" + name + "'::" + pairs});
}
qvtest::RunResult Act(const std::string& name, const std::string& action) {
    return program("actrunner", {"-s", kGroup + "::Name=='" + name + "'::" + action});
}
std::string List(const std::string& attrs, const std::string& selection = "") {
    return Out(program("reslister", {"-s", kGroup + "::" + selection + "::" + attrs}));
}
// The handle of the only group, through a client's session; false when
// there is not exactly one.
bool OnlyGroup(mc_sess_hndl_t h, qv_resource_handle_t* group) {
    mc_enumerate_rsp_t* e = nullptr;
    qv_uint32_t n = 0;
    if (mc_enumerate_resources_bp_1(h, &e, &n, kGroup.c_str(), nullptr) != 0) return false;
    const bool one = n == 1 && e[0].mc_rsrc_handle_count == 1;
    if (one) *group = e[0].mc_rsrc_handles[0];
    if (e != nullptr) mc_free_response_1(e);
    return one;
}
// One group's attribute as the lister prints it.
std::string Attr(const std::string& name, const std::string& attr) {
    std::string s = List(attr, "Name=='" + name + "'");
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}
std::string Handle(const qvtest::RunResult& made) {
    return made.out.substr(0, made.out.find('\n'));
}

// The hub's node-group table as "group:node,node;" in group order.
std::string GroupTable() {
    const std::string text = vividnode::dumpTable(di_ngn_dump_table_1);
    if (text.rfind("dump rc", 0) == 0 || text == "no dump") return text;
    std::map<std::string, std::string> groups;
    std::istringstream lines(text);
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        const std::string head = "Node Group Name = ", node = "\tNode Name = ";
        if (line.rfind(head, 0) == 0) {
            current = line.substr(head.size(), line.find("  Sequence Number") - head.size());
            groups[current];
        } else if (line.rfind(node, 0) == 0) {
            std::string& g = groups[current];
            g += (g.empty() ? "" : ",") + line.substr(node.size());
        }
    }
    std::string s;
    for (const auto& [name, nodes] : groups) s += name + ":" + nodes + ";";
    return s;
}

// The same from the groups' own ExpMemberList.
std::string GroupsAsTable() {
    std::istringstream rows(List("Name::ExpMemberList"));
    std::map<std::string, std::string> groups;
    for (std::string line; std::getline(rows, line);) {
        const size_t at = line.find("::");
        if (at == std::string::npos) continue;
        std::string nodes = line.substr(at + 2);
        nodes.erase(std::remove(nodes.begin(), nodes.end(), '"'), nodes.end());
        if (nodes.size() >= 2 && nodes.front() == '{') nodes = nodes.substr(1, nodes.size() - 2);
        groups[line.substr(0, at)] = nodes;
    }
    std::string s;
    for (const auto& [name, nodes] : groups) s += name + ":" + nodes + ";";
    return s;
}

// The groups' names in order.
std::string Names() {
    std::istringstream rows(List("Name"));
    std::set<std::string> names;
    for (std::string line; std::getline(rows, line);) names.insert(line);
    std::string s;
    for (const std::string& n : names) s += n + ";";
    return s;
}

std::string Tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t Expansions() {
    return Count(rmnode::managerTrace(kVivid), "updateExpMemListAllWithLock: done");
}

class NodeGroupHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ("", vividnode::prepare(master_)); }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        rmnode::fresh(kManagers);
        for (const char* f : {"qvrmc.isdd", "qvrmc.mntbl", "qvrmc.ngntbl"})
            unlink((std::string("/var/qv/cfg/") + f).c_str());
        hub_ = std::make_unique<Daemon>("qvrmc", "", rmnode::hubEnvironment("0.25"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", kGroup}).status == 0;
        }));
        // The first request starts the daemon, which writes the table.
        ASSERT_RAN(program("reslister", {"-c", kGroup + "::Variety"}));
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << qvtest::slurp(rmnode::outputOf(kVivid.subsystem))
                      << Tail(rmnode::managerTrace(kVivid));
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        for (const auto& m : kManagers) {
            EXPECT_TRUE(rmnode::inoperative(m.subsystem));
            EXPECT_EQ("", qvtest::sanitizer_report(rmnode::outputOf(m.subsystem)));
        }
    }
    // The hub's table agrees with the groups.
    static void tableAgrees() {
        EXPECT_TRUE(qvtest::eventually([] { return GroupTable() == GroupsAsTable(); }))
            << GroupTable() << "\n"
            << GroupsAsTable();
    }

    static inline pid_t master_ = 0;
    std::unique_ptr<Daemon> hub_;
};

TEST_F(NodeGroupHub, DefinesTakeWhatTheRulesAllowAndRefuseTheRest) {
    // The empty table is written at start (the refresh with no entry counts
    // as success).
    EXPECT_EQ("", GroupTable());
    ASSERT_RAN(Node("alpha"));
    const qvtest::RunResult plain = Define("Name::plain");
    ASSERT_EQ(0, plain.status) << Out(plain);
    const std::string nodeIds = Out(program("reslister", {"-s", "Zyb.DmsCtrl::::NodeIDs"}));
    EXPECT_EQ("0::{}::::{}::" + nodeIds.substr(0, nodeIds.find('\n')),
              Attr("plain", "ValidateNodes::MemberList::SelectStr::ExpMemberList::NodeIDs"));
    EXPECT_EQ("plain:;", GroupTable());

    ASSERT_RAN(Define("Name::dyn::SelectStr::'Hostname==\"alpha\"'"));
    EXPECT_EQ("1::{alpha}", Attr("dyn", "ValidateNodes::ExpMemberList"));
    ASSERT_RAN(Define("Name::loose::MemberList::{ghost,alpha}::ValidateNodes::0"));
    EXPECT_EQ("{ghost,alpha}", Attr("loose", "ExpMemberList"));
    ASSERT_RAN(Define("Name::emptyList::MemberList::{}::SelectStr::'*'"));
    tableAgrees();

    const std::string before = List("Name::ValidateNodes::MemberList::SelectStr::ExpMemberList");
    const std::string table = GroupTable();
    struct Case {
        const char* what;
        std::string pairs;
        const char* message;
    };
    const Case cases[] = {
        {"no Name", "MemberList::{alpha}", "2655-005"},
        {"a used Name", "Name::plain", "2655-013"},
        {"ExpMemberList", "Name::x1::ExpMemberList::{alpha}", "2655-001"},
        {"ValidateNodes 2", "Name::x2::ValidateNodes::2", "2655-014"},
        {"duplicates", "Name::x3::MemberList::{alpha,alpha}", "2655-015"},
        {"a bad selection", "Name::x4::SelectStr::'Hostname=='", "2655-016"},
        {"both kinds", "Name::x5::MemberList::{alpha}::SelectStr::'*'", "2655-017"},
        {"a selection not validated", "Name::x6::SelectStr::'*'::ValidateNodes::0", "2655-053"},
        {"an unknown node", "Name::x7::MemberList::{ghost}::ValidateNodes::1", "2655-022"},
        {"a missing group", "Name::x8::MemberList::{+missing}", "2655-056"},
        {"itself", "Name::x9::MemberList::{+x9}", "2655-056"},
        {"an unvalidated group", "Name::x10::MemberList::{+loose}::ValidateNodes::1", "2655-024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qvtest::RunResult r = Define(c.pairs);
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
    }
    const qvtest::RunResult handle =
        Define("Name::x11::ResourceHandle::'0x0000 0x0000 0x0 0x0 0x0 0x0'");
    EXPECT_NE(0, handle.status);
    EXPECT_EQ(before, List("Name::ValidateNodes::MemberList::SelectStr::ExpMemberList"));
    EXPECT_EQ(table, GroupTable());

    // A quote in a name selects no other group: the define is no duplicate
    // of "plain", and the group expands to nothing of plain's.
    const std::string tricky = "q\\\"||Name==\\\"plain";
    const qvtest::RunResult q = Define("Name::\"" + tricky + "\"::MemberList::{beta}");
    ASSERT_EQ(0, q.status) << Out(q);
    EXPECT_NE(std::string::npos, GroupTable().find("q\"||Name==\"plain:beta;")) << GroupTable();
    EXPECT_NE(std::string::npos, GroupTable().find("plain:;")) << GroupTable();
    tableAgrees();
}

TEST_F(NodeGroupHub, SetsActionsAndUndefinesKeepTheGroupsSound) {
    for (const char* h : {"alpha", "beta", "gamma"}) ASSERT_RAN(Node(h));
    ASSERT_RAN(Define("Name::B::MemberList::{beta,alpha}::ValidateNodes::1"));
    ASSERT_RAN(Define("Name::A::MemberList::{+B,alpha}::ValidateNodes::1"));
    ASSERT_RAN(Define("Name::S::SelectStr::'*'"));
    const qvtest::RunResult lone = Define("Name::L");
    ASSERT_EQ(0, lone.status);
    // Own nodes first, then the nested group's, each once.
    EXPECT_EQ("{alpha,beta}", Attr("A", "ExpMemberList"));
    tableAgrees();

    const std::string before = List("Name::MemberList::SelectStr::ExpMemberList");
    const std::string table = GroupTable();
    struct Case {
        const char* what;
        std::string group, pairs;
        const char* message;
    };
    const Case sets[] = {
        {"its own name", "A", "Name::A", "2655-013"},
        {"a listed group renamed", "B", "Name::B2", "2655-019"},
        {"a cycle", "B", "MemberList::{+A}", "2655-023"},
        {"itself", "B", "MemberList::{+B}", "2655-023"},
        {"a list beside a selection", "S", "MemberList::{alpha}", "2655-026"},
        {"a selection beside a list", "B", "SelectStr::'*'", "2655-027"},
        {"a selection unvalidated", "L", "SelectStr::'*'", "2655-053"},
        {"both at once", "L", "MemberList::{alpha}::SelectStr::'*'", "2655-017"},
        {"ValidateNodes", "L", "ValidateNodes::1", "2610-805"},
        {"ExpMemberList", "L", "ExpMemberList::{alpha}", "2610-805"},
    };
    for (const Case& c : sets) {
        SCOPED_TRACE(c.what);
        const qvtest::RunResult r = Set(c.group, c.pairs);
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
    }
    const Case actions[] = {
        {"a member again", "B", "AddMembers::Members::{gamma,beta}", "2655-030"},
        {"two equal names", "B", "AddMembers::Members::{gamma,gamma}", "2655-015"},
        {"an unknown node", "B", "AddMembers::Members::{ghost}", "2655-022"},
        {"a cycle", "B", "AddMembers::Members::{+A}", "2655-023"},
        {"a selection group", "S", "AddMembers::Members::{gamma}", "2655-026"},
        {"no input", "B", "AddMembers", "2655-028"},
        {"a selection group's removal", "S", "RemMembers::Members::{alpha}", "2655-026"},
    };
    for (const Case& c : actions) {
        SCOPED_TRACE(c.what);
        const qvtest::RunResult r = Act(c.group, c.pairs);
        EXPECT_NE(std::string::npos, Out(r).find(c.message)) << Out(r);
    }
    // Removing names that are not members changes nothing.
    EXPECT_EQ(0, Act("B", "RemMembers::Members::{gamma}").status);
    EXPECT_EQ(before, List("Name::MemberList::SelectStr::ExpMemberList"));
    EXPECT_EQ(table, GroupTable());

    // The actions: a new member reaches the containing group and the table;
    // GetMembers answers the nodes, not the entries.
    ASSERT_RAN(Act("B", "AddMembers::Members::{gamma}"));
    EXPECT_EQ("{alpha,beta,gamma}", Attr("A", "ExpMemberList"));
    const std::string members = Out(Act("A", "GetMembers"));
    EXPECT_NE(std::string::npos, members.find("alpha")) << members;
    EXPECT_EQ(std::string::npos, members.find("+B")) << members;
    ASSERT_RAN(Act("B", "RemMembers::Members::{alpha,gamma}"));
    EXPECT_EQ("{beta}", Attr("B", "MemberList"));
    EXPECT_EQ("{alpha,beta}", Attr("A", "ExpMemberList"));
    tableAgrees();

    // A reorder alone leaves the stored expansion as it was.
    ASSERT_RAN(Set("L", "MemberList::{alpha,beta}"));
    ASSERT_RAN(Set("L", "MemberList::{beta,alpha}"));
    EXPECT_EQ("{beta,alpha}::{alpha,beta}", Attr("L", "MemberList::ExpMemberList"));

    // A rename moves the table's entry.
    ASSERT_RAN(Set("L", "Name::L2"));
    EXPECT_EQ(std::string::npos, GroupTable().find("L:")) << GroupTable();
    tableAgrees();

    // An undefine of a listed group is refused for it alone.
    const std::string b =
        Handle(program("reslister", {"-s", kGroup + "::Name=='B'::ResourceHandle"}));
    const std::string l2 =
        Handle(program("reslister", {"-s", kGroup + "::Name=='L2'::ResourceHandle"}));
    const qvtest::RunResult gone = program("resremover", {"-r", b, "-r", l2});
    EXPECT_NE(std::string::npos, Out(gone).find("2655-019")) << Out(gone);
    EXPECT_EQ("A;B;S;", Names());
    tableAgrees();

    // A group the hub's table lacks is still undefined, and a change of an
    // entry it lacks still changes the group and writes the hub's table
    // whole, so that it holds every group again; each failed write freed
    // its table, so the next one is made.
    unlink("/var/qv/cfg/qvrmc.ngntbl");
    ASSERT_RAN(program("resremover", {"-s", kGroup + "::Name=='S'"}));
    EXPECT_EQ("A;B;", Names());
    ASSERT_RAN(Act("B", "AddMembers::Members::{gamma}"));
    EXPECT_EQ("{beta,gamma}", Attr("B", "ExpMemberList"));
    tableAgrees();
    ASSERT_RAN(Define("Name::N"));
    tableAgrees();

    // The class's one attribute is read-only.
    const qvtest::RunResult variety = program("reschanger", {"-c", kGroup + "::Variety::2"});
    EXPECT_NE(std::string::npos, Out(variety).find("2610-805")) << Out(variety);
}

TEST_F(NodeGroupHub, ExpansionsFollowTheManagedNodes) {
    for (const char* h : {"n1", "n2", "n3"}) ASSERT_RAN(Node(h));
    ASSERT_RAN(Define("Name::V::MemberList::{n1,n2,n3}::ValidateNodes::1"));
    ASSERT_RAN(Define("Name::U::MemberList::{n2}"));
    ASSERT_RAN(Define("Name::D::SelectStr::'*'"));
    ASSERT_RAN(Define("Name::E::MemberList::{+D}::ValidateNodes::1"));

    // A rename replaces the entry in place in validated groups only.
    ASSERT_RAN(program("reschanger", {"-s", kNode + "::Hostname=='n2'::Hostname::n2x"}));
    EXPECT_EQ("{n1,n2x,n3}", Attr("V", "MemberList"));
    EXPECT_EQ("{n2}", Attr("U", "MemberList"));
    // A removal drops it from validated groups only.
    ASSERT_RAN(program("resremover", {"-s", kNode + "::Hostname=='n1'"}));
    EXPECT_EQ("{n2x,n3}::{n2x,n3}", Attr("V", "MemberList::ExpMemberList"));
    EXPECT_EQ("{n2}", Attr("U", "MemberList"));

    // A new node reaches the "*" group and the group holding it in one
    // run a debounce later.
    ASSERT_TRUE(qvtest::eventually(
        [] { return Attr("E", "ExpMemberList").find("n1") == std::string::npos; }));
    ASSERT_RAN(Node("fresh"));
    ASSERT_TRUE(qvtest::eventually([] {
        return Attr("D", "ExpMemberList").find("fresh") != std::string::npos &&
               Attr("E", "ExpMemberList").find("fresh") != std::string::npos;
    })) << Attr("D", "ExpMemberList")
        << Attr("E", "ExpMemberList");
    tableAgrees();

    // Ten creations close together cost one re-expansion per quiet
    // debounce: the burst's gaps longer than the debounce (0.25 s here) are
    // the only other runs allowed.
    ASSERT_TRUE(qvtest::eventually([] {
        const size_t a = Expansions();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return Expansions() == a;
    }));
    const size_t before = Expansions();
    int longGaps = 0;
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        ASSERT_RAN(Node("burst" + std::to_string(i)));
        const auto now = std::chrono::steady_clock::now();
        if (i > 0 && now - last > std::chrono::milliseconds(250)) ++longGaps;
        last = now;
    }
    ASSERT_TRUE(qvtest::eventually(
        [] { return Attr("E", "ExpMemberList").find("burst9") != std::string::npos; }));
    const size_t runs = Expansions() - before;
    EXPECT_GE(runs, 1u);
    EXPECT_LE(runs, size_t(1 + longGaps)) << rmnode::managerTrace(kVivid);
    tableAgrees();
}

// The reports a client registered for MembershipChanged receives.
struct Membership {
    std::vector<std::string> got;
    static std::string join(const qv_array_t* a) {
        std::string s;
        for (uint32_t i = 0; a && i < a->element_count; ++i)
            s += std::string(i ? "," : "") + a->elements[i].ptr_char;
        return s;
    }
    static void cb(mc_sess_hndl_t, mc_event_2_t* e, void* arg) {
        for (uint32_t i = 0; i < e->mc_attr_count; ++i) {
            const mc_attribute_t& a = e->mc_attrs[i];
            if (a.mc_at_dtype != QV_SD_PTR || a.mc_at_value.ptr_sd == nullptr) continue;
            const qv_structured_data_t* sd = a.mc_at_value.ptr_sd;
            if (sd->element_count != 5) continue;
            static_cast<Membership*>(arg)->got.push_back(
                std::to_string(sd->elements[0].value.val_int32) + "/" +
                std::to_string(sd->elements[1].value.val_int32) + " +" +
                join(sd->elements[2].value.ptr_array) + " -" +
                join(sd->elements[3].value.ptr_array) + " =" +
                join(sd->elements[4].value.ptr_array));
        }
        mc_free_response_1(e);
    }
};

TEST_F(NodeGroupHub, AClientHearsWhatAMembershipChangeAddedAndRemoved) {
    for (const char* h : {"alpha", "beta"}) ASSERT_RAN(Node(h));
    ASSERT_RAN(Define("Name::G::MemberList::{alpha}::ValidateNodes::1"));
    setenv("QV_SEC_CONFIG", rmnode::kSecConfig.c_str(), 1);
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h));
    int fd = -1;
    ASSERT_EQ(0, mc_get_descriptor_1(h, &fd));
    qv_resource_handle_t group{};
    ASSERT_TRUE(OnlyGroup(h, &group));
    Membership reports;
    mc_reg_rsp_t* r = nullptr;
    ASSERT_EQ(0, mc_reg_event_handle_bp_2(h, &r, MC_REG_OPTS_NONE, group, nullptr, 0,
                                          "MembershipChanged.AddCount >= 0", nullptr,
                                          Membership::cb, &reports));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, r->mc_error.mc_errnum)
        << (r->mc_error.mc_error_msg ? r->mc_error.mc_error_msg : "");
    mc_free_response_1(r);
    auto awaited = [&](size_t count) {
        return qvtest::eventually([&] {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) mc_dispatch_1(h, MC_DISPATCH_OPTS_WAIT);
            return reports.got.size() >= count;
        });
    };
    // The registration's first value is the one outside a change.
    ASSERT_TRUE(awaited(1));
    EXPECT_EQ("0/0 + - =", reports.got[0]);
    ASSERT_RAN(Act("G", "AddMembers::Members::{beta}"));
    ASSERT_TRUE(awaited(2));
    EXPECT_EQ("1/0 +beta - =alpha,beta", reports.got[1]);
    // A reorder reports nothing: the next report is the removal's.
    ASSERT_RAN(Set("G", "MemberList::{beta,alpha}"));
    ASSERT_RAN(Act("G", "RemMembers::Members::{alpha}"));
    ASSERT_TRUE(awaited(3));
    EXPECT_EQ("0/1 + -alpha =beta", reports.got[2]);

    // An action input of the wrong kind, through the client: 2655-029.
    qv_structured_data_t wrong{};
    wrong.element_count = 1;
    wrong.elements[0].data_type = QV_UINT32;
    mc_action_rsp_t* a = nullptr;
    qv_uint32_t an = 0;
    ASSERT_EQ(0, mc_invoke_action_bp_1(h, &a, &an, group, "AddMembers", &wrong));
    ASSERT_EQ(1u, an);
    const std::string why = a[0].mc_error.mc_error_msg ? a[0].mc_error.mc_error_msg : "";
    EXPECT_NE(std::string::npos, why.find("2655-029")) << why;
    mc_free_response_1(a);
    mc_end_session_1(h);
}

// `ask` of the group G again and again while G is undefined, in 40 cycles
// of a define and an undefine (until a few asks after the undefine's): an
// undefine has a moment between taking the group's row and the group.
void AskDuringUndefines(
    const std::function<void(mc_sess_hndl_t, const qv_resource_handle_t&)>& ask) {
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h));
    for (int cycle = 0; cycle < 40; ++cycle) {
        ASSERT_RAN(Define("Name::G::MemberList::{alpha}"));
        qv_resource_handle_t group{};
        ASSERT_TRUE(OnlyGroup(h, &group));
        std::atomic<bool> removed{false};
        qvtest::RunResult undefine;
        std::thread remover([&] {
            undefine = program("resremover", {"-s", kGroup + "::Name=='G'"});
            removed = true;
        });
        for (int after = 0; after < 3;) {
            if (removed) ++after;
            ask(h, group);
        }
        remover.join();
        ASSERT_EQ(0, undefine.status) << Out(undefine);
    }
    mc_end_session_1(h);
}

// An action during the undefines, each answer handed to `seen`.
void ActDuringUndefines(
    const char* action, qv_structured_data_t* input,
    const std::function<void(int rc, const mc_action_rsp_t*, qv_uint32_t)>& seen) {
    AskDuringUndefines([&](mc_sess_hndl_t h, const qv_resource_handle_t& group) {
        mc_action_rsp_t* a = nullptr;
        qv_uint32_t an = 0;
        const int rc = mc_invoke_action_bp_1(h, &a, &an, group, action, input);
        seen(rc, a, an);
        if (a != nullptr) mc_free_response_1(a);
    });
}

// GetMembers during an undefine: each answer is the members or an error
// (the group is gone), never a success without members.
TEST_F(NodeGroupHub, GetMembersDuringAnUndefineAnswersTheMembersOrAnError) {
    ASSERT_RAN(Node("alpha"));
    int emptied = 0, refused = 0;
    ActDuringUndefines("GetMembers", nullptr,
                       [&](int rc, const mc_action_rsp_t* a, qv_uint32_t an) {
                           if (rc != 0 || an != 1 || a[0].mc_error.mc_errnum != 0)
                               ++refused;
                           else if (a[0].mc_count == 0 || a[0].mc_data[0] == nullptr ||
                                    a[0].mc_data[0]->element_count == 0)
                               ++emptied;
                       });
    EXPECT_EQ(0, emptied);
    EXPECT_GT(refused, 0);
}

// AddMembers and RemMembers during an undefine: a group that is gone is
// answered as GetMembers and the framework answer it, 2610-810, whether
// the action came before the group or after its row (the latter was
// 2610-808, a handle that was never valid).
TEST_F(NodeGroupHub, MemberChangesDuringAnUndefineAnswerTheGroupIsGone) {
    ASSERT_RAN(Node("alpha"));
    ASSERT_RAN(Node("beta"));
    struct Case {
        const char* action;
        std::vector<std::string> members;
    };
    for (const Case& c : {Case{"AddMembers", {"beta"}}, Case{"RemMembers", {"alpha"}}}) {
        SCOPED_TRACE(c.action);
        vividrequest::Request input;
        input.list(c.members);
        std::map<uint32_t, int> errors;
        ActDuringUndefines(c.action, input.sd(),
                           [&](int rc, const mc_action_rsp_t* a, qv_uint32_t an) {
                               if (rc == 0 && an == 1 && a[0].mc_error.mc_errnum != 0)
                                   ++errors[a[0].mc_error.mc_errnum];
                           });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(0, errors.count(0x10008)) << errors[0x10008] << " answers 2610-808";
        EXPECT_GT(errors[0x1000A], 0);
    }
}

// A set during an undefine: a group that is gone is answered 2610-810 for
// the attribute, as the actions are, whether the set came before the group
// or after its row (the latter was 2610-808, a handle never valid).
TEST_F(NodeGroupHub, SetsDuringAnUndefineAnswerTheGroupIsGone) {
    ASSERT_RAN(Node("alpha"));
    qv_array_t members{};
    members.element_count = 1;
    members.elements[0].ptr_char = const_cast<char*>("alpha");
    mc_attribute_t attr{};
    attr.mc_at_name = const_cast<char*>("MemberList");
    attr.mc_at_dtype = QV_CHAR_PTR_ARRAY;
    attr.mc_at_value.ptr_array = &members;
    std::map<uint32_t, int> errors;
    AskDuringUndefines([&](mc_sess_hndl_t h, const qv_resource_handle_t& group) {
        mc_set_rsp_t* r = nullptr;
        if (mc_set_handle_bp_1(h, &r, group, &attr, 1) != 0 || r == nullptr) return;
        if (r->mc_error.mc_errnum != 0) ++errors[r->mc_error.mc_errnum];
        for (qv_uint32_t i = 0; i < r->mc_attr_count; ++i)
            if (r->mc_error_attrs[i].mc_error.mc_errnum != r->mc_error.mc_errnum)
                ++errors[r->mc_error_attrs[i].mc_error.mc_errnum];
        mc_free_response_1(r);
    });
    EXPECT_EQ(0, errors.count(0x10008)) << errors[0x10008] << " answers 2610-808";
    EXPECT_GT(errors[0x1000A], 0);
}

}  // namespace

namespace {

// A group's member and node counts as the hub's table and the lister give
// them.
size_t Elements(const std::string& list) {
    if (list.size() < 2 || list == "{}") return 0;
    return size_t(std::count(list.begin(), list.end(), ',')) + 1;
}

TEST_F(NodeGroupHub, LongListsAndSelectionsAreTakenWholeOrRefused) {
    // Ten thousand names, taken as they stand, expand whole.
    std::string names;
    for (int i = 0; i < 10000; ++i) names += (i ? "," : "") + std::string("h") + std::to_string(i);
    ASSERT_RAN(Define("Name::big::MemberList::{" + names + "}"));
    EXPECT_EQ(10000u, Elements(Attr("big", "ExpMemberList")));
    const std::string table = GroupTable();
    EXPECT_NE(std::string::npos, table.find("big:h0,h1,")) << table.substr(0, 200);
    EXPECT_NE(std::string::npos, table.find(",h9999;")) << table.substr(table.size() - 200);
    // Validated, the first unknown name refuses them.
    const qvtest::RunResult refused =
        Define("Name::big2::ValidateNodes::1::MemberList::{" + names + "}");
    EXPECT_NE(std::string::npos, Out(refused).find("2655-022")) << Out(refused).substr(0, 300);

    // A selection of 4,096 characters is stored whole; one the nodes'
    // table cannot take is refused.
    ASSERT_RAN(Node("alpha"));
    // With the blank at its end the string is 4,096 characters.
    const std::string value(4096 - 13, 'a');
    const std::string selection = "Hostname==\"" + value + "\"";
    ASSERT_RAN(Define("Name::longsel::SelectStr::'" + selection + " '"));
    EXPECT_EQ(selection + " ", Attr("longsel", "SelectStr"));
    EXPECT_EQ("{}", Attr("longsel", "ExpMemberList"));
    const qvtest::RunResult bad =
        Define("Name::badsel::SelectStr::'" + std::string(4096, '(') + "'");
    EXPECT_NE(std::string::npos, Out(bad).find("2655-016")) << Out(bad).substr(0, 300);
    EXPECT_EQ("big;longsel;", Names());
    tableAgrees();
}

TEST_F(NodeGroupHub, AStoppedDaemonServesTheGroupsAsTheyWere) {
    for (const char* h : {"alpha", "beta"}) ASSERT_RAN(Node(h));
    ASSERT_RAN(Define("Name::G::MemberList::{alpha}::ValidateNodes::1"));
    ASSERT_RAN(Act("G", "AddMembers::Members::{beta}"));
    const std::string before = List("Name::MemberList::ExpMemberList");
    const std::string table = GroupTable();
    rmnode::shell(bin("subsyshalt") + " -s nodekeeperd");
    ASSERT_TRUE(rmnode::inoperative("nodekeeperd"));
    rmnode::shell(bin("subsysstart") + " -s nodekeeperd");
    EXPECT_TRUE(qvtest::eventually([&] {
        return List("Name::MemberList::ExpMemberList") == before;
    })) << List("Name::MemberList::ExpMemberList")
        << before;
    EXPECT_EQ(table, GroupTable());
    EXPECT_EQ("G:alpha,beta;", GroupTable());
}

// Eight clients at once create and rename nodes, edit groups of their own
// and remove nodes while re-expansions of many selection groups run: no
// deadlock, every group as its client left it, every selection group
// holding every node, and the hub's table agreeing.
TEST_F(NodeGroupHub, EightClientsChangingNodesAndGroupsAtOnce) {
    constexpr int kClients = 8, kRounds = 5, kSelections = 20;
    for (int d = 0; d < kSelections; ++d)
        ASSERT_RAN(Define("Name::D" + std::to_string(d) + "::SelectStr::'*'"));
    ASSERT_RAN(Define("Name::All::MemberList::{+D0,+D1,+D2}::ValidateNodes::1"));
    for (int t = 0; t < kClients; ++t)
        ASSERT_RAN(Define("Name::own" + std::to_string(t) + "::ValidateNodes::1"));
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([t, &failures] {
            const std::string own = "own" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                const std::string n = std::to_string(t) + "-" + std::to_string(i);
                auto ran = [&](const qvtest::RunResult& r) {
                    if (r.status != 0) ++failures;
                };
                ran(Node("c" + n));
                ran(program("reschanger",
                            {"-s", kNode + "::Hostname=='c" + n + "'::Hostname::r" + n}));
                ran(Act(own, "AddMembers::Members::{r" + n + "}"));
                if (i % 2) ran(program("resremover", {"-s", kNode + "::Hostname=='r" + n + "'"}));
            }
        });
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(0, failures.load());
    for (int t = 0; t < kClients; ++t) {
        std::string expected = "{";
        for (int i = 0; i < kRounds; i += 2)
            expected += (i ? "," : "") + ("r" + std::to_string(t) + "-" + std::to_string(i));
        expected += "}";
        const std::string own = "own" + std::to_string(t);
        EXPECT_EQ(expected + "::" + expected, Attr(own, "MemberList::ExpMemberList"));
    }
    const size_t nodes = size_t(kClients * ((kRounds + 1) / 2));
    EXPECT_TRUE(qvtest::eventually([&] {
        return Elements(Attr("D7", "ExpMemberList")) == nodes &&
               Elements(Attr("All", "ExpMemberList")) == nodes;
    })) << Attr("D7", "ExpMemberList")
        << Attr("All", "ExpMemberList");
    tableAgrees();
}

}  // namespace

namespace {

// Nodes are created while a re-expansion runs: the managed-node class,
// holding its class lock, waits for the run to end before it schedules the
// next, and the run never needs that lock, so neither waits for the other.
TEST_F(NodeGroupHub, NodesAreCreatedWhileAnExpansionRuns) {
    constexpr int kGroups = 50, kBase = 600;
    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h));
    auto node = [&](const std::string& host) {
        mc_attribute_t a{};
        a.mc_at_name = const_cast<char*>("Hostname");
        a.mc_at_dtype = QV_CHAR_PTR;
        a.mc_at_value.ptr_char = const_cast<char*>(host.c_str());
        mc_define_rsrc_rsp_t* r = nullptr;
        const bool ok = mc_define_resource_bp_1(h, &r, kNode.c_str(), &a, 1, nullptr) == 0 &&
                        r != nullptr && r->mc_error.mc_errnum == 0;
        if (r != nullptr) mc_free_response_1(r);
        return ok;
    };
    for (int i = 0; i < kBase; ++i) ASSERT_TRUE(node("base" + std::to_string(i)));
    for (int d = 0; d < kGroups; ++d)
        ASSERT_RAN(Define("Name::D" + std::to_string(d) + "::SelectStr::'*'"));
    // A re-expansion of these takes a good part of a debounce: creations
    // spaced about a debounce apart fall into the runs the ones before
    // started.  Each is answered promptly.
    constexpr int made = 40;
    for (int i = 0; i < made; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(260 + 10 * (i % 8)));
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(node("late" + std::to_string(i)));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    }
    mc_end_session_1(h);
    const size_t nodes = size_t(kBase + made);
    EXPECT_TRUE(qvtest::eventually([&] {
        return Elements(Attr("D0", "ExpMemberList")) == nodes &&
               Elements(Attr("D" + std::to_string(kGroups - 1), "ExpMemberList")) == nodes;
    })) << Elements(Attr("D0", "ExpMemberList"))
        << " of " << nodes;
    tableAgrees();
}

}  // namespace
