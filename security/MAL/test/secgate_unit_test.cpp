// secgate in one process: golden and malformed wire buffers, the
// reader/writer lock, the mechanism configuration table and plug-in
// loading, contexts made without sockets, and secgate beside msgguard.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "msgguard/msgguard.h"
#include "msgguard/msgguard_has.h"
#include "qv/coding.h"
#include "qvtest/testsupport.h"
#include "ringlog/ringlog.h"
#include "sec_internal.h"

namespace {

// The configuration is named before the library's first use.
struct Environment {
    // Each configuration, script, key, plug-in copy and socket directory of the tests lies below
    // this one directory, so removing it at exit leaves nothing behind.
    std::string dir;
    // Runs while the program's static objects are built, before main, so both variables are set
    // before a test can make the library look for its configuration.
    Environment() {
        // mkdtemp overwrites the six X characters with the name it chose, so it needs a writable
        // array and not a string literal.
        char t[] = "/tmp/secgate_unitXXXXXX";
        dir = mkdtemp(t);
        setenv("QV_SEC_CONFIG", (dir + "/qvsec.cfg").c_str(), 1);
        setenv("QV_TESTMECH_SCRIPT", (dir + "/script").c_str(), 1);
        write(dir + "/key", "unit key", 0600);
        write(dir + "/script", "key " + dir + "/key\nrounds 2\n", 0644);
    }
    ~Environment() { qvtest::shell("rm -rf " + dir); }
    // The temporary stream is closed at the end of its own statement, so the text is in the file
    // before chmod. The mode is set by chmod because it ignores the umask; the library checks
    // these mode bits, and the tests need them exact.
    static void write(const std::string& path, const std::string& text, mode_t mode) {
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    std::string cfg() const { return dir + "/qvsec.cfg"; }
} env;

// Static objects of one file are built in the order they are written, so this string does not
// exist yet while env's constructor runs and must not be used there.
const std::string kMech = std::string(QV_LIB_DIR) + "/testmech.so";

// Returns a copy, so the expected bytes can be compared whatever happens to the buffer later. An
// empty descriptor with a null value gives an empty vector.
std::vector<uint8_t> bytes_of(const sec_buffer_desc& b) {
    auto* p = static_cast<const uint8_t*>(b.value);
    return std::vector<uint8_t>(p, p + b.length);
}

// Gives the message number of the calling thread's last error, or -1 when there is none. The tests
// compare it only straight after a call that failed, as a successful call says nothing about what
// is stored here.
int last_msg() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    int n = e ? e->cu_msg_num : -1;
    cu_rel_error_1(e);
    return n;
}

// Rewrites the same path each time, so a test depends on the library noticing the change at its
// next call. The mode must stay without group write, or the library refuses the file with 22.
void config(const std::string& text) { Environment::write(env.cfg(), text, 0644); }

// ---- wire buffers ---------------------------------------------------------------

TEST(SecgateBuffers, GoldenBytes) {
    // The wrap and unwrap functions are internal and are called here with no public entry such as
    // sec_start before them, so the initialisation is done by hand.
    sec__cts_init();
    sec_buffer_desc data{3, const_cast<char*>("abc")}, out{0, nullptr};
    ASSERT_EQ(sec__wrap_mech_ccdb(&data, 99, 2, 1, 1, &out), 0);
    // Version 2 has an 8-byte header: type, version, four bytes of code with the highest first,
    // then the two single-byte arguments. The data follows with no length of its own.
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0x82, 2, 0, 0, 0, 99, 1, 1, 'a', 'b', 'c'}));
    sec_release_buffer(&out);
    // Version 1 ends its header after the code, so the 7 and the 1 passed here appear nowhere in
    // the output. The code 0x01020304 has four different bytes and so shows their order.
    ASSERT_EQ(sec__wrap_mech_ccdb(&data, 0x01020304, 1, 7, 1, &out), 0);
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0x82, 1, 1, 2, 3, 4, 'a', 'b', 'c'}));
    sec_release_buffer(&out);
    // A null data pointer is allowed and gives the header alone. The last two arguments differ
    // here, 1 and 0, which fixes which of them comes first.
    ASSERT_EQ(sec__wrap_mech_ccdb(nullptr, 0, 2, 1, 0, &out), 0);
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0x82, 2, 0, 0, 0, 0, 1, 0}));
    sec_release_buffer(&out);
    ASSERT_EQ(sec__wrap_seal_buff(&data, 99, 2, &out), 0);
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0x86, 2, 0, 0, 0, 99, 'a', 'b', 'c'}));
    sec_release_buffer(&out);

    // An identity with neither names nor groups is written as the 6-byte header alone: no flags,
    // no lengths and no group count follow.
    sec_id_record id{};
    ASSERT_EQ(sec__wrap_cid_buff(0, 1, 0, &id, &out), 0);
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0x87, 1, 0, 0, 0, 0}));
    sec_release_buffer(&out);
    // Lengths count the closing NUL, so "gr" has length 3. Reading the group back as a C string
    // below relies on that NUL having travelled with it.
    sec_buffer_desc groups[1] = {{3, const_cast<char*>("gr")}};
    id = {const_cast<char*>("u@h"), const_cast<char*>("u"), 1, groups};
    ASSERT_EQ(sec__wrap_cid_buff(99, 1, 0x400000, &id, &out), 0);
    // After the 6-byte header comes a flags word of 0x00400200: the caller's 0x400000 with 0x200
    // added by the writer. Each name then has a two-byte length that includes its NUL, so "u@h"
    // takes 4. A four-byte group count and the group in the same form end the 29 bytes.
    const std::vector<uint8_t> cidb{0x87, 1, 0,   0,   0,   99, 0,   0x40, 0x02, 0x00,
                                    0,    4, 'u', '@', 'h', 0,  0,   2,    'u',  0,
                                    0,    0, 0,   1,   0,   3,  'g', 'r',  0};
    EXPECT_EQ(bytes_of(out), cidb);
    uint32_t code = 0, flags = 0;
    uint8_t version = 0;
    // Unwrapping fills this record with memory of its own, which sec__free_privset_info gives
    // back. The record id above points at literals and must not be passed to it.
    sec_id_record back{};
    ASSERT_EQ(sec__unwrap_cid_buff(&out, &code, &version, &flags, &back), 0);
    EXPECT_STREQ(back.network_name, "u@h");
    EXPECT_STREQ(back.mapped_name, "u");
    ASSERT_EQ(back.group_count, 1);
    EXPECT_STREQ(static_cast<char*>(back.groups[0].value), "gr");
    sec__free_privset_info(&back);
    sec_release_buffer(&out);

    // A record is priority, mnemonic, code, plug-in path and flags: here priority 10, mnemonic
    // "test" and code 99. The mnemonic is what sec_create_mech_buffer looks up below.
    config("10 test 99 " + kMech + " I\n");
    int count = 0;
    ASSERT_EQ(sec_get_auth_methods(&out, &count), 0);  // reads the configuration
    sec_release_buffer(&out);
    // Three names give two entries, because the repeated "none" is dropped. "none" becomes code 0
    // and "test" becomes 99, in the order first named, after the two header bytes 0x81 and 1.
    ASSERT_EQ(sec_create_mech_buffer("none test none", &count, &out), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{0x81, 1, 0, 0, 0, 0, 0, 0, 0, 99}));
    sec_release_buffer(&out);
}

