// The tests' rows of the daemon's registry tables, written through the
// framework's tables with the daemon's own column definitions.
#include "auditreg.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "AuditLog.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "telk_base/CException.h"

namespace auditreg {

namespace {

// Fills and counts the daemon's log and template rows in the local registry tree. store() runs
// Store inside a handler that turns framework errors into std::runtime_error, while rows() lets
// them through as thrown. Both mount the tree, open a table through Table, close it and unmount,
// in that order.
const char kTree[] = "/var/qv/IW/registry/local_tree";

// A handle of the class with distinct id words.
qv_resource_handle_t Handle(uint16_t classId, uint32_t n) {
    // n goes into two id words, so handles of one class differ whenever n does; n = 1 gives
    // 0x7e570001 as the first word.
    qv_resource_handle_t h{};
    h.header_halves[0] = classId;
    h.id = qv_resource_id_t{0x7e570000u + n, n, 0x5eed, classId};
    return h;
}

qv_value_t U32(uint32_t v) {
    qv_value_t x{};
    x.val_uint32 = v;
    return x;
}
qv_value_t Str(const std::string& s) {
    qv_value_t x{};
    // Borrows the string's characters, so the string must outlive the value and stay unchanged.
    // Store passes members of its arguments, which live through the addRowV calls.
    x.ptr_char = const_cast<char*>(s.c_str());
    return x;
}

// N is deduced from the definition array, so the column count follows the daemon's definitions
// without an edit here.
template <class Def, unsigned N>
telk_rmf::RMBaseTable* Table(telk_rmf::RMTree& tree, const char* path, Def (&defs)[N]) {
    return telk_rmf::RMCreateResourceTable(&tree, path, defs, N, "ResourceHandle", nullptr);
}

}  // namespace

namespace {

// A framework error as a test reads it: its message text.
[[noreturn]] void Rethrow(const char* step) {
    // The bare throw raises the exception being handled again to find its type, so this may only
    // be called from a catch handler. Other exception types pass through unchanged.
    try {
        throw;
    } catch (telk_base::CErrorException& e) {
        std::string text = std::string(step) + ": " + e.what();
        cu_error_t* err = e.getError();
        char* msg = nullptr;
        if (err != nullptr && cu_get_errmsg_1(err, &msg) == 0 && msg != nullptr) {
            // The message is copied into text before its buffer is released.
            text += ": " + std::string(msg);
            cu_rel_errmsg_1(msg);
        }
        cu_rel_error_1(err);
        throw std::runtime_error(text);
    }
}

void Store(const std::vector<Log>& logs, const std::vector<Template>& templates);

}  // namespace

void store(const std::vector<Log>& logs, const std::vector<Template>& templates) {
    try {
        Store(logs, templates);
    } catch (...) {
        Rethrow("auditreg::store");
    }
}

namespace {

void Store(const std::vector<Log>& logs, const std::vector<Template>& templates) {
    telk_rmf::RMTree tree(kTree);
    tree.mountTree();
    telk_rmf::RMBaseTable* lt = Table(tree, "/Zyb/AuditLog/Resources", logkeepd::kAuditLogAttrs);
    // Runs on across both tables, so with two logs the first template gets number 3.
    uint32_t n = 0;
    for (const Log& l : logs) {
        qv_resource_handle_t h = Handle(40, ++n);
        qv_value_t handle{};
        handle.ptr_rsrc_handle = &h;
        qv_value_t name = Str(l.name), cat = Str(l.catalogue), set = U32(l.messageSet),
                   desc = U32(l.descriptionId), ret = U32(l.retention), max = U32(l.maxSize),
                   id = U32(l.subsystemId);
        // The leading 8 counts the groups of name, value pointer and type that follow. The
        // arguments are variadic, so the compiler does not check it: a new column needs a new
        // group and a higher count.
        lt->addRowV(8, "ResourceHandle", &handle, int(QV_RSRC_HANDLE_PTR), "Name", &name,
                    int(QV_CHAR_PTR), "MessageCatalog", &cat, int(QV_CHAR_PTR), "MessageSet", &set,
                    int(QV_UINT32), "DescriptionId", &desc, int(QV_UINT32), "RetentionPeriod", &ret,
                    int(QV_UINT32), "MaxSize", &max, int(QV_UINT32), "SubsystemId", &id,
                    int(QV_UINT32));
    }
    tree.closeTable(lt);
    telk_rmf::RMBaseTable* tt =
        Table(tree, "/Zyb/AuditLogTemplate/Resources", logkeepd::kTemplateAttrs);
    for (const Template& t : templates) {
        qv_resource_handle_t h = Handle(41, ++n);
        qv_value_t handle{};
        handle.ptr_rsrc_handle = &h;
        // FieldDefinitions: one structured data of seven elements a field.
        std::vector<qv_structured_data_t*> sds;
        // The 7 counts pairs of type and value. The field's name fills the first and fourth
        // elements, its type code the second and its properties the seventh.
        for (const Field& f : t.fields)
            sds.push_back(telk_rmf::RMMakeSdImm(
                7, unsigned(QV_CHAR_PTR), f.name.c_str(), unsigned(QV_UINT32), f.type,
                unsigned(QV_UINT32), 0u, unsigned(QV_CHAR_PTR), f.name.c_str(), unsigned(QV_UINT32),
                0u, unsigned(QV_CHAR_PTR), "", unsigned(QV_UINT32), f.properties));
        // Sized for one element more than there are fields, so a template without fields still
        // gets a whole array; calloc leaves the unused element zero.
        auto* fields = static_cast<qv_array_t*>(
            std::calloc(1, sizeof(qv_array_t) + sizeof(qv_value_t) * (sds.size() + 1)));
        fields->element_count = uint32_t(sds.size());
        for (size_t i = 0; i < sds.size(); ++i) fields->elements[i].ptr_sd = sds[i];
        qv_value_t fv{};
        fv.ptr_array = fields;
        qv_value_t log = Str(t.log), id = U32(t.id), fid = U32(t.formatId), ftext = Str(t.format),
                   ins = U32(t.inserts);
        tt->addRowV(7, "ResourceHandle", &handle, int(QV_RSRC_HANDLE_PTR), "Subsystem", &log,
                    int(QV_CHAR_PTR), "TemplateId", &id, int(QV_UINT32), "FieldDefinitions", &fv,
                    int(QV_SD_PTR_ARRAY), "FormatMessageId", &fid, int(QV_UINT32),
                    "FormatMessageText", &ftext, int(QV_CHAR_PTR), "InsertCount", &ins,
                    int(QV_UINT32));
        // Freed only after addRowV has returned, since the row's value reaches these blocks
        // through the array's pointers.
        for (qv_structured_data_t* sd : sds) std::free(sd);
        std::free(fields);
    }
    tree.closeTable(tt);
    tree.unmountTree();
}

}  // namespace

int rows(const std::string& cls) {
    telk_rmf::RMTree tree(kTree);
    tree.mountTree();
    // Any name other than "AuditLog" counts the template table.
    telk_rmf::RMBaseTable* t =
        cls == "AuditLog"
            ? Table(tree, "/Zyb/AuditLog/Resources", logkeepd::kAuditLogAttrs)
            : Table(tree, "/Zyb/AuditLogTemplate/Resources", logkeepd::kTemplateAttrs);
    telk_rmf::RMTableMetadata* m = t->getMetadata(0);
    // Read before the metadata is released; -1 tells missing metadata from an empty table, which
    // gives 0.
    const int n = m != nullptr ? m->number_of_rows : -1;
    t->freeMetadata(m);
    tree.closeTable(t);
    tree.unmountTree();
    return n;
}

}  // namespace auditreg
