// The building blocks of the host-based authentication service: host keys,
// RSA over buffers of any length in modulus-sized blocks, DES key checks,
// host identity lists, and who the parties are (the asking user and the
// local host's names and addresses).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "casd_internal.h"
#include "msgguard/msgguard_has.h"
#include "nodeutil/cu_ext.h"
#include "thlset/sec_thlset.h"
#include "vesmora/kryl.h"

sec_thlcache_desc cas__hba_thl_cache;
int cas__hba_thl_cache_errlog_thresh = 0;
const char* const hba__local_hostnames[1] = {"localhost"};
const char* const hba__local_hostaddrs[2] = {"127.0.0.1", "::1"};
void (*hba__free_hook)(const void* bytes, size_t length) = nullptr;

namespace {

constexpr size_t kNameMax = 255;       // an override host name
constexpr size_t kLoopNameMax = 1024;  // the remembered loopback name

void clearFree(void* p, size_t length) {
    if (p == nullptr) return;
    explicit_bzero(p, length);
    if (hba__free_hook != nullptr) hba__free_hook(p, length);
    std::free(p);
}

int argError(const char* routine, int position, uintptr_t value) {
    return cas__error(CAS_E_INTERNAL, CASD_M_2651_119, routine, position, unsigned(value));
}

int memoryError() { return cas__error(CAS_E_MEMORY, CAS_M_2651_003, __FILE__, __LINE__); }

int socketError(const char* call, int err) {
    return cas__error(CAS_E_SOCKET, CAS_M_2651_006, call, err);
}

// Copies a token's key value into *key (a new buffer); clears and releases
// the token and the parsed copy.
int keyOfToken(sec_buffer_t* token, hba_buffer_t* key) {
    int length = 0;
    sec_host_token_t parsed = nullptr;
    int rc = sec_parse_host_token(*token, &length, &parsed);
    sec_release_host_token(token);
    if (rc != 0) return rc;
    void* copy = length > 0 ? std::malloc(size_t(length)) : nullptr;
    if (copy == nullptr) {
        rc = memoryError();
    } else {
        std::memcpy(copy, parsed->sht_key, size_t(length));
        key->length = length;
        key->value = copy;
    }
    explicit_bzero(parsed, 8 + size_t(length));
    sec_release_parsed_token(&parsed);
    return rc;
}

// The modulus length in bytes of a key blob, 0 when the blob is unusable
// (too short for its header, or shorter than the numbers it announces).
size_t modulusBytes(const hba_buffer_t* key) {
    if (key->length < 3) return 0;
    const auto* k = static_cast<const uint8_t*>(key->value);
    const size_t m = ((size_t(k[1]) << 8 | k[2]) + 7) / 8;
    // A public blob's exponent length follows its modulus, and the blob's
    // size is read from it: a key cut short (a listed key copied in part,
    // a damaged key file) must hold that byte before it is read.
    if (k[0] == Kryl_RSA_FORM_PUBLIC && size_t(key->length) < 3 + m + 1) return 0;
    const size_t blob = Kryl_rsaBlobSize(k);
    if (blob == 0 || blob > size_t(key->length)) return 0;
    return m;
}

int checkCryptArgs(const char* me, const hba_buffer_t* key, const hba_buffer_t* data, size_t* m,
                   const char* modulus_routine) {
    if (key == nullptr || key->length <= 0 || key->value == nullptr)
        return argError(me, 1, uintptr_t(key));
    if (data == nullptr || data->length <= 0 || data->value == nullptr)
        return argError(me, 2, uintptr_t(data));
    *m = modulusBytes(key);
    if (*m < 3) return cas__error(SEC_S_CRYPTO_ERR, CASD_M_2651_118, modulus_routine, 0, me);
    return 0;
}

bool listConsistent(const cas_hostidlist_t* list) {
    return list != nullptr && ((list->count > 0) == (list->entries != nullptr));
}

int checkListArgs(const char* me, const char* text, uint32_t type, const cas_hostidlist_t* list) {
    if (text == nullptr) return argError(me, 1, 0);
    if (type < 1 || type > 4) return argError(me, 2, type);
    if (!listConsistent(list)) return argError(me, 3, uintptr_t(list));
    return 0;
}

int localHostName(char* name, size_t size) {
    if (gethostname(name, size) != 0) return socketError("gethostname", errno);
    name[size - 1] = '\0';
    return 0;
}

// A new list holding one entry.
int singleList(const char* text, uint32_t type, cas_hostidlist_t** out) {
    auto* list = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
    if (list == nullptr) return memoryError();
    if (int rc = hba__add_host_to_list(text, type, list)) {
        std::free(list);
        return rc;
    }
    *out = list;
    return 0;
}

int localList(int which, cas_hostidlist_t** out) {
    auto* list = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
    if (list == nullptr) return memoryError();
    if (int rc = hba__get_localhost_idlist(which, list)) {
        std::free(list);
        return rc;
    }
    *out = list;
    return 0;
}

int addTraced(const std::string& text, uint32_t type, const char* family, int which,
              cas_hostidlist_t* list) {
    const int rc = hba__add_host_to_list(text.c_str(), type, list);
    if (rc != 0) {
        casd_tr(CAS_TRC_ERRORS, {1}, 228, "hba__get_localhost_idlist: append failed: %d", rc);
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 229, "hba__get_localhost_idlist: append of %s failed",
                text.c_str());
        return rc;
    }
    casd_tr(CAS_TRC_INFO, {8}, 227, "local identity %s %s %s which 0x%x", text.c_str(),
            type == HBA_C_IDV_TYPE_HOSTNAME ? "HBA_C_IDV_TYPE_HOSTNAME" : "HBA_C_IDV_TYPE_IPADDR",
            family, unsigned(which));
    return 0;
}

}  // namespace

