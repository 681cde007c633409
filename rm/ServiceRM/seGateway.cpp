// GetServiceInfo as the console's gateway to its partitions: a performance
// file (GetID 5) or an inventory file (2, 3, 4, 8, 9) asked of the
// partition's own manager and fetched into the console's areas.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "GktRccp.h"
#include "ServiceEventRccp.h"
#include "ServiceRM.h"
#include "resclient/mc_api.h"
#include "seEEDCollect.h"
#include "seEEDFiles.h"
#include "seModel.h"
#include "srmcommon/srm_trace.h"
#include "srmcommon/srm_values.h"
#include "telk_base/CException.h"

using telk_rmf::RMActionResponse;

namespace {

enum GatewayCode : int32_t {
    GC_Ok = 0,
    GC_Invalid = 22,
    GC_RemoteFailed = 26,
    GC_TransferFailed = 27,
    GC_NotActive = 28,
    GC_NotSupported = 29,
    GC_BadFileName = 30,
    GC_PMCommand = 127
};

const char* codeText(int32_t code) {
    switch (code) {
        case GC_Invalid:
            return "Invalid input for the class action.";
        case GC_RemoteFailed:
            return "Remote class action fails.";
        case GC_TransferFailed:
            return "File transfer error encountered. File could be missing, can't be created, or "
                   "ServiceRM is not running on Ulx.";
        case GC_NotActive:
            return "There is no active session with the partition. Either it's being deactivated "
                   "or having a network/hostname setup problem.";
        case GC_NotSupported:
            return "The class action is not supported on the system. Please upgrade with "
                   "appropriate software level.";
        case GC_BadFileName:
            return "Invalid file name.";
        case GC_PMCommand:
            return "PM command fails on the partition. Need to either upgrade Ulx or "
                   "install/upgrade PM on the partition.";
        default:
            return "";
    }
}

// The four answer elements: two numbers, two texts.
struct Answer {
    int32_t rc = 0, cmd = 0;
    std::string ret1, ret2;
    void send(RMActionResponse* resp, int id) const {
        auto* sd = static_cast<qv_structured_data_t*>(
            calloc(1, sizeof(qv_structured_data_t) + 3 * sizeof(qv_structured_data_element_t)));
        if (sd == nullptr) {
            __VError("Malloc fails!");
            return;
        }
        sd->element_count = 4;
        sd->elements[0].data_type = sd->elements[1].data_type = QV_INT32;
        sd->elements[0].value.val_int32 = rc;
        sd->elements[1].value.val_int32 = cmd;
        sd->elements[2].data_type = sd->elements[3].data_type = QV_CHAR_PTR;
        sd->elements[2].value.ptr_char = const_cast<char*>(ret1.c_str());
        sd->elements[3].value.ptr_char = const_cast<char*>(ret2.c_str());
        resp->actionResponse(id, sd);
        free(sd);
    }
};

// The partition's session: a code (0, 22, 28), the record and its copy.
int32_t findPartition(ServiceEventRccp* rccp, const std::string& mtmslpar, NodeSession** out,
                      PartitionPeer* peer) {
    std::string mt, ms, lpar;
    if (mtmslpar.find('/') != std::string::npos ||
        !ParseMTMSLParID(mtmslpar, &mt, &ms, &lpar, 24)) {
        __VWarning("Invalid MTM Lpar <%s,%s,%s>", mt.c_str(), ms.c_str(), lpar.c_str());
        return GC_Invalid;
    }
    __VDebug("CecMT=%s, CecMS=%s, LparID=%s", mt.c_str(), ms.c_str(), lpar.c_str());
    auto* gkt = static_cast<GktRccp*>(rccp->getRmcp()->findRccpByName(kGktClass));
    NodeSession* s =
        gkt != nullptr ? gkt->getRemSession(mt.c_str(), ms.c_str(), lpar.c_str()) : nullptr;
    if (s == nullptr) {
        __VError("Can't find session %s_%s_%s", mt.c_str(), ms.c_str(), lpar.c_str());
        return GC_Invalid;
    }
    if (!peerOf(s, peer) || peer->state != kNodeActive) {
        __VWarning("Session is not activated!");
        return GC_NotActive;
    }
    *out = s;
    return GC_Ok;
}

// GetServiceInfo on the partition; the call's return code, the response
// (freed by the caller) in `out`.
int askPartition(PartitionPeer& peer, int32_t getId, const char* args1, const char* args2,
                 mc_class_action_rsp_2_t** out, qv_uint32_t* count) {
    auto* in = static_cast<qv_structured_data_t*>(
        calloc(1, sizeof(qv_structured_data_t) + 2 * sizeof(qv_structured_data_element_t)));
    if (in == nullptr) throw telk_base::CNoMemory();
    in->element_count = 3;
    in->elements[0].data_type = QV_INT32;
    in->elements[0].value.val_int32 = getId;
    in->elements[1].data_type = in->elements[2].data_type = QV_CHAR_PTR;
    in->elements[1].value.ptr_char = const_cast<char*>(args1);
    in->elements[2].value.ptr_char = const_cast<char*>(args2);
    char* nodes[1] = {peer.node.data()};
    const int rc = callPeer(peer, [&] {
        return mc_invoke_class_action_bp_2(peer.handle, out, count, kServiceEventClass,
                                           "GetServiceInfo", peer.distributed ? nodes : nullptr,
                                           peer.distributed ? 1 : 0, in);
    });
    free(in);
    return rc;
}

const qv_structured_data_t* firstData(const mc_class_action_rsp_2_t* r, qv_uint32_t count) {
    return r != nullptr && count > 0 && r->mc_count > 0 && r->mc_data != nullptr ? r->mc_data[0]
                                                                                 : nullptr;
}

int32_t intOf(const qv_structured_data_t* d, unsigned i) {
    if (d == nullptr || d->element_count <= i) return 0;
    const auto& e = d->elements[i];
    return e.data_type == QV_INT32 || e.data_type == QV_UINT32 ? e.value.val_int32 : 0;
}

std::string textOf(const qv_structured_data_t* d, unsigned i) {
    if (d == nullptr || d->element_count <= i || d->elements[i].data_type != QV_CHAR_PTR ||
        d->elements[i].value.ptr_char == nullptr)
        return "";
    return d->elements[i].value.ptr_char;
}

struct Response {
    mc_class_action_rsp_2_t* r = nullptr;
    qv_uint32_t count = 0;
    ~Response() {
        if (r != nullptr) mc_free_response_1(r);
    }
};

}  // namespace

