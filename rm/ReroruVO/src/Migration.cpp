// Product-version migration of the online domain: the active version and
// the mixed-versions mark, the group leader's proposal that ends a
// migration, and the steps every node takes when that end is committed.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "ClassAttrOps.h"
#include "GroupMessages.h"
#include "NetworkInterfaceRccp.h"
#include "PeerDomainRccp.h"
#include "PeerDomainRcp.h"
#include "PeerNodeRccp.h"
#include "ReroruVOProvider.h"
#include "ReroruVORmcp.h"
#include "TieBreakerRccp.h"
#include "cfd_errors.h"
#include "cfd_utils.h"
#include "qv/timescale.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchedule.h"
#include "rmf/RMTable.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

namespace {

// Above it the security node file takes the newer form.
constexpr uint32_t kPlainSecFileVersion = 0x020300FF;
// A migration from at most this version is announced to group services.
constexpr uint32_t kAnnouncedFrom = 0x02030009;
// Committed versions whose migration brings the predefined tie-breakers.
constexpr uint32_t kTieBreakerVersions[] = {0x0203000A, 0x02030100};
// Seconds between two attempts; prepNewTelkVerGbl re-arms itself with this value whether its
// proposal was sent, failed or was skipped for want of quorum.
constexpr int kProposalRetrySeconds = 10;
constexpr int kCompleteRequest = 783;

}  // namespace

// True just for a step that crosses the boundary: 0x02030009 to 0x0203000A is announced, while
// 0x0203000A to 0x02030100 is not, because the active version is already above it.
bool migrationAnnounced(uint32_t active, uint32_t committed) {
    return active <= kAnnouncedFrom && committed > kAnnouncedFrom;
}

// The match is exact, not a range: 0x02030100 gives true and 0x02030101 gives false.
bool migrationBringsTieBreakers(uint32_t committed) {
    for (uint32_t v : kTieBreakerVersions)
        if (committed == v) return true;
    return false;
}

// A null version keeps the stored text and number and only evaluates the mixed mark again; the
// text column is then left out of the write. The mark is evaluated after the new version is
// stored, because the evaluation is handed the active version.
void PeerDomainRcp::setTelkActiveVersion(const char* version) {
    if (version != nullptr) {
        itsActiveVersion = version;
        itsActiveVersionNum = cvtVersionToNumeric(version);
    }
    itsMixedVersions = uint8_t(evalMixedVersions(getTelkActiveVersion(), this) != 0);
    writeVersionFields(version != nullptr);
}

void PeerDomainRcp::setMixedVersions(int mixed) {
    itsMixedVersions = uint8_t(mixed != 0);
    writeVersionFields(false);
}

void PeerDomainRcp::updMixedVersions() { ::updMixedVersions(this); }

// The text column stands first in the three parallel arrays, so starting one element later with a
// count of 1 writes MixedVersions alone. The arrays must keep the same order.
void PeerDomainRcp::writeVersionFields(bool withText) {
    char* names[2] = {const_cast<char*>("TelkActiveVersion"), const_cast<char*>("MixedVersions")};
    qv_value_t values[2]{};
    values[0].ptr_char = itsActiveVersion.data();
    values[1].val_uint32 = itsMixedVersions;
    qv_value_t* pointers[2] = {&values[0], &values[1]};
    qv_data_type_t types[2] = {QV_CHAR_PTR, QV_UINT32};
    telk_rmf::RMTree* tree = getRccp()->getRmcp()->getIWTree();
    tree->mountTree();
    try {
        qv_value_t key{};
        key.ptr_rsrc_handle = const_cast<qv_resource_handle_t*>(getResourceHandle());
        getRccp()->getTable()->setFieldsByKey(key, QV_RSRC_HANDLE_PTR, withText ? names : names + 1,
                                              withText ? pointers : pointers + 1,
                                              withText ? types : types + 1, withText ? 2 : 1);
    } catch (...) {
        // The mount is undone on the failing path too, so mounts and unmounts stay paired when the
        // write throws.
        tree->unmountTree();
        throw;
    }
    tree->unmountTree();
}

// The old active number is compared here, so this has to run before setTelkActiveVersion replaces
// it. A step from 0x0203000A to 0x02030100 crosses 0x020300FF and writes the file; a step from
// 0x02030009 to 0x0203000A does not.
void PeerDomainRcp::prepNewTelkVerLcl(uint32_t committedVersion) {
    if (committedVersion > kPlainSecFileVersion && itsActiveVersionNum <= kPlainSecFileVersion)
        genSecNodeFile();
}

