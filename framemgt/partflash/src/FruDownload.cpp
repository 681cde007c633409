// The FRU microcode download: the redundancy check, the packet path
// (single and dual FEPROMs, sector by sector) and the DSP path, with two
// attempts and the bad-ROM mark.
#include <memory>
#include <new>

#include "frameconn/HwServrComm.h"
#include "frameucode/Dcf.h"
#include "frameucode/Fru.h"
#include "frameucode/UcodeFile.h"
#include "frameucode/ucode_clock.h"
#include "frameucode/ucode_rc.h"
#include "jotter/trace_rec.h"
#include "qv/coding.h"
#include "ucode_texts.h"
#include "ucode_trace.h"

namespace {

constexpr uint8_t kBpaCage = 0xFF;
constexpr uint8_t kSingleOrDsp = Fru::FEPROM_TYPE_SINGLE | Fru::FEPROM_TYPE_DSP;

bool is_dsp(const DcfFru* d) { return (d->feprom_type & kSingleOrDsp) == kSingleOrDsp; }
bool is_dual(const DcfFru* d) { return (d->feprom_type & Fru::FEPROM_TYPE_DUAL) != 0; }
uint8_t mask8(uint16_t m) { return static_cast<uint8_t>(m); }

}  // namespace

// The vport, id, type and cage every download trace starts with.
#define FRU_ARGS static_cast<unsigned>(bpa_port), fru_id, fru_type, cage_id

void Fru::setFaultSrc(int rc) {
    if (sub_type != SUB_TYPE_BPC) return;
    if ((rc >= 0x51 && rc <= 0x5A) || rc == UC_PGM_BIT_STUCK || rc == UC_ERASE_STUCK ||
        (rc >= UC_COPY_STUCK && rc <= UC_OTHER_LEVEL))
        fault_src = src;
}

int Fru::checkRedundency() {
    if (sub_type == SUB_TYPE_DCA || cage_id != kBpaCage) {
        const int rc = command(bpa_port, kBpaCage, {0x9B, 0x00, cage_id, fru_id});
        if (rc == 0) return 0;
        UC_TRACE(STATUS_REPORT, uctext::kRedundencyDca, cage_id, fru_id,
                 static_cast<unsigned>(bpa_port), rc, rc);
        return UC_NOT_REDUNDANT;
    }
    if (bpa_sec_port == NO_BPC_PORT) {
        UC_TRACE(STATUS_REPORT, "%s", uctext::kRedundencyOneBpa);
        return UC_NOT_REDUNDANT;
    }
    std::vector<uint8_t> mine, other;
    int rc = command(bpa_port, kBpaCage, {0x90, 0x00}, &mine);
    if (rc == 0 && mine.empty()) rc = UC_NO_REPLY_DATA;
    if (rc == 0) {
        rc = command(bpa_sec_port, kBpaCage, {0x97, 0x00}, &other);
        if (rc == 0 && other.size() < 2) rc = UC_NO_REPLY_DATA;
    }
    if (rc != 0) {
        UC_TRACE(STATUS_REPORT, uctext::kRedundencyCommand, static_cast<unsigned>(bpa_port), rc,
                 UC_NOT_REDUNDANT, UC_NOT_REDUNDANT);
        return UC_NOT_REDUNDANT;
    }
    if ((mine[0] & 0x40) == 0 || (other[1] & 0xD1) == 0x91) return 0;
    UC_TRACE(STATUS_REPORT, uctext::kRedundencyState, static_cast<unsigned>(bpa_port), mine[0],
             other[1]);
    return UC_NOT_REDUNDANT;
}

