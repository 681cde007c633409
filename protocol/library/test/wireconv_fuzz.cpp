// Hostile messages through the client-form builders and the byte-order
// converters: nothing may be read or written outside the given bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wireconv/qv_pmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return 0;
    const uint8_t pick = data[0];
    data += 1, size -= 1;
    auto* msg = static_cast<uint8_t*>(std::aligned_alloc(8, (size + 7) & ~size_t{7}));
    std::memcpy(msg, data, size);
    switch (pick % 4) {
        case 0: {  // client form in place, every type
            qv_value_t v{};
            auto t = qv_data_type_t(pick >> 2 & 31);
            if (qv_pmsg_build_conv_client_value_1(nullptr, 0, t, &v,
                                                  reinterpret_cast<qv_pmsg_value_t*>(msg), msg,
                                                  uint32_t(size)) == 0)
                qv_pmsg_free_client_value_1(0, t, &v, msg, uint32_t(size));
            break;
        }
        case 1: {  // packed client form
            qv_value_t v{};
            auto t = qv_data_type_t(pick >> 2 & 31);
            if (qv_pmsg_build_conv_packed_client_value_1(nullptr, 0, t, &v,
                                                         reinterpret_cast<qv_pmsg_value_t*>(msg),
                                                         msg, uint32_t(size)) == 0 &&
                t >= QV_CHAR_PTR)
                std::free(v.ptr_char);
            break;
        }
        case 2:  // one response
            qv_pmsg_convert_rmccp_response_1(msg, uint32_t(size));
            break;
        default: {  // a command group, its length word bounded by what arrived
            if (size < 32) break;
            uint32_t len = uint32_t(size);
            std::memcpy(msg, &len, 4);
            msg[6] = 1;
            if (qv_pmsg_convert_rmccp_hdr_1(msg, 0) == 0) qv_pmsg_convert_rmccp_commands_1(msg);
            break;
        }
    }
    std::free(msg);
    return 0;
}
