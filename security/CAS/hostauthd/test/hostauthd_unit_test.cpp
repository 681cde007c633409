// The daemon's code in one process: the failure records as they reach
// first-failure data capture (this program's fc_log_error_1 takes their
// arguments), the time values of the configuration, the reader's line
// syntax, and the service registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "casd_internal.h"

// ---- the seam: what a record routine hands to first-failure data capture ----------

namespace {

// Snapshot of the latest record. The defaults (event -1, both null flags true) describe a state
// before any call. The null flags stand beside the strings because a std::string cannot tell a
// null pointer from an empty text.
struct Logged {
    int calls = 0;
    std::string assoc, resource, package, source, version, text;
    bool assoc_null = true, detail_file_null = true;
    int line = 0, event = -1;
    uint32_t templ = 0;
    std::vector<uint8_t> detail;
};
// Replaced as a whole by fc_log_error_1, so a test must read it before the next record is written.
// Only the call count carries over from one record to the next.
Logged g_log;
// Keeps counting across the tests in this process, so two records never get the same identifier.
int g_next_id = 0;

}  // namespace

// Takes the place of the library's routine at link time: same C name and signature, so the daemon
// code calls it unchanged. It stores the arguments and invents an identifier instead of writing a
// log entry.
extern "C" int fc_log_error_1(fc_eid_t* fid, const char* assoc_fid, const char* resource,
                              const char* in_lpp, const char* in_src_file, const char* in_sid_lvl,
                              int in_line_pos, const void*, int in_event, uint32_t template_id,
                              const void* detail_data, int detail_len, const char* detail_file,
                              const char* bsdmsg, ...) {
    // Filled from scratch rather than in g_log directly, so that detail bytes or text of the
    // previous record cannot remain when this record has none.
    Logged l;
    // Read from g_log before the assignment below overwrites it. The tests compare this count
    // before and after a call to prove that exactly one record was written.
    l.calls = g_log.calls + 1;
    l.assoc_null = assoc_fid == nullptr;
    l.assoc = assoc_fid != nullptr ? assoc_fid : "";
    l.resource = resource != nullptr ? resource : "";
    l.package = in_lpp != nullptr ? in_lpp : "";
    l.source = in_src_file != nullptr ? in_src_file : "";
    l.version = in_sid_lvl != nullptr ? in_sid_lvl : "";
    l.line = in_line_pos;
    l.event = in_event;
    l.templ = template_id;
    l.detail_file_null = detail_file == nullptr;
    // A record without detail data leaves the vector empty, which is what the cases with {} as
    // detail expect.
    if (detail_data != nullptr && detail_len > 0)
        l.detail.assign(static_cast<const uint8_t*>(detail_data),
                        static_cast<const uint8_t*>(detail_data) + detail_len);
    // The message arrives as a printf format with inserts, so it has to be expanded here before
    // the inserts go out of scope. Text beyond 4095 characters would be cut, far above the longest
    // message in these tests.
    char text[4096];
    va_list ap;
    va_start(ap, bsdmsg);
    std::vsnprintf(text, sizeof text, bsdmsg, ap);
    va_end(ap);
    l.text = text;
    g_log = l;
    // The identifier is 6 letters and a number padded to 36 digits, 42 characters in all, and the
    // record test checks that length. fc_eid_t is a character array, so sizeof *fid is the size of
    // the caller's buffer. A null fid is accepted and uses up no number.
    if (fid != nullptr) std::snprintf(*fid, sizeof *fid, "TESTID%036d", ++g_next_id);
    return 0;
}

namespace {

// Detail data as the layout says it: text fields cut and zero-padded to
// their width, integers in the machine's order.
struct Detail {
    std::vector<uint8_t> b;
    // A text as long as the field or longer fills it completely and gets no terminating zero: a
    // 70-character name in a field of 60 gives its first 60 characters and nothing else.
    Detail& text(const std::string& s, size_t width) {
        for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? s[i] : 0);
        return *this;
    }
    // Copied with memcpy so that the byte order is that of the machine running the test: 3 becomes
    // 03 00 00 00 on a little-endian machine and 00 00 00 03 on a big-endian one.
    Detail& num(int32_t v) {
        uint8_t x[4];
        std::memcpy(x, &v, 4);
        b.insert(b.end(), x, x + 4);
        return *this;
    }
    Detail& bytes(const uint8_t* p, size_t n) {
        b.insert(b.end(), p, p + n);
        return *this;
    }
};

// Appends whole copies until at least n characters are there, then cuts. For "hostkeys" and 58
// that is eight copies, 64 characters, cut to seven copies plus "ho". The pattern must not be
// empty when n is above 0, or the loop would not end.
std::string repeat(const std::string& s, size_t n) {
    std::string out;
    while (out.size() < n) out += s;
    return out.substr(0, n);
}

// The prefix has 12 characters and the repeated part 58. The length is chosen against the 60-byte
// file field of the detail data: the message must show the whole name while the detail shows it
// cut.
const std::string kFile70 = "/var/qv/cfg/" + repeat("hostkeys", 58);  // 70 characters

// One record routine and what it must log. The call is held in a std::function because some cases
// need captured locals or have to prepare the environment or the thread's error first.
struct Case {
    const char* what;
    std::function<void(fc_eid_t*)> write;
    uint32_t templ;
    int event;
    std::string text;
    std::vector<uint8_t> detail;
};

// Expands to three arguments, source file, version and line, which follow the identifier pointer
// in the record routines. The loop in EachRecordAsLaidOut compares the logged values with these
// same constants, so both places must change together.
#define AT "casd_src.cpp", "9.9", 321

}  // namespace

