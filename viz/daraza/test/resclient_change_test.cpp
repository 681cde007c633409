// The commands that change resources and classes, run their actions and
// bring them online, offline or reset them, against the fake hub in the
// sandbox: one row per command with the entry point's call, the command
// the hub records (written here byte by byte from the layouts), and the
// client structure built from the hub's answer; the version gates and the
// caller's errors that send nothing; a define, set and undefine round trip
// through the model; and the entry points kept for the interface only.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hub_support.h"
#include "imc_event.h"
#include "resclient/mc_api.h"

namespace {

using namespace hubtest;

// Built at static initialisation, so the key, the control script and QV_TESTMECH_SCRIPT are in
// place before a test opens a session. The stub test also uses its address as a pointer that must
// come back unchanged.
Environment env;

// The hub's one class, and the source of many numbers below: class id 7, Number with attribute id
// 2, manager keys up to 10, two valid values for Number. Two resources exist at the start, so the
// first one a test defines gets id 3. Bad is declared a string; the set row sends it an int32 to
// make that one attribute fail.
const char* const kModel = R"(
class Zyb.Host 7
  persistent Name 1 string
  persistent Number 2 int32
  persistent Bad 3 string
  dynamic Load 3 float64
  classattr persistent Version 1 string:"1.0"
  classattr persistent Level 2 int32:1
  action Run
  classaction Sweep
  valid Number One int32:1
  valid Number Range int32:2 int32:9
  valid Name Empty string:
  sdelem Name First string
  sdelem Name Second int32
  manager FakeRM 0 10
  resource 1/0/0/0/0/1
  set Name string:a
  set Number int32:1
  resource 1/0/0/0/0/2
  set Name string:b
  set Number int32:2
end
)";

// The handshake line fixes the protocol version the session gets, 16 or 19 here, and with it the
// command forms the library may send.
std::string scenario(int pver) { return "handshake pver=" + std::to_string(pver) + "\n" + kModel; }

// A command header with the words the command layer fills taken from the
// command that was sent (id, flags, reserved).
Gold head(const Bytes& sent, uint32_t code, uint32_t data_off = ~0u, uint32_t data_len = 0) {
    // Eight words, 32 bytes: length at 0, code at 4, id at 8, flags at 12, data offset at 20, data
    // length at 24, reserved at 28. Id, flags and reserved come from the sent command and so
    // compare equal by construction; the other words are really checked. The length stays 0 until
    // done() writes it.
    Gold g;
    g.w32(0).w32(code).w32(rd32(sent, 8)).w32(rd32(sent, 12)).w32(~0u).w32(data_off);
    g.w32(data_len).w32(rd32(sent, 28));
    return g;
}
// Twenty bytes, the same handle that handle_of() builds. Directly after a header it covers bytes
// 32 to 51, so the next word is at 52.
Gold& handle(Gold& g, uint32_t id4) { return g.w16(1).w16(0).w32(0).w32(0).w32(0).w32(id4); }
// n counts bytes, not words, and is a multiple of four: zeros(g, 12) adds three words.
Gold& zeros(Gold& g, size_t n) {
    for (size_t i = 0; i < n; i += 4) g.w32(0);
    return g;
}
// An attribute record with an int32 value (no indirect data).
Gold& int_attr(Gold& g, uint32_t name_off, uint32_t id, int32_t v) {
    // Six words, 24 bytes, with the value in the fifth. The record holds no text, just the offset
    // of the name, which each caller works out from the size of what comes before it.
    return g.w32(name_off).w32(id).w32(QV_INT32).w32(0).w32(uint32_t(v)).w32(0);
}

mc_attribute_t int_value(const char* name, int32_t v) {
    // The rest of the structure is zero. The name is not copied: the structure points at the
    // caller's text, which must live as long as the attribute is used. The cast is there because
    // the field is a plain char pointer.
    mc_attribute_t a{};
    a.mc_at_name = const_cast<char*>(name);
    a.mc_at_dtype = QV_INT32;
    a.mc_at_value.val_int32 = v;
    return a;
}

// Structured data with a single int32 element, which fits in the structure itself. In a command it
// takes 24 bytes, the length the resource action row expects.
struct Sd {
    qv_structured_data_t sd{};
    explicit Sd(int32_t v) {
        sd.element_count = 1;
        sd.elements[0].data_type = QV_INT32;
        sd.elements[0].value.val_int32 = v;
    }
};

// The commands the hub recorded so far, each group's first.
std::vector<Bytes> sent(Hub& hub) {
    // Asks the hub again on each call and covers the records of every session, so a caller
    // compares the count before and after its own call.
    std::vector<Bytes> out;
    for (auto& r : hub.ctl.records()) out.push_back(parse(r.group()).cmd);
    return out;
}

// Where two commands differ, for the failure message.
std::string diff(const Bytes& want, const Bytes& got) {
    // Compares word by word over the common length and prints offsets and words in decimal. The
    // sizes come first because a missing or extra tail is not listed as a difference.
    std::string out = "sizes " + std::to_string(want.size()) + " " + std::to_string(got.size());
    for (size_t i = 0; i < want.size() && i < got.size(); i += 4)
        if (std::memcmp(&want[i], &got[i], std::min<size_t>(4, want.size() - i)) != 0)
            out += "; at " + std::to_string(i) + " want " + std::to_string(rd32(want, i)) +
                   " got " + std::to_string(rd32(got, i));
    return out;
}

// One entry point call and the command it must produce. The call returns the library's code, or at
// its end that of mc_free_response_1, so a 0 covers both the request and the release of the
// answer.
struct Row {
    const char* what;
    // Runs the entry point, checks the client structure, frees it.
    std::function<int(mc_sess_hndl_t)> call;
    // Receives the sent command because head() copies the id, flags and reserved words from it.
    std::function<Bytes(const Bytes& sent)> gold;
};

// One hub and one session serve the whole list, so the rows run in order and build on each other.
// In the version 19 list the second define creates resource 4, the set row stores Number 7 in it,
// the selection row finds it by that value and the last row undefines it.
void run_rows(int pver, const std::vector<Row>& rows) {
    Hub hub(scenario(pver));
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_NONE, &h)) << thread_error_text();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = sent(hub).size();
        // ASSERT, not EXPECT: the rows after a failed one may depend on what it should have
        // changed in the hub.
        ASSERT_EQ(0, r.call(h)) << thread_error_text();
        auto s = sent(hub);
        // Exactly one new command per call. This also makes s.back() the command of this row and
        // not that of an earlier one.
        ASSERT_EQ(before + 1, s.size());
        const Bytes want = r.gold(s.back());
        EXPECT_EQ(want, s.back()) << diff(want, s.back());
    }
    EXPECT_EQ(0, mc_end_session_1(h));
}

