// srcctldrv: peerdomd's control of the node's services through the
// subsystem controller (PeerDomainRccp's subsystem functions, from its
// object library), one call per command line:
//
//   status NAME...              "status N" then "NAME STATUS PID" per entry
//   stop NAME...                stopSubsystems
//   start DOMAIN ID NAME...     startSubsystems for domain DOMAIN of id ID
//   refresh NAME...             refreshSubsystems
//   request NAME CODE LEN       sendReqSubsystem with LEN characters of text
//                               ('a' .. 'z' over and over): "request rc=N"
//   acl                         updateACLFile (the hub's ACL entries, then
//                               its refresh): "acl ok"
//
// Each call answers "NAME ok" or "NAME error id=E msg=M TEXT"; a group name
// is written with a leading '@' (sent as the controller's group mark).
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CurrentDomain.h"
#include "PeerDomainRccp.h"
#include "driver_error.h"
#include "idle_domain.h"
#include "rmf/RMErrors.h"

namespace {

std::string name(const std::string& w) { return w[0] == '@' ? "\x01" + w.substr(1) : w; }

// The domain the subsystems are started for: its name and id.
class Named : public IdleDomain {
  public:
    Named(std::string n, std::string i) : itsName(std::move(n)), itsId(std::move(i)) {}
    const char* getName() override { return itsName.c_str(); }
    const char* getIdText() override { return itsId.c_str(); }
    int getOpState() override { return 2; }
    uint32_t getTelkActiveVersionNum() override { return 0; }
    int hostMembershipState() override { return -1; }

  private:
    std::string itsName, itsId;
};

void command(const std::string& line) {
    std::istringstream in(line);
    std::string c;
    in >> c;
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    try {
        if (c == "status") {
            std::vector<std::string> names;
            for (const auto& w : words) names.push_back(name(w));
            std::vector<const char*> ptrs;
            for (const auto& n : names) ptrs.push_back(n.c_str());
            ssStatus* list = nullptr;
            int n = 0;
            PeerDomainRccp::getSubsystemStatus(ptrs.data(), static_cast<int>(ptrs.size()), &list,
                                               &n);
            std::cout << "status " << n << "\n";
            for (int i = 0; i < n; ++i)
                std::cout << list[i].name << " " << list[i].status << " " << list[i].pid << "\n";
            free(list);
        } else if (c == "stop" || c == "refresh") {
            std::vector<std::string> names;
            for (const auto& w : words) names.push_back(name(w));
            std::vector<const char*> ptrs;
            for (const auto& n : names) ptrs.push_back(n.c_str());
            if (c == "stop")
                PeerDomainRccp::stopSubsystemsV(ptrs.data(), static_cast<int>(ptrs.size()));
            else
                for (const char* n : ptrs) PeerDomainRccp::refreshSubsystems(1, n);
            std::cout << c << " ok\n";
        } else if (c == "start") {
            if (words.size() < 3) throw std::runtime_error("usage: start DOMAIN ID NAME...");
            Named domain(words[0], words[1]);
            std::vector<std::string> names;
            for (size_t i = 2; i < words.size(); ++i) names.push_back(name(words[i]));
            std::vector<const char*> ptrs;
            for (const auto& n : names) ptrs.push_back(n.c_str());
            PeerDomainRccp::startSubsystemsV(&domain, ptrs.data(), static_cast<int>(ptrs.size()));
            std::cout << "start ok\n";
        } else if (c == "acl") {
            PeerDomainRccp::updateACLFile();
            std::cout << "acl ok\n";
        } else if (c == "request") {
            if (words.size() != 3) throw std::runtime_error("usage: request NAME CODE LEN");
            std::string text;
            for (int i = 0; i < std::stoi(words[2]); ++i) text += static_cast<char>('a' + i % 26);
            int rc = 0;
            PeerDomainRccp::sendReqSubsystem(words[0].c_str(), std::stoi(words[1]), text.c_str(),
                                             &rc);
            std::cout << "request rc=" << rc << "\n";
        } else {
            std::cout << "unknown " << c << "\n";
        }
    } catch (std::exception& e) {
        std::cout << c << " " << errorText(e) << "\n";
    }
    std::cout.flush();
}

}  // namespace

int main() {
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "exit") break;
        if (!line.empty()) command(line);
    }
    return 0;
}
