// subscrdrv: the two membership subscribers of peerdomd (its object
// library) against the node's group services, driven over standard input,
// with recording doubles of the peer-node and network-interface classes and
// of the domain's quorum evaluation.  One answer line per command; what the
// doubles are asked prints as it happens:
//
//   init [api]                the control point (no resource manager API
//                             unless asked for), the double as current domain
//   connect                   connectGS(0): "connect rc=N"
//   join                      the provider joins its group on a thread of
//                             its own: "join started", and "join rc=N" once
//                             the join is done
//   peernode on|off|slow      the peer-node class double (nodes 1 to 4);
//                             slow: each node whose state it is asked for
//                             prints "peernode busy N" and takes 300 ms
//   peernode drop             the class taken away as a domain's offline
//                             steps take it: "peernode dropped"
//   netif on|off|slow         the interface class double (10.61.0.1,
//                             10.61.1.1); slow: each state it is given
//                             prints "netif busy ADDRESS" and takes 300 ms
//   netif drop                the class taken away as a domain's offline
//                             steps take it: "netif dropped"
//   netif class               the interface double as a class control point
//                             of the control point (with the API), slow as
//                             above; its deletion prints "netif deleted"
//   stop                      the control point deleted, as the daemon's
//                             stop deletes it: "stop ok"
//   enable host|adapter|NAME  enableSubscribe (NAME: a further subscriber of
//                             that group): "enable rc=N ms=M" or the error
//   disable host|adapter      disableSubscribe: "disable rc=N"
//   run host|adapter          the scheduled "Subscribe" run now
//   seen host|adapter         "seen full=F should=S state=C members=M
//                             pending=P"
//   hostbits                  "hostbits 1=B 2=B 3=B 4=B"
//   lock                      takes and releases the controller lock:
//                             "lock ok ms=M"
//   exit                      ends the program
//
// Doubles' lines: "peernode N", "quorum", "netif ADDRESS STATE".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "CurrentDomain.h"
#include "DomainModel.h"
#include "ReroruVOController.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "ReroruVOSubscriber.h"
#include "cfd_errors.h"
#include "driver_error.h"
#include "idle_domain.h"
#include "nodeutil/cu_ext.h"

