/*
 * evrespd's start: the class control points in their order, the command
 * queue and the association class's start, before the dispatch thread.
 * A test builds the same classes without a hub through buildClasses.
 */
#ifndef EVRESPD_EVRESPDMAIN_H
#define EVRESPD_EVRESPDMAIN_H

#include "EventResponse.h"
#include "rmshell/Shell.h"

namespace evrespd {

/* The class list, in the order of the table's class names. */
extern const rmshell::ClassFactory kFactories[3];

/* The three classes made through the control point's createRCCP, in the
 * order "Zyb.EventResponse", "Zyb.Association", "Zyb.Condition", then the
 * response class's start; throws telk_rmf::RMOperError naming the step that
 * failed.  Returns the response class. */
EventResponseRccp* buildClasses(rmshell::ShellRmcp& rmcp);

/* The daemon's steps of main. */
rmshell::Startup Startup();
inline int runEvrespd(const rmshell::Startup& s) {
    return rmshell::runDaemon(rmshell::kEvrespdTable, kFactories, s);
}

}  // namespace evrespd

#endif
