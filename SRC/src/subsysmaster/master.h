// The subsystem controller daemon: its subsystem table, running instances,
// request context and the operations the request loop dispatches to.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "subsysctl/srcctl.h"
#include "subsysctl/srcobj.h"

namespace master {

// One defined subsystem, as read from the object database.
struct Subsys {
    SRCsubsys rec{};  // only the body (from subsysname on) is meaningful
    int16_t forked = 0;
    bool deleted = false;
    // Where readclass puts the record's body.
    void* body() { return rec.subsysname; }
};
static_assert(offsetof(SRCsubsys, subsysname) + SRC_SUBSYS_BODY == sizeof(SRCsubsys),
              "the body of a subsystem record starts at its name");

// Instance states.
constexpr int16_t kActive = 1;
constexpr int16_t kStopping = 3;
constexpr int16_t kWarned = 5;

// One running subsystem process.
struct Active {
    pid_t pid = 0;
    int16_t recount = 0;
    int16_t state = kActive;
    int64_t starttime = 0;  // clock ticks since boot
    time_t stoptime = 0;
    time_t warntime = 0;
    std::string env, parm;
    Subsys* ss = nullptr;
    int16_t action = ONCE;
    struct sockaddr_un sun {};  // socket subsystems: their socket
};

// Names in the tables fill their fields and need not be terminated.
inline bool same_name(const char* a, const char* b) { return std::strncmp(a, b, SRCNAMESZ) == 0; }

// A text field of a packet or a stored object, which either may fill to its
// last byte (a damaged object, too): it ends at the field's end, not at some
// NUL beyond it.
template <size_t N>
std::string field(const char (&f)[N]) {
    return std::string(f, strnlen(f, N));
}

// What a request names: one subsystem, a group (marked), all (marked), or,
// without a name, the instance with the process id.
struct Target {
    const char* name;
    pid_t pid;
    bool group() const { return (unsigned char)name[0] == SRCGROUPMARK; }
    bool all() const { return (unsigned char)name[0] == SRCALLMARK; }
    bool by_name(const SRCsubsys& s) const {
        return !group() && !all() && name[0] != '\0' && same_name(s.subsysname, name);
    }
    bool in_group(const SRCsubsys& s) const {
        return group() && s.grpname[0] != '\0' && same_name(s.grpname, name + 1);
    }
    bool matches(const Active& a) const {
        return all() || in_group(a.ss->rec) || by_name(a.ss->rec) ||
               (!group() && !all() && pid != 0 && a.pid == pid);
    }
};

// Where a request came from and how to answer it.
enum Via { kViaUnix = 0, kViaUdp = 1, kViaTcp = 3 };

constexpr int kReqBuf = 6192;

struct Request {
    alignas(8) char buf[kReqBuf];
    int len = 0;
    bool cut = false;  // the datagram was longer than buf: only its start is here
    Via via = kViaUnix;
    struct sockaddr_un retaddr {};
    int tunout = -1;      // TCP connection of the requester, -1 otherwise
    bool tunnel = false;  // a tunnel socket stands in for the return address
    struct sockaddr_un tunaddr {};
    uid_t requid = 0;  // restricted to this user's subsystems when not 0
    pid_t sender_pid = 0;
    uid_t sender_uid = (uid_t)-1;
    gid_t sender_gid = (gid_t)-1;
    int16_t action() const;
    const demnreq& demn() const { return *reinterpret_cast<const demnreq*>(buf); }
};

// The daemon's whole life: start-up, then the request loop.
int run(int argc, char** argv);

// ---- controller-wide state (main.cpp) ----
extern std::list<Subsys> g_table;
extern std::list<Active> g_active;
extern bool g_flag_B;
// The controller's sockets, by their place in g_sock.
enum SockSlot {
    kSockDaemon,     // the UNIX-domain request socket (SRC_DAEMON_SOCK)
    kSockUdp,        // remote requests by UDP
    kSockTcpListen,  // remote requests by TCP: the listener
    kSockTcpConn,    // the TCP connection of the request in progress
    kSockTunnel,     // relays a TCP requester's replies (SRC_TUNNEL_SOCK)
    kSockCount
};
// The sockets that receive requests come first.
constexpr int kSockRequestCount = kSockTcpListen + 1;
extern int g_sock[kSockCount];
extern Request g_req;
extern bool g_rewrite_needed;
extern pid_t g_watcher_pid;
extern int g_watcher_restarts;

// Sends the controller's reply to the current requester; SRC_NOPASS when it cannot be sent.
int reply(const void* data, int len);
int reply16(int16_t code);
// Return address that replies of a subsystem should go to for this request.
struct sockaddr_un subsys_retaddr();
// Queues a death notice for a process found gone.
void queue_death(pid_t pid, int status);
// Every signal but KILL, STOP and TRAP back to its default, none blocked.
void default_signals();
// Monotonic time in microseconds; the time that many seconds (scaled for
// tests) from now.
long long now_usec();
long long deadline_after(double seconds);
// Removes a directory with everything in it.
void remove_tree(const char* path);
// Closes and removes every socket of the controller (termination).
void close_all_sockets();
// Closes the controller's sockets (in children).
void close_sockets_in_child();
// Relays the subsystems' replies from the tunnel to the TCP requester, until
// the given number of them have sent their last reply.
void relay_tunnel(int ends = 1);
// The same for a stop, in a child of the controller when it can have one.
void relay_tunnel_apart(int ends);

// How a network peer is named and trusted: the system's resolver and rhosts
// rules unless a test puts its own in.
struct PeerLookups {
    // The name the address's reverse lookup gives, empty when none.
    std::function<std::string(const struct in_addr&)> name_of;
    // The addresses the name's forward lookup gives.
    std::function<std::vector<struct in_addr>(const std::string&)> addresses_of;
    // Whether the host's rhosts rules trust root of that host as root.
    std::function<bool(const std::string&)> trusts_root_of;
};
PeerLookups& peer_lookups();
// Whether a datagram requester at the address may act as root here: 0, or
// the code refusing it (SRC_NOHOSTNAME, SRC_NOTTRUSTED).
int16_t peer_trust(const struct in_addr& addr);

// ---- starting and stopping (startstop.cpp) ----
void do_start();
void do_stop();
int start_one(const char* name, char* nameout, const std::string& env, const std::string& parm,
              int16_t rstrt, Subsys** found);
// Gives a child the user's groups instead of root's; false when that fails.
bool set_user_groups(const char* user, gid_t gid);
// Forks and executes an instance's program; fills pid and start time.
int spawn(Active& a);
void cancel_timer();
// A warned instance is gone: its kill is no longer pending.
void note_kill_done();
void terminate_all();
bool process_gone(const Active& a);
int64_t proc_starttime(pid_t pid, pid_t* ppid = nullptr, uid_t* uid = nullptr);
std::list<Subsys>::iterator find_entry(const char* name, std::list<Subsys>::iterator from);
void audit(const char* event, int result, const char* name);
std::list<std::string> split_words(const char* text, size_t len);

// ---- status, forwarding, deaths, methods (service.cpp) ----
void do_status();
void do_forward();
void do_death(pid_t pid, int status);
bool run_ext_methods();
void remove_instance(std::list<Active>::iterator it);

// ---- state files and the watcher (state.cpp) ----
int rewrite_active_list();
void rewrite_or_flag();
int write_instance_file(const Active& a);
void remove_instance_file(const Active& a);
void recover();
void start_watcher();

// ---- user accounts (accounts.cpp) ----
// True when pass is the user's valid password on this host.
bool password_ok(const char* user, const char* pass);

}  // namespace master
