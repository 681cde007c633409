// faultsummary: follows a chain of FFDC error identifiers across nodes and
// shows the incident report each names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "fc_cmdutil.h"
#include "fc_msgtab.h"
#include "fc_stackread.h"

// Follows a chain of identifiers: each is decoded, its node is found, its report is printed from
// the error stack, the system log or the error log, and the associated identifier read from that
// report becomes the next one. The three fc_get_ routines share a contract: they print what they
// find and set assoc only when there is a next identifier. They start other programs through run,
// which uses the remote shell whenever context.node is set, so main must set the node before
// calling them. The chain ends when no identifier follows, when one comes round again, or when a
// step fails.
extern char** environ;

namespace {

constexpr int S = FC_SET_SUMMARY;
// Full paths, because execve does not search PATH. The show and log programs are started under the
// same paths on a remote node.
const char* const rsh_path = "/usr/bin/rsh";
const char* const host_path = "/usr/bin/host";
const char* const ping_path = "/usr/sbin/ping";
const char* const stackshow_path = "/usr/sbin/telk/bin/faultstackshow";
const char* const logwhere_path = "/usr/sbin/telk/bin/faultlogwhere";
const char* const logshow_path = "/usr/sbin/telk/bin/faultlogshow";
const char* const errlog_path = "/usr/bin/logview";

// found lets the chain go on, even when no report text could be printed; not_found ends it.
enum class outcome { found, not_found, invalid, unexpected };

// main sets node anew for each identifier; the rest stays as it was set up at the start.
struct context {
    fc_dbg dbg;
    void* cat = nullptr;
    bool all = false;
    std::vector<std::string> locale;  // NAME=value of the caller's locale
    std::string node;                 // address text; empty for this node
};

// Quoted for a POSIX shell: the remote shell joins its arguments into one
// command line.
std::string shell_quote(const std::string& word) {
    // An apostrophe cannot stand inside single quotes, so the quote is closed, an escaped
    // apostrophe added and the quote opened again: it's becomes 'it'\''s'. An empty word becomes
    // '' and so remains an argument.
    std::string out = "'";
    for (char ch : word) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    return out + "'";
}

// Runs a program (on the node of ctx through the remote shell) with its
// standard error discarded and its standard output to out_fd (or discarded
// when out_fd is -1).  Returns the exit status, or -1 when it did not run.
int run(const context& ctx, std::vector<std::string> args, bool caller_locale, int out_fd) {
    // Text meant for the user is produced in the caller's locale. Text that is searched for fixed
    // English headings is produced with LC_ALL=C, which overrides the other locale variables.
    std::vector<std::string> env_words;
    if (caller_locale)
        env_words = ctx.locale;
    else
        env_words.push_back("LC_ALL=C");
    std::vector<std::string> argv;
    if (!ctx.node.empty()) {
        // The settings are handed to env on the far side, because changes to the environment here
        // would reach only the remote shell client.
        argv = {rsh_path, ctx.node, "env"};
        for (const auto& w : env_words) argv.push_back(shell_quote(w));
        for (const auto& a : args) argv.push_back(shell_quote(a));
    } else {
        argv = std::move(args);
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.push_back(*e);
    if (ctx.node.empty()) {
        // An old setting is dropped before the new one is added, since with two entries of one
        // name it is not defined which a program sees. The "=" belongs to the match, so LANG does
        // not remove LANGUAGE.
        for (const auto& w : env_words) {
            std::string name = w.substr(0, w.find('='));
            for (auto it = envs.begin(); it != envs.end();)
                it = it->compare(0, name.size() + 1, name + "=") == 0 ? envs.erase(it) : it + 1;
            envs.push_back(w);
        }
    }
    // These arrays point into the strings of argv and envs, which must not change from here until
    // execve.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // Pending output is written before the fork, so the child starts without a copy of it.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 2);
            dup2(out_fd >= 0 ? out_fd : null_fd, 1);
        }
        // execve returns only on failure. The caller then gets 127 as an ordinary exit status, not
        // -1; _exit leaves the parent's buffers and exit handlers alone.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program ended by a signal gives -1. For a remote run the status is that of the remote
    // shell client.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary file, removed when it goes out of scope.
struct temp_file {
    std::string path;
    int fd = -1;
    // mkstemp writes the final name into path. On failure fd stays -1, which callers test, and
    // path is emptied so the destructor unlinks nothing. An empty TMPDIR counts as unset.
    temp_file() {
        const char* dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/faultsummary.XXXXXX";
        fd = mkstemp(path.data());
        if (fd < 0) path.clear();
    }
    // The object owns both the descriptor and the name, so it is passed by reference; a copy would
    // close and unlink them a second time.
    ~temp_file() {
        if (fd >= 0) close(fd);
        if (!path.empty()) unlink(path.c_str());
    }
    // Opened again by name, so reading starts at the beginning, wherever the child's writing left
    // the offset of fd. Newlines are kept, and a line of more than 511 characters comes back in
    // several pieces.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "r");
        if (f == nullptr) return out;
        char buf[512];
        while (fgets(buf, sizeof buf, f) != nullptr) out.push_back(buf);
        fclose(f);
        return out;
    }
};

// Empty output prints nothing at all, not even the heading with the identifier.
void show_report(const context& ctx, const temp_file& file, bool dashes, const std::string& fid) {
    std::vector<std::string> lines = file.lines();
    if (lines.empty()) return;
    if (dashes) fc_print_msg(stdout, ctx.cat, S, 8);
    fc_print_msg(stdout, ctx.cat, S, 7, fid.c_str());
    for (const auto& l : lines) fputs(l.c_str(), stdout);
}

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool valid_fid(const std::string& fid) {
    return fid.size() == 42 && fc_eid_chars_valid(fid.c_str());
}

// Runs the stack program twice: once in the caller's locale for the report to print, and once in
// the C locale with -a, only to find the associated identifier. A nonzero status of either run
// gives not_found.
outcome fc_get_stack_entry(const context& ctx, const std::string& fid, std::string& assoc) {
    std::vector<std::string> args = {stackshow_path};
    if (ctx.all) args.push_back("-a");
    args.insert(args.end(), {"-i", "-f", fid});
    {
        temp_file report;
        if (report.fd < 0 || run(ctx, args, true, report.fd) != 0) return outcome::not_found;
        show_report(ctx, report, true, fid);
    }
    temp_file full;
    if (full.fd < 0 || run(ctx, {stackshow_path, "-a", "-i", "-f", fid}, false, full.fd) != 0)
        return outcome::not_found;
    std::vector<std::string> lines = full.lines();
    // The identifier stands on the line after the heading, behind two leading characters, so a
    // line of 44 characters yields the 42 needed. Only the first heading counts, whether or not a
    // valid identifier follows.
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        if (lines[k].rfind("Associated FFDC Error Identifier:", 0) == 0) {
            std::string next = chomp(lines[k + 1]);
            std::string id = next.size() > 2 ? next.substr(2) : std::string();
            if (valid_fid(id)) assoc = id;
            break;
        }
    }
    return outcome::found;
}

