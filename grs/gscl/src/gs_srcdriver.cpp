// The subsystem-controller driver over the daemon foundation.
#include <sys/ipc.h>
#include <unistd.h>

#include <cstdarg>

#include "gscl/SRCDriver.h"

namespace {

constexpr int kEvents = 0x20000000;
constexpr int kErrors = 0x08000000;
constexpr dae_parent_t kModes = DAE_P_SRC | DAE_P_OTHER;

// The signal of a cancel, recorded by the handler and taken by the thread
// that next asks for the stop code: the handler takes no lock.
std::atomic<int> pending_cancel{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

namespace telk_gscl_V1 {

// The stubs at the end of the class are static callbacks and get no object, so they reach the
// driver through this pointer. The driver constructed last holds it; null makes a stub do nothing
// or return a fixed value.
std::atomic<SRCDriver*> SRCDriver::_theSRCDriver{nullptr};

// Gives -1 for a null path or a zero id. ftok also gives -1 when the path cannot be examined, so a
// caller cannot tell these cases apart by the key.
key_t derive_sem_key(const char* excl_path, int excl_id) {
    if (excl_path == nullptr || excl_id == 0) return -1;
    return ftok(excl_path, excl_id);
}

SRCDriver::SRCDriver() { _theSRCDriver.store(this); }

// A request after the driver is gone must not reach it.
SRCDriver::~SRCDriver() {
    if (_src_fd >= 0) close(_src_fd);
    SRCDriver* me = this;
    // Clears the pointer only if it still names this driver. One constructed later has replaced it
    // and must stay reachable.
    _theSRCDriver.compare_exchange_strong(me, nullptr);
}

SRCDriver* SRCDriver::theSRCDriver() { return _theSRCDriver.load(); }

int SRCDriver::InitSRC(int syscall_restarts, const char* excl_file, int excl_id,
                       void (*sigdanger_handler)(int)) {
    if (sigdanger_handler != nullptr) dae_init_lowps(kModes, sigdanger_handler, syscall_restarts);
    if (excl_file != nullptr) dae_init_exclusive(kModes, excl_file, excl_id & 0xFF);
    dae_init_prevent_zombies(kModes, syscall_restarts);
    dae_init_keep_files_open(DAE_P_SRC);
    // Static, so the address handed over stays valid after InitSRC returns. The entries are
    // positional and must keep the field order of dae_req_sock_t.
    static const dae_req_sock_t handlers = {stub_stopNormal, stub_stopForced, stub_stopCancel,
                                            stub_traceBegin, stub_traceEnd,   stub_refresh,
                                            stub_longStatus, stub_otherReq};
    int fd = -1;
    dae_init_SRC_sock(&fd, &handlers, syscall_restarts);
    // dae_init takes a pointer it may write through, so it gets a copy of the constant.
    dae_parent_t modes = kModes;
    const int rc = dae_init(&modes, &err_detail);
    if (rc != 0) {
        sema_key = derive_sem_key(excl_file, excl_id);
        GSdebugf(kErrors, "dae_init failed with sema_key=%x\n", static_cast<unsigned>(sema_key));
        // Shifted by 1000 to mark a dae_init failure: 3 comes back as 1003.
        return rc + 1000;
    }
    _src_fd = fd;
    GSdebugf(kEvents, "dae_init inited fd=%d, sema_key=%x\n", fd, static_cast<unsigned>(sema_key));
    return 0;
}

void SRCDriver::setStopCode(int cd, const char* msg) {
    _stopLocker.WriteLock();
    // The first stop wins: a later code or message is dropped until clearStopCode runs. Zero means
    // "no stop", so a request with cd 0 is stored as 1.
    if (_stopCode.load() == 0) {
        _stopMsg = msg != nullptr ? msg : "";
        _hasStopMsg = true;
        _stopCode.store(cd == 0 ? 1 : cd);
    }
    _stopLocker.WriteUnlock();
}

void SRCDriver::clearStopCode() {
    _stopLocker.WriteLock();
    _stopCode.store(0);
    _hasStopMsg = false;
    _stopLocker.WriteUnlock();
}

void SRCDriver::takePendingCancel() {
    // The exchange lets a single thread take the signal, however many ask at once. Signals that
    // arrive before it is taken collapse into the last one recorded.
    const int sig = pending_cancel.exchange(0);
    if (sig == 0) return;
    stopCancel(sig);
    // -3 is only the default: a code set by stopCancel itself, or by an earlier stop, is kept.
    if (_stopCode.load() == 0) setStopCode(-3, "stopCancel");
}

int SRCDriver::getStopCode() {
    takePendingCancel();
    return _stopCode.load();
}

// Unlike getStopCode, this does not take a pending cancel, so the message of a cancel appears only
// after getStopCode or doSRCreq has run.
const char* SRCDriver::getStopMsg() {
    _stopLocker.ReadLock();
    const char* m = _hasStopMsg ? (const char*)_stopMsg : nullptr;
    _stopLocker.ReadUnlock();
    return m;
}

int SRCDriver::doSRCreq() {
    if (SRCDriver* d = theSRCDriver()) d->takePendingCancel();
    dae_SRC_req();
    return 0;
}

int SRCDriver::error_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = dae_error_vprintf(fmt, ap);
    va_end(ap);
    return rc;
}

int SRCDriver::inform_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = dae_inform_vprintf(fmt, ap);
    va_end(ap);
    return rc;
}

int SRCDriver::inform_flush() { return dae_inform_flush(); }

int SRCDriver::print_short_status() {
    const int rc = dae_status_short();
    dae_status_flush();
    return rc;
}

void SRCDriver::stub_stopNormal() {
    SRCDriver* d = theSRCDriver();
    if (d == nullptr) return;
    d->stopNormal();
    // getStopCode also takes a pending cancel. If stopNormal sets no code while a SIGTERM is
    // recorded, stopCancel runs here, -3 is stored, and -1 is not.
    if (d->getStopCode() == 0) d->setStopCode(-1, "stopNormal");
}

void SRCDriver::stub_stopForced() {
    SRCDriver* d = theSRCDriver();
    if (d == nullptr) return;
    d->stopForced();
    if (d->getStopCode() == 0) d->setStopCode(-2, "stopForced");
}

// Runs in the SIGTERM handler: only records.
void SRCDriver::stub_stopCancel(int sig) { pending_cancel.store(sig != 0 ? sig : SIGTERM); }

void SRCDriver::stub_traceBegin(int trace_level) {
    if (SRCDriver* d = theSRCDriver()) d->traceBegin(trace_level);
}
void SRCDriver::stub_traceEnd() {
    if (SRCDriver* d = theSRCDriver()) d->traceEnd();
}
void SRCDriver::stub_refresh() {
    if (SRCDriver* d = theSRCDriver()) d->refresh();
}
void SRCDriver::stub_longStatus() {
    if (SRCDriver* d = theSRCDriver()) d->longStatus();
}
// Returns 1 when no driver is registered. The request and both parameters are narrowed to short
// before otherReq sees them.
int SRCDriver::stub_otherReq(int request, int parm1, int parm2, char* data, int size) {
    SRCDriver* d = theSRCDriver();
    if (d == nullptr) return 1;
    return d->otherReq(static_cast<short>(request), static_cast<short>(parm1),
                       static_cast<short>(parm2), data, size);
}

}  // namespace telk_gscl_V1
