// The local host's key files and host key pairs.  A key file holds one
// record at its start: magic, identifier type and key length in the host's
// own byte order (little-endian, as on the reference platform), then the RSA
// key blob.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "has_internal.h"
#include "qv/coding.h"
#include "vesmora/kryl.h"

namespace {

constexpr uint32_t kMinIdType = 256, kMaxIdType = 8194;

// The key sizes of an RSA key of the given bits, as generated here.
constexpr int PrivateKeySize(int bits) { return 2 * ((bits + 7) / 8) + 3; }
constexpr int PublicKeySize(int bits) { return (bits + 7) / 8 + 5; }

// The bits of a generation method's keys; 0 for a method not known here.
int BitsOf(uint32_t id_type) {
    return id_type == SEC_HOSTID_RSA512 ? 512 : id_type == SEC_HOSTID_RSA1024 ? 1024 : 0;
}

// Whether a key file's header names a key this system knows, of the kind
// the file holds: the token's magic, one of the generation methods, and the
// length of that method's private key in the private key file or of its
// public key in the public key file (or none, an empty key the host key
// readers hand out as holding nothing).  Anything else is not a key file of
// ours, however readable, and must not pass for an unknown identifier; and
// a private key in the public key file, which its readers publish (the
// host's identifier, its key for the other nodes), is refused as well.
bool KnownKeyHeader(uint32_t magic, uint32_t id_type, uint32_t length, int kind) {
    const int bits = BitsOf(id_type);
    const int size = kind == SEC_LOCALHOST_PRIVATE ? PrivateKeySize(bits) : PublicKeySize(bits);
    return magic == SEC_HOST_TOKEN_MAGIC && bits != 0 && (length == 0 || length == uint32_t(size));
}

struct PathGuard {
    char* name = nullptr;
    ~PathGuard() { std::free(name); }
};

}  // namespace

int sec__get_keyfile_name(int kind, char** name) {
    static const char* const me = "sec__get_keyfile_name";
    if (kind == SEC_LOCALHOST_PRIVATE)
        return has__store_path("QVSEC_TESTING_PVTK_FILE", SEC_PRIVATE_KEY_FILE, me, name);
    if (kind == SEC_LOCALHOST_PUBLIC)
        return has__store_path("QVSEC_TESTING_PUBK_FILE", SEC_PUBLIC_KEY_FILE, me, name);
    return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, unsigned(kind));
}

uint8_t sec__randnum() {
    // Bytes of the kernel's generator, fetched a block at a time.  What is
    // left of a block fetched before a fork is the parent's: a child that
    // took it would make its key pair from the bytes its parent goes on to
    // use, and the two moduli could share a prime.
    thread_local uint8_t pool[256];
    thread_local size_t left = 0;
    thread_local unsigned forks = 0;
    const unsigned now = Kryl_forkGeneration();
    if (left == 0 || forks != now) {
        Kryl_kernelRandom(pool, sizeof pool);
        left = sizeof pool;
        forks = now;
    }
    const uint8_t b = pool[sizeof pool - left];
    pool[sizeof pool - left] = 0;
    --left;
    return b;
}

int sec__create_rsa_private_key(int bits, uint8_t** key, int* size) {
    static const char* const me = "sec__create_rsa_private_key";
    if (bits <= 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, unsigned(bits));
    if (!key || *key) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(key));
    if (!size) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, 0);
    const int n = PrivateKeySize(bits);
    auto* buf = static_cast<uint8_t*>(std::calloc(1, size_t(n)));
    if (!buf) return has__memory_error(me, n);
    if (!Kryl_rsaKeyGen(bits, Kryl_RSA_FORM_PRIVATE, Kryl_RSA_PUB_EXP_3, buf, sec__randnum)) {
        sec__safe_free(buf, size_t(n));
        return has__internal_error("Kryl_rsaKeyGen", Kryl_errno, me);
    }
    *key = buf;
    *size = n;
    return 0;
}

int sec__create_rsa_public_key(int bits, const uint8_t* private_key, int private_size,
                               uint8_t** public_key, int* size) {
    static const char* const me = "sec__create_rsa_public_key";
    if (bits <= 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, unsigned(bits));
    if (!private_key) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, 0);
    if (private_size <= 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, unsigned(private_size));
    if (!public_key || *public_key)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 4, has__pv(public_key));
    if (!size) return has__arg_error(SEC_S_INTERNAL_ERR, me, 5, 0);
    const int n = PublicKeySize(bits);
    auto* buf = static_cast<uint8_t*>(std::calloc(1, size_t(n)));
    if (!buf) return has__memory_error(me, n);
    if (!Kryl_rsaMakePublicKey(private_key, Kryl_RSA_PUB_EXP_3, buf)) {
        sec__safe_free(buf, size_t(n));
        return has__internal_error("Kryl_rsaMakePublicKey", Kryl_errno, me);
    }
    *public_key = buf;
    *size = n;
    return 0;
}

