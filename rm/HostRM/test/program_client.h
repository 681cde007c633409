// A monitoring client of Zyb.Program for sysinfod's tests and benchmark: a
// session of its own whose event registration on Processes, by selection
// (as a condition's) or by the handle of the first resource a selection
// enumerates, collects every value, and the helpers of a define.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "first_handle.h"
#include "qvtest/controller.h"
#include "resclient/mc_api.h"

namespace programclient {

using Pids = std::vector<int64_t>;

// Yields the calling thread's last cluster utility error as text, or an empty string when there is
// none. The message is copied into `s` before it is released, so the result owns its storage.
inline std::string ThreadError() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string s;
    if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text) s = text;
    if (text != nullptr) cu_rel_errmsg_1(text);
    if (e != nullptr) cu_rel_error_1(e);
    return s;
}

// The attribute only points at both strings, so they must outlive the call it is passed to; the
// const_casts are there because the API's fields are not const.
inline mc_attribute_t Text(const char* name, const char* value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char*>(value);
    return a;
}

// One value of Processes.
struct Processes {
    // -1 marks a value no event has filled in, distinct from a real count of 0.
    int32_t cur = -1, prev = -1;
    Pids current, change;
    uint32_t flags = 0;  // the event's
};

// A null array gives an empty list, as an element count of 0 does. The elements are read as 64-bit
// integers without a type check.
inline Pids Array(const qv_value_t& v) {
    Pids out;
    for (qv_uint32_t i = 0; v.ptr_array != nullptr && i < v.ptr_array->element_count; ++i)
        out.push_back(v.ptr_array->elements[i].val_int64);
    return out;
}

// A client monitoring Processes of the programs a selection names, as a
// condition does: every event's value, in order.
class Monitor {
  public:
    struct ByHandle {
        mc_reg_opts_t options;
        const char* expression;
    };
    Monitor(const std::string& selection) : Monitor(selection, nullptr) {}
    // Registered by the handle of the first resource `selection` names.
    Monitor(const std::string& selection, const ByHandle& how) : Monitor(selection, &how) {}
    ~Monitor() {
        // The order matters: the thread uses h_ until it sees end_, so it is joined before the
        // session ends. Its poll timeout bounds the wait for an idle thread to about 50 ms.
        end_ = true;
        thread_.join();
        mc_end_session_1(h_);
    }
    /* The registration's error number; ~0 when the session or the call
     * failed. */
    uint32_t error() const { return ok_ ? error_ : ~0u; }
    // Ends the registration (the hub stops the match set).
    void stop() {
        // Only the registration goes; the session, the thread and the values collected so far stay
        // until destruction.
        mc_unreg_rsp_t* u = nullptr;
        mc_unreg_event_bp_1(h_, &u, id_);
        if (u != nullptr) mc_free_response_1(u);
    }
    // Returns a copy, since the dispatch thread may append at any moment.
    std::vector<Processes> values() {
        std::lock_guard<std::mutex> hold(lock_);
        return values_;
    }
    // The first value after `from` that `ok` accepts, waited for.
    bool wait(size_t from, const std::function<bool(const Processes&)>& ok, Processes* found,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
        return qvtest::eventually(
            [&] {
                // Each try takes a fresh copy and scans again from `from`: with from = 3 and five
                // values, it tests indexes 3 and 4. So `ok` can see the same value several times,
                // and it runs without lock_ held. Take `from` from values().size() before causing
                // the change, or an early event is missed.
                std::vector<Processes> v = values();
                for (size_t i = from; i < v.size(); ++i)
                    if (ok(v[i])) {
                        if (found != nullptr) *found = v[i];
                        return true;
                    }
                return false;
            },
            limit);
    }
    std::string text() {
        std::string s;
        for (const Processes& p : values()) {
            s += "cur " + std::to_string(p.cur) + " prev " + std::to_string(p.prev) + " [";
            for (int64_t x : p.current) s += std::to_string(x) + " ";
            s += "] change [";
            for (int64_t x : p.change) s += std::to_string(x) + " ";
            s += "] flags " + std::to_string(p.flags) + "\n";
        }
        // Taken only after the loop, because values() locks the same non-recursive mutex.
        std::lock_guard<std::mutex> hold(lock_);
        return s + errors_;
    }

