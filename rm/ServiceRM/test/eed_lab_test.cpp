// Extended error data from a partition: an event defined on the console
// fetches its partition's files over the node's session (the partition's
// pseventstub answers transferEEDFile), keeps them in the EED area under
// the event's slot name, and calls home listing them; a partition that
// answers without data, with a gap or with ReturnCode 2 leaves no file.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "partition_lab.h"

using namespace srmlab;

namespace {

const std::string kArea = "/var/vyt/gkt/sedata";
const std::string kRas = "/var/adm/ras";

class EedLab : public PartitionLab {
  protected:
    // The console and the one partition whose events have files; a second
    // partition is only defined (switched off), with no node of its own.
    int nodes() const override { return 2; }
    void SetUp() override {
        PartitionLab::SetUp();
        if (HasFatalFailure()) return;
        fs::remove_all(kArea);
        fs::create_directories(kArea);
        for (const auto& f : fs::directory_iterator("/var/vyt"))
            if (f.path().filename().string().rfind("TWL_", 0) == 0) fs::remove(f.path());
        fs::remove("/var/tolvane/calltwl.log");
        fs::create_directories(lab->path(2, kRas));
        define("n1", 2, 1);
        // The hub starts faultfocusd on the first request for its classes.
        const auto started = program(1, "reslister", {"-c", "Zyb.Gkt::Variety"});
        ASSERT_EQ(0, started.status) << started.out << started.err;
        ASSERT_TRUE(eventually([&] { return record(2) == "ActiveFlag=<8> CapMasks=0x18"; }))
            << record(2) << "\n"
            << trace();
    }
    // A file of the partition (node 2), with its answer's script.
    void partitionFile(const std::string& name, const std::string& body,
                       const std::string& script = "") {
        write_file(lab->path(2, kRas + "/" + name), body);
        if (!script.empty()) write_file(lab->path(2, kRas + "/" + name + ".script"), script);
    }
    // A checkstop or plain event of partition 2 defined on the console with
    // the two paths of its node entry; the handle it was stored under.
    // A report of the same time from another host of the partition (a Ulx
    // one) is a new node entry of the same event.
    std::string defineEvent(const std::string& code, const std::string& label,
                            const std::string& general, const std::string& checkstop,
                            const std::string& host = "lpar2", const std::string& os = "AIX",
                            const std::string& errorClass = "OS",
                            const std::string& candidate = "Yes") {
        const std::string node =
            "[" + errorClass + ",{\"9119-595\"},{\"02ABCDE\"},9119-595,02ABCDE," + code +
            ",\"Processor failure\",\"\",2,\"\"," + host + "," + os + ",\"" + stamp +
            "\",\"\",\"\",0,0,\"" + general + "\",\"" + checkstop + "\"]";
        const auto r = program(1, "resmaker",
                               {"Zyb.ServiceEvent::CallHomeCandidate::" + candidate +
                                "::ErrLogLabel::" + label + "::Nodes::{" + node + "}"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }
    std::string slot(const std::string& code) {
        std::string s = "9119-595_02ABCDE_" + code + "_" + stamp;
        for (char& c : s)
            if (c == ' ' || c == '/') c = '_';
        return kArea + "/" + s;
    }
    // The trace lines of the collection and the fetches.
    std::string eedTrace() {
        std::istringstream in(trace());
        std::string out;
        for (std::string l; std::getline(in, l);)
            if (std::regex_search(l, std::regex("EED|collect|Transfer|len[012]|colEED|pSess")))
                out += l + "\n";
        return out;
    }
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& f : fs::directory_iterator("/var/vyt"))
            if (f.path().filename().string().rfind("TWL_", 0) == 0)
                out.push_back(slurp(f.path().string()));
        return out;
    }
};

TEST_F(EedLab, ACheckstopEventFetchesBothFilesThenCallsHome) {
    const std::string general(70000, 'g'), check(40000, 'c');
    partitionFile("snapH.pax.Z", general);
    partitionFile("snapC.pax.Z", check);
    defineEvent("B1xxE500", "SCAN_ERROR_CHRP", kRas + "/snapH.pax.Z", kRas + "/snapC.pax.Z");
    const std::string snap = slot("B1xxE500") + ".snap.pax.Z";
    const std::string chk = slot("B1xxE500") + ".chkstop.pax.Z";
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; })) << eedTrace();
    EXPECT_TRUE(general == slurp(snap)) << slurp(snap).size() << "\n" << eedTrace();
    EXPECT_TRUE(check == slurp(chk)) << slurp(chk).size();
    for (const std::string& p : {snap, chk}) {
        struct stat st {};
        ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
        EXPECT_EQ(0444u, st.st_mode & 07777) << p;
    }
    // The general file first, then the checkstop file.
    const std::string log = stubLog(2);
    const size_t first = log.find("transferEEDFile " + kRas + "/snapH.pax.Z");
    const size_t second = log.find("transferEEDFile " + kRas + "/snapC.pax.Z");
    ASSERT_NE(std::string::npos, first) << log;
    EXPECT_LT(first, second) << log;
    // A normal request listing the map and both local files.
    const std::string request = requests().at(0);
    EXPECT_NE(std::string::npos, request.find("\nExtendedErrorData<==>\n " + slot("B1xxE500") +
                                              ".PMap;\n " + snap + ";\n " + chk + ";\n <=;=>"))
        << request;
    EXPECT_EQ(std::string::npos, request.find("EEDOnly")) << request;
    const auto listed =
        program(1, "reslister", {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::CalledHome"});
    EXPECT_TRUE(std::regex_match(listed.out, std::regex("2\\s*"))) << listed.out;
}

// A "ROZU" event that calls home is stored closed: the provider owns it
// from then on. One that does not call home, and an event of another
// class that does, keep the state they were reported with.
TEST_F(EedLab, ACallingHomeRozuEventIsStoredClosed) {
    const struct {
        const char* code;
        const char* errorClass;
        const char* candidate;
        const char* stored;  // Status::CalledHome
        bool request;
    } rows[] = {
        {"B2000001", "ROZU", "Yes", "Closed::1", true},
        {"B2000002", "ROZU", "No", "Open::0", false},
        {"B2000003", "OS", "Yes", "Open::1", true},
    };
    size_t made = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        const std::string h =
            defineEvent(row.code, "X", "", "", "lpar2", "AIX", row.errorClass, row.candidate);
        ASSERT_FALSE(h.empty());
        made += row.request ? 1 : 0;
        EXPECT_EQ(made, requests().size()) << trace();
        EXPECT_EQ(std::string(row.stored) + "\n",
                  program(1, "reslister", {"-r", h + "::Status::CalledHome"}).out);
    }
}