TEST(Commands, OneRowPerCommandCodeOnAVersion19Session) {
    // Held here because the rows capture them by reference and run inside run_rows, while this
    // test is still active. Resource 4 does not exist yet; the second define row creates it.
    qv_resource_handle_t one = handle_of(1), four = handle_of(4);
    std::vector<Row> rows = {
        {"validate, one handle",
         [&](mc_sess_hndl_t h) {
             mc_rsrc_hndl_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc = mc_validate_rsrc_hndl_bp_1(h, &r, &n, &one, 1);
             if (rc) return rc;
             EXPECT_EQ(1u, n);
             EXPECT_EQ(0u, r[0].mc_error.mc_errnum);
             EXPECT_EQ(1u, r[0].mc_rsrc_hndl.id.id4);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x19);
             // The count is at 32 and the handles follow from 36, without a fixed slot in between.
             g.w32(1);
             return handle(g, 1).done();
         }},
        {"validate, two handles",
         [&](mc_sess_hndl_t h) {
             qv_resource_handle_t two[2] = {one, handle_of(99)};
             mc_rsrc_hndl_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc = mc_validate_rsrc_hndl_bp_1(h, &r, &n, two, 2);
             if (rc) return rc;
             EXPECT_EQ(2u, n);
             // A handle without a resource does not fail the call. The error is in its own entry
             // of the array, and the entry still names the handle that was asked about.
             EXPECT_EQ(0x10003u, r[1].mc_error.mc_errnum);
             EXPECT_EQ(99u, r[1].mc_rsrc_hndl.id.id4);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x19);
             g.w32(2);
             handle(g, 1);
             Bytes b = handle(g, 99).done();
             // 32 for the header, 4 for the count and 2 times 20 for the handles make 76, padded
             // to 80.
             EXPECT_EQ(80u, b.size());
             return b;
         }},
        {"define, no attributes: a 72-byte fixed part",
         [&](mc_sess_hndl_t h) {
             mc_define_rsrc_rsp_t* r = nullptr;
             int rc = mc_define_resource_bp_1(h, &r, "Zyb.Host", nullptr, 0, nullptr);
             if (rc) return rc;
             EXPECT_EQ(0u, r->mc_error.mc_errnum);
             EXPECT_STREQ("Zyb.Host", r->mc_class_name);
             // The model starts with resources 1 and 2, so the hub's next one is 3.
             EXPECT_EQ(3u, r->mc_rsrc_hndl.id.id4);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x1A);
             // Four words after the header end at 48. The 24 zero bytes are the place of one
             // attribute record, kept even when there is none, so the class name begins at 72.
             g.w32(~0u).w32(0).w32(72).w32(0);
             return zeros(g, 24).text("Zyb.Host").done();
         }},
        {"define, one attribute",
         [&](mc_sess_hndl_t h) {
             mc_attribute_t a = int_value("Number", 5);
             mc_define_rsrc_rsp_t* r = nullptr;
             int rc = mc_define_resource_bp_1(h, &r, "Zyb.Host", &a, 1, nullptr);
             if (rc) return rc;
             EXPECT_EQ(4u, r->mc_rsrc_hndl.id.id4);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x1A);
             // The record at 48 ends at 72, where its name begins. "Number" takes 7 bytes with its
             // terminator, which puts the class name at 79. The attribute count, 1, is the last
             // word before the record.
             g.w32(~0u).w32(0).w32(79).w32(1);
             return int_attr(g, 72, 0, 5).text("Number").text("Zyb.Host").done();
         }},
        {"set by handle: one attribute fails",
         [&](mc_sess_hndl_t h) {
             // One good and one bad attribute in the same command. The response's own error stays
             // 0 and its attribute list names the failed one alone, so a caller must look at
             // mc_attr_count as well as mc_error.
             mc_attribute_t a[2] = {int_value("Number", 7), int_value("Bad", 1)};
             mc_set_rsp_t* r = nullptr;
             int rc = mc_set_handle_bp_1(h, &r, four, a, 2);
             if (rc) return rc;
             EXPECT_EQ(0u, r->mc_error.mc_errnum) << r->mc_error.mc_error_msg;
             EXPECT_EQ(4u, r->mc_rsrc_hndl.id.id4);
             EXPECT_EQ(1u, r->mc_attr_count);
             EXPECT_STREQ("Bad", r->mc_error_attrs[0].mc_at_name);
             EXPECT_EQ(0x10005u, r->mc_error_attrs[0].mc_error.mc_errnum);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x8000001F);
             // The handle ends at 52 and the count at 56. Two records of 24 bytes reach 104, where
             // "Number" begins; "Bad" follows 7 bytes later at 111.
             handle(g, 4).w32(2);
             int_attr(g, 104, 0, 7);
             return int_attr(g, 111, 0, 1).text("Number").text("Bad").done();
         }},
        {"set by selection",
         [&](mc_sess_hndl_t h) {
             // The selection below finds resource 4 because the row before stored Number 7 there,
             // although Bad failed in the same command. A partly failed set keeps its good part.
             mc_attribute_t a = int_value("Number", 8);
             mc_set_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc = mc_set_select_bp_1(h, &r, &n, "Zyb.Host", "Number == 7", &a, 1);
             if (rc) return rc;
             EXPECT_EQ(1u, n);
             EXPECT_EQ(4u, r[0].mc_rsrc_hndl.id.id4);
             EXPECT_EQ(0u, r[0].mc_attr_count);
             // With no failed attribute the count is 0 and the array pointer is null.
             EXPECT_EQ(nullptr, r[0].mc_error_attrs);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x8800001E);
             // Class name at 99, selection text at 87. The one record covers 56 to 79; from 80
             // come "Number" with 7 bytes and "Number == 7" with 12, which gives 87 and 99.
             g.w32(99).w32(87);
             zeros(g, 12).w32(1);
             return int_attr(g, 80, 0, 8)
                 .text("Number")
                 .text("Number == 7")
                 .text("Zyb.Host")
                 .done();
         }},
        {"set class attributes",
         [&](mc_sess_hndl_t h) {
             mc_attribute_t a = int_value("Level", 3);
             mc_class_set_rsp_t* r = nullptr;
             int rc = mc_class_set_bp_1(h, &r, "Zyb.Host", &a, 1);
             if (rc) return rc;
             EXPECT_STREQ("Zyb.Host", r->mc_class_name);
             EXPECT_EQ(0u, r->mc_attr_count);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x04000020);
             // The record ends at 80. "Level" takes 6 bytes there, so the class name is at 86.
             g.w32(86);
             zeros(g, 16).w32(1);
             return int_attr(g, 80, 0, 3).text("Level").text("Zyb.Host").done();
         }},
        {"refresh",
         [&](mc_sess_hndl_t h) {
             mc_class_name_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc = mc_refresh_config_bp_1(h, &r, &n, "Zyb.Host");
             if (rc) return rc;
             EXPECT_EQ(1u, n);
             EXPECT_STREQ("Zyb.Host", r[0].mc_class_name);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) { return head(s, 0x1C).w32(40).w32(0).text("Zyb.Host").done(); }},
        {"resource action, code 0x80000033 above version 16, with input",
         [&](mc_sess_hndl_t h) {
             // A local of the lambda is enough: the blocking call has its answer before it
             // returns.
             Sd in(9);
             mc_action_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc = mc_invoke_action_bp_1(h, &r, &n, one, "Run", &in.sd);
             if (rc) return rc;
             EXPECT_EQ(1u, n);
             EXPECT_EQ(1u, r[0].mc_rsrc_hndl.id.id4);
             EXPECT_EQ(1u, r[0].mc_count);
             // The EXPECT above does not stop the test, so this guard keeps a missing answer from
             // being dereferenced. The fake hub's action returns its input, which is why the 9
             // comes back.
             if (r[0].mc_count == 1 && r[0].mc_data[0]) {
                 EXPECT_EQ(1u, r[0].mc_data[0]->element_count);
                 EXPECT_EQ(9, r[0].mc_data[0]->elements[0].value.val_int32);
             }
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             // The input sits right after the 72-byte fixed part and is 24 bytes long, so the
             // header's data words are 72 and 24 in place of the usual -1 and 0.
             Gold g = head(s, 0x80000033, 72, 24);
             // The action name is at 96, behind the input. With input the two words after it are 0
             // and 24; without input they are -1 and 0, as the version 16 row shows.
             handle(g, 1).w32(96).w32(0).w32(24).w32(0).w32(0);
             // The structured data: one element, its type, then the value 9.
             g.w32(1).w32(0).w32(QV_INT32).w32(0).w32(9).w32(0);
             return g.text("Run").done();
         }},
        {"class action, three nodes: one response each",
         [&](mc_sess_hndl_t h) {
             Names nodes{"n1", "n2", "n3"};
             mc_class_action_rsp_2_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc =
                 mc_invoke_class_action_bp_2(h, &r, &n, "Zyb.Host", "Sweep", nodes, 3, nullptr);
             if (rc) return rc;
             // The responses come in the order of the node list, so the last one belongs to n3.
             EXPECT_EQ(3u, n);
             EXPECT_STREQ("Zyb.Host", r[0].mc_class_name);
             EXPECT_STREQ("n3", r[2].mc_node_name);
             EXPECT_EQ(1u, r[2].mc_count);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x04000034);
             // The class name is at 86.
             g.w32(86);
             // The action name is at 80, there is no input (-1 and 0), and the node count 3 stands
             // at 64 with its offsets from 68 to 79. The texts run from 80: 6 bytes for "Sweep", 9
             // for "Zyb.Host" and 3 for each node name give 86, 95, 98 and 101.
             zeros(g, 16).w32(80).w32(~0u).w32(0).w32(3).w32(95).w32(98).w32(101);
             return g.text("Sweep").text("Zyb.Host").text("n1").text("n2").text("n3").done();
         }},
        {"online, no nodes: a 72-byte fixed part",
         [&](mc_sess_hndl_t h) {
             mc_rsrc_hndl_rsp_t* r = nullptr;
             int rc = mc_online_bp_2(h, &r, one, nullptr, 0, nullptr);
             if (rc) return rc;
             EXPECT_EQ(1u, r->mc_rsrc_hndl.id.id4);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x80000035);
             // The handle ends at 52 and five more words reach 72. That is a multiple of eight, so
             // done() adds no padding.
             return handle(g, 1).w32(0).w32(~0u).w32(0).w32(0).w32(0).done();
         }},
        {"offline, options 5 sent unchecked",
         [&](mc_sess_hndl_t h) {
             mc_rsrc_hndl_rsp_t* r = nullptr;
             // The cast passes a plain number as the option. The value reaches the command as
             // given, at offset 52.
             int rc = mc_offline_bp_2(h, &r, mc_offline_opts_t(5), one, nullptr);
             if (rc) return rc;
             EXPECT_EQ(0u, r->mc_error.mc_errnum);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x80000036);
             return handle(g, 1).w32(5).w32(~0u).w32(0).done();
         }},
        {"reset, no argument: exactly 64 bytes",
         [&](mc_sess_hndl_t h) {
             mc_rsrc_hndl_rsp_t* r = nullptr;
             // Resource 99 does not exist. The command is sent all the same and the refusal
             // arrives in the response, while the call itself returns 0.
             int rc = mc_reset_bp_2(h, &r, handle_of(99), nullptr);
             if (rc) return rc;
             EXPECT_EQ(0x10003u, r->mc_error.mc_errnum);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x80000028);
             // 32 for the header, 20 for the handle and three words make 64.
             return handle(g, 99).w32(0).w32(~0u).w32(0).done();
         }},
        {"undefine",
         [&](mc_sess_hndl_t h) {
             mc_undefine_rsrc_rsp_t* r = nullptr;
             // Last in the list, since the rows above still need resource 4.
             int rc = mc_undefine_resource_bp_1(h, &r, four, nullptr);
             if (rc) return rc;
             EXPECT_STREQ("Zyb.Host", r->mc_class_name);
             // The response names the class as well, although the request carried the handle
             // alone.
             EXPECT_EQ(4u, r->mc_rsrc_hndl.id.id4);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x1B);
             return handle(g, 4).w32(0).w32(~0u).w32(0).done();
         }},
    };
    run_rows(19, rows);
}

