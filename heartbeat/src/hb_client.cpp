// Connection, protocol and shared memory of the heartbeat daemon client.
#include <arpa/inet.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "hb_internal.h"
#include "qv/coding.h"
#include "qv/shmfence.h"
#include "qv/timescale.h"

namespace hb {

namespace {

// Requests go to the daemon as frames over a local socket, while the read-route and security
// functions take their data straight from shared memory segments that it writes. Both ways hang on
// this one process-wide state. Hb_init fills it in a fixed order: socket path and connection, then
// the segments whose keys come from that path, then the configuration asked for over the socket.
// The exported functions that talk to the daemon call hb_init first and find the work done after
// the first success. Helpers hand back 0 or an error number, which fail() turns into the failing
// result for the caller.
State g_state;
// The configuration table and the copy of the last unknown notification are
// static: 1.97 MB each, never allocated per call.
Hb_Configuration g_config;
// Filled by the default branch of hb_get_event_message, with the number of bytes kept in
// bad_pack_len; the next unknown frame overwrites it.
unsigned char g_bad_pack[kClientPacketSize];

// Used when HB_SERVER_SOCKET is not set; compose_socket_path may still append a domain to it.
constexpr char kDefaultSocket[] = "/var/ha/soc/hats/server_socket";
// How long a configure, unconfigure or swap request waits for its answer.
constexpr double kConfigureReplySeconds = 10.0;

using Frame = std::unique_ptr<char[]>;

// The acquire order keeps later reads of the segment from moving ahead of this one, which the
// sequence checks depend on. The address must be aligned for a 32-bit load, and the word is in
// host byte order.
uint32_t load32(const volatile unsigned char* p) {
    return __atomic_load_n(reinterpret_cast<const volatile uint32_t*>(p), __ATOMIC_ACQUIRE);
}

// A plain copy with no ordering or atomicity of its own: the caller must hold the route lock or
// compare sequence numbers around it.
void copy_shared(unsigned char* to, const volatile unsigned char* from, size_t n) {
    memcpy(to, const_cast<const unsigned char*>(from), n);
}

// Clearing the pointer makes a second detach do nothing, so it can be called whether or not the
// segment was ever attached.
void detach(const volatile unsigned char*& p) {
    if (p != nullptr) shmdt(const_cast<const unsigned char*>(p));
    p = nullptr;
}

// Meant for the moment right after a failed receive, since it reads the state the socket kept. An
// oversized frame counts as a protocol error, an end of file as a closed connection, and the rest
// as a socket error.
int receive_error(Hb_Csock& sock) {
    if (sock.Error() == HB_CSOCK_FRAME_TOO_LONG) return E_UNEXPECTED;
    return sock.eof() ? E_CLOSED : E_SOCKET;
}

// Waits up to `us` microseconds (no limit when negative) for the next
// frame; 0 and the frame, or an error number.
int receive_frame(long long us, Frame& frame, int& len) {
    State& s = g_state;
    if (us >= 0) {
        Hb_Select& sel = *s.client_select;
        // The sets and the timeout are filled in again on each round because select changes them.
        // A signal only restarts the wait, with the full time again.
        for (;;) {
            sel.rd_zero();
            sel.wr_zero();
            sel.ex_zero();
            sel.rd_set(s.client_socket->socket());
            // The microsecond part has to stay below one million: 2500000 becomes 2 seconds and
            // 500000 microseconds.
            sel.timeout(
                timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)});
            if (sel.wait() == Hb_Success) break;
            if (sel.Error() != HB_SELECT_EINTR) return E_SOCKET;
        }
        // A wait that succeeds without the socket being readable has run out of time. With us at 0
        // this makes the call a poll.
        if (!sel.rd_isset(s.client_socket->socket())) return E_TIMEOUT;
    }
    // On success the buffer belongs to the caller of receive, and the Frame takes it over so that
    // it is freed with delete[] on each later return.
    char* buf = nullptr;
    if (s.client_socket->receive(&buf, len) != Hb_Success) return receive_error(*s.client_socket);
    frame.reset(buf);
    return 0;
}

// The head of a frame; a frame shorter than the head reads as zeros there.
ReplyHead head_of(const char* frame, int len) {
    // Fields are picked out of this byte copy by offset, so the frame needs no alignment, and the
    // zero fill stands in for whatever a short frame lacks.
    unsigned char raw[kReplyHead] = {};
    memcpy(raw, frame, static_cast<size_t>(std::min(len, kReplyHead)));
    ReplyHead h;
    h.kind = static_cast<int32_t>(qv::get_ne32(raw + offsetof(ReplyHead, kind)));
    for (int i = 0; i < 2; ++i) {
        h.leader_id[i] = qv::get_ne32(raw + offsetof(ReplyHead, leader_id) + 4 * i);
        h.group_id[i] = qv::get_ne32(raw + offsetof(ReplyHead, group_id) + 4 * i);
    }
    h.group_status = static_cast<int32_t>(qv::get_ne32(raw + offsetof(ReplyHead, group_status)));
    // The last byte of both texts is overwritten with a terminator, because a sender may have
    // filled the whole field: at most 31 characters of the name and 42 of the id survive.
    memcpy(h.subscription_name, raw + offsetof(ReplyHead, subscription_name), 32);
    h.subscription_name[31] = '\0';
    h.value = static_cast<int32_t>(qv::get_ne32(raw + offsetof(ReplyHead, value)));
    memcpy(h.ffdc_id, raw + offsetof(ReplyHead, ffdc_id), 43);
    h.ffdc_id[42] = '\0';
    h.pad = 0;
    h.notification_sequence_no = qv::get_ne32(raw + offsetof(ReplyHead, notification_sequence_no));
    return h;
}

// Waits for the reply `kind` up to `seconds` (scaled in tests; no limit
// when negative); another kind is dropped with 10.
int get_reply_from_server(int kind, Frame& frame, int& len, double seconds) {
    // A negative time skips the scaling and goes on as -1, which receive_frame takes as no limit.
    int e = receive_frame(seconds < 0 ? -1 : qv::scaled_seconds(seconds).count(), frame, len);
    if (e != 0) return e;
    // The length test comes first because a frame under 4 bytes would read as a zero-padded kind
    // and could match by accident.
    if (len < 4 || head_of(frame.get(), len).kind != kind) {
        frame.reset();
        return E_UNEXPECTED;
    }
    return 0;
}

// Derives the node table from the adapter table, so the adapters must be loaded first. Node n owns
// the numbers from n times adapters per node: with 3 per node, node 2 owns 6, 7 and 8. One
// configured slot is enough to make the node count.
void init_global_node_tbl() {
    State& s = g_state;
    const Hb_Configuration& c = g_config;
    s.global_num_nodes = 0;
    memset(s.global_node_tbl, 0, sizeof s.global_node_tbl);
    for (int n = 0; n < c.Hb_max_nodes && n < HB_MAX_NODES; ++n) {
        for (int slot = 0; slot < c.Hb_adapters_per_node; ++slot) {
            if (adapter_configured(
                    static_cast<Hb_Adapter_Number>(n * c.Hb_adapters_per_node + slot))) {
                s.global_node_tbl[n] = 1;
                ++s.global_num_nodes;
                // Stopping at the first configured slot counts a node once, however many adapters
                // it has.
                break;
            }
        }
    }
}

