/*
 * Runs one node's group-services daemon as a single-threaded poll loop. A client's bytes pass
 * through read_client() and client_message() to submit(), then to take_request() on the
 * coordinating node, directly or over a node link. engine_request() turns them into proposals
 * queued per group; start_next(), vote(), conclude() and finish() run these one at a time, and
 * deliver() sends the notifications back. The coordinator copies groups, subscriptions and request
 * counters to linked nodes through replicate(), so that another node can continue in take_over().
 * tick() drives the timers and, through liveness_changed(), the choice of coordinator. open() must
 * succeed before run().
 */
#include "gs_daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "faultcap/faultcap.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"
#include "qv/timescale.h"

namespace gssim {

namespace {

// Lines kept in log_. record() drops the oldest ones beyond this, so a long run holds a bounded
// log and the control command "log" shows the latest part of it.
constexpr size_t kLogMax = 20000;
constexpr size_t kPerPackage = 4;  // adapter entries per information package

// Summary codes and leave reasons the engine reports.
constexpr uint32_t kExplicitApprove = 1, kExplicitReject = 2, kDefaultApprove = 4,
                   kDefaultReject = 8, kTimeLimit = 16, kProviderFailed = 32, kNoResponse = 64,
                   kDissolved = 256;
// First value of a pair in a proposal's leave_info; the second is the code a leaving provider gave
// with its request, or 0 for the other reasons. The pairs stand in the same order as the
// proposal's changing members.
constexpr uint32_t kLeaveVoluntary = 1, kLeaveFailure = 2, kLeaveHost = 4, kLeaveExpelled = 8,
                   kLeaveGoodbye = 32;
// Updates ("what changed") bits.
constexpr uint32_t kProposedMembership = 1, kProposedState = 4, kUpdatedMessage = 16,
                   kUpdatedMembership = 32, kRejectedMembership = 64, kUpdatedState = 128,
                   kExpelInfo = 512, kProposedAttrs = 1024, kUpdatedAttrs = 4096;
// Subscription types.
constexpr uint32_t kSubState = 1, kSubJoin = 2, kSubLeave = 4, kSubMembership = 8, kSubSpecial = 64,
                   kSubDissolved = 128;

// Links between the nodes: a frame is a 32-bit length, an operation byte
// and its payload.
enum PeerOp : uint8_t {
    // The frame length counts the operation byte but not itself. A bare OP_PING is therefore five
    // bytes on the wire: a length of 1, then the operation.
    OP_HELLO = 1,
    // Carries the client's node and id, its pid and version, the sender's sequence number, the
    // request type and the untouched request body. The client's node travels with it because a
    // node that does not coordinate passes the frame on, and the answer must still find the
    // client.
    OP_REQ = 2,
    // Carries the client id as the receiving node numbers it, the notification kind and its body.
    // The receiver hands it to send_local(), which ignores an id that has gone meanwhile.
    OP_NOTE = 3,
    // Carries one sequence number and acknowledges the requests up to and including it, so the
    // sender forgets those from its outstanding list.
    OP_DONE = 4,
    // Carries the coordinator's whole copy of the shared state, not a difference. A receiver takes
    // it when it comes from the node it names coordinator itself.
    OP_SNAP = 5,
    OP_CLAIM = 6,  // the coordinator the sender names now
    OP_PING = 7,   // keeps a quiet link from timing out
    OP_MERGE = 8,  // a side's groups, offered to the coordinator it now names
};
// A forwarded "request" that is a client's closed connection.
constexpr uint16_t kGone = 0xffff;
// One that is a client found not responding to its pings and asking for
// the announcement (it is followed by its kGone unless the client is kept).
constexpr uint16_t kSlow = 0xfffe;
// Responsiveness type bits: the ping kind and the options that say what
// becomes of a client past its limit.
constexpr uint32_t kPingKind = 1, kKeepCheck = 0x10000, kAnnounceWhenSlow = 0x1000000,
                   kDaemonMustDie = 0x4000000;
// The exit status of a daemon that ended itself for a slow client that
// asked for DU_DI_DAEMON_MUST_DIE_WHEN_SLOW.
constexpr int kDiedForSlowClient = 4;
// A ping answer's result when the client's callback says it is not responsive.
constexpr uint32_t kCallbackNotOk = 0;
// The shortest time a ping answer may take, however far the time scale
// shortens the client's limit: a busy machine's scheduling alone can hold
// a healthy client longer than a scaled 15 s.
constexpr auto kMinAnswerTime = std::chrono::seconds(2);
// How long a forwarded request waits to be taken before it is sent again.
constexpr auto kResend = std::chrono::milliseconds(1000);

void nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Creates the missing directories from the top down: "/var/ha/soc" tries /var, /var/ha, then the
// full path. Results are ignored because an existing directory is the usual case; a real failure
// shows later, when the socket is bound. The search starts at 1 to pass over the root's slash. The
// mode applies to the last directory, and the process umask still cuts it.
void make_dirs(const std::string& path, mode_t mode) {
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), mode);
}

// "/var/ha/x" gives "/var/ha". A path without a slash, or whose last slash is its first character,
// gives "/", so the result is never empty.
std::string dirname_of(const std::string& p) {
    const auto slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
}

// Returns a listening, non-blocking descriptor the caller owns, or -1 with the reason in why. The
// path must leave room for its terminating NUL in sun_path, hence the >= in the length test.
int listen_unix(const std::string& path, mode_t mode, std::string& why) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
        why = "socket path too long: " + path;
        return -1;
    }
    make_dirs(dirname_of(path), 0755);
    // A socket file left by an earlier run would make bind() fail with "address in use", even with
    // nobody listening on it. The file is removed first for that reason; a missing one is no error
    // here.
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // The tests run left to right and stop at the first failure, so errno still belongs to the
    // call that failed. The text is built before close(), which could change errno.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        why = "bind " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    // bind() creates the file with a mode cut by the umask, so the wanted mode is set explicitly
    // afterwards.
    chmod(path.c_str(), mode);
    nonblock(fd);
    return fd;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    return w;
}

// Seconds and microseconds of the wall clock, the latter padded to six digits: 5 s and 42 us reads
// "5.000042". Timers elsewhere use Clock, so setting the system time changes the log but no
// deadline.
std::string now_text() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    char b[40];
    std::snprintf(b, sizeof b, "%ld.%06ld", static_cast<long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    return b;
}

std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Two digits make one byte, in either case: "1f" gives 1 * 16 + 15 = 31. An odd length is refused
// before out is touched; a bad digit is refused with the bytes decoded so far left in out, so
// callers must drop the value on false. An empty string decodes to no bytes.
bool unhex(const std::string& s, Bytes& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        auto v = [](char c) {
            return c >= '0' && c <= '9'   ? c - '0'
                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                          : -1;
        };
        const int a = v(s[i]), b = v(s[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<uint8_t>(a * 16 + b));
    }
    return true;
}

// Undoes pid_of() for display: the node is in the upper 16 bits, the instance in the lower, so
// 0x00030002 reads "3/2".
std::string id_text(uint32_t id) {
    return std::to_string(id >> 16) + "/" + std::to_string(id & 0xffff);
}

// A client frame is a 16-bit kind, a 16-bit body length and the body. The length field holds at
// most 65535, which is why delayed() trims the request it echoes.
Bytes frame(uint16_t kind, const Bytes& body) {
    Out o;
    o.u16(kind).u16(static_cast<uint16_t>(body.size())).bytes(body);
    return o.take();
}

// Reads in native order, and gives 0 when the four bytes are not wholly inside the buffer. That
// lets decode() and the engine look at a short body without a test of their own, but a missing
// value cannot be told from a real 0: where that matters, the size has to be checked first.
uint32_t u32at(const Bytes& b, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
    return v;
}

uint16_t u16at(const Bytes& b, size_t at) {
    uint16_t v = 0;
    if (at + 2 <= b.size()) std::memcpy(&v, &b[at], 2);
    return v;
}

// The whole width must be present, otherwise the result is empty; callers treat an empty group
// name as invalid. A name that fills the field has no NUL, which strnlen() allows for.
std::string name_at(const Bytes& b, size_t at, size_t width) {
    if (at + width > b.size()) return "";
    const auto* c = reinterpret_cast<const char*>(&b[at]);
    return std::string(c, strnlen(c, width));
}

}  // namespace

// The offsets here and below count from the start of the group's attributes. A join carries those
// from byte 4 of its body, so the same phase count sits at byte 12 there, where decode() reads it.
uint16_t Daemon::Group::num_phases() const { return u16at(attrs, 8); }
uint16_t Daemon::Group::default_vote() const { return u16at(attrs, 12); }

// Takes one entry per line, with '#' starting a comment. Lines of an unknown kind or with another
// number of words are passed over; a number that does not parse ends the reading with false. On
// failure d may be partly filled, so callers read into a local object and take it over on success.
bool Daemon::read_description(const std::string& path, Description& d, std::string& why) {
    std::ifstream f(path);
    if (!f) {
        why = "cannot read the description " + path;
        return false;
    }
    for (std::string line; std::getline(f, line);) {
        if (auto h = line.find('#'); h != std::string::npos) line.erase(h);
        const auto w = words(line);
        if (w.empty()) continue;
        try {
            // operator[] creates the node's entry, so "node" and "adapter" lines may come in
            // either order. Repeated node lines replace the name, while adapter lines add up.
            if (w[0] == "node" && w.size() == 3) {
                d.nodes[std::stoi(w[1])].name = w[2];
            } else if (w[0] == "network" && w.size() == 4) {
                d.networks[std::stoi(w[1])] = w[2] + " " + w[3];
            } else if (w[0] == "adapter" && w.size() == 5) {
                in_addr a{};
                if (inet_pton(AF_INET, w[3].c_str(), &a) != 1) {
                    why = "bad adapter address " + w[3];
                    return false;
                }
                // The address stays in network byte order, as connect() wants it. The order of the
                // lines matters: peer_tick() dials the first adapter listed for a node.
                d.nodes[std::stoi(w[1])].adapters.push_back({std::stoi(w[2]), a.s_addr});
            } else if (w[0] == "gsport" && w.size() == 2) {
                d.gsport = std::stoi(w[1]);
            }
        } catch (...) {
            why = "bad entry: " + line;
            return false;
        }
    }
    if (d.nodes.empty()) {
        why = "the description names no node";
        return false;
    }
    return true;
}

Daemon::Daemon(Options o) : opt_(std::move(o)) {}

Daemon::~Daemon() {
    for (auto& [id, c] : clients_) close(c.fd);
    for (auto& [n, p] : peers_)
        if (p.fd >= 0) close(p.fd);
    for (int fd : {listen_fd_, control_fd_, peer_fd_, hb_fd_})
        if (fd >= 0) close(fd);
    // The socket files go so that clients no longer find a daemon here. The refuse file is left
    // alone: its count is meant to be read again by the next open().
    if (!socket_.empty()) unlink(socket_.c_str());
    if (!control_.empty()) unlink(control_.c_str());
}

// Fills in the options not given, then sets up in an order later steps depend on: the description
// before the local node, the node and paths before the sockets, the sockets before the links.
// False comes with the reason in why. A node port that cannot be bound is recorded and does not
// fail the open.
bool Daemon::open(std::string& why) {
    // Tells this run's forwarded requests from an earlier run's.
    std::random_device rd;
    // Zero is skipped because take_request() reads an instance of 0 as "not known" and would then
    // not notice that the sending daemon had started again.
    do instance_ = rd();
    while (instance_ == 0);
    // Cluster mode serves the domain the group-services form of the cluster
    // facts names (QV_CLUSTER_NAME while the configuration manager starts
    // the services for a domain), by name as the client library finds it.
    cu_cluster_info_t info{};
    const bool cluster = opt_.subsystem == "qvhags";
    if (cluster) cu_get_tsgs_cluster_info_1(&info);
    const std::string cluster_id(info.cu_cluster_ID,
                                 strnlen(info.cu_cluster_ID, sizeof info.cu_cluster_ID));
    const std::string cluster_name(info.cu_cluster_name,
                                   strnlen(info.cu_cluster_name, sizeof info.cu_cluster_name));
    const bool in_domain = cluster && cluster_name != "IW";
    if (opt_.description.empty() && cluster)
        opt_.description = "/var/qv/" + cluster_id + "/cfg/machine.lst";
    if (opt_.hb_socket.empty())
        opt_.hb_socket = in_domain ? "/var/qv/" + cluster_id + "/soc/qvhats/server_socket"
                                   : "/var/ha/soc/hats/server_socket";
    if (opt_.local_node < 0 && in_domain && info.cu_node_number > 0)
        opt_.local_node = static_cast<int>(info.cu_node_number);
    Description d;
    if (!read_description(opt_.description, d, why)) return false;
    nodes_ = std::move(d.nodes);
    networks_ = std::move(d.networks);
    const int gsport = d.gsport;
    local_ = opt_.local_node;
    if (local_ < 0) {
        // Last choice for the local node, after the option and the cluster's node number: the
        // described node whose name equals the host name exactly. The buffer is zeroed and one
        // byte is held back, so a cut name still ends in NUL.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        for (const auto& [n, d] : nodes_)
            if (d.name == host) local_ = n;
    }
    if (local_ < 0 || !nodes_.count(local_)) {
        why = "this node is not in the description";
        return false;
    }
    // The first that gives a port wins: the option, the description's gsport, the qvhags entry of
    // the services database, then the fixed number. The nodes dial each other on their own port_,
    // so it has to come out the same on all of them.
    port_ = opt_.port > 0 ? opt_.port : gsport;
    if (port_ <= 0) {
        const servent* s = getservbyname("qvhags", "tcp");
        port_ = s != nullptr ? ntohs(static_cast<uint16_t>(s->s_port)) : 12348;
    }
    std::string dir;
    if (cluster) {
        dir = "/var/qv/" + cluster_name + "/soc/qvhags";
        socket_ = dir + "/qvhagsdsocket";
        client_dir_ = dir + "/qvhags.clients";
    } else {
        socket_ = "/var/ha/soc/" + opt_.subsystem + "dsocket." + opt_.domain;
        client_dir_ = "/var/ha/soc/" + opt_.subsystem + ".clients" +
                      (opt_.domain.empty() ? "" : "." + opt_.domain);
    }
    if (!opt_.socket.empty()) socket_ = opt_.socket;
    // Clients bind their own sockets here; root owns it, everyone may add
    // (and, sticky, remove only their own).
    make_dirs(client_dir_, 01777);
    // Repeated here because mkdir()'s mode is cut by the umask and a directory that already
    // existed keeps the mode it had.
    chmod(client_dir_.c_str(), 01777);
    if (chown(client_dir_.c_str(), 0, 0) != 0)
        record(0, 0, 0, "client directory not owned by root");
    // Users of every kind may connect, since accept_client() takes their identity from the kernel.
    // The control socket below is different: its commands can close clients and force outcomes, so
    // it is left to its owner.
    if ((listen_fd_ = listen_unix(socket_, 0666, why)) < 0) return false;
    control_ = socket_ + ".ctl";
    if ((control_fd_ = listen_unix(control_, 0600, why)) < 0) return false;
    refuse_file_ = socket_ + ".refuse";
    // A count set by an earlier run goes on here, so refused connections can span a restart of the
    // daemon. Without the file, refuse_ stays as it was.
    if (std::ifstream in(refuse_file_); in) in >> refuse_;
    open_peers();
    if (fc_init_1(FC_LOG) != FC_SUCCESS) record(0, 0, 0, "no FFDC environment");
    // Until the links or heartbeats say more, this node is the one host known to be up.
    // liveness_changed() replaces the set later and tells subscribers the difference.
    host_members_ = {local_};
    started_ = Clock::now();
    struct stat hb {};
    // In a domain the heartbeat daemon is expected even if its socket does not exist yet, because
    // it may start later. Elsewhere a missing socket file means that none is waited for, and
    // admitted() lets clients in at once.
    hb_expected_ = in_domain || stat(opt_.hb_socket.c_str(), &hb) == 0;
    return true;
}

// The nodes of a domain change while it runs (a node added or removed): the
// heartbeat daemon re-reads the machine list and tells its configuration
// clients, and the subsystem's refresh asks the same here.  A new node's
// links are taken from then on.  The machine list names the nodes with
// heartbeat adapters, not the domain's members: a node it leaves out keeps
// its link, its providers and its place while that link stays (a topology
// of another node's interfaces alone must not split a running group); once
// the link goes it is forgotten, never dialled again.
void Daemon::reload(const std::string& cause) {
    // The new description goes into a local object, so an unreadable list, or one without this
    // node, leaves the running configuration untouched.
    Description d;
    std::string why;
    if (read_description(opt_.description, d, why) && !d.nodes.count(local_))
        why = "this node is not in it";
    if (!why.empty()) {
        record(0, 0, 0, "description kept (" + cause + "): " + why);
        return;
    }
    std::string list;
    bool came = false;
    for (const auto& [n, nd] : d.nodes) {
        list += (list.empty() ? "" : ",") + std::to_string(n);
        came = came || !nodes_.count(n);
        undescribed_.erase(n);
    }
    // A link that is up stays while it carries frames, whatever addresses
    // the node now has (a new network changes every node's adapters); a
    // later dial takes the new first address.
    std::vector<int> gone;
    for (auto& [n, nd] : nodes_) {
        if (n == local_ || d.nodes.count(n)) continue;
        const auto p = peers_.find(n);
        if (p != peers_.end() && p->second.up) {
            if (undescribed_.insert(n).second)
                record(0, 0, 0,
                       "node " + std::to_string(n) + " no longer described: kept while linked");
            // Moving the entry out of nodes_ during the walk is fine because nodes_ is replaced as
            // a whole right after it. The kept entry carries the old name and adapters along.
            d.nodes[n] = std::move(nd);
        } else {
            gone.push_back(n);
        }
    }
    nodes_ = std::move(d.nodes);
    networks_ = std::move(d.networks);
    record(0, 0, 0, "description read again (" + cause + "): nodes " + list);
    // Done after nodes_ was replaced: forget() leads to liveness_changed(), which walks nodes_ and
    // must see the new list. The call after the loop is still needed, since forget() of a node
    // without a link entry does not reach it.
    for (int n : gone) forget(n);
    liveness_changed();
    // The heartbeat daemon's subscription covers the nodes it had when
    // made: made again for new ones only.
    if (came && hb_fd_ >= 0 && !hb_subscribe(hb_fd_)) hb_lost();
}

// A node no longer described whose link is gone: its providers leave as
// on its death.
void Daemon::forget(int n) {
    // The node is taken out of the lists before peer_lost(), whose liveness_changed() then counts
    // it as gone and ends its memberships. The link entry goes last because peer_lost() resets
    // that entry and does not erase it.
    undescribed_.erase(n);
    nodes_.erase(n);
    hb_alive_.erase(n);
    peer_lost(n);
    peers_.erase(n);
    record(0, 0, 0, "node " + std::to_string(n) + " forgotten");
}

