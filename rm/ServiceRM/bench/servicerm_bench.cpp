// Get and set latency of one serviceable event's attribute through the
// client library, the hub and faultfocusd (p50 and p99), with 1k and 10k
// stored events, beside the same row read and written through the registry
// face directly and beside the framework's sample manager samplerm (a
// Zyb.Sample resource's Value through the same hub, the framework's floor);
// then defines of reports through the same road, new events and duplicates
// of a stored one (the matching selection looks at every stored row),
// beside adding and updating the same rows through the registry face and
// beside samplerm's defines through the hub; faultfocusd's start time and
// resident size with 10k and 50k stored events; last the framework's own
// define benchmark (rmf_define_bench, in process on samplerm's class) in
// the same run, its defines per second beside those through the hub.  The
// ratios come last.
//
// A program, not a test.  It uses the fixed paths: run it in the sandbox,
//   tools/sandbox build/bin/servicerm_bench [requests]
//   tools/sandbox build/bin/servicerm_bench switch   (the routing of PYM events alone)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "nodeutil/cu_ext.h"
#include "qvtest/controller.h"
#include "qvtest/testsupport.h"
#include "regengine/sr_face.h"
#include "resclient/mc_api.h"
#include "rmf/RMClasses.h"
#include "seCallHome.h"
#include "seEEDCollect.h"
#include "seModel.h"
#include "srmcommon/srm_spawn.h"
#include "srmcommon/srm_values.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kSource = QV_SOURCE_DIR;
const std::string kBin = QV_BIN_DIR;
const char kSecCfg[] = "/var/qv/cfg/qvsec.cfg";
const char kScript[] = "/var/qv/bench.script";

void write_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

std::string sh(const std::string& cmd) { return qvtest::shell(cmd, {.merge_stderr = true}).out; }
bool ok(const std::string& cmd) { return qvtest::shell(cmd).status == 0; }
std::string bin_of(const std::string& name) { return kBin + "/" + name; }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "servicerm_bench: %s\n", what.c_str());
    std::exit(1);
}

// The controller, the product's classes with samplerm's, the hub; the
// managers are defined and the hub starts them on demand.
void start_hub(pid_t* master) {
    setenv("QV_TIME_SCALE", "0.25", 1);
    if (!qvtest::start_syslog() || !qvtest::install_subsyswatch()) fail("syslog");
    *master = qvtest::start_controller();
    if (*master <= 0) fail("controller");
    const std::string why = srmfx::BuildCdb(
        srmfx::kCdb, {kSource + "/viz/mcdaemon/test/classes/samplerm.desc"}, "Zyb.Sample 30\n");
    if (!why.empty()) fail(why);
    fs::create_directories("/var/qv/lib");
    fs::copy_file(std::string(QV_LIB_DIR) + "/testmech.so", "/var/qv/lib/testmech.so",
                  fs::copy_options::overwrite_existing);
    write_file(kSecCfg, "10 test 99 /var/qv/lib/testmech.so I\n");
    write_file("/var/qv/bench.key", "bench key");
    chmod("/var/qv/bench.key", 0600);
    write_file(kScript, "key /var/qv/bench.key\n");
    setenv("QV_SEC_CONFIG", kSecCfg, 1);
    setenv("QV_TESTMECH_SCRIPT", kScript, 1);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::string root = std::string(" root@") + host + " * rw\n";
    write_file("/var/qv/cfg/qvrmc.acls",
               "DEFAULT\n" + root + "Zyb.ServiceEvent\n" + root + "Zyb.Gkt\n" + root);
    fs::copy_file(bin_of("refresh"), "/usr/bin/refresh", fs::copy_options::overwrite_existing);
    const std::string rmdefs = "/usr/sbin/telk/cfg/rmdefs/";
    fs::create_directories(rmdefs);
    fs::copy_file(kSource + "/viz/mcconfig/rmdefs/Zyb.ServiceRM.mdef",
                  rmdefs + "Zyb.ServiceRM.mdef", fs::copy_options::overwrite_existing);
    fs::copy_file(kSource + "/viz/mcdaemon/test/rmdefs/samplerm.mdef", rmdefs + "samplerm.mdef",
                  fs::copy_options::overwrite_existing);
    for (const char* dir : {"/var/qv/IW/registry/local_tree", "/var/qv/IW/run/mc/samplerm",
                            "/var/qv/IW/log/mc/samplerm", "/var/qv/IW/run/mc/Zyb.ServiceRM",
                            "/var/qv/IW/log/mc/Zyb.ServiceRM"})
        fs::create_directories(dir);
    for (const auto& [name, program] :
         std::vector<std::pair<std::string, std::string>>{{"qvrmc", "monitord -K"},
                                                          {"samplerm", "samplerm -O -K"},
                                                          {"faultfocusd", "faultfocusd -O -K"}})
        if (!ok(kBin + "/subsysadd -s " + name + " -u 0 -o /var/qv/" + name + ".out -e /var/qv/" +
                name + ".out -i /dev/null -p " + kBin + "/" + program))
            fail("subsysadd " + name);
    if (!ok(kBin + "/subsysstart -s qvrmc -e 'QV_SEC_CONFIG=" + kSecCfg +
            " QV_TESTMECH_SCRIPT=" + kScript + " PATH=" + kBin + ":/usr/bin:/bin'"))
        fail("hub start");
    if (!qvtest::eventually([] { return ok(kBin + "/deflister -c Zyb.Gkt >/dev/null 2>&1"); },
                            std::chrono::seconds(60)))
        fail("hub");
}

