// The generic resource class of a class definition, in process over real
// registry trees: define, undefine, get and set with the error codes of
// their requests, aggregates and constituents in a cluster, enumeration,
// validation and binding, and the version object's hooks when buffers of
// one version object are applied and committed by another (records, and
// whole tables of a node caught up).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cdb_fixture.h"
#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "rmf/RMClasses.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"
#include "rmf_test_cdb.h"
#include "trace_file_reader.h"

using namespace telk_rmf;

namespace {

// ---- the class --------------------------------------------------------------------------

const int32_t kZero = 0;
const uint32_t kOne = 1;
enum : int {
    kName = 0,
    kRH = 1,
    kNodes = 2,
    kType = 3,
    kVariety = 4,
    kAgg = 5,
    kValue = 6,
    kFixedText = 7,
    kPers = 8
};
RMPersAttrDefs ClassAttrs[] = {{"Level", QV_INT32, nullptr, &kZero, 1, 0, 2},
                               {"Note", QV_INT32, nullptr, &kZero, 1, 0, 2}};
RMPersAttrDefs ResAttrs[] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0, 2},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x1000, 2},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0, 2},
    {"ResourceType", QV_UINT32, nullptr, nullptr, 0, 0, 2},
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0, 2},
    {"AggregateResource", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, 2},
    {"Value", QV_INT32, nullptr, &kZero, 1, 0, 2},
    {"Fixed", QV_CHAR_PTR, nullptr, nullptr, 0, 0x20, 2},
};
RMDynAttrDefs DynClassAttrs[] = {{"ResourceDefined", QV_INT32, nullptr, 2, 0, 2},
                                 {"ResourceUndefined", QV_INT32, nullptr, 2, 0, 2}};
RMDynAttrDefs DynResAttrs[] = {{"ConfigChanged", QV_INT32, nullptr, 2, 0, 2},
                               {"Counter", QV_UINT32, nullptr, 2, 0, 2}};
// Resource control points are made from the handle and "Value".
const unsigned char ReqdRcp[] = {(1 << kRH) | (1 << kValue)};

RMClassDef SampleDef() {
    RMClassDef d{};
    d.pClassName = "Zyb.Sample";
    d.properties = 1;  // unique names
    d.pReqdRcpAttrs = ReqdRcp;
    d.pPersClassAttrs = ClassAttrs;
    d.persClassAttrCount = 2;
    d.pPersResAttrs = ResAttrs;
    d.persResAttrCount = kPers;
    d.pDynClassAttrs = DynClassAttrs;
    d.dynClassAttrCount = 2;
    d.pDynResAttrs = DynResAttrs;
    d.dynResAttrCount = 2;
    return d;
}

// ---- answers -------------------------------------------------------------------------------

std::string Code(cu_error_t* e) {
    if (e == nullptr) return "ok";
    char b[32];
    snprintf(b, sizeof b, "0x%x", e->cu_error_id);
    return b;
}
std::string Text(cu_error_t* e) {
    return e && e->cu_msg_default ? std::string(e->cu_msg_default).substr(0, 8) : "";
}

struct DefineResp : RMDefineResourceResponse {
    qv_resource_handle_t handle{};
    std::string code = "none", text;
    int defineResourceResponse(qv_resource_handle_t* h, cu_error_t* e) override {
        if (h) handle = *h;
        code = Code(e);
        text = Text(e);
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

// The answers of list-shaped requests, one line each.
struct Lines {
    std::vector<std::string> lines;
    void add(const std::string& s) { lines.push_back(s); }
};
#define RMF_TEST_COMMON                                                   \
    int redirectResponse(unsigned long long) override { return 0; }       \
    int getClientLocale(rm_get_locale_type_t, int, char** out) override { \
        *out = nullptr;                                                   \
        return 0;                                                         \
    }                                                                     \
    int responseComplete() override {                                     \
        add("complete");                                                  \
        return 0;                                                         \
    }

std::string Value(rm_attribute_value_t& v) {
    switch (v.rm_data_type) {
        case QV_INT32:
            return std::to_string(v.rm_value.val_int32);
        case QV_UINT32:
            return std::to_string(v.rm_value.val_uint32);
        case QV_CHAR_PTR:
            return v.rm_value.ptr_char ? v.rm_value.ptr_char : "(null)";
        case QV_UINT64_ARRAY: {
            std::string s = "{";
            for (uint32_t i = 0; v.rm_value.ptr_array && i < v.rm_value.ptr_array->element_count;
                 ++i)
                s += (i ? " " : "") + std::to_string(v.rm_value.ptr_array->elements[i].val_uint64);
            return s + "}";
        }
        default:
            return "type " + std::to_string(v.rm_data_type);
    }
}

struct ValueResp : RMAttributeValueResponse, Lines {
    RMF_TEST_COMMON
    int attributeValueResponse(rm_attribute_value_t* v, unsigned int n) override {
        for (unsigned i = 0; i < n; ++i)
            add("value " + std::to_string(v[i].rm_attribute_id) + " " + Value(v[i]));
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t* e) override {
        add("error " + std::to_string(id) + " " + Code(e));
        return 0;
    }
    int attributeValueWarningResponse(cu_error_t* e, rm_attribute_value_t* v) override {
        add("warning " + std::to_string(v->rm_attribute_id) + " " + Code(e) +
            (v->rm_data_type == QV_UNKNOWN ? " no value" : ""));
        return 0;
    }
};

struct IdResp : RMAttributeIdResponse, Lines {
    RMF_TEST_COMMON
    int attributeIdResponse(int id, cu_error_t* e) override {
        add(std::to_string(id) + " " + Code(e));
        return 0;
    }
};

struct UndefineResp : RMUndefineResourcesResponse, Lines {
    RMF_TEST_COMMON
    int undefineResourcesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        add(Code(e));
        return 0;
    }
};

struct EnumResp : RMEnumResourcesResponse, Lines {
    RMF_TEST_COMMON
    std::vector<qv_resource_handle_t> handles;
    int enumResourcesResponse(qv_resource_handle_t* h) override {
        handles.push_back(*h);
        add("handle");
        return 0;
    }
    int responseCompleteError(cu_error_t* e) override {
        add("complete " + Code(e));
        return 0;
    }
};

struct ValidateResp : RMValidateResourceHandlesResponse, Lines {
    RMF_TEST_COMMON
    int validateResourceHandlesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        add(Code(e));
        return 0;
    }
};

struct BindResp : RMBindRCPResponse, Lines {
    int bindRCPResponse(void*, RMRcp*) override {
        add("bound");
        return 0;
    }
    int bindRCPErrorResponse(void*, cu_error_t* e) override {
        add(Code(e));
        return 0;
    }
    int responseComplete() override {
        add("complete");
        return 0;
    }
};

// ---- the control points --------------------------------------------------------------------

// A class whose resources get an RCP each; the hooks are logged.
class SampleRccp : public RMRccp {
  public:
    SampleRccp(RMClassDef* def, RMRmcp* rmcp) : RMRccp(def, rmcp, 0) {}
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t* v, unsigned int n) override;
    void newResourceApplied(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int n,
                            qv_structured_data_t* o) override {
        hooks.push_back("newApplied " + std::to_string(n) + (o ? " options" : ""));
    }
    void newResourceCommitted(qv_resource_handle_t*, rm_attribute_value_t*, unsigned int,
                              qv_structured_data_t*) override {
        hooks.push_back("newCommitted");
        if (throwInCommit) throw RMOperError("test", __LINE__, "test", "hook", 1);
    }
    void delResourceCommitted(qv_resource_handle_t*, qv_structured_data_t*) override {
        hooks.push_back("delCommitted");
    }
    void chgClassCommitted(rm_attribute_value_t* v, unsigned int n,
                           qv_structured_data_t*) override {
        for (unsigned i = 0; i < n; ++i)
            hooks.push_back("chgClassCommitted " + std::to_string(v[i].rm_attribute_id) + " " +
                            Value(v[i]));
    }
    // Class-level dynamic values reported by the commits; a start of
    // monitoring gets a value for ResourceUndefined (1) only.
    void reportDynAttributeValues(int* ids, unsigned int n,
                                  RMAttributeValueResponse* resp) override {
        for (unsigned i = 0; i < n; ++i) {
            delivered.push_back("report " + std::to_string(ids[i]));
            if (resp == nullptr || ids[i] != 1) continue;
            rm_attribute_value_t v{};
            v.rm_attribute_id = 1;
            v.rm_data_type = QV_INT32;
            v.rm_value.val_int32 = 7;
            resp->attributeValueResponse(&v, 1);
        }
    }
    std::vector<std::string> hooks;
    std::vector<std::string> delivered;  // reports and notifications while bound
    bool throwInCommit = false;
    // createRCP makes its RCP through RMNewRcp, as the managers do, rather
    // than by a plain new.
    bool viaNewRcp = false;
    // Called by each of its RCPs' constructors past the base's (which lists
    // the RCP), before it sets its own members.
    std::function<void(const qv_resource_handle_t*)> making;
    // Called by createRCP with the RCP it made, before it returns it.
    std::function<void(RMRcp*)> created;
};

class SampleRcp : public RMRcp {
  public:
    SampleRcp(qv_resource_handle_t* h, RMRccp* rccp, rm_attribute_value_t* v, unsigned int n)
        : RMRcp(h, rccp, v, n) {
        if (auto& making = static_cast<SampleRccp*>(rccp)->making) making(h);
        for (unsigned i = 0; i < n; ++i)
            if (v[i].rm_attribute_id == kValue) value = v[i].rm_value.val_int32;
    }
    void chgResourceCommitted(rm_attribute_value_t* v, unsigned int n,
                              qv_structured_data_t*) override {
        for (unsigned i = 0; i < n; ++i)
            if (v[i].rm_attribute_id == kValue) value = v[i].rm_value.val_int32;
        ++changes;
    }
    int value = -1;
    int changes = 0;
};

