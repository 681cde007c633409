// The local host identity list on node 1 of the multi-node lab (eth0
// 10.61.0.1 named "node1", eth1 10.61.1.1 without a name, lo): the list is
// checked against the node's own interface walk and the shared resolver.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <sstream>
#include <string>
#include <vector>

#include "qvlab/lab.h"

namespace {

struct Probe {
    std::vector<std::string> list;
    struct Interface {
        std::string name, address;
        int family;
        bool up, loopback;
    };
    std::vector<Interface> walk;
};

Probe parse(const std::string& out) {
    Probe p;
    std::istringstream in(out);
    std::string line;
    bool walking = false;
    while (std::getline(in, line)) {
        if (line == "--") {
            walking = true;
        } else if (!walking) {
            p.list.push_back(line);
        } else {
            std::istringstream w(line);
            Probe::Interface i;
            std::string up, loop;
            w >> i.name >> i.family >> i.address >> up >> loop;
            i.up = up == "up";
            i.loopback = loop == "loopback";
            p.walk.push_back(i);
        }
    }
    return p;
}

std::string nameOf(const std::string& v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, v4.c_str(), &a.sin_addr);
    char name[1025];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return "";
    return name;
}

// What the list must be for `which` after the node's walk.
std::vector<std::string> expected(const Probe& p, int which) {
    std::vector<std::string> out;
    std::string loop_name, loop_addr;
    for (const auto& i : p.walk) {
        if (!i.up) continue;
        if (i.family == AF_INET) {
            const std::string name = (which & 1) ? nameOf(i.address) : "";
            if (i.loopback) {
                if (which & 2) loop_addr = i.address;
                if (!name.empty()) loop_name = name;
                continue;
            }
            if (which & 2) out.push_back("2 " + i.address);
            if (!name.empty()) out.push_back("1 " + name);
        } else if (i.family == AF_INET6 && (which & 2)) {
            out.push_back("2 " + i.address);
        }
    }
    if (!loop_name.empty()) out.push_back("1 " + loop_name);
    if (!loop_addr.empty()) out.push_back("2 " + loop_addr);
    return out;
}

class HostauthdLab : public qvlab::LabTest {
  protected:
    int nodes() const override { return 1; }
};

TEST_F(HostauthdLab, LocalIdentityList) {
    Probe both;
    for (int which : {3, 1, 2}) {
        SCOPED_TRACE(which);
        const auto r = lab->run(1, {qvtest::bin("hba_idlist_probe"), std::to_string(which)});
        ASSERT_EQ(0, r.status) << r.out;
        const Probe p = parse(r.out);
        EXPECT_EQ(p.list, expected(p, which)) << r.out;
        if (which == 3) both = p;
    }
    // The fixed facts of node 1: eth0's address, its name, eth1's address,
    // and the loopback name and address last, in that order.
    auto at = [&](const std::string& e) {
        for (size_t i = 0; i < both.list.size(); ++i)
            if (both.list[i] == e) return long(i);
        return -1L;
    };
    ASSERT_GE(at("2 10.61.0.1"), 0) << ::testing::PrintToString(both.list);
    EXPECT_EQ(at("1 node1"), at("2 10.61.0.1") + 1);
    EXPECT_GT(at("2 10.61.1.1"), at("1 node1"));
    EXPECT_EQ(both.list.back(), "2 127.0.0.1");
}

}  // namespace
