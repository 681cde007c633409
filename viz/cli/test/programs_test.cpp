// The ten programs run as a user runs them, in the sandbox: their flag and
// operand errors, the hub stopped, and against the real monitord under the
// subsystem controller what the hub answers today (definitions, and the
// errors the programs find from definitions before they send a command).
// Golden outputs are in test/golden (QV_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "nodetabs/di_table.h"
#include "nodeutil/cu_ext.h"
#include "sandbox_support.h"

namespace {

const std::string kGolden = std::string(QV_CLI_TEST_DIR) + "/golden/";
const std::string kMechLib = "/var/qv/lib/testmech.so";
const std::string kSecCfg = "/var/qv/cfg/qvsec.cfg";
const std::string kKey = "/var/qv/testmech.key";
const std::string kScript = "/var/qv/testmech.script";
// The hub's start options that trace every command routed and every
// answer of a manager as a text line.
const std::string kTraceRouting = "-d routg=2 -d rmctrl=2";
// A handle of class Test.A (id 12) and one of Zyb.Sample (id 2).
const std::string kTestA = "0x000c 0x0000 0x00000001 0x00000002 0x00000003 0x00000004";
const std::string kSample = "0x0002 0x0000 0x00000001 0x00000002 0x00000003 0x00000005";

struct Ran {
    int status;
    std::string out, err;
};

// The program as a user starts it: argv[0] is its bare name.
Ran program(const std::string& name, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> e{"QV_SEC_CONFIG=" + kSecCfg, "QV_TESTMECH_SCRIPT=" + kScript,
                               "QV_CLI_QUOTE_STRING", "QV_MANAGEMENT_SCOPE", "QV_CONTACT"};
    e.insert(e.end(), env.begin(), env.end());
    qvtest::RunOptions o;
    o.program = bin(name);
    auto r = qvtest::run(argv, e, o);
    EXPECT_FALSE(r.timed_out) << name;
    return {r.status, r.out, r.err};
}

std::string golden(const std::string& file, const std::string& got) {
    if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) write_file(kGolden + file, got);
    return slurp(kGolden + file);
}

class Programs : public HubSuite {
  protected:
    static void SetUpTestSuite() {
        start_suite({"qvrmc"});
        fs::create_directories("/var/qv/lib");
        fs::copy_file(std::string(QV_LIB_DIR) + "/testmech.so", kMechLib,
                      fs::copy_options::overwrite_existing);
        write_file(kSecCfg, "10 test 99 " + kMechLib + " I\n");
        write_file(kKey, "programs test key");
        chmod(kKey.c_str(), 0600);
        write_file(kScript, "key " + kKey + "\n");
    }
    // The hub; `env` adds to its environment (the path that a manager's
    // start command is looked up in, for one), `args` are its options.
    std::unique_ptr<Daemon> hub(const std::string& env = "", const std::string& args = "") {
        auto d = std::make_unique<Daemon>("qvrmc", args,
                                          env + " QV_SEC_CONFIG=" + kSecCfg +
                                              " QV_TESTMECH_SCRIPT=" + kScript +
                                              " MONITORD_SESSION_TIMEOUT=6000");
        EXPECT_GT(d->pid(), 0) << d->start_output();
        // Serving once a program's session opens.
        EXPECT_TRUE(qvtest::eventually([] {
            return program("deflister", {"-c", "Test.B"}).status == 0;
        }));
        return d;
    }
};

// The first line of each program's usage text, its set's message 1.
struct Usage {
    const char* program;
    const char* first;
};
const Usage kUsages[] = {
    {"reslister", "Usage: To list information about a set of resources.\n"},
    {"resmaker", "Usage: To create one or more resources.\n"},
    {"reschanger",
     "Usage: To change the attributes of one or more resources or resource classes.\n"},
    {"resremover", "Usage: To delete one or more resources.\n"},
    {"actrunner", "Usage: To run actions against one or more resources or resource classes.\n"},
    {"resstarter", "Usage: To start or bring online one or more resources.\n"},
    {"resstopper", "Usage: To stop or bring offline one or more resources.\n"},
    {"resclearer",
     "Usage: To reset one or more resources which will take it out of the Failed-Offline "
     "state.\n"},
    {"cfgreloader", "Usage: To refresh the configuration of one or more resource classes.\n"},
    {"deflister", "Usage: To list definition of a resource or resource class.\n"},
};

TEST_F(Programs, ABadFlagPrintsMessage1AndTheUsage) {
    for (const Usage& u : kUsages) {
        for (const char* flag : {"-T", "-Q", "-V"}) {
            SCOPED_TRACE(std::string(u.program) + " " + flag);
            Ran r = program(u.program, {flag});
            EXPECT_EQ(3, r.status);
            EXPECT_EQ(std::string(u.program) + ": 2612-001 Not a recognized flag: " + flag + ".\n",
                      r.err);
            EXPECT_EQ(0u, r.out.rfind(u.first, 0)) << r.out;
            EXPECT_NE(std::string::npos, r.out.find(std::string("  ") + u.program + " [")) << r.out;
        }
        // -h (with an operand or without) and a command line without
        // operands print the usage alone: resmaker then ends with exit code
        // 3, the others with 0.
        const std::string name = u.program;
        const std::string operand = name == "resmaker"      ? "Cls::Name::x"
                                    : name == "cfgreloader" ? "-cCls"
                                    : name == "actrunner"   ? "-sCls::::Act"
                                                            : "-sCls::";
        const int usage_status = name == "resmaker" ? 3 : 0;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-h"}, std::vector<std::string>{},
              std::vector<std::string>{"-h", operand}}) {
            Ran r = program(u.program, args);
            EXPECT_EQ(usage_status, r.status) << u.program << " " << args.size();
            EXPECT_EQ("", r.err);
            EXPECT_EQ(0u, r.out.rfind(u.first, 0)) << r.out;
        }
    }
    // A flag that lacks its value is a bad flag too.
    Ran r = program("reslister", {"-s"});
    EXPECT_EQ(3, r.status);
    EXPECT_EQ("reslister: 2612-001 Not a recognized flag: -s.\n", r.err);
}