// Reads the output of a program through a pipe, line by line.
std::vector<std::string> run_lines(const context& ctx, const std::vector<std::string>& args,
                                   bool caller_locale) {
    // The output is collected in a temporary file, so the program has ended before its first line
    // is read. A nonzero exit status still yields the lines written; only -1 leaves the result
    // empty.
    temp_file out;
    std::vector<std::string> lines;
    if (out.fd >= 0 && run(ctx, args, caller_locale, out.fd) >= 0) lines = out.lines();
    return lines;
}

// Works in two steps on the identifier's node: the first program names the log file for the
// selector, the second extracts the entry from that file. Only the first line of the first answer
// is used, and the file name is what follows its first tab.
outcome fc_get_syslog_entry(const context& ctx, const std::string& fid, std::string& assoc) {
    char selector[7];
    fc_selector_substr(fid.c_str(), selector);
    std::vector<std::string> where =
        run_lines(ctx, {logwhere_path, selector, "/etc/syslog.conf"}, false);
    if (where.empty()) return outcome::not_found;
    size_t tab = where[0].find('\t');
    if (tab == std::string::npos) return outcome::not_found;
    std::string logfile = chomp(where[0].substr(tab + 1));
    std::vector<std::string> lines = run_lines(ctx, {logshow_path, fid, logfile}, true);
    fc_print_msg(stdout, ctx.cat, S, 8);
    fc_print_msg(stdout, ctx.cat, S, 7, fid.c_str());
    std::string stamp, resource, description;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        // The prefix is 15 characters long and ends in a blank, so a last blank is always found.
        // The last word is taken if it is a valid identifier; a later line of this kind replaces
        // an earlier one.
        if (line.compare(0, 15, "\tReference ID: ") == 0) {
            std::string text = chomp(line);
            size_t blank = text.find_last_of(' ');
            std::string id = text.substr(blank + 1, 42);
            if (!id.empty() && valid_fid(id)) assoc = id;
        }
        if (ctx.all) {
            fputs(line.c_str(), stdout);
            continue;
        }
        // The first 15 characters are the time stamp. Four blank-separated fields are then skipped
        // and the fifth is used up to its bracket: "Jan  5 10:20:30 nodea abcd[12]: text" gives
        // abcd, cut to 31 characters. Without a bracket the resource stays empty.
        if (k == 0) {
            stamp = line.substr(0, 15);
            size_t pos = 0;
            for (int field = 0; field < 4 && pos != std::string::npos; ++field) {
                pos = line.find_first_not_of(' ', pos);
                pos = pos == std::string::npos ? pos : line.find(' ', pos);
            }
            if (pos != std::string::npos) pos = line.find_first_not_of(' ', pos);
            if (pos != std::string::npos) {
                size_t end = line.find_first_of(" ", pos);
                std::string field = line.substr(pos, end == std::string::npos ? end : end - pos);
                size_t bracket = field.find('[');
                if (bracket != std::string::npos)
                    resource = field.substr(0, std::min<size_t>(bracket, 31));
            }
        }
        if (k == 6) description = chomp(line);
    }
    if (!ctx.all && !lines.empty()) {
        const char* cols = getenv("COLUMNS");
        // An unset, non-numeric or non-positive COLUMNS counts as 80, which leaves 80 - 32 = 48
        // bytes for the description. At a width of 32 or less nothing of it is kept.
        long width = cols ? strtol(cols, nullptr, 10) : 0;
        if (width <= 0) width = 80;
        long keep = width - 32 > 0 ? width - 32 : 0;
        if (static_cast<long>(description.size()) > keep)
            description.resize(static_cast<size_t>(keep));
        fc_print_msg(stdout, ctx.cat, S, 10, stamp.c_str(), resource.c_str(), description.c_str());
    }
    return lines.empty() ? outcome::not_found : outcome::found;
}