// The full-function bits of the 0x93 answer are in its last data byte
// (data byte 6 of the 9-byte answer); the BPA's own MDA takes bit 0x01.
int Fru::testMdaFullFunction() {
    uint8_t bit = 0;
    switch (fru_id) {
        case 0x98:
        case 0x8F:
            bit = 0x01;
            break;
        case 0x99:
            bit = 0x02;
            break;
        case 0xC8:
            bit = 0x04;
            break;
        case 0xC9:
            bit = 0x08;
            break;
    }
    int result = 1;
    for (int i = 0; i < 6; ++i) {
        ucode_clock::sleep_ms(5000);
        std::vector<uint8_t> data;
        unsigned long len = 0;
        const int rc = command(bpa_port, cage_id, {0x93, 0x00, cage_id}, &data, 1, &len);
        if (rc != 0) {
            result = rc;
        } else {
            result = len >= 9 && data.size() >= 7 && (data[6] & bit) != 0 ? 0 : 1;
            UC_TRACE(STATUS_REPORT, uctext::kMdaCheck, static_cast<unsigned>(bpa_port), result);
        }
        if (result == 0) break;
    }
    return result;
}

int Fru::testFepromSector(DcfFru* d, bool first_sector, uint8_t packet_id, End& end) {
    const bool last = packet_id == UcodeFile::LAST_OF_IMAGE;
    if (is_dual(d)) {
        if (waitForBitToClear(d->feprom_pgm_reg, mask8(d->feprom_pgm_mask), 60000, 1000)) {
            setFaultSrc(UC_PGM_BIT_STUCK);
            return UC_PGM_BIT_STUCK;
        }
        return checkSDES(d->sdes_reg, d->sdes_size);
    }
    if (sub_type == SUB_TYPE_BPC) {
        if (first_sector) ucode_clock::sleep_ms(1000);
        if (!last) {
            waitForResetAck(130000, 1000);
            return checkSDES(d->sdes_reg, d->sdes_size);
        }
        waitForResetAck(130000, 2000);
        for (int i = 0; i < 60; ++i) {
            ucode_clock::sleep_ms(5000);
            std::vector<uint8_t> state;
            const int rc = command(bpa_port, cage_id, {0x90, 0x00}, &state);
            if (rc == 0 && !state.empty() && (state[0] == 0x80 || (state[0] & 0xE4) == 0xE4)) break;
        }
        const int rc = checkSDES(d->sdes_reg, d->sdes_size);
        ucode_clock::sleep_ms(5000);
        return rc;
    }
    ucode_clock::sleep_ms(1500);
    waitForSdesAck(30000, 1000, d->sdes_reg, d->sdes_size);
    int rc = checkSDES(d->sdes_reg, d->sdes_size);
    if (rc != 0 || !last) return rc;
    if (sub_type == SUB_TYPE_BPR) ucode_clock::sleep_ms(1000);
    if (sub_type == SUB_TYPE_MDA) {
        rc = testMdaFullFunction();
        // Which byte and bit of the answer carry the MDA's full function is a
        // guess: its failure ends the download but charges no bad ROM.
        if (rc != 0) end = End::NoMark;
    }
    return rc;
}

int Fru::finishDualFepromLoad(DcfFru* d) {
    int rc = testCodeLevel(d->other_code_reg, d->code_level);
    if (rc != 0) return rc == UC_LEVEL_DIFFERS ? UC_PROGRAMMED_LEVEL : rc;
    rc = bitToRegister(CMD_OR_ACK, d->swap_cmd_reg, mask8(d->swap_cmd_mask), nullptr);
    if (rc != 0) return rc;
    ucode_clock::sleep_ms(20000);
    waitForSdesAck(60000, 2000, d->sdes_reg, d->sdes_size);
    rc = checkSDES(d->sdes_reg, d->sdes_size);
    if (rc != 0) return rc;
    rc = testCodeLevel(d->this_code_reg, d->code_level);
    if (rc != 0) return rc == UC_LEVEL_DIFFERS ? UC_RUNNING_LEVEL : rc;
    rc = bitToRegister(CMD_AND_ACK, d->rom_bad_reg, mask8(d->rom_bad_mask), nullptr);
    if (rc == 0)
        rc = bitToRegister(CMD_OR_ACK, d->feprom_copy_reg, mask8(d->feprom_copy_mask), nullptr);
    if (rc != 0) return rc;
    ucode_clock::sleep_ms(30000);
    UC_TRACE(TRACE_NOTIFY, uctext::kFinishDual, static_cast<unsigned>(bpa_port),
             static_cast<unsigned>(d->feprom_copy_reg), d->feprom_copy_mask);
    if (waitForBitToClear(d->copy_in_progress_reg, mask8(d->copy_in_progress_mask), 120000, 3000))
        return UC_COPY_STUCK;
    rc = testCodeLevel(d->other_code_reg, d->code_level);
    if (rc != 0) return rc == UC_LEVEL_DIFFERS ? UC_OTHER_LEVEL : rc;
    return 0;
}

