// The remote node operations against a scripted client API: this program
// defines the few client API entry points the operations reach (session
// start and end, the class action, the persistent query, the release of a
// response), so each operation runs its whole road through the class
// library and receives exactly the answers a case scripts.
#include "RemoteOps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CurrentDomain.h"
#include "cfd_errors.h"
#include "resclient/mc_api.h"
#include "rmac/RMACRequests.h"
#include "rmac/RMACSession.h"
#include "rmf/RMErrorList.h"

namespace {

// ------------------------------------------------------------ answer blocks

// One structured data built element by element; the block and everything
// it points to live as long as the builder's pool (the whole test).
struct Pool {
    // Holds only memory from the malloc family (calloc, strdup), because clear passes each pointer
    // to std::free.
    std::vector<void*> blocks;
    ~Pool() { clear(); }
    // Takes ownership and hands the same pointer back, so an allocation can be wrapped and cast in
    // one expression. The pointer is good until the next clear, which TearDown runs.
    void* keep(void* p) {
        blocks.push_back(p);
        return p;
    }
    char* text(const char* s) { return static_cast<char*>(keep(strdup(s))); }
    // Emptying the list after the frees lets clear run again without a double free: TearDown calls
    // it after each test and the destructor once more at exit.
    void clear() {
        for (void* p : blocks) std::free(p);
        blocks.clear();
    }
};
Pool pool;

// Each adder appends one typed element and returns the builder, so Sd().u32(0).u32(1) is a record
// of two elements. Strings, handles and binaries go into the pool at once. A copied Sd therefore
// shares those pool pointers, and none of its copies may outlive the test.
struct Sd {
    std::vector<qv_structured_data_element_t> e;
    Sd& u32(uint32_t v) {
        add(QV_UINT32).value.val_uint32 = v;
        return *this;
    }
    Sd& i32(int32_t v) {
        add(QV_INT32).value.val_int32 = v;
        return *this;
    }
    Sd& u64(uint64_t v) {
        add(QV_UINT64).value.val_uint64 = v;
        return *this;
    }
    // A null s still adds a QV_CHAR_PTR element, with a null pointer as its value, so the record
    // keeps its element count and types.
    Sd& str(const char* s) {
        add(QV_CHAR_PTR).value.ptr_char = s != nullptr ? pool.text(s) : nullptr;
        return *this;
    }
    Sd& rh(uint32_t id) {
        auto* h = static_cast<qv_resource_handle_t*>(
            pool.keep(std::calloc(1, sizeof(qv_resource_handle_t))));
        // Only id1 is set and calloc leaves the rest zero. A test recognises a handle by this one
        // number, such as the 77 of a node record.
        h->id.id1 = id;
        add(QV_RSRC_HANDLE_PTR).value.ptr_rsrc_handle = h;
        return *this;
    }
    Sd& bin(const std::string& bytes) {
        // The 8 extra bytes leave room for the length field in front of the data. The length
        // counts content bytes without a terminator, so "KEY" gives 3, and content with zero bytes
        // in it is carried whole.
        auto* b = static_cast<qv_binary_t*>(pool.keep(std::calloc(1, 8 + bytes.size())));
        b->length = static_cast<uint32_t>(bytes.size());
        std::memcpy(b->data, bytes.data(), bytes.size());
        add(QV_BINARY_PTR).value.ptr_binary = b;
        return *this;
    }
    // The reference points into the vector and the next add may move the elements, so each adder
    // writes its value through it straight away.
    qv_structured_data_element_t& add(qv_data_type_t t) {
        e.push_back({});
        e.back().data_type = t;
        return e.back();
    }
    // Allocates the header up to the elements array plus one element more than is used: three
    // elements take room for four, and an empty builder still gives a proper block with
    // element_count 0. The elements are copied shallowly, so the block points at the same pool
    // strings, handles and binaries.
    qv_structured_data_t* build() const {
        auto* sd = static_cast<qv_structured_data_t*>(pool.keep(std::calloc(
            1, offsetof(qv_structured_data_t, elements) + (e.size() + 1) * sizeof(e[0]))));
        sd->element_count = static_cast<uint32_t>(e.size());
        for (size_t i = 0; i < e.size(); ++i) sd->elements[i] = e[i];
        return sd;
    }
};

// One scripted answer of a class action: the structured data, or an error.
struct Answer {
    // The default answer is a success without data: the fake class action turns it into a response
    // with mc_count 0 and a null mc_data. An action that nobody scripted gets this one too.
    Answer() = default;
    // Each Sd in d becomes one entry of the response's mc_data, so a harvest answer lists its node
    // record and its interface records side by side.
    Answer(std::vector<Sd> d, uint32_t e = 0, std::string m = "")
        : data(std::move(d)), error(e), message(std::move(m)) {}
    std::vector<Sd> data;
    uint32_t error = 0;
    std::string message;
};

// ---------------------------------------------------- the scripted client API

struct Script {
    // Answers are used up from the front, one per call of the action. Several scripted for one
    // action are therefore given in turn, as the second StartNode of a case needs.
    std::map<std::string, std::deque<Answer>> answers;  // by action name
    std::vector<std::string> actions;                   // invoked, in order
    // Class actions add an entry here and queries do not, so an index into actions fits inputs
    // only while no query has run.
    std::vector<std::vector<qv_data_type_t>> inputs;    // their input types
    // The fake query sends one response per entry, in this order; with none it returns success
    // without running the callback.
    std::vector<std::string> keys;                      // the query's answers
    std::string keyAttr = "PublicKeyBinary";
    // Raised for each response handed to a callback, while freed is raised by mc_free_response_1.
    // TearDown requires the two to be equal.
    int responses = 0;
    int freed = 0;
} script;

// Only the address matters: it gives a session handle that is not null. The fakes never look
// behind it.
int sessionToken;
mc_sess_hndl_t fakeSession() { return reinterpret_cast<mc_sess_hndl_t>(&sessionToken); }

}  // namespace