TEST(Commands, AVersion16SessionGetsTheOlderFormsAndTheGates) {
    std::vector<Row> rows = {
        {"resource action, code 0x80000021",
         [&](mc_sess_hndl_t h) {
             mc_action_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc = mc_invoke_action_bp_1(h, &r, &n, handle_of(1), "Run", nullptr);
             if (rc) return rc;
             // The hub's action answers with its input: here none.
             EXPECT_EQ(1u, r[0].mc_count);
             // One response slot exists even though the action returned nothing; the slot holds
             // null. A caller must check the pointer and not rely on mc_count.
             if (r[0].mc_count == 1) {
                 EXPECT_EQ(nullptr, r[0].mc_data[0]);
             }
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x80000021);
             // Without input the action name follows the 72-byte fixed part directly. The body has
             // the same shape as at version 19; the code differs.
             handle(g, 1).w32(72).w32(~0u).w32(0).w32(0).w32(0);
             return g.text("Run").done();
         }},
        {"class action without nodes: the form without a node list",
         [&](mc_sess_hndl_t h) {
             // A real array with a count of 0. The count decides: the names are left out and the
             // call passes at version 16, where a list with nodes is refused.
             Names ignored{"x"};
             mc_class_action_rsp_2_t* r = nullptr;
             qv_uint32_t n = 0;
             int rc =
                 mc_invoke_class_action_bp_2(h, &r, &n, "Zyb.Host", "Sweep", ignored, 0, nullptr);
             if (rc) return rc;
             EXPECT_EQ(1u, n);
             // The single answer stands for no particular node, so its name is null.
             EXPECT_EQ(nullptr, r[0].mc_node_name);
             return mc_free_response_1(r);
         },
         [&](const Bytes& s) {
             Gold g = head(s, 0x04000022);
             // The fixed part ends at 64, where the longer form has its node count. "Sweep"
             // therefore begins at 64 and the class name at 70.
             g.w32(70);
             zeros(g, 16).w32(64).w32(~0u).w32(0);
             return g.text("Sweep").text("Zyb.Host").done();
         }},
    };
    run_rows(16, rows);
}