RMRcp* SampleRccp::createRCP(qv_resource_handle_t* h, rm_attribute_value_t* v, unsigned int n) {
    hooks.push_back("createRCP " + std::to_string(n));
    RMRcp* rcp = viaNewRcp ? RMNewRcp<SampleRcp>(h, this, v, n) : new SampleRcp(h, this, v, n);
    if (created) created(rcp);
    return rcp;
}

// ---- values of requests ----------------------------------------------------------------------

rm_attribute_value_t Str(int id, const char* s) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_CHAR_PTR;
    v.rm_value.ptr_char = const_cast<char*>(s);
    return v;
}
rm_attribute_value_t Int(int id, int32_t n) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_INT32;
    v.rm_value.val_int32 = n;
    return v;
}
// The ResourceHandle attribute of a row.
rm_attribute_value_t Handle(qv_resource_handle_t* h) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = kRH;
    v.rm_data_type = QV_RSRC_HANDLE_PTR;
    v.rm_value.ptr_rsrc_handle = h;
    return v;
}
rm_attribute_value_t U32(int id, uint32_t n) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_UINT32;
    v.rm_value.val_uint32 = n;
    return v;
}
struct Nodes {
    explicit Nodes(std::vector<uint64_t> n) : mem(8 + 8 * (n.empty() ? 1 : n.size())) {
        auto* a = reinterpret_cast<qv_array_t*>(mem.data());
        a->element_count = static_cast<uint32_t>(n.size());
        for (size_t i = 0; i < n.size(); ++i) a->elements[i].val_uint64 = n[i];
    }
    rm_attribute_value_t value() {
        rm_attribute_value_t v{};
        v.rm_attribute_id = kNodes;
        v.rm_data_type = QV_UINT64_ARRAY;
        v.rm_value.ptr_array = reinterpret_cast<qv_array_t*>(mem.data());
        return v;
    }
    std::vector<uint64_t> mem;
};

// ---- the fixture -------------------------------------------------------------------------------

class Generic : public ::testing::Test {
  protected:
    // cluster: the node's cluster ("IW": none); kept: another class kept
    // in the class's version object (id 2).
    void start(const char* cluster, RMClassDef* kept = nullptr) {
        std::setlocale(LC_ALL, "C.UTF-8");
        ASSERT_EQ(0, qvtest::shell("rm -rf /var/qv/IW /var/qv/Beta && "
                                   "mkdir -p /var/qv/IW/cfg /var/qv/IW/lck/mc /var/qv/IW/soc/mc "
                                   "/var/qv/IW/registry/local_tree /var/qv/Beta/cfg "
                                   "/var/qv/Beta/registry/local_tree && "
                                   "chmod 0755 /var/qv/IW/lck/mc")
                         .status);
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/IW/cfg/mc.cdb"));
        ASSERT_TRUE(mgrlink_test::write_cdb(kDescription, "/var/qv/Beta/cfg/mc.cdb"));
        if (strcmp(cluster, "IW") != 0) {
            setenv("NODEUTIL_STANDIN_CLUSTER_ID", cluster, 1);
            setenv("NODEUTIL_STANDIN_CLUSTER_NAME", cluster, 1);
        }
        // The framework's error records go to a file of the test's own: an
        // internal error (a reservation given back that was never taken, say)
        // answers nothing to the caller, so only its record shows it.
        trace = trtest::temp_file_path("rmfgeneric");
        ASSERT_EQ(0, tr_set_filename_1(trace.c_str()));
        ASSERT_EQ(0, tr_set_trace_levels_1("_RMF:Errors=1"));
        rmcp = new RMRmcp("TestRM", 1, nullptr, 0, 1);
        if (kept != nullptr) {
            RMVuObject objects[] = {{kRmVuClass, 1, &def}, {kRmVuClass, 2, kept}};
            new RMVerUpd(objects, 2, rmcp, cluster, nullptr);  // the node's, with rmcp
        }
        rccp = new SampleRccp(&def, rmcp);
        vu = rccp->getVerUpd();
    }
    void SetUp() override { start("IW"); }
    void TearDown() override {
        delete rmcp;  // the class control points and version objects with it
        unsetenv("NODEUTIL_STANDIN_CLUSTER_ID");
        unsetenv("NODEUTIL_STANDIN_CLUSTER_NAME");
        EXPECT_EQ(std::vector<std::string>{}, internalErrors());
        tr_set_trace_levels_1("_RMF:*=0");
        tr_set_filename_1(nullptr);
        unlink(trace.c_str());
    }
    // The routines of the framework's internal error records so far.
    std::vector<std::string> internalErrors() {
        std::vector<std::string> routines;
        if (trace.empty()) return routines;
        tr_flush_1();
        const std::vector<uint8_t> f = trtest::read_file(trace);
        bool ok = false;
        // An error record of the trace file: its error id, and the offset
        // of its routine's name in the record.
        constexpr uint16_t kErrorRecord = 14;
        constexpr uint32_t kErrorId = 32, kErrorRoutine = 40;
        for (const trtest::Rec& r : trtest::used_records(f, ok)) {
            if (r.component != "_RMF" || r.type != kErrorRecord || r.length < kErrorRoutine + 4 ||
                int(trtest::u32(f, r.offset + kErrorId)) != kRmfInternalErrorCode)
                continue;
            const uint32_t routine = trtest::u32(f, r.offset + kErrorRoutine);
            routines.push_back(
                routine != 0 && routine < r.length
                    ? std::string(reinterpret_cast<const char*>(f.data()) + r.offset + routine)
                    : std::string("?"));
        }
        return routines;
    }

    DefineResp define(std::vector<rm_attribute_value_t> v) {
        DefineResp r;
        rccp->defineResource(&r, nullptr, v.data(), static_cast<unsigned>(v.size()));
        return r;
    }
    unsigned long long version() {
        unsigned long long v = 0;
        vu->getCommittedVersion(&v);
        return v;
    }
    int rows() {
        RMTableMetadata* m = rccp->getResourceTable()->getMetadata(0);
        const int n = m->number_of_rows;
        rccp->getResourceTable()->freeMetadata(m);
        return n;
    }
    // One attribute of a stored resource, as text.
    std::string stored(const qv_resource_handle_t& h, int id) {
        qv_value_t key, v{};
        key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(&h);
        rccp->getResourceTable()->getFieldByKey(key, QV_RSRC_HANDLE_PTR,
                                                const_cast<char*>(ResAttrs[id].pName), &v);
        rm_attribute_value_t e{id, ResAttrs[id].dataType, v};
        std::string s = ResAttrs[id].dataType == QV_RSRC_HANDLE_PTR
                            ? (v.ptr_rsrc_handle && cu_rsrc_is_fixed_1(v.ptr_rsrc_handle) ? "fixed"
                               : v.ptr_rsrc_handle &&
                                       memcmp(v.ptr_rsrc_handle, cu_ptr_invld_rsrc_hndl_1, 20) == 0
                                   ? "invalid"
                                   : "floating")
                            : Value(e);
        if (ResAttrs[id].dataType >= QV_CHAR_PTR) free(v.ptr_char);
        return s;
    }
    // The peer's rows of those handles, named so, with Value from value on
    // (a commit each), and what it builds for this node from its versions
    // (nullptr: nothing).
    void* peerChanges(RMVerUpd& peer, std::vector<qv_resource_handle_t>& hs,
                      const std::vector<std::string>& names, int value) {
        for (size_t i = 0; i < hs.size(); ++i) {
            rm_attribute_value_t rh{};
            rh.rm_attribute_id = kRH;
            rh.rm_data_type = QV_RSRC_HANDLE_PTR;
            rh.rm_value.ptr_rsrc_handle = &hs[i];
            std::vector<rm_attribute_value_t> row = {Str(kName, names[i].c_str()),
                                                     Int(kValue, value + int(i)), rh};
            peer.addResource(1, &hs[i], row.data(), 3, nullptr);
            peer.doUpdates(nullptr);
        }
        void* mine = nullptr;
        unsigned mineLen = 0;
        vu->getVersions(&mine, &mineLen);
        void* buffer = nullptr;
        unsigned length = 0;
        peer.bldChanges(mine, &buffer, &length);
        return buffer;
    }
    // A copy of the updates a version object has recorded, which it forgets.
    static std::vector<unsigned char> takeUpdates(RMVerUpd& from) {
        void* buffer = nullptr;
        unsigned length = 0;
        from.getUpdates(&buffer, &length);
        std::vector<unsigned char> copy(static_cast<unsigned char*>(buffer),
                                        static_cast<unsigned char*>(buffer) + length);
        from.clearUpdates();
        return copy;
    }
    // The RCPs of that handle the class's walk finds.
    int listed(const qv_resource_handle_t& want) {
        struct Count {
            const qv_resource_handle_t* want;
            int n;
        } c{&want, 0};
        rccp->enumerateRcps(
            [](void* u, RMRcp* rcp, int) {
                auto* c = static_cast<Count*>(u);
                c->n += cu_rsrcs_are_same_1(c->want, rcp->getResourceHandle()) ? 1 : 0;
                return 1;
            },
            &c);
        return c.n;
    }
    // The handles of the rows whose AggregateResource is h.
    std::vector<qv_resource_handle_t> constituents(const qv_resource_handle_t& h) {
        std::vector<qv_resource_handle_t> out;
        char* col[] = {const_cast<char*>("ResourceHandle")};
        RMBaseTable* sel = rccp->getResourceTable()->select(col, 1, "AggregateResource == $RH", &h);
        RMTableMetadata* m = sel->getMetadata(0);
        for (int i = 0; i < m->number_of_rows; ++i) {
            qv_value_t v{};
            sel->getFieldByIndex(static_cast<unsigned>(i), col[0], &v);
            out.push_back(*v.ptr_rsrc_handle);
            free(v.ptr_rsrc_handle);
        }
        sel->freeMetadata(m);
        sel->getTree()->closeTable(sel);
        return out;
    }

