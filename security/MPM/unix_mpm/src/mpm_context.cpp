// Context establishment: the context token bound to a socket, the client's
// first token, the server's check and reply, the client's check of the
// reply, peer authentication on a UNIX-domain socket and host naming.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mpm_internal.h"
#include "nodeutil/cu_ext.h"

namespace {

// A plain cast that keeps null as null. It proves nothing about the object, so callers check for
// null and test `magic` before they rely on the other fields.
mpm_ctxtkn_t* context_of(mpm_context_t c) { return static_cast<mpm_ctxtkn_t*>(c); }
mpm_svctkn_t* service_of(mpm_token_t t) { return static_cast<mpm_svctkn_t*>(t); }

uint32_t transport(const mpm_ctxtkn_t* c) { return c->flags & (CTX_UDS | CTX_TCP); }
// True only when exactly one of the two transport bits is set; a context with neither or both is
// refused by the calls that build or check tokens.
bool one_transport(const mpm_ctxtkn_t* c) {
    return transport(c) == CTX_UDS || transport(c) == CTX_TCP;
}

// Forgets the buffer's old contents without freeing them, so it suits output buffers that the
// caller may not have initialised.
void clear(sec_buffer_t b) {
    if (!b) return;
    b->length = 0;
    b->value = nullptr;
}

// Copies the bytes to malloc'ed memory that then belongs to the receiver of `out`. On failure
// `out` is left as it was, which for the callers here means empty.
uint32_t give(sec_buffer_t out, const std::string& bytes) {
    void* v = malloc(bytes.size());
    if (!v) return mpm__error(MPM_S_MEMORY_ERR, 5);
    memcpy(v, bytes.data(), bytes.size());
    out->value = v;
    out->length = int32_t(bytes.size());
    return 0;
}

// Releases the context of a failed call and clears the caller's reference.
uint32_t fail_context(mpm_context_t* ref, sec_buffer_t out, uint32_t rc) {
    // The token may carry credentials, so it is wiped as well as freed. `out` must have been
    // cleared at the start of the call, or a stray pointer from the caller would be freed here.
    if (out && out->value) mpm__wipe_free(out->value, size_t(out->length));
    clear(out);
    if (ref) {
        mpm__free_context(context_of(*ref));
        *ref = nullptr;
    }
    return rc;
}

// The first active interface that is not the loopback, as text.
std::string first_interface_address() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string out;
    for (struct ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family is read. Families other than IPv4 and IPv6 leave the text empty, and the search
        // goes on.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                      sizeof text);
        else if (i->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                      sizeof text);
        out = text;
    }
    freeifaddrs(list);
    return out;
}

bool user_name_of(uid_t uid, std::string* name) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
    std::vector<char> buf(size_t(hint > 0 ? hint : 16384));
    struct passwd pw {
    }, *found = nullptr;
    // getpwuid_r returns 0 for an unknown uid too and reports it only by a null `found`, so both
    // tests are needed.
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *name = pw.pw_name;
    return true;
}

