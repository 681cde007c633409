// hba_client: the two ends of host-based authentication as a lab test
// drives them on one node.
//   config TTL [LEVELS]        the daemon's configuration file, with that time to
//                              live and trace levels
//   find FILE HEX              "found" when FILE holds those bytes or their hex text
//   pubkey                     the local public host token, in hex
//   trust NAME HEX [NAME HEX]...
//                              each token stored for its NAME in the trusted host
//                              list, in order; stops at the first that fails
//   untrust NAME               NAME's entry removed
//   req USER CODE FLAGS SERVICE HOST [CREDHEX]
//                              as USER, one 'hbas' request (CODE acqc, auth or
//                              acqa; FLAGS in hex, with ":m=HEX" or ":v=N" another
//                              request magic or version) through the client directory;
//                              prints "rc", "status", "msg" (the first line of
//                              the error), "keytype", "key", "creds", "identity"
//   craft KEY=VALUE...         credentials made here with chosen fields, their
//                              encrypted data encrypted with this host's private
//                              key, printed in hex:
//                              v= credentials version (1), ev= its encrypted
//                              data's (v), type= identity type of version 2 (2),
//                              src= the clear client host or, version 2, its
//                              comma-separated list ("" an empty one), isrc= the
//                              encrypted one (src), user= (qvtest1), target=
//                              service@host, stamp= seconds from now, or "0"
//                              for stamp 0 (now), skey= bytes of an encrypted
//                              session key (none), pad= bytes of reserved data
//                              (none), priv= the private token to encrypt with
//                              (this host's)
//   load CLIENTS COUNT KEYHEX CREDHEX
//                              CLIENTS children, as qvtest1 and qvtest2 in turn,
//                              each sending COUNT requests ('acqc' of both
//                              versions for qvtest2 at node2, 'auth' and 'acqa'
//                              of CREDHEX, 'setu') while one more child stores
//                              and deletes node2's token KEYHEX in the trusted
//                              host list; prints "ok" and the count of each
//                              status, or what was not expected
//   genkey BITS                a new key pair: the private and the public
//                              token, in hex, one a line
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cas/authlink.h"
#include "cas/cas_proto.h"
#include "casd_internal.h"
#include "hba_exchange.h"
#include "msgguard/msgguard_has.h"
#include "nodeutil/cu_error.h"