pid_t manager_pid() {
    const std::string s = sh(kBin + "/subsysls -s faultfocusd");
    std::smatch m;
    if (!std::regex_search(s, m,
                           std::regex("faultfocusd\\s+(?:[A-Za-z]\\S*\\s+)?([0-9]+)\\s+active")))
        return -1;
    return std::stoi(m[1]);
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The events listing answering through the hub.
bool events_serving() {
    return qvtest::eventually(
        [] {
            const int rc = qvtest::shell(kBin +
                                         "/reslister -s 'Zyb.ServiceEvent::ChangeCounter>1000000' "
                                         ">/dev/null 2>&1")
                               .status;
            return rc == 0 || rc == 6;
        },
        std::chrono::seconds(300));
}

// faultfocusd stopped, `more` events added, started through the controller;
// the seconds to the first answer and its resident size.
std::pair<double, long> restart_with(unsigned more) {
    const pid_t old = manager_pid();
    if (old > 0) {
        sh(kBin + "/subsyshalt -s faultfocusd");
        qvtest::eventually([&] { return kill(old, 0) != 0; }, std::chrono::seconds(60));
    }
    if (more > 0 &&
        !ok(kBin + "/seventfixture --count " + std::to_string(more) + " --counter 1 >/dev/null"))
        fail("seventfixture");
    const auto begun = Clock::now();
    sh(kBin + "/subsysstart -s faultfocusd");
    if (!events_serving()) fail("faultfocusd did not serve");
    const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    return {seconds, rss_kib(manager_pid())};
}

struct Figures {
    double p50, p99;
};
Figures figures(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    auto at = [&](double q) { return t[std::min(t.size() - 1, size_t(q * t.size()))]; };
    return {at(0.50) * 1e6, at(0.99) * 1e6};
}

double timed(const std::function<void()>& f) {
    const auto b = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - b).count();
}