// One attempt of the packet path.  `end` Now: the download ends at once
// (no second attempt); `erase_begun` from the first erase command on.
int Fru::downloadPackets(DcfFru* d, UcodeFile& image, int attempt, bool& erase_begun, End& end) {
    const bool dual = is_dual(d);
    bool first_sector = true;
    int rc = image.rewind();
    if (rc != 0) {
        end = End::Now;
        return rc;
    }
    for (;;) {
        rc = image.readNextPacket();
        if (rc != 0) {
            UC_TRACE(STATUS_REPORT, uctext::kReadPacket, FRU_ARGS, rc, rc);
            end = End::Now;
            return rc;
        }
        if (image.getPacketNumber() == 0) {
            if (!dual) {
                UC_TRACE(TRACE_NOTIFY, uctext::kStopAppl, FRU_ARGS);
                rc = bitToRegister(CMD_OR_ACK, d->stop_appl_reg, mask8(d->stop_appl_mask), nullptr);
                if (rc != 0) {
                    UC_TRACE(STATUS_REPORT, uctext::kFirstPacket, static_cast<unsigned>(bpa_port),
                             fru_id, cage_id, rc, rc, attempt);
                    setFaultSrc(rc);
                    return rc;
                }
                // The wait's outcome is the FRU's: the download goes on.
                if (waitForBitToClear(d->stop_appl_reg, mask8(d->stop_appl_mask), 5000, 100))
                    UC_TRACE(STATUS_REPORT, uctext::kStopStillSet, FRU_ARGS);
                if (sub_type == SUB_TYPE_BPC && first_sector) ucode_clock::sleep_ms(5000);
            }
            clearSectorBuffer(d->init_sector_bufr_reg, d->init_sector_bufr_mask,
                              d->sector_buffer_address);
        }
        rc = bytesToFromRegister(CMD_WRITE_ACK,
                                 d->sector_buffer_address + image.getAddressOrOffset(),
                                 image.getPacketData(), image.getDataLength());
        if (rc != 0) {
            UC_TRACE(STATUS_REPORT, uctext::kWriteBuffer, static_cast<unsigned>(bpa_port), rc,
                     static_cast<int>(src), attempt);
            setFaultSrc(rc);
            return rc;
        }
        const uint8_t id = image.getPacketId();
        if (id != UcodeFile::LAST_OF_SECTOR && id != UcodeFile::LAST_OF_IMAGE) continue;

        // The sector is in the buffer: its FEPROM address, the SDES reset.
        uint8_t address[4];
        qv::put_le32(address, image.getSectorAddress());
        rc = bytesToFromRegister(CMD_WRITE_ACK, d->feprom_prg_address, address, 4);
        if (rc != 0) {
            UC_TRACE(STATUS_REPORT, uctext::kWriteData, FRU_ARGS, rc, static_cast<int>(src));
            setFaultSrc(rc);
            return rc;
        }
        rc = bitToRegister(CMD_OR_ACK, d->reset_sdes_reg, mask8(d->reset_sdes_mask), nullptr);
        if (rc == 0 && waitForBitToClear(d->reset_sdes_reg, mask8(d->reset_sdes_mask), 1000, 100))
            rc = UC_SDES_RESET_STUCK;
        if (rc != 0) {
            UC_TRACE(STATUS_REPORT, uctext::kWriteSdes, FRU_ARGS, rc, static_cast<int>(src));
            setFaultSrc(rc);
            return rc;
        }

        // Erase with the first sector (a single FEPROM's erase programs
        // it), program every other.
        bool program = !first_sector;
        if (first_sector) {
            erase_begun = true;
            rc = bitToRegister(CMD_OR_ACK, d->feprom_erase_reg, mask8(d->feprom_erase_mask),
                               nullptr);
            if (rc != 0) {
                UC_TRACE(STATUS_REPORT, uctext::kErase, FRU_ARGS, rc, static_cast<int>(src));
                setFaultSrc(rc);
                return rc;
            }
            if (dual) {
                if (waitForBitToClear(d->feprom_erase_reg, mask8(d->feprom_erase_mask), 20000,
                                      2000)) {
                    UC_TRACE(STATUS_REPORT, uctext::kEraseClear, FRU_ARGS, UC_ERASE_STUCK,
                             static_cast<int>(src));
                    setFaultSrc(UC_ERASE_STUCK);
                    return UC_ERASE_STUCK;
                }
                program = true;
            }
        }
        if (program) {
            rc = bitToRegister(CMD_OR_ACK, d->feprom_pgm_reg, mask8(d->feprom_pgm_mask), nullptr);
            if (rc != 0) {
                UC_TRACE(STATUS_REPORT, uctext::kPgmBit, FRU_ARGS, rc, static_cast<int>(src));
                setFaultSrc(rc);
                end = End::Now;
                return rc;
            }
        }
        rc = testFepromSector(d, first_sector, id, end);
        if (rc != 0) {
            UC_TRACE(STATUS_REPORT, uctext::kTestSector, FRU_ARGS, rc, static_cast<int>(src));
            setFaultSrc(rc);
            return rc;
        }
        first_sector = false;
        if (id == UcodeFile::LAST_OF_IMAGE) break;
    }

    UC_TRACE(TRACE_NOTIFY, uctext::kFinished, FRU_ARGS);
    if (dual) {
        rc = finishDualFepromLoad(d);
    } else {
        rc = testCodeLevel(d->this_code_reg, d->code_level);
        if (rc == UC_LEVEL_DIFFERS) rc = UC_PROGRAMMED_LEVEL;
    }
    if (rc != 0) {
        UC_TRACE(HARDWARE_ERR, uctext::kFailed, FRU_ARGS, rc, static_cast<int>(src));
        setFaultSrc(rc);
    }
    return rc;
}

