// Sessions over a real communication path, in the sandbox: a session made of
// this library's routines (object, locale, security, path, reader and writer
// threads) against a small peer of the test's own on the local socket
// "/var/qv/IW/soc/mc/clsrv" and on TCP.  The peer takes the command groups
// byte for byte and answers with response groups built from the protocol's
// tables.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imc_int.h"
#include "objects_support.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "secgate/secgate.h"
#include "session_support.h"
#include "wire_support.h"

#ifdef QV_OPENSSL_ORACLE
#include <openssl/evp.h>
#include <openssl/hmac.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
using wiretest::UnitSpec;
using namespace sesstest;

constexpr const char* kSocket = "/var/qv/IW/soc/mc/clsrv";

// The writer's 60 s limit for a daemon that takes nothing becomes 3 s.
[[maybe_unused]] const bool kScaled = [] {
    // Runs during static initialization, ahead of the first session, so that the library sees the
    // scale from the start. The variable exists for this side effect alone, hence maybe_unused.
    setenv("QV_TIME_SCALE", "0.05", 1);
    return true;
}();

// Sets up the security library for this process: a configuration naming the test mechanism, its
// key and its script, and the environment variables that lead to them. As a static object it is
// ready before the first test.
struct Environment {
    Environment() {
        qvtest::shell("mkdir -p /var/qv/IW/soc/mc /var/qv/cfg");
        // The tests rely on two items of this line: the name "test", which QV_SEC_IMP_MECHS uses,
        // and the code 99, which returns as 00 00 00 63 in the golden signature blocks.
        write("/var/qv/cfg/qvsec.cfg", "10 test 99 " + std::string(QV_LIB_DIR) + "/testmech.so I\n",
              0644);
        // The golden signature test computes its session key from the same text, so the two must
        // change together. No newline is added to it.
        write("/var/qv/testmech.key", "path test key", 0600);
        write("/var/qv/testmech.script", "key /var/qv/testmech.key\n", 0644);
        setenv("QV_SEC_CONFIG", "/var/qv/cfg/qvsec.cfg", 1);
        setenv("QV_TESTMECH_SCRIPT", "/var/qv/testmech.script", 1);
    }
    static void write(const std::string& path, const std::string& text, mode_t mode) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before chmod and before anybody reads it.
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
} env;

// ---- the peer ------------------------------------------------------------------------------

struct Peer {
    int listener = -1;
    int fd = -1;
    // Remains 0 for the local socket; the destructor goes by this to decide whether there is a
    // socket name to remove.
    uint16_t port = 0;

    // Binds and listens at once, so the Peer must be built before the client opens. The kernel
    // completes a connection from the backlog, which is why a test can call open and then
    // accept_one on one thread without a deadlock.
    explicit Peer(bool tcp) {
        if (tcp) {
            listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            // The address was bound with port 0, so the kernel picked a free port; getsockname
            // tells which, and the tests put it into the contact.
            socklen_t len = sizeof a;
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin_port);
        } else {
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strcpy(a.sun_path, kSocket);
            // A name left by an earlier run would make bind fail with "address in use", even with
            // nobody listening on it.
            unlink(kSocket);
            EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        }
        EXPECT_EQ(listen(listener, 4), 0);
    }
    ~Peer() {
        if (fd >= 0) close(fd);
        close(listener);
        if (!port) unlink(kSocket);
    }
    void accept_one() { fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
    // Returns fewer than n bytes when the connection ends or nothing comes for 60 s, so callers
    // compare the size or the whole contents. The limit starts afresh for each wait and does not
    // bound the whole call.
    Bytes take(size_t n) const {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            const ssize_t r = read(fd, b.data() + got, n - got);
            if (r <= 0) break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    // Gives up quietly when the connection is gone, since some tests write to a client that may
    // already have ended its session.
    void send(const Bytes& b) const {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t w = write(fd, b.data() + done, b.size() - done);
            if (w <= 0) return;
            done += size_t(w);
        }
    }
    void hang_up() {
        close(fd);
        // Marks the descriptor as closed, so that the destructor does not close the same number
        // again after it may have been given to something else.
        fd = -1;
    }
};

int count_dir(const char* path) { return count_entries(path); }

// ---- transport ------------------------------------------------------------------------------

