// libnodeutil: error objects, checked message formatting, catalogues,
// code-set conversion, process facts and time conversion.
#include "nodeutil/nodeutil.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string message_of(const cu_error_t* e) {
    char* text = nullptr;
    EXPECT_EQ(cu_get_errmsg_1(e, &text), 0);
    std::string s = text ? text : "";
    cu_rel_errmsg_1(text);
    return s;
}

std::string thread_message() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    std::string s = message_of(e);
    cu_rel_error_1(e);
    return s;
}

}  // namespace

TEST(ErrorObject, SetGetCopyAndClear) {
    EXPECT_EQ(cu_set_error_1(25, "FFDC-ID", "none.cat", 1, 7, "%s has %d items (%lld, %.1f, %c)\n",
                             "list", 3, 1LL << 40, 2.5, 'z'),
              25);
    cu_error_t* e = nullptr;
    ASSERT_EQ(cu_get_error_1(&e), 0);
    EXPECT_EQ(e->cu_error_id, 25);
    EXPECT_STREQ(e->cu_ffdc_id, "FFDC-ID");
    EXPECT_STREQ(e->cu_msg_cat, "none.cat");
    EXPECT_EQ(e->cu_msg_set, 1);
    EXPECT_EQ(e->cu_msg_num, 7);
    ASSERT_EQ(e->cu_arg_cnt, 5u);
    EXPECT_EQ(e->cu_args[0].cu_arg_type, CU_ERROR_ARG_CHAR_STR);
    EXPECT_EQ(e->cu_args[1].cu_arg_type, CU_ERROR_ARG_INT);
    EXPECT_EQ(e->cu_args[2].cu_arg_type, CU_ERROR_ARG_LONG_LONG);
    EXPECT_EQ(e->cu_args[3].cu_arg_type, CU_ERROR_ARG_DOUBLE);
    EXPECT_EQ(message_of(e), "list has 3 items (1099511627776, 2.5, z)\n");
    cu_error_t* copy = nullptr;
    ASSERT_EQ(cu_dup_error_1(e, &copy), 0);
    cu_rel_error_1(e);
    EXPECT_EQ(cu_set_no_error_1(), 0);
    cu_get_error_1(&e);
    EXPECT_EQ(e->cu_error_id, 0);
    cu_rel_error_1(e);
    // The copy survives and becomes the thread's error again.
    EXPECT_EQ(cu_pset_error_1(copy), 0);
    cu_rel_error_1(copy);
    EXPECT_EQ(thread_message(), "list has 3 items (1099511627776, 2.5, z)\n");
    cu_set_no_error_1();
}

TEST(ErrorObject, EachThreadHasItsOwn) {
    cu_set_error_1(3, nullptr, nullptr, 0, 0, "main\n");
    std::thread([] {
        cu_error_t* e = nullptr;
        cu_get_error_1(&e);
        EXPECT_EQ(e->cu_error_id, 0);
        cu_rel_error_1(e);
        cu_set_error_1(4, nullptr, nullptr, 0, 0, "other\n");
    }).join();
    EXPECT_EQ(thread_message(), "main\n");
    cu_set_no_error_1();
}

TEST(ErrorObject, PackagedErrorLeavesTheThreadAlone) {
    cu_set_no_error_1();
    cu_error_t* e = nullptr;
    EXPECT_EQ(cu_pkg_error_1(&e, 8, nullptr, nullptr, 0, 0, "%2$s then %1$d\n", 5, "five"), 8);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(message_of(e), "five then 5\n");
    cu_rel_error_1(e);
    cu_error_t* t = nullptr;
    cu_get_error_1(&t);
    EXPECT_EQ(t->cu_error_id, 0);
    cu_rel_error_1(t);
}

