// Conditions behind the real hub: monitord (subsystem "qvrmc") starts
// evrespd and the sensor manager cmdgauged from their definition files;
// conditions are defined with resmaker on a sensor whose value a test file
// gives, checked by the hub itself, watched by a client of EventOccurred
// (sensorwatch), their MonitorStatus read with reslister and their
// registration asked with the event-status query (actrunner), across a
// restart of the hub and on the daemon's own class.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "evnode.h"
#include "sandbox_support.h"
#include "sensor_node.h"

namespace {

namespace fs = std::filesystem;
using sensornode::program;

const std::string kZaziOut = "/var/qv/evrespd.out";
const std::string kSensor = "Zyb.Sensor::Name=='gauge'";

std::string DaemonTrace() { return sh(bin("ringdump") + " /var/qv/IW/log/mc/Zyb.ZAZI/trace 2>&1"); }

// A client of the hub that watches one expression until it is ended.
class Watch {
  public:
    Watch(const std::string& className, const std::string& name, const std::string& expression) {
        const std::string out = "/var/qv/watch." + std::to_string(++count_);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(bin("sensorwatch").c_str(), "sensorwatch", "-c", className.c_str(), "-k", "Name",
                  name.c_str(), expression.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        out_ = out;
    }
    ~Watch() { stop(); }
    bool registered() {
        return qvtest::eventually(
            [&] { return qvtest::slurp(out_).find("registered::") != std::string::npos; });
    }
    std::string output() const { return qvtest::slurp(out_); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

  private:
    static inline int count_ = 0;
    pid_t pid_ = -1;
    std::string out_;
};

class ConditionsHub : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QV_TIME_SCALE", "0.05", 1);
        ASSERT_EQ("", sensornode::prepare(master_, "0.05"));
        // evrespd beside cmdgauged, its 30-s retry scaled, and both classes'
        // descriptions in the database.
        const std::string out =
            sh(bin("subsysadd") + " -s evrespd -u 0 -o " + kZaziOut + " -e " + kZaziOut +
               " -i /dev/null -p /usr/bin/env -a 'QV_TIME_SCALE=0.05 QV_SEC_CONFIG=" +
               sensornode::kSecConfig + " " + bin("evrespd") + "' -O -K");
        ASSERT_TRUE(out.find("has been added") != std::string::npos ||
                    out.find("0513-075") != std::string::npos)
            << out;
        auto r = qvtest::run({bin("cdbfixture"), "--cdef",
                              std::string(QV_SOURCE_DIR) + "/viz/mcconfig/classdefs/Zyb.ZAZI.desc",
                              "/var/qv/product/cdefs"});
        ASSERT_EQ(0, r.status) << r.err;
        r = qvtest::run(
            {bin("classdbgen"), std::string(QV_SOURCE_DIR) + "/viz/mcconfig/qv_class_ids"},
            {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/product/cdefs",
             "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/product",
             "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"});
        ASSERT_EQ(0, r.status) << r.err;
    }
    static void TearDownTestSuite() { qvtest::stop_controller(master_); }

    void SetUp() override {
        sensornode::fresh();
        for (const char* d : {"/var/qv/IW/log/mc/Zyb.ZAZI", "/var/qv/IW/run/mc/Zyb.ZAZI"})
            fs::create_directories(d);
        fs::copy_file(std::string(QV_SOURCE_DIR) + "/viz/mcconfig/rmdefs/Zyb.ZAZI.mdef",
                      kRmDefs + "/Zyb.ZAZI.mdef");
        unlink(kZaziOut.c_str());
        sensornode::writeFile("gauge", "Int32=1\n");
    }
    void TearDown() override {
        hub_.reset();
        EXPECT_TRUE(stopped("qvrmc"));
        for (const char* s : {"evrespd", "cmdgauged"}) {
            EXPECT_TRUE(qvtest::eventually([&] {
                const std::string st = sh(bin("subsysls") + " -s " + s);
                if (st.find("active") != std::string::npos &&
                    st.find("inoperative") == std::string::npos)
                    sh(bin("subsyshalt") + " -s " + s);
                return st.find("inoperative") != std::string::npos;
            })) << s;
        }
        EXPECT_EQ("", qvtest::sanitizer_report(kZaziOut));
    }

    // The hub, with both managers started by it, and the sensor.
    void hub() {
        hub_ = std::make_unique<Daemon>("qvrmc", "", sensornode::hubEnvironment("0.05"));
        ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
        ASSERT_TRUE(qvtest::eventually([] {
            // 6: no resources yet, but the class answers; any other code
            // (a session the hub did not take yet, 5) is not an answer.
            auto answers = [](const char* cls) {
                const int s = program("reslister", {"-s", cls}).status;
                return s == 0 || s == 6;
            };
            return answers("Zyb.Condition::") && answers("Zyb.Sensor::");
        })) << qvtest::slurp(kZaziOut);
        auto r = program("resmaker", {"Zyb.Sensor::Name::gauge::Command::" +
                                      sensornode::fakeSensor("gauge") + "::RefreshInterval::10"});
        ASSERT_EQ(0, r.status) << r.err;
    }

    static std::string field(const std::string& selection, const std::string& attribute) {
        auto r = program("reslister", {"-s", "Zyb.Condition::" + selection + "::" + attribute});
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return r.status == 0 ? out : "error " + r.err;
    }
    // MonitorStatus's Status of the condition ("[Status,{names},{codes}]").
    static std::string status(const std::string& name) {
        return field("Name=='" + name + "'", "MonitorStatus");
    }
    // The event-status query's answer: 312 while not registered, 0 once
    // the hub answers it without error.
    static std::string query(const std::string& name) {
        auto r =
            program("actrunner", {"-s", "Zyb.Condition::Name=='" + name + "'::QueryEventStatus"});
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // "HANDLE::Result::N"
        const size_t at = out.rfind("::");
        return r.status == 0 && at != std::string::npos ? out.substr(at + 2) : "error " + r.err;
    }

