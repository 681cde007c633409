// The control points of the service resource manager driven in process,
// over the registry tree at its production path in the sandbox, with
// response objects that record every answer: the value utilities, the
// write-back cache, the node table and its counters, the collection
// switches, the attention LED, and the class and resource tables' answers
// that the hub's own checks would stop before they reach the manager.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "GKTSurveillance.h"
#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "fixture.h"
#include "nativebridge_standin.h"
#include "nodeutil/cu_ext.h"
#include "qvtest/testsupport.h"
#include "recorders.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "seEntries.h"
#include "seModel.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"
#include "srmcommon/srm_values.h"

namespace fs = std::filesystem;
using namespace srmfx;

namespace {

// ---- values built in memory ------------------------------------------------------------------

// Owns the blocks of structured values built for one case.
struct Build : Blocks {
    // A null in the input stays a null pointer in the array, which lets a case tell a missing text
    // from an empty one.
    qv_array_t* strings(const std::vector<const char*>& v) {
        qv_array_t* a = array(unsigned(v.size()));
        for (size_t i = 0; i < v.size(); ++i) a->elements[i].ptr_char = v[i] ? text(v[i]) : nullptr;
        return a;
    }
    // A node entry of `fields` fields: texts "" but for the time stamp and
    // PtrLocalEED2.
    qv_structured_data_t* node(unsigned fields, const char* stamp, const char* eed2 = "") {
        // Works from the layout in seNodeDef(), so each element carries its proper type. Numbers
        // and the handle pointer keep the zero from Blocks::take. The two guards at the end keep a
        // short entry from being written past its last field.
        qv_structured_data_t* s = sd(fields);
        for (unsigned f = 0; f < fields; ++f) {
            s->elements[f].data_type = seNodeDef()->fields[f].type;
            if (s->elements[f].data_type == QV_CHAR_PTR) s->elements[f].value.ptr_char = text("");
            if (s->elements[f].data_type == QV_CHAR_PTR_ARRAY)
                s->elements[f].value.ptr_array = array(0);
        }
        if (fields > NF_OrigTimestamp) s->elements[NF_OrigTimestamp].value.ptr_char = text(stamp);
        if (fields > NF_PtrLocalEED2) s->elements[NF_PtrLocalEED2].value.ptr_char = text(eed2);
        return s;
    }
    qv_value_t nodes(const std::vector<qv_structured_data_t*>& entries) {
        qv_array_t* a = array(unsigned(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) a->elements[i].ptr_sd = entries[i];
        qv_value_t v;
        v.ptr_array = a;
        return v;
    }
};

rm_attribute_value_t Val(int id, qv_data_type_t type, qv_value_t v) { return {id, type, v}; }
// Keeps the caller's pointer without a copy, so the text must outlive the value. Literals do; a
// text built on the spot has to be owned elsewhere, as Report::str does.
rm_attribute_value_t Str(int id, const char* s) {
    qv_value_t v;
    v.ptr_char = const_cast<char*>(s);
    return Val(id, QV_CHAR_PTR, v);
}
rm_attribute_value_t U32(int id, uint32_t n) {
    qv_value_t v{};
    v.val_uint32 = n;
    return Val(id, QV_UINT32, v);
}
rm_attribute_value_t I32(int id, int32_t n) {
    qv_value_t v{};
    v.val_int32 = n;
    return Val(id, QV_INT32, v);
}

// A structured-data input of texts (null for a missing text) and one
// optional unsigned number at the end.
struct Input {
    Build b;
    qv_structured_data_t* sd;
    Input(const std::vector<const char*>& texts, int number = -1, qv_data_type_t type = QV_UINT32) {
        // A negative number means no number at all: three texts with 1 give four elements, three
        // texts with -1 give three. Zero is a real value here, since the switch actions use it for
        // off.
        sd = b.sd(unsigned(texts.size()) + (number >= 0 ? 1 : 0));
        for (size_t i = 0; i < texts.size(); ++i) {
            sd->elements[i].data_type = QV_CHAR_PTR;
            sd->elements[i].value.ptr_char = texts[i] ? b.text(texts[i]) : nullptr;
        }
        if (number >= 0) {
            sd->elements[texts.size()].data_type = type;
            sd->elements[texts.size()].value.val_uint32 = uint32_t(number);
        }
    }
};

// A token that marks a control point bound: only answers through response
// objects follow, never the library's notifications.
void* const kBound = reinterpret_cast<void*>(0x1);

// ---- the fixture -------------------------------------------------------------------------------

class Harness : public ::testing::Test {
  protected:
    // Runs once for each suite. DefineRoad inherits it, so the class database is built a second
    // time when both suites run. It has to succeed before a manager is started, and the trace is
    // opened here because the code under test writes to it.
    static void SetUpTestSuite() {
        std::setlocale(LC_ALL, "C.UTF-8");
        fs::create_directories(kCfg);
        ASSERT_EQ("", BuildCdb());
        ASSERT_TRUE(initServiceTrace());
    }
    void SetUp() override {
        fs::remove_all("/var/qv/IW/registry");
        fs::remove_all("/var/qv/console");
        for (const char* d : {"/var/qv/IW/lck/mc", "/var/qv/IW/soc/mc", "/var/qv/console"})
            fs::create_directories(d);
        chmod("/var/qv/IW/lck/mc", 0755);
        GktDEBUG = 1;
    }
    void TearDown() override {
        // A test may have deleted the manager already, or call this in its own body to begin
        // again. Setting the pointer to null makes a second delete a no-op. se and gkt are left
        // alone: they are taken from the manager by start() and have to be fetched again after
        // each restart.
        delete rmcp;
        rmcp = nullptr;
    }
    // The manager with its event class (and, on a console, Zyb.Gkt), after
    // the stored events were written.
    void start(bool console, const std::vector<Event>& stored = {}) {
        // The rows have to be in the table before the manager is made, because it starts from the
        // tree as it then stands. Without events handles keeps its former content, so a restart in
        // the middle of a test does not clear it.
        if (!stored.empty()) {
            std::string why;
            handles = WriteEvents(stored, &why);
            ASSERT_EQ(stored.size(), handles.size()) << why;
        }
        rmcp = new ServiceRMRmcp(kServiceRMName, 1);
        se = static_cast<ServiceEventRccp*>(
            rmcp->createRCCP(const_cast<char*>(kServiceEventClass), nullptr));
        ASSERT_NE(nullptr, se);
        // The Gkt class is what makes the manager a console for these tests: with it change
        // counters are drawn from the shared console entry, without it from the entry of the
        // reporting node.
        if (console) {
            gkt = static_cast<GktRccp*>(rmcp->createRCCP(const_cast<char*>(kGktClass), nullptr));
            ASSERT_NE(nullptr, gkt);
        }
    }
    // handles holds the events written by start(), in their order; events made later by a define
    // are not in it. at() throws for an index outside, and a handle without a resource object
    // gives null.
    ServiceEventRcp* rcp(size_t i) {
        return static_cast<ServiceEventRcp*>(se->findRcpByHandle(&handles.at(i)));
    }
    // The node table as "errorClass mt ms partId partName counter" lines.
    std::vector<std::string> nodeTable() {
        std::vector<std::string> out;
        // The class row is read between getClassData and putClassData. The texts belong to that
        // row, so each line is built as a string of its own before the row is given back.
        se->getClassData();
        const qv_array_t* t = se->getClassValue(SC_NodeTable).ptr_array;
        for (unsigned i = 0; t && i < t->element_count; ++i) {
            const qv_structured_data_t* e = t->elements[i].ptr_sd;
            std::string line;
            // The loop takes the texts in front of the counter and leaves a blank after each, so
            // an empty name shows as two blanks. Class OS, machine 9117-570, serial 12345,
            // partition 1, no name and counter 0 give "OS 9117-570 12345 1  0".
            for (int f = 0; f < NT_HighestChangeCounter; ++f)
                line += std::string(e->elements[f].value.ptr_char ? e->elements[f].value.ptr_char
                                                                  : "(null)") +
                        " ";
            out.push_back(line +
                          std::to_string(e->elements[NT_HighestChangeCounter].value.val_uint32));
        }
        se->putClassData();
        return out;
    }
    uint32_t collectEED() {
        se->getClassData();
        const uint32_t v = se->getClassValue(SC_CollectEED).val_uint32;
        se->putClassData();
        return v;
    }
    // The input may be null, which is how the tests reach the actions' check for a missing input.
    // all() returns the recorded calls in the order they came, so a comparison covers the order of
    // the answers as well as their text.
    std::string action(telk_rmf::RMRccp* c, int id, qv_structured_data_t* input) {
        ActionResp r;
        c->invokeClassAction(&r, id, input);
        return r.all();
    }
    std::string getClass(telk_rmf::RMRccp* c, std::vector<int> ids) {
        ValueResp r;
        c->getClassAttributeValues(&r, ids.data(), unsigned(ids.size()));
        return r.all();
    }
    std::string setClass(telk_rmf::RMRccp* c, std::vector<rm_attribute_value_t> v) {
        IdResp r;
        c->setClassAttributeValues(&r, v.data(), unsigned(v.size()));
        return r.all();
    }
    std::string set(ServiceEventRcp* r, std::vector<rm_attribute_value_t> v) {
        IdResp resp;
        r->setAttributeValues(&resp, v.data(), unsigned(v.size()));
        return resp.all();
    }
    std::string get(ServiceEventRcp* r, std::vector<int> ids) {
        ValueResp resp;
        r->getAttributeValues(&resp, ids.data(), unsigned(ids.size()));
        return resp.all();
    }
    // Asks for each id at the same interval of 10. The answer holds what is reported at once; an
    // id that is left to the monitor shows up in countEntries instead.
    std::string monitor(ServiceEventRcp* r, std::vector<int> ids) {
        std::vector<rm_monitoring_data_t> items;
        for (int id : ids) items.push_back({id, 10});
        ValueResp resp;
        r->startMonitoringResourceAttrs(&resp, items.data(), unsigned(items.size()));
        return resp.all();
    }

