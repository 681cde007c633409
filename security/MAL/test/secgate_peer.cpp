// One end of a security context over a socket, for the tests and the
// benchmark: "server unix PATH [start-flags]", "server tcp PORT
// [start-flags]", "client unix PATH DIR" or "client tcp HOST PORT".  Each
// prints what it saw, one "key=value" per line, and exits 0 when the
// exchange ran to its end (whatever the security results were).
//
// With QV_PEER_PAUSE=FILE set, both ends stop once the data has passed:
// each makes FILE.client or FILE.server and waits for FILE to appear; then
// the client offers its mechanisms again and the server reconciles that
// offer, so that a test can change the configuration while both run.
//
// With QV_PEER_IDENTITY=FILE set, the server asks for the client's identity
// once the context stands and writes its client identity buffer to FILE;
// "idctx FILE [flags]" turns such a file into an identity context and asks
// for its groups and identity.
//
// "login" only starts the security services as a server and logs in.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "qv/coding.h"
#include "secgate/secgate.h"

namespace {

bool send_frame(int fd, const void* p, uint32_t n) {
    uint8_t h[4];
    qv::put_be32(h, n);
    if (write(fd, h, 4) != 4) return false;
    return n == 0 || write(fd, p, n) == ssize_t(n);
}

bool read_all(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n) {
        ssize_t r = read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

bool recv_frame(int fd, std::vector<uint8_t>* out) {
    uint8_t h[4];
    if (!read_all(fd, h, 4)) return false;
    out->resize(qv::get_be32(h));
    return out->empty() || read_all(fd, out->data(), out->size());
}

sec_buffer_desc view(std::vector<uint8_t>& v) { return {int32_t(v.size()), v.data()}; }

void report(const char* key, long value) { printf("%s=%ld\n", key, value); }

// The message number of the thread's last error and its first text insert.
void report_error(const std::string& key) {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    printf("%s_msg=%d\n", key.c_str(), e ? e->cu_msg_num : -1);
    if (e && e->cu_arg_cnt > 0 && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
        printf("%s_insert=%s\n", key.c_str(), e->cu_args[0].cu_arg_value.cu_arg_char_str);
    cu_rel_error_1(e);
}

// Signals that this end is waiting, then waits (up to two minutes) for the
// test's go; false when there is no pause or the go never came.
bool pause_point(const char* role) {
    const char* pause = getenv("QV_PEER_PAUSE");
    if (!pause) return false;
    const std::string mine = std::string(pause) + "." + role;
    if (FILE* f = fopen(mine.c_str(), "w")) fclose(f);
    for (int i = 0; i < 12000; ++i) {
        if (access(pause, F_OK) == 0) return true;
        usleep(10000);
    }
    return false;
}

std::string hex(const sec_buffer_desc& b) {
    std::string h;
    char two[3];
    for (int i = 0; i < b.length; ++i) {
        snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(b.value)[i]);
        h += two;
    }
    return h;
}

void attributes(sec_token_t ctx) {
    sec_status_desc st{};
    char mech[64] = {};
    uint32_t flags = 0;
    sec_get_ctx_attribute(&st, ctx, SEC_C_CTX_MECHANISM, mech);
    sec_get_ctx_attribute(&st, ctx, SEC_C_CTX_FLAGS, &flags);
    printf("mech=%s\nflags=%x\n", mech, flags);
}

void print_name(const char* key, const char* name) {
    printf("%s=%s\n%s_len=%zu\n", key, name ? name : "(null)", key, name ? strlen(name) : 0);
}

void identity(sec_token_t svc, sec_token_t ctx, const char* file) {
    sec_status_desc st{};
    char *net = nullptr, *mapped = nullptr;
    sec_buffer_desc id{0, nullptr};
    report("identity", sec_get_client_identity(&st, ctx, &net, &mapped, &id));
    report_error("identity");
    print_name("network", net);
    print_name("mapped", mapped);
    printf("idbuf_head=%s\n", hex({id.length < 6 ? id.length : 6, id.value}).c_str());
    printf("idbuf_rest=%s\n",
           id.length > 6
               ? std::string(static_cast<char*>(id.value) + 6, size_t(id.length - 6)).c_str()
               : "");
    sec_release_name(net);
    sec_release_name(mapped);
    sec_release_buffer(&id);
    sec_buffer_desc cidb{0, nullptr};
    report("cidb", sec_create_cidb(&st, SEC_F_CIDB_MAPPED, ctx, &cidb));
    printf("cidb_bytes=%d\n", cidb.length);
    if (FILE* f = fopen(file, "w")) {
        fwrite(cidb.value, 1, size_t(cidb.length), f);
        fclose(f);
    }
    sec_release_buffer(&cidb);
    // An identity context made from the security context itself.
    sec_token_t idctx = nullptr;
    report("secctx_idctx", sec_create_id_context(&st, svc, SEC_F_IDCTX_SECCTX, ctx, &idctx));
    sec_buffer_desc groups[8] = {};
    sec_buffer_t result = nullptr;
    int size = int(sizeof groups);
    report("secctx_groups", sec_get_client_groups(idctx, groups, &size, &result));
    report_error("secctx_groups");
    for (int i = 0; i < size && result; ++i) {
        printf("secctx_group%d=%s\n", i, static_cast<char*>(groups[i].value));
        sec_release_buffer(&groups[i]);
    }
    sec_end_context(&st, idctx, nullptr);
}

// The third process: an identity context from a client identity buffer.
int idctx(const char* file, uint32_t flags) {
    sec_status_desc st{};
    sec_token_t svc = nullptr, ctx = nullptr;
    report("start", sec_start(&st, 0, &svc));
    std::vector<uint8_t> data;
    if (FILE* f = fopen(file, "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF) data.push_back(uint8_t(c));
        fclose(f);
    }
    sec_buffer_desc buf = view(data);
    report("idctx", sec_create_id_context(&st, svc, flags, &buf, &ctx));
    report_error("idctx");
    int size = 0;
    sec_buffer_t result = nullptr;
    report("probe", sec_get_client_groups(ctx, nullptr, &size, &result));
    report_error("probe");
    report("probe_size", size);
    std::vector<sec_buffer_desc> groups(size_t(size) / sizeof(sec_buffer_desc) + 1);
    report("groups", sec_get_client_groups(ctx, groups.data(), &size, &result));
    report("group_count", size);
    std::string names;
    for (int i = 0; i < size && result; ++i) {
        names += (i ? " " : "") + std::string(static_cast<char*>(groups[i].value));
        sec_release_buffer(&groups[i]);
    }
    printf("group_names=%s\n", names.c_str());
    report("unknown_user", sec_user_valid(&st, ctx, "nosuchuser"));
    report_error("unknown_user");
    report("known_user", sec_user_valid(&st, ctx, "qvtest1"));
    char *net = nullptr, *mapped = nullptr;
    report("identity", sec_get_client_identity(&st, ctx, &net, &mapped, nullptr));
    report_error("identity");
    print_name("network", net);
    print_name("mapped", mapped);
    sec_release_name(net);
    sec_release_name(mapped);
    sec_buffer_desc id{0, nullptr};
    report("identity_buffer", sec_get_client_identity(&st, ctx, nullptr, nullptr, &id));
    report_error("identity_buffer");
    report("end_context", sec_end_context(&st, ctx, nullptr));
    sec_end(&st, 0, svc);
    return 0;
}

int server(bool unix_socket, const char* where, uint32_t start_flags) {
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    report("start", sec_start(&st, start_flags, &svc));
    report("login", sec_login_as_service(&st, "qvrmc", svc));
    int ls = socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    if (unix_socket) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", where);
        unlink(where);
        if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    } else {
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(atoi(where)));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
    }
    listen(ls, 4);
    printf("listening\n");
    fflush(stdout);
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) return 2;
    report("renew", sec_renew_identity(&st, 300, svc));
    std::vector<uint8_t> in;
    if (!recv_frame(fd, &in)) return 3;
    sec_buffer_desc offer = view(in), answer{0, nullptr};
    report("reconcile", sec_reconcile_auth_methods(&offer, &answer));
    // No mechanism in common: the client's own (empty) offer goes back, so
    // that it may start an unauthenticated context.
    if (answer.length == 0)
        send_frame(fd, in.data(), uint32_t(in.size()));
    else
        send_frame(fd, answer.value, uint32_t(answer.length));
    sec_release_buffer(&answer);
    sec_token_t ctx = nullptr;
    report("setup",
           sec_setup_socket(svc, fd, unix_socket ? 0x11000000u : 0x12000000u, nullptr, &ctx));
    int rc = 1;
    while (rc == 1) {
        if (!recv_frame(fd, &in)) return 3;
        sec_buffer_desc tok = view(in), out{0, nullptr};
        rc = sec_receive_sec_context(&st, svc, &tok, &ctx, &out);
        send_frame(fd, out.value, uint32_t(out.length));
        sec_release_buffer(&out);
    }
    report("receive", rc);
    fflush(stdout);
    if (rc != 0) {
        sec_end_context(&st, ctx, nullptr);
        sec_end(&st, 0, svc);
        return 0;
    }
    attributes(ctx);
    if (const char* file = getenv("QV_PEER_IDENTITY")) identity(svc, ctx, file);
    // Data phase: message and signature, answered with verification codes.
    std::vector<uint8_t> msg, sig, sealed;
    if (recv_frame(fd, &msg) && recv_frame(fd, &sig)) {
        sec_buffer_desc m = view(msg), s = view(sig);
        report("verify", sec_verify_data_v(&st, ctx, &s, 1, &m));
        msg[msg.size() / 2] ^= 1;
        report("verify_changed", sec_verify_data_v(&st, ctx, &s, 1, &m));
        msg[msg.size() / 2] ^= 1;
        qv::put_be32(sig.data() + 2, 98);  // as if made under mechanism 98
        report("verify_other_mech", sec_verify_data_v(&st, ctx, &s, 1, &m));
        report_error("verify_other_mech");
    }
    if (recv_frame(fd, &sealed)) {
        sec_buffer_desc s = view(sealed), plain{0, nullptr};
        report("process", sec_process_data(&st, ctx, &s, &plain));
        send_frame(fd, plain.value, uint32_t(plain.length));
        sec_release_buffer(&plain);
    }
    if (pause_point("server") && recv_frame(fd, &in)) {
        sec_buffer_desc again = view(in), answer_again{0, nullptr};
        report("reconcile_again", sec_reconcile_auth_methods(&again, &answer_again));
        printf("reconciled_again=%s\n", hex(answer_again).c_str());
        sec_release_buffer(&answer_again);
    }
    report("end_context", sec_end_context(&st, ctx, nullptr));
    report("end", sec_end(&st, 0, svc));
    return 0;
}

