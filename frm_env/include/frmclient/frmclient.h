// The frame tools' C client of the hardware server, shared by the frame
// engineering tool framedebug and the BPA error logger framefaultd.  One
// instance per program, single-threaded, driven by one select loop:
//
//   session records, chain, select loop, request FIFO ........ session.cpp
//   connections, correlators, writer, reader, deadlines ...... hs_session.cpp
//   BPC, DCA and JTAG requests, one outstanding per BPA ...... requests.cpp
//   registration, BPA discovery, frame inventory ............. registration.cpp
//   routing of answers and events to sessions and handlers ... route.cpp
//
// Calling order: our_host(); open_socket() (more cages: add_session plus
// hs_session); send_registration(); session_select(0).  From then on the
// loop calls socket_read and tick, and the router calls the program's
// handlers (declared at the end of this header), which each program defines
// by name.  frm_client holds the one setting that differs per program.
// README.md in frm_env/ says what each call does and where the client
// differs from the original tools.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frmclient/debuglog.h"
#include "frmclient/hsproto.h"
#include "frmclient/jmessage.h"

// ---- Session record, select loop and request queue ------------------------

enum SessionTypes { NO_SELECT = 0, SWITCH_SOCKET = 1, NODE_SOCKET = 2, FILE_READ = 3 };
enum SessionStates {
    STARTING = 0,
    AVAILABLE = 1,
    DEFINED = 2,
    ACTIVE = 3,
    SUSPENDED = 4,
    INACTIVE = 5
};
enum DestTypes { BPA = 1, DCA = 2, CSP = 3 };
enum ServerTypes { KESTRAD = 3 };
enum ResponseStates {
    NO_RESPONSE_PENDING = 0,
    REGISTRATION_PENDING = 1,
    READ_PENDING = 2,
    WRITE_PENDING = 3,
    CONTROL_OP_PENDING = 4,
    SEND_DCA_PENDING = 5,
    BPC_PASSTHROUGH_PENDING = 6,
    HS_QUERY_PENDING = 7,
    ECHO_PENDING = 8,
};
// The names of the session states, destination types and response states,
// spelled as the enumerators ("?" for a value out of their range).
extern const char* const SessionStates_str[6];
extern const char* const DestTypes_str[4];
extern const char* const ResponseStates_str[9];
const char* session_state_name(int state);
const char* dest_type_name(int type);
const char* response_state_name(int state);
enum AckStates { NO_ACK_REQUIRED = 0, DCA_ACK_REQUIRED = 1, BPA_ACK_REQUIRED = 2 };
enum User_flags { USER = 1, INTERNAL = 2 };

// One element of a request FIFO: its bytes follow the element in the same
// allocation.
struct queue_element {
    queue_element* chain;  // the next element of the ring
    uint32_t blocklen;
    uint8_t* block() { return reinterpret_cast<uint8_t*>(this + 1); }
};

struct fifo_q {
    queue_element* anchor = nullptr;  // the newest element; its chain is the oldest
    int max_elements = 0;             // set to 16 when emptied, not enforced
};

inline constexpr int PERF_SLOTS = 16;
struct perf_stat {
    uint32_t matched = 0;  // responses matched to their request
    hs_stamp sent[PERF_SLOTS];
    timeval received[PERF_SLOTS];
    uint32_t msgs_sent = 0, msgs_received = 0;
    uint64_t bytes_sent = 0, bytes_received = 0;
};

// framedebug's JTAG scan of one chip (its state machine owns these).
struct scan_control {
    int state = 0;
    int chip = 0;
    int bits_to_scan = 0;
    unsigned char* buffer = nullptr;
};

inline constexpr size_t HOST_AND_PORT_MAX = 79;
inline constexpr size_t LAST_ASYNCH_MAX = 130;

struct session;
typedef session ssn_t;

