#include "frameucode/UcodeFile.h"

#include <cstring>
#include <new>

#include "frameucode/regular_file.h"
#include "frameucode/ucode_rc.h"
#include "jotter/trace_rec.h"
#include "qv/coding.h"
#include "ucode_texts.h"
#include "ucode_trace.h"

namespace {

// The largest data length of a packet whose data begin at `offset`.
constexpr uint16_t room(int offset) {
    return static_cast<uint16_t>(UcodeFile::PACKET_SIZE - offset - UcodeFile::HEADER_SIZE);
}

bool sector_start(uint8_t id) {
    return id == UcodeFile::FIRST_SECTOR || id == UcodeFile::NEXT_SECTOR;
}

}  // namespace

UcodeFile::UcodeFile(const std::string& name, unsigned long level)
    : file_name(name), code_level(static_cast<uint16_t>(level)) {
    UC_TRACE(TRACE_NOTIFY, uctext::kUcOpen, file_name.c_str(), static_cast<unsigned>(code_level));
    if (open() != 0) throw int(UC_IMAGE_NOT_FOUND);
}

// Only a regular file is an image: a pipe at its name held the download
// (the frame's BPA in minlic) for good, and a device is no image either.
int UcodeFile::open() {
    const FileRead what = regular_file_at(file_name);
    if (what == FileRead::Ok) uifs.open(file_name, std::ios::binary);
    if (uifs.is_open()) return 0;
    if (what == FileRead::NotRegular)
        UC_TRACE(CONFIG_ERR, uctext::kUcNotRegular, file_name.c_str(), UC_IMAGE_NOT_FOUND);
    else
        UC_TRACE(CONFIG_ERR, uctext::kUcOpenFailed, file_name.c_str(),
                 static_cast<unsigned>(code_level), UC_IMAGE_NOT_FOUND);
    return UC_IMAGE_NOT_FOUND;
}

UcodeFile::~UcodeFile() {
    if (uifs.is_open()) uifs.close();
}

void UcodeFile::getHeaderFromBuffer() {
    const uint8_t* h = pkt + packet_offset;
    packet_id = h[0];
    sequence_number = h[1];
    address_or_offset = qv::get_le32(h + 2);
    code_level_or_data_length = qv::get_le16(h + 6);
    packet_data = h + HEADER_SIZE;
}

int UcodeFile::rewind() {
    packet_number = 0;
    sector_number = 0;
    sector_address = 0;
    if (!uifs.is_open() && open() != 0) return UC_IMAGE_NOT_FOUND;
    uifs.clear();
    uifs.seekg(0);
    return uifs ? 0 : UC_IMAGE_NOT_FOUND;
}

// Every packet whole and every data length inside its packet, and an end:
// a last packet (id 18), or the image is cut short.  Nothing of it reaches
// a FRU before this holds.
int UcodeFile::checkPackets() {
    if (!uifs.is_open()) return UC_IMAGE_NOT_FOUND;
    uifs.clear();
    uifs.seekg(0, std::ios::end);
    const std::streamoff size = uifs.tellg();
    uifs.seekg(0);
    if (size <= 0 || size % PACKET_SIZE != 0) {
        UC_TRACE(CONFIG_ERR, uctext::kUcLength, static_cast<long>(size / PACKET_SIZE * PACKET_SIZE),
                 UC_IMAGE_LENGTH, file_name.c_str());
        return UC_IMAGE_LENGTH;
    }
    bool last = false;
    for (std::streamoff at = 0; at < size; at += PACKET_SIZE) {
        uint8_t h[2 * HEADER_SIZE];
        if (!uifs.read(reinterpret_cast<char*>(h), sizeof h)) {
            uifs.clear();
            uifs.seekg(0);
            return UC_IMAGE_LENGTH;
        }
        uifs.seekg(at + PACKET_SIZE);
        const int offset = sector_start(h[0]) ? HEADER_SIZE : 0;
        const uint8_t id = h[offset];
        if (qv::get_le16(h + offset + 6) > room(offset)) {
            UC_TRACE(CONFIG_ERR, uctext::kUcLength, static_cast<long>(at), UC_IMAGE_LENGTH,
                     file_name.c_str());
            uifs.seekg(0);
            return UC_IMAGE_LENGTH;
        }
        if (id == LAST_OF_IMAGE) {
            last = true;
            break;
        }
    }
    uifs.clear();
    uifs.seekg(0);
    if (!last) {
        UC_TRACE(CONFIG_ERR, uctext::kUcNoEnd, UC_IMAGE_LENGTH, file_name.c_str());
        return UC_IMAGE_LENGTH;
    }
    return 0;
}

