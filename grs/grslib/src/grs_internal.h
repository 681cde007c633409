// libgrpsvc's process-wide state, the daemon's wire forms and the helpers
// the parts of the library share.  Every integer on the socket is in the
// host's native order and width (both ends run on one machine).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "grpsvc/du_di.h"
#include "grs_lock.h"
#include "qv/coding.h"

namespace grs {

using Bytes = std::vector<uint8_t>;

// Client-to-daemon message types.
enum MsgType : uint16_t {
    GRS_INIT_MSG = 1,
    GRS_JOIN_MSG = 2,
    GRS_CHANGE_STATE_MSG = 3,
    GRS_PROVIDER_MSG_MSG = 4,
    GRS_LEAVE_MSG = 5,
    GRS_EXPEL_MSG = 6,
    GRS_MERGE_MSG = 7,
    GRS_SUBSCRIBE_MSG = 8,
    GRS_UNSUBSCRIBE_MSG = 9,
    GRS_VOTE_MSG = 10,
    GRS_RESPONSIVENESS_ACK_MSG = 11,
    GRS_CHANGE_ATTRIBUTES_MSG = 12,
    GRS_GOODBYE_MSG = 13,
    GRS_CHANGE_RESPONSIVENESS_MSG = 14,
    GRS_DISSOLVE_DOMAIN_MSG = 15,
    GRS_MASTER_HOSTMBRSHIP_ACK = 16,
};

// Fixed sizes of the wire forms.
inline constexpr size_t kHdr = 4, kGattr = 84, kJoin = 124, kProtoHdr = 16, kRespTransfer = 20,
                        kInitFixed = 48, kSubscribe = 40, kChangeAttr = 116, kNotifHdr = 20,
                        kProposalHdr = 28, kAnnounceHdr = 12, kSubHdr = 24, kFfdc = 52,
                        kInitialSetup = 64, kAdapterHdr = 48, kAdapterEntry = 36, kDomainHdr = 20,
                        kDelayedHdr = 16, kRespRequest = 32, kMaxBody = 65535, kNameLen = 32,
                        kMaxFlag = 256;

// Field ids of proposals and subscription updates.
enum FieldId : uint32_t {
    F_TOKEN = 1,
    F_PHASE = 2,
    F_PROPOSER = 4,
    F_WHATS = 8,
    F_CURRENT = 16,
    F_CHANGING = 32,
    F_LEAVE = 64,
    F_EXPEL = 128,
    F_CUR_STATE = 256,
    F_PROP_STATE = 512,
    F_SRC_STATE = 1024,
    F_MESSAGE = 2048,
    F_SPECIAL = 4096,
    F_ATTRS = 8192,
    F_CUR_ALIAS = 16384,
    F_CHG_ALIAS = 32768,
    F_LEVEL = 65536,
};

struct ProtoToken {
    int32_t seq = 0, level = 0;
};

// Group-record flags.
enum : uint32_t {
    grp_InsertPending = 1,
    grp_Inserted = 2,
    grp_RequestSubmitted = 4,
    grp_InVotingProtocol = 8,
    grp_VoteRequired = 16,
    grp_DeletePending = 64,
    grp_NotInGroup = 128,
    grp_Subscribed = 256,
    grp_UnSubscribed = 512,
    grp_SignalDeath = 1024,
    grp_CanUseGoodbye = 2048,
    grp_SaidGoodbye = 4096,
    grp_SpecialData = 8192,
    grp_AdapterInfo = 16384,
};

// A kept membership: the buffer and the record handed out.
struct KeptMembers {
    std::vector<du_di_provider_t> v;
    du_di_membership_t m{};
    bool have = false;
};
struct KeptState {
    std::vector<char> v;
    du_di_state_value_t s{};
    bool have = false;
};

struct SpecialBlock {
    du_di_special_block_t b{};
    std::vector<uint8_t> entries;
};

// A notification read for a group while another thread delivers to it.
struct Kept {
    uint16_t type;
    Bytes body;
};

struct Group {
    int token = 0;
    char name[kNameLen + 1] = {};  // NUL-padded; the extra byte keeps it terminated
    bool reusable = true;
    bool subscriber = false;
    uint32_t last_check_point = 0;
    du_di_provider_t provider{};
    uint32_t flags = grp_NotInGroup;
    int batch = 0, pending_batch = 0;
    ProtoToken current, transient;
    uint16_t lowest_daemon = 0, lowest_client = 0;
    KeptMembers current_providers, changing_providers;
    KeptState current_state, proposed_state, source_state;
    std::vector<du_di_leave_info_t> leave_v;
    du_di_leave_array_t leave{};
    bool have_leave = false;
    std::vector<char> expel_flag;
    du_di_expel_info_t expel{};
    bool have_expel = false;
    std::vector<char> message_v;
    du_di_provider_message_t message{};
    // The group-attributes record last proposed, kept for the record's life.
    std::unique_ptr<du_di_group_attributes_t> attrs;
    std::string attr_name, attr_src;
    bool have_attrs = false;
    // Subscription special data and its blocks.
    std::unique_ptr<du_di_special_data_t> special;
    std::vector<std::unique_ptr<SpecialBlock>> blocks;
    std::vector<du_di_adapter_death_t> reasons;
    std::vector<du_di_ip_addr> current_ip_v, changing_ip_v;
    du_di_adapter_ip_membership_t current_ip{}, changing_ip{};
    // Callbacks.
    du_di_n_phase_cb_t* n_phase = nullptr;
    du_di_approved_cb_t* approved = nullptr;
    du_di_rejected_cb_t* rejected = nullptr;
    du_di_announcement_cb_t* announcement = nullptr;
    du_di_merge_cb_t* merge = nullptr;
    du_di_subscription_cb_t* subscription = nullptr;
    // Thread-safe build: a dispatching thread is delivering this group's
    // notifications now (its callback may run long), and those read
    // meanwhile by other threads, kept in reading order for it to deliver
    // after its callback has returned.  The other threads go on reading,
    // so that the pings of the connection are answered meanwhile.
    bool delivering = false;
    std::deque<Kept> pending;
    // Freed while a delivery was under way: to the free list's head (1) or
    // tail (2) once it ends.
    int free_when_delivered = 0;

