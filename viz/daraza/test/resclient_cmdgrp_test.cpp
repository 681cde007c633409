// Command groups, response processing and dispatch, the response blocks and
// mc_free_response_1, and the trace of the client API, against the fake hub
// (fakehubd, raw mode) in the sandbox.  Two commands of this test's own are
// made from entry-table rows exactly as the library's commands are: one
// about a resource handle (one response) and one by class and selection
// (an array of query responses with attributes).
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakehub/control.h"
#include "imc_cmd.h"
#include "imc_entry.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "resclient/mc_api.h"
#include "ringlog/ringlog.h"
#include "session_support.h"

/* ---- the test's commands ------------------------------------------------------------------ */

namespace cmds {

constexpr uint32_t kHandleCode = 0x8000007C;  // ordered flag: may join an ordered group
constexpr uint32_t kPlainCode = 0x0000007D;
constexpr uint32_t kSelectCode = 0x8800007A;

int handle_create(cu_iconv_t*, uint32_t code, const qv_resource_handle_t& h, uint8_t** cmd) {
    if (int rc = imc_new_pcmd(56, code, cmd)) return rc;
    std::memcpy(*cmd + 32, &h, 20);
    return 0;
}

/* Fixed part 40: class text at 32, selection text at 36; texts: the
 * selection, then the class; sized with the converter's multiplier. */
int select_create(cu_iconv_t* conv, const char* cls, const char* sel, uint8_t** cmd) {
    const uint16_t mult = conv ? conv->cui_nominal_multiplier : 1;
    uint32_t size = 40;
    for (const char* t : {cls, sel})
        if (t)
            if (int rc = imc_size_add(&size, uint64_t(std::strlen(t)) * mult + 1)) return rc;
    if (int rc = imc_size_round8(&size)) return rc;
    if (int rc = imc_new_pcmd(size, kSelectCode, cmd)) return rc;
    uint8_t* pos = *cmd + 40;
    int rc = imc_bld_proto_cmd_string(conv, sel, sel ? std::strlen(sel) + 1 : 0, *cmd, &pos,
                                      reinterpret_cast<uint32_t*>(*cmd + 36));
    if (rc == 0)
        rc = imc_bld_proto_cmd_string(conv, cls, cls ? std::strlen(cls) + 1 : 0, *cmd, &pos,
                                      reinterpret_cast<uint32_t*>(*cmd + 32));
    if (rc != 0) {
        std::free(*cmd);
        *cmd = nullptr;
        return rc;
    }
    rc = imc_shrink_pcmd(cmd, size, pos);
    if (rc == 0) imc_trace_built_cmd(*cmd);
    return rc;
}

int handle_free(imc_clnt_rsp_blk_t* b) {
    return imc_free_clnt_rsp_each(
        b, sizeof(mc_rsrc_hndl_rsp_t), 76, [](const uint8_t* m, uint32_t len, void* e) {
            imc_free_clnt_rsp_error(m, len, &static_cast<mc_rsrc_hndl_rsp_t*>(e)->mc_error);
        });
}

int handle_bld(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_bld_clnt_rsp_each(
        conv, b, sizeof(mc_rsrc_hndl_rsp_t), 76, handle_free,
        [](cu_iconv_t* c, const uint8_t* m, uint32_t len, void* e) {
            auto* r = static_cast<mc_rsrc_hndl_rsp_t*>(e);
            std::memcpy(&r->mc_rsrc_hndl, m + 56, 20);
            return imc_bld_clnt_rsp_error(c, m, len, m + 32, &r->mc_error);
        },
        [](const void* e) {
            imc_trace_mc_rsrc_hndl_rsp_t(static_cast<const mc_rsrc_hndl_rsp_t*>(e));
        });
}

void query_free_elem(const uint8_t* m, uint32_t len, void* e) {
    auto* r = static_cast<mc_query_rsp_t*>(e);
    imc_free_clnt_rsp_error(m, len, &r->mc_error);
    imc_free_clnt_rsp_attrs(m, len, &r->mc_attrs, r->mc_attr_count);
}

int query_free(imc_clnt_rsp_blk_t* b) {
    return imc_free_clnt_rsp_each(b, sizeof(mc_query_rsp_t), 88, query_free_elem);
}

int query_bld(cu_iconv_t* conv, imc_clnt_rsp_blk_t* b) {
    return imc_bld_clnt_rsp_each(
        conv, b, sizeof(mc_query_rsp_t), 88, query_free,
        [](cu_iconv_t* c, const uint8_t* m, uint32_t len, void* e) {
            auto* r = static_cast<mc_query_rsp_t*>(e);
            const uint32_t n = imc_rd32(m + 84);
            if (88 + 24ull * n > len) return imc_set_error(IMC_SRC, IMC_ESEVERE);
            if (int rc = imc_bld_clnt_rsp_error(c, m, len, m + 32, &r->mc_error)) return rc;
            std::memcpy(&r->mc_rsrc_hndl, m + 56, 20);
            return imc_bld_clnt_rsp_attrs(c, m, len, m + 88, n, &r->mc_attrs, &r->mc_attr_count);
        },
        [](const void* e) { imc_trace_mc_query_rsp_t(static_cast<const mc_query_rsp_t*>(e)); });
}

}  // namespace cmds

IMC_DEFINE_CMD_ROW(test_handle, mc_rsrc_hndl_rsp_t, mc_val_rsrc_hndl_cb_t, SINGLE,
                   cmds::kHandleCode, 56, IMC_TARGETS_RSRC_HNDL, 32, 0, 3001, 3005, 3009, 3013,
                   3017, cmds::handle_bld, (qv_resource_handle_t handle), (handle),
                   cmds::handle_create(conv_, cmds::kHandleCode, handle, cmd_),
                   imc_trace_rsrc_hndl_array(&handle, 1))
IMC_DEFINE_CMD_ROW(test_plain, mc_rsrc_hndl_rsp_t, mc_val_rsrc_hndl_cb_t, SINGLE, cmds::kPlainCode,
                   0, IMC_TARGETS_NONE, 0, 0, 3021, 3025, 3029, 3033, 3037, cmds::handle_bld,
                   (qv_resource_handle_t handle), (handle),
                   cmds::handle_create(conv_, cmds::kPlainCode, handle, cmd_), (void)0)
IMC_DEFINE_CMD_ROW(test_select, mc_query_rsp_t, mc_query_cb_t, PTR, cmds::kSelectCode, 56,
                   IMC_TARGETS_CLASS_SELECT, 32, 36, 3041, 3045, 3049, 3053, 3057, cmds::query_bld,
                   (const qv_char_t* cls, const qv_char_t* sel), (cls, sel),
                   cmds::select_create(conv_, cls, sel, cmd_), imc_trace_selection(cls, sel))

