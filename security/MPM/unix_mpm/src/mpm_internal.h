// Internals of the unix mechanism plug-in: its token records, status codes,
// message table, error and trace helpers, the service map and the calls the
// entry points share.  Nothing here is exported; the plug-in exports only
// its mpm_ entry points.
#ifndef QV_UNIX_MPM_INTERNAL_H
#define QV_UNIX_MPM_INTERNAL_H

#include <cstdint>
#include <string>

#include "msgguard/msgguard.h"
#include "qvsec/sec_types.h"
#include "secgate/mpm.h"

#define MPM_EXPORT extern "C" __attribute__((visibility("default")))

// ---- status codes ------------------------------------------------------------
enum : uint32_t {
    MPM_S_SUCCESS = 0,
    MPM_S_CONTINUE = 1,
    MPM_S_UNAUTHENTICATED = 2,
    MPM_S_ARGS_ERR = 4,
    MPM_S_TOKEN_ERR = 5,
    MPM_S_MEMORY_ERR = 6,
    MPM_S_BUFFER_ERR = 7,
    MPM_S_SOCKET_ERR = 10,
    MPM_S_AUTHENT_ERR = 12,
    MPM_S_CREDS_ERR = 13,
    MPM_S_USERDB_ERR = 15,
    MPM_S_HOST_ERR = 16,
    MPM_S_CONFIG_ERR = 21,
    MPM_S_INTERNAL_ERR = 23,
    MPM_S_BAD_IDENTITY = 31,
    MPM_S_SIGN_ERR = 34,
    MPM_S_NOT_PERMITTED = 36,
    MPM_S_NO_MAPPING = 38,
    MPM_S_BAD_ENTRY = 39
};

// ---- message catalogue "qvsec_unixmpm.cat", set 1 ------------------------------
constexpr const char* MPM_CATALOGUE = "qvsec_unixmpm.cat";
constexpr int MPM_MESSAGE_COUNT = 44;
extern const char* const mpm__msg_table[MPM_MESSAGE_COUNT];

// Sets the thread's error (code, message index, inserts) and returns code.
uint32_t mpm__error(uint32_t code, int msg, ...);
// Message 25: incorrect parameter `position` of `routine` with `value`.
uint32_t mpm__arg_error(const char* routine, int position, uintptr_t value);

// ---- trace component "_SEU" ------------------------------------------------------
constexpr const char* MPM_TRACE_COMPONENT = "_SEU";
enum { MPM_TRC_ERRORS, MPM_TRC_INFO, MPM_TRC_API, MPM_TRC_BUFFER, MPM_TRC_SVCTKN, MPM_TRC_CTXTKN };
extern unsigned char mpm__trace_levels[6];
void mpm__trace_register();
// A progress text (API level 1; at 8 with the values that go with it).
void mpm__trace_text(const char* text, int n = 0, uint32_t a = 0, uint32_t b = 0);
// Entry and exit records of the identity, mapping and signature entry points.
void mpm__trace_entry(const char* routine);
uint32_t mpm__trace_exit(const char* routine, uint32_t result);

// ---- records ------------------------------------------------------------------------
constexpr uint32_t MPM_SVC_MAGIC = 0x7a757166u;
constexpr uint32_t MPM_CTX_MAGIC = 0x7977706bu;
constexpr uint32_t MPM_IDCTX_MAGIC = 0x8a7b6d5fu;

constexpr uint32_t SVC_STARTED = 0x1, SVC_LOGGED_IN = 0x4, SVC_NODE_ID = 0x80000000u;
constexpr uint32_t CTX_ALLOCATED = 0x1, CTX_UDS = 0x2, CTX_TCP = 0x4, CTX_AUTHENTICATED = 0x8,
                   CTX_WAIT_PROOF = 0x10, CTX_MUTUAL = 0x20, CTX_MAP_TRIED = 0x20000000u,
                   CTX_NODE_ID = 0x80000000u;
constexpr uint32_t MPM_INTEGRITY = 0x100000u, MPM_PRIVACY = 0x200000u;

// Transport flags of the socket attribute.
constexpr uint32_t ATTR_UDS = 0x01000000u, ATTR_TCP = 0x02000000u, ATTR_CALLER_BOUND = 0x10000000u;

// Flags of the first token and the reply.
constexpr uint8_t TOK_MUTUAL = 0x04, MPM_F_UNIX_UDS_DATA = 0x08, MPM_F_UNIX_INET_DATA = 0x10,
                  TOK_LEAD = 0x20;

// Start and context flags of the security API.
constexpr uint32_t START_NODE_ID = 0x40, CTX_F_MUTUAL = 0x1, CTX_F_NO_RESOLVE = 0x800;

struct mpm_pac_t {
    int32_t fd;
    char* path;
    uint32_t uid;
    char* name;
};

struct mpm_svctkn_t {
    uint32_t magic;
    uint32_t flags;
    mpm_pac_t id;
};

// The context token; an identity context has the same shape with its own
// eye-catcher, the identity in peer.name and the mapped-name cache.
struct mpm_ctxtkn_t {
    uint32_t magic;
    uint32_t flags;
    uint32_t services;
    mpm_pac_t peer;
    sec_key_desc key;
    int32_t mapped_length;  // counting the NUL
    char* mapped;
    char* target;
};
using mpm_idctx_t = mpm_ctxtkn_t;

// Frees everything a context (or identity context) holds, then the record.
void mpm__free_context(mpm_ctxtkn_t* c);
// Zeroes and frees `n` bytes at p.
void mpm__wipe_free(void* p, size_t n);
char* mpm__strdup(const char* s, const char* routine);

// ---- service map ---------------------------------------------------------------------
void mpm__service_map_init();
int mpm__load_service_map();
// The user name the service maps to (38 with message 35 when none).
uint32_t mpm__lookup_service(const char* service, std::string* user);

// The user id of a user name in the user database, through the reentrant call.
bool mpm__user_by_name(const char* name, uid_t* uid);

// ---- naming ----------------------------------------------------------------------------
// The host part of this host's local identities.
uint32_t mpm__local_host_part(bool node_id, std::string* host);

// ---- daemon requests -------------------------------------------------------------------
// "acqc": credentials for `service`@`host`; adopts the session key.
uint32_t mpm__acquire_client_creds(mpm_ctxtkn_t* c, const std::string& service,
                                   const std::string& host, uint32_t flags, std::string* creds);
// Server: "auth" (mutual false) or "acqa"; the peer identity and key are
// adopted, for "acqa" the server's credentials returned.
uint32_t mpm__authenticate_client(mpm_ctxtkn_t* c, const uint8_t* creds, size_t length, bool mutual,
                                  std::string* server_creds);
// Client: "auth" of the server's credentials against the target name.
uint32_t mpm__authenticate_server(mpm_ctxtkn_t* c, const uint8_t* creds, size_t length);

// ---- identity translator ---------------------------------------------------------------
void mpm__register_translator();

#endif
