// The default texts of "qvsec_unixmpm.cat", set 1, by message index.
#include "mpm_internal.h"

const char* const mpm__msg_table[MPM_MESSAGE_COUNT] = {
    /* 0 */ "Reserved: DO NOT USE!",
    /* 1 */ "Client or server must continue data exchange.",
    /* 2 */ "2651-001 An error occured in the MPM layer: %08#x %08#x %08#x %s.",
    /* 3 */ "2651-002 Caller provided invalid arguments to %s.",
    /* 4 */ "2651-003 Invalid security services or context token.",
    /* 5 */ "2650-004 Unable to allocate memory.",
    /* 6 */ "2651-005 Buffer has invalid identifier or is corrupt.",
    /* 7 */ "2651-006 Invalid mechanism code.",
    /* 8 */ "2651-007 Invalid buffer or version number.",
    /* 9 */ "2651-008 A socket operation failed.",
    /* 10 */ "2651-009 A socket operation failed (errno = %d).",
    /* 11 */ "2651-010 Authentication error.",
    /* 12 */ "2651-011 Network credentials error.",
    /* 13 */ "2651-012 Delegated credentials error.",
    /* 14 */ "2651-013 User information processing error.",
    /* 15 */ "2651-014 Unable to obtain host name or ip address.",
    /* 16 */ "2651-015 Unable to determine service name for target: %s.",
    /* 17 */ "2651-016 Empty ACL submitted for processing.",
    /* 18 */ "2651-017 Invalid ACL entry type.",
    /* 19 */ "2651-018 Invalid priviledge attributes buffer.",
    /* 20 */
    "2651-038 Unix MPM Failure: The credentials acquired by the unix mpm\nis either invalid or "
    "corrupted.\n",
    /* 21 */ "2651-040 Unix Identity mis-match.",
    /* 22 */
    "2651-045 Unix mpm warning: the session key travels inside the host-based credentials;\nit "
    "is only as safe as the host keys that protect them.\n",
    /* 23 */
    "2651-046 Unix mpm failure:Configuration error,Check the defaults/overrides file in "
    "/usr/sbin/telk/lib/mpm/ ",
    /* 24 */ "2651-047 Unix mpm failure:Unable to determine service name for target: %s.",
    /* 25 */
    "2651-048 unix_mpm Failure: Incorrect parameters detected.\n\t Detecting function name: "
    "%1$s\n\t Positional parameter in error: %2$d\n\t Value of parameter: 0x%3$x\nVerify that the "
    "application is providing the correct parameters to this\nfunction, and correct the "
    "application to pass valid parameters.\n",
    /* 26 */
    "2651-049 unix_mpm Failure: Error in routine %1$s while getting the mapped name\n",
    /* 27 */
    "2651-050 unix_mpm : Memory allocation failure.\n\t Function name: %1$s\n\t Attempted "
    "allocation: %2$d bytes\nMost often, this failure occurs when a process exceeds its memory "
    "allocation\nlimit.  Verify that the process is within its limits and is not leaking "
    "memory;\nif it is, contact the system administrator and report this incident.\n",
    /* 28 */ "2651-051 unix_mpm Failure: Invalid mapping entry in the mapping file \n",
    /* 29 */
    "2651-052 unix_mpm Failure: The number of tokens in rule and netork identity\ndoes not "
    "match.\n",
    /* 30 */
    "2651-053 unix_mpm Failure: The netork identity(%1$s) supplied to translator routine is "
    "invalid\n",
    /* 31 */ "2651-054 unix_mpm Failure: The netork identity(%1$s) has no mapping\n",
    /* 32 */
    "2651-055 unix_mpm Failure: Context token doesn't support the data integrity "
    "services\nrequested by application\n",
    /* 33 */
    "2651-056 unix_mpm Failure: Context token doesn't support the data privacy "
    "services\nrequested by application\n",
    /* 34 */
    "2651-057 Unix MPM Failure: The network identity acquired by the Unix\nmpm is either "
    "invalid or corrupted.\n",
    /* 35 */
    "2651-058 Unable to find mapping for predefined service name %1$s.\nCheck the unix.map file "
    "in /var/qv/cfg/ or /usr/sbin/telk/cfg/ .",
    /* 36 */
    "2651-059 Current process(%1$d) does not have permissions to set the user id to %2$d.\n",
    /* 37 */ "2651-060 Invalid security context token or identity context token.\n",
    /* 38 */ "2651-061 User represented by identity context(%s) is not authorized. \n",
    /* 39 */ "2651-062 Reserved.",
    /* 40 */ "2651-063 Verification of the signature failed in the routine %s. \n",
    /* 41 */
    "2651-064 unix_mpm Failure: unable to obtain the node id of the current host.\n\tDetail: "
    "cu_get_node_id() returned error code %1$d.\n",
    /* 42 */
    "2651-065 unix_mpm Failure: unable to obtain the hostname of the current host.\n\tDetail: "
    "gethostname() returned -1.\n",
    /* 43 */
    "2651-066 unix_mpm Failure: This security mechanism does not support the\nuse of the "
    "SEC_F_NO_RESOLVE flag with a host name.  To use the SEC_F_NO_RESOLVE\noption, specify the "
    "target host as an address.\n",
};