// Every record routine once, with fixed inserts: template, event type, the
// whole message text and the detail data byte for byte, and the common
// values of every record.
TEST(FailureRecords, EachRecordAsLaidOut) {
    // The cut positions expected below depend on this length, so the test stops here if the
    // constant has been edited.
    ASSERT_EQ(70u, kFile70.size());
    // Longer than both places it goes to: the message keeps 63 characters of it and the detail
    // data 30. The other long inserts work the same way: size20 is cut to 15 and 10, pub45 only in
    // the detail to 40, and routine40 to 30.
    const std::string levels70 = repeat("_SEC:Info=8,", 70);
    const std::string size20 = "12345678901234567890";
    const std::string pub45 = "/var/qv/cfg/" + repeat("public", 33);
    const std::string routine40 = "hba__a_routine_with_a_name_over_thirty_c";
    uint8_t object[60];
    // Bytes 1 to 60, none of them zero and no two alike, so a copy that is shifted, cut in the
    // wrong place or padded shows up in the comparison.
    for (int i = 0; i < 60; ++i) object[i] = static_cast<uint8_t>(i + 1);

    const std::string cfg = testing::TempDir() + "casd_feb.cfg";
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before a record routine looks for it. One configuration case needs a file that really
    // exists.
    std::ofstream(cfg) << "MAXTHREADS=3\n";

    // Makes the case for a record whose only insert is a file name. These share event type 1 and a
    // single 60-byte detail field, so only the template and the message differ. The format must
    // contain "%s", because its position is used unchecked to splice in the name.
    auto keyf = [&](const char* what, void (*write)(CASD_FEB_ARGS, const char*), uint32_t templ,
                    const std::string& format) {
        const size_t at = format.find("%s");
        // The function pointer is captured by value because the returned case is run long after
        // this call of keyf has ended.
        return Case{what,
                    [write](fc_eid_t* f) { write(f, AT, kFile70.c_str()); },
                    templ,
                    1,
                    format.substr(0, at) + kFile70 + format.substr(at + 2),
                    Detail().text(kFile70, 60).b};
    };

    // Building the table logs nothing; the lambdas run one after another in the loop below. Those
    // that change the environment rely on that order, and those that capture by reference rely on
    // the locals above living until the loop is done.
    const std::vector<Case> cases = {
        {"ERRID_CASD_UP_IN",
         [](fc_eid_t* f) { feb_ERRID_CASD_UP_IN(f, AT); },
         0x532F32BF,
         2,
         "hostauthd Daemon Started",
         {}},
        {"ERRID_CASD_DN_IN",
         [](fc_eid_t* f) { feb_ERRID_CASD_DN_IN(f, AT); },
         0xCFFB2385,
         2,
         "hostauthd Daemon Stopped",
         {}},
        {"ERRID_CASD_TRACE_ER",
         [&](fc_eid_t* f) {
             // Eight characters against a limit of seven: the message and the detail data are both
             // expected to show "enabled" without the exclamation mark, and the eighth detail byte
             // is zero.
             setenv("QV_TR_TRACE", "enabled!", 1);
             setenv("QV_TR_TRACELEVELS", levels70.c_str(), 1);
             // An unset variable is reported as the word NULL, in the message as well as in the
             // detail data. The message labels this value QV_TR_TRACEFILE although it is read from
             // QV_TR_FILENAME.
             unsetenv("QV_TR_FILENAME");
             setenv("QV_TR_SIZE", size20.c_str(), 1);
             feb_ERRID_CASD_TRACE_ER(f, AT);
         },
         0x79BA186E, 2,
         "hostauthd Daemon was unable to start trace. Trace Settings: QV_TR_TRACE=enabled, "
         "QV_TR_TRACELEVELS=" +
             levels70.substr(0, 63) + ", QV_TR_TRACEFILE=NULL,QV_TR_SIZE=" + size20.substr(0, 15),
         Detail().text("enabled", 8).text(levels70, 30).text("NULL", 40).text(size20, 10).b},
        {"ERRID_CASD_ENV_VAR_ER",
         [&](fc_eid_t* f) {
             // The reverse of the case before: the three variables set there are removed and the
             // file name is set, so between them the two cases cover each variable both present
             // and absent.
             unsetenv("QV_TR_TRACE");
             unsetenv("QV_TR_TRACELEVELS");
             setenv("QV_TR_FILENAME", "/var/qv/t.trc", 1);
             unsetenv("QV_TR_SIZE");
             feb_ERRID_CASD_ENV_VAR_ER(f, AT);
             // Removed again because the configuration reader lets this variable win over the
             // file, and later tests run in the same process.
             unsetenv("QV_TR_FILENAME");
         },
         0xD05219CB, 2,
         "hostauthd Daemon trace Environment Variable has incorrect value. Trace Settings: "
         "QV_TR_TRACE=NULL, QV_TR_TRACELEVELS=NULL, QV_TR_TRACEFILE=/var/qv/t.trc,QV_TR_SIZE=NULL",
         Detail().text("NULL", 8).text("NULL", 30).text("/var/qv/t.trc", 40).text("NULL", 10).b},
        {"ERRID_CASD_INT_ER, message 26",
         [&](fc_eid_t* f) {
             // The record takes its routine name and failure code from the thread's current error,
             // so that error has to be set first. Message 26 supplies the routine and the code 3;
             // its last insert, 0x10, does not appear in the record.
             cas__error(4, 26, routine40.c_str(), 3, 0x10);
             feb_ERRID_CASD_INT_ER(f, AT, "caller_x");
         },
         0x1492448D, 1,
         "hostauthd Daemon Internal Failure, Terminating: Failing routine " +
             routine40.substr(0, 30) +
             ", Failure code from routine 3, Caller of failing routine caller_x",
         Detail().text(routine40, 30).num(3).text("caller_x", 30).b},
        {"ERRID_CASD_INT_ER, another message",
         [](fc_eid_t* f) {
             // This error has inserts of other meaning, so "bind()" and 98 must not be taken for a
             // routine and its code. The record is still written, with an empty routine name and
             // code 0.
             cas__error(10, CAS_M_2651_006, "bind()", 98);
             feb_ERRID_CASD_INT_ER(f, AT, "caller_x");
         },
         0x1492448D, 1,
         "hostauthd Daemon Internal Failure, Terminating: Failing routine , Failure code from "
         "routine 0, Caller of failing routine caller_x",
         Detail().text("", 30).num(0).text("caller_x", 30).b},
        {"ERRID_CASD_INT_ER_full",
         [](fc_eid_t* f) { feb_ERRID_CASD_INT_ER_full(f, AT, "sigaction", 22, "cas__setup"); },
         0x1492448D, 1,
         "hostauthd Daemon Internal Failure, Terminating: Failing routine sigaction, Failure "
         "code from routine 22, Caller of failing routine cas__setup",
         Detail().text("sigaction", 30).num(22).text("cas__setup", 30).b},
        {"ERRID_ARG_INT_ER, message 44",
         [](fc_eid_t* f) {
             // Message 44 supplies routine, parameter position and value. The value is printed in
             // hexadecimal in the message and stored as a plain integer in the detail data.
             cas__error(23, 44, "routine_a", 2, 0xbeef);
             feb_ERRID_ARG_INT_ER(f, AT, "caller_y");
         },
         0x9989B3C6, 1,
         "hostauthd Daemon Internal Failure, Terminating: Failing routine routine_a, Positional "
         "paramter in error 2, Value 0xbeef, Caller of failing routine caller_y",
         Detail().text("routine_a", 30).num(2).num(0xbeef).text("caller_y", 30).b},
        keyf("ERRID_KEYF_QCREA_ER", feb_ERRID_KEYF_QCREA_ER, 0xFAE1DEE9,
             "hostauthd Daemon unable to create private key file %s - verify that directory "
             "exists and has correct permissions"),
        keyf("ERRID_KEYF_PCREA_ER", feb_ERRID_KEYF_PCREA_ER, 0x7A717E8E,
             "hostauthd Daemon unable to create public key file %s - verify that directory "
             "exists and has correct permissions"),
        keyf("ERRID_KEYF_QLCK_ER", feb_ERRID_KEYF_QLCK_ER, 0xDDF09299,
             "hostauthd Daemon unable to lock private key file %s - verify that file is not "
             "locked by system management applications, delete and recreate the file ONLY if "
             "the problem cannot be identified and cleared."),
        keyf("ERRID_KEYF_PLCK_ER", feb_ERRID_KEYF_PLCK_ER, 0x2FF038FF,
             "hostauthd Daemon unable to lock public key file %s - verify that file is not locked "
             "by system management applications, delete and recreate the file ONLY if the "
             "problem cannot be identified and cleared."),
        keyf("ERRID_KEYF_QSPC_ER", feb_ERRID_KEYF_QSPC_ER, 0xCCCBC792,
             "hostauthd Daemon cannot create privaate key file %s, no space in file system - "
             "remove obsolete files or extend the file system space"),
        keyf("ERRID_KEYF_PSPC_ER", feb_ERRID_KEYF_PSPC_ER, 0x3ECB6DF4,
             "hostauthd Daemon cannot create public key file %s, no space in file system - remove "
             "obsolete files or extend the file system space"),
        keyf("ERRID_KEYF_QDIR_ER", feb_ERRID_KEYF_QDIR_ER, 0x90C248EC,
             "hostauthd Daemon unable to create private key file %s because of directory access "
             "failure - verify existence and permissions on the directory"),
        keyf("ERRID_KEYF_PDIR_ER", feb_ERRID_KEYF_PDIR_ER, 0x62C2E28A,
             "hostauthd Daemon unable to create public key file %s because of directory access "
             "failure - verify existence and permissions on the directory"),
        keyf("ERRID_KEYF_ACC_ER", feb_ERRID_KEYF_ACC_ER, 0x579093BA,
             "hostauthd Daemon cannot access key file %s, file may be removed or access to file "
             "or directory restricted - verify that file exists, recreate file if necessary, "
             "verify permissions on the file and directory"),
        // The configuration record shares the access record's template.
        keyf("ERRID_KEYF_CFG_ER", feb_ERRID_KEYF_CFG_ER, 0x579093BA,
             "hostauthd Daemon Configuration Failure, key file %s not present - recreate public "
             "and private key files for this system, verify that the file was not intentionally "
             "removed, monitor the file for removal attempts"),
        keyf("ERRID_THL_CREAT_ER", feb_ERRID_THL_CREAT_ER, 0xB9331914,
             "hostauthd Initialization Failure, cannot created trusted host list file %s - verify "
             "that the directory exists and has correct permissions"),
        keyf("ERRID_THL_ACC_ER", feb_ERRID_THL_ACC_ER, 0xCCE04164,
             "hostauthd Daemon cannot access trusted host list file %s, file may be removed or "
             "access to file or directory restricted - verify that file exists, recreate file if "
             "necessary, verify permissions on the file and directory"),
        keyf("ERRID_THL_SPC_ER", feb_ERRID_THL_SPC_ER, 0xE1F010C4,
             "hostauthd Daemon cannot create trusted host list file %s, no space in file system - "
             "remove obsolete files or extend the file system space"),
        keyf("ERRID_THL_DIR_ER", feb_ERRID_THL_DIR_ER, 0xBDF99FBA,
             "hostauthd Daemon unable to create trusted host list file %s because of directory "
             "access failure - verify existence and permissions on the directory"),
        {"ERRID_KEYF_STAT_ER",
         [](fc_eid_t* f) { feb_ERRID_KEYF_STAT_ER(f, AT, kFile70.c_str(), "sec__test_file", 12); },
         0xF413F2AA, 1,
         "hostauthd Daemon failure, unexpected failure in stat() of file " + kFile70 +
             " (error code 12) - The operating system may need additional memory resources",
         Detail().text(kFile70, 60).text("sec__test_file", 30).num(12).b},
        {"ERRID_THL_KEY_ER",
         [&](fc_eid_t* f) { feb_ERRID_THL_KEY_ER(f, AT, kFile70.c_str(), pub45.c_str()); },
         0x514CF318, 1,
         "hostauthd Daemon check of the Trusted Host List " + kFile70 +
             " to ensure that the public key for the host name matches the public key in the "
             "HBA_PUBKEYFILE " +
             pub45 + " failed. ",
         Detail().text(kFile70, 60).text(pub45, 40).b},
        {"ERRID_THL_MEM_ER",
         [](fc_eid_t* f) { feb_ERRID_THL_MEM_ER(f, AT); },
         0x56A8DBC4,
         1,
         "hostauthd Daemon Failure, cannot create trusted host list cache - memory allocation "
         "failure.",
         {}},
        {"ERRID_HID_MEM_ERR", [&](fc_eid_t* f) { feb_ERRID_HID_MEM_ERR(f, AT, kFile70.c_str()); },
         0xE7878D86, 1,
         "hostauthd Daemon Failure, Unable to create a host identifier in routine " + kFile70 +
             " - memory may not be available, retry request at a later time, identify processes "
             "using large amounts of memory and consider terminating them",
         Detail().text(kFile70, 60).b},
        {"ERRID_I18N_MEM_ERR",
         [&](fc_eid_t* f) { feb_ERRID_I18N_MEM_ERR(f, AT, routine40.c_str()); }, 0x533FE735, 1,
         "hostauthd Daemon Failure, unable to construct internationalization control information "
         "in routine " +
             routine40 +
             " - memory may be temporarily unavailable, or the process may be using a locale "
             "that does not support internationalization.",
         Detail().text(routine40, 30).b},
        {"ERRID_CTS_ENV_ER",
         [](fc_eid_t* f) {
             // The directories are passed as the daemon's constants, but the expected message
             // spells the paths out, so a changed constant fails this case. Both paths fit their
             // 30-byte fields and are padded with zeros.
             feb_ERRID_CTS_ENV_ER(f, AT, "cas__daemon_init", CAS_CLIENT_SOCKET_DIR, CAS_RUN_DIR);
         },
         0x2655A6AB, 1,
         "hostauthd Initialization Failure, incorrect execution environment detected by routine "
         "cas__daemon_init - cannot find or create socket directory /var/qv/IW/soc/qvcas/client, "
         "or cannot change to working directory /var/qv/IW/run/qvcas, or cannot submit to System "
         "Resource Controller control.",
         Detail()
             .text("cas__daemon_init", 30)
             .text(CAS_CLIENT_SOCKET_DIR, 30)
             .text(CAS_RUN_DIR, 30)
             .b},
        {"ERRID_CTS_DCFG_ER, a file",
         [&](fc_eid_t* f) {
             // The record looks up the configuration file by itself; the path is not passed in.
             // Since this file exists, its path appears in the message and in the detail data.
             setenv("QV_CAS_CONFIG", cfg.c_str(), 1);
             feb_ERRID_CTS_DCFG_ER(f, AT);
         },
         0xC12A41C7, 1,
         "hostauthd Demon Initialization Failure, error in configuration file - file does not "
         "exist, cannot be accessed, or the contents of the file are incorrect. Verify that the "
         "file:" +
             cfg + " exists and the contents are correct.",
         Detail().text(cfg, 60).b},
        {"ERRID_CTS_DCFG_ER, no file",
         [](fc_eid_t* f) {
             // With a name that leads to no file, the record reports NULL and not the name that
             // was tried.
             setenv("QV_CAS_CONFIG", "/nonexistent/hostauthd.cfg", 1);
             feb_ERRID_CTS_DCFG_ER(f, AT);
             unsetenv("QV_CAS_CONFIG");
         },
         0xC12A41C7, 1,
         "hostauthd Demon Initialization Failure, error in configuration file - file does not "
         "exist, cannot be accessed, or the contents of the file are incorrect. Verify that the "
         "file:NULL exists and the contents are correct.",
         Detail().text("NULL", 60).b},
        {"ERRID_CTS_THRDI_ER",
         [&](fc_eid_t* f) {
             // All 60 bytes are offered but only the first 44 are kept. With the two names of 25
             // bytes that makes 94 bytes of detail, below the limit of 100 checked in the loop.
             feb_ERRID_CTS_THRDI_ER(f, AT, "pthread_mutex_init", "pthread_mutex_t", object, 60);
         },
         0x816334E0, 1,
         "hostauthd Daemon Initialization Failure, thread initialization failure in "
         "pthread_mutex_init - Contact the cluster software service provider and report this "
         "failure condition.",
         Detail().text("pthread_mutex_init", 25).text("pthread_mutex_t", 25).bytes(object, 44).b},
        {"ERRID_CTS_QUE_ER",
         [](fc_eid_t* f) { feb_ERRID_CTS_QUE_ER(f, AT, "cas__request_queue_init", 7168); },
         0x3E408659, 1,
         "hostauthd Daemon Failure, unable to allocate 0x1c00 bytes of memory for internal queue "
         "in routine cas__request_queue_init - retry this operation at a later time, identify "
         "processes using large amounts of memory and consider terminating them.",
         Detail().text("cas__request_queue_init", 30).num(7168).b},
        {"ERRID_CTS_THRD_ER",
         [](fc_eid_t* f) {
             // The failing call comes first in the arguments, but the message names the calling
             // routine before it. The detail data keeps the argument order: call, return code,
             // caller.
             feb_ERRID_CTS_THRD_ER(f, AT, "pthread_create", 11, "cas__start_dispatcher_thread");
         },
         0x1397BFCD, 1,
         "hostauthd Daemon Initialization Failure, cannot create or detatch from thread in "
         "cas__start_dispatcher_thread - pthread_create return code 11. The daemon may be "
         "reaching a per-process or system thread limit. Reduce thread limits in the hostauthd "
         "configuration file. Consider reducing thread usage by other processes.",
         Detail().text("pthread_create", 30).num(11).text("cas__start_dispatcher_thread", 30).b},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fc_eid_t fid = {};
        const int before = g_log.calls;
        k.write(&fid);
        // Stops the whole test if no record or more than one was written, since g_log would then
        // hold a record that does not belong to this case.
        ASSERT_EQ(before + 1, g_log.calls);
        EXPECT_EQ(k.templ, g_log.templ);
        EXPECT_EQ(k.event, g_log.event);
        EXPECT_EQ(k.text, g_log.text);
        EXPECT_EQ(k.detail, g_log.detail);
        // The upper limit for detail data. The trusted host list key record reaches it exactly,
        // with 60 bytes for the list and 40 for the public key file, so none of its fields can be
        // widened.
        EXPECT_LE(g_log.detail.size(), 100u);
        EXPECT_EQ("hostauthd", g_log.resource);
        EXPECT_EQ("telk.core.sec", g_log.package);
        EXPECT_EQ("casd_src.cpp", g_log.source);
        EXPECT_EQ("9.9", g_log.version);
        EXPECT_EQ(321, g_log.line);
        // These routines take no associated identifier and must hand on a null pointer, not an
        // empty string. The generic record below is the one that passes an identifier.
        EXPECT_TRUE(g_log.assoc_null);
        EXPECT_TRUE(g_log.detail_file_null);
        EXPECT_EQ(42u, std::strlen(fid)) << "the new identifier lands in the caller's buffer";
    }
    // The parameter records read the thread's error and leave it as it was.
    cas__error(4, 26, "routine_z", 5, 1);
    fc_eid_t fid = {};
    feb_ERRID_CASD_INT_ER(&fid, AT, "caller");
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    // Without an error object the two checks below would dereference null, so the test ends here
    // if the record routine cleared the thread's error.
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(26, e->cu_msg_num);
    EXPECT_EQ(4, e->cu_error_id);
    cu_rel_error_1(e);
}

