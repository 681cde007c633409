#include "held_lock.h"

#include <iostream>

#include "messages.h"

using jotterd_msg::errno_text;

HeldLock::HeldLock(pthread_mutex_t& m, const char* lock_text, const char* unlock_text)
    : m_(m), lock_text_(lock_text), unlock_text_(unlock_text) {
    lock();
}

HeldLock::~HeldLock() {
    if (!held_) return;
    int rc = pthread_mutex_unlock(&m_);
    if (rc != 0 && unlock_text_) std::cerr << unlock_text_ << errno_text(rc) << std::endl;
}

void HeldLock::wait(pthread_cond_t& c) {
    if (held_)
        pthread_cond_wait(&c, &m_);
    else
        lock();
}

void HeldLock::lock() {
    int rc = pthread_mutex_lock(&m_);
    held_ = rc == 0;
    if (!held_ && lock_text_) std::cerr << lock_text_ << errno_text(rc) << std::endl;
}
