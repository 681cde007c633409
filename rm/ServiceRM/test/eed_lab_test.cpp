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

namespace {

const std::string kArea = "/var/vyt/gkt/sedata";
const std::string kRas = "/var/adm/ras";

class EedLab : public PartitionLab {
  protected:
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
    // A checkstop or plain "OS" event of partition 2 defined on the console
    // with the two paths of its node entry.
    void defineEvent(const std::string& code, const std::string& label, const std::string& general,
                     const std::string& checkstop) {
        const std::string node = "[OS,{\"9119-595\"},{\"02ABCDE\"},9119-595,02ABCDE," + code +
                                 ",\"Processor failure\",\"\",2,\"\",lpar2,AIX,\"" + stamp +
                                 "\",\"\",\"\",0,0,\"" + general + "\",\"" + checkstop + "\"]";
        const auto r = program(1, "resmaker",
                               {"Zyb.ServiceEvent::CallHomeCandidate::Yes::ErrLogLabel::" + label +
                                "::Nodes::{" + node + "}"});
        ASSERT_EQ(0, r.status) << r.out << r.err;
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
    const std::string stamp = [] {
        char now[32];
        const time_t t = time(nullptr);
        struct tm tm {};
        localtime_r(&t, &tm);
        strftime(now, sizeof now, "%m/%d/%Y %H:%M:%S", &tm);
        return std::string(now);
    }();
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
