// Tables of the interface and communication-group classes that need no
// daemon: the UpdateIPConfig records, subnet ids, the variety and
// heartbeat rules of a set, group names, define defaults, module paths
// and the undefine of several groups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "CGList.h"
#include "ClassAttrOps.h"
#include "CommunicationGroupRccp.h"
#include "NetworkInterfaceRccp.h"
#include "cfd_errors.h"
#include "rmac/RMACResponses.h"
#include "rmf/RMResponse.h"
#include "telk_base/CException.h"

namespace {

// ------------------------------------------------------------ helpers

struct ErrorInfo {
    // The zeros mean "no error": info returns this struct untouched for a null pointer, so a test
    // can compare id and number with 0 without a null check first.
    int id = 0;
    int number = 0;
    std::string text;
    std::string catalogue;
};

// Copies the compared fields out, so the result stays valid after the error is released. A null
// message or catalogue name becomes an empty string, because a std::string must not be built from
// null.
ErrorInfo info(const cu_error_t* e) {
    ErrorInfo i;
    if (e == nullptr) return i;
    i.id = e->cu_error_id;
    i.number = e->cu_msg_num;
    i.text = e->cu_msg_default != nullptr ? e->cu_msg_default : "";
    i.catalogue = e->cu_msg_cat != nullptr ? e->cu_msg_cat : "";
    return i;
}

// Takes the error over: the fields are copied first, then the error is freed, and the caller must
// not use the pointer again. An error that still belongs to somebody else goes through info
// instead, as in RecordingUndefine.
ErrorInfo released(cu_error_t* e) {
    ErrorInfo i = info(e);
    if (e != nullptr) cu_rel_error_1(e);
    return i;
}

// An UpdateIPConfig input built element by element.
class Input {
  public:
    // The request code is element 0, so records start at element 1 and n records of size s make 1
    // + n * s elements: two of 12 give 25, two of 15 give 31.
    Input() { add(QV_UINT32).val_uint32 = 7; }  // the request code
    ~Input() {
        // The built structured data holds these same string pointers, so it is of no use once the
        // Input is gone.
        for (char* s : itsTexts) std::free(s);
        std::free(itsSd);
    }
    // The reference points into itsValues and holds until the next add, which may move the vector;
    // callers assign through it in the same statement. Types and values grow together, so one
    // index describes one element in both.
    qv_value_t& add(qv_data_type_t type) {
        itsTypes.push_back(type);
        itsValues.emplace_back();
        return itsValues.back();
    }
    // keep grows itsTexts and not itsValues, so the reference from add stays good whichever side
    // of the assignment runs first.
    void text(const char* s) { add(QV_CHAR_PTR).ptr_char = keep(s); }
    void number(uint32_t v) { add(QV_UINT32).val_uint32 = v; }
    // One interface record: 12 elements, or 15 with the switch attributes.
    void record(const char* name, uint64_t node, const char* ip, bool switchAttrs = false,
                uint32_t variety = 1, const char* dst = "") {
        // Position alone ties a value to its field, so the order of these calls is the record's
        // layout. In a first record the name is element 1, the handle 3, the node id 4, the
        // variety 5, the address 6 and the last value element 12.
        text(name);
        number(1);
        // This points at a member of the Input itself, one more reason why the data must not
        // outlive it.
        add(QV_RSRC_HANDLE_PTR).ptr_rsrc_handle = &itsHandle;
        add(QV_UINT64).val_uint64 = node;
        number(variety);
        text(ip);
        text("255.255.255.0");
        text("10.1.2.0");
        text(dst);
        text("eth0");
        text("");
        number(1);
        // These add a uint32, an int32 and a uint32. In a first record they are elements 13 to 15,
        // where 12-element records would have the next name, a number and a handle pointer; that
        // difference in types tells the two layouts apart.
        if (switchAttrs) {
            number(3);
            add(QV_INT32).val_int32 = 5;
            number(9);
        }
    }
    // Builds the block anew from the current elements and frees the one before, so a pointer from
    // an earlier call is dead after the next. The Input keeps ownership of the block.
    const qv_structured_data_t* sd() {
        std::free(itsSd);
        const size_t n = itsValues.size();
        itsSd = static_cast<qv_structured_data_t*>(std::calloc(
            1, sizeof(qv_structured_data_t) + n * sizeof(qv_structured_data_element_t)));
        itsSd->element_count = uint32_t(n);
        for (size_t i = 0; i < n; ++i) {
            itsSd->elements[i].data_type = itsTypes[i];
            itsSd->elements[i].value = itsValues[i];
        }
        return itsSd;
    }

