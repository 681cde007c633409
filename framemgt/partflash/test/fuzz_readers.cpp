// Fuzz target: DCF texts through both constructors and the listing, and
// image files through the packet checks and reads and the whole-image
// read.  The first byte picks the reader; the rest is the file.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "frameucode/Dcf.h"
#include "frameucode/UcodeFile.h"
#include "frameucode/ucode_globals.h"

Traceit trace;
std::string current_hostname = "localhost";
std::string trace_mtms = "fuzz";

namespace {

const std::string kDir = "/tmp/frameucode_fuzz/";
volatile uint8_t sink_byte;

void write(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        mkdir(kDir.c_str(), 0755);
        Dcf::DCF_DIR_PATH = kDir;
        static std::ostringstream sink;
        std::cout.rdbuf(sink.rdbuf());
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 4;
    ++data;
    --size;
    switch (mode) {
        case 0:
        case 1: {
            write(kDir + "dcf.1a52", data, size);
            try {
                Dcf d = mode == 0 ? Dcf(kDir + "dcf.1a52") : Dcf(0x1a52);
                d.display();
                d.isDownlevel();
                for (int t = 0; t < 0x100; ++t) d.getFruUcodeLevel(t);
            } catch (int) {
            }
            break;
        }
        case 2: {
            write(kDir + "img", data, size);
            try {
                UcodeFile f(kDir + "img", 0x0102);
                f.checkPackets();
                for (int pass = 0; pass < 2 && f.rewind() == 0; ++pass)
                    for (int i = 0; i < 64 && f.readNextPacket() == 0 && f.isOpen(); ++i) {
                        // What the engine writes: the data inside the packet.
                        uint8_t sum = 0;
                        for (uint16_t k = 0; k < f.getDataLength(); ++k)
                            sum = static_cast<uint8_t>(sum + f.getPacketData()[k]);
                        sink_byte = sum;
                    }
            } catch (int) {
            }
            break;
        }
        default: {
            // Whole images are 32768 bytes: the input is their start.
            std::string img(reinterpret_cast<const char*>(data), size);
            if (data[-1] & 0x80) img.resize(UcodeFile::DSP_IMAGE_SIZE, '\0');
            write(kDir + "dsp", reinterpret_cast<const uint8_t*>(img.data()), img.size());
            try {
                UcodeFile f(kDir + "dsp", 0x0506);
                f.readAllFile();
            } catch (int) {
            }
            break;
        }
    }
    return 0;
}
