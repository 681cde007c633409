// hbsimd in the sandbox, spoken to by a raw client of the frame protocol
// written here, by its control channel and through the subsystem controller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "hbsim/control.h"
#include "msgguard/msgguard.h"
#include "qv/coding.h"
#include "qv/shmfence.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "raw_client.h"
#include "subsysctl/srcctl.h"
#include "subsysctl/srcpkt.h"

namespace {

using namespace hbsimtest;

// Runs hbsimd as a child process and checks it from several sides: frames through Raw clients,
// text commands through the control channel, and the shared memory and semaphores it leaves for
// readers. A test writes its description first, then starts the daemon, changes membership or
// scripts a reply through the control channel, and reads what clients and segments show. The
// fixture stops the daemon afterwards and demands a clean exit. The last test runs it under the
// subsystem controller instead. All tests share one socket path and the files in /var/ha, so they
// cannot run side by side on one file system.
const std::string kDesc = "/var/ha/test.desc";
constexpr uint16_t kRoutedPort = 17777;

// Four nodes on the loopback addresses, node 1 local; static membership.
std::string description(const std::string& extra = "") {
    // Adapter numbers are node x 2 + network, so node 2 has 4 and 5 and node 3 has 6. With
    // max_nodes 6, numbers 0 and 5 are left without a node, which the tests use as the empty case.
    // Heartbeating is off, so membership changes only when a test asks for it.
    return "max_nodes 6\nadapters_per_node 2\nheartbeat off\n"
           "network 0 qvnet0 ether\nnetwork 1 qvnet1 ib\n"
           "node 1 node1\nnode 2 node2\nnode 3 node3\nnode 4 node4\n"
           "adapter 1 0 127.0.0.1 ether\nadapter 1 1 127.0.1.1 ib\n"
           "adapter 2 0 127.0.0.2 ether\nadapter 2 1 127.0.1.2 ib\n"
           "adapter 3 0 127.0.0.3 ether\n"
           "adapter 4 0 127.0.0.4 ether\n"
           "route 3 hops 127.0.0.2 127.0.0.3\nroute 4 daemon\n" +
           extra;
}

// Binary mode keeps raw key bytes as they are. The temporary stream closes at the end of the
// statement, so the text is in the file before a daemon is told to read it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

// Returns a fresh random key in its marshalled form. The marshalled buffer and the key are owned
// here and both released; the caller gets a copy.
Bytes marshalled_key(uint32_t type) {
    sec_key_desc k{};
    EXPECT_EQ(0, sec_generate_sym_key(type, &k));
    sec_buffer_desc m{0, nullptr};
    EXPECT_EQ(0, sec_marshal_typed_key(&k, &m));
    Bytes out(static_cast<uint8_t*>(m.value), static_cast<uint8_t*>(m.value) + m.length);
    std::free(m.value);
    sec_release_typed_key(&k);
    return out;
}

// Owns one daemon at a time. SetUp only writes the default description, so a test can replace it
// or add to it before it calls start().
class Hbsimd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, system("mkdir -p /var/ha"));
        write_file(kDesc, description());
    }
    void TearDown() override { stop(); }
    void start(std::vector<std::string> extra = {}) {
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> args = {qvtest::bin("hbsimd"), "-n", "1", "-m", kDesc};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            // The pointers refer into the strings of args, which therefore must not change after
            // this loop; execv needs the closing null pointer.
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when the exec failed. The child must end here, without running the rest
            // of the test or the parent's exit handlers a second time.
            _exit(127);
        }
        ASSERT_TRUE(qvtest::eventually([&] { return ctl.alive(); })) << "hbsimd did not come up";
    }
    // Does nothing when no daemon runs, so a test may stop it early and TearDown can still call
    // this. Resetting pid_ keeps a second call from signalling a process number that has already
    // been reaped.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        }
        pid_ = -1;
    }
    std::string state_line(const std::string& prefix) {
        for (const auto& l : ctl.lines("state"))
            if (l.rfind(prefix, 0) == 0) return l;
        return "";
    }
    std::vector<std::string> log() { return ctl.lines("log"); }
    // Searches the whole log on every try, so an earlier entry also satisfies it; the text has to
    // be one that only the awaited request produces.
    bool logged(const std::string& text) {
        return qvtest::eventually([&] {
            for (const auto& l : log())
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
    pid_t pid_ = -1;
    // Built before the daemon exists; start() polls it until the daemon answers.
    hbsim::Control ctl{kSocket + ".ctl"};
};

}  // namespace

// The objects exist with their sizes, keys and mode before a client can
// connect; the configuration answers 133 and the route segment follows the
// description and the control channel.
TEST_F(Hbsimd, ServesConfigurationRoutesAndSegments) {
    start();
    struct {
        int id;
        size_t size;
    } segs[] = {{'g', 12}, {'h', 6 * 52}, {'p', 3152}};
    for (auto s : segs) {
        // Size 0 without IPC_CREAT only finds an existing segment, so the test cannot create what
        // it looks for. The key comes from the socket file, which must exist for ftok.
        const int id = shmget(ftok(kSocket.c_str(), s.id), 0, 0);
        ASSERT_GE(id, 0) << static_cast<char>(s.id);
        shmid_ds ds{};
        ASSERT_EQ(0, shmctl(id, IPC_STAT, &ds));
        EXPECT_EQ(s.size, ds.shm_segsz) << static_cast<char>(s.id);
        EXPECT_EQ(0600, ds.shm_perm.mode & 0777);
        EXPECT_EQ(geteuid(), ds.shm_perm.uid);
    }
    const int sem = semget(ftok(kSocket.c_str(), 'i'), 2, 0);
    ASSERT_GE(sem, 0);

    Raw c;
    ASSERT_TRUE(c.ok());
    c.request(133);
    auto cfg = c.frame();
    ASSERT_TRUE(cfg);
    // Six adapters of 20 bytes and two networks of 64 behind the 108-byte and 20-byte heads make
    // 376 bytes. The body then gives the local node, max_nodes, adapters per node, and the adapter
    // and network counts at 120 and 124.
    ASSERT_EQ(108u + 20 + 6 * 20 + 2 * 64, cfg->size());
    EXPECT_EQ(0, i32(*cfg, 0));
    EXPECT_EQ(1, qv::get_ne16(&(*cfg)[108]));
    EXPECT_EQ(6, i32(*cfg, 112));
    EXPECT_EQ(2, i32(*cfg, 116));
    EXPECT_EQ(6, i32(*cfg, 120));
    EXPECT_EQ(2, i32(*cfg, 124));

    // The attached memory is the daemon's own, so later reads through g and h show each change
    // without attaching again.
    auto* g =
        static_cast<uint8_t*>(shmat(shmget(ftok(kSocket.c_str(), 'g'), 0, 0), nullptr, SHM_RDONLY));
    auto* h =
        static_cast<uint8_t*>(shmat(shmget(ftok(kSocket.c_str(), 'h'), 0, 0), nullptr, SHM_RDONLY));
    ASSERT_NE(reinterpret_cast<void*>(-1), g);
    ASSERT_NE(reinterpret_cast<void*>(-1), h);
    // An entry counts only while its sequence equals the one at the start of segment 'g' and that
    // is not 0. The 52 bytes are the sequence, two 16-bit numbers and room for 11 addresses; with
    // 2 hops the last address is at 8 + 4 = 12.
    auto entry = [&](int node) {
        const uint8_t* e = h + 52 * node;
        struct {
            bool valid;
            int hops, nonip;
            uint32_t last;
        } r{qv::get_ne32(e) == qv::get_ne32(g) && qv::get_ne32(g) != 0, qv::get_ne16(e + 4),
            qv::get_ne16(e + 6), 0};
        if (r.hops > 0) std::memcpy(&r.last, e + 8 + 4 * (r.hops - 1), 4);
        return r;
    };
    EXPECT_EQ(6u, qv::get_ne32(g + 4));
    EXPECT_EQ(6u, qv::get_ne32(g + 8));
    EXPECT_TRUE(entry(2).valid);
    // Node 2 has no route line in the description and still gets one hop, its own address.
    EXPECT_EQ(1, entry(2).hops);
    EXPECT_EQ(addr("127.0.0.2"), entry(2).last);
    EXPECT_EQ(2, entry(3).hops);
    EXPECT_EQ(addr("127.0.0.3"), entry(3).last);
    EXPECT_TRUE(entry(4).valid);
    EXPECT_EQ(1, entry(4).nonip);
    EXPECT_FALSE(entry(5).valid);  // no such node

    // Route requests over the socket: value = hops, 0 without a route.
    c.request(143, {}, 3);
    auto r = c.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(8, i32(*r, 0));
    EXPECT_EQ(2, i32(*r, 56));
    // The hops come in travelling order, so the first one towards node 3 is node 2's address,
    // while the segment check above looked at the last.
    EXPECT_EQ(addr("127.0.0.2"), qv::get_ne32(&(*r)[108]));

    const uint32_t seq = qv::get_ne32(g);
    // The change raises the sequence by one. Node 2's entry no longer matches it, while node 3's
    // stays valid, which shows that the other entries were carried over to the new number.
    ASSERT_EQ("ok " + std::to_string(seq + 1), ctl.command("route 2 stale"));
    EXPECT_FALSE(entry(2).valid);
    EXPECT_TRUE(entry(3).valid);
    c.request(143, {}, 2);
    r = c.frame();
    ASSERT_TRUE(r);
    EXPECT_EQ(0, i32(*r, 56));
    // These replies carry a sequence number after "ok", so only the start is compared.
    ASSERT_EQ(0, ctl.command("route 2 daemon").rfind("ok", 0));
    EXPECT_TRUE(entry(2).valid);
    EXPECT_EQ(1, entry(2).nonip);
    ASSERT_EQ(0, ctl.command("node 2 dead").rfind("ok", 0));
    EXPECT_FALSE(entry(2).valid);
    // No reader inside: the writer left both semaphores at 0.
    EXPECT_EQ(0, semctl(sem, 0, GETVAL));
    EXPECT_EQ(0, semctl(sem, 1, GETVAL));
    shmdt(g);
    shmdt(h);

    EXPECT_TRUE(logged(" 133 76 " + std::to_string(getpid()) + " -"));
    // A node number travels as the length, so the frame for node 3 is 76 + 3 = 79 bytes long.
    EXPECT_TRUE(logged(" 143 79 " + std::to_string(getpid()) + " node=3"));
}

// Requests without data carry their number as the length; adapter requests
// answer the scripted status; the log decodes each request.
TEST_F(Hbsimd, AdapterRequestsAnswerTheScriptedStatus) {
    start();
    Raw c;
    const struct {
        int request, reply;
        std::string status;
    } cases[] = {{146, 10, "0"}, {146, 10, "5"}, {147, 10, "4"},
                 {150, 10, "1"}, {148, 11, "9"}, {148, 11, "7"}};
    // The status is set before each request because the daemon answers with whatever is scripted
    // for that kind at the moment. It comes back in the value field at offset 56, in a reply of
    // kind 11 for request 148 and kind 10 for the others.
    for (const auto& k : cases) {
        ASSERT_EQ("ok", ctl.command("status " + std::to_string(k.request) + " " + k.status));
        Bytes data(8, 0);
        qv::put_ne16(&data[0], 1);
        c.request(k.request, data);
        auto f = c.frame();
        ASSERT_TRUE(f) << k.request;
        EXPECT_EQ(k.reply, i32(*f, 0));
        EXPECT_EQ(std::stoi(k.status), i32(*f, 56));
    }
    ASSERT_EQ("ok", ctl.command("status 146 none"));
    c.request(146, Bytes(8, 0));
    // With "none" scripted there must be no reply at all, which only a timed wait can show.
    EXPECT_FALSE(c.frame(300));
    c.request(138, {}, 98351);  // the largest adapter number, as its length
    // 76 + 98351 = 98427, one byte under the longest frame allowed.
    EXPECT_TRUE(logged(" 138 98427 "));
    EXPECT_TRUE(logged("adapter=98351"));
    EXPECT_TRUE(c.frame(50) == std::nullopt);  // still connected, nothing to say
    c.request(141, Bytes(12345, 0));           // data beyond 12344 bytes
    EXPECT_TRUE(logged("bad request"));
    // A frame longer than any request ends the connection, not the daemon.
    Bytes huge(4);
    // The longest frame is 76 + 98352 bytes, so this announces one too many. Only the four length
    // bytes are sent: the daemon has to decide from them, without waiting for a body.
    qv::put_ne32(huge.data(), 76 + 98353);
    c.send_raw(huge);
    EXPECT_TRUE(c.closed());
    Raw again;
    again.request(133);
    EXPECT_TRUE(again.frame());
    {
        // A request followed at once by the client's end is still served.
        Raw last;
        // Four data bytes give the frame size of 80 that the log must show. The client closes at
        // the end of this block, directly after sending.
        Bytes v(4, 0);
        qv::put_ne32(v.data(), 77);
        last.request(154, v);
    }
    EXPECT_TRUE(logged(" 154 80 " + std::to_string(getpid()) + " value=77"));
}

// Subscriptions get their groups at once and the events of membership
// changes, filtered by their members and events.
TEST_F(Hbsimd, SubscriptionsFollowMembership) {
    start();
    Raw nodes, adapters;
    nodes.request(133);
    ASSERT_TRUE(nodes.frame());
    nodes.request(141, subscription(1, 7, "allnodes", {}));
    auto g = nodes.frame();
    // Events 7 asks for deaths, joins and new groups. Subscribing brings the current group at
    // once, under the subscription's name at offset 24.
    ASSERT_TRUE(g);
    EXPECT_EQ(7, i32(*g, 0));
    EXPECT_EQ("allnodes", std::string(reinterpret_cast<const char*>(&(*g)[24])));
    for (int n = 0; n < 6; ++n) EXPECT_EQ(n >= 1 && n <= 4 ? 1 : 0, i32(*g, 108 + 4 * n)) << n;
    // Adapters 4 and 5 (node 2) and 6 (node 3), deaths and new groups.
    adapters.request(141, subscription(2, 5, "some", {4, 5, 6}));
    // Events 5 is 7 without joins. The three adapters lie on two networks, so the first answer is
    // two groups, one for each network.
    auto a0 = adapters.frame();
    auto a1 = adapters.frame();
    ASSERT_TRUE(a0 && a1);
    EXPECT_EQ(4, i32(*a0, 0));
    EXPECT_EQ(4, i32(*a1, 0));
    EXPECT_EQ(1, i32(*a0, 108));  // network 0: adapters 4 and 6, last_id 1
    EXPECT_EQ(addr("127.0.0.4"), qv::get_ne32(&(*a0)[4]));  // the highest address leads
    EXPECT_EQ(0, i32(*a1, 108));                            // network 1: adapter 5 alone

    ASSERT_EQ(0, ctl.command("node 2 dead").rfind("ok", 0));
    auto d = nodes.frame();
    ASSERT_TRUE(d);
    // The flag of node n is at 108 + 4n: node 2 died, node 3 did not. The order is fixed as well,
    // with the death first, then the new group and then kind 12.
    EXPECT_EQ(5, i32(*d, 0));
    EXPECT_EQ(1, i32(*d, 108 + 8));
    EXPECT_EQ(0, i32(*d, 108 + 12));
    const std::string ffdc(reinterpret_cast<const char*>(&(*d)[60]));
    EXPECT_FALSE(ffdc.empty());
    auto ng = nodes.frame();
    ASSERT_TRUE(ng);
    EXPECT_EQ(7, i32(*ng, 0));
    EXPECT_EQ(0, i32(*ng, 108 + 8));
    auto f12 = nodes.frame();
    ASSERT_TRUE(f12);
    EXPECT_EQ(12, i32(*f12, 0));
    // The identifier of kind 12 must be the very one the death carried, so that a client can tie
    // the two together.
    EXPECT_EQ(ffdc, std::string(reinterpret_cast<const char*>(&(*f12)[60])));

    auto ad = adapters.frame();
    ASSERT_TRUE(ad);
    EXPECT_EQ(2, i32(*ad, 0));
    // One frame holds both deaths although the adapters are on different networks. The last index
    // 1 means two members, at 112 and 120.
    ASSERT_EQ(1, i32(*ad, 108));
    EXPECT_EQ(addr("127.0.0.2"), qv::get_ne32(&(*ad)[112]));
    EXPECT_EQ(1u, qv::get_ne32(&(*ad)[116]));
    EXPECT_EQ(addr("127.0.1.2"), qv::get_ne32(&(*ad)[120]));

    // The node comes back with new incarnations; joins are not wanted by
    // the adapter subscription, new groups are.
    ASSERT_EQ(0, ctl.command("node 2 alive").rfind("ok", 0));
    auto j = nodes.frame_of(6);
    ASSERT_TRUE(j);
    EXPECT_EQ(1, i32(*j, 108 + 8));
    auto ag = adapters.frame();
    ASSERT_TRUE(ag);
    EXPECT_EQ(4, i32(*ag, 0));

    // Unsubscribed: nothing more; a new description removes adapter 6,
    // which dies with the removed bit, and brings kind 9.
    nodes.request(142, Bytes{'a', 'l', 'l', 'n', 'o', 'd', 'e', 's', 0});
    // The unsubscription must have been handled before the description changes, or events of that
    // change could still reach this client and break the silence checked below.
    ASSERT_TRUE(logged("name=allnodes"));
    write_file("/var/ha/three.desc", description());
    std::string text = qvtest::slurp("/var/ha/three.desc");
    // 28 is the length of the erased line with its newline. The route to node 3 goes too, since it
    // ends at the address that no adapter has any more.
    text.erase(text.find("adapter 3 0 127.0.0.3 ether\n"), 28);
    text.erase(text.find("route 3 hops"), text.find("route 4") - text.find("route 3 hops"));
    write_file("/var/ha/three.desc", text);
    ASSERT_EQ(0, ctl.command("config /var/ha/three.desc").rfind("ok", 0));
    auto upd = nodes.frame_of(9);
    ASSERT_TRUE(upd);
    EXPECT_EQ(5, i32(*upd, 120));
    EXPECT_TRUE(nodes.frame(300) == std::nullopt);
    auto rm = adapters.frame_of(2);
    ASSERT_TRUE(rm);
    EXPECT_EQ(addr("127.0.0.3"), qv::get_ne32(&(*rm)[112]));
    // Incarnation 1 with the removed bit reads 0x08000001, which tells a removal from an ordinary
    // death, where the number is a plain 1.
    EXPECT_EQ(0x08000000u | 1u, qv::get_ne32(&(*rm)[116]));
}

// Pushes through the control channel: any kind, patched counts, cut and
// oversized frames, scripted replies; closing clients.
TEST_F(Hbsimd, PushesAndScriptsWhatTheTestsAskFor) {
    start();
    Raw c;
    c.request(133);
    ASSERT_TRUE(c.frame());
    const struct {
        std::string push;
        size_t size;
        int kind;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"push 1 name=x", 108, 1, 0, 1},
        {"push 77 value=5", 108, 77, 56, 5},
        {"push 2 members=10.0.0.1:3 patch=108:5000", 108 + 12, 2, 108, 5000},
        {"push 5 nodes=1,3 ffdc=abc", 108 + 24, 5, 120, 1},
        {"push 9 patch=120:98352", 108 + 20 + 6 * 20 + 128, 9, 120, 98352},
        {"push 8 route=1.2.3.4 value=1 length=112", 112, 8, 108, addr("1.2.3.4")},
        {"push 13 hex=0a0b0c0d01000000", 116, 13, 108, 0x0d0c0b0a},
    };
    // "ok 1" is the number of clients reached. A patch overwrites a field after the body is built
    // and leaves the size alone: the frame with 5000 at offset 108 still holds one 8-byte member.
    // For nodes=1,3 the flag of node 3 is read at 108 + 12 = 120.
    for (const auto& k : cases) {
        ASSERT_EQ("ok 1", ctl.command(k.push)) << k.push;
        auto f = c.frame();
        ASSERT_TRUE(f) << k.push;
        EXPECT_EQ(k.size, f->size()) << k.push;
        EXPECT_EQ(k.kind, i32(*f, 0)) << k.push;
        EXPECT_EQ(k.value, qv::get_ne32(&(*f)[k.at])) << k.push;
    }
    EXPECT_EQ(0, ctl.command("push 2 bogus=1").rfind("error", 0));
    // This frame ends long before offset 200, and such a patch is refused instead of making the
    // frame longer.
    EXPECT_EQ(0, ctl.command("push 2 patch=200:1").rfind("error", 0));

    ASSERT_EQ("ok", ctl.command("reply 133 0 patch=124:49"));
    Raw d;
    d.request(133);
    auto cfg = d.frame();
    ASSERT_TRUE(cfg);
    // The patch sits on the network count, so the client is told 49 networks while the description
    // has 2.
    EXPECT_EQ(49, i32(*cfg, 124));
    d.request(133);
    cfg = d.frame();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(2, i32(*cfg, 124));  // once only

    ASSERT_EQ("ok 1", ctl.command("push 3 announce=2000000 to=1"));
    EXPECT_FALSE(c.frame(1000));  // announced 2,000,000 bytes, only the head came
    EXPECT_EQ(2000000u, c.last_length());
    // Both clients are counted, so the one left waiting for its announced bytes was still
    // connected.
    EXPECT_EQ("ok 2", ctl.command("close all"));
    EXPECT_TRUE(d.closed());
}

