// The host-based authentication service 'hbas': credentials that prove the
// client's host ('acqc'), their verification by the target's daemon
// ('auth'), and both at once with mutual credentials back to the client
// ('acqa').
//
// Who encrypts with which key: the encrypted data is encrypted with the
// client host's private key, so that only a verifier holding that host's
// public key in its trusted host list can open it and thereby knows which
// host made it; only the DES session key inside is encrypted with the
// target host's public key, so that only the target can extract it.
//
// Every buffer that held a key, credentials or an identity is zeroed before
// it is freed (hba__clear_free; the codec's release routines zero too).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/time.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "casd_internal.h"
#include "msgguard/msgguard_has.h"
#include "vesmora/kryl.h"

namespace {

constexpr int kStatusMemory = 6, kStatusInvalid = 9, kStatusDecrypt = 12, kStatusContent = 13,
              kStatusUntrusted = 16, kStatusInternal = 23, kStatusMismatch = 31,
              kStatusExpired = 33;
constexpr int kErrIdCreds = 31;  // the error id of the credentials' own failures

int argError(const char* routine, int position, uintptr_t value) {
    return cas__error(kStatusInternal, CASD_M_2651_119, routine, position, unsigned(value));
}

int memoryError(int line) { return cas__error(kStatusMemory, CAS_M_2651_003, __FILE__, line); }

// One step of a request timed for the Perf trace (point `id` at Perf
// `level`); the clock is read only while Perf tracing is on.
template <class Step>
int timed(uint32_t id, int level, const char* what, Step&& step) {
    const uint64_t start = casd_counter();
    const int rc = step();
    casd_tr_elapsed(id, level, what, start);
    return rc;
}

void freeSeckey(hba_skey_t* key) {
    hba__clear_free(key->value, key->length);
    *key = hba_skey_t{};
}

// A text copy (NUL counted in *length) that is zeroed when freed.
char* textCopy(const std::string& text, uint32_t* length) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *length = uint32_t(text.size() + 1);
    return copy;
}

std::string textOf(const char* text, uint32_t length) {
    if (text == nullptr || length == 0) return {};
    return std::string(text, strnlen(text, length));
}

// The test build shifts the daemon's clock by QV_CASD_CLOCK_SHIFT seconds;
// the delivered program has no hook and ignores the variable.
int64_t clockShift() {
    static const int64_t shift = [] {
        const char* text =
            casd__test_hook != nullptr ? std::getenv("QV_CASD_CLOCK_SHIFT") : nullptr;
        return text != nullptr ? int64_t(std::strtoll(text, nullptr, 10)) : int64_t(0);
    }();
    return shift;
}

int readClock(int64_t* now, const char* caller) {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0)
        return cas__error(kStatusInternal, CASD_M_2651_118, "gettimeofday", errno, caller);
    *now = int64_t(tv.tv_sec) + clockShift();
    return 0;
}

// ---- replay: the accepted encrypted data of the window ----------------------------

// A digest of every encrypted data accepted while the age check is on, kept
// until its stamp leaves the window: the same credentials presented again
// within the window are refused.  Entries older than the window can no
// longer pass the age check anyway, so the table holds one window's worth.
struct ReplayTable {
    std::mutex lock;
    std::map<std::array<uint8_t, 20>, int64_t> seen;  // digest -> when it leaves the window
};
ReplayTable& replayTable() {
    static ReplayTable table;
    return table;
}

// 0 when the credentials were not seen in the window (they are remembered
// now), else 9.  What is remembered is the opened data as this daemon
// encodes it, not the cipher's bytes: those have other forms that open to
// the same data (a block plus the modulus, which RSA reduces; a block
// repeated after the end label, which the decoder skips), and each such
// copy of accepted credentials passed as new.
int replayCheck(const hba_encdata_t* encdata) {
    if (cas__hcred_ttl == 0) return 0;
    int64_t now = 0;
    if (int rc = readClock(&now, "hba__verify_creds")) return rc;
    sec_buffer_desc canonical{};
    if (int rc = hba_marshal_encdata(encdata, &canonical))
        return cas__error(kStatusInternal, CASD_M_2651_118, "hba_marshal_encdata", rc,
                          "hba__verify_creds");
    std::array<uint8_t, 20> digest{};
    Kryl_sha_t ctx;
    Kryl_sha(Kryl_shaInit(&ctx), static_cast<const uint8_t*>(canonical.value),
             size_t(canonical.length), digest.data());
    hba__clear_free(canonical.value, size_t(canonical.length));
    const uint32_t stamp = encdata->timestamp;
    ReplayTable& table = replayTable();
    std::lock_guard<std::mutex> hold(table.lock);
    for (auto i = table.seen.begin(); i != table.seen.end();)
        i = i->second < now ? table.seen.erase(i) : std::next(i);
    if (!table.seen.emplace(digest, int64_t(stamp) + cas__hcred_ttl).second) {
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 211, "credentials replayed (stamp %u)", stamp);
        return cas__error(kStatusInvalid, CAS_M_2651_130);
    }
    return 0;
}

// ---- reasons of a failed version 2 entry ------------------------------------------

constexpr unsigned kReasonUntrusted = 0x01, kReasonDecrypt = 0x02, kReasonVersion = 0x04,
                   kReasonContent = 0x08, kReasonTarget = 0x10;

const char* reasonText(unsigned reason) {
    switch (reason) {
        case kReasonUntrusted:
            return "Not found in trusted host list";
        case kReasonDecrypt:
            return "Cannot decrypt credential data";
        case kReasonVersion:
            return "Unsupported cedential version";
        case kReasonContent:
            return "Credential data content problem";
        default:
            return "Target identity mis-match";
    }
}

int statusOfReasons(unsigned reasons) {
    if (reasons & kReasonTarget) return kStatusMismatch;
    if (reasons & kReasonContent) return kStatusContent;
    if (reasons & kReasonVersion) return kStatusInvalid;
    if (reasons & kReasonDecrypt) return kStatusDecrypt;
    return kStatusUntrusted;
}

bool isLoopback(const char* text, uint32_t type) {
    if (text == nullptr) return false;
    if (type == HBA_C_IDV_TYPE_HOSTNAME) return strcasecmp(text, hba__local_hostnames[0]) == 0;
    for (const char* a : hba__local_hostaddrs)
        if (strcasecmp(text, a) == 0) return true;
    return false;
}

