// Versioned updates: the buffer formats byte for byte, the version file,
// three nodes exchanging buffers as files, malformed buffers, oversized
// objects and kills in the middle of apply, commit and a rebuild.
#include "tabversions/vu.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../registry/lib/test/test_dir.h"
#include "nodeutil/cu_error.h"
#include "qvtest/testsupport.h"
#include "regengine/sr_face.h"
#include "ringlog/ringlog.h"

namespace {

using mapsfx::TestDir;

// The bytes a test expects, written field by field in host order.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Bytes& u16(uint16_t v) { return raw(&v, 2); }
    Bytes& u32(uint32_t v) { return raw(&v, 4); }
    Bytes& u64(uint64_t v) { return raw(&v, 8); }
    Bytes& raw(const void* p, size_t n) {
        auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Bytes& text(const char* s, size_t padded) {
        const size_t n = std::strlen(s) + 1;
        raw(s, n);
        b.insert(b.end(), padded - n, 0);
        return *this;
    }
    size_t size() const { return b.size(); }
};

uint32_t Get32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint64_t Get64(const void* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::string ErrorText() {
    cu_error_t* e = nullptr;
    char* text = nullptr;
    std::string out;
    cu_get_error_1(&e);
    if (e && cu_get_errmsg_1(e, &text) == 0) out = text;
    cu_rel_errmsg_1(text);
    cu_rel_error_1(e);
    return out;
}

// A handle over one file object and one table object, no tree.
struct Handle {
    TestDir dir;
    vu_handle_t h = nullptr;
    int rc;
    explicit Handle(const char* table = "/Server/T") {
        vu_object_t o[2] = {{VU_OBJECT_FILE, 1, const_cast<char*>("%s/f")},
                            {VU_OBJECT_TABLE, 2, const_cast<char*>(table)}};
        rc = vu_init_1(o, 2, const_cast<char*>("%s/v"), 0, &h, dir.path().c_str());
    }
    ~Handle() { vu_term_1(h); }
};

TEST(VuFormat, RowAdditionDeletionAndVersionsRecordAreLaidOutByteForByte) {
    Handle x;
    ASSERT_EQ(x.rc, 0);
    qv_resource_handle_t rh{};
    rh.header = 0x00020001u;
    rh.id = {1, 2, 3, 4};
    alignas(8) uint8_t binStore[8] = {3, 0, 0, 0, 0xA, 0xB, 0xC, 0};
    auto* bin = reinterpret_cast<qv_binary_t*>(binStore);
    alignas(8) uint8_t sdStore[8 + 2 * 16] = {};
    auto* sd = reinterpret_cast<qv_structured_data_t*>(sdStore);
    sd->element_count = 2;
    sd->elements[0].data_type = QV_INT32;
    sd->elements[0].value.val_int32 = -5;
    sd->elements[1].data_type = QV_CHAR_PTR;
    sd->elements[1].value.ptr_char = const_cast<char*>("x");
    alignas(8) uint8_t a32Store[8 + 2 * 8] = {};
    auto* a32 = reinterpret_cast<qv_array_t*>(a32Store);
    a32->element_count = 2;
    a32->elements[0].val_int32 = 7;
    a32->elements[1].val_int32 = 8;
    alignas(8) uint8_t a64Store[8 + 8] = {};
    auto* a64 = reinterpret_cast<qv_array_t*>(a64Store);
    a64->element_count = 1;
    a64->elements[0].val_uint64 = 0x1122334455667788ull;

    char* names[6] = {const_cast<char*>("Txt"), const_cast<char*>("Bin"), const_cast<char*>("RH"),
                      const_cast<char*>("SD"),  const_cast<char*>("A"),   const_cast<char*>("B64")};
    qv_data_type_t types[6] = {QV_CHAR_PTR, QV_BINARY_PTR,  QV_RSRC_HANDLE_PTR,
                               QV_SD_PTR,   QV_INT32_ARRAY, QV_UINT64_ARRAY};
    qv_value_t v[6];
    v[0].ptr_char = const_cast<char*>("abcd");
    v[1].ptr_binary = bin;
    v[2].ptr_rsrc_handle = &rh;
    v[3].ptr_sd = sd;
    v[4].ptr_array = a32;
    v[5].ptr_array = a64;
    qv_value_t* p[6] = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]};
    ASSERT_EQ(vu_add_row_1(x.h, 2, names, p, types, 6, nullptr), 0);
    ASSERT_EQ(vu_delete_rows_1(x.h, 2, nullptr, nullptr), 0);
    void* buf = nullptr;
    uint32_t len = 0;
    const uint32_t before = uint32_t(std::time(nullptr));
    ASSERT_EQ(vu_get_updates_1(x.h, &buf, &len), 0);

    // Row block: 6 columns, names "Txt\0Bin\0RH\0SD\0A\0B64\0" = 20 bytes.
    Bytes row;
    row.u32(4).text("abcd", 8);                // text: 12 bytes
    row.u32(3).u8(0xA).u8(0xB).u8(0xC).u8(0);  // binary: 8
    row.raw(&rh, 20);                          // handle: 20
    row.u32(2).u32(QV_INT32).u32(uint32_t(-5)).u32(QV_CHAR_PTR).u32(1).text("x", 4);  // sd
    row.u32(2).u32(7).u32(8);                                                         // int32 array
    row.u32(1).u64(0x1122334455667788ull);  // uint64 array
    Bytes block;
    block.u16(6).u16(1).u16(20).u16(0);
    const uint16_t offs[6] = {32, 36, 40, 43, 46, 48};
    for (int i = 0; i < 6; ++i) block.u16(offs[i]).u16(uint16_t(types[i]));
    block.text("Txt", 4).text("Bin", 4).text("RH", 3).text("SD", 3).text("A", 2).text("B64", 4);
    Bytes add;
    add.u32(uint32_t(16 + block.size() + 4 + row.size())).u32(3).u32(2).u32(0);
    add.raw(block.b.data(), block.size()).u32(uint32_t(4 + row.size()));
    add.raw(row.b.data(), row.size());
    Bytes del;
    del.u32(20).u32(6).u32(2).u32(0).u32(0);  // empty selection, NUL padded to 4
    Bytes want;
    want.u32(uint32_t(8 + add.size() + del.size() + 28 + 12)).u8(0).u8(1);
    want.raw(static_cast<uint8_t*>(buf) + 6, 2);  // not set
    want.raw(add.b.data(), add.size()).raw(del.b.data(), del.size());
    const uint8_t* vr = static_cast<uint8_t*>(buf) + want.size();
    want.u32(40).u32(7).u32(0).raw(vr + 12, 4).raw(vr + 16, 8).u32(1).u32(2).raw(vr + 32, 8);
    ASSERT_EQ(len, want.size());
    for (size_t i = 0; i < len; ++i)
        ASSERT_EQ(static_cast<uint8_t*>(buf)[i], want.b[i]) << "byte " << i;
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len),
              want.b);
    // New versions: upper word 1 (from 0), lower word the time of the take.
    for (uint64_t version : {Get64(vr + 16), Get64(vr + 32)}) {
        EXPECT_EQ(version >> 32, 1u);
        EXPECT_GE(uint32_t(version), before);
        EXPECT_LE(uint32_t(version), before + 5);
    }
}

