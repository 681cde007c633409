// The VPD image readers on hardware bytes of any length and content: the
// first byte picks the reader, the rest is the image, held in a buffer of
// exactly its size so that a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vpd_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> img(data + 1, data + size);
    const uint8_t* p = img.empty() ? data : img.data();
    fru_stanza f;
    mtms m;
    switch (data[0] % 4) {
        case 0:
            vpdimg::getSwitchFru(p, img.size(), f);
            break;
        case 1:
            vpdimg::getPowerFru(p, img.size(), f);
            break;
        case 2:
            vpdimg::getMtms(p, img.size(), m);
            break;
        default:
            vpdimg::getCECMtms(p, img.size(), m);
            break;
    }
    return 0;
}
