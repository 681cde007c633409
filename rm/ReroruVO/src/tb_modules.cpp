// The tie-breakers' device modules, the address tokenizer and the
// switch-adapter questions.  No module keeps global state: every call works
// on its own context, under the tie-breaker's lock.
#include "tb_modules.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfd_messages.h"
#include "nodeutil/cu_error.h"
#include "nodeutil/cu_ext.h"

// The layouts the driver's ioctls take: the numbers are the kernel's.
static_assert(SG_IO == 0x2285, "SG_IO");
static_assert(SG_GET_SCSI_ID == 0x2276, "SG_GET_SCSI_ID");

// The five slots are init, term, reserve, release and heartbeat. Operator and Fail hold no device,
// so three of theirs are null and a caller must test a slot before calling through it.
const tb_func_table_t tb_operator = {nullptr, nullptr, op_reserve, op_release, nullptr};
const tb_func_table_t tb_fail = {nullptr, nullptr, fail_reserve, fail_release, nullptr};
const tb_func_table_t tb_scsi = {scsi_init, scsi_term, scsi_reserve, scsi_release, scsi_reserve_hb};

// ============================================================ tokenizer

int init_token(tb_token_t* token, const char* text, const char* delimiters) {
    // Both texts are copied, so the caller may free or change its own at once. A null text leaves
    // the cursor null, which get_token takes as the end.
    token->text = text != nullptr ? strdup(text) : nullptr;
    token->delimiters = strdup(delimiters != nullptr ? delimiters : "");
    token->cursor = token->text;
    return 0;
}

void deinit_token(tb_token_t* token) {
    std::free(token->text);
    std::free(token->delimiters);
    // Cleared pointers make a second deinit_token harmless, and get_token then returns 0.
    token->text = token->cursor = token->delimiters = nullptr;
}

// Skips leading `skip` characters, copies up to the next delimiter and steps over that one
// delimiter. Two delimiters in a row therefore give an empty token with result 1, unless the
// second is also in `skip`: with delimiters ", " and skip " ", "A=1, B=2" gives "A=1" and then
// "B=2".
int get_token(tb_token_t* token, char* out, int maxLength, const char* skip) {
    out[0] = '\0';
    char* p = token->cursor;
    if (p == nullptr || *p == '\0') return 0;
    if (skip != nullptr)
        while (*p != '\0' && std::strchr(skip, *p) != nullptr) ++p;
    if (*p == '\0') {
        token->cursor = p;
        return 0;
    }
    const char* delimiters = token->delimiters != nullptr ? token->delimiters : "";
    int n = 0;
    // The test for the terminator must come first, because strchr also finds the terminating null
    // of the delimiters.
    while (*p != '\0' && std::strchr(delimiters, *p) == nullptr) {
        // An overlong token is cut but still consumed: with maxLength 3, "abcdef" gives "abc" and
        // the next call starts after the "f".
        if (n < maxLength) out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    if (*p != '\0') ++p;
    const bool moved = p != token->cursor;
    token->cursor = p;
    return moved ? 1 : 0;
}

// The inserts are passed on untyped, so they must fit the message's text: 106 is given two
// strings, 107 none.
int tb_set_error(int code, int messageNumber, ...) {
    va_list ap;
    va_start(ap, messageNumber);
    const int rc = cu_vset_error_1(code, nullptr, kCfdCatalogue, kCfdSet, messageNumber,
                                   cfdMessageText(messageNumber), ap);
    va_end(ap);
    return rc;
}

// ================================================================ SCSI

namespace {

constexpr int kTokenMax = 100;

// A decimal value, -1 for a text that is not one.
int decimal(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Trailing text, a negative number or one above 2147483647 is refused, so "12x" and
    // "2147483648" both give -1, the same value as a field that was never named.
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffff) return -1;
    return int(v);
}

// 0 after a successful command (the caller reads the masked status), else
// the ioctl's errno or -1 for a command the adapter failed.
int do_scsi_reserve_release(int fd, sg_io_hdr_t* header, unsigned char opcode) {
    // Apart from the opcode the command block stays zero, which asks for the whole logical unit
    // with no parameter list.
    unsigned char cdb[10] = {};
    cdb[0] = opcode;
    std::memset(header, 0, sizeof *header);
    header->interface_id = 'S';
    header->dxfer_direction = SG_DXFER_NONE;
    header->cmd_len = sizeof cdb;
    header->cmdp = cdb;
    header->timeout = kScsiCommandTimeoutMs;
    // No sense buffer is given (mx_sb_len 0): nothing of one is ever read.
    if (ioctl(fd, SG_IO, header) != 0) return errno != 0 ? errno : -1;
    // The command block lives on this stack frame, so the header handed back must not keep
    // pointing at it.
    header->cmdp = nullptr;
    // A transport or driver failure can leave the device status at zero, which would read as
    // success. 0xFF keeps it from passing for a good status.
    if (header->masked_status == 0 && (header->host_status != 0 || header->driver_status != 0)) {
        header->masked_status = 0xFF;
        return -1;
    }
    return 0;
}

// Whether the open device still answers the context's address.
bool sameAddress(int fd, const scsi_context_t* ctx) {
    sg_scsi_id address{};
    // A failed ioctl counts as a different address, so the caller closes the device and searches
    // again.
    return ioctl(fd, SG_GET_SCSI_ID, &address) == 0 && address.host_no == ctx->host &&
           address.channel == ctx->channel && address.scsi_id == ctx->id && address.lun == ctx->lun;
}

void closeDevice(scsi_context_t* ctx) {
    if (ctx->fd >= 0) close(ctx->fd);
    ctx->fd = -1;
}

}  // namespace

