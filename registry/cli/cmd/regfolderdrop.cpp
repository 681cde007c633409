// regfolderdrop: removes a registry directory (-R: with everything in it).
#include "srcli.h"

namespace {

void Run(int argc, char** argv) {
    srcli_run_path_command(argc, argv, "+hRTV", false, "sr_delete_directory",
                           [](char* path, bool recursive) {
                               return sr_delete_directory(srcli.tree, path, recursive ? 1 : 0);
                           },
                           {{22, 3, true}, {200, 5, true}, {201, 4, true}, {211, 6, true}});
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, 38, Run); }
