// The node groups' expansion and the hub's node-group table under load:
//
//   tools/sandbox build/bin/vivid_nodegroup_bench [ROUNDS [NODES [GROUPS]]]
//                                                 (defaults 5, 1000, 100)
//
// nodekeeperd started by the hub under the subsystem controller (no time
// scale), NODES managed nodes, GROUPS groups: half of them select every
// node ("*"), the other half each list one of those and a node of their
// own (validated).  Then ROUNDS times: a node is created and the time until
// a nested group's ExpMemberList holds it, and until the hub's node-group
// table does, is measured, reported beside the debounce of the
// re-expansion (1 s, the floor).  Last, the daemon is restarted ROUNDS
// times; each start writes the whole table, whose time the daemon traces,
// next to the node-table library's own whole write of a table of the same
// size from this program.
// Not a test.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "nodetabs/di_table.h"
#include "resclient/mc_api.h"
#include "rm_node.h"
#include "vivid/vivid_messages.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kBin = QV_BIN_DIR;
const rmnode::Manager kVivid{"nodekeeperd", "Zyb.VIVID"};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "vivid_nodegroup_bench: %s\n", what.c_str());
    std::exit(1);
}

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool Define(mc_sess_hndl_t s, const char* cls, std::vector<mc_attribute_t> attrs) {
    mc_define_rsrc_rsp_t* r = nullptr;
    const bool ok = mc_define_resource_bp_1(s, &r, cls, attrs.data(), qv_uint32_t(attrs.size()),
                                            nullptr) == 0 &&
                    r != nullptr && r->mc_error.mc_errnum == 0;
    if (r != nullptr) mc_free_response_1(r);
    return ok;
}

mc_attribute_t Str(const char* name, const std::string& value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_CHAR_PTR;
    a.mc_at_value.ptr_char = const_cast<char*>(value.c_str());
    return a;
}

mc_attribute_t U32(const char* name, uint32_t value) {
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_UINT32;
    a.mc_at_value.val_uint32 = value;
    return a;
}

bool Node(mc_sess_hndl_t s, const std::string& host) {
    return Define(s, "Zyb.ManagedNode", {Str("Hostname", host)});
}

// Whether the group's ExpMemberList holds the name.
bool Holds(mc_sess_hndl_t s, const std::string& group, const std::string& name) {
    const std::string sel = "Name==\"" + group + "\"";
    char* names[] = {const_cast<char*>("ExpMemberList")};
    mc_query_rsp_t* r = nullptr;
    qv_uint32_t n = 0;
    bool found = false;
    if (mc_query_p_select_bp_1(s, &r, &n, "Zyb.NodeGroup", sel.c_str(), names, 1) == 0 && n == 1 &&
        r[0].mc_attr_count == 1) {
        const qv_array_t* a = r[0].mc_attrs[0].mc_at_value.ptr_array;
        for (uint32_t i = 0; a && i < a->element_count && !found; ++i)
            found = name == a->elements[i].ptr_char;
    }
    if (r != nullptr) mc_free_response_1(r);
    return found;
}

