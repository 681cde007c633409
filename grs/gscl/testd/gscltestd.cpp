// gscltestd: a daemon on the group-services class layer, for the tests.
//   gscltestd OUTFILE [ownforced]   a subsystem of the subsystem controller:
//                                   records its requests and its stop in OUTFILE
//   gscltestd -i                    a group member driven over standard input:
//     init | join GROUP INSTANCE PHASES | state VALUE PHASES | wait SECS |
//     members | quit
//   one answer line each; notifications print as they come ("nphase ...",
//   "approved ...", "rejected ..."), n-phase proposals are approved.
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../../grslib/test/gs_attrs.h"
#include "gscl/GSController.h"
#include "gscl/SRCDriver.h"

namespace {

using namespace telk_gscl_V1;

// ---- subsystem mode ----------------------------------------------------------------

std::string g_out;

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    FILE* f = std::fopen(g_out.c_str(), "a");
    if (f == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    std::fputc('\n', f);
    std::fclose(f);
}

class Driver : public SRCDriver {
  public:
    explicit Driver(bool own_forced) : own_forced_(own_forced) {}
    void stopForced() override {
        if (own_forced_) setStopCode(7, "forced by gscltestd");
    }
    void traceBegin(int l) override {
        note("trace on %d", l);
        inform_printf("gscltestd traces %d\n", l);
    }
    void traceEnd() override { note("trace off"); }
    void refresh() override { note("refresh"); }
    void longStatus() override {
        note("long status");
        print_short_status();
    }
    int otherReq(short req, short p1, short p2, const void* data, int size) override {
        note("other %d %d %d [%.*s]", req, p1, p2, size, data != nullptr ? (const char*)data : "");
        return 0;
    }

  private:
    bool own_forced_;
};

int subsystem(bool own_forced) {
    Driver d(own_forced);
    const int rc = d.InitSRC(1, nullptr, 0, nullptr);
    note("init rc=%d fd=%d", rc, d.getSRCDescriptor());
    if (rc != 0) return 3;
    for (;;) {
        const int fd = d.getSRCDescriptor();
        fd_set rd;
        FD_ZERO(&rd);
        if (fd >= 0) FD_SET(fd, &rd);
        timeval tv{1, 0};
        const int n = select(fd + 1, &rd, nullptr, nullptr, &tv);
        if (n > 0 && fd >= 0 && FD_ISSET(fd, &rd)) SRCDriver::doSRCreq();
        if (d.getStopCode() != 0) {
            note("stop code=%d msg=%s", d.getStopCode(), d.getStopMsg());
            return 0;
        }
    }
}

// ---- interactive mode --------------------------------------------------------------

std::mutex g_print;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    std::lock_guard<std::mutex> l(g_print);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string members(GSClient& c) {
    std::string s = "{";
    du_di_provider_t id{};
    for (int i = 0; c.getMemberAt(i, &id) == 1; ++i)
        s += (i ? "," : "") + std::to_string(id._gs_provider_info._gs_node_number) + "/" +
             std::to_string(id._gs_provider_info._gs_instance_number);
    return s + "}";
}

class Member : public GSProvider {
  public:
    Member(const char* group, short inst, du_di_num_phases_t phases)
        : GSProvider(group, inst, nullptr) {
        du_di_group_attributes_t a = gstest::attrs(group, phases);
        setGroupAttributes(&a);
    }
    void nPhaseCb(const du_di_n_phase_notification_t* n) override {
        say("nphase proto=%d", n->gs_protocol_type);
        const du_di_rc_t rc = vote(DU_DI_VOTE_APPROVE, DU_DI_VOTE_APPROVE, nullptr, nullptr);
        say("vote rc=%d", rc);
    }
    void approvedCb(const du_di_approved_notification_t* n) override {
        say("approved proto=%d summary=%d members=%s", n->gs_protocol_type, n->gs_summary_code,
            members(*this).c_str());
    }
    void rejectedCb(const du_di_rejected_notification_t* n) override {
        say("rejected proto=%d summary=%d", n->gs_protocol_type, n->gs_summary_code);
    }
};

int interactive() {
    telk_gscl_V3::GSController ctl(0x0003000C);
    std::unique_ptr<Member> m;
    std::thread dispatcher;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "init") {
            const du_di_rc_t rc = ctl.initialize();
            say("init rc=%d", rc);
            if (rc == DU_DI_OK)
                dispatcher = std::thread([&ctl] {
                    while (ctl.dispatch(DU_DI_BLOCKING) == DU_DI_OK) {
                    }
                });
        } else if (cmd == "join") {
            std::string group;
            int inst = 1, phases = 1;
            in >> group >> inst >> phases;
            m = std::make_unique<Member>(group.c_str(), static_cast<short>(inst),
                                         static_cast<du_di_num_phases_t>(phases));
            say("join rc=%d", m->joinGroup());
        } else if (cmd == "state" && m) {
            std::string value;
            int phases = 1;
            in >> value >> phases;
            du_di_state_value_t v{static_cast<int>(value.size()), value.data()};
            say("state rc=%d", m->changeStateValue(v, static_cast<du_di_num_phases_t>(phases), 0));
        } else if (cmd == "wait" && m) {
            int secs = 30;
            in >> secs;
            timespec t{};
            du_di_notification_type_t type{};
            du_di_notification_summary_t sum{};
            const GSWaitForRC rc = m->waitForNotification(telk_gscl::GS_TRIGGER_AFTER_CALLBACK,
                                                          GSGetAbsTime(&t, secs), &type, &sum);
            say("wait rc=%d type=%d proto=%d", rc, type, sum.gs_protocol_type);
        } else if (cmd == "members" && m) {
            say("members state=%d %s", m->getClientState(), members(*m).c_str());
        } else if (cmd == "quit") {
            break;
        } else {
            say("error %s", line.c_str());
        }
    }
    ctl.quit();
    if (dispatcher.joinable()) dispatcher.join();
    m.reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "-i") == 0) return interactive();
    if (argc < 2) return 2;
    g_out = argv[1];
    return subsystem(argc > 2 && std::strcmp(argv[2], "ownforced") == 0);
}
