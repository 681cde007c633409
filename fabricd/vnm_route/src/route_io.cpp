#include "vnm_route/route_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
constexpr unsigned char DELTA_CORR = 7, READ_CORR = 9;
constexpr unsigned MLT_READ_REGS[] = {52, 68, MLT_REGISTER};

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

// A range of entries of one subtable or of the path table.
bool rangeRefused(const char* who, int index, int amt) {
    if (index >= 0 && amt >= 0 && index + amt <= routeIO::TABLE_ENTRIES) return false;
    RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, t::IO_BAD_SIZE, who, index + amt, routeIO::TABLE_ENTRIES);
    return true;
}

// Reads n words from `offset` of a table in loads, the whole of it
// framed by an open for reading and a close that drops nothing.
int readTable(const char* who, loc_id_t loc, unsigned table, unsigned offset, int n,
              unsigned char corr, unsigned char closeCorr, bool openFailIsZero) {
    int rc = pktRt.OpenReadTable(loc, table, corr);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_UP_OPEN_FAILED, who, rc, errno);
        return openFailIsZero ? 0 : rc;
    }
    int nloads = 0, last = 0;
    routeIO::loads(n, nloads, last);
    for (int l = 0; l < nloads; ++l) {
        const int entries = l == nloads - 1 ? last : routeIO::LOAD_ENTRIES;
        pktRt.ReadTableEntries(loc, table, offset, unsigned(entries) * 8, corr);
        offset += unsigned(entries) * 8;
    }
    rc = pktRt.CloseTableEntries(loc, table, routeIO::CLOSE_READ, closeCorr, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_UP_CLOSE_FAILED, who, rc, errno);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_UP_DONE, who, rc);
    return rc;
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

// ------------------------------------------------------------------ deltas

int routeIO::downloadDeltaRoutes(loc_id_t loc, std::vector<uint64_t> regs, std::vector<int> indices,
                                 int amt, unsigned char origin, unsigned char commit) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_DR_NOT_SNM);
        return 0;
    }
    if (indices.size() == 1)
        RT_TRACE(RT_COMMENTS, loc, t::IO_DR_START_ONE, int(regs.size()), indices.front(),
                 int(origin), int(commit));
    else
        RT_TRACE(RT_COMMENTS, loc, t::IO_DR_START, int(regs.size()), int(indices.size()),
                 int(origin), int(commit));
    const size_t per = size_t(amt > 0 ? amt : 0) * indices.size() * 4;
    if (per == 0 || regs.size() % per != 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, "%s", t::IO_DR_DISPROPORTIONAL);
        return -1;
    }
    RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_DR_PROPORTIONAL);
    for (int index : indices)
        if (rangeRefused("downloadDeltaRoutes", index, amt)) return RC_BAD_SIZE;
    const bool flash = origin == 1 && commit == 3;
    unsigned table = 0;
    int rc = 0;
    if (origin == 2) {
        table = ROUTE_DELTA_TABLE;
        rc = pktRt.OpenWriteTable(loc, table, 0, ROUTE_TABLE_BYTES, commit, DELTA_CORR, 0);
    } else if (origin == 1) {
        table = ROUTE_TABLE;
        rc = pktRt.OpenWriteTable(loc, table, 0, ROUTE_TABLE_BYTES, OPEN_FULL, DELTA_CORR, 0);
    }
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_DR_OPEN_FAILED, rc, errno);
        return rc;
    }
    unsigned char buf[8 * LOAD_ENTRIES];
    for (size_t k = 0; k < indices.size(); ++k)
        for (int j = 0; j < 4; ++j) {
            unsigned offset = (unsigned(j) * TABLE_ENTRIES + unsigned(indices[k])) * 8;
            RT_TRACE(RT_COMMENTS, loc, t::IO_DR_PAYLOAD, int(offset));
            int nloads = 0, last = 0;
            loads(amt, nloads, last);
            size_t at = (4 * k + size_t(j)) * size_t(amt);
            for (int l = 0; l < nloads; ++l) {
                const int entries = l == nloads - 1 ? last : LOAD_ENTRIES;
                std::memset(buf, 0, sizeof buf);
                for (int e = 0; e < entries; ++e, ++at) {
                    RT_LOG(loc, t::IO_DR_WORD, j, indices[k],
                           static_cast<unsigned long long>(regs[at]));
                    putWord(buf + 8 * e, regs[at]);
                }
                if (table != 0) {
                    const int wrc = pktRt.WriteTableEntries(
                        loc, table, offset, unsigned(entries) * 8, buf, DELTA_CORR, 0);
                    if (wrc != 0) RT_TRACE(RT_COMMENTS, loc, t::IO_ROUTE_WRITE_RC, wrc);
                }
                offset += unsigned(entries) * 8;
            }
        }
    if (table != 0) {
        rc = pktRt.CloseTableEntries(loc, table, CLOSE_COMMIT, DELTA_CORR, 0);
        if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_DR_CLOSE_FAILED, rc, errno);
    }
    pktRt.QueueRequests(0);
    if (flash)
        for (int index : indices)
            for (int j = 0; j < 4; ++j) updateHWfromFlash(loc, 0, j * TABLE_ENTRIES + index, amt);
    RT_TRACE(RT_COMMENTS, loc, t::IO_DR_DONE, rc);
    return rc;
}

