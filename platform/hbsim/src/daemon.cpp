/*
 * Simulates a heartbeat daemon on one node of a described cluster, from a single poll loop with no
 * threads. Client requests arrive as length-prefixed frames and are answered from the current
 * description, adapter states and routes. Peer heartbeats, silence or control commands change
 * adapter states, and those changes are collected as Events, which raise the configuration
 * sequence, rewrite the route segment and then go out to subscribers. Call open() before run(),
 * since open() binds the sockets, creates the shared segments and loads the first description. The
 * text control channel can also force states, script answers and push hand-made frames.
 */
#include "daemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "faultcap/faultcap.h"
#include "msgguard/msgguard.h"
#include "qv/coding.h"
#include "qv/timescale.h"

namespace hbsim {

namespace {

constexpr uint32_t kBeatMagic = 0x4842534du;  // "HBSM"
// Four big-endian 32-bit words: magic, node, adapter number and incarnation.
constexpr size_t kBeatSize = 16;
constexpr size_t kLogMax = 20000;
// 64 MiB of unsent output for one client; send_frame closes the client rather than go beyond it.
constexpr size_t kOutMax = 64u << 20;

// Wall-clock time for log lines, with the microseconds padded to six digits: 5 s and 42 us give
// "5.000042".
std::string now_text() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    char b[40];
    snprintf(b, sizeof b, "%ld.%06ld", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    return b;
}

// The accept and receive loops run until the descriptor has nothing more to give, so a blocking
// descriptor would stall the whole daemon in them. Close-on-exec keeps it out of child programs.
void nonblock(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Makes the directories above `path` (mode 0755).
void make_parents(const std::string& path) {
    // The search starts at 1 to step over the root slash, and the last component has no slash
    // after it, so "/a/b/sock" makes "/a" and "/a/b". Results are ignored: an existing directory
    // is the normal case, and a real failure shows up in the bind that follows.
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
}

// Binds a stream socket at the path but does not listen on it, whatever the name says; open()
// calls listen() once there is something to serve. Returns -1 with the reason in `why`. A path
// must leave room for its terminating zero in sun_path.
int listen_unix(const std::string& path, mode_t mode, std::string& why) {
    sockaddr_un a{};
    if (path.size() >= sizeof a.sun_path) {
        why = "socket path too long: " + path;
        return -1;
    }
    make_parents(path);
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        why = "bind " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    // bind creates the file under the process's umask, so the wanted mode has to be set explicitly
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

// Accepts a number only when the whole string is one: "12x", the empty string and values out of
// range give false. Base 0 means that "0x10" is 16 and "010" is 8. `v` may be overwritten even
// when the result is false.
bool to_long(const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// Replaces `out` with the whole file. An empty file counts as read; load_security turns it down
// later because sound_key wants at least one byte.
bool read_file(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// A marshalled typed key that msgguard takes back; false when it does not.
bool sound_key(const Bytes& k) {
    if (k.empty() || k.size() > kSecKeyMax) return false;
    sec_buffer_desc in{static_cast<int32_t>(k.size()), const_cast<uint8_t*>(k.data())};
    sec_key_desc key{};
    if (sec_unmarshal_typed_key(&in, &key) != 0) return false;
    sec_release_typed_key(&key);
    return true;
}

// The type of a marshalled key, or 0 when there is no usable key, which the rotate command takes
// as a sign to fall back to a default type.
uint32_t key_type(const Bytes& k) {
    if (k.size() < 4) return 0;
    sec_buffer_desc in{static_cast<int32_t>(k.size()), const_cast<uint8_t*>(k.data())};
    sec_key_desc key{};
    if (sec_unmarshal_typed_key(&in, &key) != 0) return 0;
    const uint32_t t = key.type;
    sec_release_typed_key(&key);
    return t;
}

// The type names that the rotate command accepts. The table is built on first use and shared
// afterwards.
const std::map<std::string, uint32_t>& key_types() {
    static const std::map<std::string, uint32_t> t = {
        {"des_cbc", SEC_KEY_DES_CBC},
        {"des_md5", SEC_KEY_DES_MD5},
        {"3des_md5", SEC_KEY_3DES_MD5},
        {"aes256_md5", SEC_KEY_AES256_MD5},
    };
    return t;
}

}  // namespace

Daemon::Daemon(Options o) : opt_(std::move(o)) {
    // The instance number is this run's incarnation of every local adapter;
    // bit 27 stays clear (it marks an adapter that was removed).
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Milliseconds of wall-clock time cut to 27 bits, so the number wraps after 134217728 ms,
    // about 37 hours. Peers compare incarnations for equality, not for order, so a wrap does no
    // harm to restart detection. Zero is replaced by 1.
    instance_ = static_cast<uint32_t>((tv.tv_sec * 1000 + tv.tv_usec / 1000) & 0x07FFFFFF);
    if (instance_ == 0) instance_ = 1;
}

Daemon::~Daemon() {
    for (auto& [id, c] : clients_) close(c->fd);
    for (auto& [fd, c] : ctl_) close(fd);
    close_udp();
    // A socket file is removed only when this object bound it, which the descriptor being set
    // shows.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(socket_.c_str());
    }
    if (control_fd_ >= 0) {
        close(control_fd_);
        unlink(control_.c_str());
    }
    if (send_fd_ >= 0) close(send_fd_);
    seg_.remove();
}

bool Daemon::open(std::string& why) {
    Description d;
    if (!load_description(opt_.description, d, why)) return false;
    // An option beats the description. With domain "c1" and no explicit paths the socket becomes
    // the default path plus ".c1", and the control channel that path plus ".ctl".
    const std::string domain = !opt_.domain.empty() ? opt_.domain : d.domain;
    socket_ = !opt_.socket.empty()
                  ? opt_.socket
                  : std::string(kDefaultSocket) + (domain.empty() ? "" : "." + domain);
    control_ = !opt_.control.empty() ? opt_.control : socket_ + ".ctl";
    local_ = opt_.local_node;
    // A negative option means that the node is found by this machine's host name. The buffer is
    // zeroed and one byte is held back, so the name stays terminated even when it is cut.
    if (local_ < 0) {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        local_ = d.node_by_name(host);
        if (local_ < 0) {
            why = std::string("no node of the description is named ") + host + " (use -n)";
            return false;
        }
    }
    if (!d.nodes.count(local_)) {
        why = "node " + std::to_string(local_) + " is not in the description";
        return false;
    }
    // Bound first, so that ftok has its file; listening only once the
    // segments exist, so that a client that connects finds them.
    if ((listen_fd_ = listen_unix(socket_, 0666, why)) < 0) return false;
    if (!seg_.create(socket_, d.max_nodes, why)) return false;
    send_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!apply_description(std::move(d), why)) return false;
    // The control channel can change everything the daemon reports, so its mode admits the owner
    // alone, while the client socket above is open to every user.
    if ((control_fd_ = listen_unix(control_, 0600, why)) < 0) return false;
    if (listen(control_fd_, 16) != 0 || listen(listen_fd_, 64) != 0) {
        why = std::string("listen: ") + std::strerror(errno);
        return false;
    }
    // The beat is due at once, so the first tick in run() sends heartbeats without waiting an
    // interval.
    next_beat_ = Clock::now();
    // The failure records of node events need the process's FFDC
    // environment; without it the events go out with empty identifiers.
    if (const int rc = fc_init_1(FC_LOG); rc != FC_SUCCESS)
        record(0, 0, 0, "no FFDC environment: fc_init_1 " + std::to_string(rc));
    return true;
}

// Builds the new security state aside and replaces sec_ only when every key file was read and
// accepted, so a bad file leaves the old keys in force. A current or previous key with no path
// stays empty with a key count of 0, which is not an error.
bool Daemon::load_security(const Description& d, std::string& why) {
    SecurityState s;
    auto load = [&](const std::string& path, Bytes& into) {
        if (path.empty()) return true;
        if (!read_file(path, into) || !sound_key(into)) {
            why = "key file " + path + " does not hold a marshalled typed key of at most 256 bytes";
            return false;
        }
        return true;
    };
    if (!load(d.keys.current, s.current.key) || !load(d.keys.previous, s.previous.key))
        return false;
    for (const auto& path : d.keys.cache) {
        Bytes k;
        if (!load(path, k)) return false;
        s.cache.push_back(k);
    }
    for (SecStatus* st : {&s.current, &s.previous}) {
        st->on = d.security ? 1 : 0;
        st->vorn = d.vorn ? 1 : 0;
        st->key_count = st->key.empty() ? 0 : 1;
    }
    sec_ = std::move(s);
    return true;
}

// Makes `d` the current configuration and tells clients what changed; used both for the first load
// and for every refresh. Loading the keys is the one step that can fail, so it comes before
// anything else is touched. Keys, routes and security switches set through the control channel are
// replaced by those of the description, while scripted answers and forced statuses stay.
bool Daemon::apply_description(Description d, std::string& why) {
    const SecurityState before_sec = sec_;
    if (!load_security(d, why)) return false;
    const bool security_changed = !(before_sec == sec_);
    // The first load sends no events and no update, since no client can be connected yet.
    const bool first = desc_.max_nodes == 0;
    Events e;
    // Adapters that left the configuration die as removed; the others keep
    // their state; local adapters are alive with this run's incarnation.
    for (auto it = state_.begin(); it != state_.end();) {
        // An adapter whose number stays but whose address changed is treated as removed and then
        // starts anew. Its death is reported with the old address, kept here because desc_ is
        // about to be replaced.
        const auto old = desc_.adapters.find(it->first);
        const auto now = d.adapters.find(it->first);
        const bool gone = now == d.adapters.end() ||
                          (old != desc_.adapters.end() && old->second.addr != now->second.addr);
        if (gone) {
            if (it->second.alive && old != desc_.adapters.end()) {
                e.adapters_died.push_back(it->first);
                e.died_incarnation[it->first] = it->second.incarnation | kRemovedBit;
                e.removed_addr[it->first] = old->second.addr;
                e.networks_changed.insert(old->second.network);
            }
            it = state_.erase(it);
        } else {
            ++it;
        }
    }
    const std::set<int> before = alive_nodes();
    const Description old = std::move(desc_);
    desc_ = std::move(d);
    for (const auto& [n, a] : desc_.adapters) {
        auto& st = state_[n];
        // Local adapters are up by definition, and without heartbeats there is nothing to learn
        // from, so remote ones are then taken as up too, with incarnation 1. With heartbeats a
        // remote adapter starts dead until its first beat arrives.
        if ((a.node == local_ || !desc_.heartbeat) && !st.alive) {
            st.alive = true;
            st.incarnation = a.node == local_ ? instance_ : 1;
            st.last_seen = Clock::now();
            if (!first) {
                e.adapters_joined.push_back(n);
                e.networks_changed.insert(a.network);
            }
        }
    }
    routes_ = desc_.routes;
    const std::set<int> after = alive_nodes();
    for (int n : before)
        if (!after.count(n)) e.nodes_died.insert(n);
    for (int n : after)
        if (!before.count(n) && !first) e.nodes_joined.insert(n);
    // Raised before publishing, because the route entries are stamped with the new number.
    ++config_seq_;
    publish_routes();
    if (first || security_changed) publish_security();
    // The heartbeat sockets are bound to adapter addresses, which may have changed, so they are
    // made again. send_heartbeats also relies on each socket's adapter number being in desc_.
    close_udp();
    open_udp();
    // Compares the encoded forms, so a change that clients would not see in their configuration
    // message causes no update.
    if (!first && encode_config(old, local_) != encode_config(desc_, local_)) {
        // Every client that holds a configuration gets the new one.
        Reply r;
        r.kind = CONFIGURATION_UPDATE;
        // Taken once, so this update has the same sequence number for every client, unlike
        // subscription replies, which take one each.
        r.sequence = ++notify_seq_;
        r.message = encode_config(desc_, local_);
        const Bytes body = encode_reply(r);
        // Looping over the live map is allowed here because send_to does not erase clients; one
        // that must go is only noted in closing_.
        for (auto& [id, c] : clients_)
            if (c->configured) send_to(*c, body);
    }
    if (!first) notify(e);
    return true;
}

bool Daemon::refresh(std::string& why) {
    Description d;
    if (!load_description(opt_.description, d, why)) return false;
    return apply_description(std::move(d), why);
}

// Opens one socket per local adapter, bound to that adapter's address. This fixes the source
// address of outgoing beats, which the receiver compares with the description. A port of 0 is
// looked up as a service; if that finds nothing, no socket is opened. An address that cannot be
// bound is logged and passed over, so the other adapters still work.
void Daemon::open_udp() {
    if (!desc_.heartbeat) return;
    uint16_t port = desc_.port;
    if (port == 0) {
        if (servent* s = getservbyname("qvhats", "udp"))
            port = ntohs(static_cast<uint16_t>(s->s_port));
    }
    if (port == 0) return;
    for (const Adapter* a : desc_.adapters_of(local_)) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = a->addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            record(0, 0, 0, "heartbeat socket " + addr_text(a->addr) + ": " + std::strerror(errno));
            close(fd);
            continue;
        }
        udp_[fd] = a->number;
    }
}

void Daemon::close_udp() {
    for (auto& [fd, n] : udp_) close(fd);
    udp_.clear();
}

// A node is alive while at least one of its configured adapters is. The local node is added in any
// case, even with no adapters. Callers take this set before and after a change and derive node
// deaths and joins from the difference.
std::set<int> Daemon::alive_nodes() const {
    std::set<int> out;
    for (const auto& [n, st] : state_) {
        auto a = desc_.adapters.find(n);
        if (st.alive && a != desc_.adapters.end()) out.insert(a->second.node);
    }
    out.insert(local_);
    return out;
}

std::vector<uint32_t> Daemon::group_members(int network) const {
    std::vector<uint32_t> out;
    for (const auto& [n, a] : desc_.adapters) {
        auto st = state_.find(n);
        if (a.network == network && st != state_.end() && st->second.alive) out.push_back(n);
    }
    return out;
}

// Returns 0 when the node cannot be reached directly: a live adapter on a network that the local
// node is not attached to does not count. For the local node itself any live adapter of its own
// will do.
uint32_t Daemon::direct_address(int node) const {
    // The node's first live adapter on a network the local node has too.
    for (const Adapter* a : desc_.adapters_of(node)) {
        auto st = state_.find(a->number);
        if (st == state_.end() || !st->second.alive) continue;
        if (node == local_) return a->addr;
        for (const Adapter* mine : desc_.adapters_of(local_))
            if (mine->network == a->network) return a->addr;
    }
    return 0;
}

// Works out the route to one node from its override, if there is one, or else from the live
// adapters. A default entry means no route. Both the shared segment and the GET_ROUTE answer come
// from here, so they agree.
RouteEntry Daemon::route_entry(int node) const {
    RouteEntry e;
    if (!desc_.nodes.count(node)) return e;
    const uint32_t direct = direct_address(node);
    const auto r = routes_.find(node);
    const Route::Kind kind = r == routes_.end() ? Route::Direct : r->second.kind;
    if (kind == Route::None) return e;
    if (kind == Route::Stale) {
        // Written under an older configuration: its sequence no longer
        // matches the configuration segment's.
        e.sequence = config_seq_ - 1;
        e.length = 1;
        e.hops = {direct};
        return e;
    }
    if (kind == Route::Hops) {
        e.hops = r->second.hops;
    } else if (kind == Route::Daemon) {
        e.nonip = 1;
        // Without explicit hops the daemon route uses the direct address, which is 0 for an
        // unreachable node; the check below then turns the entry into no route.
        e.hops = r->second.hops.empty() ? std::vector<uint32_t>{direct} : r->second.hops;
    } else {
        if (direct == 0) return e;  // no live adapter: no route
        e.hops = {direct};
    }
    if (e.hops.empty() || e.hops.back() == 0) return RouteEntry{};
    e.sequence = config_seq_;
    e.length = static_cast<uint16_t>(e.hops.size());
    return e;
}

// Writes one entry for each node number from 0 to max_nodes - 1, with numbers the description
// lacks left as empty entries, so that a node's number is its index. Raise config_seq_ first when
// something changed. A failed write is logged and the daemon goes on.
void Daemon::publish_routes() {
    std::vector<RouteEntry> routes(static_cast<size_t>(desc_.max_nodes));
    for (int n = 0; n < desc_.max_nodes; ++n) routes[static_cast<size_t>(n)] = route_entry(n);
    std::string why;
    if (!seg_.write_routes(config_seq_, static_cast<uint32_t>(desc_.adapters.size()), routes, why))
        record(0, 0, 0, "route segment: " + why);
}

void Daemon::publish_security() { seg_.write_security(sec_); }

// Both the sending period and the silence limit in judge() derive from this value, so time scaling
// stretches or shrinks them together.
Daemon::Clock::duration Daemon::interval() const {
    return std::chrono::duration_cast<Clock::duration>(qv::scaled_seconds(desc_.interval));
}

// ---------------------------------------------------------------- clients

void Daemon::accept_client() {
    // Takes every waiting connection until accept4 fails, normally because none is left. Ids count
    // upwards and are not reused as descriptors are, so an id kept in a list cannot come to mean a
    // later client.
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Client>();
        c->id = next_id_++;
        c->fd = fd;
        clients_[c->id] = std::move(c);
    }
}

