// The response command queue, its four workers and the command runs with
// their audit records.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "Association.h"
#include "Condition.h"
#include "Event.h"
#include "EventResponse.h"
#include "ZAzi.h"
#include "ZAziRmcp.h"
#include "rmf/RMErrors.h"
#include "rmf/RMSchema.h"
#include "rmf/RMTable.h"

namespace evrespd {

using telk_rmf::RMOperError;

namespace {

const char kFile[] = "rm/ER/EventResponse";

// How often cancelCmdThreads looks whether every worker has ended.
constexpr useconds_t kEndPoll = 500;

// The source node of every record the daemon writes.
constexpr uint32_t kSourceNode = 1;

int64_t Micros(const struct timeval& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; }

// The event dropped by whoever held its last reference.
void Drop(Event* event) {
    if (event->release()) delete event;
}

}  // namespace

extern "C" void unlockQueue(void* mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

// ---- the queue ------------------------------------------------------------------------

ERCommandQ::ERCommandQ() {
    int rc = pthread_cond_init(&itsCond, nullptr);
    if (rc != 0)
        throw RMOperError("ERCommandQ::ERCommandQ", __LINE__, kFile, "pthread_cond_init", rc);
    rc = pthread_mutex_init(&itsMutex, nullptr);
    if (rc != 0) {
        pthread_cond_destroy(&itsCond);
        throw RMOperError("ERCommandQ::ERCommandQ", __LINE__, kFile, "pthread_mutex_init", rc);
    }
}

ERCommandQ::~ERCommandQ() {
    freeQueued();
    pthread_mutex_destroy(&itsMutex);
    pthread_cond_destroy(&itsCond);
}

bool ERCommandQ::AddRunCommand(RunCommand* command) {
    auto* entry = new ERCommand(command);
    pthread_mutex_lock(&itsMutex);
    if (itsStop != 0) {
        pthread_mutex_unlock(&itsMutex);
        delete entry;
        return false;
    }
    entry->setOlder(itsNewest);
    if (itsNewest != nullptr)
        itsNewest->setNewer(entry);
    else
        itsOldest = entry;
    itsNewest = entry;
    pthread_cond_signal(&itsCond);
    pthread_mutex_unlock(&itsMutex);
    return true;
}

void ERCommandQ::AssignRunCommand() {
    ERCommand* taken = nullptr;
    pthread_mutex_lock(&itsMutex);
    pthread_cleanup_push(unlockQueue, &itsMutex);
    while (itsOldest == nullptr && itsStop == 0) pthread_cond_wait(&itsCond, &itsMutex);
    if (itsStop == 0) {
        taken = itsOldest;
        itsOldest = taken->getNewer();
        if (itsOldest != nullptr)
            itsOldest->setOlder(nullptr);
        else
            itsNewest = nullptr;
    }
    pthread_cleanup_pop(1);
    if (taken == nullptr) return;
    RunCommand* command = taken->getpRunCommand();
    delete taken;
    command->startCommand();
    Event* event = command->getEvent();
    delete command;
    Drop(event);
}

void ERCommandQ::signalWaitThreads() {
    pthread_mutex_lock(&itsMutex);
    itsStop = 1;
    pthread_cond_broadcast(&itsCond);
    pthread_mutex_unlock(&itsMutex);
}

size_t ERCommandQ::freeQueued() {
    pthread_mutex_lock(&itsMutex);
    ERCommand* e = itsOldest;
    itsOldest = itsNewest = nullptr;
    pthread_mutex_unlock(&itsMutex);
    size_t freed = 0;
    while (e != nullptr) {
        ERCommand* next = e->getNewer();
        Event* event = e->getpRunCommand()->getEvent();
        delete e->getpRunCommand();
        delete e;
        Drop(event);
        ++freed;
        e = next;
    }
    return freed;
}

void* ERThread::run(void* arg) {
    auto* rccp = static_cast<EventResponseRccp*>(arg);
    while (!rccp->isStopping()) rccp->getQueue()->AssignRunCommand();
    rccp->workerEnded();
    return nullptr;
}

// ---- a command run --------------------------------------------------------------------

RunCommand::RunCommand(ConditionRccp* conditions, unsigned int eventTypeMsg,
                       const char* conditionName, const char* command,
                       const char* eventResponseName, const struct timeval* eventTime,
                       unsigned int checkFlag, int expectedCode, const qv_array_t* envList,
                       Event* event, unsigned int captureFlags, unsigned int readBufferSize)
    : telk_base::CCommand(readBufferSize),
      itsConditions(conditions),
      itsEventTypeMsg(eventTypeMsg),
      itsConditionName(conditionName),
      itsCommand(command != nullptr ? command : ""),
      itsEventResponseName(eventResponseName),
      itsEventTime(*eventTime),
      itsCheckFlag(checkFlag),
      itsExpectedCode(expectedCode),
      itsEvent(event),
      itsCaptureFlags(captureFlags) {
    if (envList != nullptr)
        for (uint32_t i = 0; i < envList->element_count; ++i)
            if (envList->elements[i].ptr_char != nullptr)
                itsExtra.emplace_back(envList->elements[i].ptr_char);
    for (char* const* e = event->getEnvironment(); *e != nullptr; ++e) itsEnv.push_back(*e);
    for (const std::string& e : itsExtra) itsEnv.push_back(e.c_str());
    itsEnv.push_back(nullptr);
    itsOut.reserve(kOutputLimit);
    itsErr.reserve(kOutputLimit);
}

RunCommand::~RunCommand() = default;

void RunCommand::addEventFields(AuditRecord& record) const {
    record.addUint32(itsEventTypeMsg);
    record.addText(itsConditionName);
    record.addInt64(Micros(itsEventTime));
    record.addText(itsCommand.c_str());
    record.addText(itsEventResponseName);
}

void RunCommand::startCommand() {
    try {
        AuditRecord start(0, 39, kSourceNode);
        addEventFields(start);
        if (itsConditions != nullptr) itsConditions->makeAuditRecord(start.data());
        int status = 0;
        runUserCommandWait(itsCommand.c_str(), itsEnv.data(), "root", &status, itsCaptureFlags);
        commandComplete(status);
    } catch (std::exception& e) {
        cu_error_t* err = telk_rmf::RMMapExceptionToError(e);
        traceAndRelease("RunCommand::startCommand", err);
    }
}

namespace {
// The captured text is UTF-8 (the runner converts it from the command's code
// set); a cut at the limit that falls inside a character drops that
// character's first bytes too, so the record's text stays valid UTF-8.
void Keep(std::string& into, bool& full, const char* chunk, int length) {
    if (chunk == nullptr || length <= 0 || full) return;
    const size_t room = RunCommand::kOutputLimit - into.size();
    if (size_t(length) < room) {
        into.append(chunk, size_t(length));
        return;
    }
    into.append(chunk, room);
    full = true;
    size_t lead = into.size();
    while (lead > 0 && into.size() - lead < 3 && (into[lead - 1] & 0xC0) == 0x80) --lead;
    if (lead == 0) return;
    const unsigned char c = static_cast<unsigned char>(into[--lead]);
    const size_t width = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (lead + width > into.size()) into.resize(lead);
}
}  // namespace

void RunCommand::outputCapture(char* out, int outLength, char* err, int errLength) {
    if (itsCaptureFlags & kCaptureOut) Keep(itsOut, itsOutFull, out, outLength);
    if (itsCaptureFlags & kCaptureErr) Keep(itsErr, itsErrFull, err, errLength);
}

void RunCommand::commandComplete(int exitStatus) {
    const bool checked = itsCheckFlag != 0;
    const bool matched = checked && exitStatus == itsExpectedCode;
    const bool out = !itsOut.empty(), err = !itsErr.empty();
    // Templates by judgement (not checked, matched, not matched) and by the
    // streams that hold output (none, out, err, both).
    static const uint32_t kTemplates[3][4] = {{40, 43, 44, 45}, {41, 46, 47, 48}, {42, 49, 50, 51}};
    const int judged = !checked ? 0 : matched ? 1 : 2;
    const uint32_t templ = kTemplates[judged][(out ? 1 : 0) | (err ? 2 : 0)];
    AuditRecord done(judged == 2 ? 1 : 0, templ, kSourceNode);
    addEventFields(done);
    done.addInt32(exitStatus);
    if (judged == 2) done.addInt32(itsExpectedCode);
    if (out) done.addText(itsOut.c_str());
    if (err) done.addText(itsErr.c_str());
    if (itsConditions != nullptr) itsConditions->makeAuditRecord(done.data());
    rmshell::traceLine(kTrEvent, "response %s: command ended with %d (template %u)",
                       itsEventResponseName, exitStatus, templ);
}

void RunCommand::commandError(const std::exception& e) {
    cu_error_t* err = telk_rmf::RMMapExceptionToError(const_cast<std::exception&>(e));
    traceAndRelease("RunCommand::commandError", err);
}

// ---- the class's part ------------------------------------------------------------------

int EventResponseRccp::StartUp(AssociationRccp* association) {
    itsQueue = new ERCommandQ();
    for (unsigned i = 0; i < kWorkers; ++i) {
        auto* worker = new ERThread();
        worker->start(this);
        ++itsStarted;
        // The control point's slot owns the worker from here.
        getRmcp()->startCallbackThread(&itsThreadIds[i], worker);
    }
    itsConditions = dynamic_cast<ConditionRccp*>(getRmcp()->findRccpByName("Zyb.Condition"));
    rmshell::traceLine(kTrStart, "command queue with %u workers%s", itsStarted,
                       itsConditions != nullptr ? "" : " (no condition class)");
    return association != nullptr ? association->StartUp() : 0;
}

int EventResponseRccp::QueueEvent(Event* event) {
    // QueueEvent's own reference, dropped at the end.
    event->reference();
    telk_rmf::RMRcp* rcp = findAndReserveRcp(event->getEventResponseRH());
    if (rcp == nullptr) {
        traceAndRelease("EventResponseRccp::QueueEvent",
                        zaziError("EventResponseRccp::QueueEvent", 0x10008, kMsgNoHandle));
        Drop(event);
        return 0;
    }
    int queued = 0;
    try {
        qv_value_t name{};
        // A row gone meanwhile throws, as a row without a name reads none.
        getResourceTable()->getFieldByKey(rmshell::handleKey(*rcp), QV_RSRC_HANDLE_PTR,
                                          const_cast<char*>("Name"), &name);
        std::unique_ptr<char, void (*)(void*)> hold(name.ptr_char, std::free);
        if (name.ptr_char == nullptr) {
            traceAndRelease("EventResponseRccp::QueueEvent",
                            zaziError("EventResponseRccp::QueueEvent", 0x10008, kMsgNoHandle));
        } else {
            event->setEventResponseName(name.ptr_char);
            static_cast<EventResponseRcp*>(rcp)->RunCommands(event, &queued);
        }
    } catch (std::exception& e) {
        traceAndRelease("EventResponseRccp::QueueEvent", telk_rmf::RMMapExceptionToError(e));
    }
    rcp->unreserve();
    rmshell::traceLine(kTrEvent, "event of %s: %d commands queued", event->getConditionName(),
                       queued);
    Drop(event);
    return 0;
}

void EventResponseRccp::cancelCmdThreads() {
    if (itsCancelled) return;
    itsCancelled = true;
    itsStop.store(1);
    if (itsQueue == nullptr) return;
    itsQueue->signalWaitThreads();
    while (itsEnded.load() < itsStarted) usleep(kEndPoll);
    // Commands never taken are freed unrun.
    const size_t left = itsQueue->freeQueued();
    if (left != 0)
        rmshell::traceLine(kTrEvent, "%zu queued commands freed without being run", left);
}

void EventResponseRccp::conditionsGone() { itsConditions = nullptr; }

}  // namespace evrespd