// Texts come from outside (catalogues, recorded files): a conversion that
// does not fit its insert is printed as it stands, never handed to printf.
TEST(CheckedFormatting, MismatchedConversionsAreLiteral) {
    cu_error_arg_t args[2];
    args[0].cu_arg_type = CU_ERROR_ARG_INT;
    args[0].cu_arg_value.cu_arg_int = 7;
    args[1].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    args[1].cu_arg_value.cu_arg_char_str = const_cast<char*>("abc");
    struct Case {
        const char* format;
        const char* expect;
    } cases[] = {
        {"%d and %s", "7 and abc"},
        {"%s and %d", "%s and %d"},          // both swapped
        {"%d %s %d", "7 abc %d"},            // a third insert is missing
        {"%n%s", "%nabc"},                   // %n is never honoured
        {"%ld|%lld|%5.2f", "7|%lld|%5.2f"},  // integer widths converted, float refused
        {"%2$s-%1$x", "abc-7"},
        {"100%% %d", "100% 7"},
        {"%*d", "%*d"},         // width insert 7, then a string: no
        {"%ls %s", "%ls abc"},  // wide strings are not ours
        {"%p", "%p"},
    };
    for (const Case& c : cases) {
        char* text = nullptr;
        ASSERT_EQ(cu_format_args_1(c.format, args, 2, &text), 0);
        EXPECT_STREQ(text, c.expect) << c.format;
        cu_rel_errmsg_1(text);
    }
}

TEST(CheckedFormatting, ConversionSignatures) {
    EXPECT_TRUE(cu_msg_conversions_match_1("Fehler %d in %s\n", "Error %d in %s\n"));
    EXPECT_TRUE(cu_msg_conversions_match_1("in %2$s: %1$d\n", "Error %d in %s\n"));
    EXPECT_FALSE(cu_msg_conversions_match_1("in %s: %d\n", "Error %d in %s\n"));
    EXPECT_FALSE(cu_msg_conversions_match_1("%d %n", "%d"));
    EXPECT_FALSE(cu_msg_conversions_match_1("%d %d", "%d"));
}

// A real catalogue built with gencat: a text whose conversions agree is used,
// one that does not is replaced by the default.
TEST(Catalogue, TextsMustAgreeWithTheDefault) {
    char tmpl[] = "/tmp/nodeutil_cat.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    {
        std::ofstream src(dir + "/test.msg");
        src << "$set 1\n1 Eins %d von %s\n2 Zwei %s %n\n3 Drei %d\n";
    }
    std::string cmd = "gencat " + dir + "/qvtest.cat " + dir + "/test.msg";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "gencat not available";
    setenv("NLSPATH", (dir + "/%N").c_str(), 1);
    EXPECT_STREQ(cu_get_msg_1("qvtest.cat", 1, 1, "One %d of %s"), "Eins %d von %s");
    EXPECT_STREQ(cu_get_msg_1("qvtest.cat", 1, 2, "Two %s"), "Two %s");
    EXPECT_STREQ(cu_get_msg_1("qvtest.cat", 1, 3, "Three %s"), "Three %s");
    EXPECT_STREQ(cu_get_msg_1("qvtest.cat", 1, 9, "Nine"), "Nine");
    EXPECT_STREQ(cu_get_msg_1("missing.cat", 1, 1, "Default %d"), "Default %d");
    cu_error_t* e = nullptr;
    cu_pkg_error_1(&e, 1, nullptr, "qvtest.cat", 1, 1, "One %d of %s\n", 4, "five");
    EXPECT_EQ(message_of(e), "Eins 4 von five");
    cu_rel_error_1(e);
    // A recorded error whose inserts do not fit the catalogue text.
    cu_error_arg_t args[1];
    args[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    args[0].cu_arg_value.cu_arg_char_str = const_cast<char*>("x");
    cu_error_t rec{};
    rec.cu_error_id = 1;
    rec.cu_msg_cat = const_cast<char*>("qvtest.cat");
    rec.cu_msg_set = 1;
    rec.cu_msg_num = 3;
    rec.cu_arg_cnt = 1;
    rec.cu_args = args;
    EXPECT_EQ(message_of(&rec), "Drei %d");
    unsetenv("NLSPATH");
    std::filesystem::remove_all(dir);
}