    ServiceRMRmcp* rmcp = nullptr;
    ServiceEventRccp* se = nullptr;
    GktRccp* gkt = nullptr;
    std::vector<qv_resource_handle_t> handles;
};

// A response completed without a value, an identifier or an error before it. For a set it means
// that each value was taken or silently left as it was.
const std::string kOk = "complete\n";
const std::string kNotSupported = "0x1000e 2610-814 The requested action is not supported.";

}  // namespace

// ---- value utilities ---------------------------------------------------------------------------

TEST_F(Harness, ThePruneDecision) {
    Build b;
    // The limit is 90 days: 91 days back gives 1, 89 days back gives 0. A time that does not
    // parse, a missing time field and an empty list all give 0, so an event is kept when its age
    // cannot be told.
    const struct {
        const char* what;
        qv_value_t nodes;
        int pruneable;
    } cases[] = {
        {"91 days old", b.nodes({b.node(34, DaysAgo(91).c_str())}), 1},
        {"89 days old", b.nodes({b.node(34, DaysAgo(89).c_str())}), 0},
        {"of today", b.nodes({b.node(34, DaysAgo(0).c_str())}), 0},
        {"a dashed date", b.nodes({b.node(34, "01-02-2003 10:11:12")}), 0},
        {"fewer than 13 fields", b.nodes({b.node(12, "")}), 0},
        {"13 fields, old", b.nodes({b.node(13, DaysAgo(100).c_str())}), 1},
        {"no entry", b.nodes({}), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.pruneable, __AmIPruneable(c.nodes)) << c.what;
    time_t threshold = 0;
    __GetPruneTime(&threshold);
    // 7776000 is 90 times 86400 seconds. The clock is read on both sides, so a second may pass
    // between the two readings; two are allowed.
    EXPECT_NEAR(double(time(nullptr) - 7776000), double(threshold), 2.0);
}

TEST_F(Harness, PrefixesAndStringComparisons) {
    // For a serial the cut takes "Zyb," and two more characters, so "Zyb,1012345" becomes "12345";
    // for a model it takes "Zyb," alone. The short serial has one character left after the comma,
    // fewer than the two to be cut, and has to come out empty instead of being read past its end.
    char serial[] = "Zyb,1012345", model[] = "Zyb,9117-570", plain[] = "9117-570",
         shortMs[] = "Zyb,1";
    const struct {
        char* (*cut)(char*);
        char* in;
        const char* out;
    } cases[] = {{removeMsPrefix, serial, "12345"},
                 {removeMtPrefix, model, "9117-570"},
                 {removeMsPrefix, shortMs, ""}};
    for (const auto& c : cases) {
        char* r = c.cut(c.in);
        // A text with the prefix comes back as a new allocated block that the caller frees; the
        // two checks after the loop show that a text without it comes back as the same pointer. A
        // caller therefore has to compare the pointers before freeing.
        EXPECT_NE(c.in, r);
        EXPECT_STREQ(c.out, r);
        free(r);
    }
    EXPECT_EQ(plain, removeMtPrefix(plain));
    EXPECT_EQ(plain, removeMsPrefix(plain));

    Build b;
    // The result is 1 for equal, which means the same length and the same texts ignoring case. A
    // null matches a null at the same place but not a text.
    const struct {
        qv_array_t *a, *c;
        int same;
    } arrays[] = {
        {b.strings({"AbC", "x"}), b.strings({"abc", "X"}), 1},
        {b.strings({"a"}), b.strings({"a", "b"}), 0},
        {b.strings({"a", nullptr}), b.strings({"A", nullptr}), 1},
        {b.strings({nullptr}), b.strings({"a"}), 0},
        {b.strings({"a", "b"}), b.strings({"a", "c"}), 0},
    };
    for (const auto& c : arrays) EXPECT_EQ(c.same, compareStringArrays(c.a, c.c));

    // The sense is turned round here: compareSDstring answers 0 for equal and 1 for different.
    // Element 1 of x is not set, so it is the null that sd() leaves, against "d" in y; index 5
    // lies past both counts of 2.
    qv_structured_data_t* x = b.sd(2);
    qv_structured_data_t* y = b.sd(2);
    x->elements[0].value.ptr_char = b.text("abc");
    y->elements[0].value.ptr_char = b.text("abc");
    y->elements[1].value.ptr_char = b.text("d");
    EXPECT_EQ(0, compareSDstring(x, y, 0));
    EXPECT_EQ(1, compareSDstring(x, y, 1)) << "one of them null";
    EXPECT_EQ(0, compareSDstring(x, x, 1)) << "the same (null) pointer";
    EXPECT_EQ(0, compareSDstring(x, y, 5)) << "past both counts: both absent";
}

TEST_F(Harness, CopiesShareNestedDataAndDuplicateTexts) {
    Build b;
    // One element for each kind that is copied in its own way. The nested structure keeps its
    // address in the copy, while the text, the list with its texts and the handle get blocks of
    // their own. Changing the nested structure through the copy would therefore reach the
    // original.
    qv_structured_data_t* nested = b.sd(1);
    qv_structured_data_t* sd = b.sd(4);
    sd->elements[0].data_type = QV_CHAR_PTR;
    sd->elements[0].value.ptr_char = b.text("text");
    sd->elements[1].data_type = QV_SD_PTR;
    sd->elements[1].value.ptr_sd = nested;
    sd->elements[2].data_type = QV_CHAR_PTR_ARRAY;
    sd->elements[2].value.ptr_array = b.strings({"m", nullptr});
    qv_resource_handle_t h{};
    h.id.id4 = 9;
    sd->elements[3].data_type = QV_RSRC_HANDLE_PTR;
    sd->elements[3].value.ptr_rsrc_handle = &h;
    qv_structured_data_t* copy = copySD(sd);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(nested, copy->elements[1].value.ptr_sd);
    EXPECT_NE(sd->elements[0].value.ptr_char, copy->elements[0].value.ptr_char);
    EXPECT_STREQ("text", copy->elements[0].value.ptr_char);
    EXPECT_NE(sd->elements[2].value.ptr_array, copy->elements[2].value.ptr_array);
    EXPECT_STREQ("m", copy->elements[2].value.ptr_array->elements[0].ptr_char);
    EXPECT_EQ(nullptr, copy->elements[2].value.ptr_array->elements[1].ptr_char);
    EXPECT_NE(&h, copy->elements[3].value.ptr_rsrc_handle);
    EXPECT_EQ(9u, copy->elements[3].value.ptr_rsrc_handle->id.id4);

    qv_array_t* one = b.array(1);
    // reallocArray takes the number of entries to add, not the new size: one entry and 2 give 3.
    // The old entry is copied with its text, the added ones are null, and the old array is still
    // the caller's to release.
    one->elements[0].ptr_sd = sd;
    qv_array_t* grown = reallocArray(one, 2);
    EXPECT_EQ(3u, grown->element_count);
    EXPECT_EQ(1u, one->element_count) << "the old array is left as it was";
    EXPECT_STREQ("text", grown->elements[0].ptr_sd->elements[0].value.ptr_char);
    EXPECT_EQ(nullptr, grown->elements[1].ptr_sd);
    EXPECT_EQ(nullptr, grown->elements[2].ptr_sd);
    freeCopiedSD(copy);
    freeCopiedArray(grown);

    // A value past an entry's count comes back as zero.
    qv_value_t nodes;
    // The arguments are the field, then the entry: field 4 of entry 0 lies past its four fields,
    // field 0 of entry 1 past the single entry. Both come back as zero, so a reader needs no
    // bounds check of its own before it tests for null.
    nodes.ptr_array = one;
    EXPECT_EQ(nullptr, getNodesElement(nodes, 4, 0).ptr_char);
    EXPECT_EQ(nullptr, getNodesElement(nodes, 0, 1).ptr_char);
    EXPECT_STREQ("text", getNodesElement(nodes, 0, 0).ptr_char);
}

TEST_F(Harness, TraceLinesAndErrorPackaging) {
    const std::string long_text(3000, 'x');
    char line[srm::kTraceLineMax];
    va_list none;
    auto format = [&](const char* fmt, ...) {
        va_start(none, fmt);
        srm::formatLine(line, "TRC_: ", fmt, none);
        va_end(none);
    };
    format("%s", long_text.c_str());
    // kTraceLineMax counts the ending zero, so a cut line holds one character less. The prefix is
    // kept whole and the text gives way.
    EXPECT_EQ(srm::kTraceLineMax - 1, strlen(line));
    EXPECT_EQ(0, strncmp(line, "TRC_: xxx", 9));
    __VTrace("%s", long_text.c_str());  // cut, not overflowed (ASan)
    format("%s", "a %s b");
    EXPECT_STREQ("TRC_: a %s b", line) << "the text is data, never a format";

    // Message numbers 0 and 16 are not in the set and yield the text about a bad message id, with
    // the number still recorded in cu_msg_num. Message 2 shows the trailing argument "Status" put
    // into the text; message 8 has no place for it and comes out unchanged.
    const struct {
        int number;
        std::string text;
    } cases[] = {
        {0, "0x18004 Bad message id for message set ServiceRM_set"},
        {16, "0x18004 Bad message id for message set ServiceRM_set"},
        {2, "0x18004 Attribute Status appears in request more than once."},
        {8, "0x18004 0000-008 The input value must be \"On\" or \"Off\"."},
    };
    for (const auto& c : cases) {
        cu_error_t* e = pkg_error(0x18004, c.number, "test", nullptr, "Status");
        EXPECT_EQ(c.text, ErrorText(e));
        EXPECT_STREQ(kServiceCatalogue, e->cu_msg_cat);
        EXPECT_EQ(c.number, e->cu_msg_num);
        cu_rel_error_1(e);
    }
    cu_error_t* e = pkg_common_error(0x10014, "test", nullptr);
    EXPECT_EQ("0x10014 2610-820 The data type of a value was not valid or not the expected type.",
              ErrorText(e));
    cu_rel_error_1(e);
}

// ---- the cache ---------------------------------------------------------------------------------

TEST_F(Harness, TheCacheAndItsReaders) {
    start(true, {Event{}});
    ServiceEventRcp* r = rcp(0);
    ASSERT_NE(nullptr, r);
    // Loads the row into the cache. The loops below replace values in the cache alone, so the row
    // in the table stays as written until putMyData.
    r->getMyData();
    Build b;
    // The answer is the first path that is not empty, in entry order: with "", a and b it is a.
    // Entries without a path give an empty text, while an event with no entries gives null, so a
    // caller has to reckon with both.
    const struct {
        std::vector<const char*> eed2;  // per node entry
        const char* expected;
    } cases[] = {
        {{"", "/var/vyt/gkt/sedata/a", "/var/vyt/gkt/sedata/b"}, "/var/vyt/gkt/sedata/a"},
        {{"/first", "", "/third"}, "/first"},
        {{"", "", ""}, ""},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        std::vector<qv_structured_data_t*> entries;
        for (const char* p : c.eed2) entries.push_back(b.node(34, "", p));
        r->replaceMyValue(SE_Nodes, b.nodes(entries));
        if (c.expected == nullptr)
            EXPECT_EQ(nullptr, r->getCheckStopEED());
        else
            EXPECT_STREQ(c.expected, r->getCheckStopEED());
    }
    // The whole word is compared, ignoring case; "Y" alone is not a yes. The order matters for the
    // end of the test: "Y" comes last, so it is the value left in the cache and the one expected
    // in the row after putMyData.
    const struct {
        const char* value;
        bool candidate;
    } candidates[] = {{"Yes", true}, {"YES", true}, {"yes", true},
                      {"", false},   {"No", false}, {"Y", false}};
    for (const auto& c : candidates) {
        r->replaceMyValue(SE_CallHomeCandidate, Str(0, c.value).rm_value);
        EXPECT_EQ(c.candidate, r->getCallHomeCandidate()) << c.value;
    }
    mc_attribute_t* all = nullptr;
    unsigned n = 0;
    // The 19 attributes come in the order of sePersAttrs, each at the index that is its id, so a
    // caller may index the array with the SE_ constants, as the check of the handle does.
    ASSERT_EQ(1, r->intGetAttributeValues(&all, &n));
    ASSERT_EQ(19u, n);
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(int(i), all[i].mc_at_id);
        EXPECT_STREQ(sePersAttrs[i].pName, all[i].mc_at_name);
        EXPECT_EQ(sePersAttrs[i].dataType, all[i].mc_at_dtype);
    }
    EXPECT_EQ(0, memcmp(&handles[0], all[SE_ResourceHandle].mc_at_value.ptr_rsrc_handle, 20));
    free(all);
    // Written back and read again: the row holds what the cache held.
    r->putMyData();
    EXPECT_FALSE(r->cacheLoaded());
    EXPECT_EQ("Y", StoredField(handles[0], "CallHomeCandidate"));
}

// ---- node table, counters and collection switches -------------------------------------------

TEST_F(Harness, ConsoleCountersComeFromTheConsoleEntry) {
    start(true);
    char os[] = "OS", mt[] = "9117-570", ms[] = "10ABCDE", p1[] = "1", p2[] = "2", name[] = "lp";
    char csp[] = "CECCSP";
    // On a console the entry VYT_CC hands out the numbers. A call gets the number held and, when
    // the last argument is 1, moves it up by one: the first three calls get 0, 1 and 2 and leave
    // 3. The fourth gets 3 and, with 0 as last argument, leaves it there. The given value 7 plays
    // no part on a console.
    EXPECT_EQ(0u, se->updateNodeCounters(os, mt, ms, p1, name, 0, 1));
    EXPECT_EQ(1u, se->updateNodeCounters(os, mt, ms, p2, name, 0, 1));
    EXPECT_EQ(2u, se->updateNodeCounters(csp, mt, ms, p1, name, 0, 1));
    EXPECT_EQ(3u, se->updateNodeCounters(csp, mt, ms, p2, name, 7, 0)) << "no console renewal";
    // Every entry but an "OS" one is stored with the partition "n/a".
    EXPECT_EQ((std::vector<std::string>{"VYT_CC 1 1 n/a 1 3", "OS 9117-570 10ABCDE 1 lp 0",
                                        "OS 9117-570 10ABCDE 2 lp 1",
                                        "CECCSP 9117-570 10ABCDE n/a lp 3"}),
              nodeTable());
    // Four nulls ask for the console entry itself. With a machine, class and partition the count
    // of that source comes back, and a source that is not in the table, here a partition named
    // "lp", counts as 0.
    EXPECT_EQ(3u, se->intGetHighestChangeCounter(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, se->intGetHighestChangeCounter(mt, ms, os, p2));
    EXPECT_EQ(0u, se->intGetHighestChangeCounter(mt, ms, os, name));
}

TEST_F(Harness, WithoutGktASourceCountsFromItsGivenValue) {
    start(false);
    char os[] = "OS", mt[] = "9117-570", ms[] = "10ABCDE", p1[] = "1", name[] = "lp";
    // Without a console the source's own entry keeps the next number. It starts from the given 5,
    // which the first call returns while 6 is stored; the later calls return 6 and 7 and leave 8.
    // The given value counts when the entry is made and not afterwards, and the last argument
    // makes no difference here.
    EXPECT_EQ(5u, se->updateNodeCounters(os, mt, ms, p1, name, 5, 1));
    EXPECT_EQ(6u, se->updateNodeCounters(os, mt, ms, p1, name, 0, 1));
    EXPECT_EQ(7u, se->updateNodeCounters(os, mt, ms, p1, name, 0, 0));
    EXPECT_EQ((std::vector<std::string>{"OS 9117-570 10ABCDE 1 lp 8"}), nodeTable());
    EXPECT_EQ(0u, se->intGetHighestChangeCounter(nullptr, nullptr, nullptr, nullptr))
        << "no console entry";
}

TEST_F(Harness, CollectionSwitchesAndTheirActions) {
    start(true);
    // The starting value 0x13 is a set of bits that stand for error classes. The steps below
    // change it: BPA on adds 8, giving 0x1B, and OS off takes away 1, giving 0x1A.
    EXPECT_EQ(0x13u, collectEED());
    // The cases run in order on one class row, so each reads what those before it set: "bpa"
    // answers 1 because BPA was just turned on, and "OS" answers 0 because "os" was just turned
    // off. The class name is matched ignoring case. XYZ is no known class: it reads as 1, and
    // setting it succeeds without an effect.
    const struct {
        const char* what;
        int id;
        std::vector<const char*> texts;
        int number;
        qv_data_type_t type;
        std::string answer;
    } cases[] = {
        {"os", 1, {"m", "s", "os"}, -1, QV_UINT32, "answer 1 {1}\ncomplete\n"},
        {"PYM", 1, {"m", "s", "PYM"}, -1, QV_UINT32, "answer 1 {0}\ncomplete\n"},
        {"XYZ", 1, {"m", "s", "XYZ"}, -1, QV_UINT32, "answer 1 {1}\ncomplete\n"},
        {"get of two",
         1,
         {"m", "s"},
         -1,
         QV_UINT32,
         "error 1 0x1 0000-009 The number of inputs to getEEDCollection is not valid.\n"
         "complete\n"},
        {"get with a number",
         1,
         {"m", "s"},
         3,
         QV_UINT32,
         "error 1 0x2 0000-009 The number of inputs to getEEDCollection is not valid.\n"
         "complete\n"},
        {"BPA on", 0, {"m", "s", "BPA"}, 1, QV_UINT32, kOk},
        {"bpa", 1, {"m", "s", "bpa"}, -1, QV_UINT32, "answer 1 {1}\ncomplete\n"},
        {"set of three",
         0,
         {"m", "s", "OS"},
         -1,
         QV_UINT32,
         "error 0 0x1 0000-006 The number of inputs to setEEDCollection is not valid.\n"
         "complete\n"},
        {"set with a signed value",
         0,
         {"m", "s", "OS"},
         0,
         QV_INT32,
         "error 0 0x2 0000-007 An input to setEEDCollection has an invalid data type.\n"
         "complete\n"},
        {"XYZ off", 0, {"m", "s", "XYZ"}, 0, QV_UINT32, kOk},
        {"os off", 0, {"m", "s", "os"}, 0, QV_UINT32, kOk},
        {"OS", 1, {"m", "s", "OS"}, -1, QV_UINT32, "answer 1 {0}\ncomplete\n"},
        {"highest of three",
         2,
         {"m", "s", "OS"},
         -1,
         QV_UINT32,
         "error 2 0x1 0000-011 The number of inputs to getHighestChangeCounter is not valid.\n"
         "complete\n"},
        {"highest with a number",
         2,
         {"m", "s", "OS"},
         4,
         QV_UINT32,
         "error 2 0x2 0000-012 An input to getHighestChangeCounter has an invalid data type.\n"
         "complete\n"},
        {"highest", 2, {"m", "s", "OS", "1"}, -1, QV_UINT32, "answer 2 {0}\ncomplete\n"},
    };
    for (const auto& c : cases) {
        // Number and type of the elements are both checked. Action 1 wants three texts: two are
        // refused with code 0x1, two texts and a number with 0x2. Action 0 wants three texts and
        // an unsigned number, so a signed 0 is refused though its bits are the same. Action 2
        // wants four texts.
        Input in(c.texts, c.number, c.type);
        EXPECT_EQ(c.answer, action(se, c.id, in.sd)) << c.what;
    }
    EXPECT_EQ(0x1Au, collectEED()) << "BPA on, OS off, XYZ changed nothing";
    // A null input is answered like a wrong number of elements, and the action is still completed.
    EXPECT_EQ(
        "error 0 0x1 0000-006 The number of inputs to setEEDCollection is not valid.\n"
        "complete\n",
        action(se, 0, nullptr));
}

// ---- the attention LED -----------------------------------------------------------------------

TEST_F(Harness, TheAttentionLedCommands) {
    start(true);
    const std::string log = "/var/qv/console/";
    auto lines = [&](const char* f) { return qvtest::slurp(log + f); };
    char mt[] = "9117-570", ms[] = "10ABCDE", none[] = "";
    const std::string lsArgs = "[-m][9117-570*10ABCDE][-r][led][-y][sys][-Findex]\n";
    auto ch = [](const char* index) {
        return std::string("[-m][9117-570*10ABCDE][-o][s][-v][on][-x][") + index +
               "][-y][sys][-r][led]\n";
    };
    // The listing tool is run once for the machine, then the setting tool once for each index it
    // printed. Processing goes line by line: a line without an index ends it with -1, so 3 is set
    // and 5 is not. A setting that fails ends it too, and the tool's status 4 becomes the result.
    // An empty serial is refused with 1 before a tool runs; no listing at all is a success with
    // nothing to do.
    const struct {
        const char* what;
        const char* listing;  // null: none
        const char* status;
        char* serial;
        int result;
        std::string listed, set;
    } cases[] = {
        {"two LEDs", "index = 3\nindex = 17\n", "0", ms, 0, lsArgs, ch("3") + ch("17")},
        {"an empty serial", "index = 3\n", "0", none, 1, "", ""},
        {"a line without the index", "index = 3\nled 4\nindex = 5\n", "0", ms, -1, lsArgs, ch("3")},
        {"a failing command", "index = 3\nindex = 4\n", "4", ms, 4, lsArgs, ch("3")},
        {"nothing listed", nullptr, "0", ms, 0, lsArgs, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::empty_dir("/var/qv/console");
        if (c.listing) std::ofstream(log + "lshwres.out") << c.listing;
        std::ofstream(log + "chhwres.status") << c.status;
        EXPECT_EQ(c.result, se->setMtmsLed(mt, c.serial));
        EXPECT_EQ(c.listed, lines("lshwres.log"));
        EXPECT_EQ(c.set, lines("chhwres.log"));
    }
}

// ---- the event class table ---------------------------------------------------------------------

TEST_F(Harness, TheEventClassTable) {
    start(true, {Event{}, Event{}});
    const std::string repeated =
        "error 0 0x18004 Attribute Variety appears in request more than once.\n";
    const std::string badId =
        " 0x10006 2610-806 The specified attribute identifier is not a valid value.\n";
    // The repeated id is refused as it comes; the values follow the read.
    EXPECT_EQ(repeated + "values 0=0\nvalues 2=19\ncomplete\n", getClass(se, {0, 2, 0}));
    // Identifiers outside the class, here 3 and -1, get an error each and no value. In the read
    // above, 2=19 is the switch value 0x13 in decimal.
    EXPECT_EQ("error 3" + badId + "error -1" + badId + "complete\n", getClass(se, {3, -1}));
    EXPECT_EQ(kOk, setClass(se, {U32(SC_CollectEED, 5)}));
    EXPECT_EQ(5u, collectEED());
    EXPECT_EQ(
        "0 0x10005 2610-805 The value of the specified attribute is read-only, and cannot be "
        "set.\ncomplete\n",
        setClass(se, {U32(SC_Variety, 2)}));
    EXPECT_EQ(
        "2 0x10014 2610-820 The data type of a value was not valid or not the expected "
        "type.\ncomplete\n",
        setClass(se, {I32(SC_CollectEED, 7)}));
    // A request is not all or nothing. CollectEED 9 is stored, NodeTable is refused as read-only,
    // and the second CollectEED as a repeat, so 1 is not taken. The errors carry the identifier
    // and follow the order of the request.
    EXPECT_EQ(
        "1 0x10005 2610-805 The value of the specified attribute is read-only, and cannot be "
        "set.\n2 0x18004 Attribute CollectEED appears in request more than once.\ncomplete\n",
        setClass(se, {U32(SC_CollectEED, 9), Val(SC_NodeTable, QV_SD_PTR_ARRAY, {}),
                      U32(SC_CollectEED, 1)}));
    EXPECT_EQ(9u, collectEED()) << "the first of the repeated values";

    // Enumeration, selection and validation.
    EnumResp all;
    se->enumerateResources(&all);
    EXPECT_EQ("handle\nhandle\ncomplete\n", all.all());
    for (const char* sel : {"ChangeCounter > 100", "Status == \"Closed\""}) {
        EnumResp none;
        se->enumerateSelectResources(&none, const_cast<char*>(sel));
        EXPECT_EQ(kOk, none.all()) << sel;
    }
    EnumResp open;
    se->enumerateSelectResources(&open, const_cast<char*>("Status == \"Open\""));
    EXPECT_EQ("handle\nhandle\ncomplete\n", open.all());
    EnumResp directive;
    // This selection is refused: the response is completed with an error code, unlike the plain
    // completion of a selection that matches nothing.
    se->enumerateSelectResources(&directive, const_cast<char*>("ResourceHandle == $RH"));
    EXPECT_EQ(0u, directive.all().rfind("complete 0x", 0)) << directive.all();
    qv_resource_handle_t unknown = handles[0];
    // Flipping bits in the last id word gives a handle of the same shape that no stored event has.
    // An unknown handle gets 0x10008 at its own place in the answer, and the handles beside it are
    // still served.
    unknown.id.id4 ^= 0x5555;
    ValidateResp v;
    qv_resource_handle_t both[] = {handles[1], unknown};
    se->validateResourceHandles(&v, both, 2);
    EXPECT_EQ("ok\n0x10008\ncomplete\n", v.all());

    // Undefine of one known and one unknown handle.
    UndefineResp u;
    qv_resource_handle_t gone[] = {handles[0], unknown};
    se->undefineResources(&u, nullptr, gone, 2);
    EXPECT_EQ("ok\n0x10008\ncomplete\n", u.all());
    EXPECT_EQ(nullptr, se->findRcpByHandle(&handles[0]));
    EXPECT_NE(nullptr, se->findRcpByHandle(&handles[1]));
    EXPECT_EQ(1u, StoredHandles().size());

    // Notification of CollectEED enabled twice: the value once.
    se->setLibraryToken(kBound);
    ValueResp first, second;
    int two[] = {2, 7};
    // The first call asks for 2 and 7: 7 is no class attribute, 2 is answered with its value 9
    // from the sets above. The second passes a count of 1, so 2 alone is asked for, and being
    // enabled already it sends nothing but the completion.
    se->enablePersClassAttrsNotification(&first, two, 2);
    se->enablePersClassAttrsNotification(&second, two, 1);
    EXPECT_EQ("error 7" + badId + "values 2=9\ncomplete\n", first.all());
    EXPECT_EQ(kOk, second.all());
    ValueResp monitored;
    rm_monitoring_data_t cc[] = {{SD_ConfigChanged, 5}, {SD_COUNT, 5}};
    se->startMonitoringClassAttrs(&monitored, cc, 2);
    EXPECT_EQ("error 3" + badId + "values 2=none:1\ncomplete\n", monitored.all());
    se->setLibraryToken(nullptr);

    // Actions and the define road.
    for (int id : {6, -1})
        EXPECT_EQ("error " + std::to_string(id) + " " + kNotSupported + "\ncomplete\n",
                  action(se, id, nullptr));
    // CallHomeCandidate is given, so the check for required attributes names Nodes as the missing
    // one. No resource is made, and the handle in the answer is the library's invalid handle.
    DefineResp d;
    rm_attribute_value_t values[] = {Str(SE_CallHomeCandidate, "Yes")};
    se->defineResource(&d, nullptr, values, 1);
    EXPECT_EQ("0x18006 Attribute \"Nodes\" must be specified when defining a new resource.\n",
              d.all());
    EXPECT_EQ(0, memcmp(&d.handle, cu_ptr_invld_rsrc_hndl_1, 20));
    SimpleResp refreshed;
    se->refreshConfig(&refreshed);
    EXPECT_EQ("ok\n", refreshed.all());
}

// ---- the Gkt class table
// -------------------------------------------------------------------------

TEST_F(Harness, TheGktClassTable) {
    start(true);
    // The rules are those of the event class: a repeated id is refused while the first is
    // answered, an id outside is an error, and Variety cannot be set.
    EXPECT_EQ(
        "error 0 0x18004 Attribute Variety appears in request more than once.\n"
        "values 0=1\ncomplete\n",
        getClass(gkt, {0, 0}));
    EXPECT_EQ(
        "error 1 0x10006 2610-806 The specified attribute identifier is not a valid "
        "value.\ncomplete\n",
        getClass(gkt, {1}));
    EXPECT_EQ(
        "0 0x10005 2610-805 The value of the specified attribute is read-only, and cannot be "
        "set.\ncomplete\n",
        setClass(gkt, {U32(0, 5)}));
    EXPECT_EQ("values 0=1\ncomplete\n", getClass(gkt, {0})) << "the row is unchanged";
    gkt->setLibraryToken(kBound);
    ValueResp monitored;
    rm_monitoring_data_t cc[] = {{GD_ConfigChanged, 5}};
    gkt->startMonitoringClassAttrs(&monitored, cc, 1);
    EXPECT_EQ("values 0=none:1\ncomplete\n", monitored.all());
    EXPECT_EQ(0u, gkt->getMonitor()->countEntries(gkt)) << "a quantum is never sampled";
    ValueResp once, twice;
    int zero[] = {0};
    gkt->enablePersClassAttrsNotification(&once, zero, 1);
    gkt->enablePersClassAttrsNotification(&twice, zero, 1);
    EXPECT_EQ("values 0=1\ncomplete\n", once.all());
    EXPECT_EQ(kOk, twice.all());
    gkt->setLibraryToken(nullptr);
    for (int id : {15, -1})
        EXPECT_EQ("error " + std::to_string(id) + " " + kNotSupported + "\ncomplete\n",
                  action(gkt, id, nullptr));
    // Without input the actions that read one refuse it with the code
    // alone and an error entry without an error, completed once.
    for (int id : {0, 14})
        EXPECT_EQ("answer " + std::to_string(id) + " {22}\nerror " + std::to_string(id) +
                      " ok\ncomplete\n",
                  action(gkt, id, nullptr));
    // A class name the manager does not know gives null and an error through the second argument,
    // which start() leaves out by passing null. The error has to be released by whoever asked for
    // it.
    cu_error_t* error = nullptr;
    EXPECT_EQ(nullptr, rmcp->createRCCP(const_cast<char*>("Zyb.Bogus"), &error));
    EXPECT_EQ("0x10007 Class name Zyb.Bogus is not recognized by this resource manager.",
              ErrorText(error));
    seRelease(error);
}

// An answer that cannot be given (the framework's response out of memory):
// the action is answered with the error it met and completed once, the ids
// that complete their own response too.
TEST_F(Harness, AGktActionThatThrowsAnswersTheErrorItMet) {
    start(true);
    // Throws from the one call that gives an action's answer, while errors and completions are
    // still recorded by ActionResp. It plays memory running out inside the framework at that
    // moment.
    struct Throwing : ActionResp {
        int actionResponse(int, qv_structured_data_t*) override { throw telk_base::CNoMemory(); }
    };
    // Each action gets the input it needs to come as far as its answer: the machine's type and
    // serial for 3 and 13, a structure without elements for 5 and 14.
    const struct {
        int id;
        std::vector<const char*> texts;
    } cases[] = {{5, {}}, {3, {"7040-681", "S1"}}, {13, {"7040-681", "S1"}}, {14, {}}};
    for (const auto& c : cases) {
        Input in(c.texts);
        Throwing r;
        gkt->invokeClassAction(&r, c.id, in.sd);
        const std::string all = r.all();
        // The pattern has to match the whole record: one error line for the action and one
        // completion. A second completion or an answer in between would fail it.
        EXPECT_TRUE(std::regex_match(
            all, std::regex("error " + std::to_string(c.id) + " 0x18001 [^\n]+\ncomplete\n")))
            << c.id << ": " << all;
    }
}

// ---- settings files, console information and the machine table ------------------------------

namespace {

void writeFile(const std::string& path, const std::string& text) {
    // The old file is removed rather than overwritten, since the settings files are written with
    // mode 0444 and opening one for writing could fail. A removal needs rights on the directory
    // instead.
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);
    std::ofstream(path) << text;
}

// Exactly `size` bytes: the text, padded with newlines.
std::string sized(std::string text, size_t size) {
    text.resize(size, '\n');
    return text;
}

std::string switches(GktRccp* gkt, const char* mtm, const char* ms) {
    // The three flags start false, so "111" comes from a read that set its defaults. The digits
    // stand for call home, surveillance and notification; "011" means that call home is off and
    // the others are on.
    bool c = false, s = false, n = false;
    gkt->ReadGKTSettings(mtm, ms, c, s, n);
    return std::to_string(c) + std::to_string(s) + std::to_string(n);
}

}  // namespace

TEST_F(Harness, SettingsFiles) {
    start(true);
    const std::string dir = "/var/vyt/gkt/7040-681*1234567";
    fs::remove_all("/var/vyt/gkt");
    struct Case {
        const char* what;
        std::string text;
        const char* expect; /* call home, surveillance, notification */
    };
    // The four lines have 11, 12, 16 and 22 bytes, 61 in all. A file below that length is not
    // used, and the defaults apply; the case cut to 60 bytes has lost nothing but its last newline
    // and still counts as too short.
    const std::string shortest =
        "Version=3;\nCallHome=0;\nSurveillance=0;\nSurveillanceNotify=0;\n";
    ASSERT_EQ(61u, shortest.size());
    // A switch is on for the digit 1 and off for the other characters tried here, 2 and x. The
    // last case has 23 bytes of text and is padded to 70, so that it passes the length check and
    // shows the missing keys keeping their defaults.
    const Case cases[] = {
        {"the shortest valid file", shortest, "000"},
        {"one byte short", shortest.substr(0, 60), "111"},
        {"only 1 is on", "Version=3;\nCallHome=2;\nSurveillance=1;\nSurveillanceNotify=x;\n",
         "010"},
        {"a missing key keeps its default", sized("Version=3;\nCallHome=0;\n", 70), "011"},
    };
    for (const Case& c : cases) {
        writeFile(dir + "/GKTSettings", c.text);
        EXPECT_EQ(c.expect, switches(gkt, "7040-681", "1234567")) << c.what;
    }
    fs::remove_all("/var/vyt/gkt");
    EXPECT_EQ("111", switches(gkt, "7040-681", "1234567")) << "no file";

    // Written whole, read-only for everyone, and rewritten over a
    // read-only old copy.
    gkt->WriteGKTSettings("7040-681", "1234567", false, true, false);
    gkt->WriteGKTSettings("7040-681", "1234567", true, false, true);
    EXPECT_EQ("Version=3;\nCallHome=1;\nSurveillance=0;\nSurveillanceNotify=1;\n",
              qvtest::slurp(dir + "/GKTSettings"));
    EXPECT_EQ(fs::perms(0444), fs::status(dir + "/GKTSettings").permissions());
    EXPECT_EQ("101", switches(gkt, "7040-681", "1234567"));
    // Lists the directory right after the writes: a temporary file left behind would show up as a
    // second name.
    EXPECT_EQ(std::vector<std::string>{"GKTSettings"}, [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
        return names;
    }()) << "nothing left beside it";

    // Keys that cannot name a directory: defaults read, nothing written.
    for (auto [mtm, ms] :
         std::vector<std::pair<const char*, const char*>>{{"..", "x"},
                                                          {"7040-681", "a/b"},
                                                          {"", "1234567"},
                                                          {"7040-681", ""},
                                                          {"7040-681", "1234567890123456789012345"},
                                                          {nullptr, "1"}}) {
        // Writing the file a makes sure the settings directory exists, so the count below sees
        // what the refused calls leave. The calls ask for all switches off; reading 111 afterwards
        // shows that nothing was stored under these keys.
        writeFile("/var/vyt/gkt/a", "");
        // Type and serial become part of a path, so a key that is "..", holds a slash, is empty or
        // null, or has 25 characters is turned away.
        gkt->WriteGKTSettings(mtm, ms, false, false, false);
        EXPECT_EQ("111", switches(gkt, mtm, ms)) << (mtm ? mtm : "NULL") << " " << ms;
    }
    size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator("/var/vyt/gkt"); it != fs::end(it); ++it)
        ++entries;
    EXPECT_EQ(3u, entries) << "a, the machine's directory and its file only";

    // Timers: defaults, 63 bytes refused, 64 read, the written form.
    uint32_t c = 0, d = 0, i = 0;
    gkt->ReadSurvTimers(c, d, i);
    EXPECT_EQ(std::make_tuple(2u, 15u, 20u), std::make_tuple(c, d, i));
    // The lines have 11, 17, 20 and 16 bytes, 64 together, which is the least a timer file must
    // have.
    const std::string timers =
        "Version=3;\nConnectedTime=5;\nDisconnectedTime=9;\nIntervalTime=1;\n";
    ASSERT_EQ(64u, timers.size());
    writeFile("/var/vyt/gkt/SurvTimers", timers.substr(0, 63));
    gkt->ReadSurvTimers(c, d, i);
    EXPECT_EQ(std::make_tuple(2u, 15u, 20u), std::make_tuple(c, d, i)) << "63 bytes";
    writeFile("/var/vyt/gkt/SurvTimers", timers);
    gkt->ReadSurvTimers(c, d, i);
    EXPECT_EQ(std::make_tuple(5u, 9u, 1u), std::make_tuple(c, d, i)) << "64 bytes";
    // Setting the timers writes the file, and the getter agrees with it at once. initGktPrivate
    // then runs again, as at a start, and comes to the same three values.
    gkt->intSetSurvTimers(30, 40, 50);
    EXPECT_EQ("Version=3;\nConnectedTime=30;\nDisconnectedTime=40;\nIntervalTime=50;\n",
              qvtest::slurp("/var/vyt/gkt/SurvTimers"));
    EXPECT_EQ(fs::perms(0444), fs::status("/var/vyt/gkt/SurvTimers").permissions());
    gkt->intGetSurvTimers(c, d, i);
    EXPECT_EQ(std::make_tuple(30u, 40u, 50u), std::make_tuple(c, d, i));
    gkt->initGktPrivate();
    gkt->intGetSurvTimers(c, d, i);
    EXPECT_EQ(std::make_tuple(30u, 40u, 50u), std::make_tuple(c, d, i)) << "read at start";
}

TEST_F(Harness, ConsoleInformation) {
    start(true);
    const std::string fixtures = "/var/qv/console/vytinfo/";
    struct Case {
        const char* what;
        const char* serial;
        const char* file; /* null: no fixture */
        uint32_t mask;
        const char* own;   /* id name host after the call */
        const char* other; /* the record's other-console fields */
    };
    // The mask has the value 1 for the machine's own console line and 2 for the other one, so 3
    // means both. An empty OTHER_VYTINFO does not count, and the order of the lines makes no
    // difference. Fields are cut to 24 characters, so an id of 28 ends at x. The cases build on
    // each other: with no file or an empty one the own id, name and host stay as S5 left them.
    const Case cases[] = {
        {"own line only", "S1", "VYTINFO=id1 name1 host1\n", 1, "id1 name1 host1", "  "},
        {"both", "S2", "VYTINFO=id2 name2 host2\nOTHER_VYTINFO=oid oname ohost\n", 3,
         "id2 name2 host2", "oid oname ohost"},
        {"other first", "S3", "OTHER_VYTINFO=o3 n3 h3\nVYTINFO=id3 name3 host3\n", 3,
         "id3 name3 host3", "o3 n3 h3"},
        {"empty other", "S4", "VYTINFO=id4 name4 host4\nOTHER_VYTINFO=\n", 1, "id4 name4 host4",
         "  "},
        {"long fields are cut", "S5", "VYTINFO=abcdefghijklmnopqrstuvwxyz12 n h\n", 1,
         "abcdefghijklmnopqrstuvwx n h", "  "},
        {"no file", "S6", nullptr, 0, "abcdefghijklmnopqrstuvwx n h", "  "},
        {"an empty file", "S7", "", 0, "abcdefghijklmnopqrstuvwx n h", "  "},
    };
    for (const Case& c : cases) {
        // getVytInfo stores the other console's fields in the machine's record, so the record has
        // to exist first. The fields of the own console belong to the class object and are shared
        // by all machines.
        ASSERT_TRUE(gkt->addCEC("7040-681", c.serial));
        if (c.file != nullptr) writeFile(fixtures + c.serial, c.file);
        EXPECT_EQ(c.mask, gkt->getVytInfo("7040-681", c.serial)) << c.what;
        EXPECT_EQ(c.own,
                  std::string(gkt->getVytID()) + " " + gkt->getVytName() + " " + gkt->getVytHost())
            << c.what;
        const CECState* r = gkt->findCEC("7040-681", c.serial);
        ASSERT_NE(nullptr, r);
        EXPECT_EQ(c.other, std::string(r->otherID) + " " + r->otherName + " " + r->otherHost)
            << c.what;
    }
    EXPECT_EQ("[VytCimQuery][7040-681][S1]", qvtest::read_lines("/var/qv/console/gktutil.log")[0])
        << "the tool runs with its three arguments";
    // A failing tool leaves the old file to be read.
    writeFile(fixtures + "S2.status", "3");
    // With the fixture gone, a mask of 3 has to come from the output that the earlier call left
    // for S2.
    fs::remove(fixtures + "S2");
    EXPECT_EQ(3u, gkt->getVytInfo("7040-681", "S2"));
    // The whole table: each occupied machine's mask is stored.
    gkt->getVytInfo();
    EXPECT_EQ(3u, gkt->findCEC("7040-681", "S3")->infoMask);
    EXPECT_EQ(0u, gkt->findCEC("7040-681", "S6")->infoMask);

    // Serials that cannot name the file: refused, the tool not run, nothing
    // read or written.
    const size_t runs = qvtest::read_lines("/var/qv/console/gktutil.log").size();
    // This file lies where the serial "../x" would lead from the settings directory. If that
    // serial were used in a path, its console id "bad" would be picked up, which the last check
    // rules out.
    writeFile("/var/vyt/x", "VYTINFO=bad bad bad\n");
    for (const char* serial : {"../x", "a/b", "", "1234567890123456789012345", ".."})
        EXPECT_EQ(0u, gkt->getVytInfo("7040-681", serial)) << serial;
    EXPECT_EQ(0u, gkt->getVytInfo("7040-681", nullptr));
    EXPECT_EQ(runs, qvtest::read_lines("/var/qv/console/gktutil.log").size());
    EXPECT_STRNE("bad", gkt->getVytID());

    struct Split {
        const char* text;
        const char* fields;
    };
    for (const Split& c : {Split{"a b c", "a|b|c"}, Split{" b c", "|b|c"}, Split{"a", "a||"},
                           Split{"", "||"}, Split{"a b c d", "a|b|c"}}) {
        char f[25], s2[25], t[25];
        // Splits at single blanks: a leading blank gives an empty first field, missing fields come
        // back empty, and a fourth word is dropped.
        __ParseInfo(c.text, f, s2, t);
        EXPECT_EQ(c.fields, std::string(f) + "|" + s2 + "|" + t) << c.text;
    }
    EXPECT_FALSE(gkt->getIPAddr().empty()) << "the sandbox's host name resolves";
    EXPECT_EQ("127.0.0.1", gkt->getIPAddr());
}

TEST_F(Harness, TheMachineTable) {
    start(true);
    fs::remove_all("/var/vyt/gkt");
    EXPECT_EQ(16u, gkt->getCECArrSize());
    std::vector<const CECState*> first;
    for (int n = 0; n < 16; ++n) {
        const std::string ms = "S" + std::to_string(n);
        ASSERT_TRUE(gkt->addCEC("7040-681", ms.c_str()));
        // Kept to show later that growth does not move records, so a caller may hold such a
        // pointer across an add.
        first.push_back(gkt->findCEC("7040-681", ms.c_str()));
    }
    EXPECT_EQ(16u, gkt->getCECArrSize());
    ASSERT_TRUE(gkt->addCEC("7040-681", "S16"));
    EXPECT_EQ(32u, gkt->getCECArrSize()) << "the seventeenth doubles the table";
    // findCEC with a number looks a record up by its position, with two texts by machine. Position
    // 16 is the first one past the old size. A position inside the table whose record is free
    // gives null, just as one outside it does.
    EXPECT_EQ(gkt->findCEC(16u), gkt->findCEC("7040-681", "S16")) << "and uses record 16";
    for (unsigned n = 0; n < 16; ++n)
        EXPECT_EQ(first[n], gkt->findCEC(n)) << "record " << n << " kept its address";
    EXPECT_EQ(nullptr, gkt->findCEC(17u)) << "free";
    EXPECT_EQ(nullptr, gkt->findCEC(32u)) << "outside";
    ASSERT_TRUE(gkt->addCEC("7040-681", "S3")) << "already there";
    EXPECT_EQ(nullptr, gkt->findCEC(17u));

    // Defaults and the machine's saved switches.
    const CECState* r = gkt->findCEC("7040-681", "S16");
    // A machine without a settings file starts with its switches and its error class collection
    // on, and not synced.
    EXPECT_TRUE(r->callHome && r->surveillance && r->survNotify && !r->synced);
    for (bool e : r->eed) EXPECT_TRUE(e);
    // The settings are written before the machine is added, because addCEC reads them: T1 starts
    // with call home and notification off, as saved.
    gkt->WriteGKTSettings("7040-682", "T1", false, true, false);
    ASSERT_TRUE(gkt->addCEC("7040-682", "T1"));
    // 7 is neither on nor off, so the check shows whether a call wrote the flag. The getters
    // return 0 for a machine they know and 1 for one they do not, and in the second case the flag
    // is left alone.
    int flag = 7;
    EXPECT_EQ(0, gkt->intGetCallHome("7040-682", "T1", flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0, gkt->intGetSurveillanceNotification("7040-682", "T1", flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0, gkt->intGetCallHome("7040-681", "S16", flag));
    EXPECT_EQ(1, flag);
    flag = 7;
    EXPECT_EQ(1, gkt->intGetCallHome("7040-681", "nope", flag));
    EXPECT_EQ(1, gkt->intGetSurveillanceNotification("nope", "S1", flag));
    EXPECT_EQ(7, flag) << "an unknown machine leaves the flag";

    // The EED switches by error class.
    CECState* t1 = gkt->findCEC("7040-682", "T1");
    t1->eed[3] = false; /* BPA */
    struct Eed {
        CECState* cec;
        const char* cls;
        int expect;
    };
    // The result is 1 in each case, so the flag tells the cases apart. A null machine gives the
    // default 1. A name that is not a class leaves the 9, and names are matched exactly here:
    // "bpa" is unknown, unlike in the event class's switch actions.
    for (const Eed& c : {Eed{t1, "BPA", 0}, Eed{t1, "OS", 1}, Eed{nullptr, "BPA", 1},
                         Eed{t1, "bpa", 9}, Eed{t1, "NONE", 9}}) {
        int out = 9;
        EXPECT_EQ(1, gkt->GetEEDCollection(c.cec, c.cls, out));
        EXPECT_EQ(c.expect, out) << c.cls;
    }

    // Removal frees the record for the next machine.
    const CECState* s5 = gkt->findCEC("7040-681", "S5");
    EXPECT_TRUE(gkt->removeCEC("7040-681", "S5"));
    EXPECT_FALSE(gkt->removeCEC("7040-681", "S5"));
    EXPECT_EQ(nullptr, gkt->findCEC("7040-681", "S5"));
    ASSERT_TRUE(gkt->addCEC("7040-683", "U1"));
    EXPECT_EQ(s5, gkt->findCEC("7040-683", "U1")) << "the first free record is reused";
    EXPECT_EQ(0u, s5->infoMask);
}

namespace {

// The machine directories below the settings directory.
size_t machineDirectories() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/var/vyt/gkt"))
        if (e.is_directory() && e.path().filename().string().find('*') != std::string::npos) ++n;
    return n;
}

}  // namespace

// A set action adds at most kMaxUnmanagedMachines machines that no managed
// node names, and makes at most as many settings directories for them, also
// over a restart; past that it answers 24 and adds and writes nothing.  A
// machine it already keeps, one whose directory is there and a managed
// node's machine are still served.
TEST_F(Harness, SetActionsKeepOnlySoManyMachinesWithoutANode) {
    start(true);
    fs::remove_all("/var/vyt/gkt");
    const std::string done2 = "answer 2 {0}\ncomplete\n",
                      refused2 = "answer 2 {24}\nerror 2 ok\ncomplete\n";
    const std::string done0 = "answer 0 {0}\ncomplete\n",
                      refused0 = "answer 0 {24}\nerror 0 ok\ncomplete\n";
    std::vector<std::string> serials;
    for (unsigned n = 0; n < kMaxUnmanagedMachines + 20; ++n)
        serials.push_back("S" + std::to_string(n));
    auto callHome = [&](const std::string& mt, const std::string& ms) {
        // Two texts and the number 1 turn call home on for the machine. This action writes the
        // settings file, so it needs a directory; the collection action below changes the record
        // and needs none.
        Input in({mt.c_str(), ms.c_str()}, 1);
        return action(gkt, 2, in.sd);
    };
    auto collection = [&](const std::string& mt, const std::string& ms) {
        Input in({mt.c_str(), ms.c_str(), "OS"}, 0);
        return action(gkt, 0, in.sd);
    };
    // The machine numbered kMaxUnmanagedMachines is the first to be refused, since counting starts
    // at 0. The answer then is 24 with an error entry that carries no error, followed by one
    // completion.
    for (unsigned n = 0; n < serials.size(); ++n)
        EXPECT_EQ(n < kMaxUnmanagedMachines ? done2 : refused2, callHome("9000-001", serials[n]))
            << n;
    EXPECT_EQ(kMaxUnmanagedMachines, machineDirectories());
    EXPECT_EQ(nullptr, gkt->findCEC("9000-001", serials.back().c_str())) << "nothing added";
    EXPECT_EQ(refused0, collection("9000-002", "T1")) << "the table holds its bound";
    EXPECT_EQ(done2, callHome("9000-001", serials[3])) << "a machine it keeps";
    EXPECT_EQ(done0, collection("9000-001", serials[4]));
    // A managed node's machine is the console's own.
    gkt->markCECManaged("9000-003", "N1");
    EXPECT_EQ(done2, callHome("9000-003", "N1"));
    // N1 is not counted against the bound, yet its directory is there too, hence one more than the
    // bound.
    EXPECT_EQ(kMaxUnmanagedMachines + 1, machineDirectories());

    // Started again: the table is empty, the directories stay and count.
    delete rmcp;
    rmcp = nullptr;
    start(true);
    // The table and the directories are bounded separately. After the restart the table holds no
    // machine, so U1 gets a record through the collection action, but the directories on disk have
    // reached their bound, so turning on call home for the same U1 is refused until a managed node
    // names it.
    EXPECT_EQ(done0, collection("9000-004", "U1")) << "no directory needed";
    EXPECT_EQ(refused2, callHome("9000-004", "U1")) << "its directory would pass the bound";
    EXPECT_EQ(refused2, callHome("9000-004", "U2"));
    EXPECT_EQ(done2, callHome("9000-001", serials[7])) << "its directory is there";
    EXPECT_EQ(kMaxUnmanagedMachines + 1, machineDirectories());
    gkt->markCECManaged("9000-004", "U1");
    EXPECT_EQ(done2, callHome("9000-004", "U1")) << "now a managed node's";
    EXPECT_EQ(kMaxUnmanagedMachines + 2, machineDirectories());
}

// ---- the surveillance bridge ------------------------------------------------------------------

namespace {

const char kXnbLog[] = "/var/qv/console/xnb.log";
const char* const kXnbVariables[] = {"XNB_STANDIN_REFUSE", "XNB_STANDIN_FAIL_INSTANTIATE",
                                     "XNB_STANDIN_FAIL_METHOD", "XNB_STANDIN_FAIL_STRING",
                                     "XNB_STANDIN_ERROR_TEXT"};
const std::string kS = "Ljava/lang/String;";
const std::string kConnect = "connect \"/opt/vyt/data/ServiceRMNBServer\" 0 -> 0";
const std::string kInstantiate =
    "instantiate \"com.zyb.vyt.gkt.surveillance.Surveillance\" "
    "\"Lcom.zyb.kelvo.server.bridge.NativeBridge;\" \"local.bridge\" -> obj1";
// Surveillance_init takes minutes and initMS gets milliseconds: 5, 10 and 1 become 300000, 600000
// and 60000.
const std::string kInitMS = "call initMS \"JJJ\" obj1 J:300000 J:600000 J:60000";

// The stand-in's log from a fresh start with `variables` set.
void bridgeFresh(const std::vector<std::pair<const char*, const char*>>& variables) {
    for (const char* v : kXnbVariables) unsetenv(v);
    for (const auto& [name, value] : variables) setenv(name, value, 1);
    setenv("XNB_STANDIN_LOG", kXnbLog, 1);
    fs::remove(kXnbLog);
    xnbStandinReset();
}

}  // namespace

TEST_F(Harness, SurveillanceBridge) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> variables;
        int (*op)();
        int init, rc;
        std::vector<std::string> log; /* after the start's three lines (all when init fails) */
    };
    // The results tell where an operation ended: 0 done, 12 a required text is null, 2 a string
    // could not be made, 3 the call itself failed. A null node name is sent as an empty text,
    // while a null partition id or serial stops the operation before the bridge sees anything. The
    // strings made for a call are released in the order they were made, whether or not the call
    // took place.
    const Case cases[] = {
        {"a null node name is sent empty",
         {},
         [] { return Surveillance_connected("p1", nullptr, "7040-681", "1234567"); },
         0,
         0,
         {"string \"p1\" 2 -> str1", "string \"\" 0 -> str2", "string \"7040-681\" 8 -> str3",
          "string \"1234567\" 7 -> str4",
          "call connected \"" + kS + kS + kS + kS +
              "\" obj1 str1=\"p1\" str2=\"\" str3=\"7040-681\" str4=\"1234567\" -> 0",
          "release str1", "release str2", "release str3", "release str4"}},
        {"a null partition id sends nothing",
         {},
         [] { return Surveillance_connected(nullptr, "n1", "7040-681", "1234567"); },
         0,
         12,
         {}},
        {"a null serial sends nothing",
         {},
         [] { return Surveillance_disconnected("p1", "n1", "m", nullptr, "r", "i", "n"); },
         0,
         12,
         {}},
        {"three nulls are three empty strings",
         {},
         [] { return Surveillance_localDisconnected(nullptr, nullptr, nullptr); },
         0,
         0,
         {"string \"\" 0 -> str1", "string \"\" 0 -> str2", "string \"\" 0 -> str3",
          "call localDisconnected \"" + kS + kS + kS + "\" obj1 str1=\"\" str2=\"\" str3=\"\" -> 0",
          "release str1", "release str2", "release str3"}},
        {"the third string failing",
         {{"XNB_STANDIN_FAIL_STRING", "3"}},
         [] {
             return Surveillance_disconnected("p1", "n1", "7040-681", "1234567", "B301", "id",
                                              "name");
         },
         0,
         2,
         {"string \"p1\" 2 -> str1", "string \"n1\" 2 -> str2", "string \"7040-681\" 8 -> status 6",
          "release str1", "release str2"}},
        {"flag 5 is true",
         {},
         [] { return Surveillance_setSurveillance("7040-681", "1234567", 5); },
         0,
         0,
         {"string \"7040-681\" 8 -> str1", "string \"1234567\" 7 -> str2",
          "call setSurveillance \"" + kS + kS +
              "Z\" obj1 str1=\"7040-681\" str2=\"1234567\" Z:true -> 0",
          "release str1", "release str2"}},
        {"flag 0 is false",
         {},
         [] { return Surveillance_setSurveillance("7040-681", "1234567", 0); },
         0,
         0,
         {"string \"7040-681\" 8 -> str1", "string \"1234567\" 7 -> str2",
          "call setSurveillance \"" + kS + kS +
              "Z\" obj1 str1=\"7040-681\" str2=\"1234567\" Z:false -> 0",
          "release str1", "release str2"}},
        {"timers pass unchanged",
         {},
         [] { return Surveillance_setTimers(5, 10, 1); },
         0,
         0,
         {"call setTimers \"III\" obj1 I:5 I:10 I:1 -> 0"}},
        {"a failing call",
         {{"XNB_STANDIN_FAIL_METHOD", "localConnected"}},
         [] { return Surveillance_localConnected(); },
         0,
         3,
         {"call localConnected \"\" obj1 -> 5"}},
        {"terminate failing still releases and closes",
         {{"XNB_STANDIN_FAIL_METHOD", "terminate"}, {"XNB_STANDIN_ERROR_TEXT", "gone"}},
         [] { return Surveillance_terminate(); },
         0,
         3,
         {"call terminate \"\" obj1 -> 5", "release obj1", "close"}},
        {"initMS failing closes the connection",
         {{"XNB_STANDIN_FAIL_METHOD", "initMS"}},
         [] { return 0; },
         2,
         0,
         {kConnect, kInstantiate, kInitMS + " -> 5", "release obj1", "close"}},
        {"no object",
         {{"XNB_STANDIN_FAIL_INSTANTIATE", "4"}},
         [] { return 0; },
         2,
         0,
         {kConnect,
          "instantiate \"com.zyb.vyt.gkt.surveillance.Surveillance\" "
          "\"Lcom.zyb.kelvo.server.bridge.NativeBridge;\" \"local.bridge\" -> status 4",
          "close"}},
    };
    for (const Case& c : cases) {
        bridgeFresh(c.variables);
        // Init answers 2 in the two cases where the start fails. What was made until then is
        // undone, the object released if there is one and the connection closed. The operation of
        // such a case just returns 0, as there is nothing to call.
        EXPECT_EQ(c.init, Surveillance_init(5, 10, 1, 0)) << c.what;
        EXPECT_EQ(c.rc, c.op()) << c.what;
        std::vector<std::string> log = qvtest::read_lines(kXnbLog);
        if (c.init == 0) {
            // A good start leaves the same three lines in each case. They are checked and then cut
            // off, so the log in the table lists what the operation added.
            ASSERT_GE(log.size(), 3u) << c.what;
            EXPECT_EQ((std::vector<std::string>{kConnect, kInstantiate, kInitMS + " -> 0"}),
                      std::vector<std::string>(log.begin(), log.begin() + 3))
                << c.what;
            log.erase(log.begin(), log.begin() + 3);
        }
        EXPECT_EQ(c.log, log) << c.what;
        // Ends the connection after the log was compared, so that its lines do not count and the
        // next init connects anew. After a failed start or a terminate there is nothing left to
        // end.
        Surveillance_terminate();
    }

