// Observation of Counter and Quantity attributes in the managers' segments
// (see mcd_obs.h).
//
// A segment is attached read-only for one list's sampling, wherever the
// kernel places it; cells are addressed by their offset and checked against
// the segment's size and their width before they are read.  An 8-byte cell
// is read with one aligned load: the manager stores it with one, so a value
// is never seen half old, half new.
//
// Intervals and delays are time-scaled (QV_TIME_SCALE); elapsed times are
// scaled back, so that a rate is per second of the unscaled interval.
#include "mcd_obs.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <unordered_map>

#include "mcd_parts.h"
#include "mcd_shm.h"
#include "qv/timescale.h"

// Called once per sampled list, after its values are stored, with the registered variables among
// them. The array is local to obsv_vars, so the hook may not keep the pointer after it returns.
void (*obsv_evaluate_fn)(ObsvVar* const*, size_t) = nullptr;
// Called when a variable goes from good to failed; further failures stay silent until kObsvFailed
// is cleared again.
void (*obsv_failed_fn)(ObsvVar*) = nullptr;
void (*obsv_clock)(struct timeval*) = [](struct timeval* now) { gettimeofday(now, nullptr); };

struct ObsvGroup;

// A batch of counters on its way to a first rate. It starts as the group's `collecting` block,
// gets a raw sample and a timer in start_block, becomes ready in do_delayed_obsv, and is merged
// into `main` by a later control tick. The timer holds its address, so a block once queued has to
// outlive that timer even when its variables are all gone.
struct DelayedBlock {
    uint32_t eye;  // kObsdEye
    DelayedBlock* next;
    std::vector<ObsvVar*> vars;
    // When the block was last sampled; the next elapsed time counts from here, not from the
    // control's tick.
    struct timeval last;
    uint8_t flags;  // kBlockReady
    obsv_list* list;
};

// The variables of one manager within one class. ObsvVar::in_list points at the vectors in here
// and in the blocks, so a group must stay at its address while anything is observed.
struct ObsvGroup {
    std::vector<ObsvVar*> main;
    std::vector<ObsvVar*> fresh;  // quantities waiting for their first sample
    DelayedBlock* head = nullptr;
    DelayedBlock* tail = nullptr;
    // Takes new counters until the next immediate pass. It is not yet in the head/tail chain and
    // no timer knows it.
    DelayedBlock* collecting = nullptr;
    bool idle() const { return main.empty() && fresh.empty() && head == nullptr && !collecting; }
};

struct obsv_ctrl;

struct obsv_list {
    uint32_t eye;  // kObslEye
    // Null while the class is not observed. A tick clears it once all groups are idle, so a list
    // without a control holds no variables and no blocks.
    obsv_ctrl* ctrl;
    // Seconds before time scaling; it serves both as the timer's delay and as the least age of a
    // ready block at its merge.
    float delay;
    uint16_t slots;
    uint16_t group_count;
    // Indexed by manager id, null for a manager that uses no shared memory; the pointers lead into
    // `groups`.
    std::vector<ObsvGroup*> by_rm;
    std::vector<ObsvGroup> groups;
    const rsrc_variable_class* vclass;
};

// One repeating timer, shared by the classes whose observation intervals are equal. It frees
// itself at the tick that finds no list left.
struct obsv_ctrl {
    uint32_t eye;  // kObscEye
    float interval;
    uint8_t flags;  // kCtrlImmediate
    std::vector<obsv_list*> lists;
    struct timeval last;
};