namespace {

using namespace sesstest;

const Environment env;

struct Hub {
    pid_t pid = -1;
    fakehub::Control ctl;
    explicit Hub(const std::string& scenario) {
        Environment::write("/var/qv/hub.scn", scenario);
        pid = fakehub::start_hub(qvtest::bin("fakehubd"), {"-s", "/var/qv/hub.scn"});
        EXPECT_GT(pid, 0);
    }
    ~Hub() { EXPECT_TRUE(fakehub::stop_hub(pid)); }
    size_t recorded() { return ctl.records().size(); }
};

/* A session with a published handle, over the library's own routines. */
struct Session {
    Client c;
    mc_sess_hndl_t h{};
    void open() {
        ASSERT_EQ(c.open(nullptr, 0), 0);
        uint32_t hv = 0;
        ASSERT_EQ(imc_publish_sess_hndl(c.s, &hv), 0);
        c.locked([&](imc_sess_t* s) {
            --s->ses_refcnt;  // the handle took over the reference the client held
            return 0;
        });
        h = imc_sess_hndl(hv);
    }
    template <class F>
    auto locked(F f) {
        return c.locked(f);
    }
};

qv_resource_handle_t rh(uint16_t a, uint32_t d) {
    qv_resource_handle_t h{};
    h.header_halves[0] = a;
    h.id.id4 = d;
    return h;
}

int thread_error() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    const int id = e ? e->cu_error_id : -1;
    cu_rel_error_1(e);
    return id;
}

/* ---- protocol responses made by hand, for the builders and the free table ---------------- */

struct Msg {
    std::vector<uint8_t> b = std::vector<uint8_t>(88, 0);
    Msg() {
        put(0, 88);
        put(20, 0xFFFFFFFFu);
        for (uint32_t off : {36u, 40u, 44u}) put(off, 0xFFFFFFFFu);
    }
    void put(size_t off, uint32_t v) {
        if (b.size() < off + 4) b.resize(off + 4);
        std::memcpy(b.data() + off, &v, 4);
    }
    uint32_t text(const std::string& s) {
        const uint32_t off = uint32_t(b.size());
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return off;
    }
    imc_pmsg_rsp_t* record() { return sesstest::message_record(b); }
};

/* A block of query responses built from hand-made messages, as the
 * pointer delivery builds it. */
int build_queries(std::vector<Msg> msgs, mc_query_rsp_t** out) {
    imc_link_t list;
    imc_list_init(&list);
    for (Msg& m : msgs) imc_list_append(&list, &m.record()->prl_prime_link);
    imc_clnt_rsp_blk_t* blk = nullptr;
    if (int rc =
            imc_create_clnt_rsp_list(&blk, sizeof(mc_query_rsp_t), uint32_t(msgs.size()), &list))
        return rc;
    uint32_t n = 0;
    return imc_row_rsp_ptr(&imc_row_test_select_1, nullptr, blk, reinterpret_cast<void**>(out), &n);
}

// An answer's texts: those that come through a converter unchanged stay in
// the message, the others are blocks of their own (freed with the answer),
// whatever their length; a text the converter refuses fails the build.
TEST(ResponseText, UnchangedTextsStayInTheMessageOthersAreConverted) {
    cu_iconv_t* latin1 = nullptr;
    ASSERT_EQ(0, cu_iconv_open_1("ISO-8859-1", CU_ICONV_FROM_UTF8, &latin1));
    const std::string e_utf8 = "\xc3\xa9", long_ascii(300, 'n');
    struct {
        const char* what;
        std::string text;
        int rc;
        bool in_msg;
        std::string expect;
    } cases[] = {
        {"plain name", "Name", 0, true, "Name"},
        {"accented name", "caf" + e_utf8, 0, false, "caf\xe9"},
        {"long plain text", long_ascii, 0, true, long_ascii},
        {"long accented text", long_ascii + e_utf8, 0, false, long_ascii + "\xe9"},
        {"a character Latin-1 lacks", "\xe2\x82\xac", IMC_ESEVERE, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> msg(16, 0xAA);
        msg.insert(msg.end(), c.text.begin(), c.text.end());
        msg.push_back(0);
        char* out = nullptr;
        const int rc = imc_bld_clnt_rsp_string(latin1, msg.data(), uint32_t(msg.size()), 16, &out);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.expect);
        const bool inside = out >= reinterpret_cast<char*>(msg.data()) &&
                            out < reinterpret_cast<char*>(msg.data() + msg.size());
        EXPECT_EQ(inside, c.in_msg);
        imc_free_clnt_rsp_string(msg.data(), uint32_t(msg.size()), &out);
        EXPECT_EQ(out, nullptr);
    }
    cu_iconv_close_1(latin1);
}

