// The class "Zyb.PeerDomain" of peerdomd on a node of the peer-domain lab:
// the start-up decision that brings a node meant to be in no domain into
// the no-domain state, and the class actions and class attributes as a
// client (pdclient, through the hub) sees them.
#include <sys/stat.h>

#include "peerdom_lab.h"

namespace {

using pdlab::bin;
using pdlab::has;
using pdlab::slurp;
using qvtest::eventually;

class PeerDomainLab : public pdlab::PeerDomLab {
  protected:
    // Topology and group services running for domain dom1, as before a
    // restart of the daemon.
    std::string servicesInDom1() {
        const std::string id = pdlab::new_id();
        pdlab::make_domain(*lab, 1, 1, id, "dom1");
        qvtest::RunOptions o;
        o.input = "start dom1 " + id + " qvhats qvhags\nexit\n";
        const auto r = lab->run(1, {bin("srcctldrv")}, o);
        EXPECT_TRUE(has(r.out, "start ok")) << r.out << r.err;
        EXPECT_TRUE(pdlab::is_active(*lab, 1, "qvhats"));
        EXPECT_TRUE(pdlab::is_active(*lab, 1, "qvhags"));
        return id;
    }
    // The no-domain class database's change time (0 when missing).
    long cdbTime() {
        struct stat st {};
        const std::string p = lab->path(1, "/var/qv/" + pdlab::iw_id(*lab, 1) + "/cfg/mc.cdb");
        if (::stat(p.c_str(), &st) != 0) return 0;
        return long(st.st_mtim.tv_sec) * 1000000000L + st.st_mtim.tv_nsec;
    }
    qvtest::RunResult client(std::vector<std::string> args) {
        args.insert(args.begin(), bin("pdclient"));
        return lab->run(1, args);
    }
    std::string daemonOut() { return pdlab::node_file(*lab, 1, "/var/qv/peerdomd.out"); }
};

// Both domain files name the no-domain id: group and topology services are
// stopped, the hub's class database is built again for the no-domain id,
// and the hub runs.
TEST_F(PeerDomainLab, StartUpInNoDomainStopsTheServicesAndRebuildsTheClassDatabase) {
    servicesInDom1();
    const long before = cdbTime();
    pdlab::start_hub(*lab, 1);
    pdlab::start_peerdomd(*lab, 1);
    EXPECT_TRUE(eventually([&] {
        return pdlab::is_stopped(*lab, 1, "qvhags") && pdlab::is_stopped(*lab, 1, "qvhats");
    })) << pdlab::status_of(*lab, 1, "qvhags")
        << pdlab::status_of(*lab, 1, "qvhats");
    EXPECT_TRUE(eventually([&] { return cdbTime() != before; }))
        << lab->run(1, {bin("ringdump"), "/var/qv/IW/log/mc/Zyb.ReroruVO/trace"}).out;
    EXPECT_TRUE(pdlab::is_active(*lab, 1, "qvrmc"));
    EXPECT_TRUE(pdlab::is_active(*lab, 1, "Zyb.ReroruVO"));
    // No domain resource: nothing to start automatically.
    EXPECT_FALSE(pdlab::fs::exists(lab->path(1, "/var/qv/cfg/ReroruVO.autostart")));
    EXPECT_FALSE(has(daemonOut(), "Sanitizer")) << daemonOut();
}

// The current-domain file names dom1 while the default names none (the
// daemon stopped while the node was online): the no-domain state is
// brought back on the state-change thread, the current-domain file names
// none again.
TEST_F(PeerDomainLab, StartUpAfterAnOnlineNodeStoppedBringsBackTheNoDomainState) {
    // The no-domain id, read while the file still names it: once the file
    // names dom1 it is the daemon's to change back, at its own pace.
    const std::string iw = pdlab::iw_id(*lab, 1);
    const std::string id = servicesInDom1();
    pdlab::set_current(*lab, 1, id);
    pdlab::start_hub(*lab, 1);
    // The hub serves the no-domain tree when it starts again.
    pdlab::start_peerdomd(*lab, 1);
    // The sequence stops the managers and the hub (each stop polled, a
    // process that keeps stopping killed after its polls) before the file
    // is written: on two busy cores that takes longer than one wait's
    // patience.
    EXPECT_TRUE(eventually(
        [&] { return pdlab::node_file(*lab, 1, "/var/qv/cfg/current_cluster") == iw + "\n"; },
        3 * qvtest::kPatience))
        << pdlab::node_file(*lab, 1, "/var/qv/cfg/current_cluster")
        << lab->run(1, {bin("ringdump"), "/var/qv/IW/log/mc/Zyb.ReroruVO/trace"}).out
        << pdlab::status_of(*lab, 1, "qvrmc");
    EXPECT_TRUE(eventually([&] {
        return pdlab::is_stopped(*lab, 1, "qvhags") && pdlab::is_stopped(*lab, 1, "qvhats");
    }));
    EXPECT_TRUE(eventually([&] { return pdlab::is_active(*lab, 1, "qvrmc"); }));
    // The whole offline sequence ran: its record, the daemon still there.
    EXPECT_TRUE(eventually([&] {
        return has(pdlab::slurp(pdlab::kSyslog), "The node is offline.");
    })) << pdlab::slurp(pdlab::kSyslog);
    EXPECT_TRUE(pdlab::is_active(*lab, 1, "Zyb.ReroruVO"));
    EXPECT_FALSE(has(daemonOut(), "Sanitizer")) << daemonOut();
}

// The class actions through the hub: what a client is answered.
TEST_F(PeerDomainLab, ClassActionsAndAttributesAsAClientSeesThem) {
    pdlab::start_hub(*lab, 1);
    pdlab::start_peerdomd(*lab, 1);
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"action", "InformConfigDeltas", "s:10.0.0.1"}, "error 0x1000e 2610-814"},
        {{"action", "GetConfigDeltas", "s:dom1", "h:", "b:00000000", "u:1"}, "2632-010"},
        {{"action", "GetConfigDeltas", "s:dom1", "h:", "b:00000000"}, "2632-023"},
        {{"action", "InformCritRsrc", "e:", "u:1"}, "2632-062"},
        {{"action", "InformCritRsrc", "s:rm", "u:3"}, "2632-062"},
        {{"action", "InformCritRsrc", "s:rm", "u:1"}, "out 0 0 3 1"},
        {{"action", "ResolveOpQuorumTie", "u:2"}, "2632-085"},
        {{"action", "ResolveOpQuorumTie", "u:1"}, "2632-012"},
        {{"action", "CompleteMigration", "u:0"}, "2632-012"},
        {{"action", "PropagateConfig", "u:1", "s:dom1"}, "2632-023"},
        {{"classattrs", "OnlineDomain", "Variety"}, "OnlineDomain=\n"},
        {{"classattrs", "OnlineDomain", "Variety"}, "Variety=1\n"},
        {{"setclass", "Variety=u:2"}, "2610-805"},
        {{"setclass", "OnlineDomain=s:x"}, "set"},
    };
    for (const Case& c : cases) {
        const auto r = client(c.args);
        EXPECT_TRUE(has(r.out, c.want)) << c.args[0] << " " << c.args[1] << ":\n" << r.out << r.err;
    }
    // A set OnlineDomain is stored; the get answers the online domain.
    EXPECT_TRUE(has(client({"classattrs", "OnlineDomain"}).out, "OnlineDomain=\n"));
    EXPECT_TRUE(pdlab::is_active(*lab, 1, "Zyb.ReroruVO"));
    EXPECT_FALSE(has(daemonOut(), "Sanitizer")) << daemonOut();
}

}  // namespace