    // Disabled: every operation answers 0 and the bridge sees nothing.
    bridgeFresh({});
    // The flag comes before the check of the arguments: connected with four nulls answers 0 here,
    // not the 12 a null partition id gives when the bridge is in use. It is a global, so it is put
    // back for the tests that follow.
    surveillanceDisabled = 1;
    EXPECT_EQ(0, Surveillance_init(5, 10, 1, 0));
    EXPECT_EQ(0, Surveillance_connected(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, Surveillance_localConnected());
    EXPECT_EQ(0, Surveillance_setTimers(1, 2, 3));
    EXPECT_EQ(0, Surveillance_terminate());
    surveillanceDisabled = 0;
    EXPECT_FALSE(fs::exists(kXnbLog));

    // Before any connection the operations are no-ops answering 0.
    EXPECT_EQ(0, Surveillance_setSurveillance("7040-681", "1234567", 1));
    EXPECT_FALSE(fs::exists(kXnbLog));
}

// Real timing: a refused connection is tried again 10 s later; the stop
// cuts a pause short, and a start that never connected ends nothing.
TEST_F(Harness, SurveillanceRetriesAndTheStop) {
    auto connects = [] {
        size_t n = 0;
        for (const std::string& l : qvtest::read_lines(kXnbLog)) n += l.rfind("connect ", 0) == 0;
        return n;
    };
    using Clock = std::chrono::steady_clock;
    bridgeFresh({{"XNB_STANDIN_REFUSE", "1"}});
    std::atomic<int> result{-1};
    // The start works in the background and reports through the callback, so the result is atomic.
    // result lives on this stack: Surveillance_stop has to be called before the test leaves, or
    // the callback could still write to it.
    Surveillance_start(5, 10, 1, 0, [&](int rc) { result = rc; });
    ASSERT_TRUE(qvtest::eventually([&] { return connects() >= 1; }));
    // Taken after the first attempt was seen in the log, which is a little later than the attempt
    // itself. That is why 9.5 seconds are asked for instead of the full 10.
    const auto first = Clock::now();
    EXPECT_EQ(0, Surveillance_localConnected()) << "a no-op while the bridge is away";
    ASSERT_TRUE(qvtest::eventually([&] { return connects() >= 2; }));
    EXPECT_GE(Clock::now() - first, std::chrono::milliseconds(9500));
    ASSERT_TRUE(qvtest::eventually([&] { return result.load() == 0; }));
    EXPECT_TRUE(Surveillance_ready());
    Surveillance_stop();
    EXPECT_EQ(0, Surveillance_terminate());

    // Thirty refusals keep the start in its pause for as long as the test needs it. The stop has
    // to return well before the 10 seconds are over, and by then the callback has been given 1, so
    // the stop waits for the background work to finish.
    bridgeFresh({{"XNB_STANDIN_REFUSE", "30"}});
    result = -1;
    Surveillance_start(5, 10, 1, 0, [&](int rc) { result = rc; });
    ASSERT_TRUE(qvtest::eventually([&] { return connects() >= 1; }));
    const auto stop = Clock::now();
    Surveillance_stop();
    EXPECT_LT(Clock::now() - stop, std::chrono::seconds(5)) << "the pause is cut short";
    EXPECT_EQ(1, result.load());
    EXPECT_FALSE(Surveillance_ready());
    EXPECT_EQ(0, Surveillance_terminate());
    EXPECT_EQ(std::vector<std::string>{"connect \"/opt/vyt/data/ServiceRMNBServer\" 0 -> 111"},
              qvtest::read_lines(kXnbLog))
        << "nothing to end";
}

TEST_F(Harness, SurveillanceStartAndSavedSwitches) {
    start(true);
    fs::remove_all("/var/vyt/gkt");
    // Directory names that count have 16 characters with the star at index 8, as in
    // 7040-681*1234567. The first two fit. The third has 17 characters and the fourth has its star
    // at index 9, so neither is sent to the bridge at the start.
    gkt->WriteGKTSettings("7040-681", "1234567", true, false, true);
    gkt->WriteGKTSettings("9117-MMA", "10ABCDE", true, true, true);
    gkt->WriteGKTSettings("7040-681", "12345678", true, true, true); /* 17 characters */
    gkt->WriteGKTSettings("7040-6810", "234567", true, true, true);  /* no "*" at 8 */
    // Timers and switches are saved before the private start runs, because it reads both from the
    // files: the timers go into initMS, and one setSurveillance is sent for each fitting
    // directory.
    gkt->intSetSurvTimers(5, 10, 1);
    bridgeFresh({});
    gkt->initGktPrivate();
    const std::string done = "call setSurveillance";
    // The bridge is started in the background, so the test waits for the two calls instead of
    // reading the log at once.
    ASSERT_TRUE(qvtest::eventually([&] {
        size_t n = 0;
        for (const std::string& l : qvtest::read_lines(kXnbLog)) n += l.find(done) == 0;
        return n == 2;
    }));
    // The strings' reference names depend on which directory came first.
    std::vector<std::string> calls;
    for (const std::string& l : qvtest::read_lines(kXnbLog))
        if (l.find("call ") == 0)
            calls.push_back(std::regex_replace(l, std::regex("str[0-9]+="), ""));
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(kInitMS + " -> 0", calls[0]) << "the saved timers";
    // The order of a directory's entries is not defined, so the two switch calls are sorted. The
    // first call stays in place, as initMS has to come before the switches.
    std::sort(calls.begin() + 1, calls.end());
    const std::string set = "call setSurveillance \"" + kS + kS + "Z\" obj1 ";
    EXPECT_EQ(set + "\"7040-681\" \"1234567\" Z:false -> 0", calls[1]);
    EXPECT_EQ(set + "\"9117-MMA\" \"10ABCDE\" Z:true -> 0", calls[2]);
    gkt->intSetSurvTimers(2, 3, 4);
    EXPECT_EQ("call setTimers \"III\" obj1 I:2 I:3 I:4 -> 0", qvtest::read_lines(kXnbLog).back());
    // Deleting the manager ends the bridge. Its last three lines show the order: the remote end is
    // told, the object released, the connection closed.
    delete rmcp;
    rmcp = nullptr;
    const std::vector<std::string> end = qvtest::read_lines(kXnbLog);
    ASSERT_GE(end.size(), 3u);
    EXPECT_EQ((std::vector<std::string>{"call terminate \"\" obj1 -> 0", "release obj1", "close"}),
              std::vector<std::string>(end.end() - 3, end.end()));
}

// ---- the session table ------------------------------------------------------------------------

TEST_F(Harness, TheSessionTable) {
    start(true);
    EXPECT_EQ(16u, gkt->getRemSessionCount());
    std::vector<NodeSession*> first;
    for (int n = 0; n < 16; ++n) {
        // Returns the index of a free record without taking it; the record counts as used once
        // activeFlag is no longer kNodeFree, which the end of the loop body sees to. Otherwise the
        // same slot would be returned again.
        const int slot = gkt->getFreeSessionSlot();
        ASSERT_EQ(n, slot);
        NodeSession* r = gkt->getRemSession(slot);
        snprintf(r->Name, sizeof r->Name, "n%d", n);
        snprintf(r->MTypeModel, sizeof r->MTypeModel, "7040-681");
        // Four machines share the 16 nodes: node n is partition n on serial S(n mod 4), and odd
        // nodes are inactive. So S1 has nodes 1, 5, 9 and 13, all inactive, and S2 has 2, 6, 10
        // and 14, all active.
        snprintf(r->MSerial, sizeof r->MSerial, "S%d", n % 4);
        snprintf(r->LParID, sizeof r->LParID, "%d", n);
        r->activeFlag = n % 2 ? kNodeInactive : kNodeActive;
        first.push_back(r);
    }
    // Asking for a slot in a full table grows it, so a plain query can change the size. Pointers
    // to records stay valid across this, as the loop below checks.
    EXPECT_EQ(16, gkt->getFreeSessionSlot()) << "the seventeenth doubles the table";
    EXPECT_EQ(32u, gkt->getRemSessionCount());
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(first[size_t(n)], gkt->getRemSession(n)) << "record " << n << " kept its place";
        EXPECT_EQ("n" + std::to_string(n), gkt->getRemSession(n)->Name);
    }
    EXPECT_EQ(kNodeFree, gkt->getRemSession(16)->activeFlag);
    EXPECT_EQ(-1, gkt->getRemSession(16)->sessRc);
    EXPECT_EQ(nullptr, gkt->getRemSession(32));

