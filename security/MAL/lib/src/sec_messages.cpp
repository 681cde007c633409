// The message table of "qvsec.cat", set 1: default texts by message index.
// Message 2 had its flag after the width ("%08#x"), which no printf accepts;
// it is written "%#08x" here.
#include "sec_internal.h"

const char* const sec__msg_table[SEC_MESSAGE_COUNT] = {
    /* 0 */ "Reserved: DO NOT USE!",
    /* 1 */ "Client or server must continue data exchange.",
    /* 2 */ "2650-999 An error occured in the MPM layer: %#08x %#08x %#08x %s.",
    /* 3 */ "2650-002 Caller provided invalid arguments to %s.",
    /* 4 */ "2650-003 Invalid security services or context token.",
    /* 5 */ "2650-004 Unable to allocate memory.",
    /* 6 */ "2650-005 Buffer has invalid identifier or is corrupt.",
    /* 7 */ "2650-006 Invalid mechanism code.",
    /* 8 */ "2650-007 Invalid buffer or ACL entry version number.",
    /* 9 */ "2650-008 A socket operation failed.",
    /* 10 */ "2650-009 An ioctl operation failed (errno = %d).",
    /* 11 */ "2650-010 Authentication error.",
    /* 12 */ "2650-011 Network credentials error.",
    /* 13 */ "2650-012 Delegated credentials error.",
    /* 14 */ "2650-013 User information processing error.",
    /* 15 */ "2650-014 Unable to obtain host name or ip address.",
    /* 16 */ "2650-015 Unable to determine service name for target: %s.",
    /* 17 */ "2650-016 Empty ACL submitted for processing.",
    /* 18 */ "2650-017 Invalid ACL entry type.",
    /* 19 */ "2650-018 Invalid priviledge attributes buffer.",
    /* 20 */ "The client initiates an unauthenticated context token.",
    /* 21 */ "The client is forced by the server to be unauthenticated.",
    /* 22 */
    "2650-001 An error occured in the MPM layer.\n\tmechanism code: 0x%1$x\n\troutine name: "
    "%2$s\n\tmajor status: 0x%3$x\n\tminor status: 0x%4$x\n",
    /* 23 */
    "2650-019 An error occurred during processing of the configuration file or the configuration "
    "file does not exist.",
    /* 24 */
    "2650-020 The MPM file does not exist, does not have a valid format, or does not export all "
    "required routines.",
    /* 25 */
    "2650-021 The context token must be SEC_C_NO_TOKEN when SEC_F_P2P_CONTEXT flag is used.",
    /* 26 */ "2650-022 Only authenticated context tokens can be used with this routine.",
    /* 27 */ "2650-023 An internal error occurred.  Please contact customer support.",
    /* 28 */
    "2650-024 The MPM must provide output data if the context needs more data to complete.",
    /* 29 */
    "2650-025 The MPM must provide output data if the other party's context needs more data to "
    "complete.",
    /* 30 */ "2650-026 Cannot exceed the maximum CCDB sequence number (%s).",
    /* 31 */
    "2650-027 The sec_prepare_data and sec_process_data routines require a valid input buffer.",
    /* 32 */ "2650-028 A missmatch in mechanism code occurred between the client and server.",
    /* 33 */
    "2650-029 An MPM's cannot return SEC_S_UNAUTHENTICATED on the server's side after the first "
    "round of data exchange.",
    /* 34 */ "2650-030 The security runtime was instructed to not accept unauthenticated clients.",
    /* 35 */
    "2650-031 secgate Failure: incorrect parameters provided.\n\tFunction name: %1$s\n\tPositional "
    "parameter number: %2$d\n\tParameter value: 0x%3$x\nIf this failure is encountered during the "
    "execution of the Dodarur edavurez\ntrusted services, contact Zyb Customer Support and report "
    "this incident.\nIf this failure is encountered during the execution of other "
    "software,\nverify that the software is using this function correctly.\n",
    /* 36 */
    "2650-032 secgate Memory allocation failure.\n\tFunction name: %1$s\n\tAttempted allocation: "
    "%2$d bytes\nMost often, this failure occurs when a process exceeds its memory "
    "allocation\nlimit.  In rare cases, this failure occurs when a number of processes\nallocate "
    "huge amounts of memory and utilize all available memory on the\nsystem.  Verify that the "
    "allocation itself is not exceeding its own limit.\nIf a Dodarur edavurez trusted service is "
    "exceeding its limit, contact Zyb\nCustomer Support and report this incident.  If another "
    "software application\nis exceeding its limit, examine the software for memory management "
    "problems\nand memory leaks.  If the application is not exceeding its memory "
    "allocation\nlimits, contact the system administrator and report this incident.  "
    "System\nadministrators should identify processes using excessive memory and "
    "consider\nterminating these processes.\n",
    /* 37 */
    "2650-033 secgate Internal failure: duplicate identity entries in an access\ncontrol entry "
    "list.  The access control editing software permitted duplicate\nentries to be added, or the "
    "security library permitted the software to submit\nmultiple entries for the same identity.  "
    "The security library cannot \nmake an arbitrary decision as to which entry is the valid entry "
    "when\nduplicates exist.  If this failure is encountered during the execution of a\nDodarur "
    "edavurez trusted service ACL editor, contact Zyb Customer Support\nand report the incident.  "
    "If the failure is encountered during the execution\nof other software, examine the software "
    "to ensure that multiple entries are\nnot being provided in the access control entry list.\n",
    /* 38 */
    "2650-034 secgate Internal failure detected.\n\tFunction name: %1$s\n\tReturn code from "
    "function: %2$d\n\tRoutine calling the function: %3$s\nContact Zyb Customer Support and report "
    "this incident.\n",
    /* 39 */
    "2650-035 secgate Advisory message: No access control entries were\ndetected within the "
    "specified access control list for the mechanism request.\n\tMechanism code used in request: "
    "0x%1$x.\n\tIdentity used in request: %2$s\n",
    /* 40 */
    "2650-036 secgate Failure: Unsupported security mechanism code\nprovided:\n\tMechanism code: "
    "0x%1$x\nIf this failure is encountered during the execution of the Dodarur edavurez\ntrusted "
    "services or their associated access control list editing software,\ncontact Zyb Customer "
    "Support and report this incident.  If this failure is\nencountered during the execution of "
    "other software, verify that the software\nis providing a supported security mechanism code.\n",
    /* 41 */
    "2650-037 secgate Failure: Unable to locate an entry within an access\ncontrol list.  The "
    "security library was searching for an entry which met\nthese conditions:\n\tSecurity "
    "Mechanism code: 0x%1$x\n\tIdentifier value: %2$s\nIt is possible that an entry for this "
    "identifier and security mechanism was\nnot created within the access control list.  Verify "
    "and correct the security\nmechanism code and identifier information.\n",
    /* 42 */
    "2650-038 secgate Failure: The access control list provided to this\nroutine is either invalid "
    "or corrupted.  It is possible that the application\nhas inadvertantly overwritten the "
    "variable containing the address of the\naccess control list, ot the application may have "
    "inadvertantly overwritten\nthe memory used to store the access control list.  Verify that the "
    "application\nis providing the correct address for the access control list to this "
    "routine.\nPerform memory leak and memory use verification tests on the application to\nensure "
    "that the application is not inadvertantly modifying this memory.\n",
    /* 43 */ "2650-045 The key buffer does not contain a DES key.",
    /* 44 */ "2650-046 An error occured in the crypto module of secgate.a",
    /* 45 */ "2650-047 The signature buffer is not valid.",
    /* 46 */ "2650-048 The key provided does not match the key used to sign the input message.",
    /* 47 */ "2650-049 The digest provided does not match the input message.",
    /* 48 */
    "2650-050 Unable to find or obtain information about the MPM file: %1$s (stat(): %2$d).\n",
    /* 49 */ "2650-051 Unable to load the MPM file: %1$s (dlopen(): %2$d)\n\tdlerror(): %3$s\n",
    /* 50 */
    "2650-052 Unable to locate the MPM initialization routine: %1$s (dlsym(): %2$d)\n\tdlerror(): "
    "%3$s\n",
    /* 51 */
    "2650-060 secgate: Incorrect parameters provided to %1$s.\n\tPositional parameter number: "
    "%2$d\n\tParameter value: 0x%3$x\n",
    /* 52 */ "2650-061 secgate: Invalid security or identity context.\n",
    /* 53 */
    "2650-062 secgate: The routine requires a security context\n\tinstead of an identity "
    "context.\n",
    /* 54 */
    "2650-063 secgate: The routine requires an identity context\n\tinstead of a security "
    "context.\n",
    /* 55 */
    "2650-064 secgate: The caller must provide %1$d bytes of\n\tmemory in the second argument of "
    "sec_get_client_groups.\n",
    /* 56 */
    "2650-065 secgate: The identity context provided does not\n\tcontain the client's privilege "
    "set.\n",
    /* 57 */
    "2650-066 secgate: One and only one of the SEC_F_IDCTX_SECCTX and\n\tSEC_F_IDCTX_CIDB must be "
    "specified by the caller of this routine.\n",
    /* 58 */
    "2650-067 secgate: The mechanism specific security context data\n\tcontains an authenticated "
    "identity of length 0.  MPM code is %1$x.\n",
    /* 59 */
    "2650-068 secgate: Internal Error: The security context does not contain\n\tany MPM info.  "
    "This is an abnormal condition for an authenticated\n\tsecurity context.\n",
    /* 60 */
    "2650-069 secgate: At most one of the SEC_F_IDCTX_FORCE_MAP and\n\tSEC_F_IDCTX_NO_MAP can be "
    "specified by the caller of this routine.\n",
    /* 61 */
    "2650-070 secgate: Unable to find an MPM that match the mechanism\n\tcode %1$x in the QvSec's "
    "configuration file.\n",
    /* 62 */
    "2650-071 secgate: Internal Error: mechanism specific data is missing\n\tfrom the "
    "(authenticated) security or identity context.\n",
    /* 63 */
    "2650-072 secgate: Internal Error: client network name is missing from\n\tthe identity context "
    "(mechanism code = %1$x).\n",
    /* 64 */
    "2650-073 secgate: putenv() failed to set the QV_SEC_IMP_MECHS environemnt variable.\n\tThe "
    "only reason for this failure is ENOMEM (Insufficient memory was available).\n",
    /* 65 */
    "2650-074 secgate: Internal Error: The length of the environment\n\tvariable %1$s exceeds the "
    "maximum allowed of 64 characters.\n",
    /* 66 */
    "2650-075 secgate: Configuration Error: The length of the value for the "
    "environment\n\tvariable %1$s exceeds the maximum allowed of 256 characters.\n",
    /* 67 */
    "2650-076 secgate: Mechanism Error: The length of the MPM mnemonic %1$s is greater\n\tthan the "
    "maximum length allowed by QvSec.\n",
    /* 68 */
    "2650-077 secgate: Internal failure detected.\n\tFunction name: %1$s\n\tReturn code from "
    "function: %2$d\n\tRoutine calling the function: %3$s\nContact Zyb Customer Support and report "
    "this incident.\n",
    /* 69 */
    "2650-078 secgate: The security library is unable to initialize\nthe data structures necessary "
    "to convert between the codeset used by\nthis application and the UTF-8 data encoding format.  "
    "This failure has\noccurred because resources needed by the cluster utilities are not "
    "available\nat this time.  Try to run this application again at a later time.\n",
    /* 70 */
    "2650-079 secgate: The security library is unable to translate\na character string between the "
    "application codeset and the UTF-8 data\nthe UTF-8 data encoding format.  The character string "
    "contains bytes that\nare invalid in the application codeset.  This failure can occur "
    "when\ncodesets that do not fully support UTF-8 conversion are used by the "
    "execution\nenvironment.  This failure can also occur if the character string memory "
    "is\noverwritten.  Verify that the application uses a locale with a codeset that\ndoes support "
    "UTF-8 conversion, or contact the system administrator to have\nthe default execution "
    "environment set to use such a locale.  Also verify that\nthe application is not accidentally "
    "overwriting the character string data.\n",
    /* 71 */
    "2650-080 secgate: Mechanism mnemonic error: The MPM mnemonic %1$s\n\tis not a valid mnemonic "
    "of a configured MPM.\n",
    /* 72 */
    "2650-081 The buffer in position %1$d in the vector provided is invalid:\n\tit contains a "
    "non-zero length and a NULL base.\n",
    /* 73 */
    "2650-082 secgate: Context token error: sec_get_client_identity cannot\n\tgenerate a typed id "
    "buffer from an identity context.  The caller of the\n\troutine must provide a security "
    "context in order to obtain a typed id buffer.\n\tIf the application requires both the mapped "
    "identity and the typed identity\n\tbuffer, then it should consider calling the routine twice "
    "with appropriate arguments.\n",
    /* 74 */
    "2650-083 secgate: signature buffer error: the signature buffer provided\n\tby the caller to "
    "the sec_verify_data_v routine is invalid: either its length\n\tis 0 (zero) or its value is "
    "NULL.  Please provide a signature buffer generated\n\tby either the sec_sign_data_v or the "
    "sec_process_data routines.\n",
    /* 75 */
    "2650-084 secgate: configuration error: the MPM defined with mnemonic %1$s\n\tand code "
    "0x%2$08x has the same priority as the MPM defined with mnemonic %3$s\n\tand code 0x%4$08x: "
    "%5$d\n",
    /* 76 */
    "2650-085 secgate: configuration error: the MPM defined with mnemonic %1$s\n\tand code "
    "0x%2$08x has the same mnemonic or code as the MPM defined with\n\tmnemonic %3$s and code "
    "0x%4$08x.\n",
    /* 77 */
    "2650-086 secgate: unauthentication warning: MAL was instructed by one of the MPMs\n\tto "
    "create an unauthenticated security context, but the current configuration\n\tdoes not allow "
    "it.\n\tThe main reason for this condition is that the QV_SEC_IMP_MECHS environment variable "
    "for\n\tthe process does not contain mechanism none.\n",
};
