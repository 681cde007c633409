// The tie-breakers' device modules through the SCSI generic driver's
// stand-in (platform/sgshim, preloaded by the test's environment): the
// address of a disk, reservations held by this and another node, a disk
// that matches no device, time-outs, vanished and moved devices, the
// commands sent; the Operator and Fail modules, the tokenizer and the
// switch adapters.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "tb_modules.h"

namespace {

// The program runs again with the shim preloaded (and the sanitizer told
// that a library comes ahead of its runtime) before any test.
const bool g_preloaded = [] {
    const char* preload = getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "sgshim") != nullptr) return true;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char*> args;
    for (size_t i = 0; i < all.size(); i += std::strlen(&all[i]) + 1) args.push_back(&all[i]);
    args.push_back(nullptr);
    setenv("LD_PRELOAD", QV_SGSHIM_LIB, 1);
    setenv("ASAN_OPTIONS", qvtest::asan_options_for_preload().c_str(), 1);
    execv("/proc/self/exe", args.data());
    return false;
}();

std::string hostName() {
    char h[256] = {};
    gethostname(h, sizeof h - 1);
    return h;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// A shim directory of its own per test: this host's map and the LUN owner.
class ScsiModule : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_preloaded) GTEST_SKIP() << "the SCSI shim could not be preloaded";
        char pattern[] = "/tmp/tbmodules.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        setenv("QV_SGSHIM_DIR", dir.c_str(), 1);
        // sg0..sg2 other disks, sg3 the shared LUN "lunA" at 2 0 5 0.
        map("0 0 0 0 0 boot\n1 1 0 3 1 other\n2 2 0 5 1 lunB\n3 2 0 5 0 lunA\n");
    }
    void TearDown() override {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    void map(const std::string& lines) { writeFile(dir + "/" + hostName() + ".map", lines); }
    void control(const std::string& lines) { writeFile(dir + "/control", lines); }
    std::string owner(const char* lun = "lunA") { return readFile(dir + "/owner." + lun); }
    void setOwner(const std::string& host, const char* lun = "lunA") {
        writeFile(dir + "/owner." + lun, host);
    }
    std::string log() { return readFile(dir + "/log"); }
    void* init(const char* device, const char* node) {
        void* token = nullptr;
        EXPECT_EQ(scsi_init(&token, device, nullptr, node), 0);
        return token;
    }

    std::string dir;
};

TEST_F(ScsiModule, AddressFromDeviceAndNodeTexts) {
    const struct {
        const char* device;
        const char* node;
        int host, channel, id, lun;
    } cases[] = {
        {"adapter=2 channel=0", "id=5 lun=0", 2, 0, 5, 0},
        {"HOST=1 CHAN=0", "ID=4,LUN=0", 1, 0, 4, 0},
        // The node's text overrides the device's; keys ignore case; BUS
        // and CHANxx set the channel; words without "=" and other keys
        // are passed over.
        {"host=1 bus=0 id=3 lun=0", "ID=9", 1, 0, 9, 0},
        {"Host=7,,Channel3=1  junk  SERIAL=5 Id=2 Lun=4", nullptr, 7, 1, 2, 4},
    };
    for (const auto& c : cases) {
        scsi_context_t ctx{};
        ctx.host = ctx.channel = ctx.id = ctx.lun = -1;
        scsi_parse_address(&ctx, c.device, c.node);
        EXPECT_EQ(ctx.host, c.host) << c.device;
        EXPECT_EQ(ctx.channel, c.channel) << c.device;
        EXPECT_EQ(ctx.id, c.id) << c.device;
        EXPECT_EQ(ctx.lun, c.lun) << c.device;
    }
}