void hba__clear_free(void* bytes, size_t length) { clearFree(bytes, length); }

// ------------------------------------------------------------ user names

int qv__get_username(uid_t uid, char** name) {
    if (name == nullptr) return argError("qv__get_username", 2, 0);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    char* buffer = static_cast<char*>(std::malloc(size_t(size)));
    if (buffer == nullptr) return memoryError();
    passwd pw{}, *found = nullptr;
    int rc = getpwuid_r(uid, &pw, buffer, size_t(size), &found);
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) {
        rc = cas__error(15, CAS_M_2651_022);
    } else if ((*name = strdup(found->pw_name)) == nullptr) {
        rc = memoryError();
    }
    clearFree(buffer, size_t(size));
    return rc;
}

// ------------------------------------------------------------------ keys

void hba__free_buffer(hba_buffer_t* buffer) {
    if (buffer == nullptr) return;
    clearFree(buffer->value, buffer->length > 0 ? size_t(buffer->length) : 0);
    buffer->value = nullptr;
    buffer->length = 0;
}

int hba__crypt_get_local_id(int selector, hba_buffer_t* key) {
    CasdRoutine r("hba__crypt_get_local_id");
    if (selector != SEC_LOCALHOST_PRIVATE && selector != SEC_LOCALHOST_PUBLIC)
        return r.leave(argError(r.name, 1, unsigned(selector)));
    if (key == nullptr) return r.leave(argError(r.name, 2, 0));
    sec_buffer_t token = nullptr;
    if (int rc = sec_get_localhost_token(selector, &token)) return r.leave(rc);
    return r.leave(keyOfToken(&token, key));
}

