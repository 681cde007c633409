// Serving the hub, in the sandbox: this process is the resource manager (its
// methods answer from small tables and record every call) and, over real
// sockets, the hub, which reads the announcement, connects, identifies itself,
// hands over a shared-memory segment and runs command groups.
#include <gtest/gtest.h>
#include <langinfo.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "cdb_fixture.h"
#include "fakehub/hub_side.h"
#include "mgrlink/rm_api.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "rmi_work.h"
#include "trace_file_reader.h"

using namespace hubside;
using namespace mgrlink_test;

namespace {

const char kCdb[] = "/var/qv/IW/cfg/mc.cdb";
const char kRmsrv[] = "/var/qv/IW/soc/mc/rmsrv";
const char kRmSock[] = "/var/qv/IW/soc/mc/RMTestRM.0";
constexpr uint16_t kAlpha = 2, kBeta = 5;
// Resource attributes of IBM.Alpha: OpState (State, int32), Count (Counter,
// int64), Usage (Quantity, float32).
constexpr int32_t kOpState = 0, kCount = 1, kUsage = 2;
constexpr int32_t kRelease = 3000;

// Changing user needs the sandbox run as real root.
bool all_users_mapped() {
    return qvtest::slurp("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// ---- the resource manager ------------------------------------------------------

struct Rm {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    std::map<void*, rm_lib_token_t> tokens;  // rm handle -> token
    int class_handles[64] = {};
    int rcp_handles[4096] = {};
    int next_rcp = 0;
    uint32_t enumerate_count = 45;
    // Enumerate-select waits until this many are inside at once.
    int select_inside = 0, select_peak = 0;
    bool select_gate = false;
    // An enumeration selecting "w" waits until a later command (a read of
    // attribute kRelease) has given it a release, as a manager waits for
    // what it asked its own hub for.
    int releases = 0;
    // What an enumeration selecting "w" writes to `ask_fd` (the hub's end)
    // as it begins, once: a manager's own request whose command the hub
    // sends back at once.
    int ask_fd = -1;
    Bytes ask;
    std::vector<int32_t> burst;

    void record(const std::string& s) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(s);
        cv.notify_all();
    }
    bool saw(const std::string& s) {
        return qvtest::eventually([&] {
            std::lock_guard<std::mutex> g(mu);
            for (auto& c : calls)
                if (c == s) return true;
            return false;
        });
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(mu);
        auto c = calls;
        calls.clear();
        return c;
    }
};
Rm rm;
rm_lib_token_t rmcp_token;
rm_RCCP_methods_t alpha_rccp;
rm_RCP_methods_t alpha_rcp;
std::vector<rm_lib_token_t> rcp_tokens;  // by rcp handle index

int idx(void* h, int* base) { return int(static_cast<int*>(h) - base); }

void BindRCCP(rm_object_handle_t, rm_bind_RCCP_response_t* r, rm_bind_RCCP_data_t* d, uint32_t n) {
    std::string s = "BindRCCP";
    for (uint32_t i = 0; i < n; ++i) {
        uint16_t c = d[i].rm_class_id;
        s += " " + std::to_string(c);
        void* h = &rm.class_handles[c];
        {
            std::lock_guard<std::mutex> g(rm.mu);
            rm.tokens[h] = d[i].rm_lib_token;
        }
        if (c == kAlpha)
            r->BindRCCPResponse(r, d[i].rm_lib_token, h, &alpha_rccp, &alpha_rcp);
        else
            r->BindRCCPResponse(r, d[i].rm_lib_token, h, nullptr, nullptr);
    }
    rm.record(s);
    r->ResponseComplete(r);
}

void UnbindRCCP(rm_object_handle_t, rm_unbind_RCCP_response_t* r, rm_object_handle_t* h,
                uint32_t n) {
    std::string s = "UnbindRCCP";
    for (uint32_t i = 0; i < n; ++i) {
        s += " " + std::to_string(idx(h[i], rm.class_handles));
        rm_lib_token_t t;
        {
            std::lock_guard<std::mutex> g(rm.mu);
            t = rm.tokens[h[i]];
        }
        r->UnbindRCCPResponse(r, t, nullptr);
    }
    rm.record(s);
    r->ResponseComplete(r);
}

void ConnectionChanged(rm_object_handle_t h, rm_conn_changed_t st) {
    std::string who = h == &rm ? "rm" : std::to_string(idx(h, rm.class_handles));
    rm.record("ConnectionChanged " + who + " " + std::to_string(int(st)));
}

void AsyncError(rm_object_handle_t, rm_async_error_level_t, int32_t id, cu_error_t* e) {
    std::string where;
    if (e != nullptr && e->cu_arg_cnt >= 2 && e->cu_args[1].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
        where = std::string(" ") + e->cu_args[1].cu_arg_value.cu_arg_char_str + ":" +
                std::to_string(e->cu_args[0].cu_arg_value.cu_arg_int);
    // A failed system call: its name and the error number.
    else if (e != nullptr && e->cu_arg_cnt >= 2 &&
             e->cu_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR &&
             e->cu_args[1].cu_arg_type == CU_ERROR_ARG_INT)
        where = std::string(" ") + e->cu_args[0].cu_arg_value.cu_arg_char_str + ":" +
                std::to_string(e->cu_args[1].cu_arg_value.cu_arg_int);
    rm.record("AsyncError " + hex(uint32_t(id)) + where);
}

void BindRCP(rm_object_handle_t, rm_bind_RCP_response_t* r, rm_bind_RCP_data_t* d, uint32_t n) {
    std::string s = "BindRCP";
    for (uint32_t i = 0; i < n; ++i) {
        int k;
        {
            std::lock_guard<std::mutex> g(rm.mu);
            k = rm.next_rcp++;
            if (rcp_tokens.size() <= size_t(k)) rcp_tokens.resize(k + 1);
            rcp_tokens[k] = d[i].rm_lib_token;
        }
        s += " " + std::to_string(d[i].p_resource_handle->id.id1);
        r->BindRCPResponse(r, d[i].rm_lib_token, &rm.rcp_handles[k]);
    }
    rm.record(s);
    r->ResponseComplete(r);
}

void UnbindRCP(rm_object_handle_t, rm_unbind_RCP_response_t* r, rm_object_handle_t* h, uint32_t n) {
    std::string s = "UnbindRCP";
    for (uint32_t i = 0; i < n; ++i) {
        int k = idx(h[i], rm.rcp_handles);
        s += " " + std::to_string(k);
        rm_lib_token_t t;
        {
            std::lock_guard<std::mutex> g(rm.mu);
            t = rcp_tokens[k];
        }
        r->UnbindRCPResponse(r, t, nullptr);
    }
    rm.record(s);
    r->ResponseComplete(r);
}

void Enumerate(rm_object_handle_t, rm_enum_resources_response_t* r) {
    for (uint32_t i = 0; i < rm.enumerate_count; ++i) {
        qv_resource_handle_t h{};
        h.id.id1 = i + 1;
        r->EnumerateResourcesResponse(r, &h);
    }
    rm.record("EnumerateResources");
    r->ResponseComplete(r);
}

// Two of these at once prove that non-exclusive work runs in parallel.
void EnumerateSelect(rm_object_handle_t, rm_enum_resources_response_t* r, char* sel) {
    // "v" answers first and waits after.
    const bool answer_first = std::strcmp(sel, "v") == 0;
    if (answer_first) r->ResponseComplete(r);
    if (std::strcmp(sel, "w") == 0 || answer_first) {
        std::unique_lock<std::mutex> g(rm.mu);
        rm.calls.push_back(std::string("select-in ") + sel);
        rm.cv.notify_all();
        if (rm.ask_fd >= 0 && !rm.ask.empty()) {
            if (!write_all(rm.ask_fd, rm.ask.data(), rm.ask.size()))
                rm.calls.push_back("ask not written");
            rm.ask.clear();
        }
        if (rm.cv.wait_for(g, std::chrono::seconds(60), [] { return rm.releases > 0; }))
            --rm.releases;
        else
            rm.calls.push_back(std::string("select-") + sel + " never released");
        if (!answer_first) r->ResponseComplete(r);
        return;
    }
    {
        std::unique_lock<std::mutex> g(rm.mu);
        rm.calls.push_back(std::string("select-in ") + sel);
        ++rm.select_inside;
        rm.select_peak = std::max(rm.select_peak, rm.select_inside);
        rm.cv.notify_all();
        rm.cv.wait_for(g, std::chrono::seconds(20),
                       [] { return !rm.select_gate || rm.select_peak >= 2; });
        rm.cv.notify_all();
        --rm.select_inside;
        rm.calls.push_back(std::string("select-out ") + sel);
    }
    r->ResponseComplete(r);
}

rm_simple_response_t* stale_response;

void RefreshConfig(rm_object_handle_t, rm_simple_response_t* r) {
    stale_response = r;
    r->SimpleResponse(r, nullptr);
}

void StartMatchSet(rm_object_handle_t, rm_enum_resources_response_t* r, char*, uint64_t id,
                   rm_match_set_monitor_opts_t) {
    rm.record("StartMatchSet " + std::to_string(id));
    r->ResponseComplete(r);
}

void StopMatchSet(rm_object_handle_t, rm_simple_response_t* r, uint64_t id) {
    rm.record("StopMatchSet " + std::to_string(id));
    r->SimpleResponse(r, nullptr);
}

void EnableClass(rm_object_handle_t, rm_attribute_value_response_t* r, viz_attribute_id_t* ids,
                 uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = ids[i];
        v.rm_data_type = ids[i] == 1 ? QV_UINT32 : QV_CHAR_PTR;
        v.rm_value.val_uint32 = 7;
        if (v.rm_data_type == QV_CHAR_PTR) v.rm_value.ptr_char = const_cast<char*>("x");
        r->AttributeValueResponse(r, &v);
    }
    rm.record("EnablePersClass");
    r->ResponseComplete(r);
}

void DisableClass(rm_object_handle_t, rm_attribute_id_response_t* r, viz_attribute_id_t* ids,
                  uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) r->AttributeIdResponse(r, ids[i], nullptr);
    rm.record("DisablePersClass");
    r->ResponseComplete(r);
}

qv_data_type_t rattr_type(int32_t id) {
    return id == kOpState ? QV_INT32 : id == kCount ? QV_INT64 : QV_FLOAT32;
}

void GetAttrs(rm_object_handle_t, rm_attribute_value_response_t* r, viz_attribute_id_t* ids,
              uint32_t n) {
    {
        std::lock_guard<std::mutex> g(rm.mu);
        if (n == 1 && ids[0] == kRelease) {
            ++rm.releases;
            rm.cv.notify_all();
        }
        if (n == 1 && ids[0] >= 1000) {
            rm.burst.push_back(ids[0]);
            cu_error_t e{};
            e.cu_error_id = 0x10006;
            r->AttributeValueErrorResponse(r, ids[0], &e);
            r->ResponseComplete(r);
            return;
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = ids[i];
        v.rm_data_type = QV_INT32;
        v.rm_value.val_int32 = 100 + ids[i];
        r->AttributeValueResponse(r, &v);
    }
    rm.record("GetAttributeValues");
    r->ResponseComplete(r);
}

void StartMonitor(rm_object_handle_t, rm_attribute_value_response_t* r, rm_monitoring_data_t* d,
                  uint32_t n) {
    std::string s = "StartMonitoring";
    for (uint32_t i = 0; i < n; ++i) {
        rm_attribute_value_t v{};
        v.rm_attribute_id = d[i].rm_attribute_id;
        v.rm_data_type = rattr_type(v.rm_attribute_id);
        v.rm_value.val_int64 = 5;
        if (v.rm_data_type == QV_FLOAT32) v.rm_value.val_float32 = 1.5f;
        s += " " + std::to_string(v.rm_attribute_id);
        if (v.rm_attribute_id == kUsage) {
            cu_error_t warn{};
            warn.cu_error_id = 0x10000;
            r->AttributeValueWarningResponse(r, &v, &warn);
        } else {
            r->AttributeValueResponse(r, &v);
        }
    }
    rm.record(s);
    r->ResponseComplete(r);
}

void StopMonitor(rm_object_handle_t, rm_attribute_id_response_t* r, viz_attribute_id_t* ids,
                 uint32_t n) {
    std::string s = "StopMonitoring";
    for (uint32_t i = 0; i < n; ++i) {
        s += " " + std::to_string(ids[i]);
        r->AttributeIdResponse(r, ids[i], nullptr);
    }
    rm.record(s);
    r->ResponseComplete(r);
}

void Online(rm_object_handle_t, rm_simple_response_t* r, uint64_t*, uint32_t,
            qv_structured_data_t*) {
    rm.record("Online");
    cu_error_t e{};
    e.cu_error_id = 0x10010;
    r->SimpleResponse(r, &e);
}

void Offline(rm_object_handle_t, rm_simple_response_t* r, rm_offline_opts_t,
             qv_structured_data_t*) {
    rm.record("Offline");
    r->SimpleResponse(r, nullptr);
}

void InvokeAction(rm_object_handle_t, rm_action_response_t* r, viz_action_id_t id,
                  qv_structured_data_t*) {
    r->ActionResponse(r, id, nullptr);
    r->SendResponse(r);
    rm.record("SendResponse-again " + hex(uint32_t(r->SendResponse(r))));
    r->ActionResponse(r, id + 1, nullptr);
    r->ResponseComplete(r);
}

// What GetClientSecurityInfo points at: the length and the bytes the
// command group carried (both 0 for none).
struct ClientSecurity {
    uint32_t length;
    const void* data;
};

// The client's locale and security information as the method sees them;
// then the command goes to another node.
void DefineResource(rm_object_handle_t, rm_define_resource_response_t* r, qv_structured_data_t*,
                    rm_attribute_value_t*, uint32_t) {
    char *messages = nullptr, *radix = nullptr;
    void* info = nullptr;
    std::string s = "DefineResource";
    s += " " + hex(uint32_t(r->GetClientLocale(r, RM_LOCALE_CATEGORY, LC_MESSAGES, &messages)));
    s += std::string(" messages=") + (messages ? messages : "-");
    s += " " + hex(uint32_t(r->GetClientLocale(r, RM_LANGINFO_ITEM, RADIXCHAR, &radix)));
    s += std::string(" radix=") + (radix ? radix : "-");
    s += " " + hex(uint32_t(r->GetClientSecurityInfo(r, &info)));
    const auto* sec = static_cast<const ClientSecurity*>(info);
    s += " security=" + (sec == nullptr ? std::string("null")
                         : sec->data == nullptr
                             ? std::to_string(sec->length) + ":-"
                             : std::to_string(sec->length) + ":" +
                                   std::string(static_cast<const char*>(sec->data), sec->length));
    s += " null-out=" + hex(uint32_t(r->GetClientSecurityInfo(r, nullptr)));
    rm.record(s);
    r->RedirectResponse(r, 77);
}

void MessageReceived(rm_object_handle_t, uint64_t node, void* message, uint32_t length) {
    rm.record("MessageReceived " + std::to_string(node) + " " +
              (message ? std::string(static_cast<const char*>(message), length) : "-"));
}

void SendMessageError(rm_object_handle_t, int32_t id, uint64_t* nodes, uint32_t count,
                      cu_error_t* e) {
    std::string s = "SendMessageError " + std::to_string(id);
    for (uint32_t i = 0; i < count; ++i) s += " " + std::to_string(nodes[i]);
    s += e ? " " + hex(uint32_t(e->cu_error_id)) + " " +
                 (e->cu_msg_default ? e->cu_msg_default : "-")
           : " no-error";
    rm.record(s);
}

// ---- the test fixture ----------------------------------------------------------

class Serve : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.05", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &alpha_rccp);
        rm_get_default_RCP_methods(RM_OBJECT_BASIC, &alpha_rcp);
        alpha_rccp.BindRCP = BindRCP;
        alpha_rccp.UnbindRCP = UnbindRCP;
        alpha_rccp.EnumerateResources = Enumerate;
        alpha_rccp.EnumerateSelectResources = EnumerateSelect;
        alpha_rccp.StartMonitoringMatchSet = StartMatchSet;
        alpha_rccp.StopMonitoringMatchSet = StopMatchSet;
        alpha_rccp.RefreshConfig = RefreshConfig;
        alpha_rccp.EnablePersClassAttrsNotification = EnableClass;
        alpha_rccp.DisablePersClassAttrsNotification = DisableClass;
        alpha_rccp.ConnectionChanged = ConnectionChanged;
        alpha_rccp.DefineResource = DefineResource;
        alpha_rccp.MessageReceived = MessageReceived;
        alpha_rccp.SendMessageError = SendMessageError;
        alpha_rcp.GetAttributeValues = GetAttrs;
        alpha_rcp.GetAttributeValuesFlags = rm_no_interleave;
        alpha_rcp.StartMonitoringResourceAttrs = StartMonitor;
        alpha_rcp.StopMonitoringResourceAttrs = StopMonitor;
        alpha_rcp.Online = Online;
        alpha_rcp.Offline = Offline;
        alpha_rcp.InvokeAction = InvokeAction;
    }

