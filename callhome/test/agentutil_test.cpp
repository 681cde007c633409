// The shared functions that need no identity and no fixed path: the
// properties rewrite, the URL's host part, the line edits of a file, and
// the VPD checksum against a plain reference over every chunk size.

#include "agentutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qvtest/testsupport.h"

using namespace callhome;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/agentutil.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { qvtest::shell("rm -rf '" + path + "'"); }
};

void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(Props, SetAndGetByTheFirstEqualsSign) {
    const std::string long_value(300, 'v');
    const std::string text =
        "# comment\n"
        "PkgType = client \n"
        "vql.url=ombra:remote://h:1199/OmbraSrv\n"
        "note=a=b=c\n"
        "long=" +
        long_value +
        "\n"
        "empty=\n"
        "bare\n"
        "last=x";
    struct Case {
        std::string key, value, expect_text;
    } cases[] = {
        // Present: replaced in place, every key=value line without blanks.
        {"pkgtype", "server",
         "# comment\nPkgType=server\nvql.url=ombra:remote://h:1199/OmbraSrv\nnote=a=b=c\nlong=" +
             long_value + "\nempty=\nbare\nlast=x\n"},
        // Absent: appended at the end.
        {"vql.ods.server", "h1",
         "# comment\nPkgType=client \nvql.url=ombra:remote://h:1199/OmbraSrv\nnote=a=b=c\nlong=" +
             long_value + "\nempty=\nbare\nlast=x\nvql.ods.server=h1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.expect_text, props_set(text, c.key, c.value));
    }
    // A blank just before the line end stays part of the value.
    EXPECT_EQ("client ", props_get(text, "PKGTYPE"));
    EXPECT_EQ("a=b=c", props_get(text, "note"));
    EXPECT_EQ(long_value, props_get(text, "long"));
    EXPECT_EQ("x", props_get(text, "last"));
    EXPECT_EQ("", props_get(text, "missing"));
}

TEST(Props, StripSpacesAndHostNames) {
    struct {
        std::string in, out;
    } strips[] = {{"  a b \t", "a b"}, {" v \n", "v "}, {"\n", ""}, {"", ""}};
    for (const auto& s : strips) {
        std::string t = s.in;
        strip_spaces(t);
        EXPECT_EQ(s.out, t) << '"' << s.in << '"';
    }
    struct {
        std::string url, host;
    } hosts[] = {{"ombra:remote://h1:1199/OmbraSrv", "h1"},
                 {"plainhost", "plainhost"},
                 {"ombra:remote://nocolon", ""},
                 {"", ""},
                 {"x://a:b:c", "a:b"}};
    for (const auto& h : hosts) EXPECT_EQ(h.host, getHostNameOnly(h.url)) << h.url;
}

TEST(FileManage, WholeLinesAppendedOnceDeletedAllModeKept) {
    TempDir d;
    const std::string f = d.path + "/inittab";
    const std::string long_line = "x:3:once:/bin/" + std::string(400, 'y');
    put(f, "id:3:initdefault:\n" + long_line + "\nlast:3:wait:/bin/true");
    ASSERT_EQ(0, chmod(f.c_str(), 0604));
    const char ess[] = "svc:2345:respawn:su - tolvane /usr/tolvane/bin/ess\n";
    const char ods[] = "svc1:2345:respawn:su - tolvane /usr/tolvane/bin/ods\n";
    EXPECT_EQ(0, file_manage(f.c_str(), ess, 'a'));
    EXPECT_EQ(0, file_manage(f.c_str(), ods, 'a'));
    EXPECT_EQ(0, file_manage(f.c_str(), ess, 'a'));
    // The last line, without its newline, is not run into.
    EXPECT_EQ("id:3:initdefault:\n" + long_line + "\nlast:3:wait:/bin/true\n" + ess + ods,
              qvtest::slurp(f));
    EXPECT_EQ(0, file_manage(f.c_str(), "respawn:su - tolvane", 'd'));
    EXPECT_EQ("id:3:initdefault:\n" + long_line + "\nlast:3:wait:/bin/true\n", qvtest::slurp(f));
    struct stat st {};
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    // Nothing is left beside it.
    EXPECT_EQ("inittab\n", qvtest::shell("ls -A '" + d.path + "'").out);
    EXPECT_EQ(-1, file_manage((d.path + "/missing").c_str(), ess, 'a'));
}

// Editors at once, each appending lines of its own: every line is there,
// and nothing is left beside the file.
TEST(FileManage, EditorsAtOnceLoseNoLine) {
    TempDir d;
    const std::string f = d.path + "/inittab";
    put(f, "id:3:initdefault:\n");
    constexpr int kEditors = 6, kLines = 25;
    std::vector<pid_t> editors;
    for (int e = 0; e < kEditors; ++e) {
        pid_t pid = fork();
        if (pid == 0) {
            int rc = 0;
            for (int i = 0; i < kLines; ++i) {
                std::string line = "l" + std::to_string(e) + "x" + std::to_string(i) + "\n";
                rc |= file_manage(f.c_str(), line.c_str(), 'a');
            }
            _exit(rc == 0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        editors.push_back(pid);
    }
    for (pid_t pid : editors) {
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    auto lines = qvtest::read_lines(f);
    EXPECT_EQ(static_cast<size_t>(1 + kEditors * kLines), lines.size());
    for (int e = 0; e < kEditors; ++e) {
        for (int i = 0; i < kLines; ++i) {
            std::string line = "l" + std::to_string(e) + "x" + std::to_string(i);
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), line)) << line;
        }
    }
    EXPECT_EQ("inittab\n", qvtest::shell("ls -A '" + d.path + "'").out);
}

TEST(VpdSum, StreamingEqualsTheFilteredFileAtEveryChunkSize) {
    // The reference: drop the lines holding "*N2 ", end each kept line with
    // a newline, sum the bytes.
    auto reference = [](const std::string& text) {
        std::string kept;
        size_t at = 0;
        while (at < text.size()) {
            size_t nl = text.find('\n', at);
            std::string line = text.substr(at, nl == std::string::npos ? nl : nl - at);
            if (line.find("*N2 ") == std::string::npos) kept += line + "\n";
            at = nl == std::string::npos ? text.size() : nl + 1;
        }
        VpdSum s;
        for (unsigned char b : kept) s.sum = ((s.sum >> 1) + ((s.sum & 1) << 15) + b) & 0xffff;
        s.bytes = kept.size();
        return s;
    };
    std::mt19937 rng(81);
    std::string text;
    const char* pieces[] = {"*N2 ", "*N2", "**N2 ", "N2 ", "*", "abc", "\n", "\n", " ", "\x80\xff"};
    for (int i = 0; i < 4000; ++i) text += pieces[rng() % std::size(pieces)];
    TempDir d;
    for (const std::string& t : {text, text + "tail *N2 x", text + "tail", std::string()}) {
        const std::string f = d.path + "/v";
        put(f, t);
        VpdSum want = reference(t);
        for (size_t chunk : {1, 2, 3, 5, 7, 4096}) {
            int fd = open(f.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            VpdSum got = vpd_sum(fd, chunk);
            close(fd);
            EXPECT_EQ(want.sum, got.sum) << "chunk " << chunk;
            EXPECT_EQ(want.bytes, got.bytes) << "chunk " << chunk;
        }
    }
}
