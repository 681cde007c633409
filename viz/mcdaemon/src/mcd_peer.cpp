// Peer communication over reliable messaging (ackrelay): the DRC start for
// the management domains, the library's node list and keys kept in step
// with the tables, sending fragments node by node, the retransmission and
// heartbeat timers on the daemon's scheduler, receiving, checking and
// reassembling fragments, rejecting commands that cannot be used, and
// packing the responses owed to peers.  All of it runs in the control-loop
// thread: the library has no thread of its own and calls back only inside
// the calls made here.
#include "mcd_peer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ackrelay/prm.h"
#include "mcd_cmdsend.h"
#include "mcd_domtab.h"
#include "mcd_ereg.h"
#include "mcd_messages.h"
#include "mcd_peermsg.h"
#include "msgguard/msgguard_has.h"

PeerState peer_state;
PrmOps prm = {PrmDRCAddIPAddr,
              PrmDRCAddNode,
              PrmDRCChangePrivateKey,
              PrmDRCChangePublicKey,
              PrmDRCInit,
              PrmDRCNextHBTime,
              PrmDRCRedriveHB,
              PrmDRCRemIPAddr,
              PrmDRCRemNode,
              PrmDRCTuneHeartbeat,
              PrmGiveUp,
              PrmMaxTrailerSize,
              PrmNextTime,
              PrmRecvFrom,
              PrmRetry,
              PrmSendMsg,
              PrmSet,
              PrmTryAgain,
              PrmSRCInit};

namespace {

constexpr char kService[] = "viz";
constexpr const char* kThlPath = "/var/qv/cfg/qv_has.thl";
constexpr const char* kQkfPath = "/var/qv/cfg/qv_has.qkf";
constexpr uint32_t kMaxPrmAddrs = 64;
constexpr int kUserToken = 3;

PeerKey key_info_local;
std::vector<PeerKey> key_ctrl[DOM_COUNT];

// The messages sent and not completed, by the application handle their
// fragments carry.
std::map<int, std::unique_ptr<PeerSend>> g_sends;
// What each node's messages not completed yet hold, by domain and node,
// and whether the node stopped acknowledging them (one timed out since it
// last acknowledged one).
struct Held {
    uint64_t bytes = 0;
    bool stalled = false;
};
std::map<std::pair<int, uint32_t>, Held> g_held;
int g_next_handle = 1;

void internal_error(uint32_t a, uint32_t b, const char* text) {
    log_assert(__FILE_NAME__, __LINE__, kMcdVersion, a, b, text);
}

uint32_t token_of(int domain, uint32_t n) { return n | cluster_domain_info[domain].token_bits; }

std::vector<PeerKey>& keys_of(int domain) {
    std::vector<PeerKey>& k = key_ctrl[domain];
    const size_t want = cluster_domain_info[domain].slot_count;
    if (k.size() < want) k.resize(want);
    return k;
}

void release_key(PeerKey& k) {
    if (k.key.value != nullptr) sec_release_typed_key(&k.key);
    k.key = sec_key_desc{};
    k.stamp = {};
    k.held = false;
}

// At the hub's end every key it read goes back, the private key wiped
// with it: the tables holding them are destroyed at exit, which would leave
// the key material in freed memory unreleased.
void release_all_keys() {
    release_key(key_info_local);
    for (std::vector<PeerKey>& keys : key_ctrl)
        for (PeerKey& k : keys) release_key(k);
}

// The key tokens in a table entry's layout of the domain.
const char* key_token_of(const TableNode* n) { return n->key_token != nullptr ? n->key_token : ""; }

void trace_prm_failure(const char* call, uint32_t token) {
    MCD_TRACE(TRC_PCI, 1, "pci: %s(0x%08x) failed, PrmErrno %d\n", call, token, PrmErrno);
}

}  // namespace

// ---- keys ----------------------------------------------------------------------------------

