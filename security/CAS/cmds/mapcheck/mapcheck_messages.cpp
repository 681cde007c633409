// The mapping check command's default texts of "qvidm.cat", set 1, by
// index.  The indexes the identity-mapping library uses are empty here.
#include "mapcheck_messages.h"

const char* const mapcheck__msg_table[MAPCHECK_MESSAGE_COUNT] = {
    /* 0 */ nullptr,
    /* 1 */
    "\t mapcheck -h | -i | { [-d  l | m | h ] -m mechanism security_id }\n\n"
    "\t-d level  The detail of the output: l (low, the default) prints the result only,\n"
    "\t          m (medium) also the entry that decided it, h (high) every entry tried.\n"
    "\t-h        Prints this text.\n"
    "\t-i        Lists the security mechanisms the security library is configured with.\n"
    "\t-m mechanism\n"
    "\t          The mnemonic of the security mechanism of the identity.\n"
    "\tsecurity_id\n"
    "\t          The security network identity whose mapping to a local user is shown.\n",
    /* 2 */ "mapcheck: Security mechanisms supported by the QvSec library on this\nnode:\n",
    /* 3 */ "Entry bypassed because localhost keyword cannot be resolved.\n",
    /* 4 */ "maps %1$s to %2$s\n",
    /* 5 */ "did not yield a map\n",
    /* 6 */ "mapcheck: No mapping found for security network identifier %1$s\n",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* 25 */
    "2650-668 mapcheck Failure: The security library's configuration file cannot be\nread.  "
    "Verify that /var/qv/cfg/qvsec.cfg or /usr/sbin/telk/cfg/qvsec.cfg exists\nand can be "
    "read.\n",
    /* 26 */
    "2650-669 mapcheck Failure: Memory allocation failed.  Verify that the process\nis within "
    "its memory limits and try again.\n",
    /* 27 */
    "2650-670 mapcheck Failure: An internal failure was encountered:\n\t Failing function name: "
    "%1$s\n\t Return code for failing function: %2$d\n\t Routine invoking the failing function: "
    "%3$s\nContact the cluster security software service provider and report this\nfailure "
    "information.\n",
    /* 28 */
    "2650-671 mapcheck Failure: The module of the security mechanism %1$s cannot be\nloaded.  "
    "Verify that the module exists, is owned by root, and only its owner may\nchange it.\n",
    /* 29 */
    "2650-672 mapcheck Failure: The module of the security mechanism %1$s reported a\nfailure "
    "while it was loaded:\n\t Major status: 0x%2$x\n\t Minor status: 0x%3$x\n\t Mechanism "
    "status: 0x%4$x\n\t Description: %5$s\n",
    /* 30 */
    "2650-673 mapcheck Failure: Invalid parameters were passed to the translation\nroutine of the "
    "security mechanism.\n",
    /* 31 */
    "2650-674 mapcheck Failure: An unexpected failure was reported by the security\nmechanism "
    "pluggable module from the translation routine:\n\t Return code for failing function: "
    "%1$d\nContact the cluster security software service provider and report this\nfailure "
    "information.\n",
    nullptr,
    /* 33 */
    "2650-676 mapcheck Failure: Invalid parameters were passed to the rule application\n"
    "routine of the identity mapping library.\n",
    /* 34 */
    "2650-677 mapcheck Failure: The identity mapping files cannot be read.  Verify\nthat "
    "/var/qv/cfg/qvsec_map.local, /var/qv/cfg/qvsec_map.global or\n"
    "/usr/sbin/telk/cfg/qvsec_map.global exists and can be read.\n",
    /* 35 */
    "2650-678 mapcheck Failure: A required argument was not provided by\nthe command user.\n",
    /* 36 */
    "2650-679 mapcheck Failure: An invalid option for the output detail\nlevel was provided to "
    "this command: %1$c\n",
    /* 37 */
    "2650-680 mapcheck Failure: Multiple output level specifications \nwere detected in the "
    "command line arguments.  Only one output level may be\nspecified.\n",
    /* 38 */
    "2650-681 mapcheck Failure: Multiple security mechanism specifications\nwere detected in the "
    "command line arguments.  Only one security mechanism may be\nspecified.\n",
    /* 39 */
    "2650-682 mapcheck Failure: A required argument to a command option\nis missing.\n",
    /* 40 */
    "2650-683 mapcheck Failure: An invalid option was specified by the\ncommand user.\n",
    /* 41 */
    "2650-684 mapcheck Failure: The command user provided mutually exclusive\noptions to this "
    "command.\n",
    /* 42 */
    "2650-685 mapcheck Failure: The module file %1$s of the security mechanism\nis missing or "
    "empty.\n",
    /* 43 */
    "2650-686 mapcheck Failure: The loader refused the module of the security\nmechanism: "
    "%1$s\n\t Module: %2$s\n",
    /* 44 */
    "2650-687 mapcheck Failure: The module of the security mechanism has no\ninitialization "
    "routine: %1$s\n\t Module: %2$s\n",
    /* 45 */
    "2650-688 mapcheck Failure: Identity mapping is not supported for\nthe specified security "
    "mechanism.\n",
    /* 46 */ "is an invalid rule\n",
    /* 47 */ "is an invalid network identifier\n",
    /* 48 */ "denies a mapping for %1$s\n",
    /* 49 */ "mapcheck: %1$s maps to %2$s\n",
    /* 50 */ "mapcheck: Mapping explicitly denied for %1$s\n",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* 56 */
    "2650-695 mapcheck Failure: %1$s is not a recognized security mechanism of\nthis system.  "
    "Use mapcheck -i to list the configured mechanisms.\n",
    /* 57 */
    "2650-696 mapcheck Failure: No security network identifer was\nprovided by the caller.\n",
    /* 58 */
    "2650-697 mapcheck Failure: Unrecognized arguments or multiple security\nnetwork identifiers "
    "provided to this command.\n",
    nullptr,
    nullptr,
    nullptr,
};
