// The handle state and the helpers shared by the recording side (vu_lib.cpp)
// and the applying side (vu_apply.cpp).
#ifndef TABVERSIONS_VU_INTERNAL_H
#define TABVERSIONS_VU_INTERNAL_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "nodeutil/cu_error.h"
#include "regengine/sr_codes.h"
#include "regengine/sr_face.h"
#include "tabversions/vu.h"
#include "vu_format.h"

namespace vu {

constexpr unsigned kNameBuffer = 4096;  // every object and temporary name fits
constexpr char kTmpFileSuffix[] = ".tmp";
constexpr char kTmpTableSuffix[] = "__tmp";
constexpr char kTmpTablePrefix[] = "/tmp";

// Version file: committed version, object count, 16-byte entries, paths.
struct __attribute__((packed)) VersionFileHead {
    uint64_t committed;
    uint32_t count;
};
struct VersionFileEntry {
    uint32_t id;
    uint16_t type;
    uint16_t pathOffset;
    uint64_t version;
};
static_assert(sizeof(VersionFileHead) == 12);
static_assert(sizeof(VersionFileEntry) == 16);
static_assert(offsetof(VersionFileEntry, version) == 8);
constexpr uint32_t kImageHead = sizeof(VersionFileHead);
constexpr uint32_t kImageEntry = sizeof(VersionFileEntry);
constexpr uint32_t kSmallestImage = 28;  // a file this size or smaller counts as absent

struct Callback {
    void* fn = nullptr;
    void* data = nullptr;
};

// One record of an applied buffer kept for the commit or abort callbacks.
struct Unpacked {
    uint32_t kind = 0;
    uint32_t object = 0;  // index in the version image
    qv_structured_data_t* sd = nullptr;
    std::vector<char*> names;
    std::vector<qv_data_type_t> types;
    struct Row {
        std::vector<qv_value_t> values;
        std::vector<qv_value_t*> pointers;
    };
    std::vector<Row> rows;
    qv_value_t key{};
    qv_data_type_t keyType = QV_UNKNOWN;
    int32_t rowIndex = 0;
    char* selection = nullptr;
    uint8_t* content = nullptr;
    uint32_t contentLength = 0;
    Unpacked() = default;
    Unpacked(const Unpacked&) = delete;
    Unpacked& operator=(const Unpacked&) = delete;
    ~Unpacked();
};

// The row records an apply checked against their table and left for the
// commit to make on the table itself in one write bracket, with the table
// as the apply opened it (the commit writes through that handle; closed
// with the entry).  `record` holds them one after another, in buffer order
// (each starts with its length).
struct Deferred {
    std::vector<uint8_t> record;
    sr_opaque_handle_t table = 0;
    Deferred() = default;
    Deferred(Deferred&& o) noexcept : record(std::move(o.record)), table(o.table) { o.table = 0; }
    Deferred& operator=(Deferred&& o) noexcept {
        if (this != &o) {
            clear();
            record = std::move(o.record);
            table = o.table;
            o.table = 0;
        }
        return *this;
    }
    ~Deferred() { clear(); }
    bool empty() const { return record.empty(); }
    void clear() {
        record.clear();
        if (table != 0) sr_close_table(table);
        table = 0;
    }
};

struct ChangeMap {
    uint32_t count = 0;
    std::vector<uint8_t> flags;
};

}  // namespace vu

struct vu_handle_state {
    std::string versionPath;
    int fd = -1;
    std::vector<uint8_t> image;
    vu::Buffer recording, outgoing;
    vu::ChangeMap recordingMap, outgoingMap;
    // The versions buffer handed to every caller: rewritten only when a
    // commit changed what it holds, under its lock, so callers that read it
    // at once (each under the caller's read lock against a commit) never
    // meet a writer.
    std::vector<uint8_t> versions;
    std::mutex versionsLock;
    std::vector<uint64_t> applied;
    uint64_t appliedStore = 0;
    vu::Callback applyCallbacks[7], commitCallbacks[7], abortCallbacks[7];
    uint8_t* appliedBuffer = nullptr;
    std::deque<vu::Unpacked> unpacked;
    // Per object: its deferred row records (empty: none; the object then
    // goes through its temporary, if any).
    std::vector<vu::Deferred> deferred;

