// The class library on the road, in the sandbox: the real subsystem
// controller, monitord as "qvrmc" and two real managers it starts from
// their definitions, samplerm (Zyb.Sample) and rmstub (Test.B), reached
// through sessions of the library on the local socket and over TCP.  The
// call-recording shim sees every client API call the library makes; after
// each test every response handed out has been freed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rmac/clientobjects.h"
#include "rmac_shim.h"
#include "rmac_test_util.h"
#include "sandbox_support.h"

namespace {

using rmactest::viewOf;

const std::string kMechLib = "/var/qv/lib/testmech.so";
const std::string kSecCfg = "/var/qv/cfg/qvsec.cfg";
const std::string kKey = "/var/qv/testmech.key";
const std::string kScript = "/var/qv/testmech.script";
const std::string kStubDir = "/var/qv/rmstub";
constexpr uint16_t kTcpPort = 4657;

std::string host_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// The test classes' database, with a class action of Test.B taking nine
// elements of InitConfig's shape (a 32-bit float and a 64-bit integer among
// them), assembled as the hub's lab tests assemble theirs.
void assemble_class_database() {
    std::string desc = slurp(kTestDir + "/classes/FakeRM.desc");
    const std::string after = "  action 1 Ping in=Pair out=Pair perm=ao\n";
    const size_t at = desc.find(after);
    ASSERT_NE(std::string::npos, at);
    desc.insert(at + after.size(),
                "  sd Init9\n"
                "    elem Domain string\n    elem Handle handle\n    elem Number uint32\n"
                "    elem Node string\n    elem Ratio float32\n    elem Big int64\n"
                "    elem Port uint32\n    elem Count uint32\n    elem Key binary\n"
                "  action 2 InitConfig in=Init9 out=Init9 perm=ao\n");
    write_file("/var/qv/rmacdesc/FakeRM.desc", desc);
    fs::remove_all("/var/qv/rmaccdefs");
    fs::create_directories("/var/qv/rmaccdefs");
    for (const std::string& d :
         {std::string("/var/qv/rmacdesc/FakeRM.desc"), kTestDir + "/classes/samplerm.desc",
          kTestDir + "/classes/Globalized.desc"}) {
        auto r = qvtest::run({bin("cdbfixture"), "--cdef", d, "/var/qv/rmaccdefs"});
        ASSERT_EQ(0, r.status) << r.err;
    }
    auto r = qvtest::run({bin("classdbgen"), kTestDir + "/classes/class_ids"},
                         {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/rmaccdefs",
                          "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/fixture",
                          "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
    ASSERT_EQ(0, r.status) << r.err;
}

// Test.B's manager FakeRM as rmstub answering from `table`, started by the
// hub on the first command that needs it.
void install_stub(const std::string& table) {
    fs::remove_all(kStubDir);
    fs::create_directories(kStubDir);
    write_file(kStubDir + "/table", table);
    write_file(kRmDefs + "/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
               "\tStartCommand=\"" +
                   bin("rmstub") + " FakeRM 1 --table " + kStubDir + "/table --calls " + kStubDir +
                   "/calls --ready " + kStubDir + "/ready --until " + kStubDir +
                   "/until --threads 4\"\n");
}

// rmstub asked to end and its connection with the hub closed.
void stop_stub() {
    if (!fs::exists(kStubDir + "/ready")) return;
    const char closed[] = "rmctrl: FakeRM: connection on fd";
    const size_t before = count_of(trace_text(), closed);
    write_file(kStubDir + "/until", "");
    EXPECT_TRUE(qvtest::eventually([&] { return count_of(trace_text(), closed) > before; }));
}

// rmstub's calls of a method (its log lines without time and thread).
std::vector<std::string> stub_calls(const std::string& method) {
    std::vector<std::string> out;
    for (const std::string& line : qvtest::read_lines(kStubDir + "/calls")) {
        const size_t at = line.find(' ', line.find("tid="));
        if (at == std::string::npos) continue;
        const std::string call = line.substr(at + 1);
        if (call.rfind(method + " ", 0) == 0) out.push_back(call);
    }
    return out;
}

// A session of the library once the hub opens one.
std::unique_ptr<RMACSessionV1> open_session(const char* host = nullptr) {
    std::unique_ptr<RMACSessionV1> s;
    std::string why;
    EXPECT_TRUE(qvtest::eventually([&] {
        try {
            s = std::make_unique<RMACSessionV1>(1, host, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
            return true;
        } catch (telk_base::CErrorException& e) {
            why = viewOf(e).text;
            return false;
        }
    })) << why;
    return s;
}

using SdBlock = std::unique_ptr<qv_structured_data_t, void (*)(const void*)>;
SdBlock block(qv_structured_data_t* sd) { return SdBlock(sd, rmacFreeCopy); }

class Road : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc"});
        assemble_class_database();
        fs::create_directories("/var/qv/lib");
        fs::copy_file(std::string(QV_LIB_DIR) + "/testmech.so", kMechLib + ".new",
                      fs::copy_options::overwrite_existing);
        fs::rename(kMechLib + ".new", kMechLib);
        write_file(kSecCfg, "10 test 99 " + kMechLib + " I\n");
        write_file(kKey, "clientobjects road key");
        chmod(kKey.c_str(), 0600);
        write_file(kScript, "key " + kKey + "\n");
        setenv("QV_SEC_CONFIG", kSecCfg.c_str(), 1);
        setenv("QV_TESTMECH_SCRIPT", kScript.c_str(), 1);
        RMACTrace::initializeRMACTrace();
        RMACTrace::setAllRMACTraceCategoryDetailLevels(3);
    }
    void SetUp() override {
        HubSuite::SetUp();
        fs::remove_all(kStubDir);
        // The hub's access list: root of this host may do everything.
        write_file("/var/qv/cfg/qvrmc.acls", "DEFAULT\n root@" + host_name() + " * rwa\n");
        rmacshim::reset();
    }
    void TearDown() override {
        // Every response the client API handed out was given back.
        EXPECT_EQ(rmacshim::handedOut(), rmacshim::freed());
        // The manager ends while the hub still runs, then the hub.
        stop_stub();
        hub_.reset();
        HubSuite::TearDown();
    }
    // The hub with these options, serving once a session opens; `env` adds
    // to its environment.  It runs until the test ends.
    void hub(const std::string& args = "", const std::string& env = "") {
        hub_ = std::make_unique<Daemon>("qvrmc", args,
                                        env + " QV_SEC_CONFIG=" + kSecCfg + " QV_TESTMECH_SCRIPT=" +
                                            kScript + " MONITORD_SESSION_TIMEOUT=6000");
        EXPECT_GT(hub_->pid(), 0) << hub_->start_output();
        open_session();
    }
    std::unique_ptr<Daemon> hub_;
};

// ---- callbacks that keep what they are given ------------------------------------------------

struct ClassNames : RMACQdefResClassCallbackV1 {
    std::vector<std::string> names;
    int handleCallback(RMACResponseBaseV1* r) override {
        auto* q = dynamic_cast<RMACQdefResClassResponseV1*>(r);
        if (q == nullptr) return -1;
        for (unsigned int i = 0; i < q->getUint32(); ++i)
            names.push_back(q->getClassQdef()[i].mc_class_name);
        return RMACQdefResClassCallbackV1::handleCallback(r);
    }
};

// One persistent query's answers: each resource's Name and Value.
struct Answers : RMACQueryResourcesCallbackV1 {
    struct One {
        uint32_t error = 0;
        std::string name;
        int32_t value = 0;
        bool persistent = false;
    };
    std::vector<One> got;
    int handleCallback(RMACResponseBaseV1* r) override {
        auto* q = dynamic_cast<RMACQueryResourcesResponseV1*>(r);
        if (q == nullptr) return -1;
        for (unsigned int i = 0; i < q->getUint32(); ++i) {
            const mc_query_rsp_t& a = q->getResourceQuery()[i];
            One o;
            o.error = a.mc_error.mc_errnum;
            o.persistent = q->getPersistentAttributes();
            for (qv_uint32_t k = 0; k < a.mc_attr_count; ++k) {
                const mc_attribute_t& at = a.mc_attrs[k];
                if (std::strcmp(at.mc_at_name, "Name") == 0) o.name = at.mc_at_value.ptr_char;
                if (std::strcmp(at.mc_at_name, "Value") == 0) o.value = at.mc_at_value.val_int32;
            }
            got.push_back(o);
        }
        return RMACQueryResourcesCallbackV1::handleCallback(r);
    }
};

// A resource of Zyb.Sample defined with its Name and Value: the error of
// the answer and the handle.
uint32_t define_sample(RMACSessionV1* s, const char* name, int32_t value,
                       qv_resource_handle_t* handle) {
    char nameText[] = "Name", valueText[] = "Value";
    mc_attribute_t attrs[2] = {};
    attrs[0].mc_at_name = nameText;
    attrs[0].mc_at_dtype = QV_CHAR_PTR;
    attrs[0].mc_at_value.ptr_char = const_cast<char*>(name);
    attrs[1].mc_at_name = valueText;
    attrs[1].mc_at_dtype = QV_INT32;
    attrs[1].mc_at_value.val_int32 = value;
    RMACDefineResourceRequestV1 define("Zyb.Sample", attrs, 2, nullptr);
    RMACDefineResourceResponseV1 answer;
    s->submitRequest(&define, &answer);
    if (define.haveError() || !answer.haveResponse()) return ~0u;
    *handle = answer.getDefineResource()->mc_rsrc_hndl;
    return answer.getDefineResource()->mc_error.mc_errnum;
}

// samplerm serving: a define that reaches it (the hub started it with itself).
bool define_when_served(RMACSessionV1* s, const char* name, int32_t value,
                        qv_resource_handle_t* handle) {
    uint32_t error = ~0u;
    const bool served = qvtest::eventually([&] {
        error = define_sample(s, name, value, handle);
        return error != 0x4000a;  // not yet connected
    });
    EXPECT_TRUE(served) << slurp("/var/qv/samplerm.out");
    EXPECT_EQ(0u, error);
    return served && error == 0;
}

}  // namespace

// Sessions to the local daemon (no contact) and over TCP to "127.0.0.1"
// (one IP contact, port 0: the service's), each asking for the class
// definitions of mc.cdb, by response object and by callback.
TEST_F(Road, SessionsToTheLocalDaemonAndOverTcpListTheClasses) {
    hub("-r");
    ASSERT_TRUE(qvtest::wait_port(kTcpPort));
    const std::set<std::string> classes = {"Zyb.Sample", "Test.A", "Test.B", "Test.C"};
    for (const char* host : {static_cast<const char*>(nullptr), "127.0.0.1"}) {
        SCOPED_TRACE(host ? host : "local");
        rmacshim::reset();
        auto s = open_session(host);
        ASSERT_TRUE(s);
        const auto starts = rmacshim::callsOf("mc_start_session_2");
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(host ? 1u : 0u, starts.back().contacts);
        if (host) {
            EXPECT_EQ(QV_CONTACT_IP, starts.back().contactType);
            EXPECT_EQ("127.0.0.1", starts.back().host);
            EXPECT_EQ(0, starts.back().port);
        }
        RMACQdefResClassRequestV1 every(nullptr, MC_QDEF_OPTS_NODSCRP);
        RMACQdefResClassResponseV1 answer;
        s->submitRequest(&every, &answer);
        ASSERT_FALSE(every.haveError()) << every.getErrorCode();
        std::set<std::string> got;
        for (unsigned int i = 0; i < answer.getUint32(); ++i) {
            EXPECT_EQ(0u, answer.getClassQdef()[i].mc_error.mc_errnum);
            got.insert(answer.getClassQdef()[i].mc_class_name);
        }
        EXPECT_EQ(classes, got);
        EXPECT_EQ(classes.size(), answer.getUint32());
        ClassNames names;
        RMACQdefResClassRequestV1 again(nullptr, MC_QDEF_OPTS_NODSCRP);
        s->submitRequest(&again, &names);
        EXPECT_EQ(classes, std::set<std::string>(names.names.begin(), names.names.end()));
        // The class actions of one class, asked as the configuration manager
        // asks them: by class, every class action.
        RMACQdefActionRequestV1 actions("Test.B", MC_QDEF_OPTS_NODSCRP, 1, nullptr, 0);
        RMACQdefActionResponseV1 defined;
        s->submitRequest(&actions, &defined);
        std::set<std::string> named;
        for (unsigned int i = 0; i < defined.getUint32(); ++i)
            for (qv_uint32_t k = 0; k < defined.getResp()[i].mc_action_count; ++k)
                named.insert(defined.getResp()[i].mc_actions[k].mc_action_name);
        EXPECT_EQ((std::set<std::string>{"Ping", "InitConfig"}), named);
        s->endSession();
        s->endSession();
        EXPECT_EQ(1u, rmacshim::count("mc_end_session_1"));
    }
}

// Zyb.Sample through samplerm: a define with an attribute list, queries by
// handle and by selection (the class alone asking for every resource), a
// set, a group of four queries sent and waited for, an empty group, an
// online the class refuses and the undefines, each answer in its response
// or callback class with its count.
TEST_F(Road, ZybSampleThroughSamplermAnswersEachRequestInItsClass) {
    hub("", install_samplerm() + " MONITORD_CHECK_COUNTS=1");
    auto s = open_session();
    qv_resource_handle_t r1{}, r2{};
    ASSERT_TRUE(define_when_served(s.get(), "r1", 5, &r1));
    ASSERT_EQ(0u, define_sample(s.get(), "r2", 6, &r2));
    char name[] = "Name", value[] = "Value";
    char* names[] = {name, value};

    const size_t mark = rmacshim::calls().size();
    RMACQueryPersistentResAttrsRequestV1 byHandle(r1, names, 2);
    Answers one;
    s->submitRequest(&byHandle, &one);
    ASSERT_EQ(1u, one.got.size());
    EXPECT_EQ(0u, one.got[0].error);
    EXPECT_EQ("r1", one.got[0].name);
    EXPECT_EQ(5, one.got[0].value);
    EXPECT_TRUE(one.got[0].persistent);
    RMACQueryPersistentResAttrsRequestV1 bySelection("Zyb.Sample", "Name == \"r2\"", names, 2);
    RMACQueryResourcesResponseV1 selected;
    s->submitRequest(&bySelection, &selected);
    ASSERT_EQ(1u, selected.getUint32());
    EXPECT_TRUE(selected.getPersistentAttributes());
    EXPECT_EQ(0, std::memcmp(&r2, &selected.getResourceQuery()[0].mc_rsrc_hndl, sizeof r2));
    RMACQueryPersistentResAttrsRequestV1 every("Zyb.Sample", names, 2);
    EXPECT_TRUE(every.askingForAllResources());
    Answers both;
    s->submitRequest(&every, &both);
    std::set<std::string> got;
    for (const auto& a : both.got) got.insert(a.name);
    EXPECT_EQ((std::set<std::string>{"r1", "r2"}), got);
    // The variants the library called, the class alone with no selection.
    std::vector<rmacshim::Call> made = rmacshim::calls();
    std::vector<std::string> queries;
    for (size_t i = mark; i < made.size(); ++i)
        if (made[i].fn.rfind("mc_query_", 0) == 0) queries.push_back(made[i].fn);
    EXPECT_EQ((std::vector<std::string>{"mc_query_p_handle_bc_1", "mc_query_p_select_bp_1",
                                        "mc_query_p_select_bc_1"}),
              queries);

    // A set by handle, seen by a later query.
    mc_attribute_t eight{};
    eight.mc_at_name = value;
    eight.mc_at_dtype = QV_INT32;
    eight.mc_at_value.val_int32 = 8;
    RMACSetResAttrRequestV1 set(r1, &eight, 1);
    RMACSetResAttrResponseV1 setAnswer;
    s->submitRequest(&set, &setAnswer);
    ASSERT_TRUE(setAnswer.haveResponse());
    EXPECT_EQ(1u, setAnswer.getUint32());
    EXPECT_EQ(0u, setAnswer.setErrorInfo());

    // Four queries in one group, sent and waited for: four response objects.
    const unsigned int g = s->startCommandGroup(MC_CMD_GRP_OPTS_NONE);
    RMACQueryPersistentResAttrsRequestV1 q1(r1, names, 2), q2(r2, names, 2), q3(r1, names, 1);
    RMACQueryPersistentResAttrsRequestV1 q4("Zyb.Sample", "Name == \"r1\"", names, 2);
    RMACQueryResourcesResponseV1 a1, a2, a3, a4;
    s->submitRequest(g, &q1, &a1);
    s->submitRequest(g, &q2, &a2);
    s->submitRequest(g, &q3, &a3);
    s->submitRequest(g, &q4, &a4);
    s->sendAndWaitOnCommandGroup(g);
    for (RMACQueryResourcesResponseV1* a : {&a1, &a2, &a3, &a4}) {
        ASSERT_TRUE(a->haveResponse());
        EXPECT_EQ(1u, a->getUint32());
        EXPECT_EQ(0u, a->setErrorInfo());
    }
    EXPECT_EQ(8, a1.getResourceQuery()->mc_attrs[1].mc_at_value.val_int32);
    EXPECT_EQ(6, a2.getResourceQuery()->mc_attrs[1].mc_at_value.val_int32);
    EXPECT_EQ(1u, a3.getResourceQuery()->mc_attr_count);
    EXPECT_EQ(0, std::memcmp(&r1, &a4.getResourceQuery()->mc_rsrc_hndl, sizeof r1));
    s->finishedCommandGroup(g, true);

    // An empty group: refused with 2610-609 (code 9); nothing to process,
    // and no cancel at its deletion (the client API consumed it).
    const unsigned int empty = s->startCommandGroup(MC_CMD_GRP_OPTS_NONE);
    const size_t before = rmacshim::calls().size();
    try {
        s->sendAndWaitOnCommandGroup(empty);
        ADD_FAILURE() << "sent";
    } catch (RMACOperErrorV1& e) {
        EXPECT_EQ((std::vector<std::string>{"9", "mc_send_cmd_grp_wait"}), viewOf(e).inserts);
    }
    EXPECT_TRUE(s->cancelCommandGroup(empty));
    made = rmacshim::calls();
    ASSERT_EQ(before + 1, made.size());
    EXPECT_EQ("mc_send_cmd_grp_wait_1", made.back().fn);
    EXPECT_EQ(9, made.back().code);
    EXPECT_TRUE(made.back().forwarded);

    // An online the class does not support: 2610-816 in the answer; the
    // request's own call succeeded.
    RMACOnlineRequestV1 online(&r2, nullptr, 0, nullptr);
    RMACOnlineResponseV1 refused;
    s->submitRequest(&online, &refused);
    EXPECT_FALSE(online.haveError());
    ASSERT_TRUE(refused.haveResponse());
    EXPECT_EQ(1u, refused.getUint32());
    EXPECT_EQ(0x10010u, refused.setErrorInfo());
    ASSERT_NE(nullptr, refused.getVIZError());
    EXPECT_EQ(0u, std::string(refused.getVIZError()->mc_error_msg).rfind("2610-816", 0))
        << refused.getVIZError()->mc_error_msg;

    // Handles of a manager that serves its resources on this node.
    const qv_resource_handle_t pair[2] = {r1, r2};
    RMACValidateRHRequestV1 validate(pair, 2);
    RMACValidateRHResponseV1 valid;
    s->submitRequest(&validate, &valid);
    ASSERT_EQ(2u, valid.getUint32());
    EXPECT_EQ(0u, valid.getValidateRHResp()[0].mc_error.mc_errnum);
    EXPECT_EQ(0u, valid.getValidateRHResp()[1].mc_error.mc_errnum);

    for (const qv_resource_handle_t& h : {r1, r2}) {
        RMACUndefineResourceRequestV1 undefine(&h, nullptr);
        RMACUndefineResourceResponseV1 gone;
        s->submitRequest(&undefine, &gone);
        ASSERT_TRUE(gone.haveResponse());
        EXPECT_EQ(0u, gone.setErrorInfo());
        EXPECT_EQ(0, std::memcmp(&h, &gone.getUndefineResource()->mc_rsrc_hndl, sizeof h));
    }
    RMACEnumerateResourcesRequestV1 left("Zyb.Sample");
    RMACEnumerateResourcesResponseV1 listed;
    s->submitRequest(&left, &listed);
    unsigned int handles = 0;
    for (unsigned int i = 0; i < listed.getUint32(); ++i)
        handles += listed.getResourceEnumeration()[i].mc_rsrc_handle_count;
    EXPECT_EQ(0u, handles);
    s.reset();
    stop_samplerm();
}

namespace {

// A class action's answers: each response's error and the elements of its
// first structured data, copied.
struct Echo : RMACClassActionCallbackV1 {
    struct One {
        uint32_t error = 0;
        std::vector<qv_structured_data_element_t> elements;
        std::vector<std::string> texts;
        qv_resource_handle_t handle{};
        std::string binary;
    };
    std::vector<One> got;
    int handleCallback(RMACResponseBaseV1* r) override {
        auto* a = dynamic_cast<RMACClassActionResponseV1*>(r);
        if (a == nullptr) return -1;
        for (unsigned int i = 0; i < a->getUint32(); ++i) {
            const mc_class_action_rsp_2_t& one = a->getClassAction()[i];
            One o;
            o.error = one.mc_error.mc_errnum;
            if (one.mc_count > 0 && one.mc_data[0] != nullptr) {
                const qv_structured_data_t* sd = one.mc_data[0];
                for (qv_uint32_t k = 0; k < sd->element_count; ++k) {
                    const qv_structured_data_element_t& e = sd->elements[k];
                    o.elements.push_back(e);
                    o.texts.push_back(e.data_type == QV_CHAR_PTR ? e.value.ptr_char : "");
                    if (e.data_type == QV_RSRC_HANDLE_PTR) o.handle = *e.value.ptr_rsrc_handle;
                    if (e.data_type == QV_BINARY_PTR)
                        o.binary.assign(reinterpret_cast<const char*>(e.value.ptr_binary->data),
                                        e.value.ptr_binary->length);
                }
            }
            got.push_back(o);
        }
        return RMACClassActionCallbackV1::handleCallback(r);
    }
};

// The handle of Test.B's resource named `name`, by enumeration.
qv_resource_handle_t test_b(RMACSessionV1* s, const char* name) {
    const std::string selection = std::string("Name == \"") + name + "\"";
    RMACEnumerateResourcesRequestV1 e("Test.B", selection.c_str());
    RMACEnumerateResourcesResponseV1 found;
    s->submitRequest(&e, &found);
    qv_resource_handle_t h{};
    EXPECT_EQ(1u, found.getUint32());
    if (found.getUint32() == 1 && found.getResourceEnumeration()->mc_rsrc_handle_count == 1)
        h = found.getResourceEnumeration()->mc_rsrc_handles[0];
    return h;
}

}  // namespace

// Test.B through rmstub: InitConfig's nine elements built from the
// variadic list (a 32-bit float, then a 64-bit integer read right after
// it), echoed; Ping refused with 0x10006; a resource action; online and
// offline with Start's and Stop's arguments; a handle validated.
TEST_F(Road, TestBActionsAndStateChangesThroughRmstub) {
    install_stub("class 13\nname 13 0 Name\nname 13 1 Limit\nresource 13 7 0=string:a 1=int32:5\n");
    hub();
    auto s = open_session();
    const qv_resource_handle_t a = test_b(s.get(), "a");
    EXPECT_EQ(7u, a.id.id1);

    const int64_t big = -(int64_t(1) << 40);
    alignas(8) unsigned char keyRoom[16] = {};
    auto* key = reinterpret_cast<qv_binary_t*>(keyRoom);
    key->length = 3;
    std::memcpy(key->data, "k\0y", 3);
    RMACInvokeClassActionRequestV1 init("Test.B", "InitConfig", nullptr, 0, 9u, QV_CHAR_PTR, "dom1",
                                        QV_RSRC_HANDLE_PTR, &a, QV_UINT32, 7u, QV_CHAR_PTR, "node1",
                                        QV_FLOAT32, 2.5f, QV_INT64, big, QV_UINT32, 12347u,
                                        QV_UINT32, 3u, QV_BINARY_PTR, key);
    Echo echo;
    s->submitRequest(&init, &echo);
    EXPECT_FALSE(init.haveError()) << init.getErrorCode();
    ASSERT_EQ(1u, echo.got.size());
    EXPECT_EQ(0u, echo.got[0].error);
    const auto& e = echo.got[0];
    ASSERT_EQ(9u, e.elements.size());
    const qv_data_type_t types[9] = {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT32,
                                     QV_CHAR_PTR, QV_FLOAT32,         QV_INT64,
                                     QV_UINT32,   QV_UINT32,          QV_BINARY_PTR};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(types[i], e.elements[i].data_type) << i;
    EXPECT_EQ("dom1", e.texts[0]);
    EXPECT_EQ(0, std::memcmp(&a, &e.handle, sizeof a));
    EXPECT_EQ(7u, e.elements[2].value.val_uint32);
    EXPECT_EQ("node1", e.texts[3]);
    EXPECT_EQ(2.5f, e.elements[4].value.val_float32);
    EXPECT_EQ(big, e.elements[5].value.val_int64);
    EXPECT_EQ(12347u, e.elements[6].value.val_uint32);
    EXPECT_EQ(3u, e.elements[7].value.val_uint32);
    EXPECT_EQ(std::string("k\0y", 3), e.binary);
    // What the manager was given, as it logs it (the key's bytes in hex).
    EXPECT_EQ((std::vector<std::string>{"InvokeClassAction 13 2 sd 9 string:dom1 type10 uint32:7 "
                                        "string:node1 type6 int64:-1099511627776 uint32:12347 "
                                        "uint32:3 binary:6b0079"}),
              stub_calls("InvokeClassAction"));

    // A negative first element: refused by the manager with 0x10006.
    RMACInvokeClassActionRequestV1 ping("Test.B", "Ping", nullptr, 0, 2u, QV_INT32, -1, QV_CHAR_PTR,
                                        "x");
    RMACClassActionResponseV1 refused;
    s->submitRequest(&ping, &refused);
    EXPECT_FALSE(ping.haveError());
    ASSERT_EQ(1u, refused.getUint32());
    EXPECT_EQ(0x10006u, refused.setErrorInfo());
    EXPECT_EQ(0x10006u, refused.getClassAction()[0].mc_error.mc_errnum);

    // A resource action, echoed.
    RMACInvokeActionRequestV1 act(a, "Echo", 2u, QV_INT32, 5, QV_CHAR_PTR, "hi");
    RMACActionResponseV1 acted;
    s->submitRequest(&act, &acted);
    ASSERT_EQ(1u, acted.getUint32());
    EXPECT_EQ(0u, acted.setErrorInfo());
    ASSERT_EQ(1u, acted.getAction()->mc_count);
    EXPECT_EQ(2u, acted.getAction()->mc_data[0]->element_count);

    // Online with Start's argument, offline with Stop's.
    SdBlock start = block(rmactest::fromList(1, QV_INT32, 5));
    SdBlock stop = block(rmactest::fromList(1, QV_CHAR_PTR, "done"));
    RMACOnlineRequestV1 online(&a, nullptr, 0, start.get());
    RMACOnlineResponseV1 on;
    s->submitRequest(&online, &on);
    ASSERT_TRUE(on.haveResponse());
    EXPECT_EQ(0u, on.setErrorInfo());
    RMACOfflineRequestV1 offline(&a, MC_OFFLINE_OPTS_NONE, stop.get());
    RMACOfflineCallbackV1 off;
    s->submitRequest(&offline, &off);
    EXPECT_FALSE(offline.haveError());
    EXPECT_EQ((std::vector<std::string>{"Online 7 nodes sd 1 int32:5"}), stub_calls("Online"));
    EXPECT_EQ((std::vector<std::string>{"Offline 7 opt 0 sd 1 string:done"}),
              stub_calls("Offline"));
}

namespace {

// Events as a dispatching thread delivers them.
struct Events : RMACEventCallbackV1 {
    struct One {
        uint32_t error = 0;
        uint32_t flags = 0;
        qv_resource_handle_t handle{};
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<One> got;
    int handleCallback(RMACResponseBaseV1* r) override {
        auto* e = dynamic_cast<RMACEventResponseV1*>(r);
        if (e == nullptr) return -1;
        One o;
        o.error = e->getEvent()->mc_error.mc_errnum;
        o.flags = e->getEvent()->mc_event_flags;
        o.handle = e->getEvent()->mc_rsrc_hndl;
        {
            std::lock_guard<std::mutex> g(mu);
            got.push_back(o);
        }
        cv.notify_all();
        return RMACEventCallbackV1::handleCallback(r);
    }
    bool waitFor(const qv_resource_handle_t& h) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, qvtest::kPatience, [&] {
            for (const One& o : got)
                if (std::memcmp(&o.handle, &h, sizeof h) == 0) return true;
            return false;
        });
    }
};

// Class events as a dispatching thread delivers them: the error and the
// class.
struct ClassEvents : RMACClassEventCallbackV1 {
    struct One {
        uint32_t error = 0;
        std::string className;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<One> got;
    int handleCallback(RMACResponseBaseV1* r) override {
        auto* e = dynamic_cast<RMACClassEventResponseV1*>(r);
        if (e == nullptr) return -1;
        const mc_class_event_t* ev = e->getClassEvent();
        One o;
        o.error = ev->mc_error.mc_errnum;
        o.className = ev->mc_class_name != nullptr ? ev->mc_class_name : "";
        {
            std::lock_guard<std::mutex> g(mu);
            got.push_back(o);
        }
        cv.notify_all();
        return RMACClassEventCallbackV1::handleCallback(r);
    }
    bool waitForOne() {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, qvtest::kPatience, [&] { return !got.empty(); });
    }
};

}  // namespace