// Names the peer of the context's UNIX-domain socket.  The kernel says who
// the peer is (SO_PEERCRED); the socket file it is bound to must be a socket
// of that user at exactly the claimed path, so neither a path of another
// user's file nor a link put in place of the bound file names anyone.
uint32_t authenticate_peer(mpm_ctxtkn_t* c, uint32_t* minor, const char* claimed) {
    struct sockaddr_un peer {};
    socklen_t len = sizeof peer;
    if (getpeername(c->peer.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sun_family != AF_UNIX) {
        const int err = errno ? errno : EAFNOSUPPORT;
        *minor = uint32_t(err);
        return mpm__error(MPM_S_SOCKET_ERR, 10, err);
    }
    const size_t offset = offsetof(struct sockaddr_un, sun_path);
    // An unnamed peer yields a length that covers only the family, so room is 0 and the path is
    // empty. The kernel need not terminate a full sun_path, hence the bounded strnlen. With an
    // offset of 2, "/tmp/a" comes back with length 9: room is 7 and the path 6 characters.
    const size_t room = len > offset ? std::min(size_t(len) - offset, sizeof peer.sun_path) : 0;
    const std::string path(peer.sun_path, strnlen(peer.sun_path, room));
    // An abstract socket name starts with a zero byte, so it also reads as empty and is refused.
    // The server passes the path from the client's token as `claimed`; the client passes null when
    // it checks the server and relies on the kernel's name alone.
    if (path.empty() || (claimed && path != claimed)) return mpm__error(MPM_S_AUTHENT_ERR, 11);
    struct ucred cred {};
    socklen_t clen = sizeof cred;
    // The kernel recorded these credentials when the peer called connect or listen, so they do not
    // depend on anything the peer sends.
    if (getsockopt(c->peer.fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
        *minor = uint32_t(errno);
        return mpm__error(MPM_S_AUTHENT_ERR, 11);
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *minor = uint32_t(errno);
        return mpm__error(MPM_S_AUTHENT_ERR, 11);
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != cred.uid) return mpm__error(MPM_S_AUTHENT_ERR, 11);
    std::string user;
    if (!user_name_of(cred.uid, &user)) return mpm__error(MPM_S_USERDB_ERR, 14);
    std::string host;
    // A UNIX-domain peer runs on this machine, so the local host part completes its name, for
    // example "alice@nodea". With CTX_NODE_ID the node id takes the host's place.
    const uint32_t rc = mpm__local_host_part((c->flags & CTX_NODE_ID) != 0, &host);
    if (rc != 0) return rc;
    char* name = mpm__strdup((user + "@" + host).c_str(), "mpm__unix_authenticate");
    if (!name) return MPM_S_MEMORY_ERR;
    // The old name is freed only after the new one exists, so running out of memory leaves the
    // context's peer unchanged.
    free(c->peer.name);
    c->peer.name = name;
    c->peer.uid = cred.uid;
    return 0;
}

bool is_address(const char* host, int* family, unsigned char* addr) {
    if (inet_pton(AF_INET, host, addr) == 1) {
        *family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, host, addr) == 1) {
        *family = AF_INET6;
        return true;
    }
    return false;
}

uint32_t target_name(const mpm_ctxtkn_t* c, const char* service, const char* host, uint32_t flags,
                     std::string* target) {
    if (transport(c) == CTX_UDS) {
        *target = std::string(service) + (*host ? std::string("@") + host : "");
        return 0;
    }
    if (!*host) return mpm__error(MPM_S_HOST_ERR, 15);
    int family = 0;
    unsigned char addr[16] = {};
    const bool address = is_address(host, &family, addr);
    std::string host_part;
    if (flags & CTX_F_NO_RESOLVE) {
        // Without resolving, only a literal address can be used, and it goes into the target as
        // the caller wrote it.
        if (!address) return mpm__error(MPM_S_HOST_ERR, 43);
        host_part = host;
    } else {
        struct hostent* h = nullptr;
        // An address is looked up in reverse and a name forward, so both forms lead to the name
        // that the resolver reports.
        const int rc = address ? cu_gethostbyaddr_1(addr, family == AF_INET ? 4 : 16, family, &h)
                               : cu_gethostbyname_1(host, &h);
        if (rc != 0 || !h || !h->h_name || !*h->h_name) return mpm__error(MPM_S_HOST_ERR, 15);
        host_part = h->h_name;
    }
    std::string user;
    const uint32_t rc = mpm__lookup_service(service, &user);
    if (rc != 0) return rc;
    *target = user + "@" + host_part;
    return 0;
}

}  // namespace

uint32_t mpm__local_host_part(bool node_id, std::string* host) {
    if (node_id) {
        uint64_t id = 0;
        const int rc = cu_get_node_id_1(&id);
        if (rc != 0) return mpm__error(MPM_S_CONFIG_ERR, 41, rc);
        char text[24];
        // The id is padded to 16 hex digits: 0x1234 becomes "0x0000000000001234", 18 characters,
        // which fits the 24-byte buffer.
        snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
        *host = text;
        return 0;
    }
    char name[65] = {};
    // One byte is held back from gethostname and the array starts zeroed, so the name is
    // terminated even if it gets cut off.
    if (gethostname(name, sizeof name - 1) != 0) return mpm__error(MPM_S_CONFIG_ERR, 42);
    *host = name;
    // An empty host name falls back to an interface address and then to a fixed word, so a
    // successful call never returns an empty host.
    if (host->empty()) *host = first_interface_address();
    if (host->empty()) *host = "LOCALHOST";
    return 0;
}