void scsi_parse_address(scsi_context_t* ctx, const char* deviceInfo, const char* nodeInfo) {
    const char* d = deviceInfo != nullptr ? deviceInfo : "";
    const char* n = nodeInfo != nullptr ? nodeInfo : "";
    const size_t length = std::strlen(d) + 1 + std::strlen(n) + 1;
    char* joined = static_cast<char*>(std::malloc(length));
    if (joined == nullptr) return;
    // The blank between the texts is a delimiter, so the last word of one can't run into the first
    // of the other. The node's text comes second and wins where both name a field: "HOST=1 LUN=0"
    // with "HOST=2" gives host 2.
    std::snprintf(joined, length, "%s %s", d, n);
    tb_token_t token{};
    init_token(&token, joined, ", ");
    std::free(joined);
    char word[kTokenMax + 1];
    while (get_token(&token, word, kTokenMax, " ") != 0) {
        char* eq = std::strchr(word, '=');
        if (eq == nullptr) continue;
        *eq = '\0';
        const char* key = word;
        // A malformed value is stored as -1, even over a good earlier one, and scsi_init then
        // refuses the address.
        const int value = decimal(eq + 1);
        if (strcasecmp(key, "HOST") == 0 || strcasecmp(key, "ADAPTER") == 0)
            ctx->host = value;
        else if (strncasecmp(key, "CHAN", 4) == 0 || strcasecmp(key, "BUS") == 0)
            ctx->channel = value;
        else if (strcasecmp(key, "ID") == 0)
            ctx->id = value;
        else if (strcasecmp(key, "LUN") == 0)
            ctx->lun = value;
    }
    deinit_token(&token);
}

int find_scsi_sg_name(char* path, int host, int channel, int id, int lun) {
    for (int n = 0; n < kScsiGenericDevices; ++n) {
        const int w = std::snprintf(path, kScsiPathMax, "/dev/sg%d", n);
        if (w < 0 || w >= kScsiPathMax) break;
        const int fd = open(path, O_RDONLY | O_NONBLOCK);
        // Numbers may have gaps and a device may refuse to open, so the scan goes on to the next
        // one.
        if (fd < 0) continue;
        sg_scsi_id address{};
        const int rc = ioctl(fd, SG_GET_SCSI_ID, &address);
        close(fd);
        if (rc == 0 && address.host_no == host && address.channel == channel &&
            address.scsi_id == id && address.lun == lun)
            return n;
    }
    // An empty path records that nothing was found; scsi_release relies on it.
    path[0] = '\0';
    return -1;
}

int scsi_init(void** token, const char* deviceInfo, const char*, const char* nodeInfo) {
    *token = nullptr;
    if (deviceInfo == nullptr && nodeInfo == nullptr) return tb_set_error(-1, 106, "", "");
    auto* ctx = static_cast<scsi_context_t*>(std::calloc(1, sizeof(scsi_context_t)));
    if (ctx == nullptr) return tb_set_error(-2, 107);
    // Zero is a valid descriptor, so the zeroed context needs -1 to mean closed.
    ctx->fd = -1;
    // Zero is also a valid address part; -1 marks those the texts did not name.
    ctx->host = ctx->channel = ctx->id = ctx->lun = -1;
    scsi_parse_address(ctx, deviceInfo, nodeInfo);
    if (ctx->host < 0 || ctx->channel < 0 || ctx->id < 0 || ctx->lun < 0) {
        std::free(ctx);
        return tb_set_error(-1, 106, deviceInfo != nullptr ? deviceInfo : "",
                            nodeInfo != nullptr ? nodeInfo : "");
    }
    // A disk that is not found is no error here: the context is still returned, and scsi_reserve
    // searches again.
    if (find_scsi_sg_name(ctx->path, ctx->host, ctx->channel, ctx->id, ctx->lun) >= 0) {
        // A reservation this node may still hold from before is dropped.
        ctx->fd = open(ctx->path, O_RDWR | O_NONBLOCK);
        if (ctx->fd >= 0) {
            sg_io_hdr_t header;
            do_scsi_reserve_release(ctx->fd, &header, kScsiRelease10);
            closeDevice(ctx);
        }
    }
    *token = ctx;
    return 0;
}

