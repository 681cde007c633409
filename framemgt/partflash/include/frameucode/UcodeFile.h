// A microcode image file for one download: the packet layout (1024-byte
// packets in FEPROM sectors) read packet by packet with its sequence
// checks, or the 32768-byte DSP image read whole.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

class UcodeFile {
  public:
    static constexpr int PACKET_SIZE = 1024;
    static constexpr int HEADER_SIZE = 8;
    static constexpr int DSP_IMAGE_SIZE = 32768;
    // Packet ids.
    enum : uint8_t {
        FIRST_SECTOR = 1,
        NEXT_SECTOR = 2,
        DATA = 16,
        LAST_OF_SECTOR = 17,
        LAST_OF_IMAGE = 18,
    };

    // Opens the image for the level (its low 16 bits); throws the int 1303
    // when it cannot be opened.
    UcodeFile(const std::string& name, unsigned long level);
    ~UcodeFile();
    UcodeFile(const UcodeFile&) = delete;
    UcodeFile& operator=(const UcodeFile&) = delete;

    // The whole packet image checked before anything is sent: a whole
    // number of packets, each data length inside its packet, and a last
    // packet (id 18).  0 or 1353; the next packet read is the first.
    int checkPackets();
    // Starts a new pass at the first packet (reopening a closed file).
    int rewind();
    // Reads and checks the next packet: 0, 1350 to 1353 or 1303.
    int readNextPacket();
    void getHeaderFromBuffer();
    // Reads a DSP image whole and checks that its records lie inside it:
    // 0, 1353 or 1318.  A second call keeps the image already read.
    int readAllFile();

    const std::string& getFileName() const { return file_name; }
    uint16_t getCodeLevel() const { return code_level; }
    uint8_t getPacketId() const { return packet_id; }
    uint8_t getSequenceNumber() const { return sequence_number; }
    uint32_t getAddressOrOffset() const { return address_or_offset; }
    uint16_t getDataLength() const { return code_level_or_data_length; }
    const uint8_t* getPacketData() const { return packet_data; }
    uint8_t getPacketNumber() const { return packet_number; }
    uint8_t getSectorNumber() const { return sector_number; }
    uint32_t getSectorAddress() const { return sector_address; }
    // Whole image: the header's fields and the bytes.
    uint16_t getFruType() const { return fru_type; }
    uint16_t getByteCount() const { return byte_count; }
    uint16_t getPktCount() const { return pkt_count; }
    bool isOpen() const { return uifs.is_open(); }

  private:
    // Opens the image: 0, or 1303 (traced) when it is not a regular file
    // that can be opened.
    int open();

    std::string file_name;
    uint16_t code_level;
    uint8_t packet_number = 0;
    uint8_t sector_number = 0;
    uint32_t sector_address = 0;
    int packet_offset = 0;
    std::ifstream uifs;
    uint8_t packet_id = 0;
    uint8_t sequence_number = 0;
    uint32_t address_or_offset = 0;
    uint16_t code_level_or_data_length = 0;
    const uint8_t* packet_data = nullptr;
    uint8_t pkt[PACKET_SIZE] = {};
    uint16_t fru_type = 0;
    uint16_t byte_count = 0;
    uint16_t pkt_count = 0;
    // The whole image of a DSP (its own buffer; packet_data points into it).
    std::unique_ptr<uint8_t[]> image;
    bool pkt_data_allocated = false;
};
