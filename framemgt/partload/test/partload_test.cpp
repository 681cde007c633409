// partload run as a child in the sandbox: its argument table, the version,
// vport and FRU listings, the check, and live downloads with their faults,
// against the simulator's frames.
#include <unistd.h>

#include "installer_fixture.h"

namespace {

using namespace installer;
using Log = std::vector<std::string>;

std::string golden(const std::string& name) {
    return qvtest::slurp(QV_SOURCE_DIR "/framemgt/partload/test/golden/" + name);
}

class Partload : public Installer {
  protected:
    qvtest::RunResult partload(std::vector<std::string> args) {
        return run("partload", std::move(args));
    }
    // The lines of the output from the first that starts with `from`.
    static std::string tail_from(const std::string& out, const std::string& from) {
        const size_t at = out.find(from);
        return at == std::string::npos ? "(no " + from + ")" : out.substr(at);
    }
};

TEST_F(Partload, Arguments) {
    const std::string usage = golden("usage.txt");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        bool server;  // the simulator runs
    };
    const Case cases[] = {
        {{}, usage, false},
        {{"--h"}, usage, false},
        {{"--i"}, golden("instructions.txt"), false},
        {{"x"}, "Missing argument.\n" + usage, false},
        {{"-lp", "-p"}, "Missing argument.\n" + usage, false},
        {{"x", "y"}, "Unknown argument: x.\n" + usage, false},
        {{"-a"}, "Missing argument.\n" + usage, false},
        {{"-lf"}, "Missing port argument.\n" + usage, true},
        {{"-lf", "-p", "zz"}, "Missing port argument.\n" + usage, true},
        {{"-ld", "-v", "1a52", "-p", "101"}, "Missing argument.\n" + usage, true},
        {{"-d", "-v", "1a52", "-t", "46"}, "Missing argument.\n" + usage, true},
        {{"-d", "-v", "1a52", "-p", "101"}, "Missing argument.\n" + usage, true},
        {{"-d", "-v", "1a52", "-p", "101", "-a", "-t", "46"},
         "Conflicting parameters. Giveup.\n" + usage,
         true},
        {{"-d", "-v", "1a52", "-p", "101", "-a"},
         "Failed to open connection to hardware-server.\n",
         false},
        {{"-lp"}, "Failed to open connection to hardware-server.\n", false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        if (c.server)
            start();
        else
            stop();
        if (sim) sim->clear_log();
        const auto r = partload(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 0);
        if (sim) {
            EXPECT_TRUE(commands().empty());
        }
    }
}

TEST_F(Partload, Listings) {
    // The versions need no hardware server.
    EXPECT_EQ(partload({"-lv"}).out,
              "Found Version: 1a52.\nFound Version: 1a54.\nFound Version: 1a55.\n"
              "Found Version: 1a60.\n");
    qvtest::empty_dir(kDir);
    EXPECT_EQ(partload({"-lv"}).out,
              "No versions available on your Pym. Install desired tarmic*.rpm, and try again.\n");

    // Two vports of one frame count once.
    start();
    EXPECT_EQ(partload({"-lp"}).out,
              "listVports: \n found 3 BPCs (on 2 frames) 0x:\t101 (frame=1), 102 (frame=1), 103 "
              "(frame=2)\n");
    EXPECT_EQ(partload({"-lf", "-p", "0x101"}).out, golden("lf_101.txt"));
    // A FRU whose information cannot be read stays with its fields at -1;
    // a vport whose frame number cannot be read does not count.
    control("bpa 0x103 answer a2000190 0x22 0102");
    control("bpa 0x102 answer 6400 0x41");
    EXPECT_EQ(partload({"-lf", "-p", "103"}).out,
              "listFrus: vp=0x103\n"
              "retriveFruInfo: failed rc = 0x22, payload=0x12\n"
              "\n found 3 FRUs:\n\tid\ttype\tcage\tucode\n"
              "1. id: 0x80\ttype: 0xf6\tcage: 0xff\tucode: 0x1a52\n"
              "2. id: 0x88\ttype: 0xfd\tcage: 0xff\tucode: 0x203\n"
              "3. id: 0x90\ttype: 0xffffffff\tcage: 0x1\tucode: 0xffffffff\n");
    EXPECT_EQ(partload({"-lp"}).out,
              "listVports: \n found 3 BPCs (on 2 frames) 0x:\t101 (frame=1), 102 "
              "(frame=ffffffff), 103 (frame=2)\n");
    control("bpa 0x103 answer 3500 0x4A");
    EXPECT_EQ(partload({"-lf", "-p", "103"}).out,
              "listFrus: vp=0x103\nlistFrus: 0x35 returned: rc= 4a\n\n Bpc is not ready to list "
              "frus.\n");

    // A table of 32: a 33rd FRU is traced and left out.
    std::string many = "bpa vport=0x201 frame=9\n";
    for (int i = 1; i <= 32; ++i)
        many += "fru bpa=0x201 cage=" + std::to_string(i) + " id=0x90 code=0x46\n";
    start(many, false);
    const size_t from = trace_lines();
    const auto r = partload({"-lf", "-p", "201"});
    EXPECT_NE(r.out.find("\n found 20 FRUs:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n20. id: 0x90\ttype: 0x46\tcage: 0x1f\t"), std::string::npos);
    EXPECT_EQ(r.out.find("cage: 0x20"), std::string::npos);
    EXPECT_TRUE(traced(from, "FRU table: vp=0x201. More than 32 FRUs: id=0x90 cage=0x20 ignored."));
}

TEST_F(Partload, Check) {
    start();
    // Frame A's DCA-Fs: in cages 1, 3 and 0, in the list's order.
    auto r = partload({"-ld", "-v", "1a52", "-t", "46", "-p", "101"});
    EXPECT_EQ(r.out, golden("ld_dca.txt"));
    EXPECT_TRUE(install_events().empty());
    // Frame B's BPC is at the level: not an error.
    r = partload({"-ld", "--force", "-v", "1a52", "-t", "f6", "-p", "103"});
    EXPECT_EQ(tail_from(r.out, " From"),
              " From 1 frus found in frame vp=103(with requested id/type/cage): 0 were found in "
              "DCF and are in need of update.\n\n Not an error. Install not needed, requested "
              "level already installed on requested FRU.\n\t force option is ON - install "
              "anyway.\n");
    // A BPC in boot mode lists no FRUs: the request stands for the BPC, whose
    // level -1 needs the update.
    control("bpa 0x103 bootmode=1");
    r = partload({"-ld", "-v", "1a52", "-t", "f6", "-p", "103"});
    EXPECT_EQ(r.out,
              " vport found active.\n Found in frame: 1 FRUs.\n fru-id=0x80, "
              "fru-type=0xf6, fru-cage=0xff ---> ucode level: current=0xffffffff, "
              "requested=0x1a52--------> needs-install=1.\n From 1 frus found in frame "
              "vp=103(with requested id/type/cage): 1 were found in DCF and are in need of "
              "update.\n\n Proceed to install Fru.\n");
    // ... which a DCA request does not pass.
    r = partload({"-ld", "-v", "1a52", "-t", "46", "-p", "103"});
    EXPECT_EQ(r.out, "testReqVport:: (0x0A) returned: 0x\n\n Invalid Vport.\n");
    r = partload({"-ld", "-v", "1a99", "-a", "-p", "101"});
    EXPECT_EQ(tail_from(r.out, "findReqFruInDcf"),
              "findReqFruInDcf: new Dcf(0x1a99) exception: 1301\n Failed to open DCF=0x1a99. "
              "rc=-13\n\n dcf.1a99 was not found.\n");
}

TEST_F(Partload, Downloads) {
    start();
    auto r = partload({"-d", "-v", "1a52", "-t", "46", "-p", "0x101"});
    EXPECT_EQ(tail_from(r.out, " Continue"),
              " Continue to install 5 frus.\n"
              "install: type: 0x46 id: 0x90 cage: 0x1\ninstall: type: 0x46 id: 0x91 cage: 0x1\n"
              "install: type: 0x46 id: 0x90 cage: 0x3\ninstall: type: 0x46 id: 0x91 cage: 0x3\n"
              "install: type: 0x46 id: 0x90 cage: 0x0\n"
              "installFru: installed 5 FRUs.\n 5 Fru(s) installed successfully.\n");
    EXPECT_EQ(install_events(), (Log{"on 101", "dl 101/1/90", "dl 101/1/91", "dl 101/3/90",
                                     "dl 101/3/91", "dl 101/0/90", "off 101"}));
    EXPECT_EQ(view(kA1, 0, 0x90).this_level, ucfix::Release::kDcaLevel);
    EXPECT_EQ(view(kA1, 3, 0x90).this_level, ucfix::Release::kDcaLevel);
    EXPECT_NE(bpa_report(kA1).find("minlic=0"), std::string::npos);

    // A BPR without the frame's second BPA: downloaded in boot-mode force,
    // the only way past the redundancy check of a lone BPA.
    sim->clear_log();
    r = partload({"-d", "-v", "1a52", "-i", "88", "-c", "ff", "-p", "102"});
    EXPECT_NE(r.out.find(" 1 Fru(s) installed successfully.\n"), std::string::npos) << r.out;
    EXPECT_EQ(view(kA2, 255, 0x88).this_level, ucfix::Release::kBprLevel);

    // The second FRU fails: the list ends there.
    start();
    control("feprom 0x101 1 0x91 refuse buffer 0x55");
    r = partload({"-d", "-v", "1a52", "-t", "46", "-p", "101"});
    EXPECT_EQ(tail_from(r.out, "\n One Fru"),
              "\n One Fru failed to install. rc=85.\n"
              " Fru: type 0x46, id 0x90, cage 0x1---> install returned 0\n"
              " Fru: type 0x46, id 0x91, cage 0x1---> install returned 85\n"
              " Fru: type 0x46, id 0x90, cage 0x3---> install returned -1\n"
              " Fru: type 0x46, id 0x91, cage 0x3---> install returned -1\n"
              " Fru: type 0x46, id 0x90, cage 0x0---> install returned -1\n");
    EXPECT_EQ(install_events(), (Log{"on 101", "dl 101/1/90", "dl 101/1/91", "off 101"}));

    // A level read that fails: not downloaded (its port would be 0, the
    // BPC's own), and the list ends there; minlic is left all the same.
    start();
    // The check's requests to the vport pass: 0x0A, 0x35 and the 0xA2 of each of the 12 FRUs.
    control("fault bpastatus 0x22 vport=0x101 after=14");
    const size_t from = trace_lines();
    r = partload({"-d", "-v", "1a52", "-t", "46", "-p", "101"});
    EXPECT_NE(r.out.find("installFru: retriveUcodeLevel() failed. type: 0x46 id: 0x90. rc=0x22\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n One Fru failed to install. rc=34.\n"
                         " Fru: type 0x46, id 0x90, cage 0x1---> install returned 34\n"
                         " Fru: type 0x46, id 0x91, cage 0x1---> install returned -1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(install_events(), Log{"off 101"});
    EXPECT_TRUE(traced(from,
                       "installFru: retriveUcodeLevel() failed. vp=0x101 id=0x90 type=0x46 "
                       "cage=0x1. rc = 34"));

    // A BPC in its boot code lists no FRUs: asked for by type, by id or with
    // the whole frame, it is the BPC that gets its code.
    const std::vector<std::string> boot_requests[] = {{"-t", "f6"}, {"-i", "80"}, {"-a"}};
    for (const auto& req : boot_requests) {
        SCOPED_TRACE(req[0]);
        start();
        control("bpa 0x103 bootmode=1");
        std::vector<std::string> args = {"-d", "-v", "1a52", "-p", "103"};
        args.insert(args.end(), req.begin(), req.end());
        r = partload(args);
        EXPECT_NE(r.out.find(" fru-id=0x80, fru-type=0xf6, fru-cage=0xff ---> ucode level: "
                             "current=0xffffffff, requested=0x1a52--------> needs-install=1.\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(tail_from(r.out, " Continue"),
                  " Continue to install 1 frus.\ninstall: type: 0xf6 id: 0x80 cage: 0xff\n"
                  "installFru: installed 1 FRUs.\n 1 Fru(s) installed successfully.\n");
        EXPECT_EQ(install_events(), (Log{"on 103", "dl 103/255/0", "off 103"}));
        EXPECT_NE(bpa_report(kB).find("bootmode=0"), std::string::npos) << bpa_report(kB);
    }

    // Forced at the level: nothing to download, as the check found none.
    start();
    r = partload({"-d", "--force", "-v", "1a52", "-t", "f6", "-p", "103"});
    EXPECT_EQ(tail_from(r.out, " Continue"),
              " Continue to install 0 frus.\ninstallFru: installed 0 FRUs.\n 0 Fru(s) installed "
              "successfully.\n");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new installer::JotterdEnv);
    return RUN_ALL_TESTS();
}
