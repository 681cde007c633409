// Preloaded into hostauthd by hbaauth_bench: every name lookup waits
// HBAAUTH_DELAY_MS milliseconds (200 when unset) before the C library's own
// answer, to show what the per-request name resolution of version 1
// credentials costs when the name service is slow.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

void delay() {
    static const long ms = [] {
        const char* text = std::getenv("HBAAUTH_DELAY_MS");
        return text != nullptr ? std::atol(text) : 200L;
    }();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    static const auto real = next<decltype(&getaddrinfo)>("getaddrinfo");
    delay();
    return real(node, service, hints, res);
}

int getnameinfo(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                socklen_t servlen, int flags) {
    static const auto real = next<decltype(&getnameinfo)>("getnameinfo");
    delay();
    return real(sa, salen, host, hostlen, serv, servlen, flags);
}

int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen, hostent** result,
                    int* h_errnop) {
    static const auto real = next<decltype(&gethostbyname_r)>("gethostbyname_r");
    delay();
    return real(name, ret, buf, buflen, result, h_errnop);
}

int gethostbyaddr_r(const void* addr, socklen_t len, int type, hostent* ret, char* buf,
                    size_t buflen, hostent** result, int* h_errnop) {
    static const auto real = next<decltype(&gethostbyaddr_r)>("gethostbyaddr_r");
    delay();
    return real(addr, len, type, ret, buf, buflen, result, h_errnop);
}

}  // extern "C"