TEST_F(Programs, OperandErrorsFoundBeforeAnySession) {
    const struct {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string err;
        bool usage;  // the usage follows (no operand was left)
    } cases[] = {
        {"reslister",
         {"-s", "Cls"},
         4,
         "reslister: 2612-002 Not a recognized operand: Cls.\n",
         true},
        {"reslister",
         {"-o", "::r1"},
         4,
         "reslister: 2612-002 Not a recognized operand: ::r1.\n",
         true},
        {"reslister",
         {"-s", "Cls::", "stray"},
         4,
         "reslister: 2612-002 Not a recognized operand: stray.\n",
         false},
        {"reslister",
         {"-a", "*x", "-s", "Cls::"},
         5,
         "reslister: 2612-034 Syntax of wildcard (*x) in attribute list is not valid. \n",
         true},
        {"reslister",
         {"-r", "0x1 2"},
         5,
         "reslister: 2612-004 A resource handle must be entered using the following format:\n"
         "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n"
         "\"0x1 2\".\n",
         true},
        {"actrunner",
         {"-r", kTestA},
         5,
         "actrunner: 2612-016 An action name must be entered.\n",
         true},
        {"actrunner",
         {"-c", "Cls::a,,b::Act"},
         5,
         "ERROR::::5::::0::actrunner: 2612-362 The array value \",b\" does not have valid "
         "syntax.\n",
         true},
        {"resmaker",
         {"::Name::r1"},
         4,
         "resmaker: 2612-002 Not a recognized operand: ::Name::r1.\n",
         false},
        {"resmaker",
         {"Cls::Name"},
         5,
         "resmaker: 2612-036 An attribute name was specified without a value in operand "
         "\"Name\".\n",
         false},
        {"reschanger",
         {"-s", "Cls::::A::1::B"},
         5,
         "reschanger: 2612-036 An attribute name was specified without a value in operand "
         "\"A::1::B\".\n",
         true},
        {"resstarter",
         {"-r", kTestA + "::n1,,n2"},
         5,
         "ERROR::::5::::0::resstarter: 2612-362 The array value \",n2\" does not have valid "
         "syntax.\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
        Ran r = program(c.program, c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.usage, r.out.rfind("Usage: ", 0) == 0) << r.out;
    }
}

TEST_F(Programs, WithTheHubStoppedTheSessionErrorIsReported) {
    const std::string line =
        "ERROR::::5::mc_start_session::2::reslister: 2612-022 A session could not be "
        "established with the DIZ avorez on \"local_node\".\n";
    Ran r = program("reslister", {"-s", "Zyb.Sample::"});
    EXPECT_EQ(5, r.status);
    EXPECT_EQ(line, r.err);
    EXPECT_EQ("", r.out);
    // The contact named, and the output delimiter in the line.
    r = program("deflister", {"-D", "|", "-c", "*"}, {"QV_CONTACT=127.0.0.1"});
    EXPECT_EQ(5, r.status);
    EXPECT_EQ(
        "ERROR||5|mc_start_session|2|deflister: 2612-022 A session could not be established "
        "with the DIZ avorez on 127.0.0.1.\n",
        r.err);
}

TEST_F(Programs, DefinitionListingsFromTheClassDatabase) {
    auto d = hub();
    const struct {
        const char* file;
        std::vector<std::string> args;
    } cases[] = {
        {"deflister_c_all.txt", {"-c", "*"}},
        {"deflister_c_testa.txt", {"-c", "Test.A", "-q", "-c", "Test.B"}},
        // "*p" and a name it holds: each attribute once.
        {"deflister_c_attrs.txt", {"-e", "-c", "Test.A::*p::Load::Version"}},
        {"deflister_r_pd.txt", {"-r", "Test.A", "-d"}},
        {"deflister_r_names.txt", {"-q", "-r", "Test.A::State::Level::State"}},
        {"deflister_a.txt", {"-a", "Test.A", "-e", "-a", "Test.B"}},
        {"deflister_A.txt", {"-q", "-A", "Test.A"}},
        {"deflister_s.txt", {"-e", "-s", "Test.A::Where::Name", "-S", "Test.A::Version"}},
        {"deflister_x.txt", {"-q", "-x", "Test.A::Move", "-y", "Test.A::Move"}},
        {"deflister_o.txt", {"-o", "Test.A", "-o", "Zyb.Sample::reset::define"}},
        {"deflister_delim.txt", {"-D", ",", "-I", ":", "-r", "Test.B:Limit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Ran r = program("deflister", c.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(golden(c.file, r.out), r.out);
    }
    // Quoting every string.
    Ran r = program("deflister", {"-c", "Test.B"}, {"QV_CLI_QUOTE_STRING=1"});
    EXPECT_EQ(golden("deflister_quoted.txt", r.out), r.out);
    EXPECT_EQ(0u, r.out.rfind("\"Test.B\"::13::", 0)) << r.out;
}

TEST_F(Programs, ErrorsFoundFromDefinitionsSendNoCommand) {
    auto d = hub();
    const struct {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string err;  // standard error begins with it
        std::string out = "";
    } cases[] = {
        {"deflister",
         {"-o", "Zyb.Sample::start"},
         5,
         "deflister: 2612-363 The command argument name \"start\" is not valid for resource "
         "class Zyb.Sample.\n"},
        {"deflister", {"-s", "Test.A"}, 5, "deflister: 2612-367 An attribute name is required.\n"},
        {"deflister", {"-x", "Test.A"}, 5, "deflister: 2612-367 An attribute name is required.\n"},
        {"deflister",
         {"-r", "Test.A::Bogus"},
         5,
         "ERROR::Test.A::5::::0::deflister: 2612-018 Attribute name Bogus is not a valid "
         "attribute name.\n"},
        // The hub's own message of the class not defined.
        {"deflister",
         {"-c", "Bogus"},
         5,
         "ERROR::Bogus::5::mc_qdef_resource_class_bp::196610::2610-301 The resource class name "
         "Bogus is not defined.\n"},
        // Not found in the class list: message 10 with the class name.
        {"deflister",
         {"-a", "Bogus"},
         5,
         "ERROR::Bogus::5::::0::deflister: 2612-010 Resource class Bogus is not defined.\n"},
        // An action the class does not define, or not of that kind, is message 45; the
        // named actions it defines are still listed by -a.
        {"deflister",
         {"-x", "Test.A::Bogus::Move"},
         5,
         "ERROR::Test.A::5::::0::deflister: 2612-364 The action name specified is not defined "
         "for class Test.A.\n"},
        {"deflister",
         {"-Y", "Test.A::Move"},
         5,
         "ERROR::Test.A::5::::0::deflister: 2612-364 The action name specified is not defined "
         "for class Test.A.\n"},
        {"deflister",
         {"-a", "Test.A::Bogus::Move"},
         5,
         "ERROR::Test.A::5::::0::deflister: 2612-364 The action name specified is not defined "
         "for class Test.A.\n",
         "Move::::::{}::::2::{}::0::30::\n"},
        {"reslister",
         {"-r", kTestA + "::Name::Bogus"},
         5,
         "ERROR::" + kTestA +
             "::5::::0::reslister: 2612-018 Attribute name Bogus is not a valid "
             "attribute name.\n"},
        // A handle whose class id names no class: message 10 without a name.
        {"reslister",
         {"-r", "0x0009 0x0000 0x00000001 0x00000002 0x00000003 0x00000004"},
         5,
         "ERROR::0x0009 0x0000 0x00000001 0x00000002 0x00000003 0x00000004::5::::0::reslister: "
         "2612-010 Resource class  is not defined.\n"},
        {"actrunner",
         {"-c", "Test.A::::Bogus"},
         5,
         "ERROR::Test.A::5::::0::actrunner: 2612-364 The action name specified is not defined "
         "for class Test.A.\n"},
        {"actrunner",
         {"-r", kTestA + "::Move::Z::1"},
         5,
         "ERROR::" + kTestA +
             "::5::::0::actrunner: 2612-365 The action input argument name "
             "\"Z\" is not valid for action \"Move\" of resource class Test.A.\n"},
        {"actrunner",
         {"-e", "-r", kTestA + "::Move::X::abc"},
         5,
         "ERROR::" + kTestA +
             "::5::::0::actrunner: 2612-015 Error processing SD element X "
             "value abc.\n"},
        {"actrunner",
         {"-t", "-r", kTestA + "::Bogus::(QV_INT32)::5"},
         5,
         "ERROR::" + kTestA +
             "::5::::0::actrunner: 2612-364 The action name specified is not "
             "defined for class Test.A.\n"},
        {"actrunner",
         {"-t", "-r", kTestA + "::Move::QV_BOGUS::5"},
         5,
         "ERROR::" + kTestA +
             "::5::::0::actrunner: 2612-366 The specified string \"QV_BOGUS\" "
             "is not a recognized data type.\n"},
        {"resstarter",
         {"-r", kSample + "::n1::Force::1"},
         5,
         "resstarter: 2612-363 The command argument name \"Force\" is not valid for resource "
         "class Zyb.Sample.\n"},
        {"resclearer",
         {"-o", "Test.A::res1::::Force::1"},
         5,
         "resclearer: 2612-363 The command argument name \"Force\" is not valid for resource "
         "class Test.A.\n"},
        {"resstopper",
         {"-z", "-s", "Test.A::::Force::1"},
         5,
         "resstopper: 2612-363 The command argument name \"Force\" is not valid for resource "
         "class Test.A.\n"},
        {"resremover",
         {"-r", kTestA + "::Force::1"},
         5,
         "resremover: 2612-363 The command argument name \"Force\" is not valid for resource "
         "class Test.A.\n"},
        {"reschanger",
         {"-s", "Zyb.Sample::::Value::abc"},
         5,
         "ERROR::Zyb.Sample::::5::::0::reschanger: 2612-014 Error processing attribute Value "
         "value abc.\n"},
        // A number left empty is refused, never sent as 0.
        {"reschanger",
         {"-s", "Zyb.Sample::::Value::::Name::r"},
         5,
         "ERROR::Zyb.Sample::::5::::0::reschanger: 2612-014 Error processing attribute Value "
         "value .\n"},
        {"actrunner",
         {"-r", kTestA + "::Move::X::::Y::1"},
         5,
         "ERROR::" + kTestA +
             "::5::::0::actrunner: 2612-015 Error processing SD element X value .\n"},
        {"reschanger",
         {"-c", "Test.A::Bogus::1", "-c", "Test.A::Version::x1"},
         5,
         "ERROR::Test.A::5::::0::reschanger: 2612-018 Attribute name Bogus is not a valid "
         "attribute name.\n"
         "ERROR::Test.A::5::::0::reschanger: 2612-014 Error processing attribute Version value "
         "x1.\n"},
        {"resmaker",
         {"Zyb.Sample::Name::r1::Counter::5"},
         5,
         "ERROR::Zyb.Sample::Name::r1::Counter::5::5::::0::resmaker: 2612-018 Attribute name "
         "Counter is not a valid attribute name.\n"},
        {"resmaker",
         {"-e", "Test.A::Name::r1::::Z::1"},
         5,
         "resmaker: 2612-363 The command argument name \"Z\" is not valid for resource class "
         "Test.A.\n"},
        // The operand read before one that does not parse is still processed.
        {"resmaker",
         {"Test.A::Bogus::1", "::x"},
         5,
         "resmaker: 2612-002 Not a recognized operand: ::x.\n"
         "ERROR::Test.A::Bogus::1::5::::0::resmaker: 2612-018 Attribute name Bogus is not a "
         "valid attribute name.\n"},
        {"cfgreloader", {"-c", "Bogus", "-c", "Cls::x"}, 5, "ERROR::Bogus::5::mc_refresh_bp::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
        Ran r = program(c.program, c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(0u, r.err.rfind(c.err, 0)) << r.err;
        EXPECT_EQ(c.out, r.out);
    }
    // Both classes of cfgreloader are reported, each as the hub's error.
    Ran r = program("cfgreloader", {"-c", "Bogus", "-c", "Cls::x"});
    EXPECT_NE(std::string::npos, r.err.find("\nERROR::Cls::x::5::mc_refresh_bp::196610::"))
        << r.err;
    // -k stops at the first operand that fails.
    r = program("cfgreloader", {"-k", "-c", "Bogus", "-c", "Cls::x"});
    EXPECT_EQ(std::string::npos, r.err.find("Cls::x")) << r.err;
}

}  // namespace

// ---- commands a resource manager answers --------------------------------------------------

namespace {

const std::string kStubDir = "/var/qv/rmstub";
const std::string kB7 = "0x000d 0x0000 0x00000007 0x00000000 0x00000000 0x00000000";
const std::string kB8 = "0x000d 0x0000 0x00000008 0x00000000 0x00000000 0x00000000";
const std::string kB9 = "0x000d 0x0000 0x00000009 0x00000000 0x00000000 0x00000000";

// The hub's access list: root of this host may do everything.
void allow_root() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    write_file("/var/qv/cfg/qvrmc.acls", std::string("DEFAULT\n root@") + host + " * rwa\n");
}

// Test.B's manager FakeRM as rmstub answering from its table: a (Limit 5),
// b (no Limit: refused), c (Limit without a value now); b refuses its
// undefine; `more` lines added to its table.  The hub starts it on the
// first command.
void define_stub(const std::string& more = "") {
    fs::remove_all(kStubDir);
    fs::create_directories(kStubDir);
    write_file(kStubDir + "/table",
               "class 13\nname 13 0 Name\nname 13 1 Limit\nresource 13 7 0=string:a 1=int32:5\n"
               "resource 13 8 0=string:b\nresource 13 9 0=string:c 1=absent:\n"
               "noundefine 13 8\n" +
                   more);
    write_file(kRmDefs + "/FakeRM.mdef",
               "ResourceManager\n\tClassKey=1\n\tStopCommand=/bin/true\n\tStartTime=6000\n"
               "\tStartCommand=\"" +
                   bin("rmstub") + " FakeRM 1 --table " + kStubDir + "/table --calls " + kStubDir +
                   "/calls --ready " + kStubDir + "/ready --until " + kStubDir + "/until\"\n");
    allow_root();
}

// rmstub asked to end, and its connection with the hub closed (once more
// than before: a test may have had the hub drop it): the hub forked it and
// does not stop it.
void stop_stub() {
    const char closed[] = "rmctrl: FakeRM: connection on fd";
    const size_t before = count_of(trace_text(), closed);
    write_file(kStubDir + "/until", "");
    EXPECT_TRUE(qvtest::eventually([&] { return count_of(trace_text(), closed) > before; }));
}

// rmstub's calls (its log lines without time and thread) of these methods.
std::string calls_of(const std::vector<std::string>& methods) {
    std::string out;
    for (const std::string& line : qvtest::read_lines(kStubDir + "/calls")) {
        const size_t at = line.find(' ', line.find("tid="));
        if (at == std::string::npos) continue;
        const std::string call = line.substr(at + 1);
        for (const std::string& m : methods)
            if (call.rfind(m + " ", 0) == 0 || call == m) out += call + "\n";
    }
    return out;
}

struct Case {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out, err;
    std::vector<std::string> env = {};
};

void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.back());
        Ran r = program(c.program, c.args, c.env);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
    }
}

}  // namespace