int hba__crypt_get_target_id(const char* host, hba_buffer_t* key) {
    CasdRoutine r("hba__crypt_get_target_id");
    if (host == nullptr || *host == '\0') return r.leave(argError(r.name, 1, uintptr_t(host)));
    if (key == nullptr) return r.leave(argError(r.name, 2, 0));
    sec_buffer_t token = nullptr;
    int rc = sec_get_host_token_from_cache(host, &cas__hba_thl_cache, &token);
    if (rc == 0) return r.leave(keyOfToken(&token, key));
    // One record in the daemon's lifetime, however many workers fail at once.
    if (rc != HAS_S_HOST_UNKNOWN &&
        !__atomic_exchange_n(&cas__hba_thl_cache_errlog_thresh, 1, __ATOMIC_ACQ_REL)) {
        fc_eid_t fid = {};
        if (rc == CAS_E_MEMORY)
            feb_ERRID_THL_MEM_ER(&fid, CASD_FEB_HERE);
        else if (rc == 12 || rc == 21)
            feb_ERRID_THL_ACC_ER(&fid, CASD_FEB_HERE, cas__hba_thl_cache.stc_name);
        else
            feb_ERRID_CASD_INT_ER(&fid, CASD_FEB_HERE, r.name);
    }
    return r.leave(rc);
}

// --------------------------------------------------------------- RSA

int hba__crypt_encdata(const hba_buffer_t* key, hba_buffer_t* data) {
    CasdRoutine r("hba__crypt_encdata");
    size_t m = 0;
    if (int rc = checkCryptArgs(r.name, key, data, &m, "Kryl_rsaModulusLength")) return r.leave(rc);
    const size_t k = m - 2, length = size_t(data->length);
    const size_t blocks = (length + k - 1) / k;
    if (blocks > size_t(INT32_MAX) / m) return r.leave(argError(r.name, 2, length));
    auto* out = static_cast<uint8_t*>(std::calloc(blocks, m));
    auto* block = static_cast<uint8_t*>(std::malloc(m));
    int rc = 0;
    if (out == nullptr || block == nullptr) rc = memoryError();
    const auto* in = static_cast<const uint8_t*>(data->value);
    for (size_t b = 0; rc == 0 && b < blocks; ++b) {
        const uint64_t start = casd_counter();
        const size_t take = std::min(k, length - b * k);
        std::memset(block, 0, m);
        std::memcpy(block + 1, in + b * k, take);
        block[m - 1] = 0xFF;
        if (Kryl_rsa(static_cast<const uint8_t*>(key->value), block) != int(m))
            rc = cas__error(SEC_S_CRYPTO_ERR, CASD_M_2651_118, "Kryl_rsa", int(m), r.name);
        else
            std::memcpy(out + b * m, block, m);
        casd_tr_elapsed(36, 4, "hba__crypt_encdata block", start);
    }
    if (block != nullptr) clearFree(block, m);
    if (rc != 0) {
        if (out != nullptr) clearFree(out, blocks * m);
        return r.leave(rc);
    }
    clearFree(data->value, length);
    data->value = out;
    data->length = int32_t(blocks * m);
    return r.leave(0);
}

int hba__crypt_decdata(const hba_buffer_t* key, hba_buffer_t* data) {
    CasdRoutine r("hba__crypt_decdata");
    size_t m = 0;
    if (int rc = checkCryptArgs(r.name, key, data, &m, "Kryl_rsaModuluaLength")) return r.leave(rc);
    const size_t length = size_t(data->length), k = m - 2;
    // Different key sizes on the two hosts.
    if (length % m != 0)
        return r.leave(cas__error(SEC_S_CRYPTO_ERR, CASD_M_2651_133, int(length), int(m)));
    auto* out = static_cast<uint8_t*>(std::calloc(1, length));
    auto* block = static_cast<uint8_t*>(std::malloc(m));
    int rc = 0;
    if (out == nullptr || block == nullptr) rc = memoryError();
    auto* in = static_cast<uint8_t*>(data->value);
    for (size_t b = 0; rc == 0 && b < length / m; ++b) {
        const uint64_t start = casd_counter();
        std::memcpy(block, in + b * m, m);
        if (Kryl_rsa(static_cast<const uint8_t*>(key->value), block) != int(m))
            rc = cas__error(SEC_S_CRYPTO_ERR, CASD_M_2651_118, "Kryl_rsa", int(m), r.name);
        // Only this daemon makes such blocks: any other framing is not ours.
        else if (block[0] != 0x00 || block[m - 1] != 0xFF)
            rc = cas__error(SEC_S_NOT_AUTH, CAS_M_2651_130);
        else
            std::memcpy(out + b * k, block + 1, k);
        casd_tr_elapsed(37, 4, "hba__crypt_decdata block", start);
    }
    if (block != nullptr) clearFree(block, m);
    if (rc == 0) std::memcpy(in, out, length);
    if (out != nullptr) clearFree(out, length);
    return r.leave(rc);
}

