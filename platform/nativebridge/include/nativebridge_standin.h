/*
 * Only in the stand-in of the native bridge: tests that drive the bridge in
 * process change its environment and call this to have it read again and
 * its counters (refused connections, created strings, names) start over.
 */
#ifndef NATIVEBRIDGE_STANDIN_H
#define NATIVEBRIDGE_STANDIN_H

#ifdef __cplusplus
extern "C" {
#endif

void xnbStandinReset(void);

#ifdef __cplusplus
}
#endif

#endif /* NATIVEBRIDGE_STANDIN_H */
