// The transferEEDFile action: a file of this node answered piece by piece,
// only from the areas its callers may read or a stored event's own EED
// files; and the removal of an event's EED before it is pruned.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "rmf/RMErrors.h"
#include "seEEDFiles.h"
#include "seModel.h"
#include "seValues.h"
#include "srmcommon/srm_trace.h"
#include "telk_base/CException.h"

using telk_rmf::RMActionResponse;

namespace {

inline constexpr size_t kPieceSize = 31744;
static_assert(kPieceSize == 0x7c00);

enum TransferCode : int32_t { TC_Piece = 0, TC_End = 1, TC_Invalid = 22, TC_CannotOpen = 23 };

// Where a caller may fetch any file from.
const char* const kServedAreas[] = {kEEDArea, kPerfArea, kTesmerArea};

struct SdBlock {
    qv_structured_data_t* sd;
    explicit SdBlock(unsigned n) {
        sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + (n ? n - 1 : 0) * sizeof(*sd->elements)));
        if (sd == nullptr) {
            __VError("No memory!");
            throw telk_base::CNoMemory();
        }
        sd->element_count = n;
    }
    ~SdBlock() { free(sd); }
    SdBlock(const SdBlock&) = delete;
    SdBlock& operator=(const SdBlock&) = delete;
};

void answerCode(RMActionResponse* resp, int id, int32_t code, cu_error_t* error) {
    SdBlock out(1);
    out.sd->elements[0].data_type = QV_INT32;
    out.sd->elements[0].value.val_int32 = code;
    resp->actionResponse(id, out.sd);
    resp->actionErrorResponse(id, error);
    seRelease(error);
}

void refuseCount(RMActionResponse* resp, int id) {
    SdBlock none(0);
    resp->actionResponse(id, none.sd);
    cu_error_t* error = pkg_error(1, SRM_MSG_TransferCount, "transferEEDFile", nullptr);
    resp->actionErrorResponse(id, error);
    seRelease(error);
}

bool sameFile(const char* stored, const std::string& canonical) {
    if (stored == nullptr || *stored != '/') return false;
    std::string c;
    return canonicalPath(stored, &c) && c == canonical;
}

