// Records of the VPD database.  Each is both the in-memory record of the
// writer and readers and, through encode/decode, the byte image stored in
// the table files: the image a 32-bit console wrote (32-bit little-endian
// words, text fields NUL-padded), with its size and offsets fixed below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qv/locid.h"

namespace partdata {

// Copies text into a field of `width` bytes: at most width - 1 characters,
// NUL bytes after them up to width - 1; the field's last byte is untouched.
inline void set_text(char* field, size_t width, const char* text) {
    std::strncpy(field, text != nullptr ? text : "", width - 1);
}
// The text of a field: its characters up to the first NUL, at most `width`.
inline std::string field_text(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

}  // namespace partdata

struct fru_stanza {
    static constexpr size_t SIZE = 104;
    char ds[31] = {};
    char pn[13] = {};
    char ec[13] = {};
    char fn[13] = {};
    char sn[13] = {};
    char cc[5] = {};
    char yl[16] = {};

    fru_stanza() = default;
    fru_stanza(const fru_stanza&) = default;
    fru_stanza& operator=(const fru_stanza& o);

    void setDS(const char* s, int = 0) { partdata::set_text(ds, sizeof ds, s); }
    void setPN(const char* s, int = 0) { partdata::set_text(pn, sizeof pn, s); }
    void setEC(const char* s, int = 0) { partdata::set_text(ec, sizeof ec, s); }
    void setFN(const char* s, int = 0) { partdata::set_text(fn, sizeof fn, s); }
    void setSN(const char* s, int = 0) { partdata::set_text(sn, sizeof sn, s); }
    void setCC(const char* s, int = 0) { partdata::set_text(cc, sizeof cc, s); }
    void setYL(const char* s, int = 0) { partdata::set_text(yl, sizeof yl, s); }
    std::string getDS() const { return partdata::field_text(ds, sizeof ds); }
    std::string getPN() const { return partdata::field_text(pn, sizeof pn); }
    std::string getEC() const { return partdata::field_text(ec, sizeof ec); }
    std::string getFN() const { return partdata::field_text(fn, sizeof fn); }
    std::string getSN() const { return partdata::field_text(sn, sizeof sn); }
    std::string getCC() const { return partdata::field_text(cc, sizeof cc); }
    std::string getYL() const { return partdata::field_text(yl, sizeof yl); }
};

struct mtms {
    static constexpr size_t SIZE = 17;
    char tm[9] = {};
    char se[8] = {};

    mtms() = default;
    mtms(const mtms&) = default;
    mtms& operator=(const mtms& o);
    // Equal when the first 8 type-model and first 7 serial characters are.
    bool operator==(const mtms& o) const;

    void setTM(const char* s, int = 0) { partdata::set_text(tm, sizeof tm, s); }
    void setSE(const char* s, int = 0) { partdata::set_text(se, sizeof se, s); }
    std::string getTM() const { return partdata::field_text(tm, sizeof tm); }
    std::string getSE() const { return partdata::field_text(se, sizeof se); }
};

struct riser_vpd_t {
    static constexpr size_t SIZE = 120;
    loc_id_t nbr1{};
    int32_t port1;  // always assigned before a record is stored
    loc_id_t nbr2{};
    int32_t port2;
    fru_stanza riser_fru;

    riser_vpd_t() : port1(0), port2(0) {}
    riser_vpd_t(const riser_vpd_t&) = default;
    riser_vpd_t& operator=(const riser_vpd_t& o);
};

// The time stamp field: 28 bytes, NUL-padded, no terminator when full.
constexpr size_t VPD_TIMESTAMP_SIZE = 28;

struct smaVPD {
    static constexpr size_t SIZE = 160;
    loc_id_t loc_id{};
    fru_stanza sma_fru;
    mtms cec_mtms;
    loc_id_t neighbor_id{};
    char timestamp[VPD_TIMESTAMP_SIZE] = {};

    smaVPD() = default;
    smaVPD(const smaVPD&) = default;
    smaVPD& operator=(const smaVPD& o);

    void setLocid(loc_id_t l) { loc_id = l; }
    void setNeighborid(loc_id_t l) { neighbor_id = l; }
    void setTimestamp(const char* s);
    void setCECmtms(const mtms& m) { cec_mtms = m; }
    void setSmafru(const fru_stanza& f) { sma_fru = f; }
    loc_id_t getLocid() const { return loc_id; }
    loc_id_t getNeighborid() const { return neighbor_id; }
    std::string getTimestamp() const;
    mtms getCECmtms() const { return cec_mtms; }
    fru_stanza getSmafru() const { return sma_fru; }
};

constexpr int VPD_RISERS = 16;

struct chassisVPD {
    static constexpr size_t SIZE = 2284;
    loc_id_t loc_id{};
    mtms sw_mtms;
    fru_stanza sw_fru;
    fru_stanza dca1_fru;
    fru_stanza dca2_fru;
    riser_vpd_t riser[VPD_RISERS];
    char timestamp[VPD_TIMESTAMP_SIZE] = {};

