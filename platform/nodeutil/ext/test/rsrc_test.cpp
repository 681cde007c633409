// Resource handles and ids, the data-type tables and shared constants, and
// the smaller facts of the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nodeutil/cu_ext.h"

namespace {

// A client or the environment names the locale: a name (or its code set)
// that is no single directory must not lead NLSPATH to a catalogue outside
// a locale's own directory, here the one in dir.
TEST(Locale, CatalogueOnlyInsideTheLocaleTree) {
    // mkdtemp replaces the X characters in place, so the name must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/nodeutil_loc.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // The directory has to exist: a path such as tree/b/../../x.cat resolves only when tree/b can
    // be walked through.
    ASSERT_EQ(system(("mkdir -p " + dir + "/tree/b").c_str()), 0);
    {
        // The inner block closes the stream, which flushes the source to disk before gencat reads
        // it.
        std::ofstream src(dir + "/src.msg");
        src << "$set 1\n1 Outside\n";
    }
    if (system(("gencat " + dir + "/x.cat " + dir + "/src.msg").c_str()) != 0)
        GTEST_SKIP() << "gencat not available";
    const char* saved = getenv("NLSPATH");
    // A later setenv may invalidate the pointer from getenv, so the value is copied now;
    // afterwards saved only tells whether the variable was set.
    const std::string keep = saved ? saved : "";
    // Each template would reach the one catalogue, dir/x.cat, if the locale were substituted
    // unchecked, so a failed open means the name was refused and not that the file was absent. For
    // example, ".." in /tree/%L/%N gives tree/../x.cat, and "de_DE..." has the code set "..",
    // which does the same through %c. The first row reaches the same file with the plain name "b",
    // because there the dots stand in the template.
    struct Case {
        const char* locale;
        const char* tmpl;  // below dir
        bool opens;
    } const cases[] = {
        {"b", "/tree/%L/../../%N", true},  // the administrator's own ".." counts
        {"..", "/tree/%L/%N", false},      {".", "/%L/%N", false},
        {"b/../..", "/tree/%L/%N", false}, {"de_DE...", "/tree/%c/%N", false},
    };
    for (const Case& c : cases) {
        setenv("NLSPATH", (dir + c.tmpl).c_str(), 1);
        nl_catd d = cu_catopen_1(c.locale, "x.cat", 1);
        // catopen's failure value is (nl_catd)-1, not null, so a null test would take a failure
        // for an open catalogue.
        EXPECT_EQ(d != reinterpret_cast<nl_catd>(-1), c.opens) << c.locale << " " << c.tmpl;
        if (d != reinterpret_cast<nl_catd>(-1)) catclose(d);
    }
    if (saved)
        setenv("NLSPATH", keep.c_str(), 1);
    else
        unsetenv("NLSPATH");
    EXPECT_EQ(cu_locale_is_path_component_1(""), 1);
    EXPECT_EQ(cu_locale_is_path_component_1("de_DE.UTF-8@euro"), 1);
    EXPECT_EQ(cu_locale_is_path_component_1(nullptr), 0);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(Handles, GenerationForANodeAndTheHandleParts) {
    qv_resource_id_t ids[64];
    ASSERT_EQ(cu_gen_rsrc_ids_for_specified_node_1(0x1122334455667788ull, ids, 64), 0);
    // The first two id words are the same for the whole batch, so uniqueness rests on the pair id3
    // and id4; a set of 64 pairs from 64 ids shows that none repeats.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const qv_resource_id_t& id : ids) {
        // The node id is split with its high 32 bits in id1 and its low 32 bits in id2;
        // cu_get_resource_node_id_1 below joins them again.
        EXPECT_EQ(id.id1, 0x11223344u);
        EXPECT_EQ(id.id2, 0x55667788u);
        seen.insert({id.id3, id.id4});
    }
    EXPECT_EQ(seen.size(), 64u);

    qv_resource_handle_t h;
    ASSERT_EQ(cu_mk_resource_handle_1(&h, ids[0], 0x123, 1), 0);
    EXPECT_EQ(cu_get_resource_class_id_1(&h), 0x123u);
    EXPECT_TRUE(cu_rsrc_is_fixed_1(&h));
    EXPECT_EQ(cu_get_resource_node_id_1(&h), 0x1122334455667788ull);
    qv_resource_id_t back = cu_get_resource_id_ext_1(&h);
    EXPECT_EQ(std::memcmp(&back, &ids[0], sizeof back), 0);
    back = cu_get_resource_id_1(h);
    EXPECT_EQ(std::memcmp(&back, &ids[0], sizeof back), 0);
    // The last argument is the fixed flag, and 2 is refused where 1 was accepted above.
    EXPECT_NE(cu_mk_resource_handle_1(&h, ids[0], 1, 2), 0);

    // The daemon's class handle: all ids -1, node 0xffff, not fixed.
    ASSERT_EQ(cu_gen_resource_handle_ext_1(&h, ~0u, ~0u, ~0u, ~0u, 0xffff, 42, 0), 0);
    EXPECT_EQ(cu_get_resource_class_id_1(&h), 42u);
    EXPECT_FALSE(cu_rsrc_is_fixed_1(&h));
    // The second header half holds the node number, while the first holds the class and the flag
    // bits.
    EXPECT_EQ(h.header_halves[1], 0xffff);
    EXPECT_EQ(h.header_halves[0] & CU_RH_HAS_NODE, 0);
    EXPECT_FALSE(cu_rsrcs_are_same_1(&h, cu_ptr_invld_rsrc_hndl_1));
}

TEST(Handles, OrderingAgreesWithSameness) {
    // A constant seed gives the same handles on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<qv_resource_handle_t> hs;
    for (int k = 0; k < 300; ++k) {
        // Small ranges are deliberate: 4 classes and 3 values for each of four words make 324 keys
        // for 300 handles, so equal keys turn up as well as near misses. Full-range numbers would
        // hardly ever test equality.
        qv_resource_handle_t h{};
        // The flags and the second half vary independently of the key; two handles that differ
        // only there must still compare equal.
        h.header_halves[0] = uint16_t(rng() % 4) | (rng() % 2 ? CU_RH_FIXED | CU_RH_HAS_NODE : 0);
        h.header_halves[1] = uint16_t(rng());
        h.id = {uint32_t(rng() % 3), uint32_t(rng() % 3), uint32_t(rng() % 3), uint32_t(rng() % 3)};
        hs.push_back(h);
    }
    for (const auto& a : hs)
        for (const auto& b : hs) {
            int ab = cu_rsrc_hndl_cmp_1(&a, &b), ba = cu_rsrc_hndl_cmp_1(&b, &a);
            EXPECT_EQ(ab == 0, cu_rsrcs_are_same_1(&a, &b) == 1);
            // Only the signs are compared, since the size of a nonzero result is not part of the
            // contract.
            EXPECT_EQ((ab > 0) - (ab < 0), -((ba > 0) - (ba < 0)));
            // An independent statement of sameness: masked class and 16 id bytes. memcmp serves
            // for equality only; on a little-endian machine its order would not be that of the
            // words as numbers.
            bool same_words = (a.header_halves[0] & CU_RH_CLASS_MASK) ==
                                  (b.header_halves[0] & CU_RH_CLASS_MASK) &&
                              std::memcmp(&a.id, &b.id, 16) == 0;
            EXPECT_EQ(same_words, ab == 0);
        }
    // A strict weak order: sorting and checking neighbours.
    std::sort(hs.begin(), hs.end(),
              [](const auto& a, const auto& b) { return cu_rsrc_hndl_cmp_1(&a, &b) < 0; });
    // Neighbours may be equal because keys repeat, hence less-or-equal.
    for (size_t k = 1; k < hs.size(); ++k) EXPECT_LE(cu_rsrc_hndl_cmp_1(&hs[k - 1], &hs[k]), 0);
}

// The order itself, which a registry table's rows keep on disk sorted by a
// handle key: the class first, then the four id words in turn, each as an
// unsigned number; a later word decides only when the earlier ones agree.
TEST(Handles, OrderIsClassThenTheIdWordsUnsigned) {
    struct Case {
        const char* what;
        uint16_t class_a, class_b;
        qv_resource_id_t a, b;
        // Rows with a high bit set catch signed comparison: 0x80000000 against 1 must give 1, but
        // as signed ints it would give -1.
        int sign;  // of cmp(a, b)
    } cases[] = {
        {"class before ids", 1, 2, {9, 9, 9, 9}, {0, 0, 0, 0}, -1},
        {"same", 3, 3, {1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {"first word, unsigned", 0, 0, {0x80000000u, 0, 0, 0}, {1, 0, 0, 0}, 1},
        {"first word over the rest", 0, 0, {1, 9, 9, 9}, {2, 0, 0, 0}, -1},
        {"second word", 0, 0, {5, 0xFFFFFFFFu, 0, 0}, {5, 1, 7, 7}, 1},
        {"third word over the fourth", 0, 0, {5, 6, 1, 9}, {5, 6, 2, 0}, -1},
        {"fourth word, unsigned", 0, 0, {5, 6, 7, 0x80000000u}, {5, 6, 7, 0x7FFFFFFFu}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qv_resource_handle_t a{}, b{};
        a.header_halves[0] = c.class_a;
        b.header_halves[0] = c.class_b;
        a.id = c.a;
        b.id = c.b;
        const int ab = cu_rsrc_hndl_cmp_1(&a, &b), ba = cu_rsrc_hndl_cmp_1(&b, &a);
        EXPECT_EQ((ab > 0) - (ab < 0), c.sign);
        EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
    }
}

TEST(Handles, IdTextRoundTrip) {
    std::mt19937 rng(99);
    std::vector<qv_resource_id_t> ids = {{0, 0, 0, 0}, {~0u, ~0u, ~0u, ~0u}, {1, 2, 3, 4}};
    for (int k = 0; k < 500; ++k)
        ids.push_back({uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng())});
    for (const qv_resource_id_t& id : ids) {
        // Room for the 22 characters and the NUL.
        char text[24];
        ASSERT_EQ(cu_rsrc_id_to_string_1(id, text), text);
        ASSERT_EQ(std::strlen(text), 22u);
        EXPECT_EQ(std::strpbrk(text, "-/ "), nullptr) << text;
        qv_resource_id_t back{};
        ASSERT_EQ(cu_rsrc_id_from_string_1(text, &back), 0) << text;
        EXPECT_EQ(std::memcmp(&back, &id, sizeof id), 0);
    }
    qv_resource_id_t out;
    // The first three have the wrong length, the third being 23 characters. The fourth has the
    // right length and only digits, yet is refused: 22 characters can spell more values than 128
    // bits hold, so some texts name no id. The last contains a dash, which the writer never
    // produces.
    const char* bad[] = {"", "short", "0123456789012345678901X", "4000000000000000000000",
                         "00000000000000000000-0"};
    for (const char* b : bad) EXPECT_NE(cu_rsrc_id_from_string_1(b, &out), 0) << b;
}

TEST(DataTypes, TablesAgreeWithTheValueModel) {
    for (uint32_t t = 0; t < QV_DATA_TYPE_COUNT; ++t) {
        // Array types form the upper end of the numbering, each 11 above its element type, so a
        // type added to one half alone would break the base-type check below.
        bool array = t >= QV_INT32_ARRAY;
        EXPECT_EQ((cu_dtc_table_1[t] & CU_DTC_ARRAY) != 0, array) << t;
        EXPECT_EQ((cu_dtc_table_1[t] & CU_DTC_POINTER) != 0, t >= QV_CHAR_PTR) << t;
        EXPECT_EQ((cu_dtc_table_1[t] & CU_DTC_IMMEDIATE) != 0, t >= QV_INT32 && t <= QV_FLOAT64)
            << t;
        EXPECT_EQ(cu_dtc_base_types_1[t], array ? t - 11 : t) << t;
    }
    EXPECT_EQ(cu_dtc_base_types_1[QV_SD_PTR_ARRAY], uint32_t(QV_SD_PTR));
    // Flag 8 only where the indirect data holds no pointers.
    EXPECT_EQ(cu_dtc_table_1[QV_SD_PTR] & CU_DTC_FLAT, 0);
    EXPECT_EQ(cu_dtc_table_1[QV_CHAR_PTR_ARRAY] & CU_DTC_FLAT, 0);
    EXPECT_NE(cu_dtc_table_1[QV_UINT64_ARRAY] & CU_DTC_FLAT, 0);
    EXPECT_STREQ(cu_ptr_empty_char_1, "");
    EXPECT_EQ(cu_ptr_empty_binary_1->length, 0u);
    EXPECT_EQ(cu_ptr_empty_sd_1->element_count, 0u);
    EXPECT_EQ(cu_ptr_empty_array_1->element_count, 0u);
    // Twenty bytes are the whole handle: two 16-bit header halves and four 32-bit id words.
    static const char zero[20] = {};
    EXPECT_EQ(std::memcmp(cu_ptr_invld_rsrc_hndl_1, zero, 20), 0);
}

TEST(Errors, ArgumentArraysAndStructuredInserts) {
    cu_error_arg_t args[2];
    args[0].cu_arg_type = CU_ERROR_ARG_INT;
    args[0].cu_arg_value.cu_arg_int = 42;
    args[1].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    char name[] = "node1";
    args[1].cu_arg_value.cu_arg_char_str = name;
    cu_error_t* e = nullptr;
    // Success returns the id passed in, here 7, and not 0.
    ASSERT_EQ(cu_apkg_error_1(&e, 7, nullptr, "x.cat", 1, 3, "code %1$d on %2$s\n", args, 2), 7);
    name[0] = 'X';  // the object holds its own copy
    char* text = nullptr;
    ASSERT_EQ(cu_get_errmsg_1(e, &text), 0);
    EXPECT_STREQ(text, "code 42 on node1\n");
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);

    // Only one insert is given though the text names two; the call still succeeds. args[1] still
    // points at the caller's array, which now starts with X.
    ASSERT_EQ(cu_fmt_errmsg_1("%1$s=%2$d", args + 1, 1, &text), 0);
    cu_rel_errmsg_1(text);

    // The layout mirrors qv_structured_data_t, with the count and padding ahead of the elements,
    // so that the cast below is usable.
    struct {
        uint32_t count, pad;
        qv_structured_data_element_t el[2];
    } sd = {2, 0, {{QV_CHAR_PTR, 0, {}}, {QV_UINT32, 0, {}}}};
    sd.el[0].value.ptr_char = name;
    sd.el[1].value.val_uint32 = 5;
    ASSERT_EQ(cu_fmt_msg_1("%1$s has %2$d", reinterpret_cast<qv_structured_data_t*>(&sd), 2, &text),
              0);
    EXPECT_STREQ(text, "Xode1 has 5");
    cu_rel_errmsg_1(text);
    // The format uses only the first element, but an unprintable type in the second still fails
    // the call. Nothing is released afterwards, as text still holds the pointer freed above.
    sd.el[1].data_type = QV_BINARY_PTR;
    EXPECT_NE(cu_fmt_msg_1("%1$s", reinterpret_cast<qv_structured_data_t*>(&sd), 2, &text), 0);
}

TEST(Facts, HostsProcessesAndLocale) {
    struct hostent* he = nullptr;
    ASSERT_EQ(cu_gethostbyname_1("localhost", &he), 0);
    ASSERT_NE(he, nullptr);
    EXPECT_NE(he->h_name, nullptr);
    // The .invalid top-level domain is reserved and never resolves.
    EXPECT_NE(cu_gethostbyname_1("no-such-host.invalid", &he), 0);
    unsigned char lo[4] = {127, 0, 0, 1};
    // Address family 2 is AF_INET, whose addresses have 4 bytes, so a length of 3 must be refused.
    EXPECT_NE(cu_gethostbyaddr_1(lo, 3, 2, &he), 0);

    unsigned count = 0;
    cu_proc_info_t* procs = nullptr;
    ASSERT_EQ(cu_get_procs_1(&count, &procs), 0);
    bool found = false;
    for (unsigned k = 0; k < count; ++k) found = found || procs[k].cu_pid == getpid();
    EXPECT_TRUE(found);
    free(procs);

    int nc, ni;
    int *cids, *iids;
    char **cnames, **itexts, *cs;
    ASSERT_EQ(cu_get_locale_info_1(&nc, &cids, &cnames, &ni, &iids, &itexts, &cs), 0);
    EXPECT_EQ(nc, 6);
    EXPECT_STREQ(itexts[0], ".");  // the C locale's radix character
    EXPECT_NE(cs[0], '\0');
    cu_rel_locale_info_1(nc, cids, cnames, ni, iids, itexts, cs);

    char* utf8 = nullptr;
    ASSERT_EQ(cu_get_utf8_locale_1("C", &utf8), 0);
    // A null result with code 0 means that no UTF-8 form of the locale was found, which depends on
    // what the system has installed. The release call therefore has to accept null.
    if (utf8) {
        std::string u = utf8;
        EXPECT_TRUE(u == "C.utf8" || u == "C.UTF-8") << u;
    }
    cu_rel_utf8_locale_1(utf8);
    ASSERT_EQ(cu_get_utf8_locale_1("xx_YY.ISO8859-1", &utf8), 0);
    EXPECT_EQ(utf8, nullptr);
    EXPECT_EQ(cu_catopen_1("C", "no_such_catalogue.cat", 1), reinterpret_cast<nl_catd>(-1));

    // These switches are read before they are set, and nothing here turns them back, so they stay
    // on for later tests in the same process. A test that set the first one earlier would make
    // this check fail.
    EXPECT_EQ(cu_utf8_is_not_modified_1(), 0);
    cu_do_not_modify_utf8_1();
    cu_limit_utf8_to_bmp_1();
    cu_assume_utf8_1();
    EXPECT_EQ(cu_utf8_is_not_modified_1(), 1);
    EXPECT_EQ(cu_utf8_is_limited_to_bmp_1(), 1);
    EXPECT_EQ(cu_utf8_is_assumed_1(), 1);
}

}  // namespace