class Session {
  public:
    Session() {
        qv_contact_t c{};
        c.type = QV_CONTACT_LOCAL;
        if (mc_start_session_2(&c, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &h) != 0) fail("session");
    }
    ~Session() { mc_end_session_1(h); }
    void get(const qv_resource_handle_t& rh, const char* attr) {
        char* names[] = {const_cast<char*>(attr)};
        mc_query_rsp_t* r = nullptr;
        if (mc_query_p_handle_bp_1(h, &r, rh, names, 1) != 0 || r == nullptr ||
            r->mc_error.mc_errnum != 0)
            fail(std::string("get ") + attr);
        mc_free_response_1(r);
    }
    void set(const qv_resource_handle_t& rh, mc_attribute_t a) {
        mc_set_rsp_t* r = nullptr;
        if (mc_set_handle_bp_1(h, &r, rh, &a, 1) != 0 || r == nullptr || r->mc_error.mc_errnum != 0)
            fail(std::string("set ") + a.mc_at_name);
        mc_free_response_1(r);
    }
    void define(const char* cls, const mc_attribute_t* a, unsigned n) {
        mc_define_rsrc_rsp_t* r = nullptr;
        if (mc_define_resource_bp_1(h, &r, cls, a, n, nullptr) != 0 || r == nullptr ||
            r->mc_error.mc_errnum != 0)
            fail(std::string("define ") + cls +
                 (r && r->mc_error.mc_error_msg ? std::string(": ") + r->mc_error.mc_error_msg
                                                : ""));
        mc_free_response_1(r);
    }
    // A class action of Zyb.Gkt: the first answer's code.
    uint32_t gktAction(const char* action, const qv_structured_data_t* in) {
        mc_class_action_rsp_2_t* r = nullptr;
        qv_uint32_t n = 0;
        if (mc_invoke_class_action_bp_2(h, &r, &n, "Zyb.Gkt", action, nullptr, 0, in) != 0 ||
            r == nullptr || n == 0 || r->mc_count == 0 || r->mc_data == nullptr ||
            r->mc_data[0] == nullptr || r->mc_data[0]->element_count == 0)
            fail(std::string("class action ") + action);
        const uint32_t code = r->mc_data[0]->elements[0].value.val_uint32;
        mc_free_response_1(r);
        return code;
    }
    // n samplerm resources defined through the hub, their handles.
    std::vector<qv_resource_handle_t> define_samples(unsigned first, unsigned n) {
        std::vector<qv_resource_handle_t> out;
        for (unsigned i = first; i < first + n; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "r%05u", i);
            mc_attribute_t a[2] = {};
            a[0].mc_at_name = const_cast<char*>("Name");
            a[0].mc_at_dtype = QV_CHAR_PTR;
            a[0].mc_at_value.ptr_char = name;
            a[1].mc_at_name = const_cast<char*>("Value");
            a[1].mc_at_dtype = QV_INT32;
            a[1].mc_at_value.val_int32 = int(i);
            mc_define_rsrc_rsp_t* r = nullptr;
            if (mc_define_resource_bp_1(h, &r, "Zyb.Sample", a, 2, nullptr) != 0 || r == nullptr ||
                r->mc_error.mc_errnum != 0)
                fail("sample define");
            out.push_back(r->mc_rsrc_hndl);
            mc_free_response_1(r);
        }
        return out;
    }

    // The bytes of a file of the console fetched through transferEEDFile;
    // with `into`, written there by the receiving side of a collection.
    size_t transfer(const char* path, const char* into = nullptr) {
        struct Count {
            size_t bytes = 0;
            bool closed = false;
            EedReceiver* receiver = nullptr;
        } count;
        EedReceiver receiver;
        if (into != nullptr) {
            if (receiver.open(into) != 0) fail(std::string("receiver ") + into);
            count.receiver = &receiver;
        }
        auto cb = [](mc_sess_hndl_t, mc_class_action_rsp_2_t* r, void* arg) {
            auto* c = static_cast<Count*>(arg);
            if (c->receiver != nullptr) c->receiver->take(r->mc_data, r->mc_count);
            for (qv_uint32_t i = 0; i < r->mc_count; ++i) {
                const qv_structured_data_t* p = r->mc_data[i];
                if (p == nullptr || p->element_count < 3) continue;
                if (p->elements[0].value.val_int32 == 1) c->closed = true;
                if (p->elements[2].data_type == QV_BINARY_PTR && p->elements[2].value.ptr_binary)
                    c->bytes += p->elements[2].value.ptr_binary->length;
            }
            mc_free_response_1(r);
        };
        qv_structured_data_t in{};
        in.element_count = 1;
        in.elements[0].data_type = QV_CHAR_PTR;
        in.elements[0].value.ptr_char = const_cast<char*>(path);
        const int rc = mc_invoke_class_action_bc_2(h, cb, &count, "Zyb.ServiceEvent",
                                                   "transferEEDFile", nullptr, 0, &in);
        if (rc != 0 || !count.closed) {
            cu_error_t* e = nullptr;
            char* text = nullptr;
            std::string why;
            if (cu_get_error_1(&e) == 0 && e != nullptr && cu_get_errmsg_1(e, &text) == 0 && text)
                why = text;
            if (text != nullptr) cu_rel_errmsg_1(text);
            if (e != nullptr) cu_rel_error_1(e);
            fail("transferEEDFile rc=" + std::to_string(rc) + " bytes " +
                 std::to_string(count.bytes) + ": " + why);
        }
        if (into != nullptr && receiver.finish() != 0) fail(std::string("received ") + into);
        return count.bytes;
    }

  private:
    mc_sess_hndl_t h{};
};

// `bytes` through a TCP connection over the loopback, in pieces of the
// transfer's size: the seconds it took.
double loopbackCopy(size_t bytes) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("loopback");
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
        std::vector<char> piece(31744, 'x');
        for (size_t sent = 0; sent < bytes;) {
            const ssize_t n = write(out, piece.data(), std::min(piece.size(), bytes - sent));
            if (n <= 0) fail("loopback write");
            sent += size_t(n);
        }
        close(out);
    });
    const int in = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(65536);
    size_t got = 0;
    for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;) got += size_t(n);
    writer.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(in);
    close(listener);
    if (got != bytes) fail("loopback short");
    return seconds;
}

