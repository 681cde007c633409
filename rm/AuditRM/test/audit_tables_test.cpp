// The class description the hub reads (viz/mcconfig/classdefs/Zyb.AuditRM.desc)
// against the daemon's attribute tables: the same attributes in the same
// order (the ids), of the same types, variable types and properties; and
// the units and names a log's attributes are checked and converted by.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "AuditLog.h"
#include "classdesc.h"

namespace {

using classdesc::Agree;
using classdesc::DescClass;
using classdesc::ReadDescription;

// Attribute ids are positions in these tables, so an attribute added, removed or moved on one side
// alone has to be matched on the other.
TEST(Description, AgreesWithTheDaemonsAttributeTables) {
    const auto classes =
        ReadDescription(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.AuditRM.desc");
    // Asserted rather than expected, so the lookups below run only on a description of exactly two
    // classes. A third class fails here until it gets its own comparisons; a renamed one makes
    // at() throw, which also fails the test.
    ASSERT_EQ(2u, classes.size());
    const DescClass& log = classes.at("Zyb.AuditLog");
    Agree(log.pattr, logkeepd::kAuditLogClassAttrs, "Zyb.AuditLog class");
    Agree(log.rpattr, logkeepd::kAuditLogAttrs, "Zyb.AuditLog resource");
    Agree(log.dattr, logkeepd::kAuditLogClassDyn, "Zyb.AuditLog dynamic class");
    Agree(log.rdattr, logkeepd::kAuditLogDyn, "Zyb.AuditLog dynamic resource");
    const DescClass& tpl = classes.at("Zyb.AuditLogTemplate");
    Agree(tpl.pattr, logkeepd::kTemplateClassAttrs, "Zyb.AuditLogTemplate class");
    Agree(tpl.rpattr, logkeepd::kTemplateAttrs, "Zyb.AuditLogTemplate resource");
    Agree(tpl.dattr, logkeepd::kTemplateClassDyn, "Zyb.AuditLogTemplate dynamic class");
    Agree(tpl.rdattr, logkeepd::kTemplateDyn, "Zyb.AuditLogTemplate dynamic resource");
}

// Both conversions saturate instead of wrapping, but zero differs: a size of 0 gives the largest
// size, a period of 0 stays 0. 2047 MB is 2146435072 bytes and still fits; 2048 MB would be
// 2147483648, one past the 2147483647 limit, so it is clamped.
TEST(LogUnits, MaxSizeAndRetentionPeriod) {
    const struct {
        uint32_t megabytes;
        int64_t bytes;
    } sizes[] = {{0, 2147483647},    {1, 1048576},       {2047, 2047LL * 1048576},
                 {2048, 2147483647}, {3000, 2147483647}, {0xFFFFFFFFu, 2147483647}};
    for (const auto& s : sizes)
        EXPECT_EQ(s.bytes, logkeepd::maxSizeBytes(s.megabytes)) << s.megabytes;
    EXPECT_EQ(0, logkeepd::retentionMicros(0));
    EXPECT_EQ(24LL * 3600000000LL, logkeepd::retentionMicros(24));
    // The last whole hour count that fits: 2562047788 * 3600000000 = 9223372036800000000, which is
    // 54775807 below INT64_MAX. One more hour would overflow, so the next value saturates.
    EXPECT_EQ(2562047788LL * 3600000000LL, logkeepd::retentionMicros(2562047788u));
    EXPECT_EQ(INT64_MAX, logkeepd::retentionMicros(2562047789u));
    EXPECT_EQ(INT64_MAX, logkeepd::retentionMicros(0xFFFFFFFFu));
}

// Two dots are refused even with no slash beside them, as in "a..b", while single dots pass. The
// length limit is inclusive at 255 bytes.
TEST(LogUnits, CatalogueNames) {
    const struct {
        std::string name;
        bool valid;
    } names[] = {{"test.cat", true},
                 {"Zyb.AuditRM.cat", true},
                 {"", false},
                 {"../x", false},
                 {"a/b", false},
                 {"/etc/passwd", false},
                 {"a..b", false},
                 {"a\tb", false},
                 {"a\x7f", false},
                 {std::string(255, 'c'), true},
                 {std::string(256, 'c'), false}};
    for (const auto& n : names)
        EXPECT_EQ(n.valid, logkeepd::catalogueNameValid(n.name.c_str())) << n.name;
    // Kept out of the table because its std::string names cannot hold a null pointer.
    EXPECT_FALSE(logkeepd::catalogueNameValid(nullptr));
}

// The values a format text consumes, as printf's positional and sequential
// arguments count them; -1 for a text that is no valid format.
TEST(FormatText, InsertsAreCountedOrTheTextRefused) {
    // Positional texts yield the highest position, not the number of conversions: "%1$s and %3$s"
    // gives 3 though 2 is never used. A "*" width or precision consumes a value of its own, so
    // "%*d" gives 2. Mixing the two styles is refused in either order.
    const struct {
        const char* text;
        // Wider than 32 bits so that the largest accepted position, 4294967295, stays distinct
        // from the -1 of a refusal.
        int64_t inserts;
    } cases[] = {{"%1$s and %3$s", 3},
                 {"%s has %d", 2},
                 {"100%% sure", 0},
                 {"no inserts", 0},
                 {"%*d", 2},
                 {"%1$*2$d", 2},
                 {"%.*s", 2},
                 {"%-08.3lf %lld %hhx %Lg", 4},
                 {"%7$s", 7},
                 {"%4294967295$s", 4294967295LL},
                 {"%1$s %s", -1},
                 {"%s %1$s", -1},
                 {"%q", -1},
                 {"at 100%", -1},
                 {"%5", -1},
                 {"%.3", -1},
                 {"%-", -1},
                 {"%123456789012$s", -1},
                 {"%4294967296$s", -1},
                 {"%99999999999$s", -1}};
    for (const auto& c : cases) EXPECT_EQ(c.inserts, logkeepd::countInserts(c.text)) << c.text;
}

}  // namespace
