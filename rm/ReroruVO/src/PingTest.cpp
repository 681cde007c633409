// The network connectivity test between address lists: the class action
// TestNetConnectivity and the ICMP test behind it, which the merge test of
// two communication groups also runs.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "PeerDomainRccp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "nodeutil/cu_error.h"
#include "qv_ping.h"
#include "rmf/RMErrors.h"
#include "rmf/RMResponse.h"
#include "rmf/RMValues.h"

namespace {

const char kFile[] = "rm/ReroruVO/PingTest";

// How long the answers of one list are awaited after its last request.
constexpr int64_t kListAnswerNanos = 200 * 1000000LL;

int64_t monoNanos() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The texts of element `i` when it is an address list, else none.
const qv_array_t* addressList(const qv_structured_data_t* lists, uint32_t i) {
    const qv_structured_data_element_t& e = lists->elements[i];
    if (e.data_type != QV_CHAR_PTR_ARRAY) return nullptr;
    return e.value.ptr_array;
}

bool listHolds(const qv_array_t* list, const char* address) {
    if (list == nullptr || address == nullptr) return false;
    for (uint32_t k = 0; k < list->element_count; ++k) {
        const char* entry = list->elements[k].ptr_char;
        if (entry != nullptr && std::strcmp(entry, address) == 0) return true;
    }
    return false;
}

// Only numeric IPv4 addresses are pinged: the lists come from other nodes,
// and a name in them must not make this node look anything up.
bool pingable(const char* address) {
    in_addr a{};
    return address != nullptr && inet_pton(AF_INET, address, &a) == 1;
}

struct PingSocket {
    int fd;
    ~PingSocket() { qv_term_ping(fd); }
};

// One list of the test: true when an address of `targets` answers within
// the time after the last request, on an address of `own`.
bool listAnswers(int socket, const qv_array_t* own, const qv_array_t* targets) {
    if (targets == nullptr) return false;
    int sent = 0;
    for (uint32_t k = 0; k < targets->element_count; ++k) {
        const char* address = targets->elements[k].ptr_char;
        if (pingable(address) && qv_send_ping(socket, address) == 1) ++sent;
    }
    if (sent == 0) return false;
    const int64_t deadline = monoNanos() + kListAnswerNanos;
    // Past the deadline the answers already queued are still read (each
    // receive with nothing left to wait for), so that a receiver that was
    // slow to run does not lose an answer that came in time.
    for (;;) {
        int64_t left = deadline - monoNanos();
        if (left < 0) left = 0;
        timeval wait{time_t(left / 1000000000), suseconds_t((left % 1000000000) / 1000)};
        std::unique_ptr<qv_ping_answer_t, void (*)(void*)> answer(
            qv_receive_ping_ext(socket, &wait), std::free);
        if (answer == nullptr) return false;
        // Late answers of an earlier list are not this list's.
        if (listHolds(targets, answer->sender)) return listHolds(own, answer->destination);
    }
}

}  // namespace

int PeerDomainRccp::doCGPingTest(const qv_structured_data_t* lists) {
    if (lists == nullptr || lists->element_count < 2) return 0;
    const int fd = qv_init_ping();
    if (fd < 0) throw telk_rmf::RMOperError("doCGPingTest", __LINE__, kFile, "qv_init_ping", fd);
    PingSocket socket{fd};
    const qv_array_t* own = addressList(lists, 0);
    for (uint32_t i = 1; i < lists->element_count; ++i)
        if (!listAnswers(socket.fd, own, addressList(lists, i))) return 0;
    return 1;
}

void PeerDomainRccp::netConnectivityAction(int actionId, qv_structured_data_t* input,
                                           telk_rmf::RMActionResponse* resp) {
    bool valid = input != nullptr && input->element_count >= 2;
    for (uint32_t i = 0; valid && i < input->element_count; ++i)
        valid = input->elements[i].data_type == QV_CHAR_PTR_ARRAY;
    cu_error_t* error = nullptr;
    if (!valid) {
        error = pkg_error(4, 62, "netConnectivityAction", __LINE__, kFile, nullptr,
                          "TestNetConnectivity");
    } else {
        try {
            const uint32_t status = uint32_t(doCGPingTest(input));
            std::unique_ptr<qv_structured_data_t, void (*)(void*)> out(
                telk_rmf::RMMakeSdImm(1, unsigned(QV_UINT32), status), std::free);
            if (out == nullptr)
                throw telk_rmf::RMOperError("netConnectivityAction", __LINE__, kFile, "malloc",
                                            ENOMEM);
            resp->actionResponse(actionId, out.get());
        } catch (std::exception& ex) {
            error = telk_rmf::RMMapExceptionToError(ex);
            CFDMapError(-1, &error);
        }
    }
    if (error != nullptr) {
        resp->actionErrorResponse(actionId, error);
        cu_rel_error_1(error);
    }
}