// Every directory above the canonical path searchable by anyone: with a
// file readable by anyone (checked on the open file), it is a file any
// local user could read without this daemon.
bool directoriesOpenToEveryone(const std::string& canonical) {
    for (size_t at = canonical.find('/', 1); at != std::string::npos;
         at = canonical.find('/', at + 1)) {
        struct stat st {};
        if (stat(canonical.substr(0, at).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

}  // namespace

bool ServiceEventRccp::isStoredEEDPath(const std::string& canonical) {
    bool found = false;
    char* columns[] = {const_cast<char*>("PtrVytEED"), const_cast<char*>("Nodes")};
    telk_rmf::RMBaseTable* picked = resourceTable->selectText(columns, 2, "ChangeCounter >= 0");
    try {
        telk_rmf::RMTableMetadata* m = picked->getMetadata(0);
        const int rows = m ? m->number_of_rows : 0;
        picked->freeMetadata(m);
        for (int i = 0; i < rows && !found; ++i) {
            qv_value_t vyt{}, nodes{};
            qv_value_t* places[] = {&vyt, &nodes};
            picked->getFieldsByIndex(static_cast<unsigned>(i), columns, places, 2);
            found = sameFile(vyt.ptr_char, canonical);
            const qv_array_t* list = nodes.ptr_array;
            for (unsigned n = 0; !found && list != nullptr && n < list->element_count; ++n) {
                const qv_structured_data_t* e = list->elements[n].ptr_sd;
                for (int f : {NF_PtrLocalEED1, NF_PtrLocalEED2})
                    if (e != nullptr && e->element_count > unsigned(f) &&
                        e->elements[f].data_type == QV_CHAR_PTR)
                        found = found || sameFile(e->elements[f].value.ptr_char, canonical);
            }
            seFreeValue(QV_SD_PTR_ARRAY, nodes);
            seFreeValue(QV_CHAR_PTR, vyt);
        }
    } catch (...) {
        picked->getTree()->closeTable(picked);
        throw;
    }
    picked->getTree()->closeTable(picked);
    return found;
}

int ServiceEventRccp::openServedFile(const char* name) {
    std::string canonical;
    bool allowed = false;
    for (const char* area : kServedAreas) allowed = allowed || pathInside(name, area, &canonical);
    // A stored event's path may have come from any client allowed to
    // define or change an event (every local user), so outside the areas
    // only what anyone may read is served: else such a client would have
    // this daemon, which runs as root, read any file of the node for it.
    const bool storedOnly = !allowed;
    if (storedOnly && canonicalPath(name, &canonical))
        allowed = isStoredEEDPath(canonical) && directoriesOpenToEveryone(canonical);
    if (!allowed) {
        __VWarning("transferEEDFile refuses <%s>", name ? name : "");
        return -1;
    }
    // The canonical path has no link left but a last component that
    // appeared since: O_NOFOLLOW refuses it, and only regular files are
    // served.
    const int fd = open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (storedOnly && (st.st_mode & S_IROTH) == 0)) {
        if (storedOnly) __VWarning("transferEEDFile refuses <%s>", name);
        close(fd);
        return -1;
    }
    return fd;
}

void ServiceEventRccp::transferEEDFile(RMActionResponse* resp, int id,
                                       qv_structured_data_t* input) {
    __VTrace("In transferEEDFile.");
    if (input != nullptr && input->element_count == 1) {
        caXFerGetFile(resp, id, input);
        __VTrace("Out transferEEDFile");
        return;
    }
    if (input != nullptr && input->element_count >= 8) {
        const qv_structured_data_element_t& action = input->elements[1];
        const int value = action.data_type == QV_INT32 ? action.value.val_int32 : -1;
        if (value == 1) {
            caXFerGetFile(resp, id, input);
            return;
        }
        __VWarning("Invalid action=%d", value);
    }
    refuseCount(resp, id);
}

void ServiceEventRccp::caXFerGetFile(RMActionResponse* resp, int id, qv_structured_data_t* input) {
    __VTrace("In caXFerGetFile.");
    SdBlock out(3);
    std::unique_ptr<qv_binary_t, decltype(&free)> piece(
        static_cast<qv_binary_t*>(malloc(sizeof(qv_binary_t) + kPieceSize)), &free);
    if (!piece) {
        __VError("No memory!");
        throw telk_base::CNoMemory();
    }
    if (input == nullptr || input->element_count == 0) {
        answerCode(resp, id, TC_Invalid,
                   pkg_error(1, SRM_MSG_TransferCount, "transferEEDFile", nullptr));
        return;
    }
    if (input->elements[0].data_type != QV_CHAR_PTR) {
        answerCode(resp, id, TC_Invalid,
                   pkg_error(2, SRM_MSG_TransferType, "transferEEDFile", nullptr));
        return;
    }
    const char* name = input->elements[0].value.ptr_char;
    const int fd = openServedFile(name);
    if (fd < 0) {
        __VDebug("\tCan't open file %s", name ? name : "");
        answerCode(resp, id, TC_CannotOpen, nullptr);
        return;
    }
    __VDebug("\t fd_in=%d file_name=%s", fd, name);
    out.sd->elements[0].data_type = QV_INT32;
    out.sd->elements[1].data_type = QV_INT32;
    out.sd->elements[2].data_type = QV_BINARY_PTR;
    out.sd->elements[2].value.ptr_binary = piece.get();
    for (int32_t k = 0;; ++k) {
        __VDebug("\t Before reading\n");
        ssize_t n;
        do {
            n = read(fd, piece->data, kPieceSize);
        } while (n < 0 && errno == EINTR);
        __VDebug("\t After reading n_read=%d, done=%d\n", int(n), n <= 0);
        if (n < 0) {
            // A read error is no end of file: the caller must not keep a
            // cut file as whole.
            __VError("transferEEDFile read error, errno %d", errno);
            close(fd);
            answerCode(resp, id, TC_CannotOpen, nullptr);
            return;
        }
        out.sd->elements[0].value.val_int32 = n > 0 ? TC_Piece : TC_End;
        out.sd->elements[1].value.val_int32 = k;
        piece->length = uint32_t(n);
        resp->actionResponse(id, out.sd);
        if (n == 0) break;
    }
    __VTrace("transferEEDFile - successful");
    close(fd);
    __VTrace("Out transferEEDFile");
}

// ---- removal ---------------------------------------------------------------------------------

namespace {

inline constexpr char kOlderEEDDir[] = "/var/qv/IW/log/mc/Zyb.ServiceRM/EED_";

// Only what lies in the EED area (or below the older per-event prefix) is
// removed, in its canonical form: a stored path such as
// ".../sedata/../../../etc/x" removes nothing.
bool removable(const char* path, std::string* canonical) {
    if (path == nullptr || *path == '\0') return false;
    if (pathInside(path, kEEDArea, canonical)) return true;
    std::string c;
    if (canonicalPath(path, &c) && c.compare(0, strlen(kOlderEEDDir), kOlderEEDDir) == 0 &&
        c.size() > strlen(kOlderEEDDir)) {
        *canonical = c;
        return true;
    }
    __VWarning("EED path outside the EED area not removed <%s>", path);
    return false;
}

void removeOne(const char* path) {
    std::string canonical;
    if (!removable(path, &canonical)) return;
    __VDebug("Removing %s", canonical.c_str());
    remove(canonical.c_str());
}

}  // namespace

void ServiceEventRcp::removeEEData() {
    __VTrace("In removeEEData.");
    getMyData();
    const char* vyt = myValues[SE_PtrVytEED].rm_value.ptr_char;
    const std::string kept = vyt != nullptr ? vyt : "";
    if (!kept.empty()) removeOne(kept.c_str());
    const qv_array_t* nodes = myValues[SE_Nodes].rm_data_type == QV_SD_PTR_ARRAY
                                  ? myValues[SE_Nodes].rm_value.ptr_array
                                  : nullptr;
    for (unsigned i = 0; nodes != nullptr && i < nodes->element_count; ++i) {
        const qv_structured_data_t* e = nodes->elements[i].ptr_sd;
        for (int f : {NF_PtrLocalEED1, NF_PtrLocalEED2}) {
            if (e == nullptr || e->element_count <= unsigned(f) ||
                e->elements[f].data_type != QV_CHAR_PTR)
                continue;
            const char* p = e->elements[f].value.ptr_char;
            __VDebug("Node[%u] removing <%s>", i, p ? p : "");
            removeOne(p);
        }
    }
    std::string dir;
    if (kept.compare(0, strlen(kOlderEEDDir), kOlderEEDDir) == 0 && removable(kept.c_str(), &dir)) {
        __VTrace("Remove EEDir=%s", dir.c_str());
        remove(dir.c_str());
    }
    __VTrace("Out removeEEData.");
}
