// framedebug's tables without a server: the operand and number parsers, the
// JTAG-to-DCA conversion both ways, and the printers against golden files
// (frm_env/test/golden; QV_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "framedebug.h"
#include "qvtest/testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects what f prints on stdout. gtest allows a single stdout capture at a time, so f must not
// call captured itself. A failing EXPECT inside f prints its report into the returned text, so the
// comparison of that text tends to fail along with it.
std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    // Pushes text still held in the stdio buffer out to the captured stream before the capture is
    // closed.
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Compares text with the stored file of that name, and name also labels the failure.
void golden(const std::string& name, const std::string& text) {
    const std::string path = std::string(QV_SOURCE_DIR) + "/frm_env/test/golden/" + name;
    // The mere presence of the variable counts, even with an empty value. The temporary stream
    // closes at the end of this statement, so slurp then reads the finished file and the
    // comparison in an update run checks only that the write worked.
    if (getenv("QV_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << text;
    EXPECT_EQ(text, qvtest::slurp(path)) << name;
}

// Spaces are layout only: digits are joined first and then taken in pairs, so "0 0 0F" and "000F"
// give the same two bytes. A lone last digit is dropped, and a pair that does not begin like a
// number makes stoi throw, which fails the test.
Bytes from_hex(const std::string& spaced) {
    Bytes b;
    std::string h;
    for (char c : spaced)
        if (c != ' ') h += c;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// An input line for parse_cmd with the command it must return and the exact text it must print.
// The lists are compared for READ rows alone; an absent operand, or one given without a list as in
// "\t1f 2", is expected as ABSENT.
struct Line {
    std::string text;
    unsigned command;
    std::vector<std::vector<uint32_t>> lists;  // per operand; {} absent
    std::string message;
};

TEST(Parser, CommandWordsAndListOperands) {
    // List numbers are hexadecimal without a prefix, which is why "0x3" stops at the x. A list
    // that can't be parsed yields COMMENT plus a message, while an unknown or wrongly capitalised
    // word yields BAD_CMD silently. The "(0:62)" row carries a one-element filler as its first
    // list; the loop below checks that operand separately.
    const std::vector<Line> table = {
        {"   \n", COMMENT, {}, ""},
        {"  # j 1\n", COMMENT, {}, ""},
        {"j (0:3) (1a:1d)\n", READ, {{0, 1, 2, 3}, {0x1a, 0x1b, 0x1c, 0x1d}}, ""},
        {"j ( 0:3 5 7 )\n", READ, {{0, 1, 2, 3, 5, 7}}, ""},
        {"j 1f\n", READ, {{0x1f}}, ""},
        {"j\n", READ, {}, ""},
        {"j (1 2\n", READ, {{1, 2}}, ""},
        {"j\t(1\t2)\t3\n", READ, {{1, 2}, {3}}, ""},
        {"j (3:3)\n", COMMENT, {}, "The end of a range must exceed the start.\n"},
        {"j (:3)\n", COMMENT, {}, "A range must have an initial value.\n"},
        {"j (1,2)\n", COMMENT, {}, "Can't interpret input in (1,2)\n   starting at ,2)\n"},
        {"j (0x3)\n", COMMENT, {}, "Can't interpret input in (0x3)\n   starting at x3)\n"},
        {"j (0:62) 5\n", READ, {std::vector<uint32_t>(1, 0), {5}}, ""},
        {"Read 1\n", BAD_CMD, {}, ""},
        {"readmem 1\n", BAD_CMD, {}, ""},
        {"readMem 1\n", READMEM, {}, ""},
        {std::string(100, 'x') + "\n", BAD_CMD, {}, ""},
        {"\t1f 2\n", READ, {}, ""},
    };
    for (const Line& l : table) {
        // parse_cmd takes a writable, NUL-terminated buffer, so each row gets its own copy instead
        // of the string's const data.
        std::vector<char> buf(l.text.begin(), l.text.end());
        buf.push_back('\0');
        unsigned got = 0;
        const std::string out = captured([&] { got = parse_cmd(buf.data()); });
        EXPECT_EQ(got, l.command) << l.text;
        EXPECT_EQ(out, l.message) << l.text;
        if (l.command != READ) continue;
        // The list tables are globals shared by successive calls. Checking all three operands,
        // including those the row doesn't use, catches counts left over from an earlier row.
        for (size_t k = 0; k < 3; ++k) {
            if (k >= l.lists.size()) {
                EXPECT_EQ(list_count[k], ABSENT) << l.text << k;
                continue;
            }
            // 0:62 is hexadecimal and inclusive: 0x62 is 98, so the range has 99 elements at
            // indexes 0 to 98, and the last one holds 0x62. Checking the count and the last
            // element stands in for writing out all 99.
            if (l.text.find("0:62") != std::string::npos && k == 0) {
                ASSERT_EQ(list_count[0], 99u);
                EXPECT_EQ(list_args[98][0], 0x62u);
                continue;
            }
            // list_args is indexed by element first and operand second. The count is asserted, so
            // a wrong one ends the test before elements are compared.
            ASSERT_EQ(list_count[k], l.lists[k].size()) << l.text << k;
            for (size_t i = 0; i < l.lists[k].size(); ++i)
                EXPECT_EQ(list_args[i][k], l.lists[k][i]) << l.text << k << i;
        }
    }
    // The table showed that this line is a READ with no lists; here its two plain numbers are
    // found in arg instead, also read as hexadecimal.
    char tab_read[] = "\t1f 2\n";
    parse_cmd(tab_read);
    EXPECT_EQ(arg[0], 0x1fu);
    EXPECT_EQ(arg[1], 2u);
    // A hundredth element ends the list without a count; the rest fails.
    char hundred[] = "j (0:63)\n";
    // 0x63 is 99, so 0:63 asks for 100 elements, one more than the longest range accepted in the
    // table. The first 24 characters are exactly the fixed start of the message; the quoted input
    // after it is not compared.
    EXPECT_EQ(captured([&] { EXPECT_EQ(parse_cmd(hundred), COMMENT); }).substr(0, 24),
              "Can't interpret input in");
}

// The number base depends on the command: "echo 3 64" and "reset 16" are decimal, while "test 89"
// gives 0x89 and "ring a" gives 10. Some operands are kept both ways: "q asynch" leaves 0xa from
// its leading letter in arg[0] and the whole word in key_word.
TEST(Parser, NumericAndTextOperands) {
    // a0 and a1 are the expected arg[0] and arg[1], ABSENT where the line gives no such number.
    // text_operand is the expected string, empty for commands whose text isn't looked at.
    struct Case {
        std::string text;
        unsigned command;
        uint32_t a0, a1;
        std::string text_operand;
    };
    const std::vector<Case> table = {
        {"echo 3 64\n", ECHO, 3, 64, ""},
        {"echo\n", ECHO, ABSENT, ABSENT, ""},
        {"reset 16\n", RESET, 16, ABSENT, ""},
        {"test 89\n", TEST, 0x89, ABSENT, ""},
        {"ring a\n", RING, 10, ABSENT, ""},
        {"d host:1:3\n", DEST, ABSENT, ABSENT, "host:1:3"},
        {"q asynch\n", QUERY, 0xa, ABSENT, "asynch"},
        {"g 7200\n", HEX2BPC, 0x7200, ABSENT, "7200"},
        {"dump 100 20 out.bin\n", DUMP, 0x100, 0x20, "out.bin"},
        {"! ls -l\n", SHELL, ABSENT, ABSENT, "ls -l\n"},
    };
    for (const Case& c : table) {
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        EXPECT_EQ(parse_cmd(buf.data()), c.command) << c.text;
        EXPECT_EQ(arg[0], c.a0) << c.text;
        EXPECT_EQ(arg[1], c.a1) << c.text;
        // Each command leaves its text in a particular global, with DUMP and SHELL sharing
        // file_name. For SHELL the text runs to the end of the line and keeps its newline.
        const std::string t = c.command == DEST                         ? host_name
                              : c.command == QUERY                      ? key_word
                              : c.command == HEX2BPC                    ? hex_string
                              : c.command == DUMP || c.command == SHELL ? file_name
                                                                        : "";
        EXPECT_EQ(t, c.text_operand) << c.text;
    }
    // Three lists, then a line without: all counts absent again.
    char three[] = "J (1) (2) (3)\n", none[] = "j\n";
    // The third list must first be seen as present; otherwise the ABSENT checks after the second
    // line would prove nothing about clearing.
    parse_cmd(three);
    EXPECT_EQ(list_count[2], 1u);
    parse_cmd(none);
    EXPECT_EQ(list_count[0], ABSENT);
    EXPECT_EQ(list_count[2], ABSENT);
}

// Blanks and commas both separate, and a run of them counts once: "1 ,, 2" gives "1" and "2" with
// no empty operand between. Double quotes protect the blanks inside them and stay in the operand.
// The fifth operand takes the rest of the line unsplit, newline included, as in "e f g\n".
TEST(Operands, Tokenizer) {
    struct Case {
        std::string line;
        std::vector<std::string> args;  // arg[1] to arg[5]
    };
    const std::vector<Case> table = {
        {"12 ab\n", {"12", "ab", "", "", ""}},
        {"1,2 3\n", {"1", "2", "3", "", ""}},
        {"1 ,, 2\n", {"1", "2", "", "", ""}},
        {"a b c d e f g\n", {"a", "b", "c", "d", "e f g\n"}},
        {"\"a b\",c\n", {"\"a b\"", "c", "", "", ""}},
        {"x\"y\"\n", {"x\"y\"", "\"y\"", "", "", ""}},
        {"", {"", "", "", "", ""}},
    };
    for (const Case& c : table) {
        std::vector<char> buf(c.line.begin(), c.line.end());
        buf.push_back('\0');
        EXPECT_EQ(tokenize_string(buf.data()), 0);
        // eng::arg holds strings and is separate from the numeric arg used in the parser tests.
        // All five slots are compared, so those a short line doesn't fill must be emptied of the
        // previous row's text.
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(eng::arg[i], c.args[i - 1]) << c.line << i;
    }
}

// The parsers report through their return value: 0 for success, -1 for a bad digit, -2 for too
// many characters and -3 for null or empty input or, in the array parsers, a malformed string.
// Some failures also print, so the expected text, even an empty one, is part of the contract.
TEST(Operands, NumberParsers) {
    uint32_t v = 0;
    EXPECT_EQ(captured([&] { EXPECT_EQ(getDecimalNumber("123", 2, &v), -2); }), "");
    EXPECT_EQ(getDecimalNumber("1x", 5, &v), -1);
    // The digits before the bad character are already stored, so the output value is changed even
    // though the call fails.
    EXPECT_EQ(v, 1u);
    // The largest value 32 bits can hold, which is also ten digits long.
    EXPECT_EQ(getDecimalNumber("4294967295", 12, &v), 0);
    EXPECT_EQ(v, 4294967295u);
    EXPECT_EQ(getDecimalNumber("12345678901", 12, &v), -2);  // at most 10 digits
    EXPECT_EQ(captured([&] { EXPECT_EQ(getDecimalNumber("", 3, &v), -3); }),
              "Null String where Decimal Number expected\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(getDecimalNumber(nullptr, 3, &v), -3); }),
              "Error: getDecimalNumber called with Null String\n");
    EXPECT_EQ(captured([&] { EXPECT_EQ(getHexNumber("1234", 2, &v), -2); }),
              "String longer than max_digits: 2\n");
    // The caller's limit of 9 is lowered to 8, the digits that fit in 32 bits, and the message
    // names the lowered limit.
    EXPECT_EQ(captured([&] { EXPECT_EQ(getHexNumber("123456789", 9, &v), -2); }),
              "String longer than max_digits: 8\n");
    // The colon follows '9' in ASCII, so it exposes a digit range check that is one too wide.
    EXPECT_EQ(getHexNumber("1:", 4, &v), -1);
    EXPECT_EQ(getHexNumber("fFfF", 4, &v), 0);
    EXPECT_EQ(v, 0xFFFFu);

    uint8_t bytes[300] = {};
    int n = 0;
    // Two digits make a byte, and upper and lower case may be mixed. n receives the number of
    // bytes, not digits.
    EXPECT_EQ(getHexArray("0a1B", 8, bytes, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x1B);
    EXPECT_EQ(captured([&] { EXPECT_EQ(getHexArray("abc", 8, bytes, &n), -3); }),
              "Error: Hex string must have an even number of characters\n");
    // The limit counts digits: "abcd" would be only two bytes but is four digits against a limit
    // of 2.
    EXPECT_EQ(captured([&] { EXPECT_EQ(getHexArray("abcd", 2, bytes, &n), -2); }),
              "Error: Hex string too long. Max digits = 2\n");
    EXPECT_EQ(getHexArray(std::string(256, 'e').c_str(), 256, bytes, &n), 0);
    EXPECT_EQ(n, 128);
    EXPECT_EQ(getHexArray("0g", 4, bytes, &n), -1);

    // The quotes are neither stored nor counted against the limit, so an empty quoted string is
    // valid with length 0, and 16 characters between quotes exceed a limit of 15.
    EXPECT_EQ(getAsciiString("\"\"", 15, bytes, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(getAsciiString("\"ab c\"", 15, bytes, &n), 0);
    EXPECT_EQ(std::string(bytes, bytes + n), "ab c");
    EXPECT_EQ(captured([&] {
                  EXPECT_EQ(
                      getAsciiString(("\"" + std::string(16, 'q') + "\"").c_str(), 15, bytes, &n),
                      -2);
              }),
              "Error: Ascii string too long. Max characters = 15\n");
    // A missing closing quote and a missing opening quote have different codes, -3 and -4, and
    // only the latter's message is checked here.
    EXPECT_EQ(getAsciiString("\"open", 15, bytes, &n), -3);
    EXPECT_EQ(captured([&] { EXPECT_EQ(getAsciiString("abc", 15, bytes, &n), -4); }),
              "Error: Ascii String Must start with a double quote '\"'\n");
}

// Starts from an all-zero message, so fields a test doesn't set are 0 in the conversion. The
// default cage 7 appears as bytes 00 07 after the command byte of the expected commands.
JMessage request(uint32_t opcode, uint32_t cage = 7) {
    JMessage j{};
    j.comm_opcode = opcode;
    j.slot_id = cage;
    return j;
}

TEST(Conversion, RequestsBecomeDcaCommands) {
    uint8_t m[200];
    JMessage r = request(READ_SUP_REGS);
    // The second byte of chips has one bit per chip, so 0x0F selects chips 0 to 3. Both bytes go
    // into the command unchanged.
    r.u.rs.chips = {0, 0x0F};
    r.u.rs.addr_count = 2;
    r.u.rs.addr[0] = 0x1a;
    r.u.rs.addr[1] = 0x1ff;
    // Fifteen bytes precede the registers, and each register number takes two bytes, high byte
    // first: 15 + 2 * 2 = 19. 0x1ff becomes 01 FF.
    ASSERT_EQ(framedebug2dca(&r, m), 19);
    EXPECT_EQ(Bytes(m, m + 19),
              from_hex("71 00 07 66 64 02 72 00 0F 02 02 31 41 59 27 00 1A 01 FF"));

    JMessage w = request(WRITE_SUP_REGS, 3);
    w.u.ws.chips = {2, 0xFF};
    w.u.ws.addr_count = 1;
    w.u.ws.regs[0] = {0x34, 0x10};
    // A write sends the two-byte register number followed by its four-byte value, so one register
    // gives 15 + 6 = 21 bytes.
    ASSERT_EQ(framedebug2dca(&w, m), 21);
    EXPECT_EQ(Bytes(m, m + 21),
              from_hex("71 00 03 66 64 02 77 02 FF 03 01 31 41 59 27 00 34 00 00 00 10"));

    // "J (3 1) 77 (a b)": the values go to the chips in ascending order.
    JMessage d = request(WRITE_DISTINCT);
    // 0x0A has bits 1 and 3 set, so new_value[0], 0xa, belongs to chip 1 and new_value[1] to chip
    // 3. The register number is sent once and the values follow it: 15 + 2 + 2 * 4 = 25 bytes.
    d.u.wd.chips = {0, 0x0A};
    d.u.wd.addr = 0x77;
    d.u.wd.new_value[0] = 0xa;
    d.u.wd.new_value[1] = 0xb;
    ASSERT_EQ(framedebug2dca(&d, m), 25);
    EXPECT_EQ(
        Bytes(m, m + 25),
        from_hex("71 00 07 66 64 02 57 00 0A 05 01 31 41 59 27 00 77 00 00 00 0A 00 00 00 0B"));

    JMessage p = request(POWER_CONTROL, 3);
    p.u.pc.pwr_cmd = 2;
    // A power request has a short form of its own: command byte, cage and one state byte, without
    // the 66 64 header. Here pwr_cmd 2 comes out as FF.
    ASSERT_EQ(framedebug2dca(&p, m), 4);
    EXPECT_EQ(Bytes(m, m + 4), from_hex("84 00 03 FF"));

    JMessage f = request(FRS_SW_MGMT);
    // A subcommand the conversion doesn't know is reported, and the length 0 tells the caller
    // there is no command to send.
    f.u.sm.frs_mgmt_cmd = 4;
    EXPECT_EQ(captured([&] { EXPECT_EQ(framedebug2dca(&f, m), 0); }),
              "frs_mgmt_cmd: 0x4 not recognized.\n");
    // More than a command carries: refused.
    r.u.rs.addr_count = 21;
    EXPECT_EQ(framedebug2dca(&r, m), 0);
    w.u.ws.addr_count = 20;
    EXPECT_EQ(framedebug2dca(&w, m), 0);
}

TEST(Conversion, AnswersBecomeResults) {
    // A read of two registers from chips 0 and 2: the numbers, then per
    // register the values of the chips.
    const Bytes read = from_hex(
        "00 07 66 64 02 72 00 05 0A 02 00 00 00 00 00 1A 00 1B "
        "11 11 11 11 22 22 22 22 33 33 33 33 44 44 44 44");
    JMessage j{};
    // The return value is 48 bytes plus the payload length; an answer without data, like the next
    // one, returns just 48.
    ASSERT_EQ(dca2framedebug(read.data(), static_cast<int>(read.size()), 0x71, &j), 48 + 36);
    EXPECT_EQ(j.comm_opcode, READ_SUP_RESP);
    EXPECT_EQ(j.payload_length, 36u);
    EXPECT_EQ(j.u.rs_resp.addr_count, 2u);
    // value begins with the addr_count register numbers and then holds the data chip by chip. The
    // answer is ordered the other way, register by register, so its second word, 0x22222222 for
    // chip 2, moves to value[4] and its third, for chip 0, to value[3].
    EXPECT_EQ(j.u.rs_resp.value[0], 0x1Au);
    EXPECT_EQ(j.u.rs_resp.value[2], 0x11111111u);  // register 0x1a, chip 0
    EXPECT_EQ(j.u.rs_resp.value[3], 0x33333333u);  // register 0x1b, chip 0
    EXPECT_EQ(j.u.rs_resp.value[4], 0x22222222u);  // register 0x1a, chip 2

    Bytes code = from_hex("00 07 66 64 02 72 00 05 00 00 80 00 00 01");
    j = {};
    EXPECT_EQ(dca2framedebug(code.data(), static_cast<int>(code.size()), 0x71, &j), 48);
    // Bytes 10 to 13 of the answer are the return code, high byte first.
    EXPECT_EQ(static_cast<uint32_t>(j.DCA_return_code), 0x80000001u);

    // Counts the answer does not hold: what arrived, and one short line.
    Bytes lying = from_hex("00 07 66 64 02 72 00 01 3C 28 00 00 00 00");
    // The header claims 0x28, or 40, registers, whose two-byte numbers alone would need 80 bytes,
    // but only 20 bytes follow. The AB filling makes them nonzero.
    lying.resize(lying.size() + 20, 0xAB);
    j = {};
    const std::string out =
        captured([&] { dca2framedebug(lying.data(), static_cast<int>(lying.size()), 0x71, &j); });
    EXPECT_NE(out.find("Short DCA answer"), std::string::npos) << out;
    // However large the claimed counts, the payload must fit in the JPayload part of the message.
    EXPECT_LE(j.payload_length, sizeof(JPayload));
    // The count byte says FF while 32 data bytes follow; the payload length must come from what
    // arrived.
    Bytes scratch = from_hex("00 07 66 64 02 6D 00 00 FF 00 00 00 00 00");
    scratch.resize(scratch.size() + 32, 0x5A);
    j = {};
    EXPECT_NE(captured([&] {
                  dca2framedebug(scratch.data(), static_cast<int>(scratch.size()), 0x71, &j);
              }).find("Short DCA answer"),
              std::string::npos);
    EXPECT_EQ(j.payload_length, 32u);
    // A BPC refusal and an answer to a command that was not sent.
    const Bytes nack = from_hex("4A 00");
    EXPECT_EQ(captured([&] { EXPECT_EQ(dca2framedebug(nack.data(), 2, 0x71, &j), 0); }),
              "Negative ack 4a00 from the BPC\n");
}

// A status packet of `size` bytes: version `v`, the rest from the edge
// cases (1.845 volts, uptime 1:1:0:4, temperatures 0.020 and 72.000).
Bytes status_v2(uint8_t v) {
    Bytes b(104, 0);
    b[0] = v;
    b[2] = 7;
    b[4] = 0x01, b[5] = 0x02;
    b[26] = 0x00, b[27] = 0x0F, b[28] = 0x42, b[29] = 0x72;
    b[84] = 0xE8, b[85] = 0x05;
    // Two-byte temperatures are stored low byte first: 410 is 0x019A and goes in as 9A 01.
    b[94] = 410 & 0xFF, b[95] = 410 >> 8;
    b[96] = 1000 & 0xFF, b[97] = 1000 >> 8;
    return b;
}

// The 54-byte layout carries several of the same values as status_v2 at other offsets: E8 05 at 28
// instead of 84, and 00 0F 42 72 at 50 instead of 26.
Bytes status_v1(uint8_t v) {
    Bytes b(54, 0);
    b[0] = v;
    b[28] = 0xE8, b[29] = 0x05;
    b[44] = 0x11, b[45] = 0x07;
    b[46] = 0x01, b[47] = 0x02;
    b[50] = 0x00, b[51] = 0x0F, b[52] = 0x42, b[53] = 0x72;
    return b;
}

TEST(Printers, StatusPackets) {
    const Bytes v5 = status_v2(5);
    golden("status_v2.txt", captured([&] { printKvxDebugStatusVersion2(v5.data(), 104); }));
    std::string all;
    // The packets differ only in their version byte, so differences between the four parts of the
    // golden file come from the version alone.
    for (uint8_t v : {2, 3, 4, 5}) {
        const Bytes b = status_v1(v);
        all += captured([&] { printKvxDebugStatus(b.data(), 54); });
    }
    golden("status_v1.txt", all);
    // Short packets: what arrived and the short line, nothing read past.
    const Bytes s10(v5.begin(), v5.begin() + 10), s53(v5.begin(), v5.begin() + 53);
    golden("status_short.txt", captured([&] {
               printKvxDebugStatus(s10.data(), 10);
               printKvxDebugStatus(s53.data(), 53);
               printKvxDebugStatusVersion2(s53.data(), 53);
           }));
}

// The 'S' form takes the 10 switch bytes alone. The 'A' form takes the same 10 followed by six
// bytes for each of 16 slots, 10 + 16 * 6 = 106.
TEST(Printers, I2cRegisters) {
    Bytes sw = {0x80, 0x00, 0x01, 0x80, 0, 0, 0x01, 0, 0xFF, 0xFF};
    Bytes all = sw;
    // Five slots get distinct status bytes; the other eleven are zero by initialisation.
    const uint8_t status[16] = {0x00, 0x80, 0x81, 0x82, 0x83};
    for (int slot = 0; slot < 16; ++slot) {
        const Bytes six = {status[slot], 0, 0x24, 0x81, 0x00, 0x10};
        all.insert(all.end(), six.begin(), six.end());
    }
    golden("i2c_switch.txt", captured([&] { printVantorI2CRegs('S', sw.data(), 10); }));
    golden("i2c_all.txt", captured([&] { printVantorI2CRegs('A', all.data(), 106); }));
}

TEST(Printers, BpcAnswersAndDumps) {
    ssn_t s{};
    s.session_number = 2;
    // An answer is interpreted in the light of the command recorded in the session, so
    // bpc_cmd_sent must be set before each call. The session itself is reused for all answers.
    auto answer = [&](uint8_t cmd, const std::string& h) {
        s.bpc_cmd_sent = cmd;
        Bytes b = from_hex(h);
        return captured([&] { process_bpc_response(&s, b.data(), static_cast<int>(b.size()), 1); });
    };
    std::string out;
    out += answer(0x24, "00 00 0B B8 0B B8 19");
    out += answer(0x64, "00 05 01 02");
    out += answer(0x72, "00 00");
    out += answer(0x72, "4B 00");
    out += answer(0x78, "00 01 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
    out += answer(0x71, "00 00 66 64 22 01 00 00 00 00 00 00 00 00");
    // Chassis VPD: a serial number and a NUL.
    out += answer(0x70,
                  "00 00 66 64 45 01 00 00 08 00 53 4E 31 32 33 34 35 36 37 38 39 41 42 43 44 00");
    out += answer(0x70, "00 00 66 64 03 43 00 00 00 00");
    // 0B B8 is 3000 and 19 is 25. This check holds even in a run that rewrites the golden files.
    EXPECT_NE(out.find("Blower Speed: 3000 RPM and 3000 RPM.\nAmbient Temp: 25 Degrees C\n"),
              std::string::npos);
    golden("bpc_answers.txt", out);
    Bytes twenty;
    // The letters A to T with a blank in place of D, so the text column is also seen with a space
    // inside it.
    for (int i = 0; i < 20; ++i) twenty.push_back(static_cast<uint8_t>(i == 3 ? ' ' : 'A' + i));
    // With 16 as the last argument, 20 bytes leave a remainder of 4 and 16 bytes leave none. The
    // values 0 and 132 try a zero and one far larger than the data.
    golden("hexdump.txt", captured([&] {
               hexdump(twenty.data(), 20, 16);
               hexdump(twenty.data(), 16, 16);
               hexdump(twenty.data(), 20, 0);
               hexdump(twenty.data(), 20, 132);
           }));
}

TEST(Printers, HelpAndPlaceholders) {
    // Takes a line through the parser and the dispatcher as one step. The last argument is null,
    // so lines used here must finish without needing what it would point to.
    auto line = [](const char* text) {
        std::vector<char> b(text, text + strlen(text) + 1);
        return captured([&] { run_command(parse_cmd(b.data()), b.data(), nullptr); });
    };
    const std::string all = line("help\n");
    // The banner line goes on with build information that can change, so only its start is
    // compared, and the golden file holds just the rows after it.
    EXPECT_EQ(all.rfind("Switch JTAG Utility - Compiled: ", 0), 0u);
    EXPECT_EQ(qvtest::lines_of(all).size(), 1u + COMMAND_ROWS);
    std::string rows = all.substr(all.find('\n') + 1);
    golden("help_rows.txt", rows);
    EXPECT_EQ(line("h q\n"),
              "\nq  [asynch|counts|dest|mtms|status|times]\n\n"
              "Default is \"status\".  First letter of operand is enough.\n");
    const std::string what = line("help nosuch\n");
    EXPECT_EQ(what.rfind("\n     What?\n\nSwitch JTAG Utility", 0), 0u);
    // Offset 14 lies just inside the banner, past the newlines around "What?", so the search finds
    // the banner's own end and the remainder must equal the ordinary help rows.
    EXPECT_EQ(what.substr(what.find('\n', 14) + 1), rows);
    EXPECT_EQ(line("test 89\n"), "Test successful\n");
    EXPECT_EQ(line("test 1\n"), "Unrecognized test number - check help\n");
    EXPECT_EQ(line("load x 1 2\n"), "Add more code here\n");
    EXPECT_EQ(line("dump\n"), "Dump function requires a filename - enter \"help\" for info\n");
    EXPECT_EQ(line("Read\n"), "Unrecognized framedebug request.  Enter \"help\" for info.\n");
    EXPECT_EQ(line("g\n"), "The hex2bpc (\"g\") command needs an EVEN number of hex digits.\n");
    EXPECT_EQ(line("attnAs 8\n"),
              "Generate Switch Attention Async\n Chip number '8' out of range.\n"
              " Chip number must be >= 0 and <= 7.\n");
}

// Refused engineering operands: the lines printed, and nothing is sent
// (no destination is tried, which would print the client's own line).
TEST(Engineering, RefusedOperandsPrintTheirLinesAndSendNothing) {
    // Several rows sit just outside a limit: 256 bytes against 255, 0x10000 against 0xFFFF, 34 hex
    // digits against 32, 14 characters against 15, and frame numbers 0 and 4096. Output is
    // compared whole, since lines printed before the refusal, such as a command's title, belong to
    // it too. The VPD path must not exist on the test machine.
    static const struct {
        const char* line;
        const char* out;
    } cases[] = {
        {"readMem 1A0 256\n", "Count greater than max of 255 bytes.  Count=256.\n"},
        {"readMem 12345\n",
         "String longer than max_digits: 4\n Error in address specifier: '12345'\n"},
        {"writeMem 1234 0102030\n",
         "Error: Hex string must have an even number of characters\n"
         " Error in hex string: '0102030'\n"},
        {"writeVNM 0102030405060708090A0B0C0D0E0F1011\n",
         "Error: Hex string too long. Max digits = 32\n"
         " Error in Hex Array: '0102030405060708090A0B0C0D0E0F1011'\n"},
        {"ackAsync 10000\n",
         "Sequence number '0x10000' out of range.\nSequence number must be <= 0xFFFF.\n"},
        {"ackAsync xyz\n", "Please specifiy the async sequence number in hex\n"},
        {"i2cWriteI 5 12\n",
         " Write I2C DIO Index (2 bytes)\n"
         " Error in data specifier, you must specify a 2 byte hex number\n"},
        {"i2cRead 100 40 2\n",
         "Read Generic I2C Channel:Address\n Error in channel specifier: '100'\n"},
        {"attnAs\n", "Generate Switch Attention Async\nPlease specifiy the chip number.\n"},
        {"led SA 2\n",
         "LED Command 'SA' '2'\n*Arg[2]= 32, '2'\nYes Arg[2]\nInvalid argument: '2'\n"},
        {"led IDList on\n",
         "LED Command 'IDList' 'on'\n*Arg[2]= 6F, 'o'\nYes Arg[2]\nInvalid argument: 'on'\n"},
        {"led IDList 0\n",
         "LED Command 'IDList' '0'\n*Arg[2]= 30, '0'\nYes Arg[2]\nInvalid argument: '0'\n"},
        {"led P1-C1 maybe\n",
         "LED Command 'P1-C1' 'maybe'\n*Arg[2]= 6D, 'm'\nYes Arg[2]\n"
         "Invalid argument: 'maybe'\n"},
        {"readVPD\n", "Read FRU VPD\n Error.  You must specify a FRU ID.\n"},
        {"writeVPD 12 /nonexistent/vpd\n",
         "Write FRU VPD\n FRU ID: 12, (18 decimal)\n VPD Data File: '/nonexistent/vpd'\n"
         "** Error ** Could not open VPD input file, '/nonexistent/vpd'\n"},
        {"writeCVPD 3 \"0123456789ABCD\"\n",
         "Write Chassis VPD\nError: Chassis VPD Data must have exactly 15 bytes.  Count=14.\n"},
        {"writeCVPD 100 \"0123456789ABCDE\"\n",
         "Write Chassis VPD\n Error in channel specifier: '100'\n"},
        {"setfanspeed 12345\n", " Error in RPM specifier: '12345'\n"},
        {"setfanspeed\n", "A fan speed must be specified. (Speed in RPM)\n"},
        {"framenum 4096\n", " Error in Frame Number: 4096\nFrame number must be < 4096 and > 0.\n"},
        {"framenum 0\n", " Error in Frame Number: 0\nFrame number must be < 4096 and > 0.\n"},
        {"bias 2\n",
         "Invalid voltage level specified. '2'\n"
         "  Voltage level must be '1' for 1.8V or '3' for 3.3V\n"},
        {"bias 1 30.1\n",
         "Bias 1.8V Supply Error in bias specification\n'30.100000'\n"
         "  Bias value must be between -30% and +30%\n"},
        {"bias 3 1.25\n",
         "Bias 3.3V Supply Error in bias specification '1.250000'\n"
         " Only one decimal place may be specified.\n"},
        {"bias 3 up\n", "Bias 3.3V Supply len=0\nError in bias specification\n'up'\n"},
        {"jdb nosuch\n",
         "JTAG Debug 'nosuch' ''\n ** ERROR ** Invalid Register or I/O name 'nosuch'\n"},
        {"jdb TMS0 2\n",
         "JTAG Debug 'TMS0' '2'\nNot in JTAG Debug Mode\n"
         "Please use 'jdb start' to enter JTAG Debug Mode\n"
         "Use 'jdb end' to restore hardware and leave JTAG Debug Mode\n"},
        {"jdb TMS0\n",
         "JTAG Debug 'TMS0' ''\nNot in JTAG Debug Mode\n"
         "Please use 'jdb start' to enter JTAG Debug Mode\n"
         "Use 'jdb end' to restore hardware and leave JTAG Debug Mode\n"
         "Error I/O Command requires a value of 1 or 0.  Argument: ''.\n"},
    };
    for (const auto& c : cases) {
        std::vector<char> b(c.line, c.line + strlen(c.line) + 1);
        EXPECT_EQ(captured([&] { run_command(parse_cmd(b.data()), b.data(), nullptr); }), c.out)
            << c.line;
    }
    // A location code one past what the request holds.
    std::string code(112, 'C');
    std::string l = "led " + code + " 1\n";
    std::vector<char> b(l.begin(), l.end());
    b.push_back('\0');
    const std::string out = captured([&] { run_command(parse_cmd(b.data()), b.data(), nullptr); });
    // The message must repeat the whole code, not a shortened copy. A search is used because the
    // command also prints other lines.
    EXPECT_NE(out.find("Invalid argument: '" + code + "'\n"), std::string::npos) << out;
    // 0x71 is the command byte that starts the register commands in the conversion test; its
    // absence from the output shows that processing stopped before that stage.
    EXPECT_EQ(out.find("Print 0x71"), std::string::npos) << out;
}

}  // namespace
