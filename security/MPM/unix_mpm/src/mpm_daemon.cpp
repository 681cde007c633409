// Authentication through the daemon on TCP/IP: the three requests ("acqc",
// "auth", "acqa") sent through authlink, their replies, and the adoption of
// the session key.  Every secret received is zeroed before it is freed; the
// traces record lengths only.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cas/authlink.h"
#include "mpm_internal.h"
#include "nodeutil/cu_error.h"

namespace {

struct reply_guard {
    hba_reply_t r{};
    ~reply_guard() { hba_release_reply(&r); }
};

// Sends one request and decodes its reply; 0 with the reply when both the
// message and the daemon's result say success.
uint32_t transact(uint32_t request, uint32_t flags, const char* service, const char* host,
                  const uint8_t* data, size_t length, hba_reply_t* reply) {
    hba_request_t q{};
    q.magic = HBA_REQUEST_MAGIC;
    q.version = 1;
    q.flags = flags;
    q.target_service = const_cast<char*>(service);
    q.target_service_length = uint32_t(strlen(service) + 1);
    q.target_host = const_cast<char*>(host);
    q.target_host_length = uint32_t(strlen(host) + 1);
    q.data = const_cast<uint8_t*>(data);
    q.data_length = uint32_t(length);
    sec_buffer_desc payload{0, nullptr};
    int rc = hba_marshal_request(&q, &payload);
    if (rc != 0) return uint32_t(rc);
    cas_xdata_t msg{};
    msg.magic = CAS_XDATA_MAGIC;
    msg.version = CAS_XDATA_VERSION;
    msg.service = CAS_SERVICE_HBA;
    msg.request = request;
    msg.length = uint32_t(payload.length);
    msg.data = static_cast<unsigned char*>(payload.value);
    cas_xdata_t answer{};
    rc = cas_send_request_uds_bind(&msg, &answer);
    mpm__wipe_free(payload.value, size_t(payload.length));
    mpm__trace_text("mpm__daemon_request(): answered", 2, uint32_t(rc), answer.length);
    if (rc != 0) return uint32_t(rc);
    if (answer.status != 0) {
        const uint32_t status = answer.status;
        cas__release_xdata(&answer);
        return status;
    }
    sec_buffer_desc body{int32_t(answer.length), answer.data};
    rc = hba_unmarshal_reply(&body, reply);
    cas__release_xdata(&answer);
    if (rc != 0) return uint32_t(rc);
    if (reply->result != 0) {
        // The daemon's own account of the failure becomes the caller's.
        cu_pset_error_1(reply->error);
        return reply->result;
    }
    return 0;
}

// Adopts an 8-byte DES key with odd parity; nothing else is taken for one.
uint32_t adopt_key(mpm_ctxtkn_t* c, const cas_seckey_t& k) {
    if (k.length == 0) return 0;
    bool odd = k.length == 8 && k.value;
    for (uint32_t i = 0; odd && i < 8; ++i) odd = __builtin_parity(k.value[i]) == 1;
    if (!odd) return mpm__error(MPM_S_INTERNAL_ERR, 20);
    // The schedule is computed as message security computes it for any DES
    // key: through its own decoder of a typed key.
    uint8_t marshalled[20];
    const uint32_t words[3] = {CAS_KEY_TYPE_DES_MD5, 0xffffffffu, 8};
    for (int w = 0; w < 3; ++w)
        for (int b = 0; b < 4; ++b) marshalled[w * 4 + b] = uint8_t(words[w] >> (24 - 8 * b));
    memcpy(marshalled + 12, k.value, 8);
    sec_buffer_desc in{20, marshalled};
    sec_key_desc key{};
    const int rc = sec_unmarshal_typed_key(&in, &key);
    explicit_bzero(marshalled, sizeof marshalled);
    if (rc != 0) return uint32_t(rc);
    if (c->key.value || c->key.schedule) sec_release_typed_key(&c->key);
    c->key = key;
    c->services |= MPM_INTEGRITY;
    if (sec_check_typed_key(CAS_KEY_TYPE_DES_MD5) == 0) c->services |= MPM_PRIVACY;
    cu_set_no_error_1();
    mpm__trace_text("mpm__adopt_key(): session key adopted", 2, k.length, c->services);
    return 0;
}

std::string bytes_of(const unsigned char* p, uint32_t n) {
    return p && n ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// The identity the daemon vouches for: a text within its length.
bool identity_of(const hba_reply_t& r, std::string* id) {
    if (!r.identity || r.identity_length == 0) return false;
    *id = std::string(reinterpret_cast<const char*>(r.identity),
                      strnlen(reinterpret_cast<const char*>(r.identity), r.identity_length));
    return !id->empty();
}

}  // namespace

uint32_t mpm__acquire_client_creds(mpm_ctxtkn_t* c, const std::string& service,
                                   const std::string& host, uint32_t flags, std::string* creds) {
    reply_guard g;
    uint32_t rc =
        transact(CAS_REQUEST_HBA_ACQUIRE, flags, service.c_str(), host.c_str(), nullptr, 0, &g.r);
    if (rc != 0) return rc;
    if (!g.r.creds || g.r.creds_length == 0) return mpm__error(MPM_S_INTERNAL_ERR, 20);
    rc = adopt_key(c, g.r.key);
    if (rc != 0) return rc;
    *creds = bytes_of(g.r.creds, g.r.creds_length);
    return 0;
}

uint32_t mpm__authenticate_client(mpm_ctxtkn_t* c, const uint8_t* creds, size_t length, bool mutual,
                                  std::string* server_creds) {
    reply_guard g;
    uint32_t rc = transact(mutual ? CAS_REQUEST_HBA_ACQAUTH : CAS_REQUEST_HBA_AUTH, mutual ? 1 : 0,
                           "none", "none", creds, length, &g.r);
    if (rc != 0) return rc;
    if (mutual && (!g.r.creds || g.r.creds_length == 0)) return mpm__error(MPM_S_INTERNAL_ERR, 20);
    std::string id;
    if (!identity_of(g.r, &id)) return mpm__error(MPM_S_INTERNAL_ERR, 34);
    rc = adopt_key(c, g.r.key);
    if (rc != 0) return rc;
    char* name = mpm__strdup(id.c_str(), "mpm__hba_authenticate");
    if (!name) return MPM_S_MEMORY_ERR;
    free(c->peer.name);
    c->peer.name = name;
    c->peer.uid = 0xffffffffu;
    if (mutual) *server_creds = bytes_of(g.r.creds, g.r.creds_length);
    return 0;
}

uint32_t mpm__authenticate_server(mpm_ctxtkn_t* c, const uint8_t* creds, size_t length) {
    reply_guard g;
    const uint32_t rc =
        transact(CAS_REQUEST_HBA_AUTH, 0xC00000u, "none", "none", creds, length, &g.r);
    if (rc != 0) return rc;
    std::string id;
    if (!identity_of(g.r, &id)) return mpm__error(MPM_S_INTERNAL_ERR, 34);
    if (!c->target || id != c->target) return mpm__error(MPM_S_AUTHENT_ERR, 11);
    return 0;
}