int connect_to(bool unix_socket, const char* a1, const char* a2, const char* dir, sec_token_t svc,
               sec_token_t* ctx) {
    int fd = socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM, 0);
    // The library binds the client's UNIX socket to a file of its own.
    report("setup", sec_setup_socket(svc, fd, unix_socket ? 0x01000000u : 0x02000000u, dir, ctx));
    if (*ctx && unix_socket) {
        struct sockaddr_un own {};
        socklen_t l = sizeof own;
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &l);
        struct stat st;
        if (stat(own.sun_path, &st) == 0) {
            printf("bound=%s\n", own.sun_path);
            printf("bound_mode=%o\n", unsigned(st.st_mode & 0777));
        }
    }
    for (int i = 0; i < 6000; ++i) {
        int r;
        if (unix_socket) {
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", a1);
            r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            addrinfo hints{}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            if (getaddrinfo(a1, a2, &hints, &res) != 0) return -1;
            r = connect(fd, res->ai_addr, res->ai_addrlen);
            freeaddrinfo(res);
        }
        if (r == 0) return fd;
        usleep(10000);
    }
    return -1;
}

int client(bool unix_socket, const char* a1, const char* a2, const char* dir) {
    sec_status_desc st{};
    sec_token_t svc = nullptr, ctx = nullptr;
    report("start", sec_start(&st, 0, &svc));
    // "NAME=value" set only now, after the library's first use.
    if (const char* late = getenv("QV_PEER_LATE_ENV")) putenv(strdup(late));
    sec_buffer_desc offer{0, nullptr}, answer{0, nullptr};
    int count = 0;
    report("methods", sec_get_auth_methods(&offer, &count));
    report("offered", count);
    printf("offer_bytes=%d\n", offer.length);
    const int fd = connect_to(unix_socket, a1, a2, dir, svc, &ctx);
    if (fd < 0) return 2;
    send_frame(fd, offer.value, uint32_t(offer.length));
    sec_release_buffer(&offer);
    std::vector<uint8_t> in;
    if (!recv_frame(fd, &in)) return 3;
    answer = view(in);
    sec_buffer_desc out{0, nullptr};
    int rc = sec_start_sec_context(&st, svc, &answer, "qvrmc", "qvremote", 0, &ctx, &out);
    report("first", rc);
    if (out.length >= 8) {
        const auto* b = static_cast<const uint8_t*>(out.value);
        printf("first_buffer=%02x%02x%02x%02x%02x%02x%02x%02x len=%d\n", b[0], b[1], b[2], b[3],
               b[4], b[5], b[6], b[7], out.length);
    }
    int rounds = 0;
    while (out.length > 0) {
        send_frame(fd, out.value, uint32_t(out.length));
        sec_release_buffer(&out);
        ++rounds;
        if (!recv_frame(fd, &in)) return 3;
        if (rc != 1) break;
        sec_buffer_desc reply = view(in);
        rc = sec_complete_sec_context(&st, &reply, &ctx, &out);
    }
    report("rounds", rounds);
    report("established", rc);
    report_error("established");
    fflush(stdout);
    if ((rc == 0 || rc == 2) && ctx) attributes(ctx);
    if (rc != 0 || !ctx) {
        sec_end_context(&st, ctx, nullptr);
        sec_end(&st, 0, svc);
        return 0;
    }
    std::vector<uint8_t> msg(1024);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
    sec_buffer_desc m = view(msg), sig{0, nullptr};
    report("sign", sec_sign_data_v(&st, ctx, 1, &m, &sig));
    send_frame(fd, msg.data(), uint32_t(msg.size()));
    send_frame(fd, sig.value, uint32_t(sig.length));
    sec_release_buffer(&sig);
    sec_buffer_desc plain{5, const_cast<char*>("hello")}, sealed{0, nullptr};
    report("prepare", sec_prepare_data(&st, ctx, SEC_F_INTEGRITY, &plain, &sealed));
    send_frame(fd, sealed.value, uint32_t(sealed.length));
    sec_release_buffer(&sealed);
    if (recv_frame(fd, &in)) printf("unsealed=%s\n", std::string(in.begin(), in.end()).c_str());
    if (pause_point("client")) {
        sec_buffer_desc again{0, nullptr};
        report("methods_again", sec_get_auth_methods(&again, &count));
        report("offered_again", count);
        printf("offer_again=%s\n", hex(again).c_str());
        send_frame(fd, again.value, uint32_t(again.length));
        sec_release_buffer(&again);
    }
    char bound[128] = {};
    {
        struct sockaddr_un own {};
        socklen_t l = sizeof own;
        if (unix_socket && getsockname(fd, reinterpret_cast<sockaddr*>(&own), &l) == 0)
            snprintf(bound, sizeof bound, "%s", own.sun_path);
    }
    report("end_context", sec_end_context(&st, ctx, nullptr));
    struct stat sb;
    if (bound[0]) report("bound_after_end", stat(bound, &sb) == 0);
    report("end", sec_end(&st, 0, svc));
    return 0;
}

int login() {
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    report("start", sec_start(&st, 0x40, &svc));
    report_error("start");
    if (!svc) return 0;
    report("login", sec_login_as_service(&st, "qvrmc", svc));
    report_error("login");
    printf("login_desc=%s\n", st.desc);
    sec_end(&st, 0, svc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && !strcmp(argv[1], "login")) return login();
    if (argc >= 3 && !strcmp(argv[1], "idctx"))
        return idctx(argv[2], argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 0)) : SEC_F_IDCTX_CIDB);
    if (argc >= 3 && !strcmp(argv[1], "server"))
        return server(!strcmp(argv[2], "unix"), argv[3],
                      argc > 4 ? uint32_t(strtoul(argv[4], nullptr, 0)) : 0x40);
    if (argc >= 5 && !strcmp(argv[1], "client") && !strcmp(argv[2], "unix"))
        return client(true, argv[3], nullptr, argv[4]);
    if (argc >= 5 && !strcmp(argv[1], "client")) return client(false, argv[3], argv[4], nullptr);
    fprintf(stderr, "usage: secgate_peer server unix|tcp WHERE [flags] | client ... | login\n");
    return 1;
}
