// pairforge: creates the local host's RSA key pair for host-based
// authentication and shows the host identifier of the public key.
//
// A new pair is written to temporary files beside the key files (the
// private one 0600, the public one 0644), each under the store's write
// lock and synced, given their final modes 0400 and 0444 and only then
// renamed into place: a private key is never readable by others, and a
// failure before the renames leaves the old pair as it was.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "has_internal.h"
#include "pairforge_messages.h"

namespace {

using pairforge::kMessages;

constexpr int kUsage = 4;
constexpr int kAttempts = 5;

template <typename... A>
void say(FILE* to, int n, A... a) {
    seccmd::say(kMessages, to, n, a...);
}

// One of the two key files: its messages differ by one number.
struct KeyFile {
    std::string path;
    bool isPrivate;
    mode_t writing, final;
    std::string temp;
    int fd = -1;
    int msg(int privateNumber) const { return isPrivate ? privateNumber : privateNumber + 1; }
    ~KeyFile() { discard(); }
    void discard() {
        if (fd >= 0) {
            sec__unlock_file(fd, "pairforge_make_hostid_keys");
            close(fd);
            fd = -1;
        }
        if (!temp.empty()) unlink(temp.c_str());
        temp.clear();
    }
};

int internal(const char* routine, int rc, const char* caller) {
    say(stderr, 35, routine, rc, caller);
    return 23;
}

// The file may be made: it is missing, or it exists and -f was given.
int mayReplace(const KeyFile& k, bool force) {
    switch (int rc = sec__test_file(k.path.c_str())) {
        case 0:
            if (force) return 0;
            say(stderr, k.msg(25));
            return kUsage;
        case 21:
            return 0;
        case 12:
            say(stderr, k.msg(27));
            return 12;
        default:
            return internal("sec__test_file", rc, "pairforge_open_keyfile");
    }
}

// A new temporary file beside the key file, locked for writing.
int openTemp(KeyFile& k) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        k.temp = k.path + ".new" + std::to_string(getpid()) + "." + std::to_string(attempt);
        const int fd = open(k.temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, k.writing);
        if (fd >= 0) {
            k.fd = fd;
            if (fchmod(fd, k.writing) != 0)
                return internal("fchmod", errno, "pairforge_open_keyfile");
            const int rc = sec__writelock_file(fd, "pairforge_make_hostid_keys");
            if (rc == 30) {
                say(stderr, k.msg(33));
                return rc;
            }
            if (rc != 0) return internal("sec__writelock_file", rc, "pairforge_make_hostid_keys");
            return 0;
        }
        const int err = errno;
        k.temp.clear();
        switch (err) {
            case EEXIST:
                continue;  // made by someone else meanwhile
            case ENOENT:
            case ENOTDIR:
            case EROFS:
            case ELOOP:
                say(stderr, k.msg(31), seccmd::directoryOf(k.path).c_str());
                return 21;
            case EACCES:
                say(stderr, k.msg(27));
                return 12;
            case ENOSPC:
                say(stderr, k.msg(29), seccmd::directoryOf(k.path).c_str());
                return 21;
            default:
                return internal("open", err, "pairforge_open_keyfile");
        }
    }
    return internal("open", EEXIST, "pairforge_open_keyfile");
}

int record(KeyFile& k, sec_buffer_t token) {
    int rc = sec__record_hostid_token(token, k.temp.c_str(), k.fd);
    if (rc == 21) {
        say(stderr, k.msg(29), seccmd::directoryOf(k.path).c_str());
        return 21;
    }
    if (rc != 0) return internal("sec__record_hostid_token", rc, "pairforge_make_hostid_keys");
    if (fchmod(k.fd, k.final) != 0) return internal("fchmod", errno, "pairforge_make_hostid_keys");
    if (fsync(k.fd) != 0) return internal("fsync", errno, "pairforge_make_hostid_keys");
    return 0;
}