void get_sec_timestamps() {
    if (peer_state.stamps_turn == loop_count && peer_state.stamps_read) return;
    peer_state.stamps_turn = loop_count;
    peer_state.stamps_read = true;
    struct stat st {};
    peer_state.THL_timestamp = stat(kThlPath, &st) == 0 ? st.st_mtim : timespec{-1, 0};
    peer_state.QKF_timestamp = stat(kQkfPath, &st) == 0 ? st.st_mtim : timespec{-1, 0};
}

int (*peer_read_host_keys)(const char*, sec_key_t, sec_key_t) = sec_read_host_keys;

int get_key(const timespec& file, PeerKey* rec, const char* host) {
    if (rec->held && (rec->stamp.tv_sec > file.tv_sec ||
                      (rec->stamp.tv_sec == file.tv_sec && rec->stamp.tv_nsec >= file.tv_nsec)))
        return 0;
    if (rec->key.value != nullptr) sec_release_typed_key(&rec->key);
    rec->key = sec_key_desc{};
    const int rc = host == nullptr ? peer_read_host_keys(nullptr, &rec->key, nullptr)
                                   : peer_read_host_keys(host, nullptr, &rec->key);
    if (rc != 0) {
        rec->held = false;
        rec->stamp = {};
        return -1;
    }
    rec->held = true;
    rec->stamp = file;
    return 1;
}

namespace {

// The library's key-refresh callback: only the status reaches it.
int refresh_keys(int status) {
    (void)status;
    get_sec_timestamps();
    int result = 0;
    const int l = get_key(peer_state.QKF_timestamp, &key_info_local, nullptr);
    if (l < 0) result = -1;
    if (l > 0) prm.DRCChangePrivateKey(&key_info_local.key);
    for (int d : {DOM_DD, DOM_MN}) {
        for (uint32_t n = 1; n < cluster_domain_info[d].slot_count; ++n) {
            const TableNode* e = dcfg_node(d, n);
            if (e == nullptr || !(e->n.status & kNodeAdded)) continue;
            PeerKey& k = keys_of(d)[n];
            const int r = get_key(peer_state.THL_timestamp, &k, key_token_of(e));
            if (r < 0) result = -1;
            if (r > 0) prm.DRCChangePublicKey(static_cast<int>(token_of(d, n)), &k.key);
        }
    }
    return result;
}

int get_node_token_from_ID(PrmDRCNodeID_t* id, PrmDRCNodeToken_t* token) {
    for (int d : {DOM_DD, DOM_MN}) {
        const DcfgNode* n = get_nodeID_info_from_ID(
            &cluster_domain_info[d], static_cast<uint32_t>(*id), static_cast<uint32_t>(*id >> 32));
        if (n == nullptr) continue;
        if (n->table_kind == TBL_MN) *token = static_cast<int>(n->node_number + 0x10000000u);
        if (n->table_kind == TBL_MCP) *token = static_cast<int>(n->node_number + 0x20000000u);
        return 0;
    }
    return -1;
}

}  // namespace

// ---- start ----------------------------------------------------------------------------------

uint32_t prm_address_count(const TableNode* n) {
    return std::min<uint32_t>(static_cast<uint32_t>(n->addrs.size()), kMaxPrmAddrs);
}

void pci_prm_first_init(const char* service, int sock, int rc) {
    if (rc != 0) {
        if (PrmErrno == PRM_ENOSERVICE) {
            char detail[16] = {};
            std::strncpy(detail, service, 7);
            std::strncpy(detail + 8, "udp", 7);
            log_error(TMPL_NO_PORT, __FILE_NAME__, __LINE__, kMcdVersion, 1, detail, sizeof detail,
                      nullptr);
            monitord_config_exit();
        }
        internal_error(static_cast<uint32_t>(PrmErrno), 0, service);
    }
    if (peer_state.first_done) return;
    peer_state.first_done = true;
    if (prm.Set(2, 3, 0, 1) != 0) internal_error(static_cast<uint32_t>(PrmErrno), 0, "PrmSet");
    peer_state.sock = sock;
    set_read_callback(sock, pci_receive, sock);
    peer_state.unrec_start = time(nullptr);
    peer_state.prm_msg_trailer_size = prm.MaxTrailerSize();
}