int routeIO::downloadDeltaPaths(loc_id_t loc, std::vector<uint64_t> regs, int index) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_DP_NOT_SNM);
        return 0;
    }
    RT_TRACE(RT_COMMENTS, loc, t::IO_DP_START, int(regs.size()), index);
    const int m = int(regs.size());
    if (rangeRefused("downloadDeltaPaths", index, m)) return RC_BAD_SIZE;
    int rc = pktRt.OpenWriteTable(loc, PATH_DELTA_TABLE, unsigned(index) * 8, unsigned(m) * 8,
                                  OPEN_DELTA, DELTA_CORR, 0);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_DP_OPEN_FAILED, rc, errno);
        return rc;
    }
    int nloads = 0, last = 0;
    loads(m, nloads, last);
    unsigned char buf[8 * LOAD_ENTRIES];
    unsigned offset = 0;
    int at = 0;
    for (int l = 0; l < nloads && m > 0; ++l) {
        const int entries = l == nloads - 1 ? last : LOAD_ENTRIES;
        std::memset(buf, 0, sizeof buf);
        for (int e = 0; e < entries; ++e, ++at) {
            RT_LOG(loc, t::IO_DP_WORD, index + at,
                   static_cast<unsigned long long>(regs[size_t(at)]));
            putWord(buf + 8 * e, regs[size_t(at)]);
        }
        const int wrc = pktRt.WriteTableEntries(loc, PATH_DELTA_TABLE, offset,
                                                unsigned(entries) * 8, buf, DELTA_CORR, 0);
        if (wrc != 0) RT_TRACE(RT_COMMENTS, loc, t::IO_PATH_WRITE_RC, wrc);
        offset += unsigned(entries) * 8;
    }
    rc = pktRt.CloseTableEntries(loc, PATH_DELTA_TABLE, CLOSE_COMMIT, DELTA_CORR, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_DP_CLOSE_FAILED, rc, errno);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_DP_DONE, rc);
    return rc;
}

// ------------------------------------------------------------------ uploads

int routeIO::uploadDeltas(loc_id_t loc, int index, int table, int sub, int amt,
                          unsigned char corr) {
    RT_TRACE(RT_COMMENTS, loc, VNM_Glob::isaSNM() ? t::IO_UD_SNM : t::IO_UD_NOT_SNM, index, amt);
    if (sub > 3 || sub < 0) {
        RT_TRACE(RT_COMMENTS, loc, t::IO_UD_SUBTABLE, sub);
        return -1;
    }
    unsigned id = 0;
    if (table == 0) {
        RT_TRACE(RT_COMMENTS, loc, t::IO_UD_ROUTE, sub);
        id = ROUTE_DELTA_TABLE;
    } else if (table == 1) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_UD_PATH);
        id = PATH_DELTA_TABLE;
    } else {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_UD_UNSUPPORTED);
        return -1;
    }
    if (rangeRefused("uploadDeltas", index, amt)) return RC_BAD_SIZE;
    int rc = pktRt.OpenReadTable(loc, id, READ_CORR);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_UD_OPEN_FAILED, rc, errno);
        return rc;
    }
    // Every load of a route subtable lies in that subtable.
    unsigned offset = unsigned(index) * 8 + (table == 0 ? unsigned(sub) * SUBTABLE_BYTES : 0);
    int nloads = 0, last = 0;
    loads(amt, nloads, last);
    for (int l = 0; l < nloads; ++l) {
        const int entries = l == nloads - 1 ? last : LOAD_ENTRIES;
        pktRt.ReadTableEntries(loc, id, offset, unsigned(entries) * 8, corr);
        offset += unsigned(entries) * 8;
    }
    rc = pktRt.CloseTableEntries(loc, id, CLOSE_READ, READ_CORR, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_UD_CLOSE_FAILED, rc, errno);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_UD_DONE, rc);
    return rc;
}

// The close of a manual upload carries the reading correlator: with 0 its
// reply would count as a step of the adapter's own download.
int routeIO::uploadRoutes(loc_id_t loc, int n, int sub) {
    if (sizeRefused("uploadRoutes", n) || sub < 0 || sub > 3) return RC_BAD_SIZE;
    return readTable("uploadRoutes", loc, ROUTE_TABLE, unsigned(sub) * SUBTABLE_BYTES, n, 0,
                     READ_CORR, false);
}