// Creates a context for one socket. It is the first step on both sides: starting and receiving
// both need a context that already exists. `*ctx` becomes null once the tokens are checked and is
// set only on success.
MPM_EXPORT uint32_t mpm_set_ctx_attribute(uint32_t* minor, mpm_token_t token, int kind, void* value,
                                          mpm_context_t* ctx) {
    const char* me = "mpm_set_ctx_attribute()";
    auto* s = service_of(token);
    if (!minor || !s || !ctx || !value || kind != MPM_ATTR_SOCKET)
        return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    if (s->magic != MPM_SVC_MAGIC || !(s->flags & SVC_STARTED))
        return mpm__error(MPM_S_TOKEN_ERR, 4);
    *ctx = nullptr;
    const auto* attr = static_cast<const mpm_socket_attr_t*>(value);
    const uint32_t kindbits = attr->flags & (ATTR_UDS | ATTR_TCP);
    const bool uds = kindbits == ATTR_UDS, own = (attr->flags & ATTR_CALLER_BOUND) != 0;
    // The path field may fill its array without a terminator, so its length is taken with a bound.
    // A UNIX-domain path must have 1 to 104 characters unless the caller bound the socket itself,
    // when the path is not used.
    const size_t plen = strnlen(attr->path, sizeof attr->path);
    if ((kindbits != ATTR_UDS && kindbits != ATTR_TCP) ||
        (uds && !own && (plen == 0 || plen > 104)))
        return mpm__error(MPM_S_ARGS_ERR, 3, me);
    auto* c = static_cast<mpm_ctxtkn_t*>(calloc(1, sizeof(mpm_ctxtkn_t)));
    if (!c) return mpm__error(MPM_S_MEMORY_ERR, 5);
    c->magic = MPM_CTX_MAGIC;
    c->flags = CTX_ALLOCATED;
    // calloc leaves 0 here, which is a valid descriptor, so "none" has to be set explicitly.
    c->peer.fd = -1;
    c->key.version = -1;
    if (uds) {
        if (attr->fd < 0) {
            free(c);
            return mpm__error(MPM_S_SOCKET_ERR, 9);
        }
        struct sockaddr_storage own_addr {};
        socklen_t len = sizeof own_addr;
        // getsockname shows whether the descriptor really is a UNIX-domain socket, whatever the
        // flags claim.
        if (getsockname(attr->fd, reinterpret_cast<sockaddr*>(&own_addr), &len) != 0 ||
            own_addr.ss_family != AF_UNIX) {
            const int err = errno ? errno : EAFNOSUPPORT;
            free(c);
            *minor = uint32_t(err);
            return mpm__error(MPM_S_SOCKET_ERR, 10, err);
        }
        c->peer.fd = attr->fd;
        // Despite its place in `peer`, this path names the context's own socket file. The first
        // token claims it and mpm_end_context removes it. For a socket bound by the caller it
        // stays null, so there is nothing to claim and nothing to remove.
        if (!own) {
            c->peer.path = strndup(attr->path, plen);
            if (!c->peer.path) {
                free(c);
                return mpm__error(MPM_S_MEMORY_ERR, 5);
            }
        }
        c->services = MPM_INTEGRITY | MPM_PRIVACY;
        c->flags |= CTX_UDS;
    } else {
        // The descriptor is stored unchecked, so the bench can pass one end of a UNIX-domain
        // socket pair here. `services` stays 0 at this point, while a UNIX-domain context offers
        // integrity and privacy at once.
        c->peer.fd = attr->fd;
        c->flags |= CTX_TCP;
    }
    *ctx = c;
    return 0;
}