// One attempt of the DSP path over the image read whole.
int Fru::downloadDspW196(DcfFru* d, UcodeFile& image, End& end) {
    const uint8_t* img = image.getPacketData();
    uint8_t limit = 0;
    bool set = false;
    int rc = bytesToFromRegister(CMD_READ, d->sdes_reg, nullptr, 1, &limit);
    if (rc != 0) {
        UC_TRACE(TRACE_NOTIFY, uctext::kDspSdes, rc, rc);
    } else if (waitForBitToClear(d->swap_cmd_reg, mask8(d->swap_cmd_mask), 0, 10)) {
        rc = UC_DSP_BIT_SET;
        UC_TRACE(TRACE_NOTIFY, uctext::kDspSwap, rc, rc);
    } else if ((rc = bitToRegister(CMD_AND_ACK, d->rom_bad_reg, mask8(d->rom_bad_mask), nullptr)) !=
               0) {
        UC_TRACE(TRACE_NOTIFY, uctext::kDspBadRom, rc, rc);
    }
    unsigned at = 0, records = 0;
    while (rc == 0) {
        // readAllFile has seen every record end inside the image.
        const unsigned size = UcodeFile::DSP_IMAGE_SIZE;
        const unsigned n = at < size ? img[at] : 0;
        const unsigned len = n == 0 ? 4 : n + 3;
        if (at + len > size) {
            rc = UC_IMAGE_LENGTH;
        } else if (n > limit) {
            rc = UC_DSP_RECORD_LENGTH;
        } else if (n > 0) {
            rc = writeToDspRegister(img + at, static_cast<int>(len));
            if (rc >= 0x81 && rc <= 0x83) rc = UC_DSP_PROGRAM + (rc - 0x81);
        } else {
            // A wait record: its bytes 1-2 the time-out of the swap.
            const int t = img[at + 1] | img[at + 2] << 8;
            rc = bytesToFromRegister(CMD_WRITE_ACK, d->feprom_prg_address, img + at, 4);
            if (rc == 0)
                rc = bitToRegister(CMD_AND_ACK, d->feprom_pgm_reg, mask8(d->feprom_pgm_mask),
                                   nullptr);
            if (rc == 0 && waitForBitToClear(d->feprom_pgm_reg, mask8(d->feprom_pgm_mask), 0, 30))
                rc = UC_DSP_PROGRAM;
            if (rc == 0 && waitForBitToClear(d->swap_cmd_reg, mask8(d->swap_cmd_mask), t, t / 10))
                rc = UC_DSP_SWAP;
            if (rc == 0) rc = bitToRegister(CMD_READ, d->rom_bad_reg, mask8(d->rom_bad_mask), &set);
            if (rc == 0 && set) rc = UC_DSP_BAD_ROM;
        }
        if (rc == 0 && records == 0) {
            rc = bitToRegister(CMD_READ, d->feprom_copy_reg, mask8(d->feprom_copy_mask), &set);
            const uint8_t zero[2] = {0, 0};
            if (rc == 0 && set)
                rc = bytesToFromRegister(CMD_WRITE_ACK, d->sector_buffer_address, zero, 2);
        }
        if (rc != 0) {
            UC_TRACE(TRACE_NOTIFY, uctext::kDspRecord, at, rc, rc);
            break;
        }
        at += len;
        if (++records >= image.getPktCount() || at >= image.getByteCount()) break;
    }
    if (rc == 0) {
        if (waitForBitToClear(d->feprom_copy_reg, mask8(d->feprom_copy_mask), 0, 10))
            rc = UC_DSP_BIT_SET;
        if (rc == 0) rc = bitToRegister(CMD_READ, d->rom_bad_reg, mask8(d->rom_bad_mask), &set);
        if (rc == 0 && set) rc = UC_DSP_BAD_ROM;
        bool reset = false;
        if (rc == 0)
            rc = bitToRegister(CMD_READ, d->reset_sdes_reg, mask8(d->reset_sdes_mask), &reset);
        uint8_t level[2] = {};
        if (rc == 0) rc = bytesToFromRegister(CMD_READ, d->this_code_reg, nullptr, 2, level);
        if (rc == 0) {
            const int v = level[0] | level[1] << 8;
            if (reset) {
                rc = v;
            } else if (v != d->code_level) {
                rc = UC_DSP_LEVEL;
            } else if ((rc = testMdaFullFunction()) != 0) {
                end = End::NoMark;
                return rc;
            }
        }
    }
    if (rc == 0) return 0;
    bitToRegister(CMD_OR_ACK, d->rom_bad_reg, mask8(d->rom_bad_mask), nullptr);
    const uint8_t zero[2] = {0, 0};
    bytesToFromRegister(CMD_WRITE_ACK, d->sector_buffer_address, zero, 2);
    return rc;
}

