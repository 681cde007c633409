// The peer-node class on lab nodes through domclassdrv: outside a domain
// every operation answers 2632-012; in a domain of three nodes the class
// attributes are read and checked, a valid change travels as one versioned
// update that every node applies and commits (the tie-breakers activated
// and deactivated on the way), the leader is the operations' target, and
// the node id map and node lists are read from the committed rows.  The
// nodes' resources answer gets and checked sets of their rows, start,
// stop and reset their nodes and name where their operations run.
#include <cctype>
#include <map>
#include <sstream>

#include "domclass_lab.h"

namespace {

using pdlab::bin;
using pdlab::block;
using pdlab::Driver;
using pdlab::has;
using qvtest::eventually;

bool starts(const std::string& text, const std::string& line) {
    return text.rfind(line, 0) == 0 || has(text, "\n" + line);
}

using PeerNodeNoDomain = pdlab::PeerDomLab;

TEST_F(PeerNodeNoDomain, EveryOperationNeedsADomain) {
    Driver d;
    ASSERT_TRUE(d.start(*lab, 1, "domclass", bin("domclassdrv")));
    EXPECT_TRUE(has(block(d, "init nodomain"), "init ok")) << d.out();
    EXPECT_TRUE(has(block(d, "rccp Zyb.PeerNode"), "rccp made")) << d.out();
    // Each id is answered 2632-012 (code 6); no value.
    const std::string get = block(d, "get Zyb.PeerNode 0 3 7");
    for (const char* id : {"0", "3", "7"})
        EXPECT_TRUE(starts(get, std::string("answer ") + id + " error id=6 msg=12 2632-012"))
            << get;
    EXPECT_FALSE(has(get, "value ")) << get;
    EXPECT_EQ("complete\n", block(d, "enum Zyb.PeerNode"));
    const std::string valid = block(d, "validate Zyb.PeerNode bogus bogus");
    size_t n = 0;
    for (size_t p = valid.find("error id=6 msg=12"); p != std::string::npos;
         p = valid.find("error id=6 msg=12", p + 1))
        ++n;
    EXPECT_EQ(2u, n) << valid;
    EXPECT_EQ(
        "answer 5 error id=6 msg=12 2632-012 Operation is not available since node is not "
        "online in a domain.\ncomplete\n",
        block(d, "notify Zyb.PeerNode 5"));
    // Nodes are added to and removed from a domain only.
    EXPECT_TRUE(has(block(d, "define Zyb.PeerNode 0=s:n"), "defined error id=6 msg=12 2632-012 "))
        << d.out();
    EXPECT_TRUE(has(block(d, "undefine Zyb.PeerNode bogus"), " error id=6 msg=12 2632-012 "))
        << d.out();
    // A version update needs a domain with configuration quorum.
    EXPECT_TRUE(has(block(d, "action Zyb.PeerNode 0 l:0x1001 s:2.3.1.0"),
                    "answer 0 error id=33 msg=72 2632-072 "))
        << d.out();
    // A set is answered once, against its first id.
    EXPECT_EQ(
        "answer 5 error id=6 msg=12 2632-012 Operation is not available since node is not "
        "online in a domain.\ncomplete\n",
        block(d, "set Zyb.PeerNode 5=u:1 6=u:2"));
}

class PeerNodeLab : public pdlab::DomClassLab {
  protected:
    // Domain dom1 of the three nodes, a driver on each with the peer-node
    // class and the recording tie-breakers, joined; node 1 then adds the
    // three peer nodes in one update, which every node commits.
    std::vector<std::string> classes() const override { return {"Zyb.PeerNode"}; }
    void prepare(int k) override { block(d[k], "tiebreakers Operator Fail"); }
    void addNodes() override {
        // Node 3's row names an older product version than it runs.
        for (int k = 1; k <= 3; ++k) {
            if (k == 3) block(d[1], "active 2.3.0.9");
            block(d[1], "addnode " + std::to_string(k) + " " + pdlab::node_id_text(k) + " node" +
                            std::to_string(k) + " node" + std::to_string(k) + " host" +
                            std::to_string(k));
        }
        block(d[1], "active 2.3.1.0");
        block(d[1], "classupd 3=s:2.3.1.0");
    }
};

TEST_F(PeerNodeLab, ClassAttributesSetsAndTheCommittedTieBreaker) {
    if (HasFatalFailure()) return;
    // The three nodes' rows arrived everywhere, with the node-table changes.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(has(d[k].out(),
                        "nodetables 2 ADD 0x0000000000001001 1,node1,host1 ADD "
                        "0x0000000000002002 2,node2,host2 ADD 0x0000000000003003 "
                        "3,node3,host3\n"))
            << d[k].out();
        const std::string get = block(d[k], "get Zyb.PeerNode 3 3 9");
        EXPECT_TRUE(starts(get, "value 3 s 2.3.1.0\n")) << get;
        EXPECT_TRUE(starts(get,
                           "answer 3 error id=98308 msg=2 2632-002 Attribute "
                           "CommittedTelkVersion appears in request more than once."))
            << get;
        EXPECT_TRUE(starts(get, "answer 9 error id=65542 ")) << get;
        EXPECT_TRUE(has(get, "2610-806")) << get;
        // Every node has the three resources; a handle of none is refused
        // with 2610-808.
        const std::string handles = block(d[k], "enum Zyb.PeerNode");
        std::vector<std::string> hs;
        std::istringstream lines(handles);
        for (std::string w, h; lines >> w;)
            if (w == "handle" && lines >> h) hs.push_back(h);
        ASSERT_EQ(3u, hs.size()) << handles;
        const std::string valid = block(d[k], "validate Zyb.PeerNode " + hs[0] + " bogus " + hs[2]);
        EXPECT_TRUE(has(valid, "valid " + hs[0] + " ok\n")) << valid;
        EXPECT_TRUE(has(valid, "valid " + hs[2] + " ok\n")) << valid;
        EXPECT_TRUE(has(valid, " error id=65544 ")) << valid;
    }
    Driver& l = d[leader];
    const size_t before[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};

    struct Case {
        std::string active, set;
        std::vector<std::string> answers;
    };
    const std::vector<Case> refused = {
        {"2.3.0.10", "5=u:2", {"answer 5 error id=39 msg=89 2632-089"}},
        {"2.3.1.0",
         "0=u:1 5=u:1",
         {"answer 0 error id=65541 ", "answer 5 error id=98342 ", "OpQuorumOverride"}},
        {"2.3.0.9",
         "6=u:2",
         {"answer 6 error id=32 msg=103 2632-103 The operation cannot be completed because it "
          "requires Telk version 2.3.0.10 but only version 2.3.0.9 is active in the domain."}},
        {"2.3.1.0",
         "7=s:Nope",
         {"answer 7 error id=39 msg=88 2632-088 The specified tie breaker "
          "\"Nope\" is not valid or is unavailable."}},
        {"2.3.1.0",
         "7=s:",
         {"answer 7 error id=39 msg=88 2632-088 The specified tie breaker \"\""}},
        {"2.3.1.0", "6=u:7", {"answer 6 error id=39 msg=90 2632-090"}},
        {"2.3.1.0", "6=s:x", {"answer 6 error id=65556 "}},
        {"2.3.1.0", "5=u:1 5=u:0", {"answer 5 error id=98342 ", "answer 5 error id=98308 msg=2"}},
    };
    for (const Case& c : refused) {
        block(l, "active " + c.active);
        const std::string out = block(l, "set Zyb.PeerNode " + c.set);
        for (const auto& a : c.answers) EXPECT_TRUE(has(out, a)) << c.set << "\n" << out;
    }
    block(l, "active 2.3.1.0");
    // Nothing was sent.
    for (int k = 1; k <= 3; ++k) EXPECT_FALSE(has(since(k, before[k]), "applied ")) << since(k, 0);

    // Operator -> Fail: "Fail" activated at apply, "Operator" deactivated
    // at commit, on every node; the stored name is "Fail" everywhere.  A
    // reader that took the name before (the quorum's evaluation, the tie's
    // resolution) still holds "Operator" after the commit replaced it.
    for (int k = 1; k <= 3; ++k) block(d[k], "tbhold");
    const std::string set = block(l, "set Zyb.PeerNode 7=s:Fail");
    EXPECT_FALSE(has(set, "answer ")) << set;
    EXPECT_TRUE(has(set, "\ncomplete\n")) << set;
    for (int k = 1; k <= 3; ++k) {
        ASSERT_TRUE(eventually([&] {
            const std::string s = since(k, before[k]);
            return has(s, "deactivate Operator\n") && has(s, "committed ");
        })) << d[k].out();
        const std::string s = since(k, before[k]);
        ASSERT_TRUE(has(s, "activate Fail\n") && has(s, "applied ")) << s;
        const size_t act = s.find("activate Fail\n"), applied = s.find("applied "),
                     committed = s.find("committed "), deact = s.find("deactivate Operator\n");
        // The activation is a hook of the apply, the deactivation one of
        // the commit.
        EXPECT_TRUE(act < applied && applied < deact && deact < committed) << s;
        EXPECT_TRUE(has(s, "unsched-quorum\n")) << s;
        EXPECT_TRUE(has(block(d[k], "get Zyb.PeerNode 7"), "value 7 s Fail\n")) << d[k].out();
        block(d[k], "tbheld");
        EXPECT_TRUE(has(since(k, before[k]), "tbheld Operator\n")) << d[k].out();
    }

    // A state-changing class operation goes to the leader; others stay.
    expectLeaderTargets("Zyb.PeerNode");

    // A node that cannot apply the change: the others abort it, and the
    // tie-breaker the aborted value named is deactivated again.
    const int refusing = leader == 3 ? 2 : 3;
    block(d[refusing], "applyfail on");
    const size_t mark[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
    const std::string aborted = block(l, "set Zyb.PeerNode 7=s:Operator");
    EXPECT_TRUE(has(aborted, "answer 7 error ")) << aborted;
    for (int k = 1; k <= 3; ++k) {
        if (k == refusing) continue;
        ASSERT_TRUE(eventually([&] { return has(since(k, mark[k]), "aborted\n"); })) << d[k].out();
        EXPECT_TRUE(has(since(k, mark[k]), "deactivate Operator\n")) << since(k, mark[k]);
        EXPECT_TRUE(has(block(d[k], "get Zyb.PeerNode 7"), "value 7 s Fail\n")) << d[k].out();
    }
    block(d[refusing], "applyfail off");

    // Without a majority of the configuration daemons: 2632-072.
    leaveLeaderAlone();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(has(block(l, "set Zyb.PeerNode 5=u:1 6=u:2"),
                    "answer 5 error id=33 msg=72 2632-072 The operation cannot be performed"))
        << l.out();
}

