/*
 * Turns controller and database codes into messages, and command-line options into a subsystem
 * record. An SsysOptions is used in a fixed order: build sets the defaults and the option table,
 * parse fills the record and switches through that table, rules_ok checks the combination, and
 * apply carries the switches into the record. The text functions fall back to a message with the
 * bare number when no text is found.
 */
#include "cmdutil.h"

#include <cstdio>
#include <cstring>

namespace srccmd {

void say(int code, const char* a1, const char* a2) {
    srcerr(SRC_MSG_KIND, code, 1, a1, a2, nullptr, nullptr);
}

void say_db(const char* classname) {
    srcerr(QUIB_MSG_KIND, quiberrno, 1, classname, nullptr, nullptr, nullptr);
}

std::string text(int code, const char* a1) {
    char* t = nullptr;
    if (src_err_msg(code, &t) != 0 || t == nullptr)
        return "SRC Message or Error code: " + std::to_string(code) + "\n";
    char* f = src_format_msg(t, a1, nullptr, nullptr);
    std::string out = f != nullptr ? f : "";
    // The formatted copy belongs to the caller, so it is freed once out holds the text.
    std::free(f);
    return out;
}

std::string db_text() {
    char* t = nullptr;
    if (quib_err_msg(quiberrno, &t) != -1 && t != nullptr) return std::string(t) + "\n";
    return text(SRC_QUIBERR, std::to_string(quiberrno).c_str());
}

namespace {

// A user name converted to its id; an unknown name gives the id -1, which
// the option's bounds then refuse with SRC_NOUSER.
int user_to_uid(const char* user, int32_t* uid) {
    if (srccvtname2uid(user, uid) != 0) *uid = -1;
    return 0;
}

}  // namespace

// Resets the whole object, then builds the table. The entries point into this same object, so it
// must not be copied or moved between build and parse. With change set, 24 options and the end
// mark take 25 of the 32 places.
void SsysOptions::build(bool change) {
    defssys(&rec);
    std::memset(oldname, 0, sizeof oldname);
    R = O = S = K = D = d = Q = q = 0;
    std::memset(table, 0, sizeof table);
    int i = 0;
    auto txt = [&](char flag, char* buf, int size, int max, int err, char view) {
        table[i++] = {size, buf, 0, flag, 0, view, 0, max, err, nullptr};
    };
    auto num16 = [&](char flag, int16_t* buf, int min, int max, int err) {
        table[i++] = {2, buf, 3, flag, 0, 1, min, max, err, nullptr};
    };
    auto num32 = [&](char flag, int32_t* buf, int min, int max, int err,
                     int (*cvt)(const char*, int32_t*)) {
        table[i++] = {4, buf, 4, flag, 0, 1, min, max, err, cvt};
    };
    auto sw = [&](char flag, int16_t* buf) {
        table[i++] = {2, buf, 'S', flag, 0, 0, 0, 0, 0, nullptr};
    };
    // Must come before the other 's' entry: entry counts in table order, so 0 is the old name and
    // 1 the new one.
    if (change) txt('s', oldname, sizeof oldname, 29, SRC_SUBSYSNAME_LEN, 0);
    txt('s', rec.subsysname, sizeof rec.subsysname, 29, SRC_SUBSYSNAME_LEN, 1);
    txt('t', rec.synonym, sizeof rec.synonym, 29, SRC_SYNONYM_LEN, 1);
    txt('a', rec.cmdargs, sizeof rec.cmdargs, 199, SRC_CMDARGS_LEN, 1);
    txt('p', rec.path, sizeof rec.path, 199, SRC_PATH_LEN, 1);
    num32('u', &rec.uid, 0, 0, SRC_NOUSER, user_to_uid);
    txt('i', rec.standin, sizeof rec.standin, 199, SRC_STDIN_LEN, 1);
    txt('o', rec.standout, sizeof rec.standout, 199, SRC_STDOUT_LEN, 1);
    txt('e', rec.standerr, sizeof rec.standerr, 199, SRC_STDERR_LEN, 1);
    sw('R', &R);
    sw('O', &O);
    num32('I', &rec.svrkey, INT32_MIN, 0, 0, nullptr);
    sw('S', &S);
    sw('K', &K);
    num32('m', &rec.svrmtype, 1, 0, SRC_BADMTYPE, nullptr);
    num16('E', &rec.priority, 0, 39, SRC_BADPRIORITY);
    num16('f', &rec.sigforce, INT16_MIN, 0, 0);
    num16('n', &rec.signorm, INT16_MIN, 0, 0);
    txt('G', rec.grpname, sizeof rec.grpname, 29, SRC_GROUPNAME_LEN, 1);
    sw('D', &D);
    sw('d', &d);
    sw('Q', &Q);
    sw('q', &q);
    num16('w', &rec.waittime, INT16_MIN, 0, 0);
    // A size of 0 ends the table; entry stops there.
    table[i] = {0, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr};
}

// nth counts from 0 among entries with the same letter. Without change there is one 's', so
// entry('s', 1) gives null.
argview* SsysOptions::entry(char letter, int nth) {
    for (argview* a = table; a->size != 0; ++a)
        if (a->flag == letter && nth-- == 0) return a;
    return nullptr;
}

bool SsysOptions::given(char letter, int nth) {
    argview* a = entry(letter, nth);
    // A letter that is not in the table counts as not given.
    return a != nullptr && a->newval != 0;
}

int SsysOptions::parse(int argc, char** argv, const char* letters) {
    return parseopt(argc, argv, table, letters);
}

bool SsysOptions::rules_ok() {
    if ((R && O) || (d && D) || (q && Q)) return false;
    // At most one contact kind may be chosen. The switches are added as numbers: -S with -K makes
    // 2 and is refused, while none at all makes 0 and passes.
    if ((given('I') ? 1 : 0) + S + K > 1) return false;
    // Together with the next test: -S needs both -n and -f, and neither may appear without -S.
    if (S && !(given('n') && given('f'))) return false;
    if ((given('n') || given('f')) && !S) return false;
    if (given('I') != given('m')) return false;
    return true;
}

// Call it after rules_ok, which has ruled out both switches of a pair; otherwise the later line
// would win. A switch not given leaves its field as it was.
void SsysOptions::apply() {
    if (O) rec.action = ONCE;
    if (R) rec.action = RESPAWN;
    if (given('I')) rec.contact = SRCIPC;
    if (S) rec.contact = SRCSIGNAL;
    if (K) rec.contact = SRCSOCKET;
    if (d) rec.display = 1;
    if (D) rec.display = 0;
    if (q) rec.multi = 1;
    if (Q) rec.multi = 0;
}

}  // namespace srccmd