TEST(VuFormat, PackedSizesOfTextsAndEmptyBatches) {
    struct Case {
        const char* text;
        uint32_t packed;
    } cases[] = {{nullptr, 4}, {"", 4}, {"abcd", 12}, {"abc", 8}};
    for (const Case& c : cases) {
        Handle x;
        char* names[1] = {const_cast<char*>("S")};
        qv_data_type_t types[1] = {QV_CHAR_PTR};
        qv_value_t v;
        v.ptr_char = const_cast<char*>(c.text);
        qv_value_t* p[1] = {&v};
        ASSERT_EQ(vu_add_row_1(x.h, 2, names, p, types, 1, nullptr), 0);
        void* buf;
        uint32_t len;
        ASSERT_EQ(vu_get_updates_1(x.h, &buf, &len), 0);
        // Header 8, record header 16, block 8 + 4 + names 4, then the row.
        EXPECT_EQ(Get32(static_cast<uint8_t*>(buf) + 8 + 16 + 16), 4 + c.packed)
            << (c.text ? c.text : "null");
    }

    Handle x;
    void* buf = reinterpret_cast<void*>(1);
    uint32_t len = 1;
    ASSERT_EQ(vu_get_updates_1(x.h, &buf, &len), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
    // A file replacement whose source is missing records nothing but marks
    // the object: the batch is the header and a versions record.
    EXPECT_EQ(vu_replace_file_1(x.h, 1, const_cast<char*>("/nonexistent/f"), nullptr), 6);
    ASSERT_EQ(vu_get_updates_1(x.h, &buf, &len), 0);
    EXPECT_EQ(len, 8u + 28 + 12 * 1);
    ASSERT_EQ(vu_get_versions_1(x.h, &buf, &len), 0);
    EXPECT_EQ(len, 20u + 12 * 2);
    EXPECT_EQ(Get32(buf), len);
    EXPECT_EQ(static_cast<uint8_t*>(buf)[5], 1);
    // Wrong object kinds and unknown ids.
    EXPECT_EQ(vu_delete_rows_1(x.h, 1, nullptr, nullptr), 2);
    EXPECT_EQ(vu_delete_rows_1(x.h, 9, nullptr, nullptr), 2);
    EXPECT_EQ(vu_delete_rows_1(nullptr, 2, nullptr, nullptr), 4);
    EXPECT_EQ(vu_term_1(nullptr), 0);
    EXPECT_EQ(vu_set_apply_callbacks_1(x.h, 1, 7u, nullptr, nullptr), 16);
    EXPECT_EQ(vu_set_apply_callbacks_1(x.h, 1, 0u, nullptr, nullptr), 16);
}

TEST(VuVersionFile, RebuildKeepsVersionsAndRefusesChangedPaths) {
    TestDir dir;
    const std::string vf = dir.path() + "/v";
    auto init = [&](std::vector<vu_object_t> objects, vu_handle_t* h) {
        return vu_init_1(objects.data(), uint32_t(objects.size()), const_cast<char*>(vf.c_str()), 0,
                         h);
    };
    // A short file counts as absent and is rebuilt.
    {
        FILE* f = std::fopen(vf.c_str(), "w");
        std::fwrite("0123456789012345678901234567", 1, 28, f);
        std::fclose(f);
    }
    const std::string f1 = dir.path() + "/one", f2 = dir.path() + "/two";
    vu_object_t a{VU_OBJECT_FILE, 1, const_cast<char*>(f1.c_str())};
    vu_object_t b{VU_OBJECT_FILE, 2, const_cast<char*>(f2.c_str())};
    vu_handle_t h = nullptr;
    ASSERT_EQ(init({a, b}, &h), 0);
    vu_version_t v = 9;
    EXPECT_EQ(vu_get_committed_version_1(h, &v), 0);
    EXPECT_EQ(v, 0u);
    // Give both a version: a self-applied replacement of each.
    qvtest::shell("echo 1 > " + f1 + "; echo 2 > " + f2);
    ASSERT_EQ(vu_replace_file_1(h, 1, const_cast<char*>(f1.c_str()), nullptr), 0);
    ASSERT_EQ(vu_replace_file_1(h, 2, const_cast<char*>(f2.c_str()), nullptr), 0);
    void* buf;
    uint32_t len;
    ASSERT_EQ(vu_get_updates_1(h, &buf, &len), 0);
    ASSERT_EQ(vu_apply_updates_1(h, buf, 0), 0);
    ASSERT_EQ(vu_commit_updates_1(h, 0), 0);
    vu_version_t v1, v2;
    ASSERT_EQ(vu_get_object_version_1(h, 1, &v1), 0);
    ASSERT_EQ(vu_get_object_version_1(h, 2, &v2), 0);
    EXPECT_EQ(v1 >> 32, 1u);
    vu_term_1(h);
    struct stat st;
    EXPECT_EQ(::stat((vf + ".tmp").c_str(), &st), -1);

    // One object removed, another added: the one that stays keeps its version.
    const std::string f3 = dir.path() + "/three";
    vu_object_t c{VU_OBJECT_FILE, 3, const_cast<char*>(f3.c_str())};
    ASSERT_EQ(init({c, b}, &h), 0);
    vu_version_t got;
    ASSERT_EQ(vu_get_object_version_1(h, 2, &got), 0);
    EXPECT_EQ(got, v2);
    ASSERT_EQ(vu_get_object_version_1(h, 3, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vu_get_object_version_1(h, 1, &got), 2);
    vu_term_1(h);

    // The same id with another path or type is refused.
    vu_object_t moved{VU_OBJECT_FILE, 2, const_cast<char*>(f1.c_str())};
    EXPECT_EQ(init({c, moved}, &h), 8);
    EXPECT_EQ(h, nullptr);
    vu_object_t retyped{VU_OBJECT_TABLE, 2, const_cast<char*>(f2.c_str())};
    EXPECT_EQ(init({c, retyped}, &h), 8);
    vu_object_t bad{5, 4, const_cast<char*>(f1.c_str())};
    EXPECT_EQ(init({c, bad}, &h), 2);
    EXPECT_EQ(vu_init_1(&c, 1, const_cast<char*>(""), 0, &h), 5);
    // A path with no room for its temporaries' names.
    const std::string longPath(4093, 'p');
    vu_object_t tooLong{VU_OBJECT_FILE, 6, const_cast<char*>(longPath.c_str())};
    EXPECT_EQ(init({tooLong}, &h), 2);
}

// A commit writes an image of one sector over the version file in place
// (the file keeps its inode), and any other image, or one of another size
// than the file, through a temporary and a rename; a fresh handle reads
// what the last commit wrote either way.
TEST(VuVersionFile, ASmallImageIsWrittenInPlaceAnyOtherReplaced) {
    TestDir dir;
    const std::string vf = dir.path() + "/v";
    const std::string f1 = dir.path() + "/one", f2 = dir.path() + "/two";
    const std::string longDir =
        dir.path() + "/" + std::string(250, 'l') + "/" + std::string(250, 'm');
    const std::string longName = longDir + "/f";
    qvtest::shell("mkdir -p " + longDir + "; echo 1 > " + f1 + "; echo 2 > " + f2 + "; echo 3 > " +
                  longName);
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(vf.c_str(), &st), 0);
        return std::make_pair(st.st_ino, st.st_size);
    };
    auto commit = [](vu_handle_t h, const std::string& f, uint32_t id) {
        ASSERT_EQ(vu_replace_file_1(h, id, const_cast<char*>(f.c_str()), nullptr), 0);
        void* buf;
        uint32_t len;
        ASSERT_EQ(vu_get_updates_1(h, &buf, &len), 0);
        ASSERT_EQ(vu_apply_updates_1(h, buf, 0), 0);
        ASSERT_EQ(vu_commit_updates_1(h, 0), 0);
        ASSERT_EQ(vu_clear_updates_1(h), 0);
    };
    auto reopened = [&](std::vector<vu_object_t> objects, uint32_t id) {
        vu_handle_t h = nullptr;
        EXPECT_EQ(vu_init_1(objects.data(), uint32_t(objects.size()), const_cast<char*>(vf.c_str()),
                            0, &h),
                  0);
        vu_version_t v = 0;
        EXPECT_EQ(vu_get_object_version_1(h, id, &v), 0);
        vu_term_1(h);
        return v;
    };
    vu_object_t a{VU_OBJECT_FILE, 1, const_cast<char*>(f1.c_str())};
    vu_object_t b{VU_OBJECT_FILE, 2, const_cast<char*>(f2.c_str())};
    vu_object_t l{VU_OBJECT_FILE, 3, const_cast<char*>(longName.c_str())};
    struct Case {
        const char* what;
        std::vector<vu_object_t> objects;
        vu_object_t changed;
        bool inPlace;
    } cases[] = {
        {"two short paths", {a, b}, b, true},
        {"one of them left: a smaller image than the file", {b}, b, true},
        {"a path longer than a sector", {b, l}, l, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        vu_handle_t h = nullptr;
        ASSERT_EQ(vu_init_1(const_cast<vu_object_t*>(k.objects.data()), uint32_t(k.objects.size()),
                            const_cast<char*>(vf.c_str()), 0, &h),
                  0);
        // The first commit after a rebuild may replace the file; the next
        // ones are the case's (the file a replacement supersedes is still
        // open, so its inode cannot come back as the new one's).
        commit(h, k.changed.path_p, k.changed.id);
        commit(h, k.changed.path_p, k.changed.id);
        const auto before = inode();
        commit(h, k.changed.path_p, k.changed.id);
        const auto after = inode();
        EXPECT_EQ(after.first == before.first, k.inPlace);
        // Exactly the image: its head, an entry and a path per object.
        off_t image = 12;
        for (const vu_object_t& o : k.objects) image += 16 + off_t(std::strlen(o.path_p)) + 1;
        EXPECT_EQ(before.second, image);
        EXPECT_EQ(after.second, image);
        vu_version_t v = 0;
        ASSERT_EQ(vu_get_object_version_1(h, k.changed.id, &v), 0);
        vu_term_1(h);
        EXPECT_NE(v, 0u);
        EXPECT_EQ(reopened(k.objects, k.changed.id), v);
        struct stat st;
        EXPECT_EQ(::stat((vf + ".tmp").c_str(), &st), -1);
    }
    // Another process renamed a version file of its own over the one this
    // handle has open: the commit goes to the file that is there.
    vu_handle_t h = nullptr;
    ASSERT_EQ(vu_init_1(&b, 1, const_cast<char*>(vf.c_str()), 0, &h), 0);
    qvtest::shell("cp " + vf + " " + vf + ".other && mv " + vf + ".other " + vf);
    commit(h, b.path_p, b.id);
    vu_version_t v = 0;
    ASSERT_EQ(vu_get_object_version_1(h, b.id, &v), 0);
    vu_term_1(h);
    EXPECT_EQ(reopened({b}, b.id), v);
}

// ---- the nodes, each a process of its own --------------------------------

// A temporary that recovery cannot rename into place (an immutable file,
// which even root cannot rename): vu_init_1 still succeeds, the file stays,
// and the failed rename is traced in "Errors" with its message.
TEST(VuRecovery, AFailedRenameIsTracedAndNotReturned) {
    TestDir dir;
    const std::string f = dir.path() + "/obj", tmp = f + ".tmp";
    qvtest::shell("echo new > " + tmp);
    const int fd = ::open(tmp.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    struct Unfreeze {
        int fd, flags;
        ~Unfreeze() {
            int f = flags & ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &f);
            ::close(fd);
        }
    } unfreeze{fd, flags};
    if (!immutable)
        GTEST_SKIP() << "no immutable files here (needs root and a file system with them)";
    const std::string trace = dir.path() + "/trace";
    ASSERT_EQ(tr_set_filename_1(trace.c_str()), 0);
    ASSERT_EQ(tr_set_trace_levels_1("_VUA:Errors=1"), 0);
    const std::string vf = dir.path() + "/v";
    vu_object_t o{VU_OBJECT_FILE, 1, const_cast<char*>(f.c_str())};
    vu_handle_t h = nullptr;
    ASSERT_EQ(vu_init_1(&o, 1, const_cast<char*>(vf.c_str()), 0, &h), 0);
    EXPECT_EQ(::access(tmp.c_str(), F_OK), 0);
    EXPECT_NE(::access(f.c_str(), F_OK), 0);
    vu_term_1(h);
    ASSERT_EQ(tr_flush_1(), 0);
    const std::vector<uint8_t> bytes = qvtest::slurp_bytes(trace);
    const std::string text(bytes.begin(), bytes.end());
    // One error record (type 14) of "_VUA" holding the text and the name.
    bool found = false;
    for (size_t at = text.find("_VUA"); at != std::string::npos; at = text.find("_VUA", at + 1)) {
        uint16_t type = 0;
        if (at >= 8) std::memcpy(&type, bytes.data() + at - 8, 2);
        if (type == 14) found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_NE(text.find("2641-212 Error %1$d was returned from rename() for file %2$s."),
              std::string::npos);
    EXPECT_NE(text.find(tmp), std::string::npos);
}

struct Node {
    std::string root, dir;
    qvtest::RunResult run(std::vector<std::string> steps, std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {qvtest::bin("vu_node"), root, dir};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return qvtest::run(argv, env);
    }
    std::string dump(const std::string& name) {
        auto r = run({"dump", dir + "/" + name});
        EXPECT_EQ(r.status, 0) << r.err;
        return qvtest::slurp(dir + "/" + name);
    }
};

class VuNodes : public ::testing::Test {
  public:
    // Many processes sync here: memory-backed when the machine has it (a
    // process kill, not a machine crash, is what these tests are about).
    TestDir dir{::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
    Node a, b, c;
    void SetUp() override {
        int i = 0;
        for (Node* n : {&a, &b, &c}) {
            n->root = dir.path() + "/root" + std::to_string(i);
            n->dir = dir.path() + "/node" + std::to_string(i++);
            ::mkdir(n->dir.c_str(), 0755);
            auto r = n->run({"setup"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    std::string path(const std::string& name) { return dir.path() + "/" + name; }
};

TEST_F(VuNodes, RecordApplyCommitOnTwoNodesAndCatchUpTheThird) {
    auto r = a.run({"record", path("batch")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (Node* n : {&a, &b}) {
        r = n->run({"apply", path("batch"), "commit"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string da = a.dump("dump"), db = b.dump("dump");
    EXPECT_EQ(da, db);
    EXPECT_NE(da.find("/Server/vu/Nodes rows 1\n Name=n1 Id=7 Note=first\n"), std::string::npos)
        << da;
    // Attrs lacks Note: the row is added without it.
    EXPECT_NE(da.find("/Server/vu/Attrs rows 1\n Name=a1 Id=5\n"), std::string::npos) << da;
    EXPECT_NE(da.find("conf new contents\nmode 600\n"), std::string::npos) << da;
    EXPECT_NE(da.find("committed 1"), std::string::npos) << da;  // upper word 1
    // The version files differ only in the path of each node's own file.
    const size_t head = 12 + 16 * 3;
    EXPECT_EQ(qvtest::slurp(a.dir + "/vu.ver").substr(0, head),
              qvtest::slurp(b.dir + "/vu.ver").substr(0, head));

    // Callbacks in record order with their arguments, apply then commit.
    const std::string order =
        "apply add /Server/vu/Nodes Name=n1 Id=1 Note=first\n"
        "apply add /Server/vu/Nodes Name=n2 Id=2 Note=first\n"
        "apply add /Server/vu/Attrs Name=a1 Id=5 Note=first\n"
        "apply setkey /Server/vu/Nodes n1 Id=7\n"
        "apply delete /Server/vu/Nodes [Name == \"n2\"]\n"
        "apply file " +
        b.dir + "/conf 13\n";
    std::string commit = order;
    for (size_t at = 0; (at = commit.find("apply ", at)) != std::string::npos;)
        commit.replace(at, 6, "commit ");
    EXPECT_EQ(qvtest::slurp(b.dir + "/callbacks.log"), order + commit);

    // C catches up from A's versions against its own.
    r = c.run({"versions", path("c.versions")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvtest::slurp_bytes(path("c.versions")).size(), 20u + 12 * 3);
    r = a.run({"bld", path("c.versions"), path("c.changes")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = c.run({"apply", path("c.changes"), "commit", "check"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(c.dump("dump"), da);
    EXPECT_EQ(qvtest::slurp(c.dir + "/vu.ver").substr(0, head),
              qvtest::slurp(a.dir + "/vu.ver").substr(0, head));

    // An equal peer gets nothing; a newer one is refused with 4.
    r = a.run({"versions", path("a.versions")});
    ASSERT_EQ(r.status, 0);
    r = c.run({"bld", path("a.versions"), path("nothing")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(qvtest::slurp(path("nothing")).empty());
    r = c.run({"touch", path("touch"), "apply", path("touch"), "commit", "versions",
               path("c2.versions")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = a.run({"bld", path("c2.versions"), path("refused")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("2641-215 Requesting version 0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bld: 4"), std::string::npos) << r.err;
}

TEST_F(VuNodes, AbortRemovesTemporariesAndKeepsTheOldContents) {
    auto r = a.run({"record", path("batch")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string before = b.dump("before");
    r = b.run({"apply", path("batch"), "abort", "check"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.dump("after"), before);
    struct stat st;
    EXPECT_NE(::stat((b.dir + "/conf.tmp").c_str(), &st), 0);
    // Killed between apply and commit: the next start removes the temporaries.
    r = b.run({"apply", path("batch"), "check"});
    EXPECT_EQ(r.status, 10 + 5) << r.err;  // check found them
    r = b.run({"check"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.dump("after2"), before);
}

// A record for an object id the receiver does not know is skipped, the rest
// is applied; a peer's versions buffer whose 20 + 12N bytes do not lie
// within its length word is refused with 17 and nothing is built.
TEST_F(VuNodes, UnknownObjectsAreSkippedAndShortPeerVersionsRefused) {
    auto r = a.run({"record", path("batch")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> batch = qvtest::slurp_bytes(path("batch"));
    // Object 3 (the row "a1") becomes object 99, which the receivers lack:
    // in its record and in the versions record (kind 7).
    const uint32_t unknown = 99;
    int spoiled = 0;
    for (size_t at = 8; at + 16 <= batch.size();) {
        uint32_t len, kind, id, count = 0;
        std::memcpy(&len, &batch[at], 4);
        std::memcpy(&kind, &batch[at + 4], 4);
        std::memcpy(&id, &batch[at + 8], 4);
        if (len < 16 || at + len > batch.size()) break;
        if (kind == 7) std::memcpy(&count, &batch[at + 24], 4);
        for (uint32_t i = 0; i < count && 28 + 12 * i + 12 <= len; ++i) {
            uint8_t* entry = &batch[at + 28 + 12 * i];
            std::memcpy(&id, entry, 4);
            if (id == 3) {
                std::memcpy(entry, &unknown, 4);
                ++spoiled;
            }
            id = 0;
        }
        if (kind != 7 && id == 3) {
            std::memcpy(&batch[at + 8], &unknown, 4);
            ++spoiled;
        }
        at += len;
    }
    ASSERT_EQ(spoiled, 2);
    FILE* f = std::fopen(path("unknown").c_str(), "wb");
    std::fwrite(batch.data(), 1, batch.size(), f);
    std::fclose(f);
    r = b.run({"apply", path("unknown"), "commit", "check"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = c.run({"apply", path("batch"), "commit", "check"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string skipped = b.dump("dump"), whole = c.dump("dump");
    // By the row's name: a version in the dump is hex and may hold "a1".
    EXPECT_NE(whole.find("Name=a1"), std::string::npos) << whole;
    EXPECT_EQ(skipped.find("Name=a1"), std::string::npos) << skipped;
    EXPECT_NE(skipped.find("Name=n1"), std::string::npos) << skipped;  // the rest arrived

    // A (nothing committed) asks C; C builds only from a sound versions buffer.
    r = a.run({"versions", path("a.versions")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> versions = qvtest::slurp_bytes(path("a.versions"));
    ASSERT_EQ(versions.size(), 20u + 12 * 3);
    auto word = [](std::vector<uint8_t>& v, size_t at, uint32_t value) {
        std::memcpy(&v[at], &value, 4);
    };
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"length word below 20", [&](auto& v) { word(v, 0, 19); }},
        {"one entry past the length word", [&](auto& v) { word(v, 0, 20 + 12 * 3 - 4); }},
        {"count one too many", [&](auto& v) { word(v, 16, 4); }},
        {"count that wraps", [&](auto& v) { word(v, 16, 0xffffffffu); }},
    };
    const std::string before = c.dump("before");
    for (const Case& k : cases) {
        std::vector<uint8_t> bad = versions;
        k.spoil(bad);
        f = std::fopen(path("bad.versions").c_str(), "wb");
        std::fwrite(bad.data(), 1, bad.size(), f);
        std::fclose(f);
        ::unlink(path("built").c_str());
        r = c.run({"bld", path("bad.versions"), path("built"), "check"});
        EXPECT_EQ(r.status, 10 + 3) << k.what << ": " << r.err;
        EXPECT_NE(r.err.find("bld: 17"), std::string::npos) << k.what << ": " << r.err;
        EXPECT_NE(::access(path("built").c_str(), F_OK), 0) << k.what;
        EXPECT_EQ(c.dump("after"), before) << k.what;
    }
    r = c.run({"bld", path("a.versions"), path("built")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(qvtest::slurp_bytes(path("built")).empty());
}

// Malformed buffers: each is refused with 17, nothing is changed and every
// temporary is gone.
TEST_F(VuNodes, MalformedBuffersAreRefusedAndChangeNothing) {
    auto r = a.run({"record", path("batch")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> good = qvtest::slurp_bytes(path("batch"));
    const std::string before = b.dump("before");
    // Offsets in the first record (a row addition of 3 columns, S = 0).
    const size_t rec = 8, block = rec + 16, names = block + 8 + 12, row = names + 16;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"total below 8",
         [](auto& b) {
             std::memset(b.data(), 0, 4);
             b[0] = 4;
         }},
        {"record length 0", [&](auto& b) { std::memset(&b[rec], 0, 4); }},
        {"record past the total", [&](auto& b) { b[rec + 2] = 0x10; }},
        {"record length not a multiple of 4", [&](auto& b) { b[rec] += 2; }},
        {"S past its record", [&](auto& b) { b[rec + 13] = 0x10; }},
        {"name offset outside the names area", [&](auto& b) { b[block + 8] = 2; }},
        {"name offset past the record", [&](auto& b) { b[block + 9] = 0x7f; }},
        {"names area past the record", [&](auto& b) { b[block + 5] = 0x7f; }},
        {"unterminated text", [&](auto& b) { std::memset(&b[row + 8], 'x', 4); }},
        {"text length that wraps", [&](auto& b) { std::memset(&b[row + 4], 0xff, 4); }},
        {"row length past the record", [&](auto& b) { b[row + 2] = 0x10; }},
        {"row count that wraps",
         [&](auto& b) {
             b[block + 2] = 0xff;
             b[block + 3] = 0xff;
         }},
        {"kind-7 count too large", [&](auto& b) { b[b.size() - 28 - 36 + 24] = 0xff; }},
        {"selection with a directive",
         [&](auto& b) {
             // The deletion record's "Name == \"n2\"" becomes "Name == $S  n2\"".
             for (size_t i = 8; i + 12 < b.size(); ++i)
                 if (std::memcmp(&b[i], "Name == \"n2\"", 12) == 0) {
                     std::memcpy(&b[i], "Name == $S  ", 12);
                     break;
                 }
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        c.spoil(bad);
        ASSERT_NE(bad, good) << c.what;
        const std::string file = path("bad");
        FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(bad.data(), 1, bad.size(), f);
        std::fclose(f);
        r = b.run({"apply", file});
        EXPECT_EQ(r.status, 10 + 3) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("apply: 17"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("2641-219 The update buffer is not valid at offset"),
                  std::string::npos)
            << c.what;
        r = b.run({"check"});
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(b.dump("after"), before) << c.what;
    }
    // Well formed, but the Id values are of another type than the receiving
    // column's: refused before they reach the table.
    std::vector<uint8_t> retyped = good;
    retyped[block + 8 + 4 + 2] = QV_INT32;
    FILE* f = std::fopen(path("retyped").c_str(), "wb");
    std::fwrite(retyped.data(), 1, retyped.size(), f);
    std::fclose(f);
    r = b.run({"apply", path("retyped")});
    EXPECT_NE(r.err.find("2641-213 Error 35 was returned from sr_add_row for table tmp."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(b.run({"check"}).status, 0);
    EXPECT_EQ(b.dump("after"), before);
}

TEST(VuLimits, TableOfMoreThan65535RowsIsRefusedAndNothingRecorded) {
    sr_opaque_handle_t tree = 0;
    ASSERT_EQ(sr_open_tree(&tree, 0, nullptr, nullptr), 0);
    sr_column_struct_t col{};
    col.name = const_cast<char*>("Id");
    col.type = QV_UINT32;
    col.qualifier = SR_PRIMARY_KEY;
    sr_opaque_handle_t t = 0;
    ASSERT_EQ(sr_create_directory(tree, const_cast<char*>("/big"), SR_TRANSIENT, 1), 0);
    ASSERT_EQ(sr_create_table(tree, const_cast<char*>("/big/T"), &col, 1, &t), 0);
    char* names[1] = {col.name};
    qv_data_type_t types[1] = {QV_UINT32};
    qv_value_t v;
    qv_value_t* p[1] = {&v};
    for (uint32_t i = 0; i < 65536; ++i) {
        v.val_uint32 = i;
        ASSERT_EQ(sr_add_row(t, names, p, types, 1), 0);
    }
    Handle x("/big/T");
    EXPECT_EQ(vu_replace_table_1(x.h, 2, const_cast<char*>("/big/T"), tree, nullptr), 18);
    EXPECT_NE(ErrorText().find("2641-220 Object 2 is too large for an update buffer."),
              std::string::npos);
    void* buf = nullptr;
    uint32_t len = 1;
    ASSERT_EQ(vu_get_updates_1(x.h, &buf, &len), 0);
    EXPECT_EQ(len, 0u);
    // One row fewer fits.
    ASSERT_EQ(sr_delete_rows(t, const_cast<char*>("Id == 0")), 0);
    EXPECT_EQ(vu_replace_table_1(x.h, 2, const_cast<char*>("/big/T"), tree, nullptr), 0);
    sr_close_table(t);
    sr_close_tree(tree);
}

// A buffer whose only record for a table changes one row is checked against
// the table at apply and made on it at commit: the table is untouched until
// the commit, a change that cannot be made fails the apply with 12 as on a
// copy, and a second apply replaces the first one's change.  A failure,
// at apply or at commit, carries its registry message (the table's
// clean-up after it must not clear the thread's error: a caller that
// answers with that error would answer a failure as a success).
// Name (text, the key) and Id (32-bit unsigned).
void NameIdColumns(sr_column_struct_t c[2]) {
    std::memset(c, 0, 2 * sizeof c[0]);
    c[0].name = const_cast<char*>("Name");
    c[0].type = QV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[0].default_value.ptr_char = const_cast<char*>("");
    c[1].name = const_cast<char*>("Id");
    c[1].type = QV_UINT32;
    c[1].qualifier = SR_STANDARD;
}

// A tree with the test's directory mounted as "Server", and the columns of
// its Name/Id tables.
void OpenServerTree(TestDir& dir, sr_opaque_handle_t& tree, sr_column_struct_t c[2]) {
    ASSERT_EQ(sr_open_tree(&tree, 0, nullptr, nullptr), 0);
    ASSERT_EQ(sr_mount_local_tree(tree, const_cast<char*>("Server"),
                                  const_cast<char*>(dir.path().c_str()), 1),
              0);
    NameIdColumns(c);
}

// Each of the rows a, b, c, d's Id in a Name/Id table, "-" for a row that is
// not there.
std::string RowIds(sr_opaque_handle_t table, char** idColumn) {
    std::string out;
    for (const char* n : {"a", "b", "c", "d"}) {
        qv_value_t key, got{};
        qv_value_t* outs[1] = {&got};
        key.ptr_char = const_cast<char*>(n);
        out += sr_get_fields_by_key(table, key, QV_CHAR_PTR, idColumn, outs, 1) == 0
                   ? std::to_string(got.val_uint32)
                   : "-";
    }
    return out;
}

TEST(VuOneRow, CheckedAtApplyAndMadeAtCommit) {
    TestDir dir;
    sr_opaque_handle_t tree = 0;
    sr_column_struct_t c[2];
    ASSERT_NO_FATAL_FAILURE(OpenServerTree(dir, tree, c));
    sr_opaque_handle_t t = 0;
    ASSERT_EQ(sr_create_table(tree, const_cast<char*>("/Server/T"), c, 2, &t), 0);
    char* names[2] = {c[0].name, c[1].name};
    qv_data_type_t types[2] = {QV_CHAR_PTR, QV_UINT32};
    qv_value_t v[2];
    qv_value_t* p[2] = {&v[0], &v[1]};
    for (const char* n : {"a", "b", "c"}) {
        v[0].ptr_char = const_cast<char*>(n);
        v[1].val_uint32 = 1;
        ASSERT_EQ(sr_add_row(t, names, p, types, 2), 0);
    }
    auto ids = [&] { return RowIds(t, names + 1); };
    vu_object_t o{VU_OBJECT_TABLE, 1, const_cast<char*>("/Server/T")};
    vu_handle_t h = nullptr;
    ASSERT_EQ(vu_init_1(&o, 1, const_cast<char*>("%s/v"), tree, &h, dir.path().c_str()), 0);
    enum Change { SetKey, SetNumberKey, SetIndex, Add, Delete, Rename };
    const struct Case {
        const char* what;
        Change change;
        const char* name;
        int32_t index;
        int applied;  // the apply's result
        const char* after;
        int committed = 0;  // the commit's result
    } cases[] = {
        {"set an existing row", SetKey, "b", 0, 0, "151-"},
        {"set a missing row", SetKey, "zz", 0, 12, "111-"},
        // A peer's key of another type than the key column's is refused,
        // never looked up as a text.
        {"set by a number for a text key", SetNumberKey, nullptr, 0, 12, "111-"},
        {"set by index", SetIndex, nullptr, 2, 0, "115-"},
        {"set past the last row", SetIndex, nullptr, 3, 12, "111-"},
        {"add a new row", Add, "d", 0, 0, "1115"},
        {"add an existing row", Add, "a", 0, 12, "111-"},
        // For a deletion, `name` is its selection.
        {"delete a row", Delete, "Name == \"b\"", 0, 0, "1-1-"},
        {"delete a missing row", Delete, "Name == \"zz\"", 0, 0, "111-"},
        {"delete by a column the table lacks", Delete, "Nope == 1", 0, 12, "111-"},
        // The row is there at apply; its new key is taken, which only the
        // commit's write meets.
        {"rename a row to a taken key", Rename, "a", 0, 0, "111-", 12},
    };
    auto failedWithRegistryText = [](int rc) {
        const std::string text = ErrorText();
        EXPECT_EQ(text.rfind("2641-213 Error ", 0), 0u) << rc << ": [" << text << "]";
    };
    std::string now = ids();
    ASSERT_EQ(now, "111-");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        v[0].ptr_char = const_cast<char*>(k.name);
        for (int round = 0; round < 2; ++round) {
            // The first round's change is replaced by the second's.
            v[1].val_uint32 = round == 0 ? 9 : 5;
            if (k.change == SetKey) {
                ASSERT_EQ(vu_set_fields_by_key_1(h, 1, v[0], QV_CHAR_PTR, names + 1, p + 1,
                                                 types + 1, 1, nullptr),
                          0);
            } else if (k.change == SetNumberKey) {
                qv_value_t number;
                number.val_uint64 = 0x10;
                ASSERT_EQ(vu_set_fields_by_key_1(h, 1, number, QV_UINT32, names + 1, p + 1,
                                                 types + 1, 1, nullptr),
                          0);
            } else if (k.change == SetIndex) {
                ASSERT_EQ(vu_set_fields_by_index_1(h, 1, k.index, names + 1, p + 1, types + 1, 1,
                                                   nullptr),
                          0);
            } else if (k.change == Add) {
                ASSERT_EQ(vu_add_row_1(h, 1, names, p, types, 2, nullptr), 0);
            } else if (k.change == Rename) {
                qv_value_t taken;
                taken.ptr_char = const_cast<char*>("b");
                qv_value_t* newName[1] = {&taken};
                ASSERT_EQ(vu_set_fields_by_key_1(h, 1, v[0], QV_CHAR_PTR, names, newName, types, 1,
                                                 nullptr),
                          0);
            } else {
                ASSERT_EQ(vu_delete_rows_1(h, 1, const_cast<char*>(k.name), nullptr), 0);
            }
            void* buffer = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(vu_get_updates_1(h, &buffer, &length), 0);
            const int applied = vu_apply_updates_1(h, buffer, tree);
            EXPECT_EQ(applied, k.applied);
            if (applied != 0) failedWithRegistryText(applied);
            ASSERT_EQ(vu_clear_updates_1(h), 0);
            EXPECT_EQ(ids(), now);
            if (k.applied != 0) break;
        }
        vu_version_t before = 0, after = 0;
        ASSERT_EQ(vu_get_committed_version_1(h, &before), 0);
        const int committed = vu_commit_updates_1(h, tree);
        EXPECT_EQ(committed, k.committed);
        if (committed != 0) failedWithRegistryText(committed);
        ASSERT_EQ(vu_get_committed_version_1(h, &after), 0);
        EXPECT_EQ(after != before, k.applied == 0 && k.committed == 0);
        EXPECT_EQ(ids(), k.after);
        // Back to a, b, c at 1.
        for (const char* n : {"a", "b", "c"}) {
            qv_value_t key, one;
            key.ptr_char = const_cast<char*>(n);
            one.val_uint32 = 1;
            if (sr_set_field_by_key(t, key, QV_CHAR_PTR, names[1], &one, QV_UINT32) != 0) {
                qv_value_t* row[2] = {&key, &one};
                ASSERT_EQ(sr_add_row(t, names, row, types, 2), 0);
            }
        }
        sr_delete_rows(t, const_cast<char*>("Name == \"d\""));
        now = ids();
        ASSERT_EQ(now, "111-");
    }
    // The table an apply checked the row against is kept for its commit
    // only: applied twice and aborted, the row stays; applied twice and
    // committed, it changes once.
    for (int round = 0; round < 3; ++round) {
        for (int end = 0; end < 2; ++end) {
            SCOPED_TRACE(end == 0 ? "aborted" : "committed");
            v[0].ptr_char = const_cast<char*>("a");
            v[1].val_uint32 = 4u + unsigned(round);
            ASSERT_EQ(vu_set_fields_by_key_1(h, 1, v[0], QV_CHAR_PTR, names + 1, p + 1, types + 1,
                                             1, nullptr),
                      0);
            void* buffer = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(vu_get_updates_1(h, &buffer, &length), 0);
            ASSERT_EQ(vu_apply_updates_1(h, buffer, tree), 0);
            ASSERT_EQ(vu_apply_updates_1(h, buffer, tree), 0);
            const std::string before = ids();
            ASSERT_EQ(end == 0 ? vu_abort_updates_1(h, tree) : vu_commit_updates_1(h, tree), 0);
            ASSERT_EQ(vu_clear_updates_1(h), 0);
            EXPECT_EQ(ids(), end == 0 ? before : std::to_string(4 + round) + "11-");
        }
    }
    vu_term_1(h);
    sr_close_table(t);
    sr_close_tree(tree);
}

// Several row records for one table are checked together on the table at
// apply (and rolled back there) and made at commit in one bracket; any of
// them failing, or needing the ordinary way's retry, sends the table the
// ordinary way with its results.  Rows: a, b, c at 1; "after" lists the Ids
// of a, b, c, d ("-": no such row).
TEST(VuSeveralRows, CheckedTogetherAtApplyAndMadeTogetherAtCommit) {
    TestDir dir;
    sr_opaque_handle_t tree = 0;
    sr_column_struct_t c[2];
    ASSERT_NO_FATAL_FAILURE(OpenServerTree(dir, tree, c));
    sr_opaque_handle_t t = 0, other = 0;
    ASSERT_EQ(sr_create_table(tree, const_cast<char*>("/Server/T"), c, 2, &t), 0);
    ASSERT_EQ(sr_create_table(tree, const_cast<char*>("/Server/U"), c, 2, &other), 0);
    char* names[3] = {c[0].name, c[1].name, const_cast<char*>("Nope")};
    qv_data_type_t types[3] = {QV_CHAR_PTR, QV_UINT32, QV_UINT32};
    auto ids = [&](sr_opaque_handle_t table) { return RowIds(table, names + 1); };
    auto reset = [&] {
        for (sr_opaque_handle_t table : {t, other}) {
            sr_delete_rows(table, nullptr);
            for (const char* n : {"a", "b", "c"}) {
                qv_value_t row[2];
                row[0].ptr_char = const_cast<char*>(n);
                row[1].val_uint32 = 1;
                qv_value_t* p[2] = {&row[0], &row[1]};
                ASSERT_EQ(sr_add_row(table, names, p, types, 2), 0);
            }
        }
    };
    vu_object_t o[2] = {{VU_OBJECT_TABLE, 1, const_cast<char*>("/Server/T")},
                        {VU_OBJECT_TABLE, 2, const_cast<char*>("/Server/U")}};
    vu_handle_t h = nullptr;
    ASSERT_EQ(vu_init_1(o, 2, const_cast<char*>("%s/v"), tree, &h, dir.path().c_str()), 0);
    // One record: "+d5" adds d at 5, "=b7" sets b to 7, "!b7" sets b's Id
    // and a column T lacks, "-b" deletes b, "u=a3" sets a of U.
    auto record = [&](const std::string& r) {
        const bool onU = r[0] == 'u';
        const std::string x = onU ? r.substr(1) : r;
        const uint32_t id = onU ? 2 : 1;
        qv_value_t v[3];
        char name[2] = {x[1], 0};
        v[0].ptr_char = name;
        v[1].val_uint32 = x.size() > 2 ? uint32_t(x[2] - '0') : 0;
        v[2].val_uint32 = 9;
        qv_value_t* p[3] = {&v[0], &v[1], &v[2]};
        const std::string selection = std::string("Name == \"") + name + "\"";
        switch (x[0]) {
            case '+':
                return vu_add_row_1(h, id, names, p, types, 2, nullptr);
            case '=':
                return vu_set_fields_by_key_1(h, id, v[0], QV_CHAR_PTR, names + 1, p + 1, types + 1,
                                              1, nullptr);
            case '!':
                return vu_set_fields_by_key_1(h, id, v[0], QV_CHAR_PTR, names + 1, p + 1, types + 1,
                                              2, nullptr);
            default:
                return vu_delete_rows_1(h, id, const_cast<char*>(selection.c_str()), nullptr);
        }
    };
    const struct Case {
        const char* what;
        std::vector<std::string> records;
        int applied;
        const char* after;       // T's
        const char* otherAfter;  // U's
        bool copied;             // T went through its temporaries
    } cases[] = {
        {"a row added, then changed", {"+d5", "=d6"}, 0, "1116", "111-", false},
        {"rows changed and deleted", {"=a3", "-b", "=c4"}, 0, "3-4-", "111-", false},
        {"a row deleted, then added again", {"-a", "+a8"}, 0, "811-", "111-", false},
        {"records of two tables interleaved",
         {"=a2", "u=a3", "=b4", "u-c"},
         0,
         "241-",
         "31--",
         false},
        {"a change of a row an earlier record deleted", {"-b", "=b7"}, 12, "111-", "111-", true},
        {"an existing row added", {"=a2", "+b5"}, 12, "111-", "111-", true},
        {"a column the table lacks is dropped", {"!b7", "=c2"}, 0, "172-", "111-", true},
    };
    auto exists = [&](const char* path) {
        sr_opaque_handle_t found = 0;
        const bool there = sr_open_table(tree, const_cast<char*>(path), 1, &found) == 0;
        if (found != 0) sr_close_table(found);
        return there;
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset();
        for (int end = 0; end < 2; ++end) {
            for (const std::string& r : k.records) ASSERT_EQ(record(r), 0) << r;
            void* buffer = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(vu_get_updates_1(h, &buffer, &length), 0);
            EXPECT_EQ(vu_apply_updates_1(h, buffer, tree), k.applied);
            ASSERT_EQ(vu_clear_updates_1(h), 0);
            if (k.applied == 0) {
                EXPECT_EQ(exists("/Server/T__tmp"), k.copied);
            }
            // Nothing shows before the commit.
            EXPECT_EQ(ids(t), "111-");
            EXPECT_EQ(ids(other), "111-");
            if (k.applied != 0) break;
            // First aborted, then committed.
            ASSERT_EQ(end == 0 ? vu_abort_updates_1(h, tree) : vu_commit_updates_1(h, tree), 0);
            EXPECT_EQ(ids(t), end == 0 ? "111-" : k.after);
            EXPECT_EQ(ids(other), end == 0 ? "111-" : k.otherAfter);
        }
        // No temporary is left behind.
        for (const char* tmp : {"/Server/T__tmp", "/Server/U__tmp"})
            EXPECT_FALSE(exists(tmp)) << tmp;
    }
    vu_term_1(h);
    sr_close_table(t);
    sr_close_table(other);
    sr_close_tree(tree);
}

// ---- kills in the middle ---------------------------------------------------

// The environment that makes a node die at a file-changing call: the crash
// library preloaded (in a sanitized build not first in the library order,
// which the address sanitizer must be told to accept).
std::vector<std::string> Preload(std::vector<std::string> env = {}) {
    env.push_back("LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/libregengine_crashkill.so");
    env.push_back("ASAN_OPTIONS=" + qvtest::asan_options_for_preload());
    return env;
}

// How many file-changing calls `steps` make on a fresh twin of a node.
int CountCalls(const std::string& base, const std::vector<std::string>& steps,
               std::vector<std::string> env = {}) {
    Node twin{base + "/count.root", base + "/count.dir"};
    ::mkdir(twin.dir.c_str(), 0755);
    EXPECT_EQ(twin.run({"setup"}).status, 0);
    env.push_back("QV_CRASH_REPORT=" + base + "/count");
    EXPECT_EQ(twin.run(steps, Preload(env)).status, 0);
    return std::stoi(qvtest::slurp(base + "/count"));
}

// After a kill: a fresh process finds no temporary, every object whole (old
// or new) and no recorded version newer than its object's contents.  Gives
// what is wrong, empty when nothing is.
std::string WholeAfterKill(Node& n) {
    auto after = n.run({"check", "dump", n.dir + "/crash.dump"});
    if (after.status != 0) return "check: " + after.err;
    const std::string d = qvtest::slurp(n.dir + "/crash.dump");
    const bool fileNew = d.find("conf new contents") != std::string::npos;
    const bool tableNew = d.find("Name=n1 Id=7") != std::string::npos;
    if (!fileNew && d.find("conf old") == std::string::npos) return "file not whole\n" + d;
    if (!tableNew && d.find("/Server/vu/Nodes rows 0") == std::string::npos)
        return "table not whole\n" + d;
    if ((d.find("object 1 1") != std::string::npos && !fileNew) ||
        (d.find("object 2 1") != std::string::npos && !tableNew))
        return "version ahead of contents\n" + d;
    return "";
}

// Kills at calls first, first + 2, ... of an apply and a commit (the version
// file's replacement among them), a fresh node per kill, four at a time.
void KillEveryOtherCall(VuNodes& t, Node& a, int first) {
    auto r = a.run({"record", t.path("batch")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> steps = {"apply", t.path("batch"), "commit"};
    const int total = CountCalls(t.dir.path(), steps);
    std::atomic<int> next{0};
    std::mutex lock;
    std::vector<std::string> faults;
    auto worker = [&] {
        for (int at; (at = first + 2 * next++) <= total;) {
            Node n{t.dir.path() + "/kroot" + std::to_string(at),
                   t.dir.path() + "/knode" + std::to_string(at)};
            ::mkdir(n.dir.c_str(), 0755);
            std::string fault;
            auto k = n.run({"setup"});
            if (k.status != 0) fault = "setup: " + k.err;
            if (fault.empty()) {
                k = n.run(steps, Preload({"QV_CRASH_AT=" + std::to_string(at)}));
                if (k.status != 0 && k.status != 128 + SIGKILL) fault = "run: " + k.err;
            }
            if (fault.empty()) fault = WholeAfterKill(n);
            if (!fault.empty()) {
                std::lock_guard<std::mutex> g(lock);
                faults.push_back("kill at " + std::to_string(at) + ": " + fault);
            }
            mapsfx::RemoveTree(n.root);
            mapsfx::RemoveTree(n.dir);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
    EXPECT_TRUE(faults.empty()) << faults.size() << " kills went wrong, first: " << faults[0];
}

// Every call is covered by the two halves (each its own test, for time).
TEST_F(VuNodes, KilledAtOddStepsOfApplyAndCommitLeavesWholeObjects) {
    KillEveryOtherCall(*this, a, 1);
}
TEST_F(VuNodes, KilledAtEvenStepsOfApplyAndCommitLeavesWholeObjects) {
    KillEveryOtherCall(*this, a, 2);
}

TEST_F(VuNodes, KilledWhileTheVersionFileIsRebuiltKeepsTheVersions) {
    auto r =
        a.run({"record", path("batch"), "apply", path("batch"), "commit", "dump", path("before")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string before = qvtest::slurp(path("before"));
    const int total = CountCalls(dir.path(), {"check"}, {"VU_NODE_EXTRA=1"});
    for (int at = 1; at <= total; ++at) {
        r = a.run({"check"}, Preload({"VU_NODE_EXTRA=1", "QV_CRASH_AT=" + std::to_string(at)}));
        ASSERT_TRUE(r.status == 0 || r.status == 128 + SIGKILL) << r.status << r.err;
        // Back to three objects: the versions of the three are still there.
        r = a.run({"check", "dump", path("after")});
        ASSERT_EQ(r.status, 0) << at << ": " << r.err;
        ASSERT_EQ(qvtest::slurp(path("after")), before) << "at " << at;
    }
}

}  // namespace
