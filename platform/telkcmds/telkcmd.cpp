// telkcmd: the topology-services and group-services commands that the
// configuration resource manager runs, as one program named by its first
// argument's last component (README.md):
//   qvhats -b -i HATS.INFO -c CLUSTER.INFO -t TOPOLOGY.INFO -m MACHINE.NEW
//   qvhats -V NETWORK_SENS:N | NETWORK_FREQ:N
//   qvhatsctrl -a -p PORT | -d
//   qvhagsctrl -a -p PORT | -d
// Each call appends its arguments and environment to the node's journal;
// the node's script file can make a command fail with a given status and
// standard error.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kJournal = "/var/qv/telkcmds.journal";
constexpr const char* kScript = "/var/qv/telkcmds.script";
constexpr const char* kServices = "/etc/services";

std::string g_program;

// "PROGRAM ARGS..." then "  NAME=VALUE" per variable, then a blank line.
void journal(int argc, char** argv) {
    FILE* f = std::fopen(kJournal, "a");
    if (f == nullptr) return;
    std::fputs(g_program.c_str(), f);
    for (int i = 1; i < argc; ++i) std::fprintf(f, " %s", argv[i]);
    std::fputc('\n', f);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) std::fprintf(f, "  %s\n", *e);
    std::fputc('\n', f);
    std::fclose(f);
}

// A line "PROGRAM STATUS TEXT" of the script makes every call of PROGRAM
// print TEXT on standard error and end with STATUS.
bool scripted(int* status) {
    std::ifstream in(kScript);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string prog;
        int st = 0;
        if (!(w >> prog >> st) || prog != g_program) continue;
        std::string text;
        std::getline(w, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        std::fprintf(stderr, "%s\n", text.c_str());
        *status = st;
        return true;
    }
    return false;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", g_program.c_str(), why.c_str());
    return 1;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// ---- qvhats -b: the heartbeat daemon's description from the input files ----

struct Adapter {
    std::string address;
    int node = 0;
};

struct Network {
    std::string name;
    int frequency = 1, sensitivity = 4;
    std::vector<Adapter> adapters;
};

std::string hostOf(const std::string& address, int node) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1) {
        char host[NI_MAXHOST] = {};
        if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0,
                        NI_NAMEREQD) == 0)
            return std::string(host).substr(0, std::string(host).find('.'));
    }
    return "node" + std::to_string(node);
}

int build(const std::string& hats, const std::string& cluster, const std::string& topology,
          const std::string& out) {
    std::ifstream h(hats), c(cluster), t(topology);
    if (!h || !c || !t) return fail("cannot read the input files");
    int port = 0;
    for (std::string line; std::getline(h, line);) {
        const auto w = words(line);
        if (w.size() == 2 && w[0] == "PORT") port = std::atoi(w[1].c_str());
    }
    std::vector<Network> nets;
    for (std::string line; std::getline(t, line);) {
        const auto w = words(line);
        if (w.empty()) continue;
        if (w[0] == "NETWORK_NAME" && w.size() == 2) {
            Network n;
            n.name = w[1];
            nets.push_back(n);
        } else if (nets.empty()) {
            continue;
        } else if (w[0] == "NETWORK_FREQ" && w.size() == 2) {
            nets.back().frequency = std::atoi(w[1].c_str());
        } else if (w[0] == "NETWORK_SENS" && w.size() == 2) {
            nets.back().sensitivity = std::atoi(w[1].c_str());
        } else if (w[0] == "ADAPTER" && w.size() == 5) {
            nets.back().adapters.push_back({w[1], std::atoi(w[3].c_str())});
        }
    }
    int maxNode = 1;
    std::map<int, std::string> names;
    for (const auto& n : nets)
        for (const auto& a : n.adapters) {
            if (a.node < 1 || a.node > 2048) return fail("node number out of range");
            maxNode = std::max(maxNode, a.node);
            if (!names.count(a.node)) names[a.node] = hostOf(a.address, a.node);
        }
    std::ostringstream d;
    d << "# made by qvhats -b from " << topology << "\n";
    d << "max_nodes " << maxNode + 1 << "\n";
    d << "adapters_per_node " << (nets.empty() ? 1 : nets.size()) << "\n";
    if (port > 0) d << "port " << port << "\n";
    if (!nets.empty())
        d << "interval " << nets[0].frequency << "\nsensitivity " << nets[0].sensitivity << "\n";
    for (size_t i = 0; i < nets.size(); ++i)
        d << "network " << i << " " << nets[i].name << " ether\n";
    for (const auto& [n, name] : names) d << "node " << n << " " << name << "\n";
    for (size_t i = 0; i < nets.size(); ++i) {
        std::map<int, bool> seen;
        for (const auto& a : nets[i].adapters) {
            if (seen[a.node]) continue;  // one adapter per node and network
            seen[a.node] = true;
            d << "adapter " << a.node << " " << i << " " << a.address << " ether\n";
        }
    }
    std::ofstream o(out, std::ios::trunc);
    o << d.str();
    o.close();
    if (!o) return fail("cannot write " + out);
    (void)c;
    return 0;
}

