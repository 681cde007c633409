// The trust and key commands as an operator runs them, on the sandbox's
// private /var/qv/cfg: pairforge's key pair and its modes, hostlistedit on
// its own list file, cipherstash on a typed key file; each refused row
// leaves every file byte-identical.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "msgguard/msgguard_has.h"
#include "qvtest/testsupport.h"

namespace {

namespace fs = std::filesystem;

const std::string kCfg = "/var/qv/cfg";
const std::string kPriv = kCfg + "/qv_has.qkf";
const std::string kPub = kCfg + "/qv_has.pkf";
const std::string kThl = kCfg + "/qv_has.thl";

struct Ran {
    int status;
    std::string out, err;
};

Ran Cmd(const std::string& program, const std::vector<std::string>& args,
        const std::string& input = "", const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {qvtest::bin(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    qvtest::RunOptions o;
    o.input = input;
    std::vector<std::string> e = {"LC_ALL=C",
                                  "LANG",
                                  "LC_MESSAGES",
                                  "QVSEC_TESTING_THL_FILE",
                                  "QVSEC_TESTING_PUBK_FILE",
                                  "QVSEC_TESTING_PVTK_FILE"};
    e.insert(e.end(), env.begin(), env.end());
    const auto r = qvtest::run(argv, e, o);
    EXPECT_FALSE(r.timed_out) << program;
    return {r.status, r.out, r.err};
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all(kCfg);
        fs::create_directories(kCfg);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    const std::string dir_ = "/var/qv/seccmds";
};

// ---- pairforge ------------------------------------------------------------------------

struct Key : sec_key_desc {
    Key() : sec_key_desc{} {}
    ~Key() { sec_release_typed_key(this); }
};

TEST_F(Commands, PairforgeWritesAMatchingPairNeverReadableByOthers) {
    Ran r = Cmd("pairforge", {"-n", "-m", "rsa512"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0400u, Mode(kPriv));
    EXPECT_EQ(0444u, Mode(kPub));
    {
        Key priv, pub;
        ASSERT_EQ(0, sec_read_host_keys(nullptr, &priv, &pub));
        uint8_t text[] = "signed by the private key";
        sec_buffer_desc msg{int32_t(sizeof text), text};
        sec_buffer_desc sig{0, nullptr};
        ASSERT_EQ(0, sec_sign_message(&priv, &msg, &sig));
        EXPECT_EQ(0, sec_verify_message(&pub, &msg, &sig));
        free(sig.value);
    }
    r = Cmd("pairforge", {"-d"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(r.out, "\n(generation method: rsa512)\n")) << r.out;
    const std::string identifier = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(identifier.find_first_not_of("0123456789abcdef"), std::string::npos) << identifier;

    const std::string priv0 = Bytes(kPriv), pub0 = Bytes(kPub);
    r = Cmd("pairforge", {"-n", "-m", "rsa512"});
    EXPECT_EQ(4, r.status);
    EXPECT_TRUE(Has(r.err, "2650-966")) << r.err;
    EXPECT_EQ(priv0, Bytes(kPriv));
    EXPECT_EQ(pub0, Bytes(kPub));

    // Replaced with -f while a watcher looks at every file of the directory.
    std::atomic<bool> done{false};
    std::atomic<int> exposed{0}, looks{0};
    std::thread watcher([&] {
        while (!done) {
            for (const auto& e : fs::directory_iterator(kCfg)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("qv_has.qkf", 0) == 0 && (Mode(e.path()) & 0077) != 0 &&
                    Mode(e.path()) != mode_t(-1))
                    ++exposed;
            }
            ++looks;
        }
    });
    for (int i = 0; i < 3; ++i) {
        r = Cmd("pairforge", {"-n", "-f", "-m", "RSA512"});
        EXPECT_EQ(0, r.status) << r.err;
    }
    done = true;
    watcher.join();
    EXPECT_EQ(0, exposed.load()) << looks.load() << " looks";
    EXPECT_NE(priv0, Bytes(kPriv));
    EXPECT_NE(pub0, Bytes(kPub));
    EXPECT_EQ(0400u, Mode(kPriv));
    EXPECT_EQ(0444u, Mode(kPub));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(kCfg)) files += e.is_regular_file();
    EXPECT_EQ(2u, files) << "no temporary file is left";
}

TEST_F(Commands, PairforgeFailureBeforeTheRenamesKeepsTheOldPair) {
    // The public key file on a file system that is full.
    const std::string small = dir_ + "/small";
    fs::create_directories(small);
    ASSERT_EQ(0, mount("seccmds", small.c_str(), "tmpfs", 0, "size=64k")) << strerror(errno);
    const std::string pub = small + "/pub", priv = dir_ + "/priv";
    ASSERT_EQ(0, Cmd("pairforge", {"-n", "-m", "rsa512", "-p", pub, "-q", priv}).status);
    const std::string priv0 = Bytes(priv), pub0 = Bytes(pub);
    {
        std::ofstream fill(small + "/fill", std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && fill; ++i)
            fill.write(block.data(), std::streamsize(block.size()));
    }
    const Ran r = Cmd("pairforge", {"-n", "-f", "-m", "rsa1024", "-p", pub, "-q", priv});
    EXPECT_EQ(21, r.status) << r.err;
    EXPECT_TRUE(Has(r.err, "2650-971")) << r.err;
    EXPECT_EQ(priv0, Bytes(priv));
    EXPECT_EQ(pub0, Bytes(pub));
    EXPECT_EQ(0400u, Mode(priv));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) files += e.is_regular_file();
    EXPECT_EQ(1u, files) << "no temporary private file is left";
    umount2(small.c_str(), MNT_DETACH);
}

// Every exclusive creation of one key file's temporary file loses its race
// (lost_race.so, preloaded): after five attempts the command gives up with
// the failing routine's diagnosis rather than write without a file, and
// the key files are as they were.
TEST_F(Commands, PairforgeGivesUpAfterFiveLostRaces) {
    const std::string log = dir_ + "/attempts";
    // A sanitized command finds the library loaded before its runtime.
    const std::string order = "ASAN_OPTIONS=" + qvtest::asan_options_for_preload();
    const std::string diagnosis =
        "2650-976 pairforge Failure: An unexpected failure occurred in a\n"
        "subroutine called by this command.  Please record the following diagnostic\n"
        "information:\n\t Failing routine name: open\n\t Error status from failing routine: " +
        std::to_string(EEXIST) +
        "\n\t Failing routine called by: pairforge_open_keyfile\nPlease contact your software "
        "service provider and report this information.\n";
    struct Row {
        const char* name;
        bool pairBefore;
        std::string file;  // the key file whose temporary file loses
        std::vector<std::string> args;
    } rows[] = {
        {"the private file of a new pair", false, "qv_has.qkf.new", {"-n", "-m", "rsa512"}},
        {"the public file replacing a pair", true, "qv_has.pkf.new", {"-n", "-f", "-m", "rsa512"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(kCfg);
        fs::create_directories(kCfg);
        unlink(log.c_str());
        if (row.pairBefore) {
            ASSERT_EQ(0, Cmd("pairforge", {"-n", "-m", "rsa512"}).status);
        }
        const std::string priv0 = Bytes(kPriv), pub0 = Bytes(kPub);
        const Ran r = Cmd("pairforge", row.args, "",
                          {"LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/lost_race.so", order,
                           "QV_TEST_RACE=" + row.file, "QV_TEST_RACE_LOG=" + log});
        EXPECT_EQ(23, r.status) << r.err;
        EXPECT_EQ(diagnosis, r.err);
        const std::vector<std::string> attempts = qvtest::read_lines(log);
        EXPECT_EQ(5u, attempts.size()) << qvtest::slurp(log);
        for (const std::string& a : attempts) EXPECT_TRUE(Has(a, row.file)) << a;
        EXPECT_EQ(priv0, Bytes(kPriv));
        EXPECT_EQ(pub0, Bytes(kPub));
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(kCfg)) files += e.is_regular_file();
        EXPECT_EQ(row.pairBefore ? 2u : 0u, files) << "no temporary file is left";
    }
}

TEST_F(Commands, PairforgeOptionsAndShownFiles) {
    ASSERT_EQ(0, Cmd("pairforge", {"-n", "-m", "rsa512"}).status);
    // A file in a user's directory, owned by the user: read as given.
    const std::string user = dir_ + "/user";
    fs::create_directories(user);
    fs::copy_file(kPub, user + "/pk");
    ASSERT_EQ(0, chown((user + "/pk").c_str(), 4101, 4101));
    ASSERT_EQ(0, chmod((user + "/pk").c_str(), 0644));
    const std::string shown = Cmd("pairforge", {"-d"}).out;
    Ran r = Cmd("pairforge", {"-d", "-p", user + "/pk"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(shown, r.out);
    // A truncated one: the store's refusal, nothing read past its end.
    const std::string bytes = Bytes(kPub);
    std::ofstream(user + "/short", std::ios::binary) << bytes.substr(0, bytes.size() / 2);

    const std::string priv0 = Bytes(kPriv), pub0 = Bytes(kPub);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {"no argument", {}, 4, "", "2650-961"},
        {"-h first", {"-h", "-x"}, 0, "pairforge: Generates keys", ""},
        {"-i", {"-i"}, 0, "\t rsa512  ", ""},
        {"-i lists the default",
         {"-i"},
         0,
         "The default method used by this command is 'rsa1024'",
         ""},
        {"-i with -n", {"-i", "-n"}, 4, "", "\t -i and -n\n"},
        {"-d with -n", {"-d", "-n"}, 4, "", "\t -d and -n\n"},
        {"-d twice", {"-d", "-d"}, 4, "", "2650-962"},
        {"none of -d -i -n", {"-f"}, 4, "", "2650-961"},
        {"unknown option", {"-x", "-d"}, 4, "", "2650-964"},
        {"hyphenated method", {"-n", "-f", "-m", "rsa-512"}, 4, "", "2650-965 "},
        {"unknown method", {"-n", "-f", "-m", "rsa2048"}, 4, "", "\t rsa2048\n"},
        {"missing public file", {"-d", "-p", dir_ + "/none"}, 21, "", dir_ + "/none"},
        {"truncated public file", {"-d", "-p", user + "/short"}, 21, "", "2650-979"},
    };
    for (const Row& row : rows) {
        r = Cmd("pairforge", row.args);
        EXPECT_EQ(row.status, r.status) << row.name << "\n" << r.err;
        EXPECT_TRUE(Has(r.out, row.out)) << row.name << "\n" << r.out;
        EXPECT_TRUE(Has(r.err, row.err)) << row.name << "\n" << r.err;
        // A method is checked after the options: no usage text then.
        if (row.status == 4 && !row.args.empty() && !Has(r.err, "2650-965")) {
            EXPECT_TRUE(Has(r.err, "pairforge: Generates keys")) << row.name << " usage";
        }
    }
    EXPECT_EQ(priv0, Bytes(kPriv));
    EXPECT_EQ(pub0, Bytes(kPub));
}

// ---- hostlistedit ---------------------------------------------------------------------

TEST_F(Commands, HostlisteditOnItsOwnFile) {
    const std::string t = dir_ + "/T";
    Ran r = Cmd("hostlistedit", {"-f", t, "-a", "-n", "h1", "-m", "RSA1024", "-p", "00ff"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("hostlistedit: Created trusted host list file:\n\t" + t + "\n", r.out);
    EXPECT_EQ(0444u, Mode(t));
    EXPECT_FALSE(fs::exists(kThl)) << "the default list is left alone";
    r = Cmd("hostlistedit", {"-f", t, "-l"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(
        "hostlistedit: Contents of trusted host list file:\n--------------------\n"
        "Host Identity:                h1\nIdentifier Generation Method: rsa1024\n"
        "Identifier Value:\n00ff\n--------------------\n",
        r.out);

    const std::string before = Bytes(t);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {"no argument", {}, 4, "2650-987"},
        {"missing host", {"-f", t, "-d", "-n", "h2"}, 16, "2650-989"},
        {"-a with -d", {"-f", t, "-a", "-d", "-n", "h"}, 4, "\t -a and -d\n"},
        {"-d with -s", {"-f", t, "-d", "-s", "-n", "h"}, 4, "\t -d and -s\n"},
        {"no identifier",
         {"-f", t, "-a", "-n", "h", "-m", "rsa512"},
         4,
         "The '-p' option must be specified when\nusing the '-a' option."},
        {"no host for -d", {"-f", t, "-d"}, 4, "The '-n' option must be specified"},
        {"rsa2048", {"-f", t, "-a", "-n", "h", "-m", "rsa2048", "-p", "00"}, 4, "\t rsa2048\n"},
        {"rsa-512", {"-f", t, "-a", "-n", "h", "-m", "rsa-512", "-p", "00"}, 4, "2650-992"},
        {"three digits", {"-f", t, "-a", "-n", "h", "-m", "rsa512", "-p", "0ff"}, 31, "2650-944"},
        {"-n twice",
         {"-f", t, "-a", "-n", "h", "-n", "g", "-m", "rsa512", "-p", "00"},
         4,
         "\t -n\n"},
        {"-m twice",
         {"-f", t, "-a", "-n", "h", "-m", "rsa512", "-m", "rsa512", "-p", "00"},
         4,
         "\t -m\n"},
        {"option value that is an option", {"-f", "-l", "-l"}, 4, "2650-994"},
        // One word of one line: listed, such a name printed an entry of the
        // caller's making.
        {"blank host", {"-f", t, "-a", "-n", " ", "-m", "rsa512", "-p", "00"}, 4, "2650-994"},
        {"host with a line end",
         {"-f", t, "-a", "-n", "evil\nHost Identity:    forged", "-m", "rsa512", "-p", "00"},
         4,
         "2650-994"},
        {"host with a tab",
         {"-f", t, "-a", "-n", "h\t1", "-m", "rsa512", "-p", "00"},
         4,
         "2650-994"},
        {"no action", {"-f", t}, 4, "2650-987"},
    };
    for (const Row& row : rows) {
        r = Cmd("hostlistedit", row.args);
        EXPECT_EQ(row.status, r.status) << row.name << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, row.err)) << row.name << "\n" << r.err;
        EXPECT_EQ(before, Bytes(t)) << row.name;
    }
    r = Cmd("hostlistedit", {"-f", t, "-d", "-n", "h1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(r.out, "removed from the trusted host list:\n\th1\n")) << r.out;

    // A store failure after the file was made removes it again: a name
    // that is not text of the caller's code set cannot be stored.
    const std::string u = dir_ + "/U";
    r = Cmd("hostlistedit", {"-f", u, "-a", "-n", "h\xff\xfe", "-m", "rsa512", "-p", "00ff"}, "",
            {"LC_ALL=C.UTF-8"});
    EXPECT_NE(0, r.status);
    EXPECT_TRUE(Has(r.out, "Removed trusted host list file:\n\t" + u)) << r.out << r.err;
    EXPECT_FALSE(fs::exists(u));
}

// A symbolic link at the name of the file a command changes, put there by
// whoever can write its directory, is not followed: root's run changed the
// mode of the file it named (a private file made readable by all), rewrote
// a list it named in the link's place, and added keys to or deleted them
// from a key file it named.
TEST_F(Commands, EditsLeaveTheFileALinkNames) {
    const std::string secret = kCfg + "/private";
    const std::string list = dir_ + "/T";
    const std::string keys = kCfg + "/keys.tkf";
    {
        std::ofstream(secret) << "root's own\n";
        ASSERT_EQ(0, chmod(secret.c_str(), 0600));
        ASSERT_EQ(
            0,
            Cmd("hostlistedit", {"-f", list, "-a", "-n", "h1", "-m", "rsa512", "-p", "0a"}).status);
        ASSERT_EQ(0, chmod(list.c_str(), 0600));
        for (const char* key : {"0011223344556677\n", "8899aabbccddeeff\n"})
            ASSERT_EQ(0, Cmd("cipherstash", {"-a", "-f", keys, "-t", "des_md5", "-k"}, key).status);
    }
    struct Row {
        const char* name;
        std::string target;
        std::string program;
        std::vector<std::string> args;
        std::string input;
    } rows[] = {
        {"-a", secret, "hostlistedit", {"-a", "-n", "h2", "-m", "rsa512", "-p", "0b"}, ""},
        {"-d", secret, "hostlistedit", {"-d", "-n", "h1"}, ""},
        {"-a", list, "hostlistedit", {"-a", "-n", "h2", "-m", "rsa512", "-p", "0b"}, ""},
        {"-d", list, "hostlistedit", {"-d", "-n", "h1"}, ""},
        {"-a of a listed host",
         list,
         "hostlistedit",
         {"-a", "-n", "h1", "-m", "rsa512", "-p", "0c"},
         ""},
        {"-a", keys, "cipherstash", {"-a", "-t", "des_md5", "-k"}, "a1a2a3a4a5a6a7a8\n"},
        {"-d", keys, "cipherstash", {"-d", "-v", "1"}, ""},
    };
    const std::string link = dir_ + "/link";
    for (const Row& row : rows) {
        const std::string what = row.program + " " + row.name + " on " + row.target;
        const std::string before = Bytes(row.target);
        const mode_t mode = Mode(row.target);
        fs::remove(link);
        fs::create_symlink(row.target, link);
        std::vector<std::string> args = {"-f", link};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Ran r = Cmd(row.program, args, row.input);
        EXPECT_NE(0, r.status) << what;
        EXPECT_EQ(mode, Mode(row.target)) << what;
        EXPECT_EQ(before, Bytes(row.target)) << what;
        EXPECT_TRUE(fs::is_symlink(link)) << what;
    }
}

// A file system of 64 KiB at `at` while the object lives.
struct SmallFileSystem {
    explicit SmallFileSystem(const std::string& dir) : at(dir) {
        fs::create_directories(at);
        mounted = mount("seccmds", at.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted) umount2(at.c_str(), MNT_DETACH);
    }
    const std::string at;
    bool mounted = false;
};

// A new key for a listed host that the file system has no room for: the
// command fails and the host keeps its old key (it was deleted in one
// rewrite and then not stored again in a second).
TEST_F(Commands, HostlisteditReplacingOnAFullFileSystemKeepsTheOldKey) {
    const SmallFileSystem tmpfs(dir_ + "/small");
    ASSERT_TRUE(tmpfs.mounted) << strerror(errno);
    const std::string& small = tmpfs.at;
    const std::string t = small + "/T";
    // Records that fill a page less a little; h1's longer key no longer fits
    // in its slot nor in the page.
    const std::string oldKey(2 * 100, 'a'), newKey(2 * 400, 'b');
    for (const auto& [host, key] :
         {std::pair<std::string, std::string>{"h0", std::string(4000, 'c')},
          {"h1", oldKey},
          {"h2", std::string(3400, 'd')}})
        ASSERT_EQ(
            0, Cmd("hostlistedit", {"-f", t, "-a", "-n", host, "-m", "rsa1024", "-p", key}).status);
    const std::string before = Bytes(t);
    ASSERT_EQ(3893u, before.size());
    {
        // Every page taken, then one given back: room for a copy of the
        // list, not for the list grown.
        const int fd = open((small + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        off_t size = 0;
        for (ssize_t n; (n = write(fd, block.data(), block.size())) > 0;) size += n;
        ASSERT_EQ(0, ftruncate(fd, (size + 4095) / 4096 * 4096 - 4096));
        close(fd);
    }
    const Ran r = Cmd("hostlistedit", {"-f", t, "-a", "-n", "h1", "-m", "rsa1024", "-p", newKey});
    EXPECT_EQ(21, r.status) << r.err;
    EXPECT_TRUE(Has(r.err, "2650-943")) << r.err;
    EXPECT_TRUE(before == Bytes(t)) << "the list is as it was";
    const Ran l = Cmd("hostlistedit", {"-f", t, "-l"});
    EXPECT_EQ(0, l.status) << l.err;
    EXPECT_TRUE(Has(l.out, "Host Identity:                h1\n")) << l.out;
    EXPECT_TRUE(Has(l.out, oldKey)) << l.out;
}

// A list of one host whose name is beyond ASCII, "h\u00e9", as a program of
// a UTF-8 locale stores it.
void WriteAccentedList(const std::string& t) {
    {
        // One record: sizes, magic, active, rsa512, key and name lengths,
        // "h\u00e9" in UTF-8, its NUL, the key byte 01.
        const std::string record(
            "\0\0\0\x21\0\0\0\x21\xc5\xec\0\x01\0\0\0\x02\0\0\x20\x01"
            "\0\0\0\x01\0\0\0\x03h\xc3\xa9\0\x01",
            33);
        std::ofstream(t, std::ios::binary) << record;
    }
    ASSERT_EQ(0, chmod(t.c_str(), 0444));
}

// A name beyond ASCII in the list, run in the C locale (whose code set,
// ASCII, cannot show it): the command still adds and replaces other hosts,
// as it did when it looked the host up to delete it first.
TEST_F(Commands, HostlisteditBesideANameItsCodeSetCannotShow) {
    const std::string t = dir_ + "/T";
    WriteAccentedList(t);
    for (const char* key : {"02", "03"}) {
        const Ran r = Cmd("hostlistedit", {"-f", t, "-a", "-n", "h3", "-m", "rsa512", "-p", key});
        EXPECT_EQ(0, r.status) << key << "\n" << r.err;
    }
    const std::string list = Bytes(t);
    EXPECT_TRUE(Has(list, std::string("h\xc3\xa9\0\x01", 5))) << "the other host is kept";
    EXPECT_TRUE(Has(list, std::string("h3\0\x03", 4)));
}

// Names are shown and taken in the caller's code set, the one its locale
// (LC_ALL, else LC_CTYPE, else LANG) names: in a UTF-8 locale a name beyond
// ASCII is listed and added, as a program of that locale stored it.
TEST_F(Commands, HostlisteditNamesInTheCallersCodeSet) {
    const std::string t = dir_ + "/T";
    for (const char* locale : {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}) {
        WriteAccentedList(t);
        const std::vector<std::string> env = {
            locale, std::string(locale).rfind("LANG", 0) == 0 ? "LC_ALL" : "LANG"};
        Ran r = Cmd("hostlistedit", {"-f", t, "-l"}, "", env);
        EXPECT_EQ(0, r.status) << locale << "\n" << r.err;
        EXPECT_TRUE(Has(r.out, "Host Identity:                h\xc3\xa9\n")) << locale << r.out;
        r = Cmd("hostlistedit",
                {"-f", t, "-a", "-n", "\xc3\xa9t\xc3\xa9", "-m", "rsa512", "-p", "02"}, "", env);
        EXPECT_EQ(0, r.status) << locale << "\n" << r.err;
        EXPECT_TRUE(Has(Bytes(t), std::string("\xc3\xa9t\xc3\xa9\0\x02", 7))) << locale;
        r = Cmd("hostlistedit", {"-f", t, "-d", "-n", "h\xc3\xa9"}, "", env);
        EXPECT_EQ(0, r.status) << locale << "\n" << r.err;
        r = Cmd("hostlistedit", {"-f", t, "-l"}, "", env);
        EXPECT_FALSE(Has(r.out, "h\xc3\xa9")) << locale << r.out;
        EXPECT_TRUE(Has(r.out, "Host Identity:                \xc3\xa9t\xc3\xa9\n"))
            << locale << r.out;
        fs::remove(t);
    }
}

TEST_F(Commands, HostlisteditSeedsTheLocalNames) {
    ASSERT_EQ(0, Cmd("pairforge", {"-n", "-m", "rsa512"}).status);
    const std::string id = Cmd("pairforge", {"-d"}).out;
    const std::string local = id.substr(0, id.find('\n'));
    const std::string t = dir_ + "/T";
    const Ran r = Cmd("hostlistedit", {"-f", t, "-s", "-l"});
    ASSERT_EQ(0, r.status) << r.err;
    for (const char* name :
         {"Host Identity:                127.0.0.1\n", "Host Identity:                localhost\n"})
        EXPECT_TRUE(Has(r.out, name)) << r.out;
    size_t blocks = 0;
    for (size_t at = 0; (at = r.out.find("Identifier Value:\n", at)) != std::string::npos; ++at) {
        ++blocks;
        EXPECT_EQ(0u, r.out.compare(at + 18, local.size(), local));
    }
    EXPECT_GE(blocks, 2u);
}

// ---- cipherstash ----------------------------------------------------------------------

TEST_F(Commands, CipherstashKeysAndRefusals) {
    const std::string k = dir_ + "/K";
    auto add = [&](const std::string& hex, std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"-a", "-f", k, "-t", "des_md5", "-k"};
        a.insert(a.end(), more.begin(), more.end());
        return Cmd("cipherstash", a, hex + "\n");
    };
    ASSERT_EQ(0, add("0011223344556677").status);
    ASSERT_EQ(
        0, Cmd("cipherstash", {"-a", "-f", k, "-t", "DES_MD5", "-k"}, "8899aabbccddeeff\n").status);
    ASSERT_EQ(0, add("0102030405060708", {"-v", "5"}).status);
    Ran r = Cmd("cipherstash", {"-l", "-f", k});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(r.out, "Number of keys in file: 3\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Active Key Version:     5\n")) << r.out;
    const std::string eq(50, '='), dash(50, '-');
    EXPECT_EQ(0u, r.out.find(eq + "\nKey File Path Name:     " + k + "\n")) << r.out;
    EXPECT_EQ(r.out.size() - eq.size() - 1, r.out.rfind(eq + "\n"));
    size_t blocks = 0;
    for (size_t at = 0; (at = r.out.find(dash + "\n", at)) != std::string::npos; ++at) ++blocks;
    EXPECT_EQ(3u, blocks);
    EXPECT_TRUE(Has(r.out,
                    "Key Version Number:     0\nKey Value Length:       8\n"
                    "Key Value:              0011223344556677\n"))
        << r.out;
    r = Cmd("cipherstash", {"-l", "-f", k, "-v", "0"});
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(Has(r.out, "Key Value:              0011223344556677\n")) << r.out;

    const std::string before = Bytes(k);
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    } rows[] = {
        {"version exists",
         {"-a", "-f", k, "-t", "des_md5", "-k", "-v", "5"},
         "0011223344556677\n",
         9,
         "2650-563"},
        {"active version", {"-d", "-f", k, "-v", "5"}, "", 9, "2650-565"},
        {"missing version", {"-d", "-f", k, "-v", "7"}, "", 9, "2650-567"},
        {"missing version listed", {"-l", "-f", k, "-v", "7"}, "", 9, "2650-567"},
        {"hyphenated type", {"-a", "-f", k, "-t", "des-md5", "-k"}, "0011\n", 4, "2650-552"},
        {"five digits", {"-a", "-f", k, "-t", "des_md5", "-k"}, "01234\n", 4, "2650-554"},
        {"not hexadecimal", {"-a", "-f", k, "-t", "des_md5", "-k"}, "00zz\n", 4, "2650-554"},
        {"1,026 digits",
         {"-a", "-f", k, "-t", "des_md5", "-k"},
         std::string(1026, 'a') + "\n",
         4,
         "2650-555"},
        {"bad version", {"-l", "-f", k, "-v", "x1"}, "", 4, "2650-553"},
        {"-l twice", {"-l", "-l", "-f", k}, "", 4, "\t -l\n"},
        {"-a with -d",
         {"-a", "-d", "-f", k, "-v", "1", "-t", "des_md5", "-k"},
         "",
         4,
         "\t -a and -d\n"},
        {"-a without -k", {"-a", "-f", k, "-t", "des_md5"}, "", 4, "2650-548"},
        {"other type", {"-d", "-f", k, "-v", "0", "-t", "3des_md5"}, "", 4, "2650-564"},
    };
    for (const Row& row : rows) {
        r = Cmd("cipherstash", row.args, row.input);
        EXPECT_EQ(row.status, r.status) << row.name << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, row.err)) << row.name << "\n" << r.err;
        EXPECT_EQ(before, Bytes(k)) << row.name;
    }
    r = Cmd("cipherstash", {"-a", "-f", k, "-t", "des_md5", "-k"}, "01234\n");
    EXPECT_EQ(r.err.find("2650-554"), r.err.rfind("2650-554")) << "printed once: " << r.err;

    EXPECT_EQ(0, Cmd("cipherstash", {"-d", "-f", k, "-v", "0"}).status);
    EXPECT_FALSE(Has(Cmd("cipherstash", {"-l", "-f", k}).out, "0011223344556677"));

    // A truncated file: the store's refusal from every routine, nothing read
    // past its end and nothing written over it.
    const std::string shortFile = dir_ + "/short", cut = before.substr(0, before.size() - 5);
    std::ofstream(shortFile, std::ios::binary) << cut;
    const std::pair<std::vector<std::string>, std::string> onShort[] = {
        {{"-l", "-f", shortFile}, ""},
        {{"-a", "-f", shortFile, "-t", "des_md5", "-k"}, "0011223344556677\n"},
        {{"-d", "-f", shortFile, "-v", "0"}, ""},
    };
    for (const auto& [args, input] : onShort) {
        r = Cmd("cipherstash", args, input);
        EXPECT_EQ(21, r.status) << args[0] << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, "2650-559")) << args[0] << "\n" << r.err;
        EXPECT_EQ(cut, Bytes(shortFile)) << args[0];
    }
}

// The environment that preloads sync_log.so, logging the writes and syncs of
// the files whose paths contain `file`, and the syncs of the directory `dir`,
// into `log`.
std::vector<std::string> SyncLog(const std::string& file, const std::string& log, int syncErrno = 0,
                                 const std::string& dir = "") {
    std::vector<std::string> env = {
        "LD_PRELOAD=" + std::string(QV_LIB_DIR) + "/sync_log.so",
        // A sanitized command finds the library loaded before its runtime.
        "ASAN_OPTIONS=" + qvtest::asan_options_for_preload(), "QV_TEST_IO_FILE=" + file,
        "QV_TEST_IO_LOG=" + log};
    if (syncErrno) env.push_back("QV_TEST_SYNC_ERRNO=" + std::to_string(syncErrno));
    if (!dir.empty()) env.push_back("QV_TEST_IO_DIR=" + fs::canonical(dir).string());
    return env;
}

// An add syncs its record before it writes the header that counts it, and
// the header before it reports: with no sync between the two, a power cut
// could keep the new header and lose the record, and from then on the file
// was refused as corrupt, every key in it with it.  The add that makes the
// file syncs its directory too: else the power cut could take the new file,
// reported added, away whole.
TEST_F(Commands, CipherstashAddSyncsTheRecordBeforeItsHeader) {
    const std::string k = dir_ + "/K", log = dir_ + "/io";
    for (const char* hex : {"0011223344556677\n", "8899aabbccddeeff\n"}) {
        SCOPED_TRACE(hex);
        const bool makes = !fs::exists(k);
        unlink(log.c_str());
        const Ran r = Cmd("cipherstash", {"-a", "-f", k, "-t", "des_md5", "-k"}, hex,
                          SyncLog(k, log, 0, dir_));
        ASSERT_EQ(0, r.status) << r.err;
        const std::vector<std::string> io = qvtest::read_lines(log);
        if (makes) {
            EXPECT_NE(std::find(io.begin(), io.end(), "sync directory"), io.end())
                << "the new file's directory is synced:\n"
                << qvtest::slurp(log);
        }
        // The last header written (the new file's first one counts nothing).
        size_t header = io.size(), record = io.size();
        for (size_t i = 0; i < io.size(); ++i) {
            if (io[i] == "write 0 24")
                header = i;
            else if (io[i].rfind("write ", 0) == 0)
                record = i;
        }
        ASSERT_LT(header, io.size()) << qvtest::slurp(log);
        ASSERT_LT(record, header) << qvtest::slurp(log);
        bool between = false, after = false;
        for (size_t i = record; i < io.size(); ++i) {
            if (io[i] == "sync") (i < header ? between : after) = true;
        }
        EXPECT_TRUE(between) << "the record is synced before its header:\n" << qvtest::slurp(log);
        EXPECT_TRUE(after) << "the header is synced before the add is reported:\n"
                           << qvtest::slurp(log);
    }
    EXPECT_TRUE(Has(Cmd("cipherstash", {"-l", "-f", k}).out, "Number of keys in file: 2\n"));
}

// A change that the file system has no room for is told as that (2650-557
// with the file's directory), not as a corrupt file (2650-559), and leaves
// the file as it was with nothing beside it: on a full file system, and when
// only the sync finds no room (no space left, or the quota used up).  A
// directory that does not exist is no lack of room (2650-561).
TEST_F(Commands, CipherstashTellsAFullFileSystem) {
    const SmallFileSystem tmpfs(dir_ + "/small");
    ASSERT_TRUE(tmpfs.mounted) << strerror(errno);
    const std::string& small = tmpfs.at;
    const std::string k = small + "/K", fill = small + "/fill", log = dir_ + "/io";
    // 203 records of 20 bytes end 12 bytes short of a page: the next one's
    // value needs a new page.
    for (int i = 0; i < 203; ++i) {
        uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, uint8_t(i)};
        sec_key_desc key{0x00010202, -1, 8, value, nullptr};
        ASSERT_EQ(0, sec_write_typed_key(k.c_str(), &key));
    }
    const std::string before = Bytes(k);
    ASSERT_EQ(24u + 203 * 20, before.size());
    auto onlyTheFile = [&](const std::string& also) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(small))
            if (e.path() != k && e.path() != also) names.push_back(e.path());
        return names;
    };
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string input;
    } rows[] = {
        {"add", {"-a", "-f", k, "-t", "des_md5", "-k"}, "0011223344556677\n"},
        {"delete", {"-d", "-f", k, "-v", "7"}, ""},
    };
    auto check = [&](const Ran& r, const std::string& what) {
        EXPECT_EQ(21, r.status) << what << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, "2650-557")) << what << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, "\t " + small + "\n")) << what << "\n" << r.err;
        EXPECT_FALSE(Has(r.err, "2650-559")) << what << "\n" << r.err;
        EXPECT_TRUE(before == Bytes(k)) << what;
    };
    {
        const int fd = open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    for (const Row& row : rows) {
        check(Cmd("cipherstash", row.args, row.input), std::string("full: ") + row.name);
        EXPECT_EQ(std::vector<std::string>{}, onlyTheFile(fill)) << row.name;
    }
    // A new file whose header finds no room is not made at all (37).
    const Ran made = Cmd("cipherstash", {"-a", "-f", small + "/new", "-t", "des_md5", "-k"},
                         "0011223344556677\n");
    EXPECT_EQ(37, made.status) << made.err;
    EXPECT_TRUE(Has(made.err, "2650-557")) << made.err;
    EXPECT_EQ(std::vector<std::string>{}, onlyTheFile(fill));
    ASSERT_EQ(0, unlink(fill.c_str()));
    for (const int err : {ENOSPC, EDQUOT}) {
        for (const Row& row : rows) {
            const std::string what = std::string("sync ") + strerror(err) + ": " + row.name;
            unlink(log.c_str());
            check(Cmd("cipherstash", row.args, row.input, SyncLog(k, log, err)), what);
            EXPECT_TRUE(Has(qvtest::slurp(log), "sync\n")) << what;
            EXPECT_EQ(std::vector<std::string>{}, onlyTheFile("")) << what;
        }
    }
    const Ran r = Cmd("cipherstash", {"-a", "-f", small + "/none/K", "-t", "des_md5", "-k"},
                      "0011223344556677\n");
    EXPECT_EQ(37, r.status) << r.err;
    EXPECT_TRUE(Has(r.err, "2650-561")) << r.err;
    EXPECT_FALSE(Has(r.err, "2650-557")) << r.err;
}

