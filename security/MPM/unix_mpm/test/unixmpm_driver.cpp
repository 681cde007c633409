// Drives the unix mechanism plug-in directly, as the security API would,
// for the tests' tables: each subcommand prints "key=value" lines (a code,
// the message index of the thread's error, what it saw) and exits 0.
//
//   login SERVICE             mpm_init, mpm_start, mpm_login_as_service
//   loginuser ID UID LEAD     mpm_login_as_user with an identity buffer
//   forge MODE                a server context checks a peer run as qvtest1
//                             (honest, otherpath, unbound, symlink)
//   tokens                    malformed first tokens and replies
//   protect                   data protection on a UNIX-domain context
//   tcpnokey HOST [FLAGS]     a TCP/IP client context through the daemon
//   (UMP_EMPTY_HOSTNAME set: the driver runs with an empty host name)
//   translate                 the identity translator, identity contexts,
//                             the mapped-name cache and the remote user check
//                             (with the superuser indication it passes on)
//   maprace                   two threads ask for one context's mapped name
//                             at once: how often the library was asked
#include <dlfcn.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nodeutil/cu_error.h"
#include "secgate/mpm.h"
#include "usermapper/usermapper.h"

namespace {

void* g_mpm = nullptr;
int g_superuser_seen = -1;  // what the plug-in last told the rhosts rules

template <class Fn>
Fn ep(const char* name) {
    void* f = dlsym(g_mpm, name);
    if (!f) {
        fprintf(stderr, "no %s\n", name);
        exit(2);
    }
    return reinterpret_cast<Fn>(f);
}

void out(const std::string& key, long v) { printf("%s=%ld\n", key.c_str(), v); }
void out(const std::string& key, const std::string& v) {
    printf("%s=%s\n", key.c_str(), v.c_str());
}

// The code, and the message index and inserts of the thread's error.
void result(const std::string& key, uint32_t rc) {
    out(key, long(rc));
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    out(key + "_msg", e && e->cu_error_id != 0 ? e->cu_msg_num : -1);
    for (unsigned i = 0; e && i < e->cu_arg_cnt; ++i) {
        const auto& a = e->cu_args[i];
        if (a.cu_arg_type == CU_ERROR_ARG_CHAR_STR)
            out(key + "_arg" + std::to_string(i), a.cu_arg_value.cu_arg_char_str);
        else
            out(key + "_arg" + std::to_string(i), long(a.cu_arg_value.cu_arg_int));
    }
    cu_rel_error_1(e);
    cu_set_no_error_1();
}

mpm_token_t start(uint32_t flags = 0) {
    ep<mpm_init_fn>("mpm_init")();
    uint32_t minor = 0;
    mpm_token_t t = nullptr;
    ep<mpm_start_fn>("mpm_start")(&minor, flags, &t);
    return t;
}

int bound_socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

bool connect_to(int fd, const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

mpm_context_t context(mpm_token_t t, int fd, uint32_t flags, const std::string& path = "") {
    mpm_socket_attr_t attr{};
    attr.fd = fd;
    attr.flags = flags;
    snprintf(attr.path, sizeof attr.path, "%s", path.c_str());
    uint32_t minor = 0;
    mpm_context_t c = nullptr;
    const uint32_t rc = ep<mpm_set_ctx_attribute_fn>("mpm_set_ctx_attribute")(
        &minor, t, MPM_ATTR_SOCKET, &attr, &c);
    if (rc != 0) result("set_ctx_attribute", rc);
    return c;
}

// A token in a buffer of exactly its size, so that a read past it is seen.
uint32_t receive(mpm_token_t t, mpm_context_t* c, const std::string& bytes, std::string* reply) {
    auto* copy = static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
    memcpy(copy, bytes.data(), bytes.size());
    sec_buffer_desc in{int32_t(bytes.size()), copy}, o{0, nullptr};
    uint32_t minor = 0, word = 7;
    const uint32_t rc =
        ep<mpm_receive_sec_context_fn>("mpm_receive_sec_context")(&minor, t, &in, c, &o, &word);
    if (reply) reply->assign(static_cast<char*>(o.value), size_t(o.length));
    ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &o);
    free(copy);
    return rc;
}

std::string name_of(mpm_context_t c, const char* entry = "mpm_get_client_name") {
    char buf[256] = {};
    uint32_t len = sizeof buf, minor = 0;
    if (ep<mpm_get_name_fn>(entry)(&minor, c, &len, buf) != 0) return "(none)";
    return std::string(buf, len ? len - 1 : 0);
}

// ---- login ----------------------------------------------------------------------

int login(const char* service) {
    mpm_token_t t = start();
    uint32_t minor = 0;
    // A process that may not take another user id (the map is read as root).
    if (const char* uid = getenv("UMP_UID")) {
        const uid_t u = uid_t(atoi(uid));
        if (setresgid(u, u, u) != 0 || setresuid(u, u, u) != 0) return 4;
    }
    out("euid_before", long(geteuid()));
    result("login", ep<mpm_login_as_service_fn>("mpm_login_as_service")(&minor, service, t));
    out("euid", long(geteuid()));
    return 0;
}

// An identity buffer as mpm_get_client_id makes it: 1, the user id, the
// network identity and its NUL (`lead` replaces the 1).
int login_user(const char* identity, uint32_t uid, int lead) {
    mpm_token_t t = start();
    std::string b(1, char(lead));
    b.append(reinterpret_cast<const char*>(&uid), 4);
    b += identity;
    b += '\0';
    auto* copy = static_cast<char*>(malloc(b.size()));
    memcpy(copy, b.data(), b.size());
    sec_buffer_desc id{int32_t(b.size()), copy};
    uint32_t minor = 0;
    result("login_user", ep<mpm_login_as_user_fn>("mpm_login_as_user")(&minor, &id, nullptr, 0, t));
    free(copy);
    out("ruid", long(getuid()));
    out("euid", long(geteuid()));
    out("rgid", long(getgid()));
    out("egid", long(getegid()));
    std::vector<gid_t> groups(size_t(getgroups(0, nullptr)));
    groups.resize(size_t(getgroups(int(groups.size()), groups.data())));
    std::string listed;
    for (gid_t g : groups) listed += (listed.empty() ? "" : ",") + std::to_string(g);
    out("groups", listed);
    return 0;
}

// ---- forged peers -------------------------------------------------------------------

const std::string kDir = "/var/qv/uds";

int forge(const std::string& mode) {
    const std::string server = kDir + "/server.sock", client = kDir + "/client.sock",
                      rootsock = kDir + "/root.sock";
    const int ls = bound_socket(server);
    const int root_fd = bound_socket(rootsock);  // a socket file of root's
    chmod(server.c_str(), 0777);
    if (ls < 0 || root_fd < 0 || listen(ls, 4) != 0) return 3;
    unlink(client.c_str());
    const pid_t child = fork();
    if (child == 0) {
        if (setresgid(4101, 4101, 4101) != 0 || setresuid(4101, 4101, 4101) != 0) _exit(3);
        int fd = mode == "unbound" ? socket(AF_UNIX, SOCK_STREAM, 0) : bound_socket(client);
        if (fd < 0 || !connect_to(fd, server)) _exit(4);
        if (mode == "symlink") {
            unlink(client.c_str());
            if (symlink(rootsock.c_str(), client.c_str()) != 0) _exit(5);
        }
        // Done: the server may look; stay until it has.
        (void)!write(fd, "g", 1);
        char b;
        while (read(fd, &b, 1) > 0) {
        }
        _exit(0);
    }
    const int fd = accept(ls, nullptr, nullptr);
    char go = 0;
    if (fd < 0 || read(fd, &go, 1) != 1) return 3;
    mpm_token_t t = start();
    uint32_t minor = 0;
    ep<mpm_login_as_service_fn>("mpm_login_as_service")(&minor, "qvrmc", t);
    mpm_context_t c = context(t, fd, 0x11000000u);
    const std::string claimed = mode == "otherpath" ? kDir + "/other.sock" : client;
    std::string token = {char(0x20), char(0x08)};
    token += claimed;
    token += '\0';
    std::string reply;
    result("receive", receive(t, &c, token, &reply));
    out("context_cleared", c == nullptr);
    if (c) {
        out("name", name_of(c));
        char id[256];
        uint32_t len = sizeof id;
        ep<mpm_get_name_fn>("mpm_get_client_id")(&minor, c, &len, id);
        uint32_t uid;
        memcpy(&uid, id + 1, 4);
        out("id_length", long(len));
        out("id_uid", long(uid));
        out("reply_length", long(reply.size()));
        out("reply", reply);
    }
    close(fd);
    int st = 0;
    waitpid(child, &st, 0);
    out("child", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return 0;
}

// ---- malformed tokens -------------------------------------------------------------

int tokens() {
    mpm_token_t t = start();
    uint32_t minor = 0;
    ep<mpm_login_as_service_fn>("mpm_login_as_service")(&minor, "qvrmc", t);
    struct Row {
        const char* name;
        std::string bytes;
    };
    const Row rows[] = {
        {"empty", ""},
        {"one_byte", "x"},
        {"no_transport", std::string("\x20\x00/a\0", 5)},
        {"both_transports", std::string("\x20\x18/a\0", 5)},
        {"tcp_on_uds", std::string("\x20\x10/a\0", 5)},
        {"path_without_nul", std::string("\x20\x08/var/qv/uds/x", 15)},
    };
    for (const Row& r : rows) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        mpm_context_t c = context(t, sv[0], 0x11000000u);
        result(r.name, receive(t, &c, r.bytes, nullptr));
        out(std::string(r.name) + "_cleared", c == nullptr);
        close(sv[0]);
        close(sv[1]);
    }
    // A client context whose socket its caller bound: no path to send.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    mpm_context_t c = context(t, sv[0], 0x11000000u);
    sec_buffer_desc o{0, nullptr};
    result("caller_bound_start", ep<mpm_start_sec_context_fn>("mpm_start_sec_context")(
                                     &minor, t, "qvrmc", "", 0, &c, &o));
    out("caller_bound_output", o.length);
    out("caller_bound_cleared", c == nullptr);
    result("end_cleared", ep<mpm_end_context_fn>("mpm_end_context")(&minor, c));
    // Replies to a client: a short one, and one naming the other transport.
    const std::string path = kDir + "/reply.sock";
    const int fd = bound_socket(path);
    for (const std::string& reply : {std::string("\x20", 1), std::string("\x20\x14\0", 3)}) {
        mpm_context_t cc = context(t, fd, 0x81000000u, path);
        ep<mpm_start_sec_context_fn>("mpm_start_sec_context")(&minor, t, "qvrmc", "", 1, &cc, &o);
        ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &o);
        auto* copy = static_cast<char*>(malloc(reply.size()));
        memcpy(copy, reply.data(), reply.size());
        sec_buffer_desc in{int32_t(reply.size()), copy};
        result("reply" + std::to_string(reply.size()),
               ep<mpm_complete_sec_context_fn>("mpm_complete_sec_context")(&minor, &in, &cc, &o));
        free(copy);
    }
    close(fd);
    return 0;
}

