// The fake hub's event registrations: kept per session, answered for the
// registration, unregistration and query-event commands, and turned into
// event notifications when the model changes (by a command of any session
// or through the control channel).  Event and re-arm expressions name one
// numeric attribute, compiled with the node utilities' event syntax and
// evaluated over {current, previous, raw, previous raw}.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "scenario.h"
#include "wire.h"

struct cu_expr;

namespace fakehub {

inline constexpr uint32_t kRegSelect = 0x48000003;
inline constexpr uint32_t kRegHandle = 0x40000004;
inline constexpr uint32_t kRegClass = 0x44000005;
inline constexpr uint32_t kUnregEvent = 0x10000008;
inline constexpr uint32_t kQueryEvent = 0x02000032;
inline constexpr uint32_t kNoRegistration = 0x10007;
// A registration checked and, as its option 1 asked, not made.
inline constexpr uint32_t kCheckedOnly = 0x30026;
inline constexpr uint32_t kRegOptCheckOnly = 1;

// Event flags the hub sets.
inline constexpr uint32_t kEventRearm = 1;
inline constexpr uint32_t kEventUndefined = 64;
inline constexpr uint32_t kEventQuery = 512;
inline constexpr uint32_t kEventNewResource = 2048;

class Events {
  public:
    Events() = default;
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    static bool handles(uint32_t code);

    // The answers to one registration, unregistration or query-event command
    // of session `session`, complete with code and ids, in sending order
    // (query answers before the pieces of the response).  The caller holds
    // the model's lock.
    std::vector<Response> answer(const Scenario& sc, int session, Order o, const uint8_t* cmd,
                                 size_t len, uint32_t cmd_id);
    // The notifications the changes cause, by session (model lock held).
    std::vector<std::pair<int, Response>> notify(const Scenario& sc,
                                                 const std::vector<ModelChange>& changes);
    void session_closed(int session);
    // Registrations that pass the checks and would register are refused
    // with this error and text (none: they register).
    void set_refusal(std::optional<std::pair<uint32_t, std::string>> refusal);
    size_t count(int session);

  private:
    struct Reg {
        int session = 0;
        uint32_t id = 0;
        uint32_t code = 0;
        std::string cls;
        bool has_selection = false;
        std::string selection;
        Value handle;
        std::vector<std::string> names;
        std::string attr;  // the attribute the expressions name
        cu_expr* expr = nullptr;
        cu_expr* rearm = nullptr;
        bool armed = true;
    };
    bool matches(const Scenario& sc, const Reg& r, const ModelChange& ch) const;
    Response notification(const Reg& r, const ModelChange& ch, uint32_t flags,
                          const std::vector<std::pair<std::string, Value>>& attrs) const;
    static void release(Reg& r);

    std::mutex mu_;
    std::vector<Reg> regs_;
    std::optional<std::pair<uint32_t, std::string>> refusal_;
};

}  // namespace fakehub
