// The class "Zyb.TieBreaker": the tie-breakers of a domain.  Here its
// definition, object 8 of the domain's journal, and the predefined
// tie-breakers every new domain starts with; the class control point and
// its resources come with the operational quorum.
#pragma once

#include <cstdint>

#include "VersionGates.h"
#include "rmf/RMValues.h"

namespace telk_rmf {
class RMVerUpd;
}

inline constexpr unsigned int kObjectTieBreaker = 8;
// Versions from which a domain has tie-breakers (2.3.0.10).
inline constexpr uint32_t kTieBreakerVersion = gateVersion(kGateTieBreakers);

extern telk_rmf::RMClassDef tieBreakerClassDef;

class TieBreakerRccp {
  public:
    // From `version` on: the tie-breakers "Operator" and "Fail", the
    // definable types "SCSI", "Operator" and "Fail", and "Operator" as the
    // peer-node class's OpQuorumTieBreaker, recorded in `verUpd` (the
    // caller sends or applies it).  Below that version nothing.
    static void createPredefined(telk_rmf::RMVerUpd* verUpd, uint32_t version);
};