// ---- option values --------------------------------------------------------------------

// An option value longer than the commands take is refused, never cut: cut,
// a file name or host name named another file or host, which the command
// then read or changed.  hostlistedit's identifier is taken whole.
TEST_F(Commands, OptionValuesAreTakenWholeOrRefused) {
    // Files whose names are 4095 characters long, each the first 4095 of a
    // name given below.
    std::string d = dir_;
    while (d.size() < 3900) d += "/" + std::string(200, 'd');
    fs::create_directories(d);
    auto longName = [&](char c) { return d + "/" + std::string(4094 - d.size(), c); };
    const std::string list = longName('l'), keys = longName('k'), pub = longName('p');
    const std::string host(4095, 'n'), t = dir_ + "/T", k = dir_ + "/K";
    ASSERT_EQ(0, Cmd("pairforge", {"-n", "-m", "rsa512"}).status);
    for (const std::string& h : {std::string("h1"), host})
        ASSERT_EQ(
            0, Cmd("hostlistedit", {"-f", t, "-a", "-n", h, "-m", "rsa512", "-p", "00ff"}).status);
    ASSERT_EQ(
        0, Cmd("cipherstash", {"-a", "-f", k, "-t", "des_md5", "-k"}, "0011223344556677\n").status);
    fs::copy_file(t, list);
    fs::copy_file(k, keys);
    fs::copy_file(kPub, pub);
    const std::vector<std::string> files = {t, list, keys, pub, kPriv, kPub};
    std::vector<std::string> before;
    for (const std::string& f : files) before.push_back(Bytes(f));

    struct Row {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {"-d of a longer host", "hostlistedit", {"-f", t, "-d", "-n", host + "n"}, "2650-994"},
        {"-a of a longer host",
         "hostlistedit",
         {"-f", t, "-a", "-n", host + "n", "-m", "rsa512", "-p", "01"},
         "2650-994"},
        {"-l of a longer list name", "hostlistedit", {"-f", list + "x", "-l"}, "2650-994"},
        {"-d of a longer public file", "pairforge", {"-d", "-p", pub + "x"}, "2650-964"},
        {"-n to a longer private file", "pairforge", {"-n", "-f", "-q", keys + "x"}, "2650-964"},
        {"-l of a longer key file", "cipherstash", {"-l", "-f", keys + "x"}, "2650-550"},
        {"-d in a longer key file", "cipherstash", {"-d", "-f", keys + "x", "-v", "0"}, "2650-550"},
    };
    for (const Row& row : rows) {
        const Ran r = Cmd(row.program, row.args);
        const std::string name = std::string(row.program) + " " + row.name;
        EXPECT_EQ(4, r.status) << name << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, row.err)) << name << "\n" << r.err;
        EXPECT_EQ(r.out, "") << name;
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(before[i] == Bytes(files[i])) << name << " changed " << files[i];
    }

    // An identifier of 4096 digits (2048 bytes) is stored whole.
    const std::string value(4096, 'b');
    const Ran r = Cmd("hostlistedit", {"-f", t, "-a", "-n", "h2", "-m", "rsa1024", "-p", value});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Has(Cmd("hostlistedit", {"-f", t, "-l"}).out, "\n" + value + "\n"));
}

}  // namespace
