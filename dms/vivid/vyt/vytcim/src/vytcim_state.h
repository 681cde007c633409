/*
 * The bridge's process-wide state, exported for the console's programs that
 * reach the VM themselves (they build with the JDK's headers).
 */
#ifndef QV_VYTCIM_STATE_H
#define QV_VYTCIM_STATE_H

#include <jni.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern JavaVM* javaJVM;
extern JNIEnv* javaEnv;
extern jclass cimInterfaceJavaClass;
extern jmethodID getCECListJavaMethod;
extern jmethodID setKeyOnCECJavaMethod;
extern jmethodID getPartitionListJavaMethod;
extern jmethodID getActivePartitionListJavaMethod;
extern int javaEnvironmentCreated;
extern FILE* tracefp;

#ifdef __cplusplus
}
#endif

#endif
