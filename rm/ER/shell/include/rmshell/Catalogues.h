/*
 * The compiled-in default texts of the daemons' message catalogues that the
 * shell's tables take their messages from, one table per catalogue (set 1),
 * indexed by message number; the visible number (2639-xxx) is not the
 * message number.  A daemon whose catalogue is here reads its own messages
 * from the same table, so each text exists once.
 */
#ifndef RMSHELL_CATALOGUES_H
#define RMSHELL_CATALOGUES_H

extern "C" {
/* "Zyb.AuditRM.cat" of logkeepd: messages 0 to 37. */
extern const char* const cu_mesgtbl_AuditRM_set[38];
extern const char cu_badid_AuditRM_set[];
}

namespace rmshell {

inline constexpr const char* kAuditRMCatalogue = "Zyb.AuditRM.cat";
inline constexpr int kAuditRMMessages = 38;

/* The default text of message `number` of "Zyb.AuditRM.cat" (the bad-id text
 * outside 1 to 37). */
const char* auditRMText(int number);

}  // namespace rmshell

#endif