void pci_init_prm_SR() {
    // The library refuses a second single-cluster start: the hub joins the
    // peer group again after every broken session.
    if (peer_state.src_started) return;
    int sock = -1;
    char service[] = "viz";
    const int rc = prm.SRCInit(service, prm_callback, &sock, nullptr, PRM_INIT_ENABLE_SECERR_CB);
    pci_prm_first_init(kService, sock, rc);
    peer_state.src_started = true;
}

void pci_init_prm_DM() {
    if (!(monitord_flags & kFlagPrmDM)) {
        // Registered after the key tables were made, so run before they go.
        static const bool releasing = std::atexit(release_all_keys) == 0;
        (void)releasing;
        get_sec_timestamps();
        get_key(peer_state.QKF_timestamp, &key_info_local, nullptr);
        int sock = -1;
        PrmDRCNodeID_t id = node_ID;
        char service[] = "viz";
        const int rc =
            prm.DRCInit(service, prm_callback, &sock, nullptr, &id, get_node_token_from_ID,
                        kUserToken, refresh_keys, &key_info_local.key, 1);
        pci_prm_first_init(kService, sock, rc);
        monitord_flags |= kFlagPrmDM;
    }
    get_sec_timestamps();
    if (get_key(peer_state.QKF_timestamp, &key_info_local, nullptr) > 0)
        prm.DRCChangePrivateKey(&key_info_local.key);
    for (int d : {DOM_DD, DOM_MN}) {
        std::vector<PeerKey>& keys = keys_of(d);
        const DcfgDomain& D = cluster_domain_info[d];
        for (uint32_t num = 1; num < D.number_slots; ++num) {
            TableNode* e = dcfg_node(d, num);
            if (e == nullptr) continue;
            const uint16_t changed = e->flags & (kEntryChanged | kEntryKeyChanged);
            e->flags &= ~(kEntryChanged | kEntryKeyChanged);
            const bool local = e->n.node_id == node_ID;
            const uint32_t token = token_of(d, num);
            if (!local && (e->n.status & kNodeAdded)) {
                if (changed & kEntryChanged) {
                    for (uint32_t a = 0; a < prm_address_count(e); ++a) {
                        in_addr ip{e->addrs[a]};
                        prm.DRCAddIPAddr(static_cast<int>(token), &ip);  // a known one fails
                    }
                }
                if (changed & kEntryKeyChanged) {
                    release_key(keys[num]);
                    get_key(peer_state.THL_timestamp, &keys[num], key_token_of(e));
                    if (prm.DRCChangePublicKey(static_cast<int>(token), &keys[num].key) != 0)
                        trace_prm_failure("PrmDRCChangePublicKey", token);
                }
                continue;
            }
            if (!local) {
                // A node not added holds no key of its own yet (its number
                // may have been another node's).
                release_key(keys[num]);
                get_key(peer_state.THL_timestamp, &keys[num], key_token_of(e));
                std::vector<in_addr> ips;
                for (uint32_t a = 0; a < prm_address_count(e); ++a)
                    ips.push_back(in_addr{e->addrs[a]});
                PrmDRCNodeID_t nid = e->n.node_id;
                if (prm.DRCAddNode(static_cast<int>(token), &nid, ips.data(),
                                   static_cast<uint32_t>(ips.size()), PRM_SECPOLICY_ENABLED,
                                   &keys[num].key) != 0)
                    internal_error(token, static_cast<uint32_t>(PrmErrno), "PrmDRCAddNode");
                ++peer_state.pci_DRC_node_count;
                e->n.status = static_cast<uint16_t>((e->n.status | kNodeAdded) & ~kNodeUp);
                MCD_TRACE(TRC_PCI, 1, "pci: node 0x%08x added, %u addresses\n", token,
                          static_cast<unsigned>(ips.size()));
            }
            if (d == DOM_DD && (monitord_flags & kFlagCdbLoaded))
                add_node_to_class_nlm(1, mccdb::kNoClass, num);
        }
    }
    if (!(monitord_flags & kFlagPrmHb)) sched_redrive(2);
}

