// The table operations the table-level crash test interrupts, shared by the
// child that runs one of them and the test that prepares and checks tables.
#ifndef REGENGINE_TEST_TABLE_OPS_H
#define REGENGINE_TEST_TABLE_OPS_H

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "regengine/SRLock.h"
#include "regengine/sr_table_dat.h"

namespace tablecrash {

inline SRString S(const char* s) { return SRString(s); }

inline qv_value_t Text(const char* s) {
    qv_value_t v{};
    v.ptr_char = const_cast<char*>(s);
    return v;
}

inline qv_value_t Int(int32_t i) {
    qv_value_t v{};
    v.val_int32 = i;
    return v;
}

// Rows "k00".."k(n-1)" with Value i and a Note of `noteLength` bytes.
inline int AddRows(SRTableDat& t, int from, int to, size_t noteLength) {
    for (int i = from; i < to; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "k%02d", i);
        std::string note(noteLength, char('a' + i % 26));
        qv_value_t n = Text(name), v = Int(i), x = Text(note.c_str());
        char* names[] = {const_cast<char*>("Name"), const_cast<char*>("Value"),
                         const_cast<char*>("Note")};
        qv_value_t* values[] = {&n, &v, &x};
        if (int rc = t.addRow(names, values, 3, 0, 0)) return rc;
    }
    return 0;
}

// The table every operation but "create" starts from: three columns, ten
// rows whose notes leave the variable map just below compaction.
inline void Prepare(const std::string& base) {
    SRTableDat t(S("Crash"), SR_PERSISTENT, S(base.c_str()), nullptr, nullptr, 0);
    if (t.checkpoint(1, 0)) throw std::string("checkpoint");
    sr_column_struct_t cols[3] = {};
    cols[0] = {const_cast<char*>("Name"), QV_CHAR_PTR, SR_PRIMARY_KEY, {}, nullptr, 0};
    cols[1] = {const_cast<char*>("Value"), QV_INT32, SR_STANDARD, Int(-1), nullptr, 0};
    cols[2] = {const_cast<char*>("Note"), QV_CHAR_PTR, SR_STANDARD, Text("-"), nullptr, 0};
    if (t.addColumns(cols, 3, 1) || AddRows(t, 0, 10, 300)) throw std::string("prepare");
    if (t.synchronize()) throw std::string("synchronize");
}

// One operation in one write bracket under the table's lock.  0 when it
// committed.
inline int Run(const std::string& op, const std::string& base) {
    if (op == "create") {
        SRTableDat t(S("Crash"), SR_PERSISTENT, S(base.c_str()), nullptr, nullptr, 0);
        return 0;
    }
    SRRWLock lock(::strdup((base + ".lock").c_str()));
    SRTableDat t(S(base.c_str()), nullptr, nullptr);
    if (op == "unflatten") {
        // Another table's image replaces the whole table.
        SRTableDat other(nullptr, nullptr);
        if (int rc = other.checkpoint(7, 1)) return rc;
        sr_column_struct_t cols[3] = {};
        cols[0] = {const_cast<char*>("Name"), QV_CHAR_PTR, SR_PRIMARY_KEY, {}, nullptr, 0};
        cols[1] = {const_cast<char*>("Value"), QV_INT32, SR_STANDARD, Int(5), nullptr, 0};
        cols[2] = {const_cast<char*>("Note"), QV_CHAR_PTR, SR_STANDARD, Text("o"), nullptr, 0};
        if (int rc = other.addColumns(cols, 3, 1)) return rc;
        if (int rc = AddRows(other, 40, 60, 2000)) return rc;
        std::vector<char> image(SRTableDat::Sizeof(&other));
        SRTableDat::Flatten(&other, image.data());
        if (int rc = lock.lockWrite()) return rc;
        SRTableDat::Unflatten(&t, image.data(), "Unflattened");
        return lock.unlockWrite();
    }
    if (int rc = lock.lockWrite()) return rc;
    int rc = t.checkpoint(1, 0);
    if (rc == 0) {
        if (op == "addrow") {
            rc = AddRows(t, 10, 12, 5000);  // the variable map grows
        } else if (op == "setfields") {
            qv_value_t key = Text("k03"), v = Int(333), note = Text("a new note, longer than before "
                                                                    "and longer again, to move");
            char* names[] = {const_cast<char*>("Value"), const_cast<char*>("Note")};
            qv_value_t* values[] = {&v, &note};
            rc = t.setFieldsByKey(key, names, 2, values);
        } else if (op == "addcolumn") {
            sr_column_struct_t c = {const_cast<char*>("Extra"), QV_CHAR_PTR, SR_STANDARD,
                                    Text("extra default"), nullptr, 0};
            rc = t.addColumns(&c, 1, 1);
        } else if (op == "deleterows") {
            rc = t.deleteRows(const_cast<char*>("Value > 2 && Value < 8"));
        } else if (op == "compaction") {
            // Short notes in place of long ones: half the variable map dies
            // and is compacted, and the commit shrinks the files.
            for (int i = 0; i < 10 && rc == 0; ++i) {
                char name[8];
                std::snprintf(name, sizeof name, "k%02d", i);
                qv_value_t key = Text(name), note = Text("short");
                rc = t.setFieldByKey(key, S("Note"), &note, 0, 0);
            }
        } else {
            rc = 2;
        }
    }
    if (rc == 0) {
        rc = t.synchronize();
    } else {
        t.recover();
    }
    lock.unlockWrite();
    return rc;
}

// The committed contents as the dump shows them, or "" with the code.
inline std::string Dump(const std::string& base, int& code) {
    try {
        SRTableDat t(S(base.c_str()), nullptr, nullptr);
        code = t.obtainCurrentMaps();
        if (code) return "";
        std::ostringstream out;
        t.dump(out);
        return out.str();
    } catch (const SRException& e) {
        code = e.code();
        return "";
    }
}

}  // namespace tablecrash

#endif
