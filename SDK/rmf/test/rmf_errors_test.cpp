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

// Pins down the framework's message table, the codes and inserts its exception classes carry, and
// the conversions between exceptions, flat errors and error objects. Error is the guard used
// throughout: it takes a pointer from a packaging call or from an exception's getError and
// releases it at the end of its scope. The exception tests throw, catch, take the error object out
// and compare its fields and inserts with the message table. The last test formats messages
// against a catalogue built on the spot, in a forked child that reports through its exit status.
struct Error {
    cu_error_t* e = nullptr;
    // Runs for a null pointer too, as when packaging made no error. An Error must not be copied,
    // since both destructors would release the same object.
    ~Error() { cu_rel_error_1(e); }
    std::string insert(unsigned i) const {
        // The marker keeps a missing insert apart from an empty one: RMInvClassName without a name
        // has the insert "", while RMNoTable has none.
        if (e == nullptr || i >= e->cu_arg_cnt) return "<none>";
        const cu_error_arg_t& a = e->cu_args[i];
        // Any type other than a string is read as an int, which suits the inserts compared here.
        // Numbers come out in decimal, so 0x10 reads "16" even though its message prints it in
        // hexadecimal.
        return a.cu_arg_type == CU_ERROR_ARG_CHAR_STR ? std::string(a.cu_arg_value.cu_arg_char_str)
                                                      : std::to_string(a.cu_arg_value.cu_arg_int);
    }
};