    void SetUp() override {
        ASSERT_EQ(0, qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc && "
                                   "chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(write_cdb(kDescription, kCdb));
        rendezvous = listen_unix(kRmsrv);
        ASSERT_GE(rendezvous, 0);
        rm_RMCP_methods_t m;
        rm_get_default_RMCP_methods(&m);
        m.BindRCCP = BindRCCP;
        m.UnbindRCCP = UnbindRCCP;
        m.ConnectionChanged = ConnectionChanged;
        m.AsyncError = AsyncError;
        ASSERT_EQ(0, rm_init("TestRM", 1, &rm, &m, &rmcp_token));
        rm.take();
        rm.next_rcp = 0;
        rm.select_gate = false;
        rm.select_peak = 0;
        rm.releases = 0;
        rmi_sched_test_kinds(0);  // each test learns its methods' times
        rm.ask_fd = -1;
        rm.ask.clear();
        rm.burst.clear();
        // A thread that first gets here after rm_term finds the token gone:
        // any error ends it (waiting for the quiesce error alone spun for
        // ever when the thread started late on a busy machine).
        for (int i = 0; i < dispatchers; ++i)
            threads.emplace_back([m] {
                while (m.DispatchRequests(rmcp_token, RM_DISPATCH_ASSIGN_THREAD) == 0) {
                }
            });
        Bytes a = take_announcement(rendezvous);
        ASSERT_EQ(52u, a.size());
        EXPECT_EQ(52u, g32(&a[0]));
        EXPECT_EQ(0x0100001Cu, g32(&a[24]));
        EXPECT_EQ(0x2001, g16(&a[28]));
        EXPECT_EQ(1, g16(&a[44]));  // TestRM's id
        EXPECT_EQ(1, g16(&a[48]));  // the version
    }

    void TearDown() override {
        if (hub >= 0) close(hub);
        hub = -1;
        EXPECT_EQ(0, rm_quiesce(rmcp_token));
        int rc;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((rc = rm_term(rmcp_token)) == 0x1000006 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(0, rc);
        for (auto& t : threads) t.join();
        threads.clear();
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
        shmid = -1;
        close(rendezvous);
    }

    // Connects as the hub: identification, the segment, the 0x2002 answer.
    void connect_hub() {
        hub = connect_unix(kRmSock);
        ASSERT_GE(hub, 0);
        if (shmid < 0) {
            shmid = shmget(IPC_PRIVATE, 4 * 4096, IPC_CREAT | 0600);
            ASSERT_GE(shmid, 0);
            seg = static_cast<uint8_t*>(shmat(shmid, nullptr, 0));
        }
        send({notification(0x1001, 1), notification(0x1002, uint32_t(shmid))});
        std::vector<Bytes> in;
        ASSERT_TRUE(read_message(hub, &in)) << ::testing::PrintToString(rm.take());
        ASSERT_EQ(1u, in.size());
        EXPECT_EQ("N 0x2002 t=0/0 shm=" + std::to_string(shmid), dump(in[0]));
    }

    void send(const std::vector<Bytes>& pkts) {
        Bytes m = message(pkts);
        ASSERT_TRUE(write_all(hub, m.data(), m.size()));
    }

    // Reads packets until a final response has come for each of `finals`.
    std::vector<std::string> answers(size_t finals = 1) {
        std::vector<std::string> out;
        size_t seen = 0;
        while (seen < finals) {
            std::vector<Bytes> in;
            if (!read_message(hub, &in)) {
                out.push_back("<timeout>");
                break;
            }
            for (auto& p : in) {
                out.push_back(dump(p));
                if (p[3] == 3 && (p[6] & 1)) ++seen;
            }
        }
        return out;
    }

    std::vector<std::string> run(const Bytes& grp, size_t finals = 1) {
        send({grp});
        return answers(finals);
    }

    // Binds IBM.Alpha and one resource (handle id1 = 77), the common start.
    void bind_alpha() {
        run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})}, {{1, 0, 0, 0}}));
        auto b = bind_rcp_cmd(77, 9);
        ASSERT_EQ(
            std::vector<std::string>{"R 0x400b final idx=0 t=2/2/0 [h=77 class=2 tok=0 ref=9 ok]"},
            run(group({b}, {{2, 0, kAlpha, 0}})));
    }

    // The tokens of bind_alpha's resource and of n - 1 more (handles 78 on).
    std::vector<uint32_t> bind_more(uint32_t n) {
        std::vector<uint32_t> token = {0};
        for (uint32_t r = 1; r < n; ++r) {
            auto got = run(group({bind_rcp_cmd(77 + r, r)}, {{2, 0, kAlpha, 0}}));
            EXPECT_EQ(1u, got.size());
            const size_t at = got.empty() ? std::string::npos : got[0].find("tok=");
            if (at == std::string::npos) {
                ADD_FAILURE() << ::testing::PrintToString(got);
                break;
            }
            token.push_back(uint32_t(std::atoi(got[0].c_str() + at + 4)));
        }
        return token;
    }

    static Bytes bind_rcp_cmd(uint32_t id1, uint32_t ref) {
        Bytes body(4 + 24, 0);
        p32(body, 0, 1);
        p32(body, 4 + 4, id1);
        p32(body, 4 + 20, ref);
        return command(0x400b, body);
    }

    int dispatchers = 2;
    int rendezvous = -1;
    int hub = -1;
    int shmid = -1;
    uint8_t* seg = nullptr;
    std::vector<std::thread> threads;
};