// Daemon routing: the datagram goes by UDP to each listed node's address;
// unsound messages are recorded and dropped.
TEST_F(Hbsimd, DaemonRoutingDeliversTheDatagram) {
    start();
    // Bound before anything is sent, as an early datagram would be lost. It has node 2's address
    // only, so the copy for node 3 does not arrive here.
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kRoutedPort);
    sa.sin_addr.s_addr = addr("127.0.0.2");
    ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    // Builds a routing message whose fields after the node list move with its length: for two
    // nodes the data length is at 64 and the data from 68, for one node at 60 and 64.
    auto message = [](std::vector<int> nodes, const std::string& data, int version = 1) {
        Bytes m(60 + 4 * nodes.size() + data.size(), 0);
        qv::put_ne32(&m[0], kRoutedPort);
        qv::put_ne32(&m[4], 20);
        qv::put_ne32(&m[8], static_cast<uint32_t>(version));
        qv::put_ne32(&m[52], static_cast<uint32_t>(nodes.size()));
        for (size_t i = 0; i < nodes.size(); ++i)
            qv::put_ne32(&m[56 + 4 * i], static_cast<uint32_t>(nodes[i]));
        qv::put_ne32(&m[56 + 4 * nodes.size()], static_cast<uint32_t>(data.size()));
        std::memcpy(&m[60 + 4 * nodes.size()], data.data(), data.size());
        return m;
    };
    Raw c;
    c.request(153, message({2, 3}, "hello nodes"));
    pollfd p{rx, POLLIN, 0};
    // The timeout turns a datagram that does not come into a failure instead of an endless recv.
    ASSERT_EQ(1, poll(&p, 1, 60000));
    char buf[64] = {};
    ASSERT_EQ(11, recv(rx, buf, sizeof buf, 0));
    EXPECT_STREQ("hello nodes", buf);
    EXPECT_TRUE(logged("port=17777 ttl=20 version=1 nodes=2,3 size=11"));
    c.request(153, message({3, 2}, "x"));
    // Each bad message lists node 2, so it would have reached this socket had it been sent.
    // Waiting for its log entry means it was dealt with before the final recv looks for strays.
    EXPECT_TRUE(logged("bad: nodes not ascending"));
    c.request(153, message({2}, "x", 2));
    EXPECT_TRUE(logged("bad: daemon-routing version 2"));
    // The head and one node take 64 bytes, so 9937 bytes of data make 10001, one over the limit of
    // a routing message but still within the 12344 a request may carry.
    c.request(153, message({2}, std::string(10000 - 64 + 1, 'y')));
    EXPECT_TRUE(logged("longer than 10000"));
    EXPECT_EQ(-1, recv(rx, buf, sizeof buf, MSG_DONTWAIT));
    close(rx);
}