// Builds the path, connects and sets up the wait object. The path must come first, as the
// connection uses it here and the shared memory keys are made from it later.
int init_communication() {
    State& s = g_state;
    s.client_pid = static_cast<int>(getpid());
    int e = compose_socket_path();
    if (e != 0) return e;
    s.client_select.reset();
    // The constructor reports its outcome through Error() rather than by an exception; nothrow new
    // turns a lack of memory into a null pointer that is tested separately.
    s.client_socket.reset(new (std::nothrow) Hb_Csock(s.server_sock_fname, kClientPacketSize));
    if (!s.client_socket) return E_NO_MEMORY;
    switch (s.client_socket->Error()) {
        case HB_CSOCK_OK:
            break;
        case HB_CSOCK_NO_SOCKET:
            e = E_SOCKET_CREATE;
            break;
        case HB_CSOCK_BUFSIZE:
            e = E_SOCKET_BUFFERS;
            break;
        case HB_CSOCK_CONNECT:
            e = E_CONNECT;
            break;
        default:
            e = E_SOCKET;
            break;
    }
    // A socket object that did not connect is dropped, so client_socket is left either usable or
    // empty.
    if (e != 0) {
        s.client_socket.reset();
        return e;
    }
    s.client_select.reset(new (std::nothrow) Hb_Select());
    if (!s.client_select) {
        s.client_socket.reset();
        return E_NO_MEMORY;
    }
    // The handler is registered once per process. The flag outlives hb_terminate, otherwise each
    // new initialisation would add another handler.
    if (!s.exit_registered) {
        atexit([] { hb_terminate(); });
        s.exit_registered = true;
    }
    return 0;
}

// The error number of a failed System V call by its errno: EACCES, EINVAL,
// ENOENT, ENOMEM, ENOSPC, EMFILE, anything else.
int ipc_error(int err, const int (&numbers)[7]) {
    switch (err) {
        case EACCES:
            return numbers[0];
        case EINVAL:
            return numbers[1];
        case ENOENT:
            return numbers[2];
        case ENOMEM:
            return numbers[3];
        case ENOSPC:
            return numbers[4];
        case EMFILE:
            return numbers[5];
        default:
            return numbers[6];
    }
}
// The entries follow the order of the cases in ipc_error: a shmget that fails with ENOENT gives
// 33, and ENOSPC and EMFILE both give 35. A change to that switch has to be made in these three
// tables as well.
constexpr int kShmgetErrors[7] = {31, 32, 33, 34, 35, 35, 36};
constexpr int kShmatErrors[7] = {37, 38, 39, 41, 42, 42, 42};
constexpr int kSemgetErrors[7] = {43, 44, 45, 46, 47, 48, 48};

// Attaches an existing segment read-only. Without IPC_CREAT a missing one is an error, and shmget
// refuses a segment smaller than size, so success means that at least size bytes are mapped. The
// pointer in where is written on success only.
int attach(key_t key, size_t size, int slot, const volatile unsigned char*& where) {
    State& s = g_state;
    int id = shmget(key, size, 0);
    if (id < 0) return ipc_error(errno, kShmgetErrors);
    void* p = shmat(id, nullptr, SHM_RDONLY);
    // shmat signals failure with the address -1, not with null.
    if (p == reinterpret_cast<void*>(-1)) return ipc_error(errno, kShmatErrors);
    s.shm_id[slot] = id;
    where = static_cast<const volatile unsigned char*>(p);
    return 0;
}

// Attaches configuration, routes and security data in that order, then finds the semaphores. The
// order matters because the size of the route segment is read from the configuration segment.
int init_shared_memory() {
    State& s = g_state;
    // A new initialisation attaches the segments again (the daemon may have
    // made new ones); the old attachments go first.
    detach(s.data_for_client);
    detach(s.shared_route_info);
    detach(s.security_info);
    s.route_entries = 0;
    // ftok derives the key from the file itself, so the socket file must exist at this point. It
    // also ties the key to that file: a socket file that was made anew can give other keys.
    key_t kg = ftok(s.server_sock_fname, 'g');
    if (kg == -1) return 28;
    key_t kh = ftok(s.server_sock_fname, 'h');
    if (kh == -1) return 29;
    key_t kp = ftok(s.server_sock_fname, 'p');
    if (kp == -1) return 54;
    key_t ki = ftok(s.server_sock_fname, 'i');
    if (ki == -1) return 30;
    int e = attach(kg, kConfigSegment, 0, s.data_for_client);
    if (e != 0) return e;
    // The word at offset 4 is the node count. Capping it bounds the size asked for, whatever the
    // segment holds.
    uint32_t nodes = std::min<uint32_t>(load32(s.data_for_client + 4), HB_MAX_NODES);
    e = attach(kh, static_cast<size_t>(nodes) * kRouteEntry, 1, s.shared_route_info);
    if (e != 0) return e;
    // Set only after the attach has worked, so that read_route can use it as the number of entries
    // that are really mapped.
    s.route_entries = nodes;
    e = attach(kp, kSecuritySegment, 2, s.security_info);
    if (e != 0) return e;
    // Semaphore 0 counts the readers of the route segment and semaphore 1 is raised by the writer;
    // asking for 2 makes semget fail on a smaller set.
    s.shm_sem_id = semget(ki, 2, 0);
    if (s.shm_sem_id < 0) return ipc_error(errno, kSemgetErrors);
    return 0;
}

// Asks for the configuration and waits without a time limit for the answer. It runs inside
// hb_init, before initialized is set, and so must not call anything that calls hb_init again.
int recv_config_info() {
    State& s = g_state;
    // send_request has already recorded its error number; passing the same one back lets hb_init
    // report it unchanged.
    if (send_request(HB_GET_CONFIG_INFO, nullptr, 0) != Hb_Success) return s.hb_errno;
    char* buf = nullptr;
    int len = 0;
    if (s.client_socket->receive(&buf, len) != Hb_Success) {
        switch (s.client_socket->Error()) {
            case HB_CSOCK_EFAULT:
                return 23;
            case HB_CSOCK_READ_BLOCKED:
                return 24;
            case HB_CSOCK_FRAME_TOO_LONG:
                return E_UNEXPECTED;
            case HB_CSOCK_EOF:
                return E_CLOSED;
            default:
                return 27;
        }
    }
    // From here the frame owns the buffer, so both returns below free it.
    Frame frame(buf);
    if (len < 4 || head_of(buf, len).kind != HB_CONFIGURATION_INFO) return E_UNEXPECTED;
    // A frame shorter than the head gives a length of 0, which load_configuration turns down
    // before it looks at the body.
    return load_configuration(reinterpret_cast<unsigned char*>(buf) + kReplyHead,
                              std::max(0, len - kReplyHead));
}

