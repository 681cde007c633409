// The transferEEDFile action served in process (pieces, the closing answer,
// the paths a caller may and may not read, bad input) and the removal of an
// event's extended error data before it is pruned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_inproc.h"
#include "recorders.h"
#include "seEEDCollect.h"
#include "seEEDFiles.h"
#include "seModel.h"

namespace fs = std::filesystem;
using namespace srmfx;

namespace {

// Each answer as "rc seq length" (or "rc" alone), the data joined, the
// errors' texts.
struct PieceResp : telk_rmf::RMActionResponse, Lines {
    // Written out by hand because recorders.h undefines its helper macros at its end.
    int redirectResponse(unsigned long long) override { return 0; }
    int getClientLocale(rm_get_locale_type_t, int, char** out) override {
        *out = nullptr;
        return 0;
    }
    int responseComplete() override {
        add("complete");
        return 0;
    }
    // Data of all answers in the order they arrive, so it equals the served file only if no piece
    // is missing, repeated or swapped.
    std::string bytes;
    int actionResponse(int, qv_structured_data_t* sd) override {
        std::string s;
        // The structure is read directly, so an answer must carry one, if need be without
        // elements.
        for (unsigned i = 0; i < sd->element_count; ++i) {
            const qv_structured_data_element_t& e = sd->elements[i];
            // An answer of 0, 1 and 31744 bytes of data becomes "0 1 31744", and a lone 23 becomes
            // "23". Elements of other types leave no trace in the line.
            if (e.data_type == QV_INT32) s += (i ? " " : "") + std::to_string(e.value.val_int32);
            if (e.data_type == QV_BINARY_PTR) {
                s += " " + std::to_string(e.value.ptr_binary->length);
                bytes.append(reinterpret_cast<const char*>(e.value.ptr_binary->data),
                             e.value.ptr_binary->length);
            }
        }
        // An answer without numbers or data still leaves a line, so the tests can tell it from no
        // answer at all.
        add(s.empty() ? "(none)" : s);
        return 0;
    }
    int actionErrorResponse(int, cu_error_t* e) override {
        // A null error gives "error ok", which is what the refused paths below expect.
        add("error " + ErrorText(e));
        return 0;
    }
    int sendResponse() override { return 0; }
};

// `elements` elements: FileName, then Action, the others numbers.
struct Input : Blocks {
    // Points into blocks taken through the base. A temporary Input lives to the end of the full
    // expression, so Input(...).in can be passed straight to run.
    qv_structured_data_t* in;
    explicit Input(const std::string& name, int elements = 1, int action = 1) {
        in = sd(unsigned(elements));
        // All elements become numbers first and the first is retyped afterwards. With 0 elements
        // nothing is touched, with 1 there is only FileName, and with 8 the last six remain plain
        // numbers.
        for (int i = 0; i < elements; ++i) in->elements[i].data_type = QV_INT32;
        if (elements > 0) {
            in->elements[0].data_type = QV_CHAR_PTR;
            in->elements[0].value.ptr_char = text(name);
        }
        if (elements > 1) in->elements[1].value.val_int32 = action;
    }
};

// Bytes that differ from one piece to the next. i * 7 alone repeats every 256 bytes, and 31744 is
// 124 times 256, so all full pieces would look alike. The i / 251 term shifts the sequence: byte 0
// is 0, but byte 256 is 1793 & 0xff, which is 1.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xff);
    return s;
}

const std::string kArea = kEEDArea;

// A file that cannot be opened reads as an empty string, just like an empty file, so a caller that
// cares has to check separately that it exists.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A "Nodes" value of one full entry reported now with the two EED paths.
qv_value_t oneNode(Blocks& b, const std::string& eed1, const std::string& eed2) {
    // The entry has one element for each field up to NF_COUNT, so the NF_ constants can index it
    // directly.
    qv_structured_data_t* e = b.sd(NF_COUNT);
    // Types come from the node definition. Strings start empty and string arrays start with no
    // elements, so neither kind is left as a null pointer; the fields that matter are filled in
    // afterwards.
    for (unsigned f = 0; f < NF_COUNT; ++f) {
        e->elements[f].data_type = seNodeDef()->fields[f].type;
        if (e->elements[f].data_type == QV_CHAR_PTR) e->elements[f].value.ptr_char = b.text("");
        if (e->elements[f].data_type == QV_CHAR_PTR_ARRAY)
            e->elements[f].value.ptr_array = b.array(0);
    }
    e->elements[NF_OrigTimestamp].value.ptr_char = b.text(DaysAgo(0));
    e->elements[NF_ResourceHandle].value.ptr_rsrc_handle =
        static_cast<qv_resource_handle_t*>(b.take(sizeof(qv_resource_handle_t)));
    e->elements[NF_PtrLocalEED1].value.ptr_char = b.text(eed1);
    e->elements[NF_PtrLocalEED2].value.ptr_char = b.text(eed2);
    // The entry is wrapped in an array of one because SE_Nodes holds an array. The returned value
    // only points into b, so b has to outlive its use.
    qv_array_t* nodes = b.array(1);
    nodes->elements[0].ptr_sd = e;
    qv_value_t v;
    v.ptr_array = nodes;
    return v;
}
// Has the form of a line from PieceResp::actionErrorResponse: "error ", the id in hex, then the
// message.
const std::string kCountError =
    "error 0x1 0000-013 The number of inputs to transferEEDFile is not valid.";