struct session {
    char EyeCatcher[4];  // "SSNB"
    ssn_t* chain;        // the next (older) session on the chain
    ssn_t* bpa_ssnp;     // the BPA session that carries this one's requests
    ssn_t* socket_ssnp;  // the session that owns the connection
    SessionTypes session_type;
    SessionStates session_state;
    DestTypes dest_type;
    int session_number;  // index in open_session
    char host_and_port[HOST_AND_PORT_MAX + 1];
    uint32_t cage;  // 0 the BPA itself
    int f_desc;
    // The connection's own session, INACTIVE with the first BPA it stands
    // for, while the connection itself still carries the other BPAs.
    bool socket_kept;
    FILE* f_stream;
    ServerTypes server_type;
    uint32_t vport;
    // A packet of the connection cut between reads: its first bytes.
    uint16_t hs_fragment_len;
    uint8_t hs_fragment[HS_MAX_PACKET];
    int (*read_callback)(ssn_t*);
    void (*prompt_callback)(ssn_t*);
    int (*timer_callback)(ssn_t*, timeval now);
    void (*scan_callback)(ssn_t*, uint8_t* message, int length, int timed_out);
    ResponseStates response_state;
    int responses_expected;  // internal requests unanswered (on socket_ssnp)
    void (*barrier_sync_callback)(ssn_t*);
    AckStates ack_state;
    timeval response_timeout;  // the deadline, monotonic; tv_sec 0: none
    uint32_t timeout_count;    // deadlines missed in a row
    JCorrelator corr;          // of the last request written
    fifo_q xmit_q;             // requests waiting for the pending answer
    perf_stat perf;
    int echo_count, echo_length;
    uint16_t last_asynch_len;
    uint8_t last_asynch[LAST_ASYNCH_MAX];
    uint8_t bpc_cmd_sent;  // the BPC command outstanding, 0 none
    uint8_t bpa_location;  // 0x0A side A, 0x0B side B, 0 unknown
    uint8_t cage_type;     // 0 the BPA, 0x10 server cage, 0x30 switch cage
    uint8_t mtms[16];
    scan_control scan;
    // The third byte of the BPC request outstanding (an extended-data read's
    // log id, an acknowledgement's event number).
    uint8_t bpc_arg_sent;
};

extern ssn_t* session_chain;
extern int maxfd;

ssn_t* add_session(int f_desc);
void delete_session(ssn_t* ssnp);
// Takes a session that is out of the table off the chain and frees it; the
// sessions that referred to it (their BPA or connection session) refer to
// `successor`'s instead, and frm_client.session_freed hears of it first.
void free_session(ssn_t* ssnp, ssn_t* successor);
// stdin_suspended 0: the program's loop; never returns (ends the program
// when nothing is left to watch, unless frm_client.reconnect opens a new
// connection).  Otherwise: returns once the command input is ACTIVE again.
int session_select(int stdin_suspended);
void init_msg_queue(fifo_q* qp);
void queue_msg(const void* block, int blocklen, fifo_q* qp);
void dequeue_msg(fifo_q* qp, void* block, int* blocklenp);
void suspend_stdin();
void release_stdin();

// ---- Hardware-server session layer ----------------------------------------

inline constexpr int MAX_OPEN_SESSIONS = 200;
inline constexpr int MAX_CLNT_CONN = 20;
inline constexpr size_t MAXMSG = 4096;

extern ssn_t* open_session[MAX_OPEN_SESSIONS];
extern int open_session_count;
extern int master;
extern int write_ok, close_on_last_response, prompt_delay_needed, prompt_delay_limit,
    pending_read_ctr;
extern char our_hostname[65];
extern uint8_t our_real_ip_addr[4];
// The identity registered with: the 4 bytes sent (an address in network
// order; framedebug's a number, least significant byte first).
extern uint8_t our_ip_addr[4];
extern int connections_made;   // by open_socket, limit MAX_CLNT_CONN
extern timeval program_start;  // the program's start (wall clock)

const char* our_host();
ssn_t* open_socket(const char* bpc_server, int cage);
// The sessions of a connected socket, as open_socket makes them: the
// watched BPA session (returned) and a DCA session for `cage`; counted as a
// connection.
ssn_t* hs_connection(int sock, const char* bpc_server, int cage);
void hs_session(ssn_t* ssnp, const char* host_and_port, uint32_t cage);
void set_correlator(ssn_t* ssnp, uint8_t* corrp);
// The time the last correlator was made (the registration's uptime).
hs_stamp last_correlator_stamp();
void hs_send(ssn_t* ssnp, HsHeader* hsmsg, const uint8_t* payload, size_t payload_len);
int validate_resp(ssn_t* ssnp, const uint8_t* corrp);
void do_stamps(ssn_t* ssnp, const uint8_t* corrp);
int socket_read(ssn_t* ssnp);
// `msg` is the read buffer: handlers may change the packets in it.
int hs_input(ssn_t* ssnp, uint8_t* msg, size_t char_count);
int tick(ssn_t* ssnp, timeval now);
ssn_t* find_session(int f_desc, uint32_t vport, uint32_t cage);
ssn_t* find_session_soft(int f_desc, uint32_t vport, uint32_t cage);
void close_quiet_sockets();

// Deadlines: now + 3.141593 s on the monotonic clock.
inline constexpr long RESPONSE_TIMEOUT_USEC = 141593;
timeval deadline_after(timeval now);
timeval monotonic_now();
void set_deadline(ssn_t* ssnp);

// Marks every session of the connection INACTIVE (debug line with `why`);
// the select loop stops watching it.
void drop_connection(ssn_t* ssnp, const char* why);
// Frees the INACTIVE sessions of a dropped or closed connection, closes its
// socket and gives its place back to the table (the remaining sessions are
// numbered again) and to the connection count; master is decided again by
// the next registration.  For a program that reconnects.
void release_connection(int f_desc);