// ---- the poll loop -----------------------------------------------------------

void Daemon::run(int extra_fd, void (*on_extra)()) {
    // Each turn builds the poll set anew, with what[i] saying whose descriptor p[i] is. The
    // handlers work by key and look the object up again, because an earlier handler of the same
    // turn may have removed it. The 20 ms wait bounds how late tick() runs when nothing arrives.
    while (!stopping_) {
        std::vector<pollfd> p;
        std::vector<std::pair<char, int>> what;
        auto add = [&](int fd, short ev, char kind, int key) {
            p.push_back({fd, ev, 0});
            what.push_back({kind, key});
        };
        add(listen_fd_, POLLIN, 'L', 0);
        add(control_fd_, POLLIN, 'C', 0);
        if (extra_fd >= 0) add(extra_fd, POLLIN, 'X', 0);
        if (peer_fd_ >= 0) add(peer_fd_, POLLIN, 'P', 0);
        if (hb_fd_ >= 0) add(hb_fd_, POLLIN, 'H', 0);
        // Clients not yet admitted wait in their first message.
        const bool serving = admitted();
        // A held or not yet admitted client is polled for output, and that when something waits.
        // Its requests stay in the socket, so it blocks by itself once that is full.
        for (auto& [id, c] : clients_)
            add(c.fd,
                static_cast<short>((c.held || !serving ? 0 : POLLIN) |
                                   (c.out.empty() ? 0 : POLLOUT)),
                'c', id);
        for (auto& [fd, in] : ctl_in_)
            add(fd, static_cast<short>(POLLIN | (ctl_out_[fd].empty() ? 0 : POLLOUT)), 'k', fd);
        // A link still being connected asks for POLLOUT even with nothing queued: becoming
        // writable is how a non-blocking connect() reports its end.
        for (auto& [n, pr] : peers_)
            if (pr.fd >= 0)
                add(pr.fd, static_cast<short>(POLLIN | (pr.out.empty() && pr.up ? 0 : POLLOUT)),
                    'p', n);
        // The key is an index into unsorted_, valid as long as nothing is erased. These are
        // therefore gathered during the dispatch and handled after it.
        for (size_t i = 0; i < unsorted_.size(); ++i)
            add(unsorted_[i].first, POLLIN, 'u', static_cast<int>(i));
        poll(p.data(), p.size(), 20);
        std::vector<int> unsorted_ready;
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i].revents == 0) continue;
            const auto [kind, key] = what[i];
            switch (kind) {
                case 'L':
                    accept_client();
                    break;
                case 'X':
                    if (on_extra != nullptr) on_extra();
                    break;
                case 'C':
                    accept_control();
                    break;
                case 'P':
                    accept_peer();
                    break;
                case 'H':
                    hb_read();
                    break;
                case 'c':
                    // The client may have been dropped by an event handled earlier in this turn,
                    // and operator[] would then make an empty one.
                    if (clients_.count(key)) {
                        if (p[i].revents & POLLOUT) flush(clients_[key].fd, clients_[key].out);
                        if (!clients_[key].held && serving &&
                            (p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                            read_client(key);
                    }
                    break;
                case 'k':
                    if (p[i].revents & POLLOUT) {
                        std::string& o = ctl_out_[key];
                        const ssize_t n = send(key, o.data(), o.size(), MSG_NOSIGNAL);
                        if (n > 0) o.erase(0, static_cast<size_t>(n));
                    }
                    if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) read_control(key);
                    break;
                case 'p':
                    if (peers_.count(key)) {
                        Peer& pr = peers_[key];
                        if ((p[i].revents & POLLOUT) && pr.fd >= 0) {
                            if (!pr.up && pr.outgoing) {
                                // Writability alone does not say whether the connection succeeded;
                                // the pending socket error does. On an error peer_lost() closes
                                // the descriptor and sets the time of the next try.
                                int err = 0;
                                socklen_t l = sizeof err;
                                getsockopt(pr.fd, SOL_SOCKET, SO_ERROR, &err, &l);
                                if (err != 0) {
                                    peer_lost(key);
                                    break;
                                }
                                pr.up = true;
                                pr.last_in = Clock::now();
                                Out h;
                                // The hello names this node, the coordinator it names now (-1
                                // while it is still settling) and this run's instance. The
                                // accepting side needs the first two to sort the link; the
                                // instance tells it whether request numbers start afresh.
                                h.i32(local_).i32(claim()).u32(instance_);
                                peer_send(key, OP_HELLO, h.take());
                                liveness_changed();
                            }
                            flush(pr.fd, pr.out);
                        }
                        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) read_peer(key);
                    }
                    break;
                case 'u':
                    unsorted_ready.push_back(key);
                    break;
            }
        }
        // Accepted links become a node's once their hello has come.
        for (auto it = unsorted_ready.rbegin(); it != unsorted_ready.rend(); ++it) {
            auto& [fd, in] = unsorted_[static_cast<size_t>(*it)];
            uint8_t b[4096];
            const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(fd);
                    unsorted_.erase(unsorted_.begin() + *it);
                }
                continue;
            }
            in.insert(in.end(), b, b + n);
            // 13 bytes are enough to sort the link: the length, the operation, the node and its
            // claim. The instance after them may still be on its way, and is read when the whole
            // frame is handled as a frame.
            if (in.size() >= 4 + 1 + 8) {
                int32_t node = 0, claim_of = -1;
                std::memcpy(&node, &in[5], 4);
                std::memcpy(&claim_of, &in[9], 4);
                // A link that does not start with a hello, names a node the description lacks, or
                // names this very node is closed without an answer.
                if (in[4] != OP_HELLO || !nodes_.count(node) || node == local_) {
                    close(fd);
                } else {
                    // The newest link of a node replaces an older one, whose buffered frames are
                    // dropped with it. The bytes read so far move to the new link, hello included,
                    // so that peer_frame() handles it like any other.
                    Peer& pr = peers_[node];
                    if (pr.fd >= 0) close(pr.fd);
                    pr = Peer{};
                    pr.fd = fd;
                    pr.up = true;
                    pr.last_in = Clock::now();
                    pr.in.assign(in.begin(), in.end());
                    Out h;
                    h.i32(local_).i32(claim()).u32(instance_);
                    peer_send(node, OP_HELLO, h.take());
                    read_peer(node);  // takes the hello itself
                }
                // Erased last because fd and in refer into this entry. The descriptor now belongs
                // to the peer or is already closed, so it is not closed here.
                unsorted_.erase(unsorted_.begin() + *it);
            }
        }
        tick();
    }
}

// Work that depends on time and not on an event. Clients to be taken out are collected first and
// handled after the walk, since not_responding() may erase them from clients_.
void Daemon::tick() {
    const auto now = Clock::now();
    std::vector<int> slow, full;
    for (auto& [id, c] : clients_) {
        if (c.unread_full) {
            full.push_back(id);
            continue;
        }
        // The low 16 bits of the type are the kind, the bits above are options. An interval of 0
        // turns pings off. A client's limit counts from its oldest unanswered ping, and is
        // stretched to kMinAnswerTime: a limit scaled down to 0.5 s still gives 2 s. A client
        // already marked slow is past this test and goes on being pinged.
        if (!c.inited || (c.resp_type & 0xffff) != kPingKind || c.resp_interval == 0) continue;
        // A client left unread on purpose ("cut") cannot be heard answering.
        if (!c.slow && c.resp_limit > 0 && !c.held && !c.unanswered.empty() &&
            now >= c.unanswered.front().second +
                       std::max<Clock::duration>(qv::scaled_seconds(c.resp_limit), kMinAnswerTime))
            slow.push_back(id);
        else if (now >= c.next_ping)
            ping(id);
    }
    for (int id : slow)
        not_responding(id,
                       "id=" + std::to_string(id) + " not responding to ping " +
                           std::to_string(clients_[id].unanswered.front().first),
                       true);
    // A client cannot be kept once what it leaves unread is past the limit:
    // the daemon would hold ever more for it, or it would miss notifications.
    for (int id : full)
        if (clients_.count(id))
            not_responding(id,
                           "id=" + std::to_string(id) + " not reading its notifications: " +
                               std::to_string(clients_[id].out.size()) + " bytes unread",
                           false);
    for (auto& [id, c] : clients_)
        if (c.held) cut_held(id);
    // Protocols run on the coordinator; the other nodes hold copies of them whose deadlines mean
    // nothing, so they leave the limits alone.
    if (is_coordinator()) check_timeouts();
    if (!outstanding_.empty() && !is_coordinator() && now >= resend_at_) resend_outstanding();
    peer_tick();
    if (hb_fd_ < 0 && now >= hb_next_try_) hb_connect();
    // Once settled, the coordinator found is pinned. Without this, coordinator() would pick the
    // lowest live number again on each call, and a lower-numbered node that starts later would
    // take the role over from a running group.
    if (adopted_ < 0 && now - started_ > settle()) {
        adopted_ = coordinator();
    }
    // The order matters: who is live first, then which side to follow, then an offer that may have
    // been waiting for live nodes. The claim goes last, so that the other nodes hear the result of
    // this turn.
    liveness_changed();
    follow_sides();
    if (offer_) take_offer();
    send_claim();
}

// How long a starting node listens before it trusts its own view. Adoption, claims, admission,
// following another side and the wait for an offer's nodes are all measured by it, so changing it
// moves them together.
std::chrono::milliseconds Daemon::settle() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(qv::scaled_seconds(4.0));
}

// A node serves its clients only once it has joined the domain: linked
// (hellos both ways) to every node of the description, or, after the
// settling time in which a starting node's heartbeats are heard, to every
// node the heartbeat daemon sees alive.  Clients served before would form
// groups of their own that no later link brings together.  Bounded, so
// that a link that cannot form holds nobody for ever; without a heartbeat
// daemon the links are all there is, and clients are served at once.
bool Daemon::admitted() {
    // Once true it stays true for the run: losing a link later does not shut clients out again.
    if (admitted_) return true;
    const auto since = Clock::now() - started_;
    // Linked, and heard by the heartbeat daemon: before that the node would
    // name itself coordinator and its clients would form a side of their own.
    auto linked = [&](int n) {
        // This node needs no link to itself, and a node without adapters is not dialled by
        // peer_tick(), so waiting for it would hold clients back until the time limit.
        if (n == local_ || nodes_[n].adapters.empty()) return true;
        auto it = peers_.find(n);
        return it != peers_.end() && it->second.up && it->second.greeted && gs_live(n) &&
               (!hb_seen_ || hb_alive_.count(n));
    };
    // With a heartbeat daemon expected, nobody counts as linked before it
    // has told who is alive.
    bool all = hb_seen_ || !hb_expected_, alive = hb_seen_;
    // Two questions are answered: whether the nodes of the description are linked, and whether
    // those the heartbeat daemon reports alive are. Of nodes 1, 2 and 3 with 3 powered off, the
    // first stays false while the second can become true. A node reported alive but not described
    // does not count against it.
    for (const auto& [n, d] : nodes_) all = all && linked(n);
    if (hb_seen_)
        for (int n : hb_alive_) alive = alive && (!nodes_.count(n) || linked(n));
    // The first reason that holds is recorded, and none means wait. With settle() at 4 s, the live
    // nodes are enough from 4 s on, and after 8 s clients are admitted whatever is missing.
    std::string why;
    if (!hb_expected_ && !hb_seen_)
        why = "no heartbeat daemon";
    else if (all)
        why = "every node linked";
    else if (since >= settle() && alive)
        why = "every live node linked";
    else if (since >= 2 * settle())
        why = "time limit";
    if (why.empty()) return false;
    admitted_ = true;
    record(0, 0, 0, "clients admitted: " + why);
    return true;
}

// Sends as much as the socket takes and leaves the rest in out for the next POLLOUT. The deque's
// storage is not contiguous, so each piece is copied to a buffer first. An error is not acted on
// here; the reading side finds the broken connection and closes it.
void Daemon::flush(int fd, std::deque<uint8_t>& out) {
    while (!out.empty()) {
        uint8_t b[16384];
        const size_t n = std::min(out.size(), sizeof b);
        std::copy(out.begin(), out.begin() + static_cast<long>(n), b);
        const ssize_t w = send(fd, b, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0) return;
        out.erase(out.begin(), out.begin() + w);
    }
}

// ---- clients -------------------------------------------------------------------

void Daemon::accept_client() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    Client c;
    c.fd = fd;
    ucred cr{};
    socklen_t l = sizeof cr;
    // Who the client is comes from the kernel, never from what it claims.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &l) == 0) {
        c.pid = cr.pid;
        c.uid = cr.uid;
        c.gid = cr.gid;
    }
    // A scripted refusal: the connection is accepted, counted and closed at once. The count is
    // written back to the file each time, so a restart goes on with what is left of it.
    if (refuse_ > 0) {
        set_refuse(refuse_ - 1);
        close(fd);
        record(0, 0, c.pid, "refused pid=" + std::to_string(c.pid));
        return;
    }
    // Ids count up and are not given out again during a run. A Ref left over from a closed client
    // therefore does not match one that connects later.
    const int id = next_id_++;
    clients_[id] = std::move(c);
    record(0, 0, clients_[id].pid,
           "connect id=" + std::to_string(id) + " uid=" + std::to_string(clients_[id].uid));
}

// Keeps the count in memory and in the file in step. No file means zero, so reaching 0 removes it.
void Daemon::set_refuse(unsigned n) {
    refuse_ = n;
    if (n == 0) {
        unlink(refuse_file_.c_str());
        return;
    }
    std::ofstream(refuse_file_, std::ios::trunc) << n << "\n";
}

// Takes one piece from the socket per call and handles the whole messages it completes; the rest
// waits in the client's buffer. An end of stream or a real error drops the client, while "try
// again" and an interrupted call are ignored.
void Daemon::read_client(int id) {
    Client& c = clients_[id];
    uint8_t b[65536];
    const ssize_t n = recv(c.fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop_client(id);
        return;
    }
    if (n < 0) return;
    c.in.insert(c.in.end(), b, b + n);
    // Handling a message can drop the client, so it is looked up anew on each pass and c is not
    // used after this point. A message is taken out of the buffer before it is handled. With a
    // length field of 24, a message is complete once 28 bytes are there.
    while (clients_.count(id)) {
        Client& cc = clients_[id];
        if (cc.in.size() < 4) break;
        const uint16_t type = u16at(cc.in, 0), len = u16at(cc.in, 2);
        if (cc.in.size() < 4u + len) break;
        Bytes body(cc.in.begin() + 4, cc.in.begin() + 4 + len);
        cc.in.erase(cc.in.begin(), cc.in.begin() + 4 + len);
        client_message(id, type, body);
    }
}

// Records the message, then sorts it. The first one must be the init message, or the connection is
// closed. Matters between the client and its own node, such as ping answers and changed ping
// settings, end here; the others go to submit() and so to the coordinator.
void Daemon::client_message(int id, uint16_t type, const Bytes& body) {
    Client& c = clients_[id];
    record(type, body.size(), c.pid, decode(type, body));
    if (!c.inited) {
        if (type != R_INIT) {
            record(0, 0, c.pid, "first message is not the init message: connection closed");
            drop_client(id);
            return;
        }
        init_client(id, body);
        return;
    }
    switch (type) {
        case R_INIT:
            record(0, 0, c.pid, "second init message ignored");
            return;
        case R_RESP_ACK:
            // A client whose callback says "not OK" tells us it is not
            // responsive: that answers no ping, and at its limit it is taken
            // for one that stays silent.
            if (body.size() >= 8 && u32at(body, 0) != kCallbackNotOk)
                answered(id, static_cast<int32_t>(u32at(body, 4)));
            return;  // recorded above
        case R_HOST_ACK:
            return;  // recorded above
        case R_CHANGE_RESP:
            if (body.size() >= 10)
                set_responsiveness(c, u32at(body, 0), u32at(body, 4), u16at(body, 8));
            return;
        default:
            break;
    }
    // The node and id make the client known across the domain. The pid and version come from this
    // node's record of the client, and the body goes along unchanged because an error report
    // echoes it.
    submit(Ref{local_, id}, static_cast<uint32_t>(c.pid), c.version, type, body);
}

// Takes the client's settings and answers with the setup notification, then the adapter packages
// if sock_ctrl asks for them, then an FFDC id if one was scripted. A body that is too short closes
// the connection, after which c must not be used.
void Daemon::init_client(int id, const Bytes& body) {
    Client& c = clients_[id];
    if (body.size() < 58) {
        record(0, 0, c.pid, "short init message: connection closed");
        drop_client(id);
        return;
    }
    set_responsiveness(c, u32at(body, 4), u32at(body, 8), u16at(body, 12));
    const uint32_t script_len = u32at(body, 24);
    c.version = u32at(body, 28);
    c.sock_ctrl = u32at(body, 44);
    if (script_len > 0 && 48u + script_len <= body.size())
        c.script = name_at(body, 48, script_len);  // recorded, never run
    c.inited = true;
    Out s;
    // The kind goes out twice, in the frame's head and as the first word of the body. The other
    // notifications built in this daemon do the same.
    s.u32(K_SETUP).u16(static_cast<uint16_t>(local_)).zeros(2);
    s.i32(opt_.max_message).i32(opt_.max_state).i32(opt_.max_name);
    s.u16(opt_.master.empty() ? 0 : 1).name(opt_.master, 40).zeros(2);
    send_local(id, K_SETUP, s.take());
    if (c.sock_ctrl & 2) {
        // Package 1: the heartbeat-network tables; then the adapters,
        // highest address first so that the client's sort shows.
        std::vector<std::pair<uint32_t, Bytes>> entries;
        int adapters = 0;
        for (const auto& [n, d] : nodes_)
            for (const auto& [net, addr] : d.adapters) {
                Out e;
                e.u32(addr)
                    .u16(static_cast<uint16_t>(n))
                    .u16(1)
                    .u16(static_cast<uint16_t>(d.adapters.size()));
                e.name("eth" + std::to_string(net), 16).zeros(2).i32(net).i32(net);
                entries.push_back({addr, e.take()});
                ++adapters;
            }
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first > b.first; });
        // The tables are indexed by network number, so their size is the highest number plus one
        // and gaps are filled with empty names: networks 0 and 2 give three slots, the middle one
        // empty.
        const int max_net = networks_.empty() ? 0 : networks_.rbegin()->first + 1;
        // One package for the tables, plus the entries divided by four and rounded up: 9 entries
        // give 1 + (9 + 3) / 4 = 4 packages, and no entry gives 1.
        const int packages = 1 + static_cast<int>((entries.size() + kPerPackage - 1) / kPerPackage);
        auto head = [&](int number, int count) {
            Out h;
            h.u32(K_ADAPTERS).i32(adapters).i32(static_cast<int32_t>(nodes_.size())).i32(adapters);
            h.i32(packages).i32(number).i32(count).i32(1).i32(max_net).i32(max_net).i32(48).i32(16);
            return h;
        };
        // Two tables follow the head, first the network names of 48 bytes, then the second words
        // of the entries at 16 bytes. read_description() stored both words joined by a space,
        // which is where they are split again.
        Out p1 = head(1, 0);
        for (int i = 0; i < max_net; ++i) {
            const std::string nt = networks_.count(i) ? networks_[i] : "";
            const auto sp = nt.find(' ');
            p1.name(nt.substr(0, sp), 48);
        }
        for (int i = 0; i < max_net; ++i) {
            const std::string nt = networks_.count(i) ? networks_[i] : "";
            const auto sp = nt.find(' ');
            p1.name(sp == std::string::npos ? "" : nt.substr(sp + 1), 16);
        }
        send_local(id, K_ADAPTERS, p1.take());
        // Package 2 holds the first entries. For 9 entries, package 2 starts at 0, package 3 at 4
        // and package 4 at 8 with a count of 1.
        for (int k = 2; k <= packages; ++k) {
            const size_t from = static_cast<size_t>(k - 2) * kPerPackage;
            const size_t count = std::min(kPerPackage, entries.size() - from);
            Out p = head(k, static_cast<int>(count));
            for (size_t i = 0; i < count; ++i) p.bytes(entries[from + i].second);
            send_local(id, K_ADAPTERS, p.take());
        }
    }
    // Text set by the "ffdc" command makes each client that starts from then on get a real FFDC
    // record, whose id is sent to it. The text is not used up; the command without text ends it.
    if (!ffdc_next_.empty()) {
        fc_eid_t eid = {};
        fc_log_error_1(&eid, nullptr, "gssimd", "qvconsole", __FILE__, "1", __LINE__, nullptr,
                       FFDC_STATE, 0x47530001u, nullptr, 0, nullptr, "client %d: %s", c.pid,
                       ffdc_next_.c_str());
        Out f;
        f.u32(K_FFDC)
            .u16(static_cast<uint16_t>(strnlen(eid, sizeof eid)))
            .name(std::string(eid, strnlen(eid, sizeof eid)), 43)
            .zeros(3);
        send_local(id, K_FFDC, f.take());
    }
}