Bytes ids_body(uint32_t count_at_words, std::initializer_list<int32_t> ids) {
    Bytes b(count_at_words * 4 + 4 + ids.size() * 4, 0);
    p32(b, count_at_words * 4, uint32_t(ids.size()));
    size_t i = 0;
    for (int32_t id : ids) p32(b, count_at_words * 4 + 4 + 4 * i++, uint32_t(id));
    return b;
}

// A body with no value region, data type 11 at `type_at` and a null
// structured-data slot at `slot_at` (offsets within the body).
Bytes sd_body(size_t size, size_t type_at, size_t slot_at) {
    Bytes b(size, 0);
    p32(b, 0, kNone);
    p32(b, type_at, 11);
    p32(b, slot_at, kNone);
    return b;
}

TEST_F(Serve, CommandsAnswerAsTheTablesSay) {
    connect_hub();
    // Bind RCCP for 2 and 99: 99 answered by the library, BindRCCP sees 2 alone.
    Bytes bind{2, 0, 0, 0, 0, 0, kAlpha, 0, 99, 0};
    EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=99 err=0x10007] "
                                       "[class=2 ok]"},
              run(group({command(0x4002, bind)}, {{1, 0, 0, 0}})));
    EXPECT_TRUE(rm.saw("BindRCCP 2"));
    // Beta stays on the default tables.
    run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kBeta, 0})}, {{1, 0, 0, 0}}));

    struct Case {
        const char* what;
        Bytes grp;
        std::vector<std::string> want;
    };
    auto b = bind_rcp_cmd(77, 9);
    std::vector<Case> cases = {
        {"bind RCP",
         group({b}, {{2, 0, kAlpha, 0}}),
         {"R 0x400b final idx=0 t=2/2/0 [h=77 class=2 tok=0 ref=9 ok]"}},
        {"get attributes, answered",
         group({command(0x4013, ids_body(0, {0, 2}))}, {{3, 0, kAlpha, 0}}),
         {"R 0x4013 final idx=0 t=3/2/0 [0:2=100 ok] [2:2=102 ok]"}},
        {"get class attributes, default",
         group({command(0x4013, ids_body(0, {0, 1, 5}))}, {{2, 0, kBeta, 0}}),
         {"R 0x4013 final idx=0 t=2/5/0 [0:0=0 err=0x10006] [1:0=0 err=0x10006] "
          "[5:0=0 err=0x10006]"}},
        {"stop on error",
         group({command(0x4015, sd_body(40, 8, 16)), command(0x4016, sd_body(32, 16, 24)),
                command(0x4018, u32s({0}))},
               {{3, 0, kAlpha, 0}}, 2),
         {"R 0x4015 final idx=0 t=3/2/0 err=0x10010", "R 0x4016 final idx=1 t=3/2/0 err=0x10013",
          "R 0x4018 final idx=2 t=3/2/0"}},
        {"enumeration of 45",
         group({command(0x4006)}, {{2, 0, kAlpha, 0}}),
         {"R 0x4006 final idx=0 t=2/2/0 ok n=45"}},
        {"partial action answer",
         group({command(0x4011, sd_body(32, 16, 24))}, {{3, 0, kAlpha, 0}}),
         {"R 0x4011 partial idx=0 t=3/2/0 [act=0 ok]", "R 0x4011 final idx=0 t=3/2/0 [act=1 ok]"}},
        {"get ACL, default",
         group({command(0x4019)}, {{2, 0, kAlpha, 0}}),
         {"R 0x4019 final idx=0 t=2/2/0 err=0x10000 vlen=0"}},
        {"stop of an inactive match set",
         group({command(0x4024, Bytes(8, 0))}, {{2, 0, kAlpha, 0}}),
         {"R 0x4024 final idx=0 t=2/2/0 err=0x1000f"}},
    };
    cases.push_back({"refresh",
                     group({command(0x400f)}, {{2, 0, kAlpha, 0}}),
                     {"R 0x400f final idx=0 t=2/2/0 ok"}});
    for (auto& c : cases) {
        size_t finals = 0;
        for (auto& w : c.want) finals += w.find(" final") != std::string::npos;
        EXPECT_EQ(c.want, run(c.grp, finals)) << c.what;
    }
    // A response object answered and released takes no further answer.
    EXPECT_EQ(0x100000e, stale_response->SimpleResponse(stale_response, nullptr));
    EXPECT_TRUE(rm.saw("Online"));
    EXPECT_TRUE(rm.saw("SendResponse-again 0x1000015"));
    for (auto& c : rm.take()) EXPECT_NE("Offline", c);

    // Match sets get 0, 1, 2; a stopped one's id comes back.
    auto start = [&](uint64_t id) {
        Bytes body(16, 0);
        p64(body, 0, id);
        body[12] = 'x';
        return run(group({command(0x4023, body)}, {{2, 0, kAlpha, 0}}));
    };
    for (uint64_t id : {500, 501, 502}) start(id);
    Bytes stop(8, 0);
    p64(stop, 0, 501);
    EXPECT_EQ(std::vector<std::string>{"R 0x4024 final idx=0 t=2/2/0 ok"},
              run(group({command(0x4024, stop)}, {{2, 0, kAlpha, 0}})));
    start(503);
    auto calls = rm.take();
    std::vector<std::string> ms;
    for (auto& c : calls)
        if (c.rfind("StartMatchSet", 0) == 0 || c.rfind("StopMatchSet", 0) == 0) ms.push_back(c);
    EXPECT_EQ((std::vector<std::string>{"StartMatchSet 0", "StartMatchSet 1", "StartMatchSet 2",
                                        "StopMatchSet 1", "StartMatchSet 1"}),
              ms);
    // Changes name match sets by the library's ids; the hub hears its own
    // ids, and changes for no active match set are left out.
    rm_lib_token_t alpha_tok = rm.tokens[&rm.class_handles[kAlpha]];
    qv_resource_handle_t h{};
    rm_match_set_change_t changes[] = {{1, RM_MATCH_SET_CHANGE_ADD_NEW_RSRC},
                                       {7, RM_MATCH_SET_CHANGE_REMOVE},
                                       {2, RM_MATCH_SET_CHANGE_REMOVE}};
    ASSERT_EQ(
        0, alpha_rccp.NotifyMatchSetsChanged(&rm.class_handles[kAlpha], alpha_tok, &h, changes, 3));
    std::vector<Bytes> in;
    ASSERT_TRUE(read_message(hub, &in));
    ASSERT_EQ(1u, in.size());
    EXPECT_EQ("N 0x2008 t=2/2 [503:2] [502:0]", dump(in[0]));
}

