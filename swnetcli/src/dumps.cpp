// The device, link and network table dumps: one line per row, for the
// console's programs to parse.
#include <cstdio>
#include <vector>

#include "ExtClnt.h"
#include "swnetcli_texts.h"

namespace t = swnet_text;
using namespace swnet;

namespace {

void print_devices(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const DeviceRecord r = DeviceRecord::decode(p + i * DEVICE_RECORD);
        const loc_id_t& d = r.dev_id;
        std::printf("%u %u %s%u 0x%x %u %u %u 0x%x\n", unsigned(d.frame), unsigned(d.uid),
                    d.type == SMA ? "SMA " : "SW_CHIP ", unsigned(d.chip), r.pid,
                    unsigned(d.network), unsigned(d.plane), r.status, r.dev_errbits);
    }
}

void print_links(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const LinkRecord r = LinkRecord::decode(p + i * LINK_RECORD);
        const loc_id_t &a = r.lnk_id, &b = r.neighbor_id;
        std::printf("%u %u %u %u %u %u %u %u %u %u 0x%x\n", unsigned(a.frame), unsigned(a.uid),
                    unsigned(a.chip), r.port, unsigned(r.riser), r.neighbor_port, unsigned(b.chip),
                    unsigned(b.frame), unsigned(b.uid), r.status, r.link_errbits);
    }
}

// One line per network, in the order each network first occurs: the first
// record whole, each field followed by a blank, then the plane counts of the
// network's other records.
void print_networks(const uint8_t* p, size_t n) {
    std::vector<NetworkRecord> left;
    left.reserve(n);
    for (size_t i = 0; i < n; ++i) left.push_back(NetworkRecord::decode(p + i * NETWORK_RECORD));
    std::vector<bool> done(n, false);
    for (size_t i = 0; i < n; ++i) {
        if (done[i]) continue;
        const NetworkRecord& r = left[i];
        std::printf("%u %u %u %u %u %u ", r.network, r.num_planes, r.plane_id, r.num_ISBs,
                    r.num_NSBs, r.num_endpoints);
        const char* sep = "";
        for (size_t j = i + 1; j < n; ++j) {
            if (done[j] || left[j].network != r.network) continue;
            done[j] = true;
            const NetworkRecord& s = left[j];
            // A network has two planes at most; a third record of one
            // network still stays apart from the second.
            std::printf("%s%u %u %u %u", sep, s.plane_id, s.num_ISBs, s.num_NSBs, s.num_endpoints);
            sep = " ";
        }
        std::printf("\n");
    }
}

}  // namespace

// The common course of the three dumps after the entry trace.  `quiet`: the
// link dump traces no failed read.
int ExtClnt::dumpTable(const char* label, const char* entry, uint8_t code, size_t record,
                       const char* empty_text, bool quiet, void (*print)(const uint8_t*, size_t)) {
    swnet_trace(label, __FILE__, __LINE__, entry, label);
    HangUp g{*this};
    if (ask(label, hostname, code, 0, t::WRITE_HEADER, quiet ? nullptr : t::READ_HEADER) != 0)
        return RC_NO_ANSWER;
    const size_t length = reply.hw.length;
    if (length == 4) {
        // The not-ready answer, or another code the manager sends alone
        // (53: a table too large for the length field): it is the result.
        int32_t rc = 0;
        if (!receiveWord(label, rc, quiet ? nullptr : t::READ_RECORDS)) return RC_NO_ANSWER;
        SWNET_TRACE(label, t::NOT_READY, label);
        return rc;
    }
    if (length == 0) {
        SWNET_TRACE(label, empty_text, label);
        return 0;
    }
    const size_t records = length / record;
    std::vector<uint8_t> data(records * record);
    if (!data.empty() && !receive(label, data.data(), static_cast<int>(data.size()),
                                  quiet ? nullptr : t::READ_RECORDS))
        return RC_NO_ANSWER;
    print(data.data(), records);
    return 0;
}

int ExtClnt::dumpDeviceTable() {
    return dumpTable(t::L_DEVICES, t::ENTRY_NL, EXT_DEVICE_TABLE, DEVICE_RECORD, t::DEVICES_EMPTY,
                     false, print_devices);
}

int ExtClnt::dumpLinkTable() {
    return dumpTable(t::L_LINKS, t::ENTRY, EXT_LINK_TABLE, LINK_RECORD, t::LINKS_EMPTY, true,
                     print_links);
}

int ExtClnt::dumpNetworkTable() {
    return dumpTable(t::L_NETWORKS, t::ENTRY_NL, EXT_NETWORK_TABLE, NETWORK_RECORD,
                     t::NETWORKS_EMPTY, false, print_networks);
}