// Sends one ping and sets the time of the next. The sequence number is counted per client, and
// comes back in the answer that answered() matches against the list of unanswered pings.
void Daemon::ping(int id) {
    Client& c = clients_[id];
    const auto now = Clock::now();
    c.next_ping = now + qv::scaled_seconds(c.resp_interval);
    Out p;
    // The ping hands the client back its own setting, limit included: its
    // callback may read how long it has to answer.
    p.u32(K_PING).u32(c.resp_type).u32(c.resp_interval).u16(c.resp_limit).zeros(2).u32(0).u32(0);
    p.i32(++c.ping_seq).i32(0);
    // A slow client is waited for since its oldest ping; the pings after it
    // need no entry, so one left stopped for days holds only that one.
    if (!c.slow || c.unanswered.empty()) c.unanswered.push_back({c.ping_seq, now});
    send_local(id, K_PING, p.take());
}

// Used for the init message and for a later change. Pings sent under the old setting are
// forgotten, so an answer to one of them finds nothing to remove and does no harm.
void Daemon::set_responsiveness(Client& c, uint32_t type, uint32_t interval, uint16_t limit) {
    c.resp_type = type;
    c.resp_interval = interval;
    c.resp_limit = limit;
    // The new setting's limit counts from its own first ping.
    c.unanswered.clear();
    c.slow = false;
    c.next_ping = Clock::now() + qv::scaled_seconds(interval);
}

void Daemon::answered(int id, int32_t seq) {
    // With pings 3, 4 and 5 open, an answer to 4 removes 3 and 4, and the limit then counts from
    // when 5 was sent. An answer to a ping no longer listed removes nothing.
    Client& c = clients_[id];
    // Pings are answered in the order they went: an answer answers the
    // pings before it too.
    while (!c.unanswered.empty() && c.unanswered.front().first <= seq) c.unanswered.pop_front();
    if (c.slow) {
        // Its limit counts afresh from the next ping.
        c.slow = false;
        c.unanswered.clear();
        record(0, 0, c.pid,
               "id=" + std::to_string(id) + " answers ping " + std::to_string(seq) +
                   ": responsive again");
    }
}

// Applies the client's own options in order: the daemon ends, the others are told, the client is
// kept, or it is dropped. keepable is false for a client with too much unread, where keeping would
// go against the limit. On return the client may be gone, so callers must not hold on to it.
void Daemon::not_responding(int id, const std::string& what, bool keepable) {
    Client& c = clients_[id];
    // Only root may ask that the daemon end (the library refuses the option
    // to anyone else); from another user's connection the option is not
    // taken, so that no client can take group services from the node.
    if ((c.resp_type & kDaemonMustDie) && c.uid == 0) {
        record(0, 0, c.pid, what + ": the daemon ends");
        std::fprintf(stderr, "gssimd: %s (pid %d): the daemon ends\n", what.c_str(), c.pid);
        std::fflush(stderr);
        // Does not come back: die() ends the process, so none of the steps below run in this case.
        die(id);
    }
    // A kept client was reported when it went silent.
    if ((c.resp_type & kAnnounceWhenSlow) && !c.slow)
        submit(Ref{local_, id}, static_cast<uint32_t>(c.pid), c.version, kSlow, {});
    if (keepable && (c.resp_type & kKeepCheck)) {
        // Kept a member and pinged on; it stays until it answers or its
        // connection closes.
        record(0, 0, c.pid, what + ": kept, checked again");
        c.slow = true;
        return;
    }
    record(0, 0, c.pid, what + ": its providers leave");
    // Gone as if it had exited: its memberships end by failure, and when
    // it runs again it finds the connection closed.
    drop_client(id);
}

