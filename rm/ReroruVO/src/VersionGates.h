// What a domain may do by its active product version.  Every duty here came
// with 2.3.0.10: a domain still at 2.3.0.9 or below never sends the state
// broadcasts of the operational quorum, defines no tie-breakers, sets no
// quorum or protection settings and takes no operator decision on a tie.
// One table, so that the code and the tests agree on each gate.
#pragma once

#include <cstdint>

enum VersionGate : int {
    // InformOpQuorumState and InformNodeStateChange.
    kGateStateBroadcasts = 0,
    // Tie-breaker definitions and the predefined "Operator" and "Fail".
    kGateTieBreakers = 1,
    // OpQuorumOverride, CritRsrcProtMethod, OpQuorumTieBreaker.
    kGateQuorumSettings = 2,
    // The class action ResolveOpQuorumTie.
    kGateResolveTie = 3,
};

struct VersionGateRow {
    VersionGate gate;
    // The lowest active version that has the duty, and its text for the
    // messages that name it.
    uint32_t lowest;
    const char* lowestText;
};

inline constexpr VersionGateRow kVersionGates[] = {
    {kGateStateBroadcasts, 0x0203000A, "2.3.0.10"},
    {kGateTieBreakers, 0x0203000A, "2.3.0.10"},
    {kGateQuorumSettings, 0x0203000A, "2.3.0.10"},
    {kGateResolveTie, 0x0203000A, "2.3.0.10"},
};

constexpr uint32_t gateVersion(VersionGate gate) { return kVersionGates[gate].lowest; }
constexpr const char* gateVersionText(VersionGate gate) { return kVersionGates[gate].lowestText; }
constexpr bool versionHas(VersionGate gate, uint32_t active) { return active >= gateVersion(gate); }

static_assert(kVersionGates[kGateStateBroadcasts].gate == kGateStateBroadcasts &&
                  kVersionGates[kGateTieBreakers].gate == kGateTieBreakers &&
                  kVersionGates[kGateQuorumSettings].gate == kGateQuorumSettings &&
                  kVersionGates[kGateResolveTie].gate == kGateResolveTie,
              "rows in gate order");