// Month, day, hour, minute and two-digit year in local time: 5 March 2024, 14:07:50 gives
// 0305140724. The seconds are dropped, so the time is rounded down to the minute.
std::string window_time(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%.2d%.2d%.2d%.2d%.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_year % 100);
    return buf;
}

// The identifier itself is not a search key here. Entries of the template within the window are
// listed in the C locale, the one holding the identifier gives its sequence number, and that
// number selects the entry to print. For 14:07:50 the window runs from 14:07 to 14:09.
outcome fc_get_errlog_entry(const context& ctx, const std::string& fid, uint32_t templ, time_t when,
                            std::string& assoc) {
    char templ_text[16];
    snprintf(templ_text, sizeof templ_text, "%x", templ);
    std::string seqno;
    {
        temp_file list;
        if (list.fd < 0 || run(ctx,
                               {errlog_path, "-a", "-j", templ_text, "-s", window_time(when), "-e",
                                window_time(when + 120)},
                               false, list.fd) != 0)
            return outcome::not_found;
        std::vector<std::string> lines = list.lines();
        // Holds the sequence number of the entry being scanned, because that line comes before the
        // identifier. The number becomes seqno only when the line after "ERROR ID" starts with the
        // identifier, and that ends the search.
        std::string current;
        for (size_t k = 0; k < lines.size() && seqno.empty(); ++k) {
            const std::string& l = lines[k];
            size_t colon = l.find(':');
            if (colon != std::string::npos && l.substr(0, colon) == "Sequence Number") {
                current = chomp(l.substr(colon + 1));
                current.erase(0, current.find_first_not_of(" \t"));
                continue;
            }
            if (current.empty() || l.rfind("ERROR ID", 0) != 0 || k + 1 >= lines.size()) continue;
            if (lines[k + 1].compare(0, 42, fid) != 0) continue;
            seqno = current;
            // Looks for the reference only up to the next LABEL: line, so that one belonging to
            // the following entry is not taken. A field of 42 blanks means there is none.
            for (size_t j = k + 2; j + 1 < lines.size() && lines[j].rfind("LABEL:", 0) != 0; ++j) {
                if (lines[j].rfind("REFERENCE CODE", 0) == 0) {
                    std::string ref = lines[j + 1];
                    if (ref.compare(0, 42, std::string(42, ' ')) != 0 &&
                        valid_fid(ref.substr(0, 42)))
                        assoc = ref.substr(0, 42);
                    break;
                }
            }
        }
    }
    if (seqno.empty()) return outcome::not_found;
    std::vector<std::string> args = {errlog_path, "-l", seqno};
    if (ctx.all) args.push_back("-a");
    temp_file entry;
    // The entry was located above, so the result is found even if printing it fails, and the chain
    // can go on with assoc.
    if (entry.fd >= 0 && run(ctx, args, true, entry.fd) >= 0)
        show_report(ctx, entry, !ctx.all, fid);
    return outcome::found;
}