TEST(CodeSets, RoundTripAndIncompleteInput) {
    cu_iconv_t* to = nullptr;
    cu_iconv_t* from = nullptr;
    ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8, &to), 0);
    ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", 0, &from), 0);
    EXPECT_GE(to->cui_nominal_multiplier, 1u);
    const char* utf8 =
        "Gr\xc3\xbc\xc3\x9f"
        "e";
    char* latin = nullptr;
    size_t in_len = 0, out_len = 0;
    ASSERT_EQ(cu_iconv_str_1(to, 0, utf8, &in_len, &latin, &out_len), 0);
    EXPECT_EQ(out_len, 5u);
    EXPECT_STREQ(latin,
                 "Gr\xfc\xdf"
                 "e");
    char* back = nullptr;
    in_len = 0;
    ASSERT_EQ(cu_iconv_str_1(from, 0, latin, &in_len, &back, &out_len), 0);
    EXPECT_STREQ(back, utf8);
    free(latin);
    free(back);
    // A buffer ending inside a UTF-8 sequence keeps it for the next call.
    const char* in = "a\xc3";
    size_t left = 2;
    char outbuf[8];
    char* out = outbuf;
    size_t room = sizeof outbuf;
    EXPECT_EQ(cu_iconv_buf_1(to, &in, &left, &out, &room), CU_ICONV_FAILED);
    EXPECT_EQ(left, 1u);
    EXPECT_EQ(out - outbuf, 1);
    cu_iconv_t* none = nullptr;
    EXPECT_EQ(cu_iconv_open_1("NO-SUCH-CODESET", 0, &none), CU_ICONV_NOT_CONVERTIBLE);
    EXPECT_EQ(none, nullptr);
    cu_iconv_close_1(to);
    cu_iconv_close_1(from);
    EXPECT_EQ(cu_iconv_close_1(nullptr), CU_ICONV_INTERNAL);
}

// At the end of a text, what a conversion holds back (CP1258 keeps a letter
// for an accent that may follow) waits for room when the output has none:
// the flush says so, and a later one with room writes it.
TEST(CodeSets, HeldTextWaitsForRoomAtTheEnd) {
    cu_iconv_t* from = nullptr;
    ASSERT_EQ(cu_iconv_open_1("CP1258", 0, &from), 0);
    const char* in = "a";
    size_t left = 1;
    char buffer[4];
    char* at = buffer;
    size_t room = 0;
    ASSERT_EQ(cu_iconv_buf_1(from, &in, &left, &at, &room), 0);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(cu_iconv_buf_1(from, nullptr, nullptr, &at, &room), CU_ICONV_FAILED);
    EXPECT_EQ(at, buffer);
    room = sizeof buffer;
    EXPECT_EQ(cu_iconv_buf_1(from, nullptr, nullptr, &at, &room), 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(at - buffer)), "a");
    cu_iconv_close_1(from);
}