  private:
    // Growing itsTexts moves the pointers but not the strings they name, so addresses already
    // stored in itsValues stay good.
    char* keep(const char* s) {
        itsTexts.push_back(strdup(s));
        return itsTexts.back();
    }
    std::vector<qv_data_type_t> itsTypes;
    std::vector<qv_value_t> itsValues;
    std::vector<char*> itsTexts;
    qv_resource_handle_t itsHandle{};
    qv_structured_data_t* itsSd = nullptr;
};

// The node check handed to readIPConfigRecords. 0x11 and 0x22 pass, while 0x99 in the table of bad
// records does not. The context pointer is not used, so readRecords passes null for it.
bool knownNodes(void*, uint64_t node) { return node == 0x11 || node == 0x22; }

int countChain(const NetIfInfo* chain) {
    int n = 0;
    for (; chain != nullptr; chain = chain->next) ++n;
    return n;
}

// The message number of the catalogue error an input raises, 0 for none;
// the chain, when one is made, is kept in *out.
int readRecords(Input& in, NetIfInfo** out) {
    *out = nullptr;
    // A throw skips the assignment, so *out keeps the null set above and the caller can count or
    // free the chain whichever way the read ended.
    try {
        *out = readIPConfigRecords(in.sd(), knownNodes, nullptr);
    } catch (telk_base::CErrorException& e) {
        // The error ends here; just its message number goes back to the test. The id is checked
        // with EXPECT rather than ASSERT, so the number is still returned when the id is wrong.
        ErrorInfo i = released(e.getError());
        EXPECT_EQ(i.id, 4);
        return i.number;
    }
    return 0;
}

// ------------------------------------------------------ UpdateIPConfig

TEST(UpdateIPConfig, RecordSizeFollowsTheElementCount) {
    // records12, records15 and extra say what goes in; message and chain say what must come out. A
    // message other than 0 goes with a chain of 0.
    struct Case {
        const char* what;
        int records12;
        int records15;
        int extra;  // elements of no record
        int message;
        int chain;
    };
    // 61 is the ambiguous count, since 1 + 5 * 12 and 1 + 4 * 15 both give it, and there the types
    // of elements 13 to 15 decide. 24 elements after the request code fit only size 12, 30 fit
    // only size 15, and the 13 of the last row fit neither.
    const Case cases[] = {
        {"request code only", 0, 0, 0, 0, 0},
        {"25 elements: two 12-element records", 2, 0, 0, 0, 2},
        {"61 elements, elements 13-15 not the switch types: five 12-element records", 5, 0, 0, 0,
         5},
        {"31 elements: two 15-element records", 0, 2, 0, 0, 2},
        {"61 elements with the switch types: four 15-element records", 0, 4, 0, 0, 4},
        {"14 elements", 1, 0, 1, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input in;
        // Both loops use node ids and addresses that are accepted, so an error can come from the
        // element count alone.
        for (int i = 0; i < c.records12; ++i) in.record("eth0", 0x11, "10.1.2.3");
        for (int i = 0; i < c.records15; ++i) in.record("eth0", 0x22, "10.1.2.4", true);
        for (int i = 0; i < c.extra; ++i) in.number(0);
        NetIfInfo* chain = nullptr;
        EXPECT_EQ(readRecords(in, &chain), c.message);
        EXPECT_EQ(countChain(chain), c.chain);
        // Runs with a null chain too, for the row with the request code alone and for the refused
        // one.
        freeNetIfInfo(chain);
    }
}

TEST(UpdateIPConfig, RecordsComeInReverseOrderWithTheirValues) {
    NetIfInfo* chain = nullptr;
    Input same;
    same.record("eth0", 0x11, "10.1.2.3", true);
    same.record("eth1", 0x22, "10.1.2.9", true, 2, "10.9.9.9");
    ASSERT_EQ(readRecords(same, &chain), 0);
    ASSERT_EQ(countChain(chain), 2);
    // eth0 went in first and eth1 second, so finding eth1 at the head shows the reversal. Code
    // that walks the chain must not rely on input order.
    EXPECT_STREQ(chain->name, "eth1");
    EXPECT_EQ(chain->nodeId, 0x22u);
    EXPECT_STREQ(chain->dstAddress, "10.9.9.9");
    // The 5 is the int32 that record adds as the second switch attribute, so this also checks that
    // the fields of a 15-element record are not shifted.
    EXPECT_EQ(chain->logicalId, 5);
    EXPECT_STREQ(chain->next->name, "eth0");
    EXPECT_EQ(chain->next->dstAddress, nullptr);  // kept only for point-to-point
    freeNetIfInfo(chain);

    // A 12-element record has no switch attributes, so the three fields checked below must get
    // defaults. The absent logical id becomes -1, which sets it apart from an id of 0.
    Input older;
    older.record("eth0", 0x11, "10.1.2.3");
    ASSERT_EQ(readRecords(older, &chain), 0);
    ASSERT_EQ(countChain(chain), 1);
    EXPECT_EQ(chain->deviceSubType, 0u);
    EXPECT_EQ(chain->logicalId, -1);
    EXPECT_EQ(chain->networkId, 0u);
    freeNetIfInfo(chain);
}

TEST(UpdateIPConfig, BadRecordsAreRefusedBeforeAnyIsKept) {
    struct Case {
        const char* what;
        const char* name;
        uint64_t node;
        const char* ip;
        uint32_t variety;
        const char* dst;
    };
    // Each row spoils one thing in an otherwise good record. The last three pin down the variety:
    // 7 is unknown, 2 is point-to-point and needs a far end, and 1 must come with an empty one.
    const Case cases[] = {
        {"an address that is not one", "eth0", 0x11, "10.1.2.x", 1, ""},
        {"an address with a line break", "eth0", 0x11, "10.1.2.3\nCG1", 1, ""},
        {"a node id of no peer node", "eth0", 0x99, "10.1.2.3", 1, ""},
        {"a name with a newline", "eth\n0", 0x11, "10.1.2.3", 1, ""},
        {"an empty name", "", 0x11, "10.1.2.3", 1, ""},
        {"a name with a slash", "../x", 0x11, "10.1.2.3", 1, ""},
        {"an unknown variety", "eth0", 0x11, "10.1.2.3", 7, ""},
        {"point-to-point without a far end", "eth0", 0x11, "10.1.2.3", 2, ""},
        {"a far end on an ordinary interface", "eth0", 0x11, "10.1.2.3", 1, "10.9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input in;
        // With a valid record in front, the null chain checked below shows that a record already
        // read is dropped too, and that the caller gets no partial list.
        in.record("eth1", 0x22, "10.1.2.4");  // a good record first
        in.record(c.name, c.node, c.ip, false, c.variety, c.dst);
        NetIfInfo* chain = nullptr;
        EXPECT_EQ(readRecords(in, &chain), 10);
        EXPECT_EQ(chain, nullptr);
    }
}

TEST(UpdateIPConfig, ElementsOfTheWrongTypeAreRefused) {
    Input in;
    // These 12 elements and the request code make a count that fits one 12-element record, so the
    // refusal has to come from the types. The first wrong one is the text where record puts a
    // uint32.
    in.text("eth0");
    in.text("not a number");  // changeFlags
    for (int i = 0; i < 10; ++i) in.number(0);
    NetIfInfo* chain = nullptr;
    EXPECT_EQ(readRecords(in, &chain), 10);
    EXPECT_EQ(chain, nullptr);
}

TEST(UpdateIPConfig, AnotherNodesAnswer) {
    // An answer with an error: 2632-078 carrying its text; handed over once.
    mc_class_action_rsp_2_t failed{};
    failed.mc_error.mc_errnum = 5;
    failed.mc_error.mc_error_msg = const_cast<char*>("2610-999 the node said no");
    {
        RMACClassActionResponseV1 answer(&failed, 1);
        UpdIpCfgCB cb;
        // The callback answers 0 even for a failed action; the failure reaches the caller through
        // getError and not through this return value.
        EXPECT_EQ(cb.handleCallback(&answer), 0);
        cu_error_t* e = cb.getError();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cu_error_id, 12);
        EXPECT_EQ(e->cu_msg_num, 78);
        ASSERT_EQ(e->cu_arg_cnt, 1u);
        EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, "2610-999 the node said no");
        cu_rel_error_1(e);
        // The first getError gave the error away and the test released it, so a second call must
        // give null, or the same error could be released twice.
        EXPECT_EQ(cb.getError(), nullptr);
        EXPECT_EQ(cb.getResponseCode(), 0u);
        answer.setClassAction(nullptr);  // not the client API's memory
    }
    // An answer with values: the first element of the first value.
    Input out;
    // This 3 becomes element 1, behind the request code 7 from the constructor. Reading the wrong
    // element would therefore show up as 3 instead of 7.
    out.number(3);
    qv_sd_ptr_t values[1] = {const_cast<qv_structured_data_t*>(out.sd())};
    mc_class_action_rsp_2_t ok{};
    ok.mc_data = values;
    ok.mc_count = 1;
    RMACClassActionResponseV1 answer(&ok, 1);
    UpdIpCfgCB cb;
    cb.handleCallback(&answer);
    EXPECT_EQ(cb.getError(), nullptr);
    EXPECT_EQ(cb.getResponseCode(), 7u);  // Input's element 0, the request code
    // ok is a local and its value belongs to out, so the answer must let go of them before it is
    // destroyed.
    answer.setClassAction(nullptr);
}

// -------------------------------------------------------- subnet ids

TEST(SubnetId, AddressUnderMask) {
    struct Case {
        const char* address;
        const char* mask;
        int result;
        const char* subnet;
    };
    const Case cases[] = {
        {"192.168.7.17", "255.255.255.0", 0, "192.168.7.0"},
        {"10.200.3.4", "255.255.0.0", 0, "10.200.0.0"},
        {"10.200.3.4", "255.255.255.255", 0, "10.200.3.4"},
        {"fe80::1:2", "ffff:ffff:ffff:ffff::", 0, "fe80::"},
        {"2001:db8::17", "ffff:ffff::", 0, "2001:db8::"},
        {"fe80::zz", "ffff::", -2, ""},
        {"fe80::1", "not a mask", -2, ""},
        {"192.168.7.17", "mask", -1, ""},
        {"host.example", "255.255.255.0", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        char out[kSubnetTextSize];
        // The buffer is filled with x and holds no terminator, so the empty string expected on
        // failure proves that computeSubnetId writes the output in that case too.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(computeSubnetId(c.address, c.mask, out), c.result);
        EXPECT_STREQ(out, c.subnet);
    }
}

// ------------------------------------------------ interface attributes

TEST(InterfaceAttributes, AttributesOutsideTheVarietyAnswerTheCommonError) {
    struct Case {
        int id;
        uint32_t variety;
        int code;  // 0 passes
    };
    // 0x10015 is for an attribute that exists but does not belong to the variety: the far end
    // passes for variety 2 and the logical id for 3, and both fail for 1. Ids outside the table,
    // here 15 and -1, get 0x10006 instead.
    const Case cases[] = {
        {kNiDstAddress, 1, 0x10015},
        {kNiDstAddress, 2, 0},
        {kNiLogicalID, 1, 0x10015},
        {kNiLogicalID, 3, 0},
        {kNiIPAddress, 1, 0},
        {kNiNetworkID, 2, 0x10015},
        {15, 1, 0x10006},
        {-1, 1, 0x10006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // A fresh set for each row, because a repeated id is an error of its own, as the end of
        // this test shows.
        SeenIds seen;
        ErrorInfo e = released(resourceIdError(seen, c.id, netIfAttrTable(), c.variety, "test"));
        EXPECT_EQ(e.id, c.code);
        if (c.code == 0x10015) {
            // The framework's common error with its own catalogue entry.
            EXPECT_EQ(e.catalogue, "qv_rm.cat");
            EXPECT_FALSE(e.text.empty());
        }
    }
    // The answer of a repeated id names the attribute.
    SeenIds seen;
    // The first call passes and notes the id in seen; the second call, with the same set, is then
    // the duplicate.
    EXPECT_EQ(released(resourceIdError(seen, kNiName, netIfAttrTable(), 1, "test")).id, 0);
    ErrorInfo again = released(resourceIdError(seen, kNiName, netIfAttrTable(), 1, "test"));
    EXPECT_EQ(again.id, 0x18004);
    EXPECT_EQ(again.number, 2);
}

TEST(InterfaceAttributes, HeartbeatSetKeepsTheFlagBits) {
    struct Case {
        uint32_t stored;
        uint32_t value;
        uint32_t result;
    };
    // The first row traced: the stored value is the interface-down flag plus bit 0, and a set of 0
    // clears bit 0 but leaves the flag. The flags record state that a user's set must not wipe
    // out, so they have to lie outside the visible mask.
    const Case cases[] = {
        {kHbInterfaceDown | 1u, 0, kHbInterfaceDown},
        {kHbInterfaceDown | kHbExcludedDuplicate | 1u, 1,
         kHbInterfaceDown | kHbExcludedDuplicate | 1u},
        {kHbReachedAddress, 1, kHbReachedAddress | 1u},
        {1u, 0x12340000u | 0, 0},  // bits above 15 of a value are not taken
    };
    for (const Case& c : cases) {
        const uint32_t merged = mergeHeartbeatActive(c.stored, c.value);
        EXPECT_EQ(merged, c.result);
        // A query shows the visible bits only: 0 after the set of 0.
        EXPECT_EQ(merged & kHbVisibleMask, c.value & kHbVisibleMask);
    }
}

TEST(InterfaceAttributes, SelectionsQuoteTheNames) {
    EXPECT_EQ(netIfGroupSelection("CG1"), "CommGroup == \"CG1\"");
    // The quotes inside the name come out escaped, so the whole text stays one string and the ||
    // remains part of the name instead of becoming a second condition.
    EXPECT_EQ(netIfGroupSelection("a\" || Name == \"x"), "CommGroup == \"a\\\" || Name == \\\"x\"");
    EXPECT_EQ(netIfGroupNodeSelection("net", 0xABCull), "CommGroup == \"net\" && NodeIDs |< 0xabc");
    qv_resource_handle_t h{};
    // The six parts are numbered 1 to 6, so a swapped or missing part would show in the text.
    h.header_halves[0] = 1;
    h.header_halves[1] = 2;
    h.id = {3, 4, 5, 6};
    EXPECT_EQ(netIfHandleSelection(&h), "ResourceHandle == \"0x1 0x2 0x3 0x4 0x5 0x6\"");
}

// ------------------------------------------------------ group names

TEST(CommunicationGroupNames, ReservedAndInvalidNames) {
    struct Case {
        const char* name;
        int id;
        int message;
    };
    // CG with nothing but digits after it, or with nothing at all, is reserved and gets message
    // 101. CG1a has a letter behind the digit and cg12 is in lower case, so both pass. A dot is
    // allowed inside a name, but "." and ".." as whole names are refused.
    const Case cases[] = {
        {"CG12", 2, 101},     {"CG", 2, 101},      {"CG1a", 0, 0},
        {"cg12", 0, 0},       {"net_1.a-b", 0, 0}, {"a;b", 0x1000f, 30},
        {"..", 0x1000f, 30},  {".", 0x1000f, 30},  {"\"quoted\"", 0x1000f, 30},
        {"a b", 0x1000f, 30}, {"", 0x1000f, 30},   {"x\ny", 0x1000f, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorInfo e = released(checkCGName(c.name));
        EXPECT_EQ(e.id, c.id);
        EXPECT_EQ(e.number, c.message);
    }
}

// ------------------------------------------------------- define

rm_attribute_value_t textValue(int id, const char* text) {
    // The value just points at the text, so the text must live as long as the value; callers here
    // pass string literals.
    rm_attribute_value_t v{};
    v.rm_attribute_id = viz_attribute_id_t(id);
    v.rm_data_type = QV_CHAR_PTR;
    v.rm_value.ptr_char = const_cast<char*>(text);
    return v;
}

rm_attribute_value_t numberValue(int id, uint32_t n) {
    rm_attribute_value_t v{};
    // The type is fixed by the helper and not looked up from the id, so a test can pair an id with
    // the wrong type on purpose: numberValue(kCgName, 1) must give 0x10014.
    v.rm_attribute_id = viz_attribute_id_t(id);
    v.rm_data_type = QV_UINT32;
    v.rm_value.val_uint32 = n;
    return v;
}

// The name lookup handed to buildDefinedCG; just the name "taken" counts as a group that exists.
bool existsNamedTaken(void*, const char* name) { return std::strcmp(name, "taken") == 0; }

TEST(CommunicationGroupDefine, NameOnlyGivesTheDefaults) {
    rm_attribute_value_t values[] = {textValue(kCgName, "net1")};
    CGInfo* g = nullptr;
    ASSERT_EQ(released(buildDefinedCG(values, 1, existsNamedTaken, nullptr, &g)).id, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->name, "net1");
    // 1 goes with a group made by a define; the set test further down expects 4 for a change to an
    // existing group.
    EXPECT_EQ(g->changeFlags, 1u);
    EXPECT_EQ(g->sensitivity, 4u);
    EXPECT_EQ(g->period, 1u);
    EXPECT_EQ(g->useBroadcast, 1u);
    EXPECT_EQ(g->useSourceRouting, 1u);
    EXPECT_EQ(g->priority, 1u);
    EXPECT_EQ(g->nimPathName, nullptr);
    EXPECT_EQ(g->nimParameters, nullptr);
    // The handle is still blank at this point: building the group from its attributes does not
    // assign one.
    EXPECT_EQ(g->resourceHandle.header, 0u);
    freeCGInfo(g);
}

TEST(CommunicationGroupDefine, TheFirstErrorEndsTheDefine) {
    struct Case {
        const char* what;
        std::vector<rm_attribute_value_t> values;
        int id;
        // A 0 here means that the number is not compared, as for the wrong type and id 10; the
        // error id is checked in each row.
        int message;
    };
    const std::vector<Case> cases = {
        {"no name", {numberValue(kCgPriority, 2)}, 0x18006, 5},
        {"a taken name", {textValue(kCgName, "taken")}, 0x18024, 28},
        {"a handle", {textValue(kCgName, "n"), numberValue(kCgVariety, 1)}, 0x10006, 1},
        {"twice", {textValue(kCgName, "n"), textValue(kCgName, "m")}, 0x18004, 2},
        {"wrong type", {numberValue(kCgName, 1)}, 0x10014, 0},
        {"id 10", {textValue(kCgName, "n"), numberValue(10, 1)}, 0x10006, 0},
        {"broadcast 2", {textValue(kCgName, "n"), numberValue(kCgUseBroadcast, 2)}, 0x1000f, 30},
        {"routing 5", {textValue(kCgName, "n"), numberValue(kCgUseSourceRouting, 5)}, 0x1000f, 30},
        {"control characters in the parameters",
         {textValue(kCgName, "n"), textValue(kCgNIMParameters, "-a\n-b")},
         0x1000f,
         30},
        {"a blank module path",
         {textValue(kCgName, "n"), textValue(kCgNIMPathName, "  ")},
         0x1000f,
         37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // cases is const while buildDefinedCG gets a plain pointer to the values, so each row
        // works on its own copy.
        std::vector<rm_attribute_value_t> v = c.values;
        CGInfo* g = nullptr;
        ErrorInfo e =
            released(buildDefinedCG(v.data(), unsigned(v.size()), existsNamedTaken, nullptr, &g));
        EXPECT_EQ(e.id, c.id);
        if (c.message != 0) {
            EXPECT_EQ(e.number, c.message);
        }
        // No half-built group may come back with an error; a caller that sees one has nothing to
        // free.
        EXPECT_EQ(g, nullptr);
    }
    // Parameters with blanks are taken as given.
    rm_attribute_value_t ok[] = {textValue(kCgName, "n"), textValue(kCgNIMParameters, "-a -b")};
    CGInfo* g = nullptr;
    ASSERT_EQ(released(buildDefinedCG(ok, 2, existsNamedTaken, nullptr, &g)).id, 0);
    EXPECT_STREQ(g->nimParameters, "-a -b");
    freeCGInfo(g);
}

// Starts at -1 so that a hook that was not called cannot pass for one that saw the 8.
int recordedSensitivity = -1;
// Takes the place of the topology check: 0 accepts and 1 refuses, with 10 as the highest value
// accepted. Only the sensitivity is recorded, so a check of the period cannot overwrite it.
int answerSensitivity(const char* parameter, uint32_t value) {
    if (std::strcmp(parameter, "NETWORK_SENS") == 0) recordedSensitivity = int(value);
    return value > 10 ? 1 : 0;
}

TEST(CommunicationGroupDefine, SensitivityAndPeriodAreCheckedByTopologyServices) {
    // Put back on every way out, also an early one of a failed assertion.
    struct Restore {
        // The old hook is saved when restore is constructed, so the declaration has to stay ahead
        // of the assignment that replaces the hook.
        TopologyParmCheck saved = checkTopologyParm;
        ~Restore() { checkTopologyParm = saved; }
    } restore;
    checkTopologyParm = answerSensitivity;
    rm_attribute_value_t good[] = {textValue(kCgName, "n"), numberValue(kCgSensitivity, 8)};
    CGInfo* g = nullptr;
    EXPECT_EQ(released(buildDefinedCG(good, 2, existsNamedTaken, nullptr, &g)).id, 0);
    EXPECT_EQ(recordedSensitivity, 8);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->sensitivity, 8u);
    freeCGInfo(g);
    // 11 is above the fake's limit of 10, so the hook answers 1 and the define fails with the
    // number that other bad values get.
    rm_attribute_value_t bad[] = {textValue(kCgName, "n"), numberValue(kCgPeriod, 11)};
    ErrorInfo e = released(buildDefinedCG(bad, 2, existsNamedTaken, nullptr, &g));
    EXPECT_EQ(e.number, 30);
}

// ------------------------------------------------------ module paths

class NimPath : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/nimpathXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Files go before the directory, since rmdir removes just an empty one. unlink does not
        // follow links, so the link made by the test goes without harm to its target.
        for (const std::string& f : files) unlink(f.c_str());
        rmdir(dir.c_str());
    }
    std::string make(const char* name, mode_t mode, uid_t owner) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n";
        // chmod sets the bits exactly, while a mode given at creation is cut by the umask: under
        // 022, the 0775 file would lose the group write bit it is here to have.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

TEST_F(NimPath, OnlyARootOwnedExecutableFileNobodyElseWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "root-owned files need root";
    // Each of the other files differs from the good one in a single property, so a refusal can be
    // put down to that property.
    const std::string good = make("good", 0755, 0);
    const std::string other = make("other", 0755, 65534);
    const std::string groupWritable = make("gw", 0775, 0);
    const std::string worldWritable = make("ww", 0757, 0);
    const std::string notExecutable = make("noexec", 0644, 0);
    const std::string link = dir + "/link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    // The link is not made through make, because chmod and chown would act on its target; it is
    // listed by hand so that TearDown removes it.
    files.push_back(link);
    struct Case {
        const char* what;
        std::string path;
        bool clearing;
        int message;
    };
    // 37 covers a wrong path, file kind, owner or write permission; 38 is for a file that passes
    // those but lacks the owner's execute bit. Blank or empty text is refused in a define but
    // accepted when clearing is true, where it means no module.
    const Case cases[] = {
        {"good", good, false, 0},
        {"missing", dir + "/none", false, 37},
        {"blank define", "   ", false, 37},
        {"empty define", "", false, 37},
        {"relative", "nim/good", false, 37},
        {"not root-owned", other, false, 37},
        {"group-writable", groupWritable, false, 37},
        {"others-writable", worldWritable, false, 37},
        {"a symbolic link", link, false, 37},
        {"a directory", dir, false, 37},
        {"not owner-executable", notExecutable, false, 38},
        {"blanks in a set", "   ", true, 0},
        {"an empty set", "", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorInfo e = released(checkNIMPath(c.path.c_str(), c.clearing));
        EXPECT_EQ(e.number, c.message);
        if (c.message != 0) {
            EXPECT_EQ(e.id, 0x1000f);
        }
    }
}

TEST(CommunicationGroupSet, BlanksClearTheModuleAndErrorsChangeNothing) {
    CGInfo* own = allocCGInfo("net1", 0, nullptr, 4, 1, 1, 1, "/usr/bin/nim", "-x", 1);
    // A header that is easy to recognise shows that the change carries the handle of the group it
    // was made from.
    own->resourceHandle.header = 0x12345;
    // The blanks turn the module path into null, while "-x", which this set does not name, must be
    // copied over from own.
    rm_attribute_value_t clear[] = {textValue(kCgNIMPathName, "    "), numberValue(kCgPriority, 3)};
    cu_error_t* errors[2] = {};
    CGInfo* change = nullptr;
    ASSERT_TRUE(buildChangedCG(own, clear, 2, errors, &change));
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->changeFlags, 4u);
    EXPECT_EQ(change->nimPathName, nullptr);
    EXPECT_STREQ(change->nimParameters, "-x");
    EXPECT_EQ(change->priority, 3u);
    EXPECT_EQ(change->resourceHandle.header, 0x12345u);
    freeCGInfo(change);

    // Each value reports in the slot of its own index. The good priority at index 0 gets no error,
    // but nothing is changed because the others fail. Unlike a define, a set goes on after the
    // first error.
    rm_attribute_value_t bad[] = {numberValue(kCgPriority, 3), textValue(kCgName, "x"),
                                  numberValue(kCgUseBroadcast, 9), numberValue(12, 0),
                                  textValue(kCgPeriod, "1")};
    cu_error_t* errs[5] = {};
    EXPECT_FALSE(buildChangedCG(own, bad, 5, errs, &change));
    // change still held the group freed above, so this null must have been written by
    // buildChangedCG itself.
    EXPECT_EQ(change, nullptr);
    EXPECT_EQ(released(errs[0]).id, 0);
    EXPECT_EQ(released(errs[1]).id, 0x10005);  // Name is read-only
    EXPECT_EQ(released(errs[2]).number, 30);
    EXPECT_EQ(released(errs[3]).id, 0x10006);
    EXPECT_EQ(released(errs[4]).id, 0x10014);
    freeCGInfo(own);
}

// ------------------------------------------------------ group subnets

NetIfInfo* member(uint64_t node, const char* ip, const char* subnet, uint32_t variety = 1,
                  const char* dst = nullptr) {
    return allocNetIfInfo("if", 0, nullptr, node, variety, ip, "255.255.255.0", subnet, dst, "if",
                          "g", 1, 0, -1, 0);
}

struct Members {
    std::vector<NetIfInfo*> list;
    CGInfo* group = allocCGInfo("g", 0, nullptr, 4, 1, 1, 1, nullptr, nullptr, 1);
    explicit Members(std::vector<NetIfInfo*> m) : list(std::move(m)) {
        for (NetIfInfo* n : list) addNetIfToCG(group, n);
    }
    ~Members() {
        // Freeing the group does not free its interfaces; the list does that afterwards, once for
        // each.
        freeCGInfo(group);
        for (NetIfInfo* n : list) freeNetIfInfo(n);
    }
};

std::vector<std::string> texts(qv_array_t* a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; a != nullptr && i < a->element_count; ++i)
        out.push_back(a->elements[i].ptr_char);
    // The array is freed here after its strings are copied, so a test may pass a result to this
    // helper once.
    freeIPAddrList(a);
    return out;
}

TEST(GroupSubnets, OneMemberPerSubnetThenThePointToPointOnes) {
    Members g({member(1, "10.1.0.1", "10.1.0.0"), member(2, "10.2.0.2", "10.2.0.0"),
               member(3, "10.1.0.3", "10.1.0.0"), member(3, "10.9.0.1", "10.9.0.1", 2, "10.9.0.2"),
               member(4, "10.2.0.4", "10.2.0.0")});
    NetIfInfo** reps = nullptr;
    int count = 0, local = 0;
    getSubnetsInCG(g.group, 3, &reps, &count, &local);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(reps[0], g.list[0]);
    EXPECT_EQ(reps[1], g.list[1]);
    EXPECT_EQ(reps[2], g.list[3]);
    EXPECT_EQ(local, 2);  // node 3's first entry: its point-to-point end
    qv_array_t* a = nullptr;
    getIPAddrsInSubnet(g.group, reps[0], 0, &a);
    EXPECT_EQ(texts(a), (std::vector<std::string>{"10.1.0.1", "10.1.0.3"}));
    getIPAddrsInSubnet(g.group, reps[1], 1, &a);
    EXPECT_EQ(texts(a), (std::vector<std::string>{"10.2.0.2"}));
    getIPAddrsInSubnet(g.group, reps[2], 0, &a);
    EXPECT_EQ(texts(a), (std::vector<std::string>{"10.9.0.1"}));
    // Just the array is freed; its entries are members of the group and are freed by g.
    freeSubnetList(reps);
    getLclIpAddrInCG(g.group, 4, &a);
    EXPECT_EQ(texts(a), (std::vector<std::string>{"10.2.0.4"}));
    getLclIpAddrInCG(g.group, 9, &a);
    // Node 9 has no member. a still held the array freed by texts, so the null shows that the
    // output is written for an empty result too.
    EXPECT_EQ(a, nullptr);
}

TEST(GroupSubnets, OneLinkHasNoRepresentative) {
    Members link({member(1, "10.9.0.1", "10.9.0.1", 2, "10.9.0.2"),
                  member(2, "10.9.0.2", "10.9.0.2", 2, "10.9.0.1")});
    NetIfInfo** reps = nullptr;
    // The 7s are there to be overwritten: count must become 0 and local -1 even when there is
    // nothing to return.
    int count = 7, local = 7;
    getSubnetsInCG(link.group, 1, &reps, &count, &local);
    EXPECT_EQ(reps, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(local, -1);
    Members empty({});
    getSubnetsInCG(empty.group, 1, &reps, &count, &local);
    EXPECT_EQ(count, 0);
    qv_array_t* a = nullptr;
    getIPAddrsInSubnet(empty.group, link.list[0], 0, &a);
    EXPECT_EQ(a, nullptr);
    // A point-to-point representative that is no member gives nothing.
    Members other({member(1, "10.1.0.1", "10.1.0.0")});
    getIPAddrsInSubnet(other.group, link.list[0], 0, &a);
    EXPECT_EQ(a, nullptr);
}

// ------------------------------------------------------- undefine

class RecordingUndefine : public telk_rmf::RMUndefineResourcesResponse {
  public:
    int undefineResourcesResponse(qv_resource_handle_t* handle, cu_error_t* err) override {
        // The error is copied and not released, because it still belongs to the caller of this
        // method.
        answers.push_back({handle->id.id1, info(err)});
        return 0;
    }
    int responseComplete() override {
        // A count instead of a flag, so that a response completed twice fails as well as one not
        // completed.
        ++completed;
        return 0;
    }
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char**) override { return 0; }
    struct Answer {
        uint32_t handle;
        ErrorInfo error;
    };
    std::vector<Answer> answers;
    int completed = 0;
};

class FakeGroups : public CGUndefineSteps {
  public:
    cu_error_t* refusal() override { return nullptr; }
    // Handles 1 to 3 have names, and any other is unknown. Since just "used" is referenced, of the
    // handles 1 to 4 the first and third can be removed, 2 is still in use and 4 does not exist.
    const char* groupName(const qv_resource_handle_t* h) override {
        switch (h->id.id1) {
            case 1:
                return "net1";
            case 2:
                return "used";
            case 3:
                return "net3";
            default:
                return nullptr;
        }
    }
    bool isReferenced(const char* name) override { return std::strcmp(name, "used") == 0; }
    void recordRemoval(qv_resource_handle_t* h) override { removed.push_back(h->id.id1); }
    void send() override {
        // Counted before the possible failure, so an attempt that fails is counted as well.
        ++sends;
        if (failSend) CFDException("send", __LINE__, __FILE__, 33, 72);
    }
    std::vector<uint32_t> removed;
    int sends = 0;
    bool failSend = false;
};

TEST(CommunicationGroupUndefine, AHandleStillNamedFailsAloneTheOthersGo) {
    qv_resource_handle_t handles[4] = {};
    for (uint32_t i = 0; i < 4; ++i) handles[i].id.id1 = i + 1;
    FakeGroups groups;
    RecordingUndefine resp;
    undefineCGs(groups, &resp, handles, 4);
    EXPECT_EQ(groups.removed, (std::vector<uint32_t>{1, 3}));
    // Both removals go out in one send rather than one send each.
    EXPECT_EQ(groups.sends, 1);
    ASSERT_EQ(resp.answers.size(), 4u);
    // The failing handles are answered at once, the others after the send.
    EXPECT_EQ(resp.answers[0].handle, 2u);
    EXPECT_EQ(resp.answers[0].error.number, 29);
    EXPECT_EQ(resp.answers[0].error.id, 17);
    EXPECT_EQ(resp.answers[1].handle, 4u);
    EXPECT_EQ(resp.answers[1].error.id, 0x10008);
    EXPECT_EQ(resp.answers[2].handle, 1u);
    EXPECT_EQ(resp.answers[2].error.id, 0);
    EXPECT_EQ(resp.answers[3].handle, 3u);
    EXPECT_EQ(resp.answers[3].error.id, 0);
    EXPECT_EQ(resp.completed, 1);
}

TEST(CommunicationGroupUndefine, AFailedSendFailsEveryRecordedHandle) {
    // Handle 1 is recorded and has to answer with the error of the send, 72. Handle 2 is refused
    // before that and must keep its own 29.
    qv_resource_handle_t handles[2] = {};
    handles[0].id.id1 = 1;
    handles[1].id.id1 = 2;
    FakeGroups groups;
    groups.failSend = true;
    RecordingUndefine resp;
    undefineCGs(groups, &resp, handles, 2);
    ASSERT_EQ(resp.answers.size(), 2u);
    EXPECT_EQ(resp.answers[0].error.number, 29);
    EXPECT_EQ(resp.answers[1].handle, 1u);
    EXPECT_EQ(resp.answers[1].error.number, 72);
    EXPECT_EQ(resp.completed, 1);

    // Nothing recorded: nothing sent.
    FakeGroups none;
    RecordingUndefine resp2;
    // The one handle passed is the group still in use, so it is refused, the removal list stays
    // empty and send is not called.
    undefineCGs(none, &resp2, &handles[1], 1);
    EXPECT_EQ(none.sends, 0);
    EXPECT_EQ(resp2.answers.size(), 1u);
}

}  // namespace