const char* credsHostText(const hba_creds_t* creds, std::string* joined) {
    if (creds->version == HBA_C_CREDS_V1) return creds->source != nullptr ? creds->source : "";
    if (creds->source_list != nullptr)
        for (uint32_t i = 0; i < creds->source_list->count; ++i) {
            if (!joined->empty()) *joined += ' ';
            *joined += creds->source_list->entries[i].value;
            if (joined->size() > 1024) {
                joined->resize(1024);
                *joined += "...";
                break;
            }
        }
    return joined->c_str();
}

// What a credential with (or without) a session key allows, for the trace.
const char* keyNote(uint32_t key_length) {
    return key_length != 0 ? "Credential supports possible data integrity and data privacy"
                           : "Data integrity and data privacy not possible with this credential";
}

}  // namespace

void hba__replay_reset(void) {
    ReplayTable& table = replayTable();
    std::lock_guard<std::mutex> hold(table.lock);
    table.seen.clear();
}

// ---- records -----------------------------------------------------------------------

void hba__request_delete(hba_request_t* request) {
    if (request != nullptr) hba_release_request(request);
}

void hba__reply_delete(hba_reply_t* reply, int keep) {
    if (reply == nullptr) return;
    if (reply->error != nullptr) cu_rel_error_1(reply->error);
    reply->error = nullptr;
    if (!keep) {
        hba__clear_free(reply->creds, reply->creds_length);
        hba__clear_free(reply->identity, reply->identity_length);
        freeSeckey(&reply->key);
    }
    std::memset(reply, 0, sizeof *reply);
}

int hba__request_create(const sec_buffer_desc* payload, hba_request_t* request) {
    CasdRoutine r("hba__request_create");
    casd_tr(CAS_TRC_INFO, {8}, 245, "request decoding entered");
    if (payload == nullptr || payload->length <= 0 || payload->value == nullptr) {
        casd_tr(CAS_TRC_ERRORS, {1}, 246, "hba__request_create: bad argument 1");
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 247, "hba__request_create: bad argument 1 (%p)",
                static_cast<const void*>(payload));
        return r.leave(argError(r.name, 1, uintptr_t(payload)));
    }
    if (request == nullptr) return r.leave(argError(r.name, 2, 0));
    if (int rc = hba_unmarshal_request(payload, request)) {
        hba_release_request(request);
        return r.leave(rc);
    }
    const char* check = request->magic != HBA_REQUEST_MAGIC ? "HBA__REQUEST_CHECK_MAGIC()"
                        : request->version != 1             ? "HBA__REQUEST_CHECK_VERSION()"
                                                            : nullptr;
    if (check != nullptr) {
        hba_release_request(request);
        return r.leave(cas__error(kStatusInternal, CASD_M_2651_118, check, 1, r.name));
    }
    const char* service = request->target_service != nullptr && *request->target_service
                              ? request->target_service
                              : "[null]";
    const char* host =
        request->target_host != nullptr && *request->target_host ? request->target_host : "[null]";
    casd_tr(CAS_TRC_INFO, {4}, 131, "request: target service %s, target host %s", service, host);
    casd_tr(CAS_TRC_INFO, {8}, 132,
            "request: magic 0x%08x, version %u, flags 0x%08x, target service %s, target host %s",
            request->magic, request->version, request->flags, service, host);
    return r.leave(0);
}

// ---- time stamps -------------------------------------------------------------------

int hba__timestamp(uint32_t* seconds) {
    int64_t now = 0;
    if (int rc = readClock(&now, "hba__timestamp")) {
        *seconds = 0;
        return rc;
    }
    *seconds = uint32_t(now);
    return 0;
}

// Symmetric: a stamp too far ahead fails as one too old.  A stamp of 0 is
// as far from now as can be, so it passes only while the check is off.
int hba__encdata_check_timestamp(const hba_encdata_t* encdata) {
    if (cas__hcred_ttl == 0) return 0;
    int64_t now = 0;
    if (int rc = readClock(&now, "hba__encdata_check_timestamp")) return rc;
    const int64_t age = now - int64_t(encdata->timestamp);
    if ((age < 0 ? -age : age) > int64_t(cas__hcred_ttl)) {
        casd_tr(CAS_TRC_ERRORS, {1}, 207, "credentials expired");
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 208, "credentials expired: stamp %u, time to live %d",
                encdata->timestamp, cas__hcred_ttl);
        return cas__error(kStatusExpired, CAS_M_2651_129);
    }
    return 0;
}

// ---- session keys ------------------------------------------------------------------

int hba__skey_create_new(hba_skey_t* key) {
    if (key == nullptr) return argError("hba__skey_create_new", 1, 0);
    const uint64_t start = casd_counter();
    auto* bytes = static_cast<unsigned char*>(std::malloc(8));
    if (bytes == nullptr) return memoryError(__LINE__);
    do {
        cas__random_generator(8, bytes);
        cas__des_fix_key_parity(bytes);
    } while (cas__des_is_weak_key(bytes));
    key->type = CAS_KEY_TYPE_DES_MD5;
    key->length = 8;
    key->value = bytes;
    casd_tr_elapsed(25, 3, "hba__skey_create_new", start);
    return 0;
}

namespace {

int hba__skey_encrypt(const hba_buffer_t* target_key, const hba_skey_t* key, uint32_t* key_type,
                      hba_buffer_t* encrypted) {
    static const char* const me = "hba__skey_encrypt";
    if (target_key == nullptr || target_key->value == nullptr) return argError(me, 1, 0);
    if (key == nullptr || key->value == nullptr) return argError(me, 2, 0);
    const uint64_t start = casd_counter();
    hba_buffer_t copy{int32_t(key->length), std::malloc(key->length)};
    if (copy.value == nullptr) return memoryError(__LINE__);
    std::memcpy(copy.value, key->value, key->length);
    if (int rc = hba__crypt_encdata(target_key, &copy)) {
        hba__free_buffer(&copy);
        return rc;
    }
    casd_tr_elapsed(27, 3, "hba__skey_encrypt", start);
    *key_type = key->type;
    *encrypted = copy;
    return 0;
}

}  // namespace