void pci_set_DM_HB_tuning_parms(uint16_t frequency, uint16_t sensitivity) {
    if (!(monitord_flags & kFlagPrmDM)) return;
    PrmHBTuning_t t{};
    t.Frequency = frequency;
    t.Sensitivity = sensitivity;
    if (prm.DRCTuneHeartbeat(&t) != 0)
        internal_error(static_cast<uint32_t>(PrmErrno), frequency, "PrmDRCTuneHeartbeat");
}

void pci_rm_DM_nodes_addrs(int d) {
    DomainTables& T = domain_tables[d];
    if (!T.current) return;
    for (TableNode& e : T.current->nodes) {
        const uint32_t num = e.n.node_number;
        const uint32_t token = token_of(d, num);
        if (e.n.status & kNodeAdded) {
            if (e.flags & kEntryInNew) {
                if (e.flags & kEntryChanged)
                    for (uint32_t a = 0; a < prm_address_count(&e); ++a) {
                        in_addr ip{e.addrs[a]};
                        prm.DRCRemIPAddr(static_cast<int>(token), &ip);
                    }
                continue;
            }
            e.n.status |= kNodeRemoving;
            PrmDRCNodeID_t nid = e.n.node_id;
            if (prm.DRCRemNode(static_cast<int>(token), &nid) != 0)
                trace_prm_failure("PrmDRCRemNode", token);
            if (num < key_ctrl[d].size()) release_key(key_ctrl[d][num]);
            --peer_state.pci_DRC_node_count;
            e.n.status &= ~kNodeAdded;
        } else if (e.n.node_id != node_ID || (e.flags & kEntryInNew)) {
            continue;
        }
        if (d == DOM_DD) {
            if (monitord_flags & kFlagCdbLoaded)
                remove_node_from_class_nlm(1, mccdb::kNoClass, num);
            reg_remove_node_rh_from_event_rsrc_list(d, num);
        }
    }
    mcp_complete_response_queue();
}

// ---- timers -----------------------------------------------------------------------------------

double prm_redrive_delay(struct timeval next) {
    if (next.tv_sec < 0) return -1;
    const double d = static_cast<double>(next.tv_sec) + static_cast<double>(next.tv_usec) / 1e6;
    return d == 0 ? 0.1 : d;
}

namespace {
void redrive_prm_msg(void*, void*) {
    monitord_flags &= ~kFlagPrmSend;
    prm.Retry();
    if (!(monitord_flags & kFlagPrmSend)) sched_redrive(1);
}
void redrive_prm_hb(void*, void*) {
    monitord_flags &= ~kFlagPrmHb;
    prm.DRCRedriveHB();
    if (!(monitord_flags & kFlagPrmHb)) sched_redrive(2);
}
}  // namespace

void sched_redrive(int which) {
    double delay;
    if (which == 1) {
        delay = prm_redrive_delay(prm.NextTime());
    } else if (which == 2) {
        if (peer_state.pci_DRC_node_count == 0) return;
        delay = prm_redrive_delay(prm.DRCNextHBTime());
    } else {
        internal_error(static_cast<uint32_t>(which), 0, "sched_redrive");
        return;
    }
    if (delay < 0) return;
    sched_action(which == 1 ? redrive_prm_msg : redrive_prm_hb, nullptr, delay);
    monitord_flags |= which == 1 ? kFlagPrmSend : kFlagPrmHb;
}

// ---- unrecognised messages --------------------------------------------------------------------

bool note_unrecognised(time_t now) {
    ++peer_state.unrec_count;
    ++daemon_cntrs[CNT_PRM_BADMSG];
    const double elapsed = difftime(now, peer_state.unrec_start);
    if (elapsed <= 599 && peer_state.unrec_count <= 599) return false;
    MCD_LOG_ERR(136, static_cast<int>(peer_state.unrec_count), elapsed / 60.0, kService);
    peer_state.unrec_count = 0;
    if (elapsed > 599) peer_state.unrec_start = now;
    return true;
}

// ---- sending ----------------------------------------------------------------------------------

namespace {

bool node_up(int d, uint32_t n) {
    const TableNode* e = dcfg_node(d, n);
    return e != nullptr && (e->n.status & kNodeUp);
}

}  // namespace

