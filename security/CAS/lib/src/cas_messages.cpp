// The message table of "qvcas.cat", set 1: default texts by message index,
// shared by the daemon, the client library and the starter.  The index is
// the message number an error carries; the identifier in the text is not
// (2651-001 appears twice, and 2651-101 sits at index 26).
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cas/cas_internal.h"

const char* const cu_mesgtbl_qvcas_msg[CAS_MESSAGE_COUNT] = {
    /* 0 */ "Reserved: DO NOT USE!",
    /* 1 */ "2651-001 Informational message 1.",
    /* 2 */
    "2651-001 Unable to start DAE: dae_init() failed (rc = %1$d)\n\tfile = %2$s\n\tversion = "
    "%3$s\n\tline = %4$s\n",
    /* 3 */ "2651-002 hostauthd is not running as root.",
    /* 4 */ "2651-003 Memory allocation error (%1$s:%2$d).",
    /* 5 */ "2651-004 Configuration file error.",
    /* 6 */ "2651-005 One of the arguments provided to %1$s is not valid.",
    /* 7 */ "2651-006 Error on socket operation (%1$s: errno = %2$d).",
    /* 8 */
    "2651-007 The file descriptor ready for reading or writing does not match the connecting "
    "socket.",
    /* 9 */ "2651-008 The connection timed out.",
    /* 10 */
    "2651-009 Data communication failure (send(): message length = %1$d, bytes sent = %2$d.",
    /* 11 */ "2651-010 The reading of data was interrupted.",
    /* 12 */ "2651-011 %1$s: the buffer containing the marshaled data is not valid.",
    /* 13 */ "2651-012 Request 0x%1$08x not supported by service 0x%2$08x.",
    /* 14 */ "2651-013 Service 0x%1$08x is not supported by hostauthd.",
    /* 15 */ "2651-014 Error on thread operation (%1$s: rc = %2$d).",
    /* 16 */ "2651-015 Unable to queue request:\n\tqueue size=%1$d\n\tpending requests=%2$d\n",
    /* 17 */ "2651-016 Unable to create the minimum number of worker threads configured.\n",
    /* 18 */
    "2651-017 Unable to set the appropriate permission on file/directory %1$s (chmod(): errno = "
    "%2$d).\n",
    /* 19 */ "2651-018 Error on signal operation (%1$s: errno = %2$d).\n",
    /* 20 */ "2651-019 Unable to create directory %1$s (mkdir(): errno = %2$d).\n",
    /* 21 */ "2651-020 Unable to find directory /var/qv/.\n",
    /* 22 */ "2651-021 The server is not able to perform the authentication request.\n",
    /* 23 */
    "2651-022 An error occured during the server's attempt to get the client's identity.\n",
    /* 24 */
    "2651-023 Unable to set the current working directory to /var/qv/IW/run/qvcas (chdir(): "
    "%1$d).\n",
    /* 25 */ "2651-024 The server reported a 'server busy' condition",
    /* 26 */
    "2651-101 authlink Failure: incorrect parameters provided.\n\tFunction name: "
    "%1$s\n\tPositional parameter number: %2$d\n\tParameter value: 0x%3$x\nIf this failure "
    "is encountered during the execution of the cluster software's\ntrusted services, "
    "contact Zyb Customer Support and report this incident.\nIf this failure is encountered "
    "during the execution of other software,\nverify that the software is using this function "
    "correctly.\n",
    /* 27 */
    "2651-102 authlink Memory allocation failure.\n\tFunction name: %1$s\n\tAttempted "
    "allocation: %2$d bytes\nMost often, this failure occurs when a process exceeds its "
    "memory allocation\nlimit.  Verify that the allocation itself is not exceeding the "
    "process's limit.\nIf the process is not exceeding its limits, the system may be short "
    "of memory:\nsystem administrators should identify processes using excessive memory "
    "and\nconsider terminating these processes.\n",
    /* 28 */
    "2651-103 authlink Failure: The marshaled data provided to this routine is not valid\nor "
    "has been corrupted.\n\tFunction name: %1$s\nVerify that the address of the marshaled "
    "data passed to this routine is correct\nand that the memory holding the data has not "
    "been overwritten.\n",
    /* 29 */
    "2651-104 authlink Failure: The marshaled data provided to this routine does not\ncontain "
    "a required data field.\n\tFunction name: %1$s\nVerify that the address of the marshaled "
    "data passed to this routine is correct\nand that the memory holding the data has not "
    "been overwritten.\n",
    /* 30 */
    "2651-105 authlink Internal failure detected.\n\tFunction name: %1$s\n\tReturn code from "
    "function: %2$d\n\tRoutine calling the function: %3$s\nContact Zyb Customer Support and "
    "report this incident.\n",
    /* 31 */
    "2651-106 authlink Failure: The security library is unable to initialize the\nstructures "
    "it needs to convert strings between the application's code set\nand UTF-8, because the "
    "system resources needed for it are not available.\nTry the application again later; if "
    "the failure persists, contact the system\nadministrator.\n",
    /* 32 */
    "2651-107 authlink Failure: The security library is unable to convert a string\nbetween "
    "the application's code set and UTF-8: the string holds bytes that are\nnot valid in that "
    "code set.  Run the application in a locale whose code set\nsupports conversion to and "
    "from UTF-8.\n",
    /* 33 */
    "2651-108 authlink Failure: The marshaled data provided to this routine holds more\n"
    "substitutional arguments for an error message than its argument count says.\n\tFunction "
    "name: %1$s\nVerify that the address of the marshaled data passed to this routine is "
    "correct\nand that the memory holding the data has not been overwritten.\n",
    /* 34 */
    "2651-109 authlink Failure: The marshaled data provided to this routine holds a\ndata "
    "field more than once.\n\tFunction name: %1$s\nVerify that the address of the marshaled "
    "data passed to this routine is correct\nand that the memory holding the data has not "
    "been overwritten.\n",
    /* 35 */
    "2651-110 hostauthd Daemon Failure: The daemon was unable to locate or\naccess its host "
    "key files in the directory %1$s.\nVerify that the directory exists and that the daemon's "
    "user can read it.\n",
    /* 36 */
    "2651-111 hostauthd Daemon Failure: The stat system call reported a\nshortage of kernel "
    "memory while the daemon examined its files.\nTry again later; if the failure persists, "
    "contact the system administrator.\n",
    /* 37 */
    "2651-112 hostauthd Daemon Failure: The daemon was unable to create an\ninitial private "
    "key file in %1$s: a component of the path is missing\nor not accessible.\n",
    /* 38 */
    "2651-113 hostauthd Daemon Failure: The daemon was unable to create an\ninitial public key "
    "file in %1$s: a component of the path is missing\nor not accessible.\n",
    /* 39 */
    "2651-114 hostauthd Daemon Failure: The daemon was unable to create an\ninitial private "
    "key file in %1$s: the file system has no space left.\n",
    /* 40 */
    "2651-115 hostauthd Daemon Failure: The daemon was unable to create an\ninitial public key "
    "file in %1$s: the file system has no space left.\n",
    /* 41 */
    "2651-116 hostauthd Daemon Failure: The daemon was unable to create an\ninitial private "
    "key file in %1$s: the file system is read-only or the\npath is not valid.\n",
    /* 42 */
    "2651-117 hostauthd Daemon Failure: The daemon was unable to create an\ninitial public key "
    "file in %1$s: the file system is read-only or the\npath is not valid.\n",
    /* 43 */
    "2651-118 hostauthd Daemon Internal failure detected.\n\tFunction name: %1$s\n\tReturn "
    "code from function: %2$d\n\tRoutine calling the function: %3$s\nContact the cluster "
    "software service provider and report this incident.\n",
    /* 44 */
    "2651-119 hostauthd Daemon Internal Failure: incorrect parameters were\nprovided to a "
    "daemon subroutine.\n\tFunction name: %1$s\n\tPositional parameter number: "
    "%2$d\n\tParameter value: 0x%3$x\nContact the cluster software service provider and "
    "report this incident.\n",
    /* 45 */
    "2651-120 hostauthd Daemon Failure: the daemon detected that an\nunsupported key "
    "generation method is configured: 0x%1$x.\nCorrect the daemon's configuration.\n",
    /* 46 */
    "2651-121 hostauthd Daemon Failure: the daemon detected a private key\nfile but no public "
    "key file at %1$s.\nRecreate the host keys with 'pairforge'.\n",
    /* 47 */
    "2651-122 hostauthd Daemon Failure: the daemon detected a public key\nfile but no private "
    "key file in %1$s.\nRecreate the host keys with 'pairforge'.\n",
    /* 48 */
    "2651-123 hostauthd Daemon Failure: The daemon was unable to locate or\naccess the trusted "
    "host list in the directory %1$s.\nVerify that the directory exists and that the daemon's "
    "user can read it.\n",
    /* 49 */
    "2651-124 hostauthd Daemon Failure: The daemon was unable to create an\ninitial trusted "
    "host list in %1$s: a component of the path is missing\nor not accessible.\n",
    /* 50 */
    "2651-125 hostauthd Daemon Failure: The daemon was unable to create an\ninitial trusted "
    "host list in %1$s: the file system has no space left.\n",
    /* 51 */
    "2651-126 hostauthd Daemon Failure: The daemon was unable to create an\ninitial trusted "
    "host list in %1$s: the file system is read-only or the\npath is not valid.\n",
    /* 52 */ "2651-127 Unix Identity mis-match.\n",
    /* 53 */ "2651-128 The system call to retrieve the local hostname failed.",
    /* 54 */ "2651-129 The credentials have expired.",
    /* 55 */ "2651-130 The credentials are either invalid or corrupted.",
    /* 56 */
    "2651-131 The public key in %1$s does not match the public key for the host in the Trusted "
    "Host List %2$s.\n",
    /* 57 */ "2651-132 Environment Variable: %1$s value is in error.",
    /* 58 */
    "2651-133 hostauthd Failure: the cipher contained in the CCDB has a length (%1$d)\n\tthat "
    "is not multiple of the RSA modulus for the type of key used for decryption (%2$d).\nThe "
    "client and the server hosts need host keys of the same type.\n",
    /* 59 */
    "2651-025 authlink failure: the qvcas client library is unable to execute\n\tthe "
    "/usr/sbin/telk/bin/authstarter command.  The following error was returned by the\n\t"
    "system() function call: errno = %1$d.\n",
    /* 60 */
    "2651-026 authlink failure: the qvcas client library is unable to start\n\tthe qvcas SRC "
    "subsystem.  Please make sure that the subsystem is registered with\n\tSRC and that "
    "/usr/sbin/telk/bin/hostauthd exists on the system.\n",
    /* 61 */ "SRC system %1$s is active.\n",
    /* 62 */ "SRC system %1$s is starting.\n",
    /* 63 */ "SRC system %1$s is inactive or inoperative.\n",
    /* 64 */
    "SRC system %1$s could not be started by the SRC master.\n\tMake sure that "
    "/usr/sbin/telk/bin/hostauthd exists and is a valid\n\tprogram or that system resources "
    "are available to start the daemon.\n",
    /* 65 */ "SRC system %1$s was started successfully (pid = %2$d).\n",
    /* 66 */
    "An error occurred when attempting to acquire status of SRC system %1$s.\n\tMake sure that "
    "the named SRC system is defined and has a valid definition.\n",
    /* 67 */ "SRC system %1$s is already running on the host.\n",
    /* 68 */ "SRC system %1$s is ready to receive requests.\n",
    /* 69 */ "SRC system %1$s was started but unable to receive requests.\n",
    /* 70 */
    "2651-134 authlink Status: The host identified in the credentials\nis not a trusted host "
    "on this system.\n",
    /* 71 */
    "2651-135 hostauthd Failure: Unable to construct a credential for the\nrequesting "
    "client.\n\tFailing routine:                  %1$s\n\tReturn code from failing routine: "
    "%2$d\nThe process may have run out of virtual memory; verify its limits and the memory\n"
    "available on the system.\n",
    /* 72 */
    "2651-136 authlink Failure: The marshaled data provided to this routine is not valid\nor "
    "has been corrupted.\n\tFunction name: %1$s\nThe most common cause is that the public key "
    "recorded for the source host in the\ntarget host's trusted host list does not match the "
    "source host's private key.\nCompare the public keys in the trusted host lists with the "
    "private keys of the\nhosts they name.\n",
};

