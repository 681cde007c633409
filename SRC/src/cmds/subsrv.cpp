// subsrvadd and subsrvchange: add or change a subserver object.  One program
// text serves both; the build makes one program of each.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmdutil.h"
#include "qv/coding.h"

namespace {

// The value goes between the quotes unescaped, so names typed by the user pass src_name_ok before
// they get here; a quote in one would end the literal early.
std::string by(const char* field, const char* value) {
    return std::string(field) + " = '" + value + "'";
}

// Looks up one object: 1 found, 0 none, -1 database error.
int lookup(QuibClass* cls, const std::string& criteria, void* buf) {
    void* r = quib_get_first(cls, criteria.c_str(), buf);
    return r == QUIB_ERR_PTR ? -1 : r == nullptr ? 0 : 1;
}

// The code travels high byte first; codes 16 and 17 as stored are reserved.
int16_t stored_code(int16_t code) {
    int16_t stored;
    qv::put_be16(&stored, (uint16_t)code);
    return stored;
}
bool reserved_code(int16_t stored) { return stored == 16 || stored == 17; }

// The table rows point at the members of the same object, so an Opts must not be copied: the
// copy's table would still fill the original.
struct Opts {
    char type[30] = "", newtype[30] = "", subsys[30] = "";
    int16_t code = 0;
    argview table[5];
    explicit Opts(bool change) {
        int i = 0;
        table[i++] = {30, type, 0, 't', 0, 0, 0, 29, SRC_SUBSVRTYPE_LEN, nullptr};
        // The extra row for the new type shifts those after it. Subsystem and code are rows 1 and
        // 2 when adding but 2 and 3 when changing, and given() takes these row numbers.
        if (change) table[i++] = {30, newtype, 0, 't', 0, 1, 0, 29, SRC_SUBSVRTYPE_LEN, nullptr};
        table[i++] = {30, subsys, 0, 's', 0, 1, 0, 29, SRC_SUBSYSNAME_LEN, nullptr};
        table[i++] = {2, &code, 3, 'c', 0, 1, INT16_MIN, 0, 0, nullptr};
        table[i] = {0, nullptr, 0, 0, 0, 0, 0, 0, 0, nullptr};
    }
    bool given(int i) const { return table[i].newval != 0; }
};

// Common exit once the database is open: closes it, prints the message for the code and returns
// the exit status. -1 stands for a database error; 0 prints nothing, so the callers print their
// own success message afterwards.
int finish(int code, const char* arg) {
    src_quib_terminate(1);
    if (code == -1)
        srccmd::say_db();
    else if (code != 0)
        srccmd::say(code, arg);
    return code == 0 ? 0 : 1;
}

// The subsystem must exist and must not use signals.
int check_subsys(const char* name) {
    SRCsubsys s;
    if (!src_name_ok(name)) return SRC_SUBSYS_MUSTEXIST;
    int rc = lookup(SRCsubsys_CLASS, by("subsysname", name), &s);
    if (rc < 0) return -1;
    if (rc == 0) return SRC_SUBSYS_MUSTEXIST;
    return s.contact == SRCSIGNAL ? SRC_SIGNALONLY : 0;
}

// Tells whether a subserver of this subsystem already has the code, with the results of lookup.
// The code must be in stored form.
int pair_in_use(const char* subsys, int16_t stored) {
    SRCsubsvr tmp;
    std::string c = by("subsysname", subsys) + " and sub_code = " + std::to_string(stored);
    return lookup(SRCsubsvr_CLASS, c, &tmp);
}

#ifndef SUBSRV_CHANGE
int add(int argc, char** argv) {
    Opts o(false);
    int n = parseopt(argc, argv, o.table, "t:s:c:");
    if (n != 3 || !o.given(0) || !o.given(1) || !o.given(2)) {
        srccmd::say(SRC_USAGE_SUBSRVADD);
        return 1;
    }
    if (!src_name_ok(o.type)) return srccmd::say(SRC_SUBSVRTYPE_LEN), 1;
    if (!src_name_ok(o.subsys)) return srccmd::say(SRC_SUBSYSNAME_LEN), 1;
    int16_t stored = stored_code(o.code);
    // A reserved code is reported as one already in use. Until src_quib_init has succeeded, errors
    // return directly and not through finish.
    if (reserved_code(stored)) return srccmd::say(SRC_SUBSVRCODE_EXISTS, o.subsys), 1;
    if (src_quib_init() == -1) return srccmd::say_db(), 1;
    int rc = check_subsys(o.subsys);
    if (rc != 0) return finish(rc, o.subsys);
    SRCsubsvr rec{};
    rc = lookup(SRCsubsvr_CLASS, by("sub_type", o.type), &rec);
    if (rc != 0) return finish(rc < 0 ? -1 : SRC_SUBSVRTYPE_EXISTS, nullptr);
    rc = pair_in_use(o.subsys, stored);
    if (rc != 0) return finish(rc < 0 ? -1 : SRC_SUBSVRCODE_EXISTS, o.subsys);
    // rec served as the lookup buffer above, so it is cleared again before the new object is built
    // in it.
    std::memset(&rec, 0, sizeof rec);
    std::strcpy(rec.sub_type, o.type);
    std::strcpy(rec.subsysname, o.subsys);
    rec.sub_code = stored;
    if (quib_add_obj(SRCsubsvr_CLASS, &rec) < 0) return finish(-1, nullptr);
    src_quib_auditlog("SRC_Addserver", 0, rec.sub_type, SRCsubsvr_CLASS, &rec, nullptr);
    finish(0, nullptr);
    srccmd::say(SRC_SUBSVR_ADDED, o.type);
    return 0;
}

#else
int change(int argc, char** argv) {
    Opts o(true);
    int n = parseopt(argc, argv, o.table, "t:s:c:");
    // The type names the object to change, so at least one more option is needed for there to be a
    // change.
    if (n < 2 || !o.given(0)) {
        srccmd::say(SRC_USAGE_SUBSRVCHANGE);
        return 1;
    }
    if (o.given(1) && !src_name_ok(o.newtype)) return srccmd::say(SRC_SUBSVRTYPE_LEN), 1;
    if (o.given(2) && !src_name_ok(o.subsys)) return srccmd::say(SRC_SUBSYSNAME_LEN), 1;
    if (src_quib_init() == -1) return srccmd::say_db(), 1;
    SRCsubsvr cur;
    int rc = src_name_ok(o.type) ? lookup(SRCsubsvr_CLASS, by("sub_type", o.type), &cur) : 0;
    if (rc <= 0) return finish(rc < 0 ? -1 : SRC_NOSUBSVRTYPE, o.type);
    // Keeps the stored state for the audit record, since cur is edited in place from here on.
    SRCsubsvr old = cur;
    bool changed_pair = false;
    if (o.given(2) && std::strcmp(o.subsys, cur.subsysname) != 0) {
        rc = check_subsys(o.subsys);
        if (rc != 0) return finish(rc, o.subsys);
        std::strcpy(cur.subsysname, o.subsys);
        changed_pair = true;
    }
    if (o.given(3)) {
        int16_t stored = stored_code(o.code);
        // Giving the code the object already has is no change, so it passes even if that code is
        // reserved.
        if (stored != cur.sub_code) {
            if (reserved_code(stored)) return finish(SRC_SUBSVRCODE_EXISTS, cur.subsysname);
            cur.sub_code = stored;
            changed_pair = true;
        }
    }
    // Checked after both fields are settled, so that the new combination is looked up. An
    // unchanged pair must be left out, because the search would find this very object and report a
    // clash.
    if (changed_pair) {
        rc = pair_in_use(cur.subsysname, cur.sub_code);
        if (rc != 0) return finish(rc < 0 ? -1 : SRC_SUBSVRCODE_EXISTS, cur.subsysname);
    }
    // The same type again is skipped for the same reason: the lookup would find the object itself.
    if (o.given(1) && std::strcmp(o.newtype, cur.sub_type) != 0) {
        SRCsubsvr tmp;
        rc = lookup(SRCsubsvr_CLASS, by("sub_type", o.newtype), &tmp);
        if (rc != 0) return finish(rc < 0 ? -1 : SRC_SUBSVRTYPE_EXISTS, nullptr);
        std::strcpy(cur.sub_type, o.newtype);
    }
    if (quib_change_obj(SRCsubsvr_CLASS, &cur) < 0) return finish(-1, nullptr);
    src_quib_auditlog("SRC_Subsrvchange", 0, old.sub_type, SRCsubsvr_CLASS, &cur, &old);
    finish(0, nullptr);
    srccmd::say(SRC_SUBSVR_CHANGED, cur.sub_type);
    return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
#ifdef SUBSRV_CHANGE
    return change(argc, argv);
#else
    return add(argc, argv);
#endif
}
