// A sensor's output: the pieces the command runner hands over, kept in two
// growing buffers, and the name=value scan that turns standard output into
// the sensor's values.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Sensor.h"
#include "SensorErrors.h"
#include "rmf/RMErrors.h"

namespace cmdgauged {

namespace {

// Collects what a sensor's command writes and turns it into attribute values. Pieces reach
// outputCapture and gather in itsOut and itsErr. Afterwards updateValues scans the gathered
// standard output in one pass, stores what differs from the current values, sets a bit for each
// change and releases the buffer. The scan itself touches no member: it returns a Scan whose
// string is only a position in the buffer, so the buffer has to outlive the storing. Nothing here
// takes a lock, although the buffers and values are shared by the methods.
const char kFile[] = "rm/SensorRM/SensorOutput";

// The names output may give, ordered by name for the search.
const struct {
    const char* name;
    int id;
} sortedNames[] = {{"Float32", kFloat32}, {"Float64", kFloat64}, {"Int32", kInt32},
                   {"Int64", kInt64},     {"Quantum", kQuantum}, {"String", kString},
                   {"Uint32", kUint32},   {"Uint64", kUint64}};
// The longest name or numeric token accepted; a longer one is a fault and is not cut short.
constexpr size_t kMaxToken = 31;

// Binary search, case-sensitive, so a new row of the table must keep byte order or names will be
// missed. "Int32" is compared with "Quantum" (index 4), then found at index 2. Returns -1 for an
// unknown name.
int FindName(const char* text, size_t length) {
    size_t low = 0, high = sizeof sortedNames / sizeof sortedNames[0];
    while (low < high) {
        const size_t mid = (low + high) / 2;
        const char* name = sortedNames[mid].name;
        int c = std::strncmp(text, name, length);
        // Equality over length characters also holds for "Int" against "Int32"; there name[3] is
        // '3', so the search goes on to lower entries.
        if (c == 0 && name[length] != '\0') c = -1;  // a prefix of the name sorts before it
        if (c == 0) return sortedNames[mid].id;
        if (c < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return -1;
}

// The cast matters: isspace is undefined for a negative char, which bytes above 127 can be.
bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// What one scan found: the values given and which ids they are for.
struct Scan {
    unsigned int marks = 0;  // bit per dynamic id
    int names = 0;
    // Offset and length within the scanned text, not a copy.
    size_t stringAt = 0, stringLength = 0;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    float f32 = 0;
    double f64 = 0;
    void mark(int id) { marks |= 1u << id; }
    bool marked(int id) const { return (marks >> id) & 1; }
};

// The conversions of a 32-bit C library, where long is 32 bits: a value
// beyond the range is the range's end, and a negative one for an unsigned
// long wraps around 2^32.
int32_t Long32(const char* token, char** end) {
    const long long v = std::strtoll(token, end, 0);
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}
uint32_t UnsignedLong32(const char* token, char** end) {
    // strtoull sets errno only on failure, so an ERANGE left by an earlier call would otherwise be
    // taken for this one's.
    errno = 0;
    const unsigned long long v = std::strtoull(token, end, 0);
    const char* digits = token;
    while (*digits == '+') ++digits;
    const bool negative = *digits == '-';
    // strtoull returns a negative number already negated in 64 bits, so this recovers its size:
    // "-1" gives magnitude 1 and finally 4294967295. A negative number too large for 64 bits comes
    // back as the maximum, whose magnitude would also be 1; only the errno test catches it.
    const unsigned long long magnitude = negative ? 0 - v : v;
    if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
    return negative ? uint32_t(0 - uint32_t(magnitude)) : uint32_t(magnitude);
}

// One numeric token, converted for the attribute; false when the whole
// token is not a number of its kind.
bool Convert(int id, const char* token, Scan& s) {
    char* end = nullptr;
    switch (id) {
        case kInt32:
            s.i32 = Long32(token, &end);
            break;
        case kUint32:
            s.u32 = UnsignedLong32(token, &end);
            break;
        case kInt64:
            // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. A
            // number out of range becomes the end of the range and still counts as valid.
            s.i64 = std::strtoll(token, &end, 0);
            break;
        case kUint64:
            s.u64 = std::strtoull(token, &end, 0);
            break;
        case kFloat32:
            s.f32 = float(std::strtod(token, &end));
            break;
        case kFloat64:
            s.f64 = std::strtod(token, &end);
            break;
        default:
            return false;
    }
    // Rejects both "abc", where nothing was converted, and "5x", where something is left over.
    return end != token && *end == '\0';
}

// The scan of text[0, end): name, "=", value, again and again; any fault
// voids the run's values.
Scan ScanOutput(const char* text, size_t end) {
    // A three-state machine; white space is skipped before each state, so "Int32 = 5" is valid.
    // For "Int32=5 Quantum" it ends with names 2 and the bits 3 and 9 marked. A name given twice
    // keeps its last value.
    enum { kNameNext, kEqualsNext, kValueNext } state = kNameNext;
    Scan s;
    int current = -1;
    size_t p = 0;
    bool fault = false;
    for (;;) {
        while (p < end && Space(text[p])) ++p;
        if (state == kNameNext) {
            // The one exit without a fault: text may end only where a name could begin.
            if (p == end) break;
            const size_t at = p;
            while (p < end && !Space(text[p]) && text[p] != '=') ++p;
            const size_t length = p - at;
            current = length >= 1 && length <= kMaxToken ? FindName(text + at, length) : -1;
            if (current < 0) {
                fault = true;
                break;
            }
            ++s.names;
            // Quantum takes no value, so the state stays at the name; an "=" after it is then read
            // as an empty name and faults.
            if (current == kQuantum)
                s.mark(kQuantum);
            else
                state = kEqualsNext;
        } else if (state == kEqualsNext) {
            if (p == end || text[p] != '=') {
                fault = true;
                break;
            }
            ++p;
            state = kValueNext;
        } else {
            if (p == end) {
                fault = true;
                break;
            }
            if (current == kString) {
                const char quote = text[p];
                if (quote != '\'' && quote != '"') {
                    fault = true;
                    break;
                }
                // A backslash skips the character after it, so an escaped quote does not end the
                // string. The backslashes themselves stay in the value.
                const size_t at = ++p;
                while (p < end && text[p] != quote) p += text[p] == '\\' ? 2 : 1;
                // A backslash as the last character carries p to end + 1, hence >= and not ==.
                if (p >= end) {
                    fault = true;
                    break;
                }
                s.stringAt = at;
                s.stringLength = p - at;
                ++p;
            } else {
                const size_t at = p;
                while (p < end && !Space(text[p])) ++p;
                const size_t length = p - at;
                char token[kMaxToken + 1];
                if (length > kMaxToken) {
                    fault = true;
                    break;
                }
                std::memcpy(token, text + at, length);
                token[length] = '\0';
                if (!Convert(current, token, s)) {
                    fault = true;
                    break;
                }
            }
            s.mark(current);
            state = kNameNext;
        }
    }
    // One bad token discards the good ones before it: "Int32=5 hello" leaves Int32 alone and makes
    // the whole text the String.
    if (fault) {
        s.marks = 0;
        s.names = 0;
    }
    if (s.names == 0) {
        // Output that is not in the name=value form is the String value.
        s.marks = 1u << kString;
        // Zero also tells updateValues that this is the whole output, since a quoted string starts
        // after its name, "=" and quote. A trailing newline is kept.
        s.stringAt = 0;
        s.stringLength = end;
    }
    return s;
}

void SetBit(unsigned char bits[2], int id) {
    // Ids 0 to 7 go in the first byte, the rest in the second: kQuantum, 9, is bit 1 of bits[1].
    bits[id / 8] = static_cast<unsigned char>(bits[id / 8] | (1u << (id % 8)));
}

template <class T>
void Store(T& current, T value, int id, unsigned char bits[2]) {
    if (current == value) return;
    current = value;
    SetBit(bits, id);
}

}  // namespace

// ---- capture ------------------------------------------------------------------------------

void SensorRcp::append(Capture& c, const char* piece, int length) {
    if (length <= 0 || piece == nullptr) return;
    size_t n = size_t(length);
    if (c.length + n > kCaptureLimit) {
        // Keeps the part that still fits: with 10 bytes left, a piece of 100 gives 10. The
        // truncated flag limits the trace to one line per capture.
        n = c.length < kCaptureLimit ? kCaptureLimit - c.length : 0;
        if (!c.truncated)
            rmshell::traceLine(kTrCapture, "output past %zu bytes dropped", kCaptureLimit);
        c.truncated = true;
        if (n == 0) return;
    }
    if (c.length + n + 1 > c.capacity) {
        // Doubling keeps copies few, but may not suffice: with capacity 256, length 250 and a
        // piece of 400, doubling gives 512 and the last check raises it to 651.
        size_t capacity;
        if (c.capacity == 0)
            capacity = n + 1 > 256 ? 2 * n : 256;
        else
            capacity = 2 * c.capacity < n + 1 ? c.capacity + 2 * n : 2 * c.capacity;
        // Pieces can be longer than the runner's buffer after its code-set
        // conversion: the new buffer always holds what is kept and the piece.
        if (capacity < c.length + n + 1) capacity = c.length + n + 1;
        // The old buffer is released only after this succeeds, so a throw leaves the capture
        // intact.
        char* grown = static_cast<char*>(std::malloc(capacity));
        if (grown == nullptr)
            throw telk_rmf::RMOperError("SensorRcp::captureOutput", __LINE__, kFile, "malloc",
                                        ENOMEM);
        if (c.length > 0) std::memcpy(grown, c.data, c.length);
        std::free(c.data);
        c.data = grown;
        c.capacity = capacity;
    }
    std::memcpy(c.data + c.length, piece, n);
    c.length += n;
    c.data[c.length] = '\0';
}

void SensorRcp::outputCapture(char* out, int outLength, char* err, int errLength) {
    append(itsOut, out, outLength);
    append(itsErr, err, errLength);
}

void SensorRcp::freeStdout() {
    std::free(itsOut.data);
    // Resetting the whole struct makes a second call harmless and lets the next capture start with
    // truncated cleared.
    itsOut = Capture{};
}

void SensorRcp::freeStderr() {
    std::free(itsErr.data);
    itsErr = Capture{};
}

// ---- the values -------------------------------------------------------------------------

void SensorRcp::updateValues(int exitCode, unsigned char reportBits[2]) {
    if (itsOut.length > 0) {
        const char* text = itsOut.data;
        // The text stops at the first zero byte, if the command wrote one.
        const size_t end = strnlen(text, itsOut.length);
        const Scan s = ScanOutput(text, end);
        if (s.marked(kString)) {
            const size_t length = s.stringLength;
            const bool same = itsString == nullptr
                                  ? length == 0
                                  : std::strlen(itsString) == length &&
                                        std::memcmp(itsString, text + s.stringAt, length) == 0;
            if (!same) {
                char* value = nullptr;
                if (length == 0) {
                    // An empty text leaves the value absent.
                } else if (s.stringAt == 0 && length == end) {
                    // The whole output: the buffer itself becomes the value.
                    value = itsOut.data;
                    // Ownership has passed to the value, so the capture is emptied without
                    // freeing; otherwise freeStdout below would free the string just stored.
                    itsOut = Capture{};
                } else {
                    value = strndup(text + s.stringAt, length);
                    if (value == nullptr)
                        throw telk_rmf::RMOperError("SensorRcp::updateValues", __LINE__, kFile,
                                                    "malloc", ENOMEM);
                }
                std::free(itsString);
                itsString = value;
                SetBit(reportBits, kString);
            }
        }
        if (s.marked(kInt32)) Store(itsInt32, s.i32, kInt32, reportBits);
        if (s.marked(kUint32)) Store(itsUint32, s.u32, kUint32, reportBits);
        if (s.marked(kInt64)) Store(itsInt64, s.i64, kInt64, reportBits);
        if (s.marked(kUint64)) Store(itsUint64, s.u64, kUint64, reportBits);
        if (s.marked(kFloat32)) Store(itsFloat32, s.f32, kFloat32, reportBits);
        if (s.marked(kFloat64)) Store(itsFloat64, s.f64, kFloat64, reportBits);
        // With no value to compare, Quantum is reported by every run that names it.
        if (s.marked(kQuantum)) SetBit(reportBits, kQuantum);
    }
    freeStdout();
    if (uint32_t(exitCode) != itsExitValue) {
        itsExitValue = uint32_t(exitCode);
        SetBit(reportBits, kExitValue);
    }
}

}  // namespace cmdgauged