TEST(SecgateBuffers, MalformedBuffersGetTheirCodes) {
    sec__cts_init();
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        // One plain function pointer type serves the four readers. The lambdas below therefore
        // capture nothing, and the plus sign before each turns it into such a pointer.
        int (*read)(sec_buffer_t);
        int rc;
    };
    auto ccdb = +[](sec_buffer_t b) {
        uint32_t c;
        uint8_t v, s, f;
        sec_buffer_desc d{0, nullptr};
        int rc = sec__unwrap_mech_ccdb(b, &c, &v, &s, &f, &d);
        // Freed whatever the result was: the descriptor starts with a null value, so a reader that
        // failed before allocating leaves nothing for free to do.
        free(d.value);
        return rc;
    };
    auto seal = +[](sec_buffer_t b) {
        uint32_t c;
        uint8_t v;
        sec_buffer_desc d{0, nullptr};
        int rc = sec__unwrap_seal_buff(b, &c, &v, &d);
        free(d.value);
        return rc;
    };
    auto list = +[](sec_buffer_t b) {
        int n;
        return sec__check_mech_list(b, &n);
    };
    auto cid = +[](sec_buffer_t b) {
        uint32_t c, f;
        uint8_t v;
        sec_id_record id{};
        int rc = sec__unwrap_cid_buff(b, &c, &v, &f, &id);
        // Each row using this reader fails, and a failed read must leave no name behind. The row
        // with the huge group count matters most, since both of its names are well formed and come
        // before the bad count.
        EXPECT_EQ(id.network_name, nullptr);
        return rc;
    };
    // Result 7 stands for a malformed buffer and 9 for an unknown version. The ragged list has 3
    // bytes after its 2-byte header, not a multiple of the 4 a code takes. The name past the end
    // claims 9 bytes where 2 remain, and the huge count claims 0xffffffff groups where no bytes
    // remain.
    const Row rows[] = {
        {"context too short", {0x82, 2, 0, 0, 0}, ccdb, 7},
        {"context wrong type", {0x81, 2, 0, 0, 0, 0, 1, 0}, ccdb, 7},
        {"context version 3", {0x82, 3, 0, 0, 0, 0, 1, 0}, ccdb, 9},
        {"context v2 without sequence", {0x82, 2, 0, 0, 0, 0, 1}, ccdb, 7},
        {"context v2 header only", {0x82, 2, 0, 0, 0, 0, 1, 0}, ccdb, 0},
        {"sealed too short", {0x86, 2, 0, 0, 0}, seal, 7},
        {"sealed wrong type", {0x82, 2, 0, 0, 0, 0}, seal, 7},
        {"list header only", {0x81, 1}, list, 0},
        {"list ragged", {0x81, 1, 0, 0, 0}, list, 7},
        {"list version 3", {0x81, 3}, list, 9},
        {"cidb cut flags", {0x87, 1, 0, 0, 0, 99, 0, 0}, cid, 7},
        {"cidb name past end", {0x87, 1, 0, 0, 0, 99, 0, 0, 2, 0, 0, 9, 'a', 0}, cid, 7},
        {"cidb name without NUL", {0x87, 1, 0, 0, 0, 99, 0, 0, 2, 0, 0, 2, 'a', 'b'}, cid, 7},
        {"cidb huge group count",
         {0x87, 1, 0, 0, 0, 99, 0, 0x40, 2, 0, 0, 2, 'a', 0, 0, 2, 'u', 0, 0xff, 0xff, 0xff, 0xff},
         cid,
         7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows are const and the descriptor needs a writable pointer, hence the copy. It holds
        // only the row's bytes, so a reader that runs past the length leaves the vector's data.
        std::vector<uint8_t> b = r.bytes;
        sec_buffer_desc d{int32_t(b.size()), b.data()};
        EXPECT_EQ(r.read(&d), r.rc);
    }
}