class Transfer : public ConsoleInProcess {
  protected:
    // Returns the recorded lines, and the joined data as well if bytes is given. A null input is
    // passed on as it is, which one of the tests relies on.
    std::vector<std::string> run(qv_structured_data_t* input, std::string* bytes = nullptr) {
        PieceResp resp;
        se->invokeClassAction(&resp, SA_transferEEDFile, input);
        if (bytes != nullptr) *bytes = resp.bytes;
        return resp.lines;
    }
};

TEST_F(Transfer, PiecesOfAFileAndTheClosingAnswer) {
    const std::string body = pattern(70000);
    // The stream is a temporary, closed at the end of the statement, so the whole file is on disk
    // before it is requested.
    std::ofstream(kArea + "/big", std::ios::binary) << body;
    std::string got;
    // 70000 bytes are two pieces of 31744 and a rest of 6512. The closing answer has code 1, the
    // next sequence number 3 and no data.
    EXPECT_EQ((std::vector<std::string>{"0 0 31744", "0 1 31744", "0 2 6512", "1 3 0", "complete"}),
              run(Input(kArea + "/big").in, &got));
    // A plain truth check keeps 70000 binary bytes out of a failure message.
    EXPECT_TRUE(got == body);

    std::ofstream(kArea + "/empty").flush();
    // A file without bytes produces no piece, so the closing answer itself has sequence number 0.
    EXPECT_EQ((std::vector<std::string>{"1 0 0", "complete"}), run(Input(kArea + "/empty").in));
    // Eight elements with Action 1 are served the same; files of the
    // performance and inventory areas too.
    fs::create_directories("/var/adm/perfmgr");
    std::ofstream("/var/adm/perfmgr/x.pm1") << "pm";
    EXPECT_EQ((std::vector<std::string>{"0 0 2", "1 1 0", "complete"}),
              run(Input("/var/adm/perfmgr/x.pm1", 8, 1).in));
}

TEST_F(Transfer, PathsACallerMayNotReadAndBadInput) {
    fs::create_directories("/var/qv/cfg");
    std::ofstream("/var/qv/cfg/qv_has.qkf") << "secret";
    // create_symlink fails if the name already exists, so a leftover link is removed first.
    fs::remove(kArea + "/out");
    fs::create_symlink("/var/qv/cfg/qv_has.qkf", kArea + "/out");
    fs::create_directories(kArea + "/dir");
    // Names that do not exist, lie elsewhere, leave the area through a link or "..", name a
    // directory, are relative or are empty. All of them get the same answer.
    const std::vector<std::string> refused = {
        kArea + "/missing", "/etc/shadow",   "/var/qv/cfg/qv_has.qkf",
        kArea + "/out",     kArea + "/../x", kArea + "/../../../var/qv/cfg/qv_has.qkf",
        kArea + "/dir",     "relative/x",    "",
    };
    // The answer holds only code 23, and the error callback comes with a null error, hence "error
    // ok".
    for (const std::string& p : refused)
        EXPECT_EQ((std::vector<std::string>{"23", "error ok", "complete"}), run(Input(p).in)) << p;

    // The same eight elements were served above with Action 1; Action 2 is reported as a wrong
    // count.
    EXPECT_EQ((std::vector<std::string>{"(none)", kCountError, "complete"}),
              run(Input(kArea + "/x", 8, 2).in));
    for (int elements : {0, 2, 3, 7})
        EXPECT_EQ((std::vector<std::string>{"(none)", kCountError, "complete"}),
                  run(Input("", elements).in))
            << elements;
    // A missing input structure is treated like a wrong number of elements.
    EXPECT_EQ((std::vector<std::string>{"(none)", kCountError, "complete"}), run(nullptr));

    Input number("", 1);
    // The count of one is valid, so the type check is what refuses this input. The answer carries
    // 22 here, where a wrong count gives an answer without elements.
    number.in->elements[0].data_type = QV_INT32;
    EXPECT_EQ((std::vector<std::string>{
                  "22", "error 0x2 0000-014 An input to transferEEDFile has an invalid data type.",
                  "complete"}),
              run(number.in));
}

