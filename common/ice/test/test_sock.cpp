/*
 * Runs the socket stream and the connector against a real TCP connection on the loopback
 * interface, to pin down how short reads, partial sends, time limits and a closed peer are
 * reported. The fixture gives its tests a fresh connected pair; the last test needs no peer and
 * builds its own objects. One end is driven with plain system calls, often from a helper thread,
 * while the class under test works on the other. A helper is joined before the data it filled is
 * compared.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ice/icelog.h"
#include "ice/sock.h"
#include "ice_test_util.h"

using namespace std::chrono_literals;

namespace {

// A loopback listener and one connected pair: `client` through SOCK_Connect,
// `peer` the accepted end.
class Loopback : public ::testing::Test {
  protected:
    // SIGPIPE has to be ignored, or a send to a closed peer would end the test process instead of
    // failing with EPIPE.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        // The zeroed port lets the kernel pick a free one; getsockname reads it back after the
        // bind.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);

        // The listener is bound to loopback alone, so this name has to lead there for the fixture
        // to work.
        INET_Addr addr(port, "qvconsole");
        // One thread can connect and then accept, because the kernel completes the handshake from
        // the listen backlog.
        ASSERT_EQ(connector.connect(client, addr, nullptr), 0);
        peer = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        // Tests that close the peer themselves set it to -1, which keeps its number from being
        // closed twice.
        if (peer >= 0) ::close(peer);
        connector.close();
        ::close(listener);
    }

    int listener = -1;
    int peer = -1;
    unsigned short port = 0;
    SOCK_Connect connector;
    SOCK_Stream client;
};

}  // namespace

TEST_F(Loopback, UnlimitedReceiveTakesWhatIsThereLimitedWaitsForAll) {
    char buf[30];
    ASSERT_EQ(::write(peer, "0123456789", 10), 10);
    // Once the poll reports data, the receive without a limit returns the 10 bytes present and
    // does not wait for the other 20.
    pollfd arrived{client.get_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, 60000), 1);
    EXPECT_EQ(client.recv_n(buf, 30), 10);

    std::thread slow([this] {
        ::write(peer, "abcdefghij", 10);
        std::this_thread::sleep_for(100ms);
        ::write(peer, "klmnopqrst", 10);
        std::this_thread::sleep_for(100ms);
        ::write(peer, "uvwxyz0123", 10);
    });
    TimeVal limit(60, 0);
    EXPECT_EQ(client.recv_n(buf, 30, &limit), 30);
    slow.join();
    EXPECT_EQ(std::string(buf, 30), "abcdefghijklmnopqrstuvwxyz0123");

    // the scatter form fills the entries across short reads
    char h[4], body[6];
    // The pieces arrive as 2, 6 and 2 bytes, so the second one crosses the entries: "AD" completes
    // h, "body" starts the next entry and "!!" ends it.
    iovec iov[2] = {{h, sizeof h}, {body, sizeof body}};
    std::thread pieces([this] {
        ::write(peer, "HE", 2);
        std::this_thread::sleep_for(50ms);
        ::write(peer, "ADbody", 6);
        std::this_thread::sleep_for(50ms);
        ::write(peer, "!!", 2);
    });
    EXPECT_EQ(client.recv_block(iov, 2, &limit), 10);
    pieces.join();
    EXPECT_EQ(std::string(h, 4), "HEAD");
    EXPECT_EQ(std::string(body, 6), "body!!");
    EXPECT_EQ(iov[0].iov_len, 4u);  // the caller's vector is left as given
}

TEST_F(Loopback, TimeOutOnASilentPeer) {
    char buf[8];
    TimeVal limit(0, 300000);
    auto t0 = std::chrono::steady_clock::now();
    // Cleared first, so that a value left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(client.recv_n(buf, sizeof buf, &limit), -1);
    EXPECT_EQ(errno, ETIME);
    auto took = std::chrono::steady_clock::now() - t0;
    // The limit is 0.3 s; 10 ms are allowed for clock rounding, and the upper bound is loose for a
    // busy machine.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 30s);
}

TEST_F(Loopback, PeerCloseIsAnError) {
    char buf[8];
    ::close(peer);
    peer = -1;
    // End of stream gives -1 and not 0, with or without a limit.
    EXPECT_EQ(client.recv_n(buf, sizeof buf), -1);
    EXPECT_NE(iceLogText().find("SOCK_Stream::recv_n - socket closed.\n"), std::string::npos);
    TimeVal limit(1, 0);
    errno = 0;
    EXPECT_EQ(client.recv_n(buf, sizeof buf, &limit), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(Loopback, PeerCloseMidMessageWithALimit) {
    char buf[30];
    ::write(peer, "short", 5);
    ::close(peer);
    peer = -1;
    TimeVal limit(1, 0);
    errno = 0;
    // Five bytes did arrive, yet the result is -1: an incomplete message is not reported as a
    // short count.
    EXPECT_EQ(client.recv_n(buf, sizeof buf, &limit), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

// A non-blocking sender whose peer reads slowly gets partial sends and
// EAGAIN; the whole buffer must still arrive, in order, and be reported.
TEST_F(Loopback, PartialSendsAreFinished) {
    // Buffers this small cannot take 1 MiB at once, which forces the sender through several
    // partial sends.
    int sz = 32768;
    ::setsockopt(client.get_handle(), SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    ::fcntl(client.get_handle(), F_SETFL, ::fcntl(client.get_handle(), F_GETFL) | O_NONBLOCK);
    std::vector<char> out(1024 * 1024);
    // The i / 251 term shifts the pattern as it goes: byte 0 is 0 and byte 256 is 1793, which is 1
    // modulo 256. A lost or swapped block therefore shows up.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 7 + i / 251);

    std::vector<char> in;
    std::thread reader([&] {
        char buf[8192];
        std::this_thread::sleep_for(100ms);  // let the sender fill the buffers
        while (in.size() < out.size()) {
            ssize_t n = ::read(peer, buf, sizeof buf);
            // Leaving on end of stream or error keeps the join below from hanging.
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(client.send_n(out.data(), static_cast<unsigned>(out.size())),
              static_cast<int>(out.size()));
    reader.join();
    EXPECT_TRUE(in == out);

    // the gathered form as well
    std::vector<char> a(300000, 'a'), b(500000, 'b');
    iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    in.clear();
    size_t want = a.size() + b.size();
    std::thread reader2([&] {
        char buf[8192];
        std::this_thread::sleep_for(50ms);
        while (in.size() < want) {
            ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
    });
    EXPECT_EQ(client.send_n(iov, 2), static_cast<int>(want));
    reader2.join();
    ASSERT_EQ(in.size(), want);
    // Index 299999 is the last byte of the first entry and 300000 the first of the second, so this
    // checks the seam.
    EXPECT_EQ(in[a.size() - 1], 'a');
    EXPECT_EQ(in[a.size()], 'b');
    EXPECT_EQ(iov[0].iov_len, a.size());
}

TEST_F(Loopback, SendErrorsAreReported) {
    EXPECT_EQ(client.send_n("", 0), 0);
    ::close(peer);
    peer = -1;
    std::vector<char> big(1 << 20, 'x');
    // the first send may still be accepted by the kernel; a later one fails
    int r = 0;
    for (int i = 0; i < 20 && r >= 0; ++i)
        r = client.send_n(big.data(), static_cast<unsigned>(big.size()));
    EXPECT_EQ(r, -1);
    // Which code comes depends on the state of the connection when the reset arrives.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
}

TEST_F(Loopback, RemoteAddressIsThePeer) {
    INET_Addr remote;
    ASSERT_EQ(client.get_remote_addr(remote), 0);
    EXPECT_EQ(remote.addr()->sin_family, AF_INET);
    EXPECT_EQ(ntohl(remote.addr()->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(remote.addr()->sin_port), port);
    SOCK_Stream none;
    EXPECT_EQ(none.get_remote_addr(remote), -1);
}

TEST(Sock, AddressesAndRefusedConnects) {
    // The .invalid domain is reserved and does not resolve; the address must then stay zero in
    // every byte, family included.
    INET_Addr unresolved(8877, "no-such-host.invalid");
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(unresolved.addr());
    for (size_t i = 0; i < sizeof(sockaddr_in); ++i) EXPECT_EQ(raw[i], 0) << i;
    SOCK_Connect c;
    SOCK_Stream s;
    EXPECT_EQ(c.connect(s, unresolved, nullptr), -1);  // never taken for a connection
    EXPECT_EQ(s.get_handle(), -1);
    c.close();

    INET_Addr numeric(8877, 0x7f000001UL);
    EXPECT_EQ(numeric.addr()->sin_port, htons(8877));
    EXPECT_EQ(numeric.addr()->sin_addr.s_addr, htonl(0x7f000001));

    // nothing listens on 8877 in the sandbox
    SOCK_Connect refused;
    EXPECT_EQ(refused.connect(numeric, nullptr), -1);
    EXPECT_GE(refused.get_handle(), 0);  // left open until close
    // A result of 0 shows that the descriptor is still open and that close-on-exec is not set.
    EXPECT_EQ(::fcntl(refused.get_handle(), F_GETFD), 0);
    EXPECT_EQ(refused.close(), 0);
    EXPECT_EQ(refused.get_handle(), -1);
}