// Two senders of class changes at once, the first held between its take of
// the journal's pending updates and its send until the second comes to the
// journal: neither change is lost, and every node ends with the second
// one's value.
TEST_F(PeerNodeLab, TwoSendersAtOnceEachSendTheirOwnChange) {
    if (HasFatalFailure()) return;
    const std::string r = block(d[1], "racesend 3=s:2.3.1.1 3=s:2.3.1.2");
    EXPECT_TRUE(has(r, "racesend held=1 first=ok second=ok\n")) << r << d[1].out();
    for (int k = 1; k <= 3; ++k)
        EXPECT_TRUE(eventually([&] {
            return starts(block(d[k], "get Zyb.PeerNode 3"), "value 3 s 2.3.1.2\n");
        })) << k
            << "\n"
            << block(d[k], "get Zyb.PeerNode 3") << d[k].out();
}

// A node whose call to a tie-breaker waits (as one waits for its device):
// the activation of the one a change makes active, the deactivation of the
// one a commit replaces, the deactivation of the one an aborted change
// named.  The journal's step has let its locks go before the call, so the
// journal is read there meanwhile (as a peer's catch-up reads it); the call
// still ends inside the step, and the step ends on every node once it has.
TEST_F(PeerNodeLab, ATieBreakerCallThatWaitsLeavesTheJournalFree) {
    if (HasFatalFailure()) return;
    const int slow = leader == 1 ? 2 : 1, refusing = 6 - leader - slow;
    struct Row {
        std::string call, value;
        bool refused;
        std::string step, kept;
    };
    const std::vector<Row> rows = {
        {"activate Fail", "Fail", false, "applied ", "Fail"},
        {"deactivate Fail", "Operator", false, "committed ", "Operator"},
        {"deactivate Fail", "Fail", true, "aborted\n", "Operator"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.call + " " + r.step);
        const std::string ended =
            r.call.substr(0, r.call.find(' ')) + "d" + r.call.substr(r.call.find(' ')) + "\n";
        if (r.refused) block(d[refusing], "applyfail on");
        block(d[slow], "tbslow " + r.call);
        const size_t mark[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
        d[leader].tell("set Zyb.PeerNode 7=s:" + r.value);
        ASSERT_TRUE(eventually([&] { return has(since(slow, mark[slow]), r.call + "\n"); }))
            << d[slow].out();
        const std::string v = block(d[slow], "version");
        EXPECT_TRUE(has(v, "version 0x")) << v;
        EXPECT_FALSE(has(since(slow, mark[slow]), ended)) << since(slow, mark[slow]);
        block(d[slow], "tbgo");
        const std::string end = r.refused ? "aborted\n" : "committed ";
        for (int k = 1; k <= 3; ++k) {
            if (r.refused && k == refusing) continue;
            ASSERT_TRUE(eventually([&] { return has(since(k, mark[k]), end); })) << d[k].out();
            EXPECT_TRUE(has(block(d[k], "get Zyb.PeerNode 7"), "value 7 s " + r.kept + "\n"))
                << d[k].out();
        }
        const std::string s = since(slow, mark[slow]);
        EXPECT_LT(s.find(ended), s.find(r.step)) << s;
        if (r.refused) block(d[refusing], "applyfail off");
    }
}

TEST_F(PeerNodeLab, NodeIdMapAndNodeListsOfTheCommittedRows) {
    if (HasFatalFailure()) return;
    // Notified class attributes are reported once, when they join the set;
    // monitored dynamic ones with the value 1.
    struct Case {
        std::string command, answer;
    };
    for (const Case& c : std::vector<Case>{
             {"notify Zyb.PeerNode 5 9 5 7",
              "answer 9 error id=65542 msg=7 2610-806 The specified attribute identifier is not a "
              "valid value.\nvalue 5 u 0\nvalue 7 s Operator\ncomplete\n"},
             {"notify Zyb.PeerNode 5", "complete\n"},
             {"unnotify Zyb.PeerNode 5 8",
              "answer 5 ok\nanswer 8 error id=65542 msg=7 2610-806 The specified attribute "
              "identifier is not a valid value.\ncomplete\n"},
             {"notify Zyb.PeerNode 5", "value 5 u 0\ncomplete\n"},
             {"monitor Zyb.PeerNode 0 3 2",
              "answer 3 error id=65542 msg=7 2610-806 The specified attribute identifier is not a "
              "valid value.\nvalue 0 u 1\nvalue 2 u 1\ncomplete\n"},
             {"unmonitor Zyb.PeerNode 0 -1",
              "answer 0 ok\nanswer -1 error id=65542 msg=7 2610-806 The specified attribute "
              "identifier is not a valid value.\ncomplete\n"},
             {"monitor Zyb.PeerNode 1", "value 1 u 1\ncomplete\n"},
         })
        EXPECT_EQ(c.answer, block(d[2], c.command)) << c.command;
    EXPECT_EQ(
        "nodemap count=3 capacity=3 0x0000000000001001:1:node1 0x0000000000002002:2:node2 "
        "0x0000000000003003:3:node3\n",
        block(d[2], "nodemap 0 1"));
    EXPECT_EQ(
        "nodemap count=3 capacity=5 0x0000000000001001:1:- 0x0000000000002002:2:- "
        "0x0000000000003003:3:-\n",
        block(d[2], "nodemap 2 0"));
    // Interfaces go to their nodes in order; one of no listed node is freed.
    block(d[3], "netifs 0x1001:eth0 0x9999:stray 0x2002:eth1 0x1001:eth2");
    const std::string list = block(d[3], "nodelist 0x3b");
    EXPECT_TRUE(has(list, "nodelist count=3 ")) << list;
    for (const char* entry : {"[0x0000000000001001 1 node1 2.3.1.0 node1,host1 if:eth0 if:eth2]",
                              "[0x0000000000002002 2 node2 2.3.1.0 node2,host2 if:eth1]",
                              "[0x0000000000003003 3 node3 2.3.0.9 node3,host3]"})
        EXPECT_TRUE(has(list, entry)) << list;
    EXPECT_FALSE(has(list, "stray")) << list;
    // Only the node id unless asked; one node by its id.
    EXPECT_EQ("nodelist count=1 [0x0000000000002002 0 - -]\n",
              block(d[3], "nodelist 0 NodeIDs|<0x2002"));
    EXPECT_EQ("nodelist count=0\n", block(d[3], "nodelist 0x3 NodeIDs|<0x7777"));
    // A class control point made over committed rows has their resources;
    // the local node's row of an older version than the installed one
    // (2.3.1.0) has the security node file rewritten.
    d[3].tell("exit");
    d[3].close_input();
    ASSERT_TRUE(eventually([&] { return has(block(d[2], "members"), " count=2 "); },
                           std::chrono::seconds(90)));
    ASSERT_TRUE(d[3].start(*lab, 3, "domclass2", "env QV_TIME_SCALE=0.01 " + bin("domclassdrv")));
    ASSERT_TRUE(has(block(d[3], "init"), "init ok")) << d[3].out();
    ASSERT_TRUE(has(block(d[3], "connect"), "connect rc=0")) << d[3].out();
    const std::string made = block(d[3], "rccp Zyb.PeerNode");
    EXPECT_TRUE(has(made, "secfile\n") && has(made, "rccp made\n")) << made;
    const std::string again = block(d[3], "enum Zyb.PeerNode");
    size_t handles = 0;
    for (size_t p = again.find("handle "); p != std::string::npos; p = again.find("handle ", p + 1))
        ++handles;
    EXPECT_EQ(3u, handles) << again;
    EXPECT_EQ("value 7 s Operator\nvalue 3 s 2.3.1.0\ncomplete\n",
              block(d[3], "get Zyb.PeerNode 7 3"));
    // A removed node leaves every node's rows and the hub's table at commit.
    const size_t mark = d[2].out().size();
    block(d[1], "delnode 0x3003");
    EXPECT_TRUE(has(block(d[1], "sendupdates topo"), "sendupdates rc=0")) << d[1].out();
    ASSERT_TRUE(eventually([&] { return has(since(2, mark), "committed "); })) << d[2].out();
    EXPECT_TRUE(has(since(2, mark), "nodetables 4 DEL ")) << since(2, mark);
    EXPECT_EQ("nodemap count=2 capacity=2 0x0000000000001001:1:node1 0x0000000000002002:2:node2\n",
              block(d[2], "nodemap 0 1"));
    // A node added and removed in updates without topology reaches the
    // hub's table as well: its addition before the commit, its removal
    // after it.
    for (const bool adding : {true, false}) {
        SCOPED_TRACE(adding ? "added" : "removed");
        const size_t from = d[2].out().size();
        block(d[1], adding ? "addnode 4 0x4004 node4 node4 host4" : "delnode 0x4004");
        EXPECT_TRUE(has(block(d[1], "sendupdates"), "sendupdates rc=0")) << d[1].out();
        ASSERT_TRUE(eventually([&] { return has(since(2, from), "committed "); })) << d[2].out();
        const std::string s = since(2, from);
        // (A removal names the node id of the resource's handle, which
        // node1's driver made here.)
        const std::string change =
            adding ? "nodetables 2 ADD 0x0000000000004004 4,node4,host4\n" : "nodetables 4 DEL ";
        EXPECT_TRUE(has(s, change)) << s;
        EXPECT_EQ(adding, has(s, change) && s.find(change) < s.find("committed ")) << s;
    }
}

TEST_F(PeerNodeLab, UpdateTelkVersionRecordsANodesVersionEverywhere) {
    if (HasFatalFailure()) return;
    Driver& l = d[leader];
    // Refused inputs change nothing.
    struct Refused {
        std::string action, answer;
    };
    for (const Refused& r : std::vector<Refused>{
             {"0 l:0x2002", "answer 0 error id=4 msg=10 2632-010 "},
             {"0 u:8194 s:2.3.2.0", "answer 0 error id=4 msg=10 2632-010 "},
             {"0 l:0x2002 s:", "answer 0 error id=4 msg=10 2632-010 "},
             {"0 l:0x2002 s:2.3.2", "answer 0 error id=4 msg=10 2632-010 "},
             {"1 l:0x2002 s:2.3.2.0", "answer 1 error id=65550 "},
         })
        EXPECT_TRUE(has(block(l, "action Zyb.PeerNode " + r.action), r.answer)) << r.action;
    // The active version recorded again: committed everywhere, no mixed
    // mark.  Then node 2 at a newer version: marked mixed on every node.
    for (const auto& [version, mixed] :
         std::vector<std::pair<std::string, bool>>{{"2.3.1.0", false}, {"2.3.2.0", true}}) {
        for (int k = 1; k <= 3; ++k) block(d[k], "mixedset 0");
        size_t mark[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
        const std::string a = block(l, "action Zyb.PeerNode 0 l:0x2002 s:" + version);
        EXPECT_FALSE(has(a, " error ")) << a;
        for (int k = 1; k <= 3; ++k) {
            ASSERT_TRUE(eventually([&] { return has(since(k, mark[k]), "committed "); }))
                << d[k].out();
            EXPECT_EQ(mixed, has(since(k, mark[k]), "mixed 1\n")) << version << since(k, mark[k]);
            EXPECT_TRUE(has(block(d[k], "nodelist 0x8 NodeIDs|<0x2002"), " " + version + "]"))
                << version;
        }
    }
    // A node id without resource: success, nothing sent.
    const size_t before = d[1].out().size();
    EXPECT_FALSE(has(block(l, "action Zyb.PeerNode 0 l:0x7777 s:2.3.2.0"), " error "));
    EXPECT_FALSE(has(since(1, before), "applied ")) << since(1, before);
}

// The handle of each node's resource on driver `k`, by node number.
std::map<int, std::string> nodeHandles(Driver& k) {
    std::map<int, std::string> out;
    std::istringstream lines(block(k, "enum Zyb.PeerNode"));
    for (std::string w, h; lines >> w;) {
        if (w != "handle" || !(lines >> h)) continue;
        const std::string name = block(k, "rget Zyb.PeerNode " + h + " 0");
        const size_t at = name.find("value 0 s node");
        if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(name[at + 14])))
            out[std::stoi(name.substr(at + 14))] = h;
    }
    return out;
}