int Fru::downloadUcode(DcfFru* d, long src_in) {
    src = src_in;
    fault_src = 0;
    UC_TRACE(STATUS_REPORT, uctext::kDownload, FRU_ARGS, static_cast<unsigned>(sub_type),
             fru_port_addr, static_cast<unsigned>(bpa_port), static_cast<unsigned>(bpa_sec_port),
             static_cast<int>(order));
    // Every way out clears the boot-mode flag (a stale one would skip the
    // next download's redundancy check); the image goes with its pointer.
    struct ClearBootMode {
        bool& flag;
        ~ClearBootMode() { flag = false; }
    } clear_boot_mode{force_boot_mode};

    if (d == nullptr) {
        UC_TRACE(CONFIG_ERR, uctext::kNoRecord, FRU_ARGS, UC_DCF_UNREADABLE, UC_DCF_UNREADABLE);
        return UC_DCF_UNREADABLE;
    }
    if (order == ENO_DOWNLOAD_NEEDED) return 0;
    // Without a level query there is no port address, and port 0 is the
    // BPC's own.
    if (!level_read) {
        UC_TRACE(STATUS_REPORT, uctext::kNoLevel, FRU_ARGS, UC_NO_LEVEL, UC_NO_LEVEL);
        return UC_NO_LEVEL;
    }
    int rc = 0;
    if (!force_boot_mode && (d->feprom_type & kSingleOrDsp) != 0 && (rc = checkRedundency()) != 0) {
        UC_TRACE(STATUS_REPORT, uctext::kRedundantFailed, FRU_ARGS, rc, rc);
        return rc;
    }
    const std::string path = Dcf::DCF_DIR_PATH + d->code_file_id;
    std::unique_ptr<UcodeFile> image;
    try {
        image = std::make_unique<UcodeFile>(path, d->code_level);
    } catch (int e) {
        UC_TRACE(STATUS_REPORT, uctext::kImageOpen, static_cast<unsigned>(bpa_port), path.c_str(),
                 e, e);
        return e;
    } catch (const std::bad_alloc&) {
        UC_TRACE(STATUS_REPORT, uctext::kAlloc, FRU_ARGS, UC_NO_MEMORY, UC_NO_MEMORY);
        return UC_NO_MEMORY;
    }
    // The whole image is checked before anything reaches the FRU.
    const bool dsp = is_dsp(d);
    rc = dsp ? image->readAllFile() : image->checkPackets();
    if (rc != 0) {
        if (dsp)
            UC_TRACE(STATUS_REPORT, uctext::kDspReadAll, rc, rc);
        else
            UC_TRACE(STATUS_REPORT, uctext::kImageBad, static_cast<unsigned>(bpa_port), rc, rc,
                     path.c_str());
        return rc;
    }
    if (dsp && image->getFruType() != d->fru_type) {
        UC_TRACE(STATUS_REPORT, uctext::kDspType, image->getFruType(), d->fru_type, UC_DSP_TYPE,
                 UC_DSP_TYPE);
        return UC_DSP_TYPE;
    }
    if (dsp && image->getCodeLevel() != d->code_level) {
        UC_TRACE(STATUS_REPORT, uctext::kDspLevel, image->getCodeLevel(), d->code_level,
                 UC_IMAGE_LEVEL, UC_IMAGE_LEVEL);
        return UC_IMAGE_LEVEL;
    }
    if (sub_type == SUB_TYPE_BPR) {
        rc = command(bpa_port, kBpaCage, {0x10, 0x00, kBpaCage, fru_id});
        // Above 256 the hardware server failed; a BPA status goes on.
        if (rc > 256) {
            UC_TRACE(STATUS_REPORT, uctext::kDeactivate, FRU_ARGS, rc, rc);
            return rc;
        }
    }

    bool erase_begun = false;
    End end = End::Retry;
    for (int attempt = 0; attempt < DOWNLOAD_MAX_RETRIES; ++attempt) {
        end = End::Retry;
        rc = dsp ? downloadDspW196(d, *image, end)
                 : downloadPackets(d, *image, attempt, erase_begun, end);
        if (rc == 0) break;
        if (dsp) UC_TRACE(STATUS_REPORT, uctext::kDspFailed, FRU_ARGS, rc, rc);
        if (end != End::Retry) break;
    }
    if (rc == 0) {
        fault_src = 0;
        return 0;
    }
    // A failed download marks the ROM bad, and so does any end once the
    // erase has begun; an early end before it, or a failed full-function
    // check, leaves the ROM as it is.
    if (end == End::Retry || (end == End::Now && erase_begun)) {
        UC_TRACE(HARDWARE_ERR, uctext::kBadRom, FRU_ARGS, rc);
        bitToRegister(CMD_OR_ACK, d->rom_bad_reg, mask8(d->rom_bad_mask), nullptr);
    }
    return rc;
}