    chassisVPD() = default;
    chassisVPD(const chassisVPD&) = default;
    chassisVPD& operator=(const chassisVPD& o);

    void setLocid(loc_id_t l) { loc_id = l; }
    void setTimestamp(const char* s);
    void setSWmtms(const mtms& m) { sw_mtms = m; }
    void setSWfru(const fru_stanza& f) { sw_fru = f; }
    void setDca1(const fru_stanza& f) { dca1_fru = f; }
    void setDca2(const fru_stanza& f) { dca2_fru = f; }
    void setRiser(const fru_stanza& f, int i) { riser[i].riser_fru = f; }
    void setNeighbor1(loc_id_t l, int i) { riser[i].nbr1 = l; }
    void setNeighbor2(loc_id_t l, int i) { riser[i].nbr2 = l; }
    void setPort1(int port, int i) { riser[i].port1 = port; }
    void setPort2(int port, int i) { riser[i].port2 = port; }
    loc_id_t getLocid() const { return loc_id; }
    std::string getTimestamp() const;
    mtms getSWmtms() const { return sw_mtms; }
    fru_stanza getSWfru() const { return sw_fru; }
    fru_stanza getDca1() const { return dca1_fru; }
    fru_stanza getDca2() const { return dca2_fru; }
    fru_stanza getRiser(int i) const { return riser[i].riser_fru; }
    loc_id_t getNeighbor1(int i) const { return riser[i].nbr1; }
    loc_id_t getNeighbor2(int i) const { return riser[i].nbr2; }
    int getPort1(int i) const { return riser[i].port1; }
    int getPort2(int i) const { return riser[i].port2; }
    void getRiserStruct(riser_vpd_t& out, int i) const { out = riser[i]; }
};

struct bpaVPD {
    static constexpr size_t SIZE = 1508;
    loc_id_t loc_id{};
    char timestamp[VPD_TIMESTAMP_SIZE] = {};
    mtms frame_mtms;
    fru_stanza bpc1_fru;
    fru_stanza bpr1_fru[3];
    fru_stanza bpd1_fru[3];
    fru_stanza bpc2_fru;
    fru_stanza bpr2_fru[3];
    fru_stanza bpd2_fru[3];

    bpaVPD() = default;
    bpaVPD(const bpaVPD&) = default;
    bpaVPD& operator=(const bpaVPD& o);

    void setLocid(loc_id_t l) { loc_id = l; }
    void setTimestamp(const char* s);
    void setMtms(const mtms& m) { frame_mtms = m; }
    void setBpc1(const fru_stanza& f) { bpc1_fru = f; }
    void setBpc2(const fru_stanza& f) { bpc2_fru = f; }
    void setBpr1(const fru_stanza& f, int i) { bpr1_fru[i] = f; }
    void setBpd1(const fru_stanza& f, int i) { bpd1_fru[i] = f; }
    void setBpr2(const fru_stanza& f, int i) { bpr2_fru[i] = f; }
    void setBpd2(const fru_stanza& f, int i) { bpd2_fru[i] = f; }
    loc_id_t getLocid() const { return loc_id; }
    std::string getTimestamp() const;
    mtms getMtms() const { return frame_mtms; }
    fru_stanza getBpc1() const { return bpc1_fru; }
    fru_stanza getBpc2() const { return bpc2_fru; }
    fru_stanza getBpr1(int i) const { return bpr1_fru[i]; }
    fru_stanza getBpd1(int i) const { return bpd1_fru[i]; }
    fru_stanza getBpr2(int i) const { return bpr2_fru[i]; }
    fru_stanza getBpd2(int i) const { return bpd2_fru[i]; }
};

// The byte images (sizes and offsets as the files hold them).
namespace partdata {

void encode(const fru_stanza& r, uint8_t* out);
void decode(const uint8_t* in, fru_stanza& r);
void encode(const mtms& r, uint8_t* out);
void decode(const uint8_t* in, mtms& r);
void encode(const riser_vpd_t& r, uint8_t* out);
void decode(const uint8_t* in, riser_vpd_t& r);
void encode(const smaVPD& r, uint8_t* out);
void decode(const uint8_t* in, smaVPD& r);
void encode(const chassisVPD& r, uint8_t* out);
void decode(const uint8_t* in, chassisVPD& r);
void encode(const bpaVPD& r, uint8_t* out);
void decode(const uint8_t* in, bpaVPD& r);

}  // namespace partdata
