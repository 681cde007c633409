#include "partdata/vpd_records.h"

#include <cstddef>
#include <cstring>

#include "qv/coding.h"

using partdata::set_text;

// The in-memory records keep the 32-bit console's layout, so a record and
// its image agree field for field; the codecs below still write every field
// at its own offset.
static_assert(sizeof(fru_stanza) == fru_stanza::SIZE);
static_assert(sizeof(mtms) == mtms::SIZE);
static_assert(sizeof(riser_vpd_t) == riser_vpd_t::SIZE);
static_assert(sizeof(smaVPD) == smaVPD::SIZE);
static_assert(sizeof(chassisVPD) == chassisVPD::SIZE);
static_assert(sizeof(bpaVPD) == bpaVPD::SIZE);
static_assert(offsetof(smaVPD, neighbor_id) == 128 && offsetof(smaVPD, timestamp) == 132);
static_assert(offsetof(chassisVPD, riser) == 336 && offsetof(chassisVPD, timestamp) == 2256);
static_assert(offsetof(bpaVPD, bpd2_fru) == 1193);

namespace {

// Offsets of the images.
namespace fru_off {
constexpr size_t ds = 0, pn = 31, ec = 44, fn = 57, sn = 70, cc = 83, yl = 88;
static_assert(yl + 16 == fru_stanza::SIZE);
}  // namespace fru_off
namespace riser_off {
constexpr size_t nbr1 = 0, port1 = 4, nbr2 = 8, port2 = 12, fru = 16;
static_assert(fru + fru_stanza::SIZE == riser_vpd_t::SIZE);
}  // namespace riser_off
namespace sma_off {
constexpr size_t loc = 0, fru = 4, cec = 108, nbr = 128, ts = 132;
static_assert(cec + mtms::SIZE + 3 == nbr && ts + VPD_TIMESTAMP_SIZE == smaVPD::SIZE);
}  // namespace sma_off
namespace chassis_off {
constexpr size_t loc = 0, mt = 4, sw = 21, dca1 = 125, dca2 = 229, riser = 336, ts = 2256;
static_assert(dca2 + fru_stanza::SIZE + 3 == riser);
static_assert(riser + VPD_RISERS * riser_vpd_t::SIZE == ts);
static_assert(ts + VPD_TIMESTAMP_SIZE == chassisVPD::SIZE);
}  // namespace chassis_off
namespace bpa_off {
constexpr size_t loc = 0, ts = 4, mt = 32, bpc1 = 49, bpr1 = 153, bpd1 = 465, bpc2 = 777,
                 bpr2 = 881, bpd2 = 1193;
static_assert(bpd2 + 3 * fru_stanza::SIZE + 3 == bpaVPD::SIZE);
}  // namespace bpa_off

void put_loc(uint8_t* p, loc_id_t l) { qv::put_le32(p, l.to_u32()); }
loc_id_t get_loc(const uint8_t* p) { return loc_id_t::from_u32(qv::get_le32(p)); }

template <size_t N>
void put_raw(uint8_t* p, const char (&f)[N]) {
    std::memcpy(p, f, N);
}
template <size_t N>
void get_raw(const uint8_t* p, char (&f)[N]) {
    std::memcpy(f, p, N);
}

// Copies a text field as text: at most its width less one characters, the
// last byte kept as it was.
template <size_t N>
void copy_text(char (&to)[N], const char (&from)[N]) {
    size_t n = strnlen(from, N - 1);
    std::memcpy(to, from, n);
    std::memset(to + n, 0, N - 1 - n);
}

void set_stamp(char* ts, const char* s) {
    // A text of 28 characters or more fills the field with no terminator.
    size_t n = s != nullptr ? strnlen(s, VPD_TIMESTAMP_SIZE) : 0;
    std::memset(ts, 0, VPD_TIMESTAMP_SIZE);
    std::memcpy(ts, s, n);
}

}  // namespace

fru_stanza& fru_stanza::operator=(const fru_stanza& o) {
    if (this == &o) return *this;
    copy_text(ds, o.ds);
    copy_text(pn, o.pn);
    copy_text(ec, o.ec);
    copy_text(fn, o.fn);
    copy_text(sn, o.sn);
    copy_text(cc, o.cc);
    copy_text(yl, o.yl);
    return *this;
}

