// The codec of the authentication daemon's protocol, in one process: the
// golden vectors of every record, the decoders' answers to malformed input,
// the error block, key and host lists, the catalogue, the secrets left in
// freed memory, and what the codec relies on of the common utilities.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <clocale>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cas/cas_internal.h"
#include "nodeutil/cu_ext.h"
#include "nodeutil/cu_info.h"
#include "qv/coding.h"

// ---- freed memory that still holds a secret --------------------------------------
//
// free() of this program looks at every block it is handed while a test
// watches, and counts those that still hold the marker key.  The tests' own
// buffers hold the marker too: they are wiped as they are freed, or a block
// the codec is handed later could carry their marker into the watch.  The
// sanitizers own free() in their builds, so there the check is skipped.
namespace {
// reply_full() and encdata() use these same bytes as the session key, and a test compares the key
// decoded from reply_full.bin with them. A new marker therefore also needs new golden vectors, or
// the freed-memory check would search for something the records no longer contain.
const uint8_t kKey[8] = {0x5B, 0x2C, 0x3D, 0x4F, 0x6E, 0x7F, 0x8A, 0x9B};
// Both atomics are constant-initialised, so free() can read them even when it is called before the
// dynamic initialisers of the program have run.
std::atomic<bool> g_watch{false};
std::atomic<int> g_unzeroed{0};
}  // namespace