// ---- data protection --------------------------------------------------------------

std::string hexed(const void* p, size_t n) {
    std::string h;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(p)[i]);
        h += two;
    }
    return h;
}

sec_buffer_desc crypt_buffer(uint32_t first, uint32_t kind, uint32_t n, size_t data) {
    auto* b = static_cast<uint8_t*>(calloc(1, 20 + data));
    const uint32_t w[5] = {first, 1, kind, 1, n};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) b[i * 4 + j] = uint8_t(w[i] >> (24 - 8 * j));
    return {int32_t(20 + data), b};
}

int protect() {
    mpm_token_t t = start();
    uint32_t minor = 0;
    const std::string path = kDir + "/protect.sock";
    const int fd = bound_socket(path);
    mpm_context_t c = context(t, fd, 0x81000000u, path);
    sec_buffer_desc o{0, nullptr};
    result("start", ep<mpm_start_sec_context_fn>("mpm_start_sec_context")(&minor, t, "qvrmc", "", 0,
                                                                          &c, &o));
    ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &o);
    auto prepare = ep<mpm_prepare_data_fn>("mpm_prepare_data");
    auto process = ep<mpm_process_data_fn>("mpm_process_data");
    std::vector<uint8_t> msg(100);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i + 1);
    sec_buffer_desc m{100, msg.data()}, sealed{0, nullptr}, opened{0, nullptr};
    result("seal", prepare(&minor, c, 0x200000, &m, &sealed));
    out("sealed_length", sealed.length);
    out("sealed_clear", sealed.length == 120 &&
                            memcmp(static_cast<uint8_t*>(sealed.value) + 20, msg.data(), 100) == 0);
    result("open", process(&minor, c, &sealed, &opened));
    out("opened_same", opened.length == 100 && memcmp(opened.value, msg.data(), 100) == 0 ? 1 : 0);
    ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &opened);
    // A five-byte signature is the message itself.
    sec_buffer_desc five{5, const_cast<char*>("abcde")}, sig{0, nullptr};
    result("sign5", prepare(&minor, c, 0x100000, &five, &sig));
    out("sig5", hexed(sig.value, size_t(sig.length)));
    sec_buffer_desc longer{8, const_cast<char*>("abcdefgh")}, three{3, const_cast<char*>("abc")};
    result("check_longer", process(&minor, c, &sig, &longer));
    result("check_three", process(&minor, c, &sig, &three));
    ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &sig);
    // Malformed crypt buffers, each exactly as long as it says it is.
    struct Row {
        const char* name;
        sec_buffer_desc b;
    } rows[] = {{"first_word", crypt_buffer(15, 0x100000, 4, 4)},
                {"zero_length", crypt_buffer(16, 0x100000, 0, 4)},
                {"huge_length", crypt_buffer(16, 0x100000, 0x7ffffff0u, 4)},
                {"one_short", crypt_buffer(16, 0x100000, 5, 4)}};
    for (auto& r : rows) {
        sec_buffer_desc data{8, const_cast<char*>("abcdefgh")};
        result(r.name, process(&minor, c, &r.b, &data));
        sec_buffer_desc piece{8, const_cast<char*>("abcdefgh")};
        result(std::string(r.name) + "_v",
               ep<mpm_verify_data_v_fn>("mpm_verify_data_v")(&minor, c, &r.b, 1, &piece));
        free(r.b.value);
    }
    sec_buffer_desc header_only{12, calloc(1, 12)}, data{8, const_cast<char*>("abcdefgh")};
    result("header_short", process(&minor, c, &header_only, &data));
    free(header_only.value);
    // The vector forms.
    sec_buffer_desc pieces[2] = {{20, const_cast<char*>("0123456789abcdefghij")},
                                 {3, const_cast<char*>("xyz")}};
    result("sign_v_count0", ep<mpm_sign_data_v_fn>("mpm_sign_data_v")(&minor, c, 0, pieces, &sig));
    result("sign_v", ep<mpm_sign_data_v_fn>("mpm_sign_data_v")(&minor, c, 2, pieces, &sig));
    out("sign_v_length", sig.length);
    result("verify_v", ep<mpm_verify_data_v_fn>("mpm_verify_data_v")(&minor, c, &sig, 2, pieces));
    pieces[0].length = 10;
    result("verify_v_short",
           ep<mpm_verify_data_v_fn>("mpm_verify_data_v")(&minor, c, &sig, 2, pieces));
    ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &sig);
    // A length of 0 frees nothing (the value is on the stack) but clears.
    char stack[4] = "abc";
    sec_buffer_desc zero{0, stack};
    result("release_zero", ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &zero));
    out("release_zero_cleared", zero.value == nullptr);
    uint32_t lifetime = 0;
    ep<mpm_get_ctx_lifetime_fn>("mpm_get_ctx_lifetime")(&minor, c, &lifetime);
    out("lifetime", long(int32_t(lifetime)));
    struct stat st;
    out("socket_before_end", stat(path.c_str(), &st) == 0);
    result("end", ep<mpm_end_context_fn>("mpm_end_context")(&minor, c));
    out("socket_after_end", stat(path.c_str(), &st) == 0);
    close(fd);
    return 0;
}