// Semaphore protocol of the route segment: count in as a reader once no
// writer is active, and count out again.
bool route_lock() {
    // Both operations are done together or not at all: a reader that must wait for semaphore 1 to
    // reach zero is not counted yet, so it cannot hold up the writer. SEM_UNDO takes the count
    // back if the process ends while it holds the lock.
    sembuf in[2] = {{0, 1, SEM_UNDO}, {1, 0, 0}};
    // A signal interrupts the wait without changing the semaphores, so the same pair can simply be
    // tried again.
    while (semop(g_state.shm_sem_id, in, 2) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Must follow each successful route_lock exactly once, on error returns too. SEM_UNDO here cancels
// the adjustment that the lock recorded for process exit.
void route_unlock() {
    sembuf out = {0, -1, SEM_UNDO};
    while (semop(g_state.shm_sem_id, &out, 1) != 0 && errno == EINTR) {
    }
}

// The route segment of the node count the configuration segment gives, once
// that count differs from the attached one's; called with the route lock
// held, so that the writer cannot be making a new segment meanwhile.
int follow_route_segment() {
    // If the count goes from 16 to 20, route_entries is still 16 and the segment is attached again
    // with room for 20 entries; with equal counts nothing is done.
    State& s = g_state;
    const uint32_t nodes = std::min<uint32_t>(load32(s.data_for_client + 4), HB_MAX_NODES);
    if (nodes == s.route_entries) return 0;
    key_t kh = ftok(s.server_sock_fname, 'h');
    if (kh == -1) return 29;
    detach(s.shared_route_info);
    // With the count at 0, a failure below leaves no entry readable, and the next call sees a
    // difference again and retries.
    s.route_entries = 0;
    int e = attach(kh, static_cast<size_t>(nodes) * kRouteEntry, 1, s.shared_route_info);
    if (e != 0) return e;
    s.route_entries = nodes;
    return 0;
}

Hb_Rc read_route(int node, Hb_Source_Route* option, uint16_t* length, bool ip_only) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    State& s = g_state;
    // The route segment bounds the node, not the configuration read at the
    // start: a node added since has a route before the client reads the
    // configuration's update.
    if (node < 0 || node >= HB_MAX_NODES || option == nullptr || length == nullptr)
        return fail(E_INVALID);
    if (!route_lock()) return fail(E_SOCKET);
    // A configuration with another node count gets a route segment of its
    // own (the old one is removed): read from the old one, every route
    // would stay behind for good.
    if (int e = follow_route_segment(); e != 0) {
        route_unlock();
        return fail(e);
    }
    // Tested only now, under the lock, because the step before may have changed the number of
    // entries.
    if (static_cast<uint32_t>(node) >= s.route_entries) {
        route_unlock();
        return fail(E_INVALID);
    }
    const volatile unsigned char* e = s.shared_route_info + static_cast<size_t>(node) * kRouteEntry;
    // The first word of the configuration segment is its sequence number, read under the same lock
    // as the entry so that the two belong together.
    uint32_t current = load32(s.data_for_client);
    unsigned char entry[kRouteEntry];
    // The entry is copied out whole so that the lock can be released before it is examined.
    copy_shared(entry, e, sizeof entry);
    route_unlock();
    uint32_t seq = qv::get_ne32(entry);
    // An entry holds for one configuration only: one stamped 6 while the segment says 7 is out of
    // date and counts as no route. A current number of 0 gives no route either, even if the entry
    // matches it.
    if (seq != current || current == 0) return fail(E_NO_ROUTE);
    // The halfword at offset 6 is zero for a route that hb_read_ip_route may return; hb_read_route
    // takes the entry either way.
    if (ip_only && qv::get_ne16(entry + 6) != 0) return fail(E_ONLY_DAEMON_ROUTE);
    *length = qv::get_ne16(entry + 4);
    // An entry is laid out as sequence number at 0, length at 4, the halfword tested above at 6
    // and the route from 8 on.
    memcpy(option, entry + 8, sizeof(Hb_Source_Route));
    return Hb_Success;
}

// Adapter group notification (kinds 2 to 4): every address is looked up
// before the record changes, so a bad packet leaves it as it was.
int adapter_event(const ReplyHead& h, const unsigned char* msg, int len, Hb_Group* group,
                  int& event) {
    if (len < 4) return E_UNEXPECTED;
    int32_t last_id = static_cast<int32_t>(qv::get_ne32(msg));
    // The message starts with the index of the last member, so -1 is an empty group. An index of 2
    // announces 3 records of 8 bytes, which with the leading word need 28 bytes. The 64-bit sum
    // keeps a huge index from wrapping past the test.
    if (last_id < -1 || (static_cast<int64_t>(last_id) + 1) * 8 > len - 4) return E_UNEXPECTED;
    int count = last_id + 1;
    std::vector<std::pair<Hb_Adapter_Number, uint32_t>> members;
    members.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const unsigned char* p = msg + 4 + 8 * i;
        Hb_Adapter_Number a;
        // Members arrive as addresses and are listed by adapter number, so an address that the
        // loaded configuration does not know makes the whole message unusable.
        if (!adapter_by_address(qv::get_ne32(p), &a)) return E_UNEXPECTED;
        members.emplace_back(a, qv::get_ne32(p + 4));
    }
    Hb_Adapter_Number leader = 0xFFFFFFFFu;
    // The leader is looked up for a new group only; death and join messages leave it at all ones.
    if (h.kind == HB_ADAPTER_NEW_GROUP && !adapter_by_address(h.leader_id[0], &leader))
        return E_UNEXPECTED;
    if (group == nullptr) return 0;
    Hb_Adapter_Membership_Grp& g = group->Hb_membership_grp_union.Hb_adapter_membership_grp;
    uint32_t limit = std::min<uint32_t>(adapter_limit(), HB_MAX_ADAPTERS);
    // All ones marks an adapter that is not in the group. Clearing first removes members left in
    // the caller's record from an earlier event.
    for (uint32_t a = 0; a < limit; ++a) g.Hb_adapter_list[a] = 0xFFFFFFFFu;
    for (const auto& [a, inc] : members) g.Hb_adapter_list[a] = inc;
    group->Hb_group_type = Hb_Adapter_Group;
    g.Hb_num_adapters = count;
    if (h.kind == HB_ADAPTER_NEW_GROUP) {
        g.Hb_group_leader = leader;
        g.Hb_group_incarnation = h.group_id[1];
        group->Hb_group_status = static_cast<Hb_Group_Status>(h.group_status);
        event = HB_EVENT_NEW_GROUP;
    } else {
        // Between a death or join and the next new group there is no settled leader or
        // incarnation, so both are set to all ones and the group is reported as unstable.
        g.Hb_group_leader = 0xFFFFFFFFu;
        g.Hb_group_incarnation = 0xFFFFFFFFu;
        group->Hb_group_status = Hb_Group_Unstable;
        event = h.kind == HB_ADAPTER_DEATH ? HB_EVENT_DEATH : HB_EVENT_JOIN;
    }
    return 0;
}

