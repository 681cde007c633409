// The class control point of "Zyb.PeerDomain", made by the daemon's control
// point over the resource manager API (no hub) in the sandbox: the class
// actions' dispatch and input checks, the class attributes, handles, and
// the domain resources built from the resource table.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CurrentDomain.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "Propagation.h"
#include "ReroruVORmcp.h"
#include "cfd_files.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"
#include "qv/timescale.h"
#include "qvtest/testsupport.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rvo_cdb.h"

// The online sequence asks for the installed version right after it
// took its domain; armed, that call is held as a sequence's work between
// two cancellation points, until the domain class goes (the domains went
// before it, under the sequence) or a while has passed.
std::atomic<bool> gHoldVersion{false}, gVersionHeld{false};
extern "C" int __real_cu_get_version_1(char* version, size_t size);
extern "C" int __wrap_cu_get_version_1(char* version, size_t size) {
    if (gHoldVersion.exchange(false)) {
        int state = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
        gVersionHeld = true;
        const auto hold = std::chrono::milliseconds(long(3000 * qv::time_scale()));
        if (qvtest::eventually([] { return pPeerDomainRccp.load() == nullptr; }, hold)) {
            // What the sequence does next works on its deleted domain.
            std::fprintf(stderr, "the domains went under a running online sequence\n");
            std::_Exit(1);
        }
        pthread_setcancelstate(state, nullptr);
        pthread_testcancel();
    }
    return __real_cu_get_version_1(version, size);
}