void pci_enqueue_frags(int d, uint32_t n, std::vector<PeerFrag> frags, smb* owner) {
    auto s = std::make_unique<PeerSend>();
    s->domain = d;
    s->node = n;
    s->owner = owner;
    s->frags = std::move(frags);
    peer_state.queue.push_back(std::move(s));
}

void pci_enqueue_smb(smb* s) {
    MCD_ASSERT(s->eye == kSmbEye && s->domain < DOM_COUNT && s->msgs != nullptr, s->index,
               s->domain, "send message block");
    // The fragments are gathered here: the block may outlive the ctb whose
    // message its fragments point into.
    std::vector<PeerFrag> frags;
    for (const xcb* f = s->msgs; f != nullptr; f = f->next) {
        PeerFrag b;
        b.reserve(f->total_len);
        for (uint16_t i = 0; i < f->used; ++i) {
            const auto* p = static_cast<const uint8_t*>(f->e[i].buf);
            b.insert(b.end(), p, p + f->e[i].len);
        }
        frags.push_back(std::move(b));
    }
    s->flags |= kSmbInTransit;
    pci_enqueue_frags(s->domain, s->node, std::move(frags), s);
}

void pci_release_smb(smb* s) {
    if (s == nullptr || s->eye != kSmbEye) return;
    s->flags &= ~kSmbInTransit;
    if (s->owner == nullptr && uint32_t{s->expected} == uint32_t{s->responses} + s->failures)
        free_smb(s);
}

namespace {

// A registration's block, once sent: the node joins the registration's
// nodes.
void note_sent(smb* s, uint32_t n) {
    if (s == nullptr || !(s->flags & kSmbRegistration) || s->owner == nullptr) return;
    auto* reg = static_cast<ereg*>(s->owner->ereg);
    if (reg == nullptr) return;
    add_node_to_reg_nlm(&reg->nodes, n, 1);
    reg_update_erl_node_numbers(s);
}

// A message of responses done with: its node's pseudo-client no longer
// holds them.  One made again since (the node went and came back) never
// had them.
void owed_done(PeerSend* m) {
    const DomainTables& T = domain_tables[m->domain];
    lccb* s = m->node < T.conns.size() ? T.conns[m->node] : nullptr;
    if (m->owed != 0 && s != nullptr && s->serial == m->owed_serial) cci_output_taken(s, m->owed);
    m->owed = 0;
}

// Kinds that get no response: the node's share of the owner is released
// once every fragment arrived.
void complete_unanswered(smb* s) {
    if (s == nullptr || s->owner == nullptr || (s->flags & kSmbCompleted)) return;
    ctb* c = s->owner;
    if (c->kind != 7 && c->kind != kCmdKindUnregister && c->kind != 10) return;
    s->flags |= kSmbCompleted;
    c->outstanding -= c->cmd_count;
    for (uint32_t i = 0; i < c->cmd_count; ++i)
        if (c->slots[i].w[2] > 0) --c->slots[i].w[2];
    free_ctb_check(c);
}

}  // namespace