TEST_F(ScsiModule, IncompleteAddressNamesBothTexts) {
    const struct {
        const char* device;
        const char* node;
        const char* first;
        const char* second;
    } cases[] = {
        {"HOST=1 ID=3", nullptr, "HOST=1 ID=3", ""},
        {"HOST=1 ID=3", "LUN=0", "HOST=1 ID=3", "LUN=0"},
        {nullptr, nullptr, "", ""},
    };
    for (const auto& c : cases) {
        void* token = reinterpret_cast<void*>(1);
        EXPECT_EQ(scsi_init(&token, c.device, nullptr, c.node), -1);
        EXPECT_EQ(token, nullptr);
        cu_error_t* e = nullptr;
        ASSERT_EQ(cu_get_error_1(&e), 0);
        EXPECT_EQ(e->cu_msg_num, 106);
        ASSERT_EQ(e->cu_arg_cnt, 2u);
        EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, c.first);
        EXPECT_STREQ(e->cu_args[1].cu_arg_value.cu_arg_char_str, c.second);
        EXPECT_NE(std::strstr(e->cu_msg_default, "2632-106"), nullptr);
        cu_rel_error_1(e);
    }
}

TEST_F(ScsiModule, ReservationsOfThisAndAnotherNode) {
    void* token = init("adapter=2 channel=0", "id=5 lun=0");
    ASSERT_NE(token, nullptr);
    auto* ctx = static_cast<scsi_context_t*>(token);
    EXPECT_STREQ(ctx->path, "/dev/sg3");
    EXPECT_EQ(ctx->fd, -1);

    EXPECT_EQ(scsi_reserve(token), 1);
    EXPECT_EQ(owner(), hostName());
    // Granted again to its holder, and so the heartbeat holds.
    EXPECT_EQ(scsi_reserve(token), 1);
    EXPECT_EQ(scsi_reserve_hb(token), 0);
    EXPECT_EQ(scsi_release(token), 0);
    EXPECT_EQ(owner(), "");

    setOwner("node9");
    EXPECT_EQ(scsi_reserve(token), 2);
    EXPECT_EQ(ctx->reserved, 0);
    EXPECT_NE(scsi_reserve_hb(token), 0);
    // A release by this node leaves the other's reservation alone.
    EXPECT_EQ(scsi_release(token), 0);
    EXPECT_EQ(owner(), "node9");
    EXPECT_EQ(scsi_term(token), 0);

    // The commands as the device saw them: RELEASE(10) at init, RESERVE(10)
    // twice, and the conflict's status 0x18 (masked 0x0C).
    const std::string h = hostName();
    const std::string text = log();
    EXPECT_NE(text.find(h + " sg3 57 00 00 00 00 00 00 00 00 00 status 0x00"), std::string::npos)
        << text;
    EXPECT_NE(text.find(h + " sg3 56 00 00 00 00 00 00 00 00 00 status 0x00"), std::string::npos);
    EXPECT_NE(text.find(h + " sg3 56 00 00 00 00 00 00 00 00 00 status 0x18"), std::string::npos);
}

TEST_F(ScsiModule, NoMatchingDeviceIsSearchedForOnEachReservation) {
    void* token = init("HOST=4 CHANNEL=0 ID=1 LUN=0", nullptr);
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(static_cast<scsi_context_t*>(token)->path, "");
    EXPECT_EQ(scsi_reserve(token), 2);
    EXPECT_EQ(scsi_reserve(token), 2);
    // The disk shows up: the next reservation finds it.
    map("0 0 0 0 0 boot\n9 4 0 1 0 lunC\n");
    EXPECT_EQ(scsi_reserve(token), 1);
    EXPECT_STREQ(static_cast<scsi_context_t*>(token)->path, "/dev/sg9");
    EXPECT_EQ(owner("lunC"), hostName());
    EXPECT_EQ(scsi_term(token), 0);
    EXPECT_EQ(owner("lunC"), "");
}

TEST_F(ScsiModule, TimeOutIsUndecided) {
    void* token = init("HOST=2 CHANNEL=0 ID=5 LUN=0", nullptr);
    control("timeout lunA\n");
    EXPECT_EQ(scsi_reserve(token), 3);
    EXPECT_EQ(owner(), "");
    control("");
    EXPECT_EQ(scsi_reserve(token), 1);
    EXPECT_EQ(scsi_term(token), 0);
}

