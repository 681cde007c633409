// The class library without a daemon: its exceptions and trace, the deep
// copies, the response objects, the callback stubs, the execution forms of
// every request, and sessions and groups against answers the shim gives.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"
#include "rmac/clientobjects.h"
#include "rmac_failalloc.h"
#include "rmac_shim.h"
#include "rmac_test_util.h"

namespace {

using rmactest::ErrorView;
using rmactest::viewOf;

// Every record of the library written (to no file), so that the tests
// that call this run its trace code too.
void traceEverything() {
    // The order matters. While no trace component exists, changing levels reaches no trace library
    // call, as the trace test below shows for activation. So the component is made first and its
    // detail levels are raised to 3 after that.
    RMACTrace::initializeRMACTrace();
    RMACTrace::setAllRMACTraceCategoryDetailLevels(3);
}

// The shim and the allocation counter keep state outside the test objects, so the fixture puts
// both back before a test starts. That lets a test count calls from zero, as in "one call of
// mc_free_response_1", without regard to what ran before it in the same process.
class ClientObjects : public ::testing::Test {
  protected:
    void SetUp() override {
        rmacshim::reset();
        // An argument of 0 arms no failure. A number n from 1 up makes the nth allocation counted
        // from that point fail, which the last test of the file uses to walk through the
        // allocations of a piece of code.
        rmacfail::failAllocation(0);
    }
    // A test that leaves early through a failed ASSERT, or through an exception, may still have a
    // failure armed. It is turned off here so that it cannot strike in code that has nothing to do
    // with that test.
    void TearDown() override { rmacfail::failAllocation(0); }
};

// ---- errors ---------------------------------------------------------------------------------

TEST_F(ClientObjects, EveryExceptionCarriesItsIdMessageAndInserts) {
    RMACTrace::initializeRMACTrace();
    // Made-up addresses, used just as numbers to be printed. Fixed values make the expected text
    // known beforehand: p1 appears as [0x10], p2 as [0x20] and p3 as 0x30. They must not be
    // dereferenced.
    const void* p1 = reinterpret_cast<const void*>(0x10);
    const void* p2 = reinterpret_cast<const void*>(0x20);
    const void* p3 = reinterpret_cast<const void*>(0x30);
    // One row holds one way of raising. The first argument of RMACOperErrorV1 picks the form of
    // the arguments after it: 0 is call and code, 1 puts an FFDC id in front of these, 2 is call
    // and exception text, and 3 is FFDC id, call, exception text and code. Forms 0 and 1 give
    // message 1, form 2 message 4 and form 3 message 5. The inserts follow the order of the
    // message text, not that of the arguments: "mc_x", 7 becomes {"7", "mc_x"}.
    const struct {
        std::function<void()> raise;
        const char* name;
        // The id belongs to the exception class and the message number to the text in the
        // catalogue, so one class can have several numbers: 102401 comes with 1, 4 and 5. The
        // number printed in a text is 199 more than the message number, as in message 1 with
        // 2645-200 and message 14 with 2645-213.
        int id, message;
        std::string text;
        std::vector<std::string> inserts;
        std::string ffdc;
    } cases[] = {
        {[] { throw RMACOperErrorV1(0, "loc", RMAC_LOCATION, "mc_x", 7); },
         "RMOperError",
         102401,
         1,
         "2645-200 Operation failed due to error 7 returned from mc_x.\n",
         {"7", "mc_x"},
         ""},
        {[] { throw RMACOperErrorV1(1, "loc", RMAC_LOCATION, "F1", "mc_y", 3); },
         "RMOperError",
         102401,
         1,
         "2645-200 Operation failed due to error 3 returned from mc_y.\n",
         {"3", "mc_y"},
         "F1"},
        {[] { throw RMACOperErrorV1(2, "loc", RMAC_LOCATION, "mc_z", "Boom"); },
         "RMOperError",
         102401,
         4,
         "2645-203 Operation failed due to exception Boom from mc_z.\n",
         {"Boom", "mc_z"},
         ""},
        {[] { throw RMACOperErrorV1(3, "loc", RMAC_LOCATION, "F2", "mc_w", "Bang", 9); },
         "RMOperError",
         102401,
         5,
         "2645-204 Operation failed due to exception Bang from mc_w with error code 9.\n",
         {"Bang", "mc_w", "9"},
         "F2"},
        {[] { throw RMACInternalErrorV1(0, "loc", RMAC_LOCATION, 7); },
         "RMACInternalError",
         102402,
         7,
         "2645-206 Internal Error - Location in group table does not match the index that the "
         "group has.\n",
         {},
         ""},
        {[] { throw RMACInternalErrorV1(0, "loc", RMAC_LOCATION, 20); },
         "RMACInternalError",
         102402,
         20,
         "Bad message id for message set qv_rmac_set",
         {},
         ""},
        // A message that takes inserts, chosen by number: neutral ones.
        {[] { throw RMACInternalErrorV1(0, "loc", RMAC_LOCATION, 1); },
         "RMACInternalError",
         102402,
         1,
         "2645-200 Operation failed due to error 0 returned from .\n",
         {"0", ""},
         ""},
        {[] { throw RMACNoGroupV1("loc", RMAC_LOCATION); },
         "RMACNoGroup",
         102403,
         6,
         "2645-205 The specified command group does not exist in the session.\n",
         {},
         ""},
        {[] { throw RMACNoSessionV1("loc", RMAC_LOCATION); },
         "RMACNoSession",
         102404,
         9,
         "2645-208 VIZ session is not active.",
         {},
         ""},
        {[&] { throw RMACWrongSessionV1("loc", RMAC_LOCATION, p1, p2, p3); },
         "RMACWrongSession",
         102405,
         10,
         "2645-209 The session [0x10] provided does not match the one [0x20] associated with "
         "request 0x30.\n",
         {"?", "?", "?"},
         ""},
        {[&] { throw RMACWrongGroupV1("loc", RMAC_LOCATION, p1, p2, p3); },
         "RMACWrongGroup",
         102406,
         11,
         "2645-210 The group [0x10] provided does not match the one [0x20] associated with "
         "request 0x30.\n",
         {"?", "?", "?"},
         ""},
        {[] { throw RMACNoClassNameV1("loc", RMAC_LOCATION); },
         "RMACNoClassName",
         102407,
         12,
         "2645-211 A resource class name must be specified.\n",
         {},
         ""},
        {[] { throw RMACGroupNotStartedV1("loc", RMAC_LOCATION); },
         "RMACGroupNotStarted",
         102408,
         13,
         "2645-212 The request cannot be submitted to the group because the group has not been "
         "started successfully.\n",
         {},
         ""},
        {[] { throw RMACNoActionNameV1("loc", RMAC_LOCATION); },
         "RMACNoActionName",
         102409,
         14,
         "2645-213 An action name must be specified.\n",
         {},
         ""},
    };
    // The raising is wrapped in a function, so one handler for the common base class can check the
    // rows alike. The handler takes the exception by reference, since catching by value would cut
    // the object down to that base.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.raise();
            ADD_FAILURE() << "nothing raised";
        } catch (telk_base::CErrorException& e) {
            // what() gives the name of the exception class and not the message. The readable text
            // has to be taken from the error block, which viewOf does.
            EXPECT_STREQ(c.name, e.what());
            EXPECT_EQ(c.id, e.getErrorCode());
            const ErrorView v = viewOf(e);
            EXPECT_EQ(c.id, v.id);
            EXPECT_EQ("qv_rmac.cat", v.catalogue);
            EXPECT_EQ(1, v.set);
            EXPECT_EQ(c.message, v.number);
            EXPECT_EQ(c.text, v.text);
            EXPECT_EQ(c.inserts, v.inserts);
            EXPECT_EQ(c.ffdc, v.ffdc);
            // A copy holds its own duplicate.
            telk_base::CErrorException copy(e);
            // The original is still alive here, so this shows that the copy can be read beside it.
            // Both are destroyed at the end of the handler, and two objects sharing one block
            // would then release it twice.
            EXPECT_EQ(c.text, viewOf(copy).text);
        }
    }
    // Every text but 0 and 9 ends with a new line.
    for (int i = 0; i <= 14; ++i) {
        const std::string t = cu_mesgtbl_qv_rmac_set[i];
        // The two exceptions are part of the expected output: the row for message 9 above ends its
        // text with a full stop and no new line. Reading back() needs a text of at least one
        // character, so no entry from 0 to 14 may be empty.
        EXPECT_EQ(i != 0 && i != 9, t.back() == '\n') << i;
    }
}

// Two directions of mapping are covered. RMACMapExceptionToErrorV1 turns a caught exception into
// an error block, choosing the message by the kind of exception. RMACMapErrorToExceptionV1 and
// RMACProcessError start from a return code of the client API and look at the thread's current
// error for more detail.
TEST_F(ClientObjects, ExceptionsAndClientApiCodesMapToErrors) {
    // A CException that carries no error: message 2, its name and code.
    telk_base::CBadStat plain(5);
    // The block returned belongs to the caller, who gives it back with cu_rel_error_1. The view is
    // taken before the release and used after it, so it has to hold its own strings rather than
    // pointers into the block.
    cu_error_t* e = RMACMapExceptionToErrorV1(plain);
    ErrorView v = viewOf(e);
    cu_rel_error_1(e);
    EXPECT_EQ(102401, v.id);
    EXPECT_EQ(2, v.number);
    EXPECT_EQ("2645-201 An unexpected exception CBadStat was caught with error code 5.\n", v.text);
    // Any other exception: message 3 with its text.
    std::runtime_error other("oops");
    e = RMACMapExceptionToErrorV1(other);
    v = viewOf(e);
    cu_rel_error_1(e);
    EXPECT_EQ(3, v.number);
    EXPECT_EQ("2645-202 An unexpected exception oops was caught.\n", v.text);
    // An error exception: a copy of its own error.
    RMACNoGroupV1 noGroup("loc", RMAC_LOCATION);
    e = RMACMapExceptionToErrorV1(noGroup);
    v = viewOf(e);
    cu_rel_error_1(e);
    // The id stays that of the group exception. A mapping that wrapped it as an unexpected
    // exception would show 102401 and message 3 here, as the runtime_error above does.
    EXPECT_EQ(102403, v.id);
    EXPECT_EQ(6, v.number);

    // A failed client API call: message 1 with the code and the call; the
    // thread's error lends its FFDC id only when it is that call's.
    for (int code : {4, 5}) {
        // The thread's error is set to number 4 in both rounds, while the code passed on is 4 and
        // then 5. In the first round they agree and "FFDC-4" is taken over. In the second they
        // differ, so the id belongs to some other failure and the exception carries an empty one.
        cu_set_error_1(4, "FFDC-4", "qv_mc.cat", 1, 4, "2610-604 ended.\n");
        try {
            RMACMapErrorToExceptionV1(0, "RMACSession::endSession", RMAC_LOCATION, "mc_end_session",
                                      code);
        } catch (RMACOperErrorV1& x) {
            EXPECT_EQ(102401, x.getErrorCode());
            v = viewOf(x);
            EXPECT_EQ(1, v.number);
            EXPECT_EQ((std::vector<std::string>{std::to_string(code), "mc_end_session"}),
                      v.inserts);
            EXPECT_EQ(code == 4 ? "FFDC-4" : "", v.ffdc);
        }
    }
    // RMACProcessError hands out a copy of that FFDC id and raises nothing.
    cu_set_error_1(9, "FFDC-9", "qv_mc.cat", 1, 9, "2610-609 empty.\n");
    // The pointer is an output of RMACProcessError. What it receives is heap memory that the
    // caller must release with free, not with delete.
    char* ffdc = nullptr;
    RMACProcessError(1, 9, &ffdc, 0, "f", RMAC_LOCATION);
    ASSERT_NE(nullptr, ffdc);
    EXPECT_STREQ("FFDC-9", ffdc);
    free(ffdc);
    // The thread's error is still number 9, so code 8 does not match it. At this point ffdc holds
    // the address just freed, and finding null afterwards proves that the call writes the output
    // also when it has no id to hand out. A caller may therefore free the result without checking
    // which case occurred.
    RMACProcessError(1, 8, &ffdc, 0, "f", RMAC_LOCATION);
    EXPECT_EQ(nullptr, ffdc);
}

// ---- trace ----------------------------------------------------------------------------------

TEST_F(ClientObjects, TheTraceComponentIsMadeOnceAndItsLevelsSetBySpecifications) {
    // Before it exists nothing is set.
    EXPECT_FALSE(RMACTrace::isRMACTraceInitialized());
    // Activation without a component is ignored rather than making one. Neither a call to the
    // trace library nor a changed level may result, and asking for a level still answers 0.
    RMACTrace::activateRMACTrace();
    EXPECT_EQ(0u, rmacshim::count("tr_set_trace_levels_1"));
    EXPECT_EQ(0, RMACTrace::getRMACTraceCategoryDetailLevels(0));

    EXPECT_EQ(0, RMACTrace::initializeRMACTrace());
    // The pointer is kept to compare with the one after the second initialization. That call also
    // returns 0, so the return value alone could not tell a new component from the old one.
    telk_base::CTraceComponent* first = RMACTrace::theRMACTraceComponent;
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("_RCA", first->getName());
    EXPECT_EQ(0, RMACTrace::initializeRMACTrace());
    EXPECT_EQ(first, RMACTrace::theRMACTraceComponent);
    EXPECT_TRUE(RMACTrace::isRMACTraceInitialized());

    RMACTrace::deactivateRMACTrace();
    // Categories are numbered 0 to 4 here. Reading the levels back checks the library's own record
    // of them, while the specifications collected below check what was sent to the trace library.
    for (unsigned int c = 0; c < 5; ++c)
        EXPECT_EQ(0, RMACTrace::getRMACTraceCategoryDetailLevels(c));
    RMACTrace::activateRMACTrace();
    for (unsigned int c = 0; c < 5; ++c)
        EXPECT_EQ(1, RMACTrace::getRMACTraceCategoryDetailLevels(c));
    RMACTrace::setRMACTraceCategoryDetailLevel(2, 3);
    EXPECT_EQ(3, RMACTrace::getRMACTraceCategoryDetailLevels(2));
    EXPECT_EQ(1, RMACTrace::getRMACTraceCategoryDetailLevels(1));
    // The shim stores the specification string of a trace call in the host field of its record.
    // Three entries in this order mean that neither initialization nor the activation before it
    // sent anything: off is "*=0", on is "*=1", and category 2 at level 3 is sent by name as
    // "RMAC_REQUEST=3".
    std::vector<std::string> specs;
    for (const rmacshim::Call& c : rmacshim::callsOf("tr_set_trace_levels_1"))
        specs.push_back(c.host);
    EXPECT_EQ((std::vector<std::string>{"_RCA:*=0", "_RCA:*=1", "_RCA:RMAC_REQUEST=3"}), specs);
}

