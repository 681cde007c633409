// hba_client: the two ends of host-based authentication as a lab test
// drives them on one node.
//   config TTL [LEVELS]        the daemon's configuration file, with that time to
//                              live and trace levels
//   find FILE HEX              "found" when FILE holds those bytes or their hex text
//   pubkey                     the local public host token, in hex
//   trust NAME HEX             the token stored for NAME in the trusted host list
//   untrust NAME               NAME's entry removed
//   req USER CODE FLAGS SERVICE HOST [CREDHEX]
//                              as USER, one 'hbas' request (CODE acqc, auth or
//                              acqa; FLAGS in hex, with ":m=HEX" or ":v=N" another
//                              request magic or version) through the client directory;
//                              prints "rc", "status", "msg" (the first line of
//                              the error), "keytype", "key", "creds", "identity"
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cas/authlink.h"
#include "cas/cas_proto.h"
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
    std::vector<unsigned char> creds = argc > 7 ? unhex(argv[7]) : std::vector<unsigned char>{};
    hba_request_t r{};
    r.magic = HBA_REQUEST_MAGIC;
    r.version = 1;
    // FLAGS may carry ":m=HEX" and ":v=N" to send another magic or version.
    char* rest = nullptr;
    r.flags = uint32_t(std::strtoul(argv[4], &rest, 16));
    for (const char* p = rest; p != nullptr && (p = std::strchr(p, ':')) != nullptr; ++p) {
        if (std::strncmp(p, ":m=", 3) == 0) r.magic = uint32_t(std::strtoul(p + 3, nullptr, 16));
        if (std::strncmp(p, ":v=", 3) == 0) r.version = uint32_t(std::strtoul(p + 3, nullptr, 10));
    }
    r.target_service = argv[5];
    r.target_host = argv[6];
    r.data_length = uint32_t(creds.size());
    r.data = creds.empty() ? nullptr : creds.data();
    sec_buffer_desc payload{0, nullptr};
    if (hba_marshal_request(&r, &payload) != 0) return 4;
    cas_xdata_t in{}, out{};
    in.magic = CAS_XDATA_MAGIC;
    in.version = CAS_XDATA_VERSION;
    in.service = CAS_SERVICE_HBA;
    in.request = code(argv[3]);
    in.length = uint32_t(payload.length);
    in.data = static_cast<unsigned char*>(payload.value);
    const int rc = cas_send_request_uds_bind(&in, &out);
    std::printf("rc %d\nheader %u\n", rc, out.status);
    if (rc == 0 && out.length > 0) {
        const sec_buffer_desc b{int32_t(out.length), out.data};
        hba_reply_t reply{};
        if (hba_unmarshal_reply(&b, &reply) != 0) {
            std::printf("undecodable\n");
        } else {
            std::printf("status %u\n", reply.result);
            if (reply.error != nullptr) {
                char* text = nullptr;
                if (cu_get_errmsg_1(reply.error, &text) == 0 && text != nullptr) {
                    std::string line(text);
                    std::printf("msg %s\n", line.substr(0, line.find('\n')).c_str());
                    cu_rel_errmsg_1(text);
                }
            }
            std::printf("keytype %08x\nkey %s\ncreds %s\nidentity %s\nidlength %u\n",
                        reply.key.type, hex(reply.key.value, reply.key.length).c_str(),
                        hex(reply.creds, reply.creds_length).c_str(),
                        reply.identity != nullptr ? reinterpret_cast<char*>(reply.identity) : "",
                        reply.identity_length);
        }
        hba_release_reply(&reply);
    }
    cas__release_xdata(&out);
    std::free(payload.value);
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
    if (mode == "trust" && argc == 4) {
        std::vector<unsigned char> bytes = unhex(argv[3]);
        sec_buffer_desc token{int32_t(bytes.size()), bytes.data()};
        const int rc = sec_store_host_token(argv[2], &token);
        if (rc != 0) std::printf("store %d\n", rc);
        return rc == 0 ? 0 : 1;
    }
    if (mode == "untrust" && argc == 3) return sec_delete_host_token(argv[2]) == 0 ? 0 : 1;
    if (mode == "req" && argc >= 7) return request(argv, argc);
    std::fprintf(stderr,
                 "usage: hba_client pubkey | trust NAME HEX | untrust NAME | "
                 "req USER CODE FLAGS SERVICE HOST [CREDHEX]\n");
    return 2;
}