TEST(Transport, CommandGroupsReachThePeerByteExact) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "local socket");
        Peer peer(tcp);
        Client client;
        qv_contact_t c = ip_contact("127.0.0.1", peer.port);
        ASSERT_EQ(client.open(tcp ? &c : nullptr, tcp ? 1 : 0), 0);
        peer.accept_one();
        if (tcp) {
            ASSERT_NE(client.s->ses_contact, nullptr);
            EXPECT_STREQ(client.s->ses_contact->address, "127.0.0.1");
            EXPECT_EQ(client.s->ses_contact->port, peer.port);  // the contact's own port
        } else {
            char dir[64];
            // For the local path the client keeps a directory named after its process id. It must
            // be closed to others (0700) and hold exactly one entry, a socket of mode 0600. lstat
            // is used so that a symbolic link could not pass for either.
            imc_sec_socket_dir(dir, sizeof dir, getpid());
            struct stat st;
            ASSERT_EQ(lstat(dir, &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(count_dir(dir), 1);
            if (DIR* d = opendir(dir)) {
                while (dirent* e = readdir(d)) {
                    if (e->d_name[0] == '.') continue;
                    struct stat f;
                    ASSERT_EQ(lstat((std::string(dir) + "/" + e->d_name).c_str(), &f), 0);
                    EXPECT_TRUE(S_ISSOCK(f.st_mode));
                    EXPECT_EQ(f.st_mode & 0777, 0600u) << e->d_name;
                }
                closedir(d);
            }
        }
        // One group with a single command, one with two and again a single one: a mistake in the
        // length of the second would show as wrong bytes in the third, since the peer reads them
        // as one stream.
        const std::vector<std::vector<uint32_t>> groups = {
            {0x0000002C}, {0x8000000C, 0x8000001F}, {0x00000009}};
        for (const auto& g : groups) client.send(g);
        for (uint32_t i = 0; i < groups.size(); ++i) {
            const Bytes want = golden_group(i + 1, i, groups[i]);
            EXPECT_EQ(peer.take(want.size()), want) << "group " << i;
        }
        // The send counter wraps from 0xFFFFFFFF to 1, never 0.
        client.locked([](imc_sess_t* s) { return s->ses_send_seq = 0xFFFFFFFFu; });
        client.send({0x0000000D});
        client.send({0x0000000D});
        // A group of one command is 72 bytes long. The index goes on with 3 and 4 although the
        // sequence number has gone back to 1.
        EXPECT_EQ(peer.take(72), golden_group(0xFFFFFFFFu, 3, {0x0000000D}));
        EXPECT_EQ(peer.take(72), golden_group(1, 4, {0x0000000D}));
        client.end();
        if (!tcp) {
            char dir[64];
            // The name depends on the process id alone, so it can be worked out again after the
            // session is gone.
            imc_sec_socket_dir(dir, sizeof dir, getpid());
            struct stat st;
            EXPECT_NE(lstat(dir, &st), 0) << "the socket directory is left behind";
        }
    }
}

TEST(Transport, ContactsAreCheckedAndUnreachableOnesGiveNoSession) {
    Client client;
    // A list that mixes an IP contact with a local one is refused as a whole, before any
    // connection matters.
    qv_contact_t mixed[2] = {ip_contact("127.0.0.1", 1), {}};
    mixed[1].type = QV_CONTACT_LOCAL;
    EXPECT_EQ(client.open(mixed, 2), IMC_EBADCONTACT);
    qv_contact_t unnamed = ip_contact("", 1);
    EXPECT_EQ(client.open(&unnamed, 1), IMC_EBADCONTACTNAME);
    // Nobody listens: no session, and nothing left behind.
    qv_contact_t nobody[2] = {ip_contact("127.0.0.1", 9), ip_contact("127.0.0.1", 10)};
    EXPECT_EQ(client.open(nobody, 2), IMC_ENOSESSION);
    // Removes a socket name that might be left over, so the local attempt finds no daemon at all.
    unlink(kSocket);
    EXPECT_EQ(client.open(nullptr, 0), IMC_ENOSESSION);
    // Holds after all four failed attempts: open left no session object in the client.
    EXPECT_EQ(client.s, nullptr);
}

TEST(Transport, SocketDirectoryOfAnotherOwnerOrALinkIsRefused) {
    // The directory name follows from the process id, which lets the test put something in its
    // place before the session looks for it.
    char dir[64];
    imc_sec_socket_dir(dir, sizeof dir, getpid());
    qvtest::shell("mkdir -p /var/qv/elsewhere");
    struct {
        const char* name;
        std::string make;
    } cases[] = {
        {"symbolic link", "ln -s /var/qv/elsewhere " + std::string(dir)},
        {"another user's directory", "mkdir -m 700 " + std::string(dir) + " && chown 4321 " + dir},
        {"a directory others may enter", "mkdir -m 755 " + std::string(dir)},
        {"a plain file", "touch " + std::string(dir)},
    };
    // A daemon must be listening, or open would fail with IMC_ENOSESSION and say nothing about the
    // directory check, whose result is IMC_ESEVERE.
    Peer peer(false);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a free name; this also clears a directory left half made when the
        // chown of the case before it failed.
        qvtest::shell("rm -rf " + std::string(dir));
        if (qvtest::shell(c.make).status != 0) {
            // Without a second user in this sandbox the case cannot be made.
            EXPECT_NE(std::string(c.name).find("another user"), std::string::npos);
            continue;
        }
        Client client;
        EXPECT_EQ(client.open(nullptr, 0), IMC_ESEVERE);
        // Stays empty if nothing was created through the symbolic link.
        EXPECT_EQ(count_entries("/var/qv/elsewhere"), 0);
        struct stat st;
        // The refusal must leave the entry where it was: the session did not make it, so it has no
        // right to clean it up.
        EXPECT_EQ(lstat(dir, &st), 0) << "another's entry was removed";
    }
    qvtest::shell("rm -rf " + std::string(dir));
}