#ifndef QV_SANITIZER_BUILD
// glibc's own entry point to its allocator. The replacement below ends in it, since calling free()
// there would only call itself again.
extern "C" void __libc_free(void*);
extern "C" void free(void* p) {
    if (p != nullptr) {
        // The usable size can exceed the size once requested, so the search also covers the slack
        // at the end of the block, where a copy of the key could remain.
        const size_t size = malloc_usable_size(p);
        if (memmem(p, size, kKey, sizeof kKey) != nullptr) {
            // Relaxed order is enough: the flag publishes no other data, it only selects between
            // counting the block and wiping it.
            if (g_watch.load(std::memory_order_relaxed))
                g_unzeroed.fetch_add(1);
            else
                std::memset(p, 0, size);
        }
    }
    // Reached for NULL as well, which free() must accept, and after the scan, because the block
    // may not be read once it has been handed back.
    __libc_free(p);
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// The left operand is taken by value, so a chain of + builds a new buffer and leaves named pieces
// such as req_end or creds_head unchanged for the next case.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The wire is big-endian: 0xB0A4 becomes the bytes B0 A4.
Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// Ten bytes in all: el32(0xB0A3, 1) gives B0 A3, 00 00 00 04, 00 00 00 01.
Bytes el32(uint16_t tag, uint32_t v) { return be16(tag) + be32(4) + be32(v); }
// The length word counts the value alone, not the six bytes of tag and length before it. Nested
// elements can therefore be passed as the value, as the error block and the key element do.
Bytes raw(uint16_t tag, const Bytes& v) { return be16(tag) + be32(uint32_t(v.size())) + v; }
// The terminating NUL travels and is counted: str(0xB0A5, "h") has length 2 and the value 68 00.
Bytes str(uint16_t tag, const std::string& s) {
    Bytes v(s.begin(), s.end());
    v.push_back(0);
    return raw(tag, v);
}
// A label is the bare tag without a length word. End labels have this form, and so does the 0xB0C4
// that opens a host list in version 2 credentials.
Bytes label(uint16_t tag) { return be16(tag); }
// An element of a tag the reader does not know: length word 4, a count, the bytes.
Bytes unknown(uint16_t tag, const Bytes& skipped) {
    // The length word covers the count only, and the skipped bytes lie beyond it. Four skipped
    // bytes make an element of 2 + 4 + 4 + 4 = 14 bytes whose length word still says 4.
    return be16(tag) + be32(4) + be32(uint32_t(skipped.size())) + skipped;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes vector_file(const std::string& name) {
    // A file that cannot be opened yields an empty vector rather than an error, which is why the
    // golden test asserts that the bytes are not empty before it compares them.
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/security/CAS/test/vectors/" + name,
                     std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Copies the bytes out before the codec's own release routine takes the buffer back, so the result
// stays valid afterwards. An empty descriptor gives an empty vector; decode_then_encode() depends
// on that when decoding has failed.
Bytes take(sec_buffer_desc& b) {
    Bytes out(static_cast<uint8_t*>(b.value), static_cast<uint8_t*>(b.value) + b.length);
    cas__release_buffer(&b);
    return out;
}

// The descriptor borrows the vector's storage: the vector must outlive it and must not be resized
// meanwhile, and the descriptor must never go to cas__release_buffer(). The cast only fits the
// field's type; decoders take the descriptor as const input.
sec_buffer_desc view(const Bytes& b) { return {int32_t(b.size()), const_cast<uint8_t*>(b.data())}; }

// The code and message index the thread's error object holds.
struct Outcome {
    int rc;
    // Holds -1 when there is no error object or when the object carries another code than the one
    // returned, so a call that fails without setting its error matches none of the expected
    // outcomes.
    int msg;
    bool operator==(const Outcome& o) const { return rc == o.rc && msg == o.msg; }
};
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.rc << ", message " << o.msg << "}";
}
// Must run on the thread of the failing call and before another call sets a new error, since the
// object belongs to the thread. For rc 0 the object is not looked at, because it may still
// describe an earlier failure.
Outcome outcome(int rc) {
    if (rc == 0) return {0, 0};
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    Outcome o{rc, e != nullptr && e->cu_error_id == rc ? e->cu_msg_num : -1};
    cu_rel_error_1(e);
    return o;
}
// Gives an empty string when there is no error or its text cannot be built. Reading does not use
// up the error: the encoder test calls this after outcome() and still finds the same one. Where it
// is streamed into an assertion, it runs only if that assertion fails.
std::string error_text() {
    cu_error_t* e = nullptr;
    cu_get_error_1(&e);
    char* t = nullptr;
    std::string s;
    if (e != nullptr && cu_get_errmsg_1(e, &t) == 0) s = t;
    cu_rel_errmsg_1(t);
    cu_rel_error_1(e);
    return s;
}

// The protocol structures hold non-const pointers, hence these two casts. What they return points
// at literals or static arrays, so it must not be written to or freed; records built from it are
// not passed to the hba_release routines.
char* c(const char* s) { return const_cast<char*>(s); }
unsigned char* u(const uint8_t* p) { return const_cast<unsigned char*>(p); }

const uint8_t kCreds[] = {0xC0, 0xFF, 0xEE, 0x01, 0x02};
// Filled by SetUp() before each Codec case, because the credentials' golden files contain these
// bytes.
uint8_t kSealed[24];
// A fixed time, so that the encoded bytes do not depend on the clock and can be compared with a
// file.
const uint32_t kStamp = 0x65A1B2C3;
// The length counts the terminating NUL: both texts have 9 characters, hence 10.
cas_hostid_t kHostEntries[] = {{HBA_C_IDV_TYPE_HOSTNAME, 10, c("qvconsole")},
                               {HBA_C_IDV_TYPE_IPADDR, 10, c("127.0.0.1")}};
cas_hostidlist_t kHosts{2, kHostEntries};
// 14 characters and the NUL make 15.
cas_hostid_t kTargetEntry[] = {{HBA_C_IDV_TYPE_HOSTNAME, 15, c("qvrmc@qvremote")}};
cas_hostidlist_t kTarget{1, kTargetEntry};

// The request that request_acqc.bin holds; also the payload of xdata_acqc.bin. The fields not set
// here stay zero or NULL and are part of the golden bytes, so setting another one changes both
// files.
hba_request_t request_acqc() {
    hba_request_t r{};
    r.magic = HBA_REQUEST_MAGIC;
    r.version = 1;
    r.flags = 0x11;
    r.target_service = c("qvrmc");
    r.target_host = c("qvremote");
    return r;
}

// The error object of the full reply (see make_vectors.py).
cu_error_t* every_argument_error() {
    // Cleared as a whole first, since each argument below sets only one member of its value.
    cu_error_arg_t a[7] = {};
    a[0].cu_arg_type = CU_ERROR_ARG_INT;
    a[0].cu_arg_value.cu_arg_int = -5;
    a[1].cu_arg_type = CU_ERROR_ARG_LONG;
    a[1].cu_arg_value.cu_arg_long = 7;
    a[2].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
    a[2].cu_arg_value.cu_arg_long_long = 0x1122334455667788ll;
    a[3].cu_arg_type = CU_ERROR_ARG_DOUBLE;
    a[3].cu_arg_value.cu_arg_double = 3.5;  // never sent
    a[4].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    a[4].cu_arg_value.cu_arg_char_str = c("qvremote");
    a[5].cu_arg_type = CU_ERROR_ARG_VOID_PTR;
    // Only the pointer's number is compared after the round trip; nothing reads through it, so it
    // needs to be no real address.
    a[5].cu_arg_value.cu_arg_void_ptr = reinterpret_cast<void*>(0x1234);
    a[6].cu_arg_type = CU_ERROR_ARG_LONG_DOUBLE;  // travels as nothing
    a[6].cu_arg_value.cu_arg_long_double = 1.0L;
    cu_error_t* e = nullptr;
    // The format names six of the seven arguments. The seventh has no conversion, so it cannot
    // appear in the text, yet it counts in cu_arg_cnt. The array's order and types must agree with
    // the positions in the format. The caller owns the object and releases it.
    cu_apkg_error_1(&e, 16, "ffdc-0001", "qvcas.cat", 1, 70, "%1$d %2$ld %3$lld %4$f %5$s %6$p", a,
                    7);
    return e;
}

hba_reply_t reply_full(cu_error_t* e) {
    // The reply only borrows the error object and the static arrays. The caller must keep the
    // error alive until encoding is done and then release it itself.
    hba_reply_t r{};
    r.magic = HBA_REPLY_MAGIC;
    r.version = 1;
    r.result = 16;
    r.error = e;
    r.key = {CAS_KEY_TYPE_DES_MD5, 8, u(kKey)};
    r.creds_length = sizeof kCreds;
    r.creds = u(kCreds);
    // 17 characters and the NUL.
    r.identity_length = 18;
    r.identity = u(reinterpret_cast<const uint8_t*>("qvtest1@qvconsole"));
    return r;
}

hba_reply_t reply_empty() {
    hba_reply_t r{};
    r.magic = HBA_REPLY_MAGIC;
    r.version = 1;
    return r;
}

// Both forms of the host are filled in and the version decides which one travels: the string in
// version 1, the list in version 2. Other versions can be asked for as well, to see the encoder
// refuse them.
hba_creds_t creds(uint32_t version) {
    hba_creds_t r{};
    r.magic = HBA_CREDS_MAGIC;
    r.version = version;
    r.word_c3 = version == 2 ? 1 : 0;
    r.source = c("qvconsole");
    r.source_list = &kHosts;
    r.encdata_length = sizeof kSealed;
    r.encdata = kSealed;
    return r;
}

// As in creds(), names and lists are both present, so one builder serves both versions and the
// refused version 0. The key is the marker of the freed-memory check.
hba_encdata_t encdata(uint32_t version) {
    hba_encdata_t r{};
    r.magic = HBA_ENCDATA_MAGIC;
    r.version = version;
    r.timestamp = kStamp;
    r.source = c("qvconsole");
    r.source_list = &kHosts;
    r.user = c("qvtest1");
    r.target = c("qvrmc@qvremote");
    r.target_list = &kTarget;
    r.word_e7 = CAS_KEY_TYPE_DES_MD5;
    r.session_key_length = 8;
    r.session_key = u(kKey);
    return r;
}

// Each case starts in the C locale and leaves the locale as it found it.
// The converter opens for the locale in force when text is first converted,
// so a case that changes the locale closes it, and so does every case's end.
class Codec : public ::testing::Test {
  protected:
    void SetUp() override {
        // Gives the bytes 0x40 to 0x57, the same for each case.
        for (int i = 0; i < 24; ++i) kSealed[i] = uint8_t(0x40 + i);
        // With a null name setlocale() only reports. The string it returns may be overwritten by
        // the next call, so it is copied before use_locale() changes anything.
        const char* now = std::setlocale(LC_ALL, nullptr);
        saved_locale_ = now != nullptr ? now : "C";
        // A fatal failure in SetUp() skips the case's body but not TearDown(), so the name to
        // restore has to be saved before this point.
        ASSERT_TRUE(use_locale("C"));
    }
    void TearDown() override {
        // A converter opened for this case's locale must not serve the next case, which may run in
        // another one.
        cas__close_utf8_hdls();
        std::setlocale(LC_ALL, saved_locale_.c_str());
    }
    // Returns false with locale and converter untouched when the name is not installed, so a
    // caller can try a second spelling. The converter is closed only after the change, and the
    // next conversion reopens it for the new locale.
    static bool use_locale(const char* name) {
        if (std::setlocale(LC_ALL, name) == nullptr) return false;
        cas__close_utf8_hdls();
        return true;
    }

  private:
    std::string saved_locale_;
};

// The records' bytes, element by element (no host lists among them).
std::vector<Bytes> elements(const Bytes& v) {
    // Cuts well-formed records only. A host list would mislead it: its opening label has no length
    // word, so the bytes of the next tag would be taken for one.
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 2 <= v.size()) {
        // Exactly two bytes left can only be the end label, which has no length word to read.
        if (at + 2 == v.size()) {
            out.push_back(Bytes(v.begin() + long(at), v.end()));
            break;
        }
        // The length word starts two bytes into the element, and the element takes 6 + n bytes: a
        // 32-bit value with n = 4 moves the position on by 10.
        const size_t n = qv::get_be32(&v[at + 2]);
        out.push_back(Bytes(v.begin() + long(at), v.begin() + long(at + 6 + n)));
        at += 6 + n;
    }
    return out;
}

// Keeps the order of the parts. An index past the last part leaves nothing out.
Bytes join(const std::vector<Bytes>& parts, size_t without) {
    Bytes out;
    for (size_t i = 0; i < parts.size(); ++i)
        if (i != without) out = out + parts[i];
    return out;
}

// Decodes a record, then encodes what was decoded.
template <class Record>
int decode_then_encode(int (*decode)(const sec_buffer_desc*, Record*),
                       int (*encode)(const Record*, sec_buffer_t), int (*release)(Record*),
                       const sec_buffer_desc* in, Bytes* out) {
    // The record is released on every path, also after a failed decode, and *out is empty whenever
    // no encoding was made. The result is the code of the first step that failed, or 0.
    Record r{};
    int rc = decode(in, &r);
    sec_buffer_desc b{0, nullptr};
    if (rc == 0) rc = encode(&r, &b);
    *out = take(b);
    release(&r);
    return rc;
}

// Adapts the release routine to the int-returning pointer type that decode_then_encode() expects,
// which the other records' routines already have.
int release_xdata(cas_xdata_t* r) {
    cas__release_xdata(r);
    return 0;
}

}  // namespace