int scsi_reserve(void* token) {
    auto* ctx = static_cast<scsi_context_t*>(token);
    if (ctx == nullptr) return -1;
    // The disk may have moved to another generic device, or another disk
    // to this one: an open device is asked for its address again, and a
    // closed one is searched for afresh on each reservation.
    if (ctx->fd >= 0 && !sameAddress(ctx->fd, ctx)) closeDevice(ctx);
    if (ctx->fd < 0 &&
        find_scsi_sg_name(ctx->path, ctx->host, ctx->channel, ctx->id, ctx->lun) < 0) {
        // No device means no claim to the disk, so the answer is denied (2), not undecided.
        ctx->reserved = 0;
        return 2;
    }
    if (ctx->fd < 0) ctx->fd = open(ctx->path, O_RDWR | O_NONBLOCK);
    if (ctx->fd < 0) {
        ctx->reserved = 0;
        return 2;
    }
    sg_io_hdr_t header;
    if (do_scsi_reserve_release(ctx->fd, &header, kScsiReserve10) != 0) {
        // A device that stopped answering is opened afresh next time.
        closeDevice(ctx);
        return 3;
    }
    if (header.masked_status == kScsiReservationConflict) {
        ctx->reserved = 0;
        return 2;
    }
    // Any other status, such as a busy device, decides nothing: the answer is 3 and `reserved`
    // keeps its earlier value.
    if (header.masked_status != 0) return 3;
    ctx->reserved = 1;
    return 1;
}

int scsi_release(void* token) {
    auto* ctx = static_cast<scsi_context_t*>(token);
    if (ctx == nullptr) return 0;
    if (ctx->fd < 0) {
        // The last search found no device, so there is nothing to release.
        if (ctx->path[0] == '\0') {
            ctx->reserved = 0;
            return 0;
        }
        ctx->fd = open(ctx->path, O_RDWR | O_NONBLOCK);
        if (ctx->fd < 0) {
            const int e = errno;
            ctx->reserved = 0;
            // A device node that is gone counts as released; any other open error is returned as
            // its errno.
            return e == ENOENT ? 0 : e;
        }
    }
    sg_io_hdr_t header;
    if (do_scsi_reserve_release(ctx->fd, &header, kScsiRelease10) != 0) {
        // Opened again on the retry, which then sees a vanished device.
        closeDevice(ctx);
        return -1;
    }
    ctx->reserved = 0;
    return 0;
}

// The heartbeat repeats the reservation, which a disk grants again to its holder. Denied (2) and
// undecided (3) both count as lost.
int scsi_reserve_hb(void* token) { return scsi_reserve(token) == 1 ? 0 : -1; }

int scsi_term(void* token) {
    auto* ctx = static_cast<scsi_context_t*>(token);
    if (ctx == nullptr) return 0;
    if (ctx->fd >= 0) {
        sg_io_hdr_t header;
        // The result is ignored: the device is closed whether or not the release succeeded.
        do_scsi_reserve_release(ctx->fd, &header, kScsiRelease10);
        if (close(ctx->fd) != 0) return -1;
        ctx->fd = -1;
    }
    std::free(ctx);
    return 0;
}

// ===================================================== Operator and Fail

int op_reserve(void*) { return 3; }
int op_release(void*) { return 0; }
// Denied each time, so the caller never wins the tie.
int fail_reserve(void*) { return 2; }
int fail_release(void*) { return 0; }

// ===================================================== switch adapters

int is_kvx_switch(const char* interfaceName) {
    // Only the prefix counts: "sn0" gives 1, "eth0" and a null name give 0.
    return interfaceName != nullptr && std::strncmp(interfaceName, "sn", 2) == 0 ? 1 : 0;
}

int get_switch_adapter_info(const char*, switch_adapter_info_t* info) {
    // `info` may be null; the result is -1 either way.
    if (info != nullptr) {
        info->subType = 0;
        info->logicalId = -1;
        info->networkId = 0;
    }
    return -1;
}
