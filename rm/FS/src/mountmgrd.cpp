// mountmgrd: the file-system resource manager "Zyb.FSRM", started by the hub
// through its resource-manager definition (subsystem "mountmgrd").  Its one
// class, Zyb.FileSystem, is made when the hub first binds it; its first
// harvest runs then.
#include "FileSystem.h"
#include "rmshell/Shell.h"

namespace mountmgrd {

namespace {
const rmshell::ClassFactory kFactories[] = {initFileSystem};
static_assert(sizeof kFactories / sizeof kFactories[0] == 1, "one factory per class of the table");
}  // namespace

}  // namespace mountmgrd

int main() { return rmshell::runDaemon(rmshell::kMountmgrdTable, mountmgrd::kFactories); }