TEST(FreeResponse, Table) {
    // Null, a pointer the library never handed out, and a second free.
    EXPECT_EQ(mc_free_response_1(nullptr), 12);
    EXPECT_EQ(thread_error(), 12);
    static uint64_t foreign[8];
    EXPECT_EQ(mc_free_response_1(&foreign[4]), 12);
    mc_query_rsp_t* q = nullptr;
    ASSERT_EQ(build_queries({Msg()}, &q), 0);
    EXPECT_EQ(q->mc_attrs, nullptr);  // count 0: a null array
    EXPECT_EQ(q->mc_attr_count, 0u);
    EXPECT_EQ(mc_free_response_1(q), 0);
    EXPECT_EQ(thread_error(), 0);
    EXPECT_EQ(mc_free_response_1(q), 12);

    // An error with arguments: a new formatted text, freed with the block.
    {
        Msg m;
        const uint32_t fmt = m.text("resource %1$s gone on %2$d after %3$ld");
        const uint32_t s = m.text("disk1");
        while (m.b.size() % 8) m.b.push_back(0);
        const uint32_t args = uint32_t(m.b.size());
        m.put(args, 5), m.put(args + 8, s), m.put(args + 16, 0), m.put(args + 24, 7);
        // A long is the 32 bits of the value's first word, sign-extended;
        // the second word is not read.
        m.put(args + 32, 1), m.put(args + 40, 0xFFFFFFFE), m.put(args + 44, 1);
        m.b.resize(args + 48);
        m.put(32, 0x40001), m.put(40, fmt), m.put(44, args), m.put(48, 3);
        ASSERT_EQ(build_queries({m}, &q), 0);
        EXPECT_STREQ(q->mc_error.mc_error_msg, "resource disk1 gone on 7 after -2");
        EXPECT_EQ(q->mc_error.mc_arg_count, 3u);
        EXPECT_STREQ(q->mc_error.mc_args[0].cu_arg_value.cu_arg_char_str, "disk1");
        EXPECT_EQ(q->mc_error.mc_args[2].cu_arg_value.cu_arg_long, -2L);
        EXPECT_EQ(mc_free_response_1(q), 0);
    }
    // Without arguments and conversion the text stays in the kept message;
    // error number 0 reads nothing else.
    {
        Msg a, b;
        a.put(32, 9), a.put(40, a.text("plain"));
        b.put(36, b.text("ffdc")), b.put(40, b.text("ignored")), b.put(48, 3);
        ASSERT_EQ(build_queries({a, b}, &q), 0);
        EXPECT_STREQ(q[0].mc_error.mc_error_msg, "plain");
        const auto* blk = imc_clnt_rsp_blk_of(q);
        ASSERT_NE(blk, nullptr);
        const imc_pmsg_rsp_t* r0 =
            imc_clnt_rsp_next_msg(const_cast<imc_clnt_rsp_blk_t*>(blk), nullptr);
        EXPECT_EQ(q[0].mc_error.mc_error_msg, reinterpret_cast<char*>(r0->prl_msg + 88));
        EXPECT_EQ(q[1].mc_error.mc_errnum, 0u);
        EXPECT_EQ(q[1].mc_error.mc_ffdc_id, nullptr);
        EXPECT_EQ(q[1].mc_error.mc_error_msg, nullptr);
        EXPECT_EQ(q[1].mc_error.mc_args, nullptr);
        EXPECT_EQ(q[1].mc_error.mc_arg_count, 0u);
        EXPECT_EQ(mc_free_response_1(q), 0);
    }
    // Bad responses fail the build (the block is freed): an argument of
    // type 4, a text whose NUL lies beyond the message, an offset past it.
    {
        Msg t4;
        t4.put(32, 1), t4.put(44, 88), t4.put(48, 1), t4.put(88, 4);
        t4.b.resize(104);
        Msg open_text;
        open_text.put(32, 1);
        open_text.put(40, 88);
        open_text.b.resize(88);
        open_text.b.insert(open_text.b.end(), 8, 'x');  // fills the padding: no NUL
        Msg past;
        past.put(32, 1), past.put(40, 4096);
        for (Msg* m : {&t4, &open_text, &past}) {
            q = nullptr;
            EXPECT_EQ(build_queries({*m}, &q), 1);
            EXPECT_EQ(q, nullptr);
        }
    }
    // A free routine that fails leaves the block refused from then on.
    {
        ASSERT_EQ(build_queries({Msg()}, &q), 0);
        imc_clnt_rsp_blk_t* blk = imc_clnt_rsp_blk_of(q);
        blk->crb_free_rtn = [](imc_clnt_rsp_blk_t* b) {
            return imc_free_clnt_rsp_each(b, sizeof(mc_query_rsp_t), 4096, cmds::query_free_elem);
        };
        EXPECT_EQ(mc_free_response_1(q), 12);
        EXPECT_EQ(mc_free_response_1(q), 12);
        blk->crb_free_rtn = cmds::query_free;  // the test's own clean-up
        imc_free_clnt_rsp_msgs(blk);
        std::free(blk);
    }
}

/* ---- against the hub ---------------------------------------------------------------------- */

/* An answer about resource 1/0/0/0/0/N with attribute "n" = seq (the flags
 * given), for the selection command. */
std::string query_rsp(int n, int seq, const std::string& flags = "") {
    return "  rsp " + flags + "\n  handle 1/0/0/0/0/" + std::to_string(n) +
           "\n  u32 0\n  u32 0\n  u32 1\n  attr n 5 uint32:" + std::to_string(seq) + "\n";
}

const std::string kHandleAnswer = "  rsp last\n  handle 1/0/0/0/0/7\n  u32 0\n  u32 0\n  u32 0\n";

