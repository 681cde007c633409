// gssimd's server: the client socket, the protocol engine, the links to the
// gssimd of the other nodes, the heartbeat daemon's node events and the
// control channel, in one poll loop.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gs_codec.h"

namespace gssim {

struct NodeDesc {
    std::string name;
    std::vector<std::pair<int, uint32_t>> adapters;  // network, address
};

struct Options {
    // The heartbeat simulator's cluster description; empty: in cluster mode
    // the domain's machine list, "/var/qv/<id>/cfg/machine.lst".
    std::string description;
    int local_node = -1;  // -1: the domain's node number, else the node named like this host
    std::string socket;   // empty: from the mode below
    std::string subsystem = "qvhags";  // "qvhags": cluster mode
    std::string domain;                // outside cluster mode
    // Empty: the domain's topology-services socket in a domain (cluster
    // mode), else "/var/ha/soc/hats/server_socket".
    std::string hb_socket;
    int port = 0;  // 0: the description's gsport, else service qvhags
    int32_t max_message = 2048, max_state = 256, max_name = 32;
    // The most a client's notifications may take while it leaves them
    // unread; past it the client is gone (see Daemon::send_local).
    size_t max_unread = 16u << 20;
    std::string master;  // delegated master program ("" = not delegated)
};

// A client: a connection on some node (node -1: a virtual provider).
struct Ref {
    int node = 0;
    int id = 0;
    bool operator<(const Ref& o) const { return node != o.node ? node < o.node : id < o.id; }
    bool operator==(const Ref& o) const { return node == o.node && id == o.id; }
};

class Daemon {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Daemon(Options o);
    ~Daemon();
    bool open(std::string& why);
    // The poll loop; `extra_fd` (when not negative) is watched too and
    // `on_extra` called when it is readable (the subsystem controller's
    // channel).
    void run(int extra_fd = -1, void (*on_extra)() = nullptr);
    void stop() { stopping_ = true; }
    // A line of the request log.
    void record(uint16_t type, size_t length, int pid, const std::string& data);
    // The long status line of the subsystem.
    std::string status_line() const;
    // The description read again: nodes added or removed while running.
    void reload(const std::string& cause);

  private:
    struct Client {
        int fd = -1;
        int pid = 0;
        uint32_t uid = 0, gid = 0;
        Bytes in;
        std::deque<uint8_t> out;
        bool inited = false;
        uint32_t version = 0, sock_ctrl = 0;
        uint32_t resp_type = 0, resp_interval = 0;
        uint16_t resp_limit = 0;  // seconds an answer may take; 0: never overdue
        Clock::time_point next_ping{};
        int32_t ping_seq = 0;
        // The pings not yet answered, oldest first: the oldest one overdue
        // makes the client gone.
        std::deque<std::pair<int32_t, Clock::time_point>> unanswered;
        // Found not responding and kept (DU_DI_KEEP_CHECK_RESPONSIVENESS):
        // its pings go on, and an answer makes it responsive again.
        bool slow = false;
        std::string script;
        // Left unread (control "cut") until its stream ends inside a
        // message; then the daemon shuts its reading side.
        bool held = false;
        // Its unread notifications passed the limit: nothing more is queued
        // for it, and the next tick takes it out.
        bool unread_full = false;
    };
    struct Member {
        uint32_t id = 0;
        Ref who;
        int32_t token = 0;
        uint32_t version = 0;
        int vote = 0;  // virtual providers: 1 approve, 2 continue, 3 reject, 0 silent
    };
    struct Proposal {
        uint32_t type = 0;  // Proto
        Ref origin;
        int32_t origin_token = 0;
        uint16_t req = 0;  // request type that started it (0 for the daemon's own)
        Bytes request;     // the request body (for delayed errors)
        uint32_t proposer = 0xffffffff;
        int phases = 1;
        uint16_t time_limit = 0;
        std::vector<Member> changing;
        std::vector<std::pair<uint32_t, uint32_t>> leave_info;
        Bytes state, message, attrs;
        bool has_state = false, has_message = false, has_attrs = false;
        // A provider message given with a vote of this phase: the message
        // of the next phase (a phase after one without carries none).
        Bytes next_message;
        bool has_next_message = false;
        uint32_t deactivate_phase = 0;
        Bytes expel_flag;
        int phase = 1;
        std::map<uint32_t, int> votes;  // provider -> vote
        std::vector<Member> voters;
        Clock::time_point deadline{};
        bool timed = false;
        uint32_t summary = 0;
    };
    struct Group {
        std::string name;
        Bytes attrs = Bytes(kGattrSize, 0);
        std::vector<Member> members;
        Bytes state;
        int32_t seq = 0, level = 0;
        std::optional<Proposal> running;
        std::deque<Proposal> queue;
        uint16_t num_phases() const;
        uint16_t default_vote() const;
    };
    struct Sub {
        std::string group;
        uint32_t ctrl = 0;
        bool first_sent = false;
    };
    struct Peer {
        int fd = -1;
        Bytes in;
        std::deque<uint8_t> out;
        bool up = false;
        bool outgoing = false;
        bool greeted = false;  // its hello has come
        Clock::time_point next_try{};
        // The coordinator the node names (its hello, then every change).
        int32_t claim = -1;
        uint32_t instance = 0;  // its daemon's run (its hello)
        // Silence on an up link for longer than the link time-out loses it;
        // a dial not answered by then is given up and tried again.
        Clock::time_point last_in{}, next_ping{}, deadline{};
    };
    // The groups of another side, offered by its coordinator when the two
    // sides came to name one coordinator: taken once every node that holds
    // a member or subscription of it is linked here (or at the latest after
    // two settling times).
    struct Offer {
        int from = -1;
        std::map<std::string, Group> groups;
        std::map<Ref, std::map<int32_t, Sub>> subs;
        std::map<int, std::pair<uint32_t, uint32_t>> accepted;
        Clock::time_point since{};
        std::set<int> nodes() const;
    };