TEST_F(ClientObjects, ALevelTheTraceLibraryRefusesIsReportedAndTheProcessGoesOn) {
    RMACTrace::initializeRMACTrace();
    RMACTrace::activateRMACTrace();
    // The failure holds for the next call of that name and is then used up. This is why the same
    // request to set level 2 is refused the first time and goes through the second time, with
    // nothing reset in between.
    rmacshim::fail("tr_set_trace_levels_1", 13);
    // The report goes to standard output, so it has to be captured before the call that prints it.
    // Ending the capture right after that call keeps the output of later steps out of the
    // comparison.
    testing::internal::CaptureStdout();
    RMACTrace::setAllRMACTraceCategoryDetailLevels(2);
    EXPECT_EQ("Error tr_set_trace_levels(_RCA:*=2) code[13]\n",
              testing::internal::GetCapturedStdout());
    // The level read back is still the 1 from the activation. The library's record changes only
    // when the trace library has accepted the new level, so the two cannot drift apart after a
    // refusal.
    EXPECT_EQ(1, RMACTrace::getRMACTraceCategoryDetailLevels(4));
    RMACTrace::setAllRMACTraceCategoryDetailLevels(2);
    EXPECT_EQ(2, RMACTrace::getRMACTraceCategoryDetailLevels(4));
}

}  // namespace

// ---- copies -----------------------------------------------------------------------------------

namespace {

// Rounds up to the next multiple of 8 and leaves multiples alone: 0 stays 0, 5 becomes 8, 8 stays
// 8 and 9 becomes 16. The mask clears the lowest three bits after 7 was added.
constexpr size_t r8(size_t n) { return (n + 7) & ~size_t(7); }
// The sizes are built from the offset of the first element and not from the size of the whole
// structure, so a structure without elements costs exactly its header whatever room the
// declaration reserves for elements.
constexpr size_t kHdr = offsetof(qv_structured_data_t, elements);
constexpr size_t kEl = sizeof(qv_structured_data_element_t);
constexpr size_t kArrHdr = offsetof(qv_array_t, elements);
constexpr size_t kVal = sizeof(qv_value_t);
// The room of a handle is rounded up so that whatever follows it in the block starts at a multiple
// of 8 again. A handle of 20 bytes would take 24.
constexpr size_t kHandleRoom = r8(sizeof(qv_resource_handle_t));
constexpr size_t kAttrRoom = sizeof(mc_attribute_t);
// The length field and the bytes are rounded up together. With the data at offset 4, as CopyCheck
// reckons it, 3 bytes need 7 and take 8, 9 bytes need 13 and take 16, and a missing binary still
// takes 8.
constexpr size_t binaryRoom(size_t n) { return r8(offsetof(qv_binary_t, data) + n); }

// Structured data, a binary or an array made for a test, in memory it owns.
struct Made {
    // The memory belongs to this object, so a Made has to live as long as anything built with it
    // is read. Growing the vector moves the owning pointers but not the blocks, which keeps
    // addresses handed out earlier valid.
    std::vector<std::unique_ptr<uint64_t[]>> blocks;
    // Memory comes in 64-bit words, which gives it the alignment the structures need, and it
    // starts zeroed. One word is added beyond the rounded size: 13 bytes give 20 / 8 + 1 = 3
    // words, and 0 bytes still give one word to point at.
    void* room(size_t bytes) {
        blocks.emplace_back(new uint64_t[(bytes + 7) / 8 + 1]());
        return blocks.back().get();
    }
    // The elements are copied one level deep. Pointers inside their values keep pointing at the
    // strings, binaries, handles and arrays given by the test, which must outlive the structure.
    // The deep copy is what the library under test has to do.
    qv_structured_data_t* sd(const std::vector<qv_structured_data_element_t>& e) {
        auto* s = static_cast<qv_structured_data_t*>(room(kHdr + kEl * e.size()));
        s->element_count = static_cast<qv_uint32_t>(e.size());
        for (size_t i = 0; i < e.size(); ++i) s->elements[i] = e[i];
        return s;
    }
    // The bytes are taken by count and not up to a terminator, so the source may contain zero
    // bytes. None is added at the end, and a reader has to go by the length.
    qv_binary_t* binary(const std::string& bytes) {
        auto* b = static_cast<qv_binary_t*>(room(sizeof(qv_binary_t) + bytes.size()));
        b->length = static_cast<qv_uint32_t>(bytes.size());
        std::memcpy(b->data, bytes.data(), bytes.size());
        return b;
    }
    // The array does not say what its values are. That is told by the type word of the element or
    // attribute holding it, so the caller must pair the two correctly: i32 values with a 32-bit
    // array type, and so on.
    qv_array_t* array(const std::vector<qv_value_t>& v) {
        auto* a = static_cast<qv_array_t*>(room(kArrHdr + kVal * v.size()));
        a->element_count = static_cast<qv_uint32_t>(v.size());
        for (size_t i = 0; i < v.size(); ++i) a->elements[i] = v[i];
        return a;
    }
};

qv_structured_data_element_t element(qv_data_type_t t, qv_value_t v) {
    qv_structured_data_element_t e{};
    e.data_type = t;
    e.value = v;
    return e;
}
// An element whose type word is no type of the value model.
qv_structured_data_element_t badElement(uint32_t word) {
    qv_structured_data_element_t e{};
    // The word is copied in as bytes instead of being cast to the enumeration, because the
    // conversion of a number outside an enumeration's range is not defined. It relies on the type
    // word being as wide as a uint32_t.
    std::memcpy(&e.data_type, &word, sizeof word);
    return e;
}
qv_value_t text(const char* s) {
    qv_value_t v{};
    // The value model takes a plain char pointer, so the const is cast away. String literals are
    // passed in here, and writing through the pointer would be undefined behaviour.
    v.ptr_char = const_cast<char*>(s);
    return v;
}
// The members of a value share the same storage, so copying the bytes of the pointer to its start
// fills whichever pointer member has that type. One helper then serves binaries, handles, arrays
// and structured data, and a null pointer needs just its type named.
template <class P>
qv_value_t pointer(P* p) {
    qv_value_t v{};
    std::memcpy(&v, &p, sizeof p);
    return v;
}
// Also used where the type word is unsigned, as with QV_UINT32 and 7. The 32 bits are the same for
// both, and the bytes of the value beyond them stay zero from the initialization.
qv_value_t i32(int32_t x) {
    qv_value_t v{};
    v.val_int32 = x;
    return v;
}
qv_value_t i64(int64_t x) {
    qv_value_t v{};
    v.val_int64 = x;
    return v;
}
qv_value_t f32(float x) {
    qv_value_t v{};
    v.val_float32 = x;
    return v;
}
qv_value_t f64(double x) {
    qv_value_t v{};
    v.val_float64 = x;
    return v;
}

// Whether a copy lies in its block, whole and aligned, and equals its
// source: the problems found.
class CopyCheck {
  public:
    // Takes the block as the library returned it and the size the test worked out. The block is
    // borrowed, so it must not be freed before the last check, and a size that is too large would
    // make the bounds checks weaker than intended.
    CopyCheck(const void* block, size_t size)
        : start_(static_cast<const char*>(block)), size_(size) {}
    // Findings are collected instead of being asserted on the spot. A test compares the list with
    // an empty one, so a failure prints the whole set of differences at once and a check deep in
    // the recursion needs no way of stopping the test.
    std::vector<std::string> problems;

    // For the parts that hold numbers or pointers and so must start at a multiple of 8. Strings
    // have no such need and go through inside() alone, which is why the library can pack them
    // without gaps.
    void front(const void* p, size_t n, const char* what) {
        inside(p, n, what);
        if (reinterpret_cast<uintptr_t>(p) % 8 != 0)
            problems.push_back(std::string(what) + " not aligned");
    }
    // The n bytes from p must lie within the block, and ending exactly at its end is allowed. In a
    // block of 100 bytes a 6-byte string may start at offset 94 but not at 95.
    void inside(const void* p, size_t n, const char* what) {
        const char* c = static_cast<const char*>(p);
        if (c < start_ || c + n > start_ + size_)
            problems.push_back(std::string(what) + " outside");
    }
    // A type word as it lies in memory (it may be no type at all).
    static uint32_t rawType(const qv_data_type_t& t) {
        uint32_t v;
        std::memcpy(&v, &t, sizeof v);
        return v;
    }
    // Compares one value with its copy by the type word, which is passed as a plain number because
    // it may be no member of the enumeration. For pointer types it first checks that both are null
    // or neither is, and only then follows them. The copy's target must also lie inside the block,
    // so a pointer left aimed at the source is found even though its contents are equal.
    void value(uint32_t t, const qv_value_t& src, const qv_value_t& copy) {
        switch (t) {
            case QV_INT32:
            case QV_UINT32:
            case QV_FLOAT32:
                // Floats are compared by their bits and not as numbers. A copy has to reproduce
                // the bits, and this way a value that is not equal to itself, as a NaN is, would
                // still compare as copied correctly.
                if (src.val_uint32 != copy.val_uint32) problems.push_back("32-bit value");
                return;
            case QV_INT64:
            case QV_UINT64:
            case QV_FLOAT64:
                if (src.val_uint64 != copy.val_uint64) problems.push_back("64-bit value");
                return;
            case QV_CHAR_PTR:
                if ((src.ptr_char == nullptr) != (copy.ptr_char == nullptr)) {
                    problems.push_back("string presence");
                } else if (src.ptr_char != nullptr) {
                    if (std::strcmp(src.ptr_char, copy.ptr_char) != 0) problems.push_back("string");
                    // The extra byte is the terminator, which has to be inside the block too:
                    // "hello" needs 6 bytes.
                    inside(copy.ptr_char, std::strlen(copy.ptr_char) + 1, "string");
                }
                return;
            case QV_BINARY_PTR:
                if ((src.ptr_binary == nullptr) != (copy.ptr_binary == nullptr)) {
                    problems.push_back("binary presence");
                } else if (src.ptr_binary != nullptr) {
                    front(copy.ptr_binary, 4 + copy.ptr_binary->length, "binary");
                    // The lengths are compared first, and the comparison stops there if they
                    // differ. Otherwise memcmp would read as many bytes as the source has from a
                    // copy that may be shorter.
                    if (src.ptr_binary->length != copy.ptr_binary->length ||
                        std::memcmp(src.ptr_binary->data, copy.ptr_binary->data,
                                    src.ptr_binary->length) != 0)
                        problems.push_back("binary");
                }
                return;
            case QV_RSRC_HANDLE_PTR:
                if ((src.ptr_rsrc_handle == nullptr) != (copy.ptr_rsrc_handle == nullptr)) {
                    problems.push_back("handle presence");
                } else if (src.ptr_rsrc_handle != nullptr) {
                    front(copy.ptr_rsrc_handle, sizeof(qv_resource_handle_t), "handle");
                    if (std::memcmp(src.ptr_rsrc_handle, copy.ptr_rsrc_handle, 20) != 0)
                        problems.push_back("handle");
                }
                return;
            case QV_SD_PTR:
                sd(src.ptr_sd, copy.ptr_sd);
                return;
            default:
                break;
        }
        // Types that are neither handled above nor an array type have nothing behind them to
        // compare, so the check ends here. For them the type word itself, compared in sd(), is
        // what has to agree.
        if (t < QV_INT32_ARRAY || t > QV_SD_PTR_ARRAY) return;
        const qv_array_t* a = src.ptr_array;
        const qv_array_t* b = copy.ptr_array;
        // The order of the three steps protects the loop below. A null on one side is noted and
        // ends the comparison, two nulls are equal, and differing counts end it as well, because
        // the loop would otherwise run past the shorter array.
        if ((a == nullptr) != (b == nullptr)) {
            problems.push_back("array presence");
            return;
        }
        if (a == nullptr) return;
        front(b, kArrHdr + kVal * b->element_count, "array");
        if (a->element_count != b->element_count) {
            problems.push_back("array count");
            return;
        }
        // An array type lies 11 above the type of its elements, so subtracting 11 from the type
        // word gives the type to check each value by. QV_CHAR_PTR_ARRAY leads back to QV_CHAR_PTR.
        // An array of structured data reaches sd() this way, through the same value().
        for (qv_uint32_t i = 0; i < a->element_count; ++i)
            value(t - 11, a->elements[i], b->elements[i]);
    }
    // Works together with value(), which calls back here for structured data inside a value. The
    // depth is bounded by the test data itself, which nests at most once, inside attributes.
    void sd(const qv_structured_data_t* a, const qv_structured_data_t* b) {
        if ((a == nullptr) != (b == nullptr)) {
            problems.push_back("structured data presence");
            return;
        }
        if (a == nullptr) return;
        // The extent checked comes from the copy's own count. A wrong count that is too large is
        // therefore reported twice, as lying outside the block and as a differing count.
        front(b, kHdr + kEl * b->element_count, "structured data");
        if (a->element_count != b->element_count) {
            problems.push_back("element count");
            return;
        }
        for (qv_uint32_t i = 0; i < a->element_count; ++i) {
            const uint32_t ta = rawType(a->elements[i].data_type);
            if (ta != rawType(b->elements[i].data_type)) problems.push_back("type");
            value(ta, a->elements[i].value, b->elements[i].value);
        }
    }
    // Checks the attribute array as one aligned piece at the front and then goes through the
    // attributes. A name is treated as a string value, so an attribute without a name must have
    // none in the copy either.
    void attrs(const mc_attribute_t* a, const mc_attribute_t* b, unsigned int n) {
        front(b, kAttrRoom * n, "attributes");
        for (unsigned int i = 0; i < n; ++i) {
            if (a[i].mc_at_id != b[i].mc_at_id || a[i].mc_at_dtype != b[i].mc_at_dtype)
                problems.push_back("attribute id or type");
            value(QV_CHAR_PTR, text(a[i].mc_at_name), text(b[i].mc_at_name));
            value(rawType(a[i].mc_at_dtype), a[i].mc_at_value, b[i].mc_at_value);
        }
    }

  private:
    const char* start_;
    size_t size_;
};

// Puts n and 3n into two separate fields, so handles made from different numbers differ near the
// start and further on: handleOf(2) has id1 2 and id4 6. A copy that is cut short or taken from
// the wrong handle then does not compare equal.
qv_resource_handle_t handleOf(uint32_t n) {
    qv_resource_handle_t h{};
    h.header = 0x6002;
    h.id.id1 = n;
    h.id.id4 = n * 3;
    return h;
}

}  // namespace