// Duplicates closed and made again (their descriptors are reused) convert
// in their own direction and from the initial state, also from many
// threads at once.
TEST(CodeSets, DuplicatesMadeAgainStartAfresh) {
    cu_iconv_t *to7 = nullptr, *from7 = nullptr;
    ASSERT_EQ(cu_iconv_open_1("UTF-7", CU_ICONV_FROM_UTF8, &to7), 0);
    ASSERT_EQ(cu_iconv_open_1("UTF-7", 0, &from7), 0);
    auto str = [](cu_iconv_t* source, const char* in) {
        cu_iconv_t* copy = nullptr;
        EXPECT_EQ(cu_iconv_dup_1(source, &copy), 0);
        char* out = nullptr;
        size_t in_len = 0, out_len = 0;
        std::string got = cu_iconv_str_1(copy, 0, in, &in_len, &out, &out_len) == 0 ? out : "?";
        free(out);
        cu_iconv_close_1(copy);
        return got;
    };
    for (int round = 0; round < 3; ++round) {
        // A copy left inside a shifted sequence (buffer mode does not end
        // it) is closed; the next copy starts unshifted.
        cu_iconv_t* shifted = nullptr;
        ASSERT_EQ(cu_iconv_dup_1(to7, &shifted), 0);
        const char* in = "\xc3\xa9";
        size_t left = 2;
        char buf[16];
        char* at = buf;
        size_t room = sizeof buf;
        EXPECT_EQ(cu_iconv_buf_1(shifted, &in, &left, &at, &room), 0);
        cu_iconv_close_1(shifted);
        EXPECT_EQ(str(to7, "ab"), "ab");
        EXPECT_EQ(str(from7, "+AOk-x"), "\xc3\xa9x");
        EXPECT_EQ(str(to7, "\xc3\xa9"), "+AOk-");
    }
    std::vector<std::thread> ts;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const bool there = (i + t) % 2 == 0;
                if (there ? str(to7, "\xc3\xa9") != "+AOk-" : str(from7, "+AOk-") != "\xc3\xa9")
                    ++wrong;
            }
        });
    for (auto& th : ts) th.join();
    EXPECT_EQ(wrong.load(), 0);
    cu_iconv_close_1(to7);
    cu_iconv_close_1(from7);
}

// Seven-bit texts come out as iconv(3) itself makes them, for code sets
// that keep such bytes and for those that do not, from opened handles and
// their duplicates, into new strings and into buffers that fit, fit exactly
// or are one byte short.
TEST(CodeSets, SevenBitTextsConvertAsIconvDoes) {
    std::string every;
    for (int c = 1; c < 128; ++c) every += static_cast<char>(c);
    const std::vector<std::string> texts = {"", "Name", "Zyb.Sample", "a+b-c~", every};
    auto by_iconv = [](const char* code_set, bool from_utf8, const std::string& in) {
        iconv_t cd = from_utf8 ? iconv_open(code_set, "UTF-8") : iconv_open("UTF-8", code_set);
        std::string out(in.size() * 8 + 16, '\0');
        char* src = const_cast<char*>(in.data());
        char* dst = out.data();
        size_t left = in.size(), room = out.size();
        const bool ok = iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) &&
                        iconv(cd, nullptr, nullptr, &dst, &room) != static_cast<size_t>(-1);
        iconv_close(cd);
        out.resize(static_cast<size_t>(dst - out.data()));
        return ok ? out : std::string("?");
    };
    for (const char* code_set : {"ANSI_X3.4-1968", "UTF-8", "ISO-8859-1", "UTF-7", "UTF-16LE"}) {
        for (const bool from_utf8 : {true, false}) {
            SCOPED_TRACE(std::string(code_set) + (from_utf8 ? " from UTF-8" : " to UTF-8"));
            cu_iconv_t *h = nullptr, *copy = nullptr;
            // Asking for the flag does not set it: the library decides.
            ASSERT_EQ(
                cu_iconv_open_1(code_set,
                                (from_utf8 ? CU_ICONV_FROM_UTF8 : 0) | CU_ICONV_KEEPS_ASCII, &h),
                0);
            ASSERT_EQ(cu_iconv_dup_1(h, &copy), 0);
            // The flag callers copy 7-bit text by: set exactly when iconv keeps every such byte.
            const bool keeps = by_iconv(code_set, from_utf8, every) == every;
            EXPECT_EQ((h->cui_flags & CU_ICONV_KEEPS_ASCII) != 0, keeps);
            EXPECT_EQ((copy->cui_flags & CU_ICONV_KEEPS_ASCII) != 0, keeps);
            for (const std::string& text : texts) {
                const std::string want = by_iconv(code_set, from_utf8, text);
                if (want == "?") continue;  // not a text of that code set
                for (cu_iconv_t* conv : {h, copy}) {
                    char* out = nullptr;
                    size_t in_len = text.size(), out_len = 0;
                    ASSERT_EQ(cu_iconv_str_1(conv, 0, text.c_str(), &in_len, &out, &out_len), 0);
                    EXPECT_EQ(std::string(out, out_len), want);
                    EXPECT_EQ(out[out_len], '\0');
                    EXPECT_EQ(in_len, text.size());
                    free(out);
                    for (const size_t room : {want.size() + 8, want.size() + 1, want.size()}) {
                        std::vector<char> buf(room + 1, 'x');
                        char* at = buf.data();
                        size_t got = room;
                        in_len = text.size();
                        const int rc = cu_iconv_str_1(conv, 0, text.c_str(), &in_len, &at, &got);
                        if (room <= want.size()) {
                            EXPECT_EQ(rc, CU_ICONV_TOO_SMALL) << room;
                            continue;
                        }
                        ASSERT_EQ(rc, 0) << room;
                        EXPECT_EQ(got, want.size() + 1);
                        EXPECT_EQ(std::string(buf.data(), want.size()), want);
                        EXPECT_EQ(buf[want.size()], '\0');
                    }
                }
            }
            // Eight-bit input still goes through the code set's rules.
            char* out = nullptr;
            size_t in_len = 0, out_len = 0;
            const int rc = cu_iconv_str_1(copy, 0, "a\xff", &in_len, &out, &out_len);
            const std::string want = by_iconv(code_set, from_utf8, "a\xff");
            if (want == "?") {
                EXPECT_EQ(rc, CU_ICONV_INVALID_CHAR);
            } else {
                ASSERT_EQ(rc, 0);
                EXPECT_EQ(std::string(out, out_len), want);
            }
            free(out);
            cu_iconv_close_1(copy);
            cu_iconv_close_1(h);
        }
    }
}

