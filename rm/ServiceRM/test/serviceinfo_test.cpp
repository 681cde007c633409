// GetServiceInfo and SetServiceInfo of Zyb.ServiceEvent in process on a
// console: the locale list, the event-support query, unknown queries, bad
// input, setting the locale and the debug flag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_inproc.h"
#include "recorders.h"
#include "seModel.h"

using namespace srmfx;

namespace {

// The quotation marks are part of the constant because ValueText puts them around strings; the
// tests paste it straight into an expected structure.
const std::string kNotSupported =
    "\"The class action is not supported on the system. Please upgrade with appropriate "
    "software level.\"";

class ServiceInfo : public ConsoleInProcess {
  protected:
    // {ID, Args1, Args2} of `n` elements (a fourth and more are numbers).
    std::string call(int action, int n, int32_t infoId, const char* args1 = "",
                     const char* args2 = "") {
        Blocks b;
        qv_structured_data_t* in = b.sd(unsigned(n));
        // Every element starts as a number and the next steps retype the ones that exist, so any n
        // gives a well-formed structure cut off after n elements.
        for (int i = 0; i < n; ++i) in->elements[i].data_type = QV_INT32;
        if (n > 0) in->elements[0].value.val_int32 = infoId;
        if (n > 1) {
            in->elements[1].data_type = QV_CHAR_PTR;
            in->elements[1].value.ptr_char = b.text(args1);
        }
        if (n > 2) {
            in->elements[2].data_type = QV_CHAR_PTR;
            in->elements[2].value.ptr_char = b.text(args2);
        }
        ActionResp r;
        se->invokeClassAction(&r, action, in);
        return r.all();
    }
    // Three elements all of `type`.
    std::string mistyped(int action, qv_data_type_t type) {
        // With QV_INT32 the two arguments have the wrong type and the ID the right one; with
        // QV_CHAR_PTR it is the other way round.
        Blocks b;
        qv_structured_data_t* in = b.sd(3);
        for (int i = 0; i < 3; ++i) {
            in->elements[i].data_type = type;
            if (type == QV_CHAR_PTR) in->elements[i].value.ptr_char = b.text("x");
        }
        ActionResp r;
        se->invokeClassAction(&r, action, in);
        return r.all();
    }
    // A different n sends the wrong number of elements: get(1, 2) leaves out Args2.
    std::string get(int32_t id, int n = 3) { return call(SA_GetServiceInfo, n, id); }
    std::string set(int32_t id, const char* args1) { return call(SA_SetServiceInfo, 3, id, args1); }
};

TEST_F(ServiceInfo, Queries) {
    const std::string g = "answer " + std::to_string(SA_GetServiceInfo) + " ";
    EXPECT_EQ(g + "{0 0 \"\"}\ncomplete\n", get(1)) << "an empty table";
    EXPECT_EQ(g + "{29 0 " + kNotSupported + " \"\"}\ncomplete\n", get(6));
    // Queries 6 and 10 both answer 29 with the same text, but here the two middle elements are
    // untyped and the text comes last.
    EXPECT_EQ(g + "{29 none:0 none:0 " + kNotSupported + "}\ncomplete\n", get(10));
    // A bad count brings both an answer with 24 and an error, in that order, before completion.
    EXPECT_EQ(g + "{24 none:0 none:0 \"Unknown error in the class action.\"}\nerror 4 0x1 0000-006 "
                  "The number of inputs to setEEDCollection is not valid.\ncomplete\n",
              get(1, 2));
    EXPECT_EQ(g + "{24 none:0 none:0 \"Unknown error in the class action.\"}\nerror 4 0x2 0000-009 "
                  "The number of inputs to getEEDCollection is not valid.\ncomplete\n",
              mistyped(SA_GetServiceInfo, QV_INT32));
}

TEST_F(ServiceInfo, Settings) {
    const std::string s = "answer " + std::to_string(SA_SetServiceInfo) + " ";
    // A successful set answers with a single space as its text, where the empty query above has an
    // empty string.
    const std::string ok = s + "{0 0 \" \"}\ncomplete\n";
    // The locale carries over from step to step, so the order of these calls matters.
    EXPECT_EQ(ok, set(1, "ja_JP.eucJP"));
    EXPECT_EQ("ja_JP.eucJP", se->getLocale());
    EXPECT_EQ(ok, set(1, "ja_JP")) << "a prefix of the entry changes nothing";
    EXPECT_EQ("ja_JP.eucJP", se->getLocale());
    // This is not the beginning of the stored ja_JP.eucJP, so unlike ja_JP it takes effect.
    EXPECT_EQ(ok, set(1, "fr_FR"));
    EXPECT_EQ("fr_FR", se->getLocale());
    EXPECT_EQ("answer " + std::to_string(SA_GetServiceInfo) + " {0 0 \"fr_FR\"}\ncomplete\n",
              get(1));
    // The 11 characters of ja_JP.eucJP were accepted above; 13 are refused with a lone 22, no
    // error line, and the old locale stays.
    EXPECT_EQ(s + "{22}\ncomplete\n", set(1, "de_DE.ISO8859")) << "13 characters";
    EXPECT_EQ("fr_FR", se->getLocale());
    EXPECT_EQ(ok, set(1, ""));
    EXPECT_EQ("fr_FR", se->getLocale());

    const struct {
        const char* value;
        int flag;
    } flags[] = {{"1", 1}, {"0", 0}, {"10", 1}, {"yes", 0}, {"", 0}};
    for (const auto& f : flags) {
        // The flag is first set to the opposite of what is expected, so a call that does nothing
        // fails: for "10" it goes in as 0 and must come out as 1.
        GktDEBUG = 1 - f.flag;
        EXPECT_EQ(ok, set(4, f.value)) << f.value;
        EXPECT_EQ(f.flag, GktDEBUG) << f.value;
    }
    EXPECT_EQ(s + "{22}\ncomplete\n", set(2, "x"));
    // Unlike the get action, a set with bad input records only the error, with no answer line
    // before it.
    EXPECT_EQ(
        "error 5 0x1 0000-006 The number of inputs to setEEDCollection is not valid.\n"
        "complete\n",
        call(SA_SetServiceInfo, 2, 1, "x"));
    EXPECT_EQ(
        "error 5 0x2 0000-007 An input to setEEDCollection has an invalid data type.\n"
        "complete\n",
        mistyped(SA_SetServiceInfo, QV_CHAR_PTR));
}

}  // namespace
