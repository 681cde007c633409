// faultrecord: pushes one record onto the error stack of the calling
// script's FFDC environment.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fc_cmdutil.h"
#include "fc_internal.h"
#include "fc_msgtab.h"

namespace {

constexpr int S = FC_SET_RECORD;
// Tied to the push call in main, which writes out in[0] to in[31] by hand; changing this number
// means changing that argument list as well.
constexpr size_t max_inserts = 32;

// The description is also the format of the string inserts passed with it:
// one that names another type or more inserts than are passed would have the
// library read arguments that were never given (40 "%s" crashed the command).
// Such a description is recorded as its plain text, its inserts unused.
std::string usable_description(const std::string& text) {
    // Grows by one "%s" per round, from none to 32. A description such as "disk %s on %s" is tried
    // against "", "%s" and then "%s%s", and is returned unchanged at the first match.
    std::string strings;
    for (size_t k = 0; k <= max_inserts; ++k, strings += "%s")
        if (cu_msg_conversions_match_1(text.c_str(), strings.c_str())) return text;
    // Doubling each percent sign makes the formatter print it literally: "50% of %d" becomes "50%%
    // of %%d", which comes out as typed and takes no arguments.
    std::string plain;
    for (char ch : text) {
        plain += ch;
        if (ch == '%') plain += '%';
    }
    return plain;
}

}  // namespace

