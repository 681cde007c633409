// The message table of "qvmss.cat" and the error helpers.  Texts whose
// conversions were malformed as formats (a position-less "%$08x", a wide
// "%1$S") are corrected here.
#include <cstdarg>
#include <cstdio>

#include "mss_internal.h"
#include "nodeutil/cu_error.h"

// Entries 1-12, 55-74 and 80-98 belong to the key file command and a key
// table conversion tool; 32-54 to the key files and host keys.
// The lines every typed key file message ends with.
#define KF_LINES "\t Failing routine name: %1$s\n\t Key file name as provided: %2$s\n"

// Holds the message texts, turns a message number with its arguments into an error record, and
// gives callers back the status code to return. The number indexes the table directly, and the
// text found there says which variable arguments must follow. The two short helpers feed the
// general one with arguments in the order and types that their texts read. No state is kept
// between calls here except what the cu_ error routines record.
const char* const cu_mesgtbl_qvmss_msg[MSS_MESSAGE_COUNT] = {
    /* 0 */ "Reserved: DO NOT USE!",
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
    /* 13 */
    "2650-500 msgguard: Incorrect parameters provided to %1$s.\n\tPositional parameter number: "
    "%2$d\n\tParameter value: 0x%3$x\n",
    /* 14 */
    "2650-501 msgguard: Memory allocation failure in %1$s.\n\tAttempted allocation: %2$d bytes\n",
    /* 15 */
    "2650-502 msgguard: The system cannot create the MSS pseudo\n\trandom number generator pthread "
    "key.\n",
    /* 16 */
    "2650-503 msgguard: The system was unable to allocate\n\tsufficient memory to associate "
    "pthread data with the PRNG's pthread\n\tkey.\n",
    /* 17 */
    "2650-504 msgguard: An internal error occurred when the\n\tprogram attempted to associate "
    "pthread specific data with the\n\tPRNG's pthread key.\n",
    /* 18 */
    "2650-505 msgguard: The encryption module required by this\n\ttype of key (%1$s) failed a "
    "previous loading attempt.  It is\n\tpossible that the encryption module does not exist, does "
    "not export\n\tthe appropriate interface, or is corrupted.\n",
    /* 19 */
    "2650-506 msgguard: An internal error occured in the MSS\n\tlibrary (file: %1$s, line: %2$d, "
    "condition: %3$s).\n",
    /* 20 */ "2650-507 msgguard: Unable to find encryption module %1$s.\n",
    /* 21 */
    "2650-508 msgguard: Unable to load the encryption module\n\tfile: %1$s (dlopen(): "
    "%2$d)\n\tdlerror(): %3$s\n",
    /* 22 */
    "2650-509 msgguard: The encryption module %1$s does not\n\texport the standard interface.\n",
    /* 23 */
    "2650-510 msgguard: The key provided does not have a\n\tsupported type (0x%1$08x) or is "
    "mal-formatted.\n",
    /* 24 */
    "2650-511 msgguard: The signature provided is not valid:\n\tlength: %1$d, value: 0x%2$08x\n",
    /* 25 */ "2650-512 msgguard: The signature provided does not verify\n\tthe message provided.\n",
    /* 26 */
    "2650-513 msgguard: The key type provided (0x%1$x) is not\n\tsupported in the current "
    "implementation.\n",
    /* 27 */ nullptr,
    /* 28 */ nullptr,
    /* 29 */
    "2650-516 msgguard: The input buffer provided to the\ntyped key unmarshaling routine is "
    "smaller than the minimum size\nallowed for a typed key (length of buffer data = %1$d).\n",
    /* 30 */
    "2650-517 msgguard: The input buffer provided to the\ntyped key unmarshaling routine is "
    "invalid (%1$d:0x%2$08x).\n",
    /* 31 */
    "2650-518 msgguard: The length of the signature buffer provided to the\nsigning routine is "
    "smaller than the required size(length of buffer data = %1$d).\n",
    /* 32 */
    "2650-525 msgguard Failure: The specified typed key file does not\n\texist.\n" KF_LINES,
    /* 33 */
    "2650-526 msgguard Failure: The specified typed key file cannot\nbe accessed by this "
    "process.\n" KF_LINES,
    /* 34 */
    "2650-527 msgguard Memory allocation failure in %1$s.\n\t Function name: %1$s\n\t Attempted "
    "allocation: %2$d bytes\nMost often, this failure occurs when a process exceeds its memory "
    "allocation\nlimit.  In rare cases, this failure occurs when a number of processes\nallocate "
    "huge amounts of memory and utilize all available memory on the\nsystem.  Verify that the "
    "allocation itself is not exceeding its own limit.\nIf a Dodarur edavurez trusted service is "
    "exceeding its limit, contact Zyb\nCustomer Support and report this incident.  If another "
    "software application\nis exceeding its limit, examine the software for memory management "
    "problems\nand memory leaks.  If the application is not exceeding its memory "
    "allocation\nlimits, contact the system administrator and report this incident.  "
    "System\nadministrators should identify processes using excessive memory and "
    "consider\nterminating these processes.\n",
    /* 35 */
    "2650-528 msgguard Internal failure detected in %1$s.\n\t Function name: %1$s\n\t Return code "
    "from function: %2$d\n\t Routine calling the function: %3$s\nContact Zyb Customer Support and "
    "report this incident.\n",
    /* 36 */
    "2650-529 msgguard Failure: This routine was not able to lock the\nspecified typed key file "
    "for exclusive use within a reasonable period of\ntime.\n" KF_LINES,
    /* 37 */
    "2650-530 msgguard Failure: The typed key file provided to this\nroutine is either corrupted, "
    "or was created by a later version of the\nmsgguard library than the one currently installed "
    "on this system.\n" KF_LINES,
    /* 38 */
    "2650-531 msgguard Failure: The named typed key file does not\ncontain any keys.\n" KF_LINES,
    /* 39 */
    "2650-532 msgguard Failure: The named typed key file does not\ncontain a key with the version "
    "requested by this application.\n" KF_LINES "\t Key version requested: %3$d\n",
    /* 40 */
    "2650-533 msgguard Failure: The routine attempted to record a typed\nkey to a key file, using "
    "a version that is already used by an existing key\nin the file.\n" KF_LINES
    "\t Key version specified: %3$d\n",
    /* 41 */
    "2650-534 msgguard Failure: The routine attempted to record a typed\nkey to a key file, using "
    "a type that is different than the type currently in\nuse by the file.\n" KF_LINES
    "\t Key type specified: %3$x\n",
    /* 42 */
    "2650-535 msgguard Failure: The routine attempted to remove a typed\nkey from a key file, "
    "using a type that is different than the type currently\nin use by the file.\n" KF_LINES
    "\t Key type specified: %3$x\n",
    /* 43 */
    "2650-536 msgguard Failure: The routine attempted to delete a typed\nkey from a key file, "
    "using a version that is not used by an existing key in\nthe file.\n" KF_LINES
    "\t Key version specified: %3$d\n",
    /* 44 */
    "2650-537 msgguard Failure: The routine attempted to delete the\ncurrently active key from a "
    "typed key file.\n" KF_LINES "\t Key version specified: %3$d\n",
    /* 45 */
    "2650-538 msgguard Failure: The local host's public key file cannot\nbe accessed by this "
    "process.  The permissions on the file do not permit\nthe user of this process to access the "
    "file.  This process may not have been\ninvoked by the correct user.  Verify that the process "
    "is being started by\nthe correct system user, and that the user has sufficient permission "
    "to\naccess the file.\n\t Failing routine name: %1$s\n",
    /* 46 */
    "2650-539 msgguard Failure: The local host's public key file cannot\nbe opened by this "
    "process.  The public key file either does not exist, or\nthe contents of the public key file "
    "are corrupted.  Report this problem to\nthe system administrator.  System administrators "
    "should consider recreating\nthe public key file on the local node, and redistributing the new "
    "public key\nto all nodes within the cluster that will attempt to authenticate to the\nlocal "
    "node.  During the recreation and redistribution process, any processes\non remote nodes "
    "attempting to authenticate to trusted services on the local\nnode may fail the authentication "
    "attempt while the new public key is being\nrecreated and redistributed.\n\t Failing routine "
    "name: %1$s\n",
    /* 47 */
    "2650-540 msgguard Failure: This routine was not able to lock the\npublic key file on the "
    "local host for exclusive use within a reasonable\nperiod of time.  Another process has "
    "exclusive use of the file.  Retry this\nrequest at a later time.  If the condition persists, "
    "examine the system for\nother processes that may be attempting to examine or modify the "
    "public\nkey file.  A process making use of the public key file may have become\nsuspended and "
    "may need to be forceably shut down.  If this file is not in\nuse by another process and the "
    "condition persists, contact the system\nadministrator and report this problem.  System "
    "administrators can consider\nshutting down the hostauthd daemon on the local node, removing "
    "the public key\nfile, and restarting the hostauthd daemon to recreate the file.  After the "
    "file\nis recreated, the public key recorded in this file must be placed in the\ntrusted host "
    "list on this node and any remote node that may attempt to\nauthenticate with services "
    "executing on this node.  Be aware that modifying\nthe public key on the local host will cause "
    "other applications that attempt\nto use the same typed key file to fail while the file is "
    "being recreated and\nredistributed to the nodes within the cluster that require it.\n\t "
    "Failing routine name: %1$s\n",
    /* 48 */
    "2650-541 msgguard Failure: The local host's private key file cannot\nbe accessed by this "
    "process.  The permissions on the file do not permit\nthe user of this process to access the "
    "file.  This process may not have been\ninvoked by the correct user.  Verify that the process "
    "is being started by\nthe correct system user, and that the user has sufficient permission "
    "to\naccess the file.\n\t Failing routine name: %1$s\n",
    /* 49 */
    "2650-542 msgguard Failure: The local host's private key file cannot\nbe opened by this "
    "process.  The private key file either does not exist, or\nthe contents of the public key file "
    "are corrupted.  Report this problem to\nthe system administrator.  System administrators "
    "should consider recreating\nthe private key file on the local node, and redistributing a new "
    "public key\nto all nodes within the cluster that will attempt to authenticate to the\nlocal "
    "node.  During the recreation and redistribution process, any processes\non remote nodes "
    "attempting to authenticate to trusted services on the local\nnode may fail the authentication "
    "attempt while the new keys are being\nrecreated and redistributed.\n\t Failing routine name: "
    "%1$s\n",
    /* 50 */
    "2650-543 msgguard Failure: This routine was not able to lock the\nprivate key file on the "
    "local host for exclusive use within a reasonable\nperiod of time.  Another process has "
    "exclusive use of the file.  Retry this\nrequest at a later time.  If the condition persists, "
    "examine the system for\nother processes that may be attempting to examine or modify the "
    "private\nkey file.  A process making use of the private key file may have become\nsuspended "
    "and may need to be forceably shut down.  If this file is not in\nuse by another process and "
    "the condition persists, contact the system\nadministrator and report this problem.  System "
    "administrators can consider\nshutting down the hostauthd daemon on the local node, removing "
    "the private key\nfile, and restarting the hostauthd daemon to recreate the file.  After the "
    "file\nis recreated, the public key recorded in this file must be placed in the\ntrusted host "
    "list on this node and any remote node that may attempt to\nauthenticate with services "
    "executing on this node.  Be aware that modifying\nthe private key on the local host will "
    "cause other applications that attempt\nto use the same typed key file to fail while the file "
    "is being recreated and\nredistributed to the nodes within the cluster that require it.\n\t "
    "Failing routine name: %1$s\n",
    /* 51 */
    "2650-544 msgguard Failure: The local host's trusted host list cannot\nbe accessed by this "
    "process.  The permissions on the file do not permit\nthe user of this process to access the "
    "file.  This process may not have been\ninvoked by the correct user.  Verify that the process "
    "is being started by\nthe correct system user, and that the user has sufficient permission "
    "to\naccess the file.\n\t Failing routine name: %1$s\n",
    /* 52 */
    "2645-545 msgguard Failure: The local host's trsuedt host list cannot\nbe opened by this "
    "process.  The trusated host list either does not exist, or\nthe contents of the trusted host "
    "list are corrupted.  Report this problem to\nthe system administrator.  System administrators "
    "should consider recreating\nthe trusted host list file on the local node During the "
    "recreation of the\ntrusted host list, any processes on the local node attempting to "
    "authenticate\nto trusted services on remote nodes may fail the authentication attempt "
    "while\nthe new trusted host list file is being created.\n\t Failing routine name: %1$s\n",
    /* 53 */
    "2650-546 msgguard Failure: This routine was not able to lock the\npublic key file on the "
    "local host for exclusive use within a reasonable\nperiod of time.  Another process has "
    "exclusive use of the file.  Retry this\nrequest at a later time.  If the condition persists, "
    "examine the system for\nother processes that may be attempting to examine or modify the "
    "public\nkey file.  A process making use of the public key file may have become\nsuspended and "
    "may need to be forceably shut down.  If this file is not in\nuse by another process and the "
    "condition persists, contact the system\nadministrator and report this problem.  System "
    "administrators can consider\nshutting down the hostauthd daemon on the local node, removing "
    "the public key\nfile, and restarting the hostauthd daemon to recreate the file.  After the "
    "file\nis recreated, the public key recorded in this file must be placed in the\ntrusted host "
    "list on this node and any remote node that may attempt to\nauthenticate with services "
    "executing on this node.  Be aware that modifying\nthe public key on the local host will cause "
    "other applications that attempt\nto use the same typed key file to fail while the file is "
    "being recreated and\nredistributed to the nodes within the cluster that require it.\n\t "
    "Failing routine name: %1$s\n",
    /* 54 */
    "2650-547 msgguard Failure: This routine was not able to obtain the\nhost key for the "
    "following system name:\n\t Requested system name: %1$s\n\t Failing routine name: %2$s\nThis "
    "host is not known within the trusted host list file on the local node.\nVerify that the "
    "correct host name was provided to this routine.  The host\nname must be specified as it is "
    "known to the tursted host list, so this\nfailure may occur of the application provides a "
    "short host name to the\nroutine when the trusted host list uses either full domain names or "
    "Internet\nhost addresses.  If the correct host name was provided, report this failure\nto the "
    "system administrator.  System administrators should verify that the\nhost being requested is "
    "a host that should have been recorded in the trusted\nhost list file for this node, and add "
    "the node and its public key to the\ntrusted host list file if necessary.\n",
    /* 55 */ nullptr,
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
    /* 75 */
    "2650-600 libqv_crypt: Either key length or input buffer length provided to %1$s is zero\n",
    /* 76 */ "2650-601 libqv_crypt: Unsupported key length: type (0x%1$08x) length (%2$d)\n",
    /* 77 */ "2650-602 libqv_crypt: Encryption/Decryption failed",
    /* 78 */ "2650-603 libqv_crypt: Unable to compute the key schedule",
    /* 79 */
    "2650-604 libqv_crypt: Invalid buffer provided for decryption routine (%1$s):buffer "
    "length(%2$d)\n",
    /* 80 */ nullptr,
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
};

