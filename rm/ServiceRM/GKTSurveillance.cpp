// The surveillance bridge: the console's Java surveillance object reached
// through the native bridge library.
#include "GKTSurveillance.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceRM.h"
#include "nativebridge.h"
#include "qv/timescale.h"
#include "srmcommon/srm_trace.h"

namespace {

// Forwards surveillance events to a Java object over a bridge connection that a background thread
// sets up. Surveillance_start runs Surveillance_init on that thread, which retries the connection,
// creates the object and records the outcome in bridgeState. The event calls read that state first
// and return 0 without doing anything until the start has succeeded or given up; then they turn
// their texts into Java strings, call the method and release the strings. Surveillance_stop ends
// the start thread, while Surveillance_terminate ends the Java object and the connection.
const char kServerPath[] = "/opt/vyt/data/ServiceRMNBServer";
const char kBridgeObject[] = "local.bridge";
const char kSurveillanceClass[] = "com.zyb.vyt.gkt.surveillance.Surveillance";
const char kConstructorSignature[] = "Lcom.zyb.kelvo.server.bridge.NativeBridge;";
const char kStr[] = "Ljava/lang/String;";
const int kConnectTries = 30;
// The pause follows every failed try, the last one included, so a start gives up after 30 x 10 =
// 300 seconds of pauses, before time scaling.
const double kConnectPauseSeconds = 10;
const int64_t kMsPerMinute = 60000;

// Idle: nothing tried; Connecting: a start is trying; Connected: the
// object exists; GivenUp: the start failed, calls go to the bridge as they
// are.
enum BridgeState : int { Idle, Connecting, Connected, GivenUp };
// Atomic because the start thread writes it while other threads make event calls.
std::atomic<int> bridgeState{Idle};

// Written by the start and by terminate alone (callers call nothing after
// terminate).
char* surveillanceObjectName = nullptr;

// The start thread and what cuts its pauses short.
std::mutex startLock;
std::condition_variable startWake;
// Read and written under startLock, as the condition variable's predicate needs.
bool stopRequested = false;
std::thread starter;

const char* orNull(const char* s) { return s != nullptr ? s : "NULL"; }

// Traces the code and hands it back, so that each exit can be a single return statement.
int leave(const char* function, int rc) {
    __VTrace("<- %s(...) returning with a return code of %d.", function, rc);
    return rc;
}

// The operations that are no-ops until the bridge is there.
bool bridgeAbsent(const char* function) {
    // GivenUp counts as present: after a failed start the calls go through and report the bridge's
    // own error instead of a silent 0.
    if (surveillanceDisabled) return true;
    const int s = bridgeState.load();
    if (s == Connected || s == GivenUp) return false;
    __VTrace("%s: the surveillance bridge is not connected yet", function);
    return true;
}

// `line` is a format with exactly one %s, which takes the bridge's message. Nothing is logged when
// the bridge has none.
void bridgeError(const char* line) {
    const char* text = xnbGetLastErrorMessage();
    if (text != nullptr) __VError(line, text);
}

// The status of an "I" call, with its delivered name in `buffer`.
int callStatus(int result, std::vector<char>& buffer) {
    // A zero here means there is nothing to fetch and the status is already known. Otherwise the
    // bridge is asked for the length and unloads into `buffer`, which must therefore outlive every
    // use of the delivered name.
    if (xnbSaveStatus(result) == 0) return xnbGetLastStatus();
    // Rounds up to a multiple of 16: 33 becomes 48, and 48 stays. A length of 0 still gets 16
    // bytes, so the bridge is handed a real buffer.
    const size_t size = (size_t(xnbGetAllocaLen()) + 15) & ~size_t(15);
    buffer.assign(size != 0 ? size : 16, '\0');
    return xnbUnloadAlloca(buffer.data());
}

bool pause(double seconds) {
    std::unique_lock<std::mutex> hold(startLock);
    // True when the whole pause went by, false when a stop was requested. The predicate is tested
    // before the first wait, so a stop requested earlier returns at once.
    return !startWake.wait_for(hold, qv::scaled_seconds(seconds), [] { return stopRequested; });
}

// The Java strings of one call, released on every path when it ends; the
// delivered names live in the buffers until then.
class JavaStrings {
  public:
    // The null entries mark the end of the list for cleanupStrings, so they must be there before
    // the first string is added.
    explicit JavaStrings(const char* function) : function(function) { listed.fill(nullptr); }
    ~JavaStrings() { cleanupStrings(listed.data()); }
    JavaStrings(const JavaStrings&) = delete;
    JavaStrings& operator=(const JavaStrings&) = delete;