// A duplicate converts like its source, on its own state.
TEST(CodeSets, DuplicateConvertsLikeItsSource) {
    cu_iconv_t* to = nullptr;
    ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8, &to), 0);
    EXPECT_EQ(to->cui_nominal_multiplier, 1u);
    EXPECT_EQ(to->cui_max_multiplier, 4u);
    cu_iconv_t* copy = nullptr;
    ASSERT_EQ(cu_iconv_dup_1(to, &copy), 0);
    ASSERT_NE(copy, to);
    EXPECT_EQ(copy->cui_flags, to->cui_flags);
    EXPECT_EQ(copy->cui_max_multiplier, to->cui_max_multiplier);
    cu_iconv_close_1(to);  // the copy outlives its source
    char* out = nullptr;
    size_t in_len = 0, out_len = 0;
    ASSERT_EQ(cu_iconv_str_1(copy, 0, "\xc3\xa9t\xc3\xa9", &in_len, &out, &out_len), 0);
    EXPECT_STREQ(out, "\xe9t\xe9");
    free(out);
    // A copy of the copy converts in buffer mode and refuses a bad sequence
    // as its source would; another is closed without converting anything.
    cu_iconv_t *second = nullptr, *unused = nullptr;
    ASSERT_EQ(cu_iconv_dup_1(copy, &second), 0);
    ASSERT_EQ(cu_iconv_dup_1(copy, &unused), 0);
    cu_iconv_close_1(copy);
    char buffer[8];
    const char* in = "\xc3\xa9";
    char* at = buffer;
    size_t in_left = 2, room = sizeof buffer;
    ASSERT_EQ(cu_iconv_buf_1(second, &in, &in_left, &at, &room), 0);
    EXPECT_EQ(at - buffer, 1);
    EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0xe9u);
    out = nullptr;
    in_len = 0;
    EXPECT_EQ(cu_iconv_str_1(second, 0, "a\xff", &in_len, &out, &out_len), CU_ICONV_INVALID_CHAR);
    EXPECT_EQ(out, nullptr);
    cu_iconv_close_1(second);
    cu_iconv_close_1(unused);
    cu_iconv_t* none = reinterpret_cast<cu_iconv_t*>(1);
    EXPECT_EQ(cu_iconv_dup_1(nullptr, &none), CU_ICONV_INTERNAL);
    EXPECT_EQ(none, nullptr);
}