// Every record of the protocol encodes to its golden bytes, and the golden
// bytes decode to the record (and, where nothing is lost on the way, encode
// back to themselves).
TEST_F(Codec, EveryRecordMatchesItsGoldenBytes) {
    // reply_full() below keeps a pointer to this object, so it is released only after the loop
    // over the table.
    cu_error_t* e = every_argument_error();
    ASSERT_NE(e, nullptr);
    struct Golden {
        const char* file;
        std::function<int(sec_buffer_t)> encode;
        // Left null for the one record that does not encode back to its own bytes; the loop then
        // stops after the first comparison.
        std::function<int(const sec_buffer_desc*, Bytes*)> reencode;  // decode, then encode
    };
    const hba_request_t req = request_acqc();
    const hba_reply_t full = reply_full(e), empty = reply_empty();
    const hba_creds_t c1 = creds(1), c2 = creds(2);
    const hba_encdata_t e1 = encdata(1), e2 = encdata(2);
    sec_buffer_desc payload{0, nullptr};
    // The request is encoded first because its bytes are the payload of the second envelope.
    // req_bytes must stay alive and unchanged while the table is used, as acqc points into it.
    ASSERT_EQ(0, hba_marshal_request(&req, &payload));
    Bytes req_bytes = take(payload);
    // Service, request and length are all 0 and there is no data, so this encodes to a bare
    // header.
    cas_xdata_t probe{CAS_XDATA_MAGIC, CAS_XDATA_VERSION, 0, 0, 0, {0, 0, 0}, 0, nullptr};
    cas_xdata_t acqc{
        CAS_XDATA_MAGIC, CAS_XDATA_VERSION,          CAS_SERVICE_HBA, CAS_REQUEST_HBA_ACQUIRE, 0,
        {0, 0, 0},       uint32_t(req_bytes.size()), req_bytes.data()};

    using namespace std::placeholders;
    // Binds the three routines of one record type and leaves only input and output open, which
    // gives all the record types one signature for the table.
    const auto xdata_again = std::bind(decode_then_encode<cas_xdata_t>, cas__unmarshal_xdata,
                                       cas__marshal_xdata, release_xdata, _1, _2);
    const auto request_again = std::bind(decode_then_encode<hba_request_t>, hba_unmarshal_request,
                                         hba_marshal_request, hba_release_request, _1, _2);
    const auto reply_again = std::bind(decode_then_encode<hba_reply_t>, hba_unmarshal_reply,
                                       hba_marshal_reply, hba_release_reply, _1, _2);
    const auto creds_again = std::bind(decode_then_encode<hba_creds_t>, hba_unmarshal_creds,
                                       hba_marshal_creds, hba_release_creds, _1, _2);
    const auto encdata_again = std::bind(decode_then_encode<hba_encdata_t>, hba_unmarshal_encdata,
                                         hba_marshal_encdata, hba_release_encdata, _1, _2);
    // The full reply loses its reserved argument on the way, so it is
    // checked field by field below instead.
    const std::vector<Golden> table = {
        {"xdata_probe.bin", [&](sec_buffer_t b) { return cas__marshal_xdata(&probe, b); },
         xdata_again},
        {"xdata_acqc.bin", [&](sec_buffer_t b) { return cas__marshal_xdata(&acqc, b); },
         xdata_again},
        {"request_acqc.bin", [&](sec_buffer_t b) { return hba_marshal_request(&req, b); },
         request_again},
        {"reply_full.bin", [&](sec_buffer_t b) { return hba_marshal_reply(&full, b); }, nullptr},
        {"reply_empty.bin", [&](sec_buffer_t b) { return hba_marshal_reply(&empty, b); },
         reply_again},
        {"creds_v1.bin", [&](sec_buffer_t b) { return hba_marshal_creds(&c1, b); }, creds_again},
        {"creds_v2.bin", [&](sec_buffer_t b) { return hba_marshal_creds(&c2, b); }, creds_again},
        {"encdata_v1.bin", [&](sec_buffer_t b) { return hba_marshal_encdata(&e1, b); },
         encdata_again},
        {"encdata_v2.bin", [&](sec_buffer_t b) { return hba_marshal_encdata(&e2, b); },
         encdata_again},
    };
    for (const Golden& g : table) {
        SCOPED_TRACE(g.file);
        const Bytes golden = vector_file(g.file);
        ASSERT_FALSE(golden.empty());
        sec_buffer_desc b{0, nullptr};
        ASSERT_EQ(0, g.encode(&b)) << error_text();
        EXPECT_EQ(golden, take(b));
        // From here on the input is the file, not the bytes just encoded, so encoder and decoder
        // are each held to the golden vector and cannot agree on a shared mistake.
        if (!g.reencode) continue;
        const sec_buffer_desc in = view(golden);
        Bytes out;
        ASSERT_EQ(0, g.reencode(&in, &out)) << error_text();
        EXPECT_EQ(golden, out);
    }
    cu_rel_error_1(e);
}

