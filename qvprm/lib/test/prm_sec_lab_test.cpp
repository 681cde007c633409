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
#include <thread>

#include "msgguard/msgguard.h"
#include "prm_lab.h"
#include "prm_sec_codec.h"

namespace {

// Every ackrelay datagram (UDP port 4657) on the lab's links, as seen on the
// bridges' ports; counts the unsigned ones.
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
        }
    }
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> seen_{0}, unsigned__{0};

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