// The generic record: the text formatted into 100 bytes, cut at its first
// newline, as insert and detail; the associated identifier passed on.
TEST(FailureRecords, GenericRecordText) {
    // Of 150 characters 99 remain, because the hundredth byte of the buffer holds the terminating
    // zero. In the first case the cut at the newline comes first and drops the second and third
    // line.
    struct {
        const char* what;
        std::string text, expect;
    } cases[] = {
        {"several lines", "ERRID_CTS_USVR_ER: bind() /x: errno 98\nsecond line\nthird",
         "ERRID_CTS_USVR_ER: bind() /x: errno 98"},
        {"longer than the buffer", repeat("x", 150), repeat("x", 99)},
        {"one line", "plain", "plain"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Starts with other text so that the last check proves the new identifier replaced it.
        fc_eid_t fid = "previous";
        // The text goes in as an insert of "%s", as a caller with variable text would do it, so
        // percent signs in it would not be read as a format.
        cas__log_failure(&fid, "ASSOCIATED-ID", "casd_src.cpp", 77, "9.9", "%s", k.text.c_str());
        EXPECT_EQ(0x82C05000u, g_log.templ);
        EXPECT_EQ(1, g_log.event);
        EXPECT_EQ("Telk QvSec Daemon Failure - " + k.expect, g_log.text);
        // The detail data is as long as the text, without a terminating zero and without the
        // prefix that the message carries: "plain" gives five bytes.
        EXPECT_EQ(std::vector<uint8_t>(k.expect.begin(), k.expect.end()), g_log.detail);
        EXPECT_FALSE(g_log.assoc_null);
        EXPECT_EQ("ASSOCIATED-ID", g_log.assoc);
        EXPECT_EQ(77, g_log.line);
        EXPECT_EQ(0, std::strncmp(fid, "TESTID", 6)) << fid;
    }
}

// ---- configuration -------------------------------------------------------------------

TEST(Configuration, TimeValues) {
    // Accepted values are sums of minutes and seconds, and a number without a unit counts as
    // seconds: "1m 30s" is 60 + 30 = 90. A unit may occur once, which refuses "1 2" as well as "1s
    // 2s". Results too large are held at INT_MAX: 35791393m is still exact at 2147483580, while
    // 35791394m, INT_MAX / 60, is already expected as INT_MAX.
    struct {
        const char* value;
        int rc, seconds;
    } cases[] = {
        {"300", 0, 300},
        {"5M", 0, 300},
        {"5m 0s", 0, 300},
        {"1m 30s", 0, 90},
        {"2m", 0, 120},
        {"90S", 0, 90},
        {"010", 0, 8},  // automatic base: octal
        {"08", 0, 0},
        {"010m", 0, 480},
        {"1\t0", 0, 1},  // a tab does not cut; the number ends there
        {"0", 0, 0},
        {"99999999999", 0, INT_MAX},
        {"35791393m", 0, 35791393 * 60},
        {"35791394m", 0, INT_MAX},
        {"2147483647s 1m", 0, INT_MAX},
        {"1m 1m", 21, 0},
        {"1s 2s", 21, 0},
        {"1 2", 21, 0},
        {"12x", 21, 0},
        {"0x10", 21, 0},
        {"-5", 21, 0},
        {"5h", 21, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value);
        // Starts at -1 so that the check below also proves the result is written on refusal: a
        // refused value must leave 0, not the old content.
        int s = -1;
        EXPECT_EQ(k.rc, cas__convert_time_to_sec(k.value, std::strlen(k.value), &s));
        EXPECT_EQ(k.seconds, s);
    }
    // 79 characters fit the working buffer; 80 are refused, not cut.
    const std::string fits(79, '0'), too_long(80, '0');
    int s = -1;
    EXPECT_EQ(0, cas__convert_time_to_sec(fits.c_str(), fits.size(), &s));
    EXPECT_EQ(21, cas__convert_time_to_sec(too_long.c_str(), too_long.size(), &s));
}

namespace {

// Message number of the thread's current error, or -1 if there is none. The number is copied out
// before the error object is released.
int message_number() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    const int n = e != nullptr ? e->cu_msg_num : -1;
    cu_rel_error_1(e);
    return n;
}

}  // namespace