    // False (nothing more to be created) when the bridge could not make it.
    bool add(const char* text) {
        // The bridge gets the slot's own address, and `listed` keeps it too. That works because
        // the arrays never move, and it is why copying is deleted. There is no bounds check: at
        // most kMax strings may be added.
        char** slot = &slots[count];
        const int status =
            callStatus(xnbCreateStringFromUTF8I(text, int(strlen(text)), slot), buffers[count]);
        // A failed string is neither listed nor counted, so the destructor releases just those
        // made before it.
        if (status != 0) {
            *slot = nullptr;
            __VError("%s: xnbCreateStringFromUTF8 failed with a return code of %d.", function,
                     status);
            return false;
        }
        listed[count] = slot;
        ++count;
        return true;
    }
    const char* operator[](size_t i) const { return slots[i]; }

  private:
    // The longest call, Surveillance_disconnected, passes seven strings. A method with more needs
    // this raised.
    static constexpr size_t kMax = 7;
    const char* function;
    std::array<char*, kMax> slots{};
    std::array<std::vector<char>, kMax> buffers;
    // One entry longer than the slots, so that a null end mark remains even when all seven are in
    // use.
    std::array<char**, kMax + 1> listed;
    size_t count = 0;
};

// Maps every failure to 3, the code the callers return, and logs the bridge's own code and
// message.
int methodResult(int rc, const char* errorLine) {
    if (rc == 0) return 0;
    __VError("xnbCallVoidMethod failed with a return code of %d.", rc);
    bridgeError(errorLine);
    return 3;
}

// Creates the strings and calls `method` with them (all strings); null
// entries must have been replaced.
int callWithStrings(const char* function, const char* method, const char* errorLine,
                    const std::vector<const char*>& args) {
    // Lives until the function returns, so the strings are released only after the Java call and
    // after methodResult has read the error text.
    JavaStrings strings(function);
    for (const char* a : args)
        if (!strings.add(a)) return leave(function, 2);
    // One string type per argument: three arguments give the type three times over. It has to
    // match the number of strings passed below.
    std::string signature;
    for (size_t i = 0; i < args.size(); ++i) signature += kStr;
    int rc;
    // A variadic call needs its argument count written out, so each count has its own case. The
    // default stands for exactly seven; a new count needs a new case, or the missing strings would
    // go out as null pointers.
    switch (args.size()) {
        case 3:
            rc = xnbCallVoidMethod(method, signature.c_str(), surveillanceObjectName, strings[0],
                                   strings[1], strings[2]);
            break;
        case 4:
            rc = xnbCallVoidMethod(method, signature.c_str(), surveillanceObjectName, strings[0],
                                   strings[1], strings[2], strings[3]);
            break;
        default:
            rc = xnbCallVoidMethod(method, signature.c_str(), surveillanceObjectName, strings[0],
                                   strings[1], strings[2], strings[3], strings[4], strings[5],
                                   strings[6]);
            break;
    }
    return leave(function, methodResult(rc, errorLine));
}

// Clearing the pointer makes a second call harmless. The name is a strdup copy, hence free.
void releaseObject() {
    if (surveillanceObjectName == nullptr) return;
    xnbReleaseObjectReference(surveillanceObjectName);
    free(surveillanceObjectName);
    surveillanceObjectName = nullptr;
}

}  // namespace

