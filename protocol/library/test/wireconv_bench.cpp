// Values per second sized, built and converted back for a 20-attribute
// list; MB/s of byte-order conversion of a large response.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qv/coding.h"
#include "wireconv/qv_pmsg.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Attr {
    qv_data_type_t type;
    qv_value_t v;
};

}  // namespace

int main() {
    // 20 attributes: strings, integers and 4-element arrays, alternating.
    Attr attrs[20];
    alignas(8) static uint8_t arr_storage[8 + 32];
    auto* arr = reinterpret_cast<qv_array_t*>(arr_storage);
    arr->element_count = 4;
    for (int i = 0; i < 4; ++i) arr->elements[i].val_int32 = i;
    for (int i = 0; i < 20; ++i) {
        attrs[i] = {};
        if (i % 3 == 0) {
            attrs[i].type = QV_CHAR_PTR;
            attrs[i].v.ptr_char = const_cast<char*>("an attribute value");
        } else if (i % 3 == 1) {
            attrs[i].type = QV_UINT64;
            attrs[i].v.val_uint64 = i;
        } else {
            attrs[i].type = QV_INT32_ARRAY;
            attrs[i].v.ptr_array = arr;
        }
    }
    alignas(8) static uint8_t area[4096];
    alignas(8) qv_pmsg_value_t slots[20];
    Attr back[20];
    const int rounds = 200000;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        uint32_t size, done, next = 0;
        qv_pmsg_size_conv_protocol_values_1(1, 0, QV_UNKNOWN, 20, attrs, sizeof(Attr),
                                            offsetof(Attr, v), 0, &size, &done);
        qv_pmsg_build_conv_protocol_values_1(nullptr, 0, QV_UNKNOWN, 20, attrs, sizeof(Attr),
                                             offsetof(Attr, v), 0, slots, 8, 0, area, sizeof area,
                                             &next, &done);
        for (int i = 0; i < 20; ++i) back[i].type = attrs[i].type;
        qv_pmsg_build_conv_client_values_1(nullptr, 0, QV_UNKNOWN, 20, back, sizeof(Attr),
                                           offsetof(Attr, v), slots, 8, 0, 0, area, next, &done);
    }
    double s = seconds_since(t0);
    std::printf("values: %.2f M values/s (size + build + client form, 20-attribute list)\n",
                rounds * 20.0 / s / 1e6);

    // A large enumerate response of the other byte order: 50000 handles.
    const uint32_t n = 50000, len = 84 + 20 * n;
    std::vector<uint8_t> msg(len, 0), work;
    const bool big = std::endian::native == std::endian::little;
    auto put = [&](size_t o, uint32_t v) {
        big ? qv::put_be32(&msg[o], v) : qv::put_le32(&msg[o], v);
    };
    put(0, len), put(4, 9), put(20, 0xFFFFFFFF), put(80, n);
    const int reps = 200;
    double total = 0;
    for (int r = 0; r < reps; ++r) {
        work = msg;
        auto t1 = std::chrono::steady_clock::now();
        if (qv_pmsg_convert_rmccp_response_1(work.data(), len) != 0) return 1;
        total += seconds_since(t1);
    }
    std::printf("byte order: %.0f MB/s (enumerate response of %u bytes)\n",
                reps * double(len) / total / 1e6, len);
    return 0;
}