// The listing of resources through the hub: their lines, the attribute a
// manager has no value of now ("**NA**" when named, left out when a
// wildcard brought it), a resource whose query fails skipped and reported.
TEST_F(Programs, ResourceListingsThroughTheHub) {
    define_stub();
    auto d = hub();
    const std::string na_405 =
        "ERROR::Test.B::::1::mc_query_p_handle_bp::262150::2610-405 Cannot obtain values for 1 "
        "persistent attributes.\n";
    run_cases({
        {"reslister", {"-s", "Test.B::"}, 0, kB7 + "\n" + kB8 + "\n" + kB9 + "\n", ""},
        {"reslister",
         {"-n", "-t", "-s", "Test.B::Name=='a'::Name::Limit"},
         0,
         "Name::QV_CHAR_PTR::a::Limit::QV_INT32::5\n",
         ""},
        // A handle without a list: its Name.
        {"reslister", {"-r", kB7}, 0, "a\n", ""},
        {"reslister", {"-s", "Test.B::::Name::Limit"}, 1, "a::5\nc::**NA**\n", na_405},
        {"reslister", {"-t", "-s", "Test.B::Name=='c'::Limit"}, 0, "QV_INT32::**NA**\n", ""},
        {"reslister", {"-s", "Test.B::Name=='c'::*p"}, 0, "c\n", ""},
        // -a holds for the operands after it only.
        {"reslister",
         {"-s", "Test.B::Name=='a'", "-a", "Limit", "-s", "Test.B::Name=='a'"},
         0,
         kB7 + "\n5\n",
         ""},
        {"reslister",
         {"-e", "-m", "-D", "|", "-s", "Test.B::Name=='a'::Name"},
         0,
         "Test.B::Name=='a'|Test.B|a\n",
         ""},
        {"reslister",
         {"-s", "Test.B::Name=='a'::Name::Limit"},
         0,
         "\"a\"::5\n",
         "",
         {"QV_CLI_QUOTE_STRING=1"}},
        // Dynamic attributes.  rmstub refuses to start monitoring Value (it
        // holds a string under that id) as not supported, which the query
        // reports; the manager stays connected and answers Op with the value
        // it holds under Op's id.
        {"reslister",
         {"-s", "Test.B::Name=='a'::Value"},
         1,
         "",
         "ERROR::Test.B::Name=='a'::1::mc_query_d_handle_bp::262162::2610-420 The dynamic "
         "attribute is not supported.\n"},
        {"reslister", {"-t", "-s", "Test.B::Name=='a'::Op"}, 0, "QV_INT32::5\n", ""},
        {"reslister",
         {"-s", "Test.B::Name=='zz'"},
         6,
         "",
         "ERROR::Test.B::Name=='zz'::6::::0::reslister: 2612-023 No resources found.\n"},
    });
    stop_stub();
}

