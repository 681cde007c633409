// The framework's catalogue, codes, exception classes and conversions.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "qvtest/testsupport.h"
#include "rmf/RMErrors.h"

namespace {

using namespace telk_rmf;

struct Error {
    cu_error_t* e = nullptr;
    ~Error() { cu_rel_error_1(e); }
    std::string insert(unsigned i) const {
        if (e == nullptr || i >= e->cu_arg_cnt) return "<none>";
        const cu_error_arg_t& a = e->cu_args[i];
        return a.cu_arg_type == CU_ERROR_ARG_CHAR_STR ? std::string(a.cu_arg_value.cu_arg_char_str)
                                                      : std::to_string(a.cu_arg_value.cu_arg_int);
    }
};

TEST(RmfCatalogue, DefaultTextsFollowTheirNumbers) {
    EXPECT_STREQ(cu_mesgtbl_qv_rmf_set[0], "Reserved: DO NOT USE!");
    for (int n = 1; n <= 62; ++n) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "2645-%03d ", n - 1);
        const std::string text = RMMessageText(n);
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << n;
        EXPECT_EQ(text.back() == '\n', n != 46) << n;
    }
    EXPECT_STREQ(RMMessageText(0), "Bad message id for message set qv_rmf_set");
    EXPECT_STREQ(RMMessageText(63), "Bad message id for message set qv_rmf_set");
    EXPECT_STREQ(RMMessageText(38), "2645-037 Resource class name \"%1$s\" is invalid.\n");
    EXPECT_STREQ(RMMessageText(46),
                 "2645-045 A response from VIZ indicates error code 0x%1$08x with message: %2$s");
}

TEST(RmfCatalogue, PackagingByCode) {
    Error bad;
    EXPECT_EQ(RMPkgCommonError(0x18002, nullptr, &bad.e), 0x18002);
    ASSERT_NE(bad.e, nullptr);
    EXPECT_EQ(bad.e->cu_msg_num, 0);
    EXPECT_STREQ(bad.e->cu_msg_default, "Bad message id for message set qv_rmf_set");
    Error none;
    EXPECT_EQ(RMPkgCommonError(0x1802C, nullptr, &none.e), -1);
    EXPECT_EQ(none.e, nullptr);
    Error common;
    EXPECT_EQ(RMPkgCommonError(0x10009, nullptr, &common.e), 0x10009);
    ASSERT_NE(common.e, nullptr);
    EXPECT_EQ(std::string(common.e->cu_msg_default).rfind("2610-809 ", 0), 0u);
    Error mapped;
    EXPECT_EQ(RMPkgCommonError(0x18004, nullptr, &mapped.e, "Name"), 0x18004);
    EXPECT_EQ(mapped.e->cu_msg_num, 39);
    EXPECT_STREQ(mapped.e->cu_msg_cat, "qv_rmf.cat");
    EXPECT_EQ(mapped.insert(0), "Name");
}