    RMClassDef def = SampleDef();
    RMRmcp* rmcp = nullptr;
    SampleRccp* rccp = nullptr;
    RMVerUpd* vu = nullptr;
    std::string trace;
};

TEST_F(Generic, DefineOutsideAClusterAndTheNameRules) {
    DefineResp a = define({Str(kName, "a"), Int(kValue, 5)});
    ASSERT_EQ("ok", a.code);
    EXPECT_EQ(1, rows());
    EXPECT_EQ(1u, version() >> 32) << std::hex << version();
    EXPECT_EQ(0, access("/var/qv/IW/registry/TestRM.vu", F_OK));
    EXPECT_TRUE(cu_rsrc_is_fixed_1(&a.handle)) << "outside a cluster every resource is fixed";
    EXPECT_EQ("{" + std::to_string(rmcp->getNodeId()) + "}", stored(a.handle, kNodes));
    EXPECT_EQ("0", stored(a.handle, kType));
    EXPECT_EQ("1", stored(a.handle, kVariety)) << "the attribute's default";
    EXPECT_EQ("invalid", stored(a.handle, kAgg));
    // The RCP is made at commit, from the handle and the value.
    auto* rcp = static_cast<SampleRcp*>(rccp->findRcpByHandle(&a.handle));
    ASSERT_NE(nullptr, rcp);
    EXPECT_EQ(5, rcp->value);
    EXPECT_EQ((std::vector<std::string>{"newApplied 7", "createRCP 1", "newCommitted"}),
              rccp->hooks);

    const unsigned long long before = version();
    Nodes two({1, 2});
    rm_attribute_value_t takenHandle{};
    takenHandle.rm_attribute_id = kRH;
    takenHandle.rm_data_type = QV_RSRC_HANDLE_PTR;
    takenHandle.rm_value.ptr_rsrc_handle = &a.handle;
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> values;
        const char* code;
        const char* text;
    } cases[] = {
        {"the same name", {Str(kName, "a")}, "0x18024", "2645-041"},
        {"type 1 outside a cluster", {Str(kName, "b"), U32(kType, 1)}, "0x18029", "2645-046"},
        {"wrong data type", {Int(kName, 1)}, "0x10014", "2610-820"},
        {"unknown attribute", {Int(kPers, 1)}, "0x10006", "2610-806"},
        {"an attribute twice", {Int(kValue, 1), Int(kValue, 2)}, "0x18004", "2645-038"},
        {"a fixed resource on two nodes", {two.value()}, "0x1802a", "2645-047"},
        // Refused by the table at apply: answered with that error, never
        // with an empty one a client takes for success.
        {"the handle of another resource", {Str(kName, "b"), takenHandle}, "0xc", "2641-213"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        DefineResp r = define(c.values);
        EXPECT_EQ(c.code, r.code);
        EXPECT_EQ(c.text, r.text);
    }
    EXPECT_EQ(before, version()) << "a refused define records nothing";
    EXPECT_EQ(1, rows());

    // A name holding a quote and a directive is stored as it is and then
    // counts as taken; it neither breaks nor bypasses the check.
    const char* odd = "x\" || Name != \"$S";
    ASSERT_EQ("ok", define({Str(kName, odd)}).code);
    DefineResp again = define({Str(kName, odd)});
    EXPECT_EQ("0x18024", again.code);
    EXPECT_EQ("ok", define({Str(kName, "x")}).code);
    EXPECT_EQ(3, rows());
}

// The names of the resource table's rows, sorted: as the class's cached
// copy holds them, or as the registry's table holds them.
std::vector<std::string> Names(RMBaseTable* t) {
    std::vector<std::string> out;
    RMTableMetadata* m = t->getMetadata(0);
    for (int i = 0; i < m->number_of_rows; ++i) {
        qv_value_t v{};
        t->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("Name"), &v);
        out.emplace_back(v.ptr_char ? v.ptr_char : "(null)");
        free(v.ptr_char);
    }
    t->freeMetadata(m);
    std::sort(out.begin(), out.end());
    return out;
}

// The cached copy takes a committed define's row and keeps an index of the
// names; renames and undefines must reach both, or a taken name would be
// given twice or a freed one refused.
TEST_F(Generic, TakenNamesFollowDefinesRenamesAndUndefines) {
    DefineResp a = define({Str(kName, "a")});
    ASSERT_EQ("ok", a.code);
    DefineResp b = define({Str(kName, "b")});
    ASSERT_EQ("ok", b.code);
    RMRcp* rcp = rccp->findRcpByHandle(&a.handle);
    ASSERT_NE(nullptr, rcp);
    auto rename = [&](const char* to) {
        IdResp r;
        rm_attribute_value_t v = Str(kName, to);
        rcp->setAttributeValues(&r, &v, 1);
        return r.lines;
    };
    auto undefine = [&](qv_resource_handle_t h) {
        UndefineResp u;
        rccp->undefineResources(&u, nullptr, &h, 1);
        return u.lines;
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<const char*, const char*>> defines;  // name, code
    } steps[] = {
        {"names defined after the index was built", [] {}, {{"a", "0x18024"}, {"b", "0x18024"}}},
        {"a renamed to c",
         [&] {
             EXPECT_EQ((std::vector<std::string>{"0 ok", "complete"}), rename("c"));
         },
         {{"c", "0x18024"}, {"a", "ok"}, {"a", "0x18024"}}},
        {"b undefined",
         [&] {
             EXPECT_EQ((std::vector<std::string>{"ok", "complete"}), undefine(b.handle));
         },
         {{"b", "ok"}, {"b", "0x18024"}, {"d", "ok"}}},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        for (auto& [name, code] : s.defines)
            EXPECT_EQ(code, define({Str(kName, name)}).code) << name;
    }
    // The copy holds exactly the rows of the registry's table.
    RMBaseTable* cached = rccp->getResourceTable();
    RMTree* tree = cached->getTree();
    tree->mountTree();
    RMBaseTable* server = tree->openServerTable(cached->getTableName(), 1);
    const std::vector<std::string> want{"a", "b", "c", "d"};
    EXPECT_EQ(want, Names(server));
    tree->closeTable(server);
    tree->unmountTree();
    EXPECT_EQ(want, Names(cached));
}

// Every row of a table as "Name=Value", sorted.
std::vector<std::string> NamesAndValues(RMBaseTable* t) {
    std::vector<std::string> out;
    RMTableMetadata* m = t->getMetadata(0);
    for (int i = 0; i < m->number_of_rows; ++i) {
        qv_value_t n{}, v{};
        t->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("Name"), &n);
        t->getFieldByIndex(static_cast<unsigned>(i), const_cast<char*>("Value"), &v);
        out.push_back(std::string(n.ptr_char ? n.ptr_char : "(null)") + "=" +
                      std::to_string(v.val_int32));
        free(n.ptr_char);
    }
    t->freeMetadata(m);
    std::sort(out.begin(), out.end());
    return out;
}

// A committed set changes the cached copy's row as the registry's table took
// it, instead of dropping the copy (whose next read loaded every row again).
TEST_F(Generic, ACommittedSetChangesTheCachedCopyInPlace) {
    DefineResp a = define({Str(kName, "a"), Int(kValue, 1)});
    ASSERT_EQ("ok", a.code);
    ASSERT_EQ("ok", define({Str(kName, "b"), Int(kValue, 2)}).code);
    RMRcp* rcp = rccp->findRcpByHandle(&a.handle);
    ASSERT_NE(nullptr, rcp);
    RMBaseTable* cached = rccp->getResourceTable();
    ASSERT_EQ("1", stored(a.handle, kValue));  // the copy is loaded
    const sr_opaque_handle_t copy = cached->getHandle();
    ASSERT_NE(0u, copy);
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> set;
        std::vector<std::string> rows;
    } cases[] = {
        {"a value", {Int(kValue, 7)}, {"a=7", "b=2"}},
        {"the name and a value", {Str(kName, "c"), Int(kValue, 8)}, {"b=2", "c=8"}},
        {"the same value again", {Int(kValue, 8)}, {"b=2", "c=8"}},
    };
    RMTree* tree = cached->getTree();
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        IdResp r;
        rcp->setAttributeValues(&r, c.set.data(), static_cast<unsigned>(c.set.size()));
        ASSERT_EQ("complete", r.lines.back());
        EXPECT_EQ(copy, cached->getHandle()) << "the copy was dropped";
        EXPECT_EQ(c.rows, NamesAndValues(cached));
        tree->mountTree();
        RMBaseTable* server = tree->openServerTable(cached->getTableName(), 1);
        EXPECT_EQ(c.rows, NamesAndValues(server));
        tree->closeTable(server);
        tree->unmountTree();
    }
    // The name index followed the rename.
    EXPECT_EQ("0x18024", define({Str(kName, "c")}).code);
    EXPECT_EQ("ok", define({Str(kName, "a")}).code);
}

