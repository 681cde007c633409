// The class control point of "Zyb.PeerDomain": one per process
// (pPeerDomainRccp), made at start-up.  Here: the object and its control of
// the node's other services through the subsystem controller (topology
// services "qvhats", group services "qvhags", the hub "qvrmc" and the
// resource managers' group telk_rm).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rmf/RMClasses.h"

class ReroruVORmcp;
class CurrentDomain;

// One subsystem's state as the controller reports it.
struct ssStatus {
    char name[30];   // at most 29 characters
    int16_t status;  // 1 active, 2 inactive, 3 stopping, 5 warned, 6 starting, 11 inoperative
    int32_t pid;     // 0 when not known
};

// A group of subsystems is named by its name after this byte.
inline constexpr char kGroupMark = 0x01;
inline constexpr const char* kRmGroup = "\x01telk_rm";
inline constexpr const char* kOwnSubsystem = "Zyb.ReroruVO";
// Subsystem starts and stops that do not end within this long (scaled by
// QV_TIME_SCALE) fail with 2632-004.
inline constexpr double kSubsystemWaitSeconds = 600.0;
// Stops polled, and controller calls answered "no reply in time" made
// again, after this many milliseconds.
inline constexpr int kSubsystemPollMs = 100;
// A process reported stopping in more polls than this is killed.
inline constexpr int kStoppingPolls = 100;
// Stopping processes watched at a time.
inline constexpr int kStoppingSlots = 10;
// A subsystem request's text is cut to this many characters.
inline constexpr int kRequestText = 1961;

class PeerDomainRccp : public telk_rmf::RMRccp {
  public:
    PeerDomainRccp(const char* className, rm_object_type_t type, ReroruVORmcp* rmcp);
    ~PeerDomainRccp() override;
    PeerDomainRccp(const PeerDomainRccp&) = delete;
    PeerDomainRccp& operator=(const PeerDomainRccp&) = delete;

    ReroruVORmcp* getRmcp();

    // Which of two sub-domains of the domain that found each other
    // dissolves: -1 this one, 0 or 1 not (the negotiation comes with the
    // domain's online and offline sequences; until then this side stays).
    virtual int negotiateMerge(int nodeNumber, uint32_t ipAddress);

    // The process id a status entry gives: its text's for a subsystem
    // that runs (active, stopping, warned or starting), else 0.
    static int32_t entryPid(int status, const char* text, size_t size);
    // Status of each named subsystem or group (the array's `*outCount`
    // records are the caller's to free with free()); this daemon's own
    // entry is left out.
    static void getSubsystemStatus(const char* const names[], int count, ssStatus** out,
                                   int* outCount);
    // Stops the named subsystems or groups and waits until none of them
    // runs.
    static void stopSubsystems(int count, ...);
    static void stopSubsystemsV(const char* const names[], int count);
    // Starts them for `domain` ("qvhats" and "qvhags" get its name and id)
    // and waits until all are active.
    static void startSubsystems(CurrentDomain* domain, int count, ...);
    static void startSubsystemsV(CurrentDomain* domain, const char* const names[], int count);
    // Asks each to refresh.
    static void refreshSubsystems(int count, ...);
    // One subsystem-defined request with a text; *rc the subsystem's
    // answer when the request failed (0 when none came).
    static void sendReqSubsystem(const char* name, int code, const char* text, int* rc);
};

extern PeerDomainRccp* pPeerDomainRccp;
