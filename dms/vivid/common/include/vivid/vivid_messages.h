/*
 * The daemon's message catalogue "Zyb.VIVID.cat", set 1: the compiled-in
 * default texts, indexed by message number.  Every text the daemon raises or
 * logs comes from this table.
 */
#ifndef QV_VIVID_MESSAGES_H
#define QV_VIVID_MESSAGES_H

#include <cstddef>

namespace vivid {

inline constexpr const char* kCatalogue = "Zyb.VIVID.cat";
inline constexpr int kMessageSet = 1;
inline constexpr std::size_t kMessageSlots = 80;

extern const char* const cu_mesgtbl_VIVID_set[kMessageSlots];
extern const char cu_badid_VIVID_set[];

/* The default text of a message number; the bad-id text outside 1 .. 79. */
const char* messageText(int number);

/* Message numbers of the texts the daemon's own code names. */
enum Message : int {
    kMsgNotAtDefine = 1,
    kMsgDuplicateAttribute = 2,
    kMsgUnknownClass = 3,
    kMsgRequired = 5,
    kMsgHostnameUsed = 6,
    kMsgRollback = 8,
    kMsgConvertCount = 11,
    kMsgConvertType = 12,
    kMsgGroupExists = 13,
    kMsgValidateNodes = 14,
    kMsgDuplicateMembers = 15,
    kMsgSelectStrInvalid = 16,
    kMsgBothMemberKinds = 17,
    kMsgGroupListed = 19,
    kMsgNotANode = 22,
    kMsgCyclicGroups = 23,
    kMsgGroupNotValidated = 24,
    kMsgUnexpected = 25,
    kMsgSelectStrIsSet = 26,
    kMsgMemberListIsSet = 27,
    kMsgActionFields = 28,
    kMsgActionType = 29,
    kMsgMemberExists = 30,
    kMsgUniversalIdUsed = 32,
    kMsgTwoNodes = 33,
    kMsgHostnameInvalid = 35,
    kMsgNodeTable = 36,
    kMsgLogInitWithText = 47,
    kMsgLogInit = 48,
    kMsgFunctionError = 49,
    kMsgActionInput = 50,
    kMsgRemoveMgmtSvr = 52,
    kMsgSelectNeedsValidate = 53,
    kMsgAllowManageRequest = 55,
    kMsgNotAGroup = 56,
    kMsgNoMgmtSvrResource = 57,
    kMsgNoServerName = 60,
    kMsgRegSyncDelay = 65,
    kMsgFrequency = 66,
    kMsgSensitivity = 67,
    kMsgAclUpdate = 70,
    kMsgNodeSilent = 79,
};

}  // namespace vivid

#endif
