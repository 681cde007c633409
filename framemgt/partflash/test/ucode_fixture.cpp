#include "ucode_fixture.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "hwsim/feprom.h"

namespace ucfix {

namespace {

using hwsim::FepromBit;
using namespace hwsim::feprom_reg;

std::string hex(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

uint32_t next(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

constexpr int kPacket = 1024, kHeader = 8;

void put_header(std::vector<uint8_t>& p, size_t at, uint8_t id, uint8_t seq, uint32_t addr,
                uint16_t len) {
    p[at] = id;
    p[at + 1] = seq;
    for (int i = 0; i < 4; ++i) p[at + 2 + i] = static_cast<uint8_t>(addr >> (8 * i));
    p[at + 6] = static_cast<uint8_t>(len);
    p[at + 7] = static_cast<uint8_t>(len >> 8);
}

}  // namespace

std::string record_text(const Record& r) {
    auto bit = [](FepromBit b) {
        const auto& p = hwsim::feprom_bit(b);
        return hex(p.reg) + " " + hex(p.mask);
    };
    return hex(r.type) + " " + r.file + " " + hex(r.level) + " " + hex(r.feprom) + " " +
           hex(kSectorBuffer) + " " + bit(FepromBit::Program) + " " + bit(FepromBit::Swap) + " " +
           bit(FepromBit::Copy) + " " + hex(kProgramAddress) + " " + bit(FepromBit::Stop) + " " +
           hex(kSdes) + " " + hex(r.sdes_size) + " " + bit(FepromBit::SdesReset) + " " +
           bit(FepromBit::Erase) + " " + hex(kThisLevel) + " " + hex(kOtherLevel) + " " +
           bit(FepromBit::CopyProgress) + " " + bit(FepromBit::RomBad) + " " +
           bit(FepromBit::Init) + "\n";
}

std::string dcf_text(int version, const std::vector<Record>& records) {
    std::string t = "D " + hex(static_cast<uint32_t>(version)) + " release\n";
    for (const auto& r : records) t += record_text(r);
    return t;
}

std::vector<Sector> sectors(uint16_t level, bool bpc, int count, size_t bytes_each, uint32_t seed,
                            uint32_t first_address) {
    std::vector<Sector> out;
    for (int s = 0; s < count; ++s) {
        Sector sec;
        sec.address = first_address + static_cast<uint32_t>(s) * 0x10000;
        for (size_t i = 0; i < bytes_each; ++i)
            sec.data.push_back(static_cast<uint8_t>(next(seed)));
        if (s == 0 && bytes_each >= 2) {
            sec.data[0] = static_cast<uint8_t>(bpc ? level >> 8 : level);
            sec.data[1] = static_cast<uint8_t>(bpc ? level : level >> 8);
        }
        out.push_back(std::move(sec));
    }
    return out;
}

std::vector<uint8_t> packet_image(uint16_t level, const std::vector<Sector>& secs) {
    std::vector<uint8_t> img;
    for (size_t s = 0; s < secs.size(); ++s) {
        const auto& data = secs[s].data;
        size_t at = 0;
        uint8_t seq = 0;
        do {
            std::vector<uint8_t> p(kPacket, 0);
            const bool start = at == 0;
            const size_t inner = start ? kHeader : 0;
            const size_t room = kPacket - inner - kHeader;
            const size_t n = std::min(room, data.size() - at);
            const bool sector_end = at + n == data.size();
            const uint8_t id = !sector_end ? 16 : s + 1 == secs.size() ? 18 : 17;
            if (start)
                put_header(p, 0, s == 0 ? 1 : 2, static_cast<uint8_t>(s), secs[s].address,
                           s == 0 ? level : 0);
            put_header(p, inner, id, seq++, static_cast<uint32_t>(at), static_cast<uint16_t>(n));
            std::copy(data.begin() + static_cast<long>(at),
                      data.begin() + static_cast<long>(at + n),
                      p.begin() + static_cast<long>(inner + kHeader));
            img.insert(img.end(), p.begin(), p.end());
            at += n;
        } while (at < data.size());
    }
    return img;
}

DspImage dsp_image(uint8_t type, uint16_t level, int data_records, uint32_t seed) {
    DspImage d;
    std::vector<uint8_t> head(type + 3u, 0);
    head[0] = type;
    head[5] = static_cast<uint8_t>(level);
    head[6] = static_cast<uint8_t>(level >> 8);
    for (size_t i = 7; i < head.size(); ++i) head[i] = static_cast<uint8_t>(next(seed));
    d.records.push_back(head);
    for (int r = 0; r < data_records; ++r) {
        const unsigned n = 1 + next(seed) % 60;
        std::vector<uint8_t> rec(n + 3);
        rec[0] = static_cast<uint8_t>(n);
        for (size_t i = 1; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(next(seed));
        d.records.push_back(rec);
        // A wait record: the swap's time-out (40 ms) in bytes 1-2.
        if (r == 0) d.records.push_back({0, 40, 0, 0});
    }
    size_t bytes = 0;
    for (const auto& r : d.records) bytes += r.size();
    auto& h = d.records[0];
    h[1] = static_cast<uint8_t>(bytes);
    h[2] = static_cast<uint8_t>(bytes >> 8);
    h[3] = static_cast<uint8_t>(d.records.size());
    h[4] = static_cast<uint8_t>(d.records.size() >> 8);
    for (const auto& r : d.records) d.bytes.insert(d.bytes.end(), r.begin(), r.end());
    if (d.bytes.size() > 32768) throw std::runtime_error("DSP image too large");
    d.bytes.resize(32768, 0);
    return d;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

Release write_release(const std::string& dir, size_t sector_bytes) {
    Release r;
    r.records = {
        {0xF6, "bpc.img", Release::kBpcLevel, kSingle},
        {0xFD, "bpr.img", Release::kBprLevel, kSingle},
        {0x53, "mda.img", Release::kMdaLevel, kSingle},
        {0x46, "dca.img", Release::kDcaLevel, kDual},
        {0x52, "dsp.img", Release::kDspLevel, kDsp},
    };
    r.bpc = sectors(Release::kBpcLevel, true, 3, sector_bytes, 11);
    r.bpr = sectors(Release::kBprLevel, false, 3, sector_bytes, 12);
    r.mda = sectors(Release::kMdaLevel, false, 3, sector_bytes, 13);
    r.dca = sectors(Release::kDcaLevel, false, 3, sector_bytes, 14);
    r.dsp = dsp_image(0x52, Release::kDspLevel, 6);
    write_text(dir + "dcf.1a52", dcf_text(0x1a52, r.records));
    write_file(dir + "bpc.img", packet_image(Release::kBpcLevel, r.bpc));
    write_file(dir + "bpr.img", packet_image(Release::kBprLevel, r.bpr));
    write_file(dir + "mda.img", packet_image(Release::kMdaLevel, r.mda));
    write_file(dir + "dca.img", packet_image(Release::kDcaLevel, r.dca));
    write_file(dir + "dsp.img", r.dsp.bytes);
    return r;
}

FrameRelease write_frame_release(const std::string& dir) {
    FrameRelease f;
    f.base = write_release(dir);
    f.dcs = sectors(FrameRelease::kDcsLevel, false, 2, 2000, 15);
    write_file(dir + "dcs.img", packet_image(FrameRelease::kDcsLevel, f.dcs));
    std::vector<Record> all = f.base.records;
    all.push_back({0x43, "dcs.img", FrameRelease::kDcsLevel, kSingle});
    std::vector<Record> cages;
    for (const Record& r : all)
        if (r.type == 0x46 || r.type == 0x52 || r.type == 0x43) cages.push_back(r);
    write_text(dir + "dcf.1a52", dcf_text(0x1a52, all));
    write_text(dir + "dcf.1a60", dcf_text(0x1a60, all));
    write_text(dir + "dcf.1a54", dcf_text(0x1a54, cages));
    write_text(dir + "dcf.1a55", dcf_text(0x1a55, {{0xF6, "nobpc.img", Release::kBpcLevel}}));
    return f;
}

}  // namespace ucfix