// The full reply carries the error object with every argument type: the
// long long keeps its value, the double arrives as 0.0, the reserved
// argument disappears and the count is still the one sent.
TEST_F(Codec, ErrorBlockOfEveryArgumentTypeDecodes) {
    const Bytes golden = vector_file("reply_full.bin");
    const sec_buffer_desc in = view(golden);
    hba_reply_t r{};
    ASSERT_EQ(0, hba_unmarshal_reply(&in, &r)) << error_text();
    EXPECT_EQ(16u, r.result);
    EXPECT_EQ(CAS_KEY_TYPE_DES_MD5, r.key.type);
    // Stops the case here if the length is wrong, because the comparison below reads eight bytes
    // of the value.
    ASSERT_EQ(8u, r.key.length);
    EXPECT_EQ(0, std::memcmp(r.key.value, kKey, 8));
    EXPECT_EQ(Bytes(kCreds, kCreds + 5), Bytes(r.creds, r.creds + r.creds_length));
    EXPECT_EQ(18u, r.identity_length);
    EXPECT_STREQ("qvtest1@qvconsole", reinterpret_cast<char*>(r.identity));
    const cu_error_t* e = r.error;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(16, e->cu_error_id);
    EXPECT_STREQ("ffdc-0001", e->cu_ffdc_id);
    EXPECT_STREQ("qvcas.cat", e->cu_msg_cat);
    EXPECT_EQ(1, e->cu_msg_set);
    EXPECT_EQ(70, e->cu_msg_num);
    EXPECT_STREQ("%1$d %2$ld %3$lld %4$f %5$s %6$p", e->cu_msg_default);
    // Fatal for the same reason: the checks below index all seven slots.
    ASSERT_EQ(7u, e->cu_arg_cnt);
    // The last entry differs from what was sent. The long double has no element on the wire, so
    // its slot reads back as an int of value 0.
    const cu_error_arg_type_t types[7] = {
        CU_ERROR_ARG_INT,      CU_ERROR_ARG_LONG,     CU_ERROR_ARG_LONG_LONG, CU_ERROR_ARG_DOUBLE,
        CU_ERROR_ARG_CHAR_STR, CU_ERROR_ARG_VOID_PTR, CU_ERROR_ARG_INT};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(types[i], e->cu_args[i].cu_arg_type) << i;
    EXPECT_EQ(-5, e->cu_args[0].cu_arg_value.cu_arg_int);
    EXPECT_EQ(7, e->cu_args[1].cu_arg_value.cu_arg_long);
    EXPECT_EQ(0x1122334455667788ll, e->cu_args[2].cu_arg_value.cu_arg_long_long);
    EXPECT_EQ(0.0, e->cu_args[3].cu_arg_value.cu_arg_double);
    EXPECT_STREQ("qvremote", e->cu_args[4].cu_arg_value.cu_arg_char_str);
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), e->cu_args[5].cu_arg_value.cu_arg_void_ptr);
    EXPECT_EQ(0, e->cu_args[6].cu_arg_value.cu_arg_int);
    // Release also resets the pointers it gave up. Later cases rely on this when they decode into
    // the same record again.
    hba_release_reply(&r);
    EXPECT_EQ(nullptr, r.error);
    EXPECT_EQ(nullptr, r.key.value);
}