bool fc_ping_node(const context& ctx) {
    // The tests must run on this node. With node still set, run would go through the remote shell
    // to the very node being tested. The ping is sent only when the host lookup succeeds.
    context local = ctx;
    local.node.clear();
    return run(local, {host_path, ctx.node}, true, -1) == 0 &&
           run(local, {ping_path, "-c", "1", ctx.node}, true, -1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    fc_command cmd(S);
    context ctx;
    ctx.dbg = cmd.dbg;
    ctx.cat = cmd.cat;
    auto finish = [&](int code) { return cmd.finish(code); };
    int c;
    while ((c = getopt(argc, argv, "ah")) != -1) {
        if (c == 'a') {
            ctx.all = true;
        } else if (c == 'h') {
            return cmd.help();
        } else {
            cmd.err(11, optopt);
            return finish(12);
        }
    }
    if (optind >= argc) {
        cmd.err(12, "");
        cmd.out(1);
        return finish(10);
    }
    std::string fid = fc_bounded(argv[optind], 42);
    // Kept apart because fid moves along the chain, while the closing message names the identifier
    // the user gave.
    const std::string first_fid = fid;
    size_t locale_len = 0;
    for (const char* name : {"LANG", "LC_COLLATE", "LC_CTYPE", "LC_MONETARY", "LC_NUMERIC",
                             "LC_TIME", "LC_MESSAGES", "LC_ALL"}) {
        const char* v = getenv(name);
        if (v == nullptr) continue;
        std::string setting = std::string(name) + "=" + v;
        // Each setting counts with one extra character, so "LANG=C" takes 7 of the 511. The first
        // one that does not fit ends the list.
        if (locale_len + setting.size() + 1 > 511) break;
        locale_len += setting.size() + 1;
        ctx.locale.push_back(setting);
    }

    bool first = true;
    std::vector<std::string> processed;
    auto closing = [&] {
        cmd.out(4);
        cmd.out(5, first_fid.c_str());
        return finish(0);
    };
    // Without a report for the first identifier the command fails with 27. Later in the chain it
    // ends with 0, since earlier reports have been shown.
    auto cannot = [&] {
        cmd.out(3, fid.c_str());
        return finish(first ? 27 : 0);
    };
    auto unexpected = [&](const char* routine, int code) {
        cmd.err(15, routine, code);
        return finish(99);
    };
    for (;;) {
        if (!first) {
            cmd.out(4);
            fflush(stdout);
        }
        // Stops a chain that returns to itself: with A naming B and B naming A, the third round
        // ends here normally.
        if (std::find(processed.begin(), processed.end(), fid) != processed.end()) return closing();
        try {
            processed.push_back(fid);
        } catch (const std::bad_alloc&) {
            cmd.err(17, first_fid.c_str());
            return finish(18);
        }
        int local = 0, version = 0, location = 0, fac = 0, pri = 0, v6 = 0;
        char names[4 * FC_NAME_SLOT];
        uint32_t templ = 0, stamp[2] = {};
        unsigned char addr[16] = {};
        // Preset so that text failing valid_fid is handled like an identifier refused by the
        // decoder, without being passed to it.
        int rc = FFDC_INV_FID;
        if (valid_fid(fid))
            rc = fc_decode_eid_2(ctx.dbg, fid.c_str(), &local, &version, &location, names, 4,
                                 &templ, &fac, &pri, stamp, addr, &v6);
        if (rc == FFDC_UNSUPPORTED) {
            if (!first) return cannot();
            cmd.err(13, fid.c_str());
            return finish(11);
        }
        if (rc == FFDC_FILE_MISSING && location == 1) {
            if (!first) return cannot();
            cmd.err(14, fid.c_str());
            return finish(20);
        }
        // The codes run downward from FFDC_INV_PARAM2 to FFDC_INV_PARAMCOMBO. Those that
        // fc_decode_refused_fid accepts go on to the test below and count as a bad identifier; the
        // others end the command with 99, wherever the chain stands.
        if (rc <= FFDC_INV_PARAM2 && rc >= FFDC_INV_PARAMCOMBO && !fc_decode_refused_fid(rc))
            return unexpected("fc_locate_node_for_fid", rc);
        if (rc != FFDC_SUCCESS) {
            if (!first) return cannot();
            cmd.err(12, fid.c_str());
            return finish(27);
        }
        // Cleared in each round, because the previous identifier may have been on another node.
        ctx.node.clear();
        if (!local) {
            // The buffer size for IPv6 text is large enough for IPv4 as well.
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(v6 ? AF_INET6 : AF_INET, addr, text, sizeof text);
            ctx.node = text;
        }
        if (!ctx.node.empty() && !fc_ping_node(ctx)) {
            if (first) {
                cmd.err(16, fid.c_str(), ctx.node.c_str());
                return finish(27);
            }
            cmd.out(6, fid.c_str(), ctx.node.c_str());
            return finish(0);
        }
        std::string assoc;
        outcome result;
        // The location picks the source: 0 the error log, 1 an error stack, 2 the system log. Only
        // the error log search needs the template and the time from the decoded identifier.
        switch (location) {
            case 1:
                result = fc_get_stack_entry(ctx, fid, assoc);
                break;
            case 2:
                result = fc_get_syslog_entry(ctx, fid, assoc);
                break;
            case 0:
                result = fc_get_errlog_entry(ctx, fid, templ, static_cast<time_t>(stamp[0]), assoc);
                break;
            default:
                cmd.out(13, fid.c_str());
                return finish(first ? 27 : 0);
        }
        if (result == outcome::invalid) {
            cmd.err(12, fid.c_str());
            return cannot();
        }
        if (result == outcome::not_found) return cannot();
        // An empty assoc is the normal end of the chain. Otherwise the next round starts with it,
        // and first is cleared so that later problems no longer count as a bad argument.
        if (assoc.empty()) return closing();
        fid = assoc;
        first = false;
    }
}