// Only whole RSA blocks are decrypted: any other length (the old one-byte
// key of a 26-byte field among them) is refused, never turned into a key a
// peer could guess.
int hba__skey_extract(int selector, const hba_buffer_t* encrypted, hba_skey_t* key) {
    static const char* const me = "hba__skey_extract";
    if (encrypted == nullptr || encrypted->value == nullptr || encrypted->length <= 0)
        return argError(me, 2, 0);
    if (key == nullptr) return argError(me, 3, 0);
    hba_buffer_t private_key{};
    if (int rc = hba__crypt_get_local_id(selector, &private_key)) return rc;
    hba_buffer_t copy{encrypted->length, std::malloc(size_t(encrypted->length))};
    int rc = 0;
    if (copy.value == nullptr) {
        rc = memoryError(__LINE__);
    } else {
        std::memcpy(copy.value, encrypted->value, size_t(encrypted->length));
        rc = hba__crypt_decdata(&private_key, &copy);
    }
    if (rc == 0 && copy.length < 8) rc = cas__error(kStatusDecrypt, CAS_M_2651_130);
    if (rc == 0) {
        key->value = static_cast<unsigned char*>(std::malloc(8));
        if (key->value == nullptr) {
            rc = memoryError(__LINE__);
        } else {
            std::memcpy(key->value, copy.value, 8);
            key->length = 8;
        }
    }
    hba__free_buffer(&copy);
    hba__free_buffer(&private_key);
    return rc;
}

// ---- credentials -------------------------------------------------------------------

int hba__get_creds_isresolve(uint32_t flags) { return (flags & HBA_F_NO_RESOLVE) ? 2 : 1; }

int hba__get_creds_isaddr(const char* text) {
    if (text == nullptr) return 0;
    const char* at = std::strchr(text, '@');
    const char* host = at != nullptr ? at + 1 : text;
    in_addr v4{};
    if (inet_pton(AF_INET, host, &v4) == 1) return v4.s_addr != 0 ? 1 : 0;
    in6_addr v6{};
    return inet_pton(AF_INET6, host, &v6) == 1 ? 1 : 0;
}

namespace {

// Releases a credentials record; with `keep` its client host stays (it is
// an identity's).
void hba__creds_delete(hba_creds_t* creds, int keep) {
    if (keep) {
        creds->source = nullptr;
        creds->source_list = nullptr;
    }
    hba_release_creds(creds);
}

// Releases an encrypted-data record; with `keep` its client host, user name
// and encrypted session key stay.
void hba__encdata_delete(hba_encdata_t* encdata, int keep) {
    if (keep) {
        encdata->source = nullptr;
        encdata->source_list = nullptr;
        encdata->user = nullptr;
        encdata->session_key = nullptr;
        encdata->session_key_length = 0;
    }
    hba_release_encdata(encdata);
}

int fill_encdata(const hba_request_t* request, hba_user_t* identity, uint32_t version,
                 hba_encdata_t* encdata) {
    const char* me = version == 1 ? "hba__get_cred_encdata_v1" : "hba__get_cred_encdata_v2";
    if (request == nullptr) return argError(me, 1, 0);
    if (identity == nullptr) return argError(me, 2, 0);
    if (encdata == nullptr) return argError(me, 3, 0);
    std::string target = textOf(request->target_service, request->target_service_length) + "@" +
                         textOf(request->target_host, request->target_host_length);
    std::memset(encdata, 0, sizeof *encdata);
    encdata->magic = HBA_ENCDATA_MAGIC;
    encdata->version = version;
    if (version == 1) {
        encdata->target = textCopy(target, &encdata->target_length);
        if (encdata->target == nullptr)
            return cas__error(kStatusInternal, CAS_M_2651_102, me, int(target.size() + 1));
        encdata->source = identity->host_name;
        encdata->source_length = identity->host_length;
    } else {
        encdata->target_list =
            static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
        if (encdata->target_list == nullptr)
            return cas__error(kStatusMemory, CAS_M_2651_102, me, 8);
        if (int rc =
                hba__add_host_to_list(target.c_str(), HBA_C_IDV_TYPE_IPADDR, encdata->target_list))
            return rc;
        encdata->source_list = identity->host_list;
    }
    explicit_bzero(target.data(), target.size());
    encdata->user = identity->name;
    encdata->user_length = identity->name_length;
    return 0;
}

// The encrypted data of version 1 credentials names the client host by its
// name, that of version 2 by its identity list.
int hba__get_cred_encdata_v1(const hba_request_t* request, hba_user_t* identity,
                             hba_encdata_t* encdata) {
    return fill_encdata(request, identity, HBA_C_CREDS_V1, encdata);
}

int hba__get_cred_encdata_v2(const hba_request_t* request, hba_user_t* identity,
                             hba_encdata_t* encdata) {
    return fill_encdata(request, identity, HBA_C_CREDS_V2, encdata);
}

// Fresh random filler in every encrypted data made.  Credentials without a
// session key (mutual ones always, and those for a target without a listed
// key) are otherwise fixed by the hosts, the user, the target and the
// second of the stamp, and the RSA blocks add nothing random: two acquired
// within one second would be the same bytes, which the verifier's replay
// check refuses as one credential presented twice.
constexpr uint32_t kFillerLength = 16;

int fill_filler(hba_encdata_t* encdata) {
    auto* bytes = static_cast<unsigned char*>(std::malloc(kFillerLength));
    if (bytes == nullptr) return memoryError(__LINE__);
    cas__random_generator(kFillerLength, bytes);
    encdata->bytes_e9 = bytes;
    encdata->bytes_e9_length = kFillerLength;
    return 0;
}

int constructFailure(const char* routine, int rc) {
    return cas__error(rc, CAS_M_2651_135, routine, rc);
}

}  // namespace