// What each decoder answers to input that is short, repeated, out of
// range, or not what it says it is.
TEST_F(Codec, DecodersAnswerMalformedInputWithThePartsCodes) {
    enum Dec { Xdata, Request, Reply, Creds, Encdata };
    const Bytes req_end = label(0xB0AF);
    const Bytes reply_head = el32(0xB0B1, HBA_REPLY_MAGIC) + el32(0xB0B4, 0);
    // Version 2 makes the decoder read 0xB0C4 as a list, and it has to come before the hosts,
    // since the version decides their form.
    const Bytes creds_head = el32(0xB0C1, HBA_CREDS_MAGIC) + el32(0xB0C2, 2) + el32(0xB0C3, 0);
    // Supplies the required 0xB0C5 and the end label, so that a case fails for its own reason and
    // not with the missing-field message.
    const Bytes creds_tail = raw(0xB0C5, {1, 2, 3}) + label(0xB0CF);
    // The list carries no length, so it ends at its own label 0xB0FF, which the cases write
    // themselves. One case leaves it out to see the cut noticed.
    auto list = [](const Bytes& inside) { return label(0xB0C4) + inside; };
    // The error block, by contrast, is bounded by the length of its element and needs no label of
    // its own inside.
    auto errblock = [&](const Bytes& inside) {
        return reply_head + raw(0xB0B5, inside) + label(0xB0BF);
    };
    // An envelope's header is 36 bytes, nine 32-bit words. All zeros is acceptable because word 8,
    // the payload length, is then 0 as well.
    Bytes header35(35, 0), header36(36, 0), short_payload(36 + 20, 0);
    // Word 8 lies at offset 8 * 4 = 32. It announces 100 bytes where only 20 follow the header.
    qv::put_be32(&short_payload[32], 100);
    // The message tells the kinds of damage apart: 109 for something given twice, 104 for a
    // missing required field, 108 for an error block whose argument count and arguments disagree,
    // and 136 for other corrupt data. For host lists the code matters too: more entries than the
    // count, or a count the data cannot hold, gives CAS_E_INTERNAL, too few entries CAS_E_ARGS.
    struct Case {
        const char* what;
        Dec dec;
        // Requests show how tags are judged. 0xB0A0, the base, and 0x0001 below it are refused.
        // Higher tags the request does not know, such as 0xB0A9 or the reply's 0xB0B4, are skipped
        // by their count. A count of 50 with only the two bytes of the end label behind it is
        // corrupt.
        Bytes in;
        // An outcome of {0, 0} marks input that must be accepted. A request has no required field,
        // and reading stops at the end label or at the end of the data, so a label alone, a
        // missing label and bytes behind the label are all valid.
        Outcome want;
    } cases[] = {
        {"an empty buffer", Xdata, {}, {CAS_E_ARGS, CAS_M_2651_005}},
        {"a 35-byte header", Xdata, header35, {CAS_E_BUFFER, CAS_M_2651_011}},
        {"a 36-byte header without payload", Xdata, header36, {0, 0}},
        {"word 8 beyond the data", Xdata, short_payload, {CAS_E_BUFFER, CAS_M_2651_011}},
        {"an empty record buffer", Request, {}, {CAS_E_ARGS, CAS_M_2651_101}},
        {"the end label alone", Request, req_end, {0, 0}},
        {"0xB0A4 twice",
         Request,
         str(0xB0A4, "a") + str(0xB0A4, "b") + req_end,
         {CAS_E_ARGS, CAS_M_2651_109}},
        {"a reply tag skipped by its count",
         Request,
         unknown(0xB0B4, {1, 2, 3, 4}) + str(0xB0A5, "h") + req_end,
         {0, 0}},
        {"an unknown tag with a count of 0", Request, unknown(0xB0A9, {}) + req_end, {0, 0}},
        {"an unknown tag whose length word is not 4",
         Request,
         be16(0xB0A9) + be32(8) + Bytes(8, 0) + req_end,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a skip count beyond the data",
         Request,
         be16(0xB0A9) + be32(4) + be32(50) + req_end,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"the record's base tag", Request, el32(0xB0A0, 1) + req_end, {CAS_E_ARGS, CAS_M_2651_136}},
        {"a tag below the range", Request, el32(0x0001, 1) + req_end, {CAS_E_ARGS, CAS_M_2651_136}},
        {"a 32-bit element of 3 bytes",
         Request,
         be16(0xB0A3) + be32(3) + Bytes(3, 0) + req_end,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a string without its NUL",
         Request,
         raw(0xB0A4, text("ab")) + req_end,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a string with a NUL inside",
         Request,
         raw(0xB0A4, {'a', 0, 'b', 0}) + req_end,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a length beyond the data",
         Request,
         be16(0xB0A6) + be32(1000) + Bytes(10, 0),
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a lone byte at the end",
         Request,
         el32(0xB0A3, 1) + Bytes{0xB0},
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"bytes after the end label", Request, req_end + Bytes{0xFF, 0x00, 0x13}, {0, 0}},
        {"no end label at all", Request, el32(0xB0A3, 1), {0, 0}},
        {"count 1 with two arguments",
         Reply,
         errblock(el32(0xCEB7, 1) + el32(0xCEB8, 1) + el32(0xCEB8, 2)),
         {CAS_E_ARGS, CAS_M_2651_108}},
        {"an argument before the count",
         Reply,
         errblock(el32(0xCEB8, 1) + el32(0xCEB7, 1)),
         {CAS_E_ARGS, CAS_M_2651_108}},
        {"a count the block cannot hold",
         Reply,
         errblock(el32(0xCEB7, 1000) + el32(0xCEB8, 1)),
         {CAS_E_ARGS, CAS_M_2651_108}},
        {"the error id twice",
         Reply,
         errblock(el32(0xCEB1, 1) + el32(0xCEB1, 2)),
         {CAS_E_ARGS, CAS_M_2651_109}},
        {"a tag below the error block's",
         Reply,
         errblock(el32(0xCEB0, 1)),
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"an int argument of 8 bytes",
         Reply,
         errblock(el32(0xCEB7, 1) + be16(0xCEB8) + be32(8) + Bytes(8, 0)),
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"an unknown tag inside the error block",
         Reply,
         errblock(unknown(0xCEC0, {9}) + el32(0xCEB1, 3)),
         {0, 0}},
        {"the key type twice",
         Reply,
         reply_head + raw(0xB0B6, el32(0xCEA1, 1) + el32(0xCEA1, 2)) + label(0xB0BF),
         {CAS_E_ARGS, CAS_M_2651_109}},
        {"a tag below the key's",
         Reply,
         reply_head + raw(0xB0B6, el32(0xCEA0, 1)) + label(0xB0BF),
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"credentials without 0xB0C5",
         Creds,
         el32(0xB0C1, 1) + el32(0xB0C2, 1) + el32(0xB0C3, 0) + str(0xB0C4, "h") + label(0xB0CF),
         {CAS_E_ARGS, CAS_M_2651_104}},
        {"credentials of version 3",
         Creds,
         el32(0xB0C1, 1) + el32(0xB0C2, 3) + el32(0xB0C3, 0) + str(0xB0C4, "h") + creds_tail,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"the host before the version",
         Creds,
         el32(0xB0C1, 1) + str(0xB0C4, "h") + el32(0xB0C2, 1) + el32(0xB0C3, 0) + creds_tail,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a host list of count 2 with three entries",
         Creds,
         creds_head +
             list(el32(0xB0F1, 2) + el32(0xB0F2, 1) + str(0xB0F3, "a") + el32(0xB0F2, 1) +
                  str(0xB0F3, "b") + el32(0xB0F2, 1) + str(0xB0F3, "c") + label(0xB0FF)) +
             creds_tail,
         {CAS_E_INTERNAL, CAS_M_2651_136}},
        {"a host count the data cannot hold",
         Creds,
         creds_head + list(el32(0xB0F1, 0x10000000) + label(0xB0FF)) + creds_tail,
         {CAS_E_INTERNAL, CAS_M_2651_136}},
        {"a host value before the count",
         Creds,
         creds_head + list(str(0xB0F3, "a") + el32(0xB0F1, 0) + label(0xB0FF)) + creds_tail,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a host list with fewer entries than its count",
         Creds,
         creds_head + list(el32(0xB0F1, 2) + el32(0xB0F2, 1) + str(0xB0F3, "a") + label(0xB0FF)) +
             creds_tail,
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"a host list cut before its end label",
         Creds,
         creds_head + list(el32(0xB0F1, 1) + el32(0xB0F2, 1) + str(0xB0F3, "a")),
         {CAS_E_ARGS, CAS_M_2651_136}},
        {"the host count twice",
         Creds,
         creds_head + list(el32(0xB0F1, 0) + el32(0xB0F1, 0) + label(0xB0FF)) + creds_tail,
         {CAS_E_ARGS, CAS_M_2651_109}},
        {"a second value for one host entry",
         Creds,
         creds_head +
             list(el32(0xB0F1, 1) + el32(0xB0F2, 1) + str(0xB0F3, "a") + str(0xB0F3, "b") +
                  label(0xB0FF)) +
             creds_tail,
         {CAS_E_ARGS, CAS_M_2651_109}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const sec_buffer_desc in = view(k.in);
        int rc = 0;
        // Each branch releases its record whether or not decoding succeeded, so the release
        // routines have to cope with a record that was filled only in part.
        switch (k.dec) {
            case Xdata: {
                cas_xdata_t r{};
                rc = cas__unmarshal_xdata(&in, &r);
                if (rc == 0) {
                    // Only the bare header among the envelope cases succeeds, and a payload of
                    // length 0 must give no data pointer.
                    EXPECT_EQ(nullptr, r.data);
                }
                cas__release_xdata(&r);
                break;
            }
            case Request: {
                hba_request_t r{};
                rc = hba_unmarshal_request(&in, &r);
                hba_release_request(&r);
                break;
            }
            case Reply: {
                hba_reply_t r{};
                rc = hba_unmarshal_reply(&in, &r);
                hba_release_reply(&r);
                break;
            }
            case Creds: {
                hba_creds_t r{};
                rc = hba_unmarshal_creds(&in, &r);
                // Checked before the release below, which would hide a list that the failed decode
                // had left in the record.
                if (rc != 0) {
                    EXPECT_EQ(nullptr, r.source_list) << "left behind";
                }
                hba_release_creds(&r);
                break;
            }
            case Encdata: {
                hba_encdata_t r{};
                rc = hba_unmarshal_encdata(&in, &r);
                hba_release_encdata(&r);
                break;
            }
        }
        // The error is read only after the record was released, so this also requires that
        // releasing leaves the thread's error object alone.
        EXPECT_EQ(k.want, outcome(rc));
    }
}

// Encrypted data lacking any one of its ten fields is refused; the record
// comes back cleared.  Without its version the hosts that follow cannot be
// read at all: that is corrupt data rather than a missing field.
TEST_F(Codec, EncryptedDataNeedsEveryField) {
    // Version 1 is used because elements() cannot cut host lists.
    const std::vector<Bytes> parts = elements(vector_file("encdata_v1.bin"));
    ASSERT_EQ(11u, parts.size());  // ten fields and the end label
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const Bytes in = join(parts, i);
        const sec_buffer_desc b = view(in);
        hba_encdata_t r{};
        // Stands for contents left from earlier use. The literal is not heap memory, so the
        // decoder has to overwrite the pointer, not free it.
        r.user = c("stale");
        const Outcome want =
            i == 1 ? Outcome{CAS_E_ARGS, CAS_M_2651_136} : Outcome{CAS_E_ARGS, CAS_M_2651_104};
        EXPECT_EQ(want, outcome(hba_unmarshal_encdata(&b, &r)));
        EXPECT_EQ(nullptr, r.user);
        EXPECT_EQ(nullptr, r.source);
    }
}

