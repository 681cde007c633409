// Stand-in of the console's native bridge: no Java server, a log of every
// call and failures chosen by the environment (README.md).
#include "nativebridge.h"

#include <fcntl.h>
#include <stdarg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "nativebridge_standin.h"

namespace {

// Status values of the stand-in's own failures.
constexpr int kRefused = 111;
constexpr int kNotConnected = 107;
constexpr int kMethodFailed = 5;
constexpr int kStringFailed = 6;

struct Settings {
    std::string log;
    long refuse = 0;
    std::string hold;
    int failInstantiate = 0;
    std::string failMethod;
    long failString = 0;
    std::string errorText;
    bool errorTextSet = false;
};

struct State {
    bool loaded = false;
    Settings settings;
    bool connected = false;
    long refused = 0;
    long strings = 0;
    long objects = 0;
    std::map<std::string, std::string> stringValues;
    std::string lastError;
    bool hasLastError = false;
};

std::mutex lock;
State state;

// What the calling thread's last "I" call left for the status protocol.
thread_local bool pending = false;
thread_local int pendingStatus = 0;
thread_local std::string pendingName;
thread_local char** pendingSlot = nullptr;
thread_local int lastStatus = 0;

std::string env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

void loadLocked() {
    if (state.loaded) return;
    state.loaded = true;
    Settings& s = state.settings;
    s.log = env("XNB_STANDIN_LOG");
    s.refuse = strtol(env("XNB_STANDIN_REFUSE").c_str(), nullptr, 10);
    s.hold = env("XNB_STANDIN_HOLD");
    s.failInstantiate = int(strtol(env("XNB_STANDIN_FAIL_INSTANTIATE").c_str(), nullptr, 10));
    s.failMethod = env("XNB_STANDIN_FAIL_METHOD");
    s.failString = strtol(env("XNB_STANDIN_FAIL_STRING").c_str(), nullptr, 10);
    s.errorTextSet = getenv("XNB_STANDIN_ERROR_TEXT") != nullptr;
    s.errorText = env("XNB_STANDIN_ERROR_TEXT");
}

// Bytes outside printable ASCII, '\\' and '"' as \xHH.
std::string quoted(const char* text) {
    if (text == nullptr) return "(null)";
    std::string out = "\"";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x20 || *p > 0x7e || *p == '\\' || *p == '"') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", *p);
            out += hex;
        } else {
            out.push_back(char(*p));
        }
    }
    return out + "\"";
}

// One line, one write: several processes may share the log.
void logLocked(const std::string& line) {
    if (state.settings.log.empty()) return;
    const int fd =
        open(state.settings.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string whole = line + "\n";
    ssize_t n;
    do n = write(fd, whole.data(), whole.size());
    while (n < 0 && errno == EINTR);
    close(fd);
}

// A failure's status, with the error text the environment names.
int failLocked(int status) {
    state.hasLastError = state.settings.errorTextSet;
    state.lastError = state.settings.errorText;
    return status;
}

int succeedLocked() {
    state.hasLastError = false;
    return 0;
}

// An "I" call's result for the status protocol: 1 with a name waiting, 0
// with the status in xnbGetLastStatus.
int deliver(int status, const std::string& name, char** slot) {
    if (status != 0) {
        pending = false;
        lastStatus = status;
        return 0;
    }
    pending = true;
    pendingStatus = 0;
    pendingName = name;
    pendingSlot = slot;
    lastStatus = 0;
    return 1;
}

}  // namespace

