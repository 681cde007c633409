// hostlistedit: lists and changes the trusted host list, the file that maps
// each host identity to its public key token.  A front end over the host
// authentication store's routines and the list routines of thlset, on the
// file the operator names with -f (else the store's own).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "has_internal.h"
#include "hostlistedit_messages.h"
#include "nodeutil/cu_ext.h"
#include "thlset/sec_thlset.h"

namespace {

using hostlistedit::kMessages;

constexpr int kUsage = 4;

template <typename... A>
void say(FILE* to, int n, A... a) {
    seccmd::say(kMessages, to, n, a...);
}

int internal(const char* routine, int rc, const char* caller) {
    say(stderr, 42, routine, rc, caller);
    return rc == 4 ? 23 : rc;
}

// The messages of the store's common results; other results are internal.
int storeFailed(int rc, const char* routine, const char* caller) {
    switch (rc) {
        case 12:
            say(stderr, 39);
            return rc;
        case 6:
        case 26:
            say(stderr, 44);
            return rc;
        case 30:
            say(stderr, 43);
            return rc;
        default:
            return internal(routine, rc, caller);
    }
}

// A new list file: created 0644, then 0444 through the store.
int createList(const std::string& file) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) {
        switch (errno) {
            case ENOENT:
            case EACCES:
            case ENOTDIR:
            case ENOSPC:
            case EROFS:
            case ELOOP:
                return 21;
            default:
                return 23;
        }
    }
    if (fd >= 0) close(fd);
    return sec__change_file_perms(file.c_str(), 0444);
}

// The host looked up in the list under its read lock, as the store looks it
// up before a change: 0 listed, 16 not listed, else the store's result.
// Only the host's name is converted, so a name of the list that the
// caller's code set cannot show does not stand in the way.
int findHost(const std::string& file, const std::string& host) {
    static const char* const me = "hostlistedit_add_host";
    if (int rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl)) return rc;
    int fd = -1;
    if (int rc = sec__open_file(file.c_str(), 0, &fd)) return rc;
    int rc = sec__readlock_file(fd, me);
    if (rc == 0) {
        sec_thl_entry_t entry = nullptr;
        rc = sec__find_host_in_thl(host.c_str(), fd, &entry);
        has__free_entry(&entry);
        const int unlocked = sec__unlock_file(fd, me);
        if (rc == 0 || rc == 16) rc = unlocked != 0 ? unlocked : rc;
    }
    sec__close_file(&fd);
    return rc;
}

int add(const std::string& file, const std::string& host, sec_buffer_t given,
        const std::string& hex, uint32_t type) {
    sec_buffer_t built = nullptr;
    sec_buffer_t token = given;
    struct Release {
        sec_buffer_t& t;
        ~Release() {
            if (t != nullptr) sec_release_host_token(&t);
        }
    } release{built};
    if (token == nullptr) {
        const int rc = sec_set_host_token(hex.c_str(), type, &built);
        if (rc == 31) {
            say(stderr, 67, hex.c_str());
            return rc;
        }
        if (rc == 6) {
            say(stderr, 44);
            return rc;
        }
        if (rc != 0) return internal("sec_set_host_token", rc, "hostlistedit_add_host");
        token = built;
    }
    // The store replaces the host's record in the same rewrite that adds it:
    // a separate delete before it left the list without the host while the
    // daemon read it, and without it for good when the store then failed
    // (a full file system).  The list is only read here, for the diagnosis.
    bool created = false;
    int rc = findHost(file, host);
    if (rc == 21 && sec__test_file(file.c_str()) == 21) {
        rc = createList(file);
        if (rc == 21) {
            say(stderr, 45, seccmd::directoryOf(file).c_str());
            return rc;
        }
        if (rc != 0) return internal("hostlistedit_create_thl", rc, "hostlistedit_add_host");
        say(stdout, 65, file.c_str());
        created = true;
    } else if (rc == 21) {
        say(stderr, 45, seccmd::directoryOf(file).c_str());
        return rc;
    } else if (rc != 0 && rc != 16) {
        return storeFailed(rc, "sec__find_host_in_thl", "hostlistedit_add_host");
    }
    rc = sec__store_host_token_file(file.c_str(), host.c_str(), token);
    if (rc == 21) {
        say(stderr, 68, file.c_str());
    } else if (rc != 0) {
        rc = storeFailed(rc, "sec_store_host_token", "hostlistedit_add_host");
    }
    if (rc != 0 && created && unlink(file.c_str()) == 0) say(stdout, 66, file.c_str());
    return rc;
}

int remove(const std::string& file, const std::string& host) {
    const int rc = sec__delete_host_token_file(file.c_str(), host.c_str());
    switch (rc) {
        case 0:
            say(stdout, 9, host.c_str());
            return 0;
        case 16:
            say(stderr, 48, host.c_str());
            return rc;
        case 21:
            say(stderr, 45, seccmd::directoryOf(file).c_str());
            return rc;
        default:
            return storeFailed(rc, "sec_delete_host_token", "hostlistedit_delete_host");
    }
}