extern "C" {

// Ignores contact and options and always succeeds, so a session can be opened with no daemon
// running.
int mc_start_session_2(const qv_contact_t*, qv_uint32_t, mc_session_opts_t,
                       mc_sess_hndl_t* session) {
    *session = fakeSession();
    return 0;
}

int mc_end_session_1(mc_sess_hndl_t) { return 0; }

// Only counts. The response lies in the pool and clear frees it, so freeing it here as well would
// be a double free.
int mc_free_response_1(void*) {
    ++script.freed;
    return 0;
}

// Answers synchronously: the callback runs once, before the call returns, so an operation's
// results can be checked as soon as doOperation is back. The call itself returns 0 even for a
// scripted error, which travels inside the response.
int mc_invoke_class_action_bc_2(mc_sess_hndl_t session, mc_class_action_cb_2_t* callback,
                                void* argument, const qv_char_t* /*className*/,
                                const qv_char_t* action, qv_char_t** /*nodes*/,
                                qv_uint32_t /*nodeCount*/, const qv_structured_data_t* input) {
    script.actions.push_back(action);
    std::vector<qv_data_type_t> types;
    // A null input is recorded as an empty type list, so inputs still gains one entry per class
    // action.
    for (uint32_t i = 0; input != nullptr && i < input->element_count; ++i)
        types.push_back(input->elements[i].data_type);
    script.inputs.push_back(types);
    // Indexing creates an empty queue for an action without a script, and the default answer is
    // then used. This is how InitConfig and RemoveConfig succeed in cases that never mention them.
    auto& queue = script.answers[action];
    Answer a;
    if (!queue.empty()) {
        a = queue.front();
        queue.pop_front();
    }
    auto* rsp = static_cast<mc_class_action_rsp_2_t*>(
        pool.keep(std::calloc(1, sizeof(mc_class_action_rsp_2_t))));
    // The message is set only along with a nonzero error number; otherwise calloc leaves it null.
    rsp->mc_error.mc_errnum = a.error;
    if (a.error != 0) rsp->mc_error.mc_error_msg = pool.text(a.message.c_str());
    // Fixed, whatever class the request named, so a test can tell whether a class name in an error
    // came from the response or from the request.
    rsp->mc_class_name = pool.text("Zyb.PeerDomain");
    if (!a.data.empty()) {
        rsp->mc_data =
            static_cast<qv_sd_ptr_t*>(pool.keep(std::calloc(a.data.size(), sizeof(qv_sd_ptr_t))));
        for (size_t i = 0; i < a.data.size(); ++i) rsp->mc_data[i] = a.data[i].build();
        rsp->mc_count = static_cast<uint32_t>(a.data.size());
    }
    ++script.responses;
    callback(session, rsp, argument);
    return 0;
}

// Answers with one response per scripted key, each holding a single binary attribute, and runs the
// callback for each before returning. A callback that wants only the first key must therefore cope
// with the later ones.
int mc_query_p_select_bc_1(mc_sess_hndl_t session, mc_query_cb_t* callback, void* argument,
                           const qv_char_t* className, const qv_char_t* /*selection*/,
                           qv_char_t** names, qv_uint32_t count) {
    // Logged as the class and the first attribute asked for, for example "query Zyb.HostPublic
    // PublicKeyBinary", in the same list as the class actions.
    script.actions.push_back(std::string("query ") + className + " " + (count > 0 ? names[0] : ""));
    for (const std::string& key : script.keys) {
        auto* rsp = static_cast<mc_query_rsp_t*>(pool.keep(std::calloc(1, sizeof(mc_query_rsp_t))));
        auto* at = static_cast<mc_attribute_t*>(pool.keep(std::calloc(1, sizeof(mc_attribute_t))));
        at->mc_at_name = pool.text(script.keyAttr.c_str());
        at->mc_at_dtype = QV_BINARY_PTR;
        auto* b = static_cast<qv_binary_t*>(pool.keep(std::calloc(1, 8 + key.size())));
        b->length = static_cast<uint32_t>(key.size());
        std::memcpy(b->data, key.data(), key.size());
        at->mc_at_value.ptr_binary = b;
        rsp->mc_attrs = at;
        rsp->mc_attr_count = 1;
        ++script.responses;
        callback(session, rsp, argument);
    }
    return 0;
}

}  // extern "C"

