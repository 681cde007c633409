// gssimd's own codec of the group-services client protocol, written from
// the layouts apart from libgrpsvc so that a slip on one side shows up
// against the other.  Native byte order and width: both ends share a host.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace gssim {

using Bytes = std::vector<uint8_t>;

// Request types (client to daemon).
enum Req : uint16_t {
    R_INIT = 1,
    R_JOIN = 2,
    R_STATE = 3,
    R_MESSAGE = 4,
    R_LEAVE = 5,
    R_EXPEL = 6,
    R_MERGE = 7,
    R_SUBSCRIBE = 8,
    R_UNSUBSCRIBE = 9,
    R_VOTE = 10,
    R_RESP_ACK = 11,
    R_ATTRS = 12,
    R_GOODBYE = 13,
    R_CHANGE_RESP = 14,
    R_DISSOLVE = 15,
    R_HOST_ACK = 16,
};

// Notification kinds (daemon to client).
enum Kind : uint16_t {
    K_PING = 0,
    K_QUERY = 1,
    K_DELAYED = 2,
    K_NPHASE = 3,
    K_APPROVED = 4,
    K_REJECTED = 5,
    K_ANNOUNCE = 6,
    K_SUBSCRIPTION = 7,
    K_MERGE = 8,
    K_FFDC = 99,
    K_SETUP = 100,
    K_ADAPTERS = 101,
    K_DOMAIN = 103,
};

// Protocol types carried in notifications.
enum Proto : uint32_t {
    P_JOIN = 1,
    P_FAILURE_LEAVE = 2,
    P_LEAVE = 3,
    P_EXPEL = 4,
    P_STATE = 5,
    P_MESSAGE = 6,
    P_SUBSCRIPTION = 10,
    P_ATTRS = 11,
};

// Return codes the daemon reports in delayed errors.
enum Rc : uint32_t {
    RC_BAD_MEMBER_TOKEN = 8,
    RC_BAD_PARAMETER = 9,
    RC_UNKNOWN_GROUP = 10,
    RC_INVALID_GROUP = 11,
    RC_DUPLICATE_INSTANCE = 15,
    RC_COLLIDE = 16,
    RC_UNKNOWN_PROVIDER = 23,
};

// Proposal and subscription field ids.
enum Field : uint32_t {
    F_TOKEN = 1,
    F_PHASE = 2,
    F_PROPOSER = 4,
    F_WHATS = 8,
    F_CURRENT = 16,
    F_CHANGING = 32,
    F_LEAVE = 64,
    F_EXPEL = 128,
    F_CUR_STATE = 256,
    F_PROP_STATE = 512,
    F_MESSAGE = 2048,
    F_SPECIAL = 4096,
    F_ATTRS = 8192,
    F_CUR_ALIAS = 16384,
    F_CHG_ALIAS = 32768,
    F_LEVEL = 65536,
};

inline constexpr size_t kJoinBody = 124, kGattrSize = 84, kSubscribeBody = 40, kAttrsBody = 116,
                        kInitFixed = 48, kAdapterEntry = 36;

// A writer that appends native-order values.
class Out {
  public:
    Out& u16(uint16_t v) { return raw(&v, 2); }
    Out& u32(uint32_t v) { return raw(&v, 4); }
    Out& i32(int32_t v) { return raw(&v, 4); }
    Out& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b_.insert(b_.end(), c, c + n);
        return *this;
    }
    Out& bytes(const Bytes& v) { return raw(v.data(), v.size()); }
    Out& zeros(size_t n) {
        b_.insert(b_.end(), n, 0);
        return *this;
    }
    Out& name(const std::string& s, size_t width) {
        Bytes f(width, 0);
        std::memcpy(f.data(), s.data(), std::min(s.size(), width));
        return bytes(f);
    }
    // A field: id, payload length, payload.
    Out& field(uint32_t id, const Bytes& payload) {
        u32(id).i32(static_cast<int32_t>(payload.size()));
        return bytes(payload);
    }
    size_t size() const { return b_.size(); }
    Bytes take() { return std::move(b_); }
    const Bytes& bytes_() const { return b_; }

  private:
    Bytes b_;
};

// A bounded reader: every read checks what is left first.
class In {
  public:
    In(const uint8_t* p, size_t n) : p_(p), left_(n) {}
    explicit In(const Bytes& b) : In(b.data(), b.size()) {}
    bool u16(uint16_t& v) { return get(&v, 2); }
    bool u32(uint32_t& v) { return get(&v, 4); }
    bool i32(int32_t& v) { return get(&v, 4); }
    bool get(void* out, size_t n) {
        if (n > left_) return false;
        std::memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
        return true;
    }
    bool bytes(size_t n, Bytes& out) {
        if (n > left_) return false;
        out.assign(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return true;
    }
    bool skip(size_t n) {
        if (n > left_) return false;
        p_ += n;
        left_ -= n;
        return true;
    }
    bool name(size_t width, std::string& out) {
        if (width > left_) return false;
        const auto* c = reinterpret_cast<const char*>(p_);
        out.assign(c, strnlen(c, width));
        return skip(width);
    }
    size_t left() const { return left_; }

  private:
    const uint8_t* p_;
    size_t left_;
};

inline uint32_t pid_of(uint16_t node, uint16_t instance) {
    return static_cast<uint32_t>(instance) | (static_cast<uint32_t>(node) << 16);
}

}  // namespace gssim
