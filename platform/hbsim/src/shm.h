// The shared segments and the semaphore set that hbsimd publishes beside
// its socket: 'g' (configuration sequence and counts, 12 bytes), 'h' (one
// 52-byte route entry per node number), 'p' (the security state, 3152
// bytes) and the set 'i' of two semaphores guarding 'g' and 'h'.  Keys are
// ftok(socket path, id); owner the daemon's user, mode 0600.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hbsim {

inline constexpr size_t kConfigSegment = 12;
inline constexpr size_t kRouteEntry = 52;
inline constexpr size_t kSecuritySegment = 3152;
inline constexpr size_t kSecStatus = 272;
inline constexpr size_t kSecBuffer = 260;
inline constexpr size_t kSecKeyMax = 256;
static_assert(4 + 2 * kSecStatus + 10 * kSecBuffer + 4 == kSecuritySegment);

struct RouteEntry {
    uint32_t sequence = 0;
    uint16_t length = 0;
    uint16_t nonip = 0;
    std::vector<uint32_t> hops;  // at most 11, network byte order
};

struct SecStatus {
    int32_t on = 0;
    int32_t key_count = 0;
    int32_t vorn = 0;
    std::vector<uint8_t> key;  // a marshalled typed key, at most 256 bytes
    bool operator==(const SecStatus&) const = default;
};

struct SecurityState {
    SecStatus previous, current;
    std::vector<std::vector<uint8_t>> cache;  // at most ten
    bool operator==(const SecurityState&) const = default;
};

class Segments {
  public:
    Segments() = default;
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;
    ~Segments() { remove(); }

    // Makes the four objects afresh (leftovers of an earlier run under the
    // same keys are removed first).  False with `why` on failure.
    bool create(const std::string& socket_path, int nodes, std::string& why);
    // Writes the configuration segment and every route entry as a writer
    // under the semaphore protocol; a new node count makes 'h' anew.
    bool write_routes(uint32_t sequence, uint32_t adapters, const std::vector<RouteEntry>& routes,
                      std::string& why);
    // Writes the security segment: the sequence is made odd before the
    // first byte changes and even again after the last, two steps per
    // change, so that a reader that copies between two equal, even
    // readings of it has one whole state.
    void write_security(const SecurityState& s);
    // Makes the security state unreadable (a new sequence, a key no client
    // can take) until the next write_security.
    void spoil_security();
    uint32_t security_sequence() const;
    void remove();

  private:
    bool make_routes(int nodes, std::string& why);
    key_t key_g_ = -1, key_h_ = -1, key_p_ = -1, key_i_ = -1;
    int shm_g_ = -1, shm_h_ = -1, shm_p_ = -1, sem_ = -1;
    uint8_t* g_ = nullptr;
    uint8_t* h_ = nullptr;
    uint8_t* p_ = nullptr;
    int nodes_ = 0;
};

}  // namespace hbsim
