// The bridge's fixed texts: the VM option, the Java names and every trace
// line, in one place.
#pragma once

#include <jni.h>

namespace vytcim::msg {

// Reopened for every traced line, in append mode; openTraceFile truncates it instead.
inline constexpr char kTraceFile[] = "/var/qv/cimtrace";
// The pieces join into one option string, since vytcim_init passes exactly one option. The leading
// "." is the host process's working directory.
inline constexpr char kClassPathOption[] =
    "-Djava.class.path=.:/usr/sbin/telk/codebase:/usr/plovix/codebase/pluginjars/sniacimom.jar:"
    "/usr/plovix/codebase/pluginjars/xerces.jar:/usr/plovix/codebase/pluginjars/vyt.jar:"
    "/opt/ZybJava2-13/jre/lib/ext/zybjcefw.jar";
// JNI version 1.2: major number in the upper 16 bits, minor in the lower.
inline constexpr jint kVmVersion = 0x10002;
// FindClass wants slashes between the package parts, not dots.
inline constexpr char kInterfaceClass[] = "com/zyb/vytsupport/VytCIMInterface";
// No arguments, returns an array of String; the lookup fails if the Java method differs.
inline constexpr char kListSig[] = "()[Ljava/lang/String;";
// Two Strings and an int, returning int: this must match the arguments setKeyOnCEC passes, which
// the compiler cannot check.
inline constexpr char kSetKeySig[] = "(Ljava/lang/String;Ljava/lang/String;I)I";
// A Java result of 100 looks the same to the caller.
inline constexpr int kSetKeyFailed = 100;

// Written directly, so it brings its own newline; debugTrace adds one, and texts below that end in
// a newline leave a blank line after them.
inline constexpr char kTracingStarted[] = "Tracing started\n";
inline constexpr char kBeforeCreate[] = "Morva:Before Create JavaVM 2";
inline constexpr char kAfterCreate[] = "Morva:After Create JavaVM 2";
inline constexpr char kCannotCreateVm[] = "Cannot create Java VM\n";
inline constexpr char kCannotFindClass[] = "Cannot find VytCIMInterface class\n";
inline constexpr char kCannotGlobalRef[] = "Cannot create Global Ref for VytCIMInterface class\n";
// A method not found leaves its id null, and vytcim_init still returns 0.
inline constexpr char kNoGetCEC[] = "Cannot find getCECList java method\n";
inline constexpr char kNoSetKey[] = "Cannot find setKeyOnCEC java method\n";
inline constexpr char kNoPartitionList[] = "Can't find getPartitionList java method\n";
inline constexpr char kNoActiveList[] = "Can't find getActivePartitionList java method\n";
inline constexpr char kWrongThreadCec[] = "Not the thread that created the Java VM: getCECList";
inline constexpr char kWrongThreadPart[] =
    "Not the thread that created the Java VM: getPartitionList";
inline constexpr char kWrongThreadSetKey[] = "Not the thread that created the Java VM: setKeyOnCEC";
inline constexpr char kWrongThreadFini[] = "Not the thread that created the Java VM: vytcim_fini";
// Traced before the thread check, so a refused vytcim_fini leaves this line and the refusal,
// without kAfterDestroy.
inline constexpr char kAboutToDestroy[] = "About to destroy java env and jvm\n";
inline constexpr char kAfterDestroy[] = "After destroying java env and jvm\n";

inline constexpr char kCecBegin[] = "In beginning of getCECList";
inline constexpr char kCecException[] = "Exception occurred calling getCECList";
inline constexpr char kCecName[] = "CEC Name is";
inline constexpr char kCecEnd[] = "At end of getCECList, returning list";

inline constexpr char kPartBegin[] = "In beginning of getPartitionList";
inline constexpr char kPartException[] = "Exception occurred\n";
// trace_named adds a space of its own, so two spaces precede the name here.
inline constexpr char kPartName[] = "Partition name is ";
inline constexpr char kAddedToList[] = "added strtolist";
// Also traced for an empty Java array, whose list is null too.
inline constexpr char kPartListNull[] = "partList is NULL";
inline constexpr char kPartEnd[] = "At end of getPartitionList";

inline constexpr char kActiveBegin[] =
    "In beginning of getActivePartitionList, before AttachCurrentThread";
inline constexpr char kJvmNotNull[] = "JVM pointer is NOT null";
// Only reported: getActivePartitionList goes on and asks JNI for the created VMs.
inline constexpr char kJvmNull[] = "JVM pointer IS null";
inline constexpr char kCreatedVmsFailed[] = "Call to JNI_GetCreatedJavaVMs failed";
inline constexpr char kCreatedVmsOk[] = "Call to JNI_GetCreatedJavaVMs succeeded";
// The count is appended directly, hence the trailing space: "number of jvms is 1".
inline constexpr char kVmCount[] = "number of jvms is ";
inline constexpr char kLibraryPath[] = "LD_LIBRARY_PATH is";
inline constexpr char kEnvNull[] = "java env IS null";
inline constexpr char kEnvNotNull[] = "java env is NOT null";
// Traced before the exception check, so it appears even when the Java method raised.
inline constexpr char kAfterActiveCall[] = "after call to getActivePartitionList";
inline constexpr char kActiveException[] =
    "Exception occurred in call method for getActivePartitionList";
inline constexpr char kActiveName[] = "Active partition name is";
// Missing from the trace when the call returned early.
inline constexpr char kActiveEnd[] = "At end of getActivePartitionList";

inline constexpr char kSetKeyBegin[] = "In beginning of setKeyOnCEC";
// Traced before the checks, so a refused call leaves it too.
inline constexpr char kSetKeyBeforeCall[] = "Before CallObjectMethod for setKeyOnCEC";
// Covers a failure to build the Java strings as well as an exception from the method.
inline constexpr char kSetKeyException[] = "Exception occurred in call object method for setKey";

}  // namespace vytcim::msg