  private:
    Monitor(const std::string& selection, const ByHandle* how) {
        qv_contact_t local{};
        local.type = QV_CONTACT_LOCAL;
        // From here each step runs only if the ones before it succeeded, so ok_ ends up true only
        // when the session, the descriptor and the registration all worked.
        ok_ = mc_start_session_2(&local, 1, MC_SESSION_OPTS_NONE, &h_) == 0;
        ok_ = ok_ && mc_get_descriptor_1(h_, &fd_) == 0;
        mc_reg_rsp_t* r = nullptr;
        if (how == nullptr) {
            // The expression holds for any count from 0 up, so an empty program is reported too.
            ok_ = ok_ && mc_reg_event_select_bp_2(
                             h_, &r, MC_REG_OPTS_NONE, "Zyb.Program", selection.c_str(), nullptr, 0,
                             "Processes.CurPidCount >= 0", nullptr, OnEvent, this) == 0;
        } else {
            qv_resource_handle_t handle{};
            // A handle names one existing resource, so the selection must already match something
            // when the Monitor is built.
            ok_ = ok_ && vizclient::FirstHandle(h_, "Zyb.Program", selection.c_str(), &handle) &&
                  mc_reg_event_handle_bp_2(h_, &r, how->options, handle, nullptr, 0,
                                           how->expression, nullptr, OnEvent, this) == 0;
        }
        // error_ keeps its ~0 if no response came back.
        if (r != nullptr) {
            error_ = r->mc_error.mc_errnum;
            id_ = r->mc_registration_id;
            mc_free_response_1(r);
        }
        // Started last, once h_, fd_ and id_ are set. It runs even after a failure: poll ignores a
        // descriptor of -1 and merely times out, and the destructor can always join.
        thread_ = std::thread([this] {
            while (!end_) {
                struct pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 50) == 1) mc_dispatch_1(h_, MC_DISPATCH_OPTS_WAIT);
            }
        });
    }
    // Runs on the dispatch thread, with `self` being the Monitor given at registration.
    static void OnEvent(mc_sess_hndl_t, mc_event_2_t* e, void* self) {
        auto* m = static_cast<Monitor*>(self);
        if (e->mc_error.mc_errnum != 0) {
            std::lock_guard<std::mutex> hold(m->lock_);
            m->errors_ += "error event " + std::to_string(e->mc_error.mc_errnum) + "\n";
        }
        // An error event skips the loop, leaving its line in errors_ alone.
        for (qv_uint32_t i = 0; e->mc_error.mc_errnum == 0 && i < e->mc_attr_count; ++i) {
            const mc_attribute_t& a = e->mc_attrs[i];
            // Anything but a four-field structure is passed over, as the fields are read by
            // position below.
            if (a.mc_at_dtype != QV_SD_PTR || a.mc_at_value.ptr_sd == nullptr ||
                a.mc_at_value.ptr_sd->element_count != 4)
                continue;
            const qv_structured_data_t* sd = a.mc_at_value.ptr_sd;
            Processes p;
            p.cur = sd->elements[0].value.val_int32;
            p.prev = sd->elements[1].value.val_int32;
            p.current = Array(sd->elements[2].value);
            p.change = Array(sd->elements[3].value);
            p.flags = uint32_t(e->mc_event_flags);
            std::lock_guard<std::mutex> hold(m->lock_);
            m->values_.push_back(p);
        }
        // The event is freed here, which is why Array copies the pids out first.
        mc_free_response_1(e);
    }

    mc_sess_hndl_t h_{};
    int fd_ = -1;
    uint32_t error_ = ~0u;
    bool ok_ = false;
    mc_registration_id_t id_{};
    // Atomic because the destructor sets it while the thread reads it.
    std::atomic<bool> end_{false};
    std::thread thread_;
    // Guards values_ and errors_, the two members the callback writes.
    std::mutex lock_;
    std::vector<Processes> values_;
    std::string errors_;
};

}  // namespace programclient