// Bad input from the caller gets the routine's error and sends nothing.
TEST(CmdGrp, ArgumentAndStateErrorsSendNothing) {
    Hub hub("on *\n" + kHandleAnswer + "end\n");
    Session ses;
    ses.open();
    const qv_resource_handle_t h = rh(1, 7);
    mc_rsrc_hndl_rsp_t* one = nullptr;
    mc_query_rsp_t* many = nullptr;
    uint32_t n = 0;
    mc_cmdgrp_hndl_t g{}, ordered{};
    ASSERT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g), 0);
    ASSERT_EQ(mc_start_cmd_grp_1(ses.h, mc_cmd_grp_opts_t(6), &ordered), 0);
    ASSERT_EQ(mc_test_select_ap_1(ordered, &many, &n, "Zyb.Host", "Name=='a'"), 0);
    const mc_sess_hndl_t bogus = imc_sess_hndl(0x12345600);
    int fd = -1;
    ASSERT_EQ(mc_get_descriptor_1(ses.h, &fd), 0);
    struct Row {
        const char* what;
        int expected;
        std::function<int()> call;
    };
    mc_sess_hndl_t other{};
    const std::vector<Row> rows = {
        {"two session scopes", 44,
         [&] {
             return mc_start_session_2(
                 nullptr, 0,
                 mc_session_opts_t(MC_SESSION_OPTS_LOCAL_SCOPE | MC_SESSION_OPTS_SR_SCOPE), &other);
         }},
        {"private with a scope that is not local", 45,
         [&] {
             return mc_start_session_2(
                 nullptr, 0, mc_session_opts_t(MC_SESSION_OPTS_PRIVATE | MC_SESSION_OPTS_DM_SCOPE),
                 &other);
         }},
        {"unknown session handle", 5, [&] { return mc_test_handle_bp_1(bogus, &one, h); }},
        {"unknown session, group start", 5,
         [&] { return mc_start_cmd_grp_1(bogus, MC_CMD_GRP_OPTS_NONE, &g); }},
        {"dispatch, unknown session", 5,
         [&] { return mc_dispatch_1(bogus, MC_DISPATCH_OPTS_WAIT); }},
        {"group options 8", 16,
         [&] { return mc_start_cmd_grp_1(ses.h, mc_cmd_grp_opts_t(8), &g); }},
        {"dispatch option 2", 16, [&] { return mc_dispatch_1(ses.h, mc_dispatch_opts_t(2)); }},
        {"no place for the descriptor", 7, [&] { return mc_get_descriptor_1(ses.h, nullptr); }},
        {"descriptor twice", 17, [&] { return mc_get_descriptor_1(ses.h, &fd); }},
        {"null response pointer", 21, [&] { return mc_test_handle_bp_1(ses.h, nullptr, h); }},
        {"null count pointer", 22,
         [&] { return mc_test_select_bp_1(ses.h, &many, nullptr, "C", nullptr); }},
        {"null callback", 20, [&] { return mc_test_handle_bc_1(ses.h, nullptr, nullptr, h); }},
        {"unknown group handle", 8,
         [&] { return mc_test_handle_ap_1(mc_cmdgrp_hndl_t(uintptr_t(0x7700)), &one, h); }},
        {"send without a routine", 20, [&] { return mc_send_cmd_grp_1(g, nullptr, nullptr); }},
        {"no targets in an ordered group", 26,
         [&] { return mc_test_plain_ap_1(ordered, &one, h); }},
        {"other targets in an ordered group", 27,
         [&] { return mc_test_select_ap_1(ordered, &many, &n, "Zyb.Host", "Name=='b'"); }},
        {"empty group", 9, [&] { return mc_send_cmd_grp_wait_1(g); }},
        {"group sent already", 8, [&] { return mc_send_cmd_grp_wait_1(g); }},
        {"cancelled group", 8,
         [&] {
             EXPECT_EQ(mc_cancel_cmd_grp_1(ordered), 0);
             return mc_test_handle_ap_1(ordered, &one, h);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), r.expected);
        EXPECT_EQ(thread_error(), r.expected);
    }
    // An ended session: its handle refuses everything with 2610-604.
    mc_sess_hndl_t ended = ses.h;
    ses.locked([](imc_sess_t* s) {
        s->ses_flags |= IMC_SES_ENDED;
        return 0;
    });
    EXPECT_EQ(mc_test_handle_bp_1(ended, &one, h), 4);
    EXPECT_EQ(mc_start_cmd_grp_1(ended, MC_CMD_GRP_OPTS_NONE, &g), 4);
    EXPECT_EQ(mc_get_descriptor_1(ended, &fd), 4);
    EXPECT_EQ(hub.recorded(), 0u);
    EXPECT_EQ(hub.ctl.sessions().size(), 1u);  // the refused starts never connected
    ses.locked([](imc_sess_t* s) {
        s->ses_flags = 0;
        return 0;
    });
    // The path works: one command is recorded and answered.
    ASSERT_EQ(mc_test_handle_bp_1(ses.h, &one, h), 0);
    EXPECT_EQ(one->mc_rsrc_hndl.id.id4, 7u);
    EXPECT_EQ(mc_free_response_1(one), 0);
    EXPECT_EQ(hub.recorded(), 1u);
}

// An ordered group sends the later command without its targets; pointer
// responses arrive in the caller's variables; blocking commands deliver by
// pointer and by callback in the calling thread.
TEST(CmdGrp, OrderedGroupPointerAndBlockingDelivery) {
    Hub hub("on " + std::to_string(cmds::kSelectCode) + "\n" + query_rsp(1, 10) +
            query_rsp(2, 11, "last") + "end\non *\n" + kHandleAnswer + "end\n");
    Session ses;
    ses.open();
    mc_cmdgrp_hndl_t g{};
    ASSERT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_ORDERED, &g), 0);
    mc_query_rsp_t *a = nullptr, *b = nullptr;
    uint32_t na = 0, nb = 0;
    ASSERT_EQ(mc_test_select_ap_1(g, &a, &na, "Zyb.Host", "Name=='a'"), 0);
    ASSERT_EQ(mc_test_select_ap_1(g, &b, &nb, "Zyb.Host", "Name=='a'"), 0);
    ASSERT_EQ(mc_send_cmd_grp_wait_1(g), 0);
    ASSERT_EQ(na, 2u);
    ASSERT_EQ(nb, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a[i].mc_rsrc_hndl.id.id4, i + 1);
        ASSERT_EQ(a[i].mc_attr_count, 1u);
        EXPECT_STREQ(a[i].mc_attrs[0].mc_at_name, "n");
        EXPECT_EQ(a[i].mc_attrs[0].mc_at_dtype, QV_UINT32);
        EXPECT_EQ(a[i].mc_attrs[0].mc_at_value.val_uint32, 10 + i);
    }
    EXPECT_EQ(mc_free_response_1(a), 0);
    EXPECT_EQ(mc_free_response_1(b), 0);
    auto rec = hub.ctl.records();
    ASSERT_EQ(rec.size(), 1u);
    const auto grp = rec[0].group();
    ASSERT_GE(grp.size(), 40u);
    EXPECT_EQ(grp[14], 1);  // gh_flags: ordered
    const uint32_t first = qv::get_le32(grp.data() + 28), second = qv::get_le32(grp.data() + 32);
    // First command: texts kept; the second lost both targets and its texts.
    EXPECT_EQ(qv::get_le32(grp.data() + first), 64u);
    const uint8_t* c2 = grp.data() + second;
    EXPECT_EQ(qv::get_le32(c2), 40u);
    EXPECT_EQ(qv::get_le32(c2 + 32), 0xFFFFFFFFu);
    EXPECT_EQ(qv::get_le32(c2 + 36), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(grp.data() + first + 40)), "Name=='a'");

    mc_rsrc_hndl_rsp_t* one = nullptr;
    ASSERT_EQ(mc_test_handle_bp_1(ses.h, &one, rh(1, 7)), 0);
    EXPECT_EQ(one->mc_rsrc_hndl.id.id4, 7u);
    EXPECT_EQ(mc_free_response_1(one), 0);
    struct Seen {
        pthread_t thread;
        mc_rsrc_hndl_rsp_t* rsp = nullptr;
    } seen{};
    ASSERT_EQ(mc_test_handle_bc_1(
                  ses.h,
                  [](mc_sess_hndl_t, mc_rsrc_hndl_rsp_t* r, void* arg) {
                      static_cast<Seen*>(arg)->thread = pthread_self();
                      static_cast<Seen*>(arg)->rsp = r;
                  },
                  &seen, rh(1, 7)),
              0);
    ASSERT_NE(seen.rsp, nullptr);
    EXPECT_TRUE(pthread_equal(seen.thread, pthread_self()));
    // The callback's response is the receiver's: freed once, then refused.
    EXPECT_EQ(mc_free_response_1(seen.rsp), 0);
    EXPECT_EQ(mc_free_response_1(seen.rsp), 12);
}