// The list ends at the first null entry; an entry whose slot holds null is skipped and does not
// end it.
void cleanupStrings(char** const* slots) {
    for (; *slots != nullptr; ++slots)
        if (**slots != nullptr) xnbReleaseObjectReference(**slots);
}

// Blocks through all tries and pauses, which is why Surveillance_start gives it a thread of its
// own. Returns 0 when connected or disabled, 1 without a connection, and 2 when the connection
// stood but the object could not be set up.
int Surveillance_init(int connectedTime, int disconnectedTime, int intervalTime, int debug) {
    __VTrace("-> Surveillance_init(%d, %d, %d, %d)", connectedTime, disconnectedTime, intervalTime,
             debug);
    if (surveillanceDisabled) return leave("Surveillance_init", 0);
    bridgeState = Connecting;
    bool connected = false, stopped = false;
    for (int attempt = 0; attempt < kConnectTries && !connected && !stopped; ++attempt) {
        const int rc = xnbCreateNativeBridgeConnection(kServerPath, 0);
        if (rc == 0) {
            connected = true;
            break;
        }
        __VWarning("xnbCreateNativeBridgeConnection failed with a return code of %d.", rc);
        const char* text = xnbGetLastErrorMessage();
        if (text != nullptr) __VWarning("Error on xnbCreateNativeBridgeConnection call : %s", text);
        stopped = !pause(kConnectPauseSeconds);
    }
    if (!connected) {
        // A start cut short by the daemon's stop never had a connection to end.
        bridgeState = stopped ? Idle : GivenUp;
        return leave("Surveillance_init", 1);
    }
    // The 64-bit constant makes these products 64-bit: 40000 minutes are 2400000000 ms, more than
    // a 32-bit int holds.
    if (Surveillance_initMS(connectedTime * kMsPerMinute, disconnectedTime * kMsPerMinute,
                            intervalTime * kMsPerMinute) != 0) {
        // No object is left at this point, since Surveillance_initMS releases its own on failure,
        // so only the connection has to be closed.
        xnbCloseNativeBridgeConnection();
        bridgeState = GivenUp;
        return leave("Surveillance_init", 2);
    }
    // Set last: a thread that reads Connected also sees the object name stored before it.
    bridgeState = Connected;
    return leave("Surveillance_init", 0);
}

// Needs an open connection. On failure it leaves surveillanceObjectName null and returns 1 for no
// object, 2 for no memory, 3 when the Java initMS call failed.
int Surveillance_initMS(int64_t connectedMs, int64_t disconnectedMs, int64_t intervalMs) {
    __VTrace("-> Surveillance_initMS(%lld, %lld, %lld)", static_cast<long long>(connectedMs),
             static_cast<long long>(disconnectedMs), static_cast<long long>(intervalMs));
    if (surveillanceDisabled) return leave("Surveillance_initMS", 0);
    char* name = nullptr;
    std::vector<char> buffer;
    const int status = callStatus(
        xnbInstantiateObjectI(kSurveillanceClass, kConstructorSignature, &name, kBridgeObject),
        buffer);
    if (status != 0 || name == nullptr) {
        __VError("xnbInstantiateObject failed with a return code of %d.", status);
        bridgeError("Error on xnbInstantiateObject call : %s");
        return leave("Surveillance_initMS", 1);
    }
    __VDebug("Surveillance object instantiated");
    // Copied because the delivered name may live in `buffer`, which goes away when this function
    // returns.
    surveillanceObjectName = strdup(name);
    if (surveillanceObjectName == nullptr) {
        // Without the copy nobody could release the Java reference later, so it is given back now.
        xnbReleaseObjectReference(name);
        return leave("Surveillance_initMS", 2);
    }
    __VDebug("Calling initMS method");
    // Each J is a 64-bit Java long; the casts give the variadic arguments that width.
    const int rc = xnbCallVoidMethod(
        "initMS", "JJJ", surveillanceObjectName, static_cast<long long>(connectedMs),
        static_cast<long long>(disconnectedMs), static_cast<long long>(intervalMs));
    if (rc != 0) {
        methodResult(rc, "Error on Surveillance.initMS() call : %s");
        releaseObject();
        return leave("Surveillance_initMS", 3);
    }
    __VDebug("Called initMS method");
    return leave("Surveillance_initMS", 0);
}

