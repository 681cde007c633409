// The registry commands against the registry face they run on: rows added
// one `regrecadd` per row and listed by one `regrowshow -s`, next to the same
// rows added and listed through the face in this process (the cost of a
// process, a mount and a parse per command); then the value reader's and
// printer's rates per type.  The ratio of the commands to the face is last.
//   srcli_bench [rows] [dir]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "srcli.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

std::string gBin;

// Runs a command of the build to its end, its output to /dev/null.
int Command(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const std::string program = gBin + "/" + argv[0];
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Figures {
    double add, show;  // seconds for all rows
};

Figures Face(const std::string& home, unsigned rows) {
    sr_opaque_handle_t tree = 0, t = 0, result = 0;
    sr_open_tree(&tree, 0, nullptr, nullptr);
    if (sr_mount_local_tree(tree, const_cast<char*>("/SR"), const_cast<char*>(home.c_str()), 1))
        std::abort();
    sr_column_t c[2];
    std::memset(c, 0, sizeof c);
    c[0] = {const_cast<char*>("Id"), QV_INT32, SR_PRIMARY_KEY, {}, nullptr, 0};
    c[1] = {const_cast<char*>("Name"), QV_CHAR_PTR, SR_STANDARD, {}, nullptr, 0};
    if (sr_create_table(tree, const_cast<char*>("/SR/Face"), c, 2, &t) != 0) std::abort();
    char* names[2] = {c[0].name, c[1].name};
    qv_data_type_t types[2] = {QV_INT32, QV_CHAR_PTR};
    Figures f{};
    auto start = Clock::now();
    for (unsigned i = 0; i < rows; ++i) {
        std::string name = "name" + std::to_string(i);
        qv_value_t v[2];
        v[0].val_int32 = int32_t(i);
        v[1].ptr_char = name.data();
        qv_value_t* p[2] = {&v[0], &v[1]};
        if (sr_add_row(t, names, p, types, 2) != 0) std::abort();
    }
    f.add = Seconds(start);
    start = Clock::now();
    if (sr_select(t, nullptr, 0, &result, nullptr) != 0) std::abort();
    sr_table_metadata_t* md = nullptr;
    sr_get_table_metadata(result, 1, &md);
    std::string out;
    for (uint32_t r = 0; r < md->number_of_rows; ++r) {
        for (uint32_t col = 1; col < md->number_of_columns; ++col) {
            qv_value_t v;
            if (sr_get_field_by_index(result, int(r), md->column_definitions[col].name, &v) != 0)
                std::abort();
            if (col > 1) out += "::";
            srcli_format_value(out, md->column_definitions[col].type, &v);
            srcli_free_registry_value(md->column_definitions[col].type, &v);
        }
        out += '\n';
    }
    f.show = Seconds(start);
    sr_free_table_metadata(md);
    sr_close_table(result);
    sr_close_table(t);
    sr_unmount_directory(tree, const_cast<char*>("/SR"));
    sr_close_tree(tree);
    return f;
}

Figures Commands(unsigned rows) {
    if (Command({"regsheetnew", "/Cmd::col::Id::type::int32::qual::pk::col::Name::type::S"}))
        std::abort();
    Figures f{};
    auto start = Clock::now();
    for (unsigned i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        if (Command({"regrecadd", "/Cmd::Id::" + n + "::Name::name" + n}) != 0) std::abort();
    }
    f.add = Seconds(start);
    start = Clock::now();
    if (Command({"regrowshow", "-s", "/Cmd"}) != 0) std::abort();
    f.show = Seconds(start);
    return f;
}

// Values read and printed per second, per type.
void ValueRates() {
    std::vector<char> block(sizeof(sr_sd_def_t) + sizeof(sr_typed_field_t));
    auto* sd = reinterpret_cast<sr_sd_def_t*>(block.data());
    sd->number_of_fields = 2;
    sd->fields[0] = {QV_INT32, const_cast<char*>("n")};
    sd->fields[1] = {QV_CHAR_PTR, const_cast<char*>("s")};
    const std::pair<qv_data_type_t, const char*> samples[] = {
        {QV_INT32, "-123456"},
        {QV_UINT64, "0xfedcba9876543210"},
        {QV_FLOAT64, "3.141592"},
        {QV_CHAR_PTR, "\"a quoted, text\""},
        {QV_BINARY_PTR, "0x00112233445566778899aabbccddeeff"},
        {QV_RSRC_HANDLE_PTR, "0x1 0x2 0x3 0x4 0x5 0x6"},
        {QV_SD_PTR, "[7,seven]"},
        {QV_INT32_ARRAY, "{1,2,3,4,5,6,7,8,9,10}"},
        {QV_SD_PTR_ARRAY, "{[1,a],[2,b],[3,\"c,d\"]}"},
    };
    const unsigned n = 100000;
    std::printf("%-16s %14s %14s\n", "type", "reads/s", "prints/s");
    for (const auto& [type, text] : samples) {
        std::vector<qv_value_t> values(n);
        const std::string input = text;
        auto start = Clock::now();
        for (unsigned i = 0; i < n; ++i)
            if (srcli_text_to_value(&values[i], input, type, sd) != 0) std::abort();
        const double read = n / Seconds(start);
        std::string out;
        start = Clock::now();
        for (unsigned i = 0; i < n; ++i) {
            out.clear();
            srcli_format_value(out, type, &values[i]);
        }
        const double print = n / Seconds(start);
        for (qv_value_t& v : values) srcli_free_value(type, &v);
        std::printf("%-16s %14.0f %14.0f\n", srcli_print_datatype(type).c_str(), read, print);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned rows = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 10000;
    namespace fs = std::filesystem;
    gBin = fs::canonical("/proc/self/exe").parent_path().string();
    const std::string dir =
        argc > 2 ? argv[2] : (fs::temp_directory_path() / "srcli_bench").string();
    fs::remove_all(dir);
    fs::create_directories(dir + "/face");
    fs::create_directories(dir + "/cmd");
    char* args[] = {argv[0], nullptr};
    srcli_init(1, args, 30);
    ValueRates();
    const Figures face = Face(dir + "/face", rows);
    ::setenv("QV_SR_FS_HOME", (dir + "/cmd").c_str(), 1);
    ::unsetenv("QV_SR_CURRENT_DIRECTORY");
    const Figures cmd = Commands(rows);
    fs::remove_all(dir);
    std::printf("%u rows           %14s %14s\n", rows, "face", "commands");
    std::printf("add, per row     %12.1fus %12.1fus\n", face.add * 1e6 / rows,
                cmd.add * 1e6 / rows);
    std::printf("list all rows    %12.1fms %12.1fms\n", face.show * 1e3, cmd.show * 1e3);
    std::printf("ratio commands/face: add %.1f, list %.1f\n", cmd.add / face.add,
                cmd.show / face.show);
    return 0;
}
