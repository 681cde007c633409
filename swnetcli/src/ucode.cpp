// Adapter microcode: a change of the listed CECs to the microcode of a
// timestamp, and the list of the levels the manager records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExtClnt.h"
#include "qv/coding.h"
#include "swnetcli_texts.h"

namespace t = swnet_text;
using namespace swnet;

namespace {

constexpr const char* UCODE_PATH = "/var/vyt/correctiveservice/adapter/%s.ucode";

// Closes the microcode file when the request ends.
struct File {
    int fd;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int ExtClnt::changeAdapterUcode(const char* cecs, const char* timestamp, const std::string& host) {
    const char* label = t::L_CHANGE_UCODE;
    SWNET_TRACE(label, t::ENTRY, label);
    HangUp g{*this};
    if (connectToServer(host) != 0) return RC_NO_ANSWER;
    // The front end has checked the timestamp: the path stays in the
    // directory and fits.
    char path[128];
    std::snprintf(path, sizeof path, UCODE_PATH, timestamp);
    File file{::open(path, O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SWNET_TRACE(label, t::UCODE_MISSING, label, timestamp);
        return RC_NO_UCODE_FILE;
    }
    if (st.st_size <= 0) {
        SWNET_TRACE(label, t::UCODE_EMPTY, label, timestamp);
        return RC_NO_UCODE_FILE;
    }
    const std::string text = std::string(cecs) + "|" + timestamp + "|";
    Header h;
    h.hw.msgtype = EXT_CHANGE_UCODE;
    h.hw.length = static_cast<uint16_t>(text.size());
    SWNET_TRACE(label, t::UCODE_WRITE, label, text.c_str());
    if (send(label, h, reinterpret_cast<const uint8_t*>(text.data()), text.size(), t::WRITE_HEADER2,
             t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    int32_t rc = 0;
    if (!receiveWord(label, rc, t::READ_RETURNCODES)) return RC_NO_ANSWER;
    std::printf("%d\n", rc);
    return 0;
}

int ExtClnt::dumpUcodeLevel() {
    const char* label = t::L_LIST_UCODE;
    SWNET_TRACE(label, t::ENTRY, label);
    HangUp g{*this};
    if (ask(label, hostname, EXT_LIST_UCODE, 0, t::WRITE_HEADER2, t::READ_HEADER2) != 0)
        return RC_NO_ANSWER;
    const size_t length = reply.hw.length;
    if (length == 4) {
        // The not-ready answer holds no entry: its code is the result.
        int32_t rc = 0;
        if (!receiveWord(label, rc, t::READ_FRAME_CAGE)) return RC_NO_ANSWER;
        SWNET_TRACE(label, t::NOT_READY, label);
        return rc;
    }
    if (length == 0) {
        SWNET_TRACE(label, t::UCODE_LIST_EMPTY, label);
        return 0;
    }
    std::vector<uint8_t> data(length / UCODE_RECORD * UCODE_RECORD);
    if (!data.empty() &&
        !receive(label, data.data(), static_cast<int>(data.size()), t::READ_FRAME_CAGE))
        return RC_NO_ANSWER;
    for (size_t at = 0; at < data.size(); at += UCODE_RECORD) {
        const auto* ts = reinterpret_cast<const char*>(&data[at + 8]);
        std::printf("%d %d %.*s\n", static_cast<int32_t>(qv::get_le32(&data[at])),
                    static_cast<int32_t>(qv::get_le32(&data[at + 4])),
                    int(strnlen(ts, UCODE_TIMESTAMP)), ts);
    }
    return 0;
}
