// libFuzzer target: single client commands of any served code through the
// command table's validation, and the formatting or the refusal body that
// follows, against the test classes' database.  Every read of a command
// must stay inside it (the input is copied into a buffer of its exact
// length); a protocol error is a valid outcome, a crash or a sanitizer
// finding is not.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mcd_cdb.h"
#include "mcd_validate.h"

namespace {

std::vector<uint16_t> served_rows;

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) std::abort();
    const std::string bin = dir_of(exe);
    const std::string classes = dir_of(__FILE__) + "/classes";
    std::system("rm -rf /var/qv/cdefs && mkdir -p /var/qv/cdefs /var/qv/IW/cfg");
    for (const char* d : {"FakeRM.desc", "samplerm.desc"})
        if (run({bin + "/cdbfixture", "--cdef", classes + "/" + d, "/var/qv/cdefs"}) != 0)
            std::abort();
    if (run({bin + "/classdbgen", classes + "/class_ids"},
            {"VIZ_CLASSDBGEN_INPUT_DIRECTORY=/var/qv/cdefs",
             "VIZ_CLASSDBGEN_OUTPUT_DIRECTORY=/var/qv/IW/cfg",
             "VIZ_CLASSDBGEN_OUTPUT_FILENAME=mc.cdb"}) != 0)
        std::abort();
    get_CDB_version_from_CDB();
    if (read_reloc_cdb() != 0) std::abort();
    init_locale_info();
    // Subdivided classes, so validation goes past the routing style.
    for (uint32_t i = 0; i <= CDB_max_class_id; ++i)
        if (rsrc_class_ctrl_ptrs[i] != nullptr) rsrc_class_ctrl_ptrs[i]->head.props |= 0x200E;
    for (uint16_t r = 0; r < kCmdTableRows; ++r)
        if (cmd_vgf_funcs[r].validate != nullptr) served_rows.push_back(r);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 33 || size > (1u << 20)) return 0;
    // The first byte chooses the command, the rest is the command itself.
    const CmdTableRow& row = cmd_vgf_funcs[served_rows[data[0] % served_rows.size()]];
    const size_t len = size - 1;
    std::unique_ptr<uint8_t[]> cmd(new uint8_t[len]);
    std::memcpy(cmd.get(), data + 1, len);
    qv::put_le32(cmd.get(), static_cast<uint32_t>(len));
    qv::put_le32(cmd.get() + 4, row.code);
    lccb s{};
    s.flags = kLccbScopeLocal;
    ValidationContext vc{mccdb::kNoClass, 0};
    void* result = nullptr;
    const uint32_t rc = row.validate(&s, cmd.get(), &result, &vc);
    if (rc == 0x20001) {
        if (result != nullptr) std::abort();
        return 0;
    }
    if (rc != 0) {
        std::vector<uint8_t> rsp(row.rsp_size, 0);
        if (row.fill_rejected != nullptr) row.fill_rejected(cmd.get(), rsp.data());
        mcp_free_ced(static_cast<ced*>(result));
        return 0;
    }
    if (row.format != nullptr) {
        ctb* c = alloc_ctb(1, daemon_locale_info, daemon_locale_len, nullptr,
                           kCtbClientCmd | vc.flags | kLccbScopeLocal);
        row.format(cmd.get(), result, c, 1);
        c->outstanding = 0;
        row.free_data(result);
        if (free_ctb_check(c) != 1) std::abort();
    } else {
        row.free_data(result);
    }
    return 0;
}