mtms& mtms::operator=(const mtms& o) {
    if (this == &o) return *this;
    copy_text(tm, o.tm);
    copy_text(se, o.se);
    return *this;
}

bool mtms::operator==(const mtms& o) const {
    return std::strncmp(tm, o.tm, 8) == 0 && std::strncmp(se, o.se, 7) == 0;
}

riser_vpd_t& riser_vpd_t::operator=(const riser_vpd_t& o) {
    nbr1 = o.nbr1;
    port1 = o.port1;
    nbr2 = o.nbr2;
    port2 = o.port2;
    riser_fru = o.riser_fru;
    return *this;
}

smaVPD& smaVPD::operator=(const smaVPD& o) {
    loc_id = o.loc_id;
    sma_fru = o.sma_fru;
    cec_mtms = o.cec_mtms;
    neighbor_id = o.neighbor_id;
    std::memcpy(timestamp, o.timestamp, sizeof timestamp);
    return *this;
}
void smaVPD::setTimestamp(const char* s) { set_stamp(timestamp, s); }
std::string smaVPD::getTimestamp() const { return partdata::field_text(timestamp, 28); }

chassisVPD& chassisVPD::operator=(const chassisVPD& o) {
    loc_id = o.loc_id;
    sw_mtms = o.sw_mtms;
    sw_fru = o.sw_fru;
    dca1_fru = o.dca1_fru;
    dca2_fru = o.dca2_fru;
    for (int i = 0; i < VPD_RISERS; ++i) riser[i] = o.riser[i];
    std::memcpy(timestamp, o.timestamp, sizeof timestamp);
    return *this;
}
void chassisVPD::setTimestamp(const char* s) { set_stamp(timestamp, s); }
std::string chassisVPD::getTimestamp() const { return partdata::field_text(timestamp, 28); }

bpaVPD& bpaVPD::operator=(const bpaVPD& o) {
    loc_id = o.loc_id;
    std::memcpy(timestamp, o.timestamp, sizeof timestamp);
    frame_mtms = o.frame_mtms;
    bpc1_fru = o.bpc1_fru;
    bpc2_fru = o.bpc2_fru;
    for (int i = 0; i < 3; ++i) {
        bpr1_fru[i] = o.bpr1_fru[i];
        bpd1_fru[i] = o.bpd1_fru[i];
        bpr2_fru[i] = o.bpr2_fru[i];
        bpd2_fru[i] = o.bpd2_fru[i];
    }
    return *this;
}
void bpaVPD::setTimestamp(const char* s) { set_stamp(timestamp, s); }
std::string bpaVPD::getTimestamp() const { return partdata::field_text(timestamp, 28); }