// The security segment holds the keys of the description; a rotation made
// with msgguard changes it under a new sequence, and a reader that copies
// between two equal, even readings never sees a mixed state.
TEST_F(Hbsimd, SecuritySegmentAndRotation) {
    const Bytes cur = marshalled_key(SEC_KEY_DES_MD5), prev = marshalled_key(SEC_KEY_DES_MD5);
    write_file("/var/ha/cur.key", std::string(cur.begin(), cur.end()));
    write_file("/var/ha/prev.key", std::string(prev.begin(), prev.end()));
    write_file(kDesc, description("security on vorn\nkey current /var/ha/cur.key\n"
                                  "key previous /var/ha/prev.key\nkey cache /var/ha/prev.key\n"));
    start();
    auto* p =
        static_cast<uint8_t*>(shmat(shmget(ftok(kSocket.c_str(), 'p'), 0, 0), nullptr, SHM_RDONLY));
    ASSERT_NE(reinterpret_cast<void*>(-1), p);
    // A key is stored as a 32-bit length and then its bytes. The blocks start 272 bytes apart
    // behind the sequence: previous at 4, current at 276, cache at 548. In the first two, three
    // 32-bit words come before the key.
    auto key_at = [&](size_t at) { return Bytes(p + at + 4, p + at + 4 + qv::get_ne32(p + at)); };
    const uint32_t seq0 = qv::get_ne32(p);
    // An even sequence means that no rewrite is under way.
    EXPECT_EQ(0u, seq0 % 2);
    EXPECT_EQ(1u, qv::get_ne32(p + 4 + 272));      // current: security on
    EXPECT_EQ(1u, qv::get_ne32(p + 4 + 272 + 4));  // one key
    EXPECT_EQ(1u, qv::get_ne32(p + 4 + 272 + 8));  // VORN form
    EXPECT_EQ(cur, key_at(4 + 272 + 12));
    EXPECT_EQ(prev, key_at(4 + 12));
    EXPECT_EQ(prev, key_at(4 + 544));
    // This counter ends the segment: 4 + 544 + 2600 + 4 = 3152 bytes. The rotation below raises it
    // from 1 to 2.
    EXPECT_EQ(1u, qv::get_ne32(p + 4 + 544 + 2600));

    // The sequence rises by two, to odd while writing and to the next even number when finished.
    // The current key becomes the previous one, a new key takes its place, and the first cached
    // key stays.
    ASSERT_EQ("ok " + std::to_string(seq0 + 2), ctl.command("rotate"));
    EXPECT_EQ(cur, key_at(4 + 12));
    EXPECT_NE(cur, key_at(4 + 272 + 12));
    EXPECT_EQ(prev, key_at(4 + 544));
    EXPECT_EQ(2u, qv::get_ne32(p + 4 + 544 + 2600));

    // Rewrites in a tight loop (security switched off and on with the
    // same key): the status words of a consistent copy always agree.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The writer thread opens a control channel of its own, leaving the fixture's to the main
        // thread. It ends after 400 rewrites, which also ends the reading loop.
        hbsim::Control w(kSocket + ".ctl");
        for (int i = 0; i < 400 && !done; ++i) w.command(i % 2 ? "security on" : "security off");
        done = true;
    });
    int copies = 0;
    while (!done) {
        uint8_t copy[3152];
        uint32_t before, after;
        // The reader's protocol: take the sequence, copy, take it again, and start over if it
        // changed or was odd. The fence keeps the copy from slipping behind the second reading,
        // where a rewrite in between would go unnoticed.
        do {
            before = __atomic_load_n(reinterpret_cast<uint32_t*>(p), __ATOMIC_ACQUIRE);
            std::memcpy(copy, p, sizeof copy);
            qv::segment_fence(std::memory_order_acquire);
            after = __atomic_load_n(reinterpret_cast<uint32_t*>(p), __ATOMIC_ACQUIRE);
        } while (before != after || before % 2 != 0);
        // These are the first words of the previous and current blocks. Each switch of security
        // changes both, so a copy with two different values would have caught a rewrite halfway.
        ASSERT_EQ(qv::get_ne32(copy + 4), qv::get_ne32(copy + 4 + 272)) << "mixed state";
        ++copies;
    }
    writer.join();
    EXPECT_GT(copies, 0);
    shmdt(p);
    write_file("/var/ha/bad.key", "not a key");
    write_file("/var/ha/bad.desc", description("key current /var/ha/bad.key\n"));
    // A key file that cannot be read as a key makes the command fail with an error; the daemon
    // goes on running and TearDown stops it as usual.
    EXPECT_EQ(0, ctl.command("config /var/ha/bad.desc").rfind("error", 0));
}