    struct Description {
        std::map<int, NodeDesc> nodes;
        std::map<int, std::string> networks;
        int gsport = 0;
    };
    static bool read_description(const std::string& path, Description& d, std::string& why);

    // Clients.
    void accept_client();
    void read_client(int id);
    void client_message(int id, uint16_t type, const Bytes& body);
    void drop_client(int id);
    void send_local(int id, uint16_t kind, const Bytes& body);
    void flush(int fd, std::deque<uint8_t>& out);
    void init_client(int id, const Bytes& body);
    void ping(int id);
    void set_responsiveness(Client& c, uint32_t type, uint32_t interval, uint16_t limit);
    void answered(int id, int32_t seq);
    // A client past its response limit, or one whose unread notifications
    // passed their limit (`keepable` false: it cannot be kept).
    void not_responding(int id, const std::string& what, bool keepable);
    [[noreturn]] void die(int slow);
    void cut_held(int id);

    // Engine (runs on the coordinator).
    void engine_request(const Ref& who, uint32_t pid, uint32_t version, uint16_t type,
                        const Bytes& body);
    void engine_gone(const Ref& who);
    void engine_node_gone(int node);
    // The groups of a client found not responding hear so, before its
    // failure leave.
    void engine_slow(const Ref& who);
    void announce(const Group& g, uint32_t summary, const std::vector<uint32_t>& ids,
                  const Ref* except = nullptr);
    void deliver(const Ref& to, uint16_t kind, const Bytes& body);
    void delayed(const Ref& to, int32_t token, uint32_t proto, uint32_t rc, const Bytes& request);
    Group* group_of(const Ref& who, int32_t token, Member** m = nullptr);
    void enqueue(Group& g, Proposal p);
    void start_next(Group& g);
    void send_proposal(Group& g, Proposal& p, uint16_t kind);
    Bytes proposal_body(const Group& g, const Proposal& p, uint16_t kind, const Member& to,
                        bool nphase_members, const std::vector<uint32_t>* current = nullptr);
    void vote(const Ref& who, const Bytes& body);
    void conclude(Group& g);
    void finish(Group& g, bool approved);
    void check_timeouts();
    void subscribe(const Ref& who, const Bytes& body);
    void notify_subscribers(const std::string& group, uint32_t type,
                            const std::vector<uint32_t>& changing);
    // no_members: the current membership goes out empty (a dissolved group).
    void send_sub(const Ref& to, int32_t token, const Sub& s, uint32_t type,
                  const std::vector<uint32_t>& changing, bool no_members = false);
    std::vector<uint32_t> members_of(const std::string& group) const;
    void host_changed(const std::set<int>& before);
    void dissolve_all();
    void replicate();