// Closes and destroys the client, after which references to it are dead. An unknown id is ignored,
// so the same id may stand in closing_ twice.
void Daemon::drop(int id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    close(it->second->fd);
    clients_.erase(it);
}

// Collects bytes and serves each complete frame: a 4-byte length in host byte order, then that
// many bytes of request. A partial frame stays in c.in for the next call. With 104 bytes announced
// by prefix and body together and 60 received, nothing is served yet.
void Daemon::read_client(Client& c) {
    uint8_t buf[65536];
    bool ended = false;  // what came before the end is still served
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        // EAGAIN means that all is read for now, and after EINTR the next poll reports whatever
        // remains, so neither ends the connection.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ended = true;
            break;
        }
        if (n < 0) break;
        c.in.insert(c.in.end(), buf, buf + n);
        if (c.in.size() > 4 + kRequestFrameMax) break;  // serve it before reading more
    }
    const int id = c.id;
    size_t at = 0;
    while (c.in.size() - at >= 4) {
        const uint32_t len = qv::get_ne32(&c.in[at]);
        // After a wrong length there is no way to tell where the next frame starts, so the
        // connection is closed. A request that does not decode inside a well-formed frame is
        // merely logged and skipped.
        if (len < kRequestHead || len > kRequestFrameMax) {
            record(-1, len, c.pid,
                   "bad frame length " + std::to_string(len) + ": connection closed");
            drop(id);
            return;
        }
        if (c.in.size() - at - 4 < len) break;
        Request r;
        std::string why;
        const bool ok = decode_request(&c.in[at + 4], len, r, why);
        at += 4 + len;
        if (!ok) {
            record(-1, len, c.pid, "bad request: " + why);
            continue;
        }
        c.pid = r.pid;
        handle_request(c, r);
        // The id was copied earlier so that this test does not have to touch `c`, which would be
        // destroyed if the client had been dropped.
        if (!clients_.count(id)) return;
    }
    // The served frames are cut off in one go, which avoids moving the buffer after each of them.
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
    if (ended) drop(id);
}

