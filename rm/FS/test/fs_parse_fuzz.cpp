// The harvest's readers over any bytes: the superblock probe, the partition
// list and the mount tables never read past what they were given, and what
// they keep stays within the widths the harvest's records have.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FsHarvest.h"
#include "FsTrace.h"

namespace fsharvest {
// The daemon's trace is not there: its lines are formatted and dropped, so
// the formats are fuzzed too.
void harvestTrace(unsigned int, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
}
}  // namespace fsharvest

using namespace fsharvest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exact-size copies, so that a read past the block is seen.
    std::vector<uint8_t> ext(data, data + (size < kExtSuperSize ? size : kExtSuperSize));
    std::vector<uint8_t> reiser(data, data + (size < kReiserSuperSize ? size : kReiserSuperSize));
    Superblock sb = probeSuperblock(ext.data(), ext.size(), reiser.data(), reiser.size());
    if (sb.state == nullptr || sb.errors == nullptr || strlen(sb.state) > 15) abort();

    std::string text(reinterpret_cast<const char*>(data), size);
    for (const MountLine& l : parseMountTable(text)) {
        if (l.device.size() > kMaxDeviceField || l.mountPoint.size() > kMaxMountPointField ||
            l.type.size() > kMaxTypeField || l.options.size() > kMaxOptionsField ||
            !isServedType(l.type) || l.dump < 0 || l.pass < 0)
            abort();
        hasOption(l.options, "nosuid");
    }
    for (const std::string& device : listPartitionDevices(text)) {
        if (device.size() > kMaxDeviceField || device.compare(0, 5, "/dev/") != 0 ||
            device.find("..") != std::string::npos || device.back() < '0' || device.back() > '9')
            abort();
    }
    return 0;
}
