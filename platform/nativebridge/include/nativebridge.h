/*
 * The console's native bridge to its Java server (libbrelxNativeBridge):
 * a connection to a bridge server, Java objects and strings named by
 * reference names, void method calls on them.
 *
 * The two calls ending in "I" deliver a name through the status protocol:
 * the caller passes their result to xnbSaveStatus; non-zero means a result
 * waits, xnbGetAllocaLen gives its size, and xnbUnloadAlloca(buffer) (a
 * buffer of at least that size, rounded up to 16 bytes) copies the name
 * into the buffer, stores the buffer's address in the slot the call was
 * given and returns the call's status.  Zero means the status is
 * xnbGetLastStatus().  A status of 0 is success.  The pending result
 * belongs to the calling thread.
 */
#ifndef NATIVEBRIDGE_H
#define NATIVEBRIDGE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int xnbCreateNativeBridgeConnection(const char* serverPath, int flags);
void xnbCloseNativeBridgeConnection(void);
int xnbInstantiateObjectI(const char* className, const char* signature, char** objectName,
                          const char* argumentObject);
int xnbCreateStringFromUTF8I(const char* bytes, int length, char** referenceName);
/* The arguments follow `objectName` as `signature` says: "J" a long long,
 * "I" an int, "Z" an int 0 or 1, "L...;" a string's reference name. */
int xnbCallVoidMethod(const char* methodName, const char* signature, const char* objectName, ...);
void xnbReleaseObjectReference(const char* referenceName);
const char* xnbGetLastErrorMessage(void);
int xnbSaveStatus(int result);
int xnbGetAllocaLen(void);
int xnbUnloadAlloca(void* buffer);
int xnbGetLastStatus(void);

#ifdef __cplusplus
}
#endif

#endif /* NATIVEBRIDGE_H */