void Daemon::send_frame(Client& c, const Bytes& f) {
    // A client that reads nothing while notifications pile up is dropped
    // rather than let the daemon grow without bound.
    if (c.out.size() + f.size() > kOutMax) {
        record(-1, c.out.size(), c.pid,
               "client " + std::to_string(c.id) + " reads nothing: closed");
        // Only noted, not dropped: callers up the stack still hold `c` and may be looping over its
        // subscriptions. run() drops it at the end of the round.
        closing_.push_back(c.id);
        return;
    }
    c.out.insert(c.out.end(), f.begin(), f.end());
    flush(c);
}

void Daemon::send_to(Client& c, const Bytes& body) { send_frame(c, frame(body)); }

// Sends as much as the socket takes and keeps the rest in order; while anything is left, run()
// also polls this client for writing. A partial send removes just the bytes accepted. MSG_NOSIGNAL
// turns a write to a closed peer into an error instead of a SIGPIPE that would end the daemon.
void Daemon::flush(Client& c) {
    while (!c.out.empty()) {
        uint8_t buf[65536];
        const size_t n = std::min(sizeof buf, c.out.size());
        std::copy_n(c.out.begin(), n, buf);
        const ssize_t w = send(c.fd, buf, n, MSG_NOSIGNAL);
        if (w <= 0) return;  // the poll loop waits for room (or the hang-up)
        c.out.erase(c.out.begin(), c.out.begin() + w);
    }
}

// Sends the reply `r`, unless the control channel has scripted an answer for this kind of request.
// A scripted answer is used once, by whichever client asks first, and already has its length
// prefix, so it goes to send_frame and not through send_to.
void Daemon::answer(Client& c, int request_kind, Reply r) {
    auto s = scripted_.find(request_kind);
    if (s != scripted_.end()) {
        const Bytes f = std::move(s->second);
        scripted_.erase(s);
        send_frame(c, f);
        return;
    }
    send_to(c, encode_reply(r));
}