    // Clears everything but the token and the attributes record.
    void clear();
};

// The table of group records; the index is the token.
struct Table {
    std::vector<Group*> slots;
    std::vector<std::unique_ptr<Group[]>> blocks;  // four records each, never returned
    int number_of_groups = 0;
    std::vector<Group*> free_list;  // front = head
    uint32_t seq[2] = {0, 0};       // subscription, recycle
    // The notifications kept in the groups' queues (thread-safe build):
    // their bytes, headers counted, and whether a group's are left with no
    // thread delivering them (a delivery that stopped the dispatch call).
    size_t kept_bytes = 0;
    bool kept_left = false;
};

// Past this many kept bytes no more is read until the deliveries have
// taken some: what one long callback can make the process hold for it.
inline constexpr size_t kKeptBudget = 16u << 20;

struct Connection {
    int fd = -1;
    du_di_responsiveness_cb_t* responsiveness = nullptr;
    du_di_delayed_error_cb_t* delayed_error = nullptr;
    du_di_query_cb_t* query = nullptr;
    du_di_domain_control_cb_t* domain_control = nullptr;
    du_di_responsiveness_t resp{};
    void* counter_location = nullptr;
    int supp_version = 0;
    int compiled_version = 0;
    bool ffdc_available = false;
    char ffdc_id[43] = {};
    // The message being received: a partly read one is kept for the next
    // call, so that a non-blocking dispatch never waits for the rest.
    uint8_t hdr[kHdr] = {};
    size_t hdr_got = 0;
    Bytes body;
    size_t body_got = 0;
    bool broken = false;  // a write failed part way: the stream is not used again
};

struct Adapters {
    du_di_rc_t state = DU_DI_ADAPTER_INFO_NOT_SENT;
    std::vector<uint8_t> table;  // published entries, 36 bytes each, sorted by address
    std::vector<uint8_t> collecting;
    int collected = 0;
    int config_id = -1;
    int configured_nodes = 0;
    std::vector<std::string> net_names, net_types;
    bool have_names = false, have_types = false;
    std::vector<std::unique_ptr<std::string>> interface_names;
};

struct State {
    Connection conn;
    Table table;
    Adapters adapters;
    bool initialized = false, inside_setup = false, shutting_down = false, daemon_dead = false;
    int node_number = -1;
    bool initial_setup = false;
    du_di_limits limits{2048, 256, 32};
    bool master_delegated = false;
    char master_prog[41] = {};
    bool i_am_master = false;
    std::string client_path;
};

State& st();

// Messages of the catalogue, reported as its rule says (stderr with
// DU_DI_APIMSG, else a debug line of level 2).
void msg(int n, ...);
const char* program_name();
// A debug line of level `level`.
void dbg(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Sends one message (header and body); the body length or -1 with errno.
// A write that fails part way marks the stream broken (daemon death next).
long write_msg(uint16_t type, const Bytes& body);

// Group table.
Group* lookup(du_di_token_t t);
Group* allocate(const char* name, bool subscriber);
void free_one(Group* g);
void free_all();
// After a delivery ended: a record freed meanwhile is cleared now that no
// delivery of it is left.
void delivered(Group* g);
void lazy_free(Group* g, bool reusable);
void mark_older(Group* g);
bool snapshot(du_di_token_t t, Group*& g);
void reset_connection();
void daemon_death();

// Notification handling of one message; `stop` set with `rc` and `err`
// when the dispatch call must end.
void handle(uint16_t type, Bytes body, bool& stop, du_di_rc_t& rc, int& err);
// Delivers the kept notifications that no thread is delivering (thread-safe
// build); `stop` as for handle.
void deliver_left(bool& stop, du_di_rc_t& rc, int& err);
// Forgets a group's kept notifications.
void drop_kept(Group* g);
// Takes in one adapter-information package.
du_di_rc_t take_adapter_package(const uint8_t* p, size_t n);

// Wire helpers.
inline void put16(Bytes& b, size_t at, uint16_t v) { qv::put_ne16(&b[at], v); }
inline void put32(Bytes& b, size_t at, uint32_t v) { qv::put_ne32(&b[at], v); }
inline uint16_t get16(const uint8_t* p) { return qv::get_ne16(p); }
inline uint32_t get32(const uint8_t* p) { return qv::get_ne32(p); }
inline int32_t geti32(const uint8_t* p) { return static_cast<int32_t>(qv::get_ne32(p)); }
void put_gattr(Bytes& b, size_t at, const du_di_group_attributes_t& a, const char* name,
               const char* src);
void put_name(Bytes& b, size_t at, const char* name, size_t limit);
void put_token(Bytes& b, size_t at, const ProtoToken& t);
ProtoToken get_token(const uint8_t* p);
std::string name32(const uint8_t* p);

}  // namespace grs