void ServiceEventRccp::caGetPMFile(RMActionResponse* resp, int id, qv_structured_data_t* in) {
    __VTrace("Enter ACTION caGetPMFile");
    Answer a;
    const int32_t getId = in->elements[0].value.val_int32;
    const std::string args1 = in->elements[1].value.ptr_char ? in->elements[1].value.ptr_char : "";
    const char* args2 = in->elements[2].value.ptr_char ? in->elements[2].value.ptr_char : "";
    NodeSession* s = nullptr;
    PartitionPeer peer;
    a.rc = findPartition(this, args1, &s, &peer);
    if (a.rc != GC_Ok) {
        a.ret2 = codeText(a.rc);
        a.send(resp, id);
        return;
    }
    if ((peer.caps & kCapPerfData) == 0) {
        __VWarning("Session not support PM!");
        a.cmd = GC_PMCommand;
        a.ret2 = codeText(GC_PMCommand);
        a.send(resp, id);
        return;
    }
    Response r;
    const int rc = askPartition(peer, getId, "", args2, &r.r, &r.count);
    if (rc != 0) {
        __VWarning("invoke_class_action failed rc=%d", rc);
        a.rc = rc;
        a.ret2 = codeText(GC_RemoteFailed);
        a.send(resp, id);
        return;
    }
    if (r.count == 0 || r.r == nullptr || r.r->mc_error.mc_errnum != 0) {
        __VWarning("invoke_class_action failed mc_count=%u mc_error=%x", unsigned(r.count),
                   r.r ? unsigned(r.r->mc_error.mc_errnum) : 0u);
        a.cmd = GC_RemoteFailed;
        a.ret2 = codeText(GC_RemoteFailed);
        a.send(resp, id);
        return;
    }
    const qv_structured_data_t* d = firstData(r.r, r.count);
    if (d == nullptr) {
        a.rc = GC_TransferFailed;
        a.ret2 = codeText(GC_TransferFailed);
        a.send(resp, id);
        return;
    }
    a.rc = intOf(d, 0);
    if (a.rc == GC_NotSupported || a.rc == GC_Invalid) {
        a.cmd = GC_PMCommand;
        a.ret2 = codeText(GC_PMCommand);
    } else if (d->element_count > 1) {
        a.cmd = intOf(d, 1);
    }
    const std::string remote = textOf(d, 2);
    if (d->element_count > 3 && a.cmd != GC_PMCommand) a.ret2 = textOf(d, 3);
    if (a.rc != 0 || a.cmd != 0) {
        __VWarning("Bad return code rc=%d cmd_rc=%d!", a.rc, a.cmd);
        a.send(resp, id);
        return;
    }
    const std::string base = ParseRemoteFileName(remote.c_str());
    if (base.empty() || base == "." || base == "..") {
        __VError("PM/Ulx invalid file name.");
        a.rc = GC_BadFileName;
        a.ret2 = codeText(GC_BadFileName);
        a.send(resp, id);
        return;
    }
    const std::string local = std::string(kPerfArea) + "/" + args1 + "." + base;
    __VTrace("remote_file=<%s>, local_file=%s", remote.c_str(), local.c_str());
    a.ret1 = local;
    if (TransferFile(s, remote.c_str(), local.c_str()) == 0) {
        a.rc = GC_TransferFailed;
        a.ret2 = codeText(GC_TransferFailed);
    }
    __VDebug("ca_rc=%d, cmd_rc=%d, local_file=%s, err_msg=%s.", a.rc, a.cmd, local.c_str(),
             a.ret2.c_str());
    a.send(resp, id);
    __VTrace("Exit caGetPMFile");
}