// The one setting of the client that differs per program.
struct frm_settings {
    // true (framedebug, where an engineer watches): a bad start word, a
    // length over 1448, a read error, a pass-through answer for a vport
    // without a session and a failed registration answer end the program
    // with status 137.  false (framefaultd): they are logged and the packet
    // (or the connection) is dropped.
    bool end_on_bad_input = true;
    // Set (framefaultd): a failed, empty or expired registration and an
    // HS_QUERY failure drop the connection, and when nothing is left to
    // watch the select loop calls this instead of ending the program; it
    // returns once a new connection is registering (true), or false to end.
    bool (*reconnect)() = nullptr;
    // Set: called when a request's deadline passed, before the next queued
    // request goes, with the state and the BPC command that were pending.
    void (*request_expired)(ssn_t* ssnp, ResponseStates state, uint8_t bpc_cmd) = nullptr;
    // Set: called for each session the client is about to free (a BPA's
    // retired session, a released connection's), so that the program
    // forgets what it keeps for it.
    void (*session_freed)(const ssn_t* ssnp) = nullptr;
};
extern frm_settings frm_client;

// ---- Outbound BPC, DCA and JTAG requests ----------------------------------

// A pass-through header: major 0x80, minor 0x54, the cage, all else 0.
HsHeader bpc_header(uint8_t cage_id);
int send_bpc(ssn_t* ssnp, HsHeader* hsmsg, const uint8_t* BPC_msg, int msglen, int user_internal);
int send_all_bpc(const uint8_t* BPC_msg, int msglen, int user_internal);
void send_DCA(ssn_t* ssnp, const uint8_t* DCA_msg, int msglen);
void send_JTAG(JMessage* jmsgp, int msglen, ssn_t* ssnp);
int send_all_ACTIVE(JMessage* jmsgp, int msglen);
int send_all_WRITER(JMessage* jmsgp, int msglen);
void send_echo(int echo_count, int echo_length, ssn_t* ssnp);
// "xxxxxxxx xxxxxxxx ..." of the first `shown` bytes, `tail` after them
// when there are more.
void hex_text(char* out, size_t out_size, const uint8_t* p, size_t n, size_t shown,
              const char* tail);

// ---- Registration, BPA discovery and frame inventory ----------------------

void send_registration(ssn_t* ssnp, int registration_command);
int hs_registration_response(ssn_t* ssnp, HsHeader* hdrp, const uint8_t* payload,
                             size_t payload_len);
void hs_registration_list_change(ssn_t* ssnp, const uint8_t* payload, size_t payload_len);
void query_bpas_resp(ssn_t* ssnp, const uint8_t* vportp, size_t vportlen);
void query_mtms_response(ssn_t* ssnp, const uint8_t* bpc_msg, size_t msg_len);
void query_bpa_power_response(ssn_t* ssnp, const uint8_t* bpc_msg, size_t msg_len);
void BPA_status_change(ssn_t* ssnp, HsHeader* hdrp, const char* dump);
void internal_reqs_complete(ssn_t* ssnp);

// ---- Inbound packet routing -----------------------------------------------

// 0, or 42 after a registration failure (framedebug).
int route_hs_message(ssn_t* ssnp, HsHeader* hdrp, uint8_t* payload);
int bpc_response(ssn_t* ssnp, uint8_t* bpc_msg, HsHeader* hdrp);
void sw_response(ssn_t* ssnp, JMessage* jmsgp);
// The router's printable summary of a packet (at most 22 payload bytes,
// " - ", the receive time as asctime text); empty without payload.
void dump_text(char* out, size_t out_size, const uint8_t* payload, size_t length, time_t when);
inline constexpr size_t DUMP_TEXT_SIZE = 128;

// ---- Handlers each program supplies by name -------------------------------

// A BPC event (first byte 0x7B) for the BPA session; `event` may be changed.
void handle_bpc_asynch(ssn_t* ssnp, uint8_t* event, int length, const char* dump);
// A DCA event (0x7A) for the DCA session of its cage.
void handle_dca_asynch(ssn_t* ssnp, uint8_t* event, int length, const char* dump);
// The answer to a pass-through request of the BPA session that is not the
// client's own inventory query nor a DCA command's; `own` says whether it
// carried the correlator of the request outstanding.
void process_bpc_response(ssn_t* ssnp, uint8_t* response, int length, int own);
// framedebug's JTAG result printers (sw_response calls them).
void print_read_info(ssn_t* ssnp, JPayload* u);
void print_interposers(ssn_t* ssnp, JPayload* u);
void print_IDs(ssn_t* ssnp, JMessage* jmsgp);
