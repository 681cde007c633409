// Exception classes and their mapping to cu_error_t.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "telk_base/CException.h"
#include "telk_base/CTraceComponent.h"

using namespace telk_base;

namespace {

// Releases the held error when the scope ends, also when a failed ASSERT returns early from the
// test. A copy would release the same error a second time, so keep one holder per error.
struct ErrorHolder {
    cu_error_t* e = nullptr;
    ~ErrorHolder() {
        if (e) cu_rel_error_1(e);
    }
};

// The index counts from 0 while the message texts count from 1, so insert 0 is the one %1$s
// prints. The union is read as a string without looking at the argument's type, so use it for
// string inserts only.
std::string insertString(const cu_error_t* e, unsigned i) {
    return e->cu_args[i].cu_arg_value.cu_arg_char_str;
}

}  // namespace

TEST(TelkExceptions, LeavesReportClassNameAndCode) {
    struct Case {
        const char* what;
        int code;
        // Held by value as the base class, so each leaf is sliced here. The name and code must
        // therefore live in CException itself; a what() overridden in the leaf would be lost.
        CException e;
    };
    const Case cases[] = {
        {"CInvalidParameter", 0, CInvalidParameter()},
        {"CNoMemory", 0, CNoMemory()},
        {"CNoResources", 0, CNoResources()},
        {"CPathTooLong", 0, CPathTooLong()},
        {"CNotRegFile", 0, CNotRegFile()},
        {"CBadStat", 2, CBadStat(2)},
        {"CBadCd", -1, CBadCd(-1)},
        {"CTraceLibError", 35, CTraceLibError(35)},
        {"CPthreadMutexError", 22, CPthreadMutexError(22)},
        {"CBadMMap", 12, CBadMMap(12)},
        {"CException", 0, CException()},
        {"CException", 7, CException(7)},
        {"free text", 0, CException(std::string("free text"))},
    };
    for (auto c : cases) {
        EXPECT_STREQ(c.what, c.e.what());
        EXPECT_EQ(c.code, c.e.getErrorCode()) << c.what;
    }
}

// Handlers are tried in order, so the CBadStat one would win if CBadOpenDir were derived from it.
TEST(TelkExceptions, LeavesAreCaughtByTheirOwnType) {
    try {
        throw CBadOpenDir(13);
    } catch (CBadStat&) {
        FAIL() << "caught as the wrong leaf";
    } catch (CBadOpenDir& e) {
        EXPECT_EQ(13, e.getErrorCode());
    }
}