// Reads one word per node, with the node count taken from the configuration loaded last rather
// than from the message. With 128 nodes the body must hold at least 512 bytes.
int node_event(const ReplyHead& h, const unsigned char* msg, int len, Hb_Group* group, int& event) {
    int nodes = g_config.Hb_max_nodes;
    if (nodes <= 0 || nodes > HB_MAX_NODES || static_cast<int64_t>(nodes) * 4 > len)
        return E_UNEXPECTED;
    if (group != nullptr) {
        Hb_Node_Membership_Grp& g = group->Hb_membership_grp_union.Hb_node_membership_grp;
        int members = 0;
        for (int n = 0; n < HB_MAX_NODES; ++n) {
            // Nodes beyond the configured ones are set to 0, so the whole list is defined.
            int v = n < nodes ? static_cast<int>(qv::get_ne32(msg + 4 * n)) : 0;
            g.Hb_node_list[n] = static_cast<Hb_Boolean>(v);
            // Only a value of exactly 1 counts as a member; another value is stored in the list
            // but not counted.
            members += v == 1;
        }
        g.Hb_num_nodes = members;
        group->Hb_group_type = Hb_Node_Group;
        if (h.kind == HB_NODE_NEW_GROUP) {
            group->Hb_group_status = static_cast<Hb_Group_Status>(h.group_status);
        } else {
            group->Hb_group_status = Hb_Group_Unstable;
            // The id is passed on for death and join only. For a new group the field keeps the
            // zeros that hb_get_event_message put there.
            memcpy(group->Hb_ffdc_id, h.ffdc_id, sizeof group->Hb_ffdc_id);
        }
    }
    event = h.kind == HB_NODE_DEATH  ? HB_EVENT_DEATH
            : h.kind == HB_NODE_JOIN ? HB_EVENT_JOIN
                                     : HB_EVENT_NEW_GROUP;
    return 0;
}

// The caller's buffer must hold 32 bytes: up to 31 characters and the terminator. A null buffer
// means the name is not wanted.
void set_name(char* name, const char* text) {
    if (name == nullptr) return;
    size_t n = strnlen(text, 31);
    memcpy(name, text, n);
    name[n] = '\0';
}

// The same value can mean different things for different requests: 5 gives 50 for configure but
// E_UNEXPECTED for the other two tables. Value 2 has no case and ends as E_UNEXPECTED.
int reply_status(int table, int value) {
    // Result of a reply status for configure (0), unconfigure and swap (1),
    // grace (2); 0 is success.
    switch (value) {
        case 0:
            return 0;
        case 1:
            return E_NETWORK_NOT_CONFIGURED;
        case 3:
            return table == 2 ? E_UNEXPECTED : E_WRONG_EVENT;
        case 4:
            return table == 2 ? E_UNEXPECTED : E_ADAPTER_NOT_CONFIGURED;
        case 5:
            return table == 0 ? 50 : E_UNEXPECTED;
        case 6:
            return table == 0 ? 51 : E_UNEXPECTED;
        case 7:
            return table == 2 ? 52 : E_UNEXPECTED;
        case 8:
            return table == 2 ? 55 : E_UNEXPECTED;
        case 9:
            return table == 2 ? 56 : E_UNEXPECTED;
        default:
            return E_UNEXPECTED;
    }
}

// The adapters of a node are one run of numbers: node 3 with 4 per node has 12 to 15. In 64 bits a
// negative local node number gives a range below zero, which matches no adapter.
bool local_adapter(Hb_Adapter_Number a) {
    const Hb_Configuration& c = g_config;
    int64_t first = static_cast<int64_t>(c.local_node_number) * c.Hb_adapters_per_node;
    return a >= first && a < first + c.Hb_adapters_per_node;
}

// Local-adapter requests: `value` is appended (8 bytes of data) when given.
Hb_Rc config_local_adapter(Hb_Adapter_Number adapter, int kind, const uint32_t* value, int table,
                           double wait_seconds, int reply_kind) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    // The range is checked before the number is used as an index into the adapter list further
    // down.
    if (!adapter_valid(adapter)) return fail(E_INVALID);
    if (!adapter_configured(adapter)) return fail(E_ADAPTER_NOT_CONFIGURED);
    if (!local_adapter(adapter)) return fail(E_INVALID);
    unsigned char data[8] = {};
    // The request names the adapter by its network, not by its number; since only local adapters
    // get this far, the network is enough. The optional value sits at offset 4, so the data is 2
    // bytes long without it and 8 with it.
    qv::put_ne16(data, static_cast<uint16_t>(g_config.Hb_global_adapter_list[adapter].Hb_network));
    if (value != nullptr) qv::put_ne32(data + 4, *value);
    if (send_request(kind, data, value != nullptr ? 8 : 2) != Hb_Success) return Hb_Failure;
    // Without a reply kind, success means only that the request was sent, not that the daemon has
    // carried it out.
    if (reply_kind < 0) return Hb_Success;
    Frame frame;
    int len = 0;
    int e = get_reply_from_server(reply_kind, frame, len, wait_seconds);
    if (e != 0) return fail(e);
    e = reply_status(table, head_of(frame.get(), len).value);
    return e == 0 ? Hb_Success : fail(e);
}

// The number travels in the length field, as send_request provides for requests without data. Both
// checks are arguments and so are evaluated before the call: the configured test runs even for an
// invalid number.
Hb_Rc notify_down(int kind, uint32_t number, bool valid, bool configured, int not_configured) {
    if (!valid) return fail(E_INVALID);
    if (!configured) return fail(not_configured);
    return send_request(kind, nullptr, static_cast<int>(number));
}

// A key with no length or no value holds nothing to release, which is how a zeroed key passes
// through here.
void release_status(Hb_Security_Status* s) {
    if (s != nullptr && s->key.length != 0 && s->key.value != nullptr)
        sec_release_typed_key(&s->key);
}

// Goes through all slots instead of trusting keyCacheCount, so that a cache filled only in part is
// released too. Unused slots must therefore be zeroed.
void release_cache(Hb_Key_Cache* c) {
    if (c == nullptr) return;
    for (sec_key_desc& k : c->keyCache) {
        if (k.length != 0 && k.value != nullptr) sec_release_typed_key(&k);
    }
}

// One marshalled key of the segment copy into a typed key.
bool unmarshal(const unsigned char* desc, sec_key_desc* key) {
    // The key is zeroed first, so an empty descriptor gives a valid empty key and success.
    memset(key, 0, sizeof *key);
    int32_t len = static_cast<int32_t>(qv::get_ne32(desc));
    if (len == 0) return true;
    // The length comes from the segment and is bounded by the descriptor's room before the library
    // reads that many bytes.
    if (len < 0 || len > kSecKeyMax) return false;
    sec_buffer_desc in{len, const_cast<unsigned char*>(desc + 4)};
    if (sec_unmarshal_typed_key(&in, key) != 0) {
        sec_release_typed_key(key);
        return false;
    }
    return true;
}