// Returns 0 also when the event was dropped for want of a bridge, 12 for a missing required text,
// 2 when a string could not be made and 3 when the call failed. The bridge is checked first, so a
// null partitionId before the connection gives 0, not 12.
int Surveillance_connected(const char* partitionId, const char* nodeName, const char* machineType,
                           const char* serial) {
    __VTrace("-> Surveillance_connected(%s, %s, %s, %s)", orNull(partitionId), orNull(nodeName),
             orNull(machineType), orNull(serial));
    if (bridgeAbsent("Surveillance_connected")) return leave("Surveillance_connected", 0);
    if (partitionId == nullptr || machineType == nullptr || serial == nullptr)
        return leave("Surveillance_connected", 12);
    return callWithStrings("Surveillance_connected", "connected",
                           "Error on Surveillance_connected() call : %s",
                           {partitionId, nodeName ? nodeName : "", machineType, serial});
}

int Surveillance_disconnected(const char* partitionId, const char* nodeName,
                              const char* machineType, const char* serial,
                              const char* referenceCode, const char* consoleId,
                              const char* consoleName) {
    __VTrace("-> Surveillance_disconnected(%s, %s, %s, %s, %s, %s, %s)", orNull(partitionId),
             orNull(nodeName), orNull(machineType), orNull(serial), orNull(referenceCode),
             orNull(consoleId), orNull(consoleName));
    if (bridgeAbsent("Surveillance_disconnected")) return leave("Surveillance_disconnected", 0);
    if (partitionId == nullptr || machineType == nullptr || serial == nullptr)
        return leave("Surveillance_disconnected", 12);
    // Null optional texts become empty ones, because JavaStrings::add takes the length of whatever
    // it gets.
    auto opt = [](const char* s) { return s != nullptr ? s : ""; };
    return callWithStrings("Surveillance_disconnected", "disconnected",
                           "Error on Surveillance_disconnected() call : %s",
                           {partitionId, opt(nodeName), machineType, serial, opt(referenceCode),
                            opt(consoleId), opt(consoleName)});
}

int Surveillance_localConnected() {
    __VTrace("-> Surveillance_localConnected()");
    if (bridgeAbsent("Surveillance_localConnected")) return leave("Surveillance_localConnected", 0);
    const int rc = xnbCallVoidMethod("localConnected", "", surveillanceObjectName);
    return leave("Surveillance_localConnected",
                 methodResult(rc, "Error on Surveillance_localConnected() call : %s"));
}

// All three texts are optional here, so there is no return code 12.
int Surveillance_localDisconnected(const char* referenceCode, const char* consoleId,
                                   const char* consoleName) {
    __VTrace("-> Surveillance_localDisconnected(%s, %s, %s)", orNull(referenceCode),
             orNull(consoleId), orNull(consoleName));
    if (bridgeAbsent("Surveillance_localDisconnected"))
        return leave("Surveillance_localDisconnected", 0);
    auto opt = [](const char* s) { return s != nullptr ? s : ""; };
    return callWithStrings("Surveillance_localDisconnected", "localDisconnected",
                           "Error on Surveillance_localDisconnected() call : %s",
                           {opt(referenceCode), opt(consoleId), opt(consoleName)});
}

// The three numbers go on as given, each as a Java int (I), without the conversion to milliseconds
// that Surveillance_init makes.
int Surveillance_setTimers(int connectedTime, int disconnectedTime, int intervalTime) {
    __VTrace("-> Surveillance_setTimers(%d, %d, %d)", connectedTime, disconnectedTime,
             intervalTime);
    if (bridgeAbsent("Surveillance_setTimers")) return leave("Surveillance_setTimers", 0);
    const int rc = xnbCallVoidMethod("setTimers", "III", surveillanceObjectName, connectedTime,
                                     disconnectedTime, intervalTime);
    return leave("Surveillance_setTimers",
                 methodResult(rc, "Error on Surveillance_setTimers() call : %s"));
}