// ---- routing and byte order --------------------------------------------------------------------

TEST(Routing, InterleavedResponsesAndEventsReachTheirLists) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian peer" : "little-endian peer");
        // A fresh peer and session for each byte order, because the stray id at the end of the
        // pass finishes the session.
        Peer peer(false);
        Client client;
        ASSERT_EQ(client.open(nullptr, 0), 0);
        peer.accept_one();
        int pipe_fd = client.locked([](imc_sess_t* s) {
            EXPECT_EQ(imc_ses_pipe_create(s), 0);
            return s->ses_pipe_fd[0];
        });
        imc_reg_t* reg = client.registration();
        // A command id carries the group's index in its upper 16 bits and the command's position
        // in the lower ones. Group a so owns 0x00000000 and 0x00000001, and b, sent second, owns
        // 0x00010000.
        imc_cmdgrp_t* a = client.send({0x8000000C, 0x8000000C});
        imc_cmdgrp_t* b = client.send({0x8000000C}, true);
        // Takes both groups off the socket, 120 bytes for the two commands of a and 72 for the
        // single one of b, so both have been sent before any answer comes.
        peer.take(72 + 120);
        EXPECT_FALSE(readable(pipe_fd));
        // All four units travel in one response group, with the answer for b between the two for
        // a, so the reader has to route unit by unit and not group by group.
        std::vector<UnitSpec> units(4);
        units[0].cmd_id = 0x00000000, units[0].flags = 0;
        units[1].cmd_id = 0x00010000;
        units[2].cmd_id = 0x00000001;
        // The event is told apart by its code and carries a registration id where the others carry
        // a command id; 0 is the session's first registration.
        units[3].code = 0x20000006, units[3].reg_id = 0, units[3].length = 160;
        Bytes group = wiretest::response_group(units, be);
        peer.send(group);
        ASSERT_TRUE(qvtest::eventually([&] {
            return client.locked([](imc_sess_t* s) { return s->ses_recv_queue_cnt == 4; });
        }));
        client.locked([&](imc_sess_t* s) {
            const std::vector<uint32_t> order = check_routed(s, a, b, reg);
            // Two ids of a with b's between them, then the event's 0: the queue keeps the order of
            // arrival across groups.
            EXPECT_EQ(order, (std::vector<uint32_t>{0, 0x10000, 1, 0}));
            return 0;
        });
        EXPECT_EQ(Client::wait_group(b), 0);
        EXPECT_TRUE(readable(pipe_fd));
        // An id the session never gave out ends it, with no crash.
        std::vector<UnitSpec> stray(1);
        // Index 5 was not given out; the session has sent groups 0 and 1.
        stray[0].cmd_id = 0x00050000;
        // The 2 is the correct next sequence number, so the unknown id is the one thing wrong with
        // this group.
        peer.send(wiretest::response_group(stray, be, 2));
        ASSERT_TRUE(qvtest::eventually([&] {
            // The reader works in its own thread, so the test polls for its end before it looks at
            // the flags and the error.
            return client.locked([](imc_sess_t* s) { return s->ses_reader_state == IMC_THR_DONE; });
        }));
        client.locked([](imc_sess_t* s) {
            EXPECT_EQ(s->ses_flags, IMC_SES_FAILED);
            EXPECT_EQ(s->ses_error ? s->ses_error->cu_error_id : 0, IMC_ESEVERE);
            return 0;
        });
        client.end();
    }
}

// ---- faults from the peer
// -------------------------------------------------------------------------