namespace {

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> l(g_out);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::atomic<bool> g_slow_nodes{false};
std::atomic<bool> g_slow_interfaces{false};

// A slow double's line that it is busy, and its time there.
void busy(const std::atomic<bool>& slow, const std::string& line) {
    if (!slow) return;
    say(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

class Node : public PeerNodeResource {
  public:
    explicit Node(int n) : number(n) {}
    void updateOpState() override {
        busy(g_slow_nodes, "peernode busy " + std::to_string(number));
        say("peernode " + std::to_string(number));
    }
    NodeList* getNodeList(unsigned int) override { return nullptr; }
    int number;
};

class Nodes : public PeerNodeClass {
  public:
    Nodes() {
        for (int n = 1; n <= 4; ++n) nodes.emplace(n, std::make_unique<Node>(n));
    }
    int getNumNodes() override { return 4; }
    PeerNodeResource* findRcpByNodeNumber(int n) override {
        auto it = nodes.find(n);
        return it != nodes.end() ? it->second.get() : nullptr;
    }
    uint32_t getCommittedTelkVersionNum() override { return 0x02030100; }
    std::map<int, std::unique_ptr<Node>> nodes;
};

class Interface : public NetworkInterfaceResource {
  public:
    explicit Interface(const char* a) : address(a) {}
    void setOpState(int state) override {
        busy(g_slow_interfaces, "netif busy " + address);
        say("netif " + address + " " + std::to_string(state));
    }
    const char* getIpAddress() override { return address.c_str(); }
    const qv_resource_handle_t* getResourceHandle() override { return &handle; }
    std::string address;
    qv_resource_handle_t handle{};
};

class Interfaces : public NetworkInterfaceClass {
  public:
    Interfaces() {
        for (const char* a : {"10.61.0.1", "10.61.1.1"})
            interfaces.emplace(a, std::make_unique<Interface>(a));
    }
    NetworkInterfaceResource* findRcpByIpAddr(const char* address) override {
        auto it = interfaces.find(address);
        return it != interfaces.end() ? it->second.get() : nullptr;
    }
    std::map<std::string, std::unique_ptr<Interface>> interfaces;
};

// The interface class registered with the control point, as the daemon's
// is: the control point's clean-up deletes it.  Its interfaces are the
// double's above.
class RegisteredInterfaces : public telk_rmf::RMRccp, public NetworkInterfaceClass {
  public:
    RegisteredInterfaces(ReroruVORmcp* rmcp, NetworkInterfaceClass* interfaces)
        : telk_rmf::RMRccp("Zyb.NetworkInterface", RM_OBJECT_BASIC, rmcp),
          itsInterfaces(interfaces) {}
    ~RegisteredInterfaces() override {
        NetworkInterfaceClass* me = this;
        pNetworkInterfaceRccp.compare_exchange_strong(me, nullptr);
        say("netif deleted");
    }
    NetworkInterfaceResource* findRcpByIpAddr(const char* address) override {
        return itsInterfaces->findRcpByIpAddr(address);
    }

  private:
    NetworkInterfaceClass* itsInterfaces;
};

// The current domain: its quorum evaluation, and a node's state, which it
// gives that node through the peer-node class, as the domain resource does.
class Domain : public IdleDomain {
  public:
    void updateOpQuorumState() override { say("quorum"); }
    void peerNodeStateChanged(int node, int, int) override {
        PeerNodeClass* nodes = pPeerNodeRccp.load();
        if (PeerNodeResource* rcp = nodes != nullptr ? nodes->findRcpByNodeNumber(node) : nullptr)
            rcp->updateOpState();
    }
};

Nodes g_nodes;
Interfaces g_interfaces;
Domain g_domain;
std::map<std::string, std::unique_ptr<ReroruVOSubscriber>> g_others;
std::thread g_join;

ReroruVOSubscriber* subscriber(const std::string& which) {
    if (which == "host") return pRmcp->getHostMembershipSubscriber();
    if (which == "adapter") return pRmcp->getAdapterMembershipSubscriber();
    auto& s = g_others[which];
    if (!s)
        s = std::make_unique<ReroruVOSubscriber>(which.c_str(), DU_DI_SUBSCRIBE_DELTAS_ONLY,
                                                 pRmcp->getGSController());
    return s.get();
}

long long msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

void command(const std::string& line) {
    std::istringstream in(line);
    std::string c, arg;
    in >> c >> arg;
    try {
        if (c == "init") {
            pTrace = cfdNewTraceComponent();
            if (arg == "api") {
                // As the daemon shell sets the process up for the API.
                cu_prepare_locale_1();
                std::setlocale(LC_ALL, "C.UTF-8");
                cu_assume_utf8_1();
                cu_do_not_modify_utf8_1();
            }
            pRmcp = new ReroruVORmcp("Zyb.ReroruVO", 1, arg == "api" ? 0 : kRmcpNoApi);
            pCurrentDomain = &g_domain;
            say("init ok");
        } else if (c == "connect") {
            say("connect rc=" + std::to_string(pRmcp->connectGS(0)));
        } else if (c == "join") {
            if (g_join.joinable()) g_join.join();
            g_join = std::thread([] {
                try {
                    say("join rc=" + std::to_string(pRmcp->getGroupProvider()->joinGroup()));
                } catch (std::exception& e) {
                    say("join " + errorText(e));
                }
            });
            say("join started");
        } else if (c == "peernode" && arg == "drop") {
            deletePeerNodeClass();
            say("peernode dropped");
        } else if (c == "peernode") {
            g_slow_nodes = arg == "slow";
            pPeerNodeRccp = arg == "on" || arg == "slow" ? &g_nodes : nullptr;
            say("peernode ok");
        } else if (c == "netif" && arg == "drop") {
            deleteInterfaceClass();
            say("netif dropped");
        } else if (c == "netif" && arg == "class") {
            g_slow_interfaces = true;
            pNetworkInterfaceRccp = new RegisteredInterfaces(pRmcp, &g_interfaces);
            say("netif ok");
        } else if (c == "stop") {
            delete pRmcp;
            pRmcp = nullptr;
            say("stop ok");
        } else if (c == "netif") {
            g_slow_interfaces = arg == "slow";
            pNetworkInterfaceRccp = arg == "on" || arg == "slow" ? &g_interfaces : nullptr;
            say("netif ok");
        } else if (c == "enable") {
            const auto t0 = std::chrono::steady_clock::now();
            const int rc = subscriber(arg)->enableSubscribe();
            say("enable rc=" + std::to_string(rc) + " ms=" + std::to_string(msSince(t0)));
        } else if (c == "disable") {
            say("disable rc=" + std::to_string(subscriber(arg)->disableSubscribe()));
        } else if (c == "run") {
            ReroruVOSubscriber::stubDoSubscribe(subscriber(arg));
            say("run ok");
        } else if (c == "seen") {
            ReroruVOSubscriber* s = subscriber(arg);
            const int full =
                arg == "adapter" ? s->adapterFullMembershipSeen() : s->hostFullMembershipSeen();
            say("seen full=" + std::to_string(full) +
                " should=" + std::to_string(s->shouldBeSubscribed()) +
                " state=" + std::to_string(int(s->getClientState())) +
                " members=" + std::to_string(s->getMemberCount()) +
                " pending=" + std::to_string(s->hasPendingOperation() ? 1 : 0));
        } else if (c == "hostbits") {
            std::string s = "hostbits";
            for (int n = 1; n <= 4; ++n)
                s += " " + std::to_string(n) + "=" +
                     std::to_string(pRmcp->getGroupProvider()->testHostMembership(n) ? 1 : 0);
            say(s);
        } else if (c == "lock") {
            const auto t0 = std::chrono::steady_clock::now();
            { lockController held(pRmcp->getGSController()); }
            say("lock ok ms=" + std::to_string(msSince(t0)));
        } else {
            say("unknown " + c);
        }
    } catch (std::exception& e) {
        say(c + " " + errorText(e));
    }
}

}  // namespace

int main() {
    runCommands(command);
    if (g_join.joinable()) g_join.join();
}
