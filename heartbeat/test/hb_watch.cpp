// A pulseclient subscriber for the lab tests: subscribes to the deaths and
// joins of all nodes and all adapters and prints one line per notification,
// read through the group-record accessors:
//   node death|join N... ffdc=ID
//   adapter death|join A=INCARNATION[r]...   (r: died because removed)
//   ffdc ID
#include <stdio.h>

#include <memory>
#include <string>

#include "pulseclient/hb_client.h"

int main() {
    auto nodes = std::make_unique<Hb_Subscription_Group>();
    auto adapters = std::make_unique<Hb_Subscription_Group>();
    if (hb_add_all_nodes_to_subscription_group(nodes.get()) != Hb_Success ||
        hb_subscribe("nodes", nodes.get(), HB_EVENT_DEATH | HB_EVENT_JOIN) != Hb_Success ||
        hb_add_all_adapters_to_subscription_group(adapters.get()) != Hb_Success ||
        hb_subscribe("adapters", adapters.get(), HB_EVENT_DEATH | HB_EVENT_JOIN) != Hb_Success) {
        printf("error %d\n", hb_get_errno());
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    auto group = std::make_unique<Hb_Group>();
    for (;;) {
        int events = 0;
        char name[32];
        Hb_Seq_Num seq;
        if (hb_get_event_message(nullptr, &events, name, group.get(), &seq) != Hb_Success) {
            printf("error %d\n", hb_get_errno());
            fflush(stdout);
            if (hb_get_errno() == 16) return 1;
            continue;
        }
        std::string line;
        const char* what = events == HB_EVENT_DEATH  ? "death"
                           : events == HB_EVENT_JOIN ? "join"
                                                     : "other";
        if (events == HB_EVENT_FFDC_ID) {
            line = std::string("ffdc ") + group->Hb_ffdc_id;
        } else if (group->Hb_group_type == Hb_Node_Group) {
            line = std::string("node ") + what;
            short n;
            for (Hb_Rc rc = hb_get_first_node(group.get(), &n); rc == Hb_Success;
                 rc = hb_get_next_node(group.get(), &n))
                line += " " + std::to_string(n);
            char id[43] = {};
            if (hb_get_FFDC_id(group.get(), id) == Hb_Success) line += std::string(" ffdc=") + id;
        } else {
            line = std::string("adapter ") + what;
            Hb_Adapter_Identifier a;
            for (Hb_Rc rc = hb_get_first_adapter(group.get(), &a); rc == Hb_Success;
                 rc = hb_get_next_adapter(group.get(), &a))
                line += " " + std::to_string(a.Hb_adapter_number) + "=" +
                        std::to_string(a.Hb_incarnation) + (a.Hb_died_because_removed ? "r" : "");
        }
        printf("%s\n", line.c_str());
        fflush(stdout);
    }
}