TEST_F(Serve, HubNotificationsAndTheResponseServices) {
    connect_hub();
    bind_alpha();
    rm.take();
    // 0x1003 .. 0x1005 from the hub reach their methods, as the table says.
    Bytes async(32, 0);
    p16(async, 4, 0x1003);
    put_target(async, 8, {1, 0, 0, 0});
    p32(async, 20, 1);
    p32(async, 24, 32);
    put_error_block(async, 32, 0x12345, "hub trouble");
    Bytes msg(36, 0);
    p16(msg, 4, 0x1004);
    put_target(msg, 8, {2, 0, kAlpha, 0});
    p64(msg, 24, 4711);
    p32(msg, 32, 5);
    msg.insert(msg.end(), {'h', 'e', 'l', 'l', 'o'});
    p32(msg, 0, 0x01000000u | uint32_t(msg.size()));
    Bytes undelivered(40 + 16, 0);
    p16(undelivered, 4, 0x1005);
    put_target(undelivered, 8, {2, 0, kAlpha, 0});
    p32(undelivered, 20, 33);
    p32(undelivered, 24, 56);
    p32(undelivered, 32, 2);
    p64(undelivered, 40, 3);
    p64(undelivered, 48, 9);
    put_error_block(undelivered, 56, 0x10009, "not delivered");
    Bytes quiet(40 + 8, 0);
    p16(quiet, 4, 0x1005);
    put_target(quiet, 8, {2, 0, kAlpha, 0});
    p32(quiet, 20, 34);
    p32(quiet, 24, kNone);
    p32(quiet, 32, 1);
    p64(quiet, 40, 5);
    p32(quiet, 0, 0x01000000u | uint32_t(quiet.size()));
    send({async, msg, undelivered, quiet});
    for (const char* c :
         {"AsyncError 0x12345", "MessageReceived 4711 hello",
          "SendMessageError 33 3 9 0x10009 not delivered", "SendMessageError 34 5 no-error"})
        EXPECT_TRUE(rm.saw(c)) << c << " in " << ::testing::PrintToString(rm.calls);

    // The client's locale and security information reach the method; the
    // answer is redirected to node 77.
    Bytes locale(56, 0);
    p32(locale, 0, 56);
    for (int w = 0; w < 7; ++w) p32(locale, 8 + 4 * size_t(w), kNone);
    p32(locale, 16, 36);  // LC_MESSAGES
    std::memcpy(&locale[36], "de_DE.UTF-8", 12);
    p32(locale, 32, 48);  // RADIXCHAR
    locale[48] = ',';
    const Bytes security = {'t', 'o', 'k', 'e', 'n'};
    const Bytes define = command(0x400d, sd_body(32, 8, 16));
    struct Case {
        const char* what;
        Bytes grp;
        std::string call;
    } cases[] = {
        {"locale and security", group({define}, {{2, 0, kAlpha, 0}}, 0, 1, 2, locale, security),
         "DefineResource 0 messages=de_DE.UTF-8 0 radix=, 0 security=5:token null-out=0x100000b"},
        {"neither", group({define}, {{2, 0, kAlpha, 0}}),
         "DefineResource 0 messages=- 0 radix=- 0 security=0:- null-out=0x100000b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::vector<std::string>{"R 0x400d final redirect=77 idx=0 t=2/2/0"}, run(c.grp))
            << c.what;
        EXPECT_TRUE(rm.saw(c.call)) << c.what << ": " << ::testing::PrintToString(rm.calls);
    }

    // A resource moved to another node: 0x200a with the handle and the node.
    rm_lib_token_t alpha_tok = rm.tokens[&rm.class_handles[kAlpha]];
    qv_resource_handle_t h{};
    h.id.id1 = 77;
    ASSERT_EQ(0, alpha_rccp.NotifyResourceMoved(&rm.class_handles[kAlpha], alpha_tok, &h, 1234));
    std::vector<Bytes> in;
    ASSERT_TRUE(read_message(hub, &in));
    ASSERT_EQ(1u, in.size());
    EXPECT_EQ("N 0x200a t=2/2 h=77 node=1234", dump(in[0]));
}

TEST_F(Serve, MonitoringWritesCellsAndSendsStateValues) {
    connect_hub();
    bind_alpha();
    Bytes body(4 + 4 + 3 * 8, 0);
    p32(body, 0, 1);
    p32(body, 4, 3);
    for (int i = 0; i < 3; ++i) p32(body, 8 + 8 * i + 4, uint32_t(i));
    auto got = run(group({command(0x4020, body)}, {{3, 0, kAlpha, 0}}));
    ASSERT_EQ(1u, got.size());
    // OpState (State) has no cell; Count and Usage get cells past page 0;
    // Usage's start came with a warning.
    int count_cell = -1, usage_cell = -1;
    std::sscanf(got[0].c_str() + got[0].find("[1 cell=") + 8, "%d", &count_cell);
    std::sscanf(got[0].c_str() + got[0].find("[2 cell=") + 8, "%d", &usage_cell);
    EXPECT_NE(std::string::npos, got[0].find("[0 cell=-1 fl=0 ok]")) << got[0];
    EXPECT_GE(count_cell, 4096) << got[0];
    EXPECT_GE(usage_cell, 4096) << got[0];
    EXPECT_NE(std::string::npos,
              got[0].find("[2 cell=" + std::to_string(usage_cell) + " fl=1 err=0x10000]"))
        << got[0];

    rm_lib_token_t rcp = rcp_tokens.at(0);
    auto notify = [&](std::vector<rm_attribute_value_t> v) {
        return alpha_rcp.NotifyDynamicResourceAttrsModified(&rm.rcp_handles[0], rcp, v.data(),
                                                            uint32_t(v.size()));
    };
    rm_attribute_value_t count{kCount, QV_INT64, {}}, usage{kUsage, QV_FLOAT32, {}},
        state{kOpState, QV_INT32, {}};
    count.rm_value.val_int64 = 123456789012;
    usage.rm_value.val_float32 = 2.5f;
    state.rm_value.val_int32 = 3;
    // After the warning the next call's values travel in the packet too.
    ASSERT_EQ(0, notify({usage, count}));
    std::vector<Bytes> in;
    ASSERT_TRUE(read_message(hub, &in));
    // 2.5f travels as its four bytes in the 8-byte value.
    EXPECT_EQ("N 0x2005 t=3/2 [2:6=1075838976] [1:4=123456789012]", dump(in[0]));
    float usage_now;
    std::memcpy(&usage_now, seg + usage_cell, 4);
    EXPECT_EQ(2.5f, usage_now);
    EXPECT_EQ(123456789012u, g64(seg + count_cell));
    // Now the counter only changes its cell; the state value is sent.
    count.rm_value.val_int64 = 42;
    ASSERT_EQ(0, notify({count}));
    EXPECT_EQ(42u, g64(seg + count_cell));
    ASSERT_EQ(0, notify({state}));
    in.clear();
    ASSERT_TRUE(read_message(hub, &in));
    ASSERT_EQ(1u, in.size());
    EXPECT_EQ("N 0x2005 t=3/2 [0:2=3]", dump(in[0]));
    // A persistent notification with a wrong data type fails and sends nothing.
    run(group({command(0x401e, ids_body(0, {1}))}, {{2, 0, kAlpha, 0}}));
    rm_lib_token_t alpha_tok = rm.tokens[&rm.class_handles[kAlpha]];
    rm_attribute_value_t wrong{1, QV_INT64, {}};
    EXPECT_EQ(0x10014, alpha_rccp.NotifyPersistentClassAttrsModified(&rm.class_handles[kAlpha],
                                                                     alpha_tok, &wrong, 1));
    pollfd pf{hub, POLLIN, 0};
    EXPECT_EQ(0, poll(&pf, 1, 200));
}

TEST_F(Serve, LostSessionIsUndoneInOrderAndTheHubComesBack) {
    connect_hub();
    bind_alpha();
    run(group({command(0x401e, ids_body(0, {1}))}, {{2, 0, kAlpha, 0}}));
    Bytes mon(4 + 4 + 8, 0);
    p32(mon, 0, 1);
    p32(mon, 4, 1);
    p32(mon, 8 + 4, kCount);
    run(group({command(0x4020, mon)}, {{3, 0, kAlpha, 0}}));
    Bytes ms(16, 0);
    p64(ms, 0, 900);
    ms[12] = 'x';
    run(group({command(0x4023, ms)}, {{2, 0, kAlpha, 0}}));
    rm.take();

    close(hub);
    hub = -1;
    Bytes a = take_announcement(rendezvous);
    ASSERT_EQ(52u, a.size());
    auto calls = rm.take();
    // The resource manager's and the class's disconnection come in either order.
    if (calls.size() >= 2) std::sort(calls.begin(), calls.begin() + 2);
    std::vector<std::string> want = {"ConnectionChanged 2 0", "ConnectionChanged rm 0",
                                     "StopMatchSet 0",        "DisablePersClass",
                                     "StopMonitoring 1",      "UnbindRCP 0",
                                     "UnbindRCCP 2"};
    EXPECT_EQ(want, calls);

    // Resources undefined for a class no session has bound: success, nothing.
    rm_lib_token_t alpha_tok = rm.tokens[&rm.class_handles[kAlpha]];
    qv_resource_handle_t h{};
    qv_resource_handle_t* hp = &h;
    EXPECT_EQ(0, alpha_rccp.NotifyResourcesUndefined(nullptr, alpha_tok, &hp, 1));

    // The hub reconnects and is served.
    connect_hub();
    EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=2 ok]"},
              run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})}, {{1, 0, 0, 0}})));
}

TEST_F(Serve, WorkRunsInParallelAndInOrder) {
    connect_hub();
    bind_alpha();
    rm.take();
    rm.select_gate = true;
    // Two enumerations (not exclusive) run at once; a bind (exclusive) waits.
    Bytes sel_a = command(0x4007, {'a', 0}), sel_b = command(0x4007, {'b', 0});
    send({group({sel_a}, {{2, 0, kAlpha, 0}}, 0, 11), group({sel_b}, {{2, 0, kAlpha, 0}}, 0, 12),
          group({bind_rcp_cmd(78, 1)}, {{2, 0, kAlpha, 0}}, 0, 13)});
    auto got = answers(3);
    EXPECT_EQ(3u, got.size());
    EXPECT_EQ(2, rm.select_peak);
    auto calls = rm.take();
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ("BindRCP 78", calls.back());

    // A burst of 1000 commands on one resource keeps its order.
    std::vector<Bytes> burst;
    for (int i = 0; i < 1000; ++i)
        burst.push_back(
            group({command(0x4013, ids_body(0, {1000 + i}))}, {{3, 0, kAlpha, 0}}, 0, uint32_t(i)));
    Bytes m = message(burst);
    ASSERT_TRUE(write_all(hub, m.data(), m.size()));
    got = answers(1000);
    ASSERT_EQ(1000u, got.size());
    std::lock_guard<std::mutex> g(rm.mu);
    ASSERT_EQ(1000u, rm.burst.size());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(1000 + i, rm.burst[i]);
}