void PeerDomainRcp::schedPrepNewTelkVerGbl(int seconds) {
    telk_rmf::RMSchedule* s = getRccp()->getRmcp()->getScheduler();
    if (s == nullptr) return;
    // An earlier operation is removed first, so rescheduling replaces the pending proposal instead
    // of adding a second one.
    unschedPrepNewTelkVerGbl();
    struct timespec when {};
    getCurrentTime(&when);
    const long long us = qv::scaled_seconds(double(seconds)).count();
    when.tv_sec += time_t(us / 1000000);
    when.tv_nsec += long(us % 1000000) * 1000;
    // The nanoseconds must stay below one second: 700000000 plus 500000000 gives 1200000000, which
    // becomes 200000000 and one more second.
    if (when.tv_nsec >= 1000000000L) {
        when.tv_nsec -= 1000000000L;
        ++when.tv_sec;
    }
    // prepNewTelkVerGbl clears the handle under the same lock. Holding it across addOperation
    // keeps an operation that starts at once from clearing the handle before it is stored.
    std::lock_guard<std::mutex> hold(itsNewVerLock);
    itsNewVerGblOp = s->addOperation("NewVerGblOp", stubPrepNewTelkVerGbl, this, &when);
}

void PeerDomainRcp::unschedPrepNewTelkVerGbl() {
    removeScheduledOp(itsNewVerLock, &itsNewVerGblOp, getRccp()->getRmcp()->getScheduler());
}

void PeerDomainRcp::prepNewTelkVerGbl() {
    {
        std::lock_guard<std::mutex> hold(itsNewVerLock);
        // The operation is already running, so its handle is dropped; otherwise the rescheduling
        // at the end would try to remove the operation it runs in.
        itsNewVerGblOp = nullptr;
    }
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    // Returning here without rescheduling is what ends the retries: the domain is no longer
    // current, the node class is gone, or the migration is over.
    if (pCurrentDomain.load() != this || nodes == nullptr || nodes->isActiveVersionChanging() == 0)
        return;
    ReroruVOProvider* provider = getRccp()->getRmcp()->getGroupProvider();
    if (haveQuorum(provider, 0) != 0) {
        try {
            // The tie-breakers and the cleared ActiveVersionChanging are recorded into one update,
            // so they are proposed together. A failure is traced and left to the next attempt.
            sendRecordedUpdate(
                [&](telk_rmf::RMVerUpd* verUpd) {
                    const uint32_t committed = nodes->getCommittedTelkVersionNum();
                    if (migrationBringsTieBreakers(committed))
                        TieBreakerRccp::createPredefined(verUpd, committed);
                    rm_attribute_value_t done{};
                    done.rm_attribute_id = viz_attribute_id_t(kPnActiveVersionChanging);
                    done.rm_data_type = QV_UINT32;
                    done.rm_value.val_uint32 = 0;
                    verUpd->chgClass(kObjectPeerNode, &done, 1, nullptr);
                },
                UpdateConfigRequest_NoTopology);
        } catch (std::exception& ex) {
            if (pTrace)
                pTrace->recordFmtString(kCfdErrors, 1, kTrcText, "prepNewTelkVerGbl: %s",
                                        ex.what());
        }
    }
    // Again until the committed change clears ActiveVersionChanging.
    schedPrepNewTelkVerGbl(kProposalRetrySeconds);
}

void PeerDomainRcp::completeTelkVersionChange() {
    PeerNodeRccp* nodes = PeerNodeRccp::current();
    const char* committed = nodes != nullptr ? nodes->getCommittedTelkVersion() : nullptr;
    if (committed == nullptr) return;
    const uint32_t committedNum = cvtVersionToNumeric(committed);
    // Tested before setTelkActiveVersion below, since it needs the version the domain is migrating
    // from.
    if (migrationAnnounced(itsActiveVersionNum, committedNum)) {
        char text[80];
        std::snprintf(text, sizeof text, "complete %s", committed);
        int rc = 0;
        PeerDomainRccp::sendReqSubsystem("qvhags", kCompleteRequest, text, &rc);
    }
    // The scheduled proposal is not withdrawn here: it may be waiting for
    // this very commit; it finds the migration over and stops.
    setTelkActiveVersion(committed);
    ReroruVORmcp* rmcp = getRccp()->getRmcp();
    if (PeerNodeRcp* self = nodes->findRcpByNodeId(rmcp->getNodeId())) self->updateOpState();
    if (ReroruVOProvider* provider = rmcp->getGroupProvider()) provider->schedBcastNodeState(1);
}