// Gathers the options, settles conflicts between them, then pushes one record and prints its
// identifier. Option errors are collected so that one run reports them all, and they take
// precedence over -h. Once the push is made, its result decides the exit status.
int main(int argc, char** argv) {
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    // These letters carry text; -m, -n and -p carry numbers and are handled in the loop itself.
    fc_text_options text({{'a', 42, {}},
                          {'c', 4095, {}},
                          {'d', 1024, {}},
                          {'f', 4095, {}},
                          {'l', 46, {}},
                          {'o', 46, {}},
                          {'r', 46, {}},
                          {'s', 46, {}},
                          {'v', 46, {}}});
    // -1 marks an option not given. set and number reach the library as -1 in that case, while
    // line is turned into 0 first.
    long set = -1, number = -1, line = -1;
    bool quiet = false, help = false, failed = false;
    int c;
    while ((c = getopt(argc, argv, "a:c:d:f:hl:m:n:o:p:qr:s:v:")) != -1) {
        if (c == 'm' || c == 'n' || c == 'p') {
            // The reference lets the three numeric options share the duplicate test: in "-p 7 -p
            // 8" the second finds 7 already stored and reports "-p" in message 5.
            long& v = c == 'm' ? set : c == 'n' ? number : line;
            if (v != -1) {
                char dash[3] = {'-', static_cast<char>(c), '\0'};
                cmd.err(5, dash);
                failed = true;
            }
            v = strtol(optarg, nullptr, 10);
        } else if (!fc_shared_option(cmd, text, c, help, quiet)) {
            failed = true;
        }
    }
    if (failed) {
        cmd.err(1);
        cmd.out(3);
        return finish(12);
    }
    if (help) {
        return cmd.help();
    }
    if (line == -1) line = 0;
    // Bounding comes before the conversion check, so what is checked is the text the library will
    // receive. Without an operand the description is empty.
    std::string description =
        optind < argc ? usable_description(fc_bounded(argv[optind], 1024)) : std::string();
    fc_note(cmd.dbg, "faultrecord",
            "assoc %s, product %s, line %ld, file %s, version %s, "
            "description %s, inserts %s",
            text['a'].c_str(), text['l'].c_str(), line, text['s'].c_str(), text['v'].c_str(),
            description.c_str(), text['o'].c_str());

    bool dropped = false;
    // -d and -f exclude each other. The -d text is kept and the file dropped, so the record is
    // still pushed instead of being refused.
    if (!text['d'].empty() && !text['f'].empty()) {
        if (!quiet) cmd.err(6);
        text['f'].clear();
        dropped = true;
    }
    std::vector<std::string> inserts = fc_split_list(text['o']);
    // Inserts beyond the 32nd are dropped without a message.
    if (inserts.size() > max_inserts) inserts.resize(max_inserts);
    // Every slot is passed; the description's conversions take what they name.
    const char* in[max_inserts];
    // Unused slots point to an empty string because a null pointer for "%s" is undefined. The
    // other pointers borrow from inserts, which must stay unchanged until the push returns.
    for (size_t k = 0; k < max_inserts; ++k) in[k] = k < inserts.size() ? inserts[k].c_str() : "";
    // Zeroed so that the test at the end can tell whether the push filled it in.
    fc_eid_t fid = {};
    int rc = fc_push_stack_cmd_1(
        &fid, text.opt('a'), text.opt('r'), text.opt('l'), text.opt('s'), text.opt('v'),
        static_cast<int>(line), nullptr, text.opt('d'), text.opt('f'), text.opt('c'),
        static_cast<int>(set), static_cast<int>(number), description.c_str(), in[0], in[1], in[2],
        in[3], in[4], in[5], in[6], in[7], in[8], in[9], in[10], in[11], in[12], in[13], in[14],
        in[15], in[16], in[17], in[18], in[19], in[20], in[21], in[22], in[23], in[24], in[25],
        in[26], in[27], in[28], in[29], in[30], in[31]);
    int code = 0;
    if (rc == 0) {
        // A dropped detail file turns success into 26; if the push itself fails, the library's
        // code is returned instead.
        code = dropped ? 26 : 0;
        if (dropped) fc_note(cmd.dbg, "faultrecord", "detail file dropped: exit 26");
    } else {
        code = fc_cmd_error_code();
        const char* stack = getenv("FFDCSTACK");
        // FFDCSTACK may be unset, and the messages below need a real string.
        stack = stack ? stack : "";
        // -q hides the text only; code is already set and is returned either way.
        if (!quiet) {
            switch (code) {
                case FC_NO_FC_ENVIR:
                    cmd.err(8);
                    break;
                case FC_ENV_CORRUPT:
                    cmd.err(9);
                    break;
                case FC_STACK_DIR_ACCESS:
                    cmd.err(10, FC_STACK_DIR);
                    break;
                case FC_STACK_ACCESS:
                    cmd.err(11, stack);
                    break;
                case FC_STACK_LOCK:
                    cmd.err(15, stack);
                    break;
                case FC_STACK_IS_DIR:
                    cmd.err(12, stack, FC_STACK_DIR);
                    break;
                case FC_DETAIL_BOTH:
                    cmd.err(20);
                    break;
                case FC_NO_RESOURCE:
                    cmd.err(17, 'r');
                    break;
                case FC_NO_FILE_INFO:
                    cmd.err(7);
                    break;
                case FC_NO_DEFAULT_MSG:
                    cmd.err(18);
                    break;
                case FC_NO_CAT_INFO:
                    cmd.err(19);
                    break;
                case FC_DUMP_NOT_COPIED:
                    cmd.err(22, text['f'].c_str(), FC_DUMP_DIR);
                    break;
                case FC_NO_DETAIL:
                    cmd.err(24);
                    break;
                case FC_NO_EID:
                    cmd.err(21);
                    break;
                case FC_NO_SPACE:
                    cmd.err(14, FC_STACK_DIR, FC_STACK_MIN);
                    break;
                case FC_IO_FAILED:
                    cmd.err(16, stack, 0);
                    break;
                case FC_REC_TRUNCATED:
                    cmd.err(23, FC_REC_MAX);
                    break;
                default:
                    cmd.err(13, "fc_call_push_stack");
                    break;
            }
        }
    }
    // Depends on the identifier and not on rc, so a push that reports an error but did fill in an
    // identifier still has it printed for the script.
    if (fid[0] != '\0') fc_display_fid_main_1(fid, 0);
    return finish(code);
}