// A command that comes while the only thread awake runs a method that
// blocks, by the library's averages (fixed here) of an item's time, a
// wake-up's delay and the waker's signal. Where the busy thread would take
// it before a sleeper could start (items of 1 s, wake-ups of 1 s), or
// sooner than a wake-up and its signal's cost would gain (wake-ups of
// 0.1 s, signals of 0.5 s), no sleeper is woken at once; the scheduler
// thread looks again every millisecond and wakes one once the busy thread
// has run twice as long as items do. Where a sleeper would gain (wake-ups
// of 0.1 s, free signals) it is woken at once. Either way the second
// enumeration runs beside the first, which waits for it (up to 20 s),
// instead of after it.
TEST_F(Serve, ACommandBehindAMethodThatBlocksWakesASleeper) {
    constexpr int64_t kSecond = 1000 * 1000 * 1000;
    const struct {
        int64_t item, wake, signal;
        bool deferred;
    } cases[] = {
        {kSecond, kSecond, 0, true},
        {kSecond, kSecond / 10, kSecond / 2, true},
        {kSecond, kSecond / 10, 0, false},
    };
    connect_hub();
    bind_alpha();
    // The dispatchers' rule: the window below goes to them, not to the
    // session reader's round.
    rmi_sched_test_rounds(false);
    struct Restore {
        ~Restore() { rmi_sched_test_rounds(true); }
    } restore;
    uint32_t id = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "wake-up " << c.wake << " ns, signal " << c.signal);
        rm.take();
        {
            std::lock_guard<std::mutex> g(rm.mu);
            rm.select_gate = true;
            rm.select_peak = 0;
        }
        // With a read beside it, so that a dispatcher runs it (a command
        // alone while every dispatcher sleeps runs on the session's reader);
        // the averages are fixed once it runs.
        send({group({command(0x4007, {'a', 0})}, {{2, 0, kAlpha, 0}}, 0, id++),
              group({command(0x4013, ids_body(0, {1}))}, {{3, 0, kAlpha, 0}}, 0, id++)});
        ASSERT_EQ(1u, answers(1).size());
        ASSERT_TRUE(rm.saw("select-in a"));
        ASSERT_TRUE(qvtest::eventually([] { return rmi_sched_test_probe().sleeping == 1; }))
            << "the other dispatcher sleeps";
        rmi_sched_test_pin(c.item, c.wake, c.signal);
        const rmi_sched_probe before = rmi_sched_test_probe();
        const auto sent = std::chrono::steady_clock::now();
        send({group({command(0x4007, {'b', 0})}, {{2, 0, kAlpha, 0}}, 0, id++)});
        auto got = answers(2);
        const auto took = std::chrono::steady_clock::now() - sent;
        rmi_sched_test_pin(0, 0);
        EXPECT_EQ(2u, got.size()) << ::testing::PrintToString(got);
        {
            std::lock_guard<std::mutex> g(rm.mu);
            EXPECT_EQ(2, rm.select_peak);
        }
        EXPECT_LT(took, std::chrono::seconds(10)) << "served only when the blocking method ended";
        const rmi_sched_probe after = rmi_sched_test_probe();
        if (c.deferred) {
            EXPECT_GT(after.deferred_wakes, before.deferred_wakes) << "no sleeper woken at once";
            EXPECT_EQ(after.late_wakes, before.late_wakes + 1) << "woken by the later look";
        } else {
            EXPECT_EQ(after.deferred_wakes, before.deferred_wakes) << "a sleeper woken at once";
            EXPECT_EQ(after.late_wakes, before.late_wakes);
        }
    }
}

// A hub asking one command after another has nothing more to send while
// its command runs, nor after its answer until its own client asks again:
// between them neither the reader nor a dispatcher spins, each sleeps in
// the kernel (spinning, a manager kept about 1.5 processors busy for one
// client: a spin or more after every command).  A dispatcher held up
// between its answer and its wait finds the next command in hand on the
// other thread, and spins until that is answered: a few such spins.
TEST_F(Serve, CommandsOneAtATimeLeaveNoThreadSpinning) {
    connect_hub();
    bind_alpha();
    const Bytes get = command(0x4013, ids_body(0, {1}));
    uint32_t id = 0;
    // The session's start counts as a stretch of its own.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(1u, run(group({get}, {{3, 0, kAlpha, 0}}, 0, id++)).size());
    const rmi_sched_probe before = rmi_sched_test_probe();
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(1u, run(group({get}, {{3, 0, kAlpha, 0}}, 0, id++)).size());
    const rmi_sched_probe after = rmi_sched_test_probe();
    EXPECT_LE(after.spins - before.spins, 8u);
    // A window of eight enumerations (which may all run at once) while
    // every dispatcher sleeps: the reader runs it as a round of its own, and
    // no dispatcher spins for it.  (A dispatcher still spinning after the
    // commands above takes it instead: the window is sent again.)
    bool round = false;
    for (int tries = 0; tries < 20 && !round; ++tries) {
        ASSERT_TRUE(qvtest::eventually([] {
            const rmi_sched_probe p = rmi_sched_test_probe();
            return p.spinning == 0 && p.sleeping >= 2;
        }));
        const rmi_sched_probe w0 = rmi_sched_test_probe();
        std::vector<Bytes> window;
        for (int i = 0; i < 8; ++i)
            window.push_back(group({command(0x4007, {'x', 0})}, {{2, 0, kAlpha, 0}}, 0, id++));
        send(window);
        ASSERT_EQ(8u, answers(8).size());
        const rmi_sched_probe w1 = rmi_sched_test_probe();
        round = w1.rounds == w0.rounds + 1 && w1.reader_runs == w0.reader_runs + 8;
        if (round) {
            EXPECT_EQ(w0.spins, w1.spins) << "a dispatcher spun for a round's window";
        }
    }
    EXPECT_TRUE(round) << "no window ran as the reader's round";
}

// A window taken into the reader's round whose first command blocks (it
// waits for a command sent only later): the read behind it is handed to a
// dispatcher and answered, and the later command is read and served beside
// the blocked one, which then ends; nothing waits for the blocked method.
TEST_F(Serve, ARoundsBlockingCommandHoldsUpNeitherThoseBehindItNorTheReading) {
    connect_hub();
    bind_alpha();
    uint32_t id = 11;
    bool round = false;
    for (int tries = 0; tries < 20 && !round; ++tries) {
        rm.take();
        {
            std::lock_guard<std::mutex> g(rm.mu);
            rm.select_gate = true;
            rm.select_peak = 0;
        }
        ASSERT_TRUE(qvtest::eventually([] {
            const rmi_sched_probe p = rmi_sched_test_probe();
            return p.spinning == 0 && p.sleeping >= 2;
        }));
        const rmi_sched_probe before = rmi_sched_test_probe();
        send({group({command(0x4007, {'a', 0})}, {{2, 0, kAlpha, 0}}, 0, id++),
              group({command(0x4013, ids_body(0, {1}))}, {{3, 0, kAlpha, 0}}, 0, id++)});
        ASSERT_EQ(1u, answers(1).size()) << "the read behind the blocked command";
        ASSERT_TRUE(rm.saw("select-in a"));
        const rmi_sched_probe handed = rmi_sched_test_probe();
        round =
            handed.rounds > before.rounds && handed.round_items_handed > before.round_items_handed;
        const auto sent = std::chrono::steady_clock::now();
        send({group({command(0x4007, {'b', 0})}, {{2, 0, kAlpha, 0}}, 0, id++)});
        auto got = answers(2);
        EXPECT_EQ(2u, got.size()) << ::testing::PrintToString(got);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10))
            << "served only when the blocking method ended";
        std::lock_guard<std::mutex> g(rm.mu);
        EXPECT_EQ(2, rm.select_peak);
    }
    EXPECT_TRUE(round) << "no window ran as the reader's round";
}

// The group ids of the final answers that arrive within `ms`, until
// `finals` have come (fewer on a time-out).
std::map<uint32_t, int> final_ids(int hub, size_t finals, int ms = 20000) {
    std::map<uint32_t, int> ids;
    for (size_t seen = 0; seen < finals;) {
        std::vector<Bytes> in;
        if (!read_message(hub, &in, ms)) break;
        for (auto& p : in)
            if (p[3] == 3 && (p[6] & 1)) {
                ++ids[g32(&p[8])];
                ++seen;
            }
    }
    return ids;
}

Bytes lone_get(uint32_t id) {
    return group({command(0x4013, ids_body(0, {1}))}, {{3, 0, kAlpha, 0}}, 0, id);
}

bool all_dispatchers_sleep(size_t n) {
    return qvtest::eventually([n] { return rmi_sched_test_probe().sleeping == n; });
}

// A hub that ends its side right after its last command (data and end
// arrive together, one wake-up of the reader for both): the reader reads
// the command and on to the end, the session ends, its work is undone and
// the manager announces itself again, each time.  The hub's end stays
// open for the answer, whose failed write would end the session by itself.
TEST_F(Serve, AHubEndingRightAfterACommandLosesItsSession) {
    for (uint32_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        connect_hub();
        bind_alpha();
        rm.take();
        ASSERT_TRUE(all_dispatchers_sleep(size_t(dispatchers)));
        const Bytes m = message({lone_get(800 + round)});
        ASSERT_TRUE(write_all(hub, m.data(), m.size()));
        ASSERT_EQ(0, shutdown(hub, SHUT_WR));
        ASSERT_EQ(52u, take_announcement(rendezvous).size()) << "the session never ended";
        EXPECT_TRUE(rm.saw("UnbindRCCP 2")) << ::testing::PrintToString(rm.take());
        close(hub);
        hub = -1;
    }
}

// Windows of commands keep the dispatchers spinning for the next: once the
// windows end every one sleeps counted out of the spinners (a spinner
// counted twice or never would keep commands alone off the reader, or let
// more spin than may), and the next command alone runs on the reader.
TEST_F(Serve, DispatchersLeavingTheirSpinsAreCountedOutOfTheSpinners) {
    connect_hub();
    bind_alpha();
    const Bytes get = command(0x4013, ids_body(0, {1}));
    uint32_t id = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<Bytes> window;
        for (int i = 0; i < 16; ++i) window.push_back(group({get}, {{3, 0, kAlpha, 0}}, 0, id++));
        send(window);
        ASSERT_EQ(16u, answers(16).size());
    }
    // A command alone ends the stretch the hub counted as sending windows.
    ASSERT_EQ(1u, run(lone_get(id++)).size());
    ASSERT_TRUE(all_dispatchers_sleep(size_t(dispatchers)));
    EXPECT_EQ(0, rmi_sched_test_probe().spinning);
    const uint64_t runs = rmi_sched_test_probe().reader_runs;
    ASSERT_EQ(1u, run(lone_get(id++)).size());
    EXPECT_EQ(runs + 1, rmi_sched_test_probe().reader_runs)
        << "the command alone ran on the reader";
}