// A file of more than 2 MiB (many pieces in one answer) is collected whole.
TEST_F(EedLab, AFileOfSeveralMebibytesIsCollectedWhole) {
    std::string big((2 << 20) + 31744 + 17, 'b');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
    partitionFile("snapBig.pax.Z", big);
    defineEvent("B1000020", "X", kRas + "/snapBig.pax.Z", "");
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; })) << eedTrace();
    const std::string local = slot("B1000020") + ".snapBig.pax.Z";
    const std::string got = slurp(local);
    EXPECT_EQ(big.size(), got.size()) << eedTrace();
    EXPECT_TRUE(big == got);
    EXPECT_NE(std::string::npos, requests().at(0).find(" " + local + ";\n")) << requests().at(0);
}

// A checkstop event whose checkstop file comes only with a later node
// entry: the first entry calls home at state 1 with its general file, the
// later one fetches the checkstop file and sends the request that carries
// it alone ("EEDOnly"), state 2.
TEST_F(EedLab, ACheckstopFileOfALaterNodeEntry) {
    partitionFile("snapH.pax.Z", "general");
    partitionFile("snapC.pax.Z", "checkstop");
    defineEvent("B1xxE501", "SCAN_ERROR_CHRP", kRas + "/snapH.pax.Z", "", "lpar2", "ULX");
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; })) << eedTrace();
    const std::string snap = slot("B1xxE501") + ".snap.pax.Z";
    const std::string chk = slot("B1xxE501") + ".chkstop.pax.Z";
    const std::string first = requests().at(0);
    EXPECT_NE(std::string::npos, first.find(" " + snap + ";\n")) << first;
    EXPECT_EQ(std::string::npos, first.find("EEDOnly")) << first;
    auto calledHome = [&] {
        return program(1, "reslister", {"-s", "Zyb.ServiceEvent::ChangeCounter>=0::CalledHome"})
            .out;
    };
    EXPECT_TRUE(std::regex_match(calledHome(), std::regex("1\\s*"))) << calledHome();

    defineEvent("B1xxE501", "SCAN_ERROR_CHRP", "", kRas + "/snapC.pax.Z", "lpar2b", "ULX");
    ASSERT_TRUE(eventually([&] { return requests().size() == 2; })) << eedTrace();
    EXPECT_EQ("checkstop", slurp(chk)) << eedTrace();
    std::string second;
    for (const std::string& r : requests())
        if (r != first) second = r;
    EXPECT_NE(std::string::npos, second.find("\nEEDOnly<==>Yes<=;=>")) << second;
    EXPECT_NE(std::string::npos, second.find("\nExtendedErrorData<==>\n " + chk + "\n")) << second;
    EXPECT_NE(std::string::npos, second.find("\nErrorClass<==>OS<=;=>")) << second;
    EXPECT_TRUE(eventually([&] { return std::regex_match(calledHome(), std::regex("2\\s*")); }))
        << calledHome();
    // The general file went once, with the first entry.
    const std::string log = stubLog(2);
    const std::string general = "transferEEDFile " + kRas + "/snapH.pax.Z";
    EXPECT_EQ(log.find(general), log.rfind(general)) << log;
}