TEST(PeerFaults, EachFaultEndsTheSessionWithItsOutcome) {
    struct Fault {
        const char* name;
        std::function<void(Peer&)> act;
        int waiter;  // what the waiting thread gets
        uint32_t flags;
    };
    // Builds a correct group of one response, spoils it with f and sends it, so a case differs
    // from good input in that one place. The function is captured by copy because the returned
    // lambda is called long after damaged has returned.
    auto damaged = [](std::function<void(Bytes&)> f) {
        return [f](Peer& p) {
            Bytes b = wiretest::response_group(1, false);
            f(b);
            p.send(b);
        };
    };
    using wiretest::put;
    // The words spoiled lie at these offsets: group length 0, version 4, magic 8, sequence number
    // 16, header length 20 and, in the first unit, rh_length 32. The groups are little-endian, so
    // writing 20 to byte 4 changes the low byte of the version. Malformed data gives IMC_ESEVERE,
    // a lost connection IMC_ESESS_INTR_SENT.
    const Fault faults[] = {
        {"bad magic", damaged([](Bytes& b) { put(b, 8, 1); }), IMC_ESEVERE, IMC_SES_FAILED},
        {"version 20", damaged([](Bytes& b) { b[4] = 20; }), IMC_ESEVERE, IMC_SES_FAILED},
        {"header length against the offsets", damaged([](Bytes& b) { put(b, 20, 40); }),
         IMC_ESEVERE, IMC_SES_FAILED},
        {"unit shorter than 56", [](Peer& p) { p.send(wiretest::response_group(1, false, 48)); },
         IMC_ESEVERE, IMC_SES_FAILED},
        {"rh_length not its span", damaged([](Bytes& b) { put(b, 32, 80); }), IMC_ESEVERE,
         IMC_SES_FAILED},
        {"length word claiming 4 GiB", damaged([](Bytes& b) { put(b, 0, 0xFFFFFFF8u); }),
         IMC_ESEVERE, IMC_SES_FAILED},
        {"wrong group sequence number", damaged([](Bytes& b) { put(b, 16, 9); }), IMC_ESEVERE,
         IMC_SES_FAILED},
        {"close in the middle of a group",
         [](Peer& p) {
             Bytes b = wiretest::response_group(2, false);
             // Cuts the group short inside its first unit, so the hang-up finds the reader with
             // part of a message.
             b.resize(50);
             p.send(b);
             p.hang_up();
         },
         IMC_ESESS_INTR_SENT, IMC_SES_INTERRUPTED},
        {"close between groups", [](Peer& p) { p.hang_up(); }, IMC_ESESS_INTR_SENT,
         IMC_SES_INTERRUPTED},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Peer peer(false);
        Client client;
        ASSERT_EQ(client.open(nullptr, 0), 0);
        peer.accept_one();
        imc_cmdgrp_t* g = client.send({0x8000000C}, true);
        // The group must have left the client before the fault; the cases that hang up expect the
        // result for a group already sent.
        peer.take(72);
        int got = -1;
        // The thread may still be starting when the fault arrives. Both orders must give the same
        // result, whether the wait is woken or finds the outcome already there.
        std::thread waiter([&] { got = Client::wait_group(g); });
        f.act(peer);
        waiter.join();
        EXPECT_EQ(got, f.waiter);
        client.locked([&](imc_sess_t* s) {
            EXPECT_EQ(s->ses_flags, f.flags);
            return 0;
        });
        client.end();
    }
}

// A daemon that stops reading holds the writer thread no longer than the
// path's send limit: the write ends as a lost connection, so the waiter
// hears that the session was interrupted, as when the daemon hangs up.
TEST(PeerFaults, ADaemonThatStopsReadingInterruptsTheSession) {
    Peer peer(false);
    Client client;
    ASSERT_EQ(client.open(nullptr, 0), 0);
    peer.accept_one();
    // 400 kB of commands, far more than the socket holds; nothing is read.
    const auto start = std::chrono::steady_clock::now();
    // At 40 bytes a command this makes 400,000 bytes, so the writer is bound to block in the
    // middle of the group.
    imc_cmdgrp_t* g = client.send(std::vector<uint32_t>(10000, 0x8000000C), true);
    EXPECT_EQ(Client::wait_group(g), IMC_ESESS_INTR_SENT);
    const auto took = std::chrono::steady_clock::now() - start;
    // The scaled limit is 3 s, with 100 ms allowed for timer differences. The lower bound shows
    // that the writer did wait for the limit, the upper one that the scale was applied.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::seconds(60));
    client.locked([&](imc_sess_t* s) {
        EXPECT_EQ(s->ses_flags, IMC_SES_INTERRUPTED);
        return 0;
    });
    client.end();
}

// ---- ending
// ----------------------------------------------------------------------------------------

int fds_now() { return count_entries("/proc/self/fd"); }

/* One session first, so that what the libraries set up once per process
 * (trace component, security plug-in) is in the baseline. */
void warm_up() {
    Peer peer(false);
    Client client;
    ASSERT_EQ(client.open(nullptr, 0), 0);
    peer.accept_one();
    client.end();
}