int hba__get_creds(const hba_request_t* request, hba_user_t* identity,
                   const hba_buffer_t* private_key, const char* override_name, hba_reply_t* reply) {
    CasdRoutine r("hba__get_creds");
    if (request == nullptr || identity == nullptr || private_key == nullptr || reply == nullptr)
        return r.leave(argError(r.name, request == nullptr ? 1 : identity == nullptr ? 2 : 3, 0));
    const char* target_host = request->target_host != nullptr ? request->target_host : "";
    uint32_t version = HBA_C_CREDS_V1, idtype = 0;
    int rc;
    const uint64_t t0 = casd_counter();
    if (hba__get_creds_isresolve(request->flags) == 1) {
        casd_tr(CAS_TRC_INFO, {8}, 156, "HBA_C_CREDS_V1: SEC_F_NO_RESOLVE not set");
        rc = hba__get_hostauthd_client_hostname_v1(identity, override_name);
    } else if (hba__get_creds_isaddr(target_host)) {
        casd_tr(CAS_TRC_INFO, {8}, 156,
                "SEC_F_NO_RESOLVE set and\n\ttarget host in IP address format");
        version = HBA_C_CREDS_V2, idtype = HBA_C_IDV_TYPE_IPADDR;
        rc = hba__get_hostauthd_client_ipaddr_v2(identity, override_name);
    } else {
        casd_tr(CAS_TRC_INFO, {8}, 156,
                "SEC_F_NO_RESOLVE set BUT\n\ttarget host NOT IP address <- WARNING");
        version = HBA_C_CREDS_V2, idtype = HBA_C_IDV_TYPE_HOSTNAME;
        rc = hba__get_hostauthd_client_hostname_v2(identity, override_name, SEC_F_NO_RESOLVE);
    }
    if (rc != 0) return r.leave(rc);
    casd_tr_elapsed(271, 3, "credentials: identity", t0);

    hba_creds_t creds{};
    hba_encdata_t encdata{};
    creds.magic = HBA_CREDS_MAGIC;
    creds.version = version;
    creds.word_c3 = idtype;
    if (version == 1) {
        creds.source = identity->host_name;
        creds.source_length = identity->host_length;
    } else {
        creds.source_list = identity->host_list;
    }
    hba_skey_t key{};
    sec_buffer_desc plain{}, encoded{};
    const uint64_t t1 = casd_counter();
    rc = version == HBA_C_CREDS_V1 ? hba__get_cred_encdata_v1(request, identity, &encdata)
                                   : hba__get_cred_encdata_v2(request, identity, &encdata);
    if (rc == 0) rc = hba__timestamp(&encdata.timestamp);
    if (rc == 0) rc = fill_filler(&encdata);
    casd_tr_elapsed(272, 3, "credentials: encrypted data", t1);
    if (rc == 0 && !(request->flags & HBA_F_NO_SESSION_KEY)) {
        hba_buffer_t target_key{}, encrypted_key{};
        int krc = timed(273, 3, "credentials: target key",
                        [&] { return hba__crypt_get_target_id(target_host, &target_key); });
        if (krc != 0) {
            casd_tr(CAS_TRC_INFO, {4}, 143, "target key lookup failed (%d)", krc);
            casd_tr(CAS_TRC_INFO, {8}, 144, "target key lookup of %s failed (%d)", target_host,
                    krc);
        }
        if (krc == 0 && (krc = timed(274, 3, "credentials: session key",
                                     [&] { return hba__skey_create_new(&key); })) != 0)
            casd_tr(CAS_TRC_INFO, {4, 8}, 149, "session key creation failed (%d)", krc);
        if (krc == 0 && (krc = timed(275, 3, "credentials: session key encryption", [&] {
                             return hba__skey_encrypt(&target_key, &key, &encdata.word_e7,
                                                      &encrypted_key);
                         }))) {
            casd_tr(CAS_TRC_INFO, {1}, 151, "session key encryption failed");
            casd_tr(CAS_TRC_INFO, {4, 8}, 152, "session key encryption failed (%d)", krc);
        }
        if (krc == 0) {
            encdata.session_key = static_cast<unsigned char*>(encrypted_key.value);
            encdata.session_key_length = uint32_t(encrypted_key.length);
        } else {
            freeSeckey(&key);
            encdata.word_e7 = 0;
        }
        hba__free_buffer(&target_key);
        cu_set_no_error_1();
    }
    const uint64_t t2 = casd_counter();
    if (rc == 0 && (rc = hba_marshal_encdata(&encdata, &plain)) != 0)
        rc = constructFailure("hba_marshal_encdata", rc);
    casd_tr_elapsed(276, 3, "credentials: encrypted data encoding", t2);
    if (rc == 0 && (rc = timed(277, 3, "credentials: encrypted data encryption",
                               [&] { return hba__crypt_encdata(private_key, &plain); })) != 0)
        rc = constructFailure("hba__crypt_encdata", rc);
    if (rc == 0) {
        creds.encdata = static_cast<unsigned char*>(plain.value);
        creds.encdata_length = uint32_t(plain.length);
        plain = sec_buffer_desc{};
        if ((rc = hba_marshal_creds(&creds, &encoded)) != 0)
            rc = constructFailure("hba_marshal_creds", rc);
    }
    if (rc == 0) {
        reply->creds = static_cast<unsigned char*>(encoded.value);
        reply->creds_length = uint32_t(encoded.length);
        reply->key = key;
        key = hba_skey_t{};
        casd_tr(CAS_TRC_INFO, {4, 8}, version == 1 ? 242 : 243,
                "credentials made: version %u, user %s, target %s@%s; %s", version,
                identity->name != nullptr ? identity->name : "",
                request->target_service != nullptr ? request->target_service : "", target_host,
                keyNote(reply->key.length));
    }
    freeSeckey(&key);
    hba__clear_free(plain.value, size_t(plain.length > 0 ? plain.length : 0));
    // The client host and the user name are the identity's; the encrypted
    // session key is building's own.
    hba_buffer_t encrypted_key{int32_t(encdata.session_key_length), encdata.session_key};
    hba__free_buffer(&encrypted_key);
    hba__creds_delete(&creds, 1);
    hba__encdata_delete(&encdata, 1);
    casd_tr(CAS_TRC_INFO, {8}, 158, "credential building ended: status %d", rc);
    return r.leave(rc);
}

// ---- verification ------------------------------------------------------------------

namespace {

// The status a step returns, with the error object set to the details:
// cas__error makes the status the error id, so the few statuses whose error
// id differs set both.
int credsError(int status, int index, int errid) {
    cas__error(errid, index);
    return status;
}

// Opens the encrypted data with the source host's public key.  A cipher
// that is not whole blocks of that key (the list holds an older key of
// another size) keeps its own status and message, which say so.
int hba__verify_cred_get_encdata(const char* host, const hba_buffer_t* key,
                                 const hba_creds_t* creds, hba_encdata_t* encdata) {
    hba_buffer_t copy{int32_t(creds->encdata_length), std::malloc(creds->encdata_length + 1)};
    if (copy.value == nullptr)
        return cas__error(kStatusMemory, CAS_M_2651_102, "hba__verify_cred_get_encdata",
                          int(creds->encdata_length));
    std::memcpy(copy.value, creds->encdata, creds->encdata_length);
    int rc = hba__crypt_decdata(key, &copy);
    if (rc != 0 && rc != kStatusMemory && rc != SEC_S_CRYPTO_ERR) {
        casd_tr(CAS_TRC_ERRORS, {1}, 179, "encrypted data of %s cannot be decrypted", host);
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 180, "encrypted data of %s cannot be decrypted (%d)",
                host, rc);
        rc = credsError(kStatusDecrypt, CAS_M_2651_130, kStatusDecrypt);
    }
    if (rc == 0) {
        rc = hba_unmarshal_encdata(&copy, encdata);
        if (rc != 0 && rc != kStatusMemory) {
            casd_tr(CAS_TRC_ERRORS, {1}, 181, "encrypted data of %s cannot be decoded", host);
            casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 182, "encrypted data of %s cannot be decoded (%d)",
                    host, rc);
            rc = credsError(kStatusDecrypt, CAS_M_2651_130, kStatusDecrypt);
        }
    }
    hba__clear_free(copy.value, creds->encdata_length + 1);
    return rc;
}

