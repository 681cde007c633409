// The message table of "qvhas.cat" (set 1) and the error helpers of the
// host authentication store.
#include <cstdarg>

#include "has_internal.h"
#include "nodeutil/cu_error.h"

namespace {

// Builds the message for a failure and sets it as the calling thread's error object, so that a
// routine can report and return in one statement. The argument, memory and internal-failure
// helpers choose a message number and arrange its inserts, then go through has__error. That looks
// up the default text in the table here and passes everything to has__verror, which packages the
// error with the cluster utilities and installs it. Each helper returns the code it reports, so
// `return has__error(...)` is the usual form. The table is constant and the helpers keep no state
// of their own.
struct HasMessage {
    int number;
    const char* text;
};

// The numbers must agree with the HAS_MSG_ constants, which are what callers pass; a change to one
// needs the same change to the other. The inserts are numbered, so a text may print them in any
// order or more than once: text 19 prints %2$s, the file, before %1$s, the routine, yet the
// routine is still passed first. A text must use every number up to its highest and must not mix
// in plain %s or %d, because the type of a skipped argument could not be known. Callers have to
// pass exactly these types.
const HasMessage cu_mesgtbl_qvhas_msg[] = {
    {10,
     "2650-951 libqv_has Failure: incorrect parameters provided to %1$s.\n\tFunction name: "
     "%1$s\n\tPositional parameter number: %2$d\n\tParameter value: 0x%3$x\nIf this failure is "
     "encountered during the execution of the Dodarur edavurez\ntrusted services, contact Zyb "
     "Customer Support and report this incident.\nIf this failure is encountered during the "
     "execution of other software,\nverify that the software is using this function correctly.\n"},
    {11,
     "2650-952 libqv_has Memory allocation failure in %1$s.\n\tFunction name: %1$s\n\tAttempted "
     "allocation: %2$d bytes\nMost often, this failure occurs when a process exceeds its memory "
     "allocation\nlimit.  In rare cases, this failure occurs when a number of processes\nallocate "
     "huge amounts of memory and utilize all available memory on the\nsystem.  Verify that the "
     "allocation itself is not exceeding its own limit.\nIf a Dodarur edavurez trusted service is "
     "exceeding its limit, contact Zyb\nCustomer Support and report this incident.  If another "
     "software application\nis exceeding its limit, examine the software for memory management "
     "problems\nand memory leaks.  If the application is not exceeding its memory "
     "allocation\nlimits, contact the system administrator and report this incident.  "
     "System\nadministrators should identify processes using excessive memory and "
     "consider\nterminating these processes.\n"},
    {12,
     "2650-953 libqv_has Internal failure detected in %1$s.\n\tFunction name: %1$s\n\tReturn code "
     "from function: %2$d\n\tRoutine calling the function: %3$s\nContact Zyb Customer Support and "
     "report this incident.\n"},
    {14,
     "2650-955 libqv_has Failure: Internationalization failure in %1$s.\n\tFunction name: "
     "%1$s\nThe execution environment used by this application is using a codeset that\ncannot be "
     "converted to the UTF-8 data encoding format.  The security library\nuses the UTF-8 data "
     "encoding scheme, and cannot continue if it cannot\ntranslate from the current codeset to "
     "UTF-8 data encoding.\n\tName of codeset in use: %2$s\nCorrect the application to set locale "
     "information that uses a codeset that\ndoes support UTF-8 conversion, or contact the system "
     "administrator to have\nthe default execution environment set to use such a locale.\n"},
    {15,
     "2650-956 libqv_has Failure: Internationalization failure in %1$s.\nThe security library is "
     "unable to initialize the data structures necessary to\nconvert between the codeset used by "
     "this application and the UTF-8 data\nencoding format.  This failure has occurred because "
     "resources needed by the\ncluster utilities are not available at this time.  Try to run "
     "this\napplication again at a later time.\n"},
    {16,
     "2650-957 libqv_has Failure: Translation failure in %1$s.\n\tFunction name: %1$s\nThe "
     "security library is unable to translate a character string between the\napplication codeset "
     "and the UTF-8 data encoding format.  The character string\ncontains bytes that are invalid "
     "in the application codeset.  This failure can\noccur when codesets that do not fully support "
     "UTF-8 conversion are used by\nthe execution environment.  This failure can also occur if the "
     "character\nstring memory is overwritten.  Verify that the application uses a locale with\na "
     "codeset that does support UTF-8 conversion, or contact the system\nadministrator to have the "
     "default execution environment set to use such a\nlocale.  Also verify that the application "
     "is not accidentally overwriting the\ncharacter string data.\n"},
    {17,
     "2650-958 libqv_has Failure: Security file access failure.  A failure\noccurred while "
     "attempting to access the trusted host list file, the local\npublic key file, or the local "
     "private key file.  The file does not exist on\nthis system, or does not have the correct "
     "file permissions.  The file is\nexpected to have the following name:\n\tFile name: %1$s\nThe "
     "following error code was returned by the open or stat function:\n\tError code: %2$d "
     "(documented in /usr/include/errno.h)\nVerify that the correct user is attempting this "
     "function.  Certain security\nfiles can only be accessed by the system administrator.  "
     "Contact the system\nadministrator and report problems when authorized users are denied "
     "access to\nthis file.  System administrators should verify that the file exists, and\nthat "
     "the permissions on this file are set as indicated above.  System\nadministrators should also "
     "verify that each directory component of the above\npath name permits the contents of the "
     "directory to be viewed by all system\nusers.\n"},
    {18,
     "2650-959 libqv_has Failure: Trusted host list file corrupted.\nThe file containing the "
     "trusted host list appears to be corrupted.  This\nproblem will prevent the security library "
     "from properly authenticating\nincoming traffic from other hosts within the cluster.  Contact "
     "the system\nadministrator and report this problem.  System administrators should "
     "ensure\nthat the permissions set on this file are set to %1$d, and that other\napplications "
     "or users are not modifying the file.\n"},
    {19,
     "2650-960 libqv_has Failure: No space left in %2$s.\nThe file system where the trusted host "
     "list file is stored has no space\navailable.  The modification attempted by this routine has "
     "failed.\n\tName of failing library routine: %1$s\n\tFile name used: %2$s\nContact the system "
     "administrator and report this problem.  System\nadministrators should extend the size of the "
     "file system where this file is\nstored, remove unnecessary files from this file system, or "
     "compress files\nresiding in this file system to regain storage.\n"},
    {37,
     "2650-978 libqv_has Failure: cannot lock trusted host list or key file.\nThe library was not "
     "able to lock a file for exclusive use within a reasonable\nperiod of time.  Another process "
     "has exclusive use of the file.  Retry this\nrequest at a later time.  If the condition "
     "persists, examine the system for\nother processes that may be attempting to examine or "
     "modify the trusted host\nlist or the system's key files.  A process making use of these "
     "files may have\nbecome suspended and may need to be forceably shut down.\n"},
    {52,
     "2650-993 libqv_has Failure: Inconsistency detected between the two\ntrusted host lists "
     "provided to %1$s.\n\tFunction name: %1$s\n\tHost name: %2$s\nThe two lists record "
     "different host identifier tokens for this host.\nVerify which token is the correct one for "
     "this host, correct the list that\nholds the wrong token, and retry the operation.\n"},
    {55,
     "2650-996 libqv_has Failure: The file containing a msgguard\nformatted typed key appears to "
     "be corrupted.\n\t %1$s\n\t %2$d\n\t Name of internal failing routine: %3$s\n\t Error code "
     "from system call: %4$d\n"},
    {56,
     "2650-997 libqv_has Failure: The routine could not record a typed\nkey to the specified typed "
     "key file.\n\t Failing routine name: %1$s\n\t Key file name as provided: %2$s\n"},
    {57,
     "2650-998 libqv_has Failure: The routine could not access a specified\ndirectory while "
     "attempting to create a typed key file.\n\t Failing routine name: %1$s\n\t File path name in "
     "error: %2$s\n\t Error code: %3$d (documented in /usr/include/errno.h)\n"},
    {58,
     "2650-999 libqv_has Failure: The routine could not access a specified\ndirectory while "
     "attempting to create a typed key file.\n\t Failing routine name: %1$s\n\t File path name in "
     "error: %2$s\n\t Error code: %3$d (documented in /usr/include/errno.h)\n"},
    {60,
     "2650-949 libqv_has Failure: Cannot locate a host identifier token\nfor the following host "
     "name in the trusted host list on the local system:\n\t %1$s\nVerify that the correct host "
     "identifier was provided to this routine.  If\nthe host identifier is correct, the host may "
     "not be recognized as a trusted\nhost on this system.  Contact the system administrator if "
     "this host is\nbelieved to be a trusted host to this system.\n"},
};

// Linear search by number, so entries may stand in any order and gaps such as the one between 12
// and 14 do no harm. If a number were entered twice, the first entry would win. The pointer
// returned refers to a string literal and must not be freed.
const char* hasText(int msg) {
    for (const HasMessage& m : cu_mesgtbl_qvhas_msg)
        if (m.number == msg) return m.text;
    // A number without an entry still gives a valid string rather than null, so has__verror can
    // pass the result on unchecked and the code and message number are still reported.
    return "";
}

}  // namespace