void ServiceEventRccp::caGetTesmerFile(RMActionResponse* resp, int id, qv_structured_data_t* in) {
    __VTrace("Enter caGetTesmerFile");
    Answer a;
    const int32_t getId = in->elements[0].value.val_int32;
    std::string args1 = in->elements[1].value.ptr_char ? in->elements[1].value.ptr_char : "";
    const char* args2 = in->elements[2].value.ptr_char ? in->elements[2].value.ptr_char : "";
    const std::string mtmslpar = args1.substr(0, args1.find(';'));
    __VDebug("MTMSLpar=%s", mtmslpar.c_str());
    std::string prefix = mtmslpar;
    auto refuse = [&](int32_t code) {
        a.rc = code;
        a.ret1 = codeText(code);
        a.send(resp, id);
    };
    NodeSession* s = nullptr;
    PartitionPeer peer;
    if (const int32_t code = findPartition(this, mtmslpar, &s, &peer); code != GC_Ok)
        return refuse(code);
    // Kept as the partition's own check: Args2 of GetIDs 2 and 3 goes to it
    // unchecked.
    if (getId == 4 && __IllegalString(args2)) return refuse(GC_Invalid);
    if (getId == 8) {
        if ((peer.caps & kCapFileActions) == 0) {
            __VWarning("Session not support TESMER_CMD!");
            return refuse(GC_NotSupported);
        }
        if (args2[0] == '/' || strstr(args2, "..") != nullptr) {
            __VWarning("Invalid file (%s)", args2);
            return refuse(GC_Invalid);
        }
        if (__IllegalString(args2)) return refuse(GC_Invalid);
        std::string option;
        ParseFileDownloadOption(args1.c_str(), &option, ";CMD_OPTIONS=");
        if (option.size() > 255 || option.find('/') != std::string::npos) return refuse(GC_Invalid);
        args1 = prefix = option;
    }
    Response r;
    const int rc = askPartition(peer, getId, args1.c_str(), args2, &r.r, &r.count);
    if (rc != 0 || r.count == 0) {
        __VWarning("invoke_class_action failed rc=%d", rc);
        return refuse(GC_RemoteFailed);
    }
    const qv_structured_data_t* d = firstData(r.r, r.count);
    if (d == nullptr) return refuse(GC_TransferFailed);
    int32_t cmd = intOf(d, 1);
    const std::string remote = textOf(d, 2), message = textOf(d, 3);
    __VDebug("ret_rc=0x%x, remoteFile=<%s>", unsigned(cmd), remote.c_str());
    __VDebug("remote_msg=<%s>", message.c_str());
    if (cmd > 255) {
        cmd >>= 8;
        __VDebug("new ret_rc=%d", cmd);
    }
    a.rc = GC_Ok;
    a.cmd = cmd;
    a.ret1 = message;
    if (!remote.empty()) {
        const std::string base = ParseRemoteFileName(remote.c_str());
        const std::string local = std::string(kTesmerArea) + "/" + prefix + "." + base;
        a.ret1 = local;
        if (base.empty() || base == "." || base == ".." ||
            TransferFile(s, remote.c_str(), local.c_str()) == 0) {
            a.rc = GC_TransferFailed;
            a.ret1 = codeText(GC_TransferFailed);
        }
    }
    a.send(resp, id);
    __VTrace("Exit caGetTesmerFile");
}