void pci_send_to_node() {
    if (peer_state.queue.empty()) return;
    std::vector<std::unique_ptr<PeerSend>> q;
    q.swap(peer_state.queue);
    bool sent = false;
    for (std::unique_ptr<PeerSend>& s : q) {
        s->bytes = kPeerSendOverhead;
        for (const PeerFrag& f : s->frags) s->bytes += f.size();
        const auto h = g_held.find({s->domain, s->node});
        const Held held = h != g_held.end() ? h->second : Held{};
        const bool up = node_up(s->domain, s->node);
        // A node that answers heartbeats but acknowledges nothing keeps
        // every message owed to it: once it stopped acknowledging, past
        // its share it gets no more, as if it were down, and the hub's
        // memory stays the others'.  A node that takes its messages may
        // fall behind by any amount.
        if (!up || (held.stalled && held.bytes + s->bytes > cci_limits.peer_queue_bytes)) {
            if (!up)
                MCD_TRACE(TRC_PCI, 1, "pci: node %u of domain %d is not up: message not sent\n",
                          s->node, s->domain);
            else
                MCD_TRACE(TRC_PCI, 1,
                          "pci: node %u of domain %d holds %llu bytes not acknowledged: message "
                          "not sent\n",
                          s->node, s->domain, static_cast<unsigned long long>(held.bytes));
            s->failed = static_cast<uint16_t>(s->frags.size());
            owed_done(s.get());
            pci_message_failed(s.get());
            pci_release_smb(s->owner);
            continue;
        }
        g_held[{s->domain, s->node}].bytes += s->bytes;
        const int handle = g_next_handle++;
        if (g_next_handle <= 0) g_next_handle = 1;
        s->handle = handle;
        for (PeerFrag& f : s->frags) {
            iovec v{f.data(), f.size()};
            if (prm.SendMsg(static_cast<int>(token_of(s->domain, s->node)), &v, 1, handle, 0) != 0)
                internal_error(static_cast<uint32_t>(PrmErrno), s->node, "PrmSendMsg");
            ++s->sent;
        }
        DomainTables& T = domain_tables[s->domain];
        if (s->node < T.outstanding.size()) ++T.outstanding[s->node];
        ++daemon_cntrs[CNT_PRM_TO_PEER];
        note_sent(s->owner, s->node);
        g_sends[handle] = std::move(s);
        sent = true;
    }
    if (sent && !(monitord_flags & kFlagPrmSend)) sched_redrive(1);
}

// The library's completions and node-state notifications.
void prm_callback(PrmResult_t r) {
    const uint32_t token = static_cast<uint32_t>(r.Node);
    const int d = dcfg_domain_of_token(token);
    const uint32_t n = token & ~0x30000000u;
    if (r.RC == PRM_NODE_EVENT) {
        pci_node_state(d, n, r.Errno);
        return;
    }
    auto it = g_sends.find(r.ApplHandle);
    if (it == g_sends.end()) return;
    PeerSend* s = it->second.get();
    // Looked up at each use: a decision below may report (and release)
    // other messages of the node from inside.
    auto stall = [&](bool on) {
        if (auto h = g_held.find({d, n}); h != g_held.end()) h->second.stalled = on;
    };
    if (r.RC == 0) {
        stall(false);
        if (r.UseCnt == 0) ++s->acked;
    } else if (r.Errno == PRM_ENODEREMOVED) {
        // Reported from inside the removal, the node already out of the
        // library's configuration: the message is released, and a retry or
        // a give-up of it could only fail.
        if (r.UseCnt <= 0) ++s->failed;
    } else if (r.Errno != PRM_EGIVEUPQ) {
        if (node_up(d, n)) {
            MCD_TRACE(TRC_PCI, 1, "pci: message to node 0x%08x not delivered (%d): tried again\n",
                      token, r.Errno);
            stall(true);
            if (prm.TryAgain(r) != 0)
                internal_error(token, static_cast<uint32_t>(PrmErrno), "PrmTryAgain");
            ++daemon_cntrs[CNT_RETRY_REQ];
            return;
        }
        if (prm.GiveUp(r, 1) != 0)
            internal_error(token, static_cast<uint32_t>(PrmErrno), "PrmGiveUp");
        if (r.UseCnt <= 1) ++s->failed;
    } else if (r.UseCnt <= 1) {
        ++s->failed;
    }
    if (s->sent != s->acked + s->failed) return;
    std::unique_ptr<PeerSend> done = std::move(it->second);
    g_sends.erase(it);
    owed_done(done.get());
    if (auto h = g_held.find({done->domain, done->node}); h != g_held.end()) {
        h->second.bytes -= std::min(h->second.bytes, done->bytes);
        if (h->second.bytes == 0) g_held.erase(h);
    }
    if (done->failed != 0) {
        pci_message_failed(done.get());
    } else {
        complete_unanswered(done->owner);
    }
    pci_release_smb(done->owner);
    DomainTables& T = domain_tables[d];
    if (n < T.outstanding.size() && T.outstanding[n] > 0 && --T.outstanding[n] == 0) {
        TableNode* e = dcfg_node(d, n);
        if (e != nullptr && (e->n.status & kNodeRecoveryPending)) {
            e->n.status &= ~kNodeRecoveryPending;
            pci_node_recovery(d, n);
        }
    }
}