// A general path already in the EED area: a checkstop event keeps it and
// fetches only its checkstop file; another event clears it.
TEST_F(EedLab, AGeneralPathAlreadyInTheArea) {
    partitionFile("snapC.pax.Z", "checkstop");
    const std::string kept = kArea + "/earlier.snap.pax.Z";
    write_file(kept, "earlier");
    defineEvent("B1000010", "SCAN_ERROR_CHRP", kept, kRas + "/snapC.pax.Z");
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; })) << eedTrace();
    const std::string first = requests().at(0);
    EXPECT_NE(std::string::npos,
              first.find(" " + kept + ";\n " + slot("B1000010") + ".chkstop.pax.Z;\n <=;=>"))
        << first;
    EXPECT_EQ(std::string::npos, stubLog(2).find("transferEEDFile " + kept)) << stubLog(2);
    defineEvent("B1000011", "X", kept, "");
    ASSERT_TRUE(eventually([&] { return requests().size() == 2; })) << eedTrace();
    for (const std::string& r : requests())
        if (r.find("B1000011") != std::string::npos) {
            EXPECT_EQ(std::string::npos, r.find(kept)) << r;
        }
    EXPECT_EQ("earlier", slurp(kept));
}

// A partition whose answer is not a whole file: the fetch fails, the path
// is cleared and no partial file stays.
TEST_F(EedLab, AnswersThatAreNoWholeFileLeaveNothing) {
    const struct {
        const char* code;
        const char* script;
    } cases[] = {{"B1000001", "empty"}, {"B1000002", "gap"}, {"B1000003", "rc2"}};
    for (const auto& c : cases) {
        const std::string name = std::string("snap-") + c.script + ".pax.Z";
        partitionFile(name, std::string(70000, 'x'), c.script);
        defineEvent(c.code, "X", kRas + "/" + name, "");
    }
    ASSERT_TRUE(eventually([&] { return requests().size() == 3; })) << trace();
    for (const auto& c : cases) {
        const std::string local = slot(c.code) + ".snap-" + c.script + ".pax.Z";
        EXPECT_FALSE(fs::exists(local)) << local;
        EXPECT_NE(std::string::npos,
                  stubLog(2).find(std::string("transferEEDFile ") + kRas + "/snap-" + c.script))
            << stubLog(2);
    }
    for (const std::string& r : requests()) EXPECT_EQ(std::string::npos, r.find(".snap-")) << r;
}

}  // namespace

// ---- the partition gateway ---------------------------------------------------------------------

