#include "vnm_route/route_mlt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "route_texts.h"
#include "vnm_route/route_logging.h"

namespace t = route_text;

namespace {

struct Row {
    Topology_t top;
    int level;
    uint32_t value;
};

constexpr Row kEntries[] = {
    {TOP_16, 1, 0x8000ff80},   {TOP_16, 2, 0x80000878},   {TOP_32, 1, 0x8000ff80},
    {TOP_32, 2, 0x8010fc78},   {TOP_48, 1, 0x8000ff80},   {TOP_48, 2, 0x8010fe78},
    {TOP_64, 1, 0x8000ff80},   {TOP_64, 21, 0x8010fc00},  {TOP_64, 22, 0x8010fa00},
    {TOP_64, 23, 0x8010f900},  {TOP_64, 24, 0x8010f880},  {TOP_64, 3, 0x801f0000},
    {TOP_128, 1, 0x8000ff80},  {TOP_128, 21, 0x8010fc00}, {TOP_128, 22, 0x8010fa00},
    {TOP_128, 23, 0x8010f900}, {TOP_128, 24, 0x8010f880}, {TOP_128, 3, 0x801f8f80},
    {TOP_256, 11, 0x8000cf80}, {TOP_256, 12, 0x80003f80}, {TOP_256, 21, 0x8010fc00},
    {TOP_256, 22, 0x8010f900}, {TOP_256, 23, 0x8010fa00}, {TOP_256, 24, 0x8010f880},
    {TOP_256, 31, 0x8010af80}, {TOP_256, 32, 0x80000fd0}, {TOP_512, 11, 0x80008f80},
    {TOP_512, 12, 0x80004f80}, {TOP_512, 13, 0x80002f80}, {TOP_512, 14, 0x80001f80},
    {TOP_512, 21, 0x8010fc00}, {TOP_512, 22, 0x8010f900}, {TOP_512, 23, 0x8010fa00},
    {TOP_512, 24, 0x8010f880}, {TOP_512, 31, 0x8010ff80}, {TOP_512, 32, 0x80000ff8},
};

constexpr int NONE = -1;

// The odd and even rule of the two largest sizes.
void oddEven(unsigned swt, int (&L)[8]) {
    for (int& l : L) l = 31;
    if (swt % 2 == 0)
        L[3] = 32;
    else
        L[4] = 32;
}

}  // namespace

void MltGeneration::generateMltEntries() {
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::MLT_ENTRY, int(topology));
    if (topology < TOP_16 || topology > TOP_512) {
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, "%s", t::MLT_BAD_TOPOLOGY);
        return;
    }
    for (const Row& r : kEntries)
        if (r.top == topology) mlt_entry.push_back({r.level, r.value});
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::MLT_RETURN, int(mlt_entry.size()));
}

void MltGeneration::createBcastRegValue() {
    bcastreg_port0 = 0;
    bcastreg_port1 = 0x0000100000000000ull;
}

void MltGeneration::getMltEntry(unsigned short swt, std::vector<unsigned int>& out) const {
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::GET_MLT_ENTRY, int(swt));
    int L[8];
    for (int& l : L) l = NONE;
    auto lowHigh = [&L](int low, int high) {
        for (int k = 0; k < 4; ++k) L[k] = low, L[k + 4] = high;
    };
    switch (topology) {
        case TOP_16:
        case TOP_32:
        case TOP_48:
            lowHigh(2, 1);
            break;
        case TOP_64:
            if (swt <= 2)
                lowHigh(3, 3);
            else if (swt <= 6)
                lowHigh(1, 21 + (swt - 3));
            else
                lowHigh(1, NONE);
            break;
        case TOP_128:
            if (swt <= 4)
                lowHigh(3, 3);
            else if (swt <= 12)
                lowHigh(1, 21 + (swt - 5) % 4);
            else
                lowHigh(1, NONE);
            break;
        case TOP_256: {
            static constexpr int high[8] = {21, 22, 21, 22, 23, 24, 23, 24};
            if (swt <= 8)
                oddEven(swt, L);
            else if (swt <= 24)
                lowHigh(1, high[(swt - 9) % 8]);
            else
                lowHigh(1, NONE);
            break;
        }
        case TOP_512:
            if (swt <= 16)
                oddEven(swt, L);
            else if (swt <= 48)
                lowHigh(11 + ((swt - 17) % 8) / 2,
                        swt <= 32 ? (swt % 2 ? 21 : 22) : (swt % 2 ? 23 : 24));
            break;
        default:
            RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::GET_MLT_UNSUPPORTED, int(topology));
            break;
    }
    for (int level : L) {
        if (level == NONE) continue;
        for (const MltEntry& e : mlt_entry)
            if (e.level == level) {
                out.push_back(e.reg_value);
                break;
            }
    }
    RT_TRACE(RT_COMMENTS, loc_id_t{}, t::GET_MLT_RETURN, int(out.size()));
}

void MltGeneration::dumpMltEntries() {
    int fd = ::open(t::MLT_DUMP_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return;
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        return;
    }
    generateMltEntries();
    createBcastRegValue();
    const std::string stars(46, '*');
    std::fprintf(f, "\n%s%llu\n\n%s%llu\n\n%s\n", t::MLT_DUMP_PORT0,
                 static_cast<unsigned long long>(bcastreg_port0), t::MLT_DUMP_PORT1,
                 static_cast<unsigned long long>(bcastreg_port1), stars.c_str());
    for (const MltEntry& e : mlt_entry) {
        std::string bits;
        for (int b = 31; b >= 0; --b) bits += (e.reg_value >> b) & 1u ? '1' : '0';
        std::fprintf(f, "%s%d%s%x\n%s%d%s%s\n%s\n", t::MLT_DUMP_LEVEL, e.level, t::MLT_DUMP_VALUE,
                     e.reg_value, t::MLT_DUMP_LEVEL, e.level, t::MLT_DUMP_VALUE, bits.c_str(),
                     stars.c_str());
    }
    std::fclose(f);
}
