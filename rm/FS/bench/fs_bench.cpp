// mountmgrd's harvest cost next to its open-source peer and the floor.
//
//   build/bin/fsharvest_bench [PARTITIONS] [ROUNDS]      (default 200, 30)
//
// Over fixture tables of PARTITIONS partitions, each listed in the
// file-system table and mounted (in the kernel's list of the fixture) on a
// directory of its own, so every one is measured with statfs:
//   harvest      the partition list, the three mount tables and the facts
//                and values of every partition (the superblocks probed from
//                crafted blocks in memory: no root, no device), in process
//                and as a process of its own;
//   report       one PercentTotUsed report: the mount directory of one
//                device looked up in the tables, then its statfs;
//   findmnt      util-linux `findmnt --df -F MOUNTS` over the same mounts
//                (the table read plus a statfs per mount), and for one mount;
//   cat          reading the same four files with `cat`: the floor of a
//                process that only reads them.
// Each figure is the median of ROUNDS runs.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "FsHarvest.h"
#include "fs_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double medianMicros(int rounds, const std::function<void()>& run) {
    std::vector<double> t;
    t.reserve(rounds);
    run();  // warm the caches and the page cache
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        run();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Runs argv to its end, its output thrown away; false when it failed.
bool runQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Setup {
    fstest::TempDir dir;
    fsharvest::TableFiles files;
    std::vector<std::string> devices;
    std::string lastDir;
};

void prepare(Setup& s, int partitions) {
    s.files = s.dir.files();
    std::string base = s.dir.path + "/mnt";
    for (int i = 1; i <= partitions; ++i) mkdir((base + std::to_string(i)).c_str(), 0755);
    fstest::Fixture fx = fstest::MakeFixture(partitions, base, true);
    fstest::WriteFile(s.files.partitions, fx.partitions);
    fstest::WriteFile(s.files.fstab, fx.fstab);
    fstest::WriteFile(s.files.mtab, "");
    fstest::WriteFile(s.files.mounts, fx.mounts);
    s.lastDir = base + std::to_string(partitions);
}

// One harvest over the fixture; the number of partitions described.
int harvestOnce(const fsharvest::TableFiles& files) {
    fstest::PassCodeSet cs;
    std::string text;
    FILE* f = fopen(files.partitions, "re");
    if (f == nullptr) return -1;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
    std::vector<std::string> devices = fsharvest::listPartitionDevices(text);
    fsharvest::MountTables tables = fsharvest::readMountTables(files);
    std::vector<uint8_t> ext2 = fstest::ExtBlock({.state = 1, .errors = 1});
    std::vector<uint8_t> ext3 = fstest::ExtBlock({.compat = 0x3c, .state = 1, .errors = 1});
    int described = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        const std::vector<uint8_t>& block = i % 2 ? ext3 : ext2;
        fsharvest::Superblock sb =
            fsharvest::probeSuperblock(block.data(), block.size(), nullptr, 0);
        fsharvest::LinuxAttrData facts;
        rm_attribute_value_t values[fsharvest::kMaxHarvestValues];
        int count = fsharvest::describePartition(cs, tables, sb, 0, 0, devices[i].c_str(),
                                                 devices[i].c_str(), &facts, values);
        if (count > 0 && facts.opState == 1) ++described;
    }
    return described;
}

}  // namespace

int main(int argc, char** argv) {
    // The harvest as a process of its own: bench --once PARTITIONS MOUNTS FSTAB MTAB.
    if (argc == 6 && strcmp(argv[1], "--once") == 0) {
        fsharvest::TableFiles files;
        files.partitions = argv[2];
        files.mounts = argv[3];
        files.fstab = argv[4];
        files.mtab = argv[5];
        return harvestOnce(files) > 0 ? 0 : 1;
    }
    int partitions = argc > 1 ? atoi(argv[1]) : 200;
    int rounds = argc > 2 ? atoi(argv[2]) : 30;
    if (partitions < 1 || rounds < 1) {
        fprintf(stderr, "usage: %s [PARTITIONS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    Setup s;
    prepare(s, partitions);
    const fsharvest::TableFiles& f = s.files;

    int described = harvestOnce(f);
    if (described != partitions) {
        fprintf(stderr, "harvest described %d of %d mounted partitions\n", described, partitions);
        return 1;
    }
    const std::string self = "/proc/self/exe";
    char selfPath[4096];
    ssize_t len = readlink(self.c_str(), selfPath, sizeof selfPath - 1);
    if (len <= 0) return 1;
    selfPath[len] = '\0';
    std::vector<std::string> harvestProcess = {selfPath, "--once", f.partitions,
                                               f.mounts, f.fstab,  f.mtab};
    std::vector<std::string> findmntAll = {"findmnt", "--df", "-F", f.mounts};
    std::vector<std::string> findmntOne = {"findmnt", "--df", "-F", f.mounts, s.lastDir};
    std::vector<std::string> cat = {"cat", f.partitions, f.fstab, f.mtab, f.mounts};
    bool haveFindmnt = runQuiet(findmntAll);
    if (!runQuiet(harvestProcess) || !runQuiet(cat)) {
        fprintf(stderr, "cannot run the harvest process or cat\n");
        return 1;
    }

    double harvestIn = medianMicros(rounds, [&] { harvestOnce(f); });
    double harvestProc = medianMicros(rounds, [&] { runQuiet(harvestProcess); });
    double catProc = medianMicros(rounds, [&] { runQuiet(cat); });
    double findAll = haveFindmnt ? medianMicros(rounds, [&] { runQuiet(findmntAll); }) : 0;
    double findOne = haveFindmnt ? medianMicros(rounds, [&] { runQuiet(findmntOne); }) : 0;

    fstest::PassCodeSet cs;
    fsharvest::Harvester h(cs, f);
    std::string lastDevice = "/dev/fx" + std::to_string(partitions);
    double report = medianMicros(rounds * 10, [&] {
        std::string dir;
        fsharvest::LinuxAttrData facts;
        if (h.findMtDir(lastDevice.c_str(), &dir) == fsharvest::kOk)
            fsharvest::findLinuxStat(cs, dir.c_str(), &facts);
    });

    printf("partitions %d, rounds %d (median)\n", partitions, rounds);
    printf("harvest in process        %10.1f us\n", harvestIn);
    printf("harvest as a process      %10.1f us\n", harvestProc);
    printf("cat of the four tables    %10.1f us  (floor)\n", catProc);
    if (haveFindmnt) {
        printf("findmnt --df, all mounts  %10.1f us\n", findAll);
        printf("findmnt --df, one mount   %10.1f us\n", findOne);
    } else {
        printf("findmnt --df              not available\n");
    }
    printf("one PercentTotUsed report %10.1f us  (last device of the table)\n", report);
    printf("ratios: harvest process / findmnt all %.2f, / cat %.2f; report / findmnt one %.3f\n",
           haveFindmnt ? harvestProc / findAll : 0.0, harvestProc / catProc,
           haveFindmnt ? report / findOne : 0.0);
    return 0;
}