// A partition serves the files its own stored events name, wherever they
// lie, and nothing beside them.
TEST_F(Transfer, AStoredEventsOwnFilesAreServed) {
    fs::create_directories("/var/adm/ras");
    std::ofstream("/var/adm/ras/snapH.pax.Z") << "snap";
    std::ofstream("/var/adm/ras/other") << "other";
    Blocks b;
    // The event has to name the file and be stored with putMyData before the request, since that
    // is what makes this path servable.
    r->replaceMyValue(SE_Nodes, oneNode(b, "/var/adm/ras/snapH.pax.Z", ""));
    r->putMyData();
    EXPECT_EQ((std::vector<std::string>{"0 0 4", "1 1 0", "complete"}),
              run(Input("/var/adm/ras/snapH.pax.Z").in));
    // This file lies in the same directory but no event names it, so the directory alone does not
    // open the way.
    EXPECT_EQ((std::vector<std::string>{"23", "error ok", "complete"}),
              run(Input("/var/adm/ras/other").in));
}

// ---- removal
// -------------------------------------------------------------------------------------

TEST_F(Transfer, RemovalKeepsToTheEEDArea) {
    fs::create_directories("/tmp/keep");
    std::ofstream("/tmp/keep/x") << "x";
    std::ofstream(kArea + "/S_1.snap.pax.Z") << "s";
    std::ofstream(kArea + "/S_1.PMap") << "m";
    // A directory with two files, for the last case: the event names the directory and both files,
    // and all three have to go.
    const std::string older = "/var/qv/IW/log/mc/Zyb.ServiceRM/EED_42";
    fs::create_directories(older);
    std::ofstream(older + "/n1") << "1";
    std::ofstream(older + "/n2") << "2";
    // vyt goes into the event's SE_PtrVytEED, eed1 and eed2 into its single node entry; gone and
    // kept are checked after the removal.
    struct Case {
        std::string vyt, eed1, eed2;
        std::vector<std::string> gone, kept;
    } const cases[] = {
        {kArea + "/../../../tmp/keep/x",
         "/tmp/keep/x",
         kArea + "/S_1.snap.pax.Z",
         {kArea + "/S_1.snap.pax.Z"},
         {"/tmp/keep/x", kArea + "/S_1.PMap"}},
        {kArea + "/S_1.PMap", "", "", {kArea + "/S_1.PMap"}, {"/tmp/keep/x"}},
        {older, older + "/n1", older + "/n2", {older + "/n1", older + "/n2", older}, {}},
    };
    // The cases share their files and depend on their order. In the first, only eed2 lies in the
    // area: vyt climbs out to /tmp/keep/x and eed1 names it outright, so that file stays. S_1.PMap
    // is not named there and must survive for the second case to remove.
    for (const Case& c : cases) {
        Blocks b;
        r->replaceMyValue(SE_Nodes, oneNode(b, c.eed1, c.eed2));
        qv_value_t v;
        v.ptr_char = b.text(c.vyt);
        r->replaceMyValue(SE_PtrVytEED, v);
        r->removeEEData();
        for (const std::string& p : c.gone) EXPECT_FALSE(fs::exists(p)) << p;
        for (const std::string& p : c.kept) EXPECT_TRUE(fs::exists(p)) << p;
    }
}

}  // namespace

// ---- the receiving side ----------------------------------------------------------------------