MPM_EXPORT uint32_t mpm_start_sec_context(uint32_t* minor, mpm_token_t token, const char* service,
                                          const char* host, uint32_t flags, mpm_context_t* ctx,
                                          sec_buffer_t out) {
    const char* me = "mpm_start_sec_context()";
    auto* s = service_of(token);
    // `*ctx` must already hold a context from mpm_set_ctx_attribute. Failures up to the token
    // check leave that context with the caller; later ones free it and set the reference to null.
    if (!minor || !s || !service || !host || !ctx || !*ctx || !out)
        return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    auto* c = context_of(*ctx);
    if (s->magic != MPM_SVC_MAGIC || c->magic != MPM_CTX_MAGIC || !one_transport(c))
        return mpm__error(MPM_S_TOKEN_ERR, 4);
    s->flags |= SVC_LOGGED_IN;
    clear(out);
    const bool mutual = (flags & CTX_F_MUTUAL) != 0;
    std::string target;
    uint32_t rc = target_name(c, service, host, flags, &target);
    std::string token_bytes;
    if (rc == 0 && transport(c) == CTX_UDS) {
        // A socket the caller bound itself has no path here to prove.
        if (!c->peer.path) {
            rc = mpm__error(MPM_S_CREDS_ERR, 12);
        } else {
            // The token is a lead byte, a type byte with the mutual bit, the path and a zero byte;
            // "/tmp/a" makes 9 bytes. The server looks for that zero before it reads the path as a
            // string.
            token_bytes = {char(TOK_LEAD), char(MPM_F_UNIX_UDS_DATA | (mutual ? TOK_MUTUAL : 0))};
            token_bytes += c->peer.path;
            token_bytes += '\0';
        }
    } else if (rc == 0) {
        // On TCP/IP target_name always puts an '@' between user and host, so the split cannot
        // miss.
        const size_t at = target.find('@');
        const std::string svc = target.substr(0, at), where = target.substr(at + 1);
        std::string creds;
        if (svc.size() > 31 || where.size() > 255)
            rc = mpm__error(MPM_S_ARGS_ERR, 3, me);
        else
            rc = mpm__acquire_client_creds(c, svc, where, flags, &creds);
        if (rc == 0) {
            token_bytes = {char(TOK_LEAD), char(MPM_F_UNIX_INET_DATA | (mutual ? TOK_MUTUAL : 0))};
            token_bytes += creds;
            // The receiver passes on len - 3 bytes, leaving out the two header bytes and this
            // terminator: 10 bytes of credentials travel as 13 and arrive as 10 again.
            token_bytes += '\0';
        }
        // explicit_bzero is used because an ordinary memset on a string about to be destroyed may
        // be optimised away.
        explicit_bzero(creds.data(), creds.size());
    }
    if (rc == 0) rc = give(out, token_bytes);
    explicit_bzero(token_bytes.data(), token_bytes.size());
    // If this copy fails, `out` already holds a token, which fail_context wipes and frees.
    if (rc == 0 && !(c->target = mpm__strdup(target.c_str(), "mpm_start_sec_context")))
        rc = MPM_S_MEMORY_ERR;
    if (rc != 0) return fail_context(ctx, out, rc);
    // Without mutual authentication the client has nothing to verify, so its context counts as
    // authenticated at once. Otherwise it waits for the server's proof, and
    // mpm_complete_sec_context settles it.
    c->flags |= mutual ? (CTX_WAIT_PROOF | CTX_MUTUAL) : CTX_AUTHENTICATED;
    mpm__trace_text("mpm_start_sec_context(): first token built", 1, uint32_t(out->length));
    // Success is MPM_S_CONTINUE, not 0, in both modes, because the server's reply still has to be
    // passed to mpm_complete_sec_context.
    return MPM_S_CONTINUE;
}