// ---- receiving ------------------------------------------------------------------------------

namespace {

lccb* peer_conn(int d, uint32_t n) {
    DomainTables& T = domain_tables[d];
    if (n >= T.conns.size()) return nullptr;
    if (T.conns[n] != nullptr) return T.conns[n];
    auto* s = static_cast<lccb*>(monitord_malloc_clear(sizeof(lccb)));
    s->eye = kLccbEye;
    s->fd = -1;
    s->node_number = static_cast<uint16_t>(n);
    s->lcid = save_ptr_get_index(&idxctrl_log_conn_cb, s);
    s->serial = next_sequence();
    s->state = 7;
    s->domain = &cluster_domain_info[d];
    s->node_name = d == DOM_SR   ? cluster_domain_info[DOM_SR].node_name
                   : d == DOM_MN ? get_node_name_from_number(DOM_MN, n)
                                 : kUnknownNodeName;
    if (s->node_name == nullptr) s->node_name = kUnknownNodeName;
    ++daemon_cntrs[CNT_LCCB_CREATED];
    T.conns[n] = s;
    return s;
}

// Answers a command that cannot be used with the kind-4 reject.
void reject(int d, uint32_t n, const PeerHdr& h, const uint8_t* data, size_t len) {
    if (h.kind != PEER_COMMAND) return;
    uint16_t class_id = 0;
    uint8_t kind = 0;
    if (len >= kCmdSectionSize) {
        // Both orders' class id read alike only when converted; a message
        // not converted is rejected with what it says in its own order.
        std::memcpy(&class_id, data, 2);
        kind = data[4];
    }
    PeerMsgId id{PEER_REJECT, next_sequence(), daemon_incarnation, 0, 0};
    std::vector<PeerFrag> f;
    f.push_back(peer_build_reject(id, h.msg_index, h.msg_number, class_id, kind));
    pci_enqueue_frags(d, n, std::move(f), nullptr);
}

}  // namespace

int check_msg_completeness(PeerPartial* p, std::vector<uint8_t> frag) {
    const PeerHdr h = peer_header(frag.data());
    if (!p->frags.empty()) {
        const PeerHdr& f = p->first;
        if (h.msg_number == f.msg_number && h.incarnation == f.incarnation &&
            h.frag_count == f.frag_count && h.frag_number == p->last + 1) {
            p->frags.push_back(std::move(frag));
            p->last = h.frag_number;
            return p->last == f.frag_count ? 0 : 1;
        }
        p->frags.clear();
        p->last = 0;
    }
    if (h.frag_number != 1) return 1;
    p->first = h;
    p->last = 1;
    p->frags.push_back(std::move(frag));
    return h.frag_count == 1 ? 0 : 1;
}

void pci_take_fragment(int d, uint32_t n, std::vector<uint8_t> frag) {
    const TableNode* e = dcfg_node(d, n);
    if (e == nullptr || !(e->n.status & kNodeUp)) {
        // Its sender waits for an answer that never comes: said, so that
        // a peer the group took out while it stays is seen.
        MCD_TRACE(TRC_PCI, 1, "pci: message of node %u of domain %d, not up here, dropped\n", n, d);
        return;
    }
    lccb* s = peer_conn(d, n);
    if (s == nullptr) return;
    bool swap = false;
    if (frag.size() < kPeerHeaderSize || qv_peer_cnv_required(frag.data(), &swap) != 0) {
        note_unrecognised(time(nullptr));
        return;
    }
    const int hc = qv_convert_peer_pmh(frag.data(), static_cast<uint32_t>(frag.size()), swap);
    if (hc == CNV_UNCONVERTIBLE) {
        const PeerHdr h = peer_header(frag.data());
        MCD_LOG_ERR(137, static_cast<int>(h.kind), static_cast<int>(n), std::to_string(d).c_str());
        return;
    }
    if (hc != CNV_OK) {
        note_unrecognised(time(nullptr));
        if (frag[3] == PEER_COMMAND) reject(d, n, peer_header(frag.data()), nullptr, 0);
        return;
    }
    PeerPartial& p = peer_state.partials[s->lcid];
    if (check_msg_completeness(&p, std::move(frag)) != 0) return;
    PeerMessage m;
    m.swap = swap;
    std::vector<const uint8_t*> ptrs;
    std::vector<uint32_t> lens;
    for (const std::vector<uint8_t>& f : p.frags) {
        ptrs.push_back(f.data());
        lens.push_back(static_cast<uint32_t>(f.size()));
    }
    int rc = peer_gather(ptrs, lens, &m);
    if (rc == CNV_OK) rc = peer_convert_message(&m);
    p.frags.clear();
    p.last = 0;
    if (rc != CNV_OK) {
        note_unrecognised(time(nullptr));
        reject(d, n, m.hdr, m.data.data(), m.data.size());
        return;
    }
    ++daemon_cntrs[CNT_PRM_RCVD];
    pci_dispatch_peer_message(s, d, n, &m);
}

