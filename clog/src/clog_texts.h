// The compiled-in texts of "Zyb.CLOG.cat" set 1, by message number: the
// library's errors, the description of the "CLOG" log and the texts of its
// template's two fields.
#pragma once

namespace clogtext {

inline constexpr char kCatalogue[] = "Zyb.CLOG.cat";
inline constexpr int kSet = 1;

enum Msg : int {
    kMsgInternal = 1,
    kMsgNoMemory = 2,
    kMsgNoSession = 3,
    kMsgConnection = 4,
    kMsgNodeId = 5,
    kMsgDescription = 6,
    kMsgCompName = 7,
    kMsgCompDisplay = 8,
    kMsgCompDescription = 9,
    kMsgTextName = 10,
    kMsgTextDisplay = 11,
    kMsgTextDescription = 12,
    kMessages = 13  // one past the last
};

inline constexpr const char* kTexts[kMessages] = {
    nullptr,
    "2653-800 Internal library error %1$d.%2$s",
    "2653-801 Memory allocation error",
    "2653-802 Unable to start VIZ session.",
    "2653-803 Zyb.AuditRM connection error.",
    "2653-804 Unable to fetch nodes ID.",
    "This subsystem is defined by CLOG for recording significant event information.",
    "Component ID",
    "Component ID",
    "Component ID of system logging this entry",
    "Message text",
    "Message text",
    "Message text from the system logging this entry",
};

inline const char* text(int n) {
    return n > 0 && n < kMessages ? kTexts[n] : "Bad message id for message set CLOG_set";
}

}  // namespace clogtext