// The events table through the registry face.
class Direct {
  public:
    Direct() {
        if (sr_open_tree(&tree, 0, nullptr, nullptr) != 0 ||
            sr_mount_local_tree(tree, const_cast<char*>("/Server"), const_cast<char*>(srmfx::kTree),
                                1) != 0 ||
            sr_open_table(tree, const_cast<char*>(srmfx::kEvents), 1, &table) != 0)
            fail("registry");
    }
    ~Direct() {
        sr_close_table(table);
        sr_unmount_directory(tree, const_cast<char*>("/Server"));
        sr_close_tree(tree);
    }
    void get(const qv_resource_handle_t& rh) {
        qv_value_t key, v{};
        key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&rh);
        char* name = const_cast<char*>("Status");
        qv_value_t* p = &v;
        if (sr_get_fields_by_key(table, key, QV_RSRC_HANDLE_PTR, &name, &p, 1) != 0)
            fail("direct get");
        free(v.ptr_char);
    }
    void set(const qv_resource_handle_t& rh, const char* status) {
        qv_value_t key, v{};
        key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&rh);
        char* name = const_cast<char*>("Status");
        v.ptr_char = const_cast<char*>(status);
        qv_value_t* p = &v;
        qv_data_type_t type = QV_CHAR_PTR;
        if (sr_set_fields_by_key(table, key, QV_RSRC_HANDLE_PTR, &name, &p, &type, 1) != 0)
            fail("direct set");
    }

    // A copy of the stored row of `from` added under a new handle (only
    // the add timed), then removed again: the daemon never sees it.
    double addCopy(const qv_resource_handle_t& from) {
        Row row;
        read(from, row);
        qv_resource_handle_t h{};
        cu_cluster_info_t info{};
        cu_get_cluster_info_1(&info);
        telk_rmf::RMRmcp::makeResourceHandles(srmfx::kEventClassId, info.cu_node_number, 1, 1, &h);
        row.v[SE_ResourceHandle].ptr_rsrc_handle = &h;
        const double t = timed([&] {
            if (sr_add_row(table, row.names, row.p, row.types, SE_PERS_COUNT) != 0)
                fail("direct add");
        });
        char selection[128];
        std::snprintf(selection, sizeof selection,
                      "ResourceHandle == \"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"",
                      h.header_halves[0], h.header_halves[1], h.id.id1, h.id.id2, h.id.id3,
                      h.id.id4);
        if (sr_delete_rows(table, selection) != 0) fail("direct delete");
        row.v[SE_ResourceHandle].ptr_rsrc_handle = nullptr;
        return t;
    }
    // The row's node entries and change counter written back as they are
    // (what a duplicate's update writes).
    double rewrite(const qv_resource_handle_t& of) {
        Row row;
        read(of, row);
        qv_value_t key;
        key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&of);
        return timed([&] {
            if (sr_set_fields_by_key(table, key, QV_RSRC_HANDLE_PTR, row.names + SE_ChangeCounter,
                                     row.p + SE_ChangeCounter, row.types + SE_ChangeCounter,
                                     1) != 0 ||
                sr_set_fields_by_key(table, key, QV_RSRC_HANDLE_PTR, row.names + SE_Nodes,
                                     row.p + SE_Nodes, row.types + SE_Nodes, 1) != 0)
                fail("direct rewrite");
        });
    }

  private:
    struct Row {
        qv_value_t v[SE_PERS_COUNT] = {};
        qv_value_t* p[SE_PERS_COUNT];
        char* names[SE_PERS_COUNT];
        qv_data_type_t types[SE_PERS_COUNT];
        Row() {
            for (int a = 0; a < SE_PERS_COUNT; ++a) {
                p[a] = &v[a];
                names[a] = const_cast<char*>(sePersAttrs[a].pName);
                types[a] = sePersAttrs[a].dataType;
            }
        }
        Row(const Row&) = delete;
        ~Row() {
            for (int a = 0; a < SE_PERS_COUNT; ++a)
                if (types[a] >= QV_CHAR_PTR) free(v[a].ptr_char);
        }
    };
    void read(const qv_resource_handle_t& of, Row& row) {
        qv_value_t key;
        key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&of);
        if (sr_get_fields_by_key(table, key, QV_RSRC_HANDLE_PTR, row.names, row.p, SE_PERS_COUNT) !=
            0)
            fail("direct read");
    }
    sr_opaque_handle_t tree = 0, table = 0;
};

