// evrespd's steps of main.
#include "EvrespdMain.h"

#include <cerrno>
#include <new>

#include "Association.h"
#include "Condition.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "rmf/RMErrors.h"

namespace evrespd {

namespace {
const char kFile[] = "rm/ER/evrespd";
}

const rmshell::ClassFactory kFactories[3] = {initEventResponse, initAssociation, initCondition};

EventResponseRccp* buildClasses(rmshell::ShellRmcp& rmcp) {
    static const char* const kSteps[3][2] = {{"Zyb.EventResponse", "new Zyb.EventResponse"},
                                             {"Zyb.Association", "new Zyb.Association"},
                                             {"Zyb.Condition", "new Zyb.Condition"}};
    telk_rmf::RMRccp* made[3] = {};
    for (int i = 0; i < 3; ++i) {
        cu_error_t* err = nullptr;
        made[i] = rmcp.createRCCP(const_cast<char*>(kSteps[i][0]), &err);
        if (err != nullptr) cu_rel_error_1(err);
        if (made[i] == nullptr)
            throw telk_rmf::RMOperError("main", __LINE__, kFile, kSteps[i][1], 0);
    }
    auto* responses = static_cast<EventResponseRccp*>(made[0]);
    responses->StartUp(static_cast<AssociationRccp*>(made[1]));
    return responses;
}

rmshell::Startup Startup() {
    rmshell::Startup s;
    s.newDaemon = [](const rmshell::DaemonTable& t) -> rmshell::ShellDaemon* {
        return new (std::nothrow) ZAziDaemon(t);
    };
    s.newRmcp = [](const rmshell::DaemonTable& t,
                   const rmshell::ClassFactory* f) -> rmshell::ShellRmcp* {
        return new (std::nothrow) ZAziRmcp(t, f);
    };
    s.beforeThreads = [](rmshell::ShellRmcp& rmcp) { buildClasses(rmcp); };
    return s;
}

}  // namespace evrespd