// Three words at 0, 4 and 8 are followed by the key descriptor at 12. A null target counts as
// success, so that the caller's chain goes on to the next record.
bool fill_status(const unsigned char* seg, Hb_Security_Status* st) {
    if (st == nullptr) return true;
    st->securityOn = static_cast<Hb_Boolean>(qv::get_ne32(seg));
    st->keyCount = static_cast<int>(qv::get_ne32(seg + 4));
    st->VORN_compatible = static_cast<Hb_Boolean>(qv::get_ne32(seg + 8));
    return unmarshal(seg + 12, &st->key);
}

// Whether the daemon's writer is active (semaphore 1 raised).  Only looked
// at: the security segment is read without taking the semaphores.
bool writer_active() { return semctl(g_state.shm_sem_id, 1, GETVAL) > 0; }

// How long an odd sequence number is taken for a write in progress.
constexpr auto kOddPatience = std::chrono::milliseconds(100);

// A consistent copy of the security segment.  The daemon rewrites it without
// waiting for readers, so a copy is used only when the sequence number was
// the same before and after it and two copies agree, and not while a writer
// shows itself: semaphore 1 raised, or an odd sequence number (a writer that
// makes it odd while it writes).  An odd number that stays put longer than a
// write can take is a daemon that counts by one: it is read then.
bool read_security_segment(unsigned char* out) {
    const volatile unsigned char* seg = g_state.security_info;
    std::vector<unsigned char> second(kSecuritySegment);
    uint32_t odd_seen = 0;
    auto odd_since = std::chrono::steady_clock::now();
    // The number of tries is bounded so that a daemon that keeps writing cannot hold the caller
    // for good; running out gives false.
    for (int attempt = 0; attempt < 1000000; ++attempt) {
        // The first nine tries follow each other directly; after that the processor is offered to
        // the writer between tries.
        if (attempt > 8) sched_yield();
        uint32_t before = load32(seg);
        if (before & 1) {
            auto now = std::chrono::steady_clock::now();
            // The clock starts again whenever the odd number changes, since that shows a writer
            // making progress. It starts at the first odd number too, because odd_seen begins at
            // an even 0.
            if (before != odd_seen) {
                odd_seen = before;
                odd_since = now;
            }
            if (now - odd_since < kOddPatience) continue;
        }
        if (writer_active()) continue;
        copy_shared(out, seg, kSecuritySegment);
        // Keeps the reads of the first copy ahead of those of the second; the comparison below is
        // worth something only if the two were taken one after the other.
        qv::segment_fence(std::memory_order_acquire);
        copy_shared(second.data(), seg, kSecuritySegment);
        qv::segment_fence(std::memory_order_acquire);
        // Looked at a second time because a writer may have started after the first look, while
        // the copies were being made.
        if (writer_active()) continue;
        uint32_t after = load32(seg);
        // The number must be the same before and after, and also inside the copy itself, and the
        // copies must be equal byte for byte. If any of these fails, the whole round is repeated.
        if (before == after && qv::get_ne32(out) == before &&
            memcmp(out, second.data(), kSecuritySegment) == 0)
            return true;
    }
    return false;
}

}  // namespace

// The objects sit in an unnamed namespace; these accessors give the exported functions and other
// code the same single instances by reference.
State& state() { return g_state; }
Hb_Configuration& config() { return g_config; }
unsigned char* bad_pack() { return g_bad_pack; }

// Answers from the map that load_configuration builds. For an unknown address the output is left
// as it was.
bool adapter_by_address(uint32_t address, Hb_Adapter_Number* adapter) {
    auto it = g_state.adapter_by_address.find(address);
    if (it == g_state.adapter_by_address.end()) return false;
    *adapter = it->second;
    return true;
}

int compose_socket_path() {
    State& s = g_state;
    const char* base = getenv("HB_SERVER_SOCKET");
    if (base == nullptr) base = kDefaultSocket;
    const char* domain = getenv("HA_DOMAIN_NAME");
    // An empty HA_DOMAIN_NAME counts as not set and lets HA_SYSPAR_NAME take its place; if that is
    // empty too, no suffix is added.
    if (domain == nullptr || *domain == '\0') domain = getenv("HA_SYSPAR_NAME");
    if (domain != nullptr && *domain == '\0') domain = nullptr;
    // A path that does not fit is refused, never cut: a cut path could name
    // another daemon's socket.
    size_t blen = strlen(base);
    // The total leaves out the terminator, so a total equal to the buffer size is already too
    // long. A base of /tmp/hb with the domain east gives /tmp/hb.east.
    size_t total = blen + (domain != nullptr ? 1 + strlen(domain) : 0);
    if (blen >= sizeof s.server_socket_base || total >= sizeof s.server_sock_fname)
        return E_SOCKET_CREATE;
    memcpy(s.server_socket_base, base, blen + 1);
    memcpy(s.server_sock_fname, base, blen + 1);
    if (domain != nullptr) {
        s.server_sock_fname[blen] = '.';
        memcpy(s.server_sock_fname + blen + 1, domain, strlen(domain) + 1);
    }
    return 0;
}