int split_target(const char* target, const char** service, size_t* service_length,
                 const char** host, size_t* host_length) {
    const char* at = target != nullptr ? std::strchr(target, '@') : nullptr;
    if (at == nullptr || at == target || at[1] == '\0') {
        casd_tr(CAS_TRC_ERRORS, {1}, 183, "target not of the form service@host");
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 184, "target not of the form service@host: %s",
                target != nullptr ? target : "[null]");
        return credsError(kStatusContent, CAS_M_2651_130, kErrIdCreds);
    }
    *service = target;
    *service_length = size_t(at - target);
    *host = at + 1;
    *host_length = std::strlen(at + 1);
    return 0;
}

// The target of version 1 encrypted data is its target string, that of
// version 2 the first entry of its target list.
int hba__verify_cred_get_target_v1(const hba_encdata_t* encdata, const char** service,
                                   size_t* service_length, const char** host, size_t* host_length) {
    return split_target(encdata->target, service, service_length, host, host_length);
}

int hba__verify_cred_get_target_v2(const hba_encdata_t* encdata, const char** service,
                                   size_t* service_length, const char** host, size_t* host_length) {
    if (encdata->target_list == nullptr || encdata->target_list->count == 0)
        return credsError(kStatusContent, CAS_M_2651_130, kErrIdCreds);
    return split_target(encdata->target_list->entries[0].value, service, service_length, host,
                        host_length);
}

int hba__verify_cred_enc_sniff(const hba_creds_t* creds, const hba_encdata_t* encdata) {
    if (encdata->magic != HBA_ENCDATA_MAGIC)
        return credsError(kStatusInvalid, CAS_M_2651_130, kErrIdCreds);
    if (encdata->version != creds->version)
        return credsError(kStatusInvalid, CAS_M_2651_130, kStatusInvalid);
    return 0;
}

int hba__verify_creds_targetcheck(const hba_user_t* identity, const char* source,
                                  const char* service, size_t service_length, const char* host,
                                  size_t host_length, uint32_t type) {
    casd_tr(CAS_TRC_INFO, {1}, 188, "target check");
    casd_tr(CAS_TRC_INFO, {4, 8}, 189,
            "target check: user %s, source %s, target %.*s@%.*s, type %u",
            identity->name != nullptr ? identity->name : "", source, int(service_length), service,
            int(host_length), host, type);
    const std::string host_text(host, host_length);
    // Host names compare without regard to case, user names never: "Root"
    // and "root" are two accounts, and the credentials and session key meant
    // for one were handed to the other.
    const bool ok =
        identity->name != nullptr && std::strlen(identity->name) == service_length &&
        std::strncmp(identity->name, service, service_length) == 0 &&
        identity->host_list != nullptr &&
        hba__find_host_in_list(host_text.c_str(), type, identity->host_list) == 0 &&
        (!isLoopback(host_text.c_str(), type) || strcasecmp(host_text.c_str(), source) == 0);
    cu_set_no_error_1();
    return ok ? 0 : credsError(kStatusMismatch, CASD_M_2651_127, kStatusMismatch);
}

int hba__verify_cred_challenge_v2(const char* source, uint32_t type, const hba_creds_t* creds,
                                  const hba_encdata_t* encdata) {
    const cas_hostidlist_t* clear = creds->source_list;
    const cas_hostidlist_t* inner = encdata->source_list;
    bool ok = inner != nullptr && clear != nullptr &&
              hba__find_host_in_list(source, type, inner) == 0 && clear->count == inner->count;
    for (uint32_t i = 0; ok && i < clear->count; ++i)
        ok = clear->entries[i].value != nullptr && inner->entries[i].value != nullptr &&
             std::strcmp(clear->entries[i].value, inner->entries[i].value) == 0;
    cu_set_no_error_1();
    if (ok) {
        casd_tr(CAS_TRC_INFO, {8}, 196, "challenge passed: %s", source);
        return 0;
    }
    casd_tr(CAS_TRC_ERRORS, {1}, 197, "challenge failed: %s [host list]", source);
    return credsError(kStatusContent, CAS_M_2651_130, kStatusContent);
}

int hba__verify_cred_get_auth_id(const char* user, const char* host, std::string* identity) {
    if (user == nullptr || *user == '\0') return argError("hba__verify_cred_get_auth_id", 1, 0);
    if (host == nullptr || *host == '\0') return argError("hba__verify_cred_get_auth_id", 2, 0);
    *identity = std::string(user) + "@" + host;
    return 0;
}

int hba__verify_cred_cred_sniff(const hba_creds_t* creds) {
    if (creds->magic != HBA_CREDS_MAGIC ||
        (creds->version != HBA_C_CREDS_V1 && creds->version != HBA_C_CREDS_V2))
        return credsError(kStatusInvalid, CAS_M_2651_130, kStatusInvalid);
    return 0;
}

// The session key the client's daemon put in the encrypted data, opened
// with this host's private key.
int hba__verify_cred_get_seckey(const std::string& id, const hba_encdata_t* encdata,
                                hba_skey_t* key) {
    const hba_buffer_t encrypted{int32_t(encdata->session_key_length), encdata->session_key};
    const int krc = timed(289, 3, "verification: session key", [&] {
        return hba__skey_extract(SEC_LOCALHOST_PRIVATE, &encrypted, key);
    });
    if (krc == 0) {
        key->type = encdata->word_e7;
        return 0;
    }
    casd_tr(CAS_TRC_ERRORS, {1}, 205, "session key extraction failed");
    casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 206, "session key extraction failed (%d) for %s", krc,
            id.c_str());
    return krc == kStatusMemory ? krc : credsError(kStatusDecrypt, CAS_M_2651_130, kStatusDecrypt);
}

// One source identity tried: its key, its opened data and, when it passed,
// the identity text.
struct Attempt {
    hba_buffer_t key{};
    hba_encdata_t encdata{};
    void clear() {
        hba__free_buffer(&key);
        hba__encdata_delete(&encdata, 0);
    }
};

}  // namespace