TEST_F(PeerNodeLab, ResourceGetsSetsAndTargets) {
    if (HasFatalFailure()) return;
    Driver& l = d[leader];
    std::map<int, std::string> h = nodeHandles(l);
    ASSERT_EQ(3u, h.size()) << l.out();
    const int other = leader == 3 ? 2 : 3;
    const std::string res = "Zyb.PeerNode " + h[other] + " ";
    // A repeated id is answered at each place.
    const std::string get = block(l, "rget " + res + "0 0 12");
    EXPECT_EQ(2u, pdlab::occurrences(get, "value 0 s node" + std::to_string(other) + "\n")) << get;
    EXPECT_TRUE(starts(get, "answer 12 error id=65542 msg=7 2610-806")) << get;
    EXPECT_TRUE(has(get, "\ncomplete\n")) << get;

    // Refused sets, each value with its own error or 2645-043 naming it;
    // none sends anything.
    const size_t before[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
    struct Refused {
        std::string active, set;
        std::vector<std::string> answers;
    };
    const std::vector<Refused> refused = {
        {"2.3.1.0",
         "0=s:nodeX 1=h:0",
         {"answer 0 error id=98342 ", "2645-043 The attribute \"Name\" cannot be set",
          "answer 1 error id=65541 "}},
        {"2.3.1.0", "0=s:a;b", {"answer 0 error id=65551 msg=30 2632-030 Attribute \"Name\""}},
        {"2.3.1.0", "0=s:../x", {"answer 0 error id=65551 msg=30 2632-030"}},
        {"2.3.1.0",
         "0=s:nodeX 0=s:nodeY",
         {"answer 0 error id=98342 ", "answer 0 error id=98308 msg=2 2632-002 Attribute Name"}},
        {"2.3.1.0", "9=u:7", {"answer 9 error id=39 msg=90 2632-090"}},
        {"2.3.0.9",
         "9=u:3",
         {"answer 9 error id=32 msg=103 2632-103 The operation cannot be completed because it "
          "requires Telk version 2.3.0.10 but only version 2.3.0.9 is active in the domain."}},
        {"2.3.1.0", "9=s:3", {"answer 9 error id=65556 "}},
        {"2.3.1.0", "12=u:1 0=s:nodeX", {"answer 12 error id=65542 ", "answer 0 error id=98342 "}},
    };
    for (const Refused& r : refused) {
        block(l, "active " + r.active);
        const std::string out = block(l, "rset " + res + r.set);
        for (const auto& a : r.answers) EXPECT_TRUE(has(out, a)) << r.set << "\n" << out;
        EXPECT_TRUE(has(out, "\ncomplete\n")) << out;
    }
    for (int k = 1; k <= 3; ++k) EXPECT_FALSE(has(since(k, before[k]), "applied ")) << k;
    // Accepted sets: sent once, committed on every node, unanswered; a
    // changed protection method evaluates the quorum again, the same one
    // does not; a new name becomes the node's own.
    struct Accepted {
        std::string active, set, value;
        bool quorum;
    };
    for (const Accepted& a :
         std::vector<Accepted>{{"2.3.0.10", "9=u:3", "value 9 u 3\n", true},
                               {"2.3.0.10", "9=u:3", "value 9 u 3\n", false},
                               {"2.3.0.10", "9=u:0", "value 9 u 0\n", true},
                               {"2.3.1.0", "0=s:nodeC", "value 0 s nodeC\n", false}}) {
        block(l, "active " + a.active);
        const size_t mark[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
        const std::string out = block(l, "rset " + res + a.set);
        EXPECT_FALSE(has(out, "answer ")) << a.set << "\n" << out;
        commitsEverywhere();
        if (HasFatalFailure()) return;
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(a.quorum, has(since(k, mark[k]), "quorum-eval\n")) << a.set << since(k, 0);
            EXPECT_TRUE(has(block(d[k], "rget Zyb.PeerNode " + h[other] + " 0 9"), a.value))
                << k << " " << a.set;
        }
    }
    block(l, "active 2.3.1.0");

    // Changes go to the leader; notifications and monitoring of another
    // node's resource go to that node only while it is a member with its
    // hub connected (from 2.3.0.10 on), which the drivers, serving no hub,
    // never are; the rest stays where it arrives.  (Every node has the
    // same handles.)
    const int asking = leader == 1 ? 2 : 1;
    struct Target {
        std::string active;
        int node, op;
        std::string want;
    };
    const std::string leaderId = pdlab::node_id_text(leader), zero = "0x0000000000000000";
    // Until the other node's own state (its hub not connected) has reached
    // the asking node by the group's broadcast, that node counts as
    // connected: the cases start once it has.
    block(d[asking], "active 2.3.1.0");
    ASSERT_TRUE(eventually([&] {
        return block(d[asking], "rtarget Zyb.PeerNode " + h[other] + " 3") ==
               "target " + zero + "\n";
    })) << d[asking].out();
    for (const Target& t : std::vector<Target>{
             {"2.3.1.0", other, 1, leaderId},
             {"2.3.1.0", other, 2, leaderId},
             {"2.3.1.0", other, 9, leaderId},
             {"2.3.1.0", other, 3, zero},
             {"2.3.1.0", other, 4, zero},
             {"2.3.1.0", asking, 4, zero},
             {"2.3.0.9", other, 3, zero},
             {"2.3.1.0", other, 0, zero},
             {"2.3.1.0", other, 5, zero},
             {"2.3.1.0", other, 6, zero},
             {"2.3.1.0", other, 7, zero},
         }) {
        block(d[asking], "active " + t.active);
        EXPECT_EQ("target " + t.want + "\n", block(d[asking], "rtarget Zyb.PeerNode " + h[t.node] +
                                                                  " " + std::to_string(t.op)))
            << t.active << " node" << t.node << " op " << t.op;
    }
    block(d[asking], "active 2.3.1.0");
    // The resource's persistent attributes are notified when enabled.
    EXPECT_TRUE(has(block(l, "rnotify " + res + "0 12"), "value 0 s nodeC\n"));
}

TEST_F(PeerNodeLab, ResourceOnlineOfflineAndReset) {
    if (HasFatalFailure()) return;
    Driver& l = d[leader];
    std::map<int, std::string> h = nodeHandles(l);
    ASSERT_EQ(3u, h.size()) << l.out();
    const int a = leader == 1 ? 2 : 1, b = leader == 3 ? 2 : 3;
    const auto res = [&](int node) { return "Zyb.PeerNode " + h[node] + " "; };
    // Online of an online node: 2632-020 naming the domain; of another
    // node: StartNode to that node, then the name map read again.
    block(l, "ropstate " + h[a] + " 1");
    EXPECT_EQ(
        "simple error id=13 msg=20 2632-020 The online operation cannot be performed because the "
        "node is already online in domain dom1\n",
        block(l, "ronline " + res(a)));
    block(l, "ropstate " + h[a] + " 2");
    EXPECT_EQ("startnode node" + std::to_string(a) + " " + pdlab::node_id_text(a) +
                  "\nnamemap-invalidated\nsimple ok\n",
              block(l, "ronline " + res(a)));

    // Reset: success, then the node offline.
    block(l, "ropstate " + h[b] + " 1");
    EXPECT_EQ("value 0 u 1\ncomplete\n", block(l, "rmonitor " + res(b) + "0"));
    EXPECT_EQ("simple ok\n", block(l, "rreset " + res(b)));
    EXPECT_EQ("value 0 u 2\ncomplete\n", block(l, "rmonitor " + res(b) + "0"));

    // Offline of an offline node sends nothing; of a node that is up, the
    // stop request goes to the group: without force every node is asked
    // to agree first and the node itself goes offline; with force ({1})
    // nobody is asked.
    const size_t before[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
    EXPECT_EQ("simple ok\n", block(l, "roffline " + res(b)));
    block(l, "ropstate " + h[b] + " 1");
    EXPECT_TRUE(has(block(l, "roffline " + res(b) + "u:2"), "simple ok\n"));
    ASSERT_TRUE(eventually([&] { return has(since(b, before[b]), "offlinenode\n"); }))
        << d[b].out();
    for (int k = 1; k <= 3; ++k) {
        // One round of agreement, for the one request sent.
        EXPECT_EQ(1u, pdlab::occurrences(since(k, before[k]),
                                         "coordination 1 node" + std::to_string(b) + "\n"))
            << k << since(k, before[k]);
    }
    EXPECT_FALSE(has(since(a, before[a]), "offlinenode")) << since(a, before[a]);
    const size_t mark[4] = {0, d[1].out().size(), d[2].out().size(), d[3].out().size()};
    block(l, "ropstate " + h[a] + " 1");
    EXPECT_EQ("simple ok\n", block(l, "roffline " + res(a) + "u:1"));
    ASSERT_TRUE(eventually([&] { return has(since(a, mark[a]), "offlinenode\n"); })) << d[a].out();
    for (int k : {a, leader}) EXPECT_FALSE(has(since(k, mark[k]), "coordination ")) << since(k, 0);
}

}  // namespace
