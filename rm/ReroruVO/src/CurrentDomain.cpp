// The domain's journal through the framework's versioned-update object.
#include "CurrentDomain.h"

#include <cerrno>
#include <exception>
#include <mutex>

#include "qv/coding.h"
#include "rmf/RMErrors.h"
#include "rmf/RMTree.h"
#include "rmf/RMVerUpd.h"

CurrentDomainPointer pCurrentDomain;

DomainJournal::~DomainJournal() = default;
CurrentDomain::~CurrentDomain() = default;
telk_rmf::RMTree* DomainJournal::getTree() { return nullptr; }

namespace {
// The senders' lock: recursive, as a sender of recorded changes sends
// through the plain sender.
std::recursive_mutex gPendingSender;

std::vector<uint8_t> copiedBlock(const void* data, unsigned int length) {
    if (data == nullptr || length == 0) return {};
    const auto* bytes = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(bytes, bytes + length);
}
}  // namespace

std::vector<uint8_t> DomainJournal::takeUpdates() {
    void* data = nullptr;
    unsigned int length = 0;
    getUpdates(&data, &length);
    return copiedBlock(data, length);
}
void CurrentDomain::updateOpQuorumState() {}
int CurrentDomain::getTopologyPort() { return kDefaultTopologyPort; }
const char* CurrentDomain::getTelkActiveVersion() { return nullptr; }
int CurrentDomain::getMixedVersions() { return 0; }
void CurrentDomain::setMixedVersions(int) {}
void CurrentDomain::updMixedVersions() {}
void CurrentDomain::unschedReEvalOpQuorumState() {}
void CurrentDomain::schedReEvalOpQuorumState(int) {}
void CurrentDomain::updateCritRsrcProtection() {}
void CurrentDomain::prepNewTelkVerLcl(uint32_t) {}
void CurrentDomain::completeTelkVersionChange() {}
uint32_t CurrentDomain::updateCritRsrcOwners(const char*, int) { return 1; }
void CurrentDomain::broadcastOpQuorumState(int) {}
void CurrentDomain::broadcastTieOutcome(int state) { broadcastOpQuorumState(state); }
void CurrentDomain::prepNewTelkVerGbl() {}
void CurrentDomain::unschedPrepNewTelkVerGbl() {}
void CurrentDomain::freeCritRsrcOwners() {}
void CurrentDomain::setTelkActiveVersion(const char*) {}
void CurrentDomain::getClassesWithAction() {}
void CurrentDomain::freeClassesWithAction() {}
void CurrentDomain::startPeerNode(const char*, uint64_t, telk_rmf::RMErrorList*) {
    throw telk_rmf::RMOperError("CurrentDomain::startPeerNode", __LINE__, __FILE__,
                                "pCurrentDomain", EINVAL);
}
void CurrentDomain::invalidateNodeNameMap() {}
telk_rmf::RMTree* VerUpdJournal::getTree() { return itsVerUpd->getTree(); }

void VerUpdJournal::mountTree() { itsVerUpd->getTree()->mountTree(); }
void VerUpdJournal::unmountTree() { itsVerUpd->getTree()->unmountTree(); }

namespace {
// The object whose second lock this thread holds for writing, the commit's
// own or an apply's or abort's: its hooks read it under that lock.
thread_local const telk_rmf::RMVerUpd* tCommitting = nullptr;

// The work the hooks of the journal's apply, commit or abort on this thread
// leave for after it (none outside one).
thread_local std::vector<std::function<void()>>* tAfterStep = nullptr;

// Runs a step of the journal (an apply, commit or abort) with the work its
// hooks leave (outsideJournalLocks) held back, then that work, in the order
// the hooks left it, once the step has let the journal's locks go.  A step
// that fails leaves none: its caller aborts or restarts.
template <typename Step>
void stepThenHooksWork(Step&& step) {
    std::vector<std::function<void()>> after;
    {
        struct Collecting {
            std::vector<std::function<void()>>* outer;
            ~Collecting() { tAfterStep = outer; }
        } collecting{tAfterStep};
        tAfterStep = &after;
        step();
    }
    for (auto& work : after) work();
}

// The object whose first lock this thread holds through a VerUpdRecordLock:
// a change recorded inside a wider one (the records of one operation under
// one guard) takes it no second time.
thread_local const telk_rmf::RMVerUpd* tRecording = nullptr;

// The first lock of `verUpd` taken for writing: the object, or none when
// this thread runs its commit, holds the lock already or was refused it.
telk_rmf::RMVerUpd* takeForWriting(telk_rmf::RMVerUpd* verUpd) {
    if (verUpd == nullptr || verUpd == tCommitting || verUpd == tRecording || verUpd->lockwr() != 0)
        return nullptr;
    tRecording = verUpd;
    return verUpd;
}

// The second lock of `verUpd` taken for writing, after the first: the
// object, or none when this thread holds it already or was refused it.
telk_rmf::RMVerUpd* takeVersionsForWriting(telk_rmf::RMVerUpd* verUpd) {
    if (verUpd == nullptr || verUpd == tCommitting || verUpd->lockwrForVU() != 0) return nullptr;
    tCommitting = verUpd;
    return verUpd;
}
}  // namespace