namespace {

// ---------------------------------------------------------------- doubles

struct FakeJournal : DomainJournal {
    // The numbers are object to version. A commit raises object 3, from 7 to 8 the first time, so
    // the journal reports a newer version afterwards, as a real change would.
    std::map<unsigned int, uint64_t> versions{{1, 5}, {3, 7}};
    std::vector<std::string> calls;
    bool failApply = false;
    void mountTree() override { calls.push_back("mount"); }
    void unmountTree() override { calls.push_back("unmount"); }
    void getUpdates(void** d, unsigned int* l) override {
        *d = nullptr;
        *l = 0;
    }
    // The call is logged before the throw, so a failed run still shows "apply 12" and a test can
    // see that commit did not follow.
    void applyUpdates(void*, unsigned int length) override {
        calls.push_back("apply " + std::to_string(length));
        if (failApply) throw std::runtime_error("apply");
    }
    void commitUpdates(void*) override {
        calls.push_back("commit");
        versions[3] += 1;
    }
    void abortUpdates() override {}
    // An object that is not in the map is answered with version 0 and is added to it.
    uint64_t getObjectVersion(unsigned int o) override { return versions[o]; }
    uint64_t getAppliedVersion() override { return 0; }
    uint64_t getCommittedVersion() override { return 0; }
};

// Stands in for the domain and counts what is handed out against what comes back: built against
// released for configuration blocks, borrowed against returned for the journal. An operation that
// leaks on some path leaves a pair unequal.
struct FakeDomain : RemoteDomain {
    qv_resource_handle_t handle{};
    FakeJournal journal;
    int built = 0, released = 0, borrowed = 0, returned = 0;
    std::vector<bool> received;
    const char* getName() override { return "dom1"; }
    const qv_resource_handle_t* getResourceHandle() override { return &handle; }
    uint32_t getTSPort() override { return 12347; }
    uint32_t getGSPort() override { return 12348; }
    uint32_t getVIZPort() override { return 657; }
    const char* getActiveVersion() override { return "2.3.0.10"; }
    uint32_t getMixedVersions() override { return 0; }
    uint32_t getNodeNumber(uint64_t) override { return 2; }
    // Each call counts as a borrow that needs its own relJournal, also when the operation then
    // fails.
    DomainJournal* getJournal() override {
        ++borrowed;
        return &journal;
    }
    void relJournal() override { ++returned; }
    // The block passes to the caller, who gives it back through releaseBlock. It comes from malloc
    // because releaseBlock uses std::free.
    void buildConfig(void** data, uint32_t* length) override {
        ++built;
        *data = std::malloc(16);
        std::memset(*data, 0, 16);
        *length = 16;
    }
    // Not counted in built, though its block may come back through releaseBlock too. Comparing
    // built with released makes sense only where no versions are asked for.
    void getVersions(void** data, uint32_t* length) override {
        *data = std::malloc(8);
        std::memset(*data, 0, 8);
        *length = 8;
    }
    void releaseBlock(void* data) override {
        ++released;
        std::free(data);
    }
    void configReceived(bool nodes) override { received.push_back(nodes); }
};

// The message numbers of a list's errors, and its composite text ("name:
// message" lines).
struct ListView {
    std::vector<int> numbers;
    std::string text;
};
// Reads a list once, in two forms, and drains it. The composite text has to be taken first, since
// the loop over getError leaves no errors to compose from.
ListView view(telk_rmf::RMErrorList& list) {
    ListView v;
    // A placeholder error to head the composite. It belongs to this function and is released here,
    // apart from the list's own errors.
    cu_error_t* lead = pkg_error(21, 44, "test", __LINE__, __FILE__, nullptr);
    cu_error_t* c = list.getCompositeError(lead, 21, nullptr, nullptr);
    if (c != nullptr) {
        // Copied into the string before the composite is released, because the message belongs to
        // the composite.
        v.text = c->cu_msg_default;
        cu_rel_error_1(c);
    }
    cu_rel_error_1(lead);
    // getError gives the caller each error to release and returns null when none is left. The
    // table tests depend on the list being empty afterwards, as the next case expects only its own
    // numbers.
    while (cu_error_t* e = list.getError()) {
        v.numbers.push_back(e->cu_msg_num);
        cu_rel_error_1(e);
    }
    return v;
}

// Gives each test a fresh script, an open session on the fake API and an empty error list. Tests
// call doOperation directly on this session, with no target vector or threads between.
class RemoteOps : public ::testing::Test {
  protected:
    void SetUp() override {
        // Reset before the session is made, so that counters, scripted answers and a changed
        // keyAttr do not carry over from the test before.
        script = Script{};
        session = std::make_unique<RMACSessionV1>(0, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
    }
    void TearDown() override {
        // The order matters: the session goes first so that it can still give responses back, then
        // the counts are compared, and the pool that holds the responses is cleared last.
        session.reset();
        EXPECT_EQ(script.responses, script.freed) << "every response given back";
        pool.clear();
    }
    // Appends to the action's queue and does not replace it, so a loop over cases clears
    // script.answers before it scripts the next one.
    static void script_(const char* action, Answer a) { script.answers[action].push_back(a); }
    // The shortest useful answer: one record with a single 32-bit result code.
    static Answer codes(uint32_t c) { return Answer{{Sd().u32(c)}, 0, ""}; }
    std::unique_ptr<RMACSessionV1> session;
    telk_rmf::RMErrorList errors;
};

// ---------------------------------------------------------------- StartNode

TEST_F(RemoteOps, StartNodeAnswersTable) {
    // The answers are the codes successive StartNode calls receive. Codes 0, 1 and 3 end as done.
    // Code 4 makes the operation send InitConfig and try StartNode once more; a second 4 fails
    // with message 23 and no further seeding. Codes 2 and 7 fail at once.
    struct Case {
        const char* what;
        std::vector<uint32_t> answers;
        std::vector<std::string> actions;
        uint8_t state;
        std::vector<int> messages;
        int seeds;
    } cases[] = {
        {"started", {0}, {"StartNode"}, TARGET_DONE, {}, 0},
        {"busy", {1}, {"StartNode"}, TARGET_DONE, {}, 0},
        {"already online", {3}, {"StartNode"}, TARGET_DONE, {}, 0},
        {"4 then 0: seeded once",
         {4, 0},
         {"StartNode", "InitConfig", "StartNode"},
         TARGET_DONE,
         {},
         1},
        {"4 twice", {4, 4}, {"StartNode", "InitConfig", "StartNode"}, TARGET_OP_FAILED, {23}, 1},
        {"online elsewhere", {2}, {"StartNode"}, TARGET_OP_FAILED, {50}, 0},
        {"unknown code", {7}, {"StartNode"}, TARGET_OP_FAILED, {24}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.answers.clear();
        script.actions.clear();
        script.inputs.clear();
        for (uint32_t a : c.answers) script_("StartNode", codes(a));
        FakeDomain domain;
        const char* addr = "10.1.0.2";
        StartNodeOp op("node2", 0x42, &addr, 1, &domain);
        Sd input;
        input.u32(1);
        // Set by hand because no target vector runs the operation here, so the final state checked
        // below must come from doOperation.
        op.setState(TARGET_RUNNING);
        op.doOperation(session.get(), &errors, input.build());
        EXPECT_EQ(script.actions, c.actions);
        EXPECT_EQ(op.getState(), c.state);
        const ListView v = view(errors);
        EXPECT_EQ(v.numbers, c.messages);
        if (!c.messages.empty()) {
            // The composite names the failing node in front of the message number, so an
            // administrator can see which node an error belongs to.
            EXPECT_NE(v.text.find("node2: 2632-0"), std::string::npos) << v.text;
        }
        // One block is built per seeding and the same number given back, also when the second
        // StartNode fails.
        EXPECT_EQ(domain.built, c.seeds);
        EXPECT_EQ(domain.released, c.seeds);
        if (c.seeds > 0) {
            // InitConfig carries the nine elements of the action's input.
            const std::vector<qv_data_type_t> want = {
                QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT32, QV_CHAR_PTR,  QV_UINT32,
                QV_UINT32,   QV_UINT32,          QV_UINT32, QV_BINARY_PTR};
            // Index 1 is the InitConfig between the two StartNode calls. Only the element types
            // are compared, not their values.
            EXPECT_EQ(script.inputs[1], want);
        }
        if (c.state == TARGET_DONE) {
            // The code of the last attempt counts: for the answers 4 then 0 it is 0.
            EXPECT_EQ(op.getResultCode(), c.answers.back());
        }
    }
}

// A response without an error and without data must not pass as started. It fails with message 24,
// the same as an unknown code.
TEST_F(RemoteOps, StartNodeWithoutResultIsNoSuccess) {
    script_("StartNode", Answer{});
    FakeDomain domain;
    const char* addr = "10.1.0.2";
    StartNodeOp op("node2", 0x42, &addr, 1, &domain);
    op.doOperation(session.get(), &errors, nullptr);
    EXPECT_EQ(op.getState(), TARGET_OP_FAILED);
    EXPECT_EQ(view(errors).numbers, std::vector<int>{24});
}

// ------------------------------------------------------------------ Harvest

Sd nodeRecord(uint64_t id, const char* version, const std::string& key) {
    // The leading 2 marks a node record; node id, resource handle, version and public key follow,
    // five elements in all.
    return Sd().u32(2).u64(id).rh(77).str(version).bin(key);
}
// The leading 1 marks an interface record of ten elements. The default node equals the id the
// tests give nodeRecord, since an interface of another node fails the harvest. A caller can append
// three more elements for the switch-fabric fields.
Sd netIf(const char* name, const char* address, uint32_t flags = 0, uint64_t node = 0x42) {
    return Sd()
        .u32(1)
        .str(name)
        .str(address)
        .str("255.255.255.0")
        .u64(node)
        .rh(9)
        .u32(1)
        .str("")
        .str(name)
        .u32(flags);
}

HarvestOpArgs harvestArgs(uint32_t operation) {
    // Static because HarvestOpArgs holds pointers to both, which must stay valid after this
    // function returns.
    static qv_resource_handle_t h{};
    static qv_binary_t config{};
    return HarvestOpArgs{operation, "dom1", &h, 12347, 12348, 657, "2.3.0.10", 0, &config};
}

TEST_F(RemoteOps, HarvestReadsNodeAndInterfaces) {
    script_("Harvest", Answer{{nodeRecord(0x42, "2.3.0.10", "KEY"), netIf("eth0", "10.0.0.2"),
                               netIf("eth1", "10.1.0.2", 0x20000000u),
                               netIf("eth2", "10.2.0.2").u32(3).i32(7).u32(9)},
                              0,
                              ""});
    HarvestInfo h("node2");
    h.addIpAddr("10.1.0.2", kAddrAfterPreferred);
    HarvestOpArgs args = harvestArgs(kHarvestOpHarvest);
    h.doOperation(session.get(), &errors, &args);
    EXPECT_EQ(script.inputs[0].size(), 6u);
    ASSERT_EQ(h.getState(), TARGET_DONE);
    EXPECT_TRUE(h.hasBeenHarvested());
    EXPECT_EQ(h.getNodeId(), 0x42u);
    EXPECT_EQ(h.getResourceHandle()->id.id1, 77u);
    EXPECT_STREQ(h.getTelkVersion(), "2.3.0.10");
    ASSERT_NE(h.getPublicKey(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.getPublicKey()->data),
                          h.getPublicKey()->length),
              "KEY");
    ASSERT_EQ(h.getNumNetworkInterfaces(), 3u);
    // The reached address first, with bit 31; the down bit kept.
    const NetIfInfo* reached = h.getNetIfInfo(0);
    EXPECT_STREQ(reached->ipAddress, "10.1.0.2");
    // The record's flags 0x20000000, bit 31 for the reached address and the record's active value
    // 1 combine to 0xa0000001.
    EXPECT_EQ(reached->heartbeatActive, 0x80000000u | 0x20000000u | 1u);
    EXPECT_STREQ(reached->subnet, "10.1.0.0");
    // The interfaces behind the reached one keep the order of the answer, eth0 before eth2.
    const NetIfInfo* plain = h.getNetIfInfo(1);
    EXPECT_STREQ(plain->ipAddress, "10.0.0.2");
    EXPECT_EQ(plain->heartbeatActive, 1u);
    // Ten elements: no switch-fabric fields.
    EXPECT_EQ(plain->deviceSubType, 0u);
    // For a record without fabric fields the logical id is -1, not 0, while the other two fields
    // are 0.
    EXPECT_EQ(plain->logicalId, -1);
    EXPECT_EQ(plain->networkId, 0u);
    // With thirteen elements the last three are taken in order: sub type 3, logical id 7, network
    // id 9.
    const NetIfInfo* fabric = h.getNetIfInfo(2);
    EXPECT_EQ(fabric->deviceSubType, 3u);
    EXPECT_EQ(fabric->logicalId, 7);
    EXPECT_EQ(fabric->networkId, 9u);
    // An index just past the last interface gives null, so a caller can probe without checking the
    // count.
    EXPECT_EQ(h.getNetIfInfo(3), nullptr);
    EXPECT_EQ(errors.getNumErrors(), 0u);
}

TEST_F(RemoteOps, HarvestRefusesWhatWouldReachFiles) {
    // The message is the number of the one error expected; 0 means that the number is not checked,
    // as for the error the node itself answers with.
    struct Case {
        const char* what;
        Answer answer;
        int message;
    } cases[] = {
        {"version not four parts", Answer{{nodeRecord(0x42, "2.3.x", "K")}, 0, ""}, 10},
        {"version part above 255", Answer{{nodeRecord(0x42, "2.3.0.256", "K")}, 0, ""}, 10},
        // A host token of a 1024-bit RSA key is 141 bytes: one more is no
        // key of any key type.
        {"key beyond the largest key type",
         Answer{{nodeRecord(0x42, "2.3.0.10", std::string(142, 'K'))}, 0, ""}, 10},
        {"key of a megabyte",
         Answer{{nodeRecord(0x42, "2.3.0.10", std::string(1 << 20, 'K'))}, 0, ""}, 10},
        {"address with a command",
         Answer{{nodeRecord(0x42, "2.3.0.10", "K"), netIf("eth0", "10.0.0.2;reboot")}, 0, ""}, 43},
        {"interface name with a slash",
         Answer{{nodeRecord(0x42, "2.3.0.10", "K"), netIf("../x", "10.0.0.2")}, 0, ""}, 43},
        {"no node record", Answer{{netIf("eth0", "10.0.0.2")}, 0, ""}, 10},
        // A node speaks for its own interfaces only: one of another node's
        // id would be defined as that node's (and replace its own of the
        // same name).
        {"interface of another node",
         Answer{{nodeRecord(0x42, "2.3.0.10", "K"), netIf("eth0", "10.0.0.2"),
                 netIf("eth0", "10.9.0.9", 0, 0x43)},
                0,
                ""},
         10},
        {"node record of the wrong types",
         Answer{{Sd().u32(2).u32(0x42).rh(77).str("2.3.0.10").bin("K")}, 0, ""}, 10},
        {"error answer", Answer{{}, 6, "2632-006 Domain name \"dom1\" is already defined.\n"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.answers.clear();
        script_("Harvest", c.answer);
        HarvestInfo h("node2");
        h.addIpAddr("10.1.0.2", kAddrAfterPreferred);
        HarvestOpArgs args = harvestArgs(kHarvestOpHarvest);
        h.doOperation(session.get(), &errors, &args);
        EXPECT_EQ(h.getState(), TARGET_OP_FAILED);
        EXPECT_FALSE(h.hasBeenHarvested());
        // A refused node is also disabled, beyond being marked failed, and none of its data counts
        // as harvested.
        EXPECT_FALSE(h.isEnabled());
        const ListView v = view(errors);
        // One bad record gives exactly one error, so the view must be taken before the number is
        // read from index 0.
        ASSERT_EQ(v.numbers.size(), 1u);
        if (c.message != 0) {
            EXPECT_EQ(v.numbers[0], c.message);
        }
        EXPECT_NE(v.text.find("node2: "), std::string::npos) << v.text;
    }
}

TEST_F(RemoteOps, HarvestIgnoresMalformedRecords) {
    // Short records, wrong types and unknown kinds are passed over; the
    // well-formed ones are kept.
    script_("Harvest", Answer{{Sd().u32(2), Sd().u32(2).str("x").u64(1), Sd().u32(9).u64(1).u64(2),
                               Sd().u64(3), Sd(), nodeRecord(0x42, "", ""),
                               Sd().u32(1).str("eth0").str("10.0.0.2"),
                               netIf("eth0", "10.0.0.2").u32(1),  // 11 elements: no fabric fields
                               Sd().u32(1)
                                   .u32(5)
                                   .str("10.0.0.3")
                                   .str("m")
                                   .u64(1)
                                   .rh(1)
                                   .u32(1)
                                   .str("")
                                   .str("d")
                                   .u32(0)},
                              0,
                              ""});
    HarvestInfo h("node2");
    HarvestOpArgs args = harvestArgs(kHarvestOpHarvest);
    h.doOperation(session.get(), &errors, &args);
    EXPECT_EQ(h.getState(), TARGET_DONE);
    // The two malformed records of kind 2 stand earlier in the answer and must neither set the id
    // nor stop the search for the proper node record.
    EXPECT_EQ(h.getNodeId(), 0x42u);
    EXPECT_EQ(h.getTelkVersion(), nullptr);
    EXPECT_EQ(h.getPublicKey(), nullptr);
    // Of the three interface records only the one with eleven elements stays. The one with three
    // is too short, and the other has a number where the name belongs.
    ASSERT_EQ(h.getNumNetworkInterfaces(), 1u);
    // Eleven elements are not enough for the fabric fields: the one extra value is ignored, not
    // read as a part of them.
    EXPECT_EQ(h.getNetIfInfo(0)->logicalId, -1);
}

TEST_F(RemoteOps, SeedAndRemoveFlags) {
    HarvestInfo h("node2");
    h.setNodeNumber(3);
    HarvestOpArgs seed = harvestArgs(kHarvestOpSeed);
    // No answer is scripted, so InitConfig gets the empty success, and that is enough to set the
    // seeded flag.
    h.doOperation(session.get(), &errors, &seed);
    EXPECT_TRUE(h.hasBeenSeeded());
    EXPECT_EQ(script.inputs.back().size(), 9u);
    HarvestOpArgs remove = harvestArgs(kHarvestOpRemove);
    h.doOperation(session.get(), &errors, &remove);
    // A successful remove takes the flag back, so seeded tells whether the node holds the
    // configuration now, not whether it ever did.
    EXPECT_FALSE(h.hasBeenSeeded());
    EXPECT_EQ(script.inputs.back().size(), 2u);
    // The third operation is a new seeding that the node refuses. The flag stays off and the node
    // is disabled.
    script_("InitConfig", Answer{{}, 6, "2632-023 The specified domain does not exist.\n"});
    h.doOperation(session.get(), &errors, &seed);
    EXPECT_FALSE(h.hasBeenSeeded());
    EXPECT_FALSE(h.isEnabled());
    EXPECT_EQ(h.getState(), TARGET_OP_FAILED);
    EXPECT_EQ(script.actions,
              (std::vector<std::string>{"InitConfig", "RemoveConfig", "InitConfig"}));
    EXPECT_EQ(view(errors).numbers.size(), 1u);
}

TEST_F(RemoteOps, CompareTable) {
    // Builds a harvested node by hand from an id and its addresses, without running an operation.
    // The addresses are what compare looks at beside the node id.
    auto make = [](uint64_t id, std::vector<const char*> addresses) {
        auto h = std::make_unique<HarvestInfo>("n");
        h->setNodeId(id);
        qv_resource_handle_t rh{};
        for (const char* a : addresses)
            h->addNetworkInterface("eth", 1, a, "255.255.255.0", id, &rh, "", "eth", 0, 0, -1, 0);
        return h;
    };
    auto self = make(1, {"10.0.0.1", "10.1.0.1"});
    auto same = make(1, {"10.1.0.1", "10.0.0.1"});
    auto more = make(1, {"10.0.0.1", "10.1.0.1", "10.2.0.1"});
    auto other = make(1, {"10.0.0.1", "10.9.0.1"});
    auto sharesSecond = make(2, {"10.5.0.1", "10.1.0.1"});
    auto apart = make(2, {"10.5.0.1"});
    // The same id with the same addresses gives 1, in whichever order they were harvested.
    EXPECT_EQ(self->compare(same.get()), 1);
    // The same id with a different set gives -1, whether an address was added, as here, or
    // replaced, as in the next case.
    EXPECT_EQ(self->compare(more.get()), -1);
    EXPECT_EQ(self->compare(other.get()), -1);
    // Two different ids with an address in common give 101, here for 10.1.0.1. Without a shared
    // address the result is 0.
    EXPECT_EQ(self->compare(sharesSecond.get()), 101);
    EXPECT_EQ(self->compare(apart.get()), 0);
}

TEST_F(RemoteOps, NodeNamesAndForgottenRecords) {
    HarvestInfo h("node2");
    char a[] = "node2.lab", b[] = "", c[] = "10.1.0.2";
    char* names[] = {a, b, c};
    h.setNodeNames(names, 3);
    ASSERT_NE(h.getNodeNames(), nullptr);
    ASSERT_EQ(h.getNodeNames()->element_count, 2u);
    EXPECT_STREQ(h.getNodeNames()->elements[1].ptr_char, "10.1.0.2");
    // Setting a count of 0 drops the names stored before, and the getter returns null again.
    h.setNodeNames(names, 0);
    EXPECT_EQ(h.getNodeNames(), nullptr);
    qv_resource_handle_t rh{};
    for (int i = 0; i < 9; ++i)  // grows past the first 8
        h.addNetworkInterface("eth", 1, "10.0.0.1", "255.0.0.0", 1, &rh, "", "eth", 0, 0, -1, 0);
    EXPECT_EQ(h.getNumNetworkInterfaces(), 9u);
    // Ownership moves to the caller and the slot reads as null, so the record has to be freed
    // here; h will no longer do it.
    NetIfInfo* taken = h.getAndForgetNetIfInfo(8);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(h.getNetIfInfo(8), nullptr);
    freeNetIfInfo(taken);
}

// ---------------------------------------------- state, connectivity, deltas

TEST_F(RemoteOps, DomainStateTable) {
    // The first element of a record is its result and the second the domain's state. A record with
    // a nonzero result is passed over: after {6, 1} comes {0, 6}, so the state is 6. Found needs
    // state 1 and a complete record, so a short one reports online yet not found.
    struct Case {
        const char* what;
        Answer answer;
        uint8_t state;
        uint32_t opState;
        bool found;
    } cases[] = {
        {"offline", Answer{{Sd().u32(0).u32(2)}}, TARGET_DONE, 2, false},
        {"online", Answer{{Sd().u32(0).u32(1).rh(5).u64(99).u32(0).u32(3).u32(0).u32(1).u64(0x42)}},
         TARGET_DONE, 1, true},
        {"online but short", Answer{{Sd().u32(0).u32(1).rh(5)}}, TARGET_DONE, 1, false},
        {"first refused, second taken", Answer{{Sd().u32(6).u32(1), Sd().u32(0).u32(6)}},
         TARGET_DONE, 6, false},
        {"error", Answer{{}, 5, "no"}, TARGET_OP_FAILED, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.answers.clear();
        script_("GetDomainState", c.answer);
        GetDomainStateOp op("node3", 0, nullptr, 0);
        op.doOperation(session.get(), &errors, nullptr);
        EXPECT_EQ(op.getState(), c.state);
        // The error case expects 2, the same as offline: a node that could not be asked is not
        // reported online.
        EXPECT_EQ(op.getOpState(), c.opState);
        EXPECT_EQ(op.isFound(), c.found);
        // The result code stays 0 in these cases, also when the node answered with error 5, so a
        // caller has to look at the state to notice a failure.
        EXPECT_EQ(op.getResultCode(), 0u);
        // Only a complete online record fills these fields. They are read by position: handle 5,
        // version 99, node count 3, lowest node number 1 and node id 0x42.
        if (c.found) {
            EXPECT_EQ(op.getConfigVersion(), 99u);
            EXPECT_EQ(op.getNodeCount(), 3u);
            EXPECT_EQ(op.getMinNodeNumber(), 1u);
            EXPECT_EQ(op.getNodeId(), 0x42u);
            EXPECT_EQ(op.getRH()->id.id1, 5u);
        }
        const ListView v = view(errors);
        if (c.state == TARGET_OP_FAILED) {
            EXPECT_EQ(v.numbers, std::vector<int>{102});
        }
    }
}

TEST_F(RemoteOps, ConnectivityStatusAndInput) {
    // An array without entries serves as the local one and as both tests, since only the number
    // and types of the input elements matter here.
    qv_array_t local{};
    qv_array_t* tests[2] = {&local, &local};
    for (uint32_t answer : {1u, 0u, 5u}) {
        script_("TestNetConnectivity", codes(answer));
        TestConnectivityOp op("10.1.0.0", 2, nullptr, 0, &local, tests, 2);
        // The input is built by the constructor: one element for the local array and one per test,
        // 1 + 2 = 3.
        ASSERT_EQ(op.getInput()->element_count, 3u);
        op.doOperation(session.get(), &errors, nullptr);
        // Any nonzero answer is reduced to 1, so 5 also reads as connected.
        EXPECT_EQ(op.getConnectivityStatus(), answer != 0 ? 1u : 0u);
        EXPECT_EQ(op.getState(), TARGET_DONE);
    }
    // doOperation was given null as its argument, so these three elements show that the operation
    // sends its own input.
    EXPECT_EQ(script.inputs.back(), (std::vector<qv_data_type_t>{
                                        QV_CHAR_PTR_ARRAY, QV_CHAR_PTR_ARRAY, QV_CHAR_PTR_ARRAY}));
}

TEST_F(RemoteOps, ConfigDeltasAppliedAndCommitted) {
    FakeDomain domain;
    script_("GetConfigDeltas", Answer{{Sd().bin(std::string(12, '\0'))}});
    UpdateConfigOp op("10.1.0.2", 2, &domain);
    op.doOperation(session.get(), &errors, nullptr);
    EXPECT_EQ(op.getResult(), 1u);
    // The tree is mounted before the apply and unmounted after the commit. A different order, or a
    // missing unmount, fails here.
    EXPECT_EQ(domain.journal.calls,
              (std::vector<std::string>{"mount", "apply 12", "commit", "unmount"}));
    // The domain is told exactly once that a configuration arrived, with true for its nodes
    // argument.
    EXPECT_EQ(domain.received, std::vector<bool>{true});
    // Compares the two counts and not a fixed number, so the operation may borrow the journal more
    // than once as long as it gives each borrow back.
    EXPECT_EQ(domain.borrowed, domain.returned);
    EXPECT_EQ(script.inputs[0],
              (std::vector<qv_data_type_t>{QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_BINARY_PTR}));

    // A failed apply: result 2, the error kept, the tree unmounted.
    domain.journal.calls.clear();
    domain.journal.failApply = true;
    script_("GetConfigDeltas", Answer{{Sd().bin(std::string(12, '\0'))}});
    UpdateConfigOp failing("10.1.0.2", 2, &domain);
    failing.doOperation(session.get(), &errors, nullptr);
    EXPECT_EQ(failing.getResult(), 2u);
    EXPECT_EQ(failing.getState(), TARGET_OP_FAILED);
    // The commit is skipped after the throw, but the tree is still unmounted.
    EXPECT_EQ(domain.journal.calls, (std::vector<std::string>{"mount", "apply 12", "unmount"}));
    EXPECT_EQ(view(errors).numbers.size(), 1u);

    // An empty block (the other node has nothing newer): applied, nothing
    // to do.
    domain.journal.calls.clear();
    domain.journal.failApply = false;
    script_("GetConfigDeltas", Answer{{Sd().bin(std::string())}});
    UpdateConfigOp same("10.1.0.2", 2, &domain);
    same.doOperation(session.get(), &errors, nullptr);
    EXPECT_EQ(same.getResult(), 1u);
    EXPECT_EQ(same.getState(), TARGET_DONE);
    // With a block of length 0 the tree is not even mounted, yet the result is 1, the same as
    // after a real apply.
    EXPECT_TRUE(domain.journal.calls.empty());

    // An error answer: result 3.
    script_("GetConfigDeltas", Answer{{}, 6, "2632-023 The specified domain does not exist.\n"});
    UpdateConfigOp refused("10.1.0.2", 2, &domain);
    refused.doOperation(session.get(), &errors, nullptr);
    EXPECT_EQ(refused.getResult(), 3u);
    // All four operations share this domain, so the balance also covers the run whose apply threw
    // and the one that was refused.
    EXPECT_EQ(domain.borrowed, domain.returned);
}

// ------------------------------------------------------------ key and answer

TEST_F(RemoteOps, KeyQueryTakesTheFirstKey) {
    HarvestKey k("10.1.0.2", 4);
    EXPECT_TRUE(k.unauthenticated());
    EXPECT_EQ(k.getIndex(), 4u);
    EXPECT_STREQ(k.getIpAddr(0), "10.1.0.2");
    // Two responses arrive. The length 3 below shows that "KEY" was kept and the later "LATER" did
    // not replace it.
    script.keys = {"KEY", "LATER"};
    k.doOperation(session.get(), &errors, nullptr);
    EXPECT_EQ(script.actions, std::vector<std::string>{"query Zyb.HostPublic PublicKeyBinary"});
    ASSERT_NE(k.getPubKey(), nullptr);
    EXPECT_EQ(k.getPubKey()->length, 3u);
    EXPECT_EQ(k.getState(), TARGET_DONE);

    // The largest key of the key types is taken, a longer one fails the
    // node with 2632-010 and is kept nowhere.
    struct Case {
        // The edge lies between 141 and 142 bytes; the megabyte key checks that a very large
        // length is refused in the same way.
        size_t length;
        bool kept;
    } lengths[] = {{141, true}, {142, false}, {size_t(1) << 20, false}};
    for (const Case& c : lengths) {
        SCOPED_TRACE(c.length);
        // Starts each length with an empty list, so that the error count belongs to this key
        // alone.
        errors.emptyList();
        script.keys = {std::string(c.length, 'K')};
        HarvestKey sized("10.1.0.4", 6);
        sized.doOperation(session.get(), &errors, nullptr);
        if (c.kept) {
            ASSERT_NE(sized.getPubKey(), nullptr);
            EXPECT_EQ(sized.getPubKey()->length, c.length);
            EXPECT_EQ(sized.getState(), TARGET_DONE);
            EXPECT_EQ(errors.getNumErrors(), 0u);
        } else {
            EXPECT_EQ(sized.getPubKey(), nullptr);
            EXPECT_EQ(sized.getState(), TARGET_OP_FAILED);
            const ListView v = view(errors);
            ASSERT_EQ(v.numbers.size(), 1u);
            EXPECT_EQ(v.numbers[0], 10);
        }
    }
    errors.emptyList();

    // An attribute of another name is no key.
    script.keys = {"KEY"};
    script.keyAttr = "Other";
    HarvestKey none("10.1.0.3", 5);
    none.doOperation(session.get(), &errors, nullptr);
    // The response is ignored without an error, so a caller must test the key for null and not
    // rely on the error list.
    EXPECT_EQ(none.getPubKey(), nullptr);
    EXPECT_EQ(errors.getNumErrors(), 0u);
}

TEST_F(RemoteOps, CoordinationAnswerTable) {
    // Status 1 means accepted, and an answer without data counts as accepted too. Code 0 refuses:
    // with a text it keeps error 54, without one no error at all. Another code, or a first element
    // that is not a 32-bit number, refuses with error 55.
    struct Case {
        const char* what;
        Answer answer;
        uint32_t status;
        int message;  // 0 none kept
        const char* inserted;
    } cases[] = {
        {"accepted", codes(1), 1, 0, nullptr},
        {"no data", Answer{}, 1, 0, nullptr},
        {"busy", Answer{{Sd().u32(0).str("busy")}}, 0, 54, "busy"},
        {"refused without text", Answer{{Sd().u32(0)}}, 0, 0, nullptr},
        {"invalid code", codes(7), 0, 55, nullptr},
        {"not a 32-bit code", Answer{{Sd().str("x")}}, 0, 55, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.answers.clear();
        script_("configCoordination", c.answer);
        ConfigCoordinationCallback cb;
        // The class named here differs on purpose from the "Zyb.PeerDomain" of the fake response,
        // so the inserted name checked below can only come from the response.
        RMACInvokeClassActionRequestV1 request("Zyb.Other", "configCoordination", nullptr, 0,
                                               nullptr);
        // The fake API runs the callback inside this call, so status and error can be read on the
        // next line.
        session->submitRequest(&request, &cb);
        EXPECT_EQ(cb.getResponseStatus(), c.status);
        if (c.message == 0) {
            EXPECT_EQ(cb.getError(), nullptr);
            // A refusal without a text ends here as well: its status is 0 but there is no error to
            // look at.
            continue;
        }
        ASSERT_NE(cb.getError(), nullptr);
        EXPECT_EQ(cb.getError()->cu_msg_num, c.message);
        if (c.inserted != nullptr) {
            // Error 54 carries two inserts, the class name and then the text the node answered
            // with.
            ASSERT_EQ(cb.getError()->cu_arg_cnt, 2u);
            EXPECT_STREQ(cb.getError()->cu_args[0].cu_arg_value.cu_arg_char_str, "Zyb.PeerDomain");
            EXPECT_STREQ(cb.getError()->cu_args[1].cu_arg_value.cu_arg_char_str, c.inserted);
        }
    }
}

}  // namespace
