// ackrelay's message security between nodes of the multi-node lab: hbsimd
// on each node publishes the same cluster key with security on (Cluster
// form), prmnode sends in single-cluster mode, and a packet socket of the
// test watches every datagram on the lab's networks.
#include <linux/if_ether.h>
#include <netinet/ip.h>
#include <netpacket/packet.h>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "msgguard/msgguard.h"
#include "prm_lab.h"
#include "prm_sec_codec.h"

namespace {

// Every ackrelay datagram (UDP port 4657) on the lab's links, as seen on the
// bridges' ports; counts the unsigned ones and keeps those from node 1 to
// node 2 (their UDP payloads, in order).
class Capture {
  public:
    Capture() {
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~Capture() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    long seen() const { return seen_; }
    long unsigned_() const { return unsigned__; }
    std::vector<prmtest::Bytes> node1_to_node2() {
        std::lock_guard<std::mutex> l(mu_);
        return kept_;
    }

  private:
    void run() {
        uint8_t b[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            sockaddr_ll from{};
            socklen_t flen = sizeof from;
            const ssize_t n =
                recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            ++frames_;
            // Each datagram crosses two ports of the bridge: count it where
            // it leaves the sender's link only.
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            if (from.sll_protocol != htons(ETH_P_IP) || n < 28 || (b[0] >> 4) != 4 ||
                b[9] != IPPROTO_UDP)
                continue;
            const size_t ihl = static_cast<size_t>(b[0] & 0x0F) * 4;
            if (static_cast<size_t>(n) < ihl + 8 + 16) continue;
            const uint16_t dport = static_cast<uint16_t>(b[ihl + 2] << 8 | b[ihl + 3]);
            if (dport != 4657) continue;
            ++seen_;
            // MsgType is big-endian: bit 0x0100 is the security trailer.
            if (!(b[ihl + 8] & 0x01)) ++unsigned__;
            if (memcmp(b + 12, kNode1, 4) == 0 && memcmp(b + 16, kNode2, 4) == 0) {
                std::lock_guard<std::mutex> l(mu_);
                kept_.emplace_back(b + ihl + 8, b + n);
            }
        }
    }
    static constexpr uint8_t kNode1[4] = {10, 61, 0, 1}, kNode2[4] = {10, 61, 0, 2};
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> seen_{0}, unsigned__{0};
    std::mutex mu_;
    std::vector<prmtest::Bytes> kept_;

  public:
    std::atomic<long> frames_{0};
};

class PrmSecLab : public PrmLab {
  protected:
    void SetUp() override {
        PrmLab::SetUp();
        ASSERT_EQ(sec_generate_sym_key(SEC_KEY_DES_MD5, &key_), 0);
        key_.version = 5;
        ASSERT_EQ(sec_generate_sym_key(SEC_KEY_DES_MD5, &old_), 0);
        old_.version = 4;
        cur_ = marshal(&key_);
        prev_ = marshal(&old_);
    }
    void TearDown() override {
        sec_release_typed_key(&key_);
        sec_release_typed_key(&old_);
        PrmLab::TearDown();
    }
    static std::string marshal(sec_key_t k) {
        sec_buffer_desc m{0, nullptr};
        EXPECT_EQ(sec_marshal_typed_key(k, &m), 0);
        std::string out(static_cast<char*>(m.value), static_cast<size_t>(m.length));
        std::free(m.value);
        return out;
    }
    // hbsimd on node k publishing the current key and the older one cached.
    void start_secure(int k) {
        std::ofstream(lab->path(k, "/var/ha/cur.key"), std::ios::binary) << cur_;
        std::ofstream(lab->path(k, "/var/ha/old.key"), std::ios::binary) << prev_;
        start_hbsimd(k,
                     "security on cluster\nkey current /var/ha/cur.key\n"
                     "key cache /var/ha/old.key\n");
    }
    // Sends a datagram from node k to node 2's port (one write: one datagram).
    void send_from(int k, const prmtest::Bytes& d) {
        std::ofstream(lab->path(k, "/tmp/dgram"), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        ASSERT_EQ(lab->run(k, {"bash", "-c", "cat /tmp/dgram > /dev/udp/10.61.0.2/4657"}).status,
                  0);
    }
    sec_key_desc key_{}, old_{};
    std::string cur_, prev_;
};

TEST_F(PrmSecLab, SignedTrafficAndNothingUnsignedWhenTheKeysCannotBeRead) {
    Capture cap;
    ASSERT_TRUE(cap.ok());
    for (int k : {1, 2, 3}) start_secure(k);
    start_prm(1);
    start_prm(2);
    cmd(1, "burst 2 50 100 1");
    ASSERT_TRUE(qvtest::eventually([&] { return counts(1)["completed"] >= 50; }));
    EXPECT_EQ(counts(2)["received"], 50);

    // Node 1's daemon turns its security state unreadable: the last state
    // stays in force, so everything still leaves signed and is taken.
    ASSERT_EQ(control(1).command("security unreadable").rfind("ok", 0), 0u);
    cmd(1, "burst 2 50 100 101");
    ASSERT_TRUE(qvtest::eventually([&] { return counts(1)["completed"] >= 100; }));
    EXPECT_EQ(counts(1)["failed"], 0);
    EXPECT_EQ(counts(2)["received"], 100);

    // A node whose daemon never had a readable state sends nothing at all.
    ASSERT_EQ(control(3).command("security unreadable").rfind("ok", 0), 0u);
    start_prm(3);
    cmd(3, "send 2 7 100");
    EXPECT_TRUE(seen(3, "complete 2 7 -1 1022 1"));

    // Unsigned input is refused: out-of-band DATA of node 1 for node 2,
    // little-endian, without a trailer, sent from node 3.
    send_from(3, prmtest::plain_datagram("plai"));
    EXPECT_TRUE(seen(2, "rxerr -3 1025"));
    EXPECT_EQ(counts(2)["received"], 100);

    EXPECT_GE(cap.seen(), 200) << cap.frames_;
    EXPECT_EQ(cap.unsigned_(), 1) << "only the test's own plain datagram";
}

// Datagrams crafted with the cluster key that the daemons publish, sent
// from node 3 (node 3 to node 2): the library on node 2 takes or refuses
// each with the code of its fault.
TEST_F(PrmSecLab, CraftedTrailersUnderThePublishedKeys) {
    start_secure(2);
    start_prm(2);
    struct {
        const char* what;
        std::function<void(prmtest::Seal&)> change;
        int err;  // 0: delivered
    } cases[] = {
        {"current key", [](prmtest::Seal&) {}, 0},
        {"previous key from the cache", [this](prmtest::Seal& s) { s.key = &old_; }, 0},
        {"big-endian sender", [](prmtest::Seal& s) { s.big = true; }, 0},
        {"signed 119 s ago", [](prmtest::Seal& s) { s.age = 119; }, 0},
        {"changed payload byte", [](prmtest::Seal& s) { s.tamper = 1; }, PRM_EBADSIG},
        {"signed 122 s ago", [](prmtest::Seal& s) { s.age = 122; }, PRM_ETOOOLD},
        {"signed 122 s ahead", [](prmtest::Seal& s) { s.age = -122; }, PRM_ETOOOLD},
        {"unknown key version", [](prmtest::Seal& s) { s.keyver = 77; }, PRM_ENOKEY},
        {"signature length 200", [](prmtest::Seal& s) { s.sign_len = 200; }, PRM_EBADSIG},
    };
    size_t delivered = 0, refused = 0;
    for (auto& c : cases) {
        prmtest::Seal s;
        s.key = &key_;
        s.src = 3;
        s.dst = 2;
        c.change(s);
        send_from(3, prmtest::signed_datagram("sig" + std::to_string(delivered + refused), s));
        if (c.err == 0) {
            ++delivered;
            EXPECT_TRUE(qvtest::eventually([&] { return with(2, "recv 3 ").size() == delivered; }))
                << c.what;
        } else {
            ++refused;
            EXPECT_TRUE(qvtest::eventually([&] { return with(2, "rxerr ").size() == refused; }))
                << c.what;
            EXPECT_EQ(with(2, "rxerr ").back(), "rxerr -3 " + std::to_string(c.err)) << c.what;
        }
    }
}

}  // namespace

namespace {

// Node 2 restarts while node 1 is away; node 1's SYNACK to the earlier node 2
// and its 20 DATA, captured on the wire and sent again from node 3, deliver
// nothing to the new node 2 under the whole-datagram setting: its SYN
// carries a value that the old SYNACK does not carry back.  (Without the
// setting the wire form cannot tell an old SYNACK from a new one: the SYN
// carries nothing that the answer repeats, and the signing times of both
// lie within the 120 s that the age check allows.)
TEST_F(PrmSecLab, HandshakeAndDataCapturedBeforeARestartDeliverNothingAfterIt) {
    Capture cap;
    ASSERT_TRUE(cap.ok());
    const std::string whole = "PRM_SEC_WHOLE_DATAGRAM=1";
    for (int k : {1, 2, 3}) start_secure(k);
    start_prm(1, "", "0.05", whole);
    start_prm(2, "", "0.05", whole);
    // Node 2 starts the exchange; then node 1 sends 20 messages.
    cmd(2, "send 1 7 100");
    ASSERT_TRUE(seen(2, "complete 1 7 0 0 0"));
    cmd(1, "burst 2 20 100 1");
    ASSERT_TRUE(qvtest::eventually([&] { return counts(1)["completed"] >= 20; }));
    ASSERT_EQ(counts(2)["received"], 20);

    // The SYNACK and the DATA (each sequence number once) of node 1.
    prmtest::Bytes synack;
    std::vector<prmtest::Bytes> data;
    std::set<uint64_t> numbers;
    for (const auto& d : cap.node1_to_node2()) {
        if (d.size() < 16) continue;
        const uint16_t type = static_cast<uint16_t>(prmtest::get(&d[0], 2, true));
        if ((type & 0x1F) == PRM_MSG_SYNACK && synack.empty()) synack = d;
        if ((type & 0x1F) == PRM_MSG_DATA && numbers.insert(prmtest::get(&d[12], 2, false)).second)
            data.push_back(d);
    }
    ASSERT_FALSE(synack.empty());
    ASSERT_EQ(data.size(), 20u);

    kill_prm(1);
    kill_prm(2);
    start_prm(2, "", "0.05", whole);
    // The first DATA makes the new node 2 ask node 1 for a handshake; the
    // old SYNACK comes as if node 1 answered, then the DATA.
    send_from(3, data[0]);
    send_from(3, synack);
    for (const auto& d : data) send_from(3, d);
    // A plain datagram after them: its refusal shows that node 2 has read
    // everything before it.
    send_from(3, prmtest::plain_datagram("last"));
    ASSERT_TRUE(seen(2, "rxerr -3 1025"));
    EXPECT_EQ(with(2, "recv ").size(), 0u);
    EXPECT_EQ(counts(2)["received"], 0);
}

}  // namespace
