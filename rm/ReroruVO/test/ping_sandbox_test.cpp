// The ICMP echo helpers on raw sockets, the TestNetConnectivity action and
// the ping test across the lab's two networks (in the sandbox, as root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PeerDomainRccp.h"
#include "nodeutil/cu_error.h"
#include "ping_lists.h"
#include "qv_ping.h"
#include "qvlab/lab.h"
#include "qvtest/testsupport.h"
#include "rmf/RMResponse.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const uint16_t kOurs = qv_ping_ident(uint32_t(getpid()));

struct Socket {
    int fd = qv_init_ping();
    ~Socket() { qv_term_ping(fd); }
};

std::unique_ptr<char, void (*)(void*)> receive(int fd, long micros) {
    timeval wait{micros / 1000000, micros % 1000000};
    return {qv_receive_ping(fd, &wait), std::free};
}

std::unique_ptr<qv_ping_answer_t, void (*)(void*)> receiveExt(int fd, long micros) {
    timeval wait{micros / 1000000, micros % 1000000};
    return {qv_receive_ping_ext(fd, &wait), std::free};
}

// While it lives, the sandbox's own network answers no echo request, so
// that a test decides alone what reaches the receiver.
class NoEchoAnswers {
  public:
    NoEchoAnswers() { ok_ = write("1"); }
    ~NoEchoAnswers() { write("0"); }
    bool ok() const { return ok_; }

  private:
    static bool write(const char* value) {
        std::ofstream f("/proc/sys/net/ipv4/icmp_echo_ignore_all");
        f << value;
        f.flush();
        return bool(f);
    }
    bool ok_ = false;
};

// Sends ICMP messages of its own making from `source` to 127.0.0.1.
class Injector {
  public:
    explicit Injector(const char* source) : fd_(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source, &a.sin_addr);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Injector() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return bound_; }

    // Our request with type `type` and identifier `ident`, checksum right.
    bool send(uint8_t type, uint16_t ident) {
        uint8_t m[kQvPingPacketSize];
        qv_ping_build_request(m, ident);
        m[0] = type;
        m[2] = m[3] = 0;
        uint16_t sum = qv_ping_checksum(m, sizeof m);
        std::memcpy(m + 2, &sum, 2);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(fd_, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               ssize_t(sizeof m);
    }

  private:
    int fd_;
    bool bound_ = false;
};

TEST(PingSocket, EchoRoundTripOnLoopback) {
    Socket s;
    ASSERT_GE(s.fd, 0) << "no raw ICMP socket";
    ASSERT_EQ(qv_send_ping(s.fd, "127.0.0.1"), 1);
    auto sender = receive(s.fd, 5000000);
    ASSERT_NE(sender, nullptr);
    EXPECT_STREQ(sender.get(), "127.0.0.1");

    ASSERT_EQ(qv_send_ping(s.fd, "127.0.0.2"), 1);
    auto answer = receiveExt(s.fd, 5000000);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer->sender, "127.0.0.2");
    EXPECT_STREQ(answer->source, "127.0.0.2");
    EXPECT_STREQ(answer->destination, "127.0.0.1");
    // The texts live in the record itself (one free).
    EXPECT_EQ(answer->sender, answer->texts[0]);
    EXPECT_EQ(answer->destination, answer->texts[2]);
}