void ServiceEventRccp::caGetTesmerAnyFile(RMActionResponse* resp, int id,
                                          qv_structured_data_t* in) {
    __VTrace("Enter caGetTesmerAnyFile");
    Answer a;
    const std::string args1 = in->elements[1].value.ptr_char ? in->elements[1].value.ptr_char : "";
    const char* args2 = in->elements[2].value.ptr_char ? in->elements[2].value.ptr_char : "";
    auto refuse = [&](int32_t code) {
        a.rc = code;
        a.ret1 = codeText(code);
        a.send(resp, id);
    };
    NodeSession* s = nullptr;
    PartitionPeer peer;
    if (const int32_t code = findPartition(this, args1, &s, &peer); code != GC_Ok)
        return refuse(code);
    if ((peer.caps & kCapFileActions) == 0) {
        __VWarning("Session not support TESMER_CMD!");
        return refuse(GC_NotSupported);
    }
    const std::string base = ParseRemoteFileName(args2);
    // ".." alone is refused too: the base name names the local file.
    if (args2[0] == '\0' || args2[0] == '/' || strstr(args2, "../") != nullptr || base.empty() ||
        base == "." || base == "..") {
        __VWarning("Invalid file (%s)", args2);
        return refuse(GC_Invalid);
    }
    const std::string remote = std::string(kTesmerArea) + "/" + base;
    const std::string local =
        std::string(kTesmerArea) + "/" + args1.substr(0, args1.find(';')) + "." + base;
    __VDebug("local_file=<%s>, remote_file=<%s>", local.c_str(), remote.c_str());
    a.ret1 = local;
    if (TransferFile(s, remote.c_str(), local.c_str()) == 0) {
        a.rc = GC_TransferFailed;
        a.ret1 = codeText(GC_TransferFailed);
    }
    a.send(resp, id);
    __VTrace("Exit caGetTesmerAnyFile");
}

// ---- the microcode download ------------------------------------------------------------------

namespace {

inline constexpr char kMicrocodeArea[] = "/var/adm/tesmer/microcode";
inline constexpr size_t kChunk = 31744;
inline constexpr int32_t kLastChunk = 65535;

const char* transferCodeText(int32_t code) {
    switch (code) {
        case 0:
            return "";
        case GC_Invalid:
            return "Invalid input for the class action.";
        case 23:
            return "Can't open file as in case of EED, Tesmer, or PM file transfer.";
        case GC_RemoteFailed:
            return codeText(GC_RemoteFailed);
        case GC_TransferFailed:
            return codeText(GC_TransferFailed);
        case 31:
            return "Can't write data into file %s!";
        case 32:
            return "Data out of sequence!";
        case 33:
            return "Can't change file attributes (%s %s %s) as requested!";
        default:
            return "...";
    }
}

bool hasDotDot(const std::string& p) {
    for (size_t at = 0; at != std::string::npos;) {
        const size_t next = p.find('/', at);
        if (p.compare(at, next == std::string::npos ? std::string::npos : next - at, "..") == 0)
            return true;
        at = next == std::string::npos ? next : next + 1;
    }
    return false;
}

}  // namespace