// Used for both the first configuration and later updates. All checks on counts and length come
// before the first write, so a message that is turned down leaves the previous configuration in
// force.
int load_configuration(const unsigned char* msg, int len) {
    if (len < kConfigHead) return E_UNEXPECTED;
    int max_nodes = static_cast<int>(qv::get_ne32(msg + 4));
    int per_node = static_cast<int>(qv::get_ne32(msg + 8));
    int adapters = static_cast<int>(qv::get_ne32(msg + 12));
    int networks = static_cast<int>(qv::get_ne32(msg + 16));
    // Numbers the tables are indexed with must fit them before they are used.
    if (max_nodes < 1 || max_nodes > HB_MAX_NODES || per_node < 1 || per_node > HB_MAX_NETWORKS ||
        adapters < 0 || networks < 0)
        return E_UNEXPECTED;
    // Summed in 64 bits, because large counts times the record sizes could pass the range of int
    // and slip through the comparison.
    if (kConfigHead + static_cast<int64_t>(adapters) * kAdapterRecord +
            static_cast<int64_t>(networks) * kNetworkRecord >
        len)
        return E_UNEXPECTED;
    Hb_Configuration& c = g_config;
    c.local_node_number = static_cast<int16_t>(qv::get_ne16(msg));
    c.Hb_max_nodes = max_nodes;
    c.Hb_adapters_per_node = per_node;
    c.Hb_num_adapters = adapters;
    c.Hb_num_networks = networks;
    // Each slot is reset first, otherwise adapters missing from the new message would remain from
    // the old one.
    for (Hb_Adapter& a : c.Hb_global_adapter_list) {
        memset(&a, 0, sizeof a);
        a.Hb_ip_address = 0xFFFFFFFFu;
    }
    const unsigned char* p = msg + kConfigHead;
    for (int i = 0; i < adapters; ++i, p += kAdapterRecord) {
        // A record carries its own adapter number, so the records may come in any order and leave
        // gaps. If a number appears twice, the later record wins. One that is out of range is
        // skipped, while the loop still steps over its bytes.
        uint32_t num = qv::get_ne32(p + 16);
        if (num >= HB_MAX_ADAPTERS) continue;
        Hb_Adapter& a = c.Hb_global_adapter_list[num];
        a.Hb_ip_address = qv::get_ne32(p);
        a.Hb_network = static_cast<int16_t>(qv::get_ne16(p + 4));
        memcpy(a.Hb_adapter_type, p + 6, sizeof a.Hb_adapter_type);
        a.Hb_adapter_type[sizeof a.Hb_adapter_type - 1] = '\0';
        a.Hb_adapter_num = num;
    }
    memset(c.Hb_global_network_list, 0, sizeof c.Hb_global_network_list);
    // The pointer already stands behind the last adapter record. Networks beyond the table size
    // are ignored rather than refused.
    for (int i = 0; i < networks && i < HB_MAX_NETWORKS; ++i, p += kNetworkRecord) {
        Hb_Network& n = c.Hb_global_network_list[i];
        memcpy(n.Hb_network_name, p, sizeof n.Hb_network_name);
        n.Hb_network_name[sizeof n.Hb_network_name - 1] = '\0';
        memcpy(n.Hb_network_type, p + sizeof n.Hb_network_name, sizeof n.Hb_network_type);
        n.Hb_network_type[sizeof n.Hb_network_type - 1] = '\0';
    }
    g_state.adapter_by_address.clear();
    // Runs from the highest number down to 0, so when two adapters share an address the lower
    // number is written last and stays in the map.
    for (uint32_t a = HB_MAX_ADAPTERS; a-- > 0;) {
        if (adapter_configured(a))
            g_state.adapter_by_address[c.Hb_global_adapter_list[a].Hb_ip_address] = a;
    }
    // Comes last because it asks adapter_configured about the table just filled.
    init_global_node_tbl();
    return 0;
}

// Needs an open client_socket, so callers run hb_init first; hb_init itself gets here through
// recv_config_info once the connection stands.
Hb_Rc send_request(int kind, const void* data, int len) {
    State& s = g_state;
    // The message limit applies only when there is data. Without data the length is a node or
    // adapter number: hb_node_is_down(5) sends a head with length 5 and five zero bytes.
    if (len < 0 || (data != nullptr && len > kRequestMessageMax)) return fail(E_INVALID);
    // Requests without data carry their node or adapter number as length and
    // that many zero bytes: the buffer is made that long and zeroed.
    std::vector<char> frame;
    try {
        frame.assign(static_cast<size_t>(kRequestHead + len), 0);
    } catch (const std::bad_alloc&) {
        return fail(E_NO_MEMORY);
    }
    qv::put_ne32(frame.data() + offsetof(RequestHead, kind), static_cast<uint32_t>(kind));
    qv::put_ne32(frame.data() + offsetof(RequestHead, len), static_cast<uint32_t>(len));
    // The process id identifies the sender; init_communication stored it when it connected.
    qv::put_ne32(frame.data() + offsetof(RequestHead, origin), static_cast<uint32_t>(s.client_pid));
    if (data != nullptr && len > 0)
        memcpy(frame.data() + kRequestHead, data, static_cast<size_t>(len));
    if (s.client_socket->send(frame.data(), static_cast<int>(frame.size())) == Hb_Success)
        return Hb_Success;
    // The socket keeps the cause of the failed send, and each cause gets its own number, so a
    // closed connection can be told from a full or interrupted one.
    switch (s.client_socket->Error()) {
        case HB_CSOCK_EFAULT:
            return fail(18);
        case HB_CSOCK_WOULD_BLOCK:
            return fail(19);
        case HB_CSOCK_INTERRUPTED:
            return fail(20);
        case HB_CSOCK_EIO:
            return fail(21);
        case HB_CSOCK_EOF:
            return fail(E_CLOSED);
        default:
            return fail(22);
    }
}

}  // namespace hb

using namespace hb;

extern "C" {

// Cheap to call again: once initialized is set it returns at once. The flag is set only after all
// three steps have worked, so a failed attempt is repeated in full by the next call.
Hb_Rc hb_init(void) {
    State& s = state();
    if (s.initialized) return Hb_Success;
    int e = init_communication();
    if (e == 0) e = init_shared_memory();
    if (e == 0) e = recv_config_info();
    if (e != 0) {
        // Closing the socket undoes the connection. Segments attached so far stay mapped until the
        // next attempt, where init_shared_memory detaches them first.
        s.client_socket.reset();
        return fail(e);
    }
    s.initialized = true;
    return Hb_Success;
}

// Closes the connection and lets the next call initialise again. A second call finds the flag
// clear and does nothing, so the exit handler may follow an explicit call.
Hb_Rc hb_terminate(void) {
    State& s = state();
    if (s.initialized) {
        s.initialized = false;
        s.client_socket.reset();
    }
    return Hb_Success;
}

// Lets a caller watch the socket in its own event loop. The descriptor stays owned by the client
// and is closed by hb_terminate, so the caller must not close it.
Hb_Rc hb_get_socket_descriptor(int* fd) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    if (fd == nullptr) return fail(E_INVALID);
    *fd = state().client_socket->socket();
    return Hb_Success;
}

// Does not initialise anything. A successful call does not reset the number, so it tells something
// only after a failure.
int hb_get_errno(void) { return state().hb_errno; }

