// sec_read_host_keys: the RSA keys with which messages to and from a host
// are checked, taken from the trusted host list (another host) or from the
// local host's key files.
#include <cstdlib>
#include <cstring>

#include "has_mss.h"
#include "nodeutil/cu_error.h"
#include "qv/coding.h"
#include "ringlog/ringlog.h"

namespace {

constexpr const char* kMe = "sec_read_host_keys";

// Messages for the lookup results 12, 21 and 30 of one source.
struct LookupMessages {
    const char* lookup;
    int access, missing, lock;
    int lockCode;
};
constexpr LookupMessages kRemote{"sec_get_host_token", MSS_MSG_THL_ACCESS, MSS_MSG_THL_OPEN,
                                 MSS_MSG_THL_LOCK, MSS_S_LOCK_TIMEOUT};
constexpr LookupMessages kLocalPublic{"sec_get_localhost_token", MSS_MSG_PUBK_ACCESS,
                                      MSS_MSG_PUBK_OPEN, MSS_MSG_PUBK_LOCK, MSS_S_KEYFILE_MISSING};
constexpr LookupMessages kLocalPrivate{"sec_get_localhost_token", MSS_MSG_PVTK_ACCESS,
                                       MSS_MSG_PVTK_OPEN, MSS_MSG_PVTK_LOCK, MSS_S_KEYFILE_MISSING};

int mapLookup(int rc, const LookupMessages& m, const char* host) {
    switch (rc) {
        case 0:
            return 0;
        case SEC_S_ARGS_ERR:
            return mss__error(SEC_S_INTERNAL_ERR, MSS_MSG_TKF_INTERNAL, m.lookup, rc, kMe);
        case HAS_S_NO_ACCESS:
            return mss__error(MSS_S_KEYFILE_ACCESS, m.access, kMe);
        case HAS_S_FILE_UNUSABLE:
            return mss__error(MSS_S_KEYFILE_MISSING, m.missing, kMe);
        case HAS_S_LOCK_TIMEOUT:
            return mss__error(m.lockCode, m.lock, kMe);
        case HAS_S_HOST_UNKNOWN:
            if (host) return mss__error(HAS_S_HOST_UNKNOWN, MSS_MSG_HOST_UNKNOWN, host, kMe);
            return rc;
        default:
            return rc;
    }
}

// Fills `key` from the token and releases the token.
int fillKey(sec_buffer_t* token, sec_key_t key) {
    *key = sec_key_desc{};
    const auto* v = static_cast<const uint8_t*>((*token)->value);
    const int length = (*token)->length - 8;
    const uint32_t idType = qv::get_be32(v + 4);
    int rc = 0;
    // An empty key holds no buffer: releasing a key frees only a value of
    // non-zero length.
    void* copy = length > 0 ? std::malloc(size_t(length)) : nullptr;
    if (length > 0 && !copy) {
        rc = mss__error(SEC_S_MEMORY_ERR, MSS_MSG_TKF_MEMORY, kMe, length);
    } else {
        if (length > 0) std::memcpy(copy, v + 8, size_t(length));
        key->type = idType == SEC_HOSTID_RSA512    ? SEC_KEY_RSA512_SHA
                    : idType == SEC_HOSTID_RSA1024 ? SEC_KEY_RSA1024_SHA
                                                   : 0;
        key->version = 0;
        key->length = length > 0 ? length : 0;
        key->value = copy;
    }
    sec_release_host_token(token);
    return rc;
}

int readLocal(int kind, const LookupMessages& m, sec_key_t key) {
    sec_buffer_t token = nullptr;
    if (int rc = mapLookup(sec_get_localhost_token(kind, &token), m, nullptr)) return rc;
    return fillKey(&token, key);
}

}  // namespace

int sec_read_host_keys(const char* host, sec_key_t private_key, sec_key_t public_key) {
    mss__trace(369, 370, {mss__tv(host), mss__tv(private_key), mss__tv(public_key)});
    if (mss__api_level() == 8) {
        const char* t = host && *host ? host : "<none>";
        tr_record_data_1(MSS_TRACE_COMPONENT, 372, 1, t, int(std::strlen(t)));
    }
    mss__init();
    // A cancelled thread, or a failure after one key was filled, leaves no
    // key behind that the caller would not expect to own.
    struct Outputs {
        sec_key_t filled[2] = {nullptr, nullptr};
        ~Outputs() {
            for (sec_key_t k : filled) sec_release_typed_key(k);
        }
    } outputs;
    cu_set_no_error_1();
    int rc = 0;
    const bool remote = host && *host;
    if (!private_key && !public_key) {
        rc = mss__arg_error(kMe, 3, 0);
    } else if (remote && private_key) {
        rc = mss__arg_error(kMe, 2, mss__tv(private_key));
    } else if (remote) {
        sec_buffer_t token = nullptr;
        rc = mapLookup(sec_get_host_token(host, &token), kRemote, host);
        if (!rc) rc = fillKey(&token, public_key);
        if (!rc) outputs.filled[0] = public_key;
    } else {
        if (public_key) rc = readLocal(SEC_LOCALHOST_PUBLIC, kLocalPublic, public_key);
        if (!rc && public_key) outputs.filled[0] = public_key;
        if (!rc && private_key) rc = readLocal(SEC_LOCALHOST_PRIVATE, kLocalPrivate, private_key);
        if (!rc && private_key) outputs.filled[1] = private_key;
    }
    if (!rc) outputs.filled[0] = outputs.filled[1] = nullptr;  // handed to the caller
    mss__trace(373, 374, {uint32_t(rc)});
    return rc;
}
