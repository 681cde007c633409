// The sensor's output grammar, outside the daemon: output handed over in
// pieces as the command runner hands it, then updateValues, and the values
// and report bits that come of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sensor.h"

namespace {

using namespace cmdgauged;

std::unique_ptr<SensorRcp> NewSensor() {
    qv_resource_handle_t handle{};
    return std::make_unique<SensorRcp>(&handle, nullptr, "s", "true", 10, nullptr, 1);
}

// One run: the output in pieces of `piece` bytes; the report bits.
unsigned Feed(SensorRcp& s, const std::string& out, int exitCode = 0, size_t piece = 256) {
    for (size_t at = 0; at < out.size(); at += piece) {
        const std::string p = out.substr(at, piece);
        s.outputCapture(const_cast<char*>(p.data()), int(p.size()), nullptr, 0);
    }
    unsigned char bits[2] = {0, 0};
    s.updateValues(exitCode, bits);
    return bits[0] | unsigned(bits[1]) << 8;
}

unsigned Bits(std::initializer_list<int> ids) {
    unsigned b = 0;
    for (int id : ids) b |= 1u << id;
    return b;
}

// The values a sensor holds; a field left empty keeps the start value (0, or
// no String).
struct Values {
    std::optional<std::string> string;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    float f32 = 0;
    double f64 = 0;
};

void ExpectValues(const SensorRcp& s, const Values& v) {
    if (v.string)
        EXPECT_STREQ(v.string->c_str(), s.stringValue() != nullptr ? s.stringValue() : "(absent)");
    else
        EXPECT_EQ(nullptr, s.stringValue());
    EXPECT_EQ(v.i32, s.int32Value());
    EXPECT_EQ(v.u32, s.uint32Value());
    EXPECT_EQ(v.i64, s.int64Value());
    EXPECT_EQ(v.u64, s.uint64Value());
    EXPECT_EQ(v.f32, s.float32Value());
    EXPECT_EQ(v.f64, s.float64Value());
}

const std::string kLongName(32, 'N');

struct Case {
    const char* what;
    std::string output;
    unsigned bits;
    Values values;
};

const Case kCases[] = {
    {"two lines", "Int32=5\nString='a b'\n", Bits({kInt32, kString}), {"a b", 5}},
    {"spaces around the equals sign", "Int32 = 5", Bits({kInt32}), {{}, 5}},
    {"a name outside the eight voids the run", "Int32=5 Foo=1", Bits({kString}), {"Int32=5 Foo=1"}},
    {"a bad number", "Uint32=12abc", Bits({kString}), {"Uint32=12abc"}},
    {"an unquoted String", "String=hello", Bits({kString}), {"String=hello"}},
    {"an unclosed quote", "Int32=1 String='open", Bits({kString}), {"Int32=1 String='open"}},
    {"escaped quotes stay as written",
     R"(String="say \"hi\" \\" Int32=2)",
     Bits({kString, kInt32}),
     {R"(say \"hi\" \\)", 2}},
    {"the other quote inside", "String=\"it's\"", Bits({kString}), {"it's"}},
    {"hexadecimal and octal",
     "Int32=0x1f Uint32=010 Int64=-0x10 Uint64=0777",
     Bits({kInt32, kUint32, kInt64, kUint64}),
     {{}, 31, 8, -16, 511}},
    {"an octal 8 is not a number", "Int32=08", Bits({kString}), {"Int32=08"}},
    {"floating point",
     "Float32=1.5 Float64=-2.25e3",
     Bits({kFloat32, kFloat64}),
     {{}, 0, 0, 0, 0, 1.5f, -2250.0}},
    {"a 32-character name", kLongName + "=1", Bits({kString}), {kLongName + "=1"}},
    {"a 32-character value",
     "Int64=" + std::string(32, '1'),
     Bits({kString}),
     {"Int64=" + std::string(32, '1')}},
    {"Quantum alone", "Quantum", Bits({kQuantum}), {}},
    {"Quantum takes no value", "Quantum=1", Bits({kString}), {"Quantum=1"}},
    {"an empty output changes nothing", "", 0, {}},
    {"white space alone is the String", " \n", Bits({kString}), {" \n"}},
    {"a repeated name: the last counts", "Int32=1 Int32=2", Bits({kInt32}), {{}, 2}},
    {"a name without a value", "Int32=", Bits({kString}), {"Int32="}},
    {"a name without the equals sign", "Int32 5", Bits({kString}), {"Int32 5"}},
    {"a name that differs in case", "int32=5", Bits({kString}), {"int32=5"}},
    // As the C library of the 32-bit build converts: long is 32 bits.
    {"Int32 beyond its range", "Int32=3000000000", Bits({kInt32}), {{}, INT32_MAX}},
    {"Uint32 of a negative number", "Uint32=-1", Bits({kUint32}), {{}, 0, UINT32_MAX}},
    {"Uint32 beyond its range", "Uint32=0x100000000", Bits({kUint32}), {{}, 0, UINT32_MAX}},
};