extern "C" {

void xnbStandinReset(void) {
    std::lock_guard<std::mutex> hold(lock);
    state = State{};
    loadLocked();
}

int xnbCreateNativeBridgeConnection(const char* serverPath, int flags) {
    std::lock_guard<std::mutex> hold(lock);
    loadLocked();
    int rc = 0;
    if (state.refused < state.settings.refuse ||
        (!state.settings.hold.empty() && access(state.settings.hold.c_str(), F_OK) == 0)) {
        ++state.refused;
        rc = failLocked(kRefused);
    } else {
        state.connected = true;
        succeedLocked();
    }
    logLocked("connect " + quoted(serverPath) + " " + std::to_string(flags) + " -> " +
              std::to_string(rc));
    return rc;
}

void xnbCloseNativeBridgeConnection(void) {
    std::lock_guard<std::mutex> hold(lock);
    loadLocked();
    state.connected = false;
    logLocked("close");
}

int xnbInstantiateObjectI(const char* className, const char* signature, char** objectName,
                          const char* argumentObject) {
    std::lock_guard<std::mutex> hold(lock);
    loadLocked();
    std::string line = "instantiate " + quoted(className) + " " + quoted(signature) + " " +
                       quoted(argumentObject) + " -> ";
    int status = 0;
    std::string name;
    if (!state.connected)
        status = failLocked(kNotConnected);
    else if (state.settings.failInstantiate != 0)
        status = failLocked(state.settings.failInstantiate);
    else
        name = "obj" + std::to_string(++state.objects);
    logLocked(line + (status == 0 ? name : "status " + std::to_string(status)));
    return deliver(status, name, objectName);
}

int xnbCreateStringFromUTF8I(const char* bytes, int length, char** referenceName) {
    std::lock_guard<std::mutex> hold(lock);
    loadLocked();
    const std::string value(bytes != nullptr ? bytes : "", bytes != nullptr ? size_t(length) : 0);
    const long nth = ++state.strings;
    int status = 0;
    std::string name;
    if (!state.connected)
        status = failLocked(kNotConnected);
    else if (nth == state.settings.failString)
        status = failLocked(kStringFailed);
    else {
        name = "str" + std::to_string(nth);
        state.stringValues[name] = value;
    }
    logLocked("string " + quoted(value.c_str()) + " " + std::to_string(length) + " -> " +
              (status == 0 ? name : "status " + std::to_string(status)));
    return deliver(status, name, referenceName);
}

int xnbCallVoidMethod(const char* methodName, const char* signature, const char* objectName, ...) {
    std::lock_guard<std::mutex> hold(lock);
    loadLocked();
    std::string line = "call " + std::string(methodName != nullptr ? methodName : "(null)") + " " +
                       quoted(signature) + " " + (objectName != nullptr ? objectName : "(null)");
    va_list args;
    va_start(args, objectName);
    for (const char* p = signature != nullptr ? signature : ""; *p != '\0'; ++p) {
        switch (*p) {
            case 'J':
                line += " J:" + std::to_string(va_arg(args, long long));
                break;
            case 'I':
                line += " I:" + std::to_string(va_arg(args, int));
                break;
            case 'Z':
                line += va_arg(args, int) != 0 ? " Z:true" : " Z:false";
                break;
            case 'L': {
                const char* end = strchr(p, ';');
                p = end != nullptr ? end : p + strlen(p) - 1;
                const char* ref = va_arg(args, const char*);
                auto it = ref != nullptr ? state.stringValues.find(ref) : state.stringValues.end();
                line += " " + std::string(ref != nullptr ? ref : "(null)") + "=" +
                        (it != state.stringValues.end() ? quoted(it->second.c_str()) : "?");
                break;
            }
            default:
                line += " ?" + std::string(1, *p);
        }
    }
    va_end(args);
    int rc = 0;
    if (!state.connected)
        rc = failLocked(kNotConnected);
    else if (objectName == nullptr)
        rc = failLocked(kNotConnected);
    else if (methodName != nullptr && state.settings.failMethod == methodName)
        rc = failLocked(kMethodFailed);
    else
        succeedLocked();
    logLocked(line + " -> " + std::to_string(rc));
    return rc;
}

void xnbReleaseObjectReference(const char* referenceName) {
    std::lock_guard<std::mutex> hold(lock);
    loadLocked();
    if (referenceName != nullptr) state.stringValues.erase(referenceName);
    logLocked("release " + std::string(referenceName != nullptr ? referenceName : "(null)"));
}

const char* xnbGetLastErrorMessage(void) {
    std::lock_guard<std::mutex> hold(lock);
    return state.hasLastError ? state.lastError.c_str() : nullptr;
}

int xnbSaveStatus(int result) { return result != 0 && pending ? 1 : 0; }

int xnbGetAllocaLen(void) { return pending ? int(pendingName.size() + 1) : 0; }

int xnbUnloadAlloca(void* buffer) {
    if (!pending) return lastStatus;
    memcpy(buffer, pendingName.c_str(), pendingName.size() + 1);
    if (pendingSlot != nullptr) *pendingSlot = static_cast<char*>(buffer);
    pending = false;
    return pendingStatus;
}

int xnbGetLastStatus(void) { return lastStatus; }

}  // extern "C"