namespace {

constexpr uint8_t kBlockReady = 0x01;
constexpr uint8_t kCtrlImmediate = 0x01;

// They live as long as the daemon (never destroyed at exit, so that what
// they hold stays reachable).
auto& obsv_lists = *new std::unordered_map<const rsrc_variable_class*, obsv_list*>;
auto& obsv_ctrl_list = *new std::list<obsv_ctrl*>;

double ms_between(const struct timeval& from, const struct timeval& to) {
    // The microsecond part may be negative and still sums correctly: from 10.9 s to 12.1 s gives
    // 2000 - 800 = 1200 ms.
    double ms = (to.tv_sec - from.tv_sec) * 1000.0 + (to.tv_usec - from.tv_usec) / 1000.0;
    return ms / qv::time_scale();
}

uint32_t width_of(uint32_t data_type) {
    switch (data_type) {
        case QV_INT32:
        case QV_UINT32:
        case QV_FLOAT32:
            return 4;
        case QV_INT64:
        case QV_UINT64:
        case QV_FLOAT64:
            return 8;
        default:
            // Zero marks a type that cannot be observed; cell_value refuses it.
            return 0;
    }
}

// The cell's value by one aligned load.
qv_value_t read_cell(const uint8_t* cell, uint32_t width) {
    qv_value_t v{};
    if (width == 4) {
        // The width alone picks the load. Signed and float cells travel as the same bits and are
        // read later through the member that fits their data type.
        v.val_uint32 = __atomic_load_n(reinterpret_cast<const uint32_t*>(cell), __ATOMIC_RELAXED);
    } else {
        v.val_uint64 = __atomic_load_n(reinterpret_cast<const uint64_t*>(cell), __ATOMIC_RELAXED);
    }
    return v;
}

// The flag is set before the hook runs and keeps a lasting failure to one report. The hook is
// called while the list is being walked, so it must not add to or remove from that list.
void report_failed(std::vector<ObsvVar*>& list) {
    for (ObsvVar* v : list) {
        if (v->flags & kObsvFailed) continue;
        v->flags |= kObsvFailed;
        if (obsv_failed_fn != nullptr) obsv_failed_fn(v);
    }
}

// The segment of `rm` attached read-only with its size, or null.
const uint8_t* attach_ro(const rsrc_mgr_ctrl* rm, uint64_t* size) {
    // A manager without a segment is a failure for the caller but is not logged; `*size` is
    // written only on success.
    if (rm->shm_seg == nullptr || rm->shm_id < 0) return nullptr;
    struct shmid_ds ds {};
    if (shmctl(rm->shm_id, IPC_STAT, &ds) != 0) {
        log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, "shmctl", errno);
        return nullptr;
    }
    void* at = shm_attach(rm->shm_id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
        log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, "shmat", errno);
        return nullptr;
    }
    *size = ds.shm_segsz;
    return static_cast<const uint8_t*>(at);
}

void detach_ro(const uint8_t* at) {
    if (shm_detach(at) != 0) log_syscall_err(__FILE_NAME__, __LINE__, kMcdVersion, "shmdt", errno);
}

// Reads a cell: false when its offset is not one of the segment's cells.
bool cell_value(const ObsvVar* v, const uint8_t* base, uint64_t size, qv_value_t* out) {
    uint32_t w = width_of(v->data_type);
    // The zero width is tested first because the modulo would divide by it. Comparing with
    // page_size keeps out the first page and negative offsets such as -1, which makes the cast
    // below harmless. With a segment of 8192 bytes and 4096-byte pages, an 8-byte cell at 8184
    // passes (8184 + 8 = 8192), while 8188 fails on alignment and 8192 on size.
    if (w == 0 || v->cell < page_size || v->cell % w != 0 ||
        static_cast<uint64_t>(v->cell) + w > size) {
        MCD_TRACE(TRC_OBSV, 1, "obsv: cell %lld of data type %u outside the segment\n",
                  static_cast<long long>(v->cell), v->data_type);
        return false;
    }
    *out = read_cell(base + v->cell, w);
    return true;
}

void move_all(std::vector<ObsvVar*>& from, std::vector<ObsvVar*>& to) {
    for (ObsvVar* v : from) {
        // Must follow the move, since rvo_del_shm_var erases from whatever vector in_list names.
        v->in_list = &to;
        to.push_back(v);
    }
    from.clear();
}

void do_delayed_obsv(void* arg, void*);