// A selection that matches nothing: message 24 (2612-023) and exit code 6;
// under -i exit code 6 only, and with -e the operand text and the delimiter
// on a line of their own.  Nothing matched under -i is no failure for -k.
TEST_F(Programs, NothingMatchedUnderMinusIIsExitCode6Only) {
    define_stub();
    auto d = hub();
    const std::string none = "Test.B::Name=='zz'";
    const struct {
        const char* program;
        std::string tail;  // what the program needs after the selection
    } programs[] = {
        {"reslister", ""},  {"resremover", ""}, {"reschanger", "::Limit::1"}, {"resstarter", ""},
        {"resstopper", ""}, {"resclearer", ""}, {"actrunner", "::Echo"},
    };
    std::vector<Case> cases;
    for (const auto& p : programs) {
        const std::string operand = none + p.tail;
        cases.push_back({p.program, {"-i", "-s", operand}, 6, "", ""});
        cases.push_back({p.program, {"-e", "-i", "-s", operand}, 6, none + "::\n", ""});
        cases.push_back(
            {p.program,
             {"-s", operand},
             6,
             "",
             "ERROR::" + none + "::6::::0::" + p.program + ": 2612-023 No resources found.\n"});
    }
    cases.push_back(
        {"reslister", {"-k", "-i", "-s", none, "-s", "Test.B::Name=='a'"}, 6, kB7 + "\n", ""});
    run_cases(cases);
    EXPECT_EQ("", calls_of({"UndefineResources", "Online", "Offline", "Reset", "SetAttributeValues",
                            "InvokeAction"}));
    stop_stub();
}