// Every default text byte for byte: the table below without the final
// newline, which all of them carry except number 46.
TEST(RmfCatalogue, DefaultTextsByteForByte) {
    // Message n is at index n - 1, and the number printed in its text is also n - 1: message 39 is
    // the text 2645-038. Keep the order when adding a text.
    static const char* const kTexts[] = {
        "2645-000 Operation failed due to error %1$d returned from %2$s.",
        "2645-001 No function pointer was specified for the operation.",
        "2645-002 No operation name was specified.",
        "2645-003 The specified period %1$d between operations is not valid.",
        "2645-004 Operation failed due to exception %1$s from %2$s.",
        "2645-005 A class name must be specified to create an Rccp.",
        "2645-006 Operation failed due to exception %1$s from %2$s with error code %3$d.",
        "2645-007 A new thread cannot be started because the maximum number are already running.",
        "2645-008 A non-fatal error was encountered in %1$s with error code %2$d.",
        "2645-009 An unexpected exception %1$s was caught with error code %2$d.",
        "2645-010 An unexpected exception %1$s was caught.",
        "2645-011 Too many substitution parameters were specified for selecting or deleting rows.",
        "2645-012 Registry table cannot be created because it already exists.",
        "2645-013 A table name was specified that is not valid.",
        "2645-014 The specified pointer does not identify an existing table.",
        "2645-015 At least one table must be specified.",
        "2645-016 Global lock scope is not currently supported.",
        "2645-017 A table is present in both the shared and exclusive lists for the lock request.",
        "2645-018 A lock set is already active for the calling thread.",
        "2645-019 The specified lock set identifier does not identify an existing lock set.",
        "2645-020 The lock set can only be referenced by the owning thread.",
        "2645-021 A transaction is currently in progress.",
        "2645-022 A transaction cannot be started because there are no tables locked for exclusive "
        "access.",
        "2645-023 Local tables cannot be included in a transaction.",
        "2645-024 Transactions are not currently supported.",
        "2645-025 Internal error. Metadata cannot be retrieved because table is not open.",
        "2645-026 Table cannot be opened because it does not exist.",
        "2645-027 Exclusive lock cannot be obtained while shared lock is held.",
        "2645-028 Internal error. Requested lock mode is not valid.",
        "2645-029 No transaction is active.",
        "2645-030 Internal error. Attempt to unlock a table by a thread that does not hold a lock.",
        "2645-031 Non-null pointer for RMRmcp parameter must be provided.",
        "2645-032 Non-null pointer for RMTree parameter must be provided.",
        "2645-033 Cluster name must be specified.",
        "2645-034 Object list must be specified with at least one entry.",
        "2645-035 Object passed to RMVerUpd::RMVerUpd is not valid.",
        "2645-036 Class definition is missing from RMRccp constructor.",
        "2645-037 Resource class name \"%1$s\" is invalid.",
        "2645-038 Attribute \"%1$s\" appears in request more than once.",
        "2645-039 The value specified for attribute \"%1$s\" has the wrong data type.",
        "2645-040 Attribute \"%1$s\" must be specified when a new resource is defined.",
        "2645-041 The value \"%1$s\" specified for the Name attribute is not unique.",
        "2645-042 The value \"%1$s\" specified for the Name attribute is not valid.",
        "2645-043 The attribute \"%1$s\" cannot be set due to an error in another attribute within "
        "same request.",
        "2645-044 Internal error was encounted at line %1$d of file %2$s, the resource manager "
        "will be be restarted.",
        "2645-045 A response from VIZ indicates error code 0x%1$08x with message: %2$s",
        "2645-046 The specified resource type is not compatible with the target resource class.",
        "2645-047 The value for the NodeIDs attribute is either missing or invalid for the type of "
        "resource being defined.",
        "2645-048 A consitutuent resource was specified as the target of an operation which does "
        "not support consituent resources.",
        "2645-049 Cannot create resource because the domain does not have a majority of nodes "
        "active.",
        "2645-050 Cannot delete resources because the domain does not have a majority of nodes "
        "active.",
        "2645-051 Cannot change class attributes because the domain does not have a majority of "
        "nodes active.",
        "2645-052 Cannot change resource attributes because the domain does not have a majority of "
        "nodes active.",
        "2645-053 There is no session active with VIZ so the aggregate resource cannot be "
        "monitored.",
        "2645-054 An invalid node list was passed to the online method for a resource in the %1$s "
        "resource class.",
        "2645-055 An node was specified in an online or offline request which is not currently "
        "active in the cluster so the request cannot be completed.",
        "2645-056 The options parameter passed to the online/offline/reset request is not valid "
        "for the %1$s resource class.",
        "2645-057 The online request cannot be completed since there are no nodes available that "
        "can support the targeted resource.",
        "2645-058 The online request cannot be completed because a constituent resource is already "
        "online.",
        "2645-059 The online request cannot be completed because the resource is considered "
        "critical and the active domain does not have operational quorum.",
        "2645-060 The updates cannot be applied because there is no space in the filesystem.",
        "2645-061 The requesting node cannot be authenticated by the target node.",
    };
    // Ties the table to the loop's upper bound below; a text added or lost stops the build instead
    // of shifting the comparisons.
    static_assert(sizeof kTexts / sizeof kTexts[0] == 62);
    // Slot 0 is a placeholder, so the real messages start at 1.
    EXPECT_STREQ(cu_mesgtbl_qv_rmf_set[0], "Reserved: DO NOT USE!");
    for (int n = 1; n <= 62; ++n) {
        const std::string want = std::string(kTexts[n - 1]) + (n == 46 ? "" : "\n");
        // The lookup function and the raw table are both compared, so neither can drift from the
        // texts alone.
        EXPECT_EQ(want, RMMessageText(n)) << n;
        EXPECT_EQ(want, cu_mesgtbl_qv_rmf_set[n]) << n;
    }
    // Numbers just outside 1 to 62 give a fixed text rather than null. For 0 that is not the
    // placeholder stored in slot 0.
    EXPECT_STREQ(RMMessageText(0), "Bad message id for message set qv_rmf_set");
    EXPECT_STREQ(RMMessageText(63), "Bad message id for message set qv_rmf_set");
}

TEST(RmfCatalogue, PackagingByCode) {
    Error bad;
    // A code in the framework's range without a message of its own is still packaged: the call
    // returns the code, and the error has number 0 and the bad-id text.
    EXPECT_EQ(RMPkgCommonError(0x18002, nullptr, &bad.e), 0x18002);
    ASSERT_NE(bad.e, nullptr);
    EXPECT_EQ(bad.e->cu_msg_num, 0);
    EXPECT_STREQ(bad.e->cu_msg_default, "Bad message id for message set qv_rmf_set");
    Error none;
    // Here nothing is packaged: the result is -1 and the pointer stays null, so a caller must not
    // rely on getting an error object.
    EXPECT_EQ(RMPkgCommonError(0x1802C, nullptr, &none.e), -1);
    EXPECT_EQ(none.e, nullptr);
    Error common;
    EXPECT_EQ(RMPkgCommonError(0x10009, nullptr, &common.e), 0x10009);
    ASSERT_NE(common.e, nullptr);
    // Searching backwards from position 0 tests for a prefix. The text belongs to the 2610
    // messages, not to this framework's 2645 ones.
    EXPECT_EQ(std::string(common.e->cu_msg_default).rfind("2610-809 ", 0), 0u);
    Error mapped;
    // The code selects message 39, whose single %1$s takes the extra argument.
    EXPECT_EQ(RMPkgCommonError(0x18004, nullptr, &mapped.e, "Name"), 0x18004);
    EXPECT_EQ(mapped.e->cu_msg_num, 39);
    EXPECT_STREQ(mapped.e->cu_msg_cat, "qv_rmf.cat");
    EXPECT_EQ(mapped.insert(0), "Name");
}

