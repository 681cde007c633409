// gscl_bench: request-to-wait latency of a join and of a two-phase state
// change through the class layer (a dispatching thread, the requester in
// waitForNotification), next to the same through libgrpsvc alone (one
// thread: the request, then dispatch until the approval), in one run
// against one gssimd.  Not a test; run it in the sandbox:
//   tools/sandbox build/bin/gscl_bench [iterations]
// The flat library runs in a child process that never loads the class
// layer: both libraries define the same du_di_ names.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../grslib/test/gs_attrs.h"
#include "gscl/GSController.h"
#include "hbsim/control.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace telk_gscl_V1;

// Samples per measurement, used by both halves of the benchmark. main sets it before it forks, so
// the child inherits the same number.
int g_iterations = 300;

// Sorts its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values: 1, 2, 3, 4 gives v[2] = 3. No samples give 0.
double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double since_us(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// ---- libgrpsvc alone ----------------------------------------------------------------

struct Flat {
    // Entry points looked up at run time. decltype only takes the types from the header and does
    // not refer to the functions, so these calls go to the library that measure_flat opens. F is
    // global because the callbacks, which take just a notification, need it too.
    decltype(&du_di_setup) setup;
    decltype(&du_di_join) join;
    decltype(&du_di_change_state_value) change;
    decltype(&du_di_vote) vote;
    decltype(&du_di_dispatch) dispatch;
    decltype(&du_di_quit) quit;
} F;
// Changed by callbacks and read by f_wait on the same thread, hence plain ints.
int f_approved = 0, f_nphase = 0;
du_di_token_t f_token = -1;
du_di_descriptor_t f_fd = -1;

// Approves every phase at once, so the time measured includes the vote round. It uses the token in
// the notification and not f_token, which is set only for the state-change group.
void f_on_nphase(const du_di_n_phase_notification_t* n) {
    ++f_nphase;
    F.vote(n->gs_provider_token, DU_DI_VOTE_APPROVE, nullptr, nullptr, DU_DI_NULL_VOTE);
}
void f_on_approved(const du_di_approved_notification_t*) { ++f_approved; }
void f_on_rejected(const du_di_rejected_notification_t*) {}
void f_on_announce(const du_di_announcement_notification_t*) {}
void f_on_delayed(const du_di_delayed_error_notification_t*) {}

// Dispatches until the running total of approvals reaches want. Callers pass f_approved + 1 right
// after a request: with 4 counted so far it returns at 5. This relies on approvals being counted
// during the dispatch here and not inside the request call. The poll sleeps for at most a second
// before dispatch is tried again.
void f_wait(int want) {
    while (f_approved < want) {
        pollfd p{f_fd, POLLIN, 0};
        poll(&p, 1, 1000);
        if (F.dispatch(DU_DI_NON_BLOCKING) != DU_DI_OK) std::exit(1);
    }
}

std::pair<double, double> measure_flat() {
    // RTLD_NOW binds all functions at load, so no symbol lookup falls into the timed part.
    // RTLD_LOCAL keeps the library's du_di_ names from serving libraries loaded later.
    void* h = dlopen(QV_LIB_DIR "/libgrpsvc.so", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) std::exit(1);
    // The initializers are matched by position, so their order has to follow the members of Flat.
    F = {reinterpret_cast<decltype(F.setup)>(dlsym(h, "du_di_setup")),
         reinterpret_cast<decltype(F.join)>(dlsym(h, "du_di_join")),
         reinterpret_cast<decltype(F.change)>(dlsym(h, "du_di_change_state_value")),
         reinterpret_cast<decltype(F.vote)>(dlsym(h, "du_di_vote")),
         reinterpret_cast<decltype(F.dispatch)>(dlsym(h, "du_di_dispatch")),
         reinterpret_cast<decltype(F.quit)>(dlsym(h, "du_di_quit"))};
    du_di_responsiveness_t r{};
    if (F.setup(12, 7, &f_fd, DU_DI_SOCKET_NO_SIGNAL, &r, nullptr, nullptr, f_on_delayed,
                nullptr) != DU_DI_OK)
        std::exit(1);
    std::vector<double> joins, states;
    for (int i = 0; i < g_iterations; ++i) {
        // A fresh group per round (FJ0, FJ1, ...) means this process never joins a group it is
        // already in. The class-layer run uses names starting with C, so the two runs share no
        // group.
        const std::string name = "FJ" + std::to_string(i);
        du_di_group_attributes_t a = gstest::attrs(name.c_str(), DU_DI_1_PHASE);
        du_di_proposal_info_t p{};
        p._gs_join_request = {
            &a, 1, "flat", f_on_nphase, f_on_approved, f_on_rejected, f_on_announce, nullptr};
        // The clock starts once the attributes and the request are built, so it covers only the
        // join and the wait for its approval.
        const auto start = Clock::now();
        du_di_token_t t;
        F.join(&t, &p);
        f_wait(f_approved + 1);
        joins.push_back(since_us(start));
    }
    // The state changes all go to one group, whose own join is not timed.
    du_di_group_attributes_t a = gstest::attrs("FS", DU_DI_N_PHASE);
    du_di_proposal_info_t p{};
    p._gs_join_request = {
        &a, 1, "flat", f_on_nphase, f_on_approved, f_on_rejected, f_on_announce, nullptr};
    F.join(&f_token, &p);
    f_wait(f_approved + 1);
    char value[] = "state-value";
    for (int i = 0; i < g_iterations; ++i) {
        du_di_proposal_info_t s{};
        // 11 is the length of "state-value" without its NUL.
        s._gs_state_change_request = {DU_DI_N_PHASE, 0, {11, value}};
        const auto start = Clock::now();
        F.change(f_token, &s);
        f_wait(f_approved + 1);
        states.push_back(since_us(start));
    }
    F.quit();
    return {median_us(joins), median_us(states)};
}

// ---- the class layer ------------------------------------------------------------------

class Voter : public GSProvider {
  public:
    // Takes the same attributes as the flat run, from gstest::attrs, so both measure the same kind
    // of group.
    Voter(const char* name, du_di_num_phases_t phases) : GSProvider(name, 1, "classes") {
        du_di_group_attributes_t a = gstest::attrs(name, phases);
        setGroupAttributes(&a);
    }
    // Counterpart of f_on_nphase: one approving vote per phase notification, so both runs do the
    // same protocol work. It runs on the dispatching thread while the requester waits in received.
    void nPhaseCb(const du_di_n_phase_notification_t*) override {
        vote(DU_DI_VOTE_APPROVE, DU_DI_NULL_VOTE, nullptr, nullptr);
    }
};

// True only if a notification was received. Callers treat any other outcome as fatal, so a
// timed-out wait never enters the samples.
bool received(GSClient& c) {
    timespec t{};
    return c.waitForNotification(telk_gscl::GS_TRIGGER_AFTER_CALLBACK, GSGetAbsTime(&t, 30),
                                 nullptr, nullptr) == telk_gscl::GS_WAITFOR_RECEIVED;
}

std::pair<double, double> measure_classes() {
    telk_gscl_V3::GSController ctl(0x0003000C);
    if (ctl.initialize() != DU_DI_OK) std::exit(1);
    // The loop ends only when dispatch returns something other than OK. The thread holds ctl by
    // reference, so it has to be joined before this function returns.
    std::thread dispatcher([&ctl] {
        while (ctl.dispatch(DU_DI_BLOCKING) == DU_DI_OK) {
        }
    });
    std::vector<double> joins, states;
    {
        // Providers stay alive until this block ends, after the dispatcher is joined, so no
        // callback can reach a destroyed one. The unique_ptr also keeps each at a fixed address
        // while the vector grows.
        std::vector<std::unique_ptr<Voter>> joined;
        for (int i = 0; i < g_iterations; ++i) {
            const std::string name = "CJ" + std::to_string(i);
            joined.push_back(std::make_unique<Voter>(name.c_str(), DU_DI_1_PHASE));
            const auto start = Clock::now();
            if (joined.back()->joinGroup() != DU_DI_OK || !received(*joined.back())) std::exit(1);
            joins.push_back(since_us(start));
        }
        Voter s("CS", DU_DI_N_PHASE);
        if (s.joinGroup() != DU_DI_OK || !received(s)) std::exit(1);
        char value[] = "state-value";
        du_di_state_value_t v{11, value};
        for (int i = 0; i < g_iterations; ++i) {
            const auto start = Clock::now();
            if (s.changeStateValue(v, DU_DI_N_PHASE, 0) != DU_DI_OK || !received(s)) std::exit(1);
            states.push_back(since_us(start));
        }
        // Quit comes first: it is what makes the dispatcher's loop end, and the join would
        // otherwise wait for a thread still dispatching.
        ctl.quit();
        dispatcher.join();
    }
    return {median_us(joins), median_us(states)};
}

}  // namespace

