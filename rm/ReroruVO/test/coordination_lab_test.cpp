// Configuration coordination on three lab nodes with real daemons: rmstub
// serves, as the manager "Zyb.CoordRM" of the lab-only description
// classes/Coordination.desc, a subdivided and a globalized class with
// "configCoordination", a globalized one with both actions and one with
// another action only, answering each action from its table.  dom1 online
// on the three nodes; its stop asked on node1 goes round the group, where
// every node asks the classes before it votes: the subdivided class on
// every node (each asking itself), the class with "configCoordination"
// only where the stop was asked, the one with both actions with
// "configCoordinationAll" wherever it is asked; the first answer other
// than 1 ends a node's round, and one on the node that asked refuses the
// stop with 2632-054 naming the class, the domain staying online.
#include <map>
#include <string>
#include <vector>

#include "online_lab.h"

namespace {

using pdlab::bin;
using pdlab::has;
namespace fs = std::filesystem;

// The lab's class ids (none of the product's classes has them).
const std::map<std::string, int> kClassIds = {
    {"Zyb.CoordSubdiv", 91}, {"Zyb.CoordGlobal", 92}, {"Zyb.CoordBoth", 93}, {"Zyb.CoordNone", 94}};
const std::string kStubDir = "/var/qv/coordrm";

class CoordinationLab : public onlab::OnlineLab {
  protected:
    // Sandbox-wide: the classes among the class files with their ids, and
    // the manager's definition, so that every node's hub, that of dom1
    // too, starts rmstub for them.
    static void SetUpTestSuite() {
        onlab::OnlineLab::SetUpTestSuite();
        const std::string ids = pdlab::kTelk + "/cfg/qv_class_ids";
        for (const auto& [name, id] : kClassIds)
            if (!has("\n" + pdlab::slurp(ids), "\n" + name + " "))
                std::ofstream(ids, std::ios::app) << name << " " << id << "\n";
        const auto r = qvtest::run({bin("cdbfixture"), "--cdef",
                                    pdlab::kSource + "/rm/ReroruVO/test/classes/Coordination.desc",
                                    pdlab::kTelk + "/cfg/rmdefs"});
        ASSERT_EQ(0, r.status) << r.err;
        const std::string d = kStubDir;
        std::ofstream(pdlab::kTelk + "/cfg/rmdefs/Zyb.CoordRM.mdef")
            << "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
            << "\tStartCommand=\"" << bin("rmstub") << " Zyb.CoordRM 1 --table " << d
            << "/table --calls " << d << "/calls --ready " << d << "/ready --until " << d
            << "/until\"\n";
    }
    static void TearDownTestSuite() {
        fs::remove(pdlab::kTelk + "/cfg/rmdefs/Zyb.CoordRM.mdef");
        for (const auto& [name, id] : kClassIds)
            fs::remove(pdlab::kTelk + "/cfg/rmdefs/" + name + ".cdef");
        onlab::OnlineLab::TearDownTestSuite();
    }

    // Node k's table: the classes, and the answers of its three
    // coordination actions (TYPE:VALUE words).
    void table(int k, const std::string& subdiv, const std::string& global,
               const std::string& both) {
        fs::create_directories(lab->path(k, kStubDir));
        std::string t;
        for (const auto& [name, id] : kClassIds) t += "class " + std::to_string(id) + "\n";
        t += "answer 91 0 " + subdiv + "\nanswer 92 0 " + global + "\nanswer 93 1 " + both + "\n";
        qvlab::put(*lab, k, kStubDir + "/table", t);
    }
    // The class actions node k's rmstub ran: "CLASS ACTION sd N VALUES".
    std::vector<std::string> actions(int k) {
        std::vector<std::string> out;
        for (const std::string& line :
             qvtest::lines_of(pdlab::slurp(lab->path(k, kStubDir + "/calls")))) {
            const size_t at = line.find(" InvokeClassAction ");
            if (at != std::string::npos) out.push_back(line.substr(at + 19));
        }
        return out;
    }
    void TearDown() override {
        // The stubs end with their hubs' domain.
        if (lab != nullptr)
            for (int k = 1; k <= nodes(); ++k)
                if (fs::exists(lab->path(k, kStubDir)))
                    qvlab::put(*lab, k, kStubDir + "/until", "");
        onlab::OnlineLab::TearDown();
    }