int routeIO::uploadPaths(loc_id_t loc, int n) {
    RT_TRACE(RT_COMMENTS, loc, VNM_Glob::isaSNM() ? t::IO_UP_PATHS_SNM : t::IO_UP_PATHS_NOT_SNM, n);
    if (sizeRefused("uploadPaths", n)) return RC_BAD_SIZE;
    return readTable("uploadPaths", loc, PATH_TABLE, 0, n, 0, READ_CORR, true);
}

int routeIO::uploadMPflags(loc_id_t loc, int which) {
    RT_TRACE(RT_COMMENTS, loc, "%s", VNM_Glob::isaSNM() ? t::IO_UMP_SNM : t::IO_UMP_NOT_SNM);
    int rc = pktRt.OpenReadTable(loc, MPFLAGS_TABLE, 0);
    if (rc < 0) {
        RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_UMP_OPEN_FAILED, rc, errno);
        return rc;
    }
    const int rrc = pktRt.ReadTableEntries(loc, MPFLAGS_TABLE,
                                           which == 0 ? ROUTE_FLAGS_AT : PATH_FLAGS_AT, 32, 0);
    if (rrc != 0) RT_TRACE(RT_COMMENTS, loc, t::IO_UMP_READ_RC, rrc);
    rc = pktRt.CloseTableEntries(loc, MPFLAGS_TABLE, CLOSE_READ, READ_CORR, 0);
    if (rc < 0) RT_TRACE(RT_SOFTWARE_ERR, loc, t::IO_UMP_CLOSE_FAILED, rc, errno);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_UMP_DONE, rc);
    return rc;
}

int routeIO::uploadMLT(loc_id_t loc) {
    RT_TRACE(RT_COMMENTS, loc, "%s", VNM_Glob::isaSNM() ? t::IO_UMLT_SNM : t::IO_UMLT_NOT_SNM);
    std::vector<unsigned int> regs(std::begin(MLT_READ_REGS), std::end(MLT_READ_REGS));
    const int rc = pktRt.SwJtagRead(loc, ALL_CHIPS, std::move(regs), 0, 0);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_UMLT_DONE, rc);
    return rc;
}

int routeIO::uploadBcast(loc_id_t loc, int) {
    if (!VNM_Glob::isaSNM()) {
        RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_UBCAST_NOT_SNM);
        return 0;
    }
    RT_TRACE(RT_COMMENTS, loc, "%s", t::IO_UBCAST_START);
    int rc = 0;
    for (unsigned reg : BCAST_REGS) rc = pktRt.AccessSCOMRegister(loc, 0, reg, 0ULL, 0ULL, 0, 0);
    pktRt.QueueRequests(0);
    RT_TRACE(RT_COMMENTS, loc, t::IO_UBCAST_DONE, rc);
    return rc;
}

// ------------------------------------------------------------------ test input files

int routeIO::wordsFromFile(const char* path, bool routes, std::vector<uint64_t>& regs, int& count) {
    const char* refused = routes ? t::IO_ROUTES_FILE_REFUSED : t::IO_PATHS_FILE_REFUSED;
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, refused, path, "a symbolic link");
            return -1;
        }
        RT_TRACE(RT_COMMENTS, loc_id_t{},
                 routes ? t::IO_ROUTES_CANNOT_OPEN : t::IO_PATHS_CANNOT_OPEN, path);
        return -1;
    }
    struct stat st {};
    const char* why = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a plain file";
    else if (st.st_uid != 0 && st.st_uid != ::geteuid())
        why = "owned by another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = "writable by group or others";
    if (why != nullptr) {
        ::close(fd);
        RT_TRACE(RT_SOFTWARE_ERR, loc_id_t{}, refused, path, why);
        return -1;
    }
    FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        RT_TRACE(RT_COMMENTS, loc_id_t{},
                 routes ? t::IO_ROUTES_CANNOT_OPEN : t::IO_PATHS_CANNOT_OPEN, path);
        return -1;
    }
    int n = 0;
    char tok[64];
    while (std::fscanf(f, "%63s", tok) == 1) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long w = std::strtoull(tok, &end, 16);
        if (end == tok || *end != '\0' || errno != 0 || tok[0] == '-' || tok[0] == '+') break;
        regs.push_back(w);
        ++n;
    }
    std::fclose(f);
    count = n;
    RT_TRACE(RT_COMMENTS, loc_id_t{}, routes ? t::IO_ROUTES_READ : t::IO_PATHS_READ, n);
    return 0;
}

int routeIO::getRoutesFromFile(std::vector<uint64_t>& regs, int& count) {
    return wordsFromFile(t::IO_FILE_ROUTES, true, regs, count);
}

int routeIO::getPathsFromFile(std::vector<uint64_t>& regs, int& count) {
    return wordsFromFile(t::IO_FILE_PATHS, false, regs, count);
}