// Decoded fields the tables leave optional, and elements at their edges.
TEST_F(Codec, OptionalFieldsAndElementEdges) {
    // A reply without the key element: type 0, no value; without the error
    // block: no error object; with an empty one: an object of error id 0.
    const Bytes no_key = vector_file("reply_empty.bin");
    const sec_buffer_desc in = view(no_key);
    hba_reply_t r{};
    ASSERT_EQ(0, hba_unmarshal_reply(&in, &r));
    EXPECT_EQ(0u, r.key.type);
    EXPECT_EQ(0u, r.key.length);
    EXPECT_EQ(nullptr, r.key.value);
    ASSERT_NE(nullptr, r.error);
    EXPECT_EQ(0, r.error->cu_error_id);
    EXPECT_EQ(nullptr, r.error->cu_msg_default);
    hba_release_reply(&r);
    const Bytes no_block = el32(0xB0B4, 0) + label(0xB0BF);
    const sec_buffer_desc in2 = view(no_block);
    // The same record is used again, which the release just before permits. The input also lacks
    // magic and version, and neither is required of a reply.
    ASSERT_EQ(0, hba_unmarshal_reply(&in2, &r));
    EXPECT_EQ(nullptr, r.error);
    hba_release_reply(&r);

    // Strings: NULL travels as length 0, "" as length 1, "ab" as 61 62 00.
    struct {
        const char* value;
        Bytes wire;
    } strings[] = {{nullptr, be16(0xB0A4) + be32(0)},
                   {"", be16(0xB0A4) + be32(1) + Bytes{0}},
                   {"ab", be16(0xB0A4) + be32(3) + Bytes{0x61, 0x62, 0}}};
    for (const auto& s : strings) {
        SCOPED_TRACE(s.value ? s.value : "(null)");
        // The writer starts without storage. cas__marshal_string() provides it, and the caller
        // frees it through w.start.
        cas_wbuf_t w{nullptr, 0, 0, 1};
        ASSERT_EQ(0, cas__marshal_string(&w, 0xB0A4, s.value));
        EXPECT_EQ(s.wire, Bytes(w.start, w.start + w.used));
        // The size routine must agree with the writer to the byte, the six bytes of tag and length
        // included: 6 for NULL, 7 for "" and 9 for "ab".
        EXPECT_EQ(s.wire.size(), cas__marshal_string_memcalc(s.value));
        std::free(w.start);
        // Starts two bytes in, at the length word: the tag has already been consumed when this
        // routine is called in a record.
        cas_rbuf_t rd{s.wire.data() + 2, s.wire.data() + s.wire.size()};
        // Both outputs start with leftovers, so the test shows that they are set even for the NULL
        // string, which has no bytes to copy.
        uint32_t length = 99;
        char* text = c("x");
        ASSERT_EQ(0, cas__unmarshal_string(&rd, &length, &text));
        if (s.value == nullptr) {
            EXPECT_EQ(nullptr, text);
            EXPECT_EQ(0u, length);
        } else {
            EXPECT_STREQ(s.value, text);
            EXPECT_EQ(std::strlen(s.value) + 1, length);
        }
        // The decoded text belongs to the caller. For the NULL string this frees NULL, which does
        // nothing.
        std::free(text);
    }

    // A host list of version 2 keeps both entries, their types and values.
    const Bytes v2 = vector_file("creds_v2.bin");
    const sec_buffer_desc in3 = view(v2);
    hba_creds_t cr{};
    ASSERT_EQ(0, hba_unmarshal_creds(&in3, &cr));
    ASSERT_NE(nullptr, cr.source_list);
    ASSERT_EQ(2u, cr.source_list->count);
    EXPECT_EQ(HBA_C_IDV_TYPE_HOSTNAME, cr.source_list->entries[0].type);
    EXPECT_STREQ("qvconsole", cr.source_list->entries[0].value);
    EXPECT_EQ(10u, cr.source_list->entries[0].length);
    EXPECT_EQ(HBA_C_IDV_TYPE_IPADDR, cr.source_list->entries[1].type);
    EXPECT_STREQ("127.0.0.1", cr.source_list->entries[1].value);
    // In version 2 the hosts arrive only as the list, so the single name stays NULL, although
    // creds() had filled in both.
    EXPECT_EQ(nullptr, cr.source);
    hba_release_creds(&cr);
}

// Encoders refuse what cannot be encoded, and leave no output behind.
TEST_F(Codec, EncodersRefuseWhatCannotBeEncoded) {
    // Shared by all the refused calls below, so its pointer being NULL later shows that none of
    // the calls before that check left a buffer in it.
    sec_buffer_desc b{0, nullptr};
    hba_creds_t v3 = creds(3);
    EXPECT_EQ((Outcome{CAS_E_INTERNAL, CAS_M_2651_105}), outcome(hba_marshal_creds(&v3, &b)));
    // The text names the routine that refused. It is the one that computes the size, so a bad
    // version is caught before there is any output to write.
    EXPECT_NE(std::string::npos, error_text().find("hba_marshal_creds_memcalc")) << error_text();
    hba_encdata_t v0 = encdata(0);
    EXPECT_EQ((Outcome{CAS_E_INTERNAL, CAS_M_2651_105}), outcome(hba_marshal_encdata(&v0, &b)));
    EXPECT_EQ(nullptr, b.value);
    const hba_request_t req = request_acqc();
    EXPECT_EQ((Outcome{CAS_E_ARGS, CAS_M_2651_101}), outcome(hba_marshal_request(nullptr, &b)));
    EXPECT_EQ((Outcome{CAS_E_ARGS, CAS_M_2651_101}), outcome(hba_marshal_request(&req, nullptr)));
    EXPECT_EQ((Outcome{CAS_E_ARGS, CAS_M_2651_005}), outcome(cas__marshal_xdata(nullptr, nullptr)));
    // In the C locale a byte above 0x7F is no character: 26 and 2651-107.
    hba_request_t bad = request_acqc();
    bad.target_host = c("caf\xe9");
    EXPECT_EQ((Outcome{CAS_E_CONVERT, CAS_M_2651_107}), outcome(hba_marshal_request(&bad, &b)));
    EXPECT_EQ(nullptr, b.value);
}