namespace {

const std::string kPart = "9119-595_02ABCDE_2";
const std::string kPMText =
    "PM command fails on the partition. Need to either upgrade Ulx or install/upgrade PM on the "
    "partition.";

class Gateway : public EedLab {
  protected:
    // GetServiceInfo on the console as a client runs it (no argument may be
    // empty on its command line); its answer line.
    std::string info(int getId, const std::string& args1, const std::string& args2) {
        const auto r =
            program(1, "actrunner",
                    {"-c", "Zyb.ServiceEvent::::GetServiceInfo::GetID::" + std::to_string(getId) +
                               "::Args1::" + args1 + "::Args2::" + args2});
        return r.out + r.err;
    }
    // The partition's answer to query `getId`.
    void script(int getId, const std::string& words) {
        write_file(lab->path(2, "/var/qv/psevent.info." + std::to_string(getId)), words + "\n");
    }
    static std::string rc(int code) { return "::Rc::" + std::to_string(code) + "::"; }
};

TEST_F(Gateway, PerformanceAndInventoryFilesOfAPartition) {
    // A performance file: fetched under the identification and the
    // partition's base name, its message in element 3.
    write_file(lab->path(2, "/var/adm/perf/pm123"), "pm data");
    script(5, "0 0 /var/adm/perf/pm123 collected");
    const std::string local = "/var/adm/perfmgr/" + kPart + ".pm123";
    std::string out = info(5, kPart, "-i 3");
    EXPECT_NE(std::string::npos, out.find(rc(0))) << out;
    EXPECT_NE(std::string::npos, out.find(local)) << out;
    EXPECT_NE(std::string::npos, out.find("collected")) << out;
    EXPECT_EQ("pm data", slurp(lab->path(1, local)));
    EXPECT_NE(std::string::npos, stubLog(2).find("GetServiceInfo 5||-i 3")) << stubLog(2);
    // The partition without the performance command: 29, 127 and its
    // text, nothing fetched.
    fs::remove(lab->path(1, local));
    script(5, "29 0 /var/adm/perf/pm123 -");
    out = info(5, kPart, "x");
    EXPECT_NE(std::string::npos, out.find(rc(29))) << out;
    EXPECT_NE(std::string::npos, out.find("127")) << out;
    EXPECT_NE(std::string::npos, out.find(kPMText)) << out;
    EXPECT_FALSE(fs::exists(lab->path(1, local)));

    // Any inventory file: its base name of the partition's inventory area.
    fs::create_directories(lab->path(1, "/var/adm/tesmer"));
    fs::create_directories(lab->path(2, "/var/adm/tesmer"));
    write_file(lab->path(2, "/var/adm/tesmer/inv.xml"), "<inv/>");
    out = info(9, kPart, "sub/inv.xml");
    EXPECT_NE(std::string::npos, out.find(rc(0))) << out;
    EXPECT_EQ("<inv/>", slurp(lab->path(1, "/var/adm/tesmer/" + kPart + ".inv.xml")));
    // A command code above 255 is its high byte.
    script(2, "0 512 - done");
    out = info(2, kPart + ";more", "a;b>c");
    EXPECT_NE(std::string::npos, out.find(rc(0) + "(QV_INT32)::2::")) << out;
    EXPECT_NE(std::string::npos, stubLog(2).find("GetServiceInfo 2|" + kPart + ";more|a;b>c"))
        << stubLog(2);
}

// Bad identifications, names and arguments: the codes, and the partition
// is not asked.
// The call-home agent's collector of performance data: `agentperf -r`
// runs the installed actrunner (in the lab a wrapper that gives it the
// lab's security set-up, which agentperf's cleared environment drops).
TEST_F(Gateway, AgentperfFetchesThePerformanceFile) {
    write_file(QV_AGENT_ACTRUNNER, "#!/bin/sh\nexec /usr/bin/env QV_SEC_CONFIG=" + kSecCfg +
                                       " QV_TESTMECH_SCRIPT=" + kScript + " LC_ALL=C.UTF-8 " +
                                       bin("actrunner") + " \"$@\"\n");
    fs::permissions(QV_AGENT_ACTRUNNER, fs::perms(0755));
    write_file(lab->path(2, "/var/adm/perf/pm123"), "pm data");
    const std::string local = "/var/adm/perfmgr/" + kPart + ".pm123";
    auto agentperf = [&] {
        return program(1, "agentperf",
                       {"-r", "-t", "9119", "-m", "595", "-s", "02ABCDE", "-i", "2", "-f", "pm"});
    };
    script(5, "0 0 /var/adm/perf/pm123 collected");
    auto r = agentperf();
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(rc(0))) << r.out << r.err;
    EXPECT_EQ("pm data", slurp(lab->path(1, local)));
    EXPECT_NE(std::string::npos, stubLog(2).find("GetServiceInfo 5||-pm")) << stubLog(2);
    // The partition's failure is inside the answer: shown, nothing fetched
    // (the command itself succeeded, which is all agentperf looks at).
    fs::remove(lab->path(1, local));
    script(5, "29 0 /var/adm/perf/pm123 -");
    r = agentperf();
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(rc(29))) << r.out << r.err;
    EXPECT_FALSE(fs::exists(lab->path(1, local)));
}