int hba__verify_creds(const hba_request_t* request, hba_user_t* identity, char* target_host,
                      uint32_t* identity_type, hba_reply_t* reply) {
    CasdRoutine r("hba__verify_creds");
    casd_tr(CAS_TRC_INFO, {8}, 162, "verification: asking user %s",
            identity != nullptr && identity->name != nullptr ? identity->name : "[null]");
    hba_creds_t creds{};
    const sec_buffer_desc bytes{int32_t(request->data_length), request->data};
    if (int rc = hba_unmarshal_creds(&bytes, &creds)) {
        casd_tr(CAS_TRC_ERRORS, {1}, 175, "credentials cannot be decoded");
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 176, "credentials cannot be decoded (%d)", rc);
        // The codec's own message says what is wrong; its status stays for
        // a field that is missing or repeated.
        return r.leave(rc == kStatusMemory || rc == 4 ? rc : kStatusInternal);
    }
    int rc = hba__verify_cred_cred_sniff(&creds);
    Attempt a;
    std::string id, source_text;
    const char *service = nullptr, *host = nullptr;
    size_t service_length = 0, host_length = 0;
    if (rc == 0 && creds.version == HBA_C_CREDS_V1) {
        *identity_type = 1;
        const char* source = creds.source != nullptr ? creds.source : "";
        source_text = source;
        rc = timed(281, 3, "verification: local identities", [&] {
            return hba__verify_cred_get_hostinfo(HBA_C_IDV_TYPE_HOSTNAME, identity, nullptr, 0);
        });
        if (rc == 0 && timed(282, 3, "verification: source host key",
                             [&] { return hba__crypt_get_target_id(source, &a.key); }) != 0) {
            casd_tr(CAS_TRC_INFO, {1}, 177, "source host not trusted");
            casd_tr(CAS_TRC_INFO, {4, 8}, 178, "source host %s not trusted", source);
            rc = credsError(kStatusUntrusted, CAS_M_2651_134, kErrIdCreds);
        }
        if (rc == 0)
            rc = timed(283, 3, "verification: encrypted data", [&] {
                return hba__verify_cred_get_encdata(source, &a.key, &creds, &a.encdata);
            });
        if (rc == 0)
            rc = timed(284, 3, "verification: target split", [&] {
                return hba__verify_cred_get_target_v1(&a.encdata, &service, &service_length, &host,
                                                      &host_length);
            });
        if (rc == 0)
            rc = timed(285, 3, "verification: encrypted data sniff",
                       [&] { return hba__verify_cred_enc_sniff(&creds, &a.encdata); });
        if (rc == 0)
            rc = timed(286, 3, "verification: target check", [&] {
                return hba__verify_creds_targetcheck(identity, source, service, service_length,
                                                     host, host_length, HBA_C_IDV_TYPE_HOSTNAME);
            });
        if (rc == 0 && (a.encdata.source == nullptr || *a.encdata.source == '\0' ||
                        std::strcmp(a.encdata.source, source) != 0)) {
            casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 198, "client host differs: %s, %s", source,
                    a.encdata.source != nullptr ? a.encdata.source : "");
            rc = credsError(kStatusContent, CAS_M_2651_130, kStatusContent);
        }
        // Every stamp is checked: a stamp of 0 passes only while the check is off.
        if (rc == 0)
            rc = timed(288, 3, "verification: time stamp",
                       [&] { return hba__encdata_check_timestamp(&a.encdata); });
        if (rc == 0) rc = hba__verify_cred_get_auth_id(a.encdata.user, source, &id);
    } else if (rc == 0) {
        *identity_type = 2;
        unsigned reasons = 0;
        bool passed = false;
        const cas_hostidlist_t* list = creds.source_list;
        const uint32_t count = list != nullptr ? list->count : 0;
        const uint32_t type = count > 0 ? list->entries[0].type : 0;
        if (count > 0)
            rc = timed(281, 3, "verification: local identities", [&] {
                return hba__verify_cred_get_hostinfo(type, identity, nullptr, SEC_F_NO_RESOLVE);
            });
        // Every step of an entry compares its identity without regard to
        // case, so an identity repeated fails as it did before: it is tried
        // once (a list repeating a trusted identity made the daemon open the
        // whole encrypted data again for each repetition).
        std::set<std::string> tried;
        for (uint32_t i = 0; rc == 0 && !passed && i < count; ++i) {
            const char* source = list->entries[i].value != nullptr ? list->entries[i].value : "";
            std::string folded(source);
            for (char& c : folded) c = char(std::tolower(static_cast<unsigned char>(c)));
            if (!tried.insert(std::move(folded)).second) continue;
            unsigned reason = 0;
            int step = timed(282, 3, "verification: source host key",
                             [&] { return hba__crypt_get_target_id(source, &a.key); });
            if (step == kStatusUntrusted) {
                reason = kReasonUntrusted;
            } else if (step != 0) {
                rc = credsError(kStatusUntrusted, CAS_M_2651_134, kErrIdCreds);
            } else if ((step = timed(283, 3, "verification: encrypted data", [&] {
                            return hba__verify_cred_get_encdata(source, &a.key, &creds, &a.encdata);
                        })) != 0) {
                if (step == kStatusMemory) rc = step;
                reason = isLoopback(source, type) ? kReasonUntrusted : kReasonDecrypt;
            } else if ((step = hba__verify_cred_get_target_v2(&a.encdata, &service, &service_length,
                                                              &host, &host_length)) != 0) {
                reason = kReasonContent;
            } else if ((step = timed(285, 3, "verification: encrypted data sniff", [&] {
                            return hba__verify_cred_enc_sniff(&creds, &a.encdata);
                        })) != 0) {
                reason = kReasonVersion;
            } else if ((step = timed(286, 3, "verification: target check", [&] {
                            return hba__verify_creds_targetcheck(
                                identity, source, service, service_length, host, host_length, type);
                        })) != 0) {
                reason = kReasonTarget;
            } else if ((step = timed(287, 3, "verification: challenge", [&] {
                            return hba__verify_cred_challenge_v2(source, type, &creds, &a.encdata);
                        })) != 0) {
                reason = kReasonContent;
            } else if ((rc = timed(288, 3, "verification: time stamp",
                                   [&] { return hba__encdata_check_timestamp(&a.encdata); })) ==
                           0 &&
                       (rc = hba__verify_cred_get_auth_id(a.encdata.user, source, &id)) == 0) {
                passed = true;
                source_text = source;
                casd_tr(CAS_TRC_INFO, {8}, 210, "version 2 time stamp accepted");
            }
            if (!passed && rc == 0) {
                reasons |= reason;
                casd_tr(CAS_TRC_INFO, {4}, 203, "entry %s failed: %s", source, reasonText(reason));
                casd_tr(CAS_TRC_INFO, {8}, 190, "entry %s failed: reasons 0x%02x", source, reason);
                a.clear();
            }
        }
        // No credential passes without an entry that passed every step: an
        // empty list is a content problem.
        if (rc == 0 && !passed) {
            rc = count == 0 ? kStatusContent : statusOfReasons(reasons);
            if (rc == kStatusUntrusted)
                credsError(rc, CAS_M_2651_134, kErrIdCreds);
            else if (rc == kStatusMismatch)
                credsError(rc, CASD_M_2651_127, rc);
            else
                credsError(rc, CAS_M_2651_130, rc);
        }
    }
    if (rc == 0) rc = replayCheck(&a.encdata);
    hba_skey_t key{};
    if (rc == 0 && !(request->flags & HBA_F_NO_SESSION_KEY) && a.encdata.session_key_length > 0)
        rc = hba__verify_cred_get_seckey(id, &a.encdata, &key);
    if (rc == 0) {
        uint32_t length = 0;
        reply->identity = reinterpret_cast<unsigned char*>(textCopy(id, &length));
        if (reply->identity == nullptr) rc = memoryError(__LINE__);
        reply->identity_length = length;
    }
    if (rc == 0) {
        std::snprintf(target_host, HBA_TARGET_HOST_MAX, "%.*s", int(host_length), host);
        reply->key = key;
        key = hba_skey_t{};
        casd_tr(CAS_TRC_INFO, {8}, 216, "identity made");
    } else {
        casd_tr(CAS_TRC_INFO, {1, 4}, 211, "verification failed (line %d, status %d)", __LINE__,
                rc);
        std::string joined;
        casd_tr(CAS_TRC_INFO, {8}, 187, "verification failed: %s", credsHostText(&creds, &joined));
    }
    freeSeckey(&key);
    explicit_bzero(id.data(), id.size());
    a.clear();
    hba__creds_delete(&creds, 0);
    return r.leave(rc);
}

