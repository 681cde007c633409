/*
 * Builds the VPD bytes that a simulated frame, its switch boards and its adapters report. There
 * are three layouts: a 15-byte type and serial, a power layout with a 16-bit sum at its end, and a
 * tagged layout with keywords and a one-byte checksum; the last two fill 256 bytes. vpd_fru_ids
 * says which ids a cage lists, and vpd_fru_image picks the layout and text for one id, so the two
 * have to agree. An empty result means there is no such FRU, while an empty riser slot reads as
 * all 0xFF.
 */
#include "hwsim/vpd_images.h"

#include <algorithm>
#include <cstdio>

#include "hwsim/scenario.h"

namespace hwsim {

namespace {

constexpr size_t kImage = 256;

// Cuts longer text at the width and leaves the rest of the field as it was, with no terminator.
// The image must already reach at + width.
void put_text(std::vector<uint8_t>& img, size_t at, size_t width, const std::string& s) {
    for (size_t i = 0; i < width && i < s.size(); ++i) img[at + i] = static_cast<uint8_t>(s[i]);
}

// The power FRU's checksum covers these bytes only.
bool covered(size_t i) {
    return i <= 36 || (i >= 101 && i <= 103) || (i >= 108 && i <= 131) || (i >= 156 && i <= 177) ||
           (i >= 228 && i <= 229);
}

// Arguments the format does not use are ignored. Widths such as %03u are minimums, so larger
// numbers make the text longer.
std::string num(const char* fmt, unsigned a, unsigned b = 0, unsigned c = 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

std::vector<uint8_t> mtms_image(const std::string& tm, const std::string& se) {
    std::vector<uint8_t> img(15, 0);
    put_text(img, 0, 8, tm);
    put_text(img, 8, 7, se);
    return img;
}

std::vector<uint8_t> power_image(const std::string& cc, const std::string& pn,
                                 const std::string& ec, const std::string& sn) {
    std::vector<uint8_t> img(kImage, 0);
    img[0] = 0x01;
    put_text(img, 1, 4, cc);
    put_text(img, 5, 7, pn);
    put_text(img, 12, 10, ec);
    put_text(img, 22, 11, sn);
    // Must follow the text fields, which it adds up. At most 88 bytes are covered, so the sum
    // stays within 22440 and fits the two bytes, high one first.
    unsigned sum = 0;
    for (size_t i = 0; i < 254; ++i)
        if (covered(i)) sum += img[i];
    img[254] = static_cast<uint8_t>(sum >> 8);
    img[255] = static_cast<uint8_t>(sum);
    return img;
}

std::vector<uint8_t> tagged_image(const std::string& ds, const std::string& pn,
                                  const std::string& ec, const std::string& fn,
                                  const std::string& sn, const std::string& cc) {
    std::vector<uint8_t> img;
    img.push_back(0x82);
    // Lengths are written as a low byte and a zero high byte, so the description and the keyword
    // block must each stay below 256 bytes.
    img.push_back(static_cast<uint8_t>(ds.size()));
    img.push_back(0);
    img.insert(img.end(), ds.begin(), ds.end());
    std::vector<uint8_t> kw;
    for (auto [k, v] : {std::pair{"PN", &pn}, std::pair{"EC", &ec}, std::pair{"FN", &fn},
                        std::pair{"SN", &sn}, std::pair{"CC", &cc}}) {
        kw.push_back(static_cast<uint8_t>(k[0]));
        kw.push_back(static_cast<uint8_t>(k[1]));
        kw.push_back(static_cast<uint8_t>(v->size()));
        kw.insert(kw.end(), v->begin(), v->end());
    }
    const size_t start = img.size();
    img.push_back(0x84);
    img.push_back(static_cast<uint8_t>(kw.size()));
    img.push_back(0);
    img.insert(img.end(), kw.begin(), kw.end());
    unsigned sum = 0;
    // Runs from the 0x84 tag to the last keyword, leaving out the description and the 0x79 tag.
    for (size_t i = start; i < img.size(); ++i) sum += img[i];
    img.push_back(0x79);
    // Brings the sum to a multiple of 256: a low byte of 0x34 gives 0xCC, and 0 gives 0.
    img.push_back(static_cast<uint8_t>((256 - sum % 256) % 256));
    img.resize(kImage, 0);
    return img;
}

std::vector<uint8_t> no_vpd_image() { return std::vector<uint8_t>(kImage, 0xFF); }

// Cage 255 stands for the frame's own power FRUs, other values for the board in that cage. With
// risers in slots 0 and 3 a board lists 232, 144, 160 and 163.
std::vector<uint8_t> vpd_fru_ids(const Bpa& b, uint8_t cage) {
    std::vector<uint8_t> ids;
    if (!b.vpd) return ids;
    if (cage == 255) return {128, 129, 130, 131, 136, 137, 138};
    for (const SwitchBoard& sb : b.boards) {
        if (sb.cage != cage) continue;
        ids = {232, 144};
        for (uint8_t r = 0; r < 16; ++r)
            if (sb.risers[r] & 0x80) ids.push_back(static_cast<uint8_t>(160 + r));
    }
    return ids;
}

// Also answers ids that vpd_fru_ids does not list, such as 1 and 145. If two boards share a cage,
// the last one counts, as it does there.
std::vector<uint8_t> vpd_fru_image(const Bpa& b, uint8_t cage, uint8_t id) {
    if (!b.vpd) return {};
    const unsigned f = b.frame;
    if (cage == 255) {
        if (id == 1) return mtms_image("9458-100", num("F%06u", f));
        if ((id >= 128 && id <= 131) || (id >= 136 && id <= 138))
            return power_image(id == 128   ? "2B5A"
                               : id <= 131 ? "2B5B"
                                           : "2B5C",
                               num("%02u%05u", id % 100, 21000 + id), num("H%06u", 86000 + id),
                               num("YL%03u%03u%03u", f, id, b.vport % 1000));
        return {};
    }
    const SwitchBoard* sb = nullptr;
    for (const SwitchBoard& s : b.boards)
        if (s.cage == cage) sb = &s;
    if (sb == nullptr) return {};
    // The serial's 7 characters: the frame's last three digits and the
    // cage, so that chassis of frames past 999 still differ.
    if (id == 1) return mtms_image("9458-SW1", num("S%03u%03u", f % 1000, cage));
    if (id == 232)
        return tagged_image("Switch board", "24P7001", "H86012", "4100", num("SW%02u%03u", cage, f),
                            "28D5");
    if (id == 144 || id == 145)
        return power_image("51F9", num("24P%04u", id), num("H8%05u", id),
                           num("DC%03u%03u%03u", f, cage, id));
    if (id >= 160 && id <= 175) {
        const unsigned slot = id - 160u;
        // An absent riser still gets an image, unlike an unknown id, which gets none.
        if ((sb->risers[slot] & 0x80) == 0) return no_vpd_image();
        return tagged_image("Riser card", "24P7010", "H86020", "4101",
                            num("R%03u%02u%02u", f, cage, slot), "28D6");
    }
    return {};
}

// The chip number at the end keeps adapters with the same serial apart. Without a serial the frame
// stands in: frame 5, chip 2 gives A0052.
std::vector<uint8_t> adapter_vpd_image(uint16_t frame, const std::string& serial, unsigned chip) {
    return tagged_image(
        "Switch adapter", "24P7100", "H86030", "4102",
        (serial.empty() ? num("A%03u", frame) : serial.substr(0, 7)) + num("%u", chip), "28D7");
}

}  // namespace hwsim