// Errors the caller gets before anything is sent.
TEST(Commands, GatesAndBadInputSendNothing) {
    Sd in(1);
    // Each version gets its own hub, since the version is set by the handshake line of the
    // scenario.
    for (int pver : {16, 19}) {
        Hub hub(scenario(pver));
        mc_sess_hndl_t h2{}, h1{};
        // Two sessions on the same hub, one from each start call. Which start call was used
        // decides whether first or second version routines are accepted, apart from the protocol
        // version.
        ASSERT_EQ(0, mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_NONE, &h2));
        ASSERT_EQ(0, mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &h1));
        // Taken after both sessions are open, so the comparison at the end covers the refused
        // calls alone.
        const size_t before = sent(hub).size();
        Names two{"n1", "n2"};
        mc_rsrc_hndl_rsp_t* r = nullptr;
        mc_class_action_rsp_2_t* c2 = nullptr;
        mc_class_action_rsp_1_t* c1 = nullptr;
        mc_define_rsrc_rsp_t* d = nullptr;
        mc_rsrc_hndl_rsp_t* v = nullptr;
        qv_uint32_t n = 0;
        mc_attribute_t bad = int_value("Number", 1);
        // A type number outside the valid ones. The define row expects the message to give both
        // the attribute's name and this number.
        bad.mc_at_dtype = qv_data_type_t(99);
        struct Case {
            const char* what;
            // A row for both versions can break two rules at once. Online _2 on the session of _1
            // does so at version 16 and still expects 42 and not 47, so the kind of session is
            // checked before the protocol version.
            int pver;  // 0: both
            std::function<int()> call;
            int rc;
            const char* text;  // part of the message, or null
        } cases[] = {
            {"online _2 at 16", 16,
             [&] { return mc_online_bp_2(h2, &r, handle_of(1), nullptr, 0, nullptr); }, 47,
             "mc_online_bp_2() is not a supported routine for protocol version 16: protocol "
             "version 17"},
            {"offline _2 at 16", 16,
             [&] { return mc_offline_bp_2(h2, &r, MC_OFFLINE_OPTS_FAILED, handle_of(1), nullptr); },
             47, "mc_offline_bp_2()"},
            {"reset _2 at 16", 16,
             [&] { return mc_reset_bc_2(h2, nullptr, nullptr, handle_of(1), nullptr); }, 47,
             "mc_reset_bc_2()"},
            {"class action _2 with nodes at 16", 16,
             [&] {
                 // The refusal is for the nodes: the same routine with a count of 0 works at
                 // version 16. That is why the code is 48, with "as called" in its message, and
                 // not the 47 of routines that need version 17 as a whole.
                 return mc_invoke_class_action_bp_2(h2, &c2, &n, "Zyb.Host", "Sweep", two, 2,
                                                    &in.sd);
             },
             48,
             "mc_invoke_class_action_bp_2() is not a supported routine as called for protocol "
             "version 16"},
            {"class action _2 on a session of _1", 0,
             [&] {
                 // Count and input are empty, so the kind of session is the one thing wrong here.
                 return mc_invoke_class_action_bp_2(h1, &c2, &n, "Zyb.Host", "Sweep", nullptr, 0,
                                                    nullptr);
             },
             42, nullptr},
            {"class action _1 on a session of _2", 0,
             [&] { return mc_invoke_class_action_bp_1(h2, &c1, &n, "Zyb.Host", "Sweep", nullptr); },
             42, nullptr},
            {"online _2 on a session of _1", 0,
             [&] { return mc_online_bp_2(h1, &r, handle_of(1), nullptr, 0, nullptr); }, 42,
             nullptr},
            {"online, null node array with a count", 19,
             [&] { return mc_online_bp_2(h2, &r, handle_of(1), nullptr, 2, nullptr); }, 1, nullptr},
            {"class action, null node array with a count", 19,
             [&] {
                 // A count of 1 with no array behind it. The row is limited to version 19, because
                 // at 16 the node form itself is refused.
                 return mc_invoke_class_action_bp_2(h2, &c2, &n, "Zyb.Host", "Sweep", nullptr, 1,
                                                    nullptr);
             },
             1, nullptr},
            {"define, null attribute array with a count", 0,
             [&] { return mc_define_resource_bp_1(h2, &d, "Zyb.Host", nullptr, 1, nullptr); }, 1,
             nullptr},
            {"define, a value of a data type that is not valid", 0,
             [&] { return mc_define_resource_bp_1(h2, &d, "Zyb.Host", &bad, 1, nullptr); }, 28,
             "\"Number\", 99"},
            {"validate, no handles", 0,
             [&] { return mc_validate_rsrc_hndl_bp_1(h2, &v, &n, nullptr, 0); }, 23, nullptr},
            {"online, null response pointer", 19,
             [&] { return mc_online_bp_2(h2, nullptr, handle_of(1), nullptr, 0, nullptr); }, 21,
             nullptr},
        };
        for (const Case& c : cases) {
            if (c.pver && c.pver != pver) continue;
            SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(pver));
            EXPECT_EQ(c.rc, c.call());
            // The same number is returned and left as the calling thread's error, so either one
            // can be used to tell the cases apart.
            EXPECT_EQ(c.rc, thread_error_id());
            if (c.text) {
                EXPECT_NE(std::string::npos, thread_error_text().find(c.text))
                    << thread_error_text();
            }
        }
        // Catches a check that comes too late, after the command has already gone out.
        EXPECT_EQ(before, sent(hub).size());
        // The first-version class action works on its own session, in the
        // node-list form above version 16.
        ASSERT_EQ(0, mc_invoke_class_action_bp_1(h1, &c1, &n, "Zyb.Host", "Sweep", &in.sd));
        ASSERT_EQ(1u, n);
        EXPECT_STREQ("Zyb.Host", c1[0].mc_class_name);
        EXPECT_EQ(0, mc_free_response_1(c1));
        const Bytes last = sent(hub).back();
        // The library picks the code by protocol version, though the caller used the same first
        // version routine.
        EXPECT_EQ(pver > 16 ? 0x04000034u : 0x04000022u, rd32(last, 4));
        // In the longer form the word at 64 is the node count, 0 because a first version call has
        // no way to name nodes. The older form has no such word: its fixed part ends at 64.
        if (pver > 16) {
            EXPECT_EQ(0u, rd32(last, 64));
        }
        EXPECT_EQ(0, mc_end_session_1(h1));
        EXPECT_EQ(0, mc_end_session_1(h2));
    }
}