// Works in two steps, packaging the error and then installing it, because the inserts arrive as a
// va_list. Since the catalogue is a parameter, messages of other catalogues can be raised the same
// way. The caller keeps ownership of `inserts`: it must have started the list, must end it, and
// must not read from it again after this call.
int has__verror(int code, const char* catalogue, int msg, const char* text, va_list inserts) {
    // Starts as null so that the test below can tell whether an error object was made.
    cu_error_t* err = nullptr;
    cu_vpkg_error_1(&err, code, nullptr, catalogue, 1, msg, text, inserts);
    if (err) {
        // The order matters: the object is installed first and released afterwards. Releasing
        // first would hand an already released pointer to the call that sets the thread's error.
        cu_pset_error_1(err);
        cu_rel_error_1(err);
    } else {
        // Reached when no error object could be made. The inserts cannot be used again here, since
        // the first call may already have consumed the list and a va_list cannot be expanded into
        // a variable argument call. What is kept is the code, the catalogue and the message
        // number.
        cu_set_error_1(code, nullptr, catalogue, 1, msg, "");
    }
    return code;
}

// The variable arguments are not checked by the compiler against the text of `msg`, so their
// number, order and types have to be compared with the table by hand. For HAS_MSG_INTERNAL that
// means a string, an int and a string.
int has__error(int code, int msg, ...) {
    va_list ap;
    va_start(ap, msg);
    // Once has__verror has used `ap` its value is indeterminate, so nothing but va_end may follow.
    has__verror(code, HAS_CATALOGUE, msg, hasText(msg), ap);
    va_end(ap);
    return code;
}