    struct Lookup {
        const char *mt, *ms, *lpar;
        int three; /* -2: the local record, -1: none, else the slot */
        int two;
    };
    // With a partition the record is found whatever its state: S1 and 5 give slot 5, though
    // inactive. Without a partition the first active node of the machine is wanted, so S1 gives
    // none and S2 gives slot 2. All keys null mean the local session; a null type or serial among
    // other keys matches nothing.
    for (const Lookup& c :
         {Lookup{nullptr, nullptr, nullptr, -2, -2},
          Lookup{"7040-681", "S1", "5", 5, -1 /* 1 and 5 inactive */},
          Lookup{"7040-681", "S2", "2", 2, 2}, Lookup{"7040-681", "S2", "3", -1, 2},
          Lookup{nullptr, "S1", "1", -1, -1}, Lookup{"7040-681", nullptr, "1", -1, -1},
          Lookup{"9999-999", "S1", "1", -1, -1}}) {
        auto expect = [&](int v) -> NodeSession* {
            return v == -2 ? gkt->getLocSession() : v == -1 ? nullptr : gkt->getRemSession(v);
        };
        EXPECT_EQ(expect(c.three), gkt->getRemSession(c.mt, c.ms, c.lpar))
            << (c.mt ? c.mt : "NULL") << " " << (c.ms ? c.ms : "NULL");
        EXPECT_EQ(expect(c.two), gkt->getRemSession(c.mt, c.ms))
            << (c.mt ? c.mt : "NULL") << " " << (c.ms ? c.ms : "NULL");
    }
    EXPECT_EQ(3, gkt->getSessionIndex("n3"));
    EXPECT_EQ(first[3], gkt->getRemSession("n3"));
    EXPECT_EQ(nullptr, gkt->getRemSession("n16"));
    // Frees the record of n3, which takes it out of the name lookup and makes slot 3 the first
    // that is free, ahead of 16.
    first[3]->setNodeFree();
    EXPECT_EQ(-1, gkt->getSessionIndex("n3")) << "a free record is nobody's";
    EXPECT_EQ(3, gkt->getFreeSessionSlot()) << "and the first free slot";

    // The scheduled refresh: one operation however often it is asked for.
    EXPECT_FALSE(gkt->startUp(0, nullptr)) << "no hub: no local session";
    // A single removal is enough after two requests, so the second one did not add another
    // operation.
    gkt->addScheduler(5);
    ASSERT_TRUE(gkt->schedulerHasRefresh());
    gkt->addScheduler(5);
    EXPECT_TRUE(gkt->schedulerHasRefresh());
    gkt->removeScheduler();
    EXPECT_FALSE(gkt->schedulerHasRefresh());
    gkt->addScheduler(5);
    EXPECT_TRUE(gkt->schedulerHasRefresh());

    // Reference codes of a disconnect, and whom the bridge hears it for.
    EXPECT_EQ("B301ffffffff00000070", survReferenceCode(-1));
    // The code is B301, the session's return code in hexadecimal with at least four digits, and
    // 00000070. So 2 gives 0002, 0x12345 keeps its five digits, and -1 shows as ffffffff.
    EXPECT_EQ("B301000200000070", survReferenceCode(2));
    EXPECT_EQ("B3011234500000070", survReferenceCode(0x12345));
    bridgeFresh({});
    ASSERT_EQ(0, Surveillance_init(5, 10, 1, 0));
    // Drops the lines of the start, leaving the log to the notices sent below.
    fs::remove(kXnbLog);
    EXPECT_NE(0, gkt->getLocSession()->sessRc) << "the failed start's code";
    EXPECT_EQ(kNodeFree, gkt->getLocSession()->activeFlag);
    // Set by hand to have a known code, as the failed start above left another one. The local
    // session is reported with localDisconnected, which names no partition or machine, a remote
    // one with disconnected.
    gkt->getLocSession()->sessRc = -1; /* never tried */
    gkt->intNotifySurvDisconnect(gkt->getLocSession());
    first[1]->sessRc = 2;
    gkt->intNotifySurvDisconnect(first[1]);
    gkt->intNotifySurvDisconnect(first[2]); /* active: nothing */
    std::vector<std::string> calls;
    for (const std::string& l : qvtest::read_lines(kXnbLog))
        if (l.rfind("call ", 0) == 0)
            calls.push_back(std::regex_replace(l, std::regex("str[0-9]+="), ""));
    EXPECT_EQ(
        (std::vector<std::string>{
            "call localDisconnected \"" + kS + kS + kS +
                "\" obj1 \"B301ffffffff00000070\" \"\" \"\" -> 0",
            "call disconnected \"" + kS + kS + kS + kS + kS + kS + kS +
                "\" obj1 \"1\" \"n1\" \"7040-681\" \"S1\" \"B301000200000070\" \"\" \"\" -> 0"}),
        calls);
    Surveillance_terminate();
}