TEST(Model, DefineSetAndUndefineChangeWhatAQuerySees) {
    Hub hub(scenario(19));
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_NONE, &h));
    // The second element starts empty and is filled as a string below. It is used again later by
    // itself, with a new text, for the set by selection.
    mc_attribute_t a[2] = {int_value("Number", 11), {}};
    a[1].mc_at_name = const_cast<char*>("Name");
    a[1].mc_at_dtype = QV_CHAR_PTR;
    a[1].mc_at_value.ptr_char = const_cast<char*>("new one");
    mc_define_rsrc_rsp_t* d = nullptr;
    ASSERT_EQ(0, mc_define_resource_bp_1(h, &d, "Zyb.Host", a, 2, nullptr)) << thread_error_text();
    ASSERT_EQ(0u, d->mc_error.mc_errnum);
    // Copied out by value before the response is freed, because the rest of the test needs the
    // handle.
    const qv_resource_handle_t made = d->mc_rsrc_hndl;
    EXPECT_EQ(0, mc_free_response_1(d));

    // The names are asked for in this order and the answer's attributes are read by position in
    // the same order.
    Names names{"Name", "Number"};
    mc_query_rsp_t* q = nullptr;
    ASSERT_EQ(0, mc_query_p_handle_bp_1(h, &q, made, names, 2));
    ASSERT_EQ(2u, q->mc_attr_count);
    EXPECT_STREQ("new one", q->mc_attrs[0].mc_at_value.ptr_char);
    EXPECT_EQ(11, q->mc_attrs[1].mc_at_value.val_int32);
    EXPECT_EQ(0, mc_free_response_1(q));

    // A second session sees what the first changed.
    mc_sess_hndl_t other{};
    ASSERT_EQ(0, mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_NONE, &other));
    // Replacing the text pointer is enough; name and type stay as set above.
    a[1].mc_at_value.ptr_char = const_cast<char*>("renamed");
    mc_set_rsp_t* s = nullptr;
    qv_uint32_t n = 0;
    // The model's own resources have Number 1 and 2, so 11 selects the new one alone. Passing
    // &a[1] with a count of 1 leaves Number unchanged.
    ASSERT_EQ(0, mc_set_select_bp_1(other, &s, &n, "Zyb.Host", "Number == 11", &a[1], 1));
    ASSERT_EQ(1u, n);
    EXPECT_EQ(0, mc_free_response_1(s));
    // A count of 1 asks for Name and leaves the second name out.
    ASSERT_EQ(0, mc_query_p_handle_bp_1(h, &q, made, names, 1));
    EXPECT_STREQ("renamed", q->mc_attrs[0].mc_at_value.ptr_char);
    EXPECT_EQ(0, mc_free_response_1(q));

    mc_undefine_rsrc_rsp_t* u = nullptr;
    ASSERT_EQ(0, mc_undefine_resource_bp_1(other, &u, made, nullptr));
    EXPECT_EQ(0, mc_free_response_1(u));
    // The undefine came from the other session, yet the first one now gets "no such resource" in
    // the response, with 0 from the call.
    ASSERT_EQ(0, mc_query_p_handle_bp_1(h, &q, made, names, 1));
    EXPECT_EQ(0x10003u, q->mc_error.mc_errnum);
    EXPECT_EQ(0, mc_free_response_1(q));
    mc_enumerate_rsp_t* en = nullptr;
    ASSERT_EQ(0, mc_enumerate_resources_bp_1(h, &en, &n, "Zyb.Host", nullptr));
    // Back to the two resources of the model.
    EXPECT_EQ(2u, en[0].mc_rsrc_handle_count);
    EXPECT_EQ(0, mc_free_response_1(en));
    EXPECT_EQ(0, mc_end_session_1(other));
    EXPECT_EQ(0, mc_end_session_1(h));
}

// ---- definition queries ----

