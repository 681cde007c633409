// The class layer's small utilities: an owned string, a scoped buffer, a
// growable bit set, per-thread scratch buffers, the names of the
// group-services and class-layer codes, and the debug and trace output.
#pragma once

#include <time.h>

#include <cstdint>

#include "grpsvc/du_di.h"

namespace telk_gscl {

enum GSClientType : int { GS_PROVIDER = 1, GS_SUBSCRIBER = 2 };

enum GSClientState : int {
    GS_IAM_IDLE = 0,
    GS_IAM_JOINING = 1,
    GS_IAM_JOINED = 2,
    GS_IAM_SUBSCRIBING = 3,
    GS_IAM_SUBSCRIBED = 4
};

enum GSWaitForRC : int {
    GS_WAITFOR_NOT_REQUESTED = 0,
    GS_WAITFOR_PENDING = 1,
    GS_WAITFOR_RECEIVED = 2,
    GS_WAITFOR_NOT_A_MEMBER = 3,
    GS_WAITFOR_NOT_SUPPORTED = 99,
    GS_WAITFOR_ERROR = -1,
    GS_WAITFOR_EPERM = -2,
    GS_WAITFOR_EINVAL = -3,
    GS_WAITFOR_EDEADLK = -4,
    GS_WAITFOR_EFAULT = -5,
    GS_PROTOCOL_NOT_REQUESTED = 0,
    GS_NOTIFICATION_PENDING = 1,
    GS_NOTIFICATION_RECEIVED = 2
};

// Names of codes.  A value not in a function's table is formatted into a
// buffer of the calling thread, overwritten by its next such call.
const char* gscl_rc_name(du_di_rc_t rc);
const char* gscl_num_phase_name(du_di_num_phases_t n);
const char* gscl_vote_value_name(du_di_vote_value_t v);
const char* gscl_notification_type_name(du_di_notification_type_t t);
const char* gscl_request_type_name(du_di_request_t t);
const char* gscl_summary_a_code_name(du_di_summary_code_t c);
const char* gscl_summary_code_names(du_di_summary_code_t c);
const char* gscl_summary_code_name(du_di_summary_code_t c);
const char* gscl_subscription_ctrl_name(du_di_subscription_ctrl_t c);
const char* gscl_subscription_a_type_name(du_di_subscription_type_t t);
const char* gscl_subscription_type_names(du_di_subscription_type_t t);
const char* gscl_subscription_type_name(du_di_subscription_type_t t);
const char* gscl_GSClientTypeName(GSClientType t);
const char* gscl_GSClientStateName(GSClientState s);
const char* gscl_GSWaitForRCName(GSWaitForRC rc);

// Scratch buffers private to each thread, indexed 0 .. max_entries - 1.
int gscl_thr_specific_init_buffer(int max_entries);
void* gscl_thr_specific_realloc_buffer(unsigned int idx, unsigned int size);
int gscl_thr_specific_free_buffer(unsigned int idx);
void gscl_thr_buf_cleanup(void* items);

// The deadline after_secs seconds from now (-1: none, {-1, 0} and null).
timespec* GSGetAbsTime(timespec* abstime, int after_secs);
// The calling thread's id.
unsigned long gscl_thread_self();

}  // namespace telk_gscl

namespace telk_gscl_V1 {

// An owned, terminated character string.
class GSString {
  public:
    GSString();
    explicit GSString(int sz);
    GSString(const char* s);  // NOLINT: converts like a text
    GSString(const GSString& o);
    GSString& operator=(const GSString& o);
    ~GSString();

    void set_string(const char* s, int maxlen);
    GSString& operator=(const char* s);
    GSString& operator+=(const char* s);
    int size() const { return _size; }
    int length() const;
    operator char*() { return _area; }
    operator const char*() const { return _area; }
    static char* newCopyString(const char* s);

