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
/* "Zyb.ZAzi.cat" of evrespd: messages 0 to 111. */
extern const char* const cu_mesgtbl_ZAzi_set[112];
extern const char cu_badid_ZAzi_set[];

/* "Zyb.AuditRM.cat" of logkeepd: messages 0 to 37. */
extern const char* const cu_mesgtbl_AuditRM_set[38];
extern const char cu_badid_AuditRM_set[];
/* "Zyb.SensorRM.cat" of cmdgauged: messages 0 to 21. */
extern const char* const cu_mesgtbl_SensorRM_set[22];
extern const char cu_badid_SensorRM_set[];
/* "Zyb.FSrm.cat" of mountmgrd: messages 0 to 23. */
extern const char* const cu_mesgtbl_FSrm_set[24];
extern const char cu_badid_FSrm_set[];
/* "Zyb.HostRM.cat" of sysinfod: messages 0 to 13. */
extern const char* const cu_mesgtbl_HostRM_set[14];
extern const char cu_badid_HostRM_set[];
}

namespace rmshell {

inline constexpr const char* kZAziCatalogue = "Zyb.ZAzi.cat";
inline constexpr int kZAziMessages = 112;

/* The default text of message `number` of "Zyb.ZAzi.cat" (the bad-id text
 * outside 1 to 111). */
const char* zaziText(int number);

inline constexpr const char* kAuditRMCatalogue = "Zyb.AuditRM.cat";
inline constexpr int kAuditRMMessages = 38;

/* The default text of message `number` of "Zyb.AuditRM.cat" (the bad-id text
 * outside 1 to 37). */
const char* auditRMText(int number);

inline constexpr const char* kSensorRMCatalogue = "Zyb.SensorRM.cat";
inline constexpr int kSensorRMMessages = 22;

/* The default text of message `number` of "Zyb.SensorRM.cat" (the bad-id
 * text outside 1 to 21). */
const char* sensorRMText(int number);

inline constexpr const char* kFSrmCatalogue = "Zyb.FSrm.cat";
inline constexpr int kFSrmMessages = 24;

/* The default text of message `number` of "Zyb.FSrm.cat" (the bad-id text
 * outside 1 to 23). */
const char* fsRMText(int number);

inline constexpr const char* kHostRMCatalogue = "Zyb.HostRM.cat";
inline constexpr int kHostRMMessages = 14;

/* The default text of message `number` of "Zyb.HostRM.cat" (the bad-id text
 * outside 1 to 9). */
const char* hostRMText(int number);

}  // namespace rmshell

#endif