// Buffer mode writes within the size it is given, NUL included.
TEST(CodeSets, BufferModeStaysWithinItsSize) {
    cu_iconv_t* to = nullptr;
    ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8, &to), 0);
    struct Case {
        const char* in;
        size_t size;
        unsigned mode;
        int rc;
        size_t used;
        const char* out;
    } cases[] = {
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         6, 0, 0, 6,
         "Gr\xfc\xdf"
         "e"},  // exactly enough
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         5, 1, CU_ICONV_TOO_SMALL, 5, nullptr},  // no room for the NUL
        {"abc", 1, 0, CU_ICONV_TOO_SMALL, 1, nullptr},
        {"", 1, 0, 0, 1, ""},
        {"a\xff"
         "b",
         8, 0, CU_ICONV_INVALID_CHAR, 8, nullptr},                  // not UTF-8
        {"a\xc3", 8, 1, CU_ICONV_INVALID_CHAR, 8, nullptr},         // cut off
        {"\xe2\x82\xac", 8, 0, CU_ICONV_INVALID_CHAR, 8, nullptr},  // no euro sign in Latin-1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char buf[16];
        memset(buf, '#', sizeof buf);
        char* out = buf;
        size_t in_len = 0, size = c.size;
        EXPECT_EQ(cu_iconv_str_1(to, c.mode, c.in, &in_len, &out, &size), c.rc);
        EXPECT_EQ(out, buf);
        EXPECT_EQ(size, c.used);
        if (c.out != nullptr) {
            EXPECT_STREQ(buf, c.out);
        }
        for (size_t k = c.size; k < sizeof buf; ++k) EXPECT_EQ(buf[k], '#') << k;
    }
    // The allocating mode reports an invalid character the same way.
    char* out = nullptr;
    size_t in_len = 0, out_len = 0;
    EXPECT_EQ(cu_iconv_str_1(to, 1, "a\xff", &in_len, &out, &out_len), CU_ICONV_INVALID_CHAR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(cu_iconv_str_1(to, 2, "a", &in_len, &out, &out_len), CU_ICONV_INTERNAL);
    cu_iconv_close_1(to);
}

TEST(CodeSets, BasicPlaneLimit) {
    const char* smile = "\xf0\x9f\x98\x80";  // U+1F600
    cu_iconv_t* to = nullptr;
    cu_iconv_t* from = nullptr;
    ASSERT_EQ(cu_iconv_open_1(
                  "UTF-16LE",
                  CU_ICONV_FROM_UTF8 | CU_ICONV_UTF8_BMP_ONLY | CU_ICONV_UTF8_NOT_MODIFIED, &to),
              0);
    ASSERT_EQ(cu_iconv_open_1("UTF-16LE", CU_ICONV_UTF8_BMP_ONLY, &from), 0);
    char* out = nullptr;
    size_t in_len = 0, out_len = 0;
    EXPECT_EQ(cu_iconv_str_1(to, 0, smile, &in_len, &out, &out_len), CU_ICONV_INVALID_CHAR);
    const char surrogates[] = "\x3d\xd8\x00\xde";
    in_len = 4;
    EXPECT_EQ(cu_iconv_str_1(from, 0, surrogates, &in_len, &out, &out_len), CU_ICONV_INVALID_CHAR);
    EXPECT_EQ(out, nullptr);
    in_len = 2;
    ASSERT_EQ(cu_iconv_str_1(from, 0, "A\0", &in_len, &out, &out_len), 0);
    EXPECT_STREQ(out, "A");
    free(out);
    cu_iconv_close_1(to);
    cu_iconv_close_1(from);
}