TEST(Definitions, EveryLayoutParsedIntoItsClientStructure) {
    Hub hub(scenario(19));
    mc_sess_hndl_t h{};
    ASSERT_EQ(0, mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_NONE, &h));
    qv_uint32_t n = 0;

    mc_qdef_rsrc_class_rsp_t* rc = nullptr;
    ASSERT_EQ(0, mc_qdef_resource_class_bp_1(h, &rc, &n, MC_QDEF_OPTS_NONE, "Zyb.Host"))
        << thread_error_text();
    ASSERT_EQ(1u, n);
    EXPECT_STREQ("Zyb.Host", rc->mc_class_name);
    EXPECT_EQ(7u, rc->mc_class_id);
    // The model gives no description and no locator; both texts come from the fake hub.
    EXPECT_STREQ("resources of Zyb.Host", rc->mc_description);
    EXPECT_STREQ("Name", rc->mc_locator);
    // The class-wide counts follow the model: two class attributes, three persistent ones, one
    // dynamic one and one action of each kind.
    EXPECT_EQ(2u, rc->mc_class_pattr_count);
    EXPECT_EQ(3u, rc->mc_pattr_count);
    EXPECT_EQ(1u, rc->mc_dattr_count);
    EXPECT_EQ(1u, rc->mc_action_count);
    EXPECT_EQ(1u, rc->mc_class_action_count);
    ASSERT_EQ(1u, rc->mc_rsrc_mgr_count);
    EXPECT_STREQ("FakeRM", rc->mc_rsrc_mgrs[0].mc_mgr_name);
    EXPECT_EQ(10u, rc->mc_rsrc_mgrs[0].mc_last_key);
    EXPECT_EQ(0, mc_free_response_1(rc));
    Bytes cmd = sent(hub).back();
    Gold g = head(cmd, 0x10);
    // Two words after the header, the second being the offset of the class name, 40. The 9 bytes
    // of the name end at 49, padded to 56.
    EXPECT_EQ(g.w32(0).w32(40).text("Zyb.Host").done(), cmd);
    EXPECT_EQ(56u, cmd.size());
    // No class: every class, and -1 for the text.
    ASSERT_EQ(0, mc_qdef_resource_class_bp_1(h, &rc, &n, MC_QDEF_OPTS_NONE, nullptr));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(0, mc_free_response_1(rc));
    cmd = sent(hub).back();
    // Without a class the command is just 40 bytes long.
    EXPECT_EQ(head(cmd, 0x10).w32(0).w32(~0u).done(), cmd);

    Names name{"Name"};
    mc_qdef_pattr_rsp_t* pa = nullptr;
    ASSERT_EQ(0, mc_qdef_p_attribute_bp_1(h, &pa, &n, MC_QDEF_OPTS_NONE, "Zyb.Host", 0, name, 1));
    ASSERT_EQ(1u, n);
    EXPECT_STREQ("Name", pa->mc_program_name);
    EXPECT_STREQ("Name of Zyb.Host", pa->mc_description);
    EXPECT_EQ(QV_CHAR_PTR, pa->mc_data_type);
    ASSERT_EQ(1u, pa->mc_variety_count);
    EXPECT_EQ(1u, pa->mc_variety_list[0].mc_last_variety);
    // The default of a string attribute is an empty text and not a null pointer.
    EXPECT_STREQ("", pa->mc_default_value.ptr_char);
    EXPECT_EQ(0, mc_free_response_1(pa));
    cmd = sent(hub).back();
    Gold p = head(cmd, 0x11);
    // The name's offset is in the last word before the texts. "Name" begins at 56 and takes 5
    // bytes, which puts the class name at 61; it ends at 70, padded to 72.
    EXPECT_EQ(p.w32(0).w32(61).w32(0).w32(0).w32(1).w32(56).text("Name").text("Zyb.Host").done(),
              cmd);
    EXPECT_EQ(72u, cmd.size());
    // Without descriptions and names: every persistent attribute.
    ASSERT_EQ(
        0, mc_qdef_p_attribute_bp_1(h, &pa, &n, MC_QDEF_OPTS_NODSCRP, "Zyb.Host", 0, nullptr, 0));
    // Name, Number and Bad, in the model's order.
    ASSERT_EQ(3u, n);
    for (uint32_t i = 0; i < n; ++i) {
        // The option leaves the texts out as null pointers, not as empty strings, so a caller must
        // test them before use.
        EXPECT_EQ(nullptr, pa[i].mc_display_name);
        EXPECT_EQ(nullptr, pa[i].mc_description);
    }
    // The second record is Number, whose id in the model is 2.
    EXPECT_EQ(2u, pa[1].mc_attribute_id);
    EXPECT_EQ(0, mc_free_response_1(pa));
    EXPECT_EQ(72u, sent(hub).back().size());  // 56, the class name, padding

    mc_qdef_dattr_rsp_t* da = nullptr;
    ASSERT_EQ(0,
              mc_qdef_d_attribute_bp_1(h, &da, &n, MC_QDEF_OPTS_NONE, "Zyb.Host", 0, nullptr, 0));
    ASSERT_EQ(1u, n);
    EXPECT_STREQ("Load", da->mc_program_name);
    EXPECT_EQ(QV_FLOAT64, da->mc_data_type);
    EXPECT_DOUBLE_EQ(100.0, da->mc_max_value.val_float64);
    EXPECT_EQ(nullptr, da->mc_expression);
    EXPECT_EQ(0, mc_free_response_1(da));

    mc_qdef_sd_rsp_t* sd = nullptr;
    ASSERT_EQ(
        0, mc_qdef_sd_bp_1(h, &sd, &n, MC_QDEF_OPTS_NONE, "Zyb.Host", mc_sd_usage_t(1), name, 1));
    ASSERT_EQ(1u, n);
    EXPECT_STREQ("Name", sd->mc_program_name);
    ASSERT_EQ(2u, sd->mc_element_count);
    EXPECT_STREQ("Second", sd->mc_sd_elements[1].mc_element_name);
    EXPECT_EQ(QV_INT32, sd->mc_sd_elements[1].mc_element_data_type);
    // Elements are numbered from 0 in the order of the model's sdelem lines.
    EXPECT_EQ(1u, sd->mc_sd_elements[1].mc_element_index);
    EXPECT_EQ(0, mc_free_response_1(sd));

    // The reverse of the model's order. The answers follow the request, so vv[0] is Number and
    // vv[1] is Name.
    Names both{"Number", "Name"};
    mc_qdef_valid_vals_rsp_t* vv = nullptr;
    ASSERT_EQ(0, mc_qdef_valid_values_bp_1(h, &vv, &n, MC_QDEF_OPTS_NONE, "Zyb.Host",
                                           mc_vv_usage_t(1), both, 2));
    ASSERT_EQ(2u, n);
    ASSERT_EQ(2u, vv[0].mc_count);
    EXPECT_STREQ("One", vv[0].mc_valid_values[0].mc_label);
    EXPECT_EQ(1, vv[0].mc_valid_values[0].mc_low_value.val_int32);
    // "One" is a single value: the model gives a low value of 1 and no high one, which reads as 0.
    // A high value below the low one is therefore no range. "Range" goes from 2 to 9.
    EXPECT_EQ(0, vv[0].mc_valid_values[0].mc_high_value.val_int32);
    EXPECT_EQ(9, vv[0].mc_valid_values[1].mc_high_value.val_int32);
    // A string has no range: its high value is not read.
    ASSERT_EQ(1u, vv[1].mc_count);
    EXPECT_STREQ("", vv[1].mc_valid_values[0].mc_low_value.ptr_char);
    EXPECT_EQ(nullptr, vv[1].mc_valid_values[0].mc_high_value.ptr_char);
    EXPECT_EQ(0, mc_free_response_1(vv));

    mc_qdef_actions_rsp_t* ac = nullptr;
    // 0 asks for the actions of resources and 1 for those of the class, which is why the expected
    // name changes from Run to Sweep.
    for (uint32_t sel : {0u, 1u}) {
        ASSERT_EQ(0,
                  mc_qdef_actions_bp_1(h, &ac, &n, MC_QDEF_OPTS_NONE, "Zyb.Host", sel, nullptr, 0));
        ASSERT_EQ(1u, n);
        EXPECT_EQ(7u, ac->mc_class_id);
        ASSERT_EQ(1u, ac->mc_action_count);
        EXPECT_STREQ(sel ? "Sweep" : "Run", ac->mc_actions[0].mc_action_name);
        EXPECT_EQ(60u, ac->mc_actions[0].mc_timeout);
        // The fake hub sends no varieties with an action, and an empty list is a null pointer.
        EXPECT_EQ(nullptr, ac->mc_actions[0].mc_variety_list);
        EXPECT_EQ(0, mc_free_response_1(ac));
    }
    // A class the hub does not know is the response's error.
    ASSERT_EQ(0, mc_qdef_actions_bp_1(h, &ac, &n, MC_QDEF_OPTS_NONE, "Nope", 0, nullptr, 0));
    EXPECT_EQ(0x10002u, ac->mc_error.mc_errnum);
    EXPECT_EQ(0, mc_free_response_1(ac));
    EXPECT_EQ(0, mc_end_session_1(h));
}