int install(KeyFile& k) {
    if (rename(k.temp.c_str(), k.path.c_str()) != 0)
        return internal("rename", errno, "pairforge_make_hostid_keys");
    k.temp.clear();
    const int dir = open(seccmd::directoryOf(k.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

// Runs of pairforge on the same directory one at a time: the two renames
// of one run are never interleaved with another run's.
struct DirectoryLock {
    int fd = -1;
    ~DirectoryLock() {
        if (fd >= 0) close(fd);
    }
    bool take(const std::string& dir) {
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return true;  // the open of the key file reports it
        for (int i = 0; i < 200; ++i) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
            usleep(10000);
        }
        return false;
    }
};

int generate(const std::string& method, const std::string& privateFile,
             const std::string& publicFile, bool force) {
    uint32_t type = 0;
    if (!seccmd::hostIdMethod(method.c_str(), &type)) {
        say(stderr, 24, method.c_str());
        return kUsage;
    }
    sec_buffer_t priv = nullptr, pub = nullptr;
    int rc = sec_generate_rsa_localhost_token(type, &priv, &pub);
    if (rc == 6) {
        say(stderr, 36);
        return 6;
    }
    if (rc == 4)
        return internal("pairforge_verify_method", int(type), "pairforge_gen_private_public_keys");
    if (rc != 0)
        return internal("sec_generate_rsa_localhost_token", rc,
                        "pairforge_gen_private_public_keys");
    struct Tokens {
        sec_buffer_t& a;
        sec_buffer_t& b;
        ~Tokens() {
            sec_release_host_token(&a);
            sec_release_host_token(&b);
        }
    } tokens{priv, pub};

    KeyFile keys[2] = {{privateFile, true, 0600, 0400, {}}, {publicFile, false, 0644, 0444, {}}};
    DirectoryLock lock;
    if (!lock.take(seccmd::directoryOf(privateFile))) {
        say(stderr, 33);
        return 30;
    }
    for (KeyFile& k : keys)
        if ((rc = mayReplace(k, force)) != 0) return rc;
    for (KeyFile& k : keys)
        if ((rc = openTemp(k)) != 0) return rc;
    if ((rc = record(keys[0], priv)) != 0) return rc;
    if ((rc = record(keys[1], pub)) != 0) return rc;
    for (KeyFile& k : keys)
        if ((rc = install(k)) != 0) return rc;
    return 0;
}

int show(const std::string& publicFile) {
    char *hex = nullptr, *method = nullptr;
    int rc = sec__print_localhost_token_file(publicFile.c_str(), &hex, &method);
    switch (rc) {
        case 0:
            say(stdout, 5, hex, method);
            break;
        case 6:
            say(stderr, 36);
            break;
        case 12:
            say(stderr, 28);
            break;
        case 21:
            say(stderr, 38, publicFile.c_str());
            break;
        case 30:
            say(stderr, 34);
            break;
        case 4:
            rc = 23;
            [[fallthrough]];
        default:
            say(stderr, 35, "sec_print_localhost_token", rc, "pairforge_print_host_token");
            break;
    }
    std::free(hex);
    std::free(method);
    return rc;
}

int usageError() {
    say(stderr, 1);
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        say(stderr, 20);
        return usageError();
    }
    seccmd::Options o;
    int errors = seccmd::parseCounting(argc, argv, "dfhim:np:q:", o, kMessages, 23, 21);
    if (errors < 0) {
        say(stdout, 1);
        return 0;
    }
    for (char c : {'m', 'p', 'q'})
        if (o[c] && !seccmd::fits(o.of(c))) {
            say(stderr, 23);
            ++errors;
        }
    const bool d = o['d'], f = o['f'], i = o['i'], n = o['n'], p = o['p'], q = o['q'];
    std::string method = o['m'] ? o.of('m') : "rsa1024", publicFile = o.of('p'),
                privateFile = o.of('q');
    if (errors != 0) return usageError();
    if (!d && !i && !n) {
        say(stderr, 20);
        return usageError();
    }
    const char* first = i && n ? "-i" : d && i ? "-d" : d && n ? "-d" : nullptr;
    if (first != nullptr) {
        say(stderr, 22, first, i && n ? "-n" : d && i ? "-i" : "-n");
        return usageError();
    }
    // Without -p or -q: the files the store itself uses.
    for (auto [given, kind, file] : {std::tuple{p, SEC_LOCALHOST_PUBLIC, &publicFile},
                                     std::tuple{q, SEC_LOCALHOST_PRIVATE, &privateFile}}) {
        if (given) continue;
        char* name = nullptr;
        if (sec__get_keyfile_name(kind, &name) != 0 || name == nullptr) {
            say(stderr, 36);
            return 6;
        }
        *file = name;
        std::free(name);
    }
    if (i) {
        say(stdout, 2);
        say(stdout, 3);
        say(stdout, 4, "rsa1024");
        return 0;
    }
    return n ? generate(method, privateFile, publicFile, f) : show(publicFile);
}
