// The helpers every class of the managed-node daemon uses: the string list,
// the catalogue's default table, the signed byte form of structured data and
// its trailer, key text and value-set comparisons, the outside-command
// runner.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"
#include "secgate/secgate.h"
#include "strent/strent.h"
#include "vivid/cmd_exec.h"
#include "vivid/dyx_common.h"
#include "vivid/vivid_log.h"
#include "vivid/vivid_messages.h"

namespace {

std::vector<std::string> toVector(strlst list) {
    std::vector<std::string> out;
    for (; list; list = list->next) out.emplace_back(list->str);
    return out;
}

qv_structured_data_element_t element(qv_data_type_t type, qv_value_t value) {
    qv_structured_data_element_t e{};
    e.data_type = type;
    e.value = value;
    return e;
}
qv_structured_data_element_t str(const char* text) {
    qv_value_t v{};
    v.ptr_char = const_cast<char*>(text);
    return element(QV_CHAR_PTR, v);
}

struct Binary {
    explicit Binary(std::vector<uint8_t> bytes) {
        block = static_cast<qv_binary_t*>(std::malloc(sizeof(qv_binary_t) + bytes.size()));
        block->length = uint32_t(bytes.size());
        std::memcpy(block->data, bytes.data(), bytes.size());
    }
    ~Binary() { std::free(block); }
    qv_structured_data_element_t elem() const {
        qv_value_t v{};
        v.ptr_binary = block;
        return element(QV_BINARY_PTR, v);
    }
    qv_binary_t* block;
};

TEST(StringList, ParseSplitsKeepsInnerEmptyPiecesAndDropsTheTrailingOne) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a,,b,", {"a", "", "b"}},  {"a", {"a"}}, {",a", {"", "a"}}, {",", {""}},
        {"a,b,c", {"a", "b", "c"}}, {"", {}},
    };
    for (const auto& c : cases) {
        strlst list = parsestr(c.text, ',');
        EXPECT_EQ(toVector(list), c.pieces) << c.text;
        freestrlst(list);
    }
    EXPECT_EQ(parsestr(nullptr, ','), nullptr);
}

TEST(StringList, AddIfUniqueAppendsOnlyNewTexts) {
    strlst list = createstrent("one");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(addstrifuniqtolist("two", list), 1);
    EXPECT_EQ(addstrifuniqtolist("one", list), 0);
    EXPECT_EQ(addstrifuniqtolist("two", list), 0);
    EXPECT_EQ(toVector(list), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(checkstrinlist("two", list), 1);
    EXPECT_EQ(checkstrinlist("Two", list), 0);
    EXPECT_EQ(addstrifuniqtolist("x", nullptr), -1);
    EXPECT_EQ(createstrent(nullptr), nullptr);
    addstrtolst(nullptr, nullptr);  // a null list stays as it is
    freestrlst(list);
}

TEST(Catalogue, HasItsSlotsInOrderAndTheBadIdText) {
    EXPECT_STREQ(vivid::cu_mesgtbl_VIVID_set[0], "Reserved: DO NOT USE!");
    for (int n = 1; n < int(vivid::kMessageSlots); ++n) {
        const int number = n <= 67 ? n : 200 + (n - 68);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "2655-%03d ", number);
        EXPECT_EQ(std::strncmp(vivid::messageText(n), prefix, std::strlen(prefix)), 0)
            << "slot " << n << ": " << vivid::messageText(n);
    }
    for (int bad : {0, -1, 80, 200})
        EXPECT_STREQ(vivid::messageText(bad), "Bad message id for message set VIVID_set");
    EXPECT_STREQ(vivid::messageText(3),
                 "2655-003 Class name %1$s is not recognized by this resource manager.\n");
    EXPECT_STREQ(vivid::messageText(70), "2655-202 Unable to update VIZ acl file.\n");
}

std::string marshal(const std::vector<qv_structured_data_element_t>& elements, int* rc) {
    sec_buffer_desc out{0, nullptr};
    *rc = DYX_COMMON::marshalSD(elements.data(), int(elements.size()), out);
    std::string bytes(static_cast<const char*>(out.value), size_t(out.length));
    std::free(out.value);
    return bytes;
}