namespace {

namespace fs = std::filesystem;

// The message number of an error ("2632-010"), or its whole text when it
// has none.
std::string numberOf(const cu_error_t* e) {
    if (e == nullptr) return "";
    char* text = nullptr;
    cu_get_errmsg_1(e, &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    return s.size() >= 8 && s[4] == '-' ? s.substr(0, 8) : s;
}

std::string fullText(const cu_error_t* e) {
    char* text = nullptr;
    cu_get_errmsg_1(e, &text);
    std::string s = text != nullptr ? text : "";
    cu_rel_errmsg_1(text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

struct Actions : telk_rmf::RMActionResponse {
    std::vector<std::string> answers;  // "err 2632-010" or "out N v,v"
    std::string lastText;
    int completed = 0;
    int actionResponse(int, qv_structured_data_t* sd) override {
        std::string s = "out";
        if (sd != nullptr) {
            s += " " + std::to_string(sd->element_count);
            for (uint32_t i = 0; i < sd->element_count; ++i)
                s += (i == 0 ? " " : ",") +
                     (sd->elements[i].data_type == QV_UINT32
                          ? std::to_string(sd->elements[i].value.val_uint32)
                          : "t" + std::to_string(int(sd->elements[i].data_type)));
        }
        answers.push_back(s);
        return 0;
    }
    int actionErrorResponse(int, cu_error_t* e) override {
        answers.push_back("err " + numberOf(e));
        lastText = fullText(e);
        return 0;
    }
    int sendResponse() override { return 0; }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

struct Values : telk_rmf::RMAttributeValueResponse {
    std::vector<std::string> answers;
    int completed = 0;
    int attributeValueResponse(rm_attribute_value_t* v, unsigned int n) override {
        for (unsigned i = 0; i < n; ++i) {
            std::string s = std::to_string(v[i].rm_attribute_id) + "=";
            if (v[i].rm_data_type == QV_UINT32)
                s += std::to_string(v[i].rm_value.val_uint32);
            else if (v[i].rm_data_type == QV_CHAR_PTR)
                s += "'" + std::string(v[i].rm_value.ptr_char ? v[i].rm_value.ptr_char : "") + "'";
            else
                s += "t" + std::to_string(int(v[i].rm_data_type));
            answers.push_back(s);
        }
        return 0;
    }
    int attributeValueErrorResponse(int id, cu_error_t* e) override {
        answers.push_back(std::to_string(id) + " " + numberOf(e));
        return 0;
    }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
    int attributeValueWarningResponse(cu_error_t*, rm_attribute_value_t*) override { return 0; }
};

struct Ids : telk_rmf::RMAttributeIdResponse {
    std::vector<std::string> answers;
    int completed = 0;
    int attributeIdResponse(int id, cu_error_t* e) override {
        answers.push_back(std::to_string(id) + " " + (e == nullptr ? "ok" : numberOf(e)));
        return 0;
    }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

struct Undefines : telk_rmf::RMUndefineResourcesResponse {
    std::vector<std::string> answers;  // "ok" or "2632-039"
    int undefineResourcesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        answers.push_back(e == nullptr ? "ok" : numberOf(e));
        return 0;
    }
    int responseComplete() override { return 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

struct Handles : telk_rmf::RMValidateResourceHandlesResponse {
    std::vector<std::string> answers;
    int completed = 0;
    int validateResourceHandlesResponse(qv_resource_handle_t*, cu_error_t* e) override {
        answers.push_back(e == nullptr ? "ok" : numberOf(e));
        return 0;
    }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

struct Enum : telk_rmf::RMEnumResourcesResponse {
    int handles = 0;
    int completed = 0;
    int enumResourcesResponse(qv_resource_handle_t*) override { return ++handles, 0; }
    int responseCompleteError(cu_error_t*) override { return ++completed, 0; }
    int responseComplete() override { return ++completed, 0; }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

// One element of an action's input.
struct Elem {
    qv_data_type_t type;
    uint32_t u = 0;
    const char* text = nullptr;
};
Elem U(uint32_t v) { return {QV_UINT32, v, nullptr}; }
Elem T(const char* s) { return {QV_CHAR_PTR, 0, s}; }
Elem H() { return {QV_RSRC_HANDLE_PTR, 0, nullptr}; }
Elem B() { return {QV_BINARY_PTR, 0, nullptr}; }
Elem I(int32_t v) { return {QV_INT32, uint32_t(v), nullptr}; }
Elem W(uint32_t v) { return {QV_UINT64, v, nullptr}; }

// The input block of a list of elements (its values live in `keep`).
struct Input {
    std::vector<unsigned char> block;
    qv_resource_handle_t handle{};
    alignas(8) unsigned char binary[16] = {};
    alignas(8) unsigned char array[32] = {};
    explicit Input(const std::vector<Elem>& elems) {
        block.assign(sizeof(qv_structured_data_t) +
                         (elems.size() + 1) * sizeof(qv_structured_data_element_t),
                     0);
        auto* sd = get();
        sd->element_count = uint32_t(elems.size());
        handle.id.id1 = 0xdead;
        reinterpret_cast<qv_binary_t*>(binary)->length = 4;
        for (size_t i = 0; i < elems.size(); ++i) {
            sd->elements[i].data_type = elems[i].type;
            switch (elems[i].type) {
                case QV_UINT32:
                case QV_INT32:
                    sd->elements[i].value.val_uint32 = elems[i].u;
                    break;
                case QV_UINT64:
                    sd->elements[i].value.val_uint64 = elems[i].u;
                    break;
                case QV_CHAR_PTR:
                    sd->elements[i].value.ptr_char = const_cast<char*>(elems[i].text);
                    break;
                case QV_RSRC_HANDLE_PTR:
                    sd->elements[i].value.ptr_rsrc_handle = &handle;
                    break;
                case QV_BINARY_PTR:
                    sd->elements[i].value.ptr_binary = reinterpret_cast<qv_binary_t*>(binary);
                    break;
                default:
                    sd->elements[i].value.ptr_array = reinterpret_cast<qv_array_t*>(array);
                    break;
            }
        }
    }
    qv_structured_data_t* get() { return reinterpret_cast<qv_structured_data_t*>(block.data()); }
};

const char kIWId[] = "AAAAAAAAAAAAAAAAAAAAAA";

void putFile(const char* path, const std::string& text) { std::ofstream(path) << text; }

class PeerDomainClass : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fs::remove_all("/var/qv/cfg");
        ASSERT_EQ("", rvotest::prepareNoDomainApi());
        fs::create_directories("/var/qv/cfg");
        try {
            pRmcp = new ReroruVORmcp("Zyb.ReroruVO", 1, 0);
        } catch (telk_base::CErrorException& e) {
            cu_error_t* error = e.getError();
            ADD_FAILURE() << fullText(error);
            cu_rel_error_1(error);
        }
    }
    static void TearDownTestSuite() {
        delete pRmcp;
        pRmcp = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(nullptr, pRmcp);
        // The node is meant to be in a domain of its own: the start-up
        // decision leaves the services alone (the lab tests take it).
        putFile(kClustersFile, std::string(kIWId) + " IW\n");
        putFile(kCurrentDomainFile, "BBBBBBBBBBBBBBBBBBBBBB\n");
        putFile(kDefaultDomainFile, "BBBBBBBBBBBBBBBBBBBBBB\n");
    }
    void TearDown() override {
        delete rccp;
        EXPECT_EQ(nullptr, pPeerDomainRccp.load());
        pCurrentDomain = nullptr;
    }
    void make() {
        char name[] = "Zyb.PeerDomain";
        cu_error_t* error = nullptr;
        rccp = dynamic_cast<PeerDomainRccp*>(pRmcp->createRCCP(name, &error));
        ASSERT_NE(nullptr, rccp) << fullText(error);
        EXPECT_EQ(rccp, pPeerDomainRccp.load());
    }
    std::vector<std::string> invoke(int action, const std::vector<Elem>& elems, bool none = false) {
        Input in(elems);
        Actions r;
        rccp->invokeClassAction(&r, action, none ? nullptr : in.get());
        EXPECT_EQ(1, r.completed) << action;
        last = r.lastText;
        return r.answers;
    }
    // The class made again over a row holding only `name` and a handle,
    // as a define leaves it: that domain's resource.
    PeerDomainRcp* defineDomain(const char* name) {
        make();
        qv_resource_handle_t h{};
        telk_rmf::RMRmcp::makeResourceHandles(1, 1, 0, 1, &h);
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("ResourceHandle")};
        qv_value_t v[2] = {};
        v[0].ptr_char = const_cast<char*>(name);
        v[1].ptr_rsrc_handle = &h;
        qv_value_t* p[2] = {&v[0], &v[1]};
        qv_data_type_t types[2] = {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR};
        rccp->getTable()->addRow(names, p, types, 2);
        delete rccp;
        rccp = nullptr;
        make();
        return rccp != nullptr ? rccp->findRcpByName(name) : nullptr;
    }
    PeerDomainRccp* rccp = nullptr;
    std::string last;
};

using Answers = std::vector<std::string>;

TEST_F(PeerDomainClass, ClassActionsDispatchAndRefuseMalformedInput) {
    make();
    const Answers notServed = {"err 2610-814"};
    const Answers e010 = {"err 2632-010"};
    struct Case {
        int action;
        std::vector<Elem> in;
        Answers want;
    } cases[] = {
        // Declared only, served later, or no action at all.
        {2, {T("10.0.0.1")}, notServed},
        // StartNode: name, handle, version, start index, count and that
        // many numeric addresses; a domain not defined here answers 4.
        {6, {T("dom1"), H()}, e010},
        {6, {T("dom1"), H(), U(1), U(0), U(0)}, e010},
        {6, {T("dom1"), H(), W(1), U(0), U(1), T("node2")}, e010},
        {6, {T("dom1"), H(), W(1), U(0), U(1)}, e010},
        {6, {T("dom1"), H(), W(1), U(0), U(0)}, {"out 1 4"}},
        // GetDomainState outside a domain: Result 0, op state 2.
        {11, {U(0)}, {"out 2 0,2"}},
        {11, {}, {"out 2 0,2"}},
        {12, {}, notServed},
        {-1, {}, notServed},
        // PropagateConfig: request code and domain name.
        {0, {U(1)}, {"err 2632-022"}},
        {0, {T("dom1"), T("dom1")}, {"err 2632-022"}},
        {0, {U(1), T("dom1")}, {"err 2632-023"}},
        // GetConfigDeltas: exactly name, handle, versions.
        {1, {T("dom1"), H(), B(), U(0)}, e010},
        {1, {T("dom1"), H()}, e010},
        {1, {T("dom1"), B(), H()}, e010},
        {1, {H(), H(), B()}, e010},
        {1, {T("dom1"), H(), B()}, {"err 2632-023"}},
        // InformCritRsrc: a non-empty owner and a state below 3.
        {8, {T(""), U(1)}, {"err 2632-062"}},
        {8, {T("rm"), U(3)}, {"err 2632-062"}},
        {8, {T("rm")}, {"err 2632-062"}},
        {8, {U(1), T("rm")}, {"err 2632-062"}},
        {8, {T("rm"), I(1)}, {"err 2632-062"}},
        // Without a domain nothing is recorded: Result 1.
        {8, {T("rm"), U(2)}, {"out 1 1"}},
        // Harvest: RequestedInfo up to 5, domain name, handle, three ports.
        {3, {U(0)}, e010},
        {3, {U(6), T("dom1"), H(), U(12347), U(12348), U(657)}, e010},
        {3, {U(0), T("dom1"), H(), U(12347), T("x"), U(657)}, e010},
        // InitConfig: exactly nine elements of their types.
        {4, {T("dom1"), H(), U(1), T("2.3.1.0"), U(0), U(12347), U(12348), U(657)}, e010},
        {4, {T("dom1"), H(), U(1), T("2.3.1.0"), U(0), U(12347), U(12348), U(657), U(0)}, e010},
        // RemoveConfig: exactly name and handle, of a domain defined here.
        {5, {T("dom1")}, e010},
        {5, {H(), T("dom1")}, e010},
        {5, {T("dom1"), H()}, {"err 2632-023"}},
        // TestNetConnectivity: at least two address lists.
        {7, {T("10.0.0.1")}, {"err 2632-062"}},
        // CompleteMigration and ResolveOpQuorumTie need the online domain.
        {9, {U(0)}, {"err 2632-012"}},
        {10, {U(2)}, {"err 2632-085"}},
        {10, {}, {"err 2632-085"}},
        {10, {T("1")}, {"err 2632-085"}},
        {10, {U(1)}, {"err 2632-012"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, invoke(c.action, c.in))
            << "action " << c.action << " with " << c.in.size() << " elements";
    // No input at all never reads one.
    for (int action : {0, 1, 3, 4, 5, 6, 7, 8, 10})
        EXPECT_EQ(1u, invoke(action, {}, true).size()) << action;
    // The internal action's name is in the text.
    invoke(8, {T(""), U(0)});
    EXPECT_NE(std::string::npos, last.find("InformCritRsrc")) << last;
}

TEST_F(PeerDomainClass, ClassAttributesAnswerEachIdOnce) {
    make();
    const auto get = [&](std::vector<int> ids) {
        Values v;
        rccp->getClassAttributeValues(&v, ids.data(), unsigned(ids.size()));
        EXPECT_EQ(1, v.completed);
        return v.answers;
    };
    EXPECT_EQ((Answers{"1=''"}), get({1}));
    EXPECT_EQ((Answers{"2 2610-806", "0=1", "0 2632-002"}), get({2, 0, 0}));

    const auto set = [&](std::vector<rm_attribute_value_t> values) {
        Ids r;
        rccp->setClassAttributeValues(&r, values.data(), unsigned(values.size()));
        EXPECT_EQ(1, r.completed);
        return r.answers;
    };
    rm_attribute_value_t variety{}, wrongType{}, online{}, bad{};
    variety.rm_attribute_id = 0;
    variety.rm_data_type = QV_UINT32;
    variety.rm_value.val_uint32 = 2;
    wrongType.rm_attribute_id = 1;
    wrongType.rm_data_type = QV_UINT32;
    online.rm_attribute_id = 1;
    online.rm_data_type = QV_CHAR_PTR;
    online.rm_value.ptr_char = const_cast<char*>("dom7");
    bad.rm_attribute_id = 5;
    bad.rm_data_type = QV_UINT32;
    EXPECT_EQ((Answers{"0 2610-805"}), set({variety}));
    EXPECT_EQ((Answers{"1 2610-820"}), set({wrongType}));
    EXPECT_EQ((Answers{"5 2610-806", "1 ok", "1 2632-002"}), set({bad, online, online}));
    // Stored, while a get keeps answering the domain the node is online in.
    EXPECT_EQ((Answers{"1=''", "0=1"}), get({1, 0}));
    Values notified;
    int ids[] = {1, 0, 3};
    rccp->enablePersClassAttrsNotification(&notified, ids, 3);
    EXPECT_EQ((Answers{"3 2610-806", "1='dom7'", "0=1"}), notified.answers);
}

TEST_F(PeerDomainClass, DomainsComeFromTheResourceTable) {
    make();
    Enum none;
    rccp->enumerateResources(&none);
    EXPECT_EQ(0, none.handles);
    EXPECT_EQ(1, none.completed);
    EXPECT_FALSE(fs::exists(kAutoStartMarker));
    qv_resource_handle_t h{};
    h.id.id1 = 0x1234;
    Handles unknown;
    rccp->validateResourceHandles(&unknown, &h, 1);
    EXPECT_EQ((Answers{"2610-808"}), unknown.answers);

    // A row as a define leaves it: a domain resource after a restart.
    telk_rmf::RMRmcp::makeResourceHandles(1, 1, 0, 1, &h);
    char* names[] = {const_cast<char*>("Name"),    const_cast<char*>("ResourceHandle"),
                     const_cast<char*>("TSPort"),  const_cast<char*>("GSPort"),
                     const_cast<char*>("VIZPort"), const_cast<char*>("TelkActiveVersion")};
    qv_value_t v[6] = {};
    v[0].ptr_char = const_cast<char*>("dom1");
    v[1].ptr_rsrc_handle = &h;
    v[2].val_uint32 = 2000;
    v[3].val_uint32 = 2001;
    v[4].val_uint32 = 657;
    v[5].ptr_char = const_cast<char*>("2.3.1.0");
    qv_value_t* p[6] = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]};
    qv_data_type_t types[6] = {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT32,
                               QV_UINT32,   QV_UINT32,          QV_CHAR_PTR};
    rccp->getTable()->addRow(names, p, types, 6);
    delete rccp;
    rccp = nullptr;
    make();
    EXPECT_TRUE(fs::exists(kAutoStartMarker));
    PeerDomainRcp* d = rccp->findRcpByName("dom1");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(nullptr, rccp->findRcpByName("Dom1"));
    EXPECT_EQ(nullptr, rccp->findOnlineRcp());
    EXPECT_EQ(2, d->getOpState());
    EXPECT_EQ(2u, d->getOpQuorumState());
    EXPECT_EQ(2000u, d->getTSPort());
    EXPECT_EQ(0x02030100u, d->getTelkActiveVersionNum());
    EXPECT_EQ(d, rccp->findDomainByHandle(&h));
    Handles known;
    rccp->validateResourceHandles(&known, &h, 1);
    EXPECT_EQ((Answers{"ok"}), known.answers);
    Values attrs;
    int ids[] = {0, 5, 7, 9, 0};
    d->getAttributeValues(&attrs, ids, 5);
    EXPECT_EQ((Answers{"9 2610-806", "0 2632-002", "0='dom1'", "5=2000", "7=657"}), attrs.answers);
    Enum one;
    rccp->enumerateResources(&one);
    EXPECT_EQ(1, one.handles);
    // GetConfigDeltas of a known domain with a version block that is not
    // one: an error, never a read past it.
    Input in({T("dom1"), H(), B()});
    in.get()->elements[1].value.ptr_rsrc_handle = &h;
    Actions r;
    rccp->invokeClassAction(&r, 1, in.get());
    ASSERT_EQ(1u, r.answers.size());
    EXPECT_EQ(0u, r.answers[0].rfind("err", 0)) << r.answers[0];
    // A block whose own length word says more than arrived is refused
    // before the journal reads it.
    const uint32_t claimed = 4096;
    std::memcpy(in.get()->elements[2].value.ptr_binary->data, &claimed, 4);
    Actions past;
    rccp->invokeClassAction(&past, 1, in.get());
    EXPECT_EQ((Answers{"err 2632-010"}), past.answers);
    rccp->getTable()->deleteRows("Name == \"dom1\"");
}

// Construction removes the definitions no resource holds (a define that
// did not end), unless the debug flag keeps them for a look.
TEST_F(PeerDomainClass, LeftoverDefinitionsAreRemovedAtStartUpUnlessDebugging) {
    const std::string id = "1bcdefghijklmnopqrstuv";
    for (int debug : {1, 0}) {
        SCOPED_TRACE(debug);
        fs::create_directories("/var/qv/" + id + "/cfg");
        putFile(kClustersFile, std::string(kIWId) + " IW\n" + id + " left\n");
        ReroruVODebug = debug;
        make();
        ReroruVODebug = 0;
        const std::string clusters = qvtest::slurp(kClustersFile);
        EXPECT_EQ(debug == 1, clusters.find(id + " left") != std::string::npos) << clusters;
        EXPECT_EQ(debug == 1, fs::exists("/var/qv/" + id)) << clusters;
        EXPECT_NE(std::string::npos, clusters.find(std::string(kIWId) + " IW")) << clusters;
        delete rccp;
        rccp = nullptr;
    }
}

}  // namespace

namespace {

// The answers of a domain resource's requests that need no other node:
// sets of its persistent attributes, online options and refusals, the
// offline of a pending domain without a round.
struct Simple : telk_rmf::RMSimpleResponse {
    std::vector<std::string> answers;
    int simpleResponse(cu_error_t* e) override {
        answers.push_back(e == nullptr ? "ok" : fullText(e));
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
};

// One attribute value of a set request.
rm_attribute_value_t attr(int id, qv_data_type_t type, uint32_t u, const char* text = nullptr) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = type;
    if (type == QV_CHAR_PTR)
        v.rm_value.ptr_char = const_cast<char*>(text);
    else
        v.rm_value.val_uint32 = u;
    return v;
}

TEST_F(PeerDomainClass, DomainRequestsRefusedOrAnsweredWithoutOtherNodes) {
    make();
    qv_resource_handle_t h{}, h2{};
    telk_rmf::RMRmcp::makeResourceHandles(1, 1, 0, 1, &h);
    telk_rmf::RMRmcp::makeResourceHandles(1, 1, 1, 1, &h2);
    const auto addRow = [&](const char* name, qv_resource_handle_t* handle, uint32_t ts) {
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("ResourceHandle"),
                         const_cast<char*>("TSPort"), const_cast<char*>("GSPort"),
                         const_cast<char*>("VIZPort")};
        qv_value_t v[5] = {};
        v[0].ptr_char = const_cast<char*>(name);
        v[1].ptr_rsrc_handle = handle;
        v[2].val_uint32 = ts;
        v[3].val_uint32 = ts + 1;
        v[4].val_uint32 = ts + 2;
        qv_value_t* p[5] = {&v[0], &v[1], &v[2], &v[3], &v[4]};
        qv_data_type_t types[5] = {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT32, QV_UINT32,
                                   QV_UINT32};
        rccp->getTable()->addRow(names, p, types, 5);
    };
    addRow("dom1", &h, 2000);
    addRow("dom9", &h2, 3000);
    delete rccp;
    rccp = nullptr;
    make();
    PeerDomainRcp* d = rccp->findRcpByName("dom1");
    PeerDomainRcp* other = rccp->findRcpByName("dom9");
    ASSERT_NE(nullptr, d);
    ASSERT_NE(nullptr, other);
    const std::string id = d->getIdText();
    fs::create_directories("/var/qv/" + id);
    fs::create_symlink("/var/qv/" + id, "/var/qv/dom1");
    putFile(kClustersFile, std::string(kIWId) + " IW\n" + id + " dom1\n");

    const struct {
        std::vector<rm_attribute_value_t> values;
        Answers want;
    } sets[] = {
        // Each id once, then its variety, read-only mark, type, the define's
        // checks.
        {{attr(0, QV_CHAR_PTR, 0, "IW"), attr(0, QV_CHAR_PTR, 0, "domx")},
         {"0 2632-007", "0 2632-002"}},
        {{attr(7, QV_UINT32, 700)}, {"7 2610-805"}},
        {{attr(1, QV_RSRC_HANDLE_PTR, 0)}, {"1 2610-805"}},
        {{attr(9, QV_UINT32, 1)}, {"9 2610-806"}},
        {{attr(5, QV_CHAR_PTR, 0, "12347")}, {"5 2610-820"}},
        {{attr(5, QV_UINT32, 80)}, {"5 2632-014"}},
        {{attr(5, QV_UINT32, 2001)}, {"5 2632-011"}},
        {{attr(6, QV_UINT32, 2002), attr(5, QV_UINT32, 2500)}, {"6 2632-011", "5 2632-011"}},
        {{attr(0, QV_CHAR_PTR, 0, "a/b")}, {"0 2632-007"}},
        {{attr(0, QV_CHAR_PTR, 0, "x;touch")}, {"0 2632-007"}},
        {{attr(0, QV_CHAR_PTR, 0, "dom9")}, {"0 2632-006"}},
        // Its own name is no second domain of that name.
        {{attr(0, QV_CHAR_PTR, 0, "dom1")}, {"0 ok"}},
    };
    for (const auto& c : sets) {
        std::vector<rm_attribute_value_t> values = c.values;
        Ids r;
        d->setAttributeValues(&r, values.data(), unsigned(values.size()));
        EXPECT_EQ(c.want, r.answers) << c.want[0];
        EXPECT_EQ(1, r.completed);
    }
    EXPECT_EQ(2000u, d->getTSPort());
    EXPECT_STREQ("dom1", d->getName());
    // A valid set writes the row; a new name renames the link and the
    // clusters line.
    {
        std::vector<rm_attribute_value_t> values = {attr(0, QV_CHAR_PTR, 0, "domx"),
                                                    attr(5, QV_UINT32, 2100)};
        Ids r;
        d->setAttributeValues(&r, values.data(), 2);
        EXPECT_EQ((Answers{"0 ok", "5 ok"}), r.answers);
    }
    EXPECT_STREQ("domx", d->getName());
    EXPECT_EQ(2100u, d->getTSPort());
    EXPECT_EQ("/var/qv/" + id, fs::read_symlink("/var/qv/domx").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status("/var/qv/dom1")));
    std::ifstream clusters(kClustersFile);
    const std::string text((std::istreambuf_iterator<char>(clusters)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(std::string(kIWId) + " IW\n" + id + " domx\n", text);
    Values read;
    int ids[] = {0, 5};
    d->getAttributeValues(&read, ids, 2);
    EXPECT_EQ((Answers{"0='domx'", "5=2100"}), read.answers);
    // Nor while an online or StartNode holds the state-change thread with
    // the domain still offline: they read the name and ports.
    ASSERT_NE(nullptr, rccp->setStateChange());
    {
        std::vector<rm_attribute_value_t> values = {attr(0, QV_CHAR_PTR, 0, "domy"),
                                                    attr(5, QV_UINT32, 2200)};
        Ids r;
        d->setAttributeValues(&r, values.data(), 2);
        EXPECT_EQ((Answers{"0 2610-805", "5 2610-805"}), r.answers);
    }
    rccp->clearStateChange();
    EXPECT_STREQ("domx", d->getName());
    EXPECT_EQ(2100u, d->getTSPort());
    // Not while the domain runs on this node.
    d->setOpState(1);
    {
        std::vector<rm_attribute_value_t> values = {attr(0, QV_CHAR_PTR, 0, "domy"),
                                                    attr(6, QV_UINT32, 2200)};
        Ids r;
        d->setAttributeValues(&r, values.data(), 2);
        EXPECT_EQ((Answers{"0 2610-805", "6 2610-805"}), r.answers);
    }
    EXPECT_STREQ("domx", d->getName());
    // Another domain online: 2632-020 naming it, before anything else.
    Simple busy;
    other->online(&busy, nullptr, 0, nullptr);
    ASSERT_EQ(1u, busy.answers.size());
    EXPECT_EQ(0u, busy.answers[0].rfind("2632-020", 0)) << busy.answers[0];
    EXPECT_NE(std::string::npos, busy.answers[0].find("domx")) << busy.answers[0];
    // Except that a round of its own beside a running one is refused first.
    other->getPropagation()->setActiveFlag(1);
    {
        Input options({U(3), U(10)});
        Simple r;
        other->online(&r, nullptr, 0, options.get());
        ASSERT_EQ(1u, r.answers.size());
        EXPECT_EQ(0u, r.answers[0].rfind("2632-021", 0)) << r.answers[0];
    }
    other->getPropagation()->setActiveFlag(0);
    // Neither domain is the current one: no quorum of their own.
    EXPECT_EQ(2u, d->getOpQuorumState());
    EXPECT_EQ(2u, other->getOpQuorumState());
    d->setOpState(2);
    // End criteria 0 to 3 only.
    for (uint32_t criterion : {4u, 5u, 0xFFFFFFFFu}) {
        Input options({U(criterion), U(10)});
        Simple r;
        d->online(&r, nullptr, 0, options.get());
        ASSERT_EQ(1u, r.answers.size());
        EXPECT_EQ(
            0u, r.answers[0].rfind("2632-049 The value " + std::to_string(int(criterion)) + " ", 0))
            << r.answers[0];
    }
    // A pending domain without a running round cannot be taken offline.
    d->setOpState(5);
    Simple off;
    d->offline(&off, rm_offline_opts_t{}, nullptr);
    ASSERT_EQ(1u, off.answers.size());
    EXPECT_EQ(0u, off.answers[0].rfind("2632-021", 0)) << off.answers[0];
    // Reset: offline again.
    Simple reset;
    d->reset(&reset, nullptr);
    EXPECT_EQ((Answers{"ok"}), reset.answers);
    EXPECT_EQ(2, d->getOpState());
    rccp->getTable()->deleteRows("Name == \"domx\"");
    rccp->getTable()->deleteRows("Name == \"dom9\"");
    fs::remove("/var/qv/domx");
    putFile(kClustersFile, std::string(kIWId) + " IW\n");
}

// A domain whose online is under way here is offline until its sequence
// starts: the online request's propagation and a StartNode's fetch run
// with the state-change thread reserved and the domain in op state 2.
// Another node's RemoveConfig must not delete the domain under them.
TEST_F(PeerDomainClass, RemoveConfigLeavesADomainWhoseOnlineIsUnderWay) {
    PeerDomainRcp* d = defineDomain("dom1");
    ASSERT_NE(nullptr, d);
    const std::string id = d->getIdText();
    fs::create_directories("/var/qv/" + id);
    fs::create_symlink("/var/qv/" + id, "/var/qv/dom1");
    putFile(kClustersFile, std::string(kIWId) + " IW\n" + id + " dom1\n");
    ASSERT_EQ(2, d->getOpState());

    // What an online request or a StartNode holds while it propagates or
    // fetches.
    ASSERT_NE(nullptr, rccp->setStateChange());
    Input in({T("dom1"), H()});
    in.handle = *d->getResourceHandle();
    Actions r;
    rccp->invokeClassAction(&r, 5, in.get());
    EXPECT_EQ(d, rccp->findRcpByName("dom1")) << "removed while its online runs";
    ASSERT_EQ(1u, r.answers.size());
    EXPECT_EQ("err 2632-017", r.answers[0]);
    // Nor does an undefine with force here.
    {
        Input force({U(1)});
        qv_resource_handle_t handles[] = {*d->getResourceHandle()};
        Undefines u;
        rccp->undefineResources(&u, force.get(), handles, 1);
        EXPECT_EQ((std::vector<std::string>{"2632-039"}), u.answers);
        EXPECT_EQ(d, rccp->findRcpByName("dom1"));
    }
    rccp->clearStateChange();
    // A round running for the domain (an automatic one, or the online's
    // between its reservations) keeps it too.
    d->getPropagation()->setActiveFlag(1);
    Actions during;
    rccp->invokeClassAction(&during, 5, in.get());
    d->getPropagation()->setActiveFlag(0);
    EXPECT_EQ(d, rccp->findRcpByName("dom1")) << "removed while its round runs";
    EXPECT_EQ((std::vector<std::string>{"err 2632-017"}), during.answers);

    // Removed, the row went with it.
    if (rccp->findRcpByName("dom1") != nullptr) rccp->getTable()->deleteRows("Name == \"dom1\"");
    fs::remove("/var/qv/dom1");
    fs::remove_all("/var/qv/" + id);
    putFile(kClustersFile, std::string(kIWId) + " IW\n");
}

TEST_F(PeerDomainClass, ThePeerNodeClassGoesOnlyOnceTheQuorumWorkerIsDoneWithIt) {
    // A re-evaluation hands the quorum to the domain's worker, which reads
    // the peer-node class once it has the domain lock (here held as a
    // group thread's evaluation holds it).  A domain's offline steps take
    // the class away meanwhile: it goes only once the worker is done.
    PeerDomainRcp* d = defineDomain("dom1");
    ASSERT_NE(nullptr, d);
    new PeerNodeRccp("Zyb.PeerNode", RM_OBJECT_BASIC, pRmcp);
    ASSERT_NE(nullptr, PeerNodeRccp::current());
    pCurrentDomain = d;
    std::thread offline;
    {
        telk_rmf::lockRcp busy(d);
        d->schedReEvalOpQuorumState(0);
        EXPECT_TRUE(qvtest::eventually([] {
            if (!domainClassLock.try_lock()) return true;
            domainClassLock.unlock();
            return false;
        })) << "the worker's evaluation under way does not hold the classes";
        offline = std::thread([] { deletePeerNodeClass(); });
    }
    offline.join();
    EXPECT_EQ(nullptr, pPeerNodeRccp.load());
    pCurrentDomain = nullptr;
    rccp->getTable()->deleteRows("Name == \"dom1\"");
}

// The resource manager's clean-up while an online sequence works on its
// domain: the sequence is stopped before the domains and the class go.
// Before, the domains went first and only the class's destructor stopped
// the sequence, which went on with a deleted domain.
class PeerDomainClassAtStop : public PeerDomainClass {};

TEST_F(PeerDomainClassAtStop, ASequenceRunningAtTheCleanUpEndsBeforeTheDomainsGo) {
    PeerDomainRcp* d = defineDomain("dom1");
    ASSERT_NE(nullptr, d);
    StateChangeThread* t = rccp->setStateChange();
    ASSERT_NE(nullptr, t);
    gHoldVersion = true;
    t->setTarget(1, d);
    t->start(nullptr);
    ASSERT_TRUE(qvtest::eventually([] { return gVersionHeld.load(); }));
    rccp->getTable()->deleteRows("Name == \"dom1\"");
    pRmcp->cleanup();
    rccp = nullptr;  // deleted by the clean-up
}

}  // namespace