// A group's pointer responses that cannot all be built: the session fails
// and no pointer already stored for that group is left in the caller's hands.
TEST(CmdGrp, PartialPointerFailureResetsStoredPointers) {
    Hub hub("on " + std::to_string(cmds::kSelectCode) + "\n" + query_rsp(1, 1, "last") +
            "end\non *\n  rsp last\nend\n");
    Session ses;
    ses.open();
    mc_cmdgrp_hndl_t g{};
    ASSERT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g), 0);
    mc_query_rsp_t* a = nullptr;
    uint32_t na = 0;
    mc_rsrc_hndl_rsp_t* b = nullptr;
    ASSERT_EQ(mc_test_select_ap_1(g, &a, &na, "C", nullptr), 0);
    ASSERT_EQ(mc_test_handle_ap_1(g, &b, rh(1, 1)), 0);  // answered short: 56 bytes
    EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(na, 0u);
    EXPECT_EQ(b, nullptr);
    mc_rsrc_hndl_rsp_t* one = nullptr;
    EXPECT_EQ(mc_test_handle_bp_1(ses.h, &one, rh(1, 1)), 1);  // the stored error
}

std::map<int, int> g_completed;
std::mutex g_mutex;

void on_complete(mc_sess_hndl_t, int result, void* arg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_completed[int(reinterpret_cast<intptr_t>(arg))] = result;
}

// MC_DISPATCH_OPTS_WAIT delivers one item per call; the descriptor is
// readable while work waits for a dispatcher.
TEST(Dispatch, OneItemPerWaitCallAndTheDescriptor) {
    Hub hub("on " + std::to_string(cmds::kSelectCode) + "\n" + query_rsp(1, 1) + query_rsp(2, 2) +
            query_rsp(3, 3, "last") + "end\n");
    Session ses;
    ses.open();
    int fd = -1;
    ASSERT_EQ(mc_get_descriptor_1(ses.h, &fd), 0);
    EXPECT_FALSE(readable(fd));
    mc_cmdgrp_hndl_t g{};
    ASSERT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g), 0);
    static std::vector<uint32_t> got;
    got.clear();
    ASSERT_EQ(mc_test_select_ac_1(
                  g,
                  [](mc_sess_hndl_t, mc_query_rsp_t* r, void*) {
                      got.push_back(r->mc_rsrc_hndl.id.id4);
                      mc_free_response_1(r);
                  },
                  nullptr, "C", "x"),
              0);
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, reinterpret_cast<void*>(1)), 0);
    ASSERT_TRUE(qvtest::eventually(
        [&] { return ses.locked([](imc_sess_t* s) { return s->ses_recv_queue_only_cnt; }) == 3; }));
    EXPECT_TRUE(readable(fd));
    for (uint32_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_WAIT), 0);
        EXPECT_EQ(got.size(), i);
    }
    EXPECT_EQ(got, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(readable(fd));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_completed[1], 0);
}

// Two dispatching threads and a callback that sleeps: responses about one
// resource are never delivered at the same time and arrive in order; when
// the hub goes away the dispatchers return 2610-603.
TEST(Dispatch, TwoThreadsDeliverOneResourceAtATimeInOrder) {
    std::string answers;
    for (int i = 0; i < 12; ++i) answers += query_rsp(1 + i % 2, i, i == 11 ? "last" : "");
    Hub hub("on " + std::to_string(cmds::kSelectCode) + "\n" + answers + "end\n");
    Session ses;
    ses.open();
    struct Log {
        std::mutex m;
        std::map<uint32_t, bool> busy;
        std::map<uint32_t, std::vector<uint32_t>> order;
        std::atomic<int> overlaps{0}, delivered{0};
    } log;
    mc_cmdgrp_hndl_t g{};
    ASSERT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g), 0);
    ASSERT_EQ(mc_test_select_ac_1(
                  g,
                  [](mc_sess_hndl_t, mc_query_rsp_t* r, void* arg) {
                      auto* l = static_cast<Log*>(arg);
                      const uint32_t id = r->mc_rsrc_hndl.id.id4;
                      {
                          std::lock_guard<std::mutex> lock(l->m);
                          if (l->busy[id]) ++l->overlaps;
                          l->busy[id] = true;
                          l->order[id].push_back(r->mc_attrs[0].mc_at_value.val_uint32);
                      }
                      std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      {
                          std::lock_guard<std::mutex> lock(l->m);
                          l->busy[id] = false;
                      }
                      ++l->delivered;
                      mc_free_response_1(r);
                  },
                  &log, "C", "x"),
              0);
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, reinterpret_cast<void*>(2)), 0);
    std::atomic<int> results[2] = {-1, -1};
    std::thread t1([&] { results[0] = mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN); });
    std::thread t2([&] { results[1] = mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN); });
    ASSERT_TRUE(qvtest::eventually([&] { return log.delivered == 12; }));
    ASSERT_TRUE(qvtest::eventually([&] {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_completed.count(2) == 1;
    }));
    ASSERT_TRUE(hub.ctl.close(1));
    t1.join();
    t2.join();
    EXPECT_EQ(results[0], 3);
    EXPECT_EQ(results[1], 3);
    EXPECT_EQ(log.overlaps, 0);
    EXPECT_EQ(log.order[1], (std::vector<uint32_t>{0, 2, 4, 6, 8, 10}));
    EXPECT_EQ(log.order[2], (std::vector<uint32_t>{1, 3, 5, 7, 9, 11}));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_completed[2], 0);
}

// A group nobody waits for, on a session that ends before the answer: when
// the hub goes away its completion routine gets 2610-611 and its pointers
// hold nothing; when the session fails the routine is not called and
// mc_dispatch_1 reports the stored error.
TEST(Dispatch, GroupsOfASessionThatEnds) {
    struct Case {
        const char* what;
        const char* scenario;
        int dispatch_rc;
        int completion;  // -1: not called
    };
    const Case cases[] = {{"hub closes", "on *\n  close\nend\n", 3, 11},
                          {"bad magic", "on *\n  fault bad_magic\n  rsp last\nend\n", 1, -1}};
    intptr_t key = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hub hub(c.scenario);
        Session ses;
        ses.open();
        mc_cmdgrp_hndl_t g{};
        ASSERT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g), 0);
        mc_query_rsp_t* a = reinterpret_cast<mc_query_rsp_t*>(&g);
        uint32_t na = 99;
        ASSERT_EQ(mc_test_select_ap_1(g, &a, &na, "C", nullptr), 0);
        ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, reinterpret_cast<void*>(++key)), 0);
        EXPECT_EQ(mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN), c.dispatch_rc);
        EXPECT_EQ(mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_WAIT), c.dispatch_rc);
        std::lock_guard<std::mutex> lock(g_mutex);
        if (c.completion < 0) {
            EXPECT_EQ(g_completed.count(int(key)), 0u);
        } else {
            EXPECT_EQ(g_completed[int(key)], c.completion);
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(na, 0u);
        }
    }
}