VerUpdRecordLock::VerUpdRecordLock(telk_rmf::RMVerUpd* verUpd, Versions versions)
    : itsVerUpd(verUpd),
      itsWriting{takeForWriting(verUpd)},
      itsRead(versions == kReadsVersions ? verUpd : nullptr),
      itsWritingVersions{tCommitting,
                         versions == kWritesVersions ? takeVersionsForWriting(verUpd) : nullptr} {}

VerUpdRecordLock::Writing::~Writing() {
    if (held == nullptr) return;
    tRecording = nullptr;
    held->unlockrw();
}

VerUpdRecordLock::WritingVersions::~WritingVersions() {
    if (held == nullptr) return;
    tCommitting = outer;
    held->unlockrwForVU();
}

VerUpdReadLock::VerUpdReadLock(telk_rmf::RMVerUpd* verUpd)
    : itsHeld(verUpd != tCommitting ? verUpd : nullptr) {
    // A refusal (the thread holds the write lock: a commit the framework
    // runs itself, whose hooks read) holds nothing, and releases nothing.
    if (itsHeld != nullptr && itsHeld->lockrdForVU() != 0) itsHeld = nullptr;
}

VerUpdReadLock::~VerUpdReadLock() {
    if (itsHeld != nullptr) itsHeld->unlockrwForVU();
}

void VerUpdJournal::getUpdates(void** data, unsigned int* length) {
    VerUpdRecordLock(itsVerUpd)->getUpdates(data, length);
}

std::vector<uint8_t> VerUpdJournal::takeUpdates() { return takePendingUpdates(itsVerUpd); }

std::vector<uint8_t> takePendingUpdates(telk_rmf::RMVerUpd* verUpd) {
    VerUpdRecordLock held(verUpd);
    void* data = nullptr;
    unsigned int length = 0;
    held->getUpdates(&data, &length);
    return copiedBlock(data, length);
}

PendingUpdatesSender::PendingUpdatesSender() { gPendingSender.lock(); }
PendingUpdatesSender::~PendingUpdatesSender() { gPendingSender.unlock(); }

void outsideJournalLocks(std::function<void()> work) {
    if (tAfterStep != nullptr)
        tAfterStep->push_back(std::move(work));
    else
        work();
}

void VerUpdJournal::applyUpdates(void* data, unsigned int length) {
    // The library trusts the block's own length word: a block from a peer
    // is held to what arrived first.
    if (data == nullptr || length < 4 || qv::get_ne32(data) > length)
        throw telk_rmf::RMOperError("VerUpdJournal::applyUpdates", __LINE__, __FILE__,
                                    "vu_apply_updates", static_cast<int>(length));
    bool applied = false;
    try {
        stepThenHooksWork([&] {
            VerUpdRecordLock(itsVerUpd, VerUpdRecordLock::kWritesVersions)->applyUpdates(data);
            applied = true;
        });
    } catch (...) {
        // Nothing of a block whose hooks' work failed stays applied.
        if (applied) {
            try {
                VerUpdJournal::abortUpdates();
            } catch (std::exception&) {
            }
        }
        throw;
    }
}

void VerUpdJournal::commitUpdates(void* data) {
    stepThenHooksWork([&] {
        const telk_rmf::RMVerUpd* outer = tCommitting;
        tCommitting = itsVerUpd;
        try {
            itsVerUpd->commitUpdates(data);
        } catch (...) {
            tCommitting = outer;
            throw;
        }
        tCommitting = outer;
    });
}
void VerUpdJournal::abortUpdates() {
    stepThenHooksWork(
        [&] { VerUpdRecordLock(itsVerUpd, VerUpdRecordLock::kWritesVersions)->abortUpdates(); });
}

uint64_t VerUpdJournal::getObjectVersion(unsigned int object) {
    // An object the journal does not hold never changes: version 0.
    unsigned int count = 0;
    itsVerUpd->getNumObjects(&count);
    bool held = false;
    for (unsigned int i = 0; i < count && !held; ++i) {
        unsigned int type = 0, id = 0;
        void* data = nullptr;
        if (itsVerUpd->getObjectDesc(i, &type, &id, &data) == 0 && id == object) held = true;
    }
    if (!held) return 0;
    unsigned long long v = 0;
    VerUpdReadLock read(itsVerUpd);
    itsVerUpd->getObjectVersion(object, &v);
    return v;
}

uint64_t VerUpdJournal::getAppliedVersion() {
    unsigned long long v = 0;
    VerUpdReadLock held(itsVerUpd);
    itsVerUpd->getAppliedVersion(&v);
    return v;
}

uint64_t VerUpdJournal::getCommittedVersion() {
    unsigned long long v = 0;
    VerUpdReadLock held(itsVerUpd);
    itsVerUpd->getCommittedVersion(&v);
    return v;
}