// ---- the locale table ---------------------------------------------------------------------------

TEST_F(Harness, TheLocaleTable) {
    struct Case {
        const char* file;  /* null: no file */
        const char* lang;  /* what the file gives */
        const char* table; /* the first locale after the start */
    };
    // The buffer has 20 bytes, so the long name is cut to 19 characters. The table does not take
    // each name the file gives: C and en_US.UTF-8 are read but not entered, and a name of more
    // than 11 characters is left out, while fr_FR.UTF-8 has just 11.
    const Case cases[] = {
        {"LANG=\"de_DE\"\n", "de_DE", "de_DE"},
        {"SUPPORTED=\"x\"\nLANG=\"fr_FR.UTF-8\"\n", "fr_FR.UTF-8", "fr_FR.UTF-8"},
        {"LANG=\"en_US.UTF-8\"\n", "en_US.UTF-8", ""},
        {"LANG=\"C\"\n", "C", ""},
        {"SUPPORTED=\"de_DE\"\n", "", ""},
        {"", "", ""},
        {nullptr, "", ""},
        {"LANG=\"abcdefghijklmnopqrstuvwxyz\"\n", "abcdefghijklmnopqrs", "" /* over 11 */},
    };
    for (const Case& c : cases) {
        fs::remove("/etc/sysconfig/i18n");
        if (c.file != nullptr) writeFile("/etc/sysconfig/i18n", c.file);
        char lang[20];
        __GetLANGFrom_i18n(lang);
        EXPECT_STREQ(c.lang, lang) << (c.file ? c.file : "no file");
        // The locale is looked up when the manager starts, so each case needs a manager of its
        // own.
        delete rmcp;
        rmcp = nullptr;
        start(true);
        EXPECT_EQ(c.table, se->getLocale()) << (c.file ? c.file : "no file");
    }
    struct Add {
        const char* name;
        const char* table;
    };
    // The last case left the table without a locale, so de_DE becomes the one shown. The names
    // refused afterwards do not change it: "de", the empty and the null name, C.UTF-8, En_US and
    // one of 12 characters. An accepted name, such as ja_JP, is then the one shown.
    se->addLocale("de_DE");
    for (const Add& c :
         {Add{"de", "de_DE"}, Add{"", "de_DE"}, Add{nullptr, "de_DE"}, Add{"C.UTF-8", "de_DE"},
          Add{"En_US", "de_DE"}, Add{"123456789012", "de_DE"}, Add{"ja_JP", "ja_JP"},
          Add{"12345678901", "12345678901"}}) {
        se->addLocale(c.name);
        EXPECT_EQ(c.table, se->getLocale()) << (c.name ? c.name : "NULL");
    }
}

// ---- the resource table
// --------------------------------------------------------------------------

