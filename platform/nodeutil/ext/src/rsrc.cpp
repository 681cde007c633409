// Resource ids and handles, the data-type tables and the shared constants.
//
// A resource id is four words: id1:id2 is the 64-bit id of the node that
// made it (high word first), id3:id4 a random 64-bit number, so ids made on
// different nodes never meet and ids made on one node meet with negligible
// chance even across restarts.  A handle adds the class id and flags in the
// first header half and a node number in the second.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "messages.h"
#include "nodeutil/cu_ext.h"

using cuext::fail;

extern "C" {

const uint16_t cu_dtc_table_1[QV_DATA_TYPE_COUNT] = {
    0,  // QV_UNKNOWN
    0,  // QV_NONE
    0x20,
    0x20,
    0x20,
    0x20,
    0x20,
    0x20,         // numbers
    0x04 | 0x08,  // QV_CHAR_PTR
    0x04 | 0x08,  // QV_BINARY_PTR
    0x04 | 0x08,  // QV_RSRC_HANDLE_PTR
    0x04,         // QV_SD_PTR
    0x04 | 0x08,  // QV_SBS_PTR
    0x04 | 0x08 | 0x10,
    0x04 | 0x08 | 0x10,
    0x04 | 0x08 | 0x10,  // number arrays
    0x04 | 0x08 | 0x10,
    0x04 | 0x08 | 0x10,
    0x04 | 0x08 | 0x10,
    0x04 | 0x10,
    0x04 | 0x10,
    0x04 | 0x10,
    0x04 | 0x10,  // arrays of pointers
};

const uint32_t cu_dtc_base_types_1[QV_DATA_TYPE_COUNT] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
};

}  // extern "C"

namespace {

// Read-only storage: a caller that writes into a shared constant faults.
const char kEmptyChar[1] = "";
const qv_binary_t kEmptyBinary = {0, {0}};
const qv_structured_data_t kEmptySd = {0, 0, {{QV_UNKNOWN, 0, {0}}}};
const qv_array_t kEmptyArray = {0, 0, {{0}}};
const qv_resource_handle_t kInvalidHandle = {};

}  // namespace

extern "C" {

qv_char_t* const cu_ptr_empty_char_1 = const_cast<qv_char_t*>(kEmptyChar);
qv_binary_t* const cu_ptr_empty_binary_1 = const_cast<qv_binary_t*>(&kEmptyBinary);
qv_structured_data_t* const cu_ptr_empty_sd_1 = const_cast<qv_structured_data_t*>(&kEmptySd);
qv_array_t* const cu_ptr_empty_array_1 = const_cast<qv_array_t*>(&kEmptyArray);
qv_resource_handle_t* const cu_ptr_invld_rsrc_hndl_1 =
    const_cast<qv_resource_handle_t*>(&kInvalidHandle);

}  // extern "C"

