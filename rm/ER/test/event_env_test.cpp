// The ZAZI_ environment of an event, which response scripts read: every
// entry's name, order and value form, as one table over built events; and
// the structured value a condition keeps of an event's attribute.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>

#include "Event.h"
#include "evtest.h"

using evtest::Entries;
using evtest::Entry;
using evtest::EventSpec;
using evtest::Store;

namespace {

// Its id words run from 0x300 to 0x303, apart from the 0x100 and 0x200 that MakeEvent gives the
// condition and the resource, so a mixed-up handle shows in the expected text.
const qv_resource_handle_t kResponse = evtest::Handle(0x300);

// The event is built without a daemon object (null rmcp) and deleted on return, so the entries are
// copied into strings first. Without a responseName the setter is not called at all.
std::vector<std::string> Env(const EventSpec& spec, const char* responseName = nullptr) {
    std::unique_ptr<evrespd::Event> e(evtest::MakeEvent(spec, kResponse, nullptr));
    if (responseName != nullptr) e->setEventResponseName(responseName);
    return Entries(e->getEnvironment());
}

// The whole list is compared at once, so an added, missing or moved entry fails the test even when
// each value is right.
TEST(EventEnv, EntriesInTheirOrder) {
    Store s;
    EventSpec spec;
    spec.nodeNames = s.texts({"alpha", "beta"});
    spec.severity = 2;
    // The quotes are here to show that a resource name gets a blank in place of each one: the
    // expected entry has two blanks before hi and one after it. The text value in
    // ValueOfEveryType, in contrast, keeps its quotes.
    spec.resourceName = "say \"hi\"";
    const std::vector<std::string> env = Env(spec, "resp1");
    // A handle is written with its header in two halves, low half first: 0x00010002 gives 0x0002
    // 0x0001, followed by the four id words. The time is seconds and microseconds without padding,
    // so 250 stays 250. Display names left null in the EventSpec give the Unknown_ texts, and the
    // response name stands last.
    const std::vector<std::string> expected = {
        "ZAZI_COND_HANDLE=0x0002 0x0001 0x00000100 0x00000101 0x00000102 0x00000103",
        "ZAZI_COND_NAME=cond",
        "ZAZI_NODE_NAME=node1",
        "ZAZI_NODE_NAMELIST={alpha,beta}",
        "ZAZI_COND_SEVERITYID=2",
        "ZAZI_COND_SEVERITY=",
        "ZAZI_ER_HANDLE=0x0002 0x0001 0x00000300 0x00000301 0x00000302 0x00000303",
        "ZAZI_RSRC_HANDLE=0x0002 0x0001 0x00000200 0x00000201 0x00000202 0x00000203",
        "ZAZI_RSRC_NAME=say  hi ",
        "ZAZI_RSRC_CLASS_NAME=Unknown_ClassDispName",
        "ZAZI_RSRC_CLASS_PNAME=Zyb.Sample",
        "ZAZI_TIME=1700000000,250",
        "ZAZI_TYPEID=0",
        "ZAZI_TYPE=",
        "ZAZI_RSRC_TYPE=0",
        "ZAZI_EXPR=Value > 1",
        "ZAZI_ATTR_NAME=Unknown_DynAttrDispName",
        "ZAZI_ATTR_PNAME=Value",
        "ZAZI_DATA_TYPE=QV_INT32",
        "ZAZI_VALUE=7",
        "ZAZI_ER_NAME=resp1"};
    EXPECT_EQ(expected, env);
}

// Each row changes only severity, flags and node names, and the other fields keep the EventSpec
// defaults.
TEST(EventEnv, SeveritiesKindsAndNodeLists) {
    // The expected ids are text because they are compared with environment entries. Severities 0
    // to 2 appear as they are and 7 becomes 3. Flag 1 sets the type id, and flag 64 alone gives
    // resource type 2, but together with 2048 it gives 1, so the order in which the two flags are
    // tested matters.
    struct Row {
        unsigned severity, flags;
        const char* severityId;
        const char* typeId;
        const char* rsrcType;
        bool nodes;
        const char* nodeList;
    } rows[] = {
        {0, 0, "0", "0", "0", false, "{}"},
        {1, 1, "1", "1", "0", false, "{}"},           // a rearm event
        {7, 0, "3", "0", "0", true, "{alpha,beta}"},  // an unknown severity
        {2, 64, "2", "0", "2", false, "{}"},          // the resource was undefined
        {0, 2048 | 64, "0", "0", "1", false, "{}"},   // both flags: a new resource
    };
    for (const Row& r : rows) {
        // The Store is made before the event and outlives it, since the node array handed to Env
        // lies in it.
        Store s;
        EventSpec spec;
        spec.severity = r.severity;
        spec.flags = r.flags;
        // Rows without nodes pass a null array, and the entry is still expected, as an empty list
        // in braces.
        if (r.nodes) spec.nodeNames = s.texts({"alpha", "beta"});
        const auto env = Env(spec);
        // A failure is labelled with the row's numbers, for example 0/2112 for the last row, whose
        // flags are 2048 + 64.
        SCOPED_TRACE(std::to_string(r.severity) + "/" + std::to_string(r.flags));
        EXPECT_EQ(r.severityId, Entry(env, "ZAZI_COND_SEVERITYID"));
        EXPECT_EQ(r.typeId, Entry(env, "ZAZI_TYPEID"));
        EXPECT_EQ(r.rsrcType, Entry(env, "ZAZI_RSRC_TYPE"));
        EXPECT_EQ(r.nodeList, Entry(env, "ZAZI_NODE_NAMELIST"));
        EXPECT_EQ("", Entry(env, "ZAZI_COND_SEVERITY")) << "no catalogue lookup without a daemon";
    }
}

// One event is built per row, and three entries are checked: the data type, the value and, for
// structured data, the list of field types. A null in the table means the entry must be absent,
// which is not the same as an empty one.
TEST(EventEnv, ValueOfEveryType) {
    Store s;
    const qv_resource_handle_t h = evtest::Handle(0x10);
    // Store has helpers only for 32-bit integers and pointers, so values of the other widths are
    // filled in by hand.
    qv_value_t f32{}, f64{}, u64{}, i64{};
    f32.val_float32 = 1.5f;
    f64.val_float64 = 1e300;
    u64.val_uint64 = UINT64_MAX;
    i64.val_int64 = -5;
    qv_value_t big{};
    // 0.5 serves as the float field inside a structure, where its short text 0.500000 can be
    // compared directly.
    big.val_float64 = 0.5;
    // The array element points at h itself, so h has to stay in scope while the rows are used.
    std::vector<qv_value_t> handles = {Store::Ptr(const_cast<qv_resource_handle_t*>(&h))};
    // QV_UNKNOWN has a type entry but no value, while QV_NONE and code 23 have neither. Binaries
    // are grouped by four bytes, so five bytes give 0x01020304 0x05, and an empty binary has no
    // value entry although an empty array gives {}. Inside a structure text is quoted, an empty
    // binary or unknown field leaves its place blank between commas, and a QV_NONE field vanishes
    // from both lists. A handle array has a value only inside a structure, with the header as one
    // word.
    struct Row {
        const char* what;
        qv_data_type_t type;
        qv_value_t value;
        const char* dataType;  // null: no entry
        const char* value_;    // null: no entry
        const char* sdTypes;   // null: no entry
    } rows[] = {
        {"unknown", QV_UNKNOWN, {}, "QV_UNKNOWN", nullptr, nullptr},
        {"none", QV_NONE, {}, nullptr, nullptr, nullptr},
        {"code 23", qv_data_type_t(23), {}, nullptr, nullptr, nullptr},
        {"int32", QV_INT32, Store::I32(-3), "QV_INT32", "-3", nullptr},
        {"uint32", QV_UINT32, Store::U32(4000000000u), "QV_UINT32", "4000000000", nullptr},
        {"int64", QV_INT64, i64, "QV_INT64", "-5", nullptr},
        {"uint64", QV_UINT64, u64, "QV_UINT64", "18446744073709551615", nullptr},
        {"float32", QV_FLOAT32, f32, "QV_FLOAT32", "1.500000", nullptr},
        {"float64", QV_FLOAT64, f64, "QV_FLOAT64", nullptr, nullptr},  // checked below
        {"text", QV_CHAR_PTR, Store::Ptr(s.text("a \"b\"")), "QV_CHAR_PTR", "a \"b\"", nullptr},
        {"binary 0", QV_BINARY_PTR, Store::Ptr(s.binary({})), "QV_BINARY_PTR", nullptr, nullptr},
        {"binary 1", QV_BINARY_PTR, Store::Ptr(s.binary({0xab})), "QV_BINARY_PTR", "0xab", nullptr},
        {"binary 2", QV_BINARY_PTR, Store::Ptr(s.binary({1, 2})), "QV_BINARY_PTR", "0x0102",
         nullptr},
        {"binary 3", QV_BINARY_PTR, Store::Ptr(s.binary({1, 2, 3})), "QV_BINARY_PTR", "0x010203",
         nullptr},
        {"binary 4", QV_BINARY_PTR, Store::Ptr(s.binary({1, 2, 3, 4})), "QV_BINARY_PTR",
         "0x01020304", nullptr},
        {"binary 5", QV_BINARY_PTR, Store::Ptr(s.binary({1, 2, 3, 4, 5})), "QV_BINARY_PTR",
         "0x01020304 0x05", nullptr},
        {"binary 9", QV_BINARY_PTR, Store::Ptr(s.binary({1, 2, 3, 4, 5, 6, 7, 8, 0xff})),
         "QV_BINARY_PTR", "0x01020304 0x05060708 0xff", nullptr},
        {"handle", QV_RSRC_HANDLE_PTR, Store::Ptr(const_cast<qv_resource_handle_t*>(&h)),
         "QV_RSRC_HANDLE_PTR", "0x0002 0x0001 0x00000010 0x00000011 0x00000012 0x00000013",
         nullptr},
        {"uint32 array", QV_UINT32_ARRAY, Store::Ptr(s.u32s({1, 2})), "QV_UINT32_ARRAY", "{1,2}",
         nullptr},
        {"empty array", QV_INT32_ARRAY, Store::Ptr(s.u32s({})), "QV_INT32_ARRAY", "{}", nullptr},
        {"text array", QV_CHAR_PTR_ARRAY, Store::Ptr(s.texts({"x", "y z"})), "QV_CHAR_PTR_ARRAY",
         "{\"x\",\"y z\"}", nullptr},
        {"handle array", QV_RSRC_HANDLE_PTR_ARRAY, Store::Ptr(s.fromVector(handles)),
         "QV_RSRC_HANDLE_PTR_ARRAY", nullptr, nullptr},
        {"sd example", QV_SD_PTR,
         Store::Ptr(s.sd({Store::F(QV_INT32, Store::I32(5)),
                          Store::F(QV_UINT32_ARRAY, Store::Ptr(s.u32s({1, 2}))),
                          Store::F(QV_FLOAT64, big)})),
         "QV_SD_PTR", "[5,{1,2},0.500000]", "QV_INT32,QV_UINT32_ARRAY,QV_FLOAT64"},
        {"sd without fields", QV_SD_PTR, Store::Ptr(s.sd({})), "QV_SD_PTR", "[]", ""},
        {"sd with an array first", QV_SD_PTR,
         Store::Ptr(s.sd({Store::F(QV_CHAR_PTR_ARRAY, Store::Ptr(s.texts({"q"}))),
                          Store::F(QV_CHAR_PTR, Store::Ptr(s.text("t"))),
                          Store::F(QV_BINARY_PTR, Store::Ptr(s.binary({}))), Store::F(QV_NONE, {}),
                          Store::F(QV_UNKNOWN, {})})),
         "QV_SD_PTR", "[{\"q\"},\"t\",,]",
         "QV_CHAR_PTR_ARRAY,QV_CHAR_PTR,QV_BINARY_PTR,QV_UNKNOWN"},
        {"sd with handles", QV_SD_PTR,
         Store::Ptr(s.sd({Store::F(QV_RSRC_HANDLE_PTR_ARRAY, Store::Ptr(s.fromVector(handles))),
                          Store::F(QV_INT32_ARRAY, Store::Ptr(s.u32s({})))})),
         "QV_SD_PTR", "[{0x00010002 0x00000010 0x00000011 0x00000012 0x00000013},{}]",
         "QV_RSRC_HANDLE_PTR_ARRAY,QV_INT32_ARRAY"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EventSpec spec;
        spec.type = r.type;
        spec.value = r.value;
        const auto env = Env(spec);
        // Entry sets this on each call, found or not, so one variable can serve the three lookups
        // as long as it is tested before the next one.
        bool has = false;
        const std::string type = Entry(env, "ZAZI_DATA_TYPE", &has);
        // Presence is tested apart from the text because Entry returns an empty string for a
        // missing entry too. The structure without fields depends on this: its field-type entry
        // must exist and be empty.
        EXPECT_EQ(r.dataType != nullptr, has);
        if (r.dataType != nullptr) {
            EXPECT_EQ(r.dataType, type);
        }
        const std::string value = Entry(env, "ZAZI_VALUE", &has);
        // The table holds null for this row although the entry must exist, so it is taken out of
        // the general check. Its length is compared instead of its digits: 301 before the point,
        // then the point and six decimals, 308 in all.
        if (r.type == QV_FLOAT64) {
            EXPECT_TRUE(has);
            EXPECT_EQ(301u + 7u, value.size()) << value;  // 1e300 in full, six decimals
        } else {
            EXPECT_EQ(r.value_ != nullptr, has) << value;
            if (r.value_ != nullptr) {
                EXPECT_EQ(r.value_, value);
            }
        }
        const std::string sdTypes = Entry(env, "ZAZI_SD_DATA_TYPES", &has);
        EXPECT_EQ(r.sdTypes != nullptr, has);
        if (r.sdTypes != nullptr) {
            EXPECT_EQ(r.sdTypes, sdTypes);
            // The value entry comes before the field-type entry.
            size_t v = 0, t = 0;
            // Searching backwards from position 0 can match only at the start of the entry, which
            // makes this a prefix test. The equals sign keeps longer names from matching.
            for (size_t i = 0; i < env.size(); ++i) {
                if (env[i].rfind("ZAZI_VALUE=", 0) == 0) v = i;
                if (env[i].rfind("ZAZI_SD_DATA_TYPES=", 0) == 0) t = i;
            }
            EXPECT_LT(v, t);
        }
    }
}

// Structured input comes back field by field, and a single value comes back as a structure with
// one field. Each result belongs to the caller, and the test releases it with one std::free before
// the pointer is used again.
TEST(EventEnv, ValueToStructuredData) {
    Store s;
    const qv_resource_handle_t h = evtest::Handle(0x10);
    // The three fields stand for three treatments: a plain number is carried over, a handle is
    // turned into text, and an array of texts is copied.
    qv_structured_data_t* in =
        s.sd({Store::F(QV_INT32, Store::I32(9)),
              Store::F(QV_RSRC_HANDLE_PTR, Store::Ptr(const_cast<qv_resource_handle_t*>(&h))),
              Store::F(QV_CHAR_PTR_ARRAY, Store::Ptr(s.texts({"a", "bc"})))});
    qv_value_t v = Store::Ptr(in);
    qv_structured_data_t* out = evrespd::ZAziCtValueToSD(QV_SD_PTR, &v);
    // The checks that follow dereference the result, so a null has to end the test here.
    ASSERT_NE(nullptr, out);
    ASSERT_EQ(3u, out->element_count);
    EXPECT_EQ(9, out->elements[0].value.val_int32);
    // The field's type code changes along with its value, from handle to text; a reader going by
    // the old code would take the characters for a handle.
    EXPECT_EQ(QV_CHAR_PTR, out->elements[1].data_type);
    EXPECT_STREQ("0x0002 0x0001 0x00000010 0x00000011 0x00000012 0x00000013",
                 out->elements[1].value.ptr_char);
    ASSERT_EQ(QV_CHAR_PTR_ARRAY, out->elements[2].data_type);
    ASSERT_NE(in->elements[2].value.ptr_array, out->elements[2].value.ptr_array) << "a copy";
    EXPECT_STREQ("bc", out->elements[2].value.ptr_array->elements[1].ptr_char);
    std::free(out);

    // A binary keeps its type and has no value; a top-level handle becomes text.
    qv_value_t b = Store::Ptr(s.binary({1, 2}));
    out = evrespd::ZAziCtValueToSD(QV_BINARY_PTR, &b);
    ASSERT_EQ(1u, out->element_count);
    EXPECT_EQ(QV_BINARY_PTR, out->elements[0].data_type);
    // The pointer is null even though the input had two bytes, so code reading such a field must
    // test it before looking at the length.
    EXPECT_EQ(nullptr, out->elements[0].value.ptr_binary);
    std::free(out);
    qv_value_t hv = Store::Ptr(const_cast<qv_resource_handle_t*>(&h));
    out = evrespd::ZAziCtValueToSD(QV_RSRC_HANDLE_PTR, &hv);
    ASSERT_EQ(1u, out->element_count);
    EXPECT_EQ(QV_CHAR_PTR, out->elements[0].data_type);
    EXPECT_STREQ("0x0002 0x0001 0x00000010 0x00000011 0x00000012 0x00000013",
                 out->elements[0].value.ptr_char);
    std::free(out);
}

}  // namespace
