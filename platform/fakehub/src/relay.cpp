/*
 * Turns two kinds of client command into resource manager requests and the manager's answers back
 * into client responses. relay_answer decodes the command in the client's byte order and finds the
 * relayed class. An enumeration teaches RmSide the handles it sees, and a query by handle is
 * relayed only if its handle was learned, so the enumeration has to come first. A false return
 * leaves `out` untouched, while a manager that fails still yields an answer, one that carries an
 * error.
 */
#include "relay.h"

#include <cstdio>
#include <cstring>

#include "model.h"

namespace fakehub {

using hubside::Bytes;

namespace {

// The daemon's answer when some values could not be had (message 2610-405).
constexpr uint32_t kSomeValuesMissing = 0x40006;
// An error of the manager that the daemon drops without a word.
constexpr uint32_t kQuietError = 0x10015;
// The relay could not reach the manager: the class is as good as unknown.
constexpr uint32_t kRelayFailed = kNoClass;

const ModelClass* relayed_class(const Scenario& sc, const std::string& name) {
    for (const ModelClass& c : sc.classes)
        if (c.name == name && !c.relay.empty()) return &c;
    return nullptr;
}

const ModelClass* relayed_class(const Scenario& sc, uint16_t id) {
    for (const ModelClass& c : sc.classes)
        if (c.id == id && !c.relay.empty()) return &c;
    return nullptr;
}

// A resource handle between its client form and its 20 wire bytes.
Bytes handle_bytes(const Value& v) {
    // Two 16-bit words at 0 and 2, then four 32-bit words at 4, 8, 12 and 16, which makes 20
    // bytes. The same bytes are the key for `learned`, so the layout must stay the one in which
    // enumerate passes them to `learn`.
    Bytes b(20, 0);
    hubside::p16(b, 0, v.h16[0]);
    hubside::p16(b, 2, v.h16[1]);
    for (int i = 0; i < 4; ++i) hubside::p32(b, 4 + 4 * size_t(i), v.h32[i]);
    return b;
}

Value handle_value(const uint8_t* p) {
    Value v;
    v.type = 10;
    v.h16[0] = hubside::g16(p);
    v.h16[1] = hubside::g16(p + 2);
    for (int i = 0; i < 4; ++i) v.h32[i] = hubside::g32(p + 4 + 4 * i);
    return v;
}

// The error id of the block at `off` of packet `p` (0 for none).
uint32_t error_id(const Bytes& p, uint32_t off) {
    // The sum is made in 64 bits so that an offset near the top of 32 bits cannot wrap back into
    // the packet. An offset outside the packet counts as no error.
    if (off == hubside::kNone || uint64_t{off} + 4 > p.size()) return 0;
    return hubside::g32(&p[off]);
}

Response failed(uint32_t errnum, const std::string& why) {
    std::fprintf(stderr, "fakehubd: relay: %s\n", why.c_str());
    return model_error(errnum, why);
}

Response enumerate(RmSide& rm, const ModelClass& mc, const std::optional<std::string>& selection) {
    std::string why;
    if (!rm.bind_class(mc.relay, uint16_t(mc.id), why)) return failed(kRelayFailed, why);
    Bytes body;
    if (selection && !selection->empty()) body.assign(selection->begin(), selection->end() + 1);
    std::vector<Bytes> r;
    // An absent and an empty selection are treated alike: the command without a body.
    const uint16_t code = body.empty() ? 0x4006 : 0x4007;
    if (!rm.request(mc.relay, {2, 0, uint16_t(mc.id), 0}, {hubside::command(code, body)}, r, why))
        return failed(kRelayFailed, why);
    // Enumeration answers: error offset at +40, count at +48, handles from +52.
    std::vector<Value> handles;
    Response rsp;
    for (const Bytes& p : r) {
        if (p.size() < 52) continue;
        // The first error block ends the enumeration and discards the handles gathered so far,
        // though those already passed to `learn` stay learned.
        if (const uint32_t e = error_id(p, hubside::g32(&p[40]))) {
            rsp = model_error(e, "the resource manager could not enumerate the resources");
            rsp.body[1] = model_text(mc.name);
            return rsp;
        }
        const uint32_t n = hubside::g32(&p[48]);
        // The count in the packet is not enough: an entry must also lie wholly inside. A packet of
        // 92 bytes yields two handles, as 52 + 40 = 92, even if it claims five.
        for (uint32_t i = 0; i < n && 52 + 20 * uint64_t{i + 1} <= p.size(); ++i) {
            handles.push_back(handle_value(&p[52 + 20 * i]));
            rm.learn(Bytes(&p[52 + 20 * i], &p[72 + 20 * i]), uint16_t(mc.id));
        }
    }
    rsp.body = {model_handle(Value{}), model_text(mc.name), model_word(handles.size())};
    for (const Value& h : handles) rsp.body.push_back(model_handle(h));
    return rsp;
}

Response query(RmSide& rm, const ModelClass& mc, const Value& handle,
               const std::vector<std::string>& names) {
    // The attributes asked for, in the order asked (all when none are named);
    // names the class does not have are left out.
    std::vector<const AttrDef*> defs;
    if (names.empty())
        for (const AttrDef& d : mc.persistent) defs.push_back(&d);
    for (const std::string& n : names)
        for (const AttrDef& d : mc.persistent)
            if (d.name == n) defs.push_back(&d);
    Response rsp;
    // The last two words are placeholders; body[3] gets the number of values once they are
    // counted.
    rsp.body = {model_handle(handle), model_text(mc.name), model_word(0), model_word(0)};
    if (defs.empty()) return rsp;
    std::string why;
    uint32_t token = 0;
    if (!rm.bind_class(mc.relay, uint16_t(mc.id), why)) return failed(kRelayFailed, why);
    // The token filled in here addresses the resource in the request below, so this bind has to
    // come first.
    if (!rm.bind_resource(mc.relay, uint16_t(mc.id), handle_bytes(handle), token, why))
        return failed(kNoResource, why);
    Bytes body(4 + 4 * defs.size(), 0);
    hubside::p32(body, 0, uint32_t(defs.size()));
    for (size_t i = 0; i < defs.size(); ++i) hubside::p32(body, 4 + 4 * i, defs[i]->id);
    std::vector<Bytes> r;
    if (!rm.request(mc.relay, {3, 0, uint16_t(mc.id), token}, {hubside::command(0x4013, body)}, r,
                    why))
        return failed(kRelayFailed, why);
    // Value lists: the value region at +40/+44, count at +48, 24-byte entries
    // from +56 (attribute value, error offset).
    const Codec host{Order::little};
    uint32_t missing = 0;
    size_t count = 0;
    for (const Bytes& p : r) {
        if (p.size() < 56) continue;
        const uint32_t at = hubside::g32(&p[40]), size = hubside::g32(&p[44]);
        // A region that does not fit the packet is passed on as null with size 0 and not as a
        // pointer past the end.
        const bool region = at != hubside::kNone && uint64_t{at} + size <= p.size();
        const uint32_t n = hubside::g32(&p[48]);
        for (uint32_t i = 0; i < n && 56 + 24 * uint64_t{i + 1} <= p.size(); ++i) {
            const uint8_t* e = &p[56 + 24 * i];
            const uint32_t id = hubside::g32(e), type = hubside::g32(e + 4);
            // An entry with an error has no value to send. It counts as missing unless the error
            // is the quiet one, which leaves no trace in the answer.
            if (const uint32_t err = error_id(p, hubside::g32(e + 16))) {
                missing += err != kQuietError;
                continue;
            }
            const AttrDef* d = nullptr;
            for (const AttrDef* x : defs)
                if (x->id == id) d = x;
            Value v;
            // A value for an attribute that was not asked for counts as missing too, like one that
            // cannot be read.
            if (d == nullptr ||
                !get_value(host, e + 8, type, region ? &p[at] : nullptr, region ? size : 0, v)) {
                ++missing;
                continue;
            }
            rsp.body.push_back(model_attr(*d, v));
            ++count;
        }
    }
    rsp.body[3] = model_word(count);
    if (missing) {
        // The values that were obtained still go out along with this error.
        rsp.errnum = kSomeValuesMissing;
        rsp.has_msg = true;
        rsp.msg = "Cannot obtain values for " + std::to_string(missing) + " persistent attributes.";
    }
    return rsp;
}

}  // namespace

bool relay_answer(RmSide& rm, const Scenario& sc, Order o, const uint8_t* cmd, size_t len,
                  std::vector<Response>& out) {
    const Codec c{o};
    if (len < 40) return false;
    const uint32_t code = c.get32(cmd + 4);
    bool bad = false;
    if (code == kEnumerate) {
        const auto cls = model_text_at(c, cmd, len, 32, bad);
        const ModelClass* mc = cls ? relayed_class(sc, *cls) : nullptr;
        if (mc == nullptr) return false;
        const auto selection = model_text_at(c, cmd, len, 36, bad);
        if (bad) return false;  // the model answers what does not hold together
        out = {enumerate(rm, *mc, selection)};
    } else if (code == kQueryPHandle) {
        // The handle takes 32 to 51, the number of names is at 56 and the name offsets start at
        // 60.
        if (len < 60) return false;
        Value h;
        h.type = 10;
        h.h16[0] = c.get16(cmd + 32);
        h.h16[1] = c.get16(cmd + 34);
        for (int i = 0; i < 4; ++i) h.h32[i] = c.get32(cmd + 36 + 4 * i);
        uint16_t id = 0;
        const ModelClass* mc = rm.learned(handle_bytes(h), id) ? relayed_class(sc, id) : nullptr;
        if (mc == nullptr) return false;
        std::vector<std::string> names;
        const uint64_t n = c.get32(cmd + 56);
        // `n` is 64 bits wide, so a count of 0xFFFFFFFF does not wrap in 4 * n and is refused
        // here.
        if (60 + 4 * n > len) return false;
        for (uint64_t i = 0; !bad && i < n; ++i)
            if (auto t = model_text_at(c, cmd, len, 60 + 4 * i, bad)) names.push_back(*t);
        if (bad) return false;
        out = {query(rm, *mc, h, names)};
    } else {
        return false;
    }
    // Flag 1 marks the last response, the bit that `last` sets in a scenario.
    out.back().flags |= 1;
    return true;
}

}  // namespace fakehub
