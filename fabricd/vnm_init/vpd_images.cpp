/*
 * Decodes raw VPD bytes into machine type and serial records or FRU stanzas, and reports through
 * an optional trace callback. The MTMS and power FRU readers take text from fixed offsets, while
 * the switch FRU reader walks tagged, length-prefixed resources. An empty image, or one starting
 * with 0xFF, gives NO_VPD and leaves the output object untouched. A checksum mismatch still fills
 * the fields, so the caller has to look at the return code before relying on them. The trace
 * pointer is the only state kept between calls.
 */
#include "vpd_images.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "init_texts.h"

namespace vt = vpd_text;

namespace vpdimg {

namespace {

// Null until setTrace is called; while it is null the readers work as usual but report nothing.
TraceFn g_trace = nullptr;

void trace(const char* entity, unsigned line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void trace(const char* entity, unsigned line, const char* fmt, ...) {
    // Tested first so that no formatting is done without a receiver. A message longer than 255
    // characters is cut to fit buf.
    if (g_trace == nullptr) return;
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_trace(entity, line, buf);
}

// Bytes [from, from + n) of the image as text up to the first NUL; the part
// outside the image is not read.
std::string text(const uint8_t* data, size_t len, size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n && i < len && data[i] != 0; ++i)
        s.push_back(static_cast<char>(data[i]));
    return s;
}

// serial_at is the only difference between the two callers: 8 puts the serial right behind the
// eight type-model bytes, 9 skips one byte between them. An image too short for a field gives a
// shortened or empty string, and the result is still 0.
int readMtms(const char* entity, const uint8_t* data, size_t len, mtms& ts, size_t serial_at) {
    if (len == 0 || data[0] == 0xFF) {
        trace(entity, __LINE__, vt::NO_VPD, entity);
        return NO_VPD;
    }
    ts.setTM(text(data, len, 0, 8).c_str());
    ts.setSE(text(data, len, serial_at, 7).c_str());
    trace(entity, __LINE__, vt::MTMS, entity, ts.getTM().c_str(), ts.getSE().c_str());
    return 0;
}

// The bytes the power FRU's checksum covers.
bool selected(size_t i) {
    return i <= 36 || (i >= 101 && i <= 103) || (i >= 108 && i <= 131) || (i >= 156 && i <= 177) ||
           (i >= 228 && i <= 229);
}

void traceFru(const char* entity, unsigned line, const fru_stanza& f) {
    trace(entity, line, vt::FRU_INFO, entity, f.getCC().c_str(), f.getPN().c_str(),
          f.getEC().c_str(), f.getSN().c_str(), f.getFN().c_str());
}

}  // namespace

void setTrace(TraceFn fn) { g_trace = fn; }

int getMtms(const uint8_t* data, size_t len, mtms& ts) {
    return readMtms("getMtms", data, len, ts, 8);
}

int getCECMtms(const uint8_t* data, size_t len, mtms& ts) {
    return readMtms("getCECMtms", data, len, ts, 9);
}

int getPowerFru(const uint8_t* data, size_t len, fru_stanza& fru) {
    static const char* const kName = "getPowerFru";
    if (len == 0 || data[0] == 0xFF) {
        trace(kName, __LINE__, vt::NO_VPD, kName);
        return NO_VPD;
    }
    int rc = 0;
    if (len < IMAGE_SIZE) {
        // No checksum to compare with: the image cannot be trusted.
        trace(kName, __LINE__, vt::CUT_SHORT, kName, int(len), int(len));
        rc = BAD_CHECKSUM;
    } else {
        // The stored sum is big-endian. 254 bytes of at most 255 add up to no more than 64770, so
        // both sums fit 16 bits and need no modulo.
        const unsigned stored = unsigned(data[254]) << 8 | data[255];
        unsigned sel = 0, all = 0;
        for (size_t i = 0; i < 254; ++i) {
            all += data[i];
            if (selected(i)) sel += data[i];
        }
        // Either sum is accepted: the selected bytes alone or all 254. Only an image matching
        // neither is reported, with both computed values.
        if (sel != stored && all != stored) {
            trace(kName, __LINE__, vt::POWER_CHECKSUM, kName, stored, sel, all);
            rc = BAD_CHECKSUM;
        }
    }
    fru.setCC(text(data, len, 1, 4).c_str());
    fru.setPN(text(data, len, 5, 7).c_str());
    fru.setEC(text(data, len, 12, 10).c_str());
    fru.setSN(text(data, len, 22, 11).c_str());
    // The feature number is the part number behind a blank.
    fru.setFN((" " + text(data, len, 5, 7)).c_str());
    traceFru(kName, __LINE__, fru);
    return rc;
}

int getSwitchFru(const uint8_t* data, size_t len, fru_stanza& fru) {
    static const char* const kName = "getSwitchFru";
    if (len == 0 || data[0] == 0xFF) {
        trace(kName, __LINE__, vt::NO_VPD, kName);
        return NO_VPD;
    }
    // Every later bounds test, and the length that cut reports, uses this capped value.
    if (len > IMAGE_SIZE) len = IMAGE_SIZE;
    // One identifier string, then one keyword resource, then the end tag:
    // a tag byte met later (a stray tag, a "y" inside a value) is data.
    int rc = 0;
    size_t pos = 0;
    bool have_id = false;
    // Ends the walk at a truncated item and keeps the fields read so far. rc is still 0 at each
    // call, so only the trace tells of the cut.
    auto cut = [&](size_t at) {
        trace(kName, __LINE__, vt::CUT_SHORT, kName, int(len), int(at));
        traceFru(kName, __LINE__, fru);
        return rc;
    };
    while (pos < len) {
        const uint8_t b = data[pos];
        if (b == 0x79) break;  // end tag before any keyword: nothing to check
        if (b != 0x82 || have_id) {
            ++pos;
            continue;
        }
        have_id = true;
        if (pos + 3 > len) return cut(pos);
        // The header takes three bytes, the second being the length. With pos 0 and n 10 the text
        // fills bytes 3 to 12 and the next tag is expected at 13.
        const size_t n = data[pos + 1];
        if (pos + 3 + n > len) {
            fru.setDS(text(data, len, pos + 3, n).c_str());
            return cut(pos);
        }
        fru.setDS(text(data, len, pos + 3, n).c_str());
        pos += 3 + n;
        // Keywords are read only when their resource directly follows the identifier; otherwise
        // the scan goes on to an end tag or the end of the image.
        if (pos >= len || data[pos] != 0x84) continue;

        const size_t start = pos;
        if (pos + 3 > len) return cut(pos);
        const size_t end = pos + 3 + data[pos + 1];
        pos += 3;
        while (pos < end) {
            if (pos + 3 > len || pos + 3 > end) return cut(pos);
            const char k0 = static_cast<char>(data[pos]);
            const char k1 = static_cast<char>(data[pos + 1]);
            const size_t m = data[pos + 2];
            // A value must fit both the image and its resource, so the loop can only finish with
            // pos equal to end, where the end tag is looked for.
            if (pos + 3 + m > len || pos + 3 + m > end) return cut(pos);
            const std::string v = text(data, len, pos + 3, m);
            // Unknown keywords are stepped over, and a repeated one overwrites the earlier value.
            if (k0 == 'P' && k1 == 'N') fru.setPN(v.c_str());
            if (k0 == 'E' && k1 == 'C') fru.setEC(v.c_str());
            if (k0 == 'F' && k1 == 'N') fru.setFN(v.c_str());
            if (k0 == 'S' && k1 == 'N') fru.setSN(v.c_str());
            if (k0 == 'C' && k1 == 'C') fru.setCC(v.c_str());
            pos += 3 + m;
        }
        // The keyword resource ends at the end tag; its checksum byte makes
        // the resource's bytes sum to 0.
        if (pos + 2 > len || data[pos] != 0x79) {
            trace(kName, __LINE__, vt::NO_END_TAG, kName, int(pos));
            break;
        }
        unsigned sum = 0;
        for (size_t i = start; i < pos; ++i) sum += data[i];
        // A sum of 496 leaves 240, so the expected byte is 16. The outer modulo turns 256 into 0
        // when the sum is already a multiple of 256.
        sum = (256 - sum % 256) % 256;
        if (data[pos + 1] != sum) {
            trace(kName, __LINE__, vt::TAG_CHECKSUM, kName, unsigned(data[pos + 1]), sum);
            rc = BAD_CHECKSUM;
        }
        break;
    }
    traceFru(kName, __LINE__, fru);
    return rc;
}

}  // namespace vpdimg