// A thread in dispatchAndStay() receives, on a registration by selection,
// the event of a resource another client defines, and the class event of
// a class registration on ResourceDefined (evaluated at once: samplerm has
// no value of it yet, 0x40019); the owner's end of the session ends the
// dispatcher quietly.
TEST_F(Road, ADispatchingThreadReceivesTheEventOfAnotherClientsDefine) {
    hub("", install_samplerm() + " QV_TIME_SCALE=0.02 MONITORD_CHECK_COUNTS=1");
    auto watcher = open_session();
    auto definer = open_session();
    qv_resource_handle_t early{};
    ASSERT_TRUE(define_when_served(definer.get(), "early", 0, &early));
    Events events;
    RMACEventRegSelectRequestV1 registration(MC_REG_OPTS_IMMED_EVAL, "Zyb.Sample", "Name == \"ev\"",
                                             nullptr, 0, "Counter > 1000000", nullptr, &events);
    RMACRegistrationResponseV1 registered;
    watcher->submitRequest(&registration, &registered);
    ASSERT_FALSE(registration.haveError()) << registration.getErrorCode();
    ASSERT_TRUE(registered.haveResponse());
    EXPECT_EQ(0u, registered.setErrorInfo());
    EXPECT_TRUE(events.areWeSessionOwner(watcher.get()));
    ClassEvents classEvents;
    RMACEventRegClassRequestV1 classRegistration(MC_REG_OPTS_IMMED_EVAL, "Zyb.Sample", nullptr, 0,
                                                 "ResourceDefined", nullptr, &classEvents);
    RMACEventRegCallbackV1 classRegistered;
    watcher->submitRequest(&classRegistration, &classRegistered);
    ASSERT_FALSE(classRegistration.haveError()) << classRegistration.getErrorCode();
    EXPECT_TRUE(classEvents.areWeSessionOwner(watcher.get()));
    std::atomic<bool> raised{false};
    std::thread dispatcher([&] {
        try {
            watcher->dispatchAndStay();
        } catch (...) {
            raised = true;
        }
    });
    qv_resource_handle_t ev{};
    ASSERT_EQ(0u, define_sample(definer.get(), "ev", 1, &ev));
    EXPECT_TRUE(events.waitFor(ev)) << slurp("/var/qv/IW/log/mc/default");
    EXPECT_TRUE(classEvents.waitForOne()) << slurp("/var/qv/IW/log/mc/default");
    {
        std::lock_guard<std::mutex> g(classEvents.mu);
        ASSERT_FALSE(classEvents.got.empty());
        EXPECT_EQ(0x40019u, classEvents.got[0].error);
        EXPECT_EQ("Zyb.Sample", classEvents.got[0].className);
    }
    {
        std::lock_guard<std::mutex> g(events.mu);
        ASSERT_FALSE(events.got.empty());
        const Events::One& first = events.got.back();
        EXPECT_EQ(0u, first.error);
        // A new resource joined the registration's set, evaluated at once
        // (false): MC_EVENT_ASSIGN_NEW_RESOURCE, MC_EVENT_IMMED_EVAL,
        // MC_EVENT_EXPR_FALSE.
        EXPECT_EQ(0x806u, first.flags) << std::hex << first.flags;
    }
    RMACUnregEventRequestV1 unregister(registered.getRegistration()->mc_registration_id);
    RMACUnregEventResponseV1 unregistered;
    watcher->submitRequest(&unregister, &unregistered);
    EXPECT_FALSE(unregister.haveError()) << unregister.getErrorCode();
    watcher->endSession();
    dispatcher.join();
    EXPECT_FALSE(raised);
    for (const qv_resource_handle_t& h : {early, ev}) {
        RMACUndefineResourceRequestV1 undefine(&h, nullptr);
        RMACUndefineResourceResponseV1 gone;
        definer->submitRequest(&undefine, &gone);
    }
    watcher.reset();
    definer.reset();
    stop_samplerm();
}

