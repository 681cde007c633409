// regdirshow: lists a registry directory (-R: and everything below it).
#include "srcli.h"

namespace {

const int kSet = 31;

void Run(int argc, char** argv) {
    bool recursive = false;
    const bool read = srcli_read_options(argc, argv, "+D:hRTV", [&](int c, const char* arg) {
        if (c == 'R') return (recursive = true);
        return srcli_take_separator(srcli.pOutSeparator, "-D", arg, {"-R", "-T", "-V", "-h"});
    });
    if (!read) {
        srcli_usage();
        return;
    }
    std::string operand, path;
    if (!srcli_single_operand(argc, argv, false, operand)) return;
    if (srcli.bVerbose) {
        srcli_output_message(kSet, 3, srcli_default_text(kSet, 3), {operand});
        srcli_disp_env_var();
    }
    // Messages name a relative directory below the registry current one.
    std::string named = operand;
    if (srcli_is_relative(operand))
        named = srcli.pCurrDirectory + (srcli.pCurrDirectory == "/" ? "" : "/") + operand;
    if (!srcli_start_work(operand, operand, path, named)) return;
    sr_entry_metadata_t* list = nullptr;
    int count = 0;
    const int rc = srcli_call("sr_get_directory_list", [&] {
        return sr_get_directory_list(srcli.tree, path.data(), recursive ? 1 : 0, &list, &count);
    });
    if (rc != 0) {
        srcli_check_main("sr_get_directory_list", rc, {{22, 4, true}, {200, 5, true}}, named);
        return;
    }
    if (count <= 0) {
        // Nothing to print; the registry still handed out an (empty) list.
        if (list != nullptr) sr_free_directory_list(list, 0);
        return;
    }
    if (srcli.bVerbose) srcli_output_message(kSet, 2, srcli_default_text(kSet, 2), {named});
    std::string out;
    for (int i = 0; i < count; ++i) {
        // A recursive listing names each directory once as an entry and
        // again as the container in front of what lies below it: the
        // entry's own line is the one kept.
        if (list[i].type == SR_DIRECTORY_CONTAINER) continue;
        out += list[i].name != nullptr ? list[i].name : "";
        if (list[i].type == SR_DIRECTORY) out += '/';
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    srcli_call("sr_free_directory_list", [&] { return sr_free_directory_list(list, count); });
}

}  // namespace

int main(int argc, char** argv) { return srcli_main(argc, argv, kSet, Run); }