// The reader's syntax in one process, with the file named by QV_CAS_CONFIG:
// blanks, case, prefixes, values kept whole, the environment winning over
// the trace keywords, refusals and the errors that do not stop reading.
TEST(Configuration, LineSyntax) {
    const std::string file = testing::TempDir() + "casd_cfg_test.cfg";
    setenv("QV_CAS_CONFIG", file.c_str(), 1);
    // Hides the Case of the record tests inside this function. The row's text becomes the whole
    // file, env is set before the read, rc is what the reader must return, and check looks at the
    // daemon's global variables afterwards.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<const char*, const char*>> env;
        int rc;
        std::function<void()> check;
    };
    // The return code tells the source of a refusal: 21 in the rows where the file's contents are
    // at fault, 4 in those where a trace variable of the environment is. A few rows also check
    // cas__stanza, which holds the name of the keyword or variable that was refused.
    const std::vector<Case> cases = {
        {"blanks, comments, case",
         "  # a comment\n\n\t  maxthreads   =   7  \n   # MINTHREADS = 5\n",
         {},
         0,
         [] {
             EXPECT_EQ(7, cas__thpool_max);
             // The default. A 5 here would mean that a "#" after leading blanks was not taken as
             // the start of a comment.
             EXPECT_EQ(1, cas__thpool_min);
         }},
        {"inner blanks and a \"#\" belong to the value",
         "TRACEFILE = /var/qv/my trace # kept\n",
         {},
         0,
         [] { EXPECT_STREQ("/var/qv/my trace # kept", casd_tracefile); }},
        {"a longer keyword by prefix",
         "tracefilename = /var/qv/alt.trc\n",
         {},
         0,
         [] { EXPECT_STREQ("/var/qv/alt.trc", casd_tracefile); }},
        {"defaults at the end",
         "TRACEFILE = /var/qv/x\nTRACEFILE =\nTRACELEVELS=\n",
         {},
         0,
         [] {
             // An empty value does not mean an empty name: it brings back the default, even after
             // an earlier line in the same file had set /var/qv/x.
             EXPECT_STREQ(CAS_DEFAULT_TRACE_FILE, casd_tracefile);
             EXPECT_STREQ(CASD_DEFAULT_TRACE_LEVELS, casd_tracelevel);
             EXPECT_EQ(1, casd_trace);
         }},
        {"FALSE and what begins with it turn trace off",
         "TRACELEVELS=_SEC:Info=8\nTRACE = falsehood\n",
         {},
         0,
         [] {
             EXPECT_EQ(0, casd_trace);
             // Turning trace off also replaces the levels, although the line before had set them.
             EXPECT_STREQ(CASD_TRACE_OFF_LEVELS, casd_tracelevel);
         }},
        {"the environment wins over the trace keywords",
         "TRACE=off\nTRACESIZE=-1\nTRACEFILE=/var/qv/file.trc\n",
         {{"QV_TR_TRACE", "On"}, {"QV_TR_SIZE", "8192"}, {"QV_TR_FILENAME", "/var/qv/env.trc"}},
         0,
         [] {
             // The three lines of the file are overruled, not merged. TRACESIZE=-1 does not even
             // cause a refusal here, while a negative size without QV_TR_SIZE gives 21 in a later
             // row.
             EXPECT_EQ(1, casd_trace);
             EXPECT_EQ(8192u, casd_tracesize);
             EXPECT_STREQ("/var/qv/env.trc", casd_tracefile);
         }},
        {"key files, methods, services, CRLF",
         "HBA_KEYGEN_METHOD=rsa512x\r\nHBA_USING_SSH_KEYS=true\r\nHBA_PUBKEYFILE=/var/k.pkf\r\n"
         "SERVICES = cas hbax\r\nHBA_CRED_TIMETOLIVE = 1m 30s\r\nRQUEUESIZE=\r\n",
         {},
         0,
         [] {
             // Method and service names match by prefix and without regard to case, so "rsa512x"
             // and "hbax" are accepted. The carriage returns must be gone from the values, or the
             // file name and the empty RQUEUESIZE below would not compare equal.
             EXPECT_EQ(CASD_KEYGEN_RSA512, cas__hba_key_generation_method);
             EXPECT_EQ(1, cas__hba_using_ssh_keys);
             EXPECT_STREQ("/var/k.pkf", cas__hba_public_key_fname);
             // The reader also publishes the public key file through the environment, so changing
             // the keyword's handling affects whoever reads that variable.
             EXPECT_STREQ("/var/k.pkf", std::getenv("QVSEC_TESTING_PUBK_FILE"));
             EXPECT_STREQ(CASD_DEFAULT_PRVKEY, cas__hba_private_key_fname);
             // The order in the file is kept: cas comes first here, unlike in the installed
             // configuration. The assertion guards the two array accesses that follow.
             ASSERT_EQ(2, cas__no_of_services);
             EXPECT_EQ(CAS_SERVICE_CAS, cas__services[0]);
             EXPECT_EQ(CAS_SERVICE_HBA, cas__services[1]);
             EXPECT_EQ(90, cas__hcred_ttl);
             EXPECT_EQ(128, cas__rqueue_size);
         }},
        {"an unknown keyword is noted and skipped",
         "bogus = 1\nMAXTHREADS=3\n",
         {},
         0,
         [] {
             EXPECT_EQ(3, cas__thpool_max);
             // The return code is 0 although an error is set, so a caller that looks at the code
             // alone does not learn of the unknown keyword.
             EXPECT_EQ(CASD_M_2651_004, message_number());
         }},
        {"a refused time value does not stop the reading",
         "HBA_CRED_TIMETOLIVE=1m 1m\nMAXTHREADS=4\n",
         {},
         21,
         [] {
             // The line after the refused one was still read, and the refusal is remembered in the
             // return code. The time to live becomes 0, the value the conversion leaves on
             // refusal.
             EXPECT_EQ(4, cas__thpool_max);
             EXPECT_EQ(0, cas__hcred_ttl);
         }},
        {"a time value of 80 characters",
         "HBA_CRED_TIMETOLIVE=" + std::string(80, '1') + "\n",
         {},
         21,
         [] {}},
        {"no \"=\" after TRACE", "TRACE on\n", {}, 21, [] { EXPECT_STREQ("TRACE", cas__stanza); }},
        {"no \"=\"", "MINTHREADS 3\n", {}, 21, [] {}},
        {"not a number", "RQUEUESIZE=lots\n", {}, 21, [] {}},
        {"no queue slot", "RQUEUESIZE=0\n", {}, 21, [] {}},
        {"negative stack", "THREADSTACK=-1\n", {}, 21, [] {}},
        {"negative trace size", "TRACESIZE=-5\n", {}, 21, [] {}},
        {"beyond an int", "MAXTHREADS=99999999999\n", {}, 21, [] {}},
        {"HBA_USING_SSH_KEYS=yes", "HBA_USING_SSH_KEYS=yes\n", {}, 21, [] {}},
        {"an unknown method", "HBA_KEYGEN_METHOD=DSA\n", {}, 21, [] {}},
        {"an unknown service", "SERVICES=HBA DCE\n", {}, 21, [] {}},
        {"a file name of 4096 characters",
         "HBA_THLFILE=/" + std::string(4095, 'f') + "\n",
         {},
         21,
         [] { EXPECT_STREQ(CASD_DEFAULT_THL, cas__hba_trusted_host_list_fname); }},
        {"QV_TR_SIZE not a number",
         "MAXTHREADS=2\n",
         {{"QV_TR_SIZE", "abc"}},
         4,
         [] { EXPECT_STREQ("QV_TR_SIZE", cas__stanza); }},
        {"QV_TR_FILENAME empty",
         "MAXTHREADS=2\n",
         {{"QV_TR_FILENAME", ""}},
         4,
         [] { EXPECT_EQ(CASD_M_2651_132, message_number()); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Truncates what the previous row wrote and closes the file at the end of the statement,
        // before the reader opens it.
        std::ofstream(file, std::ios::trunc) << k.text;
        // Cleared ahead of setting the row's own values, so that neither an earlier row nor the
        // environment the test was started in can overrule the file.
        for (const char* v : {"QV_TR_TRACE", "QV_TR_SIZE", "QV_TR_FILENAME", "QV_TR_TRACELEVELS"})
            unsetenv(v);
        for (const auto& [name, value] : k.env) setenv(name, value, 1);
        EXPECT_EQ(k.rc, casd__read_cfg());
        // Must follow the read directly, because some checks look at the thread's error that the
        // read left behind.
        k.check();
    }
    // QV_TR_TRACELEVELS is missing here because no row sets it and the loop above has already
    // removed it. The file name is removed so that later tests do not read this temporary file.
    for (const char* v : {"QV_TR_TRACE", "QV_TR_SIZE", "QV_TR_FILENAME", "QV_CAS_CONFIG"})
        unsetenv(v);
}

// The installed copy reads without an error and gives the defaults.
TEST(Configuration, InstalledCopyGivesTheDefaults) {
    // QV_SOURCE_DIR is a string literal from the build, joined to the path by the compiler, so the
    // test reads the copy in the source tree.
    setenv("QV_CAS_CONFIG", QV_SOURCE_DIR "/security/CAS/hostauthd/hostauthd.cfg", 1);
    // The check for an unknown keyword reads the thread's error, and an earlier test may have left
    // one there. The return code cannot replace that check, since unknown keywords give 0.
    cu_set_no_error_1();
    EXPECT_EQ(0, casd__read_cfg());
    EXPECT_NE(CASD_M_2651_004, message_number()) << "a keyword the reader does not know";
    unsetenv("QV_CAS_CONFIG");
    // The trace values hold only while the QV_TR_ variables are unset, because the environment
    // wins over the file.
    EXPECT_EQ(1, casd_trace);
    EXPECT_STREQ(CAS_DEFAULT_TRACE_FILE, casd_tracefile);
    EXPECT_STREQ(CASD_DEFAULT_TRACE_LEVELS, casd_tracelevel);
    EXPECT_EQ(CASD_DEFAULT_TRACE_SIZE, casd_tracesize);
    EXPECT_EQ(128, cas__rqueue_size);
    EXPECT_EQ(10, cas__thpool_max);
    EXPECT_EQ(1, cas__thpool_min);
    EXPECT_EQ(0, cas__thread_stack_size);
    EXPECT_EQ(0, cas__hba_using_ssh_keys);
    EXPECT_EQ(CASD_KEYGEN_RSA1024, cas__hba_key_generation_method);
    EXPECT_EQ(CASD_DEFAULT_CRED_TTL, cas__hcred_ttl);
    ASSERT_EQ(2, cas__no_of_services);
    EXPECT_EQ(CAS_SERVICE_HBA, cas__services[0]);
    EXPECT_EQ(CAS_SERVICE_CAS, cas__services[1]);
}

// ---- the registry ------------------------------------------------------------------------

namespace {

// Tells which handler ran: 1 or 2, and 0 after a test has reset it.
int g_handled = 0;
// Ignores its arguments, which lets the test call it with null pointers. The two handlers differ
// only in the number they leave.
int first_handler(cas_request_t*, const sec_buffer_desc*, sec_buffer_desc*) {
    return g_handled = 1;
}
int second_handler(cas_request_t*, const sec_buffer_desc*, sec_buffer_desc*) {
    return g_handled = 2;
}

// Message text of the thread's current error, or an empty string if there is none. The text is
// copied into the result before both the message and the error object are released.
std::string error_text() {
    cu_error_t* e = nullptr;
    char* t = nullptr;
    cu_get_error_1(&e);
    if (e != nullptr) cu_get_errmsg_1(e, &t);
    std::string s = t != nullptr ? t : "";
    cu_rel_errmsg_1(t);
    cu_rel_error_1(e);
    return s;
}

}  // namespace

// Services registered twice are kept twice and the first entry serves; a
// full registry grows; each entry keeps its own copy of its table; the
// result lands in the message's status word with its message.
TEST(Registry, SelectsTheFirstEntry) {
    // Makes room for one service, so the second and third registration below have to enlarge the
    // registry. The capacity checked afterwards is exactly 3.
    cas__no_of_services = 1;
    ASSERT_EQ(0, cas__registry_init());
    constexpr uint32_t kTest = 0x74657374, kOther = 0x6f746872;  // "test", "othr"
    cas_request_entry_t table[] = {{0x72310000, first_handler}, {0x72320000, second_handler}};
    cas_service_entry_t entry{kTest, 0, 2, table};
    ASSERT_EQ(0, cas__register_service(&entry));
    // Same service and request as the first table but with the other handler, so the number in
    // g_handled shows which of the two entries was chosen.
    cas_request_entry_t again[] = {{0x72310000, second_handler}};
    cas_service_entry_t twice{kTest, 0, 1, again};
    ASSERT_EQ(0, cas__register_service(&twice));
    // A service without requests may be registered with a null table. It then counts as known: a
    // request to it gives 101, not the 100 of an unknown service.
    cas_service_entry_t empty{kOther, 0, 0, nullptr};
    ASSERT_EQ(0, cas__register_service(&empty));
    EXPECT_EQ(3, CAS_REGISTRY.count);
    EXPECT_EQ(3, CAS_REGISTRY.capacity);
    table[0].handler = second_handler;  // the registry holds its own copy

    // The first row expects handler 1 for two reasons at once: the second registration must not
    // win, and the change to table[0] must not reach the registry. A message of -1 marks a row
    // that expects no error.
    struct {
        uint32_t service, request;
        int rc, handled, message;
        const char* text;
    } cases[] = {
        {kTest, 0x72310000, 0, 1, -1, ""},
        {kTest, 0x72320000, 0, 2, -1, ""},
        {kTest, 0x73657475, 101, 0, CAS_M_2651_012,
         "2651-012 Request 0x73657475 not supported by service 0x74657374."},
        {kOther, 0x72310000, 101, 0, CAS_M_2651_012,
         "2651-012 Request 0x72310000 not supported by service 0x6f746872."},
        {CAS_SERVICE_CAS, CAS_REQUEST_CAS_SETUP, 100, 0, CAS_M_2651_013,
         "2651-013 Service 0x63616973 is not supported by hostauthd."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        cu_set_no_error_1();
        cas_xdata_t m{};
        m.service = k.service;
        m.request = k.request;
        // A value that no row expects, so a status of 0 after a successful selection must have
        // been written by the routine.
        m.status = 77;
        cas_handler_t h = nullptr;
        EXPECT_EQ(k.rc, cas__select_service_handler(&m, &h));
        EXPECT_EQ(static_cast<uint32_t>(k.rc), m.status);
        g_handled = 0;
        // A refused request must leave the pointer null. If a handler came back anyway, it would
        // run here and g_handled would no longer be the expected 0.
        if (h != nullptr) h(nullptr, nullptr, nullptr);
        EXPECT_EQ(k.handled, g_handled);
        if (k.message >= 0) {
            EXPECT_EQ(k.message, message_number());
            // The error is fetched a second time here; message_number released only the object it
            // had obtained. The expected text shows service and request as hexadecimal numbers,
            // not as letters.
            EXPECT_EQ(k.text, error_text());
        }
    }
}