// In a UTF-8 locale text beyond ASCII goes through the converter, and the
// size routines leave room for it: nothing fails for want of space.
TEST_F(Codec, TextBeyondAsciiFitsTheComputedSize) {
    // The two spellings name the same locale on different systems. The second is tried only if the
    // first is not installed.
    if (!use_locale("C.UTF-8") && !use_locale("C.utf8")) GTEST_SKIP() << "no UTF-8 locale";
    cu_error_t* e = nullptr;
    // Bytes and characters differ here: the first text has three characters in five bytes, and the
    // euro sign alone takes three bytes. A size computed from characters would come out too small.
    cu_pkg_error_1(&e, 5, "\xc3\xa9t\xc3\xa9", "qvcas.cat", 1, 7, "\xe2\x82\xac %1$s", "\xc3\xbc");
    hba_reply_t r = reply_empty();
    r.error = e;
    r.identity = u(reinterpret_cast<const uint8_t*>("\xe2\x82\xac"));
    // Three bytes for the one character and one for the NUL.
    r.identity_length = 4;
    sec_buffer_desc b{0, nullptr};
    ASSERT_EQ(0, hba_marshal_reply(&r, &b)) << error_text();
    hba_reply_t back{};
    ASSERT_EQ(0, hba_unmarshal_reply(&b, &back)) << error_text();
    EXPECT_STREQ("\xe2\x82\xac %1$s", back.error->cu_msg_default);
    EXPECT_STREQ("\xc3\xa9t\xc3\xa9", back.error->cu_ffdc_id);
    EXPECT_STREQ("\xc3\xbc", back.error->cu_args[0].cu_arg_value.cu_arg_char_str);
    hba_release_reply(&back);
    cas__release_buffer(&b);
    cu_rel_error_1(e);
}

// Keys and credentials never stay in freed memory: decoded records,
// records whose decoding failed half-way, and frames cut short.
TEST_F(Codec, SecretsAreZeroedBeforeTheyAreFreed) {
#ifdef QV_SANITIZER_BUILD
    GTEST_SKIP() << "the sanitizers own free()";
#else
    // The inputs are read and built before the watch begins, because their temporaries carry the
    // marker too. They are declared outside the inner block so that they are also destroyed only
    // after the watch has ended.
    const Bytes full = vector_file("reply_full.bin");
    // The key element is complete and gets decoded; the tag 0xB0B0 after it, the base of the
    // reply's range, is then refused. The failure thus comes while the record already holds a key.
    const Bytes key_then_junk =
        el32(0xB0B4, 0) +
        raw(0xB0B6, el32(0xCEA1, CAS_KEY_TYPE_DES_MD5) + raw(0xCEA2, Bytes(kKey, kKey + 8))) +
        el32(0xB0B0, 0);
    std::vector<Bytes> enc = elements(vector_file("encdata_v1.bin"));
    const Bytes enc_no_user = join(enc, 4);          // the key is decoded, then 0xB0E5 is missed
    Bytes frame = be32(40) + Bytes(kKey, kKey + 8);  // cut after 12 of 44 bytes
    // Cleared before the watch is switched on, so that only blocks freed inside the block below
    // are counted.
    g_unzeroed = 0;
    g_watch = true;
    {
        const sec_buffer_desc in = view(full);
        hba_reply_t r{};
        EXPECT_EQ(0, hba_unmarshal_reply(&in, &r));
        hba_release_reply(&r);
        const sec_buffer_desc in2 = view(key_then_junk);
        EXPECT_NE(0, hba_unmarshal_reply(&in2, &r));
        // Runs after the failed decode as well: whether the decoder or this call frees the key,
        // the memory must have been wiped first.
        hba_release_reply(&r);
        const sec_buffer_desc in3 = view(enc_no_user);
        hba_encdata_t e{};
        // No release follows, since a refused record comes back cleared; the decoder itself must
        // wipe the key it had already stored.
        EXPECT_EQ(CAS_E_ARGS, hba_unmarshal_encdata(&in3, &e));
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        // Twelve bytes fit into the socket's buffer, so the test can write first and read later
        // without a second thread.
        ASSERT_EQ(ssize_t(frame.size()), write(sv[1], frame.data(), frame.size()));
        // Closing the writing end turns the missing 32 bytes into an end of file. Without it the
        // receiver would go on waiting for them.
        close(sv[1]);
        sec_buffer_desc got{0, nullptr};
        EXPECT_EQ((Outcome{CAS_E_SOCKET, CAS_M_2651_010}), outcome(cas__receive_data(sv[0], &got)));
        close(sv[0]);
        // An encoded reply released as a buffer.
        cu_error_t* err = every_argument_error();
        // The key of this record is a static array that is never freed, so what is tested is the
        // encoded buffer, the heap copy made by the encoder.
        hba_reply_t out = reply_full(err);
        sec_buffer_desc b{0, nullptr};
        EXPECT_EQ(0, hba_marshal_reply(&out, &b));
        cas__release_buffer(&b);
        cu_rel_error_1(err);
    }
    // Switched off before the vectors above are destroyed, as their blocks hold the marker and
    // would be counted.
    g_watch = false;
    EXPECT_EQ(0, g_unzeroed.load());
#endif
}