// Commands that change resources, each shown by what rmstub was asked and
// by a listing after it.
TEST_F(Programs, CommandsReachTheManagerThroughTheHub) {
    define_stub();
    auto d = hub();
    const std::string b10 = "0x000d 0x0000 0x0000000a 0x00000000 0x00000000 0x00000000";
    const std::string refused =
        "::1::mc_set_handle_bp::65542::2610-806 The specified attribute identifier is not a "
        "valid value.\n";
    run_cases({
        {"reschanger", {"-s", "Test.B::Name=='a'::Limit::7"}, 0, kB7 + "\n", ""},
        {"reslister", {"-s", "Test.B::Name=='a'::Limit"}, 0, "7\n", ""},
        // b and c refuse Limit: reported, their handles not printed.
        {"reschanger",
         {"-s", "Test.B::::Limit::9"},
         1,
         kB7 + "\n",
         "ERROR::Test.B::" + refused + "ERROR::Test.B::" + refused},
        // Of two attributes one is refused, the other changed.
        {"reschanger",
         {"-s", "Test.B::Name=='b'::Name::bb::Limit::9"},
         1,
         "",
         "ERROR::Test.B::Name=='b'" + refused},
        {"reslister", {"-s", "Test.B::Name!='a'::Name"}, 0, "bb\nc\n", ""},
        {"resmaker", {"Test.B::Name::d::Limit::3"}, 0, b10 + "\n", ""},
        {"resmaker",
         {"-m", "-e", "Test.B::Name::e::Limit::4"},
         0,
         "Test.B::Name::e::Limit::4::Test.B::0x000d 0x0000 0x0000000b 0x00000000 0x00000000 "
         "0x00000000\n",
         ""},
        {"reslister", {"-s", "Test.B::Name=='d'::Name::Limit"}, 0, "d::3\n", ""},
        {"resstarter", {"-r", kB7}, 0, kB7 + "\n", ""},
        {"resstopper", {"-s", "Test.B::Name=='a'"}, 0, kB7 + "\n", ""},
        {"resstopper", {"-z", "-s", "Test.B::Name=='a'"}, 0, kB7 + "\n", ""},
        {"resclearer", {"-o", "Test.B::a"}, 0, kB7 + "\n", ""},
        {"cfgreloader", {"-c", "Test.B", "-c", "Test.B"}, 0, "", ""},
    });
    EXPECT_EQ(
        "SetAttributeValues 7 1=int32:7\nSetAttributeValues 7 1=int32:9\n"
        "SetAttributeValues 8 1=int32:9\nSetAttributeValues 9 1=int32:9\n"
        "SetAttributeValues 8 0=string:bb 1=int32:9\n"
        "DefineResource 13 sd - 0=string:d 1=int32:3\nDefineResource 13 sd - 0=string:e "
        "1=int32:4\nOnline 7 nodes sd -\nOffline 7 opt 0 sd -\nOffline 7 opt 1 sd -\n"
        "Reset 7 sd -\nRefreshConfig 13\nRefreshConfig 13\n",
        calls_of({"SetAttributeValues", "DefineResource", "Online", "Offline", "Reset",
                  "RefreshConfig"}));

    // A name that would widen the selection selects nothing; then every
    // resource in one group, b refusing.
    run_cases({
        {"resremover",
         {"-o", "Test.B::x' || Name!='"},
         6,
         "",
         "ERROR::Test.B::x' || Name!='::6::::0::resremover: 2612-023 No resources found.\n"},
        {"resremover",
         {"-s", "Test.B::"},
         1,
         kB7 + "\n" + kB9 + "\n" + b10 + "\n" +
             "0x000d 0x0000 0x0000000b 0x00000000 0x00000000 0x00000000\n",
         "ERROR::Test.B::::1::mc_undefine_resources_bp::65544::2610-808 The specified resource "
         "class or resource handle was not valid.\n"},
        {"reslister", {"-s", "Test.B::"}, 0, kB8 + "\n", ""},
    });
    // Each resource reached its manager once; none for the hostile name.
    std::string undefines = calls_of({"UndefineResources"});
    for (const char* word : {" 7\n", " 8\n", " 9\n", " 10\n", " 11\n"})
        EXPECT_EQ(1u, count_of(undefines, std::string("UndefineResources 13 sd -") + word))
            << undefines;
    EXPECT_EQ(5u, count_of(undefines, "\n")) << undefines;
    stop_stub();
}