    // One round: node k's answers (subdivided, globalized, both actions),
    // the stop asked on node1 refused naming `refusing` (empty: refused by
    // another node's vote), and what each
    // node's rmstub then ran ("CLASS ACTION" and the input, one a line).
    struct Round {
        std::map<int, std::vector<std::string>> answers;
        std::string refusing;
        std::map<int, std::vector<std::string>> ran;
    };
    void expectRound(const Round& round) {
        for (const auto& [k, a] : round.answers) table(k, a[0], a[1], a[2]);
        online_all();
        if (HasFatalFailure()) return;
        const auto r = client(1, {"offline", "dom1"});
        EXPECT_NE(0, r.status) << r.out << r.err;
        if (round.refusing.empty()) {
            // Another node's refusal is its vote against the stop.
            EXPECT_TRUE(has(r.out, "2632-110")) << r.out;
        } else {
            const std::string refusal = onlab::line_with(r.out, "2632-054");
            EXPECT_TRUE(has(refusal, "the resource class " + round.refusing + ".")) << r.out;
            EXPECT_TRUE(has(r.out, "Message returned from the resource class: busy.")) << r.out;
        }
        // The stop was refused: the domain stays online everywhere.
        for (int k = 1; k <= 3; ++k) {
            EXPECT_EQ(1, onlab::dom_attr(*lab, k, "OpState")) << k;
            EXPECT_TRUE(onlab::wait_providers(*lab, k, 3)) << k << "\n" << report();
        }
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(pdlab::lines_text(round.ran.at(k)), pdlab::lines_text(actions(k)))
                << "node" << k;
    }
};

const std::string kYes = "uint32:1", kBusy = "uint32:0 string:busy";
// The input of a stop of dom1: request 0, the domain, no node; with
// "configCoordinationAll" also the node id 0.
const std::string kSubdiv = "91 0 sd 3 uint32:0 string:dom1 string:";
const std::string kGlobal = "92 0 sd 3 uint32:0 string:dom1 string:";
const std::string kBoth = "93 1 sd 4 uint32:0 string:dom1 string: uint64:0";

// Every node asks the subdivided class for itself, and the hub runs the
// action on the node the request names; only node1, where the stop was
// asked, the globalized class with "configCoordination"; every node the
// class with both actions, once, with "configCoordinationAll" (a globalized
// class's action runs on the node that asks).  Node1's own refusal, by the
// last class, refuses the stop; the class with another action is never
// asked.
TEST_F(CoordinationLab, EveryNodeAsksBeforeItVotesAndTheOriginatorsNoRefusesTheStop) {
    expectRound({{{1, {kYes, kYes, kBusy}}, {2, {kYes, kYes, kYes}}, {3, {kYes, kYes, kYes}}},
                 "Zyb.CoordBoth",
                 {{1, {kSubdiv, kGlobal, kBoth}}, {2, {kSubdiv, kBoth}}, {3, {kSubdiv, kBoth}}}});
}

// The first answer other than 1 ends a node's round: node2's refusal of
// the subdivided class, the first of the list, ends node2's round before it
// asks another class, and its vote refuses the stop; the other nodes go on
// through their lists.
TEST_F(CoordinationLab, TheFirstNoEndsTheRound) {
    expectRound({{{1, {kYes, kYes, kYes}}, {2, {kBusy, kYes, kYes}}, {3, {kYes, kYes, kYes}}},
                 "",
                 {{1, {kSubdiv, kGlobal, kBoth}}, {2, {kSubdiv}}, {3, {kSubdiv, kBoth}}}});
}

}  // namespace