// Ends the daemon as its death shows: no goodbye to the other nodes, whose
// links break, nor to the clients, whose streams end.  A client reads the
// end of its stream only when the daemon has read what the client sent:
// a connection closed with requests unread reads as reset, and one shut
// for writing fails the client's answer to a ping still queued for it;
// the library takes neither for the daemon's death.  So each client
// answering its pings is read until it closes (for a settling time at
// most); the silent one `slow` cannot take its end in any case.
void Daemon::die(int slow) {
    std::vector<pollfd> open;
    for (const auto& [id, cl] : clients_) {
        if (id == slow) {
            close(cl.fd);
            continue;
        }
        // The client sees the end of its stream while what it still writes is accepted. Closing at
        // once would risk a reset, as told above.
        shutdown(cl.fd, SHUT_WR);
        open.push_back({cl.fd, POLLIN, 0});
    }
    const auto until = Clock::now() + settle();
    while (!open.empty() && Clock::now() < until) {
        poll(open.data(), open.size(), 20);
        for (auto it = open.begin(); it != open.end();) {
            uint8_t b[4096];
            ssize_t n = 0;
            while ((n = recv(it->fd, b, sizeof b, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(it->fd);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Skips destructors and the flushing of stdio buffers, which is why the message to stderr was
    // flushed before. The socket files stay behind, and listen_unix() removes them when the daemon
    // starts again.
    _exit(kDiedForSlowClient);
}

void Daemon::cut_held(int id) {
    // The client's requests pile up unread until one is only partly there
    // (its writer is stuck on the full socket, or between two pieces);
    // then the reading side is shut, so that its next write fails part
    // way through a message.  What came whole is still read afterwards.
    Client& c = clients_[id];
    // Static because 256 KiB is much for a stack. The data is only looked at (MSG_PEEK), so what
    // came whole remains in the socket for read_client().
    static uint8_t b[1 << 18];
    const ssize_t n = recv(c.fd, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return;
    size_t at = 0;
    uint16_t type = 0, len = 0;
    // Steps over whole messages until one is cut short. With a 10-byte message and then 6 bytes of
    // one whose length field says 20, at stops at 10: 6 of 24 bytes came. If the data ends exactly
    // on a message boundary, the next tick looks again.
    while (at + 4 <= static_cast<size_t>(n)) {
        std::memcpy(&type, b + at, 2);
        std::memcpy(&len, b + at + 2, 2);
        if (at + 4 + len > static_cast<size_t>(n)) break;
        at += 4u + len;
    }
    if (at == static_cast<size_t>(n)) return;
    // Clearing held lets the poll loop read the client again. It takes the whole messages, then
    // finds the end of the stream and drops the client, with the partial message lost.
    shutdown(c.fd, SHUT_RD);
    c.held = false;
    const size_t came = static_cast<size_t>(n) - at;
    record(0, 0, c.pid,
           "cut id=" + std::to_string(id) +
               (came < 4 ? std::string(" inside a message header")
                         : " inside a message of type " + std::to_string(type) + ": " +
                               std::to_string(came) + " of " + std::to_string(4u + len) +
                               " bytes came"));
}

// What a client leaves unread waits here once its socket is full; a client
// that stops reading (a stopped process, one that never reads) would have
// every notification of its groups and every ping held for it.  Past the
// limit nothing more is queued, and the next tick takes the client out: the
// callers here are in the middle of walking the clients and the groups.
void Daemon::send_local(int id, uint16_t kind, const Bytes& body) {
    // The client may have gone while its notification was on the way, perhaps from another node;
    // that is no error. A client already over the limit gets nothing more.
    auto it = clients_.find(id);
    if (it == clients_.end() || it->second.unread_full) return;
    Client& c = it->second;
    const Bytes f = frame(kind, body);
    c.out.insert(c.out.end(), f.begin(), f.end());
    flush(c.fd, c.out);
    // Judged after the flush, so what counts is what the socket did not take. The frame that
    // crosses the limit is still queued; the ones after it are not.
    if (c.out.size() > opt_.max_unread) c.unread_full = true;
}

// Closes the connection and has the coordinator end the client's memberships through kGone. The
// client is erased before submit(), because on the coordinator the engine runs inside that call
// and may try to notify this very id; it then finds nobody. References to the client are dead
// afterwards.
void Daemon::drop_client(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    record(0, 0, it->second.pid, "disconnect id=" + std::to_string(id));
    close(it->second.fd);
    clients_.erase(it);
    submit(Ref{local_, id}, 0, 0, kGone, {});
}

// ---- the engine ------------------------------------------------------------------

void Daemon::deliver(const Ref& to, uint16_t kind, const Bytes& body) {
    // Node -1 marks a scripted provider and -2 one that has gone, and neither has a connection.
    // muted_ holds nodes that have just left this side, for as long as their providers are being
    // taken out.
    if (to.node < 0 || muted_.count(to.node)) return;  // a virtual provider votes by script
    if (to.node == local_) {
        send_local(to.id, kind, body);
        return;
    }
    Out o;
    o.i32(to.id).u16(kind).bytes(body);
    peer_send(to.node, OP_NOTE, o.take());
}

// Reports a request that failed, with the request itself behind 16 bytes of head. The whole is cut
// to what a frame's length can hold: a request of 65530 bytes would make 65546, so its last 11
// bytes are left out.
void Daemon::delayed(const Ref& to, int32_t token, uint32_t proto, uint32_t rc,
                     const Bytes& request) {
    Out o;
    o.u32(K_DELAYED).i32(token).u32(proto).u32(rc).bytes(request);
    Bytes b = o.take();
    if (b.size() > 65535) b.resize(65535);
    deliver(to, K_DELAYED, b);
}

// A token is unique just within its client, so client and token together name a member. The
// pointers lead into groups_ and the member list, and hold until either changes. A member whose
// client is gone has its who replaced and is no longer found here.
Daemon::Group* Daemon::group_of(const Ref& who, int32_t token, Member** m) {
    for (auto& [name, g] : groups_)
        for (auto& mem : g.members)
            if (mem.who == who && mem.token == token) {
                if (m != nullptr) *m = &mem;
                return &g;
            }
    return nullptr;
}

// Runs on the coordinator, called by take_request(). It checks the request, turns it into a
// Proposal and queues it; refusals go back through delayed() with the request. The token is the
// first word of the body. Since enqueue() may run the protocol to its end, the group must not be
// touched after it.
void Daemon::engine_request(const Ref& who, uint32_t pid, uint32_t version, uint16_t type,
                            const Bytes& body) {
    (void)pid;
    const int32_t token = static_cast<int32_t>(u32at(body, 0));
    static const std::map<uint16_t, uint32_t> kProtoOf = {
        {R_JOIN, P_JOIN},   {R_STATE, P_STATE}, {R_MESSAGE, P_MESSAGE},        {R_LEAVE, P_LEAVE},
        {R_EXPEL, P_EXPEL}, {R_ATTRS, P_ATTRS}, {R_SUBSCRIBE, P_SUBSCRIPTION},
    };
    // A scripted failure set by the "delayed" command. It is used up by the next request that has
    // a protocol type; votes, goodbyes and unsubscribes pass by and leave it waiting.
    if (next_delayed_ && kProtoOf.count(type)) {
        delayed(who, token, kProtoOf.at(type), *next_delayed_, body);
        next_delayed_.reset();
        return;
    }
    switch (type) {
        case R_JOIN: {
            if (body.size() < kJoinBody) return delayed(who, token, P_JOIN, RC_BAD_PARAMETER, body);
            // After the token come the 84 bytes of group attributes, with the group's name 20
            // bytes into them. The provider's instance follows at 4 + 84 = 88.
            const std::string name = name_at(body, 4 + 20, 32);
            if (name.empty()) return delayed(who, token, P_JOIN, RC_INVALID_GROUP, body);
            const uint16_t instance = u16at(body, 88);
            const uint32_t id =
                pid_of(static_cast<uint16_t>(who.node < 0 ? 0 : who.node), instance);
            // The first join creates the group, and its attributes become the group's; those of
            // later joins are not looked at. Should that first join be rejected, finish() removes
            // the group again, as it has no member and nothing queued.
            auto [it, fresh] = groups_.try_emplace(name);
            Group& g = it->second;
            if (fresh) {
                g.name = name;
                g.attrs.assign(body.begin() + 4, body.begin() + 4 + kGattrSize);
            }
            // A provider id must be free among the members, in a join now running and in joins
            // still waiting. Checking members alone would let two waiting joins with the same id
            // both succeed.
            auto dup = [&](const std::vector<Member>& v) {
                return std::any_of(v.begin(), v.end(), [&](const Member& m) { return m.id == id; });
            };
            bool taken = dup(g.members) ||
                         (g.running && g.running->type == P_JOIN && dup(g.running->changing));
            for (const auto& q : g.queue) taken = taken || (q.type == P_JOIN && dup(q.changing));
            if (taken) return delayed(who, token, P_JOIN, RC_DUPLICATE_INSTANCE, body);
            Proposal p;
            p.type = P_JOIN;
            p.origin = who;
            p.origin_token = token;
            p.req = type;
            p.request = body;
            p.proposer = id;
            p.phases = g.num_phases() == 2 ? 2 : 1;
            p.time_limit = u16at(g.attrs, 16);
            // The last value, 0, means that no vote is scripted for this member, so its client has
            // to vote itself. The other fields tie the member to the connection and token its
            // notifications go to.
            p.changing.push_back(Member{id, who, token, version, 0});
            enqueue(g, std::move(p));
            return;
        }
        case R_STATE:
        case R_MESSAGE:
        case R_LEAVE:
        case R_EXPEL:
        case R_ATTRS: {
            const uint32_t proto = kProtoOf.at(type);
            Member* m = nullptr;
            Group* g = group_of(who, token, &m);
            // The sender must be a member under this token, and the body must hold the 24 bytes
            // these requests share, which are read below without further tests.
            if (g == nullptr || body.size() < 24)
                return delayed(who, token, proto, RC_BAD_MEMBER_TOKEN, body);
            Proposal p;
            p.type = proto;
            p.origin = who;
            p.origin_token = token;
            p.req = type;
            p.request = body;
            // Taken from the member found, not from the provider id in the body, so a client
            // proposes under its own id.
            p.proposer = m->id;
            p.phases = u32at(body, 16) == 2 ? 2 : 1;
            // A request without a time limit of its own takes the group's.
            p.time_limit = u16at(body, 20) != 0 ? u16at(body, 20) : u16at(g->attrs, 16);
            In in(body);
            in.skip(24);
            if (type == R_STATE || type == R_MESSAGE) {
                uint32_t l = 0;
                Bytes v;
                if (!in.u32(l) || !in.bytes(l, v))
                    return delayed(who, token, proto, RC_BAD_PARAMETER, body);
                if (type == R_STATE) {
                    p.state = v;
                    p.has_state = true;
                } else {
                    p.message = v;
                    p.has_message = true;
                }
            } else if (type == R_LEAVE) {
                uint32_t code = 0;
                in.u32(code);
                p.changing.push_back(*m);
                p.leave_info.push_back({kLeaveVoluntary, code});
            } else if (type == R_EXPEL) {
                uint32_t phase = 0, count = 0, flen = 0;
                // The count is compared with what is left before the loop, so a made-up number
                // cannot make the loop run past the body. With 12 bytes left, at most 3 ids are
                // accepted.
                if (!in.u32(phase) || !in.u32(count) || count == 0 || count > in.left() / 4)
                    return delayed(who, token, proto, RC_BAD_PARAMETER, body);
                p.deactivate_phase = phase;
                for (uint32_t i = 0; i < count; ++i) {
                    uint32_t id = 0;
                    in.u32(id);
                    auto mm = std::find_if(g->members.begin(), g->members.end(),
                                           [&](const Member& x) { return x.id == id; });
                    // One unknown provider refuses the whole request. Nothing has been queued at
                    // this point, so the providers named before it are not affected.
                    if (mm == g->members.end())
                        return delayed(who, token, proto, RC_UNKNOWN_PROVIDER, body);
                    p.changing.push_back(*mm);
                    p.leave_info.push_back({kLeaveExpelled, 0});
                }
                if (!in.u32(flen) || !in.bytes(flen, p.expel_flag))
                    return delayed(who, token, proto, RC_BAD_PARAMETER, body);
            } else {
                if (body.size() < kAttrsBody)
                    return delayed(who, token, proto, RC_BAD_PARAMETER, body);
                // Of these 84 bytes the first 20 take effect, which hold the phase count, default
                // vote and time limit. The rest is overwritten from the group in the next step.
                p.attrs.assign(body.begin() + 24, body.begin() + 24 + kGattrSize);
                // The group keeps its names.
                std::copy(g->attrs.begin() + 20, g->attrs.end(), p.attrs.begin() + 20);
                p.has_attrs = true;
            }
            enqueue(*g, std::move(p));
            return;
        }
        case R_GOODBYE: {
            Member* m = nullptr;
            Group* g = group_of(who, token, &m);
            if (g == nullptr) return;
            // A goodbye is run as a failure leave, with its own reason. That type is exempt from
            // the proposer test in start_next(), so it still runs although nobody stands behind it
            // any more.
            Proposal p;
            p.type = P_FAILURE_LEAVE;
            p.changing.push_back(*m);
            p.leave_info.push_back({kLeaveGoodbye, 0});
            // The one saying goodbye hears nothing more of the group.
            m->who = Ref{-2, 0};
            p.changing.back().who = Ref{-2, 0};
            enqueue(*g, std::move(p));
            return;
        }
        case R_VOTE:
            vote(who, body);
            return;
        case R_SUBSCRIBE:
            subscribe(who, body);
            return;
        case R_UNSUBSCRIBE:
            if (auto it = subs_.find(who); it != subs_.end()) it->second.erase(token);
            replicate();
            return;
        case R_DISSOLVE:
            record(0, 0, 0,
                   "dissolve domain node=" + std::to_string(u32at(body, 0)) + " instance=" +
                       std::to_string(u32at(body, 4)) + " size=" + std::to_string(u32at(body, 8)));
            dissolve_all();
            return;
        default:
            record(0, 0, 0, "request type " + std::to_string(type) + " ignored");
            return;
    }
}

// Queues the proposal and starts it if the group is idle. A one-phase protocol is finished inside
// this call, and an emptied group is erased with it, so g may be gone on return.
void Daemon::enqueue(Group& g, Proposal p) {
    g.queue.push_back(std::move(p));
    if (!g.running) start_next(g);
}

// Takes the next waiting proposal and runs it as far as it goes without a client's vote. It loops
// because proposals whose proposer has left are dropped on the way. finish() calls back into this
// method, so a row of one-phase proposals runs through in one call.
void Daemon::start_next(Group& g) {
    while (!g.running && !g.queue.empty()) {
        Proposal p = std::move(g.queue.front());
        g.queue.pop_front();
        // Providers that went away meanwhile drop out of what they asked.
        if (p.type != P_FAILURE_LEAVE && p.type != P_JOIN &&
            std::none_of(g.members.begin(), g.members.end(),
                         [&](const Member& m) { return m.id == p.proposer; }))
            continue;
        g.running = std::move(p);
    }
    if (!g.running) return;
    Proposal& p = *g.running;
    // Set by the "reject" command and used up by the next protocol to start, in whichever group
    // that is. A summary given with the command replaces the usual code.
    if (force_reject_) {
        force_reject_ = false;
        p.summary |= reject_summary_ != 0 ? reject_summary_ : kExplicitReject;
        return finish(g, false);
    }
    // One phase means no vote: the protocol is approved at once, and the members hear of the
    // result alone.
    if (p.phases == 1) {
        if (force_timeout_) {
            force_timeout_ = false;
            p.summary |= kTimeLimit | kDefaultApprove;
        } else {
            p.summary |= kExplicitApprove;
        }
        return finish(g, true);
    }
    // The members vote, and for a join the joiner too. The voters are copied here, so the list
    // does not follow later changes of the group. Members marked -2 have no connection and would
    // be waited for in vain, so they are taken out.
    p.voters = g.members;
    if (p.type == P_JOIN)
        for (const auto& m : p.changing) p.voters.push_back(m);
    p.voters.erase(std::remove_if(p.voters.begin(), p.voters.end(),
                                  [](const Member& m) { return m.who.node == -2; }),
                   p.voters.end());
    // The "timeout" command: a deadline of now makes the next check_timeouts() end the phase, even
    // if the group has no time limit.
    if (force_timeout_) {
        force_timeout_ = false;
        p.deadline = Clock::now();
        p.timed = true;
    } else if (p.time_limit > 0) {
        p.deadline = Clock::now() + qv::scaled_seconds(p.time_limit);
        p.timed = true;
    }
    // The proposal goes out before the scripted votes are counted, so the clients see the phase
    // even when those votes end it at once. A scripted vote of 0 is not entered, which leaves the
    // protocol waiting as for a silent provider.
    send_proposal(g, p, K_NPHASE);
    for (const auto& m : p.voters)
        if (m.who.node == -1 && m.vote != 0) p.votes[m.id] = m.vote;
    if (p.votes.size() >= p.voters.size()) conclude(g);
}

// Builds the notification for one receiver, whose own token is in the head. kind says which stage
// is told, and nphase whether it is up for a vote. given replaces the computed membership;
// merge_group() needs that, because neither side's list is complete then.
Bytes Daemon::proposal_body(const Group& g, const Proposal& p, uint16_t kind, const Member& to,
                            bool nphase, const std::vector<uint32_t>* given) {
    // The members as they are now suit a proposal or a rejection. For an approval the change is
    // applied to this copy, since finish() sends before it changes the group: with members 1/1 and
    // 2/1 and joiner 3/1, the proposal lists two and the approval three.
    std::vector<uint32_t> current;
    for (const auto& m : g.members) current.push_back(m.id);
    std::vector<uint32_t> changing;
    for (const auto& m : p.changing) changing.push_back(m.id);
    if (given != nullptr) {
        current = *given;
    } else if (kind == K_APPROVED) {
        if (p.type == P_JOIN)
            current.insert(current.end(), changing.begin(), changing.end());
        else if (p.type == P_LEAVE || p.type == P_EXPEL || p.type == P_FAILURE_LEAVE)
            current.erase(
                std::remove_if(
                    current.begin(), current.end(),
                    [&](uint32_t id) { return std::count(changing.begin(), changing.end(), id); }),
                current.end());
    }
    uint32_t whats = 0;
    const bool membership =
        p.type == P_JOIN || p.type == P_LEAVE || p.type == P_EXPEL || p.type == P_FAILURE_LEAVE;
    // A membership change is told as proposed while it is voted on, then as updated or rejected.
    // The later lines replace or add to this for the other protocol types.
    if (membership)
        whats = nphase               ? kProposedMembership
                : kind == K_APPROVED ? kUpdatedMembership
                                     : kRejectedMembership;
    if (p.type == P_STATE) whats = nphase ? kProposedState : kind == K_APPROVED ? kUpdatedState : 0;
    if (p.type == P_MESSAGE && p.has_message) whats = kUpdatedMessage;
    if (p.type == P_EXPEL) whats |= kExpelInfo;
    if (p.type == P_ATTRS) whats = nphase ? kProposedAttrs : kUpdatedAttrs;
    // Fields are collected apart from the head because the head carries the set of ids present,
    // which is known once they have been added. The ids are single bits, so they can be or-ed
    // together.
    Out fields;
    uint32_t present = 0;
    auto field = [&](uint32_t id, const Bytes& payload) {
        fields.field(id, payload);
        present |= id;
    };
    auto ids = [](const std::vector<uint32_t>& v) {
        Out o;
        o.u32(static_cast<uint32_t>(v.size()));
        for (uint32_t id : v) o.u32(id);
        return o.take();
    };
    auto value = [](const Bytes& v) {
        Out o;
        o.u32(static_cast<uint32_t>(v.size())).bytes(v);
        return o.take();
    };
    // The sequence number the group will have when this protocol ends: finish() counts up after
    // sending. The proposal and the result of one protocol thus carry the same number.
    field(F_TOKEN, Out().i32(g.seq + 1).i32(g.level).take());
    field(F_PHASE,
          Out().u16(static_cast<uint16_t>(p.phases)).u16(static_cast<uint16_t>(p.phase)).take());
    field(F_PROPOSER, Out().u32(p.proposer).take());
    field(F_WHATS, Out().u32(whats).take());
    // Starts from 12 and drops to the lowest version among the members, so the clients learn what
    // the oldest of them supports. Versions above 12 do not raise it, and a joiner counts once it
    // is a member.
    uint16_t lowest_client = 12;
    for (const auto& m : g.members)
        lowest_client = std::min<uint16_t>(lowest_client, static_cast<uint16_t>(m.version));
    field(F_LEVEL, Out().u16(5).u16(lowest_client).take());
    field(F_CURRENT, ids(current));
    if (!changing.empty()) field(F_CHANGING, ids(changing));
    if (!p.leave_info.empty()) {
        Out o;
        o.u32(static_cast<uint32_t>(p.leave_info.size()));
        for (const auto& [a, b] : p.leave_info) o.u32(a).u32(b);
        field(F_LEAVE, o.take());
    }
    if (p.type == P_EXPEL) {
        Out o;
        o.u32(p.deactivate_phase)
            .i32(static_cast<int32_t>(p.expel_flag.size()))
            .bytes(p.expel_flag);
        field(F_EXPEL, o.take());
    }
    Bytes cur = g.state;
    // On approval the new state is shown as the current one. While it is voted on, or when it was
    // rejected, the old state stays current and the new one is sent as the proposed value.
    if (kind == K_APPROVED && p.has_state) cur = p.state;
    field(F_CUR_STATE, value(cur));
    if (p.has_state && kind != K_APPROVED) field(F_PROP_STATE, value(p.state));
    if (p.has_message) field(F_MESSAGE, value(p.message));
    if (p.has_attrs) field(F_ATTRS, p.attrs);
    Out o;
    o.u32(kind)
        .i32(to.token)
        .u32(p.type)
        .u32(p.summary)
        .u16(p.time_limit)
        .zeros(2)
        .u32(present)
        .u32(0);
    o.bytes(fields.take());
    return o.take();
}

// Proposals go to those who vote; results go to the members and, for a join, to the joiner as
// well, who otherwise would not hear that it was turned down. The body is built per receiver
// because the token in it differs.
void Daemon::send_proposal(Group& g, Proposal& p, uint16_t kind) {
    std::vector<Member> to;
    if (kind == K_NPHASE) {
        to = p.voters;
    } else {
        to = g.members;
        if (p.type == P_JOIN)
            for (const auto& m : p.changing) to.push_back(m);
    }
    for (const auto& m : to) {
        if (m.who.node < 0) continue;
        deliver(m.who, kind, proposal_body(g, p, kind, m, kind == K_NPHASE));
    }
}

// Finds the protocol the vote belongs to, enters the vote and ends the phase if it was the last
// one missing. Votes that do not fit are recorded and ignored, without an answer to the client.
void Daemon::vote(const Ref& who, const Bytes& body) {
    const int32_t token = static_cast<int32_t>(u32at(body, 0));
    Member* m = nullptr;
    Group* g = group_of(who, token, &m);
    if (g == nullptr && body.size() >= 16) {
        // A joiner votes on its own join before it is a member.
        for (auto& [name, gg] : groups_)
            if (gg.running)
                for (auto& c : gg.running->changing)
                    if (c.who == who && c.token == token) {
                        g = &gg;
                        m = &c;
                    }
    }
    // An empty voter list means that the running protocol is not being voted on here, so the vote
    // has nothing to count towards.
    if (g == nullptr || !g->running || g->running->voters.empty()) {
        record(0, 0, 0, "vote outside a voting protocol ignored");
        return;
    }
    Proposal& p = *g->running;
    In in(body);
    in.skip(16);
    uint32_t v = 0, def = 0, s = 0, ml = 0;
    Bytes state, msg;
    // After 16 bytes of head come the vote, the default, and a state value and a message, each
    // behind its length. The body is read to its end before anything is changed, so a cut vote has
    // no effect at all.
    if (!in.u32(v) || !in.u32(def) || !in.u32(s) || !in.bytes(s, state) || !in.u32(ml) ||
        !in.bytes(ml, msg)) {
        record(0, 0, 0, "vote body ends early: ignored");
        return;
    }
    // One vote per phase. conclude() clears the votes when another phase starts, so the same
    // provider can vote again then.
    if (p.votes.count(m->id)) {
        record(0, 0, 0, "second vote of " + id_text(m->id) + " ignored");
        return;
    }
    p.votes[m->id] = static_cast<int>(v);
    // A state given with a vote replaces the proposed one, so the last vote that carries one
    // decides. An empty value counts as none given.
    if (s > 0) {
        p.state = state;
        p.has_state = true;
    }
    // Held back until the next phase, where conclude() makes it the protocol's message. The
    // receivers of the present phase have had theirs already.
    if (ml > 0) {
        p.next_message = msg;
        p.has_next_message = true;
    }
    if (p.votes.size() >= p.voters.size()) conclude(*g);
}

// Weighs the votes of a phase: 3 rejects and outranks 2, which asks for another phase and outranks
// approval. Approve, continue and reject together thus reject. A voter without a vote counts by
// the group's default, where 3 means reject and other values approve.
void Daemon::conclude(Group& g) {
    Proposal& p = *g.running;
    bool reject = false, more = false;
    for (const auto& m : p.voters) {
        auto it = p.votes.find(m.id);
        const int v = it != p.votes.end() ? it->second : (g.default_vote() == 3 ? 3 : 1);
        if (v == 3) reject = true;
        if (v == 2) more = true;
    }
    if (reject) {
        p.summary |= kExplicitReject;
        return finish(g, false);
    }
    if (more) {
        // Goes on with the next phase, where votes start from nothing. The message is replaced by
        // the one the votes brought, or by none, so an old message is not sent twice.
        ++p.phase;
        p.votes.clear();
        p.message = std::move(p.next_message);
        p.has_message = p.has_next_message;
        p.next_message.clear();
        p.has_next_message = false;
        if (p.time_limit > 0) p.deadline = Clock::now() + qv::scaled_seconds(p.time_limit);
        send_proposal(g, p, K_NPHASE);
        for (const auto& m : p.voters)
            if (m.who.node == -1 && m.vote != 0) p.votes[m.id] = m.vote == 2 ? 1 : m.vote;
        if (p.votes.size() >= p.voters.size()) conclude(g);
        return;
    }
    p.summary |= kExplicitApprove;
    finish(g, true);
}

void Daemon::check_timeouts() {
    const auto now = Clock::now();
    // Names are gathered first: conclude() can finish a protocol and erase its group, which would
    // break a walk over groups_. Each one is looked up again below for the same reason.
    std::vector<std::string> due;
    for (auto& [name, g] : groups_)
        if (g.running && g.running->timed && !g.running->voters.empty() &&
            now >= g.running->deadline)
            due.push_back(name);
    for (const auto& name : due) {
        auto it = groups_.find(name);
        if (it == groups_.end() || !it->second.running) continue;
        Proposal& p = *it->second.running;
        p.timed = false;
        // The summary tells that the limit passed and which way the default went. The missing
        // votes are then filled in with the default, so conclude() sees a full set; an actual
        // reject among the votes given still decides.
        p.summary |=
            kTimeLimit | (it->second.default_vote() == 3 ? kDefaultReject : kDefaultApprove);
        for (const auto& m : p.voters)
            if (!p.votes.count(m.id)) p.votes[m.id] = it->second.default_vote() == 3 ? 3 : 1;
        conclude(it->second);
    }
}

// Ends the running protocol: tells the members, applies the change if approved, then starts the
// next one. It may erase the group, after which g is dead; callers that go on look the group up by
// name first.
void Daemon::finish(Group& g, bool approved) {
    Proposal p = std::move(*g.running);
    g.running = p;  // kept while the notifications go out
    // Sent before the change is applied. A provider that leaves is still a member here and so
    // hears of its own leave, and proposal_body() works out the new membership itself.
    send_proposal(g, *g.running, approved ? K_APPROVED : K_REJECTED);
    g.running.reset();
    ++g.seq;
    std::vector<uint32_t> changing;
    for (const auto& m : p.changing) changing.push_back(m.id);
    const std::string name = g.name;
    if (approved) {
        // A state value proposed in a vote becomes the group's, whatever
        // the protocol (the first member of a group sets it on its join).
        if (p.has_state) g.state = p.state;
        // The members are changed before the subscribers are told, because members_of() reads the
        // group when it builds their notification.
        if (p.type == P_JOIN) {
            for (const auto& m : p.changing) g.members.push_back(m);
            notify_subscribers(name, kSubJoin | kSubMembership, changing);
        } else if (p.type == P_LEAVE || p.type == P_EXPEL || p.type == P_FAILURE_LEAVE) {
            g.members.erase(std::remove_if(g.members.begin(), g.members.end(),
                                           [&](const Member& m) {
                                               return std::count(changing.begin(), changing.end(),
                                                                 m.id);
                                           }),
                            g.members.end());
            if (!g.members.empty()) notify_subscribers(name, kSubLeave | kSubMembership, changing);
        } else if (p.type == P_STATE) {
            g.state = p.state;
            notify_subscribers(name, kSubState, {});
        } else if (p.type == P_ATTRS) {
            g.attrs = p.attrs;
        }
    }
    // Nobody left and nobody waiting: the subscribers hear that the group dissolved, and it goes.
    // A waiting join keeps the group in being. The name was copied above because g is destroyed
    // here.
    if (g.members.empty() && g.queue.empty()) {
        notify_subscribers(name, kSubDissolved | kSubLeave | kSubMembership, changing);
        groups_.erase(name);
        replicate();
        return;
    }
    replicate();
    start_next(g);
}

// Takes a closed client out of everything: its subscriptions, its waiting requests, its vote in
// running protocols and its memberships. The group names are collected first, since ending a
// protocol may erase groups.
void Daemon::engine_gone(const Ref& who) {
    subs_.erase(who);
    std::vector<std::string> names;
    for (auto& [name, g] : groups_) names.push_back(name);
    for (const auto& name : names) {
        auto it = groups_.find(name);
        if (it == groups_.end()) continue;
        Group& g = it->second;
        // Queued requests of the client go with it.
        g.queue.erase(std::remove_if(g.queue.begin(), g.queue.end(),
                                     [&](const Proposal& p) {
                                         return p.origin == who && p.type != P_FAILURE_LEAVE;
                                     }),
                      g.queue.end());
        // One leave gathers all the providers this client has in the group. As members they are
        // marked -2 at once, so notifications sent before the leave is finished do not go to the
        // closed connection.
        Proposal leave;
        leave.type = P_FAILURE_LEAVE;
        leave.summary = kProviderFailed;
        for (auto& m : g.members)
            if (m.who == who) {
                leave.changing.push_back(m);
                leave.leave_info.push_back({kLeaveFailure, 0});
                m.who = Ref{-2, 0};  // nobody to tell any more
            }
        if (g.running) {
            Proposal& p = *g.running;
            const bool own = p.origin == who && p.type == P_JOIN;
            // Its votes go with it: the protocol ends only once every
            // voter left has voted, not when as many votes are in.
            p.voters.erase(std::remove_if(p.voters.begin(), p.voters.end(),
                                          [&](const Member& m) {
                                              if (m.who != who) return false;
                                              p.votes.erase(m.id);
                                              return true;
                                          }),
                           p.voters.end());
            if (own) {
                // The members asked to vote on its join hear it ended.
                p.summary |= kProviderFailed;
                finish(g, false);
                // Ending the join may have removed a group that had no other member, and g with
                // it.
                if (!groups_.count(name)) continue;
            } else if (!p.voters.empty() && p.votes.size() >= p.voters.size()) {
                // The client may have been the last one waited for; with it gone from the voters,
                // the votes that are in complete the phase.
                conclude(g);
            }
        }
        // The leave waits behind whatever is running. The copies in the proposal are marked -2 as
        // well, as they were taken before the members were.
        if (!leave.changing.empty()) {
            for (auto& c : leave.changing) c.who = Ref{-2, 0};
            enqueue(g, std::move(leave));
        } else if (!groups_.count(name)) {
            continue;
        } else if (g.members.empty() && !g.running && g.queue.empty()) {
            groups_.erase(name);
        } else if (!g.running) {
            start_next(g);
        }
    }
    replicate();
}

// Tells the other members that this client's providers do not answer. The membership stays as it
// is; if the client is not kept, a kGone follows and does the rest.
void Daemon::engine_slow(const Ref& who) {
    for (const auto& [name, g] : groups_) {
        std::vector<uint32_t> ids;
        for (const auto& m : g.members)
            if (m.who == who) ids.push_back(m.id);
        if (!ids.empty()) announce(g, kNoResponse, ids, &who);
    }
}

// An announcement is outside the protocols: no vote and no new sequence number. The token in it is
// the receiver's own. except may be null, and the list of ids may be empty, as when the domain
// dissolves.
void Daemon::announce(const Group& g, uint32_t summary, const std::vector<uint32_t>& ids,
                      const Ref* except) {
    for (const auto& m : g.members) {
        if (m.who.node < 0 || (except != nullptr && m.who == *except)) continue;
        Out o;
        o.u32(K_ANNOUNCE).i32(m.token).u32(summary).u32(static_cast<uint32_t>(ids.size()));
        for (uint32_t id : ids) o.u32(id);
        deliver(m.who, K_ANNOUNCE, o.take());
    }
}

// Gathers the node's clients from memberships and subscriptions, then ends them one by one. The
// set is needed because engine_gone() changes both containers, and it also names a client once
// that has several providers.
void Daemon::engine_node_gone(int node) {
    std::set<Ref> refs;
    for (auto& [name, g] : groups_)
        for (auto& m : g.members)
            if (m.who.node == node) refs.insert(m.who);
    for (auto& [ref, s] : subs_)
        if (ref.node == node) refs.insert(ref);
    for (const auto& r : refs) engine_gone(r);
}

// ---- subscriptions -----------------------------------------------------------------

std::vector<uint32_t> Daemon::members_of(const std::string& group) const {
    std::vector<uint32_t> out;
    // Two names stand for lists that are no groups: the hosts as NODE/0, and their adapters as
    // NODE/NETWORK, so node 3 with networks 0 and 1 gives 3/0 and 3/1. An unknown group gives an
    // empty list.
    if (group == "HostMembership") {
        for (int n : host_members_) out.push_back(pid_of(static_cast<uint16_t>(n), 0));
    } else if (group == "allAdapterMembership") {
        for (int n : host_members_)
            if (nodes_.count(n))
                for (const auto& [net, addr] : nodes_.at(n).adapters)
                    out.push_back(pid_of(static_cast<uint16_t>(n), static_cast<uint16_t>(net)));
    } else if (auto it = groups_.find(group); it != groups_.end()) {
        for (const auto& m : it->second.members) out.push_back(m.id);
    }
    return out;
}

// Builds one subscription notification. type selects the parts: the whole membership, the
// providers changing, the state. Membership and state are read from the present tables, so callers
// change those first. no_members leaves the membership empty, for a group told as dissolved while
// it still exists.
void Daemon::send_sub(const Ref& to, int32_t token, const Sub& s, uint32_t type,
                      const std::vector<uint32_t>& changing, bool no_members) {
    auto ids = [](const std::vector<uint32_t>& v) {
        Out o;
        o.u32(static_cast<uint32_t>(v.size()));
        for (uint32_t id : v) o.u32(id);
        return o.take();
    };
    auto addr_of = [&](uint32_t id) -> uint32_t {
        const int n = static_cast<int>(id >> 16), net = static_cast<int>(id & 0xffff);
        if (!nodes_.count(n)) return 0;
        for (const auto& [nw, a] : nodes_.at(n).adapters)
            if (nw == net) return a;
        return 0;
    };
    // The addresses stand in the same order as the ids in the matching field, so a receiver can
    // pair them by position. An adapter no longer in the description gets address 0 and keeps its
    // place.
    auto alias = [&](uint32_t flag, const std::vector<uint32_t>& v) {
        Out o;
        o.u32(flag).u32(0).i32(static_cast<int32_t>(v.size())).i32(4);
        for (uint32_t id : v) o.u32(addr_of(id));
        return o.take();
    };
    const auto full = no_members ? std::vector<uint32_t>{} : members_of(s.group);
    Out f;
    if (type & kSubMembership) f.field(F_CURRENT, ids(full));
    if (!changing.empty() && (type & (kSubJoin | kSubLeave))) f.field(F_CHANGING, ids(changing));
    if (type & kSubState) {
        auto it = groups_.find(s.group);
        const Bytes st = it != groups_.end() ? it->second.state : Bytes{};
        f.field(F_CUR_STATE, Out().u32(static_cast<uint32_t>(st.size())).bytes(st).take());
    }
    if (s.group == "allAdapterMembership") {
        type |= kSubSpecial;
        f.field(F_SPECIAL, Out().i32(0).u32(0).take());
        if ((type & kSubLeave) && !changing.empty()) {
            Out d;
            d.u32(static_cast<uint32_t>(changing.size()));
            for (size_t i = 0; i < changing.size(); ++i) d.u32(1).u32(0);
            f.field(F_LEAVE, d.take());
        }
        f.field(F_CUR_ALIAS, alias(2, full));
        if (!changing.empty()) f.field(F_CHG_ALIAS, alias(4, changing));
    }
    auto git = groups_.find(s.group);
    Out o;
    o.u32(K_SUBSCRIPTION).i32(token).u32(type);
    // The host and adapter lists are not in groups_, so they carry sequence number 0.
    o.i32(git != groups_.end() ? git->second.seq : 0).i32(0);
    o.i32(s.group == "HostMembership" && host_ack_ ? 1 : 0);
    o.bytes(f.take());
    deliver(to, K_SUBSCRIPTION, o.take());
}

// Keeps the subscription and, if the group exists or is one of the two host lists, answers at once
// with the membership. For a group not there yet nothing is sent; first_sent stays false, and the
// first notification then brings the whole membership. A second subscription with the same token
// replaces the first.
void Daemon::subscribe(const Ref& who, const Bytes& body) {
    if (body.size() < kSubscribeBody) return;
    const int32_t token = static_cast<int32_t>(u32at(body, 0));
    Sub s;
    s.ctrl = u32at(body, 4);
    s.group = name_at(body, 8, 32);
    if (s.group.empty()) return delayed(who, token, P_SUBSCRIPTION, RC_INVALID_GROUP, body);
    const bool special = s.group == "HostMembership" || s.group == "allAdapterMembership";
    if (special || groups_.count(s.group)) {
        uint32_t type = kSubMembership;
        if ((s.ctrl & 1) && !special) type |= kSubState;
        send_sub(who, token, s, type, {});
        s.first_sent = true;
    }
    subs_[who][token] = s;
    replicate();
}

// Tells a change to the subscribers of one group, fitted to each: the whole membership is added
// for one that has heard nothing yet, and the state is left out unless it was asked for. If
// nothing remains, as for a state change to a subscriber without that option, none is sent.
void Daemon::notify_subscribers(const std::string& group, uint32_t type,
                                const std::vector<uint32_t>& changing) {
    for (auto& [ref, list] : subs_)
        for (auto& [token, s] : list) {
            if (s.group != group) continue;
            uint32_t t = type;
            if (!s.first_sent) t |= kSubMembership;
            if (!(s.ctrl & 1)) t &= ~kSubState;
            if (t == 0) continue;
            send_sub(ref, token, s, t, changing);
            s.first_sent = true;
        }
    // A dissolved group ends its subscriptions, once they have been told. A client that wants to
    // hear of a new group of that name has to subscribe again.
    if (type & kSubDissolved)
        for (auto& [ref, list] : subs_)
            for (auto it = list.begin(); it != list.end();)
                it = it->second.group == group ? list.erase(it) : std::next(it);
}

// Compares the old hosts with host_members_, which must already hold the new ones because
// send_sub() lists the members from it. Hosts and adapters are told separately, and nodes that
// left before nodes that came.
void Daemon::host_changed(const std::set<int>& before) {
    std::vector<uint32_t> gone, came, agone, acame;
    for (int n : before)
        if (!host_members_.count(n)) {
            gone.push_back(pid_of(static_cast<uint16_t>(n), 0));
            for (const auto& [net, a] : nodes_[n].adapters)
                agone.push_back(pid_of(static_cast<uint16_t>(n), static_cast<uint16_t>(net)));
        }
    for (int n : host_members_)
        if (!before.count(n)) {
            came.push_back(pid_of(static_cast<uint16_t>(n), 0));
            for (const auto& [net, a] : nodes_[n].adapters)
                acame.push_back(pid_of(static_cast<uint16_t>(n), static_cast<uint16_t>(net)));
        }
    if (!gone.empty()) {
        notify_subscribers("HostMembership", kSubLeave | kSubMembership, gone);
        notify_subscribers("allAdapterMembership", kSubLeave | kSubMembership, agone);
    }
    if (!came.empty()) {
        notify_subscribers("HostMembership", kSubJoin | kSubMembership, came);
        notify_subscribers("allAdapterMembership", kSubJoin | kSubMembership, acame);
    }
}

// Ends the groups without any protocol: members get an announcement, subscribers a dissolved
// notification. Protocols running or waiting go with the groups. The tables are cleared last,
// since both messages are built from them.
void Daemon::dissolve_all() {
    for (auto& [name, g] : groups_) {
        announce(g, kDissolved, {});
        std::vector<uint32_t> ids;
        for (const auto& m : g.members) ids.push_back(m.id);
        notify_subscribers(name, kSubDissolved | kSubLeave | kSubMembership, ids);
    }
    groups_.clear();
    replicate();
}

// ---- other nodes ---------------------------------------------------------------------

int Daemon::claim() const { return Clock::now() - started_ > settle() ? coordinator() : -1; }

// A node counts as live when its link is up and the heartbeat daemon, if there is one, does not
// speak against it. Heartbeats alone are not enough: without a link nothing could be sent to it. A
// linked node that was heard once and is now missing from the alive list is not live.
bool Daemon::gs_live(int node) const {
    if (node == local_) return true;
    auto it = peers_.find(node);
    if (it == peers_.end() || !it->second.up) return false;
    // A heartbeat daemon that has not heard a linked node yet (it started
    // with this one) tells nothing of it.  Counted dead, the node would make
    // this one its own coordinator for a moment, and as such take the
    // providers of the nodes it holds from the real coordinator's copy out
    // of their groups: their peers would hear them leave while they stay.
    return !hb_seen_ || hb_alive_.count(node) || !hb_heard_.count(node);
}

// Worked out on each call, so the answer can change with a link or heartbeat. The adopted node
// holds the role as long as it is live; otherwise it falls to the lowest live number, as nodes_ is
// ordered by number. With 2, 3 and 5 live and 3 adopted, it is 3.
int Daemon::coordinator() const {
    if (adopted_ >= 0 && gs_live(adopted_)) return adopted_;
    for (const auto& [n, d] : nodes_)
        if (gs_live(n)) return n;
    return local_;
}

// Without this port the node cannot be dialled, but it still dials the nodes numbered below it.
// The descriptor is set to -1 on failure, which keeps it out of the poll set.
void Daemon::open_peers() {
    peer_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(peer_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(peer_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(peer_fd_, 16) != 0) {
        record(0, 0, 0, std::string("group-services port: ") + std::strerror(errno));
        close(peer_fd_);
        peer_fd_ = -1;
    }
}

void Daemon::accept_peer() {
    const int fd = accept4(peer_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Frames between nodes are small and waited for, so they are sent without the delay TCP uses
    // to gather small writes.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    unsorted_.push_back({fd, {}});
}

// Looks after the links: finds silent ones, keeps quiet ones alive, forgets nodes that lost their
// place, and dials. Lost links are gathered and handled after the walk because peer_lost() sets
// off liveness_changed(), which looks through the same table.
void Daemon::peer_tick() {
    const auto now = Clock::now();
    // A link that stays silent (a node cut off or gone without a word) is
    // lost, as is a dial nobody answers; quiet links are kept alive.
    std::vector<int> silent;
    for (auto& [n, p] : peers_) {
        if (p.fd < 0) continue;
        if (!p.up) {
            if (p.outgoing && now >= p.deadline) silent.push_back(n);
            continue;
        }
        if (now - p.last_in > link_timeout()) {
            record(0, 0, 0, "link to node " + std::to_string(n) + " silent");
            silent.push_back(n);
        } else if (now >= p.next_ping) {
            // Pings go at a quarter of the timeout, so several fit into it: with a timeout of 4 s,
            // one every second. They are sent on a busy link too, and the other side counts them
            // as any incoming data.
            p.next_ping = now + link_timeout() / 4;
            peer_send(n, OP_PING, {});
        }
    }
    for (int n : silent) peer_lost(n);
    std::vector<int> unlinked;
    for (int n : undescribed_)
        if (peers_[n].fd < 0) unlinked.push_back(n);
    if (!unlinked.empty()) {
        for (int n : unlinked) forget(n);
        liveness_changed();
    }
    // Each node dials the nodes numbered below it; the others dial it.
    for (const auto& [n, d] : nodes_) {
        if (n >= local_ || d.adapters.empty()) continue;
        // With heartbeats known, a node not reported alive is not dialled, as the attempt would
        // just run into its deadline.
        if (hb_seen_ && !hb_alive_.count(n)) continue;
        Peer& p = peers_[n];
        if (p.fd >= 0 || now < p.next_try) continue;
        p.next_try = now + std::chrono::milliseconds(200);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = d.adapters.front().second;
        // EINPROGRESS is the normal answer of a non-blocking connect. The end of it shows up in
        // run() as writability, or here as a passed deadline.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            close(fd);
            continue;
        }
        p.fd = fd;
        p.outgoing = true;
        p.up = false;
        p.deadline = now + link_timeout();
        p.in.clear();
        p.out.clear();
    }
}

// Frames and queues an operation for a node. With no descriptor for the node it is dropped
// silently: requests are covered by the outstanding list, and a new link starts with a fresh copy
// from the coordinator. While a dial is still under way the frame waits in the queue.
void Daemon::peer_send(int node, uint8_t op, const Bytes& payload) {
    auto it = peers_.find(node);
    if (it == peers_.end() || it->second.fd < 0) return;
    Out o;
    o.u32(static_cast<uint32_t>(1 + payload.size())).raw(&op, 1).bytes(payload);
    const Bytes f = o.take();
    it->second.out.insert(it->second.out.end(), f.begin(), f.end());
    if (it->second.up) flush(it->second.fd, it->second.out);
}

void Daemon::read_peer(int node) {
    Peer& p = peers_[node];
    uint8_t b[65536];
    const ssize_t n = recv(p.fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        if (!p.in.empty() && n > 0) {
        }
        // Frames already received are still taken before the link goes.
        if (p.in.size() < 4) return peer_lost(node);
    }
    if (n > 0) {
        p.in.insert(p.in.end(), b, b + n);
        p.last_in = Clock::now();
    }
    // The entry is looked up on each pass because handling a frame can lose the link, which
    // empties its buffer, or forget the node.
    while (peers_.count(node) && peers_[node].in.size() >= 4) {
        Peer& q = peers_[node];
        const uint32_t len = u32at(q.in, 0);
        // A length of 0 has no operation byte, and one above 64 MiB is taken for a broken stream.
        // After either, the next frame's start cannot be found, so the link is dropped; it will be
        // dialled again.
        if (len == 0 || len > (1u << 26)) return peer_lost(node);
        if (q.in.size() < 4u + len) break;
        Bytes f(q.in.begin() + 4, q.in.begin() + 4 + len);
        q.in.erase(q.in.begin(), q.in.begin() + 4 + len);
        peer_frame(node, f);
    }
    // Now that the whole frames are handled, the end of the stream counts. A partial frame in the
    // buffer is lost with it.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) peer_lost(node);
}

// Carries out one frame of a linked node; the caller made sure it has its operation byte. Payloads
// that end early are mostly ignored without closing the link. A newer daemon's unknown operation
// is recorded and passed over.
void Daemon::peer_frame(int node, const Bytes& f) {
    const uint8_t op = f[0];
    In in(f.data() + 1, f.size() - 1);
    switch (op) {
        case OP_HELLO: {
            int32_t from = 0, claimed = -1;
            in.i32(from);
            in.i32(claimed);
            peers_[node].greeted = true;
            peers_[node].claim = claimed;
            uint32_t inst = 0;
            if (in.u32(inst)) peers_[node].instance = inst;
            // While still settling, this node takes the coordinator a running node names and does
            // not choose its own. A node that is settling too claims -1, and nothing is adopted
            // from it.
            if (claimed >= 0 && Clock::now() - started_ <= settle()) adopted_ = claimed;
            // The coordinator gives a newly linked node the full state at once, so it can take
            // over later without having seen the earlier changes.
            if (is_coordinator()) peer_send(node, OP_SNAP, snapshot());
            liveness_changed();
            return;
        }
        case OP_REQ: {
            int32_t n = 0, id = 0;
            uint32_t pid = 0, version = 0, seq = 0;
            uint16_t type = 0;
            Bytes body;
            if (!in.i32(n) || !in.i32(id) || !in.u32(pid) || !in.u32(version) || !in.u32(seq) ||
                !in.u16(type) || !in.bytes(in.left(), body))
                return;
            // The sender's view of the coordinator may be out of date. The request goes on under
            // its original node and number, so it is still recognised if it comes twice.
            if (!is_coordinator()) return forward(Ref{n, id}, pid, version, seq, type, body);
            // Set by the "deaf" command. No acknowledgement goes back, so the sender keeps the
            // request and sends it again.
            if (deaf_) {
                record(0, 0, static_cast<int>(pid),
                       "request " + std::to_string(seq) + " of node " + std::to_string(n) +
                           " dropped (deaf)");
                return;
            }
            take_request(n, seq, Ref{n, id}, pid, version, type, body);
            return;
        }
        case OP_NOTE: {
            int32_t id = 0;
            uint16_t kind = 0;
            Bytes body;
            if (!in.i32(id) || !in.u16(kind) || !in.bytes(in.left(), body)) return;
            send_local(id, kind, body);
            return;
        }
        case OP_DONE: {
            uint32_t seq = 0;
            // The acknowledgement covers the earlier numbers too: with 4, 5 and 6 outstanding, a 5
            // leaves 6.
            if (in.u32(seq))
                outstanding_.erase(outstanding_.begin(), outstanding_.upper_bound(seq));
            return;
        }
        case OP_SNAP: {
            Bytes b;
            in.bytes(in.left(), b);
            // Copies from a node this one does not follow are dropped, so two sides that have just
            // met do not overwrite each other's groups.
            if (node == coordinator()) restore(b);
            return;
        }
        case OP_CLAIM: {
            int32_t claimed = -1;
            if (in.i32(claimed)) peers_[node].claim = claimed;
            follow_sides();
            return;
        }
        case OP_PING:
            return;
        case OP_MERGE: {
            Bytes b;
            in.bytes(in.left(), b);
            Offer o;
            std::set<int> hosts;
            // The sender names this node and this node names the sender. Passing the offer on
            // would send it straight back, so it ends here.
            if (!is_coordinator() && coordinator() == node) {
                record(0, 0, 0, "groups offered by node " + std::to_string(node) + " dropped");
                return;
            }
            if (!is_coordinator()) {
                // Named coordinator by the sender, not (any more) by this
                // node: the offer goes on to the one this node names.
                record(0, 0, 0,
                       "groups offered by node " + std::to_string(node) + " go on to node " +
                           std::to_string(coordinator()));
                return peer_send(coordinator(), OP_MERGE, b);
            }
            // A copy that does not parse is dropped before anything was changed. The offer's
            // sender and time are filled in afterwards, as the copy itself does not carry them.
            if (!parse(b, o, hosts)) {
                record(0, 0, 0, "groups offered by node " + std::to_string(node) + ": bad copy");
                return;
            }
            o.from = node;
            o.since = Clock::now();
            record(0, 0, 0,
                   "node " + std::to_string(node) + " offers its side's " +
                       std::to_string(o.groups.size()) + " groups");
            offer_ = std::move(o);
            take_offer();
            return;
        }
        default:
            record(0, 0, 0,
                   "link to node " + std::to_string(node) + ": unknown operation " +
                       std::to_string(op));
    }
}

// Closes the link and resets its entry, with unsent and partly received frames, but keeps the
// entry so that the time of the next try has a place. It ends in liveness_changed(), which may
// move the coordinator and take providers out, so callers must not hold references into peers_ or
// groups_ across it.
void Daemon::peer_lost(int node) {
    auto it = peers_.find(node);
    if (it == peers_.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    const bool was_up = it->second.up;
    it->second = Peer{};
    it->second.next_try = Clock::now() + std::chrono::milliseconds(200);
    if (was_up) record(0, 0, 0, "link to node " + std::to_string(node) + " lost");
    liveness_changed();
}

// Way into the engine for this node's own clients. On the coordinator the request is taken
// directly, with number 0 because it cannot be lost on the way. Elsewhere it is numbered and kept
// until the coordinator has acknowledged it.
void Daemon::submit(const Ref& who, uint32_t pid, uint32_t version, uint16_t type,
                    const Bytes& body) {
    if (is_coordinator()) return take_request(local_, 0, who, pid, version, type, body);
    // Votes are not kept: a protocol that a new coordinator takes over
    // asks for them again.
    uint32_t seq = 0;
    if (type != R_VOTE) {
        seq = ++fwd_seq_;
        // The timer is set when the list was empty. Setting it for each request would let a steady
        // stream of new ones put off the resending of an old one.
        if (outstanding_.empty()) resend_at_ = Clock::now() + kResend;
        outstanding_[seq] = Fwd{who, pid, version, type, body};
    }
    forward(who, pid, version, seq, type, body);
}

void Daemon::forward(const Ref& who, uint32_t pid, uint32_t version, uint32_t seq, uint16_t type,
                     const Bytes& body) {
    const int c = coordinator();
    // The role may have come to this node since the request was numbered; it is then taken here
    // under the same number, which also clears it from the outstanding list.
    if (c == local_) return take_request(who.node, seq, who, pid, version, type, body);
    Out o;
    o.i32(who.node).i32(who.id).u32(pid).u32(version).u32(seq).u16(type).bytes(body);
    peer_send(c, OP_REQ, o.take());
}

// Takes a request exactly once, although it may arrive several times or by way of an old
// coordinator. node and seq name it, accepted_ holds the highest number taken per node, and done()
// tells the sender to forget it. Number 0 marks requests that are neither checked for repeats nor
// acknowledged.
void Daemon::take_request(int node, uint32_t seq, const Ref& who, uint32_t pid, uint32_t version,
                          uint16_t type, const Bytes& body) {
    auto done = [&] {
        if (seq == 0) return;
        if (node == local_)
            outstanding_.erase(outstanding_.begin(), outstanding_.upper_bound(seq));
        else
            peer_send(node, OP_DONE, Out().u32(seq).take());
    };
    if (offer_ && node != local_ && offer_->nodes().count(node)) {
        // Its side's groups are not taken yet: the node sends it again.
        return;
    }
    // A node's daemon started again numbers its requests from 1 again.
    const uint32_t inst = node == local_            ? instance_
                          : peers_.count(node) != 0 ? peers_[node].instance
                                                    : 0;
    auto& [taken_inst, taken] = accepted_[node];
    // Say 40 requests were taken from a node whose daemon then starts again. Its new request 1
    // would look like a repeat of an old one, so a changed instance sets the count back to 0.
    if (inst != 0 && taken_inst != inst) {
        taken_inst = inst;
        taken = 0;
    }
    if (seq != 0 && seq <= taken) {
        // Sent again after the old coordinator had taken it.
        return done();
    }
    if (type == kGone)
        engine_gone(who);
    else if (type == kSlow)
        engine_slow(who);
    else
        engine_request(who, pid, version, type, body);
    // Entered before the state is replicated, so the copy the other nodes get holds both the
    // effect of the request and its number. A new coordinator then recognises the request if the
    // sender repeats it.
    if (seq != 0) accepted_[node].second = seq;
    // Every node holds what was taken (and the protocols now running)
    // before the sender forgets the request.
    if (type != R_VOTE) replicate();
    done();
}

void Daemon::resend_outstanding() {
    resend_at_ = Clock::now() + kResend;
    // A copy is walked because forward() may take a request on this node, and that erases entries
    // from outstanding_.
    const auto copy = outstanding_;
    for (const auto& [seq, f] : copy) forward(f.who, f.pid, f.version, seq, f.type, f.body);
}

// Resets what a vote has changed so far, for a protocol that another coordinator starts over. A
// message may have been replaced by one from a vote, so it is read again from the original
// request, with its length at byte 24 and its text from 28. start_next() fills in voters and
// deadline anew.
void Daemon::from_first_phase(Proposal& p) {
    p.phase = 1;
    p.votes.clear();
    if (p.type == P_MESSAGE && p.request.size() >= 28) {
        const uint32_t l = u32at(p.request, 24);
        if (l <= p.request.size() - 28) {
            p.message.assign(p.request.begin() + 28, p.request.begin() + 28 + static_cast<long>(l));
            p.has_message = true;
        }
    }
    p.voters.clear();
    p.summary = 0;
    p.timed = false;
}

// Runs when this node becomes coordinator, on the copy the old one sent last. Votes are not part
// of that copy, so a running protocol cannot simply be resumed.
void Daemon::take_over() {
    // The protocols the old coordinator had running: one whose proposer
    // is gone ends rejected, so that the members who were asked to vote
    // are not left waiting; the others run again from their first phase.
    std::vector<std::string> names;
    for (auto& [name, g] : groups_)
        if (g.running) names.push_back(name);
    for (const auto& name : names) {
        Group& g = groups_[name];
        Proposal& p = *g.running;
        // A req of 0 means that no client asked for the protocol, so there is no proposer to miss.
        // Otherwise its node must be live and, for a client of this node, still connected.
        const bool gone = p.req != 0 && (!gs_live(p.origin.node) ||
                                         (p.origin.node == local_ && !clients_.count(p.origin.id)));
        record(0, 0, 0,
               "protocol " + std::to_string(p.type) + " of group " + name +
                   (gone ? " ends: its proposer is gone" : " runs again"));
        if (gone) {
            p.summary |= kProviderFailed;
            finish(g, false);
            continue;
        }
        // Put at the front of the queue, so it runs before the proposals that were already waiting
        // behind it.
        Proposal again = std::move(p);
        from_first_phase(again);
        g.running.reset();
        g.queue.push_front(std::move(again));
        start_next(g);
    }
    // What this node sent to the old coordinator and it had not taken.
    const auto mine = std::move(outstanding_);
    outstanding_.clear();
    for (const auto& [seq, f] : mine)
        take_request(local_, seq, f.who, f.pid, f.version, f.type, f.body);
}

// Brings everything that depends on who is live up to date: the coordinator, the providers of lost
// nodes and the host membership. It compares with the values of the last call, so calling it
// without a change is harmless; it is called on each tick and after changes to links, heartbeats
// or adoption.
void Daemon::liveness_changed() {
    std::set<int> live;
    for (const auto& [n, d] : nodes_)
        if (gs_live(n)) live.insert(n);
    const int c = coordinator();
    const bool coordinator_changed = c != last_coordinator_;
    if (coordinator_changed) {
        record(0, 0, 0, "coordinator node " + std::to_string(c));
        // What this node held as its side's coordinator goes to the new one,
        // which takes the members it does not know.
        if (last_coordinator_ == local_ && c != local_ && (!groups_.empty() || !subs_.empty()))
            offer_to(c);
        last_coordinator_ = c;
        // A dead coordinator is given up for good, so it does not get the role back by returning.
        // tick() adopts the one chosen now.
        if (adopted_ >= 0 && !gs_live(adopted_)) adopted_ = -1;
    }
    // last_coordinator_ was set above, before this work starts, because what follows can lead back
    // here and must not begin the change a second time.
    if (coordinator_changed && c == local_) take_over();
    if (coordinator_changed && c != local_) resend_outstanding();
    if (live != gs_live_set_) {
        // The new set is stored before the providers leave, so a nested call does not find the
        // same nodes gone again. Just the coordinator acts on it; the other nodes get the result
        // as a copy.
        const std::set<int> before = gs_live_set_;
        gs_live_set_ = live;
        if (c == local_) {
            // The nodes that left this side hear nothing of the leaves:
            // their own coordinator tells them what happened.  (A node
            // that started while the others' heartbeats were not heard yet
            // takes their providers out of its copy; its links still reach
            // them, and they would hear leaves that never happened.)
            for (int n : before)
                if (!live.count(n)) muted_.insert(n);
            for (int n : before)
                if (!live.count(n)) {
                    record(0, 0, 0,
                           "node " + std::to_string(n) +
                               " is gone from the live nodes: its providers leave");
                    engine_node_gone(n);
                }
            muted_.clear();
        }
    }
    if (c == local_) {
        // Whatever way this node came to coordinate (a death it saw, a
        // coordinator it stopped naming, a copy it took), a member or
        // subscriber on a node without a link leaves: its death is never
        // lost on the way to group membership.  (A linked node the
        // heartbeat daemon has not heard yet keeps its members.)
        auto gone = [&](int n) {
            if (n < 0 || n == local_ || live.count(n)) return false;
            auto it = peers_.find(n);
            return it == peers_.end() || !it->second.up;
        };
        // The nodes are collected before the leaves start, as engine_node_gone() changes the
        // groups and subscriptions being walked here.
        std::set<int> named;
        for (auto& [name, g] : groups_)
            for (auto& m : g.members)
                if (gone(m.who.node)) named.insert(m.who.node);
        for (auto& [ref, list] : subs_)
            if (gone(ref.node)) named.insert(ref.node);
        for (int n : named) {
            record(0, 0, 0, "node " + std::to_string(n) + " is gone: its providers leave");
            engine_node_gone(n);
        }
    }
    // Host membership follows the heartbeat daemon once it has spoken, and the links until then. A
    // host can thus be a member although its group-services daemon is not linked.
    const std::set<int> hosts = hb_seen_ ? hb_alive_ : live;
    // The coordinator tells the subscribers and the other nodes about the change. The others just
    // store the set, so that a takeover compares against the right one.
    if (hosts != host_members_ && c == local_) {
        const std::set<int> before = host_members_;
        host_members_ = hosts;
        host_changed(before);
        replicate();
    } else if (c != local_) {
        host_members_ = hosts;
    }
}

std::chrono::milliseconds Daemon::link_timeout() const {
    // Never below two seconds: a busy node answers late, not never.
    return std::max(settle(), std::chrono::milliseconds(2000));
}

std::chrono::milliseconds Daemon::merge_hold() const {
    // With the domain's mastership delegated, the master hears of the other
    // side and may dissolve one before the groups come together; its answer
    // takes round trips between the nodes that no time scale shortens.
    if (opt_.master.empty()) return std::chrono::milliseconds(0);
    // With settle() at 4 s this is the larger of 12 s and 15 s, so 15 s. Shortening the time scale
    // does not bring it below that.
    return std::max(3 * settle(), std::chrono::milliseconds(15000));
}

// Sends the claim when it differs from the one sent last. A node linked later needs no repeat, as
// the hello carries the claim as well.
void Daemon::send_claim() {
    const int32_t c = claim();
    if (c == claim_sent_) return;
    claim_sent_ = c;
    for (auto& [n, p] : peers_)
        if (p.up) peer_send(n, OP_CLAIM, Out().i32(c).take());
}

// The nodes with members or subscribers in the offer, without the negative marks. take_request()
// holds back requests from these nodes, and take_offer() waits until they are live.
std::set<int> Daemon::Offer::nodes() const {
    std::set<int> out;
    for (const auto& [name, g] : groups)
        for (const auto& m : g.members)
            if (m.who.node >= 0) out.insert(m.who.node);
    for (const auto& [ref, list] : subs)
        if (ref.node >= 0) out.insert(ref.node);
    return out;
}

// Two sides that each chose a coordinator and then linked name one: the
// lower-numbered of the two, as a single side would have chosen.  The
// other coordinator offers it its side's groups; the nodes of its side
// follow it.
void Daemon::follow_sides() {
    const auto now = Clock::now();
    if (now - started_ <= settle()) return;
    const int c = coordinator();
    // A node that does not coordinate watches its coordinator's own claim: if that now names
    // another live node, this one follows. If the new one is not linked here yet, nothing happens
    // and a later tick tries again.
    if (c != local_) {
        auto it = peers_.find(c);
        if (it == peers_.end() || !it->second.up) return;
        const int to = it->second.claim;
        if (to < 0 || to == c || to == local_ || to == adopted_ || !gs_live(to)) return;
        record(0, 0, 0,
               "node " + std::to_string(c) + " names coordinator " + std::to_string(to) +
                   ": followed");
        adopted_ = to;
        liveness_changed();
        return;
    }
    // Looks for a lower-numbered node that names itself and is live here. Say 1 leads 1 and 2,
    // while 3 leads 3 and 4. When they link, 3 finds 1 and gives way; 1 sees the higher number and
    // stays; 4 follows once 3's claim names 1. Of several, the lowest is taken.
    int other = -1;
    for (const auto& [n, p] : peers_) {
        if (!p.up || !p.greeted || !gs_live(n)) continue;
        const int x = p.claim;
        if (x < 0 || x >= local_ || !gs_live(x)) continue;
        auto xi = peers_.find(x);
        if (xi == peers_.end() || xi->second.claim != x) continue;
        if (other < 0 || x < other) other = x;
    }
    // Keeps the time of first sight for the present candidate alone. If the other side goes away
    // or another takes its place, the waiting starts over.
    for (auto it = foreign_since_.begin(); it != foreign_since_.end();)
        it = it->first == other ? std::next(it) : foreign_since_.erase(it);
    if (other < 0) return;
    const auto [at, fresh] = foreign_since_.emplace(other, now);
    // With no groups or subscriptions there is nothing to bring together, so the change is made
    // without the wait.
    const bool holding = !groups_.empty() || !subs_.empty();
    if (fresh) record(0, 0, 0, "node " + std::to_string(other) + " coordinates another side");
    if (holding && now - at->second < merge_hold()) return;
    foreign_since_.clear();
    // The change itself happens in liveness_changed(): it sees a new coordinator, offers this
    // side's groups to it and sends the outstanding requests there.
    adopted_ = other;
    liveness_changed();
}

// The offer is a normal copy of the state under another operation. This node keeps its own tables
// until the new coordinator's copy replaces them.
void Daemon::offer_to(int c) {
    record(0, 0, 0,
           "this side's " + std::to_string(groups_.size()) + " groups go to node " +
               std::to_string(c));
    peer_send(c, OP_MERGE, snapshot());
}

// The members of another side's group join this one: each side's providers
// hear of the other side's as joined, with the one membership (this side's
// first).  The protocols it had running run again here.
void Daemon::merge_group(Group& mine, Group& theirs) {
    std::vector<Member> came;
    // A provider both sides know counts once, and this side's record of it stays. That happens
    // when a link broke but the sides had the same members before.
    for (const auto& m : theirs.members)
        if (std::none_of(mine.members.begin(), mine.members.end(),
                         [&](const Member& x) { return x.id == m.id; }))
            came.push_back(m);
    if (!came.empty()) {
        std::vector<uint32_t> all, came_ids;
        for (const auto& m : mine.members) all.push_back(m.id);
        for (const auto& m : came) {
            all.push_back(m.id);
            came_ids.push_back(m.id);
        }
        // A join that was never proposed or voted on, made to word the notifications. It is used
        // twice: this side's members hear that the others came, then the others hear the same of
        // this side's members. Both messages carry the full list and the same sequence number,
        // which is counted up after them.
        Proposal join;
        join.type = P_JOIN;
        join.summary = kExplicitApprove;
        join.proposer = came.front().id;
        join.changing = came;
        for (const auto& m : mine.members)
            if (m.who.node >= 0)
                deliver(m.who, K_APPROVED, proposal_body(mine, join, K_APPROVED, m, false, &all));
        join.proposer = mine.members.empty() ? came.front().id : mine.members.front().id;
        join.changing = mine.members;
        for (const auto& m : came)
            if (m.who.node >= 0)
                deliver(m.who, K_APPROVED, proposal_body(mine, join, K_APPROVED, m, false, &all));
        ++mine.seq;
        mine.members.insert(mine.members.end(), came.begin(), came.end());
        notify_subscribers(mine.name, kSubJoin | kSubMembership, came_ids);
        record(0, 0, 0,
               "group " + mine.name + ": " + std::to_string(came.size()) +
                   " members of the other side join");
    }
    // The other side's running protocol comes before those that waited there, and they line up
    // behind this side's own. None is started here; take_offer() does that when the subscriptions
    // are in place.
    if (theirs.running) theirs.queue.push_front(std::move(*theirs.running));
    for (auto& p : theirs.queue) {
        from_first_phase(p);
        mine.queue.push_back(std::move(p));
    }
}

// Joins another side's groups into this one's. It is called when the offer arrives and on later
// ticks while it waits. If this node has lost the role by then, the offer is dropped.
void Daemon::take_offer() {
    if (!is_coordinator()) {
        record(0, 0, 0, "groups offered by node " + std::to_string(offer_->from) + " dropped");
        offer_.reset();
        return;
    }
    // Members on a node not yet live here would be taken out at once as gone, so the offer waits
    // for their links, for two settling times at most: 8 s when settle() is 4 s.
    bool all = true;
    for (int n : offer_->nodes()) all = all && gs_live(n);
    if (!all && Clock::now() - offer_->since < 2 * settle()) return;
    Offer o = std::move(*offer_);
    // Cleared before the groups are worked on, so that requests from those nodes are no longer
    // held back by take_request().
    offer_.reset();
    record(0, 0, 0, "groups of node " + std::to_string(o.from) + "'s side taken");
    std::map<std::string, std::vector<uint32_t>> shared;  // group -> this side's members
    for (auto& [name, g] : o.groups) {
        auto it = groups_.find(name);
        if (it == groups_.end()) {
            // A group this side does not have is taken over whole. Its running protocol goes back
            // to the head of the queue, to be started again from the first phase.
            Group& n = groups_[name] = std::move(g);
            if (n.running) {
                n.queue.push_front(std::move(*n.running));
                n.running.reset();
                from_first_phase(n.queue.front());
            }
            continue;
        }
        // Noted before the merge mixes the two lists: the other side's subscribers have to hear
        // just the members that are new to them. This side's subscribers are told in
        // merge_group().
        for (const auto& m : it->second.members) shared[name].push_back(m.id);
        merge_group(it->second, g);
    }
    for (auto& [ref, list] : o.subs)
        for (auto& [token, sub] : list) {
            subs_[ref][token] = sub;
            auto sh = shared.find(sub.group);
            if (sh != shared.end() && !sh->second.empty())
                send_sub(ref, token, sub, kSubJoin | kSubMembership, sh->second);
        }
    // The offered number is taken if it is higher or belongs to another instance. Requests the
    // other side had taken are then not run again when their sender repeats them here.
    for (const auto& [n, taken] : o.accepted)
        if (accepted_[n].first != taken.first || accepted_[n].second < taken.second)
            accepted_[n] = taken;
    for (auto& [name, g] : groups_)
        if (!g.running) start_next(g);
    replicate();
}

namespace {

// A length and the bytes. An empty value is written as length 0, so whether a value was there at
// all has to be told separately.
void put_blob(Out& o, const Bytes& b) { o.u32(static_cast<uint32_t>(b.size())).bytes(b); }

bool get_blob(In& in, Bytes& b) {
    uint32_t n = 0;
    return in.u32(n) && in.bytes(n, b);
}

}  // namespace

// Six 4-byte values per member, 24 bytes in all. get_members() relies on that size and on this
// order.
void Daemon::put_members(Out& o, const std::vector<Member>& v) {
    o.u32(static_cast<uint32_t>(v.size()));
    for (const auto& m : v)
        o.u32(m.id).i32(m.who.node).i32(m.who.id).i32(m.token).u32(m.version).i32(m.vote);
}

bool Daemon::get_members(In& in, std::vector<Member>& v) {
    uint32_t n = 0;
    // Checked before the resize, so a wrong count neither allocates a huge list nor lets the reads
    // below run out of data. With 50 bytes left, at most 2 members are accepted.
    if (!in.u32(n) || n > in.left() / 24) return false;
    v.resize(n);
    for (auto& m : v) {
        int32_t vote = 0;
        in.u32(m.id);
        in.i32(m.who.node);
        in.i32(m.who.id);
        in.i32(m.token);
        in.u32(m.version);
        in.i32(vote);
        m.vote = vote;
    }
    return true;
}

// The order must match get_proposal() exactly, as nothing in the data names the fields. Phase,
// votes, voters and deadline are left out: a node that takes over starts the protocol from its
// first phase anyway.
void Daemon::put_proposal(Out& o, const Proposal& p) {
    o.u32(p.type).i32(p.origin.node).i32(p.origin.id).i32(p.origin_token).u16(p.req);
    put_blob(o, p.request);
    o.u32(p.proposer).i32(p.phases).u16(p.time_limit);
    put_members(o, p.changing);
    o.u32(static_cast<uint32_t>(p.leave_info.size()));
    for (const auto& [a, b] : p.leave_info) o.u32(a).u32(b);
    put_blob(o, p.state);
    put_blob(o, p.message);
    put_blob(o, p.attrs);
    // An empty state or message is a valid value, so a length of 0 could not tell it from none.
    // These bits do.
    o.u32((p.has_state ? 1u : 0u) | (p.has_message ? 2u : 0u) | (p.has_attrs ? 4u : 0u));
    o.u32(p.deactivate_phase);
    put_blob(o, p.expel_flag);
    o.u32(p.summary);
}

// Fills p as it reads; on false p is incomplete and must be dropped. The number of leave reasons
// is checked against 8 bytes each before the list is sized.
bool Daemon::get_proposal(In& in, Proposal& p) {
    uint32_t leaves = 0, has = 0;
    int32_t phases = 0;
    if (!in.u32(p.type) || !in.i32(p.origin.node) || !in.i32(p.origin.id) ||
        !in.i32(p.origin_token) || !in.u16(p.req) || !get_blob(in, p.request) ||
        !in.u32(p.proposer) || !in.i32(phases) || !in.u16(p.time_limit) ||
        !get_members(in, p.changing) || !in.u32(leaves) || leaves > in.left() / 8)
        return false;
    p.phases = phases;
    p.leave_info.resize(leaves);
    for (auto& [a, b] : p.leave_info) {
        in.u32(a);
        in.u32(b);
    }
    if (!get_blob(in, p.state) || !get_blob(in, p.message) || !get_blob(in, p.attrs) ||
        !in.u32(has) || !in.u32(p.deactivate_phase) || !get_blob(in, p.expel_flag) ||
        !in.u32(p.summary))
        return false;
    p.has_state = has & 1;
    p.has_message = has & 2;
    p.has_attrs = has & 4;
    return true;
}

// Writes the whole shared state: groups with their protocols, subscriptions, hosts and the request
// numbers taken. parse() reads it in the same order, so a change here needs the same change there
// and on the other nodes, since there is no version in it.
Bytes Daemon::snapshot() const {
    Out o;
    o.u32(static_cast<uint32_t>(groups_.size()));
    for (const auto& [name, g] : groups_) {
        // The attributes go without a length, and parse() reads kGattrSize bytes. A group's attrs
        // must therefore be exactly that long, which the join and the attribute change both keep
        // to.
        o.name(name, 32).bytes(g.attrs).i32(g.seq).i32(g.level);
        o.u32(static_cast<uint32_t>(g.state.size())).bytes(g.state);
        put_members(o, g.members);
        // The protocol running and those waiting, so that the next
        // coordinator can go on with them.
        o.u32(g.running ? 1 : 0);
        if (g.running) put_proposal(o, *g.running);
        o.u32(static_cast<uint32_t>(g.queue.size()));
        for (const auto& p : g.queue) put_proposal(o, p);
    }
    // Subscriptions are kept per client but written as one flat list, so the count is the sum over
    // the clients and each row repeats its client.
    uint32_t count = 0;
    for (const auto& [ref, list] : subs_) count += static_cast<uint32_t>(list.size());
    o.u32(count);
    for (const auto& [ref, list] : subs_)
        for (const auto& [token, s] : list)
            o.i32(ref.node)
                .i32(ref.id)
                .i32(token)
                .u32(s.ctrl)
                .name(s.group, 32)
                .u32(s.first_sent ? 1 : 0);
    o.u32(static_cast<uint32_t>(host_members_.size()));
    for (int n : host_members_) o.i32(n);
    o.u32(static_cast<uint32_t>(accepted_.size()));
    for (const auto& [n, taken] : accepted_) o.i32(n).u32(taken.first).u32(taken.second);
    return o.take();
}

// Reads a copy into separate objects and touches nothing of the daemon's own. On false they may be
// partly filled, so callers drop them. Counts of fixed-size rows are checked against what is left;
// for groups and subscriptions the reads themselves stop at the end of the data.
bool Daemon::parse(const Bytes& b, Offer& offer, std::set<int>& hosts) {
    In in(b);
    uint32_t n = 0;
    if (!in.u32(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        Group g;
        uint32_t sl = 0, running = 0, queued = 0;
        if (!in.name(32, g.name) || !in.bytes(kGattrSize, g.attrs) || !in.i32(g.seq) ||
            !in.i32(g.level) || !in.u32(sl) || !in.bytes(sl, g.state) ||
            !get_members(in, g.members) || !in.u32(running))
            return false;
        if (running != 0) {
            Proposal p;
            if (!get_proposal(in, p)) return false;
            g.running = std::move(p);
        }
        if (!in.u32(queued)) return false;
        for (uint32_t k = 0; k < queued; ++k) {
            Proposal p;
            if (!get_proposal(in, p)) return false;
            g.queue.push_back(std::move(p));
        }
        offer.groups[g.name] = std::move(g);
    }
    if (!in.u32(n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        Ref r;
        int32_t token = 0;
        uint32_t first = 0;
        Sub s;
        if (!in.i32(r.node) || !in.i32(r.id) || !in.i32(token) || !in.u32(s.ctrl) ||
            !in.name(32, s.group) || !in.u32(first))
            return false;
        s.first_sent = first != 0;
        offer.subs[r][token] = s;
    }
    if (!in.u32(n) || n > in.left() / 4) return false;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t h = 0;
        in.i32(h);
        hosts.insert(h);
    }
    if (!in.u32(n) || n > in.left() / 12) return false;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t node = 0;
        uint32_t inst = 0, seq = 0;
        in.i32(node);
        in.u32(inst);
        in.u32(seq);
        offer.accepted[node] = {inst, seq};
    }
    return true;
}

// Replaces this node's tables by the coordinator's copy. It is parsed in full first, so a bad copy
// leaves the old tables standing. Protocols in the copy are just held; they run if this node takes
// over.
void Daemon::restore(const Bytes& b) {
    Offer o;
    std::set<int> hosts;
    if (!parse(b, o, hosts)) return;
    groups_ = std::move(o.groups);
    subs_ = std::move(o.subs);
    host_members_ = std::move(hosts);
    accepted_ = std::move(o.accepted);
}

// Sends the full state to the linked nodes after a change. Other nodes return at once, so the
// engine can call it without asking who coordinates. One request may lead to several copies; the
// latest replaces the earlier ones.
void Daemon::replicate() {
    if (!is_coordinator()) return;
    const Bytes s = snapshot();
    for (auto& [n, p] : peers_)
        if (p.up) peer_send(n, OP_SNAP, s);
}

// ---- the heartbeat daemon's node events ------------------------------------------------

// A subscription to every node's deaths, joins and new groups: a 76-byte
// request head and the 12344-byte subscription record.  The heartbeat
// daemon covers the nodes configured when it came: made again (it replaces
// the one of the same name) when the configuration changes.
bool Daemon::hb_subscribe(int fd) {
    Out r;
    // The length leaves out its own 4 bytes: 8 + 4 + 4 + 48 + 4 + 8 = 76 for the head and 12344
    // for the record, 12420 together, in a message of 12424 bytes. A changed field must keep that
    // sum.
    r.u32(76 + 12344)
        .zeros(8)
        .u32(141)
        .u32(12344)
        .zeros(48)
        .u32(static_cast<uint32_t>(getpid()))
        .zeros(8);
    Bytes sub(12344, 0);
    const uint32_t type = 1, events = 7;
    std::memcpy(&sub[0], &type, 4);
    std::memcpy(&sub[8], &events, 4);
    std::memcpy(&sub[12], "gssimd", 6);
    r.bytes(sub);
    const Bytes f = r.take();
    // A partly sent request would put the stream out of step, so it counts as failure, and both
    // callers then close the connection.
    return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
}

// Tries once and leaves quietly on failure; tick() comes back after 250 ms. The time is set before
// the attempt, so a failing one does not repeat on each turn.
void Daemon::hb_connect() {
    hb_next_try_ = Clock::now() + std::chrono::milliseconds(250);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", opt_.hb_socket.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    // The configuration, so that every later one comes too (kind 9): a
    // node added to or removed from the domain.
    Out c;
    c.u32(76).zeros(8).u32(133).u32(0).zeros(48).u32(static_cast<uint32_t>(getpid())).zeros(8);
    const Bytes cf = c.take();
    // The socket stays blocking for these few requests (the heartbeat
    // daemon queues its own writes and always reads); replies are read
    // without waiting.
    if (!hb_subscribe(fd) ||
        send(fd, cf.data(), cf.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cf.size())) {
        close(fd);
        return;
    }
    hb_fd_ = fd;
    hb_in_.clear();
    // A heartbeat daemon started again has heard nobody yet.
    hb_heard_.clear();
    // The first list after a connection is taken as the whole truth and later ones just add to it,
    // so each new connection has to start with this cleared.
    hb_listed_ = false;
    record(0, 0, 0, "heartbeat daemon connected");
}

// Who was alive last is kept: the end of the heartbeat daemon says nothing about the other nodes.
// tick() connects again, and the first list then sets the record straight.
void Daemon::hb_lost() {
    close(hb_fd_);
    hb_fd_ = -1;
    record(0, 0, 0, "heartbeat daemon gone");
}

// Collects the stream and handles the whole messages, whose length again leaves out its own 4
// bytes. Kind 9 is a new configuration, 5 takes nodes out and 6 and 7 bring them in; other kinds
// are passed over.
void Daemon::hb_read() {
    uint8_t b[65536];
    const ssize_t n = recv(hb_fd_, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return hb_lost();
    if (n < 0) return;
    hb_in_.insert(hb_in_.end(), b, b + n);
    while (hb_in_.size() >= 4) {
        const uint32_t len = u32at(hb_in_, 0);
        if (hb_in_.size() < 4u + len) break;
        Bytes body(hb_in_.begin() + 4, hb_in_.begin() + 4 + len);
        hb_in_.erase(hb_in_.begin(), hb_in_.begin() + 4 + len);
        const int32_t kind = static_cast<int32_t>(u32at(body, 0));
        if (kind == 9) {
            reload("new heartbeat configuration");
            // Making the subscription again may have failed inside reload() and closed the
            // connection. The buffer's rest is worthless then, and hb_connect() clears it.
            if (hb_fd_ < 0) return;
        }
        if (kind != 5 && kind != 6 && kind != 7) continue;
        std::set<int> listed;
        for (const auto& [node, d] : nodes_) {
            // A table of 4-byte values indexed by node number, from byte 108: node 3 is at 120. A
            // value of 1 lists the node. A number beyond the end of the message counts as not
            // listed.
            const size_t at = 108 + 4 * static_cast<size_t>(node);
            if (at + 4 <= body.size() && u32at(body, at) == 1) listed.insert(node);
        }
        if (kind != 5) hb_heard_.insert(listed.begin(), listed.end());
        // The first list replaces what was known, and so also removes nodes that died while there
        // was no connection. This node is added itself, as it is plainly running.
        if (kind == 7 && !hb_listed_) {
            hb_alive_ = listed;
            hb_alive_.insert(local_);
            hb_listed_ = true;
        } else if (kind == 7) {
            // After the first list, deaths come as their own events before
            // any new list; a later list (one made again for a new
            // configuration) names the nodes heard under the adapters it
            // now has, which a node whose addresses changed has not been
            // yet: it only adds.
            hb_alive_.insert(listed.begin(), listed.end());
        } else if (kind == 5) {
            for (int x : listed) {
                // A report of this node's own death is ignored. For another node the link is
                // dropped at once, without waiting for its timeout.
                if (x == local_) continue;
                hb_alive_.erase(x);
                if (peers_.count(x) && peers_[x].fd >= 0) peer_lost(x);
            }
        } else {
            hb_alive_.insert(listed.begin(), listed.end());
        }
        // From the first report on, heartbeats count in gs_live(), in admitted() and for the host
        // membership; before it, the links alone decide.
        hb_seen_ = true;
        liveness_changed();
    }
}

// ---- the control channel -----------------------------------------------------------------

void Daemon::accept_control() {
    const int fd = accept4(control_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Looking the key up creates the empty input buffer, and that entry is what puts the
    // connection into the poll set.
    if (fd >= 0) ctl_in_[fd];
}

// Takes commands one per line and answers each with a status line, followed by the lines it
// announces. A line still incomplete waits for more. What the socket does not take now stays in
// ctl_out_ and goes out from run().
void Daemon::read_control(int fd) {
    char b[65536];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fd);
        ctl_in_.erase(fd);
        ctl_out_.erase(fd);
        return;
    }
    if (n < 0) return;
    std::string& in = ctl_in_[fd];
    in.append(b, static_cast<size_t>(n));
    for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
        const std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        std::vector<std::string> more;
        std::string answer = control(line, more);
        if (!ctl_in_.count(fd)) return;
        answer += "\n";
        for (const auto& l : more) answer += l + "\n";
        ctl_out_[fd] += answer;
        std::string& o = ctl_out_[fd];
        const ssize_t w = send(fd, o.data(), o.size(), MSG_NOSIGNAL);
        if (w > 0) o.erase(0, static_cast<size_t>(w));
    }
}

// A provider on a fictitious node from a control's words (GROUP NODE
// INSTANCE VOTE), voting as scripted; false for a vote it does not know.
bool Daemon::scripted_member(const std::vector<std::string>& w, Member& m) {
    // The caller has checked that there are five words. Node -1 marks the member as scripted:
    // deliver() skips it, and start_next() and conclude() enter its vote. "silent" is 0, which is
    // not entered at all.
    static const std::map<std::string, int> votes = {
        {"approve", 1}, {"continue", 2}, {"reject", 3}, {"silent", 0}};
    const auto vote = votes.find(w[4]);
    if (vote == votes.end()) return false;
    m.id = pid_of(static_cast<uint16_t>(std::stoi(w[2])), static_cast<uint16_t>(std::stoi(w[3])));
    m.who = Ref{-1, 0};
    m.token = -1;
    m.version = 12;
    m.vote = vote->second;
    return true;
}

// Carries out one command and returns its status line, "ok ..." or "error ...". Commands that list
// something put the lines into more and their number after "ok", so the reader knows how many
// follow. Changes made here bypass take_request(), so those to groups call replicate() themselves.
std::string Daemon::control(const std::string& line, std::vector<std::string>& more) {
    const auto w = words(line);
    if (w.empty()) return "error empty command";
    const std::string& c = w[0];
    auto counted = [&](std::vector<std::string> lines) {
        more = std::move(lines);
        return "ok " + std::to_string(more.size());
    };
    // Clients still without an init message are left out, as they cannot take notifications yet.
    // An id that matches none gives an empty list, and the command then answers "ok 0".
    auto targets = [&](const std::string& t) {
        std::vector<int> ids;
        for (auto& [id, cl] : clients_)
            if (cl.inited && (t == "all" || t == std::to_string(id))) ids.push_back(id);
        return ids;
    };
    if (c == "state") {
        std::vector<std::string> l = {"local " + std::to_string(local_),
                                      "coordinator " + std::to_string(coordinator()),
                                      "socket " + socket_, "port " + std::to_string(port_),
                                      "pid " + std::to_string(getpid())};
        for (const auto& [n, p] : peers_)
            l.push_back("peer " + std::to_string(n) + (p.up ? " up" : " down"));
        // Alive or dead here is the host membership, which may differ from the link state in the
        // peer lines above.
        for (const auto& [n, d] : nodes_)
            l.push_back("node " + std::to_string(n) +
                        (host_members_.count(n) ? " alive" : " dead"));
        return counted(l);
    }
    if (c == "clients") {
        std::vector<std::string> l;
        for (const auto& [id, cl] : clients_)
            l.push_back(std::to_string(id) + " pid=" + std::to_string(cl.pid) +
                        " uid=" + std::to_string(cl.uid) +
                        " version=" + std::to_string(cl.version) + " script=" + cl.script);
        return counted(l);
    }
    if (c == "groups") {
        std::vector<std::string> l;
        for (const auto& [name, g] : groups_) {
            std::string s = name + " seq=" + std::to_string(g.seq) + " members=";
            for (size_t i = 0; i < g.members.size(); ++i)
                s += (i ? "," : "") + id_text(g.members[i].id);
            s += " state=" + hex(g.state) + (g.running ? " running" : "");
            l.push_back(s);
        }
        for (const auto& [ref, list] : subs_)
            for (const auto& [token, s] : list)
                l.push_back("subscription " + std::to_string(ref.node) + ":" +
                            std::to_string(ref.id) + " token=" + std::to_string(token) +
                            " group=" + s.group + " ctrl=" + std::to_string(s.ctrl));
        return counted(l);
    }
    if (c == "log") {
        if (w.size() == 2 && w[1] == "clear") {
            log_.clear();
            return "ok";
        }
        return counted(std::vector<std::string>(log_.begin(), log_.end()));
    }
    if (c == "close") {
        const auto ids = targets(w.size() > 1 ? w[1] : "all");
        // Unlike targets(), this includes clients that have not sent their init message. The ids
        // are gathered first because drop_client() erases from clients_.
        std::vector<int> all;
        for (auto& [id, cl] : clients_)
            if (w.size() < 2 || w[1] == "all" || w[1] == std::to_string(id)) all.push_back(id);
        for (int id : all) drop_client(id);
        return "ok " + std::to_string(all.size());
    }
    if (c == "cut" && w.size() == 2) {
        const auto ids = targets(w[1]);
        // This just stops the reading. cut_held() does the cutting from tick(), once a request is
        // partly there.
        for (int id : ids) clients_[id].held = true;
        return "ok " + std::to_string(ids.size());
    }
    if (c == "merge" && w.size() == 2) {
        // A merge notification to every provider of the group, as after
        // two partitions of it met again.
        auto it = groups_.find(w[1]);
        if (it == groups_.end()) return "error no group " + w[1];
        int sent = 0;
        for (const auto& m : it->second.members) {
            if (m.who.node < 0) continue;
            Out o;
            o.u32(K_MERGE).i32(m.token).u32(0).u32(0).u16(0).zeros(2);
            deliver(m.who, K_MERGE, o.take());
            ++sent;
        }
        return "ok " + std::to_string(sent);
    }
    if (c == "query" && w.size() == 2) {
        const auto ids = targets(w[1]);
        for (int id : ids) send_local(id, K_QUERY, Out().u32(K_QUERY).take());
        return "ok " + std::to_string(ids.size());
    }
    if (c == "delayed" && w.size() == 2) {
        next_delayed_ = static_cast<uint32_t>(std::stoul(w[1]));
        return "ok";
    }
    if (c == "deaf" && w.size() == 2) {
        deaf_ = w[1] == "on";
        return "ok";
    }
    if (c == "reject" && w.size() <= 2) {
        force_reject_ = true;
        // Base 0 lets the code be given in decimal or as 0x... hexadecimal. Without a code,
        // start_next() uses its usual one.
        reject_summary_ = w.size() == 2 ? static_cast<uint32_t>(std::stoul(w[1], nullptr, 0)) : 0;
        return "ok";
    }
    if (c == "timeout") {
        force_timeout_ = true;
        return "ok";
    }
    if (c == "refuse" && w.size() == 2) {
        const unsigned long n = std::strtoul(w[1].c_str(), nullptr, 10);
        // strtoul() by itself would accept blanks, a sign or trailing text, so anything but digits
        // is refused. A number too large for it comes back as the maximum and fails the upper
        // bound.
        if (w[1].find_first_not_of("0123456789") != std::string::npos || n > 1000)
            return "error refuse N (0 to 1000)";
        set_refuse(static_cast<unsigned>(n));
        return "ok";
    }
    if (c == "ffdc") {
        ffdc_next_ = w.size() > 1 ? line.substr(line.find(' ') + 1) : "";
        return "ok";
    }
    if (c == "hostack" && w.size() == 2) {
        host_ack_ = w[1] == "on";
        return "ok";
    }
    if (c == "vprovider" && w.size() == 5) {
        // A provider on a fictitious node that votes as scripted.
        auto it = groups_.find(w[1]);
        if (it == groups_.end()) return "error no group " + w[1];
        Member m;
        if (!scripted_member(w, m)) return "error vote approve|continue|reject|silent";
        // Put straight into the group, with no protocol and no word to the members, who first see
        // it in the membership of the next notification.
        it->second.members.push_back(m);
        replicate();
        return "ok " + id_text(m.id);
    }
    if (c == "vjoin" && w.size() == 5) {
        // A provider on a fictitious node asks to join: the members vote
        // on it as on any join; it then votes as scripted.
        auto it = groups_.find(w[1]);
        if (it == groups_.end()) return "error no group " + w[1];
        Group& g = it->second;
        Member m;
        if (!scripted_member(w, m)) return "error vote approve|continue|reject|silent";
        Proposal p;
        p.type = P_JOIN;
        p.origin = m.who;
        p.proposer = m.id;
        p.phases = g.num_phases() == 2 ? 2 : 1;
        p.time_limit = u16at(g.attrs, 16);
        p.changing.push_back(m);
        // The proposal has the scripted provider as origin and carries no request. The joiner's
        // own vote is entered by start_next(), while the real members vote through their clients.
        enqueue(g, std::move(p));
        replicate();
        return "ok " + id_text(m.id);
    }
    if (c == "vfail" && w.size() == 4) {
        // A fictitious provider fails: a failure leave told by group
        // services itself, as when its connection is gone.
        auto it = groups_.find(w[1]);
        if (it == groups_.end()) return "error no group " + w[1];
        Group& g = it->second;
        const uint32_t id =
            pid_of(static_cast<uint16_t>(std::stoi(w[2])), static_cast<uint16_t>(std::stoi(w[3])));
        Proposal leave;
        leave.type = P_FAILURE_LEAVE;
        leave.summary = kProviderFailed;
        // Only scripted providers can be failed this way; a real one with the same id does not
        // match. Marked -2, it is no longer asked to vote on its own leave.
        for (auto& m : g.members)
            if (m.id == id && m.who.node == -1) {
                m.who = Ref{-2, 0};
                leave.changing.push_back(m);
                leave.leave_info.push_back({kLeaveFailure, 0});
            }
        if (leave.changing.empty()) return "error no fictitious provider " + id_text(id);
        enqueue(g, std::move(leave));
        replicate();
        return "ok";
    }
    if (c == "vstate" && w.size() == 5) {
        // A fictitious member proposes a new state value (n-phase).
        auto it = groups_.find(w[1]);
        if (it == groups_.end()) return "error no group " + w[1];
        Bytes value;
        if (!unhex(w[4], value)) return "error hex";
        Group& g = it->second;
        Proposal p;
        p.type = P_STATE;
        p.origin = Ref{-1, 0};
        p.proposer =
            pid_of(static_cast<uint16_t>(std::stoi(w[2])), static_cast<uint16_t>(std::stoi(w[3])));
        if (std::none_of(g.members.begin(), g.members.end(),
                         [&](const Member& m) { return m.id == p.proposer && m.who.node == -1; }))
            return "error no fictitious provider " + id_text(p.proposer);
        // Two phases whatever the group's setting, so the members are asked to vote. With no
        // request behind it the proposal keeps its value through a takeover in p.state.
        p.phases = 2;
        p.time_limit = u16at(g.attrs, 16);
        p.state = value;
        p.has_state = true;
        enqueue(g, std::move(p));
        replicate();
        return "ok";
    }
    if (c == "announce" && w.size() >= 3) {
        // An announcement to every provider of the group: the summary code
        // and the providers it names (NODE/INSTANCE each).
        auto it = groups_.find(w[1]);
        if (it == groups_.end()) return "error no group " + w[1];
        std::vector<uint32_t> ids;
        for (size_t i = 3; i < w.size(); ++i) {
            const auto slash = w[i].find('/');
            if (slash == std::string::npos) return "error NODE/INSTANCE";
            ids.push_back(pid_of(static_cast<uint16_t>(std::stoi(w[i].substr(0, slash))),
                                 static_cast<uint16_t>(std::stoi(w[i].substr(slash + 1)))));
        }
        announce(it->second, static_cast<uint32_t>(std::stoul(w[2])), ids);
        int sent = 0;
        for (const auto& m : it->second.members) sent += m.who.node >= 0 ? 1 : 0;
        return "ok " + std::to_string(sent);
    }
    if (c == "push" && w.size() == 4 && w[2] == "dissolved") {
        // push ID|all dissolved GROUP: the client's subscriptions of GROUP
        // hear that the group dissolved, with no members and every current
        // one leaving, as when its last member goes.  The records stay: the
        // client's subscription made again replaces them.
        const auto gone = members_of(w[3]);
        int sent = 0;
        for (int id : targets(w[1])) {
            auto it = subs_.find(Ref{local_, id});
            if (it == subs_.end()) continue;
            for (auto& [token, s] : it->second) {
                if (s.group != w[3]) continue;
                send_sub(Ref{local_, id}, token, s, kSubDissolved | kSubLeave | kSubMembership,
                         gone, true);
                ++sent;
            }
        }
        return "ok " + std::to_string(sent);
    }
    if ((c == "push" || c == "stall") && w.size() >= 3) {
        // push ID|all KIND [hex=...] [announce=N]: a raw notification;
        // stall sends only the first half of it.
        Bytes body;
        int announce = -1;
        for (size_t i = 3; i < w.size(); ++i) {
            if (w[i].rfind("hex=", 0) == 0 && !unhex(w[i].substr(4), body)) return "error bad hex";
            if (w[i].rfind("announce=", 0) == 0) announce = std::stoi(w[i].substr(9));
        }
        const uint16_t kind = static_cast<uint16_t>(std::stoul(w[2]));
        Bytes f = frame(kind, body);
        // Writes over the length field in the frame's head, so the frame claims a length other
        // than that of the body behind it. The body itself is sent as given.
        if (announce >= 0) std::memcpy(&f[2], &announce, 2);
        // A frame with an empty body has 4 bytes and is cut to 3, which ends inside the head. One
        // with a 10-byte body has 14 and is cut to 7, inside the body.
        if (c == "stall") f.resize(std::max<size_t>(3, f.size() / 2));
        const auto ids = targets(w[1]);
        for (int id : ids) {
            Client& cl = clients_[id];
            // Queued directly and not through send_local(), which would build a correct frame of
            // its own.
            cl.out.insert(cl.out.end(), f.begin(), f.end());
            flush(cl.fd, cl.out);
        }
        return "ok " + std::to_string(ids.size());
    }
    if (c == "domain" && w.size() >= 6) {
        // domain merge|discover LOCAL-NODE INSTANCE SIZE A B [C]
        Out o;
        o.u32(K_DOMAIN).u32(w[1] == "merge" ? 2 : 1);
        for (size_t i = 2; i < w.size(); ++i) o.u32(static_cast<uint32_t>(std::stoul(w[i])));
        const Bytes b = o.take();
        const auto ids = targets("all");
        for (int id : ids) send_local(id, K_DOMAIN, b);
        return "ok " + std::to_string(ids.size());
    }
    return "error unknown command";
}

std::string Daemon::status_line() const {
    std::string live;
    for (int n : host_members_) live += (live.empty() ? "" : ",") + std::to_string(n);
    return "node " + std::to_string(local_) + ", coordinator " + std::to_string(coordinator()) +
           ", live nodes " + live + ", clients " + std::to_string(clients_.size()) + ", groups " +
           std::to_string(groups_.size()) + ", socket " + socket_;
}

// One line of time, message type, length, pid and text. Type and length are 0 for the daemon's own
// events, which sets them apart from recorded client messages.
void Daemon::record(uint16_t type, size_t length, int pid, const std::string& data) {
    log_.push_back(now_text() + " " + std::to_string(type) + " " + std::to_string(length) + " " +
                   std::to_string(pid) + " " + data);
    while (log_.size() > kLogMax) log_.pop_front();
}

// Turns a request into text for the log. It runs before the engine has checked any length, so it
// relies on u32at() and its like giving 0 for what is missing: a short message shows zeros instead
// of failing.
std::string Daemon::decode(uint16_t type, const Bytes& b) const {
    // The first bytes (at most 20, a configuration message's segment
    // header) of a provider message that starts at `at`, and what follows
    // them as text (at most 40 bytes, '.' for a byte that is not printable,
    // trailing NULs left out): a short payload such as a stop request's
    // node shows whole.
    auto head = [&](size_t at) -> std::string {
        // The payload's length stands in the 4 bytes before it, so a start below 4 has none.
        if (at >= b.size() || at < 4) return "";
        // The smaller of the length claimed and the bytes really there, so a wrong length field
        // cannot lead past the body.
        const size_t whole = std::min<size_t>(u32at(b, at - 4), b.size() - at);
        const size_t len = std::min<size_t>(whole, 20);
        if (len == 0) return "";
        static const char kHex[] = "0123456789abcdef";
        std::string h = " head=";
        for (size_t i = 0; i < len; ++i) {
            h += kHex[b[at + i] >> 4];
            h += kHex[b[at + i] & 15];
        }
        // 60 is the 20 bytes shown as hex plus at most 40 as text. A payload of 50 bytes shows 20
        // as hex and the other 30 as text; one of 12 bytes has no text part.
        size_t end = std::min<size_t>(whole, 60);
        while (end > len && b[at + end - 1] == 0) --end;
        if (end > len) {
            h += " text=";
            for (size_t i = len; i < end; ++i) {
                const uint8_t c = b[at + i];
                h += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
            }
        }
        return h;
    };
    // The 24 bytes shared by requests from a member: token, sequence number, provider, phases and
    // limit. What is particular to a type starts at byte 24.
    auto proto = [&]() {
        return "token=" + std::to_string(static_cast<int32_t>(u32at(b, 0))) +
               " seq=" + std::to_string(static_cast<int32_t>(u32at(b, 4))) +
               " provider=" + id_text(u32at(b, 12)) + " phases=" + std::to_string(u32at(b, 16)) +
               " limit=" + std::to_string(u16at(b, 20));
    };
    switch (type) {
        case R_INIT:
            return "init pid=" + std::to_string(u32at(b, 0)) +
                   " resp=" + std::to_string(u32at(b, 4)) +
                   " interval=" + std::to_string(u32at(b, 8)) +
                   " script_len=" + std::to_string(u32at(b, 24)) +
                   " version=" + std::to_string(u32at(b, 28)) +
                   " euid=" + std::to_string(u32at(b, 32)) +
                   " cwd_len=" + std::to_string(u32at(b, 40)) +
                   " sock_ctrl=" + std::to_string(u32at(b, 44));
        case R_JOIN:
            // The attributes start at byte 4, so the offsets inside them are shifted by that much:
            // the phase count at 8 shows up at 12 and the group name at 20 at 24.
            return "join token=" + std::to_string(static_cast<int32_t>(u32at(b, 0))) +
                   " group=" + name_at(b, 24, 32) + " phases=" + std::to_string(u16at(b, 12)) +
                   " instance=" + std::to_string(u16at(b, 88)) + " name=" + name_at(b, 90, 32);
        case R_STATE:
            return "state " + proto() + " size=" + std::to_string(u32at(b, 24));
        case R_MESSAGE:
            return "message " + proto() + " size=" + std::to_string(u32at(b, 24)) + head(28);
        case R_LEAVE:
            return "leave " + proto() + " code=" + std::to_string(u32at(b, 24));
        case R_EXPEL: {
            const uint32_t n = u32at(b, 28);
            std::string s = "expel " + proto() + " phase=" + std::to_string(u32at(b, 24)) +
                            " count=" + std::to_string(n);
            // Makes sure that the ids and the length behind them are inside the body: with 44
            // bytes, n may be up to 2, and the flag's length is then at 32 + 8 = 40. The
            // subtraction is done after the size test, as the sizes are unsigned.
            if (b.size() >= 36 && n <= (b.size() - 36) / 4) {
                const size_t at = 32 + 4 * static_cast<size_t>(n);
                s += " flag=" +
                     name_at(b, at + 4, std::min<size_t>(u32at(b, at), b.size() - at - 4));
            }
            return s;
        }
        case R_SUBSCRIBE:
            return "subscribe token=" + std::to_string(static_cast<int32_t>(u32at(b, 0))) +
                   " ctrl=" + std::to_string(u32at(b, 4)) + " group=" + name_at(b, 8, 32);
        case R_UNSUBSCRIBE:
            return "unsubscribe token=" + std::to_string(static_cast<int32_t>(u32at(b, 0)));
        case R_VOTE: {
            std::string s = "vote token=" + std::to_string(static_cast<int32_t>(u32at(b, 0))) +
                            " seq=" + std::to_string(static_cast<int32_t>(u32at(b, 4))) +
                            " vote=" + std::to_string(u32at(b, 16)) +
                            " default=" + std::to_string(u32at(b, 20)) +
                            " state=" + std::to_string(u32at(b, 24));
            // The provider message of the vote follows the state value.
            const uint32_t sl = u32at(b, 24);
            // The message's length must lie inside the body too. With a state of 8 bytes it is at
            // 28 + 8 = 36, and the message starts at 40.
            if (b.size() >= 32 && sl <= b.size() - 32) {
                const size_t at = 28 + sl;
                s += " message=" + std::to_string(u32at(b, at)) + head(at + 4);
            }
            return s;
        }
        case R_RESP_ACK:
            return "responsive rc=" + std::to_string(u32at(b, 0)) +
                   " seq=" + std::to_string(static_cast<int32_t>(u32at(b, 4)));
        case R_ATTRS:
            return "attributes " + proto() + " valid_src=" + std::to_string(u16at(b, 22));
        case R_GOODBYE:
            return "goodbye token=" + std::to_string(static_cast<int32_t>(u32at(b, 0)));
        case R_CHANGE_RESP: {
            char type[16];
            // In hexadecimal because the value is a set of option bits above a kind in its low
            // half, which a decimal number would hide.
            std::snprintf(type, sizeof type, "0x%08x", u32at(b, 0));
            return std::string("responsiveness type=") + type +
                   " interval=" + std::to_string(u32at(b, 4)) +
                   " limit=" + std::to_string(u16at(b, 8));
        }
        case R_DISSOLVE:
            return "dissolve node=" + std::to_string(u32at(b, 0)) +
                   " instance=" + std::to_string(u32at(b, 4)) +
                   " size=" + std::to_string(u32at(b, 8));
        case R_HOST_ACK:
            return "host-ack token=" + std::to_string(static_cast<int32_t>(u32at(b, 0))) +
                   " seq=" + std::to_string(static_cast<int32_t>(u32at(b, 4)));
        default:
            return "unknown type " + std::to_string(type);
    }
}

}  // namespace gssim