namespace {

// 64 random bits; the kernel's generator, else a mix of clock and a counter
// (still unique within this process).
uint64_t random64() {
    uint64_t v;
    ssize_t n;
    do {
        n = getrandom(&v, sizeof v, 0);
    } while (n < 0 && errno == EINTR);
    if (n == ssize_t(sizeof v)) return v;
    static std::atomic<uint64_t> counter{0};
    uint64_t t = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t x = t ^ (uint64_t(getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 29);
}

void fill_ids(uint64_t node, qv_resource_id_t* ids, unsigned count) {
    for (unsigned k = 0; k < count; ++k) {
        uint64_t r = random64();
        ids[k].id1 = uint32_t(node >> 32);
        ids[k].id2 = uint32_t(node);
        ids[k].id3 = uint32_t(r >> 32);
        ids[k].id4 = uint32_t(r);
    }
}

unsigned class_of(const qv_resource_handle_t* h) { return h->header_halves[0] & CU_RH_CLASS_MASK; }

// The id alphabet: 64 characters that are safe in file names; no '-' or '/'.
constexpr char kIdChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+_";

}  // namespace

extern "C" int cu_gen_rsrc_ids_init_1(void) {
    uint64_t node;
    int rc = cu_get_node_id_1(&node);
    if (rc) return rc;
    return cuext::ok();
}

extern "C" int cu_gen_rsrc_ids_1(qv_resource_id_t* ids, unsigned int count) {
    if (!ids && count) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_gen_rsrc_ids_1");
    uint64_t node;
    int rc = cu_get_node_id_1(&node);
    if (rc) return rc;
    fill_ids(node, ids, count);
    return cuext::ok();
}

extern "C" int cu_gen_rsrc_ids_for_specified_node_1(uint64_t node_id, qv_resource_id_t* ids,
                                                    unsigned int count) {
    if (!ids && count)
        return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_gen_rsrc_ids_for_specified_node_1");
    fill_ids(node_id, ids, count);
    return cuext::ok();
}

extern "C" int cu_gen_resource_handle_ext_1(qv_resource_handle_t* handle, uint32_t id1,
                                            uint32_t id2, uint32_t id3, uint32_t id4,
                                            uint16_t node_number, uint16_t class_id, int fixed) {
    if (!handle) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_gen_resource_handle_ext_1");
    // Only a fixed resource is bound to the node whose id its id carries.
    handle->header_halves[0] =
        uint16_t((class_id & CU_RH_CLASS_MASK) | (fixed ? CU_RH_FIXED | CU_RH_HAS_NODE : 0));
    handle->header_halves[1] = node_number;
    handle->id = qv_resource_id_t{id1, id2, id3, id4};
    return cuext::ok();
}

extern "C" int cu_mk_resource_handle_1(qv_resource_handle_t* handle, qv_resource_id_t id,
                                       uint16_t class_id, int version) {
    if (!handle || version != 1) return fail(1, cuext::M_BAD_HANDLE_ARG, "cu_mk_resource_handle_1");
    return cu_gen_resource_handle_ext_1(handle, id.id1, id.id2, id.id3, id.id4, 0, class_id, 1);
}

extern "C" int cu_rsrc_hndl_cmp_1(const qv_resource_handle_t* a, const qv_resource_handle_t* b) {
    unsigned ca = class_of(a), cb = class_of(b);
    if (ca != cb) return ca < cb ? -1 : 1;
    const uint32_t wa[4] = {a->id.id1, a->id.id2, a->id.id3, a->id.id4};
    const uint32_t wb[4] = {b->id.id1, b->id.id2, b->id.id3, b->id.id4};
    for (int k = 0; k < 4; ++k)
        if (wa[k] != wb[k]) return wa[k] < wb[k] ? -1 : 1;
    return 0;
}

extern "C" int cu_rsrcs_are_same_1(const qv_resource_handle_t* a, const qv_resource_handle_t* b) {
    return cu_rsrc_hndl_cmp_1(a, b) == 0;
}

extern "C" int cu_rsrc_is_fixed_1(const qv_resource_handle_t* handle) {
    return (handle->header_halves[0] & CU_RH_FIXED) != 0;
}

extern "C" unsigned int cu_get_resource_class_id_1(const qv_resource_handle_t* handle) {
    return class_of(handle);
}

extern "C" uint64_t cu_get_resource_node_id_1(const qv_resource_handle_t* handle) {
    return uint64_t(handle->id.id1) << 32 | handle->id.id2;
}

extern "C" qv_resource_id_t cu_get_resource_id_1(qv_resource_handle_t handle) { return handle.id; }

extern "C" qv_resource_id_t cu_get_resource_id_ext_1(const qv_resource_handle_t* handle) {
    return handle->id;
}

// 128 bits as 22 characters of 6 bits, most significant first (the first
// character carries only the top 2 bits).
extern "C" char* cu_rsrc_id_to_string_1(qv_resource_id_t id, char* text) {
    unsigned __int128 v = (unsigned __int128)id.id1 << 96 | (unsigned __int128)id.id2 << 64 |
                          (unsigned __int128)id.id3 << 32 | id.id4;
    for (int k = 21; k >= 0; --k) {
        text[k] = kIdChars[unsigned(v & 63)];
        v >>= 6;
    }
    text[22] = '\0';
    return text;
}

extern "C" int cu_rsrc_id_from_string_1(const char* text, qv_resource_id_t* id) {
    if (!text || !id || std::strlen(text) != 22) return 1;
    unsigned __int128 v = 0;
    for (int k = 0; k < 22; ++k) {
        const char* p = std::strchr(kIdChars, text[k]);
        if (!p || !text[k]) return 1;
        unsigned d = unsigned(p - kIdChars);
        if (k == 0 && d > 3) return 1;
        v = v << 6 | d;
    }
    id->id1 = uint32_t(v >> 96);
    id->id2 = uint32_t(v >> 64);
    id->id3 = uint32_t(v >> 32);
    id->id4 = uint32_t(v);
    return 0;
}