// ---- qvhats -V: a network tunable ---------------------------------------------

int validate(const std::string& item) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return fail("bad tunable " + item);
    const std::string name = item.substr(0, colon), value = item.substr(colon + 1);
    char* end = nullptr;
    const long v = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0') return fail("bad value " + value);
    if (name == "NETWORK_SENS") return v >= 2 && v <= 30 ? 0 : fail("sensitivity out of range");
    if (name == "NETWORK_FREQ") return v >= 1 && v <= 30 ? 0 : fail("frequency out of range");
    return fail("unknown tunable " + name);
}

// ---- qvhatsctrl, qvhagsctrl: the service's port in the node's services file ----

// The services file is rewritten in place: on a lab node it is a file of
// its own bound over the sandbox's.
int services(const std::string& service, bool add, int port) {
    std::ifstream in(kServices);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        const auto w = words(line);
        if (!w.empty() && w[0] == service) continue;
        kept += line + "\n";
    }
    in.close();
    if (add) {
        kept += service + "\t\t" + std::to_string(port) + "/udp\n";
        kept += service + "\t\t" + std::to_string(port) + "/tcp\n";
    }
    std::ofstream out(kServices, std::ios::trunc);
    out << kept;
    out.close();
    return out ? 0 : fail("cannot write " + std::string(kServices));
}

int control(int argc, char** argv, const std::string& service) {
    bool add = false, del = false;
    int port = 0;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "adp:")) != -1;) {
        if (c == 'a')
            add = true;
        else if (c == 'd')
            del = true;
        else if (c == 'p')
            port = std::atoi(optarg);
        else
            return fail("usage: " + g_program + " -a -p PORT | -d");
    }
    if (add == del || (add && (port < 1 || port > 65535)))
        return fail("usage: " + g_program + " -a -p PORT | -d");
    return services(service, add, port);
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    g_program = slash != nullptr ? slash + 1 : argv[0];
    journal(argc, argv);
    int status = 0;
    if (scripted(&status)) return status;
    if (g_program == "qvhatsctrl") return control(argc, argv, "qvhats");
    if (g_program == "qvhagsctrl") return control(argc, argv, "qvhags");
    if (g_program != "qvhats") return fail("unknown command name");
    std::string i, c, t, m, v;
    bool b = false;
    opterr = 0;
    for (int o; (o = getopt(argc, argv, "bi:c:t:m:V:")) != -1;) {
        switch (o) {
            case 'b':
                b = true;
                break;
            case 'i':
                i = optarg;
                break;
            case 'c':
                c = optarg;
                break;
            case 't':
                t = optarg;
                break;
            case 'm':
                m = optarg;
                break;
            case 'V':
                v = optarg;
                break;
            default:
                return fail("usage: qvhats -b -i HATS -c CLUSTER -t TOPOLOGY -m OUT | -V TUNABLE");
        }
    }
    if (!v.empty()) return validate(v);
    if (b && !i.empty() && !c.empty() && !t.empty() && !m.empty()) return build(i, c, t, m);
    return fail("usage: qvhats -b -i HATS -c CLUSTER -t TOPOLOGY -m OUT | -V TUNABLE");
}