// --------------------------------------------------------------- DES keys

void cas__des_fix_key_parity(unsigned char key[8]) { Kryl_desFixParity(key); }

int cas__des_is_weak_key(const unsigned char key[8]) { return Kryl_desIsWeakKey(key) ? 1 : 0; }

// ------------------------------------------------------ host identity lists

int hba__add_host_to_list(const char* text, uint32_t type, cas_hostidlist_t* list) {
    static const char* const me = "hba__add_host_to_list";
    if (int rc = checkListArgs(me, text, type, list)) return rc;
    const size_t length = std::strlen(text) + 1;
    const size_t size = (size_t(list->count) + 1) * sizeof(cas_hostid_t);
    char* copy = strdup(text);
    auto* entries = static_cast<cas_hostid_t*>(std::malloc(size));
    if (copy == nullptr || entries == nullptr) {
        std::free(copy);
        std::free(entries);
        return cas__error(CAS_E_MEMORY, CAS_M_2651_102, me, int(size));
    }
    if (list->count > 0) {
        std::memcpy(entries, list->entries, size - sizeof(cas_hostid_t));
        clearFree(list->entries, size - sizeof(cas_hostid_t));
    }
    entries[list->count] = cas_hostid_t{type, uint32_t(length), copy};
    list->entries = entries;
    list->count++;
    return 0;
}

int hba__find_host_in_list(const char* text, uint32_t type, const cas_hostidlist_t* list) {
    static const char* const me = "hba__find_host_in_list";
    if (int rc = checkListArgs(me, text, type, list)) return rc;
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->entries[i].type == type && list->entries[i].value != nullptr &&
            strcasecmp(list->entries[i].value, text) == 0)
            return 0;
    return 16;
}

// --------------------------------------------------------------- the parties

// The user at the other end of the daemon's socket.  The kernel's word on
// the peer (SO_PEERCRED) names the user; the peer's bound path must then be
// a socket, not a link, in the client directory, owned by that same user.
// A path's owner alone would let a local user pass a link or a renamed
// socket of another user off as his own.
int hba__get_hostauthd_client_user(int sock, hba_user_t* identity) {
    CasdRoutine r("hba__get_hostauthd_client_user");
    if (identity == nullptr) return r.leave(argError(r.name, 2, 0));
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return r.leave(socketError("getpeername", errno));
    if (peer.sun_family != AF_UNIX) return r.leave(socketError("getpeername", EAFNOSUPPORT));
    const size_t path_length =
        length > offsetof(sockaddr_un, sun_path)
            ? strnlen(peer.sun_path, length - offsetof(sockaddr_un, sun_path))
            : 0;
    if (path_length == 0 || path_length >= sizeof peer.sun_path)
        return r.leave(socketError("getpeername", ENOENT));
    const std::string path(peer.sun_path, path_length);
    ucred cred{};
    socklen_t cred_length = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &cred_length) != 0)
        return r.leave(socketError("getsockopt(SO_PEERCRED)", errno));
    static const std::string dir = std::string(CAS_CLIENT_SOCKET_DIR) + "/";
    const std::string leaf = path.compare(0, dir.size(), dir) == 0 ? path.substr(dir.size()) : "";
    if (leaf.empty() || leaf.find('/') != std::string::npos || leaf == "." || leaf == "..")
        return r.leave(socketError("lstat", EPERM));
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return r.leave(socketError("lstat", errno));
    if (!S_ISSOCK(st.st_mode) || st.st_uid != cred.uid) return r.leave(socketError("lstat", EPERM));
    char* name = nullptr;
    if (int rc = qv__get_username(cred.uid, &name)) return r.leave(rc);
    clearFree(identity->name, identity->name_length);
    identity->uid = uint32_t(cred.uid);
    identity->name = name;
    identity->name_length = uint32_t(std::strlen(name) + 1);
    return r.leave(0);
}