TEST_F(Generic, GetAndSetAttributesOfAResource) {
    DefineResp a = define({Str(kName, "a"), Int(kValue, 5)});
    ASSERT_EQ("ok", a.code);
    RMRcp* rcp = rccp->findRcpByHandle(&a.handle);
    ASSERT_NE(nullptr, rcp);

    ValueResp get;
    int ids[] = {kValue, kValue, 99, kName};
    rcp->getAttributeValues(&get, ids, 4);
    EXPECT_EQ((std::vector<std::string>{"error 99 0x10006", "value 6 5", "value 6 5", "value 0 a",
                                        "complete"}),
              get.lines);
    // More requests than a read keeps on its stack: the same answers, the
    // refusals first, then the values in the order asked.
    std::vector<int> many;
    std::vector<std::string> refusals, values;
    for (int k = 0; k < 40; ++k) {
        const int id = k % 3 == 0 ? kValue : (k % 3 == 1 ? 99 : kName);
        many.push_back(id);
        if (id == 99)
            refusals.push_back("error 99 0x10006");
        else
            values.push_back(id == kValue ? "value 6 5" : "value 0 a");
    }
    refusals.insert(refusals.end(), values.begin(), values.end());
    refusals.push_back("complete");
    ValueResp getMany;
    rcp->getAttributeValues(&getMany, many.data(), static_cast<unsigned>(many.size()));
    EXPECT_EQ(refusals, getMany.lines);

    const unsigned long long before = version();
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> values;
        std::vector<std::string> answers;
    } cases[] = {
        {"valid and read-only",
         {Int(kValue, 20), Str(kFixedText, "no")},
         {"6 0x18026", "7 0x10005", "complete"}},
        {"the same attribute twice",
         {Int(kValue, 1), Int(kValue, 2)},
         {"6 0x18026", "6 0x18004", "complete"}},
        {"one wrong type among three",
         {Int(kValue, 1), Int(kName, 3), U32(kVariety, 2)},
         {"6 0x18026", "0 0x10014", "4 0x18026", "complete"}},
        {"unknown attribute",
         {Int(kValue, 1), Int(42, 1)},
         {"6 0x18026", "42 0x10006", "complete"}},
        {"a taken name", {Str(kName, "b")}, {"0 ok", "complete"}},
    };
    ASSERT_EQ("ok", define({Str(kName, "b")}).code);
    cases[4].answers = {"0 0x18024", "complete"};
    const unsigned long long afterB = version();
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        IdResp r;
        rcp->setAttributeValues(&r, c.values.data(), static_cast<unsigned>(c.values.size()));
        EXPECT_EQ(c.answers, r.lines);
    }
    EXPECT_NE(before, afterB);
    EXPECT_EQ(afterB, version()) << "a refused set records nothing";
    EXPECT_EQ("5", stored(a.handle, kValue));

    // Empty lists: answered with nothing but the completion, nothing recorded.
    ValueResp emptyGet;
    rcp->getAttributeValues(&emptyGet, nullptr, 0);
    EXPECT_EQ(std::vector<std::string>{"complete"}, emptyGet.lines);
    IdResp emptySet;
    rcp->setAttributeValues(&emptySet, nullptr, 0);
    EXPECT_EQ(std::vector<std::string>{"complete"}, emptySet.lines);
    UndefineResp emptyUndefine;
    rccp->undefineResources(&emptyUndefine, nullptr, nullptr, 0);
    EXPECT_EQ(std::vector<std::string>{"complete"}, emptyUndefine.lines);
    EXPECT_EQ(afterB, version());

    // A good set: recorded, committed, the RCP's hook sees the value.
    IdResp ok;
    rm_attribute_value_t set[] = {Int(kValue, 20), Str(kName, "a2")};
    rcp->setAttributeValues(&ok, set, 2);
    EXPECT_EQ((std::vector<std::string>{"6 ok", "0 ok", "complete"}), ok.lines);
    EXPECT_EQ("20", stored(a.handle, kValue));
    EXPECT_EQ("a2", stored(a.handle, kName));
    EXPECT_EQ(20, static_cast<SampleRcp*>(rcp)->value);
    EXPECT_GT(version(), afterB);

    // Notification enabled twice reports once; ids out of range answer
    // 0x10006.
    ValueResp on1, on2;
    int n1[] = {kValue, 50};
    rcp->enablePersResourceAttrsNotification(&on1, n1, 2);
    EXPECT_EQ((std::vector<std::string>{"error 50 0x10006", "value 6 20", "complete"}), on1.lines);
    rcp->enablePersResourceAttrsNotification(&on2, n1, 1);
    EXPECT_EQ(std::vector<std::string>{"complete"}, on2.lines);
    IdResp off;
    rcp->disablePersResourceAttrsNotification(&off, n1, 2);
    EXPECT_EQ((std::vector<std::string>{"6 ok", "50 0x10006", "complete"}), off.lines);
    EXPECT_EQ(0, rcp->testNotificationFlag(kValue));

    // Monitoring flags: a dynamic id out of range is refused; one the
    // resource gives no value for (no report hook) is answered started
    // without a value.
    ValueResp mon;
    rm_monitoring_data_t md[] = {{1, 5}, {9, 5}};
    rcp->startMonitoringResourceAttrs(&mon, md, 2);
    EXPECT_EQ((std::vector<std::string>{"error 9 0x10006", "warning 1 0x0 no value", "complete"}),
              mon.lines);
    EXPECT_EQ(1, rcp->testMonitoringFlag(1));
    IdResp stop;
    int s1[] = {1};
    rcp->stopMonitoringResourceAttrs(&stop, s1, 1);
    EXPECT_EQ(0, rcp->testMonitoringFlag(1));

    // A set that waited for the lock of an undefine of its resource (its
    // stub found and reserved the resource before) meets no row: answered
    // with the table's error, never as made.
    ASSERT_EQ(rcp, rccp->findAndReserveRcp(&a.handle));
    UndefineResp gone;
    rccp->undefineResources(&gone, nullptr, &a.handle, 1);
    ASSERT_EQ((std::vector<std::string>{"ok", "complete"}), gone.lines);
    const unsigned long long undefined = version();
    IdResp late;
    rm_attribute_value_t seven[] = {Int(kValue, 7)};
    rcp->setAttributeValues(&late, seven, 1);
    EXPECT_EQ((std::vector<std::string>{"6 0xc", "complete"}), late.lines);
    EXPECT_EQ(undefined, version());
    EXPECT_EQ(1, rows());
    rcp->unreserve();
}

TEST_F(Generic, EnumerateValidateBindAndUndefine) {
    DefineResp a = define({Str(kName, "a"), Int(kValue, 1)});
    DefineResp b = define({Str(kName, "b"), Int(kValue, 2)});
    ASSERT_EQ("ok", a.code);
    ASSERT_EQ("ok", b.code);
    EnumResp all, sel, bad;
    rccp->enumerateResources(&all);
    EXPECT_EQ((std::vector<std::string>{"handle", "handle", "complete"}), all.lines);
    rccp->enumerateSelectResources(&sel, const_cast<char*>("Value > 1"));
    ASSERT_EQ((std::vector<std::string>{"handle", "complete"}), sel.lines);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&sel.handles[0], &b.handle));
    rccp->enumerateSelectResources(&bad, const_cast<char*>("Name == $S"));
    EXPECT_EQ(std::vector<std::string>{"complete 0x1000f"}, bad.lines)
        << "a client's directive is refused";

    qv_resource_handle_t unknown{};
    RMRmcp::makeResourceHandles(2, 1, 1, 1, &unknown);
    qv_resource_handle_t check[] = {a.handle, unknown, b.handle};
    ValidateResp v;
    rccp->validateResourceHandles(&v, check, 3);
    EXPECT_EQ((std::vector<std::string>{"ok", "0x10008", "ok", "complete"}), v.lines);

    // Binding: the RCP made at commit is found and reserved; a handle
    // without a row is refused.
    BindResp bind;
    rm_bind_RCP_data_t data[] = {{&a.handle, reinterpret_cast<void*>(1)},
                                 {&unknown, reinterpret_cast<void*>(2)}};
    rccp->bindRCP(&bind, data, 2);
    EXPECT_EQ((std::vector<std::string>{"bound", "0x10008", "complete"}), bind.lines);
    RMRcp* ra = rccp->findRcpByHandle(&a.handle);
    ASSERT_NE(nullptr, ra);
    EXPECT_EQ(2, ra->getReserveCount());

    // Undefine: one handle given twice is deleted once and answered twice;
    // the RCP is deleted at commit (kept while the bind's reservation is
    // held) and the hook is told.
    UndefineResp u;
    qv_resource_handle_t gone[] = {b.handle, b.handle};
    rccp->undefineResources(&u, nullptr, gone, 2);
    EXPECT_EQ((std::vector<std::string>{"ok", "ok", "complete"}), u.lines);
    EXPECT_EQ(1, rows());
    EXPECT_EQ(nullptr, rccp->findRcpByHandle(&b.handle));
    EXPECT_EQ("delCommitted", rccp->hooks.back());

    // createRCPs builds the RCPs of stored rows (a fresh class control
    // point over the same tables).
    delete rccp;
    rccp = new SampleRccp(&def, rmcp);
    EXPECT_EQ(nullptr, rccp->findRcpByHandle(&a.handle));
    rccp->createRCPs();
    auto* again = static_cast<SampleRcp*>(rccp->findRcpByHandle(&a.handle));
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(1, again->value);
}

// The points of a class leave their list through its index: whichever one
// goes (the oldest, one in the middle, the newest), the others stay listed
// and found, and the class control point's end frees the rest.
TEST_F(Generic, UndefinesInAnyOrderLeaveTheOtherPointsListed) {
    const char* names[] = {"p0", "p1", "p2", "p3", "p4"};
    std::vector<qv_resource_handle_t> handles;
    for (const char* n : names) {
        DefineResp r = define({Str(kName, n)});
        ASSERT_EQ("ok", r.code);
        handles.push_back(r.handle);
    }
    auto listed = [&] {
        struct Seen {
            std::vector<qv_resource_handle_t>* handles;
            std::vector<int> found;
        } seen{&handles, {}};
        rccp->enumerateRcps(
            [](void* u, RMRcp* rcp, int) {
                auto* s = static_cast<Seen*>(u);
                for (size_t i = 0; i < s->handles->size(); ++i)
                    if (cu_rsrcs_are_same_1(&(*s->handles)[i], rcp->getResourceHandle()))
                        s->found.push_back(int(i));
                return 1;
            },
            &seen);
        std::sort(seen.found.begin(), seen.found.end());
        return seen.found;
    };
    std::vector<int> left = {0, 1, 2, 3, 4};
    for (int gone : {0, 2, 4, 1}) {
        SCOPED_TRACE(names[gone]);
        UndefineResp u;
        rccp->undefineResources(&u, nullptr, &handles[size_t(gone)], 1);
        EXPECT_EQ((std::vector<std::string>{"ok", "complete"}), u.lines);
        left.erase(std::find(left.begin(), left.end(), gone));
        EXPECT_EQ(left, listed());
        EXPECT_EQ(nullptr, rccp->findRcpByHandle(&handles[size_t(gone)]));
        // Found through the index, which takes no reservation: nothing to
        // give back.
        for (int i : left)
            EXPECT_NE(nullptr, rccp->findRcpByHandle(&handles[size_t(i)])) << names[i];
    }
    DefineResp again = define({Str(kName, "p5")});
    ASSERT_EQ("ok", again.code);
    handles.push_back(again.handle);
    EXPECT_EQ((std::vector<int>{3, 5}), listed());
}