MPM_EXPORT uint32_t mpm_receive_sec_context(uint32_t* minor, mpm_token_t token, sec_buffer_t in,
                                            mpm_context_t* ctx, sec_buffer_t out, uint32_t* word) {
    const char* me = "mpm_receive_sec_context()";
    auto* s = service_of(token);
    if (word) *word = 0;
    if (!minor || !s || !in || !ctx || !out) return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    clear(out);
    auto* c = context_of(*ctx);
    // A refusal here leaves the caller's context alive. A failure from the token checks below
    // frees it and sets the reference to null.
    if (s->magic != MPM_SVC_MAGIC || !(s->flags & SVC_LOGGED_IN) || !c ||
        c->magic != MPM_CTX_MAGIC || !one_transport(c))
        return mpm__error(MPM_S_TOKEN_ERR, 4);
    // Must precede authenticate_peer, which reads the flag from the context to choose between host
    // name and node id.
    if (s->flags & SVC_NODE_ID) c->flags |= CTX_NODE_ID;
    const auto* p = static_cast<const uint8_t*>(in->value);
    // A null value or a length of zero or less counts as an empty token and ends in the buffer
    // error below.
    const size_t len = p && in->length > 0 ? size_t(in->length) : 0;
    uint32_t rc = 0;
    bool mutual = false;
    std::string server_creds;
    if (len < 2) {
        rc = mpm__error(MPM_S_BUFFER_ERR, 6);
    } else {
        const uint8_t t = p[1] & (MPM_F_UNIX_UDS_DATA | MPM_F_UNIX_INET_DATA);
        mutual = (p[1] & TOK_MUTUAL) != 0;
        // The token's type has to match the socket's transport, so a path claim cannot be used on
        // a TCP/IP context, nor network credentials on a UNIX-domain one.
        if (t == MPM_F_UNIX_UDS_DATA && transport(c) == CTX_UDS) {
            // The claimed path is later compared as a C string, so its terminator must lie inside
            // the token; otherwise the comparison could read past the buffer.
            const void* nul = memchr(p + 2, 0, len - 2);
            if (!nul)
                rc = mpm__error(MPM_S_BUFFER_ERR, 6);
            else
                rc = authenticate_peer(c, minor, reinterpret_cast<const char*>(p + 2));
        } else if (t == MPM_F_UNIX_INET_DATA && transport(c) == CTX_TCP) {
            if (len < 3)
                rc = mpm__error(MPM_S_BUFFER_ERR, 6);
            else
                rc = mpm__authenticate_client(c, p + 2, len - 3, mutual, &server_creds);
        } else {
            rc = mpm__error(MPM_S_CREDS_ERR, 12);
        }
    }
    if (rc == 0) {
        c->flags |= CTX_AUTHENTICATED;
        std::string reply;
        if (mutual) {
            c->flags |= CTX_MUTUAL;
            // On a UNIX-domain socket server_creds is empty and the reply is just 3 bytes, since
            // the client asks the kernel who the server is. On TCP/IP it carries the credentials
            // made by mpm__authenticate_client.
            reply = {char(TOK_LEAD),
                     char(TOK_MUTUAL |
                          (transport(c) == CTX_UDS ? MPM_F_UNIX_UDS_DATA : MPM_F_UNIX_INET_DATA))};
            reply += server_creds;
            reply += '\0';
        } else {
            // This single byte is what mpm_complete_sec_context accepts as the end of a one-way
            // establishment.
            reply = "P";
        }
        rc = give(out, reply);
        explicit_bzero(reply.data(), reply.size());
    }
    explicit_bzero(server_creds.data(), server_creds.size());
    if (rc != 0) {
        fail_context(ctx, out, rc);
        // A host error is reported to the caller as an unauthenticated client; other codes pass
        // through unchanged.
        return rc == MPM_S_HOST_ERR ? MPM_S_UNAUTHENTICATED : rc;
    }
    mpm__trace_text("mpm_receive_sec_context(): client authenticated");
    return 0;
}