namespace {

// One structure as received: rc, seq and bytes become elements 0, 1 and 2.
struct Piece {
    int rc, seq;
    std::string bytes;
    bool binary = true;
};

// Builds the structures in memory, hands them to writeEEDPieces and returns its status, so a test
// can make up sequences a sender would not produce.
int receive(const std::string& local, const std::vector<Piece>& pieces, bool nullFirst = false) {
    Blocks b;
    std::vector<qv_sd_ptr_t> data;
    for (const Piece& p : pieces) {
        qv_structured_data_t* sd = b.sd(3);
        sd->elements[0].data_type = QV_INT32;
        sd->elements[0].value.val_int32 = p.rc;
        sd->elements[1].data_type = QV_INT32;
        sd->elements[1].value.val_int32 = p.seq;
        // Only the type tag changes for a non-binary piece; the value is a binary block either
        // way, so a refusal has to come from the tag.
        sd->elements[2].data_type = p.binary ? QV_BINARY_PTR : QV_CHAR_PTR;
        // Header and data share one block, with the bytes copied in behind the length, so the size
        // is the header's plus that of the data.
        auto* bin = static_cast<qv_binary_t*>(b.take(sizeof(qv_binary_t) + p.bytes.size()));
        bin->length = uint32_t(p.bytes.size());
        memcpy(bin->data, p.bytes.data(), p.bytes.size());
        sd->elements[2].value.ptr_binary = bin;
        data.push_back(sd);
    }
    // The null goes in front of the real pieces, so a single piece is passed as two pointers with
    // the first one null.
    if (nullFirst) data.insert(data.begin(), nullptr);
    return writeEEDPieces(local.c_str(), data.empty() ? nullptr : data.data(),
                          unsigned(data.size()));
}

TEST(Receive, PiecesInOrderOrNoFileAtAll) {
    // These are plain tests without the console fixture, so the directory has to be made here.
    fs::create_directories(kEEDArea);
    const std::string local = kArea + "/R_1.snap.pax.Z";
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        // 0 needs sequence numbers counting up from 0 and a last piece with code 1: (0,0) "ab",
        // (0,1) "cd", (1,2) gives "abcd". A jump from 0 to 2 gives 1, as do a repeat, a missing
        // close and a wrong type. A code of 2 from the sender comes back as 2.
        int status;
        const char* content;  // null: no file
    } const cases[] = {
        {"pieces then the close", {{0, 0, "ab"}, {0, 1, "cd"}, {1, 2, ""}}, 0, "abcd"},
        {"the close alone", {{1, 0, ""}}, 0, ""},
        {"no data at all", {}, 1, nullptr},
        {"a gap", {{0, 0, "ab"}, {0, 2, "cd"}, {1, 3, ""}}, 1, nullptr},
        {"a repeat", {{0, 0, "ab"}, {0, 0, "ab"}, {1, 2, ""}}, 1, nullptr},
        {"ReturnCode 2", {{0, 0, "ab"}, {2, 1, ""}}, 2, nullptr},
        {"no close", {{0, 0, "ab"}, {0, 1, "cd"}}, 1, nullptr},
        {"a piece of another type", {{0, 0, "ab", false}, {1, 1, ""}}, 1, nullptr},
    };
    for (const Case& c : cases) {
        // An older file is put in place first: success has to replace it, not append to it, and
        // failure has to leave no file, not even the old one.
        std::ofstream(local) << "earlier";
        EXPECT_EQ(c.status, receive(local, c.pieces)) << c.what;
        if (c.content == nullptr) {
            EXPECT_FALSE(fs::exists(local)) << c.what;
        } else {
            EXPECT_EQ(c.content, readAll(local)) << c.what;
            struct stat st {};
            ASSERT_EQ(0, stat(local.c_str(), &st));
            // The mask strips the file type and keeps the permission bits; the finished file is
            // readable by all and writable by none.
            EXPECT_EQ(0444u, st.st_mode & 07777) << c.what;
        }
    }
    // The piece behind the null is a valid close that succeeded alone above, so the null pointer
    // is what causes the failure.
    EXPECT_EQ(1, receive(local, {{1, 0, ""}}, true)) << "no first structure";
    EXPECT_FALSE(fs::exists(local));
    // A link at the local name is replaced, never written through.
    std::ofstream("/tmp/receive-target") << "kept";
    // The link can be created because the check before has shown that nothing exists under this
    // name.
    fs::create_symlink("/tmp/receive-target", local);
    EXPECT_EQ(0, receive(local, {{0, 0, "new"}, {1, 1, ""}}));
    EXPECT_EQ("kept", readAll("/tmp/receive-target"));
    EXPECT_EQ("new", readAll(local));
}

}  // namespace

// ---- collection without a partition session --------------------------------------------------

