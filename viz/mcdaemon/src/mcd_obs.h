// Observation of Counter and Quantity attributes in the managers' segments:
// one observation list per variable class, one group per manager in it,
// counters waiting for their first rate in delayed blocks, and one
// observation control (a timer) per observation interval.
//
// The variable instances belong to the instance part; what this part needs
// of one is an `ObsvVar` the instance holds.  Sampled values go to the event
// evaluation through `obsv_evaluate_fn`, a failed sample to
// `obsv_failed_fn`; the instance part sets both (without it they are null
// and the values only kept).
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodeutil/qv_value.h"

struct rsrc_mgr_ctrl;
struct rsrc_variable_class;
struct obsv_list;

constexpr uint32_t kVizCounter = 0;
constexpr uint32_t kVizQuantity = 1;

// Instance flags.
constexpr uint16_t kObsvNoValue = 0x0001;     // no sample yet
constexpr uint16_t kObsvValueAvail = 0x0002;  // a value was sampled
constexpr uint16_t kObsvFailed = 0x0004;      // the last sample failed (reported once)

struct ObsvVar {
    rsrc_mgr_ctrl* rm;
    const rsrc_variable_class* vclass;
    uint32_t var_type;   // kVizCounter or kVizQuantity
    uint32_t data_type;  // QV_INT32 ... QV_FLOAT64
    int64_t cell;        // offset in the manager's segment; -1 none
    uint16_t flags;
    bool registered;  // has event registrations (joins the evaluation)
    qv_value_t value, prev_value;
    qv_value_t raw, prev_raw;
    void* owner;  // the instance that holds it
    // Where the observation keeps it (null: not observed).
    std::vector<ObsvVar*>* in_list;
};

// Eye-catchers.
constexpr uint32_t kObslEye = 0x4F42534C;  // "OBSL"
constexpr uint32_t kObsdEye = 0x4F425344;  // "OBSD"
constexpr uint32_t kObscEye = 0x4F425343;  // "OBSC"

// The delay before a counter's first rate: 5.0 s below a reporting interval
// of 5 s, else the interval plus one.
float obsv_first_rate_delay(uint16_t report_interval);

// A counter's rate per second from two raw values `elapsed_ms` apart:
// integer types by the absolute difference, truncated; float types signed.
qv_value_t obsv_rate(uint32_t data_type, const qv_value_t& prev_raw, const qv_value_t& raw,
                     float elapsed_ms);

// Entry points (the instance part calls the first two).
void rvo_add_shm_var(ObsvVar* var);
void rvo_del_shm_var(ObsvVar* var);
// Samples one list of instances of one manager; false when its segment
// could not be attached (every instance reported failed once).
bool obsv_vars(std::vector<ObsvVar*>& list, float elapsed_ms);

// Hooks of the instance and evaluation parts.
extern void (*obsv_evaluate_fn)(ObsvVar* const* vars, size_t count);
extern void (*obsv_failed_fn)(ObsvVar* var);  // instance error event 0x40003
// The clock (tests give a fake one).
extern void (*obsv_clock)(struct timeval* now);
// The observation list of a variable class (null: none).
obsv_list* obsv_list_of(const rsrc_variable_class* vclass);
// Observation controls alive and instances observed (tests, dump).
size_t obsv_control_count();