// A command alone while every dispatcher sleeps runs on the session's
// reader.  A method there that waits for what only a later command of its
// own session brings (a manager asking its own hub, which sends a command
// back) still completes: the session's other thread reads that command and
// a dispatcher runs it.  Each round starts on the thread the last one left
// reading.
TEST_F(Serve, AMethodWaitingForALaterCommandOfItsSessionCompletes) {
    connect_hub();
    bind_alpha();
    const rmi_sched_probe start = rmi_sched_test_probe();
    for (uint32_t round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // A command alone first: with two here at once in the last stretch
        // the hub counts as sending windows, whose commands go to the
        // dispatchers.
        ASSERT_EQ(1u, run(lone_get(90 + round)).size());
        rm.take();
        ASSERT_TRUE(all_dispatchers_sleep(size_t(dispatchers)));
        const uint32_t id = 100 + 2 * round;
        send({group({command(0x4007, {'w', 0})}, {{2, 0, kAlpha, 0}}, 0, id)});
        ASSERT_TRUE(rm.saw("select-in w"));
        send({group({command(0x4013, ids_body(0, {kRelease}))}, {{3, 0, kAlpha, 0}}, 0, id + 1)});
        const std::map<uint32_t, int> want = {{id, 1}, {id + 1, 1}};
        EXPECT_EQ(want, final_ids(hub, 2)) << ::testing::PrintToString(rm.take());
    }
    EXPECT_GT(rmi_sched_test_probe().reader_runs, start.reader_runs)
        << "no command ran on the reader";

    // A method that has answered and still runs (nothing here unanswered)
    // keeps its reading thread: the next command alone goes to a
    // dispatcher, or the releases behind it would find no thread to read
    // them.
    // (A dispatcher woken by a late look of the scheduler's may take it
    // instead: then it is released and sent again.)
    bool on_reader = false;
    for (uint32_t attempt = 0; attempt < 10 && !on_reader; ++attempt) {
        ASSERT_EQ(1u, run(lone_get(300 + attempt)).size());
        rm.take();
        ASSERT_TRUE(all_dispatchers_sleep(size_t(dispatchers)));
        const uint64_t runs = rmi_sched_test_probe().reader_runs;
        send({group({command(0x4007, {'v', 0})}, {{2, 0, kAlpha, 0}}, 0, 200)});
        ASSERT_EQ((std::map<uint32_t, int>{{200, 1}}), final_ids(hub, 1));
        ASSERT_TRUE(rm.saw("select-in v"));
        on_reader = rmi_sched_test_probe().reader_runs == runs + 1;
        if (!on_reader) {
            ASSERT_EQ(1u, run(group({command(0x4013, ids_body(0, {kRelease}))}, {{3, 0, kAlpha, 0}},
                                    0, 400 + attempt))
                              .size());
            ASSERT_TRUE(qvtest::eventually([] {
                std::lock_guard<std::mutex> g(rm.mu);
                return rm.releases == 0;
            }));
        }
    }
    ASSERT_TRUE(on_reader) << "the method never ran on a reader";
    send({group({command(0x4007, {'w', 0})}, {{2, 0, kAlpha, 0}}, 0, 201)});
    ASSERT_TRUE(rm.saw("select-in w"));
    for (uint32_t i = 0; i < 2; ++i)
        send({group({command(0x4013, ids_body(0, {kRelease}))}, {{3, 0, kAlpha, 0}}, 0, 202 + i)});
    const std::map<uint32_t, int> want = {{201, 1}, {202, 1}, {203, 1}};
    EXPECT_EQ(want, final_ids(hub, 3)) << ::testing::PrintToString(rm.take());
    EXPECT_TRUE(qvtest::eventually([] {
        std::lock_guard<std::mutex> g(rm.mu);
        return rm.releases == 0;
    }));
}

// The same with the later command sent the moment the method begins (the
// hub answering the manager's request at once): it comes while the
// method, run on the reader, has only just begun, and joins that round
// behind it.  Alone there it must still be handed to a dispatcher once the
// method has run long, or method and command wait for each other for ever.
TEST_F(Serve, ACommandJoiningARoundBehindAMethodWaitingForItIsServed) {
    connect_hub();
    bind_alpha();
    int joined = 0;
    for (uint32_t attempt = 0; attempt < 20 && joined < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        // The method's kind not yet known to wait: else nothing joins it.
        rmi_sched_test_kinds(0);
        ASSERT_EQ(1u, run(lone_get(600 + attempt)).size());
        rm.take();
        ASSERT_TRUE(all_dispatchers_sleep(size_t(dispatchers)));
        const uint32_t id = 700 + 2 * attempt;
        {
            std::lock_guard<std::mutex> g(rm.mu);
            rm.ask_fd = hub;
            rm.ask = message({group({command(0x4013, ids_body(0, {kRelease}))}, {{3, 0, kAlpha, 0}},
                                    0, id + 1)});
        }
        // Nothing else has the scheduler thread look at the round.
        ASSERT_TRUE(qvtest::eventually([] { return !rmi_sched_test_probe().watching; }));
        const rmi_sched_probe before = rmi_sched_test_probe();
        send({group({command(0x4007, {'w', 0})}, {{2, 0, kAlpha, 0}}, 0, id)});
        const std::map<uint32_t, int> want = {{id, 1}, {id + 1, 1}};
        ASSERT_EQ(want, final_ids(hub, 2, 15000)) << ::testing::PrintToString(rm.take());
        const rmi_sched_probe after = rmi_sched_test_probe();
        // Both on the reader's round: the release joined it.
        if (after.rounds == before.rounds + 1 && after.reader_runs == before.reader_runs + 2) {
            ++joined;
            EXPECT_EQ(before.round_items_handed + 1, after.round_items_handed);
        }
    }
    EXPECT_GT(joined, 0) << "the release never joined the method's round";
}

// Commands of a kind whose methods wait (by its average time, fixed here
// at a millisecond) are not run one after another in a reader's round: two
// sent together while every dispatcher sleeps run at once on the
// dispatchers, without waiting for the hand-off of a round whose command
// has run long.  (Run in a round, an audit log's records waited for a flush
// each, where on the dispatchers one flush serves them all.)
TEST_F(Serve, CommandsOfAKindThatWaitsRunAtOnceNotInARound) {
    connect_hub();
    bind_alpha();
    ASSERT_EQ(1u, run(lone_get(900)).size());
    rm.take();
    rmi_sched_test_kinds(1000 * 1000);
    struct Forget {
        ~Forget() { rmi_sched_test_kinds(0); }
    } forget;
    {
        std::lock_guard<std::mutex> g(rm.mu);
        rm.select_gate = true;
    }
    ASSERT_TRUE(all_dispatchers_sleep(size_t(dispatchers)));
    const rmi_sched_probe before = rmi_sched_test_probe();
    send({group({command(0x4007, {'a', 0})}, {{2, 0, kAlpha, 0}}, 0, 901),
          group({command(0x4007, {'b', 0})}, {{2, 0, kAlpha, 0}}, 0, 902)});
    const std::map<uint32_t, int> want = {{901, 1}, {902, 1}};
    ASSERT_EQ(want, final_ids(hub, 2, 30000)) << ::testing::PrintToString(rm.take());
    const rmi_sched_probe after = rmi_sched_test_probe();
    std::lock_guard<std::mutex> g(rm.mu);
    EXPECT_EQ(2, rm.select_peak);
    EXPECT_EQ(before.reader_runs, after.reader_runs) << "run on the reader";
    EXPECT_EQ(before.round_items_handed, after.round_items_handed) << "handed on from a round";
}

// One dispatching thread.
class ServeOne : public Serve {
  protected:
    ServeOne() { dispatchers = 1; }
};

// Commands for eight resources in one message: behind every answer but the
// last more work is queued, so the answers go out together, in fewer
// messages than answers and in order. An answer kept back while the thread then runs a
// method that blocks goes out anyway (by the writer, once it has waited half
// a millisecond or, in a round, once the scheduler thread's look finds it so),
// not when the method returns; also while the scheduler thread is woken more
// often than it looks (work signalled to it), which must not put the look off.
TEST_F(ServeOne, AnswersKeptBackWhileWorkIsQueuedGoOutTogether) {
    connect_hub();
    bind_alpha();
    const std::vector<uint32_t> token = bind_more(8);
    ASSERT_EQ(8u, token.size());
    const Bytes get = command(0x4013, ids_body(0, {1}));
    std::vector<Bytes> burst;
    for (uint32_t i = 0; i < 8; ++i)
        burst.push_back(group({get}, {{3, 0, kAlpha, token[i]}}, 0, i));
    send(burst);
    size_t messages = 0;
    uint32_t finals = 0;
    while (finals < 8) {
        std::vector<Bytes> in;
        ASSERT_TRUE(read_message(hub, &in)) << finals;
        ++messages;
        for (auto& p : in) {
            ASSERT_TRUE(p[3] == 3 && (p[6] & 1)) << dump(p);
            EXPECT_EQ(finals++, g32(&p[8]));
        }
    }
    EXPECT_LT(messages, 8u);

    for (const bool nudged : {false, true}) {
        SCOPED_TRACE(nudged ? "scheduler thread woken every 100 us" : "scheduler thread quiet");
        const uint32_t base = nudged ? 30 : 20;
        std::atomic<bool> nudging{nudged};
        std::thread nudger([&] {
            while (nudging.load()) {
                rmi_sched_test_nudge();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        rm.select_gate = true;
        send({group({get}, {{3, 0, kAlpha, 0}}, 0, base),
              group({command(0x4007, {'a', 0})}, {{2, 0, kAlpha, 0}}, 0, base + 1)});
        std::vector<Bytes> in;
        const bool read = read_message(hub, &in, 10000);
        nudging.store(false);
        nudger.join();
        {
            std::lock_guard<std::mutex> g(rm.mu);
            EXPECT_EQ(1, rm.select_inside) << "the method still blocks";
            rm.select_gate = false;
            rm.cv.notify_all();
        }
        ASSERT_TRUE(read) << "held until the method returned";
        ASSERT_EQ(1u, in.size());
        EXPECT_EQ(base, g32(&in[0][8]));
        EXPECT_EQ(1u, answers(1).size());
    }
}

TEST_F(Serve, ConnectionsAndStreamsTheLibraryRefuses) {
    connect_hub();
    // A second connection is closed at once; the first goes on.
    int second = connect_unix(kRmSock);
    ASSERT_GE(second, 0);
    uint8_t c;
    pollfd pf{second, POLLIN, 0};
    ASSERT_EQ(1, poll(&pf, 1, 20000));
    EXPECT_EQ(0, read(second, &c, 1));
    close(second);
    EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=2 ok]"},
              run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})}, {{1, 0, 0, 0}})));
    // A peer that is not root is closed at once (the socket opened up for it,
    // so that only the peer check stands in its way); the hub goes on.
    if (all_users_mapped()) {
        ASSERT_EQ(0, chmod(kRmSock, 0666));
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(4242) != 0 || setuid(4242) != 0) _exit(2);
            const int fd = connect_unix(kRmSock);
            if (fd < 0) _exit(3);
            pollfd pc{fd, POLLIN, 0};
            uint8_t x;
            _exit(poll(&pc, 1, 20000) == 1 && read(fd, &x, 1) == 0 ? 0 : 4);
        }
        int status = -1;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=2 ok]"},
                  run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})}, {{1, 0, 0, 0}})));
    }
    // A length word below a header or above the maximum closes the session;
    // its bindings are undone and the resource manager is announced again.
    for (uint32_t len : {2u, 1u << 30}) {
        if (hub < 0) {
            connect_hub();
            run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})}, {{1, 0, 0, 0}}));
        }
        rm.take();
        uint8_t bad[4];
        std::memcpy(bad, &len, 4);
        ASSERT_TRUE(write_all(hub, bad, 4));
        pollfd ph{hub, POLLIN, 0};
        ASSERT_EQ(1, poll(&ph, 1, 20000)) << len;
        EXPECT_EQ(0, read(hub, &c, 1)) << len;
        close(hub);
        hub = -1;
        EXPECT_EQ(52u, take_announcement(rendezvous).size()) << len;
        EXPECT_TRUE(rm.saw("UnbindRCCP 2")) << len;
    }
}