// Every decoded request is logged before it is acted on, so tests can see it even when no answer
// follows.
void Daemon::handle_request(Client& c, const Request& r) {
    record(r.kind, r.data.size() + kRequestHead, r.pid, describe_request(r));
    Reply rep;
    switch (r.kind) {
        case GET_CONFIG_INFO:
            // From now on this client also gets CONFIGURATION_UPDATE messages.
            c.configured = true;
            rep.kind = CONFIGURATION_INFO;
            rep.message = encode_config(desc_, local_);
            answer(c, r.kind, rep);
            break;
        case GET_ROUTE: {
            // For this request `len` carries the node number. A stale entry, say sequence 6 while
            // the configuration is at 7, is answered like a missing one: value 0 and no hops.
            const RouteEntry e = route_entry(r.len);
            rep.kind = ROUTE;
            rep.value = e.sequence == config_seq_ && e.sequence != 0 ? e.length : 0;
            rep.message = encode_route(rep.value ? e.hops : std::vector<uint32_t>{});
            answer(c, r.kind, rep);
            break;
        }
        case CONFIGURE_ADAPTER:
        case UNCONFIGURE_ADAPTER:
        case SWAP_ADAPTERS:
        case ADAPTER_GRACE_REQ: {
            // Success (0) unless the status command set another number. A negative status stands
            // for silence, but a scripted answer still goes out.
            const auto st = status_.find(r.kind);
            const int status = st == status_.end() ? 0 : st->second;
            if (status < 0 && !scripted_.count(r.kind)) break;  // no answer at all
            rep.kind = r.kind == ADAPTER_GRACE_REQ ? ADAPTER_GRACE : CONFIG_ADAPTER;
            rep.value = status;
            answer(c, r.kind, rep);
            break;
        }
        case SUBSCRIBE: {
            Subscription s;
            std::string why;
            if (!decode_subscription(r.data, s, why)) break;  // recorded above
            // The "all" types are expanded from the configuration in force now, and the set is
            // then fixed until the client subscribes under this name again.
            if (s.type == AllNodesSub)
                for (const auto& [n, name] : desc_.nodes)
                    s.members.insert(static_cast<uint32_t>(n));
            if (s.type == AllAdaptersSub)
                for (const auto& [n, a] : desc_.adapters) s.members.insert(n);
            // Subscribing again under a known name replaces the old subscription. The empty Events
            // make the first notification carry nothing but the current groups, and only when the
            // group bit (4) is set.
            c.subs[s.name] = s;
            notify_subscription(c, s, Events{}, true);
            break;
        }
        case UNSUBSCRIBE: {
            c.subs.erase(text_of(r.data));
            break;
        }
        case DAEMON_ROUTING: {
            DaemonRoute d;
            std::string why;
            if (!decode_daemon_route(r.data, desc_.max_nodes, d, why)) break;
            // The datagram goes to each listed node separately, and an unreachable one is logged
            // without holding up the others.
            for (int32_t n : d.nodes) {
                const uint32_t addr = direct_address(n);
                if (addr == 0) {
                    record(r.kind, 0, r.pid,
                           "daemon routing: node " + std::to_string(n) + " unreachable");
                    continue;
                }
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(static_cast<uint16_t>(d.port));
                sa.sin_addr.s_addr = addr;
                sendto(send_fd_, d.datagram.data(), d.datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            }
            break;
        }
        default:
            // Other kinds get no answer unless one has been scripted.
            if (scripted_.count(r.kind)) answer(c, r.kind, rep);
            break;  // recorded only
    }
}

// ------------------------------------------------------------- heartbeats

void Daemon::send_heartbeats() {
    // Sends one beat from each local adapter to each remote adapter on the same network. A stopped
    // daemon stays silent, so that its peers see it die.
    if (!heartbeating_) return;
    uint16_t port = 0;
    for (const auto& [fd, n] : udp_) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
        // Read back from the bound socket, so it is already in network byte order and must not be
        // converted again. Peers are expected on the same port as ours.
        port = me.sin_port;
        const Adapter& mine = desc_.adapters.at(n);
        uint8_t b[kBeatSize];
        qv::put_be32(b, kBeatMagic);
        qv::put_be32(b + 4, static_cast<uint32_t>(local_));
        qv::put_be32(b + 8, n);
        qv::put_be32(b + 12, instance_);
        for (const auto& [m, a] : desc_.adapters) {
            if (a.node == local_ || a.network != mine.network) continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = port;
            to.sin_addr.s_addr = a.addr;
            sendto(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
}

// Drains one heartbeat socket and applies the events of all its datagrams together, so a burst of
// beats causes one new configuration sequence at most.
void Daemon::receive_heartbeat(int fd) {
    Events e;
    for (;;) {
        // Larger than a beat on purpose: an overlong datagram then shows a size other than 16 and
        // is ignored, where a 16-byte buffer would have cut it to a valid-looking one.
        uint8_t b[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (n != static_cast<ssize_t>(kBeatSize) || qv::get_be32(b) != kBeatMagic) continue;
        if (!heartbeating_) continue;  // a hung node hears nothing either
        const uint32_t number = qv::get_be32(b + 8);
        const uint32_t inc = qv::get_be32(b + 12);
        const auto a = desc_.adapters.find(number);
        // Only an adapter of the description, from its own address, counts.
        if (a == desc_.adapters.end() || a->second.addr != from.sin_addr.s_addr ||
            a->second.node != static_cast<int>(qv::get_be32(b + 4)) || a->second.node == local_)
            continue;
        auto& st = state_[number];
        // Taken while the old incarnation still counts as alive, so a quick restart gives adapter
        // events but no node event.
        const std::set<int> before = alive_nodes();
        if (st.alive && st.incarnation != inc) {
            // The peer restarted faster than we noticed: it died and came back.
            e.adapters_died.push_back(number);
            e.died_incarnation[number] = st.incarnation;
            st.alive = false;
        }
        st.last_seen = Clock::now();
        if (!st.alive) {
            st.alive = true;
            st.incarnation = inc;
            e.adapters_joined.push_back(number);
            e.networks_changed.insert(a->second.network);
            for (int node : alive_nodes())
                if (!before.count(node)) e.nodes_joined.insert(node);
        }
    }
    apply_events(e);
}

// Declares remote adapters dead that have been silent for longer than interval times sensitivity:
// with 1 s and 4, after more than 4 s. Local adapters are left out because no beats are sent to
// them, so their last_seen goes stale.
void Daemon::judge(Clock::time_point now, Events& e) {
    const auto limit = interval() * desc_.sensitivity;
    const std::set<int> before = alive_nodes();
    for (auto& [n, st] : state_) {
        const auto a = desc_.adapters.find(n);
        if (a == desc_.adapters.end() || a->second.node == local_ || !st.alive) continue;
        if (now - st.last_seen > limit) {
            st.alive = false;
            e.adapters_died.push_back(n);
            e.died_incarnation[n] = st.incarnation;
            e.networks_changed.insert(a->second.network);
        }
    }
    const std::set<int> after = alive_nodes();
    for (int n : before)
        if (!after.count(n)) e.nodes_died.insert(n);
}

// Runs after every poll but acts only when a beat is due. The next one is counted from now, so
// beats missed during a long stall are not sent in a burst afterwards. A stopped daemon judges
// nobody, since it ignores the beats it receives.
void Daemon::tick() {
    const auto now = Clock::now();
    if (now < next_beat_) return;
    next_beat_ = now + interval();
    send_heartbeats();
    Events e;
    if (heartbeating_ && desc_.heartbeat) judge(now, e);
    apply_events(e);
}

void Daemon::apply_events(Events& e) {
    if (e.empty()) return;
    // The routes are published before the notifications, so a client that reacts to an event by
    // reading its route finds the new one. Nothing happens without events, so the sequence moves
    // only on a real change.
    ++config_seq_;
    publish_routes();
    notify(e);
}

// Forces an adapter's state (the control channel); a revived adapter comes
// back with a new incarnation.
void Daemon::set_adapter(uint32_t number, bool alive, Events& e) {
    // Local adapters and states that would not change are ignored. Events are added to `e` and not
    // applied, so the caller can change several adapters and notify once. With heartbeats on, the
    // peer's next beat revives an adapter killed here, and one revived here dies again if it stays
    // silent.
    const auto a = desc_.adapters.find(number);
    if (a == desc_.adapters.end() || a->second.node == local_) return;
    auto& st = state_[number];
    if (st.alive == alive) return;
    const std::set<int> before = alive_nodes();
    st.alive = alive;
    st.last_seen = Clock::now();
    if (alive) {
        ++st.incarnation;
        e.adapters_joined.push_back(number);
    } else {
        e.adapters_died.push_back(number);
        e.died_incarnation[number] = st.incarnation;
    }
    e.networks_changed.insert(a->second.network);
    // The node is compared as a whole: of a node with two live adapters, killing the first gives
    // an adapter death only, and killing the second adds the node death.
    const std::set<int> after = alive_nodes();
    for (int n : before)
        if (!after.count(n)) e.nodes_died.insert(n);
    for (int n : after)
        if (!before.count(n)) e.nodes_joined.insert(n);
}

std::string Daemon::ffdc_for(const char* what, int node) {
    fc_eid_t id = {};
    const std::string name = desc_.nodes.count(node) ? desc_.nodes.at(node) : "?";
    fc_log_error_1(&id, nullptr, "hbsimd", "qvconsole", __FILE__, "1", __LINE__, nullptr,
                   FFDC_STATE, 0x48420001u, nullptr, 0, nullptr, "node %d (%s) %s", node,
                   name.c_str(), what);
    // strnlen, because the identifier may fill its array with no terminating zero.
    return std::string(id, strnlen(id, sizeof id));
}

// Sends a set of changes to every subscription. It takes its own copy of the events because it
// adds the failure record identifiers. One record covers all nodes that died in this round and
// names the lowest-numbered of them; joins are treated the same way.
void Daemon::notify(Events e) {
    if (!e.nodes_died.empty()) e.died_ffdc = ffdc_for("died", *e.nodes_died.begin());
    if (!e.nodes_joined.empty()) e.joined_ffdc = ffdc_for("joined", *e.nodes_joined.begin());
    // Counts once for each configured adapter that changed, not once for each network: two deaths
    // on one network raise its group incarnation by 2, while an adapter that died and rejoined in
    // the same round raises it by 1.
    for (const auto& [n, a] : desc_.adapters)
        if (std::count(e.adapters_died.begin(), e.adapters_died.end(), n) ||
            std::count(e.adapters_joined.begin(), e.adapters_joined.end(), n))
            ++net_group_inc_[a.network];
    if (!e.nodes_died.empty() || !e.nodes_joined.empty()) ++node_group_inc_;
    std::vector<int> ids;
    for (auto& [id, c] : clients_) ids.push_back(id);
    // Works from a list of ids and looks each one up again, so the loop does not depend on the
    // client map staying unchanged while messages go out.
    for (int id : ids) {
        auto it = clients_.find(id);
        if (it == clients_.end()) continue;
        Client& c = *it->second;
        bool node_event_sent = false;
        for (const auto& [name, s] : c.subs) {
            notify_subscription(c, s, e, false);
            if (s.nodes() && (!e.nodes_died.empty() || !e.nodes_joined.empty()))
                node_event_sent = true;
        }
        // The identifier of the failure record also goes out on its own.
        if (node_event_sent) {
            Reply r;
            r.kind = FFDC_ID;
            // The death record is preferred when nodes both died and joined.
            r.ffdc_id = e.died_ffdc.empty() ? e.joined_ffdc : e.died_ffdc;
            r.sequence = ++notify_seq_;
            send_to(c, encode_reply(r));
        }
    }
}

// Turns events into replies for one subscription. The bits of s.events select deaths (1), joins
// (2) and whole groups (4), sent in that order, so a client learns what changed before it sees the
// resulting group. Deaths and joins carry group status 1, groups 0. Each reply takes its own
// sequence number, and a list with no member of the subscription is not sent.
void Daemon::notify_subscription(Client& c, const Subscription& s, const Events& e, bool initial) {
    auto base = [&](int kind) {
        Reply r;
        r.kind = kind;
        r.subscription_name = s.name;
        r.sequence = ++notify_seq_;
        return r;
    };
    if (s.nodes()) {
        auto pick = [&](const std::set<int>& nodes) {
            std::set<int> out;
            for (int n : nodes)
                if (s.members.count(static_cast<uint32_t>(n))) out.insert(n);
            return out;
        };
        const std::set<int> died = pick(e.nodes_died), joined = pick(e.nodes_joined);
        if ((s.events & 1) && !died.empty()) {
            Reply r = base(NODE_DEATH);
            r.group_status = 1;
            r.ffdc_id = e.died_ffdc;
            r.message = encode_node_list(desc_.max_nodes, died);
            send_to(c, encode_reply(r));
        }
        if ((s.events & 2) && !joined.empty()) {
            Reply r = base(NODE_JOIN);
            r.group_status = 1;
            r.ffdc_id = e.joined_ffdc;
            r.message = encode_node_list(desc_.max_nodes, joined);
            send_to(c, encode_reply(r));
        }
        if ((s.events & 4) && (initial || !died.empty() || !joined.empty())) {
            Reply r = base(NODE_NEW_GROUP);
            r.group_status = 0;
            // The node group incarnation rises once per round of node changes, so it distinguishes
            // successive groups.
            r.group_id[1] = node_group_inc_;
            r.message = encode_node_list(desc_.max_nodes, pick(alive_nodes()));
            send_to(c, encode_reply(r));
        }
        return;
    }
    if (!s.adapters()) return;
    // Pairs each subscribed adapter with its address and incarnation. Removed adapters may be gone
    // from desc_, hence the look at removed_addr first. Deaths use the incarnation noted at death,
    // because the state may already hold a newer one: after a restart from 5 to 9 the death says 5
    // and the join 9. Adapters without a known address are left out.
    auto members = [&](const std::vector<uint32_t>& list, bool dead) {
        std::vector<Member> out;
        for (uint32_t n : list) {
            if (!s.members.count(n)) continue;
            const auto a = desc_.adapters.find(n);
            const auto inc = e.died_incarnation.find(n);
            const auto removed = e.removed_addr.find(n);
            uint32_t addr = removed != e.removed_addr.end() ? removed->second
                            : a != desc_.adapters.end()     ? a->second.addr
                                                            : 0;
            uint32_t incarnation = dead && inc != e.died_incarnation.end()
                                       ? inc->second
                                       : (state_.count(n) ? state_.at(n).incarnation : 0);
            if (addr != 0) out.push_back({addr, incarnation});
        }
        return out;
    };
    if (s.events & 1) {
        const auto m = members(e.adapters_died, true);
        if (!m.empty()) {
            Reply r = base(ADAPTER_DEATH);
            r.group_status = 1;
            r.message = encode_adapter_list(m);
            send_to(c, encode_reply(r));
        }
    }
    if (s.events & 2) {
        const auto m = members(e.adapters_joined, false);
        if (!m.empty()) {
            Reply r = base(ADAPTER_JOIN);
            r.group_status = 1;
            r.message = encode_adapter_list(m);
            send_to(c, encode_reply(r));
        }
    }
    if (s.events & 4) {
        std::set<int> nets = e.networks_changed;
        // A new subscriber gets the group of every network; later only networks with a change are
        // reported.
        if (initial)
            for (const auto& [n, net] : desc_.networks) nets.insert(n);
        for (int net : nets) {
            const std::vector<uint32_t> group = group_members(net);
            const auto m = members(group, false);
            if (m.empty()) continue;
            Reply r = base(ADAPTER_NEW_GROUP);
            // The leader is the live member with the highest address.
            uint32_t leader = 0;
            for (uint32_t n : group) {
                const uint32_t a = desc_.adapters.at(n).addr;
                if (ntohl(a) > ntohl(leader)) leader = a;
            }
            r.leader_id[0] = leader;
            r.group_id[1] = net_group_inc_[net];
            r.group_status = 0;
            r.message = encode_adapter_list(m);
            send_to(c, encode_reply(r));
        }
    }
}

// ---------------------------------------------------------------- control

void Daemon::accept_control() {
    for (;;) {
        int fd = accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        ctl_[fd] = CtlClient{};
    }
}

// Reads what has arrived, runs each complete line in order and sends the answers; an unfinished
// line waits in cc.in. The connection is closed at end of input, on an error, or when more than 1
// MiB is buffered. `cc` refers into ctl_, so no command may add or remove control connections.
void Daemon::read_control(int fd) {
    auto& cc = ctl_[fd];
    char buf[4096];
    bool closing = false;
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || cc.in.size() > (1 << 20)) {
            closing = true;  // the commands that came before the end are still answered
            break;
        }
        if (n < 0) break;
        cc.in.append(buf, static_cast<size_t>(n));
    }
    for (size_t nl; (nl = cc.in.find('\n')) != std::string::npos;) {
        const std::string line = cc.in.substr(0, nl);
        cc.in.erase(0, nl + 1);
        cc.out += control(line);
    }
    // Answers are small and the requester waits for them.
    while (!cc.out.empty()) {
        const ssize_t w = send(fd, cc.out.data(), cc.out.size(), MSG_NOSIGNAL);
        if (w > 0) {
            cc.out.erase(0, static_cast<size_t>(w));
        } else if (errno == EAGAIN) {
            // Waits for room in place, for at most a second at a time; the daemon serves nobody
            // else meanwhile.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) break;
        } else {
            break;
        }
    }
    if (closing) {
        close(fd);
        ctl_.erase(fd);
    }
}

// Builds a complete frame from the words of a push or reply command, starting with the
// notification kind at w[from] and followed by KEY=VALUE words. A later word that sets the message
// replaces an earlier one. The result may be malformed on purpose, so that tests can see how a
// client copes.
bool Daemon::build_push(const std::vector<std::string>& w, size_t from, Bytes& out,
                        std::string& why, std::string* to) {
    long kind = 0;
    if (w.size() <= from || !to_long(w[from], kind)) {
        why = "a notification kind is needed";
        return false;
    }
    Reply r;
    r.kind = static_cast<int32_t>(kind);
    // A default taken from the running count; it is used up even when seq= overrides it or a later
    // word is rejected.
    r.sequence = ++notify_seq_;
    bool have_message = false;
    long length = -1, announce = -1;
    std::vector<std::pair<long, long>> patches;
    for (size_t i = from + 1; i < w.size(); ++i) {
        const auto eq = w[i].find('=');
        const std::string k = w[i].substr(0, eq);
        const std::string v = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        long num = 0;
        // A numeric key with a bad number matches none of the branches below and ends in the
        // "unknown or malformed" error.
        const bool isnum = to_long(v, num);
        auto list = [&](char sep) {
            std::vector<std::string> out;
            std::string item;
            std::istringstream in(v);
            // Empty items are dropped, so "1,,2" gives 1 and 2.
            while (std::getline(in, item, sep))
                if (!item.empty()) out.push_back(item);
            return out;
        };
        // The reply command passes no `to`, because a scripted answer goes to whoever asks; to= is
        // then an unknown argument.
        if (k == "to" && to != nullptr) {
            *to = v;
        } else if (k == "name") {
            r.subscription_name = v;
        } else if (k == "ffdc") {
            r.ffdc_id = v;
        } else if (k == "value" && isnum) {
            r.value = static_cast<int32_t>(num);
        } else if (k == "seq" && isnum) {
            r.sequence = static_cast<uint32_t>(num);
        } else if (k == "status" && isnum) {
            r.group_status = static_cast<int32_t>(num);
        } else if (k == "group" && isnum) {
            r.group_id[1] = static_cast<uint32_t>(num);
        } else if (k == "leader") {
            if (!parse_addr(v, r.leader_id[0])) {
                why = "bad leader address";
                return false;
            }
        } else if (k == "config") {
            r.message = encode_config(desc_, local_);
            have_message = true;
        } else if (k == "nodes") {
            std::set<int> nodes;
            // Items that are not numbers are passed over: "1,x,3" gives nodes 1 and 3.
            for (const auto& s : list(','))
                if (to_long(s, num)) nodes.insert(static_cast<int>(num));
            r.message = encode_node_list(desc_.max_nodes, nodes);
            have_message = true;
        } else if (k == "members") {
            std::vector<Member> m;
            for (const auto& s : list(',')) {
                const auto colon = s.find(':');
                Member mm{0, 0};
                long inc = 0;
                if (colon == std::string::npos || !parse_addr(s.substr(0, colon), mm.addr) ||
                    !to_long(s.substr(colon + 1), inc)) {
                    why = "members=ADDR:INCARNATION,...";
                    return false;
                }
                mm.incarnation = static_cast<uint32_t>(inc);
                m.push_back(mm);
            }
            r.message = encode_adapter_list(m);
            have_message = true;
        } else if (k == "route") {
            std::vector<uint32_t> hops;
            for (const auto& s : list(',')) {
                uint32_t a = 0;
                if (!parse_addr(s, a)) {
                    why = "bad route address";
                    return false;
                }
                hops.push_back(a);
            }
            r.message = encode_route(hops);
            have_message = true;
        } else if (k == "hex") {
            if (v.size() % 2 != 0) {
                why = "hex= needs pairs of digits";
                return false;
            }
            r.message.clear();
            // Two digits make one byte, so "0aff" gives 0x0a and 0xff. A pair that is not
            // hexadecimal fails in to_long because characters are left over.
            for (size_t j = 0; j < v.size(); j += 2) {
                long byte = 0;
                if (!to_long("0x" + v.substr(j, 2), byte)) {
                    why = "bad hex digits";
                    return false;
                }
                r.message.push_back(static_cast<uint8_t>(byte));
            }
            have_message = true;
        } else if (k == "length" && isnum && num >= 0 && num <= 64 * 1024 * 1024) {
            length = num;
        } else if (k == "announce" && isnum && num >= 0 && num <= 0xFFFFFFFFL) {
            announce = num;
        } else if (k == "patch") {
            const auto colon = v.find(':');
            long off = 0, val = 0;
            if (colon == std::string::npos || !to_long(v.substr(0, colon), off) ||
                !to_long(v.substr(colon + 1), val) || off < 0) {
                why = "patch=OFFSET:VALUE";
                return false;
            }
            patches.push_back({off, val});
        } else {
            why = "unknown or malformed argument " + w[i];
            return false;
        }
    }
    // Configuration messages get the real configuration unless the command supplied a message of
    // its own.
    if (!have_message && (kind == CONFIGURATION_INFO || kind == CONFIGURATION_UPDATE))
        r.message = encode_config(desc_, local_);
    Bytes body = encode_reply(r);
    // The order matters from here on. Patches overwrite 4 bytes each at offsets in the encoded
    // body, without the length prefix, so in a 20-byte body the last possible offset is 16. Then
    // length= cuts or zero-pads the body, and last of all announce= changes the prefix alone:
    // length=10 announce=500 sends 10 bytes under a prefix that says 500.
    for (auto [off, val] : patches) {
        if (static_cast<size_t>(off) + 4 > body.size()) {
            why = "patch beyond the body of " + std::to_string(body.size()) + " bytes";
            return false;
        }
        qv::put_ne32(&body[static_cast<size_t>(off)], static_cast<uint32_t>(val));
    }
    if (length >= 0) body.resize(static_cast<size_t>(length), 0);
    out = frame(body);
    if (announce >= 0) qv::put_ne32(out.data(), static_cast<uint32_t>(announce));
    return true;
}

// Runs one command line and returns the full answer, each line ending in a newline. A command with
// the wrong number of words matches no branch and falls through to the error at the end. Answers
// of several lines must state their exact count after "ok", because Control::lines reads that many
// and no more.
std::string Daemon::control(const std::string& line) {
    const auto w = words(line);
    auto ok = [](const std::string& more = "") {
        return "ok" + (more.empty() ? "" : " " + more) + "\n";
    };
    auto bad = [](const std::string& why) { return "error " + why + "\n"; };
    if (w.empty()) return bad("empty command");
    const std::string& c = w[0];
    std::string why;
    long num = 0;
    if (c == "config" && w.size() == 2) {
        Description d;
        if (!load_description(w[1], d, why)) return bad(why);
        // Remembered so that a later refresh reads this description again.
        opt_.description = w[1];
        if (!apply_description(std::move(d), why)) return bad(why);
        return ok(std::to_string(config_seq_));
    }
    if (c == "refresh" && w.size() == 1) {
        if (!refresh(why)) return bad(why);
        return ok(std::to_string(config_seq_));
    }
    if (c == "route" && w.size() >= 3 && to_long(w[1], num)) {
        if (!desc_.nodes.count(static_cast<int>(num))) return bad("unknown node");
        Route r;
        const std::string& how = w[2];
        if (how == "direct" && w.size() == 3) {
            // "direct" is the default of route_entry, so removing the override is enough.
            routes_.erase(static_cast<int>(num));
        } else {
            if (how == "stale" && w.size() == 3) {
                r.kind = Route::Stale;
            } else if (how == "none" && w.size() == 3) {
                r.kind = Route::None;
            } else if (how == "daemon") {
                r.kind = Route::Daemon;
            } else if (how == "hops" && w.size() > 3) {
                r.kind = Route::Hops;
            } else {
                return bad("route NODE direct|stale|none|daemon [ADDR...]|hops ADDR...");
            }
            for (size_t i = 3; i < w.size(); ++i) {
                uint32_t a = 0;
                if (!parse_addr(w[i], a)) return bad("bad address " + w[i]);
                r.hops.push_back(a);
            }
            if (r.hops.size() > 11) return bad("at most 11 hops");
            routes_[static_cast<int>(num)] = r;
        }
        // Published under a new sequence number, like any other change of routes; the override
        // lasts until the next description is applied.
        ++config_seq_;
        publish_routes();
        return ok(std::to_string(config_seq_));
    }
    if (c == "security" && w.size() == 2 && (w[1] == "unreadable" || w[1] == "readable")) {
        if (w[1] == "unreadable")
            seg_.spoil_security();
        else
            publish_security();
        return ok(std::to_string(seg_.security_sequence()));
    }
    if (c == "security" && (w.size() == 2 || w.size() == 3) && (w[1] == "on" || w[1] == "off")) {
        // Without a third word the form stays as it is. The switch and the form are set on the
        // current and the previous key alike, so the two agree.
        int vorn = sec_.current.vorn;
        if (w.size() == 3) {
            if (w[2] != "vorn" && w[2] != "cluster") return bad("form vorn or cluster");
            vorn = w[2] == "vorn";
        }
        for (SecStatus* s : {&sec_.current, &sec_.previous}) {
            s->on = w[1] == "on";
            s->vorn = vorn;
        }
        publish_security();
        return ok(std::to_string(seg_.security_sequence()));
    }
    if (c == "rotate" && w.size() <= 2) {
        // Without an argument the new key has the type of the current one.
        uint32_t type = key_type(sec_.current.key);
        if (w.size() == 2) {
            const auto t = key_types().find(w[1]);
            if (t == key_types().end())
                return bad("key type des_cbc, des_md5, 3des_md5 or aes256_md5");
            type = t->second;
        }
        if (type == 0) type = SEC_KEY_DES_MD5;
        sec_key_desc key{};
        if (sec_generate_sym_key(type, &key) != 0) return bad("the key could not be made");
        sec_buffer_desc m{0, nullptr};
        const int rc = sec_marshal_typed_key(&key, &m);
        sec_release_typed_key(&key);
        if (rc != 0 || m.length <= 0 || static_cast<size_t>(m.length) > kSecKeyMax) {
            std::free(m.value);
            return bad("the key could not be marshalled into 256 bytes");
        }
        Bytes fresh(static_cast<uint8_t*>(m.value), static_cast<uint8_t*>(m.value) + m.length);
        std::free(m.value);
        // The keys move down one place, oldest first, so that none is overwritten before it is
        // saved: with current B and previous A, a new key C gives current C, previous B and A at
        // the head of the cache. The cache keeps the ten newest.
        if (!sec_.previous.key.empty()) {
            sec_.cache.insert(sec_.cache.begin(), sec_.previous.key);
            if (sec_.cache.size() > 10) sec_.cache.resize(10);
        }
        sec_.previous = sec_.current;
        sec_.current.key = fresh;
        sec_.current.key_count = 1;
        sec_.current.on = sec_.previous.on;
        sec_.current.vorn = sec_.previous.vorn;
        publish_security();
        return ok(std::to_string(seg_.security_sequence()));
    }
    if (c == "push") {
        Bytes f;
        std::string to = "all";
        if (!build_push(w, 1, f, why, &to)) return bad(why);
        long id = 0;
        // An id that no client has is not an error; the answer is then "ok 0".
        if (to != "all" && !to_long(to, id)) return bad("to=all or a client id");
        int sent = 0;
        std::vector<int> ids;
        for (auto& [cid, cl] : clients_) ids.push_back(cid);
        for (int cid : ids)
            if (to == "all" || cid == id) {
                // at() cannot miss here, because send_frame leaves clients in the map even when it
                // gives up on them.
                send_frame(*clients_.at(cid), f);
                ++sent;
            }
        return ok(std::to_string(sent));
    }
    if (c == "reply" && w.size() >= 3 && to_long(w[1], num)) {
        Bytes f;
        if (!build_push(w, 2, f, why, nullptr)) return bad(why);
        // Kept until a client sends a request of this kind; a second reply command before that
        // replaces the first.
        scripted_[static_cast<int>(num)] = f;
        return ok();
    }
    if (c == "status" && w.size() == 3 && to_long(w[1], num)) {
        // "none" keeps the -1, which handle_request takes as giving no answer.
        long st = -1;
        if (w[2] != "none" && !to_long(w[2], st)) return bad("status KIND N|none");
        status_[static_cast<int>(num)] = static_cast<int>(st);
        return ok();
    }
    if (c == "close" && w.size() <= 2) {
        std::vector<int> ids;
        for (auto& [cid, cl] : clients_)
            if (w.size() == 1 || w[1] == "all" || (to_long(w[1], num) && num == cid))
                ids.push_back(cid);
        for (int cid : ids) drop(cid);
        return ok(std::to_string(ids.size()));
    }
    if ((c == "node" || c == "adapter") && w.size() == 3 && to_long(w[1], num) &&
        (w[2] == "dead" || w[2] == "alive")) {
        // All adapters of a node change before the events are applied, so clients get one round of
        // notifications and the sequence rises by one.
        Events e;
        if (c == "node") {
            if (!desc_.nodes.count(static_cast<int>(num)) || num == local_)
                return bad("not a remote node of the configuration");
            for (const Adapter* a : desc_.adapters_of(static_cast<int>(num)))
                set_adapter(a->number, w[2] == "alive", e);
        } else {
            const auto a = desc_.adapters.find(static_cast<uint32_t>(num));
            if (a == desc_.adapters.end() || a->second.node == local_)
                return bad("not a remote adapter of the configuration");
            set_adapter(a->first, w[2] == "alive", e);
        }
        apply_events(e);
        return ok(std::to_string(config_seq_));
    }
    if (c == "heartbeat" && w.size() == 2 && (w[1] == "stop" || w[1] == "start")) {
        heartbeating_ = w[1] == "start";
        // While beats were ignored, last_seen grew old; without this reset the next tick could
        // declare every remote adapter dead at once.
        if (heartbeating_)
            for (auto& [n, st] : state_) st.last_seen = Clock::now();
        return ok();
    }
    if (c == "log" && w.size() <= 2) {
        // The answer is complete before the log is cleared, so "log clear" returns the lines it
        // removes.
        std::string out = ok(std::to_string(log_.size()));
        for (const auto& l : log_) out += l + "\n";
        if (w.size() == 2 && w[1] == "clear") log_.clear();
        return out;
    }
    if (c == "clients" && w.size() == 1) {
        std::string body;
        for (const auto& [cid, cl] : clients_) {
            body += std::to_string(cid) + " pid=" + std::to_string(cl->pid) + " subs=";
            const char* sep = "";
            for (const auto& [name, s] : cl->subs) {
                body += sep + name + ":" + std::to_string(s.type) + ":" + std::to_string(s.events);
                sep = ",";
            }
            body += "\n";
        }
        return ok(std::to_string(clients_.size())) + body;
    }
    if (c == "state" && w.size() == 1) {
        std::vector<std::string> lines;
        // This must remain the first line, because Control::alive looks for "local " there.
        lines.push_back("local " + std::to_string(local_));
        lines.push_back("instance " + std::to_string(instance_));
        lines.push_back("config_seq " + std::to_string(config_seq_));
        lines.push_back("security_seq " + std::to_string(seg_.security_sequence()));
        lines.push_back(std::string("heartbeat ") + (!desc_.heartbeat ? "static"
                                                     : heartbeating_  ? "on"
                                                                      : "off"));
        const auto alive = alive_nodes();
        for (const auto& [n, name] : desc_.nodes)
            lines.push_back("node " + std::to_string(n) + " " + name + " " +
                            (alive.count(n) ? "alive" : "dead"));
        for (const auto& [n, a] : desc_.adapters) {
            const auto st = state_.find(n);
            const bool up = st != state_.end() && st->second.alive;
            lines.push_back("adapter " + std::to_string(n) + " " + addr_text(a.addr) + " " +
                            (up ? "alive" : "dead") + " " +
                            std::to_string(st != state_.end() ? st->second.incarnation : 0));
        }
        std::string out = ok(std::to_string(lines.size()));
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    return bad("unknown or malformed command: " + c);
}

// ------------------------------------------------------------------- loop

void Daemon::record(int kind, size_t length, int pid, const std::string& data) {
    log_.push_back(now_text() + " " + std::to_string(kind) + " " + std::to_string(length) + " " +
                   std::to_string(pid) + " " + data);
    while (log_.size() > kLogMax) log_.pop_front();
}

std::string Daemon::status_line() const {
    return "node " + std::to_string(local_) + ", " + std::to_string(alive_nodes().size()) + " of " +
           std::to_string(desc_.nodes.size()) + " nodes alive, " + std::to_string(clients_.size()) +
           " clients, configuration " + std::to_string(config_seq_) + ", socket " + socket_;
}

// Serves all descriptors until stopping_ is set or poll fails. The poll list is rebuilt in each
// round, because handlers add and remove descriptors. The results are read back by position, so
// the order of the dispatch below must match the order of filling here.
void Daemon::run(int extra_fd, const std::function<void()>& on_extra) {
    while (!stopping_) {
        std::vector<pollfd> p;
        p.push_back({listen_fd_, POLLIN, 0});
        p.push_back({control_fd_, POLLIN, 0});
        // poll ignores a negative descriptor, so a caller with nothing extra to watch can pass -1.
        p.push_back({extra_fd, POLLIN, 0});
        std::vector<int> udps;
        for (const auto& [fd, n] : udp_) {
            p.push_back({fd, POLLIN, 0});
            udps.push_back(fd);
        }
        std::vector<int> cids;
        for (const auto& [id, c] : clients_) {
            p.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            cids.push_back(id);
        }
        std::vector<int> ctls;
        for (const auto& [fd, c] : ctl_) {
            p.push_back({fd, POLLIN, 0});
            ctls.push_back(fd);
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_beat_ - Clock::now());
        // Sleeps until the next beat is due, but at most a second, which also bounds how long a
        // stop request can go unnoticed. An overdue beat gives 0 and no sleep.
        const int ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000));
        // After an interrupted poll the round continues; revents were set to 0 above, so no
        // descriptor is served and only the tick runs.
        if (poll(p.data(), p.size(), ms) < 0 && errno != EINTR) break;
        if (stopping_) break;
        size_t i = 0;
        if (p[i++].revents) accept_client();
        if (p[i++].revents) accept_control();
        if (p[i++].revents && on_extra) on_extra();
        // The index advances to the left of &&, so it stays in step even for a descriptor that is
        // gone. The count() test is needed because a handler earlier in the round may have rebuilt
        // the sockets.
        for (int fd : udps)
            if (p[i++].revents && udp_.count(fd)) receive_heartbeat(fd);
        for (int id : cids) {
            const short ev = p[i++].revents;
            auto it = clients_.find(id);
            if (it == clients_.end() || ev == 0) continue;
            if (ev & POLLOUT) flush(*it->second);
            // A hang-up is handled by reading as well, so requests sent just before the close are
            // still served.
            if (ev & (POLLIN | POLLHUP | POLLERR)) read_client(*it->second);
        }
        for (int fd : ctls)
            if (p[i++].revents && ctl_.count(fd)) read_control(fd);
        tick();
        // Last in the round, when no handler holds a reference to a client any more.
        for (int id : closing_) drop(id);
        closing_.clear();
    }
}

}  // namespace hbsim
