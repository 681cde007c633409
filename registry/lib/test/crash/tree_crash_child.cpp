// The tree operations the crash harness interrupts, one per run:
//   tree_crash_child prepare ROOT   a tree with /d/t1, /d/e/t2, /s/t3 and /x
//   tree_crash_child OP ROOT        one operation (create, delete, rmdir,
//                                   move, replace, transaction)
//   tree_crash_child check ROOT     builds the tree afresh and prints every
//                                   entry and every table's rows; "BAD" lines
//                                   for a row without files or files without
//                                   a row
// Exit status 0 when the operation completed.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../tree_fixture.h"
#include "regengine/SRException.h"
#include "regengine/SRTree.h"

namespace {

// Opens the persistent tree at ROOT through a registry and then does one thing with it: builds the
// starting tree, changes it, or lists it. The operations rely on the paths and row names that
// prepare made, so prepare has to run on the same ROOT first. What an interrupted operation left
// shows in a later check run, which compares the tree's entries with the files in Data. Errors go
// to stderr and become status 1, while the listing goes to stdout.
treefx::Columns gTable;
sr_column_struct_t* const gColumns = gTable.c;
using treefx::AddRow;

int Fail(const char* what, int code) {
    std::fprintf(stderr, "%s: %d\n", what, code);
    return 1;
}

int Prepare(SRTree& tree) {
    // /d gets no call of its own; this one has to make it on the way to /d/e, as /d/t1 needs it.
    if (int rc = tree.createDirectory(SRString("/d/e"), 1)) return Fail("mkdir", rc);
    if (int rc = tree.createDirectory(SRString("/s"), 0)) return Fail("mkdir", rc);
    if (int rc = tree.createDirectory(SRString("/x"), 0)) return Fail("mkdir", rc);
    const char* tables[] = {"/d/t1", "/d/e/t2", "/s/t3"};
    for (int i = 0; i < 3; ++i) {
        SRReference<SRTable> t = tree.createTable(SRString(tables[i]), gColumns, 2);
        for (unsigned r = 0; r < 3; ++r) {
            // The letter tells the table and the digit the row: i = 1, r = 2 gives rb2, in
            // /d/e/t2. A listing so shows which table a row was made for, even after a move or
            // replace.
            const std::string name = std::string("r") + char('a' + i) + std::to_string(r);
            if (int rc = AddRow(*t, name.c_str(), r)) return Fail("add", rc);
        }
    }
    return 0;
}

// self refers to the same tree as the first parameter; copyResources takes it as an argument, so
// both paths of a copy lie in one tree.
int Operate(SRTree& tree, SRReference<SRTree> self, const std::string& op) {
    if (op == "create") {
        SRReference<SRTable> t = tree.createTable(SRString("/d/new"), gColumns, 2);
        return 0;
    }
    if (op == "delete") return tree.deleteTable(SRString("/d/t1"));
    if (op == "rmdir") return tree.deleteDirectory(SRString("/d"), 1);
    if (op == "move") return tree.copyResources(self, SRString("/d"), SRString("/x/d"), 1, 0);
    // Both tables exist after prepare, so the target already has rows of its own, unlike /x/d in
    // the move.
    if (op == "replace") {
        return tree.copyResources(self, SRString("/d/t1"), SRString("/s/t3"), 0, 1);
    }
    if (op == "transaction") {
        SRReference<SRTable> a = tree.tableReference(SRString("/d/t1"));
        SRReference<SRTable> b = tree.tableReference(SRString("/s/t3"));
        SRReference<SRTransaction> t = tree.transactionReference();
        char* names[2] = {const_cast<char*>("Name"), const_cast<char*>("Id")};
        qv_value_t v[2], w[2];
        qv_value_t* p[2] = {&v[0], &v[1]};
        qv_value_t* q[2] = {&w[0], &w[1]};
        v[0].ptr_char = const_cast<char*>("new1");
        v[1].val_uint32 = 7;
        w[0].ptr_char = const_cast<char*>("new3");
        w[1].val_uint32 = 8;
        a->addRow(t, names, p, 2, nullptr);
        b->addRow(t, names, q, 2, nullptr);
        // rc0 is the first row prepare put in /s/t3. After the commit that table holds rc1, rc2
        // and new3, and /d/t1 has new1 beside its three rows; a listing with only part of this
        // means the commit was split.
        b->deleteRows(t, const_cast<char*>("Name == $S"), "rc0");
        return t->commit();
    }
    // The 2 is only printed: Fail returns 1, so main reports the operation once more and exits
    // with 1.
    return Fail("unknown operation", 2);
}

int Check(SRLocalTree& tree, const std::string& root) {
    std::vector<std::pair<std::string, sr_entry_t>> entries;
    std::set<std::string> named;
    {
        // The guard lasts only for this block. The entries are copied out under it, and the tables
        // are opened after it has ended.
        SRResource::ReadOperation guard(&tree);
        SRTopologyTable::Iterator it(tree.topology(), SRString("/"));
        it.first(SRString());
        while (it++) {
            entries.emplace_back(it.getPath(), it.getType());
            if (it.getType() == SR_TABLE) named.insert(it.getPersistentPath());
        }
    }
    for (auto& [path, type] : entries) {
        std::printf("%s %d\n", path.c_str(), int(type));
        if (type != SR_TABLE) continue;
        // Caught per table, so one unreadable table gives a BAD line and the rest are still
        // listed.
        try {
            SRReference<SRTable> t = tree.tableReference(SRString(path.c_str()));
            SRReference<SRTable> all = t->select(nullptr, 1, nullptr);
            sr_table_metadata_t* md = nullptr;
            all->getTableMetadata(0, &md);
            for (unsigned r = 0; r < md->number_of_rows; ++r) {
                qv_value_t name{}, id{};
                all->getFieldByIndex(int(r), SRString("Name"), &name);
                all->getFieldByIndex(int(r), SRString("Id"), &id);
                std::printf("  %s=%u\n", name.ptr_char, id.val_uint32);
                // The name's text is released only after the print that uses it; the id is a plain
                // number and needs no release.
                SRTableDat::FreeField(QV_CHAR_PTR, name);
            }
            SRTable::FreeTableMetadata(md);
        } catch (const SRException& e) {
            std::printf("BAD %s cannot be read: %d\n", path.c_str(), e.code());
        }
    }
    // Every file in Data belongs to a named table.
    if (DIR* d = ::opendir((root + "/Data").c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n[0] == '.') continue;
            size_t at = 0;
            // Finds the fifth dot; what stands before it must be the persistent path of a table.
            // For a.b.c.d.e.x.0 that is index 9, giving a.b.c.d.e. A name with fewer than five
            // dots is reported as BAD.
            for (int k = 0; k < 5 && at != std::string::npos; ++k) at = n.find('.', at + 1);
            if (at == std::string::npos || named.count(n.substr(0, at)) == 0) {
                std::printf("BAD file %s names no table\n", n.c_str());
            }
        }
        ::closedir(d);
    }
    // BAD lines do not change the status, so a caller has to read the output to learn of them.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string op = argv[1], root = argv[2];
    try {
        // Declared before the tree reference, so it is destroyed after it.
        SRRegistry registry(SRString("crash"));
        SRReference<SRTree> tree = registry.persistentTreeReference(SRString(root.c_str()), 1);
        if (op == "prepare") return Prepare(*tree);
        if (op == "check") return Check(*dynamic_cast<SRLocalTree*>(tree.get()), root);
        const int rc = Operate(*tree, tree, op);
        return rc == 0 ? 0 : Fail(op.c_str(), rc);
    } catch (const SRException& e) {
        return Fail("SRException", e.code());
    }
}
