// The standard attribute operations of Zyb.AuditLog as the hub sends them,
// ids and types as given (what no client can send through the real hub,
// which checks names and types against the class database first): the fake
// hub plays the hub for logkeepd under the real controller, and every answer
// is read back as the hub would read it.
#include <regex>

#include "audit_support.h"
#include "fakehub/control.h"

namespace {

using namespace audittest;

// The stored log TEST (subsystem 0) has the handle auditreg gives its first
// row: class 40, id words 0x7e570001 1 0x5eed 40.
const char kGroups[] = R"(
group bind-classes
  target 1/0/0/0
  cmd 0x4002 u32:2 u16:0 u16:40 u16:41
end
group bind-log                # the hub's reference 9
  target 2/0/40/0
  cmd 0x400b u32:1 u32:40 u32:0x7e570001 u32:1 u32:0x5eed u32:40 u32:9
end
group get-class               # an invalid id, Variety, Variety again
  target 2/0/40/0
  cmd 0x4013 u32:3 u32:5 u32:0 u32:0
end
group get                     # an invalid id, Name twice
  target 3/0/40/0
  cmd 0x4013 u32:3 u32:99 u32:0 u32:0
end
group get-none
  target 3/0/40/0
  cmd 0x4013 u32:0
end
group set                     # 99, read-only SubsystemId, MaxSize as int32, RetentionPeriod 5
  target 3/0/40/0
  cmd 0x4014 u32:0 u32:0 u32:4 u32:0 u32:99 u32:3 u64:1 u32:9 u32:3 u64:4 u32:8 u32:2 u64:3 u32:7 u32:3 u64:5
end
group get-limits              # RetentionPeriod, MaxSize
  target 3/0/40/0
  cmd 0x4013 u32:2 u32:7 u32:8
end
group set-class               # an invalid id, the read-only Variety
  target 2/0/40/0
  cmd 0x4014 u32:0 u32:0 u32:2 u32:0 u32:4 u32:3 u64:1 u32:0 u32:3 u64:2
end
group notify                  # MaxSize
  target 3/0/40/0
  cmd 0x401e u32:1 u32:8
end
group monitor                 # RecordsAdded and ConfigChanged
  target 3/0/40/0
  cmd 0x4020 u32:0 u32:2 u16:0 u16:0 u32:1 u16:0 u16:0 u32:0
end
group unmonitor-idle          # RecordsRemoved, not monitored
  target 3/0/40/0
  cmd 0x4021 u32:0 u32:1 u32:2
end
group monitor-class           # ResourceDefined
  target 2/0/40/0
  cmd 0x4020 u32:0 u32:1 u16:0 u16:0 u32:0
end
group select-none
  target 2/0/40/0
  cmd 0x4007 str:Name=="nothing"
end
group select-test
  target 2/0/40/0
  cmd 0x4007 str:Name=="TEST"
end
group enumerate
  target 2/0/40/0
  cmd 0x4006
end
)";

class StandardOps : public LogkeepdSuite {
  protected:
    void SetUp() override {
        LogkeepdSuite::SetUp();
        auditreg::store({{"TEST", 0}}, {{"TEST", 1, {{"Who", auditfix::kString}}}});
        std::vector<auditfix::Record> records(2);
        for (int i = 0; i < 2; ++i) {
            records[size_t(i)].time = 1700000000000000LL + i;
            records[size_t(i)].sequence = i + 1;
            records[size_t(i)].templateId = 1;
            records[size_t(i)].fields = {auditfix::text("w")};
        }
        write_bytes(kLog, auditfix::write(records, 2).bytes);
        std::ofstream("/var/qv/ops.groups") << kGroups;
        hub_ = fakehub::start_hub(bin("fakehubd"),
                                  {"-R", "Zyb.AuditRM:0", "-G", "/var/qv/ops.groups"});
        ASSERT_GT(hub_, 0);
        ASSERT_TRUE(start());
        ASSERT_TRUE(ctl_.request("rm-wait-dump 2")) << ctl_.error();
        seen_ = 2;  // the connection and the manager's hello
    }
    void TearDown() override {
        stop();
        EXPECT_TRUE(fakehub::stop_hub(hub_));
        LogkeepdSuite::TearDown();
    }
    // The answer to a group, with each error's text, catalogue and number.
    std::string answer(const std::string& group) {
        const std::string line = ctl_.run_answer(group, seen_);
        if (line.rfind("(none)", 0) == 0) return line;
        // A text value shows as its place in the answer: "text".
        static const std::regex kText(":8=[0-9]+ ");
        return std::regex_replace(line.substr(line.find(' ', 5) + 1), kText, ":8=text ");
    }
    pid_t hub_ = -1;
    size_t seen_ = 0;
    fakehub::Control ctl_;
};