TEST_F(Harness, SetRequestsTheHubLetsThrough) {
    Event variety1;
    variety1.variety = 1;
    start(true, {Event{}, variety1});
    ServiceEventRcp* r = rcp(0);
    const std::string readOnly =
        " 0x10005 2610-805 The value of the specified attribute is read-only, and cannot be set.\n";
    // The cases run on one event and build on each other. Status goes to Closed with the first
    // case and is not opened again. CalledHome goes from 0 to 1 and is not taken back.
    // ChangeCounter follows the changes that take effect: the closing gets the console's first
    // number 0, CalledHome gets 1, and requests that change nothing leave it.
    const struct {
        const char* what;
        ServiceEventRcp* rcp;
        std::vector<rm_attribute_value_t> values;
        std::string answer;
        std::string status, calledHome, counter;  // stored afterwards
    } cases[] = {
        {"Status twice",
         r,
         {Str(SE_Status, "Closed"), Str(SE_Status, "Open")},
         "4 0x18004 Attribute Status appears in request more than once.\ncomplete\n",
         "Closed",
         "0",
         "0"},
        {"a closed event stays closed", r, {Str(SE_Status, "Open")}, kOk, "Closed", "0", "0"},
        {"Status as a number, CalledHome applied",
         r,
         {U32(SE_Status, 3), U32(SE_CalledHome, 1)},
         "4 0x10014 2610-820 The data type of a value was not valid or not the expected type.\n"
         "complete\n",
         "Closed",
         "1",
         "1"},
        {"CalledHome 0 over 1", r, {U32(SE_CalledHome, 0)}, kOk, "Closed", "1", "1"},
        {"ErrLogLabel and Nodes alone",
         r,
         {Str(SE_ErrLogLabel, "new"), Val(SE_Nodes, QV_SD_PTR_ARRAY, {})},
         kOk,
         "Closed",
         "1",
         "1"},
        {"read-only attributes",
         r,
         {U32(SE_Variety, 1), Val(SE_NodeIDs, QV_UINT64_ARRAY, {}), Str(SE_ComponentID, "c"),
          Val(SE_ResourceHandle, QV_RSRC_HANDLE_PTR, {})},
         "15" + readOnly + "16" + readOnly + "17" + readOnly + "0" + readOnly + "complete\n",
         "Closed",
         "1",
         "1"},
        {"an id out of range",
         r,
         {U32(19, 1), U32(-1, 1)},
         "19 0x10006 2610-806 The specified attribute identifier is not a valid value.\n"
         "-1 0x10006 2610-806 The specified attribute identifier is not a valid value.\n"
         "complete\n",
         "Closed",
         "1",
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused value does not hold back the others in its request: Status as a number is
        // answered with an error while CalledHome 1 beside it is stored. ErrLogLabel and Nodes are
        // accepted without an error, but the label stays as written.
        EXPECT_EQ(c.answer, set(c.rcp, c.values));
        EXPECT_EQ(c.status, StoredField(handles[0], "Status"));
        EXPECT_EQ(c.calledHome, StoredField(handles[0], "CalledHome"));
        EXPECT_EQ(c.counter, StoredField(handles[0], "ChangeCounter"));
        EXPECT_EQ("label0", StoredField(handles[0], "ErrLogLabel"));
    }
    // The second event has variety 1, to which attribute 17 does not belong, so it is refused with
    // 0x10015 as an invalid id. The event of variety 3 got the read-only error for the same
    // attribute.
    EXPECT_EQ(
        "17 0x10015 2610-806 The specified attribute identifier is not a valid value.\n"
        "complete\n",
        set(rcp(1), {Str(SE_ComponentID, "c")}))
        << "variety before read-only";
    // Unlike a read of class attributes, a read of an event's attributes answers a repeated id
    // each time.
    EXPECT_EQ(
        "error 18 0x10015 2610-806 The specified attribute identifier is not a valid "
        "value.\nvalues 4=\"Open\"\nvalues 4=\"Open\"\ncomplete\n",
        get(rcp(1), {18, 4, 4}));
}

TEST_F(Harness, ChangedNamesAndMonitoring) {
    start(true, {Event{}});
    ServiceEventRcp* r = rcp(0);
    r->setLibraryToken(kBound);
    EXPECT_EQ(kOk, set(r, {Str(SE_Status, "open")})) << "the same status ignoring case";
    EXPECT_EQ(0, r->changedNameCount());
    EXPECT_EQ(kOk, set(r, {Str(SE_Status, "Acknowledged"), U32(SE_CalledHome, 2)}));
    // On a console the change is handed on: nothing is sent, the names stay.
    EXPECT_EQ(2, r->changedNameCount());
    EXPECT_EQ("0", StoredField(handles[0], "ChangeCounter")) << "the first console count";
    // The report is a count and the list of names. Reading it empties the list, so the next change
    // begins a new one, which then holds CalledHome alone.
    EXPECT_EQ("values 4={2 [Status,CalledHome]}\ncomplete\n", monitor(r, {SR_ConfigChangedName}));
    EXPECT_EQ(0, r->changedNameCount()) << "reported to a bound resource: emptied";
    EXPECT_EQ(kOk, set(r, {U32(SE_CalledHome, 3)}));
    EXPECT_EQ("1", StoredField(handles[0], "ChangeCounter")) << "renewed by the next change";
    // {4, 1} reports both; Counter goes to the monitor and is never reported.
    EXPECT_EQ("values 4={1 [CalledHome]} 1=0\ncomplete\n",
              monitor(r, {SR_ConfigChangedName, SR_ConfigChanged}));
    // Counter gives no value in the answer; it is entered in the monitor, which countEntries
    // shows, and the stop takes that entry out again. Stopping answers with the id 2 and ok.
    EXPECT_EQ(kOk, monitor(r, {SR_Counter}));
    EXPECT_EQ(1u, se->getMonitor()->countEntries(r));
    EXPECT_EQ(
        "error 5 0x10006 2610-806 The specified attribute identifier is not a valid "
        "value.\ncomplete\n",
        monitor(r, {5}));
    IdResp stopped;
    int counter[] = {SR_Counter};
    r->stopMonitoringResourceAttrs(&stopped, counter, 1);
    EXPECT_EQ("2 ok\ncomplete\n", stopped.all());
    EXPECT_EQ(0u, se->getMonitor()->countEntries(r));
    // Notification enabled twice: the value once.
    ValueResp once, twice;
    int status[] = {SE_Status};
    r->enablePersResourceAttrsNotification(&once, status, 1);
    r->enablePersResourceAttrsNotification(&twice, status, 1);
    EXPECT_EQ("values 4=\"Acknowledged\"\ncomplete\n", once.all());
    EXPECT_EQ(kOk, twice.all());
    r->setLibraryToken(nullptr);
}

// ---- the define road ---------------------------------------------------------------------------

namespace {

// One node entry of a report; texts "" where not named.
struct NodeSpec {
    // Cases name the fields they need with designated initializers, which have to follow the order
    // of declaration here; moving a member would break them.
    const char* errorClass = "OS";
    const char* errorCode = "B1000001";
    const char* osType = "AIX";
    const char* host = "lpar1";
    const char* partition = "1";
    const char* orig = nullptr;  // null: now
    const char* last = "";
    uint32_t seq = 0;
    uint32_t dup = 0;
    const char* devMT = "";
    const char* devMS = "";
    // Type and serial are given in the form with the prefix; the manager stores them as 9117-570
    // and 12345. An empty list stands for a report without a machine.
    std::vector<const char*> cecMT = {"Zyb,9117-570"};
    std::vector<const char*> cecMS = {"Zyb,1012345"};
    std::vector<const char*> csp = {};
    qv_resource_handle_t handle{};
    unsigned fields = 34;
};

// One FRU row; LocCodeV3 the list of its LocCode unless named.
struct FruSpec {
    // How many fields a row has decides how it is matched: with 5 by location and part, with 6
    // also by reference code, with 15 by the list in v3 instead of loc.
    const char* loc = "U1";
    const char* part = "P1";
    const char* replaced = "";
    const char* partReplaced = "";
    const char* time = "";
    const char* ref = "R1";
    std::vector<const char*> v3 = {};
    unsigned fields = 15;
};

// A report (or any list of attribute values) built in memory.
struct Report : Build {
    // The values point into blocks and texts of the Report itself. A move keeps those addresses,
    // because the containers hand over their storage; a copy is ruled out by the unique_ptr
    // blocks. A Report therefore has to outlive each call that reads its values, and std::move is
    // needed where a chain of adds returns a reference.
    std::vector<rm_attribute_value_t> values;
    const std::string now = DaysAgo(0);
    // `fields` fields of the layout, texts and lists empty.
    qv_structured_data_t* typed(const sr_sd_def_t* def, unsigned fields) {
        qv_structured_data_t* e = sd(fields);
        for (unsigned f = 0; f < fields; ++f) {
            qv_structured_data_element_t& el = e->elements[f];
            el.data_type = def->fields[f].type;
            if (el.data_type == QV_CHAR_PTR) el.value.ptr_char = text("");
            if (el.data_type == QV_CHAR_PTR_ARRAY) el.value.ptr_array = array(0);
        }
        return e;
    }
    qv_structured_data_t* entry(const NodeSpec& n) {
        qv_structured_data_t* e = typed(seNodeDef(), n.fields);
        // Both helpers skip a field that lies past the end, so one NodeSpec serves for entries of
        // different lengths. Without the check a 12-field entry would be written behind its block.
        auto put = [&](int f, const char* t) {
            if (unsigned(f) < n.fields) e->elements[f].value.ptr_char = text(t);
        };
        auto list = [&](int f, const std::vector<const char*>& v) {
            if (unsigned(f) < n.fields) e->elements[f].value.ptr_array = strings(v);
        };
        put(NF_ErrorClass, n.errorClass);
        put(NF_ErrorCode, n.errorCode);
        put(NF_OSType, n.osType);
        put(NF_HostName, n.host);
        put(NF_PartitionId, n.partition);
        put(NF_OrigTimestamp, n.orig ? n.orig : now.c_str());
        put(NF_LastTimestamp, n.last);
        put(NF_DevMT, n.devMT);
        put(NF_DevMS, n.devMS);
        list(NF_CecMT, n.cecMT);
        list(NF_CecMS, n.cecMS);
        list(NF_CSPTimestamp, n.csp);
        if (n.fields > NF_ErrLogSeqNum) e->elements[NF_ErrLogSeqNum].value.val_uint32 = n.seq;
        if (n.fields > NF_DuplicateCount) e->elements[NF_DuplicateCount].value.val_uint32 = n.dup;
        if (n.fields > NF_ResourceHandle) {
            // A copy of its own, since the NodeSpec is often a temporary that is gone before the
            // report is used.
            auto* h = static_cast<qv_resource_handle_t*>(take(sizeof(qv_resource_handle_t)));
            *h = n.handle;
            e->elements[NF_ResourceHandle].value.ptr_rsrc_handle = h;
        }
        return e;
    }
    qv_structured_data_t* fru(const FruSpec& r) {
        qv_structured_data_t* e = typed(seFruDef(), r.fields);
        const char* texts[] = {r.loc, r.part, r.replaced, r.partReplaced, r.time, r.ref};
        for (unsigned f = 0; f < r.fields && f < 6; ++f)
            e->elements[f].value.ptr_char = text(texts[f]);
        // An empty v3 stands for the plain case, a list with loc as its one element; a case in
        // which the two differ names both.
        if (r.fields > FF_LocCodeV3)
            e->elements[FF_LocCodeV3].value.ptr_array =
                strings(r.v3.empty() ? std::vector<const char*>{r.loc} : r.v3);
        return e;
    }
    qv_structured_data_t* texts(const std::vector<const char*>& t) {
        // A structure of plain texts without a layout, as the new comment and the new FRU inputs
        // are given. Null stays null here, for the cases with an incomplete input.
        qv_structured_data_t* e = sd(unsigned(t.size()));
        for (size_t i = 0; i < t.size(); ++i) {
            e->elements[i].data_type = QV_CHAR_PTR;
            e->elements[i].value.ptr_char = t[i] ? text(t[i]) : nullptr;
        }
        return e;
    }
    rm_attribute_value_t list(int id, const std::vector<qv_structured_data_t*>& entries) {
        qv_array_t* a = array(unsigned(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) a->elements[i].ptr_sd = entries[i];
        qv_value_t v;
        v.ptr_array = a;
        return Val(id, QV_SD_PTR_ARRAY, v);
    }
    rm_attribute_value_t one(int id, qv_structured_data_t* sd) {
        qv_value_t v;
        v.ptr_sd = sd;
        return Val(id, QV_SD_PTR, v);
    }
    Report& add(rm_attribute_value_t v) {
        values.push_back(v);
        return *this;
    }
    Report& str(int id, const char* s) { return add(Str(id, text(s))); }
    Report& nodes(const std::vector<NodeSpec>& n) {
        std::vector<qv_structured_data_t*> entries;
        for (const NodeSpec& s : n) entries.push_back(entry(s));
        return add(list(SE_Nodes, entries));
    }
    Report& frus(const std::vector<FruSpec>& rows) {
        std::vector<qv_structured_data_t*> entries;
        for (const FruSpec& r : rows) entries.push_back(fru(r));
        return add(list(SE_FRUList, entries));
    }
    // The report every case starts from: a candidate with one node entry.
    static Report of(const NodeSpec& n = {}) {
        // The candidate goes in first and the node list second. TheIndexAnswersAsTheWholeTable
        // reaches into values[1] and values.back() to change the node entry, so this order has to
        // stay.
        Report r;
        r.str(SE_CallHomeCandidate, "Yes").nodes({n});
        return r;
    }
};

// A structured-data list as one text, entry by entry.
std::string ListText(const qv_array_t* a) {
    std::string s;
    for (unsigned i = 0; a && i < a->element_count; ++i) {
        qv_value_t v;
        v.ptr_sd = a->elements[i].ptr_sd;
        s += (i ? "\n" : "") + ValueText(QV_SD_PTR, v);
    }
    return s;
}

std::string Field(const qv_structured_data_t* e, int f) {
    if (e == nullptr || unsigned(f) >= e->element_count) return "(absent)";
    if (e->elements[f].data_type != QV_CHAR_PTR_ARRAY)
        return ValueText(e->elements[f].data_type, e->elements[f].value);
    // As the entry's own text shows a list field.
    qv_structured_data_t one{};
    // ValueText shows lists within a structure, so the field is wrapped in one of a single element
    // and the outer brackets are cut off: a list with 9117-570 comes out as [9117-570]. The
    // wrapper is on the stack and borrows the list, which it does not release.
    one.element_count = 1;
    one.elements[0] = e->elements[f];
    qv_value_t v;
    v.ptr_sd = &one;
    const std::string s = ValueText(QV_SD_PTR, v);
    return s.substr(1, s.size() - 2);
}

}  // namespace

// Adds to the harness what the tests of the define operation share: a way to define a report, and
// readers that go through the resource object's cache rather than the table. The readers take a
// handle, not an index into handles, since these events come into being during the test.
class DefineRoad : public Harness {
  protected:
    // A partition's handle of its own event.
    static qv_resource_handle_t handleOf(uint32_t n) {
        // 0x2007 is the event class 7 with a further bit set in the header; NodeEntries shows that
        // such a handle replaces one with a plain 0x0007 header.
        qv_resource_handle_t h{};
        h.header_halves[0] = 0x2007;
        h.id = {1, 2, 3, n};
        return h;
    }
    // Defined through the class's define operation: its answer, the handle
    // in *h.
    std::string define(Report& r, qv_resource_handle_t* h = nullptr) {
        DefineResp d;
        se->defineResource(&d, nullptr, r.values.data(), unsigned(r.values.size()));
        if (h) *h = d.handle;
        return d.all();
    }
    ServiceEventRcp* event(const qv_resource_handle_t& h) {
        auto* r = static_cast<ServiceEventRcp*>(se->findRcpByHandle(&h));
        // Loads the cache before returning, so that callers can read values at once. The result is
        // null when no such event exists.
        if (r) r->getMyData();
        return r;
    }
    const qv_array_t* list(const qv_resource_handle_t& h, int id) {
        ServiceEventRcp* r = event(h);
        return r ? r->getMyValues(id).ptr_array : nullptr;
    }
    const qv_structured_data_t* node(const qv_resource_handle_t& h, unsigned i) {
        const qv_array_t* n = list(h, SE_Nodes);
        return n && i < n->element_count ? n->elements[i].ptr_sd : nullptr;
    }
    unsigned entries(const qv_resource_handle_t& h) {
        const qv_array_t* n = list(h, SE_Nodes);
        return n ? n->element_count : 0;
    }
    // The matching index as a fresh read of the table makes it.
    void inStep(const char* when) {
        // Builds a second index from the table and compares the two as text, so an entry missing,
        // left over or wrong shows up as a difference.
        SeMatchIndex fresh;
        ASSERT_TRUE(fresh.rebuild(se->getTable())) << when;
        EXPECT_EQ(fresh.dump(), se->getMatchIndex().dump()) << when;
    }
};

TEST_F(DefineRoad, DefineChecksRefuseWithTheZeroHandleAndStoreNothing) {
    start(true);
    const std::string old = DaysAgo(91);
    const qv_resource_handle_t zero{};
    // The last two cases hold the order of the checks when a report has two things wrong: a
    // repeated attribute is found before the age, and the age before a missing CallHomeCandidate.
    // Changing that order would alter which error a sender sees.
    struct {
        const char* what;
        Report report;
        std::string answer;
    } cases[] = {
        {"Status twice", std::move(Report::of().str(SE_Status, "Open").str(SE_Status, "Open")),
         "0x18004 Attribute Status appears in request more than once.\n"},
        {"ResourceHandle given",
         std::move(Report::of().add(Val(SE_ResourceHandle, QV_RSRC_HANDLE_PTR, {}))),
         "0x10006 Attribute \"ResourceHandle\" cannot be specified when defining a new "
         "resource.\n"},
        {"no CallHomeCandidate", std::move(Report().nodes({NodeSpec{}})),
         "0x18006 Attribute \"CallHomeCandidate\" must be specified when defining a new "
         "resource.\n"},
        {"an id above 18", std::move(Report::of().add(U32(19, 1))),
         "0x10006 2610-806 The specified attribute identifier is not a valid value.\n"},
        {"a wrong data type", std::move(Report::of().add(U32(SE_Status, 1))),
         "0x10014 2610-820 The data type of a value was not valid or not the expected type.\n"},
        {"91 days old", std::move(Report::of(NodeSpec{.orig = old.c_str()})),
         "0x10006 0000-015 The first time stamp of the reported event is older than 90 days.\n"},
        {"91 days old, then a repeat",
         std::move(Report::of(NodeSpec{.orig = old.c_str()})
                       .str(SE_ErrLogLabel, "a")
                       .str(SE_ErrLogLabel, "b")),
         "0x18004 Attribute ErrLogLabel appears in request more than once.\n"},
        {"91 days old, no candidate", std::move(Report().nodes({NodeSpec{.orig = old.c_str()}})),
         "0x10006 0000-015 The first time stamp of the reported event is older than 90 days.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv_resource_handle_t h{};
        // Not zero beforehand, so the comparison shows that the handle was written.
        h.id.id1 = 7;
        EXPECT_EQ(c.answer, define(c.report, &h));
        EXPECT_EQ(0, memcmp(&zero, &h, sizeof h));
        EXPECT_TRUE(StoredHandles().empty());
    }
    // Not even the console entry exists, so a refused report did not draw a number.
    EXPECT_EQ((std::vector<std::string>{}), nodeTable()) << "no counter moved";
    // A time stamp that does not read never makes a report expired.
    Report unreadable = Report::of(NodeSpec{.orig = "2001-01-01 10:00:00"});
    EXPECT_EQ("ok\n", define(unreadable));
    EXPECT_EQ(1u, StoredHandles().size());
}

// A new event's defaults, a repeat that changes nothing, a new report of the
// same node, a second node, and the counters of the first three events.
TEST_F(DefineRoad, TheRoadOfOneEvent) {
    start(true);
    Report first = Report::of(NodeSpec{.osType = "ULX", .fields = 20});
    qv_resource_handle_t h{};
    ASSERT_EQ("ok\n", define(first, &h));
    ServiceEventRcp* r = event(h);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(3u, r->getMyValues(SE_Variety).val_uint32);
    EXPECT_STREQ("Open", r->getMyValues(SE_Status).ptr_char);
    EXPECT_EQ(0u, r->getMyValues(SE_CalledHome).val_uint32);
    EXPECT_EQ(0u, r->getMyValues(SE_ChangeCounter).val_uint32);
    ASSERT_EQ(1u, r->getMyValues(SE_NodeIDs).ptr_array->element_count);
    const qv_structured_data_t* e = node(h, 0);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(34u, e->element_count);
    // The prefix, and for the serial two more characters, are cut on storing. The report left
    // DevMT and DevMS empty, and they are filled from the machine's type and serial.
    EXPECT_EQ("[9117-570]", Field(e, NF_CecMT));
    EXPECT_EQ("[12345]", Field(e, NF_CecMS));
    EXPECT_EQ("\"9117-570\"", Field(e, NF_DevMT));
    EXPECT_EQ("\"12345\"", Field(e, NF_DevMS));
    time_t created = 0;
    ASSERT_TRUE(srm::parseEventTime(seTextField(e, NF_CreatedTimestamp), &created));
    EXPECT_LE(std::abs(double(created - time(nullptr))), 5.0);
    // The event took number 0 and the console entry moved to 1. The node has no name in the table,
    // hence the two blanks.
    EXPECT_EQ((std::vector<std::string>{"VYT_CC 1 1 n/a 1 1", "OS 9117-570 12345 1  0"}),
              nodeTable());

    // The same report again: nothing changes, no counter is renewed.
    qv_resource_handle_t again{};
    // The same time stamp makes this a repeat and not a new occurrence: it is answered ok with the
    // same handle, but no number is drawn.
    EXPECT_EQ("ok\n", define(first, &again));
    EXPECT_EQ(0, memcmp(&h, &again, sizeof h));
    EXPECT_EQ("0", StoredField(h, "ChangeCounter"));
    EXPECT_EQ(0, event(h)->changedNameCount());
    EXPECT_EQ((std::vector<std::string>{"VYT_CC 1 1 n/a 1 1", "OS 9117-570 12345 1  0"}),
              nodeTable());

    // A new report of the same node.
    const std::string later = DaysAgo(-1);
    // The later time stamp is what makes this a new occurrence: the duplicate count goes to 1, the
    // time goes into the last time stamp, and the event draws number 1. The entry itself is not
    // doubled.
    Report next = Report::of(NodeSpec{.osType = "ULX", .orig = later.c_str(), .fields = 20});
    EXPECT_EQ("ok\n", define(next, &again));
    EXPECT_EQ(0, memcmp(&h, &again, sizeof h));
    EXPECT_EQ("1", Field(node(h, 0), NF_DuplicateCount));
    EXPECT_EQ("\"" + later + "\"", Field(node(h, 0), NF_LastTimestamp));
    EXPECT_EQ("1", StoredField(h, "ChangeCounter"));
    EXPECT_EQ(1u, entries(h));

    // Two more events, then a second node of the first.
    for (const char* code : {"B2", "B3"}) {
        // Numbers so far: 0 for the new event, 1 for its second occurrence, then 2 and 3 for these
        // two, which leaves 4 in the console entry.
        Report other = Report::of(NodeSpec{.errorCode = code});
        qv_resource_handle_t o{};
        EXPECT_EQ("ok\n", define(other, &o));
        EXPECT_EQ(code[1] == '2' ? "2" : "3", StoredField(o, "ChangeCounter"));
    }
    EXPECT_EQ("VYT_CC 1 1 n/a 1 4", nodeTable()[0]);
    // For the OS type ULX host and partition are compared, so a second host becomes a second entry
    // of the same event. It comes with 12 fields and is widened like the first.
    Report second =
        Report::of(NodeSpec{.osType = "ULX", .host = "lpar2", .partition = "2", .fields = 12});
    EXPECT_EQ("ok\n", define(second, &again));
    EXPECT_EQ(0, memcmp(&h, &again, sizeof h));
    ASSERT_EQ(2u, entries(h));
    EXPECT_EQ(34u, node(h, 1)->element_count);
    EXPECT_EQ("[9117-570]", Field(node(h, 1), NF_CecMT));
    EXPECT_EQ("\"lpar2\"", Field(node(h, 1), NF_HostName));
}

// On a console the first three events count 0, 1, 2 from the console entry,
// which then holds 3; a renewal over three node entries moves the console
// entry once.
TEST_F(DefineRoad, CountersOnAConsole) {
    start(true);
    std::vector<qv_resource_handle_t> made;
    for (const char* code : {"C0", "C1", "C2"}) {
        Report r = Report::of(NodeSpec{.errorCode = code});
        made.emplace_back();
        ASSERT_EQ("ok\n", define(r, &made.back()));
    }
    for (size_t i = 0; i < made.size(); ++i)
        EXPECT_EQ(std::to_string(i), StoredField(made[i], "ChangeCounter"));
    EXPECT_EQ("VYT_CC 1 1 n/a 1 3", nodeTable()[0]);
    // Reports without machine type and serial share one source entry.
    for (const char* code : {"M0", "M1"}) {
        Report r = Report::of(NodeSpec{.errorCode = code, .cecMT = {}, .cecMS = {}});
        ASSERT_EQ("ok\n", define(r));
    }
    // M0 and M1 draw 3 and 4, so the console entry ends at 5 and the shared source holds 4. In its
    // line the type, the serial and the name are empty, which accounts for the runs of blanks.
    const std::vector<std::string> shared = nodeTable();
    EXPECT_EQ("VYT_CC 1 1 n/a 1 5", shared[0]);
    EXPECT_EQ(1, std::count(shared.begin(), shared.end(), "OS   1  4"));
    Report ulx = Report::of(NodeSpec{.errorCode = "U0", .osType = "ULX", .host = "h1"});
    qv_resource_handle_t u{};
    ASSERT_EQ("ok\n", define(ulx, &u));
    for (const char* host : {"h2", "h3"}) {
        // host + 1 skips the letter, so h2 is partition "2" and h3 partition "3"; with the first
        // report this gives three sources.
        Report r = Report::of(
            NodeSpec{.errorCode = "U0", .osType = "ULX", .host = host, .partition = host + 1});
        EXPECT_EQ("ok\n", define(r));
    }
    ASSERT_EQ(3u, entries(u));
    const std::string before = nodeTable()[0];
    ServiceEventRcp* r = event(u);
    // Runs over the three node entries of the event. If the console holds 8, the first call draws
    // 8 and moves the console to 9; the other two take 9 without moving it. The result is that of
    // the last call, hence vyt + 1.
    const unsigned next = r->updateNodeCounters(-1);
    const unsigned vyt = unsigned(std::stoul(before.substr(before.rfind(' ') + 1)));
    EXPECT_EQ(vyt + 1, next) << "the last call's result";
    // The first call moved the console entry, the two others took its count.
    const std::vector<std::string> table = nodeTable();
    EXPECT_EQ("VYT_CC 1 1 n/a 1 " + std::to_string(vyt + 1), table[0]) << "moved once";
    for (const auto& [partition, count] :
         std::vector<std::pair<std::string, unsigned>>{{"1", vyt}, {"2", vyt + 1}, {"3", vyt + 1}})
        EXPECT_NE(table.end(),
                  std::find(table.begin(), table.end(),
                            "OS 9117-570 12345 " + partition + "  " + std::to_string(count)))
            << partition;
}

// Which stored event a report belongs to, in define and in change mode.
TEST_F(DefineRoad, MatchingTable) {
    start(true);
    // Quotes, a dollar sign, == and a backslash can all mean something in a selection text; the
    // search has to take them as plain characters.
    const char* nasty = "St\"a'$==\\b";
    const char* csp = "01/02/2020 10:00:00";
    std::deque<Report> stored;
    stored.push_back(Report::of(NodeSpec{.errorCode = "C0"}));
    stored.push_back(std::move(Report::of(NodeSpec{.errorCode = "C1"})
                                   .frus({FruSpec{.loc = "U1", .part = "P1", .ref = "R1"},
                                          FruSpec{.loc = "U2", .part = "P2", .ref = "R2"}})));
    stored.push_back(
        Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "C2", .csp = {csp, "x"}}));
    // Three reports of one problem from three ULX hosts. They end up as three entries of one
    // event, so made[3], made[4] and made[5] are the same handle and index() gives 3 for it.
    for (uint32_t k = 0; k < 3; ++k) {
        const std::string host = "h" + std::to_string(k);
        stored.push_back(Report::of(NodeSpec{.errorCode = "C3",
                                             .osType = "ULX",
                                             .host = stored.back().text(host),
                                             .handle = handleOf(10 + k)}));
    }
    stored.push_back(Report::of(NodeSpec{.errorCode = "C4", .orig = "a'b\"c$==d", .seq = 7}));
    stored.push_back(
        std::move(Report::of(NodeSpec{.errorCode = "C5"})
                      .str(SE_Status, nasty)
                      .frus({FruSpec{.loc = "L\"'$==", .part = "P'\"==$", .fields = 5}})));
    std::vector<qv_resource_handle_t> made;
    for (Report& r : stored) {
        made.emplace_back();
        ASSERT_EQ("ok\n", define(r, &made.back()));
    }
    ASSERT_EQ(3u, entries(made[3])) << "the ULX nodes of one event";
    const qv_resource_handle_t& ulx = made[3];
    ASSERT_EQ(6u, StoredHandles().size());
    const int none = -1;
    // The index into `made` of the answer (the event of C5 is made[7]).
    auto index = [&](const qv_resource_handle_t& h) {
        for (size_t i = 0; i < made.size(); ++i)
            if (memcmp(&made[i], &h, sizeof h) == 0) return int(i);
        return -2;
    };
    // Mode 1 searches as a define does, mode 0 as a change from a peer does. For a define status,
    // class, code, OS type, device and the FRU rows in their order all count; class and OS type
    // ignore case, the code does not. A change goes by the CECCSP time stamp, or by the report
    // time with the sequence number. A known node handle leads to its event, though the code has
    // to agree as well: C9 with a handle of C3 finds nothing.
    struct {
        const char* what;
        int mode;
        Report report;
        int answer;
    } cases[] = {
        {"same class, code and OS type", 1, Report::of(NodeSpec{.errorCode = "C0"}), 0},
        {"class and OS type ignoring case", 1,
         Report::of(NodeSpec{.errorClass = "os", .errorCode = "C0", .osType = "aix"}), 0},
        {"the code exactly", 1, Report::of(NodeSpec{.errorCode = "c0"}), none},
        {"another DevMT", 1, Report::of(NodeSpec{.errorCode = "C0", .devMT = "X"}), none},
        {"the same DevMT with the prefix", 1,
         Report::of(NodeSpec{.errorCode = "C0", .devMT = "Zyb,9117-570", .devMS = "Zyb,1012345"}),
         0},
        {"no FRUs against two", 1, Report::of(NodeSpec{.errorCode = "C1"}), none},
        {"the two FRUs", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C1"})
                       .frus({FruSpec{.loc = "U1", .part = "P1", .ref = "R1"},
                              FruSpec{.loc = "U2", .part = "P2", .ref = "R2"}})),
         1},
        {"the two FRUs swapped", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C1"})
                       .frus({FruSpec{.loc = "U2", .part = "P2", .ref = "R2"},
                              FruSpec{.loc = "U1", .part = "P1", .ref = "R1"}})),
         none},
        {"5-field rows: location and part only", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C1"})
                       .frus({FruSpec{.loc = "U1", .part = "P1", .ref = "x", .fields = 5},
                              FruSpec{.loc = "U2", .part = "P2", .ref = "y", .fields = 5}})),
         1},
        {"6-field rows: RefCode too", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C1"})
                       .frus({FruSpec{.loc = "U1", .part = "P1", .ref = "R1", .fields = 6},
                              FruSpec{.loc = "U2", .part = "P2", .ref = "x", .fields = 6}})),
         none},
        {"15-field rows by LocCodeV3", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C1"})
                       .frus({FruSpec{.loc = "x", .part = "P1", .ref = "R1", .v3 = {"U1"}},
                              FruSpec{.loc = "y", .part = "P2", .ref = "R2", .v3 = {"U2"}}})),
         1},
        {"15-field rows, another LocCodeV3", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C1"})
                       .frus({FruSpec{.loc = "U1", .part = "P1", .ref = "R1", .v3 = {"Z"}},
                              FruSpec{.loc = "U2", .part = "P2", .ref = "R2"}})),
         none},
        {"another status", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C0"}).str(SE_Status, "Closed")), none},
        {"the third node's handle", 1,
         Report::of(NodeSpec{.errorCode = "C3", .osType = "ULX", .handle = handleOf(12)}), 3},
        {"the third node's handle, no node takes it", 1,
         Report::of(NodeSpec{.errorCode = "C9", .osType = "ULX", .handle = handleOf(12)}), none},
        {"an unknown handle falls back to the status search", 1,
         Report::of(NodeSpec{.errorCode = "C0", .handle = handleOf(99)}), 0},
        {"change mode, CECCSP by its time stamp, no node compared", 0,
         Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "other", .csp = {csp}}), 2},
        {"change mode, CECCSP, another time stamp", 0,
         Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "C2", .csp = {"x'"}}), none},
        {"change mode by report time and sequence number", 0,
         Report::of(NodeSpec{.errorCode = "C4", .orig = "a'b\"c$==d", .seq = 7}), 6},
        {"change mode, another sequence number", 0,
         Report::of(NodeSpec{.errorCode = "C4", .orig = "a'b\"c$==d", .seq = 8}), none},
        {"texts with quotes, $ and ==", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C5"})
                       .str(SE_Status, nasty)
                       .frus({FruSpec{.loc = "L\"'$==", .part = "P'\"==$", .fields = 5}})),
         7},
        {"texts with quotes, another part", 1,
         std::move(Report::of(NodeSpec{.errorCode = "C5"})
                       .str(SE_Status, nasty)
                       .frus({FruSpec{.loc = "L\"'$==", .part = "P'\"==", .fields = 5}})),
         none},
    };
    // FRU rows are compared by what the report brings: with 5 fields the reference "x" is not
    // looked at, with 6 it is and the match fails, and with 15 the list in LocCodeV3 counts while
    // the location text "x" does not.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv_resource_handle_t h{};
        const bool found =
            se->getResource(c.report.values.data(), unsigned(c.report.values.size()), c.mode, &h);
        EXPECT_EQ(c.answer, found ? index(h) : none);
    }
    (void)ulx;
    // A stored event that meanwhile has a FRU takes no report without FRUs.
    ServiceEventRcp* r = event(made[0]);
    Report fru;
    fru.frus({FruSpec{}});
    r->replaceMyValue(SE_FRUList, fru.values[0].rm_value);
    r->putMyData();
    Report again = Report::of(NodeSpec{.errorCode = "C0"});
    qv_resource_handle_t h{};
    EXPECT_FALSE(se->getResource(again.values.data(), unsigned(again.values.size()), 1, &h));
    EXPECT_EQ("ok\n", define(again, &h));
    EXPECT_EQ(7u, StoredHandles().size()) << "a new event";
}