namespace {

std::string hex(const void* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned b = static_cast<const unsigned char*>(bytes)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<unsigned char> unhex(const std::string& text) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

uint32_t code(const std::string& name) {
    if (name == "acqc") return CAS_REQUEST_HBA_ACQUIRE;
    if (name == "auth") return CAS_REQUEST_HBA_AUTH;
    if (name == "acqa") return CAS_REQUEST_HBA_ACQAUTH;
    return uint32_t(std::strtoul(name.c_str(), nullptr, 16));
}

int request(char** argv, int argc) {
    const passwd* pw = getpwnam(argv[2]);
    if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) return 3;
    const std::vector<unsigned char> creds =
        argc > 7 ? unhex(argv[7]) : std::vector<unsigned char>{};
    uint32_t magic = HBA_REQUEST_MAGIC, version = 1;
    // FLAGS may carry ":m=HEX" and ":v=N" to send another magic or version.
    char* rest = nullptr;
    const uint32_t flags = uint32_t(std::strtoul(argv[4], &rest, 16));
    for (const char* p = rest; p != nullptr && (p = std::strchr(p, ':')) != nullptr; ++p) {
        if (std::strncmp(p, ":m=", 3) == 0) magic = uint32_t(std::strtoul(p + 3, nullptr, 16));
        if (std::strncmp(p, ":v=", 3) == 0) version = uint32_t(std::strtoul(p + 3, nullptr, 10));
    }
    hba_reply_t reply{};
    const int rc = casbench::hba_exchange(code(argv[3]), flags, argv[5], argv[6], creds, &reply,
                                          magic, version);
    std::printf("rc %d\n", rc);
    if (rc == 0 && reply.magic == HBA_REPLY_MAGIC) {
        std::printf("status %u\n", reply.result);
        if (reply.error != nullptr) {
            char* text = nullptr;
            if (cu_get_errmsg_1(reply.error, &text) == 0 && text != nullptr) {
                std::string line(text);
                std::printf("msg %s\n", line.substr(0, line.find('\n')).c_str());
                cu_rel_errmsg_1(text);
            }
        }
        std::printf("keytype %08x\nkey %s\ncreds %s\nidentity %s\nidlength %u\n", reply.key.type,
                    hex(reply.key.value, reply.key.length).c_str(),
                    hex(reply.creds, reply.creds_length).c_str(),
                    reply.identity != nullptr ? reinterpret_cast<char*>(reply.identity) : "",
                    reply.identity_length);
    } else if (rc == 0) {
        std::printf("undecodable\n");
    }
    hba_release_reply(&reply);
    return 0;
}

char* dupText(const std::string& text, uint32_t* length) {
    *length = uint32_t(text.size() + 1);
    return strdup(text.c_str());
}

cas_hostidlist_t* listOf(const std::string& text, uint32_t type) {
    auto* list = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
    for (size_t from = 0; from < text.size();) {
        size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        hba__add_host_to_list(text.substr(from, comma - from).c_str(), type, list);
        from = comma + 1;
    }
    return list;
}

int craft(int argc, char** argv) {
    std::map<std::string, std::string> o = {
        {"v", "1"}, {"type", "2"}, {"user", "qvtest1"}, {"stamp", "now"}, {"skey", "0"}};
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq == nullptr) return 2;
        o[std::string(argv[i], size_t(eq - argv[i]))] = eq + 1;
    }
    if (!o.count("ev")) o["ev"] = o["v"];
    if (!o.count("isrc")) o["isrc"] = o["src"];
    const uint32_t version = uint32_t(std::stoul(o["v"])), type = uint32_t(std::stoul(o["type"]));
    hba_creds_t creds{};
    hba_encdata_t enc{};
    creds.magic = HBA_CREDS_MAGIC;
    creds.version = version;
    enc.magic = HBA_ENCDATA_MAGIC;
    enc.version = uint32_t(std::stoul(o["ev"]));
    if (o["stamp"] != "0") {
        const long shift = o["stamp"] == "now" ? 0 : std::stol(o["stamp"]);
        enc.timestamp = uint32_t(time(nullptr) + shift);
    }
    if (version == 1) {
        creds.source = dupText(o["src"], &creds.source_length);
        enc.source = dupText(o["isrc"], &enc.source_length);
        enc.target = dupText(o["target"], &enc.target_length);
    } else {
        creds.word_c3 = type;
        creds.source_list = listOf(o["src"], type);
        enc.source_list = listOf(o["isrc"], type);
        enc.target_list = listOf(o["target"], HBA_C_IDV_TYPE_IPADDR);
    }
    enc.user = dupText(o["user"], &enc.user_length);
    const size_t skey = std::stoul(o["skey"]);
    if (skey > 0) {
        enc.word_e7 = CAS_KEY_TYPE_DES_MD5;
        enc.session_key = static_cast<unsigned char*>(std::malloc(skey));
        for (size_t i = 0; i < skey; ++i) enc.session_key[i] = static_cast<unsigned char>(i * 37);
        enc.session_key_length = uint32_t(skey);
    }
    const size_t pad = o.count("pad") ? std::stoul(o["pad"]) : 0;
    if (pad > 0) {
        enc.bytes_e9 = static_cast<unsigned char*>(std::calloc(1, pad));
        enc.bytes_e9_length = uint32_t(pad);
    }
    hba_buffer_t key{};
    if (o.count("priv")) {
        std::vector<unsigned char> bytes = unhex(o["priv"]);
        sec_buffer_desc token{int32_t(bytes.size()), bytes.data()};
        sec_host_token_t parsed = nullptr;
        int length = 0;
        if (sec_parse_host_token(&token, &length, &parsed) != 0) return 5;
        key.length = length;
        key.value = std::malloc(size_t(length));
        std::memcpy(key.value, parsed->sht_key, size_t(length));
        sec_release_parsed_token(&parsed);
    } else if (hba__crypt_get_local_id(SEC_LOCALHOST_PRIVATE, &key) != 0) {
        return 5;
    }
    sec_buffer_desc plain{}, out{};
    if (hba_marshal_encdata(&enc, &plain) != 0 || hba__crypt_encdata(&key, &plain) != 0) return 6;
    creds.encdata = static_cast<unsigned char*>(plain.value);
    creds.encdata_length = uint32_t(plain.length);
    if (hba_marshal_creds(&creds, &out) != 0) return 7;
    std::printf("%s\n", hex(out.value, size_t(out.length)).c_str());
    hba_release_creds(&creds);
    hba_release_encdata(&enc);
    hba__free_buffer(&key);
    std::free(out.value);
    return 0;
}