TEST_F(StandardOps, AnswersIdByIdAndCompletesEveryRequest) {
    const std::string cat = " cat=Zyb.AuditRM.cat/1/";
    const std::string invalid =
        "err=0x18000 \"2639-000 Attribute identifier is not valid.\\n\"" + cat + "1";
    const std::string readOnly =
        "err=0x10005 \"2639-005 Attribute \"%1$s\" is read-only and cannot be set.\\n\"" + cat +
        "5";
    // The manager library answers an enable already in effect, and a stop of
    // an attribute not monitored, itself (the hub sends neither).
    const std::string library =
        "err=0x10006 \"2610-806 The specified attribute identifier is not a valid value.\\n\" "
        "cat=qv_rm.cat/1/7";
    const struct {
        const char* group;
        std::string answer;
    } cases[] = {
        {"bind-classes", "R 0x4002 final idx=0 t=1/0/0 [class=40 ok] [class=41 ok]"},
        {"bind-log", "R 0x400b final idx=0 t=2/40/0 [h=2119630849 class=40 tok=0 ref=9 ok]"},
        // Class: each refusal at once (the invalid id, the repeated one),
        // then the value read.
        {"get-class", "R 0x4013 final idx=0 t=2/40/0 [5:0=0 " + invalid +
                          "] [0:0=0 err=0x18004 \"2639-006 Attribute \"%1$s\" appears in request "
                          "more than once.\\n\"" +
                          cat + "6] [0:3=1 ok]"},
        // Resource: the invalid id, the value twice.
        {"get",
         "R 0x4013 final idx=0 t=3/40/0 [99:0=0 " + invalid + "] [0:8=text ok] [0:8=text ok]"},
        {"get-none", "R 0x4013 final idx=0 t=3/40/0"},
        // Three refused, and the good value written.
        {"set", "R 0x4014 final idx=0 t=3/40/0 [99 " + invalid + "] [9 " + readOnly +
                    "] [8 err=0x18005 \"2639-007 The value specified for attribute \"%1$s\" has "
                    "the wrong data type.\\n\"" +
                    cat + "7]"},
        {"get-limits", "R 0x4013 final idx=0 t=3/40/0 [7:3=5 ok] [8:3=1 ok]"},
        {"set-class", "R 0x4014 final idx=0 t=2/40/0 [4 " + invalid + "] [0 " + readOnly + "]"},
        // The value reported once.
        {"notify", "R 0x401e final idx=0 t=3/40/0 [8:3=1 ok]"},
        {"notify", "R 0x401e final idx=0 t=3/40/0 [8:0=0 " + library + "]"},
        {"monitor", "R 0x4020 final idx=0 t=3/40/0 [1 cell=-1 fl=0 ok] [0 cell=-1 fl=0 ok]"},
        {"unmonitor-idle", "R 0x4021 final idx=0 t=3/40/0 [2 " + library + "]"},
        {"monitor-class", "R 0x4020 final idx=0 t=2/40/0 [0 cell=-1 fl=0 ok]"},
        // Only the completion for a selection that matches nothing.
        {"select-none", "R 0x4007 final idx=0 t=2/40/0 ok n=0"},
        {"select-test", "R 0x4007 final idx=0 t=2/40/0 ok n=1"},
        {"enumerate", "R 0x4006 final idx=0 t=2/40/0 ok n=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(c.answer, answer(c.group));
    }
}

}  // namespace