// An action of Test.B run through the hub: rmstub echoes its input, which
// is printed by the column rules of -t, -b and -e.
TEST_F(Programs, ActionsRunThroughTheHub) {
    define_stub();
    auto d = hub();
    const std::string echo = "::Echo::X::5::Tag::hi";
    run_cases({
        {"actrunner", {"-r", kB7 + echo}, 0, kB7 + "::X::5::Tag::hi\n", ""},
        {"actrunner",
         {"-t", "-r", kB7 + "::Echo::(QV_INT32)::5::(QV_CHAR_PTR)::hi"},
         0,
         kB7 + "::QV_INT32::5::QV_CHAR_PTR::hi\n",
         ""},
        {"actrunner", {"-b", "-r", kB7 + echo}, 0, "Echo::" + kB7 + "::X::5::Tag::hi\n", ""},
        // Only -e: the operand and three delimiters.
        {"actrunner", {"-e", "-r", kB7 + echo}, 0, kB7 + "::::::" + kB7 + "::X::5::Tag::hi\n", ""},
        // An element not given is sent empty.
        {"actrunner",
         {"-b", "-e", "-s", "Test.B::Name=='a'::Echo::X::5"},
         0,
         "Test.B::Name=='a'::::Echo::" + kB7 + "::X::5::Tag::\n",
         ""},
    });
    const std::string hi = "InvokeAction 7 1 sd 2 int32:5 string:hi\n";
    EXPECT_EQ(hi + hi + hi + hi + "InvokeAction 7 1 sd 2 int32:5 string:\n",
              calls_of({"InvokeAction"}));
    stop_stub();
}

// ---- samplerm's Zyb.Sample --------------------------------------------------------------

