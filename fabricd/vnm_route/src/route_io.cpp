#include "vnm_route/route_io.h"

#include <cerrno>
#include <cstring>

#include "route_texts.h"
#include "vnm/pktlib.h"
#include "vnm/vnm_glob.h"
#include "vnm_route/path_generator.h"
#include "vnm_route/route_adapter.h"
#include "vnm_route/route_logging.h"

namespace t = route_text;

namespace {

constexpr unsigned ROUTE_TABLE_BYTES = 0x8000, PATH_TABLE_BYTES = 0x2000;
constexpr unsigned SUBTABLE_BYTES = 8 * routeIO::TABLE_ENTRIES;
// Where the MP-flag words of adapter c lie in table 3.
constexpr unsigned ROUTE_FLAGS_AT = 48, PATH_FLAGS_AT = 112;
constexpr unsigned MLT_REGISTER = 146;
constexpr unsigned char ALL_CHIPS = 0xFF;
constexpr unsigned BCAST_REGS[] = {0x28840, 0x28850, 0x28860, 0x28870};
constexpr unsigned MP_AVAIL_REG = 0x6050;
constexpr unsigned long long MP_AVAIL_BIT = 0x1000000000000000ULL;

// A route or path word as the adapter reads it: most significant byte first.
void putWord(unsigned char* at, uint64_t w) {
    PktLib::EndianConvert(&w, "h");
    std::memcpy(at, &w, 8);
}

bool flashFollowUp(unsigned char corr) { return corr == 3 || corr == 25; }

// A size the tables cannot hold is refused before anything is built.
bool sizeRefused(const char* who, int n) {
    if (n >= 0 && n <= routeIO::TABLE_ENTRIES) return false;
    RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::IO_BAD_SIZE, who, n, routeIO::TABLE_ENTRIES);
    return true;
}

}  // namespace

void routeIO::loads(int n, int& count, int& last) {
    if (n <= LOAD_ENTRIES) {
        count = 1;
        last = n;
        return;
    }
    count = (n + LOAD_ENTRIES - 1) / LOAD_ENTRIES;
    last = n % LOAD_ENTRIES == 0 ? LOAD_ENTRIES : n % LOAD_ENTRIES;
}

int routeIO::downloadRoutes(AdapterRoutes* routes, loc_id_t loc, int n, unsigned char corr,
                            int& count) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_ROUTES_NOT_SNM);
        return 0;
    }
    if (sizeRefused("downloadRoutes", n) || routes == nullptr) return RC_BAD_SIZE;
    RT_TRACE(RT_COMMENTS, loc, t::IO_ROUTES_START, n, unsigned(corr));
    count = 0;
    int rc = pktRt.OpenWriteTable(loc, ROUTE_TABLE, 0, ROUTE_TABLE_BYTES, OPEN_FULL, corr, 0);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_ROUTES_OPEN_FAILED, rc, errno);
        return rc;
    }
    ++count;
    int nloads = 0, last = 0;
    loads(n, nloads, last);
    unsigned char buf[8 * LOAD_ENTRIES];
    for (int sub = 0; sub < 4; ++sub) {
        RT_TRACE(RT_COMMENTS, loc, t::IO_ROUTE_LOADS, nloads, last, sub);
        const int set = (sub + 3) % 4;
        int dest = 0;
        for (int l = 0; l < nloads; ++l) {
            const int entries = l == nloads - 1 ? last : LOAD_ENTRIES;
            std::memset(buf, 0, sizeof buf);
            const int first = dest;
            for (int e = 0; e < entries; ++e, ++dest) {
                const uint64_t w = routes->getRoute(dest, set);
                RT_LOG(loc, t::IO_ROUTE_WORD, int(routes->adapt_id), dest,
                       static_cast<unsigned long long>(w));
                putWord(buf + 8 * e, w);
            }
            const unsigned offset = unsigned(sub) * SUBTABLE_BYTES + unsigned(first) * 8;
            RT_LOG(loc, t::IO_ROUTE_PAYLOAD, int(offset), entries * 8);
            int wrc = pktRt.WriteTableEntries(loc, ROUTE_TABLE, offset, unsigned(entries) * 8, buf,
                                              corr, 0);
            ++count;
            if (wrc != 0) RT_TRACE(RT_COMMENTS, loc, t::IO_ROUTE_WRITE_RC, wrc);
        }
    }
    rc = pktRt.CloseTableEntries(loc, ROUTE_TABLE, CLOSE_COMMIT, corr, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_ROUTES_CLOSE_FAILED, rc, errno);
    ++count;
    pktRt.QueueRequests(0);
    if (flashFollowUp(corr))
        for (int index : {0, 1024, 2048, 3072}) updateHWfromFlash(loc, 0, index, n);
    RT_TRACE(RT_COMMENTS, loc, t::IO_ROUTES_DONE, rc);
    return rc;
}