namespace {

class Collect : public Transfer {
  protected:
    // The event with `entries` node entries of "OS" from 9117-570 10ABCDE,
    // each with both partition paths.
    void event(const char* status, const char* label, unsigned calledHome, int entries) {
        qv_array_t* nodes = b.array(unsigned(entries));
        for (int i = 0; i < entries; ++i) {
            // oneNode returns an array of one; its structure is lifted out and placed in the
            // shared array, so every entry is a separate structure.
            qv_value_t one = oneNode(b, "/var/adm/ras/snapH.pax.Z", "/var/adm/ras/snapC.pax.Z");
            qv_structured_data_t* e = one.ptr_array->elements[0].ptr_sd;
            e->elements[NF_ErrorClass].value.ptr_char = b.text("OS");
            qv_array_t* mt = b.array(1);
            mt->elements[0].ptr_char = b.text("9117-570");
            qv_array_t* ms = b.array(1);
            ms->elements[0].ptr_char = b.text("10ABCDE");
            e->elements[NF_CecMT].value.ptr_array = mt;
            e->elements[NF_CecMS].value.ptr_array = ms;
            nodes->elements[i].ptr_sd = e;
        }
        qv_value_t v;
        v.ptr_array = nodes;
        r->replaceMyValue(SE_Nodes, v);
        v.ptr_char = b.text(status);
        r->replaceMyValue(SE_Status, v);
        v.ptr_char = b.text(label);
        r->replaceMyValue(SE_ErrLogLabel, v);
        v.val_uint32 = calledHome;
        r->replaceMyValue(SE_CalledHome, v);
        v.ptr_char = b.text("");
        // Starts out empty, so the check at the end of each case shows that collecting did not
        // fill it in.
        r->replaceMyValue(SE_PtrVytEED, v);
    }
    // Reads both paths back from the control point, not from the blocks the test built. "|" means
    // both were cleared.
    std::string paths(int i) {
        const qv_structured_data_t* e = r->getMyValues(SE_Nodes).ptr_array->elements[i].ptr_sd;
        return std::string(e->elements[NF_PtrLocalEED1].value.ptr_char) + "|" +
               e->elements[NF_PtrLocalEED2].value.ptr_char;
    }
    // A member rather than a local, so the values handed over in event() stay valid while the test
    // collects and reads them back.
    Blocks b;
};

// The two paths as event() writes them, which is what an entry not yet collected still shows.
const std::string kBoth = "/var/adm/ras/snapH.pax.Z|/var/adm/ras/snapC.pax.Z";
const std::string kCheckstopOnly = "|/var/adm/ras/snapC.pax.Z";

TEST_F(Collect, DecisionsThatNeedNoPartition) {
    // Collect this entry, then expect these paths in it and this collection state.
    struct Step {
        int entry;
        std::string paths;
        int state;
    };
    struct Case {
        const char* what;
        const char* status;
        const char* label;
        unsigned calledHome;
        std::vector<Step> steps;
    } const cases[] = {
        {"closed", "Closed", "X", 0, {{0, "|", 1}}},
        {"called home already: the general path only", "Open", "X", 1, {{0, kCheckstopOnly, 0}}},
        // No session to the partition: nothing can be fetched.
        {"no session", "Open", "X", 0, {{0, "|", 1}, {1, "|", 1}}},
        {"checkstop without a session", "Open", "SCAN_ERROR_CHRP", 0, {{0, "|", 2}}},
        // At 2 the next entry falls back to 1, the one after collects again.
        {"checkstop falling back",
         "Open",
         "SCAN_ERROR_CHRP",
         0,
         {{0, "|", 2}, {1, "|", 1}, {2, "|", 2}}},
    };
    // The fixture has already been set up for the first case. Later cases tear it down and set it
    // up by hand, and the framework's own TearDown ends the last one.
    bool first = true;
    for (const Case& c : cases) {
        // Each case on a new start: the collection state is the control
        // point's.
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        // There are three entries in every case, so entry 2 exists even where the steps stop
        // earlier.
        event(c.status, c.label, c.calledHome, 3);
        // The steps of a case run on one control point, so each starts from the state the last one
        // left: with SCAN_ERROR_CHRP the entries 0, 1 and 2 give 2, 1 and 2.
        for (const Step& s : c.steps) {
            r->collectEEData(s.entry);
            EXPECT_EQ(s.paths, paths(s.entry)) << c.what << " entry " << s.entry;
            EXPECT_EQ(s.state, r->getEEDState()) << c.what << " entry " << s.entry;
        }
        // With fewer than three steps entry 2 is not collected and must keep both paths; the case
        // with three steps clears it itself.
        if (c.steps.size() < 3) {
            EXPECT_EQ(kBoth, paths(2)) << c.what << ": a later entry untouched";
        }
        EXPECT_STREQ("", r->getMyValues(SE_PtrVytEED).ptr_char) << "no map without a session";
    }
}

}  // namespace
