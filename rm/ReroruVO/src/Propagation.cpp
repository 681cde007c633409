// Configuration propagation (Propagation.h).
#include "Propagation.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "DomainModel.h"

PropagTableEntry::PropagTableEntry(uint64_t id, uint16_t entryFlags, uint64_t entryVersion)
    : next(nullptr),
      workNext(nullptr),
      nodeId(id),
      flags(entryFlags),
      state(ENTRY_TO_PING),
      version(entryVersion),
      addresses(nullptr),
      preferredTail(nullptr),
      pingTime(0),
      retryTime(0),
      currentAddress(0),
      addressCount(0) {}

PropagTableEntry::~PropagTableEntry() {
    while (addresses != nullptr) {
        PropagAddress* a = addresses;
        addresses = a->next;
        std::free(a->address);
        std::free(a);
    }
}

const char* PropagTableEntry::getAddress(unsigned i) const {
    for (PropagAddress* a = addresses; a != nullptr; a = a->next, --i)
        if (i == 0) return a->address;
    return nullptr;
}

PropagationDomain::~PropagationDomain() = default;

bool decodePropagRequest(const qv_structured_data_t*, PropagRequest*) { return false; }

Propagation::Propagation(PeerDomainRcp* rcp, uint64_t localNodeId)
    : telk_rmf::RMErrorList(8), itsDomain(nullptr), itsRcp(rcp), itsLocalNodeId(localNodeId) {}

Propagation::Propagation(PropagationDomain* domain, uint64_t localNodeId)
    : telk_rmf::RMErrorList(8), itsDomain(domain), itsLocalNodeId(localNodeId) {}

Propagation::~Propagation() { freePropagTable(); }

void Propagation::startPropagation(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t) {}
int Propagation::updatePropagationParms(uint32_t, uint32_t) { return 0; }
void Propagation::waitCompletion() {}
int Propagation::stopPropagation() { return 0; }
void Propagation::freePropagTable() {
    std::lock_guard<std::recursive_mutex> guard(itsLock);
    freeTableLocked();
}
void Propagation::freeTableLocked() {
    while (itsTable != nullptr) {
        PropagTableEntry* e = itsTable;
        itsTable = e->next;
        delete e;
    }
    itsLocalEntry = nullptr;
    emptyList();
}
void Propagation::resetPropagTable() {
    for (PropagTableEntry* e = itsTable; e != nullptr; e = e->next) e->flags |= kPropagStale;
}
void Propagation::processMessage(int, qv_structured_data_t*, telk_rmf::RMActionResponse*) {}
void Propagation::updateNodeConfig(uint64_t, uint64_t, uint16_t, int, uint32_t,
                                   const char* const*) {}
uint64_t Propagation::getTime() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_usec);
}
void Propagation::stubThreadCleanup(void* propagation) {
    static_cast<Propagation*>(propagation)->waitCompletion();
}
Propagation::PassStats Propagation::passStatistics() const { return PassStats{}; }
int Propagation::endVerdict(const PassStats&, uint64_t) const { return -1; }
void Propagation::addEntryError(const PropagTableEntry*, int, int, bool, const char*) {}
std::string Propagation::entryName(const PropagTableEntry*) { return std::string(); }
void Propagation::initPropagTable(uint32_t) {}
void Propagation::answerFromTable(int, uint64_t, telk_rmf::RMActionResponse*) {}
void Propagation::answerFromConfig(int, uint64_t, telk_rmf::RMActionResponse*) {}
void Propagation::fetchNewerConfig() {}
void Propagation::automaticVerdict() {}
void Propagation::roundEnded() {}

PropagationThread::PropagationThread(Propagation* propagation)
    : telk_base::CRunnable(0, 0, 1, 1), itsPropagation(propagation) {}
void* PropagationThread::run(void*) { return nullptr; }
void PropagationThread::passes() {}

RemotePropagationThread::RemotePropagationThread() : telk_base::CRunnable(0, 0, 1, 1) {}
void RemotePropagationThread::setParms(Propagation* propagation, PropagTableEntry* entry) {
    itsPropagation = propagation;
    itsEntry = entry;
}
void RemotePropagationThread::setCancel() {}
void* RemotePropagationThread::run(void*) { return nullptr; }
void RemotePropagationThread::request() {}

PropagateInfo::PropagateInfo(Propagation* propagation, PropagTableEntry* entry)
    : itsPropagation(propagation), itsEntry(entry) {}
int PropagateInfo::handleCallback(RMACResponseBaseV1*) { return 0; }
void PropagateInfo::applyAnswer(const mc_class_action_rsp_2_t*) {}
