// Whatever a client sends and whatever a description holds: hbsimd's
// decoders and its description reader refuse it or take it, never read
// outside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desc.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hbsim;
    Request r;
    std::string why;
    if (decode_request(data, size, r, why)) describe_request(r);
    const Bytes body(data, data + size);
    Subscription s;
    decode_subscription(body, s, why);
    DaemonRoute d;
    decode_daemon_route(body, kMaxNodes, d, why);
    Description desc;
    if (parse_description(std::string(data, data + size), desc, why)) encode_config(desc, 0);
    return 0;
}