class GenericCluster : public Generic {
  protected:
    void SetUp() override { start("Beta"); }
};

TEST_F(GenericCluster, AggregatesAndTheirConstituents) {
    Nodes n12({1, 2});
    DefineResp f = define({Str(kName, "float"), n12.value(), Int(kValue, 7)});
    ASSERT_EQ("ok", f.code) << f.text;
    EXPECT_FALSE(cu_rsrc_is_fixed_1(&f.handle)) << "the answer is the aggregate's handle";
    EXPECT_EQ(3, rows());
    EXPECT_EQ("{1 2}", stored(f.handle, kNodes));
    EXPECT_EQ("1", stored(f.handle, kType));
    std::vector<qv_resource_handle_t> c = constituents(f.handle);
    ASSERT_EQ(2u, c.size());
    for (auto& h : c) {
        EXPECT_TRUE(cu_rsrc_is_fixed_1(&h));
        EXPECT_EQ("0", stored(h, kType));
        EXPECT_EQ("float", stored(h, kName)) << "the constituents share the aggregate's name";
        EXPECT_EQ("7", stored(h, kValue));
    }

    // NodeIDs {1, 3}: the constituent on 2 goes, one on 3 comes.
    RMRcp* agg = rccp->findRcpByHandle(&f.handle);
    ASSERT_NE(nullptr, agg);
    Nodes n13({1, 3});
    rm_attribute_value_t set[] = {n13.value(), Int(kValue, 9)};
    IdResp r;
    agg->setAttributeValues(&r, set, 2);
    EXPECT_EQ((std::vector<std::string>{"2 ok", "6 ok", "complete"}), r.lines);
    EXPECT_EQ("{1 3}", stored(f.handle, kNodes));
    c = constituents(f.handle);
    ASSERT_EQ(2u, c.size());
    std::vector<uint64_t> nodes;
    for (auto& h : c) {
        nodes.push_back(cu_get_resource_node_id_1(&h));
        EXPECT_EQ("9", stored(h, kValue)) << "the other changes reach every constituent";
        EXPECT_EQ("{" + std::to_string(cu_get_resource_node_id_1(&h)) + "}", stored(h, kNodes));
        EXPECT_EQ("0", stored(h, kType));
    }
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), nodes);
    EXPECT_EQ(3, rows());

    // A constituent's NodeIDs and an aggregate's AggregateResource are
    // read-only.
    RMRcp* on1 = nullptr;
    for (auto& h : c)
        if (cu_get_resource_node_id_1(&h) == 1) on1 = rccp->findRcpByHandle(&h);
    ASSERT_NE(nullptr, on1);
    Nodes n2({2});
    rm_attribute_value_t bad[] = {n2.value()};
    IdResp rb;
    on1->setAttributeValues(&rb, bad, 1);
    EXPECT_EQ((std::vector<std::string>{"2 0x10005", "complete"}), rb.lines);

    // Undefining the aggregate with the constituent on 1: both deleted, the
    // one on 3 detached (AggregateResource is writable here).
    qv_resource_handle_t on1h = *on1->getResourceHandle();
    qv_resource_handle_t both[] = {f.handle, on1h, f.handle};
    UndefineResp u;
    rccp->undefineResources(&u, nullptr, both, 3);
    EXPECT_EQ((std::vector<std::string>{"ok", "ok", "ok", "complete"}), u.lines);
    EXPECT_EQ(1, rows());
    for (auto& h : c)
        if (cu_get_resource_node_id_1(&h) == 3) {
            EXPECT_EQ("invalid", stored(h, kAgg));
        }
}

TEST_F(GenericCluster, UndefiningAConstituentRebuildsItsAggregatesList) {
    Nodes n123({1, 2, 3});
    DefineResp f = define({Str(kName, "f"), n123.value()});
    ASSERT_EQ("ok", f.code) << f.text;
    std::vector<qv_resource_handle_t> c = constituents(f.handle);
    ASSERT_EQ(3u, c.size());
    qv_resource_handle_t on2{};
    for (auto& h : c)
        if (cu_get_resource_node_id_1(&h) == 2) on2 = h;
    UndefineResp u;
    rccp->undefineResources(&u, nullptr, &on2, 1);
    EXPECT_EQ((std::vector<std::string>{"ok", "complete"}), u.lines);
    EXPECT_EQ("{1 3}", stored(f.handle, kNodes));
    // Resource type 4 is refused where the class has NodeIDs.
    EXPECT_EQ("0x18029", define({Str(kName, "g"), U32(kType, 4)}).code);
}

// Undefining an aggregate finds its constituents in the cached copy's index
// of "AggregateResource"; the index must follow every committed change, or
// an undefine would miss a constituent or delete one that left.
TEST_F(GenericCluster, TheConstituentIndexFollowsEveryChange) {
    auto* cached = dynamic_cast<RMCachedTable*>(rccp->getResourceTable());
    ASSERT_NE(nullptr, cached);
    std::vector<qv_resource_handle_t> aggs;
    auto sorted = [](std::vector<qv_resource_handle_t> v) {
        std::vector<std::string> out;
        for (auto& h : v) out.emplace_back(reinterpret_cast<const char*>(&h), sizeof h);
        std::sort(out.begin(), out.end());
        return out;
    };
    // The index against a select of every row, for each aggregate.
    auto indexHoldsTheRows = [&] {
        for (auto& a : aggs)
            EXPECT_EQ(sorted(constituents(a)),
                      sorted(cached->rowsWithHandle("AggregateResource", &a)));
    };
    Nodes n12({1, 2}), n13({1, 3}), n23({2, 3});
    for (const char* name : {"f1", "f2"}) {
        DefineResp f = define({Str(kName, name), n12.value()});
        ASSERT_EQ("ok", f.code) << f.text;
        aggs.push_back(f.handle);
    }
    indexHoldsTheRows();  // built here, kept up from now on
    auto onNode = [&](const qv_resource_handle_t& a, uint64_t node) {
        for (auto& h : constituents(a))
            if (cu_get_resource_node_id_1(&h) == node) return h;
        return qv_resource_handle_t{};
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        size_t rows;  // constituents of the aggregates, in all
    } steps[] = {
        {"a node list changed",
         [&] {
             rm_attribute_value_t set[] = {n13.value()};
             IdResp r;
             rccp->findRcpByHandle(&aggs[0])->setAttributeValues(&r, set, 1);
             EXPECT_EQ("2 ok", r.lines.front());
         },
         4},
        {"another aggregate defined",
         [&] {
             DefineResp f = define({Str(kName, "f3"), n23.value()});
             ASSERT_EQ("ok", f.code) << f.text;
             aggs.push_back(f.handle);
         },
         6},
        {"a constituent undefined",
         [&] {
             qv_resource_handle_t on2 = onNode(aggs[1], 2);
             UndefineResp u;
             rccp->undefineResources(&u, nullptr, &on2, 1);
             EXPECT_EQ("ok", u.lines.front());
         },
         5},
        {"an aggregate undefined, its constituents detached",
         [&] {
             UndefineResp u;
             rccp->undefineResources(&u, nullptr, &aggs[0], 1);
             EXPECT_EQ("ok", u.lines.front());
         },
         3},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        indexHoldsTheRows();
        size_t all = 0;
        for (auto& a : aggs) all += constituents(a).size();
        EXPECT_EQ(s.rows, all);
    }
}

// "AggregateResource" read-only: an aggregate's constituents cannot be
// detached, so undefining the aggregate deletes them all.
class GenericClusterFixedAggregates : public Generic {
  protected:
    void SetUp() override {
        std::copy(std::begin(ResAttrs), std::end(ResAttrs), attrs);
        attrs[kAgg].properties |= 0x20;
        def.pPersResAttrs = attrs;
        start("Beta");
    }
    RMPersAttrDefs attrs[kPers];
};

TEST_F(GenericClusterFixedAggregates, UndefiningTheAggregateDeletesEveryConstituent) {
    Nodes n123({1, 2, 3});
    DefineResp f = define({Str(kName, "f"), n123.value()});
    ASSERT_EQ("ok", f.code) << f.text;
    ASSERT_EQ(4, rows());
    UndefineResp u;
    rccp->undefineResources(&u, nullptr, &f.handle, 1);
    EXPECT_EQ((std::vector<std::string>{"ok", "complete"}), u.lines);
    EXPECT_EQ(0, rows());
}

// Match set 7 of the table, rows entering and leaving it logged as
// "id:change type".
void WatchMatchSet(RMBaseTable* table, const char* selection, std::vector<std::string>* log) {
    table->addChangeMonitor(const_cast<char*>(selection), 7,
                            rm_match_set_monitor_opts(RM_MATCH_SET_REMOVE | RM_MATCH_SET_ADD));
    table->setChangeCallback(
        [](void* log, qv_value_t*, rm_match_set_change_t* c, unsigned n) {
            for (unsigned i = 0; i < n; ++i)
                static_cast<std::vector<std::string>*>(log)->push_back(
                    std::to_string(c[i].rm_match_set_id) + ":" +
                    std::to_string(c[i].rm_change_type));
        },
        log);
}