// A description that cannot be served ends the start with status 3 and a
// reason; the socket and the objects go with the daemon.
TEST_F(Hbsimd, RefusesAnUnsoundDescriptionAndCleansUp) {
    write_file("/var/ha/broken.desc", "max_nodes 4\nadapters_per_node 2\nadapter 9 0 1.2.3.4 e\n");
    auto r = qvtest::run({qvtest::bin("hbsimd"), "-n", "1", "/var/ha/broken.desc"});
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.err.find("line 3")) << r.err;
    r = qvtest::run({qvtest::bin("hbsimd"), kDesc});  // this host is no node of it
    EXPECT_EQ(3, r.status);
    EXPECT_NE(std::string::npos, r.err.find("-n")) << r.err;
    start();
    // The key has to be computed while the daemon runs: ftok reads the socket file, and that is
    // gone after stop().
    const key_t g = ftok(kSocket.c_str(), 'g');
    stop();
    EXPECT_LT(shmget(g, 0, 0), 0);
    EXPECT_NE(0, access(kSocket.c_str(), F_OK));
}

// As the subsystem "qvhats": start, long status, refresh with a changed
// description (kind 9 to the client), a subsystem-defined request
// recorded, stop.
TEST(HbsimSubsystem, StartStatusRefreshRequestStop) {
    // This test does not use the fixture, so it prepares the directory and the description itself.
    // The controller has to run before the subsystem can be defined and started.
    ASSERT_EQ(0, system("mkdir -p /var/ha"));
    write_file(kDesc, description());
    ASSERT_TRUE(qvtest::start_syslog());
    ASSERT_TRUE(qvtest::install_subsyswatch());
    pid_t master = qvtest::start_controller();
    ASSERT_GT(master, 0);
    auto r = qvtest::shell(qvtest::bin("subsysadd") + " -s qvhats -u 0 -o /var/ha/qvhats.out -e " +
                               "/var/ha/qvhats.out -i /dev/null -p " + qvtest::bin("hbsimd") +
                               " -a '-S -n 1 -m " + kDesc + " -M \"\"' -K",
                           {.merge_stderr = true});
    ASSERT_EQ(0, r.status) << r.out;
    r = qvtest::shell(qvtest::bin("subsysstart") + " -s qvhats", {.merge_stderr = true});
    ASSERT_GT(qvtest::started_pid(r.out), 0) << r.out;
    hbsim::Control ctl(kSocket + ".ctl");
    ASSERT_TRUE(qvtest::eventually([&] { return ctl.alive(); }))
        << qvtest::slurp("/var/ha/qvhats.out");
    Raw c;
    // This client stays connected through the refreshes and the halt, and it is where the update
    // and the closing must show.
    c.request(133);
    ASSERT_TRUE(c.frame());

    auto st = qvtest::shell(qvtest::bin("subsysls") + " -s qvhats", {.merge_stderr = true});
    EXPECT_NE(std::string::npos, st.out.find("active")) << st.out;
    st = qvtest::shell(qvtest::bin("subsysls") + " -l -s qvhats", {.merge_stderr = true});
    // The long status is worded by the daemon, not by the controller, so it shows that status
    // requests get through; with static membership all four nodes are alive.
    EXPECT_NE(std::string::npos, st.out.find("4 of 4 nodes alive")) << st.out;

    std::string text = description();
    // Only the type text of one adapter changes, 15 characters replaced, while addresses and
    // counts stay. Even that must count as a change and bring kind 9.
    text.replace(text.find("127.0.0.4 ether"), 15, "127.0.0.4 eth4");
    write_file(kDesc, text);
    r = qvtest::shell(qvtest::bin("refresh") + " -s qvhats", {.merge_stderr = true});
    EXPECT_EQ(0, r.status) << r.out;
    auto upd = c.frame();
    ASSERT_TRUE(upd);
    EXPECT_EQ(9, i32(*upd, 0));
    // The same description again changes nothing: no notification.
    r = qvtest::shell(qvtest::bin("refresh") + " -s qvhats", {.merge_stderr = true});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_FALSE(c.frame(500));

    struct subreq sr {};
    sr.object = SRC_SUBSYSTEM;
    sr.action = 556;
    std::snprintf(sr.objname, sizeof sr.objname, "qvhats");
    std::vector<char> req(sizeof sr);
    std::memcpy(req.data(), &sr, sizeof sr);
    const std::string args = "-g 10 -h 1";
    req.insert(req.end(), args.begin(), args.end() + 1);
    std::vector<char> reply(SRCPKTMAX);
    short replen = SRCPKTMAX;
    int cont = SRC_NEWREQUEST;
    EXPECT_EQ(0, srcsrqt("", "qvhats", 0, static_cast<short>(req.size()), req.data(), &replen,
                         reply.data(), 0, &cont));
    // The number and the text must be in the same log entry, so two unrelated entries cannot
    // satisfy the check together.
    EXPECT_TRUE(qvtest::eventually([&] {
        for (const auto& l : ctl.lines("log"))
            if (l.find(" 556 ") != std::string::npos &&
                l.find("text=-g 10 -h 1") != std::string::npos)
                return true;
        return false;
    }));

    r = qvtest::shell(qvtest::bin("subsyshalt") + " -s qvhats", {.merge_stderr = true});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(c.closed());
    // The halt command may return before the controller has seen the daemon end, so the status is
    // polled until it turns inoperative.
    EXPECT_TRUE(qvtest::eventually([] {
        return qvtest::shell(qvtest::bin("subsysls") + " -s qvhats").out.find("inoperative") !=
               std::string::npos;
    }));
    EXPECT_TRUE(qvtest::stop_controller(master));
}