  private:
    void allocate(int sz);
    void deallocate() { allocate(0); }
    char* _area = nullptr;
    int _size = 0;
};

GSString operator+(const GSString& left, const char* s);
int operator==(const GSString& left, const char* s);

// A heap buffer that lives for one scope.
template <class T>
class GSLocalVar;

template <>
class GSLocalVar<char> {
  public:
    explicit GSLocalVar(unsigned int sz) { allocate(sz); }
    ~GSLocalVar() { deallocate(); }
    GSLocalVar(const GSLocalVar&) = delete;
    GSLocalVar& operator=(const GSLocalVar&) = delete;
    void allocate(unsigned int sz);
    void deallocate();
    operator char*() { return _data; }
    unsigned int size() const { return _size; }

  private:
    char* _data = nullptr;
    unsigned int _size = 0;
};

// A set of bits in 32-bit words that grows by whole words.
class GSBitSet {
  public:
    GSBitSet(unsigned int nbits, int val);
    ~GSBitSet();
    GSBitSet(const GSBitSet&) = delete;
    GSBitSet& operator=(const GSBitSet&) = delete;
    void eraseall();
    int size() const { return 32 * _nalloc; }
    void fillall(int val);
    int get(int idx) const;
    void set(int idx, int v);
    int AreAllZero() const;
    int AreTheySame(GSBitSet& other) const;
    void CopyFrom(GSBitSet& x);

  private:
    int prepare(int nwords);
    int _nalloc = 0;
    uint32_t* _data = nullptr;
};

// The code names, also under this namespace.
using telk_gscl::gscl_GSClientStateName;
using telk_gscl::gscl_GSClientTypeName;
using telk_gscl::gscl_GSWaitForRCName;
using telk_gscl::gscl_notification_type_name;
using telk_gscl::gscl_num_phase_name;
using telk_gscl::gscl_rc_name;
using telk_gscl::gscl_request_type_name;
using telk_gscl::gscl_subscription_a_type_name;
using telk_gscl::gscl_subscription_ctrl_name;
using telk_gscl::gscl_subscription_type_name;
using telk_gscl::gscl_subscription_type_names;
using telk_gscl::gscl_summary_a_code_name;
using telk_gscl::gscl_summary_code_name;
using telk_gscl::gscl_summary_code_names;
using telk_gscl::gscl_vote_value_name;
using telk_gscl::GSGetAbsTime;

}  // namespace telk_gscl_V1

// Debug and trace output.  Level bits: 0x80000000 function entry and exit,
// 0x20000000 client and controller events, 0x10000000 waiting internals
// and transactions, 0x08000000 errors and warnings; level 0 always.
typedef void (*gscl_debugf_rtn)(int, char*);
typedef void (*gscl_tracef_rtn)(int, char*);
// The routines in use: set them through GSSetDebugRtn and GSSetTraceRtn,
// which swap them atomically beside the threads that write through them.
extern gscl_debugf_rtn _gs_debugf_;
extern gscl_tracef_rtn _gs_tracef_;

int GSDebugLevel();
int GSDebugging(int lvl);
int GSSetDebugLevel(int lvl);
void gscl_set_debug_file(const char* fname);
gscl_debugf_rtn GSSetDebugRtn(gscl_debugf_rtn newrtn);
gscl_tracef_rtn GSSetTraceRtn(gscl_tracef_rtn newrtn);
void GSdebugf(int dbglvl, const char* format, ...) __attribute__((format(printf, 2, 3)));
void GStracef(int trclvl, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _std_debugf(int dbglvl, char* str);
void _std_tracef(int trclvl, char* str);
const char* GSTraceDebugName();
long HexStrToLong(const char* s);
char* LongToHexStr(long hex, char* buf);
char* getNowTimeStr(char* theDate);

// Names the function being traced for the lines written while it lives
// (per thread: each thread has its own nesting).
class GSTraceFn {
  public:
    explicit GSTraceFn(const char* n);
    ~GSTraceFn();
    GSTraceFn(const GSTraceFn&) = delete;
    GSTraceFn& operator=(const GSTraceFn&) = delete;

  private:
    const char* last_trace_name;
};
