// Zyb.Program: its tables, the resources and their process-id lists,
// define and undefine, and the implicit resources of match-set monitors.
#include "Program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTree.h"
#include "telk_base/CException.h"

namespace sysinfod {

using telk_rmf::lockRccp;
using telk_rmf::lockRcp;
using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/HostRM/Program";
const uint32_t kOne = 1;
constexpr uint64_t kVar = 0x2;  // every attribute of the class is of variety 1

// Catalogue numbers of the definition's own errors.
constexpr int kMsgNotAtDefine = 2;
constexpr int kMsgRequired = 13;
constexpr unsigned kTrProgram = 109;

// The two tests split the attributes of a definition: Name and ProgramName must be given, while
// the handle, Variety and Origin are filled in by defineResourceInt and refused from outside.
// NodeIDs and Filter are optional.
constexpr bool Required(int id) { return id == kProgName || id == kProgProgramName; }
constexpr bool NotAllowed(int id) {
    return id == kProgHandle || id == kProgVariety || id == kProgOrigin;
}

// The selections that name exactly one program, each with the attributes it
// names (bit 1 << id); " " stands for any string.
struct Pattern {
    unsigned mask;
    const char* text;
};
// ProgramName has id 4 and so bit 16, Filter has 32, Variety 4 and NodeIDs 8. The mask 28 is thus
// 4 + 8 + 16: Variety, NodeIDs and ProgramName.
const Pattern kPatterns[8] = {
    {16, "ProgramName == \" \""},
    {48, "ProgramName == \" \" && Filter == \" \""},
    {24, "(NodeIDs |< {1}) && (ProgramName == \" \")"},
    {56, "(NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {20, "(Variety |< {1}) && (ProgramName == \" \")"},
    {52, "(Variety |< {1}) && (ProgramName == \" \" && Filter == \" \")"},
    {28, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \")"},
    {60, "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == \" \" && Filter == \" \")"}};
constexpr unsigned kNamesFilter = 1u << kProgFilter;

constexpr unsigned kSelectFlags = CU_EXPR_CLIENT | CU_EXPR_KEEP;

// The names a single-program selection may use, each once.
int Validate2(void* context, char* name, unsigned int, unsigned int parent, cu_validate_data* out) {
    // The compiler of the expression gets the id and type found here through out; ProbedString
    // later asks for a value by that same id. The context gathers one bit for each name used.
    static const struct {
        const char* name;
        int id;
        qv_data_type_t type;
    } kNames[4] = {{"ProgramName", kProgProgramName, QV_CHAR_PTR},
                   {"Filter", kProgFilter, QV_CHAR_PTR},
                   {"Variety", kProgVariety, QV_UINT32},
                   {"NodeIDs", kProgNodeIDs, QV_UINT64_ARRAY}};
    auto* mask = static_cast<unsigned*>(context);
    if (parent != 0xFFFFFFFFu || name == nullptr) return -1;
    for (const auto& n : kNames) {
        if (std::strcmp(name, n.name) != 0) continue;
        const unsigned bit = 1u << n.id;
        // A repeated name ends the compilation, since a selection such as ProgramName == "a" &&
        // ProgramName == "b" has none of the eight forms. match then leaves it to the framework.
        if ((*mask & bit) != 0) return -1;
        *mask |= bit;
        out->id = uint32_t(n.id);
        out->type = n.type;
        return 0;
    }
    return -1;
}

// The one non-empty string a probe of `id` allows, or "" (not usable);
// rc is the probe's result.
std::string ProbedString(const cu_expr_t* expr, uint32_t id, int* rc) {
    cu_probe_t* p = nullptr;
    *rc = cu_probe_expr_1(expr, 0, id, &p);
    std::string s;
    // Only a plain list of exactly one string counts. A complement, another type or several values
    // give the empty string with rc still 0, which match treats as not its own case.
    if (*rc == 0 && p != nullptr && p->complement == 0 && p->data_type == QV_CHAR_PTR_ARRAY &&
        p->count == 1) {
        // The probe stores the string inside its own block: the value is a byte offset counted
        // from the count field, not a pointer. The text is copied before the block is freed.
        const char* text = reinterpret_cast<const char*>(&p->count) + p->values[0].val_uint32;
        s = text;
    }
    std::free(p);
    return s;
}

// The caller owns the error returned and must release it with cu_rel_error_1.
cu_error_t* CommonError(int id, const char* method) {
    cu_error_t* err = nullptr;
    telk_rmf::RMPkgCommonError(id, nullptr, &err, method);
    rmshell::traceError(method, err);
    return err;
}

// `text` in single quotes as the expression language reads it, its quotes
// and backslashes escaped: any client that may monitor the class picks an
// implicit resource's program and filter, and pasted in as they were, one
// such Name read as another selection's (the Name of the program "x' &&
// Filter == 'f" was that of the program "x" under the filter "f").
std::string Quoted(const std::string& text) {
    // The backslash needs escaping as much as the quote: a text ending in one would otherwise
    // swallow the closing quote. The text it's becomes 'it\'s'.
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The value points into text, so the string must outlive it unchanged. The non-const reference
// also keeps temporaries from being passed.
rm_attribute_value_t TextValue(int id, std::string& text) {
    rm_attribute_value_t v{};
    v.rm_attribute_id = id;
    v.rm_data_type = QV_CHAR_PTR;
    v.rm_value.ptr_char = text.data();
    return v;
}

// Owns the three allocated fields of one table row, so they are freed on each way out of a loop
// pass, whether by continue or by exception. origin is a plain number and needs no release.
struct Row {
    qv_value_t handle{}, prog{}, filter{}, origin{};
    ~Row() {
        std::free(handle.ptr_rsrc_handle);
        std::free(prog.ptr_char);
        std::free(filter.ptr_char);
    }
};

}  // namespace

// ---- tables ------------------------------------------------------------------------

telk_rmf::RMPersAttrDefs kProgramClassAttrs[1] = {
    {"Variety", QV_UINT32, nullptr, &kOne, 1, 0x20, kVar}};

// The position in this table is the attribute id: definitions look up names and types with
// defs[id], and the bits in kPatterns follow from it. Reordering the rows means changing the kProg
// constants and those masks too.
telk_rmf::RMPersAttrDefs kProgramAttrs[kProgPersCount] = {
    {"Name", QV_CHAR_PTR, nullptr, nullptr, 0, 0x27, kVar},
    {"ResourceHandle", QV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, kVar},
    {"Variety", QV_UINT32, nullptr, nullptr, 0, 0x32, kVar},
    {"NodeIDs", QV_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, kVar},
    {"ProgramName", QV_CHAR_PTR, nullptr, nullptr, 0, 0x27, kVar},
    {"Filter", QV_CHAR_PTR, nullptr, nullptr, 0, 0x2b, kVar},
    {"Origin", QV_UINT32, nullptr, nullptr, 0, 0x33, kVar}};

// The position is again the id: reports below use 0 for ResourceDefined and 1 for
// ResourceUndefined.
telk_rmf::RMDynAttrDefs kProgramClassDyn[3] = {
    {"ResourceDefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVar},
    {"ResourceUndefined", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVar},
    {"ConfigChanged", QV_NONE, nullptr, VIZ_QUANTUM, 0, kVar}};

// Processes is a structured value of four elements, built in reportDynAttributeValues: current
// count, previous count, the current list of pids and the list of changed ones.
telk_rmf::RMDynAttrDefs kProgramDyn[kProgDynCount] = {
    {"ConfigChanged", QV_UINT32, nullptr, VIZ_STATE, 0, kVar},
    {"Processes", QV_SD_PTR, nullptr, VIZ_STATE, 1, kVar}};

// Built at the first call and then shared by the class and its resources.
const rmshell::ClassAttrs& programAttrs() {
    static const rmshell::ClassAttrs attrs{
        rmshell::AttrTable(kProgramClassAttrs), rmshell::AttrTable(kProgramAttrs),
        rmshell::AttrTable(kProgramClassDyn), rmshell::AttrTable(kProgramDyn)};
    return attrs;
}

// ---- process-id lists ----------------------------------------------------------------

void PidList::release() {
    // Leaves the list as good as new: with capacity 0 the next insertion starts again with room
    // for 8.
    std::free(array);
    array = nullptr;
    capacity = 0;
}

namespace {
// The place of `value` in the ascending list: its index, *found when equal.
uint32_t Place(const qv_array_t* a, int64_t value, bool* found) {
    // Binary search over the half-open range lo to hi. A null array has length 0 and gives place
    // 0. When the value is absent, the result is where it belongs: 25 in {10, 20, 30} gives 2, so
    // 30 would move up.
    uint32_t lo = 0, hi = a != nullptr ? a->element_count : 0;
    *found = false;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int64_t v = a->elements[mid].val_int64;
        if (v == value) {
            *found = true;
            return mid;
        }
        if (v < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}
// The array is a header with its elements behind it, so its size is the offset of the first
// element plus the slots.
size_t ArrayBytes(uint32_t capacity) {
    return offsetof(qv_array_t, elements) + sizeof(qv_value_t) * capacity;
}
}  // namespace

// Returns 1 when the value was added and 0 when it was already listed. The list stays ascending
// and free of duplicates, which Place depends on.
int insertInt64ArrayElm(PidList& list, int64_t value) {
    bool found;
    const uint32_t at = Place(list.array, value, &found);
    if (found) return 0;
    const uint32_t n = list.count();
    if (list.array != nullptr && n < list.capacity) {
        std::memmove(&list.array->elements[at + 1], &list.array->elements[at],
                     sizeof(qv_value_t) * (n - at));
    } else {
        // Capacity goes 8, 16, 32 and so on. The new array is complete before the old one is
        // freed, so a failed malloc leaves the list as it was.
        const uint32_t cap = list.capacity == 0 ? 8 : list.capacity * 2;
        auto* grown = static_cast<qv_array_t*>(std::malloc(ArrayBytes(cap)));
        if (grown == nullptr)
            throw RMOperError("insertInt64ArrayElm", __LINE__, kFile, "malloc", ENOMEM);
        std::memset(grown, 0, offsetof(qv_array_t, elements));
        // Copies the old values around a gap at the new place: with three values and at = 1, one
        // goes before the gap and two after it. The test also keeps a null array from being read
        // at the first insertion.
        if (n > 0) {
            std::memcpy(&grown->elements[0], &list.array->elements[0], sizeof(qv_value_t) * at);
            std::memcpy(&grown->elements[at + 1], &list.array->elements[at],
                        sizeof(qv_value_t) * (n - at));
        }
        std::free(list.array);
        list.array = grown;
        list.capacity = cap;
    }
    list.array->elements[at].val_int64 = value;
    list.array->element_count = n + 1;
    return 1;
}

// Returns 1 when the value was removed and 0 when it was not listed. The memory is kept for later
// insertions; for the last element the move covers zero bytes.
int removeInt64ArrayElm(PidList& list, int64_t value) {
    bool found;
    const uint32_t at = Place(list.array, value, &found);
    if (!found) return 0;
    const uint32_t n = list.count();
    std::memmove(&list.array->elements[at], &list.array->elements[at + 1],
                 sizeof(qv_value_t) * (n - at - 1));
    list.array->element_count = n - 1;
    return 1;
}

// ---- the resource ------------------------------------------------------------------

namespace {
// The name validator of a filter: the filter variables, each adding its bit.
int ValidateFilter(void* context, char* name, unsigned int, unsigned int parent,
                   cu_validate_data* out) {
    // The position here is both the variable's id and its bit: a filter using user and exec gives
    // 2 + 8 = 10. Unlike in Validate2, a name may occur more than once, as in user == "a" || user
    // == "b".
    static const struct {
        const char* name;
        qv_data_type_t type;
    } kVars[kFilterVarCount] = {{"ruser", QV_CHAR_PTR},
                                {"user", QV_CHAR_PTR},
                                {"args", QV_CHAR_PTR_ARRAY},
                                {"exec", QV_INT32}};
    if (parent != 0xFFFFFFFFu || name == nullptr) return -1;
    for (int id = 0; id < kFilterVarCount; ++id)
        if (std::strcmp(name, kVars[id].name) == 0) {
            *static_cast<unsigned*>(context) |= 1u << id;
            out->id = uint32_t(id);
            out->type = kVars[id].type;
            return 0;
        }
    return -1;
}

// Returns the text unchanged when there is no HostRMRmcp to convert it. The argument must not be
// null.
std::string ToSys(const char* utf8) {
    char* out = nullptr;
    HostRMRmcp* rmcp = hostRmcp();
    if (rmcp == nullptr) return utf8;
    const int rc = rmcp->convUtf8ToSys(utf8, &out);
    if (rc != 0 || out == nullptr)
        throw RMOperError("ProgramRcp::ProgramRcp", __LINE__, kFile, "convUtf8ToSys", rc);
    std::string s(out);
    std::free(out);
    return s;
}
}  // namespace

ProgramRcp::ProgramRcp(const qv_resource_handle_t* handle, ProgramRccp* rccp, const char* progName,
                       const char* filter, uint32_t origin)
    : rmshell::StdRcp(handle, rccp, 1, programAttrs(), stdErrors()),
      itsRccp(rccp),
      itsOrigin(origin) {
    // Both forms are kept: the UTF-8 text is what findImplicit compares with a selection, and the
    // converted filter is what gets compiled. A null name becomes an empty one.
    itsNameUtf8 = progName != nullptr ? progName : "";
    itsName = ToSys(itsNameUtf8.c_str());
    // A null filter and an empty one are told apart: the empty one sets itsHasFilter and is
    // stored, yet compiles to no expression. A filter that does not compile makes the constructor
    // throw.
    if (filter != nullptr) {
        itsHasFilter = true;
        itsFilterUtf8 = filter;
        itsFilter = ToSys(filter);
        if (!itsFilter.empty() && cu_comp_expr_1(itsFilter.c_str(), CU_EXPR_CLIENT, ValidateFilter,
                                                 &itsVars, &itsExpr) != 0) {
            itsExpr = nullptr;
            throw telk_base::CErrorException();
        }
    }
}

ProgramRcp::~ProgramRcp() {
    // The program must leave the hash before its memory goes, and the hash belongs to the class,
    // hence the class lock. A program that is not in the hash takes no lock here.
    if (itsInHash && itsRccp != nullptr) {
        lockRccp hold(itsRccp);
        itsRccp->removeProgHash(this);
    }
    itsCurrent.release();
    itsChange.release();
    cu_free_expr_1(itsExpr);
}

// Counts the match sets served by this resource, one for each ImplicitSet record pointing at it.
int ProgramRcp::incRefCnt() {
    lockRcp hold(this);
    return ++itsRefCnt;
}

int ProgramRcp::decRefCnt() {
    lockRcp hold(this);
    // The count stops at 0, so a surplus call cannot make it negative.
    if (itsRefCnt > 0) --itsRefCnt;
    return itsRefCnt;
}

// A pending change of the other kind goes out first only when this one
// changes the list: the scan offers every process of a bucket to each of its
// programs (those already listed, and those of other names), and flushing
// for each such offer sent one report per pid where one scan's changes were
// to make one.
int ProgramRcp::addPid(pid_t pid) {
    // Returns 1 when the list changed. With Processes monitored, adding 7 and 9 collects the
    // change {7, 9}; removing 7 afterwards first reports those two as added and then starts the
    // new change {7} as removed.
    bool listed;
    Place(itsCurrent.array, pid, &listed);
    if (listed) return 0;
    if (itsChangeKind == kRemoved) flushPidChanges();
    insertInt64ArrayElm(itsCurrent, pid);
    insertInt64ArrayElm(itsChange, pid);
    itsChangeKind = kAdded;
    return 1;
}

int ProgramRcp::removePid(pid_t pid) {
    bool listed;
    Place(itsCurrent.array, pid, &listed);
    if (!listed) return 0;
    if (itsChangeKind == kAdded) flushPidChanges();
    removeInt64ArrayElm(itsCurrent, pid);
    // The change list records which pids were affected, so a removed pid is inserted here.
    // itsChangeKind says in which direction.
    insertInt64ArrayElm(itsChange, pid);
    itsChangeKind = kRemoved;
    return 1;
}

// Without a response object the report goes out as a notification. It also empties the change
// list, provided Processes is being monitored.
void ProgramRcp::flushPidChanges() {
    if (itsChangeKind == kNone) return;
    int id = kProgProcesses;
    reportDynAttributeValues(&id, 1, nullptr);
}

// The class lock is held throughout, so the first values sent match the lists as monitoring
// begins. A bad id gets its own error and the others go on; a repeated one is served once.
void ProgramRcp::startMonitoringResourceAttrs(telk_rmf::RMAttributeValueResponse* resp,
                                              rm_monitoring_data_t* data, unsigned int count) {
    lockRccp hold(itsRccp);
    std::vector<int> started;
    rmshell::SeenSet seen(kProgDynCount);
    for (unsigned i = 0; i < count; ++i) {
        const int id = data[i].rm_attribute_id;
        if (id < 0 || id >= kProgDynCount) {
            cu_error_t* err = hostError("startMonitoringResourceAttrs", 0x18000, kMsgAttrInvalid);
            resp->attributeValueErrorResponse(id, err);
            cu_rel_error_1(err);
            continue;
        }
        if (seen.seenBefore(id)) continue;
        // beginMonitoringProgram runs only when the flag is still off, and before it is set. If it
        // throws, the flag stays off, so a later stop does not call endMonitoringProgram without a
        // matching start.
        if (id == kProgProcesses && !testMonitoringFlag(id)) {
            try {
                beginMonitoringProgram();
            } catch (std::exception& e) {
                cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
                resp->attributeValueErrorResponse(id, err);
                cu_rel_error_1(err);
                continue;
            }
        }
        setMonitoringFlag(id);
        started.push_back(id);
    }
    if (!started.empty()) reportDynAttributeValues(started.data(), unsigned(started.size()), resp);
    resp->responseComplete();
}

void ProgramRcp::stopMonitoringResourceAttrs(telk_rmf::RMAttributeIdResponse* resp, int* ids,
                                             unsigned int count) {
    lockRccp hold(itsRccp);
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        cu_error_t* err = nullptr;
        if (id < 0 || id >= kProgDynCount) {
            // Each id gets an answer. One that was not being monitored is answered without an
            // error, and a repeated id finds its flag already cleared, so endMonitoringProgram
            // runs once.
            err = hostError("stopMonitoringResourceAttrs", 0x18000, kMsgAttrInvalid);
        } else if (testMonitoringFlag(id)) {
            clearMonitoringFlag(id);
            if (id == kProgProcesses) endMonitoringProgram();
        }
        resp->attributeIdResponse(id, err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
}

void ProgramRcp::reportDynAttributeValues(int* ids, unsigned int count,
                                          telk_rmf::RMAttributeValueResponse* resp) {
    // The lists change under the class lock (the scan's thread): a query's
    // report reads them under it too.
    lockRccp hold(itsRccp);
    rmshell::SeenSet seen(kProgDynCount);
    std::vector<rm_attribute_value_t> values;
    // The structured value lives until the report is sent.
    struct {
        uint32_t element_count, pad;
        qv_structured_data_element_t elements[4];
    } sd{};
    // The local struct is handed on through a cast to qv_structured_data_t. This check stops the
    // build if its size no longer agrees with a header and four elements.
    static_assert(sizeof(sd) == offsetof(qv_structured_data_t, elements) +
                                    4 * sizeof(qv_structured_data_element_t));
    bool processes = false;
    for (unsigned i = 0; i < count; ++i) {
        const int id = ids[i];
        if (id < 0 || id >= kProgDynCount || seen.seenBefore(id) || !testMonitoringFlag(id))
            continue;
        rm_attribute_value_t v{};
        v.rm_attribute_id = id;
        v.rm_data_type = kProgramDyn[id].dataType;
        if (id == kProgConfigChanged) {
            // Reading the flag clears it, so the next report gives 0 unless something sets it
            // again.
            v.rm_value.val_uint32 = itsConfigChanged;
            itsConfigChanged = 0;
        } else {
            // The previous count is derived from the pending change: 5 pids now with 2 added gives
            // 3, and 5 now with 2 removed gives 7. With no pending change it stays 0.
            const int32_t cur = int32_t(itsCurrent.count());
            const int32_t changed = int32_t(itsChange.count());
            int32_t prev = 0;
            if (itsCurrent.array != nullptr) {
                if (itsChangeKind == kAdded) prev = cur - changed;
                if (itsChangeKind == kRemoved) prev = cur + changed;
            }
            sd.element_count = 4;
            sd.elements[0].data_type = QV_INT32;
            sd.elements[0].value.val_int32 = cur;
            sd.elements[1].data_type = QV_INT32;
            sd.elements[1].value.val_int32 = prev;
            sd.elements[2].data_type = QV_INT64_ARRAY;
            // An absent list is sent as the library's empty array, so the receiver gets no null
            // pointer here.
            sd.elements[2].value.ptr_array =
                itsCurrent.array != nullptr ? itsCurrent.array : cu_ptr_empty_array_1;
            sd.elements[3].data_type = QV_INT64_ARRAY;
            sd.elements[3].value.ptr_array =
                itsChange.array != nullptr && itsCurrent.array != nullptr ? itsChange.array
                                                                          : cu_ptr_empty_array_1;
            v.rm_value.ptr_sd = reinterpret_cast<qv_structured_data_t*>(&sd);
            processes = true;
        }
        values.push_back(v);
    }
    if (!values.empty()) {
        // With a response object the values answer a request; without one they go out as a
        // notification to those monitoring the resource.
        if (resp != nullptr)
            resp->attributeValueResponse(values.data(), unsigned(values.size()));
        else
            notifyDynamicResourceAttrsModified(values.data(), unsigned(values.size()));
    }
    // Cleared after sending, because the structured value points straight at the change list. A
    // report without Processes leaves the pending change for a later one.
    if (processes) {
        itsChangeKind = kNone;
        itsChange.clear();
    }
}

// ---- the class ---------------------------------------------------------------------

ProgramRccp::ProgramRccp(const char* className, rm_object_type_t type, HostRMRmcp* rmcp)
    : rmshell::StdRccp(className, type, rmcp, programAttrs(), stdErrors()) {
    itsWatch = loadSRCke();
    telk_rmf::RMTree* tree = rmcp->getTree();
    // Tells the handler below whether the tree is still mounted, since a failure can come before,
    // during or after that stretch.
    bool mounted = false;
    try {
        tree->mountTree();
        mounted = true;
        setClassTable(telk_rmf::RMCreateClassTable(tree, "/Zyb/Program/Class", kProgramClassAttrs,
                                                   1, "Variety"));
        // As for the network devices, a cluster name other than "IW" limits the rows to this
        // node's id; otherwise the selection passed is null.
        char selection[64] = "";
        const char* cluster = rmcp->getClusterName();
        if (cluster != nullptr && std::strcmp(cluster, "IW") != 0)
            std::snprintf(selection, sizeof selection, "NodeIDs==0x%016llx", rmcp->getNodeId());
        setResourceTable(telk_rmf::RMCreateResourceTable(
            tree, "/Zyb/Program/Resources", kProgramAttrs, kProgPersCount, "ResourceHandle",
            selection[0] != '\0' ? selection : nullptr, 1));
        tree->unmountTree();
        mounted = false;
        telk_rmf::RMBaseTable* table = getResourceTable();
        // The row count is copied out first, as the metadata is given back before the loop.
        telk_rmf::RMTableMetadata* m = table->getMetadata(0);
        const int rows = m != nullptr ? m->number_of_rows : 0;
        table->freeMetadata(m);
        for (int i = 0; i < rows; ++i) {
            Row r;
            table->getFieldsByIndexV(unsigned(i), 4, const_cast<char*>("ResourceHandle"), &r.handle,
                                     const_cast<char*>("ProgramName"), &r.prog,
                                     const_cast<char*>("Filter"), &r.filter,
                                     const_cast<char*>("Origin"), &r.origin);
            if (r.handle.ptr_rsrc_handle == nullptr) continue;
            // Compiles the stored filter as well, so a row whose filter no longer compiles throws
            // here and ends the construction of the class.
            telk_rmf::RMNewRcp<ProgramRcp>(r.handle.ptr_rsrc_handle, this, r.prog.ptr_char,
                                           r.filter.ptr_char, r.origin.val_uint32);
        }
        itsSelection = new ProgramSelection();
        // calloc makes each bucket start as an empty chain. The three results are checked
        // together, and freeAll skips the chains of a table that is null.
        itsProgHash = static_cast<ProgramRcp**>(std::calloc(kProgramBuckets, sizeof(void*)));
        itsProcs = static_cast<ProcData**>(std::calloc(kProcBuckets, sizeof(void*)));
        itsUsers = static_cast<UserName**>(std::calloc(kUserBuckets, sizeof(void*)));
        if (itsProgHash == nullptr || itsProcs == nullptr || itsUsers == nullptr)
            throw RMOperError("ProgramRccp::ProgramRccp", __LINE__, kFile, "malloc", ENOMEM);
        itsWatchHandle = itsWatch->rmassume(10, 12);
        // The value -1 means no handle is held; freeAll uses the same value to decide whether
        // there is one to give back.
        if (itsWatchHandle == -1)
            throw RMOperError("ProgramRccp::ProgramRccp", __LINE__, kFile, "SRC_rmassume", errno);
    } catch (...) {
        if (mounted) tree->unmountTree();
        // The destructor does not run when the constructor throws, so the clean-up is called from
        // here. freeAll therefore has to cope with a class that is only partly built.
        freeAll();
        throw;
    }
}

ProgramRccp::~ProgramRccp() { freeAll(); }

void ProgramRccp::freeAll() {
    // The timers first: a run in progress is waited for, and none starts
    // after, so nothing below is touched by the scheduler's thread.
    {
        lockRccp hold(this);
        itsEnding = true;
    }
    telk_rmf::RMSchedule* s = hostRmcp() != nullptr ? hostRmcp()->getScheduler() : nullptr;
    // Each token is taken and cleared under the class lock, but the operation is removed outside
    // it. Removal waits for a running scan, and a scan that needs the class lock could not finish
    // if it were held here.
    for (void** token : {&itsNewToken, &itsDeadToken}) {
        void* t;
        {
            lockRccp hold(this);
            t = *token;
            *token = nullptr;
        }
        if (t != nullptr && s != nullptr) s->removeOperation(t);
    }
    rmshell::traceLine(kTrProgram, "the scan timers are removed");
    lockRccp hold(this);
    // Only the match-set records are freed here; the resources they point at are deleted in the
    // walk below. next is read before its record goes.
    for (ImplicitSet* r = itsImplicit; r != nullptr;) {
        ImplicitSet* next = r->next;
        std::free(r);
        r = next;
    }
    itsImplicit = nullptr;
    // The resources go while the hash still exists, because the destructor of a hashed program
    // calls removeProgHash.
    enumerateRcps(
        [](void*, telk_rmf::RMRcp* rcp, int) {
            delete rcp;
            return 1;
        },
        nullptr);
    if (itsUsers != nullptr)
        for (int b = 0; b < kUserBuckets; ++b)
            for (UserName* u = itsUsers[b]; u != nullptr;) {
                UserName* next = u->next;
                std::free(u->name);
                std::free(u);
                u = next;
            }
    std::free(itsUsers);
    itsUsers = nullptr;
    // Each turn frees the head of the chain, and the loop ends only because freeProcData also
    // takes that entry out of its bucket.
    if (itsProcs != nullptr)
        for (int b = 0; b < kProcBuckets; ++b)
            while (itsProcs[b] != nullptr) freeProcData(itsProcs[b]);
    std::free(itsProcs);
    itsProcs = nullptr;
    std::free(itsProgHash);
    itsProgHash = nullptr;
    delete itsSelection;
    itsSelection = nullptr;
    if (itsWatchHandle != -1) itsWatch->rmabdicate(itsWatchHandle);
    itsWatchHandle = -1;
    closeTables();
}

// ---- define and undefine -------------------------------------------------------------

ProgramRcp* ProgramRccp::defineResourceInt(rm_attribute_value_t* values, unsigned int count,
                                           uint32_t origin, cu_error_t** err) {
    // Returns the new resource, or null with an error in *err that the caller must release. Both
    // callers hold the class lock. origin is 1 for a client's definition and 0 for one made for a
    // match set.
    static const char kRoutine[] = "defineResource";
    const rmshell::AttrTable& defs = programAttrs().persRes;
    rmshell::SeenSet given(kProgPersCount);
    const char* prog = nullptr;
    const char* filter = nullptr;
    bool addNodes = true;
    *err = nullptr;
    // A wrong NodeIDs stands unless a later value fails on its own.
    cu_error_t* nodesErr = nullptr;
    for (unsigned i = 0; i < count && *err == nullptr; ++i) {
        const rm_attribute_value_t& v = values[i];
        const int id = v.rm_attribute_id;
        if (!defs.valid(id)) {
            *err = hostError(kRoutine, 0x18000, kMsgAttrInvalid);
            break;
        }
        const char* attr = defs[id].name;
        // The first test that fails decides the error. The type is checked before any value is
        // read, so the pointers taken from the union further down are of the right kind.
        if (given.seenBefore(id))
            *err = hostError(kRoutine, 0x18000, kMsgRepeated, attr);
        else if (v.rm_data_type != defs[id].type)
            *err = hostError(kRoutine, 0x18005, kMsgWrongType, attr);
        else if (NotAllowed(id))
            *err = hostError(kRoutine, 0x18000, kMsgNotAtDefine, attr);
        else if (id == kProgNodeIDs) {
            const qv_array_t* a = v.rm_value.ptr_array;
            // A program can be defined only on this node, so NodeIDs must hold exactly one
            // element, this node's id.
            if (nodesErr == nullptr && (a == nullptr || a->element_count != 1 ||
                                        a->elements[0].val_uint64 != getRmcp()->getNodeId()))
                nodesErr = CommonError(0x1000F, "ProgramRccp::defineResource");
            // The given NodeIDs goes into the row with the other values, so the default one must
            // not be added as well.
            addNodes = false;
        } else if (id == kProgProgramName)
            prog = v.rm_value.ptr_char;
        else if (id == kProgFilter)
            filter = v.rm_value.ptr_char;
    }
    // An error found in the loop wins over the NodeIDs one, but the NodeIDs one wins over a
    // missing attribute: a wrong NodeIDs together with no Name reports the NodeIDs.
    if (*err == nullptr && nodesErr != nullptr) {
        *err = nodesErr;
        nodesErr = nullptr;
    }
    cu_rel_error_1(nodesErr);
    for (int id = 0; *err == nullptr && id < kProgPersCount; ++id)
        if (Required(id) && !given.has(id))
            *err = hostError(kRoutine, 0x18006, kMsgRequired, defs[id].name);
    if (*err != nullptr) return nullptr;

    qv_resource_handle_t handle{};
    ProgramRcp* rcp = nullptr;
    try {
        makeResourceHandles(getRmcp()->getNodeNumber(), 1, 1, &handle);
        rmshell::NewRow row;
        qv_value_t v{};
        v.ptr_rsrc_handle = &handle;
        row.add("ResourceHandle", v, QV_RSRC_HANDLE_PTR);
        // The value is reset because the union last held a pointer; the same variable then serves
        // Variety and Origin.
        v = qv_value_t{};
        v.val_uint32 = 1;
        row.add("Variety", v, QV_UINT32);
        v.val_uint32 = origin;
        row.add("Origin", v, QV_UINT32);
        row.addValues(defs, values, count);
        if (addNodes) row.addNodeIds(getRmcp()->getNodeId(), "ProgramRccp::defineResource", kFile);
        // The object is made before the row is stored, so a filter that does not compile throws
        // here and does not reach the table. If storing the row fails, the handler deletes the
        // object.
        rcp = telk_rmf::RMNewRcp<ProgramRcp>(&handle, this, prog, filter, origin);
        row.addTo(getResourceTable());
    } catch (std::exception& e) {
        if (rcp != nullptr) rcp->deleteRcp();
        *err = telk_rmf::RMMapExceptionToError(e);
        return nullptr;
    }
    return rcp;
}

void ProgramRccp::defineResource(telk_rmf::RMDefineResourceResponse* resp, qv_structured_data_t*,
                                 rm_attribute_value_t* values, unsigned int count) {
    cu_error_t* err = nullptr;
    ProgramRcp* rcp;
    {
        // The lock covers the definition alone; the answer and the class report go out after it is
        // released. The answer comes first, then the report.
        lockRccp hold(this);
        rcp = defineResourceInt(values, count, 1, &err);
    }
    if (rcp == nullptr) {
        resp->defineResourceResponse(nullptr, err);
        cu_rel_error_1(err);
        return;
    }
    resp->defineResourceResponse(rcp->getResourceHandle(), nullptr);
    int defined = 0;  // ResourceDefined
    reportDynAttributeValues(&defined, 1, nullptr);
}

// The row goes first: if that throws, the resource stays, and table and memory still agree. After
// success rcp must not be used, so callers take its handle beforehand.
cu_error_t* ProgramRccp::undefineResourcesInt(ProgramRcp* rcp) {
    try {
        getResourceTable()->deleteRows("ResourceHandle == $RH", rcp->getResourceHandle());
        rcp->deleteRcp();
    } catch (std::exception& e) {
        return telk_rmf::RMMapExceptionToError(e);
    }
    return nullptr;
}

void ProgramRccp::undefineResources(telk_rmf::RMUndefineResourcesResponse* resp,
                                    qv_structured_data_t*, qv_resource_handle_t* handles,
                                    unsigned int count) {
    lockRccp hold(this);
    std::vector<qv_resource_handle_t> removed;
    for (unsigned i = 0; i < count; ++i) {
        cu_error_t* err = nullptr;
        // Handles are dealt with one by one, each with its own answer, so a bad one does not stop
        // the rest. The same handle given twice succeeds once and then counts as unknown.
        auto* rcp = dynamic_cast<ProgramRcp*>(findRcpByHandle(&handles[i]));
        if (rcp == nullptr || rcp->isDeleted())
            err = hostError("undefineResources", 0x10008, kMsgNoHandle);
        else if (rcp->getOrigin() == 0)
            err = CommonError(0x1000D, "ProgramRccp::undefineResources");
        else
            err = undefineResourcesInt(rcp);
        if (err == nullptr) removed.push_back(handles[i]);
        resp->undefineResourcesResponse(&handles[i], err);
        cu_rel_error_1(err);
    }
    resp->responseComplete();
    if (!removed.empty()) {
        int undefined = 1;  // ResourceUndefined
        reportDynAttributeValues(&undefined, 1, nullptr);
        // All removals go out in one notice. The pointers lead into removed, which no longer grows
        // at this point.
        std::vector<qv_resource_handle_t*> list;
        for (qv_resource_handle_t& h : removed) list.push_back(&h);
        notifyResourcesUndefined(list.data(), unsigned(list.size()));
    }
}

// ---- implicit resources of match sets ------------------------------------------------

ProgramRcp* ProgramRccp::findImplicit(const char* name, const char* filter) {
    // Looks for a live implicit resource with the same program and filter. A resource that a
    // client defined for the same program has origin 1 and is passed over.
    struct Search {
        const char* name;
        const char* filter;
        ProgramRcp* found;
    } s{name, filter, nullptr};
    enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            auto* s = static_cast<Search*>(user);
            auto* p = dynamic_cast<ProgramRcp*>(rcp);
            if (p == nullptr || p->isDeleted() || p->getOrigin() != 0 ||
                std::strcmp(p->getProgNameUtf8(), s->name) != 0)
                return 1;
            // No filter and an empty filter are different here. startMonitoringMatchSet passes an
            // empty string for no filter, both in this search and in the definition, so the two
            // agree.
            const char* f = p->getFilterStringUtf8();
            const bool same = f != nullptr ? s->filter != nullptr && std::strcmp(f, s->filter) == 0
                                           : s->filter == nullptr;
            if (!same) return 1;
            s->found = p;
            return 0;
        },
        &s);
    return s.found;
}

ProgramSelection::ProgramSelection() {
    for (int i = 0; i < 8; ++i) {
        unsigned mask = 0;
        // Each pattern is compiled with the validator that is also used for the selections, so the
        // mask it gathers can be compared directly with a selection's.
        if (cu_comp_expr_1(kPatterns[i].text, kSelectFlags, Validate2, &mask, &itsPatterns[i]) !=
            0) {
            itsPatterns[i] = nullptr;
            throw telk_base::CErrorException();
        }
        itsMasks[i] = mask;
    }
}

ProgramSelection::~ProgramSelection() {
    for (cu_expr_t* p : itsPatterns) cu_free_expr_1(p);
}

int ProgramSelection::match(const char* selection, std::string& prog, std::string& filter,
                            cu_error_t** err) const {
    *err = nullptr;
    unsigned mask = 0;
    cu_expr_t* sel = nullptr;
    // Returns 1 for a single program, 0 when the selection is left to the framework and -1 with
    // *err set on failure. A null selection, or one that does not compile with these names, is no
    // error here and gives 0.
    if (selection == nullptr ||
        cu_comp_expr_1(selection, kSelectFlags, Validate2, &mask, &sel) != 0)
        return 0;
    auto fail = [&](int rc, const char* routine) {
        telk_rmf::RMPkgError(0x18001, 1, nullptr, "startMonitoringMatchSet", __LINE__, kFile, err,
                             rc, routine);
        return -1;
    };
    int served = 0;
    prog.clear();
    filter.clear();
    for (int i = 0; i < 8; ++i) {
        // The mask is a cheap first test. ProgramName == "x" && Filter == "y" has mask 48, so just
        // one of the eight patterns is compared in full.
        if (itsMasks[i] != mask) continue;
        int same = 0;
        if (const int rc = cu_same_expr_1(itsPatterns[i], sel, &same); rc != 0) {
            served = fail(rc, "cu_same_expr");
            break;
        }
        if (same == 0) continue;
        int rc = 0;
        if ((mask & kNamesFilter) != 0) {
            filter = ProbedString(sel, kProgFilter, &rc);
            if (rc != 0) {
                served = fail(rc, "cu_probe_expr");
                break;
            }
            // An explicitly empty filter is not served here: served is still 0, so the framework
            // takes the selection. An empty program name ends the same way.
            if (filter.empty()) break;
        }
        prog = ProbedString(sel, kProgProgramName, &rc);
        if (rc != 0) {
            served = fail(rc, "cu_probe_expr");
            break;
        }
        served = prog.empty() ? 0 : 1;
        // The eight masks all differ, so no later pattern could match. The loop is left by break
        // and not by return, because sel must still be freed below.
        break;
    }
    cu_free_expr_1(sel);
    return served;
}

void ProgramRccp::startMonitoringMatchSet(telk_rmf::RMEnumResourcesResponse* resp,
                                          char* selectString, unsigned long long matchSetId,
                                          rm_match_set_monitor_opts_t options) {
    lockRccp hold(this);
    cu_error_t* err = nullptr;
    std::string prog, filter;
    const int served = itsSelection->match(selectString, prog, filter, &err);
    rmshell::traceLine(kTrProgram, "match set 0x%llx \"%s\": %s", matchSetId,
                       selectString != nullptr ? selectString : "",
                       served == 1   ? "one program"
                       : served == 0 ? "the framework's"
                                     : "failed");
    if (served == 0) {
        rmshell::StdRccp::startMonitoringMatchSet(resp, selectString, matchSetId, options);
        return;
    }
    ImplicitSet* record = nullptr;
    if (err == nullptr) {
        // The record is allocated before the resource is defined, so running out of memory here
        // cannot leave a new resource that no match set refers to.
        record = static_cast<ImplicitSet*>(std::malloc(sizeof(ImplicitSet)));
        if (record == nullptr)
            telk_rmf::RMPkgError(0x18001, 1, nullptr, "startMonitoringMatchSet", __LINE__, kFile,
                                 &err, 0, "malloc");
    }
    if (err == nullptr) {
        // An existing resource is shared: two match sets for the same program and filter raise its
        // count to 2 instead of defining it twice.
        ProgramRcp* rcp = findImplicit(prog.c_str(), filter.c_str());
        if (rcp == nullptr) {
            // Program sshd with the filter exec == 1 gets the Name ProgramName == 'sshd' && Filter
            // == 'exec == 1'.
            std::string name = "ProgramName == " + Quoted(prog);
            if (!filter.empty()) name += " && Filter == " + Quoted(filter);
            rm_attribute_value_t v[3] = {TextValue(kProgName, name),
                                         TextValue(kProgProgramName, prog),
                                         TextValue(kProgFilter, filter)};
            rcp = defineResourceInt(v, 3, 0, &err);
            if (rcp != nullptr) {
                int defined = 0;
                reportDynAttributeValues(&defined, 1, nullptr);
            }
        }
        if (rcp != nullptr) {
            record->id = matchSetId;
            record->rcp = rcp;
            record->next = itsImplicit;
            itsImplicit = record;
            // One reference for each record in the list; stopMonitoringMatchSet takes it back when
            // it unlinks the record.
            const int refs = rcp->incRefCnt();
            rmshell::traceLine(kTrProgram, "match set 0x%llx served by \"%s\", reference count %d",
                               matchSetId, rcp->getProgNameUtf8(), refs);
            resp->enumResourcesResponse(rcp->getResourceHandle());
            resp->responseComplete();
            return;
        }
    }
    // Reached on every failure. The record was not linked into the list, and it is null when match
    // or the allocation failed.
    std::free(record);
    resp->responseCompleteError(err);
    cu_rel_error_1(err);
}

void ProgramRccp::stopMonitoringMatchSet(telk_rmf::RMSimpleResponse* resp,
                                         unsigned long long matchSetId) {
    lockRccp hold(this);
    // at points to the link that leads to a record, not to the record itself, so the first entry
    // and a later one are unlinked in the same way.
    ImplicitSet** at = &itsImplicit;
    while (*at != nullptr && (*at)->id != matchSetId) at = &(*at)->next;
    if (*at == nullptr) {
        rmshell::StdRccp::stopMonitoringMatchSet(resp, matchSetId);
        return;
    }
    ImplicitSet* record = *at;
    *at = record->next;
    rmshell::traceLine(kTrProgram, "match set 0x%llx stopped, connection state %d", matchSetId,
                       int(itsConnState));
    ProgramRcp* rcp = record->rcp;
    std::free(record);
    // The reference is dropped in either case. The resource stays while other match sets use it,
    // or until recovery is complete; in that last case removeUnused collects it later.
    if (rcp->decRefCnt() > 0 || itsConnState != RM_VIZ_RECOVERY_COMPLETE) {
        resp->simpleResponse(nullptr);
        return;
    }
    // Copied because the resource is gone after undefineResourcesInt, while the notice still needs
    // its handle.
    qv_resource_handle_t handle = *rcp->getResourceHandle();
    cu_error_t* err = undefineResourcesInt(rcp);
    resp->simpleResponse(err);
    // Noted before the error is released, since err must not be consulted afterwards.
    const bool gone = err == nullptr;
    cu_rel_error_1(err);
    if (!gone) return;
    qv_resource_handle_t* list[1] = {&handle};
    notifyResourcesUndefined(list, 1);
    int undefined = 1;
    reportDynAttributeValues(&undefined, 1, nullptr);
}

void ProgramRccp::connectionChanged(rm_conn_changed_t state) {
    lockRccp hold(this);
    rmshell::traceLine(kTrProgram, "connection state %d", int(state));
    itsConnState = state;
    // Until this state arrives, implicit resources without references are kept, including those
    // loaded from the table, so findImplicit can still hand them to a match set.
    if (state == RM_VIZ_RECOVERY_COMPLETE) removeUnused();
}

void ProgramRccp::removeUnused() {
    // connectionChanged already holds the class lock here, so this relies on a thread being able
    // to take it twice.
    lockRccp hold(this);
    // The resources are collected first and removed after the walk, so the enumeration does not
    // run over a list that is changing.
    std::vector<ProgramRcp*> unused;
    enumerateRcps(
        [](void* user, telk_rmf::RMRcp* rcp, int) {
            auto* p = dynamic_cast<ProgramRcp*>(rcp);
            if (p != nullptr && !p->isDeleted() && p->getRefCnt() == 0 && p->getOrigin() == 0)
                static_cast<std::vector<ProgramRcp*>*>(user)->push_back(p);
            return 1;
        },
        &unused);
    // A failed removal is traced and the others go on; that resource stays and can be tried at the
    // next completed recovery.
    for (ProgramRcp* p : unused)
        if (cu_error_t* err = undefineResourcesInt(p)) {
            rmshell::traceError("removeUnsedCB", err);
            cu_rel_error_1(err);
        }
}

// The cast is unchecked: the class needs a HostRMRmcp, as its constructor reads the tree, the
// cluster name and the node id from it.
telk_rmf::RMRccp* initProgram(char* className, rm_object_type_t type, rmshell::ShellRmcp* rmcp) {
    return new ProgramRccp(className, type, static_cast<HostRMRmcp*>(rmcp));
}

}  // namespace sysinfod
