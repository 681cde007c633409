// The assembler's store (MCMmap) and string (MCString).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "MCMmap.h"
#include "MCString.h"
#include "qvtest/testsupport.h"

namespace {

// Read at run time, so the expected sizes hold on a machine with 4 KB pages and on one with larger
// pages alike.
const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// Gives each test its own directory. path_ is only a name in it at first; no file exists there
// until a test makes one, so the tests can tell a new file from an existing one.
class Store : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's in place, which is why it gets the
        // string's own writable buffer.
        std::string tmpl = ::testing::TempDir() + "mcmmap.XXXXXX";
        dir_ = mkdtemp(tmpl.data());
        path_ = dir_ + "/store";
    }
    void TearDown() override { qvtest::shell("rm -rf '" + dir_ + "'"); }

    // A file that is missing and one that is empty both give 0.
    uint64_t file_size() const {
        struct stat st;
        return stat(path_.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    std::vector<uint8_t> file() const { return qvtest::slurp_bytes(path_); }

    std::string dir_, path_;
};

// The pattern is the low byte of the offset: offset 255 holds 255, offset 256 holds 0 again and
// offset 300 holds 44. p must point to the start of the store, not to from, because the offsets
// are absolute. An empty range passes.
bool has_pattern(const uint8_t* p, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i)
        if (p[i] != static_cast<uint8_t>(i)) return false;
    return true;
}

