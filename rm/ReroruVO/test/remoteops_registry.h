// The command table of remoteopsdrv.  Each source file of the driver adds
// its commands with a file-scope registrar:
//
//   static remoteops::Registrar reg("empty", "", runEmpty);
//
// The driver runs one command per invocation ("remoteopsdrv NAME ARGS..."):
// the command prints its answer lines on standard output and returns the
// exit status.
#pragma once

#include <string>
#include <vector>

namespace telk_rmf {
class RMErrorList;
}

namespace remoteops {

using Command = int (*)(const std::vector<std::string>& args);

struct Registrar {
    Registrar(const char* name, const char* usage, Command run);
};

// The list's error count ("errors N"), then one "error NAME: TEXT" line
// per line of its composite error's text.
void printErrors(telk_rmf::RMErrorList& list);

}  // namespace remoteops