TEST(TelkExceptions, MapToErrorTable) {
    struct Case {
        const char* name;
        // The static type is only std::exception, so the mapping has to tell the kinds apart at
        // run time. CBadStat(2) gives message 1 with the inserts "CBadStat" and 2; the
        // runtime_error gives message 2 with "boom" alone.
        std::exception* e;
        int message;
        const char* insert;
        int code;  // -1: no numeric insert
    };
    CBadStat badStat(2);
    CInvalidParameter invalid;
    std::runtime_error stdError("boom");
    std::bad_alloc badAlloc;
    const Case cases[] = {
        {"CBadStat", &badStat, 1, "CBadStat", 2},
        {"CInvalidParameter", &invalid, 1, "CInvalidParameter", 0},
        {"runtime_error", &stdError, 2, "boom", -1},
        {"bad_alloc", &badAlloc, 2, badAlloc.what(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorHolder h;
        h.e = CMapExceptionToError(*c.e);
        ASSERT_NE(nullptr, h.e);
        EXPECT_EQ(98305, h.e->cu_error_id);
        EXPECT_STREQ("qv_dev.cat", h.e->cu_msg_cat);
        EXPECT_EQ(1, h.e->cu_msg_set);
        EXPECT_EQ(c.message, h.e->cu_msg_num);
        // The message number is used directly as the table index; the reserved entry 0 keeps the
        // two in step.
        EXPECT_STREQ(cu_mesgtbl_qv_dev_set[c.message], h.e->cu_msg_default);
        ASSERT_GE(h.e->cu_arg_cnt, 1u);
        EXPECT_EQ(c.insert, insertString(h.e, 0));
        if (c.code >= 0) {
            // An ASSERT, because the next line reads the second argument. A code of 0 still counts
            // as an insert, as for CInvalidParameter.
            ASSERT_EQ(2u, h.e->cu_arg_cnt);
            EXPECT_EQ(c.code, h.e->cu_args[1].cu_arg_value.cu_arg_int);
        } else {
            EXPECT_EQ(1u, h.e->cu_arg_cnt);
        }
    }
}

TEST(TelkExceptions, MessageTexts) {
    EXPECT_STREQ("Reserved: DO NOT USE!", cu_mesgtbl_qv_dev_set[0]);
    EXPECT_STREQ("2645-200 An unexpected exception %1$s was caught with error code %2$d.\n",
                 cu_mesgtbl_qv_dev_set[1]);
    EXPECT_STREQ("2645-201 An unexpected exception %1$s was caught.\n", cu_mesgtbl_qv_dev_set[2]);
    EXPECT_STREQ(
        "2645-202 The user name \"%1$s\" that was specified for running the command "
        "does not exist.\n",
        cu_mesgtbl_qv_dev_set[3]);
    EXPECT_STREQ("Bad message id for message set qv_dev_set", cu_badid_qv_dev_set);
}

// An error exception maps to the error it carries, here id 4711 and message 3, and is not wrapped
// in message 1 under its class name.
TEST(TelkExceptions, ErrorExceptionFromCatalogueData) {
    CErrorException e(4711, nullptr, "qv_dev.cat", 1, 3, cu_mesgtbl_qv_dev_set[3], "alice");
    EXPECT_STREQ("CErrorException", e.what());
    EXPECT_EQ(4711, e.getErrorCode());
    ErrorHolder h;
    h.e = CMapExceptionToError(e);
    ASSERT_NE(nullptr, h.e);
    EXPECT_EQ(4711, h.e->cu_error_id);
    EXPECT_EQ(3, h.e->cu_msg_num);
    EXPECT_EQ("alice", insertString(h.e, 0));
}

TEST(TelkExceptions, MappedErrorIsADuplicate) {
    cu_error_t* given = nullptr;
    cu_pkg_error_1(&given, 17, nullptr, "x.cat", 1, 2, "text %1$s", "ins");
    ASSERT_NE(nullptr, given);
    // From here `given` must not be released by the test; it is used below only to compare
    // addresses.
    CErrorException e(given);  // takes it over
    EXPECT_EQ(17, e.getErrorCode());
    {
        ErrorHolder h;
        h.e = CMapExceptionToError(e);
        ASSERT_NE(nullptr, h.e);
        EXPECT_NE(given, h.e);
    }
    // The mapped error is already released here, so this shows that the exception's own error
    // outlived it. getError() also hands out an error that its caller releases.
    ErrorHolder again;
    again.e = e.getError();
    ASSERT_NE(nullptr, again.e);
    EXPECT_STREQ("x.cat", again.e->cu_msg_cat);
}

// An explicit null means no error, and the mapping then returns null too, so its callers must
// allow for that.
TEST(TelkExceptions, NullErrorHoldsNone) {
    CErrorException e(static_cast<cu_error_t*>(nullptr));
    EXPECT_EQ(nullptr, e.getError());
    EXPECT_EQ(0, e.getErrorCode());
    EXPECT_EQ(nullptr, CMapExceptionToError(e));
}

TEST(TelkExceptions, CopiesOwnSeparateErrors) {
    cu_error_t* given = nullptr;
    cu_pkg_error_1(&given, 23, nullptr, "y.cat", 2, 5, "plain");
    // On the heap so that the original can be destroyed before the copy is read; a copy sharing
    // the pointer would then read a released error.
    auto* first = new CErrorException(given);
    CErrorException copy(*first);
    delete first;  // the copy's error must survive
    EXPECT_STREQ("CErrorException", copy.what());
    EXPECT_EQ(23, copy.getErrorCode());
    ErrorHolder h;
    h.e = copy.getError();
    ASSERT_NE(nullptr, h.e);
    EXPECT_EQ(5, h.e->cu_msg_num);
}

TEST(TelkExceptions, ThrownErrorExceptionKeepsItsError) {
    cu_error_t* given = nullptr;
    cu_pkg_error_1(&given, 31, nullptr, "z.cat", 1, 1, "t");
    try {
        throw CErrorException(given);
    } catch (CException& e) {
        ErrorHolder h;
        h.e = CMapExceptionToError(e);
        ASSERT_NE(nullptr, h.e);
        EXPECT_EQ(31, h.e->cu_error_id);
    }
}

TEST(TelkExceptions, CurrentThreadError) {
    cu_set_error_1(55, nullptr, "w.cat", 1, 9, "current %1$d", 3);
    // Without arguments the constructor picks up the thread's current error, unlike the null
    // pointer form, which holds none.
    CErrorException e;
    EXPECT_EQ(55, e.getErrorCode());
    ErrorHolder h;
    h.e = e.getError();
    ASSERT_NE(nullptr, h.e);
    EXPECT_EQ(9, h.e->cu_msg_num);
    // The current error outlives the test body, so it is cleared for later tests on this thread.
    cu_set_no_error_1();
}

// A framework's own exception uses the protected forms.
class CFrameworkError : public CErrorException {
  public:
    // Unlike the public constructor from a pointer, this protected form copies the error, and the
    // caller still has to release its own.
    CFrameworkError(cu_error_t* e) : CErrorException("CFrameworkError", e) {}
    CFrameworkError(CTraceComponent* t, const char* user)
        : CErrorException("CFrameworkError", "routine", 10, "file.cpp", t, 5, 0, 1, 99, nullptr,
                          "fw.cat", 1, 2, "user %1$s", user) {}
};

TEST(TelkExceptions, ProtectedFormsForDerivedClasses) {
    cu_error_t* given = nullptr;
    cu_pkg_error_1(&given, 77, nullptr, "fw.cat", 1, 1, "t");
    {
        CFrameworkError e(given);  // duplicates: the caller keeps `given`
        EXPECT_STREQ("CFrameworkError", e.what());
        EXPECT_EQ(77, e.getErrorCode());
    }
    EXPECT_EQ(77, given->cu_error_id);  // still ours
    cu_rel_error_1(given);

    CTraceComponent* t = CTraceManager::newComponent("_EXT", nullptr, 3);
    // The same construction runs with detail entry 0 at level 0 and at 1; name, code and insert
    // must not depend on the level.
    for (int level : {0, 1}) {
        t->getDetailArray()[0] = static_cast<tr_detail_level_t>(level);
        CFrameworkError traced(t, "bob");
        EXPECT_STREQ("CFrameworkError", traced.what());
        EXPECT_EQ(99, traced.getErrorCode());
        ErrorHolder h;
        h.e = traced.getError();
        ASSERT_NE(nullptr, h.e);
        EXPECT_EQ("bob", insertString(h.e, 0));
    }
    // Deleted only after the loop, since every pass hands the component to a constructor.
    CTraceManager::deleteComponent(t);
}

TEST(TelkExceptions, TracedFormsYieldTheSameObject) {
    CTraceComponent* t = CTraceManager::newComponent("_EXT", nullptr, 3);
    // Level 0, then 5, in the entry whose index 2 is also passed to the constructor: tracing must
    // leave what() and the code alone.
    for (int level : {0, 5}) {
        t->getDetailArray()[2] = static_cast<tr_detail_level_t>(level);
        CException e("pthread_create", 11, __LINE__, __FILE__, t, 0, 2, 1);
        EXPECT_STREQ("CException", e.what());
        EXPECT_EQ(11, e.getErrorCode());
    }
    CTraceManager::deleteComponent(t);
}