// A callback that dispatches again on its own session after the session's
// end: the inner call returns the end at once (the group the callback
// belongs to stays active until the callback returns, so waiting for it
// never ended), and the outer call then finishes the group.
TEST(Dispatch, ADispatchInsideACallbackReturnsAtTheSessionsEnd) {
    Hub hub("on " + std::to_string(cmds::kSelectCode) + "\n" + query_rsp(1, 1) + "  send\nend\n");
    Session ses;
    ses.open();
    struct Inner {
        Session* ses;
        Hub* hub;
        std::atomic<int> rc{-1};
    } inner{&ses, &hub};
    mc_cmdgrp_hndl_t g{};
    ASSERT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g), 0);
    ASSERT_EQ(mc_test_select_ac_1(
                  g,
                  [](mc_sess_hndl_t h, mc_query_rsp_t* r, void* arg) {
                      mc_free_response_1(r);
                      auto* in = static_cast<Inner*>(arg);
                      in->hub->ctl.close(1);
                      qvtest::eventually([&] {
                          return in->ses->locked([](imc_sess_t* s) { return s->ses_flags; }) != 0;
                      });
                      in->rc = mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN);
                  },
                  &inner, "C", "x"),
              0);
    ASSERT_EQ(mc_send_cmd_grp_1(g, on_complete, reinterpret_cast<void*>(30)), 0);
    std::atomic<int> outer{-1};
    std::thread t([&] { outer = mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN); });
    if (!qvtest::eventually([&] { return outer != -1; })) {
        ADD_FAILURE() << "a dispatch never returned; the inner one gave " << inner.rc;
        std::fflush(nullptr);
        std::_Exit(1);  // the stuck threads hold the session
    }
    t.join();
    EXPECT_EQ(inner.rc, 3);
    EXPECT_EQ(outer, 3);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_completed[30], 11);
}

// A blocking caller writes its group and reads its answer itself while
// nothing else needs the socket.  Other blocking callers, groups nobody waits
// for and a dispatcher on the same session each get their own answers
// whoever reads them; and the daemon's hang-up is seen by a caller reading
// for itself and, on an idle session, with nobody calling.
TEST(DirectPath, CallersGroupsAndDispatchersShareTheSocket) {
    Hub hub("on " + std::to_string(cmds::kHandleCode) + "\n" + kHandleAnswer + "  hold\nend\n" +
            "on *\n" + kHandleAnswer + "end\n");
    Session idle, busy;
    idle.open();
    busy.open();
    ASSERT_TRUE(hub.ctl.wait_sessions(2));
    auto plain = [](Session& ses) {
        mc_rsrc_hndl_rsp_t* one = nullptr;
        const int rc = mc_test_plain_bp_1(ses.h, &one, rh(1, 7));
        const bool ok = rc == 0 && one && one->mc_rsrc_hndl.id.id4 == 7;
        mc_free_response_1(one);
        return ok;
    };
    constexpr int kCalls = 300;
    std::atomic<int> failed{0};
    static std::atomic<int> delivered;
    delivered = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < kCalls; ++k) failed += !plain(busy);
        });
    threads.emplace_back([&] {
        for (int k = 0; k < kCalls; ++k) {
            mc_cmdgrp_hndl_t g{};
            failed += mc_start_cmd_grp_1(busy.h, MC_CMD_GRP_OPTS_NONE, &g) != 0;
            failed += mc_test_plain_ac_1(
                          g,
                          [](mc_sess_hndl_t, mc_rsrc_hndl_rsp_t* r, void*) {
                              delivered += r->mc_rsrc_hndl.id.id4 == 7;
                              mc_free_response_1(r);
                          },
                          nullptr, rh(1, 7)) != 0;
            failed += mc_send_cmd_grp_1(g, on_complete, reinterpret_cast<void*>(100)) != 0;
            while (delivered <= k)
                if (mc_dispatch_1(busy.h, MC_DISPATCH_OPTS_WAIT) != 0) return ++failed, void();
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(delivered, kCalls);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_completed[100], 0);
    }

    // The hub closes the first session while nothing is expected on it (the
    // second call is read by its caller; the session's reader only watches).
    ASSERT_TRUE(plain(idle));
    ASSERT_TRUE(plain(idle));
    EXPECT_EQ(idle.locked([](imc_sess_t* s) { return s->ses_rd_owner; }), IMC_RD_PARKED);
    ASSERT_TRUE(hub.ctl.close(1));
    EXPECT_TRUE(qvtest::eventually([&] {
        return idle.locked([](imc_sess_t* s) { return s->ses_flags; }) == IMC_SES_INTERRUPTED;
    }));
    // And the second while a caller waits for an answer it reads itself.
    ASSERT_TRUE(plain(busy));
    const size_t before = hub.recorded();
    int rc = -1;
    std::thread waiter([&] {
        mc_rsrc_hndl_rsp_t* one = nullptr;
        rc = mc_test_handle_bp_1(busy.h, &one, rh(1, 7));
    });
    ASSERT_TRUE(qvtest::eventually([&] {
        return hub.recorded() > before &&
               busy.locked([](imc_sess_t* s) { return s->ses_rd_owner; }) == IMC_RD_CALLER;
    }));
    ASSERT_TRUE(hub.ctl.close(2));
    waiter.join();
    EXPECT_EQ(rc, 11);
    EXPECT_EQ(busy.locked([](imc_sess_t* s) { return s->ses_flags; }), IMC_SES_INTERRUPTED);
}

// The reader thread waits for input when it is parked, and a caller then
// reads its answer itself while the reader, woken by that answer, has not
// yet looked again: once the caller is done the reader must not read the
// socket for what is gone.  (It would wait there for nothing, holding the
// socket from the next caller, and a caller parking it meanwhile would let
// two threads read one stream.)
using Rd = std::pair<uint32_t, uint32_t>;  // who may read, what the reader waits for

Rd reader_state(Session& ses) {
    return ses.locked([](imc_sess_t* s) { return Rd{s->ses_rd_owner, s->ses_rd_poll}; });
}

