// Extended error data fetched from the partitions: the transferEEDFile
// answer written to a local file, the fetch over a node session, and the
// collection decision of a new node entry.
#include "seEEDCollect.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceEventRcp.h"
#include "ServiceRM.h"
#include "resclient/mc_api.h"
#include "seEEDFiles.h"
#include "seEntries.h"
#include "seModel.h"
#include "srmcommon/srm_trace.h"
#include "srmcommon/srm_values.h"

namespace {

enum PieceField : int { PF_ReturnCode = 0, PF_SequenceNum = 1, PF_EEDData = 2, PF_COUNT = 3 };

bool writeAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

int EedReceiver::open(const char* localPath) {
    if (localPath == nullptr || *localPath == '\0') {
        __VWarning("Warning: bad EED file name\n");
        return status = 1;
    }
    path = localPath;
    // A file of the same name (an earlier fetch of the slot, a link put
    // there) is replaced, never written through.
    unlink(localPath);
    fd = ::open(localPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
    if (fd < 0 || fchmod(fd, 0444) != 0) {
        __VError("Error: Can't create out file!!\n");
        return status = 1;
    }
    return 0;
}

int EedReceiver::take(qv_sd_ptr_t* data, unsigned count) {
    if (status != 0 || done) return status;
    if (count == 0 || data == nullptr || data[0] == nullptr) {
        __VError("Bad Data mc_count!!\n");
        return status = 1;
    }
    for (unsigned i = 0; i < count && !done; ++i) {
        const qv_structured_data_t* p = data[i];
        if (p == nullptr || p->element_count < PF_COUNT ||
            p->elements[PF_ReturnCode].data_type != QV_INT32 ||
            p->elements[PF_SequenceNum].data_type != QV_INT32 ||
            p->elements[PF_EEDData].data_type != QV_BINARY_PTR) {
            __VWarning("bad action data !\n");
            return status = 1;
        }
        const int32_t rc = p->elements[PF_ReturnCode].value.val_int32;
        if (rc > 1 || rc < 0) {
            __VError("Error transfering file rc=%d\n", rc);
            return status = rc > 1 ? rc : 1;
        }
        const int32_t seq = p->elements[PF_SequenceNum].value.val_int32;
        if (seq != next) {
            __VError("EED piece %d out of sequence (%d expected)", seq, next);
            return status = 1;
        }
        ++next;
        if (rc == 1) {
            done = true;
            break;
        }
        const qv_binary_t* b = p->elements[PF_EEDData].value.ptr_binary;
        if (b != nullptr && !writeAll(fd, b->data, b->length)) {
            __VWarning("EED write error!\n");
            return status = 1;
        }
    }
    return status;
}

int EedReceiver::finish() {
    if (status == 0 && !done) {
        // Pieces without the closing answer are a cut transfer.
        __VError("EED transfer ended without its last piece");
        status = 1;
    }
    if (fd >= 0 && close(fd) != 0 && status == 0) status = 1;
    fd = -1;
    if (status != 0 && !path.empty()) unlink(path.c_str());
    return status;
}

EedReceiver::~EedReceiver() {
    if (fd >= 0) finish();
}

namespace {

void EED_Callback(mc_sess_hndl_t session, mc_class_action_rsp_2_t* response, void* context) {
    auto* receiver = static_cast<EedReceiver*>(context);
    __VTrace("Enter EED_Callback");
    __VDebug("sessHndl =0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(session)));
    if (response == nullptr) return;
    __VDebug("mc_count =%d", int(response->mc_count));
    __VDebug("mc_error =%d", int(response->mc_error.mc_errnum));
    // Each answer of the partition comes as a response of its own.
    receiver->take(response->mc_data, response->mc_count);
    mc_free_response_1(response);
}

int fetch(NodeSession* session, const char* remoteFile, const char* localFile) {
    PartitionPeer peer;
    if (!peerOf(session, &peer)) return -1;
    qv_structured_data_t input{};
    input.element_count = 1;
    input.elements[0].data_type = QV_CHAR_PTR;
    input.elements[0].value.ptr_char = const_cast<char*>(remoteFile);
    char* nodes[1] = {peer.node.data()};
    EedReceiver receiver;
    if (receiver.open(localFile) != 0) return receiver.finish();
    const int rc = callPeer(peer, [&] {
        return mc_invoke_class_action_bc_2(peer.handle, EED_Callback, &receiver, kServiceEventClass,
                                           "transferEEDFile", peer.distributed ? nodes : nullptr,
                                           peer.distributed ? 1 : 0, &input);
    });
    const int status = receiver.finish();
    return rc != 0 ? rc : status;
}

}  // namespace

int callPeer(const PartitionPeer& peer, const std::function<int()>& call) {
    return peer.owner != nullptr ? peer.owner->callNode(peer.handle, call) : call();
}

bool peerOf(NodeSession* session, PartitionPeer* out) {
    if (session == nullptr) return false;
    std::unique_lock<std::recursive_mutex> hold;
    GktRccp* gkt = session->pGkt;
    if (gkt != nullptr) hold = std::unique_lock<std::recursive_mutex>(gkt->sessionLock());
    out->handle = session->getSessHandle();
    out->owner = gkt;
    out->node = session->Name;
    out->distributed = (session->CapMasks & kCapDistributed) != 0;
    out->caps = session->CapMasks;
    out->state = session->activeFlag;
    return out->handle != nullptr;
}

int writeEEDPieces(const char* localPath, qv_sd_ptr_t* data, unsigned count) {
    EedReceiver receiver;
    if (receiver.open(localPath) == 0) receiver.take(data, count);
    return receiver.finish();
}

std::optional<std::string> TransferEEDFile(NodeSession* session, int index,
                                           const char* remoteFile) {
    __VTrace("Enter TransferEEDFile <%s>", remoteFile ? remoteFile : "");
    const std::optional<std::string> slot = eedSlots().name(index);
    __VDebug("EED_array[%d]=<%s>", index, slot ? slot->c_str() : "");
    if (remoteFile == nullptr || *remoteFile == '\0') {
        __VWarning("Invalid TransferEEDFile name=<%s>", remoteFile ? remoteFile : "");
        return std::nullopt;
    }
    const std::optional<std::string> local = eedSlots().localPath(index, remoteFile);
    if (!local) return std::nullopt;
    const int rc = fetch(session, remoteFile, local->c_str());
    if (rc != 0) {
        __VError("ClassAction TransferEEDFile failed rc=%d", rc);
        return std::nullopt;
    }
    __VTrace("Exit TransferEEDFile new_pointer=<%s>", local->c_str());
    return local;
}

int TransferFile(NodeSession* session, const char* remoteFile, const char* localFile) {
    __VTrace("Enter TransferFile <%s->%s>", remoteFile ? remoteFile : "",
             localFile ? localFile : "");
    if (remoteFile == nullptr || *remoteFile == '\0' || localFile == nullptr ||
        *localFile == '\0') {
        __VWarning("Invalid Transfer file local_ptr=%s", localFile ? localFile : "");
        return 0;
    }
    const int rc = fetch(session, remoteFile, localFile);
    if (rc != 0) {
        __VError("transferEEDFile failed rc=%d, err_code=%d", rc, rc);
        return 0;
    }
    __VTrace("Exit TransferFile");
    return 1;
}

// ---- collection --------------------------------------------------------------------------------

namespace {

const char* nodeText(const qv_structured_data_t* e, int f) {
    return e != nullptr && e->element_count > unsigned(f) && e->elements[f].data_type == QV_CHAR_PTR
               ? e->elements[f].value.ptr_char
               : nullptr;
}

const char* firstOf(const qv_structured_data_t* e, int f) {
    if (e == nullptr || e->element_count <= unsigned(f) ||
        e->elements[f].data_type != QV_CHAR_PTR_ARRAY)
        return nullptr;
    const qv_array_t* a = e->elements[f].value.ptr_array;
    return a != nullptr && a->element_count > 0 ? a->elements[0].ptr_char : nullptr;
}

size_t len(const char* s) { return s != nullptr ? strlen(s) : 0; }

}  // namespace

void ServiceEventRcp::setNodePath(int index, int field, const char* path) {
    const qv_array_t* nodes = myValues[SE_Nodes].rm_value.ptr_array;
    if (nodes == nullptr || unsigned(index) >= nodes->element_count) return;
    const qv_structured_data_t* e = nodes->elements[index].ptr_sd;
    if (e == nullptr || e->element_count <= unsigned(field)) return;
    SeOwnedArray copy(reallocArray(nodes, 0));
    sePutText(copy->elements[index].ptr_sd, field, path);
    qv_value_t v;
    v.ptr_array = copy.get();
    replaceMyValue(SE_Nodes, v);
}

int ServiceEventRcp::collectEEData(int index) {
    __VTrace("In collectEEData.");
    const qv_array_t* nodes = myValues[SE_Nodes].rm_data_type == QV_SD_PTR_ARRAY
                                  ? myValues[SE_Nodes].rm_value.ptr_array
                                  : nullptr;
    if (nodes == nullptr || index < 0 || unsigned(index) >= nodes->element_count) {
        __VTrace("Out collectEEData.");
        return 0;
    }
    auto entry = [&] { return myValues[SE_Nodes].rm_value.ptr_array->elements[index].ptr_sd; };
    auto general = [&]() -> std::string {
        const char* p = nodeText(entry(), NF_PtrLocalEED1);
        return p ? p : "";
    };
    auto checkstopPath = [&]() -> std::string {
        const char* p = nodeText(entry(), NF_PtrLocalEED2);
        return p ? p : "";
    };
    auto clear = [&](int f) { setNodePath(index, f, ""); };
    const char* status = myValues[SE_Status].rm_value.ptr_char;
    const char* label = myValues[SE_ErrLogLabel].rm_value.ptr_char;
    const bool closed = status != nullptr && strcmp(status, "Closed") == 0;
    const bool checkstop = label != nullptr && strcmp(label, "SCAN_ERROR_CHRP") == 0;
    const unsigned callHome = getCalledHome();
    const char* vyt = myValues[SE_PtrVytEED].rm_value.ptr_char;
    __VTrace("len0=%d, ptr0=<%s>", int(len(vyt)), vyt ? vyt : "");
    __VTrace("len1=%d, ptr1=<%s>", int(general().size()), general().c_str());
    __VTrace("len2=%d, ptr2=<%s>", int(checkstopPath().size()), checkstopPath().c_str());
    __VTrace("isSEClosed=%d, expectCS=%d, EEDstat=%d, cHomeStat=%u", closed, checkstop, eedState,
             callHome);
    const std::string errorClass =
        nodeText(entry(), NF_ErrorClass) ? nodeText(entry(), NF_ErrorClass) : "";
    const char* orig = nodeText(nodes->elements[0].ptr_sd, NF_OrigTimestamp);
    __VTrace("ErrClass=%s, origTS=%s", errorClass.c_str(), orig ? orig : "");

    auto done = [&] {
        __VTrace("Out collectEEData.");
        return 0;
    };
    bool collect;
    if (closed)
        collect = false;
    else if (checkstop)
        collect = eedState != 2;
    else if (eedState != 0)
        collect = false;
    else if (callHome != 0) {
        clear(NF_PtrLocalEED1);
        __VTrace("No collection. case2");
        return done();
    } else
        collect = true;
    if (!collect) {
        clear(NF_PtrLocalEED1);
        clear(NF_PtrLocalEED2);
        __VTrace("No collection. case 1");
        eedState = 1;
        return done();
    }

    const std::string mt = firstOf(entry(), NF_CecMT) ? firstOf(entry(), NF_CecMT) : "";
    const std::string ms = firstOf(entry(), NF_CecMS) ? firstOf(entry(), NF_CecMS) : "";
    const std::string partition =
        nodeText(entry(), NF_PartitionId) ? nodeText(entry(), NF_PartitionId) : "";
    const std::string errorCode =
        nodeText(entry(), NF_ErrorCode) ? nodeText(entry(), NF_ErrorCode) : "";
    auto* gkt = static_cast<GktRccp*>(getRccp()->getRmcp()->findRccpByName(kGktClass));
    int osOn = 0, pmapOn = 1;
    if (gkt != nullptr) {
        CECState* cec = gkt->findCEC(mt.c_str(), ms.c_str());
        if (strcasecmp(errorClass.c_str(), "OS") == 0) gkt->GetEEDCollection(cec, "OS", osOn);
        gkt->GetEEDCollection(cec, "CECCSP", pmapOn);
    } else {
        osOn = strcasecmp(errorClass.c_str(), "OS") == 0;
    }
    __VTrace("colEED_OS=%d, colEED_PMap=%d", osOn, pmapOn);

    const bool vytEmpty = len(myValues[SE_PtrVytEED].rm_value.ptr_char) == 0;
    if (!((!general().empty() && eedState == 0) || (!checkstopPath().empty() && eedState != 2) ||
          (vytEmpty && pmapOn && callHome == 0))) {
        __VDebug("Skip collecting EED case.3");
        return done();
    }
    const int slot = CreateEEDPath(mt.c_str(), ms.c_str(), errorCode.c_str(), orig ? orig : "");
    __VDebug("CreateEEDPath, idx=%d", slot);
    if (slot < 0) {
        __VDebug("Skip collecting EED case.3");
        return done();
    }
    NodeSession* session =
        gkt != nullptr ? gkt->getRemSession(mt.c_str(), ms.c_str(), partition.c_str()) : nullptr;
    __VDebug("pSess=0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(session)));
    if (session != nullptr && pmapOn && vytEmpty && callHome == 0) {
        __VDebug("Collecing PMap EED_idx=%d", slot);
        if (const std::optional<std::string> map =
                CollectVytPartitionMap(mt.c_str(), ms.c_str(), slot)) {
            qv_value_t v;
            v.ptr_char = const_cast<char*>(map->c_str());
            replaceMyValue(SE_PtrVytEED, v);
        }
    }
    if (session == nullptr || !osOn) {
        clear(NF_PtrLocalEED1);
        clear(NF_PtrLocalEED2);
        eedState = checkstop ? 2 : 1;
        return done();
    }
    if (general().empty() && checkstopPath().empty()) {
        __VDebug("Nothing to collect!");
        return done();
    }
    // A path counts as in the area by its canonical form only.
    auto inArea = [](const std::string& p) { return pathInside(p.c_str(), kEEDArea); };
    auto fetchInto = [&](int field, int stateOnSuccess) {
        const std::string remote = field == NF_PtrLocalEED1 ? general() : checkstopPath();
        if (const std::optional<std::string> local =
                TransferEEDFile(session, slot, remote.c_str())) {
            setNodePath(index, field, local->c_str());
            eedState = stateOnSuccess;
        } else {
            clear(field);
        }
    };
    if (!checkstopPath().empty() && eedState != 2) {
        __VDebug("collectEEData.2");
        if (!general().empty() && !inArea(general())) {
            __VDebug("transfering general file %s from partition with checkstop file",
                     general().c_str());
            fetchInto(NF_PtrLocalEED1, 1);
        }
        if (inArea(checkstopPath())) return done();
        __VDebug("transfering checkstop file %s", checkstopPath().c_str());
        fetchInto(NF_PtrLocalEED2, 2);
        return done();
    }
    if (general().empty()) {
        clear(NF_PtrLocalEED2);
        return done();
    }
    if (eedState != 0 || callHome != 0 || inArea(general())) {
        clear(NF_PtrLocalEED1);
        clear(NF_PtrLocalEED2);
        return done();
    }
    __VDebug("collectEEData.3");
    __VDebug("collectEEData: transfering general file %s", general().c_str());
    fetchInto(NF_PtrLocalEED1, 1);
    return done();
}