TEST(RmfExceptions, EachClassCarriesItsCodeMessageAndInserts) {
    struct Row {
        std::function<void()> raise;
        int code, number;
        const char* first;
        const char* second;
    } rows[] = {
        {[] { throw RMTooManyThreads("f", 1, "x.cpp"); }, 0x1800B, 8, "<none>", "<none>"},
        {[] { throw RMNoFunction("f", 1, "x.cpp"); }, 0x18007, 2, "<none>", "<none>"},
        {[] { throw RMNoOperationName("f", 1, "x.cpp"); }, 0x18009, 3, "<none>", "<none>"},
        {[] { throw RMInvalidPeriod("f", -4, 1, "x.cpp"); }, 0x18008, 4, "-4", "<none>"},
        {[] { throw RMClassNameMissing(); }, 0x1800A, 6, "<none>", "<none>"},
        {[] { throw RMClassDefMissing("f", 1, "x.cpp"); }, 0x18023, 37, "<none>", "<none>"},
        {[] { throw RMInvClassName("f", 1, "x.cpp", "IBM.Foo"); }, 0x10009, 38, "IBM.Foo",
         "<none>"},
        {[] { throw RMInvClassName("f", 1, "x.cpp"); }, 0x10009, 38, "", "<none>"},
        {[] { throw RMIllegalNesting("f", 1, "x.cpp"); }, 0x1800A, 6, "<none>", "<none>"},
        {[] { throw RMTooManyParms("f", 1, "x.cpp"); }, 0x1800C, 12, "<none>", "<none>"},
        {[] { throw RMTableExists("f", 1, "x.cpp"); }, 0x1800D, 13, "<none>", "<none>"},
        {[] { throw RMInvalidTableName("f", 1, "x.cpp"); }, 0x1800E, 14, "<none>", "<none>"},
        {[] { throw RMInvalidTablePointer("f", 1, "x.cpp"); }, 0x1800F, 15, "<none>", "<none>"},
        {[] { throw RMNoTables("f", 1, "x.cpp"); }, 0x1800F, 16, "<none>", "<none>"},
        {[] { throw RMNoGlobalScope("f", 1, "x.cpp"); }, 0x18010, 17, "<none>", "<none>"},
        {[] { throw RMTableInBothLists("f", 1, "x.cpp"); }, 0x18011, 18, "<none>", "<none>"},
        {[] { throw RMLockSetActive("f", 1, "x.cpp"); }, 0x18012, 19, "<none>", "<none>"},
        {[] { throw RMInvalidLockSet("f", 1, "x.cpp"); }, 0x18013, 20, "<none>", "<none>"},
        {[] { throw RMLockSetWrongThread("f", 1, "x.cpp"); }, 0x18014, 21, "<none>", "<none>"},
        {[] { throw RMTransactionActive("f", 1, "x.cpp"); }, 0x18015, 22, "<none>", "<none>"},
        {[] { throw RMNoExclusiveTables("f", 1, "x.cpp"); }, 0x18016, 23, "<none>", "<none>"},
        {[] { throw RMLocalTableInvalid("f", 1, "x.cpp"); }, 0x18017, 24, "<none>", "<none>"},
        {[] { throw RMTransactionNotSupported("f", 1, "x.cpp"); }, 0x18018, 25, "<none>", "<none>"},
        {[] { throw RMNoTable("f", 1, "x.cpp"); }, 0x1801A, 27, "<none>", "<none>"},
        {[] { throw RMTablesLockedShared("f", 1, "x.cpp"); }, 0x1801B, 28, "<none>", "<none>"},
        {[] { throw RMNoTransaction("f", 1, "x.cpp"); }, 0x1801D, 30, "<none>", "<none>"},
        {[] { throw RMRmcpMissing("f", 1, "x.cpp"); }, 0x1801E, 32, "<none>", "<none>"},
        {[] { throw RMTreeMissing("f", 1, "x.cpp"); }, 0x1801F, 33, "<none>", "<none>"},
        {[] { throw RMClusterNameMissing("f", 1, "x.cpp"); }, 0x18020, 34, "<none>", "<none>"},
        {[] { throw RMObjectListMissing("f", 1, "x.cpp"); }, 0x18021, 35, "<none>", "<none>"},
        {[] { throw RMInvalidObject("f", 1, "x.cpp"); }, 0x18022, 36, "<none>", "<none>"},
        {[] { throw RMInternalError("f", 12, "x.cpp", 45); }, 0x1000007, 45, "12", "x.cpp"},
        // The bad-id text has no conversions, so it takes no inserts.
        {[] { throw RMInternalError("f", 12, "x.cpp", 63); }, 0x1000007, 63, "<none>", "<none>"},
        {[] { throw RMWarning("f", 1, "x.cpp", "P", 7); }, 0x18100, 9, "P", "7"},
        {[] { throw RMOperError("f", 1, "x.cpp", "op", 3); }, 0x18001, 1, "3", "op"},
        {[] { throw RMOperError("f", 1, "x.cpp", "id", "op", 3); }, 0x18001, 1, "3", "op"},
        {[] { throw RMOperError("f", 1, "x.cpp", "op", "Exc"); }, 0x18001, 5, "Exc", "op"},
        {[] { throw RMOperError("f", 1, "x.cpp", "id", "op", "Exc", 9); }, 0x18001, 7, "Exc", "op"},
        {[] { throw RMVizRespError("f", 1, "x.cpp", 0x10, "said"); }, 0x18028, 46, "16", "said"},
        {[] { throw RMMutexInitError(1, "x.cpp"); }, 0x18001, 1, "-1", "pthread_mutex_init"},
        {[] { throw RMAllocError(1, "x.cpp"); }, 0x18001, 1, "-1", "malloc"},
    };
    int i = 0;
    for (const Row& row : rows) {
        try {
            row.raise();
            ADD_FAILURE() << "row " << i << " threw nothing";
        } catch (telk_base::CErrorException& e) {
            Error err;
            err.e = e.getError();
            ASSERT_NE(err.e, nullptr) << i;
            EXPECT_EQ(err.e->cu_error_id, row.code) << i;
            EXPECT_EQ(e.getErrorCode(), row.code) << i;
            EXPECT_EQ(err.e->cu_msg_num, row.number) << i;
            EXPECT_STREQ(err.e->cu_msg_default, RMMessageText(row.number)) << i;
            EXPECT_EQ(err.insert(0), row.first) << i;
            EXPECT_EQ(err.insert(1), row.second) << i;
        }
        ++i;
    }
    try {
        throw RMRcpNotFound();
    } catch (telk_base::CException& e) {
        EXPECT_STREQ(e.what(), "RMRcpNotFound");
    }
}