// The immediate raw sample of a collecting block, then its delay.
void start_block(ObsvGroup& g, obsv_list* list) {
    DelayedBlock* b = g.collecting;
    // Its counters were all removed before the pass. No timer has been armed yet, so the block can
    // go at once.
    if (b->vars.empty()) {
        delete b;
        g.collecting = nullptr;
        return;
    }
    uint64_t size = 0;
    const uint8_t* base = attach_ro(b->vars[0]->rm, &size);
    // The block stays in `collecting`; the control's tick sees it there and raises the immediate
    // flags again.
    if (base == nullptr) {
        // Tried again at the next tick.
        report_failed(b->vars);
        return;
    }
    for (ObsvVar* v : b->vars) {
        qv_value_t raw{};
        // Only the raw value is kept. There is nothing to form a rate with yet, so kObsvNoValue
        // stays set until the delayed sample.
        if (cell_value(v, base, size, &raw)) v->raw = raw;
        v->flags &= ~kObsvFailed;
    }
    detach_ro(base);
    obsv_clock(&b->last);
    // From here new counters open another block; this one joins the tail, which keeps the chain
    // ordered by start time.
    g.collecting = nullptr;
    b->next = nullptr;
    (g.tail != nullptr ? g.tail->next : g.head) = b;
    g.tail = b;
    // The timer gets the bare block pointer. That holds because the block is deleted only after
    // kBlockReady, which this very action sets.
    sched_action(do_delayed_obsv, b, list->delay * qv::time_scale());
}

// Takes the second sample of a block and so gives its counters their first rate. The block is not
// merged here: its sample time lies between two ticks, and `main` is sampled with one elapsed time
// for all its variables.
void do_delayed_obsv(void* arg, void*) {
    auto* b = static_cast<DelayedBlock*>(arg);
    MCD_ASSERT(b->eye == kObsdEye, b->eye, 0, "delayed block");
    struct timeval now {};
    obsv_clock(&now);
    if (!b->vars.empty()) obsv_vars(b->vars, static_cast<float>(ms_between(b->last, now)));
    b->last = now;
    // Set even for a block emptied meanwhile, since it also says that the timer is done with the
    // block.
    b->flags |= kBlockReady;
}