int UcodeFile::readNextPacket() {
    if (!uifs.is_open()) return UC_IMAGE_NOT_FOUND;
    const long at = static_cast<long>(uifs.tellg());
    uifs.read(reinterpret_cast<char*>(pkt), PACKET_SIZE);
    const std::streamsize got = uifs.gcount();
    packet_offset = 0;
    // A short read has no whole packet: its header may lie past the bytes.
    if (got != PACKET_SIZE) {
        UC_TRACE(CONFIG_ERR, uctext::kUcLength, at, UC_IMAGE_LENGTH, file_name.c_str());
        return UC_IMAGE_LENGTH;
    }
    getHeaderFromBuffer();
    const bool start = sector_start(packet_id);
    if (start) {
        UC_TRACE(TRACE_NOTIFY, "%s", uctext::kUcNewSector);
        sector_address = address_or_offset;
        if (packet_id == FIRST_SECTOR && code_level != code_level_or_data_length) {
            UC_TRACE(CONFIG_ERR, uctext::kUcLevel, file_name.c_str(), UC_IMAGE_LEVEL);
            return UC_IMAGE_LEVEL;
        }
        if (packet_id == NEXT_SECTOR) ++sector_number;
        if (sequence_number != sector_number) {
            UC_TRACE(CONFIG_ERR, uctext::kUcSector, file_name.c_str(), UC_SECTOR_SEQUENCE);
            return UC_SECTOR_SEQUENCE;
        }
        packet_offset = HEADER_SIZE;
        getHeaderFromBuffer();
    }
    // The data the engine writes must lie inside the packet.
    if (code_level_or_data_length > room(packet_offset)) {
        UC_TRACE(CONFIG_ERR, uctext::kUcLength, at, UC_IMAGE_LENGTH, file_name.c_str());
        return UC_IMAGE_LENGTH;
    }
    if (packet_id == LAST_OF_IMAGE) uifs.close();
    if (packet_id != DATA && packet_id != LAST_OF_SECTOR && packet_id != LAST_OF_IMAGE) return 0;
    packet_number = start ? 0 : static_cast<uint8_t>(packet_number + 1);
    if (sequence_number != packet_number) {
        UC_TRACE(CONFIG_ERR, uctext::kUcPacket, file_name.c_str(), UC_PACKET_SEQUENCE);
        return UC_PACKET_SEQUENCE;
    }
    return 0;
}

// The whole DSP image, and its records walked as the download sends them
// (from offset 0 until the header's record or byte count is reached): each
// must end inside the image.
int UcodeFile::readAllFile() {
    if (pkt_data_allocated) return 0;
    if (!uifs.is_open()) return UC_IMAGE_NOT_FOUND;
    uifs.clear();
    uifs.seekg(0, std::ios::end);
    if (uifs.tellg() != std::streamoff(DSP_IMAGE_SIZE)) return UC_IMAGE_LENGTH;
    image.reset(new (std::nothrow) uint8_t[DSP_IMAGE_SIZE]);
    if (!image) return UC_NO_MEMORY;
    uifs.seekg(0);
    uifs.read(reinterpret_cast<char*>(image.get()), DSP_IMAGE_SIZE);
    const bool whole = uifs.gcount() == DSP_IMAGE_SIZE;
    uifs.close();
    if (!whole) {
        image.reset();
        return UC_IMAGE_LENGTH;
    }
    const uint8_t* b = image.get();
    fru_type = b[0];
    byte_count = qv::get_le16(b + 1);
    pkt_count = qv::get_le16(b + 3);
    code_level = qv::get_le16(b + 5);
    unsigned at = 0, records = 0;
    for (;;) {
        const unsigned n = at < static_cast<unsigned>(DSP_IMAGE_SIZE) ? b[at] : 0;
        const unsigned len = n == 0 ? 4 : n + 3;
        if (at + len > static_cast<unsigned>(DSP_IMAGE_SIZE)) {
            image.reset();
            return UC_IMAGE_LENGTH;
        }
        at += len;
        if (++records >= pkt_count || at >= byte_count) break;
    }
    packet_data = b;
    pkt_data_allocated = true;
    return 0;
}