// A report for the client library: the candidate flag and one node entry of
// 14 fields (that of the stored fixture events for a duplicate).
struct ReportValues {
    srmfx::Blocks b;
    mc_attribute_t attrs[2] = {};
    ReportValues(const std::string& code, const std::string& orig, const char* cls = "OS") {
        qv_structured_data_t* e = b.sd(NF_LastTimestamp + 1);
        for (int f = 0; f <= NF_LastTimestamp; ++f) {
            e->elements[f].data_type = seNodeDef()->fields[f].type;
            if (e->elements[f].data_type == QV_CHAR_PTR) e->elements[f].value.ptr_char = b.text("");
        }
        auto one = [&](const char* t) {
            qv_array_t* a = b.array(1);
            a->elements[0].ptr_char = b.text(t);
            return a;
        };
        e->elements[NF_CecMT].value.ptr_array = one("9117-570");
        e->elements[NF_CecMS].value.ptr_array = one("10ABCDE");
        e->elements[NF_ErrorClass].value.ptr_char = b.text(cls);
        e->elements[NF_ErrorCode].value.ptr_char = b.text(code);
        e->elements[NF_OSType].value.ptr_char = b.text("AIX");
        e->elements[NF_PartitionId].value.ptr_char = b.text("1");
        e->elements[NF_HostName].value.ptr_char = b.text("lpar1");
        e->elements[NF_OrigTimestamp].value.ptr_char = b.text(orig);
        qv_array_t* nodes = b.array(1);
        nodes->elements[0].ptr_sd = e;
        attrs[0].mc_at_name = b.text("CallHomeCandidate");
        attrs[0].mc_at_dtype = QV_CHAR_PTR;
        attrs[0].mc_at_value.ptr_char = b.text("Yes");
        attrs[1].mc_at_name = b.text("Nodes");
        attrs[1].mc_at_dtype = QV_SD_PTR_ARRAY;
        attrs[1].mc_at_value.ptr_array = nodes;
    }
};

std::string secondsAgo(long seconds) {
    char text[32];
    srm::formatEventTime(time(nullptr) - seconds, text, sizeof text);
    return text;
}

void print(const char* what, const Figures& f) {
    std::printf("  %-44s p50 %8.1f us  p99 %8.1f us\n", what, f.p50, f.p99);
}

// The switch-manager list with this console a slave of a master that
// cannot be reached (its request fails at once and pulls nothing back);
// then, interleaved: the raw class action round trip (getPrune), a new
// "OS" event defined, a new "PYM" event defined (the same define road with
// the route to the master: one lsswmanprop run under the event lock and the
// start of the request's thread), a setPymSwitchOutOfSync from an address
// the list does not hold (answered after its own list run), and one run of
// the list command as the daemon runs it.
void switchSection(int requests, std::vector<std::string>& ratios) {
    fs::create_directories("/var/qv/console");
    write_file("/var/qv/console/swman", "10.1.1.2:100:\n127.0.0.1:200:\n");
    Session s;
    qv_structured_data_t prune{};
    prune.element_count = 1;
    prune.elements[0].data_type = QV_UINT32;
    qv_resource_handle_t none{};
    auto* ask = static_cast<qv_structured_data_t*>(
        calloc(1, sizeof(qv_structured_data_t) + 3 * sizeof(qv_structured_data_element_t)));
    ask->element_count = 4;
    ask->elements[0].data_type = QV_CHAR_PTR;
    ask->elements[0].value.ptr_char = const_cast<char*>("10.9.9.9");
    ask->elements[1].data_type = QV_UINT32;
    ask->elements[2].data_type = QV_UINT32;
    ask->elements[2].value.val_uint32 = 1;
    ask->elements[3].data_type = QV_RSRC_HANDLE_PTR;
    ask->elements[3].value.ptr_rsrc_handle = &none;
    std::vector<double> action, os, pym, refused, listRun;
    for (int i = 0; i < requests; ++i) {
        action.push_back(timed([&] {
            if (s.gktAction("getPrune", &prune) != 0) fail("getPrune");
        }));
        ReportValues o("S" + std::to_string(i), secondsAgo(i));
        os.push_back(timed([&] { s.define("Zyb.ServiceEvent", o.attrs, 2); }));
        ReportValues p("P" + std::to_string(i), secondsAgo(i), "PYM");
        pym.push_back(timed([&] { s.define("Zyb.ServiceEvent", p.attrs, 2); }));
        refused.push_back(timed([&] {
            if (s.gktAction("setPymSwitchOutOfSync", ask) != 22) fail("setPymSwitchOutOfSync");
        }));
        listRun.push_back(timed([&] {
            char* argv[] = {const_cast<char*>("/opt/vyt/bin/lsswmanprop"),
                            const_cast<char*>("-t"),
                            const_cast<char*>("man"),
                            const_cast<char*>("-F"),
                            const_cast<char*>("ip:uptime:"),
                            nullptr};
            const std::string out = "/var/vyt/tmp/bench.list";
            const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
            const pid_t pid = srm::spawn(argv[0], argv, fd);
            if (fd < 0 || pid < 0 || srm::waitChild(pid) != 0) fail("lsswmanprop");
            close(fd);
            fs::remove(out);
        }));
    }
    free(ask);
    const Figures fa = figures(action), fo = figures(os), fp = figures(pym), fr = figures(refused),
                  fl = figures(listRun);
    std::printf("switch-manager routing (%d requests each):\n", requests);
    print("class action getPrune, client -> hub -> faultfocusd", fa);
    print("define, new OS event (no route)", fo);
    print("define, new PYM event (routed to the master)", fp);
    print("setPymSwitchOutOfSync refused after its list", fr);
    print("one lsswmanprop run (spawn and wait)", fl);
    char line[256];
    std::snprintf(line, sizeof line,
                  "routed PYM event: %.0f us more than an OS define (p50), %.1fx the class action "
                  "round trip; the list run alone %.1fx; setPymSwitchOutOfSync %.1fx",
                  fp.p50 - fo.p50, (fp.p50 - fo.p50) / fa.p50, fl.p50 / fa.p50, fr.p50 / fa.p50);
    ratios.push_back(line);
}

}  // namespace