// ---- TCP/IP without a session key ---------------------------------------------------

int tcpnokey(const char* host, uint32_t ctx_flags) {
    mpm_token_t t = start();
    uint32_t minor = 0;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    mpm_context_t c = context(t, fd, 0x02000000u);
    sec_buffer_desc o{0, nullptr};
    result("start", ep<mpm_start_sec_context_fn>("mpm_start_sec_context")(&minor, t, "qvrmc", host,
                                                                          ctx_flags, &c, &o));
    ep<mpm_release_buffer_fn>("mpm_release_buffer")(&minor, &o);
    if (!c) return 0;
    uint32_t flags = 0;
    ep<mpm_get_ctx_flags_fn>("mpm_get_ctx_flags")(&minor, c, &flags);
    out("flags", long(flags));
    sec_buffer_desc m{5, const_cast<char*>("hello")};
    result("integrity", ep<mpm_prepare_data_fn>("mpm_prepare_data")(&minor, c, 0x100000, &m, &o));
    result("privacy", ep<mpm_prepare_data_fn>("mpm_prepare_data")(&minor, c, 0x200000, &m, &o));
    out("output_empty", o.value == nullptr && o.length == 0);
    ep<mpm_end_context_fn>("mpm_end_context")(&minor, c);
    close(fd);
    return 0;
}