/* The reader thread of an idle session sent to wait for input, as a
 * dispatcher sends it. */
bool reader_waits_for_input(Session& ses) {
    ses.locked([](imc_sess_t* s) {
        imc_unpark_reader(s);
        return 0;
    });
    return qvtest::eventually([&] { return reader_state(ses) == Rd{IMC_RD_READER, IMC_RP_INPUT}; });
}

TEST(DirectPath, ReaderWokenByAnAnswerItsCallerReadStaysParked) {
    Hub hub("on *\n" + kHandleAnswer + "end\n");
    Session ses;
    ses.open();
    auto state = [&] { return reader_state(ses); };
    ASSERT_TRUE(reader_waits_for_input(ses));
    ses.locked([](imc_sess_t* s) {
        imc_park_reader_if_idle(s);
        return 0;
    });
    ASSERT_EQ(state(), (Rd{IMC_RD_PARKED, IMC_RP_INPUT}));

    // The caller's answer wakes the reader first; the reader goes on only
    // once the caller has read that answer and returned.
    static struct Hold {
        std::mutex m;
        std::condition_variable cv;
        imc_sess_t* target = nullptr;
        bool woke = false, go = false;
    } hold;
    hold.target = ses.c.s;
    hold.woke = hold.go = false;
    struct Unhook {
        ~Unhook() {
            imc_socket_woke_hook = nullptr;
            std::lock_guard<std::mutex> lock(hold.m);
            hold.woke = hold.go = true;
            hold.cv.notify_all();
        }
    } unhook;
    imc_socket_woke_hook = [](imc_sess_t* s, int who) {
        if (s != hold.target) return;
        std::unique_lock<std::mutex> lock(hold.m);
        if (who == IMC_WOKE_READER) {
            hold.woke = true;
            hold.cv.notify_all();
            hold.cv.wait(lock, [] { return hold.go; });
        } else {
            EXPECT_TRUE(hold.cv.wait_for(lock, qvtest::kPatience, [] { return hold.woke; }));
        }
    };
    mc_rsrc_hndl_rsp_t* one = nullptr;
    const int rc = mc_test_plain_bp_1(ses.h, &one, rh(1, 7));
    {
        std::lock_guard<std::mutex> lock(hold.m);
        hold.go = true;
        hold.cv.notify_all();
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(one->mc_rsrc_hndl.id.id4, 7u);
    EXPECT_EQ(mc_free_response_1(one), 0);
    EXPECT_TRUE(qvtest::eventually([&] { return state() == Rd{IMC_RD_PARKED, IMC_RP_HANGUP}; }));
    // The next caller reads for itself again.
    ASSERT_EQ(mc_test_plain_bp_1(ses.h, &one, rh(1, 7)), 0);
    EXPECT_EQ(mc_free_response_1(one), 0);
    EXPECT_EQ(state(), (Rd{IMC_RD_PARKED, IMC_RP_HANGUP}));
}

// The reader thread inside a message nobody waits for (a notification of a
// registration that is gone, split over two writes) keeps the socket until
// the message is read: a thread that ends its wait meanwhile must not park
// it, or the next caller would read the stream beside it.  Once the message
// is read the reader parks itself, and the next caller reads for itself.
TEST(DirectPath, ReaderInsideAMessageKeepsTheSocketUntilItsEnd) {
    Hub hub("on *\n" + kHandleAnswer + "end\n");
    Session ses;
    ses.open();
    auto state = [&] { return reader_state(ses); };
    ASSERT_TRUE(reader_waits_for_input(ses));

    wiretest::UnitSpec stale;
    stale.code = 0x20000030;
    stale.reg_id = 0x7FFE7FFE;
    const uint32_t seq = ses.locked([](imc_sess_t* s) { return s->ses_recv_seq; });
    const wiretest::Bytes msg = wiretest::response_group({stale}, false, seq);
    constexpr size_t kFirst = 40;  // the group header and a piece of the unit
    ASSERT_TRUE(hub.ctl.push_raw(1, {msg.begin(), msg.begin() + kFirst}));
    // In the message: out of its wait, and the bytes sent are taken.
    const int fd = ses.locked([](imc_sess_t* s) { return s->ses_fd; });
    auto unread = [fd] {
        int n = -1;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    };
    ASSERT_TRUE(qvtest::eventually([&] {
        const Rd now = state();
        return now.first == IMC_RD_READER && now.second != IMC_RP_INPUT && unread() == 0;
    }));
    const auto [owner, taken] = ses.locked([](imc_sess_t* s) {
        imc_park_reader_if_idle(s);
        const uint32_t after_park = s->ses_rd_owner;
        const bool took = imc_take_read_token(s);
        if (took) imc_release_read_token(s, false);
        return std::pair<uint32_t, bool>{after_park, took};
    });
    EXPECT_EQ(owner, IMC_RD_READER);
    EXPECT_FALSE(taken);

    const uint32_t takes = ses.locked([](imc_sess_t* s) { return s->ses_rd_takes; });
    ASSERT_TRUE(hub.ctl.seq(1, imc_next_seq(seq)));
    ASSERT_TRUE(hub.ctl.push_raw(1, {msg.begin() + kFirst, msg.end()}));
    ASSERT_TRUE(qvtest::eventually([&] { return state() == Rd{IMC_RD_PARKED, IMC_RP_HANGUP}; }));
    mc_rsrc_hndl_rsp_t* one = nullptr;
    ASSERT_EQ(mc_test_plain_bp_1(ses.h, &one, rh(1, 7)), 0);
    EXPECT_EQ(one->mc_rsrc_hndl.id.id4, 7u);
    EXPECT_EQ(mc_free_response_1(one), 0);
    EXPECT_EQ(ses.locked([](imc_sess_t* s) { return s->ses_rd_takes; }), takes + 1);
    EXPECT_EQ(ses.locked([](imc_sess_t* s) { return s->ses_flags; }), 0u);
}

int count_dir(const char* dir) { return count_entries(dir); }

// A thread cancelled while it waits for its group, runs a callback or
// dispatches leaves nothing behind: the late answer is discarded by the reader, the
// session goes on and ends cleanly.
TEST(Cancel, WaitingThreadLeavesNoThreadDescriptorOrGroup) {
    // Answers to the handle command wait until a plain command is answered.
    Hub hub("on " + std::to_string(cmds::kHandleCode) + "\n" + kHandleAnswer + "  hold\nend\n" +
            "on " + std::to_string(cmds::kSelectCode) + "\n" + query_rsp(1, 1, "last") + "end\n" +
            "on *\n" + kHandleAnswer + "  send\nend\n");
    EXPECT_EQ(hub.recorded(), 0u);  // the control channel is open before the count
    const int fds = count_dir("/proc/self/fd"), threads = count_dir("/proc/self/task");
    {
        Session ses;
        ses.open();
        enum Mode { kBlocking, kGroupWait, kInCallback };
        for (Mode mode : {kBlocking, kGroupWait, kInCallback}) {
            SCOPED_TRACE(mode == kBlocking    ? "mc_test_handle_bp_1"
                         : mode == kGroupWait ? "mc_send_cmd_grp_wait_1"
                                              : "inside a callback of mc_test_select_bc_1");
            const size_t before = hub.recorded();
            static std::atomic<bool> in_callback;
            in_callback = false;
            std::thread t([&] {
                mc_rsrc_hndl_rsp_t* one = nullptr;
                if (mode == kBlocking) {
                    mc_test_handle_bp_1(ses.h, &one, rh(1, 7));
                } else if (mode == kGroupWait) {
                    mc_cmdgrp_hndl_t g{};
                    mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_NONE, &g);
                    mc_test_handle_ap_1(g, &one, rh(1, 7));
                    mc_send_cmd_grp_wait_1(g);
                } else {
                    mc_test_select_bc_1(
                        ses.h,
                        [](mc_sess_hndl_t, mc_query_rsp_t* r, void*) {
                            mc_free_response_1(r);
                            in_callback = true;
                            for (;;) {
                                pthread_testcancel();
                                std::this_thread::yield();
                            }
                        },
                        nullptr, "C", nullptr);
                }
                ADD_FAILURE() << "the call returned";
            });
            ASSERT_TRUE(qvtest::eventually([&] { return hub.recorded() > before; }));
            ASSERT_TRUE(qvtest::eventually([&] {
                return ses.locked([](imc_sess_t* s) { return s->ses_waiting_thread_cnt; }) == 1 &&
                       (mode != kInCallback || in_callback);
            }));
            pthread_cancel(t.native_handle());
            t.join();
            ses.locked([](imc_sess_t* s) {
                EXPECT_EQ(s->ses_waiting_thread_cnt, 0u);
                return 0;
            });
            // The answer comes and goes; the group leaves the session.
            mc_rsrc_hndl_rsp_t* one = nullptr;
            ASSERT_EQ(mc_test_plain_bp_1(ses.h, &one, rh(1, 7)), 0);
            EXPECT_EQ(mc_free_response_1(one), 0);
            ASSERT_TRUE(qvtest::eventually(
                [&] { return ses.locked([](imc_sess_t* s) { return s->ses_cmdgrp_cnt; }) == 0; }));
        }
        // A dispatcher cancelled while it waits for work.
        std::thread d([&] {
            mc_dispatch_1(ses.h, MC_DISPATCH_OPTS_ASSIGN);
            ADD_FAILURE() << "the dispatch returned";
        });
        ASSERT_TRUE(qvtest::eventually([&] {
            return ses.locked([](imc_sess_t* s) { return s->ses_dispatching_thread_cnt; }) == 1;
        }));
        pthread_cancel(d.native_handle());
        d.join();
        ses.locked([](imc_sess_t* s) {
            EXPECT_EQ(s->ses_dispatching_thread_cnt, 0u);
            EXPECT_EQ(s->ses_flags, 0u);
            EXPECT_EQ(s->ses_recv_queue_cnt, 0u);
            return 0;
        });
        mc_rsrc_hndl_rsp_t* one = nullptr;
        ASSERT_EQ(mc_test_plain_bp_1(ses.h, &one, rh(1, 7)), 0);
        EXPECT_EQ(mc_free_response_1(one), 0);
    }
    EXPECT_TRUE(qvtest::eventually([&] {
        return count_dir("/proc/self/fd") == fds && count_dir("/proc/self/task") == threads;
    }));
}

