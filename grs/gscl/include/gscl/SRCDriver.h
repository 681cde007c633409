// Makes a class-layer daemon a subsystem of the subsystem controller: it
// daemonises the process and binds the controller's requests to virtual
// operations; a stop request leaves a stop code and message that the
// daemon's main loop reads.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "dae/dae.h"
#include "gscl/GSThreads.h"
#include "gscl/GSUtil.h"

namespace telk_gscl_V1 {

key_t derive_sem_key(const char* excl_path, int excl_id);

class SRCDriver {
  public:
    SRCDriver();
    virtual ~SRCDriver();
    SRCDriver(const SRCDriver&) = delete;
    SRCDriver& operator=(const SRCDriver&) = delete;

    // 0, or the daemon foundation's error code plus 1000.
    virtual int InitSRC(int syscall_restarts, const char* excl_file, int excl_id,
                        void (*sigdanger_handler)(int));
    // The first stop code set stays (0 is stored as 1).
    virtual void setStopCode(int cd, const char* msg);
    virtual void stopNormal() {}
    virtual void stopForced() {}
    virtual void stopCancel(int) {}
    virtual void traceBegin(int) {}
    virtual void traceEnd() {}
    virtual void refresh() {}
    virtual void longStatus() {}
    virtual int otherReq(short, short, short, const void*, int) { return 0; }

    void clearStopCode();
    // A cancel recorded by the signal handler becomes the stop code here
    // (and in doSRCreq), on the calling thread.
    int getStopCode();
    const char* getStopMsg();
    int getSRCDescriptor() const { return _src_fd; }
    key_t getSemaKey() const { return sema_key; }
    const dae_error_detail_t& getErrorDetail() const { return err_detail; }

    static SRCDriver* theSRCDriver();
    static int doSRCreq();
    static int error_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static int inform_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static int inform_flush();
    static int print_short_status();

  protected:
    static void stub_stopNormal();
    static void stub_stopForced();
    static void stub_stopCancel(int sig);
    static void stub_traceBegin(int trace_level);
    static void stub_traceEnd();
    static void stub_refresh();
    static void stub_longStatus();
    static int stub_otherReq(int request, int parm1, int parm2, char* data, int size);

  private:
    void takePendingCancel();

    int _src_fd = -1;
    std::atomic<int> _stopCode{0};
    key_t sema_key = -1;
    dae_error_detail_t err_detail{};
    GSString _stopMsg{""};
    bool _hasStopMsg = true;
    GSRWLock _stopLocker;
    static std::atomic<SRCDriver*> _theSRCDriver;
};

}  // namespace telk_gscl_V1