int sec__create_localhost_hostids(uint32_t id_type, uint8_t** private_key, int* private_size,
                                  uint8_t** public_key, int* public_size) {
    static const char* const me = "sec__create_localhost_hostids";
    if (id_type < kMinIdType || id_type > kMaxIdType)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, id_type);
    if (!private_key || *private_key)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(private_key));
    if (!private_size) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, 0);
    if (!public_key || *public_key)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 4, has__pv(public_key));
    if (!public_size) return has__arg_error(SEC_S_INTERNAL_ERR, me, 5, 0);
    const int bits = BitsOf(id_type);
    if (bits == 0)
        return has__arg_error(SEC_S_INTERNAL_ERR, "sec__create_localhost_hostids(2)", 1, id_type);
    if (int rc = sec__create_rsa_private_key(bits, private_key, private_size)) return rc;
    if (int rc = sec__create_rsa_public_key(bits, *private_key, *private_size, public_key,
                                            public_size)) {
        sec__safe_free(*private_key, size_t(*private_size));
        *private_key = nullptr;
        *private_size = 0;
        return rc;
    }
    return 0;
}

namespace {

// The descriptors of the host tokens handed out and not yet released: the
// callers own them whole, and the security API's release must free them
// whole too (never destroyed, for releases at exit).
std::mutex g_handedLock;
std::unordered_set<const void*>& Handed() {
    static auto* handed = new std::unordered_set<const void*>;
    return *handed;
}

}  // namespace

bool has__take_back(sec_buffer_t token) {
    std::lock_guard<std::mutex> hold(g_handedLock);
    return Handed().erase(token) != 0;
}

void has__free_token(sec_buffer_t token) {
    if (token->value && token->length > 0)
        sec__safe_free(token->value, size_t(token->length));
    else
        std::free(token->value);
    sec__safe_free(token, sizeof *token);
}

int sec__release_handed_out(sec_buffer_t buffer) {
    if (!buffer || !has__take_back(buffer)) return 0;
    has__free_token(buffer);
    return 1;
}

int sec__create_hostid_token(const void* key, int length, uint32_t id_type, sec_buffer_t* token) {
    static const char* const me = "sec__create_hostid_token";
    if (!key && length) return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, 0);
    if (length < 0 || length > 0x7fffffff - 8)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, unsigned(length));
    if (!token) return has__arg_error(SEC_S_INTERNAL_ERR, me, 4, 0);
    const size_t n = size_t(length) + 8;
    auto* desc = static_cast<sec_buffer_t>(std::calloc(1, sizeof(sec_buffer_desc)));
    auto* value = static_cast<uint8_t*>(std::malloc(n));
    if (!desc || !value) {
        std::free(desc);
        std::free(value);
        return has__memory_error(me, long(n));
    }
    qv::put_be32(value, SEC_HOST_TOKEN_MAGIC);
    qv::put_be32(value + 4, id_type);
    if (length) std::memcpy(value + 8, key, size_t(length));
    desc->length = int32_t(n);
    desc->value = value;
    try {
        std::lock_guard<std::mutex> hold(g_handedLock);
        Handed().insert(desc);
    } catch (const std::bad_alloc&) {
        has__free_token(desc);
        return has__memory_error(me, long(sizeof(void*)));
    }
    *token = desc;
    return 0;
}

int sec__record_hostid_token(sec_buffer_t token, const char* name, int fd) {
    static const char* const me = "sec__record_hostid_token";
    if (!token || token->length < 8 || !token->value)
        return has__arg_error(SEC_S_INTERNAL_ERR, me, 1, has__pv(token));
    if (!name || !*name) return has__arg_error(SEC_S_INTERNAL_ERR, me, 2, has__pv(name));
    if (fd < 0) return has__arg_error(SEC_S_INTERNAL_ERR, me, 3, unsigned(fd));
    const auto* v = static_cast<const uint8_t*>(token->value);
    uint8_t header[SEC_KEYFILE_HEADER];
    qv::put_le32(header, qv::get_be32(v));
    qv::put_le32(header + 4, qv::get_be32(v + 4));
    qv::put_le32(header + 8, uint32_t(token->length - 8));
    int rc = sec__seek_in_file(fd, 0, 0, me, nullptr);
    if (!rc) rc = sec__write_to_file(name, fd, header, 4, me);
    if (!rc) rc = sec__write_to_file(name, fd, header + 4, 4, me);
    if (!rc) rc = sec__write_to_file(name, fd, header + 8, 4, me);
    if (!rc) rc = sec__write_to_file(name, fd, v + 8, size_t(token->length - 8), me);
    // No byte of an older, longer key may stay behind the new one.
    if (!rc && ftruncate(fd, off_t(SEC_KEYFILE_HEADER) + token->length - 8) != 0)
        rc = has__internal_error("ftruncate", errno, me);
    if (!rc && fdatasync(fd) != 0) rc = has__internal_error("fdatasync", errno, me);
    return rc;
}