    static inline pid_t master_ = -1;
    std::unique_ptr<Daemon> hub_;
};

TEST_F(ConditionsHub, DefinedThroughTheHubWhichChecksTheExpressions) {
    hub();
    auto r = program("resmaker", {"Zyb.Condition::Name::c1::ResourceClass::Zyb.Sensor::"
                                  "EventExpression::Int32 > 5::RearmExpression::Int32 <= 5::"
                                  "Severity::2"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Int32", field("Name=='c1'", "DynamicAttribute"));
    EXPECT_EQ("2", field("Name=='c1'", "Severity"));
    const std::string nodes = field("Name=='c1'", "NodeIDs");
    EXPECT_EQ('{', nodes.front()) << nodes;
    EXPECT_NE("{}", nodes);

    const struct {
        const char* name;
        std::string operand, message;
    } refused[] = {
        {"a bad EventExpression",
         "Zyb.Condition::Name::c2::ResourceClass::Zyb.Sensor::EventExpression::Int32 >",
         "2636-063"},
        {"an expression over no attribute of the class",
         "Zyb.Condition::Name::c2::ResourceClass::Zyb.Sensor::EventExpression::Nothing > 1",
         "2636-063"},
        {"an unknown ResourceClass",
         "Zyb.Condition::Name::c2::ResourceClass::Zyb.Nowhere::EventExpression::Int32 > 5",
         "2636-063"},
        {"a name in use",
         "Zyb.Condition::Name::c1::ResourceClass::Zyb.Sensor::EventExpression::Int32 > 5",
         "2636-050 The condition name \"c1\" already exists."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        r = program("resmaker", {c.operand});
        EXPECT_NE(0, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err << DaemonTrace();
    }
    EXPECT_EQ("c1", field("", "Name")) << "nothing else stored";

    // A node name is a name in the node clause the hub checks, whatever it
    // ends in: a trailing backslash escaped the clause's closing quote, and
    // the hub refused a selection the client never wrote.
    r = program("resmaker", {"Zyb.Condition::Name::c3::ResourceClass::Zyb.Sensor::"
                             "EventExpression::Int32 > 5::ManagementScope::4::NodeNames::{x\\}"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{x\\}", field("Name=='c3'", "NodeNames"));
    r = program("resremover", {"-s", "Zyb.Condition::Name=='c3'"});
    EXPECT_EQ(0, r.status) << r.err;

    // A set of a registration attribute is checked by the hub too.
    r = program("reschanger", {"-s", "Zyb.Condition::Name=='c1'::EventExpression::Int32 >"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2636-063")) << r.err;
    EXPECT_EQ("Int32 > 5", field("Name=='c1'", "EventExpression"));
    r = program("reschanger", {"-s", "Zyb.Condition::Name=='c1'::Name::c1"});
    EXPECT_EQ(0, r.status) << "a rename to its own name: " << r.err;
}

TEST_F(ConditionsHub, AClientOfEventOccurredRegistersItAcrossARestartOfTheHub) {
    hub();
    auto r = program("resmaker", {"Zyb.Condition::Name::hot::ResourceClass::Zyb.Sensor::"
                                  "EventExpression::Int32 > 5::RearmExpression::Int32 <= 5::"
                                  "SelectionString::Name=='gauge'"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("312", query("hot")) << "not registered without a reason";
    {
        Watch client("Zyb.Condition", "hot", "EventOccurred.Occurred == 1");
        ASSERT_TRUE(client.registered()) << client.output();
        EXPECT_TRUE(qvtest::eventually([] { return query("hot") == "0"; })) << query("hot");
        EXPECT_EQ(0u, status("hot").find("[2,")) << status("hot");

        // The hub killed and started again: the client's session went with
        // it, and so its reason; a client of the new hub registers the
        // condition on evrespd's new session.
        ASSERT_EQ(0, kill(hub_->pid(), SIGKILL));
        ASSERT_TRUE(qvtest::eventually([&] { return hub_->ended(); }));
    }
    hub_ = std::make_unique<Daemon>("qvrmc", "", sensornode::hubEnvironment("0.05"));
    ASSERT_GT(hub_->pid(), 0) << hub_->start_output();
    ASSERT_TRUE(qvtest::eventually([] { return query("hot") == "312"; })) << query("hot") << "\n"
                                                                          << DaemonTrace();
    Watch again("Zyb.Condition", "hot", "EventOccurred.Occurred == 1");
    ASSERT_TRUE(again.registered()) << again.output();
    EXPECT_TRUE(qvtest::eventually([] { return query("hot") == "0"; })) << query("hot") << "\n"
                                                                        << DaemonTrace();
    EXPECT_EQ(0u, status("hot").find("[2,")) << status("hot");
}

// A condition on the daemon's own class: the hub's check and the
// registration ask the daemon about its conditions while it waits for them.
TEST_F(ConditionsHub, AConditionOnTheConditionsThemselvesIsDefinedAndRegistered) {
    hub();
    auto r = program("resmaker", {"Zyb.Condition::Name::self::ResourceClass::Zyb.Condition::"
                                  "EventExpression::MonitorStatus.Status > 0"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("MonitorStatus", field("Name=='self'", "DynamicAttribute"));
    Watch client("Zyb.Condition", "self", "EventOccurred.Occurred == 1");
    ASSERT_TRUE(client.registered()) << client.output();
    EXPECT_TRUE(qvtest::eventually([] { return query("self") == "0"; })) << query("self");
    EXPECT_EQ(0u, status("self").find("[2,")) << status("self");
}

}  // namespace