// ---- the requests ------------------------------------------------------------------

namespace {

// The error reply: the status and the thread's error, neither key nor
// credentials.  When even that cannot be encoded the payload stays empty
// and the worker closes the connection without an answer.
int hba__reply_construct_error_handle(hba_reply_t* reply, int status, const char* routine, int line,
                                      sec_buffer_desc* out) {
    hba__reply_delete(reply, 0);
    reply->magic = HBA_REPLY_MAGIC;
    reply->version = 1;
    reply->result = uint32_t(status);
    cu_get_error_1(&reply->error);
    casd_tr(CAS_TRC_INFO, {4}, 135, "error reply: status %d", status);
    casd_tr(CAS_TRC_INFO, {8}, 136, "error reply: status %d (%s:%d)", status, routine, line);
    if (hba_marshal_reply(reply, out) != 0) {
        hba__clear_free(out->value, size_t(out->length > 0 ? out->length : 0));
        *out = sec_buffer_desc{};
    }
    hba__reply_delete(reply, 0);
    return status;
}

int encodeReply(hba_reply_t* reply, const char* handler, sec_buffer_desc* out) {
    reply->magic = HBA_REPLY_MAGIC;
    reply->version = 1;
    reply->result = 0;
    const int rc = hba_marshal_reply(reply, out);
    // Credentials grow with the target the client names: a request near the
    // frame's bound makes a reply beyond it, which no frame carries.  The
    // client gets the sender's refusal as an error reply rather than a
    // connection closed without a word.
    if (rc == 0 && size_t(out->length) > CAS_FRAME_MAX - CAS_XDATA_HEADER_SIZE) {
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 138, "%s: reply of %d bytes exceeds the frame",
                handler, int(out->length));
        hba__clear_free(out->value, size_t(out->length));
        *out = sec_buffer_desc{};
        return cas__error(CAS_E_SOCKET, CAS_M_2651_006, "send()", EMSGSIZE);
    }
    if (rc == 0) return 0;
    cas__error(kStatusInternal, CASD_M_2651_118, "hba_marshal_reply", rc, handler);
    return kStatusInternal;
}

// Credentials present: bytes and at least one of them.  Their absence says
// nothing of its own, so the details are those of invalid credentials.
int needCreds(const hba_request_t* request) {
    if (request->data != nullptr && request->data_length >= 1) return 0;
    casd_tr(CAS_TRC_ERRORS, {1}, 173, "no credentials in the request");
    casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 174, "no credentials: length %u, pointer %p",
            request->data_length, static_cast<const void*>(request->data));
    cas__error(kStatusInternal, CAS_M_2651_130);
    return kStatusInternal;
}

}  // namespace

int hba_acquire_creds(cas_request_t* request, const sec_buffer_desc* in, sec_buffer_desc* out) {
    CasdRoutine r("hba_acquire_creds");
    casd_tr(CAS_TRC_INFO, {8}, 139, "'acqc' entered");
    hba_buffer_t private_key{};
    hba_user_t identity{};
    hba_request_t req{};
    hba_reply_t reply{};
    int rc = timed(267, 2, "'acqc': private key",
                   [&] { return hba__crypt_get_local_id(SEC_LOCALHOST_PRIVATE, &private_key); });
    if (rc == 0 && (rc = timed(268, 2, "'acqc': client identity", [&] {
                        return hba__get_hostauthd_client_user(request->sock, &identity);
                    })) != 0) {
        casd_tr(CAS_TRC_ERRORS, {1}, 171, "client identity failed");
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 172, "client identity failed (%d)", rc);
    }
    if (rc == 0)
        rc = timed(269, 2, "'acqc': request", [&] { return hba__request_create(in, &req); });
    if (rc == 0)
        rc = timed(270, 2, "'acqc': credentials", [&] {
            const int built = hba__get_creds(&req, &identity, &private_key, "", &reply);
            return built != 0 ? built : encodeReply(&reply, r.name, out);
        });
    if (rc != 0) hba__reply_construct_error_handle(&reply, rc, r.name, __LINE__, out);
    casd_tr(CAS_TRC_INFO, {8}, 154, "'acqc' ended: status %d", rc);
    hba__reply_delete(&reply, 0);
    hba__request_delete(&req);
    hba__free_buffer(&private_key);
    hba__user_delete(&identity);
    return r.leave(rc);
}