int hba__get_hostauthd_client_hostname_v1(hba_user_t* identity, const char* override_name) {
    if (identity == nullptr) {
        casd_tr(CAS_TRC_ERRORS, {1}, 252, "hba__get_hostauthd_client_hostname_v1: no identity");
        casd_tr(CAS_TRC_ERRORS, {2, 4, 8}, 253,
                "hba__get_hostauthd_client_hostname_v1: no identity record");
        return argError("hba__get_hostauthd_client_hostname_v1", 1, 0);
    }
    const uint64_t start = casd_counter();
    char name[kNameMax + 1] = {};
    if (override_name != nullptr && *override_name != '\0') {
        std::strncpy(name, override_name, kNameMax);
    } else if (int rc = localHostName(name, sizeof name)) {
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 254, "no local host name");
        return rc;
    }
    hostent* he = nullptr;
    if (cu_gethostbyname_1(name, &he) != 0 || he == nullptr || he->h_name == nullptr ||
        *he->h_name == '\0') {
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 255, "resolution of %s failed", name);
        return cas__error(32, CASD_M_2651_128);
    }
    char* copy = strdup(he->h_name);
    if (copy == nullptr) return memoryError();
    clearFree(identity->host_name, identity->host_length);
    identity->host_form = HBA_HOST_FORM_TEXT;
    identity->host_name = copy;
    identity->host_length = uint32_t(std::strlen(copy) + 1);
    casd_tr(CAS_TRC_INFO, {8}, 262, "client host name %s", copy);
    casd_tr_elapsed(295, 3, "hba__get_hostauthd_client_hostname_v1", start);
    return 0;
}

namespace {

void setHostList(hba_user_t* identity, cas_hostidlist_t* list) {
    if (identity->host_list != nullptr) cas__release_hostidlist(identity->host_list, 1);
    identity->host_form = HBA_HOST_FORM_LIST;
    identity->host_list = list;
}

}  // namespace

int hba__get_hostauthd_client_hostname_v2(hba_user_t* identity, const char* override_name,
                                          unsigned flags) {
    if (identity == nullptr) return argError("hba__get_hostauthd_client_hostname_v2", 1, 0);
    const uint64_t start = casd_counter();
    cas_hostidlist_t* list = nullptr;
    int rc;
    if (flags & SEC_F_NO_RESOLVE) {
        char name[kNameMax + 1] = {};
        if (override_name != nullptr && *override_name != '\0')
            std::strncpy(name, override_name, kNameMax), rc = 0;
        else
            rc = localHostName(name, sizeof name);
        if (rc == 0) rc = singleList(name, HBA_C_IDV_TYPE_HOSTNAME, &list);
    } else {
        rc = localList(HBA_WHICH_NAMES, &list);
    }
    if (rc != 0) {
        casd_tr_elapsed(29, 3, "hba__get_hostauthd_client_hostname_v2 failed", start);
        return rc;
    }
    setHostList(identity, list);
    casd_tr_elapsed(296, 3, "hba__get_hostauthd_client_hostname_v2", start);
    return 0;
}

