// Selection strings with time notations, on a clock fixed by the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "timespec.h"

namespace {

using auditrecs::Notation;
using auditrecs::proc_select_string;

// All three clocks read 10:30:45 UTC, so a relative notation shows what it does to the seconds:
// #-01 from here gives 15 February 10:30:00.
constexpr const char* k15March2003 = "1047724245";  // 10:30:45 UTC
// Ten days back would be day -5, which is refused, not borrowed from February.
constexpr const char* k5March2003 = "1046860245";
// Likewise a month back gives month 0, not December 2002.
constexpr const char* k15January2003 = "1042626645";

TEST(Notation, Table) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ before any local time is worked out.
    tzset();
    struct Row {
        const char* name;
        const char* now;
        const char* selection;
        Notation result;
        // Times are microseconds since the epoch in 16 hex digits: 0x0003b320fd4ae000 is
        // 1041379200 s, midnight UTC on 1 January 2003.
        const char* sent;
    } rows[] = {
        {"no notation", k15March2003, "Time > 5", Notation::kOk, "Time > 5"},
        {"absolute month and day", k15March2003, "Time > #0101", Notation::kOk,
         "Time > 0x0003b320fd4ae000"},
        {"relative month", k15March2003, "Time > #-01", Notation::kOk, "Time > 0x0003b6b30934fa00"},
        {"all twelve digits", k15March2003, "Time<#010100002003", Notation::kOk,
         "Time<0x0003b320fd4ae000"},
        {"inside quotes", k15March2003, "Name == \"#0101\" && Time > #0101", Notation::kOk,
         "Name == \"#0101\" && Time > 0x0003b320fd4ae000"},
        {"escaped quote stays inside", k15March2003, "N == \"a\\\"#01\"", Notation::kOk,
         "N == \"a\\\"#01\""},
        {"quote after two backslashes closes", k15March2003, "N == \"a\\\\\" #0101", Notation::kOk,
         "N == \"a\\\\\" 0x0003b320fd4ae000"},
        {"three digits", k15March2003, "Time > #123", Notation::kOddDigits, ""},
        {"ten digits", k15March2003, "Time > #0101000020", Notation::kOddDigits, ""},
        {"no digits", k15March2003, "Time > # 1", Notation::kOddDigits, ""},
        {"# at the end", k15March2003, "Time > #", Notation::kOddDigits, ""},
        {"month 13", k15March2003, "Time > #1301", Notation::kOutOfRange, ""},
        {"hour 24", k15March2003, "Time > #010124", Notation::kOutOfRange, ""},
        {"ten days back on the 5th", k5March2003, "Time > #-0010", Notation::kOutOfRange, ""},
        {"a month back in January", k15January2003, "Time > #-01", Notation::kOutOfRange, ""},
        {"empty", k15March2003, "", Notation::kEmpty, ""},
        {"blanks", k15March2003, "  \t", Notation::kEmpty, ""},
    };
    for (const Row& r : rows) {
        // The fixed clock reads the variable on every call, so overwriting it moves the time for
        // this row.
        setenv("QV_TEST_NOW", r.now, 1);
        const auto p = proc_select_string(r.selection);
        EXPECT_EQ(int(r.result), int(p.result)) << r.name;
        // For a refused or empty selection only the result counts; the row's empty text is not
        // compared.
        if (r.result == Notation::kOk) {
            EXPECT_EQ(r.sent, p.text) << r.name;
        }
    }
    // Gives later tests in this process the real clock again.
    unsetenv("QV_TEST_NOW");
}

}  // namespace