// endSession() from a second thread: a query blocked on the owner thread
// (its manager taking its time) returns with the client API's code kept in
// the request, nothing raised; a thread in dispatchAndStay() returns too.
TEST_F(Road, EndingTheSessionFromAnotherThreadCutsABlockedQueryShort) {
    install_stub(
        "class 13\nname 13 0 Name\nresource 13 7 0=string:a\n"
        "sleep GetAttributeValues 3000\n");
    hub();
    auto s = open_session();
    const qv_resource_handle_t a = test_b(s.get(), "a");
    const size_t ends = rmacshim::count("mc_end_session_1");
    char name[] = "Name";
    char* names[] = {name};
    RMACQueryPersistentResAttrsRequestV1 query(a, names, 1);
    RMACQueryResourcesResponseV1 answer;
    std::atomic<bool> raised{false};
    std::thread owner([&] {
        try {
            s->submitRequest(&query, &answer);
        } catch (...) {
            raised = true;
        }
    });
    // The manager is in the method: the query waits in the client API.
    ASSERT_TRUE(qvtest::eventually([] { return !stub_calls("GetAttributeValues").empty(); }));
    s->endSession();
    owner.join();
    EXPECT_FALSE(raised);
    // 2610-610: the command was sent, but the session ended before its
    // response came.
    EXPECT_EQ(10, query.getErrorCode());
    ASSERT_NE(nullptr, query.getErrorBlock());
    EXPECT_EQ(query.getErrorCode(), query.getErrorBlock()->cu_msg_num);
    EXPECT_FALSE(answer.haveResponse());
    EXPECT_FALSE(s->isSessionConnected());
    EXPECT_EQ(ends + 1, rmacshim::count("mc_end_session_1"));

    auto t = std::make_unique<rmactest::TestSession>(1, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
    std::thread stay([&] {
        try {
            t->dispatchAndStay();
        } catch (...) {
            raised = true;
        }
    });
    ASSERT_TRUE(qvtest::eventually([&] { return t->dispatchersStaying() == 1; }));
    t->endSession();
    stay.join();
    EXPECT_FALSE(raised);
}