// ---- identities and the translator ----------------------------------------------------

int translate() {
    start();
    sec_idm_translate_t tr = nullptr;
    sec_idm_cleanup_t cl = nullptr;
    _sec_idm_get_translator("unix", &tr, &cl);
    out("registered", tr && cl);
    if (!tr || !cl) return 0;
    struct Row {
        const char* name;
        const char* pattern;
        const char* identity;
    } rows[] = {{"no_at", "qvtest1", "qvtest1@h"},
                {"ends_in_at", "qvtest1@*", "qvtest1@"},
                {"outside_cluster", "qvtest1@<cluster>", "qvtest1@node2"},
                {"inside_cluster", "qvtest1@<cluster>", "qvtest1@node1"},
                {"plain", "a@b@*", "a@b@c"}};
    for (const Row& r : rows) {
        sec_idm_entry_desc e{};
        e.identity = const_cast<char*>(r.pattern);
        e.user = const_cast<char*>("guest");
        sec_idm_rule_desc rule{};
        sec_idm_identity_desc id{};
        result(r.name, uint32_t(tr(&e, r.identity, &rule, &id)));
        if (id.registry) out(std::string(r.name) + "_registry", id.registry);
        if (rule.token_count == 1 && rule.tokens)
            out(std::string(r.name) + "_token", rule.tokens[0]);
        cl(&rule, &id);
    }
    // Identity contexts from a text.
    uint32_t minor = 0;
    mpm_context_t idc = nullptr;
    result("idctx", ep<mpm_create_id_context_fn>("mpm_create_id_context")(
                        &minor, 2, const_cast<char*>("abc@host123"), &idc));
    char buf[64];
    uint32_t len = sizeof buf;
    ep<mpm_get_name_fn>("mpm_get_client_name")(&minor, idc, &len, buf);
    out("idctx_name_length", long(len));
    len = 3;
    result("idctx_name_short", ep<mpm_get_name_fn>("mpm_get_client_name")(&minor, idc, &len, buf));
    out("idctx_name_need", long(len));
    result("idctx_noflags",
           ep<mpm_create_id_context_fn>("mpm_create_id_context")(&minor, 0, buf, &idc));
    // The mapped name: asked of the library once, whatever it answered.
    const char* map_file = "/var/qv/cfg/qvsec_map.local";
    mpm_context_t mapped = nullptr;
    ep<mpm_create_id_context_fn>("mpm_create_id_context")(
        &minor, 2, const_cast<char*>("qvtest2@hostx"), &mapped);
    len = sizeof buf;
    result("unmapped_first", ep<mpm_get_name_fn>("mpm_get_mapped_name")(&minor, mapped, &len, buf));
    out("unmapped_first_length", long(len));
    std::ofstream(map_file, std::ios::app) << "unix: qvtest2@hostx = guest\n";
    len = sizeof buf;
    result("unmapped_again", ep<mpm_get_name_fn>("mpm_get_mapped_name")(&minor, mapped, &len, buf));
    out("unmapped_again_length", long(len));
    mpm_context_t fresh = nullptr;
    ep<mpm_create_id_context_fn>("mpm_create_id_context")(
        &minor, 2, const_cast<char*>("qvtest2@hostx"), &fresh);
    out("fresh_mapped", name_of(fresh, "mpm_get_mapped_name"));
    len = 2;
    result("mapped_short", ep<mpm_get_name_fn>("mpm_get_mapped_name")(&minor, fresh, &len, buf));
    out("mapped_need", long(len));
    result("idctx_end", ep<mpm_end_context_fn>("mpm_end_context")(&minor, fresh));
    // The remote user check against the rhosts rules.
    mpm_context_t remote = nullptr;
    ep<mpm_create_id_context_fn>("mpm_create_id_context")(
        &minor, 2, const_cast<char*>("qvtest2@qvremote"), &remote);
    auto valid = ep<mpm_user_valid_fn>("mpm_user_valid");
    result("rhosts_admits", valid(&minor, remote, "qvtest1"));
    result("rhosts_refuses", valid(&minor, remote, "qvtest2"));
    mpm_context_t bad = nullptr;
    ep<mpm_create_id_context_fn>("mpm_create_id_context")(&minor, 2, const_cast<char*>("qvtest2@"),
                                                          &bad);
    result("user_valid_no_host", valid(&minor, bad, "qvtest1"));
    // The superuser indication the rhosts rules get, by the process's
    // effective user and the local user (4101 only where it can be taken).
    for (uid_t euid : {uid_t(0), uid_t(4101)}) {
        if (euid != 0 && seteuid(euid) != 0) continue;
        for (const char* local : {"qvtest1", "root"}) {
            g_superuser_seen = -1;
            valid(&minor, remote, local);
            out("superuser_" + std::to_string(euid) + "_" + local, long(g_superuser_seen));
        }
        if (euid != 0 && seteuid(0) != 0) return 2;
    }
    return 0;
}