MPM_EXPORT uint32_t mpm_complete_sec_context(uint32_t* minor, sec_buffer_t in, mpm_context_t* ctx,
                                             sec_buffer_t out) {
    const char* me = "mpm_complete()";
    // No further token is produced, so `out` stays empty even on success, which ends a caller's
    // exchange loop.
    clear(out);
    if (!minor || !ctx || !*ctx) return mpm__error(MPM_S_ARGS_ERR, 3, me);
    *minor = 0;
    auto* c = context_of(*ctx);
    if (c->magic != MPM_CTX_MAGIC) return mpm__error(MPM_S_TOKEN_ERR, 4);
    const bool mutual = (c->flags & CTX_MUTUAL) != 0;
    // A mutual context can be completed only once: success clears CTX_WAIT_PROOF, so a second call
    // is refused here and the context is kept.
    if (mutual && (!(c->flags & CTX_WAIT_PROOF) || (c->flags & CTX_AUTHENTICATED)))
        return mpm__error(MPM_S_TOKEN_ERR, 4);
    if (!in || !in->value || in->length <= 0) return mpm__error(MPM_S_ARGS_ERR, 3, me);
    const auto* p = static_cast<const uint8_t*>(in->value);
    const size_t len = size_t(in->length);
    // A one-way context was marked authenticated when it was started, so nothing changes here. A
    // mutual context never takes this exit; a lone 'P' is then too short and fails.
    if (!mutual && p[0] == 'P') return 0;
    uint32_t rc = 0;
    // The reply must have the type of this context's own transport. From here on, a failure frees
    // the context and sets the caller's reference to null.
    const uint8_t want = transport(c) == CTX_UDS ? MPM_F_UNIX_UDS_DATA : MPM_F_UNIX_INET_DATA;
    if (len < 2)
        rc = mpm__error(MPM_S_BUFFER_ERR, 6);
    else if ((p[1] & (MPM_F_UNIX_UDS_DATA | MPM_F_UNIX_INET_DATA)) != want || !one_transport(c))
        rc = mpm__error(MPM_S_CREDS_ERR, 12);
    else if (want == MPM_F_UNIX_UDS_DATA)
        rc = authenticate_peer(c, minor, nullptr);
    else if (len < 3)
        rc = mpm__error(MPM_S_BUFFER_ERR, 6);
    else
        rc = mpm__authenticate_server(c, p + 2, len - 3);
    if (rc != 0) return fail_context(ctx, nullptr, rc);
    c->flags = (c->flags & ~CTX_WAIT_PROOF) | CTX_AUTHENTICATED;
    return 0;
}

// Translates internal state into the caller's bits. A mutually authenticated context gives 0x201
// plus its integrity and privacy bits; an unfinished one lacks 0x200.
MPM_EXPORT uint32_t mpm_get_ctx_flags(uint32_t* minor, mpm_context_t ctx, uint32_t* flags) {
    auto* c = context_of(ctx);
    if (!minor || !c || !flags) return mpm__error(MPM_S_ARGS_ERR, 3, "mpm_get_ctx_flags()");
    *minor = 0;
    if (c->magic != MPM_CTX_MAGIC) return mpm__error(MPM_S_TOKEN_ERR, 4);
    *flags = ((c->flags & CTX_AUTHENTICATED) ? 0x200u : 0) | ((c->flags & CTX_MUTUAL) ? 0x1u : 0) |
             (c->services & (MPM_INTEGRITY | MPM_PRIVACY));
    return 0;
}

// The context is passed by value, so the caller's own reference is not cleared and must not be
// used afterwards. `minor` may be null here, unlike in the other calls.
MPM_EXPORT uint32_t mpm_end_context(uint32_t* minor, mpm_context_t ctx) {
    auto* c = context_of(ctx);
    if (minor) *minor = 0;
    if (!c) return mpm__error(MPM_S_ARGS_ERR, 3, "mpm_end_context()");
    // Identity contexts are ended here too: the security API has no other
    // entry point that releases them.
    if (c->magic != MPM_CTX_MAGIC && c->magic != MPM_IDCTX_MAGIC)
        return mpm__error(MPM_S_TOKEN_ERR, 4);
    // The magic is tested again so that transport and path are read only from a real context
    // token, not from an identity context.
    if (c->magic == MPM_CTX_MAGIC && transport(c) == CTX_UDS && c->peer.path) {
        // Only the socket file this context's own socket is bound to goes.
        struct stat st;
        // lstat does not follow links, so a link or regular file now at that path is left alone.
        // This has to precede the release of the context, which holds the path.
        if (lstat(c->peer.path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(c->peer.path);
    }
    mpm__free_context(c);
    return 0;
}