// Every up address of the system, and the name each IPv4 address has.
int seed(const std::string& file) {
    sec_buffer_t token = nullptr;
    int rc = sec_get_localhost_token(SEC_LOCALHOST_PUBLIC, &token);
    if (rc == 12 || rc == 21) {
        say(stderr, 61, rc);
        return rc;
    }
    if (rc == 6) {
        say(stderr, 44);
        return 6;
    }
    if (rc != 0) return internal("sec_get_localhost_token", rc, "hostlistedit_populate");
    struct Release {
        sec_buffer_t& t;
        ~Release() { sec_release_host_token(&t); }
    } release{token};
    ifaddrs* list = nullptr;
    int got;
    do {
        got = getifaddrs(&list);
    } while (got != 0 && errno == EINTR);
    if (got != 0) {
        say(stderr, 63);
        return 10;
    }
    rc = 0;
    for (ifaddrs* i = list; i != nullptr && rc == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            rc = add(file, text, token, "", 0);
            hostent* he = nullptr;
            if (rc == 0 &&
                cu_gethostbyaddr_1(&in->sin_addr, sizeof in->sin_addr, AF_INET, &he) == 0 &&
                he != nullptr && he->h_name != nullptr && *he->h_name != '\0')
                rc = add(file, he->h_name, token, "", 0);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            rc = add(file, text, token, "", 0);
        }
    }
    freeifaddrs(list);
    return rc;
}

int display(const std::string& file) {
    sec_thlist_t list = nullptr;
    int rc = sec__get_thl_list_file(file.c_str(), &list);
    if (rc == 21) {
        say(stderr, 45, seccmd::directoryOf(file).c_str());
        return rc;
    }
    if (rc != 0) return storeFailed(rc, "sec_get_thl_list", "hostlistedit_display_thl");
    say(stdout, 8);
    for (sec_thlist_t n = list; n != nullptr && rc == 0; n = n->stl_next) {
        size_t length = std::strlen(n->stl_hostname), localLength = 0;
        char* local = nullptr;
        rc = sec__conv_utf8_to_str(n->stl_hostname, &length, &local, &localLength);
        if (rc == 6 || rc == 26) {
            say(stderr, 44);
            rc = 6;
            break;
        }
        if (rc != 0) {
            rc = internal("sec__conv_utf8_to_str", rc, "hostlistedit_print_host_token");
            break;
        }
        char *hex = nullptr, *method = nullptr;
        rc = sec_print_host_token(&n->stl_id, &hex, &method);
        if (rc == 0)
            say(stdout, 6, local, method, hex);
        else if (rc == 6)
            say(stderr, 44);
        else
            rc = internal("sec_print_host_token", rc, "hostlistedit_print_host_token");
        std::free(hex);
        std::free(method);
        std::free(local);
    }
    sec_release_thl_list(list);
    return rc;
}

// The method of -a; pairforge checks its -m the same way.
bool hostlistedit_verify_method(const char* text, uint32_t* type) {
    return seccmd::hostIdMethod(text, type);
}

int usageError(int msg = 0, const char* a = nullptr, const char* b = nullptr) {
    if (msg != 0) say(stderr, msg, a, b);
    say(stderr, 69);
    return kUsage;
}

// The bytes no host name holds: the blank, the control bytes and DEL.
const std::string kNotInAName = [] {
    std::string b(1, '\x7f');
    for (char c = 1; c <= ' '; ++c) b += c;
    return b;
}();

}  // namespace

int main(int argc, char** argv) {
    // Host names are converted between the caller's code set and the list's
    // UTF-8: the code set is the one the caller's locale names, as for the
    // daemon that reads the list; left unset, it would be ASCII whatever
    // the caller's locale, and no name beyond ASCII could be listed or added.
    std::setlocale(LC_ALL, "");
    if (argc < 2) return usageError(46);
    seccmd::Options o;
    int errors = seccmd::parseCounting(argc, argv, "adf:hln:m:p:s", o, kMessages, 53, 47);
    if (errors < 0) {
        say(stdout, 69);
        return 0;
    }
    for (char c : {'f', 'n', 'm'})
        if (o[c] && !seccmd::isValue(o.of(c).c_str())) {
            say(stderr, 53);
            ++errors;
        }
    // A host name is one word of one line: a blank or a control byte in it
    // (a line end, to begin with) made the listing print an entry of the
    // caller's making.  Refused as an empty one is, when it is added (one
    // added before can still be removed).
    if (o['a'] && o['n'] && o.of('n').find_first_of(kNotInAName) != std::string::npos) {
        say(stderr, 53);
        ++errors;
    }
    const bool a = o['a'], d = o['d'], l = o['l'], s = o['s'], f = o['f'], n = o['n'], m = o['m'],
               p = o['p'];
    std::string file = o.of('f');
    const std::string &host = o.of('n'), &method = o.of('m'), &hex = o.of('p');
    if (errors != 0) return usageError();
    if (!a && !d && !l && !s) return usageError(46);
    if (a && d) return usageError(49, "-a", "-d");
    if (d && s) return usageError(49, "-d", "-s");
    if (a && s) return usageError(49, "-a", "-s");
    if (d && !n) return usageError(50, "-n", "-d");
    if (a && !n) return usageError(50, "-n", "-a");
    if (a && !m) return usageError(50, "-m", "-a");
    if (a && !p) return usageError(50, "-p", "-a");
    uint32_t type = 0;
    if (a && !hostlistedit_verify_method(method.c_str(), &type))
        return usageError(51, method.c_str());
    if (!f) {
        // The store's own list file, as the authentication daemon reads it.
        char* name = nullptr;
        if (sec__get_thl_filename(&name) != 0 || name == nullptr) {
            say(stderr, 44);
            return 6;
        }
        file = name;
        std::free(name);
    }
    int rc = 0;
    if (a) rc = add(file, host, nullptr, hex, type);
    if (rc == 0 && d) rc = remove(file, host);
    if (rc == 0 && s) rc = seed(file);
    if (rc == 0 && l) rc = display(file);
    return rc;
}