int hba_authenticate(cas_request_t* request, const sec_buffer_desc* in, sec_buffer_desc* out) {
    CasdRoutine r("hba_authenticate");
    casd_tr(CAS_TRC_INFO, {8}, 160, "'auth' entered");
    hba_user_t identity{};
    hba_request_t req{};
    hba_reply_t reply{};
    char target[HBA_TARGET_HOST_MAX] = {};
    uint32_t type = 0;
    int rc = timed(278, 2, "'auth': client identity",
                   [&] { return hba__get_hostauthd_client_user(request->sock, &identity); });
    if (rc == 0)
        rc = timed(279, 2, "'auth': request", [&] { return hba__request_create(in, &req); });
    if (rc == 0) rc = needCreds(&req);
    if (rc == 0)
        rc = timed(280, 2, "'auth': verification",
                   [&] { return hba__verify_creds(&req, &identity, target, &type, &reply); });
    if (rc == 0) {
        casd_tr(CAS_TRC_INFO, {4, 8}, 219, "authenticated: type %u, %s, target %s; %s", type,
                reinterpret_cast<const char*>(reply.identity), target, keyNote(reply.key.length));
        rc = encodeReply(&reply, r.name, out);
    }
    if (rc != 0) {
        casd_tr(CAS_TRC_INFO, {1, 4}, 213, "'auth' failed: status %d", rc);
        hba__reply_construct_error_handle(&reply, rc, r.name, __LINE__, out);
    }
    explicit_bzero(target, sizeof target);
    hba__reply_delete(&reply, 0);
    hba__request_delete(&req);
    hba__user_delete(&identity);
    return r.leave(rc);
}

namespace {

int hba__get_mutual_request(const hba_reply_t* verified, uint32_t type, hba_request_t* mutual) {
    *mutual = hba_request_t{};
    mutual->magic = HBA_REQUEST_MAGIC;
    mutual->version = 1;
    mutual->flags = type == 1   ? HBA_F_NO_SESSION_KEY
                    : type == 2 ? HBA_F_NO_SESSION_KEY | HBA_F_NO_RESOLVE
                                : 0;
    const std::string id =
        textOf(reinterpret_cast<const char*>(verified->identity), verified->identity_length);
    const size_t at = id.find('@');
    const std::string service = id.substr(0, at),
                      host = at == std::string::npos ? "" : id.substr(at + 1);
    mutual->target_service = textCopy(service, &mutual->target_service_length);
    mutual->target_host = textCopy(host, &mutual->target_host_length);
    if (mutual->target_service == nullptr || mutual->target_host == nullptr)
        return memoryError(__LINE__);
    return 0;
}

}  // namespace

int hba_authenticate_acquire(cas_request_t* request, const sec_buffer_desc* in,
                             sec_buffer_desc* out) {
    CasdRoutine r("hba_authenticate_acquire");
    casd_tr(CAS_TRC_INFO, {8}, 160, "'acqa' entered");
    hba_buffer_t private_key{};
    hba_user_t identity{}, kept{};
    hba_request_t req{}, mutual{};
    hba_reply_t verified{}, reply{};
    char target[HBA_TARGET_HOST_MAX] = {};
    uint32_t type = 0;
    int rc = timed(290, 2, "'acqa': private key and client identity", [&] {
        const int got = hba__crypt_get_local_id(SEC_LOCALHOST_PRIVATE, &private_key);
        return got != 0 ? got : hba__get_hostauthd_client_user(request->sock, &identity);
    });
    if (rc == 0) {
        // The copy the mutual credentials are built on: verification adds
        // the local host identities to the record.
        kept.uid = identity.uid;
        kept.name = textCopy(identity.name, &kept.name_length);
        if (kept.name == nullptr) rc = memoryError(__LINE__);
    }
    if (rc == 0)
        rc = timed(291, 2, "'acqa': request", [&] { return hba__request_create(in, &req); });
    if (rc == 0) rc = needCreds(&req);
    if (rc == 0)
        rc = timed(292, 2, "'acqa': verification",
                   [&] { return hba__verify_creds(&req, &identity, target, &type, &verified); });
    if (rc == 0) rc = hba__get_mutual_request(&verified, type, &mutual);
    if (rc == 0)
        rc = timed(293, 2, "'acqa': mutual credentials",
                   [&] { return hba__get_creds(&mutual, &kept, &private_key, target, &reply); });
    if (rc == 0) {
        freeSeckey(&reply.key);
        reply.key = verified.key;
        reply.identity = verified.identity;
        reply.identity_length = verified.identity_length;
        verified.key = hba_skey_t{};
        verified.identity = nullptr;
        verified.identity_length = 0;
        casd_tr(CAS_TRC_INFO, {4, 8}, 221, "mutual credentials built: type %u, %s", type,
                reinterpret_cast<const char*>(reply.identity));
        rc = timed(294, 2, "'acqa': reply", [&] { return encodeReply(&reply, r.name, out); });
    }
    if (rc != 0) {
        casd_tr(CAS_TRC_INFO, {1, 4}, 223, "'acqa' failed: status %d", rc);
        hba__reply_construct_error_handle(&reply, rc, r.name, __LINE__, out);
    }
    explicit_bzero(target, sizeof target);
    hba__reply_delete(&verified, 0);
    hba__reply_delete(&reply, 0);
    hba__request_delete(&mutual);
    hba__request_delete(&req);
    hba__free_buffer(&private_key);
    hba__user_delete(&kept);
    hba__user_delete(&identity);
    return r.leave(rc);
}

int cas__register_hba(void) {
    CasdRoutine r("cas__register_hba");
    cas_request_entry_t requests[] = {{CAS_REQUEST_HBA_ACQUIRE, hba_acquire_creds},
                                      {CAS_REQUEST_HBA_AUTH, hba_authenticate},
                                      {CAS_REQUEST_HBA_ACQAUTH, hba_authenticate_acquire}};
    const cas_service_entry_t entry{CAS_SERVICE_HBA, 0, 3, requests};
    const int rc = cas__register_service(&entry);
    if (rc != 0) {
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 129, "HBA service registration failed (%d)", rc);
        return r.leave(rc);
    }
    casd_tr(CAS_TRC_INFO, {1, 4, 8}, 128, "HBA service registered");
    if (cas__hcred_ttl == 0)
        cas__log_failure(
            &casd_fid, nullptr, __FILE__, __LINE__, CASD_VERSION,
            "credential age check off (HBA_CRED_TIMETOLIVE 0): credentials replayable");
    return r.leave(0);
}
