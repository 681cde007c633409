// regfoldernew: makes a registry directory (-p: with its missing parents).
#include "srcli.h"

namespace {

void Run(int argc, char** argv) {
    srcli_run_path_command(
        argc, argv, "+hpTV", false, "sr_create_directory",
        [](char* path, bool parents) {
            return sr_create_directory(srcli.tree, path, SR_PERSISTENT, parents ? 1 : 0);
        },
        {{22, 3, true}, {31, 6, true}, {206, 6, true}, {200, 5, true}, {203, 4, true}});
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, 37, Run); }