// How a matched event's node entries take reports, one step after the other.
TEST_F(DefineRoad, NodeEntries) {
    start(true);
    // Hides the fixture's handleOf, because here the header matters: 0x0007 against 0x2007.
    auto handleOf = [](uint16_t header, uint32_t n) {
        qv_resource_handle_t h{};
        h.header_halves[0] = header;
        h.id = {5, 6, 7, n};
        return h;
    };
    const std::string t0 = DaysAgo(2), t1 = DaysAgo(1);
    auto ulx = [&](const char* host, uint32_t dup, const char* last, qv_resource_handle_t h) {
        return NodeSpec{.errorCode = "N1",
                        .osType = "ULX",
                        .host = host,
                        .orig = t0.c_str(),
                        .last = last,
                        .dup = dup,
                        .handle = h};
    };
    Report first = Report::of(ulx("h1", 3, "", handleOf(0x0007, 1)));
    qv_resource_handle_t h{};
    ASSERT_EQ("ok\n", define(first, &h));
    auto dup = [&](unsigned i) { return Field(node(h, i), NF_DuplicateCount); };
    auto last = [&](unsigned i) { return Field(node(h, i), NF_LastTimestamp); };
    auto handle = [&](unsigned i) {
        const qv_resource_handle_t* p = seHandleField(node(h, i), NF_ResourceHandle);
        return p ? HandleText(*p) : "(none)";
    };
    // The steps are one history of the event. Its first entry starts with duplicate count 3. A
    // copy with the higher count 5 brings its count and last time along; the same count again
    // changes nothing, so L6 is not taken. A new report time adds one, giving 6. The handle is
    // replaced once, from header 0x0007 to 0x2007, and then stays. Another host, or a report with
    // two entries, adds an entry to the event.
    struct {
        const char* what;
        Report report;
        unsigned entries;
        std::string dup0, last0, handle0;
    } steps[] = {
        {"a peer's copy with a higher count", Report::of(ulx("h1", 5, "L5", handleOf(7, 1))), 1,
         "5", "\"L5\"", HandleText(handleOf(7, 1))},
        {"the peer's count again: the same report", Report::of(ulx("h1", 5, "L6", handleOf(7, 1))),
         1, "5", "\"L5\"", HandleText(handleOf(7, 1))},
        {"a fixed handle replaces the one without the flag",
         Report::of(ulx("h1", 0, "x", handleOf(0x2007, 2))), 1, "5", "\"L5\"",
         HandleText(handleOf(0x2007, 2))},
        {"a second fixed handle does not replace it",
         Report::of(ulx("h1", 0, "x", handleOf(0x2007, 3))), 1, "5", "\"L5\"",
         HandleText(handleOf(0x2007, 2))},
        {"a new report time of the same node",
         Report::of(NodeSpec{.errorCode = "N1", .osType = "ULX", .host = "h1", .orig = t1.c_str()}),
         1, "6", "\"" + t1 + "\"", HandleText(handleOf(0x2007, 2))},
        {"a ULX node differing only in the host: a new entry",
         Report::of(ulx("h2", 0, "", handleOf(7, 4))), 2, "6", "\"" + t1 + "\"",
         HandleText(handleOf(0x2007, 2))},
        {"two node entries: the first appended",
         std::move(Report()
                       .str(SE_CallHomeCandidate, "Yes")
                       .nodes({ulx("h1", 0, "", {}), ulx("h1", 0, "", {})})),
         3, "6", "\"" + t1 + "\"", HandleText(handleOf(0x2007, 2))},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.what);
        qv_resource_handle_t got{};
        EXPECT_EQ("ok\n", define(s.report, &got));
        EXPECT_EQ(0, memcmp(&h, &got, sizeof h));
        EXPECT_EQ(s.entries, entries(h));
        EXPECT_EQ(s.dup0, dup(0));
        EXPECT_EQ(s.last0, last(0));
        EXPECT_EQ(s.handle0, handle(0));
    }
    EXPECT_EQ("\"h1\"", Field(node(h, 2), NF_HostName));
    EXPECT_EQ(1u, StoredHandles().size());

    // Which entry a node entry is: a ULX entry compares partition and host,
    // an entry of another OS type only class and code.
    Report aix = Report::of(NodeSpec{.errorCode = "N2", .host = "h1"});
    // An event whose entry is not of the type ULX, for the two lookups at the end: there neither
    // host nor partition nor the OS type asked for plays a part, and entry 0 is found.
    qv_resource_handle_t other{};
    ASSERT_EQ("ok\n", define(aix, &other));
    ServiceEventRcp* r = event(h);
    // h2 is the second entry, index 1, and h3 has none. The code is compared exactly: "n1" on host
    // h1 finds nothing, though the entry with N1 on h1 is there.
    const struct {
        ServiceEventRcp* event;
        NodeSpec n;
        int index;
    } lookups[] = {
        {r, ulx("h2", 0, "", {}), 1},
        {r, ulx("h3", 0, "", {}), -1},
        {r, NodeSpec{.errorCode = "N1", .osType = "AIX", .host = "h3"}, -1},
        {r, NodeSpec{.errorClass = "os", .errorCode = "N1", .osType = "ULX"}, -1},
        {r, NodeSpec{.errorCode = "n1", .osType = "ULX", .host = "h1"}, -1},
        {event(other), NodeSpec{.errorCode = "N2", .osType = "ULX", .host = "h9"}, 0},
        {event(other), NodeSpec{.errorCode = "N2", .host = "h9", .partition = "9"}, 0},
    };
    for (const auto& l : lookups) {
        Report one = Report::of(l.n);
        EXPECT_EQ(l.index, l.event->getNode(one.values.data(), unsigned(one.values.size())))
            << l.n.host << " " << l.n.errorClass << " " << l.n.errorCode;
    }
    Report none;
    none.str(SE_CallHomeCandidate, "Yes");
    EXPECT_EQ(-1, r->getNode(none.values.data(), 1));
    EXPECT_EQ(-1, r->createNode(none.values.data(), 1));
}

// Comments and FRU lists of a stored event: when a value changes nothing,
// how whole lists are merged and replacements recorded.
TEST_F(DefineRoad, CommentsAndFruLists) {
    start(true);
    Report made = Report::of();
    qv_resource_handle_t h{};
    ASSERT_EQ("ok\n", define(made, &h));
    // Loaded once by event(); the cases then replace lists in the cache and do not write them
    // back, so the row in the table is not changed.
    ServiceEventRcp* r = event(h);
    ASSERT_NE(nullptr, r);
    // d1 is the later of the two times, which decides whose replacement wins below.
    const std::string d1 = DaysAgo(1), d2 = DaysAgo(2);
    Report b;  // owns every value of the table
    auto rows = [&](int id, const std::vector<qv_structured_data_t*>& entries) {
        return b.list(id, entries);
    };
    auto fru = [&](const FruSpec& f) { return b.fru(f); };
    auto texts = [&](const std::vector<const char*>& t) { return b.texts(t); };
    auto text = [&](const std::vector<qv_structured_data_t*>& entries) {
        qv_array_t* a = b.array(unsigned(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) a->elements[i].ptr_sd = entries[i];
        return ListText(a);
    };
    const FruSpec u1{.loc = "U1", .part = "P1"}, u2{.loc = "U2", .part = "P2"};
    const FruSpec yes1{.loc = "U1", .part = "P1", .replaced = "Yes", .time = d1.c_str()};
    const FruSpec yes2{.loc = "U1", .part = "P9", .replaced = "yes", .time = d2.c_str()};
    const FruSpec no{.loc = "U1", .part = "P8", .replaced = "No", .time = d1.c_str()};
    const FruSpec yesSame{.loc = "U1", .part = "P7", .replaced = "Yes", .time = d1.c_str()};
    auto c1 = texts({"n", "first", "t1"}), c2 = texts({"n", "second", "t2"});
    // An additional row of four fields: its LocCodeV3 the list of its LocCode.
    auto additional = [&](const char* loc, const char* part, const char* time) {
        // typed() takes its types from the FRU layout, whose fourth field is a text; element 3 is
        // therefore given the list type by hand.
        qv_structured_data_t* e = b.typed(seFruDef(), 4);
        const char* t[] = {loc, part, time};
        for (int f = 0; f < 3; ++f) e->elements[f].value.ptr_char = b.text(t[f]);
        e->elements[3].data_type = QV_CHAR_PTR_ARRAY;
        e->elements[3].value.ptr_array = b.strings({loc});
        return e;
    };
    auto add1 = additional("U5", "P5", "T5");
    struct Case {
        const char* what;
        int stored;  // the list the case starts from, and its rows
        std::vector<qv_structured_data_t*> before;
        rm_attribute_value_t input;
        int result;
        int shown;  // the list then looked at
        std::string after;
    };
    // The result is the id of the list that changed, or 0 when nothing did; an input through
    // CECommentsNew or FRUListNew names the list it went into. An equal list changes nothing. A
    // new comment is compared with the last one: equal to it gives 0, while one equal to an
    // earlier comment is appended again.
    const std::vector<Case> cases = {
        {"an equal CEComments list",
         SE_CEComments,
         {c1, c2},
         rows(SE_CEComments, {c1, c2}),
         0,
         SE_CEComments,
         text({c1, c2})},
        {"another CEComments list",
         SE_CEComments,
         {c1, c2},
         rows(SE_CEComments, {c2}),
         SE_CEComments,
         SE_CEComments,
         text({c2})},
        {"a new comment equal to the last",
         SE_CEComments,
         {c1, c2},
         b.one(SE_CECommentsNew, c2),
         0,
         SE_CEComments,
         text({c1, c2})},
        {"a new comment equal to the first of two",
         SE_CEComments,
         {c1, c2},
         b.one(SE_CECommentsNew, c1),
         SE_CEComments,
         SE_CEComments,
         text({c1, c2, c1})},
        {"a first comment",
         SE_CEComments,
         {},
         b.one(SE_CECommentsNew, c1),
         SE_CEComments,
         SE_CEComments,
         text({c1})},
        {"6-field rows widened against 15-field rows",
         SE_FRUList,
         {fru(u1), fru(u2)},
         rows(SE_FRUList, {fru({.loc = "U1", .part = "P1", .fields = 6}),
                           fru({.loc = "U2", .part = "P2", .fields = 6})}),
         0,
         SE_FRUList,
         text({fru(u1), fru(u2)})},
        {"both replaced, the stored one later",
         SE_FRUList,
         {fru(yes1)},
         rows(SE_FRUList, {fru(yes2)}),
         SE_FRUList,
         SE_FRUList,
         text({fru(yes1)})},
        {"both replaced, the input later",
         SE_FRUList,
         {fru(yes2)},
         rows(SE_FRUList, {fru(yes1)}),
         SE_FRUList,
         SE_FRUList,
         text({fru(yes1)})},
        {"both replaced at the same time",
         SE_FRUList,
         {fru(yes1)},
         rows(SE_FRUList, {fru(yesSame)}),
         SE_FRUList,
         SE_FRUList,
         text({fru(yesSame)})},
        {"only the stored one replaced",
         SE_FRUList,
         {fru(yes1)},
         rows(SE_FRUList, {fru(no)}),
         SE_FRUList,
         SE_FRUList,
         text({fru(yes1)})},
        {"only the input replaced",
         SE_FRUList,
         {fru(no)},
         rows(SE_FRUList, {fru(yes2)}),
         SE_FRUList,
         SE_FRUList,
         text({fru(yes2)})},
        {"more input rows than stored",
         SE_FRUList,
         {fru(u1)},
         rows(SE_FRUList, {fru(u2), fru(yes1)}),
         SE_FRUList,
         SE_FRUList,
         text({fru(u2)})},
        {"a stored list without rows stays empty",
         SE_FRUList,
         {},
         rows(SE_FRUList, {fru(u1)}),
         SE_FRUList,
         SE_FRUList,
         ""},
        {"an input shorter than the stored list",
         SE_FRUList,
         {fru(u1), fru(yes1)},
         rows(SE_FRUList, {fru(u2)}),
         SE_FRUList,
         SE_FRUList,
         text({fru(u2), fru(yes1)})},
        {"a replacement of an unknown location",
         SE_FRUList,
         {fru(u1)},
         b.one(SE_FRUListNew, texts({"U9", "P9", "T9", "yes"})),
         0,
         SE_FRUList,
         text({fru(u1)})},
        {"a replacement of a known location",
         SE_FRUList,
         {fru(u1), fru(u2)},
         b.one(SE_FRUListNew, texts({"U2", "P3", "T3", "yes"})),
         SE_FRUList,
         SE_FRUList,
         text({fru(u1), fru({.loc = "U2",
                             .part = "P2",
                             .replaced = "Yes",
                             .partReplaced = "P3",
                             .time = "T3",
                             .ref = "R1"})})},
        {"a replacement of a 6-field row",
         SE_FRUList,
         {fru({.loc = "U1", .part = "P1", .fields = 6})},
         b.one(SE_FRUListNew, texts({"U1", "P3", "T3", "Yes"})),
         SE_FRUList,
         SE_FRUList,
         text({fru({.loc = "U1",
                    .part = "P1",
                    .replaced = "Yes",
                    .partReplaced = "P3",
                    .time = "T3",
                    .ref = "R1",
                    .fields = 6})})},
        {"an additional row already there",
         SE_FRUListAdditional,
         {add1},
         b.one(SE_FRUListNew, texts({"u5", "p5", "t5", "No"})),
         0,
         SE_FRUListAdditional,
         text({add1})},
        {"an additional row of another time",
         SE_FRUListAdditional,
         {add1},
         b.one(SE_FRUListNew, texts({"U5", "P5", "T6", "No"})),
         SE_FRUListAdditional,
         SE_FRUListAdditional,
         text({add1, texts({"U5", "P5", "T6"})})},
        {"three fields: incomplete",
         SE_FRUList,
         {fru(u1)},
         b.one(SE_FRUListNew, texts({"U1", "P3", "T3"})),
         0,
         SE_FRUList,
         text({fru(u1)})},
        {"no ChangedOriginal: incomplete",
         SE_FRUList,
         {fru(u1)},
         b.one(SE_FRUListNew, texts({"U1", "P3", "T3", nullptr})),
         0,
         SE_FRUList,
         text({fru(u1)})},
        {"a whole FRUListAdditional list of 3-field rows, widened",
         SE_FRUListAdditional,
         {add1},
         rows(SE_FRUListAdditional, {texts({"U6", "P6", "T6"})}),
         SE_FRUListAdditional,
         SE_FRUListAdditional,
         text({additional("U6", "P6", "T6")})},
        {"the same list of 3-field rows",
         SE_FRUListAdditional,
         {add1},
         rows(SE_FRUListAdditional, {texts({"U5", "P5", "T5"})}),
         0,
         SE_FRUListAdditional,
         text({add1})},
        {"a replacement of four fields matched by its location list",
         SE_FRUList,
         {fru({.loc = "U1", .part = "P1", .v3 = {"u1"}})},
         b.one(SE_FRUListNew, texts({"U1", "P3", "T3", "Yes"})),
         SE_FRUList,
         SE_FRUList,
         text({fru({.loc = "U1",
                    .part = "P1",
                    .replaced = "Yes",
                    .partReplaced = "P3",
                    .time = "T3",
                    .ref = "R1"})})},
    };
    // A whole FRU list is merged row by row and keeps the stored length: extra input rows are
    // dropped, stored rows without a counterpart stay, and an empty stored list stays empty. If
    // one row of a pair is marked replaced, it wins. If both are, the later time wins, and at
    // equal times the input does, so P7 takes the place of P1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the starting list in place, so the cases do not depend on each other. FRUListNew
        // has location, part, time and a yes or no: yes records a replacement in the row of that
        // location, no adds a row to FRUListAdditional unless it is there. With the last text
        // missing or null nothing is done.
        r->replaceMyValue(c.stored, rows(c.stored, c.before).rm_value);
        rm_attribute_value_t input = c.input;
        const int result =
            input.rm_attribute_id == SE_CEComments || input.rm_attribute_id == SE_CECommentsNew
                ? r->updateCEComment(&input)
                : r->updateFRUList(&input);
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.after, ListText(r->getMyValues(c.shown).ptr_array));
    }
}

// A new surveillance event turns on its machine's attention LEDs; every
// creation prunes the events over 90 days old.
TEST_F(DefineRoad, CreationSideEffects) {
    // Two events beyond the 90 days that differ in the change counter. Pruning asks for a counter
    // above 0, so one goes and one stays.
    Event old;
    old.origTimestamp = DaysAgo(91);
    old.changeCounter = 5;
    Event kept = old;
    kept.changeCounter = 0;
    start(true, {old, kept});
    const std::string log = "/var/qv/console/";
    qvtest::empty_dir("/var/qv/console");
    std::ofstream(log + "lshwres.out") << "index = 4\n";
    std::ofstream(log + "chhwres.status") << "0";
    Report os = Report::of();
    ASSERT_EQ("ok\n", define(os));
    EXPECT_EQ("", qvtest::slurp(log + "lshwres.log")) << "no LED for an OS event";
    EXPECT_EQ(nullptr, se->findRcpByHandle(&handles[0])) << "pruned at the creation";
    EXPECT_NE(nullptr, se->findRcpByHandle(&handles[1])) << "a counter of 0 is never pruned";
    EXPECT_EQ(2u, StoredHandles().size());
    // The class SURVALNC is what leads to the LED commands; the machine is named without the
    // prefix, as stored.
    Report surv = Report::of(NodeSpec{.errorClass = "SURVALNC", .errorCode = "S1"});
    ASSERT_EQ("ok\n", define(surv));
    EXPECT_EQ("[-m][9117-570*12345][-r][led][-y][sys][-Findex]\n",
              qvtest::slurp(log + "lshwres.log"));
    EXPECT_EQ("[-m][9117-570*12345][-o][s][-v][on][-x][4][-y][sys][-r][led]\n",
              qvtest::slurp(log + "chhwres.log"));
    // A failed LED request does not stop the creation.
    std::ofstream(log + "chhwres.status") << "3";
    Report again = Report::of(NodeSpec{.errorClass = "SURVALNC", .errorCode = "S2"});
    EXPECT_EQ("ok\n", define(again));
    EXPECT_EQ(4u, StoredHandles().size());
}

// A peer console's event: by its service-processor time stamp it updates the
// stored event named in its change list, else it becomes a new event.
TEST_F(DefineRoad, APeerConsolesChange) {
    start(true);
    const char* stamp = "01/02/2020 10:00:00";
    Report stored = Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "P1", .csp = {stamp}});
    qv_resource_handle_t h{};
    ASSERT_EQ("ok\n", define(stored, &h));
    // The peer's copy: closed, with its list of changed names.
    Report peer = Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "P1", .csp = {stamp}});
    // The copy brings two changes, but the change list below names Status and Nodes. The comment
    // is not listed and has to be ignored, which the check on CEComments shows.
    peer.str(SE_Status, "Closed").add(peer.one(SE_CECommentsNew, peer.texts({"n", "t", "s"})));
    // Turns the values into the client library's form; the value pointers are passed on as they
    // are, so the report has to outlive the result.
    auto toMc = [](Report& r) {
        std::vector<mc_attribute_t> out;
        for (rm_attribute_value_t& v : r.values)
            out.push_back({const_cast<char*>(sePersAttrs[v.rm_attribute_id].pName),
                           v.rm_attribute_id, v.rm_data_type, v.rm_value});
        return out;
    };
    // The change list has the shape in which ConfigChangedName is reported: a count, then the
    // names.
    qv_structured_data_t* ccn = peer.sd(2);
    ccn->elements[0].data_type = QV_INT32;
    ccn->elements[0].value.val_int32 = 2;
    ccn->elements[1].data_type = QV_CHAR_PTR_ARRAY;
    ccn->elements[1].value.ptr_array = peer.strings({"Status", "Nodes"});
    mc_attribute_t changed{
        const_cast<char*>("ConfigChangedName"), SR_ConfigChangedName, QV_SD_PTR, {}};
    changed.mc_at_value.ptr_sd = ccn;
    std::vector<mc_attribute_t> values = toMc(peer);
    EXPECT_EQ(0, se->intChangeResource(&changed, values.data(), unsigned(values.size())));
    EXPECT_EQ(1u, StoredHandles().size());
    EXPECT_EQ("Closed", StoredField(h, "Status"));
    const qv_array_t* comments = list(h, SE_CEComments);
    EXPECT_EQ(0u, comments ? comments->element_count : 0u) << "a name not in the list";
    // Another time stamp: a new event.
    Report other = Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "P1", .csp = {"x"}});
    values = toMc(other);
    EXPECT_EQ(0, se->intChangeResource(nullptr, values.data(), unsigned(values.size())));
    EXPECT_EQ(2u, StoredHandles().size());
}

// A console pulls a peer's events whole (defines) and, told of them later,
// each by its handle (a change).  An event with no service-processor time,
// or an empty one, is not named by that time: each change finds the copy the
// whole pull stored, by its report time and code, so the console keeps one
// copy of each and each copy takes its own event's change.
TEST_F(DefineRoad, PeerEventsPulledWholeThenByTheirNoticesStayOneEventEach) {
    // An empty list and a list with one empty text both mean that there is no service-processor
    // time. If the empty text were used as a key, both events would share it and the second notice
    // could find the first event.
    const std::vector<const char*> noTimes[] = {{}, {""}};
    for (const std::vector<const char*>& csp : noTimes) {
        SCOPED_TRACE(csp.empty() ? "no time" : "an empty time");
        start(true);
        const std::string stamp = DaysAgo(0);
        // Both events have the same report time; the error code is what tells P0 from P1.
        auto peerEvent = [&](const char* code) {
            return Report::of(NodeSpec{
                .errorClass = "CECCSP", .errorCode = code, .orig = stamp.c_str(), .csp = csp});
        };
        const char* codes[] = {"P0", "P1"};
        qv_resource_handle_t made[2]{};
        for (int i = 0; i < 2; ++i) {
            Report whole = peerEvent(codes[i]);
            ASSERT_EQ("ok\n", define(whole, &made[i]));
        }
        ASSERT_EQ(2u, StoredHandles().size());
        for (const char* code : codes) {
            Report notice = peerEvent(code);
            notice.str(SE_Status, "Closed");
            std::vector<mc_attribute_t> values;
            for (rm_attribute_value_t& v : notice.values)
                values.push_back({const_cast<char*>(sePersAttrs[v.rm_attribute_id].pName),
                                  v.rm_attribute_id, v.rm_data_type, v.rm_value});
            EXPECT_EQ(0, se->intChangeResource(nullptr, values.data(), unsigned(values.size())));
        }
        EXPECT_EQ(2u, StoredHandles().size()) << "a second copy of a pulled event";
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ("Closed", StoredField(made[i], "Status"))
                << codes[i] << ": its change went to another event";
        // The next case on an empty table.
        TearDown();
        // Makes the directories again after the manager was deleted; start() at the top of the
        // loop then works on an empty registry.
        SetUp();
    }
}

