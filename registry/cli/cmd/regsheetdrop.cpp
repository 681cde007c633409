// regsheetdrop: removes a registry table.
#include "srcli.h"

namespace {

void Run(int argc, char** argv) {
    srcli_run_path_command(argc, argv, "+hTV", true, "sr_delete_table",
                           [](char* path, bool) { return sr_delete_table(srcli.tree, path); },
                           {{22, 4, true}, {211, 6, true}, {400, 5, true}});
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, 32, Run); }