    uint32_t count() const { return vu::get_ne32(image.data() + 8); }
    uint64_t committed() const { return vu::get_ne64(image.data()); }
    void setCommitted(uint64_t v) { vu::put_ne64(image.data(), v); }
    uint8_t* entry(uint32_t i) { return image.data() + vu::kImageHead + vu::kImageEntry * i; }
    uint32_t idOf(uint32_t i) { return vu::get_ne32(entry(i)); }
    uint32_t typeOf(uint32_t i) { return vu::get_ne16(entry(i) + 4); }
    char* pathOf(uint32_t i) {
        return reinterpret_cast<char*>(image.data() + vu::get_ne16(entry(i) + 6));
    }
    uint64_t versionOf(uint32_t i) { return vu::get_ne64(entry(i) + 8); }
    void setVersion(uint32_t i, uint64_t v) { vu::put_ne64(entry(i) + 8, v); }
    // Index of the object with `id`, or -1.
    int find(uint32_t id) {
        for (uint32_t i = 0; i < count(); ++i)
            if (idOf(i) == id) return int(i);
        return -1;
    }
};

namespace vu {

// Messages of "qv_vu.cat" set 1, by message number.
enum Message {
    kMsgTrace = 1,
    kMsgBadObject = 2,
    kMsgNoMemory = 3,
    kMsgBadHandle = 4,
    kMsgBadVersionPath = 5,
    kMsgOpen = 6,
    kMsgStat = 7,
    kMsgRead = 8,
    kMsgIncompatible = 9,
    kMsgWrite = 10,
    kMsgNoBuffer = 12,
    kMsgRename = 13,
    kMsgRegistry = 14,
    kMsgUnpack = 15,
    kMsgNewerPeer = 16,
    kMsgBadCallback = 19,
    kMsgBadBuffer = 20,
    kMsgTooLarge = 21
};
const char* MessageText(int number);

// Sets the thread's error to `result` with message `number` and its inserts
// (which follow the message's conversions); returns `result`.
int Fail(int result, int number, ...);

// Runs `cleanUp` after the result `rc`: a failure keeps its error object,
// which the registry calls of the clean-up would clear (every call the face
// answers with success clears the thread's error).  Returns `rc`.
template <typename CleanUp>
int KeepingError(int rc, CleanUp&& cleanUp) {
    cu_error_t* e = nullptr;
    if (rc != VU_OK) cu_get_error_1(&e);
    cleanUp();
    if (e != nullptr) {
        cu_pset_error_1(e);
        cu_rel_error_1(e);
    }
    return rc;
}

// Trace points of component "_VUA" (recorded while its "Info" level is set).
void TraceEnter(uint32_t id);
void TraceExit(uint32_t id, int32_t value);
int RegisterTrace();

// Recording into any buffer (the handle's or one built for a peer).
int RecordReplaceFile(vu_handle_t h, Buffer& buffer, uint32_t object, const char* source,
                      const qv_structured_data_t* sd);
int RecordReplaceTable(vu_handle_t h, Buffer& buffer, uint32_t object, const char* source,
                       sr_opaque_handle_t tree, const qv_structured_data_t* sd);

// Writes the version image to the version file through a renamed temporary.
int WriteVersionFile(vu_handle_t h);
// Removes temporaries left by an apply or a commit that did not finish.
void Recover(vu_handle_t h, sr_opaque_handle_t tree);

uint64_t NewVersion(uint64_t old, uint32_t now);

// open() retried while interrupted, close-on-exec.
int OpenRetry(const char* path, int flags, unsigned mode = 0);
// Makes a rename or a new name in the directory of `path` durable.
void SyncDirectoryOf(const std::string& path);

}  // namespace vu

#endif