TEST(Marshal, ElementsBecomeUnseparatedTextAndBytes) {
    Binary two({0x01, 0x02});
    qv_value_t u7{};
    u7.val_uint64 = 7;
    qv_value_t minus5{};
    minus5.val_int32 = -5;
    qv_value_t u32{};
    u32.val_uint32 = 4000000000u;
    qv_value_t i64{};
    i64.val_int64 = -9000000000LL;
    qv_value_t f{};
    f.val_float64 = 1.5;
    struct Case {
        std::vector<qv_structured_data_element_t> elements;
        int rc;
        std::string bytes;
    } cases[] = {
        {{str("ab"), element(QV_UINT64, u7), two.elem()}, 0, std::string("ab7\x01\x02", 5)},
        {{element(QV_INT32, minus5)}, 0, "-5"},
        {{element(QV_UINT32, u32), element(QV_INT64, i64)}, 0, "4000000000-9000000000"},
        {{str(""), str(""), str(nullptr)}, 3, ""},
        {{element(QV_FLOAT64, f)}, 3, ""},  // types without a byte form add nothing
    };
    for (const auto& c : cases) {
        int rc = -1;
        const std::string bytes = marshal(c.elements, &rc);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(bytes, c.bytes);
    }
    sec_buffer_desc out{0, nullptr};
    EXPECT_EQ(DYX_COMMON::marshalSD(nullptr, 1, out), 1);
    EXPECT_EQ(DYX_COMMON::marshalSD(cases[0].elements.data(), 0, out), 1);
}

struct Key {
    Key() {
        EXPECT_EQ(sec_generate_key(&desc), 0);
        EXPECT_EQ(desc.length, SEC_DES_KEY_LENGTH);
    }
    ~Key() { sec_release_buffer(&desc); }
    sec_buffer_desc desc{0, nullptr};
};

TEST(Signing, SignatureVerifiesAndFailsForAnyChangedElement) {
    Key key;
    Binary blob({0xde, 0xad});
    qv_value_t n{};
    n.val_uint32 = 42;
    std::vector<qv_structured_data_element_t> elements{str("node1"), element(QV_UINT32, n),
                                                       blob.elem()};
    sec_buffer_desc signature{0, nullptr};
    ASSERT_EQ(DYX_COMMON::signSD(elements.data(), 3, &key.desc, &signature), 0);
    ASSERT_EQ(signature.length, SEC_DES_TRAILER_LENGTH);

    // The trailer is the message authentication of exactly the unseparated
    // bytes, made here without the marshalling code.
    sec_buffer_desc expected{0, nullptr};
    std::string bytes = std::string("node142") + "\xde\xad";
    sec_buffer_desc message{int32_t(bytes.size()), bytes.data()};
    ASSERT_EQ(sec_prepare_message(&key.desc, SEC_F_INTEGRITY, &message, &expected), 0);
    ASSERT_EQ(expected.length, signature.length);
    EXPECT_EQ(std::memcmp(expected.value, signature.value, size_t(signature.length)), 0);
    sec_release_buffer(&expected);

    // Through the digest element and back, as the peers carry it.
    qv_binary_t* digest = nullptr;
    ASSERT_EQ(DYX_COMMON::sec2binary(&signature, digest), 0);
    sec_buffer_desc carried{0, nullptr};
    DYX_COMMON::binary2sec(digest, &carried);
    EXPECT_EQ(carried.length, signature.length);
    EXPECT_EQ(DYX_COMMON::verifySD(elements.data(), 3, &key.desc, &carried), 0);

    qv_value_t other{};
    other.val_uint32 = 43;
    Binary changedBlob({0xde, 0xae});
    for (int i = 0; i < 3; ++i) {
        auto changed = elements;
        changed[size_t(i)] = i == 0   ? str("node2")
                             : i == 1 ? element(QV_UINT32, other)
                                      : changedBlob.elem();
        EXPECT_EQ(DYX_COMMON::verifySD(changed.data(), 3, &key.desc, &carried), 5) << i;
    }
    Key otherKey;
    EXPECT_EQ(DYX_COMMON::verifySD(elements.data(), 3, &otherKey.desc, &carried), 5);
    std::free(digest);
    sec_release_buffer(&signature);

    std::vector<qv_structured_data_element_t> empty{str("")};
    EXPECT_EQ(DYX_COMMON::signSD(empty.data(), 1, &key.desc, &signature), -3);
    EXPECT_EQ(DYX_COMMON::verifySD(empty.data(), 1, &key.desc, &signature), 3);
    EXPECT_EQ(DYX_COMMON::signSD(nullptr, 0, &key.desc, &signature), -1);
}

