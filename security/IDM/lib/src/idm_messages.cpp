// The message table of "qvidm.cat", set 1: default texts by message index.
// Indexes the library does not use (the mapping check command's texts among
// them) are left empty here.
#include "idm_internal.h"

// Supplies the texts that error reports select by index, as idm__error(IDM_S_NO_MATCH, 21, ...)
// does in idm_native.cpp. The index picks a printf-style text, and the arguments that follow it in
// the call fill the text's numbered conversions. Position in the initializer alone decides an
// index; the numbers in the comments beside the entries have no effect. The strings have static
// storage, so users of the table neither copy nor free them.
const char* const idm__msg_table[IDM_MESSAGE_COUNT] = {
    /* 0 */ "Reserved: DO NOT USE!",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* 7 */
    "2650-650 usermapper Failure: Incorrect parameters detected.\n\t Detecting function name: "
    "%1$s\n\t Positional parameter in error: %2$d\n\t Value of parameter: 0x%3$x\nVerify that the "
    "application is providing the correct parameters to this\nfunction, and correct the "
    "application to pass valid parameters.\n",
    /* 8 */
    "2650-651 usermapper Internal failure: Incorrect parameters detected.\n\t Detecting function "
    "name: %1$s\n\t Positional parameter in error: %2$d\n\t Value of parameter: 0x%3$x\n",
    nullptr,
    /* 10 */
    "2650-653 usermapper Failure: The process cannot read the identity mapping file, or the\nfile "
    "is not a regular file owned by root or by the process's user that only its\nowner may "
    "change.\n\t Detecting function name: %1$s\n\t File name: %2$s\n",
    /* 11 */
    "2650-654 usermapper Memory allocation failure.\n\t Function name: %1$s\n\t Attempted "
    "allocation: %2$d bytes\nMost often, this failure occurs when a process exceeds its memory "
    "allocation\nlimit.  Verify that the allocation itself is not exceeding its own limit, and "
    "that\nthe process is not leaking memory.  If the process is within its limits, contact "
    "the\nsystem administrator and report this incident.\n",
    /* 12 */
    "2650-655 usermapper Internal failure detected.\n\t Function name: %1$s\n\t Return code from "
    "function: %2$d\n\t Routine calling the function: %3$s\nContact the cluster security software "
    "service representative and report this\nincident.\n",
    /* 13 */
    "2650-656 usermapper Failure: The identity mapping file stayed locked by another\nprocess.\n\t "
    "Detecting function name: %1$s\n\t File name: %2$s\n",
    /* 14 */
    "2650-657 usermapper Failure: Unable to read the identity mapping file %1$s\n\tthrough "
    "descriptor %2$s (errno = %3$d).\n",
    /* 15 */
    "2650-658 usermapper Memory allocation failure.\n\t Function name: %1$s\n\t Attempted "
    "allocation: %2$d bytes\n",
    nullptr,
    /* 17 */
    "2650-660 usermapper Failure: The MPM calling the IDM mapping service\ndid not register a "
    "translator and cleanup routine with the IDM's native\nmapping service.\n\t MPM mnemonic: "
    "%1$s\n",
    /* 18 */
    "2650-661 usermapper Failure: The library was unable to initialize a\nmutex required by its "
    "internal structure\n\t Routine where error occured: %1$s\n",
    /* 19 */
    "2650-662 usermapper Failure: The rule structure does not contain\nvalid registry "
    "information or a valid number of tokens, or is ambiguous.\n",
    /* 20 */
    "2650-663 usermapper Failure: The rule structure and the id structure\ndo not share the same "
    "registry information.\n",
    /* 21 */
    "2650-664 usermapper Failure: The rule structure and the id structure\ncontain a different "
    "number of tokens.\n\t Number of tokens contained by the rule structure: %1$d\n\t Number of "
    "tokens contained by the id structure: %2$d\n",
    /* 22 */
    "2650-665 usermapper Failure: The rule structure does not contain\nvalid registry "
    "information of a valid number of tokens.\n",
    /* 23 */
    "2650-666 usermapper Failure: Unable to find a match between a rule\ntoken (%1$s) and the "
    "corresponding id token (%2$s).\n",
    /* 24 */
    "2650-667 usermapper Failure: Unable to find a match between the rule\nregistry (%1$s) and "
    "the id registry (%2$s).\n",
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
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    /* 51 */ "2650-690 usermapper Invalid entry in cluster hosts configuration file.\n",
    /* 52 */ "2650-691 usermapper Error while inserting the balanced tree node.\n",
    nullptr,
    /* 54 */
    "2650-693 usermapper: The process doesn't have permissions to read the \n\t\tcluster hosts "
    "configuration file \n",
    /* 55 */ "2650-694 usermapper: read() system call failed.\n",
    nullptr,
    nullptr,
    nullptr,
    /* 59 */
    "2650-698 usermapper Failure: The user specified by name \"%1$s\" does not exist on this "
    "system.\nBefore attempting to acquire group membership, please make sure the user "
    "name\nprovided represents a valid user on the system.\n",
    /* 60 */
    "2650-699 usermapper Failure: Unable to get information about the group specified by group "
    "id %1$d.\n",
    /* 61 */ "2650-700 usermapper Failure: getgrent_r() failed with errno = %1$d.\n",
};