namespace {

const std::string kNoSample =
    "ERROR::Zyb.Sample::::6::::0::reslister: 2612-023 No resources found.\n";

// samplerm as installed, with the hub's access list.
std::string define_sample() {
    allow_root();
    return install_samplerm();
}

// Serving once a listing reaches it (it has no resources yet).
::testing::AssertionResult sample_serving() {
    Ran r;
    if (qvtest::eventually([&] {
            r = program("reslister", {"-s", "Zyb.Sample::"});
            return r.status == 6 && r.err == kNoSample;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "reslister: " << r.status << " " << r.err << slurp("/var/qv/samplerm.out")
           << slurp("/var/qv/IW/log/mc/default") << status_text() << sh(bin("subsysls") + " -a");
}

// The lines of a listing in order: a manager answers its resources in an
// order of its own.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines = qvtest::lines_of(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The one line of a program's output without its newline; empty when the
// output is not one line.
std::string only_line(const std::string& out) {
    const auto lines = qvtest::lines_of(out);
    return lines.size() == 1 && out.back() == '\n' ? lines[0] : std::string();
}

std::string host_name() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

}  // namespace

// Zyb.Sample's resources made, listed, changed and removed through the hub
// by samplerm: the handles are the manager's own (of the subdivided class
// 2), so each case reads them from an earlier output.  The routing and
// manager response lines are traced at level 2.
TEST_F(Programs, SampleResourcesThroughTheHub) {
    auto d = hub(define_sample(), kTraceRouting);
    ASSERT_TRUE(sample_serving());
    Ran r = program("resmaker", {"Zyb.Sample::Name::r1::Value::5"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    const std::string r1 = only_line(r.out);
    ASSERT_TRUE(std::regex_match(r1, std::regex("0x6002 0x0000( 0x[0-9a-f]{8}){4}"))) << r.out;
    // -m -e: the operand, the class and the handle.
    const std::string made = "Zyb.Sample::Name::r2::Value::6::Zyb.Sample::";
    r = program("resmaker", {"-m", "-e", "Zyb.Sample::Name::r2::Value::6"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    ASSERT_EQ(0u, r.out.rfind(made, 0)) << r.out;
    const std::string r2 = only_line(r.out).substr(made.size());
    ASSERT_EQ(r1.size(), r2.size()) << r.out;
    EXPECT_NE(r1, r2);

    const std::string nodes = "::{" + host_name() + "}";
    const std::vector<std::string> both = sorted_lines(r1 + "\n" + r2 + "\n");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } listings[] = {
        // Without a list: the handle alone, named and typed with -n -t.
        {{"-n", "-t", "-s", "Zyb.Sample::"},
         sorted_lines("ResourceHandle::QV_RSRC_HANDLE_PTR::" + r1 +
                      "\nResourceHandle::QV_RSRC_HANDLE_PTR::" + r2 + "\n")},
        // The node name list the hub makes of the manager's node ids.
        {{"-s", "Zyb.Sample::::Name::Value::NodeNameList"},
         sorted_lines("r1::5" + nodes + "\nr2::6" + nodes + "\n")},
        // A handle without a list: its Name and, of a subdivided class, its
        // nodes.
        {{"-r", r2}, {"r2" + nodes}},
    };
    for (const auto& l : listings) {
        SCOPED_TRACE(l.args.back());
        r = program("reslister", l.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(l.lines, sorted_lines(r.out));
    }
    run_cases({
        {"reschanger", {"-s", "Zyb.Sample::Name=='r1'::Value::7"}, 0, r1 + "\n", ""},
        {"reslister", {"-s", "Zyb.Sample::Name=='r1'::Name::Value"}, 0, "r1::7\n", ""},
        {"reslister", {"-s", "Zyb.Sample::Value>6::Name"}, 0, "r1\n", ""},
        // samplerm's class has no control operations.
        {"resstarter",
         {"-s", "Zyb.Sample::Name=='r2'"},
         1,
         "",
         "ERROR::Zyb.Sample::Name=='r2'::1::mc_online_bp::65552::2610-816 Control operations "
         "are not supported for the specified resource.\n"},
    });
    // A dynamic attribute: Counter, a counter the hub reads from the
    // manager's segment.
    r = program("reslister", {"-t", "-s", "Zyb.Sample::Name=='r1'::Counter"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("QV_INT32::[0-9]+\n"))) << r.out;

    // Every resource in one command group: both undefine commands are in the
    // hub at once (two command blocks routed together), and each reaches the
    // manager once.
    const size_t mark = trace_text().size();
    r = program("resremover", {"-s", "Zyb.Sample::"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(both, sorted_lines(r.out));
    const std::string trace = trace_text().substr(mark);
    // Each line follows the command's routing record (id 64, its values on
    // lines of their own).
    EXPECT_TRUE(std::regex_search(trace, std::regex("routg: ctb 0 flags 0x20002009 kind 4 class 2\n"
                                                    "[^\n]* id=0x00000040\n(\\s+\\[[^\n]*\n)*"
                                                    "[^\n]* routg: ctb 1 flags 0x20002009 kind 4 "
                                                    "class 2\n")))
        << trace;
    EXPECT_EQ(2u, count_of(trace, "rmctrl: samplerm: response 0x400e ")) << trace;
    run_cases({{"reslister", {"-s", "Zyb.Sample::"}, 6, "", kNoSample}});
    stop_samplerm();
}

// Commands over both managers: a refresh of two classes, and a start on a
// node the hub knows (the node name list becomes that node's id).
TEST_F(Programs, CommandsOverTwoManagers) {
    define_stub();
    auto d = hub(define_sample(), kTraceRouting);
    ASSERT_TRUE(sample_serving());
    const size_t mark = trace_text().size();
    run_cases({
        {"cfgreloader", {"-c", "Zyb.Sample", "-c", "Test.B"}, 0, "", ""},
        {"resstarter", {"-r", kB7 + "::" + host_name()}, 0, kB7 + "\n", ""},
        {"resstarter",
         {"-r", kB7 + "::n1"},
         1,
         "",
         "ERROR::" + kB7 +
             "::1::mc_online_bp::196677::2610-377 A command argument specified the node name "
             "n1, but this is not a configured node name.\n"},
    });
    const std::string trace = trace_text().substr(mark);
    EXPECT_EQ(1u, count_of(trace, "rmctrl: samplerm: response 0x400f ")) << trace;
    const std::string calls = calls_of({"RefreshConfig", "Online"});
    EXPECT_TRUE(
        std::regex_match(calls, std::regex("RefreshConfig 13\nOnline 7 nodes [0-9]+ sd -\n")))
        << calls;
    stop_samplerm();
    stop_stub();
}

// A manager answering that its class is served on another node: the hub
// consumes the redirected answer (the manager keeps its connection) and,
// the command being a client's of a globalized class, answers it "not
// available on this node"; nothing is sent further.  The other node is a
// managed node of this control point, so the hub knows its id.
TEST_F(Programs, ARedirectedAnswerIsNotAvailableOnThisNode) {
    define_stub();
    write_file(kStubDir + "/table", slurp(kStubDir + "/table") +
                                        "class 14\nredirect 14 RefreshConfig 0x2222\n"
                                        "redirect 14 EnumerateResources 0x2222\n");
    fs::create_directories("/var/qv/cfg");
    // The later tests' hub is no control point again, whatever fails here.
    struct NoDomainAfter {
        ~NoDomainAfter() {
            fs::remove("/var/qv/cfg/qvrmc.isdd");
            fs::remove("/var/qv/cfg/qvrmc.mntbl");
        }
    } no_domain_after;
    ASSERT_EQ(0, di_set_dd_1());
    uint64_t local = 0;
    ASSERT_EQ(0, cu_get_node_id_1(&local));
    {
        di_table_handle_t h = nullptr;
        ASSERT_EQ(0, di_init_table_1(DI_TABLE_OP_REPLACE, &h));
        const std::string here = host_name();
        const char* n1[] = {here.c_str()};
        const char* n2[] = {"n2"};
        const char* a1[] = {"127.0.0.1"};
        const char* a2[] = {"127.0.0.22"};
        EXPECT_EQ(0, di_mn_table_entry_1(h, local, "tok1", n1, 1, a1, 1));
        EXPECT_EQ(0, di_mn_table_entry_1(h, 0x2222, "tok2", n2, 1, a2, 1));
        ASSERT_EQ(0, di_refresh_table_1(h));
        di_free_table_1(h);
    }
    {
        auto d = hub();
        const size_t mark = trace_text().size();
        const std::string not_here =
            "2610-426 The specified resource or resource class is not currently available on "
            "node " +
            host_name() + ".\n";
        run_cases({
            {"cfgreloader",
             {"-c", "Test.C"},
             1,
             "",
             "ERROR::Test.C::1::mc_refresh_bp::262164::" + not_here},
            {"reslister",
             {"-s", "Test.C::"},
             1,
             "",
             "ERROR::Test.C::::1::mc_enumerate_resources_bp::262164::" + not_here},
            {"cfgreloader", {"-c", "Test.B"}, 0, "", ""},
        });
        const std::string trace = trace_text().substr(mark);
        EXPECT_EQ(2u, count_of(trace, "redirected to node id 0x0000000000002222")) << trace;
        EXPECT_EQ(std::string::npos, trace.find("protocol error")) << trace;
        EXPECT_EQ(0u, count_of(trace, "rmctrl: FakeRM: connection on fd")) << "kept";
        EXPECT_EQ("RefreshConfig 14\nRefreshConfig 13\n", calls_of({"RefreshConfig"}));
        stop_stub();
    }
}

// ---- class actions and command arguments --------------------------------------------------

// A class action whose answer rmstub's table gives: that answer, whatever
// the input, which is still recorded.
TEST_F(Programs, AClassActionAnswersWhatTheStubsTableGives) {
    define_stub("answer 13 1 int32:3 string:busy\n");
    auto d = hub();
    const std::string node = host_name();
    run_cases({
        {"actrunner", {"-c", "Test.B::::Ping::X::5::Tag::hi"}, 0, node + "::X::3::Tag::busy\n", ""},
        {"actrunner", {"-c", "Test.B::::Ping"}, 0, node + "::X::3::Tag::busy\n", ""},
    });
    EXPECT_EQ("InvokeClassAction 13 1 sd 2 int32:5 string:hi\nInvokeClassAction 13 1 sd -\n",
              calls_of({"InvokeClassAction"}));
    stop_stub();
}

// Test.B's class action Ping, which rmstub echoes: each response's node
// name stands where a resource action prints the handle, the optional
// columns as for resource actions; an action is looked up only among the
// actions of its kind.
TEST_F(Programs, ClassActionsRunThroughTheHub) {
    define_stub();
    auto d = hub();
    const std::string node = host_name();
    const std::string ping = "Test.B::::Ping::X::5::Tag::hi";
    const std::string not_valid =
        "2610-806 The specified attribute identifier is not a valid value.\n";
    run_cases({
        {"actrunner", {"-c", ping}, 0, node + "::X::5::Tag::hi\n", ""},
        {"actrunner",
         {"-t", "-c", "Test.B::::Ping::(QV_INT32)::5::(QV_CHAR_PTR)::hi"},
         0,
         node + "::QV_INT32::5::QV_CHAR_PTR::hi\n",
         ""},
        {"actrunner",
         {"-n", "-b", "-c", ping},
         0,
         "Test.B::Ping::" + node + "::X::5::Tag::hi\n",
         ""},
        // The operand text is the class: node names, action and pairs are
        // not part of it.
        {"actrunner", {"-e", "-c", ping}, 0, "Test.B::::::" + node + "::X::5::Tag::hi\n", ""},
        // The local node by name; an element not given is sent empty.
        {"actrunner", {"-c", "Test.B::" + node + "::Ping::X::6"}, 0, node + "::X::6::Tag::\n", ""},
        // Without pairs no input is sent; the echo is a value of no elements.
        {"actrunner", {"-e", "-c", "Test.B::::Ping"}, 0, "Test.B::::::" + node + "\n", ""},
        // A node the hub does not know is refused by the hub, not sent.
        {"actrunner",
         {"-c", "Test.B::n1::Ping::X::1"},
         1,
         "",
         "ERROR::Test.B::1::mc_invoke_class_action_bc::196677::2610-379 An invoke class action "
         "command argument specified the node name n1, but this is not a configured node name.\n"},
        // A manager that ran the action in part (rmstub: X 0) answers its
        // values and an error: the error is reported, the values of a
        // class action still printed; a resource action's are not.
        {"actrunner",
         {"-c", "Test.B::::Ping::X::0::Tag::hi"},
         1,
         node + "::X::0::Tag::hi\n",
         "ERROR::Test.B::1::mc_invoke_class_action_bc::65542::" + not_valid},
        {"actrunner",
         {"-r", kB7 + "::Echo::X::0::Tag::hi"},
         1,
         "",
         "ERROR::" + kB7 + "::1::mc_invoke_action_bc::65542::" + not_valid},
        // The manager's refusal (rmstub refuses a negative X) is reported;
        // with -e nothing is echoed after an error.
        {"actrunner",
         {"-e", "-c", "Test.B::::Ping::X::-1"},
         1,
         "",
         "ERROR::Test.B::1::mc_invoke_class_action_bc::65542::" + not_valid},
        {"actrunner",
         {"-r", kB7 + "::Echo::X::-1"},
         1,
         "",
         "ERROR::" + kB7 + "::1::mc_invoke_action_bc::65542::" + not_valid},
        // A resource action is not a class action, nor the other way round.
        {"actrunner",
         {"-c", "Test.B::::Echo::X::1"},
         5,
         "",
         "ERROR::Test.B::5::::0::actrunner: 2612-364 The action name specified is not defined for "
         "class Test.B.\n"},
        {"actrunner",
         {"-r", kB7 + "::Ping::X::1"},
         5,
         "",
         "ERROR::" + kB7 +
             "::5::::0::actrunner: 2612-364 The action name specified is not defined for class "
             "Test.B.\n"},
    });
    const std::string hi = "InvokeClassAction 13 1 sd 2 int32:5 string:hi\n";
    EXPECT_EQ(hi + hi + hi + hi +
                  "InvokeClassAction 13 1 sd 2 int32:6 string:\nInvokeClassAction 13 1 sd -\n"
                  "InvokeClassAction 13 1 sd 2 int32:0 string:hi\nInvokeAction 7 1 sd 2 int32:0 "
                  "string:hi\n"
                  "InvokeClassAction 13 1 sd 2 int32:-1 string:\nInvokeAction 7 1 sd 2 int32:-1 "
                  "string:\n",
              calls_of({"InvokeClassAction", "InvokeAction"}));
    stop_stub();
}

// The arguments of online, offline and reset, each command with its own
// definition: what reached the manager, and another command's argument
// refused before any command is sent.
TEST_F(Programs, CommandArgumentsReachTheManager) {
    define_stub();
    auto d = hub();
    const auto not_argument = [](const std::string& program, const std::string& name) {
        return program + ": 2612-363 The command argument name \"" + name +
               "\" is not valid for resource class Test.B.\n";
    };
    run_cases({
        {"deflister",
         {"-o", "Test.B::online::offline::reset"},
         0,
         "online::Delay::QV_INT32::0\noffline::Why::QV_CHAR_PTR::0\nreset::Level::QV_UINT32::0\n"
         "reset::Note::QV_CHAR_PTR::1\n",
         ""},
        {"resstarter", {"-r", kB7 + "::::Delay::3"}, 0, kB7 + "\n", ""},
        {"resstarter", {"-t", "-s", "Test.B::Name=='a'::::(QV_INT32)::4"}, 0, kB7 + "\n", ""},
        // A node list and arguments together.
        {"resstarter", {"-r", kB7 + "::" + host_name() + "::Delay::2"}, 0, kB7 + "\n", ""},
        {"resstopper", {"-z", "-r", kB7 + "::Why::done"}, 0, kB7 + "\n", ""},
        {"resstopper", {"-o", "Test.B::a::::Why::x"}, 0, kB7 + "\n", ""},
        {"resclearer", {"-o", "Test.B::a::::Level::2::Note::x"}, 0, kB7 + "\n", ""},
        // An element not given is sent empty.
        {"resclearer", {"-r", kB7 + "::Level::1"}, 0, kB7 + "\n", ""},
        {"resclearer", {"-r", kB7 + "::Delay::1"}, 5, "", not_argument("resclearer", "Delay")},
        {"resstopper", {"-r", kB7 + "::Level::1"}, 5, "", not_argument("resstopper", "Level")},
        {"resstarter", {"-r", kB7 + "::::Why::x"}, 5, "", not_argument("resstarter", "Why")},
    });
    const std::string calls = calls_of({"Online", "Offline", "Reset"});
    EXPECT_TRUE(std::regex_match(
        calls, std::regex("Online 7 nodes sd 1 int32:3\nOnline 7 nodes sd 1 int32:4\n"
                          "Online 7 nodes [0-9]+ sd 1 int32:2\n"
                          "Offline 7 opt 1 sd 1 string:done\nOffline 7 opt 0 sd 1 string:x\n"
                          "Reset 7 sd 2 uint32:2 string:x\nReset 7 sd 2 uint32:1 string:\n")))
        << calls;
    stop_stub();
}