    // Peers and liveness.
    void open_peers();
    void accept_peer();
    void peer_tick();
    void read_peer(int node);
    void peer_frame(int node, const Bytes& f);
    void peer_send(int node, uint8_t op, const Bytes& payload);
    void peer_lost(int node);
    int coordinator() const;
    int claim() const;  // the coordinator this node vouches for, -1 while settling
    bool gs_live(int node) const;
    void tick();
    std::chrono::milliseconds settle() const;
    // Whether this node's clients are served yet (see admit()).
    bool admitted();
    bool is_coordinator() const { return coordinator() == local_; }
    void submit(const Ref& who, uint32_t pid, uint32_t version, uint16_t type, const Bytes& body);
    void forward(const Ref& who, uint32_t pid, uint32_t version, uint32_t seq, uint16_t type,
                 const Bytes& body);
    void take_request(int node, uint32_t seq, const Ref& who, uint32_t pid, uint32_t version,
                      uint16_t type, const Bytes& body);
    void resend_outstanding();
    void take_over();
    // A protocol run again from its first phase (the members vote again).
    static void from_first_phase(Proposal& p);
    void forget(int node);
    void hb_connect();
    bool hb_subscribe(int fd);
    void hb_lost();
    void hb_read();
    void liveness_changed();
    static void put_members(Out& o, const std::vector<Member>& v);
    static bool get_members(In& in, std::vector<Member>& v);
    static void put_proposal(Out& o, const Proposal& p);
    static bool get_proposal(In& in, Proposal& p);
    Bytes snapshot() const;
    void restore(const Bytes& b);
    static bool parse(const Bytes& b, Offer& o, std::set<int>& hosts);
    // Two sides that came to name one coordinator.
    void follow_sides();
    void take_offer();
    void offer_to(int coordinator);
    void merge_group(Group& mine, Group& theirs);
    void send_claim();
    std::chrono::milliseconds link_timeout() const;
    std::chrono::milliseconds merge_hold() const;

    // Control channel.
    void accept_control();
    void read_control(int fd);
    std::string control(const std::string& line, std::vector<std::string>& more);
    static bool scripted_member(const std::vector<std::string>& w, Member& m);
    std::string decode(uint16_t type, const Bytes& body) const;

    Options opt_;
    std::map<int, NodeDesc> nodes_;
    std::map<int, std::string> networks_;
    int local_ = 0;
    int port_ = 12348;
    std::string socket_, control_, client_dir_;
    int listen_fd_ = -1, control_fd_ = -1, peer_fd_ = -1, hb_fd_ = -1;
    Bytes hb_in_;
    Clock::time_point hb_next_try_{};
    bool hb_seen_ = false;
    // Whether this connection's first node list came (it alone replaces).
    bool hb_listed_ = false;
    std::set<int> hb_alive_;
    // The nodes the connected heartbeat daemon has reported alive at least
    // once: one it has not heard yet is not dead.
    std::set<int> hb_heard_;
    // Nodes the description no longer names, kept while their link stays.
    std::set<int> undescribed_;
    // Nodes told nothing while their providers are taken out.
    std::set<int> muted_;
    std::map<int, Client> clients_;
    int next_id_ = 1;
    std::map<int, Peer> peers_;
    std::vector<std::pair<int, Bytes>> unsorted_;  // accepted links before their hello
    std::map<int, std::string> ctl_in_;
    std::map<int, std::string> ctl_out_;
    // Requests of this node's clients (and their closed connections) sent
    // to the coordinator and not yet taken by it: sent again to the next
    // coordinator when this one dies.  Numbered per node, so that a
    // coordinator takes each one once.
    struct Fwd {
        Ref who;
        uint32_t pid = 0, version = 0;
        uint16_t type = 0;
        Bytes body;
    };
    std::map<uint32_t, Fwd> outstanding_;
    uint32_t fwd_seq_ = 0;
    Clock::time_point resend_at_{};
    // Engine state; a replica on the other nodes.
    std::map<std::string, Group> groups_;
    std::map<Ref, std::map<int32_t, Sub>> subs_;
    std::set<int> host_members_;
    // Per node: its daemon's run and the last forwarded request taken of it.
    std::map<int, std::pair<uint32_t, uint32_t>> accepted_;
    uint32_t instance_ = 0;  // this run's, in the hello
    int last_coordinator_ = -1;
    int adopted_ = -1;  // the coordinator kept while it lives
    std::set<int> gs_live_set_;
    Clock::time_point started_{};
    int32_t claim_sent_ = -1;
    std::optional<Offer> offer_;
    // Per other side's coordinator: since when this coordinator has seen it.
    std::map<int, Clock::time_point> foreign_since_;
    // A heartbeat daemon is expected (in a domain, or its socket was there
    // at start): its view of the live nodes decides when clients come in.
    bool hb_expected_ = false;
    bool admitted_ = false;
    // Scripted behaviour.
    std::optional<uint32_t> next_delayed_;
    bool force_reject_ = false, force_timeout_ = false;
    uint32_t reject_summary_ = 0;  // the forced rejection's summary code
    std::string ffdc_next_;
    bool host_ack_ = false;
    bool deaf_ = false;  // forwarded requests are dropped, as if lost on the way
    // Client connections still to be closed as soon as they are accepted;
    // kept in refuse_file_ so that a daemon started again goes on counting.
    unsigned refuse_ = 0;
    std::string refuse_file_;
    void set_refuse(unsigned n);
    std::deque<std::string> log_;
    bool stopping_ = false;
};

}  // namespace gssim