TEST_F(ScsiModule, VanishedDeviceCountsAsReleased) {
    // Closed when it vanished: the release opens it, finds none.
    void* token = init("HOST=2 CHANNEL=0 ID=5 LUN=0", nullptr);
    control("vanish " + hostName() + " 3\n");
    EXPECT_EQ(scsi_release(token), 0);
    EXPECT_EQ(scsi_reserve(token), 2);
    EXPECT_EQ(scsi_term(token), 0);

    // Open (reserved) when it vanished: the command fails, and the retry
    // opens it afresh and counts it as released.
    control("");
    token = init("HOST=2 CHANNEL=0 ID=5 LUN=0", nullptr);
    EXPECT_EQ(scsi_reserve(token), 1);
    control("vanish " + hostName() + " 3\n");
    EXPECT_EQ(scsi_release(token), -1);
    EXPECT_EQ(scsi_release(token), 0);
    EXPECT_EQ(static_cast<scsi_context_t*>(token)->reserved, 0);
    EXPECT_EQ(scsi_term(token), 0);
}

TEST_F(ScsiModule, MovedDeviceIsFoundAgain) {
    void* token = init("HOST=2 CHANNEL=0 ID=5 LUN=0", nullptr);
    EXPECT_EQ(scsi_reserve(token), 1);
    // sg3 now answers another address and the disk is sg6.
    map("0 0 0 0 0 boot\n3 2 0 5 0 lunA\n6 2 0 5 0 lunA\n");
    control("readdress " + hostName() + " 3 2 0 6 0\n");
    EXPECT_EQ(scsi_reserve(token), 1);
    EXPECT_STREQ(static_cast<scsi_context_t*>(token)->path, "/dev/sg6");
    EXPECT_EQ(scsi_term(token), 0);
}

TEST(TieBreakerModules, OperatorFailAndTables) {
    EXPECT_EQ(op_reserve(nullptr), 3);
    EXPECT_EQ(op_release(nullptr), 0);
    EXPECT_EQ(fail_reserve(nullptr), 2);
    EXPECT_EQ(fail_release(nullptr), 0);
    EXPECT_EQ(tb_operator.init, nullptr);
    EXPECT_EQ(tb_operator.heartbeat, nullptr);
    EXPECT_EQ(tb_fail.heartbeat, nullptr);
    EXPECT_NE(tb_scsi.heartbeat, nullptr);
    EXPECT_EQ(scsi_release(nullptr), 0);
    EXPECT_EQ(scsi_term(nullptr), 0);
}

TEST(TieBreakerModules, SwitchAdapters) {
    const struct {
        const char* name;
        int isSwitch;
    } cases[] = {{"sn0", 1}, {"sn1", 1}, {"en0", 0}, {"s", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(is_kvx_switch(c.name), c.isSwitch) << (c.name ? c.name : "null");
    switch_adapter_info_t info{7, 7, 7};
    EXPECT_EQ(get_switch_adapter_info("sn0", &info), -1);
    EXPECT_EQ(info.subType, 0);
    EXPECT_EQ(info.logicalId, -1);
    EXPECT_EQ(info.networkId, 0);
}

TEST(TieBreakerModules, Tokenizer) {
    tb_token_t t{};
    init_token(&t, "  a=1,bb=22  ccccc,", ", ");
    std::vector<std::string> words;
    char out[4];
    while (get_token(&t, out, 3, " ") != 0) words.push_back(out);
    deinit_token(&t);
    // At most three characters each, the rest passed over.
    EXPECT_EQ(words, (std::vector<std::string>{"a=1", "bb=", "ccc"}));
    init_token(&t, nullptr, ", ");
    EXPECT_EQ(get_token(&t, out, 3, " "), 0);
    deinit_token(&t);
    EXPECT_EQ(t.text, nullptr);
}

}  // namespace
