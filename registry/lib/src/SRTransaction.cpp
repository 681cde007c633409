#include "regengine/SRTransaction.h"

#include <cstdlib>

SRTransaction::Request::Request(SRResource* r, sr_opcode_t code) : resource(r), opcode(code) {}

SRTransaction::Request::~Request() { std::free(selection); }

SRTransaction::SRTransaction(SRResource* tree) : tree_(tree) {}

SRTransaction::~SRTransaction() { discardRequests(); }

int SRTransaction::queueRequest(Request* request) {
    request->next = nullptr;
    if (tail_ == nullptr) {
        head_ = request;
    } else {
        tail_->next = request;
    }
    tail_ = request;
    return 0;
}

void SRTransaction::discardRequests() {
    while (head_ != nullptr) {
        Request* next = head_->next;
        delete head_;
        head_ = next;
    }
    tail_ = nullptr;
}
