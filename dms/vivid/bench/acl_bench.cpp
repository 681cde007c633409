// The ACL file editor's cost next to the physical floor and a shell peer.
//
//   build/bin/vivid_acl_bench [STANZAS] [ROUNDS]      (default 1000, 50)
//
// Over a fixture ACL file of STANZAS stanzas of three entry lines each, in a
// private directory under /tmp:
//   edit     one AddOrUpdateEntries of the last stanza (the whole file read,
//            copied with the change, flushed and renamed, the backup link);
//   floor    the same file read, written to a new file, fdatasync'ed and
//            renamed over it in process: what any whole-file swap costs;
//   flock    util-linux `flock FILE sh -c 'cp FILE NEW && mv NEW FILE'`:
//            the locked copy and rename done by outside commands (run
//            through the test support's runner, which keeps their empty
//            output in files).
// Each figure is the median of ROUNDS runs; the ratios are edit / floor and
// edit / flock (below 1: the editor is faster).  Not a test.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"
#include "vivid/acl_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double medianMicros(int rounds, const std::function<bool()>& run) {
    std::vector<double> t;
    if (!run()) return -1;  // warm the page cache
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!run()) return -1;
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool plainSwap(const std::string& path) {
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const std::string temp = path + ".floor";
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char buffer[65536];
    ssize_t n;
    while (ok && (n = read(in, buffer, sizeof buffer)) > 0) ok = write(out, buffer, size_t(n)) == n;
    close(in);
    ok = ok && fdatasync(out) == 0;
    if (out >= 0) close(out);
    return ok && rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int stanzas = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    char pattern[] = "/tmp/qv-aclbench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string path = dir + "/qvrmc.acls";
    const std::string installed = dir + "/installed.acls";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return 1;
        for (int s = 0; s < stanzas; ++s) {
            std::fprintf(f, "Zyb.Class%d\n", s);
            for (int e = 0; e < 3; ++e)
                std::fprintf(f, "\t%30s\t* r  # entry %d\n",
                             ("user" + std::to_string(e) + "@n").c_str(), e);
        }
        std::fclose(f);
        std::FILE* d = std::fopen(installed.c_str(), "w");
        if (!d) return 1;
        std::fputs("Zyb.Default\n", d);
        std::fclose(d);
    }
    const std::string last = "Zyb.Class" + std::to_string(stanzas - 1);
    int n = 0;
    const double edit = medianMicros(rounds, [&] {
        vivid::StanzaEntry e;
        e.init(("bench" + std::to_string(n++ % 4) + "@n").c_str(), vivid::ACLFile::kBoth,
               vivid::ACLFile::kRead, "bench");
        vivid::ACLFile file(path.c_str(), installed.c_str());
        return file.AddOrUpdateEntries(last.c_str(), &e, 1) == 0;
    });
    const double floor = medianMicros(rounds, [&] { return plainSwap(path); });
    const std::string next = path + ".cp";
    const double flock = medianMicros(rounds, [&] {
        return qvtest::run({"flock", path, "sh", "-c",
                            "cp '" + path + "' '" + next + "' && mv '" + next + "' '" + path + "'"})
                   .status == 0;
    });
    std::printf("ACL file of %d stanzas, median of %d runs (microseconds):\n", stanzas, rounds);
    std::printf("  edit   %10.1f  (%.0f edits/s)\n", edit, edit > 0 ? 1e6 / edit : 0);
    std::printf("  floor  %10.1f  ratio edit/floor %.2f\n", floor, floor > 0 ? edit / floor : 0);
    if (flock > 0)
        std::printf("  flock  %10.1f  ratio edit/flock %.2f\n", flock, edit / flock);
    else
        std::printf("  flock  (util-linux flock not available)\n");
    const std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 && edit > 0 && floor > 0 ? 0 : 1;
}