std::string GroupTable() {
    di_table_handle_t h = nullptr;
    if (di_init_table_1(DI_TABLE_OP_DUMP, &h) != 0) return "";
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    di_ngn_dump_table_1(h, out);
    std::fclose(out);
    di_free_table_1(h);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The library's own whole write of `groups` entries of `nodes` names.
double LibraryWrite(const std::vector<std::string>& names, int groups, int nodes) {
    std::vector<const char*> list;
    for (int i = 0; i < nodes; ++i) list.push_back(names[size_t(i)].c_str());
    const auto start = Clock::now();
    di_table_handle_t h = nullptr;
    if (di_init_table_1(DI_TABLE_OP_REPLACE, &h) != 0) Fail("di_init_table_1");
    di_ngn_null_table_1(h);
    for (int g = 0; g < groups; ++g) {
        const std::string name = "L" + std::to_string(g);
        di_ngn_table_entry_1(h, name.c_str(), list.data(), uint32_t(list.size()));
    }
    const int rc = di_refresh_table_1(h);
    di_free_table_1(h);
    if (rc != 0 && rc != DI_ENOENTRIES) Fail("di_refresh_table_1 " + std::to_string(rc));
    return Since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int nodes = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int groups = argc > 3 ? std::atoi(argv[3]) : 100;
    if (rounds <= 0 || nodes <= 0 || groups < 2) Fail("ROUNDS, NODES, GROUPS must be positive");
    if (std::getenv("QV_SANDBOX") == nullptr) Fail("run it in the sandbox (tools/sandbox)");
    const std::string nls = "/var/qv/nls";
    if (std::string e = rmnode::makeCatalogue(nls + "/Zyb.VIVID.cat", vivid::cu_mesgtbl_VIVID_set,
                                              int(vivid::kMessageSlots));
        !e.empty())
        Fail(e);
    pid_t master = -1;
    if (std::string e = rmnode::prepare(
            master, {kVivid},
            "QV_TIME_SCALE=1 NLSPATH=" + nls + "/%N QV_SEC_CONFIG=" + rmnode::kSecConfig);
        !e.empty())
        Fail(e);
    rmnode::fresh({kVivid});
    auto startHub = [] {
        const std::string hub =
            rmnode::shell(kBin + "/subsysstart -s qvrmc -e '" + rmnode::hubEnvironment("1") + "'");
        if (!qvtest::eventually([] {
                return rmnode::program("deflister", {"-c", "Zyb.NodeGroup"}).status == 0;
            }))
            Fail("the hub does not answer: " + hub);
    };
    startHub();

    qv_contact_t local{};
    local.type = QV_CONTACT_LOCAL;
    mc_sess_hndl_t s{};
    if (mc_start_session_2(&local, 1, MC_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) Fail("no session");
    std::vector<std::string> hosts;
    for (int i = 0; i < nodes; ++i) {
        hosts.push_back("n" + std::to_string(i) + ".bench");
        if (!Node(s, hosts.back())) Fail("a node define failed");
    }
    const int half = groups / 2;
    for (int g = 0; g < half; ++g)
        if (!Define(s, "Zyb.NodeGroup",
                    {Str("Name", "D" + std::to_string(g)), Str("SelectStr", "*")}))
            Fail("a selection group define failed");
    for (int g = half; g < groups; ++g) {
        std::string d = "+D" + std::to_string(g - half);
        char* members[] = {d.data(), hosts[size_t(g % nodes)].data()};
        auto* list =
            static_cast<qv_array_t*>(std::calloc(1, sizeof(qv_array_t) + sizeof(qv_value_t)));
        list->element_count = 2;
        list->elements[0].ptr_char = members[0];
        list->elements[1].ptr_char = members[1];
        mc_attribute_t m{};
        m.mc_at_name = const_cast<char*>("MemberList");
        m.mc_at_dtype = QV_CHAR_PTR_ARRAY;
        m.mc_at_value.ptr_array = list;
        const bool ok = Define(s, "Zyb.NodeGroup",
                               {Str("Name", "G" + std::to_string(g)), m, U32("ValidateNodes", 1)});
        std::free(list);
        if (!ok) Fail("a nested group define failed");
    }
    const std::string nested = "G" + std::to_string(groups - 1);
    sleep(2);  // the defines' re-expansion is done

    double toList = 0, toTable = 0;
    for (int k = 0; k < rounds; ++k) {
        const std::string host = "late" + std::to_string(k);
        const auto t0 = Clock::now();
        if (!Node(s, host)) Fail("a node define failed");
        while (!Holds(s, nested, host))
            if (Since(t0) > 60) Fail("the group never held the new node");
        toList += Since(t0);
        const std::string entry = "Node Name = " + host + "\n";
        while (GroupTable().find(entry) == std::string::npos)
            if (Since(t0) > 60) Fail("the table never held the new node");
        toTable += Since(t0);
        sleep(2);
    }
    mc_end_session_1(s);

    // Each start writes the whole table; the daemon says how long it took.
    double daemonWrite = 0;
    int written = 0;
    const std::regex took("sendAllNodeGroupsMONITORD: (\\d+) groups written in (\\d+) us");
    auto traced = [&](std::string& last) {
        const std::string t = rmnode::managerTrace(kVivid);
        size_t n = 0;
        for (auto it = std::sregex_iterator(t.begin(), t.end(), took); it != std::sregex_iterator();
             ++it, ++n)
            last = (*it)[2];
        return n;
    };
    for (int k = 0; k < rounds; ++k) {
        std::string last;
        rmnode::shell(kBin + "/subsyshalt -s nodekeeperd");
        rmnode::inoperative("nodekeeperd");
        rmnode::shell(kBin + "/subsysstart -s nodekeeperd");
        rmnode::program("reslister", {"-c", "Zyb.NodeGroup::Variety"});
        // The class is made, and the table written, before the request is
        // answered: the last write traced is this start's.
        if (!qvtest::eventually([&] { return traced(last) > 0; })) Fail("no whole write traced");
        daemonWrite += std::stod(last) / 1e6;
        ++written;
    }
    // The same size: every node and the late ones in each group.
    std::vector<std::string> all = hosts;
    for (int k = 0; k < rounds; ++k) all.push_back("late" + std::to_string(k));
    double libraryWrite = 0;
    for (int k = 0; k < rounds; ++k) libraryWrite += LibraryWrite(all, groups, int(all.size()));
    rmnode::shell(kBin + "/subsyshalt -s qvrmc");
    rmnode::inoperative("nodekeeperd");

    std::printf("%d nodes, %d groups (%d selecting every node, %d nesting one of them)\n", nodes,
                groups, half, groups - half);
    std::printf("  node created -> nested group's ExpMemberList  %.3f s   (debounce 1.000 s)\n",
                toList / rounds);
    std::printf("  node created -> hub's node-group table         %.3f s\n", toTable / rounds);
    std::printf("  whole table: nodekeeperd %.1f/s, nodetabs alone %.1f/s, ratio %.2f\n",
                written / daemonWrite, rounds / libraryWrite,
                (written / daemonWrite) / (rounds / libraryWrite));
    return 0;
}
