// Every text the Java bindings print or put into a Java exception, in one
// place: the console's Java code and its logs match on them.
#pragma once

namespace javamon::msg {

// Class and method lookups.
inline constexpr char kNullClass[] = "JNI NULL class error occured in function %s\n";
inline constexpr char kClassName[] = "The class name was   %s\n";
inline constexpr char kNullMethod[] = "JNI NULL method id error in function %s\n";
inline constexpr char kMethodHead[] = "The class name, method name and signature was:\n";
inline constexpr char kMethodLine[] = " %s  %s  %s\n";
inline constexpr char kEnvLine[] = "JNIEnv variable = %ld\n";
inline constexpr char kThreadLine[] = "thread = %ld\n";
inline constexpr char kClassErrText[] = "JNI null class error occurred";
inline constexpr char kNoCuClass[] = "NULL CuException class error in Error Handler";
inline constexpr char kNoCuCtor[] = "NULL constructor method id error in Error Handler";

// Errors of the client API.
inline constexpr char kReturnCode[] = "Return Code Error %d\n";
inline constexpr char kNoErrorObject[] = "In createJavaException with exception NULL\n";

// Contact points.
inline constexpr char kContactClass[] = "Improper contact point class";
inline constexpr char kContactMethod[] = "Improper contact point method";
inline constexpr char kContactType[] = "Improper contact point type";

// Conversions.
inline constexpr char kToJavaType[] = "Error creating QvDataType";
inline constexpr char kToNativeType[] = "Error creating qv_data_type";

// The dispatch table and callbacks.
inline constexpr char kFoundAt[] = "Fount it in %d\n";
inline constexpr char kNotFoundThread[] = "Cannot find the thread\n";
inline constexpr char kFindEnv[] = "In findEnv with current thread = %ld\n";
inline constexpr char kFoundThread[] = "Found the thread\n";
inline constexpr char kNoThread[] = "Unable to find thread ID in environment arrray\n";
inline constexpr char kCleanup[] = "In JNIclenup\n";
inline constexpr char kCleanupFound[] = "Fount it in  %d\n";
inline constexpr char kNoSession[] = "Cannot find the session\n";
inline constexpr char kNoJavaEnv[] = "Cannot find the java environment variable\n";
inline constexpr char kToken[] = "Token is %ld\n";
inline constexpr char kEnumIn[] = "In enum resources rsp\n";
inline constexpr char kEnumDone[] = "Done with enum resources rsp\n";
inline constexpr char kEventToken[] = "in McEventCB with token = %ld\n";
inline constexpr char kClassEventToken[] = "in McClassEventCB with token = %ld\n";
inline constexpr char kCompleteToken[] = "In complete callback function 1 with token = %ld\n";
inline constexpr char kCompleteException[] = "CuException in McCompleteCB callback function";

// Handle arrays.
inline constexpr char kHandleSize[] = "Incorrect handle size\n";
inline constexpr char kConstraintHandleSize[] = "Wrong QvRsrcHandle size in enumConstraints\n";

// Pointers held by Java that the native side does not know (debug only).
inline constexpr char kUnknownPointer[] = "%s: pointer 0x%llx is not one handed to Java\n";
inline constexpr char kIndexOutside[] = "%s: index %d outside the %u responses\n";

// The utility library.
inline constexpr char kNullClassError[] = "Null class error";
inline constexpr char kNullMethodError[] = "Null method ID error";

}  // namespace javamon::msg