// The test settings: multipliers of new converters and forced results.
TEST(CodeSets, Settings) {
    setenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS", "2,7", 1);
    cu_iconv_t* to = nullptr;
    ASSERT_EQ(cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8, &to), 0);
    unsetenv("NODEUTIL_STANDIN_ICONV_MULTIPLIERS");
    EXPECT_EQ(to->cui_nominal_multiplier, 2u);
    EXPECT_EQ(to->cui_max_multiplier, 7u);
    for (int forced : {CU_ICONV_NO_MEMORY, CU_ICONV_INVALID_CHAR, CU_ICONV_TOO_SMALL}) {
        setenv("NODEUTIL_STANDIN_ICONV_RESULT", std::to_string(forced).c_str(), 1);
        char* out = nullptr;
        size_t in_len = 0, out_len = 0;
        EXPECT_EQ(cu_iconv_str_1(to, 0, "abc", &in_len, &out, &out_len), forced);
        EXPECT_EQ(out, nullptr);
        char buf[8];
        out = buf;
        out_len = sizeof buf;
        EXPECT_EQ(cu_iconv_str_1(to, 0, "abc", &in_len, &out, &out_len), forced);
    }
    unsetenv("NODEUTIL_STANDIN_ICONV_RESULT");
    char* out = nullptr;
    size_t in_len = 0, out_len = 0;
    ASSERT_EQ(cu_iconv_str_1(to, 0, "abc", &in_len, &out, &out_len), 0);
    free(out);
    cu_iconv_close_1(to);
}

TEST(ClusterFacts, OutsideAClusterAndTheSetting) {
    using Call = int (*)(cu_cluster_info_t*);
    for (Call call : {Call(cu_get_cluster_info_1), Call(cu_get_tsgs_cluster_info_1)}) {
        cu_cluster_info_t info;
        memset(&info, 0x55, sizeof info);
        ASSERT_EQ(call(&info), 0);
        EXPECT_STREQ(info.cu_cluster_ID, "IW");
        EXPECT_STREQ(info.cu_cluster_name, "IW");
        EXPECT_EQ(info.cu_node_number, 0u);
        setenv("NODEUTIL_STANDIN_CLUSTER_ID", "0123456789abcdef", 1);
        setenv("NODEUTIL_STANDIN_CLUSTER_NAME", "sales", 1);
        setenv("NODEUTIL_STANDIN_NODE_NUMBER", "7", 1);
        ASSERT_EQ(call(&info), 0);
        EXPECT_STREQ(info.cu_cluster_ID, "0123456789abcdef");
        EXPECT_STREQ(info.cu_cluster_name, "sales");
        EXPECT_EQ(info.cu_node_number, 7u);
        unsetenv("NODEUTIL_STANDIN_CLUSTER_ID");
        unsetenv("NODEUTIL_STANDIN_CLUSTER_NAME");
        unsetenv("NODEUTIL_STANDIN_NODE_NUMBER");
    }
}

// A process whose status file gives no user ids (it ended between the
// reads of its stat and status files) is not found: its record had ids 0,
// root's.  The status file of a live process of another user is covered, in
// a mount namespace of a child's own, to show what the reads of an ending
// one see.
TEST(ProcessFacts, NoUserIdsIsNotFound) {
    if (geteuid() != 0) GTEST_SKIP() << "covering a process's status file needs root";
    const std::string cut = testing::TempDir() + "/status-without-ids";
    std::ofstream(cut) << "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\n";
    const struct {
        const char* what;
        std::string cover;
    } cases[] = {{"an empty status file", "/dev/null"}, {"one cut before its Uid line", cut}};
    const pid_t target = fork();
    if (target == 0) {
        if (setuid(65534) != 0) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(target, 0);
    // Ended however the test ends.
    struct End {
        pid_t pid;
        ~End() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } end{target};
    ASSERT_TRUE([&] {
        for (int i = 0; i < 3000; ++i) {
            cu_proc_info_t r{};
            if (cu_get_proc_info_1(&r, target) == 1 && r.cu_uid == 65534) return true;
            usleep(10000);
        }
        return false;
    }());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The child's exit: 0 not found, 1 found, 2 no namespace to cover it in.
        const pid_t checker = fork();
        if (checker == 0) {
            const std::string status = "/proc/" + std::to_string(target) + "/status";
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(c.cover.c_str(), status.c_str(), nullptr, MS_BIND, nullptr) != 0)
                _exit(2);
            cu_proc_info_t r{};
            _exit(cu_get_proc_info_1(&r, target) == 1 ? 1 : 0);
        }
        ASSERT_GT(checker, 0);
        int st = 0;
        ASSERT_EQ(checker, waitpid(checker, &st, 0));
        ASSERT_TRUE(WIFEXITED(st));
        if (WEXITSTATUS(st) == 2) GTEST_SKIP() << "no mount namespace here";
        EXPECT_EQ(0, WEXITSTATUS(st));
    }
    // Uncovered, it is found again with its own ids.
    cu_proc_info_t r{};
    EXPECT_EQ(1, cu_get_proc_info_1(&r, target));
    EXPECT_EQ(65534u, r.cu_uid);
    std::remove(cut.c_str());
}