// Counts the plug-in's requests to the identity-mapping library while a
// race is watched; the first request waits a while for a second one, so
// that two callers let into the mapping at once both reach it.
struct MapWatch {
    std::mutex lock;
    std::condition_variable arrived;
    bool on = false;
    int calls = 0;
} g_watch;

int mapping_race() {
    start();
    uint32_t minor = 0;
    mpm_context_t c = nullptr;
    ep<mpm_create_id_context_fn>("mpm_create_id_context")(&minor, 2,
                                                          const_cast<char*>("qvtest2@hostx"), &c);
    g_watch.on = true;
    std::string names[2];
    std::thread first([&] { names[0] = name_of(c, "mpm_get_mapped_name"); });
    std::thread second([&] { names[1] = name_of(c, "mpm_get_mapped_name"); });
    first.join();
    second.join();
    g_watch.on = false;
    out("maprace_calls", long(g_watch.calls));
    out("maprace_first", names[0]);
    out("maprace_second", names[1]);
    result("maprace_end", ep<mpm_end_context_fn>("mpm_end_context")(&minor, c));
    return 0;
}

}  // namespace

extern "C" int sec_idm_map_identity(const char* mnemonic, const char* network_identity,
                                    sec_buffer_t local_name) {
    static auto real =
        reinterpret_cast<decltype(&sec_idm_map_identity)>(dlsym(RTLD_NEXT, "sec_idm_map_identity"));
    if (g_watch.on) {
        std::unique_lock<std::mutex> hold(g_watch.lock);
        ++g_watch.calls;
        g_watch.arrived.notify_all();
        g_watch.arrived.wait_for(hold, std::chrono::milliseconds(500),
                                 [] { return g_watch.calls >= 2; });
    }
    return real(mnemonic, network_identity, local_name);
}