// API level 3 writes only the entry and exit ids; the highest level adds the
// argument records and the structure tracers.
std::vector<uint32_t> trace_ids(const std::string& dump, bool* has_data) {
    std::vector<uint32_t> ids;
    for (size_t at = dump.find("_MCA id=0x"); at != std::string::npos;
         at = dump.find("_MCA id=0x", at + 1))
        ids.push_back(uint32_t(std::stoul(dump.substr(at + 10, 8), nullptr, 16)));
    *has_data = dump.find("Data Block") != std::string::npos;
    return ids;
}

TEST(Trace, LevelsReadBackWithRingdump) {
    Hub hub("on *\n" + kHandleAnswer + "end\n");
    Session ses;
    ses.open();
    auto run = [&](const std::string& trc, const char* levels) {
        // A file left by an earlier run in this process would add its records.
        unlink(trc.c_str());
        EXPECT_EQ(tr_set_filename_1(trc.c_str()), 0);
        EXPECT_EQ(tr_set_trace_levels_1(levels), 0);
        mc_cmdgrp_hndl_t g{};
        EXPECT_EQ(mc_start_cmd_grp_1(ses.h, MC_CMD_GRP_OPTS_STOP_ON_ERROR, &g), 0);
        mc_rsrc_hndl_rsp_t* one = nullptr;
        EXPECT_EQ(mc_test_handle_ap_1(g, &one, rh(1, 7)), 0);
        EXPECT_EQ(mc_send_cmd_grp_wait_1(g), 0);
        EXPECT_EQ(mc_free_response_1(one), 0);
        tr_set_trace_levels_1("_MCA:API=0,_MCA:Responses=0,_MCA:RspPtrs=0");
        tr_flush_1();
        auto r = qvtest::run({qvtest::bin("ringdump"), trc});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    bool data = true;
    // start group 25/27, add 3005/3007, send and wait 37/39, free 41/43.
    EXPECT_EQ(trace_ids(run("/var/qv/mca3.trc", "_MCA:API=3"), &data),
              (std::vector<uint32_t>{25, 27, 3005, 3007, 37, 39, 41, 43}));
    EXPECT_FALSE(data);
    // The entry data, the option tracer (723), the argument's handle array
    // tracer (741), the response tracer (760) and the delivered pointer (784).
    EXPECT_EQ(
        trace_ids(run("/var/qv/mca8.trc", "_MCA:API=8,_MCA:Responses=1,_MCA:RspPtrs=1"), &data),
        (std::vector<uint32_t>{26, 723, 28, 3006, 741, 3008, 38, 760, 784, 40, 42, 44}));
    EXPECT_TRUE(data);
    tr_set_filename_1(nullptr);
}

}  // namespace