// Records an error and returns the code unchanged, so a failing caller can log and leave in one
// statement. The compiler can't check the variable arguments against a text chosen at run time, so
// each caller must match count, order and type itself. A long or a pointer where the text says d
// or x is undefined behaviour, which is why the callers cast before they pass.
int mss__error(int code, int msg, ...) {
    // The range test has to come first, since && and the conditional operator keep the table from
    // being read when it fails. A msg of -1 or of MSS_MESSAGE_COUNT therefore yields a null
    // pointer here instead of reading outside the array.
    const char* text = msg >= 0 && msg < MSS_MESSAGE_COUNT ? cu_mesgtbl_qvmss_msg[msg] : nullptr;
    // Two cases arrive here as null: a number outside the table, and a number whose slot is
    // nullptr, such as 27 or 28. Both are replaced, so the formatting call gets a real string
    // pointer and the code and number are still reported.
    if (!text) text = "";
    va_list ap;
    // msg must stay the last named parameter, and must keep a type that default promotion leaves
    // alone, because va_start finds the variable arguments from it. Changing it to a short or a
    // reference would make this undefined.
    va_start(ap, msg);
    // Starting from null is what makes the later test meaningful: if the call below produces no
    // record and leaves err alone, the fallback branch is taken instead of an indeterminate
    // pointer being used.
    cu_error_t* err = nullptr;
    // Number and text are both passed along with the catalogue name, so the table entry and the
    // catalogue entry of the same number have to read the same arguments. A translation may
    // reorder the words, as the conversions are numbered, but it can't change what argument 2 is.
    cu_vpkg_error_1(&err, code, nullptr, MSS_CATALOGUE, 1, msg, text, ap);
    // Each va_start needs its va_end in the same function, and this one stands before the branch
    // so that both outcomes pass it. After the call above ap may not be read again without a new
    // va_start.
    va_end(ap);
    // A null err means that no record was built. The error must still not vanish, as callers
    // report failure through the record as well as through the return value, so the other branch
    // sets a simpler one.
    if (err) {
        // The record is handed over before it is released; the reverse order would pass on a
        // handle that has already been given up.
        cu_pset_error_1(err);
        // This function obtained err and so releases it, on the one path where it exists. Nothing
        // may touch err after this line; the return below needs only code.
        cu_rel_error_1(err);
    } else {
        // The fallback carries the code, catalogue and message number but none of the caller's
        // arguments, since ap has ended by now. Whoever reads such an error can still tell which
        // message was meant, but not the routine name or sizes that belong to it.
        cu_set_error_1(code, nullptr, MSS_CATALOGUE, 1, msg, "");
    }
    // The result doesn't depend on which branch ran or on whether a text was found. Callers rely
    // on that: signIntoCaller, for one, compares the returned code with SEC_S_MEMORY_ERR.
    return code;
}