const char* cas__msg_default(int index) {
    if (index < 0 || index >= CAS_MESSAGE_COUNT) return CAS_BAD_MESSAGE_TEXT;
    return cu_mesgtbl_qvcas_msg[index];
}

namespace {

cu_error_t* vpkg(int code, int index, va_list inserts) {
    cu_error_t* e = nullptr;
    cu_vpkg_error_1(&e, code, nullptr, CAS_CATALOG, CAS_MSG_SET, index, cas__msg_default(index),
                    inserts);
    return e;
}

}  // namespace

int cas__error(int code, int index, ...) {
    va_list ap;
    va_start(ap, index);
    cu_error_t* e = vpkg(code, index, ap);
    va_end(ap);
    if (e != nullptr) {
        cu_pset_error_1(e);
        cu_rel_error_1(e);
    } else {
        // Out of memory for the inserts: the code and the number still tell.
        cu_set_error_1(code, nullptr, CAS_CATALOG, CAS_MSG_SET, index, "%s",
                       cas__msg_default(index));
    }
    return code;
}

cu_error_t* cas__pkg_error(int code, int index, ...) {
    va_list ap;
    va_start(ap, index);
    cu_error_t* e = vpkg(code, index, ap);
    va_end(ap);
    return e;
}

char* cas__msg_text(int index, ...) {
    va_list ap;
    va_start(ap, index);
    cu_error_t* e = vpkg(0, index, ap);
    va_end(ap);
    char* text = nullptr;
    if (e != nullptr) {
        char* formatted = nullptr;
        if (cu_get_errmsg_1(e, &formatted) == 0 && formatted != nullptr) {
            text = strdup(formatted);
            cu_rel_errmsg_1(formatted);
        }
        cu_rel_error_1(e);
    }
    return text;
}