namespace partdata {

void encode(const fru_stanza& r, uint8_t* out) {
    using namespace fru_off;
    put_raw(out + ds, r.ds);
    put_raw(out + pn, r.pn);
    put_raw(out + ec, r.ec);
    put_raw(out + fn, r.fn);
    put_raw(out + sn, r.sn);
    put_raw(out + cc, r.cc);
    put_raw(out + yl, r.yl);
}
void decode(const uint8_t* in, fru_stanza& r) {
    using namespace fru_off;
    get_raw(in + ds, r.ds);
    get_raw(in + pn, r.pn);
    get_raw(in + ec, r.ec);
    get_raw(in + fn, r.fn);
    get_raw(in + sn, r.sn);
    get_raw(in + cc, r.cc);
    get_raw(in + yl, r.yl);
}

void encode(const mtms& r, uint8_t* out) {
    put_raw(out, r.tm);
    put_raw(out + 9, r.se);
}
void decode(const uint8_t* in, mtms& r) {
    get_raw(in, r.tm);
    get_raw(in + 9, r.se);
}

void encode(const riser_vpd_t& r, uint8_t* out) {
    using namespace riser_off;
    put_loc(out + nbr1, r.nbr1);
    qv::put_le32(out + port1, static_cast<uint32_t>(r.port1));
    put_loc(out + nbr2, r.nbr2);
    qv::put_le32(out + port2, static_cast<uint32_t>(r.port2));
    encode(r.riser_fru, out + fru);
}
void decode(const uint8_t* in, riser_vpd_t& r) {
    using namespace riser_off;
    r.nbr1 = get_loc(in + nbr1);
    r.port1 = static_cast<int32_t>(qv::get_le32(in + port1));
    r.nbr2 = get_loc(in + nbr2);
    r.port2 = static_cast<int32_t>(qv::get_le32(in + port2));
    decode(in + fru, r.riser_fru);
}

void encode(const smaVPD& r, uint8_t* out) {
    using namespace sma_off;
    std::memset(out, 0, smaVPD::SIZE);
    put_loc(out + loc, r.loc_id);
    encode(r.sma_fru, out + fru);
    encode(r.cec_mtms, out + cec);
    put_loc(out + nbr, r.neighbor_id);
    std::memcpy(out + ts, r.timestamp, VPD_TIMESTAMP_SIZE);
}
void decode(const uint8_t* in, smaVPD& r) {
    using namespace sma_off;
    r.loc_id = get_loc(in + loc);
    decode(in + fru, r.sma_fru);
    decode(in + cec, r.cec_mtms);
    r.neighbor_id = get_loc(in + nbr);
    std::memcpy(r.timestamp, in + ts, VPD_TIMESTAMP_SIZE);
}

void encode(const chassisVPD& r, uint8_t* out) {
    using namespace chassis_off;
    std::memset(out, 0, chassisVPD::SIZE);
    put_loc(out + loc, r.loc_id);
    encode(r.sw_mtms, out + mt);
    encode(r.sw_fru, out + sw);
    encode(r.dca1_fru, out + dca1);
    encode(r.dca2_fru, out + dca2);
    for (int i = 0; i < VPD_RISERS; ++i) encode(r.riser[i], out + riser + i * riser_vpd_t::SIZE);
    std::memcpy(out + ts, r.timestamp, VPD_TIMESTAMP_SIZE);
}
void decode(const uint8_t* in, chassisVPD& r) {
    using namespace chassis_off;
    r.loc_id = get_loc(in + loc);
    decode(in + mt, r.sw_mtms);
    decode(in + sw, r.sw_fru);
    decode(in + dca1, r.dca1_fru);
    decode(in + dca2, r.dca2_fru);
    for (int i = 0; i < VPD_RISERS; ++i) decode(in + riser + i * riser_vpd_t::SIZE, r.riser[i]);
    std::memcpy(r.timestamp, in + ts, VPD_TIMESTAMP_SIZE);
}

void encode(const bpaVPD& r, uint8_t* out) {
    using namespace bpa_off;
    std::memset(out, 0, bpaVPD::SIZE);
    put_loc(out + loc, r.loc_id);
    std::memcpy(out + ts, r.timestamp, VPD_TIMESTAMP_SIZE);
    encode(r.frame_mtms, out + mt);
    encode(r.bpc1_fru, out + bpc1);
    encode(r.bpc2_fru, out + bpc2);
    for (size_t i = 0; i < 3; ++i) {
        encode(r.bpr1_fru[i], out + bpr1 + i * fru_stanza::SIZE);
        encode(r.bpd1_fru[i], out + bpd1 + i * fru_stanza::SIZE);
        encode(r.bpr2_fru[i], out + bpr2 + i * fru_stanza::SIZE);
        encode(r.bpd2_fru[i], out + bpd2 + i * fru_stanza::SIZE);
    }
}
void decode(const uint8_t* in, bpaVPD& r) {
    using namespace bpa_off;
    r.loc_id = get_loc(in + loc);
    std::memcpy(r.timestamp, in + ts, VPD_TIMESTAMP_SIZE);
    decode(in + mt, r.frame_mtms);
    decode(in + bpc1, r.bpc1_fru);
    decode(in + bpc2, r.bpc2_fru);
    for (size_t i = 0; i < 3; ++i) {
        decode(in + bpr1 + i * fru_stanza::SIZE, r.bpr1_fru[i]);
        decode(in + bpd1 + i * fru_stanza::SIZE, r.bpd1_fru[i]);
        decode(in + bpr2 + i * fru_stanza::SIZE, r.bpr2_fru[i]);
        decode(in + bpd2 + i * fru_stanza::SIZE, r.bpd2_fru[i]);
    }
}

}  // namespace partdata