TEST(SensorOutput, EachOutputGivesItsValues) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        auto s = NewSensor();
        EXPECT_EQ(c.bits, Feed(*s, c.output));
        ExpectValues(*s, c.values);
    }
}

TEST(SensorOutput, ARunReportsOnlyWhatChanged) {
    auto s = NewSensor();
    ASSERT_EQ(Bits({kInt32, kString}), Feed(*s, "Int32=5 String='a b'"));
    EXPECT_EQ(Bits({kInt32}), Feed(*s, "Int32=7 String='a b'"));
    EXPECT_EQ(Bits({kInt32}), Feed(*s, "Int32=9"));
    EXPECT_EQ(0u, Feed(*s, "Int32=9"));
    EXPECT_EQ(0u, Feed(*s, ""));
    ExpectValues(*s, {"a b", 9});
    // Output out of the form replaces String and keeps the numbers.
    EXPECT_EQ(Bits({kString}), Feed(*s, "Int32=1 Foo=2"));
    ExpectValues(*s, {"Int32=1 Foo=2", 9});
    // An empty quoted text leaves String absent again.
    EXPECT_EQ(Bits({kString}), Feed(*s, "String=''"));
    ExpectValues(*s, {{}, 9});
}

TEST(SensorOutput, TheExitCodeIsStoredWhateverTheOutput) {
    auto s = NewSensor();
    EXPECT_EQ(Bits({kExitValue}), Feed(*s, "", 3));
    EXPECT_EQ(3u, s->exitValue());
    EXPECT_EQ(0u, Feed(*s, "", 3));
    EXPECT_EQ(Bits({kExitValue, kInt32}), Feed(*s, "Int32=4", 137));
    EXPECT_EQ(137u, s->exitValue());
}

// 100 KB in pieces of the runner's 256 bytes, and pieces longer than that
// (as the runner's code-set conversion can make them): the buffer grows
// and every byte arrives.
TEST(SensorOutput, LongOutputInPiecesArrivesWhole) {
    const std::string body(100 * 1024, 'x');
    for (size_t piece : {size_t(256), size_t(1000), size_t(7), body.size() + 9}) {
        SCOPED_TRACE(piece);
        auto s = NewSensor();
        EXPECT_EQ(Bits({kString}), Feed(*s, "String='" + body + "'", 0, piece));
        EXPECT_EQ(body, std::string(s->stringValue()));
        // Not in the form: the whole output, taken over as it is.
        EXPECT_EQ(Bits({kString}), Feed(*s, body + "!", 0, piece));
        EXPECT_EQ(body + "!", std::string(s->stringValue()));
    }
}

// A command that writes without end costs no more than the capture limit:
// the rest is dropped.
TEST(SensorOutput, OutputBeyondTheLimitIsDropped) {
    auto s = NewSensor();
    Feed(*s, std::string(kCaptureLimit + 5000, 'y'), 0, 4096);
    ASSERT_NE(nullptr, s->stringValue());
    EXPECT_EQ(kCaptureLimit, std::string(s->stringValue()).size());
}

// Standard error is captured beside it and never becomes a value.
TEST(SensorOutput, StandardErrorIsNoValue) {
    auto s = NewSensor();
    std::string err = "Int32=3";
    s->outputCapture(nullptr, 0, err.data(), int(err.size()));
    unsigned char bits[2] = {0, 0};
    s->updateValues(0, bits);
    EXPECT_EQ(0, bits[0] | bits[1]);
    EXPECT_EQ(0, s->int32Value());
}

}  // namespace
