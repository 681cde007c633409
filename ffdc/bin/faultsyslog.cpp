// faultsyslog: records an incident of a script to the system log, with detail
// data laid out after an error-log template.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fc_cmdutil.h"
#include "fc_internal.h"
#include "fc_msgtab.h"
#include "qv/coding.h"

namespace {

// Turns the command's options into one call of fc_log_error_1 and prints the incident's identifier
// if one came back. The template code is looked up first, by the -t label in the -i header,
// because detail from -d or -f is passed on only when that code is found. The -d items are
// converted with the types of -x and the lengths of -y into a fixed buffer. The exit code comes
// from the logging call or, when that leaves zero, from detail that was dropped or cut.
constexpr int S = FC_SET_SYSLOG;
constexpr size_t detail_size = 100;
// Equal to the bound of -d in main, so an accepted text fits but may fill the array without a
// terminator.
constexpr size_t detail_field = 900;

// The position in the table is the result, so "FFDC_STATE" gives 2, and reordering the names would
// change the event that is logged. An unknown or empty name gives -1.
int fc_convert_event(const std::string& event_type) {
    static const char* names[] = {"FFDC_EMERG", "FFDC_ERROR", "FFDC_STATE", "FFDC_PERF",
                                  "FFDC_TRACE", "FFDC_RECOV", "FFDC_DEBUG"};
    for (int k = 0; k < 7; ++k)
        if (event_type == names[k]) return k;
    return -1;
}

// Looks for a line of the form "#define label value", its words separated by spaces, and reads the
// value as hexadecimal: "0x1A2B" gives 6699. The first match wins. On false, *code is left as the
// caller set it; an empty file name gives false without a message.
bool fc_get_template_code(fc_command& cmd, bool quiet, const std::string& header_file,
                          const std::string& label, uint32_t* code) {
    if (header_file.empty()) return false;
    FILE* f = fopen(header_file.c_str(), "r");
    if (f == nullptr) {
        if (!quiet) {
            cmd.err(7, header_file.c_str());
            perror(" ");
        }
        return false;
    }
    char line[256];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        char* save = nullptr;
        char* first = strtok_r(line, " ", &save);
        char* second = first ? strtok_r(nullptr, " ", &save) : nullptr;
        char* third = second ? strtok_r(nullptr, " ", &save) : nullptr;
        // A line with fewer than three words leaves a null pointer here, so the pointers are
        // tested before strcmp uses them.
        if (first && second && third && strcmp(first, "#define") == 0 && label == second) {
            *code = static_cast<uint32_t>(strtoul(third, nullptr, 16));
            found = true;
        }
    }
    fclose(f);
    if (!found && !quiet) cmd.err(8, label.c_str(), header_file.c_str());
    return found;
}