TEST(KeyText, HexBothWays) {
    using DYX_COMMON::SecBufferConvert;
    const unsigned char bytes[] = {0x0a, 0xff};
    char* text = SecBufferConvert::convertKeyToASCII(bytes, 2);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "0aff");
    size_t length = 0;
    unsigned char* back = SecBufferConvert::convertASCIIToKey(text, &length);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(std::memcmp(back, bytes, 2), 0);
    std::free(back);
    std::free(text);
    back = SecBufferConvert::convertASCIIToKey("0AfF", &length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back, bytes, 2), 0);
    std::free(back);
    EXPECT_EQ(SecBufferConvert::convertKeyToASCII(bytes, 0), nullptr);
    EXPECT_EQ(SecBufferConvert::convertASCIIToKey("zz"), nullptr);
}

qv_array_t* strings(std::vector<const char*> texts) {
    auto* a = static_cast<qv_array_t*>(
        std::calloc(1, sizeof(qv_array_t) + texts.size() * sizeof(qv_value_t)));
    a->element_count = uint32_t(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) a->elements[i].ptr_char = const_cast<char*>(texts[i]);
    return a;
}

TEST(ValueSets, MembershipAndInclusion) {
    qv_array_t* hosts = strings({"alpha", "Beta"});
    qv_value_t v{};
    struct Case {
        const char* text;
        uint64_t flags;
        bool member;
    } cases[] = {{"alpha", 0, true}, {"beta", 0, false}, {"beta", 4, true}, {"gamma", 4, false}};
    for (const auto& c : cases) {
        v.ptr_char = const_cast<char*>(c.text);
        EXPECT_EQ(DYX_COMMON::isElementOf(v, hosts, QV_CHAR_PTR, c.flags), c.member) << c.text;
    }
    qv_array_t* sub = strings({"Beta"});
    qv_array_t* none = strings({});
    EXPECT_TRUE(DYX_COMMON::areEqual(sub, hosts, QV_CHAR_PTR, 0));
    EXPECT_FALSE(DYX_COMMON::areEqual(hosts, sub, QV_CHAR_PTR, 0));
    EXPECT_TRUE(DYX_COMMON::areEqual(none, sub, QV_CHAR_PTR, 0));
    v.val_uint64 = 0;
    EXPECT_FALSE(DYX_COMMON::isElementOf(v, hosts, QV_BINARY_PTR, 0));
    std::free(hosts);
    std::free(sub);
    std::free(none);
}