TEST(Ending, DroppedConnectionWakesTheWaiterAndTheDescriptor) {
    warm_up();
    // The baselines are taken after warm_up, so what remains at the end can come only from the
    // session below.
    const auto threads = thread_ids();
    const int fds = fds_now();
    {
        // The inner scope destroys the client and the peer before the closing counts, which would
        // otherwise include the peer's own descriptors.
        Peer peer(false);
        Client client;
        ASSERT_EQ(client.open(nullptr, 0), 0);
        peer.accept_one();
        // The pipe is made before the groups go out, so that the test can first see it quiet and
        // then see it become readable.
        const int pipe_fd = client.locked([](imc_sess_t* s) {
            imc_ses_pipe_create(s);
            return s->ses_pipe_fd[0];
        });
        imc_cmdgrp_t* g = client.send({0x8000000C}, true);
        // A second group that nobody waits for: its end is for a dispatcher,
        // so the descriptor becomes readable.
        client.send({0x8000000C});
        // Both groups, 72 bytes each, must be with the peer before it hangs up, so that both count
        // as sent.
        peer.take(72 * 2);
        int got = -1;
        std::thread waiter([&] { got = Client::wait_group(g); });
        EXPECT_FALSE(readable(pipe_fd));
        peer.hang_up();
        waiter.join();
        EXPECT_EQ(got, IMC_ESESS_INTR_SENT);
        EXPECT_TRUE(qvtest::eventually([&] { return readable(pipe_fd); }));
        client.locked([](imc_sess_t* s) {
            EXPECT_EQ(s->ses_flags, IMC_SES_INTERRUPTED);
            // Two group ends are queued, one for each group sent. One of them belongs to the
            // waiting thread alone and is counted here as well; the other is what made the
            // descriptor readable.
            EXPECT_EQ(s->ses_recv_queue_only_cnt, 1u);
            EXPECT_EQ(s->ses_recv_queue_cnt, 2u);
            return 0;
        });
        client.end();
    }
    // A finished thread can stay listed for a moment, so this is polled. The descriptors are
    // counted after it, when no thread of the session can still hold one.
    EXPECT_TRUE(qvtest::eventually([&] { return threads_since(threads) == 0; }));
    EXPECT_EQ(fds_now(), fds);
}

TEST(Ending, StopAndWaitLeavesNoThreadOrDescriptor) {
    warm_up();
    const auto threads = thread_ids();
    const int fds = fds_now();
    // Rounds 0 and 2 use the local socket and round 1 TCP, so each kind of path is also opened
    // after the other has been closed.
    for (int round = 0; round < 3; ++round) {
        Peer peer(round % 2 == 1);
        Client client;
        qv_contact_t c = ip_contact("127.0.0.1", peer.port);
        ASSERT_EQ(client.open(round % 2 ? &c : nullptr, round % 2 ? 1 : 0), 0);
        peer.accept_one();
        client.send({0x8000000C});  // the writer writes, the reader blocks in its read
        peer.take(72);
        // The writer and the reader (an earlier round's may still be listed
        // for a moment).
        EXPECT_TRUE(qvtest::eventually([&] { return threads_since(threads) == 2; }));
        const auto t0 = std::chrono::steady_clock::now();
        // The command was not answered and no answer will come, so ending must not wait for one;
        // the reader has to be got out of its blocking read.
        client.end();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        // With the client's end closed the read gives end of file, and take returns without a
        // byte.
        EXPECT_EQ(peer.take(1).size(), 0u) << "the socket is closed";
    }
    EXPECT_TRUE(qvtest::eventually([&] { return threads_since(threads) == 0; }));
    EXPECT_EQ(fds_now(), fds);
}