// Sets through the version object reach a match set's change monitor: a
// resource that joins and one that leaves are both reported.
TEST_F(Generic, SetsThroughTheVersionObjectReachTheMatchSets) {
    DefineResp a = define({Str(kName, "a"), Int(kValue, 5)});
    ASSERT_EQ("ok", a.code);
    RMRcp* rcp = rccp->findRcpByHandle(&a.handle);
    ASSERT_NE(nullptr, rcp);
    // Bound as the library would bind it; the reports come here.
    rccp->setLibraryToken(reinterpret_cast<void*>(1));
    RMBaseTable* table = rccp->getResourceTable();
    std::vector<std::string> seen;
    WatchMatchSet(table, "Value > 10", &seen);
    for (int v : {20, 5, 30}) {
        IdResp r;
        rm_attribute_value_t set[] = {Int(kValue, v)};
        rcp->setAttributeValues(&r, set, 1);
        EXPECT_EQ((std::vector<std::string>{"6 ok", "complete"}), r.lines) << v;
    }
    EXPECT_EQ((std::vector<std::string>{"7:1", "7:0", "7:1"}), seen);
    table->removeChangeMonitor(7);
    rccp->setLibraryToken(nullptr);
}

// A class built by name has no definition of its own; the version object
// it is kept in has one.  Its resources' committed changes are told with
// that definition's attribute ids, as a class built from its definition
// hears them.
class ByNameRcp : public RMRcp {
  public:
    ByNameRcp(qv_resource_handle_t* h, RMRccp* rccp) : RMRcp(h, rccp, 1) {}
    void chgResourceCommitted(rm_attribute_value_t* v, unsigned int n,
                              qv_structured_data_t*) override {
        for (unsigned i = 0; i < n; ++i)
            seen.push_back(std::to_string(v[i].rm_attribute_id) + " " + Value(v[i]));
    }
    std::vector<std::string> seen;
};

class ByNameRccp : public RMRccp {
  public:
    ByNameRccp(RMRmcp* rmcp, RMBaseTable* table) : RMRccp("Zyb.Other", RM_OBJECT_BASIC, rmcp) {
        setResourceTable(table);
    }
    ~ByNameRccp() override {
        RMBaseTable* table = getResourceTable();
        setResourceTable(nullptr);
        if (table != nullptr) table->getTree()->closeTable(table);
    }
    RMRcp* createRCP(qv_resource_handle_t* h, rm_attribute_value_t*, unsigned int) override {
        return new ByNameRcp(h, this);
    }
};

class GenericByName : public Generic {
  protected:
    void SetUp() override {
        other.pClassName = "Zyb.Other";
        start("IW", &other);
    }
    RMClassDef other = SampleDef();
};

TEST_F(GenericByName, AClassBuiltByNameHearsItsChangesWithTheirAttributeIds) {
    ASSERT_EQ(2u, vu->getObjectId(kRmVuClass, "Zyb.Other"));
    RMTree* tree = vu->getTree();
    tree->mountTree();
    RMBaseTable* table =
        RMCreateResourceTable(tree, "/Zyb/Other/Resources", other.pPersResAttrs,
                              other.persResAttrCount, "ResourceHandle", nullptr, 0);
    tree->unmountTree();
    ASSERT_NE(nullptr, table);
    auto* byName = new ByNameRccp(rmcp, table);  // the node's, with rmcp
    ASSERT_EQ(nullptr, byName->getClassDef());

    qv_resource_handle_t h{};
    RMRmcp::makeResourceHandles(5, static_cast<unsigned>(rmcp->getNodeId()), 1, 1, &h);
    std::vector<rm_attribute_value_t> row = {Str(kName, "x"), Handle(&h), Int(kValue, 1)};
    vu->addResource(2, &h, row.data(), static_cast<unsigned>(row.size()), nullptr);
    vu->doUpdates(nullptr);
    auto* rcp = dynamic_cast<ByNameRcp*>(byName->findRcpByHandle(&h));
    ASSERT_NE(nullptr, rcp);

    const struct {
        std::vector<rm_attribute_value_t> set;
        std::vector<std::string> seen;
    } cases[] = {
        {{Int(kValue, 9)}, {"6 9"}},
        {{Str(kName, "y"), Int(kValue, 4)}, {"0 y", "6 4"}},
    };
    for (const auto& c : cases) {
        rcp->seen.clear();
        std::vector<rm_attribute_value_t> set = c.set;
        vu->chgResource(2, &h, set.data(), static_cast<unsigned>(set.size()), nullptr);
        vu->doUpdates(nullptr);
        EXPECT_EQ(c.seen, rcp->seen);
    }
}