Hb_Rc hb_get_event_message(struct timeval* timeout, int* events, char* name, Hb_Group* group,
                           Hb_Seq_Num* seqnum_p) {
    // Called before anything else has initialised, it initialises as the
    // other functions do.
    if (hb_init() != Hb_Success) return Hb_Failure;
    long long us = -1;
    // No timeout means waiting without limit. A negative time is raised to 0 and becomes a poll,
    // since receive_frame would read it as no limit; 1 second and 500000 microseconds give
    // 1500000.
    if (timeout != nullptr)
        us = std::max(0LL, static_cast<long long>(timeout->tv_sec) * 1000000 + timeout->tv_usec);
    Frame frame;
    int len = 0;
    int e = receive_frame(us, frame, len);
    if (e != 0) return fail(e);
    ReplyHead h = head_of(frame.get(), len);
    // Too short to hold a kind: -1 keeps the zero padding from passing for a real one and leads to
    // the default branch.
    if (len < 4) h.kind = -1;
    const unsigned char* msg = reinterpret_cast<unsigned char*>(frame.get()) + kReplyHead;
    int mlen = std::max(0, len - kReplyHead);
    // The id and the sequence number are written before the kind is examined, so they change even
    // when the call fails afterwards.
    if (group != nullptr) memset(group->Hb_ffdc_id, 0, sizeof group->Hb_ffdc_id);
    if (seqnum_p != nullptr) *seqnum_p = h.notification_sequence_no;
    int event = 0;
    switch (h.kind) {
        case HB_ADAPTER_DEATH:
        case HB_ADAPTER_JOIN:
        case HB_ADAPTER_NEW_GROUP:
            e = adapter_event(h, msg, mlen, group, event);
            break;
        case HB_NODE_DEATH:
        case HB_NODE_JOIN:
        case HB_NODE_NEW_GROUP:
            e = node_event(h, msg, mlen, group, event);
            break;
        case HB_CONFIGURATION_UPDATE:
            // The new configuration is in force before the event is reported, so the caller can
            // use the new numbers as soon as it sees the event.
            e = load_configuration(msg, mlen);
            if (e != 0) return fail(e);
            if (events != nullptr) *events = HB_EVENT_CONFIG;
            set_name(name, "Hb_Config_Group");
            return Hb_Success;
        case HB_FFDC_ID:
            if (events != nullptr) *events = HB_EVENT_FFDC_ID;
            set_name(name, "Hb_FFDC_Group");
            if (group != nullptr) {
                group->Hb_events = HB_EVENT_FFDC_ID;
                memcpy(group->Hb_ffdc_id, h.ffdc_id, sizeof group->Hb_ffdc_id);
            }
            return Hb_Success;
        case HB_DIFF_INSTANCE_NUM:
            // The body is two words, the address and the machine's instance number.
            if (mlen < 8) return fail(E_UNEXPECTED);
            if (events != nullptr) *events = HB_EVENT_DIFF_INSTANCE;
            set_name(name, h.subscription_name);
            if (group != nullptr) {
                group->Hb_events = HB_EVENT_DIFF_INSTANCE;
                group->Hb_group_type = Hb_Diff_Instance_Type;
                group->Hb_membership_grp_union.diff_instance_info.addr = qv::get_ne32(msg);
                group->Hb_membership_grp_union.diff_instance_info.machinesInst =
                    qv::get_ne32(msg + 4);
            }
            return Hb_Success;
        default:
            // The frame is kept for a later look, cut to the size of the static buffer.
            memcpy(bad_pack(), frame.get(), static_cast<size_t>(std::min(len, kClientPacketSize)));
            state().bad_pack_len = std::min(len, kClientPacketSize);
            return fail(E_UNEXPECTED);
    }
    // Membership events share this ending; the handler's error is returned before the event and
    // the name reach the caller.
    if (e != 0) return fail(e);
    if (group != nullptr) group->Hb_events = event;
    if (events != nullptr) *events = event;
    set_name(name, h.subscription_name);
    return Hb_Success;
}

// Asks the daemon for the route over the socket, unlike hb_read_route, which reads shared memory.
// The node number goes out as the request length.
Hb_Rc hb_get_route(int node, Hb_Source_Route* option, uint16_t* length) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    if (!node_valid(node) || option == nullptr || length == nullptr) return fail(E_INVALID);
    if (!node_configured(node)) return fail(E_NODE_NOT_CONFIGURED);
    if (send_request(HB_GET_ROUTE, nullptr, node) != Hb_Success) return Hb_Failure;
    Frame frame;
    int len = 0;
    // No time limit here: the call returns when a frame arrives or the connection fails.
    int e = get_reply_from_server(HB_ROUTE, frame, len, -1);
    if (e != 0) return fail(e);
    ReplyHead h = head_of(frame.get(), len);
    // The value in the head is the length of the route. Zero means that there is none, and a
    // negative one is a malformed reply.
    if (h.value == 0) return fail(E_NO_ROUTE);
    // The whole route structure must be present even when the route is shorter, because it is
    // copied at full size.
    if (h.value < 0 || len < kReplyHead + static_cast<int>(sizeof(Hb_Source_Route)))
        return fail(E_UNEXPECTED);
    *length = static_cast<uint16_t>(h.value);
    memcpy(option, frame.get() + kReplyHead, sizeof(Hb_Source_Route));
    return Hb_Success;
}

Hb_Rc hb_read_route(int node, Hb_Source_Route* option, uint16_t* length) {
    return read_route(node, option, length, false);
}

Hb_Rc hb_read_ip_route(int node, Hb_Source_Route* option, uint16_t* length) {
    return read_route(node, option, length, true);
}

// Initialising comes first because the arguments of notify_down already check the node against the
// loaded configuration. No reply is awaited, so success means that the notice was sent.
Hb_Rc hb_node_may_be_down(int node) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    return notify_down(HB_NODE_MAY_BE_DOWN, static_cast<uint32_t>(node), node_valid(node),
                       node_configured(node), E_NODE_NOT_CONFIGURED);
}

Hb_Rc hb_node_is_down(int node) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    return notify_down(HB_NODE_IS_DOWN, static_cast<uint32_t>(node), node_valid(node),
                       node_configured(node), E_NODE_NOT_CONFIGURED);
}

Hb_Rc hb_adapter_may_be_down(Hb_Adapter_Number adapter) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    return notify_down(HB_ADAPTER_MAY_BE_DOWN, adapter, adapter_valid(adapter),
                       adapter_configured(adapter), E_ADAPTER_NOT_CONFIGURED);
}

Hb_Rc hb_adapter_is_down(Hb_Adapter_Number adapter) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    return notify_down(HB_ADAPTER_IS_DOWN, adapter, adapter_valid(adapter),
                       adapter_configured(adapter), E_ADAPTER_NOT_CONFIGURED);
}

// With a reply kind of -1 the table and waiting time are not used; the three functions that follow
// work in the same way.
Hb_Rc hb_enable_adapter(Hb_Adapter_Number adapter) {
    return config_local_adapter(adapter, HB_ENABLE_ADAPTER, nullptr, 0, 0, -1);
}

Hb_Rc hb_disable_adapter(Hb_Adapter_Number adapter) {
    return config_local_adapter(adapter, HB_DISABLE_ADAPTER, nullptr, 0, 0, -1);
}

Hb_Rc hb_ifconfig_down(Hb_Adapter_Number adapter) {
    return config_local_adapter(adapter, HB_IFCONFIG_DOWN, nullptr, 0, 0, -1);
}

Hb_Rc hb_ifconfig_up(Hb_Adapter_Number adapter) {
    return config_local_adapter(adapter, HB_IFCONFIG_UP, nullptr, 0, 0, -1);
}

// The address is appended to the request as given. The answer is awaited for the configure time
// and read with table 0.
Hb_Rc hb_configure_adapter(Hb_Adapter_Number adapter, Hb_IP_address address) {
    return config_local_adapter(adapter, HB_CONFIGURE_ADAPTER, &address, 0, kConfigureReplySeconds,
                                HB_CONFIG_ADAPTER);
}

// Sends the network alone, with no address, and reads the answer with table 1.
Hb_Rc hb_unconfigure_adapter(Hb_Adapter_Number adapter) {
    return config_local_adapter(adapter, HB_UNCONFIGURE_ADAPTER, nullptr, 1, kConfigureReplySeconds,
                                HB_CONFIG_ADAPTER);
}