// The code is a parameter because the same message serves two kinds of caller: the sec_ calls
// report SEC_S_ARGS_ERR for a bad argument of their own caller, while internal routines report
// SEC_S_INTERNAL_ERR. Position 0 is used for a list's file name, which has no number among the
// arguments being reported.
int has__arg_error(int code, const char* routine, int position, uintptr_t value) {
    // The text prints the value with %x, which takes an unsigned int, so a 64-bit pointer is cut
    // to its low 32 bits: 0x00007f1234567890 appears as 0x34567890. Passing the full uintptr_t
    // would not match the format.
    return has__error(code, HAS_MSG_BAD_PARAM, routine, position, unsigned(value));
}

int has__memory_error(const char* routine, long size) {
    // The text prints the size with %d, so the long has to be narrowed to int; passing it as long
    // would not match the format where the two differ in width.
    return has__error(SEC_S_MEMORY_ERR, HAS_MSG_NO_MEMORY, routine, int(size));
}

int has__internal_error(const char* function, int rc, const char* caller) {
    // The order follows the inserts of the text: the function that failed, its return code, then
    // the routine that called it. Callers in the list code often pass errno as `rc` for a failed
    // system call.
    return has__error(SEC_S_INTERNAL_ERR, HAS_MSG_INTERNAL, function, rc, caller);
}
