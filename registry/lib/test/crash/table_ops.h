// Table-level operations the crash harness interrupts, each one write of a
// persistent table, and the table each starts from.
#ifndef REGENGINE_TEST_CRASH_TABLE_OPS_H
#define REGENGINE_TEST_CRASH_TABLE_OPS_H

#include <string>

#include "../table_fixture.h"
#include "regengine/SRException.h"

namespace tablecrash {

using namespace tabletest;

inline const char* const kOperations[] = {"create",     "addrow",     "setfields", "addcolumn",
                                          "deleterows", "compaction", "unflatten"};

inline void Check(int rc, const char* what) {
    if (rc != 0) throw std::string(what) + " " + std::to_string(rc);
}

inline std::string RowName(int i) { return "row" + std::to_string(1000 + i); }

inline void SetNote(SRTableDat& t, int i, const std::string& note) {
    const std::string name = RowName(i);
    qv_value_t key = text(name.c_str()), v = text(note.c_str());
    Check(t.setFieldByKey(key, str("Note"), &v, 0, 0), "setFieldByKey");
}

// Name (key), Value, Note (text) and 40 rows; two commits, so that the two
// copies of each map hold different versions.
inline void Prepare(const std::string& base, const std::string& op) {
    if (op == "create") return;
    SRTableDat t(str("T"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 0);
    Check(t.checkpoint(1, 0), "checkpoint");
    Check(addNameValueColumns(t), "addColumns");
    sr_column_struct_t note[] = {column("Note", QV_CHAR_PTR, SR_STANDARD, text("none"))};
    Check(t.addColumns(note, 1, 1), "addColumns");
    for (int i = 0; i < 40; ++i) Check(addNameValueRow(t, RowName(i).c_str(), i), "addRow");
    Check(t.synchronize(), "synchronize");
    Check(t.checkpoint(1, 0), "checkpoint");
    for (int i = 0; i < 40; ++i)
        SetNote(t, i, std::string(op == "compaction" ? 300 : 5, 'a' + i % 26));
    Check(t.synchronize(), "synchronize");
}

inline void Run(const std::string& base, const std::string& op) {
    if (op == "create") {
        SRTableDat t(str("T"), SR_PERSISTENT, str(base.c_str()), nullptr, nullptr, 7);
        return;
    }
    SRTableDat t(str(base.c_str()), nullptr, nullptr);
    if (op == "unflatten") {
        SRTableDat source(nullptr, nullptr);
        Check(source.checkpoint(1, 0), "checkpoint");
        Check(addNameValueColumns(source), "addColumns");
        for (int i = 0; i < 300; ++i)
            Check(addNameValueRow(source, RowName(i).c_str(), -i), "addRow");
        Check(source.synchronize(), "synchronize");
        std::string image(SRTableDat::Sizeof(&source), '\0');
        SRTableDat::Flatten(&source, image.data());
        SRTableDat::Unflatten(&t, image.data(), "Unflattened");
        return;
    }
    Check(t.checkpoint(1, 0), "checkpoint");
    if (op == "addrow") {
        Check(addNameValueRow(t, "added", 5), "addRow");
    } else if (op == "setfields") {
        for (int i = 0; i < 40; i += 3) {
            const std::string name = RowName(i);
            qv_value_t key = text(name.c_str()), v = int32(-i);
            Check(t.setFieldByKey(key, str("Value"), &v, 0, 0), "setFieldByKey");
            SetNote(t, i, std::string(100 + i, 'x'));
        }
    } else if (op == "addcolumn") {
        qv_value_t def{};
        def.val_int64 = 77;
        sr_column_struct_t extra[] = {column("Extra", QV_INT64, SR_STANDARD, def)};
        Check(t.addColumns(extra, 1, 1), "addColumns");
    } else if (op == "deleterows") {
        Check(t.deleteRows("Value > 10"), "deleteRows");
    } else if (op == "compaction") {
        for (int i = 0; i < 40; ++i) SetNote(t, i, "n");
    }
    Check(t.synchronize(), "synchronize");
}

// Step `step` of a writer streaming commits: row1000's Value becomes the
// step and one row's Note a text of a length that varies with it.
inline std::string StreamNote(unsigned step) {
    return std::string(1 + step * 37 % 500, char('a' + step % 26));
}

inline void StreamStep(SRTableDat& t, unsigned step) {
    Check(t.checkpoint(1, 0), "checkpoint");
    const std::string name = RowName(0);
    qv_value_t key = text(name.c_str()), v = int32(int32_t(step));
    Check(t.setFieldByKey(key, str("Value"), &v, 0, 0), "setFieldByKey");
    SetNote(t, int(step % 40), StreamNote(step));
    Check(t.synchronize(), "synchronize");
}

// The step a streamed table holds, checked against its note; 0 when the
// table does not read back as a whole step.
inline unsigned StreamedStep(const std::string& base) {
    SRTableDat t(str(base.c_str()), nullptr, nullptr);
    if (t.obtainCurrentMaps() != 0) return 0;
    const int32_t step = valueOf(t, RowName(0).c_str());
    if (step <= 0) return 0;
    const std::string name = RowName(step % 40);
    qv_value_t key = text(name.c_str()), note{};
    if (t.getFieldByKey(key, str("Note"), &note) != 0) return 0;
    const bool whole = StreamNote(unsigned(step)) == note.ptr_char;
    SRTableDat::FreeField(QV_CHAR_PTR, note);
    return whole ? unsigned(step) : 0;
}

// The dump of the committed table; "" with the code when it cannot be read.
inline std::string Dump(const std::string& base, int& code) {
    try {
        SRTableDat t(str(base.c_str()), nullptr, nullptr);
        code = t.obtainCurrentMaps();
        return code == 0 ? dumpOf(t) : "";
    } catch (const SRException& e) {
        code = e.code();
        return "";
    }
}

}  // namespace tablecrash

#endif