// One tick of a control: samples the settled variables, merges blocks that are due, drops idle
// lists, then rearms itself or ends. Variables removed since the last tick need no cancelling,
// because this is where their leftovers are cleared.
void do_sched_obsv(void* arg, void*) {
    auto* c = static_cast<obsv_ctrl*>(arg);
    MCD_ASSERT(c->eye == kObscEye, c->eye, 0, "observation control");
    struct timeval now {};
    obsv_clock(&now);
    const auto elapsed = static_cast<float>(ms_between(c->last, now));
    // The index moves on only when the list is kept; after an erase the next list already stands
    // at `i`.
    for (size_t i = 0; i < c->lists.size();) {
        obsv_list* l = c->lists[i];
        bool idle = true;
        for (ObsvGroup& g : l->groups) {
            // Has to come before the merge below, or counters merged in this tick would be sampled
            // twice, the second time with the wrong elapsed time.
            if (!g.main.empty()) obsv_vars(g.main, elapsed);
            while (DelayedBlock* b = g.head) {
                // Blocks wait in start order with the same delay, so the first one not due ends
                // the search.
                if (!(b->flags & kBlockReady) || ms_between(b->last, now) < l->delay * 1000.0)
                    break;
                if (!b->vars.empty()) {
                    // Sampled over the block's own elapsed time. After this its counters were last
                    // read in this tick, so the control's interval is right for them from the next
                    // one on.
                    obsv_vars(b->vars, static_cast<float>(ms_between(b->last, now)));
                    move_all(b->vars, g.main);
                }
                g.head = b->next;
                if (g.head == nullptr) g.tail = nullptr;
                b->eye = 0;
                delete b;
            }
            if (g.collecting != nullptr && !g.collecting->vars.empty()) {
                // A block still collecting here has not had its first raw sample, for instance
                // because the attach failed, so another immediate pass is requested.
                c->flags |= kCtrlImmediate;
                monitord_flags |= kFlagImmedObsv;
            }
            if (!g.idle()) idle = false;
        }
        if (idle) {
            // Lets rvo_add_shm_var attach the list to a control again when the class is next
            // observed.
            l->ctrl = nullptr;
            c->lists.erase(c->lists.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    // Without a list the timer is not rearmed, and no list points here any more, so the control
    // can be freed.
    if (c->lists.empty()) {
        obsv_ctrl_list.remove(c);
        c->eye = 0;
        delete c;
        return;
    }
    c->last = now;
    // The timer runs in scaled time and ms_between scales back: at a scale of 0.1 an interval of
    // 60 s fires after 6 s and is still counted as 60000 ms.
    sched_action(do_sched_obsv, c, c->interval * qv::time_scale());
}

}  // namespace

float obsv_first_rate_delay(uint16_t report_interval) {
    return report_interval < 5 ? 5.0f : static_cast<float>(report_interval) + 1.0f;
}

qv_value_t obsv_rate(uint32_t data_type, const qv_value_t& prev, const qv_value_t& raw,
                     float elapsed_ms) {
    qv_value_t r{};
    // No time has passed, so the rate is zero instead of a division by zero.
    if (elapsed_ms == 0) return r;
    switch (data_type) {
        case QV_INT32: {
            float d =
                std::abs(static_cast<float>(raw.val_int32) - static_cast<float>(prev.val_int32));
            // Both values became floats before the subtraction, which therefore cannot overflow as
            // a signed one could.
            r.val_int32 = static_cast<int32_t>(d * 1000.0f / elapsed_ms);
            break;
        }
        case QV_UINT32: {
            // The smaller is taken from the larger, so a counter that falls from 500 to 200 counts
            // as 300 and does not wrap. From 100 to 250 in 60000 ms the rate is 150 * 1000 / 60000
            // = 2.5, stored as 2.
            uint32_t d = raw.val_uint32 > prev.val_uint32 ? raw.val_uint32 - prev.val_uint32
                                                          : prev.val_uint32 - raw.val_uint32;
            r.val_uint32 = static_cast<uint32_t>(static_cast<float>(d) * 1000.0f / elapsed_ms);
            break;
        }
        case QV_INT64: {
            long double d = static_cast<long double>(raw.val_int64) - prev.val_int64;
            if (d < 0) d = -d;
            r.val_int64 = static_cast<int64_t>(d * 1000.0L / elapsed_ms);
            break;
        }
        case QV_UINT64: {
            uint64_t d = raw.val_uint64 > prev.val_uint64 ? raw.val_uint64 - prev.val_uint64
                                                          : prev.val_uint64 - raw.val_uint64;
            r.val_uint64 =
                static_cast<uint64_t>(static_cast<long double>(d) * 1000.0L / elapsed_ms);
            break;
        }
        case QV_FLOAT32:
            r.val_float32 = (raw.val_float32 - prev.val_float32) * 1000.0f / elapsed_ms;
            break;
        case QV_FLOAT64:
            r.val_float64 = (raw.val_float64 - prev.val_float64) * 1000.0 / elapsed_ms;
            break;
        default:
            // Not reached from obsv_vars, where cell_value has already refused types without a
            // width.
            r = raw;
    }
    return r;
}

// The segment of the first variable's manager is read for the whole list, so a list may not mix
// managers. A variable with a bad cell is skipped with its old values and does not make the result
// false.
bool obsv_vars(std::vector<ObsvVar*>& list, float elapsed_ms) {
    if (list.empty()) return true;
    uint64_t size = 0;
    const uint8_t* base = attach_ro(list[0]->rm, &size);
    if (base == nullptr) {
        report_failed(list);
        return false;
    }
    std::vector<ObsvVar*> chain;
    for (ObsvVar* v : list) {
        qv_value_t cell{};
        if (!cell_value(v, base, size, &cell)) continue;
        v->prev_value = v->value;
        // The old raw value must be saved before the new one replaces it; the rate below is formed
        // from the two.
        v->prev_raw = v->raw;
        v->raw = cell;
        if (v->var_type == kVizQuantity) {
            v->value = cell;
        } else if (v->var_type == kVizCounter) {
            v->value = obsv_rate(v->data_type, v->prev_raw, v->raw, elapsed_ms);
        }
        ++daemon_cntrs[CNT_SMEM_OBSERVED];
        // The first good sample turns "no value" into "value available"; for a counter that is the
        // delayed sample, not the raw one of start_block.
        if (v->flags & kObsvNoValue) {
            v->flags &= ~kObsvNoValue;
            v->flags |= kObsvValueAvail;
        }
        v->flags &= ~kObsvFailed;
        if (v->registered) chain.push_back(v);
    }
    // Evaluated after the loop, so the hook sees the whole list with its new values.
    if (!chain.empty() && obsv_evaluate_fn != nullptr) obsv_evaluate_fn(chain.data(), chain.size());
    detach_ro(base);
    return true;
}

void rvo_init_obsv_groups() {
    MCD_TRACE(TRC_OBSV, 1, "obsv: initializing obsv group structures\n");
    // Built for the database loaded now (once in a daemon's life; a test
    // loads more than one): lists of an earlier one go unless observed.
    for (auto it = obsv_lists.begin(); it != obsv_lists.end();) {
        // A control still refers to this list and its groups may hold variables, so it has to
        // stay.
        if (it->second->ctrl != nullptr) {
            ++it;
            continue;
        }
        it->second->eye = 0;
        delete it->second;
        it = obsv_lists.erase(it);
    }
    for (uint32_t i = 0; i < rsrc_variable_class_count; ++i) {
        const rsrc_variable_class* vc = rsrc_variable_class_ctrl_ptrs[i];
        if (vc == nullptr || obsv_lists.count(vc) != 0) continue;
        auto* l = new obsv_list{};
        l->eye = kObslEye;
        l->vclass = vc;
        l->delay = obsv_first_rate_delay(vc->report_interval);
        l->slots = static_cast<uint16_t>(CDB_max_rm_id + 1);
        l->by_rm.assign(l->slots, nullptr);
        // Two passes: the groups are counted and allocated first, and only then are their
        // addresses taken, since a later resize would move them. If managers 0, 2 and 5 need
        // shared memory, by_rm[0], [2] and [5] point at groups 0, 1 and 2 and the other slots stay
        // null.
        uint16_t n = 0;
        for (uint16_t r = 0; r < l->slots; ++r)
            if (rsrc_mgr_ctrl_ptrs[r] != nullptr && (rsrc_mgr_ctrl_ptrs[r]->flags & kRmNeedsShm))
                ++n;
        l->groups.resize(n);
        l->group_count = n;
        n = 0;
        for (uint16_t r = 0; r < l->slots; ++r)
            if (rsrc_mgr_ctrl_ptrs[r] != nullptr && (rsrc_mgr_ctrl_ptrs[r]->flags & kRmNeedsShm))
                l->by_rm[r] = &l->groups[n++];
        obsv_lists[vc] = l;
        MCD_TRACE(TRC_OBSV, 1, "obsv: .... obsv_list size for class %s is %d\n", vc->name,
                  static_cast<int>(sizeof(obsv_list) + n * sizeof(ObsvGroup)));
    }
}

obsv_list* obsv_list_of(const rsrc_variable_class* vclass) {
    auto it = obsv_lists.find(vclass);
    return it == obsv_lists.end() ? nullptr : it->second;
}

size_t obsv_control_count() { return obsv_ctrl_list.size(); }

// Puts a variable under observation without sampling it. The sample follows in rvo_immediate, so
// variables added together share one attach per group. The variable must not be in a list already,
// and its manager must have had kRmNeedsShm when the lists were built.
void rvo_add_shm_var(ObsvVar* v) {
    obsv_list* l = obsv_list_of(v->vclass);
    MCD_ASSERT(l != nullptr, v->var_type, 0, "no observation list");
    MCD_ASSERT(v->rm->rm_id < l->slots && l->by_rm[v->rm->rm_id] != nullptr, v->rm->rm_id, 0,
               "no observation group");
    MCD_ASSERT(v->in_list == nullptr, v->var_type, 0, "observed already");
    if (l->ctrl == nullptr) {
        auto interval = static_cast<float>(v->vclass->obsv_interval);
        obsv_ctrl* c = nullptr;
        for (obsv_ctrl* x : obsv_ctrl_list)
            if (x->interval == interval) c = x;
        if (c == nullptr) {
            c = new obsv_ctrl{};
            c->eye = kObscEye;
            c->interval = interval;
            // The first tick measures its elapsed time from here.
            obsv_clock(&c->last);
            obsv_ctrl_list.push_back(c);
            sched_action(do_sched_obsv, c, interval * qv::time_scale());
        }
        c->lists.push_back(l);
        l->ctrl = c;
    }
    ObsvGroup& g = *l->by_rm[v->rm->rm_id];
    if (v->var_type == kVizQuantity) {
        v->in_list = &g.fresh;
    } else {
        // Counters added before the next immediate pass gather in one block and share its timer.
        if (g.collecting == nullptr) {
            g.collecting = new DelayedBlock{};
            g.collecting->eye = kObsdEye;
            g.collecting->list = l;
        }
        v->in_list = &g.collecting->vars;
    }
    v->in_list->push_back(v);
    v->flags |= kObsvNoValue;
    // The control's flag lets rvo_immediate pass over controls with nothing new; the daemon's flag
    // records that a pass is pending.
    l->ctrl->flags |= kCtrlImmediate;
    monitord_flags |= kFlagImmedObsv;
}

// Harmless for a variable that is not observed. An emptied block, group or control is left in
// place: a timer may still hold its address, and the ticks clear it away.
void rvo_del_shm_var(ObsvVar* v) {
    if (v->in_list == nullptr) return;
    auto& l = *v->in_list;
    l.erase(std::remove(l.begin(), l.end(), v), l.end());
    v->in_list = nullptr;
}

void rvo_immediate() {
    // A dump of the lists asked for once.
    if (MCD_TRC_ON(TRC_IOLISTS, 1)) {
        dump_obsv_lists();
        // Sets the level back, so one request gives one dump.
        trc_set_level("iolists=0");
    }
    for (obsv_ctrl* c : obsv_ctrl_list) {
        if (!(c->flags & kCtrlImmediate)) continue;
        // Cleared before the work, so a request raised during the pass is not lost.
        c->flags &= ~kCtrlImmediate;
        for (obsv_list* l : c->lists) {
            for (ObsvGroup& g : l->groups) {
                if (!g.fresh.empty()) {
                    // Elapsed time plays no part for quantities, hence 0. They move to `main` even
                    // if this sample failed, and the ticks then try them again.
                    obsv_vars(g.fresh, 0);
                    move_all(g.fresh, g.main);
                }
                if (g.collecting != nullptr) start_block(g, l);
            }
        }
    }
}

// The data records of instance values in the list dump.
constexpr uint32_t kRecObsvInstance = 242;

// Asked for once ("olists", or "iolists" at the next immediate pass): it
// is written whatever the category's level.
void dump_obsv_lists() {
    // Variables without an owning instance have nothing to dump, though the counts below include
    // them.
    auto each = [](const std::vector<ObsvVar*>& vars) {
        for (const ObsvVar* v : vars)
            if (v->owner != nullptr) dump_instance(v->owner, kRecObsvInstance);
    };
    for (const obsv_ctrl* c : obsv_ctrl_list) {
        tr_record_printf_1(kTraceComponent,
                           "obsv: control interval %.1f s, flags 0x%02x, %zu lists\n",
                           static_cast<double>(c->interval), c->flags, c->lists.size());
        for (const obsv_list* l : c->lists) {
            tr_record_printf_1(kTraceComponent, "obsv:   list of %s: delay %.1f s, %u groups\n",
                               l->vclass->name, static_cast<double>(l->delay), l->group_count);
            for (const ObsvGroup& g : l->groups) {
                size_t delayed = 0;
                // Sums the variables over the queued blocks, ready or not; the collecting block is
                // not in this chain and is shown on its own.
                for (const DelayedBlock* b = g.head; b != nullptr; b = b->next)
                    delayed += b->vars.size();
                tr_record_printf_1(
                    kTraceComponent,
                    "obsv:     group: %zu observed, %zu new, %zu delayed, %zu collecting\n",
                    g.main.size(), g.fresh.size(), delayed,
                    g.collecting != nullptr ? g.collecting->vars.size() : 0);
                each(g.main);
                each(g.fresh);
                for (const DelayedBlock* b = g.head; b != nullptr; b = b->next) each(b->vars);
                if (g.collecting != nullptr) each(g.collecting->vars);
            }
        }
    }
    tr_record_printf_1(kTraceComponent, "obsv: %zu controls\n", obsv_ctrl_list.size());
}