int main(int argc, char** argv) {
    // At least 10 rounds; a smaller number, or text that atoi reads as 0, is raised to 10.
    if (argc > 1) g_iterations = std::max(10, std::atoi(argv[1]));
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the simulator starts to read it.
    std::ofstream("/tmp/gscl_bench.desc")
        << "max_nodes 4\nadapters_per_node 1\nheartbeat off\nnetwork 0 qvnet0 ether\n"
           "node 1 node1\nadapter 1 0 10.61.0.1 ether\n";
    const pid_t sim = fork();
    if (sim == 0) {
        execl(QV_BIN_DIR "/gssimd", "gssimd", "-m", "/tmp/gscl_bench.desc", "-n", "1",
              static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    hbsim::Control ctl("/var/qv/IW/soc/qvhags/qvhagsdsocket.ctl");
    // Waits up to 500 times 20 ms, about 10 seconds, for the daemon to answer on its control
    // channel.
    for (int i = 0; i < 500 && !ctl.alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int pipefd[2];
    if (pipe(pipefd) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
        const auto r = measure_flat();
        const double out[2] = {r.first, r.second};
        if (write(pipefd[1], out, sizeof out) != sizeof out) _exit(1);
        _exit(0);
    }
    double flat[2] = {0, 0};
    // Blocks until the child has sent both medians, 16 bytes in one write.
    if (read(pipefd[0], flat, sizeof flat) != sizeof flat) return 1;
    // The flat run has fully ended before the class layer starts, so the two never load the
    // simulator at the same time.
    waitpid(child, nullptr, 0);
    const auto cls = measure_classes();
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::printf("iterations %d (medians, microseconds)\n", g_iterations);
    std::printf("%-28s %12s %12s %8s\n", "", "libgrpsvc", "class layer", "ratio");
    // The ratio is class layer over flat library: 120 against 100 microseconds prints 1.20, so
    // above 1 the class layer is slower.
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "join to approved", flat[0], cls.first,
                cls.first / flat[0]);
    std::printf("%-28s %12.1f %12.1f %8.2f\n", "two-phase state change", flat[1], cls.second,
                cls.second / flat[1]);
    // The ratios last, where a reader of the run looks first.
    std::printf("ratios:\n");
    std::printf("  join to approved: class layer / libgrpsvc %.2f\n", cls.first / flat[0]);
    std::printf("  two-phase state change: class layer / libgrpsvc %.2f\n", cls.second / flat[1]);
    return 0;
}