int main(int argc, char** argv) {
    // "files": the transfer and call-home sections alone.
    const bool filesOnly = argc > 1 && std::string(argv[1]) == "files";
    // "switch": the routing of switch-manager events alone.
    const bool switchOnly = argc > 1 && std::string(argv[1]) == "switch";
    const int requests =
        argc > 1 && !filesOnly && !switchOnly ? std::max(20, std::atoi(argv[1])) : 400;
    pid_t master = -1;
    start_hub(&master);
    if (switchOnly) {
        std::vector<std::string> ratios;
        restart_with(0);
        switchSection(requests / 2, ratios);
        sh(kBin + "/subsyshalt -s faultfocusd");
        sh(kBin + "/subsyshalt -s samplerm");
        sh(kBin + "/subsyshalt -s qvrmc");
        qvtest::stop_controller(master);
        for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
        return 0;
    }
    std::vector<qv_resource_handle_t> samples;
    std::vector<std::string> ratios;
    // Defines per second through the hub, new events and duplicates, by the
    // number of stored events.
    std::vector<std::pair<unsigned, std::pair<double, double>>> defineRates;
    unsigned stored = 0;
    for (unsigned size : {1000u, 10000u}) {
        if (filesOnly) break;
        restart_with(size > stored ? size - stored : 0);
        stored = std::max(stored, size);
        const auto events = srmfx::StoredHandles();
        Session s;
        if (samples.empty()) {
            if (!qvtest::eventually(
                    [] {
                        return qvtest::shell(kBin + "/reslister -s Zyb.Sample:: >/dev/null 2>&1")
                                   .status == 6;
                    },
                    std::chrono::seconds(60)))
                fail("samplerm");
        }
        const auto more =
            s.define_samples(unsigned(samples.size()), size - unsigned(samples.size()));
        samples.insert(samples.end(), more.begin(), more.end());
        std::vector<double> get, set, dget, dset, sget, sset;
        // Interleaved, so that all see the same load.
        for (int i = 0; i < requests; ++i) {
            const qv_resource_handle_t& e = events[(i * 7919u) % events.size()];
            const qv_resource_handle_t& r = samples[(i * 7919u) % samples.size()];
            get.push_back(timed([&] { s.get(e, "Status"); }));
            mc_attribute_t status{const_cast<char*>("Status"), 0, QV_CHAR_PTR, {}};
            status.mc_at_value.ptr_char = const_cast<char*>(i % 2 ? "Open" : "Acknowledged");
            set.push_back(timed([&] { s.set(e, status); }));
            {
                Direct d;
                dget.push_back(timed([&] { d.get(e); }));
                dset.push_back(timed([&] { d.set(e, i % 2 ? "Open" : "Acknowledged"); }));
            }
            sget.push_back(timed([&] { s.get(r, "Value"); }));
            mc_attribute_t value{const_cast<char*>("Value"), 0, QV_INT32, {}};
            value.mc_at_value.val_int32 = i;
            sset.push_back(timed([&] { s.set(r, value); }));
        }
        // Defines: a new event each (a code of its own), a duplicate of a
        // stored event each (a report time of its own), next to samplerm's
        // defines; then the rows through the registry face.  The registry
        // face's writes come after the defines, not between them: a write
        // by another process makes the daemon read its matching index again
        // whole at its next define, which a console (the daemon the only
        // writer of its table) never pays.
        std::vector<double> fresh, dup, dadd, wset, sdef;
        for (int i = 0; i < requests; ++i) {
            ReportValues n("N" + std::to_string(size) + "-" + std::to_string(i), secondsAgo(i));
            fresh.push_back(timed([&] { s.define("Zyb.ServiceEvent", n.attrs, 2); }));
            ReportValues d("B1234567", secondsAgo(long(size) * 10 + i));
            dup.push_back(timed([&] { s.define("Zyb.ServiceEvent", d.attrs, 2); }));
            sdef.push_back(timed(
                [&] { samples.push_back(s.define_samples(unsigned(samples.size()), 1)[0]); }));
        }
        for (int i = 0; i < requests; ++i) {
            Direct r;
            dadd.push_back(r.addCopy(events[(i * 7919u) % events.size()]));
            wset.push_back(r.rewrite(events[0]));
        }
        std::printf("%u stored events (%d requests each):\n", size, requests);
        auto rate = [](const std::vector<double>& t) {
            double sum = 0;
            for (double x : t) sum += x;
            return t.size() / sum;
        };
        const Figures fn = figures(fresh), fd = figures(dup), fa = figures(dadd),
                      fs = figures(wset), fsd = figures(sdef);
        std::printf("  %-44s %8.0f /s\n", "define, new event", rate(fresh));
        print("define, new event, client -> hub -> faultfocusd", fn);
        std::printf("  %-44s %8.0f /s\n", "define, duplicate", rate(dup));
        print("define, duplicate, client -> hub -> faultfocusd", fd);
        print("add the event row, registry face", fa);
        print("write Nodes and ChangeCounter, registry face", fs);
        print("define Zyb.Sample, client -> hub -> samplerm", fsd);
        char defLine[256];
        std::snprintf(defLine, sizeof defLine,
                      "%5u events: define new %.1fx the registry add, %.1fx samplerm; duplicate "
                      "%.1fx the registry write, %.1fx samplerm (p50)",
                      size, fn.p50 / fa.p50, fn.p50 / fsd.p50, fd.p50 / fs.p50, fd.p50 / fsd.p50);
        ratios.push_back(defLine);
        defineRates.push_back({size, {rate(fresh), rate(dup)}});
        stored += unsigned(requests);
        const Figures g = figures(get), st = figures(set), dg = figures(dget), ds = figures(dset),
                      sg = figures(sget), ss = figures(sset);
        print("get Status, client -> hub -> faultfocusd", g);
        print("get Status, registry face", dg);
        print("get Value, client -> hub -> samplerm", sg);
        print("set Status, client -> hub -> faultfocusd", st);
        print("set Status, registry face", ds);
        print("set Value, client -> hub -> samplerm", ss);
        char line[256];
        std::snprintf(line, sizeof line,
                      "%5u events: get %.1fx the registry, %.2fx samplerm; set %.1fx the registry, "
                      "%.2fx samplerm (p50)",
                      size, g.p50 / dg.p50, g.p50 / sg.p50, st.p50 / ds.p50, st.p50 / ss.p50);
        ratios.push_back(line);
    }
    for (unsigned size : {10000u, 50000u}) {
        if (filesOnly) break;
        const auto [seconds, rss] = restart_with(size > stored ? size - stored : 0);
        stored = std::max(stored, size);
        std::printf("start with %u stored events: %.2f s to the first answer, RSS %ld KiB\n", size,
                    seconds, rss);
    }
    {
        // A file of the EED area served to a client through the hub, and
        // fetched by the receiving side of a collection into a new local
        // file, beside a plain stream copy over the loopback: 10 MiB, or
        // QV_BENCH_MB MiB.
        const char* mib = getenv("QV_BENCH_MB");
        const size_t size = size_t(std::max(1, std::atoi(mib ? mib : "10"))) << 20;
        const std::string file = "/var/vyt/gkt/sedata/bench.transfer";
        const std::string local = "/var/vyt/gkt/sedata/bench.fetched";
        write_file(file, std::string(size, 'e'));
        Session s;
        std::vector<double> served, fetched, plain;
        for (int i = 0; i < 5; ++i) {
            size_t bytes = 0;
            served.push_back(timed([&] { bytes = s.transfer(file.c_str()); }));
            if (bytes != size) fail("transferEEDFile short");
            fs::remove(local);
            fetched.push_back(timed([&] { bytes = s.transfer(file.c_str(), local.c_str()); }));
            if (bytes != size || fs::file_size(local) != size) fail("fetched file short");
            plain.push_back(loopbackCopy(size));
        }
        fs::remove(local);
        const double mb = double(size) / 1e6;
        const unsigned mebi = unsigned(size >> 20);
        // Figures are in microseconds.
        const Figures fserved = figures(served), ffetched = figures(fetched),
                      fplain = figures(plain);
        std::printf("transferEEDFile of %u MiB, client -> hub -> faultfocusd: %.1f MB/s (p50)\n",
                    mebi, mb / (fserved.p50 / 1e6));
        std::printf("transferEEDFile of %u MiB fetched into a local file: %.1f MB/s (p50)\n", mebi,
                    mb / (ffetched.p50 / 1e6));
        std::printf("stream copy of %u MiB over the loopback: %.1f MB/s (p50)\n", mebi,
                    mb / (fplain.p50 / 1e6));
        char line[256];
        std::snprintf(line, sizeof line,
                      "transferEEDFile of %u MiB served %.1fx, fetched %.1fx the time of a "
                      "loopback copy (p50)",
                      mebi, fserved.p50 / fplain.p50, ffetched.p50 / fplain.p50);
        ratios.push_back(line);
        fs::remove(file);
    }
    {
        // A call-home request written and handed over (the agent a program
        // that ends at once).
        std::vector<double> handed;
        const std::string text(2048, 'r');
        for (int i = 0; i < requests; ++i)
            handed.push_back(timed([&] {
                const std::string path = writeCallHomeFile(text, "/var/vyt");
                char* argv[] = {const_cast<char*>("/bin/true"), const_cast<char*>("-f"),
                                const_cast<char*>(path.c_str()), nullptr};
                if (path.empty() || srm::spawnDetached("/bin/true", argv) != 0)
                    fail("call-home request");
                fs::remove(path);
            }));
        print("call-home request of 2 KiB written, synced and handed over", figures(handed));
    }
    sh(kBin + "/subsyshalt -s faultfocusd");
    sh(kBin + "/subsyshalt -s samplerm");
    sh(kBin + "/subsyshalt -s qvrmc");
    qvtest::stop_controller(master);
    if (filesOnly) {
        for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
        return 0;
    }
    // The framework's floor, in process on a registry, class database and
    // run directories of its own.  The stopped hub's configuration goes with
    // the rest: its record of the database it loaded (mc.cdb_vers) would
    // make the framework refuse the other database the benchmark installs.
    for (const char* dir :
         {"/var/qv/IW/registry", "/var/qv/IW/run", "/var/qv/IW/log", "/var/qv/IW/cfg"})
        fs::remove_all(dir);
    const auto floor = qvtest::shell(bin_of("rmf_define_bench") + " " + std::to_string(requests),
                                     {.merge_stderr = true});
    std::printf("rmf_define_bench (in process, the framework's define):\n%s", floor.out.c_str());
    if (floor.status != 0) fail("rmf_define_bench failed");
    // Its rows: the size of the class, then defines per second.
    std::map<unsigned, double> floorRates;
    std::istringstream rows(floor.out);
    for (std::string line; std::getline(rows, line);) {
        unsigned size = 0;
        double perSecond = 0;
        if (std::sscanf(line.c_str(), "%u %lf", &size, &perSecond) == 2 && perSecond > 0)
            floorRates[size] = perSecond;
    }
    for (const auto& [size, byHub] : defineRates) {
        const auto at = floorRates.find(size);
        if (at == floorRates.end())
            fail("rmf_define_bench printed no row of " + std::to_string(size));
        char line[256];
        std::snprintf(line, sizeof line,
                      "%5u events: define new %.1fx, duplicate %.1fx the framework's in-process "
                      "define into %u rows (means)",
                      size, at->second / byHub.first, at->second / byHub.second, size);
        ratios.push_back(line);
    }
    std::printf("ratios:\n");
    for (const std::string& r : ratios) std::printf("  %s\n", r.c_str());
    return 0;
}