int hba__get_hostauthd_client_ipaddr_v2(hba_user_t* identity, const char* override_name) {
    if (identity == nullptr) return argError("hba__get_hostauthd_client_ipaddr_v2", 1, 0);
    const uint64_t start = casd_counter();
    cas_hostidlist_t* list = nullptr;
    const int rc = override_name != nullptr && *override_name != '\0'
                       ? singleList(override_name, HBA_C_IDV_TYPE_IPADDR, &list)
                       : localList(HBA_WHICH_ADDRS, &list);
    if (rc != 0) {
        casd_tr_elapsed(29, 3, "hba__get_hostauthd_client_ipaddr_v2 failed", start);
        return rc;
    }
    setHostList(identity, list);
    casd_tr_elapsed(297, 3, "hba__get_hostauthd_client_ipaddr_v2", start);
    return 0;
}

int hba__verify_cred_get_hostinfo(uint32_t type, hba_user_t* identity, const char* override_name,
                                  unsigned flags) {
    if (type == HBA_C_IDV_TYPE_HOSTNAME)
        return hba__get_hostauthd_client_hostname_v2(identity, override_name, flags);
    if (type == HBA_C_IDV_TYPE_IPADDR)
        return hba__get_hostauthd_client_ipaddr_v2(identity, override_name);
    return cas__error(13, CASD_M_2651_119, "hba__verify_cred_get_hostinfo", 1, type);
}

// The local host's names and addresses, interface by interface as the system
// lists them, the loopback name and address last.  The interfaces come from
// getifaddrs, which also gives the IPv6 addresses (the old fixed-size
// interface query knew IPv4 only).
int hba__get_localhost_idlist(int which, cas_hostidlist_t* list) {
    CasdRoutine r("hba__get_localhost_idlist");
    if (!listConsistent(list)) return r.leave(argError(r.name, 2, uintptr_t(list)));
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        const int err = errno;
        casd_tr(CAS_TRC_ERRORS, {1, 2, 4, 8}, 127, "getifaddrs failed at line %d", __LINE__);
        return r.leave(socketError("getifaddrs", err));
    }
    std::string loop_name, loop_addr;
    int rc = 0;
    for (ifaddrs* i = all; i != nullptr && rc == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
        const bool loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            std::string name;
            if (which & HBA_WHICH_NAMES) {
                hostent* he = nullptr;
                if (cu_gethostbyaddr_1(&in->sin_addr, 4, AF_INET, &he) == 0 && he != nullptr &&
                    he->h_name != nullptr)
                    name = he->h_name;
            }
            if (loopback) {
                if (which & HBA_WHICH_ADDRS) loop_addr = text;
                if (!name.empty()) loop_name = name.substr(0, kLoopNameMax);
                continue;
            }
            if (which & HBA_WHICH_ADDRS)
                rc = addTraced(text, HBA_C_IDV_TYPE_IPADDR, "AF_INET", which, list);
            if (rc == 0 && !name.empty())
                rc = addTraced(name, HBA_C_IDV_TYPE_HOSTNAME, "AF_INET", which, list);
        } else if (i->ifa_addr->sa_family == AF_INET6 && (which & HBA_WHICH_ADDRS)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            rc = addTraced(text, HBA_C_IDV_TYPE_IPADDR, "AF_INET6", which, list);
        }
    }
    freeifaddrs(all);
    if (rc == 0 && !loop_name.empty())
        rc = addTraced(loop_name, HBA_C_IDV_TYPE_HOSTNAME, "loopback", which, list);
    if (rc == 0 && !loop_addr.empty())
        rc = addTraced(loop_addr, HBA_C_IDV_TYPE_IPADDR, "loopback", which, list);
    if (rc != 0) cas__release_hostidlist(list, 0);
    return r.leave(rc);
}

void hba__user_delete(hba_user_t* identity) {
    if (identity == nullptr) return;
    clearFree(identity->name, identity->name_length);
    clearFree(identity->host_name, identity->host_length);
    if (identity->host_list != nullptr) cas__release_hostidlist(identity->host_list, 1);
    std::memset(identity, 0, sizeof *identity);
}
