// The microcode control file (DCF) of a frame microcode release: for each
// FRU type the image file, its level, the FEPROM kind and the FRU registers
// the download drives.  Text of blank-separated hexadecimal tokens: a
// three-token header, then 28 tokens per record.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>

struct DcfFru {
    // How reading one record ended.
    enum class Read { Ok, End, Marker, Malformed };

    DcfFru() = default;
    // Reads one record from the stream (the fields in file order).  A
    // marker record (type's low byte '#') stops after its type; a token
    // that is not a number of its field's width, or an image name over 12
    // characters, is malformed and leaves the stream where it failed.
    explicit DcfFru(std::istream& in, Read* how = nullptr);
    void display() const;

    uint16_t fru_type = 0;
    char code_file_id[13] = {};  // at most 12 characters and a zero
    uint16_t code_level = 0;
    uint8_t feprom_type = 0;  // bits 1 single, 2 dual, 4 DSP
    uint32_t sector_buffer_address = 0;
    uint16_t feprom_pgm_reg = 0, feprom_pgm_mask = 0;
    uint32_t swap_cmd_reg = 0;
    uint16_t swap_cmd_mask = 0;
    uint32_t feprom_copy_reg = 0;
    uint16_t feprom_copy_mask = 0;
    uint32_t feprom_prg_address = 0;
    uint32_t stop_appl_reg = 0;
    uint16_t stop_appl_mask = 0;
    uint32_t sdes_reg = 0;
    uint16_t sdes_size = 0;
    uint32_t reset_sdes_reg = 0;
    uint16_t reset_sdes_mask = 0;
    uint32_t feprom_erase_reg = 0;
    uint16_t feprom_erase_mask = 0;
    uint32_t this_code_reg = 0;
    uint32_t other_code_reg = 0;
    uint32_t copy_in_progress_reg = 0;
    uint16_t copy_in_progress_mask = 0;
    uint32_t rom_bad_reg = 0;
    uint16_t rom_bad_mask = 0;
    uint32_t init_sector_bufr_reg = 0;
    uint16_t init_sector_bufr_mask = 0;

    // Where a read that failed stopped: the field and its token's byte
    // offset in the file.
    const char* bad_field = nullptr;
    long bad_offset = -1;
};

class Dcf {
  public:
    // The DCF directory; it ends with a slash, file names follow directly.
    static std::string DCF_DIR_PATH;
    static constexpr const char* DEFAULT_DCF = "download/dcf.1a52";

    // By path ("def" and "default" stand for the default DCF).  Throws the
    // int 1301 when the file cannot be opened, is not a regular file, is
    // larger than a DCF can be (16 MiB, or a line over 4096 bytes) or holds
    // a malformed record.
    explicit Dcf(const std::string& path);
    // By version (negative: the default DCF): throws 1301 as above, also
    // for a marker record, and 1302 when the header's version differs.
    explicit Dcf(int version);

    int getLevel() const { return level; }
    const std::string& getFileName() const { return file_name; }
    bool isFruTypeInDcf(int type) const;
    DcfFru* getDcfFru(int type);
    uint16_t getFruUcodeLevel(int type) const;
    uint8_t getFruFepromType(int type) const;
    size_t size() const { return frus.size(); }
    // Prints the DCF on standard output, leaving it in hexadecimal.
    void display() const;
    // Whether the DCF directory holds a DCF of a higher version.
    bool isDownlevel() const;

  private:
    std::string load(bool trace_open) const;
    void read(std::istream& in, const int* version);

    int32_t level = 0;
    std::string file_name;
    std::map<uint16_t, DcfFru> frus;
};
