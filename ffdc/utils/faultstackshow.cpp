// faultstackshow: shows the records of an FFDC error stack.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fc_cmdutil.h"
#include "fc_msgtab.h"
#include "fc_stackread.h"

namespace {

// Checks the options, opens one stack by identifier (-f) or by file name (-s), and prints it in
// one of three ways: straight from the descriptor through fc_dump_stack, or read into memory by
// fc_read_stack and then shown by process or by relation. Option errors are settled before the
// stack is opened. From then on each way out closes the descriptor, and a failure is turned into a
// message and an exit code.
constexpr int S = FC_SET_STACKSHOW;

// One flag per option letter. The flags f and s record that the option was given, so an empty
// argument still counts as given.
struct options {
    bool a = false, d = false, f = false, h = false, i = false, p = false, r = false, s = false;
    std::string fid, file;
};

}  // namespace

int main(int argc, char** argv) {
    fc_command cmd(S);
    auto finish = [&](int code) { return cmd.finish(code); };
    if (argc < 2) {
        cmd.err(29);
        cmd.err(1);
        return finish(10);
    }
    options o;
    bool unknown = false, twice = false;
    int c;
    // Bad options are only recorded here, so the whole command line is scanned and each of them
    // gets its message before the exit below the loop.
    while ((c = getopt(argc, argv, "adf:hiprs:")) != -1) {
        switch (c) {
            case 'a':
                o.a = true;
                break;
            case 'd':
                o.d = true;
                break;
            case 'h':
                o.h = true;
                break;
            case 'i':
                o.i = true;
                break;
            case 'f':
            case 'p':
            case 'r':
            case 's': {
                // Repeating -a, -d, -h or -i has no effect, but these four may come once. With "-f
                // A -f B" the text A is kept and B is reported as a repeat.
                bool& seen = c == 'f' ? o.f : c == 'p' ? o.p : c == 'r' ? o.r : o.s;
                if (seen) {
                    cmd.err(30, c);
                    twice = true;
                    break;
                }
                seen = true;
                if (c == 'f') o.fid.assign(optarg, strnlen(optarg, 42));
                if (c == 's') o.file.assign(optarg, strnlen(optarg, 4095));
                break;
            }
            default:
                cmd.err(31, optopt);
                unknown = true;
                break;
        }
    }
    // An unknown option outranks a repeated one: "-x -p -p" prints both messages and ends with 12.
    // This also comes before -h, so help is not shown for a faulty command line.
    if (unknown || twice) return finish(unknown ? 12 : 26);
    if (o.h) {
        cmd.out(1);
        cmd.out(2, FC_STACK_DIR);
        return finish(2);
    }
    if (!o.f && !o.s) {
        cmd.err(42, 'f', 's');
        cmd.out(1);
        return finish(10);
    }
    // Pairs that exclude each other; letters holds their names at the same index, so both tables
    // and the loop bound must change together. Only the first clash is reported: "-d -p -r" names
    // d and r.
    const std::pair<bool, bool> clash[] = {
        {o.f, o.s}, {o.d, o.r}, {o.d, o.p}, {o.p, o.r}, {o.d, o.i}};
    const char letters[][2] = {{'f', 's'}, {'d', 'r'}, {'d', 'p'}, {'p', 'r'}, {'d', 'i'}};
    for (size_t k = 0; k < 5; ++k) {
        if (clash[k].first && clash[k].second) {
            cmd.err(32, letters[k][0], letters[k][1]);
            cmd.out(1);
            return finish(26);
        }
    }
    if (o.i && !o.f) {
        cmd.err(33, 'i', 'f');
        cmd.out(1);
        return finish(10);
    }
    // Display by relation is the default. With -i alone r is set too, but the test for i comes
    // first below.
    if (!o.d && !o.p && !o.r) o.r = true;

    int fd = -1;
    // Exactly one of f and s is set by now, so one flag is enough to choose the routine here and
    // the wording of the messages below.
    int rc = o.f ? fc_open_stack_with_fid(cmd.dbg, &fd, o.fid.c_str(), cmd.cat)
                 : fc_open_stack_by_name(cmd.dbg, &fd, o.file.c_str());
    if (rc != FFDC_SUCCESS) {
        const char* what = o.f ? o.fid.c_str() : o.file.c_str();
        switch (rc) {
            case FFDC_UNSUPPORTED:
                cmd.err(34, what);
                return finish(11);
            case FFDC_REMOTE_FID:
                cmd.err(43, what);
                return finish(43);
            case FFDC_INV_FID:
                cmd.err(36, what);
                return finish(27);
            case FFDC_INV_STACKNAME:
                cmd.err(40, what);
                return finish(27);
            case FFDC_FILE_PERM:
                cmd.err(o.f ? 46 : 47, what);
                return finish(20);
            case FFDC_FILE_MISSING:
                cmd.err(o.f ? 41 : 38, what);
                return finish(20);
            default:
                cmd.err(39, o.f ? "fc_open_stack_with_fid" : "fc_open_stack_by_name", rc);
                return finish(99);
        }
    }
    // Serves fc_dump_stack as well as fc_read_stack, since both read the file behind the
    // descriptor.
    auto read_failed = [&](int code) {
        close(fd);
        switch (code) {
            case FFDC_LOCK:
                cmd.err(44);
                return finish(22);
            case FFDC_FILE_CORRUPT:
                cmd.err(45);
                return finish(24);
            case FFDC_NO_MEMORY:
                cmd.err(27);
                return finish(18);
            default:
                cmd.err(39, "fc_read_stack", code);
                return finish(99);
        }
    };
    auto print_failed = [&](int code, const char* routine) {
        close(fd);
        switch (code) {
            case FFDC_FILE_CORRUPT:
                cmd.err(45);
                return finish(24);
            case FFDC_NO_MEMORY:
                cmd.err(27);
                return finish(18);
            default:
                cmd.err(39, routine, code);
                return finish(99);
        }
    };
    if (o.i || o.d) {
        // The identifier is passed only for -i, which was accepted only together with -f, so o.fid
        // has been set; plain -d passes null.
        rc = fc_dump_stack(cmd.dbg, 0, o.a, o.i ? o.fid.c_str() : nullptr, 0, fd, cmd.cat);
        if (rc != FFDC_SUCCESS) return read_failed(rc);
    } else if (o.p) {
        std::vector<fc_proc_entry> procs;
        rc = fc_read_stack(cmd.dbg, fd, nullptr, &procs);
        if (rc != FFDC_SUCCESS) return read_failed(rc);
        rc = fc_display_recs_by_proc(cmd.dbg, procs, o.a, cmd.cat);
        if (rc != FFDC_SUCCESS) return print_failed(rc, "fc_display_recs_by_proc");
    } else {
        fc_relation_table rel;
        rc = fc_read_stack(cmd.dbg, fd, &rel, nullptr);
        if (rc != FFDC_SUCCESS) return read_failed(rc);
        rc = fc_display_recs_by_rel(cmd.dbg, rel, o.a, cmd.cat);
        if (rc != FFDC_SUCCESS) return print_failed(rc, "fc_display_recs_by_rel");
    }
    close(fd);
    return finish(0);
}