// An identity buffer (0x83) made by hand: 0x83, version, the big-endian
// mechanism code, then the identity in the mechanism's own form, which
// sec_login_as_user hands to the plug-in without its 6-byte header.
TEST(SecgateBuffers, IdentityBufferReadByLoginAsUser) {
    config("10 test 99 " + kMech + " I\n");
    const std::string id = "test:root@somehost";
    // The head is taken by value and extended, so each row can pass its own six bytes. The added
    // NUL belongs to the identity: the row "identity cut" shows that the plug-in refuses one
    // without it.
    auto buffer = [&](std::vector<uint8_t> head, const std::string& identity) {
        head.insert(head.end(), identity.begin(), identity.end());
        head.push_back(0);
        return head;
    };
    const std::vector<uint8_t> golden{0x83, 0x02, 0x00, 0x00, 0x00, 0x63, 't', 'e', 's',
                                      't',  ':',  'r',  'o',  'o',  't',  '@', 's', 'o',
                                      'm',  'e',  'h',  'o',  's',  't',  0x00};
    // The golden bytes are written out in full above, and this ties the helper to them before the
    // other rows are built with it.
    ASSERT_EQ(buffer({0x83, 2, 0, 0, 0, 99}, id), golden);
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        int rc;
        int msg;
    };
    std::vector<uint8_t> cut = golden;
    cut.pop_back();  // the plug-in sees the identity without its NUL
    // Three layers refuse in turn. A bad header gives 7 with message 6. A code not in the
    // configuration gives 8 with message 7: the bytes 99, 0, 0, 0 read highest first are
    // 0x63000000. An identity the plug-in rejects gives 3 with message 22. The -1 of the good rows
    // is not compared.
    const Row rows[] = {
        {"version 2", golden, 0, -1},
        {"version 1", buffer({0x83, 1, 0, 0, 0, 99}, id), 0, -1},
        {"header only", {0x83, 2, 0, 0, 0, 99}, 7, 6},
        {"shorter than the header", {0x83, 2, 0, 0}, 7, 6},
        {"context buffer type", buffer({0x82, 2, 0, 0, 0, 99}, id), 7, 6},
        {"version 0", buffer({0x83, 0, 0, 0, 0, 99}, id), 7, 6},
        {"version 3", buffer({0x83, 3, 0, 0, 0, 99}, id), 7, 6},
        {"code in the wrong byte order", buffer({0x83, 2, 99, 0, 0, 0}, id), 8, 7},
        {"identity of another mechanism", buffer({0x83, 2, 0, 0, 0, 99}, "unix:root@h"), 3, 22},
        {"unknown user", buffer({0x83, 2, 0, 0, 0, 99}, "test:no-such-user@h"), 3, 22},
        {"identity cut", cut, 3, 22},
    };
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    ASSERT_EQ(sec_start(&st, 0x40, &svc), 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> b = r.bytes;  // exactly as long as the buffer
        sec_buffer_desc d{int32_t(b.size()), b.data()};
        EXPECT_EQ(sec_login_as_user(&st, svc, &d, nullptr, 0), r.rc);
        if (r.rc) {
            EXPECT_EQ(last_msg(), r.msg);
        }
        // Result 3 comes from the plug-in, so the status must name the plug-in entry that refused.
        // The other failures end before that entry is called.
        if (r.rc == 3) {
            EXPECT_STREQ(st.desc, "mpm_login_as_user");
        }
    }
    sec_buffer_desc empty{0, nullptr};
    // An empty buffer is treated like one shorter than the header, while a missing descriptor is
    // an argument error with a code of its own.
    EXPECT_EQ(sec_login_as_user(&st, svc, &empty, nullptr, 0), 7);
    EXPECT_EQ(sec_login_as_user(&st, svc, nullptr, nullptr, 0), 4);
    EXPECT_EQ(last_msg(), 3);
    sec_end(&st, 0, svc);
}

// ---- reader/writer lock ------------------------------------------------------------------

struct Lock {
    // The lock is destroyed when the test's scope ends, so each thread using it has to be joined
    // before that.
    sec_rwlock_desc l;
    Lock() { sec__lock_init(&l); }
    ~Lock() { sec__lock_destroy(&l); }
};

// The main thread holds the lock as a reader, a writer queues, and then a second reader arrives.
// The shared counter order records who got in first.
TEST(SecgateLock, WaitingWriterGoesBeforeNewReaders) {
    Lock lk;
    sec__lock_read(&lk.l);
    std::atomic<int> order{0}, writer_at{0}, reader_at{0};
    std::thread w([&] {
        sec__lock_write(&lk.l);
        writer_at = ++order;
        sec__unlock_write(&lk.l);
    });
    ASSERT_TRUE(qvtest::eventually([&] {
        // The writer's thread changes this field, so it is read under the lock's own mutex. A
        // count of 1 while the main thread still reads means the writer has queued, and only then
        // may the second reader start.
        pthread_mutex_lock(&lk.l.mutex);
        bool waiting = lk.l.writers == 1;
        pthread_mutex_unlock(&lk.l.mutex);
        return waiting;
    }));
    std::thread r([&] {
        sec__lock_read(&lk.l);
        reader_at = ++order;
        sec__unlock_read(&lk.l);
    });
    // A try must fail at once while a reader holds the lock, and must not disturb the writer
    // already queued.
    EXPECT_EQ(sec__trylock_write(&lk.l), -1);
    // This lets the writer in. Should the second reader's thread reach the lock only after this
    // call, the outcome is the same: the writer is either still counted as waiting or has already
    // taken number 1.
    sec__unlock_read(&lk.l);
    w.join();
    r.join();
    EXPECT_EQ(writer_at, 1);
    EXPECT_EQ(reader_at, 2);
}

TEST(SecgateLock, TwoReadersPromoteOneAfterTheOther) {
    Lock lk;
    // Plain integers are enough for these, as they change only under the promoted lock and are
    // read after both joins. Were two threads inside together, most would become 2.
    int inside = 0, most = 0, done = 0;
    std::atomic<int> holding{0};
    auto promoter = [&] {
        sec__lock_read(&lk.l);
        // Each thread waits here until both hold the lock for reading, so both promotions start
        // from a shared hold. If each waited for the other to stop reading while keeping its own
        // hold, neither would ever get in.
        ++holding;
        while (holding < 2) std::this_thread::yield();
        sec__lock_promote(&lk.l);
        most = std::max(most, ++inside);
        --inside;
        ++done;
        // Back to a reader's hold first, so that the unlock that follows matches what the thread
        // holds.
        sec__lock_demote(&lk.l);
        sec__unlock_read(&lk.l);
    };
    std::thread a(promoter), b(promoter);
    a.join();
    b.join();
    EXPECT_EQ(done, 2);
    EXPECT_EQ(most, 1);
    // Succeeds only if the lock has no readers or writers left on its books after the promotions
    // and demotions.
    EXPECT_EQ(sec__trylock_write(&lk.l), 0);
    sec__unlock_write(&lk.l);
}