int routeIO::downloadPaths(PathTable* paths, loc_id_t loc, int n, unsigned char corr, int& count) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_PATHS_NOT_SNM);
        return 0;
    }
    if (sizeRefused("downloadPaths", n) || paths == nullptr) return RC_BAD_SIZE;
    RT_TRACE(RT_COMMENTS, loc, t::IO_PATHS_START, unsigned(corr));
    count = 0;
    int rc = pktRt.OpenWriteTable(loc, PATH_TABLE, 0, PATH_TABLE_BYTES, OPEN_FULL, corr, 0);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_PATHS_OPEN_FAILED, rc, errno);
        return rc;
    }
    ++count;
    int nloads = 0, last = 0;
    loads(n, nloads, last);
    RT_TRACE(RT_COMMENTS, loc, t::IO_PATH_LOADS, nloads, last);
    unsigned char buf[8 * LOAD_ENTRIES];
    int dest = 0;
    for (int l = 0; l < nloads; ++l) {
        const int entries = l == nloads - 1 ? last : LOAD_ENTRIES;
        std::memset(buf, 0, sizeof buf);
        const int first = dest;
        for (int e = 0; e < entries; ++e, ++dest) {
            const uint64_t w = paths->getPath(dest);
            RT_LOG(loc, t::IO_PATH_WORD, dest, static_cast<unsigned long long>(w));
            putWord(buf + 8 * e, w);
        }
        RT_LOG(loc, t::IO_PATH_PAYLOAD, first * 8);
        int wrc = pktRt.WriteTableEntries(loc, PATH_TABLE, unsigned(first) * 8,
                                          unsigned(entries) * 8, buf, corr, 0);
        ++count;
        if (wrc != 0) RT_TRACE(RT_COMMENTS, loc, t::IO_PATH_WRITE_RC, wrc);
    }
    rc = pktRt.CloseTableEntries(loc, PATH_TABLE, CLOSE_COMMIT, corr, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_PATHS_CLOSE_FAILED, rc, errno);
    ++count;
    pktRt.QueueRequests(0);
    if (flashFollowUp(corr)) updateHWfromFlash(loc, 1, 0, n);
    RT_TRACE(RT_COMMENTS, loc, t::IO_PATHS_DONE, rc);
    return rc;
}

int routeIO::downloadMPflags(loc_id_t loc, int value, int which, unsigned char corr) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_MPFLAGS_NOT_SNM);
        return 0;
    }
    RT_TRACE(RT_COMMENTS, loc, which == 0 ? t::IO_MPFLAGS_ROUTE : t::IO_MPFLAGS_PATH,
             int(loc.chip));
    const unsigned at = (which == 0 ? ROUTE_FLAGS_AT : PATH_FLAGS_AT) + 4u * loc.chip;
    int rc = pktRt.OpenWriteTable(loc, MPFLAGS_TABLE, at, 4, OPEN_FULL, corr, 0);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_MPFLAGS_OPEN_FAILED, rc, errno);
        return rc;
    }
    // The word as it lies in memory on the console: least significant first.
    const uint32_t v = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    int wrc = pktRt.WriteTableEntries(loc, MPFLAGS_TABLE, 0, 4, bytes, corr, 0);
    if (wrc != 0) RT_TRACE(RT_COMMENTS, loc, t::IO_MPFLAGS_WRITE_RC, wrc);
    rc = pktRt.CloseTableEntries(loc, MPFLAGS_TABLE, CLOSE_COMMIT, corr, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_MPFLAGS_CLOSE_FAILED, rc, errno);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_MPFLAGS_DONE, rc);
    return rc;
}

int routeIO::downloadMLT(loc_id_t loc, std::vector<unsigned int> words) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_MLT_NOT_SNM);
        return 0;
    }
    RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_MLT_START);
    int rc = pktRt.SwJtagMulti(loc, ALL_CHIPS, MLT_REGISTER, std::move(words), 0, 0);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_MLT_DONE, rc);
    return rc;
}

int routeIO::downloadBcast(loc_id_t loc, unsigned long long value, int) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_BCAST_NOT_SNM);
        return 0;
    }
    RT_TRACE(RT_COMMENTS, loc, t::IO_BCAST_START, value);
    // The eight data bytes as the value lies in memory.
    unsigned char data[8], mask[8];
    for (int i = 0; i < 8; ++i) {
        data[i] = static_cast<unsigned char>(value >> (8 * i));
        mask[i] = 0xFF;
    }
    int rc = 0;
    for (unsigned reg : BCAST_REGS) rc = pktRt.AccessSCOMRegister(loc, 1, reg, data, mask, 0, 0);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_BCAST_DONE, rc);
    return rc;
}

int routeIO::setMPavail(loc_id_t loc) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_MPAVAIL_NOT_SNM);
        return 0;
    }
    RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_MPAVAIL_START);
    int rc = pktRt.AccessSCOMRegister(loc, 2, MP_AVAIL_REG, MP_AVAIL_BIT, MP_AVAIL_BIT, 0, 0);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_MPAVAIL_DONE, rc);
    return rc;
}

int routeIO::updateHWfromFlash(loc_id_t loc, int which, int index, int amt) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_FLASH_NOT_SNM);
        return 0;
    }
    RT_TRACE(RT_COMMENTS, loc, which == 0 ? t::IO_FLASH_ROUTES : t::IO_FLASH_PATHS, index, amt);
    const unsigned table = which == 0 ? ROUTE_TABLE : PATH_TABLE;
    constexpr unsigned char kFlash = 19;
    int rc = pktRt.OpenWriteTable(loc, table, unsigned(index) * 8, unsigned(amt) * 8, OPEN_DELTA,
                                  kFlash, 0);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_FLASH_OPEN_FAILED, rc, errno);
        return rc;
    }
    rc = pktRt.CloseTableEntries(loc, table, CLOSE_COMMIT, kFlash, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_FLASH_CLOSE_FAILED, rc, errno);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_FLASH_DONE, rc);
    return rc;
}
