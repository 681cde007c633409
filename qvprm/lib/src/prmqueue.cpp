// The per-node pre-transmit queue: urgent entries at the front in their
// order of arrival, ordinary entries behind them in theirs.
#include <cerrno>
#include <cstdlib>

#include "prm_internal.h"

namespace {

// The entry only points at pM and does not raise its UseCnt. PurgeMsgFromQ and RemoveMsgFromQ do
// lower it, so the caller must already have counted the queue's reference.
queue_item* new_item(PrmMsg_t* pM, Boolean_t expedited) {
    auto* e = static_cast<queue_item*>(calloc(1, sizeof(queue_item)));
    if (e == nullptr) {
        PrmErrno = ENOMEM;
        return nullptr;
    }
    e->Expedited = expedited;
    e->pM = pM;
    return e;
}

void append(queue_item* e, PrmPreTxQ_t* q) {
    e->prev = q->qtail;
    e->next = nullptr;
    if (q->qtail != nullptr)
        q->qtail->next = e;
    else
        q->qhead = e;
    q->qtail = e;
}

// Frees the entry but not its message; e must not be touched afterwards.
void unlink(queue_item* e, PrmPreTxQ_t* q) {
    if (e->prev != nullptr)
        e->prev->next = e->next;
    else
        q->qhead = e->next;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        q->qtail = e->prev;
    free(e);
}

}  // namespace

extern "C" {

int EnqMsg(PrmMsg_t* pM, PrmPreTxQ_t* q) {
    queue_item* e = new_item(pM, 0);
    if (e == nullptr) return -1;
    append(e, q);
    return 0;
}

int EnqUrgentMsg(PrmMsg_t* pM, PrmPreTxQ_t* q) {
    queue_item* e = new_item(pM, 1);
    if (e == nullptr) return -1;
    // Urgent entries form an unbroken run at the head, and the new one goes right behind it. With
    // U1 U2 N1 queued, U3 stops at N1 and the result is U1 U2 U3 N1. When there is no ordinary
    // entry, append puts it at the tail.
    queue_item* at = q->qhead;
    while (at != nullptr && at->Expedited) at = at->next;
    if (at == nullptr) {
        append(e, q);
        return 0;
    }
    e->next = at;
    e->prev = at->prev;
    if (at->prev != nullptr)
        at->prev->next = e;
    else
        q->qhead = e;
    at->prev = e;
    return 0;
}

int DeqMsg(PrmMsg_t** ppM, PrmPreTxQ_t* q) {
    if (q->qhead == nullptr) {
        PrmErrno = PRM_EQEMPTY;
        return -1;
    }
    *ppM = q->qhead->pM;
    // The message pointer had to be taken first, because unlink frees the entry. UseCnt is left
    // alone here.
    unlink(q->qhead, q);
    return 0;
}

int PurgeMsgFromQ(PrmPreTxQ_t* q, int ApplHandle) {
    for (queue_item* e = q->qhead; e != nullptr; e = e->next) {
        if (e->pM->ApplHandle == ApplHandle) {
            --e->pM->UseCnt;
            unlink(e, q);
            // The loop must end here, since its step would read e->next from the freed entry.
            break;
        }
    }
    return 0;
}

int RemoveMsgFromQ(PrmPreTxQ_t* q, PrmMsg_t* pM) {
    for (queue_item* e = q->qhead; e != nullptr; e = e->next) {
        if (e->pM == pM) {
            --pM->UseCnt;
            unlink(e, q);
            return 1;
        }
    }
    return 0;
}

int SizeQ(PrmPreTxQ_t* q) {
    int n = 0;
    for (queue_item* e = q->qhead; e != nullptr; e = e->next) ++n;
    return n;
}

int EmptyQ(PrmPreTxQ_t* q) { return SizeQ(q) <= 0 ? 1 : 0; }

}  // extern "C"