struct SimpleResp : RMSimpleResponse, Lines {
    int simpleResponse(cu_error_t* e) override {
        add(Code(e));
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

// The class's own monitoring defaults, and a match set with an empty
// selection, which holds every resource.
TEST_F(Generic, ClassMonitoringAndAMatchSetOfEveryResource) {
    ASSERT_EQ("ok", define({Str(kName, "a")}).code);
    ASSERT_EQ("ok", define({Str(kName, "b")}).code);

    // Each attribute started is answered: the hook's value for 1, then 0,
    // for which the hook had none, started without a value.
    ValueResp start;
    rm_monitoring_data_t md[] = {{0, 5}, {9, 5}, {1, 5}};
    rccp->startMonitoringClassAttrs(&start, md, 3);
    EXPECT_EQ((std::vector<std::string>{"error 9 0x10006", "value 1 7", "warning 0 0x0 no value",
                                        "complete"}),
              start.lines);
    EXPECT_EQ((std::vector<std::string>{"report 0", "report 1"}), rccp->delivered)
        << "the values asked for";
    EXPECT_EQ(1, rccp->testMonitoringFlag(0));
    IdResp stop;
    int ids[] = {0, 9};
    rccp->stopMonitoringClassAttrs(&stop, ids, 2);
    EXPECT_EQ((std::vector<std::string>{"0 ok", "9 0x10006", "complete"}), stop.lines);
    EXPECT_EQ(0, rccp->testMonitoringFlag(0));

    EnumResp members;
    rccp->startMonitoringMatchSet(&members, const_cast<char*>(""), 9,
                                  rm_match_set_monitor_opts(RM_MATCH_SET_ADD));
    EXPECT_EQ((std::vector<std::string>{"handle", "handle", "complete"}), members.lines);
    SimpleResp ended;
    rccp->stopMonitoringMatchSet(&ended, 9);
    EXPECT_EQ(std::vector<std::string>{"ok"}, ended.lines);
}

// ---- reports of attribute ids the class lacks ---------------------------------------------

// This class lacks "ResourceUndefined", the class's "ConfigChanged" and
// "ChangedAttributes" and the resources' "ChangedAttributes": the version
// object keeps their ids as 0xFFFF.
class GenericWithoutSomeIds : public Generic {
  protected:
    void SetUp() override {
        def.dynClassAttrCount = 1;  // "ResourceDefined" only
        start("IW");
    }
};

std::string Ids(rm_attribute_value_t* v, uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += " " + std::to_string(v[i].rm_attribute_id);
    return s;
}
// The library's side of a bound class and resource, in the test's log.
int DynResourceAttrsModified(rm_object_handle_t rcp, rm_lib_token_t, rm_attribute_value_t* v,
                             uint32_t n) {
    static_cast<SampleRccp*>(static_cast<RMRcp*>(rcp)->getRccp())
        ->delivered.push_back("resource" + Ids(v, n));
    return 0;
}
int DynClassAttrsModified(rm_object_handle_t rccp, rm_lib_token_t, rm_attribute_value_t* v,
                          uint32_t n) {
    static_cast<SampleRccp*>(rccp)->delivered.push_back("class" + Ids(v, n));
    return 0;
}
int ResourcesUndefined(rm_object_handle_t rccp, rm_lib_token_t, qv_resource_handle_t**,
                       uint32_t n) {
    static_cast<SampleRccp*>(rccp)->delivered.push_back("undefined " + std::to_string(n));
    return 0;
}

TEST_F(GenericWithoutSomeIds, CommitsSkipTheReportsOfIdsNeverLookedUp) {
    rccp->getDefRcpMethods()->NotifyDynamicResourceAttrsModified = DynResourceAttrsModified;
    rccp->getDefRccpMethods()->NotifyDynamicClassAttrsModified = DynClassAttrsModified;
    rccp->getDefRccpMethods()->NotifyResourcesUndefined = ResourcesUndefined;
    rccp->setLibraryToken(reinterpret_cast<void*>(1));  // bound: the commits report
    // Every dynamic id the class and the resource have is monitored, so an
    // id left 0 or 1 instead of 0xFFFF would report.
    rccp->setMonitoringFlag(0);
    qv_resource_handle_t a{};
    RMRcp* rcp = nullptr;
    struct Case {
        const char* what;
        std::function<void()> act;
        std::vector<std::string> delivered;
    } cases[] = {
        {"define: ResourceDefined",
         [&] {
             a = define({Str(kName, "a")}).handle;
             rcp = rccp->findRcpByHandle(&a);
         },
         {"report 0"}},
        {"resource set: ConfigChanged, no ChangedAttributes",
         [&] {
             rcp->setLibraryToken(reinterpret_cast<void*>(2));
             rcp->setMonitoringFlag(0);
             rcp->setMonitoringFlag(1);
             IdResp r;
             rm_attribute_value_t v[] = {Int(kValue, 3)};
             rcp->setAttributeValues(&r, v, 1);
         },
         {"resource 0"}},
        {"class set: neither ConfigChanged nor ChangedAttributes",
         [&] {
             IdResp r;
             rm_attribute_value_t v[] = {Int(1, 4)};  // "Note"
             rccp->setClassAttributeValues(&r, v, 1);
             EXPECT_EQ((std::vector<std::string>{"1 ok", "complete"}), r.lines);
         },
         {}},
        {"undefine: no ResourceUndefined",
         [&] {
             UndefineResp u;
             rccp->undefineResources(&u, nullptr, &a, 1);
         },
         {"undefined 1"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        rccp->delivered.clear();
        c.act();
        EXPECT_EQ(c.delivered, rccp->delivered);
        ASSERT_NE(nullptr, rcp);
    }
    EXPECT_EQ(0, rows());
    rccp->setLibraryToken(nullptr);
}

// ---- buffers between version objects ---------------------------------------------------------

// A second version object of the class on another cluster tree stands for
// another node: its buffers are applied and committed by the control
// point's version object.
TEST_F(Generic, APeersBuffersReachTheHooksAndTheResourceControlPoints) {
    RMVuObject obj{kRmVuClass, 1, &def};
    RMVerUpd peer(&obj, 1, rmcp, "Beta", nullptr);

    // A resource added on the peer; its buffer applied and committed here.
    qv_resource_handle_t h{};
    RMRmcp::makeResourceHandles(2, static_cast<unsigned>(rmcp->getNodeId()), 1, 1, &h);
    std::vector<rm_attribute_value_t> row = {Str(kName, "peer"), Int(kValue, 11)};
    rm_attribute_value_t rh{};
    rh.rm_attribute_id = kRH;
    rh.rm_data_type = QV_RSRC_HANDLE_PTR;
    rh.rm_value.ptr_rsrc_handle = &h;
    row.push_back(rh);
    peer.addResource(1, &h, row.data(), static_cast<unsigned>(row.size()), nullptr);
    void* buffer = nullptr;
    unsigned length = 0;
    peer.getUpdates(&buffer, &length);
    std::vector<unsigned char> copy(static_cast<unsigned char*>(buffer),
                                    static_cast<unsigned char*>(buffer) + length);
    peer.getTree()->mountTree();
    peer.applyUpdates(copy.data());
    peer.commitUpdates(nullptr);
    peer.getTree()->unmountTree();
    peer.clearUpdates();
    EXPECT_TRUE(rccp->hooks.empty()) << "the peer's own commit is another cluster's";

    // A malformed buffer first: refused, nothing changes.
    std::vector<unsigned char> bad = copy;
    bad[8] ^= 0xFF;
    vu->getTree()->mountTree();
    EXPECT_THROW(vu->applyUpdates(bad.data()), telk_base::CErrorException);
    vu->getTree()->unmountTree();
    EXPECT_EQ(0, rows());
    EXPECT_TRUE(rccp->hooks.empty());

    vu->getTree()->mountTree();
    vu->applyUpdates(copy.data());
    vu->commitUpdates(nullptr);
    vu->getTree()->unmountTree();
    EXPECT_EQ((std::vector<std::string>{"newApplied 3", "createRCP 1", "newCommitted"}),
              rccp->hooks);
    EXPECT_EQ(1, rows()) << "the open table shows the committed row";
    auto* rcp = static_cast<SampleRcp*>(rccp->findRcpByHandle(&h));
    ASSERT_NE(nullptr, rcp);
    EXPECT_EQ(11, rcp->value);
    EXPECT_EQ(1u, version() >> 32);

    // Here's change by key reaches the peer: recorded, taken, applied there.
    rm_attribute_value_t chg = Int(kValue, 12);
    vu->chgResource(1, &h, &chg, 1, nullptr);
    vu->getUpdates(&buffer, &length);
    std::vector<unsigned char> back(static_cast<unsigned char*>(buffer),
                                    static_cast<unsigned char*>(buffer) + length);
    vu->clearUpdates();
    peer.getTree()->mountTree();
    peer.applyUpdates(back.data());
    peer.commitUpdates(nullptr);
    peer.getTree()->unmountTree();
    unsigned long long pv = 0;
    peer.getCommittedVersion(&pv);
    EXPECT_EQ(2u, pv >> 32);
    EXPECT_EQ(11, rcp->value) << "applied on the peer only";

    // A class change reaches the class hook with the class attribute's id.
    rccp->hooks.clear();
    rm_attribute_value_t level = Int(1, 3);
    vu->chgClass(1, &level, 1, nullptr);
    vu->doUpdates(nullptr);
    EXPECT_EQ(std::vector<std::string>{"chgClassCommitted 1 3"}, rccp->hooks);

    // A commit hook that throws does not stop the commit.
    rccp->throwInCommit = true;
    qv_resource_handle_t h2{};
    RMRmcp::makeResourceHandles(2, static_cast<unsigned>(rmcp->getNodeId()), 1, 1, &h2);
    rh.rm_value.ptr_rsrc_handle = &h2;
    row = {Str(kName, "peer2"), rh};
    peer.addResource(1, &h2, row.data(), 2, nullptr);
    peer.getUpdates(&buffer, &length);
    std::vector<unsigned char> second(static_cast<unsigned char*>(buffer),
                                      static_cast<unsigned char*>(buffer) + length);
    peer.clearUpdates();
    vu->getTree()->mountTree();
    vu->applyUpdates(second.data());
    vu->commitUpdates(nullptr);
    vu->getTree()->unmountTree();
    EXPECT_EQ(2, rows());
    auto* rcp2 = static_cast<SampleRcp*>(rccp->findRcpByHandle(&h2));
    ASSERT_NE(nullptr, rcp2);
    EXPECT_EQ(0, rcp2->value) << "a value the record lacks is read from the new row";
}

// A node caught up by whole tables (bldChanges) gets its RCPs and fresh
// tables: new rows get an RCP, vanished ones lose theirs.
TEST_F(Generic, ANodeCaughtUpByTableReplacements) {
    // This node has a resource the peer will not have.
    DefineResp local = define({Str(kName, "local")});
    ASSERT_EQ("ok", local.code);
    ASSERT_NE(nullptr, rccp->findRcpByHandle(&local.handle));

    RMVuObject obj{kRmVuClass, 1, &def};
    RMVerUpd peer(&obj, 1, rmcp, "Beta", nullptr);
    std::vector<qv_resource_handle_t> hs(3);
    for (int i = 0; i < 3; ++i)
        RMRmcp::makeResourceHandles(2, static_cast<unsigned>(rmcp->getNodeId()), 1, 1, &hs[i]);
    void* buffer = peerChanges(peer, hs, {"p0", "p1", "p2"}, 30);
    ASSERT_NE(nullptr, buffer);
    rccp->hooks.clear();
    // Bound, with a match set: the client hears of the rows that went and
    // came as it would of rows deleted and added.
    rccp->getDefRccpMethods()->NotifyResourcesUndefined = ResourcesUndefined;
    rccp->setLibraryToken(reinterpret_cast<void*>(1));
    RMBaseTable* table = rccp->getResourceTable();
    std::vector<std::string> matched;
    WatchMatchSet(table, "Value > 30", &matched);
    vu->getTree()->mountTree();
    vu->applyUpdates(buffer);
    vu->commitUpdates(nullptr);
    vu->getTree()->unmountTree();
    free(buffer);  // the caller's (the versions buffer stays the library's)
    table->removeChangeMonitor(7);
    rccp->setLibraryToken(nullptr);
    EXPECT_EQ(
        (std::vector<std::string>{"undefined 1", "report 1", "report 0", "report 0", "report 0"}),
        rccp->delivered)
        << "ResourceUndefined for the vanished row, ResourceDefined for each new one";
    EXPECT_EQ((std::vector<std::string>{"7:2", "7:2"}), matched) << "Value 31 and 32";
    EXPECT_EQ(3, rows()) << "the open table shows the replaced contents";
    EXPECT_EQ(nullptr, rccp->findRcpByHandle(&local.handle)) << "a vanished row loses its RCP";
    for (int i = 0; i < 3; ++i) {
        auto* rcp = static_cast<SampleRcp*>(rccp->findRcpByHandle(&hs[i]));
        ASSERT_NE(nullptr, rcp) << i;
        EXPECT_EQ(30 + i, rcp->value);
    }
    unsigned long long pv = 0;
    peer.getCommittedVersion(&pv);
    EXPECT_EQ(pv, version());
}

// A row kept by a catch-up by whole tables whose RCP a bind is still making
// gets that one RCP: the commit, which holds the versions lock the bind's
// constructor may wait for, leaves it to the bind rather than make a second
// for the same resource.  One whose making then fails is made from the row
// by the next bind of it.  One of a row the catch-up drops is deleted as its
// making ends, the bind answering as for a handle without a row.  The same
// whether the class makes its RCPs by a plain new or through RMNewRcp, whose
// own making joins the bind's.
class GenericMakers : public Generic, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        Generic::SetUp();
        rccp->viaNewRcp = GetParam();
    }
};

TEST_P(GenericMakers, ACatchUpLeavesTheRcpABindIsMakingToTheBind) {
    // h[0] and h[1] are kept by the catch-up, h[2] and h[3] are new in it
    // (the peer, a version ahead, sends whole tables); gone's row is not in
    // them.
    DefineResp gone = define({Str(kName, "gone"), Int(kValue, 9)});
    ASSERT_EQ("ok", gone.code);
    std::vector<qv_resource_handle_t> h(4);
    for (int i = 0; i < 3; ++i) {
        if (i < 2) {
            DefineResp d = define({Str(kName, i == 0 ? "made" : "fails"), Int(kValue, 20 + i)});
            ASSERT_EQ("ok", d.code);
            h[size_t(i)] = d.handle;
        }
        // The row stays without an RCP, for a bind to make one.
        RMRcp* rcp = rccp->findRcpByHandle(i < 2 ? &h[size_t(i)] : &gone.handle);
        ASSERT_NE(nullptr, rcp);
        rcp->deleteRcp();
    }
    for (int i = 2; i < 4; ++i)
        RMRmcp::makeResourceHandles(2, static_cast<unsigned>(rmcp->getNodeId()), 1, 1,
                                    &h[size_t(i)]);
    RMVuObject obj{kRmVuClass, 1, &def};
    RMVerUpd peer(&obj, 1, rmcp, "Beta", nullptr);
    void* buffer = peerChanges(peer, h, {"made", "fails", "new", "newer"}, 20);
    ASSERT_NE(nullptr, buffer);

    // The first constructor of the RCP of each bound handle waits for the
    // release; that of h[1] then throws.
    const qv_resource_handle_t held[3] = {h[0], h[1], gone.handle};
    struct {
        std::mutex m;
        std::condition_variable cv;
        int made[3] = {0, 0, 0};
        int held = 0;
        bool release = false;
    } latch;
    rccp->making = [&](const qv_resource_handle_t* r) {
        int i = 2;
        while (i >= 0 && !cu_rsrcs_are_same_1(&held[i], r)) --i;
        if (i < 0) return;
        std::unique_lock<std::mutex> g(latch.m);
        if (++latch.made[i] > 1) return;
        ++latch.held;
        latch.cv.notify_all();
        latch.cv.wait(g, [&] { return latch.release; });
        if (i == 1) throw std::runtime_error("not made");
    };
    BindResp bound[3];
    std::thread binds[3];
    bool up = true;
    for (int i = 0; i < 3 && up; ++i) {
        binds[i] = std::thread([this, &bound, &held, i] {
            qv_resource_handle_t r = held[i];
            rm_bind_RCP_data_t data{&r, reinterpret_cast<void*>(1)};
            rccp->bindRCP(&bound[i], &data, 1);
        });
        std::unique_lock<std::mutex> g(latch.m);
        up = latch.cv.wait_for(g, std::chrono::seconds(120), [&] { return latch.held > i; });
    }
    if (up) {
        vu->getTree()->mountTree();
        vu->applyUpdates(buffer);
        vu->commitUpdates(nullptr);
        vu->getTree()->unmountTree();
    }
    free(buffer);
    {
        std::lock_guard<std::mutex> g(latch.m);
        latch.release = true;
    }
    latch.cv.notify_all();
    for (std::thread& t : binds)
        if (t.joinable()) t.join();
    ASSERT_TRUE(up) << "a bind's constructor never ran";
    EXPECT_EQ(nullptr, rccp->findRcpByHandle(&gone.handle)) << "no row behind it";

    // The points of a handle listed, and the second bind of h[1].
    EXPECT_EQ((std::vector<std::string>{"bound", "complete"}), bound[0].lines);
    EXPECT_EQ(1, latch.made[0]) << "the manager's constructor ran once";
    EXPECT_EQ(1, listed(h[0]));
    EXPECT_EQ(1, listed(h[2]));
    EXPECT_EQ(1, listed(h[3]));
    EXPECT_EQ(1, latch.made[2]);
    EXPECT_EQ(0, listed(gone.handle)) << "no row behind it";
    EXPECT_EQ(0, rccp->isRcpListed(&gone.handle));
    BindResp unknown;
    rm_bind_RCP_data_t none{&gone.handle, reinterpret_cast<void*>(3)};
    rccp->bindRCP(&unknown, &none, 1);
    ASSERT_EQ(2u, unknown.lines.size());
    EXPECT_NE("bound", unknown.lines[0]);
    EXPECT_EQ(unknown.lines, bound[2].lines);
    ASSERT_EQ(2u, bound[1].lines.size());
    EXPECT_NE("bound", bound[1].lines[0]);
    BindResp again;
    rm_bind_RCP_data_t data{&h[1], reinterpret_cast<void*>(2)};
    rccp->bindRCP(&again, &data, 1);
    EXPECT_EQ((std::vector<std::string>{"bound", "complete"}), again.lines);
    EXPECT_EQ(1, listed(h[1]));
    auto* rcp = static_cast<SampleRcp*>(rccp->findRcpByHandle(&h[1]));
    ASSERT_NE(nullptr, rcp);
    EXPECT_EQ(21, rcp->value);
    rccp->making = nullptr;
}

// A peer's undefine committed while a bind makes the RCP of that row (its
// class's createRCP has it, and has not returned it yet) deletes that RCP as
// its making ends, and the bind answers as for a handle without a row.
TEST_P(GenericMakers, APeersUndefineDeletesTheRcpABindIsMaking) {
    RMVuObject obj{kRmVuClass, 1, &def};
    RMVerUpd peer(&obj, 1, rmcp, "Beta", nullptr);
    qv_resource_handle_t h{};
    RMRmcp::makeResourceHandles(2, static_cast<unsigned>(rmcp->getNodeId()), 1, 1, &h);
    std::vector<rm_attribute_value_t> row = {Str(kName, "peer"), Int(kValue, 11), Handle(&h)};
    // The peer's buffer committed on the peer and here.
    auto exchange = [&] {
        std::vector<unsigned char> copy = takeUpdates(peer);
        for (RMVerUpd* at : {&peer, vu}) {
            at->getTree()->mountTree();
            at->applyUpdates(copy.data());
            at->commitUpdates(nullptr);
            at->getTree()->unmountTree();
        }
    };
    peer.addResource(1, &h, row.data(), static_cast<unsigned>(row.size()), nullptr);
    exchange();
    ASSERT_EQ(1, rows());
    // The row stays without an RCP, for a bind to make one.
    RMRcp* first = rccp->findRcpByHandle(&h);
    ASSERT_NE(nullptr, first);
    first->deleteRcp();

    struct {
        std::mutex m;
        std::condition_variable cv;
        bool held = false, release = false;
    } latch;
    rccp->created = [&](RMRcp*) {
        std::unique_lock<std::mutex> g(latch.m);
        latch.held = true;
        latch.cv.notify_all();
        latch.cv.wait(g, [&] { return latch.release; });
    };
    BindResp bound;
    std::thread bind([this, &bound, h] {
        qv_resource_handle_t r = h;
        rm_bind_RCP_data_t data{&r, reinterpret_cast<void*>(1)};
        rccp->bindRCP(&bound, &data, 1);
    });
    bool up;
    {
        std::unique_lock<std::mutex> g(latch.m);
        up = latch.cv.wait_for(g, std::chrono::seconds(120), [&] { return latch.held; });
    }
    rccp->hooks.clear();
    if (up) {
        peer.delResource(1, &h, nullptr);
        exchange();
    }
    {
        std::lock_guard<std::mutex> g(latch.m);
        latch.release = true;
    }
    latch.cv.notify_all();
    bind.join();
    rccp->created = nullptr;
    ASSERT_TRUE(up) << "the bind's createRCP never ran";
    EXPECT_EQ(std::vector<std::string>{"delCommitted"}, rccp->hooks);
    EXPECT_EQ(0, rows());
    ASSERT_EQ(2u, bound.lines.size());
    EXPECT_EQ("0x10008", bound.lines[0]) << "as for a handle without a row";
    EXPECT_EQ(0, listed(h));
    EXPECT_EQ(0, rccp->isRcpListed(&h));
}

INSTANTIATE_TEST_SUITE_P(Creations, GenericMakers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "RMNewRcp" : "PlainNew");
                         });

