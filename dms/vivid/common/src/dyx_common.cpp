#include "vivid/dyx_common.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "nodeutil/cu_ext.h"
#include "secgate/secgate.h"

namespace DYX_COMMON {
namespace {

constexpr uint32_t kIntegrity = 0x100000;  // the trailer is made and checked
constexpr std::size_t kMaxHostName = 100;
constexpr int kResolveTries = 10;

std::mutex resolver_lock;

// The bytes one element adds to the signed string.
std::string elementBytes(const qv_structured_data_element_t& e) {
    char digits[32];
    switch (e.data_type) {
        case QV_INT32:
            std::snprintf(digits, sizeof digits, "%" PRIi32, e.value.val_int32);
            break;
        case QV_UINT32:
            std::snprintf(digits, sizeof digits, "%" PRIu32, e.value.val_uint32);
            break;
        case QV_INT64:
            std::snprintf(digits, sizeof digits, "%" PRIi64, e.value.val_int64);
            break;
        case QV_UINT64:
            std::snprintf(digits, sizeof digits, "%" PRIu64, e.value.val_uint64);
            break;
        case QV_CHAR_PTR:
            return e.value.ptr_char ? std::string(e.value.ptr_char) : std::string();
        case QV_BINARY_PTR:
            if (!e.value.ptr_binary) return {};
            return std::string(reinterpret_cast<const char*>(e.value.ptr_binary->data),
                               e.value.ptr_binary->length);
        default:
            return {};
    }
    return digits;
}

qv_array_t* newStringArray(const char* text) {
    auto* array = static_cast<qv_array_t*>(std::calloc(1, sizeof(qv_array_t)));
    if (!array) return nullptr;
    array->element_count = 1;
    array->elements[0].ptr_char = strndup(text, kMaxHostName);
    if (!array->elements[0].ptr_char) {
        std::free(array);
        return nullptr;
    }
    return array;
}

bool sameValue(const qv_value_t& a, const qv_value_t& b, qv_data_type_t type, uint64_t flags) {
    switch (type) {
        case QV_INT32:
            return a.val_int32 == b.val_int32;
        case QV_UINT32:
            return a.val_uint32 == b.val_uint32;
        case QV_INT64:
            return a.val_int64 == b.val_int64;
        case QV_UINT64:
            return a.val_uint64 == b.val_uint64;
        case QV_FLOAT32:
            return a.val_float32 == b.val_float32;
        case QV_FLOAT64:
            return a.val_float64 == b.val_float64;
        case QV_CHAR_PTR:
            if (!a.ptr_char || !b.ptr_char) return false;
            return (flags & 4) ? strcasecmp(a.ptr_char, b.ptr_char) == 0
                               : std::strcmp(a.ptr_char, b.ptr_char) == 0;
        default:
            return false;
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int marshalSD(const qv_structured_data_element_t* elements, int count, sec_buffer_desc& out) {
    if (!elements || count < 1) return 1;
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += elementBytes(elements[i]);
    if (bytes.empty()) return 3;
    void* block = std::malloc(bytes.size());
    if (!block) return 4;
    std::memcpy(block, bytes.data(), bytes.size());
    out.length = int32_t(bytes.size());
    out.value = block;
    return 0;
}

int signSD(const qv_structured_data_element_t* elements, int count, sec_buffer_t key,
           sec_buffer_t signature) {
    sec_buffer_desc marshalled{0, nullptr};
    if (int rc = marshalSD(elements, count, marshalled)) return -rc;
    const int rc = sec_prepare_message(key, kIntegrity, &marshalled, signature);
    std::free(marshalled.value);
    return rc;
}

int verifySD(const qv_structured_data_element_t* elements, int count, sec_buffer_t key,
             sec_buffer_t signature) {
    sec_buffer_desc marshalled{0, nullptr};
    if (int rc = marshalSD(elements, count, marshalled)) return rc;
    const int rc = sec_process_message(key, kIntegrity, &marshalled, signature);
    std::free(marshalled.value);
    return rc == 0 ? 0 : 5;
}

int sec2binary(const sec_buffer_desc* buffer, qv_binary_t*& out) {
    const uint32_t length = buffer && buffer->length > 0 ? uint32_t(buffer->length) : 0;
    auto* binary =
        static_cast<qv_binary_t*>(std::malloc(offsetof(qv_binary_t, data) + (length ? length : 1)));
    if (!binary) return 1;
    binary->length = length;
    if (length) std::memcpy(binary->data, buffer->value, length);
    out = binary;
    return 0;
}

void binary2sec(qv_binary_t* binary, sec_buffer_desc* buffer) {
    if (!buffer) return;
    buffer->length = binary ? int32_t(binary->length) : 0;
    buffer->value = binary ? binary->data : nullptr;
}

char* SecBufferConvert::convertKeyToASCII(const unsigned char* bytes, std::size_t length) {
    if (!bytes || length == 0) return nullptr;
    auto* text = static_cast<char*>(std::malloc(2 * length + 1));
    if (!text) return nullptr;
    for (std::size_t i = 0; i < length; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}

unsigned char* SecBufferConvert::convertASCIIToKey(const char* text, std::size_t* length) {
    if (!text) return nullptr;
    const std::size_t pairs = std::strlen(text) / 2;
    auto* bytes = static_cast<unsigned char*>(std::malloc(pairs ? pairs : 1));
    if (!bytes) return nullptr;
    for (std::size_t i = 0; i < pairs; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            std::free(bytes);
            return nullptr;
        }
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (length) *length = pairs;
    return bytes;
}

int fetchConnectivityNames(const char* peer, qv_array_t** out, uint64_t flags) {
    if (flags > 15) return 1;
    if (!peer || !out) return 2;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);  // any port: connecting a UDP socket sends nothing
    if (inet_pton(AF_INET, peer, &target.sin_addr) != 1) {
        hostent* entry = nullptr;
        int rc = -1;
        for (int i = 0; i < kResolveTries; ++i) {
            rc = cu_gethostbyname_1(peer, &entry);
            if (rc == 0 && entry) break;
        }
        if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0]) return rc ? 2 : 3;
        std::memcpy(&target.sin_addr, entry->h_addr_list[0], sizeof target.sin_addr);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 4;
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        close(fd);
        return 5;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    const int got = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    close(fd);
    if (got != 0) return 6;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted);
    qv_array_t* array = nullptr;
    if (flags & 1) {
        std::lock_guard<std::mutex> hold(resolver_lock);
        char name[kMaxHostName + 1] = "";
        ip2hostname(dotted, name, sizeof name);
        array = newStringArray(name);
    } else {
        array = newStringArray(dotted);
    }
    if (!array) return 7;
    *out = array;
    return 0;
}

int fetchLocalHostPrimaryHostnames(qv_array_t** out, uint64_t flags) {
    if (flags & 2) return 666;
    char local[256] = "";
    if (gethostname(local, sizeof local - 1) != 0) return 1;
    hostent* entry = nullptr;
    if (cu_gethostbyname_1(local, &entry) != 0 || !entry || !entry->h_name) return 2;
    qv_array_t* array = newStringArray(entry->h_name);
    if (!array) return 3;
    if (out)
        *out = array;
    else
        freeStringArray(array);
    return 0;
}

int ip2hostname(const char* ip, char** out) {
    char name[kMaxHostName + 1];
    if (ip2hostname(ip, name, sizeof name) != 0) return 1;
    char* copy = strdup(name);
    if (!copy) return 1;
    *out = copy;
    return 0;
}

int ip2hostname(const char* ip, char* buffer, std::size_t size) {
    in_addr address{};
    if (!ip || !buffer || size == 0 || inet_pton(AF_INET, ip, &address) != 1) return 1;
    hostent* entry = nullptr;
    if (cu_gethostbyaddr_1(&address, sizeof address, AF_INET, &entry) != 0 || !entry ||
        !entry->h_name)
        return 1;
    std::snprintf(buffer, size, "%s", entry->h_name);
    return 0;
}

// Callers of this form tell failure by *out staying as it was.
int hostname2ip(const char* name, char** out) {
    char dotted[INET_ADDRSTRLEN];
    if (!out || hostname2ip(name, dotted, sizeof dotted) != 0) return 0;
    if (char* copy = strdup(dotted)) *out = copy;
    return 0;
}

int hostname2ip(const char* name, char* buffer, std::size_t size) {
    if (!name || !buffer) return 1;
    hostent* entry = nullptr;
    if (cu_gethostbyname_1(name, &entry) != 0 || !entry || entry->h_addrtype != AF_INET ||
        !entry->h_addr_list[0])
        return 1;
    char dotted[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, entry->h_addr_list[0], dotted, sizeof dotted)) return 1;
    if (std::strlen(dotted) >= size) return 1;
    std::memcpy(buffer, dotted, std::strlen(dotted) + 1);
    return 0;
}

bool isElementOf(qv_value_t value, const qv_array_t* array, qv_data_type_t type, uint64_t flags) {
    if (!array) return false;
    for (uint32_t i = 0; i < array->element_count; ++i)
        if (sameValue(value, array->elements[i], type, flags)) return true;
    return false;
}

bool areEqual(const qv_array_t* first, const qv_array_t* second, qv_data_type_t type,
              uint64_t flags) {
    if (!first) return true;
    for (uint32_t i = 0; i < first->element_count; ++i)
        if (!isElementOf(first->elements[i], second, type, flags)) return false;
    return true;
}

void freeStringArray(qv_array_t* array) {
    if (!array) return;
    for (uint32_t i = 0; i < array->element_count; ++i) std::free(array->elements[i].ptr_char);
    std::free(array);
}

}  // namespace DYX_COMMON