TEST_F(Store, ANewFileIsFilledWithThePatternToWholePages) {
    // The sizes sit around the page edges and need 1, 1, 1, 2 and 3 pages; a request for 0 bytes
    // still gets one page.
    for (uint64_t initial : {uint64_t{0}, uint64_t{1}, kPage, kPage + 1, 3 * kPage - 7}) {
        SCOPED_TRACE(initial);
        // Each round needs a missing file, since an existing one would be mapped as it is and keep
        // the size of the round before.
        unlink(path_.c_str());
        uint64_t pages = initial == 0 ? kPage : (initial + kPage - 1) / kPage * kPage;
        {
            // Readable by all whatever the umask.
            mode_t mask = umask(077);
            MCMmap m(path_.c_str(), MCMmap::SHARED, initial);
            // The umask belongs to the whole process, so it is put back before anything else
            // creates a file.
            umask(mask);
            EXPECT_EQ(pages, m.totalBytes());
            EXPECT_TRUE(has_pattern(m.locate(0), 0, pages));
            EXPECT_TRUE(m.contains(pages - 1));
            EXPECT_FALSE(m.contains(pages));
            EXPECT_EQ(1u, m.available(pages - 1));
            // Past the end the answer is 0; an unsigned difference would wrap to a huge number
            // here.
            EXPECT_EQ(0u, m.available(pages + 5));
            EXPECT_TRUE(m.containsAddress(m.locate(pages - 1)));
            EXPECT_FALSE(m.containsAddress(m.locate(0) + pages));
        }
        struct stat st;
        ASSERT_EQ(0, stat(path_.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);
        std::vector<uint8_t> f = file();
        ASSERT_EQ(pages, f.size());
        EXPECT_TRUE(has_pattern(f.data(), 0, pages));
    }
}

// A store that grows moves; a source inside it moves along, and the new
// pages carry the pattern on.
TEST_F(Store, GrowthAcrossPagesCarriesASourceInsideTheStore) {
    // sizeof counts the closing zero byte too, 31 bytes in all, so every copy can be compared as a
    // C string.
    const char marker[] = "bytes that move with the store";
    {
        MCMmap m(path_.c_str(), MCMmap::SHARED, 10);
        m.set(100, marker, sizeof marker);
        for (uint64_t step = 1; step <= 3; ++step) {
            // The copies land 17 bytes into pages 2, 4 and 6, so each step has to grow the store
            // by more than one page and leaves a page between that no write touches.
            uint64_t at = step * 2 * kPage + 17;
            // The source is the copy made before the last growth.
            uint64_t from = step == 1 ? 100 : (step - 1) * 2 * kPage + 17;
            // locate gives a pointer into the mapping as it is before the growth, which may move
            // it. The last argument is passed in those calls whose source lies inside the store.
            m.set(at, m.locate(from), sizeof marker, true);
            // The end of the copy rounded up to a page: in step 3 it ends 48 bytes into page 6,
            // which makes 7 pages.
            EXPECT_EQ((at + sizeof marker + kPage - 1) / kPage * kPage, m.totalBytes());
            EXPECT_STREQ(marker, reinterpret_cast<const char*>(m.locate(at)));
            EXPECT_STREQ(marker, reinterpret_cast<const char*>(m.locate(100)));
        }
        // Page 1 lies between the first marker and the first copy, so it must hold nothing but the
        // pattern.
        EXPECT_TRUE(has_pattern(m.locate(0), kPage, 2 * kPage));
    }
    std::vector<uint8_t> f = file();
    ASSERT_EQ(7 * kPage, f.size());
    EXPECT_STREQ(marker, reinterpret_cast<const char*>(&f[6 * kPage + 17]));
    EXPECT_TRUE(has_pattern(f.data(), 6 * kPage + 17 + sizeof marker, 7 * kPage));

    // An existing file is mapped as it is, not filled.
    MCMmap again(path_.c_str(), MCMmap::SHARED, 1);
    // The initial size of 1 counts for nothing here; the file's own seven pages decide.
    EXPECT_EQ(7 * kPage, again.totalBytes());
    EXPECT_STREQ(marker, reinterpret_cast<const char*>(again.locate(2 * kPage + 17)));

    // The heap form grows the same way, to the exact end.
    MCMmap heap(8);
    EXPECT_TRUE(has_pattern(heap.locate(0), 0, 8));
    // The marker is longer than the 8 bytes of the store, so this write already grows it, without
    // the last argument because the source lies outside.
    heap.set(0, marker, sizeof marker);
    heap.set(100000, heap.locate(0), sizeof marker, true);
    // The heap form does not round to pages: 100000 + 31 gives 100031 bytes.
    EXPECT_EQ(100000 + sizeof marker, heap.totalBytes());
    EXPECT_STREQ(marker, reinterpret_cast<const char*>(heap.locate(100000)));
    EXPECT_TRUE(has_pattern(heap.locate(0), sizeof marker, 100000));
}

TEST_F(Store, TruncationToPagesAndToAnExactLength) {
    {
        MCMmap m(path_.c_str(), MCMmap::SHARED, 4 * kPage);
        m.set(0, "head", 4);
        // One byte more than a page keeps two pages, because a mapped store is cut at page ends.
        m.truncateTo(kPage + 1);
        EXPECT_EQ(2 * kPage, m.totalBytes());
        m.truncateTo(5 * kPage);  // never grows
        EXPECT_EQ(2 * kPage, m.totalBytes());
        EXPECT_EQ(0, std::memcmp(m.locate(0), "head", 4));
    }
    EXPECT_EQ(2 * kPage, file_size());
    // The static form works on the file by name, after the store on it is gone, and cuts to the
    // byte.
    MCMmap::TruncateTo(path_.c_str(), 1234);
    std::vector<uint8_t> f = file();
    ASSERT_EQ(1234u, f.size());
    EXPECT_EQ(0, std::memcmp(f.data(), "head", 4));
    EXPECT_TRUE(has_pattern(f.data(), 4, 1234));

    MCMmap heap(100);
    heap.truncateTo(33);
    EXPECT_EQ(33u, heap.totalBytes());

    try {
        MCMmap::TruncateTo((dir_ + "/none").c_str(), 1);
        // Reached only when nothing was thrown; without it the test would pass silently on a call
        // that succeeds.
        ADD_FAILURE() << "a missing file was cut";
    } catch (const MCMmap::Exception& e) {
        EXPECT_EQ(MCMmap::Exception::OPEN_FAILED, e.code());
    }
}

TEST_F(Store, APrivateStoreNeverReachesItsFileAndFailuresCarryTheirCode) {
    // The temporary stream closes at the end of this statement, so all 16 bytes are in the file
    // before it is mapped.
    std::ofstream(path_) << "original content";
    {
        MCMmap m(path_.c_str(), MCMmap::PRIVATE, 0);
        // A private store takes the file's exact length and is not rounded up to a page.
        EXPECT_EQ(16u, m.totalBytes());
        std::memcpy(m.locate(0), "CHANGED", 7);
        // Seven bytes are replaced and the other nine still come from the file.
        EXPECT_EQ(0, std::memcmp(m.locate(0), "CHANGEDl content", 16));
        try {
            // Offset 16 is one past the last byte, so even a single byte needs growth.
            m.set(16, "x", 1);  // a private store cannot grow its file
            ADD_FAILURE() << "a private store grew";
        } catch (const MCMmap::Exception& e) {
            EXPECT_EQ(MCMmap::Exception::WRITE_FAILED, e.code());
        }
    }
    EXPECT_EQ("original content", qvtest::slurp(path_));

    struct Case {
        const char* name;
        std::string path;
        MCMmap::Mapping mapping;
        MCMmap::Exception::Code code;
    } cases[] = {
        {"missing file", dir_ + "/none", MCMmap::PRIVATE, MCMmap::Exception::OPEN_FAILED},
        {"directory", dir_, MCMmap::SHARED, MCMmap::Exception::OPEN_FAILED},
        {"missing directory", dir_ + "/none/x", MCMmap::SHARED, MCMmap::Exception::OPEN_FAILED},
        // An empty file cannot be filled through a read-only descriptor.
        {"empty file", dir_ + "/empty", MCMmap::PRIVATE, MCMmap::Exception::WRITE_FAILED},
        // A shared store never writes through a link.
        {"link", dir_ + "/link", MCMmap::SHARED, MCMmap::Exception::OPEN_FAILED},
    };
    std::ofstream(dir_ + "/empty").close();
    // The link's target exists, so the failure in the last case comes from the link itself and not
    // from a missing file.
    ASSERT_EQ(0, symlink((dir_ + "/empty").c_str(), (dir_ + "/link").c_str()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            MCMmap m(c.path.c_str(), c.mapping, 10);
            ADD_FAILURE() << "mapped";
        } catch (const MCMmap::Exception& e) {
            EXPECT_EQ(c.code, e.code());
            EXPECT_NE(0, e.error());
        }
    }
    // Neither the private mapping nor the one through the link may have left pattern bytes in the
    // file.
    EXPECT_EQ("", qvtest::slurp(dir_ + "/empty"));
}

// A store on a file its caller made and holds open: filled and mapped
// like a new file, grown through its name, cut through the descriptor; a
// growth that finds another file under the name is refused.
TEST_F(Store, AStoreOnAnOpenFileStaysOnThatFile) {
    // The descriptor stays the caller's: it is used again after the first store is gone and is
    // closed at the end of the test.
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    {
        MCMmap m(fd, path_.c_str(), 10);
        EXPECT_EQ(kPage, m.totalBytes());
        m.set(kPage, "x", 1);
        EXPECT_EQ(2 * kPage, m.totalBytes());
    }
    MCMmap::TruncateTo(fd, 5);
    EXPECT_EQ(5u, file_size());
    const std::vector<uint8_t> head = {0, 1, 2, 3, 4};
    EXPECT_EQ(head, file());
    {
        MCMmap m(fd, path_.c_str(), 0);
        // The name becomes a link to the very file that fd holds. Following it would reach the
        // right file, and the growth must be refused all the same.
        ASSERT_EQ(0, rename(path_.c_str(), (dir_ + "/moved").c_str()));
        ASSERT_EQ(0, symlink((dir_ + "/moved").c_str(), path_.c_str()));
        try {
            m.set(kPage, "x", 1);
            ADD_FAILURE() << "grown through a link";
        } catch (const MCMmap::Exception& e) {
            EXPECT_EQ(MCMmap::Exception::OPEN_FAILED, e.code());
        }
    }
    close(fd);
}

// 40 bytes make one full line of 32 and one of 8. The blank stands between groups only, with none
// before the line end.
TEST(StoreDump, ThirtyTwoBytesALineWithABlankAfterEveryFour) {
    MCMmap heap(40);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    heap.dump(out);
    // The text and its size are settled only once the stream is closed; the buffer then belongs to
    // the caller, who frees it.
    std::fclose(out);
    EXPECT_EQ(
        "00010203 04050607 08090a0b 0c0d0e0f 10111213 14151617 18191a1b 1c1d1e1f\n"
        "20212223 24252627\n",
        std::string(text, size));
    std::free(text);
}

TEST(String, NumbersInTheirFormsAndBack) {
    EXPECT_STREQ("42", MCString(42).c_str());
    EXPECT_STREQ("-7000000000000", MCString(-7000000000000LL).c_str());
    EXPECT_STREQ("1.5", MCString(1.5f).c_str());
    // The shortest usual form is expected, not the long digits of the nearest binary value.
    EXPECT_STREQ("0.1", MCString(0.1).c_str());
    EXPECT_STREQ("1e+20", MCString(1e20).c_str());
    int i = 0;
    long long ll = 0;
    float f = 0;
    double d = 0;
    EXPECT_TRUE(MCString(-12).toInt(&i));
    EXPECT_EQ(-12, i);
    EXPECT_TRUE(MCString(123456789012LL).toLongLong(&ll));
    EXPECT_EQ(123456789012LL, ll);
    EXPECT_TRUE(MCString(0.25f).toFloat(&f));
    EXPECT_EQ(0.25f, f);
    EXPECT_TRUE(MCString(2.5e-3).toDouble(&d));
    EXPECT_EQ(2.5e-3, d);
    EXPECT_FALSE(MCString("abc").toInt(&i));
    EXPECT_FALSE(MCString("").toDouble(&d));
}

// Bytes compare as unsigned, so 0xff sorts after 'a'. The last case differs only behind a zero
// byte, so the stored length must count and not the first zero.
TEST(String, ComparisonIsByteWiseAndTheHashIsTheByteSumWithTheLength) {
    struct Case {
        MCString a, b;
        int sign;
    } cases[] = {
        {"a", "b", -1},
        {"ab", "a", 1},
        {"", "a", -1},
        {"abc", "abc", 0},
        {"\xff", "a", 1},
        {"B", "a", -1},
        {"a.cdef", "a.cdefs", -1},
        {MCString("a\0b", 3), MCString("a\0c", 3), -1},
    };
    for (const Case& c : cases) {
        int r = c.a.compare(c.b);
        // Only the sign of compare is fixed, so the result is reduced to -1, 0 or 1 first.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a.c_str() << " " << c.b.c_str();
        EXPECT_EQ(c.sign == 0, c.a == c.b);
        EXPECT_EQ(c.sign < 0, c.a < c.b);
    }
    // 2 + 97 + 98 = 197. The next line gives 256, which shows that the byte is added unsigned and
    // the sum is not cut to eight bits.
    EXPECT_EQ(2u + 'a' + 'b', MCString("ab").hash());
    EXPECT_EQ(1u + 255u, MCString("\xff").hash());
    EXPECT_EQ(0u, MCString().hash());
}

TEST(String, ConcatenationIndexingPiecesAndSplitting) {
    MCString s("dir");
    s += "/";
    s += MCString("x.cdef");
    s += '!';
    EXPECT_STREQ("dir/x.cdef!", s.c_str());
    EXPECT_EQ(11u, s.length());
    s[10] = '?';
    EXPECT_EQ('?', s[10]);
    EXPECT_STREQ("a-b", (MCString("a") + "-" + MCString("b")).c_str());
    EXPECT_EQ(5, s.find(".cdef"));
    // The only match starts at 5, so a search from 6 finds nothing.
    EXPECT_EQ(-1, s.find(".cdef", 6));
    EXPECT_STREQ("x.cdef", s.substr(4, 6).c_str());
    // A start beyond the end gives an empty string and no error.
    EXPECT_STREQ("", s.substr(40, 2).c_str());

    MCString moved(std::move(s));
    EXPECT_STREQ("dir/x.cdef?", moved.c_str());
    EXPECT_TRUE(s.empty());  // NOLINT: a moved-from string is empty
    MCString copy = moved;
    // The copy has its own bytes, or at least gets them on this write, so the string it came from
    // stays as it was.
    copy[0] = 'D';
    EXPECT_STREQ("dir/x.cdef?", moved.c_str());

    std::vector<std::string> pieces;
    for (const MCString& p : MCString::split(":a::b/:", ':')) pieces.emplace_back(p.c_str());
    // Empty pieces are kept: four separators always make five pieces, and an empty string makes
    // one empty piece.
    EXPECT_EQ((std::vector<std::string>{"", "a", "", "b/", ""}), pieces);
    EXPECT_EQ(1u, MCString::split("", ':').size());
}

}  // namespace