TEST_F(ClientObjects, StructuredDataCopiesAreOneExactAlignedBlockEqualToTheSource) {
    Made m;
    qv_resource_handle_t h1 = handleOf(1), h2 = handleOf(2);
    qv_binary_t* b3 = m.binary("abc");
    qv_binary_t* b9 = m.binary("123456789");
    const struct {
        const char* name;
        qv_structured_data_t* sd;
        // The expected size is summed by hand from the layout: header, elements, then the room of
        // each value. "abc" and "" add 4 + 1 bytes. A missing value still takes its smallest room:
        // 1 byte for a string, a full handle for a handle, the bare header for an array. In the
        // string array, "x", a missing string and "yz" add 2 + 1 + 3.
        size_t size;
    } cases[] = {
        {"empty", m.sd({}), kHdr},
        {"strings, one empty",
         m.sd({element(QV_CHAR_PTR, text("abc")), element(QV_CHAR_PTR, text(""))}),
         kHdr + 2 * kEl + 4 + 1},
        {"a missing string keeps its byte", m.sd({element(QV_CHAR_PTR, text(nullptr))}),
         kHdr + kEl + 1},
        {"a 3-byte binary", m.sd({element(QV_BINARY_PTR, pointer(b3))}),
         kHdr + kEl + binaryRoom(3)},
        {"a missing binary keeps its room",
         m.sd({element(QV_BINARY_PTR, pointer<qv_binary_t>(nullptr))}), kHdr + kEl + binaryRoom(0)},
        {"handles",
         m.sd({element(QV_RSRC_HANDLE_PTR, pointer(&h1)),
               element(QV_RSRC_HANDLE_PTR, pointer<qv_resource_handle_t>(nullptr))}),
         kHdr + 2 * kEl + 2 * kHandleRoom},
        {"scalars",
         m.sd({element(QV_INT32, i32(-5)), element(QV_UINT32, i32(7)),
               element(QV_INT64, i64(-(int64_t(1) << 40))), element(QV_UINT64, i64(1LL << 50)),
               element(QV_FLOAT32, f32(1.5f)), element(QV_FLOAT64, f64(2.25))}),
         kHdr + 6 * kEl},
        {"arrays of each type",
         m.sd({element(QV_INT32_ARRAY, pointer(m.array({i32(1), i32(-2), i32(3)}))),
               element(QV_UINT32_ARRAY, pointer(m.array({i32(4)}))),
               element(QV_INT64_ARRAY, pointer(m.array({i64(5), i64(-6)}))),
               element(QV_UINT64_ARRAY, pointer(m.array({i64(7)}))),
               element(QV_FLOAT32_ARRAY, pointer(m.array({f32(0.5f), f32(8)}))),
               element(QV_FLOAT64_ARRAY, pointer(m.array({f64(9.75)}))),
               element(QV_CHAR_PTR_ARRAY, pointer(m.array({text("x"), text(nullptr), text("yz")}))),
               element(QV_BINARY_PTR_ARRAY,
                       pointer(m.array({pointer(b9), pointer<qv_binary_t>(nullptr)}))),
               element(QV_RSRC_HANDLE_PTR_ARRAY, pointer(m.array({pointer(&h1), pointer(&h2)}))),
               element(QV_INT32_ARRAY, pointer<qv_array_t>(nullptr)),
               element(QV_UINT64_ARRAY, pointer(m.array({})))}),
         kHdr + 11 * kEl + (kArrHdr + 3 * kVal) + (kArrHdr + kVal) + (kArrHdr + 2 * kVal) +
             (kArrHdr + kVal) + (kArrHdr + 2 * kVal) + (kArrHdr + kVal) +
             (kArrHdr + 3 * kVal + 2 + 1 + 3) +
             (kArrHdr + 2 * kVal + binaryRoom(9) + binaryRoom(0)) +
             (kArrHdr + 2 * kVal + 2 * kHandleRoom) + kArrHdr + kArrHdr},
        // A string and a handle: the handle at the front, the string at the
        // very end.
        {"a string and a handle",
         m.sd({element(QV_CHAR_PTR, text("hello")), element(QV_RSRC_HANDLE_PTR, pointer(&h2))}),
         kHdr + 2 * kEl + 6 + kHandleRoom},
        // Types that hold nothing to copy, and a word that is no type.
        {"none, unknown and no type copy nothing",
         m.sd({element(QV_NONE, i32(0)), element(QV_UNKNOWN, i32(0)), badElement(99)}),
         kHdr + 3 * kEl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sizing and copying have to agree, since the block is allocated from the size and then
        // filled. The size is checked first because the bounds used by CopyCheck below rest on it.
        EXPECT_EQ(c.size, RMACUtilsV1::sizeSd(c.sd));
        qv_structured_data_t* copy = RMACUtilsV1::allocAndCopySd(c.sd);
        ASSERT_NE(nullptr, copy);
        CopyCheck check(copy, c.size);
        check.sd(c.sd, copy);
        EXPECT_EQ(std::vector<std::string>{}, check.problems);
        // One release is enough for the whole copy, because the strings, handles and arrays lie in
        // the same block as the structure. Freeing one of them separately would be wrong.
        rmacFreeCopy(copy);
    }
    // The string of the last-but-one case ends the block.
    qv_structured_data_t* copy = RMACUtilsV1::allocAndCopySd(cases[8].sd);
    const char* end = reinterpret_cast<const char*>(copy) + cases[8].size;
    // The copy is filled from both ends. Aligned parts go forward from the start and strings go
    // backward from the end, so no padding is needed between them. The six bytes of "hello" with
    // its terminator are the last six of the block, and the handle sits directly behind the two
    // elements.
    EXPECT_EQ(end - 6, copy->elements[0].value.ptr_char);
    EXPECT_EQ(reinterpret_cast<const char*>(copy) + kHdr + 2 * kEl,
              reinterpret_cast<const char*>(copy->elements[1].value.ptr_rsrc_handle));
    rmacFreeCopy(copy);
    // No source means no copy, and this is no error: the result is null and nothing is raised.
    EXPECT_EQ(nullptr, RMACUtilsV1::allocAndCopySd(nullptr));
}

TEST_F(ClientObjects, StructuredDataDoesNotNestAndNothingIsAllocatedForARefusal) {
    Made m;
    // The same inner structure is passed under all three type words, although it is no array. That
    // is sound only because the type word alone has to lead to the refusal, before the pointer is
    // followed.
    qv_structured_data_t* inner = m.sd({element(QV_INT32, i32(1))});
    for (qv_data_type_t t : {QV_SD_PTR, QV_SBS_PTR, QV_SD_PTR_ARRAY}) {
        SCOPED_TRACE(t);
        qv_structured_data_t* outer =
            m.sd({element(QV_CHAR_PTR, text("a")), element(t, pointer(inner))});
        // This restarts the count of allocations, and it comes after the outer structure was
        // built. The zero checked at the end of the round then speaks for the copy function alone:
        // the types are examined before the block is requested, so a refusal has nothing to
        // release.
        rmacfail::failAllocation(0);
        try {
            RMACUtilsV1::allocAndCopySd(outer);
            ADD_FAILURE() << "copied";
        } catch (RMACOperErrorV1& e) {
            const ErrorView v = viewOf(e);
            EXPECT_EQ(1, v.number);
            // The refused type's number takes the place of the error code in the message, and the
            // name of the function takes the place of the call. A maintainer reading such an error
            // finds the offending type in the first insert.
            EXPECT_EQ((std::vector<std::string>{std::to_string(t), "allocAndCopySd"}), v.inserts);
        }
        EXPECT_EQ(0u, rmacfail::allocations());
    }
}

TEST_F(ClientObjects, AttributeListCopiesHoldTheirNamesAtTheEnd) {
    Made m;
    qv_resource_handle_t h = handleOf(4);
    // The two-attribute case: one-letter and two-letter names.
    mc_attribute_t two[2] = {};
    // The names have different lengths on purpose. "a" takes 2 bytes and "bc" takes 3 with their
    // terminators, so a swapped order at the end of the block would show in the addresses compared
    // further down.
    two[0].mc_at_name = const_cast<char*>("a");
    two[0].mc_at_id = 1;
    two[0].mc_at_dtype = QV_INT32;
    two[0].mc_at_value.val_int32 = 11;
    two[1].mc_at_name = const_cast<char*>("bc");
    two[1].mc_at_id = 2;
    two[1].mc_at_dtype = QV_UINT32;
    two[1].mc_at_value.val_uint32 = 12;
    // An attribute holding structured data of a string and a handle, one
    // holding an array of structured data, one without a name.
    qv_structured_data_t* sd =
        m.sd({element(QV_CHAR_PTR, text("hello")), element(QV_RSRC_HANDLE_PTR, pointer(&h))});
    qv_structured_data_t* sd2 = m.sd({element(QV_INT64, i64(3))});
    // Attributes may hold structured data and arrays of it, which the test above shows is refused
    // inside structured data. The second entry of the array is null, and the third attribute has
    // no name, so missing parts are covered at both levels.
    mc_attribute_t nested[3] = {};
    nested[0].mc_at_name = const_cast<char*>("N");
    nested[0].mc_at_dtype = QV_SD_PTR;
    nested[0].mc_at_value.ptr_sd = sd;
    nested[1].mc_at_name = const_cast<char*>("L");
    nested[1].mc_at_dtype = QV_SD_PTR_ARRAY;
    nested[1].mc_at_value =
        pointer(m.array({pointer(sd2), pointer<qv_structured_data_t>(nullptr)}));
    nested[2].mc_at_name = nullptr;
    nested[2].mc_at_dtype = QV_CHAR_PTR;
    nested[2].mc_at_value = text("v");
    const struct {
        const char* name;
        mc_attribute_t* attrs;
        unsigned int count;
        // The second case adds up in the order of the attributes: 2 for "N", its structure with 6
        // for "hello" and the handle; 2 for "L", the array with one filled structure and a bare
        // header for the missing one; then 1 for the missing name and 2 for "v".
        size_t size;
    } cases[] = {
        {"two attributes", two, 2, 2 * kAttrRoom + 2 + 3},
        {"structured data in attributes", nested, 3,
         3 * kAttrRoom + 2 + (kHdr + 2 * kEl + 6 + kHandleRoom) + 2 +
             (kArrHdr + 2 * kVal + (kHdr + kEl) + kHdr) + 1 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.size, RMACUtilsV1::sizeAttrList(c.attrs, c.count));
        mc_attribute_t* copy = RMACUtilsV1::allocAndCopyAttrList(c.attrs, c.count);
        ASSERT_NE(nullptr, copy);
        CopyCheck check(copy, c.size);
        check.attrs(c.attrs, copy, c.count);
        EXPECT_EQ(std::vector<std::string>{}, check.problems);
        const char* end = reinterpret_cast<const char*>(copy) + c.size;
        // The first name is copied first: it ends the block.
        EXPECT_EQ(end - std::strlen(c.attrs[0].mc_at_name) - 1, copy[0].mc_at_name);
        rmacFreeCopy(copy);
    }
    // The names are laid down from the end of the block towards the front in the order of the
    // list. "a" has the last two bytes and "bc" the three before it, hence the distance of 3
    // between the pointers.
    mc_attribute_t* copy = RMACUtilsV1::allocAndCopyAttrList(two, 2);
    EXPECT_EQ(copy[0].mc_at_name - 3, copy[1].mc_at_name);
    rmacFreeCopy(copy);
    // The nested attribute: its structured data and handle at the front,
    // right after the attribute array, and its string just before the name.
    copy = RMACUtilsV1::allocAndCopyAttrList(nested, 1);
    // This copy was made with a count of 1, so the block holds just the first attribute with its
    // structure, its handle and two strings. With so few parts, their positions can be stated
    // exactly from the start of the block.
    const char* base = reinterpret_cast<const char*>(copy);
    EXPECT_EQ(base + kAttrRoom, reinterpret_cast<const char*>(copy[0].mc_at_value.ptr_sd));
    EXPECT_EQ(base + kAttrRoom + kHdr + 2 * kEl,
              reinterpret_cast<const char*>(
                  copy[0].mc_at_value.ptr_sd->elements[1].value.ptr_rsrc_handle));
    EXPECT_EQ(copy[0].mc_at_name - 6, copy[0].mc_at_value.ptr_sd->elements[0].value.ptr_char);
    // The same string was located from the end in the check before and is located from the start
    // here. Both agreeing means that the aligned parts end exactly where the strings begin, with
    // no unused byte between them.
    EXPECT_EQ(base + kAttrRoom + kHdr + 2 * kEl + kHandleRoom,
              copy[0].mc_at_value.ptr_sd->elements[0].value.ptr_char);
    rmacFreeCopy(copy);
    // An empty list and a missing list are alike: both give null and raise nothing. The count of 2
    // with a null list shows that the list is not read before this is decided.
    EXPECT_EQ(nullptr, RMACUtilsV1::allocAndCopyAttrList(two, 0));
    EXPECT_EQ(nullptr, RMACUtilsV1::allocAndCopyAttrList(nullptr, 2));
}

TEST_F(ClientObjects, AVariadicListBuildsItsStructuredDataTypeByType) {
    // With a count of 0 there is nothing to read from the argument list, and the result is null
    // and not a structure without elements.
    EXPECT_EQ(nullptr, rmactest::fromList(0));
    qv_resource_handle_t h = handleOf(9);
    Made m;
    qv_binary_t* b = m.binary("xy");
    // InitConfig's nine elements, with a 32-bit float in the middle and a
    // 64-bit integer after it.
    qv_structured_data_t* sd =
        rmactest::fromList(9, QV_CHAR_PTR, "domain", QV_RSRC_HANDLE_PTR, &h, QV_UINT32, 7u,
                           QV_CHAR_PTR, "node", QV_FLOAT32, 2.5f, QV_INT64, -(int64_t(1) << 40),
                           QV_UINT32, 0xFFFFFFFFu, QV_FLOAT64, 0.125, QV_BINARY_PTR, b);
    // Later checks read nine elements, so the test stops here if there is no structure. The
    // argument list itself carries no type information beyond the type words, so one value read
    // with the wrong width can shift those after it.
    ASSERT_NE(nullptr, sd);
    ASSERT_EQ(9u, sd->element_count);
    const qv_data_type_t types[9] = {QV_CHAR_PTR, QV_RSRC_HANDLE_PTR, QV_UINT32,
                                     QV_CHAR_PTR, QV_FLOAT32,         QV_INT64,
                                     QV_UINT32,   QV_FLOAT64,         QV_BINARY_PTR};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(types[i], sd->elements[i].data_type) << i;
    EXPECT_STREQ("domain", sd->elements[0].value.ptr_char);
    EXPECT_EQ(0, std::memcmp(&h, sd->elements[1].value.ptr_rsrc_handle, sizeof h));
    EXPECT_EQ(7u, sd->elements[2].value.val_uint32);
    EXPECT_STREQ("node", sd->elements[3].value.ptr_char);
    // A float passed through a variadic call arrives as a double, so the reader has to fetch a
    // double and narrow it. Fetching a float would be undefined. The value 2.5 is exact in both
    // widths, so it can be compared for equality.
    EXPECT_EQ(2.5f, sd->elements[4].value.val_float32);
    // The number does not fit into 32 bits, so reading or storing just half of it would be seen.
    // The elements after it show that the reader moved on by the right amount.
    EXPECT_EQ(-(int64_t(1) << 40), sd->elements[5].value.val_int64);
    EXPECT_EQ(0xFFFFFFFFu, sd->elements[6].value.val_uint32);
    EXPECT_EQ(0.125, sd->elements[7].value.val_float64);
    EXPECT_EQ(2u, sd->elements[8].value.ptr_binary->length);
    EXPECT_EQ(0, std::memcmp("xy", sd->elements[8].value.ptr_binary->data, 2));
    // One block: the copy's values point into it, not at the arguments.
    EXPECT_NE(static_cast<void*>(&h), sd->elements[1].value.ptr_rsrc_handle);
    rmacFreeCopy(sd);
}

// ---- responses --------------------------------------------------------------------------------

namespace {

// Response objects that count their elements' processing.
template <class R>
class Counting : public R {
  public:
    using R::R;
    // Two counters tell two levels apart. This one goes up per element, and processed goes up per
    // call for the whole response, also when the response holds no element.
    int calls = 0;
    int processed = 0;
    int processResponse() override {
        ++processed;
        return R::processResponse();
    }
    int processIndividualResponse(void* r, unsigned int i, void* extra) override {
        ++calls;
        // The class's own processing still runs, but its result is dropped in favour of index + 1.
        // The result of processResponse then reveals which element came last: three elements give
        // 3, and 0 means none was processed.
        R::processIndividualResponse(r, i, extra);
        return static_cast<int>(i) + 1;
    }
};

}  // namespace

TEST_F(ClientObjects, ResponseObjectsProcessTheirElementsAndReadTheFirstErrorOnce) {
    traceEverything();
    // Fabricated answers: their release is answered here.
    rmacshim::answer("mc_free_response_1", 0);
    // The answers live on the stack and did not come from the client API. The wrappers below still
    // try to give them back when they are destroyed, so mc_free_response_1 must be answered by the
    // shim as long as these arrays are used.
    mc_class_action_rsp_2_t actions[3] = {};
    {
        // An array of count 0 processes nothing.
        Counting<RMACClassActionResponseV1> none(actions, 0);
        EXPECT_EQ(0, none.processResponse());
        EXPECT_EQ(0, none.calls);
        // The held pointer is taken away before the wrapper is destroyed, so that it gives nothing
        // back. The count checked after the next block can then be exactly 1 and belong to the
        // wrapper with three elements.
        none.storeResponsePointerAt()[0] = nullptr;
    }
    {
        // Every element in turn; the last result.
        Counting<RMACClassActionResponseV1> three(actions, 3);
        EXPECT_EQ(3, three.processResponse());
        EXPECT_EQ(3, three.calls);
        // getUint32 gives the number of structures passed to the constructor. The pointer returned
        // beside it is the array itself and not a copy, which is why the same address is expected
        // in the release below.
        EXPECT_EQ(3u, three.getUint32());
        EXPECT_EQ(actions, three.getClassAction());
    }
    // The wrapper freed what it held, once.
    ASSERT_EQ(1u, rmacshim::count("mc_free_response_1"));
    EXPECT_EQ(static_cast<void*>(actions), rmacshim::callsOf("mc_free_response_1")[0].pointer);

    // The first structure's error is read once.
    actions[0].mc_error.mc_errnum = 5;
    actions[0].mc_error.mc_error_msg = const_cast<char*>("five");
    {
        RMACClassActionResponseV1 r(actions, 3);
        EXPECT_EQ(5u, r.setErrorInfo());
        EXPECT_EQ(&actions[0].mc_error, r.getVIZError());
        // The number in the structure is cleared between the two calls to see where the second
        // answer comes from. It is still 5, so the first call remembered it. The error pointer, in
        // contrast, refers to the structure itself and does not preserve its old contents.
        actions[0].mc_error.mc_errnum = 0;
        EXPECT_EQ(5u, r.setErrorInfo());
        EXPECT_EQ(&actions[0].mc_error, r.getVIZError());
    }
    {
        RMACClassActionResponseV1 clean(actions, 1);
        // An error number of 0 counts as no error, and then there is no error pointer either. A
        // caller can test either of the two.
        EXPECT_EQ(0u, clean.setErrorInfo());
        EXPECT_EQ(nullptr, clean.getVIZError());
    }

    // A single event with an error: its number, and no element processed.
    mc_event_2_t event{};
    // The error number of a single event becomes the result of processResponse. The 7 could not
    // come from an element, since element 0 would give 1, as the successful case after it does.
    event.mc_error.mc_errnum = 7;
    {
        Counting<RMACEventResponseV1> e(&event);
        EXPECT_EQ(7, e.processResponse());
        EXPECT_EQ(0, e.calls);
    }
    event.mc_error.mc_errnum = 0;
    {
        Counting<RMACEventResponseV1> e(&event);
        EXPECT_EQ(1, e.processResponse());
        EXPECT_EQ(1, e.calls);
    }
    // A default-constructed response frees nothing.
    rmacshim::reset();
    { RMACQueryResourcesResponseV1 empty; }
    { RMACRegistrationResponseV1 empty; }
    EXPECT_EQ(0u, rmacshim::count("mc_free_response_1"));
}

// ---- callbacks and stubs ------------------------------------------------------------------------

namespace {

// What reached a probe's handleCallback.
struct ProbeState {
    // Besides allowing deletion through this type, the virtual destructor makes the structure
    // polymorphic. stateOf depends on that for its dynamic_cast from the callback base, which is
    // otherwise unrelated to this type.
    virtual ~ProbeState() = default;
    int calls = 0;
    // The starting value differs from the results a delivery can show here, 0 for the right
    // response class and -1 for another. A -2 found later means that no response has arrived.
    int result = -2;
    unsigned int count = 0;
    bool persistent = false;
    bool dynamic = false;
};

// A callback of class Cb that notes what reached it and processes it as
// its class does (-1 for a response of another class).
template <class Cb>
class Probe : public Cb, public ProbeState {
  public:
    // What is wanted from the response is copied out at once, because the stub gives it back
    // before returning and the tests look at the probe after that. The flags are noted just for
    // query responses; for others they keep their values. The class's own handling runs last and
    // supplies the result.
    int handleCallback(RMACResponseBaseV1* r) override {
        ++calls;
        count = r->getUint32();
        if (auto* q = dynamic_cast<RMACQueryResourcesResponseV1*>(r)) {
            persistent = q->getPersistentAttributes();
            dynamic = q->getDynamicAttributes();
        }
        result = Cb::handleCallback(r);
        return result;
    }
};

// Goes from the callback base across to the other base of the same Probe. For an object that is no
// Probe the cast gives null and the dereference is undefined, so only callbacks made by probe()
// may be passed.
ProbeState& stateOf(RMACCallbackBaseV1* c) { return *dynamic_cast<ProbeState*>(c); }

// The stubs differ in the type of their response argument, so they cannot share one function
// pointer type. Giving the stub as a template argument produces one adapter per stub with a common
// signature, and the response pointer is cast back to its own type before the call.
template <class Rsp, void (*Stub)(mc_sess_hndl_t, Rsp*, void*)>
void callStub(mc_sess_hndl_t s, void* r, void* object) {
    Stub(s, static_cast<Rsp*>(r), object);
}

struct StubRow {
    const char* name;
    void (*call)(mc_sess_hndl_t, void*, void*);
    std::function<RMACCallbackBaseV1*()> make;
    // Marks the stubs whose answer is one structure without a count: events and event
    // registrations. The count of the response is not checked for these rows.
    bool single;
};

// Returns a function that makes a new probe on each call, owned by the caller. The stub test needs
// two separate objects per row, one with a session and one without.
template <class Cb>
std::function<RMACCallbackBaseV1*()> probe() {
    return [] { return new Probe<Cb>; };
}

// The macro lets one spelling of the stub serve as both the name shown in a failure and the
// function called, so the two cannot disagree. It also has to pass the response type as a template
// argument, which must match the stub's signature for the row to compile.
#define STUB_ROW(Stub, Rsp, Cb, single) \
    StubRow { #Stub, &callStub < Rsp, Stub>, probe < Cb>(), single }

// The table pairs a stub with the response structure it takes and the callback class it delivers
// to. The online, offline, reset and handle validation stubs share one structure, so there the
// callback class is what tells them apart, and a wrong pairing would compile. A new stub needs a
// row here to be covered.
const StubRow kStubRows[] = {
    STUB_ROW(RMACStubEventCallback, mc_event_2_t, RMACEventCallbackV1, true),
    STUB_ROW(RMACStubClassEventCallback, mc_class_event_t, RMACClassEventCallbackV1, true),
    STUB_ROW(RMACStubEventRegCallback, mc_reg_rsp_t, RMACEventRegCallbackV1, true),
    STUB_ROW(RMACStubUnregEventCallback, mc_unreg_rsp_t, RMACUnregEventCallbackV1, false),
    STUB_ROW(RMACStubQdefClassCallback, mc_qdef_rsrc_class_rsp_t, RMACQdefResClassCallbackV1,
             false),
    STUB_ROW(RMACStubQdefPAttrCallback, mc_qdef_pattr_rsp_t, RMACQdefPAttrCallbackV1, false),
    STUB_ROW(RMACStubQdefDAttrCallback, mc_qdef_dattr_rsp_t, RMACQdefDAttrCallbackV1, false),
    STUB_ROW(RMACStubQdefSDCallback, mc_qdef_sd_rsp_t, RMACQdefSDCallbackV1, false),
    STUB_ROW(RMACStubQdefVVCallback, mc_qdef_valid_vals_rsp_t, RMACQdefVVCallbackV1, false),
    STUB_ROW(RMACStubQdefActionCallback, mc_qdef_actions_rsp_t, RMACQdefActionCallbackV1, false),
    STUB_ROW(RMACStubEnumerateResourcesCallback, mc_enumerate_rsp_t,
             RMACEnumerateResourcesCallbackV1, false),
    STUB_ROW(RMACStubQueryResourcesCallback, mc_query_rsp_t, RMACQueryResourcesCallbackV1, false),
    STUB_ROW(RMACStubQueryResourceClassCallback, mc_class_query_rsp_t,
             RMACQueryResourceClassCallbackV1, false),
    STUB_ROW(RMACStubDefineResourceCallback, mc_define_rsrc_rsp_t, RMACDefineResourceCallbackV1,
             false),
    STUB_ROW(RMACStubUndefineResourceCallback, mc_undefine_rsrc_rsp_t,
             RMACUndefineResourceCallbackV1, false),
    STUB_ROW(RMACStubClassActionCallback, mc_class_action_rsp_2_t, RMACClassActionCallbackV1,
             false),
    STUB_ROW(RMACStubActionCallback, mc_action_rsp_t, RMACActionCallbackV1, false),
    STUB_ROW(RMACStubOnlineCallback, mc_rsrc_hndl_rsp_t, RMACOnlineCallbackV1, false),
    STUB_ROW(RMACStubOfflineCallback, mc_rsrc_hndl_rsp_t, RMACOfflineCallbackV1, false),
    STUB_ROW(RMACStubResetCallback, mc_rsrc_hndl_rsp_t, RMACResetCallbackV1, false),
    STUB_ROW(RMACStubValidateRHCallback, mc_rsrc_hndl_rsp_t, RMACValidateRHCallbackV1, false),
    STUB_ROW(RMACStubRefreshCallback, mc_class_name_rsp_t, RMACRefreshCallbackV1, false),
    STUB_ROW(RMACStubSetResAttrCallback, mc_set_rsp_t, RMACSetResAttrCallbackV1, false),
    STUB_ROW(RMACStubSetClassAttrCallback, mc_class_set_rsp_t, RMACSetClassAttrCallbackV1, false),
};
#undef STUB_ROW

// A session the shim opened itself: no daemon behind it.
std::unique_ptr<rmactest::TestSession> answeredSession(const char* host = nullptr) {
    // The answers have to be in place before the session is constructed, since the constructor
    // already starts it. Tests that reset the shim afterwards set them again, because ending the
    // session or freeing a response still needs an answer.
    rmacshim::answerAll(0);
    return std::make_unique<rmactest::TestSession>(1, host, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
}

}  // namespace

TEST_F(ClientObjects, EachStubDeliversOnlyToItsClassOnItsSessionAndFreesEveryResponse) {
    traceEverything();
    auto session = answeredSession();
    const mc_sess_hndl_t h = session->clientHandle();
    // A handle that belongs to no session. The stubs just compare it with the one of the
    // callback's session, so it is not opened or used.
    const mc_sess_hndl_t other = reinterpret_cast<mc_sess_hndl_t>(0x77);
    // A callback of a class no stub delivers to.
    RMACCompletionCallbackV1 foreign(session.get());
    for (const StubRow& row : kStubRows) {
        SCOPED_TRACE(row.name);
        // One zeroed buffer stands for the response of whichever stub is being called, so it must
        // be at least as large and as strictly aligned as the largest of them. Zero bytes also
        // mean an error number of 0, which leads to the result 0 expected below.
        alignas(16) unsigned char response[512] = {};
        std::unique_ptr<RMACCallbackBaseV1> bound(row.make());
        bound->setSession(session.get());
        // This one is not given a session. Its session handle then counts as 0, so it accepts a
        // delivery for handle 0 and refuses one for a real session, as two of the cases below
        // show.
        std::unique_ptr<RMACCallbackBaseV1> unbound(row.make());
        const struct {
            const char* what;
            mc_sess_hndl_t session;
            RMACCallbackBaseV1* object;
            RMACCallbackBaseV1* reached;  // whose handleCallback runs, or none
        } deliveries[] = {
            {"its session", h, bound.get(), bound.get()},
            {"another session", other, bound.get(), nullptr},
            {"an unbound callback", h, unbound.get(), nullptr},
            {"an unbound callback, handle 0", nullptr, unbound.get(), unbound.get()},
            {"a callback of another class", h, &foreign, nullptr},
            {"no callback", h, nullptr, nullptr},
        };
        for (const auto& d : deliveries) {
            SCOPED_TRACE(d.what);
            rmacshim::reset();
            rmacshim::answerAll(0);
            // The counter is remembered per delivery, because the checks are about the change this
            // one call makes. The total for the bound callback is checked once more after the
            // cases, which also catches a delivery to it that was meant to be refused.
            const int before = d.reached != nullptr ? stateOf(d.reached).calls : 0;
            // The stub receives the callback as an untyped pointer, so the conversion has to be
            // the one the library itself uses when registering. A Probe has two bases, and casting
            // its address directly to void could give a different address than that of the
            // callback base.
            row.call(d.session, response,
                     d.object == nullptr ? nullptr : rmacCallbackArgument(d.object));
            // Delivered or refused, the response is given back once.
            ASSERT_EQ(1u, rmacshim::count("mc_free_response_1"));
            // The release is also the last call recorded, so the stub does nothing more with the
            // client API after giving the response back.
            EXPECT_EQ(static_cast<void*>(response), rmacshim::calls().back().pointer);
            if (d.reached == nullptr) continue;
            ProbeState& s = stateOf(d.reached);
            EXPECT_EQ(before + 1, s.calls);
            // The operation's own response class (another would give -1),
            // holding the one response.
            EXPECT_EQ(0, s.result);
            // For the counted answers the client API passes a pointer to one structure, and the
            // response object must hold a count of 1. Zero would mean that its elements are
            // skipped without an error.
            if (!row.single) {
                EXPECT_EQ(1u, s.count);
            }
        }
        EXPECT_EQ(1, stateOf(bound.get()).calls);
    }
}

// The two flags travel in steps: the request class sets them, submission copies them to the
// callback, and the stub hands them to the response object. The test follows this path in that
// order, so the first failing check tells where a flag was lost.
TEST_F(ClientObjects, QueryCallbacksKnowPersistentAttributesExactlyForPersistentQueries) {
    auto session = answeredSession();
    char name[] = "Name";
    char* names[] = {name};
    const qv_resource_handle_t h = handleOf(3);
    const struct {
        const char* what;
        std::function<RMACRequestRootV1*()> make;
        // The expected flags exclude each other for the queries, and the enumeration has neither,
        // although its answers could be taken for those of a query. Asking just "not persistent"
        // would therefore not mean dynamic.
        bool persistent, dynamic;
    } cases[] = {
        {"persistent by handle",
         [&] { return new RMACQueryPersistentResAttrsRequestV1(h, names, 1); }, true, false},
        {"persistent by selection",
         [&] {
             return new RMACQueryPersistentResAttrsRequestV1("Zyb.Sample", "Name=='a'", names, 1);
         },
         true, false},
        {"dynamic by class",
         [&] { return new RMACQueryDynamicResAttrsRequestV1("Zyb.Sample", names, 1); }, false,
         true},
        {"persistent class attributes",
         [&] { return new RMACQueryPersistentClassAttrsRequestV1("Zyb.Sample", names, 1); }, true,
         false},
        {"dynamic class attributes",
         [&] { return new RMACQueryDynamicClassAttrsRequestV1("Zyb.Sample", names, 1); }, false,
         true},
        {"an enumeration", [&] { return new RMACEnumerateResourcesRequestV1("Zyb.Sample"); }, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RMACRequestRootV1> request(c.make());
        EXPECT_EQ(c.persistent, request->getPersistentAttributes());
        EXPECT_EQ(c.dynamic, request->getDynamicAttributes());
        Probe<RMACQueryResourcesCallbackV1> cb;
        // The callback learns the flags here, so it has to be submitted before its getters mean
        // anything for this request. The shim answers the call itself, and no response arrives
        // until the test calls the stub.
        session->submitRequest(request.get(), &cb);
        EXPECT_EQ(c.persistent, cb.getPersistentAttributes());
        EXPECT_EQ(c.dynamic, cb.getDynamicAttributes());
        // The stub hands the flags on to the response object it makes.
        mc_query_rsp_t answer{};
        RMACStubQueryResourcesCallback(session->clientHandle(), &answer, rmacCallbackArgument(&cb));
        // These are the fields of the probe, noted from the response object during the delivery.
        // They look like the getters checked above but come from a later step of the path.
        EXPECT_EQ(c.persistent, cb.persistent);
        EXPECT_EQ(c.dynamic, cb.dynamic);
        // So does a response object given the request.
        RMACQueryResourcesResponseV1 response;
        response.setRequest(request.get());
        EXPECT_EQ(c.persistent, response.getPersistentAttributes());
    }
}

TEST_F(ClientObjects, ACompletionCallbackHoldsTheErrorOfItsLatestCode) {
    auto session = answeredSession();
    const mc_sess_hndl_t h = session->clientHandle();
    RMACCompletionCallbackV1 done(session.get(), 4);
    // A code of 0 is a completion without error. No error block is kept for it, so a caller must
    // check haveErrorCode before reading the block.
    RMACStubCompletionCallback(h, 0, rmacCallbackArgument(&done));
    EXPECT_FALSE(done.haveErrorCode());
    EXPECT_EQ(nullptr, done.getErrorBlock());
    // The client API sets the thread's error to match just before the call.
    cu_set_error_1(10, nullptr, "qv_mc.cat", 1, 10, "2610-610 ended.\n");
    // The stub receives just the number. The block comes from the thread's current error, which is
    // why the test sets that error first, with the same number 10.
    RMACStubCompletionCallback(h, 10, rmacCallbackArgument(&done));
    EXPECT_TRUE(done.haveErrorCode());
    EXPECT_EQ(10, done.getErrorCode());
    ASSERT_NE(nullptr, done.getErrorBlock());
    EXPECT_EQ(10, done.getErrorBlock()->cu_msg_num);
    EXPECT_STREQ("qv_mc.cat", done.getErrorBlock()->cu_msg_cat);
    // Reused: only the second block is held (the first released, as the
    // sanitizer build checks).
    cu_set_error_1(11, nullptr, "qv_mc.cat", 1, 11, "2610-611 interrupted.\n");
    RMACStubCompletionCallback(h, 11, rmacCallbackArgument(&done));
    EXPECT_EQ(11, done.getErrorCode());
    ASSERT_NE(nullptr, done.getErrorBlock());
    EXPECT_EQ(11, done.getErrorBlock()->cu_msg_num);
    // Another session's completion, or another class, is refused.
    RMACStubCompletionCallback(reinterpret_cast<mc_sess_hndl_t>(0x99), 0,
                               rmacCallbackArgument(&done));
    // The refused delivery carried code 0. Had it got through, the error would have been cleared,
    // so the unchanged 11 shows that the callback was not touched.
    EXPECT_EQ(11, done.getErrorCode());
    Probe<RMACQdefSDCallbackV1> notCompletion;
    notCompletion.setSession(session.get());
    RMACStubCompletionCallback(h, 0, rmacCallbackArgument(&notCompletion));
    // The session matches this time, so the refusal rests on the class alone. A completion has no
    // response to give to handleCallback, and the stub must not treat another callback as one.
    EXPECT_EQ(0, notCompletion.calls);
}

// The stubs are called from a C library, through which an exception must not travel. The stub
// therefore has to catch whatever the user's code throws, and it must still give the response
// back, since nobody else holds the pointer at that point.
TEST_F(ClientObjects, AnExceptionFromHandleCallbackStopsAtTheStubAndTheResponseIsFreed) {
    auto session = answeredSession();
    struct Throwing : RMACRefreshCallbackV1 {
        int handleCallback(RMACResponseBaseV1*) override { throw std::runtime_error("callback"); }
    } cb;
    cb.setSession(session.get());
    // Clears the calls made while the session was opened, so the count at the end belongs to the
    // stub alone.
    rmacshim::reset();
    rmacshim::answerAll(0);
    mc_class_name_rsp_t answer{};
    // The test has no handler of its own around this call. An exception leaving the stub would end
    // the test as failed right here.
    RMACStubRefreshCallback(session->clientHandle(), &answer, rmacCallbackArgument(&cb));
    EXPECT_EQ(1u, rmacshim::count("mc_free_response_1"));
}

// ---- the execution forms of every request
// ---------------------------------------------------------

namespace {

using rmactest::Exposed;

// One request class (or one of its targets): how to make it, its result
// receivers, the client API family it calls and the stub it registers.
struct FormRow {
    std::string what;
    std::string family;  // "mc_qdef_sd_%s_1": %s is the form's infix
    // Kept as an untyped address, since the stubs have different signatures. It is compared with
    // the routine the shim recorded and is not called through this pointer.
    const void* stub;
    std::function<RMACRequestRootV1*()> make;
    std::function<RMACCallbackBaseV1*()> callback;
    std::function<RMACResponseBaseV1*()> response;
    // The session + callback form called directly with a given session.
    std::function<int(RMACRequestRootV1*, RMACSessionV1*, RMACCallbackBaseV1*)> execute;
    const void* eventStub = nullptr;
    RMACCallbackBaseV1* eventCallback = nullptr;
};

// Builds a row from the three classes of an operation and the constructor arguments of its
// request. The arguments are kept by value and used again for each request made, but pointers
// among them are copied as pointers. The arrays they refer to must therefore stay alive as long as
// the row, which is why the test makes them static.
template <class R, class Cb, class Rsp, class... A>
FormRow form(const char* what, const char* family, const void* stub, A... args) {
    FormRow r;
    r.what = what;
    r.family = family;
    r.stub = stub;
    r.make = [=] { return static_cast<RMACRequestRootV1*>(new Exposed<R>(args...)); };
    r.callback = [] { return static_cast<RMACCallbackBaseV1*>(new Cb); };
    r.response = [] { return static_cast<RMACResponseBaseV1*>(new Rsp); };
    // The cast back to Exposed<R> is valid because make produced exactly that type. A request made
    // elsewhere must not be passed to this function, as the cast does not check it.
    r.execute = [](RMACRequestRootV1* q, RMACSessionV1* s, RMACCallbackBaseV1* c) {
        return static_cast<Exposed<R>*>(q)->executeRequest(s, c);
    };
    return r;
}

std::string variant(const std::string& family, const char* infix) {
    char out[96];
    // The family serves as the format, so it must contain exactly one %s and no other conversion:
    // "mc_qdef_sd_%s_1" with "bc" gives "mc_qdef_sd_bc_1". A longer name than fits the 96 bytes
    // would be cut, not overrun.
    std::snprintf(out, sizeof out, family.c_str(), infix);
    return out;
}

const void* fn(const void* f) { return f; }
// Turns a stub into an untyped address that can be compared with the shim's record. C++ leaves
// this conversion of a function pointer to the platform, and POSIX systems support it.
#define STUB(s) fn(reinterpret_cast<const void*>(&s))

}  // namespace

// The rows are crossed with the four ways of submitting, and for each combination the single
// client API call is checked: its name, its target, the stub and its argument. After that the same
// request is executed on a foreign session and must be refused before anything happens.
TEST_F(ClientObjects, EveryRequestCallsTheVariantOfItsForm) {
    traceEverything();
    auto session = answeredSession();
    // Static, so that the requests built later through the stored functions find the names still
    // in place. It also lets the initializer of attr below use the name without capturing it.
    static char nameA[] = "Name";
    static char* names[] = {nameA};
    static char node1[] = "n1";
    static char* nodes[] = {node1};
    static const qv_resource_handle_t h = handleOf(6);
    static const qv_resource_handle_t hs[2] = {handleOf(7), handleOf(8)};
    static mc_attribute_t attr = [] {
        mc_attribute_t a{};
        a.mc_at_name = nameA;
        a.mc_at_dtype = QV_INT32;
        return a;
    }();
    static RMACEventCallbackV1 events;
    static RMACClassEventCallbackV1 classEvents;
    const mc_registration_id_t reg = reinterpret_cast<mc_registration_id_t>(0x1234);
    const mc_reg_opts_t none = MC_REG_OPTS_NONE;
    const mc_qdef_opts_t nodscrp = MC_QDEF_OPTS_NODSCRP;
    const char* cls = "Zyb.Sample";
    std::vector<FormRow> rows = {
        form<RMACEventRegSelectRequestV1, RMACEventRegCallbackV1, RMACRegistrationResponseV1>(
            "registration by selection", "mc_reg_event_select_%s_2", STUB(RMACStubEventRegCallback),
            none, cls, "Name=='a'", names, 1u, "Counter > 0", static_cast<const char*>(nullptr),
            &events),
        form<RMACEventRegHandleRequestV1, RMACEventRegCallbackV1, RMACRegistrationResponseV1>(
            "registration by handle", "mc_reg_event_handle_%s_2", STUB(RMACStubEventRegCallback),
            none, h, names, 1u, "Counter > 0", "Counter < 0", &events),
        form<RMACEventRegClassRequestV1, RMACEventRegCallbackV1, RMACRegistrationResponseV1>(
            "class registration", "mc_reg_class_event_%s_1", STUB(RMACStubEventRegCallback), none,
            cls, static_cast<char**>(nullptr), 0u, "ResourceDefined != ResourceDefined@P",
            static_cast<const char*>(nullptr), &classEvents),
        form<RMACUnregEventRequestV1, RMACUnregEventCallbackV1, RMACUnregEventResponseV1>(
            "unregistration", "mc_unreg_event_%s_1", STUB(RMACStubUnregEventCallback), reg),
        form<RMACQdefResClassRequestV1, RMACQdefResClassCallbackV1, RMACQdefResClassResponseV1>(
            "class definitions", "mc_qdef_resource_class_%s_1", STUB(RMACStubQdefClassCallback),
            static_cast<const char*>(nullptr), nodscrp),
        form<RMACQdefPAttrRequestV1, RMACQdefPAttrCallbackV1, RMACQdefPAttrResponseV1>(
            "persistent attribute definitions", "mc_qdef_p_attribute_%s_1",
            STUB(RMACStubQdefPAttrCallback), cls, nodscrp, 0u, names, 1u),
        form<RMACQdefDAttrRequestV1, RMACQdefDAttrCallbackV1, RMACQdefDAttrResponseV1>(
            "dynamic attribute definitions", "mc_qdef_d_attribute_%s_1",
            STUB(RMACStubQdefDAttrCallback), cls, nodscrp, 1u, static_cast<char**>(nullptr), 0u),
        form<RMACQdefSDRequestV1, RMACQdefSDCallbackV1, RMACQdefSDResponseV1>(
            "structured data definitions", "mc_qdef_sd_%s_1", STUB(RMACStubQdefSDCallback), cls,
            nodscrp, MC_SD_USAGE_CLASS_ACTION_INPUT, static_cast<char**>(nullptr), 0u),
        form<RMACQdefVVRequestV1, RMACQdefVVCallbackV1, RMACQdefVVResponseV1>(
            "valid values", "mc_qdef_valid_values_%s_1", STUB(RMACStubQdefVVCallback), cls, nodscrp,
            MC_VV_USAGE_PATTR_RESOURCE, names, 1u),
        form<RMACQdefActionRequestV1, RMACQdefActionCallbackV1, RMACQdefActionResponseV1>(
            "action definitions", "mc_qdef_actions_%s_1", STUB(RMACStubQdefActionCallback), cls,
            nodscrp, 1u, static_cast<char**>(nullptr), 0u),
        form<RMACEnumerateResourcesRequestV1, RMACEnumerateResourcesCallbackV1,
             RMACEnumerateResourcesResponseV1>("enumeration", "mc_enumerate_resources_%s_1",
                                               STUB(RMACStubEnumerateResourcesCallback), cls),
        form<RMACQueryPersistentResAttrsRequestV1, RMACQueryResourcesCallbackV1,
             RMACQueryResourcesResponseV1>("persistent query by handle", "mc_query_p_handle_%s_1",
                                           STUB(RMACStubQueryResourcesCallback), h, names, 1u),
        form<RMACQueryPersistentResAttrsRequestV1, RMACQueryResourcesCallbackV1,
             RMACQueryResourcesResponseV1>("persistent query of a class", "mc_query_p_select_%s_1",
                                           STUB(RMACStubQueryResourcesCallback), cls, names, 1u),
        form<RMACQueryDynamicResAttrsRequestV1, RMACQueryResourcesCallbackV1,
             RMACQueryResourcesResponseV1>("dynamic query by handle", "mc_query_d_handle_%s_1",
                                           STUB(RMACStubQueryResourcesCallback), h, names, 1u),
        form<RMACQueryDynamicResAttrsRequestV1, RMACQueryResourcesCallbackV1,
             RMACQueryResourcesResponseV1>("dynamic query by selection", "mc_query_d_select_%s_1",
                                           STUB(RMACStubQueryResourcesCallback), cls, "Name=='a'",
                                           names, 1u),
        form<RMACQueryPersistentClassAttrsRequestV1, RMACQueryResourceClassCallbackV1,
             RMACQueryResourceClassResponseV1>(
            "persistent class attributes", "mc_class_query_p_%s_1",
            STUB(RMACStubQueryResourceClassCallback), cls, names, 1u),
        form<RMACQueryDynamicClassAttrsRequestV1, RMACQueryResourceClassCallbackV1,
             RMACQueryResourceClassResponseV1>("dynamic class attributes", "mc_class_query_d_%s_1",
                                               STUB(RMACStubQueryResourceClassCallback), cls, names,
                                               1u),
        form<RMACDefineResourceRequestV1, RMACDefineResourceCallbackV1,
             RMACDefineResourceResponseV1>("define", "mc_define_resource_%s_1",
                                           STUB(RMACStubDefineResourceCallback), cls,
                                           static_cast<const mc_attribute_t*>(&attr), 1u,
                                           static_cast<const qv_structured_data_t*>(nullptr)),
        form<RMACUndefineResourceRequestV1, RMACUndefineResourceCallbackV1,
             RMACUndefineResourceResponseV1>("undefine", "mc_undefine_resource_%s_1",
                                             STUB(RMACStubUndefineResourceCallback), &h,
                                             static_cast<const qv_structured_data_t*>(nullptr)),
        form<RMACInvokeClassActionRequestV1, RMACClassActionCallbackV1, RMACClassActionResponseV1>(
            "class action", "mc_invoke_class_action_%s_2", STUB(RMACStubClassActionCallback), cls,
            "Ping", nodes, 1u, static_cast<const qv_structured_data_t*>(nullptr)),
        form<RMACInvokeActionRequestV1, RMACActionCallbackV1, RMACActionResponseV1>(
            "resource action", "mc_invoke_action_%s_1", STUB(RMACStubActionCallback), h, "Echo",
            static_cast<const qv_structured_data_t*>(nullptr)),
        form<RMACOnlineRequestV1, RMACOnlineCallbackV1, RMACOnlineResponseV1>(
            "online", "mc_online_%s_2", STUB(RMACStubOnlineCallback), &h, nodes, 1u,
            static_cast<const qv_structured_data_t*>(nullptr)),
        form<RMACOfflineRequestV1, RMACOfflineCallbackV1, RMACOfflineResponseV1>(
            "offline", "mc_offline_%s_2", STUB(RMACStubOfflineCallback), &h, MC_OFFLINE_OPTS_FAILED,
            static_cast<const qv_structured_data_t*>(nullptr)),
        form<RMACResetRequestV1, RMACResetCallbackV1, RMACResetResponseV1>(
            "reset", "mc_reset_%s_2", STUB(RMACStubResetCallback), &h,
            static_cast<const qv_structured_data_t*>(nullptr)),
        form<RMACValidateRHRequestV1, RMACValidateRHCallbackV1, RMACValidateRHResponseV1>(
            "handle validation", "mc_validate_rsrc_hndl_%s_1", STUB(RMACStubValidateRHCallback),
            static_cast<const qv_resource_handle_t*>(hs), 2u),
        form<RMACRefreshRequestV1, RMACRefreshCallbackV1, RMACRefreshResponseV1>(
            "refresh", "mc_refresh_config_%s_1", STUB(RMACStubRefreshCallback), cls),
        form<RMACSetResAttrRequestV1, RMACSetResAttrCallbackV1, RMACSetResAttrResponseV1>(
            "set by handle", "mc_set_handle_%s_1", STUB(RMACStubSetResAttrCallback), h, &attr, 1u),
        form<RMACSetResAttrRequestV1, RMACSetResAttrCallbackV1, RMACSetResAttrResponseV1>(
            "set by selection", "mc_set_select_%s_1", STUB(RMACStubSetResAttrCallback), cls,
            "Name=='a'", &attr, 1u),
        form<RMACSetClassAttrRequestV1, RMACSetClassAttrCallbackV1, RMACSetClassAttrResponseV1>(
            "class set", "mc_class_set_%s_1", STUB(RMACStubSetClassAttrCallback), cls, &attr, 1u),
    };
    // The first three rows are the event registrations, and the third of them is the class
    // registration with its own stub and callback. The indexes depend on the order of the table
    // above, so a row put in front of them would receive the wrong event routine.
    for (size_t i = 0; i < 3; ++i) {
        rows[i].eventStub = i == 2 ? STUB(RMACStubClassEventCallback) : STUB(RMACStubEventCallback);
        rows[i].eventCallback = i == 2 ? static_cast<RMACCallbackBaseV1*>(&classEvents) : &events;
    }
    // A second working session, needed for the refusal at the end of each row. Its handle need not
    // differ for that; what counts is that it is another session object.
    rmactest::TestSession other(1, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
    for (const FormRow& row : rows) {
        SCOPED_TRACE(row.what);
        for (const char* infix : {"bc", "bp", "ac", "ap"}) {
            SCOPED_TRACE(infix);
            // The first letter tells the target, b for the session itself and a for a command
            // group. The second tells how the answer comes back, c through a callback and p
            // through a response object. "ap" is thus a request added to a group with a response
            // object.
            const bool group = infix[0] == 'a', callback = infix[1] == 'c';
            std::unique_ptr<RMACRequestRootV1> request(row.make());
            std::unique_ptr<RMACCallbackBaseV1> cb(row.callback());
            std::unique_ptr<RMACResponseBaseV1> rsp(row.response());
            unsigned int index = 0;
            const void* target = session->clientHandle();
            if (group) {
                index = session->startCommandGroup(MC_CMD_GRP_OPTS_NONE);
                // The handle of the new group is found in the argument field of the recorded start
                // call. It must be fetched before the reset below, which throws the record away.
                target = rmacshim::callsOf("mc_start_cmd_grp_1").back().argument;
            }
            rmacshim::reset();
            rmacshim::answerAll(0);
            if (group && callback) session->submitRequest(index, request.get(), cb.get());
            if (group && !callback) session->submitRequest(index, request.get(), rsp.get());
            if (!group && callback) session->submitRequest(request.get(), cb.get());
            if (!group && !callback) session->submitRequest(request.get(), rsp.get());
            // A copy of the list is taken, so the reference to its first entry stays good whatever
            // the shim records later, such as the cancelling of the group at the end of the round.
            const std::vector<rmacshim::Call> made = rmacshim::calls();
            ASSERT_EQ(1u, made.size());
            const rmacshim::Call& c = made[0];
            EXPECT_EQ(variant(row.family, infix), c.fn);
            EXPECT_EQ(target, c.handle);
            EXPECT_EQ(callback ? row.stub : nullptr, c.routine);
            // For the response forms both the routine and its argument have to be null, because
            // the client API is not going to call back for them.
            EXPECT_EQ(callback ? rmacCallbackArgument(cb.get()) : nullptr, c.argument);
            if (row.eventStub != nullptr) {
                EXPECT_EQ(row.eventStub, c.eventRoutine);
                EXPECT_EQ(rmacCallbackArgument(row.eventCallback), c.eventArgument);
                // The event callback is bound to the registration's session.
                EXPECT_TRUE(row.eventCallback->areWeSessionOwner(session.get()));
            }
            // The links the execution made.
            EXPECT_EQ(session.get(), request->getSession());
            if (callback) {
                EXPECT_EQ(request.get(), cb->getRequest());
                EXPECT_EQ(cb.get(), request->getCallback());
            } else {
                EXPECT_EQ(request.get(), rsp->getRequest());
                EXPECT_EQ(rsp.get(), request->getResponse());
            }
            EXPECT_FALSE(request->haveError());
            EXPECT_EQ(nullptr, request->getErrorBlock());
            if (group) {
                // The group is cancelled while the request and the response object it refers to
                // still exist. It also frees the index, so the group of the next round starts from
                // the same state.
                EXPECT_TRUE(session->cancelCommandGroup(index));
            }
        }
        // Another session than its own: refused, nothing linked, no call.
        std::unique_ptr<RMACRequestRootV1> request(row.make());
        std::unique_ptr<RMACCallbackBaseV1> cb(row.callback());
        // Binds the request to the first session by hand, without an execution. Executing it on
        // the other session then meets a request that already belongs elsewhere.
        request->setSession(session.get());
        rmacshim::reset();
        rmacshim::answerAll(0);
        try {
            row.execute(request.get(), &other, cb.get());
            ADD_FAILURE() << "executed";
        } catch (RMACWrongSessionV1& e) {
            const ErrorView v = viewOf(e);
            EXPECT_EQ(10, v.number);
        }
        // The session is compared before anything else is done. After the refusal there is no call
        // to the client API, and neither the callback nor the request points at the other, so both
        // can still be used properly.
        EXPECT_TRUE(rmacshim::calls().empty());
        EXPECT_EQ(nullptr, cb->getRequest());
        EXPECT_EQ(nullptr, request->getCallback());
    }
}

TEST_F(ClientObjects, AFailedCallIsKeptInTheRequestAndRaisesNothing) {
    auto session = answeredSession();
    RMACRefreshRequestV1 refresh("Zyb.Sample");
    RMACRefreshResponseV1 response;
    // The failure is tied to the exact variant, "bp" for the session with a response object, so
    // the submission below has to use that form. The code 34 also ends up in the FFDC id that the
    // shim makes up, "SHIM-FFDC-34".
    rmacshim::fail("mc_refresh_config_bp_1", 34);
    session->submitRequest(&refresh, &response);
    // submitRequest returned normally although the call failed, so a caller must ask the request.
    // Exceptions are for mistakes found before the call, such as the missing names below.
    EXPECT_TRUE(refresh.haveError());
    EXPECT_EQ(34, refresh.getErrorCode());
    ASSERT_NE(nullptr, refresh.getErrorBlock());
    EXPECT_EQ(34, refresh.getErrorBlock()->cu_msg_num);
    EXPECT_STREQ("SHIM-FFDC-34", refresh.getErrorBlock()->cu_ffdc_id);
    // Names the constructors refuse.
    EXPECT_THROW(
        RMACQdefSDRequestV1(nullptr, MC_QDEF_OPTS_NONE, MC_SD_USAGE_DEFINE_ARG, nullptr, 0),
        RMACNoClassNameV1);
    EXPECT_THROW(RMACInvokeClassActionRequestV1("Zyb.Sample", nullptr, nullptr, 0, 0u),
                 RMACNoActionNameV1);
    EXPECT_THROW(RMACInvokeActionRequestV1(handleOf(1), nullptr, 0u), RMACNoActionNameV1);
    EXPECT_THROW(RMACEnumerateResourcesRequestV1(nullptr), RMACNoClassNameV1);
    EXPECT_THROW(RMACQueryPersistentClassAttrsRequestV1(nullptr, nullptr, 0), RMACNoClassNameV1);
    // The cast chooses the constructor that takes a class name. A plain null could not say whether
    // a name or a handle is meant, and the refusal being tested belongs to the name.
    EXPECT_THROW(RMACSetResAttrRequestV1(static_cast<const char*>(nullptr), nullptr, 0),
                 RMACNoClassNameV1);
}

TEST_F(ClientObjects, RequestsKeepOrCopyTheirArgumentsAsTheirAccessorsShow) {
    char n1[] = "n1", n3[] = "node3";
    // The gap in the middle checks that a missing name stays at its place in the table and does
    // not shorten it. The third name must still be found at index 2.
    char* nodes[] = {n1, nullptr, n3};
    RMACInvokeClassActionRequestV1 action("Test.B", "Ping", nodes, 3, 0u);
    char** copied = action.getNodeNames();
    ASSERT_NE(nullptr, copied);
    EXPECT_STREQ("n1", copied[0]);
    EXPECT_EQ(nullptr, copied[1]);
    EXPECT_STREQ("node3", copied[2]);
    EXPECT_NE(n1, copied[0]);
    // One block: the table, then the names in order.
    EXPECT_EQ(reinterpret_cast<char*>(copied) + 3 * sizeof(char*), copied[0]);
    // "n1" takes 3 bytes with its terminator, and the missing name takes none. "node3" therefore
    // begins 3 bytes after the first name.
    EXPECT_EQ(copied[0] + 3, copied[2]);
    EXPECT_EQ(nullptr, action.getInput());
    EXPECT_STREQ("Ping", action.getActionName());
    RMACInvokeClassActionRequestV1 alone("Test.B", "Ping", nullptr, 0, 0u);
    EXPECT_EQ(nullptr, alone.getNodeNames());

    RMACQdefResClassRequestV1 all(nullptr, MC_QDEF_OPTS_NODSCRP);
    // A query of class definitions accepts a missing class name and keeps it as null. Other
    // requests refuse it with an exception, as the test above shows for enumerations and
    // structured data definitions.
    EXPECT_EQ(nullptr, all.getClassName());
    RMACEnumerateResourcesRequestV1 every("Zyb.Sample");
    EXPECT_TRUE(every.askingForAllResources());
    // The name returned is a copy in heap memory that the caller has to release with free. It does
    // not refer to the string inside the request.
    char* cls = every.getClassName();
    EXPECT_STREQ("Zyb.Sample", cls);
    free(cls);
    EXPECT_EQ(nullptr, every.getSelectString());

    char name[] = "Name";
    char* names[] = {name};
    RMACQueryPersistentResAttrsRequestV1 byClass("Zyb.Sample", names, 1);
    EXPECT_TRUE(byClass.askingForAllResources());
    qv_resource_handle_t out = handleOf(0);
    // A request aimed at a class has no handle to give, and the result false says so. The output
    // should not be read in that case; with a handle the result is true and the id is the 5 it was
    // made from.
    EXPECT_FALSE(byClass.getResourceHandle(&out));
    RMACQueryPersistentResAttrsRequestV1 byHandle(handleOf(5), nullptr, 0);
    EXPECT_FALSE(byHandle.askingForAllResources());
    EXPECT_TRUE(byHandle.getResourceHandle(&out));
    EXPECT_EQ(5u, out.id.id1);
    // A recognisable value that is no real address. With no attribute names the call returns 0 and
    // leaves the output as it was, so a caller must go by the count and not by the pointer.
    char** back = reinterpret_cast<char**>(0x1);
    EXPECT_EQ(0u, byHandle.getReturnInformation(&back));
    EXPECT_EQ(reinterpret_cast<char**>(0x1), back);
    EXPECT_EQ(1u, byClass.getReturnInformation(&back));
    EXPECT_STREQ("Name", back[0]);
    EXPECT_NE(name, back[0]);
    // The result has two kinds of memory. The names come from malloc and are released one by one
    // with free, while the table holding them comes from new[] and needs delete[].
    free(back[0]);
    delete[] back;

    // The three kinds of registration are told apart by three questions, of which exactly one is
    // answered yes for each kind. The vectors keep the order select, handle, class, so the
    // expected patterns form a diagonal.
    RMACEventRegSelectRequestV1 sel(MC_REG_OPTS_NONE, "Zyb.Sample", nullptr, nullptr, 0, "x",
                                    nullptr, nullptr);
    RMACEventRegHandleRequestV1 hnd(MC_REG_OPTS_NONE, handleOf(1), nullptr, 0, "x", nullptr,
                                    nullptr);
    RMACEventRegClassRequestV1 clsreg(MC_REG_OPTS_NONE, "Zyb.Sample", nullptr, 0, "x", nullptr,
                                      nullptr);
    EXPECT_EQ((std::vector<bool>{true, false, false}),
              (std::vector<bool>{sel.usingSelect(), sel.usingResourceHandle(),
                                 sel.isClassRegistration()}));
    EXPECT_EQ((std::vector<bool>{false, true, false}),
              (std::vector<bool>{hnd.usingSelect(), hnd.usingResourceHandle(),
                                 hnd.isClassRegistration()}));
    EXPECT_EQ((std::vector<bool>{false, false, true}),
              (std::vector<bool>{clsreg.usingSelect(), clsreg.usingResourceHandle(),
                                 clsreg.isClassRegistration()}));
    EXPECT_EQ(nullptr, sel.getEventResponse());
    EXPECT_FALSE(sel.getPersistentAttributes());
    // With no response object linked there is nothing to process. The result is 0 and no missing
    // pointer is followed.
    EXPECT_EQ(0, sel.processResponse());
}

// ---- sessions
// -------------------------------------------------------------------------------------

TEST_F(ClientObjects, AFailedStartRaisesFromTheConstructorWithTheCallsCode) {
    // The trace file of this process, to find the exception's location in.
    const std::string trace = "/tmp/rmac_unit_trace." + std::to_string(getpid());
    // The trace library takes its file and levels from the environment, so both variables are set
    // before the session is constructed. The process id in the name keeps test processes running
    // side by side from writing to one file.
    setenv("QV_TR_FILENAME", trace.c_str(), 1);
    setenv("QV_TR_TRACE_LEVELS", "_RCA:*=1", 1);
    rmacshim::fail("mc_start_session_2", 2);
    try {
        RMACSessionV1 s(1, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
        ADD_FAILURE() << "a session";
    } catch (RMACOperErrorV1& e) {
        EXPECT_EQ(102401, e.getErrorCode());
        const ErrorView v = viewOf(e);
        EXPECT_EQ("qv_rmac.cat", v.catalogue);
        EXPECT_EQ(1, v.number);
        // The message names the call without the version suffix: the shim's mc_start_session_2
        // appears as mc_start_session. Code 2 is the one the shim was told to fail with.
        EXPECT_EQ((std::vector<std::string>{"2", "mc_start_session"}), v.inserts);
        EXPECT_EQ("2645-200 Operation failed due to error 2 returned from mc_start_session.\n",
                  v.text);
        EXPECT_EQ("SHIM-FFDC-2", v.ffdc);
    }
    // No session was ended: none was opened.
    EXPECT_EQ(0u, rmacshim::count("mc_end_session_1"));
    // Trace records may still be held in memory. They are flushed to the file before it is read,
    // or the searches below could miss the very records they look for.
    tr_flush_1();
    const std::string bytes = qvtest::slurp(trace);
    // The error's record names the library's source by its file's name
    // alone: no path of the machine the library was built on.
    const std::string report =
        qvtest::run({qvtest::bin("ringdump"), trace}, {}, {.merge_stderr = true}).out;
    // The raw bytes and the formatted report are both in memory by now, so the file can go before
    // the checks begin and does not stay behind when one of them fails.
    unlink(trace.c_str());
    EXPECT_NE(std::string::npos, bytes.find("RMACSession::startSession"));
    EXPECT_NE(std::string::npos, bytes.find("mc_start_session"));
    EXPECT_NE(std::string::npos, report.find("\"RMACSession::startSession\" on line ")) << report;
    // The exception's record, the call's mapped error and the caught
    // exception's alike.
    for (const std::string& l : qvtest::lines_of(report)) {
        // Lines without a source file are passed over. For the rest the quotation mark directly
        // before the file name is part of the search, so a path in front of "RMACSession.cpp"
        // would make the check fail.
        if (l.find(" in file \"") != std::string::npos) {
            EXPECT_NE(std::string::npos, l.find(" in file \"RMACSession.cpp\".")) << l;
        }
    }
}

TEST_F(ClientObjects, ASessionPassesItsContactAndEndsOnce) {
    rmacshim::answerAll(0);
    const struct {
        const char* host;
        // A null host and an empty one both mean the local default and pass no contact at all. An
        // address passes exactly one, and its type, host and port are then checked below.
        unsigned int contacts;
    } cases[] = {{nullptr, 0}, {"", 0}, {"127.0.0.1", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        rmacshim::reset();
        rmacshim::answerAll(0);
        {
            RMACSessionV1 s(1, c.host, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
            // The session lives in an inner block, so its destructor runs before the calls are
            // looked at. The single mc_end_session_1 counted below comes from there, not from an
            // explicit end.
            EXPECT_TRUE(s.isSessionConnected());
        }
        const auto starts = rmacshim::callsOf("mc_start_session_2");
        ASSERT_EQ(1u, starts.size());
        EXPECT_EQ(c.contacts, starts[0].contacts);
        if (c.contacts == 1) {
            EXPECT_EQ(QV_CONTACT_IP, starts[0].contactType);
            EXPECT_EQ("127.0.0.1", starts[0].host);
            EXPECT_EQ(0, starts[0].port);
        }
        EXPECT_EQ(1u, rmacshim::count("mc_end_session_1"));
    }

    rmacshim::reset();
    rmacshim::answerAll(0);
    RMACSessionV1 s(1, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
    s.endSession();
    // The second end does nothing. The destructor ends the session as well, so without this rule a
    // session ended by hand would be ended twice.
    s.endSession();
    EXPECT_EQ(1u, rmacshim::count("mc_end_session_1"));
    EXPECT_FALSE(s.isSessionConnected());
    // The variable starts with a value that is neither null nor real. After the end getHandle
    // returns false and also writes null, so a caller that ignores the result is not left with a
    // stale handle.
    void* h = reinterpret_cast<void*>(1);
    EXPECT_FALSE(s.getHandle(&h));
    EXPECT_EQ(nullptr, h);
    RMACRefreshRequestV1 refresh("Zyb.Sample");
    RMACRefreshCallbackV1 cb;
    RMACRefreshResponseV1 rsp;
    EXPECT_THROW(s.submitRequest(&refresh, &cb), RMACNoSessionV1);
    EXPECT_THROW(s.submitRequest(&refresh, &rsp), RMACNoSessionV1);
    // There is no group 1 either, yet the session exception is expected. The state of the session
    // is checked before the index is looked up, so the caller learns the actual reason.
    EXPECT_THROW(s.submitRequest(1, &refresh, &cb), RMACNoSessionV1);
    EXPECT_THROW(s.dispatchAndStay(), RMACNoSessionV1);
    EXPECT_THROW(s.dispatchAndReturn(), RMACNoSessionV1);
    EXPECT_THROW(s.startCommandGroup(MC_CMD_GRP_OPTS_NONE), RMACNoSessionV1);
    // The refusals must come from the library itself. Adding the three counts and expecting 0
    // shows that none of these calls was handed to the client API with a session that has gone.
    EXPECT_EQ(0u, rmacshim::count("mc_refresh_config_bc_1") + rmacshim::count("mc_dispatch_1") +
                      rmacshim::count("mc_start_cmd_grp_1"));
}

TEST_F(ClientObjects, AFailingEndNamesItsCallAndLeavesTheSessionEnded) {
    rmacshim::answerAll(0);
    RMACSessionV1 s(1, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
    rmacshim::fail("mc_end_session_1", 4);
    try {
        s.endSession();
        ADD_FAILURE() << "ended";
    } catch (RMACOperErrorV1& e) {
        EXPECT_EQ((std::vector<std::string>{"4", "mc_end_session"}), viewOf(e).inserts);
    }
    EXPECT_FALSE(s.isSessionConnected());
    // Ending again neither raises nor repeats the call. The count of 1 includes the failed
    // attempt, so a failed end is final and is not tried again by a later end.
    s.endSession();
    EXPECT_EQ(1u, rmacshim::count("mc_end_session_1"));
}

// Walks through the table's life: empty, filled to its first size, grown, and emptied in several
// ways. An index passed to the session can be wrong in three manners, 0, a free slot or beyond the
// table, and these must lead to the same exception.
TEST_F(ClientObjects, TheGroupTableGivesLowIndexesFirstAndGrowsBySixteen) {
    traceEverything();
    auto s = answeredSession();
    // No table yet: index 0 and every index hold no group.
    RMACRefreshRequestV1 refresh("Zyb.Sample");
    RMACRefreshCallbackV1 cb;
    EXPECT_THROW(s->submitRequest(0u, &refresh, &cb), RMACNoGroupV1);
    EXPECT_THROW(s->submitRequest(3u, &refresh, &cb), RMACNoGroupV1);
    EXPECT_THROW(s->sendAndWaitOnCommandGroup(1), RMACNoGroupV1);
    // Slot 0 is not given out, so a table of 16 slots holds the groups 1 to 15. The sixteenth
    // group finds it full, the table grows to 32 and the group gets index 16.
    for (unsigned int i = 1; i <= 15; ++i) EXPECT_EQ(i, s->startCommandGroup(MC_CMD_GRP_OPTS_NONE));
    EXPECT_EQ(16, s->tableSlots());
    EXPECT_EQ(16u, s->startCommandGroup(MC_CMD_GRP_OPTS_ORDERED));
    EXPECT_EQ(32, s->tableSlots());
    EXPECT_EQ(16, s->groupsInTable());
    EXPECT_THROW(s->submitRequest(0u, &refresh, &cb), RMACNoGroupV1);
    // Slot 17 exists in the grown table but is empty, while the 40 tried next lies beyond its 32
    // slots. The lookup has to test the range before it reads a slot.
    EXPECT_THROW(s->submitRequest(17u, &refresh, &cb), RMACNoGroupV1);
    RMACCompletionCallbackV1 done;
    EXPECT_THROW(s->sendCommandGroup(40, &done), RMACNoGroupV1);
    // A cancelled group's index is the next one's.
    rmacshim::reset();
    rmacshim::answerAll(0);
    // Cancelling by index calls the client API, empties the slot and is done with the group. The
    // search for a free slot then begins at the low end, so the next group gets 3 although higher
    // slots are free too.
    EXPECT_TRUE(s->cancelCommandGroup(3));
    EXPECT_EQ(1u, rmacshim::count("mc_cancel_cmd_grp_1"));
    EXPECT_EQ(nullptr, s->groupAt(3));
    EXPECT_EQ(3u, s->startCommandGroup(MC_CMD_GRP_OPTS_NONE));
    // An empty index cancels as done; another index than the group's does
    // not take it out.
    EXPECT_TRUE(s->cancelCommandGroup(20));
    RMACCommandGroupV1* four = s->groupAt(4);
    // This form names both the group and its index, and they must belong together. Group 4 is not
    // in slot 5, so the answer is false and both slots stay as they are.
    EXPECT_FALSE(s->cancelCommandGroup(four, 5));
    EXPECT_EQ(four, s->groupAt(4));
    // With the group given as a pointer, cancelling takes it out of the table but does not delete
    // it. The object remains the caller's, which is why it is deleted below.
    EXPECT_TRUE(s->cancelCommandGroup(four, 4));
    EXPECT_EQ(nullptr, s->groupAt(4));
    delete four;  // out of the table already: deleted without the table
    s->finishedCommandGroup(5, true);
    EXPECT_EQ(nullptr, s->groupAt(5));
    // Slots 4 and 5 were emptied before, so the loop also passes over free indexes. That is
    // allowed, because cancelling an empty index counts as done.
    for (unsigned int i = 1; i <= 16; ++i) s->cancelCommandGroup(i);
    EXPECT_EQ(0, s->groupsInTable());
}

TEST_F(ClientObjects, TheDescriptorIsAskedForOnceAndGivenBackOnce) {
    auto s = answeredSession();
    // Nothing was asked for yet, so there is nothing to give back, and the client API must not be
    // called.
    s->freeDescriptor();
    EXPECT_EQ(0u, rmacshim::count("mc_free_descriptor_1"));
    // The two variables start with different values. Finding them equal afterwards means that both
    // were written, while the count of 1 shows that the second came from what the session had
    // remembered.
    int a = -2, b = -3;
    s->getDescriptor(&a);
    s->getDescriptor(&b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(1u, rmacshim::count("mc_get_descriptor_1"));
    s->freeDescriptor();
    s->freeDescriptor();
    EXPECT_EQ(1u, rmacshim::count("mc_free_descriptor_1"));
    // A failing give-back keeps the descriptor, which the end gives back.
    s->getDescriptor(&a);
    rmacshim::fail("mc_free_descriptor_1", 7);
    EXPECT_THROW(s->freeDescriptor(), RMACOperErrorV1);
    s.reset();
    // The three calls are the successful one from above, the one that failed, and a last one made
    // when the session was destroyed. A failed give-back thus leaves the session still responsible
    // for the descriptor.
    EXPECT_EQ(3u, rmacshim::count("mc_free_descriptor_1"));
    EXPECT_EQ(1u, rmacshim::count("mc_end_session_1"));
}

TEST_F(ClientObjects, DispatchEndsQuietlyWhenTheSessionDidAndRaisesOtherCodes) {
    auto s = answeredSession();
    // Unlike fail(), an answer stays in force until it is replaced, so it is set anew before each
    // change of code. Code 4 is taken by dispatchAndStay as the normal end of its loop, and it
    // returns without raising.
    rmacshim::answer("mc_dispatch_1", 4);
    s->dispatchAndStay();
    rmacshim::answer("mc_dispatch_1", 3);
    try {
        s->dispatchAndStay();
        ADD_FAILURE() << "returned";
    } catch (RMACOperErrorV1& e) {
        EXPECT_EQ((std::vector<std::string>{"3", "mc_dispatch"}), viewOf(e).inserts);
    }
    rmacshim::answer("mc_dispatch_1", 0);
    s->dispatchAndReturn();
    rmacshim::answer("mc_dispatch_1", 4);
    // The same code 4 is an error for this form. A caller that dispatches once and returns has to
    // be told that the session is gone, while staying until the end is what the other form is for.
    EXPECT_THROW(s->dispatchAndReturn(), RMACOperErrorV1);
    const auto d = rmacshim::callsOf("mc_dispatch_1");
    ASSERT_EQ(4u, d.size());
    // The first two calls came from dispatchAndStay and the last two from dispatchAndReturn. One
    // call of each pair is enough to check that the form chooses its own option.
    EXPECT_EQ(unsigned(MC_DISPATCH_OPTS_ASSIGN), d[0].options);
    EXPECT_EQ(unsigned(MC_DISPATCH_OPTS_WAIT), d[2].options);
}

// ---- command groups -----------------------------------------------------------------------------

TEST_F(ClientObjects, AGroupKeepsItsRequestsInOrderAndOnlyThoseItsClientGroupTook) {
    traceEverything();
    auto s = answeredSession();
    // The group enters itself into the session's table while it is constructed, so it can be found
    // by its index at once. It was made by the test and is deleted by the test further down.
    auto* g = new rmactest::TestGroup(s.get(), MC_CMD_GRP_OPTS_NONE);
    const unsigned int index = g->getIndex();
    EXPECT_EQ(g, s->groupAt(index));
    std::vector<std::unique_ptr<RMACRefreshRequestV1>> requests;
    std::vector<std::unique_ptr<Counting<RMACRefreshResponseV1>>> responses;
    for (int i = 0; i < 10; ++i) {
        requests.emplace_back(new RMACRefreshRequestV1("Zyb.Sample"));
        responses.emplace_back(new Counting<RMACRefreshResponseV1>);
        // The fourth is refused by the client API: not in the table.
        if (i == 3) rmacshim::fail("mc_refresh_config_ap_1", 8);
        // Submission number i + 1 is made here. After the fourth was refused, the ninth submission
        // brings the table to 8 entries and still fits, and the tenth is the ninth entry, for
        // which the capacity goes from 8 to 16.
        s->submitRequest(index, requests.back().get(), responses.back().get());
        // The ninth in the table grows it.
        EXPECT_EQ(i < 9 ? 8u : 16u, g->capacity()) << i;
    }
    EXPECT_EQ(9u, g->requests());
    EXPECT_TRUE(g->refusedSome());
    EXPECT_EQ(8, requests[3]->getErrorCode());
    // r counts table entries while i counts submissions. They run together up to 2, and from then
    // on r is one behind: request 4 is found at entry 3. The refused request leaves no gap.
    for (unsigned int i = 0, r = 0; i < 10; ++i) {
        if (i == 3) continue;
        EXPECT_EQ(requests[i].get(), g->requestAt(r++)) << i;
    }
    // Sent and waited for: every response object of the table processed
    // (here answered with no structures), the refused one not.
    s->sendAndWaitOnCommandGroup(index);
    // The refused request points at the group as well, although the group's table does not hold
    // it. The link alone therefore does not prove that a request will be sent.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(g, requests[i]->getCommandGroup());
    for (int i = 0; i < 10; ++i) EXPECT_EQ(i == 3 ? 0 : 1, responses[i]->processed) << i;
    EXPECT_TRUE(g->submitted());
    // Deleting a sent group frees its index and cancels nothing.
    rmacshim::reset();
    rmacshim::answerAll(0);
    delete g;
    EXPECT_EQ(nullptr, s->groupAt(index));
    EXPECT_EQ(0u, rmacshim::count("mc_cancel_cmd_grp_1"));
    // Deleting an unsent one cancels it and frees its index.
    auto* unsent = new rmactest::TestGroup(s.get(), MC_CMD_GRP_OPTS_NONE);
    // Getting the same index again confirms that the deleted group really gave its slot back.
    EXPECT_EQ(index, unsent->getIndex());
    delete unsent;
    EXPECT_EQ(1u, rmacshim::count("mc_cancel_cmd_grp_1"));
    EXPECT_EQ(nullptr, s->groupAt(index));
    // A group whose send fails counts as sent: no cancel at its end.
    auto* failing = new rmactest::TestGroup(s.get(), MC_CMD_GRP_OPTS_NONE);
    rmacshim::fail("mc_send_cmd_grp_wait_1", 9);
    try {
        s->sendAndWaitOnCommandGroup(failing->getIndex());
        ADD_FAILURE() << "sent";
    } catch (RMACOperErrorV1& e) {
        EXPECT_EQ((std::vector<std::string>{"9", "mc_send_cmd_grp_wait"}), viewOf(e).inserts);
    }
    // The send was attempted, and after that the client API's group must not be cancelled,
    // whatever the result was. The count of cancels therefore stays at the 1 from the unsent group
    // above.
    EXPECT_TRUE(failing->submitted());
    delete failing;
    EXPECT_EQ(1u, rmacshim::count("mc_cancel_cmd_grp_1"));
}

TEST_F(ClientObjects, AGroupOfCallbackRequestsProcessesNoRequestAndOneOnAnEndedSessionIsRefused) {
    auto s = answeredSession();
    const unsigned int index = s->startCommandGroup(MC_CMD_GRP_OPTS_NONE);
    auto* g = static_cast<rmactest::TestGroup*>(s->groupAt(index));
    RMACRefreshRequestV1 a("Zyb.Sample"), b("Zyb.Sample");
    Probe<RMACRefreshCallbackV1> ca, cb;
    s->submitRequest(index, &a, &ca);
    s->submitRequest(index, &b, &cb);
    // Requests with callbacks have no response object that could be processed here. Their answers
    // arrive through their own stubs, so the group has nothing to do and returns 0.
    EXPECT_EQ(0, g->processResponse());
    RMACCompletionCallbackV1 done;
    // Sending binds the completion callback: it receives the session, the index and the group. The
    // stub needs the session to accept the completion, and the user finds the finished group
    // through the other two.
    s->sendCommandGroup(index, &done);
    EXPECT_TRUE(done.areWeSessionOwner(s.get()));
    EXPECT_EQ(index, done.getGroupIndex());
    EXPECT_EQ(g, done.getGroup());
    const auto sends = rmacshim::callsOf("mc_send_cmd_grp_1");
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ(STUB(RMACStubCompletionCallback), sends[0].routine);
    EXPECT_EQ(rmacCallbackArgument(&done), sends[0].argument);
    // The shim delivers no completion, so the test itself closes the group in the place of the
    // completion. Without this the group would still be in the table when the checks below expect
    // it to be empty.
    s->finishedCommandGroup(index, true);

    s->endSession();
    rmacshim::reset();
    rmacshim::answerAll(0);
    // The constructor raises before it takes a slot or starts a group at the client API. As the
    // object was not completed its destructor does not run, so anything entered by then would have
    // stayed behind.
    EXPECT_THROW(rmactest::TestGroup(s.get(), MC_CMD_GRP_OPTS_NONE), RMACNoSessionV1);
    EXPECT_EQ(0, s->groupsInTable());
    EXPECT_EQ(0u, rmacshim::count("mc_start_cmd_grp_1"));
}

// A group and its session may be destroyed in either order. The session, on its way out, detaches
// the groups still in its table, so that their destructors do not reach back to a session that is
// gone.
TEST_F(ClientObjects, GroupsLeftInTheTableOutliveTheirSessionDetached) {
    auto s = answeredSession();
    auto* g1 = new rmactest::TestGroup(s.get(), MC_CMD_GRP_OPTS_NONE);
    auto* g2 = new rmactest::TestGroup(s.get(), MC_CMD_GRP_OPTS_NONE);
    s.reset();
    // The calls made while the session ended are cleared here. What is recorded from now on can
    // come just from the two groups.
    rmacshim::reset();
    rmacshim::answerAll(0);
    // Index 0 belongs to no slot, so it marks a group that is in no table. The second group is
    // asked whether it is still usable and has to say no.
    EXPECT_EQ(0u, g1->getIndex());
    EXPECT_FALSE(g2->isGroupOK());
    RMACRefreshRequestV1 r("Zyb.Sample");
    delete g1;
    delete g2;
    // No cancel after the end, no client API call at all.
    EXPECT_TRUE(rmacshim::calls().empty());
}

// ---- allocation failures
// ---------------------------------------------------------------------------

TEST_F(ClientObjects, EveryFailedAllocationRaisesAnOperationErrorNamingIt) {
    rmacshim::answerAll(0);
    // The trace component is made before a failure is armed. Its own allocations would otherwise
    // be counted among those of the first case.
    RMACTrace::initializeRMACTrace();
    static char name[] = "Name";
    static char* names[] = {name, name};
    static char* nodes[] = {name, nullptr, name};
    static const qv_resource_handle_t hs[2] = {handleOf(1), handleOf(2)};
    static mc_attribute_t attr = [] {
        mc_attribute_t a{};
        a.mc_at_name = name;
        a.mc_at_dtype = QV_CHAR_PTR;
        a.mc_at_value.ptr_char = name;
        return a;
    }();
    const struct {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"a session with a host and twenty groups",
         [] {
             RMACSessionV1 s(1, "127.0.0.1", 0, MC_SESSION_OPTS_LOCAL_SCOPE);
             // The groups are the caller's: cancelled, failed or not.
             auto cancelAll = [&] {
                 // Covers all twenty indexes, also when the run broke off after a few groups. The
                 // remaining ones are empty and cancel as done. Twenty is more than the 15 groups
                 // the first table holds, so growing the table is part of the case.
                 for (unsigned int i = 1; i <= 20; ++i) s.cancelCommandGroup(i);
             };
             try {
                 for (int i = 0; i < 20; ++i) s.startCommandGroup(MC_CMD_GRP_OPTS_NONE);
             } catch (...) {
                 // The groups are cancelled before the exception goes on to the loop below, which
                 // needs to see it to count the failure.
                 cancelAll();
                 throw;
             }
             cancelAll();
         }},
        {"a group of ten requests",
         [] {
             // Declared before the session so that it is destroyed after it. The same request is
             // submitted ten times with ten response objects, which takes the group's table past
             // its first 8 entries and so includes an allocation for growth.
             RMACRefreshRequestV1 r("Zyb.Sample");
             RMACSessionV1 s(1, nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE);
             const unsigned int g = s.startCommandGroup(MC_CMD_GRP_OPTS_NONE);
             RMACRefreshResponseV1 rsp[10];
             try {
                 for (auto& one : rsp) s.submitRequest(g, &r, &one);
             } catch (...) {
                 s.cancelCommandGroup(g);
                 throw;
             }
             s.cancelCommandGroup(g);
         }},
        {"definition queries",
         [] {
             RMACQdefPAttrRequestV1 a("Zyb.Sample", MC_QDEF_OPTS_NONE, 0, names, 2);
             RMACQdefResClassRequestV1 b("Zyb.Sample", MC_QDEF_OPTS_NONE);
             char* c = b.getClassName();
             free(c);
         }},
        {"queries and enumerations",
         [] {
             RMACQueryDynamicResAttrsRequestV1 q("Zyb.Sample", "Name=='a'", names, 2);
             RMACEnumerateResourcesRequestV1 e("Zyb.Sample", "Name=='a'");
             char** back = nullptr;
             // The count guards the releases: with 2 names there are two strings and a table to
             // give back. If an allocation fails inside the call, the exception skips this block
             // and the call has to clean up after itself.
             if (q.getReturnInformation(&back) == 2) {
                 free(back[0]);
                 free(back[1]);
                 delete[] back;
             }
         }},
        {"a define with attributes and options",
         [] {
             // Gives the structure an owner, with rmacFreeCopy as its release. If the constructor
             // of the request then fails, the structure is still freed when the exception leaves
             // the block.
             std::unique_ptr<qv_structured_data_t, void (*)(const void*)> sd(
                 rmactest::fromList(2, QV_CHAR_PTR, "x", QV_INT32, 4), rmacFreeCopy);
             RMACDefineResourceRequestV1 d("Zyb.Sample", &attr, 1, sd.get());
         }},
        {"actions with node names and input",
         [] {
             // The 2u counts pairs of type and value, not single arguments, so it covers QV_INT32
             // with 1 and QV_CHAR_PTR with "t". The node names have a gap again, which exercises
             // the copying of a table with a missing entry.
             RMACInvokeClassActionRequestV1 c("Test.B", "Ping", nodes, 3, 2u, QV_INT32, 1,
                                              QV_CHAR_PTR, "t");
             RMACInvokeActionRequestV1 a(handleOf(1), "Echo", 1u, QV_CHAR_PTR, "t");
         }},
        {"state changes and validations",
         [] {
             RMACOnlineRequestV1 on(&hs[0], names, 2, nullptr);
             RMACValidateRHRequestV1 v(hs, 2);
             RMACRefreshRequestV1 r("Zyb.Sample");
             RMACSetResAttrRequestV1 set("Zyb.Sample", "Name=='a'", &attr, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool done = false;
        unsigned int failures = 0;
        // A case with k allocations fails in rounds 1 to k and completes in round k + 1, since its
        // failure is then not reached. The limit of 200 is there so that a case which keeps
        // failing ends the loop and is reported by the check of done.
        for (unsigned int nth = 1; !done && nth < 200; ++nth) {
            rmacfail::failAllocation(nth);
            try {
                c.run();
                // Reached just when the run raised nothing. An exception of another type is not
                // caught here and fails the test, which is intended: a failed allocation must
                // surface as an operation error.
                done = true;
            } catch (RMACOperErrorV1& e) {
                ++failures;
                const ErrorView v = viewOf(e);
                EXPECT_EQ(1, v.number) << nth;
                ASSERT_EQ(2u, v.inserts.size());
                // There is no return code to report for a failed allocation, so the code insert is
                // 0. The second insert names the kind of allocation, and both kinds are accepted
                // because a case may mix them.
                EXPECT_EQ("0", v.inserts[0]) << nth;
                EXPECT_TRUE(v.inserts[1] == "new" || v.inserts[1] == "malloc") << v.inserts[1];
            }
            rmacfail::failAllocation(0);
        }
        EXPECT_TRUE(done);
        // A case that completed in its first round would have tested nothing. At least one failure
        // shows that the armed allocation was really met by the library's code.
        EXPECT_GT(failures, 0u);
    }
}
