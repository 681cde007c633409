#include "shm.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <cstring>

#include "qv/coding.h"
#include "qv/shmfence.h"

namespace hbsim {

namespace {

std::string err(const std::string& what) { return what + ": " + std::strerror(errno); }

// A segment of exactly `size` bytes under `key`, made afresh.
int fresh_segment(key_t key, size_t size) {
    if (int old = shmget(key, 0, 0); old >= 0) shmctl(old, IPC_RMID, nullptr);
    return shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
}

uint8_t* attach(int id) {
    void* p = shmat(id, nullptr, 0);
    return p == reinterpret_cast<void*>(-1) ? nullptr : static_cast<uint8_t*>(p);
}

// One semaphore operation, repeated when a signal interrupts it.
bool sem_step(int sem, unsigned short num, short op, short flags) {
    sembuf b{num, op, flags};
    for (;;) {
        if (semop(sem, &b, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void put_status(uint8_t* at, const SecStatus& s) {
    std::memset(at, 0, kSecStatus);
    qv::put_ne32(at, static_cast<uint32_t>(s.on));
    qv::put_ne32(at + 4, static_cast<uint32_t>(s.key_count));
    qv::put_ne32(at + 8, static_cast<uint32_t>(s.vorn));
    const size_t n = std::min(s.key.size(), kSecKeyMax);
    qv::put_ne32(at + 12, static_cast<uint32_t>(n));
    if (n) std::memcpy(at + 16, s.key.data(), n);
}

}  // namespace

bool Segments::create(const std::string& socket_path, int nodes, std::string& why) {
    remove();
    key_g_ = ftok(socket_path.c_str(), 'g');
    key_h_ = ftok(socket_path.c_str(), 'h');
    key_p_ = ftok(socket_path.c_str(), 'p');
    key_i_ = ftok(socket_path.c_str(), 'i');
    if (key_g_ == -1 || key_h_ == -1 || key_p_ == -1 || key_i_ == -1) {
        why = err("ftok " + socket_path);
        return false;
    }
    if ((shm_g_ = fresh_segment(key_g_, kConfigSegment)) < 0 || (g_ = attach(shm_g_)) == nullptr) {
        why = err("segment 'g'");
        return false;
    }
    if ((shm_p_ = fresh_segment(key_p_, kSecuritySegment)) < 0 ||
        (p_ = attach(shm_p_)) == nullptr) {
        why = err("segment 'p'");
        return false;
    }
    if (int old = semget(key_i_, 0, 0); old >= 0) semctl(old, 0, IPC_RMID);
    if ((sem_ = semget(key_i_, 2, IPC_CREAT | IPC_EXCL | 0600)) < 0) {
        why = err("semaphore set 'i'");
        return false;
    }
    unsigned short zero[2] = {0, 0};
    semctl(sem_, 0, SETALL, zero);
    std::memset(g_, 0, kConfigSegment);
    std::memset(p_, 0, kSecuritySegment);
    return make_routes(nodes, why);
}

bool Segments::make_routes(int nodes, std::string& why) {
    if (h_ != nullptr) shmdt(h_);
    h_ = nullptr;
    if (shm_h_ >= 0) shmctl(shm_h_, IPC_RMID, nullptr);
    shm_h_ = fresh_segment(key_h_, static_cast<size_t>(nodes) * kRouteEntry);
    if (shm_h_ < 0 || (h_ = attach(shm_h_)) == nullptr) {
        why = err("segment 'h'");
        return false;
    }
    std::memset(h_, 0, static_cast<size_t>(nodes) * kRouteEntry);
    nodes_ = nodes;
    return true;
}

bool Segments::write_routes(uint32_t sequence, uint32_t adapters,
                            const std::vector<RouteEntry>& routes, std::string& why) {
    if (g_ == nullptr) {
        why = "no segments";
        return false;
    }
    // Writer's side: raise semaphore 1 so that no new reader enters, then
    // wait until the readers counted in semaphore 0 have left.  Readers
    // take both steps at once ({0,+1} with {1,wait for 0}), so none can
    // slip in between.
    if (!sem_step(sem_, 1, 1, SEM_UNDO)) {
        why = err("semaphore 1");
        return false;
    }
    if (!sem_step(sem_, 0, 0, 0)) {
        why = err("semaphore 0");
        sem_step(sem_, 1, -1, SEM_UNDO);
        return false;
    }
    bool ok = true;
    if (static_cast<int>(routes.size()) != nodes_)
        ok = make_routes(static_cast<int>(routes.size()), why);
    if (ok) {
        qv::put_ne32(g_, sequence);
        qv::put_ne32(g_ + 4, static_cast<uint32_t>(routes.size()));
        qv::put_ne32(g_ + 8, adapters);
        for (size_t n = 0; n < routes.size(); ++n) {
            uint8_t* e = h_ + n * kRouteEntry;
            std::memset(e, 0, kRouteEntry);
            qv::put_ne32(e, routes[n].sequence);
            qv::put_ne16(e + 4, routes[n].length);
            qv::put_ne16(e + 6, routes[n].nonip);
            for (size_t i = 0; i < routes[n].hops.size() && i < 11; ++i)
                std::memcpy(e + 8 + 4 * i, &routes[n].hops[i], 4);
        }
    }
    sem_step(sem_, 1, -1, SEM_UNDO);
    return ok;
}

void Segments::write_security(const SecurityState& s) {
    if (p_ == nullptr) return;
    auto* seq = reinterpret_cast<std::atomic<uint32_t>*>(p_);
    static_assert(sizeof(std::atomic<uint32_t>) == 4);
    seq->store(seq->load() + 1, std::memory_order_release);
    qv::segment_fence(std::memory_order_seq_cst);
    put_status(p_ + 4, s.previous);
    put_status(p_ + 4 + kSecStatus, s.current);
    uint8_t* cache = p_ + 4 + 2 * kSecStatus;
    std::memset(cache, 0, 10 * kSecBuffer + 4);
    size_t count = 0;
    for (const auto& k : s.cache) {
        if (count == 10) break;
        const size_t n = std::min(k.size(), kSecKeyMax);
        qv::put_ne32(cache + count * kSecBuffer, static_cast<uint32_t>(n));
        if (n) std::memcpy(cache + count * kSecBuffer + 4, k.data(), n);
        ++count;
    }
    qv::put_ne32(cache + 10 * kSecBuffer, static_cast<uint32_t>(count));
    qv::segment_fence(std::memory_order_seq_cst);
    seq->store(seq->load() + 1, std::memory_order_release);
}

void Segments::spoil_security() {
    if (p_ == nullptr) return;
    auto* seq = reinterpret_cast<std::atomic<uint32_t>*>(p_);
    seq->store(seq->load() + 1, std::memory_order_release);
    qv::segment_fence(std::memory_order_seq_cst);
    // A current key whose length no key can have: no client can read it.
    qv::put_ne32(p_ + 4 + kSecStatus + 12, 0xFFFFFFFFu);
    qv::segment_fence(std::memory_order_seq_cst);
    seq->store(seq->load() + 1, std::memory_order_release);
}

uint32_t Segments::security_sequence() const { return p_ == nullptr ? 0 : qv::get_ne32(p_); }

void Segments::remove() {
    if (g_) shmdt(g_);
    if (h_) shmdt(h_);
    if (p_) shmdt(p_);
    g_ = h_ = p_ = nullptr;
    for (int id : {shm_g_, shm_h_, shm_p_})
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    if (sem_ >= 0) semctl(sem_, 0, IPC_RMID);
    shm_g_ = shm_h_ = shm_p_ = sem_ = -1;
    nodes_ = 0;
}

}  // namespace hbsim