void pci_receive(intptr_t) {
    // Read into one buffer of the largest size; a fragment keeps only its
    // bytes, so that a half-received message holds what it claims (16,384
    // fragments of 4,072 bytes at most), not a trailer's room more in each.
    static std::vector<uint8_t> buf;
    buf.resize(kPeerFragMax + static_cast<size_t>(std::max(peer_state.prm_msg_trailer_size, 0)));
    int token = 0;
    int len = static_cast<int>(buf.size());
    unsigned long flags = 0;
    const int rc = prm.RecvFrom(&token, reinterpret_cast<char*>(buf.data()), &len, &flags);
    if (!(monitord_flags & kFlagPrmSend)) sched_redrive(1);
    if (rc == PRM_NODATA || rc == PRM_HBRECV) {
        ++daemon_cntrs[rc == PRM_NODATA ? CNT_PRM_NODATA : CNT_PRM_HBRECV];
        return;
    }
    if (rc == PRM_SECERR || (rc < 0 && PrmErrno == PRM_EBADMSG)) {
        note_unrecognised(time(nullptr));
        return;
    }
    if (rc < 0) {
        MCD_TRACE(TRC_PCI, 1, "pci: PrmRecvFrom %d, PrmErrno %d\n", rc, PrmErrno);
        return;
    }
    if (len < 0 || static_cast<size_t>(len) > buf.size()) {
        note_unrecognised(time(nullptr));
        return;
    }
    const uint32_t t = static_cast<uint32_t>(token);
    pci_take_fragment(dcfg_domain_of_token(t), t & ~0x30000000u,
                      std::vector<uint8_t>(buf.begin(), buf.begin() + len));
}

// ---- responses owed to peers ------------------------------------------------------------------

void pci_packet_rsp(lccb* s) {
    if (s->flags & kLccbClosed) {
        free_xcb_queue(&s->out);
        s->eye = 0;
        remove_ptr_for_index(&idxctrl_log_conn_cb, s->lcid);
        monitord_free(s);
        ++daemon_cntrs[CNT_LCCB_FREED];
        return;
    }
    const int d = s->domain != nullptr ? s->domain->index : DOM_SR;
    while (xcb* x = s->out.first) {
        s->out.first = x->next;
        std::vector<std::vector<uint8_t>> rsps;
        for (uint16_t i = 2; i < x->used; ++i) {
            const auto* b = static_cast<const uint8_t*>(x->e[i].buf);
            rsps.emplace_back(b, b + x->e[i].len);
        }
        PeerMsgId id{PEER_RESPONSE, next_sequence(), daemon_incarnation, 0, 0};
        pci_enqueue_frags(d, s->node_number, peer_build_responses(id, rsps), nullptr);
        // Charged when it was completed; the node has them once it
        // acknowledged them.
        peer_state.queue.back()->owed = x->total_len;
        peer_state.queue.back()->owed_serial = s->serial;
        ++daemon_cntrs[CNT_PRM_RSP];
        free_xcb(x);
    }
    s->out.last = nullptr;
}
