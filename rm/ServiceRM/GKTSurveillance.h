/*
 * The daemon's use of the console's native bridge: the Java surveillance
 * object is told when partitions and the local VIZ connection come and go,
 * gets the surveillance timers and the per-machine surveillance switch.
 * Every operation returns a code and never throws: 0 done (or surveillance
 * disabled), 1 no connection or no object, 2 a failed start or a Java
 * string that could not be made, 3 a failed method call, 12 a required
 * string missing (nothing sent).
 *
 * The connection is made on a thread of its own (Surveillance_start), so a
 * bridge that is down never holds requests; until it is made, the
 * operations are traced no-ops answering 0.  Once the bridge has been
 * given up on they go to the bridge again, which answers them with a
 * failure (3).
 */
#ifndef SERVICERM_GKTSURVEILLANCE_H
#define SERVICERM_GKTSURVEILLANCE_H

#include <cstdint>
#include <functional>

int Surveillance_init(int connectedTime, int disconnectedTime, int intervalTime, int debug);
int Surveillance_initMS(int64_t connectedMs, int64_t disconnectedMs, int64_t intervalMs);
int Surveillance_connected(const char* partitionId, const char* nodeName, const char* machineType,
                           const char* serial);
int Surveillance_disconnected(const char* partitionId, const char* nodeName,
                              const char* machineType, const char* serial,
                              const char* referenceCode, const char* consoleId,
                              const char* consoleName);
int Surveillance_localConnected();
int Surveillance_localDisconnected(const char* referenceCode, const char* consoleId,
                                   const char* consoleName);
int Surveillance_setTimers(int connectedTime, int disconnectedTime, int intervalTime);
int Surveillance_setSurveillance(const char* machineType, const char* serial, short on);
int Surveillance_terminate();
int Surveillance_terminate0();
/* Releases the string reference of every non-null slot of the
 * null-terminated list of slot addresses. */
void cleanupStrings(char** const* slots);

/* Runs Surveillance_init on a thread of its own (the tries and pauses as
 * they are), then `connected` with its code on that thread.  Nothing is
 * started when surveillance is disabled. */
void Surveillance_start(int connectedTime, int disconnectedTime, int intervalTime, int debug,
                        std::function<void(int rc)> connected);
/* Ends a start still trying (its pause cut short, its code 1) and waits for
 * the thread, `connected` included. */
void Surveillance_stop();
/* True once the surveillance object exists. */
bool Surveillance_ready();

#endif /* SERVICERM_GKTSURVEILLANCE_H */