// Items are taken from a 900-byte copy of the -d text in which the comma
// after each item has become a zero byte, so a length beyond an item's
// characters takes its terminator and what follows.
int fc_convert_detail_data(fc_command& cmd, bool quiet, const std::string& items_text,
                           const std::string& types_text, const std::string& lens_text,
                           unsigned char* detailbuf, int* detaillen) {
    static const char* me = "fc_convert_detail_data";
    char field[detail_field] = {};
    memcpy(field, items_text.data(), std::min(items_text.size(), detail_field));
    struct item {
        size_t start, length;
    };
    std::vector<item> items;
    // Records where each item starts and how long it is, then overwrites its comma. "AB,7" gives
    // the items {0,2} and {3,1}. Empty fields are skipped, as fc_split_list does for types and
    // lengths, so the three lists are matched by position after skipping.
    for (size_t p = 0; p < detail_field && field[p] != '\0';) {
        if (field[p] == ',') {
            ++p;
            continue;
        }
        size_t s = p;
        while (p < detail_field && field[p] != '\0' && field[p] != ',') ++p;
        items.push_back({s, p - s});
        if (p < detail_field && field[p] == ',') field[p++] = '\0';
    }
    std::vector<std::string> types = fc_split_list(types_text);
    std::vector<std::string> lens = fc_split_list(lens_text);
    size_t used = 0;
    bool truncated = false;
    // Every converted item goes through here, which keeps used at or below detail_size. Bytes that
    // do not fit are discarded, and the flag makes the function return 36.
    auto put = [&](const unsigned char* bytes, size_t n) {
        size_t room = detail_size - used;
        size_t take = n < room ? n : room;
        memcpy(detailbuf + used, bytes, take);
        used += take;
        if (take < n) {
            truncated = true;
            fc_note(cmd.dbg, me, "detail data truncated at %zu bytes", detail_size);
        }
    };
    // Numbers are stored lowest byte first whatever the machine's own order: 0x01234567 becomes 67
    // 45 23 01.
    auto put_u32 = [&](uint32_t v) {
        unsigned char w[4];
        qv::put_le32(w, v);
        put(w, 4);
    };
    auto hex_word = [&](const std::string& digits) {
        return static_cast<uint32_t>(strtoull(digits.c_str(), nullptr, 16));
    };
    for (size_t i = 0; i < items.size(); ++i) {
        if (used >= detail_size) {
            fc_note(cmd.dbg, me, "no space left for item %zu", i + 1);
            break;
        }
        // Without a type or a length an item cannot be converted. This item and those after it are
        // copied as plain characters, without separators, and conversion ends.
        if (i >= types.size() || i >= lens.size()) {
            if (!quiet) cmd.err(i >= types.size() ? 9 : 10);
            for (size_t j = i; j < items.size() && used < detail_size; ++j) {
                size_t room = detail_size - used;
                size_t take = items[j].length < room ? items[j].length : room;
                memcpy(detailbuf + used, field + items[j].start, take);
                used += take;
            }
            break;
        }
        const char* text = field + items[i].start;
        std::string value(text, items[i].length);
        // Text that is not a number gives 0. The cap lies one word above the buffer size because a
        // length of exactly 100 would fill an empty buffer without being noticed as truncation.
        long len = strtol(lens[i].c_str(), nullptr, 10);
        // Only detail_size bytes are kept: a longer length adds nothing but
        // the truncation, and must not cost memory or time for bytes that are
        // never kept.
        if (len > static_cast<long>(detail_size) + 4) len = static_cast<long>(detail_size) + 4;
        // A decimal item takes four bytes whatever its length says.
        if (types[i] == "DEC") {
            if (len > 4) fc_note(cmd.dbg, me, "DEC item %zu of length %ld counts as 4", i + 1, len);
            put_u32(static_cast<uint32_t>(strtol(value.c_str(), nullptr, 10)));
        } else if (types[i] == "HEX") {
            // Eight digits make one four-byte word. For "0123456789AB" with length 6, the loop
            // stores 0x01234567 and leaves length 2 and the digits "89AB" for the step below.
            size_t at = 0;
            while (len > 4) {
                put_u32(hex_word(value.substr(std::min(at, value.size()), 8)));
                at += 8;
                len -= 4;
            }
            // The last word is padded on the right, so those digits become 0x89AB0000. It still
            // takes four bytes, which makes eight for a length of 6. A length of zero or less
            // stores nothing.
            if (len > 0) {
                std::string digits = value.substr(std::min(at, value.size()), 8);
                for (long k = 0; k < 4 - len; ++k) digits += "00";
                put_u32(hex_word(digits));
            }
        } else {
            if (types[i] != "ALPHA" && !quiet) cmd.err(11, types[i].c_str());
            std::vector<unsigned char> bytes(len > 0 ? static_cast<size_t>(len) : 0, 0);
            // Reads from the whole field, not from the item alone: for "AB,CD" and length 4 the
            // first item yields A, B, a zero byte and C. Positions past the field give zeros.
            for (size_t k = 0; k < bytes.size(); ++k) {
                size_t at = items[i].start + k;
                bytes[k] = at < detail_field ? static_cast<unsigned char>(field[at]) : 0;
            }
            put(bytes.data(), bytes.size());
        }
    }
    *detaillen = static_cast<int>(used);
    return truncated ? 36 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    static const char* me = "faultsyslog";
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    fc_text_options text({{'a', 42, {}},
                          {'b', 946, {}},
                          {'d', 900, {}},
                          {'e', 17, {}},
                          {'f', 4095, {}},
                          {'i', 4095, {}},
                          {'l', 46, {}},
                          {'p', 46, {}},
                          {'r', 17, {}},
                          {'s', 46, {}},
                          {'t', 46, {}},
                          {'v', 46, {}},
                          {'x', 256, {}},
                          {'y', 256, {}}});
    // Errors are collected over the whole option list, so each wrong option is reported before the
    // command ends with 12. They also take precedence over -h.
    bool quiet = false, help = false, failed = false;
    int c;
    while ((c = getopt(argc, argv, "a:b:d:e:f:hi:l:p:qr:s:t:v:x:y:")) != -1)
        if (!fc_shared_option(cmd, text, c, help, quiet)) failed = true;
    if (failed) {
        cmd.err(1);
        cmd.out(3);
        return finish(12);
    }
    if (help) {
        return cmd.help();
    }
    if (cmd.dbg.active == 1) {
        auto v = [&](char l) { return text.opt(l) ? text.opt(l) : "(none)"; };
        fc_note(cmd.dbg, me, "Input (start): -a %s -b %s -d %s -e %s", v('a'), v('b'), v('d'),
                v('e'));
        fc_note(cmd.dbg, me, "Input (cont): -f %s -i %s -l %s -p %s -r %s", v('f'), v('i'), v('l'),
                v('p'), v('r'));
        fc_note(cmd.dbg, me, "Input (end): -s %s -t %s -v %s -x %s -y %s", v('s'), v('t'), v('v'),
                v('x'), v('y'));
    }
    // A missing or unknown event type is reported even with -q, but does not stop the logging.
    int event = fc_convert_event(text['e']);
    if (event < 0) {
        cmd.err(12, text['e'].c_str());
        event = FFDC_DEBUG;
    }
    bool dropped = false;
    // Detail can come from text or from a file, not both. The text wins, and dropped is remembered
    // for the exit code.
    if (!text['d'].empty() && !text['f'].empty()) {
        if (!quiet) cmd.err(13);
        text['f'].clear();
        dropped = true;
    }
    int line = text['p'].empty() ? 0 : static_cast<int>(strtol(text['p'].c_str(), nullptr, 10));
    uint32_t templ = 0;
    bool found = fc_get_template_code(cmd, quiet, text['i'], text['t'], &templ);
    unsigned char detail[detail_size] = {};
    int detail_len = 0;
    bool truncated = false;
    // The types and lengths describe a template's layout, so without a template code the text is
    // not converted.
    bool have_detail = found && !text['d'].empty();
    if (have_detail)
        truncated = fc_convert_detail_data(cmd, quiet, text['d'], text['x'], text['y'], detail,
                                           &detail_len) == 36;
    fc_note(cmd.dbg, me,
            found ? "Making SPECIFC record: template %x, detail %d bytes, file %s"
                  : "Making GENERIC record: template %x, detail %d bytes, file %s",
            found ? templ : 0, have_detail ? detail_len : 0,
            found && text.opt('f') ? text.opt('f') : "(none)");
    fc_eid_t fid = {};
    // The -b text is the description word for word: it is an insert, never
    // a format.
    const char* fmt = text['b'].empty() ? nullptr : "%s";
    int rc = fc_log_error_1(&fid, text.opt('a'), text.opt('r'), text.opt('l'), text.opt('s'),
                            text.opt('v'), line, nullptr, event, found ? templ : 0,
                            have_detail ? detail : nullptr, have_detail ? detail_len : 0,
                            found ? text.opt('f') : nullptr, fmt, text['b'].c_str());
    int code = 0;
    if (rc != 0) {
        code = fc_cmd_error_code();
        // These two codes concern the detail data only and do not count as a failure of the
        // command.
        if (code == FC_NO_DETAIL || code == FC_DETAIL_LEN) {
            code = 0;
        } else {
            auto complain = [&](int number, auto... inserts) {
                if (!quiet) cmd.err(number, inserts...);
            };
            switch (code) {
                case FC_DETAIL_BOTH:
                    complain(13);
                    break;
                case FC_NO_RESOURCE:
                    complain(19);
                    break;
                case FC_NO_FILE_INFO:
                    complain(18);
                    break;
                case FC_DUMP_NOT_COPIED:
                    complain(16, text['f'].c_str(), FC_DUMP_DIR);
                    break;
                case FC_NO_SYSLOG_MSG:
                    complain(14);
                    break;
                case FC_NO_EID:
                    complain(22);
                    break;
                case 38:
                    complain(15);
                    break;
                default:
                    // The message shows the library's own code before it is replaced by 99.
                    complain(17, "fc_log_error", code);
                    code = 99;
                    break;
            }
        }
    }
    fc_note(cmd.dbg, me, "fc_log_error returned %d, identifier %s", rc, fid[0] ? fid : "(none)");
    // A failure of the logging call outranks both detail conditions, and a dropped file outranks
    // cut data.
    if (code == 0) code = dropped ? 26 : truncated ? 36 : 0;
    // The identifier is printed even when the exit code is not zero, as long as the call supplied
    // one.
    if (fid[0] != '\0') fc_display_fid_main_1(fid, 0);
    return finish(code);
}