TEST(RmfExceptions, EachClassCarriesItsCodeMessageAndInserts) {
    struct Row {
        // Wrapping each throw in a callable lets one loop raise many different classes, each with
        // its own constructor arguments.
        std::function<void()> raise;
        // Several classes may share a code, so the message number is needed to tell them apart:
        // 0x1800F goes with number 15 for a bad table pointer and with 16 for no tables.
        int code, number;
        // The first two inserts as text, in the order the message numbers them. An operation error
        // with a return code puts the code first, giving "3" and "op"; one with an exception name
        // puts that name first, giving "Exc" and "op".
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
    // Serves only to name the failing row in the output, since the rows have no label.
    int i = 0;
    for (const Row& row : rows) {
        try {
            row.raise();
            // Reached only if the callable returned normally; the loop then goes on with the next
            // row.
            ADD_FAILURE() << "row " << i << " threw nothing";
        } catch (telk_base::CErrorException& e) {
            Error err;
            // The caller has to release what getError returns, so it goes straight into a guard.
            err.e = e.getError();
            // Stops the whole test, because the checks below read through the pointer.
            ASSERT_NE(err.e, nullptr) << i;
            EXPECT_EQ(err.e->cu_error_id, row.code) << i;
            // The exception's own code must agree with the one in its error object, as handlers
            // may look at either.
            EXPECT_EQ(e.getErrorCode(), row.code) << i;
            EXPECT_EQ(err.e->cu_msg_num, row.number) << i;
            // Ties the class to the shared table instead of a second copy of the text. For number
            // 63 both sides are the bad-id text.
            EXPECT_STREQ(err.e->cu_msg_default, RMMessageText(row.number)) << i;
            EXPECT_EQ(err.insert(0), row.first) << i;
            EXPECT_EQ(err.insert(1), row.second) << i;
        }
        ++i;
    }
    try {
        // Caught by the more general base class and checked by its name alone.
        throw RMRcpNotFound();
    } catch (telk_base::CException& e) {
        EXPECT_STREQ(e.what(), "RMRcpNotFound");
    }
}

// An exception with a name and a code but no error object, so the conversions have to build one
// from those two values.
struct Plain : telk_base::CException {
    Plain() : CException("X", 5) {}
};

TEST(RmfConversions, ExceptionsBecomeErrorsAndBack) {
    Plain plain;
    Error fromPlain;
    // Message 10 takes the exception's name and its code, here "X" and "5", under the general code
    // 0x18001.
    fromPlain.e = RMMapExceptionToError(plain);
    EXPECT_EQ(fromPlain.e->cu_error_id, 0x18001);
    EXPECT_EQ(fromPlain.e->cu_msg_num, 10);
    EXPECT_EQ(fromPlain.insert(0), "X");
    EXPECT_EQ(fromPlain.insert(1), "5");
    std::runtime_error other("boom");
    Error fromOther;
    // A standard exception has no code to report, so message 11 is chosen and its only insert is
    // the what() text.
    fromOther.e = RMMapExceptionToError(other);
    EXPECT_EQ(fromOther.e->cu_msg_num, 11);
    EXPECT_EQ(fromOther.insert(0), "boom");
    RMWarning warning("f", 1, "x.cpp", "P", 7);
    Error fromWarning;
    // An exception that already carries an error keeps its own code 0x18100 instead of being
    // wrapped under 0x18001.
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
        // The new error has the inserts of message 1, return code and then operation. The flat
        // call's own insert 4 is not carried over.
        EXPECT_EQ(err.insert(0), "27");
        EXPECT_EQ(err.insert(1), "sr_open_table");
    }
    cu_set_error_1(27, "FFDC-2", "qv_x.cat", 1, 2, "failed\n");
    char* ffdc = nullptr;
    // The FFDC id comes back through the second argument as memory the caller must free.
    RMProcessError(27, &ffdc, 1, "op", 3, "x.cpp");
    ASSERT_NE(ffdc, nullptr);
    EXPECT_STREQ(ffdc, "FFDC-2");  // still readable: a copy, not the released object's
    std::free(ffdc);

    try {
        // The operation's name is known here, so the result is message 7, which names the
        // exception, the operation and the code, rather than the message 10 that the same
        // exception gave above.
        RMMapException("f", 3, "x.cpp", "op", plain);
    } catch (RMOperError& e) {
        Error err;
        err.e = e.getError();
        EXPECT_EQ(err.e->cu_msg_num, 7);
        EXPECT_EQ(err.insert(0), "X");
    }
    try {
        // A code of the common range is thrown as an error exception that keeps that code.
        RMCommonErrorException("f", 3, "x.cpp", 0x10009);
    } catch (telk_base::CErrorException& e) {
        EXPECT_EQ(e.getErrorCode(), 0x10009);
    }
    // A code of neither range: an internal error, not a stopped process.
    try {
        // The thrown exception carries the internal error code 0x1000007, not the 0x20000 that was
        // passed in.
        RMCommonErrorException("f", 3, "x.cpp", 0x20000);
        ADD_FAILURE();
    } catch (RMInternalError& e) {
        EXPECT_EQ(e.getErrorCode(), 0x1000007);
    }
}