int sec_generate_rsa_localhost_token(uint32_t id_type, sec_buffer_t* private_token,
                                     sec_buffer_t* public_token) {
    static const char* const me = "sec_generate_rsa_localhost_token";
    if (id_type < kMinIdType || id_type > kMaxIdType)
        return has__arg_error(SEC_S_ARGS_ERR, me, 1, id_type);
    if (!private_token || *private_token)
        return has__arg_error(SEC_S_ARGS_ERR, me, 2, has__pv(private_token));
    if (!public_token || *public_token)
        return has__arg_error(SEC_S_ARGS_ERR, me, 3, has__pv(public_token));
    uint8_t *priv = nullptr, *pub = nullptr;
    int priv_size = 0, pub_size = 0;
    if (int rc = sec__create_localhost_hostids(id_type, &priv, &priv_size, &pub, &pub_size))
        return rc;
    int rc = sec__create_hostid_token(priv, priv_size, id_type, private_token);
    if (!rc) {
        rc = sec__create_hostid_token(pub, pub_size, id_type, public_token);
        if (rc) sec_release_host_token(private_token);
    }
    sec__safe_free(priv, size_t(priv_size));
    sec__safe_free(pub, size_t(pub_size));
    return rc;
}

int sec_get_localhost_token(int kind, sec_buffer_t* token) {
    static const char* const me = "sec_get_localhost_token";
    if (kind != SEC_LOCALHOST_PRIVATE && kind != SEC_LOCALHOST_PUBLIC)
        return has__arg_error(SEC_S_ARGS_ERR, me, 1, unsigned(kind));
    if (!token || *token) return has__arg_error(SEC_S_ARGS_ERR, me, 2, has__pv(token));
    PathGuard path;
    if (int rc = sec__get_keyfile_name(kind, &path.name)) return rc;
    return sec__get_localhost_token_file(path.name, kind, token);
}

int sec__get_localhost_token_file(const char* file, int kind, sec_buffer_t* token) {
    static const char* const me = "sec_get_localhost_token";
    if (!file || !*file) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(file));
    if (!token || *token) return has__arg_error(SEC_S_ARGS_ERR, me, 2, has__pv(token));
    int fd = -1;
    int rc = sec__open_file(file, 0, &fd);
    if (rc) return rc;
    rc = sec__readlock_file(fd, me);
    if (rc) {
        sec__close_file(&fd);
        return rc;
    }
    uint8_t header[SEC_KEYFILE_HEADER];
    uint8_t* key = nullptr;
    uint32_t length = 0;
    const ssize_t n = has__read_full(fd, header, sizeof header);
    if (n != ssize_t(sizeof header)) {
        rc = has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, file, n < 0 ? errno : 0);
    } else {
        length = qv::get_le32(header + 8);
        // The key length must fit in the file before its buffer is allocated.
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            rc = has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, file, errno);
        } else if (!KnownKeyHeader(qv::get_le32(header), qv::get_le32(header + 4), length, kind) ||
                   int64_t(length) > int64_t(st.st_size) - int64_t(sizeof header)) {
            rc = has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, file, 0);
        } else if (!(key = static_cast<uint8_t*>(std::malloc(length ? length : 1)))) {
            rc = has__memory_error(me, long(length));
        } else {
            const ssize_t m = has__read_full(fd, key, length);
            if (m != ssize_t(length))
                rc = has__error(HAS_S_FILE_UNUSABLE, HAS_MSG_FILE_ACCESS, file, m < 0 ? errno : 0);
        }
    }
    sec__unlock_file(fd, me);
    sec__close_file(&fd);
    if (!rc) rc = sec__create_hostid_token(key, int(length), qv::get_le32(header + 4), token);
    sec__safe_free(key, length);
    return rc;
}

int sec_print_localhost_token(char** hex, char** method) {
    PathGuard path;
    if (int rc = sec__get_keyfile_name(SEC_LOCALHOST_PUBLIC, &path.name)) return rc;
    return sec__print_localhost_token_file(path.name, hex, method);
}

int sec__print_localhost_token_file(const char* file, char** hex, char** method) {
    static const char* const me = "sec_print_localhost_token";
    if (!hex || *hex) return has__arg_error(SEC_S_ARGS_ERR, me, 1, has__pv(hex));
    if (!method || *method) return has__arg_error(SEC_S_ARGS_ERR, me, 2, has__pv(method));
    sec_buffer_t token = nullptr;
    int rc = sec__get_localhost_token_file(file, SEC_LOCALHOST_PUBLIC, &token);
    if (rc) return rc;
    char *h = nullptr, *m = nullptr;
    rc = sec_print_host_token(token, &h, &m);
    sec_release_host_token(&token);
    if (rc) {
        std::free(h);
        std::free(m);
        return rc;
    }
    *hex = h;
    *method = m;
    return 0;
}