TEST(SecgateLock, CancelledWaitingWriterGivesBackItsPlace) {
    Lock lk;
    sec__lock_read(&lk.l);
    pthread_t t;
    // A raw POSIX thread is used because it has to be cancelled, which std::thread has no call
    // for.
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      sec__lock_write(static_cast<sec_rwlock_desc*>(p));
                      return nullptr;
                  },
                  &lk.l),
              0);
    ASSERT_TRUE(qvtest::eventually([&] {
        pthread_mutex_lock(&lk.l.mutex);
        bool waiting = lk.l.writers == 1;
        pthread_mutex_unlock(&lk.l.mutex);
        return waiting;
    }));
    // The thread is cancelled while it waits inside sec__lock_write. Its cleanup must take back
    // its count in writers and leave the mutex free, since the main thread needs both right after
    // the join.
    pthread_cancel(t);
    void* res = nullptr;
    pthread_join(t, &res);
    EXPECT_EQ(res, PTHREAD_CANCELED);
    EXPECT_EQ(lk.l.writers, 0);
    sec__lock_read(&lk.l);  // would wait for ever behind a phantom writer
    sec__unlock_read(&lk.l);
    sec__unlock_read(&lk.l);
    EXPECT_EQ(sec__trylock_write(&lk.l), 0);
    sec__unlock_write(&lk.l);
}

// ---- configuration and loading ---------------------------------------------------------