TEST_F(Gateway, BadInputIsRefusedOnTheConsole) {
    define("n2", 3, 0);
    ASSERT_TRUE(eventually([&] { return record(3) == "ActiveFlag=<16> CapMasks=0x0"; }))
        << record(3);
    const struct {
        int getId;
        std::string args1, args2;
        int code;
    } cases[] = {
        {5, "10ABCDE_2", "x", 22},
        {5, "9119-595_99XXXXX_2", "x", 22},
        {5, "9119-595_02ABCDE_3", "x", 28},
        {5, std::string(10000, 'a') + "_b_c", "x", 22},
        {5, "9119-595_02A/BCDE_2", "x", 22},
        {4, kPart, "x;rm", 22},
        {4, kPart, "x>y", 22},
        {9, kPart, "/etc/passwd", 22},
        {9, kPart, "../x", 22},
        {8, kPart + ";CMD_OPTIONS=a/b", "f", 22},
        {8, kPart, "../f", 22},
    };
    const std::string before = stubLog(2);
    for (const auto& c : cases) {
        const std::string out = info(c.getId, c.args1, c.args2);
        EXPECT_NE(std::string::npos, out.find(rc(c.code)))
            << c.getId << " " << c.args1.substr(0, 40) << " " << c.args2 << ": " << out;
    }
    const std::string asked = stubLog(2).substr(before.size());
    for (const char* q : {"GetServiceInfo 4", "GetServiceInfo 5", "GetServiceInfo 8",
                          "GetServiceInfo 7", "GetServiceInfo 9", "transferEEDFile"})
        EXPECT_EQ(std::string::npos, asked.find(q)) << asked;
}

}  // namespace

namespace {

// A microcode file of the console sent in chunks: 1, 2, ... and 65535 for
// the last (empty when the size is a multiple of 31744); a partition code
// ends the download with its text.
TEST_F(Gateway, MicrocodeDownloadInChunks) {
    fs::create_directories(lab->path(1, "/var/adm/tesmer/microcode"));
    const struct {
        size_t size;
        std::vector<std::string> chunks;
    } cases[] = {{70000, {"1|65535|bin:31744", "2|65535|bin:31744", "65535|65535|bin:6512"}},
                 {63488, {"1|65535|bin:31744", "2|65535|bin:31744", "65535|65535|bin:0"}}};
    for (const auto& c : cases) {
        const std::string file = "/var/adm/tesmer/microcode/m" + std::to_string(c.size);
        write_file(lab->path(1, file), std::string(c.size, 'm'));
        const size_t before = stubLog(2).size();
        const std::string out = info(7, kPart + ";perm=0644", file);
        EXPECT_NE(std::string::npos, out.find(rc(0))) << out;
        std::istringstream log(stubLog(2).substr(before));
        std::vector<std::string> sent;
        for (std::string l; std::getline(log, l);) {
            if (l.rfind("transferEEDFile " + file + "|2|;perm=0644||", 0) != 0) continue;
            // The last three elements: PkgNum, TotalPkg, Data.
            size_t at = l.size();
            for (int k = 0; k < 3; ++k) at = l.rfind('|', at - 1);
            sent.push_back(l.substr(at + 1));
        }
        EXPECT_EQ(c.chunks, sent) << stubLog(2);
    }
    write_file(lab->path(2, "/var/qv/psevent.mic"), "32");
    const std::string out = info(7, kPart, "/var/adm/tesmer/microcode/m70000");
    EXPECT_NE(std::string::npos, out.find("Data out of sequence!")) << out;
    for (const std::string& bad :
         {std::string("/var/adm/tesmer/other"), std::string("/var/adm/tesmer/microcode/../x")})
        EXPECT_NE(std::string::npos, info(7, kPart, bad).find(rc(22))) << bad;
}

}  // namespace