// A peer's new row is in the table once its commit has moved the table in,
// before that commit's hook for the row runs: a bind of it then makes its
// RCP, and the hook leaves the row to that one rather than run the
// manager's constructor a second time for the resource.
TEST_F(Generic, ABindOfACommittedRowBeforeItsHookLeavesTheCommitNoSecondRcp) {
    RMVuObject obj{kRmVuClass, 1, &def};
    RMVerUpd peer(&obj, 1, rmcp, "Beta", nullptr);
    // Two rows in one buffer: the hook of the first binds the second.
    std::vector<qv_resource_handle_t> h(2);
    for (int i = 0; i < 2; ++i) {
        RMRmcp::makeResourceHandles(2, static_cast<unsigned>(rmcp->getNodeId()), 1, 1,
                                    &h[size_t(i)]);
        rm_attribute_value_t rh{};
        rh.rm_attribute_id = kRH;
        rh.rm_data_type = QV_RSRC_HANDLE_PTR;
        rh.rm_value.ptr_rsrc_handle = &h[size_t(i)];
        std::vector<rm_attribute_value_t> row = {Str(kName, i == 0 ? "first" : "second"),
                                                 Int(kValue, 40 + i), rh};
        peer.addResource(1, &h[size_t(i)], row.data(), 3, nullptr);
    }
    std::vector<unsigned char> copy = takeUpdates(peer);
    // The cached copy dropped (as a catch-up or an earlier record of a
    // commit leaves it): the bind's read loads the stored rows.
    auto* cached = dynamic_cast<RMCachedTable*>(rccp->getResourceTable());
    ASSERT_NE(nullptr, cached);
    cached->invalidateCache(1);

    struct {
        std::mutex m;
        std::condition_variable cv;
        int made[2] = {0, 0};
        bool answered = false;
    } latch;
    BindResp bound;
    std::thread bind;
    rccp->making = [&](const qv_resource_handle_t* r) {
        const int i = cu_rsrcs_are_same_1(&h[0], r) ? 0 : cu_rsrcs_are_same_1(&h[1], r) ? 1 : -1;
        if (i < 0) return;
        std::unique_lock<std::mutex> g(latch.m);
        if (++latch.made[i] > 1 || i == 1) return;
        g.unlock();
        bind = std::thread([&] {
            rm_bind_RCP_data_t data{&h[1], reinterpret_cast<void*>(1)};
            rccp->bindRCP(&bound, &data, 1);
            std::lock_guard<std::mutex> done(latch.m);
            latch.answered = true;
            latch.cv.notify_all();
        });
        g.lock();
        latch.cv.wait_for(g, std::chrono::seconds(120), [&] { return latch.answered; });
    };
    vu->getTree()->mountTree();
    vu->applyUpdates(copy.data());
    vu->commitUpdates(nullptr);
    vu->getTree()->unmountTree();
    if (bind.joinable()) bind.join();
    rccp->making = nullptr;
    ASSERT_TRUE(latch.answered) << "the first row's hook never ran";
    EXPECT_EQ((std::vector<std::string>{"bound", "complete"}), bound.lines);
    EXPECT_EQ(1, latch.made[0]);
    EXPECT_EQ(1, latch.made[1]) << "the manager's constructor ran once for the second row";
    for (const qv_resource_handle_t& r : h) EXPECT_EQ(1, listed(r));
}

}  // namespace