// Answers below their least length, or whose counts run past them, are
// the library's protocol errors.
TEST(Definitions, ShortAnswersAndCountsPastTheEndAre601) {
    // The scripts write the body as hex digits, two to a byte: 80 zeros are 40 bytes and bring the
    // first answer to 96. Zeros keep the error fields of the body clear, so what fails is the
    // length or count check and not an error sent by the hub.
    struct Case {
        const char* what;
        std::string script;  // the hub's answer: its body after the 56-byte header
        std::function<int(mc_sess_hndl_t)> call;
    } cases[] = {
        // 56 + 40 = 96, below 104.
        {"persistent attribute of 96 bytes",
         "on 0x11\n  rsp last\n  bytes " + std::string(80, '0') + "\nend\n",
         [](mc_sess_hndl_t h) {
             // The class need not exist: the scenario has no model and answers by command code
             // alone.
             mc_qdef_pattr_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             return mc_qdef_p_attribute_bp_1(h, &r, &n, MC_QDEF_OPTS_NONE, "C", 0, nullptr, 0);
         }},
        // 56 + 80 = 136: n = 2 at 112 wants 140.
        {"class with two managers in 136 bytes",
         "on 0x10\n  rsp last\n  bytes " + std::string(112, '0') + "\n  u32 2\n  u32 0\nend\n",
         [](mc_sess_hndl_t h) {
             mc_qdef_rsrc_class_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             return mc_qdef_resource_class_bp_1(h, &r, &n, MC_QDEF_OPTS_NONE, "C");
         }},
        // 56 + 40 = 96: n = 1 at 60 wants 104.
        {"actions with one record in 96 bytes",
         "on 0x16\n  rsp last\n  u32 0\n  u32 1\n  bytes " + std::string(64, '0') + "\nend\n",
         [](mc_sess_hndl_t h) {
             // The count is the second body word, at 60. The 32 zero bytes behind it end at 96, 8
             // short of what one record needs.
             mc_qdef_actions_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             return mc_qdef_actions_bp_1(h, &r, &n, MC_QDEF_OPTS_NONE, "C", 0, nullptr, 0);
         }},
        // n = 0x10000000 at 76.
        {"valid values whose count runs past the end",
         "on 0x15\n  rsp last\n  bytes " + std::string(40, '0') +
             "\n  u32 0x10000000\n  u32 0\nend\n",
         [](mc_sess_hndl_t h) {
             // Times 16 this count is 2 to the 32nd, so a size worked out in 32 bits can wrap to
             // something small. The limit has to hold without such a product.
             mc_qdef_valid_vals_rsp_t* r = nullptr;
             qv_uint32_t n = 0;
             return mc_qdef_valid_values_bp_1(h, &r, &n, MC_QDEF_OPTS_NONE, "C", mc_vv_usage_t(0),
                                              nullptr, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own hub, because the scripted answer is part of the scenario.
        Hub hub("handshake\n" + c.script);
        mc_sess_hndl_t h{};
        ASSERT_EQ(0, mc_start_session_2(nullptr, 0, MC_SESSION_OPTS_NONE, &h));
        EXPECT_EQ(1, c.call(h));
        // The thread's error ids are the message numbers less 600: 1 stands for 2610-601, as 33
        // stands for 2610-633 in the stub test.
        EXPECT_EQ(1, thread_error_id());
        // A malformed answer fails its own call and leaves the session in a state that can still
        // be ended normally.
        EXPECT_EQ(0, mc_end_session_1(h));
    }
}

// ---- event commands and notifications (the routines, without delivery) ----

TEST(EventCommands, RegistrationBodiesAndTheIdCommands) {
    // The routines are called directly, without hub or session. Each good call hands back a
    // malloc'ed command that the test frees.
    const char* ten[] = {"0123456789"};
    uint8_t* cmd = nullptr;
    // Selection form, one name of ten characters, a one-character class:
    // 72 + 2 + 11 = 85 bytes, sent as 88.
    ASSERT_EQ(0, imc_reg_event_select_create_pcmd(nullptr, 4, "C", nullptr, ten, 1, nullptr,
                                                  nullptr, &cmd));
    Gold g;
    // Not sent yet, so the words that the command layer fills still hold their start values: id
    // -1, flags 0, reserved 0.
    g.w32(88).w32(0x48000003).w32(~0u).w32(0).w32(~0u).w32(~0u).w32(0).w32(0);
    g.w32(72).w32(~0u);
    // The argument 4 goes to 52 and the name count to 64. The class comes first here: "C" at 72
    // takes 2 bytes and the name begins at 74. The two -1 words stand for the missing expressions.
    zeros(g, 12).w32(4).w32(~0u).w32(~0u).w32(1).w32(74).text("C").text("0123456789");
    EXPECT_EQ(g.done(), Bytes(cmd, cmd + 88));
    std::free(cmd);
    // Handle form, three names: an 80-byte fixed part, names then expressions.
    const char* three[] = {"a", "b", "c"};
    ASSERT_EQ(0, imc_reg_event_handle_create_pcmd(nullptr, 0, handle_of(5), three, 3, "x>1", "x<1",
                                                  &cmd));
    Gold h;
    h.w32(0).w32(0x40000004).w32(~0u).w32(0).w32(~0u).w32(~0u).w32(0).w32(0);
    // Three name slots from 68 to 79 make the fixed part 80 bytes. The names take 2 bytes each, at
    // 80, 82 and 84; the expressions follow at 86 and 90.
    handle(h, 5).w32(0).w32(86).w32(90).w32(3).w32(80).w32(82).w32(84);
    h.text("a").text("b").text("c").text("x>1").text("x<1");
    Bytes want = h.done();
    EXPECT_EQ(want, Bytes(cmd, cmd + want.size()));
    std::free(cmd);
    // Class form with no names: the one name slot stays 0.
    ASSERT_EQ(0, imc_reg_class_event_create_pcmd(nullptr, 0, "C", nullptr, 0, "e", nullptr, &cmd));
    // The first name slot is at 68 and is part of the fixed layout even with a count of 0.
    EXPECT_EQ(0u, rd32(Bytes(cmd, cmd + 80), 68));
    EXPECT_EQ(0x44000005u, rd32(Bytes(cmd, cmd + 80), 4));
    std::free(cmd);
    // A count of 2 without an array is refused.
    EXPECT_EQ(1, imc_reg_class_event_create_pcmd(nullptr, 0, "C", nullptr, 2, "e", nullptr, &cmd));
    // The name slots begin at 68, and 68 + 4 * 0x3FFFFFEF is exactly 0x100000000, which is 0 in 32
    // bits. The size must be refused before the names are read, as the array holds one.
    EXPECT_EQ(24, imc_reg_event_select_create_pcmd(nullptr, 0, "C", nullptr, ten, 0x3FFFFFEF,
                                                   nullptr, nullptr, &cmd));
    // Unregister and query event: the header alone, the identifier at 16.
    ASSERT_EQ(0, imc_unreg_event_create_ipcmd(0x00020003, &cmd));
    Gold u;
    // Other commands have -1 at 16, where this one carries the registration it ends.
    u.w32(32).w32(0x10000008).w32(~0u).w32(0).w32(0x00020003).w32(~0u).w32(0).w32(0);
    EXPECT_EQ(u.done(), Bytes(cmd, cmd + 32));
    std::free(cmd);
    ASSERT_EQ(0, imc_query_event_create_pcmd(7, &cmd));
    EXPECT_EQ(0x02000032u, rd32(Bytes(cmd, cmd + 32), 4));
    std::free(cmd);
}

// A notification made by hand: the 56-byte header, flags, handle, class
// and node texts, the 64-bit seconds, microseconds, no attributes.
struct Note {
    // 104 bytes is the size of the fixed part with no texts and no attributes; the attribute count
    // is its last word, at 100.
    Bytes b = Bytes(104, 0);
    Note(uint32_t code, uint32_t flags, uint64_t sec, const char* cls, const char* node) {
        put(4, code);
        put(16, 0x00010002);
        // -1 marks an absent text. The words at 80 and 84 are overwritten below when a class or
        // node is given.
        for (size_t at : {20u, 36u, 40u, 44u, 80u, 84u}) put(at, ~0u);
        put(56, flags);
        put(60, 1);
        put(76, 9);
        std::memcpy(&b[88], &sec, 8);
        put(96, 250);
        // text() appends and returns where the string begins, 104 for the first one. It runs
        // before put() takes an address in the buffer, so the growth of the vector does no harm.
        if (cls) put(80, text(cls));
        if (node) put(84, text(node));
    }
    void put(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
    uint32_t text(const char* s) {
        const uint32_t at = uint32_t(b.size());
        b.insert(b.end(), s, s + std::strlen(s) + 1);
        return at;
    }
    imc_pmsg_rsp_t* record() { return sesstest::message_record(b); }
};

// Builds the one element of a block over the note; null on failure.
template <class T>
T* build(Note n, imc_bld_clnt_rsp_rtn_t* bld, int* rc) {
    // Does by hand what the library does with an arriving message: make a response block with room
    // for one T, then let the given routine fill it from the record. *rc tells which failure a
    // null result stands for.
    imc_clnt_rsp_blk_t* blk = nullptr;
    *rc = imc_create_clnt_rsp(&blk, sizeof(T), n.record());
    if (*rc == 0) *rc = bld(nullptr, blk);
    if (*rc != 0) {
        // The block can exist although the build routine failed, and then nobody else releases it.
        if (blk) imc_free_clnt_rsp(blk);
        return nullptr;
    }
    // The caller gets the element and not the block, and releases it with mc_free_response_1 like
    // the answer of a public call.
    return static_cast<T*>(blk->crb_elements);
}

TEST(EventCommands, NotificationsKeepAllTheirBitsAndTimeAfter2038) {
    // 2 to the 32nd plus 5: seconds cut to 32 bits would read as 5 and fail the checks.
    const uint64_t after_2038 = 0x100000005ull;
    int rc = 0;
    // Version 1 from the second form: flags masked to the low six bits.
    auto* e1 = build<mc_event_1_t>(Note(0x20000030, 0x47, after_2038, nullptr, "n1"),
                                   imc_event_notification_bld_clnt_rsp_1, &rc);
    ASSERT_NE(nullptr, e1) << rc;
    // 0x47 and 0x3F leave 0x07; the bit 0x40 is dropped for a version 1 client.
    EXPECT_EQ(0x07u, uint32_t(e1->mc_event_flags));
    EXPECT_EQ(time_t(after_2038), e1->mc_timestamp.tv_sec);
    EXPECT_EQ(250, e1->mc_timestamp.tv_usec);
    EXPECT_EQ(9u, e1->mc_rsrc_hndl.id.id4);
    EXPECT_EQ(0, mc_free_response_1(e1));
    e1 = build<mc_event_1_t>(Note(0x20000006, 0x47, 5, nullptr, nullptr),
                             imc_event_notification_bld_clnt_rsp_1, &rc);
    ASSERT_NE(nullptr, e1);
    // Code 0x20000006 is the first form, and there the version 1 structure gets the flags
    // unmasked.
    EXPECT_EQ(0x47u, uint32_t(e1->mc_event_flags));
    EXPECT_EQ(0, mc_free_response_1(e1));
    // Version 2: the node name from the second form only.
    auto* e2 = build<mc_event_2_t>(Note(0x20000030, 0x47, 5, nullptr, "n1"),
                                   imc_event_notification_bld_clnt_rsp_2, &rc);
    ASSERT_NE(nullptr, e2);
    EXPECT_EQ(0x47u, uint32_t(e2->mc_event_flags));
    EXPECT_STREQ("n1", e2->mc_node_name);
    EXPECT_EQ(0, mc_free_response_1(e2));
    e2 = build<mc_event_2_t>(Note(0x20000006, 0, 5, nullptr, "n1"),
                             imc_event_notification_bld_clnt_rsp_2, &rc);
    ASSERT_NE(nullptr, e2);
    // The note does carry a node text at 84, but in the first form that word is not read as one.
    EXPECT_EQ(nullptr, e2->mc_node_name);
    EXPECT_EQ(0, mc_free_response_1(e2));
    auto* ce = build<mc_class_event_t>(Note(0x20000031, 0x200, after_2038, "Zyb.Host", nullptr),
                                       imc_class_event_notify_bld_clnt_rsp, &rc);
    ASSERT_NE(nullptr, ce);
    EXPECT_STREQ("Zyb.Host", ce->mc_class_name);
    EXPECT_EQ(time_t(after_2038), ce->mc_timestamp.tv_sec);
    EXPECT_EQ(0, mc_free_response_1(ce));
    // A code of the other kind, and attributes past the end: 2610-601.
    EXPECT_EQ(nullptr, build<mc_class_event_t>(Note(0x20000006, 0, 5, "C", nullptr),
                                               imc_class_event_notify_bld_clnt_rsp, &rc));
    EXPECT_EQ(1, rc);
    Note past(0x20000006, 0, 5, nullptr, nullptr);
    // One attribute is claimed, but the message ends at 104, where its record would begin.
    past.put(100, 1);
    EXPECT_EQ(nullptr, build<mc_event_2_t>(past, imc_event_notification_bld_clnt_rsp_2, &rc));
    EXPECT_EQ(1, rc);
}

// ---- the entry points kept for the interface only ----

// Calls an entry point with a null handle, the sentinel's address as its
// second word and zeros for the rest.
template <class H, class P, class... A>
int call_stub(int (*f)(H, P, A...), void** sentinel) {
    return f(H{}, reinterpret_cast<P>(sentinel), A{}...);
}

// A stub to call with the address of a pointer, and the routine name its message must show,
// without the parentheses.
struct Stub {
    std::function<int(void**)> call;
    std::string insert;
};

// Four rows per family, one for each of bp, ap, bc and ac. The function called has _1 at its end
// in each row, while the message shows that suffix only where it is passed as the second argument,
// as for online, offline and reset.
#define STUB4(fam, full)                                                                    \
    {[](void** s) { return call_stub(&mc_##fam##_bp_1, s); }, "mc_" #fam "_bp" full},       \
        {[](void** s) { return call_stub(&mc_##fam##_ap_1, s); }, "mc_" #fam "_ap" full},   \
        {[](void** s) { return call_stub(&mc_##fam##_bc_1, s); }, "mc_" #fam "_bc" full}, { \
        [](void** s) { return call_stub(&mc_##fam##_ac_1, s); }, "mc_" #fam "_ac" full      \
    }

TEST(Stubs, EveryStubReturns633WithItsInsertAndTouchesNothing) {
    const std::vector<Stub> stubs = {
        STUB4(qdef_sbs, ""),
        STUB4(qdef_err_inject, ""),
        STUB4(qdef_dependencies, ""),
        STUB4(do_integrity_check, ""),
        STUB4(online, "_1"),
        STUB4(offline, "_1"),
        STUB4(reset, "_1"),
        STUB4(enum_constraints, ""),
        STUB4(define_constraint, ""),
        STUB4(undefine_constraint, ""),
        STUB4(constraint_advisory, ""),
        STUB4(get_control_log, ""),
        STUB4(inject_error, ""),
    };
    // 13 families with 4 forms each. A family added to the list must raise this number.
    EXPECT_EQ(52u, stubs.size());
    for (const Stub& s : stubs) {
        SCOPED_TRACE(s.insert);
        // The stub receives the address of this variable as its second argument. One that stored a
        // result there, even a null, would change the value checked at the end.
        void* sentinel = &env;
        EXPECT_EQ(33, s.call(&sentinel));
        EXPECT_EQ(33, thread_error_id());
        EXPECT_EQ("2610-633 " + s.insert + "() is not a supported routine.\n", thread_error_text());
        EXPECT_EQ(static_cast<void*>(&env), sentinel);
    }
}

}  // namespace