// The catalogue is read by index; the identifier in a text is another
// number.
TEST(Catalogue, TextsAreFoundByIndex) {
    // Index and identifier drift apart: 1 and 2 both carry 2651-001, 3 carries 2651-002, and 59
    // goes back to 2651-025 after 2651-133 at 58. An index must therefore never be computed from
    // an identifier.
    struct {
        int index;
        const char* text;
    } cases[] = {
        {0, "Reserved: DO NOT USE!"},
        {1, "2651-001 Informational message 1."},
        {3, "2651-002 hostauthd is not running as root."},
        {9, "2651-008 The connection timed out."},
        {13, "2651-012 Request 0x%1$08x not supported by service 0x%2$08x."},
        {25, "2651-024 The server reported a 'server busy' condition"},
        {55, "2651-130 The credentials are either invalid or corrupted."},
        {61, "SRC system %1$s is active.\n"},
        {65, "SRC system %1$s was started successfully (pid = %2$d).\n"},
        {69, "SRC system %1$s was started but unable to receive requests.\n"},
        {73, "Bad message id for message set qvcas_msg"},
        {-1, "Bad message id for message set qvcas_msg"},
    };
    // Indexes outside the table, such as -1 and 73, get a fixed text instead of NULL, so the
    // result can always be used as a string.
    for (const auto& k : cases) EXPECT_STREQ(k.text, cas__msg_default(k.index)) << k.index;
    // The space at the end of a prefix closes the number, so a longer identifier that begins with
    // the same digits would not match.
    const std::pair<int, const char*> starts[] = {{2, "2651-001 Unable to start DAE"},
                                                  {26, "2651-101 "},
                                                  {58, "2651-133 "},
                                                  {59, "2651-025 "},
                                                  {60, "2651-026 "},
                                                  {70, "2651-134 "},
                                                  {72, "2651-136 "}};
    for (const auto& [i, prefix] : starts)
        EXPECT_EQ(0, std::strncmp(cas__msg_default(i), prefix, std::strlen(prefix))) << i;
    // Every text is a format the error objects can use.
    for (int i = 0; i < CAS_MESSAGE_COUNT; ++i)
        EXPECT_EQ(1, cu_msg_conversions_match_1(cas__msg_default(i), cas__msg_default(i))) << i;
    // Positional inserts land where the text puts them.
    cas__error(CAS_E_NO_REQUEST, CAS_M_2651_012, 0x61637163u, 0x68626173u);
    EXPECT_EQ("2651-012 Request 0x61637163 not supported by service 0x68626173.", error_text());
}

TEST(Utilities, ItoaListsAndSafeFree) {
    struct {
        // INT_MIN is the hard value: its magnitude, 2147483648, does not fit into an int, so
        // simply negating it first would overflow.
        int value;
        const char* text;
    } numbers[] = {{0, "0"},
                   {7, "7"},
                   {-7, "-7"},
                   {1234567890, "1234567890"},
                   {INT_MAX, "2147483647"},
                   {INT_MIN, "-2147483648"}};
    for (const auto& n : numbers) {
        // The longest result, "-2147483648", has 11 characters and needs 12 bytes with its NUL.
        // The routine is not told the size, so callers must provide this much.
        char b[12];
        EXPECT_STREQ(n.text, cas__itoa(n.value, b));
    }
    // Arrays and not literals, because the text is reversed in place. Odd, even and empty lengths
    // cover a middle character that stays, none at all, and nothing to swap.
    char odd[] = "abcde", even[] = "abcd", none[] = "";
    EXPECT_STREQ("edcba", cas__reverse(odd));
    EXPECT_STREQ("dcba", cas__reverse(even));
    EXPECT_STREQ("", cas__reverse(none));

    // The links lie in the elements themselves, so the list allocates nothing and the elements may
    // live on the stack. They must stay alive while they are linked.
    cas_dllist_elem_t a{}, b{}, cc{};
    cas_dllist_elem_t* head = nullptr;
    // New elements go in front, so the head changes with each call and is passed by address.
    cas__add_elem_to_dllist(&a, &head);
    cas__add_elem_to_dllist(&b, &head);
    cas__add_elem_to_dllist(&cc, &head);  // cc, b, a
    EXPECT_EQ(&cc, head);
    cas__rem_elem_from_dllist(&b, &head);  // the middle
    EXPECT_EQ(&a, cc.next);
    EXPECT_EQ(&cc, a.prev);
    // A removed element loses both links, so it cannot lead back into the list it has left.
    EXPECT_EQ(nullptr, b.prev);
    EXPECT_EQ(nullptr, b.next);
    cas__rem_elem_from_dllist(&cc, &head);  // the head
    EXPECT_EQ(&a, head);
    EXPECT_EQ(nullptr, a.prev);
    // Removing the last element must set the head to NULL, or it would go on pointing at an
    // element outside the list.
    cas__rem_elem_from_dllist(&a, &head);
    EXPECT_EQ(nullptr, head);
    cas__safe_free(nullptr, 10);  // nothing for NULL
}

// What the codec relies on of the common utilities: positional inserts,
// a counter that moves, host look-ups from several threads at once, and
// error objects built from argument arrays of every type.
TEST(CommonUtilities, BehaviourTheCodecReliesOn) {
    cu_error_t* e = nullptr;
    // Arguments are given in the order of their numbers, not of their use: the string is 1 and the
    // int is 2. The int is used twice in the text but passed once.
    cu_pkg_error_1(&e, 1, nullptr, "x.cat", 1, 1, "%2$d %1$s %2$d", "one", 2);
    char* t = nullptr;
    ASSERT_EQ(0, cu_get_errmsg_1(e, &t));
    EXPECT_STREQ("2 one 2", t);
    cu_rel_errmsg_1(t);
    cu_rel_error_1(e);

    // Two calls directly after one another must already differ, so the value cannot depend on a
    // clock that has moved in between.
    cu_ctr_t a, b;
    cu_get_ctr_1(&a);
    cu_get_ctr_1(&b);
    EXPECT_NE(a.cu_ctr, b.cu_ctr);

    // Atomic because all the threads increment it.
    std::atomic<int> resolved{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                // Each look-up has its own result pointer, and the entry is read while other
                // threads are resolving, so a result in storage shared by the threads could be
                // overwritten here.
                struct hostent* h = nullptr;
                if (cu_gethostbyname_1("localhost", &h) == 0 && h != nullptr &&
                    h->h_name != nullptr && h->h_addr_list[0] != nullptr)
                    ++resolved;
            }
        });
    // The captured variables are locals of this test, and the total is final only when every
    // thread has ended.
    for (auto& th : threads) th.join();
    // 8 threads with 20 look-ups each. A single failure shows, and the machine must be able to
    // resolve "localhost".
    EXPECT_EQ(160, resolved.load());

    cu_error_t* all = every_argument_error();
    ASSERT_NE(nullptr, all);
    ASSERT_EQ(7u, all->cu_arg_cnt);
    EXPECT_EQ(0x1122334455667788ll, all->cu_args[2].cu_arg_value.cu_arg_long_long);
    EXPECT_STREQ("qvremote", all->cu_args[4].cu_arg_value.cu_arg_char_str);
    // Without the wire in between the reserved argument keeps its type, so the int seen after
    // decoding comes from the encoding and not from the error object.
    EXPECT_EQ(CU_ERROR_ARG_LONG_DOUBLE, all->cu_args[6].cu_arg_type);
    cu_rel_error_1(all);
}
