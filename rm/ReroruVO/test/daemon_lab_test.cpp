// peerdomd on a node of the peer-domain lab: started by the hub from its
// definition file through the controller, its long status, refresh and
// stop; a start-up that fails; the control point's class table; and the
// stand-ins of the node's other services in a domain (the cluster facts'
// domain, gssimd as "qvhags", hbsimd as "qvhats", the hub's domain mode).
#include <sys/socket.h>
#include <sys/un.h>

#include "peerdom_lab.h"

namespace {

using pdlab::bin;
using pdlab::has;
using pdlab::slurp;
using qvtest::eventually;

// Whether a UNIX stream socket accepts at that path.
bool accepts(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::string trace(qvlab::Lab& lab) {
    return lab.run(1, {bin("ringdump"), "/var/qv/IW/log/mc/Zyb.ReroruVO/trace"}).out;
}

class Daemon : public pdlab::PeerDomLab {};

TEST_F(Daemon, StartedByTheHubAnsweringTheControllerAndStopped) {
    const size_t mark = slurp(pdlab::kSyslog).size();
    pdlab::start_hub(*lab, 1);
    pdlab::start_peerdomd(*lab, 1);
    EXPECT_TRUE(
        eventually([&] { return has(slurp(pdlab::kSyslog).substr(mark), "RERORUVO_STARTED_ST"); }));

    // The framework's sections; outside a domain no group lines.
    auto r = lab->run(1, {bin("subsysls"), "-l", "-s", "Zyb.ReroruVO"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Zyb.ReroruVO")) << r.out;
    EXPECT_FALSE(has(r.out, "Providers:")) << r.out;
    EXPECT_FALSE(has(r.out, "GroupLeader")) << r.out;
    EXPECT_FALSE(has(r.out, "ConfigVersion")) << r.out;

    // The debug flag follows the file at each refresh.
    qvlab::put(*lab, 1, "/var/qv/cfg/DEBUG", "");
    r = lab->run(1, {bin("refresh"), "-s", "Zyb.ReroruVO"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(eventually([&] { return has(trace(*lab), "debug flag 1"); })) << trace(*lab);

    // Stopped by the controller: the stop record after the start record.
    r = lab->run(1, {bin("subsyshalt"), "-s", "Zyb.ReroruVO"});
    EXPECT_TRUE(eventually([&] { return pdlab::is_stopped(*lab, 1, "Zyb.ReroruVO"); }))
        << pdlab::status_of(*lab, 1, "Zyb.ReroruVO");
    EXPECT_TRUE(eventually([&] {
        const std::string log = slurp(pdlab::kSyslog).substr(mark);
        const size_t started = log.find("RERORUVO_STARTED_ST");
        const size_t stopped = log.find("RERORUVO_STOPPED_ST");
        return started != std::string::npos && stopped != std::string::npos && started < stopped;
    })) << slurp(pdlab::kSyslog).substr(mark);
    const std::string out = slurp(lab->path(1, "/var/qv/peerdomd.out"));
    EXPECT_FALSE(has(out, "Sanitizer")) << out;
    EXPECT_FALSE(has(out, "runtime error")) << out;
}

TEST_F(Daemon, AStartUpWhoseSchedulerCannotBeMadeEndsWithTheStandardLines) {
    ASSERT_TRUE(qvlab::add_subsystem(
        *lab, 1,
        {"-s", "rvoinject", "-u", "0", "-o", "/var/qv/rvoinject.out", "-e", "/var/qv/rvoinject.out",
         "-i", "/dev/null", "-p", bin("peerdomd_injected"), "-O", "-K"}));
    lab->run(1, {bin("subsysstart"), "-s", "rvoinject"});
    ASSERT_TRUE(eventually([&] {
        return has(slurp(lab->path(1, "/var/qv/rvoinject.out")), "error code");
    })) << slurp(lab->path(1, "/var/qv/rvoinject.out"));
    EXPECT_TRUE(eventually([&] { return pdlab::is_stopped(*lab, 1, "rvoinject"); }));
    const std::string out = slurp(lab->path(1, "/var/qv/rvoinject.out"));
    EXPECT_TRUE(has(out, "Cannot start resource manager Zyb.ReroruVO due to exception")) << out;
    EXPECT_TRUE(has(out, ", see trace file\n")) << out;
    EXPECT_TRUE(has(out, "  Message=")) << out;
    EXPECT_TRUE(has(out, "pthread_create")) << out;
    // The exit status the controller saw is not 0.
    const auto r = lab->run(1, {bin("subsysls"), "-s", "rvoinject"});
    EXPECT_TRUE(has(r.out, "inoperative")) << r.out;
}

TEST_F(Daemon, TheClassTableAndTheGroupThreads) {
    qvtest::RunOptions o;
    o.input =
        "init nodomain\nrccp Zyb.Unknown\nrccp Zyb.TieBreaker\nthread 0\nthread 1\nthread "
        "2\nexit\n";
    const auto r = lab->run(1, {bin("cfgprovdrv")}, o);
    EXPECT_TRUE(has(r.out, "init ok")) << r.out << r.err;
    // 0x10007 with 2632-003 for a name the table does not have; a class of
    // the table is made by its part of the daemon (here, with no class
    // database, the framework's lookup of its id fails), never answered as
    // unknown.
    EXPECT_TRUE(has(r.out, "rccp none id=65543 msg=3\nrccp ")) << r.out;
    EXPECT_FALSE(has(r.out, "rccp none id=65543 msg=3\nrccp none")) << r.out;
    EXPECT_TRUE(has(r.out, "thread some\nthread some\nthread none\n")) << r.out;
}

// A node whose files name dom1 (current domain, as after an online): the
// cluster facts, the services started for dom1 as the configuration
// manager starts them, and the hub in its peer-domain mode.
TEST_F(Daemon, TheNodesServicesInADomain) {
    const std::string id = pdlab::new_id();
    pdlab::make_domain(*lab, 1, 1, id, "dom1");
    // The services are started for the domain before it is the current one.
    qvtest::RunOptions o;
    o.input = "start dom1 " + id + " qvhats qvhags\nexit\n";
    auto r = lab->run(1, {bin("srcctldrv")}, o);
    ASSERT_TRUE(has(r.out, "start ok")) << r.out << r.err;
    // Reached through the id: the link "/var/qv/dom1" names the node's path.
    const std::string gs = lab->path(1, "/var/qv/" + id + "/soc/qvhags/qvhagsdsocket");
    const std::string hb = lab->path(1, "/var/qv/" + id + "/soc/qvhats/server_socket");
    EXPECT_TRUE(eventually([&] { return accepts(gs); }))
        << pdlab::node_file(*lab, 1, "/var/qv/qvhags.out");
    EXPECT_TRUE(eventually([&] { return accepts(hb); }))
        << pdlab::node_file(*lab, 1, "/var/qv/qvhats.out");
    // gssimd found the heartbeat daemon of the domain and answers the
    // controller.
    r = lab->run(1, {bin("subsysls"), "-l", "-s", "qvhags"});
    EXPECT_TRUE(has(r.out, "/var/qv/dom1/soc/qvhags/qvhagsdsocket")) << r.out;
    hbsim::Control gctl(gs + ".ctl");
    EXPECT_TRUE(eventually([&] {
        for (const auto& l : gctl.lines("state"))
            if (has(l, "node 1 alive")) return true;
        return false;
    }));
    o.input = "request qvhags 783 20\nexit\n";
    r = lab->run(1, {bin("srcctldrv")}, o);
    EXPECT_TRUE(has(r.out, "request rc=0")) << r.out;
    bool logged = false;
    for (const auto& l : gctl.lines("log"))
        logged |= has(l, " 783 ") && has(l, "text=abcdefghijklmnopqrst");
    EXPECT_TRUE(logged);

    // The node's current domain: the hub's domain mode.  Group services
    // are stopped first: the hub leaves the mode when a member's node is
    // not in the domain's node table, which the online writes.
    o.input = "stop qvhags\nexit\n";
    r = lab->run(1, {bin("srcctldrv")}, o);
    EXPECT_TRUE(has(r.out, "stop ok")) << r.out;
    pdlab::set_current(*lab, 1, id);
    pdlab::start_hub(*lab, 1);
    r = lab->run(1, {bin("subsysls"), "-l", "-s", "qvrmc"});
    EXPECT_TRUE(has(r.out, "Peer domain node count")) << r.out;
    EXPECT_TRUE(has(pdlab::node_file(*lab, 1, "/var/qv/cfg/current_cluster"), id));
}

}  // namespace