TEST(SecgateConfig, TableOfConfigurations) {
    sec__cts_init();
    const std::string m = kMech;
    struct Row {
        const char* name;
        std::string text;
        int rc;
        int msg;
    };
    // The messages tell the causes apart: 75 for a repeated priority, 76 for a repeated code or
    // mnemonic, 23 for a line or file that cannot be read as records. 0x100000000 is 2 to the
    // 32nd, one more than 32 bits hold. A file without a single record is an error, while a
    // comment line beside one is accepted.
    const Row rows[] = {
        {"equal priorities", "1 test 99 " + m + " I\n1 other 98 " + m + " I\n", 21, 75},
        {"equal codes", "1 test 99 " + m + " I\n2 other 99 " + m + " I\n", 21, 76},
        {"equal mnemonics", "1 test 99 " + m + " I\n2 test 98 " + m + " I\n", 21, 76},
        {"path ends the line", "1 test 99 " + m + "\n", 21, 23},
        {"priority overflows", "0x100000000 test 99 " + m + " I\n", 21, 23},
        {"white space only", " \n\t\n", 21, 23},
        {"comment and record", "# mechanisms\n1 test 99 " + m + " I\n", 0, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        config(r.text);
        sec_status_desc st{};
        sec_token_t svc = nullptr;
        EXPECT_EQ(sec_start(&st, 0x20, &svc), r.rc);
        if (r.rc) {
            EXPECT_EQ(last_msg(), r.msg);
        }
        sec_end(&st, 0, svc);
    }
    // The table has 8 entries for a process's life: a ninth code is refused
    // (in a child, which the full table does not outlive).
    std::string nine;
    // The first line is "1 m1 201 <path> I" and the last "9 m9 209 <path> I". Priorities,
    // mnemonics and codes all differ, so none of the clashes tested above can be the reason for
    // the refusal.
    for (int i = 1; i <= 9; ++i)
        nine += std::to_string(i) + " m" + std::to_string(i) + " " + std::to_string(200 + i) + " " +
                m + " I\n";
    config(nine);
    // The child leaves by _exit, which skips static destructors. With a normal exit the
    // Environment destructor would run in the child too and remove the directory the parent is
    // still using.
    EXPECT_EXIT(
        {
            sec_status_desc s{};
            sec_token_t t = nullptr;
            const int rc = sec_start(&s, 0x20, &t);
            _exit(rc == 21 && last_msg() == 23 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A writable configuration is not trusted.
    config("1 test 99 " + m + " I\n");
    // Comes after config, which sets the mode to 0644 each time. The contents are valid, so only
    // the group's write bit can cause the refusal.
    chmod(env.cfg().c_str(), 0664);
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    EXPECT_EQ(sec_start(&st, 0x20, &svc), 22);
    EXPECT_EQ(last_msg(), 48);
    // A FIFO at the configuration's name is refused, not waited on for a
    // writer (in a child, which an alarm ends should it wait).
    unlink(env.cfg().c_str());
    ASSERT_EQ(mkfifo(env.cfg().c_str(), 0644), 0);
    // If the library waited on the FIFO, the alarm's signal would kill the child, and death by
    // signal does not count as exit code 0.
    EXPECT_EXIT(
        {
            alarm(60);
            sec_status_desc s{};
            sec_token_t t = nullptr;
            const int rc = sec_start(&s, 0x20, &t);
            _exit(rc == 22 && last_msg() == 48 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The FIFO must go before the next test: config would open it for writing, and that open waits
    // until somebody reads.
    unlink(env.cfg().c_str());
}

TEST(SecgateConfig, ChangeInTheSameSecondIsSeen) {
    config("1 test 99 " + kMech + " I\n");
    sec_buffer_desc list{0, nullptr};
    int n = 0;
    ASSERT_EQ(sec_get_auth_methods(&list, &n), 0);
    EXPECT_EQ(n, 1);
    sec_release_buffer(&list);
    // The second mechanism is the one without mpm_sign_data_v that a later
    // test uses: a process has only 8 table entries.
    config("1 test 99 " + kMech + " I\n2 second 97 " + std::string(QV_LIB_DIR) +
           "/testmech_nosign.so I\n");
    // Both writes normally fall within one second, so a comparison of modification times in whole
    // seconds would still give the first list and a count of 1.
    ASSERT_EQ(sec_get_auth_methods(&list, &n), 0);
    EXPECT_EQ(n, 2);
    sec_release_buffer(&list);
}

// A thread's preferred mechanism stands for QV_SEC_MECH on that thread
// alone: "none" offers nothing there while another thread gets the
// configured list, and a null preference gives the variable back.
TEST(SecgateConfig, AThreadsPreferenceStandsForTheVariableOnThatThreadAlone) {
    config("1 test 99 " + kMech + " I\n2 second 97 " + std::string(QV_LIB_DIR) +
           "/testmech_nosign.so I\n");
    // The count starts at -1 so that a call which failed to set it cannot pass for an empty list
    // of 0.
    auto offered = [] {
        sec_buffer_desc list{0, nullptr};
        int n = -1;
        EXPECT_EQ(sec_get_auth_methods(&list, &n), 0);
        sec_release_buffer(&list);
        return n;
    };
    ASSERT_EQ(sec_set_thread_mech_preference("none"), 0);
    EXPECT_EQ(offered(), 0);
    int other = -1;
    // The thread is joined within the same statement, so its result is written before it is read
    // below.
    std::thread([&] { other = offered(); }).join();
    EXPECT_EQ(other, 2);
    // Shows that the preference is not kept by setting the variable, which would reach every
    // thread. It also means the tests must be started without QV_SEC_MECH in their environment.
    EXPECT_EQ(getenv("QV_SEC_MECH"), nullptr);
    ASSERT_EQ(sec_set_thread_mech_preference(nullptr), 0);
    EXPECT_EQ(offered(), 2);
    // A refused preference must leave the current state alone, so the configured list of two is
    // still offered afterwards.
    EXPECT_EQ(sec_set_thread_mech_preference("a-mnemonic-far-too-long"), SEC_S_ARGS_ERR);
    EXPECT_EQ(offered(), 2);
}

TEST(SecgateConfig, BrokenPluginsAreRefused) {
    const std::string d = env.dir;
    Environment::write(d + "/empty.so", "", 0644);
    Environment::write(d + "/garbage.so", "not a shared object", 0644);
    qvtest::shell("cp " + kMech + " " + d + "/writable.so && chmod 0664 " + d + "/writable.so");
    // A good plug-in stands beside the configuration file, so looking up the relative name in that
    // directory would find it. The row expects a refusal all the same.
    qvtest::shell("cp " + kMech + " " + d + "/relative.so");
    struct Row {
        const char* name;
        std::string path;
        int code;
        int msg;
    };
    // Message 48 means the file failed the checks before loading, 49 that it could not be loaded,
    // and 50 that it loaded but has no mpm_init. Each row has a code of its own and so a fresh
    // table entry. Codes 11 to 16 with 99 and 97 of the other tests make eight, so a new test has
    // to reuse one of them.
    const Row rows[] = {
        {"empty file", d + "/empty.so", 11, 48},
        {"no shared object", d + "/garbage.so", 12, 49},
        {"no mpm_init", std::string(QV_LIB_DIR) + "/testmech_noinit.so", 13, 50},
        {"group writable", d + "/writable.so", 14, 48},
        {"missing file", d + "/missing.so", 15, 48},
        {"relative path", "relative.so", 16, 48},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        config("1 m" + std::to_string(r.code) + " " + std::to_string(r.code) + " " + r.path +
               " I\n");
        sec_status_desc st{};
        sec_token_t svc = nullptr;
        // Starting succeeds in each row although the plug-in is unusable, because the plug-in is
        // loaded only when first needed. The login below is that first need and reports the
        // failure under mpm_start.
        ASSERT_EQ(sec_start(&st, 0x20, &svc), 0);
        EXPECT_EQ(sec_login_as_service(&st, "qvrmc", svc), 22);
        EXPECT_EQ(last_msg(), r.msg);
        EXPECT_STREQ(st.desc, "mpm_start");
        sec_end(&st, 0, svc);
    }
}

// Another file stands at the plug-in's name for the moment of the load only
// (armed by a test): the one file loaded must be the one checked.
struct NameSwap {
    // path is the name in the configuration, other the file that takes its place during the load,
    // and original a second name under which the good file survives.
    std::string path, other, original;
    bool armed = false;
} g_swap;

}  // namespace

// A definition in the program is found before the C library's, so the library's own calls to
// dlopen arrive here too. That needs C linkage and a place outside the unnamed namespace, which is
// why the namespace is closed around it.
extern "C" void* dlopen(const char* file, int mode) {
    // RTLD_NEXT looks for the symbol after this program in the search order and so gives the real
    // function instead of this one again.
    static auto real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    if (!g_swap.armed) return real(file, mode);
    // Cleared before the real call, so the swap happens once and a load made from within that call
    // passes straight through.
    g_swap.armed = false;
    // From here until the second rename the configured name leads to the plug-in without mpm_init.
    // A load by name gets that one and the login fails. A load tied to the file already checked is
    // unaffected, and checks by name before or after the load see the good file.
    rename(g_swap.other.c_str(), g_swap.path.c_str());
    void* h = real(file, mode);
    rename(g_swap.original.c_str(), g_swap.path.c_str());
    return h;
}

namespace {

TEST(SecgateConfig, TheFileLoadedIsTheFileChecked) {
    // The entry of the empty plug-in above, whose load is tried anew now
    // that its file holds a plug-in: a process has only 8 table entries.
    const std::string d = env.dir, path = d + "/empty.so";
    // What stands at the name while the library loads: a group-writable
    // plug-in, refused by the check, without mpm_init (its load is seen).
    ASSERT_EQ(qvtest::shell("cp -f " + kMech + " " + path + " && ln -f " + path + " " + d +
                            "/original.so && cp " + QV_LIB_DIR + "/testmech_noinit.so " + d +
                            "/other.so && chmod 0664 " + d + "/other.so")
                  .status,
              0);
    // Armed only after the three files are in place. original.so is a hard link to the good
    // plug-in, so the rename over the configured name does not destroy it.
    g_swap = {path, d + "/other.so", d + "/original.so", true};
    // Mnemonic, code and path are those of the empty file's row in BrokenPluginsAreRefused, so no
    // further table entry is taken.
    config("1 m11 11 " + path + " I\n");
    sec_status_desc st{};
    sec_token_t svc = nullptr;
    ASSERT_EQ(sec_start(&st, 0x20, &svc), 0) << last_msg();
    EXPECT_EQ(sec_login_as_service(&st, "qvrmc", svc), 0) << last_msg() << " " << st.desc;
    // Without a load there was no swap, and the successful login would prove nothing.
    EXPECT_FALSE(g_swap.armed) << "the plug-in was never loaded";
    sec_end(&st, 0, svc);
    // Needed when no load took place: a swap left armed would hit the first dlopen of a later
    // test.
    g_swap.armed = false;
}

// ---- contexts without sockets --------------------------------------------------------------

struct Established {
    // Holds both ends of one context in this process. The client's output buffer is handed
    // straight to the server and the server's reply back to the client until one side has nothing
    // more to say.
    sec_token_t csvc = nullptr, ssvc = nullptr, cctx = nullptr, sctx = nullptr;
    // A value of -1 means the step was never reached. The constructor cannot end a test by an
    // ASSERT, so each test checks these results before it uses the contexts.
    int client_rc = -1, server_rc = -1;
    explicit Established(uint32_t code = 99) {
        sec_status_desc st{};
        sec_start(&st, 0, &csvc);
        sec_start(&st, 0x40, &ssvc);
        // A mechanism list with a single entry: type, version and a four-byte code. Only the
        // lowest byte is filled, so codes above 255 do not fit.
        std::vector<uint8_t> l{0x81, 1, 0, 0, 0, uint8_t(code)};
        sec_buffer_desc list{int32_t(l.size()), l.data()}, out{0, nullptr}, reply{0, nullptr};
        client_rc = sec_start_sec_context(&st, csvc, &list, "qvrmc", "qvconsole", 0, &cctx, &out);
        // An empty output ends the exchange, which also covers a start that failed and left
        // nothing to send.
        while (out.length > 0) {
            server_rc = sec_receive_sec_context(&st, ssvc, &out, &sctx, &reply);
            sec_release_buffer(&out);
            // A client result of 1 means it expects an answer, and a server result above 1 is a
            // failure. In either case of leaving here, a reply may still be held, which the
            // release after the loop frees.
            if (client_rc != 1 || server_rc > 1) break;
            client_rc = sec_complete_sec_context(&st, &reply, &cctx, &out);
            sec_release_buffer(&reply);
        }
        sec_release_buffer(&reply);
    }
    ~Established() {
        sec_status_desc st{};
        // Contexts end before the service tokens they were made from. After a failed exchange a
        // context may still be null here.
        sec_end_context(&st, cctx, nullptr);
        sec_end_context(&st, sctx, nullptr);
        sec_end(&st, 0, csvc);
        sec_end(&st, 0, ssvc);
    }
};

TEST(SecgateContext, MissingEntryPointGives24) {
    config("1 test 99 " + kMech + " I\n2 nosign 97 " + std::string(QV_LIB_DIR) +
           "/testmech_nosign.so I\n");
    // Code 97 has the same plug-in as "second" in the earlier tests, so only the mnemonic is new
    // and the table does not grow. The context is set up although the plug-in lacks an entry: the
    // gap shows only when that entry is called for.
    Established e(97);
    ASSERT_EQ(e.client_rc, 0);
    sec_status_desc st{};
    sec_buffer_desc m{3, const_cast<char*>("abc")}, sig{0, nullptr};
    EXPECT_EQ(sec_sign_data_v(&st, e.cctx, 1, &m, &sig), 22);
    EXPECT_EQ(last_msg(), 24);
    EXPECT_STREQ(st.desc, "mpm_sign_data_v");
}

TEST(SecgateContext, SignProtectAndEdgeCases) {
    config("1 test 99 " + kMech + " I\n");
    Established e;
    ASSERT_EQ(e.client_rc, 0);
    ASSERT_EQ(e.server_rc, 0);
    sec_status_desc st{};
    // The second element claims 10 bytes at a null address. Calls with a count of 2 reach it and
    // are refused, while calls with a count of 1 never look at it.
    sec_buffer_desc v[2] = {{3, const_cast<char*>("abc")}, {10, nullptr}}, sig{0, nullptr};
    EXPECT_EQ(sec_sign_data_v(&st, e.cctx, 2, v, &sig), 7);
    EXPECT_EQ(last_msg(), 72);
    // Signing nothing succeeds with an empty signature, but verifying that empty signature is an
    // error, so the two calls are not symmetrical for a count of 0.
    EXPECT_EQ(sec_sign_data_v(&st, e.cctx, 0, v, &sig), 0);
    EXPECT_EQ(sig.length, 0);
    EXPECT_EQ(sec_verify_data_v(&st, e.sctx, &sig, 0, v), 7);
    EXPECT_EQ(last_msg(), 74);
    ASSERT_EQ(sec_sign_data_v(&st, e.cctx, 1, v, &sig), 0);
    EXPECT_EQ(sec_verify_data_v(&st, e.sctx, &sig, 1, v), 0);
    sec_release_buffer(&sig);
    sec_buffer_desc sealed{0, nullptr};
    // 0x300000 sets both 0x100000 and 0x200000, and the next call sets neither. Both are argument
    // errors.
    EXPECT_EQ(sec_prepare_data(&st, e.cctx, 0x300000, v, &sealed), 4);
    EXPECT_EQ(sec_prepare_data(&st, e.cctx, 0, v, &sealed), 4);
    // The context buffer of the second start of one token is refused.
    std::vector<uint8_t> l{0x81, 1, 0, 0, 0, 99};
    sec_buffer_desc list{6, l.data()}, out{0, nullptr};
    // Works on a copy of the token, so e.cctx still holds the established context for the
    // destructor whatever the call stores here.
    sec_token_t again = e.cctx;
    EXPECT_EQ(sec_start_sec_context(&st, e.csvc, &list, "qvrmc", "h", 0, &again, &out), 5);
}

// The socket file "sec<pid><thread><time>" takes 42 characters after the
// directory and its slash at the most (6-digit process ids, 16-digit thread
// ids): a 65-character directory is the longest whose name fits the 108
// bytes of a socket address; one character more is refused, never cut.
TEST(SecgateContext, SocketFileNameFitsOrIsRefused) {
    sec__cts_init();
    struct Row {
        size_t dir_length;
        int rc;
    };
    // The largest values give the longest name: 65 for the directory, 1 for the slash, 3 for
    // "sec", then 6, 16 and 16 digits make 107, and the NUL fills the 108th byte. The leading 0 of
    // the time shows that it is padded to 16 digits.
    const uint64_t pid = 0x3fffff, thread = ~uint64_t(0), time = 0x0123456789abcdefull;
    for (const Row& r : {Row{65, 0}, Row{66, 10}, Row{68, 10}}) {
        SCOPED_TRACE(r.dir_length);
        // env.dir and a slash are taken off the wanted length and one component of repeated
        // letters fills the rest. The component differs in length for each row, so mkdir does not
        // meet an existing directory.
        const std::string dir =
            env.dir + "/" + std::string(r.dir_length - env.dir.size() - 1, char('a' + r.rc));
        ASSERT_EQ(dir.size(), r.dir_length);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string name = dir + "/sec3fffffffffffffffffffff0123456789abcdef";
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        char path[MPM_SOCKET_PATH_MAX];
        memset(path, 0, sizeof path);
        // The directory is passed with a slash at its end, and the expected name has just one. The
        // umask test below passes its directory without a slash, and both forms must work.
        EXPECT_EQ(sec__bind_socket_file(fd, (dir + "/").c_str(), pid, thread, time, path), r.rc);
        struct sockaddr_un own {};
        socklen_t l = sizeof own;
        // For a socket that was never bound the system returns the address family alone. The
        // length below thus tells a refusal before bind from one after it.
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &l), 0);
        struct stat st {};
        if (r.rc == 0) {
            EXPECT_EQ(std::string(path), name);
            EXPECT_EQ(strlen(path), 107u);
            EXPECT_EQ(std::string(own.sun_path), name);
            ASSERT_EQ(stat(name.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_EQ(last_msg(), 9);
            EXPECT_EQ(path[0], 0);                         // nothing cut to fit
            EXPECT_EQ(l, socklen_t(sizeof(sa_family_t)));  // not bound
            EXPECT_EQ(qvtest::shell("ls -A " + dir).out, "");
        }
        close(fd);
    }
}

// The socket file is the owner's alone without the umask, which is the
// whole process's: while it was changed for each bind, the files other
// threads made got the socket's mode, and two binds at once could leave
// 0177 in place.  A thread reads the umask while sockets are bound.
TEST(SecgateContext, BindingLeavesTheProcessUmaskAlone) {
    sec__cts_init();
    const std::string dir = env.dir + "/umask";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The umask is read from /proc because the umask call can only return the old value by setting
    // a new one, which would disturb the very thing being watched. The value is octal, and -1
    // means the kernel does not show the line.
    auto current = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Umask:", 0) == 0) return std::stoi(line.substr(6), nullptr, 8);
        return -1;
    };
    const int before = current();
    ASSERT_GE(before, 0);
    std::atomic<bool> binding{true};
    std::atomic<int> samples{0}, others{0};
    std::thread reader([&] {
        while (binding) {
            if (current() != before) ++others;
            ++samples;
        }
    });
    int binds = 0;
    // Goes on until there are at least 1000 binds and 1000 readings, so the two really overlap.
    // The limit of 100000 binds ends the loop if the reader gets no time, and the check of samples
    // after it then fails.
    for (; binds < 100000 && (binds < 1000 || samples < 1000); ++binds) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        char path[MPM_SOCKET_PATH_MAX];
        // The loop counter is passed as the thread number, so each round binds a different name
        // even though the time is 0 throughout.
        ASSERT_EQ(sec__bind_socket_file(fd, dir.c_str(), 1, uint64_t(binds), 0, path), 0);
        struct stat st {};
        ASSERT_EQ(stat(path, &st), 0);
        ASSERT_EQ(st.st_mode & 0777, 0600u);
        unlink(path);
        close(fd);
    }
    binding = false;
    reader.join();
    EXPECT_GE(samples, 1000);
    EXPECT_EQ(others, 0) << "of " << samples << " readings over " << binds << " binds";
    EXPECT_EQ(current(), before);
}

TEST(SecgateContext, SocketDirectoryLimitsThroughSetup) {
    sec__cts_init();
    config("1 test 99 " + kMech + " I\n");
    sec_status_desc st{};
    sec_token_t svc = nullptr, ctx = nullptr;
    ASSERT_EQ(sec_start(&st, 0, &svc), 0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // One character over the 68 this call allows is refused as an argument error, and the same
    // socket must still be usable for the good call that follows.
    EXPECT_EQ(sec_setup_socket(svc, fd, 0x01000000, std::string(69, 'd').c_str(), &ctx), 4);
    // The longest directory allowed: this process's id and thread id (at
    // most 6 and 12 digits on x86-64) leave room for the name, printed whole.
    const std::string deep = env.dir + "/" + std::string(68 - env.dir.size() - 1, 'x');
    // 68 for the directory, 1 for the slash, 3 for "sec", then at most 6, 12 and 16 digits make
    // 106, which fits with the NUL. SocketFileNameFitsOrIsRefused refuses the same length only
    // because its thread number has 16 digits.
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    ASSERT_EQ(sec_setup_socket(svc, fd, 0x01000000, deep.c_str(), &ctx), 0);
    char head[64];
    snprintf(head, sizeof head, "/sec%llx%llx", static_cast<unsigned long long>(getpid()),
             static_cast<unsigned long long>(uintptr_t(pthread_self())));
    struct sockaddr_un own {};
    socklen_t l = sizeof own;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &l), 0);
    const std::string bound = own.sun_path;
    EXPECT_EQ(bound.substr(0, deep.size() + strlen(head)), deep + head);
    // The time in the name cannot be predicted, so only its 16 digits are counted. A name cut
    // short would fail here.
    EXPECT_EQ(bound.size(), deep.size() + strlen(head) + 16);
    EXPECT_EQ(sec_end_context(&st, ctx, nullptr), 0);
    struct stat sb;
    // Ending the context must also remove the socket file from the directory, while the descriptor
    // stays the caller's and is closed below.
    EXPECT_NE(stat(bound.c_str(), &sb), 0);
    close(fd);
    sec_end(&st, 0, svc);
}

// Traces read back with ringdump show a signature's type and length, never
// its bytes.
TEST(SecgateContext, TracesShowLengthsNotSecrets) {
    config("1 test 99 " + kMech + " I\n");
    Established e;
    ASSERT_EQ(e.client_rc, 0);
    const std::string trc = env.dir + "/sea.trc";
    ASSERT_EQ(tr_set_filename_1(trc.c_str()), 0);
    ASSERT_EQ(tr_set_trace_levels_1("_SEA:API=8,_SEA:Buffer=8"), 0);
    sec_status_desc st{};
    sec_buffer_desc m{5, const_cast<char*>("hello")}, sig{0, nullptr};
    ASSERT_EQ(sec_sign_data_v(&st, e.cctx, 1, &m, &sig), 0);
    EXPECT_EQ(sec_verify_data_v(&st, e.sctx, &sig, 1, &m), 0);
    // Tracing stops before the flush, so the file is complete and at rest when ringdump reads it
    // as another process.
    tr_set_trace_levels_1("_SEA:API=0,_SEA:Buffer=0");
    tr_flush_1();
    auto r = qvtest::run({qvtest::bin("ringdump"), trc});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1a000086"), std::string::npos) << r.out;  // type 0x86, 26 bytes
    const auto* b = static_cast<const uint8_t*>(sig.value);
    // The first 6 bytes are the header and may appear. The other 20 of the 26 are compared four at
    // a time, at 6, 10, 14, 18 and 22, in the hexadecimal form in which the dump would show them.
    for (int at = 6; at + 4 <= sig.length; at += 4) {
        char hex[9];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[at], b[at + 1], b[at + 2], b[at + 3]);
        EXPECT_EQ(r.out.find(hex), std::string::npos) << hex << "\n" << r.out;
    }
    sec_release_buffer(&sig);
    // Trace settings hold for the whole process, so the file is given up here and the later tests
    // do not write to it.
    tr_set_filename_1(nullptr);
}

// secgate and msgguard in one program: both sign, nothing clashes.
TEST(SecgateContext, SignsBesideMsgguard) {
    config("1 test 99 " + kMech + " I\n");
    Established e;
    ASSERT_EQ(e.client_rc, 0);
    sec_status_desc st{};
    sec_buffer_desc m{5, const_cast<char*>("hello")}, sig{0, nullptr};
    ASSERT_EQ(sec_sign_data_v(&st, e.cctx, 1, &m, &sig), 0);
    EXPECT_EQ(sec_verify_data_v(&st, e.sctx, &sig, 1, &m), 0);
    // The same release call serves the signatures of both libraries, this one and msgguard's
    // below. The generated key is not a plain buffer and has a release of its own.
    sec_release_buffer(&sig);
    sec_key_desc key{};
    ASSERT_EQ(sec_generate_sym_key(SEC_KEY_DES_MD5, &key), 0);
    sec_buffer_desc msig{0, nullptr};
    ASSERT_EQ(sec_sign_message(&key, &m, &msig), 0);
    EXPECT_EQ(sec_verify_message(&key, &m, &msig), 0);
    sec_release_buffer(&msig);
    sec_release_typed_key(&key);
}

// A host token of message security is the caller's whole: the security
// API's release frees its descriptor with its value, as message security's
// own release does; a descriptor of the caller keeps its memory and is
// left empty.  The allocator's bytes in use come back after a round of
// tokens (under AddressSanitizer, which keeps its own books, its leak
// check at exit stands for that).
TEST(SecgateBuffers, HostTokensReleasedWhole) {
    const std::string keyFile = env.dir + "/host.pkf";
    {
        // A 512-bit public key's length: the reader refuses others.
        std::string file(12 + 69, '\x5a');
        // The header is three little-endian words. The second is the key type 0x2001, also passed
        // to the calls below, and the third is 69, the number of key bytes after the 12 of the
        // header.
        qv::put_le32(&file[0], 0xC5EC0001u);
        qv::put_le32(&file[4], 0x2001u);
        qv::put_le32(&file[8], 69u);
        Environment::write(keyFile, file, 0644);
    }
    // The name is read from the environment, so it is set before the first token is made and
    // removed again after the last case.
    setenv("QVSEC_TESTING_PUBK_FILE", keyFile.c_str(), 1);
    const unsigned char id[16] = {1, 2, 3};
    const struct {
        const char* what;
        std::function<int(sec_buffer_t*)> make;
        bool ownRelease;  // message security's release, else the security API's
    } cases[] = {
        {"local host token", [](sec_buffer_t* t) { return sec_get_localhost_token(2, t); }, false},
        {"token of a hex key",
         [](sec_buffer_t* t) { return sec_set_host_token("00ff", 0x2001, t); }, false},
        {"token of a host",
         [&](sec_buffer_t* t) { return sec_create_host_token("h1", sizeof id, id, 0x2001, t); },
         false},
        {"released by its own library",
         [](sec_buffer_t* t) { return sec_get_localhost_token(2, t); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes all n tokens before releasing the first, so that they exist side by side. The
        // pointers returned are already released: they may be counted and looked up as addresses,
        // but not followed. A token that cannot be made shortens the result, and the size check of
        // the caller fails.
        auto round = [&](int n) {
            std::vector<sec_buffer_t> made;
            for (int i = 0; i < n; ++i) {
                sec_buffer_t t = nullptr;
                if (c.make(&t) != 0 || t == nullptr) return made;
                made.push_back(t);
            }
            for (sec_buffer_t t : made) {
                // The host token release takes the address of the pointer and may change it, so it
                // gets a copy and the vector keeps the address.
                sec_buffer_t released = t;
                if (c.ownRelease)
                    sec_release_host_token(&released);
                else
                    EXPECT_EQ(0, sec_release_buffer(released));
            }
            return made;
        };
        ASSERT_EQ(200u, round(200).size());  // the allocator's and the library's first growth
        const size_t before = mallinfo2().uordblks;
        ASSERT_EQ(200u, round(200).size());
        // A descriptor is 16 bytes on x86-64, so the bound is 3200 bytes for 200 tokens. Losing
        // just the descriptor of each would reach it, while small changes elsewhere in the process
        // stay below it.
        EXPECT_LT(mallinfo2().uordblks, before + 200 * sizeof(sec_buffer_desc));
        // Nothing of a released one is still known as handed out (its
        // address alone is looked up).
        const std::vector<sec_buffer_t> one = round(1);
        ASSERT_EQ(1u, one.size());
        EXPECT_EQ(0, sec__release_handed_out(one[0]));
    }
    unsetenv("QVSEC_TESTING_PUBK_FILE");

    // The caller's descriptors: on the stack and on the heap.
    sec_buffer_desc onStack{4, std::malloc(4)};
    // Only the value may be freed here. The descriptor is on the stack, and giving its address to
    // free would end the program.
    EXPECT_EQ(0, sec_release_buffer(&onStack));
    EXPECT_EQ(nullptr, onStack.value);
    EXPECT_EQ(0, onStack.length);
    // Comes from the same heap as a library token, so where it lies cannot tell the two apart;
    // only the record of tokens handed out can. The descriptor is read after the release and then
    // freed by the test, so a release that freed it would cause a double free.
    auto* onHeap = static_cast<sec_buffer_t>(std::calloc(1, sizeof(sec_buffer_desc)));
    *onHeap = {4, std::malloc(4)};
    EXPECT_EQ(0, sec_release_buffer(onHeap));
    EXPECT_EQ(nullptr, onHeap->value);
    std::free(onHeap);
    // Releasing a null descriptor counts as success, so cleanup code need not test for it first.
    EXPECT_EQ(0, sec_release_buffer(nullptr));
}

}  // namespace