extern "C" int ruserok(const char* host, int superuser, const char* remote, const char* local) {
    static auto real = reinterpret_cast<decltype(&ruserok)>(dlsym(RTLD_NEXT, "ruserok"));
    g_superuser_seen = superuser;
    return real(host, superuser, remote, local);
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A host without a name, in a namespace of this process's own.
    if (getenv("UMP_EMPTY_HOSTNAME") && (unshare(CLONE_NEWUTS) != 0 || sethostname("", 0) != 0)) {
        perror("empty host name");
        return 2;
    }
    const char* mpm = getenv("UMP_MPM");
    g_mpm = dlopen(mpm ? mpm : "unix.mpm", RTLD_NOW | RTLD_LOCAL);
    if (!g_mpm) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "login" && argc == 3) return login(argv[2]);
    if (cmd == "forge" && argc == 3) return forge(argv[2]);
    if (cmd == "loginuser" && argc == 5)
        return login_user(argv[2], uint32_t(atol(argv[3])), atoi(argv[4]));
    if (cmd == "tokens") return tokens();
    if (cmd == "protect") return protect();
    if (cmd == "tcpnokey" && argc >= 3)
        return tcpnokey(argv[2], argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 16)) : 0);
    if (cmd == "translate") return translate();
    if (cmd == "maprace") return mapping_race();
    fprintf(stderr, "usage: unixmpm_driver login|forge|tokens|protect|tcpnokey|translate\n");
    return 2;
}