TEST_F(Serve, PartialWritesArriveIntact) {
    connect_hub();
    int small = 4096;
    setsockopt(hub, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bind_alpha();
    rm.enumerate_count = 20000;
    send({group({command(0x4006)}, {{2, 0, kAlpha, 0}})});
    // A slow reader: the library's writes stop part way, more than once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<Bytes> in;
    ASSERT_TRUE(read_message(hub, &in));
    rm.enumerate_count = 45;
    ASSERT_EQ(1u, in.size());
    const Bytes& p = in[0];
    ASSERT_EQ(52u + 20u * 20000u, p.size());
    ASSERT_EQ(20000u, g32(&p[48]));
    for (uint32_t i = 0; i < 20000; ++i) ASSERT_EQ(i + 1, g32(&p[52 + 20 * i + 4])) << i;
}

// The reader reads ahead of the message it assembles: messages that come in
// one write, a message that comes in pieces (its length word split too), and
// one larger than what it reads ahead, are each taken whole and in order.
TEST_F(Serve, MessagesArriveWholeHoweverTheStreamIsCut) {
    connect_hub();
    bind_alpha();
    rm.take();
    int next = 1000;
    auto burst = [&](int n) {
        std::vector<Bytes> g;
        for (int i = 0; i < n; ++i, ++next)
            g.push_back(group({command(0x4013, ids_body(0, {next}))}, {{3, 0, kAlpha, 0}}, 0,
                              uint32_t(next)));
        return message(g);
    };
    Bytes stream;
    std::vector<size_t> start;
    for (int n : {1, 1, 900, 2, 1}) {
        start.push_back(stream.size());
        Bytes m = burst(n);
        stream.insert(stream.end(), m.begin(), m.end());
    }
    ASSERT_GT(start[3] - start[2], 70000u);
    // Each piece is read before the next is written: a length word cut in
    // two; a message's end with the next one's start; part of a message
    // larger than what is read ahead, then the rest of it with a whole
    // message and the start of another.
    const std::vector<size_t> cuts = {start[0] + 2,     start[1] + 2, start[2] + 1000,
                                      start[2] + 70000, start[4] + 3, stream.size()};
    size_t from = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(write_all(hub, stream.data() + from, cut - from));
        from = cut;
        // Until the library has read the piece (the bytes it has not taken
        // are still counted against this end).
        int queued = -1;
        for (int i = 0; i < 20000 && (ioctl(hub, SIOCOUTQ, &queued) != 0 || queued > 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(0, queued) << cut;
    }
    ASSERT_EQ(size_t(next - 1000), answers(size_t(next - 1000)).size());
    std::lock_guard<std::mutex> g(rm.mu);
    ASSERT_EQ(size_t(next - 1000), rm.burst.size());
    for (int i = 0; i < next - 1000; ++i) ASSERT_EQ(1000 + i, rm.burst[size_t(i)]);
}

// Answers finished while another dispatcher writes go out with that write,
// or through the writer when the socket is full (a hub reading slowly): each
// arrives once and whole, a group's commands in order, a resource's groups
// in the order they were sent.
class ServeMany : public Serve {
  protected:
    ServeMany() { dispatchers = 8; }
};

TEST_F(ServeMany, AnswersOfManyDispatchersArriveOnceAndInOrder) {
    connect_hub();
    int small = 4096;
    setsockopt(hub, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bind_alpha();
    constexpr uint32_t kRcps = 8, kGroups = 800;
    std::vector<uint32_t> token;
    ASSERT_NO_FATAL_FAILURE(token = bind_more(kRcps));
    std::vector<Bytes> burst;
    const Bytes get = command(0x4013, ids_body(0, {1, 2}));
    for (uint32_t i = 0; i < kGroups; ++i)
        burst.push_back(group({get, get, get, get}, {{3, 0, kAlpha, token[i % kRcps]}}, 0, i, 0));
    send(burst);
    std::vector<int> next_cmd(kGroups, 0);
    std::vector<int64_t> last_group(kRcps, -1);
    size_t finals = 0;
    while (finals < 4 * kGroups) {
        std::vector<Bytes> in;
        ASSERT_TRUE(read_message(hub, &in)) << finals;
        for (auto& p : in) {
            ASSERT_EQ(3, p[3]);
            ASSERT_TRUE(p[6] & 1) << dump(p);
            const uint32_t id = g32(&p[8]), idx = g32(&p[16]);
            ASSERT_LT(id, kGroups);
            ASSERT_EQ(uint32_t(next_cmd[id]), idx) << "group " << id;
            ++next_cmd[id];
            EXPECT_NE(std::string::npos, dump(p).find("[1:2=101 ok] [2:2=102 ok]")) << dump(p);
            if (idx == 0) {
                ASSERT_LT(last_group[id % kRcps], int64_t(id)) << "group " << id;
                last_group[id % kRcps] = id;
            }
            ++finals;
        }
    }
    for (uint32_t i = 0; i < kGroups; ++i) EXPECT_EQ(4, next_cmd[i]) << i;
}

class ServeSixteen : public Serve {
  protected:
    ServeSixteen() { dispatchers = 16; }
};

// Sixteen threads take work without a lock: more work ready at once than the
// dispatch queue's ring holds (600 enumerations, which may all run at once)
// overflows it, and 400 reads of one resource's attributes between them
// (work that runs alone) must still run one after another in the order
// sent. Every command is answered exactly once.
TEST_F(ServeSixteen, MoreReadyWorkThanTheQueueHoldsRunsOnceAndInOrder) {
    connect_hub();
    bind_alpha();
    rm.take();
    constexpr uint32_t kGroups = 1000;
    std::vector<Bytes> burst;
    int32_t next_read = 1000;
    for (uint32_t i = 0; i < kGroups; ++i)
        burst.push_back(i % 5 < 3 ? group({command(0x4007, {'x', 0})}, {{2, 0, kAlpha, 0}}, 0, i)
                                  : group({command(0x4013, ids_body(0, {next_read++}))},
                                          {{3, 0, kAlpha, 0}}, 0, i));
    send(burst);
    std::vector<int> finals(kGroups, 0);
    for (size_t seen = 0; seen < kGroups;) {
        std::vector<Bytes> in;
        ASSERT_TRUE(read_message(hub, &in)) << seen << " answered";
        for (auto& p : in) {
            if (p[3] != 3 || !(p[6] & 1)) continue;
            const uint32_t id = g32(&p[8]);
            ASSERT_LT(id, kGroups);
            ++finals[id];
            ++seen;
        }
    }
    for (uint32_t i = 0; i < kGroups; ++i) EXPECT_EQ(1, finals[i]) << "group " << i;
    std::lock_guard<std::mutex> g(rm.mu);
    ASSERT_EQ(size_t(next_read - 1000), rm.burst.size());
    for (size_t i = 0; i < rm.burst.size(); ++i) ASSERT_EQ(int32_t(1000 + i), rm.burst[i]);
}

// Sixteen dispatchers and the session's two reading threads under every
// kind of traffic at once: commands alone (run by a reader), commands alone
// sent the moment the last answer came (the dispatchers then falling
// asleep), methods waiting for a later command of their session, windows
// that mix both, and sessions that end while a reader runs a method and
// start again.  Every command is answered exactly once, none is left with
// nobody to run it.
TEST_F(ServeSixteen, NoCommandIsLostBetweenTheReadersAndTheDispatchers) {
    connect_hub();
    bind_alpha();
    const Bytes get = command(0x4013, ids_body(0, {1}));
    const Bytes wait_sel = command(0x4007, {'w', 0}), sel = command(0x4007, {'x', 0});
    const Bytes release = command(0x4013, ids_body(0, {kRelease}));
    uint32_t id = 1000;
    const rmi_sched_probe start = rmi_sched_test_probe();
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        std::map<uint32_t, int> want;
        switch (round % 6) {
            case 0:  // alone, every dispatcher asleep
                ASSERT_TRUE(all_dispatchers_sleep(16));
                [[fallthrough]];
            case 1:  // alone, right after the last answer
                send({group({get}, {{3, 0, kAlpha, 0}}, 0, id)});
                want[id++] = 1;
                break;
            case 2:  // a method waiting for the next command
            case 3:
                if (round % 6 == 2) {
                    ASSERT_TRUE(all_dispatchers_sleep(16));
                }
                rm.take();
                send({group({wait_sel}, {{2, 0, kAlpha, 0}}, 0, id)});
                want[id++] = 1;
                ASSERT_TRUE(rm.saw("select-in w"));
                send({group({release}, {{3, 0, kAlpha, 0}}, 0, id)});
                want[id++] = 1;
                break;
            case 4: {  // a window: waiting methods released within it
                std::vector<Bytes> window;
                for (int i = 0; i < 3; ++i) {
                    window.push_back(group({wait_sel}, {{2, 0, kAlpha, 0}}, 0, id));
                    want[id++] = 1;
                }
                for (int i = 0; i < 3; ++i) {
                    window.push_back(group({release}, {{3, 0, kAlpha, 0}}, 0, id));
                    want[id++] = 1;
                    window.push_back(group({sel}, {{2, 0, kAlpha, 0}}, 0, id));
                    want[id++] = 1;
                }
                send(window);
                break;
            }
            case 5:
                if (round % 30 == 29) {
                    // The session ends while a reader runs a method; the
                    // method then ends, and the hub comes back.
                    ASSERT_TRUE(all_dispatchers_sleep(16));
                    rm.take();
                    send({group({wait_sel}, {{2, 0, kAlpha, 0}}, 0, id++)});
                    ASSERT_TRUE(rm.saw("select-in w"));
                    close(hub);
                    hub = -1;
                    {
                        std::lock_guard<std::mutex> g(rm.mu);
                        ++rm.releases;
                        rm.cv.notify_all();
                    }
                    ASSERT_EQ(52u, take_announcement(rendezvous).size());
                    connect_hub();
                    ASSERT_EQ(1u, run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})},
                                            {{1, 0, 0, 0}}))
                                      .size());
                    ASSERT_EQ(1u, run(group({bind_rcp_cmd(77, 9)}, {{2, 0, kAlpha, 0}})).size());
                } else {
                    std::vector<Bytes> window;
                    for (int i = 0; i < 5; ++i) {
                        window.push_back(group({get}, {{3, 0, kAlpha, 0}}, 0, id));
                        want[id++] = 1;
                    }
                    send(window);
                }
                break;
        }
        ASSERT_EQ(want, final_ids(hub, want.size())) << ::testing::PrintToString(rm.take());
    }
    EXPECT_GT(rmi_sched_test_probe().reader_runs, start.reader_runs);
    std::lock_guard<std::mutex> g(rm.mu);
    EXPECT_EQ(0, rm.releases) << "a release no method took";
}