TEST(ProcessFacts, OwnProcess) {
    cu_proc_info_t info{};
    ASSERT_EQ(cu_get_proc_info_1(&info, getpid()), 1);
    EXPECT_EQ(info.cu_pid, getpid());
    EXPECT_EQ(info.cu_ppid, getppid());
    EXPECT_EQ(info.cu_uid, getuid());
    EXPECT_STREQ(info.cu_comm, "nodeutil_test");
    EXPECT_GT(info.cu_start_time, 1000000000);
    EXPECT_LE(info.cu_start_time, time(nullptr));
    EXPECT_EQ(info.cu_euid, geteuid());
    // The tick start time is the one the seconds come from, and a process
    // started later starts at a later tick or the same one.
    const long hz = sysconf(_SC_CLK_TCK);
    EXPECT_GT(info.cu_start_ticks, 0u);
    const int64_t fromTicks = int64_t(info.cu_start_ticks / uint64_t(hz));
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    cu_proc_info_t later{};
    ASSERT_EQ(cu_get_proc_info_1(&later, child), 1);
    EXPECT_GE(later.cu_start_ticks, info.cu_start_ticks);
    EXPECT_EQ(later.cu_start_time - int64_t(later.cu_start_ticks / uint64_t(hz)),
              info.cu_start_time - fromTicks);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(cu_get_proc_info_1(&info, 999999999), 0);
    char args[16];
    int n = cu_get_proc_args_1(getpid(), args, sizeof args);
    ASSERT_GT(n, 0);
    EXPECT_LE(n, 15);
    EXPECT_EQ(args[n], '\0');
    EXPECT_EQ(cu_get_proc_args_1(999999999, args, sizeof args), -1);
    cu_cluster_info_t cl{};
    EXPECT_EQ(cu_get_cluster_info_1(&cl), 0);
}

TEST(Clock, CounterConvertsToTheTimeOfDay) {
    cu_procspeed_t speed{};
    ASSERT_EQ(cu_get_procspeed_1(&speed), 0);
    cu_ctr_t a{}, b{};
    cu_get_ctr_1(&a);
    cu_get_ctr_1(&b);
    EXPECT_LE(a.cu_ctr, b.cu_ctr);
    cu_cvt_time_t t{};
    ASSERT_EQ(cu_cvt_time_1(static_cast<uint32_t>(a.cu_ctr >> 32), static_cast<uint32_t>(a.cu_ctr),
                            &speed, &t),
              0);
    EXPECT_LE(std::llabs(t.cu_sec - time(nullptr)), 2);
    EXPECT_GE(t.cu_nsec, 0);
    EXPECT_LT(t.cu_nsec, 1000000000);
    // A block with ten ticks per second.
    cu_procspeed_t slow{1, 0, 10};
    ASSERT_EQ(cu_cvt_time_1(0, 25, &slow, &t), 0);
    EXPECT_EQ(t.cu_sec, 2);
    EXPECT_EQ(t.cu_nsec, 500000000);
}