// The address names the second adapter of the swap. It must be configured and on this node as
// well, which is checked here, while config_local_adapter checks the first. The daemon gets the
// address, so the number found is used for the check only.
Hb_Rc hb_swap_adapters(Hb_Adapter_Number adapter, Hb_IP_address address) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    Hb_Adapter_Number other;
    if (!adapter_by_address(address, &other)) return fail(E_ADAPTER_NOT_CONFIGURED);
    if (!local_adapter(other)) return fail(E_INVALID);
    return config_local_adapter(adapter, HB_SWAP_ADAPTERS, &address, 1, kConfigureReplySeconds,
                                HB_CONFIG_ADAPTER);
}

// Waits for its own kind of reply without a time limit and reads the status with table 2, the only
// one that knows the values 7, 8 and 9.
Hb_Rc hb_adapter_grace(Hb_Adapter_Number adapter, uint32_t seconds) {
    return config_local_adapter(adapter, HB_ADAPTER_GRACE_REQ, &seconds, 2, -1, HB_ADAPTER_GRACE);
}

Hb_Rc hb_simulate_death(int slept_sec) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    unsigned char data[4];
    qv::put_ne32(data, static_cast<uint32_t>(slept_sec));
    return send_request(HB_SIMULATE_DEATH, data, 4);
}

// The choice is carried by the request kind, with no data. Only Hb_True selects discarding; any
// other value, even a non-zero one, selects the opposite.
Hb_Rc hb_discard_stale_messages(int discard_flag) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    return send_request(
        discard_flag == Hb_True ? HB_DISCARD_STALE_MESSAGES : HB_DONT_DISCARD_STALE_MESSAGES,
        nullptr, 0);
}

Hb_Rc hb_client_heartbeat(uint32_t seqnum) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    unsigned char data[4];
    qv::put_ne32(data, seqnum);
    return send_request(HB_CLIENT_HEARTBEAT, data, 4);
}

// Packs a message and its list of target nodes into one request for the daemon to pass on. The
// caller's node array is sorted in place, so its order is changed on return.
Hb_Rc hb_daemon_route_mcast(struct iovec* iovec, int iov_cnt, int port_number, int* nodes,
                            int num_nodes) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    if (iovec == nullptr || iov_cnt < 0 || iov_cnt > 6 || nodes == nullptr || num_nodes < 1 ||
        num_nodes > HB_MAX_NODES)
        return fail(E_INVALID);
    // The daemon expects the node numbers ascending: a pair is put in order
    // as well as a longer list.
    std::sort(nodes, nodes + num_nodes);
    // After sorting, equal numbers are neighbours, so one pass finds any duplicate.
    for (int i = 1; i < num_nodes; ++i) {
        if (nodes[i] == nodes[i - 1]) return fail(E_INVALID);
    }
    size_t size = 0;
    for (int i = 0; i < iov_cnt; ++i) {
        // An empty piece is refused, but a count of zero pieces is allowed and sends a message
        // without payload.
        if (iovec[i].iov_base == nullptr || iovec[i].iov_len == 0) return fail(E_INVALID);
        size += iovec[i].iov_len;
    }
    // The whole message, header and node list included, must fit.
    size_t total = kDaemonRoutingFixed + 4 * static_cast<size_t>(num_nodes) + size;
    if (size > kDaemonRoutingMax || total > kDaemonRoutingMax) return fail(E_ROUTING_TOO_BIG);
    std::vector<unsigned char> msg(total, 0);
    unsigned char* p = msg.data();
    // ntohs means that the port is expected in network byte order, as it stands in a socket
    // address.
    qv::put_ne32(p, ntohs(static_cast<uint16_t>(port_number)));
    qv::put_ne32(p + 4, 20);
    qv::put_ne32(p + 8, 1);
    // Steps over the three words just written and 40 bytes that stay zero from the vector's
    // initial fill.
    p += 12 + 40;
    qv::put_ne32(p, static_cast<uint32_t>(num_nodes));
    p += 4;
    // The order is node count, nodes, payload size, payload. The fixed parts written here take 12
    // + 40 + 4 + 4 = 60 bytes, so 2 nodes and 100 bytes of payload end at 168; kDaemonRoutingFixed
    // has to match this layout.
    for (int i = 0; i < num_nodes; ++i, p += 4) qv::put_ne32(p, static_cast<uint32_t>(nodes[i]));
    qv::put_ne32(p, static_cast<uint32_t>(size));
    p += 4;
    for (int i = 0; i < iov_cnt; ++i) {
        memcpy(p, iovec[i].iov_base, iovec[i].iov_len);
        p += iovec[i].iov_len;
    }
    return send_request(HB_DAEMON_ROUTING_REQUEST, msg.data(), static_cast<int>(total));
}

// Reads one word without copying the segment or taking a lock, which makes it a cheap way to see
// whether the keys have changed since they were last fetched.
Hb_Rc hb_get_security_sequence(Hb_Sequence_Number* sequence) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    if (sequence == nullptr) return fail(E_INVALID);
    *sequence = load32(state().security_info);
    return Hb_Success;
}

// Takes one consistent copy of the segment and builds typed keys from it. Each target may be null
// if it is not wanted. The keys handed out belong to the caller, who releases them with
// hb_free_security_info_keys.
Hb_Rc hb_get_security_infomation(Hb_Security_Status* current, Hb_Security_Status* previous,
                                 Hb_Key_Cache* cache) {
    if (hb_init() != Hb_Success) return Hb_Failure;
    std::vector<unsigned char> seg(kSecuritySegment);
    if (!read_security_segment(seg.data())) return fail(E_SOCKET);
    // All keys are zeroed before the first is built, so the cleanup after a failure cannot take
    // old contents of the caller's records for keys. Keys still held there are overwritten, not
    // released, so they must be freed before the call.
    if (current != nullptr) memset(&current->key, 0, sizeof current->key);
    if (previous != nullptr) memset(&previous->key, 0, sizeof previous->key);
    if (cache != nullptr) memset(cache->keyCache, 0, sizeof cache->keyCache);
    bool ok = fill_status(seg.data() + kSecCurrent, current) &&
              fill_status(seg.data() + kSecPrevious, previous);
    if (ok && cache != nullptr) {
        // All ten slots are converted whatever the count says; empty ones become zeroed keys. The
        // loop stops at the first key that fails.
        for (int i = 0; i < 10 && ok; ++i)
            ok = unmarshal(seg.data() + kSecCache + i * kSecBufferDesc, &cache->keyCache[i]);
        cache->keyCacheCount = qv::get_ne32(seg.data() + kSecCacheCount);
    }
    if (!ok) {
        // Nothing half made is left to the caller: the keys made so far go too.
        hb_free_security_info_keys(current, previous, cache);
        return Hb_Failure;
    }
    return Hb_Success;
}

// Releases the keys only, not the records around them, which remain the caller's. Null arguments
// are skipped.
Hb_Rc hb_free_security_info_keys(Hb_Security_Status* current, Hb_Security_Status* previous,
                                 Hb_Key_Cache* cache) {
    release_status(current);
    release_status(previous);
    release_cache(cache);
    return Hb_Success;
}

}  // extern "C"