void ServiceEventRccp::caGetMicDownload(RMActionResponse* resp, int id, qv_structured_data_t* in) {
    __VTrace("Enter caGetMicDownload");
    Answer a;
    const std::string args1 = in->elements[1].value.ptr_char ? in->elements[1].value.ptr_char : "";
    const std::string file = in->elements[2].value.ptr_char ? in->elements[2].value.ptr_char : "";
    auto refuse = [&](int32_t code) {
        a.rc = code;
        a.ret1 = codeText(code);
        a.send(resp, id);
    };
    // Only a file of the microcode area, in its canonical form, is sent.
    if (file.compare(0, strlen(kMicrocodeArea), kMicrocodeArea) != 0 || hasDotDot(file) ||
        !pathInside(file.c_str(), kMicrocodeArea)) {
        __VWarning("Invalid File directory..");
        return refuse(GC_Invalid);
    }
    if (args1.empty()) {
        __VWarning("Invalid MTMSLPar..");
        return refuse(GC_Invalid);
    }
    const size_t cut = args1.find(';');
    const std::string mtmslpar = args1.substr(0, cut);
    const std::string fileInfo = cut == std::string::npos ? "" : args1.substr(cut);
    __VDebug("MTMSLPar=<%s>, FileInfo=<%s>", mtmslpar.c_str(), fileInfo.c_str());
    __VDebug("Downloadfile=%s", file.c_str());
    NodeSession* s = nullptr;
    PartitionPeer peer;
    if (const int32_t code = findPartition(this, mtmslpar, &s, &peer); code != GC_Ok)
        return refuse(code);
    if ((peer.caps & kCapFileActions) == 0) {
        __VWarning("Session not support MIC_DOWNLOAD!");
        return refuse(GC_NotSupported);
    }
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        __VDebug("Can't open file %s", file.c_str());
        a.rc = 23;
        a.ret1 = transferCodeText(23);
        a.send(resp, id);
        return;
    }
    __VDebug("Get Pym signature");
    auto* gkt = static_cast<GktRccp*>(getRmcp()->findRccpByName(kGktClass));
    const std::string signature =
        gkt != nullptr ? std::string(gkt->getVytName()) + "_" + gkt->getVytID() : "UnknownPym";
    auto* input = static_cast<qv_structured_data_t*>(
        calloc(1, sizeof(qv_structured_data_t) + 7 * sizeof(qv_structured_data_element_t)));
    auto* chunk = static_cast<qv_binary_t*>(malloc(sizeof(qv_binary_t) + kChunk));
    if (input == nullptr || chunk == nullptr) {
        free(input);
        free(chunk);
        close(fd);
        throw telk_base::CNoMemory();
    }
    input->element_count = 8;
    const char* texts[] = {file.c_str(), nullptr, fileInfo.c_str(), "", signature.c_str()};
    for (int i : {0, 2, 3, 4}) {
        input->elements[i].data_type = QV_CHAR_PTR;
        input->elements[i].value.ptr_char = const_cast<char*>(texts[i]);
    }
    for (int i : {1, 5, 6}) input->elements[i].data_type = QV_INT32;
    input->elements[1].value.val_int32 = 2;
    input->elements[6].value.val_int32 = kLastChunk;
    input->elements[7].data_type = QV_BINARY_PTR;
    input->elements[7].value.ptr_binary = chunk;
    char* nodes[1] = {peer.node.data()};
    for (int32_t number = 1;; ++number) {
        __VDebug("Before reading chunk=%d", number);
        size_t got = 0;
        bool readError = false;
        while (got < kChunk) {
            const ssize_t n = read(fd, chunk->data + got, kChunk - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) readError = true;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (readError) {
            // Never sent as a chunk: the partition would keep a cut file.
            __VError("Read error on %s, errno %d", file.c_str(), errno);
            a.rc = GC_TransferFailed;
            a.ret1 = codeText(GC_TransferFailed);
            break;
        }
        const bool last = got < kChunk;
        if (last) number = kLastChunk;
        __VDebug("After reading chunk=%d, n_read=%d, done=%d", number, int(got), last);
        chunk->length = uint32_t(got);
        input->elements[5].value.val_int32 = number;
        Response r;
        const int rc = callPeer(peer, [&] {
            return mc_invoke_class_action_bp_2(
                peer.handle, &r.r, &r.count, kServiceEventClass, "transferEEDFile",
                peer.distributed ? nodes : nullptr, peer.distributed ? 1 : 0, input);
        });
        __VDebug("After class action....");
        bool stop = last;
        if (rc != 0) {
            __VError("transferEEDFile of chunk %d failed rc=%d", number, rc);
            a.cmd = GC_RemoteFailed;
            stop = true;
        }
        const qv_structured_data_t* d = firstData(r.r, r.count);
        if (d == nullptr) {
            __VWarning("1.Chunk %d download is failing!", number);
            a.rc = GC_TransferFailed;
            a.ret1 = codeText(GC_TransferFailed);
            stop = true;
        } else if (intOf(d, 0) != 0) {
            __VWarning("2.Chunk %d download is failing!", number);
            a.cmd = intOf(d, 0);
            stop = true;
        }
        if (stop) break;
    }
    close(fd);
    a.ret2 = transferCodeText(a.cmd);
    free(input);
    free(chunk);
    a.send(resp, id);
    __VTrace("Exit caGetMicDownload");
}