struct Plain : telk_base::CException {
    Plain() : CException("X", 5) {}
};

TEST(RmfConversions, ExceptionsBecomeErrorsAndBack) {
    Plain plain;
    Error fromPlain;
    fromPlain.e = RMMapExceptionToError(plain);
    EXPECT_EQ(fromPlain.e->cu_error_id, 0x18001);
    EXPECT_EQ(fromPlain.e->cu_msg_num, 10);
    EXPECT_EQ(fromPlain.insert(0), "X");
    EXPECT_EQ(fromPlain.insert(1), "5");
    std::runtime_error other("boom");
    Error fromOther;
    fromOther.e = RMMapExceptionToError(other);
    EXPECT_EQ(fromOther.e->cu_msg_num, 11);
    EXPECT_EQ(fromOther.insert(0), "boom");
    RMWarning warning("f", 1, "x.cpp", "P", 7);
    Error fromWarning;
    fromWarning.e = RMMapExceptionToError(warning);
    EXPECT_EQ(fromWarning.e->cu_error_id, 0x18100);

    // A flat call's error with its FFDC id becomes an RMOperError carrying it.
    cu_set_error_1(27, "FFDC-1", "qv_x.cat", 1, 2, "failed %d\n", 4);
    try {
        RMMapErrorToException("f", 3, "x.cpp", "sr_open_table", 27);
    } catch (RMOperError& e) {
        Error err;
        err.e = e.getError();
        EXPECT_STREQ(err.e->cu_ffdc_id, "FFDC-1");
        EXPECT_EQ(err.insert(0), "27");
        EXPECT_EQ(err.insert(1), "sr_open_table");
    }
    cu_set_error_1(27, "FFDC-2", "qv_x.cat", 1, 2, "failed\n");
    char* ffdc = nullptr;
    RMProcessError(27, &ffdc, 1, "op", 3, "x.cpp");
    ASSERT_NE(ffdc, nullptr);
    EXPECT_STREQ(ffdc, "FFDC-2");  // still readable: a copy, not the released object's
    std::free(ffdc);

    try {
        RMMapException("f", 3, "x.cpp", "op", plain);
    } catch (RMOperError& e) {
        Error err;
        err.e = e.getError();
        EXPECT_EQ(err.e->cu_msg_num, 7);
        EXPECT_EQ(err.insert(0), "X");
    }
    try {
        RMCommonErrorException("f", 3, "x.cpp", 0x10009);
    } catch (telk_base::CErrorException& e) {
        EXPECT_EQ(e.getErrorCode(), 0x10009);
    }
    // A code of neither range: an internal error, not a stopped process.
    try {
        RMCommonErrorException("f", 3, "x.cpp", 0x20000);
        ADD_FAILURE();
    } catch (RMInternalError& e) {
        EXPECT_EQ(e.getErrorCode(), 0x1000007);
    }
}

// With "qv_rmf.cat" installed (built by gencat), messages read from it; a
// catalogue text whose conversions disagree with the default is not used.
TEST(RmfCatalogue, TextsComeFromAnInstalledCatalogue) {
    char dir[] = "/tmp/rmfcat.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    {
        FILE* f = std::fopen((d + "/qv_rmf.msg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "$set 1\n1 2645-000 Translated: error %1$d from %2$s.\n"
            "38 2645-037 Class %1$d is wrong.\n",
            f);
        std::fclose(f);
    }
    auto r = qvtest::run({"gencat", d + "/qv_rmf.cat", d + "/qv_rmf.msg"});
    if (r.status != 0) GTEST_SKIP() << "gencat: " << r.err;
    // A child of its own: the catalogues a process opened stay open.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("NLSPATH", (d + "/%N").c_str(), 1);
        int bad = 0;
        auto text = [](telk_base::CErrorException& e) {
            Error err;
            err.e = e.getError();
            char* t = nullptr;
            std::string out;
            if (cu_get_errmsg_1(err.e, &t) == 0) out = t;
            cu_rel_errmsg_1(t);
            return out;
        };
        RMOperError oper("f", 1, "x.cpp", "sr_open_table", 3);
        if (text(oper) != "2645-000 Translated: error 3 from sr_open_table.") bad |= 1;
        RMInvClassName inv("f", 1, "x.cpp", "IBM.Foo");  // %1$d cannot take the name
        if (text(inv) != "2645-037 Resource class name \"IBM.Foo\" is invalid.\n") bad |= 2;
        ::_exit(bad);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: catalogue text not used, 2: mismatched text used";
    qvtest::run({"rm", "-rf", d});
}

}  // namespace