// A hub that stops reading holds the session's writer no longer than its
// limit (60 s, 3 s at this scale): the write fails with ETIMEDOUT, reported
// as an asynchronous error, and the session ends as when the hub goes away,
// its bindings undone and the resource manager announced again.
TEST_F(Serve, AHubThatStopsReadingLosesItsSession) {
    connect_hub();
    int small = 4096;
    setsockopt(hub, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bind_alpha();
    rm.take();
    // An answer far larger than the socket holds, never read.
    rm.enumerate_count = 20000;
    send({group({command(0x4006)}, {{2, 0, kAlpha, 0}})});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(52u, take_announcement(rendezvous).size());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    rm.enumerate_count = 45;
    EXPECT_TRUE(rm.saw("UnbindRCCP 2"));
    EXPECT_TRUE(qvtest::eventually([&] {
        std::lock_guard<std::mutex> g(rm.mu);
        for (const auto& c : rm.calls)
            if (c == "AsyncError 0x1000012 writev:" + std::to_string(ETIMEDOUT)) return true;
        return false;
    })) << ::testing::PrintToString(rm.take());
    // The hub finds its stream ended after the part that was written.
    uint8_t buf[65536];
    ssize_t n;
    do {
        pollfd pf{hub, POLLIN, 0};
        ASSERT_EQ(1, poll(&pf, 1, 20000));
        n = read(hub, buf, sizeof buf);
    } while (n > 0);
    EXPECT_EQ(0, n);
    close(hub);
    hub = -1;
    // A new hub is served.
    connect_hub();
    EXPECT_EQ(std::vector<std::string>{"R 0x4002 final idx=0 t=1/0/0 [class=2 ok]"},
              run(group({command(0x4002, {1, 0, 0, 0, 0, 0, kAlpha, 0})}, {{1, 0, 0, 0}})));
}

// The trace levels change only while none of the library's threads runs
// (they read them without a lock): before rm_init and after rm_term.
class ServeTraced : public Serve {
  protected:
    void SetUp() override {
        path = trtest::temp_file_path("rmserve");
        ASSERT_FALSE(path.empty());
        ASSERT_EQ(0, tr_set_filename_1(path.c_str()));
        ASSERT_EQ(0, tr_set_trace_levels_1("_RMA:Method=1,_RMA:Work=1"));
        Serve::SetUp();
    }
    void TearDown() override {
        Serve::TearDown();
        tr_set_trace_levels_1("_RMA:*=0");
        tr_set_filename_1(nullptr);
        unlink(path.c_str());
    }
    std::string path;
};

TEST_F(ServeTraced, MethodCallsAndSchedulingAreTraced) {
    connect_hub();
    bind_alpha();
    run(group({command(0x4013, ids_body(0, {0}))}, {{3, 0, kAlpha, 0}}));

    // Each record: its id and values (this component's records past 300).
    bool ok = false;
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> recs;
    auto read_records = [&] {
        tr_flush_1();
        const std::vector<uint8_t> f = trtest::read_file(path);
        recs.clear();
        for (const auto& r : trtest::used_records(f, ok)) {
            if (r.component != "_RMA" || r.trace_point < 300) continue;
            std::vector<uint64_t> v;
            const uint32_t n = trtest::u32(f, r.offset + 32);
            const bool wide = r.trace_point != 431;
            for (uint32_t i = 0; i < n && r.length >= 36 + (i + 1) * (wide ? 8 : 4); ++i)
                v.push_back(wide ? trtest::u64(f, r.offset + 36 + 8 * i)
                                 : trtest::u32(f, r.offset + 36 + 4 * i));
            recs.emplace_back(r.trace_point, v);
        }
    };
    // An answer can reach the hub before its method returns and before the
    // item is known to be done, and the three items end on their own
    // dispatchers: wait for each item's record 435 (written once its method
    // has returned), bind RCCP 8, bind RCP 12, get attributes 19.
    EXPECT_TRUE(qvtest::eventually([&] {
        read_records();
        std::set<uint64_t> done;
        for (auto& r : recs)
            if (r.first == 435 && r.second.size() == 8) done.insert(r.second[2]);
        return done.count(8) && done.count(12) && done.count(19);
    }));
    ASSERT_TRUE(ok);
    // The method records, in order, each pair around the call with its address.
    auto addr = [](auto* fn) { return uint64_t(reinterpret_cast<uintptr_t>(fn)); };
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> methods;
    // (ConnectionChanged, 379 and 380, runs on other control points meanwhile.)
    for (auto& r : recs)
        if (r.first < 430 && r.first != 379 && r.first != 380) methods.push_back(r);
    // A method answers before it returns, so the hub's next command can
    // start on another dispatcher before the first one writes its return
    // record: the calls come in order, and each return follows its call.
    const std::vector<std::pair<uint32_t, std::vector<uint64_t>>> want = {
        {331, {addr(BindRCCP)}}, {332, {addr(BindRCCP)}}, {337, {addr(BindRCP)}},
        {338, {addr(BindRCP)}},  {389, {addr(GetAttrs)}}, {390, {addr(GetAttrs)}}};
    std::vector<std::pair<uint32_t, std::vector<uint64_t>>> calls, want_calls;
    for (auto& r : methods)
        if (r.first % 2 == 1) calls.push_back(r);
    for (auto& r : want)
        if (r.first % 2 == 1) want_calls.push_back(r);
    EXPECT_EQ(want_calls, calls);
    for (size_t i = 0; i < want.size(); i += 2) {
        auto call = std::find(methods.begin(), methods.end(), want[i]);
        auto ret = std::find(methods.begin(), methods.end(), want[i + 1]);
        EXPECT_TRUE(call != methods.end() && ret != methods.end() && call < ret)
            << "method record " << want[i].first;
    }
    EXPECT_EQ(want.size(), methods.size());
    // The scheduler: it waited and woke; every command was dispatched and
    // finished, with its work
    // type (bind RCCP 8, bind RCP 12, get attributes 19; the connection
    // changes, type 2, left out).
    std::map<uint32_t, std::vector<uint64_t>> types;
    for (auto& r : recs) {
        if (r.first < 432) {
            types[r.first].push_back(0);
            continue;
        }
        ASSERT_EQ(8u, r.second.size()) << r.first;
        EXPECT_GT(r.second[0], 0u);  // the source line
        EXPECT_NE(0u, r.second[5]);  // the control point
        if (r.second[2] != 2) types[r.first].push_back(r.second[2]);
    }
    // (Commands the reader plans and the dispatcher completes need not wake
    // the scheduler thread; the connection changes do.)
    EXPECT_GE(types[430].size(), 1u);
    EXPECT_GE(types[431].size(), 1u);
    // An item that found its control point busy (the resource manager's
    // connection change) was queued and taken from the pending list later.
    std::vector<uint64_t> dispatched = types[432];
    dispatched.insert(dispatched.end(), types[436].begin(), types[436].end());
    std::sort(dispatched.begin(), dispatched.end());
    EXPECT_EQ((std::vector<uint64_t>{8, 12, 19}), dispatched);
    EXPECT_EQ(types[433], types[436]);
    // Each finishes once; the binds of the class and of the resource are
    // work of two control points, whose ends may come in either order.
    std::vector<uint64_t> finished = types[435];
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ((std::vector<uint64_t>{8, 12, 19}), finished);
    EXPECT_EQ(0u, types.count(434) + types.count(437));
}

TEST(ServeLifecycle, QuiesceAndTermWithoutSessionOrDispatcher) {
    std::setlocale(LC_ALL, "C.UTF-8");
    ASSERT_EQ(0,
              qvtest::shell("mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc").status);
    ASSERT_TRUE(write_cdb(kDescription, kCdb));
    rm_RMCP_methods_t m;
    rm_get_default_RMCP_methods(&m);
    rm_lib_token_t tok;
    ASSERT_EQ(0, rm_init("TestRM", 1, &rm, &m, &tok));
    int32_t fd = 0;
    EXPECT_EQ(0x10000, m.GetDescriptor(tok, &fd));
    EXPECT_EQ(0, m.DispatchRequests(tok, RM_DISPATCH_WAIT));
    EXPECT_EQ(0, rm_quiesce(tok));
    int rc;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((rc = rm_term(tok)) == 0x1000006 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, rc);
}

}  // namespace