// The matching index follows every write: after defines, an update that
// adds a node entry, attribute sets, an undefine, a peer's new event, a
// write to the table behind the daemon's back and a restart, it holds what
// a fresh read of the table holds, and each report finds the event the
// selections over the whole table find.
TEST_F(DefineRoad, TheMatchingIndexFollowsEveryWrite) {
    start(true);
    auto nodesOf = [](Report& r) {
        for (const rm_attribute_value_t& v : r.values)
            if (v.rm_attribute_id == SE_Nodes) return v.rm_value;
        return qv_value_t{};
    };
    const qv_resource_handle_t zero{};
    std::vector<qv_resource_handle_t> made(4);
    // Each report is looked for in another way later on: A by its node handles and status, B by
    // its code and FRU, C by its CECCSP time, D by report time and sequence number.
    Report a = Report::of(NodeSpec{.errorCode = "A1", .osType = "ULX", .handle = handleOf(1)});
    Report b = std::move(Report::of(NodeSpec{.errorCode = "B1"}).frus({FruSpec{}}));
    Report c = Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "C1", .csp = {"t1"}});
    Report d = Report::of(NodeSpec{.errorCode = "D1", .orig = "o1", .seq = 3});
    ASSERT_EQ("ok\n", define(a, &made[0]));
    ASSERT_EQ("ok\n", define(b, &made[1]));
    ASSERT_EQ("ok\n", define(c, &made[2]));
    ASSERT_EQ("ok\n", define(d, &made[3]));
    inStep("after the defines");
    // The number of times the index was rebuilt from the whole table. Later counts are compared
    // with it, so it is taken after the defines.
    const unsigned fullReads = se->getMatchIndex().rebuilds();

    // A's problem reported by a second partition: a node entry with its
    // handle.
    Report second = Report::of(
        NodeSpec{.errorCode = "A1", .osType = "ULX", .host = "lpar2", .handle = handleOf(2)});
    qv_resource_handle_t h{};
    ASSERT_EQ("ok\n", define(second, &h));
    ASSERT_EQ(0, memcmp(&made[0], &h, sizeof h)) << "a duplicate";
    ASSERT_EQ(2u, entries(made[0]));
    // A closed by a set, B's node entry given another code by an update.
    EXPECT_EQ(kOk, set(event(made[0]), {Str(SE_Status, "Closed")}));
    Report b2 = Report::of(NodeSpec{.errorCode = "B2"});
    ServiceEventRcp* rb = event(made[1]);
    ASSERT_NE(nullptr, rb);
    rb->replaceMyValue(SE_Nodes, nodesOf(b2));
    rb->putMyData();
    // C undefined; the peer's copy of it comes back as a new event.
    UndefineResp u;
    se->undefineResources(&u, nullptr, &made[2], 1);
    EXPECT_EQ("ok\ncomplete\n", u.all());
    Report cpeer = Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "C1", .csp = {"t1"}});
    Report cprobe = Report::of(NodeSpec{.errorClass = "CECCSP", .errorCode = "C1", .csp = {"t1"}});
    // C must be gone from the index as well as from the table; otherwise the change would go to a
    // missing event instead of making a new one.
    EXPECT_FALSE(se->getResource(cprobe.values.data(), unsigned(cprobe.values.size()), 0, &h));
    std::vector<mc_attribute_t> mc;
    for (rm_attribute_value_t& v : cpeer.values)
        mc.push_back({const_cast<char*>(sePersAttrs[v.rm_attribute_id].pName), v.rm_attribute_id,
                      v.rm_data_type, v.rm_value});
    ASSERT_EQ(0, se->intChangeResource(nullptr, mc.data(), unsigned(mc.size())));
    ASSERT_EQ(4u, StoredHandles().size());
    EXPECT_EQ(fullReads, se->getMatchIndex().rebuilds()) << "each write followed, none re-read all";
    inStep("after the sets, the undefine and the peer's event");

    // D's report time rewritten in the table by another writer.
    Report d2 = Report::of(NodeSpec{.errorCode = "D1", .orig = "o2", .seq = 3});
    {
        // Writes through the table object and not through an event's cache. The index has to
        // notice the change by itself at the next search, where one more rebuild is counted.
        qv_value_t key{}, nodes = nodesOf(d2);
        key.ptr_rsrc_handle = &made[3];
        char* names[] = {const_cast<char*>("Nodes")};
        qv_value_t* places[] = {&nodes};
        qv_data_type_t types[] = {QV_SD_PTR_ARRAY};
        se->getTable()->setFieldsByKey(key, QV_RSRC_HANDLE_PTR, names, places, types, 1);
    }

    // Each report with the event it belongs to (-1: none, 4: the peer's).
    Report openA = Report::of(NodeSpec{.errorCode = "A1", .osType = "ULX"});
    Report closedA = std::move(
        Report::of(NodeSpec{.errorCode = "A1", .osType = "ULX"}).str(SE_Status, "Closed"));
    Report byHandle =
        Report::of(NodeSpec{.errorCode = "A1", .osType = "ULX", .handle = handleOf(2)});
    Report oldB = std::move(Report::of(NodeSpec{.errorCode = "B1"}).frus({FruSpec{}}));
    Report newB = std::move(Report::of(NodeSpec{.errorCode = "B2"}).frus({FruSpec{}}));
    Report oldD = Report::of(NodeSpec{.errorCode = "D1", .orig = "o1", .seq = 3});
    Report newD = Report::of(NodeSpec{.errorCode = "D1", .orig = "o2", .seq = 3});
    // The old keys must lead nowhere and the new ones to the event: B1 and the time o1 find
    // nothing, B2 and o2 find B and D. A was closed, so a report without a status, taken as open,
    // no longer belongs to it.
    struct {
        const char* what;
        Report* report;
        int mode;
        int answer;
    } cases[] = {
        {"A is closed: an open report is new", &openA, 1, -1},
        {"a closed report finds A", &closedA, 1, 0},
        {"the second node's handle finds A", &byHandle, 1, 0},
        {"B's old code", &oldB, 1, -1},
        {"B's new code", &newB, 1, 1},
        {"the peer's CECCSP event", &cprobe, 0, 4},
        {"D's old report time", &oldD, 0, -1},
        {"D's new report time", &newD, 0, 3},
    };
    auto check = [&](const char* when) {
        for (auto& k : cases) {
            SCOPED_TRACE(std::string(when) + ": " + k.what);
            qv_resource_handle_t got = zero;
            const bool found = se->getResource(k.report->values.data(),
                                               unsigned(k.report->values.size()), k.mode, &got);
            // The answer is the index into made. The peer's event got a handle that is not in
            // made, so a find outside it is counted as 4. made[2] is C, which was undefined.
            int answer = -1;
            for (size_t i = 0; found && i < made.size(); ++i)
                if (memcmp(&made[i], &got, sizeof got) == 0) answer = int(i);
            if (found && answer < 0) answer = 4;
            EXPECT_EQ(k.answer, answer);
        }
    };
    check("running");
    EXPECT_EQ(fullReads + 1, se->getMatchIndex().rebuilds()) << "the other writer seen once";
    inStep("after the other writer");

    delete rmcp;
    rmcp = nullptr;
    start(true);
    inStep("after a restart");
    check("after a restart");
    // B2 is the code written into B's entry above, so this define is a repeat of B and adds no
    // row: A, B, D and the peer's event remain.
    ASSERT_EQ("ok\n", define(newB, &h));
    EXPECT_EQ(0, memcmp(&made[1], &h, sizeof h));
    EXPECT_EQ(4u, StoredHandles().size()) << "duplicates after the restart, no new event";
}

// With many stored events that share what the index keys, the rows it names
// go to the registry a batch at a time: each report finds the event the
// selections over the whole table find (the first in the table's order of
// those that take it), and pruning removes what it removes there.
TEST_F(DefineRoad, TheIndexAnswersAsTheWholeTable) {
    start(true);
    std::deque<Report> reports;
    auto defineNew = [&](Report r) {
        reports.push_back(std::move(r));
        qv_resource_handle_t h{};
        EXPECT_EQ("ok\n", define(reports.back(), &h));
        return h;
    };
    // 150 events of one class, code and OS type, told apart by their FRU.
    for (int i = 0; i < 150; ++i) {
        // 50 locations times 3 parts: i = 57 gives U7 and P1. Each pair occurs once, so one FRU
        // leads to one event, while all 150 share their class, code and type.
        const std::string loc = "U" + std::to_string(i % 50), part = "P" + std::to_string(i / 50);
        Report r = Report::of(NodeSpec{.errorCode = "T1", .seq = 1});
        r.frus({FruSpec{.loc = r.text(loc), .part = r.text(part)}});
        if (i % 40 == 0) {
            // A node handle of an unusual type: a row the index names for
            // every selection.
            qv_structured_data_t* e = r.values[1].rm_value.ptr_array->elements[0].ptr_sd;
            // Happens for i = 0, 40, 80 and 120. Two of the probes, U0 with P0 and U40 with P0,
            // look for such rows.
            e->elements[NF_ResourceHandle].data_type = QV_UINT32;
            e->elements[NF_ResourceHandle].value.val_uint32 = 5;
        }
        defineNew(std::move(r));
    }
    // Two events without FRUs that both take a report without FRUs: the
    // first had a FRU while the second was defined.
    Report bare = Report::of(NodeSpec{.errorCode = "T1", .seq = 1});
    // The goal is two stored events that both match a report without FRUs. A plain second define
    // would be taken as a repeat of the first, so the first gets a FRU for the time being, the
    // second is defined, and then the first gets an empty list. The search then has to choose the
    // first in table order.
    const qv_resource_handle_t e1 = defineNew(Report::of(NodeSpec{.errorCode = "T1", .seq = 1}));
    ServiceEventRcp* r1 = event(e1);
    ASSERT_NE(nullptr, r1);
    Report fru;
    fru.frus({FruSpec{.loc = "X", .part = "X"}});
    Report none;
    none.frus({});
    r1->replaceMyValue(SE_FRUList, fru.values[0].rm_value);
    r1->putMyData();
    defineNew(Report::of(NodeSpec{.errorCode = "T1", .seq = 1}));
    r1 = event(e1);
    r1->replaceMyValue(SE_FRUList, none.values[0].rm_value);
    r1->putMyData();
    // 70 CECCSP events of one service-processor time, 70 reports of one
    // report time and sequence number, each of its own code.
    for (int i = 0; i < 70; ++i) {
        // of() adds the node list last, so values.back() is that list, and its entry is given a
        // code of its own. The time stamp t is shared by the 70 events, so a change search for t
        // has many candidates.
        Report c = Report::of(NodeSpec{.errorClass = "CECCSP", .csp = {"t"}});
        c.values.back()
            .rm_value.ptr_array->elements[0]
            .ptr_sd->elements[NF_ErrorCode]
            .value.ptr_char = c.text("C" + std::to_string(i));
        defineNew(std::move(c));
        // The same with report time o and sequence number 9: here the code decides which of the 70
        // is meant.
        Report o = Report::of(NodeSpec{.orig = "o", .seq = 9});
        o.values.back()
            .rm_value.ptr_array->elements[0]
            .ptr_sd->elements[NF_ErrorCode]
            .value.ptr_char = o.text("O" + std::to_string(i));
        defineNew(std::move(o));
    }
    // 150 with a FRU, 2 without, and 70 of each of the last two kinds.
    ASSERT_EQ(292u, StoredHandles().size());

    auto withFru = [](const char* loc, const char* part) {
        Report r = Report::of(NodeSpec{.errorCode = "T1", .seq = 1});
        r.frus({FruSpec{.loc = loc, .part = part}});
        return r;
    };
    auto coded = [](NodeSpec n, const char* code) {
        n.errorCode = code;
        return Report::of(n);
    };
    // Hits and misses of each kind: 0 to 4 by FRU, with U7 and P9 stored nowhere; 5 without a FRU,
    // for the pair above; 6 and 7 by service-processor time, u being unknown; 8 to 10 by report
    // time, the last with a code that no event has.
    std::deque<Report> probes;
    probes.push_back(withFru("U7", "P2"));
    probes.push_back(withFru("U0", "P0"));
    probes.push_back(withFru("U40", "P0"));
    probes.push_back(withFru("U49", "P0"));
    probes.push_back(withFru("U7", "P9"));
    probes.push_back(Report::of(NodeSpec{.errorCode = "T1", .seq = 1}));
    probes.push_back(coded(NodeSpec{.errorClass = "CECCSP", .csp = {"t"}}, "any"));
    probes.push_back(coded(NodeSpec{.errorClass = "CECCSP", .csp = {"u"}}, "C3"));
    probes.push_back(coded(NodeSpec{.orig = "o", .seq = 9}, "O69"));
    probes.push_back(coded(NodeSpec{.orig = "o", .seq = 9}, "O0"));
    probes.push_back(coded(NodeSpec{.orig = "o", .seq = 9}, "none"));
    for (Report& p : probes) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE("probe " + std::to_string(&p - &probes[0]) + " mode " +
                         std::to_string(mode));
            qv_resource_handle_t indexed{}, whole{};
            const bool a =
                se->getResource(p.values.data(), unsigned(p.values.size()), mode, &indexed);
            // With the bypass on, the same search goes over the whole table, and that answer is
            // the measure for the indexed one. The bypass is a state of the index and has to be
            // taken off before the next probe.
            se->getMatchIndex().setBypass(true);
            const bool b =
                se->getResource(p.values.data(), unsigned(p.values.size()), mode, &whole);
            se->getMatchIndex().setBypass(false);
            EXPECT_EQ(b, a);
            EXPECT_EQ(0, memcmp(&whole, &indexed, sizeof whole));
        }
    }
    // Found where expected (define mode), so the table above compared
    // answers and not only misses.
    qv_resource_handle_t h{};
    auto finds = [&](size_t i, int mode) {
        return se->getResource(probes[i].values.data(), unsigned(probes[i].values.size()), mode,
                               &h);
    };
    EXPECT_TRUE(finds(0, 1));
    EXPECT_TRUE(finds(1, 1)) << "an event the index names for every selection";
    EXPECT_FALSE(finds(4, 1));
    EXPECT_TRUE(finds(8, 0));

    // Pruning: 80 of the events made 91 days old; the next creation prunes
    // those with a change counter above 0 (the console's first event has 0).
    const std::string old = DaysAgo(91);
    std::vector<qv_resource_handle_t> all = StoredHandles(), aged(all.begin(), all.begin() + 80);
    std::vector<qv_resource_handle_t> prunable;
    for (const qv_resource_handle_t& a : aged) {
        ServiceEventRcp* r = event(a);
        ASSERT_NE(nullptr, r);
        // An event with counter 0 is not pruned. At most one of the 80 can have it, the first that
        // drew a number from the console, hence at least 79 below.
        if (r->getMyValues(SE_ChangeCounter).val_uint32 > 0) prunable.push_back(a);
        qv_array_t* nodes = r->getMyValues(SE_Nodes).ptr_array;
        Report stamp;
        // The text belongs to stamp, which lives to the end of this round; putMyData writes the
        // row before that, while the text is still there.
        nodes->elements[0].ptr_sd->elements[NF_OrigTimestamp].value.ptr_char = stamp.text(old);
        r->putMyData();
    }
    ASSERT_GE(prunable.size(), 79u);
    defineNew(Report::of(NodeSpec{.errorCode = "NEW"}));
    // The new event triggers the pruning and is itself added: with 79 prunable events 292 - 79 + 1
    // = 214 rows are left.
    EXPECT_EQ(292u - prunable.size() + 1u, StoredHandles().size());
    for (const qv_resource_handle_t& a : prunable) EXPECT_EQ(nullptr, se->findRcpByHandle(&a));
}

// A new event's row goes past the last stored row of this node (an add in
// the middle of the table would move every row after it), across undefines
// and a restart; each report still finds its own event, the index stays in
// step, and an id with no room left above it leaves the new handle as made.
TEST_F(DefineRoad, NewEventsGoPastTheLastRowOfTheirNode) {
    start(true);
    // Compares with the library's order for handles, the same order that decides later whether a
    // handle lies below the top row.
    auto same = [](const qv_resource_handle_t& a, const qv_resource_handle_t& b) {
        return cu_rsrc_hndl_cmp_1(&a, &b) == 0;
    };
    std::deque<Report> reports;
    std::vector<qv_resource_handle_t> made;
    auto defineNew = [&](int code) {
        // The code text is owned by the report before, reports.back(); that is why an empty report
        // is put in first. The report of made[i] is therefore reports[i + 1].
        reports.push_back(
            Report::of(NodeSpec{.errorCode = reports.back().text("N" + std::to_string(code))}));
        qv_resource_handle_t h{};
        EXPECT_EQ("ok\n", define(reports.back(), &h));
        return h;
    };
    reports.push_back(Report{});
    auto isLast = [&](const qv_resource_handle_t& h, const char* when) {
        // Rows come back in table order, so the newest event being last shows that the add did not
        // have to move other rows.
        const auto stored = StoredHandles();
        ASSERT_FALSE(stored.empty()) << when;
        EXPECT_TRUE(same(h, stored.back())) << when << ": the new row last";
    };
    for (int i = 0; i < 8; ++i) {
        made.push_back(defineNew(i));
        isLast(made.back(), "a new event");
    }
    EXPECT_EQ(8u, StoredHandles().size());

    // Undefined: the last and one in the middle; the next new one goes past
    // the rows left.
    UndefineResp u;
    // With the last row gone the next event has to go past made[6], now the last, and the gap left
    // by made[3] is not filled.
    qv_resource_handle_t gone[] = {made[7], made[3]};
    se->undefineResources(&u, nullptr, gone, 2);
    EXPECT_EQ("ok\nok\ncomplete\n", u.all());
    made.push_back(defineNew(8));
    isLast(made.back(), "after the undefines");
    inStep("after the undefines");
    // Each report with its own event; the undefined ones' reports are new.
    auto check = [&](const char* when) {
        // The reports of events 3 and 7 have to find nothing, the others their own event.
        // Searching does not define them, so check can be run repeatedly.
        for (size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ": N" + std::to_string(i));
            qv_resource_handle_t got{};
            Report& r = reports[i + 1];
            const bool found = se->getResource(r.values.data(), unsigned(r.values.size()), 1, &got);
            const bool undefined = i == 3 || i == 7;
            EXPECT_EQ(!undefined, found);
            if (found) {
                EXPECT_TRUE(same(made[i], got));
            }
        }
    };
    check("running");

    delete rmcp;
    rmcp = nullptr;
    start(true);
    inStep("after a restart");
    check("after a restart");
    made.push_back(defineNew(9));
    isLast(made.back(), "after a restart");
    check("a new event after the restart");
    // 8 events, 2 undefined, 2 more made since: 8 rows.
    EXPECT_EQ(8u, StoredHandles().size());

    // A row of this node at the top of the id range: no room above it.
    qv_resource_handle_t top = made.back();
    // Both low id words are set to their highest value, so adding one to them has no result that
    // still lies above this row.
    top.id.id3 = top.id.id4 = 0xffffffffu;
    {
        Report r = Report::of(NodeSpec{.errorCode = "TOP"});
        char* names[] = {const_cast<char*>("ResourceHandle"), const_cast<char*>("Nodes")};
        qv_value_t key{}, nodes{};
        // The row is added straight to the table with two columns. key also serves as the value of
        // ResourceHandle, its address being in places.
        key.ptr_rsrc_handle = &top;
        for (const rm_attribute_value_t& v : r.values)
            if (v.rm_attribute_id == SE_Nodes) nodes = v.rm_value;
        qv_value_t* places[] = {&key, &nodes};
        qv_data_type_t types[] = {QV_RSRC_HANDLE_PTR, QV_SD_PTR_ARRAY};
        se->getTable()->addRow(names, places, types, 2);
    }
    const qv_resource_handle_t below = defineNew(10);
    made.push_back(below);
    EXPECT_LT(cu_rsrc_hndl_cmp_1(&below, &top), 0) << "made at random, below the top row";
    EXPECT_TRUE(same(top, StoredHandles().back()));
    // The 8 rows from before, the top row and the new one.
    EXPECT_EQ(10u, StoredHandles().size());
    inStep("after the top row");
    check("after the top row");
}