TEST(Ending, ThreadInsideAMessageIsReleasedByTheShutdown) {
    warm_up();
    const auto threads = thread_ids();
    const int fds = fds_now();
    {
        Peer peer(false);
        Client client;
        ASSERT_EQ(client.open(nullptr, 0), 0);
        peer.accept_one();
        // A group still active when the session ends: the reader, not the
        // ending caller, discards it once the shutdown lets it go.
        client.send({0x8000000C});
        ASSERT_EQ(peer.take(72).size(), 72u);
        // A complete group of two responses, cut to 60 bytes: its length word promises more than
        // will ever arrive.
        Bytes half = wiretest::response_group(2, false);
        half.resize(60);  // the reader now waits inside this group
        peer.send(half);
        // The reader has taken all there is and waits inside the group.
        const int cfd = client.locked([](imc_sess_t* s) { return s->ses_fd; });
        ASSERT_TRUE(qvtest::eventually([&] {
            // Starts at -1 so that a failing ioctl cannot look like an empty socket. The peer's
            // write has returned, so 0 bytes waiting means that the reader has taken all 60.
            int queued = -1;
            return ioctl(cfd, FIONREAD, &queued) == 0 && queued == 0;
        }));
        const auto t0 = std::chrono::steady_clock::now();
        client.end();
        // Four waits of 50 ms (scaled), then the shutdown.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    }
    EXPECT_TRUE(qvtest::eventually([&] { return threads_since(threads) == 0; }));
    EXPECT_EQ(fds_now(), fds);
}

// ---- session security over the path ------------------------------------------------------------

/* The daemon's side of the security exchange, in this process. */
struct SecServer {
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    sec_token_t ctx = nullptr;
    // The socket must already be accepted, since the context is prepared for this very descriptor.
    // It stays the Peer's: nothing here closes it.
    SecServer(int fd, bool tcp) {
        EXPECT_EQ(sec_start(&st, 0x40, &svc), 0);
        EXPECT_EQ(sec_login_as_service(&st, "qvrmc", svc), 0);
        EXPECT_EQ(sec_setup_socket(svc, fd,
                                   (tcp ? SEC_F_IP_SOCKET : SEC_F_UNIX_SOCKET) | SEC_F_SOCKET_READY,
                                   nullptr, &ctx),
                  0);
    }
    ~SecServer() {
        // The context goes first, while the service token it was set up with still exists.
        sec_end_context(&st, ctx, nullptr);
        sec_end(&st, 0, svc);
    }
    /* Runs the client's set-up against this server: 0 or the client's error. */
    int establish(imc_sess_t* s) {
        // The session's mutex is held through the whole exchange. Tokens pass between the two
        // sides in memory on this one thread, so the socket carries none of them and nobody waits
        // for a reply.
        imc_lock(&s->ses_mutex);
        void* list = nullptr;
        uint32_t len = 0, count = 0;
        int rc = imc_sec_get_auth_methods(s, &list, &len, &count);
        if (rc == 0) {
            sec_buffer_desc offer{int32_t(len), list}, answer{0, nullptr};
            // The server picks from the methods the client offers; its answer goes back to the
            // client below and is released only after that.
            EXPECT_EQ(sec_reconcile_auth_methods(&offer, &answer), 0);
            rc = imc_sec_reconcile_auth_methods(s, answer.value, uint32_t(answer.length));
            sec_release_buffer(&answer);
        }
        // Runs until the client says it is done, or an error ends it. The limit of 8 keeps a
        // mechanism that does not finish from looping forever; the signing tests ask for 2 rounds.
        for (int done = 0, round = 0; rc == 0 && !done && round < 8; ++round) {
            void* token = nullptr;
            uint32_t tlen = 0;
            rc = imc_sec_get_client_creds(s, &token, &tlen);
            if (rc != 0) break;
            sec_buffer_desc in{int32_t(tlen), token}, out{0, nullptr};
            // ctx is passed by address, so each round carries on the context that sec_setup_socket
            // began. A result of 1 is accepted besides 0, because a round need not be the last.
            const int src = sec_receive_sec_context(&st, svc, &in, &ctx, &out);
            EXPECT_LE(src, 1);
            rc = imc_sec_authenticate_server(s, out.value, uint32_t(out.length), &done);
            sec_release_buffer(&out);
        }
        imc_unlock(&s->ses_mutex);
        return rc;
    }
    // Signs the pieces as one run of bytes and copies the result, so the library's buffer can be
    // released here. The const_cast is there because the interface takes a pointer to non-const
    // descriptors.
    Bytes sign(const std::vector<sec_buffer_desc>& pieces) {
        sec_buffer_desc sig{0, nullptr};
        EXPECT_EQ(sec_sign_data_v(&st, ctx, int(pieces.size()),
                                  const_cast<sec_buffer_desc*>(pieces.data()), &sig),
                  0);
        Bytes b(static_cast<uint8_t*>(sig.value), static_cast<uint8_t*>(sig.value) + sig.length);
        sec_release_buffer(&sig);
        return b;
    }
    // Returns the outcome and expects nothing itself, because a test also needs to see a signature
    // refused.
    bool verify(const Bytes& sig, std::vector<sec_buffer_desc> pieces) {
        sec_buffer_desc sb{int32_t(sig.size()), const_cast<uint8_t*>(sig.data())};
        return sec_verify_data_v(&st, ctx, &sb, int(pieces.size()), pieces.data()) == 0;
    }
};

// Rewrites the whole script, so the key line is put back each time and extra lines of an earlier
// test disappear. It has to be called before the session that is to follow it.
void script(const std::string& extra) {
    Environment::write("/var/qv/testmech.script", "key /var/qv/testmech.key\n" + extra, 0644);
}

// Borrows the bytes of b without a copy; b must outlive the descriptor and must not be resized
// meanwhile.
sec_buffer_desc piece(const Bytes& b, size_t off, size_t len) {
    return {int32_t(len), const_cast<uint8_t*>(b.data() + off)};
}

/* A TCP session whose context is established against the in-process
 * server and which signs its messages from then on. */
struct SignedTcpSession {
    // The order of the members matters: they are destroyed from the last to the first, so the
    // server ends its context, then the client its session, and the peer closes the socket at the
    // end.
    Peer peer{true};
    Client client;
    // Held by pointer because it can be made only after the peer has accepted, when there is a
    // descriptor to give it.
    std::unique_ptr<SecServer> server;
    int supported = 0;
    bool ok = false;
    SignedTcpSession() {
        // A constructor cannot use ASSERT macros, so each failure returns early with ok still
        // false, and the tests assert ok before they use the members.
        qv_contact_t c = ip_contact("127.0.0.1", peer.port);
        if (client.open(&c, 1) != 0) return;
        peer.accept_one();
        server = std::make_unique<SecServer>(peer.fd, true);
        if (server->establish(client.s) != 0) return;
        client.locked([&](imc_sess_t* s) {
            EXPECT_EQ(imc_sec_signing_supported(s, &supported), 0);
            // Switched on after establish has succeeded, since a signature needs the finished
            // context.
            imc_set_signing_requested(s, true);
            imc_set_signing(s, true);  // as the protection answer sets it
            return 0;
        });
        ok = true;
    }
};

TEST(SessionSecurity, SignedGroupsBothWaysOverTheBytesAsSent) {
    script("rounds 2\n");
    SignedTcpSession signed_session;
    ASSERT_TRUE(signed_session.ok);
    Peer& peer = signed_session.peer;
    Client& client = signed_session.client;
    SecServer& server = *signed_session.server;
    EXPECT_EQ(signed_session.supported, 1);

    // Client to daemon: two signature blocks, then the group as sent.
    client.send({0x00000009});
    // A signature block starts with 0xFF, the length in two big-endian bytes and a type byte, 0xEF
    // for the header's signature and 0xDF for the units'. FF 00 1A EF, for example, announces 26
    // bytes.
    Bytes m1 = peer.take(4);
    ASSERT_EQ(m1.size(), 4u);
    EXPECT_EQ(m1[0], 0xFF);
    EXPECT_EQ(m1[3], 0xEF);
    Bytes sig1 = peer.take(qv::get_be16(m1.data() + 1));
    Bytes m2 = peer.take(4);
    EXPECT_EQ(m2[0], 0xFF);
    EXPECT_EQ(m2[3], 0xDF);
    Bytes sig2 = peer.take(qv::get_be16(m2.data() + 1));
    Bytes group = peer.take(72);
    EXPECT_EQ(group, golden_group(1, 0, {0x00000009}));
    // The first signature covers the 32 bytes of the fixed header and the second the remaining 40,
    // the command itself. Neither includes the marker bytes.
    EXPECT_TRUE(server.verify(sig1, {piece(group, 0, 32)}));
    EXPECT_TRUE(server.verify(sig2, {piece(group, 32, 40)}));
    // The counter-check: with one byte less the same signature must fail, so the two successes
    // above are not a verify that accepts anything.
    EXPECT_FALSE(server.verify(sig1, {piece(group, 0, 31)}));

    // Daemon to client, big-endian: signed over the unconverted bytes.
    auto signed_group = [&](const Bytes& g) {
        Bytes h = server.sign({piece(g, 0, 32)});
        Bytes u = server.sign({piece(g, 32, g.size() - 32)});
        Bytes out = {0xFF, uint8_t(h.size() >> 8), uint8_t(h.size()), 0xEF};
        out.insert(out.end(), h.begin(), h.end());
        Bytes mk = {0xFF, uint8_t(u.size() >> 8), uint8_t(u.size()), 0xDF};
        out.insert(out.end(), mk.begin(), mk.end());
        out.insert(out.end(), u.begin(), u.end());
        out.insert(out.end(), g.begin(), g.end());
        return out;
    };
    std::vector<UnitSpec> one(1);
    // With no flags set the command is not finished by this response, so its group is still active
    // when the session fails later and gets an end of its own in the queue.
    one[0].flags = 0;
    peer.send(signed_group(wiretest::response_group(one, true, 1)));
    ASSERT_TRUE(qvtest::eventually(
        [&] { return client.locked([](imc_sess_t* s) { return s->ses_recv_queue_cnt == 1; }); }));
    // One flipped byte inside a signed message ends the session.
    Bytes bad = signed_group(wiretest::response_group(one, true, 2));
    // Damaged after signing, ten bytes from the end. The group comes last in the message, so the
    // flip falls within the unit, and its signature no longer fits.
    bad[bad.size() - 10] ^= 0x01;
    peer.send(bad);
    ASSERT_TRUE(qvtest::eventually([&] {
        return client.locked([](imc_sess_t* s) { return s->ses_reader_state == IMC_THR_DONE; });
    }));
    client.locked([](imc_sess_t* s) {
        EXPECT_EQ(s->ses_flags, IMC_SES_FAILED);
        EXPECT_EQ(s->ses_recv_queue_cnt, 2u);  // the response and the group's end
        return 0;
    });
    client.end();
    // Puts the plain script back for the tests that follow.
    script("");
}

#ifdef QV_OPENSSL_ORACLE
Bytes hmac_sha1(const Bytes& key, const Bytes& data) {
    // The buffer has room for the longest digest OpenSSL knows; it is then cut to the length
    // reported, 20 bytes for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

/* With the test mechanism's nonce fixed, its session key is known: the
 * keyed SHA-1 digest under the secret key of "K", the client's network name
 * ("user@host") and the client's first nonce.  A signature is the security
 * library's sealed-data buffer: 0x86, version 2, the mechanism code 99 in
 * four big-endian bytes, then the keyed digest under that session key of the
 * bytes signed.  OpenSSL computes the digests here, apart from the
 * mechanism's own digest code. */
TEST(SessionSecurity, SignatureBlocksOfCommandGroupsEqualGoldenBytes) {
    const std::string nonce_hex = "000102030405060708090a0b0c0d0e0f";
    script("rounds 2\nnonce " + nonce_hex + "\n");
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // Zeroed, with one byte kept back from gethostname, so the name ends with a zero even when it
    // fills the rest.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string name = std::string(pw->pw_name) + "@" + host;
    Bytes k{'K'};
    k.insert(k.end(), name.begin(), name.end());
    // The same sixteen bytes that nonce_hex spells out, 00 to 0f; the two must be changed
    // together.
    for (uint8_t i = 0; i < 16; ++i) k.push_back(i);
    const std::string secret = "path test key";
    const Bytes session_key = hmac_sha1(Bytes(secret.begin(), secret.end()), k);

    SignedTcpSession signed_session;
    ASSERT_TRUE(signed_session.ok);
    Peer& peer = signed_session.peer;
    Client& client = signed_session.client;
    const std::vector<std::vector<uint32_t>> groups = {{0x00000009}, {0x8000000C, 0x8000001F}};
    for (uint32_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE("group " + std::to_string(i));
        const Bytes group = golden_group(i + 1, i, groups[i]);
        // The start of the units is read from the word at 20, because it need not be 32 for a
        // group of several commands. The header's signature covers the first 32 bytes in either
        // case.
        const size_t units = qv::get_le32(group.data() + 20);
        const Bytes hdr_sig = hmac_sha1(session_key, Bytes(group.begin(), group.begin() + 32));
        const Bytes unit_sig = hmac_sha1(session_key, Bytes(group.begin() + units, group.end()));
        ASSERT_EQ(hdr_sig.size(), 20u);
        // 0x1A is 26: six bytes in front (0x86, version 2, and 99 as 00 00 00 63) and the 20 of
        // the digest. The second block differs in its type byte and its digest.
        Bytes want = {0xFF, 0x00, 0x1A, 0xEF, 0x86, 0x02, 0x00, 0x00, 0x00, 0x63};
        want.insert(want.end(), hdr_sig.begin(), hdr_sig.end());
        want.insert(want.end(), {0xFF, 0x00, 0x1A, 0xDF, 0x86, 0x02, 0x00, 0x00, 0x00, 0x63});
        want.insert(want.end(), unit_sig.begin(), unit_sig.end());
        want.insert(want.end(), group.begin(), group.end());
        client.send(groups[i]);
        EXPECT_EQ(peer.take(want.size()), want);
    }
    client.end();
    script("");
}
#endif

TEST(SessionSecurity, ForcedUnauthenticatedContextRefusedOnTcpOnly) {
    // What decides is the path together with the imposed list. With no list an unauthenticated
    // server is refused on TCP and accepted locally; a list containing "none" admits it on TCP,
    // and one without it fails on both.
    struct Case {
        const char* name;
        bool tcp;
        const char* imposed;
        int rc;
    } cases[] = {
        {"TCP", true, nullptr, IMC_ESRVNOTAUTH},
        {"TCP, imposed mechanisms name none", true, "test none", 0},
        // The security library itself refuses then, on either path.
        {"TCP, imposed mechanisms without none", true, "test", IMC_ESECLIB},
        {"local socket", false, nullptr, 0},
        {"local socket, imposed mechanisms without none", false, "test", IMC_ESECLIB},
    };
    // Makes the mechanism produce an unauthenticated context in all the cases below.
    script("unauth\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the unset, a case with no list would inherit the one set by the case before it,
        // or by the surroundings of the test.
        if (c.imposed)
            setenv("QV_SEC_IMP_MECHS", c.imposed, 1);
        else
            unsetenv("QV_SEC_IMP_MECHS");
        Peer peer(c.tcp);
        Client client;
        qv_contact_t ct = ip_contact("127.0.0.1", peer.port);
        ASSERT_EQ(client.open(c.tcp ? &ct : nullptr, c.tcp ? 1 : 0), 0);
        peer.accept_one();
        SecServer server(peer.fd, c.tcp);
        // The client's own refusal and the security library's have different codes, so the result
        // also tells which of them said no.
        EXPECT_EQ(server.establish(client.s), c.rc);
        if (c.rc == IMC_ESECLIB) {
            cu_error_t* e = nullptr;
            char* text = nullptr;
            // Fetches the error left by the failed call, so it must come before client.end() and
            // other library calls that might replace it.
            cu_get_error_1(&e);
            ASSERT_NE(e, nullptr);
            cu_get_errmsg_1(e, &text);
            const std::string msg = text ? text : "";
            // The message has to name the library call that failed and carry the security
            // library's own text, which shows that its error was passed on and not replaced.
            EXPECT_NE(msg.find("sec_complete_sec_context"), std::string::npos) << msg;
            EXPECT_NE(msg.find("2650-086"), std::string::npos) << msg;
            // The text is released before the error object it was obtained from.
            if (text) cu_rel_errmsg_1(text);
            cu_rel_error_1(e);
        }
        client.end();
    }
    // The environment belongs to the whole process, so the last case's setting must not reach
    // later tests.
    unsetenv("QV_SEC_IMP_MECHS");
    script("");
}

}  // namespace