int Surveillance_setSurveillance(const char* machineType, const char* serial, short on) {
    __VTrace("-> Surveillance_setSurveillance(%s, %s, %d)", orNull(machineType), orNull(serial),
             on);
    if (bridgeAbsent("Surveillance_setSurveillance"))
        return leave("Surveillance_setSurveillance", 0);
    if (machineType == nullptr || serial == nullptr)
        return leave("Surveillance_setSurveillance", 12);
    // Built here and not through callWithStrings, which passes strings alone, while this method
    // ends in a Java boolean (Z). Any nonzero `on` is sent as 1.
    JavaStrings strings("Surveillance_setSurveillance");
    if (!strings.add(machineType) || !strings.add(serial))
        return leave("Surveillance_setSurveillance", 2);
    const int rc =
        xnbCallVoidMethod("setSurveillance", "Ljava/lang/String;Ljava/lang/String;Z",
                          surveillanceObjectName, strings[0], strings[1], on != 0 ? 1 : 0);
    return leave("Surveillance_setSurveillance",
                 methodResult(rc, "Error on Surveillance_setSurveillance() call : %s"));
}

// Makes only the Java call and tests no state; releasing the object and closing the connection are
// left to Surveillance_terminate.
int Surveillance_terminate0() {
    __VTrace("-> Surveillance_terminate0()");
    const int rc = xnbCallVoidMethod("terminate", "", surveillanceObjectName);
    return leave("Surveillance_terminate0",
                 methodResult(rc, "Error on Surveillance_terminate() call : %s"));
}

// The order matters: the Java call needs the object, and releasing the reference needs the
// connection. Cleanup goes on when the Java call fails, and its code is still returned. While a
// start is still trying this does nothing, so Surveillance_stop has to come first to settle the
// state.
int Surveillance_terminate() {
    __VTrace("-> Surveillance_terminate()");
    if (surveillanceDisabled) return leave("Surveillance_terminate", 0);
    // A start that never reached the bridge left nothing to end.
    const int s = bridgeState.load();
    if (s != Connected && s != GivenUp) return leave("Surveillance_terminate", 0);
    const int rc = Surveillance_terminate0();
    releaseObject();
    xnbCloseNativeBridgeConnection();
    bridgeState = Idle;
    return leave("Surveillance_terminate", rc);
}

void Surveillance_start(int connectedTime, int disconnectedTime, int intervalTime, int debug,
                        std::function<void(int rc)> connected) {
    if (surveillanceDisabled) {
        __VTrace("Surveillance_start: surveillance is disabled");
        return;
    }
    // Joins any earlier start thread, since assigning to a std::thread that is still joinable ends
    // the program. It also leaves stopRequested set, so the flag is cleared next, before the new
    // thread can look at it.
    Surveillance_stop();
    {
        std::lock_guard<std::mutex> hold(startLock);
        stopRequested = false;
    }
    bridgeState = Connecting;
    // Everything is captured by value, because the thread outlives this call. `connected` runs on
    // that thread with the result of Surveillance_init; it must not call Surveillance_start or
    // Surveillance_stop, which would make the thread join itself.
    starter = std::thread([=, done = std::move(connected)] {
        const int rc = Surveillance_init(connectedTime, disconnectedTime, intervalTime, debug);
        if (done) done(rc);
    });
}

// Cuts a pause short, but waits for a bridge call in progress and for the callback to finish. An
// established connection stays open. Without a start thread it only sets the flag.
void Surveillance_stop() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between the waiter's test
        // and its sleep.
        std::lock_guard<std::mutex> hold(startLock);
        stopRequested = true;
    }
    startWake.notify_all();
    if (starter.joinable()) starter.join();
}

// Stricter than bridgeAbsent: false after a failed start too, although event calls are then let
// through.
bool Surveillance_ready() { return bridgeState.load() == Connected; }