// One 'hbas' request as the current user: the library's code, and the
// reply's status when there was a reply.
int oneRequest(uint32_t request, uint32_t flags, const char* service, const char* host,
               const std::vector<unsigned char>& creds, uint32_t* status) {
    hba_reply_t reply{};
    const int rc = casbench::hba_exchange(request, flags, service, host, creds, &reply);
    *status = reply.result;
    hba_release_reply(&reply);
    return rc;
}

int load(char** argv) {
    const int clients = std::atoi(argv[2]), count = std::atoi(argv[3]);
    std::vector<unsigned char> key = unhex(argv[4]);
    const std::vector<unsigned char> creds = unhex(argv[5]);
    int stop[2];
    if (pipe(stop) != 0) return 1;
    const pid_t churner = fork();
    if (churner == 0) {
        close(stop[1]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        char c;
        for (long i = 0; read(stop[0], &c, 1) < 0 && errno == EAGAIN; ++i) {
            sec_buffer_desc token{int32_t(key.size()), key.data()};
            if (i % 2 == 0) {
                if (sec_store_host_token("node2", &token) != 0) _exit(1);
            } else if (sec_delete_host_token("node2") != 0) {
                _exit(1);
            }
            usleep(1000);  // leaves the clients most of the time
        }
        _exit(0);
    }
    close(stop[0]);
    std::vector<pid_t> kids;
    int pipes[64][2];
    for (int k = 0; k < clients && k < 64; ++k) {
        if (pipe(pipes[k]) != 0) return 1;
        const pid_t kid = fork();
        if (kid == 0) {
            close(pipes[k][0]);
            const passwd* pw = getpwnam(k % 2 == 0 ? "qvtest1" : "qvtest2");
            if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(3);
            std::map<std::string, int> seen;
            for (int i = 0; i < count; ++i) {
                static const struct {
                    const char* name;
                    uint32_t code, flags;
                    bool creds;
                    std::vector<uint32_t> statuses;
                } mix[] = {
                    {"acqc", CAS_REQUEST_HBA_ACQUIRE, 0, false, {0}},
                    {"acqc2", CAS_REQUEST_HBA_ACQUIRE, HBA_F_NO_RESOLVE, false, {0}},
                    {"auth", CAS_REQUEST_HBA_AUTH, 0, true, {0, 9, 16, 31}},
                    {"acqa", CAS_REQUEST_HBA_ACQAUTH, 0, true, {0, 9, 16, 31}},
                    {"setu", CAS_REQUEST_CAS_SETUP, 0, false, {}},
                };
                const auto& m = mix[i % 5];
                uint32_t status = 0;
                const int rc =
                    oneRequest(m.code, m.flags, "qvtest2", m.flags ? "10.61.0.2" : "node2",
                               m.creds ? creds : std::vector<unsigned char>{}, &status);
                bool ok;
                if (rc == CAS_E_BUSY) {  // a full queue's answer
                    seen["busy"]++;
                    continue;
                }
                if (m.code == CAS_REQUEST_CAS_SETUP) {
                    ok = rc == int(CAS_STATUS_NO_REQUEST);
                } else {
                    ok = rc == 0;
                    bool listed = false;
                    for (uint32_t s : m.statuses) listed = listed || s == status;
                    ok = ok && listed;
                }
                const std::string what =
                    std::string(m.name) + " " +
                    (m.code == CAS_REQUEST_CAS_SETUP ? std::to_string(rc) : std::to_string(status));
                seen[ok ? what : "unexpected " + what + " rc " + std::to_string(rc)]++;
            }
            std::string out;
            for (const auto& [what, n] : seen) out += what + " " + std::to_string(n) + "\n";
            (void)!write(pipes[k][1], out.data(), out.size());
            _exit(0);
        }
        close(pipes[k][1]);
        kids.push_back(kid);
    }
    std::map<std::string, long> all;
    bool ok = true;
    for (size_t k = 0; k < kids.size(); ++k) {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(pipes[k][0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, size_t(n));
        close(pipes[k][0]);
        int st = 0;
        waitpid(kids[k], &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ok = false;
        for (size_t at = 0; at < text.size();) {
            const size_t nl = text.find('\n', at);
            const std::string line = text.substr(at, nl - at);
            const size_t sp = line.rfind(' ');
            all[line.substr(0, sp)] += std::atol(line.c_str() + sp + 1);
            if (line.rfind("unexpected", 0) == 0) ok = false;
            at = nl + 1;
        }
    }
    close(stop[1]);
    int st = 0;
    waitpid(churner, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::printf("trusted host list rewriting failed\n");
        ok = false;
    }
    std::printf("%s\n", ok ? "ok" : "failed");
    for (const auto& [what, n] : all) std::printf("%s %ld\n", what.c_str(), n);
    return 0;
}

int genkey(const char* bits) {
    sec_buffer_t priv = nullptr, pub = nullptr;
    const uint32_t method = std::strcmp(bits, "512") == 0 ? SEC_HOSTID_RSA512 : SEC_HOSTID_RSA1024;
    if (sec_generate_rsa_localhost_token(method, &priv, &pub) != 0) return 1;
    std::printf("%s\n%s\n", hex(priv->value, size_t(priv->length)).c_str(),
                hex(pub->value, size_t(pub->length)).c_str());
    sec_release_host_token(&priv);
    sec_release_host_token(&pub);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "find" && argc == 4) {
        FILE* f = std::fopen(argv[2], "rb");
        if (f == nullptr) return 3;
        std::string text;
        char chunk[65536];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        std::fclose(f);
        if (text.empty()) return 3;
        const std::vector<unsigned char> raw = unhex(argv[3]);
        const bool found = text.find(std::string(raw.begin(), raw.end())) != std::string::npos ||
                           text.find(argv[3]) != std::string::npos;
        std::printf("%s %zu\n", found ? "found" : "absent", text.size());
        return 0;
    }
    if (mode == "config" && (argc == 3 || argc == 4)) {
        for (const char* d : {"/var/qv", "/var/qv/IW", "/var/qv/IW/soc", "/var/qv/IW/run",
                              "/var/qv/IW/log", "/var/qv/cfg"}) {
            mkdir(d, 0755);
            chmod(d, 0755);
        }
        FILE* f = std::fopen("/var/qv/cfg/hostauthd.cfg", "w");
        if (f == nullptr) {
            std::perror("/var/qv/cfg/hostauthd.cfg");
            return 1;
        }
        std::fprintf(f, "TRACE = ON\nHBA_CRED_TIMETOLIVE = %s\nSERVICES = HBA CAS\n", argv[2]);
        if (argc == 4) std::fprintf(f, "TRACELEVELS = %s\n", argv[3]);
        return std::fclose(f) == 0 ? 0 : 1;
    }
    if (mode == "pubkey") {
        sec_buffer_t token = nullptr;
        if (sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &token) != 0) return 1;
        std::printf("%s\n", hex(token->value, size_t(token->length)).c_str());
        sec_release_host_token(&token);
        return 0;
    }
    // A lab trusts several hosts on each node: one run for all of them.
    if (mode == "trust" && argc >= 4 && argc % 2 == 0) {
        for (int i = 2; i < argc; i += 2) {
            std::vector<unsigned char> bytes = unhex(argv[i + 1]);
            sec_buffer_desc token{int32_t(bytes.size()), bytes.data()};
            const int rc = sec_store_host_token(argv[i], &token);
            if (rc != 0) {
                std::printf("store %s %d\n", argv[i], rc);
                return 1;
            }
        }
        return 0;
    }
    if (mode == "untrust" && argc == 3) return sec_delete_host_token(argv[2]) == 0 ? 0 : 1;
    if (mode == "req" && argc >= 7) return request(argv, argc);
    if (mode == "craft") return craft(argc, argv);
    if (mode == "load" && argc == 6) return load(argv);
    if (mode == "genkey" && argc == 3) return genkey(argv[2]);
    std::fprintf(stderr,
                 "usage: hba_client pubkey | trust NAME HEX [NAME HEX]... | untrust NAME | "
                 "req USER CODE FLAGS SERVICE HOST [CREDHEX]\n");
    return 2;
}