TEST(HostNames, LookUpsAndTheirFailures) {
    qv_array_t* out = nullptr;
    EXPECT_EQ(DYX_COMMON::fetchLocalHostPrimaryHostnames(&out, 2), 666);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(DYX_COMMON::fetchConnectivityNames("127.0.0.1", &out, 16), 1);
    EXPECT_EQ(DYX_COMMON::fetchConnectivityNames("127.0.0.1", &out, uint64_t(1) << 32), 1);
    ASSERT_EQ(DYX_COMMON::fetchConnectivityNames("127.0.0.1", &out, 0), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->elements[0].ptr_char, "127.0.0.1");
    DYX_COMMON::freeStringArray(out);

    char buffer[64] = "untouched";
    EXPECT_NE(DYX_COMMON::hostname2ip("no-such-host.invalid", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(DYX_COMMON::hostname2ip("127.0.0.1", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "127.0.0.1");
    EXPECT_NE(DYX_COMMON::hostname2ip("127.0.0.1", buffer, 4), 0);
    char* copy = nullptr;
    EXPECT_EQ(DYX_COMMON::hostname2ip("no-such-host.invalid", &copy), 0);
    EXPECT_EQ(copy, nullptr);
}

TEST(CmdExec, CaptureGrowsByItsRule) {
    struct Case {
        std::vector<size_t> chunks;
        std::vector<size_t> capacities;  // after each chunk
    } cases[] = {
        {{10, 10}, {256, 256}},   {{255}, {256}},
        {{256}, {512}},            // no room for the terminator: twice the chunk
        {{1000}, {2000}},          // a first chunk larger than 256
        {{200, 100}, {256, 512}},  // doubling holds old, chunk and terminator
        {{10, 600}, {256, 1456}},  // doubling does not: twice the chunk plus old
    };
    for (const auto& c : cases) {
        vivid::CmdExec::Capture capture;
        std::string expected;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            const std::string chunk(c.chunks[i], char('a' + i));
            vivid::CmdExec::append(capture, chunk.data(), chunk.size());
            expected += chunk;
            EXPECT_EQ(capture.capacity, c.capacities[i]) << i;
        }
        EXPECT_EQ(capture.used, expected.size());
        EXPECT_EQ(std::string(capture.data), expected);
        std::free(capture.data);
    }
    vivid::CmdExec::Capture none;
    vivid::CmdExec::append(none, "x", 0);
    EXPECT_EQ(none.data, nullptr);
}

TEST(CmdExec, ArgumentsReachTheProgramUnchangedAndInputIsFed) {
    if (getuid() != 0) GTEST_SKIP() << "runs its commands as root";
    vivid::CmdExec runner;
    struct Case {
        std::vector<const char*> argv;
        const char* input;
        int status;
        const char* out;  // null: nothing captured
        const char* err;
    } cases[] = {
        {{"/usr/bin/printf", "<%s>", "two words", "*", "$(echo no)", nullptr},
         nullptr,
         0,
         "<two words><*><$(echo no)>",
         nullptr},
        {{"/bin/sh", "-c", "cat; echo oops >&2; exit 3", nullptr},
         "key text\n",
         3,
         "key text\n",
         "oops\n"},
        {{"/bin/cat", nullptr}, nullptr, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        char* err = nullptr;
        EXPECT_EQ(runner.Execute(c.argv[0], c.argv.data(), c.input, &out, &err), c.status);
        EXPECT_STREQ(out, c.out) << c.argv[0];
        EXPECT_STREQ(err, c.err) << c.argv[0];
        std::free(out);
        std::free(err);
    }
}

TEST(CmdExec, StrtolowerLowersLettersInPlaceOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Node7.LAB.Example", "node7.lab.example"},
        {"ROOT@N2 * RW", "root@n2 * rw"},
        {"", ""},
        // Bytes of a UTF-8 sequence are no letters (\xc3\x89 is E acute).
        {"\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9"},
        {"[Z]@{a}", "[z]@{a}"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        vivid::strtolower(text.data());
        EXPECT_EQ(text, c.out) << c.in;
    }
    vivid::strtolower(nullptr);
}

// This process's peak resident size in kB since the last reset.
long peakKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    if (f) std::fclose(f);
    return kb;
}
bool resetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// A command writing without end: what its caller wants is kept up to the
// bound and the rest read and counted, what it does not want goes to
// /dev/null; the runner stays small either way.
TEST(CmdExec, AWriterWithoutEndKeepsTheRunnerSmall) {
    if (getuid() != 0) GTEST_SKIP() << "runs its commands as root";
    constexpr long kMiB = 1024 * 1024;
    const std::string writer = "head -c " + std::to_string(96 * kMiB) +
                               " /dev/zero | tr '\\0' o; head -c " + std::to_string(2 * kMiB) +
                               " /dev/zero | tr '\\0' e >&2";
    struct Case {
        const char* what;
        bool wanted;
        std::size_t out, err;  // kept
        std::size_t outDropped, errDropped;
    } cases[] = {
        {"both streams wanted", true, vivid::CmdExec::kKeptMax, vivid::CmdExec::kKeptMax,
         96 * kMiB - vivid::CmdExec::kKeptMax, 2 * kMiB - vivid::CmdExec::kKeptMax},
        {"neither wanted", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vivid::CmdExec runner;
        const char* const argv[] = {"/bin/sh", "-c", writer.c_str(), nullptr};
        ASSERT_TRUE(resetPeak());
        const long before = peakKb();
        char* out = nullptr;
        char* err = nullptr;
        EXPECT_EQ(runner.Execute(argv[0], argv, nullptr, c.wanted ? &out : nullptr,
                                 c.wanted ? &err : nullptr),
                  0);
        const long grown = peakKb() - before;
        EXPECT_LT(grown, 16 * 1024) << "kB";
        std::printf("%s: the runner's peak grew by %ld kB\n", c.what, grown);
        EXPECT_EQ(out ? std::strlen(out) : 0u, c.out);
        EXPECT_EQ(err ? std::strlen(err) : 0u, c.err);
        if (out) {
            EXPECT_EQ(std::string(out, 4), "oooo");
        }
        if (err) {
            EXPECT_EQ(std::string(err, 4), "eeee");
        }
        EXPECT_EQ(runner.stdoutDropped(), c.outDropped);
        EXPECT_EQ(runner.stderrDropped(), c.errDropped);
        std::free(out);
        std::free(err);
    }
}

// A command still running at the time limit (the test's QV_TIME_SCALE puts
// it at its floor, 10 s) has its whole process group ended: its status says
// so and a child it left in the background is gone too.
TEST(CmdExec, ACommandPastItsTimeLimitHasItsGroupEnded) {
    if (getuid() != 0) GTEST_SKIP() << "runs its commands as root";
    char dir[] = "/tmp/qv-cmdexec.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pidFile = std::string(dir) + "/background";
    const std::string script = "sleep 120 & echo $! > " + pidFile + "; sleep 120";
    const char* const argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    vivid::CmdExec runner;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.Execute(argv[0], argv, nullptr, nullptr, nullptr), 128 + SIGKILL);
    EXPECT_TRUE(runner.timedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    const pid_t background = std::atoi(qvtest::slurp(pidFile).c_str());
    ASSERT_GT(background, 0);
    // Killed with the group; gone once its new parent has collected it.
    EXPECT_TRUE(qvtest::eventually([&] {
        const std::string stat = qvtest::slurp("/proc/" + std::to_string(background) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
    std::filesystem::remove_all(dir);
}

std::string messageOf(const cu_error_t* error) {
    char* text = nullptr;
    if (cu_get_errmsg_1(error, &text) != 0 || !text) return "<none>";
    std::string out = text;
    cu_rel_errmsg_1(text);
    return out;
}

TEST(Packaging, ErrorsCarryTheCatalogueTextAndAMissingAuditLogDropsTheRecord) {
    ASSERT_NE(vivid::initTrace(), nullptr);
    struct Case {
        int id;
        int number;
        const char* insert;
        const char* catalogue;
        std::string text;
    } cases[] = {
        {65543, 3, "Zyb.Nothing", "Zyb.VIVID.cat",
         "2655-003 Class name Zyb.Nothing is not recognized by this resource manager.\n"},
        {0x18004, 2, "Frequency", "Zyb.VIVID.cat",
         "2655-002 Attribute Frequency appears in request more than once.\n"},
        {267, 99, "unused", "Zyb.VIVID.cat", "Bad message id for message set VIVID_set"},
    };
    for (const auto& c : cases) {
        const unsigned long droppedBefore = vivid::auditRecordsDropped();
        cu_error_t* e = pkg_error(c.id, c.number, "test", nullptr, c.insert);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->cu_error_id, c.id);
        EXPECT_STREQ(e->cu_msg_cat, c.catalogue);
        EXPECT_EQ(e->cu_msg_set, 1);
        EXPECT_EQ(e->cu_msg_num, c.number);
        EXPECT_EQ(messageOf(e), c.text);
        // No hub in this process's world: the record is dropped, the caller
        // still gets its error.
        EXPECT_EQ(vivid::auditRecordsDropped(), droppedBefore + 1);
        cu_rel_error_1(e);
    }
    cu_error_t* readOnly = pkg_common_error(65541, "test", nullptr, "Variety");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(readOnly->cu_error_id, 65541);
    EXPECT_EQ(messageOf(readOnly).rfind("2610-805", 0), 0u) << messageOf(readOnly);
    cu_rel_error_1(readOnly);
    EXPECT_EQ(vivid::clogHandle, nullptr);
    struct timespec now {};
    vivid::getCurrentTime(&now);
    EXPECT_GT(now.tv_sec, 0);
    EXPECT_EQ(now.tv_nsec % 1000, 0);
}

}  // namespace
