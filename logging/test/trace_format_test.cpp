// The trace file line of a record, the configuration lines and the filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "jotter/trace_rec.h"
#include "jotterd.h"
#include "tracemgr.h"

namespace {

trace_rec_t base_record() {
    trace_rec_t r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.entity_id, "0000#0000");
    std::strcpy(r.hostname, "localhost");
    std::strcpy(r.appl_name, "VNM");
    std::strcpy(r.file_name, "vnm_file");
    std::strcpy(r.file_version, "1.1");
    r.appl_ts = {10, 5};
    return r;
}

const timeval kNow{20, 7};

TEST(TraceLine, FullLayout) {
    trace_rec_t r = base_record();
    loc_id_t loc{};
    loc.network = 1;
    loc.plane = 0;
    loc.type = 1;
    loc.frame = 3;
    loc.uid = 17;
    loc.chip = 2;
    r.location_id = loc.to_u32();
    r.detail_level = 3;
    r.port_number = 9;
    r.line_number = 77;
    r.TOD = 0xABCDEF;
    r.BPA_ts = 0x10;
    r.trace_type = 4;
    std::strcpy(r.trace_msg, "hello world");
    r.data_len = 6;
    for (int i = 0; i < 6; ++i) r.data[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(format_trace_line(r, kNow),
              "10.5 20.7 trace_notify 0000#0000 1 0 1 3 17 2 localhost 9 VNM vnm_file 1.1 77 "
              "abcdef 10 \"hello world\" hs_packet 6 0x01020304 0506 \n");
}

TEST(TraceLine, NullMessageNoDataAndEmptyLevel) {
    trace_rec_t r = base_record();
    r.detail_level = 256;
    EXPECT_EQ(format_trace_line(r, kNow),
              "10.5 20.7  0000#0000 0 0 0 0 0 0 localhost 0 VNM vnm_file 1.1 0 0 0 (NULL) "
              "unknown_format 0 (NULL) \n");
}

TEST(TraceLine, DataMultipleOfFourEndsWithOneBlank) {
    trace_rec_t r = base_record();
    r.detail_level = HARDWARE_ERR;
    r.data_len = 8;
    for (int i = 0; i < 8; ++i) r.data[i] = static_cast<uint8_t>(0xA0 + i);
    std::string line = format_trace_line(r, kNow);
    EXPECT_NE(line.find(" hardware_error "), std::string::npos);
    EXPECT_NE(line.find("unknown_format 8 0xa0a1a2a3 a4a5a6a7 \n"), std::string::npos) << line;
}

TEST(TraceLine, DamagedRecordStaysWithinItsFields) {
    trace_rec_t r;
    std::memset(&r, 'x', sizeof r);  // no terminating zero anywhere
    r.data_len = 0xFFFFFFFF;
    std::string line = format_trace_line(r, kNow);
    // 2048 data bytes at most: 4096 hex digits plus 512 blanks.
    EXPECT_LT(line.size(), 2048u * 2 + 512 + 1024);
    EXPECT_NE(line.find(std::string(32, 'x') + " "), std::string::npos);
    EXPECT_EQ(line.find(std::string(33, 'x')), line.find(std::string(64, 'x')));
}

// A record's texts never change the line's layout: a line end in the
// message started a line of its own (a forged header, a record with a
// log time of the sender's choosing), a blank or control byte in a name
// shifted the columns, and terminal control sequences reached the file.
TEST(TraceLine, TextsNeverBreakTheLineOrItsColumns) {
    const struct {
        const char* msg;
        const char* appl;
        const char* host;
        const char* want;  // from the message on, up to the data type
    } cases[] = {
        {"plain text", "VNM", "localhost", "localhost 0 VNM vnm_file 1.1 0 0 0 \"plain text\" "},
        {"line\n#__TRACELOG__\n1.2 3.4 forged", "VNM", "localhost",
         "localhost 0 VNM vnm_file 1.1 0 0 0 \"line #__TRACELOG__ 1.2 3.4 forged\" "},
        {"cr\rlf\r\n", "VNM", "localhost", "localhost 0 VNM vnm_file 1.1 0 0 0 \"cr lf  \" "},
        {"\ttab\tkept", "VNM", "localhost", "localhost 0 VNM vnm_file 1.1 0 0 0 \"\ttab\tkept\" "},
        {"\x1b[2Jclear\x7f", "VNM", "localhost",
         "localhost 0 VNM vnm_file 1.1 0 0 0 \" [2Jclear \" "},
        {"\n", "VNM", "localhost", "localhost 0 VNM vnm_file 1.1 0 0 0 \" \" "},
        {"m", "two words", "a\tb", "a_b 0 two_words vnm_file 1.1 0 0 0 \"m\" "},
        {"m", "\x1b]0;x\x07", "h\nx", "h_x 0 _]0;x_ vnm_file 1.1 0 0 0 \"m\" "},
        {"m", "caf\xc3\xa9", "host", "host 0 caf\xc3\xa9 vnm_file 1.1 0 0 0 \"m\" "},
    };
    for (const auto& c : cases) {
        trace_rec_t r = base_record();
        r.detail_level = 1;
        std::strcpy(r.trace_msg, c.msg);
        std::strcpy(r.appl_name, c.appl);
        std::strcpy(r.hostname, c.host);
        const std::string line = format_trace_line(r, kNow);
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.msg;
        const size_t from = line.find(" 0 0 0 0 0 0 ") + 13;
        EXPECT_EQ(line.substr(from, line.find("unknown_format") - from), c.want) << c.msg;
    }
    // A text that fills its field to the width, bytes after the field's end
    // being no part of it.
    trace_rec_t r = base_record();
    std::memset(r.entity_id, '\n', sizeof r.entity_id);
    std::memset(r.file_version, ' ', sizeof r.file_version);
    const std::string line = format_trace_line(r, kNow);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_NE(line.find(" " + std::string(32, '_') + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" " + std::string(24, '_') + " "), std::string::npos) << line;
}

// The line as printf makes it from the layout's format: what the file
// manager wrote before it formatted field by field, kept here as the oracle.
// Its texts are cleaned first, as the line has them: a blank or a control
// byte of a name becomes '_', a control byte of the message (a tab aside) a
// blank.
void clean_texts(trace_rec_t& rec) {
    auto clean = [](char* f, size_t width, bool message) {
        for (size_t i = 0; i < width && f[i] != '\0'; ++i) {
            const auto c = static_cast<unsigned char>(f[i]);
            if (message ? (c < 0x20 && c != '\t') || c == 0x7F : c <= 0x20 || c == 0x7F)
                f[i] = message ? ' ' : '_';
        }
    };
    clean(rec.entity_id, sizeof rec.entity_id, false);
    clean(rec.hostname, sizeof rec.hostname, false);
    clean(rec.appl_name, sizeof rec.appl_name, false);
    clean(rec.file_name, sizeof rec.file_name, false);
    clean(rec.file_version, sizeof rec.file_version, false);
    clean(rec.trace_msg, sizeof rec.trace_msg, true);
}

std::string printf_line(trace_rec_t rec, const timeval& now) {
    clean_texts(rec);
    auto flen = [](const char* f, size_t n) { return static_cast<int>(strnlen(f, n)); };
    const loc_id_t loc = loc_id_t::from_u32(rec.location_id);
    char out[8192];
    int n = snprintf(
        out, sizeof out,
        "%ld.%ld %ld.%ld %s %.*s %d %d %d %d %d %d %.*s %d %.*s %.*s %.*s %d %llx %llx ",
        static_cast<long>(rec.appl_ts.tv_sec), static_cast<long>(rec.appl_ts.tv_usec),
        static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
        trace_level_name(rec.detail_level), flen(rec.entity_id, sizeof rec.entity_id),
        rec.entity_id, int(loc.network), int(loc.plane), int(loc.type), int(loc.frame),
        int(loc.uid), int(loc.chip), flen(rec.hostname, sizeof rec.hostname), rec.hostname,
        int(rec.port_number), flen(rec.appl_name, sizeof rec.appl_name), rec.appl_name,
        flen(rec.file_name, sizeof rec.file_name), rec.file_name,
        flen(rec.file_version, sizeof rec.file_version), rec.file_version, int(rec.line_number),
        static_cast<unsigned long long>(rec.TOD), static_cast<unsigned long long>(rec.BPA_ts));
    std::string line(out, static_cast<size_t>(n));
    const int m = flen(rec.trace_msg, sizeof rec.trace_msg);
    line += m ? "\"" + std::string(rec.trace_msg, static_cast<size_t>(m)) + "\" " : "(NULL) ";
    line += rec.trace_type & TRACE_TYPE_HS_PACKET ? "hs_packet " : "unknown_format ";
    if (rec.data_len == 0) {
        line += "0 (NULL) ";
    } else {
        line += std::to_string(rec.data_len) + " 0x";
        const uint32_t count = rec.data_len > TRACE_DATA_MAX ? TRACE_DATA_MAX : rec.data_len;
        for (uint32_t i = 0; i < count; ++i) {
            char pair[3];
            snprintf(pair, sizeof pair, "%02x", rec.data[i]);
            line += pair;
            if (i % 4 == 3 || i + 1 == count) line += ' ';
        }
    }
    return line + "\n";
}

// Records of every shape, byte for byte as printf wrote them: extreme
// numbers (negative time stamps, line numbers past the signed range, full
// 64-bit times, zero), fields filled to their width or cut by a zero
// with any bytes after it,
// stray bytes in the texts, every data length from 0 to 8 and around the
// multiples of four up to the limit and past it.
TEST(TraceLine, SameBytesAsTheLayoutFormat) {
    std::mt19937_64 rng(20261228);
    auto pick = [&rng](std::initializer_list<uint64_t> values) {
        return *(values.begin() + rng() % values.size());
    };
    auto fill = [&rng](char* f, size_t width) {
        const size_t len = rng() % (width + 1);
        for (size_t i = 0; i < width; ++i)
            f[i] = i < len    ? static_cast<char>(1 + rng() % 255)
                   : i == len ? '\0'
                              : static_cast<char>(rng() % 256);
    };
    const uint32_t lengths[] = {0,  1,  2,  3,    4,    5,    6,    7,    8,
                                63, 64, 65, 2045, 2047, 2048, 2049, 5000, 0xFFFFFFFF};
    for (int n = 0; n < 2000; ++n) {
        trace_rec_t r;
        std::memset(&r, 0, sizeof r);
        r.appl_ts.tv_sec = static_cast<int32_t>(
            pick({0, 1, 1766900000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rng()}));
        r.appl_ts.tv_usec = static_cast<int32_t>(pick({0, 5, 999999, 0xFFFFFFFF, rng()}));
        r.detail_level = static_cast<uint32_t>(pick({0, 1, 3, 128, 256, rng()}));
        r.location_id = static_cast<uint32_t>(rng());
        r.port_number = static_cast<uint8_t>(rng());
        r.line_number = static_cast<uint32_t>(
            pick({0, 9, 10, 99, 100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, rng()}));
        r.TOD = pick({0, 0xF, 0x10, 0xFFFFFFFFFFFFFFFF, rng(), rng() >> (rng() % 64)});
        r.BPA_ts = pick({0, 1, 0x8000000000000000, rng() >> (rng() % 64)});
        r.trace_type = static_cast<uint8_t>(rng());
        fill(r.entity_id, sizeof r.entity_id);
        fill(r.hostname, sizeof r.hostname);
        fill(r.appl_name, sizeof r.appl_name);
        fill(r.file_name, sizeof r.file_name);
        fill(r.file_version, sizeof r.file_version);
        fill(r.trace_msg, sizeof r.trace_msg);
        r.data_len = lengths[size_t(n) % std::size(lengths)];
        for (auto& b : r.data) b = static_cast<uint8_t>(rng());
        const timeval now{static_cast<time_t>(pick({0, 20, 1766900000, rng() >> 1})),
                          static_cast<suseconds_t>(pick({0, 7, 999999}))};
        const std::string want = printf_line(r, now);
        ASSERT_EQ(format_trace_line(r, now), want) << n;
    }
}

TEST(TraceLine, LevelNames) {
    const struct {
        uint32_t level;
        const char* name;
    } cases[] = {{1, "trace_notify"},    {2, "status_report"},      {4, "comments"},
                 {8, "warning"},         {16, "user_error"},        {32, "config_error"},
                 {64, "software_error"}, {128, "hardware_error"},   {0, ""},
                 {3, "trace_notify"},    {0x180, "hardware_error"}, {256, ""}};
    for (const auto& c : cases) EXPECT_STREQ(trace_level_name(c.level), c.name) << c.level;
}

TEST(JotterdConfig, Lines) {
    const struct {
        const char* line;
        int level;
        const char* appl;
        int limit;
    } cases[] = {
        {"detail_level=WARNING", 8, "VNM", 6000000},
        {"detail_level=HARDWARE_ERR", 128, "VNM", 6000000},
        {"detail_level=warning", 1, "VNM", 6000000},    // exact case
        {"detail_level = WARNING", 1, "VNM", 6000000},  // blanks around '=' do not match
        {"detail_level=", 1, "VNM", 6000000},           // no value
        {"appl_name=FRAMEDEBUG", 1, "FRAMEDEBUG", 6000000},
        {"appl_name=with blank", 1, "with blank", 6000000},
        {"byte_limit=1234", 1, "VNM", 1234},
        {"byte_limit=-1", 1, "VNM", -1},
        {"byte_limit=12ab", 1, "VNM", 6000000},  // a typo keeps the old limit
        {"byte_limit=lots", 1, "VNM", 6000000},
        {"byte_limit=99999999999999", 1, "VNM", 6000000},
        {"no equals sign", 1, "VNM", 6000000},
        {"other_key=5", 1, "VNM", 6000000},
    };
    for (const auto& c : cases) {
        JotterdSettings s;
        apply_config_line(c.line, s);
        EXPECT_EQ(s.level, c.level) << c.line;
        EXPECT_EQ(s.appl, c.appl) << c.line;
        EXPECT_EQ(s.byte_limit, c.limit) << c.line;
    }
}

TEST(JotterdConfig, Filter) {
    JotterdSettings s;  // level 1, "VNM"
    trace_rec_t r = base_record();
    std::strcpy(r.appl_name, "OTHER");
    r.detail_level = 0;
    EXPECT_FALSE(record_passes(r, s));
    std::strcpy(r.appl_name, "VNM");
    EXPECT_TRUE(record_passes(r, s));  // its own application at any level

    apply_config_line("detail_level=WARNING", s);
    std::strcpy(r.appl_name, "OTHER");
    for (uint32_t level : {1u, 2u, 4u}) {
        r.detail_level = level;
        EXPECT_FALSE(record_passes(r, s)) << level;
    }
    for (uint32_t level : {8u, 16u, 128u, 0x80000000u}) {
        r.detail_level = level;
        EXPECT_TRUE(record_passes(r, s)) << level;
    }
}

TEST(TraceRecord, WireOffsets) {
    trace_rec_t r;
    std::memset(&r, 0, sizeof r);
    r.trace_type = 4;
    r.detail_level = 0x11223344;
    r.location_id = 0xA1B2C3D4;
    r.TOD = 0x0102030405060708ull;
    r.appl_ts = {-2, 999999};
    r.data_len = 3;
    r.port_number = 0xEE;
    uint8_t w[TRACE_REC_SIZE];
    trace_rec_encode(r, w);
    EXPECT_EQ(w[0], 4);
    EXPECT_EQ(w[28], 0x44);
    EXPECT_EQ(w[31], 0x11);
    EXPECT_EQ(w[64], 0xD4);
    EXPECT_EQ(w[296], 0x08);
    EXPECT_EQ(w[304], 0xFE);
    EXPECT_EQ(w[307], 0xFF);
    EXPECT_EQ(w[320], 3);
    EXPECT_EQ(w[2500], 0xEE);
    trace_rec_t back;
    trace_rec_decode(w, back);
    EXPECT_EQ(std::memcmp(&r, &back, sizeof r), 0);
}

}  // namespace
