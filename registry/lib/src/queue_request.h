// Builds one transaction request under the transaction's own lock and
// queues it: what every queued form of a table or tree does.
#ifndef REGENGINE_QUEUE_REQUEST_H
#define REGENGINE_QUEUE_REQUEST_H

#include <memory>
#include <new>

#include "regengine/SRException.h"
#include "regengine/SRTransaction.h"
#include "regengine/sr_codes.h"

template <class Fill>
int QueueRequest(SRReference<SRTransaction>& transaction, SRResource* resource, sr_opcode_t code,
                 Fill fill) {
    if (!transaction) return SR_MISSING_ARGUMENT;
    int rc = transaction->lock();
    if (rc != SR_OK) return rc;
    try {
        std::unique_ptr<SRTransaction::Request> request(new SRTransaction::Request(resource, code));
        fill(*request);
        rc = transaction->queueRequest(request.release());
    } catch (const SRException& e) {
        rc = e.code();
    } catch (const std::bad_alloc&) {
        rc = SR_NO_MEMORY;
    }
    transaction->unlock();
    return rc;
}

#endif
