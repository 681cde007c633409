// subsyschange: changes the given fields of a subsystem object.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdutil.h"

// Reads the options into a new record, rec, and copies just the given fields over the stored
// object, cur. The list of fields pairs addresses in rec with addresses in cur, so it can be built
// before cur is read, but neither record may move. After that the object is fetched by its old
// name, a new name or synonym is checked for clashes, and the merged record is stored, logged and
// passed to finishupdate.
int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    srccmd::SsysOptions o;
    o.build(true);
    int n = o.parse(argc, argv, "s:t:p:u:i:o:e:ROn:f:I:SKm:E:G:a:DdQqw:");
    if (n < 2 || !o.given('s', 0) || !o.rules_ok()) {
        srccmd::say(SRC_USAGE_SUBSYSCHANGE);
        return 1;
    }
    SRCsubsys& rec = o.rec;
    bool contact_changed = o.given('I') || o.S || o.K;
    o.apply();
    if (contact_changed) {
        int rc = ckcontact(&rec);
        if (rc != 0) {
            srccmd::say(rc, o.oldname);
            return 1;
        }
    }
    // The names go into search criteria.
    if (o.given('s', 1) && !src_name_ok(rec.subsysname)) return srccmd::say(SRC_SUBSYSNAME_LEN), 1;
    if (o.given('t') && rec.synonym[0] != '\0' && !src_name_ok(rec.synonym))
        return srccmd::say(SRC_SYNONYM_LEN), 1;
    if (o.given('G') && rec.grpname[0] != '\0' && !src_name_ok(rec.grpname))
        return srccmd::say(SRC_GROUPNAME_LEN), 1;

    SRCsubsys cur;
    fieldview* view = nullptr;
    int nview = bldview(o.table, &view, &rec, &cur);
    if (nview < 0) {
        srccmd::say(SRC_USAGE_SUBSYSCHANGE);
        return 1;
    }
    // Fields set by switches rather than by option values.
    std::vector<fieldview> extra;
    // Finds the place in cur by taking the field's offset within rec, so the field must be a
    // member of rec.
    auto add = [&](void* field, int size) {
        char* c = static_cast<char*>(field);
        extra.push_back(
            {c, reinterpret_cast<char*>(&cur) + (c - reinterpret_cast<char*>(&rec)), size});
    };
    if (o.R || o.O) add(&rec.action, sizeof rec.action);
    if (o.d || o.D) add(&rec.display, sizeof rec.display);
    if (o.q || o.Q) add(&rec.multi, sizeof rec.multi);
    if (contact_changed) {
        add(&rec.contact, sizeof rec.contact);
        // These four fields go along with a changed contact even when they were not given as
        // options. The search through view keeps out those that bldview has already listed.
        for (auto f : {std::pair<void*, int>{&rec.svrkey, 4},
                       {&rec.svrmtype, 4},
                       {&rec.signorm, 2},
                       {&rec.sigforce, 2}}) {
            bool have = false;
            for (int i = 0; i < nview - 1; ++i) have |= view[i].c_addr == f.first;
            if (!have) add(f.first, f.second);
        }
    }
    // The last row that bldview counts is left out here, so that extra rows can follow; a single
    // closing row is added after the test for an empty list.
    std::vector<fieldview> all(view, view + nview - 1);
    std::free(view);
    all.insert(all.end(), extra.begin(), extra.end());
    if (all.empty()) {
        srccmd::say(SRC_USAGE_SUBSYSCHANGE);
        return 1;
    }
    all.push_back({nullptr, nullptr, 0});

    if (src_quib_init() == -1) {
        srccmd::say_db();
        return 1;
    }
    auto fail = [&](int code, const char* arg) {
        src_quib_terminate(1);
        if (code == -1)
            srccmd::say_db();
        else
            srccmd::say(code, arg);
        return 1;
    };
    if (!src_name_ok(o.oldname)) return fail(SRC_SUBSYS_MUSTEXIST, o.oldname);
    std::string byname = std::string("subsysname = '") + o.oldname + "'";
    void* r = quib_get_first(SRCsubsys_CLASS, byname.c_str(), &cur);
    if (r == QUIB_ERR_PTR) return fail(-1, nullptr);
    if (r == nullptr) return fail(SRC_SUBSYS_MUSTEXIST, o.oldname);
    // old keeps the state before the merge for the audit record, and its name for finishupdate;
    // tmp only receives the results of the clash searches.
    SRCsubsys old = cur, tmp;
    // Renaming to the present name is skipped, since the search would find the object itself.
    if (o.given('s', 1) && std::strcmp(rec.subsysname, cur.subsysname) != 0) {
        r = quib_get_first(SRCsubsys_CLASS,
                           (std::string("subsysname = '") + rec.subsysname + "'").c_str(), &tmp);
        if (r == QUIB_ERR_PTR) return fail(-1, nullptr);
        if (r != nullptr) return fail(SRC_NAME_EXISTS, nullptr);
    }
    if (o.given('t') && rec.synonym[0] != '\0' && std::strcmp(rec.synonym, cur.synonym) != 0) {
        r = quib_get_first(SRCsubsys_CLASS,
                           (std::string("synonym = '") + rec.synonym + "'").c_str(), &tmp);
        // A synonym must differ from the subsystem names as well as from the other synonyms. An
        // error from the first search is not null, so it skips the second and reaches the test
        // below.
        if (r == nullptr)
            r = quib_get_first(SRCsubsys_CLASS,
                               (std::string("subsysname = '") + rec.synonym + "'").c_str(), &tmp);
        if (r == QUIB_ERR_PTR) return fail(-1, nullptr);
        if (r != nullptr) return fail(SRC_SYNONYM_EXISTS, nullptr);
    }
    // Only the given fields replace the stored ones.
    for (const fieldview& f : all)
        if (f.c_addr != nullptr) std::memcpy(f.db_addr, f.c_addr, (size_t)f.size);
    if (quib_change_obj(SRCsubsys_CLASS, &cur) < 0) return fail(-1, nullptr);
    src_quib_auditlog("SRC_Subsyschange", 0, old.subsysname, SRCsubsys_CLASS, &cur, &old);
    finishupdate(old.subsysname, &cur);
    src_quib_terminate(1);
    srccmd::say(SRC_SUBSYS_CHANGED);
    return 0;
}
