// Test fixtures of the frame microcode classes: DCF texts whose records
// drive the simulator's FEPROM model, packet images of given sectors and
// whole DSP images, and the release the download tests install.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ucfix {

// FEPROM kinds of a DCF record.
constexpr int kSingle = 1, kDual = 2, kDsp = 5;

// One DCF record: the model's register words and masks, this type, image
// file, level and kind.
struct Record {
    uint16_t type = 0;
    std::string file;
    uint16_t level = 0;
    int feprom = kSingle;
    uint16_t sdes_size = 28;
};
std::string record_text(const Record& r);
// A DCF: header "D <version> release", then the records.
std::string dcf_text(int version, const std::vector<Record>& records);

struct Sector {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};
// Sector data whose first two bytes carry the level in the order the FRU's
// level register gives them (a BPC most significant first), the model's
// rule for a programmed copy's level; the rest varies with the seed.
std::vector<Sector> sectors(uint16_t level, bool bpc, int count, size_t bytes_each,
                            uint32_t seed = 1, uint32_t first_address = 0x10000);
// The packet image of the sectors: a sector start (id 1, then 2) carrying
// the first data header, data packets (16, 17 at a sector's end, 18 at the
// image's end), every packet 1024 bytes.
std::vector<uint8_t> packet_image(uint16_t level, const std::vector<Sector>& sectors);

// A 32768-byte DSP image: the header record (type, byte and record counts,
// level), `data_records` records of varying length and one wait record
// (length 0) after the first of them.  `records` are the records as the
// FRU receives them, in order.
struct DspImage {
    std::vector<uint8_t> bytes;
    std::vector<std::vector<uint8_t>> records;
};
DspImage dsp_image(uint8_t type, uint16_t level, int data_records, uint32_t seed = 7);

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_text(const std::string& path, const std::string& text);

// The release the download tests install: dcf.1a52 in `dir` with a BPC
// (0xF6, single), a BPR (0xFD, single), the BPA's MDA (0x53, single), a
// DCA (0x46, dual) and a DSP (0x52, the W196: kinds 1 and 4), and their
// images (3 sectors each; the DSP's whole).
struct Release {
    static constexpr uint16_t kBpcLevel = 0x1a52, kBprLevel = 0x0203, kMdaLevel = 0x0304,
                              kDcaLevel = 0x0405, kDspLevel = 0x0506;
    std::vector<Record> records;
    std::vector<Sector> bpc, bpr, mda, dca;
    DspImage dsp;
};
Release write_release(const std::string& dir, size_t sector_bytes = 3000);

// The releases the installers' tests put on the frames of the simulator's
// scenarios/frames.scn, in `dir`: the images of write_release and a single
// FEPROM DCA-RH (0x43, dcs.img), and the DCFs
// - 1a52 and 1a60: every type (BPC, BPR, BPA MDA, DCA-F, DSP MDA, DCA-RH);
//   1a60 at the same levels, so that after 1a52 nothing needs a download;
// - 1a54: the cage FRUs' types only (DCA-F, DSP MDA, DCA-RH);
// - 1a55: a BPC whose image is missing.
struct FrameRelease {
    static constexpr uint16_t kDcsLevel = 0x0407;
    Release base;
    std::vector<Sector> dcs;
};
FrameRelease write_frame_release(const std::string& dir);

}  // namespace ucfix