// Position counts the parameters of the exported routine from 1, as its caller sees them, not
// those of an inner helper. The value is 0 for a null pointer, the descriptor's address for an
// empty message, and the number itself for a bad count. A new parameter in an exported routine
// means renumbering the calls for those behind it.
int mss__arg_error(const char* routine, int position, uintptr_t value) {
    // The cast makes the value an unsigned int, the type an x conversion reads; a uintptr_t would
    // be too wide on a 64-bit system. Only the low 32 bits are therefore shown: address
    // 0x123456789 prints as 23456789. A count of -1 arrives as 4294967295 and prints as ffffffff.
    return mss__error(SEC_S_ARGS_ERR, MSS_MSG_BAD_PARAM, routine, position, unsigned(value));
}

// Takes the number of bytes that were asked for and returns SEC_S_MEMORY_ERR, so a failed
// allocation can be reported in the return statement itself. The same code is used in
// signIntoCaller for a buffer that is missing or too small; only the message number tells the two
// apart.
int mss__memory_error(const char* routine, long size) {
    // The size is narrowed from long to int to fit a d conversion. This is exact for the requests
    // made by the signing code, such as 16 and 20 bytes for digests, but a size beyond the range
    // of int would not be shown correctly.
    return mss__error(SEC_S_MEMORY_ERR, MSS_MSG_NO_MEMORY, routine, int(size));
}
