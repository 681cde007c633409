// Compiled into every test program that runs in the sandbox.  Such a
// program makes, fills and removes the system's fixed paths ("/var/qv",
// "/opt/vyt/bin", "/etc/objrepos" ...) and starts daemons on the fixed
// ports: run by hand outside the sandbox it would do all that on the host,
// so it refuses before its first case (a listing of its cases still runs).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kOutside =
    "this test program uses the system's fixed paths and runs only in the sandbox: "
    "tools/sandbox %s [options]\n";

class SandboxOnly : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* sandbox = std::getenv("QV_SANDBOX");
        if (sandbox != nullptr && std::strcmp(sandbox, "1") == 0) return;
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) std::strcpy(self, "PROGRAM");
        std::fprintf(stderr, kOutside, self);
        std::fflush(stderr);
        _exit(2);
    }
};

[[maybe_unused]] ::testing::Environment* const kGuard =
    ::testing::AddGlobalTestEnvironment(new SandboxOnly);

}  // namespace