TEST(PingSocket, NothingWaitingReturnsAtOnce) {
    Socket s;
    ASSERT_GE(s.fd, 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(receive(s.fd, 0), nullptr);
    EXPECT_EQ(qv_receive_ping(s.fd, nullptr), nullptr);
    EXPECT_EQ(receiveExt(s.fd, 0), nullptr);
    EXPECT_EQ(qv_receive_ping_ext(s.fd, nullptr), nullptr);
    EXPECT_LT(Clock::now() - t0, milliseconds(500));
}

TEST(PingSocket, AnotherSocketsAnswerIsNotTaken) {
    // Every raw socket of the process is handed each echo reply; only the
    // one that pinged the sender takes it.
    Socket pinging, other;
    ASSERT_GE(pinging.fd, 0);
    ASSERT_GE(other.fd, 0);
    ASSERT_EQ(qv_send_ping(other.fd, "127.0.0.4"), 1);
    ASSERT_NE(receive(other.fd, 5000000), nullptr);
    // The plain receive consumes one packet: the first waiting here is the
    // answer to the other socket, which is none of this one's.
    ASSERT_EQ(qv_send_ping(pinging.fd, "127.0.0.3"), 1);
    EXPECT_EQ(receive(pinging.fd, 5000000), nullptr);
    auto sender = receive(pinging.fd, 5000000);
    ASSERT_NE(sender, nullptr);
    EXPECT_STREQ(sender.get(), "127.0.0.3");
    EXPECT_EQ(receiveExt(other.fd, 200000), nullptr);
    // A socket closed and opened again forgets what it pinged.
    qv_term_ping(other.fd);
    other.fd = qv_init_ping();
    ASSERT_EQ(qv_send_ping(pinging.fd, "127.0.0.4"), 1);
    ASSERT_NE(receive(pinging.fd, 5000000), nullptr);
    EXPECT_EQ(receiveExt(other.fd, 200000), nullptr);
}

TEST(PingSocket, RequestsErrorsAndStrangersAreNotAnswers) {
    NoEchoAnswers quiet;
    ASSERT_TRUE(quiet.ok()) << "cannot stop the sandbox's echo answers";
    Socket s;
    ASSERT_GE(s.fd, 0);
    Injector pinged("127.0.0.7"), stranger("127.0.0.8");
    ASSERT_TRUE(pinged.ok());
    ASSERT_TRUE(stranger.ok());
    ASSERT_EQ(qv_send_ping(s.fd, "127.0.0.7"), 1);
    // Our own request comes back on loopback unanswered; then, from the
    // pinged address, an echo request and an ICMP error carrying our id,
    // a reply with another id, and a right reply from an address not
    // pinged.
    ASSERT_TRUE(pinged.send(kQvIcmpEchoRequest, kOurs));
    ASSERT_TRUE(pinged.send(3, kOurs));
    ASSERT_TRUE(pinged.send(11, kOurs));
    ASSERT_TRUE(pinged.send(kQvIcmpEchoReply, uint16_t(kOurs ^ 0x0100)));
    ASSERT_TRUE(stranger.send(kQvIcmpEchoReply, kOurs));
    EXPECT_EQ(receive(s.fd, 0), nullptr);
    const auto t0 = Clock::now();
    EXPECT_EQ(receiveExt(s.fd, 300000), nullptr);
    EXPECT_GE(Clock::now() - t0, milliseconds(290)) << "the deadline is kept";
    // The right reply from the pinged address is one.
    ASSERT_TRUE(pinged.send(kQvIcmpEchoReply, kOurs));
    auto answer = receiveExt(s.fd, 5000000);
    ASSERT_NE(answer, nullptr);
    EXPECT_STREQ(answer->sender, "127.0.0.7");
    EXPECT_STREQ(answer->destination, "127.0.0.1");
}

// What an action answered.
struct Recorded : telk_rmf::RMActionResponse {
    int answers = 0;
    std::vector<qv_data_type_t> types;
    uint32_t status = 99;
    int errorId = 0;
    int messageNumber = 0;
    std::string errorText;
    int completes = 0;

    int actionResponse(int, qv_structured_data_t* data) override {
        ++answers;
        for (uint32_t i = 0; data != nullptr && i < data->element_count; ++i)
            types.push_back(data->elements[i].data_type);
        if (data != nullptr && data->element_count > 0) status = data->elements[0].value.val_uint32;
        return 0;
    }
    int actionErrorResponse(int, cu_error_t* err) override {
        errorId = err->cu_error_id;
        messageNumber = err->cu_msg_num;
        for (unsigned i = 0; i < err->cu_arg_cnt; ++i)
            if (err->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
                err->cu_args[i].cu_arg_value.cu_arg_char_str != nullptr)
                errorText += err->cu_args[i].cu_arg_value.cu_arg_char_str;
        return 0;
    }
    int sendResponse() override { return 0; }
    int responseComplete() override { return ++completes; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

TEST(TestNetConnectivity, InputThatIsNoAddressListsIsRefused) {
    struct Case {
        const char* what;
        std::vector<qv_data_type_t> types;  // empty: no input at all
    };
    const Case cases[] = {
        {"no input", {}},
        {"one list", {QV_CHAR_PTR_ARRAY}},
        {"a text, not a list", {QV_CHAR_PTR_ARRAY, QV_CHAR_PTR}},
        {"numbers", {QV_CHAR_PTR_ARRAY, QV_UINT32_ARRAY}},
        {"a later element of another type", {QV_CHAR_PTR_ARRAY, QV_CHAR_PTR_ARRAY, QV_UINT32}},
    };
    for (const Case& c : cases) {
        std::vector<char> sd(
            sizeof(qv_structured_data_t) + 4 * sizeof(qv_structured_data_element_t), 0);
        auto* input = reinterpret_cast<qv_structured_data_t*>(sd.data());
        input->element_count = uint32_t(c.types.size());
        for (size_t i = 0; i < c.types.size(); ++i) input->elements[i].data_type = c.types[i];
        Recorded r;
        PeerDomainRccp::netConnectivityAction(7, c.types.empty() ? nullptr : input, &r);
        EXPECT_EQ(r.answers, 0) << c.what;
        EXPECT_EQ(r.errorId, 4) << c.what;
        EXPECT_EQ(r.messageNumber, 62) << c.what;
        EXPECT_EQ(r.errorText, "TestNetConnectivity") << c.what;
        EXPECT_EQ(r.completes, 0) << c.what << ": the dispatch completes";
    }
}

TEST(TestNetConnectivity, AnswersThePingTestOnLoopback) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> lists;
        uint32_t status;
    };
    const Case cases[] = {
        {"own address answers", {{"127.0.0.1"}, {"127.0.0.1"}}, 1},
        {"every list answers", {{"127.0.0.1"}, {"127.0.0.2"}, {"127.0.0.3", "127.0.0.4"}}, 1},
        {"answer arrives on an address not listed as own", {{"10.1.1.1"}, {"127.0.0.2"}}, 0},
        {"a list nobody answers", {{"127.0.0.1"}, {"127.0.0.2"}, {"192.0.2.1"}}, 0},
        {"an empty list", {{"127.0.0.1"}, {}}, 0},
        {"names are not looked up", {{"127.0.0.1"}, {"localhost"}}, 0},
        {"IPv6 is not pinged", {{"127.0.0.1"}, {"::1"}}, 0},
    };
    for (const Case& c : cases) {
        PingLists lists;
        lists.texts = c.lists;
        Recorded r;
        PeerDomainRccp::netConnectivityAction(7, lists.build(), &r);
        EXPECT_EQ(r.errorId, 0) << c.what;
        ASSERT_EQ(r.answers, 1) << c.what;
        EXPECT_EQ(r.types, std::vector<qv_data_type_t>{QV_UINT32}) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
    // A list element without its array is an empty list, not a crash.
    PingLists lists;
    lists.texts = {{"127.0.0.1"}, {"127.0.0.1"}};
    qv_structured_data_t* input = lists.build();
    input->elements[1].value.ptr_array = nullptr;
    EXPECT_EQ(PeerDomainRccp::doCGPingTest(input), 0);
    input->elements[0].value.ptr_array = nullptr;
    EXPECT_EQ(PeerDomainRccp::doCGPingTest(input), 0);
}

// The ping test run by pingdrv on lab node 1: network 0 is 10.61.0.K,
// network 1 10.61.1.K.
class PingLab : public qvlab::LabTest {
  protected:
    int pingTest(const std::vector<std::string>& lists) {
        std::vector<std::string> argv{qvtest::bin("pingdrv"), "test"};
        argv.insert(argv.end(), lists.begin(), lists.end());
        qvtest::RunResult r = lab->run(1, argv);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string mark = "ConnectStatus ";
        const size_t at = r.out.find(mark);
        if (at == std::string::npos) return -1;
        return std::atoi(r.out.c_str() + at + mark.size());
    }
    static std::string a(int net, int k) { return qvlab::Lab::address(net, k); }
};

TEST_F(PingLab, AcrossTheTwoNetworks) {
    // Every list answers on the address that leads to it.
    EXPECT_EQ(pingTest({a(0, 1), a(0, 2), a(0, 3)}), 1);
    EXPECT_EQ(pingTest({a(0, 1) + "," + a(1, 1), a(1, 2), a(0, 3)}), 1);
    // Node 2's network-1 address answers on node 1's network-1 address,
    // which is not in {A}.
    EXPECT_EQ(pingTest({a(0, 1), a(1, 2)}), 0);
    // {A} and {B, C}: with C's link cut, B answers on A.
    ASSERT_TRUE(lab->cut(2, 1));
    EXPECT_EQ(pingTest({a(0, 1), a(0, 2) + "," + a(1, 2)}), 1);
    // And with both of node 2's links cut nobody answers.
    ASSERT_TRUE(lab->cut(2, 0));
    EXPECT_EQ(pingTest({a(0, 1), a(0, 2) + "," + a(1, 2)}), 0);
    ASSERT_TRUE(lab->restore(2, 0));
    ASSERT_TRUE(lab->restore(2, 1));
    EXPECT_EQ(pingTest({a(1, 1), a(1, 2)}), 1);
}

}  // namespace