// With "qv_rmf.cat" installed (built by gencat), messages read from it; a
// catalogue text whose conversions disagree with the default is not used.
TEST(RmfCatalogue, TextsComeFromAnInstalledCatalogue) {
    // Must be a writable array, because mkdtemp replaces the X characters in place with the name
    // it picked.
    char dir[] = "/tmp/rmfcat.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string d = dir;
    {
        // Source text for gencat. Message 1 keeps the conversions of its default, while message 38
        // has %1$d where the default has %1$s.
        FILE* f = std::fopen((d + "/qv_rmf.msg").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "$set 1\n1 2645-000 Translated: error %1$d from %2$s.\n"
            "38 2645-037 Class %1$d is wrong.\n",
            f);
        // Closing writes the buffered text out; gencat, a separate process, would otherwise find
        // the file empty or cut short.
        std::fclose(f);
    }
    // The catalogue to write is named first and the source second.
    auto r = qvtest::run({"gencat", d + "/qv_rmf.cat", d + "/qv_rmf.msg"});
    // A host without a working gencat skips the test instead of failing it.
    if (r.status != 0) GTEST_SKIP() << "gencat: " << r.err;
    // A child of its own: the catalogues a process opened stay open.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The search path is set in the child alone, before it formats its first message, so the
    // parent's environment stays as it was.
    if (child == 0) {
        ::setenv("NLSPATH", (d + "/%N").c_str(), 1);
        // One bit for each failed check, returned as the exit status, since a gtest failure
        // recorded in the child would not reach the parent.
        int bad = 0;
        // Takes the error out of the exception and formats it. If formatting fails the result is
        // empty, which matches neither wanted text and sets the bit.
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
        // No newline at the end: in the message source the line break only ends the entry. The
        // default text does end with one, so this comparison also tells the two sources apart.
        if (text(oper) != "2645-000 Translated: error 3 from sr_open_table.") bad |= 1;
        RMInvClassName inv("f", 1, "x.cpp", "IBM.Foo");  // %1$d cannot take the name
        // The default text is wanted here, recognisable by its wording and its final newline.
        // Printing the name's pointer through %1$d would be wrong, so the mismatch has to be
        // noticed before formatting.
        if (text(inv) != "2645-037 Resource class name \"IBM.Foo\" is invalid.\n") bad |= 2;
        ::_exit(bad);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked first because the exit status means something only for a child that ended by itself,
    // not for one killed by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    // The status is the child's bit mask, so 3 means that both checks failed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: catalogue text not used, 2: mismatched text used";
    // Only the parent gets here, after the child has ended, so the catalogue is not removed while
    // it is still being read.
    qvtest::run({"rm", "-rf", d});
}

}  // namespace
